#include "fs/accounting/accounting.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "fs/accounting/token_bucket.h"
#include "fs/accounting/transfermap.h"
#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/sizesuffix.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::accounting {

namespace {
constexpr int64_t kMiB = 1024 * 1024;
}  // namespace

Error ErrorMaxTransferLimit() {
  static const Error* e =
      new Error(fserrors::FatalError(errors::New("Max transfer limit reached as set by --max-transfer")));
  return *e;
}

std::pair<std::shared_ptr<io::Reader>, WrapFn> UnWrap(std::shared_ptr<io::Reader> in) {
  if (auto acc = std::dynamic_pointer_cast<Accounter>(in)) {
    return {acc->OldStream(), [acc](std::shared_ptr<io::Reader> r) { return acc->WrapStream(std::move(r)); }};
  }
  return {std::move(in), [](std::shared_ptr<io::Reader> r) { return r; }};
}

int readAheadBuffers(int64_t size, int64_t buffer_size) {
  int64_t n = (size >= 0 && size < buffer_size) ? size / kMiB : buffer_size / kMiB;
  if (n < 0) return 0;
  return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

double speedAverage::update(double rate) {
  if (n_ < kSteps) n_++;
  avg_ = ((n_ - 1) * avg_ + rate) / n_;
  return avg_;
}

// ---- Account ----

Account::Account(Key, StatsInfoPtr stats, std::shared_ptr<io::ReadCloser> in, int64_t size, std::string name)
    : stats_(std::move(stats)),
      size_(size),
      name_(std::move(name)),
      orig_in_(std::move(in)),
      in_(orig_in_),
      close_(orig_in_.get()),
      max_(fs::GetConfig()->MaxTransfer),
      lp_time_(Clock::now()) {}

// The averaging of every Account: one call on the executor's timer steps each running Account once
// a second, counted from the moment it started, until it is done. A timer of its own for each
// transfer would cost more than the whole copy of a small file.
class averageTicker {
 public:
  using Clock = Account::Clock;

  // Never destroyed: Accounts may be released while the process exits.
  static averageTicker& Get() {
    static averageTicker* ticker = new averageTicker;
    return *ticker;
  }

  void Add(Account* a) {
    std::lock_guard<std::mutex> l(mu_);
    due_[a] = Clock::now() + std::chrono::seconds(1);
    armLocked();
  }

  // After it returns no step of a runs any more.
  void Remove(Account* a) {
    std::lock_guard<std::mutex> l(mu_);
    due_.erase(a);
  }

 private:
  // Under mu_: the call at the earliest step due, unless one is armed for then or sooner.
  void armLocked() {
    if (due_.empty()) return;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [a, t] : due_) next = std::min(next, t);
    if (armed_ && armed_at_ <= next) return;
    armed_ = true;
    armed_at_ = next;
    timer_ = Executor::Default().After(next, [this] { fire(); });
    if (!timer_) armed_ = false;  // no timer: the averages stay as they are
  }

  void fire() {
    std::lock_guard<std::mutex> l(mu_);
    armed_ = false;
    const auto now = Clock::now();
    for (auto& [a, t] : due_) {
      if (t > now) continue;
      // Under mu_, so that Remove waits for a step in progress.
      a->averageStep(now);
      t += std::chrono::seconds(1);
      // Like a ticker, skip the ticks that were missed rather than firing them all at once.
      if (t < now) t = now + std::chrono::seconds(1);
    }
    armLocked();
  }

  std::mutex mu_;
  std::map<Account*, Clock::time_point> due_;  // the next step of each running Account
  bool armed_ = false;
  Clock::time_point armed_at_{};
  Executor::Timer timer_;
};

// Stop the averaging before the members it reads go away.
Account::~Account() { averageTicker::Get().Remove(this); }

AccountPtr newAccountSizeName(StatsInfoPtr stats, std::shared_ptr<io::ReadCloser> in, int64_t size,
                              std::string name) {
  auto acc = std::make_shared<Account>(Account::Key{}, stats, std::move(in), size, std::move(name));
  averageTicker::Get().Add(acc.get());
  stats->in_progress().set(acc->name_, acc);
  return acc;
}

void Account::averageStep(Clock::time_point t) {
  std::lock_guard<std::mutex> l(statmu_);
  const double seconds = std::chrono::duration<double>(t - lp_time_).count();
  const double rate = seconds > 0 ? static_cast<double>(lp_bytes_) / seconds : 0;
  avg_.update(rate);
  lp_bytes_ = 0;
  lp_time_ = t;
}

void Account::averageTickForTest(Clock::duration since_last) {
  Clock::time_point t;
  {
    std::lock_guard<std::mutex> l(statmu_);
    t = lp_time_ + since_last;
  }
  averageStep(t);
}

void Account::applyBufferLocked() {
  with_buf_ = true;
  buf_pending_ = true;
}

void Account::ensureBufferLocked() {
  if (!buf_pending_) return;
  buf_pending_ = false;
  const int buffers = readAheadBuffers(size_, fs::GetConfig()->BufferSize);
  if (buffers <= 0) return;
  auto r = asyncreader::New(orig_in_.get(), buffers);
  if (!r.ok()) {
    fs::Errorf(name_, "Failed to make buffer: %v", r.error());
    return;
  }
  // The read-ahead reader reads from the source on a thread of its own: whoever still holds it
  // (through OldStream or GetAsyncReader) keeps the source alive with it.
  async_ = std::shared_ptr<asyncreader::AsyncReader>(
      std::move(r).value().release(), [src = orig_in_](asyncreader::AsyncReader* a) { delete a; });
  in_ = async_;
  close_ = async_.get();
}

void Account::stopBufferingLocked() {
  ensureBufferLocked();
  if (async_) async_->Abandon();
}

AccountPtr Account::WithBuffer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    applyBufferLocked();
  }
  return shared_from_this();
}

std::shared_ptr<io::ReadCloser> Account::GetReader() {
  std::lock_guard<std::mutex> l(mu_);
  return orig_in_;
}

std::shared_ptr<asyncreader::AsyncReader> Account::GetAsyncReader() {
  std::lock_guard<std::mutex> l(mu_);
  ensureBufferLocked();
  return async_;
}

void Account::StopBuffering() {
  std::lock_guard<std::mutex> l(mu_);
  stopBufferingLocked();
}

void Account::UpdateReader(std::shared_ptr<io::ReadCloser> in) {
  std::shared_ptr<asyncreader::AsyncReader> old_async;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (with_buf_ && async_) async_->Abandon();
    old_async = std::move(async_);
    buf_pending_ = false;
    orig_in_ = std::move(in);
    in_ = orig_in_;
    close_ = orig_in_.get();
    closed_ = false;
    if (with_buf_) applyBufferLocked();
  }
  old_async.reset();
}

Error Account::checkLimit() {
  std::lock_guard<std::mutex> l(statmu_);
  if (max_ >= 0 && stats_->GetBytes() >= max_) return ErrorMaxTransferLimit();
  if (start_ == Clock::time_point{}) start_ = Clock::now();
  return Error();
}

void Account::accountBytes(int64_t n) {
  {
    std::lock_guard<std::mutex> l(statmu_);
    lp_bytes_ += n;
    bytes_ += n;
  }
  stats_->Bytes(n);
  limitBandwidth(n);
}

io::IoResult Account::readFrom(io::Reader& r, std::span<std::byte> p) {
  if (Error err = checkLimit()) return {0, std::move(err)};
  io::IoResult res = r.Read(p);
  accountBytes(static_cast<int64_t>(res.n));
  return res;
}

io::IoResult Account::Read(std::span<std::byte> p) {
  std::lock_guard<std::mutex> l(mu_);
  ensureBufferLocked();
  if (!in_) return {0, errors::New("accounting: no stream to read")};
  return readFrom(*in_, p);
}

namespace {

// Counts each piece into the Account before handing it on.
class countingWriter final : public io::Writer {
 public:
  countingWriter(Account& acc, io::Writer& w) : acc_(acc), w_(w) {}
  io::IoResult Write(std::span<const std::byte> p) override {
    if (Error err = acc_.AccountRead(static_cast<int64_t>(p.size()))) return {0, std::move(err)};
    return w_.Write(p);
  }

 private:
  Account& acc_;
  io::Writer& w_;
};

}  // namespace

bool Account::CanWriteTo() {
  std::lock_guard<std::mutex> l(mu_);
  ensureBufferLocked();
  return in_ && io::AsWriterTo(*in_) != nullptr;
}

io::WriteToResult Account::WriteTo(io::Writer& w) {
  std::shared_ptr<io::Reader> in;
  {
    std::lock_guard<std::mutex> l(mu_);
    ensureBufferLocked();
    in = in_;
  }
  if (!in) return {0, errors::New("accounting: no stream to read")};
  io::WriterTo* wt = io::AsWriterTo(*in);
  if (wt == nullptr) return {0, errors::New("accounting: the stream cannot write itself out")};
  countingWriter counted(*this, w);
  return wt->WriteTo(counted);
}

Error Account::AccountRead(int64_t n) {
  // Not under mu_: the read-ahead reader's WriteTo calls this (through countingWriter) with its
  // own lock held, and Close takes mu_ and then that lock. The counting is under statmu_.
  ZX_RETURN_IF_ERROR(checkLimit());
  accountBytes(n);
  return Error();
}

io::FileSource* Account::fileSourceLocked() {
  if (closed_ || async_ != nullptr || orig_in_ == nullptr || in_.get() != orig_in_.get()) return nullptr;
  return dynamic_cast<io::FileSource*>(orig_in_.get());
}

int Account::SourceFd() {
  std::lock_guard<std::mutex> l(mu_);
  io::FileSource* f = fileSourceLocked();
  return f == nullptr ? -1 : f->SourceFd();
}

Result<int64_t> Account::BeginMove(int64_t want) {
  std::lock_guard<std::mutex> l(mu_);
  io::FileSource* f = fileSourceLocked();
  if (f == nullptr) return errors::New("accounting: no file to move bytes from");
  ZX_RETURN_IF_ERROR(checkLimit());
  // Under a limit the pieces are no bigger than reads: the transfer limit is passed by no more
  // than a read would pass it, and the bandwidth limiter paces them as finely.
  if (want > kMiB && (max_ >= 0 || BwLimitBytesPerSecond() > 0)) want = kMiB;
  return f->BeginMove(want);
}

void Account::Moved(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (io::FileSource* f = fileSourceLocked()) f->Moved(n);
  accountBytes(n);
}

Error Account::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Error();
  closed_ = true;
  // A read-ahead never made has nothing to close but the source.
  buf_pending_ = false;
  if (close_ == nullptr) return Error();
  return close_->Close();
}

void Account::Done() {
  std::lock_guard<std::mutex> l(mu_);
  averageTicker::Get().Remove(this);
  stats_->in_progress().clear(name_);
}

std::shared_ptr<io::Reader> Account::OldStream() {
  std::lock_guard<std::mutex> l(mu_);
  ensureBufferLocked();
  return in_;
}

void Account::SetStream(std::shared_ptr<io::Reader> in) {
  std::lock_guard<std::mutex> l(mu_);
  ensureBufferLocked();
  in_ = std::move(in);
}

std::shared_ptr<io::Reader> Account::WrapStream(std::shared_ptr<io::Reader> in) {
  return std::make_shared<accountStream>(shared_from_this(), std::move(in));
}

std::pair<int64_t, int64_t> Account::progress() const {
  std::lock_guard<std::mutex> l(statmu_);
  return {bytes_, size_};
}

std::pair<double, double> Account::speed() const {
  std::lock_guard<std::mutex> l(statmu_);
  if (bytes_ == 0) return {0, 0};
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const double since_start = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
  return {since_start, avg_.value()};
}

Eta Account::eta() const {
  std::lock_guard<std::mutex> l(statmu_);
  return accounting::eta(bytes_, size_, avg_.value());
}

std::string Account::String() const {
  const auto [bytes, size] = progress();
  const double avg = speed().second;
  const Eta e = eta();
  const std::string to_go = !e.ok ? "-" : DurationString(std::chrono::duration_cast<Nanoseconds>(e.left));
  const double shown = fs::GetConfig()->DataRateUnit == "bits" ? avg * 8 : avg;
  const int64_t pct = size <= 0 ? 0 : static_cast<int64_t>(100 * static_cast<double>(bytes) / static_cast<double>(size));
  const int width = fs::GetConfig()->StatsFileNameLength;
  return gofmt::Sprintf("%*s:%3d%% /%s, %s/s, %s", width, shortenName(name_, width), pct,
                        fs::SizeSuffix(size).String(), fs::SizeSuffix(static_cast<int64_t>(shown)).String(), to_go);
}

rc::Params Account::RemoteStats() const {
  const auto [bytes, size] = progress();
  const auto [cur, avg] = speed();
  const Eta e = eta();
  rc::Params out;
  out["bytes"] = bytes;
  out["size"] = size;
  out["speed"] = cur;
  out["speedAvg"] = avg;
  if (!e.ok) {
    out["eta"] = nullptr;
  } else if (e.left.count() == 0) {
    out["eta"] = 0;
  } else {
    out["eta"] = static_cast<double>(e.left.count());
  }
  out["name"] = name_;
  out["percentage"] =
      size <= 0 ? int64_t{0} : static_cast<int64_t>(100 * static_cast<double>(bytes) / static_cast<double>(size));
  return out;
}

// ---- accountStream ----

io::IoResult accountStream::Read(std::span<std::byte> p) {
  if (!in_) return {0, errors::New("accounting: no stream to read")};
  return acc_->readFrom(*in_, p);
}

std::shared_ptr<io::Reader> accountStream::WrapStream(std::shared_ptr<io::Reader> in) {
  return std::make_shared<accountStream>(acc_, std::move(in));
}

}  // namespace zorvex::accounting
