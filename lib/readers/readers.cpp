/*
 * Small adapters that sit between a stream and its consumer, doing their counting from what each
 * inner read reports.
 */
#include "lib/readers/readers.h"

namespace zorvex::readers {

io::IoResult CountingReader::Read(std::span<std::byte> p) {
  io::IoResult r = in_.Read(p);
  read_ += r.n;
  return r;
}

std::unique_ptr<CountingReader> NewCountingReader(io::Reader& in) {
  return std::make_unique<CountingReader>(in);
}

std::shared_ptr<io::Reader> NoCloser(std::shared_ptr<io::Reader> in) {
  if (in == nullptr) return nullptr;
  // The cast asks the object itself, so a closer is found even behind a plain io::Reader pointer.
  if (dynamic_cast<io::Closer*>(in.get()) != nullptr) return std::make_shared<noClose>(std::move(in));
  return in;
}

io::IoResult ReadFill(io::Reader& in, std::span<std::byte> p) {
  size_t n = 0;
  Error err;
  // A read that gives neither bytes nor an error is simply tried again.
  while (n < p.size() && !err) {
    io::IoResult r = in.Read(p.subspan(n));
    n += r.n;
    err = r.err;
  }
  return {n, err};
}

io::IoResult LimitedReadCloser::Read(std::span<std::byte> p) {
  if (remaining_ <= 0) return {0, io::ErrEOF()};
  // remaining_ is positive here, so the unsigned comparison holds. With 1 left and room for 3, p
  // shrinks to 1.
  if (static_cast<uint64_t>(remaining_) < p.size()) p = p.first(static_cast<size_t>(remaining_));
  io::IoResult r = in_->Read(p);
  remaining_ -= static_cast<int64_t>(r.n);
  return r;
}

std::unique_ptr<LimitedReadCloser> NewLimitedReadCloser(std::unique_ptr<io::ReadCloser> in, int64_t limit) {
  return std::make_unique<LimitedReadCloser>(std::move(in), limit);
}

}  // namespace zorvex::readers
