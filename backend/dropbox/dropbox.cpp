/*
 * Serves one Dropbox folder tree as a file system by turning its operations into JSON calls to the
 * service. NewFs builds an Fs from the stored settings and readies its token source, pacer and
 * clients before handing it out. The Fs and its Objects then make their requests through that
 * pacer, where judge decides whether a failed try is repeated. Objects hold a reference to their
 * Fs and take size, time and hash from the metadata entries the service returns. Uploads go in one
 * request up to the chunk size, and through an upload session above it or when the length is
 * unknown.
 */
#include "backend/dropbox/dropbox.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "backend/dropbox/api/api.h"
#include "backend/dropbox/dropbox_internal.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/rest/rest.h"
#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/pacer/calculators.h"
#include "lib/readers/readers.h"
#include "lib/strings/strings.h"

// The built-in OAuth client: build settings (CMake ZORVEX_DROPBOX_BUILTIN_CLIENT_ID and
// ZORVEX_DROPBOX_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_DROPBOX_BUILTIN_CLIENT_ID
#define ZORVEX_DROPBOX_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_DROPBOX_BUILTIN_CLIENT_SECRET
#define ZORVEX_DROPBOX_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::dropbox {

namespace internal {
namespace {

// Inclusive upper bound for chunk_size, 157286400 bytes; checkUploadChunkSize refuses anything
// larger, and uploadChunked allocates a buffer of the chosen size.
constexpr int64_t kMaxChunkSize = 150LL << 20;

// With the variable set to a base B, the four URLs become B/api, B/content, B/oauth/authorize and
// B/oauth/token. A variable that is set but empty counts as unset, so the defaults of Hosts stay.
Hosts initialHosts() {
  Hosts h;
  if (const char* v = std::getenv("ZORVEX_TEST_DROPBOX_HOST"); v != nullptr && *v) {
    h.api = std::string(v) + "/api";
    h.content = std::string(v) + "/content";
    h.auth_url = std::string(v) + "/oauth/authorize";
    h.token_url = std::string(v) + "/oauth/token";
  }
  return h;
}
// Filled once during static initialization, so a later change of the environment variable has no
// effect; SetHosts is the way to change hosts at run time.
Guarded<Hosts> g_hosts{initialHosts()};

// Compiled once, on first use. The pattern ignores case and is tied to the last path element:
// "a/Thumbs.db" matches, while "a/mythumbs.db" and "thumbs.db/a" do not.
const RE2& disallowedNames() {
  static const RE2 re(R"((?i)(^|/)(desktop\.ini|thumbs\.db|\.ds_store|icon\r|\.dropbox|\.dropbox.attr)$)");
  return re;
}

}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

// Reaches configurations and file systems made afterwards; an Fs that already exists keeps the
// endpoints NewFs copied into its clients.
void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

oauthutil::ConfigOrExitOptions ConfigOptions() {
  // Access tokens live four hours; a refresh token comes only with offline access asked for.
  return {.offline = false, .auth_options = {{"token_access_type", "offline"}}};
}

// The URLs are read from the current hosts at each call, so a change through SetHosts shows up
// here, whereas the secret is revealed once and kept for the life of the process.
oauthutil::OAuthConfig OAuthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_DROPBOX_BUILTIN_CLIENT_ID;
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_DROPBOX_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  const Hosts h = GetHosts();
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::LocalhostRedirectURL);
  return c;
}

// Both bounds are inclusive: 1 byte and 150 MiB pass. The lower bound matters to uploadChunked,
// which divides by the chunk size and would loop without progress on an empty buffer.
Error checkUploadChunkSize(fs::SizeSuffix cs) {
  if (cs.value() < 1) return errors::Errorf("%s is less than %s", cs.String(), fs::SizeSuffix(1).String());
  if (cs.value() > kMaxChunkSize) {
    return errors::Errorf("%s is greater than %s", cs.String(), fs::SizeSuffix(kMaxChunkSize).String());
  }
  return Error();
}

// Sorts an error into retry or give up, and may replace it by one that carries a waiting time. The
// rate limit type is tested first because it alone can name that wait; next come the service's
// texts for too many requests, and the general rules of fserrors judge what is left.
Retry shouldRetry(Error err) {
  if (!err) return {false, Error()};
  // The text of the innermost error of the chain.
  Error inner = err;
  // The callback overwrites inner at each step and never asks to stop, so the last error visited
  // is the one that remains. Its text is free of the prefixes added by wrapping.
  errors::Walk(err, [&](const Error& e) {
    inner = e;
    return false;
  });
  const std::string text = inner.Message();
  if (const auto* rl = err.As<api::RateLimitError>()) {
    // A wait of zero or less falls through to a plain retry, which leaves the delay to the pacer's
    // own backoff.
    if (rl->retry_after() > 0) {
      fs::Debugf(text, "Too many requests or write operations. Trying again in %d seconds.", rl->retry_after());
      return {true, pacer::RetryAfterError(err, std::chrono::seconds(rl->retry_after()))};
    }
    return {true, err};
  }
  if (text.find("too_many_write_operations") != std::string::npos ||
      text.find("too_many_requests") != std::string::npos || text.empty()) {
    // An innermost error without text is retried as well, the same as the two named conditions.
    return {true, err};
  }
  return {fserrors::ShouldRetry(err), err};
}

// Derives the three spellings of the root together so that they cannot disagree. "/a/b/" gives
// "a/b", "/a/b" and "/a/b/"; a path of nothing but slashes gives "", "/" and "/". The last form
// always ends in one slash, which lets Object::remotePath append a remote directly.
Roots setRoot(std::string_view path) {
  Roots r;
  size_t b = 0, e = path.size();
  while (b < e && path[b] == '/') b++;
  while (e > b && path[e - 1] == '/') e--;
  r.root = std::string(path.substr(b, e - b));
  r.slash_root = "/" + r.root;
  r.slash_root_slash = r.root.empty() ? r.slash_root : r.slash_root + "/";
  return r;
}

// Passing the id through a JSON value makes dump() add the quotes and escapes, so an id of 123
// ends up as the string "123" inside the header's object.
std::string pathRootHeader(const std::string& ns) {
  jsonw::OrderedJson id = ns;
  return R"({".tag": "namespace_id", "namespace_id": )" + id.dump() + "}";
}

// Half a second rounds up: 10.5 s becomes 11 s and 10.499999999 s becomes 10 s. The result matches
// the one-second Precision that Fs reports, so a time read back compares equal within it.
Time roundToSecond(Time t) {
  Time u = t.UTC();
  Time down = Time::Unix(u.UnixSec(), 0).UTC();
  if (u.Nanosecond() >= 500000000) down = Time::Unix(u.UnixSec() + 1, 0).UTC();
  return down;
}

bool isDisallowed(std::string_view service_path) {
  return RE2::PartialMatch(re2::StringPiece(service_path.data(), service_path.size()), disallowedNames());
}

// An empty result means there is nothing to convert: the stored value is blank, or begins with "{"
// and so is taken to be JSON already. NewFs relies on this to leave such a value alone.
std::string convertBareToken(std::string_view stored) {
  const std::string t(strings::TrimSpace(stored));
  if (t.empty() || t[0] == '{') return std::string();
  return gofmt::Sprintf(R"({"access_token":"%s","token_type":"bearer","expiry":"0001-01-01T00:00:00Z"})", t);
}

}  // namespace internal

namespace {

using jsonw::Json;
using jsonw::OrderedJson;

// The standard path join, cleaned: no doubled or trailing "/".
std::string cleanJoin(const std::string& a, const std::string& b) {
  // An empty b adds no separator. The loop below collapses runs of slashes, so "/" joined with
  // "a/b" passes through "//a/b" and ends as "/a/b"; a lone "/" survives the trimming at the end.
  std::string joined = b.empty() ? a : a + "/" + b;
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Remotes carry no leading slash, and cleanJoin with an empty dir would give "/leaf", hence the
// separate case for the top level.
std::string joinRemote(const std::string& dir, const std::string& leaf) {
  if (dir.empty()) return leaf;
  return cleanJoin(dir, leaf);
}

std::string lastElement(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Bytes of a buffer as a stream, from the start each time one is made.
class BytesReader final : public io::Reader {
 public:
  // The bytes are borrowed, not copied: the buffer must stay alive and unresized for as long as
  // the reader is in use.
  explicit BytesReader(std::span<const std::byte> b) : b_(b) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // The end is reported by a call of its own with zero bytes; the read that delivers the last
    // bytes returns no error.
    if (pos_ >= b_.size()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), b_.size() - pos_);
    std::memcpy(p.data(), b_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::span<const std::byte> b_;
  size_t pos_ = 0;
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One file, named by its remote relative to the root of its Fs. Metadata may be absent at first:
// readMetaData fetches it on demand, while listings, copies and uploads fill it from the entry
// they already have.
class Object final : public fs::Object {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return static_cast<int64_t>(bytes_); }
  Time ModTime(const Context& ctx) override;
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  // A modification time reaches the service as client_modified in an upload's commit, so it can't
  // be changed here on its own.
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTimeWithoutDelete(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  std::string remotePath() const;
  // Sets the three fields together from a single entry, so size, time and hash describe the same
  // revision of the file.
  void setMetadataFromEntry(const api::Metadata& m) {
    bytes_ = m.Size;
    mod_time_ = m.ClientModified;
    hash_ = m.ContentHash;
  }
  Error readMetaData(const Context& ctx);
  Result<api::Metadata> uploadChunked(const Context& ctx, io::Reader& in, const OrderedJson& commit, int64_t size);

  // Shared ownership keeps the Fs, with its pacer and clients, alive while an object still exists.
  FsRef fs_;
  std::string remote_;
  uint64_t bytes_ = 0;
  // A zero time doubles as the mark that no metadata has been loaded; readMetaData tests it.
  Time mod_time_;
  std::string hash_;
};
using ObjectRef = std::shared_ptr<Object>;

// Outcome of a metadata lookup, in exactly one of three states: entry set, not_found true, or err
// set. A missing path is kept apart from a failure so that callers can report it as a missing file
// or a missing directory.
struct Lookup {
  std::optional<api::Metadata> entry;
  bool not_found = false;
  Error err;
};

// The constructor stores just the name and options; pacer, clients and token source remain null
// until NewFs assigns them, so requests must wait for that. The instance has to be owned by a
// shared_ptr, because methods that create objects call shared_from_this().
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::PublicLinker,
                 public fs::PutStreamer,
                 public fs::Abouter,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt) : name_(std::move(name)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::Dropbox); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return roots_.root; }
  std::string String() const override { return gofmt::Sprintf("Dropbox root '%s'", roots_.root); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  Error Purge(const Context& ctx) override;
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMove(ctx, src, remote, false);
  }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMove(ctx, src, remote, true);
  }
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // The headers every request carries (beyond the member id of the client).
  std::map<std::string, std::string> headerGenerator() const {
    // No header is sent until ns_ is known. The account request in NewFs that finds the namespace
    // therefore goes out without it, and the requests after it carry it.
    if (ns_.empty()) return {};
    return {{"Dropbox-API-Path-Root", internal::pathRootHeader(ns_)}};
  }

  // One paced RPC call judged by shouldRetry; a refused expired token is dropped and tried again.
  Error rpc(const Context& ctx, const api::Client& c, const std::string& endpoint, const OrderedJson* arg,
            Json* result) {
    // The lambda runs once for each try and sends the same argument again, so arg and result must
    // outlive the call. A null arg stands for an endpoint without parameters, and a null result
    // for an answer the caller has no use for.
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult { return judge(c.RPC(ctx, endpoint, arg, result).err); });
  }
  pacer::PacedResult judge(Error err) {
    // Invalidating the token source before asking for a retry is what makes the next try obtain a
    // fresh token; without it the expired one would be refused again. Other 401 answers go through
    // shouldRetry like the rest.
    if (const auto* e = errors::As<api::APIError>(err); e != nullptr && e->status() == 401 &&
                                                        api::HasTag(err, "expired_access_token")) {
      if (ts_) ts_->Invalidate();
      return {true, err};
    }
    internal::Retry r = internal::shouldRetry(std::move(err));
    return {r.retry, r.err};
  }

  Lookup getMetadata(const Context& ctx, const std::string& path);
  Result<api::Metadata> getFileMetadata(const Context& ctx, const std::string& path);
  Result<api::Metadata> getDirMetadata(const Context& ctx, const std::string& path);
  Result<api::ListFolderResult> listFolder(const Context& ctx, const std::string& path);
  Result<ObjectRef> newObjectWithInfo(const Context& ctx, const std::string& remote, const api::Metadata* info);
  Result<fs::ObjectPtr> copyOrMove(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                   bool move);
  // The endpoint takes files and folders alike, and a folder goes with all its contents. Remove
  // and Purge use it directly, while Rmdir must first make sure the folder is empty.
  Error deletePath(const Context& ctx, const std::string& path) {
    OrderedJson arg = {{"path", path}};
    return rpc(ctx, *srv_, "files/delete_v2", &arg, nullptr);
  }

  std::string name_;
  internal::Roots roots_;
  Options opt_;
  fs::Features features_;
  std::unique_ptr<api::Client> srv_, sharing_, users_, team_;
  std::shared_ptr<fs::Pacer> pacer_;
  std::string ns_;
  std::shared_ptr<oauthutil::TokenSource> ts_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- metadata ----

Lookup Fs::getMetadata(const Context& ctx, const std::string& path) {
  // Deleted entries are excluded, so a path that was removed comes back as not_found.
  OrderedJson arg = {{"path", path},
                     {"include_media_info", false},
                     {"include_deleted", false},
                     {"include_has_explicit_shared_members", false}};
  Json result;
  Error err = rpc(ctx, *srv_, "files/get_metadata", &arg, &result);
  if (err) {
    if (api::HasPathTag(err, "not_found")) return {std::nullopt, true, Error()};
    return {std::nullopt, false, err};
  }
  Result<api::Metadata> m = api::Decode<api::Metadata>(result);
  if (!m.ok()) return {std::nullopt, false, m.error()};
  return {*m, false, Error()};
}

Result<api::Metadata> Fs::getFileMetadata(const Context& ctx, const std::string& path) {
  Lookup l = getMetadata(ctx, path);
  if (l.err) return l.err;
  if (l.not_found) return fs::ErrorObjectNotFound();
  // The entry may be dereferenced here because the error and not_found states have already
  // returned. A folder at the path is reported as not being a file, which is distinct from nothing
  // being there.
  if (!l.entry->IsFile()) return fs::ErrorNotAFile();
  return *l.entry;
}

// Mirror of getFileMetadata with directory errors. Mkdir and DirMove depend on the distinction:
// ErrorDirNotFound means the path is free, while ErrorIsFile means something else occupies it.
Result<api::Metadata> Fs::getDirMetadata(const Context& ctx, const std::string& path) {
  Lookup l = getMetadata(ctx, path);
  if (l.err) return l.err;
  if (l.not_found) return fs::ErrorDirNotFound();
  if (!l.entry->IsFolder()) return fs::ErrorIsFile();
  return *l.entry;
}

// ---- directories ----

Result<api::ListFolderResult> Fs::listFolder(const Context& ctx, const std::string& path) {
  // The service names the top folder by an empty string in listings and refuses "/", so that one
  // path is translated.
  OrderedJson arg = {{"path", path == "/" ? std::string() : path},
                     {"recursive", false},
                     {"include_media_info", false},
                     {"include_deleted", false},
                     {"include_has_explicit_shared_members", false},
                     {"include_mounted_folders", false}};
  Json result;
  ZX_RETURN_IF_ERROR(rpc(ctx, *srv_, "files/list_folder", &arg, &result));
  return api::Decode<api::ListFolderResult>(result);
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  // Joined as plain text: a remote at the top asks for "//dir".
  const std::string path = dir.empty() ? roots_.slash_root : roots_.slash_root + "/" + dir;
  Result<api::ListFolderResult> page = listFolder(ctx, path);
  if (!page.ok()) {
    if (api::HasPathTag(page.error(), "not_found")) return fs::ErrorDirNotFound();
    return page.error();
  }
  // Entries collect here across pages and are returned only when the last page has been read; a
  // failure on a later page discards them and returns the error.
  fs::DirEntries entries;
  // Folders are given the time of the listing as their modification time, one value shared by all
  // of them.
  const Time now = Time::Now();
  const FsRef self = shared_from_this();
  for (;;) {
    for (const api::Metadata& e : page->Entries) {
      // Only the last element is taken from the service's display path; the parent part keeps the
      // spelling the caller used in dir, whatever its case at the service.
      const std::string remote = joinRemote(dir, lastElement(e.PathDisplay));
      if (e.IsFolder()) {
        entries.push_back(fs::NewDir(remote, now));
      } else if (e.IsFile()) {
        // Passing the entry spares a metadata request for each file.
        ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, &e));
        entries.push_back(std::move(o));
      } else {
        fs::Errorf(this, "Unknown type %s", "*" + e.Tag + "Metadata");
      }
    }
    if (!page->HasMore) break;
    // The cursor stands for the original listing and its settings, so the path and flags are not
    // sent again.
    OrderedJson arg = {{"cursor", page->Cursor}};
    Json result;
    if (Error err = rpc(ctx, *srv_, "files/list_folder/continue", &arg, &result)) {
      return errors::Wrap(err, "list continue");
    }
    // Replaces the page whose entries the loop above referred to, which is why it happens only
    // after that loop is done.
    page = api::Decode<api::ListFolderResult>(result);
    if (!page.ok()) return errors::Wrap(page.error(), "list continue");
  }
  return entries;
}

// Looks before creating, so an existing folder counts as success and a file at the path yields
// ErrorIsFile. Only a confirmed absence leads to the create request; a failed lookup is returned
// as it is.
Error Fs::Mkdir(const Context& ctx, const std::string& dir) {
  const std::string p = cleanJoin(roots_.slash_root, dir);
  if (p == "/") return Error();
  Result<api::Metadata> d = getDirMetadata(ctx, p);
  if (d.ok()) return Error();
  if (d.error() != fs::ErrorDirNotFound()) return d.error();
  OrderedJson arg = {{"path", p}, {"autorename", false}};
  return rpc(ctx, *srv_, "files/create_folder_v2", &arg, nullptr);
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  const std::string p = cleanJoin(roots_.slash_root, dir);
  if (p == "/") return errors::New("can't remove root directory");
  // Checked first so that a missing directory or a file at this path gives its own error instead
  // of a failed listing.
  if (Error err = getDirMetadata(ctx, p).error()) return errors::Wrap(err, "Rmdir");
  Result<api::ListFolderResult> page = listFolder(ctx, p);
  if (!page.ok()) return errors::Wrap(page.error(), "Rmdir");
  // The delete request would take the contents along, so this check has to come before it.
  if (!page->Entries.empty()) return errors::New("directory not empty");
  return deletePath(ctx, p);
}

Error Fs::Purge(const Context& ctx) { return deletePath(ctx, roots_.slash_root); }

// Both operations run inside the service and differ in endpoint and in the errors they give. The
// "can't" errors are returned unwrapped, so the caller can recognise them and fall back to another
// way of transferring.
Result<fs::ObjectPtr> Fs::copyOrMove(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                     bool move) {
  // The source may belong to a different Fs of this backend; its path is built from its own root
  // by remotePath.
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, move ? "Can't move - not same remote type" : "Can't copy - not same remote type");
    return move ? fs::ErrorCantMove() : fs::ErrorCantCopy();
  }
  // At this point dst merely supplies the target path; its metadata comes from the answer, and it
  // is returned only once that is filled in.
  auto dst = std::make_shared<Object>(shared_from_this(), remote);
  OrderedJson arg = {{"from_path", s->remotePath()},
                     {"to_path", dst->remotePath()},
                     {"allow_shared_folder", false},
                     {"autorename", false},
                     {"allow_ownership_transfer", false}};
  Json result;
  if (Error err = rpc(ctx, *srv_, move ? "files/move_v2" : "files/copy_v2", &arg, &result)) {
    // The service writes over no existing file: the transfer engine then copies by download and
    // upload instead.
    if (api::HasTag(err, "to", "conflict")) return move ? fs::ErrorCantMove() : fs::ErrorCantCopy();
    return errors::Wrap(err, move ? "move failed" : "copy failed");
  }
  Result<api::Metadata> m = api::Decode<api::Metadata>(result.value("metadata", Json()));
  if (!m.ok()) return m.error();
  if (!m->IsFile()) return fs::ErrorNotAFile();
  dst->setMetadataFromEntry(*m);
  return fs::ObjectPtr(dst);
}

// Moves a whole folder in one request. Each side resolves its path against its own root, so the
// source Fs may have another root than this one.
Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* src = dynamic_cast<Fs*>(src_fs.get());
  if (src == nullptr) {
    fs::Debugf(src_fs, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  const std::string from = cleanJoin(src->roots_.slash_root, src_remote);
  const std::string to = cleanJoin(roots_.slash_root, dst_remote);
  // A folder at the target ends the move with ErrorDirExists, and a file there with ErrorIsFile.
  // Only a path known to be free goes on to the request.
  Result<api::Metadata> existing = getDirMetadata(ctx, to);
  if (existing.ok()) return fs::ErrorDirExists();
  if (existing.error() != fs::ErrorDirNotFound()) return existing.error();
  OrderedJson arg = {{"from_path", from},
                     {"to_path", to},
                     {"allow_shared_folder", false},
                     {"autorename", false},
                     {"allow_ownership_transfer", false}};
  if (Error err = rpc(ctx, *srv_, "files/move_v2", &arg, nullptr)) return errors::Wrap(err, "MoveDir failed");
  return Error();
}

Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  // The inner join may or may not begin with a slash, and the outer one settles it: root "a" with
  // "b.txt" gives "/a/b.txt", and an empty root gives "/b.txt".
  const std::string abs = cleanJoin("/", cleanJoin(roots_.root, remote));
  fs::Debugf(this, "attempting to share '%s' (absolute path: %s)", remote, abs);
  OrderedJson arg = {{"path", abs}};
  Json link;
  Error err = rpc(ctx, *sharing_, "sharing/create_shared_link_with_settings", &arg, &link);
  if (err) {
    // An existing link is an expected outcome and leads to the lookup below; other errors go back
    // to the caller.
    if (err.Message().find("shared_link_already_exists") == std::string::npos) return err;
    fs::Debugf(abs, "has a public link already, attempting to retrieve it");
    // With direct_only the answer leaves out links that belong to parent folders, so the first one
    // in the list is a link to this very path.
    OrderedJson list_arg = {{"path", abs}, {"direct_only", true}};
    Json list;
    ZX_RETURN_IF_ERROR(rpc(ctx, *sharing_, "sharing/list_shared_links", &list_arg, &list));
    auto links = list.find("links");
    if (links == list.end() || !links->is_array() || links->empty()) {
      return errors::New("Dropbox says the sharing link already exists, but list came back empty");
    }
    link = (*links)[0];
  }
  const std::string tag = link.is_object() ? link.value(".tag", std::string()) : std::string();
  // A created link and a listed one have the same shape, so both pass through this check; the tag
  // and the type of url are verified before the value is read.
  if ((tag == "file" || tag == "folder") && link.contains("url") && link["url"].is_string()) {
    return link["url"].get<std::string>();
  }
  return errors::Errorf("Don't know how to extract link, response has unknown format: %s", tag + "LinkMetadata");
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  Json q;
  if (Error err = rpc(ctx, *users_, "users/get_space_usage", nullptr, &q)) return errors::Wrap(err, "about failed");
  int64_t total = 0;
  int64_t used = 0;
  // value() throws when a field is present with the wrong type; the catch turns that into an
  // ordinary error. A field that is missing yields its default of 0.
  try {
    used = q.value("used", int64_t{0});
    if (auto a = q.find("allocation"); a != q.end() && a->is_object()) {
      const std::string tag = a->value(".tag", std::string());
      if (tag == "individual" || tag == "team") total += a->value("allocated", int64_t{0});
    }
  } catch (const std::exception& e) {
    return errors::Wrap(errors::New(std::string("json: ") + e.what()), "about failed");
  }
  fs::Usage u;
  u.Total = total;
  u.Used = used;
  u.Free = total - used;
  return u;
}

// ---- objects ----

std::string Object::remotePath() const { return fs_->roots_.slash_root_slash + remote_; }

// With info the object is complete without a request. With null the metadata is fetched, which
// also proves that the remote exists and is a file; NewObject relies on that.
Result<ObjectRef> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const api::Metadata* info) {
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (info != nullptr) {
    o->setMetadataFromEntry(*info);
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return o;
}

Error Object::readMetaData(const Context& ctx) {
  // Loaded metadata is never refreshed here, so a change made at the service later stays unseen by
  // this object until an Update through it.
  if (!mod_time_.IsZero()) return Error();
  ZX_ASSIGN_OR_RETURN(api::Metadata m, fs_->getFileMetadata(ctx, remotePath()));
  setMetadataFromEntry(m);
  return Error();
}

// The interface has no way to report an error here, so a failed lookup is logged and the current
// time stands in. Metadata that is already loaded costs no request.
Time Object::ModTime(const Context& ctx) {
  if (Error err = readMetaData(ctx)) {
    fs::Debugf(this, "Failed to read metadata: %v", err);
    return Time::Now();
  }
  return mod_time_;
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (type != hash::Dropbox) return hash::ErrUnsupported();
  if (Error err = readMetaData(ctx)) return errors::Wrap(err, "failed to read hash from metadata");
  return hash_;
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  // Copied because FixRangeOption adjusts the options in place for the file's size; the offset
  // check and the request headers below must both see the adjusted form.
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, Size());
  // A read that starts at the end needs no request: the service refuses such a range (416).
  if (Size() > 0 && fs::DecodeOpenOptions(options, Size(), remote_).offset >= Size()) {
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  std::map<std::string, std::string> headers;
  fs::OpenOptionAddHeaders(options, headers);
  OrderedJson arg = {{"path", remotePath()}};
  std::unique_ptr<httpclient::Response> resp;
  // Retries cover the request up to the arrival of a response. Once the body has been handed to
  // the caller, errors while reading it are no longer repeated here.
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    rest::CallResult res = fs_->srv_->Download(ctx, "files/download", arg, headers);
    if (res.err) return fs_->judge(res.err);
    resp = std::move(res.resp);
    return {false, Error()};
  });
  if (err) {
    // The service has blocked this content, so the error is marked to stop callers from trying the
    // download again.
    if (api::HasPathTag(err, "restricted_content")) return fserrors::NoRetryError(err);
    return err;
  }
  return fs::ReadCloserPtr(std::move(resp->body));
}

// Sends the input through an upload session: start carries the first chunk, appends the middle
// ones, and finish carries the rest together with the commit. The file appears at its path only
// with the finish, so an error before that leaves an existing file untouched. A size of -1 means
// the length is unknown.
Result<api::Metadata> Object::uploadChunked(const Context& ctx, io::Reader& in_raw, const OrderedJson& commit,
                                            int64_t size) {
  const int64_t cs = fs_->opt_.ChunkSize.value();
  // Number of requests for a known size, the finish included; 0 marks a stream. With chunks of 48
  // bytes, 100 bytes give 3 requests of 48, 48 and 4; exactly 96 bytes also give 3, the finish
  // then being empty.
  const int64_t chunks = size == -1 ? 0 : size / cs + 1;
  readers::CountingReader in(in_raw);
  // One buffer for every chunk, so that every try of a request sends the same bytes.
  std::vector<std::byte> buf(static_cast<size_t>(cs));
  // Number of valid bytes at the front of buf. It is shared by readChunk, send and the final loop,
  // so a chunk must be sent completely before the next is read.
  size_t filled = 0;
  auto readChunk = [&]() -> Error {
    io::IoResult r = readers::ReadFill(in, std::span<std::byte>(buf.data(), buf.size()));
    filled = r.n;
    // Reaching the end of the input is no failure: it leaves a short or empty chunk, which the
    // loop below recognises by the byte count.
    if (r.err && r.err != io::ErrEOF()) return r.err;
    return Error();
  };
  auto message = [&](int64_t k, bool last) {
    if (chunks > 0) {
      fs::Debugf(this, "Uploading chunk %d/%d", k, chunks);
    } else if (last) {
      fs::Debugf(this, "Streaming chunk %d/%d", k, k);
    } else {
      fs::Debugf(this, "Streaming chunk %d/unknown", k);
    }
  };
  // Sends the filled part of the buffer, which starts at offset of the session (arg(offset) makes
  // the request's argument); every try rewinds to its start. A try whose answer was lost after the
  // service took its bytes is answered by the next with the offset the session has reached
  // ("incorrect_offset" with "correct_offset"): the rest of the buffer is sent from there, and an
  // append the service took whole is done.
  auto send = [&](const std::string& endpoint, uint64_t offset, const std::function<OrderedJson(uint64_t)>& arg,
                  Json* result, bool judged) -> Error {
    size_t kept = 0;  // bytes of the buffer the session holds
    return fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      BytesReader body(std::span<const std::byte>(buf.data() + kept, filled - kept));
      Error err =
          fs_->srv_->Upload(ctx, endpoint, arg(offset + kept), body, static_cast<int64_t>(filled - kept), result).err;
      if (!err) return {false, Error()};
      // Set for the start alone, which accepts the verdict of judge on whether to retry. Appends
      // and the finish still pass through judge further down, because that is where an expired
      // token is dropped.
      if (judged) return fs_->judge(err);
      if (std::optional<uint64_t> at = api::CorrectOffset(err)) {
        // Anything outside this buffer: the session holds other bytes than this upload's.
        if (*at < offset + kept || *at > offset + filled) return {false, err};
        // Take a buffer of 48 bytes at offset 48. A correct offset of 60 makes kept 12, and the
        // next try sends 36 bytes from there. At 96 an append is complete, but a finish must still
        // go out, with no bytes, since the commit has not happened.
        kept = static_cast<size_t>(*at - offset);
        fs::Debugf(this, "Session holds %d bytes: sending on from there", static_cast<int64_t>(*at));
        if (kept == filled && endpoint != "files/upload_session/finish") return {false, Error()};
        return {true, err};
      }
      // Appends and the finish are tried again whatever went wrong, after the wait a rate limit
      // names.
      return {true, fs_->judge(err).err};
    });
  };

  message(1, false);
  ZX_RETURN_IF_ERROR(readChunk());
  Json started;
  ZX_RETURN_IF_ERROR(send("files/upload_session/start", 0, [](uint64_t) { return OrderedJson{{"close", false}}; },
                          &started, true));
  // The offset held here is where the most recently sent chunk began, 0 for the start; the loop
  // needs it to measure that chunk's length in a stream.
  OrderedJson cursor = {{"session_id", started.value("session_id", std::string())}, {"offset", uint64_t{0}}};
  int64_t k = 2;
  for (;;) {
    const uint64_t read = in.BytesRead();
    // For a known size the last request is reserved for the finish: with 3 chunks, k = 2 is
    // appended and k = 3 leaves the loop.
    if (chunks > 0 && k >= chunks) break;
    // In a stream a chunk shorter than the chunk size shows that the input has ended. For 100
    // bytes in chunks of 48, the appends start at 48 and 96; the second holds 4 bytes, so the loop
    // stops and an empty finish follows at offset 100.
    if (chunks == 0 && read - cursor["offset"].get<uint64_t>() < static_cast<uint64_t>(cs)) break;
    cursor["offset"] = read;
    message(k, false);
    ZX_RETURN_IF_ERROR(readChunk());
    ZX_RETURN_IF_ERROR(send("files/upload_session/append_v2", read, [&](uint64_t at) {
      // Works on a copy because a retry may move the offset forward inside the chunk, while cursor
      // must keep the chunk's start for the test at the top of the loop.
      OrderedJson c = cursor;
      c["offset"] = at;
      return OrderedJson{{"cursor", c}, {"close", false}};
    }, nullptr, false));
    k++;
  }
  // Must be taken before the rest is read, because reading moves the counter on; this is the
  // number of bytes sent so far and thus where the finish begins.
  cursor["offset"] = in.BytesRead();
  message(k, true);
  // The rest of the input, whatever its length (the buffer grows when the source says more than
  // its size).
  filled = 0;
  // Only the end of the input or an error leaves this loop. A buffer that is exactly full says
  // nothing about the end, so it is enlarged and read again; the bytes already in it are kept.
  for (;;) {
    if (filled == buf.size()) buf.resize(buf.size() * 2 + 1);
    io::IoResult r = readers::ReadFill(in, std::span<std::byte>(buf.data() + filled, buf.size() - filled));
    filled += r.n;
    if (r.err == io::ErrEOF()) break;
    if (r.err) return r.err;
  }
  // A source that says more or less than its size is no whole file: the finish would replace the
  // old one with it.
  if (size >= 0 && static_cast<int64_t>(in.BytesRead()) != size) {
    return errors::Errorf("source gave %d bytes, its size is %d", static_cast<int64_t>(in.BytesRead()), size);
  }
  Json finished;
  ZX_RETURN_IF_ERROR(send("files/upload_session/finish", cursor["offset"].get<uint64_t>(), [&](uint64_t at) {
    OrderedJson c = cursor;
    c["offset"] = at;
    return OrderedJson{{"cursor", c}, {"commit", commit}};
  }, &finished, false));
  return api::Decode<api::Metadata>(finished);
}

// Replaces the contents of the file at this object's path, or creates it. The object's metadata
// changes only after a successful upload, and then comes from the service's answer, so no lookup
// has to follow.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  const std::string path = remotePath();
  // Tested before any input is read or any request is made.
  if (internal::isDisallowed(path)) {
    fs::Logf(this, "File name disallowed - not uploading");
    return fs::ErrorNameNotStored();
  }
  // Serves both ways of uploading: as the whole argument of the single request, and as the commit
  // part of the session's finish.
  OrderedJson commit = {{"path", path},
                        {"mode", {{".tag", "overwrite"}}},
                        {"autorename", false},
                        {"client_modified", api::FormatTime(internal::roundToSecond(src->ModTime(ctx)))},
                        {"mute", false},
                        {"strict_conflict", false}};
  const int64_t size = src->Size();
  Result<api::Metadata> m = errors::New("upload failed");
  // A size equal to the chunk size still goes in one request, as does an empty file, so
  // uploadChunked with a known size has at least two requests to make.
  if (size == -1 || size > fs_->opt_.ChunkSize.value()) {
    m = uploadChunked(ctx, in, commit, size);
  } else {
    Json result;
    // The source is passed straight to the request and can't be rewound, so a second try would
    // send what is left of it; hence a single attempt. judge is still applied, to drop an expired
    // token and to mark the error for the caller.
    Error err = fs_->pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
      return fs_->judge(fs_->srv_->Upload(ctx, "files/upload", commit, in, size, &result).err);
    });
    m = err ? Result<api::Metadata>(err) : api::Decode<api::Metadata>(result);
  }
  if (!m.ok()) return errors::Wrap(m.error(), "upload failed");
  setMetadataFromEntry(*m);
  return Error();
}

Error Object::Remove(const Context& ctx) { return fs_->deletePath(ctx, remotePath()); }

// Needs no check for an existing file, since Update commits in overwrite mode. The object is
// handed out only if the upload succeeded.
Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  if (Error err = o->Update(ctx, in, src, options)) return err;
  return fs::ObjectPtr(o);
}

}  // namespace

// Builds a ready Fs in an order where each step needs the ones before: options, token, OAuth
// client, API clients, member id, namespace, and last the check of the root. Failures return a
// null file system, except that a root naming a file returns a usable Fs together with
// ErrorIsFile.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  if (Error err = internal::checkUploadChunkSize(opt.ChunkSize)) {
    return {nullptr, errors::Wrap(err, "dropbox: chunk size")};
  }
  // A token of the old bare form becomes the JSON form before the client reads it.
  if (std::optional<std::string> stored = m->Get("token")) {
    const std::string converted = internal::convertBareToken(*stored);
    if (!converted.empty()) {
      fs::Infof(name, "Converting token to new format");
      if (Error err = config::SetValueAndSave(name, "token", converted)) {
        return {nullptr, errors::Wrap(err, "NewFS convert token")};
      }
      // The saved configuration alone is not enough: NewClient below reads the token through m, so
      // the converted form is set there too.
      m->Set("token", converted);
    }
  }
  const oauthutil::OAuthConfig config = internal::OAuthConfig();
  if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure dropbox")};
  Result<oauthutil::AuthClient> client = oauthutil::NewClient(name, m, config);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure dropbox")};

  auto f = std::make_shared<Fs>(name, opt);
  // The pause between calls stays between 10 ms and 2 s.
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  f->ts_ = client->ts;
  auto srv = rest::NewClient(client->client);
  // Turns failed responses into the typed errors whose status and tags are examined by judge,
  // HasTag and HasPathTag.
  srv->SetErrorHandler(api::ErrorFromResponse);
  const internal::Hosts hosts = internal::GetHosts();
  const api::Endpoints endpoints{hosts.api, hosts.content};
  // A shared pointer in the lambda below would form a cycle, with f owning clients that own f, and
  // neither would ever be freed.
  Fs* raw = f.get();  // the clients are members of f and go with it
  auto headers = [raw]() { return raw->headerGenerator(); };
  // Has no member id, because it is the client that looks up the id the other three are created
  // with.
  f->team_ = std::make_unique<api::Client>(srv, endpoints, headers, "");

  std::string member_id;
  if (!opt.Impersonate.empty()) {
    OrderedJson arg = {{"members", OrderedJson::array({{{".tag", "email"}, {"email", opt.Impersonate}}})}};
    Json result;
    // Sent directly through the client, not through the pacer, so a failure here is not retried
    // and ends the setup.
    Error err = f->team_->RPC(ctx, "team/members/get_info", &arg, &result).err;
    if (!err) {
      const Json* id = nullptr;
      // One address was asked for, so the first element is the answer. Each level is checked
      // before it is read; an address without a member has no profile with an id and leads to the
      // error below.
      if (result.is_array() && !result.empty() && result[0].is_object()) {
        auto profile = result[0].find("profile");
        if (profile != result[0].end() && profile->is_object()) {
          auto it = profile->find("team_member_id");
          if (it != profile->end() && it->is_string()) id = &*it;
        }
      }
      if (id == nullptr) {
        err = errors::New("no member with that address in the team");
      } else {
        member_id = id->get<std::string>();
      }
    }
    if (err) return {nullptr, errors::Wrapf(err, "invalid dropbox team member: %q", opt.Impersonate)};
  }
  f->srv_ = std::make_unique<api::Client>(srv, endpoints, headers, member_id);
  f->sharing_ = std::make_unique<api::Client>(srv, endpoints, headers, member_id);
  f->users_ = std::make_unique<api::Client>(srv, endpoints, headers, member_id);

  f->features_.CaseInsensitive = true;
  f->features_.ReadMimeType = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  f->roots_ = internal::setRoot(root);

  // Tests the caller's root, since setRoot has already stripped the slash from the stored one.
  // "/a" is thus resolved in the account's root namespace, while "a" sends no namespace header.
  // This must come before the root check, which would otherwise look up the path in the wrong
  // namespace.
  if (root.starts_with("/")) {
    Json account;
    if (Error err = f->rpc(ctx, *f->users_, "users/get_current_account", nullptr, &account)) {
      return {nullptr, errors::Wrap(err, "get current account failed")};
    }
    const Json info = account.is_object() ? account.value("root_info", Json()) : Json();
    const std::string tag = info.is_object() ? info.value(".tag", std::string()) : std::string();
    const Json nsid = info.is_object() ? info.value("root_namespace_id", Json()) : Json();
    if ((tag != "team" && tag != "user") || !nsid.is_string()) {
      return {nullptr, errors::Errorf("unknown RootInfo type %v %s", info.dump(), tag + "RootInfo")};
    }
    f->ns_ = nsid.get<std::string>();
    fs::Debugf(f.get(), "Using root namespace %q", f->ns_);
  }

  // Anything but a file, including a failed lookup, leaves the root as a directory. For a file,
  // "a/b.txt" becomes root "a" and "b.txt" becomes the empty root, so the caller can find the file
  // by its last element.
  if (f->getFileMetadata(ctx, f->roots_.slash_root).ok()) {
    // The root names a file: the remote is its directory.
    const size_t slash = f->roots_.root.rfind('/');
    f->roots_ = internal::setRoot(slash == std::string::npos ? std::string() : f->roots_.root.substr(0, slash));
    return {f, fs::ErrorIsFile()};
  }
  return {f, Error()};
}

// Runs the interactive authorization with the same client settings NewFs uses, adding the request
// for offline access from ConfigOptions.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::ConfigOrExit(ctx, "dropbox", name, *m, internal::OAuthConfig(), internal::ConfigOptions());
}

// The backend is registered on the first call; the function-local static makes later calls, from
// other threads too, return the same pointer.
fs::RegInfo* Register() {
  static fs::RegInfo* info = [] {
    // Blank means the built-in client only when the build has one.
    const bool builtin = !internal::OAuthConfig().ClientID.empty();
    return fs::Register({
        .Name = "dropbox",
        .Description = "Dropbox",
        .NewFs = NewFs,
        .Config = Config,
        .Options = oauthutil::WithClientOptions(
            {.id = "Dropbox App Client Id",
             .secret = "Dropbox App Client Secret",
             .id_none = "Required: this build has no built-in client, so register an app\n"
                        "with the service and enter its client ID (app key) here.",
             .secret_none = "Required: the client secret (app secret) of the app whose ID is client_id."},
            builtin,
            {
                {.Name = "chunk_size",
                 .Help = gofmt::Sprintf("Upload chunk size. (< %v).\n\n"
                                        "Any files larger than this will be uploaded in chunks of this size.\n\n"
                                        "Note that chunks are buffered in memory (one at a time) so zorvex can\n"
                                        "deal with retries.  Setting this larger will increase the speed\n"
                                        "slightly (at most 10%% for 128MB in tests) at the cost of using more\n"
                                        "memory.  It can be set smaller if you are tight on memory.",
                                        fs::SizeSuffix(150LL << 20).String()),
                 .Default = fs::SizeSuffix(48LL << 20),
                 .Advanced = true},
                {.Name = "impersonate",
                 .Help = "Impersonate this user when using a business account.",
                 .Advanced = true},
            }),
    });
  }();
  return info;
}

}  // namespace zorvex::backend::dropbox
