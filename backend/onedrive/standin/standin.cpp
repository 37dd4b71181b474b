/*
 * Imitates the drive, item, upload, copy and site endpoints of Microsoft Graph for OneDrive on top
 * of a local item store. A request arrives through a route; most routes first pass a guard for
 * throttling, token and query keys, then find an item with itemIn or walk and answer with
 * itemJSON. Uploads and copies span several requests and keep their progress in sessions_ and
 * jobs_. Markers in an item's extra map, such as deleted, remote and package, decide how it is
 * shown. State shared between requests is guarded by mu_, which helpers such as RootID, driveOf
 * and itemJSON lock themselves, so callers must not hold it.
 */
#include "backend/onedrive/standin/standin.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "lib/gofmt/gofmt.h"
#include "lib/quickxorhash/quickxorhash.h"

namespace zorvex::onedrivestandin {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which bytes above 127 would be where char is signed. It works byte by byte, so in the
// default C locale just the ASCII letters change.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string base64(const std::string& in) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the extra 1. For 20 input bytes the buffer is 4 * 7 + 1 = 29.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // EVP_EncodeBlock returns the length without the NUL, so this cuts the terminator off: 28
  // characters remain of the 29 above.
  out.resize(n);
  return out;
}

// The service writes times in UTC with seven fraction digits.
std::string timeText(Time t) {
  // Rebuilding the time from whole seconds drops the fraction, so the text ends in a bare "Z" that
  // can be removed and put back after the digits.
  std::string s = Time::Unix(t.UnixSec(), 0).UTC().RFC3339();  // "...:05Z"
  s.pop_back();
  // Dividing nanoseconds by 100 leaves seven digits and truncates the rest; the zero padding keeps
  // the place value. 5 ms is 5000000 ns, which gives 50000 and is written ".0050000Z".
  return s + gofmt::Sprintf(".%07dZ", t.Nanosecond() / 100);
}

jsonw::Json errorJSON(const std::string& code, const std::string& message) {
  return jsonw::Json{{"error", {{"code", code}, {"message", message}}}};
}

// Keys a body may hold, per record; anything else is refused as the service refuses it.
bool onlyKeys(const jsonw::Json& j, std::initializer_list<const char*> keys, std::string& bad) {
  // The object test comes first because the loop below needs named members. Callers rely on it
  // too: they index into the body only after this function has accepted it.
  if (!j.is_object()) {
    bad = "(not an object)";
    return false;
  }
  for (const auto& [k, v] : j.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    if (!known) {
      // Reports the first unknown key through bad, which callers put into their error message. On
      // success bad is left as it was.
      bad = k;
      return false;
    }
  }
  return true;
}

const std::initializer_list<const char*> kFileSystemInfoKeys = {"createdDateTime", "lastModifiedDateTime",
                                                                "lastAccessedDateTime"};
const std::initializer_list<const char*> kParentKeys = {"driveId", "id", "path", "driveType", "name"};

// A missing key and a value that is not a string both count as no time given. The caller picks the
// fallback: createSession uses the current time, while patchItem leaves the stored time alone.
std::optional<Time> timeField(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return Time::ParseRFC3339(it->get<std::string>());
}

}  // namespace

// Builds a server together with a kit of its own. On keeps a pointer to the kit object itself, so
// moving the unique_ptr into own_kit_ afterwards does not invalidate it. If On fails, the local
// kit is destroyed on return.
Result<std::unique_ptr<FakeOneDrive>> FakeOneDrive::Start(Options o) {
  standin::Options ko;
  ko.max_body_bytes = o.max_body_bytes;
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<standin::Standin> kit, standin::Standin::Start(ko));
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<FakeOneDrive> f, On(*kit, o));
  f->own_kit_ = std::move(kit);
  return f;
}

// Attaches the endpoints to a kit the caller owns. own_kit_ stays empty here, so the destructor
// does not stop that kit: the caller must keep this object alive for as long as the kit can
// deliver requests, because the route handlers capture this.
Result<std::unique_ptr<FakeOneDrive>> FakeOneDrive::On(standin::Standin& kit, Options o) {
  std::unique_ptr<FakeOneDrive> f(new FakeOneDrive());
  f->o_ = o;
  f->kit_ = &kit;
  standin::OAuthServer::Options oo;
  oo.lifetime = o.token_lifetime;
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, oo);
  for (auto [drive, type] : {std::pair{kPersonal, "personal"}, std::pair{kBusiness, "business"},
                             std::pair{kLibrary, "documentLibrary"}}) {
    // Each drive is a folder below the store's own "root" folder, named after the drive. The IDs
    // recorded here are what driveOf looks for when it climbs from an item to its drive.
    ZX_ASSIGN_OR_RETURN(standin::Item root, f->store_.MakeFolder("root", drive));
    f->drive_roots_[drive] = root.id;
    f->drive_types_[drive] = type;
  }
  // Routes are added last, so a request that reaches a handler finds the OAuth server and the
  // three drive roots already in place.
  f->addRoutes();
  return f;
}

FakeOneDrive::~FakeOneDrive() {
  // Requests in flight must not reach a destroyed endpoint.
  own_kit_.reset();
}

std::string FakeOneDrive::TokenJSON() { return oauth_->TokenJSON(); }

// Returns a copy made under the lock. An unknown drive makes at() throw, so the route handlers
// test driveTypeOf for an empty result before they come here.
std::string FakeOneDrive::RootID(const std::string& drive) {
  std::lock_guard<std::mutex> l(mu_);
  return drive_roots_.at(drive);
}

std::string FakeOneDrive::AddFolder(const std::string& parent, const std::string& name) {
  return store_.MakeFolder(parent, name).value().id;
}

// A zero modified time means the client supplied none: no fs_ entries are stored and fsTime falls
// back to the store's times. Otherwise the one value serves as both the creation and the
// modification time.
std::string FakeOneDrive::AddFile(const std::string& parent, const std::string& name, const std::string& content,
                                  Time modified) {
  standin::Item it = store_.PutFile(parent, name, content, Time(), false).value();
  if (!modified.IsZero()) {
    (void)store_.SetExtra(it.id, "fs_modified", timeText(modified));
    (void)store_.SetExtra(it.id, "fs_created", timeText(modified));
  }
  return it.id;
}

// A notebook is stored as a folder with a package marker. itemJSON tests that marker before the
// folder flag, so the item is shown as a package without a folder entry, and walk refuses to
// descend into it.
std::string FakeOneDrive::AddNotebook(const std::string& parent, const std::string& name) {
  std::string id = AddFolder(parent, name);
  (void)store_.SetExtra(id, "package", "oneNote");
  return id;
}

// A shared entry is an empty file whose remote marker holds the ID of the target. The target is
// looked up when the entry is shown, so later changes to the target's name or times appear in the
// answer.
std::string FakeOneDrive::AddShared(const std::string& parent, const std::string& name, const std::string& target) {
  std::string id = store_.PutFile(parent, name, "", Time(), false).value().id;
  (void)store_.SetExtra(id, "remote", target);
  return id;
}

// The item stays in the store with a deleted marker. itemIn and walk treat it as not found, yet a
// listing of its folder still returns it in the short deleted form that itemJSON builds.
std::string FakeOneDrive::AddDeleted(const std::string& parent, const std::string& name) {
  std::string id = store_.PutFile(parent, name, "gone", Time(), false).value().id;
  (void)store_.SetExtra(id, "deleted", "1");
  return id;
}

// Replaces the content by writing to the item's present parent and name, so a renamed or moved
// item is still reached through its ID. An ID the store does not hold is a caller's mistake.
void FakeOneDrive::Rewrite(const std::string& id, const std::string& content) {
  auto it = store_.Get(id).value();
  (void)store_.PutFile(it.parent, it.name, content, Time(), true);
}

// Stores a fixed hash text that itemJSON serves as it stands instead of computing one. The text is
// not checked, so it may disagree with the content.
void FakeOneDrive::SetQuickXorText(const std::string& id, const std::string& text) {
  (void)store_.SetExtra(id, "qxh", text);
}

// Changes the service's own modification time. An item with a stored fs_modified keeps reporting
// that as its file system time; one without it follows this value, since fsTime falls back to it.
void FakeOneDrive::SetServiceModified(const std::string& id, Time t) { (void)store_.SetModified(id, t); }

// The array order is total, used, remaining, deleted, and the drive.get route reads it by the same
// positions. The figures are shared by all drives and are not checked against each other.
void FakeOneDrive::SetQuota(int64_t total, int64_t used, int64_t remaining, int64_t deleted) {
  std::lock_guard<std::mutex> l(mu_);
  quota_[0] = total;
  quota_[1] = used;
  quota_[2] = remaining;
  quota_[3] = deleted;
}

// Sets the answers that the monitor of the next copy gives, one per poll, with the last one
// repeated. "completed" triggers the real copy, and a leading "!" sends the rest of the text as an
// HTML page with status 200. The copy that takes the script clears it, so a later copy completes
// on its first poll unless a new script is set.
void FakeOneDrive::ScriptNextCopy(std::vector<std::string> polls) {
  std::lock_guard<std::mutex> l(mu_);
  next_copy_ = std::move(polls);
}

// Makes a site known to the search and to the site.drives route, which gives it an empty drive
// list unless its ID is "site1".
void FakeOneDrive::AddSite(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  sites_.emplace_back(id, name);
}

// Gives an empty string for an unknown ID and for an item without content, so the result alone
// does not tell those apart from an empty file.
std::string FakeOneDrive::Content(const std::string& id) const {
  auto it = store_.Get(id);
  return it.ok() && it->content ? *it->content : std::string();
}

// A failed lookup gives an empty list, so itemJSON can take the size as a child count without
// handling an error.
std::vector<standin::Item> FakeOneDrive::Children(const std::string& id) const {
  auto c = store_.Children(id);
  return c.ok() ? *c : std::vector<standin::Item>{};
}

// Counts the sessions still waiting for data. A session leaves the map when its last fragment
// arrives or when it is cancelled.
int FakeOneDrive::OpenSessions() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(sessions_.size());
}

// Reports just the time a client stored. Unlike fsTime it does not fall back to the store's time:
// an unknown ID, a missing entry or unreadable text gives the zero Time, which shows that no
// client time was kept.
Time FakeOneDrive::FileSystemModified(const std::string& id) {
  auto it = store_.Get(id);
  if (!it.ok() || !it->extra.count("fs_modified")) return Time();
  return Time::ParseRFC3339(it->extra.at("fs_modified")).value_or(Time());
}

Time FakeOneDrive::FileSystemCreated(const std::string& id) {
  auto it = store_.Get(id);
  if (!it.ok() || !it->extra.count("fs_created")) return Time();
  return Time::ParseRFC3339(it->extra.at("fs_created")).value_or(Time());
}

// RootID releases the lock before walk starts. The path is relative to the drive's root, and an
// empty path gives the root itself.
Result<standin::Item> FakeOneDrive::Resolve(const std::string& drive, const std::string& path) {
  return walk(RootID(drive), path);
}

// ---- the service's view of the store ----

std::string FakeOneDrive::driveOf(const std::string& id) const {
  std::string cur = id;
  // Climbs from the item towards the top until it meets a drive root. The depth limit ends the
  // loop even if parent links formed a cycle. An item outside the known drives gives an empty
  // string, which itemIn treats as a mismatch.
  for (int depth = 0; depth < 1000; depth++) {
    {
      // The lock covers just the comparison with the roots and is released before the store is
      // asked for the parent.
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [d, root] : drive_roots_) {
        if (root == cur) return d;
      }
    }
    auto it = store_.Get(cur);
    if (!it.ok() || it->parent.empty()) return "";
    cur = it->parent;
  }
  return "";
}

// An empty string means the drive does not exist. The routes use this as their existence test
// before they call RootID.
std::string FakeOneDrive::driveTypeOf(const std::string& drive) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = drive_types_.find(drive);
  return it == drive_types_.end() ? std::string() : it->second;
}

// Client-supplied times win over the store's. They were written with timeText, so both branches
// give the same format.
std::string FakeOneDrive::fsTime(const standin::Item& it, const char* key) const {
  auto e = it.extra.find(key);
  if (e != it.extra.end()) return e->second;
  return timeText(std::string(key) == "fs_created" ? it.created : it.modified);
}

// Builds the service's view of an item in stages, returning as soon as the kind is settled. The
// order matters: deleted, then remote, package, folder, and last a plain file. A notebook is also
// a folder and a shared entry is also a file, so testing those flags earlier would show them as
// ordinary items. mu_ must not be held on entry.
jsonw::Json FakeOneDrive::itemJSON(const standin::Item& it) const {
  const std::string drive = driveOf(it.id);
  std::string root_id;
  {
    // The root ID is copied in a scope of its own because driveTypeOf and quickXorOf below lock
    // the same mutex, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> l(mu_);
    root_id = drive_roots_.count(drive) ? drive_roots_.at(drive) : "";
  }
  const bool is_root = it.id == root_id;
  jsonw::Json j = {{"id", it.id},
                   {"name", is_root ? std::string("root") : it.name},
                   {"eTag", "\"{" + it.id + "},1\""},
                   {"cTag", "\"c:{" + it.id + "},1\""},
                   {"createdBy", {{"user", {{"displayName", "Stand In"}, {"id", "u1"}}}}},
                   {"createdDateTime", timeText(it.created)},
                   {"lastModifiedDateTime", timeText(it.modified)},
                   {"webUrl", URL() + "/web/" + drive + "/" + it.id}};
  jsonw::Json parent = {{"driveId", drive}, {"driveType", driveTypeOf(drive)}};
  // A drive root's parent is the store's internal top folder, which belongs to no drive, so its ID
  // is left out of the answer.
  if (!is_root) parent["id"] = it.parent;
  j["parentReference"] = parent;
  // A deleted item returns before sizes, times of the file system and hashes are added; a client
  // sees the deleted entry and the identifying fields.
  if (it.extra.count("deleted")) {
    j["deleted"] = {{"state", "deleted"}};
    return j;
  }
  j["fileSystemInfo"] = {{"createdDateTime", fsTime(it, "fs_created")},
                         {"lastModifiedDateTime", fsTime(it, "fs_modified")}};
  if (auto r = it.extra.find("remote"); r != it.extra.end()) {
    auto target = store_.Get(r->second);
    // If the target no longer exists, the entry is still returned with size 0 but without a
    // remoteItem.
    if (target.ok()) {
      // The target may live in another drive than the entry, so its drive is worked out
      // separately. A client needs that driveId with the target's ID to address the real item, as
      // itemIn checks the two together.
      const std::string tdrive = driveOf(target->id);
      jsonw::Json ri = {{"id", target->id},
                        {"name", target->name},
                        {"size", 0},
                        {"webUrl", URL() + "/web/" + tdrive + "/" + target->id},
                        {"parentReference", {{"driveId", tdrive}, {"driveType", driveTypeOf(tdrive)}}},
                        {"fileSystemInfo",
                         {{"createdDateTime", fsTime(*target, "fs_created")},
                          {"lastModifiedDateTime", fsTime(*target, "fs_modified")}}}};
      if (target->folder) ri["folder"] = {{"childCount", Children(target->id).size()}};
      j["remoteItem"] = ri;
    }
    j["size"] = 0;
    return j;
  }
  if (it.extra.count("package")) {
    j["package"] = {{"type", it.extra.at("package")}};
    j["size"] = 0;
    return j;
  }
  if (it.folder) {
    j["folder"] = {{"childCount", Children(it.id).size()}};
    j["size"] = 0;
    return j;
  }
  j["size"] = it.size;
  jsonw::Json hashes = jsonw::Json::object();
  // Every kind of drive gives quickXorHash today; a personal drive no longer gives sha1Hash.
  if (auto q = it.extra.find("qxh"); q != it.extra.end()) {
    hashes["quickXorHash"] = q->second;
  } else {
    hashes["quickXorHash"] = quickXorOf(it);
  }
  j["file"] = {{"mimeType", "application/octet-stream"}, {"hashes", hashes}};
  return j;
}

std::string FakeOneDrive::quickXorOf(const standin::Item& it) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto h = hashes_.find(it.id);
    // The cached hash holds as long as the item still points at the same content object. The entry
    // keeps a weak pointer, so it neither keeps old content alive nor mistakes a new object at a
    // reused address for the old one.
    if (h != hashes_.end() && h->second.content.lock() == it.content) return h->second.quick_xor;
  }
  // Hashed outside the lock: a large file takes a while, and other requests go on meanwhile.
  auto h = quickxorhash::New();
  (void)h.Write(std::as_bytes(std::span(it.content->data(), it.content->size())));
  std::vector<std::byte> sum = h.Sum();
  std::string text = base64(std::string(reinterpret_cast<const char*>(sum.data()), sum.size()));
  std::lock_guard<std::mutex> l(mu_);
  // Two requests may hash the same content at once because the lock was released. Both reach the
  // same text, so it does not matter which one is stored last.
  hashes_[it.id] = HashedContent{it.content, text};
  return text;
}

// Names are compared without regard to ASCII case, so "Report.txt" is found as "REPORT.TXT". The
// returned item carries the stored spelling, which the upload code reuses when it replaces a file.
Result<standin::Item> FakeOneDrive::childNamed(const std::string& parent, const std::string& name) const {
  ZX_ASSIGN_OR_RETURN(std::vector<standin::Item> kids, store_.Children(parent));
  for (const auto& k : kids) {
    if (lower(k.name) == lower(name)) return k;
  }
  return standin::ErrNotFound();
}

Result<standin::Item> FakeOneDrive::walk(const std::string& start, const std::string& path) const {
  ZX_ASSIGN_OR_RETURN(standin::Item cur, store_.Get(start));
  size_t i = 0;
  // Takes one segment per round. For "docs/a.txt" the first round finds the slash at 4, takes
  // "docs" and sets i to 5; the second finds none, takes "a.txt" and sets i to the size, 10, which
  // ends the loop.
  while (i < path.size()) {
    size_t j = path.find('/', i);
    std::string name = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    i = j == std::string::npos ? path.size() : j + 1;
    // Empty segments are skipped, so "/a//b/" leads to the same item as "a/b", and an empty path
    // gives the start item.
    if (name.empty()) continue;
    // A path goes neither through an entry for another drive's folder nor into a notebook.
    if (!cur.folder || cur.extra.count("remote") || cur.extra.count("package")) return standin::ErrNotFound();
    ZX_ASSIGN_OR_RETURN(cur, childNamed(cur.id, name));
    // A deleted item is refused even as the last segment, whereas a notebook or shared entry may
    // be the last one, since the test above looks at the item being descended from.
    if (cur.extra.count("deleted")) return standin::ErrNotFound();
  }
  return cur;
}

void FakeOneDrive::reply(standin::Call& c, int status, jsonw::Json j) {
  // $select keeps only the named keys.
  const std::string select = c.Query("$select");
  // Errors keep their full body: without the status test, a $select of "id" would strip the error
  // object from a 404.
  if (!select.empty() && j.is_object() && status < 300) {
    jsonw::Json out = jsonw::Json::object();
    size_t i = 0;
    // For "id,name" the rounds take "id" at 0 and "name" at 3, where no further comma ends the
    // loop. With a trailing comma i equals the size, which substr still accepts; the empty key
    // then matches no field. Names the object lacks are ignored.
    while (i <= select.size()) {
      size_t k = select.find(',', i);
      std::string key = select.substr(i, k == std::string::npos ? std::string::npos : k - i);
      if (j.contains(key)) out[key] = j[key];
      if (k == std::string::npos) break;
      i = k + 1;
    }
    j = out;
  }
  c.reply.JSON(status, j);
}

// Returns true once it has written the refusal, and the caller must then stop. A limit of zero or
// less switches throttling off.
bool FakeOneDrive::throttled(standin::Call& c, bool upload) {
  if (o_.max_requests_per_second <= 0) return false;
  std::lock_guard<std::mutex> l(mu_);
  const auto now = std::chrono::steady_clock::now();
  // The window is fixed, not sliding: it starts with the first request that comes at least a
  // second after the previous start. With a limit of 2, the third request inside the window is
  // refused. Ordinary and upload requests share one count.
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    window_count_ = 0;
  }
  if (++window_count_ <= o_.max_requests_per_second) return false;
  // Uploads are refused with a plain-text 503 and other calls with a JSON 429, so a client meets
  // both forms.
  if (upload) {
    c.reply.Text(503, "Service Unavailable");
  } else {
    c.reply.JSON(429, errorJSON("activityLimitReached", "The request has been throttled"));
  }
  c.reply.header.Set("Retry-After", "1");
  return true;
}

// On false the reply has already been written, so the caller just returns. Throttling is tested
// first, so a request refused for its rate never reaches the token check.
bool FakeOneDrive::authorized(standin::Call& c) {
  if (throttled(c, false)) return false;
  const std::string auth = c.Header("Authorization");
  const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  jsonw::Json body = errorJSON("InvalidAuthenticationToken", "Access token is empty.");
  if (oauth_->Authorize(c, jsonw::Marshal(body).value())) {
    std::lock_guard<std::mutex> l(mu_);
    // Remembers each token that was accepted once. If the same token is refused later, it must
    // have been valid before, which lets the code below tell an expired token from an unknown one.
    seen_tokens_.insert(token);
    return true;
  }
  bool expired;
  {
    std::lock_guard<std::mutex> l(mu_);
    expired = seen_tokens_.count(token) > 0;
  }
  // Replaces the general refusal with the expiry wording and header. A token that was never
  // accepted keeps the answer that Authorize was given.
  if (expired) {
    c.reply.JSON(401, errorJSON("InvalidAuthenticationToken", "Access token has expired."));
    c.reply.header.Set("WWW-Authenticate",
                       "Bearer realm=\"\", error=\"expired_token\", error_description=\"token has expired\"");
  }
  return false;
}

// Finds an item by ID within one drive. A trailing ":" from the "ID:/path" address form is dropped
// first. An item that sits in a different drive is reported as not found, just like a deleted one.
Result<standin::Item> FakeOneDrive::itemIn(const std::string& drive, std::string id) {
  if (!id.empty() && id.back() == ':') id.pop_back();
  auto it = store_.Get(id);
  if (!it.ok() || driveOf(id) != drive || it->extra.count("deleted")) return standin::ErrNotFound();
  return it;
}

bool FakeOneDrive::splitPathForm(const std::string& rest, std::string& path, std::string& suffix) {
  // "a/b:" or "a/b:/content" or "a/b:/createUploadSession"
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  path = rest.substr(0, colon);
  std::string tail = rest.substr(colon + 1);
  if (tail.empty()) {
    suffix = "";
    return true;
  }
  if (tail == "/content" || tail == "/createUploadSession") {
    suffix = tail.substr(1);
    return true;
  }
  return false;
}

// ---- the routes ----

void FakeOneDrive::addRoutes() {
  // Handlers run long after this function has returned, so the helper lambdas are captured by
  // value and not by reference.
  standin::Standin& s = *kit_;
  auto known_query = [](standin::Call& c, const std::vector<std::string>& keys) {
    for (const auto& [k, v] : c.req->query()) {
      bool ok = false;
      for (const auto& key : keys) ok = ok || k == key;
      if (!ok) {
        c.reply.JSON(400, errorJSON("invalidRequest", "Invalid request: unknown query parameter " + k));
        return false;
      }
    }
    return true;
  };
  auto not_found = [this](standin::Call& c) {
    reply(c, 404, errorJSON("itemNotFound", "The resource could not be found."));
  };
  // Wraps a handler with the checks in a fixed order: rate and token, then query keys, then the
  // handler. An unlisted query key gives 400, so a route that starts to accept a new parameter
  // must list it here. The monitor and upload routes do not use the guard, because they are called
  // without a bearer token.
  auto guard = [this, known_query](std::vector<std::string> keys, auto fn) {
    return [this, known_query, keys, fn](standin::Call& c) {
      if (!authorized(c)) return;
      if (!known_query(c, keys)) return;
      fn(c);
    };
  };

  s.AddRoute("drive.get", "GET", "/v1.0/drives/{drive}").Handle(guard({"$select"}, [this](standin::Call& c) {
    if (driveTypeOf(c.Var("drive")).empty()) {
      reply(c, 404, errorJSON("itemNotFound", "Drive not found"));
      return;
    }
    int64_t q[4];
    {
      // The four figures are copied under one lock so that they belong together, and the lock is
      // released before driveTypeOf takes it again.
      std::lock_guard<std::mutex> l(mu_);
      std::copy(quota_, quota_ + 4, q);
    }
    reply(c, 200,
          {{"id", c.Var("drive")},
           {"driveType", driveTypeOf(c.Var("drive"))},
           {"owner", {{"user", {{"displayName", "Stand In"}, {"id", "u1"}}}}},
           {"quota", {{"total", q[0]}, {"used", q[1]}, {"remaining", q[2]}, {"deleted", q[3]}, {"state", "normal"}}}});
  }));
  s.AddRoute("get.root", "GET", "/v1.0/drives/{drive}/root").Handle(guard({"$select"}, [this, not_found](standin::Call& c) {
    const std::string drive = c.Var("drive");
    if (driveTypeOf(drive).empty()) return not_found(c);
    reply(c, 200, itemJSON(store_.Get(RootID(drive)).value()));
  }));
  // The same path address serves four methods, so one handler is registered under four route
  // names, and pathCall decides by method and suffix what to do.
  for (const char* m : {"GET", "PATCH", "PUT", "POST"}) {
    const std::string method = m;
    const std::string suffix_name = method == "GET"     ? "get"
                                    : method == "PATCH" ? "update"
                                    : method == "PUT"   ? "content.put"
                                                        : "upload.create";
    s.AddRoute(suffix_name + ".path", method, "/v1.0/drives/{drive}/root:/*")
        .Handle(guard({"$select"}, [this, not_found](standin::Call& c) {
          const std::string drive = c.Var("drive");
          if (driveTypeOf(drive).empty()) return not_found(c);
          std::string path, suffix;
          if (!splitPathForm(c.Var("*"), path, suffix)) return not_found(c);
          pathCall(c, drive, RootID(drive), path, suffix);
        }));
  }
  s.AddRoute("children.list", "GET", "/v1.0/drives/{drive}/items/{id}/children")
      .Handle(guard({"$top", "$select", "$skiptoken"}, [this, not_found](standin::Call& c) {
        auto it = itemIn(c.Var("drive"), c.Var("id"));
        if (!it.ok() || !it->folder) return not_found(c);
        int top = 200;
        // The page size is held between 1 and 1000, with 200 when none is given. A value of 5000
        // becomes 1000, and 0 or text that is not a number becomes 1.
        if (std::string t = c.Query("$top"); !t.empty()) top = std::max(1, std::min(1000, std::atoi(t.c_str())));
        int64_t offset = 0;
        // The continuation token is simply the offset of the next item as a decimal number.
        if (std::string k = c.Query("$skiptoken"); !k.empty()) offset = std::atoll(k.c_str());
        std::string target = it->id;
        if (auto r = it->extra.find("remote"); r != it->extra.end()) target = r->second;
        auto page = store_.ListOffset(target, top, offset);
        if (!page.ok()) return not_found(c);
        jsonw::Json value = jsonw::Json::array();
        for (const auto& k : page->items) {
          jsonw::Json kj = itemJSON(k);
          const std::string select = c.Query("$select");
          if (!select.empty()) {
            jsonw::Json out = jsonw::Json::object();
            for (auto& [key, v] : kj.items()) {
              // Commas around both sides make this match whole names: with a $select of
              // "displayName", the key "name" is not picked up. The filter is applied per item
              // here because reply would filter the outer object and drop value.
              if (("," + select + ",").find("," + key + ",") != std::string::npos) out[key] = v;
            }
            kj = out;
          }
          value.push_back(kj);
        }
        jsonw::Json j = {{"value", value}};
        // A negative next offset means this was the last page, so no link is sent and the client
        // stops. Otherwise the link repeats the page size and carries the offset.
        if (page->next_offset >= 0) {
          j["@odata.nextLink"] = gofmt::Sprintf("%s/v1.0/drives/%s/items/%s/children?$top=%d&$skiptoken=%d", URL(),
                                                c.Var("drive"), it->id, top, page->next_offset);
        }
        c.reply.JSON(200, j);
      }));
  s.AddRoute("children.create", "POST", "/v1.0/drives/{drive}/items/{id}/children")
      .Handle(guard({}, [this, not_found](standin::Call& c) {
        auto it = itemIn(c.Var("drive"), c.Var("id"));
        if (!it.ok() || !it->folder) return not_found(c);
        jsonw::Json b = c.BodyJSON();
        std::string bad;
        // The order of the tests matters: onlyKeys makes sure the body is an object before its
        // members are looked at. An empty folder object is enough to ask for a folder.
        if (!onlyKeys(b, {"name", "folder", "@microsoft.graph.conflictBehavior", "@name.conflictBehavior"}, bad) ||
            !b.contains("folder") || !b["folder"].is_object() || !b.contains("name") || !b["name"].is_string()) {
          reply(c, 400, errorJSON("invalidRequest", "Property " + bad + " in payload has a value that does not match schema."));
          return;
        }
        const std::string name = b["name"].get<std::string>();
        // The lookup ignores ASCII case, so creating "docs" beside "Docs" is refused.
        if (childNamed(it->id, name).ok()) {
          reply(c, 409, errorJSON("nameAlreadyExists", "Name already exists"));
          return;
        }
        auto made = store_.MakeFolder(it->id, name);
        reply(c, 201, itemJSON(*made));
      }));
  s.AddRoute("content.get", "GET", "/v1.0/drives/{drive}/items/{id}/content")
      .Handle(guard({}, [this, not_found](standin::Call& c) {
        auto it = itemIn(c.Var("drive"), c.Var("id"));
        // Folders, and with them notebooks, have no content to send, and a shared entry has to be
        // read through its target.
        if (!it.ok() || it->folder || it->extra.count("remote")) return not_found(c);
        c.reply.Blob(it->content, c.Header("Range"));
      }));
  s.AddRoute("copy", "POST", "/v1.0/drives/{drive}/items/{id}/copy").Handle(guard({}, [this, not_found](standin::Call& c) {
    auto it = itemIn(c.Var("drive"), c.Var("id"));
    if (!it.ok()) return not_found(c);
    jsonw::Json b = c.BodyJSON();
    std::string bad;
    if (!onlyKeys(b, {"parentReference", "name"}, bad) || !b.contains("parentReference") ||
        !onlyKeys(b["parentReference"], kParentKeys, bad)) {
      reply(c, 400, errorJSON("invalidRequest", "Property " + bad + " in payload has a value that does not match schema."));
      return;
    }
    if (c.Header("Prefer") != "respond-async") {
      reply(c, 400, errorJSON("invalidRequest", "Copy runs asynchronously only"));
      return;
    }
    // Nothing is copied yet. The job records what to do, and the copy takes place when a poll of
    // the monitor reaches "completed", so the target folder is checked then and not here.
    Job job;
    job.source = it->id;
    job.drive = b["parentReference"].value("driveId", "");
    job.parent = b["parentReference"].value("id", "");
    // Without a name in the request the copy keeps the source's name.
    job.name = b["name"].is_string() ? b["name"].get<std::string>() : it->name;
    std::string id;
    {
      std::lock_guard<std::mutex> l(mu_);
      // A job must have at least one entry, because the monitor reads the front without a test.
      // The default of a single "completed" ensures that when no script is set.
      job.polls = next_copy_.empty() ? std::deque<std::string>{"completed"}
                                     : std::deque<std::string>(next_copy_.begin(), next_copy_.end());
      next_copy_.clear();
      id = "job" + std::to_string(next_++);
      jobs_[id] = std::move(job);
    }
    c.reply.status = 202;
    c.reply.header.Set("Location", URL() + "/monitor/" + id);
  }));
  s.AddRoute("copy.monitor", "GET", "/monitor/{job}").Handle([this](standin::Call& c) {
    // The monitor address is used without a token, and a client that sends its Authorization
    // header along gets a 401.
    if (!c.Header("Authorization").empty()) {
      c.reply.JSON(401, errorJSON("unauthenticated", "The monitor takes no token"));
      return;
    }
    std::string poll;
    Job job;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = jobs_.find(c.Var("job"));
      if (it == jobs_.end()) {
        c.reply.JSON(404, errorJSON("itemNotFound", "No such job"));
        return;
      }
      // Takes the next answer but leaves the last one in place for further polls. With
      // "inProgress" and "completed", the first poll reports 50 percent and the second does the
      // copy.
      poll = it->second.polls.front();
      if (it->second.polls.size() > 1) it->second.polls.pop_front();
      // The job is copied so that the work below runs without the lock, which itemIn needs for
      // itself.
      job = it->second;
    }
    if (poll.starts_with("!")) {
      c.reply.Text(200, poll.substr(1), "text/html");
      return;
    }
    if (poll == "completed") {
      // A request that named no drive means the drive of the source.
      const std::string drive = job.drive.empty() ? driveOf(job.source) : job.drive;
      auto parent = itemIn(drive, job.parent);
      // A target folder that cannot be found or a name already in use turns the answer into
      // "failed", in a reply that still has status 200.
      if (!parent.ok() || childNamed(parent->id, job.name).ok()) {
        poll = "failed";
      } else {
        auto made = store_.Copy(job.source, parent->id, job.name);
        if (made.ok()) {
          auto src = store_.Get(job.source);
          // Sets the source's client times on the copy when it has them, so that fsTime reports
          // those and not the store's times.
          for (const char* k : {"fs_created", "fs_modified"}) {
            if (src->extra.count(k)) (void)store_.SetExtra(made->id, k, src->extra.at(k));
          }
        }
        std::lock_guard<std::mutex> l(mu_);
        // Marks the job as finished so that another poll does not copy again. The marker is
        // internal and is turned back into "completed" before the reply.
        jobs_[c.Var("job")].polls = {"completed-done"};
      }
    }
    if (poll == "completed-done") poll = "completed";
    c.reply.JSON(200, {{"operation", "itemCopy"}, {"percentageComplete", poll == "completed" ? 100.0 : 50.0},
                       {"status", poll}});
  });
  s.AddRoute("createLink", "POST", "/v1.0/drives/{drive}/items/{id}/createLink")
      .Handle(guard({}, [this, not_found](standin::Call& c) {
        auto it = itemIn(c.Var("drive"), c.Var("id"));
        if (!it.ok()) return not_found(c);
        jsonw::Json b = c.BodyJSON();
        std::string bad;
        // The type is required, while a missing scope is taken as empty.
        if (!onlyKeys(b, {"type", "scope"}, bad) || b.value("type", "") == "") {
          reply(c, 400, errorJSON("invalidRequest", "Invalid link request"));
          return;
        }
        // The link is derived from the item ID and the scope and is not stored, so asking twice
        // with the same values gives the same link.
        reply(c, 201,
              {{"id", "link-" + it->id},
               {"roles", {"read"}},
               {"link",
                {{"type", b.value("type", "")},
                 {"scope", b.value("scope", "")},
                 {"webUrl", URL() + "/s/" + b.value("scope", "") + "/" + it->id},
                 {"application", {{"id", "app"}, {"displayName", "Stand In"}}}}}});
      }));
  // By ID, or by a path below an ID ("ID:/a/b:" spans several segments).
  s.AddRoute("get.item", "GET", "/v1.0/drives/{drive}/items/{id}").Handle(guard({"$select"}, [this, not_found](standin::Call& c) {
    auto it = itemIn(c.Var("drive"), c.Var("id"));
    if (!it.ok()) return not_found(c);
    reply(c, 200, itemJSON(*it));
  }));
  s.AddRoute("update.item", "PATCH", "/v1.0/drives/{drive}/items/{id}").Handle(guard({}, [this, not_found](standin::Call& c) {
    auto it = itemIn(c.Var("drive"), c.Var("id"));
    if (!it.ok()) return not_found(c);
    patchItem(c, *it);
  }));
  s.AddRoute("delete.item", "DELETE", "/v1.0/drives/{drive}/items/{id}").Handle(guard({}, [this, not_found](standin::Call& c) {
    auto it = itemIn(c.Var("drive"), c.Var("id"));
    if (!it.ok()) return not_found(c);
    (void)store_.Remove(it->id, true);
    c.reply.status = 204;
  }));
  for (const char* m : {"GET", "PATCH", "PUT", "POST"}) {
    const std::string method = m;
    const std::string name = method == "GET"     ? "get"
                             : method == "PATCH" ? "update"
                             : method == "PUT"   ? "content.put"
                                                 : "upload.create";
    s.AddRoute(name + ".rel", method, "/v1.0/drives/{drive}/items/{id}/*")
        .Handle(guard({"$select"}, [this, not_found](standin::Call& c) {
          std::string id = c.Var("id");
          // A path below an item is valid only in the "ID:" form, so an ID without the colon is
          // not found. For "ID:/a/b:/content" the base item is ID and the rest is split into the
          // path "a/b" and the suffix "content".
          if (id.empty() || id.back() != ':') return not_found(c);
          auto base = itemIn(c.Var("drive"), id);
          if (!base.ok()) return not_found(c);
          std::string path, suffix;
          std::string rest = c.Var("*");
          if (rest.empty()) rest = ":";  // "ID:/" addresses the item itself
          if (!splitPathForm(rest, path, suffix)) return not_found(c);
          pathCall(c, c.Var("drive"), base->id, path, suffix);
        }));
  }
  s.AddRoute("upload.fragment", "PUT", "/upload").Handle([this](standin::Call& c) {
    if (throttled(c, true)) return;
    const std::string range = c.Header("Content-Range");
    long long a = -1, b = -1, total = -1;
    // All three numbers must be present and form a range inside the total. "bytes 0-5/10" passes,
    // while "bytes 6-10/10" fails because the last byte index must be below the total.
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) != 3 || a < 0 || b < a || total <= b) {
      c.reply.JSON(400, errorJSON("invalidRequest", "Invalid Content-Range header"));
      return;
    }
    std::unique_lock<std::mutex> l(mu_);
    // The query value that createSession put into the upload address is the key of the session and
    // stands in for a bearer token.
    auto it = sessions_.find(c.Query("tempauth"));
    if (it == sessions_.end()) {
      c.reply.JSON(404, errorJSON("itemNotFound", "The upload session was not found"));
      return;
    }
    Session& sess = it->second;
    // Both ends of the range are included, so "0-5" must bring 5 - 0 + 1 = 6 bytes.
    if (static_cast<long long>(c.body.size()) != b - a + 1) {
      c.reply.JSON(400, errorJSON("invalidRequest", "The Content-Range does not match the body"));
      return;
    }
    // A negative total means no fragment has set the size yet. The first one fixes it, and later
    // fragments must repeat it.
    if (sess.total < 0) sess.total = total;
    // Fragments must arrive in order, each starting where the data ends, since they are simply
    // appended. After 6 bytes the next must start at 6; sending 0-5 again gives 416 with the
    // expected position.
    if (total != sess.total || a != static_cast<long long>(sess.data.size())) {
      c.reply.JSON(416, errorJSON("invalidRange", gofmt::Sprintf("Fragment overlaps or leaves a gap: expected %d-",
                                                                 static_cast<int64_t>(sess.data.size()))));
      return;
    }
    sess.data += c.body;
    if (static_cast<long long>(sess.data.size()) < sess.total) {
      jsonw::Json j = {{"expirationDateTime", timeText(Time::Now())},
                       {"nextExpectedRanges", {std::to_string(sess.data.size()) + "-"}}};
      l.unlock();
      c.reply.JSON(202, j);
      return;
    }
    // The session is moved out and erased under the lock, so a later fragment or cancel no longer
    // finds it. sess refers into the erased entry and must not be used from here on; done takes
    // its place.
    Session done = std::move(sess);
    sessions_.erase(it);
    // The lock has to go before itemJSON, which takes it again through driveOf.
    l.unlock();
    auto existing = childNamed(done.parent, done.name);
    // A file that exists under another spelling keeps its name: uploading "report.txt" over
    // "Report.txt" replaces the latter and answers 200 instead of 201.
    std::string name = existing.ok() ? existing->name : done.name;
    auto made = store_.PutFile(done.parent, name, std::move(done.data), Time(), true);
    (void)store_.SetExtra(made->id, "fs_created", timeText(done.created));
    (void)store_.SetExtra(made->id, "fs_modified", timeText(done.modified));
    // The item is read again because made was returned before the two times were stored.
    c.reply.JSON(existing.ok() ? 200 : 201, itemJSON(store_.Get(made->id).value()));
  });
  s.AddRoute("upload.cancel", "DELETE", "/upload").Handle([this](standin::Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    // erase returns how many entries it removed, so 0 means the session is unknown, already
    // finished or cancelled before.
    if (sessions_.erase(c.Query("tempauth")) == 0) {
      c.reply.JSON(404, errorJSON("itemNotFound", "The upload session was not found"));
      return;
    }
    c.reply.status = 204;
  });
  auto drive_list = [this](standin::Call& c, const std::vector<std::string>& drives) {
    jsonw::Json value = jsonw::Json::array();
    for (const auto& d : drives) {
      value.push_back({{"id", d}, {"name", d == kPersonal ? "OneDrive" : "Documents"}, {"driveType", driveTypeOf(d)}});
    }
    reply(c, 200, {{"value", value}});
  };
  // The library drive is left out here; it is listed through the site routes.
  s.AddRoute("me.drives", "GET", "/v1.0/me/drives").Handle(guard({"$select"}, [drive_list](standin::Call& c) {
    drive_list(c, {kPersonal, kBusiness});
  }));
  s.AddRoute("sites.root.drives", "GET", "/v1.0/sites/root/drives").Handle(guard({"$select"}, [drive_list](standin::Call& c) {
    drive_list(c, {kLibrary});
  }));
  s.AddRoute("sites.search", "GET", "/v1.0/sites").Handle(guard({"search", "$select"}, [this](standin::Call& c) {
    const std::string q = lower(c.Query("search"));
    jsonw::Json value = jsonw::Json::array();
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, name] : sites_) {
      // Matches any part of the site name without regard to ASCII case. An empty search finds no
      // site instead of all of them.
      if (!q.empty() && lower(name).find(q) != std::string::npos) {
        value.push_back({{"id", id}, {"displayName", name}, {"webUrl", URL() + "/sites/" + id}});
      }
    }
    c.reply.JSON(200, {{"value", value}});
  }));
  s.AddRoute("site.drives", "GET", "/v1.0/sites/{site}/drives").Handle(guard({"$select"}, [this, drive_list](standin::Call& c) {
    // "site1" is known without being added and holds the library drive. Other sites must come from
    // AddSite.
    bool known = c.Var("site") == "site1";
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [id, name] : sites_) known = known || id == c.Var("site");
    }
    if (!known) {
      reply(c, 404, errorJSON("itemNotFound", "Site not found"));
      return;
    }
    drive_list(c, c.Var("site") == "site1" ? std::vector<std::string>{kLibrary} : std::vector<std::string>{});
  }));
}

void FakeOneDrive::pathCall(standin::Call& c, const std::string& drive, const std::string& base,
                            const std::string& path, const std::string& suffix) {
  const std::string method = c.req->method();
  auto not_found = [&] { reply(c, 404, errorJSON("itemNotFound", "The resource could not be found.")); };
  // Allows just these pairs: PUT with content, POST with createUploadSession, GET with content or
  // no suffix, and PATCH with no suffix. The code below depends on this and no longer tests the
  // suffix of a write.
  if ((method == "PUT" && suffix != "content") || (method == "POST" && suffix != "createUploadSession") ||
      ((method == "GET" || method == "PATCH") && !suffix.empty() && !(method == "GET" && suffix == "content"))) {
    return not_found();
  }
  if (method == "GET" || method == "PATCH") {
    auto it = walk(base, path);
    if (!it.ok()) return not_found();
    if (method == "PATCH") return patchItem(c, *it);
    if (suffix == "content") {
      c.reply.Blob(it->content, c.Header("Range"));
      return;
    }
    return reply(c, 200, itemJSON(*it));
  }
  // Writes name a leaf inside an existing folder.
  const size_t slash = path.rfind('/');
  // "a/b/c.txt" splits into the folder "a/b" and the leaf "c.txt". A path without a slash has an
  // empty folder part, for which walk returns the base item.
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  auto parent = walk(base, dir);
  // Missing folders are not created, so the client has to make them first. An empty leaf, from an
  // empty path or one ending in a slash, is refused as well.
  if (!parent.ok() || !parent->folder || leaf.empty()) return not_found();
  if (method == "PUT") return putContent(c, drive, parent->id, leaf);
  return createSession(c, drive, parent->id, leaf);
}

void FakeOneDrive::putContent(standin::Call& c, const std::string&, const std::string& parent,
                              const std::string& name) {
  auto existing = childNamed(parent, name);
  // A file cannot take the place of a folder or notebook, but an existing file is replaced below.
  if (existing.ok() && (existing->folder || existing->extra.count("package"))) {
    reply(c, 409, errorJSON("nameAlreadyExists", "An item with this name already exists"));
    return;
  }
  // The limit is 4194304 bytes; a body of exactly that size is still accepted.
  if (c.body.size() > 4 * 1024 * 1024) {
    reply(c, 413, errorJSON("requestTooLarge", "Use an upload session above 4 MiB"));
    return;
  }
  auto made = store_.PutFile(parent, existing.ok() ? existing->name : name, c.body, Time(), true);
  reply(c, existing.ok() ? 200 : 201, itemJSON(*made));
}

void FakeOneDrive::createSession(standin::Call& c, const std::string& drive, const std::string& parent,
                                 const std::string& name) {
  jsonw::Json b = c.BodyJSON();
  std::string bad;
  // Each test relies on the one before it: the body is known to be an object before item is read,
  // and item before fileSystemInfo.
  if (!onlyKeys(b, {"item"}, bad) || !onlyKeys(b["item"], {"fileSystemInfo", "@microsoft.graph.conflictBehavior", "name"}, bad) ||
      (b["item"].contains("fileSystemInfo") && !onlyKeys(b["item"]["fileSystemInfo"], kFileSystemInfoKeys, bad))) {
    reply(c, 400, errorJSON("invalidRequest", "Property " + bad + " in payload has a value that does not match schema."));
    return;
  }
  // The conflict is reported before data is sent. The name is looked up once more when the last
  // fragment arrives, because the folder may have changed in between.
  auto existing = childNamed(parent, name);
  if (existing.ok() && (existing->folder || existing->extra.count("package"))) {
    reply(c, 409, errorJSON("nameAlreadyExists", "An item with this name already exists"));
    return;
  }
  Session sess;
  sess.drive = drive;
  sess.parent = parent;
  sess.name = name;
  const jsonw::Json& fsi = b["item"].value("fileSystemInfo", jsonw::Json::object());
  // The times are fixed when the session is created. Without a usable value this is the start of
  // the upload, not its end.
  sess.created = timeField(fsi, "createdDateTime").value_or(Time::Now());
  sess.modified = timeField(fsi, "lastModifiedDateTime").value_or(Time::Now());
  std::string id;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The counter, shared with the copy jobs, keeps session IDs distinct even if two are made at
    // the same clock reading.
    id = "s" + std::to_string(next_++) + "x" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    sessions_[id] = std::move(sess);
  }
  reply(c, 200,
        {{"uploadUrl", URL() + "/upload?tempauth=" + id},
         {"expirationDateTime", timeText(Time::Now())},
         {"nextExpectedRanges", {"0-"}}});
}

// Renames, moves and sets times in one call. Body, target folder and name clash are all checked
// before the first write, so a refused request leaves the item as it was.
void FakeOneDrive::patchItem(standin::Call& c, const standin::Item& it) {
  jsonw::Json b = c.BodyJSON();
  std::string bad;
  if (!onlyKeys(b, {"name", "parentReference", "fileSystemInfo"}, bad) ||
      (b.contains("parentReference") && !onlyKeys(b["parentReference"], kParentKeys, bad)) ||
      (b.contains("fileSystemInfo") && !onlyKeys(b["fileSystemInfo"], kFileSystemInfoKeys, bad))) {
    reply(c, 400, errorJSON("invalidRequest", "Property " + bad + " in payload has a value that does not match schema."));
    return;
  }
  const std::string drive = driveOf(it.id);
  std::string new_parent = it.parent;
  if (b.contains("parentReference")) {
    // A missing or empty driveId means the item's own drive; another drive is refused, as a move
    // stays within one drive.
    const std::string pd = b["parentReference"].value("driveId", drive);
    if (!pd.empty() && pd != drive) {
      reply(c, 400, errorJSON("invalidRequest", "Cannot move an item to another drive"));
      return;
    }
    new_parent = b["parentReference"].value("id", it.parent);
    auto p = itemIn(drive, new_parent);
    if (!p.ok() || !p->folder) {
      reply(c, 404, errorJSON("itemNotFound", "The parent could not be found."));
      return;
    }
  }
  std::string new_name = b.value("name", it.name);
  // A change of case alone, such as "a.txt" to "A.txt" in the same folder, skips the clash test
  // but is still written by the exact comparison further down.
  if (new_parent != it.parent || lower(new_name) != lower(it.name)) {
    // The ID test keeps the item from clashing with itself.
    if (auto clash = childNamed(new_parent, new_name); clash.ok() && clash->id != it.id) {
      reply(c, 409, errorJSON("nameAlreadyExists", "An item with this name already exists"));
      return;
    }
  }
  if (new_parent != it.parent || new_name != it.name) (void)store_.Move(it.id, new_parent, new_name);
  if (b.contains("fileSystemInfo")) {
    const jsonw::Json& fsi = b["fileSystemInfo"];
    // The two times are independent: one that is missing or unreadable keeps its stored value and
    // does not fail the request.
    if (auto t = timeField(fsi, "createdDateTime")) (void)store_.SetExtra(it.id, "fs_created", timeText(*t));
    if (auto t = timeField(fsi, "lastModifiedDateTime")) (void)store_.SetExtra(it.id, "fs_modified", timeText(*t));
  }
  // it still describes the item before the change, so the answer is built from a fresh read.
  reply(c, 200, itemJSON(store_.Get(it.id).value()));
}

}  // namespace zorvex::onedrivestandin
