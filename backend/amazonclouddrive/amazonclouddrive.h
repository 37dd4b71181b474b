#pragma once
// The Amazon Drive backend ("amazon cloud drive", flags --acd-…): an Amazon Drive account as a
// remote, over the client library in api/, authorised by OAuth 2 with the remote's own
// application (client_id and client_secret are required: there is no built-in client).
//
//   amazonclouddrive::Register();                        // at start-up, from backend/all
//   // [acd] type = amazon cloud drive, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "acd:dir");
//
// Every file and folder is a node with an ID and one or more parents; paths resolve through a
// directory-ID cache. Files keep an MD5 and the service's modification date (which cannot be
// set). Server side: Move and DirMove (renames and parent changes, with a fall-back through the
// trash when a rename is refused), Purge and Rmdir to the trash, ChangeNotify (the service's
// changes feed, its checkpoint saved under "checkpoint"), DirCacheFlush.
//
// Downloads of files at or above templink_threshold read a temporary link with a client that
// carries no token; a request filter on the shared transport drops "Authorization" from requests
// to pre-signed storage addresses (those with a non-empty "X-Amz-Algorithm" query parameter), so
// a download the service redirects there works. Uploads are sent once; a failure after the whole
// input went out waits upload_wait_per_gb for the file to appear (checkUpload) and counts as a
// success only when a file of the right size, and of the right MD5 where the source has one,
// turns up.
//
// Errors of NewFs: "failed to configure Amazon Drive: …", "failed to get endpoints: …", "failed
// to get root: …"; a root naming a file gives the Fs of its parent with fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many tasks at once; an object's node is guarded by
// a lock of its own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::amazonclouddrive {

// Registers the backend the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation; a failure ends the program with
// "Failed to configure token: %v".
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::amazonclouddrive
