/*
 * Exposes buckets and keys of an S3 service as a file system with listing, reading, writing,
 * server-side copying and deleting. NewFs reads the settings, builds the client in s3Connection
 * and hands both to an Fs, whose objects hold a shared reference back to it. Most requests run
 * through Fs::call, which paces them and applies shouldRetry; a 301 reply can make that rule
 * replace client and options under mu_, so code takes them afresh through client() and opt().
 * Listings fill an Object cheaply, and a later HEAD in readMetaData adds the user metadata.
 * Modification times, and the MD5 of multipart uploads, live in that metadata.
 */
#include "backend/s3/s3.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include "backend/s3/api/client.h"
#include "backend/s3/api/credentials.h"
#include "backend/s3/api/sharedconfig.h"
#include "backend/s3/api/uploader.h"
#include "backend/s3/s3_internal.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fshttp/ranged.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/bucket/lister.h"
#include "lib/bucket/bucket.h"
#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/pacer/calculators.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/floattime/floattime.h"

namespace zorvex::backend::s3 {

namespace internal {

// "+" is escaped as well: some stores read it as a blank.
std::string PathEscape(std::string_view path) { return strings::PercentEncode(path, "$&,/:;=@"); }

// Returns the part size for a multipart upload so that the part count stays within kMaxParts. An
// unknown (negative) size gets 525 MiB parts, enough for 5,250,000 MiB. With 5 MiB chunks a
// 100,000 MiB body would need 20,000 parts, so the size becomes 100000 / 10000 + 1 = 11 MiB, about
// 9,091 parts.
int64_t PartSize(int64_t size, int64_t chunk_size) {
  constexpr int64_t kMiB = 1024 * 1024;
  constexpr int64_t kMaxParts = 10000;
  if (size < 0) return 525 * kMiB;
  // The test is >= because the division rounds down: a quotient of 10000 with a remainder would
  // already need one part more. The + 1 makes up for rounding down to a whole MiB in the same way.
  if (chunk_size > 0 && size / chunk_size >= kMaxParts) return (size / kMaxParts / kMiB + 1) * kMiB;
  return chunk_size;
}

// Accepts lower-case hex only, so a caller with mixed case has to lower it first, as Object::Hash
// does. An ETag with a "-3" style suffix, as multipart uploads get, fails the match.
bool IsMD5(std::string_view s) {
  static const std::regex md5("^[0-9a-f]{32}$");
  return std::regex_match(s.begin(), s.end(), md5);
}

}  // namespace internal

namespace {

const std::string kDefaultGlobalEndpoint = "https://s3.amazonaws.com/";
// Empty means that kDefaultGlobalEndpoint applies. It is read when a connection is made, so a
// change doesn't reach clients that already exist.
Guarded<std::string> g_global_endpoint;

std::string GlobalEndpoint() {
  const std::string url = g_global_endpoint.Get();
  return url.empty() ? kDefaultGlobalEndpoint : url;
}
// Statuses retried on top of what fserrors decides; both shouldRetry and the single PUT in
// Object::Update use this list.
constexpr int kRetryCodes[] = {503};
constexpr int kListChunk = 1000;
// Metadata is held in a std::map, whose lookups are case-sensitive, so these two keys serve for
// writing and for reading. Changing one would orphan the values on objects stored earlier.
const char kMetaMtime[] = "Mtime";
const char kMetaMD5[] = "Md5chksum";

// A request failure's status (0 when the error is no reply of the service).
int StatusOf(const Error& err) {
  const auto* ae = errors::As<api::APIError>(err);
  return ae ? ae->StatusCode() : 0;
}

// The service's error code, or an empty string for an error that is no reply of the service, so
// callers can compare it without a check first.
std::string CodeOf(const Error& err) {
  const auto* ae = errors::As<api::APIError>(err);
  return ae ? ae->Code() : std::string();
}

std::string HexOf(std::string_view raw) { return strings::EncodeHex(raw); }

// Decodes padded base64. EVP_DecodeBlock writes three bytes for each four characters and counts
// the padding as data, so the length has to be cut afterwards: a 16-byte MD5 arrives as 24
// characters, decodes to 18 bytes, and its two "=" bring it back to 16.
Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return errors::Errorf("illegal base64 data at input byte %d", static_cast<int>(in.size()));
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return errors::New("illegal base64 data");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> HexToRaw(std::string_view hex) { return strings::DecodeHex(hex); }

// The body of a ranged GET cut to the range asked for, for servers that send more: the whole
// object (200) or a longer part than asked for (206 whose Content-Range starts where asked but
// ends later). Anything else is left as it came.
fs::ReadCloserPtr CutToRange(fs::ReadCloserPtr body, const std::string& range, int status,
                             const std::string& content_range, int64_t size) {
  Result<fs::RangeOption> want = fs::ParseRangeOption(range);
  // A range that doesn't parse or has no absolute start can't be cut by offset, so the body goes
  // through as it is.
  if (!want.ok() || want->Start < 0) return body;
  const int64_t start = want->Start;
  // Both ends of a range are inclusive: "bytes=10-19" gives start 10 and limit 10. An open end
  // gives -1, for no limit.
  const int64_t limit = want->End < 0 ? -1 : want->End - start + 1;
  if (status == 200) return fshttp::CutBody(std::move(body), start, limit);
  if (status == 206 && limit >= 0) {
    // "bytes a-b/n"
    int64_t a = -1, b = -1;
    // The part already begins at the wanted offset, so only its tail is dropped. Asked for 10-19
    // and answered with "bytes 10-99/100", it holds 90 bytes against a limit of 10 and is cut to
    // the first 10.
    if (std::sscanf(content_range.c_str(), "bytes %ld-%ld", &a, &b) == 2 && a == start && b - a + 1 > limit) {
      return fshttp::CutBody(std::move(body), 0, limit);
    }
  }
  (void)size;
  return body;
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One key in a bucket, in one of two states: known from a listing (size, ETag, time, storage
// class) or completed by a HEAD, which adds metadata and content type. Methods that need the
// second state call readMetaData themselves. Nothing here locks the fields, so writes such as
// Update or SetModTime must not run alongside other uses of the same Object.
class Object final : public fs::Object,
                     public fs::MimeTyper,
                     public fs::SetTierer,
                     public fs::GetTierer,
                     public std::enable_shared_from_this<Object> {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return bytes_; }
  bool Storable() const override { return true; }
  Time ModTime(const Context& ctx) override;
  Result<std::string> Hash(const Context& ctx, hash::Type t) override;
  std::string MimeType(const Context& ctx) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) override;
  Error SetTier(const std::string& tier) override;
  // An object for which the service reported no class counts as being in the standard one.
  std::string GetTier() override { return storage_class_.empty() ? "STANDARD" : storage_class_; }

  // From a listing record: no call.
  void setFromListing(const api::Object& rec);
  Error readMetaData(const Context& ctx);
  void removePartial(const Context& ctx, const std::string& bucket, const std::string& key,
                     const std::string& mtime, int64_t size, int64_t sent, Time started);

 private:
  friend class Fs;
  // A shared reference, so the Fs lives at least as long as its objects.
  FsRef fs_;
  std::string remote_;
  // Kept just as received, possibly with quotes: Hash normalises a copy, while removePartial
  // compares the raw value with that of a fresh HEAD.
  std::string etag_;
  int64_t bytes_ = 0;
  Time last_modified_;
  // Unset until a HEAD has succeeded, which is how readMetaData knows whether to ask. An empty map
  // is a valid result and means the object has no metadata. Code that wants fresh values must
  // reset this first.
  std::optional<std::map<std::string, std::string>> meta_;
  // Filled by HEAD only; after a listing it is empty until readMetaData has run.
  std::string mime_type_;
  std::string storage_class_;
};

using ListFn = std::function<Error(const std::string& remote, const api::Object& rec, bool is_dir)>;

// The remote itself. The base class's lister splits paths into bucket and key and calls back
// through the hooks for the actual requests. It must be owned by a shared_ptr, since new objects
// take shared_from_this().
class Fs final : public bucket::BucketFs,
                 public fs::Copier,
                 public fs::PutStreamer,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt, std::shared_ptr<api::Client> c, std::shared_ptr<fshttp::Doer> srv)
      : BucketFs("S3", "bucket"), name_(std::move(name)), srv_(std::move(srv)), opt_(std::move(opt)), c_(std::move(c)) {
    // The hooks capture a plain this. They are stored in this object's own lister, so they don't
    // outlive it, and a shared pointer could not be had inside a constructor anyway.
    lister_.SetHooks(bucketHooks());
    pacer_ = fs::NewPacer(pacer::NewS3(pacer::MinSleep(std::chrono::milliseconds(10)),
                                       pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
    // The bucket-location lookup of a region switch runs inside a paced call that holds one of
    // the main pacer's connection slots; it gets a pacer of its own with no cap, so it never
    // waits for a slot its own caller (or a sibling switching too) holds.
    location_pacer_ = fs::NewPacer(pacer::NewS3(pacer::MinSleep(std::chrono::milliseconds(10)),
                                                pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
    location_pacer_->SetMaxConnections(0);
  }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  // The time is stored as text in the object's metadata, so it isn't bound to the whole seconds of
  // Last-Modified.
  std::chrono::nanoseconds Precision() const override { return std::chrono::nanoseconds(1); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    return newObjectWithInfo(ctx, remote, nullptr);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    // A stream of unknown length needs no path of its own: Object::Update sends a negative size as
    // a multipart upload.
    return Put(ctx, in, src, options);
  }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;

  void setRoot(const std::string& root) { lister_.SetRoot(root); }
  std::pair<std::string, std::string> split(const std::string& remote) const { return lister_.Split(remote); }

  // Returns a shared copy taken under the lock. A request in progress thus keeps its client alive
  // even if a region switch replaces c_ meanwhile.
  std::shared_ptr<api::Client> client() const {
    std::lock_guard lock(mu_);
    return c_;
  }
  // A copy of the whole set, so one operation works with settings that belong together. Take it
  // once per operation rather than once per field.
  Options opt() const {
    std::lock_guard lock(mu_);
    return opt_;
  }

  // The retry rule of every paced call.
  std::pair<bool, Error> shouldRetry(const Error& err);
  Result<std::string> getBucketLocation(const Context& ctx, const std::string& bucket);
  Error updateRegionForBucket(const Context& ctx, const std::string& bucket);

  // A paced call of fn with shouldRetry.
  Error call(const Context& ctx, const std::function<Error(const api::Client&)>& fn, bool once = false) {
    auto paced = [&]() -> pacer::PacedResult {
      // Fetched inside the paced function, so that each try sees the current client. A retry after
      // a 301 depends on this: with a client captured outside, it would go to the old region
      // again.
      std::shared_ptr<api::Client> c = client();
      Error err = fn(*c);
      auto [retry, e] = shouldRetry(err);
      return {retry, e};
    };
    // Set once for work that consumes a stream, as a second try would start in the middle of the
    // data. Otherwise fn may run several times and must assign its results rather than add to
    // them.
    return once ? pacer_->CallNoRetry(ctx, paced) : pacer_->Call(ctx, paced);
  }

  Result<fs::ObjectPtr> newObjectWithInfo(const Context& ctx, const std::string& remote, const api::Object* rec);
  Error list(const Context& ctx, const std::string& bucket, std::string directory, std::string prefix,
             bool add_bucket, bool recurse, const ListFn& fn);
  Result<fs::DirEntryPtr> itemToDirEntry(const Context& ctx, const std::string& remote, const api::Object& rec,
                                         bool is_dir);
  Result<bool> bucketExists(const Context& ctx, const std::string& bucket);
  Error makeBucket(const Context& ctx, const std::string& bucket) { return lister_.MakeBucket(ctx, bucket); }
  bucket::Hooks bucketHooks();
  Error copy(const Context& ctx, api::CopyObjectInput req, const std::string& dst_bucket, const std::string& dst_key,
             const std::string& src_bucket, const std::string& src_key);

  std::string name_;
  fs::Features features_;
  std::unique_ptr<fs::Pacer> pacer_;
  std::unique_ptr<fs::Pacer> location_pacer_;
  // Sends the presigned PUTs of Object::Update, which bypass the API client.
  std::shared_ptr<fshttp::Doer> srv_;

 private:
  // Guards opt_ (its Region) and c_: a region switch replaces both at once.
  mutable std::mutex mu_;
  Options opt_;
  std::shared_ptr<api::Client> c_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- Connection ----

Result<std::shared_ptr<api::Client>> s3Connection(Options& opt) {
  // Builds a client from the settings and also writes back what it settled on: region, endpoint
  // and path style may change in opt. Callers must therefore keep the opt they passed in, and pass
  // a copy if a failure has to leave the old settings alone.
  api::Credentials static_creds{.AccessKeyID = opt.AccessKeyID, .SecretAccessKey = opt.SecretAccessKey,
                                .SessionToken = opt.SessionToken};
  const auto ci = fs::GetConfig();
  std::shared_ptr<fshttp::Client> http = fshttp::NewClient(*ci);
  // The metadata services are asked over the shared transport with a one-second limit of their
  // own per request (see credentials.h).
  std::shared_ptr<api::CredentialsProvider> creds;
  if (opt.EnvAuth && opt.AccessKeyID.empty() && opt.SecretAccessKey.empty()) {
    // No keys of the remote's own: the AWS tools' default rules, shared files and profiles included
    // (sharedconfig.h), and the profile's region when the remote names none.
    creds = api::NewSharedConfigChain(http);
    // Has to happen before the endpoint default below, so that a region found in the profile keeps
    // the global endpoint from being chosen.
    if (opt.Region.empty()) opt.Region = api::SharedRegion();
  } else if (opt.EnvAuth) {
    creds = api::NewDefaultChain(static_creds, http);
  } else if (opt.AccessKeyID.empty() && opt.SecretAccessKey.empty()) {
    // A null provider means unsigned requests. This branch is for remotes with neither key that
    // don't ask for the environment's credentials; having just one of the two is an error below.
    creds = nullptr;  // anonymous
  } else if (opt.AccessKeyID.empty()) {
    return errors::New("access_key_id not found");
  } else if (opt.SecretAccessKey.empty()) {
    return errors::New("secret_access_key not found");
  } else {
    creds = api::NewDefaultChain(static_creds, http);
  }
  // The order of these two lines matters, as the second makes the region non-empty. With neither
  // set, the result is the global endpoint with "us-east-1"; with only "eu-west-1" set, the
  // endpoint stays empty, which updateRegionForBucket requires.
  if (opt.Region.empty() && opt.Endpoint.empty()) opt.Endpoint = GlobalEndpoint();
  if (opt.Region.empty()) opt.Region = "us-east-1";
  // Overrides the user's setting: these cases need the bucket in the host name instead of the
  // path.
  if (opt.Provider == "Alibaba" || opt.Provider == "Netease" || opt.UseAccelerateEndpoint) opt.ForcePathStyle = false;

  api::Config cfg;
  cfg.Region = opt.Region;
  cfg.Endpoint = opt.Endpoint;
  cfg.ForcePathStyle = opt.ForcePathStyle;
  cfg.UseAccelerate = opt.UseAccelerateEndpoint;
  cfg.MaxRetries = 10;
  cfg.HTTP = http;
  cfg.Credentials = creds;
  if (opt.V2Auth || opt.Region == "other-v2-signature") {
    fs::Debugf(nullptr, "Using v2 auth");
    // Signs with the keys of the settings, whatever the chain found.
    cfg.Signer = [access = opt.AccessKeyID, secret = opt.SecretAccessKey](httpclient::Request& req,
                                                                           const api::Credentials&) {
      internal::SignV2(access, secret, req);
    };
    // Requests are sent unsigned only for anonymous credentials; the v2 signer asks for none else.
    if (!creds) cfg.Credentials = nullptr;
  }
  return api::Client::New(std::move(cfg));
}

// Decides whether a failed call is tried again, and hands the error back unchanged. It has a side
// effect: a 301 triggers a region switch, so a call made through it may leave the Fs with another
// client.
std::pair<bool, Error> Fs::shouldRetry(const Error& err) {
  if (!err) return {false, err};
  if (const auto* ae = err.As<api::APIError>()) {
    // The cause beneath the service error is asked first, so a connection problem is retried
    // whatever status came with it.
    if (ae->Underlying() && fserrors::ShouldRetry(ae->Underlying())) return {true, err};
    if (ae->StatusCode() != 0) {
      // The switch needs a bucket to look up, and the error doesn't name one here. An Fs rooted
      // above the buckets therefore has no retry for a 301, which list reports separately.
      if (ae->StatusCode() == 301 && !lister_.RootBucket().empty()) {
        if (Error uerr = updateRegionForBucket(Context::Background(), lister_.RootBucket())) {
          fs::Errorf(this, "Failed to update region for bucket: %v", uerr);
          // The caller gets the original 301; why the switch failed is only in the log.
          return {false, err};
        }
        return {true, err};
      }
      for (int code : kRetryCodes) {
        if (ae->StatusCode() == code) return {true, err};
      }
    }
  }
  return {fserrors::ShouldRetry(err), err};
}

// Asks where a bucket lives, with a retry rule of its own instead of shouldRetry, which would lead
// back here on a 301.
Result<std::string> Fs::getBucketLocation(const Context& ctx, const std::string& bucket) {
  std::string loc;
  Error err = location_pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    Result<std::string> r = client()->GetBucketLocation(ctx, bucket);
    if (r.ok()) {
      loc = *r;
      return {false, Error()};
    }
    // No region switch from inside a lookup made for one.
    Error e = r.error();
    bool retry = (StatusOf(e) == 503) || fserrors::ShouldRetry(e);
    return {retry, e};
  });
  if (err) return err;
  // The service answers with an empty location for us-east-1 and may use the old name "EU" for
  // eu-west-1, so both are turned into region names that can be used for signing.
  if (loc.empty()) return std::string("us-east-1");
  if (loc == "EU") return std::string("eu-west-1");
  return loc;
}

Error Fs::updateRegionForBucket(const Context& ctx, const std::string& bucket) {
  // Looked up before mu_ is taken: getBucketLocation calls client(), which locks mu_ itself, and a
  // std::mutex can't be locked twice by one thread.
  Result<std::string> region = getBucketLocation(ctx, bucket);
  if (!region.ok()) return errors::Wrap(region.error(), "reading bucket location failed");
  std::lock_guard lock(mu_);
  // A fixed endpoint would still receive the requests after a change of region, so switching is
  // refused.
  if (!c_->Endpoint().empty()) return errors::Errorf("can't set region to %q as endpoint is set", *region);
  // Without this check, a service that answers 301 for the region it names itself would be retried
  // with the same settings again and again.
  if (c_->Region() == *region) return errors::Errorf("region is already %q - not updating", *region);
  std::string old = opt_.Region;
  // Changes go to a copy, because s3Connection modifies its argument and may fail; options and
  // client are replaced together only once both are ready.
  Options next = opt_;
  next.Region = *region;
  Result<std::shared_ptr<api::Client>> c = s3Connection(next);
  if (!c.ok()) return errors::Wrap(c.error(), "creating new session failed");
  opt_ = next;
  c_ = *c;
  fs::Logf(this, "Switched region to %q from %q", *region, old);
  return Error();
}

// ---- Objects ----

Result<fs::ObjectPtr> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const api::Object* rec) {
  // With a listing record the object costs no request. Without one, a HEAD both fills it and
  // proves that it exists, so a missing key comes back as ErrorObjectNotFound.
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (rec) {
    o->setFromListing(*rec);
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return fs::ObjectPtr(o);
}

// Leaves meta_ and the content type untouched. The first ModTime or MimeType on a listed object
// can therefore cost a HEAD, while Hash often does without one thanks to the ETag.
void Object::setFromListing(const api::Object& rec) {
  if (rec.LastModified) {
    last_modified_ = *rec.LastModified;
  } else {
    fs::Logf(this, "Failed to read last modified");
    last_modified_ = Time::Now();
  }
  etag_ = rec.ETag;
  bytes_ = rec.Size;
  storage_class_ = rec.StorageClass;
}

// Loads the HEAD data once and does nothing on later calls. On failure no field has changed, so
// the next call asks again.
Error Object::readMetaData(const Context& ctx) {
  if (meta_) return Error();
  auto [bucket, key] = fs_->split(remote_);
  api::HeadObjectOutput h;
  Error err = fs_->call(ctx, [&](const api::Client& c) -> Error {
    Result<api::HeadObjectOutput> r = c.HeadObject(ctx, bucket, key);
    if (!r.ok()) return r.error();
    h = std::move(*r);
    return Error();
  });
  if (err) {
    // Turns the service's 404 into the general error that callers of NewObject compare with.
    if (StatusOf(err) == 404) return fs::ErrorObjectNotFound();
    return err;
  }
  // A negative length, as for a reply that doesn't give one, is stored as 0.
  bytes_ = std::max<int64_t>(h.ContentLength, 0);
  etag_ = h.ETag;
  meta_ = h.Metadata;
  storage_class_ = h.StorageClass;
  mime_type_ = h.ContentType;
  if (h.LastModified) {
    last_modified_ = *h.LastModified;
  } else {
    fs::Logf(this, "Failed to read last modified from HEAD: %v", Error());
    last_modified_ = Time::Now();
  }
  return Error();
}

// Tries the ETag first, since it needs no request: for a plain upload it is the MD5, apart from
// quotes and case. If it has another form, the base64 value that Update stored in the metadata is
// decoded to hex. With neither, the result is an empty string and no error, meaning that the hash
// isn't known.
Result<std::string> Object::Hash(const Context& ctx, hash::Type t) {
  if (t != hash::MD5) return hash::ErrUnsupported();
  std::string etag = strings::ToLowerASCII(etag_);
  while (etag.starts_with("\"")) etag.erase(0, 1);
  while (etag.ends_with("\"")) etag.pop_back();
  if (internal::IsMD5(etag)) return etag;
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  auto it = meta_->find(kMetaMD5);
  if (it == meta_->end()) return std::string();
  ZX_ASSIGN_OR_RETURN(std::string raw, DecodeBase64(it->second));
  return HexOf(raw);
}

// Prefers the time in the metadata and falls back to Last-Modified when it is absent or can't be
// parsed. The interface has no way to return an error, so a failed HEAD is logged and gives the
// current time.
Time Object::ModTime(const Context& ctx) {
  // Answered before readMetaData, which spares a HEAD for each object of a listing.
  if (fs::GetConfig()->UseServerModTime) return last_modified_;
  if (Error err = readMetaData(ctx)) {
    fs::Logf(this, "Failed to read metadata: %v", err);
    return Time::Now();
  }
  if (auto it = meta_->find(kMetaMtime); it != meta_->end()) {
    Result<Time> t = zorvex::FloatStringToTime(it->second);
    if (t.ok()) return *t;
    fs::Logf(this, "Failed to read mtime from object: %v", t.error());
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

// Metadata of a stored object can't be edited in place, so the object is copied onto itself with a
// new set.
Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  (*meta_)[kMetaMtime] = zorvex::TimeToFloatString(t);
  // A single copy request can't handle an object this large. Nothing is sent and the call still
  // succeeds, so the new time exists only in this Object's meta_.
  if (bytes_ >= kMaxSizeForCopy) {
    fs::Debugf(this, "SetModTime is unsupported for objects bigger than %v bytes", fs::SizeSuffix(kMaxSizeForCopy).String());
    return Error();
  }
  // Archived objects can't be the source of a copy until they are restored.
  if (storage_class_ == "GLACIER" || storage_class_ == "DEEP_ARCHIVE") return fs::ErrorCantSetModTime();
  auto [bucket, key] = fs_->split(remote_);
  api::CopyObjectInput req;
  req.Put.ContentType = fs::MimeType(ctx, *this);
  // REPLACE discards whatever metadata isn't sent again, so the whole map goes along, including a
  // stored MD5, and the content type too.
  req.Put.Metadata = *meta_;
  req.MetadataDirective = "REPLACE";
  return fs_->copy(ctx, std::move(req), bucket, key, bucket, key);
}

// Changes the class by copying the object onto itself with its metadata kept. The name is
// upper-cased first, so "glacier" is sent as "GLACIER", and the field is updated only after the
// copy has succeeded.
Error Object::SetTier(const std::string& tier) {
  std::string cls;
  for (char c : tier) cls += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto [bucket, key] = fs_->split(remote_);
  api::CopyObjectInput req;
  req.MetadataDirective = "COPY";
  req.Put.StorageClass = cls;
  ZX_RETURN_IF_ERROR(fs_->copy(Context::Background(), std::move(req), bucket, key, bucket, key));
  storage_class_ = cls;
  return Error();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  auto [bucket, key] = fs_->split(remote_);
  fs::OpenOptions options = options_in;
  // Fits the range to the known size before it becomes a header; this works on a copy of the
  // options, and relies on bytes_ being current.
  fs::FixRangeOption(options, bytes_);
  http::Header h;
  for (const auto& o : options) {
    if (dynamic_cast<fs::RangeOption*>(o.get()) || dynamic_cast<fs::SeekOption*>(o.get())) {
      auto [k, v] = o->Header();
      if (!k.empty()) h.Set(k, v);
    } else if (o->Mandatory()) {
      // An option that can't be honoured is logged, and the read goes on without it.
      fs::Logf(this, "Unsupported mandatory option: %v", o->String());
    }
  }
  fs::ReadCloserPtr body;
  int status = 0;
  std::string content_range;
  // Only opening the body is retried. An error while the caller reads from it later is outside
  // this call.
  Error err = fs_->call(ctx, [&](const api::Client& c) -> Error {
    Result<api::GetObjectOutput> r = c.GetObject(ctx, bucket, key, h);
    if (!r.ok()) return r.error();
    status = r->StatusCode;
    content_range = r->ContentRange;
    body = std::move(r->Body);
    return Error();
  });
  if (err) {
    if (CodeOf(err) == "InvalidObjectState") {
      return errors::Errorf("Object in GLACIER, restore first: bucket=%q, key=%q", bucket, key);
    }
    // A range that starts at the end of the object reads nothing.
    if (StatusOf(err) == 416) {
      Result<fs::RangeOption> want = fs::ParseRangeOption(h.Get("Range"));
      // With 100 bytes stored, "bytes=100-" gives an empty reader. A 416 for a start inside the
      // object stays an error, since it contradicts the size known here.
      if (want.ok() && want->Start >= 0 && want->Start >= bytes_) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
    }
    return err;
  }
  if (h.Has("Range")) return CutToRange(std::move(body), h.Get("Range"), status, content_range, bytes_);
  return body;
}

Error Object::Remove(const Context& ctx) {
  auto [bucket, key] = fs_->split(remote_);
  return fs_->call(ctx, [&](const api::Client& c) { return c.DeleteObject(ctx, bucket, key); });
}

// Common to Copy, SetModTime and SetTier: the caller chooses the metadata directive and what is to
// change, and this adds the names and the settings of the remote. Since req holds no stream, the
// request can be repeated by the pacer.
Error Fs::copy(const Context& ctx, api::CopyObjectInput req, const std::string& dst_bucket, const std::string& dst_key,
               const std::string& src_bucket, const std::string& src_key) {
  const Options o = opt();
  req.Bucket = dst_bucket;
  req.Key = dst_key;
  // The service doesn't carry an ACL over in a copy, so it is given again.
  req.Put.ACL = o.ACL;
  req.CopySource = internal::PathEscape(fspath::Join(src_bucket, src_key));
  if (!o.ServerSideEncryption.empty()) req.Put.ServerSideEncryption = o.ServerSideEncryption;
  if (!o.SSEKMSKeyID.empty()) req.Put.SSEKMSKeyID = o.SSEKMSKeyID;
  // A class chosen by the caller wins, which is what lets SetTier override the configured one.
  if (req.Put.StorageClass.empty() && !o.StorageClass.empty()) req.Put.StorageClass = o.StorageClass;
  return call(ctx, [&](const api::Client& c) { return c.CopyObject(ctx, req); });
}

// ---- Listing and buckets ----

Error Fs::list(const Context& ctx, const std::string& bucket, std::string directory, std::string prefix,
               bool add_bucket, bool recurse, const ListFn& fn) {
  // Two different paths: directory selects the keys to ask for, prefix is what gets cut off their
  // names. With directory "a/b" and prefix "a", the key "a/b/c.txt" becomes "b/c.txt", or
  // "bucket/b/c.txt" with add_bucket. The slash keeps "a" from matching "ab/x".
  if (!prefix.empty()) prefix += "/";
  if (!directory.empty()) directory += "/";
  std::string marker;
  while (true) {
    // With "/" as the delimiter, deeper keys are folded into CommonPrefixes, which gives one
    // directory level. An empty delimiter returns the keys of the whole tree.
    api::ListObjectsInput in{.Bucket = bucket, .Prefix = directory, .Delimiter = recurse ? "" : "/",
                             .Marker = marker, .MaxKeys = kListChunk};
    api::ListObjectsOutput page;
    Error err = call(ctx, [&](const api::Client& c) -> Error {
      Result<api::ListObjectsOutput> r = c.ListObjects(ctx, in);
      if (!r.ok()) return r.error();
      page = std::move(*r);
      return Error();
    });
    if (err) {
      if (StatusOf(err) == 404) return fs::ErrorDirNotFound();
      if (lister_.RootBucket().empty() && StatusOf(err) == 301) {
        // Listing above all buckets cannot follow the bucket to its region. Reporting an empty
        // bucket here would let a sync delete its copy in the destination, so this is an error.
        fs::Errorf(this, "Can't change region for bucket %q with no bucket specified", bucket);
      }
      return err;
    }
    if (!recurse) {
      // Directories arrive with a trailing slash: under prefix "a/", "a/b/d/" is reported as
      // "b/d". An error from fn ends the listing, here and for the objects below.
      for (const std::string& p : page.CommonPrefixes) {
        if (!p.starts_with(prefix)) {
          fs::Logf(this, "Odd name received %q", p);
          continue;
        }
        std::string remote = p.substr(prefix.size());
        if (add_bucket) remote = fspath::Join(bucket, remote);
        if (remote.ends_with("/")) remote.pop_back();
        api::Object rec{.Key = remote};
        ZX_RETURN_IF_ERROR(fn(remote, rec, true));
      }
    }
    for (const api::Object& obj : page.Contents) {
      if (!obj.Key.starts_with(prefix)) {
        fs::Logf(this, "Odd name received %q", obj.Key);
        continue;
      }
      std::string remote = obj.Key.substr(prefix.size());
      // Noted before the join, so that the test doesn't depend on what Join does with a trailing
      // slash.
      bool is_dir_marker = remote.ends_with("/");
      if (add_bucket) remote = fspath::Join(bucket, remote);
      // Empty objects whose name ends in "/" only stand for a directory. One with content is
      // reported as an object, so that its data isn't hidden.
      if (is_dir_marker && obj.Size == 0) continue;
      ZX_RETURN_IF_ERROR(fn(remote, obj, false));
    }
    if (!page.IsTruncated) return Error();
    // The service sends NextMarker only for listings with a delimiter. For recursive ones the last
    // key of the page serves as the marker, as keys come in order and the marker itself is
    // excluded.
    if (!page.NextMarker.empty()) {
      marker = page.NextMarker;
    } else if (page.Contents.empty()) {
      // Without a new marker the same page would be requested forever.
      return errors::New("s3 protocol error: received listing with IsTruncated set, no NextMarker and no Contents");
    } else {
      marker = page.Contents.back().Key;
    }
  }
}

Result<fs::DirEntryPtr> Fs::itemToDirEntry(const Context& ctx, const std::string& remote, const api::Object& rec,
                                           bool is_dir) {
  if (is_dir) {
    // S3 keeps no time for a common prefix, so the directory gets the zero Time.
    fs::DirPtr d = fs::NewDir(remote, Time());
    d->SetSize(rec.Size);
    return fs::DirEntryPtr(d);
  }
  // Passing the record keeps a listing free of a request per object.
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(ctx, remote, &rec));
  return fs::DirEntryPtr(o);
}

// Connects the generic bucket lister to S3 requests. The lister decides when a bucket is listed,
// made or removed; these functions only carry it out.
bucket::Hooks Fs::bucketHooks() {
  bucket::Hooks hooks;
  hooks.ListBuckets = [this](const Context& ctx) -> Result<fs::DirEntries> {
    std::vector<api::Bucket> buckets;
    Error err = call(ctx, [&](const api::Client& c) -> Error {
      Result<std::vector<api::Bucket>> r = c.ListBuckets(ctx);
      if (!r.ok()) return r.error();
      buckets = std::move(*r);
      return Error();
    });
    if (err) return err;
    fs::DirEntries entries;
    for (const auto& b : buckets) entries.push_back(fs::NewDir(b.Name, b.CreationDate.value_or(Time())));
    return entries;
  };
  hooks.ListPrefix = [this](const Context& ctx, const bucket::ListRequest& req, const bucket::AddEntryFn& add) {
    return list(ctx, req.bucket, req.directory, req.prefix, req.add_bucket, req.recurse,
                [&](const std::string& remote, const api::Object& rec, bool is_dir) -> Error {
                  ZX_ASSIGN_OR_RETURN(fs::DirEntryPtr e, itemToDirEntry(ctx, remote, rec, is_dir));
                  return add(std::move(e));
                });
  };
  hooks.CreateBucket = [this](const Context& ctx, const std::string& bucket) -> Error {
    const Options o = opt();
    Error err = call(ctx, [&](const api::Client& c) {
      return c.CreateBucket(ctx, bucket, o.BucketACL, o.LocationConstraint);
    });
    if (!err) {
      fs::Infof(this, "Bucket %q created with ACL %q", bucket, o.BucketACL);
    } else {
      fs::Debugf(this, "Bucket %q not created: %v", bucket, err);
    }
    // Reported as done either way: a bucket that cannot be written makes the next object
    // request fail with the service's own error.
    return Error();
  };
  hooks.BucketExists = [this](const Context& ctx, const std::string& bucket) { return bucketExists(ctx, bucket); };
  hooks.RemoveBucket = [this](const Context& ctx, const std::string& bucket) -> Error {
    Error err = call(ctx, [&](const api::Client& c) { return c.DeleteBucket(ctx, bucket); });
    if (!err) fs::Infof(this, "Bucket %q deleted", bucket);
    return err;
  };
  // Joins before splitting, so the bucket may come from either side: root "bkt/dir" with "x" gives
  // "bkt" and "dir/x", while an empty root takes the bucket from the first part of remote.
  hooks.Split = [](const std::string& root, const std::string& remote) {
    return bucket::Split(fspath::Join(root, remote));
  };
  return hooks;
}

Result<bool> Fs::bucketExists(const Context& ctx, const std::string& bucket) {
  Error err = call(ctx, [&](const api::Client& c) -> Error {
    return c.HeadBucket(ctx, bucket);
  });
  if (!err) return true;
  // Only a 404 means that the bucket is absent. A refusal such as 403 says nothing certain about
  // that and is returned as an error.
  if (StatusOf(err) == 404) return false;
  return err;
}

// ---- Uploads and copies ----

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  // This new Object has no ETag yet, so if the upload breaks off, removePartial can't recognise an
  // older object of the same name by it and goes by size and time.
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  Error err = o->Update(ctx, in, src, options);
  if (err) return err;
  return fs::ObjectPtr(o);
}

// Stores the stream under this object's key: in parts if the size is unknown or reaches the
// cutoff, otherwise with one presigned PUT. Either way the stream is read once and the upload
// isn't repeated here. On success a fresh HEAD fills the fields from what the service stored.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  auto [bucket, key] = fs_->split(remote_);
  ZX_RETURN_IF_ERROR(fs_->makeBucket(ctx, bucket));
  const Options opt = fs_->opt();
  const Time mod_time = src->ModTime(ctx);
  const int64_t size = src->Size();
  const bool multipart = size < 0 || size >= opt.UploadCutoff.value();

  std::map<std::string, std::string> meta = {{kMetaMtime, zorvex::TimeToFloatString(mod_time)}};
  std::string md5_base64;
  // DisableChecksum spares the source's hash only for multipart uploads; a single PUT asks for it
  // regardless.
  if (!multipart || !opt.DisableChecksum) {
    Result<std::string> h = src->Hash(ctx, hash::MD5);
    // A source without a usable MD5 is no obstacle: the upload goes on without the check.
    if (h.ok() && internal::IsMD5(*h)) {
      if (std::optional<std::string> raw = HexToRaw(*h)) md5_base64 = api::Base64(*raw);
    }
  }
  api::PutHeaders put;
  put.ACL = opt.ACL;
  put.ContentType = fs::MimeType(ctx, *src);
  put.ServerSideEncryption = opt.ServerSideEncryption;
  put.SSEKMSKeyID = opt.SSEKMSKeyID;
  put.StorageClass = opt.StorageClass;

  Error err;
  if (multipart) {
    // The ETag of a multipart object isn't its MD5, so the hash is kept in the metadata for
    // Object::Hash to find. It must be added before the map is copied into put on the next line.
    if (!md5_base64.empty()) meta[kMetaMD5] = md5_base64;
    put.Metadata = meta;
    api::UploadInput up{.Bucket = bucket, .Key = key, .Body = &in, .Put = put,
                        .PartSize = internal::PartSize(size, opt.ChunkSize.value()),
                        .Concurrency = opt.UploadConcurrency};
    err = fs_->call(ctx, [&](const api::Client& c) { return api::Upload(ctx, c, up); }, true);
  } else {
    put.Metadata = meta;
    // Lets the service reject a body that was damaged on the way. No copy goes into the metadata,
    // since Hash can use the ETag of a single PUT.
    put.ContentMD5 = md5_base64;
    // The headers are covered by the signature, so the request below must send those returned here
    // and not a changed set.
    Result<api::Client::Presigned> pre =
        fs_->client()->PresignPutObject(ctx, bucket, key, put.Header(), 15 * 60);
    if (!pre.ok()) return errors::Wrap(pre.error(), "s3 upload: sign request");
    // The body is the caller's stream; the request only borrows it, noting whether reading failed
    // and how much was read (the most the server can have received).
    struct Borrowed final : io::Reader {
      Borrowed(io::Reader& r, bool* failed, int64_t* read) : r_(r), failed_(failed), read_(read) {}
      io::IoResult Read(std::span<std::byte> p) override {
        io::IoResult r = r_.Read(p);
        *read_ += static_cast<int64_t>(r.n);
        // The normal end of the stream is no failure; only another error marks the source as
        // broken, which decides whether removePartial runs.
        if (r.err && r.err != io::ErrEOF()) *failed_ = true;
        return r;
      }
      io::Reader& r_;
      bool* failed_;
      int64_t* read_;
    };
    bool read_failed = false;
    int64_t read = 0;
    const Time started = Time::Now();
    // Paced, but not repeated, because the source may already be partly read.
    err = fs_->pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult {
      httpclient::Request req;
      req.method = "PUT";
      req.url = pre->URL;
      req.header = pre->Header;
      // An empty object is sent without a body, so the source isn't read at all in that case.
      if (size > 0) {
        req.body = std::make_unique<Borrowed>(in, &read_failed, &read);
        req.content_length = size;
      }
      // Following a redirect would need the stream a second time.
      req.redirect = httpclient::NoRedirects();
      Result<httpclient::Response> resp = fs_->srv_->Do(ctx, std::move(req));
      if (!resp.ok()) {
        auto [retry, e] = fs_->shouldRetry(resp.error());
        return {retry, e};
      }
      // Read before the status is looked at, because the text of the reply becomes part of the
      // error message.
      Result<std::string> body = io::ReadAll(*resp->body);
      resp->body->Close().Ignore();
      if (!body.ok()) {
        auto [retry, e] = fs_->shouldRetry(body.error());
        return {retry, e};
      }
      if (resp->status_code >= 200 && resp->status_code <= 299) return {false, Error()};
      Error e = errors::Errorf("s3 upload: %s: %s", resp->status, *body);
      return {fserrors::ShouldRetryHTTP(resp->status_code, kRetryCodes), e};
    });
    // Only a failing source leads here. When the connection or the service failed instead, nothing
    // is removed. The error returned below is still that of the upload.
    if (err && read_failed) removePartial(ctx, bucket, key, meta[kMetaMtime], size, read, started);
  }
  if (err) return err;
  // readMetaData returns at once while meta_ is set, so an overwritten object would otherwise keep
  // its old size, ETag and time.
  meta_.reset();
  return readMetaData(ctx);
}

// Runs after the upload has already failed, so it is best effort: it asks the client directly
// instead of through the pacer, and its own failures are dropped. When in doubt it keeps the
// object.
void Object::removePartial(const Context& ctx, const std::string& bucket, const std::string& key,
                           const std::string& mtime, int64_t size, int64_t sent, Time started) {
  // A server that keeps the part of a body that arrived before the source failed must not be left
  // holding it: an object carrying this upload's time and no more bytes than were sent is that
  // part. The old object of the name is kept: it is known by its ETag when this object was read
  // before, and otherwise by its own time or by being larger than what was sent (an old object
  // with the very time of the failed source is common: a file rewritten within its time's
  // precision, or a time kept by whatever made it). Last-Modified has whole seconds.
  // Such a server may store the part only a moment after the connection broke.
  Result<api::HeadObjectOutput> h = fs_->client()->HeadObject(ctx, bucket, key);
  // Waits for an object that appears late, up to five times 200 ms. Any error other than 404 ends
  // the wait at once.
  for (int i = 0; i < 5 && !h.ok() && StatusOf(h.error()) == 404; ++i) {
    ctx.SleepFor(std::chrono::milliseconds(200)).Ignore();
    h = fs_->client()->HeadObject(ctx, bucket, key);
  }
  if (!h.ok() || h->ContentLength > sent) return;
  if (!etag_.empty() && h->ETag == etag_) return;
  auto it = h->Metadata.find(kMetaMtime);
  const bool ours = it != h->Metadata.end()
                        ? it->second == mtime
                        // Some servers keep such a part without its metadata: then only one
                        // written since this upload began can be it.
                        : h->LastModified && !h->LastModified->Before(started.Add(-std::chrono::seconds(1)));
  if (!ours) return;
  fs::Logf(this, "Removing the part of a failed upload the server kept (%d of %d bytes)", h->ContentLength, size);
  fs_->client()->DeleteObject(ctx, bucket, key).Ignore();
}

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto [dst_bucket, dst_key] = split(remote);
  ZX_RETURN_IF_ERROR(makeBucket(ctx, dst_bucket));
  auto* so = dynamic_cast<Object*>(src.get());
  if (!so) {
    fs::Debugf(src.get(), "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  // Split by the source's own Fs, as its root may differ from this one. The request itself is sent
  // with this Fs's client, whose credentials must be able to read the source bucket.
  auto [src_bucket, src_key] = so->fs_->split(so->remote_);
  api::CopyObjectInput req;
  // COPY takes the source's metadata along, so the modification time and a stored MD5 survive.
  req.MetadataDirective = "COPY";
  ZX_RETURN_IF_ERROR(copy(ctx, std::move(req), dst_bucket, dst_key, src_bucket, src_key));
  // Reads the new object back with a HEAD, as the copy's result isn't used here.
  return NewObject(ctx, remote);
}

}  // namespace

// Affects connections made from now on that name neither region nor endpoint. An empty url brings
// back the default.
void internal::SetGlobalEndpoint(std::string url) { g_global_endpoint.Set(std::move(url)); }

// Checks the settings, connects, and finds out whether root names a directory or an object. For an
// object it returns a usable Fs rooted at the parent together with ErrorIsFile, so callers must
// not take that error as a failure.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  if (opt.ChunkSize.value() < kMinChunkSize.value()) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is less than %s", opt.ChunkSize.String(), kMinChunkSize.String()),
                                  "s3: chunk size")};
  }
  if (opt.UploadCutoff.value() > kMaxUploadCutoff.value()) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is greater than %s", opt.UploadCutoff.String(),
                                                 kMaxUploadCutoff.String()),
                                  "s3: upload cutoff")};
  }
  if (opt.ACL.empty()) opt.ACL = "private";
  // Comes after the default for ACL, so that with neither set both are "private".
  if (opt.BucketACL.empty()) opt.BucketACL = opt.ACL;
  // Must precede the construction of Fs, which copies opt: the region and endpoint filled in here
  // are to be part of its settings.
  Result<std::shared_ptr<api::Client>> c = s3Connection(opt);
  if (!c.ok()) return {nullptr, c.error()};
  const auto ci = fs::GetConfig();
  auto f = std::make_shared<Fs>(name, opt, *c, fshttp::NewClient(*ci));
  f->setRoot(root);
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.BucketBased = true;
  f->features_.BucketBasedRootOK = true;
  f->features_.SetTier = true;
  f->features_.GetTier = true;
  f->features_.Fill(f.get());
  // Only a root below a bucket can name an object. The slash that rfind looks for is therefore
  // present.
  if (!f->lister().RootBucket().empty() && !f->lister().RootDirectory().empty()) {
    auto [bucket, key] = bucket::Split(f->lister().Root());
    // This first request can already meet a 301 and switch the region.
    Error err = f->call(ctx, [&](const api::Client& cl) { return cl.HeadObject(ctx, bucket, key).error(); });
    if (!err) {
      // "bkt/dir/file.txt" becomes "bkt/dir", and "bkt/file.txt" becomes "bkt".
      std::string parent = f->lister().Root().substr(0, f->lister().Root().rfind('/'));
      f->setRoot(parent);
      return {f, fs::ErrorIsFile()};
    }
  }
  // A failed HEAD of any kind ends up here, so a root that can't be read is taken for a directory,
  // and a real problem shows at the first use.
  return {f, Error()};
}

}  // namespace zorvex::backend::s3
