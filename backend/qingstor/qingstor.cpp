/*
 * Maps a bucket-based file system onto the api::Service client. NewFs checks the options, builds
 * the Service and an Fs, and sets the root before anything else uses it. The Fs gives its lister
 * hooks for listing, creating and removing buckets, and its split turns a remote into bucket and
 * key for each request. Objects hold a shared reference to their Fs and call its Service directly;
 * their metadata comes from a listing entry or from a HEAD request. Update makes the bucket first,
 * then sends small data of known size in one PUT and hands the rest to Fs::upload, which picks a
 * single PUT or a MultiUploader.
 */
#include "backend/qingstor/qingstor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "backend/qingstor/api/api.h"
#include "backend/qingstor/qingstor_internal.h"
#include "fs/bucket/lister.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/bucket/bucket.h"
#include "lib/concurrency/channel.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::qingstor {

namespace internal {
namespace {
// Zero means unset, in which case Fs::upload falls back to kMaxParts. It is atomic because uploads
// on other threads may read it while it is being set.
std::atomic<int> g_max_parts{0};
}  // namespace

Result<Endpoint> qsParseEndpoint(const std::string& endpoint) {
  static const RE2 re(R"(^(?:(http|https)://)*(\w+\.(?:[\w\.])*)(?::(\d{0,5}))*$)");
  Endpoint e;
  if (!RE2::FullMatch(endpoint, re, &e.protocol, &e.host, &e.port)) return errors::New("endpoint does not match");
  return e;
}

void SetMaxUploadPartsForTest(int n) { g_max_parts.store(n); }

}  // namespace internal

namespace {

// The lower bound on part size, checked in NewFs for the configured value and again in Fs::upload
// for the size actually used.
constexpr int64_t kMinChunkSize = 4LL << 20;
constexpr int64_t kMaxUploadCutoff = 5LL << 30;
constexpr int64_t kMaxSizeForCopy = 5LL << 30;
constexpr int kMaxParts = 10000;
constexpr int kListLimit = 1000;

// The result of the wait is dropped, so the retry loops that call this end by their own count or
// by what the next service call returns, not by the sleep itself.
void sleepFor(const Context& ctx, std::chrono::nanoseconds d) { ctx.SleepFor(d).Ignore(); }

class Fs;
using FsRef = std::shared_ptr<Fs>;

// An object known by its remote name. The strong reference in fs_ keeps the Fs, and with it the
// Service and options, alive as long as the object exists. The metadata fields start empty and are
// filled by fromKey or readMetaData, so one of the two has to run before Size, Hash or Open give
// meaningful results.
class Object final : public fs::Object, public fs::MimeTyper {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return true; }
  std::string MimeType(const Context& ctx) override;
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Time ModTime(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  void fromKey(const api::Key& k);
  Error readMetaData(const Context& ctx);

 private:
  FsRef fs_;
  std::string remote_;
  // Kept as the service sent it, possibly with quotes around it; Hash does the normalising.
  std::string etag_;
  // Open computes its ranges from this value, so it must match the stored object. Update reads the
  // metadata again after an upload for that reason.
  int64_t size_ = 0;
  std::string mime_type_;
  Time last_modified_;
  bool encrypted_ = false;
  std::string algo_;
};

using ListFn = std::function<Error(const std::string& remote, const api::Key& key, bool is_dir)>;

// The Fs must be owned by a shared_ptr, since NewObject, Put and itemToDirEntry call
// shared_from_this to give each Object its reference. The hooks capture the raw this pointer, so
// the instance must also stay at one address for as long as the lister may call them.
class Fs final : public bucket::BucketFs, public fs::Copier, public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt, std::shared_ptr<api::Service> svc)
      : BucketFs("QingStor", "bucket"), name_(std::move(name)), opt_(std::move(opt)), svc_(std::move(svc)) {
    bucket::Hooks hooks;
    hooks.ListBuckets = [this](const Context& ctx) { return listBuckets(ctx); };
    hooks.ListPrefix = [this](const Context& ctx, const bucket::ListRequest& req, const bucket::AddEntryFn& add) {
      return list(ctx, req.bucket, req.directory, req.prefix, req.add_bucket, req.recurse,
                  [&](const std::string& remote, const api::Key& key, bool is_dir) -> Error {
                    ZX_ASSIGN_OR_RETURN(fs::DirEntryPtr e, itemToDirEntry(remote, key, is_dir));
                    return add(std::move(e));
                  });
    };
    hooks.CreateBucket = [this](const Context& ctx, const std::string& b) { return createBucket(ctx, b); };
    // Guards the removal of a bucket by asking for its object count. A reply without a count is
    // taken as zero, whereas a failed request is returned as an error.
    hooks.CheckEmpty = [this](const Context& ctx, const std::string& b) -> Error {
      api::Statistics st;
      ZX_RETURN_IF_ERROR(svc_->GetStatistics(ctx, b, opt_.Zone, &st));
      if (st.count.value_or(0) != 0) return errors::New("BucketNotEmpty: The bucket you tried to delete is not empty");
      return Error();
    };
    hooks.RemoveBucket = [this](const Context& ctx, const std::string& b) { return deleteBucket(ctx, b); };
    // Joins root and remote without a stray slash when either is empty, then cleans the path
    // before splitting it. Root "b/dir" and remote "a.txt" become "b/dir/a.txt". The checks for
    // empty and "." keep the cleaned form of an empty path from being taken for a bucket called
    // ".".
    hooks.Split = [](const std::string& root, const std::string& remote) {
      const std::string joined = root.empty() ? remote : remote.empty() ? root : root + "/" + remote;
      const std::string clean = joined.empty() ? std::string() : fspath::Clean(joined);
      return bucket::Split(clean == "." ? std::string() : clean);
    };
    lister_.SetHooks(std::move(hooks));
  }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return fs::ModTimeNotSupported; }
  // Existence is established by the HEAD request in readMetaData, so a missing key fails here with
  // the object-not-found error and no Object is returned.
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    auto o = std::make_shared<Object>(shared_from_this(), remote);
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
    return fs::ObjectPtr(o);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
    ZX_RETURN_IF_ERROR(o->Update(ctx, in, src, options));
    return fs::ObjectPtr(o);
  }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;

  std::pair<std::string, std::string> split(const std::string& remote) const { return lister_.Split(remote); }
  Error makeBucket(const Context& ctx, const std::string& b) { return lister_.MakeBucket(ctx, b); }

  Error list(const Context& ctx, const std::string& bucket, const std::string& directory, const std::string& prefix,
             bool add_bucket, bool recurse, const ListFn& fn);
  Result<fs::DirEntryPtr> itemToDirEntry(const std::string& remote, const api::Key& key, bool is_dir);
  Result<fs::DirEntries> listBuckets(const Context& ctx);
  Error createBucket(const Context& ctx, const std::string& bucket);
  Error deleteBucket(const Context& ctx, const std::string& bucket);
  Error upload(const Context& ctx, io::Reader& in, int64_t size, const std::string& bucket, const std::string& key,
               const std::string& mime_type);

  // These members are public because Object, MultiUploader and NewFs use the service, the options
  // and the features directly.
  std::string name_;
  Options opt_;
  std::shared_ptr<api::Service> svc_;
  fs::Features features_;
};

// Defined only after Fs is complete, as the conversion to the base pointer needs to see what Fs
// derives from.
fs::InfoPtr Object::Fs() const { return fs_; }

// ---- listing and buckets ----

Error Fs::list(const Context& ctx, const std::string& bucket, const std::string& directory, const std::string& prefix_in,
               bool add_bucket, bool recurse, const ListFn& fn) {
  // Two different prefixes are in play: directory limits what the service returns, while prefix_in
  // is what gets cut off the names handed to fn. With prefix_in "dir", the key "dir/a.txt" is
  // reported as "a.txt". The added slash stops "dir" from also matching "dir2/a.txt".
  const std::string prefix = prefix_in.empty() ? "" : prefix_in + "/";
  api::Values q = {{"limit", std::to_string(kListLimit)}, {"prefix", directory.empty() ? "" : directory + "/"}};
  // With a delimiter the service groups deeper keys into common prefixes, which are reported below
  // as directories. Without it every key under the directory comes back, and no directory entries
  // are produced.
  if (!recurse) q["delimiter"] = "/";
  auto withBucket = [&](const std::string& r) { return add_bucket ? fspath::Clean(bucket + "/" + r) : r; };
  for (;;) {
    api::ListObjectsOutput page;
    if (Error err = svc_->ListObjects(ctx, bucket, opt_.Zone, q, &page)) {
      // Only a 404 answer is translated, so that callers can tell a missing directory or bucket
      // from a connection failure or a refusal.
      if (const api::ServiceError* e = api::AsServiceError(err); e && e->status() == 404) return fs::ErrorDirNotFound();
      return err;
    }
    if (!recurse) {
      for (const auto& p : page.common_prefixes) {
        if (!p) {
          fs::Logf(this, "Nil common prefix received");
          continue;
        }
        if (!p->starts_with(prefix)) {
          fs::Logf(this, "Odd name received %q", *p);
          continue;
        }
        // Common prefixes end in the delimiter: "dir/sub/" under the prefix "dir/" becomes "sub/",
        // and the slash has to go for the name to be a valid remote.
        std::string remote = withBucket(p->substr(prefix.size()));
        if (remote.ends_with("/")) remote.pop_back();
        ZX_RETURN_IF_ERROR(fn(remote, api::Key{.key = remote}, true));
      }
    }
    for (const api::Key& k : page.keys) {
      if (!k.key.starts_with(prefix)) {
        fs::Logf(this, "Odd name received %q", k.key);
        continue;
      }
      std::string remote = k.key.substr(prefix.size());
      if (add_bucket) remote = bucket + "/" + remote;
      ZX_RETURN_IF_ERROR(fn(remote, k, false));
    }
    // Only an explicit false ends the listing successfully. A reply that leaves has_more out is
    // treated as if more may follow and therefore needs a next_marker.
    if (page.has_more && !*page.has_more) return Error();
    if (page.next_marker.empty()) {
      // A page that announces more without saying where it goes on: the rest would be missing,
      // and a sync would delete what it never saw.
      fs::Errorf(this, "Expecting NextMarker but didn't find one");
      return errors::New("qingstor: listing ended early: more entries announced but no next_marker given");
    }
    // The query is reused for each page with only the marker replaced, so limit, prefix and
    // delimiter stay the same throughout one listing.
    q["marker"] = page.next_marker;
  }
}

Result<fs::DirEntryPtr> Fs::itemToDirEntry(const std::string& remote, const api::Key& key, bool is_dir) {
  if (is_dir) return fs::DirEntryPtr(fs::NewDir(remote, Time())->SetSize(key.size.value_or(0))->SetItems(-1));
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  o->fromKey(key);
  return fs::DirEntryPtr(o);
}

Result<fs::DirEntries> Fs::listBuckets(const Context& ctx) {
  std::vector<api::BucketInfo> buckets;
  ZX_RETURN_IF_ERROR(svc_->ListBuckets(ctx, opt_.Zone, &buckets));
  fs::DirEntries out;
  for (const auto& b : buckets) {
    // A bucket without a creation time gets the zero Time. Size and item count are set to -1
    // because the bucket listing carries neither.
    Time t = b.created ? Time::Unix(*b.created).UTC() : Time();
    out.push_back(fs::NewDir(b.name, t)->SetSize(-1)->SetItems(-1));
  }
  return out;
}

// Works in two phases. The first polls the statistics while the bucket's status is "deleted",
// pausing a second between tries, up to 121 times; an error or another status ends the wait. The
// second creates the bucket, and its handling of a 409 answer depends on what the first phase saw.
Error Fs::createBucket(const Context& ctx, const std::string& bucket) {
  bool was_deleted = false;
  for (int i = 0; i <= 120; i++) {
    api::Statistics st;
    if (svc_->GetStatistics(ctx, bucket, opt_.Zone, &st)) break;
    if (st.status != "deleted") break;
    fs::Debugf(this, "Wait for qingstor bucket to be deleted, retries: %d", i);
    sleepFor(ctx, std::chrono::seconds(1));
    was_deleted = true;
  }
  Error err;
  for (int i = 0; i <= 120; i++) {
    err = svc_->PutBucket(ctx, bucket, opt_.Zone);
    if (!err) return Error();
    const api::ServiceError* e = api::AsServiceError(err);
    if (e == nullptr || e->status() != 409) return err;
    // A 409 has two meanings here. If no deletion was seen, the bucket is taken to exist and the
    // call succeeds; if one was, the name is still being released and creation is tried again.
    if (!was_deleted) return Error();  // it exists already
    fs::Debugf(this, "Wait for qingstor bucket to be creatable, retries: %d", i);
    sleepFor(ctx, std::chrono::seconds(1));
  }
  return err;
}

// Repeats the deletion only while the service answers with the code "lease_not_ready", at most 11
// times with a second between tries. Any other failure is returned at once, and the last lease
// error is returned when the tries run out.
Error Fs::deleteBucket(const Context& ctx, const std::string& bucket) {
  Error err;
  for (int i = 0; i <= 10; i++) {
    err = svc_->DeleteBucket(ctx, bucket, opt_.Zone);
    if (!err) return Error();
    const api::ServiceError* e = api::AsServiceError(err);
    if (e == nullptr || e->code() != "lease_not_ready") return err;
    fs::Debugf(this, "QingStor bucket lease not ready, retries: %d", i);
    sleepFor(ctx, std::chrono::seconds(1));
  }
  return err;
}

// ---- objects ----

void Object::fromKey(const api::Key& k) {
  if (k.size) size_ = *k.size;
  if (k.etag) etag_ = *k.etag;
  if (k.mime_type) mime_type_ = *k.mime_type;
  if (k.encrypted) encrypted_ = *k.encrypted;
  if (k.modified) {
    last_modified_ = Time::Unix(*k.modified).UTC();
  } else {
    fs::Logf(this, "Failed to read last modified");
    last_modified_ = Time::Now();
  }
}

// Refreshes the object from a HEAD request. Values the reply leaves out keep what was there
// before, and encrypted_ is only ever switched on here, never off.
Error Object::readMetaData(const Context& ctx) {
  auto [bucket, key] = fs_->split(remote_);
  api::HeadOutput h;
  if (Error err = fs_->svc_->HeadObject(ctx, bucket, fs_->opt_.Zone, key, &h)) {
    if (const api::ServiceError* e = api::AsServiceError(err); e && e->status() == 404) return fs::ErrorObjectNotFound();
    return err;
  }
  if (h.content_length) size_ = *h.content_length;
  if (h.etag) etag_ = *h.etag;
  if (h.content_type) mime_type_ = *h.content_type;
  if (h.last_modified) {
    last_modified_ = *h.last_modified;
  } else {
    fs::Logf(this, "Failed to read last modified from HEAD: %v", Error());
    last_modified_ = Time::Now();
  }
  if (h.encryption_algorithm) {
    algo_ = *h.encryption_algorithm;
    encrypted_ = true;
  }
  return Error();
}

// Costs a HEAD request on each call, even when a listing has already supplied a time. A failure
// can't be returned through this signature, so it is logged and the current time stands in.
Time Object::ModTime(const Context& ctx) {
  if (Error err = readMetaData(ctx)) {
    fs::Logf(this, "Failed to read metadata, %v", err);
    return Time::Now();
  }
  return last_modified_;
}

std::string Object::MimeType(const Context& ctx) {
  if (Error err = readMetaData(ctx)) {
    fs::Logf(this, "Failed to read metadata: %v", err);
    return "";
  }
  return mime_type_;
}

// Derives the MD5 from the stored etag without a request. The etag is lower-cased and stripped of
// its quotes, then accepted only if exactly 32 hex digits remain. Anything else yields an empty
// string without an error, meaning that no hash is known.
Result<std::string> Object::Hash(const Context&, hash::Type type) {
  if (type != hash::MD5) return hash::ErrUnsupported();
  std::string e = etag_;
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e.starts_with("\"")) e.erase(0, 1);
  if (e.ends_with("\"")) e.pop_back();
  static const RE2 md5("^[0-9a-f]{32}$");
  if (RE2::FullMatch(e, md5)) return e;
  fs::Debugf(this, "Invalid md5sum (probably multipart uploaded) - ignoring: %q", e);
  return std::string();
}

Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  last_modified_ = t;
  const std::string mime_type = fs::MimeType(ctx, *this);
  // The change is made by copying the object, so objects of 5 GiB or more are left alone and the
  // call still reports success.
  if (size_ >= kMaxSizeForCopy) {
    fs::Debugf(this, "SetModTime is unsupported for objects bigger than %v bytes", fs::SizeSuffix(kMaxSizeForCopy));
    return Error();
  }
  auto [bucket, key] = fs_->split(remote_);
  // Source and destination are the same key, so the object is copied onto itself. The time t is
  // not part of the request; the MIME type is passed along again.
  return fs_->svc_->CopyObject(ctx, bucket, fs_->opt_.Zone, key, fspath::Clean("/" + bucket + "/" + key), mime_type);
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, size_);
  const fs::OpenRange r = fs::DecodeOpenOptions(options, size_, this);
  std::string range;
  // The end of an HTTP range is inclusive, hence the minus one: offset 10 with limit 5 gives
  // "bytes=10-14". A negative limit leaves the end open, as in "bytes=10-". With no range at all,
  // the empty string asks for the whole object.
  if (r.ranged) {
    // Nothing to read (a seek to the end): no request, which the service would refuse with 416.
    if (r.limit == 0 || (size_ > 0 && r.offset >= size_)) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
    range = gofmt::Sprintf("bytes=%d-", r.offset);
    if (r.limit > 0) range += std::to_string(r.offset + r.limit - 1);
  }
  auto [bucket, key] = fs_->split(remote_);
  return fs_->svc_->GetObject(ctx, bucket, fs_->opt_.Zone, key, range);
}

Error Object::Remove(const Context& ctx) {
  auto [bucket, key] = fs_->split(remote_);
  return fs_->svc_->DeleteObject(ctx, bucket, fs_->opt_.Zone, key);
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  auto [bucket, key] = fs_->split(remote_);
  ZX_RETURN_IF_ERROR(fs_->makeBucket(ctx, bucket));
  const std::string mime_type = fs::MimeType(ctx, *src);
  const int64_t size = src->Size();
  // Only a known size below the cutoff is streamed straight from the input. An unknown size is
  // negative and so goes to upload, which reads ahead to find out how much there is.
  if (size >= 0 && size < fs_->opt_.UploadCutoff.value()) {
    ZX_RETURN_IF_ERROR(fs_->svc_->PutObject(ctx, bucket, fs_->opt_.Zone, key, &in, size, mime_type));
    fs::Debugf(this, "Upload single object finished");
  } else {
    ZX_RETURN_IF_ERROR(fs_->upload(ctx, in, size, bucket, key, mime_type));
  }
  // The HEAD after the upload fills in the size, etag and time of the object as stored, so a
  // failure here makes Update fail although the data was sent.
  return readMetaData(ctx);
}

// ---- uploads ----

// Reads until p is full or the input ends or fails.
io::IoResult readFill(io::Reader& in, std::string& buf) {
  size_t n = 0;
  while (n < buf.size()) {
    io::IoResult r = in.Read(std::as_writable_bytes(std::span(buf.data() + n, buf.size() - n)));
    n += r.n;
    if (r.err) return {n, r.err};
  }
  return {n, Error()};
}

// One multipart upload: the calling task reads parts in order and hashes them; concurrency
// workers on the executor send them; any failure aborts the upload.
class MultiUploader {
 public:
  MultiUploader(Fs& f, std::string bucket, std::string key, std::string mime_type)
      : f_(f), bucket_(std::move(bucket)), key_(std::move(key)), mime_type_(std::move(mime_type)) {}
  std::string String() const {
    return gofmt::Sprintf("QingStor bucket %s key %s uploadID %s", bucket_, key_, id_.empty() ? "<nil>" : id_);
  }

  // Takes the first part already read, sends it as number 0 and reads the rest from number 1 on.
  // If the initiation fails it returns at once, with nothing to abort. After that, all paths reach
  // the wait for the workers, which matters because they hold references to this function's
  // locals.
  Error Run(const Context& ctx, io::Reader& in, std::string first, int64_t part_size, int concurrency, int max_parts) {
    fs::Debugf(this, "Initiating a multi-part upload");
    ZX_ASSIGN_OR_RETURN(id_, f_.svc_->InitiateMultipart(ctx, bucket_, f_.opt_.Zone, key_, mime_type_));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    struct Chunk {
      int number;
      std::string data;
    };
    Channel<Chunk> queue(static_cast<size_t>(concurrency));
    TaskGroup workers(ctx, concurrency);
    for (int w = 0; w < concurrency; w++) {
      workers.Go([&](const Context& wctx) -> Error {
        for (;;) {
          std::optional<Chunk> c = queue.Recv(wctx);
          if (!c) return Error();
          // After a failure the workers go on receiving and discard what they get. If they
          // returned instead, the reading task could block on a full queue that nobody empties.
          if (getErr()) continue;  // dropped unsent
          // The size is taken before the data is moved into the request, as it is needed
          // afterwards for the log and the part list.
          const int64_t n = static_cast<int64_t>(c->data.size());
          fs::Debugf(this, "Uploading a part to QingStor with partNumber %d and partSize %d", c->number, n);
          Error err = f_.svc_->UploadMultipart(wctx, bucket_, f_.opt_.Zone, key_, id_, c->number, std::move(c->data));
          if (err) {
            setErr(err);
            continue;
          }
          fs::Debugf(this, "Done uploading part partNumber %d and partSize %d", c->number, n);
          std::lock_guard<std::mutex> l(mu_);
          parts_.push_back({c->number, n});
        }
      });
    }
    Error read_err;
    // The digest covers the whole object in reading order, so it is updated here in the single
    // reading task, before the buffer is moved into the queue. Workers finish in no fixed order
    // and could not do it.
    EVP_DigestUpdate(md, first.data(), first.size());
    queue.Send(Chunk{0, std::move(first)}, ctx);
    for (int number = 1;; number++) {
      if (getErr()) break;
      if (number > max_parts) {
        setErr(errors::Errorf("exceeded total allowed configured maxUploadParts (%d). Adjust PartSize to fit in this limit",
                              max_parts));
        break;
      }
      if (number > kMaxParts) {
        setErr(errors::Errorf("exceeded total allowed QingStor limit maxUploadParts (%d). Adjust PartSize to fit in this limit",
                              kMaxParts));
        break;
      }
      std::string buf(static_cast<size_t>(part_size), '\0');
      io::IoResult r = readFill(in, buf);
      // End of input is not a failure: bytes that came with it still form a part. Any other error
      // discards the partly filled buffer and fails the upload.
      if (r.err && r.err != io::ErrEOF()) {
        read_err = r.err;
        break;
      }
      // The input ended exactly on a part boundary, so no empty part is sent.
      if (r.n == 0) break;
      buf.resize(r.n);
      EVP_DigestUpdate(md, buf.data(), buf.size());
      if (!queue.Send(Chunk{number, std::move(buf)}, ctx)) {
        read_err = ctx.Err() ? ctx.Err() : errors::New("upload queue closed");
        break;
      }
      if (r.err) break;  // the end came with this part
    }
    if (read_err) {
      // Parts still queued are dropped unsent.
      setErr(read_err);
    }
    // Closing the queue lets the workers finish what is left and return. The wait must come before
    // parts_ is sorted and sent, because that is done without the lock.
    queue.Close();
    workers.Wait().Ignore();
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, sum, &len);
    EVP_MD_CTX_free(md);
    Error err = getErr();
    if (!err) {
      const std::string etag = "\"" + strings::EncodeHex(std::string_view(reinterpret_cast<const char*>(sum), len)) + "\"";
      // Parts are recorded as they finish, for example 2, 0, 1, and are put in number order for
      // the completing request.
      std::sort(parts_.begin(), parts_.end(), [](const api::Part& a, const api::Part& b) { return a.part_number < b.part_number; });
      fs::Debugf(this, "Completing multi-part object");
      err = f_.svc_->CompleteMultipart(ctx, bucket_, f_.opt_.Zone, key_, id_, etag, parts_);
      if (!err) fs::Debugf(this, "Complete multi-part finished");
    }
    if (err) {
      fs::Debugf(this, "Aborting multi-part object %q", id_);
      // A fresh Context is used because ctx may be the very thing that was cancelled, and the
      // abort should still go out. Its own result is ignored so that the error that caused it is
      // the one returned.
      f_.svc_->AbortMultipart(Context(), bucket_, f_.opt_.Zone, key_, id_).Ignore();
    }
    return read_err ? read_err : err;
  }

 private:
  Error getErr() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }
  // A later error replaces an earlier one. Run therefore keeps read_err separately and prefers it
  // over whatever a worker stored last.
  void setErr(Error e) {
    std::lock_guard<std::mutex> l(mu_);
    err_ = std::move(e);
  }

  // Only err_ and parts_ are shared for writing between tasks, and mu_ protects both. id_ is set
  // before the workers start and merely read afterwards.
  Fs& f_;
  const std::string bucket_, key_, mime_type_;
  std::string id_;
  std::mutex mu_;
  Error err_;
  std::vector<api::Part> parts_;
};

// Reads up to one part before deciding how to send. If that turns out to be all the data, a single
// PUT is enough; otherwise the buffer becomes the first part of a multipart upload. The
// Content-Type goes along either way.
Error Fs::upload(const Context& ctx, io::Reader& in, int64_t size, const std::string& bucket, const std::string& key,
                 const std::string& mime_type) {
  int concurrency = opt_.UploadConcurrency <= 0 ? 4 : opt_.UploadConcurrency;
  int64_t part_size = opt_.ChunkSize.value() <= 0 ? (64LL << 20) : opt_.ChunkSize.value();
  int max_parts = internal::g_max_parts.load() > 0 ? internal::g_max_parts.load() : kMaxParts;
  // A known size that needs more parts than allowed gets larger parts.
  if (size > 0 && size / part_size >= max_parts) part_size = size / max_parts + 1;
  if (part_size < kMinChunkSize) return errors::Errorf("part size must be at least %d bytes", kMinChunkSize);
  std::string first(static_cast<size_t>(size >= 0 ? std::min(part_size, size) : part_size), '\0');
  io::IoResult r = readFill(in, first);
  // With a known size, having read that many bytes is enough and no further read is needed to see
  // the end; this also covers size 0, where nothing is read. With an unknown size only the end of
  // input proves that the buffer holds everything.
  const bool whole = r.err == io::ErrEOF() || (size >= 0 && static_cast<int64_t>(r.n) == size);
  if (r.err && r.err != io::ErrEOF()) return errors::Errorf("read upload data failed: %s", r.err.Message());
  first.resize(r.n);
  if (whole) {
    fs::Debugf(nullptr, "Uploading as single part object to QingStor");
    io::StringReader body(std::move(first));
    const int64_t n = static_cast<int64_t>(r.n);
    return svc_->PutObject(ctx, bucket, opt_.Zone, key, &body, n, mime_type);
  }
  fs::Debugf(nullptr, "Uploading as multi-part object to QingStor");
  MultiUploader mu(*this, bucket, key, mime_type);
  return mu.Run(ctx, in, std::move(first), part_size, concurrency, max_parts);
}

// Copies on the service's side, without the data passing through here. The source may belong to
// another Fs of this type with a different root, so its name is split by its own Fs and not by
// this one. The final NewObject reads the metadata of the copy.
Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto [bucket, key] = split(remote);
  ZX_RETURN_IF_ERROR(makeBucket(ctx, bucket));
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src.get(), "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  auto* sfs = dynamic_cast<Fs*>(s->Fs().get());
  auto [sb, sk] = sfs->split(s->Remote());
  ZX_RETURN_IF_ERROR(svc_->CopyObject(ctx, bucket, opt_.Zone, key, fspath::Clean("/" + sb + "/" + sk), ""));
  return NewObject(ctx, remote);
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  if (opt.ChunkSize.value() < kMinChunkSize) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is less than %s", opt.ChunkSize.String(),
                                                 fs::SizeSuffix(kMinChunkSize).String()),
                                  "qingstor: chunk size")};
  }
  if (opt.UploadCutoff.value() > kMaxUploadCutoff) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is greater than %s", opt.UploadCutoff.String(),
                                                 fs::SizeSuffix(kMaxUploadCutoff).String()),
                                  "qingstor: upload cutoff")};
  }
  // Without EnvAuth the two keys must be given together or not at all; the error names the one
  // that is absent.
  if (!opt.EnvAuth && (!opt.AccessKeyID.empty() || !opt.SecretAccessKey.empty())) {
    if (opt.AccessKeyID.empty()) return {nullptr, errors::New("access_key_id not found")};
    if (opt.SecretAccessKey.empty()) return {nullptr, errors::New("secret_access_key not found")};
  }
  api::Config c{.access_key_id = opt.AccessKeyID,
                .secret_access_key = opt.SecretAccessKey,
                .host = internal::kDefaultHost,
                .port = 443,
                .protocol = "https",
                .connection_retries = opt.ConnectionRetries,
                .client = fshttp::NewClient(*fs::GetConfig())};
  if (!opt.Endpoint.empty()) {
    Result<internal::Endpoint> e = internal::qsParseEndpoint(opt.Endpoint);
    if (!e.ok()) return {nullptr, errors::Errorf("The endpoint \"%s\" format error", opt.Endpoint)};
    c.protocol = e->protocol.empty() ? "https" : e->protocol;
    c.host = e->host;
    // A port absent from the endpoint, or a bare colon, follows the protocol: 80 for http, 443
    // otherwise. The pattern admits at most five digits, so std::stoi can neither fail to parse
    // nor overflow.
    c.port = e->port.empty() ? (c.protocol == "http" ? 80 : 443) : std::stoi(e->port);
  }
  if (opt.Zone.empty()) opt.Zone = "pek3a";
  auto f = std::make_shared<Fs>(name, opt, std::make_shared<api::Service>(c));
  f->lister().SetRoot(root);
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.BucketBased = true;
  f->features_.BucketBasedRootOK = true;
  f->features_.Fill(f.get());
  // The root may name an object instead of a directory, which a successful HEAD shows. The root
  // then moves up to the parent, "bucket/dir/a.txt" becoming "bucket/dir", and the usable Fs is
  // returned together with ErrorIsFile. Any failure of the HEAD leaves the root as a directory.
  if (!f->lister().RootBucket().empty() && !f->lister().RootDirectory().empty()) {
    api::HeadOutput h;
    if (!f->svc_->HeadObject(ctx, f->lister().RootBucket(), opt.Zone, f->lister().RootDirectory(), &h)) {
      std::string parent = f->Root();
      const size_t slash = parent.rfind('/');
      f->lister().SetRoot(slash == std::string::npos ? std::string() : parent.substr(0, slash));
      return {f, fs::ErrorIsFile()};
    }
  }
  return {f, Error()};
}

}  // namespace zorvex::backend::qingstor
