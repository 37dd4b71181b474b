#pragma once
// The box backend: an account of the box storage service as a remote, over its content API
// version 2.0, authorised by OAuth 2.
//
//   box::Register();                                  // at start-up, from backend/all
//   // [bx] type = box, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "bx:dir");
//
// Every item has an ID (the account's top folder is "0"); paths resolve through a directory-ID
// cache. Names are compared without regard to letter case by the service; a backslash in a name is
// stored as U+FF3C and listed back as a backslash. Files keep their modification time to the second
// ("content_modified_at") and the SHA-1 of their content. Server side: Copy, Move, DirMove, Purge,
// PublicLink, DirCacheFlush; PutStream and PutUnchecked.
//
// Uploads up to upload_cutoff (and streams of unknown length) are one multipart form, sent once.
// Larger files go through an upload session: the service names the part size and count, the file
// is read once, in order, and its parts are sent in parallel (at most --transfers in flight for the
// remote, each with its SHA-1), then the session is committed with the parts in order and the
// file's SHA-1, tried again while the service answers that it is not ready (202, "parts_mismatch")
// up to commit_retries times. A session that fails in any way is aborted, so the file the path held
// before stays as it was.
//
// No built-in OAuth client is shipped: its id and (obscured) secret are build settings
// (ZORVEX_BOX_BUILTIN_CLIENT_ID/_SECRET), empty by default; while they are empty the remote's
// client_id and client_secret are required, and configuration and NewFs fail before any request
// with "client_id and client_secret are required".
//
// Errors of NewFs: the options record's; "box: upload cutoff (%v) must be greater than equal to %v";
// "failed to configure Box: …"; a root naming a file gives the Fs of its parent with
// fs::ErrorIsFile(). A root that does not exist is not an error. Service refusals are
// `Error "code" (status): message`.
//
// Thread-safety: every operation may run from many tasks at once; an object's metadata is guarded
// by a lock of its own.
#include <cstdint>
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::box {

struct Options {
  fs::SizeSuffix UploadCutoff = 50LL << 20;
  int CommitRetries = 100;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(UploadCutoff, "upload_cutoff"),
                   ZX_FIELD(CommitRetries, "commit_retries"));
  // clang-format on
};

// Registers the backend "box" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation; a failure ends the program with
// "Failed to configure token: %v" (status 1).
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::box
