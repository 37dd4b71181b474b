#pragma once
// An HTTP/1.1 server: listens on one or more addresses, plain or TLS (optionally requiring client
// certificates), and runs a handler for every request.
//
// Connections are watched by a few I/O loops (services of the executor) while they wait for a
// request, and those loops also read the TLS handshake and the request header, without blocking,
// as the bytes come. Once a whole header is there the request runs its handler as a task on the
// executor, so a handler may block: reading the body, writing the response and calling out to
// remotes. Keep-alive and pipelined requests are served in order on their connection. Any method
// is accepted.
//
// A request body of up to 64 KiB (declared by Content-Length, with no "Expect: 100-continue") is
// read by the I/O loops too, with the header and in its time, before a handler takes it.
//
// Bounds: whatever clients do, the server holds at most io_threads + max_handlers threads (and one
// more task while a handler's Shutdown runs), at most max_connections connections, and per
// connection at most max(max_header_bytes, 64 KiB) + 16 KiB of header and small body while a
// request arrives. A client that is slow to send its header (or small body) holds a connection and
// its buffer, never a thread, and is closed after header_timeout. While requests wait for a handler,
// a handler that has waited 300 ms on its client (which neither sends the body nor takes the
// response) loses that connection, the longest stalled first, so that its thread serves the
// waiting requests: a stalled client costs its connection, not a handler, whatever read_timeout
// and write_timeout say. Without requests waiting, at most max_stalled handlers may have waited
// stall_timeout on their clients; past that the longest stalled lose their
// connections, each logged with the client's address. Requests whose header is complete while
// max_handlers run wait in a queue of max_queued; while more wait than handlers run, the newest is
// served first, and when the queue is full the request that has waited longest is answered "503
// Service Unavailable" (with "Connection: close") to make room for the new one (with max_queued 0
// every request that finds no free handler is). Connections past max_connections are closed as they come, before anything is read. A
// thread the system refuses to start never ends the server: the request waits for a running
// handler, or gets the 503 when none runs; Start fails with the error instead.
//
// No request ends the server: whatever a request's parsing or its handler throws ends that
// request and its connection. A handler that throws before its response has gone out gets
// "500 Internal Server Error" in place of what it had set; one that throws later breaks its
// response off. Requests refused before a handler (bad framing, a path holding a NUL, a header too
// large), bodies that fail and bodies left unread are logged through error_log with the client's
// address, at most 20 such lines a second.
//
// Thread-safety: Start, addresses, tls, Shutdown and Wait may be called from any thread. Handlers
// run concurrently.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace zorvex {
class Executor;
}  // namespace zorvex

namespace zorvex::httpserver {

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Thrown by a handler to end its connection at once without an answer (or with the response cut
// where it stands), as a network failure would: test peers use it. Anything else a handler throws
// is answered "500 Internal Server Error" while nothing has gone out.
struct AbortConnection {};

struct Options {
  // Where to listen: "host:port" (a name or an IP literal, IPv6 in brackets: "[::1]:8080"),
  // ":port" for every address, port 0 for a free port chosen by the system, or "unix:/path" for a
  // Unix socket (created by the server and removed at shutdown).
  std::vector<std::string> addresses;
  Handler handler;

  // TLS: both files in PEM form (the certificate file may hold the chain after the certificate).
  std::string cert_file;
  std::string key_file;
  // When set (needs TLS): clients must present a certificate issued by one of the CAs in this PEM
  // file; a missing or foreign certificate fails the handshake.
  std::string client_ca_file;

  // Loops that accept connections, watch idle ones and read request headers (each a service of
  // the executor, on a thread of its own); 0 picks 2.
  int io_threads = 0;
  // The most handlers running at once (each an executor task); 0 or less picks 128.
  int max_handlers = 128;
  // Requests with a complete header that may wait for a handler when max_handlers run; more
  // are refused with 503. 0 refuses every request that finds no free thread.
  int max_queued = 512;
  // The most connections open at once (idle, arriving, waiting or served); later ones are closed
  // at once. 0 or less picks 2048.
  int max_connections = 2048;
  // The most handlers that may have waited stall_timeout on their clients in one wait (for room
  // to send more of a response, or for more of a request body: a download nobody reads): past it
  // the longest stalled lose their connections, whatever read_timeout and write_timeout say. A
  // client that takes bytes only now and then may count as stalled when its socket's buffer drains
  // slowly. 0 or less picks 32 and 10 s.
  int max_stalled = 32;
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(10);
  // The longest wait for the next byte of a request body, and for the client to take the next
  // bytes of a response. 0 means no limit.
  std::chrono::nanoseconds read_timeout = std::chrono::hours(1);
  std::chrono::nanoseconds write_timeout = std::chrono::hours(1);
  // The time a new connection has for its first byte; then the time a client has for the TLS
  // handshake and for sending a complete request header, from its first byte. 0 means no limit
  // (not wise: slow clients then keep their connections).
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request (a new connection has
  // header_timeout for its first byte).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // The largest request header (request line and fields); a longer one gets 431, and so does a
  // single field of more than 64 KiB, whatever this says.
  size_t max_header_bytes = 1 << 20;
  // Whether connections may carry more than one request.
  bool keep_alive = true;
  // Receives a line for problems that have no request to report them on (failed TLS handshakes,
  // accept errors, handlers that threw, refused requests, each naming the client). None by default.
  std::function<void(const std::string&)> error_log;
  // Where the I/O loops and the handlers run; null: Executor::Default(). It must outlive the server.
  Executor* executor = nullptr;
};

class Server {
 public:
  // Checks the options, loads the TLS files, binds every address and starts serving.
  // Errors: `listen tcp 127.0.0.1:8080: bind: address already in use` (the address and the system
  // error; the errno stays reachable), `address "x": missing port in address`, TLS file errors
  // naming the file (`tls: failed to load certificate "cert.pem": ...`), a client CA without TLS,
  // no handler or no address, "http server: cannot start a thread: ..." when the system refuses
  // the I/O loops' threads. Nothing keeps running after an error.
  static Result<std::unique_ptr<Server>> Start(Options options);

  // Shuts down (as Shutdown with no grace) if that has not happened yet. Not from a handler of
  // this server: it would wait for itself.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound addresses, in the order given: "127.0.0.1:43125", "[::]:8080", "unix:/run/x.sock".
  const std::vector<std::string>& addresses() const;
  bool tls() const;

  // Stops accepting, closes idle connections, lets requests in progress finish (their responses
  // say "Connection: close") for up to grace, then cuts the connections left and cancels their
  // requests' contexts, and returns once every handler has returned. Handlers must return once
  // their reads and writes fail or their context is cancelled. Called from a handler it hands the
  // shutdown to an executor task and returns at once (if the executor refuses the task, the server
  // stops serving at once and the next Wait, or the destructor, finishes the shutdown). Later
  // calls wait for the first to finish.
  void Shutdown(std::chrono::nanoseconds grace);
  // Returns once a Shutdown has finished (running one a handler asked for, see Shutdown).
  void Wait();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvex::httpserver
