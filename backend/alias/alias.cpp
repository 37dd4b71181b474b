/*
 * Turns an alias's settings into the target's own remote. NewFs parses the options and hands them
 * to NewFsFromOptions, which runs its checks before it calls the target backend's constructor.
 */
#include "backend/alias/alias.h"

#include "fs/fspath/fspath.h"
#include "fs/resolve.h"
#include "fs/wrapper.h"

namespace zorvex::backend::alias {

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
  // The context returned here, not ctx, goes to the target's constructor, so the checks further
  // down a chain build on this one.
  Result<Context> checked = fs::CheckNotWrappingItself(ctx, name, {opt.Remote}, {.kind = "alias"});
  if (!checked.ok()) return {nullptr, checked.error()};

  Result<fs::RemoteConfig> target = fs::ConfigFs(opt.Remote);
  if (!target.ok()) return {nullptr, target.error()};
  if (!target->info->NewFs) {
    return {nullptr, errors::Errorf("backend %q has no constructor", target->info->Name)};
  }
  // Remote s:bucket/dir opened at root sub gives bucket/dir/sub.
  const std::string path = fspath::JoinRootPath({target->path, root});
  return target->info->NewFs(*checked, target->name, path, target->config);
}

}  // namespace zorvex::backend::alias
