/*
 * Decompresses gzip data as it is read, pulling compressed bytes from the inner reader into in_
 * and inflating them straight into the caller's buffer. Each pass of Read refills the input only
 * when it is used up, then looks for a finished member, then inflates. An error or end of data,
 * once stored in err_, is repeated by later calls.
 */
#include "lib/httpclient/gzip.h"

namespace zorvex::httpclient::internal {

GzipReader::GzipReader(std::unique_ptr<io::ReadCloser> inner) : inner_(std::move(inner)), in_(64 * 1024) {
  ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  if (!ok_) err_ = errors::New("gzip: cannot start the decoder");
}

GzipReader::~GzipReader() {
  if (ok_) inflateEnd(&zs_);
}

io::IoResult GzipReader::Read(std::span<std::byte> p) {
  if (err_) return {0, err_};
  if (p.empty()) return {0, Error()};
  for (;;) {
    if (zs_.avail_in == 0 && !in_eof_) {
      io::IoResult r = inner_->Read(std::as_writable_bytes(std::span(in_)));
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(r.n);
      if (r.n > 0) any_input_ = true;
      if (r.err) {
        in_eof_ = true;
        if (r.err != io::ErrEOF()) inner_err_ = r.err;
      }
      continue;
    }
    if (member_end_) {
      if (zs_.avail_in > 0) {
        // Bytes after a member's end start another member, so the decoder restarts while next_in
        // and avail_in keep their place in the input.
        inflateReset(&zs_);
        member_end_ = false;
      } else {
        err_ = inner_err_ ? inner_err_ : io::ErrEOF();
        return {0, err_};
      }
    }
    if (zs_.avail_in == 0) {  // and the input has ended
      err_ = inner_err_ ? inner_err_ : (any_input_ ? io::ErrUnexpectedEOF() : io::ErrEOF());
      return {0, err_};
    }
    zs_.next_out = reinterpret_cast<Bytef*>(p.data());
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(p.size(), 1u << 30));
    size_t before = zs_.avail_out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t n = before - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = errors::New(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
      // Output decoded before the damage goes out first; the next call returns err_.
      return {n, n > 0 ? Error() : err_};
    }
    if (n > 0) return {n, Error()};
  }
}

}  // namespace zorvex::httpclient::internal
