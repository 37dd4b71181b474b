#include "vfs/read.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "fs/accounting/stats.h"
#include "fs/accounting/token_bucket.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/log.h"
#include "vfs/dir.h"
#include "vfs/file.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {

ReadFileHandle::ReadFileHandle(Tag, FilePtr file) : file_(std::move(file)) {}

namespace {

// The remote's digest is asked for once the stream has delivered this much in order (or the whole
// of a smaller file): a reader that seeks early (a player reading a file's index) costs no digest
// of the whole object, while a long read has the remote's ready about when the stream ends.
constexpr int64_t kRemoteHashFrom = 4 * 1024 * 1024;

}  // namespace

std::shared_ptr<ReadFileHandle> ReadFileHandle::newReadFileHandle(FilePtr file, fs::ObjectPtr chosen) {
  auto h = std::make_shared<ReadFileHandle>(Tag{}, std::move(file));
  const fs::ObjectPtr o = chosen != nullptr ? std::move(chosen) : h->file_->getObject();
  h->o_ = o;
  const Options& opt = h->file_->VFS()->Opt;
  if (!opt.NoChecksum) {
    auto reads_content = [](const fs::InfoPtr& f) {
      const fs::Features* ft = f != nullptr ? f->Features() : nullptr;
      return ft != nullptr && ft->HashReadsContent;
    };
    // One kind: the first both the VFS's remote and the object's have, as a verified copy picks it.
    const fs::InfoPtr object_fs = o->Fs();
    const hash::Set common =
        h->file_->VFS()->Fs()->Hashes().Overlap(object_fs != nullptr ? object_fs->Hashes() : hash::Set());
    if (common.Count() > 0 && reads_content(object_fs)) {
      // Its hash would be made by reading these very bytes again: nothing to compare with.
      fs::Debugf(o->Remote(), "ReadFileHandle: no hash check: %v makes its hashes by reading the file", object_fs);
    } else if (common.Count() > 0) {
      const hash::Type type = common.GetOne();
      auto hasher = hash::NewMultiHasherTypes(hash::Set(type));
      if (hasher.ok()) {
        h->hash_ = std::make_unique<streamHash>();
        h->hash_->type = type;
        h->hash_->hasher = std::move(*hasher);
        h->hash_->writer = std::make_unique<readers::AsyncWriter>(*h->hash_->hasher);
      } else {
        fs::Errorf(h->file_->VFS()->Fs(), "newReadFileHandle hash error: %v", hasher.error());
      }
    }
  }
  h->remote_ = o->Remote();
  h->noSeek_ = opt.NoSeek;
  h->size_ = std::max<int64_t>(o->Size(), 0);
  return h;
}

void ReadFileHandle::startRemoteHash() {
  if (hash_ == nullptr || remoteTask_ != nullptr) return;
  auto state = std::make_shared<remoteHash>();
  std::tie(state->ctx, state->cancel) = WithCancel(file_->VFS()->RootContext());
  const fs::ObjectPtr o = o_;
  const hash::Type type = hash_->type;
  remoteTask_ = std::make_shared<RunBeside::Task>();
  remoteTask_->fn = [state, o, type] {
    if (state->dropped.load()) return;
    state->sum = o->Hash(state->ctx, type);
  };
  remoteHash_ = state;
  RunBeside::Get().Submit(remoteTask_);
}

void ReadFileHandle::dropHash() {
  hash_.reset();  // closes the digesting task first
  if (remoteHash_ != nullptr) {
    // Not waited for: a remote that reads the object for it may not stop at once. The task keeps
    // what it uses.
    remoteHash_->dropped.store(true);
    remoteHash_->cancel();
    remoteHash_.reset();
  }
  remoteTask_.reset();
}

ReadFileHandle::~ReadFileHandle() {
  std::lock_guard l(mu_);
  if (opened_ && !closed_) close(file_->VFS()->RootContext()).Ignore();
  dropHash();
}

std::string ReadFileHandle::String() const { return file_->Path() + " (r)"; }

std::unique_ptr<chunkedreader::ChunkedReader> ReadFileHandle::newChunkedReader(int64_t offset) {
  const Options& opt = file_->VFS()->Opt;
  // Each stream has a context of its own below the VFS's: a cancelled read cancels it (ending
  // what the remote is doing for it) and the next read opens a new stream.
  auto [ctx, cancel] = WithCancel(file_->VFS()->RootContext());
  {
    std::lock_guard l(cancelMu_);
    cancelStream_ = std::move(cancel);
    // Made while the read it is for is being cancelled: cancelled at once.
    if (readCancelled_) cancelStream_();
  }
  streamCancelled_ = false;
  auto cr = chunkedreader::New(ctx, o_, opt.ChunkSize, opt.ChunkSizeLimit);
  if (offset > 0) cr->RangeSeek(ctx, offset, io::kSeekStart, -1).error().Ignore();
  return cr;
}

void ReadFileHandle::cancelStream() {
  std::lock_guard l(cancelMu_);
  readCancelled_ = true;
  if (cancelStream_) cancelStream_();
}

Error ReadFileHandle::openPending() {
  if (opened_) return Error();
  std::shared_ptr<chunkedreader::ChunkedReader> cr = newChunkedReader(0);
  ZX_RETURN_IF_ERROR(cr->Open());
  cr_ = cr;
  tr_ = accounting::StatsGroup(accounting::kGlobalStats)->NewTransfer(*o_);
  r_ = tr_->Account(cr_)->WithBuffer();
  opened_ = true;
  return Error();
}

Error ReadFileHandle::open(const Context& ctx) {
  std::lock_guard l(mu_);
  if (closed_) return ECLOSED_();
  ZX_RETURN_IF_ERROR(ctx.Err());
  {
    std::lock_guard c(cancelMu_);
    readCancelled_ = false;
  }
  // As for a read: a cancellation of the caller's open ends the stream's remote calls.
  std::optional<std::stop_callback<std::function<void()>>> stop;
  if (ctx.Done().stop_possible()) stop.emplace(ctx.Done(), [this] { cancelStream(); });
  Error err = openPending();
  stop.reset();
  if (Error cancelled = ctx.Err()) return cancelled;
  return err;
}

Error ReadFileHandle::seek(int64_t offset, bool reopen) {
  if (noSeek_) return ESPIPE_();
  dropHash();  // a file read out of order gets no hash check
  if (!reopen) {
    if (auto ar = r_->GetAsyncReader(); ar != nullptr && ar->SkipBytes(offset - offset_)) {
      offset_ = offset;
      return Error();
    }
  }
  r_->StopBuffering();
  if (reopen) {
    fs::Debugf(remote_, "ReadFileHandle.seek from %d to %d", offset_, offset);
    if (Error err = cr_->Close()) fs::Debugf(remote_, "ReadFileHandle.Read seek close old failed: %v", err);
    std::shared_ptr<chunkedreader::ChunkedReader> cr = newChunkedReader(offset);
    if (Error err = cr->Open()) {
      fs::Debugf(remote_, "ReadFileHandle.Read seek failed: %v", err);
      return err;
    }
    cr_ = cr;
  } else {
    fs::Debugf(remote_, "ReadFileHandle.seek from %d to %d (fs.RangeSeeker)", offset_, offset);
    if (auto r = cr_->RangeSeek(file_->VFS()->RootContext(), offset, io::kSeekStart, -1); !r.ok()) {
      fs::Debugf(remote_, "ReadFileHandle.Read fs.RangeSeeker failed: %v", r.error());
      return r.error();
    }
  }
  r_->UpdateReader(cr_);
  offset_ = offset;
  return Error();
}

io::IoResult ReadFileHandle::readAt(const Context& ctx, std::span<std::byte> p, int64_t off) {
  if (closed_) {
    fs::Errorf(remote_, "ReadFileHandle.Read error: %v", EBADF_());
    return {0, ECLOSED_()};
  }
  if (Error err = ctx.Err()) return {0, err};
  {
    std::lock_guard l(cancelMu_);
    readCancelled_ = false;
  }
  // A cancellation of the caller's read ends the stream's remote calls.
  std::optional<std::stop_callback<std::function<void()>>> stop;
  if (ctx.Done().stop_possible()) stop.emplace(ctx.Done(), [this] { cancelStream(); });
  io::IoResult r = readAtLocked(ctx, p, off);
  stop.reset();
  if (Error err = ctx.Err()) {
    // The stream may have been cancelled under the read: the next read starts a new one.
    streamCancelled_ = true;
    if (r.err) r.err = err;
  }
  return r;
}

io::IoResult ReadFileHandle::readAtLocked(const Context& ctx, std::span<std::byte> p, int64_t off) {
  // Bytes found not to be the file's are not given again by reading them another way.
  if (checkErr_) return {0, checkErr_};
  if (Error err = openPending()) return {0, err};
  bool do_seek = off != offset_ || streamCancelled_;
  if (do_seek && noSeek_) return {0, ESPIPE_()};
  const int retries = fs::GetConfig()->LowLevelRetries;
  bool reopen = streamCancelled_;
  size_t n = 0;
  Error err;
  for (int tries = 0;; ++tries) {
    if (do_seek) {
      if (off >= size_) {
        fs::Debugf(remote_, "ReadFileHandle.Read attempt to read beyond end of file: %d > %d", off, size_);
        return {0, io::ErrEOF()};
      }
      err = seek(off, reopen);
    }
    if (!err) {
      if (!p.empty()) readCalled_ = true;
      n = 0;
      while (n < p.size()) {
        io::IoResult r = r_->Read(p.subspan(n));
        n += r.n;
        if (r.err) {
          err = r.err;
          break;
        }
        if (r.n == 0) break;
      }
      const int64_t at = off + static_cast<int64_t>(n);
      if (!err) break;
      if ((err == io::ErrEOF() || err == io::ErrUnexpectedEOF()) && at == size_) {
        err = Error();
        break;
      }
    }
    if (tries >= retries || ctx.Cancelled() || file_->VFS()->RootContext().Cancelled()) break;
    fs::Errorf(remote_, "ReadFileHandle.Read error: low level retry %d/%d: %v", tries + 1, retries, err);
    do_seek = true;
    reopen = true;
    err = Error();
  }
  if (err) {
    fs::Errorf(remote_, "ReadFileHandle.Read error: %v", err);
    return {n, err};
  }
  offset_ = off + static_cast<int64_t>(n);
  if (hash_ != nullptr && n > 0) {
    if (io::IoResult w = hash_->writer->Write(p.first(n)); w.err) {
      fs::Errorf(remote_, "ReadFileHandle.Read HashError: %v", w.err);
      return {0, w.err};
    }
    if (remoteTask_ == nullptr && offset_ >= std::min(size_, kRemoteHashFrom)) startRemoteHash();
    // The last bytes are given only once the whole read is checked: a reader that stops at the
    // size (a server that sends the length it announced) never asks Close for the outcome.
    if (offset_ >= size_) {
      if (Error cerr = checkHash(ctx)) {
        fs::Errorf(remote_, "ReadFileHandle.Read error: %v", cerr);
        return {0, cerr};
      }
    }
  }
  if (n < p.size()) return {n, io::ErrEOF()};
  return {n, Error()};
}

io::IoResult ReadFileHandle::Read(const Context& ctx, std::span<std::byte> p) {
  std::lock_guard l(mu_);
  if (!closed_ && roffset_ >= size_) return {0, io::ErrEOF()};
  io::IoResult r = readAt(ctx, p, roffset_);
  roffset_ += static_cast<int64_t>(r.n);
  return r;
}

io::IoResult ReadFileHandle::ReadAt(const Context& ctx, std::span<std::byte> p, int64_t off) {
  std::lock_guard l(mu_);
  return readAt(ctx, p, off);
}

Result<int64_t> ReadFileHandle::Seek(const Context&, int64_t offset, int whence) {
  std::lock_guard l(mu_);
  if (noSeek_) return ESPIPE_();
  switch (whence) {
    case io::kSeekStart: roffset_ = offset; break;
    case io::kSeekEnd: roffset_ = size_ + offset; break;
    default: roffset_ += offset; break;
  }
  return roffset_;
}

// The remote's digest was asked for beside the stream, under the VFS's own context.
Error ReadFileHandle::checkHash(const Context& /*ctx*/) {
  if (hash_ == nullptr || !readCalled_ || offset_ < size_) return Error();
  if (checked_) return checkErr_;
  checked_ = true;
  checkErr_ = [&]() -> Error {
    if (Error err = hash_->writer->Close()) return err;
    startRemoteHash();
    RunBeside::Get().Finish(remoteTask_);
    ZX_ASSIGN_OR_RETURN(std::string remote_sum, std::move(remoteHash_->sum));
    const auto sums = hash_->hasher->Sums();
    std::string sum;
    if (auto it = sums.find(hash_->type); it != sums.end()) sum = it->second;
    if (!hash::Equals(sum, remote_sum)) {
      return Errorf("corrupted on transfer: %v hash differ %q vs %q", hash_->type, sum, remote_sum);
    }
    return Error();
  }();
  return checkErr_;
}

void ReadFileHandle::openDirect() {
  directTried_ = true;
  fs::OpenOptions options{std::make_shared<fs::KeepCacheOption>()};
  auto opened = o_->Open(file_->VFS()->RootContext(), options);
  if (!opened.ok()) return;  // the bytes are read as usual, and that read says what is wrong
  auto d = std::make_unique<directFile>();
  d->reader = std::move(*opened);
  d->source = dynamic_cast<io::FileSource*>(d->reader.get());
  d->fd = d->source != nullptr ? d->source->SourceFd() : -1;
  struct stat st {};
  // The file must be the one announced: regular, of the size served, and unchanged as far as its
  // source can tell; otherwise the ordinary read decides.
  const bool usable = d->fd >= 0 && ::fstat(d->fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      static_cast<int64_t>(st.st_size) == size_ && d->source->BeginMove(1).ok();
  if (!usable) {
    d->reader->Close().Ignore();
    return;
  }
  fs::Debugf(remote_, "ReadFileHandle: bytes may be moved from the file inside the kernel");
  direct_ = std::move(d);
}

int ReadFileHandle::SourceFd() {
  std::lock_guard l(mu_);
  // Bytes that are to be digested must be read.
  if (closed_ || hash_ != nullptr || checkErr_) return -1;
  if (!directTried_) openDirect();
  if (direct_ == nullptr) return -1;
  // The transfer the moves are counted in.
  if (openPending()) return -1;
  if (::lseek(direct_->fd, static_cast<off_t>(roffset_), SEEK_SET) < 0) return -1;
  return direct_->fd;
}

Result<int64_t> ReadFileHandle::BeginMove(int64_t want) {
  std::lock_guard l(mu_);
  if (closed_) return ECLOSED_();
  if (direct_ == nullptr) return errors::New("no file to move bytes from");
  ZX_RETURN_IF_ERROR(file_->VFS()->RootContext().Err());
  if (moveErr_) return moveErr_;
  // Under a bandwidth limit the pieces are no bigger than the read-ahead's reads, paced as finely.
  constexpr int64_t kPaced = int64_t{1} << 20;
  if (want > kPaced && accounting::BwLimitBytesPerSecond() > 0) want = kPaced;
  return direct_->source->BeginMove(std::min(want, std::max<int64_t>(size_ - roffset_, 1)));
}

void ReadFileHandle::Moved(int64_t n) {
  std::lock_guard l(mu_);
  roffset_ += n;
  if (direct_ != nullptr) direct_->source->Moved(n);
  if (r_ != nullptr) {
    if (Error err = r_->AccountRead(n)) moveErr_ = err;
  }
}

Error ReadFileHandle::close(const Context& ctx) {
  if (closed_) return ECLOSED_();
  closed_ = true;
  if (direct_ != nullptr) {
    direct_->reader->Close().Ignore();
    direct_.reset();
  }
  if (!opened_) return Error();
  Error err = r_->Close();
  if (!err) err = checkHash(ctx);
  dropHash();  // a read that did not reach the end is not checked
  tr_->Done(err);
  return err;
}

Error ReadFileHandle::Close(const Context& ctx) {
  std::lock_guard l(mu_);
  return close(ctx);
}

Error ReadFileHandle::Flush(const Context& ctx) {
  std::lock_guard l(mu_);
  if (!opened_) return Error();
  Error err = checkHash(ctx);
  if (err) fs::Errorf(remote_, "ReadFileHandle.Flush error: %v", err);
  return err;
}

Error ReadFileHandle::Release(const Context& ctx) {
  std::lock_guard l(mu_);
  if (!opened_) return Error();
  if (closed_) {
    fs::Debugf(remote_, "ReadFileHandle.Release nothing to do");
    return Error();
  }
  fs::Debugf(remote_, "ReadFileHandle.Release closing");
  Error err = close(ctx);
  if (err) fs::Errorf(remote_, "ReadFileHandle.Release error: %v", err);
  return err;
}

int64_t ReadFileHandle::Size() {
  std::lock_guard l(mu_);
  return size_;
}

Result<NodePtr> ReadFileHandle::Stat() { return NodePtr(file_); }

NodePtr ReadFileHandle::Node() { return file_; }

}  // namespace zorvex::vfs
