/*
 * Turns a request target into its parts and reads request bodies off a connection. Request::New
 * splits the target, decodes the path strictly and the query leniently. BodyReader then delivers a
 * body of known length or in chunks from a Transport, stopping exactly at its end so that later
 * bytes on the connection stay unread. Its states are remembered: done, failed and closed each
 * settle what later reads return.
 */
#include "lib/httpserver/request.h"

#include <algorithm>
#include <cctype>

#include "lib/httpserver/transport.h"
#include "lib/strings/strings.h"

namespace zorvex::httpserver {
namespace {


// On failure the decoder hands back the piece it could not read, such as "%zz", for the message.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string_view bad;
  auto out = strings::PercentDecode(s, plus_is_space, &bad);
  if (!out) return Errorf("invalid URL escape %q", std::string(bad));
  return std::move(*out);
}

// It keeps no state, so one instance can serve any number of requests.
class EmptyReader : public io::Reader {
 public:
  io::IoResult Read(std::span<std::byte>) override { return {0, io::ErrEOF()}; }
};

class TimeoutError : public ErrorNode {
 public:
  std::string Message() const override { return "i/o timeout"; }
  std::optional<bool> Timeout() const override { return true; }
  std::optional<bool> Temporary() const override { return true; }
};

}  // namespace

// Built at first use and never freed, so it stays valid even while the program shuts down.
Error ErrBodyReadAfterClose() {
  static const Error* e = new Error(errors::New("http: invalid Read on closed Body"));
  return *e;
}

Error ErrTimeout() {
  static const Error* e = new Error(std::make_shared<TimeoutError>());
  return *e;
}

Result<std::string> PathUnescape(std::string_view s) {
  ZX_ASSIGN_OR_RETURN(std::string out, Unescape(s, false));
  // No name holds a NUL: a file system would end the name there, so that "a%00.jpg" named "a".
  if (out.find('\0') != std::string::npos) return errors::New("invalid NUL in path");
  return out;
}

// For "a=1&b=%zz&a=2" this gives a the values 1 and 2, skips b and reports "%zz". Only the first
// error is kept, and parsing goes on after it.
ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!out.err) out.err = errors::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    // Without "=", eq is npos and the whole pair becomes the key, so "flag" is stored with an
    // empty value.
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key.ok()) {
      if (!out.err) out.err = key.error();
      continue;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = Unescape(pair.substr(eq + 1), true);
      if (!v.ok()) {
        if (!out.err) out.err = v.error();
        continue;
      }
      value = std::move(*v);
    }
    out.values[*key].push_back(std::move(value));
  }
  return out;
}

Request::Request() {
  static EmptyReader* empty = new EmptyReader();
  body_ = empty;
}

Result<Request> Request::New(std::string method, std::string target) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  std::string_view t = r.target_;
  if (t == "*") {
    r.path_ = r.raw_path_ = "*";
    return r;
  }
  if (!t.starts_with("/")) {
    // Absolute form: scheme "://" authority path-abempty.
    size_t scheme_end = t.find("://");
    bool scheme_ok = scheme_end != std::string_view::npos && scheme_end > 0;
    for (size_t i = 0; scheme_ok && i < scheme_end; ++i) {
      char c = t[i];
      scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme_ok) return Errorf("invalid request target %q", r.target_);
    std::string_view rest = t.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    r.host_ = std::string(rest.substr(0, path_start));
    if (r.host_.empty()) return Errorf("invalid request target %q", r.target_);
    t = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) r.raw_query_ = std::string(t.substr(q + 1));
  r.raw_path_ = raw_path.empty() ? "/" : std::string(raw_path);
  if (!r.raw_path_.starts_with("/")) return Errorf("invalid request target %q", r.target_);
  ZX_ASSIGN_OR_RETURN(r.path_, PathUnescape(r.raw_path_));
  // A bad pair does not fail the request: the error is dropped here and the good pairs remain.
  r.query_ = ParseQuery(r.raw_query_).values;
  return r;
}

std::string Request::QueryValue(std::string_view key) const {
  auto it = query_.find(std::string(key));
  return it == query_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Request::proto() const { return gofmt::Sprintf("HTTP/%d.%d", proto_major_, proto_minor_); }

namespace internal {

io::IoResult Transport::SendFile(int, int64_t, int64_t) { return {0, errors::Errno(ENOSYS)}; }

namespace {

Error MalformedChunked() {
  static const Error* e = new Error(errors::New("malformed chunked encoding"));
  return *e;
}

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxTrailer = 64 * 1024;

}  // namespace

// A length of zero or less is treated as no body, which is done from the start, so neither
// callback runs for it. For chunks, remaining_ counts within the current chunk and starts at 0.
BodyReader::BodyReader(Transport* t, Kind kind, int64_t length) : t_(t), kind_(kind), remaining_(length) {
  if (kind_ == Kind::kNone || (kind_ == Kind::kLength && length <= 0)) {
    kind_ = Kind::kNone;
    remaining_ = 0;
    done_ = true;
  }
  if (kind_ == Kind::kChunked) remaining_ = 0;
}

void BodyReader::MarkDone() {
  done_ = true;
  if (on_done_) {
    // The callback is taken out before it runs, so it fires once even if it leads back into this
    // reader.
    auto fn = std::move(on_done_);
    on_done_ = nullptr;
    fn();
  }
}

io::IoResult BodyReader::Read(std::span<std::byte> p) {
  if (closed_) return {0, ErrBodyReadAfterClose()};
  if (done_) return {0, io::ErrEOF()};
  if (err_) return {0, err_};
  // An empty buffer returns before the first-read callback, so it does not count as starting the
  // body.
  if (p.empty()) return {0, Error()};
  if (!started_) {
    started_ = true;
    if (before_first_read_) {
      auto fn = std::move(before_first_read_);
      before_first_read_ = nullptr;
      fn();
    }
  }
  if (kind_ == Kind::kChunked) return ReadChunked(p);
  // Never asks for more than the body has left, as what follows belongs to the next message.
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(p.size())));
  auto r = t_->ReadSome(p.first(want));
  remaining_ -= static_cast<int64_t>(r.n);
  if (r.err) {
    // An end of stream before the declared length is a cut-off body, and callers must be able to
    // tell it from a complete one.
    err_ = r.err == io::ErrEOF() ? io::ErrUnexpectedEOF() : r.err;
    return {r.n, err_};
  }
  if (remaining_ == 0) {
    MarkDone();
    // The end comes together with the last bytes, so callers must use n before looking at the
    // error.
    return {r.n, io::ErrEOF()};
  }
  return r;
}

// Peeks for one byte more than it has already seen until a line feed turns up, and consumes only a
// complete line. A bare line feed without a carriage return is refused.
Result<std::string> BodyReader::ReadLine() {
  size_t min = 1;
  for (;;) {
    ZX_ASSIGN_OR_RETURN(auto buf, t_->Peek(min));
    std::string_view s = io::AsString(buf);
    size_t nl = s.find('\n');
    if (nl != std::string_view::npos) {
      if (nl == 0 || s[nl - 1] != '\r') return MalformedChunked();
      std::string line(s.substr(0, nl - 1));
      t_->Consume(nl + 1);
      return line;
    }
    if (s.size() >= kMaxLine) return errors::New("http: chunk line too long");
    min = s.size() + 1;
  }
}

Error BodyReader::ReadCRLF() {
  ZX_ASSIGN_OR_RETURN(auto buf, t_->Peek(2));
  if (io::AsString(buf).substr(0, 2) != "\r\n") return MalformedChunked();
  t_->Consume(2);
  return Error();
}

// Trailer fields are checked for a colon, counted against the limit and dropped. An empty line
// ends them.
Error BodyReader::ReadTrailer() {
  size_t total = 0;
  for (;;) {
    ZX_ASSIGN_OR_RETURN(std::string line, ReadLine());
    if (line.empty()) return Error();
    total += line.size() + 2;
    if (total > kMaxTrailer) return errors::New("http: trailer too large");
    if (line.find(':') == std::string::npos) return MalformedChunked();
  }
}

// Steps through size, data and data end until a size of 0 leads to the trailer. For
// "5\r\nhello\r\n0\r\n\r\n" one call can return "hello"; the next takes the line break, the 0 and
// the empty line, and reports the end.
io::IoResult BodyReader::ReadChunked(std::span<std::byte> p) {
  auto fail = [&](Error e, size_t n = 0) -> io::IoResult {
    err_ = e == io::ErrEOF() ? io::ErrUnexpectedEOF() : e;
    return {n, err_};
  };
  for (;;) {
    switch (chunk_state_) {
      case ChunkState::kSize: {
        auto line = ReadLine();
        if (!line.ok()) return fail(line.error());
        std::string_view s = *line;
        s = s.substr(0, s.find(';'));
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        // Fifteen hex digits are 60 bits, so the sum below cannot overflow an int64_t.
        if (s.empty() || s.size() > 15) return fail(MalformedChunked());
        int64_t size = 0;
        for (char c : s) {
          int v = strings::HexDigitValue(c);
          if (v < 0) return fail(MalformedChunked());
          size = size * 16 + v;
        }
        if (size == 0) {
          chunk_state_ = ChunkState::kTrailer;
        } else {
          remaining_ = size;
          chunk_state_ = ChunkState::kData;
        }
        break;
      }
      case ChunkState::kData: {
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(p.size())));
        auto r = t_->ReadSome(p.first(want));
        remaining_ -= static_cast<int64_t>(r.n);
        // Bytes that arrived along with the error are still passed on.
        if (r.err) return fail(r.err, r.n);
        if (remaining_ == 0) chunk_state_ = ChunkState::kDataEnd;
        if (r.n > 0) return {r.n, Error()};
        break;
      }
      case ChunkState::kDataEnd: {
        if (Error e = ReadCRLF()) return fail(e);
        chunk_state_ = ChunkState::kSize;
        break;
      }
      case ChunkState::kTrailer: {
        if (Error e = ReadTrailer()) return fail(e);
        MarkDone();
        return {0, io::ErrEOF()};
      }
    }
  }
}

// Reads and drops up to max bytes and returns true only if the body's end was reached; otherwise
// the reader is closed and later reads fail. A body of known length with exactly max bytes left
// succeeds, since reading its last byte marks it done.
bool BodyReader::Discard(int64_t max) {
  if (done_) return true;
  if (closed_ || err_) return false;
  std::byte buf[16 * 1024];
  int64_t left = max;
  while (left > 0) {
    auto r = Read(std::span<std::byte>(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf))));
    left -= static_cast<int64_t>(r.n);
    if (r.err) {
      if (done_) return true;
      break;
    }
  }
  if (done_) return true;
  closed_ = true;
  return false;
}

}  // namespace internal
}  // namespace zorvex::httpserver
