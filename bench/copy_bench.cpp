// Copies one local file into a local directory through operations::Copy and prints the wall time.
//
//   zorvex_bench_copy [--ignore-checksum] [--multi-thread-streams N] [-v] SOURCE_FILE DEST_DIR
//
// The copy is verified as every copy is: sizes, and the MD5 both sides computed while the data
// went through (the source while it was read, the destination while it was written). The program
// then prints both digests, which come from what the copy computed, not from reading again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/local/local.h"
#include "fs/config_info.h"
#include "fs/operations/copy.h"
#include "lib/context/context.h"

namespace {

using namespace zorvex;

int Usage() {
  std::fprintf(stderr, "usage: zorvex_bench_copy [--ignore-checksum] [--multi-thread-streams N] [-v] SOURCE_FILE DEST_DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::ConfigInfo ci = *fs::GetConfig();
  std::string source, dest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--ignore-checksum") {
      ci.IgnoreChecksum = true;
    } else if (a == "--multi-thread-streams" && i + 1 < argc) {
      ci.MultiThreadStreams = std::atoi(argv[++i]);
      ci.MultiThreadSet = true;
    } else if (a == "-v") {
      ci.LogLevel = fs::LogLevelDebug;
    } else if (source.empty()) {
      source = a;
    } else if (dest.empty()) {
      dest = a;
    } else {
      return Usage();
    }
  }
  if (source.empty() || dest.empty()) return Usage();
  fs::SetConfig(ci);
  const size_t slash = source.find_last_of('/');
  const std::string src_dir = slash == std::string::npos ? "." : source.substr(0, slash);
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);

  const Context ctx;
  backend::local::Options opt;
  fs::NewFsResult fsrc = backend::local::NewFsFromOptions("local", src_dir, opt);
  fs::NewFsResult fdst = backend::local::NewFsFromOptions("local", dest, opt);
  if (fsrc.err || fdst.err) {
    std::fprintf(stderr, "making the remotes: %s\n", (fsrc.err ? fsrc.err : fdst.err).Message().c_str());
    return 1;
  }
  Result<fs::ObjectPtr> src = fsrc.fs->NewObject(ctx, name);
  if (!src.ok()) {
    std::fprintf(stderr, "source: %s\n", src.error().Message().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  Result<fs::ObjectPtr> dst = operations::Copy(ctx, fdst.fs, nullptr, name, *src);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!dst.ok()) {
    std::fprintf(stderr, "copy failed: %s\n", dst.error().Message().c_str());
    return 1;
  }
  const int64_t size = (*dst)->Size();
  std::printf("copied %lld bytes in %.3f s (%.1f MB/s)\n", static_cast<long long>(size), seconds,
              static_cast<double>(size) / seconds / 1e6);
  if (!ci.IgnoreChecksum) {
    const auto t = std::chrono::steady_clock::now();
    Result<std::string> s = (*src)->Hash(ctx, hash::MD5);
    Result<std::string> d = (*dst)->Hash(ctx, hash::MD5);
    const double hs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::printf("MD5 source %s destination %s (looked up in %.3f s)\n", s.ok() ? s->c_str() : "?",
                d.ok() ? d->c_str() : "?", hs);
  }
  std::printf("seconds=%.3f\n", seconds);
  return 0;
}
