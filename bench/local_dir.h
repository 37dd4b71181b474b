#pragma once
// The command line of the benchmarks that work over a local directory, "PROGRAM [--checkers N]
// DIR": sets --checkers and makes the local remote over DIR.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/local/local.h"
#include "fs/config_info.h"

namespace zorvex::bench {

struct LocalDir {
  fs::FsPtr fs;    // the remote over DIR, or null
  int status = 0;  // when null, the exit status: 2 for a bad command line, 1 for a remote not made
};

// Parses the command line and makes the remote; what went wrong is said on stderr.
inline LocalDir OpenLocalDir(int argc, char** argv) {
  std::string dir;
  bool bad = false;
  for (int i = 1; i < argc && !bad; ++i) {
    std::string a = argv[i];
    if (a == "--checkers" && i + 1 < argc) {
      fs::EditConfig()->Checkers = std::atoi(argv[++i]);
    } else if (dir.empty()) {
      dir = a;
    } else {
      bad = true;
    }
  }
  if (bad || dir.empty()) {
    std::fprintf(stderr, "usage: %s [--checkers N] DIR\n", argc > 0 ? argv[0] : "benchmark");
    return {nullptr, 2};
  }
  fs::NewFsResult r = backend::local::NewFsFromOptions("local", dir, backend::local::Options{});
  if (r.err) {
    std::fprintf(stderr, "making the remote: %s\n", r.err.Message().c_str());
    return {nullptr, 1};
  }
  return {r.fs, 0};
}

}  // namespace zorvex::bench
