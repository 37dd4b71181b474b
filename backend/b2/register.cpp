/*
 * Declares the Backblaze B2 backend to the program's backend registry: its name, the NewFs factory
 * that builds an instance, and the table of options a user can set. Only the account and key
 * entries are marked required, so the rest may be left alone. Nothing is registered until Register
 * is first called, and the registry's RegInfo pointer is then kept for later calls.
 */
#include "backend/b2/b2.h"

namespace zorvex::backend::b2 {

// Repeated calls are harmless: the first one registers the backend, and later ones return the same
// pointer without touching the registry. If two threads make the first call together, the language
// makes one wait until the other has finished the initialisation.
fs::RegInfo* Register() {
  // The size defaults are binary multiples: 200LL << 20 is 209,715,200 bytes, below the
  // 5,000,000,000 byte limit given in the help text, and 96LL << 20 is 100,663,296 bytes, well
  // above the 5,000,000 byte minimum part. The authorization duration of 604800 seconds is 7 * 24
  // * 3600, exactly the one-week maximum its own help text states, so it can be lowered but not
  // raised. Keep defaults and help text in step when changing either.
  static fs::RegInfo* info = fs::Register({
      .Name = "b2",
      .Description = "Backblaze B2",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "account", .Help = "Account ID or Application Key ID", .Required = true},
              {.Name = "key", .Help = "Application Key", .Required = true, .IsSecret = true},
              {.Name = "endpoint", .Help = "Endpoint for the service.\nLeave blank normally.", .Advanced = true},
              {.Name = "test_mode",
               .Help = "A flag string for X-Bz-Test-Mode header for debugging.\n\n"
                       "This is for debugging purposes only. Setting it to one of the strings\n"
                       "below will cause b2 to return specific errors:\n\n"
                       "  * \"fail_some_uploads\"\n"
                       "  * \"expire_some_account_authorization_tokens\"\n"
                       "  * \"force_cap_exceeded\"\n\n"
                       "These will be set in the \"X-Bz-Test-Mode\" header which is documented\n"
                       "in the service's integration checklist.",
               .Hide = fs::OptionHideConfigurator,
               .Advanced = true},
              {.Name = "versions",
               .Help = "Include old versions in directory listings.\n"
                       "Note that when using this no file write operations are permitted,\n"
                       "so you can't upload files or delete them.",
               .Default = false,
               .Advanced = true},
              {.Name = "hard_delete",
               .Help = "Permanently delete files on remote removal, otherwise hide files.",
               .Default = false},
              {.Name = "upload_cutoff",
               .Help = "Cutoff for switching to chunked upload.\n\n"
                       "Files above this size will be uploaded in chunks of \"--b2-chunk-size\".\n\n"
                       "This value should be set no larger than 4.657GiB (== 5GB).",
               .Default = fs::SizeSuffix(200LL << 20),
               .Advanced = true},
              {.Name = "chunk_size",
               .Help = "Upload chunk size. Must fit in memory.\n\n"
                       "When uploading large files, chunk the file into this size.  Note that\n"
                       "these chunks are buffered in memory and there might a maximum of\n"
                       "\"--transfers\" chunks in progress at once.  5,000,000 Bytes is the\n"
                       "minimum size.",
               .Default = fs::SizeSuffix(96LL << 20),
               .Advanced = true},
              {.Name = "disable_checksum",
               .Help = "Disable checksums for large (> upload cutoff) files",
               .Default = false,
               .Advanced = true},
              {.Name = "download_url",
               .Help = "Custom endpoint for downloads.\n\n"
                       "This is usually set to a Cloudflare CDN URL as Backblaze offers\n"
                       "free egress for data downloaded through the Cloudflare network.\n"
                       "This is probably only useful for a public bucket.\n"
                       "Leave blank if you want to use the endpoint provided by Backblaze.",
               .Advanced = true},
              {.Name = "download_auth_duration",
               .Help = "Time before the authorization token will expire in s or suffix ms|s|m|h|d.\n\n"
                       "The duration before the download authorization token will expire.\n"
                       "The minimum value is 1 second. The maximum value is one week.",
               .Default = fs::Duration(std::chrono::nanoseconds(std::chrono::seconds(604800))),
               .Advanced = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::b2
