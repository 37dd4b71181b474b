#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <span>

#include "cmd/serve/sftp/internal.h"
#include "cmd/serve/sftp/vfs_handler.h"
#include "fs/log.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/sftpserver/sftpserver.h"

// libssh 0.10 marks the message-at-a-time server calls deprecated in favour of its callback
// interface; the logins are read one message at a time, the channels' through a message callback.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorvex::cmd::serve::sftp {
namespace {

constexpr int kMaxAuthAttempts = 20;

// Constant-time equality of two secrets (only their lengths can be told apart).
bool SecretEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void server::Impl::AcceptLoop() {
  while (!closed.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 200);
    gate.Expire();
    if (closed.load()) break;
    if (pr <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (closed.load()) break;
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        fs::Errorf(nullptr, "Failed to accept incoming connection: %v", errors::Errno(errno));
      }
      continue;
    }
    // Replies are small packets answered one by one: without this each waits for the peer's
    // delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string what = internal::describeConn(fd);
    {
      std::lock_guard l(mu);
      // Connections logging in and logged in are bounded apart; this bounds their threads, also
      // those the gate has cut and that have not ended yet.
      if (tasks - 1 >= kMaxLogins + kMaxConnections) {
        ::close(fd);
        fs::Errorf(what, "Too many connections: closing");
        continue;
      }
      ++tasks;
    }
    // Admitted at once: a handshake in progress never holds up the next connection.
    connlimit::Gate::Ticket ticket = gate.Admit(fd, connlimit::PeerAddress(fd));
    auto conn = Executor::Default().StartService("zx-sftp-conn", [this, fd, what, ticket](std::stop_token) {
      Connection(fd, what, ticket);
    });
    if (!conn.ok()) {
      gate.Leave(ticket);
      ::close(fd);
      TaskEnd();
      fs::Errorf(what, "Failed to start connection: %v", conn.error());
      continue;
    }
    conn->Detach();  // the server waits for it through its count of tasks
  }
  ::close(listen_fd);
  TaskEnd();
}

namespace {

// One logged-in SSH connection: its channels, each served on a task of its own.
class Conn {
 public:
  Conn(ssh_session session, int fd, std::string what, vfs::VFS& v, const std::atomic<bool>& closed)
      : session_(session), fd_(fd), what_(std::move(what)), vfs_(v), closed_(closed) {}

  // On the connection's task: until the client goes or the server closes; then waits for the
  // channels' tasks.
  void Run();

 private:
  struct Chan {
    ssh_channel ch = nullptr;
    enum Kind { kNone, kSFTP, kExec } kind = kNone;
    std::string command;
    bool running = false;  // a task serves it
    bool done = false;     // its task ended: the connection frees it
  };

  // The channel's data as a stream, for its task.
  class Stream : public io::Reader, public io::Writer {
   public:
    Stream(Conn& c, Chan& ch, bool stderr_ = false) : c_(c), ch_(ch), stderr_(stderr_) {}
    io::IoResult Read(std::span<std::byte> p) override;
    io::IoResult Write(std::span<const std::byte> p) override;

   private:
    Conn& c_;
    Chan& ch_;
    bool stderr_;
  };

  static int OnMessage(ssh_session, ssh_message msg, void* self) { return static_cast<Conn*>(self)->Message(msg); }
  // Under mu_, from whichever task lets the session read: 0 when handled, 1 for the default refusal.
  int Message(ssh_message msg);
  void Start(Chan* c);
  void Serve(Chan* c);
  Chan* Find(ssh_channel ch);
  Error Lost() const { return errors::New(dead_ ? "connection lost" : ssh_get_error(session_)); }

  ssh_session session_;
  int fd_;
  std::string what_;
  vfs::VFS& vfs_;
  const std::atomic<bool>& closed_;
  std::mutex mu_;  // guards the session, the channels and everything below
  std::condition_variable cv_;  // after every use of the session, and when a task ends
  std::list<std::unique_ptr<Chan>> chans_;
  int running_ = 0;
  bool dead_ = false;
};

Conn::Chan* Conn::Find(ssh_channel ch) {
  for (auto& c : chans_) {
    if (c->ch == ch && !c->done) return c.get();
  }
  return nullptr;
}

void Conn::Run() {
  ssh_event ev = ssh_event_new();
  std::unique_lock l(mu_);
  ssh_event_add_session(ev, session_);
  ssh_set_message_callback(session_, &Conn::OnMessage, this);
  // Requests that came with the login.
  ssh_execute_message_callbacks(session_);
  while (true) {
    // Free the channels whose tasks ended, and those the client closed before asking for anything.
    for (auto it = chans_.begin(); it != chans_.end();) {
      Chan& c = **it;
      if (c.done || (!c.running && ssh_channel_is_closed(c.ch))) {
        ssh_channel_free(c.ch);
        it = chans_.erase(it);
      } else {
        ++it;
      }
    }
    const bool gone = closed_.load() || !ssh_is_connected(session_) ||
                      (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
    if (gone) break;
    l.unlock();
    cv_.notify_all();
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, 250);
    l.lock();
    if (ssh_event_dopoll(ev, 0) == SSH_ERROR) break;
  }
  dead_ = true;
  cv_.notify_all();
  cv_.wait(l, [&] { return running_ == 0; });
  for (auto& c : chans_) ssh_channel_free(c->ch);
  chans_.clear();
  ssh_set_message_callback(session_, nullptr, nullptr);
  ssh_event_remove_session(ev, session_);
  ssh_event_free(ev);
}

int Conn::Message(ssh_message msg) {
  const int type = ssh_message_type(msg), sub = ssh_message_subtype(msg);
  if (type == SSH_REQUEST_CHANNEL_OPEN) {
    fs::Debugf(what_, "Incoming channel: %s\n", sub == SSH_CHANNEL_SESSION ? "session" : "other");
    if (sub != SSH_CHANNEL_SESSION) {
      fs::Debugf(what_, "Unknown channel type: %s\n", std::to_string(sub));
      return 1;
    }
    if (chans_.size() >= static_cast<size_t>(kMaxChannels)) {
      fs::Errorf(what_, "could not accept channel: %v", std::string("too many channels"));
      return 1;
    }
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (ch == nullptr) {
      fs::Errorf(what_, "could not accept channel: %v", std::string(ssh_get_error(session_)));
      return 0;
    }
    auto c = std::make_unique<Chan>();
    c->ch = ch;
    chans_.push_back(std::move(c));
    fs::Debugf(what_, "Channel accepted\n");
    return 0;
  }
  if (type != SSH_REQUEST_CHANNEL) return 1;
  Chan* c = Find(ssh_message_channel_request_channel(msg));
  if (c == nullptr) return 1;
  bool accepted = false;
  Chan::Kind kind = Chan::kNone;
  std::string command;
  if (sub == SSH_CHANNEL_REQUEST_EXEC) {
    fs::Debugf(what_, "Request: %v\n", std::string("exec"));
    if (const char* cmd = ssh_message_channel_request_command(msg); cmd != nullptr) {
      accepted = true;
      kind = Chan::kExec;
      command = cmd;
    }
  } else if (sub == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
    const char* name = ssh_message_channel_request_subsystem(msg);
    fs::Debugf(what_, "Request: %v\n", std::string("subsystem"));
    fs::Debugf(what_, "Subsystem: %s\n", std::string(name ? name : ""));
    if (name != nullptr && std::string_view(name) == "sftp") {
      accepted = true;
      kind = Chan::kSFTP;
    }
  } else {
    fs::Debugf(what_, "Request: %v\n", std::to_string(sub));
  }
  fs::Debugf(what_, " - accepted: %v\n", accepted);
  if (!accepted) return 1;
  ssh_message_channel_request_reply_success(msg);
  // The first accepted request decides what the channel runs; later ones change nothing.
  if (c->kind == Chan::kNone) {
    c->kind = kind;
    c->command = std::move(command);
    Start(c);
  }
  return 0;
}

void Conn::Start(Chan* c) {
  c->running = true;
  ++running_;
  auto served = Executor::Default().StartService("zx-sftp-chan", [this, c](std::stop_token) { Serve(c); });
  if (served.ok()) {
    served->Detach();  // the connection waits for it (running_)
  } else {
    fs::Errorf(what_, "could not start channel: %v", served.error());
    c->running = false;
    --running_;
    c->done = true;
    ssh_channel_close(c->ch);
  }
}

void Conn::Serve(Chan* c) {
  Context ctx;
  Stream out(*this, *c);
  Error err;
  if (c->kind == Chan::kSFTP) {
    fs::Debugf(what_, "Starting SFTP server");
    VFSHandler handler(vfs_);
    sftpserver::Server srv(handler, sftpserver::Server::Options{
                                        .trace = [this](const std::string& t) { fs::Debugf(what_, "request %s", t); }});
    err = srv.Serve(ctx, out, out);
    if (!err) {
      fs::Debugf(what_, "exited session");
    } else {
      fs::Errorf(what_, "completed with error: %v", err);
    }
  } else {
    std::string text;
    err = execCommand(ctx, vfs_, &text, c->command);
    if (!text.empty()) {
      if (io::IoResult r = out.Write(std::as_bytes(std::span(text.data(), text.size()))); r.err) {
        err = errors::Wrap(r.err, "send output failed");
      }
    }
    if (err) {
      std::string msg = err.Message() + "\n";
      Stream errout(*this, *c, true);
      if (io::IoResult r = errout.Write(std::as_bytes(std::span(msg.data(), msg.size()))); r.err) {
        fs::Errorf(what_, "Failed to write to stderr: %v", r.err);
      }
      fs::Debugf(what_, "command %q failed with error: %v", c->command, err);
    }
  }
  std::unique_lock l(mu_);
  if (!dead_ && !ssh_channel_is_closed(c->ch)) {
    if (ssh_channel_request_send_exit_status(c->ch, err ? 1 : 0) != SSH_OK) {
      fs::Errorf(what_, "Failed to send exit status: %v", std::string(ssh_get_error(session_)));
    }
    ssh_channel_send_eof(c->ch);
    ssh_channel_close(c->ch);
  }
  c->done = true;
  c->running = false;
  --running_;
  // Under the lock: once it is released the connection may end and go.
  cv_.notify_all();
}

io::IoResult Conn::Stream::Read(std::span<std::byte> p) {
  std::unique_lock l(c_.mu_);
  while (true) {
    if (c_.dead_) return {0, c_.Lost()};
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(p.size(), 1 << 20));
    int n = ssh_channel_read_nonblocking(ch_.ch, p.data(), want, 0);
    if (n > 0) {
      l.unlock();
      c_.cv_.notify_all();
      return {static_cast<size_t>(n), Error()};
    }
    if (n == SSH_ERROR) return {0, c_.Lost()};
    if (n == SSH_EOF || ssh_channel_is_eof(ch_.ch) || ssh_channel_is_closed(ch_.ch)) return {0, io::ErrEOF()};
    // The connection's task reads the socket and wakes us.
    c_.cv_.wait_for(l, std::chrono::milliseconds(250));
  }
}

io::IoResult Conn::Stream::Write(std::span<const std::byte> p) {
  std::unique_lock l(c_.mu_);
  size_t done = 0;
  while (done < p.size()) {
    if (c_.dead_ || ssh_channel_is_closed(ch_.ch)) return {done, c_.dead_ ? c_.Lost() : io::ErrClosedPipe()};
    const uint32_t window = ssh_channel_window_size(ch_.ch);
    if (window == 0) {
      // Wait outside the session for the client to make room (the connection's task reads its
      // window adjustments).
      c_.cv_.wait_for(l, std::chrono::milliseconds(250));
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>({p.size() - done, window, 256 * 1024}));
    int w = stderr_ ? ssh_channel_write_stderr(ch_.ch, p.data() + done, n) : ssh_channel_write(ch_.ch, p.data() + done, n);
    if (w == SSH_ERROR) return {done, c_.Lost()};
    done += static_cast<size_t>(w);
  }
  l.unlock();
  c_.cv_.notify_all();
  return {done, Error()};
}

}  // namespace

void server::Impl::Connection(int fd, std::string what, connlimit::Gate::Ticket ticket) {
  ssh_session session = ssh_new();
  long timeout = kLoginTimeoutSeconds;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  auto end = [&] {
    gate.Leave(ticket);  // before the descriptor closes with the session
    ssh_disconnect(session);
    ssh_free(session);
    TaskEnd();
  };
  // Clients send their version line at once: one that has is a client, not a silent socket.
  if (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) gate.Heard(ticket);
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK || ssh_handle_key_exchange(session) != SSH_OK) {
    if (gate.Leave(ticket)) {
      fs::Errorf(what, "SSH login failed: %v", std::string(ssh_get_error(session)));
    } else {
      // Cut by the gate (too many waiting from there, or too slow): our doing, not an error.
      fs::Debugf(what, "SSH login cut short: %v", std::string(ssh_get_error(session)));
    }
    return end();
  }
  gate.Heard(ticket);
  std::string vfs_key;
  bool ok = Authenticate(session, what, &vfs_key);
  gate.Leave(ticket);
  if (!ok) return end();
  {
    std::lock_guard l(mu);
    if (sessions >= kMaxConnections) {
      fs::Errorf(what, "Too many connections: closing");
      ok = false;
    } else {
      ++sessions;
    }
  }
  if (!ok) return end();
  // Past the login, waits on the client have no deadline of their own; writes are bounded by it.
  long session_timeout = 60;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &session_timeout);
  vfs::VFSPtr v = getVFS(what, !vfs_key.empty(), vfs_key);
  if (v) {
    Conn c(session, fd, what, *v, closed);
    c.Run();
  } else {
    fs::Infof(what, "Closing unauthenticated connection (couldn't find VFS)");
  }
  {
    std::lock_guard l(mu);
    --sessions;
  }
  end();
}

vfs::VFSPtr server::Impl::getVFS(const std::string& what, bool proxy_login, const std::string& vfs_key) {
  if (!s->proxy_) return s->vfs_;
  if (!proxy_login) {
    fs::Infof(what, "SSH Permissions Extensions not found");
    return nullptr;
  }
  if (vfs_key.empty()) {
    fs::Infof(what, "VFS key not found");
    return nullptr;
  }
  vfs::VFSPtr v = s->proxy_->Get(vfs_key);
  if (!v) fs::Infof(what, "failed to read VFS from cache");
  return v;
}

bool server::Impl::Authenticate(ssh_session session, const std::string& what, std::string* vfs_key) {
  const Options& opt = s->opt_;
  const char* banner = ssh_get_clientbanner(session);
  std::string client = banner ? banner : "";
  for (int attempt = 0; attempt < kMaxAuthAttempts; ++attempt) {
    ssh_message msg = ssh_message_get(session);
    if (msg == nullptr) {
      fs::Errorf(what, "SSH login failed: %v", std::string(ssh_get_error(session)));
      return false;
    }
    if (ssh_message_type(msg) != SSH_REQUEST_AUTH) {
      ssh_message_reply_default(msg);
      ssh_message_free(msg);
      continue;
    }
    const char* u = ssh_message_auth_user(msg);
    std::string user = u ? u : "";
    std::string method, refusal;
    bool ok = false, pending = false;
    switch (ssh_message_subtype(msg)) {
      case SSH_AUTH_METHOD_PASSWORD: {
        method = "password";
        fs::Debugf(what, "Password login attempt for %s", user);
        const char* p = ssh_message_auth_password(msg);
        std::string pass = p ? p : "";
        if (s->proxy_) {
          proxy::CallResult r = s->proxy_->Call(user, pass);
          ok = !r.err;
          if (ok) {
            *vfs_key = r.key;
          } else {
            refusal = r.err.Message();
          }
        } else {
          bool user_ok = SecretEqual(user, opt.User);
          bool pass_ok = SecretEqual(pass, opt.Pass);
          ok = !opt.User.empty() && !opt.Pass.empty() && user_ok && pass_ok;
          if (!ok) refusal = gofmt::Sprintf("password rejected for %q", user);
        }
        OPENSSL_cleanse(pass.data(), pass.size());
        break;
      }
      case SSH_AUTH_METHOD_PUBLICKEY: {
        method = "publickey";
        fs::Debugf(what, "Public key login attempt for %s", user);
        ssh_key key = ssh_message_auth_pubkey(msg);
        if (s->proxy_) {
          refusal = "public key login not allowed when using auth proxy";
        } else if (key == nullptr || keys.count(internal::KeyBlob(key)) == 0) {
          refusal = gofmt::Sprintf("unknown public key for %q", user);
        } else if (ssh_message_auth_publickey_state(msg) == SSH_PUBLICKEY_STATE_NONE) {
          // The client asks whether the key would do; it signs next.
          ssh_message_auth_reply_pk_ok_simple(msg);
          pending = true;
        } else if (ssh_message_auth_publickey_state(msg) == SSH_PUBLICKEY_STATE_VALID) {
          ok = true;
          unsigned char* hash = nullptr;
          size_t hlen = 0;
          if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
            char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
            if (fp) fs::Debugf(what, "pubkey-fp %s", std::string(fp));
            ssh_string_free_char(fp);
            ssh_clean_pubkey_hash(&hash);
          }
        } else {
          refusal = "signature check failed";
        }
        break;
      }
      case SSH_AUTH_METHOD_NONE:
        method = "none";
        ok = opt.NoAuth;
        if (!ok) refusal = "no auth passed yet";
        break;
      default:
        method = "other";
        refusal = "method not supported";
    }
    if (pending) {
      ssh_message_free(msg);
      --attempt;
      continue;
    }
    fs::Debugf(what, "ssh auth %q from %q: %s", method, client, ok ? std::string("OK") : refusal);
    if (ok) {
      ssh_message_auth_reply_success(msg, 0);
      ssh_message_free(msg);
      fs::Infof(what, "SSH login from %s using %s", user, client);
      return true;
    }
    int methods = 0;
    if ((!opt.User.empty() && !opt.Pass.empty()) || s->proxy_) methods |= SSH_AUTH_METHOD_PASSWORD;
    if (!keys.empty() && !s->proxy_) methods |= SSH_AUTH_METHOD_PUBLICKEY;
    if (methods == 0) methods = SSH_AUTH_METHOD_PASSWORD;
    ssh_message_auth_set_methods(msg, methods);
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
  }
  fs::Errorf(what, "SSH login failed: %v", std::string("too many authentication attempts"));
  return false;
}

}  // namespace zorvex::cmd::serve::sftp
