#pragma once
// The fichier backend ("1Fichier"): an account of the service as a remote, over its JSON API,
// authorised by the account's API key sent as "Authorization: Bearer KEY" on every request, to
// every host (API, upload servers, web host, download addresses).
//
//   fichier::Register();                        // at start-up, from backend/all
//   // [f] type = fichier, api_key = …
//   auto [f, err] = fs::NewFs(ctx, "f:dir");
//
// Folders have integer IDs (the account's top folder is 0) and resolve through a directory-ID
// cache; files are known by their download URL (their ID). The service allows several files of
// one name in a folder, keeps no settable modification time (a file's time is its upload date)
// and gives a Whirlpool hash of each file. The characters \ " < > ' $ ` and a blank leading a
// name are stored as look-alikes (lib/lookalike) and listed back as themselves; look-ups compare
// names in that restored form, so a file whose name holds one is found again and replaced, not
// uploaded twice.
//
// Uploads take three steps (an upload server and ID, the content as a multipart form sent once,
// the end of the upload); an update uploads the new file, then removes the old one, so a failed
// update leaves the old file in place. Downloads go through a one-time download address. With
// `shared_folder` set the remote lists the files of that shared folder from the web host, whatever
// the root.
//
// Errors: "File too big, cant upload" above 10^11 bytes, fs::ErrorCantUploadEmptyFiles for an empty
// file (both before any request), "Invalid UploadID", "unexpected amount of files", "refusing to
// update with unknown size", "Can't remove non-empty dir"; API failures wrapped with the call's
// context ("couldn't list files: …"). Calls are paced (334 ms between starts at least) and
// retried on 429, 500, 502, 503, 504 and 509; the upload itself is sent once.
//
// Thread-safety: every operation may run from many tasks at once; an object's record is guarded
// by a lock of its own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::fichier {

// Registers the backend "fichier" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

}  // namespace zorvex::backend::fichier
