#pragma once
// The koofr backend: one mount of a koofr account as a remote, over the service's REST API
// (backend/koofr/api), with basic authentication by the user name and an application password.
//
//   koofr::Register();
//   // [kf] type = koofr, user = …, password = <obscured>
//   auto [f, err] = fs::NewFs(ctx, "kf:dir");
//
// Everything is addressed by absolute path inside the mount (names compared without letter
// case); the mount is the one `mountid` names, else the account's primary one. Files keep their
// modification time in milliseconds (set by uploads and copies) and their MD5 (other kinds are
// hash::ErrUnsupported). Server side: Copy,
// Move, DirMove (falling back through ErrorCantCopy/ErrorCantMove/ErrorCantDirMove), Purge, About
// (from MiB), PublicLink. No request is retried by the backend.
//
// Errors of NewFs: the options', a password that does not reveal, the mount list's (wrong
// credentials: "Invalid response status! Got 401, …"), "Failed to find primary mount",
// "Failed to find mount <id>"; a root naming a file gives the Fs of its parent with
// fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many tasks at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::koofr {

struct Options {
  std::string Endpoint = "https://app.koofr.net";
  std::string MountID;
  std::string User;
  std::string Password;
  bool SetMTime = true;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Endpoint, "endpoint"),
                   ZX_FIELD(MountID, "mountid"),
                   ZX_FIELD(User, "user"),
                   ZX_FIELD(Password, "password"),
                   ZX_FIELD(SetMTime, "setmtime"));
  // clang-format on
};

fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

}  // namespace zorvex::backend::koofr
