#include "cmd/serve/httplib/serve/serve.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/dir.h"
#include "fs/fserrors/fserrors.h"
#include "fs/open_options.h"

namespace zorvex::httplib::serve {

namespace serve_internal {
void CountError(const zorvex::Error& err) {
  if (fs::CountError) fs::CountError(err);
}
}  // namespace serve_internal

namespace {

bool HasExtension(std::string_view remote) {
  size_t slash = remote.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  return leaf.find('.') != std::string_view::npos;
}

struct CopyResult {
  int64_t written = 0;
  zorvex::Error err;
};

// Copies up to limit bytes (all when limit < 0), counting what reached the writer.
CopyResult CopyBody(io::Writer& w, io::Reader& in, int64_t limit) {
  CopyResult res;
  std::array<std::byte, 64 * 1024> buf;
  while (limit < 0 || res.written < limit) {
    size_t want = buf.size();
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - res.written, static_cast<int64_t>(want)));
    auto [n, err] = in.Read(std::span(buf).first(want));
    if (n > 0) {
      auto wr = w.Write(std::span<const std::byte>(buf.data(), n));
      res.written += static_cast<int64_t>(wr.n);
      if (wr.err) {
        res.err = wr.err;
        return res;
      }
    }
    if (err == io::ErrEOF()) {
      if (limit >= 0 && res.written < limit) res.err = io::ErrUnexpectedEOF();
      return res;
    }
    if (err) {
      res.err = err;
      return res;
    }
  }
  return res;
}

}  // namespace

void Object(httpserver::ResponseWriter& w, httpserver::Request& r, fs::Object& o) {
  const std::string& method = r.method();
  if (method != "GET" && method != "HEAD") {
    httpserver::WriteError(w, httpserver::StatusText(405), 405);
    return;
  }
  const Context& ctx = r.context();
  auto& h = w.header();
  h.Set("Accept-Ranges", "bytes");
  const int64_t size = o.Size();
  if (size >= 0) h.Set("Content-Length", std::to_string(size));
  std::string mime = fs::MimeType(ctx, o);
  if (!(mime == "application/octet-stream" && !HasExtension(o.Remote()))) h.Set("Content-Type", mime);

  if (method == "HEAD") {
    w.WriteHeader(200);
    return;
  }

  int status = 200;
  int64_t length = size;
  fs::OpenOptions options;
  std::string range = r.header().Get("Range");
  if (!range.empty() && size >= 0) {
    auto parsed = fs::ParseRangeOption(range);
    if (!parsed.ok()) {
      fs::Debugf(&o, "Get request parse range request error: %v", parsed.error());
      h.Del("Content-Length");
      httpserver::WriteError(w, httpserver::StatusText(400), 400);
      return;
    }
    const fs::RangeOption opt = *parsed;
    const fs::OffsetLimit ol = opt.Decode(size);
    // offset + limit may pass the largest int64 (bytes=1-9223372036854775807): compare the limit
    // with what is left instead.
    const int64_t end =
        ol.limit < 0 || ol.offset >= size || ol.limit >= size - ol.offset ? size : ol.offset + ol.limit;
    // Nothing of the object is selected: the start is at or past its end, or the range is
    // written backwards (which Decode would read as "to the end").
    if (ol.offset >= size || (opt.Start >= 0 && opt.End >= 0 && opt.End < opt.Start)) {
      h.Del("Content-Length");
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      httpserver::WriteError(w, httpserver::StatusText(416), 416);
      return;
    }
    h.Set("Content-Range", "bytes " + std::to_string(ol.offset) + "-" + std::to_string(end - 1) + "/" +
                               std::to_string(size));
    status = 206;
    length = end - ol.offset;
    // The backend is asked for exactly the bytes announced.
    options.push_back(std::make_shared<fs::RangeOption>(ol.offset, end - 1));
  }
  if (length >= 0) h.Set("Content-Length", std::to_string(length));

  auto opened = o.Open(ctx, options);
  if (!opened.ok()) {
    h.Del("Content-Length");
    h.Del("Content-Range");
    h.Del("Content-Type");
    if (fserrors::IsNoRetryError(opened.error())) {
      // Refused by the remote (a link that leads out of the served directory, say), as a write
      // would be.
      fs::Errorf(&o, "Get request open error: %v", opened.error());
      httpserver::WriteError(w, httpserver::StatusText(403), 403);
      return;
    }
    fs::Debugf(&o, "Get request open error: %v", opened.error());
    httpserver::WriteError(w, httpserver::StatusText(404), 404);
    return;
  }
  // The transfer's accounting reader counts the bytes sent and applies the bandwidth limit; Done
  // closes the stream.
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransfer(o);
  accounting::AccountPtr in = tr->Account(std::shared_ptr<io::ReadCloser>(std::move(*opened)));

  w.WriteHeader(status);
  CopyResult res = CopyBody(w, *in, length);
  if (res.err) {
    fs::Errorf(&o, "Didn't finish writing GET request (wrote %d/%d bytes): %v", res.written, length, res.err);
  }
  tr->Done(res.err);
}

}  // namespace zorvex::httplib::serve
