#pragma once
// A small client of the koofr service's REST API, version 2: the operations the koofr backend
// uses, each one request, none retried. Every request carries the client's header table (the
// backend puts its basic authorisation there) and goes through the HTTP client it was made with.
//
//   api::Client c("https://app.koofr.net", fshttp::NewClient(fs::GetConfig()));
//   c.SetHeader("Authorization", "Basic …");
//   ZX_ASSIGN_OR_RETURN(std::vector<api::Mount> mounts, c.Mounts(ctx));
//
// Paths are absolute inside a mount ("/" is its top). A reply with another status than the
// operation expects is an HTTPError: "Invalid response status! Got %d, expected %d; headers: %s,
// content: %s" (at most 10240 bytes of the body), the status reachable through StatusCode.
//
// Thread-safety: SetHeader before sharing; then any number of threads may call at once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "fs/rest/rest.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::koofr::api {

class HTTPError final : public ErrorNode {
 public:
  HTTPError(int got, int expected, std::string headers, std::string content);
  std::string Message() const override { return message_; }
  int StatusCode() const { return got_; }

 private:
  int got_;
  std::string message_;
};
// The status of the first HTTPError in err's chain, 0 when there is none.
int StatusCode(const Error& err);

struct Mount {
  std::string Id;          // "id"
  std::string Name;        // "name"
  std::string Type;        // "type"
  bool IsPrimary = false;  // "isPrimary"
  int64_t SpaceTotal = 0;  // "spaceTotal", MiB
  int64_t SpaceUsed = 0;   // "spaceUsed", MiB
};
void from_json(const jsonw::Json& j, Mount& v);

// A file's or folder's information.
struct FileInfo {
  std::string Name;         // "name"
  std::string Type;         // "type": "dir" for a folder, "file" otherwise
  int64_t Modified = 0;     // "modified": milliseconds since 1970-01-01 UTC
  int64_t Size = 0;         // "size"
  std::string ContentType;  // "contentType"
  std::string Path;         // "path"
  std::string Hash;         // "hash": MD5 as hex
};
void from_json(const jsonw::Json& j, FileInfo& v);

// A listing reply ({"files":[…]}) decoded from its text without a document tree; a value of the
// wrong type or malformed text fails it ("json: …", "JSON parse error: …"), unknown keys are
// skipped.
Error DecodeFilesList(std::string_view text, std::vector<FileInfo>& out);

struct PutOptions {
  bool Overwrite = true;                   // "overwrite"
  bool Autorename = false;                 // "autorename"
  bool OverwriteIgnoreNonExisting = true;  // "overwriteIgnoreNonexisting"
  int64_t SetModified = -1;                // "setModified" (milliseconds), -1: not sent
};

class Client {
 public:
  Client(std::string endpoint, std::shared_ptr<const fshttp::Doer> http);
  void SetHeader(std::string name, std::string value) { srv_->SetHeader(std::move(name), std::move(value)); }

  Result<std::vector<Mount>> Mounts(const Context& ctx) const;
  Result<Mount> MountsDetails(const Context& ctx, const std::string& mount) const;
  Result<FileInfo> FilesInfo(const Context& ctx, const std::string& mount, const std::string& path) const;
  Result<std::vector<FileInfo>> FilesList(const Context& ctx, const std::string& mount, const std::string& path) const;
  Error FilesNewFolder(const Context& ctx, const std::string& mount, const std::string& parent,
                       const std::string& name) const;
  // modified: milliseconds to give the copy, -1 for none.
  Error FilesCopy(const Context& ctx, const std::string& mount, const std::string& path, const std::string& to_mount,
                  const std::string& to_path, int64_t modified) const;
  Error FilesMove(const Context& ctx, const std::string& mount, const std::string& path, const std::string& to_mount,
                  const std::string& to_path) const;
  Error FilesDelete(const Context& ctx, const std::string& mount, const std::string& path) const;
  // The whole file (start 0, end -1) or a span: "Range: bytes=%d-" (end -1) or "bytes=%d-%d".
  Result<std::unique_ptr<io::ReadCloser>> FilesGetRange(const Context& ctx, const std::string& mount,
                                                        const std::string& path, int64_t start, int64_t end) const;
  Result<FileInfo> FilesPutWithOptions(const Context& ctx, const std::string& mount, const std::string& parent,
                                       const std::string& name, io::Reader& in, const PutOptions& options) const;
  // method, path below the endpoint, request value (null: none), accepted statuses, reply value
  // (decoded when not null).
  Error Request(const Context& ctx, const std::string& method, const std::string& path, const jsonw::Json* request,
                const std::vector<int>& expected, jsonw::Json* reply) const;

 private:
  // Sends opts; a status outside expected is an HTTPError (the body read for it).
  Result<std::unique_ptr<httpclient::Response>> send(const Context& ctx, rest::Opts& opts,
                                                     const std::vector<int>& expected) const;
  Error jsonCall(const Context& ctx, rest::Opts opts, const jsonw::Json* request, const std::vector<int>& expected,
                 jsonw::Json* reply) const;
  std::string filesPath(const std::string& mount, const std::string& op) const;

  std::shared_ptr<rest::Client> srv_;
};

}  // namespace zorvex::backend::koofr::api
