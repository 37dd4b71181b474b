// The Amazon Drive backend against libcurl, both talking to the stand-in in this process:
//   - List of a folder of NODES (100000) files against curl fetching the same pages of the same
//     query ("filters=parents:ID", following "nextToken");
//   - the download of a FILE_MB (1024) MiB file through its temporary link (templink_threshold 0:
//     the path of large files), Object::Open read to the end against curl GET of the same link.
// The best of ROUNDS (default 3) counts. Prints times, rates and the ratios (targets: the listing
// in at most 1.5x curl's time, the download at 80% of curl's rate or better).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/amazonclouddrive/amazonclouddrive.h"
#include "backend/amazonclouddrive/amazonclouddrive_internal.h"
#include "backend/amazonclouddrive/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
namespace acd = zorvex::backend::amazonclouddrive;

int main() {
  const int nodes = getenv("NODES") ? std::atoi(getenv("NODES")) : 100000;
  const int64_t size = (getenv("FILE_MB") ? std::atoll(getenv("FILE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  if (standin::TrustTestCA()) return 2;
  auto fake = clouddrivestandin::FakeCloudDrive::Start(1 << 20, false).value();
  fake->EnableOAuth();
  acd::internal::SetHosts({.metadata_url = fake->MetadataURL(),
                           .content_url = fake->ContentURL(),
                           .auth_url = fake->URL() + "/oauth/authorize",
                           .token_url = fake->URL() + "/oauth/token"});
  const std::string dir = fake->AddFolder(clouddrivestandin::kRootID, "big");
  for (int i = 0; i < nodes; i++) fake->AddFile(dir, "file-" + std::to_string(i), "");
  const std::string file = fake->AddFile(clouddrivestandin::kRootID, "big.bin", std::string(size, 'z'));
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token},
      {"templink_threshold", "0"}});
  auto f = acd::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;

  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  auto reset = [&](bool authorised) {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    if (authorised) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };

  // ---- listing ----
  if (!f->List(Context(), "big").ok()) return 4;  // the folder's ID is cached from here on
  double ours = 1e9, theirs = 1e9;
  size_t listed = 0;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto entries = f->List(Context(), "big");
    ours = std::min(ours, now() - t0);
    if (!entries.ok()) return 5;
    listed = entries->size();

    t0 = now();
    std::string next;
    size_t pages = 0;
    do {
      std::string url = fake->MetadataURL() + "nodes?filters=parents%3A" + dir;
      if (!next.empty()) url += "&startToken=" + next;
      std::string body;
      reset(true);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(c) != CURLE_OK) return 6;
      ++pages;
      next.clear();
      const std::string key = "\"nextToken\":\"";
      if (size_t at = body.find(key); at != std::string::npos) {
        at += key.size();
        next = body.substr(at, body.find('"', at) - at);
      }
    } while (!next.empty());
    theirs = std::min(theirs, now() - t0);
    if (r == 0) std::printf("listing: %zu pages\n", pages);
  }
  std::printf("list %zu nodes: zorvex %.3fs, curl %.3fs, ratio %.2f (target <= 1.5)\n", listed, ours, theirs,
              ours / theirs);

  // ---- download through the temporary link ----
  auto o = f->NewObject(Context(), "big.bin");
  if (!o.ok()) return 7;
  const std::string link = fake->TempLink(file);
  double ours_dl = 1e9, theirs_dl = 1e9;
  std::vector<std::byte> buf(1 << 20);
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto rc = (*o)->Open(Context(), {});
    if (!rc.ok()) return 8;
    int64_t got = 0;
    for (;;) {
      io::IoResult res = (*rc)->Read(buf);
      got += static_cast<int64_t>(res.n);
      if (res.err) break;
    }
    (void)(*rc)->Close();
    ours_dl = std::min(ours_dl, now() - t0);
    if (got != size) return 9;

    t0 = now();
    reset(false);
    curl_easy_setopt(c, CURLOPT_URL, link.c_str());
    if (curl_easy_perform(c) != CURLE_OK) return 10;
    theirs_dl = std::min(theirs_dl, now() - t0);
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("download %.0f MiB by temporary link: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (target >= 0.8)\n",
              mib, mib / ours_dl, mib / theirs_dl, theirs_dl / ours_dl);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return 0;
}
