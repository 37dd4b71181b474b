/*
 * Registers the OneDrive backend with the fs layer and returns its registration record. The record
 * ties the backend's NewFs and Config entry points to its options, which WithClientOptions
 * combines with the OAuth client options according to whether a built-in client ID exists.
 * Registration also marks a query key as secret for the HTTP layer.
 */
#include "backend/onedrive/onedrive.h"
#include "backend/onedrive/onedrive_internal.h"
#include "fs/fshttp/fshttp.h"
#include "fs/oauthutil/builtin_client.h"

namespace zorvex::backend::onedrive {

fs::RegInfo* Register() {
  // Blank means the built-in client only when the build has one.
  const bool builtin = !internal::OAuthConfig().ClientID.empty();
  // The function-local static runs fs::Register on the first call only; later calls get the same
  // pointer, so the value of builtin at that first call is the one that counts. The chunk_size
  // default of 10 << 20 is 10485760 bytes, which is 32 * 327680 and so satisfies the
  // multiple-of-320k rule in its help text. A new default has to keep to that rule.
  static fs::RegInfo* info = fs::Register({
      .Name = "onedrive",
      .Description = "Microsoft OneDrive",
      .NewFs = NewFs,
      .Config = Config,
      .Options = oauthutil::WithClientOptions(
          {.id = "Microsoft App Client Id",
           .secret = "Microsoft App Client Secret",
           .id_none = "Required: this build has no built-in client, so register your own\n"
                      "application with the service and enter its client ID here.",
           .secret_none = "Required with client_id: the secret of your own application."},
          builtin,
          {
              {.Name = "chunk_size",
               .Help = "Chunk size to upload files with - must be multiple of 320k.\n\n"
                       "Above this size files will be chunked - must be multiple of 320k. Note\n"
                       "that the chunks will be buffered into memory.",
               .Default = fs::SizeSuffix(10LL << 20),
               .Advanced = true},
              {.Name = "drive_id", .Help = "The ID of the drive to use", .Advanced = true},
              {.Name = "drive_type",
               .Help = "The type of the drive ( personal | business | documentLibrary )",
               .Advanced = true},
              {.Name = "expose_onenote_files",
               .Help = "Set to make OneNote files show up in directory listings.\n\n"
                       "By default zorvex will hide OneNote files in directory listings because\n"
                       "operations like \"Open\" and \"Update\" won't work on them.  But this\n"
                       "behaviour may also prevent you from deleting them.  If you want to\n"
                       "delete OneNote files or otherwise want them to show up in directory\n"
                       "listing, set this option.",
               .Default = false,
               .Advanced = true},
          }),
  });
  // An upload session's URL carries its authorisation in the query.
  fshttp::AddSecretQueryKeys({"tempauth"});
  return info;
}

}  // namespace zorvex::backend::onedrive
