#pragma once
// Byte streams.
//
// `Read` fills up to p.size() bytes and returns how many with an error; at the end of the stream it
// returns ErrEOF (possibly together with a final count > 0). `Write` writes all of p or returns an
// error. Wrappers (accounting, hashing, limiting, encryption, read-ahead) hold the inner stream.
// A stream is used by one thread at a time unless its class says otherwise.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::io {

// "EOF": the end of a stream. Compared by identity.
Error ErrEOF();
// "unexpected EOF".
Error ErrUnexpectedEOF();
// "short write".
Error ErrShortWrite();
// "io: read/write on closed pipe".
Error ErrClosedPipe();

struct IoResult {
  size_t n = 0;
  Error err;
};

struct WriteToResult {
  int64_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<std::byte> p) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const std::byte> p) = 0;
};

class WriteCloser : public Writer, public Closer {};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual IoResult WriteAt(std::span<const std::byte> p, int64_t off) = 0;
};

class WriterAtCloser : public WriterAt, public Closer {};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual IoResult ReadAt(std::span<std::byte> p, int64_t off) = 0;
};

enum Whence { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReadSeeker : public Reader, public Seeker {};
class ReadSeekCloser : public ReadCloser, public Seeker {};

// A reader that can write the rest of its stream to a writer from buffers of its own, which spares
// the copy into a caller's buffer (Copy uses it). WriteTo returns the count written and the
// condition that ended the stream, as Read reports it: ErrEOF at the normal end, or the source's
// error; or the writer's error (ErrShortWrite for a short write without one).
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  // Whether WriteTo can serve at this moment: a wrapper can when the stream it wraps can.
  virtual bool CanWriteTo() { return true; }
  virtual WriteToResult WriteTo(Writer& w) = 0;
};
// r as a WriterTo that can serve now, else null.
WriterTo* AsWriterTo(Reader& r);

// A stream whose next bytes are those of an open file from the file's current offset on, so that
// a writer into another file may have the kernel copy them (copy_file_range) instead of reading
// and writing them. Wrappers that only count or pass bytes along (the accounting reader, the
// reopening reader) offer the file of the stream they read; a stream whose bytes something must
// see (a hasher, a limit, a transformation, a read-ahead already running) offers none.
//
//   auto* src = dynamic_cast<io::FileSource*>(&in);
//   if (src != nullptr && src->SourceFd() >= 0) {
//     for (;;) {                                                // piece by piece
//       ZX_ASSIGN_OR_RETURN(int64_t n, src->BeginMove(kPiece));  // may end the copy
//       ssize_t moved = ::copy_file_range(src->SourceFd(), nullptr, out, nullptr, n, 0);
//       ...
//       src->Moved(moved);                                      // counted as if read
//     }
//   }
//
// A writer may go back to Read at any point: the file's offset is the stream's position.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // The open file the next bytes come from, or -1 when they must go through Read.
  virtual int SourceFd() = 0;
  // Before moving a piece of at most want (> 0) bytes: how many may be moved now (between 1 and
  // want), or the error that ends the copy (a transfer limit reached, a source that changed).
  virtual Result<int64_t> BeginMove(int64_t want) = 0;
  // After a piece: n bytes were moved from the file and its offset is past them.
  virtual void Moved(int64_t n) = 0;
};

// Helpers for spans of text.
inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
inline std::span<std::byte> AsWritableBytes(std::string& s) {
  return std::as_writable_bytes(std::span<char>(s.data(), s.size()));
}
inline std::string_view AsString(std::span<const std::byte> p) {
  return std::string_view(reinterpret_cast<const char*>(p.data()), p.size());
}

// Reads exactly p.size() bytes: ErrEOF if none arrived, ErrUnexpectedEOF if some did.
IoResult ReadFull(Reader& r, std::span<std::byte> p);
// Reads until ErrEOF (which is not an error here).
Result<std::string> ReadAll(Reader& r);
// Copies until the end of src; returns the bytes copied. A source that can write itself out
// (AsWriterTo) does so, without the copy through a buffer of Copy's.
Result<int64_t> Copy(Writer& dst, Reader& src);
// Copies at most n bytes (exactly n unless the source ends first, which gives ErrEOF).
Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n);
// Writes the whole text.
Error WriteString(Writer& w, std::string_view s);

// A reader over a copy of a text, with Seek and ReadAt.
class StringReader : public ReadSeekCloser, public ReaderAt {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  IoResult Read(std::span<std::byte> p) override;
  IoResult ReadAt(std::span<std::byte> p, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return Error(); }
  int64_t Len() const { return static_cast<int64_t>(s_.size()) - pos_; }

 private:
  std::string s_;
  int64_t pos_ = 0;
};

// A writer that appends to a text.
class StringWriter : public WriteCloser {
 public:
  IoResult Write(std::span<const std::byte> p) override {
    s_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  Error Close() override { return Error(); }
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

// Writes everything it is given to an open file descriptor, which it does not own, retrying after
// interruptions. A failed write gives the errno error and the count written before it.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(std::span<const std::byte> p) override;

 private:
  int fd_;
};

// Discards everything written.
class DiscardWriter : public Writer {
 public:
  IoResult Write(std::span<const std::byte> p) override { return {p.size(), Error()}; }
};

// Gives at most n bytes of the inner reader (which it does not own).
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  IoResult Read(std::span<std::byte> p) override;
  int64_t remaining() const { return n_; }

 private:
  Reader& r_;
  int64_t n_;
};

// Owns a reader and gives Close that does nothing.
class NopCloser : public ReadCloser {
 public:
  explicit NopCloser(std::unique_ptr<Reader> r) : r_(std::move(r)) {}
  IoResult Read(std::span<std::byte> p) override { return r_->Read(p); }
  Error Close() override { return Error(); }

 private:
  std::unique_ptr<Reader> r_;
};

// Writes to every writer in turn (not owned).
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> ws) : ws_(std::move(ws)) {}
  IoResult Write(std::span<const std::byte> p) override;

 private:
  std::vector<Writer*> ws_;
};

// Reads through to the inner reader (not owned) and writes what was read to w. It writes itself
// out (WriterTo) when the inner reader can: each piece goes to w, then to the writer.
class TeeReader : public Reader, public WriterTo {
 public:
  TeeReader(Reader& r, Writer& w) : r_(r), w_(w) {}
  IoResult Read(std::span<std::byte> p) override;
  bool CanWriteTo() override { return AsWriterTo(r_) != nullptr; }
  WriteToResult WriteTo(Writer& w) override;

 private:
  Reader& r_;
  Writer& w_;
};

// A synchronous in-memory pipe: writes block until readers take the data. Both ends may be used
// from different threads. Closing the writer with an error makes reads return it (ErrEOF for none);
// closing the reader makes writes fail with ErrClosedPipe (or the given error).
class PipeReader;
class PipeWriter;
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe();

namespace pipe_internal { struct Pipe; }

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<pipe_internal::Pipe> p) : p_(std::move(p)) {}
  ~PipeReader() override;
  IoResult Read(std::span<std::byte> p) override;
  Error Close() override { return CloseWithError(Error()); }
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<pipe_internal::Pipe> p_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<pipe_internal::Pipe> p) : p_(std::move(p)) {}
  ~PipeWriter() override;
  IoResult Write(std::span<const std::byte> p) override;
  Error Close() override { return CloseWithError(Error()); }
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<pipe_internal::Pipe> p_;
};

}  // namespace zorvex::io
