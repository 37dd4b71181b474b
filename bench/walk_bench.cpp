// Walks a local directory tree as a sync does (every directory listed, on --checkers workers) and
// prints the number of entries seen and the wall time, for bench/run_walk.sh to set beside `find`.
//
//   zorvex_bench_walk [--checkers N] DIR
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/local_dir.h"
#include "fs/walk/walk.h"
#include "lib/context/context.h"

int main(int argc, char** argv) {
  using namespace zorvex;
  const bench::LocalDir local = bench::OpenLocalDir(argc, argv);
  if (local.fs == nullptr) return local.status;
  const Context ctx;
  std::atomic<int64_t> entries{0};
  const auto start = std::chrono::steady_clock::now();
  Error err = walk::Walk(ctx, local.fs, "", true, -1, [&](const std::string&, fs::DirEntries list, Error e) {
    entries += static_cast<int64_t>(list.size());
    return e;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "walk: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%lld entries in %.3f s (%.0f ns per entry)\n", static_cast<long long>(entries.load()), seconds,
              entries ? seconds * 1e9 / static_cast<double>(entries.load()) : 0.0);
  return 0;
}
