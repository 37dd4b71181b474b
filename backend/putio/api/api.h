#pragma once
// The project's own small client of the put.io API version 2 (JSON over HTTPS), over the caller's
// HTTP client (the OAuth client, which authorises every request). It offers what the putio
// backend relies on: folder listings (pages of 1000 followed by cursor), a file's record, folder
// creation, deletion, a file's download URL, the account's disk figures, and raw requests the
// backend builds itself (copy, move, child lookup, touch, trash emptying).
//
// A reply with a status of 400 or above is an ErrorResponse carrying the status, the service's
// message and its error type ("put.io error %d: %s (%s)"); found with errors::As<ErrorResponse>.
//
// Thread-safety: a Client may be used from many threads at once; records are plain values.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::putio::api {

inline constexpr const char* kDirectoryType = "application/x-directory";

// One file or folder. Times are the service's UTC texts without a zone ("2019-11-21T10:15:30").
struct File {
  int64_t ID = 0;                 // "id"
  std::string Name;               // "name"
  int64_t Size = 0;               // "size"
  std::string ContentType;        // "content_type"
  Time CreatedAt;                 // "created_at"
  Time UpdatedAt;                 // "updated_at"
  std::optional<Time> FirstAccessedAt;  // "first_accessed_at"
  int64_t ParentID = 0;           // "parent_id"
  std::string Screenshot;         // "screenshot"
  std::string OpensubtitlesHash;  // "opensubtitles_hash"
  bool IsMP4Available = false;    // "is_mp4_available"
  std::string Icon;               // "icon"
  std::string CRC32;              // "crc32"
  bool IsShared = false;          // "is_shared"

  bool IsDir() const { return ContentType == kDirectoryType; }
};
void from_json(const jsonw::Json& j, File& v);
// The service's time text, and its reader (a zone given is honoured; none means UTC).
std::string FormatTime(Time t);
std::optional<Time> ParseTime(const std::string& s);

struct AccountInfo {
  int64_t DiskSize = 0;   // "info" → "disk" → "size"
  int64_t DiskUsed = 0;   // "used"
  int64_t DiskAvail = 0;  // "avail"
};

class ErrorResponse final : public ErrorNode {
 public:
  ErrorResponse(int status, std::string message, std::string type)
      : status_(status), message_(std::move(message)), type_(std::move(type)) {}
  std::string Message() const override;
  int StatusCode() const { return status_; }
  const std::string& ErrorMessage() const { return message_; }
  const std::string& Type() const { return type_; }

 private:
  int status_;
  std::string message_, type_;
};
// The status of the client's error in err's chain; 0 when there is none.
int ErrorStatus(const Error& err);

class Client {
 public:
  // base: the API's root ("https://api.put.io"); user_agent: sent with every request.
  Client(std::shared_ptr<const fshttp::Doer> http, std::string base, std::string user_agent);

  const std::string& UserAgent() const { return user_agent_; }
  const std::string& Base() const { return base_; }

  // The children of a folder (every page).
  Result<std::vector<File>> List(const Context& ctx, int64_t parent);
  Result<File> Get(const Context& ctx, int64_t id);
  Result<File> CreateFolder(const Context& ctx, const std::string& name, int64_t parent);
  Error Delete(const Context& ctx, const std::vector<int64_t>& ids);
  // An absolute URL the file's bytes can be fetched from without authorisation.
  Result<std::string> URL(const Context& ctx, int64_t id, bool tunnel);
  Result<AccountInfo> Account(const Context& ctx);

  // A request of method for path_and_query below the root, with the client's user agent; a body
  // (form or JSON text) with its content type when given.
  httpclient::Request NewRequest(const std::string& method, const std::string& path_and_query,
                                 std::optional<std::string> body = std::nullopt,
                                 const std::string& content_type = "application/x-www-form-urlencoded") const;
  // Sends req; a status of 400 or above is an ErrorResponse; a 2xx body is decoded into out when
  // given (else read and dropped).
  Error Do(const Context& ctx, httpclient::Request req, jsonw::Json* out = nullptr) const;

 private:
  std::shared_ptr<const fshttp::Doer> http_;
  std::string base_, user_agent_;
};

// A path segment escaped for a URL (every byte but letters, digits and "-_.~" as "%XX").
std::string PathEscape(const std::string& s);

}  // namespace zorvex::backend::putio::api
