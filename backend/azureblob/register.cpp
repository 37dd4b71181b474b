/*
 * Describes the Azure Blob Storage backend to the fs layer: its name, the NewFs factory that opens
 * it, and the table of options a user can set. Register hands that description to fs::Register,
 * tells fshttp which URL query key carries a credential, and returns the resulting RegInfo
 * pointer. Nothing happens until Register is called, because the record is a static local of that
 * function and not a global.
 */
#include "backend/azureblob/azureblob.h"
#include "fs/fshttp/fshttp.h"

namespace zorvex::backend::azureblob {

// The first call builds and registers the record, and later calls return the same pointer without
// registering again. C++ runs the initialiser of a static local once even when threads race to it.
fs::RegInfo* Register() {
  // Size defaults are byte counts written as shifts: 256LL << 20 is 268435456 and 4LL << 20 is
  // 4194304. The limits quoted in the help texts are only text in this table, which carries no
  // check of them. Both key and sas_url are marked IsSecret, since either one grants access by
  // itself.
  static fs::RegInfo* info = fs::Register({
      .Name = "azureblob",
      .Description = "Microsoft Azure Blob Storage",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "account", .Help = "Storage Account Name (leave blank to use SAS URL or Emulator)"},
              {.Name = "key", .Help = "Storage Account Key (leave blank to use SAS URL or Emulator)", .IsSecret = true},
              {.Name = "sas_url",
               .Help = "SAS URL for container level access only\n(leave blank if using account/key or Emulator)",
               .IsSecret = true},
              {.Name = "use_emulator",
               .Help = "Uses local storage emulator if provided as 'true' (leave blank if using real azure storage endpoint)",
               .Default = false},
              {.Name = "endpoint", .Help = "Endpoint for the service\nLeave blank normally.", .Advanced = true},
              {.Name = "upload_cutoff",
               .Help = "Cutoff for switching to chunked upload (<= 256MB).",
               .Default = fs::SizeSuffix(256LL << 20),
               .Advanced = true},
              {.Name = "chunk_size",
               .Help = "Upload chunk size (<= 100MB).\n\n"
                       "Note that this is stored in memory and there may be up to\n"
                       "\"--transfers\" chunks stored at once in memory.",
               .Default = fs::SizeSuffix(4LL << 20),
               .Advanced = true},
              {.Name = "list_chunk",
               .Help = "Size of blob list.\n\n"
                       "This sets the number of blobs requested in each listing chunk. Default\n"
                       "is the maximum, 5000. \"List blobs\" requests are permitted 2 minutes\n"
                       "per megabyte to complete. If an operation is taking longer than 2\n"
                       "minutes per megabyte on average, it will time out (see the service's\n"
                       "documentation on setting time-outs for Blob service operations).\n"
                       "This can be used to limit the number of blobs items to return, to\n"
                       "avoid the time out.",
               .Default = 5000u,
               .Advanced = true},
              {.Name = "access_tier",
               .Help = "Access tier of blob: hot, cool or archive.\n\n"
                       "Archived blobs can be restored by setting access tier to hot or\n"
                       "cool. Leave blank if you intend to use default access tier, which is\n"
                       "set at account level\n\n"
                       "If there is no \"access tier\" specified, no tier is applied: the\n"
                       "blob keeps the account's default. The tier is set on blobs while\n"
                       "uploading, so changing it has no effect on objects that are not\n"
                       "modified.\n\n"
                       "Data transfers from blobs in the archive tier are refused until the\n"
                       "blob is re-tiered to \"Hot\" or \"Cool\".",
               .Advanced = true},
          },
  });
  // A shared-access URL's signature is the credential itself.
  fshttp::AddSecretQueryKeys({"sig"});
  // The query key call above stands outside the static initialiser, so it runs on every call and
  // not just the first.
  return info;
}

}  // namespace zorvex::backend::azureblob
