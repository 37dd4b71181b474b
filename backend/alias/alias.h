#pragma once
// The alias backend: a name of its own for a remote path.
//
//   alias::Register();                               // at start-up, from the program's backend list
//   // [pics] type = alias, remote = s3:bucket/photos
//   auto [f, err] = fs::NewFs(ctx, "pics:2020");     // the s3 remote rooted at bucket/photos/2020
//
// An alias has no remote of its own: NewFs makes the target's remote directly, with the target
// backend's constructor (not through the remote cache), and returns it, so the remote answers the
// target's name ("s3" above), and everything after creation talks to the target. An alias of an
// alias resolves through both. A root that names a file of the target gives the target's remote
// rooted at the file's directory together with fs::ErrorIsFile(), as the target backend makes it.
//
// Errors of NewFs:
//   "alias can't point to an empty remote - check the value of the remote setting"
//   "can't point alias remote at itself - check the value of the remote setting"   (remote "NAME:…"
//       for the alias NAME)
//   "alias remote %q refers back to itself through other remotes - check the value of the remote
//       setting"   (aliases, or an alias and a union, that lead to each other in a longer cycle)
//   the error of resolving the target (fs::ConfigFs) or of the target's constructor, unchanged.
//
// Thread-safety: NewFs may be called from any thread.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::alias {

// The backend's options (keys as in a remote's configuration section).
struct Options {
  std::string Remote;  // remote: the remote string aliased
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(Remote, "remote"));
};

// Registers the backend "alias" ("Alias for an existing remote") with its one option the first
// time; later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor: fills Options from the settings map (a value that does not parse is
// that error), then NewFsFromOptions.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The target's remote for the alias named name, opened at root below the target's path.
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt);

}  // namespace zorvex::backend::alias
