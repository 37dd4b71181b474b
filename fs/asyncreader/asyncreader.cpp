#include "fs/asyncreader/asyncreader.h"

#include <algorithm>
#include <cstring>

#include "fs/config_info.h"
#include "lib/readers/readers.h"

namespace zorvex::asyncreader {

namespace {

// How long the consumer looks for the next buffer before it sleeps: twice its last wait, within
// these bounds, or not at all after a wait longer than the upper one.
constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(20);
constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(250);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Error ErrorStreamAbandoned() {
  static const Error* e = new Error(errors::New("stream abandoned"));
  return *e;
}

pool::Pool& BufferPool() {
  static pool::Pool* p =
      new pool::Pool(kBufferCacheFlushTime, kBufferSize, kBufferCacheSize, fs::GetConfig()->UseMmap);
  return *p;
}

void AsyncReader::SlotQueue::Push(int slot) {
  slots_[static_cast<size_t>((head_ + count_) % static_cast<int>(slots_.size()))] = slot;
  ++count_;
}

int AsyncReader::SlotQueue::Pop() {
  int slot = slots_[static_cast<size_t>(head_)];
  head_ = (head_ + 1) % static_cast<int>(slots_.size());
  --count_;
  return slot;
}

Result<std::unique_ptr<AsyncReader>> New(io::ReadCloser* in, int buffers) {
  if (buffers <= 0) return errors::New("number of buffers too small");
  if (in == nullptr) return errors::New("nil reader supplied");
  std::unique_ptr<AsyncReader> r(new AsyncReader(in, buffers));
  std::unique_lock<std::mutex> l(r->q_mu_);
  if (Error err = r->KickLocked(l)) return err;
  return r;
}

AsyncReader::AsyncReader(io::ReadCloser* in, int buffers)
    : in_(in),
      buffers_(buffers),
      slots_(static_cast<size_t>(buffers)),
      ready_(buffers),
      tokens_(buffers),
      out_len_(static_cast<size_t>(buffers)) {
  held_.reserve(static_cast<size_t>(buffers));
  for (int i = 0; i < buffers; ++i) tokens_.Push(i);
}

AsyncReader::~AsyncReader() { Abandon(); }

size_t AsyncReader::NextLenLocked() const { return std::min(next_size_, kBufferSize); }

bool AsyncReader::MayFillLocked() const {
  if (exit_ || ready_closed_ || tokens_.Empty()) return false;
  // The bytes ahead of the consumer: those queued and those of the buffer it is in.
  const size_t ahead = ready_bytes_ + out_bytes_;
  return ahead == 0 || ahead + NextLenLocked() <= window_;
}

Error AsyncReader::KickLocked(std::unique_lock<std::mutex>& l) {
  if (filling_ || !MayFillLocked()) return Error();
  filling_ = true;
  l.unlock();
  // Urgent: the consumer may be waiting for this fill, so it never queues behind other tasks.
  Error err = Executor::Default().Submit([this] { ReadAhead(); }, /*urgent=*/true);
  l.lock();
  if (err) {
    filling_ = false;
    start_err_ = err;
    ready_closed_ = true;
    ready_hint_.store(true, std::memory_order_release);
    ready_cv_.notify_all();
    token_cv_.notify_all();
  }
  return err;
}

void AsyncReader::ReadAhead() {
  std::unique_lock<std::mutex> l(q_mu_);
  while (MayFillLocked()) {
    const int slot = tokens_.Pop();
    const size_t len = NextLenLocked();
    if (next_size_ < kBufferSize) next_size_ *= 2;
    l.unlock();
    Buffer& b = slots_[static_cast<size_t>(slot)];
    b.storage = BufferPool().Get();
    io::IoResult r = readers::ReadFill(*in_, b.storage.first(len));
    b.len = r.n;
    b.offset = 0;
    b.err = r.err;
    l.lock();
    ready_.Push(slot);
    ready_bytes_ += b.len;
    if (r.err) ready_closed_ = true;
    ready_hint_.store(true, std::memory_order_release);
    ready_cv_.notify_all();
  }
  filling_ = false;
  // Abandon waits for this under the lock; nothing of this reader is touched after it.
  token_cv_.notify_all();
}

void AsyncReader::ReleaseStorage(int slot) {
  Buffer& b = slots_[static_cast<size_t>(slot)];
  if (!b.storage.empty()) BufferPool().Put(b.storage);
  b.storage = {};
  b.len = 0;
  b.offset = 0;
}

void AsyncReader::ReturnToken(int slot) {
  std::unique_lock<std::mutex> l(q_mu_);
  out_bytes_ -= std::exchange(out_len_[static_cast<size_t>(slot)], 0);
  tokens_.Push(slot);
  KickLocked(l).Ignore();  // a failed start ends the stream with its error (start_err_)
}

Error AsyncReader::FillLocked() {
  if (cur_ >= 0 && !slots_[static_cast<size_t>(cur_)].IsEmpty()) return Error();
  if (cur_ >= 0) {
    ReleaseStorage(cur_);
    ReturnToken(cur_);
    cur_ = -1;
  }
  // A fast source has the next buffer ready within microseconds: looking for it a moment before
  // sleeping spares both threads a wake-up through the kernel for every buffer. How long is
  // learnt from the last waits, and a slow source (a network stream) is not looked for at all.
  if (!ready_hint_.load(std::memory_order_acquire)) {
    {
      // The consumer waits for the read-ahead: it takes the bytes faster than the source gives
      // them, so one more buffer may be read ahead. Not in the soft start, whose buffers are small
      // and come quickly; a consumer that stops taking bytes never widens the window.
      std::lock_guard<std::mutex> g(q_mu_);
      if (!ready_closed_ && ready_.Empty() && next_size_ >= kBufferSize) {
        window_ = std::min({window_ + kBufferSize, static_cast<size_t>(buffers_) * kBufferSize,
                            std::max(window_, kBufferSize + static_cast<size_t>(taken_ / 4))});
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + spin_;
    for (int i = 1; !ready_hint_.load(std::memory_order_acquire); ++i) {
      CpuRelax();
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    {
      std::unique_lock<std::mutex> l(q_mu_);
      ready_cv_.wait(l, [&] { return ready_closed_ || !ready_.Empty(); });
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    spin_ = waited > kMaxSpin ? std::chrono::nanoseconds(0)
                              : std::clamp<std::chrono::nanoseconds>(2 * waited, kMinSpin, kMaxSpin);
  }
  std::unique_lock<std::mutex> l(q_mu_);
  ready_cv_.wait(l, [&] { return ready_closed_ || !ready_.Empty(); });
  if (ready_.Empty()) return err_ ? err_ : start_err_ ? start_err_ : ErrorStreamAbandoned();
  PopLocked(l);
  return Error();
}

void AsyncReader::PopLocked(std::unique_lock<std::mutex>& l) {
  cur_ = ready_.Pop();
  const size_t len = slots_[static_cast<size_t>(cur_)].len;
  ready_bytes_ -= len;
  out_bytes_ += len;
  out_len_[static_cast<size_t>(cur_)] = len;
  taken_ += len;
  ready_hint_.store(ready_closed_ || !ready_.Empty(), std::memory_order_relaxed);
  KickLocked(l).Ignore();
}

io::IoResult AsyncReader::Read(std::span<std::byte> p) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error err = FillLocked(); err) return {0, err};
  Buffer& b = slots_[static_cast<size_t>(cur_)];
  std::span<std::byte> src = b.Unconsumed();
  size_t n = std::min(p.size(), src.size());
  std::memcpy(p.data(), src.data(), n);
  b.offset += n;
  if (b.IsEmpty()) {
    err_ = b.err;
    return {n, b.err};
  }
  return {n, Error()};
}

WriteToResult AsyncReader::WriteTo(io::Writer& w) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t total = 0;
  for (;;) {
    if (Error err = FillLocked(); err) return {total, err};
    Buffer& b = slots_[static_cast<size_t>(cur_)];
    std::span<std::byte> src = b.Unconsumed();
    if (!src.empty()) {
      io::IoResult wr = w.Write(src);
      size_t written = std::min(wr.n, src.size());
      b.offset += written;
      total += static_cast<int64_t>(written);
      if (wr.err) return {total, wr.err};
      if (written < src.size()) return {total, io::ErrShortWrite()};
    }
    if (b.err) {
      err_ = b.err;
      return {total, b.err};
    }
  }
}

bool AsyncReader::SkipBytes(int64_t n) {
  bool ok;
  {
    std::lock_guard<std::mutex> l(mu_);
    ok = SkipLocked(n);
  }
  if (!ok) Abandon();
  return ok;
}

bool AsyncReader::SkipLocked(int64_t n) {
  if (err_) return false;
  if (n < 0) {
    if (cur_ >= 0) {
      Buffer& b = slots_[static_cast<size_t>(cur_)];
      if (static_cast<int64_t>(b.offset) + n >= 0) {
        b.offset -= static_cast<size_t>(-n);
        return true;
      }
    }
    return false;
  }
  {
    std::lock_guard<std::mutex> l(q_mu_);
    if (static_cast<uint64_t>(n) >= static_cast<uint64_t>(ready_.Size() + 1) * kBufferSize) return false;
  }
  // The permissions of buffers skipped over are returned only when the skip succeeds: on failure
  // the read-ahead is abandoned and nothing more is filled.
  held_.clear();
  auto remaining = static_cast<size_t>(n);
  for (;;) {
    if (cur_ < 0 || slots_[static_cast<size_t>(cur_)].IsEmpty()) {
      if (cur_ >= 0) {
        ReleaseStorage(cur_);
        held_.push_back(cur_);
        cur_ = -1;
      }
      std::unique_lock<std::mutex> l(q_mu_);
      if (ready_.Empty()) return false;
      PopLocked(l);
    }
    Buffer& b = slots_[static_cast<size_t>(cur_)];
    size_t k = std::min(remaining, b.len - b.offset);
    b.offset += k;
    remaining -= k;
    if (remaining == 0) {
      for (int slot : held_) ReturnToken(slot);
      held_.clear();
      if (b.IsEmpty() && b.err) err_ = b.err;
      return true;
    }
    if (b.err) {
      err_ = b.err;
      return false;
    }
  }
}

void AsyncReader::Abandon() {
  std::lock_guard<std::mutex> al(abandon_mu_);
  if (abandoned_) return;
  abandoned_ = true;
  {
    // Waits for a fill in progress, which waits for a source read in progress to return.
    std::unique_lock<std::mutex> l(q_mu_);
    exit_ = true;
    token_cv_.wait(l, [&] { return !filling_; });
    ready_closed_ = true;  // a consumer waiting for a buffer gets what is there, or the end
    ready_hint_.store(true, std::memory_order_release);
  }
  ready_cv_.notify_all();

  std::lock_guard<std::mutex> l(mu_);
  if (cur_ >= 0) {
    ReleaseStorage(cur_);
    cur_ = -1;
  }
  std::lock_guard<std::mutex> ql(q_mu_);
  while (!ready_.Empty()) ReleaseStorage(ready_.Pop());
  ready_bytes_ = 0;
  out_bytes_ = 0;
}

Error AsyncReader::Close() {
  Abandon();
  if (closed_.exchange(true)) return Error();
  return in_->Close();
}

int AsyncReader::BuffersReadyForTest() {
  std::lock_guard<std::mutex> l(q_mu_);
  return ready_.Size();
}

}  // namespace zorvex::asyncreader
