/*
 * Presents a WebDAV server as a remote filesystem: PROPFIND gives listings and metadata, GET and
 * PUT carry content, and MKCOL, DELETE, COPY and MOVE change the tree. NewFsFromOptions cleans the
 * options, builds an Fs and runs init, which has to set up the client, pacer and sign-in before
 * the first request. WebDAV requests then pass through Fs::call, where shouldRetry decides about
 * another try. An Object shares ownership of its Fs and caches its metadata under its own mutex.
 * Uploads, copies and moves make the parent directory first, and known_dirs_ spares them the MKCOL
 * once a directory is known.
 */
#include "backend/webdav/webdav.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "backend/webdav/api/api.h"
#include "backend/webdav/odrvcookie/odrvcookie.h"
#include "backend/webdav/webdav_internal.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "lib/pacer/calculators.h"
#include "lib/process/process.h"
#include "lib/readers/readers.h"
#include "fs/rest/rest.h"
#include "fs/rest/url.h"


namespace zorvex::backend::webdav {

namespace internal {

// Sent with metadata and listing requests when has_checksums_ is set; other servers get a PROPFIND
// without a body. A request that lists properties is answered for those alone, so a property newly
// needed from checksum servers has to be added here as well.
const char kChecksumPropfind[] =
    "<?xml version=\"1.0\"?>\n"
    "<d:propfind xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\" xmlns:nc=\"http://nextcloud.org/ns\">\n"
    " <d:prop>\n"
    "  <d:displayname />\n"
    "  <d:getlastmodified />\n"
    "  <d:getcontentlength />\n"
    "  <d:resourcetype />\n"
    "  <d:getcontenttype />\n"
    "  <oc:checksums />\n"
    " </d:prop>\n"
    "</d:propfind>\n";

// The two quota properties are named because a PROPFIND without a body need not return them.
const char kQuotaPropfind[] =
    "<?xml version=\"1.0\" ?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    " <D:prop>\n"
    "  <D:quota-available-bytes/>\n"
    "  <D:quota-used-bytes/>\n"
    " </D:prop>\n"
    "</D:propfind>\n";

namespace {
// Joins two slash paths segment by segment, dropping empty and "." segments; ".." removes the last
// segment kept so far, even one from root, and does nothing at the top. "a/b" with "../c/" gives
// "a/c". The result has no leading or trailing slash, and the empty string means the top. The
// segments are views into the arguments, so they must outlive the loop that builds the result.
std::string CleanJoin(std::string_view root, std::string_view remote) {
  std::vector<std::string_view> parts;
  for (std::string_view s : {root, remote}) {
    size_t start = 0;
    // The "<=" allows one more round with start at the end of the string, which yields an empty
    // segment that is skipped; this is how an empty argument or a trailing slash ends the loop.
    while (start <= s.size()) {
      size_t slash = s.find('/', start);
      std::string_view seg = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(seg);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The casts to unsigned char are needed because isspace is undefined for negative values, which
// bytes above 0x7f can have as plain char.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

// Escaping comes after the join, so that dot segments and slashes are handled on the plain names.
// The result does not start with a slash: resolved against the endpoint URL it stays below the
// endpoint's own path.
std::string FilePath(std::string_view root, std::string_view remote) {
  return rest::URLPathEscape(CleanJoin(root, remote));
}

std::string DirPath(std::string_view root, std::string_view remote) {
  std::string p = FilePath(root, remote);
  if (!p.empty() && !p.ends_with("/")) p += "/";
  return p;
}

// Splits the command at single spaces without regard to quotes, so an argument can't contain a
// space and two spaces in a row produce an empty argument: "tok  -x" becomes "tok", "" and "-x".
// The token is the program's standard output with white space trimmed from both ends.
Result<std::string> FetchBearerToken(const Context& ctx, const std::string& command) {
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t sp = command.find(' ', start);
    args.push_back(command.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  // The message shows what the program wrote as errors, or its ordinary output when that is blank;
  // the error that ended the run stays attached as the cause.
  const auto fail = [&](const Error& run_err, const std::string& out, const std::string& err_text) -> Error {
    std::string shown = TrimSpace(err_text);
    if (shown.empty()) shown = TrimSpace(out);
    return errors::WithCause(gofmt::Sprintf("failed to get bearer token using %q: %s", command, shown), run_err);
  };
  // A token is short: a runaway program is stopped after 1 MiB of output.
  Result<process::RunResult> run = process::Run(ctx, process::Options{.argv = args}, {}, 1 << 20);
  if (!run.ok()) return fail(run.error(), "", "");
  // Tested before the exit status, so that a program stopped for writing too much is reported for
  // that and not for the way it ended.
  if (run->cut) return fail(errors::New("output too large"), run->out, run->err);
  if (Error run_err = process::StatusError(run->status)) return fail(run_err, run->out, run->err);
  return TrimSpace(run->out);
}

}  // namespace internal

namespace {

using internal::DirPath;
using internal::FilePath;

// Status codes worth another try for a request that may be repeated. 401 is missing because
// shouldRetry handles it apart, when a token command is set. 423 has a second role: mkdirOne takes
// it, in the final error of a MKCOL, as a hint that the name is in use.
constexpr int kRetryCodes[] = {423, 429, 500, 502, 503, 504, 509};

// The api::Error of a failed request, when the failure is the server's answer.
const api::Error* DavError(const Error& err) { return errors::As<api::Error>(err); }
// An error that holds no server answer, such as a broken connection, matches no code, so callers
// treat it as a general failure and not as "missing" or "exists".
bool HasStatus(const Error& err, std::initializer_list<int> codes) {
  const api::Error* e = DavError(err);
  if (e == nullptr) return false;
  for (int c : codes) {
    if (e->StatusCode == c) return true;
  }
  return false;
}

// The decoded path of an absolute URL (no query or fragment); nothing when it has bad escapes.
std::optional<std::string> DecodedPath(std::string_view url) {
  size_t sch = url.find("://");
  std::string_view rest = sch == std::string_view::npos ? url : url.substr(sch + 3);
  size_t slash = sch == std::string_view::npos ? 0 : rest.find('/');
  std::string_view p = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  p = p.substr(0, p.find_first_of("?#"));
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // Both digits must exist and be hexadecimal before std::stoi sees them: it throws on text
    // without digits and would read "4g" as 4. In "/%4" the percent sign is at 1 and the size is
    // 3, so 1 + 2 >= 3 refuses it.
    if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(p.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Whether href is an absolute path ("/a/b%20c") that URL resolution leaves unchanged: no
// authority, dot segment, query or fragment, and only valid escapes.
bool PlainAbsolutePath(std::string_view href) {
  // A second slash is refused because "//h/x" names the host h, not a path. Since the first
  // character is known to be a slash here, the href[i - 1] below is not reached with i at 0.
  if (href.empty() || href[0] != '/' || (href.size() > 1 && href[1] == '/')) return false;
  for (size_t i = 0; i < href.size(); ++i) {
    char c = href[i];
    if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    // Catches "." and ".." when they fill a whole segment, as in "/a/./b" or "/a/..". Names that
    // merely begin with dots, such as "/a/.git" or "/a/..b", pass.
    if (c == '.' && href[i - 1] == '/' &&
        (i + 1 == href.size() || href[i + 1] == '/' || (href[i + 1] == '.' && (i + 2 == href.size() || href[i + 2] == '/')))) {
      return false;
    }
  }
  return true;
}

// Seconds since the Unix epoch with six decimals: 1500000000 nanoseconds become "1.500000".
std::string OCMtime(Time t) {
  return gofmt::Sprintf("%f", static_cast<double>(t.UnixNanos()) / 1e9);
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

// A file on the server. The properties are fetched on first use and kept until the next update;
// mu_ guards the cached fields but is not held during a request, so two callers may both fetch and
// the later answer stays. The reference to the Fs keeps it alive as long as the object.
class Object final : public fs::Object, public std::enable_shared_from_this<Object> {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override;
  Time ModTime(const Context& ctx) override;
  Result<std::string> Hash(const Context& ctx, hash::Type t) override;
  bool Storable() const override { return true; }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  // The open options are not used: a PUT carries the whole content.
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) override {
    return update(ctx, in, src, false);
  }
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }

  // The PUT; fresh: a Put, which may find the path free, so that what a failed upload left there
  // is removed again (never a file that was there before it: see the clean-up).
  Error update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, bool fresh);
  void setMetaData(const api::Prop& p);
  Error readMetaData(const Context& ctx) const;
  const FsRef& fs() const { return fs_; }

  // For a new object that no other thread can see yet, hence no lock. The values are provisional:
  // has_meta_ and size_known_ stay false, so Size and ModTime do not rely on them.
  void setInitial(int64_t size, Time t) {
    size_ = size;
    mod_time_ = t;
  }

 private:
  FsRef fs_;
  std::string remote_;
  mutable std::mutex mu_;
  mutable bool has_meta_ = false;
  mutable int64_t size_ = 0;
  mutable bool size_known_ = false;  // size_ holds without the properties (an upload's own length)
  mutable Time mod_time_ = Time::Unix(0);
  mutable std::string sha1_, md5_;
};

// One server directory with its connection. root_, endpoint_url_ and the quirk flags are written
// without a lock while the Fs is being built and must not change once it is shared. For
// directories the lock order is mkdir_mu_, then dirs_mu_; the latter is held just for the set
// operation, not during a request.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::Abouter,
                 public fs::PutStreamer,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt) : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return has_checksums_ ? hash::Set().Add({hash::MD5, hash::SHA1}) : hash::Set(); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return precision_; }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("webdav root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  // Passing fresh as true lets update clean up what a failed upload left behind. The object
  // reaches the caller only after update has succeeded.
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) override {
    auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
    o->setInitial(src->Size(), src->ModTime(ctx));
    if (Error err = o->update(ctx, in, src, true)) return err;
    return fs::ObjectPtr(o);
  }
  // Put serves streams too: an unknown length arrives as a negative Size, for which update sends
  // the content chunked. setQuirks withdraws this feature where can_stream_ is false.
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, DirPath(root_, dir)); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  // Skips the check for content, as the DELETE of a collection takes everything below it along in
  // one request.
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMove(ctx, src, remote, "COPY");
  }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMove(ctx, src, remote, "MOVE");
  }
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote, const std::string& dst_remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // ---- Construction ----
  Error init(const Context& ctx);

  // ---- Requests ----
  std::pair<bool, Error> shouldRetry(const Context& ctx, std::optional<int> status, Error err);
  // One request under the pacer (or sent once); the last result stays in res.
  // keep, when given, receives the last try's result (its response body still open).
  Error call(const Context& ctx, const std::function<rest::CallResult()>& send, bool once = false,
             rest::CallResult* keep = nullptr);
  // The same opts serve each try, which works because these requests have no body that a first try
  // could use up.
  Error callNoBody(const Context& ctx, rest::Opts opts, bool once = false) {
    opts.NoResponse = true;
    return call(ctx, [&] { return srv_->Call(ctx, &opts); }, once);
  }
  Result<api::Prop> readMetaDataForPath(const Context& ctx, const std::string& path, const std::string& depth);
  // The same for a request path as FilePath gives it (escaped, from the server's top).
  Result<api::Prop> readMetaDataAt(const Context& ctx, const std::string& req_path, const std::string& depth);
  using ListAllFn = std::function<bool(const std::string& remote, bool is_dir, const api::Prop& p)>;
  // The result is true when fn ended the listing by returning true, and false when the entries ran
  // out. dirs_only and files_only leave out the other kind before fn is called.
  Result<bool> listAll(const Context& ctx, const std::string& dir, bool dirs_only, bool files_only,
                       const std::string& depth, const ListAllFn& fn);
  Error mkdir(const Context& ctx, const std::string& path);
  Error mkdirOne(const Context& ctx, std::string path);
  Error mkParentDir(const Context& ctx, const std::string& path);
  // The memo of directories known to exist in this run; paths as FilePath gives them, with or
  // without the final slash.
  bool dirKnown(const std::string& path);
  void rememberDir(const std::string& path);
  // Forgets path and every directory below it.
  void forgetDirs(const std::string& path);
  Result<bool> dirNotEmpty(const Context& ctx, const std::string& dir);
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  Result<fs::ObjectPtr> copyOrMove(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                   const std::string& method);

  Error fetchAndSetBearerToken(const Context& ctx);
  void setBearerToken(const std::string& token);
  Error setQuirks(const Context& ctx, const std::string& vendor);
  std::string propfindBody() const { return has_checksums_ ? internal::kChecksumPropfind : std::string(); }

  std::string name_;
  std::string root_;
  std::mutex opt_mu_;  // guards opt_.BearerToken
  Options opt_;
  fs::Features features_;
  std::string endpoint_url_;  // ends with "/"
  std::shared_ptr<rest::Client> srv_;
  std::unique_ptr<fs::Pacer> pacer_;
  // Keeps this value unless setQuirks meets a vendor that takes the modification time with an
  // upload; for the others the time a file shows is not the source's.
  std::chrono::nanoseconds precision_ = fs::ModTimeNotSupported;
  bool can_stream_ = false;
  // Sends the source's time with PUT, COPY and MOVE. It also turns off the clean-up after a failed
  // upload, which judges a leftover by its time.
  bool use_oc_mtime_ = false;
  // Makes a 404 to a PROPFIND of another depth lead to a second one with Depth 0 before the path
  // counts as missing.
  bool retry_with_zero_depth_ = false;
  // Governs several things together: the PROPFIND body, the hash types offered, the OC-Checksum
  // header, and reading the properties back after an upload.
  bool has_checksums_ = false;
  // Directories made, found existing or listed in this run: an upload into one sends no MKCOL.
  // One directory is made at a time, so uploads that start together into a new one make it once.
  std::mutex dirs_mu_;
  // The set must be an ordered one: forgetDirs relies on paths with a common prefix lying next to
  // each other.
  std::set<std::string> known_dirs_;  // guarded by dirs_mu_; no final slash
  // Recursive because mkdir, while holding it, calls mkParentDir, which calls mkdir again on the
  // same thread.
  std::recursive_mutex mkdir_mu_;
  std::unique_ptr<odrvcookie::CookieRenew> renew_;  // last: its task uses the fields above
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- Requests ----

std::pair<bool, Error> Fs::shouldRetry(const Context& ctx, std::optional<int> status, Error err) {
  // With a token command, a 401 runs the command again and asks for another try, even when the
  // command itself failed. For a request sent once, such as a PUT, the new token helps just the
  // requests after it.
  if (!opt_.BearerTokenCommand.empty() && status && *status == 401) {
    fs::Debugf(this, "Bearer token expired: %v", err);
    if (Error ferr = fetchAndSetBearerToken(ctx)) return {true, ferr};
    return {true, err};
  }
  return {fserrors::ShouldRetry(err) || fserrors::ShouldRetryHTTP(status, kRetryCodes), err};
}

// send runs anew for each try, so a request with a body has to create its reader inside send; one
// made outside would already be read to its end at the second try.
Error Fs::call(const Context& ctx, const std::function<rest::CallResult()>& send, bool once, rest::CallResult* keep) {
  auto paced = [&]() -> pacer::PacedResult {
    rest::CallResult res = send();
    auto [retry, err] = shouldRetry(ctx, res.StatusCode(), res.err);
    // The result is moved away only after shouldRetry has seen its status and error. A later try
    // replaces the earlier one's result, along with its response body.
    if (keep != nullptr) *keep = std::move(res);
    return {retry, err};
  };
  return once ? pacer_->CallNoRetry(ctx, paced) : pacer_->Call(ctx, paced);
}

void Fs::setBearerToken(const std::string& token) {
  {
    std::lock_guard lock(opt_mu_);
    opt_.BearerToken = token;
  }
  // The client uses the new header from the next request on. HTTP compares the name of the scheme
  // without regard to case, so the capitals do no harm.
  srv_->SetHeader("Authorization", "BEARER " + token);
}

Error Fs::fetchAndSetBearerToken(const Context& ctx) {
  if (opt_.BearerTokenCommand.empty()) return Error();
  ZX_ASSIGN_OR_RETURN(std::string token, internal::FetchBearerToken(ctx, opt_.BearerTokenCommand));
  setBearerToken(token);
  return Error();
}

// Has to run last in init: the sharepoint case needs the client and endpoint and replaces the
// credentials set before, and the end of the function edits features_ after Fill. An unknown
// vendor is logged and then treated like "other".
Error Fs::setQuirks(const Context& ctx, const std::string& vendor) {
  if (vendor == "owncloud") {
    precision_ = std::chrono::seconds(1);
    use_oc_mtime_ = has_checksums_ = can_stream_ = true;
  } else if (vendor == "nextcloud") {
    precision_ = std::chrono::seconds(1);
    use_oc_mtime_ = has_checksums_ = true;
  } else if (vendor == "sharepoint") {
    // init may already have set a header from the user and password; here these go to the sign-in
    // instead, and requests are authorized by the cookies it returns.
    srv_->RemoveHeader("Authorization");
    std::string pass;
    {
      std::lock_guard lock(opt_mu_);
      pass = opt_.Pass;
    }
    auto auth = std::make_shared<odrvcookie::CookieAuth>(opt_.User, pass, endpoint_url_);
    Result<odrvcookie::CookieResponse> c = auth->Cookies(ctx);
    if (!c.ok()) return c.error();
    // Holds its own reference to the client, since it is used both for the first cookies below and
    // by the renewal task.
    auto set = [srv = srv_](const odrvcookie::CookieResponse& r) {
      // A cookie the sign-in page did not set is left out rather than sent with no name.
      std::vector<rest::Cookie> cookies;
      for (const odrvcookie::Cookie* c : {&r.FedAuth, &r.RtFa}) {
        if (!c->empty()) cookies.push_back({c->Name, c->Value});
      }
      srv->SetCookie(cookies);
    };
    set(*c);
    // A failed first sign-in makes construction fail, whereas a failed renewal is logged and
    // leaves the present cookies in use. self is a plain pointer because a shared one, held by the
    // task that renew_ owns, would keep the Fs from being destroyed.
    renew_ = odrvcookie::NewRenew(odrvcookie::GetSettings().renew_period, [auth, set, self = this] {
      Result<odrvcookie::CookieResponse> r = auth->Cookies(Context::Background());
      if (!r.ok()) {
        fs::Errorf(nullptr, "could not renew cookies: %s", r.error().Message());
        return;
      }
      set(*r);
      fs::Debugf(self, "successfully renewed sharepoint cookies");
    });
    retry_with_zero_depth_ = true;
  } else if (vendor != "other") {
    fs::Debugf(this, "Unknown vendor %q", vendor);
  }
  // Applies to each vendor but owncloud, the one case above that sets can_stream_. It must come
  // after Fill, which would otherwise set the entry again.
  if (!can_stream_) features_.PutStream = nullptr;
  return Error();
}

// ---- Properties and listing ----

Result<api::Prop> Fs::readMetaDataForPath(const Context& ctx, const std::string& path, const std::string& depth) {
  return readMetaDataAt(ctx, FilePath(root_, path), depth);
}

// Succeeds for a file alone: a directory gives ErrorNotAFile, and a missing path or an empty
// answer ErrorObjectNotFound. mkdirOne and NewFsFromOptions depend on this distinction.
Result<api::Prop> Fs::readMetaDataAt(const Context& ctx, const std::string& req_path, const std::string& depth) {
  api::Multistatus result;
  const std::string body = propfindBody();
  Error err = call(ctx, [&] {
    rest::Opts opts{.Method = "PROPFIND", .Path = req_path, .ExtraHeaders = {{"Depth", depth}}, .NoRedirect = true};
    // opts holds a pointer to len, so len has to live in the same scope as the call.
    int64_t len = static_cast<int64_t>(body.size());
    if (!body.empty()) {
      opts.Body = std::make_shared<io::StringReader>(body);
      opts.ContentLength = &len;
    }
    // Clears what an earlier try may have decoded before it failed, so that its entries do not mix
    // with the new ones.
    result = {};
    return srv_->CallXML(ctx, &opts, nullptr, &result);
  });
  if (err) {
    // With NoRedirect a redirect arrives here as an error. Servers commonly redirect the name of a
    // collection to the form with a final slash, so such a name is no file.
    if (HasStatus(err, {301, 302, 303})) return fs::ErrorObjectNotFound();
    if (HasStatus(err, {404})) {
      // The repeated call passes depth "0", for which this condition is false, so there is at most
      // one repetition.
      if (retry_with_zero_depth_ && depth != "0") return readMetaDataAt(ctx, req_path, "0");
      return fs::ErrorObjectNotFound();
    }
    return errors::Wrap(err, "read metadata failed");
  }
  if (result.Responses.empty()) return fs::ErrorObjectNotFound();
  const api::Response& item = result.Responses.front();
  if (!item.Props.StatusOK()) return fs::ErrorObjectNotFound();
  const api::Prop& p = item.Props;
  // The same rule as in itemIsDir: a resource type marks a directory, otherwise the text "1" or
  // "true" in either case does. Here an unknown text counts as a file without a log line.
  bool is_dir = p.Type.has_value();
  if (!is_dir && p.IsCollection) {
    std::string v = *p.IsCollection;
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    is_dir = v == "1" || v == "true";
  }
  if (is_dir) return fs::ErrorNotAFile();
  return p;
}

// The resource type decides first; IsCollection is looked at when there is none. An unknown text
// there is logged and the item is taken for a file.
bool itemIsDir(const api::Response& item) {
  if (item.Props.Type) return true;
  if (item.Props.IsCollection) {
    std::string v = *item.Props.IsCollection;
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "1" || v == "true") return true;
    if (v != "0" && v != "false") fs::Debugf(nullptr, "Unknown value %q for IsCollection", *item.Props.IsCollection);
  }
  return false;
}

// Asks for the directory with one PROPFIND and turns each href in the answer into a path relative
// to root_. An item whose href can't be used or lies outside the directory is skipped, and the
// rest of the listing goes on.
Result<bool> Fs::listAll(const Context& ctx, const std::string& dir, bool dirs_only, bool files_only,
                         const std::string& depth, const ListAllFn& fn) {
  api::Multistatus result;
  const std::string body = propfindBody();
  const std::string req_path = DirPath(root_, dir);
  Error err = call(ctx, [&] {
    rest::Opts opts{.Method = "PROPFIND", .Path = req_path, .ExtraHeaders = {{"Depth", depth}}};
    int64_t len = static_cast<int64_t>(body.size());
    if (!body.empty()) {
      opts.Body = std::make_shared<io::StringReader>(body);
      opts.ContentLength = &len;
    }
    result = {};
    return srv_->CallXML(ctx, &opts, nullptr, &result);
  });
  if (err) {
    if (HasStatus(err, {404})) {
      // An answer at Depth 0 describes just the directory itself, which is left out below, so the
      // directory then appears as empty rather than missing.
      if (retry_with_zero_depth_ && depth != "0") return listAll(ctx, dir, dirs_only, files_only, "0", fn);
      return fs::ErrorDirNotFound();
    }
    return errors::Wrap(err, "couldn't list files");
  }
  Result<std::string> base = rest::URLJoin(endpoint_url_, req_path);
  if (!base.ok()) return errors::Wrap(base.error(), "couldn't join URL");
  std::string base_path = DecodedPath(*base).value_or("/");
  for (const api::Response& item : result.Responses) {
    bool is_dir = itemIsDir(item);
    std::optional<std::string> path;
    if (PlainAbsolutePath(item.Href)) {
      // What servers send: an absolute path; resolving it against the base keeps it as it is.
      path = DecodedPath("x://h" + item.Href);
    } else {
      // Handles relative references and full URLs. Only the decoded path is compared afterwards,
      // so a server that calls itself by another host name in its answers can still be listed.
      Result<std::string> u = rest::URLJoin(*base, item.Href);
      if (!u.ok()) {
        fs::Errorf(nullptr, "URL Join failed for %q and %q: %v", *base, item.Href, u.error());
        continue;
      }
      path = DecodedPath(*u);
    }
    if (!path) {
      fs::Errorf(nullptr, "URL Join failed for %q and %q: %v", *base, item.Href, errors::New("invalid URL escape"));
      continue;
    }
    // base_path ends with a slash. Without this step the listed directory's own entry, sent as
    // "/dav/r/d", would not match "/dav/r/d/" and would be logged as an unknown path.
    if (is_dir && !path->ends_with("/")) *path += "/";
    if (!path->starts_with(base_path)) {
      fs::Debugf(nullptr, "Item with unknown path received: %q, %q", *path, base_path);
      continue;
    }
    std::string rest = path->substr(base_path.size());
    std::string remote = internal::CleanJoin(dir, rest);
    // The answer includes the directory that was asked for; it is not one of its own entries.
    if (remote == internal::CleanJoin(dir, "")) continue;
    if (!item.Props.StatusOK()) {
      std::string statuses;
      for (const std::string& st : item.Props.Status) statuses += (statuses.empty() ? "" : " ") + gofmt::Sprintf("%q", st);
      fs::Debugf(remote, "Ignoring item with bad status [%s]", statuses);
      continue;
    }
    if (is_dir ? files_only : dirs_only) continue;
    if (fn(remote, is_dir, item.Props)) return true;
  }
  return false;
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  fs::DirEntries entries;
  auto self = shared_from_this();
  Result<bool> r = listAll(ctx, dir, false, false, "1", [&](const std::string& remote, bool is_dir, const api::Prop& p) {
    if (is_dir) {
      entries.push_back(fs::NewDir(remote, p.Modified));
      return false;
    }
    auto o = std::make_shared<Object>(self, remote);
    o->setMetaData(p);
    entries.push_back(o);
    return false;
  });
  if (!r.ok()) return r.error();
  // A directory that was listed, or seen in the listing, needs no MKCOL when a file is uploaded
  // into it. This happens after success only, as a failed listing proves nothing.
  rememberDir(DirPath(root_, dir));
  for (const fs::DirEntryPtr& e : entries) {
    if (std::dynamic_pointer_cast<fs::Directory>(e) != nullptr) rememberDir(DirPath(root_, e->Remote()));
  }
  return entries;
}

// The properties are read at once, so a missing path or a directory shows up here as an error and
// not at the object's first use.
Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  return fs::ObjectPtr(o);
}

// Hashes the server did not send become empty strings, so none from earlier content survive.
// size_known_ needs no change, as size_ now holds the server's own value.
void Object::setMetaData(const api::Prop& p) {
  std::lock_guard lock(mu_);
  has_meta_ = true;
  size_ = p.Size;
  mod_time_ = p.Modified;
  if (fs_->has_checksums_) {
    auto h = p.Hashes();
    sha1_ = h && h->contains(hash::SHA1) ? h->at(hash::SHA1) : std::string();
    md5_ = h && h->contains(hash::MD5) ? h->at(hash::MD5) : std::string();
  }
}

// The lock ends before the request: setMetaData locks mu_ again, and a std::mutex must not be
// locked twice by one thread.
Error Object::readMetaData(const Context& ctx) const {
  {
    std::lock_guard lock(mu_);
    if (has_meta_) return Error();
  }
  // Depth 0: the answer's first response is the path's own either way, and for a collection a
  // Depth 1 answer would hold every child (a root lookup of a large directory read it whole).
  ZX_ASSIGN_OR_RETURN(api::Prop p, fs_->readMetaDataForPath(ctx, remote_, "0"));
  const_cast<Object*>(this)->setMetaData(p);
  return Error();
}

// After an upload of known length, size_known_ saves the request. Otherwise the properties are
// fetched with a background context, as the caller passes none, and a failure is logged and
// reported as size 0.
int64_t Object::Size() const {
  {
    std::lock_guard lock(mu_);
    if (size_known_) return size_;
  }
  if (Error err = readMetaData(Context::Background())) {
    fs::Logf(this, "Failed to read metadata: %v", err);
    return 0;
  }
  std::lock_guard lock(mu_);
  return size_;
}

// size_known_ does not help here: after an upload that was not read back, the first call sends a
// PROPFIND. On failure the result is the current time.
Time Object::ModTime(const Context& ctx) {
  if (Error err = readMetaData(ctx)) {
    fs::Logf(this, "Failed to read metadata: %v", err);
    return Time::Now();
  }
  std::lock_guard lock(mu_);
  return mod_time_;
}

// Sends no request and returns what setMetaData stored last. An empty string with no error means
// that the server gave no hash of this type.
Result<std::string> Object::Hash(const Context&, hash::Type t) {
  if (fs_->has_checksums_) {
    std::lock_guard lock(mu_);
    if (t == hash::MD5) return md5_;
    if (t == hash::SHA1) return sha1_;
  }
  return hash::ErrUnsupported();
}

// ---- Directories ----

Error Fs::mkdirOne(const Context& ctx, std::string path) {
  // The empty path is the endpoint itself, which is taken to exist.
  if (path.empty()) return Error();
  if (!path.ends_with("/")) path += "/";
  Error err = callNoBody(ctx, rest::Opts{.Method = "MKCOL", .Path = path});
  // These codes do not tell what occupies the name. The question below goes to the path without
  // its slash and succeeds for a file alone; another outcome, a failed request included, counts as
  // the directory being there. A 409 is returned for mkdir to deal with.
  if (HasStatus(err, {405, 406, 423})) {
    // The name is taken: by a directory, as wanted, or by a file, which is no directory. A
    // success here would send the uploads meant for the directory onto the file's name.
    path.pop_back();
    if (readMetaDataAt(ctx, path, "0").ok()) return fs::ErrorIsFile();
    return Error();
  }
  return err;
}

std::string DirKey(std::string path) {
  while (path.ends_with("/")) path.pop_back();
  return path;
}

// The top counts as known without being stored; this also ends the recursion of mkdir and
// mkParentDir.
bool Fs::dirKnown(const std::string& path) {
  const std::string key = DirKey(path);
  std::lock_guard lock(dirs_mu_);
  return key.empty() || known_dirs_.contains(key);
}

void Fs::rememberDir(const std::string& path) {
  std::string key = DirKey(path);
  if (key.empty()) return;
  std::lock_guard lock(dirs_mu_);
  known_dirs_.insert(std::move(key));
}

void Fs::forgetDirs(const std::string& path) {
  const std::string key = DirKey(path);
  std::lock_guard lock(dirs_mu_);
  if (key.empty()) {
    known_dirs_.clear();
    return;
  }
  // Starts at the first path not less than key and stops at the first without that prefix. For
  // "a/b" the order may be "a/b", "a/b-old", "a/b/c": the middle one is a sibling and stays, but
  // the loop has to step over it to reach the child.
  for (auto it = known_dirs_.lower_bound(key); it != known_dirs_.end() && it->starts_with(key);) {
    if (it->size() == key.size() || (*it)[key.size()] == '/') {
      it = known_dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Tries the directory itself first and goes up only on a 409, which means that the parent is
// missing. With just "a" present, "a/b/c/" gets a 409, "a/b" is made, and the MKCOL for "a/b/c/"
// is sent again. The common case thus costs one request.
Error Fs::mkdir(const Context& ctx, const std::string& path) {
  if (dirKnown(path)) return Error();
  std::lock_guard lock(mkdir_mu_);
  if (dirKnown(path)) return Error();  // made meanwhile by another upload
  Error err = mkdirOne(ctx, path);
  if (HasStatus(err, {409})) {
    ZX_RETURN_IF_ERROR(mkParentDir(ctx, path));
    err = mkdirOne(ctx, path);
  }
  if (!err) rememberDir(path);
  return err;
}

// Takes an escaped path with or without a final slash: "a/b/" and "a/b" both have the parent "a".
// A name at the top has the empty parent, for which mkdir sends nothing.
Error Fs::mkParentDir(const Context& ctx, const std::string& path) {
  std::string p = path;
  if (p.ends_with("/")) p.pop_back();
  size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : p.substr(0, slash);
  // A path of "./" before a first segment with a colon has the empty parent.
  if (parent == ".") parent.clear();
  return mkdir(ctx, parent);
}

// The callback stops at the first entry, so true means there is one and false that the directory
// exists but is empty. A missing directory is the error ErrorDirNotFound, which DirMove uses to
// test for existence.
Result<bool> Fs::dirNotEmpty(const Context& ctx, const std::string& dir) {
  return listAll(ctx, dir, false, false, "1", [](const std::string&, bool, const api::Prop&) { return true; });
}

Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  // The check has to be made on this side, because the DELETE below would remove a directory
  // together with its content.
  if (check) {
    ZX_ASSIGN_OR_RETURN(bool not_empty, dirNotEmpty(ctx, dir));
    if (not_empty) return fs::ErrorDirectoryNotEmpty();
  }
  Error err = callNoBody(ctx, rest::Opts{.Method = "DELETE", .Path = DirPath(root_, dir)});
  // Even a failed DELETE may have removed part of the tree.
  forgetDirs(DirPath(root_, dir));
  return errors::Wrap(err, "rmdir failed");
}

// Moves a directory with a single MOVE. The source path is built from the source's own root_,
// which may differ from this one's, and the destination must not exist yet.
Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_in, const std::string& src_remote, const std::string& dst_remote) {
  auto src = std::dynamic_pointer_cast<Fs>(src_in);
  if (!src) {
    fs::Debugf(src_in, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  std::string src_path = FilePath(src->root_, src_remote);
  std::string dst_path = FilePath(root_, dst_remote);
  Result<bool> exists = dirNotEmpty(ctx, dst_remote);
  // Either value, empty or not, means the directory is there; the one result that lets the move go
  // on is ErrorDirNotFound.
  if (exists.ok()) return fs::ErrorDirExists();
  if (exists.error() != fs::ErrorDirNotFound()) return errors::Wrap(exists.error(), "DirMove dirExists dst failed");
  ZX_RETURN_IF_ERROR(errors::Wrap(mkParentDir(ctx, dst_path), "DirMove mkParentDir dst failed"));
  Result<std::string> dest = rest::URLJoin(endpoint_url_, dst_path);
  if (!dest.ok()) return errors::Wrap(dest.error(), "DirMove couldn't join URL");
  std::string dest_url = *dest;
  // Both names get a final slash, as they stand for collections.
  if (!dest_url.ends_with("/")) dest_url += "/";
  if (!src_path.ends_with("/")) src_path += "/";
  Error err = callNoBody(ctx, rest::Opts{.Method = "MOVE",
                                         .Path = src_path,
                                         .ExtraHeaders = {{"Destination", dest_url}, {"Overwrite", "F"}}});
  // Done even after an error, since part of the tree may have moved; a path forgotten without need
  // costs one more MKCOL.
  src->forgetDirs(src_path);
  return errors::Wrap(err, "DirMove MOVE call failed");
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  api::Quota q;
  const std::string body = internal::kQuotaPropfind;
  Error err = call(ctx, [&] {
    int64_t len = static_cast<int64_t>(body.size());
    // Some servers refuse a PROPFIND body without a type (415).
    rest::Opts opts{.Method = "PROPFIND", .Path = "", .Body = std::make_shared<io::StringReader>(body),
                    .ContentType = "application/xml", .ContentLength = &len, .ExtraHeaders = {{"Depth", "0"}}};
    q = {};
    return srv_->CallXML(ctx, &opts, nullptr, &q);
  });
  if (err) return errors::Wrap(err, "about call failed");
  fs::Usage u;
  // Two zeros are taken as no quota reported and leave the usage empty. Available 70 and used 30
  // give a total of 100; a negative available amount leaves the total unset but still reports what
  // is used.
  if (q.Available != 0 || q.Used != 0) {
    if (q.Available >= 0 && q.Used >= 0) u.Total = q.Available + q.Used;
    if (q.Used >= 0) u.Used = q.Used;
  }
  return u;
}

// ---- Transfers ----

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  // Receives the last try's response, whose body is still open; it is handed to the caller below
  // and read after call has returned.
  rest::CallResult last;
  Error err = fs_->call(
      ctx,
      [&] {
        rest::Opts opts{.Method = "GET", .Path = FilePath(fs_->root_, remote_), .Options = options};
        return fs_->srv_->Call(ctx, &opts);
      },
      false, &last);
  if (err) {
    // A range that starts at the end of the object holds no bytes; servers answer it 416.
    if (HasStatus(err, {416})) {
      // Uses a size already at hand and sends no request for it. With size 10, a range starting at
      // 10 gives an empty reader; one starting at 3, or an object whose size is not known yet,
      // returns the 416 as an error.
      bool known = false;
      int64_t size = 0;
      {
        std::lock_guard lock(mu_);
        known = has_meta_ || size_known_;
        size = size_;
      }
      // The options themselves went as headers; only where the read starts matters here.
      if (known) {
        const fs::OpenRange range = fs::DecodeOpenRange(options, size);
        if (range.ranged && range.offset >= size) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(std::string()));
      }
    }
    return err;
  }
  if (!last.resp || !last.resp->body) return errors::New("Open: no response body");
  return fs::ReadCloserPtr(std::move(last.resp->body));
}

// The parent is made before the content is touched: the PUT is sent once, because in can't be read
// a second time, so a 409 for a missing parent would cost the whole upload.
Error Object::update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, bool fresh) {
  const std::string path = FilePath(fs_->root_, remote_);
  ZX_RETURN_IF_ERROR(errors::Wrap(fs_->mkParentDir(ctx, path), "Update mkParentDir failed"));
  int64_t size = src->Size();
  std::map<std::string, std::string> extra;
  if (fs_->use_oc_mtime_ || fs_->has_checksums_) {
    if (fs_->use_oc_mtime_) extra["X-OC-Mtime"] = OCMtime(src->ModTime(ctx));
    if (fs_->has_checksums_) {
      // One checksum is sent, SHA1 if the source has it and otherwise MD5. A source can answer
      // without an error and still have no hash, hence the test for an empty string.
      Result<std::string> sha1 = src->Hash(ctx, hash::SHA1);
      Result<std::string> md5 = src->Hash(ctx, hash::MD5);
      if (sha1.ok() && !sha1->empty()) {
        extra["OC-Checksum"] = "SHA1:" + *sha1;
      } else if (md5.ok() && !md5->empty()) {
        extra["OC-Checksum"] = "MD5:" + *md5;
      }
    }
  }
  std::string content_type = fs::MimeType(ctx, *src);
  // Counts what the request really read, which the clean-up below takes as the upper limit for the
  // size of a leftover part.
  readers::CountingReader counted(in);
  const Time started = Time::Now();
  Error err = fs_->call(
      ctx,
      [&] {
        // The body pointer has a deleter that does nothing, because counted lives on this
        // function's stack and must not be freed by the client.
        rest::Opts opts{.Method = "PUT",
                        .Path = path,
                        .Body = std::shared_ptr<io::Reader>(&counted, [](io::Reader*) {}),
                        .NoResponse = true,
                        .ContentType = content_type,
                        .ExtraHeaders = extra};
        // A size of 0 is a known length and is sent as such; only a negative one, meaning unknown,
        // selects chunked encoding.
        int64_t len = size;
        if (size >= 0) opts.ContentLength = &len;
        if (size < 0) opts.TransferEncoding = {"chunked"};
        return fs_->srv_->Call(ctx, &opts);
      },
      /*once=*/true);
  if (err) {
    // A parent removed behind this run's back: made again when the upload is retried.
    if (HasStatus(err, {409})) {
      // Without a slash the file lies at the top, which is not in the set, so there is nothing to
      // forget.
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) fs_->forgetDirs(path.substr(0, slash));
    }
    // A server keeps what it held when a PUT fails, so only the part of this upload some servers
    // keep is removed; a DELETE of a file that was there (an Update, a stream or a mount's write
    // sent over it) would destroy the content it was meant to replace. The part is known without
    // a request before every upload: it is no larger than what was sent and was written since
    // this upload began (the server's whole seconds). Servers that take the time from the client
    // stamp the old file with any time, so there nothing is removed.
    if (fresh && !fs_->use_oc_mtime_) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // A new object is used so that size and time come from the server and not from values cached
      // in this one.
      Result<fs::ObjectPtr> left = fs_->NewObject(ctx, remote_);
      // The margin of one second allows for stamps cut to whole seconds: with a start at
      // 12:00:05.7, a part stamped 12:00:05 is before the start but not before 12:00:04.7, and so
      // counts as written by this upload.
      if (left.ok() && (*left)->Size() <= static_cast<int64_t>(counted.BytesRead()) &&
          !(*left)->ModTime(ctx).Before(started.Add(-std::chrono::seconds(1)))) {
        (*left)->Remove(ctx).Ignore();
      }
    }
    return err;
  }
  {
    std::lock_guard lock(mu_);
    // The cached properties describe the old content; if the flag stayed set, the readMetaData at
    // the end would return at once without asking. That call is reached with checksums or when the
    // length was unknown.
    has_meta_ = false;
    size_known_ = false;
    // Without checksums to read back, the size sent is the size stored: the properties (only the
    // modification time is left) are asked for when wanted, not after every upload.
    if (!fs_->has_checksums_ && size >= 0) {
      size_ = size;
      size_known_ = true;
      return Error();
    }
  }
  return readMetaData(ctx);
}

Error Object::Remove(const Context& ctx) {
  return fs_->callNoBody(ctx, rest::Opts{.Method = "DELETE", .Path = FilePath(fs_->root_, remote_)});
}

// Lets the server copy or move the file, then reads the new object's properties back, so success
// also means that the destination can be found.
Result<fs::ObjectPtr> Fs::copyOrMove(const Context& ctx, const fs::ObjectPtr& src_in, const std::string& remote,
                                     const std::string& method) {
  // The caller gets this error when the server can't do the operation, as opposed to when it
  // failed, and can then choose another way.
  const Error cant = method == "COPY" ? fs::ErrorCantCopy() : fs::ErrorCantMove();
  auto src = std::dynamic_pointer_cast<Object>(src_in);
  if (!src) {
    fs::Debugf(src_in, "Can't copy - not same remote type");
    return cant;
  }
  std::string dst_path = FilePath(root_, remote);
  ZX_RETURN_IF_ERROR(errors::Wrap(mkParentDir(ctx, dst_path), "Copy mkParentDir failed"));
  Result<std::string> dest = rest::URLJoin(endpoint_url_, dst_path);
  if (!dest.ok()) return errors::Wrap(dest.error(), "copyOrMove couldn't join URL");
  std::map<std::string, std::string> headers = {{"Destination", *dest}, {"Overwrite", "F"}};
  if (use_oc_mtime_) headers["X-OC-Mtime"] = OCMtime(src->ModTime(ctx));
  // The source path uses the root of the Fs the object came from, which may differ from this
  // one's.
  Error err = callNoBody(ctx, rest::Opts{.Method = method, .Path = FilePath(src->fs()->root_, src->Remote()),
                                         .ExtraHeaders = headers});
  if (err) {
    // "Overwrite: F" onto an existing file: the engine copies it by download and upload instead.
    if (HasStatus(err, {412})) {
      fs::Debugf(src_in, "Can't %s onto existing %q - server-side %s refused", method == "COPY" ? "copy" : "move", remote, method);
      return cant;
    }
    return errors::Wrap(err, "Copy call failed");
  }
  Result<fs::ObjectPtr> o = NewObject(ctx, remote);
  if (!o.ok()) return errors::Wrap(o.error(), "Copy NewObject failed");
  return o;
}

// ---- Construction ----

Error Fs::init(const Context& ctx) {
  // The order matters: the client and its root come first, then the pacer and features, then the
  // credentials, and setQuirks last, as it changes what the earlier steps set.
  const auto ci_snapshot = fs::GetConfig();
  srv_ = rest::NewClient(fshttp::NewClient(*ci_snapshot));
  srv_->SetRoot(endpoint_url_);
  pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                          pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  // The minimum spacing holds per connection, so transfers run side by side; a server that pushes
  // back still slows them all.
  pacer_->Inner().SetPerConnectionPacing(true);
  features_.CanHaveEmptyDirectories = true;
  features_.Fill(this);
  // The first that is set wins: user or password, then a fixed token, then the token command,
  // which is run here so that a failing one shows up at construction.
  if (!opt_.User.empty() || !opt_.Pass.empty()) {
    srv_->SetUserPass(opt_.User, opt_.Pass);
  } else if (!opt_.BearerToken.empty()) {
    setBearerToken(opt_.BearerToken);
  } else if (!opt_.BearerTokenCommand.empty()) {
    ZX_RETURN_IF_ERROR(fetchAndSetBearerToken(ctx));
  }
  // Turns a failed response into the api::Error that HasStatus looks for; the tests for 404, 409,
  // 412 and the rest depend on it. The status is filled in after the body is decoded, so it comes
  // from the HTTP response whatever the body says.
  srv_->SetErrorHandler([](httpclient::Response& resp) -> Error {
    Result<std::string> body = rest::ReadBody(resp);
    if (!body.ok()) return errors::Wrap(body.error(), "error when trying to read error from body");
    auto e = std::make_shared<api::Error>();
    api::DecodeErrorBody(*body, *e);
    e->Status = resp.status;
    e->StatusCode = resp.status_code;
    return Error(e);
  });
  return setQuirks(ctx, opt_.Vendor);
}

// Whether text is an absolute http or https URL with a host.
bool HTTPURL(std::string_view url) {
  size_t sch = url.find("://");
  if (sch == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sch));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sch + 3);
  return !rest.empty() && rest.front() != '/';
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  return NewFsFromOptions(ctx, name, root, opt);
}

// Builds an Fs from options whose password is still obscured. When root names a file, the result
// is both an Fs for the parent directory and ErrorIsFile, so callers must not take that error to
// mean there is no Fs.
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root_in,
                                 const Options& opt_in) {
  Options opt = opt_in;
  // Noted before the slashes are removed: a final slash says that root is a directory and saves
  // the lookup below.
  bool root_is_dir = root_in.ends_with("/");
  std::string root = root_in;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();
  if (!opt.URL.ends_with("/")) opt.URL += "/";
  if (!opt.Pass.empty()) {
    Result<std::string> pass = obscure::Reveal(opt.Pass);
    if (!pass.ok()) return {nullptr, errors::Wrap(pass.error(), "couldn't decrypt password")};
    opt.Pass = *pass;
  }
  if (opt.Vendor.empty()) opt.Vendor = "other";
  if (Error err = rest::internal::CheckURL(opt.URL)) return {nullptr, err};
  if (!HTTPURL(opt.URL)) return {nullptr, errors::Errorf("parse %q: not an absolute http or https URL", opt.URL)};

  auto f = std::make_shared<Fs>(name, root, opt);
  f->endpoint_url_ = opt.URL;
  if (Error err = f->init(ctx)) return {nullptr, err};

  // Finds out whether root is a file by looking up its last part from the parent: "a/b.txt"
  // becomes root "a" and leaf "b.txt". If the file exists, root_ stays at the parent; otherwise it
  // is put back. Changing root_ without a lock relies on f not having been handed out yet.
  if (!root.empty() && !root_is_dir) {
    size_t slash = root.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : root.substr(0, slash);
    std::string leaf = root.substr(slash == std::string::npos ? 0 : slash + 1);
    f->root_ = parent;
    Result<fs::ObjectPtr> o = f->NewObject(ctx, leaf);
    if (o.ok()) return {f, fs::ErrorIsFile()};
    // A missing path or a directory is a valid root. Another error, such as a refused sign-in,
    // fails the construction instead of showing up at first use.
    if (o.error() != fs::ErrorObjectNotFound() && o.error() != fs::ErrorNotAFile()) return {nullptr, o.error()};
    f->root_ = root;
  }
  return {f, Error()};
}

}  // namespace zorvex::backend::webdav
