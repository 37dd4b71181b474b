/*
 * Puts the alias backend and its single required option into the backend registry, once per
 * process.
 */
#include "backend/alias/alias.h"

namespace zorvex::backend::alias {

fs::RegInfo* Register() {
  // The static's initialiser runs once, so repeated calls register nothing.
  static fs::RegInfo* info = fs::Register({
      .Name = "alias",
      .Description = "Alias for an existing remote",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "remote",
               .Help = "Remote or path to alias.\n"
                       "Can be \"myremote:path/to/dir\", \"myremote:bucket\", \"myremote:\" or \"/local/path\".",
               .Required = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::alias
