#pragma once
// Remotes named in remote-control parameters, through the cache of created remotes.
// Thread-safety: as the remote cache (safe from any thread).
#include <string>
#include <string_view>

#include "fs/rc/params.h"
#include "fs/types.h"
#include "lib/context/context.h"

namespace zorvex::rc {

// The remote for the text under key, from the cache (created when absent). The cache's result is
// returned unchanged: a text naming a file gives its remote together with ErrorIsFile. A missing
// or non-text key gives the getter's error.
fs::NewFsResult GetFsNamed(const Context& ctx, const Params& in, std::string_view key);
// GetFsNamed with the key "fs".
fs::NewFsResult GetFs(const Context& ctx, const Params& in);

struct FsAndRemote {
  fs::FsPtr fs;
  std::string remote;
  Error err;
};
// Reads the text under remote_key first (an error there creates no remote), then GetFsNamed of fs_key.
FsAndRemote GetFsAndRemoteNamed(const Context& ctx, const Params& in, std::string_view fs_key, std::string_view remote_key);
// GetFsAndRemoteNamed with the keys "fs" and "remote".
FsAndRemote GetFsAndRemote(const Context& ctx, const Params& in);

}  // namespace zorvex::rc
