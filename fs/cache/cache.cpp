/*
 * Looks a remote up by its string in one process-wide cache and makes it through the caller's
 * function when it is absent.
 */
#include "fs/cache/cache.h"

#include "fs/errors.h"
#include "fs/resolve.h"
#include "lib/expiremap/expiremap.h"

namespace zorvex::cache {
namespace {

expiremap::Cache<fs::FsPtr>& Remotes() {
  // Never destroyed, so it stays usable while other static objects are torn down at exit.
  static auto* c = new expiremap::Cache<fs::FsPtr>();
  return *c;
}

}  // namespace

fs::NewFsResult GetFn(const Context& ctx, const std::string& remote, const CreateFunc& create) {
  expiremap::Got<fs::FsPtr> got = Remotes().Get(remote, [&](const std::string& key) {
    fs::NewFsResult made = create(ctx, key);
    const bool ok = (!made.err || made.err == fs::ErrorIsFile()) && made.fs != nullptr;
    // Without this the caller would get a null remote and no reason.
    if (!ok && !made.err) made.err = errors::Errorf("no remote made for %q", key);
    return expiremap::Created<fs::FsPtr>{std::move(made.fs), ok, std::move(made.err)};
  });
  // ErrorIsFile comes with a usable remote, so both are passed on; any other error drops the
  // remote.
  if (got.err && got.err != fs::ErrorIsFile()) return {nullptr, std::move(got.err)};
  return {std::move(got.value), std::move(got.err)};
}

fs::NewFsResult Get(const Context& ctx, const std::string& remote) {
  return GetFn(ctx, remote, [](const Context& c, const std::string& r) { return fs::NewFs(c, r); });
}

void Clear() { Remotes().Clear(); }

size_t Entries() { return Remotes().Entries(); }

}  // namespace zorvex::cache
