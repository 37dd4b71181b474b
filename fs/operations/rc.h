#pragma once
// The operations offered as remote-control calls, under "operations/":
//
//   operations/list        "fs", "remote", "opt" (ListJSONOpt, optional)   -> {"list": [items]}
//   operations/about       "fs"                                            -> the usage record
//   operations/movefile    "srcFs", "srcRemote", "dstFs", "dstRemote"      -> {}
//   operations/copyfile    "srcFs", "srcRemote", "dstFs", "dstRemote"      -> {}
//   operations/mkdir       "fs", "remote"                                  -> {}
//   operations/rmdir       "fs", "remote"                                  -> {}
//   operations/purge       "fs", "remote"                                  -> {}
//   operations/rmdirs      "fs", "remote", "leaveRoot" (bool, optional)    -> {}
//   operations/delete      "fs"                                            -> {}
//   operations/deletefile  "fs", "remote"                                  -> {}
//   operations/copyurl     "fs", "remote", "url"                           -> {}
//   operations/cleanup     "fs"                                            -> {}
//   operations/size        "fs"                                            -> {"bytes": n, "count": n}
//   operations/publiclink  "fs", "remote"                                  -> {"url": link}
//   operations/fsinfo      "fs"                                            -> the FsInfo record
//
// Every call but operations/fsinfo requires authentication. A remote is named by a remote string
// ("remote:path" or a local path) and taken from the cache of created remotes; one that cannot be
// made (a path naming a file included) fails the call with that error. Where a call takes a path
// the path key is read before the remote key, so a request missing both names the path key. The
// parameter errors of rc::Params are returned unchanged (the server answers them with 400), as are
// the operations' own errors.
//
// Thread-safety: AddCalls may be called from any thread (the registry locks); the calls run
// concurrently and share only the remote cache and the statistics groups.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fs/rc/json_form.h"
#include "fs/rc/registry.h"
#include "fs/types.h"

namespace zorvex::operations {

// What operations/fsinfo tells of a remote. JSON form: the field names as keys; Precision in
// nanoseconds; Hashes an array (empty, never null, when the remote has none).
struct FsInfo {
  std::string Name;                       // the remote's name as created
  std::string Root;                       // its root as created
  std::string String;                     // how it is shown in logs
  std::chrono::nanoseconds Precision{0};  // the precision of its modification times
  std::vector<std::string> Hashes;        // the names of its hash kinds, in bit order
  std::map<std::string, bool> Features;   // every feature name with whether it is available
};

FsInfo GetFsInfo(const fs::FsPtr& f);

// Registers the fifteen calls above, in that order, in registry.
void AddCalls(rc::Registry& registry = rc::CallRegistry());

}  // namespace zorvex::operations

namespace zorvex::rc {
template <>
struct JSONFields<operations::FsInfo> {
  static const FieldTable<operations::FsInfo>& Table();
};
}  // namespace zorvex::rc
