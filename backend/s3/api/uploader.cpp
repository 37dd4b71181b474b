#include "backend/s3/api/uploader.h"

#include <openssl/evp.h>

#include <openssl/md5.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lib/concurrency/taskgroup.h"
#include "lib/gofmt/gofmt.h"
#include "lib/pool/pool.h"
#include "lib/readers/readers.h"

namespace zorvex::backend::s3::api {
namespace {

std::string MD5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return Base64(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Hands out at most n buffers at once; Get waits for one to come back.
class Buffers {
 public:
  Buffers(int64_t size, int n) : n_(n), pool_(std::chrono::seconds(5), static_cast<size_t>(size), n, true) {}
  // An empty span when ctx ends first.
  std::span<std::byte> Get(const Context& ctx) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, ctx.Done(), [&] { return held_ < n_; })) return {};
      ++held_;
      max_held_ = std::max(max_held_, held_);
    }
    return pool_.Get();
  }
  void Put(std::span<std::byte> b) {
    pool_.Put(b);
    std::lock_guard lock(mu_);
    --held_;
    cv_.notify_one();
  }
  int MaxHeld() const {
    std::lock_guard lock(mu_);
    return max_held_;
  }

 private:
  const int n_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int held_ = 0, max_held_ = 0;
  pool::Pool pool_;
};

}  // namespace

Error Upload(const Context& ctx, const Client& c, const UploadInput& in, UploadStats* stats) {
  const int concurrency = std::max(1, in.Concurrency);
  const int64_t part_size = std::max<int64_t>(in.PartSize, 1);
  PutHeaders put = in.Put;
  put.ContentMD5.clear();
  Buffers buffers(part_size, concurrency);

  std::span<std::byte> first = buffers.Get(ctx);
  if (first.empty()) return ctx.Err() ? ctx.Err() : errors::New("no buffer");
  io::IoResult r = readers::ReadFill(*in.Body, first);
  if (r.err && r.err != io::ErrEOF()) {
    buffers.Put(first);
    return r.err;
  }
  if (r.err == io::ErrEOF()) {
    // The whole body fits in one part: one request.
    Error err = c.PutObject(ctx, in.Bucket, in.Key, put,
                            std::string_view(reinterpret_cast<const char*>(first.data()), r.n));
    buffers.Put(first);
    if (stats) *stats = {0, buffers.MaxHeld()};
    return err;
  }

  Result<std::string> id = c.CreateMultipartUpload(ctx, in.Bucket, in.Key, put);
  if (!id.ok()) {
    buffers.Put(first);
    return id.error();
  }
  std::mutex parts_mu;
  std::vector<CompletedPart> parts;
  Error read_err;
  int n = 0;
  bool whole = false;  // the body was read to its end
  {
    TaskGroup g(ctx, concurrency);
    std::span<std::byte> buf = first;
    size_t len = r.n;
    bool more = true;
    while (true) {
      const int number = ++n;
      g.Go([&, buf, len, number](const Context& gctx) -> Error {
        std::string_view data(reinterpret_cast<const char*>(buf.data()), len);
        Result<std::string> etag = c.UploadPart(gctx, in.Bucket, in.Key, *id, number, data, MD5Base64(data));
        buffers.Put(buf);
        if (!etag.ok()) return etag.error();
        std::lock_guard lock(parts_mu);
        parts.push_back({number, *etag});
        return Error();
      });
      if (!more) {
        whole = true;
        break;
      }
      if (g.ctx().Cancelled()) break;
      buf = buffers.Get(g.ctx());
      if (buf.empty()) break;
      io::IoResult rr = readers::ReadFill(*in.Body, buf);
      if (rr.err && rr.err != io::ErrEOF()) {
        buffers.Put(buf);
        read_err = rr.err;
        g.Cancel();
        break;
      }
      len = rr.n;
      more = !rr.err;
      if (len == 0) {
        // The body ended exactly at a part boundary.
        buffers.Put(buf);
        whole = true;
        break;
      }
    }
    Error err = g.Wait();
    if (!read_err) read_err = err;
  }
  if (stats) *stats = {n, buffers.MaxHeld()};
  Error err = read_err;
  // Never complete an upload that is missing parts.
  if (!err && !whole) err = ctx.Err() ? ctx.Err() : errors::New("upload stopped before the end of the data");
  if (!err && static_cast<int>(parts.size()) != n) err = errors::Errorf("%d of %d parts sent", static_cast<int>(parts.size()), n);
  if (!err) {
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.PartNumber < b.PartNumber; });
    err = c.CompleteMultipartUpload(ctx, in.Bucket, in.Key, *id, parts);
  }
  if (!err) return Error();
  // Abort even when the caller's context has ended: the parts would otherwise stay stored.
  auto [actx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(1));
  Error abort_err = c.AbortMultipartUpload(actx, in.Bucket, in.Key, *id);
  cancel();
  std::string msg = gofmt::Sprintf("multipart upload failed (upload id %s): %v", *id, err);
  if (abort_err) msg += gofmt::Sprintf("; and the upload could not be aborted: %v", abort_err);
  return errors::WithCause(std::move(msg), err);
}

}  // namespace zorvex::backend::s3::api
