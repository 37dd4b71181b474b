/*
 * Inflates gzip data with zlib, as much as each read asks for. GzipReader pulls compressed bytes
 * from its inner stream into a 64 KiB buffer and inflates them straight into the caller's memory.
 * GzipBytes runs such a reader over bytes in memory and turns a seek into decoding: its next read
 * brings the decoder up to the wanted position, starting a new decoder when that position lies
 * behind.
 */
#include "lib/readers/gzip.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/gofmt/gofmt.h"

namespace zorvex::readers {

GzipReader::GzipReader(std::unique_ptr<io::ReadCloser> inner) : inner_(std::move(inner)), in_(64 * 1024) {
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  if (!ok_) err_ = errors::New("gzip: cannot start the decoder");
}

GzipReader::~GzipReader() {
  if (ok_) inflateEnd(&zs_);
}

io::IoResult GzipReader::Read(std::span<std::byte> p) {
  // An error in err_ is final: later reads return it again and leave the inner stream alone.
  if (err_) return {0, err_};
  if (p.empty()) return {0, Error()};
  for (;;) {
    if (zs_.avail_in == 0 && !in_eof_) {
      io::IoResult r = inner_->Read(std::as_writable_bytes(std::span(in_)));
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(r.n);
      if (r.n > 0) any_input_ = true;
      // The error may come with bytes, so it waits in inner_err_ until those are decoded.
      if (r.err) {
        in_eof_ = true;
        if (r.err != io::ErrEOF()) inner_err_ = r.err;
      }
      continue;
    }
    if (member_end_) {
      // The refill above has run, so input left here starts another member. inflateReset keeps
      // next_in and avail_in.
      if (zs_.avail_in > 0) {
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
    // zlib counts in uInt, so a larger buffer is filled by at most 1 GiB per call.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(p.size(), 1u << 30));
    size_t before = zs_.avail_out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t n = before - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = errors::New(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid data"));
      // Bytes decoded before the damage go out first; the next read reports err_.
      return {n, n > 0 ? Error() : err_};
    }
    if (n > 0) return {n, Error()};
  }
}

namespace {

// Reads bytes it does not own.
class SpanReader final : public io::ReadCloser {
 public:
  explicit SpanReader(std::span<const unsigned char> b) : b_(b) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (b_.empty()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), b_.size());
    std::memcpy(p.data(), b_.data(), n);
    b_ = b_.subspan(n);
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::span<const unsigned char> b_;
};

}  // namespace

GzipBytes::GzipBytes(std::span<const unsigned char> gz) : gz_(gz) { Restart(); }

void GzipBytes::Restart() {
  decoder_ = std::make_unique<GzipReader>(std::make_unique<SpanReader>(gz_));
  decoded_ = 0;
}

int64_t GzipBytes::Size() const {
  const size_t n = gz_.size();
  if (n < 4) return 0;
  // The size is little-endian: trailer bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
  return static_cast<int64_t>(gz_[n - 4]) | static_cast<int64_t>(gz_[n - 3]) << 8 |
         static_cast<int64_t>(gz_[n - 2]) << 16 | static_cast<int64_t>(gz_[n - 1]) << 24;
}

Result<int64_t> GzipBytes::Seek(int64_t offset, int whence) {
  switch (whence) {
    case io::kSeekStart: pos_ = offset; break;
    case io::kSeekCurrent: pos_ += offset; break;
    case io::kSeekEnd: pos_ = Size() + offset; break;
    default: return Errorf("invalid whence value: %v", whence);
  }
  return pos_;
}

io::IoResult GzipBytes::Read(std::span<std::byte> p) {
  if (pos_ < 0) return {0, Errorf("read at negative position %d", pos_)};
  // The decoder only runs forward. With decoded_ at 5000 and pos_ at 3000 it starts again and
  // skips 3000 bytes, at most 1024 at a time.
  if (pos_ < decoded_) Restart();
  std::array<std::byte, 1024> skip;
  while (decoded_ < pos_) {
    const auto want = static_cast<size_t>(std::min<int64_t>(pos_ - decoded_, skip.size()));
    io::IoResult r = decoder_->Read(std::span(skip).first(want));
    decoded_ += static_cast<int64_t>(r.n);
    if (r.err) return {0, r.err};
  }
  io::IoResult r = decoder_->Read(p);
  decoded_ += static_cast<int64_t>(r.n);
  pos_ = decoded_;
  return r;
}

}  // namespace zorvex::readers
