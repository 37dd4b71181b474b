/*
 * Presents an OpenDrive account as a file system over the service's JSON API. NewFs logs in once,
 * and the session ID from that login goes with the later requests in their path, body or query. Fs
 * turns paths into folder IDs through its directory cache, and Object finds its own file by asking
 * for a name inside a folder ID. Requests run under a pacer, where one verdict function decides on
 * retries. An upload needs a fixed order: create an entry if the name is new, open, send chunks,
 * close, then set time and access and read the record back.
 */
#include "backend/opendrive/opendrive.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/opendrive/api/api.h"
#include "backend/opendrive/opendrive_internal.h"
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
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/rest/paced.h"
#include "fs/rest/rest.h"
#include "lib/concurrency/guarded.h"
#include "lib/lookalike/lookalike.h"
#include "lib/pacer/calculators.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::opendrive {

namespace internal {
namespace {
// The starting value may be replaced through the environment variable. NewFs reads the host when
// it sets up its client, so a later SetHosts reaches only remotes made after it.
Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_OPENDRIVE_API", &Hosts::api}})};
}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

// Fs::verdict asks this after each try. The status list is only part of the answer, since the
// error is handed on as well; resp may be null when a try brought no reply.
bool shouldRetry(const httpclient::Response* resp, const Error& err) {
  static constexpr int kRetryCodes[] = {400, 401, 408, 423, 429, 500, 502, 503, 504};
  return rest::ShouldRetryStatus(resp, err, kRetryCodes);
}

// NewFs installs this on the client, and makeFs shares that client, so a remote re-rooted at a
// file's parent reports errors in the same form.
Error errorHandler(httpclient::Response& resp) {
  // A record without a message says the status, as "Unknown <status>".
  api::ErrorRecord rec = rest::ErrorRecordOf<api::ErrorRecord>(resp, nullptr, &api::ErrorRecord::Code);
  if (rec.Message.empty()) rec.Message = "Unknown " + resp.status;
  return api::NewError(rec.Code, std::move(rec.Message));
}

}  // namespace internal

namespace {

// The ID under which the service knows the account's top folder. The directory caches start from
// it, and FindLeaf answers it without a request.
constexpr const char* kRootID = "0";

// The one table for both directions: Replace before a name is sent, restored() after one is
// received. A request that skipped Replace would miss names stored with look-alikes.
const lookalike::Substitution& names() { return lookalike::OpenDrive(); }

// The local form of a name received from the service. Only a name holding a look-alike (each
// begins with the byte 0xEF or 0xE2 in UTF-8) can change.
std::string restored(const std::string& name) {
  if (name.find_first_of("\xEF\xE2") == std::string::npos) return name;
  return names().Restore(name);
}

// An empty side adds no slash, so entries of the top directory get "a.txt" and not "/a.txt", while
// "docs" and "a.txt" give "docs/a.txt".
std::string joinPath(const std::string& dir, const std::string& leaf) {
  if (dir.empty()) return leaf;
  if (leaf.empty()) return dir;
  return dir + "/" + leaf;
}

// Reads the decimal size in a copy or move reply. The whole string has to be a number that fits:
// "120" gives 120, while "", "12x" and an overflowing value give 0.
int64_t parseSize(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A chunk of the upload buffer as a request body; a new one per try, so every try sends the
// chunk from its start.
class ChunkReader final : public io::Reader {
 public:
  // Keeps a view, not a copy: the upload buffer must stay alive and unchanged until the request is
  // over.
  explicit ChunkReader(std::span<const std::byte> chunk) : chunk_(chunk) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // The end is reported by a call of its own, after the last bytes. A chunk of 10 bytes read 4
    // at a time gives 4, 4 and 2, then EOF.
    if (pos_ >= chunk_.size()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), chunk_.size() - pos_);
    std::memcpy(p.data(), chunk_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::span<const std::byte> chunk_;
  size_t pos_ = 0;
};

// Password comes from the configuration in obscured form. NewFs puts the revealed text in its
// place before the Fs takes its copy, so Fs::opt_ holds the plain password and must stay out of
// logs.
struct Options {
  std::string UserName;
  std::string Password;
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(UserName, "username"), ZX_FIELD(Password, "password"));
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

// A file of the remote, known by its path relative to the root and by the service's file ID. It
// may exist before its ID is known: Put works with such an object until the entry is created. The
// shared fs_ keeps the Fs alive for as long as the object is.
class Object final : public fs::Object, public fs::IDer {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  std::string ID() override {
    std::lock_guard<std::mutex> l(mu_);
    return id_;
  }
  int64_t Size() const override {
    std::lock_guard<std::mutex> l(mu_);
    return size_;
  }
  // An object known only from a copy or a move has no time until it is looked up again.
  Time ModTime(const Context& ctx) override {
    {
      // The lock ends with this block because readMetaData takes the same mutex through
      // setMetaData; holding it across that call would deadlock, as std::mutex is not recursive.
      std::lock_guard<std::mutex> l(mu_);
      if (mod_time_) return *mod_time_;
    }
    if (Error err = readMetaData(ctx)) {
      // The interface leaves no room for an error here, so a failed look-up is logged and the
      // current time stands in.
      fs::Logf(remote_, "Failed to read metadata: %v", err);
      return Time::Now();
    }
    std::lock_guard<std::mutex> l(mu_);
    return mod_time_ ? *mod_time_ : Time::Now();
  }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type type) override {
    if (type != hash::MD5) return hash::ErrUnsupported();
    std::lock_guard<std::mutex> l(mu_);
    // Empty, and not an error, while only a copy or a move has filled the object, since their
    // replies carry no hash.
    return md5_;
  }
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Fills id, time, size and MD5 from a listing record.
  void setMetaData(const api::File& file) {
    // All four fields change under one lock, so a reader taking the mutex never sees the ID of one
    // record beside the size of another being written.
    std::lock_guard<std::mutex> l(mu_);
    id_ = file.FileID;
    mod_time_ = Time::Unix(file.DateModified);
    size_ = file.Size;
    md5_ = file.FileHash;
  }
  // Looks the object up by name; ErrorObjectNotFound when there is no such file.
  Error readMetaData(const Context& ctx);

  void setID(std::string id) {
    std::lock_guard<std::mutex> l(mu_);
    id_ = std::move(id);
  }
  void setSize(int64_t size) {
    std::lock_guard<std::mutex> l(mu_);
    size_ = size;
  }

 private:
  FsRef fs_;
  std::string remote_;
  // Guards the fields below: listings, look-ups and uploads may arrive from several tasks.
  mutable std::mutex mu_;
  // Empty means no entry is known yet; Put relies on this to decide whether to create one.
  std::string id_;
  // Unset, rather than zero, marks a time still to be fetched, so that a genuine time of 0 (1970)
  // is not looked up again on each call.
  std::optional<Time> mod_time_;
  std::string md5_;
  int64_t size_ = 0;
};
using ObjectRef = std::shared_ptr<Object>;

// The remote itself. It must be owned by a shared_ptr, because List and newObjectWithInfo call
// shared_from_this to give objects their owner. Set srv_, pacer_, session_ and dir_cache_ before
// use: the constructor leaves them empty, and NewFs and makeFs fill them.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::DirCacheFlusher,
                 public dircache::DirCacher,
                 public dircache::IDFs<Fs, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt)
      : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  // The service's times are whole seconds, so a finer precision would make equal files look
  // different.
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("OpenDrive root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  void DirCacheFlush() override { dir_cache_->ResetRoot(); }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return moveCopy(ctx, src, remote, false);
  }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override {
    return moveCopy(ctx, src, remote, true);
  }
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;

  Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                              const std::string& leaf) override;
  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // The pacer's verdict on one try: the retry rule, and the wait a 429 or 503 asks for.
  static pacer::PacedResult verdict(const rest::CallResult& r) {
    // Static, so that Object can use the same rule for its downloads and chunk uploads, which do
    // not go through call().
    const bool retry = internal::shouldRetry(r.resp.get(), r.err);
    // Only these two statuses are searched for a wait. If the reply names none, the plain verdict
    // below leaves the delay to the pacer.
    if (retry && r.resp && (r.resp->status_code == 429 || r.resp->status_code == 503)) {
      if (auto wait = rest::RetryAfterSeconds(*r.resp, std::chrono::seconds(300))) {
        return {true, pacer::RetryAfterError(r.err, *wait)};
      }
    }
    return {retry, r.err};
  }

  // One API call under the pacer, each try decided by the retry rule; the reply decoded into
  // result (nullptr: the reply is not read).
  template <class Req, class Res>
  Error call(const Context& ctx, rest::Opts& opts, const Req* request, Res* result) {
    // Callers that want no reply pass static_cast<int*>(nullptr): the type merely settles the
    // template argument, and the null sets NoResponse.
    if (result == nullptr) opts.NoResponse = true;
    return rest::PacedJSON(ctx, *pacer_, *srv_, opts, request, result, verdict);
  }

  // A call whose reply is a FolderList, decoded without a document tree.
  Error callFolderList(const Context& ctx, rest::Opts& opts, api::FolderList* result) {
    return rest::PacedDecoded(ctx, *pacer_, *srv_, opts, result, api::DecodeFolderList, verdict);
  }

  const std::string& session() const { return session_.SessionID; }
  Result<api::FolderList> listFolder(const Context& ctx, const std::string& folder_id);
  Result<ObjectRef> newObjectWithInfo(const Context& ctx, const std::string& remote, const api::File* file);
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  Result<fs::ObjectPtr> moveCopy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote, bool move);
  Error deleteFile(const Context& ctx, const std::string& id);
  // Prefix that turns a remote path into one counted from the account's top: root "Work" gives
  // "Work/", an empty root gives "".
  std::string rootSlash() const { return root_.empty() ? std::string() : root_ + "/"; }

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  // Written by the login in NewFs and copied by makeFs, so a re-rooted remote needs no second
  // login.
  api::UserSessionInfo session_;
  // Belongs to one Fs and is not shared by makeFs, because its paths are relative to that Fs's
  // root.
  std::unique_ptr<dircache::DirCache> dir_cache_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- folders ----

Result<api::FolderList> Fs::listFolder(const Context& ctx, const std::string& folder_id) {
  // The session travels in the path here, as it does in look-ups by name and in deletes; the POST
  // requests carry it in their bodies.
  rest::Opts opts{.Method = "GET", .Path = "/folder/list.json/" + session() + "/" + folder_id};
  api::FolderList r;
  ZX_RETURN_IF_ERROR(callFolderList(ctx, opts, &r));
  return r;
}

// Names are compared exactly, in their restored form, as the directory cache asks for them.
Result<std::optional<std::string>> Fs::FindLeaf(const Context& ctx, const std::string& parent_id,
                                                const std::string& leaf) {
  // The top folder has no parent to be listed in, so it answers for itself.
  if (parent_id == kRootID && leaf.empty()) return std::optional<std::string>(kRootID);
  Result<api::FolderList> r = listFolder(ctx, parent_id);
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get folder list");
  // With two folders of one name the first listed wins.
  for (const api::Folder& f : r->Folders) {
    if (restored(f.Name) == leaf) return std::optional<std::string>(f.FolderID);
  }
  // An empty optional says the listing worked but holds no such folder, which the caller can tell
  // apart from the error returned above.
  return std::optional<std::string>();
}

// The four public flags keep their default 0 in the request. The returned ID is what later
// requests address the folder by.
Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  rest::Opts opts{.Method = "POST", .Path = "/folder.json"};
  api::CreateFolder req{.SessionID = session(), .FolderName = names().Replace(leaf), .FolderSubParent = parent_id};
  api::CreateFolderResponse r;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &req, &r));
  return r.FolderID;
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string dir_id, dir_cache_->FindDir(ctx, dir, false));
  Result<api::FolderList> r = listFolder(ctx, dir_id);
  if (!r.ok()) return errors::Wrap(r.error(), "failed to get folder list");
  fs::DirEntries entries;
  entries.reserve(r->Folders.size() + r->Files.size());
  for (const api::Folder& f : r->Folders) {
    std::string remote = joinPath(dir, restored(f.Name));
    // Each sub-folder's ID is already in the listing; storing it spares a walk down to that folder
    // later. The key is the restored path, the form in which callers ask.
    dir_cache_->Put(remote, f.FolderID);
    entries.push_back(
        fs::NewDir(std::move(remote), Time::Unix(f.DateModified))->SetID(f.FolderID)->SetItems(f.ChildFolders));
  }
  const FsRef self = shared_from_this();
  for (const api::File& file : r->Files) {
    auto o = std::make_shared<Object>(self, joinPath(dir, restored(file.Name)));
    // The listing record fills the object completely, so listing a directory of 500 files needs no
    // look-up per file.
    o->setMetaData(file);
    entries.push_back(std::move(o));
  }
  return entries;
}

// Serves two callers: Rmdir passes check as true and gets an error if the folder holds files or
// folders, while Purge passes false and sends the remove request whatever the listing holds. A
// failed listing stops both.
Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  // The folder is always listed first, also for a purge, and a folder with anything in it is
  // refused in words of this service's own.
  return purgeDir(ctx, dir, [&](const std::string& dir_id) -> Error {
    ZX_ASSIGN_OR_RETURN(api::FolderList r, listFolder(ctx, dir_id));
    if (check && (!r.Files.empty() || !r.Folders.empty())) return errors::New("folder not empty");
    rest::Opts opts{.Method = "POST", .Path = "/folder/remove.json"};
    api::RemoveFolder req{.SessionID = session(), .FolderID = dir_id};
    return call(ctx, opts, &req, static_cast<int*>(nullptr));
  });
}

Result<fs::ObjectPtr> Fs::moveCopy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote,
                                   bool move) {
  // IDs mean something only to this service, so an object of another backend is answered with the
  // can't-move or can't-copy error instead of a request.
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, move ? "Can't move - not same remote type" : "Can't copy - not same remote type");
    return move ? fs::ErrorCantMove() : fs::ErrorCantCopy();
  }
  // Refreshes the source's ID and ends the operation early if the file is gone, before anything is
  // prepared at the destination.
  ZX_RETURN_IF_ERROR(s->readMetaData(ctx));
  // Names here differ by more than case or not at all. With root "Work", copying "a.txt" to
  // "A.txt" compares "work/a.txt" with itself and is refused. Full paths are used since the two
  // sides may have different roots. A move skips the test, so a rename that changes only case goes
  // on to the service.
  if (!move) {
    auto* src_fs = dynamic_cast<const Fs*>(s->Fs().get());
    const std::string src_path = (src_fs != nullptr ? src_fs->rootSlash() : std::string()) + s->Remote();
    const std::string dst_path = rootSlash() + remote;
    if (strings::ToLowerASCII(src_path) == strings::ToLowerASCII(dst_path)) {
      return errors::Errorf("Can't copy %q -> %q as are same name when lowercase", src_path, dst_path);
    }
  }
  ZX_ASSIGN_OR_RETURN(Created dst, createObject(ctx, remote));
  rest::Opts opts{.Method = "POST", .Path = "/file/move_copy.json"};
  // The leaf goes in the service form, as every other request sends names, so that a look-up of
  // the new name finds it.
  api::MoveCopyFile req{.SessionID = session(),
                        .SrcFileID = s->ID(),
                        .DstFolderID = dst.dir_id,
                        .Move = move ? "true" : "false",
                        .OverwriteIfExists = "true",
                        .NewFileName = names().Replace(dst.leaf)};
  api::MoveCopyFileResponse r;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &req, &r));
  // The reply gives an ID and a size only. Time and MD5 stay unset, and the first ModTime call
  // fetches both.
  dst.o->setID(r.FileID);
  dst.o->setSize(parseSize(r.Size));
  return fs::ObjectPtr(dst.o);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  // The new parent and the new leaf go in a single request, so moving "a/x" to "b/y" is not split
  // into a move and a rename.
  return dirMove(ctx, src_fs, src_remote, dst_remote, kRootID, [&](Fs&, const dircache::DirMoveIDs& ids) {
    rest::Opts opts{.Method = "POST", .Path = "/folder/move_copy.json"};
    api::MoveCopyFolder req{.SessionID = session(),
                            .FolderID = ids.src_id,
                            .DstFolderID = ids.dst_directory_id,
                            .Move = "true",
                            .NewFolderName = names().Replace(ids.dst_leaf)};
    api::MoveCopyFolderResponse r;
    Error err = call(ctx, opts, &req, &r);
    if (err) fs::Debugf(src_fs, "DirMove error %v", err);
    return err;
  });
}

// ---- objects ----

Result<ObjectRef> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const api::File* file) {
  // A listing record, when given, saves the request. Without one the name is looked up, and a
  // missing file comes back as ErrorObjectNotFound, which NewObject passes on.
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (file != nullptr) {
    o->setMetaData(*file);
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return o;
}

Error Fs::deleteFile(const Context& ctx, const std::string& id) {
  rest::Opts opts{.Method = "DELETE", .Path = "/file.json/" + session() + "/" + id};
  // Both pointers are null: no JSON body is sent and no reply is decoded, as session and file ID
  // in the path say it all.
  return call(ctx, opts, static_cast<const int*>(nullptr), static_cast<int*>(nullptr));
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, src->Remote()));
  // A file of that name is updated in place. Only a look-up that found nothing leads to a new
  // entry: after a failed one the name may well exist, and the clean-up below would remove it.
  if (Error err = c.o->readMetaData(ctx); err && err != fs::ErrorObjectNotFound()) return err;
  // Remembers whether the entry is this call's own, so that a failed upload over an existing file
  // never deletes that file.
  bool created = false;
  // The look-up fills the ID of an existing file; after ErrorObjectNotFound it is still empty.
  if (c.o->ID().empty()) {
    rest::Opts opts{.Method = "POST", .Path = "/upload/create_file.json"};
    api::CreateFile req{.SessionID = session(), .FolderID = c.dir_id, .FileName = names().Replace(c.leaf)};
    api::CreateFileResponse r;
    if (Error err = call(ctx, opts, &req, &r)) return errors::Wrap(err, "failed to create file");
    // Update reads the ID from the object to open the upload, so it has to be set first.
    c.o->setID(r.FileID);
    created = true;
  }
  if (Error err = c.o->Update(ctx, in, src, options)) {
    if (created) {
      // The empty entry made above would look like a stored file of size 0: remove it, also when
      // the caller's context is what ended the upload.
      if (Error rm = deleteFile(Context(), c.o->ID())) fs::Errorf(c.o, "Failed to remove the unfinished file: %v", rm);
    }
    return err;
  }
  return fs::ObjectPtr(c.o);
}

Error Object::readMetaData(const Context& ctx) {
  Result<dircache::PathID> where = fs_->dir_cache_->FindRootAndPath(ctx, remote_, false);
  if (!where.ok()) {
    // A missing parent folder means a missing file, so callers have one error to test for. Put
    // depends on it to tell "not there" from a look-up that failed.
    if (where.error() == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
    return where.error();
  }
  rest::Opts opts{.Method = "GET",
                  .Path = "/folder/itembyname.json/" + fs_->session() + "/" + where->directory_id};
  // The service compares with its own form of the name, hence Replace, the counterpart of
  // restored() in listings.
  opts.Parameters["name"] = {names().Replace(where->leaf)};
  api::FolderList r;
  if (Error err = fs_->callFolderList(ctx, opts, &r)) return errors::Wrap(err, "failed to get folder list");
  // The reply has the shape of a folder listing; a matching folder alone leaves Files empty and
  // counts as no file.
  if (r.Files.empty()) return fs::ErrorObjectNotFound();
  setMetaData(r.Files.front());
  return Error();
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  const int64_t size = src->Size();
  const Time mod_time = src->ModTime(ctx);
  // The size is declared when the upload is opened and also sets the buffer length, where a
  // negative value cast to size_t would become enormous.
  if (size < 0) return errors::New("can't upload files of unknown size");
  // One copy of the ID serves the open, chunk and close requests, so they all name the same file
  // even if the object's ID changes meanwhile.
  const std::string id = ID();
  const std::string& session = fs_->session();

  rest::Opts open_opts{.Method = "POST", .Path = "/upload/open_file_upload.json"};
  api::OpenUpload open_req{.SessionID = session, .FileID = id, .Size = size};
  api::OpenUploadResponse opened;
  if (Error err = fs_->call(ctx, open_opts, &open_req, &opened)) return errors::Wrap(err, "failed to create file");

  // One buffer for the whole upload, no larger than the content.
  std::vector<std::byte> buf(static_cast<size_t>(std::min(size, internal::kChunkSize)));
  // At the top of each round offset + remain equals size. For a content of two and a half chunks
  // of length C the offsets are 0, C and 2C, and the last chunk is C/2 long. With size 0 the loop
  // is skipped, and the upload is just opened and closed.
  int64_t offset = 0, remain = size;
  for (int chunk_no = 0; remain > 0; chunk_no++) {
    const int64_t chunk = std::min(remain, internal::kChunkSize);
    remain -= chunk;
    fs::Debugf(this, "Uploading chunk %d, size=%d, remain=%d", chunk_no, chunk, remain);
    const std::span<std::byte> data(buf.data(), static_cast<size_t>(chunk));
    // The source is read outside the pacer call, since it can be read only once; retries resend
    // the buffered bytes. The buffer is refilled only after the call has returned.
    if (io::IoResult r = io::ReadFull(in, data); r.err) return errors::Wrap(r.err, "failed to create file");
    api::UploadFileChunkReply reply;
    Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      // The options hold a pointer to this variable, so it must live until CallJSON returns.
      int64_t length = chunk;
      rest::Opts opts{.Method = "POST",
                      .Path = "/upload/upload_file_chunk.json",
                      .Body = std::make_shared<ChunkReader>(data),
                      .ContentLength = &length};
      opts.MultipartParams = rest::Values{{"session_id", {session}},
                                          {"file_id", {id}},
                                          {"temp_location", {opened.TempLocation}},
                                          {"chunk_offset", {std::to_string(offset)}},
                                          {"chunk_size", {std::to_string(chunk)}}};
      opts.MultipartContentName = "file_data";
      opts.MultipartFileName = remote_;
      // Clears what an earlier try may have decoded, so the check after the loop's call judges the
      // last reply alone.
      reply = {};
      return Fs::verdict(fs_->srv_->CallJSON(ctx, &opts, static_cast<const int*>(nullptr), &reply));
    });
    if (err) return errors::Wrap(err, "failed to create file");
    // The count is compared with this chunk, not with the running total: the second of two 5-byte
    // chunks must report 5, not 10.
    if (reply.TotalWritten != chunk) {
      return errors::Errorf("failed to create file: incomplete write of %d/%d bytes", reply.TotalWritten, chunk);
    }
    offset += chunk;
  }

  rest::Opts close_opts{.Method = "POST", .Path = "/upload/close_file_upload.json"};
  api::CloseUpload close_req{.SessionID = session, .FileID = id, .Size = size, .TempLocation = opened.TempLocation};
  api::CloseUploadResponse closed;
  if (Error err = fs_->call(ctx, close_opts, &close_req, &closed)) return errors::Wrap(err, "failed to create file");
  // The ID from the close reply has to be stored before the next two requests, which both read it
  // through ID().
  setID(closed.FileID);
  setSize(closed.Size);

  ZX_RETURN_IF_ERROR(SetModTime(ctx, mod_time));
  rest::Opts access_opts{.Method = "POST", .Path = "/file/access.json"};
  api::Permissions access{.SessionID = session, .FileID = ID(), .FileIsPublic = 0};
  ZX_RETURN_IF_ERROR(fs_->call(ctx, access_opts, &access, static_cast<int*>(nullptr)));
  // Comes last so that the object ends up with the time, size and MD5 the service actually
  // recorded.
  return readMetaData(ctx);
}

Error Object::SetModTime(const Context& ctx, Time t) {
  rest::Opts opts{.Method = "PUT", .Path = "/file/filesettings.json"};
  // Fractions of a second are dropped: 12.7 s is sent as "12", and the cached time below is cut
  // the same way, so it matches what a later listing would give.
  api::ModTimeFile req{.SessionID = fs_->session(), .FileID = ID(), .FileModificationTime = std::to_string(t.UnixSec())};
  Error err = fs_->call(ctx, opts, &req, static_cast<int*>(nullptr));
  std::lock_guard<std::mutex> l(mu_);
  mod_time_ = Time::Unix(t.UnixSec());
  return err;
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  fs::OpenOptions options = options_in;
  const int64_t size = Size();
  // Needs the size to settle the range, so it runs before the offset is examined. The changes go
  // to the local copy of the caller's options.
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: the service refuses such a range.
  if (size > 0 && fs::DecodeOpenRange(options, size).offset >= size) {
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  rest::Opts opts{.Method = "GET", .Path = "/download/file.json/" + ID(), .Options = options};
  opts.Parameters["session_id"] = {fs_->session()};
  Result<std::unique_ptr<httpclient::Response>> resp =
      rest::PacedResponse(ctx, *fs_->pacer_, *fs_->srv_, opts, Fs::verdict);
  if (!resp.ok()) return errors::Wrap(resp.error(), "failed to open file)");
  // Only the body leaves this method; the caller owns it and reads the content from it as it
  // arrives.
  return fs::ReadCloserPtr(std::move((*resp)->body));
}

Error Object::Remove(const Context& ctx) { return fs_->deleteFile(ctx, ID()); }

// Makes a remote with another root on the same login. Client and pacer are shared, so the delays
// learned by one hold for both, while features and directory cache are built anew. NewFs hands
// this to rootOrFile for a root that names a file.
FsRef makeFs(const std::string& name, const std::string& root, const FsRef& like) {
  auto f = std::make_shared<Fs>(name, root, like->opt_);
  f->srv_ = like->srv_;
  f->pacer_ = like->pacer_;
  f->session_ = like->session_;
  f->features_.CaseInsensitive = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  f->dir_cache_ = dircache::New(root, kRootID, *f);
  return f;
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // Slashes at both ends go, so "/a/b/" becomes "a/b" and "/" becomes the empty root; joinPath and
  // rootSlash count on that form.
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();
  if (opt.UserName.empty()) return {nullptr, errors::New("username not found")};
  if (!opt.Password.empty()) {
    Result<std::string> password = obscure::Reveal(opt.Password);
    if (!password.ok()) return {nullptr, errors::New("password could not revealed")};
    opt.Password = *password;
  }
  // Tested after revealing, so it catches both a password left out and one that reveals to
  // nothing.
  if (opt.Password.empty()) return {nullptr, errors::New("password not found")};

  auto f = std::make_shared<Fs>(name, root, opt);
  f->srv_ = rest::NewClient(fshttp::NewClient(*fs::GetConfig()));
  f->srv_->SetRoot(internal::GetHosts().api).SetErrorHandler(internal::errorHandler);
  // Waits between calls range from 10 milliseconds to 5 minutes.
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::minutes(5)), pacer::DecayConstant(1)));
  // Has to exist before rootOrFile below, whose look-ups go through it, and takes *f by reference,
  // so f is created first.
  f->dir_cache_ = dircache::New(root, kRootID, *f);

  // The login's bodies carry the password and the session ID: dumps do not show them.
  rest::Opts login{.Method = "POST", .Path = "/session/login.json", .Secret = true};
  api::Account account{.Username = opt.UserName, .Password = opt.Password};
  // The login runs under the same pacer and retry rule as other calls, which is why srv_ and
  // pacer_ are set above. Its reply is decoded straight into session_.
  if (Error err = f->call(ctx, login, &account, &f->session_)) {
    return {nullptr, errors::Wrap(err, "failed to create session")};
  }
  // Registered by value, because listings, look-ups and deletes put the ID into the path, where no
  // query key marks it.
  fshttp::AddSecretValue(f->session_.SessionID);
  fs::Debugf(nullptr, "Started a session for %q", opt.UserName);

  f->features_.CaseInsensitive = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());

  // The root may name a file: then the remote is its parent.
  auto [chosen, err] = Fs::rootOrFile(ctx, f, root, [&](const std::string& dir) { return makeFs(name, dir, f); });
  return {chosen, err};
}

fs::RegInfo* Register() {
  // A static local is initialised once, even with several threads calling, so repeated calls
  // return the same record and register nothing twice.
  static fs::RegInfo* info = [] {
    // The session ID rides in the query of downloads.
    fshttp::AddSecretQueryKeys({"session_id"});
    return fs::Register({
        .Name = "opendrive",
        .Description = "OpenDrive",
        .NewFs = NewFs,
        .Options =
            {
                {.Name = "username", .Help = "Username", .Required = true},
                {.Name = "password", .Help = "Password.", .Required = true, .IsPassword = true},
            },
    });
  }();
  return info;
}

}  // namespace zorvex::backend::opendrive
