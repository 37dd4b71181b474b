/*
 * Imitates the Jottacloud HTTP service over an item store: JSON calls for tokens, client
 * registration, account data and uploads, and XML calls for browsing and changing files. Start
 * builds the folder tree, then the routes. Handlers hold mu_ from start to end, so requests run
 * one after another, and methods ending in Locked rely on their caller holding it. An upload takes
 * two calls: allocate opens or resumes a session, then upload adds the bytes, checks size and MD5
 * and writes the file. Seed, TokenJSON, CutNextUpload and the like change the same state without a
 * request.
 */
#include "backend/jottacloud/standin/standin.h"

#include <algorithm>
#include <pugixml.hpp>
#include <sstream>

#include "fs/hash/hash.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strings/strings.h"

namespace zorvex::jottastandin {

using standin::Call;
using standin::Item;

// An upload between its allocation and its last byte, held in sessions_ under id. The length of
// data is the resume position: with 300 of 1000 bytes held, the next request has to start at byte
// 300.
struct FakeJotta::Session {
  std::string id;
  std::vector<std::string> path;  // mountpoint, folders…, name (below the device Jotta)
  std::string md5;
  int64_t bytes = 0;
  // Each allocate that reuses the session overwrites both times. The modified time is stamped on
  // the finished file, while created is only echoed in the upload's reply.
  Time created, modified;
  std::string data;
};

namespace {

// In seconds. It has to agree with the literal +0100 in wireTime, or the printed times would name
// a different instant.
constexpr int32_t kZone = 3600;  // the zone the service writes its times in

// Folds ASCII letters only and leaves all other bytes alone, so UTF-8 names stay intact, but "Å"
// and "å" count as different names.
std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// "2019-08-20-T13:34:56+0100".
std::string wireTime(Time t) {
  // 12:34:56 UTC becomes 13:34:56 here before the fields are read, in summer as in winter.
  // Fractions of a second are not written.
  const Time::Civil c = t.In(kZone).Fields();
  return gofmt::Sprintf("%04d-%02d-%02d-T%02d:%02d:%02d+0100", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Judges one path segment, which is why the slash is refused too. A space is allowed inside but
// not at either end: "a b" passes, " a" and "a " fail.
bool validName(const std::string& name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  return name.find_first_of("\\\"<>*?:;|/") == std::string::npos;
}

// Returns an empty string if no hasher can be made. The upload's comparison then fails, because
// allocate accepts only digests of 32 digits.
std::string md5Hex(const std::string& data) {
  auto h = hash::NewMultiHasherTypes(hash::Set(hash::MD5));
  if (!h.ok()) return "";
  (*h)->Write(io::AsBytes(data)).err.Ignore();
  return (*h)->Sums()[hash::MD5];
}

// Takes both letter cases; allocate lowers the digest afterwards so that later comparisons can be
// plain string equality.
bool isHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

// Empty segments vanish: "/a//b/" gives {"a", "b"} and "/" gives an empty vector. The result no
// longer tells whether a slash stood at the front or the end, so handleFile checks that on the
// unsplit string where it matters.
std::vector<std::string> splitSlash(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // The last segment has no slash behind it that would push it inside the loop.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string render(const pugi::xml_document& doc) {
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw);
  return os.str();
}

// pugixml escapes the value when saving, so names holding "&" or "<" can be passed as they are. An
// empty value still leaves the element in the document.
void text(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

// The mark is cleared by writing an empty string, so a missing and an empty entry mean the same.
// Only the item's own mark counts, not that of a folder above it.
bool isDeleted(const Item& it) {
  auto e = it.extra.find("deleted");
  return e != it.extra.end() && !e->second.empty();
}

// A missing or empty state means finished. allocate writes INCOMPLETE on a new file and upload
// clears it again.
std::string stateOf(const Item& it) {
  auto e = it.extra.find("state");
  return e == it.extra.end() || e->second.empty() ? "COMPLETED" : e->second;
}

// Empty for anything that AddDevice did not create, which is how folderDoc tells a plain folder
// from a mountpoint.
std::string kindOf(const Item& it) {
  auto e = it.extra.find("kind");
  return e == it.extra.end() ? std::string() : e->second;
}

}  // namespace

// If the kit fails to start, its error is returned and the half-built object is freed by its
// unique_ptr.
Result<std::unique_ptr<FakeJotta>> FakeJotta::Start(Options o) {
  std::unique_ptr<FakeJotta> f(new FakeJotta());
  f->o_ = o;
  // The configured client shares this map with the ones the register route adds, so the token
  // route accepts both kinds.
  f->clients_[o.client_id] = o.client_secret;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = o.max_body_bytes}));
  // Comes before the routes because allocate accepts only paths whose mountpoint already exists
  // under Jotta.
  f->AddDevice("Jotta", {"Archive", "Sync"});
  f->addRoutes();
  return f;
}

FakeJotta::~FakeJotta() {
  // Requests in flight reach this object: stop serving first.
  kit_.reset();
}

// Takes mu_ itself, so it must not be called with the lock held. If the store refuses the device,
// nothing is added, and a refused mountpoint is skipped; the caller is not told in either case.
void FakeJotta::AddDevice(const std::string& name, const std::vector<std::string>& mountpoints) {
  std::lock_guard<std::mutex> l(mu_);
  Result<Item> dev = store_.MakeFolder("root", name);
  if (!dev.ok()) return;
  store_.SetExtra(dev->id, "kind", "device").Ignore();
  for (const std::string& mp : mountpoints) {
    Result<Item> m = store_.MakeFolder(dev->id, mp);
    if (m.ok()) store_.SetExtra(m->id, "kind", "mountpoint").Ignore();
  }
}

// Stores a new access token with its end time and marks the refresh token as active. The counter
// keeps tokens distinct even if the random part repeats. Older access tokens stay valid until
// their own time runs out, and the steady clock keeps wall clock changes from moving that moment.
std::string FakeJotta::issueLocked(const std::string& refresh) {
  const std::string access = gofmt::Sprintf("jat-%d-%x", next_++, static_cast<uint64_t>(std::rand()));
  access_[access] = std::chrono::steady_clock::now() + o_.token_lifetime;
  refresh_.insert(refresh);
  return access;
}

// Hands out a working token record without a request to the token route.
std::string FakeJotta::TokenJSON(bool expired) {
  std::lock_guard<std::mutex> l(mu_);
  const std::string refresh = gofmt::Sprintf("jrt-%d", next_++);
  const std::string access = issueLocked(refresh);
  Time expiry = Time::Now().Add(o_.token_lifetime);
  // Both views are set back: the server's entry by a second, so admitLocked refuses the token, and
  // the expiry shown to the client by an hour. The refresh token stays active, so it can still be
  // traded for a new access token.
  if (expired) {
    access_[access] = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    expiry = Time::Now().Add(-std::chrono::hours(1));
  }
  jsonw::Json j = {{"access_token", access},
                   {"token_type", "Bearer"},
                   {"refresh_token", refresh},
                   {"expiry", expiry.UTC().RFC3339()}};
  return j.dump();
}

// Compares names without regard to ASCII case and returns the item with its stored spelling, so
// asking for "PHOTOS" can give "Photos".
Result<Item> FakeJotta::childLocked(const std::string& parent, const std::string& name) const {
  ZX_ASSIGN_OR_RETURN(std::vector<Item> kids, store_.Children(parent));
  const std::string want = lower(name);
  for (const Item& k : kids)
    if (lower(k.name) == want) return k;
  return standin::ErrNotFound();
}

// Walks down from the root, one segment per level: device, mountpoint, then folders and a name. An
// empty path gives the root. Deleted items are found as well, so callers for whom that matters
// must ask isDeleted.
Result<Item> FakeJotta::findLocked(const std::vector<std::string>& below_user) const {
  ZX_ASSIGN_OR_RETURN(Item cur, store_.Get("root"));
  for (const std::string& seg : below_user) {
    // A file in the middle of a path ends the search as not found: with a file a.txt,
    // "Jotta/Archive/a.txt/b" does not exist.
    if (!cur.folder) return standin::ErrNotFound();
    ZX_ASSIGN_OR_RETURN(cur, childLocked(cur.id, seg));
  }
  return cur;
}

// The path starts at the device, without the user, as in "Jotta/Archive/dir/a.txt".
Result<Item> FakeJotta::At(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  return findLocked(splitSlash(path));
}

// Takes no lock here, because At does and a std::mutex must not be locked twice by one thread. A
// missing path gives false, just like a live item.
bool FakeJotta::Deleted(const std::string& path) const {
  Result<Item> it = At(path);
  return it.ok() && isDeleted(*it);
}

// Returns the folder at the path and makes the missing ones, but only below the mountpoint: for
// {"Jotta", "Archive", "a", "b"} the first two must exist and the loop starts at "a". A deleted
// folder on the way is brought back, while its other children keep their own marks. Folders made
// before a failure stay.
Result<Item> FakeJotta::ensureFoldersLocked(const std::vector<std::string>& below_user) {
  if (below_user.size() < 2) return standin::ErrNotFound();
  ZX_ASSIGN_OR_RETURN(Item cur, findLocked({below_user[0], below_user[1]}));
  for (size_t i = 2; i < below_user.size(); i++) {
    Result<Item> next = childLocked(cur.id, below_user[i]);
    if (next.ok()) {
      if (!next->folder) return standin::ErrNotFolder();
      if (isDeleted(*next)) store_.SetExtra(next->id, "deleted", "").Ignore();
      cur = *next;
      continue;
    }
    // For mkDir, handleFile recognises this error and answers 400 with "Invalid name" instead of
    // 404.
    if (!validName(below_user[i])) return standin::ErrExists();
    ZX_ASSIGN_OR_RETURN(cur, store_.MakeFolder(cur.id, below_user[i]));
  }
  // Read again because cur may be a copy taken before its deleted mark was cleared.
  return store_.Get(cur.id);
}

// Needs at least a device, a mountpoint and a file name, hence three segments. Missing folders are
// made on the way. No session is involved, so a new file has no state entry and counts as
// COMPLETED.
Result<Item> FakeJotta::Seed(const std::string& path, std::string content, Time modified) {
  std::vector<std::string> segs = splitSlash(path);
  if (segs.size() < 3) return standin::ErrNotFound();
  std::lock_guard<std::mutex> l(mu_);
  const std::string name = segs.back();
  segs.pop_back();
  ZX_ASSIGN_OR_RETURN(Item parent, ensureFoldersLocked(segs));
  return store_.PutFile(parent.id, name, std::move(content), modified);
}

// With recursive set, each item below gets its own mark, since isDeleted does not look at parents.
// If the children can't be read, the item itself is marked all the same.
void FakeJotta::setDeletedLocked(const std::string& id, bool deleted, bool recursive) {
  store_.SetExtra(id, "deleted", deleted ? "1" : "").Ignore();
  if (!recursive) return;
  Result<std::vector<Item>> kids = store_.Children(id);
  if (!kids.ok()) return;
  for (const Item& k : *kids) setDeletedLocked(k.id, deleted, true);
}

// Gathers names from the item upwards and then writes them in reverse. The root has no parent and
// adds no name; the user takes its place. For user "u", a.txt in Archive gives
// "/u/Jotta/Archive/a.txt" and the root gives "/u".
std::string FakeJotta::servicePathLocked(const Item& item) const {
  std::vector<std::string> names;
  Item cur = item;
  while (!cur.parent.empty()) {
    names.push_back(cur.name);
    Result<Item> p = store_.Get(cur.parent);
    if (!p.ok()) break;
    cur = *p;
  }
  std::string out = "/" + o_.user;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + *it;
  return out;
}

int FakeJotta::depthLocked(const Item& item) const {
  int d = 0;
  Item cur = item;
  while (!cur.parent.empty()) {
    d++;
    Result<Item> p = store_.Get(cur.parent);
    if (!p.ok()) break;
    cur = *p;
  }
  return d;
}

// The next upload keeps the first n bytes of its body and answers 500. This works once, as the
// upload sets the value back to -1. Zero cuts too and keeps nothing; a negative n cancels a
// pending cut.
void FakeJotta::CutNextUpload(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  cut_next_ = n;
}

std::vector<std::string> FakeJotta::RegisteredClients() const {
  std::lock_guard<std::mutex> l(mu_);
  return registered_;
}

std::vector<std::string> FakeJotta::Grants() const {
  std::lock_guard<std::mutex> l(mu_);
  return grants_;
}

// Only fills in the reply. The caller has to return by itself, or its remaining steps would still
// run. The code goes into the body as well as the HTTP status.
void FakeJotta::xmlError(Call& c, int code, const std::string& message, const std::string& reason) {
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("error");
  text(e, "code", std::to_string(code));
  text(e, "message", message);
  text(e, "reason", reason);
  text(e, "cause", "");
  text(e, "hostname", "standin");
  c.reply.Text(code, render(doc), "application/xml; charset=UTF-8");
}

void FakeJotta::jsonError(Call& c, int code, const std::string& message) {
  c.reply.JSON(code, {{"code", code}, {"message", message}});
}

// Writes the error reply itself, as XML or JSON to suit the route, and returns false; the caller
// just returns. The rate comes before the token, so calls with a bad token use up the allowance
// too.
bool FakeJotta::admitLocked(Call& c, bool xml) {
  const auto now = std::chrono::steady_clock::now();
  // A sliding window of one second; zero or less means no limit. With a limit of 2 and calls at
  // 0.0 and 0.4 s, a call at 0.9 s is refused, but one at 1.1 s passes because the first has left
  // the window. Refused calls are not added and don't prolong the wait.
  if (o_.calls_per_second > 0) {
    while (!recent_.empty() && now - recent_.front() > std::chrono::seconds(1)) recent_.pop_front();
    if (static_cast<int>(recent_.size()) >= o_.calls_per_second) {
      if (xml) xmlError(c, 429, "Too many requests", "Too Many Requests");
      else jsonError(c, 429, "Too many requests");
      c.reply.header.Set("Retry-After", "1");
      return false;
    }
    recent_.push_back(now);
  }
  const std::string auth = c.Header("Authorization");
  const std::string kBearer = "Bearer ";
  auto it = auth.starts_with(kBearer) ? access_.find(auth.substr(kBearer.size())) : access_.end();
  // A token whose end time is exactly now has expired. Expired entries stay in the map, which lets
  // the message tell them from unknown tokens.
  if (it == access_.end() || it->second <= now) {
    const std::string why = it == access_.end() ? "Missing or invalid token" : "Token has expired";
    if (xml) xmlError(c, 401, why, "Unauthorized");
    else jsonError(c, 401, why);
    return false;
  }
  return true;
}

// Rejects unknown keys only: a listed key may be missing or hold any value, and an empty list
// refuses every parameter. On false the 400 is already written.
bool FakeJotta::queryOnly(Call& c, std::initializer_list<const char*> keys, bool xml) {
  for (const auto& [k, v] : c.req->query()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char* want) { return k == want; }) == keys.end()) {
      const std::string msg = "Unknown parameter: " + k;
      if (xml) xmlError(c, 400, msg, "Bad Request");
      else jsonError(c, 400, msg);
      return false;
    }
  }
  return true;
}

// Splits before decoding, so an escaped slash does not separate: "a%2Fb" stays one segment, "a/b".
// The first segment is the user. A wrong prefix or a bad escape gives nullopt, which is not the
// same as an empty path.
std::optional<std::vector<std::string>> FakeJotta::segments(Call& c) const {
  std::string raw = c.req->raw_path();
  const std::string prefix = "/web/jfs/";
  if (!raw.starts_with(prefix)) return std::nullopt;
  raw = raw.substr(prefix.size());
  std::vector<std::string> out;
  for (const std::string& seg : splitSlash(raw)) {
    std::optional<std::string> d = strings::PercentDecode(seg, true);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

namespace {

// The parent is either a list of files or the document itself when one file is the whole answer.
// An empty share leaves the publicSharePath element out.
void fileElement(pugi::xml_node parent, const Item& it, const std::string& share) {
  pugi::xml_node f = parent.append_child("file");
  f.append_attribute("name").set_value(it.name.c_str());
  f.append_attribute("uuid").set_value(it.id.c_str());
  if (isDeleted(it)) f.append_attribute("deleted").set_value("true");
  if (!share.empty()) text(f, "publicSharePath", share);
  pugi::xml_node rev = f.append_child("currentRevision");
  text(rev, "number", "1");
  text(rev, "state", stateOf(it));
  text(rev, "created", wireTime(it.created));
  text(rev, "modified", wireTime(it.modified));
  auto mime = it.extra.find("mime");
  text(rev, "mime", mime == it.extra.end() ? "application/octet-stream" : mime->second);
  text(rev, "size", std::to_string(it.size));
  auto md5 = it.extra.find("md5");
  // The digest noted by allocate goes first: an unfinished file has no content yet, and the
  // store's digest would describe that emptiness. upload clears the entry, after which the store's
  // own digest shows.
  text(rev, "md5", md5 != it.extra.end() && !md5->second.empty() ? md5->second : it.md5);
  text(rev, "updated", wireTime(it.modified));
}

}  // namespace

// Serves the file operations; op is the route's name and must be a key of kKeys, because at()
// throws otherwise. Admission, parameters, path and user are checked in that order before the
// operation is chosen.
void FakeJotta::handleFile(Call& c, const std::string& op) {
  std::lock_guard<std::mutex> l(mu_);
  if (!admitLocked(c, true)) return;
  // The route matched on one parameter only, so extra ones have to be caught here.
  static const std::map<std::string, std::vector<const char*>> kKeys = {
      {"list", {"mode"}}, {"bin", {"mode"}},   {"share", {"mode"}}, {"unshare", {"mode"}}, {"get", {}},
      {"mkDir", {"mkDir"}}, {"dl", {"dl"}},     {"rm", {"rm"}},       {"dlDir", {"dlDir"}},   {"rmDir", {"rmDir"}},
      {"cp", {"cp"}},     {"mv", {"mv"}},       {"mvDir", {"mvDir"}}};
  const auto& keys = kKeys.at(op);
  for (const auto& [k, v] : c.req->query()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char* want) { return k == want; }) == keys.end()) {
      xmlError(c, 400, "Unknown parameter: " + k, "Bad Request");
      return;
    }
  }
  std::optional<std::vector<std::string>> segs = segments(c);
  if (!segs || segs->empty()) {
    xmlError(c, 400, "Bad path", "Bad Request");
    return;
  }
  if (lower((*segs)[0]) != lower(o_.user)) {
    xmlError(c, 403, "Access denied", "Forbidden");
    return;
  }
  // Without the user, the form that findLocked expects: "/web/jfs/u/Jotta/Archive/a" leaves
  // {"Jotta", "Archive", "a"}.
  std::vector<std::string> below(segs->begin() + 1, segs->end());
  const std::string shown = "/" + o_.user + (below.empty() ? "" : "/") + [&] {
    std::string s;
    for (const auto& b : below) s += (s.empty() ? "" : "/") + b;
    return s;
  }();
  auto notFound = [&] { xmlError(c, 404, "no.jotta.backup.errors.NoSuchPathException: " + shown, "Not Found"); };

  // The branches build their answer in this one document, and it is sent only by reply(). A branch
  // that ends in an error drops whatever it has built.
  pugi::xml_document doc;
  auto reply = [&] { c.reply.Text(200, render(doc), "application/xml; charset=UTF-8"); };
  auto shareOf = [&](const Item& it) {
    auto s = shares_.find(it.id);
    return s == shares_.end() ? std::string() : s->second;
  };
  // Both lists are added first, so they are present even for an empty folder. Deleted children are
  // listed as well, with their mark.
  auto folderChildren = [&](pugi::xml_node node, const Item& folder) {
    pugi::xml_node folders = node.append_child("folders");
    pugi::xml_node files = node.append_child("files");
    Result<std::vector<Item>> kids = store_.Children(folder.id);
    if (!kids.ok()) return;
    for (const Item& k : *kids) {
      if (k.folder) {
        pugi::xml_node f = folders.append_child("folder");
        f.append_attribute("name").set_value(k.name.c_str());
        if (isDeleted(k)) f.append_attribute("deleted").set_value("true");
        text(f, "created", wireTime(k.created));
        text(f, "modified", wireTime(k.modified));
      } else {
        fileElement(files, k, shareOf(k));
      }
    }
  };
  // The path fields name the parent, not the folder itself: for "/u/Jotta/Archive/a/b" they hold
  // "/u/Jotta/Archive/a".
  auto folderDoc = [&](const Item& it) {
    Result<Item> parent = store_.Get(it.parent);
    const std::string ppath = parent.ok() ? servicePathLocked(*parent) : "/";
    if (kindOf(it) == "mountpoint") {
      pugi::xml_node m = doc.append_child("mountPoint");
      text(m, "name", it.name);
      text(m, "path", ppath);
      text(m, "abspath", ppath);
      text(m, "size", "0");
      text(m, "modified", wireTime(it.modified));
      text(m, "device", parent.ok() ? parent->name : "");
      text(m, "user", o_.user);
      folderChildren(m, it);
      return;
    }
    pugi::xml_node f = doc.append_child("folder");
    f.append_attribute("name").set_value(it.name.c_str());
    if (isDeleted(it)) f.append_attribute("deleted").set_value("true");
    text(f, "path", ppath);
    text(f, "abspath", ppath);
    text(f, "created", wireTime(it.created));
    text(f, "modified", wireTime(it.modified));
    folderChildren(f, it);
  };

  if (op == "get" && below.empty()) {
    pugi::xml_node u = doc.append_child("user");
    text(u, "username", o_.user);
    text(u, "account-type", "unlimited");
    text(u, "locked", "false");
    text(u, "capacity", std::to_string(o_.capacity));
    text(u, "max-devices", "-1");
    text(u, "max-mobile-devices", "-1");
    text(u, "usage", std::to_string(store_.Used()));
    text(u, "read-locked", "false");
    text(u, "write-locked", "false");
    text(u, "quota-write-locked", "false");
    text(u, "enable-sync", "true");
    text(u, "enable-foldershare", "true");
    pugi::xml_node devs = u.append_child("devices");
    Result<std::vector<Item>> kids = store_.Children("root");
    for (const Item& d : kids.ok() ? *kids : std::vector<Item>{}) {
      pugi::xml_node dn = devs.append_child("device");
      text(dn, "name", d.name);
      text(dn, "display_name", d.name);
      text(dn, "type", d.name == "Jotta" ? "JOTTA" : "WORKSTATION");
      text(dn, "sid", d.id);
      text(dn, "size", "0");
      text(dn, "modified", wireTime(d.modified));
    }
    reply();
    return;
  }
  // Looked up once for the operations below. A miss is not an error yet, since mkDir may be about
  // to create the path.
  Result<Item> found = findLocked(below);
  if (op == "get" && below.size() == 1) {
    if (!found.ok()) return notFound();
    pugi::xml_node dn = doc.append_child("device");
    text(dn, "name", found->name);
    text(dn, "display_name", found->name);
    text(dn, "type", found->name == "Jotta" ? "JOTTA" : "WORKSTATION");
    text(dn, "sid", found->id);
    text(dn, "size", "0");
    text(dn, "modified", wireTime(found->modified));
    text(dn, "user", o_.user);
    pugi::xml_node mps = dn.append_child("mountPoints");
    Result<std::vector<Item>> kids = store_.Children(found->id);
    for (const Item& mp : kids.ok() ? *kids : std::vector<Item>{}) {
      pugi::xml_node m = mps.append_child("mountPoint");
      text(m, "name", mp.name);
      text(m, "size", "0");
      text(m, "modified", wireTime(mp.modified));
    }
    reply();
    return;
  }
  // The account and the devices answer to get alone; other operations need at least a mountpoint.
  if (below.size() < 2) {
    xmlError(c, 400, "Operation not supported on " + shown, "Bad Request");
    return;
  }

  if (op == "get") {
    if (!found.ok()) return notFound();
    if (found->folder) folderDoc(*found);
    else fileElement(doc, *found, shareOf(*found));
    reply();
    return;
  }
  if (op == "list") {
    if (!found.ok()) return notFound();
    if (!found->folder) {
      xmlError(c, 400, "Not a folder: " + shown, "Bad Request");
      return;
    }
    pugi::xml_node top = doc.append_child("folder");
    top.append_attribute("name").set_value(found->name.c_str());
    Result<Item> parent = store_.Get(found->parent);
    text(top, "path", parent.ok() ? servicePathLocked(*parent) : "/");
    pugi::xml_node flat = top.append_child("folders");
    // Writes the tree as a flat list: each folder is a sibling in one list, placed by its path,
    // and a parent comes before its subfolders. It is a std::function because it has to call
    // itself.
    std::function<void(const Item&, const std::string&, bool)> walk = [&](const Item& folder, const std::string& ppath,
                                                                          bool deleted) {
      // A folder below a deleted one is shown as deleted even without a mark of its own. Files
      // show only their own mark.
      deleted = deleted || isDeleted(folder);
      pugi::xml_node f = flat.append_child("folder");
      f.append_attribute("name").set_value(folder.name.c_str());
      if (deleted) f.append_attribute("deleted").set_value("true");
      text(f, "path", ppath);
      text(f, "modified", wireTime(folder.modified));
      pugi::xml_node files = f.append_child("files");
      Result<std::vector<Item>> kids = store_.Children(folder.id);
      if (!kids.ok()) return;
      const std::string here = ppath + "/" + folder.name;
      for (const Item& k : *kids)
        if (!k.folder) fileElement(files, k, shareOf(k));
      for (const Item& k : *kids)
        if (k.folder) walk(k, here, deleted);
    };
    // Starts with the folder asked for, so that one is the first entry of the list.
    walk(*found, parent.ok() ? servicePathLocked(*parent) : "/", false);
    reply();
    return;
  }
  if (op == "bin") {
    if (!found.ok()) return notFound();
    if (found->folder) {
      xmlError(c, 400, "Not a file: " + shown, "Bad Request");
      return;
    }
    c.reply.Blob(found->content, c.Header("Range"));
    c.reply.header.Set("Content-Type", "application/octet-stream");
    return;
  }
  if (op == "share" || op == "unshare") {
    if (!found.ok() || isDeleted(*found)) return notFound();
    if (op == "share") {
      // Sharing again keeps the first link. After an unshare a new link comes out, because the
      // counter has moved on.
      if (!shares_.contains(found->id)) shares_[found->id] = gofmt::Sprintf("/p/standin/%s%d", found->id, next_++);
    } else {
      shares_.erase(found->id);
    }
    if (found->folder) {
      // Shares of folders answer with the folder's record in the file's form.
      pugi::xml_node f = doc.append_child("file");
      f.append_attribute("name").set_value(found->name.c_str());
      if (shares_.contains(found->id)) text(f, "publicSharePath", shares_[found->id]);
    } else {
      fileElement(doc, *found, shareOf(*found));
    }
    reply();
    return;
  }
  if (op == "mkDir") {
    // Has to come before ensureFoldersLocked, whose error for a file in the way would end as a 404
    // below.
    if (found.ok() && !found->folder) {
      xmlError(c, 400, "A file is in the way: " + shown, "Bad Request");
      return;
    }
    // An existing folder is a success too, and a deleted one is brought back.
    Result<Item> made = ensureFoldersLocked(below);
    if (!made.ok()) {
      if (made.error() == standin::ErrExists()) return xmlError(c, 400, "Invalid name: " + shown, "Bad Request");
      return notFound();
    }
    folderDoc(*made);
    reply();
    return;
  }
  if (op == "dl" || op == "rm") {
    if (!found.ok() || found->folder || below.size() < 3) return notFound();
    // dl only marks the file, so it can still be found; rm takes it out of the store.
    if (op == "dl") setDeletedLocked(found->id, true, false);
    else store_.Remove(found->id).Ignore();
    // found was read before the change, so the reply shows the file as it was. After rm there
    // would be nothing left to read.
    fileElement(doc, *found, "");
    reply();
    return;
  }
  if (op == "dlDir" || op == "rmDir") {
    if (!found.ok() || !found->folder) return notFound();
    if (below.size() < 3) {
      xmlError(c, 400, "Can't remove a mountpoint: " + shown, "Bad Request");
      return;
    }
    // Has to run before the removal, because it reads the children from the store.
    folderDoc(*found);
    if (op == "dlDir") setDeletedLocked(found->id, true, true);
    else store_.Remove(found->id, true).Ignore();
    reply();
    return;
  }
  // cp, mv, mvDir: the destination is an absolute service path.
  const std::string dest = c.Query(op);
  // Four segments are the least: user, device, mountpoint and name. "/u/Jotta/Archive/x" gives the
  // name "x" and the parent {"Jotta", "Archive"}.
  std::vector<std::string> dsegs = splitSlash(dest);
  if (!dest.starts_with("/") || dsegs.size() < 4 || lower(dsegs[0]) != lower(o_.user)) {
    xmlError(c, 400, "Bad destination: " + dest, "Bad Request");
    return;
  }
  std::vector<std::string> dbelow(dsegs.begin() + 1, dsegs.end());
  const std::string dname = dbelow.back();
  std::vector<std::string> dparent(dbelow.begin(), dbelow.end() - 1);
  if (!validName(dname)) {
    xmlError(c, 400, "Invalid name: " + dest, "Bad Request");
    return;
  }
  // The source must be live and lie below a mountpoint, so devices and mountpoints can't be copied
  // or moved.
  if (!found.ok() || isDeleted(*found) || below.size() < 3) return notFound();
  Result<Item> existing = findLocked(dbelow);
  if (op == "mvDir") {
    // The trailing slash is read from the raw path, since splitting has dropped it.
    if (!found->folder || !c.req->raw_path().ends_with("/")) {
      xmlError(c, 400, "Not a folder: " + shown, "Bad Request");
      return;
    }
    if (existing.ok() && !isDeleted(*existing)) {
      xmlError(c, 409, "Folder exists: " + dest, "Conflict");
      return;
    }
    // A deleted folder still holds its name, so it is removed for good to make room for the move.
    if (existing.ok()) store_.Remove(existing->id, true).Ignore();
    Result<Item> parent = ensureFoldersLocked(dparent);
    if (!parent.ok()) return notFound();
    Result<Item> moved = store_.Move(found->id, parent->id, dname);
    if (!moved.ok()) return notFound();
    folderDoc(*moved);
    reply();
    return;
  }
  if (found->folder) {
    xmlError(c, 400, "Not a file: " + shown, "Bad Request");
    return;
  }
  // Unlike mvDir, which makes missing parents, cp and mv need a live destination folder.
  Result<Item> parent = findLocked(dparent);
  if (!parent.ok() || !parent->folder || isDeleted(*parent)) {
    xmlError(c, 404, "no.jotta.backup.errors.NoSuchPathException: " + dest, "Not Found");
    return;
  }
  if (existing.ok()) {
    if (existing->folder) {
      xmlError(c, 409, "A folder is in the way: " + dest, "Conflict");
      return;
    }
    // The destination can be the source itself, for example when the names differ only in case.
    // Going on would remove the source before it is copied or moved.
    if (existing->id == found->id) {
      fileElement(doc, *found, shareOf(*found));
      reply();
      return;
    }
    store_.Remove(existing->id).Ignore();
  }
  Result<Item> made = op == "cp" ? store_.Copy(found->id, parent->id, dname) : store_.Move(found->id, parent->id, dname);
  if (!made.ok()) return notFound();
  if (op == "cp") {
    // A copy takes over the source's modified time and its extra entries, among them an INCOMPLETE
    // state.
    store_.SetModified(made->id, found->modified).Ignore();
    for (const auto& [k, v] : found->extra) store_.SetExtra(made->id, k, v).Ignore();
  }
  // Read again, because made was returned before the time and the extra entries were set.
  Result<Item> now = store_.Get(made->id);
  fileElement(doc, now.ok() ? *now : *made, "");
  reply();
}

void FakeJotta::addRoutes() {
  standin::Standin& s = *kit_;
  // ---- JSON API ----
  s.AddRoute("token", "POST", "/api/auth/v1/token").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!queryOnly(c, {}, false)) return;
    if (!c.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      c.reply.JSON(400, {{"error", "invalid_request"}, {"error_description", "form expected"}});
      return;
    }
    std::map<std::string, std::string> form = c.BodyForm();
    const std::string grant = form["grant_type"];
    // Noted before any check, so refused attempts and unknown grants show up in Grants too.
    grants_.push_back(grant);
    // Limits the fields but does not require them; a missing one reads as an empty string in the
    // checks that follow.
    auto only = [&](std::initializer_list<const char*> keys) {
      for (const auto& [k, v] : form)
        if (std::find_if(keys.begin(), keys.end(), [&](const char* w) { return k == w; }) == keys.end()) return false;
      return true;
    };
    auto client_ok = [&] {
      auto it = clients_.find(form["client_id"]);
      return it != clients_.end() && it->second == form["client_secret"];
    };
    auto issue = [&](const std::string& refresh) {
      const std::string access = issueLocked(refresh);
      c.reply.JSON(200, {{"access_token", access},
                         {"token_type", "bearer"},
                         {"refresh_token", refresh},
                         {"expires_in", o_.token_lifetime.count()},
                         {"scope", "openid jotta-default offline_access"}});
    };
    if (grant == "PASSWORD") {
      if (!only({"grant_type", "username", "password", "client_id", "client_secret"})) {
        c.reply.JSON(400, {{"error", "invalid_request"}});
        return;
      }
      if (!client_ok()) {
        c.reply.JSON(401, {{"error", "invalid_client"}});
        return;
      }
      if (form["username"] != o_.user || form["password"] != o_.password) {
        c.reply.JSON(401, {{"error", "invalid_grant"}, {"error_description", "Invalid user credentials"}});
        return;
      }
      // Reached only after client, user and password have passed. A request without the code gets
      // a 401 whose header asks for it, and the client then repeats the whole request with
      // X-Jottacloud-Otp. With no code configured, this step is skipped.
      if (!o_.otp.empty()) {
        const std::string code = c.Header("X-Jottacloud-Otp");
        if (code.empty()) {
          c.reply.JSON(401, {{"error", "invalid_grant"}, {"error_description", "OTP required"}});
          c.reply.header.Set("X-JottaCloud-OTP", "required; SMS");
          return;
        }
        if (code != o_.otp) {
          c.reply.JSON(401, {{"error", "invalid_grant"}, {"error_description", "Invalid OTP"}});
          return;
        }
      }
      issue(gofmt::Sprintf("jrt-%d", next_++));
      return;
    }
    if (grant == "REFRESH_TOKEN") {
      if (!only({"grant_type", "refresh_token", "client_id", "client_secret"})) {
        c.reply.JSON(400, {{"error", "invalid_request"}});
        return;
      }
      if (!client_ok()) {
        c.reply.JSON(401, {{"error", "invalid_client"}});
        return;
      }
      if (!refresh_.contains(form["refresh_token"])) {
        c.reply.JSON(400, {{"error", "invalid_grant"}, {"error_description", "Token is not active"}});
        return;
      }
      // The refresh token is not replaced: the client gets the same one back and can use it again.
      issue(form["refresh_token"]);
      return;
    }
    c.reply.JSON(400, {{"error", "unsupported_grant_type"}, {"error_description", "Unsupported grant_type"}});
  });

  // Checks the registration token instead of calling admitLocked, so it needs no access token and
  // does not count towards the rate. The new id and secret work at the token route at once.
  s.AddRoute("register", "POST", "/api/auth/v1/register").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (c.Header("Authorization") != "Bearer " + o_.registration_token) {
      jsonError(c, 401, "Unauthorized");
      return;
    }
    if (!queryOnly(c, {"device_id"}, false)) return;
    const std::string device = c.Query("device_id");
    if (device.empty() || !c.body.empty()) {
      jsonError(c, 400, "device_id expected, no body");
      return;
    }
    const std::string id = gofmt::Sprintf("standin-device-%d", next_++);
    const std::string secret = gofmt::Sprintf("device-secret-%d", next_++);
    clients_[id] = secret;
    registered_.push_back(id);
    c.reply.JSON(200, {{"client_id", id}, {"client_secret", secret}});
  });

  s.AddRoute("customer", "GET", "/api/account/v1/customer").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admitLocked(c, false) || !queryOnly(c, {}, false)) return;
    c.reply.JSON(200, {{"username", o_.user},
                       {"email", o_.user + "@example.com"},
                       {"name", "Stand In"},
                       {"country_code", "NO"},
                       {"language_code", "en"},
                       {"customer_group_code", "PRIVATE"},
                       {"brand_code", "JOTTA"},
                       {"account_type", "unlimited"},
                       {"subscription_type", "LIFETIME"},
                       {"usage", store_.Used()},
                       {"quota", o_.capacity},
                       {"business_usage", 0},
                       {"business_quota", 0},
                       {"write_locked", false},
                       {"read_locked", false},
                       {"locked_cause", nullptr},
                       {"web_hash", "w"},
                       {"android_hash", "a"},
                       {"ios_hash", "i"}});
  });

  // Ends in one of three ways: the same finished file is already there and nothing needs sending,
  // an open session is resumed, or a new session starts at zero.
  s.AddRoute("allocate", "POST", "/api/files/v1/allocate").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admitLocked(c, false) || !queryOnly(c, {}, false)) return;
    const jsonw::Json j = c.BodyJSON();
    static const std::set<std::string> kKeys = {"bytes", "created", "md5", "modified", "path"};
    // Five fields and none unknown means that each expected field is present, so the lookups below
    // can't miss.
    if (!j.is_object() || j.size() != kKeys.size()) return jsonError(c, 400, "bytes, created, md5, modified and path expected");
    for (const auto& [k, v] : j.items())
      if (!kKeys.contains(k)) return jsonError(c, 400, "Unknown field: " + k);
    if (!j["bytes"].is_number_integer() || j["bytes"].get<int64_t>() < 0) return jsonError(c, 400, "bad bytes");
    if (!j["md5"].is_string() || !isHex32(j["md5"].get<std::string>())) return jsonError(c, 400, "bad md5");
    if (!j["path"].is_string() || !j["created"].is_string() || !j["modified"].is_string()) {
      return jsonError(c, 400, "bad field kind");
    }
    std::optional<Time> created = Time::ParseRFC3339(j["created"].get<std::string>());
    std::optional<Time> modified = Time::ParseRFC3339(j["modified"].get<std::string>());
    if (!created || !modified) return jsonError(c, 400, "bad time");
    std::vector<std::string> path = splitSlash(j["path"].get<std::string>());
    if (path.size() < 2) return jsonError(c, 400, "bad path");
    // Starts at 1 because the mountpoint is not created from the request; it is looked up below
    // and must exist.
    for (size_t i = 1; i < path.size(); i++)
      if (!validName(path[i])) return jsonError(c, 400, "Invalid name: " + path[i]);
    std::vector<std::string> below = {"Jotta"};
    below.insert(below.end(), path.begin(), path.end());
    if (!findLocked({"Jotta", path[0]}).ok()) return jsonError(c, 404, "No such mountpoint: " + path[0]);
    const std::string md5 = lower(j["md5"].get<std::string>());
    const int64_t bytes = j["bytes"].get<int64_t>();
    std::vector<std::string> parent_path(below.begin(), below.end() - 1);
    Result<Item> existing = findLocked(below);
    const std::string key = lower(j["path"].get<std::string>());
    jsonw::Json out = {{"name", path.back()}, {"path", "/" + o_.user + "/Jotta/" + j["path"].get<std::string>()},
                       {"bytes", bytes}};
    if (existing.ok() && !existing->folder && !isDeleted(*existing) && stateOf(*existing) == "COMPLETED" &&
        existing->md5 == md5 && existing->size == bytes) {
      out["state"] = "COMPLETED";
      out["upload_id"] = "";
      out["upload_url"] = "";
      out["resume_pos"] = bytes;
      c.reply.JSON(200, out);
      return;
    }
    if (existing.ok() && existing->folder) return jsonError(c, 409, "A folder is in the way");
    std::shared_ptr<Session> session;
    for (auto& [id, s] : sessions_) {
      std::string skey;
      for (const auto& p : s->path) skey += (skey.empty() ? "" : "/") + p;
      if (lower(skey) == key) {
        session = s;
        break;
      }
    }
    // Bytes held for other content can't be continued, so the session is dropped and the upload
    // starts over at zero.
    if (session && (session->md5 != md5 || session->bytes != bytes)) {
      sessions_.erase(session->id);
      session.reset();
    }
    if (!session) {
      session = std::make_shared<Session>();
      session->id = gofmt::Sprintf("up%d", next_++);
      session->path = path;
      session->md5 = md5;
      session->bytes = bytes;
      sessions_[session->id] = session;
    }
    session->created = *created;
    session->modified = *modified;
    Result<Item> parent = ensureFoldersLocked(parent_path);
    if (!parent.ok()) return jsonError(c, 400, "Invalid path");
    // A file that is already there, even a deleted one, keeps its content and marks until the
    // upload replaces it.
    if (!existing.ok()) {
      // The file is there from now on, unfinished, until its content is whole.
      Result<Item> made = store_.PutFile(parent->id, path.back(), "", *modified);
      if (made.ok()) {
        store_.SetExtra(made->id, "state", "INCOMPLETE").Ignore();
        store_.SetExtra(made->id, "md5", md5).Ignore();
      }
    }
    // With nothing held this is CREATED at position 0; after a cut that kept 300 bytes it is
    // INCOMPLETE at 300.
    out["state"] = session->data.empty() ? "CREATED" : "INCOMPLETE";
    out["upload_id"] = session->id;
    out["upload_url"] = APIURL() + "/upload/" + session->id;
    out["resume_pos"] = static_cast<int64_t>(session->data.size());
    c.reply.JSON(200, out);
  });

  s.AddRoute("upload", "POST", "/api/upload/{id}").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admitLocked(c, false) || !queryOnly(c, {}, false)) return;
    auto it = sessions_.find(c.Var("id"));
    if (it == sessions_.end()) return jsonError(c, 404, "No such upload");
    // This pointer keeps the session alive after it is erased from the map below; the reply still
    // reads its times.
    std::shared_ptr<Session> s = it->second;
    if (c.Header("Content-Type") != "application/octet-stream") return jsonError(c, 400, "octet-stream expected");
    const int64_t have = static_cast<int64_t>(s->data.size());
    const std::string range = c.Header("Range");
    // With 300 of 1000 bytes held, the range must be "bytes=300-999". It may be left out only
    // while nothing is held.
    const std::string want = gofmt::Sprintf("bytes=%d-%d", have, s->bytes - 1);
    if (have > 0 ? range != want : !(range.empty() || range == want)) {
      return jsonError(c, 416, "Range must be " + want);
    }
    // The session survives the cut, so the next allocate for the same content reports how far it
    // got.
    if (cut_next_ >= 0) {
      s->data += c.body.substr(0, static_cast<size_t>(cut_next_));
      cut_next_ = -1;
      c.reply.Text(500, "");
      return;
    }
    s->data += c.body;
    // One request has to bring all the remaining bytes: 300 held plus a body of 600 is refused
    // when 1000 were allocated. The session is gone after that, and the client must allocate
    // again.
    if (static_cast<int64_t>(s->data.size()) != s->bytes) {
      sessions_.erase(it);
      return jsonError(c, 400, "Upload size does not match the allocation");
    }
    if (md5Hex(s->data) != s->md5) {
      sessions_.erase(it);
      return jsonError(c, 400, "md5 mismatch");
    }
    std::vector<std::string> below = {"Jotta"};
    below.insert(below.end(), s->path.begin(), s->path.end());
    std::vector<std::string> parent_path(below.begin(), below.end() - 1);
    // The folders may have been deleted or removed since allocate, so they are made or brought
    // back here.
    Result<Item> parent = ensureFoldersLocked(parent_path);
    if (!parent.ok()) return jsonError(c, 400, "Invalid path");
    std::string name = s->path.back();
    // Keeps the stored spelling: uploading "A.TXT" over "a.txt" replaces "a.txt" and does not add
    // a second file.
    if (Result<Item> old = childLocked(parent->id, name); old.ok()) name = old->name;
    Result<Item> made = store_.PutFile(parent->id, name, s->data, s->modified);
    sessions_.erase(it);
    if (!made.ok()) return jsonError(c, 500, made.error().Message());
    // Clearing the three entries makes the file finished, brings a deleted one back and lets the
    // store's own digest show in listings.
    store_.SetExtra(made->id, "state", "").Ignore();
    store_.SetExtra(made->id, "deleted", "").Ignore();
    store_.SetExtra(made->id, "md5", "").Ignore();
    c.reply.JSON(200, {{"name", made->name},
                       {"path", servicePathLocked(*made)},
                       {"kind", "file"},
                       {"content_id", made->id},
                       {"bytes", made->size},
                       {"md5", made->md5},
                       {"created", s->created.UnixSec() * 1000},
                       {"modified", s->modified.UnixSec() * 1000 + s->modified.Nanosecond() / 1000000},
                       {"deleted", false},
                       {"mime", "application/octet-stream"}});
  });

  // ---- file service ----
  struct R {
    // Handed to handleFile as op, so each name needs an entry in kKeys there.
    const char* name;
    const char* method;
    const char* key;
    // The copy and move rows have "*" here because their value is the destination path, not a
    // fixed word.
    const char* value;
  };
  static constexpr R kRoutes[] = {
      {"list", "GET", "mode", "list"},       {"bin", "GET", "mode", "bin"},
      {"share", "GET", "mode", "enableShare"}, {"unshare", "GET", "mode", "disableShare"},
      {"mkDir", "POST", "mkDir", "true"},    {"dlDir", "POST", "dlDir", "true"},
      {"rmDir", "POST", "rmDir", "true"},    {"dl", "POST", "dl", "true"},
      {"rm", "POST", "rm", "true"},          {"cp", "POST", "cp", "*"},
      {"mv", "POST", "mv", "*"},             {"mvDir", "POST", "mvDir", "*"},
  };
  for (const R& r : kRoutes) {
    const std::string op = r.name;
    s.AddRoute(r.name, r.method, "/web/jfs/*").Query(r.key, r.value).Handle([this, op](Call& c) { handleFile(c, op); });
  }
  s.AddRoute("get", "GET", "/web/jfs/*").Handle([this](Call& c) { handleFile(c, "get"); });
  // Answers without checking token or rate, and names the query string it could not serve.
  s.AddRoute("jfs.refused", "*", "/web/jfs/*").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    xmlError(c, 400, "Unsupported request: " + c.req->raw_query(), "Bad Request");
  });
}

}  // namespace zorvex::jottastandin
