#pragma once
// The classes of errors the retry logic, the statistics and the exit status look at.
//
// An error may carry four marks: retry (trying the operation again may succeed), fatal (stop the
// whole run), no-retry (trying again is pointless) and retry-after (not before a given time). The
// marks are the optional operations of ErrorNode (Retry, Fatal, NoRetry, RetryAfter); the tests walk
// the chain of causes, so wrapping an error keeps its marks. At each error the first one that offers
// the operation decides, even when it answers false.
//
// Thread-safety: every function may be called from any thread; they only read their inputs.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::fserrors {

// err marked retry; its message is err's message unchanged, err is its cause. No error becomes
// "needs retry".
Error RetryError(Error err);
// A new error with the formatted message, marked retry.
Error RetryErrorText(std::string text);
template <class... A>
Error RetryErrorf(std::string_view format, const A&... args) {
  return RetryErrorText(gofmt::Sprintf(format, args...));
}
bool IsRetryError(const Error& err);

// err marked fatal; no error becomes "fatal error".
Error FatalError(Error err);
bool IsFatalError(const Error& err);

// err marked no-retry. Callers pass an error; no error becomes "no retry".
Error NoRetryError(Error err);
bool IsNoRetryError(const Error& err);

// "Do not try again before this time". The message, "try again after <time> (<time left>)", is
// made when asked, so the time left is counted from then (negative once passed).
class ErrorRetryAfter : public ErrorNode {
 public:
  explicit ErrorRetryAfter(Time t) : t_(t) {}
  std::string Message() const override;
  std::optional<Time> RetryAfter() const override { return t_; }
  const Time& time() const { return t_; }

 private:
  Time t_;
};
// An ErrorRetryAfter at now plus d.
Error NewErrorRetryAfter(Nanoseconds d);
// The retry-after time of the first error of the chain that has one; the zero Time when none has.
Time RetryAfterErrorTime(const Error& err);
bool IsRetryAfterError(const Error& err);

struct CauseResult {
  // Some error of the chain reports itself as a time-out or as temporary.
  bool retriable = false;
  // The innermost error of the chain (empty for no error).
  Error cause;
};
CauseResult Cause(const Error& err);

// Whether a failed call to a service is worth a low-level retry: the chain holds a time-out or
// temporary error, or the innermost cause is one of the errors that always merit a retry
// (end of stream, unexpected end of stream, broken pipe, connection refused/reset/aborted, time-out,
// host down or unreachable, try again), or its message holds one of a few texts of broken
// connections ("use of closed network connection", "server closed idle connection" …).
bool ShouldRetry(const Error& err);

// Whether an HTTP response's status code is one of retry_codes; false when there was no response.
bool ShouldRetryHTTP(std::optional<int> status_code, std::span<const int> retry_codes);

}  // namespace zorvex::fserrors
