#pragma once
// Our own small client of the service's version 2 API over fs/rest, and the records the backend
// reads.
//
// Two kinds of call:
//   - RPC calls: POST <api host>/2/<endpoint> with the JSON argument as the body (no body for an
//     endpoint without argument) and the JSON result as the answer;
//   - content calls (downloads and uploads): POST <content host>/2/<endpoint> with the JSON
//     argument in the "Dropbox-API-Arg" header, written in ASCII only (every other character as
//     \uXXXX, as a header value must be), and the file data in the request (uploads, whose JSON
//     result is the answer's body) or the answer (downloads, whose result is the
//     "Dropbox-API-Result" header).
// Every request carries the client's extra headers: "Dropbox-API-Select-User" when a team member
// is impersonated, and whatever the header function gives (the path-root header).
//
// Error forms (the error handler, ErrorFromResponse): status 409 is an endpoint error whose text
// is "error_summary" and which keeps the "error" union (APIError, tested with HasPathTag); 429 is
// a RateLimitError with the "retry_after" seconds of "error" (or, when the body is not JSON, the
// body as text, the reason "too_many_requests" and the "Retry-After" header); 400 and 500 carry
// the body as their text; any other status the "error_summary" (the body when there is none).
//
// Thread-safety: a Client is immutable after construction and may be used from many threads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/rest/rest.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::dropbox::api {

// An error reply of an endpoint.
class APIError final : public ErrorNode {
 public:
  APIError(int status, std::string text, jsonw::Json error)
      : status_(status), text_(std::move(text)), error_(std::move(error)) {}
  std::string Message() const override { return text_; }
  int status() const { return status_; }
  // The decoded "error" union (null when the reply had none).
  const jsonw::Json& error() const { return error_; }

 private:
  int status_;
  std::string text_;
  jsonw::Json error_;
};

// A rate-limit reply (429).
class RateLimitError final : public ErrorNode {
 public:
  RateLimitError(std::string text, std::string reason, int64_t retry_after)
      : text_(std::move(text)), reason_(std::move(reason)), retry_after_(retry_after) {}
  std::string Message() const override { return text_; }
  const std::string& reason() const { return reason_; }
  // Seconds to wait before the next try; 0 when the service named none.
  int64_t retry_after() const { return retry_after_; }

 private:
  std::string text_, reason_;
  int64_t retry_after_;
};

// The error of a reply outside 2xx, in the forms above. Reads and closes the body.
Error ErrorFromResponse(httpclient::Response& resp);

// Whether err itself (not a wrapper around it) is an endpoint error whose "error" union is a path
// lookup error (".tag" "path") with its own ".tag" equal to tag ("not_found",
// "restricted_content"). Wrapped errors are looked through.
bool HasPathTag(const Error& err, std::string_view tag);
// Whether an endpoint error of the chain has the top-level tag and, when given, the inner tag of
// that member: {".tag": "to", "to": {".tag": "conflict"}}.
bool HasTag(const Error& err, std::string_view tag, std::string_view inner = {});

// The "correct_offset" of a 409 "incorrect_offset" answer to an upload session's append (the
// error itself) or finish (under "lookup_failed"): the bytes the session holds. None for any other
// error.
std::optional<uint64_t> CorrectOffset(const Error& err);

// The argument as the header carries it: compact JSON, ASCII only.
std::string HeaderArg(const jsonw::OrderedJson& arg);

// ---- records ----

// One entry of the service: a file, a folder or a deleted entry, by ".tag".
struct Metadata {
  std::string Tag;  // "file", "folder", "deleted"
  std::string Name;
  std::string PathDisplay;
  std::string PathLower;
  std::string ID;
  uint64_t Size = 0;     // files
  Time ClientModified;   // files
  std::string ContentHash;  // files; may be absent
  bool IsFile() const { return Tag == "file"; }
  bool IsFolder() const { return Tag == "folder"; }
};
// Throws (as nlohmann's conversions do) on values of the wrong type; a time that does not parse
// is an error too.
void from_json(const jsonw::Json& j, Metadata& v);

struct ListFolderResult {
  std::vector<Metadata> Entries;
  std::string Cursor;
  bool HasMore = false;
};
void from_json(const jsonw::Json& j, ListFolderResult& v);

// Decodes a JSON value into a record; a mismatch gives "json: <what>".
template <class T>
Result<T> Decode(const jsonw::Json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
}

// The time text of "client_modified": RFC 3339 in UTC, whole seconds, "Z".
std::string FormatTime(Time t);

// ---- the client ----

struct Endpoints {
  std::string api;      // RPC calls: <api>/2/<endpoint>
  std::string content;  // content calls
};

class Client {
 public:
  using HeaderFn = std::function<std::map<std::string, std::string>()>;
  // srv: the REST client over the authorising HTTP client, with ErrorFromResponse as its error
  // handler. select_user: the member id sent as "Dropbox-API-Select-User" (empty: none).
  Client(std::shared_ptr<rest::Client> srv, Endpoints endpoints, HeaderFn headers, std::string select_user);

  // An RPC call; arg nullptr sends no body. The result is decoded when result is not null.
  rest::CallResult RPC(const Context& ctx, const std::string& endpoint, const jsonw::OrderedJson* arg,
                       jsonw::Json* result) const;
  // A download: the answer with its open body (the caller reads and closes it). extra: headers
  // added to the request (a "Range").
  rest::CallResult Download(const Context& ctx, const std::string& endpoint, const jsonw::OrderedJson& arg,
                            const std::map<std::string, std::string>& extra) const;
  // An upload of size bytes (0: an empty body) read from body; the JSON result decoded.
  rest::CallResult Upload(const Context& ctx, const std::string& endpoint, const jsonw::OrderedJson& arg,
                          io::Reader& body, int64_t size, jsonw::Json* result) const;

 private:
  std::map<std::string, std::string> headers() const;

  std::shared_ptr<rest::Client> srv_;
  Endpoints endpoints_;
  HeaderFn header_fn_;
  std::string select_user_;
};

}  // namespace zorvex::backend::dropbox::api
