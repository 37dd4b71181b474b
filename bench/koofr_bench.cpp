// The koofr backend against libcurl, both talking to the koofr stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl -F of the same bytes to the same
//     "files/put" address;
//   - the download of that file: Object::Open read to the end against curl GET of it;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "files/list" reply.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios.
#include <string>

#include "backend/koofr/koofr.h"
#include "backend/koofr/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/obscure/obscure.h"
#include "lib/gofmt/gofmt.h"

using namespace zorvex;
namespace koofr = zorvex::backend::koofr;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int items = bench::Env("ITEMS", 10000);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = koofrstandin::FakeKoofr::Start({.max_body_bytes = size + (1 << 20)}).value();
  koofr::Register();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"endpoint", fake->URL()}, {"user", "user@standin.example"}, {"password", obscure::MustObscure("app-password")}});
  auto f = koofr::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  bench::Curl c(ca);
  const std::string login = "user@standin.example:app-password";
  const double mib = bench::MiB(size);
  const std::string files = fake->URL() + "/api/v2/mounts/" + koofrstandin::kPrimary + "/files/";
  const std::string content = fake->URL() + "/content/api/v2/mounts/" + koofrstandin::kPrimary + "/files/";

  std::string body = bench::PatternBytes(size);
  bench::Duel up;
  if (int s = up.Run(
          rounds, [&] { return bench::PutPattern(*f, "big.bin", size) ? 0 : 4; },
          [&] {
            bench::Form form(c.get());
            form.File("file", "curl.bin", body);
            c.Reset().UserPassword(login).SetForm(form).Url(content +
                                                            "put?path=%2F&filename=curl.bin&info=true&overwrite=true");
            return c.Perform() ? 0 : 5;
          })) {
    return s;
  }
  body.clear();
  body.shrink_to_fit();
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up, {.curl = "curl -F"}));

  auto o = f->NewObject(Context(), "big.bin").value();
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 6; },
          [&] { return c.Reset().UserPassword(login).Url(content + "get?path=%2Fbig.bin").Perform() ? 0 : 7; })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.curl = "curl GET"}));

  standin::Store& st = fake->store(koofrstandin::kPrimary);
  const std::string dir = st.MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) st.PutFile(dir, "file " + std::to_string(i), "x", Time(), false).value();
  bench::Duel list;
  if (int s = list.Run(
          rounds, bench::ListFresh([&] { return koofr::NewFs(Context(), "bench", "many", settings).fs; }, "", items, 8),
          [&] { return c.Reset().UserPassword(login).Url(files + "list?path=%2Fmany").Perform() && c.Status() == 200 ? 0 : 9; })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("List of %d items", items), list, {.tail = " (goal <= 1.2)"}));
  return 0;
}
