#include "vfs/write.h"

#include <algorithm>

#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/operations/copy.h"
#include "fs/operations/rcat.h"
#include "lib/executor/executor.h"
#include "vfs/dir.h"
#include "vfs/file.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {

namespace {

// What the writes into an upload stopped by a cancelled write get.
Error errUploadStopped() {
  static const Error* e = new Error(errors::New("the upload was stopped by an interrupted write"));
  return *e;
}

}  // namespace

WriteFileHandle::WriteFileHandle(Tag, DirPtr d, FilePtr file, std::string remote, int flags)
    : d_(std::move(d)), file_(std::move(file)), remote_(std::move(remote)), flags_(flags) {}

Result<std::shared_ptr<WriteFileHandle>> WriteFileHandle::newWriteFileHandle(DirPtr d, FilePtr file,
                                                                             std::string remote, int flags) {
  auto h = std::make_shared<WriteFileHandle>(Tag{}, std::move(d), std::move(file), std::move(remote), flags);
  h->file_->addWriter(h.get());
  return h;
}

WriteFileHandle::~WriteFileHandle() {
  if (uploading_) {
    // Never closed: end the stream with an error so that nothing half written is stored, and wait
    // for the upload task, which uses this handle until it sends its outcome.
    if (pipeWriter_ != nullptr) pipeWriter_->CloseWithError(ECLOSED_()).Ignore();
    (void)result_.Recv();
    uploading_ = false;
  }
  bool registered;
  {
    std::lock_guard l(mu_);
    registered = !closed_;
  }
  if (registered) {
    file_->delWriter(this, false);
    file_->finishWriterClose();
  }
}

std::string WriteFileHandle::String() const { return file_->Path() + " (w)"; }

bool WriteFileHandle::safeToTruncate() const { return truncated_ || (flags_ & O_TRUNC) != 0 || !file_->exists(); }

Error WriteFileHandle::openPending() {
  if (opened_) return Error();
  if (!safeToTruncate()) {
    fs::Errorf(remote_,
               "WriteFileHandle: Can't open for write without O_TRUNC on existing file without --vfs-cache-mode >= "
               "writes");
    return EPERM_();
  }
  startTime_ = Time::Now();
  // The upload carries this time: the file answers it while it is written.
  file_->setWriteTime(startTime_);
  file_->setSize(0);
  truncated_ = true;
  d_->addObject(file_);
  opened_ = true;
  return Error();
}

Error WriteFileHandle::startStream() {
  auto [reader, writer] = io::Pipe();
  pipeWriter_ = std::move(writer);
  std::shared_ptr<io::PipeReader> in(std::move(reader));
  pipeReader_ = in;
  const fs::FsPtr f = d_->VFS()->Fs();
  const Time mod_time = startTime_;
  // The upload stops with the VFS, or when a write or close of this handle is cancelled.
  auto [upload_ctx, cancel_upload] = WithCancel(d_->VFS()->RootContext());
  cancelUpload_ = cancel_upload;
  // The upload reads the pipe this handle writes, so it must run at once beside the writer: an
  // urgent task. After it sends its outcome it touches nothing of the handle.
  Error started = Executor::Default().Submit(
      [this, f, in, mod_time, upload_ctx] {
        Result<fs::ObjectPtr> r = operations::Rcat(upload_ctx, f, remote_, in, mod_time);
        if (!r.ok()) fs::Errorf(remote_, "WriteFileHandle.New Rcat failed: %v", r.error());
        in->Close().Ignore();
        o_ = r.ok() ? *r : nullptr;
        (void)result_.Send(r.error());
      },
      /*urgent=*/true);
  if (started) {
    pipeWriter_.reset();
    pipeReader_.reset();
    fs::Errorf(remote_, "WriteFileHandle.New Rcat failed: %v", started);
    return started;
  }
  uploading_ = true;
  streaming_ = true;
  std::vector<std::byte> kept = std::move(kept_);
  kept_ = {};
  if (!kept.empty()) {
    io::IoResult r = pipeWriter_->Write(kept);
    if (r.err) return r.err;
  }
  return Error();
}

Error WriteFileHandle::uploadKept(const Context& ctx) {
  const fs::FsPtr f = d_->VFS()->Fs();
  // The time set while the file was open goes with the upload, so the remote stores it with the
  // data rather than being asked to change it afterwards.
  Time mod_time = file_->pendingModTime();
  if (mod_time.IsZero() || d_->VFS()->Opt.NoModTime) mod_time = startTime_;
  fs::ObjectPtr src = object::NewMemoryObject(remote_, mod_time, std::move(kept_));
  kept_ = {};
  Result<fs::ObjectPtr> r = operations::Copy(ctx, f, nullptr, remote_, src);
  if (!r.ok()) {
    fs::Errorf(remote_, "WriteFileHandle.New Rcat failed: %v", r.error());
    return r.error();
  }
  o_ = *r;
  return Error();
}

io::IoResult WriteFileHandle::writeAt(const Context& ctx, std::unique_lock<std::mutex>& l, std::span<const std::byte> p,
                                      int64_t off) {
  if (closed_) {
    fs::Errorf(remote_, "WriteFileHandle.Write: error: %v", EBADF_());
    return {0, ECLOSED_()};
  }
  // An existing file that may not be replaced is refused at once, before any wait for an offset
  // (an append to it would otherwise wait for bytes that never come).
  if (!opened_ && !safeToTruncate()) return {0, openPending()};
  if (off != offset_) {
    const auto deadline = std::chrono::steady_clock::now() + d_->VFS()->writeWait;
    cond_.wait_until(l, ctx.Done(), deadline, [&] { return offset_ == off || closed_; });
    if (closed_) return {0, ECLOSED_()};
    if (Error err = ctx.Err(); err && off != offset_) return {0, err};
  }
  if (off != offset_) {
    fs::Errorf(remote_, "WriteFileHandle.Write: can't seek in file without --vfs-cache-mode >= writes");
    // The stream cannot hold what the writer meant any more.
    if (!writeErr_) writeErr_ = ESPIPE_();
    return {0, ESPIPE_()};
  }
  if (Error err = openPending()) return {0, err};
  writeCalled_ = true;
  if (!streaming_) {
    const auto cutoff = static_cast<size_t>(std::max<int64_t>(fs::GetConfig()->StreamingUploadCutoff.value(), 0));
    if (kept_.size() + p.size() < cutoff) {
      kept_.insert(kept_.end(), p.begin(), p.end());
      offset_ += static_cast<int64_t>(p.size());
      file_->setSize(offset_);
      cond_.notify_all();
      return {p.size(), Error()};
    }
    if (Error err = startStream()) {
      if (!writeErr_) writeErr_ = err;
      fs::Errorf(remote_, "WriteFileHandle.Write error: %v", err);
      return {0, err};
    }
  }
  io::IoResult r;
  if (ctx.Done().stop_possible()) {
    // A write waits until the upload has taken its bytes: when cancelled meanwhile, it ends the
    // upload (which then stores nothing) to end the wait.
    std::stop_callback stop(ctx.Done(), [in = pipeReader_, cancel = cancelUpload_] {
      in->CloseWithError(errUploadStopped()).Ignore();
      cancel();
    });
    r = pipeWriter_->Write(p);
  } else {
    r = pipeWriter_->Write(p);
  }
  offset_ += static_cast<int64_t>(r.n);
  file_->setSize(offset_);
  if (r.err) {
    if (!writeErr_) writeErr_ = r.err;
    fs::Errorf(remote_, "WriteFileHandle.Write error: %v", r.err);
    // Only the write that was cancelled answers with the cancellation: the writes after it fail
    // as writes into an upload that has ended (a program that retries an interrupted write
    // would otherwise be interrupted for ever).
    if (Error cancelled = ctx.Err()) return {0, cancelled};
    return {0, r.err};
  }
  cond_.notify_all();
  return r;
}

io::IoResult WriteFileHandle::Write(const Context& ctx, std::span<const std::byte> p) {
  std::unique_lock l(mu_);
  return writeAt(ctx, l, p, offset_);
}

io::IoResult WriteFileHandle::WriteAt(const Context& ctx, std::span<const std::byte> p, int64_t off) {
  std::unique_lock l(mu_);
  return writeAt(ctx, l, p, off);
}

io::IoResult WriteFileHandle::WriteString(const Context& ctx, std::string_view s) {
  return Write(ctx, std::as_bytes(std::span<const char>(s.data(), s.size())));
}

int64_t WriteFileHandle::Offset() {
  std::lock_guard l(mu_);
  return offset_;
}

Error WriteFileHandle::close(const Context& ctx) {
  if (!closed_ && writeErr_) {
    fs::Errorf(remote_, "Not storing the file after a failed write: %v", writeErr_);
    abort().Ignore();
    return writeErr_;
  }
  if (closed_) return ECLOSED_();
  closed_ = true;
  cond_.notify_all();
  // An existing file opened without truncation and never written stays as it was, but a time set
  // on it meanwhile (a `touch`) is applied.
  const bool untouched = !opened_ && !safeToTruncate();
  Error err = [&]() -> Error {
    if (untouched) return Error();
    ZX_RETURN_IF_ERROR(openPending());
    if (!streaming_) {
      ZX_RETURN_IF_ERROR(uploadKept(ctx));
      file_->setObject(o_);
      return Error();
    }
    pipeWriter_->Close().Ignore();
    std::optional<Error> outcome = result_.Recv(ctx);
    if (!outcome) {
      // Cancelled while the upload finishes: it is stopped (storing nothing) and waited for, as it
      // uses this handle until it reports.
      pipeReader_->CloseWithError(ErrCanceled()).Ignore();
      cancelUpload_();
      outcome = result_.Recv();
      if (outcome && !*outcome) outcome = Error();  // it had finished after all
      else if (Error err = ctx.Err()) outcome = err;
    }
    uploading_ = false;
    if (outcome && *outcome) return *outcome;
    file_->setObject(o_);
    return Error();
  }();
  file_->delWriter(this, false);
  if (untouched) file_->applyModTimeAtClose();
  file_->finishWriterClose();
  return err;
}

Error WriteFileHandle::Abort(const Context&) {
  std::lock_guard l(mu_);
  return abort();
}

Error WriteFileHandle::abort() {
  if (closed_) return ECLOSED_();
  closed_ = true;
  cond_.notify_all();
  if (uploading_) {
    if (pipeWriter_ != nullptr) pipeWriter_->CloseWithError(ECLOSED_()).Ignore();
    (void)result_.Recv();
    uploading_ = false;
  }
  file_->delWriter(this, false);
  file_->finishWriterClose();
  // The node was shown empty from the first write: give it back the size of the object it keeps,
  // and take a node that never had an object out of its directory again.
  if (auto o = std::dynamic_pointer_cast<fs::Object>(file_->DirEntry())) {
    file_->setSize(o->Size());
  } else if (opened_ && file_->DirEntry() == nullptr) {
    d_->delObject(file_->Name());
  }
  return Error();
}

Error WriteFileHandle::Close(const Context& ctx) {
  std::lock_guard l(mu_);
  return close(ctx);
}

Error WriteFileHandle::Flush(const Context& ctx) {
  std::unique_lock l(mu_);
  if (closed_) {
    fs::Debugf(remote_, "WriteFileHandle.Flush nothing to do");
    return Error();
  }
  if (writeCalled_) {
    Error err = close(ctx);
    if (err) fs::Errorf(remote_, "WriteFileHandle.Flush error: %v", err);
    return err;
  }
  fs::Debugf(remote_, "WriteFileHandle.Flush unwritten handle, writing 0 bytes to avoid race conditions");
  return writeAt(ctx, l, {}, offset_).err;
}

Error WriteFileHandle::Release(const Context& ctx) {
  std::lock_guard l(mu_);
  if (closed_) {
    fs::Debugf(remote_, "WriteFileHandle.Release nothing to do");
    return Error();
  }
  fs::Debugf(remote_, "WriteFileHandle.Release closing");
  Error err = close(ctx);
  if (err) fs::Errorf(remote_, "WriteFileHandle.Release error: %v", err);
  return err;
}

Error WriteFileHandle::Truncate(const Context&, int64_t size) {
  std::lock_guard l(mu_);
  if (closed_) return ECLOSED_();
  if (size != offset_) {
    fs::Errorf(remote_, "WriteFileHandle: Truncate: Can't change size without --vfs-cache-mode >= writes");
    return EPERM_();
  }
  if (size == 0) truncated_ = true;
  return Error();
}

io::IoResult WriteFileHandle::Read(const Context&, std::span<std::byte>) {
  fs::Errorf(remote_, "WriteFileHandle: Read: Can't read and write to file without --vfs-cache-mode >= minimal");
  return {0, EPERM_()};
}

io::IoResult WriteFileHandle::ReadAt(const Context&, std::span<std::byte>, int64_t) {
  fs::Errorf(remote_, "WriteFileHandle: ReadAt: Can't read and write to file without --vfs-cache-mode >= minimal");
  return {0, EPERM_()};
}

Result<NodePtr> WriteFileHandle::Stat() {
  std::lock_guard l(mu_);
  return NodePtr(file_);
}

NodePtr WriteFileHandle::Node() {
  std::lock_guard l(mu_);
  return file_;
}

}  // namespace zorvex::vfs
