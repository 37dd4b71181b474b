/*
 * Implements the helpers that work purely through the interfaces, finding optional abilities by
 * dynamic_cast and reading the global configuration only for the modification window.
 */
#include "fs/types.h"

#include <algorithm>

#include "fs/config_info.h"
#include "fs/errors.h"

namespace zorvex::fs {

ObjectPtr UnWrapObject(ObjectPtr o) {
  while (o != nullptr) {
    auto* u = dynamic_cast<ObjectUnWrapper*>(o.get());
    if (u == nullptr) break;
    // Held in its own pointer because assigning to o may destroy the wrapper that u points to.
    ObjectPtr inner = u->UnWrap();
    if (inner == nullptr || inner == o) break;
    o = std::move(inner);
  }
  return o;
}

Result<bool> FileExists(const Context& ctx, Fs& f, const std::string& remote) {
  Result<ObjectPtr> o = f.NewObject(ctx, remote);
  if (o.ok()) return true;
  const Error err = o.error();
  if (err == ErrorObjectNotFound() || err == ErrorNotAFile() || err == ErrorPermissionDenied()) {
    return false;
  }
  return err;
}

std::chrono::nanoseconds GetModifyWindow(const std::vector<const Info*>& remotes) {
  std::chrono::nanoseconds window = GetConfig()->ModifyWindow;
  for (const Info* f : remotes) {
    if (f == nullptr) continue;
    const std::chrono::nanoseconds precision = f->Precision();
    if (precision == ModTimeNotSupported) return ModTimeNotSupported;
    // The coarsest value wins: a 1 ns setting with precisions of 1 ms and 1 s gives 1 s.
    window = std::max(window, precision);
  }
  return window;
}

}  // namespace zorvex::fs
