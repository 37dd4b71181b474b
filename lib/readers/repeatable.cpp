/*
 * Keeps a copy of what it reads from a source so that it can be read again. One position, i_, runs
 * over the kept bytes in b_: at their end a read goes to the source and appends what came, before
 * it a read copies from b_, and a seek just moves i_. Between calls i_ stays from 0 to b_.size(),
 * which the copying relies on.
 */
#include "lib/readers/repeatable.h"

#include <algorithm>
#include <cstring>

namespace zorvex::readers {

RepeatableReader::RepeatableReader(io::Reader& in, std::vector<std::byte> buf) : in_(in), b_(std::move(buf)) {
  b_.clear();
}

// in_ refers to limited_, so limited_ must stay declared before it: members are initialised in the
// order of their declaration.
RepeatableReader::RepeatableReader(io::Reader& in, std::vector<std::byte> buf, int64_t limit)
    : limited_(std::in_place, in, limit), in_(*limited_), b_(std::move(buf)) {
  b_.clear();
}

io::IoResult RepeatableReader::Read(std::span<std::byte> p) {
  std::lock_guard<std::mutex> l(mu_);
  const auto kept = static_cast<int64_t>(b_.size());
  if (i_ == kept) {
    // The lock is held while the source is read, so a seek from another thread waits for that read
    // to return.
    io::IoResult r = in_.Read(p);
    if (r.n > 0) b_.insert(b_.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(r.n));
    i_ += static_cast<int64_t>(r.n);
    return r;
  }
  // With 6 bytes kept, i_ at 4 and room for 4, this copies 2.
  size_t n = std::min(p.size(), static_cast<size_t>(kept - i_));
  std::memcpy(p.data(), b_.data() + i_, n);
  i_ += static_cast<int64_t>(n);
  return {n, Error()};
}

Result<int64_t> RepeatableReader::Seek(int64_t offset, int whence) {
  // SeekWithPosition takes the lock; taking it here too would lock a std::mutex twice on one
  // thread.
  SeekResult r = SeekWithPosition(offset, whence);
  if (r.err) return r.err;
  return r.position;
}

RepeatableReader::SeekResult RepeatableReader::SeekWithPosition(int64_t offset, int whence) {
  std::lock_guard<std::mutex> l(mu_);
  const auto kept = static_cast<int64_t>(b_.size());
  int64_t base;
  switch (whence) {
    case io::kSeekStart: base = 0; break;
    case io::kSeekCurrent: base = i_; break;
    case io::kSeekEnd: base = kept; break;
    default: return {0, errors::New("fs.RepeatableReader.Seek: invalid whence")};
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) {
    // Only a huge positive offset can overflow here (base is never negative).
    return {0, errors::New("fs.RepeatableReader.Seek: offset is unavailable")};
  }
  if (target < 0) return {0, errors::New("fs.RepeatableReader.Seek: negative position")};
  if (target > kept) {
    // From the start this comes to the kept length: offset 10 with 6 kept gives 10 - 4 = 6.
    return {offset - (target - kept), errors::New("fs.RepeatableReader.Seek: offset is unavailable")};
  }
  i_ = target;
  return {target, Error()};
}

std::vector<std::byte> RepeatableReader::TakeBuffer() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::byte> out = std::move(b_);
  // A moved-from vector has no promised contents, so it is emptied outright. i_ must go back with
  // it, or it would point past the kept bytes.
  b_ = {};
  i_ = 0;
  return out;
}

std::unique_ptr<RepeatableReader> NewRepeatableReader(io::Reader& in) {
  return std::make_unique<RepeatableReader>(in);
}

std::unique_ptr<RepeatableReader> NewRepeatableReaderBuffer(io::Reader& in, std::vector<std::byte> buf) {
  return std::make_unique<RepeatableReader>(in, std::move(buf));
}

std::unique_ptr<RepeatableReader> NewRepeatableLimitReaderBuffer(io::Reader& in, std::vector<std::byte> buf,
                                                                 int64_t size) {
  return std::make_unique<RepeatableReader>(in, std::move(buf), size);
}

}  // namespace zorvex::readers
