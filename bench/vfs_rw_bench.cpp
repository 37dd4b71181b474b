// The VFS's read-write handle and disk cache over the local backend, for bench/run_vfs_rw.sh.
//
//   zorvex_bench_vfs_rw random FILE CACHEDIR OPS
//       opens FILE read-write through a VFS (cache mode writes, the disk cache under CACHEDIR),
//       fetches it into the cache, then runs OPS random 4 KiB reads and writes (half each, at
//       4 KiB-aligned offsets) through the handle, and the same pattern with pread/pwrite on the
//       cached copy's own descriptor behind one mutex; best of 3 alternating rounds; prints both
//       rates and their ratio
//   zorvex_bench_vfs_rw firstopen FILE CACHEDIR OUTDIR
//       times the first read of FILE through a VFS (cache mode full: the open fetches the whole
//       file into the cache) against one verified copy of the same object into OUTDIR
//       (operations::Copy, the same hash check); prints both times and their ratio
//   zorvex_bench_vfs_rw cleaner CACHEDIR N
//       fills the disk cache of a VFS with N one-byte files in directories of 100, runs four
//       cleaning passes (nothing is due for removal), prints each pass's time and the best of
//       the passes after the first (which makes the records), the time of the bare walk (no
//       records touched), then the root of the tree ("root PATH") for a comparison with find
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "backend/local/local.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/operations/copy.h"
#include "lib/context/context.h"
#include "vfs/cache.h"
#include "vfs/read_write.h"
#include "vfs/vfs.h"

namespace zorvex {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::FsPtr Local(const std::string& dir) {
  fs::NewFsResult r = backend::local::NewFsFromOptions("local", dir, backend::local::Options{});
  if (r.err) {
    std::fprintf(stderr, "making the remote: %s\n", r.err.Message().c_str());
    std::exit(1);
  }
  return r.fs;
}

vfs::VFSPtr NewVFS(const std::string& dir, const std::string& cache_dir, vfs::CacheMode mode) {
  backend::local::Register();
  config::SetCacheDir(cache_dir);
  vfs::Options opt = vfs::DefaultOpt;
  opt.CacheMode = mode;
  opt.CachePollInterval = std::chrono::nanoseconds::zero();
  opt.CacheMaxAge = std::chrono::hours(24 * 365 * 10);
  return vfs::New(Local(dir), &opt);
}

int Fail(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return 1;
}

int RandomMain(const std::string& file, const std::string& cache_dir, long ops) {
  const stdfs::path p(file);
  vfs::VFSPtr v = NewVFS(p.parent_path().string(), cache_dir, vfs::CacheModeWrites);
  Context ctx;
  auto h = v->OpenFile(ctx, p.filename().string(), O_RDWR, 0644);
  if (!h.ok()) return Fail("open", h.error());
  std::vector<std::byte> buf(4096);
  if (auto r = (*h)->ReadAt(buf, 0); r.err) return Fail("first read", r.err);
  const int64_t size = static_cast<int64_t>(stdfs::file_size(p));
  const int64_t blocks = size / 4096;
  const std::string cached = v->diskCache()->toOSPath(p.filename().string());
  const int fd = ::open(cached.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail("open cached copy", errors::Errno(errno));
  std::mutex mu;  // the thin lock of the direct pattern

  auto run = [&](bool through_handle) {
    std::mt19937_64 rng(42);
    const auto start = Clock::now();
    for (long i = 0; i < ops; ++i) {
      const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(blocks)) * 4096;
      const bool write = (i & 1) != 0;
      if (through_handle) {
        io::IoResult r = write ? (*h)->WriteAt(buf, off) : (*h)->ReadAt(buf, off);
        if (r.err) {
          std::fprintf(stderr, "op: %s\n", r.err.Message().c_str());
          std::exit(1);
        }
      } else {
        std::lock_guard l(mu);
        const ssize_t n = write ? ::pwrite(fd, buf.data(), buf.size(), off) : ::pread(fd, buf.data(), buf.size(), off);
        if (n != static_cast<ssize_t>(buf.size())) std::exit(1);
      }
    }
    return static_cast<double>(ops) / Seconds(start);
  };
  double best_h = 0, best_d = 0;
  for (int round = 0; round < 3; ++round) {
    best_d = std::max(best_d, run(false));
    best_h = std::max(best_h, run(true));
  }
  ::close(fd);
  std::printf("random 4 KiB ops: handle %.0f ops/s, pread/pwrite %.0f ops/s, ratio %.2f\n", best_h, best_d,
              best_h / best_d);
  if (Error err = (*h)->Close()) return Fail("close", err);
  return best_h >= 0.8 * best_d ? 0 : 2;
}

int FirstOpenMain(const std::string& file, const std::string& cache_dir, const std::string& out_dir) {
  const stdfs::path p(file);
  const std::string name = p.filename().string();
  Context ctx;
  fs::FsPtr src = Local(p.parent_path().string());
  fs::FsPtr dst = Local(out_dir);
  auto o = src->NewObject(ctx, name);
  if (!o.ok()) return Fail("source object", o.error());
  double best_copy = 0, best_open = 0;
  // Alternating rounds, each writing a fresh file, so the page cache and writeback treat both alike.
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    auto copied = operations::Copy(ctx, dst, nullptr, name, *o);
    const double copy_secs = Seconds(start);
    if (!copied.ok()) return Fail("copy", copied.error());
    if (Error err = (*copied)->Remove(ctx)) return Fail("remove copy", err);
    if (round == 0 || copy_secs < best_copy) best_copy = copy_secs;

    vfs::VFSPtr v = NewVFS(p.parent_path().string(), cache_dir, vfs::CacheModeFull);
    start = Clock::now();
    auto h = v->OpenFile(ctx, name, O_RDONLY, 0);
    if (!h.ok()) return Fail("open", h.error());
    std::vector<std::byte> buf(1);
    if (auto r = (*h)->ReadAt(buf, 0); r.err) return Fail("first read", r.err);
    const double open_secs = Seconds(start);
    if (Error err = (*h)->Close()) return Fail("close", err);
    h->reset();
    if (Error err = v->CleanUp()) return Fail("clean up", err);
    if (round == 0 || open_secs < best_open) best_open = open_secs;
  }
  std::printf("first open and read of %lld bytes: %.3f s; one verified copy: %.3f s; ratio %.2f (best of 3)\n",
              static_cast<long long>(stdfs::file_size(p)), best_open, best_copy, best_open / best_copy);
  return best_open <= 1.15 * best_copy ? 0 : 2;
}

int CleanerMain(const std::string& cache_dir, long n) {
  const stdfs::path remote_dir = stdfs::path(cache_dir) / "remote";
  stdfs::create_directories(remote_dir);
  vfs::VFSPtr v = NewVFS(remote_dir.string(), cache_dir, vfs::CacheModeWrites);
  vfs::CachePtr c = v->diskCache();
  for (long i = 0; i < n; ++i) {
    const std::string name = "d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100);
    auto path = c->mkdir(name);
    if (!path.ok()) return Fail("mkdir", path.error());
    std::ofstream(*path) << "x";
  }
  double best = 0;
  for (int pass = 1; pass <= 4; ++pass) {
    const auto start = Clock::now();
    c->clean();
    const double secs = Seconds(start);
    std::printf("cleaning pass %d over %ld files: %.3f s\n", pass, n, secs);
    if (pass == 2 || (pass > 2 && secs < best)) best = secs;
  }
  std::printf("best later pass: %.3f s\n", best);
  {
    const auto start = Clock::now();
    (void)c->walkPaths([](const std::string&, const struct ::stat&, const std::string&) { return Error(); }, false);
    std::printf("the walk alone: %.3f s\n", Seconds(start));
  }
  std::printf("root %s\n", c->root.c_str());
  return 0;
}

}  // namespace
}  // namespace zorvex

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv, argv + argc);
  if (a.size() == 5 && a[1] == "random") return zorvex::RandomMain(a[2], a[3], std::atol(a[4].c_str()));
  if (a.size() == 5 && a[1] == "firstopen") return zorvex::FirstOpenMain(a[2], a[3], a[4]);
  if (a.size() == 4 && a[1] == "cleaner") return zorvex::CleanerMain(a[2], std::atol(a[3].c_str()));
  std::fprintf(stderr, "usage: see bench/vfs_rw_bench.cpp\n");
  return 1;
}
