#include "backend/ftp/ftp.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/ftp/ftp_internal.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/executor/executor.h"
#include "lib/ftp/client.h"
#include "lib/pacer/tokens.h"
#include "lib/random/random.h"
#include "lib/readers/readers.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::ftp {
namespace {

using ::zorvex::ftp::Entry;
using ::zorvex::ftp::EntryType;
using ConnPtr = std::unique_ptr<::zorvex::ftp::ServerConn>;

std::atomic<int64_t> close_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};
std::atomic<int64_t> remove_delay_ns{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};

// Slash-path parent and last element: "a/b" -> "a", "b"; "a" -> "."; "/a" -> "/"; "" -> ".", ".".
std::string PathDir(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = p.substr(0, slash);
  return dir.empty() ? "/" : fspath::Clean(dir);
}
std::string PathBase(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The innermost cause of err's chain.
Error Innermost(const Error& err) {
  Error last;
  errors::Walk(err, [&](const Error& e) {
    last = e;
    return false;
  });
  return last;
}

bool IsReply(const Error& err, std::initializer_list<int> codes) {
  const auto* r = ::zorvex::ftp::AsReplyError(err);
  if (r == nullptr) return false;
  for (int c : codes) {
    if (r->code() == c) return true;
  }
  return false;
}

Error translateErrorFile(const Error& err) {
  if (IsReply(err, {450, 550})) return fs::ErrorObjectNotFound();
  return err;
}
Error translateErrorDir(const Error& err) {
  if (IsReply(err, {450, 550})) return fs::ErrorDirNotFound();
  return err;
}
// A listing of a path that is not there: 450 or 550, or 501 from servers that answer MLSD of a
// missing or non-directory path so.
bool IsListingNotFound(const Error& err) { return IsReply(err, {450, 550, 501}); }

template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}

struct FileInfo {
  std::string Name;
  uint64_t Size = 0;
  Time ModTime = Time::Unix(0);
  bool IsDir = false;
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

class Object final : public fs::Object {
 public:
  Object(FsRef f, std::string remote, FileInfo info) : fs_(std::move(f)), remote_(std::move(remote)), info_(std::move(info)) {}

  fs::InfoPtr Fs() const override;
  std::string String() const override { return remote_; }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return static_cast<int64_t>(info_.Size); }
  Time ModTime(const Context&) override { return info_.ModTime; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  Error SetModTime(const Context&, Time) override { return Error(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // Stores in at the object's path. In place (a new name: a failure leaves nothing there once the
  // partial file is removed), or through a temporary file beside it that replaces the file only
  // after the store ended cleanly.
  Error upload(const Context& ctx, io::Reader& in, bool in_place);

  const FsRef& fs() const { return fs_; }
  std::string serverPath() const;

 private:
  Error uploadInPlace(const Context& ctx, const std::string& path, io::Reader& in);
  Error uploadReplacing(const Context& ctx, const std::string& path, io::Reader& in);

  FsRef fs_;
  std::string remote_;
  FileInfo info_;
};

class Fs final : public fs::Fs, public fs::Mover, public fs::DirMover, public fs::PutStreamer,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt) : root_(std::move(root)), name_(std::move(name)), opt_(std::move(opt)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return fs::ModTimeNotSupported; }
  std::string Root() const override { return root_; }
  std::string String() const override { return url_; }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, serverPath(dir)); }
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;

  // ---- Connections ----
  Result<ConnPtr> ftpConnection(const Context& ctx);
  Result<ConnPtr> getFtpConnection(const Context& ctx);
  void putFtpConnection(ConnPtr& c, const Error& err);
  // Quits a borrowed connection instead of handing it back; its token goes back.
  void closeFtpConnection(const Context& ctx, ConnPtr& c);
  // Gives back the token of a connection that was given up without being quit here.
  void releaseToken() {
    if (tokens_) tokens_->Put();
  }

  // ---- Lookups ----
  Result<std::optional<Entry>> findItem(const Context& ctx, const std::string& remote);
  Result<FileInfo> getInfo(const Context& ctx, const std::string& path);
  Result<bool> dirExists(const Context& ctx, const std::string& remote);
  // Whether a file (not a directory) is at the server path: SIZE where the server offers it,
  // else a listing of its directory.
  Result<bool> fileExists(const Context& ctx, const std::string& path);
  Error mkdir(const Context& ctx, const std::string& path);
  Error mkParentDir(const Context& ctx, const std::string& remote) { return mkdir(ctx, PathDir(serverPath(remote))); }

  // ---- Changes ----
  // Renames the server path from to to (RNFR, RNTO). With replace, a refused RNTO is taken as a
  // server that will not rename over an existing file: to is moved aside, the rename tried once
  // more, and the old file then deleted, or moved back when the second try failed; *deleted (when
  // given) tells that to no longer holds its old file after a failure (the error says where it is).
  Error rename(const Context& ctx, const std::string& from, const std::string& to, bool replace = false,
               bool* deleted = nullptr);
  // DELE of a server path.
  Error deleteFile(const Context& ctx, const std::string& path);

  std::string serverPath(const std::string& remote) const { return fspath::Join(root_, remote); }
  // Whether other talks to the same account on the same server (so a rename there is ours).
  bool sameAccount(const Fs& other) const { return other.dialAddr_ == dialAddr_ && other.user_ == user_ && other.opt_.TLS == opt_.TLS; }
  size_t poolSize() {
    std::lock_guard lock(poolMu_);
    return pool_.size();
  }

  fs::Features features_;
  std::string url_;
  std::string user_;
  std::string pass_;
  std::string dialAddr_;
  std::unique_ptr<pacer::TokenDispenser> tokens_;  // null: no limit
  std::string root_;

 private:
  std::string name_;
  Options opt_;
  std::mutex poolMu_;
  std::deque<ConnPtr> pool_;

  friend Result<fs::DirEntries> ListEntries(const FsRef& f, const std::string& dir, std::vector<Entry> entries);
};

fs::InfoPtr Object::Fs() const { return fs_; }
std::string Object::serverPath() const { return fs_->serverPath(remote_); }

// ---- Connections ----

Result<ConnPtr> Fs::ftpConnection(const Context& ctx) {
  fs::Debugf(this, "Connecting to FTP server");
  const auto ci = fs::GetConfig();
  ::zorvex::ftp::DialOptions d;
  d.connect_timeout = ci->ConnectTimeout;
  // Twice --timeout of silence ends a connection: List gives up waiting after --timeout, and a
  // server that answers a little later still hands the connection back sound.
  d.idle_timeout = ci->Timeout.count() > 0 ? 2 * ci->Timeout : std::chrono::nanoseconds(0);
  d.local_addr = ci->BindAddr;
  d.tls.enabled = opt_.TLS;
  d.tls.server_name = opt_.Host;
  d.tls.skip_verify = opt_.SkipVerifyTLSCert;
  d.tls.ca_file = ci->CaCert;
  Result<ConnPtr> c = ::zorvex::ftp::Dial(ctx, dialAddr_, d);
  if (!c.ok()) {
    fs::Errorf(this, "Error while Dialing %s: %s", dialAddr_, c.error());
    return errors::Wrap(c.error(), "ftpConnection Dial");
  }
  if (Error err = (*c)->Login(ctx, user_, pass_)) {
    (*c)->Quit(ctx).Ignore();
    fs::Errorf(this, "Error while Logging in into %s: %s", dialAddr_, err);
    return errors::Wrap(err, "ftpConnection Login");
  }
  return std::move(*c);
}

Result<ConnPtr> Fs::getFtpConnection(const Context& ctx) {
  if (tokens_) tokens_->Get();
  for (;;) {
    ConnPtr c;
    {
      std::lock_guard lock(poolMu_);
      if (pool_.empty()) break;
      c = std::move(pool_.front());
      pool_.pop_front();
    }
    // A server that ended an idle connection (its idle time-out) has said so on the socket: such
    // a connection would only fail the operation it is given to.
    if (!c->Broken()) return c;
    fs::Debugf(this, "Connection closed by the server while idle, dropping it");
    c->Quit(ctx).Ignore();
  }
  Result<ConnPtr> c = ftpConnection(ctx);
  if (!c.ok()) releaseToken();
  return c;
}

void Fs::putFtpConnection(ConnPtr& ref, const Error& err) {
  ConnPtr c = std::move(ref);
  ref.reset();
  struct TokenBack {
    Fs* f;
    ~TokenBack() { f->releaseToken(); }
  } token_back{this};
  if (c == nullptr) return;
  if (err && ::zorvex::ftp::AsReplyError(Innermost(err)) == nullptr) {
    Context ctx;
    Result<::zorvex::ftp::Reply> r = c->Cmd(ctx, 200, "NOOP");
    if (!r.ok()) {
      fs::Debugf(this, "Connection failed, closing: %v", r.error());
      c->Quit(ctx).Ignore();
      return;
    }
  }
  std::lock_guard lock(poolMu_);
  pool_.push_back(std::move(c));
}

void Fs::closeFtpConnection(const Context& ctx, ConnPtr& ref) {
  ConnPtr c = std::move(ref);
  ref.reset();
  if (c != nullptr) c->Quit(ctx).Ignore();
  releaseToken();
}

// ---- Lookups ----

Result<std::optional<Entry>> Fs::findItem(const Context& ctx, const std::string& remote) {
  std::string path = serverPath(remote);
  if (path.empty() || path == "." || path == "/") {
    Entry e;
    e.name = path;
    e.type = EntryType::Folder;
    e.time = Time::Now();
    return std::optional<Entry>(std::move(e));
  }
  Result<ConnPtr> c = getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "findItem");
  Result<std::vector<Entry>> files = (*c)->List(ctx, PathDir(path));
  putFtpConnection(*c, ErrorOf(files));
  if (!files.ok()) return IsListingNotFound(files.error()) ? fs::ErrorObjectNotFound() : files.error();
  std::string base = PathBase(path);
  for (Entry& e : *files) {
    if (e.name == base) return std::optional<Entry>(std::move(e));
  }
  return std::optional<Entry>();
}

Result<FileInfo> Fs::getInfo(const Context& ctx, const std::string& path) {
  Result<ConnPtr> c = getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "getInfo");
  Result<std::vector<Entry>> files = (*c)->List(ctx, PathDir(path));
  putFtpConnection(*c, ErrorOf(files));
  if (!files.ok()) return IsListingNotFound(files.error()) ? fs::ErrorObjectNotFound() : files.error();
  std::string base = PathBase(path);
  for (const Entry& e : *files) {
    if (e.name == base) {
      return FileInfo{.Name = path, .Size = e.size, .ModTime = e.time, .IsDir = e.type == EntryType::Folder};
    }
  }
  return fs::ErrorObjectNotFound();
}

Result<bool> Fs::fileExists(const Context& ctx, const std::string& path) {
  {
    Result<ConnPtr> c = getFtpConnection(ctx);
    if (!c.ok()) return errors::Wrap(c.error(), "fileExists");
    if ((*c)->Features().contains("SIZE")) {
      // One command on the control connection, where a listing of the directory costs a transfer.
      Result<::zorvex::ftp::Reply> r = (*c)->Cmd(ctx, 213, gofmt::Sprintf("SIZE %s", path));
      Error err = ErrorOf(r);
      const auto* reply = ::zorvex::ftp::AsReplyError(err);
      putFtpConnection(*c, reply != nullptr ? Error() : err);
      if (!err) return true;
      if (reply == nullptr) return err;
      if (reply->code() == 550) return false;
      // Any other refusal: the listing decides.
    } else {
      putFtpConnection(*c, Error());
    }
  }
  Result<FileInfo> info = getInfo(ctx, path);
  if (info.ok()) return !info->IsDir;
  if (info.error() == fs::ErrorObjectNotFound()) return false;
  return info.error();
}

Result<bool> Fs::dirExists(const Context& ctx, const std::string& remote) {
  Result<std::optional<Entry>> e = findItem(ctx, remote);
  if (!e.ok()) return errors::Wrap(e.error(), "dirExists");
  return e->has_value() && (*e)->type == EntryType::Folder;
}

Error Fs::mkdir(const Context& ctx, const std::string& path) {
  if (path == "." || path == "/" || path.empty()) return Error();
  Result<FileInfo> info = getInfo(ctx, path);
  if (info.ok()) return info->IsDir ? Error() : fs::ErrorIsFile();
  if (info.error() != fs::ErrorObjectNotFound()) return errors::Wrapf(info.error(), "mkdir %q failed", path);
  ZX_RETURN_IF_ERROR(mkdir(ctx, PathDir(path)));
  Result<ConnPtr> c = getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "mkdir");
  Result<::zorvex::ftp::Reply> r = (*c)->Cmd(ctx, 257, gofmt::Sprintf("MKD %s", path));
  Error err = ErrorOf(r);
  putFtpConnection(*c, err);
  // A directory made meanwhile by someone else (or by a parallel Mkdir of ours) is no failure.
  if (IsReply(err, {521, 550})) return Error();
  return err;
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(std::optional<Entry> e, findItem(ctx, remote));
  if (!e.has_value() || e->type == EntryType::Folder) return fs::ErrorObjectNotFound();
  return fs::ObjectPtr(std::make_shared<Object>(shared_from_this(), remote,
                                                FileInfo{.Name = remote, .Size = e->size, .ModTime = e->time}));
}

Result<fs::DirEntries> ListEntries(const FsRef& f, const std::string& dir, std::vector<Entry> entries) {
  fs::DirEntries out;
  out.reserve(entries.size());
  for (Entry& e : entries) {
    std::string remote = fspath::Join(dir, e.name);
    if (e.type == EntryType::Folder) {
      if (e.name == "." || e.name == "..") continue;
      out.push_back(fs::NewDir(remote, e.time));
    } else {
      out.push_back(std::make_shared<Object>(f, remote, FileInfo{.Name = remote, .Size = e.size, .ModTime = e.time}));
    }
  }
  return out;
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  Result<ConnPtr> got = getFtpConnection(ctx);
  if (!got.ok()) return errors::Wrap(got.error(), "list");
  // The listing runs beside the caller, who stops waiting at --timeout; the task finishes alone and
  // hands the connection back whenever the server answers.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<Entry>>> result;
  };
  auto shared = std::make_shared<Shared>();
  auto conn = std::make_shared<ConnPtr>(std::move(*got));
  FsRef self = shared_from_this();
  std::string path = serverPath(dir);
  auto task = [shared, conn, self, path] {
    Context tctx;
    Result<std::vector<Entry>> files = (*conn)->List(tctx, path);
    self->putFtpConnection(*conn, ErrorOf(files));
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(files));
    shared->cv.notify_all();
  };
  if (Error err = Executor::Default().Submit(task)) {
    // No thread to run it beside us: run it here, without the time limit.
    task();
  }
  const auto timeout = fs::GetConfig()->Timeout;
  std::unique_lock lock(shared->mu);
  if (timeout.count() > 0) {
    if (!shared->cv.wait_for(lock, timeout, [&] { return shared->result.has_value(); })) {
      fs::Errorf(this, "Timeout when waiting for List");
      return errors::New("Timeout when waiting for List");
    }
  } else {
    shared->cv.wait(lock, [&] { return shared->result.has_value(); });
  }
  Result<std::vector<Entry>> files = std::move(*shared->result);
  lock.unlock();
  if (!files.ok()) return IsListingNotFound(files.error()) ? fs::ErrorDirNotFound() : files.error();
  if (files->empty()) {
    Result<bool> exists = dirExists(ctx, dir);
    if (!exists.ok()) return errors::Wrap(exists.error(), "list");
    if (!*exists) return fs::ErrorDirNotFound();
    return fs::DirEntries();
  }
  return ListEntries(self, dir, std::move(*files));
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  Result<ConnPtr> c = getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(translateErrorFile(c.error()), "Rmdir");
  Error err = ErrorOf((*c)->Cmd(ctx, 250, gofmt::Sprintf("RMD %s", serverPath(dir))));
  putFtpConnection(*c, err);
  return translateErrorDir(err);
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* o = dynamic_cast<Object*>(src.get());
  // A rename acts on this server: a file of another server (or account) is never ours to rename.
  if (o == nullptr || !sameAccount(*o->fs())) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  if (Error err = mkParentDir(ctx, remote)) return errors::Wrap(err, "Move mkParentDir failed");
  if (Error err = rename(ctx, o->serverPath(), serverPath(remote))) return errors::Wrap(err, "Move Rename failed");
  Result<fs::ObjectPtr> dst = NewObject(ctx, remote);
  if (!dst.ok()) return errors::Wrap(dst.error(), "Move NewObject failed");
  return dst;
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote, const std::string& dst_remote) {
  auto* s = dynamic_cast<Fs*>(src.get());
  if (s == nullptr || !sameAccount(*s)) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  std::string src_path = fspath::Join(s->root_, src_remote);
  std::string dst_path = serverPath(dst_remote);
  Result<FileInfo> info = getInfo(ctx, dst_path);
  if (info.ok()) return info->IsDir ? fs::ErrorDirExists() : fs::ErrorIsFile();
  if (info.error() != fs::ErrorObjectNotFound()) return errors::Wrap(info.error(), "DirMove getInfo failed");
  if (Error err = mkdir(ctx, PathDir(dst_path))) return errors::Wrap(err, "DirMove mkParentDir dst failed");
  if (Error err = rename(ctx, src_path, dst_path)) {
    return errors::Wrapf(err, "DirMove Rename(%q,%q) failed", src_path, dst_path);
  }
  return Error();
}

Error Fs::rename(const Context& ctx, const std::string& from, const std::string& to, bool replace, bool* deleted) {
  if (deleted != nullptr) *deleted = false;
  Result<ConnPtr> c = getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "rename");
  // RNFR apart from RNTO: only a refused RNTO (its source there) may lead to a delete.
  bool rnto_refused = false;
  auto once = [&]() -> Error {
    ZX_RETURN_IF_ERROR(ErrorOf((*c)->Cmd(ctx, 350, gofmt::Sprintf("RNFR %s", from))));
    Error err = ErrorOf((*c)->Cmd(ctx, 250, gofmt::Sprintf("RNTO %s", to)));
    rnto_refused = ::zorvex::ftp::AsReplyError(err) != nullptr;
    return err;
  };
  Error err = once();
  if (err && replace && rnto_refused) {
    // A server that will not rename over a file: the old file moves aside under a temporary
    // name, the new one takes its place, and only then is the old one deleted. If the new one
    // cannot take its place, the old one is moved back; nothing is deleted before the new file
    // is in place.
    const std::string aside = fspath::Join(
        PathDir(to), fspath::TempNameWith(PathBase(to), static_cast<uint64_t>(random::Intn(INT64_MAX))));
    fs::Debugf(this, "Rename onto %q refused (%v): moving it aside to %q and renaming again", to, err, aside);
    Error aerr = ErrorOf((*c)->Cmd(ctx, 350, gofmt::Sprintf("RNFR %s", to)));
    if (!aerr) aerr = ErrorOf((*c)->Cmd(ctx, 250, gofmt::Sprintf("RNTO %s", aside)));
    if (aerr) {
      fs::Debugf(this, "Moving %q aside failed: %v", to, aerr);
    } else {
      err = once();
      if (err) {
        Error back = ErrorOf((*c)->Cmd(ctx, 350, gofmt::Sprintf("RNFR %s", aside)));
        if (!back) back = ErrorOf((*c)->Cmd(ctx, 250, gofmt::Sprintf("RNTO %s", to)));
        if (back) {
          if (deleted != nullptr) *deleted = true;
          err = errors::Errorf("%v (moving the old file back failed too: %v; it is kept in %q)", err, back, aside);
        }
      } else if (Error derr = ErrorOf((*c)->Cmd(ctx, 250, gofmt::Sprintf("DELE %s", aside)))) {
        fs::Logf(this, "Failed to remove the old file moved aside to %q: %v", aside, derr);
      }
    }
  }
  putFtpConnection(*c, err);
  return err;
}

Error Fs::deleteFile(const Context& ctx, const std::string& path) {
  Result<ConnPtr> c = getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Remove");
  Error err = ErrorOf((*c)->Cmd(ctx, 250, gofmt::Sprintf("DELE %s", path)));
  putFtpConnection(*c, err);
  return err;
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions&) {
  if (Error err = mkParentDir(ctx, src->Remote())) return errors::Wrap(err, "Put mkParentDir failed");
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote(), FileInfo{});
  // A new name is written in place (a failure removes what arrived); a file already there (a
  // stream sent over it, or one made since the caller looked) is replaced only by a whole upload.
  Result<bool> there = fileExists(ctx, serverPath(src->Remote()));
  ZX_RETURN_IF_ERROR(o->upload(ctx, in, there.ok() && !*there));
  return fs::ObjectPtr(o);
}

// ---- Reading ----

// Remembers whether the retrieve stream reached the end of its data connection, below any range
// limit: a limit that cuts the stream is an early close, the end of the data is not.
class EndWatch final : public io::ReadCloser {
 public:
  explicit EndWatch(std::unique_ptr<::zorvex::ftp::RetrStream> in) : in_(std::move(in)) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_->Read(p); }
  Error Close() override { return in_->Close(); }
  bool AtEOF() const { return in_->AtEOF(); }

 private:
  std::unique_ptr<::zorvex::ftp::RetrStream> in_;
};

class ftpReadCloser final : public io::ReadCloser {
 public:
  ftpReadCloser(std::unique_ptr<io::ReadCloser> rc, const EndWatch* watch, ConnPtr c, FsRef f)
      : rc_(std::move(rc)), watch_(watch), c_(std::move(c)), f_(std::move(f)) {}
  ~ftpReadCloser() override {
    if (!closed_) Close().Ignore();
  }

  io::IoResult Read(std::span<std::byte> p) override {
    if (closed_) return {0, io::ErrClosedPipe()};
    io::IoResult r = rc_->Read(p);
    if (r.err && r.err != io::ErrEOF()) err_ = r.err;
    return r;
  }

  Error Close() override;

 private:
  std::unique_ptr<io::ReadCloser> rc_;
  const EndWatch* watch_;  // inside rc_
  ConnPtr c_;
  FsRef f_;
  Error err_;
  bool closed_ = false;
};

Error ftpReadCloser::Close() {
  if (closed_) return io::ErrClosedPipe();
  closed_ = true;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Error result;
    ConnPtr c;
    std::unique_ptr<io::ReadCloser> rc;  // runs on c: goes first
  };
  auto shared = std::make_shared<Shared>();
  const bool read_to_end = watch_->AtEOF();
  shared->rc = std::move(rc_);
  shared->c = std::move(c_);
  // The close reads the final reply, which a stuck server may never send; the task finishes alone
  // when the caller stops waiting, and quits its connection then.
  auto task = [shared] {
    Error err = shared->rc->Close();
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->result = err;
    if (shared->abandoned) {
      Context ctx;
      if (shared->c) shared->c->Quit(ctx).Ignore();
      shared->c.reset();
    }
    shared->cv.notify_all();
  };
  if (Executor::Default().Submit(task)) task();
  std::unique_lock lock(shared->mu);
  auto timeout = std::chrono::nanoseconds(close_timeout_ns.load());
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    shared->abandoned = true;
    // Wake the task: the connection is given up and nothing more is wanted from it.
    if (shared->c) shared->c->Shutdown();
    lock.unlock();
    f_->releaseToken();
    fs::Errorf(f_.get(), "Timeout when waiting for connection Close");
    // A stream read to its end is whole only once the server confirms it.
    if (read_to_end) return errors::New("Timeout when waiting for connection Close");
    return Error();
  }
  Error err = shared->result;
  ConnPtr c = std::move(shared->c);
  lock.unlock();
  Context ctx;
  if (err || err_) {
    f_->closeFtpConnection(ctx, c);
  } else {
    f_->putFtpConnection(c, Error());
  }
  // 426 and 550 are what servers answer to a transfer the reader stopped early: no failure then.
  // After the whole stream was read, only the success reply makes it a whole file.
  if (err && !read_to_end && IsReply(err, {426, 550})) return Error();
  return err;
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  const fs::OpenRange range = fs::DecodeOpenOptions(options, Size(), this);
  const int64_t offset = range.offset, limit = range.limit;
  Result<ConnPtr> c = fs_->getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "open");
  Result<std::unique_ptr<::zorvex::ftp::RetrStream>> fd =
      (*c)->Retr(ctx, serverPath(), static_cast<uint64_t>(std::max<int64_t>(0, offset)));
  if (!fd.ok()) {
    fs_->putFtpConnection(*c, fd.error());
    return errors::Wrap(fd.error(), "open");
  }
  auto watch = std::make_unique<EndWatch>(std::move(*fd));
  const EndWatch* w = watch.get();
  std::unique_ptr<io::ReadCloser> rc = std::move(watch);
  if (limit >= 0) rc = readers::NewLimitedReadCloser(std::move(rc), limit);
  return fs::ReadCloserPtr(std::make_unique<ftpReadCloser>(std::move(rc), w, std::move(*c), fs_));
}

// ---- Writing ----

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr&, const fs::OpenOptions&) {
  return upload(ctx, in, false);
}

Error Object::upload(const Context& ctx, io::Reader& in, bool in_place) {
  std::string path = serverPath();
  ZX_RETURN_IF_ERROR(in_place ? uploadInPlace(ctx, path, in) : uploadReplacing(ctx, path, in));
  Result<FileInfo> info = fs_->getInfo(ctx, path);
  if (!info.ok()) return errors::Wrap(info.error(), "update getinfo");
  info_ = *info;
  return Error();
}

Error Object::uploadInPlace(const Context& ctx, const std::string& path, io::Reader& in) {
  Result<ConnPtr> c = fs_->getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Update");
  if (Error err = (*c)->Stor(ctx, path, in)) {
    fs_->closeFtpConnection(ctx, *c);
    std::this_thread::sleep_for(std::chrono::nanoseconds(remove_delay_ns.load()));
    if (Error rerr = Remove(ctx)) {
      fs::Debugf(this, "Failed to remove: %v", rerr);
    } else {
      fs::Debugf(this, "Removed after failed upload: %v", err);
    }
    return errors::Wrap(err, "update stor");
  }
  fs_->putFtpConnection(*c, Error());
  return Error();
}

// A writer that only counts what is written to it.
struct ByteCounter final : io::Writer {
  io::IoResult Write(std::span<const std::byte> p) override {
    n += p.size();
    return {p.size(), Error()};
  }
  uint64_t n = 0;
};

Error Object::uploadReplacing(const Context& ctx, const std::string& path, io::Reader& in) {
  const std::string tmp = fspath::Join(
      PathDir(path), fspath::TempNameWith(PathBase(path), static_cast<uint64_t>(random::Intn(INT64_MAX))));
  auto removeTemp = [&](const Error& why) {
    if (Error rerr = fs_->deleteFile(ctx, tmp)) {
      fs::Debugf(this, "Failed to remove temporary file %q: %v", tmp, rerr);
    } else {
      fs::Debugf(this, "Removed temporary file %q after failed upload: %v", tmp, why);
    }
  };
  Result<ConnPtr> c = fs_->getFtpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Update");
  ByteCounter counted;
  io::TeeReader counting(in, counted);
  if (Error err = (*c)->Stor(ctx, tmp, counting)) {
    fs_->closeFtpConnection(ctx, *c);
    std::this_thread::sleep_for(std::chrono::nanoseconds(remove_delay_ns.load()));
    removeTemp(err);
    return errors::Wrap(err, "update stor");
  }
  // The server confirmed the transfer; when it tells sizes, it must have stored every byte read.
  if ((*c)->Features().contains("SIZE")) {
    Result<::zorvex::ftp::Reply> r = (*c)->Cmd(ctx, 213, gofmt::Sprintf("SIZE %s", tmp));
    Error err = ErrorOf(r);
    uint64_t stored = 0;
    if (r.ok()) {
      std::string_view text = strings::TrimSpace(r->message);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stored);
      if (ec != std::errc() || end != text.data() + text.size()) {
        fs::Debugf(this, "Unreadable size of %q from the server: %q", tmp, r->message);
      } else if (stored != counted.n) {
        err = errors::Errorf("the server stored %d bytes of %d", stored, counted.n);
      }
    } else if (::zorvex::ftp::AsReplyError(err) != nullptr) {
      fs::Debugf(this, "No size of %q from the server: %v", tmp, err);
      err = Error();
    }
    fs_->putFtpConnection(*c, err);
    if (err) {
      removeTemp(err);
      return errors::Wrap(err, "update stor");
    }
  } else {
    fs_->putFtpConnection(*c, Error());
  }
  bool target_deleted = false;
  if (Error err = fs_->rename(ctx, tmp, path, true, &target_deleted)) {
    if (target_deleted) {
      // Neither file is at the name: the new content stays at the temporary name.
      return errors::Wrapf(err, "update rename: the new content is kept in %q", tmp);
    }
    removeTemp(err);
    return errors::Wrap(err, "update rename");
  }
  return Error();
}

Error Object::Remove(const Context& ctx) {
  std::string path = serverPath();
  ZX_ASSIGN_OR_RETURN(FileInfo info, fs_->getInfo(ctx, path));
  if (info.IsDir) return fs_->Rmdir(ctx, remote_);
  return fs_->deleteFile(ctx, path);
}

}  // namespace

namespace internal {

void SetCloseTimeout(std::chrono::nanoseconds d) { close_timeout_ns = d.count(); }
void SetRemoveDelay(std::chrono::nanoseconds d) { remove_delay_ns = d.count(); }
size_t PoolSize(const fs::FsPtr& f) {
  auto* ftp = dynamic_cast<Fs*>(f.get());
  return ftp == nullptr ? 0 : ftp->poolSize();
}

}  // namespace internal

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  Result<std::string> pass = obscure::Reveal(opt.Pass);
  if (!pass.ok()) return {nullptr, errors::Wrap(pass.error(), "NewFS decrypt password")};
  auto f = std::make_shared<Fs>(name, root, opt);
  f->pass_ = std::move(*pass);
  f->user_ = opt.User;
  if (f->user_.empty()) {
    const char* u = std::getenv("USER");
    f->user_ = u == nullptr ? "" : u;
  }
  f->dialAddr_ = opt.Host + ":" + (opt.Port.empty() ? std::string("21") : opt.Port);
  f->url_ = (opt.TLS ? "ftps://" : "ftp://") + fspath::Join(f->dialAddr_ + "/", root);
  if (opt.Concurrency > 0) f->tokens_ = pacer::NewTokenDispenser(opt.Concurrency);
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());

  Result<ConnPtr> c = f->getFtpConnection(ctx);
  if (!c.ok()) return {nullptr, errors::Wrap(c.error(), "NewFs")};
  f->putFtpConnection(*c, Error());

  if (root.empty()) return {f, Error()};
  std::string newRoot = PathDir(root);
  if (newRoot == ".") newRoot = "";
  std::string remote = PathBase(root);
  f->root_ = newRoot;
  Result<fs::ObjectPtr> o = f->NewObject(ctx, remote);
  if (o.ok()) return {f, fs::ErrorIsFile()};
  if (o.error() == fs::ErrorObjectNotFound() || Innermost(o.error()) == fs::ErrorNotAFile()) {
    f->root_ = root;
    return {f, Error()};
  }
  return {nullptr, o.error()};
}

}  // namespace zorvex::backend::ftp
