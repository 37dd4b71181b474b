/*
 * Registers the union backend with its constructor and one required option; the function-local
 * static runs the registration on the first call only, even when several threads make that first
 * call together.
 */
#include "backend/union/union.h"

namespace zorvex::backend::union_ {

fs::RegInfo* Register() {
  static fs::RegInfo* info = fs::Register({
      .Name = "union",
      .Description = "Union merges the contents of several remotes",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "remotes",
               .Help = "List of space separated remotes.\n"
                       "Can be 'remotea:test/dir remoteb:', '\"remotea:test/space dir\" remoteb:', etc.\n"
                       "The last remote is used to write to.",
               .Required = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::union_
