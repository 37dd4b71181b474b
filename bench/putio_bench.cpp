// The putio backend's resumable upload against libcurl, both sending to the real tus server of
// the put.io stand-in (@tus/server, directly, without the fault proxy): PutUnchecked of SIZE_MB
// (default 1024) MiB against curl making the same POST "/files/" and 48 MiB PATCHes from memory.
// The best of ROUNDS (default 3) counts. Prints MiB/s and the ratio (target: 80% of curl's rate),
// and the largest growth of the process's resident size while the backend's upload reads its
// source (it holds one chunk, 48 MiB, plus a constant; the stand-in's copy of the finished file
// comes after the last read and is not counted).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backend/putio/putio.h"
#include "backend/putio/putio_internal.h"
#include "backend/putio/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/types.h"
#include "lib/gofmt/gofmt.h"

using namespace zorvex;
namespace putio = zorvex::backend::putio;

namespace {
long rssMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}
// The source of an upload, reading the resident size every 8 MiB and keeping the largest.
class Sampled final : public io::Reader {
 public:
  explicit Sampled(int64_t n) : p_(n) {}
  io::IoResult Read(std::span<std::byte> b) override {
    io::IoResult r = p_.Read(b);
    read_ += r.n;
    if (read_ - last_ >= (8 << 20)) {
      last_ = read_;
      peak_ = std::max(peak_, rssMiB());
    }
    return r;
  }
  long peak() const { return peak_; }

 private:
  bench::Pattern p_;
  uint64_t read_ = 0, last_ = 0;
  long peak_ = 0;
};
}  // namespace

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  if (std::string why = putiostandin::FakePutio::UploadsMissing(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  auto fake = putiostandin::FakePutio::Start().value();
  if (std::string why = fake->StartUploads(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  putio::internal::SetHosts({.api = fake->URL(), .upload = fake->DirectUploadURL()});
  putio::Register();
  auto settings = bench::OAuthSettings(fake->TokenJSON(), {{"token_url", fake->URL() + "/oauth/token"}});
  auto f = putio::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  auto* unchecked = dynamic_cast<fs::PutUncheckeder*>(f.get());
  bench::Curl c(ca);
  const double mib = bench::MiB(size);
  const std::string chunk(static_cast<size_t>(std::min(size, putio::internal::kChunkSize)), 'c');

  long growth = 0;
  bench::Duel up;
  if (int s = up.Run(
          rounds,
          [&](bench::Lap& lap) {
            const std::string name = "big" + std::to_string(lap.round()) + ".bin";
            Sampled p(size);
            auto info = object::NewStaticObjectInfo(name, Time::Now(), size, true, std::nullopt, nullptr);
            const long before = rssMiB();
            lap.Restart();
            auto o = unchecked->PutUnchecked(Context(), p, info, {});
            if (!o.ok()) {
              std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
              return 4;
            }
            lap.Stop();
            (*o)->Remove(Context()).Ignore();
            growth = std::max(growth, p.peak() - before);
            return 0;
          },
          [&](bench::Lap& lap) {
            // curl: the same create and PATCHes.
            const bench::Headers create{
                "Tus-Resumable: 1.0.0", "Upload-Length: " + std::to_string(size),
                "Upload-Metadata: " +
                    putio::internal::uploadMetadata("curl" + std::to_string(lap.round()), "0", "2020-01-01T00:00:00Z")};
            std::string location;
            c.Reset(create).Url(fake->DirectUploadURL() + "/files/").Post("").KeepHeader("location", location);
            lap.Restart();
            if (!c.Perform() || location.empty()) return 5;
            for (int64_t off = 0; off < size; off += putio::internal::kChunkSize) {
              const int64_t len = std::min(putio::internal::kChunkSize, size - off);
              const bench::Headers patch{"Tus-Resumable: 1.0.0", "Upload-Offset: " + std::to_string(off),
                                         "Content-Type: application/offset+octet-stream"};
              c.Reset(patch).Url(location).Method("PATCH").Post(
                  std::string_view(chunk.data(), static_cast<size_t>(len)));
              if (!c.Perform()) return 6;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up,
                                {.curl = "curl PATCH", .tail = gofmt::Sprintf("; resident growth %d MiB", growth)}));
  return 0;
}
