#include "fs/accounting/token_bucket.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <mutex>
#include <utility>

#include "fs/accounting/token_bucket_internal.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/executor/executor.h"
#include "lib/context/context.h"

namespace zorvex::accounting {
namespace {

struct State {
  // TokenBucketMu: guards the three fields below; held during every wait.
  std::mutex token_bucket_mu;
  std::unique_ptr<rate::Limiter> token_bucket;
  std::unique_ptr<rate::Limiter> prev_token_bucket;
  bool toggled_off = false;
  // Mirrors whether token_bucket is present, so that reads without a limit take no lock. Written
  // under token_bucket_mu; a read that races with a change of the limit may miss that change.
  std::atomic<bool> present{false};

  // CurrentLimitMu: guards current_limit; taken before token_bucket_mu.
  std::mutex current_limit_mu;
  fs::BwTimeSlot current_limit;

  std::atomic<bool> signal_started{false};
  std::atomic<bool> ticker_started{false};
  // The minute steps of the timetable and the SIGUSR2 reader; they live as long as the process.
  Ticker ticker;
  Executor::Service signal_reader;
};

State& S() {
  static State* s = new State();
  return *s;
}

// Under token_bucket_mu.
void UpdatePresentLocked(State& s) { s.present.store(s.token_bucket != nullptr, std::memory_order_release); }

// The SIGUSR2 subscription: a queue of one signal. The handler posts the semaphore only when no
// signal is pending, so a signal that arrives while one is queued is dropped.
sem_t g_signal_sem;
std::atomic<bool> g_signal_pending{false};

extern "C" void OnSigusr2(int) {
  if (!g_signal_pending.exchange(true)) sem_post(&g_signal_sem);
}

void SignalLoop() {
  for (;;) {
    if (sem_wait(&g_signal_sem) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    g_signal_pending.store(false);
    toggleBwLimit();
  }
}

}  // namespace

std::unique_ptr<rate::Limiter> newTokenBucket(fs::SizeSuffix bandwidth) {
  auto tb = std::make_unique<rate::Limiter>(static_cast<double>(bandwidth.value()), kMaxBurstSize);
  // The bucket starts full; taking all of it makes the first bytes wait too.
  if (Error err = tb->WaitN(Context::Background(), kMaxBurstSize)) {
    fs::Errorf(nullptr, "Failed to empty token bucket: %v", err);
  }
  return tb;
}

void StartTokenBucket() {
  State& s = S();
  std::lock_guard<std::mutex> cl(s.current_limit_mu);
  s.current_limit = fs::GetConfig()->BwLimit.LimitAt(Time::Now());
  const fs::SizeSuffix bandwidth = s.current_limit.Bandwidth;
  if (bandwidth <= 0) return;
  {
    std::lock_guard<std::mutex> l(s.token_bucket_mu);
    s.token_bucket = newTokenBucket(bandwidth);
    UpdatePresentLocked(s);
  }
  fs::Infof(nullptr, "Starting bandwidth limiter at %vBytes/s", bandwidth);
  startSignalHandler();
}

void tokenTickerStep(const Time& now) {
  State& s = S();
  const fs::BwTimeSlot slot = fs::GetConfig()->BwLimit.LimitAt(now);
  std::lock_guard<std::mutex> cl(s.current_limit_mu);
  if (slot.Bandwidth == s.current_limit.Bandwidth) return;
  std::lock_guard<std::mutex> l(s.token_bucket_mu);
  std::unique_ptr<rate::Limiter>& target = s.toggled_off ? s.prev_token_bucket : s.token_bucket;
  if (slot.Bandwidth > 0) {
    target = newTokenBucket(slot.Bandwidth);
    if (s.toggled_off) {
      fs::Logf(nullptr, "Scheduled bandwidth change. Limit will be set to %vBytes/s when toggled on again.",
               slot.Bandwidth);
    } else {
      fs::Logf(nullptr, "Scheduled bandwidth change. Limit set to %vBytes/s", slot.Bandwidth);
    }
  } else {
    target.reset();
    fs::Logf(nullptr, "Scheduled bandwidth change. Bandwidth limits disabled");
  }
  UpdatePresentLocked(s);
  s.current_limit = slot;
}

void StartTokenTicker() {
  if (fs::GetConfig()->BwLimit.slots.size() <= 1) return;
  State& s = S();
  if (s.ticker_started.exchange(true)) return;
  if (!s.ticker.Start(std::chrono::minutes(1), [] { tokenTickerStep(Time::Now()); })) {
    s.ticker_started.store(false);
    fs::Errorf(nullptr, "Failed to start the bandwidth timetable");
  }
}

void SetBwLimit(fs::SizeSuffix bandwidth) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.token_bucket_mu);
  if (bandwidth > 0) {
    s.token_bucket = newTokenBucket(bandwidth);
    fs::Logf(nullptr, "Bandwidth limit set to %v", bandwidth);
  } else {
    s.token_bucket.reset();
    fs::Logf(nullptr, "Bandwidth limit reset to unlimited");
  }
  UpdatePresentLocked(s);
}

int64_t BwLimitBytesPerSecond() {
  State& s = S();
  std::lock_guard<std::mutex> l(s.token_bucket_mu);
  if (!s.token_bucket) return -1;
  return static_cast<int64_t>(s.token_bucket->limit());
}

void limitBandwidth(int64_t n) {
  State& s = S();
  if (!s.present.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> l(s.token_bucket_mu);
  if (!s.token_bucket) return;
  const int tokens = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  if (Error err = s.token_bucket->WaitN(Context::Background(), tokens)) {
    fs::Errorf(nullptr, "Token bucket error: %v", err);
  }
}

void toggleBwLimit() {
  State& s = S();
  bool enabled;
  {
    std::lock_guard<std::mutex> l(s.token_bucket_mu);
    s.toggled_off = !s.toggled_off;
    std::swap(s.token_bucket, s.prev_token_bucket);
    UpdatePresentLocked(s);
    enabled = s.token_bucket != nullptr;
  }
  fs::Logf(nullptr, "Bandwidth limit %s by user", enabled ? "enabled" : "disabled");
}

void startSignalHandler() {
  State& s = S();
  if (s.signal_started.exchange(true)) return;
  sem_init(&g_signal_sem, 0, 0);
  // Never stopped: it waits on the semaphore until the process ends.
  auto reader = Executor::Default().StartService("zx-sigusr2", [](std::stop_token) { SignalLoop(); });
  if (!reader.ok()) {
    s.signal_started.store(false);
    fs::Errorf(nullptr, "Failed to start the bandwidth toggle: %v", reader.error());
    return;
  }
  s.signal_reader = std::move(*reader);
  struct sigaction sa = {};
  sa.sa_handler = OnSigusr2;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, nullptr);
}

TokenBucketStateForTest TokenBucketStateGetForTest() {
  State& s = S();
  TokenBucketStateForTest out;
  {
    std::lock_guard<std::mutex> cl(s.current_limit_mu);
    out.current_limit = s.current_limit;
  }
  std::lock_guard<std::mutex> l(s.token_bucket_mu);
  out.rate = s.token_bucket ? s.token_bucket->limit() : -1;
  out.prev_rate = s.prev_token_bucket ? s.prev_token_bucket->limit() : -1;
  out.toggled_off = s.toggled_off;
  out.signal_handler_started = s.signal_started.load();
  out.ticker_started = s.ticker_started.load();
  return out;
}

void TokenBucketResetForTest() {
  State& s = S();
  std::lock_guard<std::mutex> cl(s.current_limit_mu);
  std::lock_guard<std::mutex> l(s.token_bucket_mu);
  s.token_bucket.reset();
  s.prev_token_bucket.reset();
  s.toggled_off = false;
  UpdatePresentLocked(s);
  s.current_limit = fs::BwTimeSlot{};
}

}  // namespace zorvex::accounting
