/*
 * Works out the pacer's next sleep time. Each Calculate tests in the same order: a retry-after
 * span in the last error, then success, then back-off. Default and S3 derive the new sleep from
 * the previous one through Decay and Attack, while GoogleDrive and AmazonCloudDrive ignore it and
 * go by the retry count. GoogleDrive also keeps a limiter, which has to be rebuilt after its
 * options change.
 */
#include "lib/pacer/calculators.h"

#include <algorithm>
#include <limits>

#include "lib/random/random.h"
#include "lib/rate/rate.h"

namespace zorvex::pacer {
namespace {

using std::chrono::seconds;

// An error carrying the span the service asked us to wait.
class retryAfterError : public ErrorNode {
 public:
  retryAfterError(Error err, Nanoseconds d) : err_(std::move(err)), retry_after_(d) {}
  std::string Message() const override { return err_.Message(); }
  Error Next() const override { return err_; }
  Nanoseconds retry_after() const { return retry_after_; }

 private:
  Error err_;
  Nanoseconds retry_after_;
};

// The spans are shifted in 128 bits so that no shift of a 64-bit span can overflow; a shift by 64
// or more gives zero.
using Wide = __int128;

// A 64-bit span times at most 2^63 stays within 2^126 in magnitude, so the product fits.
Wide Shl(Wide v, unsigned n) { return n >= 64 ? 0 : v * (Wide(1) << n); }
Wide Shr(Wide v, unsigned n) { return n >= 64 ? 0 : v >> n; }

Nanoseconds Narrow(Wide v) {
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  return Nanoseconds(static_cast<int64_t>(std::clamp(v, kMin, kMax)));
}

// s × (2^d − 1) / 2^d with the fraction dropped.
Nanoseconds Decay(Nanoseconds s, unsigned d) {
  Wide w = s.count();
  // For 100 ns and d = 2 this is (400 - 100) >> 2 = 75 ns; d = 0 leaves (100 - 100) = 0.
  return Narrow(Shr(Shl(w, d) - w, d));
}

// (s << a) / (2^a − 1), at most max_sleep; max_sleep when a is 0.
Nanoseconds Attack(Nanoseconds s, unsigned a, Nanoseconds max_sleep) {
  // With a = 0 the divisor below would be 0.
  if (a == 0) return max_sleep;
  Wide divisor = Shl(1, a) - 1;
  // Narrowing clamps before the cap is applied, so a huge span saturates instead of wrapping
  // negative. With a = 1 the divisor is 1 and the sleep doubles: 1.28 s grows to 2.56 s, which a 2
  // s cap cuts to 2 s.
  Nanoseconds grown = Narrow(Shl(s.count(), a) / divisor);
  return std::min(grown, max_sleep);
}

// A uniformly drawn span in [0, limit).
Nanoseconds RandomBelow(Nanoseconds limit) { return Nanoseconds(random::Intn(limit.count())); }

}  // namespace

Error RetryAfterError(Error err, Nanoseconds d) {
  return Error(std::make_shared<retryAfterError>(std::move(err), d));
}

std::optional<Nanoseconds> IsRetryAfter(const Error& err) {
  if (const auto* e = errors::As<retryAfterError>(err)) return e->retry_after();
  return std::nullopt;
}

// ---- Options ----

void MinSleep::ApplyDefault(Default& c) const { c.min_sleep_ = value; }
void MinSleep::ApplyS3(S3& c) const { c.min_sleep_ = value; }
void MinSleep::ApplyGoogleDrive(GoogleDrive& c) const { c.min_sleep_ = value; }
void MinSleep::ApplyAmazonCloudDrive(AmazonCloudDrive& c) const { c.min_sleep_ = value; }
void MaxSleep::ApplyDefault(Default& c) const { c.max_sleep_ = value; }
void MaxSleep::ApplyS3(S3& c) const { c.max_sleep_ = value; }
void DecayConstant::ApplyDefault(Default& c) const { c.decay_constant_ = value; }
void DecayConstant::ApplyS3(S3& c) const { c.decay_constant_ = value; }
void Burst::ApplyGoogleDrive(GoogleDrive& c) const { c.burst_ = value; }

// ---- Calculators ----

Nanoseconds Default::Calculate(const State& state) {
  // The requested span is not held to max_sleep_.
  if (auto d = IsRetryAfter(state.LastError)) return std::max(*d, min_sleep_);
  if (state.ConsecutiveRetries < 1) return std::max(Decay(state.SleepTime, decay_constant_), min_sleep_);
  return Attack(state.SleepTime, attack_constant_, max_sleep_);
}

Nanoseconds S3::Calculate(const State& state) {
  if (auto d = IsRetryAfter(state.LastError)) return std::max(*d, min_sleep_);
  if (state.ConsecutiveRetries < 1) {
    Nanoseconds s = Decay(state.SleepTime, decay_constant_);
    return s < min_sleep_ ? Nanoseconds(0) : s;
  }
  if (attack_constant_ == 0) return max_sleep_;
  // Doubling 0 would give 0 again, so back-off needs this starting value.
  if (state.SleepTime == Nanoseconds(0)) return min_sleep_;
  return Attack(state.SleepTime, attack_constant_, max_sleep_);
}

GoogleDrive::GoogleDrive() { Rebuild(); }
GoogleDrive::~GoogleDrive() = default;

void GoogleDrive::Rebuild() {
  if (burst_ < 1) burst_ = 1;
  rate::Limit limit = min_sleep_ > Nanoseconds(0) ? rate::Every(min_sleep_) : rate::kInf;
  limiter_ = std::make_unique<rate::Limiter>(limit, burst_);
}

Nanoseconds GoogleDrive::Calculate(const State& state) {
  if (auto d = IsRetryAfter(state.LastError)) return std::max(*d, min_sleep_);
  // Reserving takes an event from the bucket, so each call here changes later results.
  if (state.ConsecutiveRetries < 1) return limiter_->Reserve().Delay();
  // The shift runs from 0 to 4: three retries give 4 s plus jitter, and five or more give 16 s
  // plus jitter.
  int shift = std::min(state.ConsecutiveRetries, 5) - 1;
  Nanoseconds jitter = RandomBelow(seconds(1));
  return jitter + Nanoseconds(seconds(1)) * (int64_t{1} << shift);
}

Nanoseconds AmazonCloudDrive::Calculate(const State& state) {
  if (auto d = IsRetryAfter(state.LastError)) return std::max(*d, min_sleep_);
  if (state.ConsecutiveRetries < 1) return min_sleep_;
  // The shift stops at 8, so from nine retries on the draw is below 256 s.
  int shift = std::min(state.ConsecutiveRetries, 9) - 1;
  Nanoseconds s = RandomBelow(Nanoseconds(seconds(1)) * (int64_t{1} << shift));
  return std::max(s, min_sleep_);
}

}  // namespace zorvex::pacer
