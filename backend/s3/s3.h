#pragma once
// The s3 backend: the buckets and objects of S3 and of S3-compatible stores as a remote.
//
//   s3::Register();   // at start-up, from the program's backend list
//   // [store] type = s3, provider = Minio, endpoint = http://127.0.0.1:9000, access_key_id = …
//   auto [f, err] = fs::NewFs(ctx, "store:bucket/dir");
//
// Paths are bucket-based: the first segment below the remote is the bucket, the rest the key; a
// remote with an empty root stands above all buckets. Directories are the common prefixes of
// keys: listed, never made or removed (Mkdir makes the bucket, Rmdir removes only an empty
// bucket). Modification times are kept in the user metadata "Mtime" (float-seconds text), MD5 in
// the ETag of single-request uploads and in "Md5chksum" for multipart ones.
//
// Every call to the service runs through the remote's pacer with `shouldRetry`: 503 and the
// transport's retryable errors are retried; a 301 of a remote with a root bucket moves the remote
// to the bucket's region (NOTICE "Switched region to %q from %q") and retries, unless an endpoint
// is set or the region is already that one. Requests are signed with signature version 4, or with
// version 2 when v2_auth is set or the region is "other-v2-signature"; without keys they go
// unsigned.
//
// Errors of NewFs: the settings parse error; "s3: chunk size: %s is less than %s"; "s3: upload
// cutoff: %s is greater than %s"; "access_key_id not found"; "secret_access_key not found"; the
// client's own set-up errors. A root naming an object gives the remote rooted at its parent
// together with fs::ErrorIsFile().
//
// Thread-safety: a remote is shared by every task of a command. Its client is replaced as a whole
// by a region switch (under a lock), so each request uses the old or the new one entirely.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::s3 {

inline constexpr fs::SizeSuffix kMinChunkSize = fs::SizeSuffix(5 * 1024 * 1024);
inline constexpr fs::SizeSuffix kDefaultUploadCutoff = fs::SizeSuffix(200 * 1024 * 1024);
inline constexpr fs::SizeSuffix kMaxUploadCutoff = fs::SizeSuffix(5LL * 1024 * 1024 * 1024);
// Objects this large or larger cannot be copied onto themselves in one request.
inline constexpr int64_t kMaxSizeForCopy = 5LL * 1024 * 1024 * 1024;

struct Options {
  std::string Provider;
  bool EnvAuth = false;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Region;
  std::string Endpoint;
  std::string LocationConstraint;
  std::string ACL;
  std::string BucketACL;
  std::string ServerSideEncryption;
  std::string SSEKMSKeyID;
  std::string StorageClass;
  fs::SizeSuffix UploadCutoff = kDefaultUploadCutoff;
  fs::SizeSuffix ChunkSize = kMinChunkSize;
  bool DisableChecksum = false;
  std::string SessionToken;
  int UploadConcurrency = 4;
  bool ForcePathStyle = true;
  bool V2Auth = false;
  bool UseAccelerateEndpoint = false;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Provider, "provider"),
                   ZX_FIELD(EnvAuth, "env_auth"),
                   ZX_FIELD(AccessKeyID, "access_key_id"),
                   ZX_FIELD(SecretAccessKey, "secret_access_key"),
                   ZX_FIELD(Region, "region"),
                   ZX_FIELD(Endpoint, "endpoint"),
                   ZX_FIELD(LocationConstraint, "location_constraint"),
                   ZX_FIELD(ACL, "acl"),
                   ZX_FIELD(BucketACL, "bucket_acl"),
                   ZX_FIELD(ServerSideEncryption, "server_side_encryption"),
                   ZX_FIELD(SSEKMSKeyID, "sse_kms_key_id"),
                   ZX_FIELD(StorageClass, "storage_class"),
                   ZX_FIELD(UploadCutoff, "upload_cutoff"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(DisableChecksum, "disable_checksum"),
                   ZX_FIELD(SessionToken, "session_token"),
                   ZX_FIELD(UploadConcurrency, "upload_concurrency"),
                   ZX_FIELD(ForcePathStyle, "force_path_style"),
                   ZX_FIELD(V2Auth, "v2_auth"),
                   ZX_FIELD(UseAccelerateEndpoint, "use_accelerate_endpoint"));
  // clang-format on
};

// Registers the backend "s3" the first time; later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor (see the errors above).
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

}  // namespace zorvex::backend::s3
