// The jottacloud backend against libcurl and md5sum, all talking to the jottacloud stand-in in
// this process:
//   - an upload of SIZE_MB (default 1024) MiB whose MD5 the source knows: Put against curl POSTing
//     the same bytes to an upload address of the same service (allocated the same way);
//   - the same upload without a known MD5 (read once for the digest, spooled to a file above
//     md5_memory_limit): Put against `md5sum` of as many bytes plus that curl run;
//   - the recursive listing (ListR, what `lsf -R --fast-list` uses) of ITEMS (20000) files in 100
//     folders against curl fetching the same "mode=list" document.
// The best of ROUNDS (default 3) counts. Prints rates, times and ratios.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/jottacloud/jottacloud.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "backend/jottacloud/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/obscure/obscure.h"
#include "fs/features.h"
#include "fs/hash/hash.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace jottacloud = zorvex::backend::jottacloud;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int items = bench::Env("ITEMS", 20000);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = jottastandin::FakeJotta::Start({.max_body_bytes = size + (1 << 20)}).value();
  jottacloud::internal::SetHosts({.web = fake->WebURL(), .api = fake->APIURL()});
  jottacloud::Register();
  const std::string token = fake->TokenJSON();
  auto settings = bench::OAuthSettings(token, {{"client_secret", obscure::MustObscure("standin-secret")}});
  auto f = jottacloud::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string auth = "Authorization: Bearer " + bench::AccessToken(token);
  bench::Curl c(ca, {auth, "Content-Type: application/octet-stream"});
  const bench::Headers json{auth, "Content-Type: application/json"};
  const double mib = bench::MiB(size);
  std::string body = bench::PatternBytes(size);
  auto hasher = hash::NewMultiHasherTypes(hash::Set(hash::MD5)).value();
  hasher->Write(io::AsBytes(body)).err.Ignore();
  const std::string md5 = hasher->Sums()[hash::MD5];

  // curl: an allocation through the JSON API (not timed), then the POST of the bytes (timed).
  auto curlUpload = [&](bench::Lap& lap) {
    std::string reply;
    const std::string alloc = jsonw::Json{
        {"bytes", size},
        {"created", "2019-08-20T12:34:56Z"},
        {"md5", md5},
        {"modified", "2019-08-20T12:34:56Z"},
        {"path", "Archive/curl" + std::to_string(lap.round()) +
                     ".bin"}}.dump();
    if (!c.Reset(json).Url(fake->APIURL() + "/files/v1/allocate").Post(alloc).Perform(reply)) return 4;
    const std::string upload_url = jsonw::Json::parse(reply)["upload_url"].get<std::string>();
    c.Reset().Url(upload_url).Post(body);
    lap.Restart();
    return c.Perform() ? 0 : 4;
  };
  auto put = [&](const std::string& remote, bool known) {
    bench::Pattern p(size);
    std::optional<object::HashMap> hashes;
    if (known) hashes = object::HashMap{{hash::MD5, md5}};
    return bench::PutFrom(*f, p, remote, size, hashes) ? 0 : 4;
  };
  // md5sum of as many bytes, through a pipe as the content would reach it.
  auto md5sum = [&] {
    const std::string cmd = "head -c " + std::to_string(size) + " /dev/zero | md5sum > /dev/null";
    return std::system(cmd.c_str()) == 0 ? 0 : 4;
  };

  bench::Duel known;
  bench::Best unknown, digest;
  for (int r = 0; r < rounds; r++) {
    // Each round a new name, so the service holds no copy of this content at that path yet.
    const std::string n = std::to_string(r);
    if (int s = known.ours.Time([&] { return put("known" + n + ".bin", true); }, r)) return s;
    if (int s = unknown.Time([&] { return put("unknown" + n + ".bin", false); }, r)) return s;
    if (int s = known.curl.Time(curlUpload, r)) return s;
    if (int s = digest.Time(md5sum, r)) return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB with MD5", mib), mib, known,
                                {.curl = "curl POST", .tail = " (target >= 0.80)"}));
  std::printf("upload %.0f MiB without MD5: zorvex %.2f s, md5sum %.2f s + curl %.2f s, ratio %.2f (target <= 1.10)\n",
              mib, unknown.seconds(), digest.seconds(), known.curl.seconds(),
              unknown.seconds() / (digest.seconds() + known.curl.seconds()));
  body.clear();
  body.shrink_to_fit();

  // A tree of ITEMS files in 100 folders.
  for (int i = 0; i < items; i++) {
    const std::string path = "Jotta/Archive/tree/d" + std::to_string(i % 100) + "/file " + std::to_string(i);
    if (!fake->Seed(path, "x", Time::Now()).ok()) return 5;
  }
  auto tree = jottacloud::NewFs(Context(), "bench", "tree", settings).fs;
  if (!tree) return 6;
  bench::Duel list;
  if (int s = list.Run(
          rounds,
          [&] {
            size_t n = 0;
            Error err = tree->Features()->ListR(Context(), "", [&](fs::DirEntries batch) {
              n += batch.size();
              return Error();
            });
            return !err && static_cast<int>(n) == items + 100 ? 0 : 7;
          },
          [&] {
            return c.Reset().Url(fake->WebURL() + "/jfs/standin-user/Jotta/Archive/tree?mode=list").Perform() ? 0 : 8;
          })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("ListR of %d files", items), list, {.tail = " (target <= 1.50)"}));
  return 0;
}
