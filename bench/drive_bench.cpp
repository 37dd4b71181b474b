// The drive backend against libcurl, both talking to the Drive stand-in in this process:
//   - a download of SIZE_MB (default 1024) MiB: Object::Open read to the end, against curl GET of
//     the same address with the same bearer token;
//   - a resumable upload of the same size with chunk_size 8M and 64M, against curl sending the
//     content to a session in one request;
//   - ListR of FOLDERS (2000) folders of FILES (50) files, against curl fetching the pages the
//     backend asked for, one after the other.
// The best of ROUNDS (default 3) counts. Prints MiB/s and the ratios.
#include <atomic>
#include <cstdio>
#include <string>

#include "backend/drive/drive.h"
#include "backend/drive/drive_internal.h"
#include "backend/drive/standin/standin.h"
#include "bench/cloud_bench.h"
#include "lib/gofmt/gofmt.h"

using namespace zorvex;
namespace drive = zorvex::backend::drive;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = drivestandin::FakeDrive::Start(size + (1 << 20)).value();
  drive::internal::Hosts h;
  h.api = fake->URL() + "/api";
  h.upload = fake->URL();
  h.token_url = fake->URL() + "/oauth/token";
  drive::internal::SetHosts(h);
  drive::Register();
  const std::string token = fake->TokenJSON();
  auto settings = [&](const std::string& chunk) {
    return bench::OAuthSettings(token, {{"pacer_min_sleep", "0"}, {"chunk_size", chunk}});
  };
  const std::string id = fake->AddFile("root", "big.bin", bench::PatternBytes(size));
  const std::string auth = "Authorization: Bearer " + bench::AccessToken(token);
  bench::Curl c(ca, {auth});

  auto f = drive::NewFs(Context(), "bench", "", settings("8M")).fs;
  bench::Duel down;
  if (int s = down.Run(
          rounds,
          [&] {
            auto o = f->NewObject(Context(), "big.bin").value();
            return bench::ReadToEnd(*o) == size ? 0 : 3;
          },
          [&] { return c.Reset().Url(fake->URL() + "/api/drive/v3/files/" + id + "?alt=media").Perform() ? 0 : 4; })) {
    return s;
  }
  const double mib = bench::MiB(size);
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down));

  // curl: a session, then the whole content in one request.
  const bench::Headers start{auth, "Content-Type: application/json; charset=UTF-8"};
  const std::string range = "Content-Range: bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
  const bench::Headers send{auth, range, "Content-Type: application/octet-stream"};
  bench::Best curl_up;
  for (int r = 0; r < rounds; r++) {
    if (int s = curl_up.Time(
            [&](bench::Lap& lap) {
              std::string loc;
              c.Reset(start)
                  .Url(fake->URL() + "/upload/drive/v3/files?uploadType=resumable")
                  .Post("{\"name\":\"c.bin\"}");
              if (!c.KeepHeader("Location", loc).Perform() || loc.empty()) return 5;
              const std::string body = bench::PatternBytes(size);
              c.Reset(send).Url(loc).Post(body);
              lap.Restart();
              return c.Perform() ? 0 : 6;
            },
            r)) {
      return s;
    }
  }
  for (const char* chunk : {"8M", "64M"}) {
    auto g = drive::NewFs(Context(), "bench", "up", settings(chunk)).fs;
    bench::Duel up{.curl = curl_up};
    for (int r = 0; r < rounds; r++) {
      if (int s = up.ours.Time(
              [&] {
                bench::Pattern p(size);
                return bench::PutFrom(*g, p, std::string("z") + chunk + std::to_string(r), size) ? 0 : 7;
              },
              r)) {
        return s;
      }
    }
    bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB, chunk_size %s", mib, chunk), mib, up,
                                  {.curl = "curl (one request)"}));
  }

  // A recursive listing of FOLDERS (2000) folders of FILES (50) files each, against curl fetching
  // the pages the backend asked for, one after the other.
  const int folders = bench::Env("FOLDERS", 2000);
  const int files = bench::Env("FILES", 50);
  const std::string top = fake->AddFolder("root", "tree");
  for (int d = 0; d < folders; d++) {
    const std::string dir = fake->AddFolder(top, "d" + std::to_string(d));
    for (int i = 0; i < files; i++) fake->AddFile(dir, "f" + std::to_string(i), "x");
  }
  int64_t entries = 0;
  std::vector<standin::LogEntry> log;
  bench::Duel list;
  if (int s = list.Run(
          rounds,
          [&](bench::Lap& lap) {
            auto lf = drive::NewFs(Context(), "bench", "tree", settings("8M")).fs;
            fake->kit().ClearLog();
            std::atomic<int64_t> n{0};
            lap.Restart();
            Error err = dynamic_cast<fs::ListRer*>(lf.get())->ListR(Context(), "", [&](fs::DirEntries es) {
              n += static_cast<int64_t>(es.size());
              return Error();
            });
            if (err) return 8;
            lap.Stop();
            entries = n;
            log = fake->kit().Log("files.list");
            return 0;
          },
          [&] {
            c.Reset();
            for (const auto& e : log) {
              // The log keeps the query decoded: encode each value again.
              std::string q;
              size_t i = 0;
              while (i <= e.query.size()) {
                size_t j = e.query.find('&', i);
                if (j == std::string::npos) j = e.query.size();
                std::string pair = e.query.substr(i, j - i);
                size_t eq = pair.find('=');
                char* v = curl_easy_escape(c.get(), pair.c_str() + eq + 1, 0);
                q += (q.empty() ? "" : "&") + pair.substr(0, eq) + "=" + v;
                curl_free(v);
                i = j + 1;
              }
              if (!c.Url(fake->URL() + "/api/drive/v3/files?" + q).Perform()) return 9;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("ListR of %d entries", entries), list,
                                {.curl = "curl (the same pages in turn)", .time = "%.2f s"}));
  return 0;
}
