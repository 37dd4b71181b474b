/*
 * Gives access to files in B2 cloud storage buckets: listing, uploading, downloading, copying,
 * hiding and deleting them and their versions. NewFsFromOptions checks the options, builds an Fs
 * and authorises the account, which must come before other requests because the answer supplies
 * the API root and token they use. Requests go through a pacer whose retry decision, shouldRetry,
 * authorises again on a 401. Data goes up through Object::Update, which sends small files in one
 * request and hands larger ones to LargeUpload, whose parts travel as executor tasks in blocks
 * from a fixed pool. Object::Open brings data down, with whole files counted and hashed by
 * OpenFile. Objects share the Fs's caches of bucket IDs and types, its upload URLs and its blocks.
 */
#include "backend/b2/b2.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "backend/b2/api/api.h"
#include "backend/b2/b2_internal.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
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
#include "lib/concurrency/channel.h"
#include "lib/concurrency/guarded.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/executor/executor.h"
#include "lib/pacer/calculators.h"
#include "fs/rest/rest.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::b2 {

namespace internal {
namespace {

// Empty until SetNowForTest stores a clock, and an empty function means the real time. The guard
// lets a test swap the clock while other threads read it.
Guarded<std::function<Time()>> g_now;

}  // namespace

std::string urlEncode(std::string_view in) { return strings::PercentEncode(in, "/!$'()*;=:@"); }

// Decimal milliseconds, the form Object::parseTimeString reads back. Anything finer is lost, in
// step with the one millisecond that Precision reports.
std::string timeString(Time t) { return std::to_string(api::Timestamp(t).Millis()); }

Sha1Writer::Sha1Writer() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha1(), nullptr); }

Sha1Writer::~Sha1Writer() { EVP_MD_CTX_free(md_); }

// Refuses bytes once HexSum has run: a non-empty hex_ marks the digest as taken, and a finalised
// context must not be updated.
io::IoResult Sha1Writer::Write(std::span<const std::byte> p) {
  if (!hex_.empty()) return {0, errors::New("sha1: write after the digest was taken")};
  EVP_DigestUpdate(md_, p.data(), p.size());
  return {p.size(), Error()};
}

// Finalises the digest on the first call and keeps the text, as a context can be finalised only
// once. The 20 bytes of a SHA-1 become 40 hex characters.
const std::string& Sha1Writer::HexSum() {
  if (hex_.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, md, &len);
    hex_ = strings::EncodeHex(std::string_view(reinterpret_cast<const char*>(md), len));
  }
  return hex_;
}

HashAppendingReader::HashAppendingReader(io::Reader& in) : in_(in), hashing_(sha1_) {}

HashAppendingReader::~HashAppendingReader() = default;

// Works in two phases. While hex_ is empty, bytes pass through from the input and are copied to
// the hashing task. At the input's end the digest is taken and its hex text is served as if it
// were more input, and only then is the end reported. With a 16-byte buffer the 40 characters come
// out as 16, 16 and 8.
io::IoResult HashAppendingReader::Read(std::span<std::byte> p) {
  if (hex_.empty()) {
    io::IoResult r = in_.Read(p);
    // The digest never fails: the writer only copies the bytes for the hashing task.
    if (r.n > 0) hashing_.Write(p.first(r.n)).err.Ignore();
    // An input error other than the end goes straight to the caller and leaves the reader in its
    // first phase, so the digest does not follow a failed read.
    if (r.err != io::ErrEOF()) return r;
    // Close has to come before HexSum: the hashing task must take in the last bytes before the
    // digest is closed to further writes.
    hashing_.Close().Ignore();
    hex_ = sha1_.HexSum();
    // The end is held back: the digest comes first.
    if (r.n > 0) return {r.n, Error()};
  }
  // An input that ended without bytes in this call falls through to here, so an empty file yields
  // its digest on the first read.
  if (sent_ >= hex_.size()) return {0, io::ErrEOF()};
  size_t n = std::min(p.size(), hex_.size() - sent_);
  std::memcpy(p.data(), hex_.data() + sent_, n);
  sent_ += n;
  return {n, Error()};
}

void SetNowForTest(std::function<Time()> now) { g_now.Set(std::move(now)); }

Time Now() {
  return g_now.With([](const std::function<Time()>& now) { return now ? now() : Time::Now(); });
}

}  // namespace internal

namespace {

using internal::urlEncode;
using internal::timeString;

// SetModTime, Update and Remove return this before they touch the service when the Versions option
// is on.
Error errVersionsReadOnly() {
  static const Error err = errors::New("can't modify or delete files in --b2-versions mode");
  return err;
}

// A marker, not a failure: a ListFn returns it to stop a listing early, and Fs::list recognises it
// by comparison and reports success.
Error errListDone() {
  static const Error err = errors::New("end list");
  return err;
}

// Statuses worth another try. shouldRetry deals with a 401 before this list is consulted, so that
// entry matters for the authorisation call itself, which uses shouldRetryNoReauth.
constexpr int kRetryCodes[] = {401, 408, 429, 500, 503, 504};
// 5 MiB, or 5242880 bytes: the smallest ChunkSize that NewFsFromOptions accepts.
constexpr int64_t kMinChunkSize = 5LL << 20;
// With the smallest chunk this caps a large file at 10000 times 5242880, which is 52428800000
// bytes; bigger files need a larger ChunkSize.
constexpr int64_t kMaxParts = 10000;
constexpr int kDefaultListLimit = 1000;

// Borrows a reader for a request body.
class RefReader final : public io::Reader {
 public:
  // Takes no ownership, so the reader must outlive the body. directUpload keeps its
  // HashAppendingReader in a local variable until the request is over.
  explicit RefReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  io::Reader& in_;
};

// A reader over the first n bytes of a buffer it shares.
class BufferReader final : public io::Reader {
 public:
  // n may not exceed the buffer's size, as Read does not check it. Sharing the buffer keeps the
  // bytes alive while a request holds the reader, and a new instance starts at the first byte
  // again, which gives a retry its full part.
  BufferReader(std::shared_ptr<std::vector<std::byte>> buf, size_t n) : buf_(std::move(buf)), n_(n) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= n_) return {0, io::ErrEOF()};
    size_t k = std::min(p.size(), n_ - pos_);
    std::memcpy(p.data(), buf_->data() + pos_, k);
    pos_ += k;
    return {k, Error()};
  }

 private:
  std::shared_ptr<std::vector<std::byte>> buf_;
  size_t n_;
  size_t pos_ = 0;
};

// p cleaned as a path below the Fs root, without a leading "/": "..", "." and doubled "/" go, and
// nothing climbs above the top.
std::string cleanSlashPath(const std::string& p) { return fspath::Confine(p); }

class Fs;
using FsRef = std::shared_ptr<Fs>;
using Buffer = std::shared_ptr<std::vector<std::byte>>;

// One file, or one version of a file, in a bucket. An empty id_ means its metadata has not been
// read yet. Shared ownership of the Fs keeps the client, pacers and caches alive while an object
// is in use, and shared_from_this lets a download or upload hold the object in turn.
class Object final : public fs::Object,
                     public fs::MimeTyper,
                     public fs::IDer,
                     public std::enable_shared_from_this<Object> {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string ID() override { return id_; }
  std::string MimeType(const Context&) override { return mime_type_; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Time ModTime(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  void decodeMetaDataRaw(const std::string& id, const std::string& sha1, int64_t size, api::Timestamp upload,
                         const api::Info& info, const std::string& content_type);
  void decodeFile(const api::File& f) {
    decodeMetaDataRaw(f.ID, f.SHA1, f.Size, f.UploadTimestamp, f.Info_, f.ContentType);
  }
  void decodeFileInfo(const api::FileInfo& f) {
    decodeMetaDataRaw(f.ID, f.SHA1, f.Size, f.UploadTimestamp, f.Info_, f.ContentType);
  }
  Result<api::File> getMetaData(const Context& ctx);
  Error readMetaData(const Context& ctx);
  void parseTimeString(const std::string& text);

  const std::string& sha1() const { return sha1_; }

 private:
  Error directUpload(const Context& ctx, io::Reader& in, int64_t size, const fs::ObjectInfoPtr& src,
                     const std::string& path);

  FsRef fs_;
  std::string remote_;
  std::string id_;
  // The upload time, unless a stored modification time could be read.
  Time mod_time_;
  // Empty when no digest is known; a download's Close then skips the comparison.
  std::string sha1_;
  int64_t size_ = 0;
  std::string mime_type_;
};

// A download read through SHA-1, checked at Close when read to its end. The digest runs beside
// the reads on an executor task (readers::AsyncWriter), off the path of the bytes; Close waits for
// it to catch up.
class OpenFile final : public io::ReadCloser {
 public:
  OpenFile(std::shared_ptr<Object> o, std::unique_ptr<io::ReadCloser> body)
      : o_(std::move(o)), body_(std::move(body)), hashing_(sha1_) {}
  // Counts and hashes what the body delivers without altering it. Only a read that returns the end
  // sets eof_, and Close makes its checks only then.
  io::IoResult Read(std::span<std::byte> p) override {
    io::IoResult r = body_->Read(p);
    if (r.n > 0) hashing_.Write(p.first(r.n)).err.Ignore();  // the digest never fails
    bytes_ += static_cast<int64_t>(r.n);
    if (r.err == io::ErrEOF()) eof_ = true;
    return r;
  }
  // Checks the length first, then the digest, and either mismatch takes precedence over an error
  // from closing the body. If the object has 12 bytes and the end came after 10, the result is the
  // length error. A read abandoned midway returns just the body's own result, since its count and
  // digest cover part of the file.
  Error Close() override {
    Error close_err = body_->Close();
    // Done before the early return too: the task writes to sha1_, so it must finish before HexSum
    // is called or the members go.
    hashing_.Close().Ignore();
    if (!eof_) return close_err;
    if (bytes_ != o_->Size()) {
      return errors::Errorf("object corrupted on transfer - length mismatch (want %d got %d)", o_->Size(), bytes_);
    }
    const std::string got = sha1_.HexSum();
    const std::string& want = o_->sha1();
    if (!want.empty() && want != got) {
      return errors::Errorf("object corrupted on transfer - SHA1 mismatch (want %q got %q)", want, got);
    }
    return close_err;
  }

 private:
  std::shared_ptr<Object> o_;
  std::unique_ptr<io::ReadCloser> body_;
  internal::Sha1Writer sha1_;
  readers::AsyncWriter hashing_;  // after sha1_: closed before it goes
  int64_t bytes_ = 0;
  bool eof_ = false;
};

using ListFn = std::function<Error(const std::string& remote, const api::File& file, bool is_dir)>;

// State common to the objects of one remote. Uploads, downloads and listings may use it at the
// same time, so the caches, the upload URLs and the account information have mutexes, and the
// blocks travel through a channel. It must be owned by a shared_ptr, because Put, Copy, purge and
// newObjectWithInfo call shared_from_this.
class Fs final : public bucket::BucketFs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::PublicLinker,
                 public fs::PutStreamer,
                 public fs::CleanUpper,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt) : BucketFs("B2", "bucket"), name_(std::move(name)), opt_(std::move(opt)) {
    // The hooks capture a bare this, as shared_from_this does not work until a shared_ptr owns the
    // object.
    lister_.SetHooks(bucketHooks());
  }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::SHA1); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::milliseconds(1); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    return newObjectWithInfo(ctx, remote, nullptr);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  // Update picks the streaming path when the source reports a negative size, so Put serves sized
  // and unsized sources alike.
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Error Purge(const Context& ctx) override { return purge(ctx, rootBucket(), rootDirectory(), false); }
  Error CleanUp(const Context& ctx) override { return purge(ctx, rootBucket(), rootDirectory(), true); }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;

  // ---- the core ----
  Error init(const Context& ctx, const std::string& root);
  void setRoot(const std::string& root) { lister_.SetRoot(root); }
  const std::string& rootBucket() const { return lister_.RootBucket(); }
  const std::string& rootDirectory() const { return lister_.RootDirectory(); }
  std::pair<std::string, std::string> split(const std::string& remote) const { return lister_.Split(remote); }
  Error authorizeAccount(const Context& ctx);
  bool hasPermission(const std::string& cap) const {
    std::lock_guard<std::mutex> l(info_mu_);
    const auto& caps = info_.Allowed_.Capabilities;
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
  }
  // Returns a copy, so callers can use it without the lock while a re-authorisation replaces
  // info_.
  api::AuthorizeAccountResponse info() const {
    std::lock_guard<std::mutex> l(info_mu_);
    return info_;
  }
  std::string downloadBase() const {
    if (!opt_.DownloadURL.empty()) return opt_.DownloadURL;
    return info().DownloadURL;
  }
  pacer::PacedResult shouldRetryNoReauth(const rest::CallResult& r) const;
  pacer::PacedResult shouldRetry(const Context& ctx, const rest::CallResult& r);
  Error errorHandler(httpclient::Response& resp) const;

  // A JSON call to the API root through the pacer with shouldRetry.
  template <class Req, class Res>
  Error call(const Context& ctx, const std::string& path, const Req* req, Res* res) {
    // The answers of these calls carry an authorisation token: dumps do not show them.
    const bool secret = path == "/b2_get_upload_url" || path == "/b2_get_upload_part_url" ||
                        path == "/b2_get_download_authorization";
    rest::Opts opts{.Method = "POST", .Path = path, .Secret = secret};
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      rest::CallResult r = srv_->CallJSON(ctx, &opts, req, res);
      // After a 401 this has authorised again, and the pacer's next try goes out with the root and
      // token that authorizeAccount put in the client.
      return shouldRetry(ctx, r);
    });
  }

  Result<api::GetUploadURLResponse> getUploadURL(const Context& ctx, const std::string& bucket);
  // Gives back a URL taken with getUploadURL. One URL serves one upload at a time, which holds
  // because getUploadURL removes it from the pool.
  void returnUploadURL(const api::GetUploadURLResponse& u) {
    std::lock_guard<std::mutex> l(upload_mu_);
    uploads_[u.BucketID].push_back(u);
  }
  // Keyed by ID and not by name, so a bucket made again under the same name does not pick up the
  // URLs of the deleted one.
  void clearUploadURL(const std::string& bucket_id) {
    std::lock_guard<std::mutex> l(upload_mu_);
    uploads_.erase(bucket_id);
  }
  // Puts one token in the channel for each configured transfer, and at least one. A token is a
  // block, or null for a block not allocated yet. With 4 transfers and a ChunkSize of 5 MiB the
  // pool's blocks take at most 20 MiB, and none is allocated before it is needed.
  void fillBufferTokens() {
    const int n = std::max(1, fs::GetConfig()->Transfers);
    buffer_tokens_ = std::make_unique<Channel<Buffer>>(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) buffer_tokens_->TrySend(nullptr);
  }
  // Waits until a token is free or the context ends, which limits how many parts are in memory at
  // once. The caller owes the pool a putUploadBlock on each path out, errors included: a lost
  // token means one block fewer for the life of the Fs.
  Result<Buffer> getUploadBlock(const Context& ctx) {
    std::optional<Buffer> tok = buffer_tokens_->Recv(ctx);
    if (!tok) return ctx.Err() ? ctx.Err() : errors::New("upload buffer pool closed");
    Buffer b = std::move(*tok);
    if (!b) b = std::make_shared<std::vector<std::byte>>(static_cast<size_t>(opt_.ChunkSize.value()));
    return b;
  }
  size_t freeUploadBlocks() const { return buffer_tokens_->Size(); }
  // Returns the token even when the block is unusable: one of the wrong size is swapped for null,
  // so the next taker allocates a new block and the number of tokens stays the same.
  void putUploadBlock(Buffer b) {
    if (b && b->size() != static_cast<size_t>(opt_.ChunkSize.value())) {
      fs::Errorf(nullptr, "bad blocksize returned to pool");
      b = nullptr;
    }
    buffer_tokens_->TrySend(std::move(b));
  }

  Result<std::string> getBucketID(const Context& ctx, const std::string& bucket);
  Result<std::string> getBucketType(const Context& ctx, const std::string& bucket);
  void setBucketID(const std::string& b, const std::string& id) {
    std::lock_guard<std::mutex> l(bucket_id_mu_);
    bucket_id_[b] = id;
  }
  void clearBucketID(const std::string& b) {
    std::lock_guard<std::mutex> l(bucket_id_mu_);
    bucket_id_.erase(b);
  }
  void setBucketType(const std::string& b, const std::string& t) {
    std::lock_guard<std::mutex> l(bucket_type_mu_);
    bucket_type_[b] = t;
  }
  void clearBucketType(const std::string& b) {
    std::lock_guard<std::mutex> l(bucket_type_mu_);
    bucket_type_.erase(b);
  }
  Error listBucketsToFn(const Context& ctx, const std::function<Error(const api::Bucket&)>& fn);

  Error list(const Context& ctx, const std::string& bucket, std::string directory, std::string prefix, bool add_bucket,
             bool recurse, int limit, bool hidden, bool find_file, const ListFn& fn);
  Result<fs::DirEntryPtr> itemToDirEntry(const Context& ctx, const std::string& remote, const api::File& file,
                                         bool is_dir, std::string& last);
  bucket::Hooks bucketHooks();
  Error makeBucket(const Context& ctx, const std::string& bucket) { return lister_.MakeBucket(ctx, bucket); }
  Error hide(const Context& ctx, const std::string& bucket, const std::string& path);
  Error deleteByID(const Context& ctx, const std::string& id, const std::string& name);
  Error purge(const Context& ctx, const std::string& bucket, const std::string& directory, bool old_only);
  Result<std::string> getDownloadAuthorization(const Context& ctx, const std::string& bucket,
                                               const std::string& remote);
  Result<fs::ObjectPtr> newObjectWithInfo(const Context& ctx, const std::string& remote, const api::File* file);

  const Options& opt() const { return opt_; }
  rest::Client& srv() { return *srv_; }
  fs::Pacer& pacer() { return *pacer_; }

 private:
  // Lets the factory fill in srv_ and the pacers, which the constructor leaves empty; methods that
  // make requests need them.
  friend fs::NewFsResult b2::NewFsFromOptions(const Context&, const std::string&, const std::string&, const Options&);

  std::string name_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<rest::Client> srv_;
  // Guards bucket_id_. Code that needs this and bucket_type_mu_ together takes this one first, as
  // listBucketsToFn does.
  std::mutex bucket_id_mu_;
  std::map<std::string, std::string> bucket_id_;
  std::mutex bucket_type_mu_;
  std::map<std::string, std::string> bucket_type_;
  mutable std::mutex info_mu_;  // guards info_ (a leaf lock)
  api::AuthorizeAccountResponse info_;
  // Guards uploads_, and is held while getUploadURL asks for a new URL, so other uploads wait for
  // that request.
  std::mutex upload_mu_;
  // Idle upload URLs by bucket ID; a URL in use is not in here.
  std::map<std::string, std::deque<api::GetUploadURLResponse>> uploads_;
  std::mutex auth_mu_;
  std::unique_ptr<fs::Pacer> pacer_;
  // Authorisation has a pacer of its own: a re-authorisation runs inside a call that holds one of
  // the main pacer's connection slots, and must never wait for a slot its own caller holds.
  std::unique_ptr<fs::Pacer> auth_pacer_;
  std::unique_ptr<Channel<Buffer>> buffer_tokens_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- retries and errors ----

pacer::PacedResult Fs::shouldRetryNoReauth(const rest::CallResult& r) const {
  // Throttling answers may name their own delay. A header of "5" makes the pacer wait 5 seconds, a
  // missing header means 1 second, and text that is not a number is logged and means a wait of
  // zero.
  if (r.resp && (r.resp->status_code == 429 || r.resp->status_code == 503)) {
    Nanoseconds wait = std::chrono::seconds(1);
    std::string ra = r.resp->header.Get(std::string(api::kRetryAfterHeader));
    if (!ra.empty()) {
      Result<int64_t> secs = strconv::Atoi(ra);
      if (secs.ok()) {
        wait = std::chrono::seconds(*secs);
      } else {
        fs::Errorf(nullptr, "Malformed %s header %q: %v", std::string(api::kRetryAfterHeader), ra, secs.error());
        wait = Nanoseconds(0);
      }
    }
    // The status text stands in when the answer came without an error, so the pacer has one to
    // report either way.
    Error err = r.err ? r.err : errors::New(r.resp->status);
    return {true, pacer::RetryAfterError(err, wait)};
  }
  bool retry = fserrors::ShouldRetry(r.err) || fserrors::ShouldRetryHTTP(r.StatusCode(), kRetryCodes);
  return {retry, r.err};
}

// On a 401 the account is authorised again and the request is reported as retryable, whether or
// not that worked; a failed authorisation shows its own error in place of the 401.
// authorizeAccount must not use this function for its own request: it would call itself and lock
// auth_mu_ twice.
pacer::PacedResult Fs::shouldRetry(const Context& ctx, const rest::CallResult& r) {
  if (r.resp && r.resp->status_code == 401) {
    fs::Debugf(this, "Unauthorized: %v", r.err);
    if (Error aerr = authorizeAccount(ctx)) return {true, aerr};
    return {true, r.err};
  }
  return shouldRetryNoReauth(r);
}

// Builds a service error even when the body can't be read or is not JSON, because callers such as
// hide look for an ErrorRecord in what they get. A 500 with an HTML page gives the code "unknown"
// and status 500, with a message made from the response's status text.
Error Fs::errorHandler(httpclient::Response& resp) const {
  api::ErrorRecord rec;
  Result<std::string> body = rest::ReadBody(resp);
  Error derr;
  if (!body.ok()) {
    derr = body.error();
  } else {
    try {
      jsonw::Json j = jsonw::Json::parse(*body);
      api::from_json(j, rec);
    } catch (const std::exception& e) {
      derr = errors::New(e.what());
    }
  }
  if (derr) fs::Debugf(nullptr, "Couldn't decode error response: %v", derr);
  if (rec.Code.empty()) rec.Code = "unknown";
  if (rec.Status == 0) rec.Status = resp.status_code;
  if (rec.Message.empty()) rec.Message = "Unknown " + resp.status;
  return api::NewServiceError(std::move(rec));
}

// Fetches a token and puts it into service: info_ gets the account's limits and URLs, the client
// gets the API root and the token. On failure both stay as they were.
Error Fs::authorizeAccount(const Context& ctx) {
  // Held throughout, so two authorisations cannot leave info_ from one answer and the client's
  // token from another.
  std::lock_guard<std::mutex> l(auth_mu_);
  rest::Opts opts{.Method = "GET",
                  .Path = "/b2api/v1/b2_authorize_account",
                  .RootURL = opt_.Endpoint,
                  .ExtraHeaders = {{"Authorization", ""}},
                  .UserName = opt_.Account,
                  .Password = opt_.Key,
                  .Secret = true};  // the answer carries the account's token
  api::AuthorizeAccountResponse got;
  Error err = auth_pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    // Each try starts from an empty answer, without leftovers of one that was partly decoded.
    got = {};
    rest::CallResult r = srv_->CallJSON(ctx, &opts, nullptr, &got);
    return shouldRetryNoReauth(r);
  });
  if (err) return errors::Wrap(err, "failed to authenticate");
  {
    std::lock_guard<std::mutex> il(info_mu_);
    info_ = got;
  }
  // From here on the paths given to call() are taken below this root.
  srv_->SetRoot(got.APIURL + "/b2api/v1").SetHeader("Authorization", got.AuthorizationToken);
  return Error();
}

// ---- pools and caches ----

Result<api::GetUploadURLResponse> Fs::getUploadURL(const Context& ctx, const std::string& bucket) {
  // Taken before getBucketID locks bucket_id_mu_; code that needs both has to keep this order.
  std::lock_guard<std::mutex> l(upload_mu_);
  ZX_ASSIGN_OR_RETURN(std::string bucket_id, getBucketID(ctx, bucket));
  // A pooled URL is used first and leaves the pool while in use. A new one is requested only if
  // the bucket has none idle, and it enters the pool when returnUploadURL is called.
  auto it = uploads_.find(bucket_id);
  if (it != uploads_.end() && !it->second.empty()) {
    api::GetUploadURLResponse u = std::move(it->second.front());
    it->second.pop_front();
    return u;
  }
  api::GetUploadURLRequest req{.BucketID = bucket_id};
  api::GetUploadURLResponse res;
  if (Error err = call(ctx, "/b2_get_upload_url", &req, &res)) return errors::Wrap(err, "failed to get upload URL");
  return res;
}

// Lists the account's buckets and rebuilds both caches from the answer. A key restricted to one
// bucket passes that bucket's ID, which limits the listing to it. If the request fails the caches
// keep their contents. fn may be null when only the caches are wanted, as in getBucketID.
Error Fs::listBucketsToFn(const Context& ctx, const std::function<Error(const api::Bucket&)>& fn) {
  api::AuthorizeAccountResponse in = info();
  api::ListBucketsRequest req{.AccountID = in.AccountID, .BucketID = in.Allowed_.BucketID};
  api::ListBucketsResponse res;
  ZX_RETURN_IF_ERROR(call(ctx, "/b2_list_buckets", &req, &res));
  {
    std::lock_guard<std::mutex> l1(bucket_id_mu_);
    std::lock_guard<std::mutex> l2(bucket_type_mu_);
    // Clearing first drops buckets that no longer exist; otherwise getBucketID would go on
    // returning their old IDs.
    bucket_id_.clear();
    bucket_type_.clear();
    for (const auto& b : res.Buckets) {
      lister_.BucketCache().MarkOK(b.Name);
      bucket_id_[b.Name] = b.ID;
      bucket_type_[b.Name] = b.Type;
    }
  }
  // Runs after both locks are released, so fn may itself look up a bucket's ID or type without
  // locking the same mutex twice.
  for (const auto& b : res.Buckets) {
    if (fn) ZX_RETURN_IF_ERROR(fn(b));
  }
  return Error();
}

// Answers from the cache and, on a miss, lists the buckets and looks again. The lock is let go
// between the two looks because listBucketsToFn takes it itself. A bucket absent after the listing
// is reported as directory not found.
Result<std::string> Fs::getBucketID(const Context& ctx, const std::string& bucket) {
  {
    std::lock_guard<std::mutex> l(bucket_id_mu_);
    auto it = bucket_id_.find(bucket);
    if (it != bucket_id_.end() && !it->second.empty()) return it->second;
  }
  // A listing that failed says nothing about the bucket: its error, not "directory not found".
  ZX_RETURN_IF_ERROR(listBucketsToFn(ctx, nullptr));
  std::lock_guard<std::mutex> l(bucket_id_mu_);
  auto it = bucket_id_.find(bucket);
  if (it == bucket_id_.end() || it->second.empty()) return fs::ErrorDirNotFound();
  return it->second;
}

// Same scheme as getBucketID, with its own lock; the listing fills both caches, so a lookup of one
// often serves the other.
Result<std::string> Fs::getBucketType(const Context& ctx, const std::string& bucket) {
  {
    std::lock_guard<std::mutex> l(bucket_type_mu_);
    auto it = bucket_type_.find(bucket);
    if (it != bucket_type_.end() && !it->second.empty()) return it->second;
  }
  // A listing that failed says nothing about the bucket: its error, not "directory not found".
  ZX_RETURN_IF_ERROR(listBucketsToFn(ctx, nullptr));
  std::lock_guard<std::mutex> l(bucket_type_mu_);
  auto it = bucket_type_.find(bucket);
  if (it == bucket_type_.end() || it->second.empty()) return fs::ErrorDirNotFound();
  return it->second;
}

// ---- listing ----

Error Fs::list(const Context& ctx, const std::string& bucket, std::string directory, std::string prefix,
               bool add_bucket, bool recurse, int limit, bool hidden, bool find_file, const ListFn& fn) {
  // The slash keeps directory "a" from matching "ab/c". find_file leaves the names bare, because
  // getMetaData passes a full file name as directory.
  if (!find_file) {
    if (!prefix.empty()) prefix += "/";
    if (!directory.empty()) directory += "/";
  }
  ZX_ASSIGN_OR_RETURN(std::string bucket_id, getBucketID(ctx, bucket));
  // limit sets the size of a page, with 0 meaning 1000, and not the total: the loop fetches
  // further pages until fn stops it or none is left.
  api::ListFileNamesRequest req{.BucketID = bucket_id,
                                .MaxFileCount = limit > 0 ? limit : kDefaultListLimit,
                                .Prefix = directory};
  // With a delimiter the service folds deeper names into one entry ending in "/", which the loop
  // below reports as a directory. Without it the listing is recursive.
  if (!recurse) req.Delimiter = "/";
  if (!directory.empty()) req.StartFileName = directory;
  // The versions call also returns older versions, hide markers and unfinished large uploads,
  // which purge needs to see.
  const std::string path = hidden ? "/b2_list_file_versions" : "/b2_list_file_names";
  for (;;) {
    api::ListFileNamesResponse res;
    ZX_RETURN_IF_ERROR(call(ctx, path, &req, &res));
    for (const api::File& file : res.Files) {
      // A name outside prefix ends the whole listing, not just this entry.
      if (!prefix.empty() && !file.Name.starts_with(prefix)) return Error();
      // With prefix "a/" the name "a/b/c.txt" becomes "b/c.txt"; add_bucket with bucket "x" then
      // makes it "x/b/c.txt".
      std::string remote = file.Name.substr(prefix.size());
      bool is_dir = !remote.empty() && remote.ends_with("/");
      if (is_dir) remote.pop_back();
      if (add_bucket) remote = remote.empty() ? bucket : bucket + "/" + remote;
      Error err = fn(remote, file, is_dir);
      if (err) {
        if (err == errListDone()) return Error();
        return err;
      }
    }
    if (!res.NextFileName) return Error();
    req.StartFileName = *res.NextFileName;
    // The versions of one name can straddle two pages, so the next request continues from the file
    // ID as well when the answer gives one.
    if (res.NextFileID) req.StartFileID = *res.NextFileID;
  }
}

// Turns a listed item into a directory or an object. last carries the previous name between calls:
// the versions of a file arrive one after another, newest first, so the first keeps its plain name
// and repeats get a suffix made from their upload time, which getMetaData can take apart again.
Result<fs::DirEntryPtr> Fs::itemToDirEntry(const Context& ctx, const std::string& remote_in, const api::File& file,
                                           bool is_dir, std::string& last) {
  if (is_dir) return fs::DirEntryPtr(fs::NewDir(remote_in, Time())->SetSize(-1)->SetItems(-1));
  std::string remote = remote_in;
  if (remote == last) {
    remote = file.UploadTimestamp.AddVersion(remote);
  } else {
    last = remote;
  }
  // Tested after last is updated: when a hide marker is the newest version, the ones under it must
  // still count as older and get their suffix.
  if (file.Action == "hide") return fs::DirEntryPtr();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, newObjectWithInfo(ctx, remote, &file));
  return fs::DirEntryPtr(o);
}

// ---- buckets ----

bucket::Hooks Fs::bucketHooks() {
  bucket::Hooks hooks;
  hooks.ListBuckets = [this](const Context& ctx) -> Result<fs::DirEntries> {
    fs::DirEntries entries;
    ZX_RETURN_IF_ERROR(listBucketsToFn(ctx, [&](const api::Bucket& b) -> Error {
      entries.push_back(fs::NewDir(b.Name, Time())->SetSize(-1)->SetItems(-1));
      return Error();
    }));
    return entries;
  };
  hooks.ListPrefix = [this](const Context& ctx, const bucket::ListRequest& req, const bucket::AddEntryFn& add) {
    // Lives for one listing, so a name is compared only with the one before it in the same run.
    std::string last;
    return list(ctx, req.bucket, req.directory, req.prefix, req.add_bucket, req.recurse, 0, opt_.Versions, false,
                [&](const std::string& remote, const api::File& file, bool is_dir) -> Error {
                  ZX_ASSIGN_OR_RETURN(fs::DirEntryPtr e, itemToDirEntry(ctx, remote, file, is_dir, last));
                  return add(std::move(e));
                });
  };
  hooks.CreateBucket = [this](const Context& ctx, const std::string& bucket) -> Error {
    api::CreateBucketRequest req{.AccountID = info().AccountID, .Name = bucket, .Type = "allPrivate"};
    api::Bucket res;
    Error err = call(ctx, "/b2_create_bucket", &req, &res);
    if (!err) {
      // The answer holds the new ID and type, so the next lookup of this bucket needs no listing.
      setBucketID(bucket, res.ID);
      setBucketType(bucket, res.Type);
      return Error();
    }
    // The name may be taken by this very account, and then the bucket counts as created. If the
    // lookup does not find it, the service's own error is returned below.
    if (const api::ErrorRecord* rec = api::AsServiceError(err); rec && rec->Code == "duplicate_bucket_name") {
      Result<std::string> id = getBucketID(ctx, bucket);
      if (id.ok()) return Error();
      // The name is taken, and the listing that would tell whether by this account failed: its
      // error is the one to show.
      if (id.error() != fs::ErrorDirNotFound()) {
        fs::Debugf(this, "Error checking bucket exists: %v", id.error());
        return errors::Wrap(id.error(), "failed to create bucket");
      }
    }
    return errors::Wrap(err, "failed to create bucket");
  };
  hooks.RemoveBucket = [this](const Context& ctx, const std::string& bucket) -> Error {
    ZX_ASSIGN_OR_RETURN(std::string id, getBucketID(ctx, bucket));
    api::DeleteBucketRequest req{.ID = id, .AccountID = info().AccountID};
    api::Bucket res;
    if (Error err = call(ctx, "/b2_delete_bucket", &req, &res)) return errors::Wrap(err, "failed to delete bucket");
    // Cleared only after the service confirmed the deletion, so a failed attempt leaves the caches
    // in use. The upload URLs are keyed by ID, which is why it was looked up before.
    clearBucketID(bucket);
    clearBucketType(bucket);
    clearUploadURL(id);
    return Error();
  };
  hooks.Split = [](const std::string& root, const std::string& remote) {
    return bucket::Split(cleanSlashPath(root + "/" + remote));
  };
  return hooks;
}

// Adds a hide marker, which takes the file out of normal listings while its versions stay. A file
// already hidden counts as success, since the wanted state is reached.
Error Fs::hide(const Context& ctx, const std::string& bucket, const std::string& path) {
  ZX_ASSIGN_OR_RETURN(std::string id, getBucketID(ctx, bucket));
  api::HideFileRequest req{.BucketID = id, .Name = path};
  api::File res;
  Error err = call(ctx, "/b2_hide_file", &req, &res);
  if (!err) return Error();
  if (const api::ErrorRecord* rec = api::AsServiceError(err); rec && rec->Code == "already_hidden") return Error();
  return errors::Wrapf(err, "failed to hide %q", path);
}

// Removes one version for good. name is the full path inside the bucket, not the one relative to
// the root.
Error Fs::deleteByID(const Context& ctx, const std::string& id, const std::string& name) {
  api::DeleteFileRequest req{.ID = id, .Name = name};
  api::File res;
  if (Error err = call(ctx, "/b2_delete_file_version", &req, &res)) return errors::Wrapf(err, "failed to delete %q", name);
  return Error();
}

// Deletes the versions under directory: all of them, or with old_only just those that are neither
// current nor a recent unfinished upload. The listing runs on this thread and feeds a queue that
// the workers empty with deleteByID. A failed deletion does not stop the others; the first error
// is returned at the end.
Error Fs::purge(const Context& ctx, const std::string& bucket, const std::string& directory, bool old_only) {
  if (bucket.empty()) return errors::New("can't purge from root");
  std::mutex err_mu;
  Error first;
  auto record = [&](const Error& e) {
    if (!e) return;
    std::lock_guard<std::mutex> l(err_mu);
    if (!first) first = e;
  };
  const int transfers = std::max(1, fs::GetConfig()->Transfers);
  // Holds as many items as there are workers, so the listing waits when deletions fall behind
  // instead of piling up file records.
  Channel<api::File> queue(static_cast<size_t>(transfers));
  accounting::StatsInfoPtr stats = accounting::Stats(ctx);
  auto self = shared_from_this();
  {
    TaskGroup workers(ctx, transfers);
    for (int i = 0; i < transfers; i++) {
      workers.Go([&](const Context& wctx) -> Error {
        while (std::optional<api::File> f = queue.Recv()) {
          auto o = std::make_shared<Object>(self, f->Name);
          o->decodeFile(*f);
          accounting::TransferPtr tr = stats->NewCheckingTransfer(*o);
          Error err = deleteByID(wctx, f->ID, f->Name);
          record(err);
          tr->Done(err);
        }
        // Failures went to record, so the worker ends normally and the remaining items are still
        // taken from the queue.
        return Error();
      });
    }
    const Time now = internal::Now();
    std::string last;
    bool current_found = false;
    // Listed with versions and with directory as its own prefix, so names reach the callback
    // relative to it. The callback relies on the versions of one name being adjacent and newest
    // first.
    Error lerr = list(ctx, bucket, directory, directory, false, true, 0, true, false,
                      [&](const std::string& remote, const api::File& file, bool is_dir) -> Error {
                        if (is_dir) return Error();
                        auto o = std::make_shared<Object>(self, remote);
                        o->decodeFile(file);
                        accounting::TransferPtr tr = stats->NewCheckingTransfer(*o);
                        if (remote != last) {
                          last = remote;
                          current_found = false;
                        }
                        // With old_only and the versions hide, upload, upload, the marker sets
                        // current_found and is deleted, then both uploads are deleted as older.
                        // With upload, upload, the first stays and the second goes.
                        bool del = true;
                        if (!old_only) {
                          fs::Debugf(o.get(), "Deleting (id %q)", file.ID);
                        } else if (file.Action == "start") {
                          // An unfinished large upload is never the current version: it is
                          // removed only once stale, wherever it lies among the versions.
                          if (now.Sub(file.UploadTimestamp.time()) > std::chrono::hours(24)) {
                            fs::Debugf(o.get(), "Deleting current version (id %q) as it is a start marker (upload started at %s)",
                                       file.ID, file.UploadTimestamp.time().String());
                          } else {
                            del = false;
                            fs::Debugf(o.get(), "Not deleting current version (id %q) %q", file.ID, file.Action);
                          }
                        } else if (!current_found) {
                          current_found = true;
                          if (file.Action == "hide") {
                            fs::Debugf(o.get(), "Deleting current version (id %q) as it is a hide marker", file.ID);
                          } else {
                            del = false;
                            fs::Debugf(o.get(), "Not deleting current version (id %q) %q", file.ID, file.Action);
                          }
                        } else {
                          fs::Debugf(o.get(), "Deleting (id %q)", file.ID);
                        }
                        tr->Done(Error());
                        // Send gives up when the context ends, and returning that error stops the
                        // listing too.
                        if (del && !queue.Send(file, ctx)) return ctx.Err();
                        return Error();
                      });
    record(lerr);
    // Closing is what ends the workers' Recv loops once the queue is drained; without it Wait
    // would not return.
    queue.Close();
    workers.Wait().Ignore();
  }
  // Comes after the workers are done, since the service refuses to delete a bucket that still
  // holds versions. A clean-up keeps the current files and skips this.
  if (!old_only) record(Rmdir(ctx, ""));
  return first;
}

// The service duplicates the version named by the source's ID, so no data passes through here.
// COPY carries over the content type and info, and the answer is enough to fill in the new object
// without another request.
Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto [bucket, path] = split(remote);
  ZX_RETURN_IF_ERROR(makeBucket(ctx, bucket));
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src.get(), "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  ZX_ASSIGN_OR_RETURN(std::string dest_id, getBucketID(ctx, bucket));
  api::CopyFileRequest req{.SourceID = s->ID(), .Name = path, .MetadataDirective = "COPY", .DestBucketID = dest_id};
  api::FileInfo res;
  ZX_RETURN_IF_ERROR(call(ctx, "/b2_copy_file", &req, &res));
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  o->decodeFileInfo(res);
  return fs::ObjectPtr(o);
}

Result<std::string> Fs::getDownloadAuthorization(const Context& ctx, const std::string& bucket,
                                                 const std::string& remote) {
  // The conversion truncates, so 500 milliseconds becomes 0 and is refused. The upper limit is 7
  // times 86400 seconds.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(opt_.DownloadAuthorizationDuration.ns()).count();
  if (secs < 1 || secs > 604800) return errors::New("--b2-download-auth-duration must be between 1 sec and 1 week");
  if (!hasPermission("shareFiles")) return errors::New("sharing a file link requires the shareFiles permission");
  ZX_ASSIGN_OR_RETURN(std::string id, getBucketID(ctx, bucket));
  // The token covers each name that starts with this prefix, not just the exact one.
  api::GetDownloadAuthorizationRequest req{.BucketID = id, .FileNamePrefix = split(remote).second,
                                           .ValidDurationInSeconds = secs};
  api::GetDownloadAuthorizationResponse res;
  if (Error err = call(ctx, "/b2_get_download_authorization", &req, &res)) {
    return errors::Wrap(err, "failed to get download authorization");
  }
  return res.AuthorizationToken;
}

Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  auto [bucket, path] = split(remote);
  const std::string base = downloadBase();
  Result<fs::ObjectPtr> o = NewObject(ctx, remote);
  if (!o.ok()) {
    Error err = o.error();
    if (err != fs::ErrorObjectNotFound() && err != fs::ErrorNotAFile()) return err;
    // A remote that is no object may still be a directory: an entry from the listing clears err,
    // and if none turns up the error of the lookup is returned.
    Error lerr = list(ctx, bucket, path, rootDirectory(), rootBucket().empty(), false, 1, opt_.Versions, false,
                      [&](const std::string&, const api::File&, bool) -> Error {
                        err = Error();
                        return Error();
                      });
    if (lerr) return lerr;
    if (err) return err;
  }
  std::string link = base + "/file/" + urlEncode(bucket) + "/" + path;
  ZX_ASSIGN_OR_RETURN(std::string type, getBucketType(ctx, bucket));
  // Files in such buckets can't be fetched without authorisation, so a token goes into the link,
  // which then works only as long as the token is valid. Other buckets get the bare link.
  if (type == "allPrivate" || type == "snapshot") {
    ZX_ASSIGN_OR_RETURN(std::string token, getDownloadAuthorization(ctx, bucket, remote));
    link += "?Authorization=" + token;
  }
  return link;
}

// ---- objects ----

Result<fs::ObjectPtr> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const api::File* file) {
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  // A listed file brings its metadata along. Without one a request is made, and a missing file
  // comes back as an error, not as an object.
  if (file != nullptr) {
    o->decodeFile(*file);
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return fs::ObjectPtr(o);
}

// Fills the fields from the parts the service's answers have in common. A file sent in parts has
// "none" or nothing as its digest, so the value stored in its info map is used, or empty if there
// is none. The modification time starts as the upload time and is replaced by the stored one if
// that parses.
void Object::decodeMetaDataRaw(const std::string& id, const std::string& sha1, int64_t size, api::Timestamp upload,
                               const api::Info& info, const std::string& content_type) {
  id_ = id;
  sha1_ = sha1;
  mime_type_ = content_type;
  if (sha1_.empty() || sha1_ == "none") {
    auto it = info.find(std::string(api::kLargeFileSHA1Key));
    sha1_ = it == info.end() ? std::string() : it->second;
  }
  size_ = size;
  mod_time_ = upload.time();
  if (auto it = info.find(std::string(api::kTimeKey)); it != info.end()) parseTimeString(it->second);
}

// Leaves mod_time_ alone when text is empty or not a number, so a caller sets its fallback first.
// "1500" means one and a half seconds after the epoch.
void Object::parseTimeString(const std::string& text) {
  if (text.empty()) return;
  Result<int64_t> ms = strconv::ParseInt(text);
  if (!ms.ok()) {
    fs::Debugf(this, "Failed to parse mod time string %q: %v", text, ms.error());
    return;
  }
  mod_time_ = api::Timestamp::FromMillis(*ms).time();
}

// Finds the file by listing from its own name and looking at what comes first, as names arrive in
// order. With the Versions option the path may end in a version suffix, which is split off and
// compared with the upload times; a name without one takes the first version listed.
Result<api::File> Object::getMetaData(const Context& ctx) {
  auto [bucket, path] = fs_->split(remote_);
  int limit = 1;
  api::Timestamp wanted;
  if (fs_->opt().Versions) {
    auto [t, plain] = api::RemoveVersion(path);
    wanted = t;
    path = plain;
    // Other versions may have to be passed over before the wanted one, so a page holds 100 instead
    // of 1.
    limit = 100;
  }
  std::optional<api::File> found;
  Error err = fs_->list(ctx, bucket, path, "", false, true, limit, fs_->opt().Versions, true,
                        [&](const std::string&, const api::File& file, bool is_dir) -> Error {
                          if (is_dir) return Error();
                          if (file.Name == path) {
                            // Returning success moves on to the next version. The listing stops at
                            // the match or at the first different name.
                            if (!wanted.IsZero() && !wanted.Equal(file.UploadTimestamp)) return Error();
                            found = file;
                          }
                          return errListDone();
                        });
  if (err) {
    // A missing bucket means a missing object here, the error that PublicLink and NewFsFromOptions
    // test for.
    if (err == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
    return err;
  }
  if (!found) return fs::ErrorObjectNotFound();
  return *found;
}

// A filled id_ marks the metadata as present, so an object from a listing or an upload makes no
// request here.
Error Object::readMetaData(const Context& ctx) {
  if (!id_.empty()) return Error();
  ZX_ASSIGN_OR_RETURN(api::File f, getMetaData(ctx));
  decodeFile(f);
  return Error();
}

// An empty result without an error means that no digest is known, as with a large file uploaded
// without one.
Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (type != hash::SHA1) return hash::ErrUnsupported();
  if (sha1_.empty()) ZX_RETURN_IF_ERROR(readMetaData(ctx));
  return sha1_;
}

// Cannot report a failure: if the metadata can't be read, the result is whatever mod_time_ held
// before.
Time Object::ModTime(const Context& ctx) {
  readMetaData(ctx).Ignore();
  return mod_time_;
}

// Metadata can't be changed in place, so the file is copied onto its own name with a new time.
// REPLACE discards the old info and content type, so both are read first and sent again. The copy
// is a new version, and decodeFileInfo takes over its ID.
Error Object::SetModTime(const Context& ctx, Time t) {
  // A listed older version is read-only: a copy onto its suffixed name would write a new file.
  if (fs_->opt().Versions) return errVersionsReadOnly();
  ZX_ASSIGN_OR_RETURN(api::File f, getMetaData(ctx));
  api::Info info = f.Info_;
  info[std::string(api::kTimeKey)] = timeString(t);
  auto [bucket, path] = fs_->split(remote_);
  api::CopyFileRequest req{.SourceID = id_, .Name = path, .MetadataDirective = "REPLACE",
                           .ContentType = f.ContentType, .Info_ = info};
  api::FileInfo res;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, "/b2_copy_file", &req, &res));
  decodeFileInfo(res);
  return Error();
}

// Downloads by ID if one is known, which pins the exact version, and otherwise by name. The
// answer's headers supply the modification time and a missing digest.
Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, size_);
  // A read that starts at the end needs no request: the service refuses such a range.
  const int64_t start = fs::DecodeOpenRange(options, size_).offset;
  if (size_ > 0 && start >= size_) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  const std::string base = fs_->downloadBase();
  std::string url;
  if (!id_.empty()) {
    url = base + "/b2api/v1/b2_download_file_by_id?fileId=" + urlEncode(id_);
  } else {
    auto [bucket, path] = fs_->split(remote_);
    url = base + "/file/" + urlEncode(bucket) + "/" + urlEncode(path);
  }
  rest::Opts opts{.Method = "GET", .RootURL = url, .Options = options};
  rest::CallResult res;
  // Only the opening of the download is retried; once the body is handed out, a read error goes to
  // the caller.
  Error err = fs_->pacer().Call(ctx, [&]() -> pacer::PacedResult {
    res = fs_->srv().Call(ctx, &opts);
    return fs_->shouldRetry(ctx, res);
  });
  if (err) return errors::Wrap(err, "failed to open for download");
  parseTimeString(res.resp->header.Get(std::string(api::kTimeHeader)));
  // A digest already known is kept. For a file sent in parts the header says "none" and the info
  // header may hold the real one; if it does not, sha1_ ends up empty and Close checks the length
  // alone.
  if (sha1_.empty()) {
    sha1_ = res.resp->header.Get(std::string(api::kSHA1Header));
    fs::Debugf(this, "Reading sha1 from header - %q", sha1_);
    if (sha1_ == "none") {
      sha1_ = res.resp->header.Get(std::string(api::kLargeFileSHA1Header));
      fs::Debugf(this, "Reading sha1 from info - %q", sha1_);
    }
  }
  std::unique_ptr<io::ReadCloser> body = std::move(res.resp->body);
  // Part of a file can't match the size and SHA-1 of the whole, so the body goes out without the
  // checks of OpenFile.
  if (res.resp->status_code == 206) return fs::ReadCloserPtr(std::move(body));
  // The reader holds the object: its size and SHA-1 are checked at Close.
  return fs::ReadCloserPtr(std::make_unique<OpenFile>(shared_from_this(), std::move(body)));
}

// ---- large files ----

// The first error of a large upload's parts; later ones are dropped and senders never wait.
class ErrorSlot {
 public:
  void Put(Error err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) err_ = std::move(err);
  }
  // Empties the slot, so whoever takes an error has to keep it: the upload loops store it in err
  // before they break.
  Error Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(err_, Error());
  }

 private:
  std::mutex mu_;
  Error err_;
};

// A reader that yields one byte held back, then its input (the byte a stream was probed with).
class PrefixReader final : public io::Reader {
 public:
  PrefixReader(std::byte first, std::shared_ptr<io::Reader> in) : first_(first), in_(std::move(in)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // A read with no room must not use up the held byte.
    if (p.empty()) return {0, Error()};
    if (!sent_) {
      sent_ = true;
      p[0] = first_;
      return {1, Error()};
    }
    return in_->Read(p);
  }

 private:
  std::byte first_;
  bool sent_ = false;
  std::shared_ptr<io::Reader> in_;
};

// A part's body: its bytes from the block, then their SHA-1 in hex.
struct PartBody {
  PartBody(Buffer b, size_t n) : bytes(std::move(b), n), hashed(bytes) {}
  // Declared before hashed, which refers to it: members are built in this order and destroyed in
  // reverse.
  BufferReader bytes;
  internal::HashAppendingReader hashed;
};

std::atomic<int64_t> g_max_parts{kMaxParts};

// The number of parts of a file of a known size, or the refusal of one that needs too many.
Result<int64_t> largeParts(const std::string& remote, int64_t size, int64_t chunk_size) {
  // Rounds up: 12 MiB in chunks of 5 MiB gives 2 full parts and one of 2 MiB, so 3.
  int64_t parts = size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
  const int64_t max_parts = g_max_parts.load();
  if (parts > max_parts) {
    return errors::Errorf("%q too big (%d bytes) makes too many parts %d > %d - increase --b2-chunk-size", remote,
                          size, parts, max_parts);
  }
  return parts;
}

// One large file being uploaded: started at the service, sent in numbered parts of chunk_size
// bytes as executor tasks (as many at once as the remote's upload blocks allow), then finished
// with the parts' SHA-1s in part order, or cancelled on any failure.
class LargeUpload final : public std::enable_shared_from_this<LargeUpload> {
 public:
  // Starts nothing: newLargeUpload has to set id_, size_, parts_ and sha1s_ before Upload or
  // Stream runs. The object needs shared ownership, since each part's task holds a reference to
  // it.
  LargeUpload(FsRef f, std::shared_ptr<Object> o, std::shared_ptr<io::Reader> in, accounting::WrapFn wrap)
      : f_(std::move(f)), o_(std::move(o)), in_(std::move(in)), wrap_(std::move(wrap)) {}

  // Known size: reads exactly that many bytes.
  Error Upload(const Context& ctx);
  // No size given: first holds the first chunk_size bytes; the block is this upload's to give back.
  Error Stream(const Context& ctx, Buffer first);

  std::string id_;
  int64_t size_ = -1;
  int64_t parts_ = 0;
  // Part p has its digest at index p - 1. Tasks write their own entries without a lock, so the
  // vector must not be resized while one is running.
  std::vector<std::string> sha1s_;

 private:
  Result<api::GetUploadPartURLResponse> getUploadURL(const Context& ctx);
  void returnUploadURL(api::GetUploadPartURLResponse u) {
    std::lock_guard<std::mutex> l(upload_mu_);
    uploads_.push_back(std::move(u));
  }
  Error transferChunk(const Context& ctx, int64_t part, const Buffer& block, size_t n);
  void managedTransferChunk(const Context& ctx, WaitGroup& wg, ErrorSlot& errs, int64_t part, Buffer block,
                            size_t n);
  Error finish(const Context& ctx);
  Error cancel(const Context& ctx);
  Error finishOrCancelOnError(const Context& ctx, Error err, ErrorSlot& errs);

  FsRef f_;
  std::shared_ptr<Object> o_;
  std::shared_ptr<io::Reader> in_;
  accounting::WrapFn wrap_;
  std::mutex upload_mu_;  // guards uploads_; held across a part-URL request
  std::deque<api::GetUploadPartURLResponse> uploads_;
};

Result<std::shared_ptr<LargeUpload>> newLargeUpload(const Context& ctx, const FsRef& f,
                                                     const std::shared_ptr<Object>& o,
                                                     std::shared_ptr<io::Reader> bare, accounting::WrapFn wrap,
                                                     const fs::ObjectInfoPtr& src) {
  const int64_t chunk_size = f->opt().ChunkSize.value();
  const int64_t size = src->Size();
  auto up = std::make_shared<LargeUpload>(f, o, std::move(bare), std::move(wrap));
  if (size < 0) {
    fs::Debugf(o.get(),
               "Streaming upload with --b2-chunk-size %s allows uploads of up to %s and will fail only when that limit is reached.",
               f->opt().ChunkSize.String(), fs::SizeSuffix(g_max_parts.load() * chunk_size).String());
    // The number of parts is not known yet, so there is an entry for the highest number allowed;
    // growing the vector later would move it under running tasks. Stream cuts it down at the end.
    up->sha1s_.resize(static_cast<size_t>(g_max_parts.load()));
  } else {
    ZX_ASSIGN_OR_RETURN(up->parts_, largeParts(o->Remote(), size, chunk_size));
    up->sha1s_.resize(static_cast<size_t>(up->parts_));
  }
  up->size_ = size;
  const Time mod_time = src->ModTime(ctx);
  auto [bucket, path] = f->split(o->Remote());
  ZX_ASSIGN_OR_RETURN(std::string bucket_id, f->getBucketID(ctx, bucket));
  api::StartLargeFileRequest req{.BucketID = bucket_id, .Name = path, .ContentType = fs::MimeType(ctx, *src)};
  req.Info_[std::string(api::kTimeKey)] = timeString(mod_time);
  if (!f->opt().DisableCheckSum) {
    // The service keeps no digest of a whole large file, so the source's is stored as info, where
    // decodeMetaDataRaw and Open find it again. A source without one leaves the entry out.
    if (Result<std::string> h = src->Hash(ctx, hash::SHA1); h.ok() && !h->empty()) {
      req.Info_[std::string(api::kLargeFileSHA1Key)] = *h;
    }
  }
  api::StartLargeFileResponse res;
  // Once this succeeds an unfinished upload exists at the service, to be ended by finish or
  // cancel.
  ZX_RETURN_IF_ERROR(f->call(ctx, "/b2_start_large_file", &req, &res));
  up->id_ = res.ID;
  return up;
}

Result<api::GetUploadPartURLResponse> LargeUpload::getUploadURL(const Context& ctx) {
  // Same scheme as the Fs's pool for buckets, but these URLs belong to this one file and go with
  // it.
  std::lock_guard<std::mutex> l(upload_mu_);
  if (!uploads_.empty()) {
    api::GetUploadPartURLResponse u = std::move(uploads_.front());
    uploads_.pop_front();
    return u;
  }
  api::GetUploadPartURLRequest req{.ID = id_};
  api::GetUploadPartURLResponse res;
  if (Error err = f_->call(ctx, "/b2_get_upload_part_url", &req, &res)) {
    return errors::Wrap(err, "failed to get upload URL");
  }
  return res;
}

// Sends one part and tries again under the pacer. Each try takes a URL, builds a new body over the
// same block and sends the bytes followed by their digest. part counts from 1, and n is the number
// of bytes in use in block, which for a last part may be less than its size.
Error LargeUpload::transferChunk(const Context& ctx, int64_t part, const Buffer& block, size_t n) {
  Error err = f_->pacer().Call(ctx, [&]() -> pacer::PacedResult {
    fs::Debugf(o_.get(), "Sending chunk %d length %d", part, static_cast<int64_t>(n));
    Result<api::GetUploadPartURLResponse> upload = getUploadURL(ctx);
    // Not retried at this level: the request for the URL has already had its own tries in call().
    if (!upload.ok()) return {false, upload.error()};
    // Each try reads the part again from its block: no second read of the source.
    auto body = std::make_shared<PartBody>(block, n);
    // Points at the reader but shares ownership of the whole PartBody, so the block and both
    // readers live as long as the request holds the body.
    std::shared_ptr<io::Reader> hashed(body, &body->hashed);
    int64_t content_length = static_cast<int64_t>(n) + internal::HashAppendingReader::AdditionalLength();
    rest::Opts opts{.Method = "POST",
                    .RootURL = upload->UploadURL,
                    .Body = wrap_(hashed),
                    .ContentLength = &content_length,
                    .ExtraHeaders = {{"Authorization", upload->AuthorizationToken},
                                     {std::string(api::kPartNumberHeader), std::to_string(part)},
                                     {std::string(api::kSHA1Header), std::string(api::kSHA1AtEnd)}}};
    api::UploadPartResponse res;
    rest::CallResult r = f_->srv().CallJSON(ctx, &opts, nullptr, &res);
    pacer::PacedResult pr = f_->shouldRetry(ctx, r);
    if (pr.err) fs::Debugf(o_.get(), "Error sending chunk %d (retry=%v): %v: %#v", part, pr.retry, pr.err, pr.err);
    // After a retryable failure the URL is dropped and the next try gets another. After success,
    // or an error that will not be retried, it goes back for other parts.
    if (pr.retry) {
      fs::Debugf(o_.get(), "Clearing part upload URL because of error: %v", pr.err);
    } else {
      returnUploadURL(std::move(*upload));
    }
    // Each try overwrites the entry, and finish sends what the last one left.
    sha1s_[static_cast<size_t>(part - 1)] = body->hashed.HexSum();
    return pr;
  });
  if (err) {
    fs::Debugf(o_.get(), "Error sending chunk %d: %v", part, err);
  } else {
    fs::Debugf(o_.get(), "Done sending chunk %d", part);
  }
  return err;
}

// Runs transferChunk as an executor task and takes over the block, which returns to the pool after
// the transfer or when the executor refuses the task. Add comes before Submit, so that Wait can't
// miss a task.
void LargeUpload::managedTransferChunk(const Context& ctx, WaitGroup& wg, ErrorSlot& errs, int64_t part, Buffer block,
                                       size_t n) {
  wg.Add(1);
  auto self = shared_from_this();
  // The caller waits on wg before ctx, wg and errs go.
  auto task = [self, &ctx, &wg, &errs, part, block, n]() mutable {
    if (Error err = self->transferChunk(ctx, part, block, n)) errs.Put(err);
    self->f_->putUploadBlock(std::move(block));
    // Has to be the last step: after it the caller may return, and ctx, wg and errs with it.
    wg.Done();
  };
  // The task holds its own copy of the block pointer, so block can still be returned from here.
  if (Error err = Executor::Default().Submit(task)) {
    errs.Put(err);
    f_->putUploadBlock(std::move(block));
    wg.Done();
  }
}

// Joins the parts into one file. sha1s_ must hold one digest per part in order, so this may run
// only when the tasks are done. The answer fills in the object.
Error LargeUpload::finish(const Context& ctx) {
  fs::Debugf(o_.get(), "Finishing large file upload with %d parts", parts_);
  api::FinishLargeFileRequest req{.ID = id_, .SHA1s = sha1s_};
  api::FileInfo res;
  ZX_RETURN_IF_ERROR(f_->call(ctx, "/b2_finish_large_file", &req, &res));
  o_->decodeFileInfo(res);
  return Error();
}

// Discards the parts sent so far, which would otherwise stay at the service as an unfinished
// upload.
Error LargeUpload::cancel(const Context& ctx) {
  api::CancelLargeFileRequest req{.ID = id_};
  api::CancelLargeFileResponse res;
  return f_->call(ctx, "/b2_cancel_large_file", &req, &res);
}

// Called once the tasks are done, or a late error would be missed. An error from the reading loop
// takes precedence over one from a part, and it is returned even if cancelling fails as well.
Error LargeUpload::finishOrCancelOnError(const Context& ctx, Error err, ErrorSlot& errs) {
  if (!err) err = errs.Take();
  if (err) {
    fs::Debugf(o_.get(), "Cancelling large file upload due to error: %v", err);
    if (Error cerr = cancel(ctx)) fs::Errorf(o_.get(), "Failed to cancel large file upload: %v", cerr);
    return err;
  }
  return finish(ctx);
}

// Reads the source in order on this thread and hands each block to a task. For 12 MiB in chunks of
// 5 MiB, want is 5, 5 and 2 MiB. Waiting for a block holds the reading back when sending is slow.
Error LargeUpload::Upload(const Context& ctx) {
  fs::Debugf(o_.get(), "Starting upload of large file in %d chunks (id %q)", parts_, id_);
  ErrorSlot errs;
  WaitGroup wg;
  Error err;
  int64_t remaining = size_;
  const int64_t chunk_size = f_->opt().ChunkSize.value();
  for (int64_t part = 1; part <= parts_; part++) {
    // Stops once a part has failed, instead of reading the rest of the source for an upload that
    // will be cancelled.
    if ((err = errs.Take())) break;
    Result<Buffer> block = f_->getUploadBlock(ctx);
    if (!block.ok()) {
      err = block.error();
      break;
    }
    const size_t want = static_cast<size_t>(std::min(remaining, chunk_size));
    io::IoResult r = io::ReadFull(*in_, std::span((*block)->data(), want));
    if (r.err) {
      f_->putUploadBlock(std::move(*block));
      // An end where bytes were due means the source is shorter than its stated size, so it must
      // not pass for a normal end.
      err = r.err == io::ErrEOF() ? io::ErrUnexpectedEOF() : r.err;
      break;
    }
    managedTransferChunk(ctx, wg, errs, part, std::move(*block), want);
    remaining -= static_cast<int64_t>(want);
  }
  // The breaks above lead here too, because running tasks still use wg and errs.
  wg.Wait();
  return finishOrCancelOnError(ctx, err, errs);
}

// Like Upload, for a source whose end is found by reading. first must be full. With chunks of 5
// MiB a 12 MiB source gives parts of 5, 5 and 2 MiB, the short read marking the last. 15 MiB gives
// three full parts and a fourth read that finds nothing, so parts_ stays 3.
Error LargeUpload::Stream(const Context& ctx, Buffer first) {
  fs::Debugf(o_.get(), "Starting streaming of large file (id %q)", id_);
  ErrorSlot errs;
  WaitGroup wg;
  Error err;
  const int64_t max_parts = g_max_parts.load();
  size_ = static_cast<int64_t>(first->size());
  parts_ = 1;
  managedTransferChunk(ctx, wg, errs, 1, std::move(first), static_cast<size_t>(size_));
  for (int64_t part = 2, more = 1; more; part++) {
    if ((err = errs.Take())) break;
    Result<Buffer> got = f_->getUploadBlock(ctx);
    if (!got.ok()) {
      err = got.error();
      break;
    }
    Buffer block = std::move(*got);
    io::IoResult r = io::ReadFull(*in_, std::span(block->data(), block->size()));
    if (r.err == io::ErrUnexpectedEOF()) {
      fs::Debugf(o_.get(), "Read less than a full chunk, making this the last one.");
      more = 0;
    } else if (r.err == io::ErrEOF()) {
      fs::Debugf(o_.get(), "Could not read any more bytes, previous chunk was the last.");
      f_->putUploadBlock(std::move(block));
      break;
    } else if (r.err) {
      f_->putUploadBlock(std::move(block));
      err = r.err;
      break;
    }
    parts_ = part;
    size_ += static_cast<int64_t>(r.n);
    // Checked after the read, so a source that ends exactly at the limit is accepted: its next
    // read finds the end before this test.
    if (part > max_parts) {
      f_->putUploadBlock(std::move(block));
      err = errors::Errorf("%q too big (%d bytes so far) makes too many parts %d > %d - increase --b2-chunk-size",
                           o_->Remote(), size_, part, max_parts);
      break;
    }
    managedTransferChunk(ctx, wg, errs, part, std::move(block), r.n);
  }
  wg.Wait();
  // Leaves one digest per part for finish. The limit matters when parts_ has just gone past it, on
  // the way to cancel.
  sha1s_.resize(static_cast<size_t>(std::min(parts_, max_parts)));
  return finishOrCancelOnError(ctx, err, errs);
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  Error err = o->Update(ctx, in, src, options);
  if (err) return err;
  return fs::ObjectPtr(o);
}

// Picks one of three ways: an unsized source is buffered and then streamed or sent whole, a size
// above UploadCutoff goes up in parts, and the rest, a size equal to the cutoff included, in one
// request. NewFsFromOptions keeps the cutoff at ChunkSize or more, so a large file of known size
// has at least two parts.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  if (fs_->opt().Versions) return errVersionsReadOnly();
  int64_t size = src->Size();
  const int64_t chunk_size = fs_->opt().ChunkSize.value();
  const bool large = size > fs_->opt().UploadCutoff.value();
  // A known size that needs too many parts is refused before anything reaches the service.
  if (large) ZX_RETURN_IF_ERROR(largeParts(remote_, size, chunk_size).error());
  auto [bucket, path] = fs_->split(remote_);
  ZX_RETURN_IF_ERROR(fs_->makeBucket(ctx, bucket));
  auto self = std::static_pointer_cast<Object>(shared_from_this());
  // The stream without its accounting: buffering is not counted, each part is as it is sent.
  auto [bare, wrap] = accounting::UnWrap(std::shared_ptr<io::Reader>(std::shared_ptr<void>(), &in));
  // One block is filled to see how much there is. A short fill is the whole file and goes up
  // directly. A full one needs a look at one more byte, since the source may end exactly there; a
  // byte found is put back in front by PrefixReader and becomes the first of part 2.
  if (size < 0) {
    ZX_ASSIGN_OR_RETURN(Buffer buf, fs_->getUploadBlock(ctx));
    io::IoResult r = io::ReadFull(*bare, std::span(buf->data(), buf->size()));
    if (r.err && r.err != io::ErrEOF() && r.err != io::ErrUnexpectedEOF()) {
      fs_->putUploadBlock(buf);
      return r.err;
    }
    size_t n = r.n;
    if (n == buf->size()) {
      std::byte one[1];
      // A read may give no bytes and no error, which says nothing about the end, so it is
      // repeated.
      io::IoResult peek = bare->Read(one);
      while (peek.n == 0 && !peek.err) peek = bare->Read(one);
      if (peek.err && peek.err != io::ErrEOF()) {
        fs_->putUploadBlock(buf);
        return peek.err;
      }
      if (peek.n == 1) {
        fs::Debugf(this, "File is big enough for chunked streaming");
        Result<std::shared_ptr<LargeUpload>> up =
            newLargeUpload(ctx, fs_, self, std::make_shared<PrefixReader>(one[0], bare), wrap, src);
        if (!up.ok()) {
          // On failure the block is still held here; on success Stream takes it over and gives it
          // back.
          fs_->putUploadBlock(buf);
          return up.error();
        }
        return (*up)->Stream(ctx, std::move(buf));
      }
    }
    fs::Debugf(this, "File has %d bytes, which makes only one chunk. Using direct upload.", n);
    Error err = directUpload(ctx, *wrap(std::make_shared<BufferReader>(buf, n)), static_cast<int64_t>(n), src, path);
    fs_->putUploadBlock(buf);
    return err;
  }
  if (large) {
    ZX_ASSIGN_OR_RETURN(std::shared_ptr<LargeUpload> up, newLargeUpload(ctx, fs_, self, bare, wrap, src));
    return up->Upload(ctx);
  }
  return directUpload(ctx, in, size, src, path);
}

// Sends the file in one request. If the source has no SHA-1, the body is wrapped so that the
// digest follows the data: 100 bytes go out as 140, the header says that the digest is at the end,
// and the content length counts both. A known digest goes in the header instead.
Error Object::directUpload(const Context& ctx, io::Reader& in_raw, int64_t size, const fs::ObjectInfoPtr& src,
                           const std::string& path) {
  const Time mod_time = src->ModTime(ctx);
  std::string sha1;
  if (Result<std::string> h = src->Hash(ctx, hash::SHA1); h.ok()) sha1 = *h;
  std::shared_ptr<io::Reader> body;
  std::unique_ptr<internal::HashAppendingReader> appender;
  if (sha1.empty()) {
    appender = std::make_unique<internal::HashAppendingReader>(in_raw);
    body = std::make_shared<RefReader>(*appender);
    size += internal::HashAppendingReader::AdditionalLength();
    sha1 = std::string(api::kSHA1AtEnd);
  } else {
    body = std::make_shared<RefReader>(in_raw);
  }
  auto [bucket, unused] = fs_->split(remote_);
  ZX_ASSIGN_OR_RETURN(api::GetUploadURLResponse upload, fs_->getUploadURL(ctx, bucket));
  bool drop = false;
  int64_t content_length = size;
  rest::Opts opts{.Method = "POST",
                  .RootURL = upload.UploadURL,
                  .Body = body,
                  .ContentType = fs::MimeType(ctx, *src),
                  .ContentLength = &content_length,
                  .ExtraHeaders = {{"Authorization", upload.AuthorizationToken},
                                   {std::string(api::kFileNameHeader), urlEncode(path)},
                                   {std::string(api::kSHA1Header), sha1},
                                   {std::string(api::kTimeHeader), timeString(mod_time)}}};
  api::FileInfo res;
  // One try only, as the source can't be rewound and a second would send just what is left of it.
  // shouldRetry is still asked, for its new authorisation after a 401 and to judge whether to keep
  // the URL.
  Error err = fs_->pacer().CallNoRetry(ctx, [&]() -> pacer::PacedResult {
    rest::CallResult r = fs_->srv().CallJSON(ctx, &opts, nullptr, &res);
    pacer::PacedResult pr = fs_->shouldRetry(ctx, r);
    if (pr.retry) {
      fs::Debugf(this, "Clearing upload URL because of error: %v", pr.err);
      drop = true;
    }
    return pr;
  });
  if (!drop) fs_->returnUploadURL(upload);
  if (err) return err;
  decodeFileInfo(res);
  return Error();
}

// HardDelete removes the one version named by id_, so the metadata is read first if the ID is
// unknown; an older version may then become current. Otherwise the file is hidden and its versions
// remain.
Error Object::Remove(const Context& ctx) {
  if (fs_->opt().Versions) return errVersionsReadOnly();
  auto [bucket, path] = fs_->split(remote_);
  if (fs_->opt().HardDelete) {
    ZX_RETURN_IF_ERROR(readMetaData(ctx));
    return fs_->deleteByID(ctx, id_, path);
  }
  return fs_->hide(ctx, bucket, path);
}

}  // namespace

namespace internal {

// Zero or less restores the normal limit. It should not change during an upload: newLargeUpload
// sizes sha1s_ by it and Stream reads it again.
void SetMaxPartsForTest(int64_t n) { g_max_parts = n > 0 ? n : kMaxParts; }

// Blocks in use are missing from the count, so with no upload running it equals the number of
// tokens. An Fs of another type gives 0.
size_t FreeUploadBlocks(fs::Fs& f) {
  auto* b = dynamic_cast<Fs*>(&f);
  return b ? b->freeUploadBlocks() : 0;
}

}  // namespace internal

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  return NewFsFromOptions(ctx, name, root, opt);
}

// Validates, builds and then contacts the service, in that order, so bad options fail without a
// request. If root names a file, the result is an Fs rooted at the file's parent together with
// ErrorIsFile.
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt_in) {
  Options opt = opt_in;
  if (opt.UploadCutoff.value() < opt.ChunkSize.value()) {
    return {nullptr, errors::Wrap(errors::Errorf("%v is less than chunk size %v", opt.UploadCutoff.String(),
                                                 opt.ChunkSize.String()),
                                  "b2: upload cutoff")};
  }
  if (opt.ChunkSize.value() < kMinChunkSize) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is less than %s", opt.ChunkSize.String(),
                                                 fs::SizeSuffix(kMinChunkSize).String()),
                                  "b2: chunk size")};
  }
  if (opt.Account.empty()) return {nullptr, errors::New("account not found")};
  if (opt.Key.empty()) return {nullptr, errors::New("key not found")};
  // Slashes at the end are cut below, since authorizeAccount appends a path that starts with one.
  if (opt.Endpoint.empty()) opt.Endpoint = kDefaultEndpoint;
  while (opt.Endpoint.ends_with("/")) opt.Endpoint.pop_back();

  auto f = std::make_shared<Fs>(name, opt);
  const auto ci = fs::GetConfig();
  f->srv_ = rest::NewClient(fshttp::NewClient(*ci));
  // The Fs owns the client and the client holds this handler, so a shared pointer here would form
  // a cycle and neither would be freed.
  std::weak_ptr<Fs> weak = f;
  f->srv_->SetErrorHandler([weak](httpclient::Response& resp) -> Error {
    auto self = weak.lock();
    if (!self) return rest::DefaultErrorHandler(resp);
    return self->errorHandler(resp);
  });
  // Sleeps between tries lie within 10 milliseconds and 5 minutes. It is called twice, so the two
  // pacers keep separate state.
  auto calculator = [] {
    return pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)), pacer::MaxSleep(std::chrono::minutes(5)),
                             pacer::DecayConstant(1));
  };
  f->pacer_ = fs::NewPacer(calculator());
  f->auth_pacer_ = fs::NewPacer(calculator());
  f->setRoot(root);
  f->features_.CaseInsensitive = false;
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.BucketBased = true;
  f->features_.BucketBasedRootOK = true;
  f->features_.Fill(f.get());
  if (!opt.TestMode.empty()) {
    // Trims white space at both ends. If there is nothing else, the first erase empties the string
    // and the second starts at npos + 1, which wraps to 0.
    std::string mode = opt.TestMode;
    mode.erase(0, mode.find_first_not_of(" \t\r\n"));
    mode.erase(mode.find_last_not_of(" \t\r\n") + 1);
    f->srv_->SetHeader(std::string(api::kTestModeHeader), mode);
    fs::Debugf(f.get(), "Setting test header \"%s: %s\"", std::string(api::kTestModeHeader), mode);
  }
  // Has to precede the first upload: getUploadBlock takes its tokens from the channel made here.
  f->fillBufferTokens();
  // Needs srv_ and auth_pacer_ in place, and comes before the lookups below, which use the API
  // root and token it sets.
  if (Error err = f->authorizeAccount(ctx)) return {nullptr, errors::Wrap(err, "failed to authorize account")};
  const api::AuthorizeAccountResponse info = f->info();
  // A key may be limited to one bucket, and then the root has to lie in it. The bucket's ID comes
  // with the authorisation, so caching it saves a listing.
  if (!f->rootBucket().empty() && !info.Allowed_.BucketID.empty()) {
    const std::string& allowed = info.Allowed_.BucketName;
    if (allowed.empty()) return {nullptr, errors::New("bucket that application key is restricted to no longer exists")};
    if (allowed != f->rootBucket()) {
      return {nullptr, errors::Errorf("you must use bucket %q with this application key", allowed)};
    }
    f->lister_.BucketCache().MarkOK(f->rootBucket());
    f->setBucketID(f->rootBucket(), info.Allowed_.BucketID);
  }
  // The root may name a file. For "bkt/dir/a.txt" the root moves to "bkt/dir" and "a.txt" is
  // looked up: if it is there, the parent stays as root, and if not, the old root is put back.
  // Another error fails the creation, as it leaves open which case applies.
  if (!f->rootBucket().empty() && !f->rootDirectory().empty()) {
    const std::string old_root = f->lister_.Root();
    size_t slash = old_root.rfind('/');
    std::string leaf = old_root.substr(slash + 1);
    f->setRoot(old_root.substr(0, slash));
    Result<fs::ObjectPtr> o = f->NewObject(Context(), leaf);
    if (o.ok()) return {f, fs::ErrorIsFile()};
    if (o.error() != fs::ErrorObjectNotFound()) return {nullptr, o.error()};
    f->setRoot(old_root);
  }
  return {f, Error()};
}

}  // namespace zorvex::backend::b2
