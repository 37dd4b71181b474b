/*
 * Presents Azure Blob Storage as a file system: the first path element is the container and the
 * rest is the blob name. NewFsFromOptions checks the options, picks the credentials and fills in
 * an Fs. The bucket lister then calls back through the hooks for listing and container work, while
 * an Object reads, writes and re-tiers its own blob. Requests that may be repeated go through the
 * shared pacer, with shouldRetry deciding what is worth another attempt. Uploads become visible
 * through one PutBlob or a final PutBlockList, after which the Object reloads its properties from
 * the service.
 */
#include "backend/azureblob/azureblob.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "backend/azureblob/api/api.h"
#include "fs/accounting/accounting.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fspath/fspath.h"
#include "fs/fshttp/fshttp.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/bucket/lister.h"
#include "lib/bucket/bucket.h"
#include "lib/concurrency/guarded.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/pacer/calculators.h"
#include "lib/pacer/tokens.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::azureblob {

namespace {

// NewFsFromOptions refuses options above the first three limits, so the code that uses the options
// later does not check them again. kMaxChunkSize also bounds the doubling in BlockPlan.
constexpr int64_t kMaxUploadCutoff = 256LL << 20;
constexpr int64_t kMaxChunkSize = 100LL << 20;
constexpr unsigned kMaxListChunk = 5000;
// BlockPlan treats reaching this number as too many, so a plan has at most 49999 blocks.
constexpr int64_t kMaxParts = 50000;
// Statuses that shouldRetry repeats even when the error itself is not marked as retryable.
constexpr int kRetryCodes[] = {401, 408, 429, 500, 503, 504};

// The pacer's sleep grows while the service answers that it is busy (a status). A failure with no
// answer at all (a refused, reset or timed-out connection) says nothing about its load: after one
// the sleep grows to at most kNoAnswerMaxSleep, so that a service that is gone is given up within
// what --low-level-retries and --contimeout allow, not after a queue of 10 s turns.
constexpr Nanoseconds kNoAnswerMaxSleep = std::chrono::seconds(1);
// Wraps another calculator and lowers its result only when the last error carries no StorageError,
// which means no reply from the service. With a refused connection, 4 s from the inner calculator
// becomes 1 s while 200 ms stays as it is; after a 503 the 4 s stands.
class NoAnswerCalculator final : public pacer::Calculator {
 public:
  explicit NoAnswerCalculator(std::shared_ptr<pacer::Calculator> inner) : inner_(std::move(inner)) {}
  Nanoseconds Calculate(const pacer::State& state) override {
    Nanoseconds next = inner_->Calculate(state);
    // The retry count is checked too, so an error left in the state by an earlier call does not
    // cap the sleep once a call has succeeded.
    if (state.ConsecutiveRetries > 0 && state.LastError && api::AsStorageError(state.LastError) == nullptr) {
      next = std::min(next, kNoAnswerMaxSleep);
    }
    return next;
  }

 private:
  std::shared_ptr<pacer::Calculator> inner_;
};

// Both globals are process-wide and are filled by the ForTest setters. They are read while an Fs
// is being built, so a later change does not reach an Fs that already exists.
Guarded<EmulatorSettings> g_emulator;
Guarded<internal::DoerWrapper> g_doer_wrapper;

// A variable that is set but empty counts as unset, so the fallback also covers an exported blank
// value.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Decodes padded base64 and returns an error for a length that is not a multiple of four. Used for
// account keys and for the Content-MD5 of a blob; empty input gives an empty string, not an error.
Result<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return errors::New("illegal base64 data at input byte " + std::to_string(in.size() / 4 * 4));
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return errors::New("illegal base64 data");
  // EVP_DecodeBlock counts the zero bytes it writes for padding, so they are cut off here. "TQ=="
  // decodes to three bytes, the two "=" remove two of them, and the single byte "M" is left.
  // Without this an MD5 would come out as 18 bytes and not 16.
  size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string md5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return api::Base64(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hexOf(std::string_view bytes) { return strings::EncodeHex(bytes); }

std::optional<std::string> unhex(std::string_view s) { return strings::DecodeHex(s); }

// RFC 3339 with exactly nine fraction digits and the time's own zone.
std::string timeText(Time t) {
  std::string s = t.Format("%Y-%m-%dT%H:%M:%S.%N");
  int32_t off = t.Offset();
  if (off == 0) return s + "Z";
  // The sign is taken before the offset is made positive, so neither the hours nor the minutes
  // print a minus of their own. An offset of -12600 s gives "-03:30" and 19800 s gives "+05:30".
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  return s + gofmt::Sprintf("%c%02d:%02d", sign, off / 3600, off / 60 % 60);
}

// a and b joined as a path below the remote's top, without a leading "/": "..", "." and doubled
// "/" go, and nothing climbs above the top.
std::string cleanJoin(const std::string& a, const std::string& b) { return fspath::Confine(a + "/" + b); }

// Tells a placeholder for a directory from a real empty file. Content of any length makes it a
// file; with size zero it is a marker if the name is empty or ends in "/", or if the metadata has
// hdi_isfolder set to exactly "true". list skips markers and decode refuses them, so the two agree
// on what exists.
bool isDirMarker(int64_t size, const std::string& remote, const std::map<std::string, std::string>& meta) {
  if (size != 0) return false;
  if (remote.empty() || remote.ends_with("/")) return true;
  auto it = meta.find("hdi_isfolder");
  return it != meta.end() && it->second == "true";
}

// A 404 matches whatever code came with it. Asking for "BlobNotFound" is therefore also true when
// the whole container is missing. An error without a StorageError, such as a lost connection, is
// never taken as absence.
bool notFound(const Error& err, const char* code) {
  const api::StorageError* e = api::AsStorageError(err);
  return e != nullptr && (e->code() == code || e->status() == 404);
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One blob, known by its name relative to the root of the Fs. The Fs is held by shared_ptr, so it
// lives as long as its objects do. A zero mod_time_ means the properties have not been loaded, and
// meta_ must hold a value before an upload or SetModTime sends it, which both ensure first.
class Object final : public fs::Object, public fs::MimeTyper, public fs::GetTierer, public fs::SetTierer {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}
  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return true; }
  std::string MimeType(const Context&) override { return mime_type_; }
  std::string GetTier() override { return access_tier_; }
  Error SetTier(const std::string& tier) override;
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  // Loads the properties on first use. A failed load is swallowed because this signature has no
  // way to report it, and the time then stays zero, so the next call tries again.
  Time ModTime(const Context& ctx) override {
    readMetaData(ctx).Ignore();
    return mod_time_;
  }
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  Error decode(const api::BlobProperties& p);
  Error readMetaData(const Context& ctx);
  api::Handle blob() const;

 private:
  void setMetadata(const std::map<std::string, std::string>& m);
  Error uploadMultipart(const Context& ctx, io::Reader& in, int64_t size, const api::BlobHTTPHeaders& h);
  Error uploadStream(const Context& ctx, io::Reader& in, const api::BlobHTTPHeaders& h);

  FsRef fs_;
  std::string remote_;
  Time mod_time_;
  std::string md5_;
  int64_t size_ = 0;
  std::string mime_type_;
  std::string access_tier_;
  std::optional<std::map<std::string, std::string>> meta_;
};

using ListFn = std::function<Error(const std::string& remote, const api::BlobItem* item, bool is_dir)>;

// The remote itself. It must be owned by a shared_ptr, because Put and newObjectWithInfo hand
// shared_from_this() to the objects they make. The constructor only installs the hooks; pacer_,
// client_ and upload_token_ are null until NewFsFromOptions sets them, so no request may be made
// before that.
class Fs final : public bucket::BucketFs,
                 public fs::Purger,
                 public fs::Copier,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt) : BucketFs("Azure", "container"), name_(std::move(name)), opt_(std::move(opt)) {
    lister_.SetHooks(bucketHooks());
  }
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::nanoseconds(1); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    return newObjectWithInfo(ctx, remote, nullptr);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
    Error err = o->Update(ctx, in, src, options);
    if (err) return err;
    return fs::ObjectPtr(o);
  }
  // Works only when the root is exactly a container, since deleting the container removes its
  // content in one request. With no container or with a directory below it, ErrorCantPurge is
  // returned.
  Error Purge(const Context& ctx) override {
    if (rootContainer().empty() || !rootDirectory().empty()) return fs::ErrorCantPurge();
    return lister_.RemoveBucket(ctx, rootContainer());
  }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;

  void setRoot(const std::string& root) { lister_.SetRoot(root); }
  const std::string& rootContainer() const { return lister_.RootBucket(); }
  const std::string& rootDirectory() const { return lister_.RootDirectory(); }
  std::pair<std::string, std::string> split(const std::string& remote) const { return lister_.Split(remote); }
  // Gives the handle of a container and remembers it. The cache is consulted before is_limited_,
  // because for a SAS URL bound to one container the cache was seeded with that container's
  // handle. Any other name is then refused here without asking the service. The mutex is needed as
  // transfers may call this from several threads.
  Result<api::Handle> cntURL(const std::string& container) {
    std::lock_guard<std::mutex> l(cnt_mu_);
    auto it = cnt_cache_.find(container);
    if (it != cnt_cache_.end()) return it->second;
    if (is_limited_) return errors::Errorf("container %q is out of reach of the SAS URL of this remote", container);
    api::Handle h = svc_.Child(container);
    cnt_cache_[container] = h;
    return h;
  }
  Result<api::Handle> getBlobReference(const std::string& container, const std::string& path) {
    ZX_ASSIGN_OR_RETURN(api::Handle c, cntURL(container));
    return c.Child(path);
  }
  // Pairs an error with the decision to repeat the call. A reply from the service is judged by its
  // status first; if that is not in kRetryCodes, or there was no reply, the general test on the
  // error decides. The error is passed on unchanged, so callers can still look at its code.
  pacer::PacedResult shouldRetry(const Error& err) const {
    if (!err) return {false, err};
    if (const api::StorageError* e = api::AsStorageError(err)) {
      if (fserrors::ShouldRetryHTTP(e->status(), kRetryCodes)) return {true, err};
    }
    return {fserrors::ShouldRetry(err), err};
  }
  // Runs fn under the pacer, possibly several times. fn must therefore be repeatable: callers
  // build request bodies inside it and write results out only on success.
  Error paced(const Context& ctx, const std::function<Error()>& fn) {
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult { return shouldRetry(fn()); });
  }
  Error makeContainer(const Context& ctx, const std::string& container) { return lister_.MakeBucket(ctx, container); }
  bucket::Hooks bucketHooks();
  Error list(const Context& ctx, const std::string& container, std::string directory, std::string prefix,
             bool add_container, bool recurse, int max_results, const ListFn& fn);
  Result<fs::ObjectPtr> newObjectWithInfo(const Context& ctx, const std::string& remote, const api::BlobItem* item);
  // Directories carry a zero time, as a name prefix in blob storage has no modification time of
  // its own.
  Result<fs::DirEntryPtr> itemToDirEntry(const Context& ctx, const std::string& remote, const api::BlobItem* item,
                                         bool is_dir) {
    if (is_dir) return fs::DirEntryPtr(fs::NewDir(remote, Time()));
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(ctx, remote, item));
    return fs::DirEntryPtr(o);
  }

  const Options& opt() const { return opt_; }
  const api::Client& client() const { return *client_; }
  fs::Pacer& pacer() { return *pacer_; }
  pacer::TokenDispenser& uploadToken() { return *upload_token_; }

 private:
  friend fs::NewFsResult azureblob::NewFsFromOptions(const Context&, const std::string&, const std::string&,
                                                     const Options&);
  std::string name_;
  Options opt_;
  fs::Features features_;
  std::unique_ptr<api::Client> client_;
  api::Handle svc_;
  // Guards cnt_cache_ only; is_limited_ is set while the Fs is being built and is just read
  // afterwards.
  std::mutex cnt_mu_;
  std::map<std::string, api::Handle> cnt_cache_;
  bool is_limited_ = false;
  std::unique_ptr<fs::Pacer> pacer_;
  // Shared by all multipart uploads of this Fs, so the limit on blocks in flight holds across
  // files and not per file.
  std::unique_ptr<pacer::TokenDispenser> upload_token_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

api::Handle Object::blob() const {
  auto [c, p] = fs_->split(remote_);
  Result<api::Handle> h = fs_->getBlobReference(c, p);
  return h.ok() ? *h : api::Handle{};
}

// ---- listing and containers ----

Error Fs::list(const Context& ctx, const std::string& container, std::string directory, std::string prefix,
               bool add_container, bool recurse, int max_results, const ListFn& fn) {
  // A container known to be deleted is reported as missing without a request.
  if (lister_.BucketCache().IsDeleted(container)) return fs::ErrorDirNotFound();
  // The added "/" keeps siblings apart: with "photos/" as prefix, "photos2/a.jpg" does not match.
  // An empty prefix or directory stays empty, as a lone "/" would match almost nothing.
  if (!prefix.empty()) prefix += "/";
  if (!directory.empty()) directory += "/";
  ZX_ASSIGN_OR_RETURN(api::Handle cnt, cntURL(container));
  // With "/" as delimiter the service folds deeper names into page.prefixes, giving one level; an
  // empty delimiter returns the whole tree as blobs. The directory is what the service filters on,
  // while the prefix is only what gets cut from the names.
  api::ListBlobsOptions o{.prefix = directory, .delimiter = recurse ? "" : "/", .max_results = max_results};
  auto join = [&](const std::string& remote) { return add_container ? cleanJoin(container, remote) : remote; };
  for (;;) {
    api::BlobPage page;
    Error err = paced(ctx, [&]() -> Error {
      Result<api::BlobPage> r = client_->ListBlobs(ctx, cnt, o);
      if (!r.ok()) return r.error();
      // The page is filled only by a successful attempt, so a retry cannot mix entries from two
      // replies.
      page = std::move(*r);
      return Error();
    });
    if (err) {
      if (notFound(err, "ContainerNotFound")) return fs::ErrorDirNotFound();
      return err;
    }
    for (const api::BlobItem& item : page.blobs) {
      if (!item.name.starts_with(prefix)) {
        fs::Debugf(this, "Odd name received %q", item.name);
        continue;
      }
      // The name becomes relative to the root. With prefix "a/" and directory "a/b/", the blob
      // "a/b/c.txt" is passed on as "b/c.txt"; with add_container the container's name goes in
      // front.
      std::string remote = item.name.substr(prefix.size());
      if (isDirMarker(item.properties.content_length, remote, item.properties.metadata)) continue;
      // An error from the callback ends the listing at once and is returned as it is, which lets a
      // caller stop early.
      ZX_RETURN_IF_ERROR(fn(join(remote), &item, false));
    }
    for (std::string p : page.prefixes) {
      while (p.ends_with("/")) p.pop_back();
      // The service's prefixes end in "/", which is gone by now: with prefix "a/", the entry
      // "a/b/" is reported as directory "b".
      if (!p.starts_with(prefix)) {
        fs::Debugf(this, "Odd directory name received %q", p);
        continue;
      }
      ZX_RETURN_IF_ERROR(fn(join(p.substr(prefix.size())), nullptr, true));
    }
    // An empty marker is the sole sign of the last page. A page may hold no entries and still have
    // a successor, so the entry count must not end the loop.
    if (page.next_marker.empty()) return Error();
    o.marker = page.next_marker;
  }
}

// Connects the generic bucket lister to this service. The closures hold a plain this, which is
// sound because the lister is a member of the same Fs and does not outlive it.
bucket::Hooks Fs::bucketHooks() {
  bucket::Hooks hooks;
  hooks.ListBuckets = [this](const Context& ctx) -> Result<fs::DirEntries> {
    fs::DirEntries out;
    // A signature for one container cannot list the account, so the seeded cache is the answer and
    // no request is made.
    if (is_limited_) {
      std::lock_guard<std::mutex> l(cnt_mu_);
      for (const auto& [name, h] : cnt_cache_) out.push_back(fs::NewDir(name, Time()));
      return out;
    }
    std::string marker;
    for (;;) {
      api::ContainerPage page;
      Error err = paced(ctx, [&]() -> Error {
        Result<api::ContainerPage> r = client_->ListContainers(ctx, svc_, marker, static_cast<int>(opt_.ListChunkSize));
        if (!r.ok()) return r.error();
        page = std::move(*r);
        return Error();
      });
      if (err) return err;
      for (const auto& c : page.containers) out.push_back(fs::NewDir(c.name, c.last_modified));
      if (page.next_marker.empty()) return out;
      marker = page.next_marker;
    }
  };
  hooks.ListPrefix = [this](const Context& ctx, const bucket::ListRequest& req, const bucket::AddEntryFn& add) {
    return list(ctx, req.bucket, req.directory, req.prefix, req.add_bucket, req.recurse,
                static_cast<int>(opt_.ListChunkSize),
                [&](const std::string& remote, const api::BlobItem* item, bool is_dir) -> Error {
                  ZX_ASSIGN_OR_RETURN(fs::DirEntryPtr e, itemToDirEntry(ctx, remote, item, is_dir));
                  return add(std::move(e));
                });
  };
  hooks.CreateBucket = [this](const Context& ctx, const std::string& container) -> Error {
    ZX_ASSIGN_OR_RETURN(api::Handle h, cntURL(container));
    // Calls the pacer directly and not through paced, because two service codes need their own
    // verdict before shouldRetry is asked.
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      Error err = client_->CreateContainer(ctx, h);
      if (const api::StorageError* e = api::AsStorageError(err)) {
        // Counts as success: another client or an earlier attempt made the container, and the
        // caller only needs it to exist.
        if (e->code() == "ContainerAlreadyExists") return {false, Error()};
        // The name stays taken while the service is still removing the old container. The attempt
        // waits 6 s on top of the pacer's own sleep, records the container as deleted in the cache
        // and asks for another try.
        if (e->code() == "ContainerBeingDeleted") {
          std::this_thread::sleep_for(std::chrono::seconds(6));
          lister_.BucketCache().MarkDeleted(container);
          return {true, err};
        }
      }
      return shouldRetry(err);
    });
  };
  hooks.RemoveBucket = [this](const Context& ctx, const std::string& container) -> Error {
    ZX_ASSIGN_OR_RETURN(api::Handle h, cntURL(container));
    // A delete that was sent may have been carried out even when its reply was lost: the
    // container missing on a retry then means the earlier attempt removed it.
    bool delete_sent = false;
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      Error err = client_->GetContainerProperties(ctx, h);
      if (!err) {
        // Set before the request and not after it, so that a lost reply still counts. Attempt one
        // sends the delete and loses the connection; attempt two finds no container and returns
        // success. If the very first look finds nothing, the flag is false and the caller gets
        // ErrorDirNotFound.
        delete_sent = true;
        err = client_->DeleteContainer(ctx, h);
      }
      if (err && notFound(err, "ContainerNotFound")) {
        if (delete_sent) return {false, Error()};
        return {false, fs::ErrorDirNotFound()};
      }
      return shouldRetry(err);
    });
  };
  // Deleting a container deletes its blobs: only an empty one is removed.
  hooks.CheckEmpty = [this](const Context& ctx, const std::string& container) -> Error {
    bool any = false;
    // One entry per page is enough, since the callback's error stops the listing at the first one
    // it is given.
    ZX_RETURN_IF_ERROR(list(ctx, container, "", rootDirectory(), rootContainer().empty(), true, 1,
                            [&](const std::string&, const api::BlobItem*, bool) -> Error {
                              any = true;
                              return fs::ErrorDirectoryNotEmpty();
                            }));
    if (any) return fs::ErrorDirectoryNotEmpty();
    return Error();
  };
  // Root and remote are joined before splitting, so the container may come from either. Root
  // "cont/dir" with "x/y" gives "cont" and "dir/x/y"; an empty root with "cont/x" gives "cont" and
  // "x".
  hooks.Split = [](const std::string& root, const std::string& remote) { return bucket::Split(cleanJoin(root, remote)); };
  return hooks;
}

// Copies inside the service, without the content passing through this process. The service may
// answer before it is done, so the status is polled until it leaves "pending", and only then is
// the new object looked up.
Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto [container, path] = split(remote);
  ZX_RETURN_IF_ERROR(makeContainer(ctx, container));
  // The source must be an Object of this backend, as its blob URL is what the service reads from.
  // ErrorCantCopy tells the caller that a server-side copy is not possible for this source.
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src.get(), "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  ZX_ASSIGN_OR_RETURN(api::Handle dst, getBlobReference(container, path));
  const std::string source_url = s->blob().URL();
  std::string status;
  ZX_RETURN_IF_ERROR(paced(ctx, [&]() -> Error {
    Result<std::string> r = client_->CopyBlob(ctx, dst, source_url);
    if (!r.ok()) return r.error();
    status = *r;
    return Error();
  }));
  // Polls once a second. The loop has no limit of its own; it ends with a final status or with an
  // error from the properties request.
  while (status == "pending") {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ZX_ASSIGN_OR_RETURN(api::BlobProperties p, client_->GetBlobProperties(ctx, dst));
    status = p.copy_status;
  }
  // A copy the service gave up on is not a copy.
  if (status == "failed" || status == "aborted") {
    Result<api::BlobProperties> p = client_->GetBlobProperties(ctx, dst);
    std::string why = p.ok() ? p->copy_status_description : p.error().Message();
    return errors::Errorf("copy of %q failed: status %q: %s", src->Remote(), status, why);
  }
  return NewObject(ctx, remote);
}

// With a listing item the object is built from the data already at hand and costs no request.
// Without one the properties are fetched, which is also how NewObject finds out whether the blob
// exists.
Result<fs::ObjectPtr> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const api::BlobItem* item) {
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (item != nullptr) {
    ZX_RETURN_IF_ERROR(o->decode(item->properties));
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return fs::ObjectPtr(o);
}

// ---- objects ----

Error Object::decode(const api::BlobProperties& p) {
  // Checked before any field is assigned, so a refused marker leaves the object as it was.
  if (isDirMarker(p.content_length, remote_, p.metadata)) return fs::ErrorNotAFile();
  md5_ = p.content_md5;
  mime_type_ = p.content_type;
  size_ = p.content_length;
  // The service's own time is only the default. setMetadata runs after it and replaces it when the
  // blob has a readable mtime entry; in the reverse order the stored time would be lost.
  mod_time_ = p.last_modified;
  access_tier_ = p.access_tier;
  setMetadata(p.metadata);
  return Error();
}

// Takes over the metadata and, from its mtime entry, the modification time. A missing or
// unreadable entry leaves mod_time_ as decode set it, so a bad value is logged and does not fail
// the object.
void Object::setMetadata(const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    meta_.reset();
    return;
  }
  meta_ = m;
  auto it = m.find("mtime");
  if (it == m.end()) return;
  if (std::optional<Time> t = Time::ParseRFC3339(it->second)) {
    mod_time_ = *t;
  } else {
    fs::Debugf(this, "Couldn't parse %v = %q: %v", std::string("mtime"), it->second,
               errors::Errorf("parsing time %q as RFC 3339 failed", it->second));
  }
}

Error Object::readMetaData(const Context&) {
  // A set time means the properties are loaded already. Code that needs a fresh load, as Update
  // does, must clear mod_time_ first.
  if (!mod_time_.IsZero()) return Error();
  api::BlobProperties p;
  api::Handle h = blob();
  Error err = fs_->paced(Context(), [&]() -> Error {
    Result<api::BlobProperties> r = fs_->client().GetBlobProperties(Context(), h);
    if (!r.ok()) return r.error();
    p = std::move(*r);
    return Error();
  });
  if (err) {
    if (notFound(err, "BlobNotFound")) return fs::ErrorObjectNotFound();
    return err;
  }
  return decode(p);
}

Result<std::string> Object::Hash(const Context&, hash::Type type) {
  if (type != hash::MD5) return hash::ErrUnsupported();
  // An empty string with no error means the hash is not known, which differs from a failure. A
  // blob built from blocks has an MD5 only if the uploader supplied one.
  if (md5_.empty()) return std::string();
  Result<std::string> raw = base64Decode(md5_);
  if (!raw.ok()) return errors::Wrapf(raw.error(), "Failed to decode Content-MD5: %q", md5_);
  // The service keeps the MD5 as base64, while callers compare lower-level hash strings in hex.
  return hexOf(*raw);
}

Error Object::SetModTime(const Context& ctx, Time t) {
  if (!meta_) meta_.emplace();
  (*meta_)["mtime"] = timeText(t);
  api::Handle h = blob();
  // Setting metadata replaces the blob's whole set, so the full map is sent and not just mtime;
  // otherwise the other entries would be dropped. mod_time_ changes only after the service has
  // accepted it.
  ZX_RETURN_IF_ERROR(fs_->paced(ctx, [&]() { return fs_->client().SetBlobMetadata(ctx, h, *meta_); }));
  mod_time_ = t;
  return Error();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  if (access_tier_ == "Archive") return errors::New("Blob in archive tier, you need to set tier to hot or cool first");
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, size_);
  const fs::OpenRange range = fs::DecodeOpenOptions(options, size_, this);
  // A negative limit means no upper bound. For a size of 10 with offset 4 and no limit, count is
  // 6; with limit 3 it is 3. Offset 10 is answered with an empty reader and no request. An empty
  // blob still goes to the service, where count comes out as 0.
  const int64_t offset = range.offset;
  // 0: from offset to the end.
  const int64_t count = range.limit >= 0 ? range.limit : std::max<int64_t>(0, size_ - offset);
  // Nothing is left past the end (the service refuses such a range), nor in an empty range.
  if ((size_ > 0 && offset >= size_) || range.limit == 0) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  api::Handle h = blob();
  std::unique_ptr<io::ReadCloser> body;
  // The retries cover opening the download. Once body is handed out, read errors go to whoever
  // reads it.
  Error err = fs_->paced(ctx, [&]() -> Error {
    Result<std::unique_ptr<io::ReadCloser>> r = fs_->client().GetBlob(ctx, h, offset, count);
    if (!r.ok()) return r.error();
    body = std::move(*r);
    return Error();
  });
  if (err) return errors::Wrap(err, "failed to open for download");
  return fs::ReadCloserPtr(std::move(body));
}

Error Object::Remove(const Context& ctx) {
  api::Handle h = blob();
  return fs_->paced(ctx, [&]() { return fs_->client().DeleteBlob(ctx, h); });
}

Error Object::SetTier(const std::string& tier) {
  if (tier != "Hot" && tier != "Cool" && tier != "Archive") {
    return errors::Errorf("Tier %s not supported by Azure Blob Storage", tier);
  }
  // Setting the tier it already has would cost a request for nothing.
  if (tier == access_tier_) return Error();
  api::Handle h = blob();
  Error err = fs_->paced(Context(), [&]() { return fs_->client().SetBlobTier(Context(), h, tier); });
  if (err) return errors::Wrap(err, "Failed to set Blob Tier");
  access_tier_ = tier;
  fs::Debugf(this, "Successfully changed object tier to %s", tier);
  return Error();
}

// Uploads the content and then reloads the object from the service. The order matters: the
// container must exist first, the metadata and headers are prepared before either upload path uses
// them, and the tier is compared only after the reload has brought the current one.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  auto [container, path] = fs_->split(remote_);
  ZX_RETURN_IF_ERROR(fs_->makeContainer(ctx, container));
  const int64_t size = src->Size();
  // Entries already known for the blob are kept and only mtime is replaced. Both upload paths
  // dereference meta_, so it must have a value from here on.
  if (!meta_) meta_.emplace();
  (*meta_)["mtime"] = timeText(src->ModTime(ctx));
  api::BlobHTTPHeaders headers;
  headers.content_type = fs::MimeType(ctx, *this);
  // The MD5 is optional: if the source has none or it is not valid hex, the upload goes on without
  // it. Hex is turned into raw bytes and then base64, the form the header takes.
  if (Result<std::string> h = src->Hash(ctx, hash::MD5); h.ok() && !h->empty()) {
    if (std::optional<std::string> raw = unhex(*h)) {
      headers.content_md5 = api::Base64(*raw);
    } else {
      fs::Debugf(this, "Failed to decode %q as MD5: %v", *h, errors::New("encoding/hex: invalid byte"));
    }
  }
  const int64_t chunk = fs_->opt().ChunkSize.value();
  // A negative size means unknown length, which only the streamed path can handle. With a cutoff
  // of 256 MiB and chunks of 4 MiB, a 10 MiB file is streamed, a 300 MiB file is multipart, and a
  // file of exactly 4 MiB is multipart too.
  bool multipart = size >= 0 && (size >= fs_->opt().UploadCutoff.value() || size == chunk);
  if (size == chunk) fs::Debugf(this, "Setting multipart upload for file of chunk size (%d) to work around SDK bug", size);
  // The upload as a whole is not repeated, because in has been partly consumed and cannot be
  // rewound here. Single blocks are retried further down, from their buffers.
  Error err = fs_->pacer().CallNoRetry(ctx, [&]() -> pacer::PacedResult {
    Error e = multipart ? uploadMultipart(ctx, in, size, headers) : uploadStream(ctx, in, headers);
    return fs_->shouldRetry(e);
  });
  if (err) return err;
  // Clearing the time forces readMetaData to ask the service, so size, MD5, type and tier describe
  // what was really stored.
  mod_time_ = Time();
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  const std::string& want = fs_->opt().AccessTier;
  if (want.empty() || want == access_tier_) return Error();
  return SetTier(want);
}

// Reads up to one chunk; the streamed upload sends shorter content as one Put Blob and longer
// content as blocks of the chunk size.
Error Object::uploadStream(const Context& ctx, io::Reader& in, const api::BlobHTTPHeaders& h) {
  const size_t chunk = static_cast<size_t>(fs_->opt().ChunkSize.value());
  api::Handle b = blob();
  std::string buf(chunk, '\0');
  io::IoResult r = io::ReadFull(in, std::span(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
  // Both end-of-file errors are normal here: they only mean that the content ended before the
  // buffer was full.
  if (r.err && r.err != io::ErrEOF() && r.err != io::ErrUnexpectedEOF()) return r.err;
  if (r.n < chunk) {
    buf.resize(r.n);
    api::BlobHTTPHeaders hh = h;
    // The length is taken before buf is moved into the reader; afterwards buf no longer holds the
    // content.
    const int64_t n = static_cast<int64_t>(buf.size());
    return fs_->client().PutBlob(ctx, b, std::make_unique<io::StringReader>(std::move(buf)), n, hh, *meta_);
  }
  // Longer content goes as blocks of the chunk size, at most four in flight (each holding its
  // buffer) while the next one is read; the list is committed only when every block arrived.
  constexpr int kBuffers = 4;
  std::vector<std::string> ids;
  std::mutex mu;
  std::condition_variable cv;
  // in_flight and block_err are shared with the upload tasks and guarded by mu. ids, buf and
  // read_err are touched only by the reading thread.
  int in_flight = 0;
  Error block_err;
  Error read_err;
  {
    TaskGroup group(Context(), 0);
    for (uint64_t k = 1;; k++) {
      {
        std::unique_lock<std::mutex> l(mu);
        // Waits for a free slot or for a failure, whichever comes first, so a failed block stops
        // the reading of further content. With four blocks in flight and the next one in buf, up
        // to five chunk buffers exist at once.
        cv.wait(l, [&] { return in_flight < kBuffers || block_err; });
        if (block_err) break;
        ++in_flight;
      }
      std::string id = internal::BlockID(k);
      // Recorded in reading order by this thread. The committed list follows it, so blocks may
      // finish in any sequence without changing the content.
      ids.push_back(id);
      // The task owns its data through the shared_ptr and each retry reads it from the start. buf
      // is refilled for the next block while this one is still being sent.
      auto data = std::make_shared<std::string>(std::move(buf));
      group.Go([&, data, id](const Context&) -> Error {
        // Sent with the block, so the service can reject content damaged on the way.
        const std::string md5 = md5Base64(*data);
        const int64_t n = static_cast<int64_t>(data->size());
        Error err = fs_->paced(ctx, [&]() {
          return fs_->client().PutBlock(ctx, b, id, std::make_unique<io::StringReader>(*data), n, md5);
        });
        std::lock_guard<std::mutex> l(mu);
        --in_flight;
        if (err && !block_err) block_err = err;
        cv.notify_all();
        // Failures are reported through block_err, where the reading loop can see them at once;
        // the group's own result is not used.
        return Error();
      });
      buf.assign(chunk, '\0');
      r = io::ReadFull(in, std::span(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
      if (r.err && r.err != io::ErrEOF() && r.err != io::ErrUnexpectedEOF()) {
        read_err = r.err;
        break;
      }
      buf.resize(r.n);
      // Only an empty read ends the loop. With chunk 4 and 10 bytes of content, the blocks are 4,
      // 4 and 2 bytes and the fourth read returns nothing. A short last block thus still gets
      // uploaded, and content of an exact multiple does not end with an empty block.
      if (r.n == 0) break;
    }
    // Must come before any return: the tasks refer to local variables, and block_err is final only
    // once all of them are done.
    group.Wait().Ignore();
  }
  if (read_err) return read_err;
  if (block_err) return block_err;
  // This is the step that makes the blocks the blob's content. After an error above it is not
  // reached, and whatever the blob held before stays in place.
  return fs_->paced(ctx, [&]() { return fs_->client().PutBlockList(ctx, b, ids, h, *meta_); });
}

// For content of known size. Blocks are read one after another into memory and sent in parallel,
// so the source needs no seeking and a failed block can be sent again from its buffer.
Error Object::uploadMultipart(const Context& ctx, io::Reader& in_ref, int64_t size, const api::BlobHTTPHeaders& h) {
  ZX_ASSIGN_OR_RETURN(auto plan, internal::BlockPlan(size, fs_->opt().ChunkSize.value()));
  auto [chunk, parts] = plan;
  fs::Debugf(this, "Multipart upload session started for %d parts of size %v", parts, fs::SizeSuffix(chunk).String());
  // Blocks are read into memory uncounted and counted as they are sent.
  struct Borrowed final : io::Reader {
    explicit Borrowed(io::Reader& r) : r_(r) {}
    io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }
    io::Reader& r_;
  };
  // Borrowed does not own the source, which must stay alive until this method returns; the
  // shared_ptr only satisfies the interfaces used below.
  std::shared_ptr<io::Reader> in = std::make_shared<Borrowed>(in_ref);
  accounting::Accounter* acc = dynamic_cast<accounting::Accounter*>(&in_ref);
  std::shared_ptr<io::Reader> raw = in;
  accounting::WrapFn wrap = [](std::shared_ptr<io::Reader> r) { return r; };
  if (acc != nullptr) {
    // If the source counts progress, reading goes to the stream beneath the counter and the
    // counter is put around each outgoing body. Progress then follows what is sent, not how fast
    // the disk is read.
    raw = acc->OldStream();
    wrap = [acc](std::shared_ptr<io::Reader> r) { return acc->WrapStream(std::move(r)); };
  }
  api::Handle b = blob();
  std::mutex err_mu;
  Error block_err;
  Error read_err;
  std::vector<std::string> ids;
  {
    TaskGroup group(Context(), 0);
    int64_t remaining = size, position = 0;
    for (int64_t part = 0; part < parts; part++) {
      {
        std::lock_guard<std::mutex> l(err_mu);
        // Stops reading once a block has failed; blocks already started are still waited for
        // below.
        if (block_err) break;
      }
      // The last block takes what is left. A size of 10 with chunk 4 gives 4, 4 and 2; remaining
      // then drops to -2, which is not looked at again as the loop ends with the part count.
      const int64_t n = std::min(remaining, chunk);
      auto buf = std::make_shared<std::string>(static_cast<size_t>(n), '\0');
      io::IoResult r = io::ReadFull(*raw, std::span(reinterpret_cast<std::byte*>(buf->data()), buf->size()));
      // The plan relies on the announced size, so a source that ends early is an error and not a
      // shorter blob.
      if (r.err || static_cast<int64_t>(r.n) != n) {
        read_err = errors::Wrap(r.err ? r.err : io::ErrUnexpectedEOF(), "multipart upload failed to read source");
        break;
      }
      std::string id = internal::BlockID(static_cast<uint64_t>(part + 1));
      ids.push_back(id);
      // Blocks here until a token is free. It is taken on the reading thread, so waiting also
      // holds back further reading and keeps memory bounded. The task returns it once its retries
      // are over, whether they succeeded or not.
      fs_->uploadToken().Get();
      group.Go([&, buf, id, part, position, n](const Context&) -> Error {
        fs::Debugf(this, "Uploading part %d/%d offset %v/%v part size %v", part + 1, parts,
                   fs::SizeSuffix(position).String(), fs::SizeSuffix(size).String(), fs::SizeSuffix(chunk).String());
        const std::string md5 = md5Base64(*buf);
        Error err = fs_->paced(Context(), [&]() {
          // Built anew for each attempt, since a failed one may have read part of the previous
          // reader.
          std::shared_ptr<io::Reader> body = wrap(std::make_shared<io::StringReader>(*buf));
          // The client takes sole ownership of a body, while wrap returns a shared one; Hold
          // bridges the two.
          struct Hold final : io::Reader {
            explicit Hold(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
            io::IoResult Read(std::span<std::byte> p) override { return r_->Read(p); }
            std::shared_ptr<io::Reader> r_;
          };
          return fs_->client().PutBlock(Context(), b, id, std::make_unique<Hold>(body), n, md5);
        });
        fs_->uploadToken().Put();
        if (err) {
          std::lock_guard<std::mutex> l(err_mu);
          if (!block_err) block_err = errors::Wrap(err, "multipart upload failed to upload part");
        }
        return Error();
      });
      remaining -= chunk;
      position += chunk;
    }
    // The tasks use local variables by reference, so they must all be finished before this scope's
    // results are read or the method returns.
    group.Wait().Ignore();
  }
  if (read_err) return read_err;
  if (block_err) return block_err;
  Error err = fs_->paced(ctx, [&]() { return fs_->client().PutBlockList(ctx, b, ids, h, *meta_); });
  if (err) return errors::Wrap(err, "multipart upload failed to finalize");
  return Error();
}

}  // namespace

// Settings given by SetEmulatorForTest win as a whole if their URL is not empty. Otherwise URL and
// key may each come from the environment, while the account name is fixed.
EmulatorSettings Emulator() {
  if (EmulatorSettings s = g_emulator.Get(); !s.url.empty()) return s;
  return {envOr("ZORVEX_AZURE_EMULATOR_URL", "http://127.0.0.1:10000/devstoreaccount1"), "devstoreaccount1",
          envOr("ZORVEX_AZURE_EMULATOR_KEY",
                "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==")};
}

void SetEmulatorForTest(EmulatorSettings s) { g_emulator.Set(std::move(s)); }

namespace internal {

void SetDoerWrapperForTest(DoerWrapper w) { g_doer_wrapper.Set(std::move(w)); }

// Eight little-endian bytes of the number in base64; 1 becomes "AQAAAAAAAAA=". The fixed width
// matters because the service requires all block IDs of a blob to have the same length.
std::string BlockID(uint64_t k) {
  unsigned char le[8];
  for (int i = 0; i < 8; i++) le[i] = static_cast<unsigned char>(k >> (8 * i));
  return api::Base64(std::string_view(reinterpret_cast<const char*>(le), 8));
}

// Returns the chunk size to use and the number of blocks, doubling the chunk until the count is
// below kMaxParts. For 200 GiB, 4 MiB chunks would need 51200 blocks, so 8 MiB is used with 25600.
// From 4 MiB the last size tried is 64 MiB, as 128 MiB exceeds kMaxChunkSize. chunk must be
// positive, which NewFsFromOptions ensures.
Result<std::pair<int64_t, int64_t>> BlockPlan(int64_t size, int64_t chunk) {
  auto partsOf = [&](int64_t c) { return size / c + (size % c != 0 ? 1 : 0); };
  int64_t parts = partsOf(chunk);
  while (parts >= kMaxParts) {
    const int64_t prev = chunk;
    chunk *= 2;
    if (chunk > kMaxChunkSize) {
      // parts still belongs to the previous chunk size, hence prev in the message.
      return errors::Errorf("can't upload as it is too big %v - takes more than %d chunks of %v",
                            fs::SizeSuffix(size).String(), parts, fs::SizeSuffix(prev).String());
    }
    parts = partsOf(chunk);
  }
  return std::pair<int64_t, int64_t>{chunk, parts};
}

}  // namespace internal

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  return NewFsFromOptions(ctx, name, root, opt);
}

// Builds a ready Fs or returns an error. If the root turns out to name a blob, both an Fs and
// ErrorIsFile are returned, and the Fs is then rooted at the directory holding that blob.
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt_in) {
  Options opt = opt_in;
  if (opt.UploadCutoff.value() > kMaxUploadCutoff) {
    return {nullptr, errors::Wrap(errors::Errorf("%v must be less than or equal to %v", opt.UploadCutoff.String(),
                                                 fs::SizeSuffix(kMaxUploadCutoff).String()),
                                  "azure: upload cutoff")};
  }
  // Zero must be refused, as BlockPlan divides by the chunk size and uploadStream would never fill
  // a block.
  if (opt.ChunkSize.value() < 1) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is less than %s", opt.ChunkSize.String(), fs::SizeSuffix(1).String()),
                                  "azure: chunk size")};
  }
  if (opt.ChunkSize.value() > kMaxChunkSize) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is greater than %s", opt.ChunkSize.String(),
                                                 fs::SizeSuffix(kMaxChunkSize).String()),
                                  "azure: chunk size")};
  }
  if (opt.ListChunkSize > kMaxListChunk) {
    return {nullptr, errors::Errorf("azure: blob list size can't be greater than %v - was %v", kMaxListChunk,
                                    opt.ListChunkSize)};
  }
  if (opt.Endpoint.empty()) opt.Endpoint = kDefaultEndpoint;
  if (!opt.AccessTier.empty() && opt.AccessTier != "Hot" && opt.AccessTier != "Cool" && opt.AccessTier != "Archive") {
    return {nullptr, errors::Errorf("Azure Blob: Supported access tiers are %s, %s and %s", "Hot", "Cool", "Archive")};
  }
  auto f = std::make_shared<Fs>(name, opt);
  // Sleeps range from 10 ms to 10 s, with the 1 s cap applied on top after failures without a
  // reply.
  f->pacer_ = fs::NewPacer(std::make_shared<NoAnswerCalculator>(pacer::NewS3(
      pacer::MinSleep(std::chrono::milliseconds(10)), pacer::MaxSleep(std::chrono::seconds(10)), pacer::DecayConstant(1))));
  const auto ci = fs::GetConfig();
  f->upload_token_ = std::make_unique<pacer::TokenDispenser>(ci->Transfers);
  std::shared_ptr<const fshttp::Doer> http = fshttp::NewClient(*ci);
  // Must run before the client is created below, because the client is given http as it is at that
  // moment.
  g_doer_wrapper.With([&](const internal::DoerWrapper& wrap) {
    if (wrap) http = wrap(http);
  });
  // The root is needed before the credentials, as the SAS branch compares its container with the
  // one in the URL.
  f->setRoot(root);
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.BucketBased = true;
  f->features_.BucketBasedRootOK = true;
  f->features_.SetTier = true;
  f->features_.GetTier = true;
  f->features_.CanHaveEmptyDirectories = false;
  f->features_.Fill(f.get());

  // Sets the client and the service handle from a base64 key and an account URL. Both are parsed
  // first, so neither field is set if one of them is bad.
  auto sharedKey = [&](const std::string& account, const std::string& key,
                       const std::string& url) -> Error {
    Result<std::string> k = base64Decode(key);
    if (!k.ok()) return errors::Wrap(k.error(), "Failed to parse credentials");
    Result<api::Handle> h = api::Handle::Parse(url);
    if (!h.ok()) return errors::Wrap(h.error(), "failed to make azure storage url from account and endpoint");
    f->client_ = std::make_unique<api::Client>(http, api::Credential::SharedKey(account, *k));
    f->svc_ = *h;
    return Error();
  };
  // The first match wins: the emulator, then account and key, then the SAS URL. A SAS URL given
  // along with account and key is not used.
  if (opt.UseEmulator) {
    EmulatorSettings em = Emulator();
    if (Error err = sharedKey(em.account, em.key, em.url)) return {nullptr, err};
  } else if (!opt.Account.empty() && !opt.Key.empty()) {
    if (Error err = sharedKey(opt.Account, opt.Key, gofmt::Sprintf("https://%s.%s", opt.Account, opt.Endpoint))) {
      return {nullptr, err};
    }
  } else if (!opt.SASURL.empty()) {
    Result<api::Handle> h = api::Handle::Parse(opt.SASURL);
    if (!h.ok()) return {nullptr, errors::Wrap(h.error(), "failed to parse SAS URL")};
    // No credential object is needed, since the signature travels in the URL.
    f->client_ = std::make_unique<api::Client>(http, api::Credential::None());
    // An emulator-style address keeps the account as the first path element.
    const bool emulator_layout = h->base.find("://127.0.0.1") != std::string::npos ||
                                 h->base.find("://localhost") != std::string::npos;
    std::string container = h->ContainerName(emulator_layout);
    if (!container.empty()) {
      if (!f->rootContainer().empty() && f->rootContainer() != container) {
        return {nullptr, errors::New("Container name in SAS URL and container provided in command do not match")};
      }
      // The handle from the URL is stored as it is, so it is the one later blob handles derive
      // from. With is_limited_ set, cntURL serves this container from the cache and refuses
      // others.
      f->cnt_cache_[container] = *h;
      f->is_limited_ = true;
      // The signature is for this container, so it exists; asking to create it would need an
      // account's rights, which such a signature never has, and every upload would fail.
      f->lister_.BucketCache().MarkOK(container);
    } else {
      // Without a container in the URL the signature covers the account level, so containers are
      // derived from this handle as with a key.
      f->svc_ = *h;
    }
  } else {
    return {nullptr, errors::New("Need account+key or connectionString or sasURL")};
  }
  // The root may name a file or a directory, and only the service can tell. For "cont/dir/a.txt"
  // the root is moved to "cont/dir" and "a.txt" is looked up there. If nothing is found, or only a
  // directory marker, the original root is restored; any other error fails the creation.
  if (!f->rootContainer().empty() && !f->rootDirectory().empty()) {
    const std::string old = f->lister_.Root();
    size_t slash = old.rfind('/');
    f->setRoot(old.substr(0, slash));
    Result<fs::ObjectPtr> o = f->NewObject(ctx, old.substr(slash + 1));
    if (o.ok()) return {f, fs::ErrorIsFile()};
    if (o.error() != fs::ErrorObjectNotFound() && o.error() != fs::ErrorNotAFile()) return {nullptr, o.error()};
    f->setRoot(old);
  }
  return {f, Error()};
}

}  // namespace zorvex::backend::azureblob
