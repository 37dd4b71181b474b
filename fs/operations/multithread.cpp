#include "fs/operations/multithread.h"

#include <algorithm>
#include <vector>

#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/operations/reopen.h"
#include "fs/sizesuffix.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::operations {

namespace {

constexpr int64_t kChunkAlign = 64 * 1024;
constexpr size_t kStreamBuffer = 32 * 1024;

}  // namespace

bool doMultiThreadCopy(fs::Fs& f, fs::Object& src) {
  const auto ci = fs::GetConfig();
  if (ci->MultiThreadStreams <= 1) return false;
  const int64_t size = src.Size();
  if (size <= 0) return false;
  if (size < ci->MultiThreadCutoff.value()) return false;
  if (!f.Features()->OpenWriterAt) return false;
  fs::InfoPtr src_fs = src.Fs();
  const bool src_local = src_fs != nullptr && src_fs->Features()->IsLocal;
  if (!ci->MultiThreadSet && f.Features()->IsLocal && src_local) return false;
  return true;
}

int multiThreadStreams(int64_t size) {
  const auto ci = fs::GetConfig();
  const int64_t cutoff = ci->MultiThreadCutoff.value();
  int64_t streams = cutoff == 0 ? ci->MultiThreadStreams : size / cutoff;
  streams = std::min<int64_t>(streams, ci->MultiThreadStreams);
  streams = std::max<int64_t>(streams, 2);
  return static_cast<int>(streams);
}

void multiThreadCopyState::calculateChunks() {
  const int64_t asked = std::max(streams, 1);
  int64_t part = size / asked;
  if (size % asked != 0) part++;
  if (part % kChunkAlign != 0) part += kChunkAlign - part % kChunkAlign;
  if (part <= 0) part = kChunkAlign;
  partSize = part;
  streams = static_cast<int>(size / part + (size % part != 0 ? 1 : 0));
}

Error multiThreadCopyState::copyStream(const Context& ctx, int stream) {
  const int64_t start = static_cast<int64_t>(stream) * partSize;
  if (start >= size) return Error();
  const int64_t end = std::min(start + partSize, size);
  fs::Debugf(src, "multi-thread copy: stream %d/%d (%d-%d) size %v starting", stream + 1, streams, start, end,
             fs::SizeSuffix(end - start));

  auto failed = [&](Error err) {
    fs::Debugf(src, "multi-thread copy: stream %d/%d failed: %v", stream + 1, streams, err);
    return err;
  };
  auto opened = newReOpen(ctx, src, nullptr, fs::RangeOption(start, end - 1), fs::GetConfig()->LowLevelRetries);
  if (!opened.ok()) return failed(errors::Wrap(opened.error(), "multpart copy: failed to open source"));
  std::unique_ptr<reOpen> rc = std::move(opened).value();

  auto copy = [&]() -> Error {
    std::vector<std::byte> buf(kStreamBuffer);
    int64_t offset = start;
    for (;;) {
      ZX_RETURN_IF_ERROR(ctx.Err());
      io::IoResult r = rc->Read(buf);
      if (r.n > 0) {
        const int64_t n = static_cast<int64_t>(r.n);
        // A source that ignored the range would overwrite the part of another stream.
        if (offset + n > end) {
          return errors::Errorf("multpart copy: read %d bytes but expected to read %d", offset + n - start, end - start);
        }
        if (Error err = acc->AccountRead(n)) return errors::Wrap(err, "multpart copy: accounting failed");
        io::IoResult w = wc->WriteAt(std::span<const std::byte>(buf.data(), r.n), offset);
        if (w.err) return errors::Wrap(w.err, "multpart copy: write failed");
        if (w.n != r.n) return errors::Wrap(io::ErrShortWrite(), "multpart copy");
        offset += n;
      }
      if (r.err == io::ErrEOF()) {
        if (offset != end) {
          return errors::Errorf("multpart copy: wrote %d bytes but expected to write %d", offset - start, end - start);
        }
        fs::Debugf(src, "multi-thread copy: stream %d/%d (%d-%d) size %v finished", stream + 1, streams, start, end,
                   fs::SizeSuffix(end - start));
        return Error();
      }
      if (r.err) return errors::Wrap(r.err, "multpart copy: read failed");
    }
  };
  Error err = copy();
  Error close_err = rc->Close();
  if (!err) err = close_err;
  if (err) return failed(err);
  return Error();
}

Result<fs::ObjectPtr> multiThreadCopy(const Context& ctx, const fs::FsPtr& f, const std::string& remote,
                                      const fs::ObjectPtr& src, int streams, const accounting::TransferPtr& tr) {
  auto& open_writer_at = f->Features()->OpenWriterAt;
  if (!open_writer_at) return errors::New("multi-thread copy: OpenWriterAt not supported");
  const int64_t size = src->Size();
  if (size < 0) return errors::New("multi-thread copy: can't copy unknown sized file");
  if (size == 0) return errors::New("multi-thread copy: can't copy zero sized file");

  TaskGroup g(ctx);
  multiThreadCopyState mc;
  mc.ctx = g.ctx();
  mc.size = size;
  mc.src = src;
  mc.streams = streams;
  mc.calculateChunks();
  mc.acc = tr->Account(nullptr);

  auto opened = open_writer_at(g.ctx(), remote, size);
  if (!opened.ok()) return errors::Wrap(opened.error(), "multpart copy: failed to open destination");
  fs::WriterAtCloserPtr wc = std::move(opened).value();
  mc.wc = wc.get();

  fs::Debugf(src, "Starting multi-thread copy with %d parts of size %v", mc.streams, fs::SizeSuffix(mc.partSize));
  for (int stream = 0; stream < mc.streams; stream++) {
    g.Go([&mc, stream](const Context& gctx) { return mc.copyStream(gctx, stream); });
  }
  Error err = g.Wait();
  // A writer that keeps the destination untouched until it is complete is given up, never
  // closed, after a failed stream, and leaves nothing to clean up: removing the destination
  // would then delete the file this copy was to replace.
  auto* aborter = dynamic_cast<fs::WriterAtAborter*>(wc.get());
  if (err && aborter != nullptr) {
    if (Error abort_err = aborter->Abort()) fs::Errorf(src, "Failed to abandon multi-thread copy: %v", abort_err);
    return err;
  }
  // The writer is closed before the object is looked up, so that a writer which completes the
  // object only on close has done so, and a failed close counts as a failed copy.
  Error close_err = wc->Close();
  if (!err) err = close_err;
  if (err && aborter != nullptr) return err;
  if (err) {
    // The destination was truncated to its final size when the writer was opened: left in place
    // it would hold the right size with holes in it. The clean-up is not bound to ctx, which may
    // be the reason the copy failed.
    Context cleanup;
    auto partial = f->NewObject(cleanup, remote);
    if (partial.ok()) {
      if (Error rm_err = (*partial)->Remove(cleanup)) {
        fs::Errorf(*partial, "Failed to remove partially written file: %v", rm_err);
      } else {
        fs::Debugf(*partial, "Removed partially written file after failed multi-thread copy");
      }
    }
    return err;
  }

  auto found = f->NewObject(ctx, remote);
  if (!found.ok()) return errors::Wrap(found.error(), "multi-thread copy: failed to find object after copy");
  fs::ObjectPtr obj = std::move(found).value();
  Error set_err = obj->SetModTime(ctx, src->ModTime(ctx));
  if (set_err && set_err != fs::ErrorCantSetModTime() && set_err != fs::ErrorCantSetModTimeWithoutDelete()) {
    return errors::Wrap(set_err, "multi-thread copy: failed to set modification time");
  }
  fs::Debugf(src, "Finished multi-thread copy with %d parts of size %v", mc.streams, fs::SizeSuffix(mc.partSize));
  return obj;
}

}  // namespace zorvex::operations
