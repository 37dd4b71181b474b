#pragma once
// Sleep calculators for the pacer, and the "retry after" error that overrides them.
//
// After every try the pacer asks its calculator for the next sleep time (the least gap between the
// starts of two calls) from the pacer's `State`. Four calculators are offered:
//
//   Default           shrinks the sleep towards a minimum while calls succeed, doubles it (up to a
//                     maximum) while they ask to be retried.
//   S3                as Default, but decays to no sleep at all once it falls below the minimum.
//   GoogleDrive       a token bucket of `Burst` events refilled at one per `MinSleep` while calls
//                     succeed; an exponential back-off of 1 s, 2 s, 4 s … 16 s plus up to 1 s of
//                     jitter while they ask to be retried.
//   AmazonCloudDrive  the minimum while calls succeed; a random sleep below 1 s, 2 s, 4 s … 256 s
//                     while they ask to be retried.
//
// Every calculator first looks for a `RetryAfterError` in the last error's chain: when one is found
// the result is the larger of its span and the calculator's minimum, whatever else the state says.
//
// Each calculator is configured by option values (`MinSleep`, `MaxSleep`, `DecayConstant`,
// `Burst`) given to its constructor or to its `Update`; each option type accepts only the
// calculators that have the matching setting, which is checked at compile time:
//
//   auto c = pacer::NewDefault(pacer::MinSleep(10ms), pacer::MaxSleep(2s), pacer::DecayConstant(2));
//
// Spans count nanoseconds in a signed 64-bit integer. Shifts by 64 or more give zero.
//
// Thread-safety: a calculator is not locked. The pacer calls `Calculate` under its own lock, so a
// calculator installed in a pacer must be changed only through the pacer's `ModifyCalculator`.
// The rate limiter of `GoogleDrive` has its own lock. The error functions may be called from any
// thread.
#include <concepts>
#include <memory>
#include <optional>

#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::rate {
class Limiter;
}  // namespace zorvex::rate

namespace zorvex::pacer {

// What the pacer hands its calculator after each try.
struct State {
  // The current least gap between the starts of two calls (before this calculation).
  Nanoseconds SleepTime{0};
  // How many tries in a row have asked for a retry; 0 after a try that did not.
  int ConsecutiveRetries = 0;
  // The error of the last try (may be none).
  Error LastError;
};

// Computes the next sleep time from the pacer's state.
class Calculator {
 public:
  virtual ~Calculator() = default;
  virtual Nanoseconds Calculate(const State& state) = 0;
};

// ---- The retry-after error ----

// err carrying "do not call again before d": the pacer's calculators then sleep at least d (and at
// least their minimum). The message is err's message and err is its cause, so the error classes
// see through it. err must not be empty; an empty err gives an error with an empty message.
Error RetryAfterError(Error err, Nanoseconds d);
// The span of the first RetryAfterError in err's chain of causes; nothing when there is none.
std::optional<Nanoseconds> IsRetryAfter(const Error& err);

// ---- Calculators and their options ----

class Default;
class S3;
class GoogleDrive;
class AmazonCloudDrive;

// The option interfaces: an option for a calculator stores its value into that calculator.
class DefaultOption {
 public:
  virtual void ApplyDefault(Default& c) const = 0;

 protected:
  ~DefaultOption() = default;
};
class S3Option {
 public:
  virtual void ApplyS3(S3& c) const = 0;

 protected:
  ~S3Option() = default;
};
class GoogleDriveOption {
 public:
  virtual void ApplyGoogleDrive(GoogleDrive& c) const = 0;

 protected:
  ~GoogleDriveOption() = default;
};
class AmazonCloudDriveOption {
 public:
  virtual void ApplyAmazonCloudDrive(AmazonCloudDrive& c) const = 0;

 protected:
  ~AmazonCloudDriveOption() = default;
};

// The least sleep time. Accepted by every calculator.
struct MinSleep final : DefaultOption, S3Option, GoogleDriveOption, AmazonCloudDriveOption {
  explicit MinSleep(Nanoseconds v) : value(v) {}
  void ApplyDefault(Default& c) const override;
  void ApplyS3(S3& c) const override;
  void ApplyGoogleDrive(GoogleDrive& c) const override;
  void ApplyAmazonCloudDrive(AmazonCloudDrive& c) const override;
  Nanoseconds value;
};

// The greatest sleep time reached by backing off. Accepted by Default and S3.
struct MaxSleep final : DefaultOption, S3Option {
  explicit MaxSleep(Nanoseconds v) : value(v) {}
  void ApplyDefault(Default& c) const override;
  void ApplyS3(S3& c) const override;
  Nanoseconds value;
};

// How fast the sleep decays on success: each success keeps (2^d - 1) / 2^d of it (2: three
// quarters, 1: a half, 0: straight to the minimum). Accepted by Default and S3.
struct DecayConstant final : DefaultOption, S3Option {
  explicit DecayConstant(unsigned v) : value(v) {}
  void ApplyDefault(Default& c) const override;
  void ApplyS3(S3& c) const override;
  unsigned value;
};

// The size of the GoogleDrive token bucket (raised to 1 when below 1).
struct Burst final : GoogleDriveOption {
  explicit Burst(int v) : value(v) {}
  void ApplyGoogleDrive(GoogleDrive& c) const override;
  int value;
};

// Defaults: MinSleep 10 ms, MaxSleep 2 s, DecayConstant 2, attack constant 1.
class Default final : public Calculator {
 public:
  Default() = default;
  // Applies the options in order.
  template <class... O>
    requires(std::derived_from<O, DefaultOption> && ...)
  void Update(const O&... opts) {
    (opts.ApplyDefault(*this), ...);
  }
  // A retry-after span d: max(d, minSleep). No retries (decay): s × (2^d − 1) / 2^d, fraction
  // dropped, at least minSleep. Retries (attack, constant a): maxSleep when a is 0, else
  // (s << a) / (2^a − 1), at most maxSleep.
  Nanoseconds Calculate(const State& state) override;

  Nanoseconds min_sleep() const { return min_sleep_; }
  Nanoseconds max_sleep() const { return max_sleep_; }
  unsigned decay_constant() const { return decay_constant_; }
  unsigned attack_constant() const { return attack_constant_; }

 private:
  friend struct MinSleep;
  friend struct MaxSleep;
  friend struct DecayConstant;
  Nanoseconds min_sleep_{std::chrono::milliseconds(10)};
  Nanoseconds max_sleep_{std::chrono::seconds(2)};
  unsigned decay_constant_ = 2;
  unsigned attack_constant_ = 1;
};

// Defaults: MinSleep 0, MaxSleep 2 s, DecayConstant 2, attack constant 1.
class S3 final : public Calculator {
 public:
  S3() = default;
  template <class... O>
    requires(std::derived_from<O, S3Option> && ...)
  void Update(const O&... opts) {
    (opts.ApplyS3(*this), ...);
  }
  // As Default, except that a decayed sleep below minSleep becomes 0, and backing off from 0
  // starts at minSleep.
  Nanoseconds Calculate(const State& state) override;

  Nanoseconds min_sleep() const { return min_sleep_; }
  Nanoseconds max_sleep() const { return max_sleep_; }
  unsigned decay_constant() const { return decay_constant_; }
  unsigned attack_constant() const { return attack_constant_; }

 private:
  friend struct MinSleep;
  friend struct MaxSleep;
  friend struct DecayConstant;
  Nanoseconds min_sleep_{0};
  Nanoseconds max_sleep_{std::chrono::seconds(2)};
  unsigned decay_constant_ = 2;
  unsigned attack_constant_ = 1;
};

// Defaults: MinSleep 10 ms, Burst 1.
class GoogleDrive final : public Calculator {
 public:
  // With the defaults and a full bucket.
  GoogleDrive();
  ~GoogleDrive() override;
  // Applies the options in order, raises burst to 1 when below 1, and starts a new, full bucket
  // allowing one event per minSleep (no limit when minSleep is 0 or less).
  template <class... O>
    requires(std::derived_from<O, GoogleDriveOption> && ...)
  void Update(const O&... opts) {
    (opts.ApplyGoogleDrive(*this), ...);
    Rebuild();
  }
  // No retries: reserves one event and returns how long until it may be used (0 while the bucket
  // holds events). Retries n: a random span in [0, 1 s) plus 1 s << (min(n, 5) − 1).
  Nanoseconds Calculate(const State& state) override;

  Nanoseconds min_sleep() const { return min_sleep_; }
  int burst() const { return burst_; }

 private:
  friend struct MinSleep;
  friend struct Burst;
  void Rebuild();
  Nanoseconds min_sleep_{std::chrono::milliseconds(10)};
  int burst_ = 1;
  std::unique_ptr<rate::Limiter> limiter_;
};

// Defaults: MinSleep 10 ms.
class AmazonCloudDrive final : public Calculator {
 public:
  AmazonCloudDrive() = default;
  template <class... O>
    requires(std::derived_from<O, AmazonCloudDriveOption> && ...)
  void Update(const O&... opts) {
    (opts.ApplyAmazonCloudDrive(*this), ...);
  }
  // No retries: minSleep. Retries n: a random span in [0, 1 s << (min(n, 9) − 1)), at least
  // minSleep.
  Nanoseconds Calculate(const State& state) override;

  Nanoseconds min_sleep() const { return min_sleep_; }

 private:
  friend struct MinSleep;
  Nanoseconds min_sleep_{std::chrono::milliseconds(10)};
};

// The constructors: the defaults above, then Update with the options.
template <class... O>
  requires(std::derived_from<O, DefaultOption> && ...)
std::shared_ptr<Default> NewDefault(const O&... opts) {
  auto c = std::make_shared<Default>();
  c->Update(opts...);
  return c;
}
template <class... O>
  requires(std::derived_from<O, S3Option> && ...)
std::shared_ptr<S3> NewS3(const O&... opts) {
  auto c = std::make_shared<S3>();
  c->Update(opts...);
  return c;
}
template <class... O>
  requires(std::derived_from<O, GoogleDriveOption> && ...)
std::shared_ptr<GoogleDrive> NewGoogleDrive(const O&... opts) {
  auto c = std::make_shared<GoogleDrive>();
  c->Update(opts...);
  return c;
}
template <class... O>
  requires(std::derived_from<O, AmazonCloudDriveOption> && ...)
std::shared_ptr<AmazonCloudDrive> NewAmazonCloudDrive(const O&... opts) {
  auto c = std::make_shared<AmazonCloudDrive>();
  c->Update(opts...);
  return c;
}

}  // namespace zorvex::pacer
