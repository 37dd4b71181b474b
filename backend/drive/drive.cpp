/*
 * Serves a folder tree on Google Drive as a remote file system: paths are turned into file IDs
 * through a directory cache, and service calls run through a pacer that decides on retries. NewFs
 * reads the options, signs in and builds an Fs. Its list() is the common query under listings,
 * lookups and emptiness checks, and turns items into regular, document or link Objects. Objects
 * keep a shared pointer to their Fs and send reads and updates back through it. The API hosts, the
 * scopes and the document formats are state of the whole process, not of one remote.
 */
#include "backend/drive/drive.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "backend/drive/api/api.h"
#include "backend/drive/drive_internal.h"
#include "fs/config_info.h"
#include "fs/env.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fshttp/ranged.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/walk/walk.h"
#include "lib/concurrency/guarded.h"
#include "lib/executor/executor.h"
#include "lib/concurrency/taskgroup.h"
#include "fs/dircache/dircache.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/jwt.h"
#include "fs/oauthutil/oauthutil.h"
#include "lib/pacer/calculators.h"
#include "lib/readers/readers.h"
#include "lib/readers/repeatable.h"
#include "lib/stdlog/stdlog.h"
#include "fs/config/ui.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/configstruct/configstruct.h"
#include "lib/strings/strings.h"

// The built-in OAuth client: build settings (CMake ZORVEX_DRIVE_BUILTIN_CLIENT_ID and
// ZORVEX_DRIVE_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_DRIVE_BUILTIN_CLIENT_ID
#define ZORVEX_DRIVE_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_DRIVE_BUILTIN_CLIENT_SECRET
#define ZORVEX_DRIVE_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::drive {

namespace internal {
namespace {
// The end-to-end tests run the program against the stand-in: they name its address in the
// environment (the API under "/api", uploads at the root; the OAuth endpoints come from the
// remote's token_url or the service account's token_uri).
Hosts initialHosts() {
  Hosts h;
  if (const char* v = std::getenv("ZORVEX_TEST_DRIVE_HOST"); v != nullptr && *v) {
    h.api = std::string(v) + "/api";
    h.upload = v;
  }
  return h;
}
Guarded<Hosts> g_hosts{initialHosts()};
// Set by SetScopes: the scopes asked for in place of the default.
Guarded<std::optional<std::vector<std::string>>> g_scopes;
}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

void SetScopes(std::vector<std::string> scopes) { g_scopes.Set(std::move(scopes)); }

// Hosts and scopes are read anew at each call, so SetHosts and SetScopes must run before the
// configuration is built; one already handed out does not change.
oauthutil::OAuthConfig OAuthConfig() {
  Hosts h = GetHosts();
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_DRIVE_BUILTIN_CLIENT_ID;
  // The secret is revealed on the first call and kept for the life of the process.
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_DRIVE_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::ManualCodeRedirectURL);
  c.Scopes = g_scopes.Get().value_or(std::vector<std::string>{h.scope_prefix + "drive"});
  return c;
}

// Splits at commas, trims blanks around each piece and puts the host's scope prefix in front.
// "drive.file, drive.readonly" gives two scopes, the second without its leading space; an empty
// setting gives the full "drive" scope. The last piece has no comma after it, so the loop ends
// after pushing it, not before.
std::vector<std::string> driveScopes(const std::string& scopes_in) {
  const std::string prefix = GetHosts().scope_prefix;
  std::string scopes = scopes_in.empty() ? "drive" : scopes_in;
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = scopes.find(',', i);
    std::string piece = scopes.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // For a piece of blanks alone the search gives npos, and erase(0, npos) empties the piece; the
    // trailing trim below then finds nothing and erases from 0.
    piece.erase(0, piece.find_first_not_of(" \t\r\n"));
    size_t e = piece.find_last_not_of(" \t\r\n");
    piece.erase(e == std::string::npos ? 0 : e + 1);
    out.push_back(prefix + piece);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Compares whole scopes with their prefix, so it expects the output of driveScopes and not the raw
// setting.
bool driveScopesContainsAppFolder(const std::vector<std::string>& scopes) {
  const std::string app = GetHosts().scope_prefix + "drive.appfolder";
  return std::find(scopes.begin(), scopes.end(), app) != scopes.end();
}

Error checkUploadChunkSize(fs::SizeSuffix cs) {
  const int64_t v = cs.value();
  // A power of two has a single bit set, so v & (v - 1) is 0 for it: 262144 passes, while 393216
  // (256 Ki + 128 Ki) leaves 262144 and is refused. Zero gets through here and is caught by the
  // minimum below.
  if (v < 0 || (v > 0 && (v & (v - 1)) != 0)) return errors::Errorf("%v isn't a power of two", cs.String());
  // The resumable protocol wants chunks in multiples of 256 KiB. A power of two that is at least
  // this large is such a multiple, so the two checks together are enough. They also keep the chunk
  // size above zero, which the loop in ResumableUpload::Upload needs to move forward.
  constexpr int64_t kMin = 256 << 10;
  if (v < kMin) return errors::Errorf("%s is less than %s", cs.String(), fs::SizeSuffix(kMin).String());
  return Error();
}

bool shouldRetry(const Error& err) {
  if (!err) return false;
  // General failures, such as those of the network, are judged first; the service's own replies
  // come after. Any 5xx is tried again whatever its reason.
  if (fserrors::ShouldRetry(err)) return true;
  if (const auto* g = err.As<api::GoogleError>()) {
    if (g->code() >= 500 && g->code() <= 599) return true;
    // For other codes the reason of the first item decides: a 403 for "userRateLimitExceeded" is
    // tried again, a 403 for missing permission is final.
    if (!g->items().empty()) {
      const std::string& r = g->items()[0].Reason;
      return r == "rateLimitExceeded" || r == "userRateLimitExceeded";
    }
  }
  return false;
}

std::string formatTime(Time t) {
  std::string s = t.RFC3339();  // "2006-01-02T15:04:05" then "Z" or "+hh:mm"
  // 19 is the length of "2006-01-02T15:04:05". The nanoseconds go in between that part and the
  // zone, padded to nine digits: 120 ms turns "2006-01-02T15:04:05Z" into
  // "2006-01-02T15:04:05.120000000Z". A shorter text is passed through, since the cut would fall
  // outside it.
  if (s.size() < 19) return s;
  return s.substr(0, 19) + gofmt::Sprintf(".%09d", t.Nanosecond()) + s.substr(19);
}


}  // namespace internal

namespace {

using internal::formatTime;

constexpr const char* kFolderType = api::kFolderMimeType;
// Used twice in NewFs: as the fallback list behind the user's own extensions, and to tell whether
// the user changed the setting.
constexpr const char* kDefaultExportExtensions = "docx,xlsx,pptx,svg";
// The service sends back just the fields asked for, so an api::File member that is not named here
// stays at its default after a listing, copy, move or upload. Code that needs another field must
// add it here or, as list() does for owners, spaces and quota, under an option.
constexpr const char* kPartialFields =
    "id,name,size,md5Checksum,trashed,modifiedTime,createdTime,mimeType,parents,webViewLink";
// The largest number of folders put into one query by a recursive listing; each adds an "in
// parents" term to the query text.
constexpr int kListRBatch = 50;

// Drive allows "/" inside a name, while here it separates path elements. Names coming in get this
// full-width form instead, and names going out are turned back.
const std::string kFullSlash = "\xEF\xBC\x8F";  // U+FF0F

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t i = 0;
  while ((i = s.find(from, i)) != std::string::npos) {
    s.replace(i, from.size(), to);
    // The search goes on behind the inserted text. Doubling backslashes depends on it: a search
    // from the same place would find the new backslash again and never end. For the same reason
    // the searched text must not be empty.
    i += to.size();
  }
  return s;
}

std::string joinPath(const std::string& dir, const std::string& leaf) {
  // The empty directory is the root of the remote, so its children have no leading slash: "" and
  // "a" give "a", "x" and "a" give "x/a".
  if (dir.empty()) return leaf;
  return dir + "/" + leaf;
}

}  // namespace

pacer::PacedResult verdict(Error err) {
  // The decision is taken while err still holds its value, before it is moved into the result.
  // This version knows nothing of the sign-in token; calls made through an Fs use Fs::verdict,
  // which adds that.
  bool retry = internal::shouldRetry(err);
  return {retry, std::move(err)};
}

namespace {

// A marker, not a failure: list() callbacks set it when another worker or the receiver has ended
// the listing. listRRunner compares against it so that it is not reported as the listing's error.
Error errListStopped() {
  static const Error e = errors::New("list stopped");
  return e;
}

struct ListRState;
class Fs;
using FsRef = std::shared_ptr<Fs>;

// A Drive file as an object: a regular (binary) file, a Google document seen through an export
// format, or a Google document seen as a link file.
class Object final : public fs::Object,
                     public fs::MimeTyper,
                     public fs::IDer,
                     public std::enable_shared_from_this<Object> {
 public:
  enum class Kind { kRegular, kDocument, kLink };

  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  // -1 while unknown, which is how a document starts; regular and link files have their size from
  // the moment they are made.
  int64_t Size() const override { return bytes_.load(); }
  std::string ID() override { return id_; }
  std::string MimeType(const Context&) override { return mime_type_; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type type) override {
    // Documents and links answer MD5 with an empty text, meaning no hash is known, rather than
    // with an error. A regular file can do so too when its checksum was dropped or not sent.
    if (type != hash::MD5) return hash::ErrUnsupported();
    return kind_ == Kind::kRegular ? md5sum_ : std::string();
  }
  Time ModTime(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Fills the fields from an item.
  void fill(const api::File& item);
  Result<std::unique_ptr<httpclient::Response>> httpResponse(const Context& ctx, const std::string& url,
                                                             const std::string& method,
                                                             const fs::OpenOptions& options);
  Result<fs::ReadCloserPtr> open(const Context& ctx, const std::string& url, const fs::OpenOptions& options);
  Result<api::File> update(const Context& ctx, const api::File& meta, const std::string& mime_type, io::Reader& in,
                           const fs::ObjectInfoPtr& src);
  Result<fs::ReadCloserPtr> openRegular(const Context& ctx, const fs::OpenOptions& options);
  Result<fs::ReadCloserPtr> openDocument(const Context& ctx, const fs::OpenOptions& options);
  Result<fs::ReadCloserPtr> openLink(const fs::OpenOptions& options);
  Error updateRegular(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src);
  Error updateDocument(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src);
  void takeFields(const Object& o);
  // The export or link extension at the end of the path (empty for a regular file).
  std::string extension() const {
    // The part is cut by length and not searched for as a dot, so it is exactly what
    // newDocumentObject or newLinkObject appended.
    return ext_len_ > 0 && remote_.size() >= ext_len_ ? remote_.substr(remote_.size() - ext_len_) : std::string();
  }

  FsRef fs_;
  std::string remote_;
  Kind kind_ = Kind::kRegular;
  std::string id_;
  // Kept as the service's text and parsed on each ModTime call. It holds the creation time instead
  // when that option is set.
  std::string modified_date_;
  std::string mime_type_;
  // A document's size is learnt by a complete download, closed on another thread than the one
  // that lists.
  std::atomic<int64_t> bytes_{-1};
  // Where the bytes are read from: the media address for a regular file, the export address for a
  // document, empty for a link. openRegular may replace it with the older API's download address.
  std::string url_;
  std::string md5sum_;
  // True while the download address of the older API is still to be fetched; cleared once it is in
  // url_, so later opens reuse it.
  bool v2_download_ = false;
  std::string document_mime_type_;  // a document's own Google type
  size_t ext_len_ = 0;              // documents and links: the length of the appended extension
  std::string content_;             // a link file's bytes
};

using ObjectRef = std::shared_ptr<Object>;
using ListFn = std::function<bool(const api::File&)>;

class Fs final : public fs::Fs,
                 public fs::PutStreamer,
                 public fs::PutUncheckeder,
                 public fs::ListRer,
                 public fs::DirCacheFlusher,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::ChangeNotifier,
                 public fs::PublicLinker,
                 public fs::MergeDirser,
                 public fs::CleanUpper,
                 public fs::Abouter,
                 public dircache::DirCacher,
                 public std::enable_shared_from_this<Fs> {
 public:
  // Leaves the object half built: the service, the pacer and the directory cache are null until
  // the make step in NewFs fills them in. It must be owned by a shared_ptr, because new objects
  // are given shared_from_this().
  Fs(std::string name, std::string root, Options opt) : name_(std::move(name)), root_(std::move(root)), opt_(opt) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::milliseconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("Google drive root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Error ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    // A stream can have an unknown size. PutUnchecked takes a negative size as below any cutoff
    // that is not negative, and so sends it in one request instead of a resumable session.
    return Put(ctx, in, src, options);
  }
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  void DirCacheFlush() override { dir_cache_->ResetRoot(); }
  Error Purge(const Context& ctx) override;
  Error CleanUp(const Context& ctx) override;
  Error MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) override;
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<fs::Usage> About(const Context& ctx) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  void ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) override;
  void changeNotifyLoop(const fs::ChangeNotifyFunc& notify, const fs::PollIntervalChan& intervals);

  Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                              const std::string& leaf) override;
  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // ---- the core ----
  Result<bool> list(const Context& ctx, const std::vector<std::string>& dir_ids, const std::string& title,
                    bool directories_only, bool files_only, bool include_all, const ListFn& fn);
  Result<fs::DirEntryPtr> itemToDirEntry(const std::string& remote, const api::File& item);
  Result<fs::ObjectPtr> newObjectWithInfo(const std::string& remote, const api::File& item);
  Result<fs::ObjectPtr> newObjectWithExportInfo(const std::string& remote, const api::File& item,
                                                const std::string& ext, const std::string& export_name,
                                                const std::string& export_mime, bool is_document);
  ObjectRef newRegularObject(const std::string& remote, api::File item);
  Result<fs::ObjectPtr> newDocumentObject(const std::string& remote, const api::File& item, const std::string& ext,
                                          const std::string& export_mime);
  Result<fs::ObjectPtr> newLinkObject(const std::string& remote, const api::File& item, const std::string& ext,
                                      const std::string& export_mime);
  // An empty ext means the item was found under its own name. Otherwise ext is the part of the
  // asked path that Drive does not store.
  struct RemoteInfo {
    api::File item;
    std::string ext, export_name, export_mime;
    bool is_document = false;
  };
  Result<RemoteInfo> getRemoteInfoWithExport(const Context& ctx, const std::string& remote);
  // The export formats, fetched once per process.
  void fetchFormats(const Context& ctx);
  // Three states matter: is_document false for a type that is not exportable, is_document true
  // with an empty ext for a document that no configured extension fits, and both set for a usable
  // format.
  struct ExportFormat {
    std::string ext, mime;
    bool is_document = false;
  };
  ExportFormat findExportFormatByMimeType(const Context& ctx, const std::string& mime_type);
  std::string findImportFormat(const Context& ctx, const std::string& mime_type);
  std::string changeNotifyStartPageToken(const Context& ctx, Error* err);
  // top_id: the real ID of the "root" alias when the cache knows the top by its alias (empty
  // otherwise): the service names parents by their real IDs.
  std::string changeNotifyRunner(const Context& ctx, const fs::ChangeNotifyFunc& notify, const std::string& token,
                                 const std::string& top_id, Error* err);
  Result<api::File> createFileInfo(const Context& ctx, const std::string& remote, Time modtime);
  Result<api::File> upload(const Context& ctx, io::Reader& in, int64_t size, const std::string& content_type,
                           const std::string& file_id, const std::string& remote, const api::File& meta);
  Result<api::File> mediaUpload(const Context& ctx, const std::string& file_id, const api::File& meta,
                                io::Reader& in, const std::string& content_type);
  Error rmdir(const Context& ctx, const std::string& id, bool use_trash);
  Error listRRunner(const Context& ctx, ListRState& st);

  // The retry decision, and a token the service no longer takes is dropped so that the next try
  // fetches a new one.
  pacer::PacedResult verdict(Error err) {
    // The retry is given here although a 401 is final under the common rule. For a service account
    // ts_ is null, so the same reply goes to that rule instead.
    if (const auto* g = err.As<api::GoogleError>(); g && g->code() == 401 && ts_) {
      ts_->Invalidate();
      return {true, std::move(err)};
    }
    return drive::verdict(std::move(err));
  }

  const Options& opt() const { return opt_; }
  api::Service& svc() { return *svc_; }
  fs::Pacer& pacer() { return *pacer_; }
  bool hasV2() const { return v2_; }

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<api::Service> svc_;
  // Set from the options when the size limit for the older download API is not negative.
  bool v2_ = false;
  // The ID the directory cache starts from: the alias "root", a team drive's ID or a configured
  // folder. The alias is not what items name as their parent, which is why ListR and
  // changeNotifyLoop look up the real ID.
  std::string root_folder_id_;
  std::unique_ptr<dircache::DirCache> dir_cache_;
  std::unique_ptr<fs::Pacer> pacer_;
  std::vector<std::string> export_extensions_;
  // The types of the configured import extensions; when empty, uploads are stored as they are and
  // no document is created or updated.
  std::vector<std::string> import_mime_types_;
  bool is_team_drive_ = false;
  std::shared_ptr<oauthutil::TokenSource> ts_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- the pacer and the clients ----

std::unique_ptr<fs::Pacer> newPacer(const Options& opt) {
  // Every call makes its own calculator, so each Fs keeps its own pace, including the extra one
  // NewFs may build for a file's parent folder.
  auto c = std::make_shared<pacer::GoogleDrive>();
  c->Update(pacer::MinSleep(opt.PacerMinSleep.ns()), pacer::Burst(opt.PacerBurst));
  return fs::NewPacer(c);
}

// The token is requested for the scopes of the setting. With Impersonate set, it is asked for in
// that user's name through the token's subject, and calls then act as that user.
Result<std::shared_ptr<const fshttp::Doer>> getServiceAccountClient(const Options& opt, const std::string& creds) {
  Result<oauthutil::JWTConfig> jwt = oauthutil::JWTConfigFromJSON(creds, internal::driveScopes(opt.Scope));
  if (!jwt.ok()) return errors::Wrap(jwt.error(), "error processing credentials");
  if (!opt.Impersonate.empty()) jwt->Subject = opt.Impersonate;
  std::shared_ptr<const fshttp::Doer> base = fshttp::NewClient(*fs::GetConfig());
  return std::shared_ptr<const fshttp::Doer>(jwt->Client(oauthutil::ClientContext(base)));
}

struct Client {
  std::shared_ptr<const fshttp::Doer> doer;
  std::shared_ptr<oauthutil::TokenSource> ts;  // the remote's token; none for a service account
};

// Picks the identity in a fixed order: credentials given inline, then the service account file,
// then the remote's own OAuth token. The first two return without a token source, so Fs::verdict
// has nothing to invalidate for them.
Result<Client> createOAuthClient(const Options& opt, const std::string& name,
                                                             const configmap::MapperPtr& m) {
  std::string creds = opt.ServiceAccountCredentials;
  if (creds.empty() && !opt.ServiceAccountFile.empty()) {
    // The path may contain environment variables. It is read as binary so that the JSON reaches
    // the parser unchanged, and it is not opened at all when inline credentials are present.
    std::ifstream in(fs::ExpandEnv(opt.ServiceAccountFile), std::ios::binary);
    if (!in) {
      return errors::Wrap(errors::Errno(errno), "error opening service account credentials file");
    }
    std::stringstream ss;
    ss << in.rdbuf();
    creds = ss.str();
  }
  if (!creds.empty()) {
    auto c = getServiceAccountClient(opt, creds);
    if (!c.ok()) return errors::Wrap(c.error(), "failed to create oauth client from service account");
    return Client{*c, nullptr};
  }
  oauthutil::OAuthConfig config = internal::OAuthConfig();
  if (Error err = oauthutil::CheckClient(config, *m)) return errors::Wrap(err, "failed to create oauth client");
  Result<oauthutil::AuthClient> c = oauthutil::NewClient(name, m, config);
  if (!c.ok()) return errors::Wrap(c.error(), "failed to create oauth client");
  return Client{c->client, c->ts};
}

// Reads the hosts at the time of the call; a Service keeps the addresses it was made with, even if
// SetHosts runs later.
api::Endpoints endpoints() {
  internal::Hosts h = internal::GetHosts();
  return {.api = h.api + "/drive/v3/", .v2 = h.api + "/drive/v2/", .upload = h.upload};
}

// ---- listing ----

std::string boolText(bool b) { return b ? "true" : "false"; }

// Runs one query over all pages and hands each match to fn. True means fn stopped the walk, false
// that it reached the end, so callers use it as found or not found. The conditions are joined with
// "and": a live folder lookup becomes trashed=false and ('ID' in parents) and (name='x') and the
// folder type. Empty IDs are skipped, and without any ID the parent is not restricted.
Result<bool> Fs::list(const Context& ctx, const std::vector<std::string>& dir_ids, const std::string& title,
                      bool directories_only, bool files_only, bool include_all, const ListFn& fn) {
  std::vector<std::string> query;
  // With include_all the trash condition is left out, so live and trashed items both arrive and
  // the caller must look at Trashed itself.
  if (!include_all) {
    std::string q = "trashed=" + boolText(false);
    // Folders are let in whether trashed or not, because a trashed file can lie in a live folder
    // that a listing has to pass through.
    if (opt_.TrashedOnly) q = gofmt::Sprintf("(mimeType='%s' or %s)", kFolderType, "trashed=" + boolText(true));
    query.push_back(q);
  }
  std::string parents;
  for (const auto& id : dir_ids) {
    if (id.empty()) continue;
    if (!parents.empty()) parents += " or ";
    // Shared items are not children of the user's top folder, so that folder's ID is replaced by a
    // condition of its own. Folders below it are queried in the normal way.
    if (opt_.SharedWithMe && id == root_folder_id_) {
      parents += "sharedWithMe=true";
    } else {
      parents += gofmt::Sprintf("'%s' in parents", id);
    }
  }
  if (!parents.empty()) query.push_back("(" + parents + ")");
  std::vector<std::string> stems;
  if (!title.empty()) {
    // Backslashes must be doubled before the quote gets its own: it's becomes it\'s. In the other
    // order the new backslash would be doubled too, and the quote would end the text early.
    std::string search = replaceAll(title, "\\", "\\\\");
    search = replaceAll(search, "'", "\\'");
    search = replaceAll(search, kFullSlash, "/");
    std::string part = gofmt::Sprintf("(name='%s'", search);
    if (!directories_only && !opt_.SkipGdocs) {
      for (const auto& ext : export_extensions_) {
        // A document is listed with an extension that Drive does not know. Looking for
        // "report.docx" therefore asks for name='report.docx' or name='report'. Folder lookups
        // skip this.
        if (search.ends_with(ext)) {
          part += gofmt::Sprintf(" or name='%s'", search.substr(0, search.size() - ext.size()));
          // Cut from the title and not from the escaped text, because it is compared below with
          // names in their path form.
          stems.push_back(title.substr(0, title.size() - ext.size()));
        }
      }
    }
    part += ")";
    query.push_back(part);
  }
  if (directories_only) query.push_back(gofmt::Sprintf("mimeType='%s'", kFolderType));
  if (files_only) query.push_back(gofmt::Sprintf("mimeType!='%s'", kFolderType));

  rest::Values params;
  if (!query.empty()) {
    std::string q;
    for (size_t i = 0; i < query.size(); i++) q += (i ? " and " : "") + query[i];
    params["q"] = {q};
  }
  if (opt_.ListChunk > 0) params["pageSize"] = {std::to_string(opt_.ListChunk)};
  params["supportsAllDrives"] = {"true"};
  params["includeItemsFromAllDrives"] = {"true"};
  if (is_team_drive_) {
    // Both values go together: they restrict the search to that one drive instead of the user's
    // whole corpus.
    params["driveId"] = {opt_.TeamDriveID};
    params["corpora"] = {"drive"};
  }
  if (root_folder_id_ == "appDataFolder") params["spaces"] = {"appDataFolder"};
  std::string fields = kPartialFields;
  // The extra fields are requested under the same options that later read them: isAuthOwned,
  // newRegularObject and fill.
  if (opt_.AuthOwnerOnly) fields += ",owners";
  if (opt_.SkipChecksumGphotos) fields += ",spaces";
  if (opt_.SizeAsQuota) fields += ",quotaBytesUsed";
  params["fields"] = {gofmt::Sprintf("files(%s),nextPageToken", fields)};

  for (;;) {
    api::FileList page;
    // Each page is a paced call of its own, so a failure in the middle repeats that page and not
    // the ones already given to fn.
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult { return verdict(svc_->FilesList(ctx, params, &page)); });
    if (err) return errors::Wrap(err, "couldn't list directory");
    for (auto& item : page.Files) {
      // This must come before the comparisons and before fn, so that callers see names that are
      // usable as one path element.
      item.Name = replaceAll(item.Name, "/", kFullSlash);
      if (!title.empty() && item.Name != title) {
        // Only a document exported under its name plus an extension matches another name.
        if (std::find(stems.begin(), stems.end(), item.Name) == stems.end()) continue;
        // A stem match counts only if the type's export name is the title. For "a.docx" a
        // spreadsheet called "a" also comes back, but with default formats it shows as "a.xlsx"
        // and is passed over.
        ExportFormat ef = findExportFormatByMimeType(ctx, item.MimeType);
        if (ef.ext.empty() || item.Name + ef.ext != title) continue;
      }
      if (fn(item)) return true;
    }
    if (page.NextPageToken.empty()) return false;
    // The other parameters stay as they are; a page token is valid for the query that produced it.
    params["pageToken"] = {page.NextPageToken};
  }
}

// Depends on the owners field, which list() requests under AuthOwnerOnly. Without it the list of
// owners is empty and the answer is false.
bool isAuthOwned(const api::File& item) {
  for (const auto& u : item.Owners) {
    if (u.Me) return true;
  }
  return false;
}

// Returns a null entry, not an error, for an item that should be left out, so callers must test
// the pointer. Folders are handled before the owner test: with AuthOwnerOnly another user's
// folders still appear, since own files may lie inside them.
Result<fs::DirEntryPtr> Fs::itemToDirEntry(const std::string& remote, const api::File& item) {
  if (item.MimeType == kFolderType) {
    // Each folder seen in a listing is remembered with its ID, which spares a lookup when the
    // caller descends into it.
    dir_cache_->Put(remote, item.Id);
    Time when = Time::ParseRFC3339(item.ModifiedTime).value_or(Time());
    return fs::DirEntryPtr(fs::NewDir(remote, when)->SetID(item.Id));
  }
  if (opt_.AuthOwnerOnly && !isAuthOwned(item)) return fs::DirEntryPtr();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(remote, item));
  return fs::DirEntryPtr(o);
}

Result<fs::ObjectPtr> Fs::newObjectWithInfo(const std::string& remote, const api::File& item) {
  // A checksum or a positive size settles that this is a binary file, and saves asking for the
  // document formats. An empty binary file is recognised by its checksum.
  if (!item.Md5Checksum.empty() || item.Size > 0) return fs::ObjectPtr(newRegularObject(remote, item));
  ExportFormat ef = findExportFormatByMimeType(Context(), item.MimeType);
  std::string export_name = ef.ext.empty() ? std::string() : item.Name + ef.ext;
  return newObjectWithExportInfo(remote, item, ef.ext, export_name, ef.mime, ef.is_document);
}

// The checksum and size test is repeated because NewObject comes here directly. Null means the
// item is deliberately not shown; NewObject turns that into not found, and listings drop it.
Result<fs::ObjectPtr> Fs::newObjectWithExportInfo(const std::string& remote, const api::File& item,
                                                  const std::string& ext, const std::string&,
                                                  const std::string& export_mime, bool is_document) {
  if (!item.Md5Checksum.empty() || item.Size > 0) return fs::ObjectPtr(newRegularObject(remote, item));
  if (opt_.SkipGdocs) {
    fs::Debugf(remote, "Skipping google document type %q", item.MimeType);
    return fs::ObjectPtr();
  }
  if (is_document && !ext.empty()) {
    // A link file is made from data already in the item, whereas a document needs an export
    // request each time it is opened.
    if (internal::isLinkMimeType(export_mime)) return newLinkObject(remote, item, ext, export_mime);
    return newDocumentObject(remote, item, ext, export_mime);
  }
  if (is_document) {
    fs::Debugf(remote, "No export formats found for %q", item.MimeType);
    return fs::ObjectPtr();
  }
  fs::Debugf(remote, "Ignoring unknown document type %q", item.MimeType);
  return fs::ObjectPtr();
}

// The item is taken by value because its checksum may be cleared. This applies to items in the
// "photos" space, and Hash then reports that none is known.
ObjectRef Fs::newRegularObject(const std::string& remote, api::File item) {
  if (opt_.SkipChecksumGphotos && std::find(item.Spaces.begin(), item.Spaces.end(), "photos") != item.Spaces.end()) {
    item.Md5Checksum.clear();
  }
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  o->fill(item);
  return o;
}

// Sets everything as for a regular file. newDocumentObject and newLinkObject call it first and
// then overwrite the size, type, address and checksum, so a field added here may need a different
// value there.
void Object::fill(const api::File& item) {
  const Options& opt = fs_->opt();
  id_ = item.Id;
  modified_date_ = opt.UseCreatedDate ? item.CreatedTime : item.ModifiedTime;
  mime_type_ = item.MimeType;
  bytes_ = opt.SizeAsQuota ? item.QuotaBytesUsed : item.Size;
  url_ = gofmt::Sprintf("%sfiles/%s?alt=media", fs_->svc().endpoints().api, item.Id);
  md5sum_ = item.Md5Checksum;
  std::transform(md5sum_.begin(), md5sum_.end(), md5sum_.begin(), [](unsigned char c) { return std::tolower(c); });
  // A negative limit turns the older API off. Otherwise a limit of 100 MiB marks files of 100 MiB
  // and more, judged by the real size even when the quota size is the one shown.
  v2_download_ = opt.V2DownloadMinSize.value() >= 0 && item.Size >= opt.V2DownloadMinSize.value();
}

// The root has to be resolved before the directory, and neither lookup creates anything, so a
// missing folder is an error and not an empty list.
Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string id, dir_cache_->FindDir(ctx, dir, false));
  fs::DirEntries entries;
  // The callback can only say stop. A conversion error is carried out through this variable and
  // checked before the result, which in that case merely says that the walk was stopped.
  Error conv;
  Result<bool> r = list(ctx, {id}, "", false, false, false, [&](const api::File& item) {
    Result<fs::DirEntryPtr> e = itemToDirEntry(joinPath(dir, item.Name), item);
    if (!e.ok()) {
      conv = e.error();
      return true;
    }
    if (*e) entries.push_back(*e);
    return false;
  });
  if (conv) return conv;
  if (!r.ok()) return r.error();
  return entries;
}

// Asks for folders alone and stops at the first match, so of several folders with the same name
// the first one returned is used. An empty optional means not there; errors are kept apart because
// the caller may create the folder on the former.
Result<std::optional<std::string>> Fs::FindLeaf(const Context& ctx, const std::string& parent_id,
                                                const std::string& leaf) {
  std::optional<std::string> found;
  Result<bool> r = list(ctx, {parent_id}, leaf, true, false, false, [&](const api::File& item) {
    if (!opt_.SkipGdocs) {
      ExportFormat ef = findExportFormatByMimeType(ctx, item.MimeType);
      if (!ef.ext.empty() && item.Name + ef.ext == leaf) {
        found = item.Id;
        return true;
      }
      if (ef.is_document) return false;
    }
    if (item.Name == leaf) {
      found = item.Id;
      return true;
    }
    return false;
  });
  if (!r.ok()) return r.error();
  return found;
}

Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  // A "／" in a path stands for a "/" in a Drive name: write it back so the folder lists again
  // under the same path.
  const std::string name = replaceAll(leaf, kFullSlash, "/");
  api::File meta{.Name = name, .Description = name, .MimeType = kFolderType, .Parents = {parent_id}};
  api::File info;
  // The ID is all the caller needs, so no other field of the new folder is requested.
  rest::Values params{{"fields", {"id"}}, {"supportsAllDrives", {"true"}}};
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(svc_->FilesCreate(ctx, meta, params, &info));
  });
  if (err) return err;
  return info.Id;
}

// Finds the item behind a path without creating parents, and reports which export format made the
// path match. Folders are excluded by the query, so a folder of that name counts as not found.
Result<Fs::RemoteInfo> Fs::getRemoteInfoWithExport(const Context& ctx, const std::string& remote) {
  Result<dircache::PathID> where = dir_cache_->FindRootAndPath(ctx, remote, false);
  if (!where.ok()) {
    // A missing parent folder also means a missing file. Put relies on this single error to decide
    // that it should create the file.
    if (where.error() == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
    return where.error();
  }
  std::optional<RemoteInfo> got;
  const std::string& leaf = where->leaf;
  Result<bool> r = list(ctx, {where->directory_id}, leaf, false, true, false, [&](const api::File& item) {
    if (!opt_.SkipGdocs) {
      ExportFormat ef = findExportFormatByMimeType(ctx, item.MimeType);
      std::string export_name = ef.ext.empty() ? std::string() : item.Name + ef.ext;
      // The export name is tried first. A document called "report" that is shown as "report.docx"
      // answers to the latter only: the next test keeps it from matching its bare name.
      if (!export_name.empty() && export_name == leaf) {
        got = RemoteInfo{item, ef.ext, export_name, ef.mime, ef.is_document};
        return true;
      }
      if (ef.is_document) return false;
    }
    if (item.Name == leaf) {
      // Empty format fields mark a match by plain name, so NewObject cuts nothing off the path.
      got = RemoteInfo{item, "", "", "", false};
      return true;
    }
    return false;
  });
  if (!r.ok()) return r.error();
  if (!got) return fs::ErrorObjectNotFound();
  return *got;
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(RemoteInfo info, getRemoteInfoWithExport(ctx, remote));
  // The object constructors append the extension again, so it is removed here: "report.docx" is 11
  // characters, less 5 gives "report", and the object ends up as "report.docx". For a regular file
  // nothing is cut.
  const std::string bare = remote.substr(0, remote.size() - info.ext.size());
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithExportInfo(bare, info.item, info.ext, info.export_name,
                                                               info.export_mime, info.is_document));
  if (!o) return fs::ErrorObjectNotFound();
  return o;
}

// Builds the metadata for a new or moved file and, unlike the lookups, creates missing parent
// folders on the way. Copy, Move and PutUnchecked call it after their cheaper refusals, so a
// refused request leaves no folders behind.
Result<api::File> Fs::createFileInfo(const Context& ctx, const std::string& remote, Time modtime) {
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, dir_cache_->FindRootAndPath(ctx, remote, true));
  const std::string name = replaceAll(where.leaf, kFullSlash, "/");
  return api::File{.Name = name,
                   .Description = name,
                   .ModifiedTime = formatTime(modtime),
                   .Parents = {where.directory_id}};
}

// ---- recursive listing ----

struct ListRState {
  struct Entry {
    std::string id;
    std::string path;
  };
  // Guards the fields below, and also serves as the lock under which entries are added to the
  // helper.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> pending;  // folders waiting to be listed
  int outstanding = 0;        // queued folders plus folders being listed
  bool closed = false;        // no new folder is queued (an error, or the listing is done)
  Error err;                  // the first error
  std::unique_ptr<walk::ListRHelper> helper;
};

// One worker of a recursive listing: takes a batch of queued folders, lists them with one query,
// queues the subfolders it finds and repeats. It always returns success; a failure is left in
// st.err, where ListR picks it up.
Error Fs::listRRunner(const Context& ctx, ListRState& st) {
  for (;;) {
    std::vector<ListRState::Entry> batch;
    {
      std::unique_lock<std::mutex> l(st.mu);
      // An empty queue alone does not end a worker, because a folder being listed elsewhere may
      // still add to it. The end is reached when the listing is closed or no folder is queued or
      // in work.
      st.cv.wait(l, [&] { return !st.pending.empty() || st.closed || st.outstanding == 0; });
      // After an error the folders still queued are dropped: the listing ends with the batches
      // in hand.
      if (st.closed || st.pending.empty()) return Error();
      // Takes what is there, up to the limit, without waiting for a full batch; waiting could
      // stall when the remaining folders are few.
      while (!st.pending.empty() && batch.size() < kListRBatch) {
        batch.push_back(std::move(st.pending.front()));
        st.pending.pop_front();
      }
    }
    // Sorted by ID so that the binary search below can find the folder to which an item belongs,
    // since one reply mixes the children of the whole batch.
    std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<std::string> ids;
    for (const auto& e : batch) ids.push_back(e.id);
    Error held;
    Result<bool> r = list(ctx, ids, "", false, false, false, [&](const api::File& item) {
      // An item may have several parents. It is reported once under each one in this batch; the
      // others are skipped here and served by the batch that contains them.
      for (const auto& parent : item.Parents) {
        auto it = std::lower_bound(batch.begin(), batch.end(), parent,
                                   [](const ListRState::Entry& e, const std::string& id) { return e.id < id; });
        if (it == batch.end() || it->id != parent) continue;
        Result<fs::DirEntryPtr> e = itemToDirEntry(joinPath(it->path, item.Name), item);
        if (!e.ok()) {
          held = e.error();
          return true;
        }
        if (!*e) continue;
        // The lock is taken after the conversion and released after Add, so entries arrive one at
        // a time and closed cannot change between the test and the hand-over.
        std::lock_guard<std::mutex> l(st.mu);
        if (st.closed) {
          held = errListStopped();
          return true;
        }
        if (auto d = std::dynamic_pointer_cast<fs::Directory>(*e)) {
          st.pending.push_back({item.Id, (*e)->Remote()});
          // Subfolders are counted before their parent's batch is subtracted, so the count cannot
          // touch 0 too early. A root with two subfolders goes from 1 to 3 and then to 2.
          st.outstanding++;
          st.cv.notify_one();
        }
        if (Error cerr = st.helper->Add(*e)) {
          // The callback said stop: no other task may hand it more (all hand it under st.mu).
          st.err = cerr;
          st.closed = true;
          st.cv.notify_all();
          held = errListStopped();
          return true;
        }
      }
      return false;
    });
    // An error from the callback is kept over the outcome of list(), which just says that the
    // callback stopped it.
    if (!held && !r.ok()) held = r.error();
    std::lock_guard<std::mutex> l(st.mu);
    st.outstanding -= static_cast<int>(batch.size());
    // Only the first error is recorded; later workers find closed set and leave it alone. The stop
    // marker is not an error and is not stored.
    if (held && held != errListStopped() && !st.closed) {
      st.err = held;
      st.closed = true;
    }
    // The worker that finishes the last folder closes the listing, and the wake-up below lets the
    // waiting ones see it and return.
    if (st.outstanding == 0 && st.pending.empty()) st.closed = true;
    st.cv.notify_all();
  }
}

Error Fs::ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string id, dir_cache_->FindDir(ctx, dir, false));
  // Children name the top folder by its real ID. With the alias in the batch, the search for an
  // item's parent would match nothing and the listing would come out empty.
  if (id == "root") {
    api::File info;
    rest::Values params{{"fields", {"id"}}, {"supportsAllDrives", {"true"}}};
    Error err = pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
      return verdict(svc_->FilesGet(ctx, "root", params, &info));
    });
    if (err) return err;
    id = info.Id;
  }
  ListRState st;
  st.helper = std::make_unique<walk::ListRHelper>(callback);
  st.pending.push_back({id, dir});
  // The starting folder is counted already; with 0 the first worker would take the listing as
  // finished.
  st.outstanding = 1;
  const int workers = std::max(1, fs::GetConfig()->Checkers);
  {
    TaskGroup g(ctx, workers);
    for (int i = 0; i < workers; i++) {
      g.Go([this, &st](const Context& c) { return listRRunner(c, st); });
    }
    // The workers use st by reference, so it must not go away before they are done. Their own
    // results carry nothing, and after the wait st.err can be read without the lock.
    g.Wait().Ignore();
  }
  if (st.err) return st.err;
  // The helper may still hold entries that have not been passed to the callback. They are handed
  // over on success only.
  return st.helper->Flush();
}

// ---- directories ----

Error Fs::Mkdir(const Context& ctx, const std::string& dir) {
  // Creates the root as well if it is missing. An existing directory is not an error, because the
  // lookup just finds it.
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, true));
  if (!dir.empty()) return dir_cache_->FindDir(ctx, dir, true).error();
  return Error();
}

// Removes the folder with whatever is in it and does not check that it is empty. Rmdir checks
// before calling, MergeDirs moves the children out first, and Purge wants the contents gone.
Error Fs::rmdir(const Context& ctx, const std::string& id, bool use_trash) {
  rest::Values params{{"fields", {""}}, {"supportsAllDrives", {"true"}}};
  return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    if (use_trash) {
      api::File meta{.Trashed = true, .TrashedSet = true};
      return verdict(svc_->FilesUpdate(ctx, id, meta, params, nullptr));
    }
    return verdict(svc_->FilesDelete(ctx, id, params));
  });
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string id, dir_cache_->FindDir(ctx, dir, false));
  bool trashed = false;
  // Trashed children are included in the check. One live item stops the walk and makes the
  // directory count as not empty, while trashed ones are noted and the walk goes on.
  Result<bool> found = list(ctx, {id}, "", false, false, true, [&](const api::File& item) {
    if (item.Trashed) {
      fs::Debugf(dir, "Rmdir: contains trashed file: %q", item.Name);
      trashed = true;
      return false;
    }
    fs::Debugf(dir, "Rmdir: contains file: %q", item.Name);
    return true;
  });
  if (!found.ok()) return found.error();
  if (*found) return errors::New("directory not empty");
  // The top of the drive itself is left in place: with an empty root and an empty dir nothing is
  // deleted. A root of "a" with an empty dir does remove "a".
  if (!joinPath(root_, dir).empty() && !(root_.empty() && dir.empty())) {
    // A folder that still holds trashed files goes to the trash even when UseTrash is off, because
    // deleting it would destroy those files for good.
    ZX_RETURN_IF_ERROR(rmdir(ctx, id, trashed || opt_.UseTrash));
  }
  dir_cache_->FlushDir(dir);
  return Error();
}

// ---- server-side operations ----

Error Fs::Purge(const Context& ctx) {
  if (root_.empty()) return errors::New("can't purge root directory");
  if (opt_.TrashedOnly) {
    return errors::New("Can't purge with --drive-trashed-only. Use delete if you want to selectively delete files");
  }
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  Error err = rmdir(ctx, dir_cache_->RootID(), opt_.UseTrash);
  // Done on failure too: whatever state the call left behind, the next use looks the root up again
  // instead of trusting the old ID.
  dir_cache_->ResetRoot();
  return err;
}

Error Fs::CleanUp(const Context& ctx) {
  // The call takes no folder, so it empties the user's trash as a whole and not just what was
  // deleted under this root.
  return pacer_->Call(ctx, [&]() -> pacer::PacedResult { return verdict(svc_->FilesEmptyTrash(ctx)); });
}

// The first directory is the target and the others are emptied into it. It stops at the first
// error, leaving earlier moves done; running it again continues with what is left.
Error Fs::MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) {
  if (dirs.size() < 2) return Error();
  const fs::DirectoryPtr& dst = dirs[0];
  for (size_t i = 1; i < dirs.size(); i++) {
    const fs::DirectoryPtr& src = dirs[i];
    // The children are collected before the first move, since moving them while the pages are
    // still being fetched would change the very list being walked. Trashed children are moved as
    // well.
    std::vector<api::File> children;
    Result<bool> r = list(ctx, {src->ID()}, "", false, false, true, [&](const api::File& item) {
      children.push_back(item);
      return false;
    });
    if (!r.ok()) return errors::Wrapf(r.error(), "MergeDirs list failed on %v", src->String());
    for (const api::File& child : children) {
      fs::Infof(src->String(), "merging %q", child.Name);
      rest::Values params{{"removeParents", {src->ID()}},
                          {"addParents", {dst->ID()}},
                          {"fields", {""}},
                          {"supportsAllDrives", {"true"}}};
      Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
        // The empty metadata leaves name and times alone; the two parent parameters do the whole
        // move.
        return verdict(svc_->FilesUpdate(ctx, child.Id, api::File{}, params, nullptr));
      });
      if (err) return errors::Wrapf(err, "MergeDirs move failed on %q in %v", child.Name, src->String());
    }
    fs::Infof(src->String(), "removing empty directory");
    // Always through the trash, whatever UseTrash says, so that a child added after the listing
    // can still be recovered.
    if (Error err = rmdir(ctx, src->ID(), true)) {
      return errors::Wrapf(err, "MergeDirs move failed to rmdir %q", src->String());
    }
  }
  return Error();
}

namespace {

// The drive object behind src, or null (with the DEBUG line) when it is of another remote type.
Object* driveObject(const fs::ObjectPtr& src, const char* what) {
  auto* o = dynamic_cast<Object*>(src.get());
  if (o == nullptr) fs::Debugf(src->String(), "Can't %s - not same remote type", what);
  return o;
}

// For a document or link file the destination must carry the source's extension; it is taken
// off to give the Drive name. Nothing (with the DEBUG line) when it does not.
std::optional<std::string> stripDocumentExtension(const Object& o, const std::string& remote, const char* what) {
  // A document "a.docx" copied to "b.docx" gets the Drive name "b"; to "b.pdf" it is refused,
  // because a server-side copy cannot change the format. Regular files have no such extension and
  // keep the path as given.
  const std::string ext = o.extension();
  if (ext.empty()) return remote;
  if (!remote.ends_with(ext)) {
    fs::Debugf(o.String(), "Can't %s - not same document type", what);
    return std::nullopt;
  }
  return remote.substr(0, remote.size() - ext.size());
}

}  // namespace

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote_in) {
  Object* so = driveObject(src, "copy");
  if (so == nullptr) return fs::ErrorCantCopy();
  std::optional<std::string> remote = stripDocumentExtension(*so, remote_in, "copy");
  if (!remote) return fs::ErrorCantCopy();
  // Drive allows two files with the same name in one folder. The old one must be found before the
  // copy is made, as afterwards a lookup by name could return either.
  Result<fs::ObjectPtr> existing = NewObject(ctx, remote_in);
  ZX_ASSIGN_OR_RETURN(api::File meta, createFileInfo(ctx, *remote, so->ModTime(ctx)));
  rest::Values params{{"fields", {kPartialFields}},
                      {"supportsAllDrives", {"true"}},
                      {"keepRevisionForever", {boolText(opt_.KeepRevisionForever)}}};
  api::File info;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(svc_->FilesCopy(ctx, so->id_, meta, params, &info));
  });
  if (err) return err;
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(*remote, info));
  if (!o) return errors::New("copy made a file of an unknown type");
  if (existing.ok()) {
    // The old file is removed after the copy has succeeded, so a failed copy loses nothing. If the
    // removal fails the copy still counts, and both files remain.
    if (Error rerr = (*existing)->Remove(ctx)) {
      fs::Errorf((*existing)->String(), "Failed to remove existing object after copy: %v", rerr);
    }
  }
  return o;
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote_in) {
  Object* so = driveObject(src, "move");
  if (so == nullptr) return fs::ErrorCantMove();
  std::optional<std::string> remote = stripDocumentExtension(*so, remote_in, "move");
  if (!remote) return fs::ErrorCantMove();
  // The source's own cache is asked, since the source may belong to another Fs with a different
  // root. Its folder ID is needed because a move is the exchange of one parent for another.
  ZX_ASSIGN_OR_RETURN(dircache::PathID src_where, so->fs_->dir_cache_->FindPath(ctx, so->remote_, false));
  ZX_ASSIGN_OR_RETURN(api::File meta, createFileInfo(ctx, *remote, so->ModTime(ctx)));
  std::string add;
  for (const auto& p : meta.Parents) add += (add.empty() ? "" : ",") + p;
  // An update takes parents through addParents and removeParents and not in the body, so the list
  // is moved into the parameter.
  meta.Parents.clear();
  rest::Values params{{"removeParents", {src_where.directory_id}},
                      {"addParents", {add}},
                      {"fields", {kPartialFields}},
                      {"supportsAllDrives", {"true"}}};
  api::File info;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(svc_->FilesUpdate(ctx, so->id_, meta, params, &info));
  });
  if (err) return err;
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(*remote, info));
  if (!o) return errors::New("move made a file of an unknown type");
  return o;
}

// Moves the whole folder by changing its parent and name in one update; the files inside are not
// touched. Another remote type gives ErrorCantDirMove instead of a general error.
Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* sf = dynamic_cast<Fs*>(src_fs.get());
  if (sf == nullptr) {
    fs::Debugf(src_fs->String(), "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  // Yields the IDs of the folder, its old parent and its new parent. It has to succeed before
  // anything is changed on the service.
  ZX_ASSIGN_OR_RETURN(dircache::DirMoveIDs ids,
                      dircache::DirMove(ctx, src_fs, *sf->dir_cache_, sf->root_, src_remote, *dir_cache_, root_,
                                        dst_remote, root_folder_id_, *this));
  const std::string name = replaceAll(ids.dst_leaf, kFullSlash, "/");
  api::File meta{.Name = name};
  rest::Values params{{"removeParents", {ids.src_directory_id}},
                      {"addParents", {ids.dst_directory_id}},
                      {"fields", {""}},
                      {"supportsAllDrives", {"true"}}};
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(svc_->FilesUpdate(ctx, ids.src_id, meta, params, nullptr));
  });
  if (err) return err;
  // The source cache still maps the old path and those below it to the moved folders, so they are
  // dropped, and only after the update succeeded.
  sf->dir_cache_->FlushDir(src_remote);
  return Error();
}

// For a team drive the user's own quota says nothing, so an empty Usage is returned.
Result<fs::Usage> Fs::About(const Context& ctx) {
  if (is_team_drive_) return fs::Usage{};
  api::About about;
  rest::Values params{{"fields", {"storageQuota"}}};
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult { return verdict(svc_->AboutGet(ctx, params, &about)); });
  if (err) return errors::Wrap(err, "failed to get Drive storageQuota");
  const api::StorageQuota& q = about.Quota;
  fs::Usage u;
  u.Used = q.UsageInDrive;
  u.Trashed = q.UsageInDriveTrash;
  // Usage covers everything that counts against the quota. With a limit of 15, a usage of 6 and 4
  // of it in Drive, Other is 2 and Free is 9. Without a limit Total and Free stay unset.
  u.Other = q.Usage - q.UsageInDrive;
  if (q.Limit > 0) {
    u.Total = q.Limit;
    u.Free = q.Limit - q.Usage;
  }
  return u;
}

// Tries the path as a directory first and as a file if that fails for any reason. The link works
// for anyone who has it, since read access is granted to everyone before it is returned.
Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  std::string id;
  Error root_err = dir_cache_->FindRoot(ctx, false);
  Result<std::string> dir = root_err ? Result<std::string>(root_err) : dir_cache_->FindDir(ctx, remote, false);
  if (dir.ok()) {
    fs::Debugf(this, "attempting to share directory '%s'", remote);
    id = *dir;
  } else {
    fs::Debugf(this, "attempting to share single file '%s'", remote);
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, NewObject(ctx, remote));
    // Objects made by this Fs are of the Object class here, so the cast result is used without a
    // test.
    id = dynamic_cast<Object*>(o.get())->id_;
  }
  api::Permission perm{.Role = "reader", .Type = "anyone"};
  rest::Values params{{"fields", {""}}, {"supportsAllDrives", {"true"}}};
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(svc_->PermissionsCreate(ctx, id, perm, params));
  });
  if (err) return err;
  return gofmt::Sprintf("%s/open?id=%s", internal::GetHosts().web, strings::QueryEscape(id));
}

// ---- change polling ----

std::string Fs::changeNotifyStartPageToken(const Context& ctx, Error* err) {
  std::string token;
  rest::Values params{{"supportsAllDrives", {"true"}}};
  *err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    return verdict(svc_->ChangesGetStartPageToken(ctx, params, &token));
  });
  return token;
}

// Fetches all changes since token and reports the paths they touch. The result is the token for
// the next poll; it is empty after an error or when the reply gives neither token, and the caller
// then asks for a new starting point.
std::string Fs::changeNotifyRunner(const Context& ctx, const fs::ChangeNotifyFunc& notify, const std::string& token,
                                   const std::string& top_id, Error* err) {
  auto pathOf = [&](const std::string& id) {
    std::optional<std::string> p = dir_cache_->GetInv(id);
    // The cache knows the top folder by its alias, so a lookup by real ID misses; this second try
    // translates it.
    if (!p && !top_id.empty() && id == top_id) p = dir_cache_->GetInv(root_folder_id_);
    return p;
  };
  std::string page_token = token;
  for (;;) {
    rest::Values params{{"pageToken", {page_token}},
                        {"fields", {"nextPageToken,newStartPageToken,changes(fileId,file(name,parents,mimeType))"}},
                        {"supportsAllDrives", {"true"}},
                        {"includeItemsFromAllDrives", {"true"}}};
    if (opt_.ListChunk > 0) params["pageSize"] = {std::to_string(opt_.ListChunk)};
    if (is_team_drive_) params["teamDriveId"] = {opt_.TeamDriveID};
    api::ChangeList page;
    *err = pacer_->Call(ctx, [&]() -> pacer::PacedResult { return verdict(svc_->ChangesList(ctx, params, &page)); });
    if (*err) return "";
    // The set drops repeated paths and the vector keeps the order of the changes. The memory spans
    // one page, so a path can be reported again for a later page.
    std::vector<std::pair<std::string, fs::EntryType>> entries;
    std::set<std::string> seen;
    auto add = [&](std::string path, fs::EntryType type) {
      if (seen.insert(path).second) entries.emplace_back(std::move(path), type);
    };
    for (const api::Change& change : page.Changes) {
      // An ID known to the cache gives the path before the change. Together with the name and
      // parents below, a renamed folder is reported under its old and its new path.
      if (std::optional<std::string> path = pathOf(change.FileId)) {
        const bool object = change.Item && change.Item->MimeType != kFolderType;
        add(*path, object ? fs::EntryObject : fs::EntryDirectory);
      }
      // A change without file data, as for a removed file, can only be placed through the cache
      // above.
      if (!change.Item) continue;
      const api::File& item = *change.Item;
      const fs::EntryType type = item.MimeType == kFolderType ? fs::EntryDirectory : fs::EntryObject;
      // Names are shown with "／" for "/", as listings show them.
      const std::string name = replaceAll(item.Name, "/", kFullSlash);
      if (item.Parents.empty()) {
        add(name, type);
        continue;
      }
      for (const auto& parent : item.Parents) {
        // A parent missing from the cache has not been visited through this remote, so there is no
        // path to report for it.
        if (std::optional<std::string> dir = pathOf(parent)) add(joinPath(*dir, name), type);
      }
    }
    for (const auto& [path, type] : entries) notify(path, type);
    // The new start token comes with the last page and ends the walk; until then the next page
    // token leads on.
    if (!page.NewStartPageToken.empty()) return page.NewStartPageToken;
    if (page.NextPageToken.empty()) return "";
    page_token = page.NextPageToken;
  }
}

void Fs::ChangeNotify(const Context&, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) {
  // The task holds the remote until the interval queue is closed.
  FsRef self = shared_from_this();
  auto poller = Executor::Default().StartService(
      "zx-drive-notify",
      [self, notify = std::move(notify), intervals](std::stop_token) { self->changeNotifyLoop(notify, intervals); });
  if (poller.ok()) {
    poller->Detach();  // ends when the interval queue is closed
  } else {
    fs::Errorf(this, "Failed to start polling for changes: %v", poller.error());
  }
}

void Fs::changeNotifyLoop(const fs::ChangeNotifyFunc& notify, const fs::PollIntervalChan& intervals) {
  const Context ctx;
  Error err;
  // Taken at once and not at the first tick, so that changes made in between are still seen. A
  // failure is no reason to give up, as each tick tries again while the token is empty.
  std::string token = changeNotifyStartPageToken(ctx, &err);
  if (err) {
    fs::Infof(this, "Failed to get StartPageToken: %s", err);
    token.clear();
  }
  // The top folder is cached under its alias; changes name it by its real ID. Without it only
  // the changes below the top's subfolders could be placed.
  std::string top_id;
  // With a root below the top, or with a configured folder ID, the cache does not hold the alias
  // as the remote's top, and the extra request is not needed.
  if (root_folder_id_ == "root" && root_.empty()) {
    api::File info;
    rest::Values params{{"fields", {"id"}}, {"supportsAllDrives", {"true"}}};
    Error gerr = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      return verdict(svc_->FilesGet(ctx, "root", params, &info));
    });
    if (gerr) {
      fs::Infof(this, "Failed to get the ID of the top folder: %s", gerr);
    } else {
      top_id = info.Id;
    }
  }
  using Clock = Context::Clock;
  std::optional<std::chrono::nanoseconds> period;  // none: paused
  Clock::time_point next_tick;
  for (;;) {
    std::optional<std::chrono::nanoseconds> got;
    if (period) {
      // One wait serves two events: a new interval arriving or the deadline of the next tick. No
      // value received means the deadline passed or the queue was closed.
      auto [tick_ctx, cancel] = WithDeadline(Context(), next_tick);
      got = intervals->Recv(tick_ctx);
      cancel();
      if (!got) {
        // Intervals still in the queue are taken before the loop ends, hence the test of its size.
        if (intervals->Closed() && intervals->Size() == 0) return;
        if (Clock::now() < next_tick) continue;
        // A tick. Ticks missed while a poll ran are dropped, as a ticker drops them.
        next_tick += *period;
        // With a period of 60 s, a poll that starts at 0 and runs 150 s finds next_tick at 60. The
        // late tick fires at 150, adding 60 gives 120, which is past as well, so the following one
        // is set to 210.
        if (next_tick <= Clock::now()) next_tick = Clock::now() + *period;
        if (token.empty()) {
          token = changeNotifyStartPageToken(ctx, &err);
          if (err) {
            fs::Infof(this, "Failed to get StartPageToken: %s", err);
            token.clear();
            continue;
          }
        }
        fs::Debugf(this, "Checking for changes on remote");
        // An error makes the token empty, so the next tick starts from a fresh start token instead
        // of repeating the failing one.
        token = changeNotifyRunner(ctx, notify, token, top_id, &err);
        if (err) fs::Infof(this, "Change notify listener failure: %s", err);
        continue;
      }
    } else {
      got = intervals->Recv();
      if (!got) return;  // closed
    }
    // A new interval: 0 pauses, and so does a negative one rather than ending the program.
    if (*got > std::chrono::nanoseconds(0)) {
      period = *got;
      // A new interval counts from now and replaces the tick that was pending; the first poll
      // comes one full period later.
      next_tick = Clock::now() + *got;
    } else {
      period.reset();
    }
  }
}

// ---- uploads ----

// The state of one resumable session.
class ResumableUpload {
 public:
  ResumableUpload(Fs& f, std::string remote, std::string uri, io::Reader& media, std::string media_type,
                  int64_t length)
      : f_(f), remote_(std::move(remote)), uri_(std::move(uri)), media_(media), media_type_(std::move(media_type)),
        content_length_(length) {}

  Result<api::File> Upload(const Context& ctx);

 private:
  // The status of one chunk (599: no reply; 598: the completing reply could not be decoded).
  std::pair<int, Error> transferChunk(const Context& ctx, int64_t start, io::ReadSeeker& chunk, int64_t size);

  // This and the media reader are borrowed and must outlive the session, which holds because
  // Fs::upload keeps it on its stack.
  Fs& f_;
  std::string remote_;
  std::string uri_;
  io::Reader& media_;
  std::string media_type_;
  int64_t content_length_;
  // Filled by the chunk whose reply completes the upload. Empty after the last chunk means the
  // service has not confirmed the file.
  std::optional<api::File> ret_;
};

// A borrowed reader as a request body.
class BorrowedReader final : public io::ReadSeeker {
 public:
  // A request owns its body and is used up by a try, while the chunk must survive for the next
  // one. This thin wrapper is destroyed with the request and leaves the chunk alone.
  explicit BorrowedReader(io::ReadSeeker& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return in_.Seek(offset, whence); }

 private:
  io::ReadSeeker& in_;
};

std::pair<int, Error> ResumableUpload::transferChunk(const Context& ctx, int64_t start, io::ReadSeeker& chunk,
                                                     int64_t size) {
  // A retry finds the chunk wherever the last try stopped reading, so it is rewound before each
  // send.
  if (auto s = chunk.Seek(0, 0); !s.ok()) return {599, s.error()};
  httpclient::Request req;
  req.method = "POST";
  req.url = uri_;
  req.content_length = size;
  if (size > 0) {
    req.body = std::make_unique<BorrowedReader>(chunk);
    // The range is inclusive. For 10485760 bytes in chunks of 8388608 the first header is "bytes
    // 0-8388607/10485760" and the second "bytes 8388608-10485759/10485760".
    req.header.Set("Content-Range", gofmt::Sprintf("bytes %d-%d/%d", start, start + size - 1, content_length_));
  } else {
    req.header.Set("Content-Range", gofmt::Sprintf("bytes */%d", content_length_));
  }
  req.header.Set("Content-Type", media_type_);
  Result<httpclient::Response> resp = f_.svc().client()->Do(ctx, std::move(req));
  if (!resp.ok()) return {599, resp.error()};
  Result<std::string> body = rest::ReadBody(*resp);
  const int status = resp->status_code;
  // 308 means that the chunk was stored and more is expected, so its body holds no file data.
  if (status == 308) return {308, Error()};
  if (status < 200 || status > 299) return {status, api::ErrorFromReply(status, body.ok() ? *body : "")};
  if (!body.ok()) return {598, body.error()};
  // Parsing is told not to throw; a broken body gives a value that is not an object and is
  // reported as 598.
  jsonw::Json j = jsonw::Json::parse(*body, nullptr, false);
  if (!j.is_object()) return {598, errors::New("couldn't decode the upload reply")};
  ret_ = j.get<api::File>();
  return {status, Error()};
}

Result<api::File> ResumableUpload::Upload(const Context& ctx) {
  const int64_t chunk_size = f_.opt().ChunkSize.value();
  std::vector<std::byte> buf;
  // No chunk is larger than the whole file, so a small file does not reserve a full chunk.
  buf.reserve(static_cast<size_t>(std::min(chunk_size, std::max<int64_t>(content_length_, 0))));
  int64_t start = 0;
  int status = 0;
  while (start < content_length_) {
    const int64_t size = std::min(content_length_ - start, chunk_size);
    // The chunk keeps what it reads from the source in buf, which is what makes a resend possible:
    // the source itself can be read once.
    readers::RepeatableReader chunk(media_, std::move(buf), size);
    Error err = f_.pacer().Call(ctx, [&]() -> pacer::PacedResult {
      fs::Debugf(remote_, "Sending chunk %d length %d", start, size);
      auto [st, e] = transferChunk(ctx, start, chunk, size);
      status = st;
      // An accepted chunk ends the paced call; anything else leaves the decision to the verdict,
      // and a retry sends the same range again.
      if (st == 200 || st == 201 || st == 308) return {false, Error()};
      return f_.verdict(e);
    });
    if (err) return err;
    // The buffer moves into the chunk and back, so one allocation serves all chunks.
    buf = chunk.TakeBuffer();
    start += size;
  }
  if (ret_) return *ret_;
  // All bytes were sent but no file came back. The session cannot be repeated from here, as the
  // source is used up, so the error is marked for a retry of the whole transfer.
  return fserrors::RetryErrorf("Incomplete upload - retry, last error %d", status);
}

// Opens a resumable session with the metadata, then lets ResumableUpload send the bytes to the
// address it received. Opening can be retried freely because it reads nothing from in. The remote
// path is used for log lines only.
Result<api::File> Fs::upload(const Context& ctx, io::Reader& in, int64_t size, const std::string& content_type,
                             const std::string& file_id, const std::string& remote, const api::File& meta) {
  rest::Values params{{"alt", {"json"}},
                      {"uploadType", {"resumable"}},
                      {"fields", {kPartialFields}},
                      {"supportsAllDrives", {"true"}}};
  if (opt_.KeepRevisionForever) params["keepRevisionForever"] = {"true"};
  std::string method = "POST";
  std::string path = "/upload/drive/v3/files";
  // An empty ID creates a new file. Otherwise the content of that file is replaced, which keeps
  // its ID and thereby links and sharing.
  if (!file_id.empty()) {
    params["setModifiedDate"] = {"true"};
    method = "PATCH";
    path += "/" + api::PathEscape(file_id);
  }
  std::string location;
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    // Body and options are built inside the call, so each try starts with unused ones.
    jsonw::Json body = meta;
    rest::Opts opts{.Method = method,
                    .Path = path,
                    .RootURL = svc_->endpoints().upload,
                    .NoResponse = true,
                    .ContentType = "application/json; charset=UTF-8",
                    .ExtraHeaders = {{"X-Upload-Content-Type", content_type},
                                     {"X-Upload-Content-Length", std::to_string(size)}},
                    .Parameters = params};
    rest::CallResult r = svc_->rest().CallJSON(ctx, &opts, &body, nullptr);
    // The address of the session comes in this header, not in the body.
    if (!r.err && r.resp) location = r.resp->header.Get("Location");
    return verdict(r.err);
  });
  if (err) return err;
  ResumableUpload ru(*this, remote, location, in, content_type, size);
  return ru.Upload(ctx);
}

Result<api::File> Fs::mediaUpload(const Context& ctx, const std::string& file_id, const api::File& meta,
                                  io::Reader& in, const std::string& content_type) {
  rest::Values params{{"fields", {kPartialFields}},
                      {"supportsAllDrives", {"true"}},
                      {"keepRevisionForever", {boolText(opt_.KeepRevisionForever)}}};
  api::File info;
  // No retry at this level: the first try reads from in, and a second one would send what is left
  // of it. Larger files avoid this by going through upload, which keeps each chunk.
  Error err = pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
    return verdict(svc_->MediaUpload(ctx, file_id, meta, params, in, content_type, &info));
  });
  if (err) return err;
  return info;
}

// Updates the file at the path if there is one, which keeps Drive from holding two files of the
// same name. Any lookup error other than not found is returned, since creating a file then could
// make a duplicate.
Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  Result<fs::ObjectPtr> existing = NewObject(ctx, src->Remote());
  if (existing.ok()) {
    ZX_RETURN_IF_ERROR((*existing)->Update(ctx, in, src, options));
    return *existing;
  }
  if (existing.error() == fs::ErrorObjectNotFound()) return PutUnchecked(ctx, in, src, options);
  return existing.error();
}

// Creates a new file without looking for an existing one, so calling it twice for a path gives two
// files. With import types configured, a matching source becomes a Google document and loses its
// extension in Drive.
Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions&) {
  std::string remote = src->Remote();
  const int64_t size = src->Size();
  const Time modtime = src->ModTime(ctx);
  const std::string src_mime = fs::MimeTypeFromName(remote);
  std::string src_ext;
  // The dot must be in the last path element: "dir/x.docx" gives ".docx", while "a.b/c" has a
  // slash after its dot and gives nothing.
  if (size_t dot = remote.rfind('.'); dot != std::string::npos && remote.find('/', dot) == std::string::npos) {
    src_ext = remote.substr(dot);
  }
  std::string import_type;
  if (!import_mime_types_.empty() && !opt_.SkipGdocs) {
    import_type = findImportFormat(ctx, src_mime);
    if (import_type.starts_with("application/vnd.google-apps.")) {
      remote = remote.substr(0, remote.size() - src_ext.size());
      ExportFormat ef = findExportFormatByMimeType(ctx, import_type);
      if (ef.ext.empty()) return errors::Errorf("No export format found for %q", import_type);
      // The new document will be listed under its export extension. With docx as the first fitting
      // export, an ".odt" source would come back as ".docx" and a later sync would not find it, so
      // this needs the option.
      if (ef.ext != src_ext && !opt_.AllowImportNameChange) {
        return errors::Errorf("Can't convert %q to a document with a different export filetype (%q)", src_ext,
                              ef.ext);
      }
    }
  }
  ZX_ASSIGN_OR_RETURN(api::File meta, createFileInfo(ctx, remote, modtime));
  // A Google type here, with the source type as the content type of the upload, is what makes the
  // service convert the file.
  meta.MimeType = import_type.empty() ? fs::MimeTypeFromName(remote) : import_type;
  api::File info;
  // An empty file goes in one request whatever the cutoff, because a resumable session sends no
  // chunk for it and would end without a file.
  if (size != 0 && size >= opt_.UploadCutoff.value()) {
    ZX_ASSIGN_OR_RETURN(info, upload(ctx, in, size, src_mime, "", remote, meta));
  } else {
    ZX_ASSIGN_OR_RETURN(info, mediaUpload(ctx, "", meta, in, src_mime));
  }
  // The path has lost its extension for an import; the document object adds its export extension
  // again.
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(remote, info));
  if (!o) return errors::New("upload created a file of an unknown type");
  return o;
}

// ---- Google documents ----

// The export and import formats of the process: fetched once, by whichever remote asks first.
struct ProcessFormats {
  // Held while the maps are filled. Once done is set they are read without it, so nothing may
  // change them from then on while remotes are in use.
  std::mutex mu;
  std::atomic<bool> done{false};
  std::map<std::string, std::vector<std::string>> exports;
  std::map<std::string, std::vector<std::string>> imports;
};

ProcessFormats& processFormats() {
  // Deliberately never freed: a detached polling task may still read the formats while the process
  // is shutting down.
  static ProcessFormats* f = new ProcessFormats;
  return *f;
}

// The first test avoids the lock in the common case; the second covers a thread that waited while
// another did the fetch. Must run before any read of the maps, as both find functions do.
void Fs::fetchFormats(const Context& ctx) {
  ProcessFormats& g = processFormats();
  if (g.done.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> l(g.mu);
  if (g.done.load(std::memory_order_relaxed)) return;
  api::About about;
  rest::Values params{{"fields", {"exportFormats,importFormats"}}};
  Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult { return verdict(svc_->AboutGet(ctx, params, &about)); });
  if (err) {
    // A failure is remembered like a success, with empty maps. No type is then known as a document
    // for the rest of the process, but the service is not asked again for every item.
    fs::Errorf(this, "Failed to get Drive exportFormats and importFormats: %v", err);
    g.exports.clear();
    g.imports.clear();
  } else {
    g.exports = internal::fixMimeTypeMap(about.ExportFormats);
    g.imports = internal::fixMimeTypeMap(about.ImportFormats);
  }
  // Written last, with release order, so a thread that sees it through the acquire load also sees
  // the finished maps.
  g.done.store(true, std::memory_order_release);
}

Fs::ExportFormat Fs::findExportFormatByMimeType(const Context& ctx, const std::string& mime_type) {
  fetchFormats(ctx);
  const ProcessFormats& g = processFormats();
  auto it = g.exports.find(mime_type);
  if (it == g.exports.end()) return {};
  // The configured extensions set the order, not the service's list. With "docx,pdf" a text
  // document is shown as docx even if pdf comes first in its exports.
  for (const std::string& ext : export_extensions_) {
    const std::string ext_type = fs::MimeTypeByExtension(ext);
    // A link file can stand for any document type, so the service's list is not consulted; a link
    // extension placed first wins over all later ones.
    if (internal::isLinkMimeType(ext_type)) return {ext, ext_type, true};
    for (const std::string& export_type : it->second) {
      if (export_type == ext_type ||
          (export_type == "application/vnd.google-apps.script+json" && ext_type == "application/json")) {
        return {ext, export_type, true};
      }
    }
  }
  // Still a document, though no configured extension fits. Lookups then do not match it by its
  // bare name, and listings leave it out.
  return {"", "", true};
}

std::string Fs::findImportFormat(const Context& ctx, const std::string& mime_type_in) {
  const std::string mime_type = internal::fixMimeType(mime_type_in);
  fetchFormats(ctx);
  // The service may be able to convert far more types than the user wants converted, so a type
  // must be in the configured list as well.
  if (std::find(import_mime_types_.begin(), import_mime_types_.end(), mime_type) == import_mime_types_.end()) {
    return "";
  }
  const ProcessFormats& g = processFormats();
  auto it = g.imports.find(mime_type);
  if (it == g.imports.end() || it->second.empty()) return "";
  if (it->second.size() > 1) {
    std::string list;  // a list of texts as %q shows one: ["a" "b"]
    for (const auto& t : it->second) list += (list.empty() ? "" : " ") + gofmt::Sprintf("%q", t);
    fs::Infof(this, "found %d import formats for %q: %s", it->second.size(), mime_type, "[" + list + "]");
  }
  // With several possible targets the service's first one is used and the list is logged.
  return it->second.front();
}

Result<fs::ObjectPtr> Fs::newDocumentObject(const std::string& remote, const api::File& item, const std::string& ext,
                                            const std::string& export_mime) {
  // The bare type, parameters dropped.
  std::string bare = export_mime.substr(0, export_mime.find(';'));
  while (!bare.empty() && bare.back() == ' ') bare.pop_back();
  // The export address takes the type without parameters: "text/html; charset=utf-8" is asked for
  // as "text/html". The full type is still what the object reports.
  if (bare.find('/') == std::string::npos) return errors::Errorf("mime: no media type %q", export_mime);
  std::string url = gofmt::Sprintf("%sfiles/%s/export?mimeType=%s", svc_->endpoints().api, item.Id, strings::QueryEscape(bare));
  if (opt_.AlternateExport) {
    static const std::map<std::string, std::string> kAlternate = {
        {"application/vnd.google-apps.document", "/document/d/%s/export?format=%s"},
        {"application/vnd.google-apps.spreadsheet", "/spreadsheets/d/%s/export?format=%s"},
        {"application/vnd.google-apps.presentation", "/presentation/d/%s/export/%s"},
        {"application/vnd.google-apps.drawing", "/drawings/d/%s/export/%s"},
    };
    if (auto it = kAlternate.find(item.MimeType); it != kAlternate.end()) {
      // These addresses take the format as an extension without its dot, ".docx" as "docx". A type
      // that is not in the table keeps the API's export address.
      url = internal::GetHosts().docs + gofmt::Sprintf(it->second, item.Id, ext.substr(1));
    }
  }
  auto o = std::make_shared<Object>(shared_from_this(), remote + ext);
  o->fill(item);
  o->kind_ = Object::Kind::kDocument;
  // The values set by fill describe the stored document, not its export. The size is unknown until
  // a complete download, and there is no checksum to compare with.
  o->bytes_ = -1;
  o->mime_type_ = export_mime;
  o->url_ = url;
  o->md5sum_.clear();
  o->v2_download_ = false;
  o->document_mime_type_ = item.MimeType;
  o->ext_len_ = ext.size();
  return fs::ObjectPtr(o);
}

// Builds the whole link file while listing, from the item's web address and name. Its size is
// therefore exact from the start, and opening it needs no request.
Result<fs::ObjectPtr> Fs::newLinkObject(const std::string& remote, const api::File& item, const std::string& ext,
                                        const std::string& export_mime) {
  // Rendering is plain substitution and cannot fail; only a type without a template is an error.
  Result<std::string> content = internal::renderLinkFile(export_mime, item.WebViewLink, item.Name);
  if (!content.ok()) return content.error();
  auto o = std::make_shared<Object>(shared_from_this(), remote + ext);
  o->fill(item);
  o->kind_ = Object::Kind::kLink;
  o->bytes_ = static_cast<int64_t>(content->size());
  o->mime_type_ = export_mime;
  o->url_.clear();
  o->md5sum_.clear();
  o->v2_download_ = false;
  o->content_ = std::move(*content);
  o->ext_len_ = ext.size();
  return fs::ObjectPtr(o);
}

// A document's download: counts what is read so that a complete, error-free read tells the size.
class OpenDocumentFile final : public io::ReadCloser {
 public:
  OpenDocumentFile(std::shared_ptr<Object> o, fs::ReadCloserPtr in) : o_(std::move(o)), in_(std::move(in)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    io::IoResult r = in_->Read(p);
    // Counted before looking at the error, because a read can deliver its last bytes together with
    // the end mark.
    bytes_ += static_cast<int64_t>(r.n);
    if (r.err == io::ErrEOF()) {
      eof_ = true;
    } else if (r.err) {
      errored_ = true;
    }
    return r;
  }
  Error Close() override {
    // A reader closed early has seen just part of the export, so its count is not the size. After
    // a full read later calls of Size return the real number.
    if (eof_ && !errored_) {
      fs::Debugf(o_->remote_, "Updating size of doc after download to %v", bytes_);
      o_->bytes_ = bytes_;
    }
    return in_->Close();
  }

 private:
  std::shared_ptr<Object> o_;
  fs::ReadCloserPtr in_;
  int64_t bytes_ = 0;
  bool eof_ = false;
  bool errored_ = false;
};

Result<fs::ReadCloserPtr> Object::openDocument(const Context& ctx, const fs::OpenOptions& options) {
  // An export's size is known only after a whole download; until then a range from the end
  // (a suffix) is taken to start past 0, which is refused like any other start.
  const int64_t known = bytes_.load();
  const int64_t size = known >= 0 ? known : std::numeric_limits<int64_t>::max();
  fs::OpenOptions rest;  // sent on as they are (headers)
  const fs::OpenRange range =
      fs::DecodeOpenRange(options, size, [&](const std::shared_ptr<fs::OpenOption>& o) { rest.push_back(o); });
  // An export is produced afresh for each request and sent from the start, so a resumed or partial
  // read is refused instead of returning the wrong bytes. A limit alone is fine.
  if (range.offset != 0) return errors::New("partial downloads are not supported while exporting Google Documents");
  ZX_ASSIGN_OR_RETURN(fs::ReadCloserPtr body, open(ctx, url_, rest));
  fs::ReadCloserPtr out = std::make_unique<OpenDocumentFile>(shared_from_this(), std::move(body));
  // The limit goes around the counter: a read cut short by it does not reach the end of the
  // export, so the partial count is not taken as the size.
  if (range.limit >= 0) out = readers::NewLimitedReadCloser(std::move(out), range.limit);
  return out;
}

Result<fs::ReadCloserPtr> Object::openLink(const fs::OpenOptions& options) {
  const int64_t length = static_cast<int64_t>(content_.size());
  const fs::OpenRange range = fs::DecodeOpenOptions(options, length, remote_);
  int64_t offset = range.offset;
  const int64_t limit = range.limit;
  // A negative offset or limit (outside what a link read supports) reads from the start or
  // nothing, never outside the content.
  offset = std::clamp<int64_t>(offset, 0, length);
  int64_t n = length - offset;
  if (limit >= 0 && limit < n) n = std::max<int64_t>(0, limit);
  return fs::ReadCloserPtr(std::make_unique<io::StringReader>(content_.substr(offset, n)));
}

// Takes over everything but the Fs, so that the caller's object describes the new content without
// being replaced. A new field of Object has to be added here, or it keeps its old value after an
// update.
void Object::takeFields(const Object& o) {
  remote_ = o.remote_;
  kind_ = o.kind_;
  id_ = o.id_;
  modified_date_ = o.modified_date_;
  mime_type_ = o.mime_type_;
  bytes_ = o.bytes_.load();
  url_ = o.url_;
  md5sum_ = o.md5sum_;
  v2_download_ = o.v2_download_;
  document_mime_type_ = o.document_mime_type_;
  ext_len_ = o.ext_len_;
  content_ = o.content_;
}

// Checks everything before sending: imports must be enabled, the source type must be importable,
// and it must give the same kind of document. A spreadsheet cannot overwrite a text document.
Error Object::updateDocument(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src) {
  const std::string src_mime = fs::MimeType(ctx, *src);
  if (fs_->import_mime_types_.empty() || fs_->opt().SkipGdocs) {
    return errors::New("can't update google document type without --drive-import-formats");
  }
  const std::string import_type = fs_->findImportFormat(ctx, src_mime);
  if (import_type.empty()) return errors::Errorf("no import format found for %q", src_mime);
  if (import_type != document_mime_type_) {
    return errors::Errorf("can't change google document type (o: %q, src: %q, import: %q)", document_mime_type_,
                          src_mime, import_type);
  }
  api::File meta{.ModifiedTime = formatTime(src->ModTime(ctx)), .MimeType = import_type};
  ZX_ASSIGN_OR_RETURN(api::File info, update(ctx, meta, src_mime, in, src));
  const std::string path = src->Remote();
  // The extension is taken off the source's path by length, as newObjectWithInfo will append the
  // export extension to what it is given.
  const std::string bare = path.size() >= ext_len_ ? path.substr(0, path.size() - ext_len_) : path;
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, fs_->newObjectWithInfo(bare, info));
  auto* fresh = dynamic_cast<Object*>(o.get());
  // The new state is adopted only if the reply still describes a document. On this error the
  // content has been replaced already, but the object keeps its old fields.
  if (fresh == nullptr || fresh->kind_ != Kind::kDocument) return errors::New("object type changed by update");
  takeFields(*fresh);
  return Error();
}

// ---- objects ----

Time Object::ModTime(const Context&) {
  // A time that cannot be parsed gives the present time, so such a file looks newly changed; the
  // reason goes to the debug log.
  if (auto t = Time::ParseRFC3339(modified_date_)) return *t;
  fs::Debugf(remote_, "Failed to read mtime from object: %v", errors::Errorf("parsing time %q", modified_date_));
  return Time::Now();
}

Error Object::SetModTime(const Context& ctx, Time t) {
  api::File meta{.ModifiedTime = formatTime(t)};
  rest::Values params{{"fields", {kPartialFields}}, {"supportsAllDrives", {"true"}}};
  api::File info;
  Error err = fs_->pacer().Call(ctx, [&]() -> pacer::PacedResult {
    return fs_->verdict(fs_->svc().FilesUpdate(ctx, id_, meta, params, &info));
  });
  if (err) return err;
  // Keeps the service's answer and not t, because that is what a later listing will show.
  modified_date_ = info.ModifiedTime;
  return Error();
}

Result<std::unique_ptr<httpclient::Response>> Object::httpResponse(const Context& ctx, const std::string& url,
                                                                   const std::string& method,
                                                                   const fs::OpenOptions& options) {
  // An empty address means there is nothing to fetch from, so no request is tried.
  if (url.empty()) return errors::New("forbidden to download - check sharing permission");
  std::unique_ptr<httpclient::Response> out;
  Error err = fs_->pacer().Call(ctx, [&]() -> pacer::PacedResult {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    for (const auto& o : options) {
      auto [k, v] = o->Header();
      if (!k.empty() && !v.empty()) req.header.Set(k, v);
    }
    // An empty file has no byte that a range could name, and a service refuses such a range;
    // without the header the empty body is returned.
    if (bytes_ == 0) req.header.Del("Range");
    // Saved before the request is moved into the call, as the reply is compared with it
    // afterwards.
    const std::string range = req.header.Get("Range");
    Result<httpclient::Response> resp = fs_->svc().client()->Do(ctx, std::move(req));
    if (!resp.ok()) return fs_->verdict(resp.error());
    if (resp->status_code < 200 || resp->status_code > 299) {
      // The body of a refusal carries the reason, which the retry decision and the check in open()
      // both need.
      Result<std::string> body = rest::ReadBody(*resp);
      return fs_->verdict(api::ErrorFromReply(resp->status_code, body.ok() ? *body : ""));
    }
    // A range gets the asked bytes only, also when the whole file came back.
    if (Error e = fshttp::FitToRange(*resp, range, bytes_)) return {false, e};
    out = std::make_unique<httpclient::Response>(std::move(*resp));
    return {false, Error()};
  });
  if (err) return err;
  return out;
}

// Looks through all the reasons of the error, where shouldRetry goes by the first alone.
bool isGoogleError(const Error& err, const std::string& reason) {
  const auto* g = err.As<api::GoogleError>();
  if (!g) return false;
  for (const auto& it : g->items()) {
    if (it.Reason == reason) return true;
  }
  return false;
}

Result<fs::ReadCloserPtr> Object::open(const Context& ctx, const std::string& url, const fs::OpenOptions& options) {
  auto r = httpResponse(ctx, url, "GET", options);
  if (!r.ok() && isGoogleError(r.error(), "cannotDownloadAbusiveFile")) {
    if (fs_->opt().AcknowledgeAbuse) {
      // The media address has a query already, so "...?alt=media" continues with
      // "&acknowledgeAbuse=true". It is sent only after a refusal and only if the user agreed
      // through the option; otherwise the error names the flag.
      std::string u = url + (url.find('?') == std::string::npos ? "?" : "&") + "acknowledgeAbuse=true";
      r = httpResponse(ctx, u, "GET", options);
    } else {
      r = errors::Wrap(r.error(), "Use the --drive-acknowledge-abuse flag to download this file");
    }
  }
  if (!r.ok()) return errors::Wrap(r.error(), "open file failed");
  return fs::ReadCloserPtr(std::move((*r)->body));
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  switch (kind_) {
    case Kind::kDocument: return openDocument(ctx, options);
    case Kind::kLink: return openLink(options);
    case Kind::kRegular: break;
  }
  return openRegular(ctx, options);
}

Result<fs::ReadCloserPtr> Object::openRegular(const Context& ctx, const fs::OpenOptions& options_in) {
  fs::OpenOptions options = options_in;
  // Brings the ranges into terms of the known size before they are sent, so that the offset
  // computed below and the header agree.
  fs::FixRangeOption(options, bytes_);
  // A read that starts at the end needs no request: the service refuses such a range.
  const int64_t start = fs::DecodeOpenRange(options, bytes_).offset;
  if (bytes_ > 0 && start >= bytes_) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  // The older API gives a separate download address. It is fetched once per object, and if that
  // fails or the address is empty the normal one is used, with another attempt at the next open.
  if (v2_download_ && fs_->hasV2()) {
    api::File v2;
    rest::Values params{{"fields", {"downloadUrl"}}, {"supportsAllDrives", {"true"}}};
    Error err = fs_->pacer().Call(ctx, [&]() -> pacer::PacedResult {
      return fs_->verdict(fs_->svc().V2FilesGet(ctx, id_, params, &v2));
    });
    if (!err && !v2.DownloadUrl.empty()) {
      fs::Debugf(remote_, "Using v2 download: %v", v2.DownloadUrl);
      url_ = v2.DownloadUrl;
      v2_download_ = false;
    }
  }
  return open(ctx, url_, options);
}

Error Object::Remove(const Context& ctx) {
  rest::Values params{{"fields", {""}}, {"supportsAllDrives", {"true"}}};
  return fs_->pacer().Call(ctx, [&]() -> pacer::PacedResult {
    if (fs_->opt().UseTrash) {
      // With UseTrash the file is merely marked as trashed and can be restored; otherwise it is
      // deleted at once.
      api::File meta{.Trashed = true, .TrashedSet = true};
      return fs_->verdict(fs_->svc().FilesUpdate(ctx, id_, meta, params, nullptr));
    }
    return fs_->verdict(fs_->svc().FilesDelete(ctx, id_, params));
  });
}

// Sends new content for the existing ID and returns the item as stored. Sizes are treated as in
// PutUnchecked: empty, unknown and small ones in a single request, the rest through a resumable
// session.
Result<api::File> Object::update(const Context& ctx, const api::File& meta, const std::string& mime_type,
                                 io::Reader& in, const fs::ObjectInfoPtr& src) {
  const int64_t size = src->Size();
  if (size != 0 && size >= fs_->opt().UploadCutoff.value()) {
    return fs_->upload(ctx, in, size, mime_type, id_, remote_, meta);
  }
  return fs_->mediaUpload(ctx, id_, meta, in, mime_type);
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  switch (kind_) {
    case Kind::kDocument: return updateDocument(ctx, in, src);
    // A link file is text produced here and has no content of its own in Drive that could be
    // replaced.
    case Kind::kLink: return errors::New("cannot update link files");
    case Kind::kRegular: break;
  }
  return updateRegular(ctx, in, src);
}

Error Object::updateRegular(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src) {
  const std::string mime = fs::MimeType(ctx, *src);
  api::File meta{.ModifiedTime = formatTime(src->ModTime(ctx)), .MimeType = mime};
  ZX_ASSIGN_OR_RETURN(api::File info, update(ctx, meta, mime, in, src));
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, fs_->newObjectWithInfo(src->Remote(), info));
  auto* fresh = dynamic_cast<Object*>(o.get());
  // Adopts the new fields only if the result is still a regular file, for instance not when a
  // reply has neither checksum nor size.
  if (fresh == nullptr || fresh->kind_ != Kind::kRegular) return errors::New("object type changed by update");
  takeFields(*fresh);
  return Error();
}


}  // namespace

// ---- NewFs and the configuration step ----

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  // Must come before the extensions are parsed, because their types are looked up by extension.
  internal::registerMimeTypes();
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // Checked before signing in, so a wrong setting fails without any request.
  if (Error err = internal::checkUploadChunkSize(opt.ChunkSize)) return {nullptr, errors::Wrap(err, "drive: chunk size")};
  auto client = createOAuthClient(opt, name, m);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "drive: failed when making oauth client")};
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();

  // Builds a complete Fs for a root. It is a function because a path that names a file needs a
  // second Fs for the parent; both share the client and its token source but have their own pacer
  // and cache.
  auto make = [&](const std::string& r) {
    auto f = std::make_shared<Fs>(name, r, opt);
    f->pacer_ = newPacer(opt);
    f->is_team_drive_ = !opt.TeamDriveID.empty();
    f->features_.DuplicateFiles = true;
    f->features_.ReadMimeType = true;
    f->features_.WriteMimeType = true;
    f->features_.CanHaveEmptyDirectories = true;
    f->features_.ServerSideAcrossConfigs = opt.ServerSideAcrossConfigs;
    f->features_.Fill(f.get());
    f->svc_ = std::make_shared<api::Service>(client->doer, endpoints());
    f->ts_ = client->ts;
    f->v2_ = opt.V2DownloadMinSize.value() >= 0;
    f->root_folder_id_ = f->is_team_drive_ ? opt.TeamDriveID : "root";
    // A configured folder wins over the team drive's own ID, so a remote can start at a folder
    // inside a team drive.
    if (!opt.RootFolderID.empty()) f->root_folder_id_ = opt.RootFolderID;
    f->dir_cache_ = dircache::New(r, f->root_folder_id_, *f);
    return f;
  };
  FsRef f = make(root);

  // The two settings mean the same thing, so giving both is an error. The second counts as given
  // when it differs from the default list.
  if (!opt.Extensions.empty()) {
    if (opt.ExportExtensions != kDefaultExportExtensions) {
      return {nullptr, errors::New("only one of 'formats' and 'export_formats' can be specified")};
    }
    f->opt_.ExportExtensions = opt.Extensions;
  }
  {
    // The defaults follow the user's list as a fallback: with "pdf" alone, a type that has no pdf
    // export can still appear under one of the default extensions.
    auto ext = internal::parseExtensions({f->opt_.ExportExtensions, kDefaultExportExtensions});
    if (!ext.ok()) return {nullptr, ext.error()};
    f->export_extensions_ = ext->extensions;
    auto imp = internal::parseExtensions({opt.ImportExtensions});
    if (!imp.ok()) return {nullptr, imp.error()};
    f->import_mime_types_ = imp->mime_types;
  }

  // The root may name a file: then the remote is its parent. Any failure to find the file keeps
  // the remote on root.
  auto [chosen, err] = dircache::RootOrFile(
      ctx, f, *f->dir_cache_, root,
      [&](const std::string& dir) {
        FsRef tmp = make(dir);
        // The export setting was changed on f after make() ran, so the options and the parsed
        // lists are copied; otherwise the parent remote could look for the file under other
        // extensions.
        tmp->opt_ = f->opt_;
        tmp->export_extensions_ = f->export_extensions_;
        tmp->import_mime_types_ = f->import_mime_types_;
        return std::pair{tmp, tmp->dir_cache_.get()};
      },
      [&](Fs& tmp, const std::string& leaf) -> Result<fs::ObjectPtr> {
        Result<fs::ObjectPtr> o = tmp.NewObject(ctx, leaf);
        // Errors are reduced to not found, since the question here is just whether the path names
        // a file.
        if (!o.ok()) return fs::ErrorObjectNotFound();
        return o;
      });
  return {chosen, err};
}

namespace {

// Dialog text goes to standard output, as the editor's own prompts do.
template <class... A>
void printOut(std::string_view format, const A&... args) {
  std::string s = gofmt::Sprintf(format, args...);
  std::fwrite(s.data(), 1, s.size(), stdout);
  // A prompt without a line end would otherwise stay in the buffer while the program waits for the
  // answer.
  std::fflush(stdout);
}

// Asks whether to use a team drive, lists those available and stores the choice. Declining, or
// running with AutoConfirm, leaves the present setting as it is.
Error configTeamDrive(const Context& ctx, Options& opt, const configmap::MapperPtr& m, const std::string& name) {
  if (fs::GetConfig()->AutoConfirm) return Error();
  if (!opt.TeamDriveID.empty()) {
    printOut("Change current team drive ID %q?\n", opt.TeamDriveID);
  } else {
    printOut("Configure this as a team drive?\n");
  }
  if (config::Command({"yYes", "nNo"}) != 'y') return Error();
  auto client = createOAuthClient(opt, name, m);
  if (!client.ok()) return errors::Wrap(client.error(), "config team drive failed to create oauth client");
  // No Fs exists during configuration, so this uses a service of its own and the plain verdict
  // without token handling.
  api::Service svc(client->doer, endpoints());
  printOut("Fetching team drive list...\n");
  std::vector<std::string> ids, names;
  rest::Values params{{"pageSize", {"100"}}};
  bool failed = false;
  for (;;) {
    api::TeamDriveList page;
    auto p = newPacer(opt);
    Error err = p->Call(ctx, [&]() -> pacer::PacedResult { return verdict(svc.TeamDrivesList(ctx, params, &page)); });
    if (err) {
      printOut("Listing team drives failed: %v\n", err);
      // A failed listing does not end the dialog: the choice is still offered, with whatever pages
      // arrived before the error.
      failed = true;
      break;
    }
    for (const auto& d : page.TeamDrives) {
      ids.push_back(d.Id);
      names.push_back(d.Name);
    }
    if (page.NextPageToken.empty()) break;
    params["pageToken"] = {page.NextPageToken};
  }
  std::string id;
  if (!failed && ids.empty()) {
    printOut("No team drives found in your account");
  } else {
    id = config::Choose("Enter a Team Drive ID", ids, names, true);
  }
  // Stored in the configuration and in opt, so both agree. When no team drive was found the ID is
  // empty, and the remote is an ordinary one.
  m->Set("team_drive", id);
  opt.TeamDriveID = id;
  return Error();
}

}  // namespace

// The order matters: scopes first, since the sign-in asks for them, and the team drive last, since
// listing drives needs the token that the sign-in stores.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) {
    fs::Errorf(nullptr, "Couldn't parse config into struct: %v", err);
    return;
  }
  std::vector<std::string> scopes = internal::driveScopes(opt.Scope);
  internal::SetScopes(scopes);
  // The app folder scope gives access to that folder alone, so the remote has to start there and
  // not at the top of the drive.
  if (internal::driveScopesContainsAppFolder(scopes)) m->Set("root_folder_id", "appDataFolder");
  // A service account signs in by itself; anything else needs a client (fails at once without one).
  if (opt.ServiceAccountFile.empty() && opt.ServiceAccountCredentials.empty()) {
    oauthutil::ConfigOrExit(ctx, "drive", name, *m, internal::OAuthConfig(),
                            {.auth_options = {oauthutil::AccessTypeOffline()}});
  }
  if (Error err = configTeamDrive(ctx, opt, m, name)) stdlog::Fatalf("Failed to configure team drive: %v", err);
}

namespace internal {
// Makes the next lookup fetch the formats again. Lookups read the maps without the lock, so this
// must not run while a remote is in use.
void resetFormats() {
  ProcessFormats& g = processFormats();
  std::lock_guard<std::mutex> l(g.mu);
  g.exports.clear();
  g.imports.clear();
  g.done.store(false);
}
}  // namespace internal

}  // namespace zorvex::backend::drive
