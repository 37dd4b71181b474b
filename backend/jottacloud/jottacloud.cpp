/*
 * Exposes a Jottacloud account as a remote filesystem over two HTTP services that share one OAuth
 * client: an XML file service for listing, download, copy, move, delete and share links, and a
 * JSON API for the customer lookup and uploads. NewFs builds the clients, asks for the user name
 * and derives from it the endpoint under which file and folder paths are formed. Objects hold a
 * shared reference to their Fs and cache metadata behind a mutex. An upload needs its MD5 before
 * the transfer starts, so a source without one is spooled and hashed first.
 */
#include "backend/jottacloud/jottacloud.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "backend/jottacloud/api/api.h"
#include "backend/jottacloud/jottacloud_impl.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "fs/accounting/accounting.h"
#include "fs/config/obscure/obscure.h"
#include "fs/dir.h"
#include "fs/env.h"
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
#include "fs/walk/walk.h"
#include "lib/concurrency/guarded.h"
#include "lib/lookalike/lookalike.h"
#include "lib/pacer/calculators.h"
#include "lib/strings/strings.h"

// The built-in client and the device registration token: build settings (CMake
// ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_ID, ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_SECRET in its obscured
// form, ZORVEX_JOTTACLOUD_REGISTRATION_TOKEN), empty by default.
#ifndef ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_ID
#define ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_SECRET
#define ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_SECRET ""
#endif
#ifndef ZORVEX_JOTTACLOUD_REGISTRATION_TOKEN
#define ZORVEX_JOTTACLOUD_REGISTRATION_TOKEN ""
#endif

namespace zorvex::backend::jottacloud {

// ---- implementation settings and pure pieces ----

namespace internal {
namespace {
// Initialised before main with the default hosts, and the two environment variables are tied to
// the fields they can override. Later reads and changes go through GetHosts and SetHosts.
Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_JOTTACLOUD_WEB", &Hosts::web},
                                              {"ZORVEX_TEST_JOTTACLOUD_API", &Hosts::api}})};
}  // namespace

// Returns a copy, so a caller keeps a consistent set of hosts even if SetHosts runs meanwhile.
Hosts GetHosts() { return g_hosts.Get(); }

// Reaches only URLs built afterwards. The rest clients and the grant type wrapper take their URL
// as a string when they are made, so hosts must be set before NewFs to affect a remote.
void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }

std::string FileServiceURL() { return GetHosts().web + "/jfs/"; }
std::string APIURL() { return GetHosts().api + "/"; }
std::string TokenURL() { return APIURL() + "auth/v1/token"; }

// The same endpoint serves as authorisation and token URL, and the client credentials travel as
// request parameters instead of in a header.
oauthutil::OAuthConfig OAuthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_ID;
  // A function-local static: the secret is revealed on the first call, once even with several
  // threads, and later calls reuse the plain text.
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  c.AuthURL = TokenURL();
  c.TokenURL = TokenURL();
  c.RedirectURL = std::string(oauthutil::LocalhostRedirectURL);
  c.Style = oauthutil::AuthStyle::kInParams;
  return c;
}

std::string BuiltinRegistrationToken() { return ZORVEX_JOTTACLOUD_REGISTRATION_TOKEN; }
// Comes from the current Hosts and so can change at run time, unlike the built-in token above,
// which is fixed when the program is compiled.
std::string RegistrationToken() { return GetHosts().registration_token; }

// Escapes a whole path in one go: the slash is among the characters left alone, so separators
// survive. For example "a b+c/d" becomes "a%20b%2Bc/d". Apply it exactly once, because a second
// pass would escape the percent signs of the first.
std::string urlPathEscape(std::string_view text) {
  // "+" would stay as a path character; the service reads it as a blank, so it is escaped too.
  return strings::PercentEncode(text, "/$&,:;=@");
}

// Shared by the file-service calls, the download request and the upload allocation, so a status
// added here is retried in all three. A 404 is not in the list and reaches the callers at once,
// which turn it into a not-found error.
bool shouldRetry(const httpclient::Response* resp, const Error& err) {
  static constexpr int kRetryCodes[] = {429, 500, 502, 503, 504, 509};
  return rest::ShouldRetryStatus(resp, err, kRetryCodes);
}

// Decodes the XML error body into an error that carries message and status. The 404 checks made
// through api::StatusCodeOf depend on this handler, which is installed on the file-service client
// only.
Error errorHandler(httpclient::Response& resp) {
  return api::NewServiceError(rest::ErrorRecordOf(resp, &api::ErrorRecord::Message, &api::ErrorRecord::StatusCode,
                                                  &rest::DecodeXML<api::ErrorRecord>));
}

namespace {
// Sits between the OAuth client and the HTTP client and rewrites the grant type of token refreshes
// to upper case. Requests to other URLs, or without a body, pass through untouched.
class GrantTypeClient final : public fshttp::Doer {
 public:
  GrantTypeClient(std::shared_ptr<const fshttp::Doer> base, std::string token_url)
      : base_(std::move(base)), token_url_(std::move(token_url)) {}

  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    if (req.url == token_url_ && req.body) {
      // Reading consumes the body, so a fresh reader is put back below even when nothing was
      // replaced; otherwise an initial token exchange would go out empty.
      ZX_ASSIGN_OR_RETURN(std::string body, io::ReadAll(*req.body));
      static constexpr std::string_view kLower = "grant_type=refresh_token";
      if (size_t at = body.find(kLower); at != std::string::npos) body.replace(at, kLower.size(), "grant_type=REFRESH_TOKEN");
      // Set from the final text so that the declared length matches the body whatever the
      // replacement did.
      req.content_length = static_cast<int64_t>(body.size());
      req.body = std::make_unique<io::StringReader>(std::move(body));
    }
    return base_->Do(ctx, std::move(req));
  }

 private:
  std::shared_ptr<const fshttp::Doer> base_;
  std::string token_url_;
};
}  // namespace

std::shared_ptr<const fshttp::Doer> NewGrantTypeClient(std::shared_ptr<const fshttp::Doer> base,
                                                       std::string token_url) {
  return std::make_shared<GrantTypeClient>(std::move(base), std::move(token_url));
}

// Gives "zorvex-" plus 21 characters drawn from 62 letters and digits, 28 in total. The seed fixes
// the result for one standard library, but the mapping done by uniform_int_distribution may differ
// between libraries, so the ID should be stored and not recomputed.
std::string deviceID(uint64_t seed) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 gen(seed);
  // Both bounds are inclusive, hence the minus one: the highest index is 61.
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string id = "zorvex-";
  for (int i = 0; i < 21; i++) id += kChars[pick(gen)];
  return id;
}

namespace {
// The spool file, read from where it stands; not owned.
class FdReader final : public io::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // A zero-length read returns 0 from the system call, which the code below would take for end
    // of file.
    if (p.empty()) return {0, Error()};
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return {static_cast<size_t>(n), Error()};
      if (n == 0) return {0, io::ErrEOF()};
      // An interrupted call has read nothing and is simply repeated; other errors end the read.
      if (errno != EINTR) return {0, errors::Errno(errno)};
    }
  }

 private:
  int fd_;
};

// Copies in to out, hashing every byte on the way.
Result<int64_t> copyHashing(const Context& ctx, io::Reader& in, hash::MultiHasher& h, io::Writer* out) {
  std::string buf(256 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    if (ctx.Err()) return ctx.Err();
    io::IoResult r = in.Read(io::AsWritableBytes(buf));
    // The bytes are handled before the error is looked at, because a reader may deliver its last
    // data together with the end-of-file mark. Checking the error first would drop that data from
    // both digest and copy.
    if (r.n > 0) {
      std::span<const std::byte> got = io::AsBytes(std::string_view(buf.data(), r.n));
      h.Write(got).err.Ignore();
      if (out != nullptr) {
        io::IoResult w = out->Write(got);
        if (w.err) return w.err;
        if (w.n != r.n) return io::ErrShortWrite();
      }
      total += static_cast<int64_t>(r.n);
    }
    if (r.err == io::ErrEOF()) return total;
    if (r.err) return r.err;
  }
}
}  // namespace

// Closes the spool file, whose disk space is then released since it has no name any more. The
// reader in `in` uses this descriptor without owning it, so it must not be read after the
// MD5Source is gone.
MD5Source::~MD5Source() {
  if (fd >= 0) ::close(fd);
}

// Drains the input while hashing it and returns a source that yields the same bytes again from the
// start. A stated size above the threshold goes to a temporary file, anything else to memory: with
// a threshold of 10 MiB, 10 MiB exactly stays in memory and one byte more goes to disk. The stated
// size only picks the storage; the size returned is the count of bytes really read.
Result<std::unique_ptr<MD5Source>> readMD5(const Context& ctx, io::Reader& in, int64_t size, int64_t threshold) {
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<hash::MultiHasher> h, hash::NewMultiHasherTypes(hash::Set(hash::MD5)));
  auto out = std::make_unique<MD5Source>();
  if (size > threshold) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return errors::Wrap(errors::Errno(ec.value()), "failed to create temporary file");
    std::string tmpl = (dir / "zorvex-jcmd5-XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errors::Wrap(errors::Errno(errno), "failed to create temporary file");
    // Handed over before anything else can fail, so each early return below closes the descriptor
    // through the destructor.
    out->fd = fd;
    // Unlinked at once: the content lives as long as the descriptor, whatever becomes of us.
    ::unlink(tmpl.c_str());
    io::FdWriter w(fd);
    ZX_ASSIGN_OR_RETURN(out->size, copyHashing(ctx, in, *h, &w));
    // Writing left the file offset at the end, and FdReader reads from the current offset, so
    // without the rewind the upload would see an empty file.
    if (::lseek(fd, 0, SEEK_SET) < 0) return errors::Wrap(errors::Errno(errno), "failed to rewind temporary file");
    out->in = std::make_shared<FdReader>(fd);
  } else {
    io::StringWriter w;
    ZX_ASSIGN_OR_RETURN(out->size, copyHashing(ctx, in, *h, &w));
    out->in = std::make_shared<io::StringReader>(std::move(w.str()));
  }
  out->md5 = h->Sums()[hash::MD5];
  return out;
}

}  // namespace internal

// ---- the remote ----

namespace {

// Names go through Replace on the way to the service and through Restore on the way back. Paths
// held in root_ and remote_ are in the restored form.
const lookalike::Substitution& names() { return lookalike::Jottacloud(); }

// An empty side adds no slash, so ("", "a") gives "a" and ("a", "") gives "a". The account root
// and top-level entries thus need no special case in the callers.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// "a/b/c" gives "a/b"; a name without a slash gives the empty string, meaning the top.
std::string parentOf(const std::string& path) {
  size_t at = path.rfind('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The caller's stream as a request body, not owned.
class BorrowedReader final : public io::Reader {
 public:
  explicit BorrowedReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  io::Reader& in_;
};

}  // namespace

namespace impl {

// The remote's settings with "client_secret" in plain text, as the OAuth client must present it.
class RevealingMapper final : public configmap::Mapper {
 public:
  explicit RevealingMapper(configmap::MapperPtr m) : m_(std::move(m)) {}
  std::optional<std::string> Get(const std::string& key) const override {
    std::optional<std::string> v = m_->Get(key);
    if (key == "client_secret" && v && !v->empty()) {
      Result<std::string> plain = obscure::Reveal(*v);
      // A value that can't be revealed is returned as stored, since Get has no way to report an
      // error. RevealedSettings tries the same conversion beforehand so that a bad secret is
      // reported when the remote is opened.
      if (plain.ok()) return *plain;
    }
    return v;
  }
  void Set(const std::string& key, const std::string& value) override { m_->Set(key, value); }

 private:
  configmap::MapperPtr m_;
};

// An absent or empty secret is accepted and passed on as it is; only a non-empty one that fails to
// reveal is an error.
Result<configmap::MapperPtr> RevealedSettings(const configmap::MapperPtr& m) {
  if (auto v = m->Get("client_secret"); v && !v->empty()) {
    if (Result<std::string> plain = obscure::Reveal(*v); !plain.ok()) {
      return errors::Wrap(plain.error(), "couldn't reveal client_secret");
    }
  }
  return configmap::MapperPtr(std::make_shared<RevealingMapper>(m));
}

// The grant type wrapper goes beneath the OAuth layer because token refreshes are sent through
// this base client. The token URL is fixed here, at creation.
std::shared_ptr<const fshttp::Doer> BaseClient() {
  return internal::NewGrantTypeClient(fshttp::NewClient(*fs::GetConfig()), internal::TokenURL());
}

// Failed replies on this client are parsed as the service's XML error records; the API client
// below gets no such handler.
std::shared_ptr<rest::Client> FileServiceClient(std::shared_ptr<const fshttp::Doer> c) {
  auto srv = rest::NewClient(std::move(c));
  srv->SetRoot(internal::FileServiceURL()).SetErrorHandler(internal::errorHandler);
  return srv;
}

std::shared_ptr<rest::Client> APIClient(std::shared_ptr<const fshttp::Doer> c) {
  auto srv = rest::NewClient(std::move(c));
  srv->SetRoot(internal::APIURL());
  return srv;
}

Result<api::CustomerInfo> getCustomerInfo(const Context& ctx, rest::Client& api_srv) {
  rest::Opts opts{.Method = "GET", .Path = "account/v1/customer"};
  api::CustomerInfo info;
  rest::CallResult res = api_srv.CallJSON(ctx, &opts, nullptr, &info);
  if (res.err) return errors::Wrap(res.err, "couldn't get customer info");
  return info;
}

// Takes the bare user name as path, one level above the device, where usage and capacity are
// reported for the whole account.
Result<api::DriveInfo> getDriveInfo(const Context& ctx, rest::Client& srv, const std::string& user) {
  rest::Opts opts{.Method = "GET", .Path = internal::urlPathEscape(user)};
  api::DriveInfo info;
  rest::CallResult res = srv.CallXML(ctx, &opts, nullptr, &info);
  if (res.err) return errors::Wrap(res.err, "couldn't get drive info");
  return info;
}

Result<api::JottaDevice> getDeviceInfo(const Context& ctx, rest::Client& srv, const std::string& path) {
  rest::Opts opts{.Method = "GET", .Path = internal::urlPathEscape(path)};
  api::JottaDevice info;
  rest::CallResult res = srv.CallXML(ctx, &opts, nullptr, &info);
  if (res.err) return errors::Wrap(res.err, "couldn't get device info");
  return info;
}

}  // namespace impl

namespace {

class Fs;
using FsRef = std::shared_ptr<Fs>;

// A file on the remote. The mutex guards the cached metadata only and is never held across a
// request. The fields are mutable because Size is const and yet may have to load them on first
// use.
class Object final : public fs::Object, public fs::MimeTyper {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override;
  Time ModTime(const Context& ctx) override;
  bool Storable() const override { return true; }
  std::string MimeType(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    return mime_;
  }
  // Returns the cached digest without loading anything. That works because the objects handed out
  // by List, ListR, NewObject, Copy, Move and Put have been given their metadata first. Types
  // other than MD5 are refused.
  Result<std::string> Hash(const Context&, hash::Type type) override {
    if (type != hash::MD5) return hash::ErrUnsupported();
    std::lock_guard<std::mutex> l(mu_);
    return md5_;
  }
  // A modification time reaches the service only with an upload, in the allocation request of
  // Update.
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Fills the metadata from a file record; a deleted one gives ErrorObjectNotFound.
  Error setMetaData(const api::JottaFile& info);
  Error readMetaData(const Context& ctx, bool force) const;

  FsRef fs_;
  std::string remote_;

 private:
  // The caller must hold mu_. It is const so that readMetaData can fill the cache from const
  // methods.
  Error setMetaDataLocked(const api::JottaFile& info) const;

  mutable std::mutex mu_;
  mutable bool has_meta_ = false;
  mutable int64_t size_ = 0;
  mutable Time mod_time_;
  mutable std::string md5_;
  mutable std::string mime_;
};
using ObjectRef = std::shared_ptr<Object>;

// The remote itself. It must be owned by a shared_ptr, since listings and new objects call
// shared_from_this to keep it alive for as long as one of its objects exists. Clients, pacer and
// token source are shared pointers, so a copy made by copyFs uses the same connections and the
// same request pacing.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::ListRer,
                 public fs::PublicLinker,
                 public fs::Abouter,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt)
      : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("jottacloud root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Error ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  // Only the error is of interest; the folder record in the reply is dropped.
  Error Mkdir(const Context& ctx, const std::string& dir) override { return CreateDir(ctx, dir).error(); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // The account path joined with the substituted root and remote, plain; and escaped once, the
  // request path of a file or folder.
  std::string filePathRaw(const std::string& remote) const {
    const std::string rest = names().Replace(joinPath(root_, remote));
    return rest.empty() ? endpoint_ : endpoint_ + "/" + rest;
  }
  std::string filePath(const std::string& remote) const { return internal::urlPathEscape(filePathRaw(remote)); }

  // One file-service request under the pacer with the retry rule; the reply decoded into result
  // (none: not read).
  template <class R>
  Error call(const Context& ctx, rest::Opts& opts, R* result) {
    if (result == nullptr) opts.NoResponse = true;
    return rest::PacedXML(ctx, *pacer_, *srv_, opts, nullptr, result, internal::shouldRetry);
  }

  Result<api::JottaFolder> CreateDir(const Context& ctx, const std::string& path);
  Error mkParentDir(const Context& ctx, const std::string& remote);
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  Result<api::JottaFile> copyOrMove(const Context& ctx, const char* method, const std::string& src_path,
                                    const std::string& dst_remote);
  Error listFileDir(const std::string& dir, const api::JottaFolder& reply, walk::ListRHelper& out);
  Result<api::JottaFile> readMetaDataForPath(const Context& ctx, const std::string& path);
  Result<ObjectRef> newObjectWithInfo(const Context& ctx, const std::string& remote, const api::JottaFile* info);

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  std::string user_;
  // User, device and mountpoint joined by slashes, without a leading one. Empty until NewFs has
  // the user name, so no path may be built before then.
  std::string endpoint_;
  std::shared_ptr<rest::Client> srv_;
  std::shared_ptr<rest::Client> api_srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  std::shared_ptr<oauthutil::TokenSource> ts_;
  // Last, so it is stopped before anything its keep-alive uses goes.
  std::unique_ptr<oauthutil::Renew> renew_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- directories ----

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  rest::Opts opts{.Method = "GET", .Path = filePath(dir)};
  api::JottaFolder reply;
  if (Error err = call(ctx, opts, &reply)) {
    // The request path names this one folder, so a 404 means the folder itself is missing. DirMove
    // and purgeCheck rely on getting exactly this error.
    if (api::StatusCodeOf(err) == 404) return fs::ErrorDirNotFound();
    return errors::Wrap(err, "couldn't list files");
  }
  // A deleted folder, or a file where the folder was asked for, is no directory to list.
  if (reply.Deleted || reply.XMLName.local == "file") return fs::ErrorDirNotFound();
  fs::DirEntries entries;
  const FsRef self = shared_from_this();
  for (const api::JottaFolder& d : reply.Folders) {
    if (d.Deleted) continue;
    entries.push_back(fs::NewDir(joinPath(dir, names().Restore(d.Name)), d.ModifiedAt.time()));
  }
  for (const api::JottaFile& f : reply.Files) {
    // A file whose upload has not finished is listed by the service in another state and has no
    // complete content to offer, so it is left out, as is a deleted one.
    if (f.Deleted || f.State != "COMPLETED") continue;
    auto o = std::make_shared<Object>(self, joinPath(dir, names().Restore(f.Name)));
    if (Error err = o->setMetaData(f)) continue;
    entries.push_back(std::move(o));
  }
  return entries;
}

// Turns the flat folder list of a recursive reply into entries relative to the root. The folders
// carry absolute paths: with base "/u/Jotta/Archive/docs", the folder "/u/Jotta/Archive/docs/a/b"
// becomes "a/b".
Error Fs::listFileDir(const std::string& dir, const api::JottaFolder& reply, walk::ListRHelper& out) {
  const std::string base = "/" + filePathRaw("");
  const std::string start = dir.empty() ? base : base + "/" + names().Replace(dir);
  // Lengths are compared and cut on restored text, because a substituted character can take a
  // different number of bytes than the original and would shift the cut.
  const std::string restored_base = names().Restore(base);
  const std::string restored_start = names().Restore(start);
  const FsRef self = shared_from_this();
  for (const api::JottaFolder& folder : reply.Folders) {
    if (folder.Deleted) continue;
    const std::string full = names().Restore(joinPath(folder.Path, folder.Name));
    std::string rel;
    // The extra one skips the slash after the base. For the root folder itself rel stays empty,
    // and its files then get their bare names.
    if (full.size() > restored_base.size()) rel = full.substr(std::min(full.size(), restored_base.size() + 1));
    // The folder the listing started from is not an entry of its own listing, but its files are,
    // so only the folder entry is held back here.
    if (full.size() > restored_start.size()) {
      ZX_RETURN_IF_ERROR(out.Add(fs::NewDir(rel, folder.ModifiedAt.time())));
    }
    for (const api::JottaFile& f : folder.Files) {
      if (f.Deleted || f.State != "COMPLETED") continue;
      auto o = std::make_shared<Object>(self, joinPath(rel, names().Restore(f.Name)));
      if (o->setMetaData(f)) continue;
      ZX_RETURN_IF_ERROR(out.Add(std::move(o)));
    }
  }
  return Error();
}

// Fetches the whole tree below dir with one request instead of one per folder. Entries reach the
// callback through the helper, and the final Flush is needed to deliver those still buffered.
Error Fs::ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) {
  rest::Opts opts{.Method = "GET", .Path = filePath(dir)};
  opts.Parameters["mode"] = {"list"};
  api::JottaFolder reply;
  if (Error err = call(ctx, opts, &reply)) {
    if (api::StatusCodeOf(err) == 404) return fs::ErrorDirNotFound();
    return errors::Wrap(err, "couldn't list files");
  }
  if (reply.XMLName.local == "file") return fs::ErrorDirNotFound();
  walk::ListRHelper out(callback);
  ZX_RETURN_IF_ERROR(listFileDir(dir, reply, out));
  return out.Flush();
}

Result<api::JottaFolder> Fs::CreateDir(const Context& ctx, const std::string& path) {
  rest::Opts opts{.Method = "POST", .Path = filePath(path)};
  opts.Parameters["mkDir"] = {"true"};
  api::JottaFolder reply;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &reply));
  return reply;
}

// For "a/b/c" this creates "a/b"; for "c" it creates the root of the remote itself. One trailing
// slash is dropped first, as otherwise "a/b/" would name itself as its parent.
Error Fs::mkParentDir(const Context& ctx, const std::string& remote) {
  std::string r = remote;
  if (r.ends_with("/")) r.pop_back();
  return CreateDir(ctx, parentOf(r)).error();
}

// Serves both Rmdir, which passes check, and Purge, which doesn't. The account root is refused
// before any request is made.
Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  if (joinPath(root_, dir).empty()) return errors::New("can't purge root directory");
  // Listed even when emptiness does not matter, so that a missing or already deleted folder gives
  // ErrorDirNotFound instead of a delete request.
  ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, List(ctx, dir));
  if (check && !entries.empty()) return fs::ErrorDirectoryNotEmpty();
  rest::Opts opts{.Method = "POST", .Path = filePath(dir)};
  // The HardDelete option picks the operation: "rmDir" when set, "dlDir" otherwise. Object::Remove
  // makes the same choice for files with "rm" and "dl".
  opts.Parameters[opt_.HardDelete ? "rmDir" : "dlDir"] = {"true"};
  if (Error err = call<api::JottaFolder>(ctx, opts, nullptr)) return errors::Wrap(err, "couldn't purge directory");
  return Error();
}

// The two paths come in different forms: src_path is a request path and must already be escaped,
// while the destination is built here as a plain parameter value with a leading slash. The method
// name is the parameter's key, one of "cp", "mv" and "mvDir".
Result<api::JottaFile> Fs::copyOrMove(const Context& ctx, const char* method, const std::string& src_path,
                                      const std::string& dst_remote) {
  rest::Opts opts{.Method = "POST", .Path = src_path};
  opts.Parameters[method] = {"/" + filePathRaw(dst_remote)};
  api::JottaFile reply;
  ZX_RETURN_IF_ERROR(call(ctx, opts, &reply));
  return reply;
}

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  // The destination's parent folder is created first, so copying into a new folder does not depend
  // on an earlier Mkdir.
  ZX_RETURN_IF_ERROR(mkParentDir(ctx, remote));
  // The source path is built by the source's own Fs, which may have another root than this one.
  // The reply describes the new file and fills the new object without a second request.
  Result<api::JottaFile> info = copyOrMove(ctx, "cp", s->fs_->filePath(s->remote_), remote);
  if (!info.ok()) return errors::Wrap(info.error(), "couldn't copy file");
  ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, &*info));
  return fs::ObjectPtr(std::move(o));
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_RETURN_IF_ERROR(mkParentDir(ctx, remote));
  Result<api::JottaFile> info = copyOrMove(ctx, "mv", s->fs_->filePath(s->remote_), remote);
  if (!info.ok()) return errors::Wrap(info.error(), "couldn't move file");
  ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, &*info));
  return fs::ObjectPtr(std::move(o));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* src = dynamic_cast<Fs*>(src_fs.get());
  if (src == nullptr) {
    fs::Debugf(src_fs, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  const std::string src_path = joinPath(src->root_, src_remote);
  const std::string dst_path = joinPath(root_, dst_remote);
  // An empty joined path stands for the whole mountpoint, as source or as target, and neither can
  // be moved.
  if (src_path.empty() || dst_path.empty()) {
    fs::Debugf(src_fs, "DirMove error: Can't move root");
    return errors::New("can't move root directory");
  }
  // Only ErrorDirNotFound lets the move go on. A successful listing means the target exists, even
  // if it is empty, and other errors are returned since they leave the question open.
  Result<fs::DirEntries> existing = List(ctx, dst_remote);
  if (existing.ok()) return fs::ErrorDirExists();
  if (existing.error() != fs::ErrorDirNotFound()) return existing.error();
  // Uses the source's endpoint and root, which can differ from this remote's. The final slash is
  // added after escaping and marks the path as a folder.
  const std::string from = internal::urlPathEscape(src->endpoint_ + "/" + names().Replace(src_path)) + "/";
  Result<api::JottaFile> info = copyOrMove(ctx, "mvDir", from, dst_remote);
  if (!info.ok()) return errors::Wrap(info.error(), "couldn't move directory");
  return Error();
}

Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  rest::Opts opts{.Method = "GET", .Path = filePath(remote)};
  opts.Parameters["mode"] = {opt_.Unlink ? "disableShare" : "enableShare"};
  api::JottaFile reply;
  if (Error err = call(ctx, opts, &reply)) {
    if (api::StatusCodeOf(err) == 404) return fs::ErrorObjectNotFound();
    return errors::Wrap(err, opt_.Unlink ? "couldn't remove public link" : "couldn't create public link");
  }
  if (opt_.Unlink) {
    // After disabling, the reply should carry no share path; one that is still there means that
    // the link remains, so it is reported as a failure.
    if (!reply.PublicSharePath.empty()) {
      return errors::Errorf("couldn't remove public link - %q", reply.PublicSharePath);
    }
    return std::string();
  }
  if (reply.PublicSharePath.empty()) return errors::New("couldn't create public link - no link path received");
  std::string share = reply.PublicSharePath;
  while (share.starts_with("/")) share.erase(0, 1);
  // Leading slashes were stripped so that exactly one stands between host and path.
  return internal::GetHosts().web + "/" + share;
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(api::DriveInfo info, impl::getDriveInfo(ctx, *srv_, user_));
  fs::Usage u;
  u.Used = info.Usage;
  // Without a positive capacity there is no total to state, so only the used space is filled in.
  // With a capacity of 100 and a usage of 30, Free becomes 70.
  if (info.Capacity > 0) {
    u.Total = info.Capacity;
    u.Free = info.Capacity - info.Usage;
  }
  return u;
}

// ---- objects ----

Result<api::JottaFile> Fs::readMetaDataForPath(const Context& ctx, const std::string& path) {
  rest::Opts opts{.Method = "GET", .Path = filePath(path)};
  api::JottaFile info;
  if (Error err = call(ctx, opts, &info)) {
    if (api::StatusCodeOf(err) == 404) return fs::ErrorObjectNotFound();
    return errors::Wrap(err, "read metadata failed");
  }
  // The same request also succeeds for a folder, and the root element of the reply tells the two
  // apart. NewFs and the token renewer both depend on this distinct error.
  if (info.XMLName.local != "file") return fs::ErrorNotAFile();
  return info;
}

// With info given, the metadata comes from that record; with null it is requested. Either way a
// deleted or missing file gives an error and no object.
Result<ObjectRef> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const api::JottaFile* info) {
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  if (info != nullptr) {
    ZX_RETURN_IF_ERROR(o->setMetaData(*info));
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx, false));
  }
  return o;
}

Error errNotJotta() { return errors::New("upload not supported for devices other than Jotta"); }

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  if (opt_.Device != "Jotta") return errNotJotta();
  // The object starts without metadata and is returned only after Update has succeeded and filled
  // it in.
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  ZX_RETURN_IF_ERROR(o->Update(ctx, in, src, options));
  return fs::ObjectPtr(std::move(o));
}

Error Object::setMetaDataLocked(const api::JottaFile& info) const {
  // Tested before any field changes, so a deleted record leaves earlier cached values as they
  // were.
  if (info.Deleted) return fs::ErrorObjectNotFound();
  has_meta_ = true;
  size_ = info.Size;
  md5_ = info.MD5;
  mime_ = info.MimeType;
  mod_time_ = info.ModifiedAt.time();
  return Error();
}

Error Object::setMetaData(const api::JottaFile& info) {
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(info);
}

// Does nothing when metadata is cached, unless force is set. The lock is released during the
// request, so two threads may both fetch; the later reply then overwrites the earlier one.
Error Object::readMetaData(const Context& ctx, bool force) const {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (has_meta_ && !force) return Error();
  }
  ZX_ASSIGN_OR_RETURN(api::JottaFile info, fs_->readMetaDataForPath(ctx, remote_));
  std::lock_guard<std::mutex> l(mu_);
  return setMetaDataLocked(info);
}

int64_t Object::Size() const {
  // The interface passes no context here, so a first load can't be cancelled by the caller. A
  // failure is logged and reads as size 0.
  if (Error err = readMetaData(Context(), false)) {
    fs::Logf(remote_, "Failed to read metadata: %v", err);
    return 0;
  }
  std::lock_guard<std::mutex> l(mu_);
  return size_;
}

Time Object::ModTime(const Context& ctx) {
  if (Error err = readMetaData(ctx, false)) {
    fs::Logf(remote_, "Failed to read metadata: %v", err);
    return Time::Now();
  }
  std::lock_guard<std::mutex> l(mu_);
  return mod_time_;
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  const int64_t size = Size();
  fs::OpenOptions options = options_in;
  // Ranges are settled against the known size first, and the start computed below comes from these
  // adjusted options.
  fs::FixRangeOption(options, size);
  // A read that starts at the end needs no request: the service refuses such a range.
  const int64_t start = fs::DecodeOpenRange(options, size).offset;
  // For a file of 100 bytes an offset of 100 gives an empty reader and 99 still makes a request. A
  // size of 0 always goes to the service, which also covers the case where Size couldn't read the
  // metadata.
  if (size > 0 && start >= size) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  rest::Opts opts{.Method = "GET", .Path = fs_->filePath(remote_), .Options = options};
  opts.Parameters["mode"] = {"bin"};
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp,
                      rest::PacedResponse(ctx, *fs_->pacer_, *fs_->srv_, opts, internal::shouldRetry));
  return fs::ReadCloserPtr(std::move(resp->body));
}

Error Object::Update(const Context& ctx, io::Reader& in_arg, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  if (fs_->opt_.Device != "Jotta") return errNotJotta();
  int64_t size = src->Size();
  // Shares no ownership: the empty control block means the caller's reader is never deleted here.
  // The form is needed because the accounting unwrap and the spooled reader both work with shared
  // pointers.
  std::shared_ptr<io::Reader> in(std::shared_ptr<void>(), &in_arg);
  std::string md5;
  if (Result<std::string> h = src->Hash(ctx, hash::MD5); h.ok() && !h->empty()) md5 = *h;
  // Declared outside the block because the upload below still reads from its descriptor.
  std::unique_ptr<internal::MD5Source> spooled;
  if (md5.empty()) {
    // Reading for the digest is not transfer: the accounting comes back for the upload itself.
    auto [bare, wrap] = accounting::UnWrap(in);
    // The unwrapped reader is used so that these bytes aren't counted as transferred. The wrapper
    // goes around the spooled copy afterwards, and the upload is counted once.
    Result<std::unique_ptr<internal::MD5Source>> r =
        internal::readMD5(ctx, *bare, size, fs_->opt_.MD5MemoryThreshold.value());
    if (!r.ok()) return errors::Wrap(r.error(), "failed to calculate MD5");
    spooled = std::move(*r);
    md5 = spooled->md5;
    // The size is known now, also for a source that did not state it.
    size = spooled->size;
    in = wrap(spooled->in);
  }

  const api::Time mod_time(src->ModTime(ctx));
  // The path here begins at the mountpoint, without user and device, and is not escaped since it
  // travels in the JSON body: "Archive/docs/a.txt", for instance.
  api::AllocateFileRequest req{.Bytes = size,
                               .Created = mod_time.APIString(),
                               .Md5 = md5,
                               .Modified = mod_time.APIString(),
                               .Path = joinPath(fs_->opt_.Mountpoint, names().Replace(joinPath(fs_->root_, remote_)))};
  rest::Opts alloc_opts{.Method = "POST", .Path = "files/v1/allocate"};
  api::AllocateFileResponse alloc;
  ZX_RETURN_IF_ERROR(rest::PacedJSON(ctx, *fs_->pacer_, *fs_->api_srv_, alloc_opts, &req, &alloc, internal::shouldRetry, true));

  // The service already has this content, so nothing is sent. The read is forced because the
  // object may still hold the metadata of its former content.
  if (alloc.State == "COMPLETED") return readMetaData(ctx, true);

  const int64_t resume = alloc.ResumePos;
  // Checked before use: a position beyond the end would give a negative length and skip more than
  // the stream holds.
  if (resume < 0 || (size >= 0 && resume > size)) {
    return errors::Errorf("upload of %q: the service resumes at byte %d of %d", remote_, resume, size);
  }
  // Only the remainder is sent. With a size of 1000 and a resume position of 400, the length is
  // 600 and the range reads "bytes=400-999". An unknown size is passed on as -1.
  int64_t length = size < 0 ? -1 : size - resume;
  rest::Opts opts{.Method = "POST", .RootURL = alloc.UploadURL, .ContentType = "application/octet-stream"};
  opts.ContentLength = &length;
  if (resume != 0) {
    opts.ExtraHeaders["Range"] = gofmt::Sprintf("bytes=%d-%d", resume, size - 1);
    io::DiscardWriter discard;
    // The service has the first bytes already, so they are read and dropped to bring the stream to
    // the resume position.
    Result<int64_t> skipped = io::CopyN(discard, *in, resume);
    if (!skipped.ok()) return skipped.error();
  }
  opts.Body = std::make_shared<BorrowedReader>(*in);
  api::UploadResponse reply;
  // Sent once, outside the pacer: the body is a stream that this attempt consumes, so repeating
  // the request would send only what is left of it.
  rest::CallResult res = fs_->api_srv_->CallJSON(ctx, &opts, nullptr, &reply);
  if (res.err) return res.err;
  std::lock_guard<std::mutex> l(mu_);
  has_meta_ = true;
  size_ = reply.Bytes;
  md5_ = reply.Md5;
  // The reply counts in milliseconds and the cache keeps whole seconds, in line with Precision:
  // 1500000001234 becomes 1500000001.
  mod_time_ = Time::Unix(reply.Modified / 1000).Local();
  return Error();
}

Error Object::Remove(const Context& ctx) {
  rest::Opts opts{.Method = "POST", .Path = fs_->filePath(remote_)};
  opts.Parameters[fs_->opt_.HardDelete ? "rm" : "dl"] = {"true"};
  return fs_->call<api::JottaFile>(ctx, opts, nullptr);
}

// Makes a second remote on the same account with another root. It must be called after user and
// endpoint are set, since they are copied as they stand. The renewer is left out because it is
// bound to one Fs, and the features are filled anew for the same reason.
FsRef copyFs(const FsRef& like, std::string root) {
  auto f = std::make_shared<Fs>(like->name_, std::move(root), like->opt_);
  f->user_ = like->user_;
  f->endpoint_ = like->endpoint_;
  f->srv_ = like->srv_;
  f->api_srv_ = like->api_srv_;
  f->pacer_ = like->pacer_;
  f->ts_ = like->ts_;
  f->features_.CaseInsensitive = true;
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  return f;
}

// The token renewer of the remote returned. Its keep-alive reads the top of the remote: any
// request renews the token, and a folder there is no failure.
void startRenewer(Fs& f) {
  // A shared reference captured here would make the Fs own itself through its renewer, and it
  // would never be destroyed.
  Fs* self = &f;  // the renewer is a member of f and is stopped before f goes
  f.renew_ = oauthutil::NewRenew(f.String(), f.ts_, [self](const Context& c) -> Error {
    Error err = self->readMetaDataForPath(c, "").error();
    return err == fs::ErrorNotAFile() ? Error() : err;
  });
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  std::string root = path;
  // Recorded before the slashes are trimmed. A trailing slash says that the path is a folder,
  // which saves the file check further down.
  const bool root_is_dir = root.ends_with("/");
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();

  auto fail = [](const Error& err) { return fs::NewFsResult{nullptr, errors::Wrap(err, "Failed to configure Jottacloud oauth client")}; };
  const oauthutil::OAuthConfig config = internal::OAuthConfig();
  // A client ID alone will do: the secret may be empty.
  if (Error err = oauthutil::CheckClient(config, *m, /*need_secret=*/false)) return fail(err);
  Result<configmap::MapperPtr> settings = impl::RevealedSettings(m);
  if (!settings.ok()) return fail(settings.error());
  std::shared_ptr<const fshttp::Doer> base = impl::BaseClient();
  Result<oauthutil::AuthClient> client = oauthutil::NewClientWithBaseClient(name, *settings, config, base);
  if (!client.ok()) return fail(client.error());

  auto f = std::make_shared<Fs>(name, root, opt);
  f->srv_ = impl::FileServiceClient(client->client);
  f->api_srv_ = impl::APIClient(client->client);
  f->pacer_ = fs::NewPacer(pacer::NewDefault(pacer::MinSleep(std::chrono::milliseconds(10)),
                                             pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));
  f->ts_ = client->ts;
  f->features_.CaseInsensitive = true;
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());

  // The first request to the service, so bad credentials or a dead connection show up here. The
  // user name it returns is needed to form the endpoint.
  Result<api::CustomerInfo> cust = impl::getCustomerInfo(ctx, *f->api_srv_);
  if (!cust.ok()) return {nullptr, cust.error()};
  f->user_ = cust->Username;
  // Defaults are stored back into the options and not just used in the endpoint, because the
  // upload methods compare Device and the allocation path uses Mountpoint. This has to happen
  // before copyFs copies the options.
  if (f->opt_.Device.empty()) f->opt_.Device = "Jotta";
  if (f->opt_.Mountpoint.empty()) f->opt_.Mountpoint = "Archive";
  f->endpoint_ = f->user_ + "/" + f->opt_.Device + "/" + f->opt_.Mountpoint;

  // The root may name a file. For "docs/a.txt" a remote rooted at "docs" looks up "a.txt"; for
  // "a.txt" the parent is empty and the whole string is the name.
  if (!root.empty() && !root_is_dir) {
    std::string parent = parentOf(root);
    FsRef p = copyFs(f, parent);
    Result<fs::ObjectPtr> o = p->NewObject(ctx, root.substr(parent.empty() ? 0 : parent.size() + 1));
    if (o.ok()) {
      startRenewer(*p);
      // The caller gets the parent folder's remote together with ErrorIsFile, which here marks a
      // result and not a failure. The renewer therefore runs on that remote, and f is discarded.
      return {p, fs::ErrorIsFile()};
    }
    // A missing path or a folder is fine, and the remote keeps its root. Other errors leave open
    // what the path is, so they end the setup.
    if (!errors::Is(o.error(), fs::ErrorObjectNotFound()) && !errors::Is(o.error(), fs::ErrorNotAFile())) {
      return {nullptr, o.error()};
    }
  }
  startRenewer(*f);
  return {f, Error()};
}

}  // namespace zorvex::backend::jottacloud
