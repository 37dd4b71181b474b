#pragma once
// The swift backend: the containers and objects of an object-storage account that speaks the
// Swift API, through the library in swift/.
//
//   swift::Register();
//   // [sw] type = swift, user = U, key = K, auth = https://auth.example/v1.0
//   auto [f, err] = fs::NewFs(ctx, "sw:container/dir");
//
// The containers of the account are the top-level directories; below a container, object names
// split at "/" form the tree (directories are never made or removed inside a container). The
// modification time is kept as the object metadata "mtime" (float seconds); MD5 is the store's
// Etag. Files above chunk_size, and streams of unknown size unless no_chunk is set, are stored
// as segments in "<container>_segments" under "<path>/<float seconds>/<size>/<eight digits>"
// with a zero-length manifest at the path; old generations go when the object is overwritten or
// removed (only names of that layout are touched, so the segments of a/b survive a rewrite of a).
//
// Errors of NewFs: the options record's; "swift: chunk size: %s is less than %s"; "failed to read
// environment variables: …"; "user name or user id not found for authentication (and no
// storage_url+auth_token is provided)", "key not found", "auth not found"; the library's
// authentication error. A root naming an object gives the Fs of its parent with
// fs::ErrorIsFile().
//
// Secrets (key, auth_token, application_credential_secret) are never logged.
//
// Thread-safety: every operation may run from many threads at once; one Object must not be
// updated, or have its time set, from two threads at once.
#include <memory>
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::swift::api {
class Connection;
class Transport;
}

namespace zorvex::backend::swift {

// The largest single object the store takes, and the default chunk_size.
inline constexpr int64_t kDefaultChunkSize = 5LL << 30;

struct Options {
  bool EnvAuth = false;
  std::string User;
  std::string Key;
  std::string Auth;
  std::string UserID;
  std::string Domain;
  std::string Tenant;
  std::string TenantID;
  std::string TenantDomain;
  std::string Region;
  std::string StorageURL;
  std::string AuthToken;
  int AuthVersion = 0;
  std::string ApplicationCredentialID;
  std::string ApplicationCredentialName;
  std::string ApplicationCredentialSecret;
  std::string StoragePolicy;
  std::string EndpointType = "public";
  fs::SizeSuffix ChunkSize = kDefaultChunkSize;
  bool NoChunk = false;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(EnvAuth, "env_auth"),
                   ZX_FIELD(User, "user"),
                   ZX_FIELD(Key, "key"),
                   ZX_FIELD(Auth, "auth"),
                   ZX_FIELD(UserID, "user_id"),
                   ZX_FIELD(Domain, "domain"),
                   ZX_FIELD(Tenant, "tenant"),
                   ZX_FIELD(TenantID, "tenant_id"),
                   ZX_FIELD(TenantDomain, "tenant_domain"),
                   ZX_FIELD(Region, "region"),
                   ZX_FIELD(StorageURL, "storage_url"),
                   ZX_FIELD(AuthToken, "auth_token"),
                   ZX_FIELD(AuthVersion, "auth_version"),
                   ZX_FIELD(ApplicationCredentialID, "application_credential_id"),
                   ZX_FIELD(ApplicationCredentialName, "application_credential_name"),
                   ZX_FIELD(ApplicationCredentialSecret, "application_credential_secret"),
                   ZX_FIELD(StoragePolicy, "storage_policy"),
                   ZX_FIELD(EndpointType, "endpoint_type"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(NoChunk, "no_chunk"));
  // clang-format on
};

// The two options swift shares with hubic (chunk_size, no_chunk), both advanced; hubic appends
// them to its own table.
fs::Options SharedOptions();

// Registers the backend "swift" the first time; later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor (see the errors above).
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The program's shared HTTP transport (time-outs, TLS settings, dumps with secrets hidden) in the
// form the library takes; for connections of remotes (hubic builds its own).
std::shared_ptr<const zorvex::backend::swift::api::Transport> NewSharedTransport();

// A remote over conn, which must already be authenticated (or hold a storage URL and token) and
// is shared by every task of the remote. With no_check_container, a container is created without
// first asking whether it exists. The result may be a working Fs together with ErrorIsFile.
fs::NewFsResult NewFsWithConnection(const Context& ctx, const Options& opt, const std::string& name,
                                    const std::string& root, std::shared_ptr<zorvex::backend::swift::api::Connection> conn,
                                    bool no_check_container);

// Makes the objects of f (a remote made by this backend) name owner as their Fs: a remote made
// of f (hubic) whose objects are f's. f holds owner weakly; set it before f is used.
void SetObjectOwner(const fs::FsPtr& f, const std::weak_ptr<fs::Fs>& owner);

}  // namespace zorvex::backend::swift
