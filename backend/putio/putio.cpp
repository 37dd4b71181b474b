/*
 * Connects the engine's file system interface to a put.io account, where folders and files are
 * known by number. A path is first turned into a parent folder ID and a leaf name through the
 * directory cache, which calls back into FindLeaf and CreateDir, and the request is then made with
 * those IDs. Account calls go through the API client, mostly under a shared pacer that repeats
 * what shouldRetry accepts, while uploads use the OAuth client directly and downloads a plain one.
 * An Object starts with no record and loads it on demand, and its reads, deletion and time change
 * depend on the ID in that record. NewFs and withRoot must fill the client, pacer and directory
 * cache before an Fs is used.
 */
#include "backend/putio/putio.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/putio/api/api.h"
#include "backend/putio/putio_internal.h"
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
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/rest/rest.h"
#include "lib/concurrency/guarded.h"
#include "lib/pacer/calculators.h"
#include "lib/readers/repeatable.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

// The built-in OAuth client: build settings (CMake ZORVEX_PUTIO_BUILTIN_CLIENT_ID and
// ZORVEX_PUTIO_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_PUTIO_BUILTIN_CLIENT_ID
#define ZORVEX_PUTIO_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_PUTIO_BUILTIN_CLIENT_SECRET
#define ZORVEX_PUTIO_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::putio {

namespace internal {
namespace {
// The environment is read once, when this global is initialised; later changes come only through
// SetHosts.
Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_PUTIO_API", &Hosts::api},
                                              {"ZORVEX_TEST_PUTIO_UPLOAD", &Hosts::upload}})};

// Standard base64 with "=" padding. "true" is one full group, "tru" giving "dHJ1", plus the single
// byte "e" giving "ZQ==", so the result is "dHJ1ZQ==". Empty input gives an empty string.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound is written as i + 2 < size because size - 2 would wrap round for inputs shorter than
  // two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter: a plain char may be signed, and a byte of 0x80 or above would then
    // spread sign bits over the whole 24-bit group.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over: its 8 bits fill two characters, the second padded with four zero bits. The
  // next branch has 16 bits, which fill three characters.
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}
}  // namespace

// Returns a copy, so a caller keeps a consistent set of hosts even if SetHosts runs meanwhile.
Hosts GetHosts() { return g_hosts.Get(); }

void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

// Built anew at each call from the current hosts, so a SetHosts made earlier takes effect. The
// secret is revealed only once and kept in a static.
oauthutil::OAuthConfig OAuthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_PUTIO_BUILTIN_CLIENT_ID;
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_PUTIO_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  const Hosts h = GetHosts();
  c.AuthURL = h.api + "/v2/oauth2/authenticate";
  c.TokenURL = h.api + "/v2/oauth2/access_token";
  c.RedirectURL = std::string(oauthutil::LocalhostRedirectURL);
  return c;
}

// Decides whether the pacer repeats a call. General retryable errors come first, then the
// service's status: 429 and 500 upwards are repeated, while 404 is not. An error with no
// ErrorResponse in its chain has status 0 and so fails the second test.
bool shouldRetry(const Error& err) {
  if (!err) return false;
  if (fserrors::ShouldRetry(err)) return true;
  const int status = api::ErrorStatus(err);
  return status == 429 || status >= 500;
}

// Tests only the last path segment, ignoring ASCII case: "Photos/Thumbs.DB" becomes "thumbs.db"
// and is refused, while "thumbs.db/a.txt" passes. The last name in the list really ends in a
// carriage return.
bool isDisallowedName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string leaf = strings::ToLowerASCII(slash == std::string::npos ? path : path.substr(slash + 1));
  return leaf == "desktop.ini" || leaf == "thumbs.db" || leaf == ".ds_store" || leaf == "icon\r";
}

// Builds the tus metadata header: pairs separated by commas, each a key, a space and a base64
// value. The encoding keeps commas, spaces and non-ASCII bytes in a file name from breaking the
// header.
std::string uploadMetadata(const std::string& leaf, const std::string& folder_id, const std::string& mod_time) {
  return gofmt::Sprintf("name %s,no-torrent %s,parent_id %s,updated-at %s", base64(leaf), base64("true"),
                        base64(folder_id), base64(mod_time));
}

}  // namespace internal

namespace {

// The account's top folder. IDs travel as text in the directory cache and as int64_t in the API
// client; toID and std::to_string convert between them.
constexpr const char* kRootID = "0";

// Text that is not a number gives -1 and not 0, since 0 would name the account's top folder and a
// delete or listing would then act on that.
int64_t toID(const std::string& s) {
  Result<int64_t> n = strconv::ParseInt(s);
  return n.ok() ? *n : -1;
}

// A borrowed stream as a request body.
class BorrowedReader final : public io::Reader {
 public:
  // The request owns its body through a unique_ptr, but a chunk must outlive the request so that a
  // retry can rewind it. This wrapper is what the request destroys; the reader behind it must stay
  // alive until the request is done.
  explicit BorrowedReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  io::Reader& in_;
};

// Declared ahead because Object holds a reference to its Fs, while Fs names Object in its base
// class list.
class Fs;
using FsRef = std::shared_ptr<Fs>;

// A file at a path relative to its Fs root. It holds a strong reference to the Fs, so the Fs lives
// as long as its objects do. ID gives an empty string and Size gives 0 until a record is set, by
// setFile directly or by readEntryAndSetMetadata.
class Object final : public fs::Object, public fs::MimeTyper, public fs::IDer {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  std::string ID() override {
    std::lock_guard<std::mutex> l(mu_);
    return file_ ? std::to_string(file_->ID) : std::string();
  }
  int64_t Size() const override {
    std::lock_guard<std::mutex> l(mu_);
    return file_ ? file_->Size : 0;
  }
  Time ModTime(const Context& ctx) override;
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  std::string MimeType(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Replaces the record and the time under one lock, so that no reader sees the new record with
  // the old time.
  void setFile(const api::File& f) {
    std::lock_guard<std::mutex> l(mu_);
    file_ = f;
    modtime_ = f.UpdatedAt;
  }
  // Hands out a copy, so callers can use the record without holding the lock.
  std::optional<api::File> file() const {
    std::lock_guard<std::mutex> l(mu_);
    return file_;
  }
  Result<api::File> readEntry(const Context& ctx);
  Error readEntryAndSetMetadata(const Context& ctx);
  std::string remotePath() const;

  FsRef fs_;
  std::string remote_;

 private:
  // Guards file_ and modtime_. It is not recursive: code holding it must not call ID, Size, file,
  // setFile or readEntryAndSetMetadata.
  mutable std::mutex mu_;
  // Empty until the record is loaded, and never emptied again afterwards, so a successful
  // readEntryAndSetMetadata means file() has a value.
  std::optional<api::File> file_;
  Time modtime_;
};
using ObjectRef = std::shared_ptr<Object>;

// One remote rooted at a path of the account. The constructor sets only the name and root; NewFs
// and withRoot supply the rest. It must be owned by a shared_ptr, because the methods that make
// objects call shared_from_this.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::DirCacheFlusher,
                 public fs::PutUncheckeder,
                 public fs::CleanUpper,
                 public fs::Abouter,
                 public dircache::DirCacher,
                 public dircache::IDFs<Fs, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root) : name_(std::move(name)), root_(std::move(root)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::CRC32); }
  std::string Name() const override { return name_; }
  // The service's time texts stop at whole seconds, so finer differences between two times mean
  // nothing.
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("Putio root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  Error Purge(const Context& ctx) override;
  void DirCacheFlush() override { dir_cache_->ResetRoot(); }
  Error CleanUp(const Context& ctx) override;
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMove(ctx, src, remote, "copy");
  }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return copyOrMove(ctx, src, remote, "move");
  }
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                              const std::string& leaf) override;
  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // Runs fn under the pacer with the retry rule.
  Error paced(const Context& ctx, const std::function<Error()>& fn) {
    // fn runs again on each retry, so it must build its request afresh and store its result only
    // on success. Callers therefore declare the result outside the lambda and assign it as the
    // last step.
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      Error err = fn();
      return {internal::shouldRetry(err), err};
    });
  }
  Error postForm(const Context& ctx, const std::string& path, const std::string& form) {
    // The request is built inside the lambda because Do consumes it, so each attempt needs its
    // own.
    return paced(ctx, [&] { return client_->Do(ctx, client_->NewRequest("POST", path, form)); });
  }
  Result<fs::ObjectPtr> copyOrMove(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                   const std::string& what);
  Result<std::string> createUpload(const Context& ctx, const std::string& leaf, int64_t size,
                                   const std::string& folder_id, Time mod_time);
  Result<int64_t> sendUpload(const Context& ctx, const std::string& location, int64_t size, io::Reader& in);
  Result<int64_t> transferChunk(const Context& ctx, const std::string& location, int64_t offset, io::ReadSeeker* chunk,
                                int64_t length);
  FsRef withRoot(const std::string& root) const;

  std::string name_;
  std::string root_;
  fs::Features features_;
  std::shared_ptr<api::Client> client_;
  // Shared with every Fs that withRoot makes from this one, so that they slow down together.
  std::shared_ptr<fs::Pacer> pacer_;
  // Built with a reference to its own Fs, which it asks for FindLeaf and CreateDir, so it can't be
  // shared between two Fs and must be created after the Fs itself.
  std::unique_ptr<dircache::DirCache> dir_cache_;
  // Used directly for uploads, which go to another host and need the reply's headers (the location
  // and the file ID), while the API client's Do hands back only a JSON body.
  std::shared_ptr<const fshttp::Doer> oauth_client_;
};

// Defined outside the class because the conversion to InfoPtr needs the complete Fs type.
fs::InfoPtr Object::Fs() const { return fs_; }

std::string joinRemote(const std::string& dir, const std::string& leaf) { return fspath::Join(dir, leaf); }

// ---- directories ----

Result<std::optional<std::string>> Fs::FindLeaf(const Context& ctx, const std::string& parent_id,
                                                const std::string& leaf) {
  // An empty leaf under the top folder means the top folder itself, and no request is needed.
  if (parent_id == kRootID && leaf.empty()) return std::optional<std::string>(kRootID);
  std::vector<api::File> children;
  Error err = paced(ctx, [&]() -> Error {
    Result<std::vector<api::File>> got = client_->List(ctx, toID(parent_id));
    if (!got.ok()) return got.error();
    children = std::move(*got);
    return Error();
  });
  if (err) {
    // A parent that no longer exists has no such child, so this is reported as "not found" (an
    // empty optional) and not as an error. Other failures must stay errors, or the caller could
    // take a folder for missing and create it.
    if (api::ErrorStatus(err) == 404) return std::optional<std::string>();
    return err;
  }
  for (const api::File& f : children) {
    // Names are compared exactly, case included. The first child with the name decides: a folder
    // gives its ID, a file gives ErrorNotAFile.
    if (f.Name != leaf) continue;
    if (!f.IsDir()) return fs::ErrorNotAFile();
    return std::optional<std::string>(std::to_string(f.ID));
  }
  return std::optional<std::string>();
}

// Returns the new folder's ID as text, the form the directory cache works with.
Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  api::File made;
  ZX_RETURN_IF_ERROR(paced(ctx, [&]() -> Error {
    Result<api::File> f = client_->CreateFolder(ctx, leaf, toID(parent_id));
    if (!f.ok()) return f.error();
    made = *f;
    return Error();
  }));
  return std::to_string(made.ID);
}

// Lists one folder by its ID. The false arguments mean that a missing root or folder is an error
// and is not created.
Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string dir_id, dir_cache_->FindDir(ctx, dir, false));
  std::vector<api::File> children;
  ZX_RETURN_IF_ERROR(paced(ctx, [&]() -> Error {
    Result<std::vector<api::File>> got = client_->List(ctx, toID(dir_id));
    if (!got.ok()) return got.error();
    children = std::move(*got);
    return Error();
  }));
  fs::DirEntries entries;
  const FsRef self = shared_from_this();
  for (const api::File& f : children) {
    std::string remote = joinRemote(dir, f.Name);
    if (f.IsDir()) {
      // Remembers the subfolder's ID, so that walking down into it needs no second listing of this
      // folder.
      dir_cache_->Put(remote, std::to_string(f.ID));
      entries.push_back(fs::NewDir(std::move(remote), f.UpdatedAt)->SetID(std::to_string(f.ID)));
      continue;
    }
    auto o = std::make_shared<Object>(self, std::move(remote));
    // The listing already holds the full record, so size, hash and time of a listed file need no
    // further request.
    o->setFile(f);
    entries.push_back(std::move(o));
  }
  return entries;
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  // Only when the root and dir are both empty does the path mean the account's top folder: root
  // "a" with dir "" is "a" and may be removed.
  if (fspath::Join(root_, dir).empty()) return errors::New("can't remove root directory");
  Result<std::string> id = dir_cache_->FindDir(ctx, dir, false);
  if (!id.ok()) return errors::Wrap(id.error(), "Rmdir");
  std::vector<api::File> children;
  if (Error err = paced(ctx, [&]() -> Error {
        Result<std::vector<api::File>> got = client_->List(ctx, toID(*id));
        if (!got.ok()) return got.error();
        children = std::move(*got);
        return Error();
      })) {
    return errors::Wrap(err, "Rmdir");
  }
  // The emptiness rule is kept here, by listing first; the delete request carries just the ID and
  // says nothing about contents.
  if (!children.empty()) return errors::New("directory not empty");
  Error err = paced(ctx, [&] { return client_->Delete(ctx, {toID(*id)}); });
  // Flushed even when the delete failed, since an error doesn't prove that the folder is still
  // there. The next use looks the ID up again.
  dir_cache_->FlushDir(dir);
  return err;
}

// Deletes the root folder by its ID in a single request, without walking through its contents. The
// cache is reset whether or not that succeeds.
Error Fs::Purge(const Context& ctx) {
  if (root_.empty()) return errors::New("can't purge root directory");
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  const std::string id = dir_cache_->RootID();
  Error err = paced(ctx, [&] { return client_->Delete(ctx, {toID(id)}); });
  dir_cache_->ResetRoot();
  return err;
}

// Copy and Move differ only in what, which is both the last part of the request path and the
// choice of the "can't do it" error that sends the engine to another way.
Result<fs::ObjectPtr> Fs::copyOrMove(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                     const std::string& what) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) return what == "copy" ? fs::ErrorCantCopy() : fs::ErrorCantMove();
  // Loads the source's record, without which ID() would be empty in the form below. A source that
  // is missing or is a folder stops here.
  ZX_RETURN_IF_ERROR(s->readEntryAndSetMetadata(ctx));
  // The true creates the destination's parent folders when they are missing.
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, dir_cache_->FindRootAndPath(ctx, remote, true));
  // The service would keep both files under the name: the engine copies by download and upload
  // instead, which replaces the old one.
  auto existing = std::make_shared<Object>(shared_from_this(), remote);
  // Uses readEntry and not readEntryAndSetMetadata, because the latter refuses folders: here a
  // folder with the name must count as taken too.
  Result<api::File> taken = existing->readEntry(ctx);
  if (taken.ok()) return what == "copy" ? fs::ErrorCantCopy() : fs::ErrorCantMove();
  // Only a definite "not found" lets the request go on; after another error the name might still
  // be in use.
  if (taken.error() != fs::ErrorObjectNotFound()) return taken.error();
  // The leaf is escaped because a name such as "a&b" would otherwise end the field early. The IDs
  // are plain numbers and need no escaping.
  const std::string form = "file_id=" + s->ID() + "&name=" + strings::QueryEscape(where.leaf) +
                           "&parent_id=" + where.directory_id;
  ZX_RETURN_IF_ERROR(postForm(ctx, "/v2/files/" + what, form));
  // Looks the file up at its new path, so the returned object has the record the service now
  // holds.
  return NewObject(ctx, remote);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* src = dynamic_cast<Fs*>(src_fs.get());
  if (src == nullptr) {
    fs::Debugf(src_fs, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  // Resolves both ends to IDs, using each side's own directory cache and root. A single move
  // request with the new parent and name then does the work, whatever the folder contains.
  ZX_ASSIGN_OR_RETURN(dircache::DirMoveIDs ids,
                      dircache::DirMove(ctx, src_fs, *src->dir_cache_, src->root_, src_remote, *dir_cache_, root_,
                                        dst_remote, kRootID, *this));
  const std::string form =
      "file_id=" + ids.src_id + "&name=" + strings::QueryEscape(ids.dst_leaf) + "&parent_id=" + ids.dst_directory_id;
  Error err = postForm(ctx, "/v2/files/move", form);
  // The source's cached IDs under this path no longer match the tree, so they go even if the
  // request reported an error.
  src->dir_cache_->FlushDir(src_remote);
  return err;
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  api::AccountInfo info;
  if (Error err = paced(ctx, [&]() -> Error {
        Result<api::AccountInfo> a = client_->Account(ctx);
        if (!a.ok()) return a.error();
        info = *a;
        return Error();
      })) {
    return errors::Wrap(err, "about failed");
  }
  fs::Usage u;
  u.Total = info.DiskSize;
  u.Used = info.DiskUsed;
  // Takes the service's own figure for free space and doesn't compute it as total minus used.
  u.Free = info.DiskAvail;
  return u;
}

Error Fs::CleanUp(const Context& ctx) {
  return paced(ctx, [&] { return client_->Do(ctx, client_->NewRequest("POST", "/v2/trash/empty")); });
}

// ---- objects ----

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  ZX_RETURN_IF_ERROR(o->readEntryAndSetMetadata(ctx));
  return fs::ObjectPtr(o);
}

std::string Object::remotePath() const { return fspath::Join(fs_->root_, remote_); }

// Fetches the record by parent ID and leaf name without storing it in the object. It accepts
// folders as well as files; the caller decides what to do with them.
Result<api::File> Object::readEntry(const Context& ctx) {
  Result<dircache::PathID> where = fs_->dir_cache_->FindRootAndPath(ctx, remote_, false);
  if (!where.ok()) {
    // A missing parent folder means a missing file, so callers have one error to test for.
    if (where.error() == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
    return where.error();
  }
  api::File found;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    jsonw::Json j;
    Error e = fs_->client_->Do(
        ctx, fs_->client_->NewRequest("GET", "/v2/files/" + where->directory_id + "/child?name=" + api::PathEscape(where->leaf)),
        &j);
    // Turned into ErrorObjectNotFound inside the call, with no retry, because Put and copyOrMove
    // compare against exactly that error.
    if (api::ErrorStatus(e) == 404) return {false, fs::ErrorObjectNotFound()};
    if (!e) {
      // The JSON library throws when "file" is absent or has the wrong type. Catching it here
      // turns a malformed reply into an ordinary Error.
      try {
        found = j.at("file").get<api::File>();
      } catch (const std::exception& ex) {
        e = errors::New(std::string("json: ") + ex.what());
      }
    }
    return {internal::shouldRetry(e), e};
  });
  if (err) return err;
  return found;
}

// Loads the record once; later calls return at the first line and don't refresh it. The object is
// left unchanged on failure, including when the path turns out to be a folder.
Error Object::readEntryAndSetMetadata(const Context& ctx) {
  if (file()) return Error();
  ZX_ASSIGN_OR_RETURN(api::File f, readEntry(ctx));
  if (f.IsDir()) return fs::ErrorNotAFile();
  setFile(f);
  return Error();
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (type != hash::CRC32) return hash::ErrUnsupported();
  if (Error err = readEntryAndSetMetadata(ctx)) return errors::Wrap(err, "failed to read hash from metadata");
  // file() has a value here because the load above succeeded.
  return file()->CRC32;
}

// The interface has no way to return an error here, so a failed load gives an empty type.
std::string Object::MimeType(const Context& ctx) {
  if (readEntryAndSetMetadata(ctx)) return std::string();
  return file()->ContentType;
}

Time Object::ModTime(const Context& ctx) {
  {
    // The inner block releases the lock before the load, which takes the same mutex and would
    // deadlock if it were still held.
    std::lock_guard<std::mutex> l(mu_);
    if (!modtime_.IsZero()) return modtime_;
  }
  if (Error err = readEntryAndSetMetadata(ctx)) {
    fs::Debugf(this, "Failed to read metadata: %v", err);
    // No error can be returned from here, so an unreadable time is logged and the current time
    // stands in. It is not stored, so the next call tries again.
    return Time::Now();
  }
  std::lock_guard<std::mutex> l(mu_);
  return modtime_;
}

// Needs a record that is already loaded, as it doesn't fetch one itself. The local time changes
// only after the service accepts the request.
Error Object::SetModTime(const Context& ctx, Time t) {
  const std::string id = ID();
  if (id.empty()) return fs::ErrorObjectNotFound();
  ZX_RETURN_IF_ERROR(fs_->client_->Do(
      ctx, fs_->client_->NewRequest("POST", "/v2/files/touch?file_id=" + id +
                                                "&updated_at=" + strings::QueryEscape(t.UTC().RFC3339()))));
  std::lock_guard<std::mutex> l(mu_);
  modtime_ = t;
  // Both copies of the time are kept equal, so ModTime and file() agree.
  if (file_) file_->UpdatedAt = t;
  return Error();
}

// Works in two paced steps: ask the API for a download URL, then fetch it. The ID must already be
// loaded, or the result is ErrorObjectNotFound.
Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  const std::string id = ID();
  if (id.empty()) return fs::ErrorObjectNotFound();
  // The range is adjusted to the file's size, so this is done on a copy and the caller's options
  // stay as they were.
  fs::OpenOptions options = options_in;
  const int64_t size = Size();
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: the service refuses such a range.
  if (size > 0 && fs::DecodeOpenRange(options, size).offset >= size) {
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  std::string url;
  ZX_RETURN_IF_ERROR(fs_->paced(ctx, [&]() -> Error {
    Result<std::string> u = fs_->client_->URL(ctx, toID(id), true);
    if (!u.ok()) return u.error();
    url = *u;
    return Error();
  }));
  // The URL authorises the download: it goes through the plain client, with no token.
  std::shared_ptr<fshttp::Client> plain = fshttp::NewClient(*fs::GetConfig());
  std::optional<httpclient::Response> resp;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    // Built anew for each attempt, since Do takes the request over. The URL is fetched once,
    // before this call, and reused by the retries.
    httpclient::Request req;
    req.method = "GET";
    req.url = url;
    req.header.Set("User-Agent", fs_->client_->UserAgent());
    std::map<std::string, std::string> headers;
    fs::OpenOptionAddHeaders(options, headers);
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    Result<httpclient::Response> r = plain->Do(ctx, std::move(req));
    if (!r.ok()) return {internal::shouldRetry(r.error()), r.error()};
    // Any 2xx passes, so both a full reply (200) and a partial one (206) are accepted.
    if (r->status_code < 200 || r->status_code > 299) {
      // Wrapped in the API's error type so that shouldRetry and the check after the call can read
      // the status: 503 is repeated, 403 is not. The unused body is closed before the next
      // attempt.
      Error e(std::make_shared<api::ErrorResponse>(r->status_code, r->status, "DownloadError"));
      if (r->body) r->body->Close().Ignore();
      return {internal::shouldRetry(e), e};
    }
    // Only the start of the reply is covered by the retries. The body is still unread and is
    // passed to the caller as a stream.
    resp = std::move(*r);
    return {false, Error()};
  });
  if (err) {
    const int status = api::ErrorStatus(err);
    // Marks client errors so that the layers above don't repeat them either. This includes 429,
    // which the pacer has by then already retried.
    if (status >= 400 && status <= 499) return fserrors::NoRetryError(err);
    return err;
  }
  return fs::ReadCloserPtr(std::move(resp->body));
}

// Opens a tus upload: it declares the total size and the metadata, and returns the Location at
// which the chunks are to be sent. No file bytes are sent yet.
Result<std::string> Fs::createUpload(const Context& ctx, const std::string& leaf, int64_t size,
                                     const std::string& folder_id, Time mod_time) {
  std::string location;
  ZX_RETURN_IF_ERROR(pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    httpclient::Request req;
    req.method = "POST";
    req.url = internal::GetHosts().upload + "/files/";
    req.header.Set("tus-resumable", "1.0.0");
    req.header.Set("upload-length", std::to_string(size));
    req.header.Set("upload-metadata", internal::uploadMetadata(leaf, folder_id, mod_time.RFC3339()));
    Result<httpclient::Response> r = oauth_client_->Do(ctx, std::move(req));
    if (!r.ok()) return {internal::shouldRetry(r.error()), r.error()};
    if (r->body) r->body->Close().Ignore();
    // Only 201 means that an upload was created. Another status, or an empty Location, ends the
    // call at once; only a failure of the request itself may be repeated.
    if (r->status_code != 201) {
      return {false, errors::Errorf("unexpected status code from upload create: %d", r->status_code)};
    }
    location = r->header.Get("Location");
    if (location.empty()) return {false, errors::New("empty location header from upload create")};
    return {false, Error()};
  }));
  return location;
}

// Sends one chunk at offset and returns the file ID from the reply, or 0 if the reply has none. A
// null chunk makes a PATCH with no body, which sendUpload uses for empty files.
Result<int64_t> Fs::transferChunk(const Context& ctx, const std::string& location, int64_t offset,
                                  io::ReadSeeker* chunk, int64_t length) {
  httpclient::Request req;
  req.method = "PATCH";
  req.url = location;
  req.header.Set("tus-resumable", "1.0.0");
  req.header.Set("upload-offset", std::to_string(offset));
  req.header.Set("content-type", "application/offset+octet-stream");
  if (chunk != nullptr) {
    // A failed attempt may have read part of the chunk, so each attempt starts again from its
    // first byte.
    ZX_RETURN_IF_ERROR(chunk->Seek(0, 0).error());
    req.body = std::make_unique<BorrowedReader>(*chunk);
    req.content_length = length;
  }
  ZX_ASSIGN_OR_RETURN(httpclient::Response r, oauth_client_->Do(ctx, std::move(req)));
  if (r.body) r.body->Close().Ignore();
  // This error holds the number only as text and is not an ErrorResponse, so the status rule in
  // shouldRetry doesn't apply to it.
  if (r.status_code != 204) return errors::Errorf("unexpected status code while transferring chunk: %d", r.status_code);
  const std::string id = r.header.Get("putio-file-id");
  if (id.empty()) return int64_t{0};
  return strconv::ParseInt(id);
}

// Sends the bytes in order, one chunk after another, and returns the ID found in the last reply.
// The upload must have been created with the same size.
Result<int64_t> Fs::sendUpload(const Context& ctx, const std::string& location, int64_t size, io::Reader& in) {
  int64_t file_id = 0;
  // The loop below would not run for size 0, so no request would be sent and no file ID received.
  // A single PATCH with no body takes its place, tried once.
  if (size == 0) {
    fs::Debugf(this, "Sending zero length chunk");
    ZX_RETURN_IF_ERROR(pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
      Result<int64_t> id = transferChunk(ctx, location, 0, nullptr, 0);
      if (!id.ok()) return {internal::shouldRetry(id.error()), id.error()};
      file_id = *id;
      return {false, Error()};
    }));
    return file_id;
  }
  // One buffer for the whole upload: it holds the chunk in flight, so a retry sends it again.
  std::vector<std::byte> buf;
  // A file smaller than a chunk reserves only its own size.
  buf.reserve(static_cast<size_t>(std::min(size, internal::kChunkSize)));
  for (int64_t offset = 0; offset < size;) {
    // The last chunk is whatever remains: with a chunk size of 10 and a size of 25, the lengths
    // are 10, 10 and 5 at offsets 0, 10 and 20.
    const int64_t length = std::min(internal::kChunkSize, size - offset);
    // Takes up to length bytes from in, which can't be rewound itself, and keeps them in buf for a
    // retry. The next chunk goes on where this one stopped reading.
    readers::RepeatableReader chunk(in, std::move(buf), length);
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      fs::Debugf(this, "Sending chunk. start: %d length: %d", offset, length);
      Result<int64_t> id = transferChunk(ctx, location, offset, &chunk, length);
      if (!id.ok()) return {internal::shouldRetry(id.error()), id.error()};
      file_id = *id;
      return {false, Error()};
    });
    if (err) return err;
    // Gets the storage back from the finished chunk; buf was moved from, and the next round would
    // otherwise have to allocate again.
    buf = chunk.TakeBuffer();
    offset += length;
  }
  return file_id;
}

// Uploads without looking for a file of the same name, so a second one can arise; Update relies on
// this. The order is fixed: parent folder, upload location, bytes, then the new file's record.
Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions&) {
  const int64_t size = src->Size();
  const std::string remote = src->Remote();
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, dir_cache_->FindRootAndPath(ctx, remote, true));
  ZX_ASSIGN_OR_RETURN(std::string location, createUpload(ctx, where.leaf, size, where.directory_id, src->ModTime(ctx)));
  ZX_ASSIGN_OR_RETURN(int64_t file_id, sendUpload(ctx, location, size, in));
  // Only the last chunk's answer names the new file; without it nothing shows the upload was
  // stored, and ID 0 would be the account's top folder.
  if (file_id <= 0) return errors::New("upload finished without a file id");
  api::File f;
  ZX_RETURN_IF_ERROR(paced(ctx, [&]() -> Error {
    // The upload yields only an ID, so the full record is fetched to give the object its size,
    // hash and time.
    Result<api::File> got = client_->Get(ctx, file_id);
    if (!got.ok()) return got.error();
    f = *got;
    return Error();
  }));
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  o->setFile(f);
  return fs::ObjectPtr(o);
}

// An existing file is updated in place and the same object is returned. Only ErrorObjectNotFound
// leads to a plain upload; another error, such as a folder with that name, is passed on with
// nothing sent.
Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  Result<fs::ObjectPtr> existing = NewObject(ctx, src->Remote());
  if (existing.ok()) {
    if (Error err = (*existing)->Update(ctx, in, src, options)) return err;
    return existing;
  }
  if (existing.error() == fs::ErrorObjectNotFound()) return PutUnchecked(ctx, in, src, options);
  return existing.error();
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) {
  if (internal::isDisallowedName(remotePath())) {
    fs::Logf(this, "File name disallowed - not uploading");
    return fs::ErrorNameNotStored();
  }
  // The new file is stored first (the service keeps duplicate names); the old one goes only once
  // it is, so a failed upload keeps it.
  const std::optional<api::File> old = file();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr made, fs_->PutUnchecked(ctx, in, src, options));
  // The cast holds because PutUnchecked makes its result as an Object of this backend.
  auto* fresh = static_cast<Object*>(made.get());
  if (old) {
    // If this delete fails, both versions exist on the service and this object still describes the
    // old one.
    if (Error err = fs_->paced(ctx, [&] { return fs_->client_->Delete(ctx, {old->ID}); })) {
      return errors::Wrap(err, "failed to remove the old version after uploading the new one");
    }
  }
  // The object takes over the new file's ID, so later reads and deletes go to the new version.
  // PutUnchecked has set the record, so file() has a value.
  setFile(*fresh->file());
  return Error();
}

// Deletes by the loaded ID and doesn't look the path up, so an object with no record gives
// ErrorObjectNotFound.
Error Object::Remove(const Context& ctx) {
  const std::string id = ID();
  if (id.empty()) return fs::ErrorObjectNotFound();
  return fs_->paced(ctx, [&] { return fs_->client_->Delete(ctx, {toID(id)}); });
}

// Makes an Fs for another root of the same account. The clients and the pacer are shared, while
// the features are filled again and the directory cache is built anew, as both are tied to one
// particular Fs.
FsRef Fs::withRoot(const std::string& root) const {
  auto f = std::make_shared<Fs>(name_, root);
  f->client_ = client_;
  f->pacer_ = pacer_;
  f->oauth_client_ = oauth_client_;
  f->features_ = features_;
  f->features_.Fill(f.get());
  f->dir_cache_ = dircache::New(root, kRootID, *f);
  return f;
}

}  // namespace

// Surrounding slashes are dropped from the path, so "/a/b/" becomes "a/b" and "/" becomes the
// empty root, which stands for the account's top folder.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();
  const oauthutil::OAuthConfig config = internal::OAuthConfig();
  // Checked before a client is built, so a configuration without a usable OAuth client fails here
  // with its own error.
  if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure putio")};
  Result<oauthutil::AuthClient> client = oauthutil::NewClient(name, m, config);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure putio")};

  auto f = std::make_shared<Fs>(name, root);
  f->oauth_client_ = client->client;
  // The wait between calls stays within 10 milliseconds and 2 seconds.
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  f->client_ = std::make_shared<api::Client>(client->client, internal::GetHosts().api,
                                             fs::GetConfig()->UserAgent);
  f->features_.DuplicateFiles = true;
  f->features_.ReadMimeType = true;
  f->features_.CanHaveEmptyDirectories = true;
  // Must come after the three flags are set and before withRoot can run, since withRoot copies
  // these features.
  f->features_.Fill(f.get());
  f->dir_cache_ = dircache::New(root, kRootID, *f);

  // The root may name a file: then the remote is its parent. Any failure to find the file keeps
  // the remote on root.
  auto [chosen, err] = dircache::RootOrFile(
      ctx, f, *f->dir_cache_, root,
      [&](const std::string& dir) {
        // The candidate for the parent folder has its own directory cache. The pointer to it is
        // valid as long as the Fs beside it in the pair is alive.
        FsRef parent = f->withRoot(dir);
        return std::pair{parent, parent->dir_cache_.get()};
      },
      [&](Fs& parent, const std::string& leaf) -> Result<fs::ObjectPtr> {
        Result<fs::ObjectPtr> o = parent.NewObject(ctx, leaf);
        // Errors of every kind are reduced to "not found", which is what keeps the remote on the
        // original root.
        if (!o.ok()) return fs::ErrorObjectNotFound();
        return o;
      });
  return {chosen, err};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::ConfigOrExit(ctx, "putio", name, *m, internal::OAuthConfig(), {.offline = false});
}

fs::RegInfo* Register() {
  // A static local is initialised on the first call only, so repeated calls register the backend
  // once and return the same pointer.
  static fs::RegInfo* info = fs::Register({
      .Name = "putio",
      .Description = "Put.io",
      .NewFs = NewFs,
      .Config = Config,
  });
  return info;
}

}  // namespace zorvex::backend::putio
