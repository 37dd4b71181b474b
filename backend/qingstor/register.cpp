/*
 * Describes the backend to the program's registry: its name, the function that opens a remote, and
 * the options a user can set, with help texts, defaults and examples. The registry gets this
 * description once, and NewFs later receives the values chosen for a remote through its mapper.
 * The option names tie the two together, as they are the keys the Options record reads its fields
 * from.
 */
#include "backend/qingstor/qingstor.h"
#include "backend/qingstor/qingstor_internal.h"

namespace zorvex::backend::qingstor {

// The work hangs on a function-local static: the first call runs fs::Register, and the language
// makes calls arriving at the same time wait for it, so the backend is registered once however
// many threads get here.
fs::RegInfo* Register() {
  // Each name must match the key of a field in Options, or the user's value would not reach that
  // field. The defaults stand in both places and have to be changed together: 3 retries, a cutoff
  // of 200 MiB (200 << 20 = 209715200 bytes), chunks of 4 MiB (4 << 20 = 4194304 bytes) and one
  // upload worker. For endpoint and zone, the help texts name the defaults but no default is
  // registered.
  static fs::RegInfo* info = fs::Register({
      .Name = "qingstor",
      .Description = "QingCloud Object Storage",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "env_auth",
               .Help = "Get QingStor credentials from runtime. Only applies if access_key_id and secret_access_key is blank.",
               .Default = false,
               .Examples = {{.Value = "false", .Help = "Enter QingStor credentials in the next step"},
                            {.Value = "true", .Help = "Get QingStor credentials from the environment (env vars or IAM)"}}},
              {.Name = "access_key_id",
               .Help = "QingStor Access Key ID\nLeave blank for anonymous access or runtime credentials."},
              {.Name = "secret_access_key",
               .Help = "QingStor Secret Access Key (password)\nLeave blank for anonymous access or runtime credentials.",
               .IsSecret = true},
              {.Name = "endpoint",
               .Help = "Enter a endpoint URL to connection QingStor API.\n"
                       "Leave blank will use the default value \"https://qingstor.com:443\""},
              {.Name = "zone",
               .Help = "Zone to connect to.\nDefault is \"pek3a\".",
               .Examples = {{.Value = "pek3a", .Help = "The Beijing (China) Three Zone\nNeeds location constraint pek3a."},
                            {.Value = "sh1a", .Help = "The Shanghai (China) First Zone\nNeeds location constraint sh1a."},
                            {.Value = "gd2a", .Help = "The Guangdong (China) Second Zone\nNeeds location constraint gd2a."}}},
              {.Name = "connection_retries", .Help = "Number of connection retries.", .Default = 3, .Advanced = true},
              {.Name = "upload_cutoff",
               .Help = "Cutoff for switching to chunked upload\n\n"
                       "Any files larger than this will be uploaded in chunks of chunk_size.\n"
                       "The minimum is 0 and the maximum is 5GB.",
               .Default = fs::SizeSuffix(200LL << 20),
               .Advanced = true},
              {.Name = "chunk_size",
               .Help = "Chunk size to use for uploading.\n\n"
                       "When uploading files larger than upload_cutoff they will be uploaded\n"
                       "as multipart uploads using this chunk size.\n\n"
                       "Note that \"--qingstor-upload-concurrency\" chunks of this size are buffered\n"
                       "in memory per transfer.\n\n"
                       "If you are transferring large files over high speed links and you have\n"
                       "enough memory, then increasing this will speed up the transfers.",
               .Default = fs::SizeSuffix(4LL << 20),
               .Advanced = true},
              {.Name = "upload_concurrency",
               .Help = "Concurrency for multipart uploads.\n\n"
                       "This is the number of chunks of the same file that are uploaded\n"
                       "concurrently.\n\n"
                       "If you are uploading small numbers of large file over high speed link\n"
                       "and these uploads do not fully utilize your bandwidth, then increasing\n"
                       "this may help to speed up the transfers.",
               .Default = 1,
               .Advanced = true},
          },
  });
  // Later calls skip the description above and come straight here with the stored pointer.
  return info;
}

}  // namespace zorvex::backend::qingstor
