#pragma once
// The azureblob backend: containers and blobs of a Blob storage account.
//
//   azureblob::Register();
//   // [az] type = azureblob, account = NAME, key = BASE64KEY   (or sas_url = …, or use_emulator = true)
//   auto [f, err] = fs::NewFs(ctx, "az:container/dir");
//
// The first path element is a container; below it, directories are prefixes of blob names and
// are never made or removed. The modification time is kept in the blob metadata "mtime" (RFC 3339,
// nine fraction digits); MD5 is the blob's Content-MD5. Uploads below upload_cutoff stream
// through one Put Blob (or blocks, for a stream longer than one chunk); larger ones send blocks in
// parallel under --transfers tokens and commit them in order only when every block arrived.
//
// Errors of NewFs: "azure: upload cutoff: %v must be less than or equal to %v", "azure: chunk size:
// %s is less than %s" / "… is greater than %s", "azure: blob list size can't be greater than %v -
// was %v", "Azure Blob: Supported access tiers are Hot, Cool and Archive", "Need account+key or
// connectionString or sasURL", "Failed to parse credentials: …", "failed to parse SAS URL: …",
// "Container name in SAS URL and container provided in command do not match"; a root naming a
// blob gives the Fs of its directory with fs::ErrorIsFile().
//
// Thread-safety: every operation may run from many threads at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/fshttp/fshttp.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"

namespace zorvex::backend::azureblob {

struct Options {
  std::string Account;
  std::string Key;
  std::string Endpoint;
  std::string SASURL;
  fs::SizeSuffix UploadCutoff = 256LL << 20;
  fs::SizeSuffix ChunkSize = 4LL << 20;
  unsigned ListChunkSize = 5000;
  std::string AccessTier;
  bool UseEmulator = false;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Account, "account"),
                   ZX_FIELD(Key, "key"),
                   ZX_FIELD(Endpoint, "endpoint"),
                   ZX_FIELD(SASURL, "sas_url"),
                   ZX_FIELD(UploadCutoff, "upload_cutoff"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(ListChunkSize, "list_chunk"),
                   ZX_FIELD(AccessTier, "access_tier"),
                   ZX_FIELD(UseEmulator, "use_emulator"));
  // clang-format on
};

// The blob endpoint suffix below which every account has its host.
inline constexpr const char* kDefaultEndpoint = "blob.core.windows.net";

// Where use_emulator reaches the storage emulator, and with which key. The defaults are the
// emulator's documented address and its public development key; the environment variables
// ZORVEX_AZURE_EMULATOR_URL and ZORVEX_AZURE_EMULATOR_KEY replace them.
struct EmulatorSettings {
  std::string url;      // "http://127.0.0.1:10000/devstoreaccount1"
  std::string account;  // "devstoreaccount1"
  std::string key;      // Base64
};
EmulatorSettings Emulator();
// For tests: replaces the settings (an empty url restores the defaults).
void SetEmulatorForTest(EmulatorSettings s);

fs::RegInfo* Register();
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt);

namespace internal {
// For tests: wraps the HTTP client of every remote made from now on (nullptr: none), so a test can
// watch, fail or answer requests itself.
using DoerWrapper = std::function<std::shared_ptr<const fshttp::Doer>(std::shared_ptr<const fshttp::Doer>)>;
void SetDoerWrapperForTest(DoerWrapper w);
// The ID of block k (from 1): standard Base64 of k as an unsigned 64-bit little-endian number.
std::string BlockID(uint64_t k);
// The chunk size and part count for a block upload of size bytes starting from chunk; the "too
// big" error when 49999 blocks of at most 100M cannot hold it.
Result<std::pair<int64_t, int64_t>> BlockPlan(int64_t size, int64_t chunk);
}  // namespace internal

}  // namespace zorvex::backend::azureblob
