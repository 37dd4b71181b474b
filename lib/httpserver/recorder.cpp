/*
 * Captures a response in memory and parses it back. The constructor gives a ResponseWriter a
 * transport that appends to a string; Finish ends the response, then walks that string head by
 * head until the final one and decodes the body after it.
 */
#include "lib/httpserver/recorder.h"

#include <charconv>

#include "lib/httpserver/transport.h"

namespace zorvex::httpserver {

// There is no client behind it, so reads report the end at once.
class ResponseRecorder::Memory : public internal::Transport {
 public:
  io::IoResult ReadSome(std::span<std::byte>) override { return {0, io::ErrEOF()}; }
  Result<std::span<const std::byte>> Peek(size_t) override { return io::ErrEOF(); }
  void Consume(size_t) override {}
  Error Write(std::span<const std::span<const std::byte>> parts) override {
    for (const auto& p : parts) out.append(io::AsString(p));
    return Error();
  }
  std::string out;
};

ResponseRecorder::ResponseRecorder(const Request& req) : t_(std::make_unique<Memory>()) {
  ResponseWriter::Exchange ex;
  ex.head = req.method() == "HEAD";
  ex.proto_minor = req.proto_minor();
  w_ = std::make_unique<ResponseWriter>(t_.get(), std::move(ex));
}

ResponseRecorder::~ResponseRecorder() = default;

const std::string& ResponseRecorder::raw() const { return t_->out; }

void ResponseRecorder::Finish() {
  w_->Finish().Ignore();
  std::string_view s = t_->out;
  for (;;) {
    size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return;
    std::string_view head = s.substr(0, end);
    s.remove_prefix(end + 4);
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    status_ = 0;
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11.
    if (status_line.size() >= 12) std::from_chars(status_line.data() + 9, status_line.data() + 12, status_);
    header_ = http::Header();
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      // The last header line has no line break after it, so npos here means "take the rest" and
      // then ends the loop.
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      size_t colon = line.find(": ");
      if (colon != std::string_view::npos) header_.Add(line.substr(0, colon), std::string(line.substr(colon + 2)));
    }
    // Interim heads are overwritten by the next one; 101 is final despite being below 200.
    if (status_ >= 200 || status_ == 101) break;
  }
  body_.clear();
  if (header_.Get("Transfer-Encoding") != "chunked") {
    body_ = std::string(s);
    return;
  }
  while (!s.empty()) {
    size_t nl = s.find("\r\n");
    size_t size = 0;
    if (nl == std::string_view::npos) break;
    std::from_chars(s.data(), s.data() + nl, size, 16);
    // For "5\r\nhello\r\n", nl is 1 and the data starts at 3. Size 0 is the closing chunk.
    if (size == 0 || nl + 2 + size > s.size()) break;
    body_.append(s.substr(nl + 2, size));
    s.remove_prefix(nl + 2 + size + 2);
  }
}

}  // namespace zorvex::httpserver
