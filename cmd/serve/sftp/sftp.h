#pragma once
// `zorvex serve sftp remote:path`: serves one remote over SFTP (protocol version 3) on an SSH
// server, through a VFS.
//
// Logins: a password (--user/--pass, compared in constant time), a public key listed in
// --authorized-keys, or none with --no-auth. With --auth-proxy there is no served remote: each
// password login gets the VFS the authentication proxy makes for it, and key logins are refused. The host key is --key, or "id_rsa" under
// "serve-sftp" of the cache directory, made once (2048-bit RSA, PKCS #1 PEM, 0600; ".pub" 0644)
// and made again when it cannot be read or parsed.
//
// The accept loop and each accepted connection run as executor services (a thread each, for as
// long as they run). Until it has logged in a connection is bounded by a gate (kMaxLoginsPerSource
// from one address, kMaxLogins in all; one past a bound cuts the oldest waiting, so silent
// connections never keep a real client out) and must finish its key exchange and login within
// kLoginTimeoutSeconds. Logged-in connections are at most kMaxConnections (more are
// disconnected); past kMaxLogins + kMaxConnections connections in all (cut ones not yet ended
// among them) a new one is closed at once. A connection's "session" channels (at most kMaxChannels
// open at once) each run as a service of their own beside the others: the SFTP subsystem (lib/sftpserver over the VFS,
// VFSHandler) or one emulated command (df, echo, md5sum, sha1sum); everything else (a shell, a
// terminal, environment variables) is refused and changes nothing. A channel's requests are read
// for as long as the client sends them, also after its end of input. Both end with an
// "exit-status": 0 after a command that succeeded or an SFTP conversation that ended cleanly, else
// 1. Malformed SFTP packets end that channel alone; unknown SFTP requests get an "unsupported"
// status; names holding a NUL byte are refused.
//
// The connection's task alone waits on its socket; every use of the SSH session, from it or a
// channel's task, is under the connection's lock and never waits inside it for the client (writes
// go out as far as the client's window allows, then wait outside the lock).
//
// Paths from clients are cleaned as absolute paths, so "." and ".." never leave the served tree.
// Passwords and key material are never logged.
//
// Thread-safety: a server's operations may be called from any thread; connections share only the
// VFS, which does its own locking.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "cmd/serve/proxy/proxy.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/errors/errors.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::serve::sftp {

// The settings (option block "sftp"; JSON keys are the field names).
struct Options {
  std::string ListenAddr = "localhost:2022";
  std::string Key;
  std::string AuthorizedKeys = "~/.ssh/authorized_keys";
  std::string User;
  std::string Pass;
  bool NoAuth = false;
};

// The process-wide settings the flags write.
Options& Opt();

// The command "sftp remote:path" with the VFS flags and the six flags above; made on first use,
// never destroyed.
command::Command& Command();

inline constexpr int kMaxConnections = 256;
inline constexpr int kMaxLogins = 128;
inline constexpr int kMaxLoginsPerSource = 32;
inline constexpr int kLoginTimeoutSeconds = 20;
inline constexpr int kMaxChannels = 10;

class server {
 public:
  // The VFS over f with the process-wide VFS options; with a proxy (f null) no VFS of its own.
  server(fs::FsPtr f, Options opt, proxy::ProxyPtr proxy = nullptr);
  // Closes the listener and waits for every connection task to end.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Loads the keys and listens; then accepts in the background. Errors: "failed to load
  // authorized keys", "failed to parse authorized keys", "no authorization found, …", "failed to
  // load private key", "failed to parse private key", "failed to create cache path", "failed to
  // create SSH key pair" (each followed by its cause), "failed to listen for connection".
  Error Serve();
  // Blocks until Close.
  void Wait();
  // Stops accepting and releases Wait; running connections go on until their clients leave
  // (the destructor ends them).
  Error Close();
  // The listener's address, "host:port".
  std::string Addr() const;

  const vfs::VFSPtr& VFS() const { return vfs_; }

  struct Impl;

 private:
  fs::FsPtr f_;
  Options opt_;
  vfs::VFSPtr vfs_;
  proxy::ProxyPtr proxy_;
  Impl* impl_;
};

// The set of authorised keys: the wire form of each key. Errors "failed to load authorized keys: …"
// (unreadable) and "failed to parse authorized keys: …" (a bad line, or only comments after the
// last key).
Result<std::set<std::string>> loadAuthorizedKeys(const std::string& path);

// Makes an RSA key of bits bits: the private key as PKCS #1 PEM at priv (0600), the public key as
// one authorized-keys line at pub (0644).
Error makeSSHKeyPair(int bits, const std::string& pub, const std::string& priv);

// Undoes the quoting the sftp backend applies to paths: "'\n'" becomes a newline, then a
// backslash before any character but a newline is dropped.
std::string shellUnEscape(std::string_view s);

// Runs one emulated command against v, appending its output to *out. The error is the message
// for standard error (exit status 1).
Error execCommand(const Context& ctx, vfs::VFS& v, std::string* out, const std::string& command);

}  // namespace zorvex::cmd::serve::sftp
