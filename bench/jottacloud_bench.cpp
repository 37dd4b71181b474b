// The jottacloud backend against libcurl and md5sum, all talking to the jottacloud stand-in in
// this process:
//   - an upload of SIZE_MB (default 1024) MiB whose MD5 the source knows: Put against curl POSTing
//     the same bytes to an upload address of the same service (allocated the same way);
//   - the same upload without a known MD5 (read once for the digest, spooled to a file above
//     md5_memory_limit): Put against `md5sum` of as many bytes plus that curl run;
//   - the recursive listing (ListR, what `lsf -R --fast-list` uses) of ITEMS (20000) files in 100
//     folders against curl fetching the same "mode=list" document.
// The best of ROUNDS (default 3) counts. Prints rates, times and ratios.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/jottacloud/jottacloud.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "backend/jottacloud/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/features.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace jottacloud = zorvex::backend::jottacloud;

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  const int items = getenv("ITEMS") ? std::atoi(getenv("ITEMS")) : 20000;
  if (standin::TrustTestCA()) return 2;
  auto fake = jottastandin::FakeJotta::Start({.max_body_bytes = size + (1 << 20)}).value();
  jottacloud::internal::SetHosts({.web = fake->WebURL(), .api = fake->APIURL()});
  jottacloud::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", obscure::MustObscure("standin-secret")}, {"token", token}});
  auto f = jottacloud::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  hdrs = curl_slist_append(hdrs, "Content-Type: application/octet-stream");
  auto reset = [&] {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  const double mib = static_cast<double>(size) / (1 << 20);
  std::string body;
  {
    Pattern q(size);
    body = io::ReadAll(q).value();
  }
  auto hasher = hash::NewMultiHasherTypes(hash::Set(hash::MD5)).value();
  hasher->Write(io::AsBytes(body)).err.Ignore();
  const std::string md5 = hasher->Sums()[hash::MD5];

  // curl: an allocation through the JSON API (not timed), then the POST of the bytes (timed).
  auto curlUpload = [&](int round) -> double {
    reset();
    std::string reply;
    const std::string alloc = jsonw::Json{{"bytes", size},
                                          {"created", "2019-08-20T12:34:56Z"},
                                          {"md5", md5},
                                          {"modified", "2019-08-20T12:34:56Z"},
                                          {"path", "Archive/curl" + std::to_string(round) + ".bin"}}
                                  .dump();
    curl_slist* json = curl_slist_append(nullptr, auth.c_str());
    json = curl_slist_append(json, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, json);
    const std::string url = fake->APIURL() + "/files/v1/allocate";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, alloc.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(json);
    if (rc != CURLE_OK) return -1;
    const std::string upload_url = jsonw::Json::parse(reply)["upload_url"].get<std::string>();
    reset();
    curl_easy_setopt(c, CURLOPT_URL, upload_url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const double t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return -1;
    return now() - t0;
  };
  auto put = [&](const std::string& remote, bool known) -> double {
    Pattern p(size);
    std::optional<object::HashMap> hashes;
    if (known) hashes = object::HashMap{{hash::MD5, md5}};
    auto info = object::NewStaticObjectInfo(remote, Time::Now(), size, true, hashes, nullptr);
    const double t0 = now();
    auto o = f->Put(Context(), p, info, {});
    if (!o.ok()) {
      std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
      return -1;
    }
    return now() - t0;
  };
  // md5sum of as many bytes, through a pipe as the content would reach it.
  auto md5sum = [&]() -> double {
    const std::string cmd = "head -c " + std::to_string(size) + " /dev/zero | md5sum > /dev/null";
    const double t0 = now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return now() - t0;
  };

  double best_known = 1e9, best_unknown = 1e9, best_curl = 1e9, best_md5 = 1e9;
  for (int r = 0; r < rounds; r++) {
    // Each round a new name, so the service holds no copy of this content at that path yet.
    const double k = put("known" + std::to_string(r) + ".bin", true);
    const double u = put("unknown" + std::to_string(r) + ".bin", false);
    const double cu = curlUpload(r);
    const double m = md5sum();
    if (k < 0 || u < 0 || cu < 0 || m < 0) return 4;
    best_known = std::min(best_known, k);
    best_unknown = std::min(best_unknown, u);
    best_curl = std::min(best_curl, cu);
    best_md5 = std::min(best_md5, m);
  }
  std::printf("upload %.0f MiB with MD5: zorvex %.0f MiB/s, curl POST %.0f MiB/s, ratio %.2f (target >= 0.80)\n", mib,
              mib / best_known, mib / best_curl, best_curl / best_known);
  std::printf("upload %.0f MiB without MD5: zorvex %.2f s, md5sum %.2f s + curl %.2f s, ratio %.2f (target <= 1.10)\n",
              mib, best_unknown, best_md5, best_curl, best_unknown / (best_md5 + best_curl));
  body.clear();
  body.shrink_to_fit();

  // A tree of ITEMS files in 100 folders.
  for (int i = 0; i < items; i++) {
    const std::string path = "Jotta/Archive/tree/d" + std::to_string(i % 100) + "/file " + std::to_string(i);
    if (!fake->Seed(path, "x", Time::Now()).ok()) return 5;
  }
  auto tree = jottacloud::NewFs(Context(), "bench", "tree", settings).fs;
  if (!tree) return 6;
  double best_l = 1e9, best_cl = 1e9;
  for (int r = 0; r < rounds; r++) {
    size_t n = 0;
    double t0 = now();
    Error err = tree->Features()->ListR(Context(), "", [&](fs::DirEntries batch) {
      n += batch.size();
      return Error();
    });
    if (err || static_cast<int>(n) != items + 100) return 7;
    best_l = std::min(best_l, now() - t0);
    reset();
    const std::string url = fake->WebURL() + "/jfs/standin-user/Jotta/Archive/tree?mode=list";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 8;
    best_cl = std::min(best_cl, now() - t0);
  }
  std::printf("ListR of %d files: zorvex %.3f s, curl %.3f s, ratio %.2f (target <= 1.50)\n", items, best_l, best_cl,
              best_l / best_cl);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return 0;
}
