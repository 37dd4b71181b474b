#include "backend/sftp/sftp.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "backend/sftp/sftp_internal.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fshttp/dialer.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/random/random.h"
#include "lib/rate/rate.h"
#include "lib/readers/readers.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::sftp {

std::string readCurrentUser() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name) {
    return found->pw_name;
  }
  if (const char* u = std::getenv("USER"); u != nullptr && *u) return u;
  if (const char* u = std::getenv("LOGNAME"); u != nullptr && *u) return u;
  return "";
}

namespace {

using internal::shellEscape;

// The whole content of a local file.
Error ReadFileToString(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::NewPathError("open", path, errors::Errno(errno));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return errors::NewPathError("read", path, errors::Errno(code));
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > 1024 * 1024) {
      ::close(fd);
      return errors::NewPathError("read", path, errors::New("file too large for a key"));
    }
  }
  ::close(fd);
  return Error();
}

// A status reply of the SFTP server (other than "no such file", which becomes ENOENT).
class StatusError final : public ErrorNode {
 public:
  explicit StatusError(int code) : code_(code) {}
  std::string Message() const override {
    static const char* const kNames[] = {"SSH_FX_OK", "SSH_FX_EOF", "SSH_FX_NO_SUCH_FILE", "SSH_FX_PERMISSION_DENIED",
                                         "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE", "SSH_FX_NO_CONNECTION",
                                         "SSH_FX_CONNECTION_LOST", "SSH_FX_OP_UNSUPPORTED", "SSH_FX_INVALID_HANDLE",
                                         "SSH_FX_NO_SUCH_PATH", "SSH_FX_FILE_ALREADY_EXISTS", "SSH_FX_WRITE_PROTECT",
                                         "SSH_FX_NO_MEDIA"};
    static const char* const kTexts[] = {"OK", "EOF", "No such file", "Permission denied", "Failure", "Bad message",
                                         "No connection", "Connection lost", "Operation unsupported",
                                         "Invalid handle", "No such path", "File already exists", "Write protected",
                                         "No media"};
    if (code_ >= 0 && code_ < static_cast<int>(std::size(kNames))) {
      return gofmt::Sprintf("sftp: %q (%s)", kTexts[code_], kNames[code_]);
    }
    return gofmt::Sprintf("sftp: status %d", code_);
  }
  int code() const { return code_; }

 private:
  int code_;
};

// Whether err concerns a file rather than the connection (so the connection needs no probe).
bool IsFileError(const Error& err) {
  return errors::ErrnoOf(err) == ENOENT || errors::As<errors::PathError>(err) != nullptr ||
         errors::As<StatusError>(err) != nullptr;
}

// A failure that means not found.
bool IsNotFound(const Error& err) { return errors::ErrnoOf(err) == ENOENT; }

Error SshError(ssh_session s, std::string_view fallback = "ssh: connection lost") {
  const char* m = s != nullptr ? ssh_get_error(s) : nullptr;
  return errors::New(m != nullptr && *m != '\0' ? std::string(m) : std::string(fallback));
}

// A file status as the backend keeps it: POSIX mode with its type bits.
struct FileStatus {
  int64_t size = 0;
  Time mod_time;
  uint32_t mode = 0;
  bool IsDir() const { return (mode & S_IFMT) == S_IFDIR; }
  bool IsRegular() const { return (mode & S_IFMT) == S_IFREG; }
};

FileStatus FromAttributes(sftp_attributes a) {
  FileStatus st;
  st.size = static_cast<int64_t>(a->size);
  st.mod_time = Time::Unix(a->mtime64 != 0 ? static_cast<int64_t>(a->mtime64) : a->mtime).Local();
  st.mode = a->permissions;
  if ((st.mode & S_IFMT) == 0) {
    switch (a->type) {
      case SSH_FILEXFER_TYPE_REGULAR: st.mode |= S_IFREG; break;
      case SSH_FILEXFER_TYPE_DIRECTORY: st.mode |= S_IFDIR; break;
      case SSH_FILEXFER_TYPE_SYMLINK: st.mode |= S_IFLNK; break;
      default: st.mode |= S_IFIFO; break;  // irregular: never storable
    }
  }
  return st;
}

// One SSH connection with its SFTP client. Used by one thread at a time: libssh sessions are not
// safe for concurrent use, so a connection belongs to the operation that took it from the pool
// until it is handed back.
struct Conn {
  ssh_session session = nullptr;
  sftp_session sftp = nullptr;
  // A POSIX shell on the server that runs the hash commands of this connection one after the
  // other (Fs::runInShell), started by the first; no_shell once the server offered none.
  ssh_channel shell = nullptr;
  bool no_shell = false;

  ~Conn() { close().Ignore(); }

  // Forgets the status of the previous request, so that a failure is judged by its own reply.
  void begin() {
    if (sftp != nullptr) sftp->errnum = SSH_FX_OK;
  }
  // The error of a failed SFTP request on path.
  Error fail(std::string_view op, const std::string& path) const {
    const int code = sftp_get_error(sftp);
    if (ssh_is_connected(session) && code != SSH_FX_OK) {
      if (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH) {
        return errors::NewPathError(std::string(op), path, errors::Errno(ENOENT));
      }
      return errors::NewPathError(std::string(op), path, Error(std::make_shared<StatusError>(code)));
    }
    return SshError(session);
  }
  // The end-of-connection error when the server or the network has ended the connection, without
  // waiting: pending packets are taken in (keep-alives answered) and the state looked at.
  Error closed() {
    if (session == nullptr || sftp == nullptr) return errors::New("connection closed");
    if (!ssh_is_connected(session)) return SshError(session, "EOF");
    pollfd p{ssh_get_fd(session), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      const int rc = ssh_channel_poll_timeout(sftp->channel, 0, 0);
      if (rc == SSH_ERROR || !ssh_is_connected(session)) return SshError(session, "EOF");
      if (rc == SSH_EOF || ssh_channel_is_closed(sftp->channel)) return errors::New("EOF");
    }
    return Error();
  }
  // Closes the shell session and the SFTP client, then the SSH connection.
  Error close() {
    if (shell != nullptr) ssh_channel_free(shell);
    shell = nullptr;
    if (sftp != nullptr) sftp_free(sftp);
    sftp = nullptr;
    if (session != nullptr) {
      if (ssh_is_connected(session)) ssh_disconnect(session);
      ssh_free(session);
    }
    session = nullptr;
    return Error();
  }
};
using ConnPtr = std::unique_ptr<Conn>;

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// The client configuration shared by all connections of a remote.
struct ClientConfig {
  std::string user;
  std::string known_hosts;
  std::chrono::nanoseconds timeout{0};
  bool insecure_cipher = false;
  bool use_agent = false;  // every key of the agent
  std::string agent_socket;
  std::shared_ptr<std::remove_pointer_t<ssh_key>> key;  // from key_file, or none
  std::optional<std::string> password;
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

// Digests of the small files of one listing, computed by one run of the hash command over many
// of them the first time any of them is asked for a digest of that kind: a command costs the
// server a session, which takes longer than hashing a small file. Each digest is handed out once;
// a second request of the same object (a retry after a mismatch, say) runs the command for that
// file alone, so a file changed since the batch never keeps a stale digest.
class ListingHashes {
 public:
  // Files larger than this, or with names the tools would print escaped, are hashed one by one.
  static constexpr int64_t kMaxFileSize = 1024 * 1024;
  static constexpr size_t kMaxFiles = 256;
  static constexpr size_t kMaxCommandBytes = 32 * 1024;

  static bool Fits(const std::string& path, int64_t size) {
    return size >= 0 && size <= kMaxFileSize && path.find_first_of("\\\n\r") == std::string::npos;
  }
  void Add(const std::string& arg_path) { paths_.push_back(arg_path); }
  bool empty() const { return paths_.empty(); }

  // The batch digest of arg_path for the kind (0 MD5, 1 SHA-1), running the command over the
  // batch when that kind has not run yet; nothing when the batch has none for it.
  std::optional<std::string> Take(const Context& ctx, Fs& f, const std::string& command, int kind,
                                  const std::string& arg_path);

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  bool ran_[2] = {false, false};
  std::map<std::string, std::string> digests_[2];
};

class Object final : public fs::Object {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return size_; }
  Time ModTime(const Context&) override { return mod_time_; }
  bool Storable() const override { return (mode_ & S_IFMT) == S_IFREG; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;

  Error stat(const Context& ctx);
  void setMetadata(const FileStatus& st) {
    mod_time_ = st.mod_time;
    size_ = st.size;
    mode_ = st.mode;
  }
  std::string path() const;
  const FsRef& fs() const { return fs_; }

 private:
  // Removes the temporary file of a failed upload (best effort), on c, or on a connection of its
  // own when c is null.
  void removeTemp(Conn* c, const std::string& tmp, const Error& upload_err);
  // Removes tmp, a temporary file an earlier upload of this file left, unless it changed since
  // it was seen as before.
  void removeLeftover(Conn& c, const std::string& tmp, const FileStatus& before);

  FsRef fs_;
  std::string remote_;
  int64_t size_ = 0;
  Time mod_time_;
  uint32_t mode_ = 0;
  std::optional<std::string> md5sum_, sha1sum_;

 public:
  // Set by List for small files: the listing's shared digests.
  std::shared_ptr<ListingHashes> batch_;
  // The path the hash command is given for this object.
  std::string hashPath() const;
};

class Fs final : public fs::Fs,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::PutStreamer,
                 public fs::Abouter,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt, configmap::MapperPtr m, std::shared_ptr<ClientConfig> cfg)
      : name_(std::move(name)),
        root_(std::move(root)),
        opt_(std::move(opt)),
        m_(std::move(m)),
        config_(std::move(cfg)),
        conn_limit_(10, 1) {
    url_ = "sftp://" + opt_.User + "@" + opt_.Host + ":" + opt_.Port + "/" + root_;
  }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override;
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return url_; }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    auto o = std::make_shared<Object>(shared_from_this(), remote);
    ZX_RETURN_IF_ERROR(o->stat(ctx));
    return fs::ObjectPtr(o);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    if (Error err = mkParentDir(ctx, src->Remote())) return errors::Wrap(err, "Put mkParentDir failed");
    auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
    ZX_RETURN_IF_ERROR(o->Update(ctx, in, src, options));
    return fs::ObjectPtr(o);
  }
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, join(dir)); }
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // The server path of a remote path: the root joined with it, cleaned.
  std::string join(const std::string& remote) const { return fspath::Join(root_, remote); }

  Result<ConnPtr> sftpConnection(const Context& ctx);
  Result<ConnPtr> getSftpConnection(const Context& ctx);
  void putSftpConnection(ConnPtr& c, const Error& err);
  Result<FileStatus> stat(const Context& ctx, const std::string& remote);
  Result<bool> dirExists(const Context& ctx, const std::string& path);
  Error mkdir(const Context& ctx, const std::string& path);
  Error mkParentDir(const Context& ctx, const std::string& remote) {
    const size_t slash = remote.rfind('/');
    return mkdir(ctx, join(slash == std::string::npos ? "." : remote.substr(0, slash)));
  }
  Result<std::string> run(const Context& ctx, const std::string& command);
  // Renames from to to on c, replacing a file or link at to (never a directory): in one step with
  // the server's posix-rename extension; otherwise (or when the server refuses it) version 3's
  // rename, which refuses an existing target, so that target first steps aside to a temporary
  // name, is removed once from holds its name and comes back when that fails. broken tells that
  // c can no longer be used.
  Error renameOver(Conn& c, const std::string& from, const std::string& to, bool& broken);
  // Runs command on c; stdout and stderr collected.
  Error runOn(Conn& c, const std::string& command, std::string* out, std::string* err_out);
  // Runs command (its input empty, its errors with its output) in the connection's shell
  // session; false in *ran when the server has no shell session to offer (then runOn).
  Error runInShell(Conn& c, const std::string& command, std::string* out, bool* ran);
  // The hash commands after detection (under hash_mu_).
  std::pair<std::string, std::string> hashCommands() const;
  hash::Set detectHashes() const;

  const Options& opt() const { return opt_; }
  void setRoot(std::string root) { root_ = std::move(root); }
  size_t poolSize() {
    std::lock_guard lock(pool_mu_);
    return pool_.size();
  }

  fs::Features features_;

 private:
  Error dial(const Context& ctx, Conn& c);

  std::string name_;
  std::string root_;
  mutable Options opt_;  // md5sum_command and sha1sum_command change under hash_mu_
  configmap::MapperPtr m_;
  std::shared_ptr<ClientConfig> config_;
  std::string url_;
  internal::stringLock mkdirLock_;
  mutable std::mutex hash_mu_;
  mutable std::optional<hash::Set> cachedHashes_;
  std::mutex pool_mu_;
  std::vector<ConnPtr> pool_;
  rate::Limiter conn_limit_;
};

fs::InfoPtr Object::Fs() const { return fs_; }
std::string Object::path() const { return fs_->join(remote_); }

std::string OrDot(const std::string& path) { return path.empty() ? "." : path; }

// The parent of a server path: before the last "/", "." when there is none, "/" directly under "/".
std::string ParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fspath::Clean(path.substr(0, slash));
}

// ---- connections ----

Error Fs::dial(const Context& ctx, Conn& c) {
  const auto ci_snapshot = fs::GetConfig();
  const fs::ConfigInfo& ci = *ci_snapshot;
  const std::string address = opt_.Host.find(':') != std::string::npos && !opt_.Host.starts_with('[')
                                  ? "[" + opt_.Host + "]:" + opt_.Port
                                  : opt_.Host + ":" + opt_.Port;
  Result<std::unique_ptr<fshttp::Conn>> tcp = fshttp::NewDialer(ci).Dial(ctx, "tcp", address);
  if (!tcp.ok()) return tcp.error();
  const std::string local = (*tcp)->LocalAddr(), remote = (*tcp)->RemoteAddr();
  // libssh closes the socket it is given; it gets a duplicate, and the dialer's connection closes
  // its own descriptor when destroyed (its Close would shut the shared socket down).
  socket_t fd = ::fcntl((*tcp)->fd(), F_DUPFD_CLOEXEC, 0);
  const int dup_errno = errno;
  tcp->reset();
  if (fd < 0) return errors::NewPathError("dup", address, errors::Errno(dup_errno));
  // libssh waits on the socket itself, as a blocking one.
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  c.session = ssh_new();
  if (c.session == nullptr) {
    ::close(fd);
    return errors::New("ssh: out of memory");
  }
  ssh_session s = c.session;
  const ClientConfig& cfg = *config_;
  const int port = std::atoi(opt_.Port.c_str());
  long timeout_s = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(cfg.timeout).count());
  const bool no = false;
  const int one = 1;
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOST, opt_.Host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, cfg.known_hosts.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, cfg.known_hosts.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_NODELAY, &one) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_FD, &fd) == SSH_OK;
  if (ok && timeout_s > 0) ok = ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s) == SSH_OK;
  if (ok && !cfg.agent_socket.empty()) ok = ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, cfg.agent_socket.c_str()) == SSH_OK;
  if (ok && cfg.insecure_cipher) {
    static const char* const kCiphers =
        "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,"
        "aes128-ctr,aes128-cbc";
    static const char* const kKex =
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
        "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
        "diffie-hellman-group-exchange-sha1,diffie-hellman-group-exchange-sha256";
    ok = ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKex) == SSH_OK;
  }
  if (!ok) {
    Error err = SshError(s, "ssh: bad client settings");
    if (!ssh_is_connected(s)) ::close(fd);
    return err;
  }
  if (const int rc = ssh_connect(s); rc != SSH_OK) {
    return errors::Errorf("ssh: handshake with %s failed: %v", address, SshError(s, "ssh: handshake failed"));
  }

  // The host key must be listed, unchanged, in the user's known_hosts.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return errors::Errorf("ssh: handshake failed: knownhosts: host key of %s differs from the one listed in %s",
                            address, cfg.known_hosts);
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return errors::Errorf("ssh: handshake failed: knownhosts: host key of %s is unknown (not listed in %s)", address,
                            cfg.known_hosts);
    default:
      return errors::Errorf("ssh: handshake failed: knownhosts: checking %s in %s: %v", address, cfg.known_hosts,
                            SshError(s));
  }

  // Authentication, in the configured order.
  std::vector<std::string> tried{"none"};
  int rc = ssh_userauth_none(s, nullptr);
  auto denied = [&](int r) { return r == SSH_AUTH_DENIED || r == SSH_AUTH_PARTIAL; };
  if (rc == SSH_AUTH_ERROR) return errors::Errorf("ssh: authenticating to %s: %v", address, SshError(s));
  if (rc != SSH_AUTH_SUCCESS && cfg.use_agent) {
    tried.push_back("publickey");
    rc = ssh_userauth_agent(s, nullptr);
    if (rc == SSH_AUTH_ERROR) rc = SSH_AUTH_DENIED;  // an agent that signs nothing: the next method
  }
  if (rc != SSH_AUTH_SUCCESS && cfg.key) {
    if (tried.back() != "publickey") tried.push_back("publickey");
    rc = ssh_userauth_publickey(s, nullptr, cfg.key.get());
    if (rc == SSH_AUTH_ERROR) return errors::Errorf("ssh: authenticating to %s: %v", address, SshError(s));
  }
  if (rc != SSH_AUTH_SUCCESS && cfg.password) {
    tried.push_back("password");
    rc = ssh_userauth_password(s, nullptr, cfg.password->c_str());
    if (rc == SSH_AUTH_ERROR) return errors::Errorf("ssh: authenticating to %s: %v", address, SshError(s));
  }
  if (rc != SSH_AUTH_SUCCESS) {
    (void)denied;
    std::string list;
    for (const std::string& m : tried) list += (list.empty() ? "" : " ") + m;
    return errors::Errorf(
        "ssh: handshake failed: ssh: unable to authenticate to %s as %q, attempted methods [%s], no supported methods "
        "remain",
        address, cfg.user, list);
  }
  const char* banner = ssh_get_serverbanner(s);
  fs::Debugf(this, "New connection %s->%s to %q", local, remote, banner != nullptr ? banner : "");
  return Error();
}

Result<ConnPtr> Fs::sftpConnection(const Context& ctx) {
  if (Error err = conn_limit_.Wait(ctx)) return errors::Wrap(err, "limiter failed in connect");
  auto c = std::make_unique<Conn>();
  if (Error err = dial(ctx, *c)) return errors::Wrap(err, "couldn't connect SSH");
  c->sftp = sftp_new(c->session);
  if (c->sftp == nullptr || sftp_init(c->sftp) != SSH_OK) {
    Error err = SshError(c->session, "sftp: subsystem refused");
    c->close().Ignore();
    return errors::Wrap(err, "couldn't initialise SFTP");
  }
  return c;
}

Result<ConnPtr> Fs::getSftpConnection(const Context& ctx) {
  {
    std::lock_guard lock(pool_mu_);
    while (!pool_.empty()) {
      ConnPtr c = std::move(pool_.front());
      pool_.erase(pool_.begin());
      if (Error err = c->closed()) {
        fs::Errorf(this, "Discarding closed SSH connection: %v", err);
        continue;
      }
      return c;
    }
  }
  return sftpConnection(ctx);
}

void Fs::putSftpConnection(ConnPtr& ref, const Error& err) {
  ConnPtr c = std::move(ref);
  if (c == nullptr) return;
  if (err && !IsFileError(err)) {
    c->begin();
    char* real = sftp_canonicalize_path(c->sftp, ".");
    if (real == nullptr) {
      fs::Debugf(this, "Connection failed, closing: %v", c->fail("realpath", "."));
      c->close().Ignore();
      return;
    }
    ssh_string_free_char(real);
    fs::Debugf(this, "Connection OK after error: %v", err);
  }
  std::lock_guard lock(pool_mu_);
  pool_.push_back(std::move(c));
}

// ---- directories ----

Result<FileStatus> Fs::stat(const Context& ctx, const std::string& remote) {
  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "stat");
  const std::string path = OrDot(join(remote));
  (*c)->begin();
  sftp_attributes a = sftp_stat((*c)->sftp, path.c_str());
  Error err;
  FileStatus st;
  if (a == nullptr) {
    err = (*c)->fail("stat", path);
  } else {
    st = FromAttributes(a);
    sftp_attributes_free(a);
  }
  putSftpConnection(*c, err);
  if (err) return err;
  return st;
}

Result<bool> Fs::dirExists(const Context& ctx, const std::string& path_in) {
  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "dirExists");
  const std::string path = OrDot(path_in);
  (*c)->begin();
  sftp_attributes a = sftp_stat((*c)->sftp, path.c_str());
  Error err;
  FileStatus st;
  if (a == nullptr) {
    err = (*c)->fail("stat", path);
  } else {
    st = FromAttributes(a);
    sftp_attributes_free(a);
  }
  putSftpConnection(*c, err);
  if (err) {
    if (IsNotFound(err)) return false;
    return errors::Wrap(err, "dirExists stat failed");
  }
  if (!st.IsDir()) return fs::ErrorIsFile();
  return true;
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  const std::string root = join(dir);
  Result<bool> ok = dirExists(ctx, root);
  if (!ok.ok()) return errors::Wrap(ok.error(), "List failed");
  if (!*ok) return fs::ErrorDirNotFound();

  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "List");
  struct Entry {
    std::string name;
    FileStatus st;
  };
  std::vector<Entry> infos;
  const std::string path = OrDot(root);
  (*c)->begin();
  Error err;
  if (sftp_dir d = sftp_opendir((*c)->sftp, path.c_str()); d == nullptr) {
    err = (*c)->fail("opendir", path);
  } else {
    while (sftp_attributes a = sftp_readdir((*c)->sftp, d)) {
      std::string name = a->name != nullptr ? a->name : "";
      if (name != "." && name != ".." && !name.empty()) infos.push_back({std::move(name), FromAttributes(a)});
      sftp_attributes_free(a);
    }
    if (!sftp_dir_eof(d)) err = (*c)->fail("readdir", path);
    sftp_closedir(d);
  }
  putSftpConnection(*c, err);
  if (err) return errors::Wrapf(err, "error listing %q", dir);

  fs::DirEntries entries;
  entries.reserve(infos.size());
  std::shared_ptr<ListingHashes> batch;
  if (!opt_.DisableHashCheck) batch = std::make_shared<ListingHashes>();
  for (Entry& e : infos) {
    const std::string remote = fspath::Join(dir, e.name);
    FileStatus st = e.st;
    if (!st.IsRegular()) {
      // Follow links: a link to a file lists as that file, a link to a directory as a directory.
      Result<FileStatus> followed = stat(ctx, remote);
      if (followed.ok()) {
        st = *followed;
      } else if (!IsNotFound(followed.error())) {
        fs::Errorf(remote, "stat of non-regular file/dir failed: %v", followed.error());
      }
    }
    if (st.IsDir()) {
      entries.push_back(fs::NewDir(remote, st.mod_time));
    } else {
      auto o = std::make_shared<Object>(shared_from_this(), remote);
      o->setMetadata(st);
      if (batch && st.IsRegular() && ListingHashes::Fits(o->hashPath(), st.size)) {
        batch->Add(o->hashPath());
        o->batch_ = batch;
      }
      entries.push_back(o);
    }
  }
  return entries;
}

Error Fs::mkdir(const Context& ctx, const std::string& path) {
  mkdirLock_.Lock(path);
  struct Unlock {
    internal::stringLock& l;
    const std::string& p;
    ~Unlock() { l.Unlock(p); }
  } unlock{mkdirLock_, path};
  if (path == "." || path == "/") return Error();
  Result<bool> exists = dirExists(ctx, path);
  if (!exists.ok()) return errors::Wrap(exists.error(), "mkdir dirExists failed");
  if (*exists) return Error();
  ZX_RETURN_IF_ERROR(mkdir(ctx, ParentDir(path)));
  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "mkdir");
  (*c)->begin();
  Error err;
  if (sftp_mkdir((*c)->sftp, path.c_str(), 0777) != 0) err = (*c)->fail("mkdir", path);
  putSftpConnection(*c, err);
  if (err) return errors::Wrapf(err, "mkdir %q failed", path);
  return Error();
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  Result<fs::DirEntries> entries = List(ctx, dir);
  if (!entries.ok()) return errors::Wrap(entries.error(), "Rmdir");
  if (!entries->empty()) return fs::ErrorDirectoryNotEmpty();
  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Rmdir");
  const std::string path = join(dir);
  (*c)->begin();
  Error err;
  if (sftp_rmdir((*c)->sftp, OrDot(path).c_str()) != 0) err = (*c)->fail("rmdir", path);
  putSftpConnection(*c, err);
  return err;
}

// ---- requests of our own ----

// Requests written straight onto a connection's SFTP channel and their status answers read
// straight back, for what the client library has no call for or sends one at a time. Ids come
// from the session's counter, and every answer is read here before the session is used otherwise,
// so the library never meets them. Used by one thread, on a connection it holds.
class RawSftp {
 public:
  explicit RawSftp(Conn& c) : c_(c) {}

  // Starts a request of the packet type; its id.
  uint32_t Start(uint8_t type) {
    packet_.assign(4, std::byte{0});  // the length, filled in by Send
    packet_.push_back(static_cast<std::byte>(type));
    const uint32_t id = ++c_.sftp->id_counter;
    Put32(id);
    return id;
  }
  void Put32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) packet_.push_back(static_cast<std::byte>((v >> shift) & 0xff));
  }
  void Put64(uint64_t v) {
    Put32(static_cast<uint32_t>(v >> 32));
    Put32(static_cast<uint32_t>(v));
  }
  void PutBytes(std::span<const std::byte> b) { packet_.insert(packet_.end(), b.begin(), b.end()); }
  void PutString(std::string_view s) {
    Put32(static_cast<uint32_t>(s.size()));
    PutBytes(std::as_bytes(std::span(s.data(), s.size())));
  }

  // Sends the request started last.
  Error Send() {
    const uint32_t body = static_cast<uint32_t>(packet_.size() - 4);
    for (int i = 0; i < 4; ++i) packet_[i] = static_cast<std::byte>((body >> (24 - 8 * i)) & 0xff);
    size_t sent = 0;
    while (sent < packet_.size()) {
      const int n =
          ssh_channel_write(c_.sftp->channel, packet_.data() + sent, static_cast<uint32_t>(packet_.size() - sent));
      if (n <= 0) return broken_ = SshError(c_.session);
      sent += static_cast<size_t>(n);
    }
    return Error();
  }

  // Reads the answer to request want, which must be a status: none for OK, ENOENT on path for
  // "no such file", a StatusError (op on path) for any other code.
  Error Status(uint32_t want, std::string_view op, const std::string& path) {
    unsigned char len_bytes[4];
    ZX_RETURN_IF_ERROR(readFull(len_bytes, 4));
    const uint32_t len = get32(len_bytes);
    if (len < 9 || len > 256 * 1024) return broken_ = errors::New("sftp: bad answer to a request");
    std::vector<unsigned char> body(len);
    ZX_RETURN_IF_ERROR(readFull(body.data(), len));
    // SSH_FXP_STATUS: type, id, code, message, language.
    if (body[0] != SSH_FXP_STATUS || get32(&body[1]) != want) {
      return broken_ = errors::New("sftp: unexpected answer to a request");
    }
    const uint32_t code = get32(&body[5]);
    if (code == SSH_FX_OK) return Error();
    if (code == SSH_FX_NO_SUCH_FILE) return errors::NewPathError(std::string(op), path, errors::Errno(ENOENT));
    return errors::NewPathError(std::string(op), path, Error(std::make_shared<StatusError>(static_cast<int>(code))));
  }

  // The channel broke (or the server answered out of turn): the session cannot be used further.
  bool broken() const { return static_cast<bool>(broken_); }
  const Error& broken_error() const { return broken_; }

 private:
  static uint32_t get32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }
  Error readFull(unsigned char* p, size_t len) {
    size_t got = 0;
    while (got < len) {
      const int n = ssh_channel_read(c_.sftp->channel, p + got, static_cast<uint32_t>(len - got), 0);
      if (n <= 0) return broken_ = (n == 0 ? errors::New("sftp: connection closed during a request") : SshError(c_.session));
      got += static_cast<size_t>(n);
    }
    return Error();
  }

  Conn& c_;
  std::vector<std::byte> packet_;
  Error broken_;
};

// The first temporary name of path, beside it: the same for every upload of path.
std::string FirstTempPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + fspath::FirstTempName(slash == std::string::npos ? path : path.substr(slash + 1));
}

// A fresh temporary name beside path, in the same directory.
std::string SiblingTempPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + fspath::TempNameWith(leaf, static_cast<uint64_t>(random::Intn(INT64_MAX)));
}

Error Fs::renameOver(Conn& c, const std::string& from, const std::string& to, bool& broken) {
  broken = false;
  if (sftp_extension_supported(c.sftp, "posix-rename@openssh.com", "1") != 0) {
    RawSftp raw(c);
    const uint32_t id = raw.Start(SSH_FXP_EXTENDED);
    raw.PutString("posix-rename@openssh.com");
    raw.PutString(from);
    raw.PutString(to);
    Error err = raw.Send();
    if (!err) err = raw.Status(id, "rename", from);
    if (!err) return Error();
    if (raw.broken()) {
      broken = true;
      return err;
    }
    fs::Debugf(this, "posix-rename refused, renaming in steps: %v", err);
  }
  c.begin();
  if (sftp_rename(c.sftp, from.c_str(), to.c_str()) == 0) return Error();
  Error err = c.fail("rename", from);
  // Version 3 of the protocol refuses to rename onto an existing file.
  if (errors::As<StatusError>(err) == nullptr) return err;
  c.begin();
  sftp_attributes a = sftp_lstat(c.sftp, to.c_str());
  if (a == nullptr) return err;
  const uint32_t type = FromAttributes(a).mode & S_IFMT;
  sftp_attributes_free(a);
  if (type != S_IFREG && type != S_IFLNK) return err;
  // The old file steps aside under a temporary name until the new one holds its name, and comes
  // back if that fails, so that a refused rename loses neither.
  const std::string aside = SiblingTempPath(to);
  c.begin();
  if (sftp_rename(c.sftp, to.c_str(), aside.c_str()) != 0) return c.fail("rename", to);
  c.begin();
  if (sftp_rename(c.sftp, from.c_str(), to.c_str()) != 0) {
    err = c.fail("rename", from);
    c.begin();
    if (sftp_rename(c.sftp, aside.c_str(), to.c_str()) != 0) {
      fs::Errorf(this, "the old content of %q stays in %q: %v", to, aside, c.fail("rename", aside));
    }
    return err;
  }
  c.begin();
  if (sftp_unlink(c.sftp, aside.c_str()) != 0) {
    fs::Errorf(this, "Failed to remove the replaced file %q: %v", aside, c.fail("remove", aside));
  }
  return Error();
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* so = dynamic_cast<Object*>(src.get());
  if (so == nullptr) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  if (Error err = mkParentDir(ctx, remote)) return errors::Wrap(err, "Move mkParentDir failed");
  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Move");
  const std::string from = so->path(), to = join(remote);
  bool broken = false;
  Error err = renameOver(**c, from, to, broken);
  if (broken) c->reset();
  putSftpConnection(*c, err);
  if (err) return errors::Wrap(err, "Move Rename failed");
  Result<fs::ObjectPtr> o = NewObject(ctx, remote);
  if (!o.ok()) return errors::Wrap(o.error(), "Move NewObject failed");
  return o;
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* sf = dynamic_cast<Fs*>(src.get());
  if (sf == nullptr) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  const std::string from = sf->join(src_remote), to = join(dst_remote);
  Result<bool> exists = dirExists(ctx, to);
  if (!exists.ok()) return errors::Wrap(exists.error(), "DirMove dirExists dst failed");
  if (*exists) return fs::ErrorDirExists();
  if (Error err = mkdir(ctx, ParentDir(to))) return errors::Wrap(err, "DirMove mkParentDir dst failed");
  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "DirMove");
  (*c)->begin();
  Error err;
  if (sftp_rename((*c)->sftp, OrDot(from).c_str(), OrDot(to).c_str()) != 0) err = (*c)->fail("rename", from);
  putSftpConnection(*c, err);
  if (err) return errors::Wrapf(err, "DirMove Rename(%q,%q) failed", from, to);
  return Error();
}

// ---- objects ----

Error Object::stat(const Context& ctx) {
  Result<FileStatus> st = fs_->stat(ctx, remote_);
  if (!st.ok()) {
    if (IsNotFound(st.error())) return fs::ErrorObjectNotFound();
    return errors::Wrap(st.error(), "stat failed");
  }
  if (st->IsDir()) return errors::Wrapf(fs::ErrorNotAFile(), "%q", remote_);
  setMetadata(*st);
  return Error();
}

Error Object::SetModTime(const Context& ctx, Time t) {
  if (!fs_->opt().SetModTime) return Error();
  Result<ConnPtr> c = fs_->getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "SetModTime");
  const std::string p = path();
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t.UnixSec());
  times[0].tv_usec = times[1].tv_usec = t.Nanosecond() / 1000;
  (*c)->begin();
  Error err;
  if (sftp_utimes((*c)->sftp, OrDot(p).c_str(), times) != 0) err = (*c)->fail("chtimes", p);
  fs_->putSftpConnection(*c, err);
  if (err) return errors::Wrap(err, "SetModTime failed");
  if (Error e = stat(ctx)) return errors::Wrap(e, "SetModTime stat failed");
  return Error();
}

// The content of an open file, read with several requests in flight. It keeps the connection the
// file was opened on until Close, which drains the requests still out, closes the handle and
// hands the connection back.
class ObjectReader final : public io::ReadCloser {
 public:
  static constexpr uint32_t kChunk = 64 * 1024;
  static constexpr size_t kInFlight = 64;

  ObjectReader(FsRef f, ConnPtr c, sftp_file file, std::string path)
      : fs_(std::move(f)), conn_(std::move(c)), file_(file), path_(std::move(path)), buf_(kChunk) {}
  ~ObjectReader() override { Close().Ignore(); }

  io::IoResult Read(std::span<std::byte> p) override {
    if (p.empty()) return {0, Error()};
    if (pos_ == end_) {
      if (closed_) return {0, io::ErrClosedPipe()};
      if (Error err = fill()) return {0, err};
    }
    const size_t n = std::min(p.size(), end_ - pos_);
    std::copy_n(buf_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, Error()};
  }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    drain();
    conn_->begin();
    Error err;
    if (sftp_close(file_) != SSH_NO_ERROR) err = conn_->fail("close", path_);
    file_ = nullptr;
    Error put_err = err;
    if (!put_err && err_ && err_ != io::ErrEOF()) put_err = err_;
    fs_->putSftpConnection(conn_, put_err);
    return err;
  }

 private:
  struct Pending {
    uint32_t id;
    uint64_t offset;
    uint32_t len;
  };

  Error fill() {
    if (err_) return err_;
    while (!eof_ && pending_.size() < kInFlight) {
      const uint64_t off = file_->offset;
      const int id = sftp_async_read_begin(file_, kChunk);
      if (id < 0) {
        err_ = conn_->fail("read", path_);
        drain();
        return err_;
      }
      pending_.push_back({static_cast<uint32_t>(id), off, kChunk});
    }
    if (pending_.empty()) return err_ = io::ErrEOF();
    const Pending f = pending_.front();
    pending_.pop_front();
    conn_->begin();
    file_->eof = 0;
    const int n = sftp_async_read(file_, buf_.data(), f.len, f.id);
    if (n < 0) {
      err_ = conn_->fail("read", path_);
      drain();
      return err_;
    }
    if (n == 0) {
      eof_ = true;
      drain();
      return err_ = io::ErrEOF();
    }
    if (static_cast<uint32_t>(n) < f.len) {
      // A short answer: the requests behind it asked for the wrong places; ask again from here.
      drain();
      sftp_seek64(file_, f.offset + static_cast<uint64_t>(n));
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return Error();
  }

  // Takes in the answers of the requests still out, so that none is left on the connection.
  void drain() {
    std::vector<std::byte> scratch(kChunk);
    while (!pending_.empty()) {
      const Pending f = pending_.front();
      pending_.pop_front();
      file_->eof = 0;
      if (sftp_async_read(file_, scratch.data(), f.len, f.id) < 0 && !ssh_is_connected(conn_->session)) {
        pending_.clear();
        break;
      }
    }
  }

  FsRef fs_;
  ConnPtr conn_;
  sftp_file file_;
  std::string path_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0, end_ = 0;
  std::deque<Pending> pending_;
  bool eof_ = false;
  bool closed_ = false;
  Error err_;
};

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  const fs::OpenRange range = fs::DecodeOpenOptions(options, size_, this);
  const int64_t offset = range.offset, limit = range.limit;
  Result<ConnPtr> c = fs_->getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Open");
  const std::string p = path();
  (*c)->begin();
  sftp_file file = sftp_open((*c)->sftp, OrDot(p).c_str(), O_RDONLY, 0);
  if (file == nullptr) {
    Error err = (*c)->fail("open", p);
    fs_->putSftpConnection(*c, err);
    return errors::Wrap(err, "Open failed");
  }
  auto reader = std::make_unique<ObjectReader>(fs_, std::move(*c), file, p);
  if (offset > 0) {
    if (sftp_seek64(file, static_cast<uint64_t>(offset)) != 0 || sftp_tell64(file) != static_cast<uint64_t>(offset)) {
      reader->Close().Ignore();
      return errors::New("Open Seek failed");
    }
  } else if (offset < 0) {
    reader->Close().Ignore();
    return errors::Wrap(errors::NewPathError("seek", p, errors::Errno(EINVAL)), "Open Seek failed");
  }
  if (limit < 0) return fs::ReadCloserPtr(std::move(reader));
  return fs::ReadCloserPtr(readers::NewLimitedReadCloser(std::move(reader), limit));
}

void Object::removeTemp(Conn* c, const std::string& tmp, const Error& upload_err) {
  ConnPtr own;
  if (c == nullptr) {
    // The upload's connection broke; the clean-up gets its own, even when the upload was cancelled.
    Result<ConnPtr> fresh = fs_->getSftpConnection(Context::Background());
    if (!fresh.ok()) {
      fs::Debugf(this, "Failed to open new SSH connection to remove %q: %v", tmp, fresh.error());
      return;
    }
    own = std::move(*fresh);
    c = own.get();
  }
  c->begin();
  Error err;
  if (sftp_unlink(c->sftp, tmp.c_str()) != 0) err = c->fail("remove", tmp);
  if (own != nullptr) fs_->putSftpConnection(own, err);
  if (err) {
    fs::Debugf(this, "Failed to remove temporary file: %v", err);
  } else {
    fs::Debugf(this, "Removed temporary file %q after failed upload: %v", tmp, upload_err);
  }
}

// Writes a file with several write requests in flight (the client library waits for each answer
// of its own writes). Used by one thread, on a connection it holds.
class PipelinedWriter {
 public:
  static constexpr size_t kInFlight = 16;

  PipelinedWriter(Conn& c, sftp_file file, std::string path) : raw_(c), file_(file), path_(std::move(path)) {}

  // Sends one write of data at the next offset, first taking in the oldest answer when kInFlight
  // are out.
  Error Write(std::span<const std::byte> data) {
    if (pending_.size() >= kInFlight) ZX_RETURN_IF_ERROR(reap());
    const uint32_t id = raw_.Start(SSH_FXP_WRITE);
    ssh_string handle = file_->handle;
    raw_.PutString({static_cast<const char*>(ssh_string_data(handle)), ssh_string_len(handle)});
    raw_.Put64(offset_);
    raw_.Put32(static_cast<uint32_t>(data.size()));
    raw_.PutBytes(data);
    ZX_RETURN_IF_ERROR(raw_.Send());
    pending_.push_back(id);
    offset_ += data.size();
    return Error();
  }

  // Takes in every answer still out; the first refusal.
  Error Finish() {
    Error first;
    while (!pending_.empty() && !raw_.broken()) {
      Error err = reap();
      if (!first) first = err;
    }
    if (raw_.broken()) return raw_.broken_error();
    return first;
  }

  // The channel broke: the session cannot be used for anything else.
  bool broken() const { return raw_.broken(); }
  uint64_t offset() const { return offset_; }

 private:
  Error reap() {
    const uint32_t want = pending_.front();
    pending_.pop_front();
    return raw_.Status(want, "write", path_);
  }

  RawSftp raw_;
  sftp_file file_;
  std::string path_;
  uint64_t offset_ = 0;
  std::deque<uint32_t> pending_;
};

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  md5sum_.reset();
  sha1sum_.reset();
  batch_.reset();
  Result<ConnPtr> c = fs_->getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Update");
  const std::string p = path();
  // The content goes to a temporary file beside the target, which takes the target's name only
  // once all of it is stored: a failed upload leaves the old file as it was.
  // The first choice is the same name for every upload of this file, so that an upload meets
  // what an earlier one left when its process was killed.
  std::string tmp = FirstTempPath(p);
  Conn& conn = **c;
  // An existing file's permissions carry over to its new content.
  const mode_t perm = (mode_ & S_IFMT) == S_IFREG ? static_cast<mode_t>(mode_ & 0777) : 0666;
  conn.begin();
  sftp_file file = sftp_open(conn.sftp, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, perm);
  // The first name is taken: a killed upload's leftover, or an upload of the same file running
  // now. This one goes to a fresh name; the other file is removed after this upload only if it
  // did not change meanwhile (a running upload writes to it, or closes and renames it).
  std::optional<std::pair<std::string, FileStatus>> leftover;
  if (file == nullptr) {
    Error err = conn.fail("create", tmp);
    if (errors::As<StatusError>(err) != nullptr) {
      conn.begin();
      if (sftp_attributes a = sftp_lstat(conn.sftp, tmp.c_str()); a != nullptr) {
        FileStatus st = FromAttributes(a);
        sftp_attributes_free(a);
        if (st.IsRegular()) leftover.emplace(tmp, st);
        tmp = SiblingTempPath(p);
        conn.begin();
        file = sftp_open(conn.sftp, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, perm);
        if (file == nullptr) err = conn.fail("create", tmp);
      }
    }
    if (file == nullptr) {
      fs_->putSftpConnection(*c, err);
      return errors::Wrap(err, "Update Create failed");
    }
  }
  constexpr size_t kWrite = 64 * 1024;
  std::vector<std::byte> buf(kWrite);
  PipelinedWriter writer(conn, file, tmp);
  Error upload_err;
  for (bool done = false; !done && !upload_err;) {
    if (Error e = ctx.Err()) {
      upload_err = e;
      break;
    }
    size_t have = 0;
    while (have < buf.size()) {
      io::IoResult r = in.Read(std::span(buf).subspan(have));
      have += r.n;
      if (r.err == io::ErrEOF()) {
        done = true;
        break;
      }
      if (r.err) {
        upload_err = r.err;
        break;
      }
    }
    if (have > 0 && !upload_err) upload_err = writer.Write(std::span(buf).first(have));
  }
  // Every answer is in before the handle closes, also after a failure.
  if (Error err = writer.Finish(); err && !upload_err) upload_err = err;
  if (writer.broken()) {
    // Answers may still be on their way: the connection is not reused.
    c->reset();
    removeTemp(nullptr, tmp, upload_err);
    return errors::Wrap(upload_err, "Update ReadFrom failed");
  }
  if (upload_err) {
    sftp_close(file);
    const bool connected = ssh_is_connected(conn.session);
    if (connected) removeTemp(&conn, tmp, upload_err);
    fs_->putSftpConnection(*c, IsFileError(upload_err) || !connected ? upload_err : Error());
    if (!connected) removeTemp(nullptr, tmp, upload_err);
    return errors::Wrap(upload_err, "Update ReadFrom failed");
  }
  conn.begin();
  Error err;
  const char* step = "Update Close failed";
  if (sftp_close(file) != SSH_NO_ERROR) err = conn.fail("close", tmp);
  // The time is set before the rename, which keeps it.
  if (!err && fs_->opt().SetModTime) {
    const Time t = src->ModTime(ctx);
    timeval times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t.UnixSec());
    times[0].tv_usec = times[1].tv_usec = t.Nanosecond() / 1000;
    conn.begin();
    if (sftp_utimes(conn.sftp, tmp.c_str(), times) != 0) err = conn.fail("chtimes", tmp);
    step = "Update SetModTime failed";
  }
  // What the server holds is what was read, before it replaces anything.
  FileStatus st;
  if (!err) {
    step = "Update stat failed";
    conn.begin();
    if (sftp_attributes a = sftp_stat(conn.sftp, tmp.c_str()); a == nullptr) {
      err = conn.fail("stat", tmp);
    } else {
      st = FromAttributes(a);
      sftp_attributes_free(a);
      if (st.size != static_cast<int64_t>(writer.offset())) {
        err = errors::Errorf("%q holds %d bytes of the %d written", tmp, st.size, writer.offset());
      }
    }
  }
  bool broken = false;
  if (!err) {
    step = "Update Rename failed";
    err = fs_->renameOver(conn, tmp, p, broken);
  }
  if (err) {
    if (broken || !ssh_is_connected(conn.session)) {
      c->reset();
      removeTemp(nullptr, tmp, err);
    } else {
      removeTemp(&conn, tmp, err);
      fs_->putSftpConnection(*c, err);
    }
    return errors::Wrap(err, step);
  }
  if (leftover) removeLeftover(conn, leftover->first, leftover->second);
  fs_->putSftpConnection(*c, Error());
  // The temporary file's status: the same file, now under the target's name.
  setMetadata(st);
  return Error();
}

void Object::removeLeftover(Conn& c, const std::string& tmp, const FileStatus& before) {
  c.begin();
  sftp_attributes a = sftp_lstat(c.sftp, tmp.c_str());
  if (a == nullptr) return;  // renamed or removed by its own upload
  const FileStatus now = FromAttributes(a);
  sftp_attributes_free(a);
  if (!now.IsRegular() || now.size != before.size || now.mod_time != before.mod_time) {
    fs::Debugf(this, "Leaving %q: it changed during this upload", tmp);
    return;
  }
  c.begin();
  if (sftp_unlink(c.sftp, tmp.c_str()) != 0) {
    fs::Debugf(this, "Failed to remove the leftover of an earlier upload: %v", c.fail("remove", tmp));
    return;
  }
  fs::Infof(this, "Removed %q, left by an earlier upload that did not end", tmp);
}

Error Object::Remove(const Context& ctx) {
  Result<ConnPtr> c = fs_->getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Remove");
  const std::string p = path();
  (*c)->begin();
  Error err;
  if (sftp_unlink((*c)->sftp, OrDot(p).c_str()) != 0) err = (*c)->fail("remove", p);
  fs_->putSftpConnection(*c, err);
  return err;
}

// ---- shell commands ----

Error Fs::runOn(Conn& c, const std::string& command, std::string* out, std::string* err_out) {
  ssh_channel ch = ssh_channel_new(c.session);
  if (ch == nullptr) return SshError(c.session);
  struct Free {
    ssh_channel ch;
    ~Free() { ssh_channel_free(ch); }
  } free_ch{ch};
  if (ssh_channel_open_session(ch) != SSH_OK) return SshError(c.session);
  Error err;
  if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    err = SshError(c.session);
  } else {
    // Standard input stays empty.
    ssh_channel_send_eof(ch);
    char buf[16384];
    for (int is_stderr : {0, 1}) {
      std::string* dst = is_stderr ? err_out : out;
      for (;;) {
        const int n = ssh_channel_read(ch, buf, sizeof buf, is_stderr);
        if (n < 0) {
          err = SshError(c.session);
          break;
        }
        if (n == 0) break;
        // Bounded: these commands answer with a line; a flood is cut, not kept.
        if (dst->size() < 1024 * 1024) dst->append(buf, static_cast<size_t>(n));
      }
      if (err) break;
    }
    if (!err) {
      const int status = ssh_channel_get_exit_status(ch);
      if (status != 0) err = errors::Errorf("Process exited with status %d", status);
    }
  }
  ssh_channel_close(ch);
  return err;
}

Error Fs::runInShell(Conn& c, const std::string& command, std::string* out, bool* ran) {
  *ran = false;
  if (c.no_shell) return Error();
  if (c.shell == nullptr) {
    // A session costs the server the work of a login (a fifth of a second on a busy host): one
    // shell takes every command of the connection instead.
    ssh_channel ch = ssh_channel_new(c.session);
    if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, "sh") != SSH_OK) {
      if (ch != nullptr) ssh_channel_free(ch);
      fs::Debugf(this, "No shell session for the hash commands: one session per command");
      c.no_shell = true;
      return Error();
    }
    // What answers must be a shell: an account bound to one program (a forced sftp server) would
    // take the command lines for something else and answer none of them.
    const std::string hello = gofmt::Sprintf("zorvex-shell-%016x", static_cast<uint64_t>(random::Intn(INT64_MAX)));
    const std::string say = "echo " + hello + "\n";
    std::string heard;
    char buf[4096];
    bool ok = ssh_channel_write(ch, say.data(), static_cast<uint32_t>(say.size())) == static_cast<int>(say.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok && heard.find(hello + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = left.count() <= 0 ? 0 : ssh_channel_read_timeout(ch, buf, sizeof buf, 0, static_cast<int>(left.count()));
      if (n <= 0 || heard.size() > 4096) ok = false;
      if (n > 0) heard.append(buf, static_cast<size_t>(n));
    }
    if (!ok) {
      ssh_channel_free(ch);
      fs::Debugf(this, "No shell answers for the hash commands: one session per command");
      c.no_shell = true;
      return Error();
    }
    c.shell = ch;
  }
  // Each command's end is a line of its own that no output can forge: a fresh mark and the
  // command's status.
  const std::string mark = gofmt::Sprintf("zorvex-end-%016x", static_cast<uint64_t>(random::Intn(INT64_MAX)));
  const std::string line = command + " </dev/null 2>&1; printf '\\n" + mark + " %d\\n' $?\n";
  auto drop = [&](const char* why) {
    fs::Debugf(this, "Shell session for the hash commands ended (%s): one session per command", why);
    ssh_channel_free(c.shell);
    c.shell = nullptr;
    c.no_shell = true;
    return Error();
  };
  if (ssh_channel_write(c.shell, line.data(), static_cast<uint32_t>(line.size())) != static_cast<int>(line.size())) {
    return drop("write");
  }
  const std::string end = "\n" + mark + " ";
  std::string got;
  char buf[16384];
  size_t at = std::string::npos;
  while (true) {
    at = got.find(end);
    if (at != std::string::npos && got.find('\n', at + end.size()) != std::string::npos) break;
    const int n = ssh_channel_read(c.shell, buf, sizeof buf, 0);
    if (n <= 0) return drop(n == 0 ? "end of its output" : "read");
    // Bounded: these commands answer with a line; a flood ends the session.
    if (got.size() > 1024 * 1024) return drop("too much output");
    got.append(buf, static_cast<size_t>(n));
  }
  // What the shell itself said on its error stream is not kept.
  while (ssh_channel_poll(c.shell, 1) > 0 && ssh_channel_read_nonblocking(c.shell, buf, sizeof buf, 1) > 0) {
  }
  *ran = true;
  const std::string status(strings::TrimSpace(std::string_view(got).substr(at + end.size())));
  // The output, without the line end printed before the mark.
  got.resize(at);
  if (!got.empty() && got.back() == '\n') got.pop_back();
  if (status != "0") {
    return errors::Errorf("Process exited with status %s: %s", status, std::string(strings::TrimSpace(got)));
  }
  *out = std::move(got);
  return Error();
}

Result<std::string> Fs::run(const Context& ctx, const std::string& command) {
  Result<ConnPtr> c = getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "run: get SFTP connection");
  std::string out, err_out;
  Error err = runOn(**c, command, &out, &err_out);
  // A failed command says nothing about the connection; one that broke it is found when taken.
  putSftpConnection(*c, Error());
  if (err) return errors::Wrapf(err, "failed to run %q: %s", command, err_out);
  return out;
}

hash::Set Fs::detectHashes() const {
  // Runs under hash_mu_.
  bool changed = false;
  auto detect = [&](std::string& option, std::initializer_list<const char*> candidates, const char* empty_digest) {
    if (option == "none") return false;
    if (!option.empty()) return true;
    changed = true;
    for (const char* cmd : candidates) {
      Result<std::string> out = const_cast<Fs*>(this)->run(Context::Background(), cmd);
      if (!out.ok()) continue;
      const std::string trimmed = std::string(strings::TrimSpace(*out));
      fs::Debugf(this, "checking %q command: %q", std::string(cmd), trimmed);
      if (internal::hashField(trimmed) == empty_digest) {
        option = cmd;
        return true;
      }
    }
    option = "none";
    return false;
  };
  const bool md5 = detect(opt_.Md5sumCommand, {"md5sum", "md5 -r"}, "d41d8cd98f00b204e9800998ecf8427e");
  const bool sha1 = detect(opt_.Sha1sumCommand, {"sha1sum", "sha1 -r"}, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  if (changed) {
    m_->Set("md5sum_command", opt_.Md5sumCommand);
    m_->Set("sha1sum_command", opt_.Sha1sumCommand);
  }
  hash::Set set;
  if (sha1) set.Add({hash::SHA1});
  if (md5) set.Add({hash::MD5});
  return set;
}

hash::Set Fs::Hashes() const {
  if (opt_.DisableHashCheck) return hash::Set();
  std::lock_guard lock(hash_mu_);
  if (cachedHashes_) return *cachedHashes_;
  cachedHashes_ = detectHashes();
  return *cachedHashes_;
}

std::pair<std::string, std::string> Fs::hashCommands() const {
  std::lock_guard lock(hash_mu_);
  return {opt_.Md5sumCommand, opt_.Sha1sumCommand};
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (fs_->opt().DisableHashCheck) return std::string();
  fs_->Hashes();
  const auto [md5cmd, sha1cmd] = fs_->hashCommands();
  std::string command;
  std::optional<std::string>* cache = nullptr;
  if (type == hash::MD5) {
    if (md5sum_) return *md5sum_;
    command = md5cmd;
    cache = &md5sum_;
  } else if (type == hash::SHA1) {
    if (sha1sum_) return *sha1sum_;
    command = sha1cmd;
    cache = &sha1sum_;
  } else {
    return hash::ErrUnsupported();
  }
  if (command.empty() || command == "none") return hash::ErrUnsupported();
  if (batch_) {
    std::optional<std::string> digest = batch_->Take(ctx, *fs_, command, type == hash::MD5 ? 0 : 1, hashPath());
    // Not cached: a later request (a retry after a mismatch) asks the server again.
    if (digest) return *digest;
  }
  Result<ConnPtr> c = fs_->getSftpConnection(ctx);
  if (!c.ok()) return errors::Wrap(c.error(), "Hash get SFTP connection");
  const std::string arg = shellEscape(hashPath());
  std::string out, err_out;
  bool ran = false;
  Error err = fs_->runInShell(**c, command + " " + arg, &out, &ran);
  if (!ran) err = fs_->runOn(**c, command + " " + arg, &out, &err_out);
  fs_->putSftpConnection(*c, Error());
  if (err) {
    fs::Debugf(this, "Failed to calculate %v hash: %v (%s)", type, err, std::string(strings::TrimSpace(err_out)));
    return std::string();
  }
  std::string digest = internal::hashField(out);
  *cache = digest;
  return digest;
}

std::string Object::hashPath() const {
  const std::string& override_path = fs_->opt().PathOverride;
  return override_path.empty() ? path() : fspath::Join(override_path, remote_);
}

std::optional<std::string> ListingHashes::Take(const Context& ctx, Fs& f, const std::string& command, int kind,
                                               const std::string& arg_path) {
  std::lock_guard lock(mu_);
  if (!ran_[kind]) {
    ran_[kind] = true;
    // The asking file first, then the others, in commands of bounded length.
    std::vector<std::string> order{arg_path};
    for (const std::string& p : paths_) {
      if (p != arg_path) order.push_back(p);
      if (order.size() >= kMaxFiles) break;
    }
    const size_t width = kind == 0 ? 32 : 40;
    for (size_t i = 0; i < order.size();) {
      std::string line = command;
      size_t n = 0;
      while (i < order.size() && (n == 0 || line.size() + order[i].size() * 2 + 1 <= kMaxCommandBytes)) {
        line += " " + shellEscape(order[i++]);
        ++n;
      }
      Result<ConnPtr> c = f.getSftpConnection(ctx);
      if (!c.ok()) break;
      std::string out, err_out;
      // A file that cannot be read fails the command but the others' lines stand.
      f.runOn(**c, line, &out, &err_out).Ignore();
      f.putSftpConnection(*c, Error());
      size_t pos = 0;
      while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string_view l(out.data() + pos, end - pos);
        pos = end + 1;
        if (l.size() <= width + 1 || l[width] != ' ') continue;
        std::string digest(l.substr(0, width));
        if (digest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
        // "digest  name" and "digest *name" (GNU), "digest name" (BSD -r).
        std::string_view rest = l.substr(width);
        for (std::string_view name : {rest.size() > 2 ? rest.substr(2) : std::string_view(), rest.substr(1)}) {
          if (std::find(order.begin(), order.end(), name) != order.end()) {
            digests_[kind].emplace(std::string(name), digest);
            break;
          }
        }
      }
    }
  }
  auto it = digests_[kind].find(arg_path);
  if (it == digests_[kind].end()) return std::nullopt;
  std::string digest = std::move(it->second);
  digests_[kind].erase(it);
  return digest;
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  std::string arg = shellEscape(root_);
  if (!opt_.PathOverride.empty()) arg = shellEscape(fspath::Join(opt_.PathOverride, root_));
  Result<std::string> out = run(ctx, "df -k " + (arg.empty() ? std::string("/") : arg));
  if (!out.ok()) return errors::Wrap(out.error(), "your remote may not support About");
  const internal::UsageFigures u = internal::parseUsage(*out);
  fs::Usage usage;
  if (u.total >= 0) usage.Total = u.total;
  if (u.used >= 0) usage.Used = u.used;
  if (u.free >= 0) usage.Free = u.free;
  return usage;
}

// ---- construction ----

fs::NewFsResult NewFsWithConnection(const Context& ctx, const std::string& name, const std::string& root,
                                    const configmap::MapperPtr& m, const Options& opt,
                                    std::shared_ptr<ClientConfig> cfg) {
  auto f = std::make_shared<Fs>(name, root, opt, m, std::move(cfg));
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  {
    Result<ConnPtr> c = f->getSftpConnection(ctx);
    if (!c.ok()) return {nullptr, errors::Wrap(c.error(), "NewFs")};
    f->putSftpConnection(*c, Error());
  }
  if (!root.empty()) {
    const size_t slash = root.rfind('/');
    std::string parent;
    if (slash != std::string::npos) parent = slash == 0 ? "/" : fspath::Clean(root.substr(0, slash));
    const std::string leaf = slash == std::string::npos ? root : root.substr(slash + 1);
    f->setRoot(parent);
    Result<fs::ObjectPtr> o = f->NewObject(ctx, leaf);
    if (o.ok()) return {f, fs::ErrorIsFile()};
    f->setRoot(root);
    if (o.error() != fs::ErrorObjectNotFound() && !errors::Is(o.error(), fs::ErrorNotAFile())) {
      return {nullptr, o.error()};
    }
  }
  return {f, Error()};
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  static std::once_flag init_once;
  std::call_once(init_once, [] { ssh_init(); });
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  if (opt.User.empty()) opt.User = readCurrentUser();
  if (opt.Port.empty()) opt.Port = "22";

  auto cfg = std::make_shared<ClientConfig>();
  {
    const auto ci_snapshot = fs::GetConfig();
    cfg->timeout = ci_snapshot->ConnectTimeout;
  }
  cfg->user = opt.User;
  cfg->insecure_cipher = opt.UseInsecureCipher;
  cfg->known_hosts = internal::HomeDir() + "/.ssh/known_hosts";

  const std::string key_file = fs::ShellExpand(opt.KeyFile);
  if ((opt.Pass.empty() && key_file.empty()) || opt.KeyUseAgent) {
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    internal::AgentResult agent = internal::ListAgentKeys(sock != nullptr ? sock : "");
    if (agent.connect_err) return {nullptr, errors::Wrap(agent.connect_err, "couldn't connect to ssh-agent")};
    if (agent.list_err) return {nullptr, errors::Wrap(agent.list_err, "couldn't read ssh agent signers")};
    cfg->agent_socket = sock;
    if (!key_file.empty()) {
      std::string pub;
      if (Error err = ReadFileToString(key_file + ".pub", &pub)) {
        return {nullptr, errors::Wrap(err, "failed to read public key file")};
      }
      Result<std::string> blob = internal::ParseAuthorizedKey(pub);
      if (!blob.ok()) return {nullptr, errors::Wrap(blob.error(), "failed to parse public key file")};
      if (std::find(agent.blobs.begin(), agent.blobs.end(), *blob) == agent.blobs.end()) {
        return {nullptr, errors::New("private key not found in the ssh-agent")};
      }
      // The agent holds the key file's key: the key file's own method below signs with that same
      // key, so the agent is not asked to offer any of its others.
    } else {
      cfg->use_agent = true;
    }
  }
  if (!key_file.empty()) {
    std::string pem;
    if (Error err = ReadFileToString(key_file, &pem)) return {nullptr, errors::Wrap(err, "failed to read private key file")};
    std::string pass;
    if (!opt.KeyFilePass.empty()) {
      Result<std::string> p = obscure::Reveal(opt.KeyFilePass);
      if (!p.ok()) return {nullptr, p.error()};
      pass = *p;
    }
    ssh_key key = nullptr;
    // Never a null passphrase: the key library would then ask on the terminal.
    if (ssh_pki_import_privkey_base64(pem.c_str(), pass.c_str(), nullptr, nullptr, &key) !=
            SSH_OK ||
        key == nullptr) {
      return {nullptr, errors::Wrap(errors::Errorf("%s: not a private key libssh can read, or a wrong passphrase",
                                                   key_file),
                                    "failed to parse private key file")};
    }
    cfg->key = std::shared_ptr<std::remove_pointer_t<ssh_key>>(key, ssh_key_free);
  }
  if (!opt.Pass.empty()) {
    Result<std::string> p = obscure::Reveal(opt.Pass);
    if (!p.ok()) return {nullptr, p.error()};
    cfg->password = *p;
  } else if (opt.AskPassword) {
    std::fputs("Enter SFTP password: ", stderr);
    std::fflush(stderr);
    cfg->password = config::ReadPassword();
  }
  return NewFsWithConnection(ctx, name, root, m, opt, std::move(cfg));
}

}  // namespace zorvex::backend::sftp
