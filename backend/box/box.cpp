/*
 * Presents a Box account as a file system: a directory cache turns paths into folder ids, and
 * operations become REST calls on ids. The calls go through one pacer and share verdict, which
 * drops an expired token and decides on a retry. Files up to the upload cutoff are streamed in one
 * form; larger ones go through an upload session whose parts are sent in parallel and then
 * committed, or cancelled on failure. NewFs wires up the client, pacer, token source and cache
 * before it looks at the root, and starts the token renewer last.
 */
#include "backend/box/box.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/box/api/api.h"
#include "backend/box/box_internal.h"
#include "fs/accounting/accounting.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dircache/dircache.h"
#include "fs/dircache/idfs.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/rest/paced.h"
#include "fs/rest/rest.h"
#include "lib/concurrency/guarded.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/lookalike/lookalike.h"
#include "lib/pacer/calculators.h"
#include "lib/pacer/tokens.h"
#include "lib/strings/strings.h"

// The built-in OAuth client: build settings (CMake ZORVEX_BOX_BUILTIN_CLIENT_ID and
// ZORVEX_BOX_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_BOX_BUILTIN_CLIENT_ID
#define ZORVEX_BOX_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_BOX_BUILTIN_CLIENT_SECRET
#define ZORVEX_BOX_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::box {

namespace internal {
namespace {

// Keeps the defaults of Hosts unless the environment variable is set and not empty. Then the four
// addresses are derived from that one origin, which must not end in a slash because the paths
// added here begin with one.
Hosts initialHosts() {
  Hosts h;
  if (const char* v = std::getenv("ZORVEX_TEST_BOX_HOST"); v != nullptr && *v) {
    const std::string origin = v;
    h.api = origin + "/api/2.0";
    h.upload = origin + "/upload/api/2.0";
    h.auth_url = origin + "/oauth/authorize";
    h.token_url = origin + "/oauth/token";
  }
  return h;
}
// Filled once when the program starts, so a later change of the environment variable has no
// effect; SetHosts is the way to change it afterwards.
Guarded<Hosts> g_hosts{initialHosts()};
Guarded<Executor*> g_upload_executor{nullptr};

const lookalike::Substitution& names() {
  // Made on first use and not deleted, so it can still be used while other static objects are
  // being destroyed.
  static const lookalike::Substitution* s = new lookalike::Substitution({.reserved = "\\", .literal = true});
  return *s;
}

}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }

void SetUploadExecutorForTest(Executor* e) { g_upload_executor.Set(e); }

// A file system made earlier keeps its API root, since NewFs hands that to the client once, while
// uploads read their root again at each call. Set the hosts before NewFs for the two to agree.
void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

oauthutil::OAuthConfig OAuthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_BOX_BUILTIN_CLIENT_ID;
  // The secret is revealed on the first call and kept, whereas the hosts are read on each call, so
  // a SetHosts shows in the next configuration.
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_BOX_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  const Hosts h = GetHosts();
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::LocalRedirectURL);
  return c;
}

// Used on a name just before it goes into a request. listAll does the reverse on names that come
// back, so code above these calls deals with names as the user writes them.
std::string replaceReservedChars(std::string_view name) { return names().Replace(name); }

std::string restoreReservedChars(std::string_view name) {
  // Only a name holding a full-width form can change.
  if (name.find('\xEF') == std::string_view::npos) return std::string(name);
  // 0xEF is the first UTF-8 byte of U+F000 to U+FFFF, where the full-width forms lie. Finding it
  // shows only that one may be present, so the substitution still has to decide.
  return names().Restore(name);
}

// A 401 alone is not enough: there must be exactly one Www-Authenticate value and it must mention
// expired_token. No answer at all (null) counts as not expired.
bool isExpiredToken(const httpclient::Response* resp) {
  if (resp == nullptr || resp->status_code != 401) return false;
  const std::vector<std::string>* v = resp->header.Values("Www-Authenticate");
  return v != nullptr && v->size() == 1 && (*v)[0].find("expired_token") != std::string::npos;
}

// An expired token is worth another try because verdict has already dropped it by the time this is
// asked. 401 is not among the listed codes, so a refusal for another reason is not retried through
// them.
bool shouldRetry(const httpclient::Response* resp, const Error& err) {
  if (isExpiredToken(resp)) {
    fs::Debugf(nullptr, "Should retry: %v", err);
    return true;
  }
  static constexpr int kRetryCodes[] = {429, 500, 502, 503, 504, 509};
  return rest::ShouldRetryStatus(resp, err, kRetryCodes);
}

Error errorHandler(httpclient::Response& resp) {
  Error err(std::make_shared<api::Error>(rest::ErrorRecordOf(resp, &api::Error::Code, &api::Error::Status)));
  // A rate limit names its wait in whole seconds: the pacer's next sleep is that, whatever its own
  // rules (and cap) would have made it.
  if (resp.status_code == 429) {
    const std::string ra = resp.header.Get("Retry-After");
    // One to six plain digits are accepted, so stoll can neither throw nor overflow. "30" asks for
    // 30 seconds; a date, a signed number or "1234567" leaves the timing to the pacer.
    if (!ra.empty() && ra.size() <= 6 && std::all_of(ra.begin(), ra.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return pacer::RetryAfterError(std::move(err), std::chrono::seconds(std::stoll(ra)));
    }
  }
  return err;
}

std::string sha1Digest(std::span<const std::byte> data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha1(), nullptr);
  // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // The 20 bytes of a SHA-1 need 4 * ((20 + 2) / 3) + 1 = 29 characters, of which the returned
  // length, 28, is kept.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sum, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return "sha=" + out;
}

// The positive tests come first, so the division cannot meet a zero. A size of 100 with parts of
// 40 gives 99 / 40 = 2 and needs 3 parts. A size of 80 gives 79 / 40 = 1 and needs 2; the minus
// one keeps an exact multiple from asking for an extra part.
Error checkSessionFits(int64_t parts, int64_t part_size, int64_t size) {
  // parts - 1 whole parts and a last one of 1 to part_size bytes.
  if (parts >= 1 && part_size >= 1 && size >= 1 && (size - 1) / part_size == parts - 1) return Error();
  return errors::Errorf("upload session of %d parts of %d bytes does not fit a file of %d bytes", parts, part_size,
                        size);
}

}  // namespace internal

namespace {

using internal::replaceReservedChars;
using internal::restoreReservedChars;

// The service's id for the top folder, from which the directory cache starts.
constexpr const char* kRootID = "0";

// Every character of a name in lower case (the service compares names without regard to case,
// accented letters included); a name that is not valid UTF-8 only in its ASCII letters.
std::string lowerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  const auto len = static_cast<utf8proc_ssize_t>(name.size());
  for (utf8proc_ssize_t i = 0; i < len;) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p + i, len - i, &cp);
    // One invalid byte drops what was built so far, so a name is lowered wholly by one rule or
    // wholly by the other.
    if (n <= 0) return strings::ToLowerASCII(name);
    // A code point takes at most four bytes in UTF-8. Its lower form may differ in length from the
    // original, hence the append instead of a change in place.
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(utf8proc_encode_char(utf8proc_tolower(cp), buf)));
    i += n;
  }
  return out;
}

// Asks for the fields that Item holds. setMetaData needs the size, hash, times and link from the
// answer, and listAll drops an item whose item_status is missing.
rest::Values fieldsValue() { return rest::Values{{"fields", {std::string(api::kItemFieldList)}}}; }

// The caller's stream as a request body, not owned. The form's writer task reads it and may still
// be running when the call returns (an early answer): Detach waits for a read in progress and
// makes later reads fail, so the caller's stream is never touched once the upload has returned.
// With a known size, a stream that ends short of it or runs past it fails the body, so the
// service keeps nothing of it (the form's length is not announced, so it would store what came).
class BorrowedReader final : public io::Reader {
 public:
  BorrowedReader(io::Reader& in, int64_t size) : in_(&in), size_(size) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // Held while the source is being read, which is what makes Detach wait.
    std::lock_guard<std::mutex> l(mu_);
    if (in_ == nullptr) return {0, errors::New("upload already ended")};
    io::IoResult r = in_->Read(p);
    read_ += static_cast<int64_t>(r.n);
    // With a size of 10, a read that brings the count to 11 fails at once, as does an end of file
    // after 7 bytes; an end of file at exactly 10 passes. A negative size stands for an unknown
    // length and turns both tests off.
    if (size_ >= 0 && (read_ > size_ || (r.err == io::ErrEOF() && read_ != size_))) {
      return {r.n, errors::Errorf("upload source gave %d bytes where %d were expected", read_, size_)};
    }
    return r;
  }
  void Detach() {
    std::lock_guard<std::mutex> l(mu_);
    in_ = nullptr;
  }

 private:
  std::mutex mu_;
  // Null once detached. The mutex guards this pointer and the running count.
  io::Reader* in_;
  const int64_t size_;
  int64_t read_ = 0;
};

// A part's bytes as a request body, read from the start on each attempt, without a copy.
class PartReader final : public io::Reader {
 public:
  explicit PartReader(std::shared_ptr<const std::string> buf) : buf_(std::move(buf)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= buf_->size()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), buf_->size() - pos_);
    std::memcpy(p.data(), buf_->data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  // Shared ownership keeps the bytes alive for as long as a request body still refers to them.
  std::shared_ptr<const std::string> buf_;
  size_t pos_ = 0;
};

// The service's code of a refusal, or "".
std::string serviceCode(const Error& err) {
  // An error that holds no answer of the service, such as a broken connection, gives "", which
  // matches none of the codes that callers compare with.
  const api::Error* e = errors::As<api::Error>(err);
  return e ? e->Code : std::string();
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One file, addressed by its service id once that is known. An empty ID() makes upload and
// createUploadSession create a new file; with an id they send new content for the existing one.
// Metadata is loaded late and from const methods, so it is read and written under mu_.
class Object final : public dircache::IDObject<Object, Fs> {
 public:
  using IDObject::IDObject;

  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Fills the metadata from an item; an item that is no file gives ErrorNotAFile wrapped
  // "%q is %q" (the path and the type).
  Error setMetaData(const api::Item& item) const;
  Error readMetaData(const Context& ctx) const;
  std::string publicLink() const {
    std::lock_guard<std::mutex> l(mu_);
    return public_link_;
  }

 private:
  Error upload(const Context& ctx, io::Reader& in, const std::string& leaf, const std::string& dir_id, Time mod_time,
               int64_t size);
  Result<api::UploadSessionResponse> createUploadSession(const Context& ctx, const std::string& leaf,
                                                         const std::string& dir_id, int64_t size);
  Result<api::UploadPartResponse> uploadPart(const Context& ctx, const std::string& session_id, int64_t offset,
                                             int64_t total, const std::shared_ptr<const std::string>& buf,
                                             const accounting::WrapFn& wrap);
  Result<api::FolderItems> commitUpload(const Context& ctx, const std::string& session_id,
                                        const std::vector<api::Part>& parts, Time mod_time,
                                        const std::string& sha1_digest);
  Error abortUpload(const Context& ctx, const std::string& session_id);
  Error uploadMultipart(const Context& ctx, io::Reader& in, const std::string& leaf, const std::string& dir_id,
                        int64_t size, Time mod_time);

  // Beside the common metadata, under its lock.
  mutable std::string public_link_;
  // The hash as the service sent it, empty when it sent none.
  mutable std::string sha1_;
};
using ObjectRef = std::shared_ptr<Object>;

using ListAllFn = std::function<bool(const api::Item&)>;

// Connects the file system interfaces to the service. Generic steps such as mkdir, purgeDir,
// dirMove and createObject are inherited and work through the hooks defined here, mainly listAll
// and CreateDir, so these carry the rules about names and item states.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::DirCacheFlusher,
                 public fs::PublicLinker,
                 public fs::PutUncheckeder,
                 public fs::PutStreamer,
                 public dircache::IDLister<Fs, api::Item, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  // Stores the texts and options and nothing else. The client, pacer, token source, upload tokens
  // and directory cache are still null and must be set, as NewFs and makeFs do, before an
  // operation is called.
  Fs(std::string name, std::string root, Options opt)
      : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::SHA1); }
  std::string Name() const override { return name_; }
  // Times are sent through FormatTime in whole seconds, so a finer difference would be lost on
  // upload.
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("box root '%s'", root_); }
  // A root of "a/b" gives "a/b/" and the empty root gives "", so a full path never gains a leading
  // slash here.
  std::string rootSlash() const { return root_.empty() ? std::string() : root_ + "/"; }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override {
    return listEntries(ctx, dir);
  }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  void DirCacheFlush() override { dir_cache_->ResetRoot(); }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;

  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // The retry decision of one answer; an expired token is dropped first, so the next try
  // fetches a new one.
  pacer::PacedResult verdict(const httpclient::Response* resp, Error err) {
    if (internal::isExpiredToken(resp) && ts_) ts_->Invalidate();
    const bool retry = internal::shouldRetry(resp, err);
    return {retry, std::move(err)};
  }

  // verdict as the rule of a paced call.
  auto verdictOf() {
    // The rule holds a plain this, so it is made for a single call and must not outlive the Fs.
    return [this](rest::CallResult& r) { return verdict(r.resp.get(), std::move(r.err)); };
  }

  // One JSON call through the pacer (tried once when once is set). request: an encoded body or
  // nullptr; result: the decoded answer or nullptr.
  template <class R>
  Error call(const Context& ctx, rest::Opts& opts, const jsonw::OrderedJson* request, R* result, bool once = false) {
    return rest::PacedJSON(ctx, *pacer_, *srv_, opts, request, result, verdictOf(), once);
  }
  Error callNoBody(const Context& ctx, rest::Opts& opts) {
    // This changes the caller's opts, which should not be used again for a call whose answer is
    // wanted.
    opts.NoResponse = true;
    return rest::PacedJSON(ctx, *pacer_, *srv_, opts, nullptr, nullptr, verdictOf());
  }

  // The directory steps' hooks.
  Result<bool> listAll(const Context& ctx, const std::string& dir_id, bool directories_only, bool files_only,
                       const ListAllFn& fn);
  static bool itemIsDir(const api::Item& item) { return item.Type == "folder"; }

  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  Result<api::Item> move(const Context& ctx, const std::string& endpoint, const std::string& id,
                         const std::string& leaf, const std::string& dir_id);
  Error deleteObject(const Context& ctx, const std::string& id);

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  std::shared_ptr<oauthutil::TokenSource> ts_;
  // Limits how many parts are being sent at once over all session uploads that share it. A token
  // taken for a part has to be put back exactly once, whether or not the part's task ran.
  std::shared_ptr<pacer::TokenDispenser> upload_token_;
  std::unique_ptr<dircache::DirCache> dir_cache_;
  // Last, so it is stopped before anything its refresh function uses goes.
  std::shared_ptr<oauthutil::Renew> renew_;
};

// ---- directories ----

Result<bool> Fs::listAll(const Context& ctx, const std::string& dir_id, bool directories_only, bool files_only,
                         const ListAllFn& fn) {
  // Paged by marker: the service refuses offsets above 10,000, so a larger folder would list
  // only in part.
  std::string marker;
  int64_t pages = 0;
  // One page for each round. The result is true as soon as fn returns true, false after a page
  // without a next marker, and an error otherwise, in which case fn may already have seen the
  // items of earlier pages.
  for (;;) {
    rest::Opts opts{.Method = "GET", .Path = "/folders/" + dir_id + "/items"};
    opts.Parameters = fieldsValue();
    opts.Parameters["limit"] = {"1000"};
    opts.Parameters["usemarker"] = {"true"};
    if (!marker.empty()) opts.Parameters["marker"] = {marker};
    // Made new for each page because the reader appends to Entries; a reused record could show
    // earlier items to fn again.
    api::FolderItems page;
    // Pages are long: decoded from the text without a document tree.
    Error err = rest::PacedDecoded(ctx, *pacer_, *srv_, opts, &page, api::DecodeFolderItems, verdictOf());
    if (err) return errors::Wrap(err, "couldn't list files");
    for (api::Item& item : page.Entries) {
      if (item.Type == "folder") {
        if (files_only) continue;
      } else if (item.Type == "file") {
        if (directories_only) continue;
      } else {
        fs::Debugf(this, "Ignoring %q - unknown type %q", item.Name, item.Type);
        continue;
      }
      if (item.ItemStatus != "active") continue;
      // Restored before fn sees the item, so that a caller looking for a name compares it in the
      // user's form.
      item.Name = restoreReservedChars(item.Name);
      if (fn(item)) return true;
    }
    ++pages;
    if (page.NextMarker.empty()) return false;
    // A page that moves nothing forward would be asked for again and again.
    if (page.NextMarker == marker) {
      return errors::Errorf("couldn't list files: page %d gave its own marker %q again", pages, marker);
    }
    marker = page.NextMarker;
  }
}

// The parent is given by id and just the last path element by name, so no path is sent. The
// returned id is what the directory cache needs for the step below this folder.
Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  rest::Opts opts{.Method = "POST", .Path = "/folders"};
  opts.Parameters = fieldsValue();
  const jsonw::OrderedJson body = api::ToJSON(api::CreateFolder{replaceReservedChars(leaf), {parent_id}});
  api::Item info;
  if (Error err = call(ctx, opts, &body, &info)) return err;
  return info.ID;
}

Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  // The service refuses to remove a folder that is not empty unless asked to recurse.
  return purgeDir(ctx, dir, [&](const std::string& dir_id) -> Error {
    rest::Opts opts{.Method = "DELETE", .Path = "/folders/" + dir_id};
    // Rmdir passes check as true and leaves the test for emptiness to the service. As no separate
    // listing is made, a file added just before the removal still makes it fail. Purge passes
    // false and takes the contents along.
    opts.Parameters["recursive"] = {check ? "false" : "true"};
    if (Error err = callNoBody(ctx, opts)) return errors::Wrap(err, "rmdir failed");
    return Error();
  });
}

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  // The request below needs the id of the source, which an object that has not been loaded may
  // lack.
  ZX_RETURN_IF_ERROR(s->readMetaData(ctx));
  // The source may belong to a file system with another root, so its full path is built from its
  // own root and not from this one.
  auto* sf = dynamic_cast<Fs*>(s->Fs().get());
  const std::string src_path = (sf ? sf->rootSlash() : std::string()) + s->Remote();
  const std::string dst_path = rootSlash() + remote;
  // Compares whole paths: "Docs/A.txt" and "docs/a.TXT" name one file to the service, so a copy
  // between them would have itself as its destination.
  if (lowerName(src_path) == lowerName(dst_path)) {
    return errors::Errorf("can't copy %q -> %q as are same name when lowercase", src_path, dst_path);
  }
  ZX_ASSIGN_OR_RETURN(Created dst, createObject(ctx, remote));
  rest::Opts opts{.Method = "POST", .Path = "/files/" + s->ID() + "/copy"};
  opts.Parameters = fieldsValue();
  const jsonw::OrderedJson body = api::ToJSON(api::CopyFile{replaceReservedChars(dst.leaf), {dst.dir_id}});
  api::Item info;
  if (Error err = call(ctx, opts, &body, &info)) {
    // The service never copies onto a taken name: the transfer copies by download and upload.
    if (serviceCode(err) == "item_name_in_use") {
      fs::Debugf(src, "Can't copy - destination name is in use: %v", err);
      return fs::ErrorCantCopy();
    }
    return err;
  }
  // The answer describes the new file, so its id, size, hash and times are taken from it without
  // another request.
  ZX_RETURN_IF_ERROR(dst.o->setMetaData(info));
  return fs::ObjectPtr(dst.o);
}

// Renames and changes the parent in one request. endpoint is "/files/" or "/folders/", with the
// slash at its end because the id is appended directly. Name and parent are both sent even when
// one of them stays the same.
Result<api::Item> Fs::move(const Context& ctx, const std::string& endpoint, const std::string& id,
                           const std::string& leaf, const std::string& dir_id) {
  rest::Opts opts{.Method = "PUT", .Path = endpoint + id};
  opts.Parameters = fieldsValue();
  const jsonw::OrderedJson body = api::ToJSON(api::UpdateFileMove{replaceReservedChars(leaf), {dir_id}});
  api::Item info;
  if (Error err = call(ctx, opts, &body, &info)) return err;
  return info;
}

// The source object is left as it was and still carries the old path; the object returned here is
// the one that describes the moved file.
Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_ASSIGN_OR_RETURN(Created dst, createObject(ctx, remote));
  Result<api::Item> info = move(ctx, "/files/", s->ID(), dst.leaf, dst.dir_id);
  if (!info.ok()) {
    // As for Copy: a taken name is never replaced by the service.
    if (serviceCode(info.error()) == "item_name_in_use") {
      fs::Debugf(src, "Can't move - destination name is in use: %v", info.error());
      return fs::ErrorCantMove();
    }
    return info.error();
  }
  ZX_RETURN_IF_ERROR(dst.o->setMetaData(*info));
  return fs::ObjectPtr(dst.o);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  // The inherited step works out the ids on both sides and the lambda sends the single request.
  // Just its error is passed on, as the moved folder's record is not needed.
  return dirMove(ctx, src_fs, src_remote, dst_remote, kRootID, [&](Fs&, const dircache::DirMoveIDs& ids) {
    return move(ctx, "/folders/", ids.src_id, ids.dst_leaf, ids.dst_directory_id).error();
  });
}

Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  // Tries remote as a folder first and turns to a file when that lookup fails for whatever reason.
  // A root that cannot be found counts as a missing folder, and false keeps the lookups from
  // creating anything.
  Result<std::string> dir_id = dir_cache_->FindRoot(ctx, false)
                                   ? Result<std::string>(fs::ErrorDirNotFound())
                                   : dir_cache_->FindDir(ctx, remote, false);
  rest::Opts opts{.Method = "PUT"};
  if (dir_id.ok()) {
    fs::Debugf(this, "attempting to share directory '%s'", remote);
    opts.Path = "/folders/" + *dir_id;
  } else {
    fs::Debugf(this, "attempting to share single file '%s'", remote);
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    // A file that already has a link gives it back without a request. For a folder the request is
    // made each time, as no link is kept for it.
    if (std::string link = o->publicLink(); !link.empty()) return link;
    opts.Path = "/files/" + o->ID();
  }
  opts.Parameters = fieldsValue();
  // With both fields empty the body holds an empty shared_link object, which leaves the address
  // and the access level to the service.
  const jsonw::OrderedJson body = api::ToJSON(api::CreateSharedLink{});
  api::Item info;
  if (Error err = call(ctx, opts, &body, &info)) return err;
  return info.Link.URL;
}

// ---- objects ----

Error Fs::deleteObject(const Context& ctx, const std::string& id) {
  rest::Opts opts{.Method = "DELETE", .Path = "/files/" + id};
  return callNoBody(ctx, opts);
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  // An existing file is updated in place and so keeps its object and id. Only a plain "not found"
  // leads to a new file; another lookup error is returned, because it does not show that the name
  // is free.
  Result<ObjectRef> existing = newObjectWithInfo(ctx, src->Remote(), nullptr);
  if (existing.ok()) {
    if (Error err = (*existing)->Update(ctx, in, src, options)) return err;
    return fs::ObjectPtr(*existing);
  }
  if (existing.error() == fs::ErrorObjectNotFound()) return PutUnchecked(ctx, in, src, options);
  return existing.error();
}

// Skips the lookup that Put makes: the new object has no id yet, so Update sends it as a new file.
// The caller has to know that the name is not taken.
Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions& options) {
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, src->Remote()));
  if (Error err = c.o->Update(ctx, in, src, options)) return err;
  return fs::ObjectPtr(c.o);
}

// The type is tested before anything is stored, so a folder leaves the object unchanged. The
// fields change together under one lock, so a reader cannot meet a new size with an old hash.
// Storing the id also turns the next Update from creating a file into replacing its content.
Error Object::setMetaData(const api::Item& item) const {
  if (item.Type != "file") return errors::Wrapf(fs::ErrorNotAFile(), "%q is %q", remote_, item.Type);
  std::lock_guard<std::mutex> l(mu_);
  has_meta_ = true;
  size_ = item.Bytes();
  sha1_ = item.SHA1;
  mod_time_ = item.ModTime();
  id_ = item.ID;
  public_link_ = item.Link.URL;
  return Error();
}

Error Object::readMetaData(const Context& ctx) const {
  {
    // The lock is let go before the request, so readers do not wait for the network. Two threads
    // may both find nothing and both ask; setMetaData then stores each answer whole.
    std::lock_guard<std::mutex> l(mu_);
    if (has_meta_) return Error();
  }
  Result<api::Item> item = fs_->readMetaDataForPath(ctx, remote_);
  if (!item.ok()) {
    const std::string code = serviceCode(item.error());
    // Both codes mean that no live file is at this path, and Put relies on this one error to go on
    // and create it.
    if (code == "not_found" || code == "trashed") return fs::ErrorObjectNotFound();
    return item.error();
  }
  return setMetaData(*item);
}

Result<std::string> Object::Hash(const Context&, hash::Type type) {
  if (type != hash::SHA1) return hash::ErrUnsupported();
  std::lock_guard<std::mutex> l(mu_);
  return sha1_;
}

// Takes the metadata over from the answer, so the time kept here is the one the service stored, in
// whole seconds, and not the finer t.
Error Object::SetModTime(const Context& ctx, Time t) {
  rest::Opts opts{.Method = "PUT", .Path = "/files/" + ID()};
  opts.Parameters = fieldsValue();
  const jsonw::OrderedJson body = api::ToJSON(api::UpdateFileModTime{t});
  api::Item info;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, opts, &body, &info));
  return setMetaData(info);
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  const std::string id = ID();
  if (id.empty()) return errors::New("can't download - no id");
  int64_t size;
  {
    // Copied once under the lock, so the range steps below work with a single size even if an
    // update changes it meanwhile.
    std::lock_guard<std::mutex> l(mu_);
    size = size_;
  }
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, size);
  // Nothing to read (a seek to the end, a range that selects nothing): the service would refuse
  // the range.
  if (const fs::OpenRange r = fs::DecodeOpenOptions(options, size, remote_);
      r.ranged && (r.limit == 0 || (size >= 0 && r.offset >= size))) {
    // With a size of 100 a start at 100 ends here, as does a limit of 0, while a start at 99 is
    // still sent and yields one byte. A negative size skips the comparison with the end.
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  rest::Opts opts{.Method = "GET", .Path = "/files/" + id + "/content", .Options = options};
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp,
                      rest::PacedResponse(ctx, *fs_->pacer_, *fs_->srv_, opts, fs_->verdictOf()));
  // The body passes to the caller, who reads and closes it; the headers are dropped here.
  return fs::ReadCloserPtr(std::move(resp->body));
}

Error Object::Remove(const Context& ctx) { return fs_->deleteObject(ctx, ID()); }

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  // An upload can outlast an access token, so the renewer runs alongside it. The guard below stops
  // it again on each way out, early errors included.
  fs_->renew_->Start();
  struct Stop {
    oauthutil::Renew& r;
    ~Stop() { r.Stop(); }
  } stop{*fs_->renew_};
  const int64_t size = src->Size();
  const Time mod_time = src->ModTime(ctx);
  // true lets missing parent folders be created. This comes before the choice of method because
  // both ways need the folder id and the leaf.
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, fs_->dir_cache_->FindRootAndPath(ctx, remote_, true));
  // A negative (unknown) size is below the cutoff and goes as a single form, since a session has
  // to announce the size when it is created. A size equal to the cutoff is sent as one form too.
  if (size > fs_->opt_.UploadCutoff.value()) {
    return uploadMultipart(ctx, in, where.leaf, where.directory_id, size, mod_time);
  }
  return upload(ctx, in, where.leaf, where.directory_id, mod_time, size);
}

Error Object::upload(const Context& ctx, io::Reader& in, const std::string& leaf, const std::string& dir_id,
                     Time mod_time, int64_t size) {
  const std::string name = replaceReservedChars(leaf);
  const jsonw::OrderedJson attributes = api::ToJSON(api::UploadFile{name, {dir_id}, mod_time, mod_time});
  const std::string id = ID();
  auto body = std::make_shared<BorrowedReader>(in, size);
  // Declared after body, so it runs before that reference is released, and it runs before the
  // function hands in back to its caller. Without it the form's writer could go on reading a
  // stream that is gone.
  struct Detach {
    BorrowedReader& r;
    ~Detach() { r.Detach(); }
  } detach{*body};
  rest::Opts opts{.Method = "POST",
                  .Path = id.empty() ? std::string("/files/content") : "/files/" + id + "/content",
                  .RootURL = internal::GetHosts().upload,
                  .Body = body,
                  .MultipartMetadataName = "attributes",
                  .MultipartContentName = "contents",
                  .MultipartFileName = name};
  api::FolderItems result;
  // The first try has used up part or all of the stream, and it cannot be wound back, so there is
  // no second one.
  ZX_RETURN_IF_ERROR(fs_->call(ctx, opts, &attributes, &result, /*once=*/true));
  // One file was sent, so exactly one entry has to come back; its id and hash become those of this
  // object.
  if (result.TotalCount != 1 || result.Entries.size() != 1) {
    return errors::Errorf("failed to upload %v - not sure why", remote_);
  }
  return setMetaData(result.Entries[0]);
}

// ---- upload sessions ----

Result<api::UploadSessionResponse> Object::createUploadSession(const Context& ctx, const std::string& leaf,
                                                               const std::string& dir_id, int64_t size) {
  const std::string id = ID();
  api::UploadSessionRequest req{.FileSize = size};
  rest::Opts opts{.Method = "POST", .RootURL = internal::GetHosts().upload};
  // With an id the new content is for that file and the size is enough. Without one the folder and
  // name are needed as well; ToJSON leaves them out when they are empty.
  if (!id.empty()) {
    opts.Path = "/files/" + id + "/upload_sessions";
  } else {
    opts.Path = "/files/upload_sessions";
    req.FolderID = dir_id;
    req.FileName = replaceReservedChars(leaf);
  }
  const jsonw::OrderedJson body = api::ToJSON(req);
  api::UploadSessionResponse session;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, opts, &body, &session));
  return session;
}

// Sends one part and repeats it through the pacer. total is the size of the whole file in bytes
// here, not the number of parts that uploadMultipart calls by the same name.
Result<api::UploadPartResponse> Object::uploadPart(const Context& ctx, const std::string& session_id, int64_t offset,
                                                   int64_t total, const std::shared_ptr<const std::string>& buf,
                                                   const accounting::WrapFn& wrap) {
  // Worked out once outside the retries, as the bytes are the same for each try.
  const std::string digest = internal::sha1Digest(std::as_bytes(std::span(buf->data(), buf->size())));
  const int64_t n = static_cast<int64_t>(buf->size());
  api::UploadPartResponse result;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    // opts keeps a pointer to this variable, so it has to live until CallJSON returns.
    int64_t length = n;
    // Built anew for each try so that a fresh PartReader starts at byte 0. The range includes its
    // last byte: offset 8000 with 4000 bytes of a 20000 byte file gives "bytes 8000-11999/20000".
    rest::Opts opts{.Method = "PUT",
                    .Path = "/files/upload_sessions/" + session_id,
                    .RootURL = internal::GetHosts().upload,
                    .Body = wrap(std::make_shared<PartReader>(buf)),
                    .ContentType = "application/octet-stream",
                    .ContentLength = &length,
                    .ContentRange = gofmt::Sprintf("bytes %d-%d/%d", offset, offset + n - 1, total),
                    .ExtraHeaders = {{"Digest", digest}}};
    // Cleared so that nothing from an answer of an earlier try remains in the result.
    result = {};
    rest::CallResult r = fs_->srv_->CallJSON(ctx, &opts, nullptr, &result);
    return fs_->verdict(r.resp.get(), std::move(r.err));
  });
  if (err) return err;
  return result;
}

// Retries on two levels. The pacer repeats a failed request within one try, while the loop waits
// between tries as long as the service answers 202 or parts_mismatch. A limit of zero or less
// sends nothing and ends in the "too many tries" error.
Result<api::FolderItems> Object::commitUpload(const Context& ctx, const std::string& session_id,
                                              const std::vector<api::Part>& parts, Time mod_time,
                                              const std::string& sha1_digest) {
  const jsonw::OrderedJson body = api::ToJSON(api::CommitUpload{parts, {mod_time, mod_time}});
  rest::Opts opts{.Method = "POST",
                  .Path = "/files/upload_sessions/" + session_id + "/commit",
                  .RootURL = internal::GetHosts().upload,
                  .ExtraHeaders = {{"Digest", sha1_digest}}};
  const int64_t retries = fs_->opt_.CommitRetries;
  std::string kept;
  bool committed = false;
  for (int64_t tries = 1; tries <= retries; tries++) {
    std::unique_ptr<httpclient::Response> resp;
    Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      rest::CallResult r = fs_->srv_->CallJSON(ctx, &opts, &body, nullptr);
      if (r.err) return fs_->verdict(r.resp.get(), std::move(r.err));
      // The body is read within the paced call, so an answer that breaks off midway goes through
      // the same retry decision as a failed request.
      Result<std::string> text = rest::ReadBody(*r.resp);
      if (!text.ok()) return fs_->verdict(r.resp.get(), text.error());
      kept = std::move(*text);
      resp = std::move(r.resp);
      return {false, Error()};
    });
    // The pause unless a 202 answer names its own. It is set again on each try, so an earlier
    // Retry-After does not carry over.
    std::chrono::seconds wait(10);
    std::string why;
    if (err) {
      // This one refusal is waited out like an unfinished commit; any other error ends the upload.
      if (serviceCode(err) != "parts_mismatch") return err;
      why = err.Message();
    } else if (resp->status_code == 200 || resp->status_code == 201) {
      committed = true;
      break;
    } else if (resp->status_code == 202) {
      why = "not ready yet";
      if (const std::string ra = resp->header.Get("Retry-After"); !ra.empty()) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it, so an old value would look like a
        // failure.
        errno = 0;
        const long long secs = std::strtoll(ra.c_str(), &end, 10);
        // Refuses text without digits, trailing characters, overflow and negative numbers: "5"
        // waits five seconds, while "5s" is logged and keeps the ten. A plain 0 is accepted and
        // means no pause.
        if (end == ra.c_str() || *end != '\0' || errno != 0 || secs < 0) {
          fs::Debugf(this, "Couldn't decode Retry-After header %q: %v", ra,
                     gofmt::Sprintf("strconv.Atoi: parsing %q: invalid syntax", ra));
        } else {
          wait = std::chrono::seconds(secs);
        }
      }
    } else {
      return errors::Errorf("unknown HTTP status return %q (%d)", resp->status, resp->status_code);
    }
    fs::Debugf(this, "commit multipart upload failed %d/%d - trying again in %d seconds (%s)", tries, retries,
               static_cast<int64_t>(wait.count()), why);
    // An error from the wait, such as a cancelled upload, ends the commit without another try.
    ZX_RETURN_IF_ERROR(ctx.SleepFor(wait));
  }
  if (!committed) {
    return errors::New("too many tries to commit multipart upload - increase --box-commit-retries (commit_retries)");
  }
  api::FolderItems result;
  // Parsed without exceptions; bad text gives a discarded value, which is turned into a throw
  // below so that broken JSON and values of the wrong kind end in the same error with the body
  // shown.
  jsonw::Json j = jsonw::Json::parse(kept, nullptr, false);
  try {
    if (j.is_discarded()) throw std::invalid_argument("invalid character in commit response");
    j.get_to(result);
  } catch (const std::exception& e) {
    return errors::Wrapf(errors::New(std::string("json: ") + e.what()), "couldn't decode commit response: %q", kept);
  }
  return result;
}

Error Object::abortUpload(const Context& ctx, const std::string& session_id) {
  rest::Opts opts{.Method = "DELETE",
                  .Path = "/files/upload_sessions/" + session_id,
                  .RootURL = internal::GetHosts().upload};
  return fs_->callNoBody(ctx, opts);
}

// Reads the source in order on the calling thread, cuts it into parts and sends these from tasks
// running in parallel. The tasks refer to locals of this function, so the group must be waited for
// before any of them goes. The commit is sent only after all parts have succeeded.
Error Object::uploadMultipart(const Context& ctx, io::Reader& in, const std::string& leaf, const std::string& dir_id,
                              int64_t size, Time mod_time) {
  Result<api::UploadSessionResponse> created = createUploadSession(ctx, leaf, dir_id, size);
  if (!created.ok()) return errors::Wrap(created.error(), "multipart upload create session failed");
  const api::UploadSessionResponse session = std::move(*created);
  const int64_t total = session.TotalParts;
  const int64_t part_size = session.PartSize;
  fs::Debugf(this, "Multipart upload session started for %d parts of size %v", total,
             fs::SizeSuffix(part_size).String());
  // From here on every failure cancels the session first. The cancel runs under a context of its
  // own, so an upload stopped by its caller still leaves no session behind.
  auto fail = [&](Error err) -> Error {
    fs::Debugf(this, "Cancelling multipart upload: %v", err);
    // A failed cancel is logged and not returned, so the caller gets the error that stopped the
    // upload.
    if (Error aerr = abortUpload(Context(), session.ID)) fs::Logf(this, "Failed to cancel multipart upload: %v", aerr);
    return err;
  };
  // A session whose parts do not cover the file would send a wrong file or none.
  if (Error err = internal::checkSessionFits(total, part_size, size)) return fail(err);

  // The stream without its accounting: buffering is not counted, each part is as it is sent.
  auto [bare, wrap] = accounting::UnWrap(std::shared_ptr<io::Reader>(std::shared_ptr<void>(), &in));
  // Hashes the whole file for the commit, apart from the digest of each part. SHA-1 depends on the
  // order of the bytes, so only the reading thread feeds it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> whole(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(whole.get(), EVP_sha1(), nullptr);
  // Sized in advance so that tasks can write by index without the storage moving. This has to
  // follow checkSessionFits, which ensures that total is at least 1; a negative one would become a
  // huge count here.
  std::vector<api::Part> parts(static_cast<size_t>(total));
  std::mutex slot_mu;
  Error slot;  // the first failing part's error
  // Belongs to the calling thread and needs no lock, unlike slot, which the tasks write.
  Error failure;
  {
    TaskGroup group(Context(), 0, internal::g_upload_executor.Get());
    // Parts handed to the group and parts whose task ran: a task the system gave no thread is
    // dropped with its upload token, which goes back here.
    int64_t handed = 0;
    // Atomic because tasks add to it from their own threads; handed is touched by this thread
    // alone.
    std::atomic<int64_t> ran{0};
    int64_t remaining = size;
    int64_t offset = 0;
    for (int64_t i = 0; i < total; i++) {
      {
        // Looked at before each part, so a failed part stops the reading early. Parts already
        // handed over still run to their end.
        std::lock_guard<std::mutex> l(slot_mu);
        if (slot) {
          failure = slot;
          break;
        }
      }
      if (group.ctx().Err()) break;  // no thread for a part: Wait gives the reason
      // The last part takes what is left: 100 bytes in parts of 40 are sent as 40, 40 and 20.
      const int64_t n = std::min(remaining, part_size);
      auto buf = std::make_shared<std::string>(static_cast<size_t>(n), '\0');
      // A source that ends before n bytes is an error, as the session was opened for the full
      // size.
      io::IoResult r = io::ReadFull(*bare, std::as_writable_bytes(std::span(buf->data(), buf->size())));
      if (r.err) {
        failure = errors::Wrap(r.err, "multipart upload failed to read source");
        break;
      }
      EVP_DigestUpdate(whole.get(), buf->data(), buf->size());
      // Waiting here holds back the reading, so besides the parts that own a token this upload
      // keeps just one more in memory. handed is raised after the token is obtained, so a failed
      // wait leaves nothing to give back.
      if (Error err = fs_->upload_token_->Get(ctx)) {
        failure = err;
        break;
      }
      std::shared_ptr<const std::string> piece = std::move(buf);
      handed++;
      // piece, i and offset are copied because the loop moves on while the task runs. What is
      // captured by reference stays valid because Wait below comes before the end of these locals.
      group.Go([this, &ctx, &session, &parts, &slot_mu, &slot, &ran, piece, i, offset, total, size, part_size,
                wrap = wrap](const Context&) -> Error {
        // Counted before any work: from here on the task itself is responsible for returning its
        // token.
        ran++;
        fs::Debugf(this, "Uploading part %d/%d offset %v/%v part size %v", i + 1, total,
                   fs::SizeSuffix(offset).String(), fs::SizeSuffix(size).String(), fs::SizeSuffix(part_size).String());
        Result<api::UploadPartResponse> r = uploadPart(ctx, session.ID, offset, size, piece, wrap);
        // Returned before the result is looked at, so a failed part frees its token too.
        fs_->upload_token_->Put();
        if (!r.ok()) {
          std::lock_guard<std::mutex> l(slot_mu);
          if (!slot) slot = errors::Wrap(r.error(), "multipart upload failed to upload part");
        } else {
          // Each task writes its own element, so no lock is needed and the list ends up in file
          // order whatever order the parts finish in.
          parts[static_cast<size_t>(i)] = r->Part_;
        }
        // A failed part is reported through slot, which leaves the group's own error for tasks
        // that could not be started.
        return Error();
      });
      // After a short last part this falls below zero (20 - 40 = -20), but the loop is over by
      // then and the value is not used again.
      remaining -= part_size;
      offset += part_size;
    }
    // Wait is called even after a failure, since tasks may still be using the locals. An error
    // found earlier takes precedence over the group's.
    if (Error err = group.Wait(); err && !failure) failure = errors::Wrap(err, "multipart upload failed to upload part");
    // With 5 parts handed over and 3 tasks run, two tokens are returned here. The count is final
    // only once Wait has returned.
    for (int64_t k = ran.load(); k < handed; k++) fs_->upload_token_->Put();
  }
  if (!failure) {
    // A part may fail after the loop last looked at slot, so it is read once more; otherwise a
    // commit could be sent with an empty part record.
    std::lock_guard<std::mutex> l(slot_mu);
    failure = slot;
  }
  if (failure) return fail(failure);

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  EVP_DigestFinal_ex(whole.get(), sum, &sum_len);
  // Sized by the same rule as in sha1Digest: 29 characters for the 20 bytes, cut to 28.
  std::string b64(4 * ((sum_len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sum, sum_len)));
  Result<api::FolderItems> result = commitUpload(ctx, session.ID, parts, mod_time, "sha=" + b64);
  if (!result.ok()) return fail(errors::Wrap(result.error(), "multipart upload failed to finalize"));
  if (result->TotalCount != 1 || result->Entries.size() != 1) {
    return fail(errors::Errorf("multipart upload failed %v - not sure why", remote_));
  }
  return setMetaData(result->Entries[0]);
}

// ---- set-up ----

FsRef makeFs(const std::string& name, const std::string& root, const FsRef& like) {
  // Client, pacer, token source and upload tokens are shared with like, so their limits hold for
  // both. The directory cache is new because it belongs to one root. No renewer is started here;
  // NewFs does that for the file system it settles on.
  auto f = std::make_shared<Fs>(name, root, like->opt_);
  f->srv_ = like->srv_;
  f->pacer_ = like->pacer_;
  f->ts_ = like->ts_;
  f->upload_token_ = like->upload_token_;
  f->features_.CaseInsensitive = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  f->dir_cache_ = std::make_unique<dircache::DirCache>(root, kRootID, *f);
  return f;
}

// The renewer lists the first page of the top folder, which refreshes the token.
void startRenewer(Fs& f) {
  Fs* self = &f;  // the renewer is a member of f and is stopped before f goes
  f.renew_ = oauthutil::NewRenew(f.String(), f.ts_, [self](const Context& ctx) -> Error {
    // Returning true at the first item ends the listing there. The items do not matter, so just
    // the error of the call is passed on.
    return self->listAll(ctx, kRootID, false, false, [](const api::Item&) { return true; }).error();
  });
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  constexpr int64_t kMinUploadCutoff = 50000000;
  // A cutoff equal to the minimum passes. The default of 50 << 20 is 52,428,800 bytes and so lies
  // above the 50,000,000 required here.
  if (opt.UploadCutoff.value() < kMinUploadCutoff) {
    return {nullptr, errors::Errorf("box: upload cutoff (%v) must be greater than equal to %v",
                                    opt.UploadCutoff.String(), fs::SizeSuffix(kMinUploadCutoff).String())};
  }
  // Slashes at both ends are stripped below: "/a/b/" becomes "a/b" and "///" becomes the empty
  // root.
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();
  const oauthutil::OAuthConfig config = internal::OAuthConfig();
  if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure Box")};
  Result<oauthutil::AuthClient> client = oauthutil::NewClient(name, m, config);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure Box")};

  auto f = std::make_shared<Fs>(name, root, opt);
  f->srv_ = rest::NewClient(client->client);
  // The handler turns failed answers into api::Error values; without it serviceCode would find no
  // code, and a missing file could not be told from other failures.
  f->srv_->SetRoot(internal::GetHosts().api).SetErrorHandler(internal::errorHandler);
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  f->ts_ = client->ts;
  // One token for each configured transfer, shared by all uploads of this remote and not given to
  // each file anew.
  f->upload_token_ = std::make_shared<pacer::TokenDispenser>(fs::GetConfig()->Transfers);
  f->features_.CaseInsensitive = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  // Has to exist before rootOrFile below, which looks paths up through it.
  f->dir_cache_ = std::make_unique<dircache::DirCache>(root, kRootID, *f);

  // The root may name a file: then the remote is its parent.
  auto [chosen, err] = Fs::rootOrFile(ctx, f, root, [&](const std::string& dir) { return makeFs(name, dir, f); });
  // Started last and only for the file system that is returned, since its refresh lists a folder
  // and needs everything set above. Nothing is started when none was chosen.
  if (chosen) startRenewer(*chosen);
  return {chosen, err};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::ConfigOrExit(ctx, "box", name, *m, internal::OAuthConfig());
}

fs::RegInfo* Register() {
  // The static makes the registration run once; later calls give the same entry back.
  static fs::RegInfo* info = [] {
    // Blank means the built-in client only when the build has one.
    const bool builtin = !internal::OAuthConfig().ClientID.empty();
    return fs::Register({
        .Name = "box",
        .Description = "Box",
        .NewFs = NewFs,
        .Config = Config,
        .Options = oauthutil::WithClientOptions(
            {.id = "Box App Client Id.", .secret = "Box App Client Secret"}, builtin,
            {
                {.Name = "upload_cutoff",
                 .Help = "Cutoff for switching to multipart upload (>= 50MB).",
                 .Default = fs::SizeSuffix(50LL << 20),
                 .Advanced = true},
                {.Name = "commit_retries",
                 .Help = "Max number of times to try committing a multipart file.",
                 .Default = 100,
                 .Advanced = true},
            }),
    });
  }();
  return info;
}

}  // namespace zorvex::backend::box
