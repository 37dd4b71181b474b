/*
 * Implements a bucket-based remote on top of api::Service, which sends the requests. NewFs picks
 * the credentials, builds the pacer and the service, and returns an Fs; the lister inherited from
 * BucketFs then drives listings and bucket creation through the hooks that Fs supplies. Requests
 * that can be repeated go through Fs::call, which pairs the pacer with shouldRetry, while uploads
 * use the pacer without retry. Object caches what the service last reported, and setMetaData is
 * where that cache is filled, whether the data came from a listing, a lookup, a copy or an upload.
 */
#include "backend/googlecloudstorage/googlecloudstorage.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backend/googlecloudstorage/api/api.h"
#include "backend/googlecloudstorage/api/credentials.h"
#include "backend/googlecloudstorage/googlecloudstorage_internal.h"
#include "fs/bucket/lister.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/env.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/jwt.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "lib/bucket/bucket.h"
#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/pacer/calculators.h"
#include "lib/strings/strings.h"

// The built-in OAuth client: build settings (CMake ZORVEX_GCS_BUILTIN_CLIENT_ID and
// ZORVEX_GCS_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_GCS_BUILTIN_CLIENT_ID
#define ZORVEX_GCS_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_GCS_BUILTIN_CLIENT_SECRET
#define ZORVEX_GCS_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::googlecloudstorage {

namespace internal {
namespace {
// The end-to-end tests run the program against the stand-in: they name its address in the
// environment (the OAuth endpoints then come from the remote's token_url or the key's token_uri).
Hosts initialHosts() {
  // Without the variable, or with an empty one, the defaults of Hosts stand. Only the API and
  // upload bases are replaced, by appending the paths to the value as it is, so "H" gives
  // "H/storage/v1" and a trailing slash would end up doubled.
  Hosts h;
  if (const char* v = std::getenv("ZORVEX_TEST_GCS_HOST"); v != nullptr && *v) {
    h.api = std::string(v) + "/storage/v1";
    h.upload = std::string(v) + "/upload/storage/v1";
  }
  return h;
}
// Process-wide and filled during static initialisation, so a later change to the environment has
// no effect; SetHosts is the way to change it while running.
Guarded<Hosts> g_hosts{initialHosts()};
}  // namespace

// Returns a copy, so a caller keeps one consistent set of addresses even if SetHosts runs
// meanwhile.
Hosts GetHosts() { return g_hosts.Get(); }

// Replaces the whole record. An Fs already made keeps its addresses, because NewFs copied them
// into its service.
void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

// Built anew on each call so that it follows SetHosts. NewFs and Config both start from it, which
// keeps the client, the endpoints and the scope the same for signing in and for later use.
oauthutil::OAuthConfig OAuthConfig() {
  Hosts h = GetHosts();
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_GCS_BUILTIN_CLIENT_ID;
  // A function-local static: the secret is revealed once, on the first call, and C++ makes that
  // initialisation safe when several threads arrive together.
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_GCS_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.Style = oauthutil::AuthStyle::kInParams;
  c.RedirectURL = std::string(oauthutil::ManualCodeRedirectURL);
  c.Scopes = {h.scope_prefix + "devstorage.read_write"};
  return c;
}

// Decides for the pacer whether an error is temporary. The general rule is asked first, then the
// service's own answer: a 503 is retried for its code, a 403 only when its first item gives one of
// the two rate-limit reasons. A 404 matches neither of the service rules here, which lets callers
// turn it into a not-found error.
bool shouldRetry(const Error& err) {
  if (!err) return false;
  if (fserrors::ShouldRetry(err)) return true;
  if (const api::ServiceError* g = api::AsServiceError(err)) {
    if (g->code() >= 500 && g->code() <= 599) return true;
    if (!g->items().empty()) {
      const std::string& reason = g->items()[0].Reason;
      return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
    }
  }
  return false;
}

// Inserts nine fraction digits between the seconds and the zone. The date and time up to the
// seconds take 19 characters, so "2006-01-02T15:04:05Z" with 7 ns becomes
// "2006-01-02T15:04:05.000000007Z". Fixed-width digits keep the full nanosecond that Precision()
// promises.
std::string formatTime(Time t) {
  std::string s = t.RFC3339();  // "2006-01-02T15:04:05" then "Z" or "+hh:mm"
  // Guards the cut below: substr(19) throws on a string shorter than 19 characters.
  if (s.size() < 19) return s;
  return s.substr(0, 19) + gofmt::Sprintf(".%09d", t.Nanosecond()) + s.substr(19);
}


// Turns the service's base64 MD5 into hex. No checksum is not an error and gives an empty string,
// as happens for composite objects, which have no MD5.
Result<std::string> md5FromBase64(const std::string& b64) {
  if (b64.empty()) return std::string();
  static const Error bad = errors::New("illegal base64 data");
  // 16 bytes encode to exactly 24 characters: 15 bytes fill 20, and the last byte takes two more
  // plus "==". Any other length or padding cannot be an MD5.
  if (b64.size() != 24 || b64.substr(22) != "==") return bad;
  // EVP_DecodeBlock trims whitespace at the ends of its input, so the alphabet is checked here
  // first, for the 22 characters before the padding.
  for (size_t i = 0; i < 22; i++) {
    const char c = b64[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return bad;
  }
  unsigned char out[18];
  // EVP_DecodeBlock counts padding as zero bytes: 24 characters give 24 / 4 * 3 = 18, not 16. The
  // buffer therefore needs 18 bytes, and the last two are left out of the hex.
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), 24);
  if (n != 18) return bad;
  return strings::EncodeHex(std::string_view(reinterpret_cast<const char*>(out), 16));
}

}  // namespace internal

namespace {

using internal::formatTime;

// Entries asked for per page; longer listings go on through the page token.
constexpr int kListChunk = 1000;
// Key of the user metadata that holds the modification time. setMetaData reads it, Update and
// SetModTime write it; changing it would make times already stored unreadable.
constexpr const char* kMetaMtime = "mtime";

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One object of the bucket, with its metadata cached in the fields. A new Object is empty until
// setMetaData has run: newObjectWithInfo and Copy see to that before handing it out, and Put does
// it through Update. Size, MimeType and Hash answer from the cache without a request, so they may
// lag behind a change made elsewhere.
class Object final : public fs::Object, public fs::MimeTyper {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return bytes_; }
  std::string MimeType(const Context&) override { return mime_type_; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Time ModTime(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  void setMetaData(const api::Object& info);
  Result<api::Object> readObjectInfo(const Context& ctx);
  Error readMetaData(const Context& ctx);

 private:
  // Shared ownership keeps the Fs, and with it the service and the pacer, alive as long as one of
  // its objects is.
  FsRef fs_;
  std::string remote_;
  // The media link from the metadata, which Open fetches as it stands.
  std::string url_;
  // Hex form of the checksum; empty when the service gave none.
  std::string md5sum_;
  int64_t bytes_ = 0;
  // Doubles as the "metadata loaded" mark: readMetaData sends a request only while it is zero.
  Time mod_time_;
  std::string mime_type_;
};

using ListFn = std::function<Error(const std::string& remote, const api::Object* object, bool is_dir)>;

// The remote itself. It must be owned by a shared_ptr before it makes objects, since they get
// their reference from shared_from_this(). pacer_ and svc_ start out null and are set by NewFs, so
// no request may be made before that.
class Fs final : public bucket::BucketFs,
                 public fs::Copier,
                 public fs::PutStreamer,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt) : BucketFs("GCS", "bucket"), name_(std::move(name)), opt_(std::move(opt)) {
    // The hooks only store the this pointer here. They run later, after NewFs has put the pacer
    // and the service in place.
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
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    // Streaming needs no path of its own: Update passes src->Size() on to the upload whatever its
    // value.
    return Put(ctx, in, src, options);
  }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;

  void setRoot(const std::string& root) { lister_.SetRoot(root); }
  const std::string& rootBucket() const { return lister_.RootBucket(); }
  const std::string& rootDirectory() const { return lister_.RootDirectory(); }
  std::pair<std::string, std::string> split(const std::string& remote) const { return lister_.Split(remote); }

  // Runs fn through the pacer with the retry rule.
  Error call(const Context& ctx, const std::function<Error()>& fn) {
    // fn may run several times, so it must be repeatable. A callback that uses up a reader does
    // not belong here, which is why Update goes to the pacer directly.
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      Error err = fn();
      return {internal::shouldRetry(err), err};
    });
  }

  Error list(const Context& ctx, const std::string& bucket, std::string directory, std::string prefix,
             bool add_bucket, bool recurse, const ListFn& fn);
  Result<fs::DirEntryPtr> itemToDirEntry(const Context& ctx, const std::string& remote, const api::Object* object,
                                         bool is_dir);
  Result<fs::DirEntries> listBuckets(const Context& ctx);
  Error createBucket(const Context& ctx, const std::string& bucket);
  Error makeBucket(const Context& ctx, const std::string& bucket) { return lister_.MakeBucket(ctx, bucket); }
  bucket::Hooks bucketHooks();
  Result<fs::ObjectPtr> newObjectWithInfo(const Context& ctx, const std::string& remote, const api::Object* info);
  // The ACL query of a write, unless bucket_policy_only is set.
  rest::Values aclParams(const char* key, const std::string& acl) const {
    // Cloud Storage refuses ACL parameters on buckets with uniform bucket-level access, so none
    // may be sent then. Callers add their other parameters to the map returned, which may be
    // empty.
    if (opt_.BucketPolicyOnly) return {};
    return {{key, {acl}}};
  }

  const Options& opt() const { return opt_; }
  api::Service& svc() { return *svc_; }
  fs::Pacer& pacer() { return *pacer_; }

  std::string name_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<api::Service> svc_;
  std::shared_ptr<const fshttp::Doer> client_;
  std::unique_ptr<fs::Pacer> pacer_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- listing ----

Error Fs::list(const Context& ctx, const std::string& bucket, std::string directory, std::string prefix,
               bool add_bucket, bool recurse, const ListFn& fn) {
  // Both get a slash so that "dir" does not match "dir2/x". An empty value stays empty, since "/"
  // would match only names that begin with a slash. The directory selects what is listed, while
  // the prefix is what gets cut off: with directory "dir/sub" and prefix "dir", the object
  // "dir/sub/a.txt" is reported as "sub/a.txt".
  if (!prefix.empty()) prefix += "/";
  if (!directory.empty()) directory += "/";
  rest::Values params = {{"prefix", {directory}}, {"maxResults", {std::to_string(kListChunk)}}};
  // With the delimiter the service folds deeper names into Prefixes, one per subdirectory. Without
  // it every object below the directory comes back in Items.
  if (!recurse) params["delimiter"] = {"/"};
  auto withBucket = [&](const std::string& remote) {
    return add_bucket ? fspath::Clean(bucket + "/" + remote) : remote;
  };
  for (;;) {
    api::Objects page;
    Error err = call(ctx, [&] { return svc_->ObjectsList(ctx, bucket, params, &page); });
    if (err) {
      // A 404 here means that the bucket is missing. A directory that does not exist is merely a
      // prefix without matches and ends as an empty listing.
      if (const api::ServiceError* g = api::AsServiceError(err); g && g->code() == 404) return fs::ErrorDirNotFound();
      return err;
    }
    if (!recurse) {
      for (const std::string& p : page.Prefixes) {
        if (!p.ends_with("/")) continue;
        // The cut below counts characters, so a name that does not start with the prefix would be
        // reported wrongly; it is logged and skipped.
        if (!p.starts_with(prefix)) {
          fs::Logf(this, "Odd name received %q", p);
          continue;
        }
        std::string remote = p.substr(prefix.size());
        // Drops the trailing slash: "dir/sub/" with prefix "dir/" becomes "sub".
        remote.pop_back();
        ZX_RETURN_IF_ERROR(fn(withBucket(remote), nullptr, true));
      }
    }
    for (const api::Object& o : page.Items) {
      if (!o.Name.starts_with(prefix)) {
        fs::Logf(this, "Odd name received %q", o.Name);
        continue;
      }
      std::string remote = o.Name.substr(prefix.size());
      // A name such as "sub/" with no content stands for a directory and is skipped. One that
      // holds data is still passed on, slash included, so that its content stays visible.
      const bool marker = !remote.empty() && remote.ends_with("/");
      // A directory marker, and the object named like the listed directory itself, list nothing.
      if ((marker || remote.empty()) && o.Size == 0) continue;
      // Catches an object with content whose name equals the prefix; nothing is left to call it
      // by.
      if (remote.empty()) continue;
      ZX_RETURN_IF_ERROR(fn(add_bucket ? bucket + "/" + remote : remote, &o, false));
    }
    if (page.NextPageToken.empty()) return Error();
    // The token is the one parameter that changes; the rest of the query must stay the same from
    // page to page.
    params["pageToken"] = {page.NextPageToken};
  }
}

Result<fs::DirEntryPtr> Fs::itemToDirEntry(const Context& ctx, const std::string& remote, const api::Object* object,
                                           bool is_dir) {
  if (is_dir) {
    // list passes no object for a directory, so the size is 0 and the time is zero.
    return fs::DirEntryPtr(fs::NewDir(remote, Time())->SetSize(object ? object->Size : 0)->SetItems(-1));
  }
  // The listing already holds the metadata, so no further request is made for the object.
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(ctx, remote, object));
  return fs::DirEntryPtr(o);
}

Result<fs::DirEntries> Fs::listBuckets(const Context& ctx) {
  if (opt_.ProjectNumber.empty()) return errors::New("can't list buckets without project number");
  rest::Values params = {{"project", {opt_.ProjectNumber}}, {"maxResults", {std::to_string(kListChunk)}}};
  fs::DirEntries entries;
  for (;;) {
    api::Buckets page;
    ZX_RETURN_IF_ERROR(call(ctx, [&] { return svc_->BucketsList(ctx, params, &page); }));
    // Page gives bucket names alone, so -1 stands in for both the size and the item count.
    for (const std::string& b : page.Names) entries.push_back(fs::NewDir(b, Time())->SetSize(-1)->SetItems(-1));
    if (page.NextPageToken.empty()) return entries;
    params["pageToken"] = {page.NextPageToken};
  }
}

Error Fs::createBucket(const Context& ctx, const std::string& bucket) {
  // The bucket may exist already (made elsewhere, or not yet seen by this remote).
  api::Objects probe;
  // Asks for a single object as a cheap existence check. Success, even with no objects in the
  // bucket, means it is there. Going on only after a 404 keeps a refusal or an outage from being
  // taken for a missing bucket, and an existing bucket works without a project number.
  Error err = call(ctx, [&] { return svc_->ObjectsList(ctx, bucket, {{"maxResults", {"1"}}}, &probe); });
  if (!err) return Error();
  const api::ServiceError* g = api::AsServiceError(err);
  if (g == nullptr || g->code() != 404) return errors::Wrap(err, "failed to get bucket");
  if (opt_.ProjectNumber.empty()) return errors::New("can't make bucket without project number");
  api::Bucket b{.Name = bucket, .Location = opt_.Location, .StorageClass = opt_.StorageClass,
                .BucketPolicyOnly = opt_.BucketPolicyOnly};
  rest::Values params = aclParams("predefinedAcl", opt_.BucketACL);
  params["project"] = {opt_.ProjectNumber};
  return call(ctx, [&] { return svc_->BucketsInsert(ctx, b, params); });
}

// Connects the shared lister to this backend. ListPrefix chains list, itemToDirEntry and the
// caller's add; an error from any of them ends the listing. The hooks hold a plain this, because a
// shared reference kept inside the Fs would stop it from ever being freed.
bucket::Hooks Fs::bucketHooks() {
  bucket::Hooks hooks;
  hooks.ListBuckets = [this](const Context& ctx) { return listBuckets(ctx); };
  hooks.ListPrefix = [this](const Context& ctx, const bucket::ListRequest& req, const bucket::AddEntryFn& add) {
    return list(ctx, req.bucket, req.directory, req.prefix, req.add_bucket, req.recurse,
                [&](const std::string& remote, const api::Object* object, bool is_dir) -> Error {
                  ZX_ASSIGN_OR_RETURN(fs::DirEntryPtr e, itemToDirEntry(ctx, remote, object, is_dir));
                  return add(std::move(e));
                });
  };
  hooks.CreateBucket = [this](const Context& ctx, const std::string& bucket) { return createBucket(ctx, bucket); };
  hooks.RemoveBucket = [this](const Context& ctx, const std::string& bucket) {
    return call(ctx, [&] { return svc_->BucketsDelete(ctx, bucket); });
  };
  return hooks;
}

// ---- objects ----

Result<fs::ObjectPtr> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const api::Object* info) {
  // Throws if the Fs is not yet owned by a shared_ptr. Without info a lookup follows, so a missing
  // object is reported as an error and not returned as an empty Object.
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (info != nullptr) {
    o->setMetaData(*info);
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return fs::ObjectPtr(o);
}

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto [dst_bucket, dst_path] = split(remote);
  ZX_RETURN_IF_ERROR(makeBucket(ctx, dst_bucket));
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src.get(), "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  // The temporary returned by Fs() is gone after this line, but the source object holds its own
  // reference, so the pointer stays valid. The source may belong to another remote with a
  // different root, hence its path is split by its own Fs, while the request is sent with this
  // one's credentials.
  auto* sfs = dynamic_cast<Fs*>(s->Fs().get());
  auto [src_bucket, src_path] = sfs->split(s->Remote());
  const rest::Values params = aclParams("destinationPredefinedAcl", opt_.ObjectACL);
  api::Object res;
  ZX_RETURN_IF_ERROR(call(ctx, [&] {
    // With no replacement resource the service carries over the source's metadata, "mtime"
    // included, so the copy keeps its modification time.
    return svc_->ObjectsCopy(ctx, src_bucket, src_path, dst_bucket, dst_path, nullptr, params, &res);
  }));
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  o->setMetaData(res);
  return fs::ObjectPtr(o);
}

// Refreshes the cache from a service reply. Bad values are logged and not fatal: an undecodable
// MD5 or time leaves the previous value in place. The stored "mtime" has precedence; when it is
// absent or unreadable, the service's own update time is used.
void Object::setMetaData(const api::Object& info) {
  url_ = info.MediaLink;
  bytes_ = info.Size;
  mime_type_ = info.ContentType;
  if (Result<std::string> md5 = internal::md5FromBase64(info.Md5Hash); md5.ok()) {
    md5sum_ = *md5;
  } else {
    fs::Logf(this, "Bad MD5 decode: %v", md5.error());
  }
  if (auto it = info.Metadata.find(kMetaMtime); it != info.Metadata.end()) {
    if (std::optional<Time> t = Time::ParseRFC3339(it->second)) {
      mod_time_ = *t;
      return;
    }
    fs::Debugf(this, "Failed to read mtime from metadata: %s", errors::Errorf("parsing time %q", it->second));
  }
  if (std::optional<Time> t = Time::ParseRFC3339(info.Updated)) {
    mod_time_ = *t;
  } else {
    fs::Logf(this, "Bad time decode: %v", errors::Errorf("parsing time %q as RFC 3339", info.Updated));
  }
}

Result<api::Object> Object::readObjectInfo(const Context& ctx) {
  auto [bucket, path] = fs_->split(remote_);
  api::Object info;
  Error err = fs_->call(ctx, [&] { return fs_->svc().ObjectsGet(ctx, bucket, path, &info); });
  if (err) {
    if (const api::ServiceError* g = api::AsServiceError(err); g && g->code() == 404) return fs::ErrorObjectNotFound();
    return err;
  }
  return info;
}

Error Object::readMetaData(const Context& ctx) {
  // Relies on a loaded object having a non-zero time; the cached data is not refreshed after that.
  if (!mod_time_.IsZero()) return Error();
  ZX_ASSIGN_OR_RETURN(api::Object info, readObjectInfo(ctx));
  setMetaData(info);
  return Error();
}

Result<std::string> Object::Hash(const Context&, hash::Type type) {
  if (type != hash::MD5) return hash::ErrUnsupported();
  return md5sum_;
}

Time Object::ModTime(const Context& ctx) {
  // There is no way to return an error here, so a failed lookup gives the current time.
  if (readMetaData(ctx)) return Time::Now();
  return mod_time_;
}

// Changes the time by copying the object onto itself with edited metadata, so the content is not
// uploaded again. The resource sent replaces the old metadata, so the current one is read first
// and edited; sending "mtime" alone would lose the other entries.
Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_ASSIGN_OR_RETURN(api::Object info, readObjectInfo(ctx));
  jsonw::Json resource = info.raw.is_object() ? info.raw : jsonw::Json::object();
  if (!resource.contains("metadata") || !resource["metadata"].is_object()) resource["metadata"] = jsonw::Json::object();
  resource["metadata"][kMetaMtime] = formatTime(t);
  auto [bucket, path] = fs_->split(remote_);
  const rest::Values params = fs_->aclParams("destinationPredefinedAcl", fs_->opt().ObjectACL);
  api::Object res;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, [&] {
    return fs_->svc().ObjectsCopy(ctx, bucket, path, bucket, path, &resource, params, &res);
  }));
  setMetaData(res);
  return Error();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  fs::OpenOptions options = options_in;
  // Edits a copy, since the caller's options are const. The cached size is used here, so the
  // metadata must be loaded before Open.
  fs::FixRangeOption(options, bytes_);
  // A read that starts at the end needs no request: the service refuses such a range.
  if (bytes_ > 0 && fs::DecodeOpenRange(options, bytes_).offset >= bytes_) {
    // With 10 bytes, offset 10 ends here and offset 9 still asks for the last byte. An empty
    // object does go to the service, because offset 0 would otherwise count as past its end.
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  rest::Opts opts{.Method = "GET", .RootURL = url_, .Options = options};
  rest::CallResult res;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, [&] {
    res = fs_->svc().rest().Call(ctx, &opts);
    return res.err;
  }));
  std::map<std::string, std::string> headers;
  fs::OpenOptionAddHeaders(options, headers);
  // The headers are built again just to learn whether a range was asked for. A 206 without one
  // would pass off part of the object as the whole, so it is an error.
  const bool ranged = headers.contains("Range");
  const int status = res.resp->status_code;
  if (status == 200 || (status == 206 && ranged)) return fs::ReadCloserPtr(std::move(res.resp->body));
  // The body is not handed on, so it has to be closed here.
  res.resp->body->Close().Ignore();
  return errors::Errorf("bad response: %d: %s", status, res.resp->status);
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  // Starts with an empty Object that Update fills from the upload's reply; on failure it is
  // dropped.
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  Error err = o->Update(ctx, in, src, options);
  if (err) return err;
  return fs::ObjectPtr(o);
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  auto [bucket, path] = fs_->split(remote_);
  // The bucket has to exist before the upload, as the reader cannot be rewound for a second try.
  ZX_RETURN_IF_ERROR(fs_->makeBucket(ctx, bucket));
  const jsonw::Json resource =
      api::NewObjectResource(bucket, path, fs::MimeType(ctx, *src), {{kMetaMtime, formatTime(src->ModTime(ctx))}});
  rest::Values params = fs_->aclParams("predefinedAcl", fs_->opt().ObjectACL);
  params["name"] = {path};
  api::Object res;
  // Tried once: the source has been read, so a retry is the transfer's.
  ZX_RETURN_IF_ERROR(fs_->pacer().CallNoRetry(ctx, [&]() -> pacer::PacedResult {
    // Retries within the upload are left to ObjectsInsert, which gets the chunk size and the retry
    // limit. The verdict of shouldRetry still goes back to the pacer.
    Error err = fs_->svc().ObjectsInsert(ctx, bucket, resource, params, in, src->Size(), &res, api::kUploadChunkSize,
                                         fs::GetConfig()->LowLevelRetries);
    return {internal::shouldRetry(err), err};
  }));
  // Reached only after success, so a failed upload leaves the cached fields as they were.
  setMetaData(res);
  return Error();
}

Error Object::Remove(const Context& ctx) {
  auto [bucket, path] = fs_->split(remote_);
  return fs_->call(ctx, [&] { return fs_->svc().ObjectsDelete(ctx, bucket, path); });
}

// ---- set-up ----

Result<std::shared_ptr<const fshttp::Doer>> getServiceAccountClient(const std::string& creds) {
  Result<oauthutil::JWTConfig> jwt = oauthutil::JWTConfigFromJSON(creds, internal::OAuthConfig().Scopes);
  if (!jwt.ok()) return errors::Wrap(jwt.error(), "error processing credentials");
  std::shared_ptr<const fshttp::Doer> base = fshttp::NewClient(*fs::GetConfig());
  return std::shared_ptr<const fshttp::Doer>(jwt->Client(oauthutil::ClientContext(base)));
}

// The remote's OAuth client; an error when it has no client or no token.
Result<std::shared_ptr<const fshttp::Doer>> oauthClient(const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::OAuthConfig config = internal::OAuthConfig();
  // Fails early without a usable client. NewFs takes any error from this function as the signal to
  // try the default credentials.
  if (Error err = oauthutil::CheckClient(config, *m)) return err;
  ZX_ASSIGN_OR_RETURN(oauthutil::AuthClient c, oauthutil::NewClient(name, m, config));
  return std::shared_ptr<const fshttp::Doer>(c.client);
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  if (opt.ObjectACL.empty()) opt.ObjectACL = "private";
  if (opt.BucketACL.empty()) opt.BucketACL = "private";
  // Credentials given inline win, and the file is then not even opened.
  if (opt.ServiceAccountCredentials.empty() && !opt.ServiceAccountFile.empty()) {
    std::ifstream in(fs::ExpandEnv(opt.ServiceAccountFile), std::ios::binary);
    if (!in) return {nullptr, errors::Wrap(errors::Errno(errno), "error opening service account credentials file")};
    std::stringstream ss;
    ss << in.rdbuf();
    opt.ServiceAccountCredentials = ss.str();
  }
  std::shared_ptr<const fshttp::Doer> client;
  if (!opt.ServiceAccountCredentials.empty()) {
    Result<std::shared_ptr<const fshttp::Doer>> c = getServiceAccountClient(opt.ServiceAccountCredentials);
    // A broken service account is final: falling through to another sign-in would act under an
    // identity that was not configured.
    if (!c.ok()) return {nullptr, errors::Wrap(c.error(), "failed configuring Google Cloud Storage Service Account")};
    client = *c;
  } else if (Result<std::shared_ptr<const fshttp::Doer>> c = oauthClient(name, m); c.ok()) {
    client = *c;
  } else {
    fs::Debugf(nullptr, "%s: no OAuth sign-in (%v): trying the default credentials", name, c.error());
    Result<std::shared_ptr<fshttp::Doer>> d = api::DefaultClient(
        ctx, fshttp::NewClient(*fs::GetConfig()), {internal::GetHosts().scope_prefix + "devstorage.full_control"});
    if (!d.ok()) return {nullptr, errors::Wrap(d.error(), "failed to configure Google Cloud Storage")};
    client = *d;
  }

  auto calc = std::make_shared<pacer::GoogleDrive>();
  calc->Update(pacer::MinSleep(std::chrono::milliseconds(10)), pacer::Burst(1));
  auto f = std::make_shared<Fs>(name, opt);
  // One pacer per Fs, shared by all its objects, so parallel operations are slowed down together.
  f->pacer_ = fs::NewPacer(calc);
  f->setRoot(root);
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.BucketBased = true;
  f->features_.BucketBasedRootOK = true;
  f->features_.Fill(f.get());

  const internal::Hosts hosts = internal::GetHosts();
  if (hosts.api.empty() || hosts.upload.empty()) {
    return {nullptr, errors::Wrap(errors::New("no service address"), "couldn't create Google Cloud Storage client")};
  }
  f->client_ = client;
  f->svc_ = std::make_shared<api::Service>(client, api::Endpoints{.api = hosts.api, .upload = hosts.upload});

  // A root with a path may name an object or a directory, and only a lookup can tell. For
  // "bucket/dir/a.txt" that exists, the root becomes "bucket/dir" and ErrorIsFile is returned
  // along with the usable Fs. Any lookup error leaves the root as a directory.
  if (!f->rootBucket().empty() && !f->rootDirectory().empty()) {
    api::Object info;
    const std::string bucket = f->rootBucket(), object = f->rootDirectory();
    Error err = f->call(ctx, [&] { return f->svc().ObjectsGet(ctx, bucket, object, &info); });
    if (!err) {
      std::string parent = f->Root();
      const size_t slash = parent.rfind('/');
      parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);
      f->setRoot(parent);
      return {f, fs::ErrorIsFile()};
    }
  }
  return {f, Error()};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  auto file = m->Get("service_account_file");
  auto creds = m->Get("service_account_credentials");
  // An option that is present but empty counts as not set.
  if ((file && !file->empty()) || (creds && !creds->empty())) return;
  const oauthutil::OAuthConfig config = internal::OAuthConfig();
  if (oauthutil::CheckClient(config, *m)) {
    // No client to sign in with: the environment's default credentials are the one way left, and
    // without them the sign-in below fails at once rather than waiting for a code that cannot come.
    Result<std::shared_ptr<fshttp::Doer>> d = api::DefaultClient(
        ctx, fshttp::NewClient(*fs::GetConfig()), {internal::GetHosts().scope_prefix + "devstorage.full_control"});
    // The client is made just to see whether it can be; NewFs builds its own later.
    if (d.ok()) {
      fs::Logf(nullptr, "No OAuth client: remote %q will use the default credentials", name);
      return;
    }
    fs::Debugf(nullptr, "No default credentials: %v", d.error());
  }
  // Google issues a refresh token only for offline access; without one the sign-in would end with
  // the first access token.
  oauthutil::ConfigOrExit(ctx, "google cloud storage", name, *m, config,
                          {.auth_options = {oauthutil::AccessTypeOffline()}});
}

}  // namespace zorvex::backend::googlecloudstorage
