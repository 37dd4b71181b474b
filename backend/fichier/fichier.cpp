/*
 * Presents a 1Fichier account, or one shared folder, as a remote file system over the service's
 * web API. Fs turns paths into folder IDs through a directory cache, for which it supplies
 * FindLeaf and CreateDir, and sends its requests through one client and pacer. Object wraps a file
 * record whose URL serves for download and removal, with a mutex because an update replaces the
 * record. An upload must ask for a node, send the stream and then end the upload, since the later
 * steps use the ID and host from the first. makeFs must set the client, pacer and cache before an
 * Fs is used.
 */
#include "backend/fichier/fichier.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "backend/fichier/api/api.h"
#include "backend/fichier/fichier_internal.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dircache/dircache.h"
#include "fs/dircache/idfs.h"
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

namespace zorvex::backend::fichier {

namespace internal {
namespace {
// A variable that is unset or empty leaves the default from Settings in place.
Settings initialSettings() {
  Settings s;
  // The end-to-end tests point the backend at a stand-in: its API root and web host.
  if (const char* v = std::getenv("ZORVEX_TEST_FICHIER_API"); v != nullptr && *v) s.api = v;
  if (const char* v = std::getenv("ZORVEX_TEST_FICHIER_WEB"); v != nullptr && *v) s.web = v;
  return s;
}
Guarded<Settings> g_settings{initialSettings()};
}  // namespace

Settings GetSettings() { return g_settings.Get(); }

// Replaces the settings as a whole. An Fs that already exists keeps the API root and minimum sleep
// it was built with, but listSharedFiles reads the web host anew on each call.
void SetSettings(Settings s) { g_settings.Set(std::move(s)); }

// One list of status codes serves JSON calls, uploads and downloads alike, so a change here
// affects all three.
bool shouldRetry(const httpclient::Response* resp, const Error& err) {
  static constexpr int kRetryCodes[] = {429, 500, 502, 503, 504, 509};
  return rest::ShouldRetryStatus(resp, err, kRetryCodes);
}

// Accepts one to ten ASCII letters or digits. The ranges are spelled out so that the result
// doesn't depend on the locale: "aB3" passes, while "a-3" fails at the dash.
bool validUploadID(std::string_view id) {
  if (id.empty() || id.size() > 10) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace internal

namespace {

// The ID is text because the directory cache works with string IDs; parseInt turns it into the
// number 0 when a request needs it.
constexpr const char* kRootID = "0";
constexpr int64_t kMaxUploadSize = 100'000'000'000;  // 10^11 bytes, the service's limit

const lookalike::Substitution& names() { return lookalike::Fichier(); }

// The local form of a name received from the service. Only a name holding a look-alike (all of
// them begin with the byte 0xEF or 0xE2 in UTF-8) can change; the others are kept without decoding.
std::string restored(std::string name) {
  // In valid UTF-8 these two bytes occur only as the first byte of a character, so the search
  // can't hit the middle of another one. A hit needn't be a look-alike: the euro sign also starts
  // with 0xE2 and merely takes the slower way through Restore.
  if (name.find_first_of("\xEF\xE2") == std::string::npos) return name;
  return names().Restore(name);
}

// An empty dir stands for the root and must not add a slash: "" and "a.txt" give "a.txt", while
// "docs" and "a.txt" give "docs/a.txt".
std::string joinPath(const std::string& dir, const std::string& leaf) {
  if (dir.empty()) return leaf;
  return dir + "/" + leaf;
}

// Takes decimal text with an optional minus sign and wants all of it used up. "12x" parses as 12
// but stops before the x, so it is an error, as are empty text and numbers beyond 64 bits.
Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return errors::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s));
  }
  return v;
}

// The caller's stream as a request body, not owned.
class BorrowedReader final : public io::Reader {
 public:
  explicit BorrowedReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  // Only a reference, so the shared_ptr that uploadFile makes around this reader doesn't prolong
  // the caller's stream. The stream must outlive the request.
  io::Reader& in_;
};

// Filled from the configuration by NewFs. A non-empty SharedFolder changes how the backend works:
// List then reads that folder, and the root path is dropped.
struct Options {
  std::string APIKey;
  std::string SharedFolder;
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(APIKey, "api_key"), ZX_FIELD(SharedFolder, "shared_folder"));
};

// Object needs the name before Fs is complete, since each refers to the other. Object members that
// use Fs are therefore defined after both classes.
class Fs;
using FsRef = std::shared_ptr<Fs>;

// Holds a counted reference to its Fs, so the client and pacer stay alive as long as an object can
// still be opened. The path is fixed at construction; the other details come from the current
// record.
class Object final : public fs::Object, public fs::IDer, public fs::MimeTyper {
 public:
  Object(FsRef f, std::string remote, api::File file)
      : fs_(std::move(f)), remote_(std::move(remote)), file_(std::move(file)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return record().Filename; }
  std::string ID() override { return record().URL; }
  std::string MimeType(const Context&) override { return record().ContentType; }
  int64_t Size() const override { return record().Size; }
  Time ModTime(const Context&) override {
    std::optional<Time> t = api::ParseDate(record().Date);
    // A record without a readable date, such as an entry of a shared folder, reports the current
    // time, so two calls can give different answers.
    return t ? *t : Time::Now();
  }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type type) override {
    if (type != hash::Whirlpool) return hash::ErrUnsupported();
    // Entries of a shared folder carry no checksum, so the answer there is empty text and not an
    // error.
    return record().Checksum;
  }
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Returns a copy so that the lock is held only for the copying. Callers can then make slow
  // requests with the result without blocking other readers.
  api::File record() const {
    std::lock_guard<std::mutex> l(mu_);
    return file_;
  }

 private:
  FsRef fs_;
  std::string remote_;
  mutable std::mutex mu_;  // guards file_: an update replaces it while others read it
  api::File file_;
};
using ObjectRef = std::shared_ptr<Object>;

// Must be owned by a shared_ptr, as makeFs arranges, because the listing and upload methods call
// shared_from_this to give objects their reference.
class Fs final : public fs::Fs,
                 public fs::PutUncheckeder,
                 public dircache::DirCacher,
                 public dircache::IDFs<Fs, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt)
      : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::Whirlpool); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return fs::ModTimeNotSupported; }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("1Fichier root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  // Makes no search for an existing file, so it can add a second one of the same name. Put does
  // that search first.
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions&) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, putUnchecked(ctx, in, src->Remote(), src->Size()));
    return fs::ObjectPtr(std::move(o));
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override;

  Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                              const std::string& leaf) override;
  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // One API call under the pacer, retried by the rule; the reply decoded into result.
  template <class Req, class Res>
  Error call(const Context& ctx, rest::Opts& opts, const Req* request, Res* result) {
    return rest::PacedJSON(ctx, *pacer_, *srv_, opts, request, result, internal::shouldRetry);
  }

  // The API calls.
  Result<api::FilesList> listFiles(const Context& ctx, int64_t folder);
  Result<api::FoldersList> listFolders(const Context& ctx, int64_t folder);
  Result<api::SharedFolderResponse> listSharedFiles(const Context& ctx, const std::string& id);
  Error deleteFile(const Context& ctx, const std::string& url);
  Result<api::GetTokenResponse> getDownloadToken(const Context& ctx, const std::string& url);
  Result<api::GetUploadNodeResponse> getUploadNode(const Context& ctx);
  Error uploadFile(const Context& ctx, io::Reader& in, int64_t size, const std::string& name,
                   const std::string& folder_id, const std::string& upload_id, const std::string& node);
  Result<api::EndFileUploadResponse> endUpload(const Context& ctx, const std::string& upload_id,
                                               const std::string& node);

  Result<fs::DirEntries> listDir(const Context& ctx, const std::string& dir);
  Result<ObjectRef> putUnchecked(const Context& ctx, io::Reader& in, const std::string& remote, int64_t size);
  Result<ObjectRef> findObject(const Context& ctx, const std::string& remote);

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  // Empty, like srv_ and pacer_, until makeFs sets it. The cache is given a reference to this Fs,
  // so it can only be made once the Fs exists.
  std::unique_ptr<dircache::DirCache> dir_cache_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- API calls ----

Result<api::FilesList> Fs::listFiles(const Context& ctx, int64_t folder) {
  rest::Opts opts{.Method = "POST", .Path = "/file/ls.cgi"};
  api::ListFilesRequest req{.FolderID = folder};
  api::FilesList r;
  if (Error err = call(ctx, opts, &req, &r)) return errors::Wrap(err, "couldn't list files");
  return r;
}

Result<api::FoldersList> Fs::listFolders(const Context& ctx, int64_t folder) {
  rest::Opts opts{.Method = "POST", .Path = "/folder/ls.cgi"};
  api::ListFolderRequest req{.FolderID = folder};
  api::FoldersList r;
  if (Error err = call(ctx, opts, &req, &r)) return errors::Wrap(err, "couldn't list folders");
  return r;
}

Result<api::SharedFolderResponse> Fs::listSharedFiles(const Context& ctx, const std::string& id) {
  // Shared folders are listed by the web host and not under the API root, hence the separate
  // RootURL.
  rest::Opts opts{.Method = "GET", .Path = "/dir/" + id, .RootURL = internal::GetSettings().web};
  opts.Parameters["json"] = {"1"};
  api::SharedFolderResponse r;
  // The null pointer has a type only so that the template can deduce Req; there is no request
  // record to send.
  if (Error err = call(ctx, opts, static_cast<const int*>(nullptr), &r)) {
    return errors::Wrap(err, "couldn't list files");
  }
  return r;
}

Error Fs::deleteFile(const Context& ctx, const std::string& url) {
  rest::Opts opts{.Method = "POST", .Path = "/file/rm.cgi"};
  // The request carries a list, so a single removal is sent as a list of one.
  api::RemoveFileRequest req{.Files = {api::RmFile{.URL = url}}};
  api::GenericOKResponse r;
  if (Error err = call(ctx, opts, &req, &r)) return errors::Wrap(err, "couldn't remove file");
  return Error();
}

Result<api::GetTokenResponse> Fs::getDownloadToken(const Context& ctx, const std::string& url) {
  // The answer is a download address (used once, at once): dumps do not show the exchange.
  rest::Opts opts{.Method = "POST", .Path = "/download/get_token.cgi", .Secret = true};
  api::DownloadRequest req{.URL = url, .Single = 1};
  api::GetTokenResponse r;
  if (Error err = call(ctx, opts, &req, &r)) return errors::Wrap(err, "couldn't list files");
  return r;
}

Result<api::GetUploadNodeResponse> Fs::getUploadNode(const Context& ctx) {
  rest::Opts opts{.Method = "GET", .Path = "/upload/get_upload_server.cgi", .ContentType = "application/json"};
  api::GetUploadNodeResponse r;
  if (Error err = call(ctx, opts, static_cast<const int*>(nullptr), &r)) {
    return errors::Wrap(err, "didnt got an upload node");
  }
  return r;
}

Error Fs::uploadFile(const Context& ctx, io::Reader& in, int64_t size, const std::string& name,
                     const std::string& folder_id, const std::string& upload_id, const std::string& node) {
  // Checked before the stream is touched, so a bad ID fails while the caller's data is still
  // unread.
  if (!internal::validUploadID(upload_id)) return errors::New("Invalid UploadID");
  // Names go out in the service's form; restored does the reverse on names that come back.
  const std::string filename = names().Replace(name);
  // The request takes the length by address, so this local must live until the call below returns.
  int64_t length = size;
  rest::Opts opts{.Method = "POST",
                  .Path = "/upload.cgi",
                  .RootURL = node.empty() ? std::string() : "https://" + node,
                  .Body = std::make_shared<BorrowedReader>(in),
                  .NoResponse = true,
                  .ContentLength = &length};
  opts.Parameters["id"] = {upload_id};
  // The target folder travels as a form field next to the file, while the upload ID is a URL
  // parameter.
  opts.MultipartParams = rest::Values{{"did", {folder_id}}};
  opts.MultipartContentName = "file[]";
  opts.MultipartFileName = filename;
  // Sent once: the stream can be read only once.
  Error err = rest::PacedJSON(ctx, *pacer_, *srv_, opts, static_cast<const int*>(nullptr), static_cast<int*>(nullptr),
                              internal::shouldRetry, true);
  if (err) return errors::Wrap(err, "couldn't upload file");
  return Error();
}

Result<api::EndFileUploadResponse> Fs::endUpload(const Context& ctx, const std::string& upload_id,
                                                 const std::string& node) {
  // The same check as in uploadFile, repeated because this method also puts the ID it is given
  // into a URL.
  if (!internal::validUploadID(upload_id)) return errors::New("Invalid UploadID");
  rest::Opts opts{.Method = "GET", .Path = "/end.pl", .RootURL = "https://" + node};
  opts.Parameters["xid"] = {upload_id};
  opts.ExtraHeaders["JSON"] = "1";
  api::EndFileUploadResponse r;
  if (Error err = call(ctx, opts, static_cast<const int*>(nullptr), &r)) {
    return errors::Wrap(err, "couldn't finish file upload");
  }
  return r;
}

// ---- directories ----

// Names are compared in their restored (local) form: the form listings show and callers use.
Result<std::optional<std::string>> Fs::FindLeaf(const Context& ctx, const std::string& parent_id,
                                                const std::string& leaf) {
  ZX_ASSIGN_OR_RETURN(int64_t folder, parseInt(parent_id));
  ZX_ASSIGN_OR_RETURN(api::FoldersList r, listFolders(ctx, folder));
  for (const api::Folder& f : r.SubFolders) {
    // The first match wins if the service holds several folders of one name. The ID goes back as
    // text, the form the cache keeps.
    if (restored(f.Name) == leaf) return std::optional<std::string>(std::to_string(f.ID));
  }
  // An empty optional inside a successful result means the folder doesn't exist; a failed request
  // comes back as an error instead.
  return std::optional<std::string>();
}

Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  ZX_ASSIGN_OR_RETURN(int64_t folder, parseInt(parent_id));
  rest::Opts opts{.Method = "POST", .Path = "/folder/mkdir.cgi"};
  // The name is converted here, so leaf must be in the local form. FindLeaf later finds the folder
  // by restoring the name the service lists.
  api::MakeFolderRequest req{.Name = names().Replace(leaf), .FolderID = folder};
  api::MakeFolderResponse r;
  if (Error err = call(ctx, opts, &req, &r)) return errors::Wrap(err, "couldn't create folder");
  // The ID of the new folder, in the same text form FindLeaf returns, so that it can serve as a
  // parent ID in the next call.
  return std::to_string(r.FolderID);
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  // Only the ordinary mode goes through the directory cache; a shared folder is read with one
  // request, without folder IDs.
  if (opt_.SharedFolder.empty()) return listDir(ctx, dir);
  ZX_ASSIGN_OR_RETURN(api::SharedFolderResponse shared, listSharedFiles(ctx, opt_.SharedFolder));
  fs::DirEntries entries;
  const FsRef self = shared_from_this();
  for (const api::SharedFile& s : shared) {
    // A shared entry supplies just a name, size and link. The other members keep their defaults,
    // which is why such objects have no checksum or date.
    api::File file{.Filename = s.Filename, .Size = s.Size, .URL = s.Link};
    entries.push_back(std::make_shared<Object>(self, s.Filename, std::move(file)));
  }
  return entries;
}

Result<fs::DirEntries> Fs::listDir(const Context& ctx, const std::string& dir) {
  // The false arguments ask for a look-up without creating anything, so listing a missing
  // directory fails and doesn't make it. The root must be found before directories below it.
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string dir_id, dir_cache_->FindDir(ctx, dir, false));
  ZX_ASSIGN_OR_RETURN(int64_t folder, parseInt(dir_id));
  ZX_ASSIGN_OR_RETURN(api::FilesList files, listFiles(ctx, folder));
  ZX_ASSIGN_OR_RETURN(api::FoldersList folders, listFolders(ctx, folder));
  fs::DirEntries entries;
  entries.reserve(files.Items.size() + folders.SubFolders.size());
  const FsRef self = shared_from_this();
  for (api::File& file : files.Items) {
    // The restored name is written back to the record, so that String and the last part of the
    // remote agree.
    file.Filename = restored(file.Filename);
    std::string remote = joinPath(dir, file.Filename);
    entries.push_back(std::make_shared<Object>(self, std::move(remote), std::move(file)));
  }
  for (const api::Folder& f : folders.SubFolders) {
    std::optional<Time> created = api::ParseDate(f.CreateDate);
    // One folder with an unreadable date fails the whole listing. Files are more lenient: their
    // date is parsed only in ModTime, which has a fallback.
    if (!created) return errors::Errorf("parsing time %q as \"2006-01-02 15:04:05\": cannot parse", f.CreateDate);
    const std::string remote = joinPath(dir, restored(f.Name));
    const std::string id = std::to_string(f.ID);
    // Remembers the ID under the full path, so a later visit to this folder can do without listing
    // its parent.
    dir_cache_->Put(remote, id);
    entries.push_back(fs::NewDir(remote, *created)->SetID(id));
  }
  return entries;
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string dir_id, dir_cache_->FindDir(ctx, dir, false));
  ZX_ASSIGN_OR_RETURN(int64_t folder, parseInt(dir_id));
  rest::Opts opts{.Method = "POST", .Path = "/folder/rm.cgi"};
  api::RemoveFolderRequest req{.FolderID = folder};
  api::GenericOKResponse r;
  if (Error err = call(ctx, opts, &req, &r)) return errors::Wrap(err, "couldn't remove folder");
  // Any status other than exactly "OK" is reported as a folder that isn't empty, whatever message
  // came with it.
  if (r.Status != "OK") return errors::New("Can't remove non-empty dir");
  // Done only after the service has confirmed the removal; otherwise the cache would go on handing
  // out the ID of a folder that is gone.
  dir_cache_->FlushDir(dir);
  return Error();
}

// ---- objects ----

Result<ObjectRef> Fs::findObject(const Context& ctx, const std::string& remote) {
  Result<dircache::PathID> where = dir_cache_->FindRootAndPath(ctx, remote, false);
  if (!where.ok()) {
    // A missing parent also means a missing object. Put relies on this translation: it takes
    // "object not found" as leave to upload, and the upload then creates the folders.
    if (where.error() == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
    return where.error();
  }
  ZX_ASSIGN_OR_RETURN(int64_t folder, parseInt(where->directory_id));
  ZX_ASSIGN_OR_RETURN(api::FilesList files, listFiles(ctx, folder));
  for (api::File& file : files.Items) {
    file.Filename = restored(file.Filename);
    // Both sides are in the local form, since the listed name has just been restored. With
    // duplicate names the first one listed is taken.
    if (file.Filename != where->leaf) continue;
    // Goes from the folder's ID back to its path, from which the object's remote is built. For a
    // file directly in the root the path is expected to be empty, and joinPath then adds no slash.
    std::optional<std::string> path = dir_cache_->GetInv(where->directory_id);
    if (!path) return errors::New("Cannot find dir in dircache");
    std::string full = joinPath(*path, file.Filename);
    return std::make_shared<Object>(shared_from_this(), std::move(full), std::move(file));
  }
  return fs::ErrorObjectNotFound();
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(ObjectRef o, findObject(ctx, remote));
  return fs::ObjectPtr(std::move(o));
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  Result<ObjectRef> existing = findObject(ctx, src->Remote());
  if (existing.ok()) {
    // Update swaps the record inside the existing object, so the same object is returned after its
    // content has been replaced.
    Error err = (*existing)->Update(ctx, in, src, options);
    if (err) return err;
    return fs::ObjectPtr(*existing);
  }
  // Any other failure leaves it open whether the file exists, and uploading then could create a
  // duplicate.
  if (existing.error() != fs::ErrorObjectNotFound()) return existing.error();
  return PutUnchecked(ctx, in, src, options);
}

Result<ObjectRef> Fs::putUnchecked(const Context& ctx, io::Reader& in, const std::string& remote, int64_t size) {
  // Both size checks come before the first request, so a refused upload leaves nothing on the
  // service. A size of exactly 10^11 bytes still passes.
  if (size > kMaxUploadSize) return errors::New("File too big, cant upload");
  if (size == 0) return fs::ErrorCantUploadEmptyFiles();
  ZX_ASSIGN_OR_RETURN(api::GetUploadNodeResponse node, getUploadNode(ctx));
  // Here the true argument creates missing parent folders. The node is requested first, so a
  // failure there leaves no new folders behind.
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, dir_cache_->FindRootAndPath(ctx, remote, true));
  ZX_RETURN_IF_ERROR(uploadFile(ctx, in, size, where.leaf, where.directory_id, node.ID, node.URL));
  ZX_ASSIGN_OR_RETURN(api::EndFileUploadResponse end, endUpload(ctx, node.ID, node.URL));
  // One stream was sent, so exactly one link must come back. The check also makes the access to
  // the first element below valid.
  if (end.Links.size() != 1) return errors::New("unexpected amount of files");
  const api::UploadedLink& link = end.Links[0];
  // The size in the record is the one the service reports, sent as digits in a string, and not the
  // size the caller announced.
  ZX_ASSIGN_OR_RETURN(int64_t stored, parseInt(link.Size));
  // The date is written in UTC, the zone listings are read in.
  api::File file{.Checksum = link.Whirlpool,
                 .Date = api::FormatDate(Time::Now().UTC()),
                 .Filename = restored(link.Filename),
                 .Size = stored,
                 .URL = link.Download};
  // The object keeps the remote the caller asked for, while its record holds the name, hash and
  // link from the reply.
  return std::make_shared<Object>(shared_from_this(), remote, std::move(file));
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  const int64_t size = src->Size();
  if (size < 0) return errors::New("refusing to update with unknown size");
  // The new content is uploaded before the old file is removed, so a failed upload leaves the old
  // file and this record as they were.
  ZX_ASSIGN_OR_RETURN(ObjectRef fresh, fs_->putUnchecked(ctx, in, remote_, size));
  // The record still holds the old URL at this point; swapping file_ earlier would delete the file
  // just uploaded.
  if (Error err = fs_->deleteFile(ctx, record().URL)) return errors::Wrap(err, "failed to remove old version");
  // Copied before mu_ is taken, so the locks of the two objects are never held together. The guard
  // then covers just the swap and none of the requests.
  api::File next = fresh->record();
  std::lock_guard<std::mutex> l(mu_);
  file_ = std::move(next);
  return Error();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  // FixRangeOption adjusts the options to the known size, so it needs a copy that may be changed.
  fs::OpenOptions options = options_in;
  const int64_t size = Size();
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: the service refuses such a range.
  if (size > 0 && fs::DecodeOpenRange(options, size).offset >= size) {
    // With a size of 100, an offset of 100 ends here with an empty reader, while 99 goes on to
    // fetch the last byte. An empty file skips this test.
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  // A fresh token is fetched for each Open because the address it yields serves one download only.
  ZX_ASSIGN_OR_RETURN(api::GetTokenResponse token, fs_->getDownloadToken(ctx, record().URL));
  rest::Opts opts{.Method = "GET", .RootURL = token.URL, .Options = options};
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp,
                      rest::PacedResponse(ctx, *fs_->pacer_, *fs_->srv_, opts, internal::shouldRetry));
  // The body is moved out and belongs to the caller from here on; the rest of the response is
  // dropped when this method returns.
  return fs::ReadCloserPtr(std::move(resp->body));
}

Error Object::Remove(const Context& ctx) { return fs_->deleteFile(ctx, record().URL); }

FsRef makeFs(const std::string& name, const std::string& root, const Options& opt,
             const std::shared_ptr<rest::Client>& srv, const std::shared_ptr<fs::Pacer>& pacer) {
  auto f = std::make_shared<Fs>(name, root, opt);
  f->srv_ = srv;
  f->pacer_ = pacer;
  // The service can hold several files of one name in a folder, which PutUnchecked makes use of.
  f->features_.DuplicateFiles = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  // The cache gets the Fs itself because it resolves unknown paths through FindLeaf and creates
  // folders through CreateDir.
  f->dir_cache_ = dircache::New(root, kRootID, *f);
  return f;
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // The root stays in the local form: look-ups compare restored names.
  std::string root = path;
  // The shared listing is a flat array without subfolders, so a root path has no use there.
  // Otherwise slashes are trimmed at both ends: "/a/b/" becomes "a/b", and "/" becomes empty.
  if (!opt.SharedFolder.empty()) {
    root.clear();
  } else {
    while (root.starts_with("/")) root.erase(0, 1);
    while (root.ends_with("/")) root.pop_back();
  }
  const internal::Settings settings = internal::GetSettings();
  // The pacer and the client are made once and handed to each Fs that makeFs builds here, so a
  // second one for the parent folder shares the same pacing.
  std::shared_ptr<fs::Pacer> pacer = fs::NewPacer(pacer::NewDefault(
      pacer::MinSleep(settings.min_sleep), pacer::MaxSleep(std::chrono::seconds(5)), pacer::DecayConstant(2)));
  auto srv = rest::NewClient(fshttp::NewClient(*fs::GetConfig()));
  // The key is set on the client, so the separate API calls don't have to add it.
  srv->SetRoot(settings.api).SetHeader("Authorization", "Bearer " + opt.APIKey);

  // Built on the full path first; rootOrFile can then use the factory to make another Fs on a
  // different directory.
  FsRef f = makeFs(name, root, opt, srv, pacer);
  // The root may name a file: then the remote is its parent.
  auto [chosen, err] =
      Fs::rootOrFile(ctx, f, root, [&](const std::string& dir) { return makeFs(name, dir, opt, srv, pacer); });
  return {chosen, err};
}

fs::RegInfo* Register() {
  // A static local is initialised once, even when threads race, so repeated calls register the
  // backend a single time and return the same pointer.
  static fs::RegInfo* info = [] {
    // Read during that first call, so the address in the help text doesn't follow later changes to
    // the settings.
    const std::string web = internal::GetSettings().web;
    return fs::Register({
        .Name = "fichier",
        .Description = "1Fichier",
        .NewFs = NewFs,
        .Config = [](const Context&, const std::string&, const configmap::MapperPtr&) {},
        .Options =
            {
                // Stored as it is given (no obscuring), but never shown or logged.
                {.Name = "api_key", .Help = "Your API Key, get it from " + web + "/console/params.pl",
                 .IsSecret = true},
                {.Name = "shared_folder",
                 .Help = "If you want to download a shared folder, add this parameter",
                 .Advanced = true},
            },
    });
  }();
  return info;
}

}  // namespace zorvex::backend::fichier
