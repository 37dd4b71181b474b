#pragma once
// The opendrive backend ("OpenDrive"): an account of the service as a remote, over its JSON API.
// The remote logs in once with the account's user name and (obscured) password and passes the
// session ID it receives with every later request: in the path, in the query or in the body, as
// each call of the service takes it. The session is never renewed or closed.
//
//   opendrive::Register();                     // at start-up, from backend/all
//   // [od] type = opendrive, username = …, password = <obscured>
//   auto [f, err] = fs::NewFs(ctx, "od:dir");
//
// Folders and files are addressed by the service's IDs (the top folder is "0"); paths resolve
// through a directory-ID cache. Names are compared as the service compares them, without letter
// case (Features().CaseInsensitive). The characters \ " < > * ? : | and spaces at the edges of a
// name are stored as look-alikes (lib/lookalike) and listed back as themselves, in every request
// that sends a name (copies and moves included, so a moved name is found again). Files keep
// their modification time to the second and the MD5 of their content. Server side: Copy, Move,
// DirMove, Purge, DirCacheFlush.
//
// Uploads open an upload, send the content in chunks of 10 MiB (one buffer for the whole upload,
// a chunk retried from it), close the upload, then set the time and the access flag. The old
// content of a file stays until the close succeeds. A Put of a new name first makes an empty
// file entry; when the upload then fails that entry is removed again, so nothing is left that
// looks stored.
//
// Errors: NewFs "username not found", "password could not revealed", "password not found",
// "failed to create session: …"; a root naming a file gives the Fs of its parent with
// fs::ErrorIsFile(). Service refusals read "%s (Error %d)" (the message and the code; without a
// JSON body "Unknown " + the status line and the status code). Calls are paced (10 ms to 5 min)
// and retried on the transport's retryable errors and the statuses 400, 401, 408, 423, 429, 500,
// 502, 503 and 504 (a 429 or 503 with Retry-After waits that long).
//
// Secrets: the password is stored obscured; the login's bodies are kept out of dumps, and the
// session ID is masked wherever a dump or a request error would show it.
//
// Thread-safety: every operation may run from many tasks at once; an object's metadata is
// guarded by a lock of its own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::opendrive {

// Registers the backend "opendrive" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

}  // namespace zorvex::backend::opendrive
