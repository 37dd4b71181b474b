// The google photos backend against libcurl, both talking to the Photos stand-in in this process:
//   - listing media/all of ITEMS (10000) items: the search requests it sends (100 items each) and
//     its time against curl fetching the same pages one after another;
//   - uploading FILES (100) files of FILE_MB (4) MiB one after another into the upload area against
//     curl making the same two requests per file (the bytes, then batchCreate with the token).
// Both run with the remote's pacer as it is (at most one call start per 10 ms, which bounds 100
// searches to a second and 100 two-request uploads to two) and with it lifted, which shows the
// backend's own cost. The best of ROUNDS (default 3) counts. Prints times, rates and ratios (targets: exactly
// ITEMS/100 searches, at most 1.5x curl's listing time, at least 80% of curl's upload rate).
#include <chrono>
#include <cstdio>
#include <string>

#include "backend/googlephotos/googlephotos.h"
#include "backend/googlephotos/googlephotos_internal.h"
#include "backend/googlephotos/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace gp = zorvex::backend::googlephotos;

int main() {
  const int items = bench::Env("ITEMS", 10000);
  const int files = bench::Env("FILES", 100);
  const int64_t file_size = bench::EnvMiB("FILE_MB", 4);
  const int rounds = bench::Env("ROUNDS", 3);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = photosstandin::FakePhotos::Start(file_size + (1 << 20), false).value();
  gp::internal::Hosts h;
  h.api = fake->APIURL();
  h.discovery = fake->DiscoveryURL();
  h.token_url = fake->URL() + "/oauth/token";
  gp::internal::SetHosts(h);
  const std::string token = fake->TokenJSON();
  auto settings = bench::OAuthSettings(token);
  for (int i = 0; i < items; i++) fake->AddItem("IMG_" + std::to_string(i) + ".jpg", "x");

  const std::string auth = "Authorization: Bearer " + bench::AccessToken(token);
  const bench::Headers json{auth, "Content-Type: application/json"};
  bench::Curl c(ca);
  const std::string content(static_cast<size_t>(file_size), 'p');

  // Each part runs with the pacer as the remote has it (one call start per 10 ms) and with it lifted
  // (the backend's own cost); curl is not paced.
  for (const bool paced : {true, false}) {
    gp::internal::SetPacerMinSleep(paced ? std::chrono::milliseconds(10) : Nanoseconds(0));
    const char* how = paced ? "paced" : "unpaced";
    // ---- listing ----
    int searches = 0;
    size_t listed = 0;
    bench::Duel list;
    if (int s = list.Run(
            rounds,
            [&](bench::Lap& lap) {
              auto f = gp::NewFs(Context(), "bench", "", settings).fs;
              const int before = fake->kit().Count("mediaItems.search");
              lap.Restart();
              auto es = f->List(Context(), "media/all");
              if (!es.ok()) {
                std::fprintf(stderr, "list: %s\n", es.error().Message().c_str());
                return 3;
              }
              lap.Stop();
              listed = es->size();
              searches = fake->kit().Count("mediaItems.search") - before;
              return 0;
            },
            [&](bench::Lap& lap) {
              std::string page_token;
              size_t curl_items = 0;
              c.Reset(json).Url(fake->APIURL() + "/mediaItems:search");
              for (;;) {
                const std::string body = page_token.empty() ? R"({"pageSize":100})"
                                                            : R"({"pageSize":100,"pageToken":")" + page_token + "\"}";
                std::string out;
                if (!c.Post(body).Perform(out)) return 4;
                jsonw::Json j = jsonw::Json::parse(out, nullptr, false);
                if (j.contains("mediaItems")) curl_items += j["mediaItems"].size();
                if (!j.contains("nextPageToken") || j["nextPageToken"].get<std::string>().empty()) break;
                page_token = j["nextPageToken"].get<std::string>();
              }
              lap.Stop();
              return curl_items == listed ? 0 : 5;
            })) {
      return s;
    }
    bench::Print(
        bench::TimesLine(gofmt::Sprintf("%s: list media/all of %d items: %d search requests", how, listed, searches),
                         list, {.joint = ", "}));
  }

  for (const bool paced : {true, false}) {
    gp::internal::SetPacerMinSleep(paced ? std::chrono::milliseconds(10) : Nanoseconds(0));
    const char* how = paced ? "paced" : "unpaced";
    // ---- uploads ----
    const bench::Headers create{auth, "Content-Type: application/json"};
    bench::Duel up;
    if (int s = up.Run(
            rounds,
            [&](bench::Lap& lap) {
              auto f = gp::NewFs(Context(), "bench", "", settings).fs;
              lap.Restart();
              for (int i = 0; i < files; i++) {
                io::StringReader in(content);
                const std::string remote = gofmt::Sprintf("upload/%s%d/%d.jpg", how, lap.round(), i);
                if (!bench::PutFrom(*f, in, remote, file_size)) return 6;
              }
              return 0;
            },
            [&] {
              for (int i = 0; i < files; i++) {
                const bench::Headers uh{auth, "X-Goog-Upload-Protocol: raw",
                                        "X-Goog-Upload-File-Name: c" + std::to_string(i) + ".jpg", "Content-Type:"};
                std::string up_token;
                if (!c.Reset(uh).Url(fake->APIURL() + "/uploads").Post(content).Perform(up_token)) return 7;
                while (!up_token.empty() && (up_token.back() == '\n' || up_token.back() == ' ')) up_token.pop_back();
                const std::string req =
                    R"({"newMediaItems":[{"description":"","simpleMediaItem":{"uploadToken":")" + up_token + "\"}}]}";
                std::string res;
                if (!c.Reset(create).Url(fake->APIURL() + "/mediaItems:batchCreate").Post(req).Perform(res) ||
                    res.find("\"Success\"") == std::string::npos) {
                  return 8;
                }
              }
              return 0;
            })) {
      return s;
    }
    const double mib = bench::MiB(file_size * files);
    bench::Print(
        bench::RatesLine(gofmt::Sprintf("%s: upload %d files of %d MiB", how, files, file_size >> 20), mib, up));
  }
  return 0;
}
