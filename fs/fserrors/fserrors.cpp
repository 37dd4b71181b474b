/*
 * Marks errors as retry, fatal, no-retry or retry-after, and decides from an error's chain whether
 * a failed call is worth repeating. A mark is a thin wrapper that answers one question and leaves
 * the others to the error it holds, so marks can be stacked. The mark tests walk the chain from
 * the outside and stop at the first answer, while Cause walks it to the end. ShouldRetry builds on
 * Cause and does not look at the marks at all.
 */
#include "fs/fserrors/fserrors.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/io/io.h"

namespace zorvex::fserrors {
namespace {

// Has no cause, only its text; it serves retry errors made from a message rather than around an
// existing error.
class retryError : public ErrorNode {
 public:
  explicit retryError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::optional<bool> Retry() const override { return true; }

 private:
  std::string text_;
};

// The three marking wrappers: the held error's message unchanged, the held error as cause.
class wrappedError : public ErrorNode {
 public:
  explicit wrappedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Next() const override { return err_; }

 private:
  Error err_;
};

// Answers only Retry. A fatal or no-retry mark further down the chain is still found, because the
// walk passes this wrapper when asked about those.
class wrappedRetryError : public wrappedError {
 public:
  using wrappedError::wrappedError;
  std::optional<bool> Retry() const override { return true; }
};

class wrappedFatalError : public wrappedError {
 public:
  using wrappedError::wrappedError;
  std::optional<bool> Fatal() const override { return true; }
};

class wrappedNoRetryError : public wrappedError {
 public:
  using wrappedError::wrappedError;
  std::optional<bool> NoRetry() const override { return true; }
};

// The answer of the first error of the chain that offers the mark.
template <class T>
std::optional<T> FirstMark(const Error& err, std::optional<T> (ErrorNode::*mark)() const) {
  // Stays empty if no error in the chain answers. The callback stops the walk on any answer, so an
  // outer false hides an inner true.
  std::optional<T> answer;
  errors::Walk(err, [&](const Error& e) {
    answer = (e.node()->*mark)();
    return answer.has_value();
  });
  return answer;
}

// Errors that always merit a retry, compared by kind and value: end of stream first, then the
// error numbers of broken or refused connections.
const std::vector<Error>& RetriableErrors() {
  // Built once, on first use, and never freed, so it stays usable while other static objects are
  // being destroyed at exit.
  static const std::vector<Error>* list = [] {
    auto* v = new std::vector<Error>{io::ErrEOF(), io::ErrUnexpectedEOF()};
    for (int code : {EPIPE, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH, ECONNABORTED, EAGAIN, EWOULDBLOCK,
                     ECONNRESET}) {
      v->push_back(errors::Errno(code));
    }
    return v;
  }();
  return *list;
}

// Looked for as case-sensitive substrings, for failures that can be recognised only by their
// wording.
constexpr std::string_view kRetriableErrorStrings[] = {
    "use of closed network connection",  // not exported by the network layer
    "unexpected EOF reading trailer",
    "transport connection broken",
    "http: ContentLength=",
    "server closed idle connection",
    "bad record MAC",
};

bool SameError(const Error& a, const Error& b) {
  // Two empty errors count as the same here; the next line then keeps an empty one from being
  // dereferenced.
  if (a == b) return true;
  if (!a || !b) return false;
  return a.node()->SameAs(*b.node());
}

}  // namespace

Error RetryError(Error err) {
  // Replaced before wrapping, because the wrapper takes its message from the error it holds.
  if (!err) err = errors::New("needs retry");
  return Error(std::make_shared<wrappedRetryError>(std::move(err)));
}

Error RetryErrorText(std::string text) { return Error(std::make_shared<retryError>(std::move(text))); }

bool IsRetryError(const Error& err) { return FirstMark(err, &ErrorNode::Retry).value_or(false); }

Error FatalError(Error err) {
  if (!err) err = errors::New("fatal error");
  return Error(std::make_shared<wrappedFatalError>(std::move(err)));
}

bool IsFatalError(const Error& err) { return FirstMark(err, &ErrorNode::Fatal).value_or(false); }

Error NoRetryError(Error err) {
  // Callers pass an error; an empty one still gives an error with a message.
  if (!err) err = errors::New("no retry");
  return Error(std::make_shared<wrappedNoRetryError>(std::move(err)));
}

bool IsNoRetryError(const Error& err) { return FirstMark(err, &ErrorNode::NoRetry).value_or(false); }

std::string ErrorRetryAfter::Message() const {
  return gofmt::Sprintf("try again after %v (%v)", t_.RFC3339Nano(), DurationString(t_.Sub(Time::Now())));
}

Error NewErrorRetryAfter(Nanoseconds d) { return Error(std::make_shared<ErrorRetryAfter>(Time::Now().Add(d))); }

// The zero Time stands for "no such mark", so IsRetryAfterError is false for an error whose time
// is itself zero.
Time RetryAfterErrorTime(const Error& err) { return FirstMark(err, &ErrorNode::RetryAfter).value_or(Time()); }

bool IsRetryAfterError(const Error& err) { return !RetryAfterErrorTime(err).IsZero(); }

CauseResult Cause(const Error& err) {
  CauseResult r;
  // Returning false keeps the walk going, and each step overwrites cause, so the innermost error
  // is what remains. The flag is only ever raised: a time-out wrapped around a plain root gives
  // retriable with the root as cause.
  errors::Walk(err, [&](const Error& e) {
    if (e.node()->Timeout().value_or(false) || e.node()->Temporary().value_or(false)) r.retriable = true;
    r.cause = e;
    return false;
  });
  return r;
}

bool ShouldRetry(const Error& err) {
  if (!err) return false;
  CauseResult c = Cause(err);
  // Comes before the look at the cause, so a temporary outer error is retried even when its root
  // is an ordinary one.
  if (c.retriable) return true;
  for (const Error& e : RetriableErrors()) {
    if (SameError(c.cause, e)) return true;
  }
  // Only the innermost message is searched; the same words added by an outer wrapper do not count.
  std::string msg = c.cause.Message();
  return std::any_of(std::begin(kRetriableErrorStrings), std::end(kRetriableErrorStrings),
                     [&](std::string_view s) { return msg.find(s) != std::string::npos; });
}

bool ShouldRetryHTTP(std::optional<int> status_code, std::span<const int> retry_codes) {
  // No status code means there was no response to judge, which is different from a code that is
  // not listed.
  if (!status_code) return false;
  return std::find(retry_codes.begin(), retry_codes.end(), *status_code) != retry_codes.end();
}

}  // namespace zorvex::fserrors
