#pragma once
// The pcloud backend: a pcloud account as a remote, over the service's JSON API (named calls such
// as "/listfolder" and "/uploadfile" with their arguments in the query string), authorised by
// OAuth 2.
//
//   pcloud::Register();                                  // at start-up, from backend/all
//   // [pc] type = pcloud, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "pc:dir");
//
// Every item has an ID ("d123" for folders, "f77" for files, the top folder "d0"); paths resolve
// through a directory-ID cache. A backslash in a name is stored as U+FF3C and listed back as a
// backslash (lib/lookalike). Files keep their modification time to the second (set only by an
// upload) and the MD5 and SHA-1 of their content. Server side: Copy, Move, DirMove, Purge,
// CleanUp (empties the trash), About, DirCacheFlush.
//
// Uploads are one request each, never repeated inside the backend ("nopartial": the service keeps
// nothing of an upload that did not end). After a failed upload the file the service holds under
// the path is removed only when it is not the object's previous version, so the old file of a
// failed Update survives.
//
// No built-in OAuth client is shipped: its id and (obscured) secret are build settings
// (ZORVEX_PCLOUD_BUILTIN_CLIENT_ID/_SECRET), empty by default; while they are empty the remote's
// client_id and client_secret are required, and configuration and NewFs fail before any request
// with "client_id and client_secret are required".
//
// Errors of NewFs: "failed to configure Pcloud: …" (no client, no token: "empty token found -
// please run zorvex config again"); a root naming a file gives the Fs of its parent with
// fs::ErrorIsFile(). Service refusals are "pcloud error: %s (%d)" (text and result code; for
// HTTP failures without a JSON body the status line and the status code).
//
// Thread-safety: every operation may run from many tasks at once; an object's metadata, hashes
// and cached download link are guarded by a lock of its own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::pcloud {

// Registers the backend "pcloud" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation; a failure ends the program with
// "Failed to configure token: %v".
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::pcloud
