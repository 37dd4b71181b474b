// The pcloud backend against libcurl, both talking to the pcloud stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl sending the same bytes with PUT to
//     the same "/uploadfile" address (curl -T);
//   - the download of that file: Object::Open read to the end against curl GET of the link;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "/listfolder" reply,
//     and the share of the name substitution in it.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios.
#include <cstdio>
#include <string>

#include "backend/pcloud/pcloud.h"
#include "backend/pcloud/pcloud_internal.h"
#include "backend/pcloud/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/lookalike/lookalike.h"

using namespace zorvex;
namespace pcloud = zorvex::backend::pcloud;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int items = bench::Env("ITEMS", 10000);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = pcloudstandin::FakePcloud::Start({.max_body_bytes = size + (1 << 20)}).value();
  pcloud::internal::SetHosts(
      {.api = fake->APIURL(), .auth_url = fake->URL() + "/oauth/authorize", .token_url = fake->URL() + "/oauth/token"});
  pcloud::Register();
  const std::string token = fake->TokenJSON();
  auto settings = bench::OAuthSettings(token);
  auto f = pcloud::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  bench::Curl c(ca, {"Authorization: Bearer " + bench::AccessToken(token)});
  const double mib = bench::MiB(size);

  // Uploads.
  const std::string body = bench::PatternBytes(size);
  bench::Duel up;
  if (int s = up.Run(
          rounds, [&] { return bench::PutPattern(*f, "big.bin", size) ? 0 : 4; },
          [&] {
            c.Reset().Upload(body).Url(fake->APIURL() + "/uploadfile?filename=curl.bin&folderid=0&nopartial=1");
            return c.Perform() ? 0 : 5;
          })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up, {.curl = "curl -T"}));

  // Downloads: the link the backend uses, fetched by curl too.
  auto o = f->NewObject(Context(), "big.bin").value();
  std::string reply;
  const std::string id = dynamic_cast<fs::IDer*>(o.get())->ID().substr(1);
  if (!c.Reset().Url(fake->APIURL() + "/getfilelink?fileid=" + id).Perform(reply)) return 7;
  jsonw::Json j = jsonw::Json::parse(reply);
  const std::string link = "https://" + j["hosts"][0].get<std::string>() + j["path"].get<std::string>();
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 6; },
          [&] { return c.Reset().Url(link).Perform() ? 0 : 8; })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.curl = "curl GET"}));

  // A folder of ITEMS files, some names with a backslash's look-alike.
  const std::string dir = fake->store().MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) {
    fake->store()
        .PutFile(dir, (i % 10 ? "file " : "back\xEF\xBC\xBCslash ") + std::to_string(i), "x", Time(), false)
        .value();
  }
  bench::Duel list;
  bench::Best substitution;
  fs::DirEntries listed;
  if (int s = list.Run(
          rounds,
          [&](bench::Lap& lap) {
            auto lf = pcloud::NewFs(Context(), "bench", "many", settings).fs;
            lap.Restart();
            auto l = lf->List(Context(), "");
            if (!l.ok() || static_cast<int>(l->size()) != items) return 9;
            listed = std::move(*l);
            return 0;
          },
          [&](bench::Lap& lap) {
            if (!c.Reset().Url(fake->APIURL() + "/listfolder?folderid=" + dir.substr(2)).Perform()) return 10;
            lap.Stop();
            return substitution.Time([&] {
              size_t total = 0;
              for (const auto& e : listed) total += lookalike::PCloud().Restore(e->Remote()).size();
              return total == 0 ? 11 : 0;
            });
          })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("List of %d items", items), list,
                                {.tail = gofmt::Sprintf("; substitution %.5f s (%.2f%%)", substitution.seconds(),
                                                        100 * substitution.seconds() / list.ours.seconds())}));
  return 0;
}
