// The premiumizeme backend against libcurl, both talking to the premiumize.me stand-in in this
// process, signed in with an API key:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl doing the same two steps (the
//     upload ticket, curl -F of the same bytes with the ticket's token to the ticket's URL);
//   - the download of that file: Object::Open read to the end against curl GET of its link;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "/folder/list" reply.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios. Each round's uploads
// are dropped from the stand-in's memory once timed.
#include <cstdio>
#include <string>

#include "backend/premiumizeme/premiumizeme.h"
#include "backend/premiumizeme/premiumizeme_internal.h"
#include "backend/premiumizeme/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace premiumizeme = zorvex::backend::premiumizeme;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int items = bench::Env("ITEMS", 10000);
  const std::string key = "bench-api-key";
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = premiumizemestandin::FakePremiumize::Start({.api_key = key, .max_body_bytes = size + (1 << 20)}).value();
  premiumizeme::internal::SetHosts({.api = fake->APIURL()});
  premiumizeme::Register();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"api_key", key}});
  auto f = premiumizeme::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  bench::Curl c(ca);
  // A JSON answer of the API: a GET, or a POST of one form field.
  auto fetch = [&](const std::string& url, const char* field, const std::string& value) -> jsonw::Json {
    std::string out;
    bench::Form form(c.get());
    c.Reset().Url(url);
    if (field != nullptr) c.SetForm(form.Field(field, value));
    if (!c.Perform(out)) return jsonw::Json();
    return jsonw::Json::parse(out, nullptr, false);
  };
  const double mib = bench::MiB(size);
  standin::Store& st = fake->store();

  std::string body = bench::PatternBytes(size);
  bench::Duel up;
  if (int s = up.Run(
          rounds,
          [&](bench::Lap& lap) {
            io::StringReader p(body);
            const std::string name = "big" + std::to_string(lap.round()) + ".bin";
            if (!bench::PutFrom(*f, p, name, size)) return 4;
            lap.Stop();
            if (lap.round() > 0) st.Remove(fake->At(name)->id).Ignore();
            return 0;
          },
          [&](bench::Lap& lap) {
            jsonw::Json ticket = fetch(fake->APIURL() + "/folder/uploadinfo?apikey=" + key, "id", "0");
            if (!ticket.is_object() || ticket["status"] != "success") return 5;
            bench::Form form(c.get());
            form.Field("token", ticket["token"].get<std::string>()).File("file", "curl.bin", body);
            if (!c.Reset().SetForm(form).Url(ticket["url"].get<std::string>()).Perform()) return 5;
            if (c.Status() != 200) {
              std::fprintf(stderr, "curl upload: status %ld\n", c.Status());
              return 5;
            }
            lap.Stop();
            st.Remove(fake->At("curl.bin")->id).Ignore();
            return 0;
          })) {
    return s;
  }
  body.clear();
  body.shrink_to_fit();
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up, {.curl = "curl -F"}));

  auto o = f->NewObject(Context(), "big0.bin").value();
  const std::string link = f->Features()->PublicLink(Context(), "big0.bin").value();
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 6; },
          [&] { return c.Reset().Url(link).Perform() ? 0 : 7; })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.curl = "curl GET"}));

  const standin::Item dir = st.MakeFolder("root", "many").value();
  for (int i = 0; i < items; i++) st.PutFile(dir.id, "file " + std::to_string(i), "x", Time(), false).value();
  bench::Duel list;
  if (int s = list.Run(
          rounds,
          bench::ListFresh([&] { return premiumizeme::NewFs(Context(), "bench", "many", settings).fs; }, "", items, 8),
          [&] {
            const std::string url =
                fake->APIURL() + "/folder/list?apikey=" + key + "&id=" + dir.id + "&includebreadcrumbs=false";
            return fetch(url, nullptr, "").is_object() ? 0 : 9;
          })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("List of %d items", items), list));
  return 0;
}
