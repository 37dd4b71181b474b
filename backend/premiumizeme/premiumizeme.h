#pragma once
// The premiumizeme backend: the file store of a premiumize.me account as a remote, over the
// service's JSON API ("/folder/list", "/folder/create" … below "/api"; arguments of POSTs as
// multipart form fields).
//
//   premiumizeme::Register();                 // at start-up, from backend/all
//   // [pm] type = premiumizeme, token = {…}  (client_id/client_secret, or api_key)
//   auto [f, err] = fs::NewFs(ctx, "pm:dir");
//
// Authentication: with the hidden option api_key every API call carries the query parameter
// "apikey" (masked in dumps and errors); without it the remote's OAuth token authorises every
// request. No built-in OAuth client is shipped: its id and (obscured) secret are build settings
// (ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_ID/_SECRET), empty by default; while they are empty, the
// remote's "client_id" and "client_secret" are needed for OAuth, and configuration and NewFs
// without api_key fail before any request with "client_id and client_secret are required".
//
// Every folder and file has an ID (the top folder "0"); paths resolve through a directory-ID
// cache. Names with a backslash or a double quote are stored with U+FF3C / U+FF02 and listed back
// plain (lib/lookalike). Names ignore case in look-ups of files (the service ignores case).
// Times are the service's creation times (modification times are not kept); no hashes. Server
// side: Move and DirMove (paste into the new folder, renames through a temporary name; a failed
// step gives the item its old name back; a file move onto a taken name is ErrorCantMove), Purge,
// About (bytes used), PublicLink (the download link).
//
// Replacing a file renames the old one aside ("NAME.xxxxxxxx"), uploads the new one, then
// removes the old one; a failed upload gives the old file its name back.
//
// Errors: a reply whose "status" is not "success" is an error "STATUS: MESSAGE", never retried;
// HTTP failures read "404 Not Found (404): BODY" unless the body holds "status" and "message".
// NewFs: "failed to configure premiumize.me: …"; a root naming a file gives the Fs of its parent
// with fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many tasks at once; an object's metadata is
// guarded by a lock of its own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::premiumizeme {

// Registers the backend "premiumizeme" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation; a failure ends the program with
// "Failed to configure token: %v".
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::premiumizeme
