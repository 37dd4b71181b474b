#pragma once
// The onedrive backend: one drive of the drive service (a personal drive, a business drive or a
// site's document library) as a remote, over version 1.0 of the service's item API.
//
//   onedrive::Register();                          // at start-up, from the program's backend list
//   // [od] type = onedrive, token = {…}, drive_id = …, drive_type = personal
//   auto [f, err] = fs::NewFs(ctx, "od:dir");
//
// Items are addressed by "driveID#itemID" (so a folder shared from another drive is read and
// written on the drive that holds it) or by path below the drive's root; paths resolve through a
// directory-ID cache. Characters the service refuses in names are stored as look-alikes (":" as
// U+FF1A, a trailing "." as U+FF0E, a leading "~" or blank as U+FF5E / U+2420 …) and shown back as
// they were. Hashes: SHA-1 on personal drives, QuickXorHash on the others. Notebook packages are
// hidden from listings unless expose_onenote_files is set, and cannot be read or written.
//
// Server side: Copy (an asynchronous job polled once a second until --timeout), Move and DirMove
// within one drive, Purge, About, PublicLink (an anonymous view link), DirCacheFlush.
//
// Sign-in: the remote's OAuth token. This build ships a built-in client only when CMake sets
// ZORVEX_ONEDRIVE_BUILTIN_CLIENT_ID / _SECRET; otherwise client_id and client_secret are required.
//
// Errors of NewFs: the options record's; "onedrive: chunk size: %s is not a multiple of %s" and
// "onedrive: chunk size: %s is less than %s"; "unable to get drive_id and drive_type - …";
// "failed to configure OneDrive: …"; "failed to get root"; a root naming a file gives the Fs of its
// parent with fs::ErrorIsFile(). A root that does not exist is not an error.
//
// Thread-safety: every operation may run from many threads at once; an object must not be opened,
// updated or have its time set from two threads at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::onedrive {

struct Options {
  fs::SizeSuffix ChunkSize = 10LL << 20;
  std::string DriveID;
  std::string DriveType;
  bool ExposeOneNoteFiles = false;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(DriveID, "drive_id"),
                   ZX_FIELD(DriveType, "drive_type"),
                   ZX_FIELD(ExposeOneNoteFiles, "expose_onenote_files"));
  // clang-format on
};

// Registers the backend "onedrive" the first time; later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation, then the choice of the drive, whose ID and type
// are saved as drive_id and drive_type. Its failures end the program with their message.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::onedrive
