#pragma once
// The dropbox backend: one account of the storage service, or one member's files of a business
// team, as a remote, over version 2 of the service's API (api/api.h), authorised by OAuth 2.
//
//   dropbox::Register();                                 // at start-up, from backend/all
//   // [db] type = dropbox, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "db:dir");
//
// Paths on the service are absolute ("/dir/file"); names are case-insensitive and keep the case
// they are given in. A root with a leading "/" ("db:/Team Folder") counts from the account's
// root namespace instead of the member's home: every request then carries the path-root header.
// `impersonate` (an e-mail address) looks the team member up once and sends its member id with
// every files, sharing and users request.
//
// Files keep "client_modified" to the second (set only by an upload: SetModTime gives
// ErrorCantSetModTimeWithoutDelete) and the service's content hash (hash::Dropbox). Uploads up to
// `chunk_size` are one request, tried once; larger files and streams go through an upload
// session in chunks of `chunk_size`, each retried with the same bytes from one buffer; a session
// whose source gives more or fewer bytes than its size (or fails) is never finished, so the old
// file stays. Copies and moves onto a taken name give ErrorCantCopy/ErrorCantMove (the service
// writes over nothing), so the transfer engine falls back to its own copy. Names the
// service never stores (desktop.ini, thumbs.db, .ds_store, "icon\r", .dropbox, .dropbox.attr, in
// any case) are skipped with the NOTICE "File name disallowed - not uploading".
//
// No built-in OAuth client is shipped: its id and (obscured) secret are build settings
// (ZORVEX_DROPBOX_BUILTIN_CLIENT_ID/_SECRET), empty by default; while they are empty the remote's
// client_id and client_secret are required, and configuration and NewFs fail before any request
// with "client_id and client_secret are required". A token stored in the old bare form is
// rewritten as JSON ("Converting token to new format").
//
// Errors of NewFs: "dropbox: chunk size: …", "NewFS convert token: …", "failed to configure
// dropbox: …", "invalid dropbox team member: %q: …", "get current account failed: …", "unknown
// RootInfo type %v %T"; a root naming a file gives the Fs of its parent with fs::ErrorIsFile().
//
// Thread-safety: an Fs is only read after NewFs, so any number of tasks may use it; an object is
// used by one task at a time.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::dropbox {

struct Options {
  fs::SizeSuffix ChunkSize = 48LL << 20;
  std::string Impersonate;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(Impersonate, "impersonate"));
  // clang-format on
};

// Registers the backend "dropbox" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation without offline access; a failure ends the
// program with "Failed to configure token: %v".
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::dropbox
