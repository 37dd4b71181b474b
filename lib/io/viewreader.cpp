/*
 * Serves sequential reads and seeks over bytes held in memory, with the cursor pos_ deciding where
 * the next Read starts.
 */
#include "lib/io/viewreader.h"

#include <algorithm>
#include <cstring>

namespace zorvex::io {

IoResult ViewReader::Read(std::span<std::byte> p) {
  if (pos_ >= s_.size()) return {0, ErrEOF()};
  const size_t n = std::min(p.size(), s_.size() - pos_);
  std::memcpy(p.data(), s_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

Result<int64_t> ViewReader::Seek(int64_t offset, int whence) {
  int64_t abs;
  switch (whence) {
    case kSeekStart: abs = offset; break;
    case kSeekCurrent: abs = static_cast<int64_t>(pos_) + offset; break;
    case kSeekEnd: abs = static_cast<int64_t>(s_.size()) + offset; break;
    default: return errors::New("ViewReader.Seek: invalid whence");
  }
  if (abs < 0) return errors::New("ViewReader.Seek: negative position");
  // There is no upper bound: a position past the end is kept, and the next Read then returns
  // ErrEOF.
  pos_ = static_cast<size_t>(abs);
  return abs;
}

}  // namespace zorvex::io
