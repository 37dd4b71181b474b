#pragma once
// The b2 backend: files in the buckets of a B2 account, over the service's native API.
//
//   b2::Register();                                   // at start-up, from the program's backend list
//   // [store] type = b2, account = KEYID, key = APPKEY
//   auto [f, err] = fs::NewFs(ctx, "store:bucket/dir");
//
// The root is a bucket, optionally followed by a path in it; an empty root lists the account's
// buckets. There are no real directories: names hold "/", and listings with the delimiter "/" show
// the folder level. Uploads add a version of a file; Remove hides it (or, with hard_delete,
// deletes that version); with `versions` set, listings show older versions under names with a
// "-vYYYY-MM-DD-HHMMSS-mmm" suffix and nothing may be written or deleted.
//
// Errors of NewFs: the options record's, "b2: upload cutoff: %v is less than chunk size %v",
// "b2: chunk size: %s is less than %s", "account not found", "key not found", "failed to authorize
// account: failed to authenticate: <service error>", the restricted-key errors ("bucket that
// application key is restricted to no longer exists", "you must use bucket %q with this
// application key"); a root naming a file gives the Fs of its directory with fs::ErrorIsFile().
// Every service failure is the service's error record, printed "message (status code)"; a 403 is
// fatal.
//
// Thread-safety: every operation may run from many threads at once; authorisation, the upload-URL
// pool, the upload buffers and the bucket caches are shared under their own locks.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/duration.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::b2 {

struct Options {
  std::string Account;
  std::string Key;
  std::string Endpoint;
  std::string TestMode;
  bool Versions = false;
  bool HardDelete = false;
  fs::SizeSuffix UploadCutoff = 200LL << 20;
  fs::SizeSuffix ChunkSize = 96LL << 20;
  bool DisableCheckSum = false;
  std::string DownloadURL;
  fs::Duration DownloadAuthorizationDuration = fs::Duration(std::chrono::nanoseconds(std::chrono::seconds(604800)));
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Account, "account"),
                   ZX_FIELD(Key, "key"),
                   ZX_FIELD(Endpoint, "endpoint"),
                   ZX_FIELD(TestMode, "test_mode"),
                   ZX_FIELD(Versions, "versions"),
                   ZX_FIELD(HardDelete, "hard_delete"),
                   ZX_FIELD(UploadCutoff, "upload_cutoff"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(DisableCheckSum, "disable_checksum"),
                   ZX_FIELD(DownloadURL, "download_url"),
                   ZX_FIELD(DownloadAuthorizationDuration, "download_auth_duration"));
  // clang-format on
};

// The service's default authorisation endpoint.
inline constexpr const char* kDefaultEndpoint = "https://api.backblazeb2.com";

// Registers the backend "b2" the first time; later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor: fills Options from the settings map, then NewFsFromOptions.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt);

}  // namespace zorvex::backend::b2
