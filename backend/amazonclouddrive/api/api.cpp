/*
 * Client for a cloud drive's REST interface: it builds metadata and content requests, sends them,
 * and turns JSON answers into account records, nodes, folders and files. Typed calls go through
 * fetch, which hands a decoder to Client::Do; Do checks the status, cuts one JSON value off the
 * body with ValueStream, and runs the decoder on it. Nodes carry a raw pointer to the NodesService
 * that made them and use it for follow-up calls, so the service must outlive them. Listings keep
 * their position in the caller's NodeListOptions, which therefore changes from page to page.
 */
#include "backend/amazonclouddrive/api/api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/config_info.h"
#include "fs/rest/jsonrec.h"
#include "fs/rest/url.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::amazonclouddrive::api {

using jsonw::Json;
using jsonw::OrderedJson;

// ---- JSON field decoding: absent or null keys leave the field unset; a wrong type is an error ----

namespace {

// Gives the type word used in decode errors; whatever fits none of the tests is reported as null.
const char* typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error wrongType(const Json& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into field %q of type %s", typeName(v), key, want);
}

using rest::json::Field;

// The optional overload lets a caller tell a missing key from an empty string: out stays
// disengaged for the first and holds "" for the second.
Error getText(const Json& j, const char* key, std::optional<std::string>& out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

// Goes through the optional overload so that a missing key keeps whatever out already held instead
// of clearing it.
Error getText(const Json& j, const char* key, std::string& out) {
  std::optional<std::string> t;
  ZX_RETURN_IF_ERROR(getText(j, key, t));
  if (t) out = std::move(*t);
  return {};
}

Error getUnsigned(const Json& j, const char* key, std::optional<uint64_t>& out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  // Stricter than a plain number test: 5 passes, while -5 and 5.0 are rejected, so get never has
  // to wrap or truncate.
  if (!v->is_number_unsigned()) return wrongType(*v, key, "uint64");
  out = v->get<uint64_t>();
  return {};
}

Error getBool(const Json& j, const char* key, bool& out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongType(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Error getTime(const Json& j, const char* key, std::optional<Time>& out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(*v, key, "time");
  auto t = Time::ParseRFC3339(v->get<std::string>());
  if (!t) return Errorf("parsing time %q as RFC 3339 in field %q", v->get<std::string>(), key);
  out = *t;
  return {};
}

// Appends to out without clearing it. A null key is skipped, but a null inside the array is a type
// error, and the elements before a bad one have been added by then.
Error getTexts(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return wrongType(*v, key, "[]string");
  for (const auto& e : *v) {
    if (!e.is_string()) return wrongType(e, key, "string");
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Null passes as well as an object: a reply of plain null then decodes to a record with its fields
// left unset, not to an error.
Error needObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return Errorf("json: cannot unmarshal %s into %s", typeName(j), what);
}

Error decodeUsageNumbers(const Json& j, const char* key, std::optional<UsageNumbers>& out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  ZX_RETURN_IF_ERROR(needObject(*v, key));
  // Filled in a local first, so out is set only when both numbers decode. An empty object gives an
  // engaged out with both numbers unset, whereas a missing key leaves out disengaged.
  UsageNumbers u;
  ZX_RETURN_IF_ERROR(getUnsigned(*v, "bytes", u.Bytes));
  ZX_RETURN_IF_ERROR(getUnsigned(*v, "count", u.Count));
  out = u;
  return {};
}

// Same pattern one level up: an error in either nested block leaves out as it was.
Error decodeCategory(const Json& j, const char* key, std::optional<CategoryUsage>& out) {
  const Json* v = Field(j, key);
  if (v == nullptr) return {};
  ZX_RETURN_IF_ERROR(needObject(*v, key));
  CategoryUsage c;
  ZX_RETURN_IF_ERROR(decodeUsageNumbers(*v, "total", c.Total));
  ZX_RETURN_IF_ERROR(decodeUsageNumbers(*v, "billable", c.Billable));
  out = c;
  return {};
}

// Runs a request with a record target decoded by dec into a fresh value.
template <class T, class Dec>
Fetched<T> fetch(const Context& ctx, const Client& c, Result<httpclient::Request> req, Dec dec) {
  Fetched<T> out;
  // A request that could not be built arrives here as an error and is passed on, so callers can
  // nest the New...Request call without testing it first.
  if (!req) {
    out.err = req.error();
    return out;
  }
  // The decoder writes into this local through the lambda's reference, which holds because Do runs
  // the decoder before it returns. A decode that fails halfway leaves its partial fields here, and
  // out.value stays default.
  T value{};
  Outcome o = c.Do(ctx, std::move(*req), Target::Record([&](const Json& j) { return dec(j, value); }));
  out.resp = std::move(o.resp);
  out.err = std::move(o.err);
  if (!out.err) out.value = std::move(value);
  return out;
}

// The error of a transport or of a reply for a request to a temporary link, without the link.
Error hideLink(Error err, const std::string& link) {
  // Without an error or a link there is nothing to replace; the empty link must stop here because
  // find would match it at each position.
  if (!err || link.empty()) return err;
  std::string msg = err.Message();
  bool found = false;
  for (size_t at = msg.find(link); at != std::string::npos; at = msg.find(link, at)) {
    msg.replace(at, link.size(), "<temporary link>");
    found = true;
  }
  // A message that never held the link goes back as the same error, unwrapped.
  if (!found) return err;
  return errors::WithCause(std::move(msg), err);
}

}  // namespace

// ---- request core ----

Error CheckResponse(httpclient::Response& resp) {
  // Success is the whole 200 to 299 range. For other codes the body is read into the message but
  // not closed; closing is left to Do.
  if (resp.status_code >= 200 && resp.status_code <= 299) return {};
  std::string text;
  if (resp.body) {
    auto all = io::ReadAll(*resp.body);
    // A body that cannot be read is treated like an empty one, so the status code is still
    // reported rather than the read error.
    if (all) text = std::string(strings::TrimUnicodeSpace(*all));
  }
  std::string msg = gofmt::Sprintf("HTTP code %v: %q: ", resp.status_code, resp.status);
  if (!text.empty()) {
    msg += gofmt::Sprintf("response body: %q", text);
  } else {
    msg += "no response body";
  }
  return errors::New(std::move(msg));
}

// Groups values by tag, so fields sharing a tag become several values of one key in their given
// order. A field is dropped only if it is both marked omit_empty and zero.
std::map<std::string, std::vector<std::string>> EncodeQuery(std::span<const QueryField> fields) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : fields) {
    if (f.omit_empty && f.zero) continue;
    out[f.tag].push_back(f.value);
  }
  return out;
}

// The four fields are all omitted when zero: a Limit of 0 sends no limit, and an empty StartToken
// asks for the first page.
std::vector<QueryField> NodeListOptions::QueryFields() const {
  return {
      {"limit", std::to_string(Limit), true, Limit == 0},
      {"filters", Filters, true, Filters.empty()},
      {"sort", Sort, true, Sort.empty()},
      {"startToken", StartToken, true, StartToken.empty()},
  };
}

// Puts the options in place of any query the path already has and keeps its fragment. With a Limit
// of 5 and nothing else set, "nodes?x=1#top" becomes "nodes?limit=5#top". A null opts returns the
// path untouched, old query included.
Result<std::string> addOptions(std::string_view path, const NodeListOptions* opts) {
  if (opts == nullptr) return std::string(path);
  ZX_RETURN_IF_ERROR(rest::internal::CheckURL(path));
  std::string_view rest = path;
  std::string fragment;
  // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  auto fields = opts->QueryFields();
  std::string query = rest::EncodeValues(EncodeQuery(fields));
  std::string out(rest);
  if (!query.empty()) out += "?" + query;
  return out + fragment;
}

// A null http is replaced by a client made from the global configuration, so http_ is set from
// here on and Do can use it unchecked.
Client::Client(std::shared_ptr<const fshttp::Doer> http) : http_(std::move(http)) {
  if (!http_) http_ = fshttp::NewClient(*fs::GetConfig());
}

// Joins path onto base and attaches the body. A JSON body wins if a stream is set too; with
// neither, the request has no body.
Result<httpclient::Request> Client::newRequest(std::string_view base, std::string method, std::string_view path,
                                               Body body) const {
  ZX_RETURN_IF_ERROR(rest::internal::CheckURL(path));
  ZX_ASSIGN_OR_RETURN(std::string url, rest::URLJoin(base, path));
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (body.json) {
    std::string text;
    ZX_RETURN_IF_ERROR(jsonw::AppendTo(text, *body.json));
    // The newline is added before the size is taken, so content_length counts it; the other way
    // round the announced length would be one byte short.
    text += "\n";
    req.content_length = static_cast<int64_t>(text.size());
    req.body = std::make_unique<io::StringReader>(std::move(text));
  } else if (body.stream) {
    req.body = std::move(body.stream);
    // The stream's size is not known here, and -1 stands for that.
    req.content_length = -1;
  }
  if (!UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
  return req;
}

// Sends the request and disposes of the body by target. An empty target leaves an open body for
// the caller to close on success; a sink receives the whole body; a record target gets the first
// JSON value, and whatever follows it is ignored. The response is returned along with the error
// once one has arrived, so callers can still look at its status.
Outcome Client::Do(const Context& ctx, httpclient::Request req, const Target& target) const {
  auto res = http_->Do(ctx, std::move(req));
  if (!res) return {nullptr, res.error()};
  auto resp = std::make_shared<httpclient::Response>(std::move(*res));
  // Closes the body on each way out when there is a target. It is declared after resp, so it is
  // destroyed first and its reference is still valid.
  struct Closer {
    const Target& t;
    httpclient::Response& r;
    ~Closer() {
      if (!t.empty() && r.body) r.body->Close().Ignore();
    }
  } closer{target, *resp};
  if (Error err = CheckResponse(*resp)) {
    // The closer skips empty targets, so a failed status has to close the body here. Callers
    // without a target therefore own a body only when err is unset.
    if (target.empty() && resp->body) resp->body->Close().Ignore();
    return {resp, err};
  }
  if (target.empty()) return {resp, Error()};
  if (target.sink != nullptr) {
    auto n = io::Copy(*target.sink, *resp->body);
    if (!n) return {resp, n.error()};
    return {resp, Error()};
  }
  internal::ValueStream values(*resp->body);
  auto next = values.Next();
  if (!next) return {resp, next.error()};
  // No value at all, as with an empty or blank body, is reported as end of file, because a record
  // was expected.
  if (!*next) return {resp, io::ErrEOF()};
  auto j = jsonw::Parse(**next);
  if (!j) return {resp, j.error()};
  return {resp, target.record(*j)};
}

// ---- account ----

Fetched<AccountEndpoints> AccountService::GetEndpoints(const Context& ctx) {
  // Besides returning the endpoints, this changes the shared client, so it belongs before the
  // calls that should use the account's own addresses.
  auto out = fetch<AccountEndpoints>(ctx, *client_, client_->NewMetadataRequest("GET", "account/endpoint"),
                                     [](const Json& j, AccountEndpoints& e) -> Error {
                                       ZX_RETURN_IF_ERROR(needObject(j, "AccountEndpoints"));
                                       ZX_RETURN_IF_ERROR(getBool(j, "customerExists", e.CustomerExists));
                                       ZX_RETURN_IF_ERROR(getText(j, "contentUrl", e.ContentURL));
                                       return getText(j, "metadataUrl", e.MetadataURL);
                                     });
  if (out.err) return out;
  // A base address is replaced only by a non-empty one that URLJoin accepts; otherwise the client
  // keeps the one it has. The two are judged separately, so one may change without the other.
  auto absolute = [](const std::string& u) { return !u.empty() && rest::URLJoin(u, "").ok(); };
  if (absolute(out.value.MetadataURL)) client_->MetadataURL = out.value.MetadataURL;
  if (absolute(out.value.ContentURL)) client_->ContentURL = out.value.ContentURL;
  return out;
}

Fetched<AccountInfo> AccountService::GetInfo(const Context& ctx) {
  return fetch<AccountInfo>(ctx, *client_, client_->NewMetadataRequest("GET", "account/info"),
                            [](const Json& j, AccountInfo& a) -> Error {
                              ZX_RETURN_IF_ERROR(needObject(j, "AccountInfo"));
                              ZX_RETURN_IF_ERROR(getText(j, "termsOfUse", a.TermsOfUse));
                              return getText(j, "status", a.Status);
                            });
}

Fetched<AccountQuota> AccountService::GetQuota(const Context& ctx) {
  return fetch<AccountQuota>(ctx, *client_, client_->NewMetadataRequest("GET", "account/quota"),
                             [](const Json& j, AccountQuota& q) -> Error {
                               ZX_RETURN_IF_ERROR(needObject(j, "AccountQuota"));
                               ZX_RETURN_IF_ERROR(getUnsigned(j, "quota", q.Quota));
                               ZX_RETURN_IF_ERROR(getTime(j, "lastCalculated", q.LastCalculated));
                               return getUnsigned(j, "available", q.Available);
                             });
}

Fetched<AccountUsage> AccountService::GetUsage(const Context& ctx) {
  return fetch<AccountUsage>(ctx, *client_, client_->NewMetadataRequest("GET", "account/usage"),
                             [](const Json& j, AccountUsage& u) -> Error {
                               ZX_RETURN_IF_ERROR(needObject(j, "AccountUsage"));
                               ZX_RETURN_IF_ERROR(getTime(j, "lastCalculated", u.LastCalculated));
                               ZX_RETURN_IF_ERROR(decodeCategory(j, "other", u.Other));
                               ZX_RETURN_IF_ERROR(decodeCategory(j, "doc", u.Doc));
                               ZX_RETURN_IF_ERROR(decodeCategory(j, "photo", u.Photo));
                               return decodeCategory(j, "video", u.Video);
                             });
}

// ---- value stream ----

namespace internal {

// Appends up to 32 KiB to buf_ after dropping the consumed front. Scans in Next survive this
// because they count from pos_, and the byte at pos_ moves to index 0 together with pos_ itself.
Error ValueStream::fill() {
  if (eof_) return err_;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + 32 * 1024);
  auto r = r_.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf_.data() + old), buf_.size() - old));
  // Shrinks back to what was really read, so the unused zero bytes are never scanned as input.
  buf_.resize(old + r.n);
  if (r.err) {
    // Any error ends reading, but only one other than end of file is kept in err_. If bytes came
    // with it, success is returned so that Next can use them first; the error surfaces once they
    // run out.
    eof_ = true;
    if (r.err != io::ErrEOF()) err_ = r.err;
    if (r.n == 0) return err_;
  }
  return {};
}

// Returns the text of the next JSON value, or an empty optional at a clean end. It finds only
// where a value stops: brackets are counted without matching their kinds, so "{]" comes out as one
// value and is left for the parser to reject.
Result<std::optional<std::string>> ValueStream::Next() {
  // Skip the white space between values.
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t' || buf_[pos_] == '\n' || buf_[pos_] == '\r')) {
      ++pos_;
    }
    if (pos_ < buf_.size()) break;
    if (eof_) {
      if (err_) return err_;
      return std::optional<std::string>();
    }
    ZX_RETURN_IF_ERROR(fill());
  }
  // Scan to the end of one value; scan keeps its place across refills (offsets from pos_).
  size_t i = 0;
  int depth = 0;
  bool in_string = false, escape = false, started = false;
  // Copied out because fill may move or reallocate buf_. Numbers, true, false and null have no
  // closing mark, so they are scanned as scalars that run up to a delimiter.
  const char first = buf_[pos_];
  const bool scalar = first != '{' && first != '[' && first != '"';
  for (;;) {
    while (pos_ + i < buf_.size()) {
      const char ch = buf_[pos_ + i];
      ++i;
      if (scalar) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '{' || ch == '[' || ch == '}' ||
            ch == ']' || ch == ',' || ch == ':' || ch == '"') {
          // For "12,3" the scan stops with i at 3 and steps back, giving "12" and leaving the
          // comma. A lone "," has i at 1 and is returned itself; stepping back there would yield
          // an empty value and never advance.
          if (i > 1) --i;  // the delimiter belongs to what follows, unless it is all there is
          std::string v = buf_.substr(pos_, i);
          pos_ += i;
          return std::optional<std::string>(std::move(v));
        }
        continue;
      }
      // Brackets inside strings must not count. In {"a":"}"} the quoted brace is skipped, depth
      // goes 1 then 0 at the last character, and nine characters are returned. The escape flag
      // keeps \" from ending the string.
      if (in_string) {
        if (escape) {
          escape = false;
        } else if (ch == '\\') {
          escape = true;
        } else if (ch == '"') {
          in_string = false;
          // A string at depth 0 is a whole value by itself; one inside an object or array ends no
          // value.
          if (depth == 0) started = true;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        --depth;
        if (depth == 0) started = true;
      }
      if (started && depth == 0 && !in_string) {
        std::string v = buf_.substr(pos_, i);
        pos_ += i;
        return std::optional<std::string>(std::move(v));
      }
    }
    if (eof_) {
      if (err_) return err_;
      // End of input also ends a scalar, so a body of just 42 is complete. An unclosed string,
      // object or array falls through to the unexpected end error.
      if (scalar && i > 0) {
        std::string v = buf_.substr(pos_, i);
        pos_ += i;
        return std::optional<std::string>(std::move(v));
      }
      return io::ErrUnexpectedEOF();
    }
    ZX_RETURN_IF_ERROR(fill());
  }
}

}  // namespace internal

// ---- nodes ----

Error ErrorNodeNotFound() {
  // One static error serves all calls, so callers can compare a result against it to tell a
  // missing node from other failures.
  static const Error e = errors::New("Node not found");
  return e;
}

// Fills n field by field and stops at the first bad one, leaving the earlier fields set. It does
// not touch service, so whoever calls it has to bind the node before its methods are used.
Error DecodeNode(const Json& j, Node& n) {
  ZX_RETURN_IF_ERROR(needObject(j, "Node"));
  ZX_RETURN_IF_ERROR(getText(j, "id", n.Id));
  ZX_RETURN_IF_ERROR(getText(j, "name", n.Name));
  ZX_RETURN_IF_ERROR(getText(j, "kind", n.Kind));
  ZX_RETURN_IF_ERROR(getText(j, "modifiedDate", n.ModifiedDate));
  ZX_RETURN_IF_ERROR(getTexts(j, "parents", n.Parents));
  ZX_RETURN_IF_ERROR(getText(j, "status", n.Status));
  if (const Json* cp = Field(j, "contentProperties")) {
    ZX_RETURN_IF_ERROR(needObject(*cp, "contentProperties"));
    NodeContentProperties p;
    ZX_RETURN_IF_ERROR(getUnsigned(*cp, "size", p.Size));
    ZX_RETURN_IF_ERROR(getText(*cp, "md5", p.Md5));
    ZX_RETURN_IF_ERROR(getText(*cp, "contentType", p.ContentType));
    n.ContentProperties = p;
  }
  return getText(j, "tempLink", n.TempURL);
}

// Makes a node without asking the server: only Id and service are set, so kind, name and parents
// stay unknown.
NodePtr NodeFromId(const std::string& id, NodesService* service) {
  auto n = std::make_shared<Node>();
  n->Id = id;
  n->service = service;
  return n;
}

Folder FolderFromId(const std::string& id, NodesService* service) { return Folder(NodeFromId(id, service)); }

std::string EscapeForFilter(std::string_view text) {
  static constexpr std::string_view kFilterChars = "+-&|!(){}[]^'\"~*?:\\ ";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (kFilterChars.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

// A node that is neither file nor folder comes back as the plain pointer, so callers must test
// which alternative they got. n must not be null.
TypedNode Typed(NodePtr n) {
  if (n->IsFile()) return File(std::move(n));
  if (n->IsFolder()) return Folder(std::move(n));
  return n;
}

namespace {

std::string idOf(const Node& n) { return n.Id.value_or(""); }

// A new node bound to s, decoded from the answer.
Fetched<NodePtr> fetchNode(const Context& ctx, NodesService& s, Result<httpclient::Request> req) {
  auto out = fetch<Node>(ctx, s.client(), std::move(req), [](const Json& j, Node& n) { return DecodeNode(j, n); });
  Fetched<NodePtr> r{nullptr, std::move(out.resp), std::move(out.err)};
  // The value stays null on error; on success the node is bound to s so that its own methods can
  // send requests.
  if (!r.err) {
    r.value = std::make_shared<Node>(std::move(out.value));
    r.value->service = &s;
  }
  return r;
}

// Do without target, then close the body; a close failure is the error.
Outcome doAndClose(const Context& ctx, const Client& c, Result<httpclient::Request> req) {
  if (!req) return {nullptr, req.error()};
  Outcome o = c.Do(ctx, std::move(*req));
  // Do has already closed the body on this path, so closing is needed only after success.
  if (o.err) return o;
  if (o.resp && o.resp->body) o.err = o.resp->body->Close();
  return o;
}

}  // namespace

Outcome Node::GetTempURL(const Context& ctx) {
  // A link fetched earlier is reused without a request, and the outcome then has no response;
  // callers must not count on resp being set.
  if (!TempURL.empty()) return {};
  auto f = fetchNode(ctx, *service, service->client().NewMetadataRequest("GET", gofmt::Sprintf("nodes/%s?tempLink=true", idOf(*this))));
  if (f.err) return {f.resp, f.err};
  if (f.value->TempURL.empty()) return {f.resp, errors::New("Couldn't read TempURL")};
  // Only the link is taken over from the fetched copy; the other fields of this node are not
  // refreshed.
  TempURL = f.value->TempURL;
  return {f.resp, Error()};
}

// Captures the reply as raw text and reformats it instead of going through DecodeNode, so fields
// that Node does not hold are kept too. The ordered parse keeps the keys in the server's order.
Result<std::string> Node::GetMetadata(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(auto req, service->client().NewMetadataRequest("GET", gofmt::Sprintf("nodes/%s?tempLink=true", idOf(*this))));
  io::StringWriter buf;
  Outcome o = service->client().Do(ctx, std::move(req), Target::Sink(buf));
  if (o.err) return o.err;
  ZX_ASSIGN_OR_RETURN(auto j, jsonw::ParseOrdered(buf.str()));
  jsonw::Options opt;
  opt.indent = "    ";
  return jsonw::Marshal(j, opt);
}

// The renamed node is a new object built from the reply; this one keeps its old Name.
Fetched<NodePtr> Node::Rename(const Context& ctx, const std::string& name) {
  OrderedJson body;
  body["name"] = name;
  return fetchNode(ctx, *service,
                   service->client().NewMetadataRequest("PATCH", gofmt::Sprintf("nodes/%s", idOf(*this)), Body::JSON(body)));
}

Outcome Node::Trash(const Context& ctx) {
  return doAndClose(ctx, service->client(), service->client().NewMetadataRequest("PUT", gofmt::Sprintf("trash/%s", idOf(*this))));
}

Fetched<NodePtr> Node::Restore(const Context& ctx) {
  return fetchNode(ctx, *service,
                   service->client().NewMetadataRequest("POST", gofmt::Sprintf("trash/%s/restore", idOf(*this))));
}

// The new parent goes in the path, the old one and the child in the body. Parents is rewritten
// only after the server accepted the move and the body closed without error.
Outcome Node::ReplaceParent(const Context& ctx, const std::string& old_parent, const std::string& new_parent) {
  OrderedJson body;
  body["fromParent"] = old_parent;
  body["childId"] = idOf(*this);
  Outcome o = doAndClose(ctx, service->client(),
                         service->client().NewMetadataRequest("POST", gofmt::Sprintf("nodes/%s/children", new_parent),
                                                              Body::JSON(body)));
  if (!o.err) Parents = {new_parent};
  return o;
}

Outcome Node::AddParent(const Context& ctx, const std::string& parent) { return changeParents(ctx, parent, true); }
Outcome Node::RemoveParent(const Context& ctx, const std::string& parent) { return changeParents(ctx, parent, false); }

// Shared by AddParent and RemoveParent, which differ in the HTTP method and in how Parents
// follows. Parents changes only after success, and removing a parent that is not in the list
// leaves it alone.
Outcome Node::changeParents(const Context& ctx, const std::string& parent, bool add) {
  Outcome o = doAndClose(ctx, service->client(),
                         service->client().NewMetadataRequest(add ? "PUT" : "DELETE",
                                                              gofmt::Sprintf("nodes/%s/children/%s", parent, idOf(*this))));
  if (o.err) return o;
  if (add) {
    Parents.push_back(parent);
  } else if (auto it = std::find(Parents.begin(), Parents.end(), parent); it != Parents.end()) {
    Parents.erase(it);
  }
  return o;
}

// ---- listings ----

Fetched<std::vector<NodePtr>> NodesService::listNodes(const Context& ctx, const std::string& path, NodeListOptions* opts) {
  Fetched<std::vector<NodePtr>> out;
  // After the last page, further calls give an empty list with no request, no response and no
  // error; listAllNodes relies on this to stop.
  if (opts != nullptr && opts->reached_end_) return out;
  auto p = addOptions(path, opts);
  if (!p) {
    out.err = p.error();
    return out;
  }
  struct Page {
    std::optional<uint64_t> count;
    std::optional<std::string> next;
    std::vector<NodePtr> data;
  };
  auto page = fetch<Page>(ctx, *client_, client_->NewMetadataRequest("GET", *p), [](const Json& j, Page& pg) -> Error {
    ZX_RETURN_IF_ERROR(needObject(j, "page"));
    ZX_RETURN_IF_ERROR(getUnsigned(j, "count", pg.count));
    ZX_RETURN_IF_ERROR(getText(j, "nextToken", pg.next));
    if (const Json* d = Field(j, "data")) {
      if (!d->is_array()) return wrongType(*d, "data", "[]Node");
      for (const auto& e : *d) {
        auto n = std::make_shared<Node>();
        ZX_RETURN_IF_ERROR(DecodeNode(e, *n));
        pg.data.push_back(std::move(n));
      }
    }
    return {};
  });
  out.resp = std::move(page.resp);
  out.err = std::move(page.err);
  if (out.err) return out;
  // opts is advanced only after the page decoded, so a failed call can be repeated with the same
  // opts for the same page.
  if (opts != nullptr) {
    if (page.value.next) {
      opts->StartToken = *page.value.next;
    } else {
      opts->reached_end_ = true;
    }
  }
  for (auto& n : page.value.data) n->service = this;
  out.value = std::move(page.value.data);
  return out;
}

// Calls listNodes until it gives an empty page. With two pages of nodes the third call sends
// nothing, as the second page had no token and set reached_end_. A caller's opts sets the starting
// position and is left used up.
Fetched<std::vector<NodePtr>> NodesService::listAllNodes(const Context& ctx, const std::string& path,
                                                         NodeListOptions* opts) {
  NodeListOptions fresh;
  if (opts == nullptr) opts = &fresh;
  Fetched<std::vector<NodePtr>> out;
  out.value.reserve(200);
  for (;;) {
    auto page = listNodes(ctx, path, opts);
    if (page.err) {
      // The nodes of earlier pages stay in out.value next to the error. On success resp is left
      // unset, since several responses may lie behind the list.
      out.resp = std::move(page.resp);
      out.err = std::move(page.err);
      return out;
    }
    if (page.value.empty()) break;
    for (auto& n : page.value) out.value.push_back(std::move(n));
  }
  return out;
}

// Lists with a filter for the root folder and takes the first match; an empty page is turned into
// an error, so a success always carries a node.
Fetched<Folder> NodesService::GetRoot(const Context& ctx) {
  NodeListOptions opts;
  opts.Filters = "kind:FOLDER AND isRoot:true";
  auto page = listNodes(ctx, "nodes", &opts);
  Fetched<Folder> out{Folder(), std::move(page.resp), std::move(page.err)};
  if (out.err) return out;
  if (page.value.empty()) {
    out.err = errors::New("No root found");
    return out;
  }
  out.value = Folder(page.value.front());
  return out;
}

// ---- folders ----

Fetched<std::vector<NodePtr>> Folder::GetChildren(const Context& ctx, NodeListOptions* opts) {
  return node->service->listNodes(ctx, gofmt::Sprintf("nodes/%s/children", idOf(*node)), opts);
}

Fetched<std::vector<NodePtr>> Folder::GetAllChildren(const Context& ctx, NodeListOptions* opts) {
  return node->service->listAllNodes(ctx, gofmt::Sprintf("nodes/%s/children", idOf(*node)), opts);
}

// Looks a name up among this folder's children with a filter query. The name is escaped because a
// quote in it would otherwise end the quoted term. No match gives ErrorNodeNotFound, and several
// matches are an error rather than an arbitrary pick.
Fetched<NodePtr> Folder::GetNode(const Context& ctx, const std::string& name) {
  NodeListOptions opts;
  opts.Filters = "parents:\"" + idOf(*node) + "\" AND name:\"" + EscapeForFilter(name) + "\"";
  auto page = node->service->listNodes(ctx, "nodes", &opts);
  Fetched<NodePtr> out{nullptr, std::move(page.resp), std::move(page.err)};
  if (out.err) return out;
  if (page.value.empty()) {
    out.err = ErrorNodeNotFound();
  } else if (page.value.size() > 1) {
    out.err = Errorf("Too many nodes '%s' found (%v)", name, page.value.size());
  } else {
    out.value = page.value.front();
  }
  return out;
}

Fetched<Folder> Folder::GetFolder(const Context& ctx, const std::string& name) {
  auto n = GetNode(ctx, name);
  Fetched<Folder> out{Folder(), std::move(n.resp), std::move(n.err)};
  if (out.err) return out;
  // The lookup matches by name alone, so the kind is checked afterwards. On failure out.value is
  // still a default Folder and must not be used.
  auto t = Typed(n.value);
  if (auto* f = std::get_if<Folder>(&t)) {
    out.value = *f;
  } else {
    out.err = Errorf("Node '%s' is not a folder", name);
  }
  return out;
}

Fetched<File> Folder::GetFile(const Context& ctx, const std::string& name) {
  auto n = GetNode(ctx, name);
  Fetched<File> out{File(), std::move(n.resp), std::move(n.err)};
  if (out.err) return out;
  auto t = Typed(n.value);
  if (auto* f = std::get_if<File>(&t)) {
    out.value = *f;
  } else {
    out.err = Errorf("Node '%s' is not a file", name);
  }
  return out;
}

// Follows names downwards from this folder. For a, b, c the first two must be folders, while c may
// be of any kind. On failure node is the last folder reached, so a caller can see how far the path
// exists; resps has an entry for each lookup, the failed one included.
Folder::Walked Folder::WalkNodes(const Context& ctx, std::span<const std::string> names) {
  Walked w;
  w.resps.reserve(names.size());
  Folder cur = *this;
  // An empty path means this folder and sends nothing. The return also protects names.back()
  // below, which needs at least one name.
  if (names.empty()) {
    w.node = cur.node;
    return w;
  }
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto f = cur.GetFolder(ctx, names[i]);
    w.resps.push_back(f.resp);
    if (f.err) {
      w.node = cur.node;
      w.err = f.err;
      return w;
    }
    cur = f.value;
  }
  auto n = cur.GetNode(ctx, names.back());
  w.resps.push_back(n.resp);
  if (n.err) {
    w.node = cur.node;
    w.err = n.err;
    return w;
  }
  w.node = n.value;
  return w;
}

Fetched<Folder> Folder::CreateFolder(const Context& ctx, const std::string& name) {
  OrderedJson body;
  body["name"] = name;
  body["kind"] = "FOLDER";
  // The service expects a list of parents, so the single id is wrapped in an array.
  body["parents"] = OrderedJson::array({idOf(*node)});
  auto n = fetchNode(ctx, *node->service, node->service->client().NewMetadataRequest("POST", "nodes", Body::JSON(body)));
  Fetched<Folder> out{Folder(), std::move(n.resp), std::move(n.err)};
  if (!out.err) out.value = Folder(n.value);
  return out;
}

// ---- downloads ----

Outcome File::OpenHeaders(const Context& ctx, const std::map<std::string, std::string>& headers) {
  const Client& c = node->service->client();
  auto req = c.NewContentRequest("GET", gofmt::Sprintf("nodes/%s/content", idOf(*node)));
  if (!req) return {nullptr, req.error()};
  // Set after the request is built, so a given header replaces one of the same name already there,
  // User-Agent included. Canonical names make "range" and "Range" the same header.
  for (const auto& [k, v] : headers) req->header.Set(http::CanonicalHeaderKey(k), v);
  return c.Do(ctx, std::move(*req));
}

// Downloads through the temporary link, using the Doer passed in and not the client's own.
// Client::Do is bypassed, so the status is not checked here: a 404 comes back as success, and the
// caller must check the code and close the body.
Outcome File::OpenTempURLHeaders(const Context& ctx, const fshttp::Doer& http,
                                 const std::map<std::string, std::string>& headers) {
  Outcome o = node->GetTempURL(ctx);
  if (o.err) return o;
  const Client& c = node->service->client();
  const std::string& link = node->TempURL;
  // The link grants access by itself, so errors that might quote it pass through hideLink before
  // they leave this method.
  if (Error err = rest::internal::CheckURL(link)) return {nullptr, hideLink(err, link)};
  httpclient::Request req;
  req.method = "GET";
  req.url = link;
  if (!c.UserAgent.empty()) req.header.Set("User-Agent", c.UserAgent);
  for (const auto& [k, v] : headers) req.header.Set(http::CanonicalHeaderKey(k), v);
  auto res = http.Do(ctx, std::move(req));
  if (!res) return {nullptr, hideLink(res.error(), link)};
  return {std::make_shared<httpclient::Response>(std::move(*res)), Error()};
}

Outcome File::Download(const Context& ctx, const std::string& path) {
  const Client& c = node->service->client();
  auto req = c.NewContentRequest("GET", gofmt::Sprintf("nodes/%s/content", idOf(*node)));
  if (!req) return {nullptr, req.error()};
  // Opened after the request was built, so a bad request creates no file. O_EXCL makes the open
  // fail if the path exists, so an existing file is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, errors::NewPathError("open", path, errors::Errno(errno))};
  io::FdWriter w(fd);
  // The sink target makes Do copy the content into the file and close the response body, so the
  // returned response has nothing left to read.
  Outcome o = c.Do(ctx, std::move(*req), Target::Sink(w));
  ::close(fd);
  return o;
}

}  // namespace zorvex::backend::amazonclouddrive::api
