#include "backend/alias/alias.h"

#include <algorithm>
#include <vector>

#include "fs/fspath/fspath.h"
#include "fs/resolve.h"

namespace zorvex::backend::alias {
namespace {

// The names of the aliases being resolved on the way to the current call, carried in the context
// so that an alias reached again (through other aliases or unions) is refused instead of recursing
// without end.
const std::string kResolvingKey = "zorvex.backend.alias.resolving";
using Resolving = std::vector<std::string>;

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  return NewFsFromOptions(ctx, name, root, opt);
}

fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt) {
  if (opt.Remote.empty()) {
    return {nullptr, errors::New("alias can't point to an empty remote - check the value of the remote setting")};
  }
  if (opt.Remote.starts_with(name + ":")) {
    return {nullptr, errors::New("can't point alias remote at itself - check the value of the remote setting")};
  }
  Resolving resolving;
  if (const Resolving* outer = ctx.ValueAs<Resolving>(kResolvingKey)) resolving = *outer;
  if (std::find(resolving.begin(), resolving.end(), name) != resolving.end()) {
    return {nullptr, errors::Errorf("alias remote %q refers back to itself through other remotes - check the "
                                    "value of the remote setting",
                                    name)};
  }
  resolving.push_back(name);

  Result<fs::RemoteConfig> target = fs::ConfigFs(opt.Remote);
  if (!target.ok()) return {nullptr, target.error()};
  if (!target->info->NewFs) {
    return {nullptr, errors::Errorf("backend %q has no constructor", target->info->Name)};
  }
  const std::string path = fspath::JoinRootPath({target->path, root});
  return target->info->NewFs(WithValue(ctx, kResolvingKey, resolving), target->name, path, target->config);
}

}  // namespace zorvex::backend::alias
