#include "lib/readers/async_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/executor/executor.h"

namespace zorvex::readers {

namespace {
constexpr size_t kFirstBlock = 64 * 1024;
}  // namespace

AsyncWriter::AsyncWriter(io::Writer& w, size_t block_size, int blocks)
    : w_(w), block_size_(std::max<size_t>(block_size, 1)), max_blocks_(static_cast<size_t>(std::max(blocks, 1))) {}

AsyncWriter::~AsyncWriter() { Close().Ignore(); }

void AsyncWriter::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return !full_.empty() || closing_; });
    if (full_.empty()) {
      task_done_ = true;
      cv_.notify_all();
      return;
    }
    std::vector<std::byte> block = std::move(full_.front());
    full_.pop_front();
    cv_.notify_all();
    const bool failed = static_cast<bool>(err_);
    l.unlock();
    Error err;
    if (!failed) {
      io::IoResult r = w_.Write(block);
      err = r.err;
      if (!err && r.n != block.size()) err = io::ErrShortWrite();
    }
    block.clear();
    l.lock();
    if (err && !err_) err_ = err;
    free_.push_back(std::move(block));
    cv_.notify_all();
  }
}

Error AsyncWriter::WriteHere(std::vector<std::byte>& block) {
  Error err;
  if (!block.empty()) {
    io::IoResult r = w_.Write(block);
    err = r.err;
    if (!err && r.n != block.size()) err = io::ErrShortWrite();
    block.clear();
  }
  return err;
}

bool AsyncWriter::Flush() {
  // The task starts with the first full block, so short streams never pay for one. Urgent: this
  // writer waits for it once the queue is full. Without a thread the blocks are written here.
  if (!started_ && !here_) {
    if (Executor::Default().Submit([this] { Run(); }, /*urgent=*/true)) {
      here_ = true;
    } else {
      started_ = true;
    }
  }
  if (here_) {
    Error err = WriteHere(current_);
    std::lock_guard<std::mutex> l(mu_);
    if (err && !err_) err_ = err;
    return !err_;
  }
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return full_.size() < max_blocks_ || err_; });
  if (err_) return false;
  full_.push_back(std::move(current_));
  cv_.notify_all();
  if (!free_.empty()) {
    current_ = std::move(free_.back());
    free_.pop_back();
  } else {
    current_ = std::vector<std::byte>();
    current_.reserve(block_size_);
  }
  return true;
}

io::IoResult AsyncWriter::Write(std::span<const std::byte> p) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return {0, err_};
    if (closing_) return {0, io::ErrClosedPipe()};
  }
  // The first block grows with what is written, so that a short stream (most files) takes no
  // more memory than its size instead of a whole block.
  if (current_.capacity() == 0) current_.reserve(std::min(block_size_, std::max(kFirstBlock, p.size())));
  size_t done = 0;
  while (done < p.size()) {
    const size_t n = std::min(p.size() - done, block_size_ - current_.size());
    current_.insert(current_.end(), p.begin() + static_cast<ptrdiff_t>(done),
                    p.begin() + static_cast<ptrdiff_t>(done + n));
    done += n;
    if (current_.size() == block_size_ && !Flush()) {
      std::lock_guard<std::mutex> l(mu_);
      return {done, err_};
    }
  }
  return {done, Error()};
}

Error AsyncWriter::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return err_;
  }
  if (!started_) {
    // Everything fitted in one block (or no task could be had): write it here.
    Error err = err_ ? Error() : WriteHere(current_);
    std::lock_guard<std::mutex> l(mu_);
    if (err && !err_) err_ = err;
    closing_ = closed_ = true;
    return err_;
  }
  if (!current_.empty()) Flush();
  std::unique_lock<std::mutex> l(mu_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(l, [&] { return task_done_; });
  closed_ = true;
  return err_;
}

}  // namespace zorvex::readers
