/*
 * Presents a folder of a Yandex Disk as a zorvex remote by turning file and directory operations
 * into REST calls. NewFs checks the OAuth settings and builds an Fs with one HTTP client and one
 * pacer, which its Objects reach through a shared reference. Replies arrive as resource records
 * that fill an Object's metadata, cached under its mutex until an upload or a new read replaces
 * it. Data moves in two steps, a request for a link and then the transfer, while deletes, copies
 * and moves may be answered with an operation that is polled to its end.
 */
#include "backend/yandex/yandex.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/yandex/api/api.h"
#include "backend/yandex/yandex_internal.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/env.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/rest/paced.h"
#include "fs/rest/rest.h"
#include "lib/concurrency/guarded.h"
#include "lib/pacer/calculators.h"
#include "lib/readers/readers.h"

// The built-in OAuth client: build settings (CMake ZORVEX_YANDEX_BUILTIN_CLIENT_ID and
// ZORVEX_YANDEX_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_YANDEX_BUILTIN_CLIENT_ID
#define ZORVEX_YANDEX_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_YANDEX_BUILTIN_CLIENT_SECRET
#define ZORVEX_YANDEX_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::yandex {

namespace internal {
namespace {
// The environment is consulted once, when this global is initialised; later changes go through
// SetHosts.
Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_YANDEX_API", &Hosts::api}})};
}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

// Affects configurations and remotes built afterwards. An Fs that exists already keeps the API
// root NewFs gave its client.
void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

// Built anew on each call, so that the authorisation and token addresses follow the current hosts.
// Only the revealed client secret is kept between calls.
oauthutil::OAuthConfig OAuthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_YANDEX_BUILTIN_CLIENT_ID;
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_YANDEX_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  const Hosts h = GetHosts();
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::LocalRedirectURL);
  return c;
}

// Tells the pacer whether to try a call again. 404 and 409 are not in the list, because callers
// take them as information: List turns a missing path into "directory not found", and mkDirs
// accepts a directory that exists already.
bool shouldRetry(const httpclient::Response* resp, const Error& err) {
  static constexpr int kRetryCodes[] = {429, 500, 502, 503, 504, 509};
  return rest::ShouldRetryStatus(resp, err, kRetryCodes);
}

// Turns a refused reply into an api::ServiceError. NewFs installs this on the client, and the
// checks by error name throughout this code (IsServiceError, errors::As) depend on it.
Error errorHandler(httpclient::Response& resp) {
  return api::NewServiceError(rest::ErrorRecordOf(resp, &api::ErrorResponse::Message, &api::ErrorResponse::StatusCode));
}

// Keeps the nanoseconds, which is what lets Fs::Precision promise one nanosecond. parseModTime
// reads this form back.
std::string formatModTime(Time t) { return t.RFC3339Nano(); }

// Reads both sources of a modification time: the text formatModTime stored and the service's own
// "modified" value. Text that does not parse is an error that quotes it, not a zero time.
Result<Time> parseModTime(const std::string& text) {
  std::optional<Time> t = Time::ParseRFC3339(text);
  if (!t) {
    return errors::Wrapf(errors::Errorf("parsing time %q: not an RFC 3339 time", text),
                         "failed to parse modtime from %q", text);
  }
  return *t;
}

}  // namespace internal

namespace {

// The custom property that holds the modification time set by SetModTime. Files already stored
// carry this name, so changing it would make their times fall back to the service's "modified".
constexpr const char* kModTimeProperty = "zorvex_modified";
// Both the page size List asks for and its test for the last page: a page with fewer items ends
// the listing.
constexpr uint64_t kListPage = 1000;

struct Options {
  std::string Token;
  bool Unlink = false;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Token, "token"),
                   ZX_FIELD(Unlink, "unlink"));
  // clang-format on
};

// The caller's stream as a request body, not owned.
class BorrowedReader final : public io::Reader {
 public:
  explicit BorrowedReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  // Must outlive the request. In an upload it refers to the counting reader local to Update, which
  // is still alive when upload returns.
  io::Reader& in_;
};

// Strips slashes at both ends and leaves inner ones: "//a/b/" gives "a/b", and "/" gives "".
std::string trimSlashes(std::string s) {
  while (s.starts_with("/")) s.erase(0, 1);
  while (s.ends_with("/")) s.pop_back();
  return s;
}

// Paging for readMetaDataForPath. An offset of 0 is left out of the query just as a limit of 0 is,
// so the default value asks for the service's own first page.
struct RequestOptions {
  uint64_t limit = 0;  // 0: not sent
  uint64_t offset = 0;
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

// A file on the disk, with its metadata cached. Objects from a listing are filled from the listed
// record, those from NewObject by a request, and those from Put by the upload itself.
class Object final : public fs::Object, public fs::MimeTyper {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override;
  Time ModTime(const Context& ctx) override;
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  std::string MimeType(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    return mime_type_;
  }
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  Error setMetaData(const api::ResourceInfoResponse& info);
  // Const because Size is const and may have to load the metadata first; that is also why the
  // cached fields are mutable.
  Error readMetaData(const Context& ctx) const;
  std::string filePath() const;

  // Shared ownership: an object handed to a caller keeps its Fs, and so the client and pacer,
  // alive.
  FsRef fs_;
  std::string remote_;

 private:
  // The caller must hold mu_, which is not recursive, so code that already has the lock calls this
  // and not setMetaData.
  Error setMetaDataLocked(const api::ResourceInfoResponse& info) const;
  Error upload(const Context& ctx, io::Reader& in, bool overwrite, const std::string& mime_type);

  // Guards the fields below: listings, reads and uploads may arrive from several tasks.
  mutable std::mutex mu_;
  // Set once the fields below are usable, either from a service record or from an upload. While it
  // is true, readMetaData sends nothing.
  mutable bool has_meta_ = false;
  mutable std::string md5_;
  mutable int64_t size_ = 0;
  mutable Time mod_time_;
  mutable std::string mime_type_;
  // While it is true md5_ is empty, and Hash asks the service for the digest. Reading a record
  // clears it.
  mutable bool uploaded_ = false;  // written here since the metadata was last read
};
using ObjectRef = std::shared_ptr<Object>;

// The remote itself. It must be owned by a shared_ptr, as NewFs arranges, because each object it
// makes takes a reference through shared_from_this.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::PublicLinker,
                 public fs::PutStreamer,
                 public fs::CleanUpper,
                 public fs::Abouter,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt) : name_(std::move(name)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  // The service's own times have whole seconds, but the time kept in the custom property has
  // nanoseconds, and setMetaDataLocked prefers that one.
  std::chrono::nanoseconds Precision() const override { return std::chrono::nanoseconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("Yandex %s", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    // An unknown length needs no special path: the upload is chunked, and Update takes the size
    // from the bytes it has read.
    return Put(ctx, in, src, options);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkDirs(ctx, fspath::Join(disk_root_, dir)); }
  // Refuses a directory that still has entries, where Purge below deletes the root together with
  // its contents.
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMoveObject(ctx, src, remote, "copy");
  }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMoveObject(ctx, src, remote, "move");
  }
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  Error CleanUp(const Context& ctx) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // Sets both forms of the root, which must stay in step. "/a/b/" gives root_ "a/b" and disk_root_
  // "disk:/a/b/"; an empty root gives "disk:/". Neither string is locked, so this is called only
  // while NewFs is still building the Fs.
  void setRoot(const std::string& root) {
    root_ = trimSlashes(root);
    disk_root_ = root_.empty() ? "disk:/" : "disk:/" + root_ + "/";
  }
  std::string filePath(const std::string& remote) const { return fspath::Join(disk_root_, remote); }
  // Join cleans the trailing slash away, so it is put back: "docs" under the root "a" gives
  // "disk:/a/docs/", and the top of the disk gives "disk:/".
  std::string dirPath(const std::string& dir) const { return fspath::Join(disk_root_, dir) + "/"; }

  Result<api::ResourceInfoResponse> readMetaDataForPath(const Context& ctx, const std::string& path,
                                                        RequestOptions options = {});
  Result<ObjectRef> newObjectWithInfo(const Context& ctx, const std::string& remote,
                                      const api::ResourceInfoResponse* info);
  Result<fs::DirEntryPtr> itemToDirEntry(const std::string& remote, const api::ResourceInfoResponse& item);
  Error createDir(const Context& ctx, const std::string& path);
  Error mkDirs(const Context& ctx, const std::string& path);
  Error mkParentDirs(const Context& ctx, const std::string& path);
  // One request answered with nothing, or with 202 and a link to the operation, which is awaited.
  // Only the transport's retryable errors are tried again.
  Error asyncCall(const Context& ctx, rest::Opts& opts);
  Error waitForJob(const Context& ctx, const std::string& link);
  Error deletePath(const Context& ctx, const std::string& path, bool permanently);
  Error copyOrMove(const Context& ctx, const std::string& method, const std::string& src, const std::string& dst,
                   bool overwrite);
  Result<fs::ObjectPtr> copyOrMoveObject(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                         const std::string& method);
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);

  // A paced call with the backend's retry rule, the answer decoded into result when given.
  template <class R>
  Error call(const Context& ctx, rest::Opts& opts, R* result) {
    // Calls without a decoded answer name R as std::nullptr_t, since R cannot be deduced from a
    // bare nullptr.
    return rest::PacedJSON(ctx, *pacer_, *srv_, opts, nullptr, result, internal::shouldRetry);
  }

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  // The constructor leaves the client and the pacer null. NewFs sets both before its first
  // request, and objects use them directly as well.
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  std::string disk_root_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- lookups and listings ----

Result<api::ResourceInfoResponse> Fs::readMetaDataForPath(const Context& ctx, const std::string& path,
                                                          RequestOptions options) {
  // For a directory the reply also embeds one page of its items, which is why List and the
  // emptiness check in purgeCheck need no other kind of request.
  rest::Opts opts{.Method = "GET", .Path = "/resources"};
  opts.Parameters["path"] = {path};
  if (options.limit != 0) opts.Parameters["limit"] = {std::to_string(options.limit)};
  if (options.offset != 0) opts.Parameters["offset"] = {std::to_string(options.offset)};
  api::ResourceInfoResponse info;
  // Decoded from the text without a document tree: a listing page holds up to 1000 resources.
  ZX_RETURN_IF_ERROR(rest::PacedDecoded(ctx, *pacer_, *srv_, opts, &info, api::DecodeResourceInfo, internal::shouldRetry));
  return info;
}

// Turns one listed record into an entry. The result may be a null entry without an error, for a
// resource that is neither a directory nor a file, and the caller must test for it.
Result<fs::DirEntryPtr> Fs::itemToDirEntry(const std::string& remote, const api::ResourceInfoResponse& item) {
  if (item.ResourceType == "dir") {
    // A directory takes the service's time as it is; the custom property is consulted only for
    // files.
    std::optional<Time> t = Time::ParseRFC3339(item.Modified);
    if (!t) {
      return errors::Wrap(errors::Errorf("parsing time %q: not an RFC 3339 time", item.Modified),
                          "error parsing time in directory item");
    }
    return fs::DirEntryPtr(fs::NewDir(remote, *t)->SetSize(item.Size));
  }
  if (item.ResourceType == "file") {
    // An empty context is enough, because with a record given newObjectWithInfo sends no request.
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(Context(), remote, &item));
    return fs::DirEntryPtr(std::move(o));
  }
  fs::Debugf(this, "Unknown resource type %q", item.ResourceType);
  return fs::DirEntryPtr();
}

// Gathers the whole directory page by page. With 2300 items the offsets are 0, 1000 and 2000, and
// the third page's 300 items end the loop. With exactly 1000 a second request is needed, and its
// empty page ends it.
Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  const std::string path = dirPath(dir);
  fs::DirEntries entries;
  uint64_t offset = 0;
  for (;;) {
    Result<api::ResourceInfoResponse> info = readMetaDataForPath(ctx, path, {.limit = kListPage, .offset = offset});
    if (!info.ok()) {
      if (api::IsServiceError(info.error(), "DiskNotFoundError")) return fs::ErrorDirNotFound();
      return info.error();
    }
    // The lookup succeeds for a file too, so the type must be checked, or a file would look like
    // an empty directory.
    if (info->ResourceType == "file") return fs::ErrorIsFile();
    size_t n = 0;
    if (info->ResourceType == "dir" && info->Embedded) {
      // Counts the items received, including those skipped as unknown. The offset must advance by
      // what the service sent, or the next page would repeat entries.
      n = info->Embedded->Items.size();
      for (const api::ResourceInfoResponse& item : info->Embedded->Items) {
        ZX_ASSIGN_OR_RETURN(fs::DirEntryPtr e, itemToDirEntry(fspath::Join(dir, item.Name), item));
        if (e) entries.push_back(std::move(e));
      }
    }
    if (n < kListPage) return entries;
    offset += n;
  }
}

// ---- directories ----

Error Fs::createDir(const Context& ctx, const std::string& path) {
  rest::Opts opts{.Method = "PUT", .Path = "/resources", .NoResponse = true};
  opts.Parameters["path"] = {path};
  return call<std::nullptr_t>(ctx, opts, nullptr);
}

// Makes a directory and any missing parents, and succeeds when it exists already. The full path is
// tried first, so the common case costs one request; the walk from the top happens only after the
// service has refused.
Error Fs::mkDirs(const Context& ctx, const std::string& path_in) {
  std::string path = path_in;
  if (path.starts_with("disk:")) path.erase(0, 5);
  // The top of the disk: Join turns "disk:/" into "disk:", which leaves nothing here, and there is
  // nothing to make.
  if (path.empty()) return Error();
  Error err = createDir(ctx, path);
  if (!err) return Error();
  // Only a refusal by the service is worth the walk. Other failures, such as a lost connection,
  // say nothing about missing parents.
  if (errors::As<api::ServiceError>(err) == nullptr) return err;
  if (api::IsServiceError(err, "DiskPathPointsToExistentDirectoryError")) return Error();
  // The service makes one level at a time: make every level from the top. The levels above may
  // exist already, so only the last one's answer counts: a name taken by a file is no directory.
  std::string prefix = "/";
  Error last;
  size_t start = 0;
  // For "/a/b" the first slash gives an empty part and is skipped, then "/a/" and "/a/b/" are made
  // in turn. Empty parts from doubled or trailing slashes are skipped the same way.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      prefix += path.substr(start, end - start) + "/";
      last = createDir(ctx, prefix);
    }
    start = end + 1;
  }
  if (!last || api::IsServiceError(last, "DiskPathPointsToExistentDirectoryError")) return Error();
  // Another task may have made it meanwhile, whatever the refusal said.
  Result<api::ResourceInfoResponse> now = readMetaDataForPath(ctx, "disk:" + path);
  // The path now being a directory is all the caller needs, so the earlier refusal is dropped;
  // otherwise the last level's error is returned.
  if (now.ok() && now->ResourceType == "dir") return Error();
  return last;
}

// Makes the directory that will hold path. "disk:/a/b/" loses its trailing slash first, so its
// parent is "disk:/a" and not the directory itself; "disk:/x" has the parent "disk:" and needs no
// request.
Error Fs::mkParentDirs(const Context& ctx, const std::string& path_in) {
  std::string path = path_in;
  if (path.ends_with("/")) path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Error();
  const std::string dir = path.substr(0, slash);
  // The top of the disk ("disk:" or "") needs nothing made.
  if (dir.empty() || dir == "disk:") return Error();
  return mkDirs(ctx, dir);
}

// Polls an operation's link about once a second until it succeeds, fails or outlasts the
// configured timeout. Each poll goes through the pacer, so its retries share the pacing of other
// calls.
Error Fs::waitForJob(const Context& ctx, const std::string& link) {
  const std::chrono::nanoseconds timeout = fs::GetConfig()->Timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is tested between polls, so a poll or a sleep already begun can run slightly past
  // it.
  while (std::chrono::steady_clock::now() < deadline) {
    rest::Opts opts{.Method = "GET", .RootURL = link};
    std::string body;
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      rest::CallResult res = srv_->Call(ctx, &opts);
      if (res.err) return {fserrors::ShouldRetry(res.err), res.err};
      Result<std::string> b = rest::ReadBody(*res.resp);
      if (!b.ok()) return {fserrors::ShouldRetry(b.error()), b.error()};
      body = std::move(*b);
      return {false, Error()};
    });
    if (err) return err;
    api::AsyncStatus status;
    // With exceptions off, text that is not JSON gives a value that is not an object. Members of
    // the wrong type still throw in get_to, hence the catch below.
    jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
    bool ok = j.is_object();
    if (ok) {
      try {
        j.get_to(status);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) return errors::Errorf("async status result not JSON: %q", body);
    if (status.Status == "failure") return errors::Errorf("async operation returned %q", status.Status);
    if (status.Status == "success") return Error();
    // Any other status, such as "in-progress", means the operation has not ended. An error from
    // the sleep ends the wait early.
    ZX_RETURN_IF_ERROR(ctx.SleepFor(std::chrono::seconds(1)));
  }
  return errors::Errorf("async operation didn't complete after %v", fs::Duration(timeout));
}

// Sends a request that the service may carry out at once or in the background. When it returns
// without error, the change has been made in both cases, so callers can look at the result
// straight away.
Error Fs::asyncCall(const Context& ctx, rest::Opts& opts) {
  int status = 0;
  std::string body;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    rest::CallResult res = srv_->Call(ctx, &opts);
    if (res.err) return {fserrors::ShouldRetry(res.err), res.err};
    // Kept outside the lambda because the pacer may run it several times; the values of the last
    // try are the ones used.
    status = res.resp->status_code;
    Result<std::string> b = rest::ReadBody(*res.resp);
    if (!b.ok()) return {fserrors::ShouldRetry(b.error()), b.error()};
    body = std::move(*b);
    return {false, Error()};
  });
  if (err) return err;
  // Other successful statuses mean the work is done, and their body is not looked at.
  if (status != 202) return Error();
  api::AsyncInfo info;
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  bool ok = j.is_object();
  if (ok) {
    try {
      j.get_to(info);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) return errors::Errorf("async info result not JSON: %q", body);
  return waitForJob(ctx, info.HRef);
}

// With permanently false the item goes to the trash, from which CleanUp removes it. A directory
// goes with its contents, so a caller that wants only empty ones removed must check first.
Error Fs::deletePath(const Context& ctx, const std::string& path, bool permanently) {
  rest::Opts opts{.Method = "DELETE", .Path = "/resources"};
  opts.Parameters["path"] = {path};
  opts.Parameters["permanently"] = {permanently ? "true" : "false"};
  return asyncCall(ctx, opts);
}

// method is the last part of the route, "copy" or "move". Both paths are complete service paths,
// not names relative to a root.
Error Fs::copyOrMove(const Context& ctx, const std::string& method, const std::string& src, const std::string& dst,
                     bool overwrite) {
  rest::Opts opts{.Method = "POST", .Path = "/resources/" + method};
  opts.Parameters["from"] = {src};
  opts.Parameters["path"] = {dst};
  opts.Parameters["overwrite"] = {overwrite ? "true" : "false"};
  return asyncCall(ctx, opts);
}

Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  const std::string path = fspath::Join(disk_root_, dir);
  if (check) {
    Result<api::ResourceInfoResponse> info = readMetaDataForPath(ctx, path);
    if (!info.ok()) return errors::Wrap(info.error(), "rmdir failed");
    // A file of that name is not removed as if it were a directory.
    if (info->ResourceType != "dir") return errors::Wrap(fs::ErrorIsFile(), "rmdir failed");
    // The default page is enough here: one item already proves that the directory is not empty.
    if (info->Embedded && !info->Embedded->Items.empty()) return fs::ErrorDirectoryNotEmpty();
  }
  return deletePath(ctx, path, false);
}

// Shared by Copy and Move; method picks the route as well as the matching error. The "can't copy"
// and "can't move" errors tell the engine to transfer the file another way, while other errors are
// real failures.
Result<fs::ObjectPtr> Fs::copyOrMoveObject(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                           const std::string& method) {
  const bool copy = method == "copy";
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, copy ? "Can't copy - not same remote type" : "Can't move - not same remote type");
    return copy ? fs::ErrorCantCopy() : fs::ErrorCantMove();
  }
  const std::string dst = filePath(remote);
  // The service refuses a copy or move into a directory that does not exist, so the parents are
  // made first.
  ZX_RETURN_IF_ERROR(mkParentDirs(ctx, dst));
  // The source path comes from the object's own Fs, which may have a different root from this one.
  if (Error err = copyOrMove(ctx, method, s->filePath(), dst, false)) {
    // The service never overwrites here: the engine copies by download and upload instead.
    if (api::IsServiceError(err, "DiskResourceAlreadyExistsError")) {
      fs::Debugf(src, "Destination exists: %v", err);
      return copy ? fs::ErrorCantCopy() : fs::ErrorCantMove();
    }
    return errors::Wrap(err, copy ? "couldn't copy file" : "couldn't move file");
  }
  // The new object is looked up on the service, so its metadata is that of the destination and not
  // taken from src.
  return NewObject(ctx, remote);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* src = dynamic_cast<Fs*>(src_fs.get());
  if (src == nullptr) {
    fs::Debugf(src_fs, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  // Uses the source remote's root, since the two remotes may have different ones.
  const std::string src_path = fspath::Join(src->disk_root_, src_remote);
  const std::string dst_path = fspath::Join(disk_root_, dst_remote) + "/";
  // The top of the disk in either form: "disk:" cleaned, "disk:/" with its slash.
  auto isTop = [](const std::string& p) { return p == "disk:/" || p == "disk:" || p == "disk://"; };
  if (isTop(src_path) || isTop(dst_path)) {
    fs::Debugf(src_fs, "DirMove error: Can't move root");
    return errors::New("can't move root directory");
  }
  ZX_RETURN_IF_ERROR(mkParentDirs(ctx, dst_path));
  Result<api::ResourceInfoResponse> existing = readMetaDataForPath(ctx, dst_path);
  // An existing destination is reported apart from other errors, so the caller can tell it from a
  // failed move.
  if (existing.ok()) return fs::ErrorDirExists();
  // A refusal by the service is taken to mean that nothing is there, and the move goes ahead. An
  // error of another kind leaves the question open and ends the call.
  if (errors::As<api::ServiceError>(existing.error()) == nullptr) return existing.error();
  if (Error err = copyOrMove(ctx, "move", src_path, dst_path, false)) {
    return errors::Wrap(err, "couldn't move directory");
  }
  return Error();
}

Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  const std::string path = fspath::Join(disk_root_, remote);
  rest::Opts opts{.Method = "PUT", .Path = opt_.Unlink ? "/resources/unpublish" : "/resources/publish", .NoResponse = true};
  opts.Parameters["path"] = {path};
  if (Error err = call<std::nullptr_t>(ctx, opts, nullptr)) {
    if (api::IsServiceError(err, "DiskNotFoundError")) return fs::ErrorObjectNotFound();
    return errors::Wrap(err, opt_.Unlink ? "couldn't remove public link" : "couldn't create public link");
  }
  // The reply to the call above is discarded, so the link is read from the resource's record.
  ZX_ASSIGN_OR_RETURN(api::ResourceInfoResponse info, readMetaDataForPath(ctx, path));
  if (info.PublicURL.empty()) return errors::New("couldn't create public link - no link path received");
  return info.PublicURL;
}

// Empties the trash of the whole disk, not just what was deleted under this remote's root.
Error Fs::CleanUp(const Context& ctx) {
  rest::Opts opts{.Method = "DELETE", .Path = "/trash/resources", .NoResponse = true};
  return call<std::nullptr_t>(ctx, opts, nullptr);
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  rest::Opts opts{.Method = "GET", .Path = "/"};
  api::DiskInfo info;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &info));
  fs::Usage u;
  u.Total = info.TotalSpace;
  u.Used = info.UsedSpace;
  // Derived, as only the total and used space are read: 10 GiB in all with 4 GiB used leaves 6
  // GiB.
  u.Free = info.TotalSpace - info.UsedSpace;
  return u;
}

// ---- objects ----

Result<ObjectRef> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote,
                                        const api::ResourceInfoResponse* info) {
  // With a record the object is filled without a request; without one, it is looked up, which also
  // proves that the file exists.
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (info != nullptr) {
    ZX_RETURN_IF_ERROR(o->setMetaData(*info));
  } else if (Error err = o->readMetaData(ctx)) {
    if (api::IsServiceError(err, "DiskNotFoundError")) return fs::ErrorObjectNotFound();
    return err;
  }
  return o;
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  // No lookup comes first: Update uploads with overwrite on, so a new file and an existing one
  // take the same path.
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  if (Error err = o->Update(ctx, in, src, options)) return err;
  return fs::ObjectPtr(o);
}

std::string Object::filePath() const { return fs_->filePath(remote_); }

// Fills the cache from a record. A time stored in the custom property wins over the service's
// "modified"; a property that is missing or not a string is ignored.
Error Object::setMetaDataLocked(const api::ResourceInfoResponse& info) const {
  std::string text = info.Modified;
  if (info.CustomProperties.is_object()) {
    auto it = info.CustomProperties.find(kModTimeProperty);
    if (it != info.CustomProperties.end() && it->is_string()) text = it->get<std::string>();
  }
  // Parsed before any field is written, so a bad time leaves the cached metadata as it was.
  ZX_ASSIGN_OR_RETURN(Time t, internal::parseModTime(text));
  has_meta_ = true;
  uploaded_ = false;
  size_ = info.Size;
  md5_ = info.Md5;
  mime_type_ = info.MimeType;
  mod_time_ = t;
  return Error();
}

Error Object::setMetaData(const api::ResourceInfoResponse& info) {
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(info);
}

// Loads the metadata on first need. The lock is dropped during the request, so that a slow reply
// does not block other users of the object; two tasks may then both ask, and the later reply is
// kept.
Error Object::readMetaData(const Context& ctx) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (has_meta_) return Error();
  }
  ZX_ASSIGN_OR_RETURN(api::ResourceInfoResponse info, fs_->readMetaDataForPath(ctx, filePath()));
  // The path may name a directory, which has a record too but must not pass for a file.
  if (info.ResourceType != "file") return fs::ErrorNotAFile();
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(info);
}

// The interface has no room for an error or a context here: a failed lookup is logged and gives 0.
int64_t Object::Size() const {
  if (Error err = readMetaData(Context())) {
    fs::Logf(remote_, "Failed to read metadata: %v", err);
    return 0;
  }
  std::lock_guard<std::mutex> l(mu_);
  return size_;
}

Time Object::ModTime(const Context& ctx) {
  if (Error err = readMetaData(ctx)) {
    fs::Logf(remote_, "Failed to read metadata: %v", err);
    return Time::Now();
  }
  std::lock_guard<std::mutex> l(mu_);
  return mod_time_;
}

// Answers from the cache unless the file was uploaded through this object since its record was
// last read. That first call costs one request, and later ones use the stored digest.
Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (type != hash::MD5) return hash::ErrUnsupported();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!uploaded_) return md5_;
  }
  // An upload leaves no digest: the service's is read back, so that a transfer can be checked.
  ZX_ASSIGN_OR_RETURN(api::ResourceInfoResponse info, fs_->readMetaDataForPath(ctx, filePath()));
  if (info.ResourceType != "file") return fs::ErrorNotAFile();
  std::lock_guard<std::mutex> l(mu_);
  ZX_RETURN_IF_ERROR(setMetaDataLocked(info));
  return md5_;
}

Error Object::SetModTime(const Context& ctx, Time t) {
  rest::Opts opts{.Method = "PATCH", .Path = "/resources", .NoResponse = true};
  opts.Parameters["path"] = {filePath()};
  api::CustomPropertyResponse body;
  body.CustomProperties[kModTimeProperty] = internal::formatModTime(t);
  ZX_RETURN_IF_ERROR(rest::PacedJSON(ctx, *fs_->pacer_, *fs_->srv_, opts, &body, nullptr, internal::shouldRetry));
  // The cached time changes only after the service has accepted the new one. The lock is taken
  // after the request, not held across it.
  std::lock_guard<std::mutex> l(mu_);
  mod_time_ = t;
  return Error();
}

// Opens the file in two requests: one for a download link, one for the data. The range options
// travel with the second, and the reader returned owns the response body.
Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  fs::OpenOptions options = options_in;
  // The size is needed to work out the range, and asking for it may itself read the metadata.
  const int64_t size = Size();
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: the service refuses such a range.
  if (size > 0 && fs::DecodeOpenRange(options, size).offset >= size) {
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  rest::Opts link_opts{.Method = "GET", .Path = "/resources/download"};
  link_opts.Parameters["path"] = {filePath()};
  api::AsyncInfo link;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, link_opts, &link));
  rest::Opts opts{.Method = "GET", .RootURL = link.HRef, .Options = options};
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp,
                      rest::PacedResponse(ctx, *fs_->pacer_, *fs_->srv_, opts, internal::shouldRetry));
  return fs::ReadCloserPtr(std::move(resp->body));
}

// Sends the data to a link requested just before. The parent directory must exist already; Update
// sees to that. Cached fields are not touched here, so the caller records the outcome.
Error Object::upload(const Context& ctx, io::Reader& in, bool overwrite, const std::string& mime_type) {
  rest::Opts link_opts{.Method = "GET", .Path = "/resources/upload"};
  link_opts.Parameters["path"] = {filePath()};
  link_opts.Parameters["overwrite"] = {overwrite ? "true" : "false"};
  api::AsyncInfo link;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, link_opts, &link));
  // The length is not announced: the data is streamed, and sent once.
  rest::Opts opts{.Method = "PUT",
                  .RootURL = link.HRef,
                  .Body = std::make_shared<BorrowedReader>(in),
                  .NoResponse = true,
                  .ContentType = mime_type,
                  .TransferEncoding = {"chunked"}};
  return rest::PacedJSON(ctx, *fs_->pacer_, *fs_->srv_, opts, nullptr, nullptr, internal::shouldRetry, true);
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  // Counts what is really sent, because the size that src announces may be unknown for a stream.
  readers::CountingReader counting(in);
  const Time mod_time = src->ModTime(ctx);
  ZX_RETURN_IF_ERROR(fs_->mkParentDirs(ctx, filePath()));
  // Overwrite is on because Update replaces the content of an existing file as well as making new
  // ones.
  ZX_RETURN_IF_ERROR(upload(ctx, counting, true, fs::MimeType(ctx, *src)));
  {
    // From here Size and ModTime answer without a request. The old digest belongs to the replaced
    // content, so it is cleared, and uploaded_ makes Hash fetch the new one.
    std::lock_guard<std::mutex> l(mu_);
    has_meta_ = true;
    mod_time_ = mod_time;
    md5_.clear();
    uploaded_ = true;
    size_ = static_cast<int64_t>(counting.BytesRead());
  }
  // Comes last because the time is a property of the stored file, which must exist before it can
  // be patched.
  return SetModTime(ctx, mod_time);
}

Error Object::Remove(const Context& ctx) { return fs_->deletePath(ctx, filePath(), false); }

}  // namespace

// Builds a remote from its settings. A null Fs comes with an error, except that a root naming a
// file returns both a usable Fs and ErrorIsFile.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  const oauthutil::OAuthConfig config = internal::OAuthConfig();
  if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure Yandex")};
  Result<oauthutil::Token> token = oauthutil::GetToken(name, *m);
  if (!token.ok()) return {nullptr, errors::Wrap(token.error(), "failed to configure Yandex")};
  // Without a refresh token the access could not be renewed once the access token expires, so the
  // remote is refused now and not in the middle of a run.
  if (token->RefreshToken.empty()) {
    return {nullptr, errors::New("Unable to get RefreshToken. If you are upgrading from older versions of zorvex, "
                                 "please run `zorvex config` and re-configure this backend.")};
  }
  // The token is changed before NewClient runs, so the client is built from settings that already
  // hold the new type.
  if (token->TokenType != "OAuth") {
    // The service's own scheme; stored once so later runs send it from the start.
    token->TokenType = "OAuth";
    Result<std::string> text = oauthutil::EncodeToken(*token);
    if (!text.ok()) return {nullptr, errors::Wrap(text.error(), "Couldn't save OAuth token (this should never happen).")};
    if (Error err = oauthutil::PutToken(name, *m, *token, false)) {
      return {nullptr, errors::Wrap(err, "Couldn't save OAuth token (this should never happen).")};
    }
    m->Set("token", *text);
    fs::Logf(nullptr, "Automatically upgraded OAuth config.");
  }
  Result<oauthutil::AuthClient> client = oauthutil::NewClient(name, m, config);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure Yandex")};

  auto f = std::make_shared<Fs>(name, opt);
  f->srv_ = rest::NewClient(client->client);
  f->srv_->SetRoot(internal::GetHosts().api).SetErrorHandler(internal::errorHandler);
  // Waits between calls start at 10 milliseconds and grow to at most 2 seconds when calls have to
  // be retried.
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  // Must come before the probe below, which uses the path it sets.
  f->setRoot(root);
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.CanHaveEmptyDirectories = true;
  // Called after the flags above are set, with the Fs itself, so that its optional interfaces can
  // be found.
  f->features_.Fill(f.get());

  // A root naming a file: the remote is its directory.
  Result<api::ResourceInfoResponse> probe = f->readMetaDataForPath(ctx, f->disk_root_);
  if (probe.ok() && probe->ResourceType == "file") {
    const std::string trimmed = trimSlashes(root);
    const size_t slash = trimmed.rfind('/');
    // "docs/a.txt" moves the root to "docs", and "a.txt" moves it to the top of the disk.
    f->setRoot(slash == std::string::npos ? std::string() : fspath::Clean(trimmed.substr(0, slash)));
    return {f, fs::ErrorIsFile()};
  }
  return {f, Error()};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::ConfigOrExit(ctx, "yandex", name, *m, internal::OAuthConfig());
}

fs::RegInfo* Register() {
  // Registration happens on the first call only; later calls return the same record.
  static fs::RegInfo* info = [] {
    // Blank means the built-in client only when the build has one.
    const bool builtin = !internal::OAuthConfig().ClientID.empty();
    return fs::Register({
        .Name = "yandex",
        .Description = "Yandex Disk",
        .NewFs = NewFs,
        .Config = Config,
        .Options = oauthutil::WithClientOptions(
            {.id = "Yandex Client Id", .secret = "Yandex Client Secret"}, builtin,
            {
                {.Name = "unlink",
                 .Help = "Remove existing public link to file/folder with link command rather than creating.\n"
                         "Default is false, meaning link command will create or retrieve public link.",
                 .Default = false,
                 .Advanced = true},
            }),
    });
  }();
  return info;
}

}  // namespace zorvex::backend::yandex
