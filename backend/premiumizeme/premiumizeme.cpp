#include "backend/premiumizeme/premiumizeme.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/premiumizeme/api/api.h"
#include "backend/premiumizeme/premiumizeme_internal.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dircache/dircache.h"
#include "fs/dircache/idfs.h"
#include "fs/env.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/rest/paced.h"
#include "fs/rest/rest.h"
#include "lib/concurrency/guarded.h"
#include "lib/lookalike/lookalike.h"
#include "lib/pacer/calculators.h"
#include "lib/random/random.h"

// The built-in OAuth client: build settings (CMake ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_ID and
// ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_ID
#define ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_SECRET
#define ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::premiumizeme {

namespace internal {
namespace {
Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_PREMIUMIZEME_API", &Hosts::api}})};
Guarded<Resolver> g_resolver;

bool systemResolves(const Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  const bool any = res != nullptr;
  freeaddrinfo(res);
  return any;
}

// The host of an absolute URL ("https://user@host:port/path" → "host"; "[::1]" → "::1"); empty
// when there is none.
std::string urlHost(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::string();
  std::string auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (auth.starts_with("[")) {
    const size_t end = auth.find(']');
    return end == std::string::npos ? std::string() : auth.substr(1, end - 1);
  }
  return auth.substr(0, auth.find(':'));
}
}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

void SetResolver(Resolver r) { g_resolver.Set(std::move(r)); }

oauthutil::OAuthConfig OAuthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_ID;
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_PREMIUMIZEME_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  const Hosts h = GetHosts();
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::LocalRedirectURL);
  return c;
}

Error checkUploadURL(const Context& ctx, const std::string& url) {
  if (Error err = rest::internal::CheckURL(url)) return errors::Wrap(err, "failed to parse download URL");
  const std::string host = urlHost(url);
  if (host.empty()) {
    return errors::Wrap(errors::Errorf("parse %q: not an absolute URL", url), "failed to parse download URL");
  }
  const Resolver r = g_resolver.Get();
  const bool resolves = r ? r(ctx, host) : systemResolves(ctx, host);
  if (!resolves) return errors::New("failed to resolve download URL");
  return Error();
}

bool shouldRetry(const httpclient::Response* resp, const Error& err) {
  static constexpr int kRetryCodes[] = {429, 500, 502, 503, 504, 509};
  return rest::ShouldRetryStatus(resp, err, kRetryCodes);
}

Error errorHandler(httpclient::Response& resp) {
  api::Response r;
  r.Status = gofmt::Sprintf("%s (%d)", resp.status, resp.status_code);
  Result<std::string> body = rest::ReadBody(resp);
  if (body.ok() && !body->empty()) {
    r.Message = *body;
    try {
      const jsonw::Json j = jsonw::Json::parse(*body);
      api::Response decoded;
      j.get_to(decoded);
      if (j.contains("status")) r.Status = decoded.Status;
      if (j.contains("message")) r.Message = decoded.Message;
    } catch (const std::exception&) {
      // Not the service's record: the body stays the message.
    }
  }
  return api::NewServiceError(std::move(r));
}

}  // namespace internal

namespace {

constexpr const char* kRootID = "0";

const lookalike::Substitution& names() { return lookalike::Premiumizeme(); }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The caller's stream as a request body, not owned.
class BorrowedReader final : public io::Reader {
 public:
  explicit BorrowedReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  io::Reader& in_;
};

struct Options {
  std::string APIKey;
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(APIKey, "api_key"));
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

class Object final : public dircache::IDObject<Object, Fs>, public fs::MimeTyper {
 public:
  using IDObject::IDObject;

  std::string MimeType(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    return mime_type_;
  }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Fills the metadata from a listing item; an item that is not a file gives ErrorNotAFile
  // wrapped "%q is %q".
  Error setMetaData(const api::Item& item);
  Error readMetaData(const Context& ctx) const;
  bool hasMetaData() const {
    std::lock_guard<std::mutex> l(mu_);
    return has_meta_;
  }
  std::string url() const {
    std::lock_guard<std::mutex> l(mu_);
    return url_;
  }

  // Set by Put for a name it found free: what a failed upload leaves under it may be removed.
  bool name_was_free_ = false;

 private:
  Error setMetaDataLocked(const api::Item& item) const;
  Error upload(const Context& ctx, io::Reader& in, int64_t size, const std::string& leaf,
               const api::FolderUploadinfoResponse& ticket);

  // Beside the common metadata, under its lock.
  mutable std::string mime_type_;
  mutable std::string url_;
};
using ObjectRef = std::shared_ptr<Object>;

using ListAllFn = std::function<bool(const api::Item&)>;

class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::DirCacheFlusher,
                 public fs::PublicLinker,
                 public fs::Abouter,
                 public fs::PutUncheckeder,
                 public dircache::IDLister<Fs, api::Item, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt)
      : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return fs::ModTimeNotSupported; }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("premiumize.me root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override {
    return listEntries(ctx, dir);
  }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  void DirCacheFlush() override { dir_cache_->ResetRoot(); }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<fs::Usage> About(const Context& ctx) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;

  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // One API call by the request convention: "apikey" added when set, the reply decoded into
  // result through the pacer with the retry rule; a failure wrapped with transport_what, a reply
  // whose status is not "success" with reply_what (either left as it is when null).
  template <class R>
  Error call(const Context& ctx, rest::Opts& opts, R* result, const char* transport_what, const char* reply_what) {
    if (!opt_.APIKey.empty()) opts.Parameters["apikey"] = {opt_.APIKey};
    Error err;
    if constexpr (std::is_same_v<R, api::FolderListResponse>) {
      // Listings can be long: decoded from the text without a document tree.
      err = rest::PacedDecoded(ctx, *pacer_, *srv_, opts, result, api::DecodeFolderList, internal::shouldRetry);
    } else {
      err = rest::PacedJSON(ctx, *pacer_, *srv_, opts, nullptr, result, internal::shouldRetry);
    }
    if (err) return transport_what ? errors::Wrap(err, transport_what) : err;
    if (Error e = result->AsErr()) return reply_what ? errors::Wrap(e, reply_what) : e;
    return Error();
  }

  // The directory steps' hooks. A folder's time is when it was made; a name found in a listing
  // matches without letter case (the service ignores it), except in the look-up of folders.
  Result<bool> listAll(const Context& ctx, const std::string& dir_id, bool folders_only, bool files_only,
                       const ListAllFn& fn);
  static bool itemIsDir(const api::Item& item) { return item.Type == "folder"; }
  static Time itemModTime(const api::Item& item) { return Time::Unix(item.CreatedAt); }
  static bool sameLeaf(const std::string& listed, const std::string& wanted) {
    return std::equal(listed.begin(), listed.end(), wanted.begin(), wanted.end(),
                      [](char a, char b) { return lowerASCII(a) == lowerASCII(b); });
  }

  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  // Renames one item; new_leaf is in service form.
  Error renameLeaf(const Context& ctx, bool is_file, const std::string& id, const std::string& new_leaf);
  Error move(const Context& ctx, bool is_file, const std::string& id, const std::string& old_leaf,
             const std::string& new_leaf, const std::string& old_dir_id, const std::string& new_dir_id);
  Error remove(const Context& ctx, const std::string& id);

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  std::shared_ptr<oauthutil::TokenSource> ts_;
  std::unique_ptr<dircache::DirCache> dir_cache_;
  // Last, so it is stopped before anything its refresh function uses goes. Only with OAuth.
  std::unique_ptr<oauthutil::Renew> renew_;
};

// ---- directories ----

Result<bool> Fs::listAll(const Context& ctx, const std::string& dir_id, bool folders_only, bool files_only,
                         const ListAllFn& fn) {
  rest::Opts opts{.Method = "GET", .Path = "/folder/list"};
  opts.Parameters["id"] = {dir_id};
  opts.Parameters["includebreadcrumbs"] = {"false"};
  api::FolderListResponse r;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &r, "couldn't list files", "error while listing"));
  for (api::Item& item : r.Content) {
    if (item.Type == "folder") {
      if (files_only) continue;
    } else if (item.Type == "file") {
      if (folders_only) continue;
    } else {
      fs::Debugf(this, "Ignoring %q - unknown type %q", item.Name, item.Type);
      continue;
    }
    // Only a name holding a full-width form can change.
    if (item.Name.find('\xEF') != std::string::npos) item.Name = names().Restore(item.Name);
    if (fn(item)) return true;
  }
  return false;
}

Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  rest::Opts opts{.Method = "POST", .Path = "/folder/create"};
  opts.MultipartParams = rest::Values{{"name", {names().Replace(leaf)}}, {"parent_id", {parent_id}}};
  api::FolderCreateResponse r;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &r, "CreateDir http", "CreateDir"));
  return r.ID;
}

Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  // The service removes a folder with all it holds: Rmdir looks first.
  return purgeDir(ctx, dir, check, "purgeCheck", [&](const std::string& dir_id) {
    rest::Opts opts{.Method = "POST", .Path = "/folder/delete"};
    opts.MultipartParams = rest::Values{{"id", {dir_id}}};
    api::Response r;
    return call(ctx, opts, &r, "rmdir failed", "rmdir");
  });
}

Error Fs::renameLeaf(const Context& ctx, bool is_file, const std::string& id, const std::string& new_leaf) {
  rest::Opts opts{.Method = "POST", .Path = is_file ? "/item/rename" : "/folder/rename"};
  opts.MultipartParams = rest::Values{{"id", {id}}, {"name", {new_leaf}}};
  api::Response r;
  return call(ctx, opts, &r, "rename http", "rename");
}

Error Fs::move(const Context& ctx, bool is_file, const std::string& id, const std::string& old_leaf_in,
               const std::string& new_leaf_in, const std::string& old_dir_id, const std::string& new_dir_id) {
  const std::string old_leaf = names().Replace(old_leaf_in);
  const std::string new_leaf = names().Replace(new_leaf_in);
  const bool do_rename = old_leaf != new_leaf;
  const bool do_move = old_dir_id != new_dir_id;
  std::string aside;
  if (do_rename && do_move) {
    // Renamed first, so that the new folder never sees a clash of the old name, nor the old folder
    // one of the new name.
    aside = new_leaf + "." + random::String(8);
    if (Error err = renameLeaf(ctx, is_file, id, aside)) return errors::Wrap(err, "Move rename leaf");
  }
  // A later step that fails gives the item its old name back (in whichever folder it is now), so a
  // failed move never leaves it under the temporary name, which a sync would read as a deletion.
  auto nameBack = [&](Error err) {
    if (aside.empty()) return err;
    fs::Debugf(this, "Renaming %q back to %q since the move failed", aside, old_leaf);
    if (Error back = renameLeaf(Context(), is_file, id, old_leaf)) {
      fs::Errorf(this, "Failed to rename %q back to %q: %v", aside, old_leaf, back);
    }
    return err;
  };
  if (do_move) {
    rest::Opts opts{.Method = "POST", .Path = "/folder/paste"};
    opts.MultipartParams = rest::Values{{"id", {new_dir_id}}, {is_file ? "files[]" : "folders[]", {id}}};
    api::Response r;
    if (Error err = call(ctx, opts, &r, "Move http", "Move")) return nameBack(err);
  }
  if (do_rename) {
    if (Error err = renameLeaf(ctx, is_file, id, new_leaf)) return nameBack(errors::Wrap(err, "Move rename leaf"));
  }
  return Error();
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_RETURN_IF_ERROR(s->readMetaData(ctx));
  ZX_ASSIGN_OR_RETURN(Created dst, createObject(ctx, remote));
  // The service refuses a taken name only at the last rename, which would leave the file under
  // its temporary name: another item under the destination name (in any case) is refused first,
  // so that the caller copies and replaces instead.
  Result<api::Item> taken = readMetaDataForPath(ctx, remote, false, false);
  if (taken.ok() && taken->ID != s->ID()) {
    fs::Debugf(src, "Can't move - destination exists");
    return fs::ErrorCantMove();
  }
  if (!taken.ok() && taken.error() != fs::ErrorObjectNotFound()) return taken.error();
  // An object keeps no folder ID: the paste is always sent.
  ZX_RETURN_IF_ERROR(move(ctx, true, s->ID(), lastElement(s->remote_), dst.leaf, "", dst.dir_id));
  ZX_RETURN_IF_ERROR(dst.o->readMetaData(ctx));
  return fs::ObjectPtr(dst.o);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  return dirMove(ctx, src_fs, src_remote, dst_remote, kRootID, [&](Fs&, const dircache::DirMoveIDs& ids) {
    return move(ctx, false, ids.src_id, ids.src_leaf, ids.dst_leaf, ids.src_directory_id, ids.dst_directory_id);
  });
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  rest::Opts opts{.Method = "POST", .Path = "/account/info"};
  opts.MultipartParams = rest::Values{};
  api::AccountInfoResponse r;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &r, nullptr, nullptr));
  fs::Usage u;
  u.Used = static_cast<int64_t>(r.SpaceUsed);
  return u;
}

Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  if (dir_cache_->FindDir(ctx, remote, false).ok()) return fs::ErrorCantShareDirectories();
  ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
  return o->url();
}

// ---- objects ----

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  Result<ObjectRef> existing = newObjectWithInfo(ctx, src->Remote(), nullptr);
  if (existing.ok()) {
    ZX_RETURN_IF_ERROR((*existing)->Update(ctx, in, src, options));
    return fs::ObjectPtr(*existing);
  }
  if (existing.error() != fs::ErrorObjectNotFound()) return existing.error();
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, src->Remote()));
  c.o->name_was_free_ = true;
  ZX_RETURN_IF_ERROR(c.o->Update(ctx, in, src, options));
  c.o->name_was_free_ = false;
  return fs::ObjectPtr(c.o);
}

Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions& options) {
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, src->Remote()));
  ZX_RETURN_IF_ERROR(c.o->Update(ctx, in, src, options));
  return fs::ObjectPtr(c.o);
}

Error Fs::remove(const Context& ctx, const std::string& id) {
  rest::Opts opts{.Method = "POST", .Path = "/item/delete"};
  opts.MultipartParams = rest::Values{{"id", {id}}};
  api::Response r;
  return call(ctx, opts, &r, "remove http", "remove");
}

Error Object::setMetaDataLocked(const api::Item& item) const {
  if (item.Type != "file") return errors::Wrapf(fs::ErrorNotAFile(), "%q is %q", remote_, item.Type);
  has_meta_ = true;
  size_ = item.Size;
  mod_time_ = Time::Unix(item.CreatedAt);
  id_ = item.ID;
  mime_type_ = item.MimeType;
  url_ = item.Link;
  return Error();
}

Error Object::setMetaData(const api::Item& item) {
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(item);
}

Error Object::readMetaData(const Context& ctx) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (has_meta_) return Error();
  }
  ZX_ASSIGN_OR_RETURN(api::Item item, fs_->readMetaDataForPath(ctx, remote_, false, true));
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(item);
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  const std::string link = url();
  if (link.empty()) return errors::New("can't download - no URL");
  int64_t size;
  {
    std::lock_guard<std::mutex> l(mu_);
    size = size_;
  }
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: a server refuses such a range.
  const int64_t start = fs::DecodeOpenRange(options, size).offset;
  if (size > 0 && start >= size) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  rest::Opts opts{.Method = "GET", .RootURL = link, .Options = options};
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp,
                      rest::PacedResponse(ctx, *fs_->pacer_, *fs_->srv_, opts, internal::shouldRetry));
  return fs::ReadCloserPtr(std::move(resp->body));
}

Error Object::upload(const Context& ctx, io::Reader& in, int64_t size, const std::string& leaf,
                     const api::FolderUploadinfoResponse& ticket) {
  int64_t length = size;
  rest::Opts opts{.Method = "POST",
                  .RootURL = ticket.URL,
                  .Body = std::make_shared<BorrowedReader>(in),
                  .MultipartParams = rest::Values{{"token", {ticket.Token}}},
                  .MultipartContentName = "file",
                  .MultipartFileName = leaf,
                  // The form carries the ticket's token.
                  .Secret = true};
  // Known sizes go with their length (the form's own bytes are added); others chunked.
  if (size >= 0) opts.ContentLength = &length;
  api::Response r;
  Error err = rest::PacedJSON(ctx, *fs_->pacer_, *fs_->srv_, opts, nullptr, &r, internal::shouldRetry, true);
  if (err) return errors::Wrap(err, "upload file http");
  if (Error e = r.AsErr()) return errors::Wrap(e, "upload file");
  return Error();
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  if (fs_->renew_) fs_->renew_->Start();
  struct Stop {
    oauthutil::Renew* r;
    ~Stop() {
      if (r) r->Stop();
    }
  } stop{fs_->renew_.get()};

  const int64_t size = src->Size();
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, fs_->dir_cache_->FindRootAndPath(ctx, remote_, true));
  const std::string leaf = names().Replace(where.leaf);

  // The ticket: its address is checked before it is taken, and asked again when it cannot be used.
  rest::Opts opts{.Method = "POST", .Path = "/folder/uploadinfo", .Secret = true};  // the reply is a credential
  opts.MultipartParams = rest::Values{{"id", {where.directory_id}}};
  if (!fs_->opt_.APIKey.empty()) opts.Parameters["apikey"] = {fs_->opt_.APIKey};
  api::FolderUploadinfoResponse ticket;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    ticket = api::FolderUploadinfoResponse{};
    rest::CallResult res = fs_->srv_->CallJSON(ctx, &opts, nullptr, &ticket);
    if (res.err) return {internal::shouldRetry(res.resp.get(), res.err), res.err};
    if (ticket.AsErr()) return {false, Error()};
    if (Error bad = internal::checkUploadURL(ctx, ticket.URL)) return {true, bad};
    return {false, Error()};
  });
  if (err) return errors::Wrap(err, "upload get URL http");
  if (Error e = ticket.AsErr()) return errors::Wrap(e, "upload get URL");

  // A file of this name is being replaced: it steps aside until the new one is stored.
  std::string old_id;
  std::string aside;
  if (hasMetaData()) {
    old_id = ID();
    aside = leaf + "." + random::String(8);
    fs::Debugf(this, "Moving old file out the way to %q", aside);
    if (Error e = fs_->renameLeaf(ctx, true, old_id, aside)) return errors::Wrap(e, "upload rename old file");
  }

  if (Error up = upload(ctx, in, size, leaf, ticket)) {
    // What the service may have kept of this upload under the name is not a stored file: it is
    // removed, so that it neither passes for the new content nor keeps the old file (under another
    // name and ID until renamed back) from its name. Only when the name was free for this upload
    // (the old file stepped aside, or Put found none): after PutUnchecked, which does not know what
    // is there, nothing is removed.
    Result<api::Item> stray = fs::ErrorObjectNotFound();
    if (!old_id.empty() || name_was_free_) stray = fs_->readMetaDataForPath(Context(), remote_, false, true);
    if (stray.ok() && stray->ID != old_id) {
      fs::Debugf(this, "Removing partial upload %q after a failed upload", stray->ID);
      if (Error e = fs_->remove(Context(), stray->ID)) fs::Errorf(this, "Failed to remove partial upload: %v", e);
    }
    if (!old_id.empty()) {
      fs::Debugf(this, "Renaming old file back (from %q to %q) since upload failed", aside, leaf);
      // The rename back must happen even when the caller's context is what ended the upload.
      if (Error back = fs_->renameLeaf(Context(), true, old_id, leaf)) {
        fs::Errorf(this, "Failed to rename old file back: %v", back);
      }
    }
    return up;
  }

  if (!old_id.empty()) {
    fs::Debugf(this, "Removing old file");
    if (Error e = fs_->remove(ctx, old_id)) return errors::Wrap(e, "upload remove old file");
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    has_meta_ = false;
  }
  return readMetaData(ctx);
}

Error Object::Remove(const Context& ctx) {
  if (Error err = readMetaData(ctx)) return errors::Wrap(err, "Remove: Failed to read metadata");
  return fs_->remove(ctx, ID());
}

FsRef makeFs(const std::string& name, const std::string& root, const FsRef& like) {
  auto f = std::make_shared<Fs>(name, root, like->opt_);
  f->srv_ = like->srv_;
  f->pacer_ = like->pacer_;
  f->ts_ = like->ts_;
  f->features_.CaseInsensitive = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.ReadMimeType = true;
  f->features_.Fill(f.get());
  f->dir_cache_ = dircache::New(root, kRootID, *f);
  return f;
}

void startRenewer(Fs& f) {
  if (!f.ts_) return;
  Fs* self = &f;  // the renewer is a member of f and is stopped before f goes
  f.renew_ = oauthutil::NewRenew(f.String(), f.ts_, [self](const Context& ctx) { return self->About(ctx).error(); });
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();

  std::shared_ptr<const fshttp::Doer> client;
  std::shared_ptr<oauthutil::TokenSource> ts;
  if (!opt.APIKey.empty()) {
    client = fshttp::NewClient(*fs::GetConfig());
  } else {
    const oauthutil::OAuthConfig config = internal::OAuthConfig();
    if (Error err = oauthutil::CheckClient(config, *m)) {
      return {nullptr, errors::Wrap(err, "failed to configure premiumize.me")};
    }
    Result<oauthutil::AuthClient> c = oauthutil::NewClient(name, m, config);
    if (!c.ok()) return {nullptr, errors::Wrap(c.error(), "failed to configure premiumize.me")};
    client = c->client;
    ts = c->ts;
  }

  auto f = std::make_shared<Fs>(name, root, opt);
  f->srv_ = rest::NewClient(client);
  f->srv_->SetRoot(internal::GetHosts().api).SetErrorHandler(internal::errorHandler);
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  f->ts_ = ts;
  f->features_.CaseInsensitive = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.ReadMimeType = true;
  f->features_.Fill(f.get());
  f->dir_cache_ = dircache::New(root, kRootID, *f);

  // The root may name a file: then the remote is its parent.
  auto [chosen, err] = Fs::rootOrFile(ctx, f, root, [&](const std::string& dir) { return makeFs(name, dir, f); });
  if (chosen) startRenewer(*chosen);
  return {chosen, err};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  // A remote with an API key signs in with it: no OAuth to set up.
  if (auto key = m->Get("api_key"); key && !key->empty()) return;
  oauthutil::ConfigOrExit(ctx, "premiumizeme", name, *m, internal::OAuthConfig());
}

fs::RegInfo* Register() {
  static fs::RegInfo* info = [] {
    fshttp::AddSecretQueryKeys({"apikey"});
    const bool builtin = !internal::OAuthConfig().ClientID.empty();
    return fs::Register({
        .Name = "premiumizeme",
        .Description = "premiumize.me",
        .NewFs = NewFs,
        .Config = Config,
        .Options =
            {
                {.Name = "api_key",
                 .Help = builtin ? "API Key.\n\nThis is not normally used - use oauth instead."
                                 : "API Key.\n\n"
                                   "This build has no OAuth client built in, so this is the way to use the\n"
                                   "backend: set it, unless the remote's section has a client_id and\n"
                                   "client_secret of its own for OAuth.",
                 // Without a built-in client it is the usual way in, so flags and help show it.
                 .Hide = builtin ? fs::OptionHideBoth : fs::OptionVisibility{0},
                 .IsSecret = true},
            },
    });
  }();
  return info;
}

}  // namespace zorvex::backend::premiumizeme
