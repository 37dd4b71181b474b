#pragma once
// The mega backend ("Mega"): a folder tree of a Mega cloud drive account as a remote, over a Mega
// client session (backend/mega/client.h).
//
//   mega::Register();                          // at start-up, from backend/all
//   // [m] type = mega, user = …, pass = <obscured>
//   auto [f, err] = fs::NewFs(ctx, "m:dir");
//
// Remotes of one user name and password share one logged-in session and its node tree (one login
// per pair for the life of the process). Paths are followed through the tree by name; where a
// folder holds several children of one name the first in the client's order is taken. Files show
// the service's time stamp (not settable) and no hashes. Reads fetch the client's chunks on demand
// from any offset, holding one chunk; uploads send one chunk at a time, a new version beside the
// old one, which is deleted only once the upload has finished. Deletions go to the trash unless
// `hard_delete` is set; CleanUp empties the trash.
//
// Every request of the service runs as one call through the remote's pacer, never retried there:
// the client retries failed requests itself, `--low-level-retries` times.
//
// Errors of NewFs: the options', "couldn't decrypt password: …", "couldn't login: …"; a root
// naming a file gives the Fs of its parent with fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many tasks at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::mega {

struct Options {
  std::string User;
  std::string Pass;  // obscured as stored; NewFs keeps the revealed one in memory only
  bool Debug = false;
  bool HardDelete = false;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(User, "user"),
                   ZX_FIELD(Pass, "pass"),
                   ZX_FIELD(Debug, "debug"),
                   ZX_FIELD(HardDelete, "hard_delete"));
  // clang-format on
};

// Registers the backend "mega" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

}  // namespace zorvex::backend::mega
