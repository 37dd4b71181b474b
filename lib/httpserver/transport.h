#pragma once
// Internal to the HTTP server: the byte transport a connection offers to the request-body reader
// and the response writer, and the body reader itself. Nothing here knows about sockets, so the
// framing code can be exercised over an in-memory transport.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::httpserver::internal {

class Transport {
 public:
  virtual ~Transport() = default;
  // Up to p.size() bytes: buffered ones first, else one read from the peer. ErrEOF when the peer
  // has closed its side.
  virtual io::IoResult ReadSome(std::span<std::byte> p) = 0;
  // Makes at least min bytes buffered (min <= 4096), reading from the peer as needed, and returns
  // every buffered byte. ErrEOF when the peer closes first.
  virtual Result<std::span<const std::byte>> Peek(size_t min) = 0;
  // Drops n buffered bytes (n <= the count Peek returned).
  virtual void Consume(size_t n) = 0;
  // Writes every part, in order.
  virtual Error Write(std::span<const std::span<const std::byte>> parts) = 0;
  // Whether SendFile copies from a file to the peer inside the kernel.
  virtual bool ZeroCopy() const { return false; }
  // Sends length bytes of the file fd from offset; only called when ZeroCopy(). n counts the bytes
  // sent; a file that ends early gives ErrUnexpectedEOF.
  virtual io::IoResult SendFile(int fd, int64_t offset, int64_t length);
};

// Reads a request body framed by Content-Length or by chunked transfer coding straight from the
// transport, never past the body's end (so a pipelined request that follows stays buffered).
class BodyReader : public io::Reader {
 public:
  enum class Kind { kNone, kLength, kChunked };
  BodyReader(Transport* t, Kind kind, int64_t length);

  io::IoResult Read(std::span<std::byte> p) override;

  // Reads and drops up to max bytes. True when the end of the body was reached without error.
  // After a Discard that did not reach the end the body is closed.
  bool Discard(int64_t max);
  // Makes later reads fail with ErrBodyReadAfterClose.
  void Close() { closed_ = true; }

  bool done() const { return done_; }
  bool started() const { return started_; }
  bool failed() const { return static_cast<bool>(err_) && !done_; }
  // Why the body failed (see failed).
  const Error& error() const { return err_; }
  // Bytes still to come when the size is known, else -1.
  int64_t remaining() const { return kind_ == Kind::kLength ? remaining_ : (done_ ? 0 : -1); }

  // Runs once, before the first read from the transport (used to answer "Expect: 100-continue").
  void set_before_first_read(std::function<void()> fn) { before_first_read_ = std::move(fn); }
  // Runs once, when the end of the body has been read.
  void set_on_done(std::function<void()> fn) { on_done_ = std::move(fn); }

 private:
  io::IoResult ReadChunked(std::span<std::byte> p);
  Result<std::string> ReadLine();
  Error ReadCRLF();
  Error ReadTrailer();
  void MarkDone();

  Transport* t_;
  Kind kind_;
  int64_t remaining_;  // of the body (length) or of the current chunk (chunked)
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer } chunk_state_ = ChunkState::kSize;
  bool started_ = false;
  bool done_ = false;
  bool closed_ = false;
  Error err_;
  std::function<void()> before_first_read_;
  std::function<void()> on_done_;
};

}  // namespace zorvex::httpserver::internal
