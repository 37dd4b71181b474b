#pragma once
// The FTP client: one logged-in control connection to an FTP server, over TCP or implicit TLS, with
// passive data connections (EPSV, else PASV) for listings and transfers.
//
//   ZX_ASSIGN_OR_RETURN(auto c, ftp::Dial(ctx, "host:21", {.connect_timeout = 60s}));
//   ZX_RETURN_IF_ERROR(c->Login(ctx, "user", "secret"));
//   ZX_ASSIGN_OR_RETURN(auto entries, c->List(ctx, "dir"));
//   ZX_ASSIGN_OR_RETURN(auto r, c->Retr(ctx, "dir/file", 100));  // from byte 100
//   ... r->Read(...) ...; ZX_RETURN_IF_ERROR(r->Close());         // reads the final reply
//   c->Quit(ctx);
//
// Errors: a server answer other than the one expected is a ReplyError (codec.h) carrying the
// numeric code; everything else (refused or cut connections, time-outs, malformed replies, TLS
// failures) is another kind of error, so a caller can tell a sound connection that said no from a
// broken one. Reply texts appear in messages as sent and are never acted on beyond their code.
//
// Paths and names holding CR, LF or NUL are refused before anything is sent (they would split a
// command in two).
//
// Thread-safety: a connection serves one operation at a time, from one thread at a time. While a
// stream from Retr is open the connection is busy; its other operations must wait for Close.
// Shutdown may be called from any thread to wake a blocked operation.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/ftp/codec.h"
#include "lib/io/io.h"

namespace zorvex::ftp {

struct TLSConfig {
  bool enabled = false;          // implicit TLS: every connection is TLS from its first byte
  std::string server_name;       // checked against the certificate and sent as SNI (unless an IP address)
  bool skip_verify = false;      // accept any certificate
  std::string ca_file;           // PEM file of extra trusted certificates; empty for the system's
};

struct DialOptions {
  std::chrono::nanoseconds connect_timeout{0};  // for each TCP connect and TLS handshake; 0: none
  // A read or write that moves nothing for this long fails with an "i/o timeout" error; 0: none.
  std::chrono::nanoseconds idle_timeout{0};
  TLSConfig tls;
  std::vector<uint8_t> local_addr;  // IP (4 or 16 bytes) to connect from; empty: the system's choice
};

// A file being retrieved. Read gives the file's bytes, io::ErrEOF at the end of the data
// connection. Close closes the data connection, then reads the final reply: 226 (or 250) gives
// success, any other code a ReplyError, a broken control connection its error.
class RetrStream : public io::ReadCloser {
 public:
  // Whether Read has reported the end of the data connection (the whole transfer arrived as far as
  // the data connection can tell).
  virtual bool AtEOF() const = 0;
};

class ServerConn {
 public:
  virtual ~ServerConn() = default;

  // USER, then PASS when asked; then TYPE I, and over TLS PBSZ 0 and PROT P; then FEAT (to learn
  // of MLST and UTF8; a refusal is no error) and OPTS UTF8 ON when offered.
  virtual Error Login(const Context& ctx, std::string_view user, std::string_view pass) = 0;
  // The entries of a directory (MLSD when FEAT offers MLST or MLSD, else LIST), without "." and
  // "..". A relative path starting with "-" is sent as "./" followed by it, so that no server
  // takes it for LIST options.
  // A line that cannot be read fails the listing with an error naming the line.
  virtual Result<std::vector<Entry>> List(const Context& ctx, std::string_view path) = 0;
  // Sends one command line and expects one reply code; returns the reply.
  virtual Result<Reply> Cmd(const Context& ctx, int expect, std::string_view line) = 0;
  // RNFR from, RNTO to.
  virtual Error Rename(const Context& ctx, std::string_view from, std::string_view to) = 0;
  // REST offset (when above 0), then RETR path.
  virtual Result<std::unique_ptr<RetrStream>> Retr(const Context& ctx, std::string_view path, uint64_t offset) = 0;
  // STOR path from offset 0, reading src to its end. A failure of src fails the store with src's
  // error (the data connection is closed and the server's reply read, but the partial file stays).
  virtual Error Stor(const Context& ctx, std::string_view path, io::Reader& src) = 0;
  // QUIT and close. Errors of the QUIT exchange are returned but the connection is closed anyway.
  virtual Error Quit(const Context& ctx) = 0;
  // Ends the sockets at once (control and any data connection); blocked operations fail. Safe from
  // any thread; the object must still be destroyed by its owner.
  virtual void Shutdown() = 0;
  // Whether an idle connection is of no further use: the server closed it, or sent something no
  // command asked for (a time-out notice before closing). Never blocks; call only between
  // operations.
  virtual bool Broken() = 0;
  // The features of FEAT (empty before Login or when FEAT is refused).
  virtual const std::map<std::string, std::string>& Features() const = 0;
};

// Connects to address ("host:port", IPv6 literals in brackets) and reads the greeting, which must
// be 220 (a 120 "ready in a while" is waited through). Errors: the connect's, the TLS handshake's,
// a ReplyError for another greeting.
Result<std::unique_ptr<ServerConn>> Dial(const Context& ctx, std::string_view address, const DialOptions& opt);

}  // namespace zorvex::ftp
