#pragma once
// The google cloud storage backend: the buckets of a project and their objects as a remote, over
// the Cloud Storage JSON API version 1.
//
//   googlecloudstorage::Register();                     // at start-up, from the program's backend list
//   // [gcs] type = google cloud storage, project_number = 12345, service_account_file = key.json
//   auto [f, err] = fs::NewFs(ctx, "gcs:bucket/dir");
//
// The root is a bucket, optionally followed by a path in it; an empty root lists the project's
// buckets (which needs project_number, as making buckets does). Directories exist only as name
// prefixes: making one below a bucket makes the bucket, removing one does nothing. Objects keep
// their modification time in the "mtime" metadata (RFC 3339, nine fraction digits) and their MD5.
//
// Sign-in, the first that is there: service_account_credentials, the file service_account_file
// names, the remote's stored OAuth token (with its own client_id/client_secret, or the client the
// build has built in), then the environment's default credentials (api/credentials.h).
//
// Errors of NewFs: the options record's; "error opening service account credentials file: …";
// "failed configuring Google Cloud Storage Service Account: error processing credentials: …";
// "failed to configure Google Cloud Storage: …" (no credentials at all); "couldn't create Google
// Cloud Storage client: …"; a root naming an object gives the Fs of its directory with
// fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many threads at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::googlecloudstorage {

struct Options {
  std::string ProjectNumber;
  std::string ServiceAccountFile;
  std::string ServiceAccountCredentials;
  std::string ObjectACL;
  std::string BucketACL;
  bool BucketPolicyOnly = false;
  std::string Location;
  std::string StorageClass;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(ProjectNumber, "project_number"),
                   ZX_FIELD(ServiceAccountFile, "service_account_file"),
                   ZX_FIELD(ServiceAccountCredentials, "service_account_credentials"),
                   ZX_FIELD(ObjectACL, "object_acl"),
                   ZX_FIELD(BucketACL, "bucket_acl"),
                   ZX_FIELD(BucketPolicyOnly, "bucket_policy_only"),
                   ZX_FIELD(Location, "location"),
                   ZX_FIELD(StorageClass, "storage_class"));
  // clang-format on
};

// Registers the backend "google cloud storage" (flag prefix "gcs") the first time; later calls
// return the same registration.
fs::RegInfo* Register();

// The registered constructor.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: nothing when a service account is set, else the OAuth authorisation.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::googlecloudstorage
