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
#include <string>

#include "backend/onedrive/onedrive.h"
#include "backend/onedrive/onedrive_internal.h"
#include "backend/onedrive/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace onedrive = zorvex::backend::onedrive;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int lookups = bench::Env("LOOKUPS", 1000);
  const int names = bench::Env("NAMES", 100000);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = onedrivestandin::FakeOneDrive::Start({.max_body_bytes = 64LL << 20}).value();
  onedrive::internal::SetHosts(
      {.graph = fake->URL(), .auth_url = fake->URL() + "/oauth/authorize", .token_url = fake->URL() + "/oauth/token"});
  onedrive::Register();
  const std::string token = fake->TokenJSON();
  auto m = bench::OAuthSettings(token, {{"drive_id", onedrivestandin::kPersonal}, {"drive_type", "personal"}});
  const std::string root = fake->RootID(onedrivestandin::kPersonal);
  const std::string content = bench::PatternBytes(size);
  const std::string big = fake->AddFile(root, "big.bin", content);
  const std::string flat = fake->AddFolder(root, "flat");
  for (int i = 0; i < names; i++) fake->AddFile(flat, gofmt::Sprintf("n%06d", i), "");

  const std::string auth = "Authorization: Bearer " + bench::AccessToken(token);
  bench::Curl c(ca, {auth});
  auto f = onedrive::NewFs(Context(), "bench", "", m).fs;
  if (!f) return 3;
  const std::string api = fake->URL() + "/v1.0/drives/" + onedrivestandin::kPersonal;

  // Lookups.
  bench::Duel lookup;
  if (int s = lookup.Run(
          rounds,
          [&] {
            for (int i = 0; i < lookups; i++) {
              if (!f->NewObject(Context(), "big.bin").ok()) return 4;
            }
            return 0;
          },
          [&] {
            c.Reset().Url(api + "/root:/big.bin:");
            for (int i = 0; i < lookups; i++) {
              if (!c.Perform() || c.Status() != 200) return 5;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(
      bench::TimesLine(gofmt::Sprintf("%d NewObject", lookups), lookup, {.tail = " (goal <= 1.5)", .time = "%.2fs"}));

  // Download.
  const double mib = bench::MiB(size);
  auto o = f->NewObject(Context(), "big.bin").value();
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 6; },
          [&] { return c.Reset().Url(api + "/items/" + big + "/content").Perform() ? 0 : 7; })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.tail = " (goal >= 0.8)"}));

  // Upload in 10 MiB fragments.
  constexpr int64_t kChunk = 10 << 20;
  const bench::Headers jh{auth, "Content-Type: application/json"};
  bench::Duel up;
  if (int s = up.Run(
          rounds,
          [&] {
            io::StringReader in(content);
            return bench::PutFrom(*f, in, "up.bin", size) ? 0 : 8;
          },
          [&] {
            std::string answer;
            c.Reset(jh).Url(api + "/items/" + root + ":/c.bin:/createUploadSession").Post("{\"item\":{}}");
            if (!c.Perform(answer)) return 9;
            const std::string upload = jsonw::Json::parse(answer)["uploadUrl"].get<std::string>();
            for (int64_t pos = 0; pos < size; pos += kChunk) {
              const int64_t n = std::min(kChunk, size - pos);
              const bench::Headers fh{gofmt::Sprintf("Content-Range: bytes %d-%d/%d", pos, pos + n - 1, size)};
              c.Reset(fh).Url(upload).Method("PUT").Post(
                  std::string_view(content.data() + pos, static_cast<size_t>(n)));
              if (!c.Perform()) return 10;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(
      bench::RatesLine(gofmt::Sprintf("upload %.0f MiB in 10M fragments", mib), mib, up, {.tail = " (goal >= 0.8)"}));

  // Listing.
  const int pages = (names + 999) / 1000;
  bench::Duel list;
  if (int s = list.Run(
          rounds, [&] { return bench::ListsAll(*f, "flat", names) ? 0 : 11; },
          [&] {
            c.Reset();
            for (int p = 0; p < pages; p++) {
              const std::string url = gofmt::Sprintf("%s/items/%s/children?$top=1000&$skiptoken=%d", api, flat,
                                                     static_cast<int64_t>(p) * 1000);
              if (!c.Url(url).Perform() || c.Status() != 200) return 12;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(
      bench::TimesLine(gofmt::Sprintf("List of %d items", names), list,
                       {.curl = gofmt::Sprintf("curl %d pages", pages), .tail = " (goal <= 1.2)", .time = "%.2fs"}));
  return 0;
}
