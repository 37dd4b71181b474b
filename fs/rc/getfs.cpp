/*
 * Turns text parameters of a call into cached remotes; the fixed-key forms forward to the named
 * ones, and a parameter failure comes back in the result's err.
 */
#include "fs/rc/getfs.h"

#include "fs/cache/cache.h"

namespace zorvex::rc {

fs::NewFsResult GetFsNamed(const Context& ctx, const Params& in, std::string_view key) {
  auto name = in.GetString(key);
  if (!name.ok()) return fs::NewFsResult{nullptr, name.error()};
  return cache::Get(ctx, *name);
}

fs::NewFsResult GetFs(const Context& ctx, const Params& in) { return GetFsNamed(ctx, in, "fs"); }

FsAndRemote GetFsAndRemoteNamed(const Context& ctx, const Params& in, std::string_view fs_key, std::string_view remote_key) {
  auto remote = in.GetString(remote_key);
  if (!remote.ok()) return FsAndRemote{nullptr, "", remote.error()};
  fs::NewFsResult r = GetFsNamed(ctx, in, fs_key);
  // The cache can return a remote together with an error, as with ErrorIsFile, so both are passed
  // on unchecked.
  return FsAndRemote{r.fs, *remote, r.err};
}

FsAndRemote GetFsAndRemote(const Context& ctx, const Params& in) { return GetFsAndRemoteNamed(ctx, in, "fs", "remote"); }

}  // namespace zorvex::rc
