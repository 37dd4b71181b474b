/*
 * Answers Dropbox API calls over HTTP from a local item store, including the rate, token, path and
 * upload errors a client has to handle. Start builds the HTTP kit, the OAuth server and, for a
 * team, a home folder before it registers the routes. Each route takes mu_, then admits the call,
 * reads and checks its argument and picks the base folder; the step that fails writes the reply
 * itself, and otherwise the endpoint's handler runs. Handlers find items with resolve, create them
 * through makeParents and putFile, and describe them with entry. Cursors, upload sessions, links
 * and recorded arguments are kept under the same mutex, and the counter next_ keeps cursors,
 * session ids and revs distinct.
 */
#include "backend/dropbox/standin/standin.h"

#include <algorithm>
#include <cstring>

#include "lib/dbhash/dbhash.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"

namespace zorvex::dropboxstandin {
namespace {

using jsonw::Json;
using standin::Call;
using standin::Item;

// Folds ASCII letters only and leaves other bytes as they are, so the result doesn't depend on the
// locale and UTF-8 sequences stay whole. Two names that differ in the case of a non-ASCII letter
// therefore count as different names.
std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// Feeds the whole content to the digest in one write and returns the sum as hex text, two
// characters for each byte.
std::string contentHash(const std::string& data) {
  dbhash::digest d;
  (void)d.Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()));
  std::vector<std::byte> sum = d.Sum();
  return strings::EncodeHex(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// "2020-01-02T03:04:05Z": the only form the service takes and gives.
std::string wireTime(Time t) {
  const Time::Civil c = t.UTC().Fields();
  return gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Returns nothing for a time that isn't exactly in the wire form, which callers must turn into an
// error reply. The length and the two fixed letters are checked before the parser runs.
std::optional<Time> parseWireTime(const std::string& s) {
  if (s.size() != 20 || s[10] != 'T' || s[19] != 'Z') return std::nullopt;
  std::optional<Time> t = Time::ParseRFC3339(s);
  // Formatting the parsed time again and comparing catches what the RFC 3339 parser may accept but
  // the wire form excludes: "2020-01-02T03:04:05Z" comes back unchanged, while a value normalised
  // on the way would differ.
  if (!t || wireTime(*t) != s) return std::nullopt;
  return t;
}

// Checks a value against one of the kind words used in the field tables. A word not listed here,
// such as "any", accepts every value, so a misspelt kind in a table switches the check off without
// an error.
bool kindOK(const Json& v, const std::string& kind) {
  if (kind == "string") return v.is_string();
  if (kind == "bool") return v.is_boolean();
  // The JSON library stores a non-negative number from parsed text as unsigned, but one built from
  // a signed C++ integer as signed, so both forms are tested. 5 passes; -1 and 5.0 don't.
  if (kind == "uint") return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  if (kind == "object") return v.is_object();
  if (kind == "array") return v.is_array();
  return true;
}

// Reads a union in either of its two spellings: "add" and {".tag": "add"} both give "add".
// Anything else gives an empty string, which matches none of the tags the callers compare with.
std::string tagOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains(".tag") && v[".tag"].is_string()) return v[".tag"].get<std::string>();
  return std::string();
}

// Splits at slashes and drops empty parts, so "/a//b" gives "a" and "b", and "/" gives nothing.
// Callers must check leading and trailing slashes themselves, because the result no longer shows
// them.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  // The last part ends at path.size(), which sets at one past it and ends the loop; for an empty
  // path the loop runs once and adds nothing.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Shared by the argument of a plain upload and the commit object of a session finish, so both
// accept the same fields. The mode is "any" because it may be a string or a tagged object; its tag
// is checked later, by commitOK.
const std::map<std::string, std::string> kCommitFields = {
    {"path", "string"},      {"mode", "any"},  {"autorename", "bool"},      {"client_modified", "string"},
    {"mute", "bool"},        {"strict_conflict", "bool"}, {"property_groups", "array"}, {"content_hash", "string"}};

}  // namespace

// Returns an error if the kit can't start or the home folder can't be made. The order matters: the
// OAuth server holds on to the kit, and home_id_ must have its final value before a route can read
// it.
Result<std::unique_ptr<FakeDropbox>> FakeDropbox::Start(Options o) {
  std::unique_ptr<FakeDropbox> f(new FakeDropbox());
  f->o_ = o;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = o.max_body_bytes}));
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, standin::OAuthServer::Options{.lifetime = o.token_lifetime});
  // For a team the base folder is a folder "Home" under the store's root, so the team root and the
  // member's home are different places. Otherwise home_id_ keeps its initial value.
  if (o.team) {
    ZX_ASSIGN_OR_RETURN(Item home, f->store_.MakeFolder("root", "Home"));
    f->home_id_ = home.id;
  }
  // Registered last because the kit is already started by now: a request must not reach a handler
  // while the fields above are still being set.
  f->addRoutes();
  return f;
}

FakeDropbox::~FakeDropbox() {
  // Requests in flight reach the OAuth endpoint and this object: stop serving first.
  kit_.reset();
}

// The email is stored in lower case and looked up the same way by team/members/get_info. Adding
// the same email again, in whatever case, replaces its member id.
void FakeDropbox::AddMember(const std::string& email, const std::string& member_id) {
  std::lock_guard<std::mutex> l(mu_);
  members_[lower(email)] = member_id;
}

// Takes a path relative to the home folder without a leading slash, so "a/b" is looked up as
// "/a/b" and an empty path gives the home folder itself. It locks mu_, so a route handler, which
// already holds it, must call resolve instead.
Result<Item> FakeDropbox::At(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return resolve(home_id_, path.empty() ? path : "/" + path);
}

// Works like At but starts from the store's root, which for a team lies above the home folder.
Result<Item> FakeDropbox::AtRoot(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  return resolve("root", path.empty() ? path : "/" + path);
}

// The path is resolved once, now, and the item's id is remembered. A path that doesn't exist at
// this moment is ignored, so the item has to be created first.
void FakeDropbox::Restrict(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = resolve(home_id_, "/" + path); it.ok()) restricted_.insert(it->id);
}

// A negative used makes users/get_space_usage report the store's own total instead of a fixed
// number.
void FakeDropbox::SetSpace(std::string allocation_tag, int64_t allocated, int64_t used) {
  std::lock_guard<std::mutex> l(mu_);
  allocation_tag_ = std::move(allocation_tag);
  allocated_ = allocated;
  used_ = used;
}

// Returns a copy of the arguments recorded for an endpoint, oldest first, or an empty list if
// there are none. Only calls that passed admission, the argument checks and the path root are
// recorded, though the endpoint itself may still have answered them with an error.
std::vector<Json> FakeDropbox::Args(const std::string& endpoint) {
  std::lock_guard<std::mutex> l(mu_);
  return args_[endpoint];
}

// Counts the sessions that were started and not yet removed by a finish.
int FakeDropbox::OpenSessions() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(sessions_.size());
}

void FakeDropbox::badRequest(Call& c, const std::string& text) {
  c.reply.Text(400, gofmt::Sprintf("Error in call to API function \"%s\": %s", c.route, text));
}

// Callers pass the summary without its tail: "path/not_found" is sent as "path/not_found/...". The
// error object has to carry the same tags in nested form, since a client may read either one.
void FakeDropbox::conflict(Call& c, const std::string& summary, Json error) {
  c.reply.JSON(409, Json{{"error_summary", summary + "/..."}, {"error", std::move(error)}});
}

// Walks down from the base folder one name at a time. A malformed path and a missing item both
// return the not-found error; only the optional malformed flag, cleared on entry, tells them
// apart. An empty path is the base itself, while "/" is malformed because it ends in a slash.
// Expects mu_ to be held.
Result<Item> FakeDropbox::resolve(const std::string& base_id, const std::string& path, bool* malformed) {
  if (malformed) *malformed = false;
  if (path.empty()) return store_.Get(base_id);
  if (path[0] != '/' || path.back() == '/') {
    if (malformed) *malformed = true;
    return standin::ErrNotFound();
  }
  std::string id = base_id;
  for (const std::string& seg : segments(path)) {
    if (seg == "." || seg == "..") {
      if (malformed) *malformed = true;
      return standin::ErrNotFound();
    }
    ZX_ASSIGN_OR_RETURN(std::vector<Item> kids, store_.Children(id));
    // Names match without regard to ASCII case, so "/DOCS/a.txt" finds "Docs/A.txt". makeParents
    // and putFile compare in the same way; if one of them differed, an upload could create a
    // second item that resolve never finds.
    auto it = std::find_if(kids.begin(), kids.end(), [&](const Item& k) { return lower(k.name) == lower(seg); });
    if (it == kids.end()) return standin::ErrNotFound();
    id = it->id;
  }
  return store_.Get(id);
}

// Builds the path from the item upwards, putting each parent's name in front, until it reaches the
// base or an item without a parent. The base's own name is left out: with base Home, an item x in
// folder Docs gives "/Docs/x", and the base itself gives an empty string.
std::string FakeDropbox::display(const std::string& base_id, const Item& it) {
  std::string out;
  Item cur = it;
  while (cur.id != base_id && !cur.parent.empty()) {
    out = "/" + cur.name + out;
    Result<Item> p = store_.Get(cur.parent);
    if (!p.ok()) break;
    cur = *p;
  }
  return out;
}

// Paths are shown relative to base_id, so the same item has different paths under the team root
// and under the home folder. The item must still be in the store together with its parents, or the
// path comes out short.
Json FakeDropbox::entry(const std::string& base_id, const Item& it) {
  const std::string shown = display(base_id, it);
  Json j = {{".tag", it.folder ? "folder" : "file"},
            {"name", it.name},
            {"id", "id:" + it.id},
            {"path_lower", lower(shown)},
            {"path_display", shown}};
  if (!it.folder) {
    j["client_modified"] = wireTime(it.modified);
    j["server_modified"] = wireTime(it.created);
    // putFile sets a rev and a content hash on what it stores. Files that lack them get a fixed
    // rev and, below, a hash computed from their content on each call.
    j["rev"] = it.extra.count("rev") ? it.extra.at("rev") : "015f0000000";
    j["size"] = it.size;
    j["is_downloadable"] = true;
    j["content_hash"] = it.extra.count("content_hash") ? it.extra.at("content_hash") : contentHash(*it.content);
  }
  return j;
}

// The checks every call passes first, in the service's order: the rate, the token, the team
// member.
bool FakeDropbox::admit(Call& c, bool team_call) {
  // A sliding window: recent_ holds the times of the calls let through during the last second.
  // With a limit of 2 and calls at 0.0, 0.1, 0.5 and 1.0 seconds, the third is refused and the
  // fourth passes, because the first has just dropped out. A limit of zero or less turns this off.
  if (o_.calls_per_second > 0) {
    const auto now = std::chrono::steady_clock::now();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
    // A refused call returns before its time is recorded, so repeated retries don't extend the
    // wait.
    if (static_cast<int>(recent_.size()) >= o_.calls_per_second) {
      c.reply.JSON(429, Json{{"error_summary", "too_many_requests/..."},
                             {"error", {{"reason", {{".tag", "too_many_requests"}}}, {"retry_after", 1}}}});
      c.reply.header.Set("Retry-After", "1");
      return false;
    }
    recent_.push_back(now);
  }
  const std::string auth = c.Header("Authorization");
  if (auth.empty()) {
    badRequest(c, "Must provide HTTP header \"Authorization\" or URL parameter \"authorization\".");
    return false;
  }
  const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  const char* expired = R"({"error_summary":"expired_access_token/...","error":{".tag":"expired_access_token"}})";
  const char* invalid = R"({"error_summary":"invalid_access_token/...","error":{".tag":"invalid_access_token"}})";
  // A refused token that worked before is reported as expired, and one never accepted as invalid.
  // A client can thus tell when to refresh its token from when to sign in again.
  if (!oauth_->Authorize(c, seen_tokens_.count(token) ? expired : invalid)) {
    c.reply.header.Set("Content-Type", "application/json");
    return false;
  }
  // Only reached after a successful authorisation, so a made-up token stays out of the set and
  // keeps its "invalid" answer.
  seen_tokens_.insert(token);
  // Ends a token after a set number of calls. With token_calls at 3, the first three calls pass
  // and the fourth revokes the token and gets 401; later ones are then turned down by the
  // authorisation above.
  if (o_.token_calls > 0 && ++token_uses_[token] > o_.token_calls) {
    oauth_->Revoke(token);
    c.reply.Text(401, expired, "application/json");
    return false;
  }
  const std::string select = c.Header("Dropbox-API-Select-User");
  if (!select.empty()) {
    // Team endpoints act for the team itself, so they refuse a selected member; on the other
    // routes the header is optional but must name a known member.
    if (team_call) {
      badRequest(c, "Unexpected select user header. Your app does not have permission to use this feature");
      return false;
    }
    bool known = false;
    // The map is keyed by email, so finding a member id takes a scan of the values.
    for (const auto& [email, id] : members_) known = known || id == select;
    if (!known) {
      badRequest(c, "Invalid select user id format");
      return false;
    }
  }
  return true;
}

// Returns false after it has written a 400 reply, so the caller must return without writing
// another. Unknown fields and wrong kinds are refused before missing ones are looked for, and once
// it returns true, handlers may read the listed fields with their kind and the required ones
// without asking if they exist.
bool FakeDropbox::args(Call& c, const Json& j, const std::map<std::string, std::string>& fields,
                       const std::set<std::string>& required) {
  if (!j.is_object()) {
    badRequest(c, "request body: expected an object");
    return false;
  }
  for (const auto& [k, v] : j.items()) {
    auto f = fields.find(k);
    if (f == fields.end()) {
      badRequest(c, gofmt::Sprintf("request body: unknown field '%s'", k));
      return false;
    }
    if (!kindOK(v, f->second)) {
      badRequest(c, gofmt::Sprintf("request body: %s: expected %s", k, f->second));
      return false;
    }
  }
  for (const std::string& r : required) {
    if (!j.contains(r)) {
      badRequest(c, gofmt::Sprintf("request body: missing required field '%s'", r));
      return false;
    }
  }
  return true;
}

// An empty optional means the error reply is already written; a JSON null means the call came
// without an argument. Parsing is done without exceptions, so broken text shows up as a discarded
// value.
std::optional<Json> FakeDropbox::rpcArg(Call& c) {
  // Tested before the content type, because a call without an argument need not send that header.
  if (c.body.empty() || c.body == "null") return Json();
  if (!c.Header("Content-Type").starts_with("application/json")) {
    badRequest(c, "Bad HTTP \"Content-Type\" header: \"" + c.Header("Content-Type") +
                      "\".  Expecting one of \"application/json\", \"text/plain; charset=dropbox-cors-hack\".");
    return std::nullopt;
  }
  Json j = Json::parse(c.body, nullptr, false);
  if (j.is_discarded()) {
    badRequest(c, "request body: could not decode input as JSON");
    return std::nullopt;
  }
  return j;
}

// On content routes the body is file data, so the JSON argument travels in a header. As with
// rpcArg, an empty optional means the reply has been written.
std::optional<Json> FakeDropbox::contentArg(Call& c) {
  const std::string arg = c.Header("Dropbox-API-Arg");
  for (unsigned char ch : arg) {
    if (ch >= 0x80 || ch < 0x20) {
      badRequest(c, "Bad HTTP \"Dropbox-API-Arg\" header: non-ASCII characters must be escaped");
      return std::nullopt;
    }
  }
  Json j = Json::parse(arg, nullptr, false);
  if (arg.empty() || j.is_discarded()) {
    badRequest(c, "Bad HTTP \"Dropbox-API-Arg\" header: could not decode input as JSON");
    return std::nullopt;
  }
  return j;
}

// Gives the id of the folder that the call's paths start from: the home folder by default, or the
// one of the namespace named in the header. An empty string means the header was malformed or
// named an unknown namespace and the 422 reply is written.
std::string FakeDropbox::base(Call& c) {
  const std::string h = c.Header("Dropbox-API-Path-Root");
  if (h.empty()) return home_id_;
  Json j = Json::parse(h, nullptr, false);
  if (!j.is_discarded() && j.is_object() && tagOf(j) == "namespace_id" && j.contains("namespace_id") &&
      j["namespace_id"].is_string()) {
    const std::string ns = j["namespace_id"].get<std::string>();
    if (ns == kRootNamespace) return "root";
    if (ns == kHomeNamespace) return home_id_;
  }
  c.reply.JSON(422, Json{{"error_summary", "invalid_root/..."}, {"error", {{".tag", "invalid_root"}}}});
  return std::string();
}

// Finds the folder that is to hold the last part of the path, creating missing ones on the way,
// and puts that last part in leaf. For "/a/b/c.txt" it returns the id of b and sets leaf to
// "c.txt". On failure it returns an empty string and sets why to an error tag such as
// "malformed_path" or "conflict/file", which callers put into the summary.
std::string FakeDropbox::makeParents(const std::string& base_id, const std::string& path, std::string* leaf,
                                     std::string* why) {
  std::vector<std::string> segs = segments(path);
  if (segs.empty() || path[0] != '/' || path.back() == '/') {
    *why = "malformed_path";
    return std::string();
  }
  *leaf = segs.back();
  segs.pop_back();
  std::string id = base_id;
  for (const std::string& seg : segs) {
    std::vector<Item> kids = store_.Children(id).value_or(std::vector<Item>{});
    auto it = std::find_if(kids.begin(), kids.end(), [&](const Item& k) { return lower(k.name) == lower(seg); });
    if (it == kids.end()) {
      Result<Item> made = store_.MakeFolder(id, seg);
      if (!made.ok()) {
        *why = "conflict";
        return std::string();
      }
      id = made->id;
    } else if (!it->folder) {
      *why = "conflict/file";
      return std::string();
    } else {
      id = it->id;
    }
  }
  return id;
}

// Stores a file at a path, making its parent folders as needed. On a refusal, why holds the tag
// that stored turns into the error reply. A mode of "add" refuses an existing file, other modes
// replace it, and a folder of that name is refused in either case.
Result<Item> FakeDropbox::putFile(const std::string& base_id, const std::string& path, const std::string& data,
                                  Time modified, const std::string& mode, std::string* why) {
  // Compared with the lowercased leaf, so an entry added here must be in lower case too.
  static const char* kDisallowed[] = {"desktop.ini", "thumbs.db", ".ds_store", "icon\r", ".dropbox"};
  std::string leaf;
  const std::string parent = makeParents(base_id, path, &leaf, why);
  if (parent.empty()) return standin::ErrNotFound();
  for (const char* d : kDisallowed) {
    if (lower(leaf) == d) {
      *why = "disallowed_name";
      return standin::ErrNotFound();
    }
  }
  std::vector<Item> kids = store_.Children(parent).value_or(std::vector<Item>{});
  auto old = std::find_if(kids.begin(), kids.end(), [&](const Item& k) { return lower(k.name) == lower(leaf); });
  if (old != kids.end()) {
    if (old->folder || mode == "add") {
      *why = old->folder ? "conflict/folder" : "conflict/file";
      return standin::ErrExists();
    }
    // An overwrite keeps the spelling of the existing name: uploading "/A.TXT" over "a.txt"
    // updates "a.txt" and doesn't leave two names that differ only in case.
    leaf = old->name;
  }
  ZX_ASSIGN_OR_RETURN(Item it, store_.PutFile(parent, leaf, data, modified, true));
  store_.SetExtra(it.id, "content_hash", contentHash(data)).Ignore();
  // The counter moves on with each store, so an overwrite gets a new rev. A counter value of 10
  // gives "a0000000".
  store_.SetExtra(it.id, "rev", gofmt::Sprintf("%x0000000", next_++)).Ignore();
  // Read again because the item in hand was taken before the two extras were set.
  return store_.Get(it.id);
}

void FakeDropbox::addRoutes() {
  standin::Standin& s = *kit_;
  using Fields = std::map<std::string, std::string>;
  // An RPC route: admitted, its argument checked, then handled with the base folder under the lock.
  auto rpc = [this, &s](const std::string& endpoint, Fields fields, std::set<std::string> required, bool none,
                        std::function<void(Call&, const Json&, const std::string&)> fn) {
    s.AddRoute(endpoint, "POST", "/api/2/" + endpoint)
        .Handle([this, endpoint, fields, required, none, fn](Call& c) {
          // Held for the whole call, so handlers run one at a time and the helpers need no lock of
          // their own. A handler must not call the public methods that lock mu_: a std::mutex
          // can't be taken twice by one thread.
          std::lock_guard<std::mutex> l(mu_);
          if (!admit(c, endpoint.starts_with("team/"))) return;
          std::optional<Json> arg = rpcArg(c);
          if (!arg) return;
          // Endpoints without parameters accept only null or an empty body; an empty object is
          // refused as well.
          if (none) {
            if (!arg->is_null()) return badRequest(c, "request body: expected null, got value");
          } else if (!args(c, *arg, fields, required)) {
            return;
          }
          const std::string b = base(c);
          if (b.empty()) return;
          // Recorded before the handler runs, so calls that end in a lookup or conflict error are
          // kept too.
          args_[endpoint].push_back(*arg);
          fn(c, *arg, b);
        });
  };
  auto content = [this, &s](const std::string& endpoint, Fields fields, std::set<std::string> required,
                            std::function<void(Call&, const Json&, const std::string&)> fn) {
    s.AddRoute(endpoint, "POST", "/content/2/" + endpoint)
        .Handle([this, endpoint, fields, required, fn](Call& c) {
          std::lock_guard<std::mutex> l(mu_);
          // No content endpoint belongs to the team namespace, so a selected member is always
          // permitted here.
          if (!admit(c, false)) return;
          std::optional<Json> arg = contentArg(c);
          if (!arg || !args(c, *arg, fields, required)) return;
          const std::string b = base(c);
          if (b.empty()) return;
          args_[endpoint].push_back(*arg);
          fn(c, *arg, b);
        });
  };
  // A path argument resolved, or the endpoint's lookup error answered under the given tag.
  auto lookup = [this](Call& c, const std::string& b, const std::string& path, const std::string& tag,
                       Item* out) -> bool {
    bool malformed = false;
    Result<Item> it = resolve(b, path, &malformed);
    if (it.ok()) {
      *out = *it;
      return true;
    }
    // The tag is used three times and has to agree: with "from_lookup" and a missing item, the
    // summary begins "from_lookup/not_found" and the error object holds "from_lookup" both as its
    // .tag and as the key of the inner error.
    const std::string why = malformed ? "malformed_path" : "not_found";
    conflict(c, tag + "/" + why, Json{{".tag", tag}, {tag, {{".tag", why}}}});
    return false;
  };

  rpc("users/get_current_account", {}, {}, true, [this](Call& c, const Json&, const std::string&) {
    // Without a team the root and home namespaces are the same. With one they differ, and
    // home_path tells the client where its home lies below the root.
    Json root = {{".tag", o_.team ? "team" : "user"},
                 {"root_namespace_id", o_.team ? kRootNamespace : kHomeNamespace},
                 {"home_namespace_id", kHomeNamespace}};
    if (o_.team) root["home_path"] = "/Home";
    c.reply.JSON(200, Json{{"account_id", "dbid:standin"},
                           {"email", "user@example.com"},
                           {"name", {{"display_name", "Stand In"}}},
                           {"root_info", root}});
  });
  rpc("users/get_space_usage", {}, {}, true, [this](Call& c, const Json&, const std::string&) {
    c.reply.JSON(200, Json{{"used", used_ >= 0 ? used_ : store_.Used()},
                           {"allocation", {{".tag", allocation_tag_}, {"allocated", allocated_}}}});
  });
  rpc("team/members/get_info", {{"members", "array"}}, {"members"}, false,
      [this](Call& c, const Json& a, const std::string&) {
        Json out = Json::array();
        // One result is given for each selector, in request order. An unknown email is an entry in
        // a successful reply, while a selector of another form refuses the whole call, and the
        // results gathered so far are dropped.
        for (const Json& sel : a["members"]) {
          if (tagOf(sel) != "email" || !sel.contains("email") || !sel["email"].is_string()) {
            return badRequest(c, "request body: members: unknown selector");
          }
          const std::string email = sel["email"].get<std::string>();
          auto it = members_.find(lower(email));
          if (it == members_.end()) {
            out.push_back({{".tag", "id_not_found"}, {"id_not_found", email}});
          } else {
            out.push_back({{".tag", "member_info"},
                           {"profile", {{"team_member_id", it->second}, {"email", email}, {"status", {{".tag", "active"}}}}}});
          }
        }
        c.reply.JSON(200, out);
      });
  rpc("files/get_metadata",
      {{"path", "string"}, {"include_media_info", "bool"}, {"include_deleted", "bool"},
       {"include_has_explicit_shared_members", "bool"}, {"include_property_groups", "any"}},
      {"path"}, false, [this, lookup](Call& c, const Json& a, const std::string& b) {
        const std::string path = a["path"].get<std::string>();
        if (path.empty() || path == "/") return badRequest(c, "request body: path: The root folder is unsupported.");
        Item it;
        if (!lookup(c, b, path, "path", &it)) return;
        c.reply.JSON(200, entry(b, it));
      });
  const Fields list_fields = {{"path", "string"},
                              {"recursive", "bool"},
                              {"include_media_info", "bool"},
                              {"include_deleted", "bool"},
                              {"include_has_explicit_shared_members", "bool"},
                              {"include_mounted_folders", "bool"},
                              {"include_non_downloadable_files", "bool"},
                              {"limit", "uint"}};
  // One page of a folder from a position; the cursor of the next one.
  auto page = [this](Call& c, const std::string& b, const std::string& folder, size_t from, size_t limit) {
    std::vector<Item> kids = store_.Children(folder).value_or(std::vector<Item>{});
    Json entries = Json::array();
    size_t i = from;
    // Collects at most limit entries and leaves i at the first one not sent. With 5 items and a
    // limit of 2, calls from 0, 2 and 4 send 2, 2 and 1 entries, and has_more is true, true and
    // false.
    for (; i < kids.size() && i < from + limit; i++) entries.push_back(entry(b, kids[i]));
    // A fresh cursor is made on each page, the last included, and old ones stay usable, so a
    // client may repeat a page. It stores a position rather than the items themselves, and the
    // folder is listed anew when it is used.
    const std::string cursor = gofmt::Sprintf("AAH%dx%s", next_++, folder);
    cursors_[cursor] = {folder, i};
    c.reply.JSON(200, Json{{"entries", entries}, {"cursor", cursor}, {"has_more", i < kids.size()}});
  };
  rpc("files/list_folder", list_fields, {"path"}, false, [this, lookup, page](Call& c, const Json& a, const std::string& b) {
    const std::string path = a["path"].get<std::string>();
    // The root is written as an empty path here, so a lone slash gets a pattern error before the
    // lookup would call it malformed.
    if (path == "/") return badRequest(c, "request body: path: '/' did not match pattern '(/(.|[\\r\\n])*)?|id:.*|(ns:[0-9]+(/.*)?)'");
    size_t limit = static_cast<size_t>(o_.page_size);
    if (a.contains("limit")) {
      const uint64_t l = a["limit"].get<uint64_t>();
      if (l < 1 || l > 2000) return badRequest(c, "request body: limit: value out of range");
      // The configured page size caps what the client asks for: with a page size of 10, a limit of
      // 100 gives 10 entries and a limit of 3 gives 3.
      limit = std::min<size_t>(limit, l);
    }
    if (a.value("recursive", false)) return badRequest(c, "request body: recursive: not offered by this stand-in");
    Item dir;
    if (!lookup(c, b, path, "path", &dir)) return;
    if (!dir.folder) return conflict(c, "path/not_folder", Json{{".tag", "path"}, {"path", {{".tag", "not_folder"}}}});
    page(c, b, dir.id, 0, limit);
  });
  rpc("files/list_folder/continue", {{"cursor", "string"}}, {"cursor"}, false,
      [this, page](Call& c, const Json& a, const std::string& b) {
        auto it = cursors_.find(a["cursor"].get<std::string>());
        if (it == cursors_.end()) return badRequest(c, "request body: cursor: Invalid \"cursor\" parameter");
        // The cursor holds only the folder and the position, so continued pages are sized by the
        // configured page size.
        page(c, b, it->second.first, it->second.second, static_cast<size_t>(o_.page_size));
      });
  rpc("files/create_folder_v2", {{"path", "string"}, {"autorename", "bool"}}, {"path"}, false,
      [this](Call& c, const Json& a, const std::string& b) {
        const std::string path = a["path"].get<std::string>();
        if (resolve(b, path).ok()) {
          return conflict(c, "path/conflict/folder",
                          Json{{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", {{".tag", "folder"}}}}}});
        }
        std::string leaf, why;
        const std::string parent = makeParents(b, path, &leaf, &why);
        if (parent.empty()) {
          // The summary takes the whole reason but the tag only its first part: "conflict/file"
          // gives the tag "conflict". A reason without a slash is used whole, because substr with
          // npos takes the rest of the string.
          return conflict(c, "path/" + why, Json{{".tag", "path"}, {"path", {{".tag", why.substr(0, why.find('/'))}}}});
        }
        Result<Item> made = store_.MakeFolder(parent, leaf);
        if (!made.ok()) return badRequest(c, made.error().Message());
        c.reply.JSON(200, Json{{"metadata", entry(b, *made)}});
      });
  rpc("files/delete_v2", {{"path", "string"}, {"parent_rev", "string"}}, {"path"}, false,
      [this, lookup](Call& c, const Json& a, const std::string& b) {
        const std::string path = a["path"].get<std::string>();
        if (path.empty() || path == "/") return badRequest(c, "request body: path: The root folder can't be deleted.");
        Item it;
        if (!lookup(c, b, path, "path_lookup", &it)) return;
        // Described before the removal, since the path is built from the item's parents in the
        // store.
        Json meta = entry(b, it);
        if (Error err = store_.Remove(it.id, true)) return badRequest(c, err.Message());
        c.reply.JSON(200, Json{{"metadata", meta}});
      });
  const Fields relocation = {{"from_path", "string"},
                             {"to_path", "string"},
                             {"allow_shared_folder", "bool"},
                             {"autorename", "bool"},
                             {"allow_ownership_transfer", "bool"}};
  // Shared by copy and move. The source is looked up first, then an existing target and a target
  // inside the source are refused, and only after that are the target's parents created, so these
  // refusals leave the store unchanged.
  auto relocate = [this, lookup](Call& c, const Json& a, const std::string& b, bool move) {
    Item from;
    if (!lookup(c, b, a["from_path"].get<std::string>(), "from_lookup", &from)) return;
    const std::string to = a["to_path"].get<std::string>();
    if (Result<Item> there = resolve(b, to); there.ok()) {
      const char* kind = there->folder ? "folder" : "file";
      return conflict(c, std::string("to/conflict/") + kind,
                      Json{{".tag", "to"}, {"to", {{".tag", "conflict"}, {"conflict", {{".tag", kind}}}}}});
    }
    const std::string from_shown = lower(display(b, from));
    // The added slashes make this compare whole names: from "/a", the target "/A/b" is inside and
    // refused, while "/ab" is not. If the source is the base folder, its shown path is empty and
    // every target with a leading slash counts as inside.
    if (from.folder && (lower(to) + "/").starts_with(from_shown + "/")) {
      return conflict(c, move ? "cant_move_folder_into_itself" : "cant_copy_folder_into_itself",
                      Json{{".tag", move ? "cant_move_folder_into_itself" : "cant_copy_folder_into_itself"}});
    }
    std::string leaf, why;
    const std::string parent = makeParents(b, to, &leaf, &why);
    if (parent.empty()) return conflict(c, "to/" + why, Json{{".tag", "to"}, {"to", {{".tag", "malformed_path"}}}});
    Result<Item> done = standin::ErrNotFound();
    // A move hands the item to the store in one step, while a copy has to walk the tree below.
    if (move) {
      done = store_.Move(from.id, parent, leaf);
    } else {
      // Copies a folder by creating it and then copying each child into it. It is a std::function
      // so that the lambda can call itself by name; capturing by reference works because it is
      // used only before relocate returns. The first failure ends the walk and is passed up.
      std::function<Result<Item>(const Item&, const std::string&, const std::string&)> copy =
          [&](const Item& src, const std::string& into, const std::string& name) -> Result<Item> {
        if (!src.folder) {
          ZX_ASSIGN_OR_RETURN(Item made, store_.Copy(src.id, into, name));
          // Puts the source's extras, such as its content hash and rev, on the copy. The item is
          // then read again so that the reply shows them.
          for (const auto& [k, v] : src.extra) store_.SetExtra(made.id, k, v).Ignore();
          return store_.Get(made.id);
        }
        ZX_ASSIGN_OR_RETURN(Item made, store_.MakeFolder(into, name));
        for (const Item& kid : store_.Children(src.id).value_or(std::vector<Item>{})) {
          ZX_RETURN_IF_ERROR(copy(kid, made.id, kid.name).error());
        }
        return made;
      };
      done = copy(from, parent, leaf);
    }
    if (!done.ok()) return badRequest(c, done.error().Message());
    c.reply.JSON(200, Json{{"metadata", entry(b, *done)}});
  };
  rpc("files/copy_v2", relocation, {"from_path", "to_path"}, false,
      [relocate](Call& c, const Json& a, const std::string& b) { relocate(c, a, b, false); });
  rpc("files/move_v2", relocation, {"from_path", "to_path"}, false,
      [relocate](Call& c, const Json& a, const std::string& b) { relocate(c, a, b, true); });
  // Call it only for an item that has a link: the [] access would otherwise add an empty one, and
  // later calls would take it for an existing link.
  auto linkOf = [this](const std::string& b, const Item& it) {
    return Json{{".tag", it.folder ? "folder" : "file"},
                {"url", links_[it.id]},
                {"name", it.name},
                {"id", "id:" + it.id},
                {"path_lower", lower(display(b, it))},
                {"link_permissions", {{"can_revoke", true}}}};
  };
  rpc("sharing/create_shared_link_with_settings", {{"path", "string"}, {"settings", "object"}}, {"path"}, false,
      [this, lookup, linkOf](Call& c, const Json& a, const std::string& b) {
        Item it;
        if (!lookup(c, b, a["path"].get<std::string>(), "path", &it)) return;
        // An item has at most one link, so a second request is a conflict. The client is expected
        // to fetch the existing one through sharing/list_shared_links.
        if (links_.count(it.id)) {
          return conflict(c, "shared_link_already_exists", Json{{".tag", "shared_link_already_exists"}});
        }
        links_[it.id] = gofmt::Sprintf("https://share.example/s/%s/%s", it.id, it.name);
        c.reply.JSON(200, linkOf(b, it));
      });
  rpc("sharing/list_shared_links", {{"path", "string"}, {"cursor", "string"}, {"direct_only", "bool"}}, {}, false,
      [this, lookup, linkOf](Call& c, const Json& a, const std::string& b) {
        Json links = Json::array();
        if (a.contains("path")) {
          Item it;
          if (!lookup(c, b, a["path"].get<std::string>(), "path", &it)) return;
          // The count test comes first so that linkOf doesn't create an entry for an item without
          // a link.
          if (links_.count(it.id)) links.push_back(linkOf(b, it));
        }
        c.reply.JSON(200, Json{{"links", links}, {"has_more", false}});
      });

  content("files/download", {{"path", "string"}, {"rev", "string"}}, {"path"},
          [this, lookup](Call& c, const Json& a, const std::string& b) {
            Item it;
            if (!lookup(c, b, a["path"].get<std::string>(), "path", &it)) return;
            if (it.folder) return conflict(c, "path/not_file", Json{{".tag", "path"}, {"path", {{".tag", "not_file"}}}});
            // Only the download is blocked: metadata and listings still show a restricted file.
            if (restricted_.count(it.id)) {
              return conflict(c, "path/restricted_content",
                              Json{{".tag", "path"}, {"path", {{".tag", "restricted_content"}}}});
            }
            c.reply.Blob(it.content, c.Header("Range"));
            // The metadata goes into a header, so the dump escapes non-ASCII characters. The
            // replace handler matters for names that aren't valid UTF-8, on which dump would
            // otherwise throw.
            c.reply.header.Set("Dropbox-API-Result",
                               entry(b, it).dump(-1, ' ', true, Json::error_handler_t::replace));
            c.reply.header.Set("Content-Type", "application/octet-stream");
          });
  // The commit of an upload checked; the write mode's tag and the time, or an answer given.
  auto commitOK = [this](Call& c, const Json& commit, std::string* mode, Time* modified) -> bool {
    *mode = commit.contains("mode") ? tagOf(commit["mode"]) : "add";
    // Only these two write modes are offered. tagOf gives an empty string for a value it can't
    // read, so that is refused here as well.
    if (*mode != "add" && *mode != "overwrite") {
      badRequest(c, "request body: mode: unknown tag");
      return false;
    }
    *modified = Time::Now();
    // A time sent by the client takes the place of the current time set above; one that isn't in
    // the wire form refuses the upload and stores nothing.
    if (commit.contains("client_modified")) {
      std::optional<Time> t = parseWireTime(commit["client_modified"].get<std::string>());
      if (!t) {
        badRequest(c, "request body: client_modified: time data '" + commit["client_modified"].get<std::string>() +
                          "' does not match format '%Y-%m-%dT%H:%M:%SZ'");
        return false;
      }
      *modified = *t;
    }
    return true;
  };
  auto stored = [this](Call& c, const std::string& b, const Json& commit, const std::string& data,
                       const std::string& mode, Time modified) {
    std::string why;
    Result<Item> it = putFile(b, commit["path"].get<std::string>(), data, modified, mode, &why);
    if (!it.ok()) {
      // Turns putFile's reason into the nested error: "conflict/folder" becomes the tag "conflict"
      // with an inner "folder", while "disallowed_name" has no slash and becomes a tag on its own.
      const std::string head = why.substr(0, why.find('/'));
      Json inner = {{".tag", head}};
      if (head == "conflict") inner["conflict"] = {{".tag", why.substr(why.find('/') + 1)}};
      return conflict(c, "path/" + why, Json{{".tag", "path"}, {"reason", inner}, {"path", inner}});
    }
    c.reply.JSON(200, entry(b, *it));
  };
  content("files/upload", kCommitFields, {"path"}, [commitOK, stored](Call& c, const Json& a, const std::string& b) {
    // The limit is 150 MiB, or 157286400 bytes, and a body of exactly that size still passes.
    // Larger files have to go through an upload session.
    if (c.body.size() > (150u << 20)) return c.reply.Text(413, "payload too large");
    std::string mode;
    Time modified;
    if (!commitOK(c, a, &mode, &modified)) return;
    stored(c, b, a, c.body, mode, modified);
  });
  content("files/upload_session/start", {{"close", "bool"}, {"session_type", "any"}}, {},
          [this](Call& c, const Json&, const std::string&) {
            const std::string id = gofmt::Sprintf("session-%d", next_++);
            // The body of the start call is already the first piece of the file, so the next
            // offset is its length; an empty body gives offset 0.
            sessions_[id].data = c.body;
            c.reply.JSON(200, Json{{"session_id", id}});
          });
  // The session of a cursor at the right offset, or the answer given. A finish's lookup errors
  // come under "lookup_failed", as the service's finish error union has them.
  auto session = [this](Call& c, const Json& cursor, bool finish = false) -> Session* {
    // Append sends the lookup error as it is, while finish wraps it once more under
    // "lookup_failed".
    auto lookupFailed = [&](const std::string& tag, Json e) {
      if (finish) return conflict(c, "lookup_failed/" + tag, Json{{".tag", "lookup_failed"}, {"lookup_failed", e}});
      conflict(c, tag, std::move(e));
    };
    // The cursor is a nested object that args checks only for being an object, so its fields are
    // checked here. The size test refuses additional ones.
    if (!cursor.is_object() || !cursor.contains("session_id") || !cursor["session_id"].is_string() ||
        !cursor.contains("offset") || !kindOK(cursor["offset"], "uint") || cursor.size() != 2) {
      badRequest(c, "request body: cursor: expected session_id and offset");
      return nullptr;
    }
    auto it = sessions_.find(cursor["session_id"].get<std::string>());
    if (it == sessions_.end()) {
      lookupFailed("not_found", Json{{".tag", "not_found"}});
      return nullptr;
    }
    // The offset must equal the number of bytes held, which catches pieces that are lost or sent
    // twice. With 8 bytes held, an offset of 4 is refused and the reply gives 8 as correct_offset,
    // from which the client can resume.
    if (cursor["offset"].get<uint64_t>() != it->second.data.size()) {
      lookupFailed("incorrect_offset", Json{{".tag", "incorrect_offset"}, {"correct_offset", it->second.data.size()}});
      return nullptr;
    }
    // Points into sessions_, so it is valid only while mu_ is held and until the session is
    // erased.
    return &it->second;
  };
  content("files/upload_session/append_v2", {{"cursor", "object"}, {"close", "bool"}}, {"cursor"},
          [session](Call& c, const Json& a, const std::string&) {
            Session* s = session(c, a["cursor"]);
            if (s == nullptr) return;
            s->data += c.body;
            c.reply.Text(200, "null", "application/json");
          });
  content("files/upload_session/finish", {{"cursor", "object"}, {"commit", "object"}}, {"cursor", "commit"},
          [this, session, commitOK, stored](Call& c, const Json& a, const std::string& b) {
            const Json& commit = a["commit"];
            // args has checked only that commit is an object, so the same field rules are applied
            // here by hand. They come before the session lookup, so a malformed commit is reported
            // first and leaves the session open.
            for (const auto& [k, v] : commit.items()) {
              if (!kCommitFields.count(k) || !kindOK(v, kCommitFields.at(k))) {
                return badRequest(c, gofmt::Sprintf("request body: commit: unknown field '%s'", k));
              }
            }
            if (!commit.contains("path")) return badRequest(c, "request body: commit: missing required field 'path'");
            Session* s = session(c, a["cursor"], true);
            if (s == nullptr) return;
            std::string mode;
            Time modified;
            if (!commitOK(c, commit, &mode, &modified)) return;
            // The body of finish is the last piece and may be empty. The bytes are copied out
            // before the erase, which leaves s dangling.
            const std::string data = s->data + c.body;
            // Erased only after the session and the commit have passed their checks, so a client
            // can correct a wrong offset or mode and finish again. From here on the session is
            // gone, even if storing the file ends in a conflict.
            sessions_.erase(a["cursor"]["session_id"].get<std::string>());
            stored(c, b, commit, data, mode, modified);
          });
}

}  // namespace zorvex::dropboxstandin
