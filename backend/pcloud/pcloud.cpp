/*
 * Maps file system operations on a remote onto calls of the pcloud HTTP API, keyed by item ID
 * rather than by path. NewFs assembles the remote from the OAuth client, stored token, API root,
 * REST client, pacer and directory cache, then starts a token renewer for the Fs it hands back.
 * Requests with a JSON reply go through Fs::call, which turns replies into errors and decides on
 * retries; downloads stream their body and bypass it. An Object keeps metadata, hashes and a
 * download link under one mutex, which its methods do not hold while a request runs. Uploads run
 * between the renewer's Start and Stop, so renew_ must be set before one begins.
 */
#include "backend/pcloud/pcloud.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/pcloud/api/api.h"
#include "backend/pcloud/pcloud_internal.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dircache/dircache.h"
#include "fs/dircache/idfs.h"
#include "fs/env.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/config/obscure/obscure.h"
#include "fs/rest/paced.h"
#include "fs/rest/rest.h"
#include "lib/concurrency/guarded.h"
#include "lib/lookalike/lookalike.h"
#include "lib/pacer/calculators.h"

// The built-in OAuth client: build settings (CMake ZORVEX_PCLOUD_BUILTIN_CLIENT_ID and
// ZORVEX_PCLOUD_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_PCLOUD_BUILTIN_CLIENT_ID
#define ZORVEX_PCLOUD_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_PCLOUD_BUILTIN_CLIENT_SECRET
#define ZORVEX_PCLOUD_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::pcloud {

namespace internal {
namespace {
constexpr std::string_view kHostnameField = "hostname";

// The environment is read once, when this variable is initialised, and can replace only the API
// root; the two OAuth URLs keep their defaults. SetHosts later replaces all three together.
Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_PCLOUD_HOST", &Hosts::api}})};

// Strips exactly one leading letter, so "d0" becomes "0". The argument what is the whole log
// format and must hold one %q for the ID.
std::string idToNumber(const std::string& id, char letter, const char* what) {
  if (!id.empty() && id[0] == letter) return id.substr(1);
  fs::Debugf(nullptr, what, id);
  return id;
}
}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

oauthutil::OAuthConfig OAuthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_PCLOUD_BUILTIN_CLIENT_ID;
  // Revealed once, on the first call, and then reused; the hosts below are read anew on each call,
  // so a SetHosts made in between takes effect.
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_PCLOUD_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  const Hosts h = GetHosts();
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::LocalhostRedirectURL);
  // Makes the token keep this field of the token answer; apiRoot looks it up under the same name.
  // Without it accounts would stay on the configured root.
  c.ExtraFields = {std::string(kHostnameField)};
  return c;
}

// Splits the token's hostname at its first colon, checks both halves, then splices the unsplit
// hostname into the configured URL. Nothing is normalised: the text is either taken as it stands
// or refused.
Result<std::string> apiRoot(const std::string& configured, const oauthutil::Token& token) {
  auto it = token.Extra.find(std::string(kHostnameField));
  if (it == token.Extra.end()) return configured;
  const std::string& hostname = it->second;
  const size_t colon = hostname.find(':');
  // Without a colon the count is npos, which substr reads as "to the end", so the whole text is
  // the host.
  const std::string_view host = std::string_view(hostname).substr(0, colon);
  const std::string_view port =
      colon == std::string::npos ? std::string_view() : std::string_view(hostname).substr(colon + 1);
  // Plain ASCII ranges, independent of the locale. Characters such as '/', '@' and '?' fail here,
  // so the hostname cannot add a path, a user part or a query to the URL.
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  };
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The emptiness test must come first, because front() and back() are undefined on an empty view.
  const bool host_ok = !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), is_name_char) &&
                       host.front() != '.' && host.front() != '-' && host.back() != '.' && host.back() != '-';
  const bool port_ok = colon == std::string::npos ||
                       (host == "127.0.0.1" && !port.empty() && port.size() <= 5 && all_digits(port) &&
                        std::stoi(std::string(port)) > 0 && std::stoi(std::string(port)) <= 65535);
  const size_t scheme = configured.find("://");
  if (!host_ok || !port_ok || scheme == std::string::npos) {
    return Errorf("the token names an invalid API host %q", hostname);
  }
  // The search starts past "://": for an https root scheme is 5, the host begins at 8, and the
  // first slash from there starts the path. With no such slash only scheme and hostname are
  // joined.
  const size_t path = configured.find('/', scheme + 3);
  return configured.substr(0, scheme + 3) + hostname + (path == std::string::npos ? "" : configured.substr(path));
}

std::string dirIDtoNumber(const std::string& id) { return idToNumber(id, 'd', "Invalid directory id %q"); }
std::string fileIDtoNumber(const std::string& id) { return idToNumber(id, 'f', "Invalid file id %q"); }

// A missing header or more than one value counts as not expired, as does a null response.
bool isExpiredToken(const httpclient::Response* resp) {
  if (resp == nullptr || resp->status_code != 401) return false;
  const std::vector<std::string>* v = resp->header.Values("Www-Authenticate");
  return v != nullptr && v->size() == 1 && (*v)[0].find("expired_token") != std::string::npos;
}

bool shouldRetry(const httpclient::Response* resp, const Error& err) {
  bool retry = false;
  if (const auto* se = errors::As<api::ServiceError>(err)) {
    // Integer division picks the range: 4000 and 4999 give 4, 5999 gives 5, while 2005 gives 2 and
    // is not retried for its result code.
    const int64_t thousands = se->record().Result / 1000;
    retry = thousands == 4 || thousands == 5;
  }
  if (isExpiredToken(resp)) {
    retry = true;
    fs::Debugf(nullptr, "Should retry: %v", err);
  }
  static constexpr int kRetryCodes[] = {429, 500, 502, 503, 504, 509};
  return retry || rest::ShouldRetryStatus(resp, err, kRetryCodes);
}

// The ServiceError built here is the type shouldRetry looks for, so failed HTTP replies and
// refusals inside a JSON reply are judged by the same rule.
Error errorHandler(httpclient::Response& resp) {
  return api::NewServiceError(rest::ErrorRecordOf(resp, &api::ErrorRecord::ErrorString, &api::ErrorRecord::Result));
}

}  // namespace internal

namespace {

using internal::dirIDtoNumber;
using internal::fileIDtoNumber;

// Kept with its letter like every folder ID the cache holds; dirIDtoNumber strips it only when a
// request is built.
constexpr const char* kRootID = "d0";

// The one substitution table for names: Replace is applied to each name sent, Restore to names
// listed. A new call that sends a name must use Replace too, or the file would be stored under a
// name that listings do not map back.
const lookalike::Substitution& names() { return lookalike::PCloud(); }

// Whole seconds only; the fraction is dropped, which is why Precision reports one second.
std::string unixText(Time t) { return std::to_string(t.UnixSec()); }

// The caller's stream as a request body, not owned.
class BorrowedReader final : public io::Reader {
 public:
  // The request wants a shared body while the caller keeps its stream, so this wrapper holds a
  // reference. The stream must outlive the request, and what has been read cannot be read again.
  explicit BorrowedReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  io::Reader& in_;
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

class Object final : public dircache::IDObject<Object, Fs> {
 public:
  using IDObject::IDObject;

  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // The upload of Update and Put. before: the ID of the file the path held when the upload began
  // ("" when it held none); unset when that is not known, and then nothing is removed after a
  // failure.
  Error upload(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const std::optional<std::string>& before);

  // Fills size, time and ID from an item; a folder gives ErrorNotAFile wrapped "%q is a folder".
  Error setMetaData(const api::Item& item);
  // Loads the metadata once; later calls return without a request. It is const because the fields
  // it fills are a cache.
  Error readMetaData(const Context& ctx) const;
  Error getHashes(const Context& ctx);
  Result<std::string> downloadURL(const Context& ctx);

 private:
  // The caller must hold mu_.
  Error setMetaDataLocked(const api::Item& item) const;

  // Beside the common metadata, under its lock: hashes and links are fetched by other tasks too.
  std::string md5_, sha1_;
  // Reused while IsValid holds, and dropped after a successful upload.
  std::optional<api::GetFileLinkResult> link_;
};
using ObjectRef = std::shared_ptr<Object>;

using ListAllFn = std::function<bool(const api::Item&)>;

class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::DirCacheFlusher,
                 public fs::CleanUpper,
                 public fs::Abouter,
                 public dircache::IDLister<Fs, api::Item, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  // Sets only the names. NewFs or makeFs must fill srv_, pacer_, ts_, features_ and dir_cache_
  // before the Fs is used, and startRenewer sets renew_ for the one finally returned.
  Fs(std::string name, std::string root) : name_(std::move(name)), root_(std::move(root)) {}

  fs::Features* Features() override { return &features_; }
  // Must agree with the types Object::Hash accepts.
  hash::Set Hashes() const override {
    hash::Set s(hash::MD5);
    return s.Add({hash::SHA1});
  }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("pcloud root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override {
    return listEntries(ctx, dir);
  }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  // An empty path means the remote's own root folder, and false selects the recursive delete.
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  void DirCacheFlush() override { dir_cache_->ResetRoot(); }
  Error CleanUp(const Context& ctx) override;
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // One API call by the request convention: the reply decoded into result, a non-zero "result"
  // made an error, the retry rule applied (no retries when once is set).
  template <class R>
  Error call(const Context& ctx, rest::Opts& opts, R* result, bool once = false) {
    // Runs after each try. Update merges the transport error with the reply's own result code, so
    // the retry rule sees both kinds. An expired token is invalidated before the verdict is
    // returned, so that a further try does not rely on the token just refused.
    auto verdict = [&](rest::CallResult& res) -> pacer::PacedResult {
      Error err = result->Update(res.err);
      if (internal::isExpiredToken(res.resp.get()) && ts_) ts_->Invalidate();
      return {internal::shouldRetry(res.resp.get(), err), err};
    };
    if constexpr (std::is_same_v<R, api::ItemResult>) {
      // Listings can be long: decoded from the text without a document tree.
      return rest::PacedDecoded(ctx, *pacer_, *srv_, opts, result, api::DecodeItemResult, verdict, once);
    } else {
      return rest::PacedJSON(ctx, *pacer_, *srv_, opts, nullptr, result, verdict, once);
    }
  }

  // The directory steps' hooks.
  Result<bool> listAll(const Context& ctx, const std::string& dir_id, bool folders_only, bool files_only,
                       const ListAllFn& fn);
  static bool itemIsDir(const api::Item& item) { return item.IsFolder; }

  // With check set the folder must be empty; without it the contents go too.
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);

  std::string name_;
  std::string root_;
  fs::Features features_;
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  std::shared_ptr<oauthutil::TokenSource> ts_;
  std::unique_ptr<dircache::DirCache> dir_cache_;
  // Last, so it is stopped before anything its refresh function uses goes.
  std::unique_ptr<oauthutil::Renew> renew_;
};

// ---- directories ----

Result<bool> Fs::listAll(const Context& ctx, const std::string& dir_id, bool folders_only, bool files_only,
                         const ListAllFn& fn) {
  // One request returns the folder's contents, with no paging. The result is true when fn stopped
  // the walk early and false when the items ran out.
  rest::Opts opts{.Method = "GET", .Path = "/listfolder"};
  opts.Parameters["folderid"] = {dirIDtoNumber(dir_id)};
  api::ItemResult r;
  if (Error err = call(ctx, opts, &r)) return errors::Wrap(err, "couldn't list files");
  for (api::Item& item : r.Metadata.Contents) {
    // A folder is skipped when only files are wanted and a file when only folders are; with both
    // flags false everything passes.
    if (item.IsFolder ? files_only : folders_only) continue;
    // Only a name holding a full-width form can change.
    if (item.Name.find('\xEF') != std::string::npos) item.Name = names().Restore(item.Name);
    // Runs after the name has been restored, so callbacks compare against the remote's spelling,
    // not the stored one.
    if (fn(item)) return true;
  }
  return false;
}

// The returned ID keeps its letter, for example "d123", the form the other methods expect for a
// folder.
Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  rest::Opts opts{.Method = "POST", .Path = "/createfolder"};
  opts.Parameters["name"] = {names().Replace(leaf)};
  opts.Parameters["folderid"] = {dirIDtoNumber(parent_id)};
  api::ItemResult r;
  if (Error err = call(ctx, opts, &r)) return err;
  return r.Metadata.ID;
}

// purgeDir resolves the path to an ID and hands it to the lambda, which makes just the one delete
// call.
Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  // The service refuses to remove a folder that is not empty by its plain call.
  return purgeDir(ctx, dir, [&](const std::string& dir_id) -> Error {
    rest::Opts opts{.Method = "POST", .Path = check ? "/deletefolder" : "/deletefolderrecursive"};
    opts.Parameters["folderid"] = {dirIDtoNumber(dir_id)};
    api::ItemResult r;
    if (Error err = call(ctx, opts, &r)) return errors::Wrap(err, "rmdir failed");
    return Error();
  });
}

// The service copies the content itself, by ID, so the source must be an Object of this backend;
// any other type gets ErrorCantCopy.
Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  // Must come before the source's ID and modification time are used below; an object whose
  // metadata is not loaded yet has neither to offer.
  ZX_RETURN_IF_ERROR(s->readMetaData(ctx));
  ZX_ASSIGN_OR_RETURN(Created dst, createObject(ctx, remote));
  rest::Opts opts{.Method = "POST", .Path = "/copyfile"};
  opts.Parameters["fileid"] = {fileIDtoNumber(s->ID())};
  opts.Parameters["toname"] = {names().Replace(dst.leaf)};
  opts.Parameters["tofolderid"] = {dirIDtoNumber(dst.dir_id)};
  // Sent explicitly so that the copy carries the source's time, to the second.
  opts.Parameters["mtime"] = {unixText(s->ModTime(ctx))};
  api::ItemResult r;
  if (Error err = call(ctx, opts, &r)) return err;
  // The reply describes the new file, so the destination gets its ID, size and time without
  // another lookup.
  ZX_RETURN_IF_ERROR(dst.o->setMetaData(r.Metadata));
  return fs::ObjectPtr(dst.o);
}

// A rename and a change of folder are one call here, addressed by the file's ID. The result is a
// new object for the destination; the source object itself is not updated.
Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_ASSIGN_OR_RETURN(Created dst, createObject(ctx, remote));
  rest::Opts opts{.Method = "POST", .Path = "/renamefile"};
  opts.Parameters["fileid"] = {fileIDtoNumber(s->ID())};
  opts.Parameters["toname"] = {names().Replace(dst.leaf)};
  opts.Parameters["tofolderid"] = {dirIDtoNumber(dst.dir_id)};
  api::ItemResult r;
  if (Error err = call(ctx, opts, &r)) return err;
  ZX_RETURN_IF_ERROR(dst.o->setMetaData(r.Metadata));
  return fs::ObjectPtr(dst.o);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  // dirMove works out the source folder, the destination folder and the new leaf name; the lambda
  // then renames and reparents in a single request, whatever the folder holds.
  return dirMove(ctx, src_fs, src_remote, dst_remote, kRootID, [&](Fs&, const dircache::DirMoveIDs& ids) {
    rest::Opts opts{.Method = "POST", .Path = "/renamefolder"};
    opts.Parameters["folderid"] = {dirIDtoNumber(ids.src_id)};
    opts.Parameters["toname"] = {names().Replace(ids.dst_leaf)};
    opts.Parameters["tofolderid"] = {dirIDtoNumber(ids.dst_directory_id)};
    api::ItemResult r;
    return call(ctx, opts, &r);
  });
}

Error Fs::CleanUp(const Context& ctx) {
  // RootID is read only after this has succeeded, since the folder ID in the request comes from
  // it.
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  rest::Opts opts{.Method = "POST", .Path = "/trash_clear"};
  opts.Parameters["folderid"] = {dirIDtoNumber(dir_cache_->RootID())};
  api::ErrorRecord r;
  return call(ctx, opts, &r);
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  rest::Opts opts{.Method = "POST", .Path = "/userinfo"};
  api::UserInfo q;
  if (Error err = call(ctx, opts, &q)) return errors::Wrap(err, "about failed");
  fs::Usage u;
  u.Total = q.Quota;
  u.Used = q.UsedQuota;
  // Derived rather than reported: a quota of 10 units with 3 used gives 7 free.
  u.Free = q.Quota - q.UsedQuota;
  return u;
}

// ---- objects ----

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions&) {
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, src->Remote()));
  // What the name holds now, so that a failed upload removes only a file it made itself and never
  // one that was there (rcat or a mount's write over a file, or one made since the caller looked).
  std::optional<std::string> before;
  // Must run before the upload, or the new file itself would be found. Three outcomes matter: an
  // ID, an empty ID for a path known to be free, and unset for any other error, which turns off
  // the clean-up in upload.
  Result<api::Item> there = readMetaDataForPath(ctx, src->Remote());
  if (there.ok()) {
    before = there->ID;
  } else if (there.error() == fs::ErrorObjectNotFound()) {
    before = "";
  }
  if (Error err = c.o->upload(ctx, in, src, before)) return err;
  return fs::ObjectPtr(c.o);
}

Error Object::setMetaDataLocked(const api::Item& item) const {
  // Tested before anything is assigned, so an object that meets a folder keeps its earlier
  // metadata.
  if (item.IsFolder) return errors::Wrapf(fs::ErrorNotAFile(), "%q is a folder", remote_);
  has_meta_ = true;
  size_ = item.Size;
  mod_time_ = item.ModTime();
  id_ = item.ID;
  return Error();
}

Error Object::setMetaData(const api::Item& item) {
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(item);
}

// The lock is dropped during the request, so two tasks may both fetch; each then stores a complete
// item under the lock and the later one stands.
Error Object::readMetaData(const Context& ctx) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (has_meta_) return Error();
  }
  ZX_ASSIGN_OR_RETURN(api::Item item, fs_->readMetaDataForPath(ctx, remote_));
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(item);
}

// One request yields both hashes and fresh metadata, and all of it is stored under a single lock
// so that readers never see a mix of old and new.
Error Object::getHashes(const Context& ctx) {
  rest::Opts opts{.Method = "GET", .Path = "/checksumfile"};
  opts.Parameters["fileid"] = {fileIDtoNumber(ID())};
  api::ChecksumFileResult r;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, opts, &r));
  std::lock_guard<std::mutex> l(mu_);
  sha1_ = r.hashes.SHA1;
  md5_ = r.hashes.MD5;
  return setMetaDataLocked(r.Metadata);
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (type != hash::MD5 && type != hash::SHA1) return hash::ErrUnsupported();
  bool missing;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only both being empty triggers a fetch. If the service gave just one of the two, asking for
    // the other returns an empty string without a new request.
    missing = md5_.empty() && sha1_.empty();
  }
  if (missing) {
    if (Error err = getHashes(ctx)) return errors::Wrap(err, "failed to get hash");
  }
  std::lock_guard<std::mutex> l(mu_);
  return type == hash::MD5 ? md5_ : sha1_;
}

Result<std::string> Object::downloadURL(const Context& ctx) {
  const std::string id = ID();
  if (id.empty()) return errors::New("can't download - no id");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (link_ && link_->IsValid(Time::Now())) return link_->URL();
  }
  rest::Opts opts{.Method = "GET", .Path = "/getfilelink"};
  opts.Parameters["fileid"] = {fileIDtoNumber(id)};
  api::GetFileLinkResult r;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, opts, &r));
  // A fresh link is checked too, so one that is already unusable is reported as an error and never
  // cached.
  if (!r.IsValid(Time::Now())) return errors::Errorf("fetched invalid link %s", r.String());
  std::lock_guard<std::mutex> l(mu_);
  link_ = r;
  return r.URL();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  const int64_t size = Size();
  // FixRangeOption rewrites the options for this file's size, so it works on a copy of the
  // caller's.
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: the service refuses such a range.
  const int64_t start = fs::DecodeOpenRange(options, size).offset;
  // For a size of 100, offset 99 sends a request and offset 100 returns an empty reader. A size of
  // 0 does not take this shortcut and goes on to the request.
  if (size > 0 && start >= size) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  ZX_ASSIGN_OR_RETURN(std::string url, downloadURL(ctx));
  // The link replaces the API root for this request, since the content is not served by a named
  // API call.
  rest::Opts opts{.Method = "GET", .RootURL = url, .Options = options};
  // The reply is file content, not JSON, so call is not used; shouldRetry is applied directly.
  // Ownership of the open body passes to the reader returned below.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp,
                      rest::PacedResponse(ctx, *fs_->pacer_, *fs_->srv_, opts, internal::shouldRetry));
  return fs::ReadCloserPtr(std::move(resp->body));
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  const std::string previous_id = ID();
  // An unknown previous ID must become unset, not an empty string: empty means the path was known
  // to hold nothing, and a failed upload could then delete the old file.
  return upload(ctx, in, src, previous_id.empty() ? std::nullopt : std::optional<std::string>(previous_id));
}

Error Object::upload(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const std::optional<std::string>& before) {
  fs_->renew_->Start();
  // Pairs Start with Stop on every return path, early errors included.
  struct Stop {
    oauthutil::Renew& r;
    ~Stop() { r.Stop(); }
  } stop{*fs_->renew_};

  // A local variable because the request keeps a pointer to it; it has to live until call returns.
  int64_t size = src->Size();
  const Time mod_time = src->ModTime(ctx);
  // Resolved before the body is touched, so a failure here leaves the caller's stream unread.
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, fs_->dir_cache_->FindRootAndPath(ctx, remote_, true));
  const std::string filename = names().Replace(where.leaf);
  auto body = std::make_shared<BorrowedReader>(in);
  rest::Opts opts{.Method = "PUT",
                  .Path = "/uploadfile",
                  .Body = body,
                  .ContentType = fs::MimeTypeFromName(remote_),
                  .ContentLength = &size,
                  .TransferEncoding = {"identity"}};
  // The same arguments travel in one of two places: as form fields for an empty file, otherwise in
  // the query string.
  rest::Values params{{"filename", {filename}},
                      {"folderid", {dirIDtoNumber(where.directory_id)}},
                      {"nopartial", {"1"}},
                      {"mtime", {unixText(mod_time)}}};
  if (size == 0) {
    // The service takes an empty file only as a form.
    opts.Method = "POST";
    opts.MultipartParams = params;
    opts.MultipartContentName = "content";
    opts.MultipartFileName = filename;
    // Both were set for a raw body; a form is sent with a multipart content type of its own.
    opts.ContentType.clear();
    opts.TransferEncoding.clear();
  } else {
    opts.Parameters = params;
  }
  api::UploadFileResponse r;
  // The last argument allows a single try: the stream may be partly consumed, and a repeat would
  // send only its remainder.
  if (Error err = fs_->call(ctx, opts, &r, true)) {
    // The service may hold a file this upload made under the path (stored, the reply lost):
    // remove it, but never the file that was there before, which the service keeps when an
    // upload fails (nopartial), and which may be the only copy. When what was there is not
    // known, nothing is removed.
    Result<api::Item> found = before ? fs_->readMetaDataForPath(ctx, remote_) : Result<api::Item>(fs::ErrorObjectNotFound());
    // A found item implies before is set, so the dereference is valid. With before "f7", finding
    // "f7" leaves the file alone and finding "f9" removes it; with an empty before, whatever is
    // found differs and is removed.
    if (found.ok() && found->ID != *before) {
      auto stray = std::make_shared<Object>(fs_, remote_);
      // The removal goes by the found file's ID. Its own failure is ignored so that the caller
      // gets the error of the upload.
      if (!stray->setMetaData(*found)) stray->Remove(ctx).Ignore();
    }
    return err;
  }
  if (r.Items.size() != 1) return errors::Errorf("failed to upload %v - not sure why", remote_);
  std::lock_guard<std::mutex> l(mu_);
  if (!r.Checksums.empty()) {
    sha1_ = r.Checksums[0].SHA1;
    md5_ = r.Checksums[0].MD5;
  }
  // New content: a link fetched for the old one is not reused.
  link_.reset();
  // Replaces the ID as well as size and time, so later calls address the file just stored.
  return setMetaDataLocked(r.Items[0]);
}

// Deletes by the ID this object holds, not by path, so a different file that has since taken the
// path is not the one addressed.
Error Object::Remove(const Context& ctx) {
  rest::Opts opts{.Method = "POST", .Path = "/deletefile"};
  opts.Parameters["fileid"] = {fileIDtoNumber(ID())};
  api::ItemResult r;
  return fs_->call(ctx, opts, &r);
}

// Shares the client, pacer and token source of like, so both instances are paced together and see
// the same token. The directory cache is new because it is rooted at a different folder. No
// renewer is started here.
FsRef makeFs(const std::string& name, const std::string& root, const FsRef& like) {
  auto f = std::make_shared<Fs>(name, root);
  f->srv_ = like->srv_;
  f->pacer_ = like->pacer_;
  f->ts_ = like->ts_;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  f->dir_cache_ = dircache::New(root, kRootID, *f);
  return f;
}

void startRenewer(Fs& f) {
  // A shared pointer captured here would form a cycle, since the Fs owns the renewer and the
  // renewer owns the lambda, and neither would be freed.
  Fs* self = &f;  // the renewer is a member of f and is stopped before f goes
  f.renew_ = oauthutil::NewRenew(f.String(), f.ts_, [self](const Context& ctx) -> Error {
    ZX_RETURN_IF_ERROR(self->dir_cache_->FindRoot(ctx, false));
    // The renewal is an ordinary listing of the root through call, which uses the token source;
    // the items are ignored and only the error matters.
    return self->listAll(ctx, self->dir_cache_->RootID(), false, false, [](const api::Item&) { return false; })
        .error();
  });
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  // Leading and trailing slashes are trimmed by the loops below: "/a/b/" becomes "a/b", and "/"
  // becomes the empty root.
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();
  const oauthutil::OAuthConfig config = internal::OAuthConfig();
  // Checked first, so missing client settings are reported before the token is looked at or any
  // request is made.
  if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure Pcloud")};
  Result<oauthutil::AuthClient> client = oauthutil::NewClient(name, m, config);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure Pcloud")};

  // The account's API host, as its token answer named it.
  Result<oauthutil::Token> token = oauthutil::GetToken(name, *m);
  if (!token.ok()) return {nullptr, errors::Wrap(token.error(), "failed to configure Pcloud")};
  Result<std::string> api_root = internal::apiRoot(internal::GetHosts().api, *token);
  if (!api_root.ok()) return {nullptr, errors::Wrap(api_root.error(), "failed to configure Pcloud")};

  auto f = std::make_shared<Fs>(name, root);
  f->srv_ = rest::NewClient(client->client);
  f->srv_->SetRoot(*api_root).SetErrorHandler(internal::errorHandler);
  // Successive calls are spaced between 10 milliseconds and 2 seconds apart, the gap growing on
  // retries and decaying after successes.
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  f->ts_ = client->ts;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  f->dir_cache_ = dircache::New(root, kRootID, *f);

  // The root may name a file: then the remote is its parent.
  auto [chosen, err] = Fs::rootOrFile(ctx, f, root, [&](const std::string& dir) { return makeFs(name, dir, f); });
  // Started only for the Fs that is returned, which may be f or the parent made by makeFs. The
  // pointer is null on failure; when the root names a file, both it and the error are set.
  if (chosen) startRenewer(*chosen);
  return {chosen, err};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::ConfigOrExit(ctx, "pcloud", name, *m, internal::OAuthConfig());
}

fs::RegInfo* Register() {
  // The lambda runs once, on the first call, because it initialises a function-local static;
  // concurrent first calls wait for it and get the same pointer.
  static fs::RegInfo* info = [] {
    // Blank means the built-in client only when the build has one.
    const bool builtin = !internal::OAuthConfig().ClientID.empty();
    return fs::Register({
        .Name = "pcloud",
        .Description = "Pcloud",
        .NewFs = NewFs,
        .Config = Config,
        .Options = oauthutil::ClientOptions(
            {.id = "Pcloud App Client Id",
             .secret = "Pcloud App Client Secret",
             .id_none = "Required: this build has no built-in client, so register an application\n"
                        "with pcloud and enter its client ID here."},
            builtin),
    });
  }();
  return info;
}

}  // namespace zorvex::backend::pcloud
