// The fichier backend against libcurl, both talking to the fichier stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl doing the same three steps (the
//     upload server, curl -F of the same bytes to the node's "/upload.cgi", the end of the upload);
//   - the download of that file: Object::Open read to the end against curl asking for a one-time
//     address and fetching it;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "file/ls.cgi" and
//     "folder/ls.cgi" replies.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios.
#include <chrono>
#include <cstdio>
#include <string>

#include "backend/fichier/fichier.h"
#include "backend/fichier/fichier_internal.h"
#include "backend/fichier/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace fichier = zorvex::backend::fichier;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int items = bench::Env("ITEMS", 10000);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = fichierstandin::FakeFichier::Start({.max_body_bytes = size + (1 << 20)}).value();
  fichier::internal::SetSettings(
      {.api = fake->APIRoot(), .web = fake->WebRoot(), .min_sleep = std::chrono::milliseconds(1)});
  fichier::Register();
  auto settings =
      std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"api_key", "standin-api-key"}});
  auto f = fichier::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string bearer = "Authorization: Bearer standin-api-key";
  bench::Curl c(ca, {bearer});
  const bench::Headers json{bearer, "Content-Type: application/json"};
  const bench::Headers end_headers{bearer, "JSON: 1"};
  // A JSON answer of the API.
  auto fetch = [&](const std::string& url, const std::string& post) -> jsonw::Json {
    std::string out;
    c.Reset(json).Url(url);
    if (!post.empty()) c.Post(post);
    if (!c.Perform(out)) return jsonw::Json();
    return jsonw::Json::parse(out, nullptr, false);
  };
  const double mib = bench::MiB(size);

  std::string body = bench::PatternBytes(size);
  bench::Duel up;
  if (int s = up.Run(
          rounds,
          [&](bench::Lap& lap) {
            io::StringReader p(body);
            return bench::PutFrom(*f, p, "big" + std::to_string(lap.round()) + ".bin", size) ? 0 : 4;
          },
          [&] {
            jsonw::Json node = fetch(fake->APIRoot() + "/upload/get_upload_server.cgi", "");
            if (!node.is_object()) return 5;
            const std::string host = "https://" + node["url"].get<std::string>();
            const std::string id = node["id"].get<std::string>();
            bench::Form form(c.get());
            form.Field("did", "0").File("file[]", "curl.bin", body);
            if (!c.Reset().SetForm(form).Url(host + "/upload.cgi?id=" + id).Perform()) return 5;
            if (c.Status() != 200) {
              std::fprintf(stderr, "curl upload: status %ld\n", c.Status());
              return 5;
            }
            return c.Reset(end_headers).Url(host + "/end.pl?xid=" + id).Perform() ? 0 : 5;
          })) {
    return s;
  }
  body.clear();
  body.shrink_to_fit();
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up, {.curl = "curl -F"}));

  auto o = f->NewObject(Context(), "big0.bin").value();
  const std::string file_url = dynamic_cast<fs::IDer*>(o.get())->ID();
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 6; },
          [&] {
            jsonw::Json token = fetch(fake->APIRoot() + "/download/get_token.cgi",
                                      jsonw::Json{{"url", file_url}, {"single", 1}}.dump());
            if (!token.is_object()) return 7;
            return c.Reset().Url(token["url"].get<std::string>()).Perform() ? 0 : 7;
          })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.curl = "curl GET"}));

  standin::Store& st = fake->store();
  const standin::Item dir = st.MakeFolder("root", "many").value();
  for (int i = 0; i < items; i++) st.PutFile(dir.id, "file " + std::to_string(i), "x", Time(), false).value();
  const std::string folder_id = dir.id.substr(2);  // "idN" is folder N
  bench::Duel list;
  if (int s = list.Run(
          rounds,
          bench::ListFresh([&] { return fichier::NewFs(Context(), "bench", "many", settings).fs; }, "", items, 8), [&] {
            // The two replies a listing needs: the files, then the sub-folders.
            if (!fetch(fake->APIRoot() + "/file/ls.cgi", "{\"folder_id\":" + folder_id + "}").is_object()) return 9;
            if (!fetch(fake->APIRoot() + "/folder/ls.cgi", "{\"folder_id\":" + folder_id + "}").is_object()) return 9;
            return 0;
          })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("List of %d items", items), list));
  return 0;
}
