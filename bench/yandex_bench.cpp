// The yandex backend against libcurl, both talking to the Yandex Disk stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: PutStream against curl PUTting the same bytes to an
//     upload link the API hands out;
//   - the download of that file: Object::Open read to the end against curl GET of a download link;
//   - List of a directory of ITEMS (10000) files against curl fetching the same pages of 1000.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios (targets: 80% of
// curl's rates, at most 1.5× its listing time). The stand-in keeps uploads in memory.
#include <cstdio>
#include <string>

#include "backend/yandex/standin/standin.h"
#include "backend/yandex/yandex.h"
#include "backend/yandex/yandex_internal.h"
#include "bench/cloud_bench.h"
#include "fs/types.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace yandex = zorvex::backend::yandex;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int items = bench::Env("ITEMS", 10000);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = yandexstandin::FakeYandex::Start({.max_body_bytes = size + (1 << 20)}).value();
  yandex::internal::SetHosts(
      {.api = fake->APIURL(), .auth_url = fake->URL() + "/oauth/authorize", .token_url = fake->URL() + "/oauth/token"});
  yandex::Register();
  const std::string token = fake->TokenJSON();
  auto f = yandex::NewFs(Context(), "bench", "", bench::OAuthSettings(token)).fs;
  if (!f) return 3;
  bench::Curl c(ca, {"Authorization: OAuth " + bench::AccessToken(token)});
  // A link the API hands out for path ("upload" or "download").
  auto link = [&](const std::string& what, const std::string& path) {
    std::string reply;
    const std::string url =
        fake->APIURL() + "/resources/" + what + "?path=disk%3A%2F" + path + (what == "upload" ? "&overwrite=true" : "");
    if (!c.Reset().Url(url).Perform(reply)) return std::string();
    return jsonw::Json::parse(reply).value("href", std::string());
  };
  const double mib = bench::MiB(size);

  std::string body = bench::PatternBytes(size);
  bench::Duel up;
  if (int s = up.Run(
          rounds,
          [&] {
            bench::Pattern p(size);
            auto info = object::NewStaticObjectInfo("big.bin", Time::Now(), -1, true, std::nullopt, nullptr);
            auto o = f->Features()->PutStream(Context(), p, info, {});
            if (!o.ok()) {
              std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
              return 4;
            }
            return 0;
          },
          [&](bench::Lap& lap) {
            const std::string href = link("upload", "curl.bin");
            if (href.empty()) return 5;
            lap.Restart();
            return c.Reset().Upload(body).Url(href).Perform() ? 0 : 6;
          })) {
    return s;
  }
  body.clear();
  body.shrink_to_fit();
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up, {.curl = "curl PUT"}));

  auto o = f->NewObject(Context(), "big.bin").value();
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 7; },
          [&](bench::Lap& lap) {
            const std::string href = link("download", "big.bin");
            if (href.empty()) return 8;
            lap.Restart();
            return c.Reset().Url(href).Perform() ? 0 : 9;
          })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.curl = "curl GET"}));

  const std::string dir = fake->store().MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) fake->store().PutFile(dir, "file " + std::to_string(i), "x", Time(), false).value();
  bench::Duel list;
  if (int s = list.Run(
          rounds, [&] { return bench::ListsAll(*f, "many", items) ? 0 : 10; },
          [&] {
            c.Reset();
            for (int offset = 0; offset <= items; offset += 1000) {
              const std::string url = fake->APIURL() + "/resources?path=disk%3A%2Fmany%2F&limit=1000" +
                                      (offset ? "&offset=" + std::to_string(offset) : std::string());
              if (!c.Url(url).Perform()) return 11;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("List of %d items", items), list));
  return 0;
}
