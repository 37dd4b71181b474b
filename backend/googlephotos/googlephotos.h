#pragma once
// The google photos backend: a Photos library as a read-mostly virtual tree over the Photos
// Library API.
//
//   googlephotos::Register();                      // at start-up, from the program's backend list
//   // [photos] type = google photos, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "photos:media/by-year/2019");
//
// The tree: media/{all,by-year/YYYY,by-month/YYYY/YYYY-MM,by-day/YYYY/YYYY-MM-DD} (every media
// item, by creation date), album/… and shared-album/… (albums, a "/" in a title read as a folder
// separator), upload/… (what this remote uploaded or made during its life). Files are media items:
// they are never replaced, their times cannot be set, and removing one only takes it out of an
// album this program created. New files go into upload/… or into an own album (made on demand).
//
// Sign-in: the remote's OAuth token. No built-in client is shipped unless the build sets one
// (ZORVEX_GPHOTOS_BUILTIN_CLIENT_ID / _SECRET); while none is built in, client_id and
// client_secret are required.
//
// Errors of NewFs: the options record's; "failed to configure Google Photos: <cause>"; a root that
// names an existing media file gives the Fs of its folder together with fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many threads at once; an object is used by one
// thread at a time.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::googlephotos {

struct Options {
  bool ReadOnly = false;  // the configuration step asks for read-only access
  bool ReadSize = false;  // Size of an object asks the service (one HEAD request per object)
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(ReadOnly, "read_only"),
                   ZX_FIELD(ReadSize, "read_size"));
  // clang-format on
};

// The remote type's fixed errors, compared by identity.
Error ErrorNoUploadHere();         // "can't upload files here"
Error ErrorNoMkdirHere();          // "can't make directories here"
Error ErrorNoRmdirHere();          // "can't remove this directory"
Error ErrorAlbumNotDeletable();    // "google photos API does not implement deleting albums"
Error ErrorRemoveOnlyFromAlbum();  // "google photos API only implements removing files from albums"
Error ErrorAlbumNotOwned();        // "google photos API only allows uploading to albums zorvex created"

// Registers the backend "google photos" (flag prefix "gphotos") the first time; later calls return
// the same registration.
fs::RegInfo* Register();

// The registered constructor. No request reaches the service unless the root may name a file.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation (read-only or full access by read_only), then a
// notice about the storage uploads use. A failed authorisation is fatal.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::googlephotos
