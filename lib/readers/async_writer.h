#pragma once
// AsyncWriter: hands what is written to another writer on an executor task, so that a
// CPU-bound consumer (a hasher) runs beside the task that moves the data instead of inside it.
//
//   AsyncWriter hashing(*hasher);                 // hasher: any io::Writer
//   io::TeeReader tee(in, hashing);               // every byte read is also hashed
//   ... copy from tee ...
//   if (Error err = hashing.Close()) ...;         // waits until the hasher has seen every byte
//   auto sums = hasher->Sums();
//
// Write copies the bytes into a block (the first one grows with what is written) and returns; full blocks go to the writing task through a
// queue of at most `blocks` blocks, so a writer that falls behind slows the caller down instead of
// letting memory grow. The task starts with the first full block (when no thread can be had, the
// blocks are written on the caller's task): a stream shorter than one
// block is written by Close on the caller's task. The inner writer sees the bytes in order, in writes of up to `block_size`
// bytes. Its first error is kept: from then on Write returns it and nothing more is handed over.
//
// Ownership: the inner writer is not owned; it must outlive the AsyncWriter (or its Close) and
// must not be used by anyone else until Close has returned.
//
// Thread-safety: one task writes and closes; the inner writer is called from the writing task
// only (or the caller's, see above). The destructor closes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::readers {

class AsyncWriter final : public io::WriteCloser {
 public:
  explicit AsyncWriter(io::Writer& w, size_t block_size = 1024 * 1024, int blocks = 4);
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  ~AsyncWriter() override;

  // Takes all of p, or returns what it took with the inner writer's first error.
  io::IoResult Write(std::span<const std::byte> p) override;
  // Hands over what is left, waits until the inner writer has written everything and returns its
  // first error. Later calls return the same result.
  Error Close() override;

 private:
  void Run();
  // Queues the current block (waiting for room); false once the inner writer failed.
  bool Flush();
  // Writes block to the inner writer on the caller's task and empties it.
  Error WriteHere(std::vector<std::byte>& block);

  io::Writer& w_;
  const size_t block_size_;
  const size_t max_blocks_;
  std::vector<std::byte> current_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::byte>> full_;  // waiting to be written
  std::vector<std::vector<std::byte>> free_;  // written, for reuse
  bool closing_ = false;
  bool closed_ = false;
  Error err_;
  // The caller's side only: the writing task was handed to the executor, or none could be had.
  bool started_ = false;
  bool here_ = false;
  bool task_done_ = false;  // under mu_: the writing task has returned
};

}  // namespace zorvex::readers
