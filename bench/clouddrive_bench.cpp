// The Amazon Drive backend against libcurl, both talking to the stand-in in this process:
//   - List of a folder of NODES (100000) files against curl fetching the same pages of the same
//     query ("filters=parents:ID", following "nextToken");
//   - the download of a FILE_MB (1024) MiB file through its temporary link (templink_threshold 0:
//     the path of large files), Object::Open read to the end against curl GET of the same link.
// The best of ROUNDS (default 3) counts. Prints times, rates and the ratios (targets: the listing
// in at most 1.5x curl's time, the download at 80% of curl's rate or better).
#include <cstdio>
#include <string>

#include "backend/amazonclouddrive/amazonclouddrive.h"
#include "backend/amazonclouddrive/amazonclouddrive_internal.h"
#include "backend/amazonclouddrive/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"

using namespace zorvex;
namespace acd = zorvex::backend::amazonclouddrive;

int main() {
  const int nodes = bench::Env("NODES", 100000);
  const int64_t size = bench::EnvMiB("FILE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = clouddrivestandin::FakeCloudDrive::Start(1 << 20, false).value();
  fake->EnableOAuth();
  acd::internal::SetHosts({.metadata_url = fake->MetadataURL(),
                           .content_url = fake->ContentURL(),
                           .auth_url = fake->URL() + "/oauth/authorize",
                           .token_url = fake->URL() + "/oauth/token"});
  const std::string dir = fake->AddFolder(clouddrivestandin::kRootID, "big");
  for (int i = 0; i < nodes; i++) fake->AddFile(dir, "file-" + std::to_string(i), "");
  const std::string file = fake->AddFile(clouddrivestandin::kRootID, "big.bin", std::string(size, 'z'));
  const std::string token = fake->TokenJSON();
  auto f = acd::NewFs(Context(), "bench", "", bench::OAuthSettings(token, {{"templink_threshold", "0"}})).fs;
  if (!f) return 3;
  bench::Curl c(ca, {"Authorization: Bearer " + bench::AccessToken(token)});

  // ---- listing ----
  if (!f->List(Context(), "big").ok()) return 4;  // the folder's ID is cached from here on
  size_t listed = 0;
  bench::Duel list;
  if (int s = list.Run(
          rounds,
          [&] {
            auto entries = f->List(Context(), "big");
            if (!entries.ok()) return 5;
            listed = entries->size();
            return 0;
          },
          [&](bench::Lap& lap) {
            std::string next;
            size_t pages = 0;
            do {
              std::string url = fake->MetadataURL() + "nodes?filters=parents%3A" + dir;
              if (!next.empty()) url += "&startToken=" + next;
              std::string body;
              if (!c.Reset().Url(url).Perform(body)) return 6;
              ++pages;
              next.clear();
              const std::string key = "\"nextToken\":\"";
              if (size_t at = body.find(key); at != std::string::npos) {
                at += key.size();
                next = body.substr(at, body.find('"', at) - at);
              }
            } while (!next.empty());
            lap.Stop();
            if (lap.round() == 0) std::printf("listing: %zu pages\n", pages);
            return 0;
          })) {
    return s;
  }
  bench::Print(
      bench::TimesLine(gofmt::Sprintf("list %d nodes", listed), list, {.tail = " (target <= 1.5)", .time = "%.3fs"}));

  // ---- download through the temporary link ----
  auto o = f->NewObject(Context(), "big.bin");
  if (!o.ok()) return 7;
  const std::string link = fake->TempLink(file);
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(**o, 1 << 20) == size ? 0 : 9; },
          [&] { return c.Reset(bench::Headers{}).Url(link).Perform() ? 0 : 10; })) {
    return s;
  }
  const double mib = bench::MiB(size);
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB by temporary link", mib), mib, down,
                                {.tail = " (target >= 0.8)"}));
  return 0;
}
