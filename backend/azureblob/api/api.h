#pragma once
// A small client for the Blob service's REST operations that the azureblob backend uses, over the
// program's HTTP client: Shared Key signing (HMAC-SHA256 of the canonical request), or a shared
// access signature carried in the URL's query, "x-ms-version" 2019-12-12, XML answers through
// pugixml, and service errors that carry the status and "x-ms-error-code".
//
//   api::Client c(doer, api::Credential::SharedKey("acct", key_bytes));
//   api::Handle container = api::Handle::Parse("https://acct.blob.example/data").value();
//   auto page = c.ListBlobs(ctx, container, {.prefix = "dir/", .delimiter = "/"});
//
// Every operation makes exactly one request (the caller's pacer retries); a transport failure is
// "HTTP request failed" around the cause; a status outside 200–299 is a StorageError.
//
// Thread-safety: a Client may be used from many threads at once; Handles are values.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::azureblob::api {

inline constexpr std::string_view kVersion = "2019-12-12";

// A failed answer of the service: its status, "x-ms-error-code" (or the XML <Code>) and message.
class StorageError final : public ErrorNode {
 public:
  StorageError(int status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override;
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
};
// The first StorageError of err's chain, or null.
const StorageError* AsStorageError(const Error& err);

// An account (or container, or blob) URL: scheme, host and path, plus the query of a shared access
// signature that every request keeps. The path is kept escaped, as sent.
struct Handle {
  std::string base;   // "https://host[:port]/path" without query
  std::string query;  // the SAS query ("sv=…&sig=…"), empty for Shared Key
  // Parses an absolute http(s) URL; "parse %q: …" errors.
  static Result<Handle> Parse(std::string_view url);
  // This handle with one more path element, escaped (a blob name's "/" are kept).
  Handle Child(std::string_view name) const;
  // The whole URL, SAS query included.
  std::string URL() const { return query.empty() ? base : base + "?" + query; }
  // The URL with the SAS signature replaced by "XXXX" (for messages and logs).
  std::string Redacted() const;
  // The container element of a URL in the service's layout (the first path element, or the second
  // for an emulator's "/ACCOUNT/CONTAINER" path); empty when there is none.
  std::string ContainerName(bool emulator_layout) const;
};

// How requests are authorised.
struct Credential {
  std::string account;  // Shared Key: the account name; empty for none (SAS or anonymous)
  std::string key;      // the decoded account key
  static Credential SharedKey(std::string account, std::string key) { return {std::move(account), std::move(key)}; }
  static Credential None() { return {}; }
};

// Standard Base64 (padded) of bytes: content MD5s, block IDs, signatures.
std::string Base64(std::string_view bytes);

// The string to sign of a Shared Key request (exposed for known-answer tests) and the signature.
std::string StringToSign(const httpclient::Request& req, std::string_view account);
std::string Sign(std::string_view key, std::string_view string_to_sign);

struct BlobProperties {
  int64_t content_length = 0;
  std::string content_type;
  std::string content_md5;  // standard Base64, empty when none
  Time last_modified;
  std::string access_tier;
  std::map<std::string, std::string> metadata;
  std::string copy_status;              // "x-ms-copy-status" of a properties answer
  std::string copy_status_description;  // "x-ms-copy-status-description"
};
struct BlobItem {
  std::string name;
  BlobProperties properties;
};
struct BlobPage {
  std::vector<BlobItem> blobs;
  std::vector<std::string> prefixes;
  std::string next_marker;
};
struct ContainerItem {
  std::string name;
  Time last_modified;
};
struct ContainerPage {
  std::vector<ContainerItem> containers;
  std::string next_marker;
};
struct ListBlobsOptions {
  std::string prefix;
  std::string delimiter;
  std::string marker;
  int max_results = 5000;
};
// Headers stored with a blob.
struct BlobHTTPHeaders {
  std::string content_type;
  std::string content_md5;  // Base64; empty for none
};

class Client {
 public:
  Client(std::shared_ptr<const fshttp::Doer> doer, Credential cred) : doer_(std::move(doer)), cred_(std::move(cred)) {}

  Result<ContainerPage> ListContainers(const Context& ctx, const Handle& account, const std::string& marker,
                                       int max_results) const;
  Error CreateContainer(const Context& ctx, const Handle& container) const;
  Error GetContainerProperties(const Context& ctx, const Handle& container) const;
  Error DeleteContainer(const Context& ctx, const Handle& container) const;
  Result<BlobPage> ListBlobs(const Context& ctx, const Handle& container, const ListBlobsOptions& o) const;
  Result<BlobProperties> GetBlobProperties(const Context& ctx, const Handle& blob) const;
  Error SetBlobMetadata(const Context& ctx, const Handle& blob, const std::map<std::string, std::string>& meta) const;
  // count 0: from offset to the end.
  Result<std::unique_ptr<io::ReadCloser>> GetBlob(const Context& ctx, const Handle& blob, int64_t offset,
                                                  int64_t count) const;
  // The body is sent with length n; md5 (Base64) is the transactional check the service makes.
  Error PutBlock(const Context& ctx, const Handle& blob, const std::string& block_id, std::unique_ptr<io::Reader> body,
                 int64_t n, const std::string& md5) const;
  Error PutBlockList(const Context& ctx, const Handle& blob, const std::vector<std::string>& ids,
                     const BlobHTTPHeaders& h, const std::map<std::string, std::string>& meta) const;
  Error PutBlob(const Context& ctx, const Handle& blob, std::unique_ptr<io::Reader> body, int64_t n,
                const BlobHTTPHeaders& h, const std::map<std::string, std::string>& meta) const;
  // Starts a server-side copy; the answer's copy status ("success", "pending", …).
  Result<std::string> CopyBlob(const Context& ctx, const Handle& dst, const std::string& source_url) const;
  Error DeleteBlob(const Context& ctx, const Handle& blob) const;
  Error SetBlobTier(const Context& ctx, const Handle& blob, const std::string& tier) const;

 private:
  struct Exchange;
  // Sends one request (query parameters added to the handle's), signs it, and turns a failure
  // status into a StorageError (the body read for its code and message).
  Result<httpclient::Response> send(const Context& ctx, const std::string& method, const Handle& h,
                                    const std::vector<std::pair<std::string, std::string>>& params,
                                    http::Header headers, std::unique_ptr<io::Reader> body, int64_t n) const;

  std::shared_ptr<const fshttp::Doer> doer_;
  Credential cred_;
};

}  // namespace zorvex::backend::azureblob::api
