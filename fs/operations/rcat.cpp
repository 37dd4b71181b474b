#include "fs/operations/rcat.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fshttp/fshttp.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/operations/change.h"
#include "fs/operations/copy.h"
#include "fs/operations/decision.h"
#include "fs/resolve.h"
#include "lib/readers/async_writer.h"
#include "lib/readers/readers.h"

namespace zorvex::operations {

namespace {

void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

// Gives the bytes of a buffer first, then whatever the stream behind it gives.
class PrefixReader final : public io::Reader {
 public:
  PrefixReader(std::span<const std::byte> prefix, io::Reader& rest) : prefix_(prefix), rest_(rest) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (!prefix_.empty()) {
      const size_t n = std::min(p.size(), prefix_.size());
      std::memcpy(p.data(), prefix_.data(), n);
      prefix_ = prefix_.subspan(n);
      return {n, Error()};
    }
    return rest_.Read(p);
  }

 private:
  std::span<const std::byte> prefix_;
  io::Reader& rest_;
};

// Reads a shared stream and leaves closing it to whoever handed it over.
class NoCloseReader final : public io::ReadCloser {
 public:
  explicit NoCloseReader(std::shared_ptr<io::ReadCloser> in) : in_(std::move(in)) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_->Read(p); }
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<io::ReadCloser> in_;
};

// Reads r to its end and drops what it gives; the read error, if any.
Error Discard(io::Reader& r) {
  io::DiscardWriter sink;
  Result<int64_t> n = io::Copy(sink, r);
  return n.ok() ? Error() : n.error();
}

// Purges the spool directory when the upload is done, whichever way it ends. A fresh context, so
// that a cancelled upload still leaves nothing behind.
class SpoolCleanup {
 public:
  ~SpoolCleanup() {
    if (spool_ == nullptr) return;
    if (Error err = Purge(Context(), spool_, "")) fs::Infof(spool_, "Failed to cleanup temporary FS: %v", err);
  }
  void Set(fs::FsPtr spool) { spool_ = std::move(spool); }

 private:
  fs::FsPtr spool_;
};

Result<fs::ObjectPtr> RcatWithTransfer(const Context& ctx, const fs::FsPtr& fdst, const std::string& dst_file_name,
                                       std::shared_ptr<io::ReadCloser> in, Time mod_time,
                                       const accounting::TransferPtr& tr) {
  const auto ci = fs::GetConfig();
  accounting::AccountPtr acc = tr->Account(std::move(in));
  acc->WithBuffer();

  // A destination that makes its hashes by reading the stored file (the local disk) would compare
  // the stream with itself: the stream is not hashed, and the sizes are what is compared.
  const bool reads_content = fdst->Features() != nullptr && fdst->Features()->HashReadsContent;
  if (reads_content) fs::Debugf(dst_file_name, "Rcat: no hash check: %v makes its hashes by reading the file", fdst);
  const hash::Set hashes(reads_content ? hash::None : fdst->Hashes().GetOne());
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<hash::MultiHasher> hasher, hash::NewMultiHasherTypes(hashes));
  const fs::OpenOptions options{std::make_shared<fs::HashesOption>(hashes)};

  // Every byte from here on is counted and hashed; the digest is computed on a thread of its own,
  // so that hashing runs beside the upload instead of adding its time to it.
  readers::AsyncWriter hashing(*hasher);
  io::TeeReader tee(*acc, hashing);
  readers::CountingReader tracking(tee);

  std::vector<std::byte> buf(static_cast<size_t>(std::max<int64_t>(ci->StreamingUploadCutoff.value(), 0)));
  const io::IoResult filled = readers::ReadFill(tracking, buf);
  if (filled.err && filled.err != io::ErrEOF()) return filled.err;
  // A stream that fills the buffer exactly is streamed, even when its end came with the last bytes.
  if (filled.err && filled.n < buf.size()) {
    buf.resize(filled.n);
    fs::Debugf(fdst, "File to upload is small (%d bytes), uploading instead of streaming", filled.n);
    fs::ObjectPtr src = object::NewMemoryObject(dst_file_name, mod_time, std::move(buf));
    return Copy(ctx, fdst, nullptr, dst_file_name, src);
  }
  PrefixReader upload(buf, tracking);

  // Checked before any spool is made: a dry run has nothing to spool, and the spool's removal
  // would itself be held back by --dry-run.
  if (ci->DryRun) {
    fs::Logf("stdin", "Not uploading as --dry-run");
    Error err = Discard(upload);
    if (err) return err;
    return fs::ObjectPtr();
  }

  SpoolCleanup cleanup;
  fs::FsPtr target = fdst;
  if (!fdst->Features()->PutStream) {
    fs::Debugf(fdst, "Target remote doesn't support streaming uploads, creating temporary local FS to spool file");
    Result<fs::FsPtr> spool = fs::TemporaryLocalFs(ctx);
    if (!spool.ok()) return errors::Wrap(spool.error(), "Failed to create temporary local FS to spool file");
    target = std::move(spool).value();
    cleanup.Set(target);
  }
  fs::ObjectInfoPtr info = object::NewStaticObjectInfo(dst_file_name, mod_time, -1, false, std::nullopt, nullptr);
  Result<fs::ObjectPtr> streamed = fs::ObjectPtr();
  if (target == fdst) {
    streamed = fdst->Features()->PutStream(ctx, upload, info, options);
  } else {
    // The spool is ours, not the user's: --disable names features of the user's remotes, and
    // the local disk always takes a stream, so the spool is written through its own PutStream
    // whatever its masked features say.
    auto* spool = dynamic_cast<fs::PutStreamer*>(target.get());
    if (spool == nullptr) return errors::Errorf("%v can't take a stream of unknown size", target);
    streamed = spool->PutStream(ctx, upload, info, options);
  }
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr dst, std::move(streamed));
  ZX_RETURN_IF_ERROR(hashing.Close());

  fs::ObjectInfoPtr read = object::NewStaticObjectInfo(dst_file_name, mod_time,
                                                       static_cast<int64_t>(tracking.BytesRead()), false,
                                                       hasher->Sums(), fdst);
  if (!equal(ctx, *read, *dst, ci->SizeOnly || reads_content, ci->CheckSum, !ci->NoUpdateModTime)) {
    Error err = errors::New("corrupted on transfer");
    CountError(err);
    fs::Errorf(dst, "%v", err);
    return err;
  }
  if (target != fdst) return Copy(ctx, fdst, nullptr, dst_file_name, dst);
  return dst;
}

}  // namespace

Result<fs::ObjectPtr> Rcat(const Context& ctx, const fs::FsPtr& fdst, const std::string& dst_file_name,
                           std::shared_ptr<io::ReadCloser> in, Time mod_time) {
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransferRemoteSize(dst_file_name, -1);
  Result<fs::ObjectPtr> r = RcatWithTransfer(ctx, fdst, dst_file_name, std::move(in), mod_time, tr);
  // Done closes the accounting reader and with it the input.
  tr->Done(r.error());
  return r;
}

Result<fs::ObjectPtr> RcatSize(const Context& ctx, const fs::FsPtr& fdst, const std::string& dst_file_name,
                               std::shared_ptr<io::ReadCloser> in, int64_t size, Time mod_time) {
  if (size < 0) {
    Result<fs::ObjectPtr> r = Rcat(ctx, fdst, dst_file_name, std::move(in), mod_time);
    if (!r.ok()) fs::Errorf(dst_file_name, "Post request rcat error: %v", r.error());
    return r;
  }
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransferRemoteSize(dst_file_name, size);
  accounting::AccountPtr acc = tr->Account(std::make_shared<NoCloseReader>(std::move(in)));
  Result<fs::ObjectPtr> r = fs::ObjectPtr();
  if (fs::GetConfig()->DryRun) {
    fs::Logf("stdin", "Not uploading as --dry-run");
    if (Error err = Discard(*acc)) r = err;
  } else {
    fs::ObjectInfoPtr info = object::NewStaticObjectInfo(dst_file_name, mod_time, size, true, std::nullopt, fdst);
    r = fdst->Put(ctx, *acc, info, {});
    if (!r.ok()) fs::Errorf(dst_file_name, "Post request put error: %v", r.error());
  }
  tr->Done(r.error());
  return r;
}

Result<fs::ObjectPtr> CopyURL(const Context& ctx, const fs::FsPtr& fdst, const std::string& dst_file_name,
                              const std::string& url) {
  std::shared_ptr<fshttp::Client> client = fshttp::NewClient(*fs::GetConfig());
  httpclient::Request req;
  req.url = url;
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, client->Do(ctx, std::move(req)));
  std::shared_ptr<io::ReadCloser> body(std::move(resp.body));
  Result<fs::ObjectPtr> r = fs::ObjectPtr();
  if (resp.status_code < 200 || resp.status_code > 299) {
    r = errors::Errorf("CopyURL failed: %s", resp.status);
  } else {
    r = RcatSize(ctx, fdst, dst_file_name, body, resp.content_length, Time::Now());
  }
  Error close_err = body->Close();
  if (r.ok() && close_err) return close_err;
  return r;
}

}  // namespace zorvex::operations
