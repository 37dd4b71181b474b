#include "fs/chunkedreader/chunkedreader.h"

#include <limits>

#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/readers/readers.h"

namespace zorvex::chunkedreader {
namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Range ends saturate rather than overflow when a caller asks for a huge length.
int64_t AddSat(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMaxInt64 : r;
}

}  // namespace

Error ErrorFileClosed() {
  static const Error* e = new Error(errors::New("file already closed"));
  return *e;
}

Error ErrorInvalidSeek() {
  static const Error* e = new Error(errors::New("invalid seek position"));
  return *e;
}

ChunkedReader::ChunkedReader(const Context& ctx, fs::ObjectPtr o, int64_t initial_chunk_size,
                             int64_t max_chunk_size)
    : ctx_(ctx), o_(std::move(o)) {
  if (initial_chunk_size <= 0) initial_chunk_size = -1;
  if (max_chunk_size != -1 && max_chunk_size < initial_chunk_size) max_chunk_size = initial_chunk_size;
  initial_chunk_size_ = initial_chunk_size;
  max_chunk_size_ = max_chunk_size;
  chunk_size_ = initial_chunk_size;
}

std::unique_ptr<ChunkedReader> New(const Context& ctx, fs::ObjectPtr o, int64_t initial_chunk_size,
                                   int64_t max_chunk_size) {
  return std::make_unique<ChunkedReader>(ctx, std::move(o), initial_chunk_size, max_chunk_size);
}

Error ChunkedReader::Open() {
  std::lock_guard<std::mutex> l(mu_);
  if (rc_ != nullptr && offset_ != -1) return Error();
  return OpenRangeLocked();
}

io::IoResult ChunkedReader::Read(std::span<std::byte> p) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return {0, ErrorFileClosed()};

  size_t count = 0;
  while (count < p.size()) {
    const size_t room = p.size() - count;
    fs::Debugf(o_, "ChunkedReader.Read at %d length %d chunkOffset %d chunkSize %d", offset_, room,
               chunk_offset_, chunk_size_);
    int64_t end = AddSat(chunk_offset_, chunk_size_);
    if (chunk_size_ > 0 && offset_ == end) {
      // The range is used up: the next one starts here.
      chunk_offset_ = offset_;
      if (custom_chunk_size_) {
        custom_chunk_size_ = false;
        chunk_size_ = initial_chunk_size_;
      } else {
        chunk_size_ = chunk_size_ > kMaxInt64 / 2 ? kMaxInt64 : chunk_size_ * 2;
        if (max_chunk_size_ != -1 && chunk_size_ > max_chunk_size_) chunk_size_ = max_chunk_size_;
      }
      end = AddSat(chunk_offset_, chunk_size_);
      // Asking for a range that starts at or past the end of the object would get an error or,
      // from a service that ignores ranges it cannot satisfy, the object again from its start.
      const int64_t size = o_->Size();
      if (size >= 0 && chunk_offset_ >= size) return {count, io::ErrEOF()};
      if (Error err = OpenRangeLocked(); err) {
        ReopenAtPositionLocked();
        return {count, err};
      }
    } else if (offset_ == -1) {
      if (Error err = OpenRangeLocked(); err) return {count, err};
    }

    size_t want = room;
    if (chunk_size_ > 0 && static_cast<uint64_t>(end - offset_) < room) want = static_cast<size_t>(end - offset_);
    io::IoResult got = readers::ReadFill(*rc_, p.subspan(count, want));
    offset_ += static_cast<int64_t>(got.n);
    count += got.n;
    if (got.n < want) {
      if (got.err != io::ErrEOF()) {
        ReopenAtPositionLocked();
        return {count, got.err};
      }
      // The stream ended early. Before the object's known end that is a cut transfer, not the
      // end of the data: say so, and open again from here on the next read.
      const int64_t size = o_->Size();
      if (size >= 0 && offset_ < size) {
        ReopenAtPositionLocked();
        return {count, io::ErrUnexpectedEOF()};
      }
      return {count, io::ErrEOF()};
    }
  }
  return {count, Error()};
}

Result<int64_t> ChunkedReader::RangeSeek(const Context& /*ctx*/, int64_t offset, int whence, int64_t length) {
  std::lock_guard<std::mutex> l(mu_);
  fs::Debugf(o_, "ChunkedReader.RangeSeek from %d to %d length %d", offset_, offset, length);
  if (closed_) return ErrorFileClosed();

  const int64_t size = o_->Size();
  int64_t base;
  switch (whence) {
    case io::kSeekStart: base = 0; break;
    case io::kSeekEnd: base = size; break;
    default: base = PositionLocked(); break;
  }
  int64_t target;
  bool overflow = __builtin_add_overflow(base, offset, &target);
  chunk_offset_ = target;
  offset_ = -1;
  if (length >= 1) {
    chunk_size_ = length;
    custom_chunk_size_ = true;
  } else {
    chunk_size_ = initial_chunk_size_;
  }
  if (overflow || chunk_offset_ < 0 || chunk_offset_ >= size) {
    chunk_offset_ = 0;
    return ErrorInvalidSeek();
  }
  return chunk_offset_;
}

Result<int64_t> ChunkedReader::Seek(int64_t offset, int whence) {
  return RangeSeek(ctx_, offset, whence, -1);
}

Error ChunkedReader::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return ErrorFileClosed();
  closed_ = true;
  if (rc_ != nullptr) {
    if (Error err = rc_->Close(); err) return err;
    rc_.reset();
  }
  offset_ = 0;
  return Error();
}

// Where the next byte read comes from. While a seek waits for its read this is the seek's target,
// so that a relative seek counts from it rather than from the "nothing open" marker.
int64_t ChunkedReader::PositionLocked() const { return offset_ != -1 ? offset_ : chunk_offset_; }

void ChunkedReader::ReopenAtPositionLocked() {
  if (offset_ == -1) return;
  chunk_offset_ = offset_;
  offset_ = -1;
}

Error ChunkedReader::OpenRangeLocked() {
  fs::Debugf(o_, "ChunkedReader.openRange at %d length %d", chunk_offset_, chunk_size_);
  if (closed_) return ErrorFileClosed();

  if (rc_ != nullptr) {
    if (auto* rs = dynamic_cast<fs::RangeSeeker*>(rc_.get()); rs != nullptr) {
      Result<int64_t> got = rs->RangeSeek(ctx_, chunk_offset_, io::kSeekStart, chunk_size_);
      if (got.ok() && *got == chunk_offset_) {
        offset_ = chunk_offset_;
        return Error();
      }
      if (!got.ok()) {
        fs::Debugf(o_, "ChunkedReader.openRange seek failed (%s). Trying Open", got.error());
      } else {
        fs::Debugf(o_, "ChunkedReader.openRange seeked to wrong offset. Wanted %d, got %d. Trying Open",
                   chunk_offset_, *got);
      }
    }
  }

  // Its reader (the VFS) comes back to what it read: the pages stay in the system's cache.
  fs::OpenOptions options{std::make_shared<fs::KeepCacheOption>()};
  if (chunk_size_ > 0) {
    options.push_back(std::make_shared<fs::RangeOption>(chunk_offset_, AddSat(chunk_offset_, chunk_size_) - 1));
  } else if (chunk_offset_ != 0) {
    options.push_back(std::make_shared<fs::RangeOption>(chunk_offset_, -1));
  }
  Result<fs::ReadCloserPtr> rc = o_->Open(ctx_, options);
  if (!rc.ok()) return rc.error();
  return ResetReaderLocked(std::move(rc).value());
}

Error ChunkedReader::ResetReaderLocked(fs::ReadCloserPtr rc) {
  if (rc_ != nullptr) {
    if (Error err = rc_->Close(); err) {
      // The old stream stays; the new one would only leak.
      rc->Close().Ignore();
      return err;
    }
  }
  rc_ = std::move(rc);
  offset_ = chunk_offset_;
  return Error();
}

}  // namespace zorvex::chunkedreader
