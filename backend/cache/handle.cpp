#include "backend/cache/handle.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "backend/cache/cache.h"
#include "backend/cache/object.h"
#include "backend/cache/plex.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::cache {
namespace {

bool IsEOF(const Error& e) { return e == io::ErrEOF() || e == io::ErrUnexpectedEOF(); }

}  // namespace

// One download worker: takes chunk offsets from the queue until it takes -1 or the queue closes.
class Handle::worker {
 public:
  worker(Handle* h, int id) : r_(h), id_(id) {}

  std::string String() const { return gofmt::Sprintf("worker-%v <%v>", id_, r_->cachedObject_->Name); }

  void run() {
    std::shared_ptr<Persistent> store = r_->cfs_->CacheStore();
    const Object& o = *r_->cachedObject_;
    for (;;) {
      std::optional<int64_t> next = r_->preloadQueue_.Recv();
      if (!next || *next < 0) break;
      const int64_t offset = *next;
      if (r_->UseMemory) {
        if (r_->memory_->HasChunk(o, offset)) continue;
        if (store->HasChunk(o, offset)) {
          Result<ChunkData> c = store->GetChunk(o, offset);
          Error err = c.ok() ? r_->memory_->AddChunk(o.StorePath(), *c, offset) : c.error();
          if (!err) {
            r_->chunkStored();
            continue;
          }
          fs::Errorf(String(), "failed caching chunk in ram %v: %v", offset, err);
        }
      } else if (store->HasChunk(o, offset)) {
        continue;
      }
      download(store, offset, offset + r_->chunkSize_);
    }
    if (rc_) rc_->Close().Ignore();
    rc_.reset();
  }

 private:
  // Fetches [start, end) from the source with up to read_retries tries and stores it. A chunk that
  // stops short of both its end and the object's end is a failed read: stored, it would be served
  // as the file's data to every later reader.
  void download(const std::shared_ptr<Persistent>& store, int64_t start, int64_t end) {
    const Object& o = *r_->cachedObject_;
    for (int attempt = 0; attempt < r_->readRetries_; ++attempt) {
      if (attempt > 0 && r_->ctx_.SleepFor(std::chrono::seconds(attempt))) break;
      Error err = reader(start, end, attempt > 0);
      if (err) {
        fs::Errorf(String(), "object open failed %v: %v", start, err);
        refresh();
        continue;
      }
      auto data = NewChunkBuffer(static_cast<size_t>(end - start));
      data->resize(static_cast<size_t>(end - start));
      io::IoResult got = io::ReadFull(*rc_, std::span<std::byte>(*data));
      if (got.err && !IsEOF(got.err)) {
        fs::Errorf(String(), "failed to read chunk %v: %v", start, got.err);
        refresh();
        continue;
      }
      data->resize(got.n);
      const int64_t want = std::min(end - start, std::max<int64_t>(0, r_->size() - start));
      if (static_cast<int64_t>(got.n) < want) {
        fs::Errorf(String(), "failed to read chunk %v: %v", start, io::ErrUnexpectedEOF());
        refresh();
        continue;
      }
      if (static_cast<int64_t>(got.n) < end - start) {
        fs::Debugf(String(), "partial downloaded chunk %v", fs::SizeSuffix(start).String());
      } else {
        fs::Debugf(String(), "downloaded chunk %v", start);
      }
      ChunkData chunk = std::move(data);
      if (r_->UseMemory) {
        if (Error e = r_->memory_->AddChunk(o.StorePath(), chunk, start)) {
          fs::Errorf(String(), "failed caching chunk in ram %v: %v", start, e);
        }
      }
      if (Error e = store->AddChunk(o.StorePath(), chunk, start)) {
        fs::Errorf(String(), "failed caching chunk in storage %v: %v", start, e);
      }
      r_->chunkStored();
      return;
    }
    r_->chunkFailed(start);
  }

  void refresh() {
    if (Error e = r_->cachedObject_->refreshFromSource(r_->ctx_, true)) fs::Errorf(String(), "%v", e);
  }

  // Positions rc_ at start: the open stream seeked when it can be and reopen is not asked, else a
  // new stream of [start, end).
  Error reader(int64_t start, int64_t end, bool reopen) {
    if (rc_ && !reopen) {
      if (auto* rs = dynamic_cast<fs::RangeSeeker*>(rc_.get())) {
        return rs->RangeSeek(r_->ctx_, start, io::kSeekStart, end - start).error();
      }
      if (auto* s = dynamic_cast<io::Seeker*>(rc_.get())) return s->Seek(start, io::kSeekStart).error();
    }
    if (rc_) rc_->Close().Ignore();
    rc_.reset();
    fs::ObjectPtr src = r_->cachedObject_->Source();
    if (!src) return errors::New("no source object");
    Result<fs::ReadCloserPtr> opened = r_->cfs_->openRateLimited(r_->ctx_, [&]() -> Result<fs::ReadCloserPtr> {
      return src->Open(r_->ctx_, {std::make_shared<fs::RangeOption>(start, end - 1)});
    });
    if (!opened.ok()) return opened.error();
    rc_ = std::move(*opened);
    return Error();
  }

  Handle* r_;
  fs::ReadCloserPtr rc_;
  const int id_;
};

Handle::Handle(Tag, const Context& ctx, std::shared_ptr<Object> o, std::shared_ptr<Fs> f)
    : ctx_(ctx),
      cachedObject_(std::move(o)),
      cfs_(std::move(f)),
      chunkSize_(cfs_->ChunkSize()),
      readRetries_(cfs_->Opt().ReadRetries),
      totalWorkers_(cfs_->Opt().TotalWorkers),
      memory_(NewMemory(std::chrono::nanoseconds(0))),
      preloadQueue_(static_cast<size_t>(std::max(1, totalWorkers_ * 10))) {
  UseMemory = !cfs_->Opt().ChunkNoMemory;
}

Handle::~Handle() {
  std::lock_guard lock(mu_);
  if (!closed_) closeLocked().Ignore();
}

std::unique_ptr<Handle> NewObjectHandle(const Context& ctx, const std::shared_ptr<Object>& o,
                                        const std::shared_ptr<Fs>& f) {
  auto h = std::make_unique<Handle>(Handle::Tag{}, ctx, o, f);
  h->startReadWorkers();
  return h;
}

std::string Handle::String() const { return cachedObject_->StorePath(); }

int64_t Handle::size() const { return cachedObject_->Size(); }

int Handle::Workers() {
  std::lock_guard lock(workersMu_);
  return workers_;
}

void Handle::startReadWorkers() {
  {
    std::lock_guard lock(workersMu_);
    if (started_) return;
    started_ = true;
  }
  int count = totalWorkers_;
  if (PlexConnectorPtr plex = cfs_->plexConnector(); plex && plex->isConfigured()) {
    if (!plex->isConnected()) {
      if (Error e = plex->authenticate()) fs::Errorf(String(), "failed to authenticate to Plex: %v", e);
    }
    if (plex->isConnected()) count = 1;
  }
  scaleWorkers(count);
}

void Handle::scaleWorkers(int desired) {
  std::lock_guard scale(scaleMu_);
  int before;
  {
    std::lock_guard lock(workersMu_);
    before = workers_;
  }
  if (desired == before) return;
  int now = before;
  while (now > desired) {
    // Waits for room; each -1 stops whichever worker takes it, after the offsets queued before it.
    if (!preloadQueue_.Send(-1)) break;
    --now;
  }
  while (now < desired) {
    auto w = std::make_shared<worker>(this, maxWorkerID_++);
    auto start = std::make_shared<WorkerStart>();
    {
      std::lock_guard lock(workersMu_);
      // Only a worker the handle cannot do without (none of its own runs: the reader waits for it)
      // asks for a thread above the executor's cap; the others wait for a free one. So an open
      // file costs at most one thread beyond the cap, whatever `workers` says.
      start->urgent = running_ == 0;
      ++running_;
      starts_.push_back(start);
    }
    Error err = Executor::Default().Submit(
        [this, w, start] {
          {
            std::lock_guard sl(start->mu);
            if (start->given_up) return;  // the handle closed first; it is not touched
            start->started = true;
          }
          w->run();
          std::lock_guard lock(workersMu_);
          --running_;
          workersCv_.notify_all();
        },
        start->urgent);
    if (err) {
      fs::Errorf(String(), "failed to start a download worker: %v", err);
      std::lock_guard lock(workersMu_);
      --running_;
      starts_.pop_back();
      break;
    }
    ++now;
  }
  {
    std::lock_guard lock(workersMu_);
    workers_ = now;
  }
  if (before != 0) fs::Debugf(String(), "scale workers to %v", desired);
}

void Handle::confirmExternalReading() {
  PlexConnectorPtr plex = cfs_->plexConnector();
  if (Workers() > 1 || !plex || !plex->isConfigured()) return;
  if (plex->isPlaying(*cachedObject_)) {
    fs::Infof(String(), "confirmed reading by external reader");
    scaleWorkers(totalWorkers_);
  }
}

void Handle::queueOffset(int64_t offset) {
  std::lock_guard lock(queueMu_);
  if (offset == preloadOffset_) return;
  if (UseMemory) memory_->CleanChunksByNeed(offset);
  confirmExternalReading();
  preloadOffset_ = offset;
  for (auto it = seenOffsets_.begin(); it != seenOffsets_.end() && it->first < offset; ++it) it->second = false;
  const int n = Workers();
  const int64_t sz = size();
  for (int i = 0; i < n; ++i) {
    const int64_t o = offset + static_cast<int64_t>(i) * chunkSize_;
    if (o < 0 || o >= sz) continue;
    bool& seen = seenOffsets_[o];
    if (seen) continue;
    seen = true;
    {
      std::lock_guard wl(workersMu_);
      failed_.erase(o);  // queued again: its download gets new tries
    }
    if (!preloadQueue_.Send(o)) break;
  }
}

void Handle::chunkStored() {
  std::lock_guard lock(workersMu_);
  ++storedGen_;
  workersCv_.notify_all();
}

void Handle::chunkFailed(int64_t offset) {
  std::lock_guard lock(workersMu_);
  failed_.insert(offset);
  ++storedGen_;
  workersCv_.notify_all();
}

Result<ChunkData> Handle::getChunk(int64_t pos, size_t* in_chunk_out) {
  const int64_t in_chunk = pos % chunkSize_;
  const int64_t start = pos - in_chunk;
  queueOffset(start);

  ChunkData data;
  if (UseMemory) {
    if (Result<ChunkData> c = memory_->GetChunk(*cachedObject_, start); c.ok()) data = *c;
  }
  if (!data) {
    std::shared_ptr<Persistent> store = cfs_->CacheStore();
    // The waits between tries end early when a worker stores a chunk; the total wait stays
    // read_retries × 8 × 500 ms, cut short once the chunk's download has given up.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(500) * (static_cast<int64_t>(readRetries_) * 8);
    for (int attempt = 0;; ++attempt) {
      uint64_t gen;
      {
        std::lock_guard lock(workersMu_);
        gen = storedGen_;
      }
      if (UseMemory) {
        if (Result<ChunkData> c = memory_->GetChunk(*cachedObject_, start); c.ok()) {
          data = *c;
          break;
        }
      }
      if (Result<ChunkData> c = store->GetChunk(*cachedObject_, start); c.ok()) {
        data = *c;
        break;
      }
      fs::Debugf(String(), "%v: chunk retry storage: %v", start, attempt);
      std::unique_lock lock(workersMu_);
      if (failed_.contains(start) || running_ == 0) break;
      if (!workersCv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)),
                                 [&] { return storedGen_ != gen || running_ == 0; })) {
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
    }
  }
  if (!data || data->empty()) {
    if (Workers() == 0) {
      fs::Errorf(String(), "out of workers");
      return io::ErrUnexpectedEOF();
    }
    return errors::Errorf("chunk not found %v", start);
  }
  if (in_chunk > static_cast<int64_t>(data->size())) {
    fs::Errorf(String(),
               "unexpected conditions during reading. current position: %v, current chunk position: %v, current chunk "
               "size: %v, offset: %v, chunk size: %v, file size: %v",
               pos, start, data->size(), in_chunk, chunkSize_, size());
    return io::ErrUnexpectedEOF();
  }
  *in_chunk_out = static_cast<size_t>(in_chunk);
  return data;
}

io::IoResult Handle::Read(std::span<std::byte> p) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, errors::New("file already closed")};
  const int64_t sz = size();
  if (offset_ >= sz) return {0, io::ErrEOF()};
  if (p.empty()) return {0, Error()};
  size_t in_chunk = 0;
  Result<ChunkData> c = ChunkData();
  const int64_t start = offset_ - offset_ % chunkSize_;
  if (cur_ && curStart_ == start) {
    // The chunk of the last read: no lookup (without the memory store that would read its file
    // again for every call).
    queueOffset(start);
    in_chunk = static_cast<size_t>(offset_ - start);
    c = cur_;
  } else {
    c = getChunk(offset_, &in_chunk);
    if (c.ok()) {
      cur_ = *c;
      curStart_ = start;
    }
  }
  if (!c.ok()) {
    // A chunk that cannot be had is the reader's error, never the end of the file: a cut-short
    // file must not read as whole.
    if (!IsEOF(c.error())) fs::Errorf(String(), "(%v/%v) error (%v) response", offset_, sz, c.error());
    return {0, c.error()};
  }
  const ChunkData& data = *c;
  if (in_chunk >= data->size()) return {0, io::ErrUnexpectedEOF()};
  const size_t n = std::min(p.size(), data->size() - in_chunk);
  std::memcpy(p.data(), data->data() + in_chunk, n);
  offset_ += static_cast<int64_t>(n);
  return {n, Error()};
}

Result<int64_t> Handle::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mu_);
  if (closed_) return errors::New("file already closed");
  Error err;
  int64_t base = 0;
  switch (whence) {
    case io::kSeekStart:
      base = 0;
      break;
    case io::kSeekCurrent:
      base = offset_;
      break;
    case io::kSeekEnd:
      base = size();
      break;
    default:
      err = errors::Errorf("cache: unimplemented seek whence %v", whence);
  }
  if (!err) {
    int64_t next = 0;
    if (__builtin_add_overflow(base, offset, &next) || next < 0) {
      err = errors::New("invalid seek position");
    } else if (whence == io::kSeekStart) {
      fs::Debugf(String(), "moving offset set from %v to %v", offset_, next);
      offset_ = next;
    } else if (whence == io::kSeekCurrent) {
      fs::Debugf(String(), "moving offset cur from %v to %v", offset_, next);
      offset_ = next;
    } else {
      fs::Debugf(String(), "moving offset end (%v) from %v to %v", base, offset_, next);
      offset_ = next;
    }
  }
  int64_t chunk_start = offset_ - offset_ % chunkSize_;
  if (chunk_start >= chunkSize_) chunk_start -= chunkSize_;
  queueOffset(chunk_start);
  if (err) return err;
  return offset_;
}

Error Handle::Close() {
  std::lock_guard lock(mu_);
  return closeLocked();
}

Error Handle::closeLocked() {
  if (closed_) return errors::New("file already closed");
  preloadQueue_.Close();
  closed_ = true;
  {
    std::unique_lock lock(workersMu_);
    // Workers still waiting for a thread are given up (the urgent one always has or gets one and
    // downloads what is queued), so that a close never waits for the executor's queue.
    for (const auto& start : starts_) {
      std::lock_guard sl(start->mu);
      if (!start->started && !start->urgent && !start->given_up) {
        start->given_up = true;
        --running_;
      }
    }
    starts_.clear();
    workersCv_.wait(lock, [&] { return running_ == 0; });
    workers_ = 0;
  }
  memory_->Connect(std::chrono::nanoseconds(0)).Ignore();
  cur_.reset();
  fs::Debugf(String(), "cache reader closed %v", offset_);
  return Error();
}

}  // namespace zorvex::backend::cache
