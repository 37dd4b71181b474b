#pragma once
// The drive backend: a Drive (the user's own, a shared drive, the "Shared with me" view, the trash
// view or the application data folder) as a remote, over the Drive API version 3.
//
//   drive::Register();                                  // at start-up, from the program's backend list
//   // [gd] type = drive, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "gd:dir");
//
// Drive addresses files by ID and allows several files of one name in a folder; paths are
// resolved through a directory-ID cache. A "/" inside a Drive name is shown as "／" (U+FF0F) and
// written back as "/" when a file or folder is created. Google documents (no content of their
// own) are listed under their name plus the extension of the first `export_formats` entry that
// their type can be exported to (report → report.docx, size -1 until a complete download tells
// it), or as link files (.desktop, .link.html, .url, .webloc) pointing at their web page; uploads
// of `import_formats` types are converted into documents. The export and import formats are
// fetched once per process.
//
// Server side: Copy, Move, DirMove, Purge, CleanUp (empties the trash), MergeDirs, About,
// PublicLink, DirCacheFlush, and ChangeNotify (a polling task that reports changes inside
// folders whose IDs are cached; it ends when the interval queue is closed, and an interval of 0
// or below pauses it).
//
// Sign-in: the remote's OAuth token (client_id and client_secret are required, no built-in client
// is shipped), or a service account (service_account_file / service_account_credentials, acting
// for `impersonate` when set).
//
// Errors of NewFs: the options record's; "drive: chunk size: %v isn't a power of two" and
// "drive: chunk size: %s is less than %s"; "drive: failed when making oauth client: …"; "only one
// of 'formats' and 'export_formats' can be specified"; a root naming a file gives the Fs of its
// parent with fs::ErrorIsFile(). A root that does not exist is not an error.
//
// Thread-safety: every operation may run from many threads at once; an object must not be opened,
// updated or have its time set from two threads at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/duration.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::drive {

struct Options {
  std::string Scope;
  std::string RootFolderID;
  std::string ServiceAccountFile;
  std::string ServiceAccountCredentials;
  std::string TeamDriveID;
  bool AuthOwnerOnly = false;
  bool UseTrash = true;
  bool SkipGdocs = false;
  bool SkipChecksumGphotos = false;
  bool SharedWithMe = false;
  bool TrashedOnly = false;
  std::string Extensions;
  std::string ExportExtensions = "docx,xlsx,pptx,svg";
  std::string ImportExtensions;
  bool AllowImportNameChange = false;
  bool UseCreatedDate = false;
  int64_t ListChunk = 1000;
  std::string Impersonate;
  bool AlternateExport = false;
  fs::SizeSuffix UploadCutoff = 8LL << 20;
  fs::SizeSuffix ChunkSize = 8LL << 20;
  bool AcknowledgeAbuse = false;
  bool KeepRevisionForever = false;
  bool SizeAsQuota = false;
  fs::SizeSuffix V2DownloadMinSize = -1;
  fs::Duration PacerMinSleep = fs::Duration(std::chrono::milliseconds(100));
  int PacerBurst = 100;
  bool ServerSideAcrossConfigs = false;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Scope, "scope"),
                   ZX_FIELD(RootFolderID, "root_folder_id"),
                   ZX_FIELD(ServiceAccountFile, "service_account_file"),
                   ZX_FIELD(ServiceAccountCredentials, "service_account_credentials"),
                   ZX_FIELD(TeamDriveID, "team_drive"),
                   ZX_FIELD(AuthOwnerOnly, "auth_owner_only"),
                   ZX_FIELD(UseTrash, "use_trash"),
                   ZX_FIELD(SkipGdocs, "skip_gdocs"),
                   ZX_FIELD(SkipChecksumGphotos, "skip_checksum_gphotos"),
                   ZX_FIELD(SharedWithMe, "shared_with_me"),
                   ZX_FIELD(TrashedOnly, "trashed_only"),
                   ZX_FIELD(Extensions, "formats"),
                   ZX_FIELD(ExportExtensions, "export_formats"),
                   ZX_FIELD(ImportExtensions, "import_formats"),
                   ZX_FIELD(AllowImportNameChange, "allow_import_name_change"),
                   ZX_FIELD(UseCreatedDate, "use_created_date"),
                   ZX_FIELD(ListChunk, "list_chunk"),
                   ZX_FIELD(Impersonate, "impersonate"),
                   ZX_FIELD(AlternateExport, "alternate_export"),
                   ZX_FIELD(UploadCutoff, "upload_cutoff"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(AcknowledgeAbuse, "acknowledge_abuse"),
                   ZX_FIELD(KeepRevisionForever, "keep_revision_forever"),
                   ZX_FIELD(SizeAsQuota, "size_as_quota"),
                   ZX_FIELD(V2DownloadMinSize, "v2_download_min_size"),
                   ZX_FIELD(PacerMinSleep, "pacer_min_sleep"),
                   ZX_FIELD(PacerBurst, "pacer_burst"),
                   ZX_FIELD(ServerSideAcrossConfigs, "server_side_across_configs"));
  // clang-format on
};

// Registers the backend "drive" the first time; later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: scopes, the OAuth authorisation (unless a credentials file is set) and
// the team-drive dialog.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::drive
