// The cache remote over a local directory: a warm and a cold listing of a 10,000-file directory
// against the local backend's own listing of it, and a 1 GiB Put through the cache (without and
// with `writes`) against a Put straight to the wrapped directory.
//
// Usage: zorvex_bench_cache_remote DIR [PUT_MIB]   (DIR: an empty scratch directory)
// Exit status 1 when a warm listing costs more than 2x the local one, a cold one more than 3x, or
// a Put without `writes` reaches less than 90% of the straight one.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/cache/cache.h"
#include "backend/local/local.h"
#include "fs/config/configmap/configmap.h"
#include "fs/object/object.h"
#include "fs/resolve.h"

using namespace zorvex;
using Clock = std::chrono::steady_clock;

namespace {

// Takes its own copy to sort, so the caller keeps round order. The vector must not be empty; an
// even count would yield the upper of the two middle values. Seven rounds give index 3, three give
// index 1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Leaves through std::exit, so locals of the callers, main included, are not destroyed and the
// runner shutdown at the end of main is not reached.
[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

// Caches made with the same dir get the same db and chunk paths and differ only in name and
// `writes`. The concrete type is returned because main calls cache methods such as DirCacheFlush
// on it.
std::shared_ptr<backend::cache::Fs> MakeCache(const std::string& name, const std::string& dir, const std::string& wrapped,
                                              bool writes) {
  auto m = std::make_shared<configmap::Simple>();
  m->Set("remote", wrapped);
  m->Set("db_path", dir + "/db");
  m->Set("chunk_path", dir + "/chunks");
  // Far longer than a run, so that age alone does not turn a warm listing cold.
  m->Set("info_age", "1000h");
  if (writes) m->Set("writes", "true");
  fs::NewFsResult r = backend::cache::NewFs(Context(), name, "", m);
  if (r.err) Die("cache remote", r.err);
  return std::dynamic_pointer_cast<backend::cache::Fs>(r.fs);
}

// A stream of size bytes of a fixed pattern.
class PatternReader final : public io::Reader {
 public:
  explicit PatternReader(int64_t size) : left_(size) {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<std::byte>(i * 131 + 7);
  }
  // Every read copies from the start of the block, so the bytes depend on the read sizes and not
  // on the stream position. A read yields at most 1 MiB, and the end is reported by a separate
  // read of zero bytes.
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0) return {0, io::ErrEOF()};
    size_t n = std::min<size_t>({p.size(), static_cast<size_t>(left_), block_.size()});
    std::memcpy(p.data(), block_.data(), n);
    left_ -= static_cast<int64_t>(n);
    return {n, Error()};
  }

 private:
  std::array<std::byte, 1 << 20> block_{};
  int64_t left_;
};

double ListMs(const fs::FsPtr& f, size_t want) {
  auto t0 = Clock::now();
  auto l = f->List(Context(), "many");
  // The clock stops before the checks, so they cost nothing in the figure.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!l.ok()) Die("list", l.error());
  // An incomplete listing would look fast, so a wrong count ends the run.
  if (l->size() != want) {
    std::fprintf(stderr, "listed %zu of %zu\n", l->size(), want);
    std::exit(1);
  }
  return ms;
}

double PutSeconds(const fs::FsPtr& f, const std::string& name, int64_t size) {
  PatternReader in(size);
  auto src = object::NewStaticObjectInfo(name, Time::Now(), size, true, std::nullopt, nullptr);
  auto t0 = Clock::now();
  auto o = f->Put(Context(), in, src, {});
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!o.ok()) Die("put", o.error());
  (*o)->Remove(Context()).Ignore();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [PUT_MIB]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // MiB to bytes: the default 1024 << 20 is 1 GiB.
  const int64_t put_size = (argc > 2 ? std::stoll(argv[2]) : 1024) << 20;
  backend::local::Register();
  backend::cache::Register();
  const std::string wrapped_dir = dir + "/wrapped";
  constexpr int kFiles = 10000;
  std::filesystem::create_directories(wrapped_dir + "/many");
  // The temporary stream closes at the end of each statement, so only one of these files is open
  // at a time.
  for (int i = 0; i < kFiles; ++i) std::ofstream(wrapped_dir + "/many/file" + std::to_string(i)) << i;

  fs::NewFsResult local = fs::NewFs(Context(), wrapped_dir);
  if (local.err) Die("local", local.err);
  auto plain = MakeCache("bench", dir, wrapped_dir, false);
  auto with_writes = MakeCache("benchw", dir, wrapped_dir, true);

  std::vector<double> local_ms, warm_ms, cold_ms;
  // An untimed first pass, so that first-access costs stay out of the medians.
  ListMs(local.fs, kFiles);
  for (int round = 0; round < 7; ++round) {
    local_ms.push_back(ListMs(local.fs, kFiles));
    // The order matters: the flush makes the next listing the cold one, and that listing leaves
    // the cache filled for the warm one.
    plain->DirCacheFlush();
    cold_ms.push_back(ListMs(plain, kFiles));
    warm_ms.push_back(ListMs(plain, kFiles));
  }
  const double l = Median(local_ms), w = Median(warm_ms), c = Median(cold_ms);
  std::printf("list of %d files: local %.1f ms, cache warm %.1f ms (%.2fx), cache cold %.1f ms (%.2fx)\n", kFiles, l,
              w, w / l, c, c / l);

  std::vector<double> straight_s, cache_s, writes_s;
  for (int round = 0; round < 3; ++round) {
    straight_s.push_back(PutSeconds(local.fs, "put.bin", put_size));
    cache_s.push_back(PutSeconds(plain, "put.bin", put_size));
    writes_s.push_back(PutSeconds(with_writes, "putw.bin", put_size));
    // Runs between the timed puts, so its cost is in none of the figures.
    with_writes->CacheStore()->CleanChunksBySize(0);
  }
  const double mib = static_cast<double>(put_size >> 20);
  // Rates come from the median times: 1024 MiB in 2 s is 512 MiB/s.
  const double ps = mib / Median(straight_s), pc = mib / Median(cache_s), pw = mib / Median(writes_s);
  std::printf("put of %.0f MiB: straight %.0f MiB/s, cache %.0f MiB/s (%.0f%%), cache with writes %.0f MiB/s (%.0f%%)\n",
              mib, ps, pc, 100 * pc / ps, pw, 100 * pw / ps);
  plain->StopBackgroundRunners();
  with_writes->StopBackgroundRunners();
  // With a local listing of 10 ms, warm may take 20 ms and cold 30 ms; a straight put at 1000
  // MiB/s requires 900 through the cache. The rate with `writes` is only printed.
  bool ok = w <= 2 * l && c <= 3 * l && pc >= 0.9 * ps;
  if (!ok) std::printf("FAILED: a figure is outside its bound\n");
  return ok ? 0 : 1;
}
