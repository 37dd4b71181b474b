/*
 * Moves bytes between readers and writers: whole-stream helpers, an in-memory reader, wrappers
 * that limit, duplicate or tee a stream, a pipe between threads and a writer to a descriptor. Copy
 * lets a source that can write itself out push its own bytes and otherwise pulls them through a
 * buffer; CopyN is Copy over a LimitedReader. The two pipe ends share one state guarded by a
 * mutex: a write lends its caller's buffer to the reader and waits until it is drained or the
 * reader closes.
 */
#include "lib/io/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace zorvex::io {

// Made on the first call and never deleted, so it can still be used while statics are destroyed.
// Each call copies the same value, which the == comparisons rely on.
Error ErrEOF() {
  static const Error* e = new Error(errors::New("EOF"));
  return *e;
}
Error ErrUnexpectedEOF() {
  static const Error* e = new Error(errors::New("unexpected EOF"));
  return *e;
}
Error ErrShortWrite() {
  static const Error* e = new Error(errors::New("short write"));
  return *e;
}
Error ErrClosedPipe() {
  static const Error* e = new Error(errors::New("io: read/write on closed pipe"));
  return *e;
}

IoResult ReadFull(Reader& r, std::span<std::byte> p) {
  size_t n = 0;
  Error err;
  while (n < p.size()) {
    IoResult res = r.Read(p.subspan(n));
    n += res.n;
    if (res.err) {
      err = res.err;
      break;
    }
  }
  // A full buffer counts as success even if an error came with the last bytes. An empty p succeeds
  // without a read.
  if (n == p.size()) return {n, Error()};
  if (err == ErrEOF() && n > 0) return {n, ErrUnexpectedEOF()};
  return {n, err};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t len = 0;
  for (;;) {
    // Keeps at least 512 bytes free for each read: the text starts at 4096 and doubles to 8192
    // once more than 3584 are filled.
    if (out.size() - len < 512) out.resize(std::max<size_t>(out.size() * 2, 4096));
    IoResult res = r.Read(std::as_writable_bytes(std::span<char>(out.data() + len, out.size() - len)));
    len += res.n;
    if (res.err) {
      out.resize(len);
      if (res.err == ErrEOF()) return out;
      return res.err;
    }
  }
}

WriterTo* AsWriterTo(Reader& r) {
  auto* wt = dynamic_cast<WriterTo*>(&r);
  return wt != nullptr && wt->CanWriteTo() ? wt : nullptr;
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  if (WriterTo* wt = AsWriterTo(src)) {
    WriteToResult r = wt->WriteTo(dst);
    if (r.err && r.err != ErrEOF()) return r.err;
    return r.n;
  }
  std::vector<std::byte> buf(32 * 1024);
  int64_t total = 0;
  for (;;) {
    IoResult r = src.Read(buf);
    // Bytes that arrive together with an error or ErrEOF are written before that error is looked
    // at.
    if (r.n > 0) {
      IoResult w = dst.Write(std::span<const std::byte>(buf.data(), r.n));
      total += static_cast<int64_t>(w.n);
      if (w.err) return w.err;
      if (w.n != r.n) return ErrShortWrite();
    }
    if (r.err == ErrEOF()) return total;
    if (r.err) return r.err;
  }
}

Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n) {
  // LimitedReader is not a WriterTo, so Copy takes the buffer path and asks src for no more than n
  // bytes. From "ab" with n = 4, Copy returns 2 and the result is ErrEOF.
  LimitedReader lr(src, n);
  auto r = Copy(dst, lr);
  if (!r.ok()) return r;
  if (*r < n) return ErrEOF();
  return r;
}

Error WriteString(Writer& w, std::string_view s) {
  IoResult r = w.Write(AsBytes(s));
  if (r.err) return r.err;
  if (r.n != s.size()) return ErrShortWrite();
  return Error();
}

IoResult StringReader::Read(std::span<std::byte> p) {
  // Seek may leave pos_ past the end; this check keeps the subtraction below from wrapping.
  if (pos_ >= static_cast<int64_t>(s_.size())) return {0, ErrEOF()};
  size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(pos_));
  std::memcpy(p.data(), s_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return {n, Error()};
}

IoResult StringReader::ReadAt(std::span<std::byte> p, int64_t off) {
  if (off < 0) return {0, errors::New("strings.Reader.ReadAt: negative offset")};
  if (off >= static_cast<int64_t>(s_.size())) return {0, ErrEOF()};
  size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(off));
  std::memcpy(p.data(), s_.data() + off, n);
  // Unlike in Read, a partial fill carries ErrEOF at once: 4 bytes asked at offset 8 of 10 give 2
  // and ErrEOF.
  return {n, n < p.size() ? ErrEOF() : Error()};
}

Result<int64_t> StringReader::Seek(int64_t offset, int whence) {
  int64_t abs;
  switch (whence) {
    case kSeekStart: abs = offset; break;
    case kSeekCurrent: abs = pos_ + offset; break;
    case kSeekEnd: abs = static_cast<int64_t>(s_.size()) + offset; break;
    default: return errors::New("strings.Reader.Seek: invalid whence");
  }
  if (abs < 0) return errors::New("strings.Reader.Seek: negative position");
  pos_ = abs;
  return abs;
}

IoResult LimitedReader::Read(std::span<std::byte> p) {
  if (n_ <= 0) return {0, ErrEOF()};
  if (static_cast<int64_t>(p.size()) > n_) p = p.first(static_cast<size_t>(n_));
  IoResult r = r_.Read(p);
  n_ -= static_cast<int64_t>(r.n);
  return r;
}

IoResult MultiWriter::Write(std::span<const std::byte> p) {
  // Writers before the failing one have already taken all of p; those after it get nothing.
  for (Writer* w : ws_) {
    IoResult r = w->Write(p);
    if (r.err) return r;
    if (r.n != p.size()) return {r.n, ErrShortWrite()};
  }
  return {p.size(), Error()};
}

IoResult TeeReader::Read(std::span<std::byte> p) {
  IoResult r = r_.Read(p);
  if (r.n > 0) {
    IoResult w = w_.Write(std::span<const std::byte>(p.data(), r.n));
    if (w.err) return {r.n, w.err};
  }
  return r;
}

WriteToResult TeeReader::WriteTo(Writer& w) {
  WriterTo* inner = AsWriterTo(r_);
  if (inner == nullptr) return {0, errors::New("tee: the inner stream cannot write itself out")};
  // w_ comes first, so a piece it fails to take does not reach w.
  MultiWriter both({&w_, &w});
  return inner->WriteTo(both);
}

namespace pipe_internal {
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  // Points into the buffer passed to PipeWriter::Write, so it is valid only while that call waits.
  std::span<const std::byte> data;  // the writer's pending bytes
  bool has_data = false;
  bool rclosed = false, wclosed = false;
  Error rerr, werr;  // rerr: given by the reader's close; werr: by the writer's
};
}  // namespace pipe_internal

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe() {
  auto p = std::make_shared<pipe_internal::Pipe>();
  return {std::make_unique<PipeReader>(p), std::make_unique<PipeWriter>(p)};
}

PipeReader::~PipeReader() { CloseWithError(Error()).Ignore(); }
PipeWriter::~PipeWriter() { CloseWithError(Error()).Ignore(); }

IoResult PipeReader::Read(std::span<std::byte> out) {
  std::unique_lock<std::mutex> l(p_->mu);
  p_->cv.wait(l, [&] { return p_->has_data || p_->wclosed || p_->rclosed; });
  if (p_->rclosed) return {0, ErrClosedPipe()};
  // Tested after has_data, so pending bytes are delivered before the writer's close is reported.
  if (!p_->has_data) return {0, p_->werr ? p_->werr : ErrEOF()};
  size_t n = std::min(out.size(), p_->data.size());
  std::memcpy(out.data(), p_->data.data(), n);
  p_->data = p_->data.subspan(n);
  if (p_->data.empty()) p_->has_data = false;
  p_->cv.notify_all();
  return {n, Error()};
}

Error PipeReader::CloseWithError(Error err) {
  std::lock_guard<std::mutex> l(p_->mu);
  // The first close decides the error, so the destructor's later close does not replace it.
  if (!p_->rclosed) {
    p_->rclosed = true;
    p_->rerr = err ? err : ErrClosedPipe();
  }
  p_->cv.notify_all();
  return Error();
}

IoResult PipeWriter::Write(std::span<const std::byte> in) {
  std::unique_lock<std::mutex> l(p_->mu);
  if (p_->wclosed) return {0, ErrClosedPipe()};
  if (p_->rclosed) return {0, p_->rerr};
  size_t total = in.size();
  if (total == 0) return {0, Error()};
  p_->data = in;
  p_->has_data = true;
  p_->cv.notify_all();
  // Returning earlier would let the caller free bytes a reader still has to copy.
  p_->cv.wait(l, [&] { return !p_->has_data || p_->rclosed; });
  // If 10 bytes were offered and the reader took 4 before closing, data still holds 6, so done is
  // 4 and the reader's error goes with it.
  size_t done = total - p_->data.size();
  p_->has_data = false;
  p_->data = {};
  if (done < total) return {done, p_->rerr ? p_->rerr : ErrClosedPipe()};
  return {total, Error()};
}

Error PipeWriter::CloseWithError(Error err) {
  std::lock_guard<std::mutex> l(p_->mu);
  if (!p_->wclosed) {
    p_->wclosed = true;
    p_->werr = err;
  }
  p_->cv.notify_all();
  return Error();
}

IoResult FdWriter::Write(std::span<const std::byte> p) {
  size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, errors::Errno(errno)};
    // Without this, a descriptor that keeps taking nothing would hold the loop forever.
    if (n == 0) return {done, ErrShortWrite()};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

}  // namespace zorvex::io
