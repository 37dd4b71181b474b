/*
 * Serves WebDAV requests from a file system, with an in-memory lock table beside it.
 * Handler::ServeHTTP builds one Exchange per request, whose Run strips the URL prefix and hands
 * the cleaned path to a method function. Functions that change the tree call CheckWrite first: it
 * evaluates the If header, collects the lock tokens that header proves, and asks LockSystem
 * whether the path may be written with them. Failures go through Reply, which sends a status and
 * passes the error back up to the Logger. XML bodies are read by ReadXML, and elements are
 * compared by namespace and local name, whatever prefix the client chose.
 */
#include "cmd/serve/webdav/davhandler/davhandler.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pugixml.hpp>
#include <random>
#include <span>

#include "lib/httpserver/content.h"
#include "fs/dir.h"
#include "fs/fspath/fspath.h"
#include "lib/gofmt/gofmt.h"
#include "lib/xmlns/xmlns.h"
#include "fs/rest/url.h"
#include "lib/strings/strings.h"

namespace zorvex::davhandler {

// The error values here are function-local statics, so they exist by their first use, whatever
// order files are initialized in, and callers can compare against them with ==.
Error ErrNotImplemented() {
  static const Error e = errors::New("not implemented");
  return e;
}
// Create returns this on a conflict, and StatusOf turns it into 423.
Error ErrLocked() {
  static const Error e = errors::New("webdav: locked");
  return e;
}
Error ErrTooManyLocks() {
  static const Error e = errors::New("webdav: too many locks");
  return e;
}
Error ErrNoSuchLock() {
  static const Error e = errors::New("webdav: no such lock");
  return e;
}

namespace {

// 1 << 20 is 1048576 bytes. ReadXML checks after appending a read of at most 16384 bytes, so it
// holds no more than one read beyond this before it answers 413.
constexpr size_t kMaxXMLBody = 1 << 20;
constexpr char kDAV[] = "DAV:";

// Whether path p is q or below it.
bool Under(const std::string& p, const std::string& q) {
  // The root needs its own case: the test below looks for a slash right after q, and for q "/"
  // that position already holds the first letter of the name. For q "/a", "/a/b" has its slash at
  // index 2 and matches, while "/ab" has a 'b' there and does not.
  if (q == "/") return true;
  return p == q || (p.size() > q.size() && p.compare(0, q.size(), q) == 0 && p[q.size()] == '/');
}

// Gives paths their leading slash. Under, Parent and the comparisons with "/" all rely on that
// form.
std::string Clean(std::string_view p) {
  return "/" + fspath::Confine(p);
}

// "/a/b" gives "/a"; "/a" has its only slash at index 0 and gives "/", as does the root itself.
std::string Parent(const std::string& p) {
  size_t i = p.rfind('/');
  return i == 0 || i == std::string::npos ? "/" : p.substr(0, i);
}


// Appends s with the five markup characters escaped. Both quote marks are among them, so the
// result fits inside a quoted attribute as well as in element text; element and Proppatch use it
// for namespace URIs in that way.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr strings::MarkupRule kRules[] = {
      {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'"', "&quot;"}, {'\'', "&#39;"},
  };
  out += strings::EscapeMarkup(s, kRules, true);
}

bool IsErrno(const Error& err, int code) { return err && errors::Is(err, errors::Errno(code)); }

// Maps a file system error to an HTTP status, with 500 for what is not listed. Mkcol overrides two
// of these cases, because there EEXIST and ENOENT mean something else.
int StatusOf(const Error& err) {
  if (IsErrno(err, ENOENT)) return 404;
  if (IsErrno(err, EPERM) || IsErrno(err, EACCES) || IsErrno(err, EROFS)) return 403;
  if (IsErrno(err, EEXIST) || IsErrno(err, ENOTEMPTY)) return 409;
  if (err == ErrLocked()) return 423;
  return 500;
}

// ---- XML names: elements are matched by namespace URI and local name (lib/xmlns) ----
using QName = xmlns::Name;
using xmlns::Resolve;

// The namespace prefixes in scope at n: every xmlns attribute of n and its ancestors, nearest
// first (for copying an element out with its meaning).
std::vector<std::pair<std::string, std::string>> ScopeDecls(const pugi::xml_node& n) {
  // Walking outwards from n and keeping only the first declaration of a name leaves the one that
  // is in force at n, since an inner declaration hides an outer one. The default declaration,
  // plain xmlns, is collected too. The walk ends at the document node, which is not an element.
  std::vector<std::pair<std::string, std::string>> out;
  for (pugi::xml_node p = n; p && p.type() == pugi::node_element; p = p.parent()) {
    for (pugi::xml_attribute a : p.attributes()) {
      std::string_view an = a.name();
      if (an == "xmlns" || an.starts_with("xmlns:")) {
        bool seen = std::any_of(out.begin(), out.end(), [&](auto& kv) { return kv.first == an; });
        if (!seen) out.emplace_back(std::string(an), a.value());
      }
    }
  }
  return out;
}

// Whether every prefix in the document is declared, and no prefix is declared empty (which
// XML namespaces forbid), in a body at most 64 levels deep. Walked without recursion.
bool NamespacesValid(const pugi::xml_node& root) {
  struct Walker : pugi::xml_tree_walker {
    bool ok = true;
    bool check(const pugi::xml_node& n) {
      for (pugi::xml_attribute a : n.attributes()) {
        std::string_view an = a.name();
        // Only prefixed declarations are refused when empty. An empty default xmlns is legal and
        // takes elements out of any namespace.
        if (an.starts_with("xmlns:") && *a.value() == '\0') return false;
      }
      const std::string_view prefix = xmlns::Prefix(n.name());
      return prefix.empty() || !xmlns::LookupPrefix(n, prefix).empty();
    }
    bool for_each(pugi::xml_node& n) override {
      // Request bodies are a few levels deep; a deeper one is refused before the prefix checks
      // (each walks up to the root) could take long.
      if (depth() > 64 || (n.type() == pugi::node_element && !check(n))) ok = false;
      // Returning false ends the traversal at once, so one bad node is enough to stop the work.
      return ok;
    }
  } w;
  pugi::xml_node r = root;
  // traverse visits the descendants of its start node but not that node, so the root is checked by
  // hand first.
  if (!w.check(r)) return false;
  r.traverse(w);
  return w.ok;
}

// The outcome of ReadXML. Callers look at status before empty: when the read fails before a byte
// arrives, status is 400 while empty is still true. The nodes handed out by doc live only as long
// as this object.
struct Body {
  pugi::xml_document doc;
  bool empty = true;
  int status = 0;  // non-zero: the reply to give
};

// Reads and parses an XML request body (at most kMaxXMLBody bytes).
void ReadXML(httpserver::Request& r, Body& b) {
  std::string data;
  char buf[16384];
  for (;;) {
    io::IoResult res = r.body().Read(std::as_writable_bytes(std::span(buf)));
    // The bytes are taken before the error is looked at, because a read may deliver its last data
    // together with the end of the stream.
    data.append(buf, res.n);
    if (data.size() > kMaxXMLBody) {
      b.status = 413;
      return;
    }
    if (res.err) {
      if (res.err != io::ErrEOF()) b.status = 400;
      break;
    }
  }
  // A body of blanks counts as no body. Propfind then answers as for allprop, Lock treats the
  // request as a refresh, and Proppatch refuses it.
  if (data.find_first_not_of(" \t\r\n") == std::string::npos) return;
  b.empty = false;
  // load_buffer copies its input, so the document outlives data. The extra flag keeps blank text
  // that is the only content of an element, which matters for a lock owner that is sent back as
  // written.
  pugi::xml_parse_result pr = b.doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!pr || !b.doc.document_element() || !NamespacesValid(b.doc.document_element())) b.status = 400;
}

enum class Depth { kZero, kOne, kInfinity, kInvalid };

// def applies only when the header is absent. A header that is present but is not 0, 1 or infinity
// in any letter case, such as "2" or an empty value, gives kInvalid, and the callers answer that
// with 400.
Depth ParseDepth(const httpserver::Request& r, Depth def) {
  if (!r.header().Has("Depth")) return def;
  std::string d = r.header().Get("Depth");
  if (d == "0") return Depth::kZero;
  if (d == "1") return Depth::kOne;
  std::string lower = d;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower == "infinity") return Depth::kInfinity;
  return Depth::kInvalid;
}

// Builds a lock token from two 64-bit random numbers. The first fills the groups of 8, 4 and 4 hex
// digits, the second those of 4 and 12. The generator is shared by the whole process, also between
// lock systems, so it has its own mutex apart from theirs.
std::string NewToken() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a, b;
  {
    std::lock_guard l(mu);
    a = rng();
    b = rng();
  }
  return gofmt::Sprintf("opaquelocktoken:%08x-%04x-%04x-%04x-%012x", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                        b >> 48, b & 0xffffffffffffULL);
}

}  // namespace

// ---- Lock system ----

LockSystemPtr NewMemLS() { return std::make_shared<LockSystem>(); }

// Drops the locks whose time is up. The callers already hold mu_, and this takes no lock of its
// own. A duration of zero means a lock without end, so its expiry field is not looked at. No timer
// runs: a stale lock goes when the next call that uses Expire comes in.
void LockSystem::Expire() {
  const auto now = Now();
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (it->second.d.duration.count() > 0 && it->second.expiry <= now) {
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {
// Whether lock d protects path. A depth-infinity lock on /a covers /a and /a/b; a zero-depth one
// covers /a only.
bool Covers(const LockDetails& d, const std::string& path) {
  return d.root == path || (!d.zero_depth && Under(path, d.root));
}
}  // namespace

// Grants a lock and returns its token, or ErrLocked when it clashes with one already held. The
// search and the insertion happen under one hold of mu_, so two clients cannot both be granted
// clashing locks.
Result<std::string> LockSystem::Create(const LockDetails& d) {
  std::lock_guard l(mu_);
  Expire();
  for (const auto& [tok, lk] : locks_) {
    // Overlap is tested both ways. An existing lock may cover the new root, or a new deep lock may
    // take in an existing one: with /a/b locked, an infinite lock on /a overlaps it but a
    // zero-depth lock on /a does not. Overlapping locks can live together only if both are shared.
    const bool overlap = Covers(lk.d, d.root) || (!d.zero_depth && Under(lk.d.root, d.root));
    if (overlap && (!lk.d.shared || !d.shared)) return ErrLocked();
  }
  // Expired locks were dropped above, so they do not count against the limit.
  if (locks_.size() >= kMaxLocks) return ErrTooManyLocks();
  std::string token = NewToken();
  locks_[token] = Lock{d, Now() + d.duration};
  return token;
}

// Restarts the lock's time from now with the new duration; zero turns it into a lock without end.
// The details come back as a copy, which Lock uses for its reply after mu_ is released.
Result<LockDetails> LockSystem::Refresh(const std::string& token, std::chrono::seconds duration) {
  std::lock_guard l(mu_);
  Expire();
  auto it = locks_.find(token);
  if (it == locks_.end()) return ErrNoSuchLock();
  it->second.d.duration = duration;
  it->second.expiry = Now() + duration;
  return it->second.d;
}

Error LockSystem::Unlock(const std::string& token) {
  std::lock_guard l(mu_);
  Expire();
  if (locks_.erase(token) == 0) return ErrNoSuchLock();
  return Error();
}

// Whether a client holding these tokens may write path. A lock matters if it covers path or, for a
// recursive change, if its root lies below: deleting /a needs the token of a lock on /a/b. With no
// such lock the answer is yes, and tokens that match nothing do no harm.
bool LockSystem::Allowed(const std::string& path, bool recursive, const std::vector<std::string>& tokens) {
  std::lock_guard l(mu_);
  Expire();
  for (const auto& [tok, lk] : locks_) {
    if (!(Covers(lk.d, path) || (recursive && Under(lk.d.root, path)))) continue;
    if (std::find(tokens.begin(), tokens.end(), tok) != tokens.end()) continue;
    // Several clients can hold shared locks on one resource, and none of them knows the others'
    // tokens. With shared locks A and B on /a, a request carrying A's token passes A above and
    // then passes B here, because A is shared and covers the path.
    if (lk.d.shared) {
      // One token of the shared locks on the resource is enough.
      bool other = false;
      for (const auto& t : tokens) {
        auto o = locks_.find(t);
        if (o != locks_.end() && o->second.d.shared && Covers(o->second.d, path)) other = true;
      }
      if (other) continue;
    }
    return false;
  }
  return true;
}

// Returns copies, so PropResponse can build its lockdiscovery text without holding mu_.
std::vector<std::pair<std::string, LockDetails>> LockSystem::Covering(const std::string& path) {
  std::lock_guard l(mu_);
  Expire();
  std::vector<std::pair<std::string, LockDetails>> out;
  for (const auto& [tok, lk] : locks_) {
    if (Covers(lk.d, path)) out.emplace_back(tok, lk.d);
  }
  return out;
}

// Whether the token names a live lock that protects path. The root need not be path itself: a deep
// lock on /a also answers for /a/b.
bool LockSystem::TokenCovers(const std::string& token, const std::string& path) {
  std::lock_guard l(mu_);
  Expire();
  auto it = locks_.find(token);
  return it != locks_.end() && Covers(it->second.d, path);
}

// Forgets the locks on path and on everything below it, once those names are gone. No token is
// asked for, so the caller must have passed CheckWrite with recursive set, as Delete and CopyMove
// do. A deep lock rooted at a parent stays.
void LockSystem::DropBelow(const std::string& path) {
  std::lock_guard l(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (Under(it->second.d.root, path)) {
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- If header ----

bool ParseIfHeader(std::string_view h, std::vector<IfList>& out) {
  // Parses the header from left to right, with i as the read position. On a false return out may
  // already hold earlier lists, so it is to be used only after true.
  size_t i = 0;
  auto skip = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
  };
  // A resource tag applies to the lists that follow it until another tag comes. For a tag A
  // followed by two lists, both get A as their resource; lists before the first tag keep an empty
  // resource, which CheckIf reads as the request's own path.
  std::string tag;
  bool any = false;
  while (true) {
    skip();
    if (i >= h.size()) break;
    if (h[i] == '<') {
      size_t e = h.find('>', i);
      if (e == std::string_view::npos) return false;
      tag = std::string(h.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    if (h[i] != '(') return false;
    ++i;
    IfList list;
    list.resource = tag;
    for (;;) {
      skip();
      if (i >= h.size()) return false;
      if (h[i] == ')') {
        ++i;
        break;
      }
      IfCondition c;
      // Two spellings are accepted. Another one, such as NOT, falls through to the last branch
      // below and fails the whole header.
      if (h.substr(i, 3) == "Not" || h.substr(i, 3) == "not") {
        c.negated = true;
        i += 3;
        skip();
      }
      // Skipping blanks after Not may have reached the end of the header, so the bound is checked
      // again before h[i] is read.
      if (i >= h.size()) return false;
      if (h[i] == '<') {
        size_t e = h.find('>', i);
        if (e == std::string_view::npos) return false;
        c.token = std::string(h.substr(i + 1, e - i - 1));
        i = e + 1;
      } else if (h[i] == '[') {
        size_t e = h.find(']', i);
        if (e == std::string_view::npos) return false;
        // The brackets are dropped but the quotes of the entity tag stay, since OwnETag's values
        // carry quotes and CheckIf compares the two as plain strings.
        c.etag = std::string(h.substr(i + 1, e - i - 1));
        if (c.etag.empty()) return false;
        i = e + 1;
      } else {
        return false;
      }
      list.conditions.push_back(std::move(c));
    }
    if (list.conditions.empty()) return false;
    out.push_back(std::move(list));
    any = true;
  }
  // A header with no list at all, be it empty or a lone resource tag, is malformed.
  return any;
}

// ---- The handler ----

namespace {

// The state of one request while it is answered. It holds references to the handler, request and
// writer, so it must not outlive the ServeHTTP call that made it.
class Exchange {
 public:
  Exchange(const Handler& h, httpserver::Request& r, httpserver::ResponseWriter& w) : h_(h), r_(r), w_(w) {}

  Error Run();

 private:
  const Context& ctx() const { return r_.context(); }
  FileSystem& fs() const { return *h_.FS; }

  // The served path of a request path, or nullopt when it is not under the prefix.
  std::optional<std::string> Strip(const std::string& url_path) const {
    // With the prefix /dav, the path /dav gives "/", /dav/a gives the cleaned "/a", and /davx is
    // turned away because the slash after the prefix is part of the test.
    if (h_.Prefix.empty()) return Clean(url_path);
    if (url_path == h_.Prefix) return std::string("/");
    if (!url_path.starts_with(h_.Prefix + "/")) return std::nullopt;
    return Clean(url_path.substr(h_.Prefix.size()));
  }
  // The way back from Strip: prefix and path joined and URL-escaped. A directory gets a closing
  // slash unless it has one, so the root under /dav becomes /dav/ and not /dav//.
  std::string Href(const std::string& path, bool dir) const {
    std::string p = h_.Prefix + path;
    if (dir && !p.ends_with("/")) p += "/";
    return rest::URLPathEscape(p);
  }
  // Sends an error page and returns err, so that callers can write return Reply(...). Once the
  // header is out the status can no longer change, and only the error is passed on. Without err
  // the Logger sees an empty error, even for a 404.
  Error Reply(int status, Error err = Error()) {
    if (!w_.wrote_header()) httpserver::WriteError(w_, http::StatusText(status), status);
    return err;
  }
  // The file system's own tag if it has one, else modification time and size in hex between
  // quotes. Get, Put, Propfind and CheckIf all take tags from here, so a tag given to a client
  // compares equal in its later If header while the file is unchanged.
  std::string OwnETag(const FileInfoPtr& fi) {
    auto e = fi->ETag(ctx());
    if (e.ok()) return *e;
    return gofmt::Sprintf("\"%x%x\"", fi->ModTime().UnixNanos(), fi->Size());
  }
  std::string ContentType(const FileInfoPtr& fi) {
    auto ct = fi->ContentType(ctx());
    if (ct.ok()) return *ct;
    std::string name = fi->Name();
    size_t dot = name.rfind('.');
    std::string t = dot == std::string::npos ? "" : fs::MimeTypeByExtension(name.substr(dot));
    return t.empty() ? "application/octet-stream" : t;
  }

  // The If header: 0 when the request may go on (tokens_ filled), else the status.
  int CheckIf(const std::string& path);
  // The If header, then whether writing path is allowed by the locks.
  int CheckWrite(const std::string& path, bool recursive) {
    // This comes before the lock check because it fills tokens_, which Allowed reads. Without a
    // lock system only the If header can stop a write.
    if (int st = CheckIf(path)) return st;
    if (!h_.Locks || h_.Locks->Allowed(path, recursive, tokens_)) return 0;
    return 423;
  }

  Error Options(const std::string& path);
  Error Get(const std::string& path);
  Error Put(const std::string& path);
  Error Delete(const std::string& path);
  Error Mkcol(const std::string& path);
  Error CopyMove(const std::string& path, bool move);
  Error Propfind(const std::string& path);
  Error Proppatch(const std::string& path);
  Error Lock(const std::string& path);
  Error Unlock(const std::string& path);

  Error CopyTree(const std::string& src, const std::string& dst, const FileInfoPtr& fi, bool recursive);
  std::string ActiveLock(const std::string& token, const LockDetails& d);
  void PropResponse(std::string& out, const std::string& path, const FileInfoPtr& fi, int mode,
                    const std::vector<QName>& names);

  const Handler& h_;
  httpserver::Request& r_;
  httpserver::ResponseWriter& w_;
  // Tokens from the If lists that held, with negated ones left out. CheckIf clears them on entry,
  // so each path that CopyMove checks is judged with tokens gathered for that path.
  std::vector<std::string> tokens_;
};

// Evaluates the If header for path. Conditions within a list must all hold, and one true list is
// enough. It gives 0 to go on, 400 for a malformed header and 412 when no list holds; without the
// header it gives 0 and no tokens.
int Exchange::CheckIf(const std::string& path) {
  tokens_.clear();
  if (!r_.header().Has("If")) return 0;
  std::vector<IfList> lists;
  if (!ParseIfHeader(r_.header().Get("If"), lists)) return 400;
  bool any_true = false;
  for (const IfList& l : lists) {
    std::string target = path;
    if (!l.resource.empty()) {
      std::string u = l.resource;
      if (size_t s = u.find("://"); s != std::string::npos) {
        size_t p = u.find('/', s + 3);
        u = p == std::string::npos ? "/" : u.substr(p);
      }
      auto dec = httpserver::PathUnescape(u);
      // A tag that cannot be decoded, or that lies outside the prefix, makes only its own list
      // false; another list may still let the request through.
      if (!dec.ok()) continue;
      auto st = Strip(*dec);
      if (!st) continue;
      target = *st;
    }
    bool ok = true;
    std::vector<std::string> toks;
    for (const IfCondition& c : l.conditions) {
      bool v;
      if (!c.token.empty()) {
        v = h_.Locks && h_.Locks->TokenCovers(c.token, target);
        if (!c.negated) toks.push_back(c.token);
      } else {
        auto fi = fs().Stat(ctx(), target);
        // A directory or a missing file matches no entity tag, so the plain condition is false
        // there and the negated one true.
        v = fi.ok() && !(*fi)->IsDir() && OwnETag(*fi) == c.etag;
      }
      if (c.negated) v = !v;
      if (!v) ok = false;
    }
    // The loop goes on after the first true list, because later true lists may carry tokens that
    // the lock check needs.
    if (ok) {
      any_true = true;
      tokens_.insert(tokens_.end(), toks.begin(), toks.end());
    }
  }
  return any_true ? 0 : 412;
}

// Dispatches on the exact method name. A path outside the prefix gets 404 before the method is
// looked at, and an unknown method gets 405.
Error Exchange::Run() {
  auto p = Strip(r_.path());
  if (!p) return Reply(404);
  const std::string path = *p;
  const std::string& m = r_.method();
  if (m == "OPTIONS") return Options(path);
  if (m == "GET" || m == "HEAD" || m == "POST") return Get(path);
  if (m == "PUT") return Put(path);
  if (m == "DELETE") return Delete(path);
  if (m == "MKCOL") return Mkcol(path);
  if (m == "COPY") return CopyMove(path, false);
  if (m == "MOVE") return CopyMove(path, true);
  if (m == "PROPFIND") return Propfind(path);
  if (m == "PROPPATCH") return Proppatch(path);
  if (m == "LOCK") return Lock(path);
  if (m == "UNLOCK") return Unlock(path);
  return Reply(405);
}

Error Exchange::Options(const std::string& path) {
  // The methods offered where nothing exists yet. A Stat that fails for another reason also leaves
  // this list in place.
  std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
  auto fi = fs().Stat(ctx(), path);
  if (fi.ok()) {
    allow = (*fi)->IsDir() ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                           : "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
  }
  w_.header().Set("Allow", allow);
  w_.header().Set("DAV", "1, 2");
  w_.header().Set("MS-Author-Via", "DAV");
  w_.header().Set("Content-Length", "0");
  w_.WriteHeader(200);
  return Error();
}

namespace {
// The file's own file source, when it has one, is offered on: the content is then sent from it.
class FileReader : public io::ReadSeeker, public io::FileSource {
 public:
  // The cast finds out once whether the file also offers a file source. If not, src_ is null,
  // SourceFd gives -1 and BeginMove returns an error, while Read and Seek work in both cases. Only
  // a reference is kept, so the File must outlive the reader.
  explicit FileReader(File& f) : f_(f), src_(dynamic_cast<io::FileSource*>(&f)) {}
  io::IoResult Read(std::span<std::byte> p) override { return f_.Read(p); }
  Result<int64_t> Seek(int64_t off, int whence) override { return f_.Seek(off, whence); }
  int SourceFd() override { return src_ != nullptr ? src_->SourceFd() : -1; }
  Result<int64_t> BeginMove(int64_t want) override {
    if (src_ == nullptr) return errors::New("no file to move bytes from");
    return src_->BeginMove(want);
  }
  void Moved(int64_t n) override {
    if (src_ != nullptr) src_->Moved(n);
  }

 private:
  File& f_;
  io::FileSource* const src_;
};
}  // namespace

Error Exchange::Get(const std::string& path) {
  auto fi = fs().Stat(ctx(), path);
  if (!fi.ok()) return Reply(StatusOf(fi.error()), fi.error());
  if ((*fi)->IsDir()) return Reply(405);
  auto f = fs().OpenFile(ctx(), path, O_RDONLY, 0);
  if (!f.ok()) return Reply(StatusOf(f.error()), f.error());
  // Both headers are set before ServeContent, which sends the reply.
  w_.header().Set("ETag", OwnETag(*fi));
  w_.header().Set("Content-Type", ContentType(*fi));
  FileReader reader(**f);
  Error err = httpserver::ServeContent(w_, r_, path, (*fi)->ModTime(), reader);
  Error cerr = (*f)->Close();
  // The file is closed whether or not sending went well, and a sending error takes precedence over
  // one from Close.
  return err ? err : cerr;
}

Error Exchange::Put(const std::string& path) {
  if (int st = CheckWrite(path, false)) return Reply(st);
  // Looked up before the file is opened, since opening creates it. The result decides at the end
  // between 204 for a replaced file and 201 for a new one.
  auto existing = fs().Stat(ctx(), path);
  if (existing.ok() && (*existing)->IsDir()) return Reply(405);
  if (!existing.ok()) {
    auto parent = fs().Stat(ctx(), Parent(path));
    if (!parent.ok() || !(*parent)->IsDir()) return Reply(409);
  }
  auto f = fs().OpenFile(ctx(), path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!f.ok()) return Reply(StatusOf(f.error()), f.error());
  File& file = **f;
  const int64_t want = r_.content_length();
  int64_t got = 0;
  Error copy_err;
  std::vector<std::byte> buf(1 << 18);
  for (;;) {
    size_t n = buf.size();
    // With a known length, no more is asked for than is still due. For 300000 bytes and the buffer
    // of 262144, the second read asks for at most 37856; a length of 0 ends the loop without a
    // read. A negative length means unknown, and the loop then runs to the end of the stream.
    if (want >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), want - got));
    if (want >= 0 && n == 0) break;
    io::IoResult rr = r_.body().Read(std::span(buf.data(), n));
    if (rr.n > 0) {
      io::IoResult wr = file.Write(std::span<const std::byte>(buf.data(), rr.n));
      got += static_cast<int64_t>(wr.n);
      if (wr.err) {
        copy_err = wr.err;
        break;
      }
    }
    // Looked at only after the bytes of the same read were written, so data that arrives together
    // with the end of the stream is kept.
    if (rr.err) {
      if (rr.err != io::ErrEOF()) copy_err = rr.err;
      break;
    }
  }
  // A stream that ends early looks like a normal end to the loop. Only this comparison tells a
  // cut-off upload from a complete one.
  if (!copy_err && want >= 0 && got < want) copy_err = io::ErrUnexpectedEOF();
  if (copy_err) {
    // The body broke off: what arrived must not replace the file.
    file.Abort().Ignore();
    return Reply(copy_err == io::ErrUnexpectedEOF() || copy_err == httpserver::ErrTimeout() ? 400 : 500, copy_err);
  }
  // An upload counts as done only once Close succeeds, so its error still decides the status. That
  // works because no header has been sent yet.
  if (Error err = file.Close()) return Reply(StatusOf(err), err);
  if (auto fi = fs().Stat(ctx(), path); fi.ok()) w_.header().Set("ETag", OwnETag(*fi));
  w_.header().Set("Content-Length", "0");
  w_.WriteHeader(existing.ok() ? 204 : 201);
  return Error();
}

Error Exchange::Delete(const std::string& path) {
  // Recursive, because the whole tree goes: a lock on something below path also needs its token.
  if (int st = CheckWrite(path, true)) return Reply(st);
  auto fi = fs().Stat(ctx(), path);
  if (!fi.ok()) return Reply(StatusOf(fi.error()), fi.error());
  if (path == "/") return Reply(403);
  if (Error err = fs().RemoveAll(ctx(), path)) return Reply(StatusOf(err), err);
  // Only after the removal succeeded; if it failed, the names may still be there and their locks
  // must hold.
  if (h_.Locks) h_.Locks->DropBelow(path);
  w_.WriteHeader(204);
  return Error();
}

Error Exchange::Mkcol(const std::string& path) {
  if (int st = CheckWrite(path, false)) return Reply(st);
  // A body of any kind is not understood (RFC 4918 9.3).
  char b[1];
  io::IoResult rr = r_.body().Read(std::as_writable_bytes(std::span(b)));
  if (rr.n > 0) return Reply(415);
  if (fs().Stat(ctx(), path).ok()) return Reply(405);
  auto parent = fs().Stat(ctx(), Parent(path));
  if (!parent.ok() || !(*parent)->IsDir()) return Reply(409);
  if (Error err = fs().Mkdir(ctx(), path, 0777)) {
    // Another client may have made the name, or removed the parent, since the two Stat calls
    // above. These cases then give the same 405 and 409 as the checks would have, where StatusOf
    // would say 409 and 404.
    return Reply(IsErrno(err, EEXIST) ? 405 : IsErrno(err, ENOENT) ? 409 : StatusOf(err), err);
  }
  w_.header().Set("Content-Length", "0");
  w_.WriteHeader(201);
  return Error();
}

// Copies a file, or a directory with its members if recursive is set. A directory is made before
// its members, and the first error ends the copy, leaving in place what was already copied.
Error Exchange::CopyTree(const std::string& src, const std::string& dst, const FileInfoPtr& fi, bool recursive) {
  if (fi->IsDir()) {
    ZX_RETURN_IF_ERROR(fs().Mkdir(ctx(), dst, 0777));
    if (!recursive) return Error();
    ZX_ASSIGN_OR_RETURN(FilePtr d, fs().OpenFile(ctx(), src, O_RDONLY, 0));
    auto entries = d->Readdir(0);
    // The listing is complete by now, so the handle is closed before descending, and a deep tree
    // does not keep one directory open per level.
    d->Close().Ignore();
    if (!entries.ok()) return entries.error();
    for (const FileInfoPtr& child : *entries) {
      std::string s = (src == "/" ? "" : src) + "/" + child->Name();
      ZX_RETURN_IF_ERROR(CopyTree(s, dst + "/" + child->Name(), child, true));
    }
    return Error();
  }
  ZX_ASSIGN_OR_RETURN(FilePtr in, fs().OpenFile(ctx(), src, O_RDONLY, 0));
  auto out = fs().OpenFile(ctx(), dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out.ok()) {
    in->Close().Ignore();
    return out.error();
  }
  auto copied = io::Copy(**out, *in);
  in->Close().Ignore();
  if (!copied.ok()) {
    (*out)->Abort().Ignore();
    return copied.error();
  }
  // The result of Close is the result of the copy, since a write error may show only here.
  return (*out)->Close();
}

// COPY and MOVE share the reading of Destination, Depth and Overwrite and all the checks; they
// part only at the end. Nothing is changed until every header and lock check has passed.
Error Exchange::CopyMove(const std::string& path, bool move) {
  std::string dest = r_.header().Get("Destination");
  if (dest.empty()) return Reply(400);
  if (size_t s = dest.find("://"); s != std::string::npos) {
    size_t p = dest.find('/', s + 3);
    std::string host = dest.substr(s + 3, p == std::string::npos ? std::string::npos : p - s - 3);
    // The destination names another server, which this handler cannot write to.
    if (!host.empty() && host != r_.host()) return Reply(502);
    dest = p == std::string::npos ? "/" : dest.substr(p);
  } else if (!dest.starts_with("/")) {
    return Reply(400);
  }
  // Query and fragment are cut off before unescaping. An escaped question mark, %3F, is thus still
  // part of the file name.
  if (size_t q = dest.find_first_of("?#"); q != std::string::npos) dest.resize(q);
  auto dec = httpserver::PathUnescape(dest);
  if (!dec.ok()) return Reply(400);
  auto dst_opt = Strip(*dec);
  if (!dst_opt) return Reply(502);
  const std::string dst = *dst_opt;

  const Depth depth = ParseDepth(r_, Depth::kInfinity);
  // COPY takes 0 for a directory without its members, or infinity. A MOVE takes the whole tree, so
  // only infinity, which is also the default, will do.
  if (depth == Depth::kInvalid || depth == Depth::kOne || (move && depth != Depth::kInfinity)) return Reply(400);
  bool overwrite = true;
  if (r_.header().Has("Overwrite")) {
    std::string o = r_.header().Get("Overwrite");
    if (o == "F" || o == "f") {
      overwrite = false;
    } else if (o != "T" && o != "t") {
      return Reply(400);
    }
  }
  if (dst == path) return Reply(403);
  auto src_fi = fs().Stat(ctx(), path);
  if (!src_fi.ok()) return Reply(StatusOf(src_fi.error()), src_fi.error());
  // A directory cannot go into itself: copying /a to /a/b would have the copy walk into its own
  // output.
  if ((*src_fi)->IsDir() && Under(dst, path)) return Reply(403);
  // A move also removes the source, so the source must be writable as well. A copy only reads it.
  if (move) {
    if (int st = CheckWrite(path, true)) return Reply(st);
  }
  if (int st = CheckWrite(dst, true)) return Reply(st);
  auto parent = fs().Stat(ctx(), Parent(dst));
  if (!parent.ok() || !(*parent)->IsDir()) return Reply(409);
  auto dst_fi = fs().Stat(ctx(), dst);
  const bool existed = dst_fi.ok();
  if (existed) {
    if (!overwrite) return Reply(412);
    // The old destination is removed as a whole, so a directory copied over another replaces it
    // and is not merged into it. It also frees the name for the Mkdir in CopyTree, and existed
    // keeps the fact for the 204 below.
    if (Error err = fs().RemoveAll(ctx(), dst)) return Reply(StatusOf(err), err);
  }
  Error err;
  if (move) {
    err = fs().Rename(ctx(), path, dst);
    // Locks stay behind in a move: those on the old names are dropped and are not carried over to
    // dst.
    if (!err && h_.Locks) h_.Locks->DropBelow(path);
  } else {
    err = CopyTree(path, dst, *src_fi, depth == Depth::kInfinity);
  }
  if (err) return Reply(StatusOf(err), err);
  w_.header().Set("Content-Length", "0");
  w_.WriteHeader(existed ? 204 : 201);
  return Error();
}

// Writes one lock as XML. The D prefix is not declared here, so the enclosing element must bind
// it. owner_xml is already serialized XML and goes in as it is, while token and root are escaped.
// The timeout is the duration granted, not the time left; zero is written as Infinite.
std::string Exchange::ActiveLock(const std::string& token, const LockDetails& d) {
  std::string s = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  s += d.shared ? "<D:shared/>" : "<D:exclusive/>";
  s += "</D:lockscope><D:depth>";
  s += d.zero_depth ? "0" : "infinity";
  s += "</D:depth>";
  s += d.owner_xml;
  s += "<D:timeout>";
  s += d.duration.count() > 0 ? "Second-" + std::to_string(d.duration.count()) : "Infinite";
  s += "</D:timeout><D:locktoken><D:href>";
  AppendEscaped(s, token);
  s += "</D:href></D:locktoken><D:lockroot><D:href>";
  AppendEscaped(s, Href(d.root, false));
  s += "</D:href></D:lockroot></D:activelock>";
  return s;
}

// mode: 0 allprop, 1 propname, 2 the listed names.
void Exchange::PropResponse(std::string& out, const std::string& path, const FileInfoPtr& fi, int mode,
                            const std::vector<QName>& names) {
  const bool dir = fi->IsDir();
  // The properties this server can compute, in the order allprop and propname list them. A name
  // added here also needs a case in value, or it comes out empty.
  static const std::vector<std::string> kLive = {"resourcetype",     "displayname", "getcontentlength",
                                                 "getlastmodified",  "getcontenttype", "getetag",
                                                 "supportedlock",    "lockdiscovery"};
  // Directories have no length, content type or entity tag. Asked for by name, these end up in the
  // 404 part of the response.
  auto has = [&](const std::string& n) {
    if (dir && (n == "getcontentlength" || n == "getcontenttype" || n == "getetag")) return false;
    return std::find(kLive.begin(), kLive.end(), n) != kLive.end();
  };
  auto value = [&](const std::string& n) -> std::string {
    std::string v;
    if (n == "resourcetype") return dir ? "<D:collection/>" : "";
    if (n == "displayname") {
      AppendEscaped(v, path == "/" ? "" : fi->Name());
      return v;
    }
    if (n == "getcontentlength") return std::to_string(fi->Size());
    if (n == "getlastmodified") return httpserver::FormatHTTPDate(fi->ModTime());
    if (n == "getcontenttype") {
      AppendEscaped(v, ContentType(fi));
      return v;
    }
    if (n == "getetag") {
      AppendEscaped(v, OwnETag(fi));
      return v;
    }
    if (n == "supportedlock") {
      return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
             "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
             "</D:locktype></D:lockentry>";
    }
    if (n == "lockdiscovery" && h_.Locks) {
      for (const auto& [tok, d] : h_.Locks->Covering(path)) v += ActiveLock(tok, d);
    }
    return v;
  };
  out += "<D:response><D:href>";
  AppendEscaped(out, Href(path, dir));
  out += "</D:href>";
  std::string found, missing;
  // Content is pasted in as ready XML, so value has to escape plain text first. Names outside the
  // DAV namespace get a declaration of their own and no content, as they only come up among the
  // missing.
  auto element = [](std::string& s, const QName& q, const std::string& content) {
    if (q.space == kDAV) {
      s += "<D:" + q.local;
      if (content.empty()) {
        s += "/>";
      } else {
        s += ">" + content + "</D:" + q.local + ">";
      }
      return;
    }
    s += "<R:" + q.local + " xmlns:R=\"";
    AppendEscaped(s, q.space);
    s += "\"/>";
  };
  if (mode == 2) {
    for (const QName& q : names) {
      if (q.space == kDAV && has(q.local)) {
        element(found, q, value(q.local));
      } else {
        element(missing, q, "");
      }
    }
  } else {
    for (const std::string& n : kLive) {
      // For propname the value is not computed at all, which spares the lookups behind content
      // type, entity tag and locks.
      if (has(n)) element(found, QName{kDAV, n}, mode == 1 ? "" : value(n));
    }
  }
  if (!found.empty()) out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  out += "</D:response>";
}

Error Exchange::Propfind(const std::string& path) {
  const Depth depth = ParseDepth(r_, Depth::kInfinity);
  if (depth == Depth::kInvalid) return Reply(400);
  Body b;
  ReadXML(r_, b);
  if (b.status) return Reply(b.status);
  // Listing a whole tree is refused with the standard precondition element. A request without a
  // Depth header ends here too, because infinity is the default.
  if (depth == Depth::kInfinity) {
    w_.header().Set("Content-Type", "application/xml; charset=utf-8");
    w_.WriteHeader(403);
    return w_.WriteString(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
  }
  // Without a body, the request counts as allprop.
  int mode = 0;
  std::vector<QName> names;
  if (!b.empty) {
    pugi::xml_node root = b.doc.document_element();
    if (!(Resolve(root) == QName{kDAV, "propfind"})) return Reply(400);
    int kinds = 0;
    for (pugi::xml_node c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      QName q = Resolve(c);
      // Elements of other namespaces are skipped, not refused, so a client may add its own
      // extensions.
      if (q.space != kDAV) continue;
      if (q.local == "allprop") {
        mode = 0, ++kinds;
      } else if (q.local == "propname") {
        mode = 1, ++kinds;
      } else if (q.local == "prop") {
        mode = 2, ++kinds;
        for (pugi::xml_node p : c.children()) {
          if (p.type() == pugi::node_element) names.push_back(Resolve(p));
        }
      }
    }
    // allprop, propname and prop exclude one another, and exactly one of them must be present.
    if (kinds != 1) return Reply(400);
  }
  auto fi = fs().Stat(ctx(), path);
  if (!fi.ok()) return Reply(StatusOf(fi.error()), fi.error());
  std::vector<FileInfoPtr> children;
  if ((*fi)->IsDir() && depth == Depth::kOne) {
    auto d = fs().OpenFile(ctx(), path, O_RDONLY, 0);
    if (!d.ok()) return Reply(StatusOf(d.error()), d.error());
    // The directory is listed before the header goes out, so that a failure can still get its own
    // status in place of 207.
    auto entries = (*d)->Readdir(0);
    (*d)->Close().Ignore();
    if (!entries.ok()) return Reply(StatusOf(entries.error()), entries.error());
    children = std::move(*entries);
  }
  w_.header().Set("Content-Type", "application/xml; charset=utf-8");
  w_.WriteHeader(207);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  PropResponse(out, path, *fi, mode, names);
  for (const FileInfoPtr& c : children) {
    PropResponse(out, (path == "/" ? "" : path) + "/" + c->Name(), c, mode, names);
    // The text is sent in pieces once it passes 65536 bytes, so a large directory does not build
    // up in memory as one string. From here on an error can only be returned, as the status is
    // already sent.
    if (out.size() > (1 << 16)) {
      ZX_RETURN_IF_ERROR(w_.WriteString(out));
      out.clear();
    }
  }
  out += "</D:multistatus>";
  return w_.WriteString(out);
}

Error Exchange::Proppatch(const std::string& path) {
  if (int st = CheckWrite(path, false)) return Reply(st);
  Body b;
  ReadXML(r_, b);
  if (b.status) return Reply(b.status);
  if (b.empty) return Reply(400);
  pugi::xml_node root = b.doc.document_element();
  if (!(Resolve(root) == QName{kDAV, "propertyupdate"})) return Reply(400);
  auto fi = fs().Stat(ctx(), path);
  if (!fi.ok()) return Reply(StatusOf(fi.error()), fi.error());
  std::string props;
  for (pugi::xml_node op : root.children()) {
    if (op.type() != pugi::node_element) continue;
    QName q = Resolve(op);
    // The whole body is checked before the reply begins, so a malformed one gets a plain 400 and
    // no half-written multistatus.
    if (q.space != kDAV || (q.local != "set" && q.local != "remove")) return Reply(400);
    for (pugi::xml_node pr : op.children()) {
      if (pr.type() != pugi::node_element) continue;
      if (!(Resolve(pr) == QName{kDAV, "prop"})) return Reply(400);
      for (pugi::xml_node p : pr.children()) {
        if (p.type() != pugi::node_element) continue;
        QName n = Resolve(p);
        // Names the property back with an empty element. Each one declares R anew for itself, so
        // properties of different namespaces can stand side by side.
        props += "<R:" + n.local + " xmlns:R=\"";
        AppendEscaped(props, n.space);
        props += "\"/>";
      }
    }
  }
  // Properties cannot be stored on the remote: each one is refused, and nothing changes.
  w_.header().Set("Content-Type", "application/xml; charset=utf-8");
  w_.WriteHeader(207);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
  AppendEscaped(out, Href(path, (*fi)->IsDir()));
  out += "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat></D:response></D:multistatus>";
  return w_.WriteString(out);
}

Error Exchange::Lock(const std::string& path) {
  if (!h_.Locks) return Reply(405);
  // Zero stands for no end, and is what a request without a Timeout header gets.
  std::chrono::seconds duration{0};
  if (r_.header().Has("Timeout")) {
    std::string t = r_.header().Get("Timeout");
    // A client may list several choices by preference. Only the first counts: "Second-3600,
    // Infinite" is read as Second-3600.
    if (size_t c = t.find(','); c != std::string::npos) t.resize(c);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    if (t == "Infinite") {
      duration = std::chrono::seconds(0);
    } else if (t.starts_with("Second-") && t.size() > 7 && t.size() < 17 &&
               t.find_first_not_of("0123456789", 7) == std::string::npos) {
      // The length test allows 7 characters of prefix and 1 to 9 digits, so the number is at most
      // 999999999 and stoll cannot overflow.
      duration = std::chrono::seconds(std::stoll(t.substr(7)));
      // Second-0 asks for the shortest lock, but zero would mean one without end, so it becomes
      // one second.
      if (duration.count() == 0) duration = std::chrono::seconds(1);
    } else {
      return Reply(400);
    }
  }
  Body b;
  ReadXML(r_, b);
  if (b.status) return Reply(b.status);
  std::string token;
  LockDetails d;
  bool created = false;
  if (b.empty) {
    // A refresh: the token comes in the If header.
    std::vector<IfList> lists;
    if (!ParseIfHeader(r_.header().Get("If"), lists)) return Reply(400);
    for (const auto& l : lists) {
      for (const auto& c : l.conditions) {
        // The first token that covers path is taken, so a member of a locked tree can refresh the
        // lock held on its parent.
        if (!c.token.empty() && token.empty() && h_.Locks->TokenCovers(c.token, path)) token = c.token;
      }
    }
    if (token.empty()) return Reply(412);
    auto got = h_.Locks->Refresh(token, duration);
    // The lock may have run out or been released between TokenCovers and Refresh, which each take
    // mu_ separately.
    if (!got.ok()) return Reply(412);
    d = *got;
  } else {
    const Depth depth = ParseDepth(r_, Depth::kInfinity);
    if (depth != Depth::kZero && depth != Depth::kInfinity) return Reply(400);
    pugi::xml_node root = b.doc.document_element();
    if (!(Resolve(root) == QName{kDAV, "lockinfo"})) return Reply(400);
    bool scope = false, type = false;
    for (pugi::xml_node c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      QName q = Resolve(c);
      if (q.space != kDAV) continue;
      if (q.local == "lockscope") {
        for (pugi::xml_node s : c.children()) {
          if (s.type() != pugi::node_element) continue;
          QName sq = Resolve(s);
          if (sq == QName{kDAV, "exclusive"}) scope = true, d.shared = false;
          if (sq == QName{kDAV, "shared"}) scope = true, d.shared = true;
        }
      } else if (q.local == "locktype") {
        for (pugi::xml_node s : c.children()) {
          if (s.type() == pugi::node_element && Resolve(s) == QName{kDAV, "write"}) type = true;
        }
      } else if (q.local == "owner") {
        // The owner is handed back as sent, with the namespaces it was written in.
        pugi::xml_document copy;
        pugi::xml_node o = copy.append_copy(c);
        // The reply binds D to the DAV namespace, so the element takes that prefix, whichever one
        // the client used.
        o.set_name("D:owner");
        // Declarations made on outer elements would be lost with the copy, and prefixes inside the
        // owner would no longer resolve. Those the element carries itself are kept as they are.
        for (auto& [k, v] : ScopeDecls(c)) {
          if (!o.attribute(k.c_str())) o.append_attribute(k.c_str()) = v.c_str();
        }
        // A declaration of D taken over from the client could bind it to something else and so
        // change what D:owner means. Without it, the reply's own binding applies.
        o.remove_attribute("xmlns:D");
        struct W : pugi::xml_writer {
          std::string s;
          void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
        } wr;
        o.print(wr, "", pugi::format_raw);
        d.owner_xml = wr.s;
      }
    }
    if (!scope || !type) return Reply(400);
    d.root = path;
    d.zero_depth = depth == Depth::kZero;
    d.duration = duration;
    auto fi = fs().Stat(ctx(), path);
    if (!fi.ok()) {
      auto parent = fs().Stat(ctx(), Parent(path));
      if (!parent.ok() || !(*parent)->IsDir()) return Reply(409);
    }
    // Only the If header is checked here; whether other locks stand in the way is for Create to
    // decide, which also lets shared locks join one another.
    if (int st = CheckIf(path)) return Reply(st);
    // The lock is taken before the file is made, so the new name is protected from the moment it
    // appears. If making the file fails, the lock is released again below.
    auto tok = h_.Locks->Create(d);
    if (!tok.ok()) return Reply(tok.error() == ErrTooManyLocks() ? 503 : 423, tok.error());
    token = *tok;
    if (!fi.ok()) {
      // A lock on an unmapped name makes an empty file (RFC 4918 7.3).
      auto f = fs().OpenFile(ctx(), path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      Error err = f.ok() ? (*f)->Close() : f.error();
      if (err) {
        h_.Locks->Unlock(token).Ignore();
        return Reply(StatusOf(err), err);
      }
      created = true;
    }
    // Sent for a new lock only; on a refresh the client already has the token.
    w_.header().Set("Lock-Token", "<" + token + ">");
  }
  w_.header().Set("Content-Type", "application/xml; charset=utf-8");
  w_.WriteHeader(created ? 201 : 200);
  return w_.WriteString("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                        ActiveLock(token, d) + "</D:lockdiscovery></D:prop>");
}

Error Exchange::Unlock(const std::string& path) {
  if (!h_.Locks) return Reply(405);
  std::string t = r_.header().Get("Lock-Token");
  // The value is a token in angle brackets. Three characters is the least that leaves something
  // between them.
  if (t.size() < 3 || t.front() != '<' || t.back() != '>') return Reply(400);
  t = t.substr(1, t.size() - 2);
  // The path may be any one the lock covers, not just its root: a deep lock on /a can be released
  // through /a/b. A token that is unknown or belongs elsewhere gives 409.
  if (!h_.Locks->TokenCovers(t, path)) return Reply(409);
  // An Error is true when it holds a failure. That happens here if the lock ended after the check
  // above.
  if (h_.Locks->Unlock(t)) return Reply(409);
  w_.WriteHeader(204);
  return Error();
}

}  // namespace

void Handler::ServeHTTP(httpserver::Request& r, httpserver::ResponseWriter& w) const {
  Error err;
  // Exchange dereferences FS without a check of its own, so a handler without one has to be
  // answered here.
  if (FS == nullptr) {
    httpserver::WriteError(w, "webdav: no file system", 500);
    err = errors::New("webdav: no file system");
  } else {
    err = Exchange(*this, r, w).Run();
  }
  // Runs after the reply for good and bad requests alike; err is empty when nothing went wrong.
  if (Logger) Logger(r, err);
}

}  // namespace zorvex::davhandler
