#pragma once
// Turning a remote string into a remote.
//
// A remote string is "name:path" (a section of the configuration file, whose `type` names the
// backend), ":backend:path" (a remote made on the fly, without a section) or a bare local path
// (the "local" backend under the configuration name "local"). Resolution:
//
//   ParseRemote   name and path from the string (fs/fspath), the backend from the registry
//   ConfigMap     the remote's layered settings map
//   NewFs         ConfigFs (= ParseRemote + ConfigMap), then the backend's constructor
//
// The settings map of a remote answers a key from the first of these layers that has it:
//   1. the value given on the command line for the backend's option (its flag)
//   2. the environment variable ZORVEX_CONFIG_<NAME>_<KEY> (present even when empty)
//   3. the environment variable ZORVEX_<PREFIX>_<KEY> (present even when empty)
//   4. the remote's section of the configuration file (an empty value counts as absent)
//   5. the option's value or default, printed as text
// Layers 1, 3 and 5 exist only when a backend is given. Writes go to the remote's section of the
// configuration file through the ConfigFileSet hook; a failure is logged at ERROR, not returned.
// Neither the DEBUG nor the ERROR line of a write shows the value (it may be a secret).
// Every layer reads the environment, the flags and the configuration file when asked, not when
// the map is made.
//
// Most callers want the cached form, cache::Get (fs/cache), which shares one remote per string.
//
// Thread-safety: every function may be called from any thread once start-up has registered the
// backends and installed the configuration hooks.
#include <memory>
#include <string>
#include <string_view>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::fs {

// The layered settings map of a remote of backend fs_info (may be null: then only the
// configuration variables and the configuration file are consulted) under configuration name
// config_name. The registration must outlive the map (registered backends always do).
std::shared_ptr<configmap::Map> ConfigMap(const RegInfo* fs_info, std::string_view config_name);

// A remote string taken apart and its backend found.
struct ParsedRemote {
  RegInfo* info = nullptr;
  std::string name;  // the configuration name: "local" for a bare path, ":s3" for ":s3:path"
  std::string path;
};

// Errors: ErrorNotFoundInConfigFile() for a named remote whose type is neither in the variable
// ZORVEX_CONFIG_<NAME>_TYPE nor (non-empty) in its section; "didn't find backend called %q" for a
// type no backend has.
Result<ParsedRemote> ParseRemote(std::string_view remote);

// ParseRemote and the settings map of the remote.
struct RemoteConfig {
  RegInfo* info = nullptr;
  std::string name;
  std::string path;
  std::shared_ptr<configmap::Map> config;
};
// Errors as ParseRemote.
Result<RemoteConfig> ConfigFs(std::string_view remote);

// Makes the remote (not cached): ConfigFs, then the backend's constructor with the configuration
// name, the path and the map. The constructor's result is returned unchanged, including a working
// remote together with ErrorIsFile().
NewFsResult NewFs(const Context& ctx, std::string_view remote);

// A local remote rooted at a new, empty, private directory (mode 0700) named "zorvex-spool…" in the
// system's directory for temporary files ($TMPDIR, else /tmp). The remote is made through NewFs of
// the directory's absolute path, not through the cache. The directory is the remote's for its whole
// life: whoever is done with it purges the remote. Errors: making the directory fails; the
// constructor fails (the directory is removed again then).
Result<FsPtr> TemporaryLocalFs(const Context& ctx);

}  // namespace zorvex::fs
