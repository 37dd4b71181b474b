#pragma once
// Plain TCP connections with the program's connect time limit, keep-alive and local bind address,
// for backends that speak a protocol of their own over the network (SFTP) rather than HTTP.
//
//   auto conn = fshttp::DialTimeout(ctx, "tcp", "example.com:22", fs::GetConfig());
//
// `Dialer::Dial` connects; `DialTimeout` also wraps the connection so that every read and write
// must move a byte within `--timeout`: a connection on which nothing moves for that long fails
// with a time-out, however long the whole session lasts.
//
// Thread-safety: a `Dialer` is a plain value, usable from many threads. A `Conn` is read by one
// thread and written by one thread at a time; Close may be called from any thread and wakes reads
// and writes that are waiting.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/config_info.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::fshttp {

// A connected stream socket.
class Conn : public io::ReadCloser, public io::Writer {
 public:
  using Clock = std::chrono::steady_clock;

  // Read gives what has arrived (at least one byte), io::ErrEOF once the peer has closed its side.
  // Write sends all of p. Both wait at most until the deadline, then fail with an error whose
  // Timeout() is true ("i/o timeout"); after Close they fail with io::ErrClosedPipe.
  io::IoResult Read(std::span<std::byte> p) override = 0;
  io::IoResult Write(std::span<const std::byte> p) override = 0;
  // Closes the connection. A second call gives io::ErrClosedPipe.
  Error Close() override = 0;
  // The point after which reads and writes fail; nothing for none (the start).
  virtual Error SetDeadline(std::optional<Clock::time_point> deadline) = 0;
  // "127.0.0.1:51234", "[::1]:22".
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The socket, for libraries that do their own I/O on it; it stays owned by the connection.
  virtual int fd() const = 0;
};

struct Dialer {
  // Limit on setting up the connection (all addresses of the name together); 0 for none.
  std::chrono::nanoseconds timeout{0};
  // TCP keep-alive probes after this much idle time, and between probes; 0 turns them off.
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
  // The local IP address (4 or 16 bytes) to connect from, any port; empty for the system's choice.
  std::vector<uint8_t> local_addr;

  // Connects to address ("host:port", IPv6 literals in brackets) over network "tcp", "tcp4" or
  // "tcp6", trying each address of the name in turn. Errors name the operation:
  // `dial tcp 127.0.0.1:1: connect: connection refused` (the errno stays reachable),
  // `dial tcp 10.0.0.1:80: i/o timeout`, `dial tcp host:port: <ctx error>` when ctx ends first,
  // `dial tcp h:p: lookup h: <reason>`, `dial udp h:p: unknown network udp`.
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address) const;
};

// A dialer with connect limit ConnectTimeout (--contimeout), keep-alive every 30 s and the local
// address BindAddr (--bind) when set.
Dialer NewDialer(const fs::ConfigInfo& ci);

// Dials with NewDialer(ci), reading ConnectTimeout, BindAddr and Timeout from ci now, and returns
// the connection wrapped so that its deadline moves to now + Timeout (--timeout) when it is made
// and after every read or write that moved at least one byte without error. Timeout 0 sets no
// deadline at all. A dial error is returned unchanged.
Result<std::unique_ptr<Conn>> DialTimeout(const Context& ctx, std::string_view network, std::string_view address,
                                          const fs::ConfigInfo& ci);

// Wraps conn as DialTimeout does, with the given span (0: no deadlines). Setting the first
// deadline can fail; the connection is returned all the same, together with that error.
struct TimeoutConnResult {
  std::unique_ptr<Conn> conn;
  Error err;
};
TimeoutConnResult NewTimeoutConn(std::unique_ptr<Conn> conn, std::chrono::nanoseconds timeout);

}  // namespace zorvex::fshttp
