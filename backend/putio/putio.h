#pragma once
// The putio backend: a put.io account as a remote, over the service's API version 2 (our own small
// client in api/) authorised by OAuth 2, with uploads by the resumable upload protocol tus 1.0.0.
//
//   putio::Register();                                   // at start-up, from backend/all
//   // [pi] type = putio, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "pi:dir");
//
// Files and folders have numeric IDs (the top folder "0"); paths resolve through a directory-ID
// cache. Names need not be unique within a folder (DuplicateFiles). Files keep their CRC-32 and
// their modification time to the second (set by the service's touch call). Server side: Copy,
// Move, DirMove, Purge, CleanUp (empties the trash), About, DirCacheFlush, PutUnchecked.
//
// Uploads: one POST "/files/" on the upload host makes the upload, then PATCHes of 48 MiB (one
// buffer per upload, a chunk resent from it after a transport failure) fill it; the last reply's
// "putio-file-id" names the new file. An Update uploads the new file first and removes the old one
// only once the new one is stored, so a failed upload keeps it (a failed removal is returned, both
// files kept). desktop.ini, thumbs.db, .ds_store and "Icon\r" are never updated. Downloads go
// through the URL the API hands out, with the plain client: no token travels with them.
//
// No built-in OAuth client is shipped (ZORVEX_PUTIO_BUILTIN_CLIENT_ID/_SECRET, empty by default):
// the remote's section must then hold client_id and client_secret, and configuration and NewFs
// fail before any request with "client_id and client_secret are required".
//
// Errors of NewFs: "failed to configure putio: …"; a root naming a file gives the Fs of its
// parent with fs::ErrorIsFile(). Service refusals are "put.io error %d: %s (%s)" (status,
// message, type).
//
// Thread-safety: every operation may run from many tasks at once; an object's record is guarded
// by a lock of its own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::putio {

// Registers the backend "putio" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation without the offline-access request; a failure
// ends the program with "Failed to configure token: %v".
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::putio
