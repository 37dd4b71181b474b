/*
 * Presents a Google Photos library as a file system whose paths are parsed by pattern:
 * internal::match turns root plus path into a pattern and its groups, and these decide what a
 * listing, upload, mkdir or remove does. NewFs builds an Fs with its HTTP clients and pacer, and
 * the Fs hands out Objects that fetch their metadata when it is first needed. Requests go through
 * the shared pacer, with verdict deciding what is retried. An Fs keeps two things in memory behind
 * mutexes: the albums it has listed or made, and a tree of what was uploaded through the upload
 * area.
 */
#include "backend/googlephotos/googlephotos.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "backend/googlephotos/api/api.h"
#include "backend/googlephotos/googlephotos_internal.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dirtree/dirtree.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/log/logsetup/trace.h"
#include "fs/pacer.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "lib/concurrency/guarded.h"
#include "lib/pacer/calculators.h"
#include "fs/rest/rest.h"
#include "lib/strings/strings.h"

// The built-in OAuth client: build settings (CMake ZORVEX_GPHOTOS_BUILTIN_CLIENT_ID and
// ZORVEX_GPHOTOS_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_GPHOTOS_BUILTIN_CLIENT_ID
#define ZORVEX_GPHOTOS_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_GPHOTOS_BUILTIN_CLIENT_SECRET
#define ZORVEX_GPHOTOS_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::googlephotos {

// Each function builds its error on the first call and returns copies of that one value
// afterwards, so nothing depends on the order in which globals are initialised.
#define ZX_FIXED_ERROR(name, text)       \
  Error name() {                         \
    static const Error e = errors::New(text); \
    return e;                            \
  }
ZX_FIXED_ERROR(ErrorNoUploadHere, "can't upload files here")
ZX_FIXED_ERROR(ErrorNoMkdirHere, "can't make directories here")
ZX_FIXED_ERROR(ErrorNoRmdirHere, "can't remove this directory")
ZX_FIXED_ERROR(ErrorAlbumNotDeletable, "google photos API does not implement deleting albums")
ZX_FIXED_ERROR(ErrorRemoveOnlyFromAlbum, "google photos API only implements removing files from albums")
ZX_FIXED_ERROR(ErrorAlbumNotOwned, "google photos API only allows uploading to albums zorvex created")
#undef ZX_FIXED_ERROR

namespace internal {
namespace {
// The end-to-end tests run the program against the stand-in: they name its API and discovery
// addresses in the environment (the OAuth endpoints come from the remote's auth_url/token_url).
Hosts initialHosts() {
  Hosts h;
  // A variable that is set but empty counts as unset, so the default address stays.
  if (const char* v = std::getenv("ZORVEX_TEST_GPHOTOS_API"); v != nullptr && *v) h.api = v;
  if (const char* v = std::getenv("ZORVEX_TEST_GPHOTOS_DISCOVERY"); v != nullptr && *v) h.discovery = v;
  return h;
}
// Readers get a copy, so a change reaches them at their next read. NewFs copies the API address
// into its client once, while fetchEndpoint reads the discovery address on each call; SetHosts
// therefore changes only the latter for a remote that already exists.
Guarded<Hosts> g_hosts{initialHosts()};
// Read once per remote, in NewFs; a later SetPacerMinSleep affects remotes made after it.
Guarded<Nanoseconds> g_min_sleep{std::chrono::milliseconds(10)};
}  // namespace

Nanoseconds PacerMinSleep() { return g_min_sleep.Get(); }

void SetPacerMinSleep(Nanoseconds d) { g_min_sleep.Set(d); }

Hosts GetHosts() { return g_hosts.Get(); }

void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

// The scope follows read_only, so a token granted under one setting does not match what the other
// asks for: with true the last scope is the prefix plus "photoslibrary.readonly", with false the
// prefix plus "photoslibrary".
oauthutil::OAuthConfig OAuthConfig(bool read_only) {
  const Hosts h = GetHosts();
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_GPHOTOS_BUILTIN_CLIENT_ID;
  // Revealed on the first call and kept for the life of the process; later calls copy the result.
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_GPHOTOS_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.Style = oauthutil::AuthStyle::kInParams;
  c.RedirectURL = std::string(oauthutil::ManualCodeRedirectURL);
  c.Scopes = {"openid", "profile", h.scope_prefix + (read_only ? "photoslibrary.readonly" : "photoslibrary")};
  return c;
}

// Either test is enough: the error itself is of a retriable kind, or the status is in the list. A
// 503 is retried whatever the error says, while a 404 is retried only if fserrors::ShouldRetry
// accepts the error. Pass no status when the failure did not come from a response code, as Update
// does when reading the upload reply fails.
bool shouldRetry(std::optional<int> status, const Error& err) {
  static constexpr int kCodes[] = {429, 500, 502, 503, 504, 509};
  return fserrors::ShouldRetry(err) || fserrors::ShouldRetryHTTP(status, kCodes);
}

// Starts from what HTTP gave and lets the service's JSON override it field by field. With status
// 404, line "404 Not Found" and body {"error":{"message":"gone"}}, the message becomes "gone"
// while the code and status keep their HTTP values. A body that is not JSON stays whole as the
// message.
Error errorFromResponse(int status_code, const std::string& status_line, std::optional<std::string> body) {
  api::ErrorDetails d{.Code = status_code, .Message = body.value_or(""), .Status = status_line};
  if (body && !body->empty()) {
    // The last argument turns parse exceptions off, so a plain text or HTML body gives a discarded
    // value instead of a throw.
    jsonw::Json j = jsonw::Json::parse(*body, nullptr, false);
    if (!j.is_discarded()) api::mergeErrorJSON(j, d);
  }
  return api::NewError(std::move(d));
}

}  // namespace internal

namespace {

using internal::AlbumPtr;
using internal::Albums;

// Installed on srv_ by NewFs. If the body cannot be read, the error still carries the code and
// status line, with an empty message.
Error errorHandler(httpclient::Response& resp) {
  Result<std::string> body = rest::ReadBody(resp);
  return internal::errorFromResponse(resp.status_code, resp.status,
                                     body.ok() ? std::optional<std::string>(*body) : std::nullopt);
}

// Converts a finished call into what the pacer expects from a callback: whether to try again, and
// the error to hand back when it does not. A callback that bypasses this must make the retry
// decision itself.
pacer::PacedResult verdict(const rest::CallResult& r) {
  return {internal::shouldRetry(r.StatusCode(), r.err), r.err};
}

const std::string kFullSlash = "\xEF\xBC\x8F";  // U+FF0F

// Keeps a file name to one path segment: "a/b.jpg" becomes "a／b.jpg". Without it, a name with a
// slash would look like a file in a subdirectory that no pattern produced.
std::string replaceSlashes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '/') {
      out += kFullSlash;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Strips every leading and trailing slash but leaves inner ones: "//a/b/" gives "a/b", and a
// string of slashes gives an empty one.
std::string trimSlashes(std::string s) {
  while (s.starts_with("/")) s.erase(0, 1);
  while (s.ends_with("/")) s.pop_back();
  return s;
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One media item at one path. Listings create it already filled, while NewObject and Put start
// from the path alone and fill it through readMetaData or Update. It shares ownership of its Fs,
// so the remote lives as long as its objects do.
class Object final : public fs::Object, public fs::MimeTyper, public fs::IDer {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  // Returns what is already filled in, as MimeType does, without a request; both are empty on an
  // object whose metadata has not been read.
  std::string ID() override { return id_; }
  std::string MimeType(const Context&) override { return mime_type_; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  int64_t Size() const override;
  Time ModTime(const Context& ctx) override;
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Overwrites the whole of the item's metadata; called after a listing, a lookup by id and an
  // upload.
  void fill(const api::MediaItem& item) {
    url_ = item.BaseURL;
    id_ = item.ID;
    mime_type_ = item.MimeType;
    mod_time_ = item.Metadata.CreationTime;
    // The item record has no size, so any earlier value is dropped and Size has to ask again.
    bytes_ = -1;
  }
  // The time and the address are both needed, for ModTime and for downloads. If either is missing
  // from the service's answer, the next readMetaData looks the item up again.
  bool filled() const { return !mod_time_.IsZero() && !url_.empty(); }
  Error readMetaData(const Context& ctx) const;
  // The same item under another path, of remote f (none for the copy the upload area keeps:
  // the remote holds that one, so it must not hold the remote).
  std::shared_ptr<Object> copyAs(std::string remote, FsRef f) const {
    // With a null f the copy can only be a record: methods that go through fs_, such as Open or
    // Size, would dereference null. listUploads makes a second copy with a real Fs before handing
    // one out.
    auto o = std::make_shared<Object>(std::move(f), std::move(remote));
    o->url_ = url_;
    o->id_ = id_;
    o->mime_type_ = mime_type_;
    o->mod_time_ = mod_time_;
    o->bytes_ = bytes_;
    return o;
  }

  // Null only in the copies held in Fs::uploaded_, where a reference back to the Fs would be a
  // cycle that keeps both alive.
  FsRef fs_;
  std::string remote_;
  // Filled lazily by readMetaData and Size, which the interface makes const.
  mutable std::string url_;
  mutable std::string id_;
  // -1 means unknown; Size stores the real length here once it has it.
  mutable int64_t bytes_ = -1;
  mutable Time mod_time_;
  mutable std::string mime_type_;
};

// The remote itself. Lock order matters: getOrCreateAlbum holds create_mu_ while listAlbums and
// createAlbum take albums_mu_, so code holding albums_mu_ must not take create_mu_. uploaded_mu_
// is held by itself, around access to the tree. Must be owned by a shared_ptr, because objects are
// made with shared_from_this.
class Fs final : public fs::Fs,
                 public fs::UserInfoer,
                 public fs::Disconnecter,
                 public internal::Lister,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt) : name_(std::move(name)), root_(std::move(root)), opt_(opt) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return fs::ModTimeNotSupported; }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("Google Photos path %q", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  Result<std::map<std::string, std::string>> UserInfo(const Context& ctx) override;
  Error Disconnect(const Context& ctx) override;

  // Lister
  Time dirTime() const override { return start_time_; }
  Result<std::shared_ptr<Albums>> listAlbums(const Context& ctx, bool shared) override;
  Result<fs::DirEntries> listDir(const Context& ctx, const std::string& prefix,
                                 const api::SearchFilter& filter) override;
  Result<fs::DirEntries> listUploads(const Context& ctx, const std::string& dir, const std::string& prefix) override;

  Result<api::Album> createAlbum(const Context& ctx, const std::string& title);
  Result<AlbumPtr> getOrCreateAlbum(const Context& ctx, const std::string& title);
  Error list(const Context& ctx, const api::SearchFilter& filter,
             const std::function<Error(const std::string& name, const api::MediaItem& item)>& fn);
  Result<std::string> fetchEndpoint(const Context& ctx, const std::string& key);
  // Records an uploaded object or a made directory in the upload area, by its path from the top.
  void addUpload(fs::DirEntryPtr entry);
  std::string fullPath(const std::string& remote) const {
    return root_.empty() ? remote : remote.empty() ? root_ : root_ + "/" + remote;
  }

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  // Sends no OAuth token; used for the public discovery document. srv_ shares the same base client
  // but adds the token.
  std::shared_ptr<rest::Client> unauth_;
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<oauthutil::TokenSource> ts_;
  std::unique_ptr<fs::Pacer> pacer_;
  // Set once in NewFs and used as the time of directories, so repeated listings show the same
  // value.
  Time start_time_;
  // Guards the map below. listAlbums holds it for a whole listing, requests included, so a second
  // caller waits and then reuses the result.
  std::mutex albums_mu_;
  // Keyed by "shared": false holds the account's albums, true the shared ones. An entry is not
  // refreshed while the Fs lives, so albums made elsewhere after the first listing do not appear.
  std::map<bool, std::shared_ptr<Albums>> albums_;
  std::mutex uploaded_mu_;
  // Keyed by paths from the top of the tree, so a remote rooted at or below `upload` finds what
  // it made; entries are turned into paths relative to the root when listed.
  dirtree::DirTree uploaded_;
  // Held across the lookup and the creation of an album, so that parallel uploads to one new title
  // make one album.
  std::mutex create_mu_;
  std::map<std::string, AlbumPtr> created_;  // by the title asked for; under create_mu_
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- listings ----

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  Result<fs::DirEntries> out = fs::DirEntries{};
  Error err;
  auto exit = logsetup::Trace(this, "dir=%q", dir);
  internal::Match m = internal::match(root_, dir, false);
  // A path that matches nothing and a pattern that cannot be listed look the same to the caller:
  // the directory does not exist.
  if (m.pattern == nullptr || !m.pattern->toEntries) {
    err = fs::ErrorDirNotFound();
    out = err;
  } else {
    out = m.pattern->toEntries(ctx, *this, m.prefix, m.groups);
    if (!out.ok()) err = out.error();
  }
  exit("err=%v", err);
  return out;
}

// Pages through the albums once and then answers from the cache. A failure on any page returns
// before the cache is stored, so the next call starts over from the first page.
Result<std::shared_ptr<Albums>> Fs::listAlbums(const Context& ctx, bool shared) {
  std::lock_guard<std::mutex> l(albums_mu_);
  if (auto it = albums_.find(shared); it != albums_.end()) return it->second;
  rest::Opts opts{.Method = "GET", .Path = shared ? "/sharedAlbums" : "/albums"};
  opts.Parameters["pageSize"] = {"50"};
  auto cache = std::make_shared<Albums>();
  std::string last_id;
  for (;;) {
    api::ListAlbums page;
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      // Cleared on each try. Decoding leaves missing fields alone, so leftovers from an earlier
      // try could otherwise mix with the new answer.
      page = api::ListAlbums{};
      return verdict(srv_->CallJSON(ctx, &opts, nullptr, &page));
    });
    if (err) return errors::Wrap(err, "couldn't list albums");
    std::vector<api::Album>& items = shared ? page.SharedAlbums : page.Albums;
    size_t from = 0;
    // A page may open with the album that closed the one before. If page one ends with "b" and
    // page two is "b", "c", then from is 1 and only "c" is added. Without the skip, "b" would be
    // added twice and look like two albums sharing a title.
    if (!items.empty() && !last_id.empty() && items[0].ID == last_id) from = 1;
    // Must run before the loop below, which moves the albums out of the page. The check also keeps
    // back() off an empty page and leaves last_id alone when the page held nothing new.
    if (from < items.size()) last_id = items.back().ID;
    for (size_t i = from; i < items.size(); i++) cache->add(std::make_shared<api::Album>(std::move(items[i])));
    if (page.NextPageToken.empty()) break;
    opts.Parameters["pageToken"] = {page.NextPageToken};
  }
  // Stored after the last page, so the cache cannot hold a partial list.
  albums_[shared] = cache;
  return cache;
}

Result<api::Album> Fs::createAlbum(const Context& ctx, const std::string& title) {
  rest::Opts opts{.Method = "POST", .Path = "/albums"};
  api::CreateAlbum req;
  req.Album_.Title = title;
  api::Album result;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(srv_->CallJSON(ctx, &opts, &req, &result));
  });
  if (err) return errors::Wrap(err, "couldn't create album");
  // The new album joins the cache only if the albums have been listed already; otherwise the first
  // listing will pick it up from the service.
  std::shared_ptr<Albums> cache;
  {
    std::lock_guard<std::mutex> l(albums_mu_);
    if (auto it = albums_.find(false); it != albums_.end()) cache = it->second;
  }
  auto stored = std::make_shared<api::Album>(result);
  if (cache) cache->add(stored);
  // Read back from the stored record after add, so a title that add changed shows in the answer.
  return *stored;
}

Result<AlbumPtr> Fs::getOrCreateAlbum(const Context& ctx, const std::string& title) {
  std::lock_guard<std::mutex> l(create_mu_);
  // Listing first is what makes this "get or create": an existing title is found in the cache and
  // no album is made.
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<Albums> cache, listAlbums(ctx, false));
  if (AlbumPtr a = cache->get(title)) return a;
  // Where albums already share this title, none answers to it and the new one is renamed
  // "title {id}" too: remember it, so the next file for the same title goes there instead of
  // into yet another new album.
  if (auto it = created_.find(title); it != created_.end()) return it->second;
  ZX_ASSIGN_OR_RETURN(api::Album made, createAlbum(ctx, title));
  // Prefers the record the cache holds, so callers share one Album; the separate copy covers an id
  // the cache does not return.
  AlbumPtr a = cache->byID(made.ID);
  if (!a) a = std::make_shared<api::Album>(made);
  created_[title] = a;
  return a;
}

// Runs a search page by page and calls fn for each item in the service's order. An error from fn
// stops the paging and is returned unwrapped. The caller's page size and token are ignored,
// because paging is handled here on a copy of the filter.
Error Fs::list(const Context& ctx, const api::SearchFilter& filter_in,
               const std::function<Error(const std::string& name, const api::MediaItem& item)>& fn) {
  api::SearchFilter filter = filter_in;
  filter.PageSize = 100;
  filter.PageToken.clear();
  rest::Opts opts{.Method = "POST", .Path = "/mediaItems:search"};
  std::string last_id;
  for (;;) {
    api::MediaItems page;
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      page = api::MediaItems{};
      return verdict(srv_->CallJSON(ctx, &opts, &filter, &page));
    });
    if (err) return errors::Wrap(err, "couldn't list files");
    size_t from = 0;
    // Same overlap rule as in listAlbums. Here a repeated item would make listDir see a duplicate
    // name and add an id to a file that is in fact unique.
    if (!page.Items.empty() && !last_id.empty() && page.Items[0].ID == last_id) from = 1;
    if (from < page.Items.size()) last_id = page.Items.back().ID;
    for (size_t i = from; i < page.Items.size(); i++) {
      const api::MediaItem& item = page.Items[i];
      ZX_RETURN_IF_ERROR(fn(replaceSlashes(item.Filename), item));
    }
    if (page.NextPageToken.empty()) return Error();
    filter.PageToken = page.NextPageToken;
  }
}

// Works in two passes, because whether a name is unique is known only once every page is in. With
// two items called "a.jpg", both get their id added and neither keeps the plain name, so the names
// do not depend on which came first.
Result<fs::DirEntries> Fs::listDir(const Context& ctx, const std::string& prefix, const api::SearchFilter& filter) {
  std::vector<std::shared_ptr<Object>> objects;
  std::vector<std::string> leaves;
  Error err = list(ctx, filter, [&](const std::string& name, const api::MediaItem& item) -> Error {
    auto o = std::make_shared<Object>(shared_from_this(), prefix + name);
    o->fill(item);
    objects.push_back(std::move(o));
    leaves.push_back(name);
    return Error();
  });
  if (err) return err;
  std::map<std::string, int> count;
  // Counted on the original names. The second loop looks up each object before renaming that
  // object, so renames do not disturb the counts.
  for (const auto& o : objects) count[o->remote_]++;
  fs::DirEntries out;
  out.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); i++) {
    auto& o = objects[i];
    // An item without a name gets its id too: the bare prefix would name the folder itself.
    if (count[o->remote_] > 1 || leaves[i].empty()) o->remote_ = prefix + internal::addFileID(leaves[i], o->id_);
    out.push_back(o);
  }
  return out;
}

Result<fs::DirEntries> Fs::listUploads(const Context&, const std::string& dir, const std::string& prefix) {
  fs::DirEntries copy;
  {
    // The lock covers only copying the entries; the new objects are built from the copy after it
    // is released.
    std::lock_guard<std::mutex> l(uploaded_mu_);
    auto it = uploaded_.find(dir);
    if (it == uploaded_.end()) {
      // An empty dir that has no entry yet is an empty listing; any other unknown path is reported
      // as not found.
      if (dir.empty()) return fs::DirEntries{};
      return fs::ErrorDirNotFound();
    }
    copy = it->second;
  }
  fs::DirEntries out;
  out.reserve(copy.size());
  for (const auto& e : copy) {
    const std::string& full = e->Remote();
    // The part after the last slash: "a/b.jpg" gives "b.jpg", and a path with no slash is its own
    // leaf.
    const std::string leaf = full.substr(full.rfind('/') == std::string::npos ? 0 : full.rfind('/') + 1);
    if (auto* o = dynamic_cast<Object*>(e.get())) {
      // The stored object has no Fs and is named from the top of the tree, so the caller gets a
      // copy bound to this remote and named under prefix.
      out.push_back(o->copyAs(prefix + leaf, shared_from_this()));
    } else {
      out.push_back(fs::NewDir(prefix + leaf, start_time_));
    }
  }
  return out;
}

void Fs::addUpload(fs::DirEntryPtr entry) {
  std::lock_guard<std::mutex> l(uploaded_mu_);
  uploaded_.AddEntry(std::move(entry));
}

// ---- directories ----

Error Fs::Mkdir(const Context& ctx, const std::string& dir) {
  Error err;
  auto exit = logsetup::Trace(this, "dir=%q", dir);
  internal::Match m = internal::match(root_, dir, false);
  if (m.pattern == nullptr) {
    err = fs::ErrorDirNotFound();
  } else if (!m.pattern->canMkdir) {
    err = ErrorNoMkdirHere();
  } else if (m.pattern->isUpload) {
    // Directories in the upload area exist only in this Fs's memory; no request is sent and they
    // are gone when it is.
    addUpload(fs::NewDir(m.full, start_time_));
  } else {
    // Group 1 is the album title. An album that already exists counts as success, so repeating a
    // Mkdir is harmless.
    Result<AlbumPtr> album = getOrCreateAlbum(ctx, m.groups[1]);
    if (!album.ok()) err = album.error();
  }
  exit("err=%v", err);
  return err;
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  Error err;
  auto exit = logsetup::Trace(this, "dir=%q", dir);
  internal::Match m = internal::match(root_, dir, false);
  if (m.pattern == nullptr) {
    err = fs::ErrorDirNotFound();
  } else if (!m.pattern->canMkdir) {
    // canMkdir governs removal as well: what cannot be made here cannot be removed here.
    err = ErrorNoRmdirHere();
  } else if (m.pattern->isUpload) {
    std::lock_guard<std::mutex> l(uploaded_mu_);
    err = uploaded_.Prune({{m.full, true}});
  } else {
    Result<std::shared_ptr<Albums>> cache = listAlbums(ctx, false);
    if (!cache.ok()) {
      err = cache.error();
    } else {
      // Both outcomes are errors; they only tell an existing album, which the API cannot delete,
      // from a title that is not there.
      err = (*cache)->get(m.groups[1]) ? ErrorAlbumNotDeletable() : fs::ErrorDirNotFound();
    }
  }
  exit("err=%v", err);
  return err;
}

// ---- objects ----

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  auto exit = logsetup::Trace(this, "remote=%q", remote);
  // The object starts with only its path; readMetaData is what proves that it exists.
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  Error err = o->readMetaData(ctx);
  exit("err=%v", err);
  if (err) return err;
  return fs::ObjectPtr(o);
}

// Finds the item in the cheapest way available: nothing if already filled, a single GET if the
// leaf carries an id, and otherwise a listing of the parent directory. The last costs a full paged
// search for one file, so code that has a listing should keep using its objects.
Error Object::readMetaData(const Context& ctx) const {
  if (filled()) return Error();
  const size_t slash = remote_.rfind('/');
  // For "x/y/a.jpg" the parent is "x/y"; with no slash it is the empty path, meaning the root of
  // the remote.
  const std::string dir = trimSlashes(slash == std::string::npos ? std::string() : remote_.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? remote_ : remote_.substr(slash + 1);
  internal::Match m = internal::match(fs_->root_, remote_, true);
  if (m.pattern == nullptr) return fs::ErrorObjectNotFound();
  if (std::optional<std::string> id = internal::findFileID(leaf)) {
    rest::Opts opts{.Method = "GET", .Path = "/mediaItems/" + *id};
    api::MediaItem item;
    Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      return verdict(fs_->srv_->CallJSON(ctx, &opts, nullptr, &item));
    });
    if (err) return errors::Wrap(err, "couldn't get media item");
    // fill is not const, but the fields it writes are mutable, so this is allowed on a const
    // object.
    const_cast<Object*>(this)->fill(item);
    return Error();
  }
  Result<fs::DirEntries> entries = fs_->List(ctx, dir);
  if (!entries.ok()) {
    // A missing parent means a missing file; callers asking for an object should not see a
    // directory error.
    if (entries.error() == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
    return entries.error();
  }
  for (const auto& e : *entries) {
    auto* o = dynamic_cast<Object*>(e.get());
    // The full path must match the listed one. When two items share "a.jpg", the listing shows
    // both with ids, so asking for plain "a.jpg" ends in ErrorObjectNotFound.
    if (o == nullptr || o->remote_ != remote_) continue;
    url_ = o->url_;
    id_ = o->id_;
    bytes_ = o->bytes_;
    mod_time_ = o->mod_time_;
    mime_type_ = o->mime_type_;
    return Error();
  }
  return fs::ErrorObjectNotFound();
}

int64_t Object::Size() const {
  auto exit = logsetup::Trace(this, "");
  // Without ReadSize the answer is whatever is known, normally -1, because finding the size costs
  // an extra request per file. A size already read is returned at once.
  if (!fs_->opt_.ReadSize || bytes_ >= 0) return bytes_;
  // The interface passes no context, so these requests run under a fresh one and the caller's
  // cancellation does not reach them.
  Context ctx;
  if (Error err = readMetaData(ctx)) {
    fs::Debugf(this, "Size: Failed to read metadata: %v", err);
    return -1;
  }
  rest::Opts opts{.Method = "HEAD", .RootURL = internal::downloadURL(url_, mime_type_)};
  rest::CallResult res;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    res = fs_->srv_->Call(ctx, &opts);
    return verdict(res);
  });
  if (err) {
    fs::Debugf(this, "Reading size failed: %v", err);
    return bytes_;
  }
  const std::string length = res.resp->header.Get("Content-Length");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), v);
  // The whole header must be a number: "12a" stops at the "a" and is rejected, as are an empty
  // header and a value too large for int64. The size then stays unknown.
  if (ec != std::errc() || p != length.data() + length.size() || length.empty()) {
    fs::Debugf(this, "Reading size failed to parse Content_length %q: %v", length,
               gofmt::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", length));
  } else {
    bytes_ = v;
  }
  return bytes_;
}

Time Object::ModTime(const Context& ctx) {
  auto exit = logsetup::Trace(this, "");
  if (Error err = readMetaData(ctx)) {
    fs::Debugf(this, "ModTime: Failed to read metadata: %v", err);
    // The interface has no way to return an error here, so the current time stands in when the
    // item cannot be read.
    return Time::Now();
  }
  return mod_time_;
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  auto exit = logsetup::Trace(this, "");
  if (Error err = readMetaData(ctx)) {
    fs::Debugf(this, "Open: Failed to read metadata: %v", err);
    return err;
  }
  rest::Opts opts{.Method = "GET", .RootURL = internal::downloadURL(url_, mime_type_), .Options = options};
  rest::CallResult res;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    res = fs_->srv_->Call(ctx, &opts);
    return verdict(res);
  });
  if (err) return err;
  // The caller takes over the open body and must close it. The pacer's retries cover opening the
  // download, not reading from it afterwards.
  return fs::ReadCloserPtr(std::move(res.resp->body));
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  auto exit = logsetup::Trace(this, "src=%s", src->String());
  // The new object has only the path from src; Update sends the bytes and fills it. On failure the
  // object is dropped.
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  Error err = o->Update(ctx, in, src, options);
  if (err) return err;
  return fs::ObjectPtr(o);
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  Error err;
  auto exit = logsetup::Trace(this, "src=%s", src->String());
  // Every return goes through this, so the trace set up above logs the final error on each path.
  auto done = [&](Error e) {
    err = std::move(e);
    exit("err=%v", err);
    return err;
  };
  internal::Match m = internal::match(fs_->root_, remote_, true);
  if (m.pattern == nullptr || !m.pattern->canUpload) return done(ErrorNoUploadHere());
  std::string file_name, album_id;
  // The groups differ by pattern: in the upload area group 1 is the file name, while in an album
  // group 1 is the title and group 2 the file name. album_id stays empty for the upload area and
  // is then left out of the request.
  if (m.pattern->isUpload) {
    file_name = m.groups[1];
  } else {
    file_name = m.groups[2];
    // Makes the album if the title is new, so a file can be put without a Mkdir first. The
    // ownership check comes before the transfer, so a refused album costs no upload.
    Result<AlbumPtr> album = fs_->getOrCreateAlbum(ctx, m.groups[1]);
    if (!album.ok()) return done(album.error());
    if (!(*album)->IsWriteable) return done(ErrorAlbumNotOwned());
    album_id = (*album)->ID;
  }

  // The bytes, once: a stream cannot be sent again, so the transfer engine repeats the whole
  // transfer when this fails.
  rest::Opts up{.Method = "POST", .Path = "/uploads"};
  // The reader belongs to the caller, hence the deleter that does nothing. The pointer is valid
  // only during this call and must not be kept beyond it.
  up.Body = std::shared_ptr<io::Reader>(&in, [](io::Reader*) {});
  up.ExtraHeaders = {{"X-Goog-Upload-Protocol", "raw"}, {"X-Goog-Upload-File-Name", file_name}};
  std::string token;
  Error e = fs_->pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
    rest::CallResult res = fs_->srv_->Call(ctx, &up);
    if (res.err) return verdict(res);
    Result<std::string> body = rest::ReadBody(*res.resp);
    // The request succeeded but its reply broke off, so there is no failing status to judge by and
    // the error alone decides.
    if (!body.ok()) return {internal::shouldRetry(std::nullopt, body.error()), body.error()};
    token = *body;
    return {false, Error()};
  });
  if (e) return done(errors::Wrap(e, "couldn't upload file"));
  // The reply body is the token as plain text; surrounding whitespace must not end up in the next
  // request.
  token = std::string(strings::TrimSpace(token));
  if (token.empty()) return done(errors::New("empty upload token"));

  // The item. The token is not kept past this call: a failure here means the next try of the
  // transfer sends the bytes again.
  api::BatchCreateRequest req;
  req.AlbumID = album_id;
  req.NewMediaItems.push_back({.Description = "", .UploadToken = token});
  api::BatchCreateResponse result;
  rest::Opts create{.Method = "POST", .Path = "/mediaItems:batchCreate"};
  e = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    result = api::BatchCreateResponse{};
    return verdict(fs_->srv_->CallJSON(ctx, &create, &req, &result));
  });
  if (e) return done(errors::Wrap(e, "failed to create media item"));
  // One item was sent, so anything but one result cannot be matched to it. This check also makes
  // the [0] below valid.
  if (result.Results.size() != 1) return done(errors::New("bad response to BatchCreate wrong number of items"));
  const api::NewMediaItemResult& r = result.Results[0];
  // A batch call can succeed as a whole while its item fails, so the item's own code is checked
  // too; 0 means success. Code 3 with message "bad" reads "upload failed: bad (3)".
  if (r.StatusCode != 0) return done(Errorf("upload failed: %s (%d)", r.StatusMessage, r.StatusCode));
  // The object is usable straight away, without looking up the new item.
  fill(r.Item);
  // Album files can be found again by listing the album, but the upload area shows only what is
  // recorded here.
  if (m.pattern->isUpload) fs_->addUpload(copyAs(m.full, nullptr));
  return done(Error());
}

// Takes the item out of its album; the item itself stays in the library. Paths that are not album
// files, the upload area included, are refused.
Error Object::Remove(const Context& ctx) {
  internal::Match m = internal::match(fs_->root_, remote_, true);
  if (m.pattern == nullptr || !m.pattern->canUpload || m.pattern->isUpload) return ErrorRemoveOnlyFromAlbum();
  const std::string& title = m.groups[1];
  const std::string& file_name = m.groups[2];
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<Albums> cache, fs_->listAlbums(ctx, false));
  AlbumPtr album = cache->get(title);
  if (!album) return Errorf("couldn't file %q in album %q for delete", file_name, title);
  rest::Opts opts{.Method = "POST", .Path = "/albums/" + album->ID + ":batchRemoveMediaItems", .NoResponse = true};
  // id_ is sent as it stands, so the object must have been filled already, as those from a
  // listing, NewObject or Put are.
  api::BatchRemoveItems req{.MediaItemIDs = {id_}};
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(fs_->srv_->CallJSON(ctx, &opts, &req, nullptr));
  });
  if (err) return errors::Wrap(err, "couldn't delete item from album");
  return Error();
}

// ---- account ----

Result<std::string> Fs::fetchEndpoint(const Context& ctx, const std::string& key) {
  // Fetched anew on each call, through the client without a token.
  rest::Opts opts{.Method = "GET", .RootURL = internal::GetHosts().discovery};
  jsonw::Json doc;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    doc = jsonw::Json();
    return verdict(unauth_->CallJSON(ctx, &opts, nullptr, &doc));
  });
  if (err) return errors::Wrap(err, "couldn't read openID config");
  if (doc.is_object()) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return Errorf("couldn't find %q from openID config", key);
}

Result<std::map<std::string, std::string>> Fs::UserInfo(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(std::string url, fetchEndpoint(ctx, "userinfo_endpoint"));
  rest::Opts opts{.Method = "GET", .RootURL = url};
  jsonw::Json doc;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    doc = jsonw::Json();
    return verdict(srv_->CallJSON(ctx, &opts, nullptr, &doc));
  });
  if (!err && !doc.is_object()) err = errors::New("json: cannot unmarshal into map[string]string");
  std::map<std::string, std::string> out;
  if (!err) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // One value that is not a string fails the whole call: {"name":"A","verified":true} gives an
      // error naming the type boolean, not a map with only the name.
      if (!it.value().is_string()) {
        err = Errorf("json: cannot unmarshal %s into map value of type string", it.value().type_name());
        break;
      }
      out[it.key()] = it.value().get<std::string>();
    }
  }
  if (err) return errors::Wrap(err, "couldn't read user info");
  return out;
}

Error Fs::Disconnect(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(std::string url, fetchEndpoint(ctx, "revocation_endpoint"));
  // Asks the token source rather than the stored configuration, so the token revoked is the one
  // currently in use.
  ZX_ASSIGN_OR_RETURN(oauthutil::Token token, ts_->Token(ctx));
  jsonw::Json res;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    rest::Opts opts{.Method = "POST", .RootURL = url, .Secret = true};  // the form holds the token
    opts.MultipartParams = rest::Values{{"token", {token.AccessToken}}, {"token_type_hint", {"access_token"}}};
    res = jsonw::Json();
    return verdict(srv_->CallJSON(ctx, &opts, nullptr, &res));
  });
  if (err) return errors::Wrap(err, "couldn't revoke token");
  fs::Infof(this, "res = %s", jsonw::Marshal(res).value_or("<unprintable>"));
  return Error();
}

}  // namespace

// ---- NewFs and the configuration step ----

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // One base client serves both the plain and the authorised client, so they share its settings.
  std::shared_ptr<const fshttp::Doer> base = fshttp::NewClient(*fs::GetConfig());
  oauthutil::OAuthConfig config = internal::OAuthConfig(opt.ReadOnly);
  if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure Google Photos")};
  Result<oauthutil::AuthClient> client = oauthutil::NewClientWithBaseClient(name, m, config, base);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure Google Photos")};

  std::string root = fspath::Clean(path);
  root = trimSlashes(root);
  // The top of the tree is held as an empty root, whichever way it was written.
  if (root == "." || root == "/") root.clear();

  auto f = std::make_shared<Fs>(name, root, opt);
  f->unauth_ = rest::NewClient(base);
  f->srv_ = rest::NewClient(client->client);
  f->srv_->SetRoot(internal::GetHosts().api);
  f->srv_->SetErrorHandler(errorHandler);
  f->ts_ = client->ts;
  auto calc = std::make_shared<pacer::GoogleDrive>();
  // The pacing interval is fixed here for the life of the remote and applies across all of its
  // calls.
  calc->Update(pacer::MinSleep(internal::PacerMinSleep()), pacer::Burst(1));
  f->pacer_ = fs::NewPacer(calc);
  f->start_time_ = Time::Now();
  f->features_.ReadMimeType = true;
  f->features_.Fill(f.get());

  // The path may name a file. For "x/y.jpg" the root becomes "x" while "y.jpg" is looked up; if
  // found, the remote is returned rooted at the parent together with ErrorIsFile, so the result is
  // valid despite the error. This can cost a listing of the parent.
  if (internal::match(root, "", true).pattern != nullptr) {
    const size_t slash = root.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : root.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? root : root.substr(slash + 1);
    f->root_ = parent;
    if (f->NewObject(ctx, leaf).ok()) return {f, fs::ErrorIsFile()};
    // Any failed lookup, not just "not found", puts the full path back and treats it as a
    // directory.
    f->root_ = root;
  }
  return {f, Error()};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) {
    fs::Errorf(nullptr, "Couldn't parse config into struct: %v", err);
    return;
  }
  // ReadOnly must be parsed before this point because it selects the scope being granted. Offline
  // access asks Google for a refresh token, so the remote keeps working after the access token
  // expires.
  oauthutil::ConfigOrExit(ctx, "google photos", name, *m, internal::OAuthConfig(opt.ReadOnly),
                          {.auth_options = {oauthutil::AccessTypeOffline()}});
  const std::string notice =
      "\n*** IMPORTANT: All media items uploaded to Google Photos with zorvex\n"
      "*** are stored in full resolution at original quality.  These uploads\n"
      "*** will count towards storage in your Google Account.\n\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zorvex::backend::googlephotos
