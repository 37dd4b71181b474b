#pragma once
// A small client of the Amazon Drive REST API: the account calls, nodes (files and folders, each
// with one or more parents), downloads, streamed multipart uploads and the changes feed.
//
//   api::Client c(http);                       // the caller's (authorising) HTTP client
//   auto ep = c.Account.GetEndpoints(ctx);      // moves both base URLs to the account's own
//   auto root = c.Nodes.GetRoot(ctx);
//   auto f = root.value.Put(ctx, reader, "name");
//
// Every call is one exchange (no retries: the caller runs each inside its pacer) and gives back,
// besides its value, the HTTP response whenever an exchange took place (also with most errors, so
// retry rules can read the status) and an error. A status outside 200-299 becomes the error of
// CheckResponse: "HTTP code %v: %q: response body: %q" (or "...: no response body").
//
// Temporary links authorise whoever holds one: errors of the temporary-link download name the
// link as "<temporary link>".
//
// Thread-safety: a Client may be used by many threads at once once GetEndpoints has run (it writes
// the base URLs without a lock). A Node (and its File/Folder views) is used by one thread at a
// time; so is a NodeListOptions record, which holds paging state.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/concurrency/channel.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::amazonclouddrive::api {

inline constexpr const char* kDefaultMetadataURL = "https://drive.amazonaws.com/drive/v1/";
inline constexpr const char* kDefaultContentURL = "https://content-na.drive.amazonaws.com/cdproxy/";
inline constexpr const char* kDefaultUserAgent = "zorvex-clouddrive/1.0";

// The response of an exchange; null when none took place. Its body is closed unless the call says
// it is left open for the caller.
using Response = std::shared_ptr<httpclient::Response>;

// (response, error).
struct Outcome {
  Response resp;
  Error err;
};

// (value, response, error); the value is meaningful only without an error.
template <class T>
struct Fetched {
  T value{};
  Response resp;
  Error err;
};

class Client;
class NodesService;
struct Node;
class File;
class Folder;
using NodePtr = std::shared_ptr<Node>;

// ---- request core ----

// A request body: none, a stream sent unchanged (no declared length), or a record sent as one JSON
// value and a line feed ("<", ">" and "&" in texts as \u escapes) with its length.
struct Body {
  std::unique_ptr<io::Reader> stream;
  std::optional<jsonw::OrderedJson> json;

  static Body None() { return {}; }
  static Body Stream(std::unique_ptr<io::Reader> r) {
    Body b;
    b.stream = std::move(r);
    return b;
  }
  static Body JSON(jsonw::OrderedJson j) {
    Body b;
    b.json = std::move(j);
    return b;
  }
};

// What Do does with a successful body: leave it open (none), copy it into a sink, or decode one
// JSON value and hand it to a record decoder.
struct Target {
  io::Writer* sink = nullptr;
  std::function<Error(const jsonw::Json&)> record;

  static Target None() { return {}; }
  static Target Sink(io::Writer& w) { return Target{&w, nullptr}; }
  static Target Record(std::function<Error(const jsonw::Json&)> fn) { return Target{nullptr, std::move(fn)}; }
  bool empty() const { return sink == nullptr && !record; }
};

// Nil for a status of 200-299; otherwise reads the rest of the body (not closing it) and returns
// "HTTP code %v: %q: " + "response body: %q" (the body trimmed of Unicode white space) or
// "no response body" when it is empty or cannot be read.
Error CheckResponse(httpclient::Response& resp);

// One field of an options record as the query encoder sees it.
struct QueryField {
  std::string tag;
  std::string value;     // the text form (numbers in decimal)
  bool omit_empty = false;
  bool zero = false;     // the field holds its zero value
};
// The parameters of fields, leaving out the omit-when-empty fields at their zero value.
std::map<std::string, std::vector<std::string>> EncodeQuery(std::span<const QueryField> fields);

// ---- account ----

struct AccountEndpoints {
  bool CustomerExists = false;
  std::string ContentURL;
  std::string MetadataURL;
};
struct AccountInfo {
  std::optional<std::string> TermsOfUse;
  std::optional<std::string> Status;
};
struct AccountQuota {
  std::optional<uint64_t> Quota;
  std::optional<Time> LastCalculated;
  std::optional<uint64_t> Available;
};
struct UsageNumbers {
  std::optional<uint64_t> Bytes;
  std::optional<uint64_t> Count;
};
struct CategoryUsage {
  std::optional<UsageNumbers> Total;
  std::optional<UsageNumbers> Billable;
};
struct AccountUsage {
  std::optional<Time> LastCalculated;
  std::optional<CategoryUsage> Other, Doc, Photo, Video;
};

class AccountService {
 public:
  explicit AccountService(Client* c) : client_(c) {}
  // GET account/endpoint; a non-empty URL of the answer that parses as an absolute URL becomes
  // the client's base (a bad one is ignored).
  Fetched<AccountEndpoints> GetEndpoints(const Context& ctx);
  Fetched<AccountInfo> GetInfo(const Context& ctx);
  Fetched<AccountQuota> GetQuota(const Context& ctx);
  Fetched<AccountUsage> GetUsage(const Context& ctx);

 private:
  Client* client_;
};

// ---- nodes ----

// "Node not found"; compare with ==.
Error ErrorNodeNotFound();

struct NodeContentProperties {
  std::optional<uint64_t> Size;
  std::optional<std::string> Md5;
  std::optional<std::string> ContentType;
};

// The listing options; the public fields become the query of a listing.
struct NodeListOptions {
  uint64_t Limit = 0;      // "limit", not sent when 0
  std::string Filters;     // "filters", not sent when empty
  std::string Sort;        // "sort"
  std::string StartToken;  // "startToken"

  // Set once the last page has been read; a record is not reset.
  bool ReachedEnd() const { return reached_end_; }
  std::vector<QueryField> QueryFields() const;

 private:
  friend class NodesService;
  bool reached_end_ = false;
};

// A file, a folder or another kind of item. Nodes the library returns are bound to the service
// they came through; every call on a node goes through that service's client.
struct Node {
  std::optional<std::string> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Kind;
  std::optional<std::string> ModifiedDate;
  std::vector<std::string> Parents;
  std::optional<std::string> Status;
  std::optional<NodeContentProperties> ContentProperties;
  std::string TempURL;  // "tempLink"
  NodesService* service = nullptr;

  bool IsFile() const { return Kind && *Kind == "FILE"; }
  bool IsFolder() const { return Kind && *Kind == "FOLDER"; }

  // Fills TempURL with GET nodes/ID?tempLink=true unless it is set already (no request then).
  // "Couldn't read TempURL" when the answer has no link.
  Outcome GetTempURL(const Context& ctx);
  // The node's JSON as the service sends it, re-indented by four blanks per level.
  Result<std::string> GetMetadata(const Context& ctx);
  // PATCH nodes/ID {"name"}: the node as the service returns it, a new node.
  Fetched<NodePtr> Rename(const Context& ctx, const std::string& name);
  Outcome Trash(const Context& ctx);
  Fetched<NodePtr> Restore(const Context& ctx);
  // POST nodes/NEW/children {"fromParent","childId"}; Parents becomes [new_parent].
  Outcome ReplaceParent(const Context& ctx, const std::string& old_parent, const std::string& new_parent);
  // PUT nodes/PARENT/children/ID; the parent is appended to Parents.
  Outcome AddParent(const Context& ctx, const std::string& parent);
  // DELETE nodes/PARENT/children/ID; the first equal entry of Parents is taken out.
  Outcome RemoveParent(const Context& ctx, const std::string& parent);

 private:
  Outcome changeParents(const Context& ctx, const std::string& parent, bool add);
};

// Decodes a node record (unbound). Wrong types give an error naming the key.
Error DecodeNode(const jsonw::Json& j, Node& n);

NodePtr NodeFromId(const std::string& id, NodesService* service);
Folder FolderFromId(const std::string& id, NodesService* service);

// text with a backslash before each of + - & | ! ( ) { } [ ] ^ ' " ~ * ? : \ and the blank.
std::string EscapeForFilter(std::string_view text);

// A file node (a reference to the node, not a copy).
class File {
 public:
  File() = default;
  explicit File(NodePtr n) : node(std::move(n)) {}
  NodePtr node;
  Node* operator->() const { return node.get(); }

  // GET content/nodes/ID/content with the headers (name to one value, canonical names) after
  // User-Agent. On success resp->body is the open content stream: the caller reads and closes it.
  Outcome OpenHeaders(const Context& ctx, const std::map<std::string, std::string>& headers);
  Outcome Open(const Context& ctx) { return OpenHeaders(ctx, {}); }
  // GetTempURL, then GET of the link itself through http (not the library's client), with
  // User-Agent and the headers. The status is not examined: any response is returned, body open.
  Outcome OpenTempURLHeaders(const Context& ctx, const fshttp::Doer& http,
                             const std::map<std::string, std::string>& headers);
  Outcome OpenTempURL(const Context& ctx, const fshttp::Doer& http) { return OpenTempURLHeaders(ctx, http, {}); }
  // The content into a new file at path, created exclusively (a path that exists fails before any
  // request). On a status failure the new file stays behind, empty.
  Outcome Download(const Context& ctx, const std::string& path);

  // PUT content/nodes/ID/content with the node's Name as the content part's file name.
  Fetched<File> Overwrite(const Context& ctx, io::Reader& content);
  Fetched<File> OverwriteSized(const Context& ctx, io::Reader& content, int64_t /*size*/) {
    return Overwrite(ctx, content);
  }
};

// A folder node (a reference to the node, not a copy).
class Folder {
 public:
  Folder() = default;
  explicit Folder(NodePtr n) : node(std::move(n)) {}
  NodePtr node;
  Node* operator->() const { return node.get(); }

  Fetched<std::vector<NodePtr>> GetChildren(const Context& ctx, NodeListOptions* opts);
  Fetched<std::vector<NodePtr>> GetAllChildren(const Context& ctx, NodeListOptions* opts);
  // The child of that name: ErrorNodeNotFound, or "Too many nodes '%s' found (%v)".
  Fetched<NodePtr> GetNode(const Context& ctx, const std::string& name);
  // GetNode, which must give a folder ("Node '%s' is not a folder") or a file ("... not a file").
  Fetched<Folder> GetFolder(const Context& ctx, const std::string& name);
  Fetched<File> GetFile(const Context& ctx, const std::string& name);
  // Follows names downwards: the last may name any kind. On an error the node is the last folder
  // reached.
  struct Walked {
    NodePtr node;
    std::vector<Response> resps;
    Error err;
  };
  Walked WalkNodes(const Context& ctx, std::span<const std::string> names);
  Fetched<Folder> CreateFolder(const Context& ctx, const std::string& name);

  // POST content/nodes?suppress=deduplication with the metadata {"name","kind":"FILE","parents"}.
  Fetched<File> Put(const Context& ctx, io::Reader& content, const std::string& name);
  Fetched<File> PutSized(const Context& ctx, io::Reader& content, int64_t /*size*/, const std::string& name) {
    return Put(ctx, content, name);
  }
  // Put of the local file at path (an open failure is returned with no response).
  Fetched<File> Upload(const Context& ctx, const std::string& path, const std::string& name);
};

// The node seen as what it is: a File, a Folder, or (another kind) the plain node.
using TypedNode = std::variant<NodePtr, File, Folder>;
TypedNode Typed(NodePtr n);

class NodesService {
 public:
  explicit NodesService(Client* c) : client_(c) {}
  Client& client() const { return *client_; }

  // The first folder of "kind:FOLDER AND isRoot:true"; "No root found" when there is none.
  Fetched<Folder> GetRoot(const Context& ctx);
  Fetched<std::vector<NodePtr>> GetNodes(const Context& ctx, NodeListOptions* opts) {
    return listNodes(ctx, "nodes", opts);
  }
  Fetched<std::vector<NodePtr>> GetAllNodes(const Context& ctx, NodeListOptions* opts) {
    return listAllNodes(ctx, "nodes", opts);
  }
  // One page; with opts, advances StartToken or marks the end (a record at its end gives an empty
  // result without a request).
  Fetched<std::vector<NodePtr>> listNodes(const Context& ctx, const std::string& path, NodeListOptions* opts);
  // Every page, in order; the record (a fresh one when null) ends at its end.
  Fetched<std::vector<NodePtr>> listAllNodes(const Context& ctx, const std::string& path, NodeListOptions* opts);

  // The body of every upload: a multipart/form-data form written by a task on the executor into
  // a pipe that is the request body (an empty content is built in memory and sent with its length).
  Fetched<File> putOrOverwrite(const Context& ctx, io::Reader& content, const std::string& method,
                               const std::string& path, const std::string& name, const std::string& metadata);

 private:
  Client* client_;
};

// ---- changes ----

struct ChangesOptions {
  std::string Checkpoint;
  int64_t ChunkSize = 0;
  int64_t MaxNodes = 0;
  bool IncludePurged = false;  // sent as the string "true"
};
jsonw::OrderedJson ChangesOptionsJSON(const ChangesOptions* o);

struct ChangeSet {
  std::string Checkpoint;
  std::vector<Node> Nodes;  // records only, not bound
  bool Reset = false;
  int64_t StatusCode = 0;
  bool End = false;
};
// Decodes one change set from its JSON text (null gives an empty one); unknown keys are skipped,
// wrong types and malformed text are errors.
Error DecodeChangeSet(std::string_view text, ChangeSet& cs);

class ChangesService {
 public:
  explicit ChangesService(Client* c) : client_(c) {}
  // fn gets each change set and its decoding failure, in order; an error it returns ends the
  // feed with it. The body is decoded one value at a time.
  using ChangeSetFn = std::function<Error(ChangeSet cs, Error decode_err)>;
  Outcome GetChangesFunc(const Context& ctx, const ChangesOptions* opts, const ChangeSetFn& fn);
  Fetched<std::vector<ChangeSet>> GetChanges(const Context& ctx, const ChangesOptions* opts);
  // Sends every change set on ch (waiting until taken) and closes ch when it returns.
  Outcome GetChangesChan(const Context& ctx, const ChangesOptions* opts, Channel<ChangeSet>& ch);

 private:
  Client* client_;
};

// ---- client ----

class Client {
 public:
  // With no HTTP client the process-wide one is used.
  explicit Client(std::shared_ptr<const fshttp::Doer> http = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string MetadataURL = kDefaultMetadataURL;
  std::string ContentURL = kDefaultContentURL;
  std::string UserAgent = kDefaultUserAgent;
  AccountService Account{this};
  NodesService Nodes{this};
  ChangesService Changes{this};

  Result<httpclient::Request> NewMetadataRequest(std::string method, std::string_view path, Body body = {}) const {
    return newRequest(MetadataURL, std::move(method), path, std::move(body));
  }
  Result<httpclient::Request> NewContentRequest(std::string method, std::string_view path, Body body = {}) const {
    return newRequest(ContentURL, std::move(method), path, std::move(body));
  }
  // path resolved against base (RFC 3986); sets User-Agent when not empty, never Content-Type.
  Result<httpclient::Request> newRequest(std::string_view base, std::string method, std::string_view path,
                                         Body body) const;
  // Sends req, judges the status and handles the body as target says. Without a target a
  // successful body is left open and a failed one closed; with one, the body is closed on return.
  Outcome Do(const Context& ctx, httpclient::Request req, const Target& target = {}) const;

  const fshttp::Doer& http() const { return *http_; }

 private:
  std::shared_ptr<const fshttp::Doer> http_;
};

// path with its whole query replaced by the record's parameters (form-encoded, sorted); the path
// unchanged when opts is null.
Result<std::string> addOptions(std::string_view path, const NodeListOptions* opts);

namespace internal {
// Reads one JSON value at a time from a stream (white space between values), holding no more
// than one value. Next gives the value's text, nothing at a clean end between values, or
// "unexpected EOF" for a value cut short (or the stream's own error).
class ValueStream {
 public:
  explicit ValueStream(io::Reader& r) : r_(r) {}
  Result<std::optional<std::string>> Next();

 private:
  Error fill();
  io::Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error err_;
};
// The upload form's boundary: 60 hexadecimal digits from 30 random bytes.
Result<std::string> NewBoundary();
// A file name for the content part's disposition: '\' and '"' preceded by '\'.
std::string EscapeQuotes(std::string_view s);
}  // namespace internal

}  // namespace zorvex::backend::amazonclouddrive::api
