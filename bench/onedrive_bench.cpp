// The onedrive backend against libcurl, both talking to the drive service's stand-in in this
// process, with the same bearer token:
//   - LOOKUPS (1000) NewObject calls of one file, against curl GETting the same item by path that
//     many times on one connection;
//   - a download of SIZE_MB (1024) MiB: Object::Open read to the end, against curl GET of the
//     item's content;
//   - an upload of the same size in 10 MiB fragments through a session, against curl PUTting the
//     same fragments to a session of its own;
//   - List of a folder of NAMES (100000) items (pages of 1000), against curl fetching those pages
//     one after the other.
// The best of ROUNDS (3) counts. Prints rates, times and ratios with their goals.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/cloud_bench.h"
#include "backend/onedrive/onedrive.h"
#include "backend/onedrive/onedrive_internal.h"
#include "backend/onedrive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace onedrive = zorvex::backend::onedrive;

namespace {
int env(const char* name, int def) { return getenv(name) ? std::atoi(getenv(name)) : def; }

}  // namespace

int main() {
  const int64_t size = static_cast<int64_t>(env("SIZE_MB", 1024)) << 20;
  const int rounds = env("ROUNDS", 3);
  const int lookups = env("LOOKUPS", 1000);
  const int names = env("NAMES", 100000);
  if (standin::TrustTestCA()) return 2;
  auto fake = onedrivestandin::FakeOneDrive::Start({.max_body_bytes = 64LL << 20}).value();
  onedrive::internal::SetHosts(
      {.graph = fake->URL(), .auth_url = fake->URL() + "/oauth/authorize", .token_url = fake->URL() + "/oauth/token"});
  onedrive::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token},
      {"drive_id", onedrivestandin::kPersonal}, {"drive_type", "personal"}});
  const std::string root = fake->RootID(onedrivestandin::kPersonal);
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 131);
  const std::string big = fake->AddFile(root, "big.bin", content);
  const std::string flat = fake->AddFolder(root, "flat");
  for (int i = 0; i < names; i++) fake->AddFile(flat, gofmt::Sprintf("n%06d", i), "");

  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  auto reset = [&] {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  auto f = onedrive::NewFs(Context(), "bench", "", m).fs;
  if (!f) return 3;
  const std::string api = fake->URL() + "/v1.0/drives/" + onedrivestandin::kPersonal;

  // Lookups.
  double best_z = 1e9, best_c = 1e9;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    for (int i = 0; i < lookups; i++) {
      if (!f->NewObject(Context(), "big.bin").ok()) return 4;
    }
    best_z = std::min(best_z, now() - t0);
    reset();
    const std::string url = api + "/root:/big.bin:";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    for (int i = 0; i < lookups; i++) {
      if (curl_easy_perform(c) != CURLE_OK) return 5;
    }
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("%d NewObject: zorvex %.2fs, curl %.2fs, ratio %.2f (goal <= 1.5)\n", lookups, best_z, best_c,
              best_z / best_c);

  // Download.
  const double mib = static_cast<double>(size) / (1 << 20);
  best_z = best_c = 1e9;
  auto o = f->NewObject(Context(), "big.bin").value();
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto rc = o->Open(Context(), {}).value();
    std::vector<std::byte> buf(4 << 20);
    int64_t got = 0;
    for (;;) {
      io::IoResult res = rc->Read(buf);
      got += static_cast<int64_t>(res.n);
      if (res.err) break;
    }
    (void)rc->Close();
    if (got != size) return 6;
    best_z = std::min(best_z, now() - t0);
    reset();
    const std::string url = api + "/items/" + big + "/content";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 7;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (goal >= 0.8)\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  // Upload in 10 MiB fragments.
  constexpr int64_t kChunk = 10 << 20;
  best_z = best_c = 1e9;
  for (int r = 0; r < rounds; r++) {
    io::StringReader in(content);
    auto info = object::NewStaticObjectInfo("up.bin", Time::Now(), size, true, std::nullopt, nullptr);
    double t0 = now();
    if (!f->Put(Context(), in, info, {}).ok()) return 8;
    best_z = std::min(best_z, now() - t0);

    reset();
    std::string answer;
    curl_slist* jh = curl_slist_append(nullptr, auth.c_str());
    jh = curl_slist_append(jh, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, jh);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    const std::string start = api + "/items/" + root + ":/c.bin:/createUploadSession";
    curl_easy_setopt(c, CURLOPT_URL, start.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{\"item\":{}}");
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 9;
    const std::string upload = jsonw::Json::parse(answer)["uploadUrl"].get<std::string>();
    for (int64_t pos = 0; pos < size; pos += kChunk) {
      const int64_t n = std::min(kChunk, size - pos);
      const std::string range = gofmt::Sprintf("Content-Range: bytes %d-%d/%d", pos, pos + n - 1, size);
      curl_slist* fh = curl_slist_append(nullptr, range.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, fh);
      curl_easy_setopt(c, CURLOPT_URL, upload.c_str());
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, content.data() + pos);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
      if (curl_easy_perform(c) != CURLE_OK) return 10;
      curl_slist_free_all(fh);
    }
    best_c = std::min(best_c, now() - t0);
    curl_slist_free_all(jh);
  }
  std::printf("upload %.0f MiB in 10M fragments: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (goal >= 0.8)\n", mib,
              mib / best_z, mib / best_c, best_c / best_z);

  // Listing.
  best_z = best_c = 1e9;
  const int pages = (names + 999) / 1000;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto entries = f->List(Context(), "flat");
    if (!entries.ok() || static_cast<int>(entries->size()) != names) return 11;
    best_z = std::min(best_z, now() - t0);
    reset();
    t0 = now();
    for (int p = 0; p < pages; p++) {
      const std::string url =
          gofmt::Sprintf("%s/items/%s/children?$top=1000&$skiptoken=%d", api, flat, static_cast<int64_t>(p) * 1000);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(c) != CURLE_OK) return 12;
    }
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("List of %d items: zorvex %.2fs, curl %d pages %.2fs, ratio %.2f (goal <= 1.5)\n", names, best_z, pages,
              best_c, best_z / best_c);
  curl_easy_cleanup(c);
  return 0;
}
