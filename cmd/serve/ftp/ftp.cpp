/*
 * Serves a remote over FTP by translating the FTP library's callbacks into VFS calls. Command
 * registers the options and flags, and RunCommand builds a server with newServer and runs it. Each
 * connection gets its own Driver from NewDriver, which turns FTP paths into VFS nodes and handles.
 * Without an auth proxy the drivers share the server's one VFS; with it, a driver starts without a
 * VFS, waits in pending_ under its session id, and receives one when CheckPasswd succeeds. Until
 * then its file operations fail with "not logged in".
 */
#include "cmd/serve/ftp/ftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config/flags/flags.h"
#include "fs/log.h"
#include "fs/log/logsetup/trace.h"
#include "fs/rc/json_form.h"
#include "fs/rc/options.h"
#include "fs/version_text.h"
#include "lib/strconv/strconv.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/vfsflags/vfsflags.h"

namespace zorvex::rc {
// The specialization has to stand before any code that would instantiate JSONFields for these
// options, so it comes ahead of the server code.
template <>
struct JSONFields<cmd::serve::ftp::Options> {
  static const FieldTable<cmd::serve::ftp::Options>& Table() {
    using O = cmd::serve::ftp::Options;
    static const auto* table = new FieldTable<O>("Options", {
        MakeField("ListenAddr", &O::ListenAddr),
        MakeField("PublicIP", &O::PublicIP),
        MakeField("PassivePorts", &O::PassivePorts),
        MakeField("BasicUser", &O::BasicUser),
        MakeField("BasicPass", &O::BasicPass, kNeverWritten),
    });
    return *table;
  }
};
}  // namespace zorvex::rc

namespace zorvex::cmd::serve::ftp {
namespace {

// Becomes the first part of the command's long help. Its last paragraph describes the read-only
// rule that newServer applies, so the two must change together.
constexpr const char* kIntro = R"(zorvex serve ftp implements a basic ftp server to serve the
remote over FTP protocol. This can be viewed with a ftp client or you can make a remote of
type ftp to read and write it.

### Server options

Use --addr to specify which IP address and port the server should listen on, e.g. --addr
1.2.3.4:8000 or --addr :8080 to listen to all IPs. By default it only listens on localhost. You
can use port :0 to let the OS choose an available port.

If you set --addr to listen on a public or LAN accessible IP address then using authentication
is advised.

Only passive mode is served: --passive-port sets the range of ports for data connections and
--public-ip the address advertised for them. A data connection must come from the address of its
control connection.

#### Authentication

By default this will serve files without needing a login.

You can set a single username and password with the --user and --pass flags.

With an empty --pass on an address that is not a loopback address, anyone may log in, so the
remote is served read-only; set --user and --pass to allow writes.
)";

Context Ctx() { return Context::Background(); }

// The VFS path of a library path ("/a/b" -> "a/b").
std::string VPath(const std::string& p) {
  // Drops every leading slash: "//a" gives "a", and "/" gives the empty path.
  size_t b = p.find_first_not_of('/');
  return b == std::string::npos ? std::string() : p.substr(b);
}

// A missing path can show up as the VFS's own error, as a wrapped errno or as an error that merely
// carries one. Callers use this to tell absence, which an upload accepts, from a real failure.
bool NotExist(const Error& err) {
  return err == vfs::ENOENT_() || errors::Is(err, errors::Errno(ENOENT)) || errors::ErrnoOf(err) == ENOENT;
}

// Falls back to the decimal id when the lookup fails or finds no entry, so a listing still has an
// owner. pw_name points into buf, so it must be copied into the returned string before buf goes
// away.
std::string UserName(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr) return out->pw_name;
  return std::to_string(uid);
}

std::string GroupName(uint32_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* out = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &out) == 0 && out != nullptr) return out->gr_name;
  return std::to_string(gid);
}

// A download: the open handle, its transfer ended when the library closes it.
// A read handle that offers its file (io::FileSource) offers it on, so RETR sends from it.
class HandleReader : public ftpserver::FileReader, public io::FileSource {
 public:
  // src_ is taken from h_, not from the moved-from parameter, which works because h_ is declared
  // first and so initialized first. It stays null when the handle offers no file.
  HandleReader(vfs::HandlePtr h, accounting::TransferPtr tr)
      : h_(std::move(h)), tr_(std::move(tr)), src_(dynamic_cast<io::FileSource*>(h_.get())) {}
  ~HandleReader() override { Close().Ignore(); }
  io::IoResult Read(std::span<std::byte> p) override { return h_->Read(p); }
  // src_ points into the object h_ holds, so h_ is tested first: after Close the pointer may
  // dangle although it is not null.
  int SourceFd() override { return h_ && src_ != nullptr ? src_->SourceFd() : -1; }
  Result<int64_t> BeginMove(int64_t want) override {
    if (!h_ || src_ == nullptr) return errors::New("no file to move bytes from");
    return src_->BeginMove(want);
  }
  void Moved(int64_t n) override {
    if (h_ && src_ != nullptr) src_->Moved(n);
  }
  // Resetting h_ makes a second call a no-op, so an explicit Close followed by the destructor
  // closes the handle and ends the transfer just once.
  Error Close() override {
    if (!h_) return Error();
    Error err = h_->Close();
    h_.reset();
    tr_->Done(Error());
    return err;
  }

 private:
  vfs::HandlePtr h_;
  accounting::TransferPtr tr_;
  io::FileSource* src_;
};

}  // namespace

Options& FTPFlagsOpt() {
  static auto* o = new Options();
  return *o;
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// ---- the driver ----

class Driver : public ftpserver::Driver {
 public:
  Driver(server* s, vfs::VFSPtr v) : s_(s), vfs_(std::move(v)) {}

  void Init(const std::string& id) override {
    fs::Debugf(id, "Init session");
    // Only the proxy needs the map, since it picks the VFS at login; without it NewDriver has
    // already supplied one. The stored pointer is not owning, so the entry must go when the
    // connection ends.
    if (s_->proxy_) {
      std::lock_guard l(s_->pendingMu_);
      s_->pending_[id] = this;
    }
  }

  Result<ftpserver::FileInfo> Stat(const std::string& path) override {
    auto exit = logsetup::Trace(path, "");
    Result<ftpserver::FileInfo> r = stat(path);
    Error err = r.error();
    exit("err = %v", err);
    return r;
  }

  // Only checks that the path is a directory; no current directory is kept here.
  Error ChangeDir(const std::string& path) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(path, "");
    Error err = [&]() -> Error {
      ZX_ASSIGN_OR_RETURN(vfs::NodePtr n, node(path));
      if (!n->IsDir()) return errors::New("Not a directory");
      return Error();
    }();
    exit("err = %v", err);
    return err;
  }

  Error ListDir(const std::string& path, const std::function<Error(const ftpserver::FileInfo&)>& fn) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(path, "");
    Error err = [&]() -> Error {
      auto n = node(path);
      // Absence gets a plain message for the client, while other errors pass through unchanged.
      if (!n.ok()) return NotExist(n.error()) ? errors::New("Directory not found") : n.error();
      auto dir = std::dynamic_pointer_cast<vfs::Dir>(*n);
      if (!(*n)->IsDir() || !dir) return errors::New("Not a directory");
      ZX_ASSIGN_OR_RETURN(vfs::Nodes entries, dir->ReadDirAll(Ctx()));
      // Opened after the directory has been read, so a failed read leaves no transfer behind. An
      // error from fn stops the listing and is also what the transfer ends with.
      accounting::TransferPtr tr = accounting::GlobalStats()->NewTransferRemoteSize(path, (*n)->Size());
      Error e;
      for (const vfs::NodePtr& child : entries) {
        e = fn(info(child));
        if (e) break;
      }
      tr->Done(e);
      return e;
    }();
    exit("err = %v", err);
    return err;
  }

  Error DeleteDir(const std::string& path) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(path, "");
    Error err = [&]() -> Error {
      ZX_ASSIGN_OR_RETURN(vfs::NodePtr n, node(path));
      if (!n->IsDir()) return errors::New("Not a directory");
      return n->Remove(Ctx());
    }();
    exit("err = %v", err);
    return err;
  }

  Error DeleteFile(const std::string& path) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(path, "");
    Error err = [&]() -> Error {
      ZX_ASSIGN_OR_RETURN(vfs::NodePtr n, node(path));
      if (!n->IsFile()) return errors::New("Not a file");
      return n->Remove(Ctx());
    }();
    exit("err = %v", err);
    return err;
  }

  Error Rename(const std::string& from, const std::string& to) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(from, "newName=%q", to);
    Error err = vfs_ ? vfs_->Rename(Ctx(), VPath(from), VPath(to)) : errors::New("not logged in");
    exit("err = %v", err);
    return err;
  }

  Error MakeDir(const std::string& path) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(path, "");
    Error err = [&]() -> Error {
      if (!vfs_) return errors::New("not logged in");
      // Splits the path into its parent directory and last name, so "/a/b/c" makes "c" inside
      // "a/b". Only that last directory is created here.
      ZX_ASSIGN_OR_RETURN(auto pl, vfs_->StatParent(Ctx(), VPath(path)));
      return pl.dir->Mkdir(Ctx(), pl.leaf).error();
    }();
    exit("err = %v", err);
    return err;
  }

  Result<Download> GetFile(const std::string& path, int64_t offset) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(path, "offset=%v", offset);
    Result<Download> r = [&]() -> Result<Download> {
      auto n = node(path);
      if (!n.ok()) {
        if (NotExist(n.error())) {
          fs::Infof(path, "File not found");
          return errors::New("File not found");
        }
        return n.error();
      }
      if (!(*n)->IsFile()) return errors::New("Not a file");
      ZX_ASSIGN_OR_RETURN(vfs::HandlePtr h, (*n)->Open(Ctx(), O_RDONLY));
      auto pos = h->Seek(offset, SEEK_SET);
      if (!pos.ok()) {
        // No HandleReader owns the handle yet, so it has to be closed by hand on this path.
        h->Close().Ignore();
        return pos.error();
      }
      const int64_t size = (*n)->Size();
      accounting::TransferPtr tr = accounting::GlobalStats()->NewTransferRemoteSize(path, size);
      // The size is that of the whole file, not of what is left after the seek: a 1000-byte file
      // at offset 400 reports 1000. From here the reader owns the handle and the transfer and ends
      // both.
      return Download{size, std::make_unique<HandleReader>(std::move(h), std::move(tr))};
    }();
    Error err = r.error();
    exit("err = %v", err);
    return r;
  }

  Result<int64_t> PutFile(const std::string& path, ftpserver::DataReader& data, bool append) override {
    std::lock_guard l(lock_);
    auto exit = logsetup::Trace(path, "append=%v", append);
    Result<int64_t> r = putFile(path, data, append);
    Error err = r.error();
    exit("err = %v", err);
    return r;
  }

 private:
  friend class server;

  Result<vfs::NodePtr> node(const std::string& path) {
    if (!vfs_) return errors::New("not logged in");
    return vfs_->Stat(Ctx(), VPath(path));
  }

  Result<ftpserver::FileInfo> stat(const std::string& path) {
    ZX_ASSIGN_OR_RETURN(vfs::NodePtr n, node(path));
    return info(n);
  }

  // Needs a non-null vfs_, which callers ensure by getting n through node first. The owner and
  // group come from the VFS options, so they are the same for every entry and are looked up anew
  // each time.
  ftpserver::FileInfo info(const vfs::NodePtr& n) const {
    ftpserver::FileInfo fi;
    fi.name = n->Name();
    fi.dir = n->IsDir();
    fi.size = n->Size();
    fi.mod_time = n->ModTime();
    fi.mode = n->Mode();
    fi.owner = UserName(vfs_->Opt.UID);
    fi.group = GroupName(vfs_->Opt.GID);
    return fi;
  }

  // Copies src into h; a failed read of the client's data (not its end) or a failed write drops the
  // upload (Abort), so the stored file is replaced only by a complete one.
  static Result<int64_t> copyInto(const vfs::HandlePtr& h, io::Reader& src, bool is_client, int64_t& total) {
    std::vector<std::byte> buf(1 << 20);
    for (;;) {
      io::IoResult rd = src.Read(buf);
      // Data is written before the error is looked at, since a read may return its last bytes
      // together with the end-of-file mark. total grows only after a successful write.
      if (rd.n > 0) {
        io::IoResult wr = h->Write(std::span<const std::byte>(buf.data(), rd.n));
        if (wr.err) return wr.err;
        total += static_cast<int64_t>(rd.n);
      }
      if (rd.err == io::ErrEOF()) return total;
      if (rd.err) return is_client ? errors::Wrapf(rd.err, "upload broke off") : rd.err;
    }
  }

  // Picks one of three ways. Appending to an existing file with a write cache goes through a
  // read-write handle in place. Appending without one copies the old content into a new upload and
  // adds the client's data. Everything else, including an append to a missing file, is a plain new
  // upload. In each case the result counts only the client's bytes, and a failed copy aborts the
  // handle instead of closing it.
  Result<int64_t> putFile(const std::string& path, ftpserver::DataReader& data, bool append) {
    if (!vfs_) return errors::New("not logged in");
    const std::string vp = VPath(path);
    bool exists = false;
    vfs::NodePtr old;
    auto n = vfs_->Stat(Ctx(), vp);
    if (n.ok()) {
      if ((*n)->IsDir()) return errors::New("A dir has the same name");
      exists = true;
      old = *n;
    } else if (!NotExist(n.error())) {
      return n.error();
    }
    int64_t total = 0;
    if (append && exists && vfs_->Opt.CacheMode >= vfs::CacheModeWrites) {
      // The read-write handle appends in place and uploads on close.
      ZX_ASSIGN_OR_RETURN(vfs::HandlePtr h, vfs_->OpenFile(Ctx(), vp, O_RDWR | O_APPEND, 0660));
      if (auto pos = h->Seek(0, SEEK_END); !pos.ok()) {
        h->Abort().Ignore();
        return pos.error();
      }
      auto c = copyInto(h, data, true, total);
      if (!c.ok()) {
        h->Abort().Ignore();
        return c.error();
      }
      ZX_RETURN_IF_ERROR(h->Close());
      return total;
    }
    // Never removes first: the truncating open replaces the stored file only once the upload
    // completes. Appending without the disk cache writes the old content and then the new data
    // into that one upload.
    vfs::HandlePtr prev;
    // The old content is opened before the truncating handle, so if it cannot be read the upload
    // never starts and there is nothing to abort.
    if (append && exists) {
      ZX_ASSIGN_OR_RETURN(prev, old->Open(Ctx(), O_RDONLY));
    }
    auto opened = vfs_->OpenFile(Ctx(), vp, O_RDWR | vfs::O_CREATE | O_TRUNC | vfs::O_WHOLE, 0660);
    if (!opened.ok()) {
      if (prev) prev->Close().Ignore();
      return opened.error();
    }
    vfs::HandlePtr h = *opened;
    if (prev) {
      struct HandleSrc : io::Reader {
        vfs::HandlePtr h;
        io::IoResult Read(std::span<std::byte> p) override { return h->Read(p); }
      } src;
      src.h = prev;
      int64_t copied = 0;
      auto c = copyInto(h, src, false, copied);
      // Closed before the result is checked, so the old file's handle is released on both paths.
      prev->Close().Ignore();
      if (!c.ok()) {
        h->Abort().Ignore();
        return c.error();
      }
    }
    // copied and total are kept apart: appending 300 bytes to a 700-byte file writes 1000 but
    // returns 300.
    auto c = copyInto(h, data, true, total);
    if (!c.ok()) {
      h->Abort().Ignore();
      return c.error();
    }
    // The close finishes the upload: its failure is the upload's.
    if (Error err = h->Close()) {
      fs::Debugf(path, "err = %v", err);
      return err;
    }
    return total;
  }

  server* s_;
  vfs::VFSPtr vfs_;
  std::mutex lock_;
};

// ---- the server ----

server::server(fs::FsPtr f, const Options& opt) : f_(std::move(f)), opt_(opt) {}

// The FTP library's server holds raw pointers to this object, so it is destroyed first, while the
// mutex, the map and the other members still exist.
server::~server() { srv_.reset(); }

// Splits at the last colon, so "[::1]:2121" gives host "::1" and port 2121, and ":2121" gives an
// empty host. "::1:2121" is refused because its host part has colons but no brackets. Port 0 is
// accepted. The server is built on the heap because the library keeps pointers to it.
Result<std::unique_ptr<server>> newServer(fs::FsPtr f, const Options& opt) {
  const std::string& addr = opt.ListenAddr;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::New("Failed to parse host:port");
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) {
    // An IPv6 address must be bracketed.
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return errors::New("Failed to parse host:port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = strconv::ParseInt(addr.substr(colon + 1));
  if (!port.ok() || *port < 0 || *port > 65535) return errors::New("Failed to parse host:port");

  auto s = std::unique_ptr<server>(new server(std::move(f), opt));
  s->host_ = host;
  s->port_ = static_cast<int>(*port);
  const proxy::Options popt = proxy::proxyflags::ProxyFlagsOpt();
  if (!popt.AuthProxy.empty()) {
    ZX_ASSIGN_OR_RETURN(s->proxy_, proxy::New(popt));
  } else {
    // A copy, so forcing ReadOnly below affects this server's VFS and not the shared flag
    // settings.
    vfs::Options vopt = rc::OptionSnapshot(vfs::vfsflags::VFSFlagsOpt());
    // This must be settled before vfs::New receives the options. It does not apply with an auth
    // proxy, where the VFS comes from the proxy's answer.
    if (opt.BasicPass.empty() && !IsLoopbackHost(host)) {
      s->read_only_ = true;
      vopt.ReadOnly = true;
    }
    s->vfs_ = vfs::New(s->f_, &vopt);
  }
  ftpserver::Options so;
  so.name = "Zorvex FTP Server";
  so.welcome = "Welcome to Zorvex " + std::string(fs::kVersion) + " FTP Server";
  so.host = host;
  so.port = s->port_;
  so.public_ip = opt.PublicIP;
  so.passive_ports = opt.PassivePorts;
  // The same object is passed for both callback roles, creating drivers and handling logins and
  // logs, so it must outlive srv_.
  s->srv_ = std::make_unique<ftpserver::Server>(so, s.get(), s.get());
  return s;
}

// Before listening this shows the configured port, afterwards the bound one, which matters when
// port 0 let the system choose.
std::string server::where() const { return host_ + ":" + std::to_string(listening_ ? srv_->Port() : port_); }

Error server::listen() {
  // A repeated call does nothing, so serve may follow an earlier listen. The flag is set only on
  // success, which leaves a failed attempt free to be retried.
  if (listening_) return Error();
  ZX_RETURN_IF_ERROR(srv_->Listen());
  listening_ = true;
  return Error();
}

Error server::serve() {
  ZX_RETURN_IF_ERROR(listen());
  // f_ is null when the command runs with an auth proxy, since no remote is named then.
  if (f_) {
    fs::Logf(f_, "Serving FTP on %s", where());
  } else {
    fs::Logf(nullptr, "Serving FTP on %s", where());
  }
  if (read_only_) {
    fs::Logf(nullptr,
             "Serving read-only: anyone may log in on %s without a password; set --user and --pass to allow writes",
             where());
  }
  return srv_->Serve();
}

void server::close() {
  if (f_) {
    fs::Logf(f_, "Stopping FTP on %s", where());
  } else {
    fs::Logf(nullptr, "Stopping FTP on %s", where());
  }
  srv_->Shutdown();
}

size_t server::PendingCount() const {
  std::lock_guard l(pendingMu_);
  return pending_.size();
}

// With an auth proxy vfs_ is null here, and the driver gets its own from CheckPasswd.
std::unique_ptr<ftpserver::Driver> server::NewDriver() {
  fs::Debugf(nullptr, "Init driver");
  return std::make_unique<Driver>(this, vfs_);
}

// A refused login is reported as false with no error, and so is a failed proxy call; the reason
// goes only to the log. An error is returned only when the proxy accepts the login but no driver
// waits under the id.
std::pair<bool, Error> server::CheckPasswd(const std::string& id, const std::string& user, const std::string& pass) {
  if (!proxy_) {
    // The user name must match even when BasicPass is empty; an empty BasicPass only switches off
    // the password comparison.
    if (user == opt_.BasicUser && (opt_.BasicPass.empty() || pass == opt_.BasicPass)) return {true, Error()};
    fs::Infof(nullptr, "login failed: bad credentials");
    return {false, Error()};
  }
  proxy::CallResult cr = proxy_->Call(user, pass);
  if (cr.err) {
    fs::Infof(nullptr, "proxy login failed: %v", cr.err);
    return {false, Error()};
  }
  Driver* d = nullptr;
  {
    std::lock_guard l(pendingMu_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      d = it->second;
      // Each entry serves one successful proxy login. pendingMu_ is released at the end of this
      // block, so it is not held while waiting for the driver's lock below.
      pending_.erase(it);
    }
  }
  if (d == nullptr) return {false, errors::Errorf("proxy login failed: failed to find pending Driver under ID %q", id)};
  // Waits for a file operation that holds the driver's lock, so the VFS is not swapped in the
  // middle of it.
  std::lock_guard l(d->lock_);
  d->vfs_ = cr.vfs;
  return {true, Error()};
}

void server::ConnectionEnded(const std::string& id, bool) {
  std::lock_guard l(pendingMu_);
  // Covers clients that leave without logging in, whose entry would otherwise outlive the driver
  // it points to. After a proxy login the entry is already gone and this does nothing.
  pending_.erase(id);
}

void server::Print(const std::string& id, const std::string& message) { fs::Infof(id, "%s", message); }

void server::PrintCommand(const std::string& id, const std::string& command, const std::string& params) {
  // The parameter of PASS is the password, so it is masked before it reaches the log.
  if (command == "PASS") {
    fs::Infof(id, "> PASS ****");
  } else {
    fs::Infof(id, "> %s %s", command, params);
  }
}

void server::PrintResponse(const std::string& id, int code, const std::string& message) {
  fs::Infof(id, "< %d %s", code, message);
}

// ---- the command ----

namespace {

// With an auth proxy the command takes no arguments and f stays null; otherwise exactly one remote
// is required.
void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  fs::FsPtr f;
  const proxy::Options popt = proxy::proxyflags::ProxyFlagsOpt();
  if (!popt.AuthProxy.empty()) {
    CheckArgs(0, 0, c, args);
  } else {
    CheckArgs(1, 1, c, args);
    f = NewFsSrc(args);
  }
  Run(false, false, c, [&]() -> Error {
    // The options are read when the command runs, after flag parsing, and the server keeps its own
    // copy.
    ZX_ASSIGN_OR_RETURN(auto s, newServer(f, rc::OptionSnapshot(FTPFlagsOpt())));
    return s->serve();
  });
}

}  // namespace

command::Command& Command() {
  // Built on the first call and never destroyed; later calls return the same command, so the flags
  // are registered once.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "ftp remote:path",
        .Short = "Serve remote:path over FTP.",
        .Long = std::string(kIntro) + "\n" + std::string(vfs::VFSHelp) + "\n" + std::string(proxy::Help),
        .Annotations = {{kLongRunningAnnotation, "true"}},
        .Run = RunCommand,
    });
    vfs::vfsflags::AddFlags(cmd->Flags());
    proxy::proxyflags::AddFlags(cmd->Flags());
    Options& o = FTPFlagsOpt();
    rc::AddOption("ftp", o);
    // A separate copy supplies the defaults, so they do not alias the fields that the flags below
    // write to.
    const Options d = o;
    auto* f = cmd->Flags();
    envflags::StringVarP(f, &o.ListenAddr, "addr", "", d.ListenAddr, "IPaddress:Port or :Port to bind server to.");
    envflags::StringVarP(f, &o.PublicIP, "public-ip", "", d.PublicIP,
                         "Public IP address to advertise for passive connections.");
    envflags::StringVarP(f, &o.PassivePorts, "passive-port", "", d.PassivePorts, "Passive port range to use.");
    envflags::StringVarP(f, &o.BasicUser, "user", "", d.BasicUser, "User name for authentication.");
    envflags::StringVarP(f, &o.BasicPass, "pass", "", d.BasicPass,
                         "Password for authentication. (empty value allow every password)")
        ->Secret = true;
    return cmd;
  }();
  return *c;
}

}  // namespace zorvex::cmd::serve::ftp
