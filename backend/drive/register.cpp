/*
 * Describes the drive backend to the rest of the program and returns that description. Register
 * collects the backend's name, its NewFs and Config entry points and its full option table into
 * one fs::RegInfo, which fs::Register takes in once for the life of the process. The OAuth client
 * texts are wrapped around the drive options by oauthutil::WithClientOptions, which is told
 * whether this build has a client ID of its own. After that the call registers the backend's MIME
 * types and names a URL query key that has to be treated as a secret.
 */
#include "backend/drive/drive.h"
#include "backend/drive/drive_internal.h"
#include "fs/fshttp/fshttp.h"
#include "fs/oauthutil/builtin_client.h"

namespace zorvex::backend::drive {

// The table is built by the initialiser of a function-local static, so it is made on the first
// call and C++ guarantees that concurrent first calls build it once. The value of builtin is
// computed on each call, but only the first one reaches the table; a client ID that changed later
// would not alter the help texts. Both wordings are handed over along with it: for a build whose
// ClientID is empty, builtin is false, and id_none and secret_none are the texts written for that
// case, since a blank answer then has no client to fall back on.
fs::RegInfo* Register() {
  // Blank means the built-in client only when the build has one.
  const bool builtin = !internal::OAuthConfig().ClientID.empty();
  // Each Default also fixes the C++ type of its option, so keep the wrapper when changing a value:
  // list_chunk holds an int64_t, pacer_burst a plain int, pacer_min_sleep an fs::Duration and
  // export_formats a std::string rather than a char pointer. Sizes are written as shifts: 8LL <<
  // 20 is 8 * 1,048,576 = 8,388,608 bytes, or 8 MiB. That keeps to the rule in the help of
  // chunk_size, being a power of two and 32 times the 256k minimum. As upload_cutoff has the same
  // value, raising one default without the other changes how many chunks the smallest chunked
  // upload needs.
  static fs::RegInfo* info = fs::Register({
      .Name = "drive",
      .Description = "Google Drive",
      .NewFs = NewFs,
      .Config = Config,
      .Options = oauthutil::WithClientOptions(
          {.id = "Google Application Client Id",
           .secret = "Google Application Client Secret",
           .id_builtin = "Setting your own is recommended.\n"
                         "See the drive backend's documentation for how to create your own.\n"
                         "If you leave this blank, it will use an internal key which is low performance.",
           .secret_builtin = "Setting your own is recommended.",
           .id_none = "Required unless a service account is used: this build has no built-in\n"
                      "client, so create your own OAuth client ID (see the drive backend's\n"
                      "documentation) and enter it here.",
           .secret_none = "Required with client_id: the secret of your own OAuth client."},
          builtin,
          {
              {.Name = "scope",
               .Help = "Scope that zorvex should use when requesting access from drive.",
               .Examples = {{.Value = "drive", .Help = "Full access all files, excluding Application Data Folder."},
                            {.Value = "drive.readonly", .Help = "Read-only access to file metadata and file contents."},
                            {.Value = "drive.file",
                             .Help = "Access to files created by zorvex only.\nThese are visible in the drive website.\n"
                                     "File authorization is revoked when the user deauthorizes the app."},
                            {.Value = "drive.appfolder",
                             .Help = "Allows read and write access to the Application Data folder.\n"
                                     "This is not visible in the drive website."},
                            {.Value = "drive.metadata.readonly",
                             .Help = "Allows read-only access to file metadata but\n"
                                     "does not allow any access to read or download file content."}}},
              {.Name = "root_folder_id",
               .Help = "ID of the root folder\nLeave blank normally.\n"
                       "Fill in to access \"Computers\" folders (see the drive backend's documentation)."},
              {.Name = "service_account_file",
               .Help = "Service Account Credentials JSON file path \nLeave blank normally.\n"
                       "Needed only if you want use SA instead of interactive login."},
              {.Name = "service_account_credentials",
               .Help = "Service Account Credentials JSON blob\nLeave blank normally.\n"
                       "Needed only if you want use SA instead of interactive login.",
               .Hide = fs::OptionHideConfigurator,
               .IsSecret = true,
               .Advanced = true},
              {.Name = "team_drive", .Help = "ID of the Team Drive", .Hide = fs::OptionHideConfigurator, .Advanced = true},
              {.Name = "auth_owner_only",
               .Help = "Only consider files owned by the authenticated user.",
               .Default = false,
               .Advanced = true},
              {.Name = "use_trash",
               .Help = "Send files to the trash instead of deleting permanently.\n"
                       "Defaults to true, namely sending files to the trash.\n"
                       "Use `--drive-use-trash=false` to delete files permanently instead.",
               .Default = true,
               .Advanced = true},
              {.Name = "skip_gdocs",
               .Help = "Skip google documents in all listings.\nIf given, gdocs practically become invisible to zorvex.",
               .Default = false,
               .Advanced = true},
              {.Name = "skip_checksum_gphotos",
               .Help = "Skip MD5 checksum on Google photos and videos only.\n\n"
                       "Use this if you get checksum errors when transferring Google photos or\nvideos.",
               .Default = false,
               .Advanced = true},
              {.Name = "shared_with_me",
               .Help = "Only show files that are shared with me.\n\n"
                       "Instructs zorvex to operate on your \"Shared with me\" folder (where\n"
                       "Google Drive lets you access the files and folders others have shared\nwith you).",
               .Default = false,
               .Advanced = true},
              {.Name = "trashed_only",
               .Help = "Only show files that are in the trash.\n"
                       "This will show trashed files in their original directory structure.",
               .Default = false,
               .Advanced = true},
              {.Name = "formats", .Help = "Deprecated: see export_formats", .Hide = fs::OptionHideConfigurator,
               .Advanced = true},
              {.Name = "export_formats",
               .Help = "Comma separated list of preferred formats for downloading Google docs.",
               .Default = std::string("docx,xlsx,pptx,svg"),
               .Advanced = true},
              {.Name = "import_formats",
               .Help = "Comma separated list of preferred formats for uploading Google docs.",
               .Advanced = true},
              {.Name = "allow_import_name_change",
               .Help = "Allow the filetype to change when uploading Google docs (e.g. file.doc to file.docx). "
                       "This will confuse sync and reupload every time.",
               .Default = false,
               .Advanced = true},
              {.Name = "use_created_date",
               .Help = "Use file created date instead of modified date.,\n\n"
                       "Useful when downloading data and you want the creation date used in\n"
                       "place of the last modified date.",
               .Default = false,
               .Advanced = true},
              {.Name = "list_chunk",
               .Help = "Size of listing chunk 100-1000. 0 to disable.",
               .Default = int64_t(1000),
               .Advanced = true},
              {.Name = "impersonate", .Help = "Impersonate this user when using a service account.", .Advanced = true},
              {.Name = "alternate_export",
               .Help = "Use alternate export URLs for google documents export.,\n\n"
                       "If this option is set this instructs zorvex to use an alternate set of\n"
                       "export URLs for drive documents.",
               .Default = false,
               .Advanced = true},
              {.Name = "upload_cutoff",
               .Help = "Cutoff for switching to chunked upload",
               .Default = fs::SizeSuffix(8LL << 20),
               .Advanced = true},
              {.Name = "chunk_size",
               .Help = "Upload chunk size. Must a power of 2 >= 256k.\n\n"
                       "Making this larger will improve performance, but note that each chunk\n"
                       "is buffered in memory one per transfer.\n\n"
                       "Reducing this will reduce memory usage but decrease performance.",
               .Default = fs::SizeSuffix(8LL << 20),
               .Advanced = true},
              {.Name = "acknowledge_abuse",
               .Help = "Set to allow files which return cannotDownloadAbusiveFile to be downloaded.\n\n"
                       "If downloading a file returns the error \"This file has been identified\n"
                       "as malware or spam and cannot be downloaded\" with the error code\n"
                       "\"cannotDownloadAbusiveFile\" then supply this flag to zorvex to\n"
                       "indicate you acknowledge the risks of downloading the file and zorvex\n"
                       "will download it anyway.",
               .Default = false,
               .Advanced = true},
              {.Name = "keep_revision_forever",
               .Help = "Keep new head revision of each file forever.",
               .Default = false,
               .Advanced = true},
              {.Name = "size_as_quota",
               .Help = "Show storage quota usage for file size.\n\n"
                       "The storage used by a file is the size of the current version plus any\n"
                       "older versions that have been set to keep forever.",
               .Default = false,
               .Advanced = true},
              {.Name = "v2_download_min_size",
               .Help = "If Object's are greater, use drive v2 API to download.",
               .Default = fs::SizeSuffix(-1),
               .Advanced = true},
              {.Name = "pacer_min_sleep",
               .Help = "Minimum time to sleep between API calls.",
               .Default = fs::Duration(std::chrono::milliseconds(100)),
               .Advanced = true},
              {.Name = "pacer_burst",
               .Help = "Number of API calls to allow without sleeping.",
               .Default = 100,
               .Advanced = true},
              {.Name = "server_side_across_configs",
               .Help = "Allow server side operations (eg copy) to work across different drive configs.\n\n"
                       "This can be useful if you wish to do a server side copy between two\n"
                       "different Google drives.  Note that this isn't enabled by default\n"
                       "because it isn't easy to tell if it will work between any two\n"
                       "configurations.",
               .Default = false,
               .Advanced = true},
          }),
  });
  // This call and the next stand outside the static initialiser, so unlike the table they run on
  // every call of Register, and both have to bear being repeated. They also run after fs::Register
  // has returned, so code that finds the backend in the registry at that very moment could still
  // be ahead of them; finish Register before starting any drive traffic.
  internal::registerMimeTypes();
  // A resumable upload session's URL lets anyone who holds it write the file.
  fshttp::AddSecretQueryKeys({"upload_id"});
  // Every call returns the same pointer, the one fs::Register gave the first time. It is not a
  // fresh copy for the caller, so a change made through it is seen by everyone else who holds it.
  return info;
}

}  // namespace zorvex::backend::drive
