#pragma once
// A writer that gathers small writes into large ones, for output made of many short lines (the
// listings print one line per Write) going to standard output or a file.
//
//   io::BufferedWriter out(command::Stdout());
//   Error err = operations::List(ctx, f, out);
//   Error flush_err = out.Flush();
//
// Data reaches the inner writer when the buffer is full, when a write is larger than the buffer
// (it then goes through in one call), and on Flush. The destructor flushes too, but cannot report
// an error: call Flush before the end of the output to learn whether everything was written.
//
// Errors: the first error of the inner writer is kept; every later Write and Flush returns it and
// writes nothing more (what the failed call did not write is dropped).
//
// Thread-safety: Write and Flush may be called from several threads at once; each Write's bytes
// stay together in the output.
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::io {

class BufferedWriter : public Writer {
 public:
  static constexpr size_t kDefaultSize = 64 * 1024;

  // w is not owned and must outlive this writer. A size of 0 takes kDefaultSize.
  explicit BufferedWriter(Writer& w, size_t size = kDefaultSize);
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  IoResult Write(std::span<const std::byte> p) override;
  // Writes what the buffer holds to the inner writer.
  Error Flush();
  // The number of bytes waiting in the buffer.
  size_t Buffered() const;

 private:
  Error flushLocked();

  Writer& w_;
  mutable std::mutex mu_;
  std::vector<std::byte> buf_;
  size_t used_ = 0;
  Error err_;
};

}  // namespace zorvex::io
