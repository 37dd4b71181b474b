// Walks a local directory tree as a sync does (every directory listed, on --checkers workers) and
// prints the number of entries seen and the wall time, for bench/run_walk.sh to set beside `find`.
//
//   zorvex_bench_walk [--checkers N] DIR
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/local/local.h"
#include "fs/config_info.h"
#include "fs/walk/walk.h"
#include "lib/context/context.h"

int main(int argc, char** argv) {
  using namespace zorvex;
  std::string dir;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--checkers" && i + 1 < argc) {
      fs::GlobalConfig().Checkers = std::atoi(argv[++i]);
    } else if (dir.empty()) {
      dir = a;
    } else {
      std::fprintf(stderr, "usage: zorvex_bench_walk [--checkers N] DIR\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: zorvex_bench_walk [--checkers N] DIR\n");
    return 2;
  }
  const Context ctx;
  fs::NewFsResult f = backend::local::NewFsFromOptions("local", dir, backend::local::Options{});
  if (f.err) {
    std::fprintf(stderr, "making the remote: %s\n", f.err.Message().c_str());
    return 1;
  }
  std::atomic<int64_t> entries{0};
  const auto start = std::chrono::steady_clock::now();
  Error err = walk::Walk(ctx, f.fs, "", true, -1, [&](const std::string&, fs::DirEntries list, Error e) {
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
