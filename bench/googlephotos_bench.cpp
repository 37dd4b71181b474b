// The google photos backend against libcurl, both talking to the Photos stand-in in this process:
//   - listing media/all of ITEMS (10000) items: the search requests it sends (100 items each) and
//     its time against curl fetching the same pages one after another;
//   - uploading FILES (100) files of FILE_MB (4) MiB one after another into the upload area against
//     curl making the same two requests per file (the bytes, then batchCreate with the token).
// Both run with the remote's pacer as it is (at most one call start per 10 ms, which bounds 100
// searches to a second and 100 two-request uploads to two) and with it lifted, which shows the
// backend's own cost. The best of ROUNDS (default 3) counts. Prints times, rates and ratios (targets: exactly
// ITEMS/100 searches, at most 1.5x curl's listing time, at least 80% of curl's upload rate).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/googlephotos/googlephotos.h"
#include "backend/googlephotos/googlephotos_internal.h"
#include "backend/googlephotos/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace gp = zorvex::backend::googlephotos;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

size_t collect(char* b, size_t n, size_t m, void* u) {
  static_cast<std::string*>(u)->append(b, n * m);
  return n * m;
}

int env(const char* name, int def) { return getenv(name) ? std::atoi(getenv(name)) : def; }

}  // namespace

int main() {
  const int items = env("ITEMS", 10000);
  const int files = env("FILES", 100);
  const int64_t file_size = static_cast<int64_t>(env("FILE_MB", 4)) << 20;
  const int rounds = env("ROUNDS", 3);
  if (standin::TrustTestCA()) return 2;
  auto fake = photosstandin::FakePhotos::Start(file_size + (1 << 20), false).value();
  gp::internal::Hosts h;
  h.api = fake->APIURL();
  h.discovery = fake->DiscoveryURL();
  h.token_url = fake->URL() + "/oauth/token";
  gp::internal::SetHosts(h);
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token}});
  for (int i = 0; i < items; i++) fake->AddItem("IMG_" + std::to_string(i) + ".jpg", "x");

  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  const std::string content(static_cast<size_t>(file_size), 'p');

  // Each part runs with the pacer as the remote has it (one call start per 10 ms) and with it lifted
  // (the backend's own cost); curl is not paced.
  for (const bool paced : {true, false}) {
  gp::internal::SetPacerMinSleep(paced ? std::chrono::milliseconds(10) : Nanoseconds(0));
  const char* how = paced ? "paced" : "unpaced";
  // ---- listing ----
  double best_z = 1e9, best_c = 1e9;
  int searches = 0;
  size_t listed = 0;
  for (int r = 0; r < rounds; r++) {
    auto f = gp::NewFs(Context(), "bench", "", settings).fs;
    const int before = fake->kit().Count("mediaItems.search");
    double t0 = now();
    auto es = f->List(Context(), "media/all");
    if (!es.ok()) {
      std::fprintf(stderr, "list: %s\n", es.error().Message().c_str());
      return 3;
    }
    best_z = std::min(best_z, now() - t0);
    listed = es->size();
    searches = fake->kit().Count("mediaItems.search") - before;

    curl_easy_reset(c);
    curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
    hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const std::string url = fake->APIURL() + "/mediaItems:search";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    std::string page_token;
    size_t curl_items = 0;
    t0 = now();
    for (;;) {
      std::string body = page_token.empty() ? R"({"pageSize":100})"
                                            : R"({"pageSize":100,"pageToken":")" + page_token + "\"}";
      std::string out;
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      if (curl_easy_perform(c) != CURLE_OK) return 4;
      jsonw::Json j = jsonw::Json::parse(out, nullptr, false);
      if (j.contains("mediaItems")) curl_items += j["mediaItems"].size();
      if (!j.contains("nextPageToken") || j["nextPageToken"].get<std::string>().empty()) break;
      page_token = j["nextPageToken"].get<std::string>();
    }
    best_c = std::min(best_c, now() - t0);
    curl_slist_free_all(hdrs);
    if (curl_items != listed) return 5;
  }
  std::printf("%s: list media/all of %zu items: %d search requests, zorvex %.3f s, curl %.3f s, ratio %.2f\n", how,
              listed, searches, best_z, best_c, best_z / best_c);

  }

  for (const bool paced : {true, false}) {
  gp::internal::SetPacerMinSleep(paced ? std::chrono::milliseconds(10) : Nanoseconds(0));
  const char* how = paced ? "paced" : "unpaced";
  // ---- uploads ----
  double best_zu = 1e9, best_cu = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto f = gp::NewFs(Context(), "bench", "", settings).fs;
    double t0 = now();
    for (int i = 0; i < files; i++) {
      io::StringReader in(content);
      auto info = object::NewStaticObjectInfo(std::string("upload/") + how + std::to_string(r) + "/" + std::to_string(i) + ".jpg",
                                              Time::Now(), file_size, true, std::nullopt, nullptr);
      auto o = f->Put(Context(), in, info, {});
      if (!o.ok()) {
        std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
        return 6;
      }
    }
    best_zu = std::min(best_zu, now() - t0);

    t0 = now();
    for (int i = 0; i < files; i++) {
      curl_easy_reset(c);
      const std::string name = "X-Goog-Upload-File-Name: c" + std::to_string(i) + ".jpg";
      curl_slist* uh = curl_slist_append(nullptr, auth.c_str());
      uh = curl_slist_append(uh, "X-Goog-Upload-Protocol: raw");
      uh = curl_slist_append(uh, name.c_str());
      uh = curl_slist_append(uh, "Content-Type:");
      std::string up_token;
      curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, uh);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &up_token);
      const std::string upload_url = fake->APIURL() + "/uploads";
      curl_easy_setopt(c, CURLOPT_URL, upload_url.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, content.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
      if (curl_easy_perform(c) != CURLE_OK) return 7;
      while (!up_token.empty() && (up_token.back() == '\n' || up_token.back() == ' ')) up_token.pop_back();
      curl_slist* ch = curl_slist_append(nullptr, auth.c_str());
      ch = curl_slist_append(ch, "Content-Type: application/json");
      const std::string req = R"({"newMediaItems":[{"description":"","simpleMediaItem":{"uploadToken":")" + up_token +
                              "\"}}]}";
      std::string res;
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, ch);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &res);
      const std::string create_url = fake->APIURL() + "/mediaItems:batchCreate";
      curl_easy_setopt(c, CURLOPT_URL, create_url.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.size()));
      if (curl_easy_perform(c) != CURLE_OK || res.find("\"Success\"") == std::string::npos) return 8;
      curl_slist_free_all(uh);
      curl_slist_free_all(ch);
    }
    best_cu = std::min(best_cu, now() - t0);
  }
  const double mib = static_cast<double>(file_size) * files / (1 << 20);
  std::printf("%s: upload %d files of %lld MiB: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", how, files,
              static_cast<long long>(file_size >> 20), mib / best_zu, mib / best_cu, best_cu / best_zu);
  }
  curl_easy_cleanup(c);
  return 0;
}
