/*
 * Turns a handler's header, status and body calls into HTTP/1.x bytes on the connection's
 * transport. WriteHeader freezes the header set, Write collects small bodies in buf_, and Commit
 * does its work once, choosing the framing and building the head in head_. Emit then sends the
 * head, the buffered bytes and new bytes together and empties both buffers. Finish comes last: it
 * marks the handler as done, which lets Commit compute a length. Transport failures stay in err_
 * and stop later output, while close_after_ only ever goes from false to true and helps decide
 * whether the connection is reused.
 */
#include "lib/httpserver/response.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>

#include "lib/httpserver/transport.h"

namespace zorvex::httpserver {
namespace {

// Responses up to this size get a Content-Length when the handler finishes within it; it is also
// the size of the writes that stream longer bodies.
constexpr size_t kBufferSize = 64 * 1024;
// An unread request body up to this size is skipped so that the connection can be reused.
constexpr int64_t kMaxDiscard = 256 * 1024;

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
  }
  return false;
}

// An empty key, or one with a character outside the token set such as a space, fails, and
// AppendHeader then leaves the whole field out.
bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!IsTokenChar(c)) return false;
  return true;
}

void AppendHeader(std::string& out, const http::Header& h) {
  for (const auto& [key, values] : h) {
    if (!ValidKey(key)) continue;
    for (const std::string& v : values) {
      out += key;
      out += ": ";
      // Each CR or LF becomes a space, so a value cannot end its line and start another header
      // field.
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
  }
}

std::string StatusLine(int code) {
  std::string text = StatusText(code);
  if (text.empty()) text = gofmt::Sprintf("status code %d", code);
  if (code < 100 || code > 999) return gofmt::Sprintf("HTTP/1.1 %03d %s\r\n", code, text);
  // Once per response: put together by hand rather than through the formatter.
  std::string line = "HTTP/1.1 ";
  line += std::to_string(code);
  line += ' ';
  line += text;
  line += "\r\n";
  return line;
}

std::string HttpDate() {
  // Fixed English names keep the date independent of the process locale, which strftime would
  // follow.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text changes once a second: each thread keeps the last one it made.
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now == last) return text;
  struct tm tm;
  // gmtime_r fills the local tm, whereas gmtime would share one buffer between threads.
  gmtime_r(&now, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last = now;
  text = buf;
  return text;
}

// A Content-Length value: decimal digits only.
int64_t ParseLength(std::string_view s) {
  // Eighteen digits stay below 10^18, well inside int64_t, so the loop cannot overflow. The -1 for
  // bad input is also the value declared_ has when no length is given.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads every value of key as a comma-separated list, so "keep-alive, Close" contains "close".
// Only the header's side is lowered: token must be given in lower case.
bool HasToken(const http::Header& h, std::string_view key, std::string_view token) {
  const auto* vs = h.Values(key);
  if (!vs) return false;
  for (const std::string& v : *vs) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Without a comma, find gives npos and substr takes all that is left.
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (t.size() == token.size()) {
        bool eq = true;
        for (size_t i = 0; i < t.size() && eq; ++i) eq = std::tolower(static_cast<unsigned char>(t[i])) == token[i];
        if (eq) return true;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace


Error ErrBodyNotAllowed() {
  // Allocated once and never freed, so the error stays valid while static objects are destroyed at
  // exit.
  static const Error* e = new Error(errors::New("http: request method or response status code does not allow body"));
  return *e;
}

Error ErrContentLength() {
  static const Error* e = new Error(errors::New("http: wrote more than the declared Content-Length"));
  return *e;
}

ResponseWriter::ResponseWriter(internal::Transport* transport, Exchange exchange)
    : t_(transport), ex_(std::move(exchange)) {
  close_after_ = !ex_.keep_alive;
}

bool ResponseWriter::BodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

// Keeps the first error, which later calls then report, and gives up the connection because part
// of a message may already be out.
Error ResponseWriter::Fail(Error e) {
  if (!err_) err_ = e;
  close_after_ = true;
  return err_;
}

void ResponseWriter::WriteHeader(int code) {
  if (status_ != 0 || committed_) return;
  if (code < 100 || code > 999) code = 500;
  // Interim statuses leave status_ at 0 and header_ in place, so a final status can follow, and
  // its response repeats these headers unless the handler removes them. 101 counts as final and
  // goes on below.
  if (code < 200 && code != 101) {
    if (err_) return;
    std::string interim = StatusLine(code);
    AppendHeader(interim, header_);
    interim += "\r\n";
    std::span<const std::byte> part = io::AsBytes(interim);
    if (Error e = t_->Write({&part, 1})) Fail(e).Ignore();
    // A later WriteContinue then sends no second 100.
    if (code == 100) continue_sent_ = true;
    return;
  }
  status_ = code;
  // Taken over rather than copied: this runs once per response.
  sent_header_ = std::move(header_);
  // A moved-from object need not be empty; assigning a new one gives header() a defined, empty set
  // again.
  header_ = http::Header();
  if (sent_header_.Has("Content-Length")) {
    declared_ = ParseLength(sent_header_.Get("Content-Length"));
    // A length that does not parse is dropped, and Commit picks the framing as if none had been
    // given.
    if (declared_ < 0) sent_header_.Del("Content-Length");
  }
}

void ResponseWriter::WriteContinue() {
  if (continue_sent_ || committed_ || err_) return;
  // Commit reads this flag to tell whether a client that waits for the 100 was told to send its
  // body.
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::span<const std::byte> part = io::AsBytes(kContinue);
  if (Error e = t_->Write({&part, 1})) Fail(e).Ignore();
}

// Later calls just return err_. The checks that may set close_after_ come before the Connection
// header is chosen, so that the header announces their outcome.
Error ResponseWriter::Commit() {
  if (committed_) return err_;
  committed_ = true;
  // A request body left unread would be taken for the next request: skip a small one, otherwise
  // give up the connection after this response.
  internal::BodyReader* body = ex_.body;
  if (body && !body->done() && !close_after_) {
    if (ex_.expect_continue && !continue_sent_) {
      // The client may send the body later or never: the stream can no longer be parsed.
      close_after_ = true;
    } else if (body->remaining() >= kMaxDiscard || !body->Discard(kMaxDiscard)) {
      close_after_ = true;
    }
  }
  if (ex_.closing && ex_.closing()) close_after_ = true;
  http::Header& h = sent_header_;
  if (HasToken(h, "Connection", "close")) close_after_ = true;
  // The writer decides the framing: a handler's own Transfer-Encoding could contradict the bytes
  // that are sent.
  h.Del("Transfer-Encoding");
  if (!BodyAllowed()) {
    // A 304 may state the length the full reply would have; a 204 or 1xx must not carry one.
    if (status_ != 304) h.Del("Content-Length");
  } else if (declared_ >= 0) {
    // As the handler declared.
  } else if (handler_done_ && (!ex_.head || head_pending_ > 0)) {
    // The whole body is known here: four buffered bytes give Content-Length 4. For HEAD the count
    // is used, as buf_ stays empty.
    declared_ = ex_.head ? head_pending_ : static_cast<int64_t>(buf_.size());
    h.Set("Content-Length", std::to_string(declared_));
  } else if (handler_done_ && ex_.head) {
    // A HEAD answer whose handler wrote nothing: no length to report.
  } else if (ex_.proto_minor >= 1) {
    chunked_ = true;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    // HTTP/1.0 has no chunked coding, so only the end of the connection marks the end of the body.
    until_close_ = true;
    close_after_ = true;
  }
  if (close_after_) {
    h.Set("Connection", "close");
  } else if (ex_.proto_minor == 0) {
    h.Set("Connection", "keep-alive");
  } else {
    h.Del("Connection");
  }
  if (!h.Has("Date")) h.Set("Date", HttpDate());
  head_ = StatusLine(status_);
  AppendHeader(head_, h);
  head_ += "\r\n";
  return err_;
}

Error ResponseWriter::Emit(std::span<const std::byte> a, std::span<const std::byte> b, bool last) {
  if (err_) return err_;
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  // Six is the most that can be filled: head, chunk size, a, b, CRLF and last chunk.
  std::span<const std::byte> parts[6];
  size_t np = 0;
  if (!head_.empty()) parts[np++] = io::AsBytes(head_);
  size_t n = a.size() + b.size();
  bool send_body = !ex_.head && BodyAllowed();
  char prefix[24];
  // A chunk of size zero would end the body, so a call without bytes writes no chunk.
  if (send_body && n > 0) {
    if (chunked_) {
      // Chunk sizes are hexadecimal: 100 bytes give "64".
      int len = snprintf(prefix, sizeof prefix, "%zx\r\n", n);
      parts[np++] = std::as_bytes(std::span<const char>(prefix, static_cast<size_t>(len)));
    }
    if (!a.empty()) parts[np++] = a;
    if (!b.empty()) parts[np++] = b;
    if (chunked_) parts[np++] = io::AsBytes(kCRLF);
  }
  if (last && chunked_ && send_body) parts[np++] = io::AsBytes(kLastChunk);
  if (np == 0) return Error();
  Error e = t_->Write(std::span<const std::span<const std::byte>>(parts, np));
  head_.clear();
  // Callers pass a view of buf_ as a, so the buffer may be cleared only once the write has
  // returned.
  buf_.clear();
  if (e) return Fail(e);
  return Error();
}

io::IoResult ResponseWriter::Write(std::span<const std::byte> p) {
  if (status_ == 0) WriteHeader(200);
  if (err_) return {0, err_};
  if (!BodyAllowed()) return {0, ErrBodyNotAllowed()};
  // A write that would pass the declared length is refused whole: with 10 declared and 8 written,
  // 3 more bytes fail and none is counted. The error is not kept in err_, so a shorter write can
  // still succeed.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(p.size()) > declared_) return {0, ErrContentLength()};
  written_ += static_cast<int64_t>(p.size());
  if (ex_.head) {
    if (!committed_) {
      head_pending_ += static_cast<int64_t>(p.size());
      // Past 64 KiB a GET would be committed before its end, so HEAD commits here too and shows
      // the same framing.
      if (head_pending_ > static_cast<int64_t>(kBufferSize)) {
        Commit().Ignore();
        if (Error e = Emit({}, {}, false)) return {0, e};
      }
    }
    return {p.size(), Error()};
  }
  // Exactly 64 KiB still fits. One byte more commits the response and sends buf_ and p together,
  // without copying p into the buffer.
  if (buf_.size() + p.size() <= kBufferSize) {
    buf_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  if (Error e = Commit()) return {0, e};
  if (Error e = Emit(io::AsBytes(buf_), p, false)) return {0, e};
  return {p.size(), Error()};
}

Error ResponseWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  // Committing before the handler is done means the total is unknown, so without a declared length
  // the body goes chunked or ends with the connection.
  ZX_RETURN_IF_ERROR(Commit());
  return Emit(io::AsBytes(buf_), {}, false);
}

io::IoResult ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  if (status_ == 0) WriteHeader(200);
  if (err_) return {0, err_};
  if (offset < 0 || length < 0) return {0, errors::Errno(EINVAL)};
  if (!BodyAllowed()) return {0, ErrBodyNotAllowed()};
  if (declared_ >= 0 && written_ + length > declared_) return {0, ErrContentLength()};
  // Going on would announce a chunk of size zero, which ends a chunked body early.
  if (length == 0) return {0, Error()};
  if (ex_.head) {
    written_ += length;
    if (!committed_) head_pending_ += length;
    return {static_cast<size_t>(length), Error()};
  }
  // Without zero copy the file passes through Write, which does the buffering, the framing and the
  // written_ count for each piece.
  if (!t_->ZeroCopy()) {
    constexpr size_t kChunk = 256 * 1024;
    std::unique_ptr<std::byte[]> buf(new std::byte[kChunk]);
    int64_t done = 0;
    while (done < length) {
      size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kChunk));
      ssize_t n = pread(fd, buf.get(), want, offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {static_cast<size_t>(done), errors::Wrap(errors::Errno(errno), "read file")};
      }
      if (n == 0) return {static_cast<size_t>(done), io::ErrUnexpectedEOF()};
      auto r = Write(std::span<const std::byte>(buf.get(), static_cast<size_t>(n)));
      if (r.err) return {static_cast<size_t>(done), r.err};
      done += n;
    }
    return {static_cast<size_t>(done), Error()};
  }
  if (Error e = Commit()) return {0, e};
  // The head and the buffered bytes must go out first, as the file's bytes bypass buf_.
  if (Error e = Emit(io::AsBytes(buf_), {}, false)) return {0, e};
  static constexpr std::string_view kCRLF = "\r\n";
  if (chunked_) {
    // The whole range is one chunk whose size is promised before its first byte: 4096 bytes are
    // announced as "1000".
    std::string prefix = gofmt::Sprintf("%x\r\n", length);
    std::span<const std::byte> part = io::AsBytes(prefix);
    if (Error e = t_->Write({&part, 1})) return {0, Fail(e)};
  }
  auto r = t_->SendFile(fd, offset, length);
  written_ += static_cast<int64_t>(r.n);
  if (r.err) {
    // The framing is broken now: the connection cannot be reused.
    Fail(r.err).Ignore();
    return r;
  }
  if (chunked_) {
    std::span<const std::byte> part = io::AsBytes(kCRLF);
    if (Error e = t_->Write({&part, 1})) return {r.n, Fail(e)};
  }
  return r;
}

Error ResponseWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  // Set before Commit, which computes a length only when no more body can come.
  handler_done_ = true;
  if (err_) return err_;
  ZX_RETURN_IF_ERROR(Commit());
  ZX_RETURN_IF_ERROR(Emit(io::AsBytes(buf_), {}, true));
  // HEAD and bodiless statuses are left out, since their declared length promises no bytes.
  if (declared_ >= 0 && BodyAllowed() && !ex_.head && written_ < declared_) {
    // The client waits for bytes that will never come: only closing ends its wait.
    close_after_ = true;
  }
  return Error();
}

void WriteError(ResponseWriter& w, std::string_view message, int code) {
  // A length set for the intended reply would not fit this message. Header changes and code count
  // only while no final status is set.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body += "\n";
  w.WriteString(body).Ignore();
}

}  // namespace zorvex::httpserver
