#pragma once
// The response side of one exchange.
//
// A handler sets headers through header(), then the status with WriteHeader (Write and Flush
// imply 200), then streams the body with Write, SendFile and Flush. Headers changed after
// WriteHeader are not sent: the set has gone into the response by then, and header() gives an
// empty one. The framing follows the header: with "Content-Length" set the body is
// sent as is and must have exactly that length; without it a body that is complete within the
// first 64 KiB when the handler returns gets a Content-Length, a longer one is sent chunked (or,
// to an HTTP/1.0 client, ends with the connection). Nothing reaches the client before the buffer
// fills, Flush is called or the handler returns.
//
// HEAD responses carry the headers a GET would (write the body or set Content-Length as for GET);
// body bytes are counted but not sent. Statuses 1xx, 204 and 304 carry no body: writes fail with
// ErrBodyNotAllowed. A connection error makes every later write fail with that error.
//
// Thread-safety: one thread at a time; it belongs to the handler call it is given to.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/http/status.h"
#include "lib/io/io.h"

namespace zorvex::httpserver {

namespace internal {
class Transport;
class BodyReader;
}  // namespace internal

// The reason phrase of a status code (shared with the rest of the program).
using http::StatusText;

// "http: request method or response status code does not allow body".
Error ErrBodyNotAllowed();
// "http: wrote more than the declared Content-Length".
Error ErrContentLength();

class ResponseWriter : public io::Writer {
 public:
  // What the writer needs to know about the request it answers.
  struct Exchange {
    bool head = false;              // the request method is HEAD
    int proto_minor = 1;            // HTTP/1.<minor> of the request
    bool keep_alive = true;         // the request allows another one on this connection
    bool expect_continue = false;   // the request sent "Expect: 100-continue"
    internal::BodyReader* body = nullptr;  // the request body, skipped when left unread
    std::function<bool()> closing;  // whether the server is shutting down
  };
  ResponseWriter(internal::Transport* transport, Exchange exchange);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  http::Header& header() { return header_; }

  // Sets the status (100..999; others become 500). Only the first call counts, except that 1xx
  // statuses (not 101) are sent at once as interim responses with the current headers.
  void WriteHeader(int status);

  // Writes body bytes: all of p, or an error.
  io::IoResult Write(std::span<const std::byte> p) override;
  Error WriteString(std::string_view s) { return Write(io::AsBytes(s)).err; }

  // Sends the headers and everything written so far.
  Error Flush();

  // Sends length bytes of the open file fd from offset as body (the caller keeps the file). On plain
  // TCP the kernel copies them (sendfile) without passing through user space. n counts the bytes
  // sent; a file shorter than offset+length gives io::ErrUnexpectedEOF and a broken response. Set
  // Content-Length beforehand, or the body goes chunked.
  io::IoResult SendFile(int fd, int64_t offset, int64_t length);

  // The status set, 0 before WriteHeader.
  int status() const { return status_; }
  bool wrote_header() const { return status_ != 0; }
  // Body bytes accepted so far.
  int64_t written() const { return written_; }
  // Whether the headers have been sent.
  bool committed() const { return committed_; }

  // Called by the server once the handler has returned: sends what is left and ends the body.
  Error Finish();
  // After Finish: whether the connection can carry another request.
  bool keep_alive() const { return !close_after_ && !err_; }
  // Called by the request body before its first read: sends "100 Continue" if still useful.
  void WriteContinue();

 private:
  Error Commit();
  // Sends the pending head and a+b as body bytes (one chunk when chunked), and the last chunk when
  // last is set, in one write.
  Error Emit(std::span<const std::byte> a, std::span<const std::byte> b, bool last);
  Error Fail(Error e);
  bool BodyAllowed() const;

  internal::Transport* t_;
  Exchange ex_;
  http::Header header_;
  http::Header sent_header_;  // snapshot taken at WriteHeader
  int status_ = 0;
  int64_t declared_ = -1;     // Content-Length given by the handler
  int64_t written_ = 0;
  int64_t head_pending_ = 0;  // HEAD body bytes counted before commit
  std::string head_;          // status line and header, built at commit, not yet sent
  std::string buf_;
  bool committed_ = false;
  bool chunked_ = false;
  bool until_close_ = false;
  bool handler_done_ = false;
  bool continue_sent_ = false;
  bool close_after_ = false;
  Error err_;
};

// The plain-text error reply: status code, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the message followed by a newline as body.
void WriteError(ResponseWriter& w, std::string_view message, int code);

}  // namespace zorvex::httpserver
