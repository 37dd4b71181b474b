/*
 * Serves the files and folders of Amazon Drive as a remote. NewFs signs in, fetches the service's
 * root folder and builds an Fs, whose directory cache turns paths into node IDs with the help of
 * FindLeaf and CreateDir. Calls go through a shared pacer, and judge or shouldRetry decides about
 * another attempt; listing pages, uploads and change polls get a single attempt there. An Object
 * keeps its node behind a mutex and looks it up when first needed. The cache must be set before an
 * Fs is used, which NewFs and newFsLike see to.
 */
#include "backend/amazonclouddrive/amazonclouddrive.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "backend/amazonclouddrive/amazonclouddrive_internal.h"
#include "backend/amazonclouddrive/api/api.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dircache/dircache.h"
#include "fs/dircache/idfs.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fspath/fspath.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fshttp/ranged.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "lib/concurrency/guarded.h"
#include "lib/executor/executor.h"
#include "lib/pacer/calculators.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::amazonclouddrive {

namespace internal {
namespace {
// Lets one environment variable send the metadata and content requests to a test server: a value H
// gives H/drive/v1/ and H/cdproxy/. Unset or empty keeps the defaults of Hosts, and the sign-in
// URLs are not touched either way.
Hosts initialHosts() {
  Hosts h;
  if (const char* v = std::getenv("ZORVEX_TEST_ACD_HOST"); v != nullptr && *v) {
    h.metadata_url = std::string(v) + "/drive/v1/";
    h.content_url = std::string(v) + "/cdproxy/";
  }
  return h;
}
// Filled during static initialisation, so setting the variable later in the process has no effect;
// SetHosts is the way to change the hosts then.
Guarded<Hosts> g_hosts{initialHosts()};
// Empty until SetUploadPause is called, which makes uploadPause sleep for real.
Guarded<UploadPause> g_pause;

// 400 is in this list, so a request the service calls bad is still tried again. 403 is not, and
// shouldRetry looks at its message instead.
constexpr int kRetryCodes[] = {400, 401, 408, 429, 500, 502, 503, 504};
}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

void SetUploadPause(UploadPause pause) { g_pause.Set(std::move(pause)); }

// Waits between two checks in checkUpload. The number i is that of the check just made, counted
// from 1, and an error returned here ends the waiting early.
Error uploadPause(const Context& ctx, int64_t i) {
  // Works on a copy of the hook, so SetUploadPause may replace it while this one is still running.
  const UploadPause pause = g_pause.Get();
  if (pause) return pause(ctx, i);
  return ctx.SleepFor(std::chrono::seconds(5));
}

// Reads the hosts on each call, so a SetHosts made before NewFs or Config takes effect there. The
// client ID and secret are not filled in here.
oauthutil::OAuthConfig OAuthConfig() {
  const Hosts h = GetHosts();
  oauthutil::OAuthConfig c;
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::LocalRedirectURL);
  c.Scopes = {"clouddrive:read_all", "clouddrive:write"};
  return c;
}

// Tells whether a failed attempt is worth repeating. The special cases for 401 and 403 come first
// because they depend on the token or the message; everything else is left to the general error
// and status rules. The response may be null when none arrived, and invalidate may be empty.
bool shouldRetry(const std::string& what, const std::function<void()>& invalidate, const httpclient::Response* resp,
                 const Error& err) {
  if (resp != nullptr) {
    if (resp->status_code == 401) {
      // The token has to go before the next attempt, or that attempt would send the one just
      // refused.
      if (invalidate) invalidate();
      fs::Debugf(what, "401 error received - invalidating token");
      return true;
    }
    if (resp->status_code == 403 && err && err.Message().find("Authorization header requires") != std::string::npos) {
      fs::Debugf(what, "403 \"Authorization header requires...\" error received - retry");
      return true;
    }
  }
  // Stays empty when no response arrived, so that no made-up status code is judged.
  std::optional<int> status;
  if (resp != nullptr) status = resp->status_code;
  return fserrors::ShouldRetry(err) || fserrors::ShouldRetryHTTP(status, kRetryCodes);
}

// Drops our token from a request whose URL is already signed in its query. The pairs are scanned
// in order: for "a=1&X-Amz-Algorithm=v" the first is skipped and the second matches, so the header
// is removed. A URL without a query, or without a value for that name, keeps its header. Names are
// compared as written, without decoding.
void filterRequest(httpclient::Request& req) {
  const std::string_view url = req.url;
  size_t q = url.find('?');
  if (q == std::string_view::npos) return;
  std::string_view query = url.substr(q + 1);
  // A fragment is not part of the query and must not end up in the last value.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // For a pair without "=", eq is npos and substr takes the whole pair as the name.
    if (pair.substr(0, eq) == "X-Amz-Algorithm") {
      // Only the first value counts.
      if (eq != std::string_view::npos && eq + 1 < pair.size()) {
        fs::Debugf(nullptr, "Removing Authorization: header after redirect to S3");
        req.header.Del("Authorization");
      }
      return;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
}

// Turns the waiting time into a number of checks 5 seconds apart, rounded up. At 3 minutes per GB
// a file of 1 GiB gives 180,000,000,000 ns, so 36 checks; a file of 1 byte gives 167 ns and still
// gets 1 check. Size 0 gives none.
int64_t checkUploadChecks(fs::Duration per_gb, int64_t size) {
  // A GB is 1024 * 1024 * 1024 bytes here. Double keeps the fraction of a nanosecond per byte that
  // integer division would lose.
  const double per_byte = static_cast<double>(per_gb.count()) / 1024 / 1024 / 1024;
  const auto total = static_cast<int64_t>(per_byte * static_cast<double>(size));
  constexpr int64_t kStep = 5'000'000'000;
  return (total + kStep - 1) / kStep;
}

}  // namespace internal

namespace {

constexpr int64_t kWarnSize = 52'428'800'000;  // 50,000 MiB
// The same limit as kWarnSize in the unit of the --max-size hint; change both together.
constexpr int64_t kWarnSizeMiB = 50000;
// Used only to report the time waited. It has to agree with the default sleep in uploadPause and
// with kStep in checkUploadChecks, or the log and the number of checks go wrong.
constexpr auto kCheckUploadStep = std::chrono::seconds(5);

// The defaults repeat those given to the registry in Register, so a change to one must be made to
// the other. The threshold of 9LL << 30 is 9 GiB, or 9,663,676,416 bytes.
struct Options {
  std::string Checkpoint;
  fs::Duration UploadWaitPerGB = fs::Duration(std::chrono::minutes(3));
  fs::SizeSuffix TempLinkThreshold = fs::SizeSuffix(9LL << 30);
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Checkpoint, "checkpoint"),
                   ZX_FIELD(UploadWaitPerGB, "upload_wait_per_gb"),
                   ZX_FIELD(TempLinkThreshold, "templink_threshold"));
  // clang-format on
};

// Avoids a stray slash when either part is empty: "" and "f" give "f", "d" and "" give "d", "d"
// and "f" give "d/f".
std::string joinPath(const std::string& dir, const std::string& leaf) {
  if (dir.empty()) return leaf;
  if (leaf.empty()) return dir;
  return dir + "/" + leaf;
}

// The wait a 429 or 503 asks for in "Retry-After" (whole seconds), as the pacer's next sleep.
Error withRetryAfter(const httpclient::Response* resp, Error err) {
  // Errors of other statuses pass through unchanged, and so does the absence of an error.
  if (!err || resp == nullptr || (resp->status_code != 429 && resp->status_code != 503)) return err;
  const std::string ra = resp->header.Get("Retry-After");
  // At most six digits are accepted, so stoll below can neither throw nor overflow; the longest
  // wait is 999999 seconds. A header in the date form fails the digit test and leaves the error as
  // it was.
  if (ra.empty() || ra.size() > 6 || !std::all_of(ra.begin(), ra.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return err;
  }
  return pacer::RetryAfterError(err, std::chrono::seconds(std::stoll(ra)));
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One file at a path relative to its remote. The getters answer from the node already held and
// make no request, so they return empty values until readMetaData or setNode has supplied one.
class Object final : public fs::Object, public fs::MimeTyper, public fs::IDer {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  std::string ID() override {
    api::NodePtr n = node();
    return n && n->Id ? *n->Id : std::string();
  }
  // Gives 0 both for an empty file and for a node that is absent or has no size. Code that depends
  // on the size, such as Open, calls readMetaData first.
  int64_t Size() const override {
    api::NodePtr n = node();
    if (!n || !n->ContentProperties || !n->ContentProperties->Size) return 0;
    return static_cast<int64_t>(*n->ContentProperties->Size);
  }
  Time ModTime(const Context& ctx) override;
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  std::string MimeType(const Context&) override {
    api::NodePtr n = node();
    return n && n->ContentProperties && n->ContentProperties->ContentType ? *n->ContentProperties->ContentType
                                                                          : std::string();
  }
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  Error readMetaData(const Context& ctx);
  // Hands out a shared pointer taken under the lock. The caller's node stays alive even if setNode
  // puts another in its place, so take it once and work on that copy instead of calling this
  // repeatedly for one decision.
  api::NodePtr node() const {
    std::lock_guard<std::mutex> l(mu_);
    return info_;
  }
  void setNode(api::NodePtr n) {
    std::lock_guard<std::mutex> l(mu_);
    info_ = std::move(n);
  }

  // Keeps the remote alive for as long as an object of it exists.
  FsRef fs_;
  std::string remote_;

 private:
  mutable std::mutex mu_;
  api::NodePtr info_;  // absent until looked up
};
using ObjectRef = std::shared_ptr<Object>;

// Returns true to stop the walk.
using ListAllFn = std::function<bool(const api::NodePtr&)>;

// What checkUpload concluded. fixed is true only when the upload reported an error but the file
// was found afterwards; file is then the node that was found. For an upload without error fixed is
// false and err is empty.
struct CheckedUpload {
  bool fixed = false;
  api::File file;
  Error err;
};

// The remote itself. It must be owned by a shared_ptr, because objects and the change poller take
// shared_from_this. It is also the cache's DirCacher, so the cache calls back into FindLeaf and
// CreateDir during lookups.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::ChangeNotifier,
                 public fs::DirCacheFlusher,
                 public dircache::DirCacher,
                 public dircache::IDFs<Fs, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root) : name_(std::move(name)), root_(std::move(root)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return fs::ModTimeNotSupported; }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("amazon drive root '%s'", root_); }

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
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  void ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) override;

  Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                              const std::string& leaf) override;
  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // The verdict on one attempt.
  pacer::PacedResult judge(const api::Response& resp, Error err) {
    // Done before the verdict, so that shouldRetry and the pacer both see the error with the wait
    // attached.
    err = withRetryAfter(resp.get(), std::move(err));
    return {shouldRetry(resp.get(), err), err};
  }
  bool shouldRetry(const httpclient::Response* resp, const Error& err) {
    return internal::shouldRetry(String(), [this] { if (ts_) ts_->Invalidate(); }, resp, err);
  }
  // One node call (an Outcome) through the pacer with retries.
  template <class F>
  Error callOutcome(const Context& ctx, F&& fn) {
    // Each attempt runs fn again, so fn must be repeatable. Uploads do not come this way because
    // they consume their reader.
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      api::Outcome o = fn();
      return judge(o.resp, o.err);
    });
  }
  // Like callOutcome for calls that return a value. The value is taken only from an attempt
  // without error, so nothing of a failed attempt can reach the caller.
  template <class T, class F>
  Result<T> callFetched(const Context& ctx, F&& fn) {
    T value{};
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      api::Fetched<T> r = fn();
      if (!r.err) value = std::move(r.value);
      return judge(r.resp, r.err);
    });
    if (err) return err;
    return value;
  }

  Result<api::Folder> getRootInfo(const Context& ctx);
  Result<bool> listAll(const Context& ctx, const std::string& dir_id, const ListAllFn& fn);
  Result<ObjectRef> newObjectWithInfo(const Context& ctx, const std::string& remote, api::NodePtr info);
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  Error removeNode(const Context& ctx, const api::NodePtr& node);
  Error restoreNode(const Context& ctx, const api::NodePtr& node);
  Error renameNode(const Context& ctx, const api::NodePtr& node, const std::string& name);
  Error replaceParent(const Context& ctx, const api::NodePtr& node, const std::string& from, const std::string& to);
  Error addParent(const Context& ctx, const api::NodePtr& node, const std::string& parent);
  Error removeParent(const Context& ctx, const api::NodePtr& node, const std::string& parent);
  Error moveNode(const Context& ctx, const std::string& name, const std::string& dst_leaf, const std::string& dst_dir,
                 const api::NodePtr& node, const std::string& src_leaf, const std::string& src_dir, bool dir_form);
  CheckedUpload checkUpload(const Context& ctx, const api::Response& resp, io::Reader& in,
                            const fs::ObjectInfoPtr& src, api::File file, Error err);
  // One upload attempt (never repeated here): send runs the library call.
  Result<api::File> upload(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                           const std::function<api::Fetched<api::File>()>& send);
  std::string changeNotifyRunner(const Context& ctx, const fs::ChangeNotifyFunc& notify, const std::string& checkpoint);
  void changeNotifyLoop(const fs::ChangeNotifyFunc& notify, const fs::PollIntervalChan& intervals);

  std::string name_;
  std::string root_;
  fs::Features features_;
  Options opt_;
  std::shared_ptr<api::Client> c_;
  // A client without the token, for downloads through temporary links.
  std::shared_ptr<fshttp::Client> no_auth_;
  // Holds paths relative to root_, so it belongs to one Fs and is never shared the way the client
  // and the pacer are.
  std::unique_ptr<dircache::DirCache> dir_cache_;
  std::shared_ptr<fs::Pacer> pacer_;
  // The ID of the service's own root folder, whatever root_ is. The cache starts its lookups from
  // it.
  std::string true_root_id_;
  std::shared_ptr<oauthutil::TokenSource> ts_;
  // Last, so it is stopped before anything its refresh function uses goes.
  std::unique_ptr<oauthutil::Renew> renew_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- set-up and lookups ----

Result<api::Folder> Fs::getRootInfo(const Context& ctx) {
  // Also the renewer's refresh function, since a request signed with the token needs a valid token
  // to be sent.
  return callFetched<api::Folder>(ctx, [&] { return c_->Nodes.GetRoot(ctx); });
}

// Looks up one folder by name for the directory cache. An empty optional means there is no such
// folder, which lets the cache create it or report it missing; an error means the question could
// not be answered.
Result<std::optional<std::string>> Fs::FindLeaf(const Context& ctx, const std::string& parent_id,
                                                const std::string& leaf) {
  api::Folder folder = api::FolderFromId(parent_id, &c_->Nodes);
  Result<api::Folder> sub = callFetched<api::Folder>(ctx, [&] { return folder.GetFolder(ctx, leaf); });
  if (!sub.ok()) {
    if (sub.error() == api::ErrorNodeNotFound()) return std::optional<std::string>();
    return sub.error();
  }
  // A folder in another state, for instance in the trash, counts as absent.
  if ((*sub)->Status && *(*sub)->Status != "AVAILABLE") {
    fs::Debugf(this, "Ignoring folder %q in state %q", leaf, *(*sub)->Status);
    // The pause gives the state time to settle before the caller goes on to create the folder or
    // to ask again. A cancelled context ends it with an error.
    ZX_RETURN_IF_ERROR(ctx.SleepFor(std::chrono::seconds(1)));
    return std::optional<std::string>();
  }
  // An empty ID would be cached for the path and every later call made against it.
  if (!(*sub)->Id || (*sub)->Id->empty()) return errors::Errorf("folder %q came without an ID", leaf);
  return std::optional<std::string>(*(*sub)->Id);
}

// Makes one folder and returns its ID to the cache. As in FindLeaf, a missing ID is an error and
// not an empty string.
Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  api::Folder folder = api::FolderFromId(parent_id, &c_->Nodes);
  ZX_ASSIGN_OR_RETURN(api::Folder made, callFetched<api::Folder>(ctx, [&] { return folder.CreateFolder(ctx, leaf); }));
  if (!made.node || !made->Id || made->Id->empty()) return errors::Errorf("folder %q was made without an ID", leaf);
  return *made->Id;
}

// ---- directories ----

Result<bool> Fs::listAll(const Context& ctx, const std::string& dir_id, const ListAllFn& fn) {
  api::NodeListOptions opts;
  opts.Filters = "parents:" + dir_id;
  // Nodes are collected over all pages before fn sees the first one. When a later page fails fn
  // has not been called at all, so callers never act on half a listing.
  std::vector<api::NodePtr> kept;
  for (;;) {
    std::vector<api::NodePtr> page;
    // A page gets one attempt, because opts carries the position from page to page. List repeats
    // the whole listing instead.
    Error err = pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
      api::Fetched<std::vector<api::NodePtr>> r = c_->Nodes.GetNodes(ctx, &opts);
      if (!r.err) page = std::move(r.value);
      return judge(r.resp, r.err);
    });
    if (err) return err;
    for (api::NodePtr& n : page) {
      // The callbacks dereference name, ID and kind without a test, so nodes lacking one of them
      // are dropped here, together with those in the trash or another state.
      if (!n->Name || !n->Id || !n->Kind || !n->Status || *n->Status != "AVAILABLE") continue;
      // Trusts the node's own parent list over the filter: a node that does not name this folder
      // as a parent is left out.
      if (std::find(n->Parents.begin(), n->Parents.end(), dir_id) == n->Parents.end()) continue;
      kept.push_back(std::move(n));
    }
    if (opts.ReachedEnd()) break;
  }
  for (const api::NodePtr& n : kept) {
    if (fn(n)) return true;
  }
  // True means that fn stopped the walk, false that it saw every node kept.
  return false;
}

// Lists one directory and starts again from the first page when a retryable error came up. Nodes
// that are neither files nor folders are left out without an error.
Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string dir_id, dir_cache_->FindDir(ctx, dir, false));
  // With LowLevelRetries at 3 the listing is made at most three times; a setting of 0 or less
  // still gives one attempt.
  const int tries = std::max(1, fs::GetConfig()->LowLevelRetries);
  for (int i = 1;; ++i) {
    // Declared inside the loop, so that a repeated listing starts from nothing and cannot hold an
    // entry twice.
    fs::DirEntries entries;
    // The callback can only say stop, so the reason travels in this variable. It is tested before
    // r, which reports a stopped walk as a success.
    Error item_err;
    Result<bool> r = listAll(ctx, dir_id, [&](const api::NodePtr& n) {
      const std::string remote = joinPath(dir, *n->Name);
      if (*n->Kind == "FILE") {
        Result<ObjectRef> o = newObjectWithInfo(ctx, remote, n);
        if (!o.ok()) {
          item_err = o.error();
          return true;
        }
        entries.push_back(std::move(*o));
      } else if (*n->Kind == "FOLDER") {
        // The listing already gives the folder's ID; keeping it saves a lookup when the caller
        // descends into that folder.
        dir_cache_->Put(remote, *n->Id);
        // Stays at its default when the date is missing or cannot be parsed; a bad date does not
        // fail the listing.
        Time t;
        if (n->ModifiedDate) {
          if (auto parsed = Time::ParseRFC3339(*n->ModifiedDate)) t = *parsed;
        }
        entries.push_back(fs::NewDir(remote, t)->SetID(*n->Id));
      }
      return false;
    });
    if (item_err) return item_err;
    if (!r.ok()) {
      if (fserrors::IsRetryError(r.error()) && i < tries) {
        fs::Debugf(this, "Directory listing error for %q: %v - low level retry %d/%d", dir, r.error(), i, tries);
        continue;
      }
      return r.error();
    }
    return entries;
  }
}

// Serves Rmdir with check set and Purge without it. With the check, the first file or folder found
// stops the walk and the directory stays.
Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  // A folder may hold assets, which do not count: Rmdir's check is this service's own.
  return purgeDir(ctx, dir, [&](const std::string& dir_id) -> Error {
    if (check) {
      bool not_empty = false;
      ZX_RETURN_IF_ERROR(listAll(ctx, dir_id, [&](const api::NodePtr& n) {
                           if (*n->Kind == "FILE" || *n->Kind == "FOLDER") {
                             not_empty = true;
                             return true;
                           }
                           fs::Debugf(this, "Found ASSET %s", *n->Id);
                           return false;
                         }).error());
      if (not_empty) return errors::New("directory not empty");
    }
    // Trashing the folder's node takes its contents along, so nothing below it is visited.
    return removeNode(ctx, api::NodeFromId(dir_id, &c_->Nodes));
  });
}

// ---- node operations ----

Error Fs::removeNode(const Context& ctx, const api::NodePtr& node) {
  // Puts the node in the trash. moveNode relies on this, as it later brings the same node back
  // with restoreNode.
  return callOutcome(ctx, [&] { return node->Trash(ctx); });
}

Error Fs::restoreNode(const Context& ctx, const api::NodePtr& node) {
  return callFetched<api::NodePtr>(ctx, [&] { return node->Restore(ctx); }).error();
}

Error Fs::renameNode(const Context& ctx, const api::NodePtr& node, const std::string& name) {
  return callFetched<api::NodePtr>(ctx, [&] { return node->Rename(ctx, name); }).error();
}

Error Fs::replaceParent(const Context& ctx, const api::NodePtr& node, const std::string& from, const std::string& to) {
  return callOutcome(ctx, [&] { return node->ReplaceParent(ctx, from, to); });
}

Error Fs::addParent(const Context& ctx, const api::NodePtr& node, const std::string& parent) {
  return callOutcome(ctx, [&] { return node->AddParent(ctx, parent); });
}

Error Fs::removeParent(const Context& ctx, const api::NodePtr& node, const std::string& parent) {
  return callOutcome(ctx, [&] { return node->RemoveParent(ctx, parent); });
}

// Gives a node a new name, a new folder or both. The quick path renames in place and then swaps
// the parent, and skips whichever did not change: moving d/a to e/a needs only the swap, d/a to
// d/b only the rename. If the rename fails, the same changes are made while the node is in the
// trash. The node must come with its Parents filled in.
Error Fs::moveNode(const Context& ctx, const std::string& name, const std::string& dst_leaf,
                   const std::string& dst_dir, const api::NodePtr& node, const std::string& src_leaf,
                   const std::string& src_dir, bool dir_form) {
  // Files and folders refuse with different errors, since callers test for the one that fits and
  // then copy instead.
  const Error refusal = dir_form ? fs::ErrorCantDirMove() : fs::ErrorCantMove();
  // A node has one name for all its parents. A move that keeps the name is fine with several
  // parents, because only src_dir is replaced.
  if (node->Parents.size() > 1 && src_leaf != dst_leaf) {
    fs::Debugf(name,
               "Move error: object is attached to multiple parents and should be renamed. This would change the name "
               "of the node in all parents.");
    return refusal;
  }
  bool fall_back = false;
  if (src_leaf != dst_leaf) {
    if (Error err = renameNode(ctx, node, dst_leaf)) {
      fs::Debugf(name, "Move: quick path rename failed: %v", err);
      fall_back = true;
    }
  }
  if (!fall_back) {
    if (src_dir != dst_dir) {
      if (Error err = replaceParent(ctx, node, src_dir, dst_dir)) {
        fs::Debugf(name, "Move: quick path parent replace failed: %v", err);
        return err;
      }
    }
    return Error();
  }
  fs::Debugf(name,
             "Could not directly rename file, presumably because there was a file with the same name already. Instead, "
             "the file will now be trashed where such operations do not cause errors. It will be restored to the "
             "correct parent after. If any of the subsequent calls fails, the rename/move will be in an invalid state.");
  // From here on the order matters: the node leaves the folder, gets its name and parents while in
  // the trash, and is restored last, so it reappears only once it is complete.
  if (Error err = removeNode(ctx, node)) {
    fs::Debugf(name, "Move: remove node failed: %v", err);
    return err;
  }
  if (Error err = renameNode(ctx, node, dst_leaf)) {
    fs::Debugf(name, "Move: rename node failed: %v", err);
    return err;
  }
  // The new parent is added before the old one is removed, so the node is not left without a
  // parent in between.
  if (Error err = addParent(ctx, node, dst_dir)) {
    fs::Debugf(name, "Move: addParent failed: %v", err);
    return err;
  }
  // When the folder stays the same, removing src_dir would take away the very parent the node must
  // come back to.
  if (src_dir != dst_dir) {
    if (Error err = removeParent(ctx, node, src_dir)) {
      fs::Debugf(name, "Move: removeParent failed: %v", err);
      return err;
    }
  }
  if (Error err = restoreNode(ctx, node)) {
    fs::Debugf(name, "Move: restoreNode node failed: %v", err);
    return err;
  }
  return Error();
}

// Moves a file on the server, also between two remotes of this backend. It resolves both paths,
// refuses a destination that is taken, moves the node, and then waits until the service shows the
// file only at its new place.
Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src_obj, const std::string& remote) {
  auto* src = dynamic_cast<Object*>(src_obj.get());
  if (src == nullptr) {
    fs::Debugf(src_obj, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, true));
  // Makes sure that src->node() below is not null and has its parents, which moveNode reads.
  ZX_RETURN_IF_ERROR(src->readMetaData(ctx));
  const FsRef src_fs = src->fs_;
  // The source path is relative to the source remote's root, so that remote's cache must resolve
  // it, not this one's.
  ZX_ASSIGN_OR_RETURN(dircache::PathID from, src_fs->dir_cache_->FindPath(ctx, src->remote_, false));
  // Passing true creates missing folders on the way to the destination.
  ZX_ASSIGN_OR_RETURN(dircache::PathID to, dir_cache_->FindPath(ctx, remote, true));
  // A node of that name at the destination would make the rename fail and the fall-back through
  // the trash end with the source in the trash or beside a second node of the same name: refuse,
  // so that the caller copies instead.
  {
    api::Folder folder = api::FolderFromId(to.directory_id, &c_->Nodes);
    Result<api::NodePtr> taken = callFetched<api::NodePtr>(ctx, [&] { return folder.GetNode(ctx, to.leaf); });
    if (taken.ok()) {
      // The node found may be the source itself, as when only the letter case of the name changes.
      // That is not a conflict.
      if (!(*taken)->Id || *(*taken)->Id != src->ID()) {
        fs::Debugf(src_obj, "Can't move - destination %q exists", remote);
        return fs::ErrorCantMove();
      }
    } else if (taken.error() != api::ErrorNodeNotFound()) {
      return taken.error();
    }
  }
  ZX_RETURN_IF_ERROR(moveNode(ctx, src->remote_, to.leaf, to.directory_id, src->node(), from.leaf,
                              from.directory_id, false));
  // Wait until the listings show the move.
  ZX_RETURN_IF_ERROR(ctx.SleepFor(std::chrono::milliseconds(200)));
  const int tries = fs::GetConfig()->LowLevelRetries;
  // Starts as not found, so that a loop which never runs cannot look like a success.
  Result<ObjectRef> dst = fs::ErrorObjectNotFound();
  for (int i = 1; i <= tries; ++i) {
    // Objects are made afresh for both paths, because an existing Object keeps its node and would
    // not notice the move.
    Result<ObjectRef> again = src_fs->newObjectWithInfo(ctx, src->remote_, nullptr);
    if (!again.ok() && again.error() != fs::ErrorObjectNotFound()) return again.error();
    dst = newObjectWithInfo(ctx, remote, nullptr);
    if (!dst.ok() && dst.error() != fs::ErrorObjectNotFound()) return dst.error();
    // Any other error has returned above, so a failed lookup of the source means that it is gone.
    // When the tries run out, the destination alone decides the result.
    if (!again.ok() && dst.ok()) break;
    fs::Debugf(src_obj, "Wait for directory listing to update after move %d/%d", i, tries);
    ZX_RETURN_IF_ERROR(ctx.SleepFor(std::chrono::seconds(1)));
  }
  // With no tries left to wait with, the destination is looked up once: never a success without
  // an object.
  if (tries < 1) dst = newObjectWithInfo(ctx, remote, nullptr);
  if (!dst.ok()) return dst.error();
  return fs::ObjectPtr(std::move(*dst));
}

// Moves a folder by changing its own node; the contents follow without being copied.
// dircache::DirMove resolves the IDs on both sides first, and moveNode then does the work.
Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs_in, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* src = dynamic_cast<Fs*>(src_fs_in.get());
  if (src == nullptr) {
    fs::Debugf(src_fs_in, "DirMove error: not same remote type");
    return fs::ErrorCantDirMove();
  }
  const std::string src_path = fspath::Join(src->root_, src_remote);
  ZX_ASSIGN_OR_RETURN(dircache::DirMoveIDs ids,
                      dircache::DirMove(ctx, src_fs_in, *src->dir_cache_, src->root_, src_remote, *dir_cache_, root_,
                                        dst_remote, true_root_id_, *this));
  // This node has only its ID. moveNode needs the parents to recognise a folder that hangs in
  // several places, so the full metadata is read next.
  api::NodePtr node = api::NodeFromId(ids.src_id, &c_->Nodes);
  std::string meta;
  Error err = src->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    Result<std::string> r = node->GetMetadata(ctx);
    if (r.ok()) meta = std::move(*r);
    Error e = r.ok() ? Error() : r.error();
    // GetMetadata gives no response object, so the verdict rests on the error alone.
    return {src->shouldRetry(nullptr, e), e};
  });
  if (err) {
    fs::Debugf(src_fs_in, "DirMove error: error reading src metadata: %v", err);
    return err;
  }
  Result<jsonw::Json> parsed = jsonw::Parse(meta);
  err = parsed.ok() ? api::DecodeNode(*parsed, *node) : parsed.error();
  if (err) {
    fs::Debugf(src_fs_in, "DirMove error: error reading unpacking src metadata: %v", err);
    return err;
  }
  // Ties the decoded node to this remote's service, through which the calls of moveNode are made.
  node->service = &c_->Nodes;
  ZX_RETURN_IF_ERROR(
      moveNode(ctx, src_path, ids.dst_leaf, ids.dst_directory_id, node, ids.src_leaf, ids.src_directory_id, true));
  // The source's cache still maps the old path and those below it to IDs that now live elsewhere.
  // It is flushed only after the move has succeeded.
  src->dir_cache_->FlushDir(src_remote);
  return Error();
}

// ---- objects ----

Result<ObjectRef> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, api::NodePtr info) {
  // A node that is passed in, as from a listing, costs no request. Without one the object is
  // looked up, and a missing file is an error, so callers never get an object without a node.
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (info) {
    o->setNode(std::move(info));
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return o;
}

// Finds the node by path, once: a node already held is kept and not refreshed. Missing folders are
// not created, and both a missing folder and a missing name come back as ErrorObjectNotFound, the
// one error that Put, Move and checkUpload test for.
Error Object::readMetaData(const Context& ctx) {
  if (node()) return Error();
  Result<dircache::PathID> where = fs_->dir_cache_->FindRootAndPath(ctx, remote_, false);
  if (!where.ok()) {
    if (where.error() == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
    return where.error();
  }
  api::Folder folder = api::FolderFromId(where->directory_id, &fs_->c_->Nodes);
  Result<api::NodePtr> found = fs_->callFetched<api::NodePtr>(ctx, [&] { return folder.GetNode(ctx, where->leaf); });
  if (!found.ok()) {
    if (found.error() == api::ErrorNodeNotFound()) return fs::ErrorObjectNotFound();
    return found.error();
  }
  // A folder (or another kind) of that name is no object: the library's words, with the class
  // callers test for.
  if (!(*found)->IsFile()) return errors::Wrapf(fs::ErrorNotAFile(), "Node '%s' is not a file", where->leaf);
  setNode(*found);
  return Error();
}

// Cannot report an error, so when the lookup fails or the date is missing or unreadable it logs
// the reason and returns the current time.
Time Object::ModTime(const Context& ctx) {
  if (Error err = readMetaData(ctx)) {
    fs::Debugf(this, "Failed to read metadata: %v", err);
    return Time::Now();
  }
  api::NodePtr n = node();
  std::optional<Time> t;
  if (n->ModifiedDate) t = Time::ParseRFC3339(*n->ModifiedDate);
  if (!t) {
    fs::Debugf(this, "Failed to read mtime from object: %v",
               errors::Errorf("parsing time %q as RFC 3339 failed", n->ModifiedDate.value_or("")));
    return Time::Now();
  }
  return *t;
}

// An unsupported type is an error, whereas an MD5 that is not known is an empty string. No lookup
// is made here, so an object without a node also gives the empty string.
Result<std::string> Object::Hash(const Context&, hash::Type type) {
  if (type != hash::MD5) return hash::ErrUnsupported();
  api::NodePtr n = node();
  if (n && n->ContentProperties && n->ContentProperties->Md5) return *n->ContentProperties->Md5;
  return std::string();
}

// Opens the file for reading, whole or in part. Files at or above the threshold are fetched
// through a temporary link with the client that sends no token, smaller ones from the content
// server.
Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  // Valid only after readMetaData, as Size gives 0 without a node; the threshold test and the
  // range arithmetic both depend on it.
  const int64_t size = Size();
  const bool large = size >= fs_->opt_.TempLinkThreshold.value();
  if (large) fs::Debugf(this, "Downloading large object via tempLink");
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: the service refuses such a range.
  if (size > 0 && fs::DecodeOpenRange(options, size).offset >= size) {
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  const std::map<std::string, std::string> headers = fs::OpenOptionHeaders(options).value_or(
      std::map<std::string, std::string>{});
  const bool ranged = headers.contains("Range");
  std::unique_ptr<io::ReadCloser> body;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    api::Outcome o;
    if (large) {
      // A link lives a short while: each download asks for a fresh one.
      auto view = std::make_shared<api::Node>(*node());
      view->TempURL.clear();
      o = api::File(view).OpenTempURLHeaders(ctx, *fs_->no_auth_, headers);
      // The link's answer is the file only when it says so; its text is never file data.
      if (!o.err && o.resp && o.resp->status_code != 200 && !(ranged && o.resp->status_code == 206)) {
        o.err = api::CheckResponse(*o.resp);
        o.resp->body->Close().Ignore();
      }
    } else {
      o = api::File(node()).OpenHeaders(ctx, headers);
    }
    // A range gets the asked bytes only, also when the whole file came back.
    if (!o.err && o.resp && ranged) o.err = fshttp::FitToRange(*o.resp, headers.at("Range"), size);
    // Ownership of the body passes on only for a good attempt, so the caller never receives the
    // body of one that is about to be repeated.
    if (!o.err && o.resp) body = std::move(o.resp->body);
    return fs_->judge(o.resp, o.err);
  });
  if (err) return err;
  return fs::ReadCloserPtr(std::move(body));
}

// Decides whether an upload that reported an error arrived after all. Waiting makes sense only if
// the source was read to its end, so that is tested first; then the file is looked up every 5
// seconds until it appears with the right size and MD5 or the checks run out. Except in the case
// of success, the original error is returned, not that of a check.
CheckedUpload Fs::checkUpload(const Context& ctx, const api::Response& resp, io::Reader& in,
                              const fs::ObjectInfoPtr& src, api::File file, Error err) {
  if (!err) return {false, std::move(file), Error()};
  const std::string status = resp ? resp->status : "HTTP status UNKNOWN";
  std::byte one[1];
  // One more byte is asked for: only zero bytes together with end of file prove that everything
  // was sent. A byte taken here is lost to the reader, which is acceptable because the attempt has
  // already failed.
  io::IoResult r = in.Read(one);
  if (r.n != 0 || r.err != io::ErrEOF()) {
    fs::Debugf(src, "Upload error detected but didn't finish upload: %v (%q)", err, status);
    return {false, std::move(file), err};
  }
  if (opt_.UploadWaitPerGB.count() <= 0) {
    fs::Debugf(src, "Upload error detected but waiting disabled: %v (%q)", err, status);
    return {false, std::move(file), err};
  }
  fs::Debugf(src, "Error detected after finished upload - waiting to see if object was uploaded correctly: %v (%q)",
             err, status);
  // Where the source knows its MD5, a file of the right size counts only with that MD5 too: a
  // failed update over content of the same size must not pass for a success.
  std::string want_md5;
  if (Result<std::string> h = src->Hash(ctx, hash::MD5); h.ok()) want_md5 = *h;
  const int64_t size = src->Size();
  // At the default of 3 minutes per GB a source of 2 GiB gets 72 checks, about 6 minutes. A source
  // of size 0 gets none and falls through to the original error.
  const int64_t checks = internal::checkUploadChecks(opt_.UploadWaitPerGB, size);
  for (int64_t i = 1; i <= checks; ++i) {
    // Looks the path up anew each time, since an Object that had found its node would keep the old
    // one.
    Result<ObjectRef> o = newObjectWithInfo(ctx, src->Remote(), nullptr);
    // Other errors are waited out like a missing file, because a later check may still succeed.
    if (!o.ok()) {
      if (o.error() == fs::ErrorObjectNotFound()) {
        fs::Debugf(src, "Object not found - waiting (%d/%d)", i, checks);
      } else {
        fs::Debugf(src, "Object returned error - waiting (%d/%d): %v", i, checks, o.error());
      }
    } else if ((*o)->Size() == size) {
      const std::string got_md5 = (*o)->Hash(ctx, hash::MD5).value_or("");
      // Hex digits may differ in case between source and service. A source without an MD5 is
      // accepted on size alone.
      if (want_md5.empty() || strings::ToLowerASCII(want_md5) == strings::ToLowerASCII(got_md5)) {
        // The pause comes after a check, so a file found at check 4 has been waited for 3 times,
        // or 15 seconds.
        const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckUploadStep * (i - 1));
        fs::Debugf(src, "Object found with correct size %d after waiting (%d/%d) - %v - returning with no error", size,
                   i, checks, waited);
        return {true, api::File((*o)->node()), Error()};
      }
      fs::Debugf(src, "Object found with correct size but wrong MD5 %s vs %s - waiting (%d/%d)", want_md5, got_md5, i,
                 checks);
    } else {
      fs::Debugf(src, "Object found but wrong size %d vs %d - waiting (%d/%d)", size, (*o)->Size(), i, checks);
    }
    // A cancelled wait ends the checks, and the caller still learns why the upload failed.
    if (Error perr = internal::uploadPause(ctx, i)) return {false, std::move(file), err};
  }
  fs::Debugf(src, "Giving up waiting for object - returning original error: %v (%q)", err, status);
  return {false, std::move(file), err};
}

// Runs one upload for Put and Update. There is a single attempt because send consumes the reader;
// a retry has to come from a caller that can open the source again.
Result<api::File> Fs::upload(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                             const std::function<api::Fetched<api::File>()>& send) {
  api::File file;
  Error err = pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
    // The renewer runs only around the transfer, so that the token is kept fresh while a long
    // upload is under way. It is null on an Fs that did not go through startRenewer.
    if (renew_) renew_->Start();
    api::Fetched<api::File> r = send();
    if (renew_) renew_->Stop();
    // Runs inside the paced call, so the verdict given to the pacer already reflects what the
    // checks found.
    CheckedUpload checked = checkUpload(ctx, r.resp, in, src, std::move(r.value), r.err);
    file = std::move(checked.file);
    // The response still says failure, so judge must not see it: a 5xx here would turn the found
    // file back into an error.
    if (checked.fixed) return {false, Error()};
    return judge(r.resp, checked.err);
  });
  if (err) return err;
  // Callers store this node in an Object and read from it, so a success without a node is not let
  // through.
  if (!file.node) return errors::New("upload returned no file");
  return file;
}

// Uploads to the source's path. An existing file is overwritten through Update, so no second node
// of the same name is made; only ErrorObjectNotFound leads to a new file, and another lookup error
// is returned before anything is read from in.
Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  Error err = o->readMetaData(ctx);
  if (!err) {
    ZX_RETURN_IF_ERROR(o->Update(ctx, in, src, options));
    return fs::ObjectPtr(o);
  }
  if (err != fs::ErrorObjectNotFound()) return err;
  // Now that the file is known to be new, its missing parent folders are created.
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, dir_cache_->FindRootAndPath(ctx, src->Remote(), true));
  // Only a warning: the upload is tried all the same.
  if (src->Size() > kWarnSize) {
    fs::Logf(this, "Warning: file %q may fail because it is too big. Use --max-size=%dM to skip large files.",
             src->Remote(), kWarnSizeMiB);
  }
  api::Folder folder = api::FolderFromId(where.directory_id, &c_->Nodes);
  ZX_ASSIGN_OR_RETURN(api::File file, upload(ctx, in, src, [&] { return folder.Put(ctx, in, where.leaf); }));
  o->setNode(file.node);
  return fs::ObjectPtr(o);
}

// Overwrites the content of the existing node, so the file keeps its place and name. The path in
// src is not used for the destination.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  api::File current(node());
  ZX_ASSIGN_OR_RETURN(api::File file, fs_->upload(ctx, in, src, [&] { return current.Overwrite(ctx, in); }));
  // Replaces the old node, so that Size, Hash and ModTime describe the new content.
  setNode(file.node);
  return Error();
}

Error Object::Remove(const Context& ctx) {
  // An object may not have been looked up yet, and removeNode dereferences the node.
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  return fs_->removeNode(ctx, node());
}

// ---- change notification ----

std::string Fs::changeNotifyRunner(const Context& ctx, const fs::ChangeNotifyFunc& notify,
                                   const std::string& checkpoint_in) {
  // Moves forward with each change set that arrives and is returned even after an error, so the
  // next poll continues behind the last set received and not from the beginning. If none arrived
  // the input comes back.
  std::string checkpoint = checkpoint_in;
  fs::Debugf(this, "Checking for changes on remote (Checkpoint %q)", checkpoint);
  api::ChangesOptions opts;
  opts.Checkpoint = checkpoint;
  // Nodes deleted for good are reported as well, since their paths have changed too.
  opts.IncludePurged = true;
  int64_t sets = 0, nodes = 0;
  bool end = false;
  api::Response resp;
  // One attempt only: a repeat would deliver change sets that were already passed to notify. The
  // next tick is the retry.
  Error err = pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
    api::Outcome o = c_->Changes.GetChangesFunc(ctx, &opts, [&](api::ChangeSet cs, Error decode_err) -> Error {
      if (decode_err) return decode_err;
      ++sets;
      nodes += static_cast<int64_t>(cs.Nodes.size());
      if (cs.End) end = true;
      if (!cs.Checkpoint.empty()) checkpoint = cs.Checkpoint;
      std::vector<std::pair<std::string, fs::EntryType>> found;
      // Several nodes of a change set can lead to one path, which is then reported once. The set
      // is new for each change set, so a path may come again in the next.
      std::set<std::string> seen;
      for (const api::Node& n : cs.Nodes) {
        std::optional<std::pair<std::string, fs::EntryType>> entry;
        std::optional<std::string> path;
        // A node whose ID is in the cache is reported by its cached path. For a file outside it, a
        // first parent known as "docs" and the name "a.txt" give "docs/a.txt". A folder that is
        // not cached is not reported.
        if (n.Id) path = dir_cache_->GetInv(*n.Id);
        if (path) {
          entry.emplace(*path, n.IsFile() ? fs::EntryObject : fs::EntryDirectory);
        } else if (n.IsFile()) {
          const std::string name = n.Name.value_or("");
          if (!n.Parents.empty()) {
            if (auto parent = dir_cache_->GetInv(n.Parents[0])) entry.emplace(joinPath(*parent, name), fs::EntryObject);
          } else {
            entry.emplace(name, fs::EntryObject);
          }
        }
        // Tells by the insertion whether the path is new, and so keeps the order in which the
        // nodes came.
        if (entry && seen.insert(entry->first).second) found.push_back(std::move(*entry));
      }
      // Called after the whole set has been worked through, on the polling task's thread.
      for (const auto& [p, t] : found) notify(p, t);
      return Error();
    });
    resp = o.resp;
    return {false, o.err};
  });
  fs::Debugf(this, "Got %d ChangeSets with %d Nodes", sets, nodes);
  // An unexpected end of the stream is not treated as a failure: the sets before it have been
  // handled and the checkpoint stands.
  if (err && err != io::ErrUnexpectedEOF()) {
    fs::Debugf(this, "Failed to get Changes: %v", err);
    return checkpoint;
  }
  if (end) {
    fs::Debugf(this, "All changes were processed. Waiting for more.");
  } else if (checkpoint.empty()) {
    const std::string what =
        resp ? gofmt::Sprintf("{Status:%s StatusCode:%d}", resp->status, resp->status_code) : std::string("<nil>");
    fs::Debugf(this, "Did not get any checkpoint, something went wrong! %+v", what);
  }
  return checkpoint;
}

void Fs::ChangeNotify(const Context&, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) {
  // The task holds the remote until the interval queue is closed.
  FsRef self = shared_from_this();
  // Polling runs in a service of its own, so this returns at once. The interval queue is the
  // control: values set or pause the period, and closing it ends the loop.
  auto poller = Executor::Default().StartService(
      "zx-acd-notify",
      [self, notify = std::move(notify), intervals](std::stop_token) { self->changeNotifyLoop(notify, intervals); });
  if (poller.ok()) {
    poller->Detach();  // ends when the interval queue is closed
  } else {
    fs::Errorf(this, "Failed to start polling for changes: %v", poller.error());
  }
}

void Fs::changeNotifyLoop(const fs::ChangeNotifyFunc& notify, const fs::PollIntervalChan& intervals) {
  // A context of its own, because polling goes on after the call that started it has returned.
  const Context ctx;
  // Continues from the position that an earlier run saved in the configuration.
  std::string checkpoint = opt_.Checkpoint;
  using Clock = Context::Clock;
  std::optional<std::chrono::nanoseconds> period;  // none: paused
  Clock::time_point next_tick;
  for (;;) {
    std::optional<std::chrono::nanoseconds> got;
    if (period) {
      // Waits for a new interval, but no longer than until the next tick. An empty result can
      // therefore mean a tick, a closed queue or an early wake-up, which the tests below tell
      // apart.
      auto [tick_ctx, cancel] = WithDeadline(Context(), next_tick);
      got = intervals->Recv(tick_ctx);
      cancel();
      if (!got) {
        // Size is tested as well, so that intervals queued before the close are still taken.
        if (intervals->Closed() && intervals->Size() == 0) return;
        if (Clock::now() < next_tick) continue;
        // A tick. Ticks missed while a poll ran are dropped, as a ticker drops them.
        next_tick += *period;
        // With a period of 60 s, a tick due at 160 that is served at 250 first moves to 220. That
        // has passed, so the next one is at 310, and only one poll makes up for those missed.
        if (next_tick <= Clock::now()) next_tick = Clock::now() + *period;
        checkpoint = changeNotifyRunner(ctx, notify, checkpoint);
        // Saved after every poll under the remote's name. A failure to save is logged only, as the
        // loop keeps the checkpoint in memory.
        if (Error err = fs::ConfigFileSet(name_, "checkpoint", checkpoint)) {
          fs::Debugf(this, "Unable to save checkpoint: %v", err);
        }
        continue;
      }
    } else {
      got = intervals->Recv();
      if (!got) return;  // closed
    }
    // A new interval: 0 pauses, and so does a negative one rather than ending the program.
    if (*got > std::chrono::nanoseconds(0)) {
      // The first poll comes one full period after the interval was set, not at once.
      period = *got;
      next_tick = Clock::now() + *got;
    } else {
      period.reset();
    }
  }
}

// ---- construction ----

FsRef newFsLike(const std::string& name, const std::string& root, const Fs& like) {
  // Makes a second Fs at another root of the same account, used when the root turns out to be a
  // file. Client, pacer and token source are shared, so both keep to one rate; the cache is its
  // own because its paths depend on the root. No renewer is started here.
  auto f = std::make_shared<Fs>(name, root);
  f->opt_ = like.opt_;
  f->c_ = like.c_;
  f->no_auth_ = like.no_auth_;
  f->pacer_ = like.pacer_;
  f->ts_ = like.ts_;
  f->true_root_id_ = like.true_root_id_;
  f->features_.CaseInsensitive = true;
  f->features_.ReadMimeType = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  // Comes after true_root_id_ is set, since the cache begins its lookups from that ID.
  f->dir_cache_ = std::make_unique<dircache::DirCache>(root, f->true_root_id_, *f);
  return f;
}

void startRenewer(Fs& f) {
  // An FsRef captured here would make f own a renewer that owns f, and neither would ever be
  // freed.
  Fs* self = &f;  // the renewer is a member of f and is stopped before f goes
  f.renew_ = oauthutil::NewRenew(f.String(), f.ts_,
                                 [self](const Context& ctx) -> Error { return self->getRootInfo(ctx).error(); });
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // Cached paths are relative to the service's root folder, so slashes at both ends are cut:
  // "/a/b/" becomes "a/b" and "/" becomes "".
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();

  std::shared_ptr<fshttp::Client> base = fshttp::NewClient(*fs::GetConfig());
  // Set on the base client, below the one that adds the token, so that the filter sees the
  // Authorization header it may have to remove.
  base->transport()->SetRequestFilter(internal::filterRequest);
  Result<oauthutil::AuthClient> client = oauthutil::NewClientWithBaseClient(name, m, internal::OAuthConfig(), base);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure Amazon Drive")};

  auto f = std::make_shared<Fs>(name, root);
  f->opt_ = opt;
  f->c_ = std::make_shared<api::Client>(client->client);
  // Read once, so a later SetHosts does not move a remote that already exists.
  const internal::Hosts hosts = internal::GetHosts();
  f->c_->MetadataURL = hosts.metadata_url;
  f->c_->ContentURL = hosts.content_url;
  f->pacer_ = fs::NewPacer(pacer::NewAmazonCloudDrive(pacer::MinSleep(std::chrono::milliseconds(20))));
  // A separate client and not base, so that link downloads share nothing with the signed-in one.
  f->no_auth_ = fshttp::NewClient(*fs::GetConfig());
  f->ts_ = client->ts;
  f->features_.CaseInsensitive = true;
  f->features_.ReadMimeType = true;
  f->features_.CanHaveEmptyDirectories = true;
  // Must follow the construction of f, as it is given the finished object to look at.
  f->features_.Fill(f.get());

  // Only the error matters here; a failure stops the set-up before any folder is asked for.
  if (Error err = f->callFetched<api::AccountEndpoints>(ctx, [&] { return f->c_->Account.GetEndpoints(ctx); })
                      .error()) {
    return {nullptr, errors::Wrap(err, "failed to get endpoints")};
  }
  Result<api::Folder> root_info = f->getRootInfo(ctx);
  if (!root_info.ok()) return {nullptr, errors::Wrap(root_info.error(), "failed to get root")};
  // Every path lookup starts from this ID, so a root without one makes the remote unusable.
  if (!root_info->node || !(*root_info)->Id || (*root_info)->Id->empty()) {
    return {nullptr, errors::New("failed to get root")};
  }
  f->true_root_id_ = *(*root_info)->Id;
  f->dir_cache_ = std::make_unique<dircache::DirCache>(root, f->true_root_id_, *f);

  // The root may name a file: then the remote is its parent.
  auto [chosen, err] = Fs::rootOrFile(ctx, f, root, [&](const std::string& dir) { return newFsLike(name, dir, *f); });
  // The renewer goes to the Fs that is returned, which may be f or the one made for the parent
  // folder. chosen can be set together with an error, as when the root names a file, and is null
  // when nothing could be opened.
  if (chosen) startRenewer(*chosen);
  return {chosen, err};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  // Ends the program if the sign-in fails, which suits the interactive configuration this is
  // registered for.
  oauthutil::ConfigOrExit(ctx, "amazon cloud drive", name, *m, internal::OAuthConfig());
}

fs::RegInfo* Register() {
  // The initialiser runs once, so the marker and the backend are added a single time however often
  // this is called, and later calls return the same entry.
  static fs::RegInfo* info = [] {
    // A temporary link downloads without a token: the link itself is the credential.
    fshttp::AddSecretPathMarker("/templink/");
    return fs::Register({
        .Name = "amazon cloud drive",
        .Description = "Amazon Drive",
        .Prefix = "acd",
        .NewFs = NewFs,
        .Config = Config,
        .Options =
            {
                {.Name = "client_id", .Help = "Amazon Application Client ID.", .Required = true},
                {.Name = "client_secret",
                 .Help = "Amazon Application Client Secret.",
                 .Required = true,
                 .IsSecret = true},
                {.Name = "auth_url", .Help = "Auth server URL.\nLeave blank to use Amazon's.", .Advanced = true},
                {.Name = "token_url", .Help = "Token server url.\nleave blank to use Amazon's.", .Advanced = true},
                {.Name = "checkpoint",
                 .Help = "Checkpoint for internal polling (debug).",
                 .Hide = fs::OptionHideBoth,
                 .Advanced = true},
                {.Name = "upload_wait_per_gb",
                 .Help = "Additional time per GB to wait after a failed complete upload to see if it appears.\n\n"
                         "Sometimes Amazon Drive gives an error when a file has been fully\n"
                         "uploaded but the file appears anyway after a little while.  This\n"
                         "happens sometimes for files over 1GB in size and nearly every time for\n"
                         "files bigger than 10GB. This parameter controls the time zorvex waits\n"
                         "for the file to appear.\n\n"
                         "The default value for this parameter is 3 minutes per GB, so by\n"
                         "default it will wait 3 minutes for every GB uploaded to see if the\n"
                         "file appears.\n\n"
                         "You can disable this feature by setting it to 0. This may cause\n"
                         "conflict errors as zorvex retries the failed upload but the file will\n"
                         "most likely appear correctly eventually.\n\n"
                         "These values were determined empirically by observing lots of\n"
                         "uploads of big files for a range of file sizes.",
                 .Default = fs::Duration(std::chrono::minutes(3)),
                 .Advanced = true},
                {.Name = "templink_threshold",
                 .Help = "Files >= this size will be downloaded via their tempLink.\n\n"
                         "Files this size or more will be downloaded via their \"tempLink\". This\n"
                         "is to work around a problem with Amazon Drive which blocks downloads\n"
                         "of files bigger than about 10GB.  The default for this is 9GB which\n"
                         "shouldn't need to be changed.\n\n"
                         "To download files above this threshold, zorvex requests a \"tempLink\"\n"
                         "which downloads the file through a temporary URL directly from the\n"
                         "underlying S3 storage.",
                 .Default = fs::SizeSuffix(9LL << 30),
                 .Advanced = true},
            },
    });
  }();
  return info;
}

}  // namespace zorvex::backend::amazonclouddrive
