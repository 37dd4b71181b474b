#pragma once
// Fixture of the disk-cache tests: a private cache directory (the process-wide CacheDir points at
// it), the local backend registered for the cache's own remote, and an in-memory remote with
// fault injection under a VFS in the chosen cache mode.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend/local/local.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/fstest/memfs/memfs.h"
#include "vfs/cache.h"
#include "vfs/vfs.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::vfs::testing {

namespace stdfs = std::filesystem;

inline std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

struct CacheFixture {
  explicit CacheFixture(CacheMode mode, fs::FsPtr remote = nullptr) {
    backend::local::Register();
    config::SetCacheDir((dir / "cache").string());
    ::zorvex::cache::Clear();
    f = remote != nullptr ? remote : fs::FsPtr(mem);
    opt.CacheMode = mode;
    opt.CachePollInterval = std::chrono::nanoseconds::zero();  // passes run when a test asks
    v = New(f, &opt);
  }
  ~CacheFixture() { v.reset(); }
  CachePtr c() const { return v->diskCache(); }
  Result<HandlePtr> Open(const std::string& path, int flags) { return v->OpenFile(ctx, path, flags, 0644); }
  std::string Content(const std::string& path) {
    for (const auto& e : mem->Files())
      if (e.path == path) return e.content;
    return "<missing>";
  }
  // The cached copy's content, "<missing>" when there is none.
  std::string CachedContent(const std::string& path) {
    std::ifstream in(c()->toOSPath(path), std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string ReadAll(const HandlePtr& h) {
    std::string out(4096, '\0');
    auto r = h->ReadAt(std::as_writable_bytes(std::span<char>(out.data(), out.size())), 0);
    out.resize(r.n);
    return out;
  }

  Context ctx;
  testutil::TempDir tmp{"vfscache"};
  stdfs::path dir = tmp.path();
  memfs::MemFsPtr mem = memfs::New();
  fs::FsPtr f;
  Options opt = DefaultOpt;
  VFSPtr v;
};

}  // namespace zorvex::vfs::testing
