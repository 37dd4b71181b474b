// The mega backend on the fake Mega service in this process:
//   - an upload of SIZE_MB (default 1024) MiB through Put, against sending the same chunks
//     straight into an upload session of the fake;
//   - the download of that file: Object::Open copied to the end (io::Copy, as `cat` writes it
//     out), against fetching the same chunks straight from a download session of the fake.
// The backend's pacer spaces its calls by MIN_SLEEP_MS (default 10, the remote's own setting):
// against a service in memory that spacing is the whole difference, so a run with MIN_SLEEP_MS=0
// shows the backend's own cost. The best of ROUNDS (default 3) counts. Prints MiB/s, the ratios
// and the peak memory of each backend transfer above what it started with (for the upload, less
// the fake's own copy of the file): one chunk of 1 MiB is the target.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backend/mega/mega.h"
#include "backend/mega/mega_internal.h"
#include "backend/mega/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/object/object.h"
#include "lib/io/io.h"

using namespace zorvex;
using bench::Pattern;
namespace mega = zorvex::backend::mega;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int min_sleep_ms = bench::Env("MIN_SLEEP_MS", 10);
  megastandin::FakeMega fake;
  fake.AddAccount("bench@example.com", "bench");
  fake.SetTryAgainEvery(0);
  mega::internal::SetClientFactory([&] { return fake.NewClient(); });
  mega::internal::SetSettings({.min_sleep = std::chrono::milliseconds(min_sleep_ms)});
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"user", "bench@example.com"}, {"pass", obscure::MustObscure("bench")}, {"hard_delete", "true"}});
  fs::FsPtr f = mega::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  mega::ClientPtr direct = fake.NewClient();
  if (direct->Login(Context(), "bench@example.com", "bench")) return 4;
  const double mib = bench::MiB(size);

  bench::Best up, up_direct, down, down_direct;
  long peak_up = 0, peak_down = 0;
  for (int r = 0; r < rounds; r++) {
    // Straight into an upload session: the same chunk layout, the bytes from a pattern.
    if (int s = up_direct.Time(
            [&](bench::Lap& lap) {
              auto session = direct->NewUpload(Context(), direct->Root(), "direct", size).value();
              Pattern src(size);
              std::string buf;
              const std::vector<int64_t> sizes = session->ChunkSizes();
              for (size_t i = 0; i < sizes.size(); i++) {
                buf.resize(static_cast<size_t>(sizes[i]));
                if (io::ReadFull(src, std::as_writable_bytes(std::span(buf.data(), buf.size()))).err) return 5;
                if (session->SendChunk(Context(), static_cast<int>(i), buf)) return 5;
              }
              mega::Node n = session->Finish(Context()).value();
              lap.Stop();
              return direct->Delete(Context(), n, true) ? 5 : 0;
            },
            r)) {
      return s;
    }
    // Put through the backend (a new version each round after the first).
    bench::PeakMemory peak;
    if (int s = up.Time(
            [&](bench::Lap& lap) {
              peak.Start();
              lap.Restart();
              Pattern src(size);
              auto o = f->Put(Context(), src,
                              object::NewStaticObjectInfo("big", Time::Now(), size, true, std::nullopt, nullptr), {});
              if (!o.ok()) {
                std::fprintf(stderr, "put: %s\n", o.error().Message().c_str());
                return 6;
              }
              return 0;
            },
            r)) {
      return s;
    }
    peak_up = std::max(peak_up, peak.AboveKiB() - static_cast<long>(size >> 10));

    // Straight from a download session of the file.
    fs::ObjectPtr o = f->NewObject(Context(), "big").value();
    mega::Node node = direct->PathLookup(direct->Root(), {"big"}).value().back();
    if (int s = down_direct.Time(
            [&] {
              auto d = direct->NewDownload(Context(), node).value();
              int64_t got = 0;
              for (int i = 0; i < d->Chunks(); i++) got += static_cast<int64_t>(d->Chunk(Context(), i).value().size());
              return d->Finish(Context()) || got != size ? 7 : 0;
            },
            r)) {
      return s;
    }
    // Object::Open read to the end, as `cat` reads it.
    if (int s = down.Time(
            [&](bench::Lap& lap) {
              peak.Start();
              lap.Restart();
              auto rc = o->Open(Context(), {}).value();
              io::DiscardWriter out;
              Result<int64_t> got = io::Copy(out, *rc);
              return rc->Close() || !got.ok() || *got != size ? 8 : 0;
            },
            r)) {
      return s;
    }
    peak_down = std::max(peak_down, peak.AboveKiB());
  }
  std::printf("pacer spacing %d ms, %.0f MiB\n", min_sleep_ms, mib);
  std::printf("upload:   backend %8.1f MiB/s  session %8.1f MiB/s  ratio %.2f  peak +%ld KiB\n", mib / up.seconds(),
              mib / up_direct.seconds(), up_direct.seconds() / up.seconds(), peak_up);
  std::printf("download: backend %8.1f MiB/s  session %8.1f MiB/s  ratio %.2f  peak +%ld KiB\n", mib / down.seconds(),
              mib / down_direct.seconds(), down_direct.seconds() / down.seconds(), peak_down);
  return 0;
}
