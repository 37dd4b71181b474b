#pragma once
// The qingstor backend: the buckets of one zone of a QingStor object store and their objects as a
// remote.
//
//   qingstor::Register();                               // at start-up, from the program's backend list
//   // [qs] type = qingstor, access_key_id = …, secret_access_key = …, zone = pek3a
//   auto [f, err] = fs::NewFs(ctx, "qs:bucket/dir");
//
// The root is a bucket, optionally followed by a path in it; an empty root lists the zone's
// buckets. Directories exist only as key prefixes. The service keeps no modification time of its
// own choosing: an object's time is its last-modified stamp (SetModTime copies the object onto
// itself). Files below upload_cutoff go in one PUT, others (and streams) as multipart uploads with
// upload_concurrency workers, aborted on any failure.
//
// Errors of NewFs: the options record's; "qingstor: chunk size: %s is less than %s"; "qingstor:
// upload cutoff: %s is greater than %s"; "access_key_id not found", "secret_access_key not found";
// "The endpoint \"%s\" format error"; a root naming an object gives the Fs of its directory with
// fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many threads at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::qingstor {

struct Options {
  bool EnvAuth = false;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Endpoint;
  std::string Zone;
  int ConnectionRetries = 3;
  fs::SizeSuffix UploadCutoff = 200LL << 20;
  fs::SizeSuffix ChunkSize = 4LL << 20;
  int UploadConcurrency = 1;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(EnvAuth, "env_auth"),
                   ZX_FIELD(AccessKeyID, "access_key_id"),
                   ZX_FIELD(SecretAccessKey, "secret_access_key"),
                   ZX_FIELD(Endpoint, "endpoint"),
                   ZX_FIELD(Zone, "zone"),
                   ZX_FIELD(ConnectionRetries, "connection_retries"),
                   ZX_FIELD(UploadCutoff, "upload_cutoff"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(UploadConcurrency, "upload_concurrency"));
  // clang-format on
};

// Registers the backend "qingstor" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

}  // namespace zorvex::backend::qingstor
