/*
 * Collects writes in a fixed buffer under one mutex and hands them on in order, with the first
 * inner error kept in err_ and checked before anything else is written.
 */
#include "lib/io/buffered.h"

#include <cstring>

namespace zorvex::io {

BufferedWriter::BufferedWriter(Writer& w, size_t size) : w_(w), buf_(size == 0 ? kDefaultSize : size) {}

BufferedWriter::~BufferedWriter() { (void)Flush(); }

IoResult BufferedWriter::Write(std::span<const std::byte> p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err_) return {0, err_};
  if (p.size() > buf_.size() - used_) {
    if (Error err = flushLocked()) return {0, err};
    // The buffer is empty here, so writing directly cannot overtake older bytes. With size 8, a
    // write of 8 that did not fit goes straight through.
    if (p.size() >= buf_.size()) {
      IoResult r = w_.Write(p);
      if (r.err) err_ = r.err;
      else if (r.n != p.size()) err_ = ErrShortWrite();
      return {r.n, err_};
    }
  }
  std::memcpy(buf_.data() + used_, p.data(), p.size());
  used_ += p.size();
  return {p.size(), Error()};
}

Error BufferedWriter::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  return flushLocked();
}

size_t BufferedWriter::Buffered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

Error BufferedWriter::flushLocked() {
  if (err_) return err_;
  if (used_ == 0) return Error();
  IoResult r = w_.Write(std::span<const std::byte>(buf_.data(), used_));
  if (!r.err && r.n != used_) r.err = ErrShortWrite();
  // Cleared on failure too, so Buffered() then reports 0.
  used_ = 0;
  err_ = r.err;
  return err_;
}

}  // namespace zorvex::io
