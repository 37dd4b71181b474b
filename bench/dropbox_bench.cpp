// The dropbox backend against libcurl, both talking to the storage service's stand-in in this
// process, with the same bearer token:
//   - a download of SIZE_MB (1024) MiB: Object::Open read to the end, against curl POSTing the same
//     files/download request;
//   - an upload of the same size in 48 MiB chunks through an upload session, against curl sending
//     the same start, append and finish requests from memory;
//   - List of a folder of NAMES (100000) entries (pages of 1000), against curl asking for the same
//     list_folder and list_folder/continue pages one after the other.
// The best of ROUNDS (3) counts. Prints rates, times and ratios with their goals.
#include <string>

#include "backend/dropbox/dropbox.h"
#include "backend/dropbox/dropbox_internal.h"
#include "backend/dropbox/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace dropbox = zorvex::backend::dropbox;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int names = bench::Env("NAMES", 100000);
  constexpr int64_t kChunk = 48 << 20;
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  // A whole chunk has to fit in one request body, so the limit is 49 MiB: the 48 MiB chunk plus 1
  // MiB to spare.
  auto fake = dropboxstandin::FakeDropbox::Start({.max_body_bytes = kChunk + (1 << 20)}).value();
  dropbox::internal::SetHosts({.api = fake->APIURL(),
                               .content = fake->ContentURL(),
                               .auth_url = fake->URL() + "/oauth/authorize",
                               .token_url = fake->URL() + "/oauth/token"});
  dropbox::Register();
  const std::string token = fake->TokenJSON();
  const std::string content = bench::PatternBytes(size);
  if (!fake->store().PutFile("root", "big.bin", content).ok()) return 3;
  auto flat = fake->store().MakeFolder("root", "flat");
  if (!flat.ok()) return 3;
  for (int i = 0; i < names; i++) (void)fake->store().PutFile(flat->id, gofmt::Sprintf("n%06d", i), "", Time(), false);

  const bench::Headers auth{"Authorization: Bearer " + bench::AccessToken(token)};
  bench::Curl c(ca);
  auto f = dropbox::NewFs(Context(), "bench", "", bench::OAuthSettings(token)).fs;
  if (!f) return 4;
  const double mib = bench::MiB(size);

  // Download.
  auto o = f->NewObject(Context(), "big.bin").value();
  const bench::Headers dh = auth.With("Dropbox-API-Arg: {\"path\":\"/big.bin\"}");
  bench::Duel down;
  // The byte total must equal size, so a short read fails the round. Curl posts an empty body
  // because the file's path travels in the Dropbox-API-Arg header.
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 5; },
          [&] { return c.Reset(dh).Url(fake->ContentURL() + "/2/files/download").Post("").Perform() ? 0 : 6; })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.tail = " (goal >= 0.8)"}));

  // Upload in 48 MiB chunks.
  bench::Duel up;
  if (int s = up.Run(
          rounds, [&] { return bench::PutPattern(*f, "up.bin", size) ? 0 : 7; },
          [&] {
            std::string session;
            int64_t pos = 0;
            // The extra request is the finish, which carries what the full chunks leave. For 1024
            // MiB, 1024 / 48 gives 21, so 22 requests go out: 21 of 48 MiB and a last one of 16
            // MiB. For 96 MiB there are 3, and the finish has an empty body.
            const int64_t chunks = size / kChunk + 1;
            for (int64_t k = 1; k <= chunks; k++) {
              const int64_t n = k == chunks ? size - pos : kChunk;
              std::string endpoint, arg;
              if (k == 1) {
                endpoint = "files/upload_session/start";
                arg = R"({"close":false})";
              } else if (k < chunks) {
                endpoint = "files/upload_session/append_v2";
                // The offset counts the bytes sent before this request, so pos grows only once a
                // request has succeeded. The second request names 50331648.
                arg = gofmt::Sprintf(R"({"cursor":{"session_id":"%s","offset":%d},"close":false})", session, pos);
              } else {
                endpoint = "files/upload_session/finish";
                // The overwrite mode lets every round commit to the same path again.
                arg = gofmt::Sprintf(
                    R"({"cursor":{"session_id":"%s","offset":%d},"commit":{"path":"/c.bin","mode":{".tag":"overwrite"},)"
                    R"("autorename":false,"client_modified":"2020-01-01T00:00:00Z","mute":false,"strict_conflict":false}})",
                    session, pos);
              }
              const bench::Headers uh =
                  auth.With("Dropbox-API-Arg: " + arg).With("Content-Type: application/octet-stream");
              std::string answer;
              c.Reset(uh).Url(fake->ContentURL() + "/2/" + endpoint);
              // This is a view into content, so content must stay unchanged until Perform returns.
              c.Post(std::string_view(content.data() + pos, static_cast<size_t>(n)));
              if (!c.Perform(answer)) return 8;
              // Only the start's reply is parsed; later requests carry its session id in their
              // cursor.
              if (k == 1) session = jsonw::Json::parse(answer).value("session_id", std::string());
              pos += n;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(
      bench::RatesLine(gofmt::Sprintf("upload %.0f MiB in 48M chunks", mib), mib, up, {.tail = " (goal >= 0.8)"}));

  // Listing.
  const bench::Headers jh = auth.With("Content-Type: application/json");
  int pages = 0;
  bench::Duel list;
  if (int s = list.Run(
          rounds, [&] { return bench::ListsAll(*f, "flat", names) ? 0 : 9; },
          [&] {
            c.Reset(jh);
            std::string body =
                R"({"path":"/flat","recursive":false,"include_media_info":false,"include_deleted":false,)"
                R"("include_has_explicit_shared_members":false,"include_mounted_folders":false})";
            std::string url = fake->APIURL() + "/2/files/list_folder";
            // Counting restarts each round, so the printed number is for one listing, not the sum:
            // 100 for 100000 names at 1000 a page.
            pages = 0;
            for (;;) {
              std::string answer;
              if (!c.Url(url).Post(body).Perform(answer)) return 10;
              pages++;
              jsonw::Json page = jsonw::Json::parse(answer);
              // A reply without has_more also ends the loop.
              if (!page.value("has_more", false)) break;
              // The cursor stands for the whole first query, so the folder and its flags are not
              // sent again.
              body = jsonw::Json{{"cursor", page["cursor"]}}.dump();
              url = fake->APIURL() + "/2/files/list_folder/continue";
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(
      bench::TimesLine(gofmt::Sprintf("List of %d entries", names), list,
                       {.curl = gofmt::Sprintf("curl %d pages", pages), .tail = " (goal <= 1.5)", .time = "%.2fs"}));
  return 0;
}
