#pragma once
// Errors as values.
//
// An `Error` is a cheap handle to an immutable `ErrorNode`; an empty handle means success, so
// `if (err)` reads "if there was an error". Nodes have a message, may lead to a cause, and may answer
// the marks the retry logic asks about (retry, fatal, no-retry, retry-after, time-out, temporary).
// Fixed error values are made once and compared by identity of the node (`==`). `Walk` visits an
// error and its causes in order.
//
// `Result<T>` holds a value or an error. ZX_RETURN_IF_ERROR / ZX_ASSIGN_OR_RETURN propagate them.
//
// Thread-safety: nodes are immutable, so errors may be shared and read from any thread.
#include <cerrno>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex {

class Error;

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The next error of the chain (the cause or the wrapped error); empty when there is none.
  virtual Error Next() const;
  // "Same kind and same contents": used where the walk compares an error with its cause and where
  // ShouldRetry compares with the fixed list. The default is identity.
  virtual bool SameAs(const ErrorNode& other) const { return this == &other; }
  // Marks; nothing means "does not offer this operation".
  virtual std::optional<bool> Retry() const { return std::nullopt; }
  virtual std::optional<bool> Fatal() const { return std::nullopt; }
  virtual std::optional<bool> NoRetry() const { return std::nullopt; }
  virtual std::optional<Time> RetryAfter() const { return std::nullopt; }
  virtual std::optional<bool> Timeout() const { return std::nullopt; }
  virtual std::optional<bool> Temporary() const { return std::nullopt; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The message; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }
  template <class T>
  const T* As() const { return dynamic_cast<const T*>(node_.get()); }
  // Explicitly drop an error that does not matter.
  void Ignore() const {}

  // Identity: the same node (or both empty).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

namespace errors {

// A plain error with a fixed message.
Error New(std::string message);

// An error with a message and a cause ("message: cause" is NOT added; see Wrap).
Error WithCause(std::string message, Error cause);

// Wraps err with context: the message is "context: " + err's message, the cause stays reachable.
// Wrapping no error gives no error.
Error Wrap(Error err, std::string_view context);
template <class... A>
Error Wrapf(Error err, std::string_view format, const A&... args) {
  if (!err) return Error();
  return Wrap(std::move(err), gofmt::Sprintf(format, args...));
}

// Visits err and its causes until fn returns true, the chain ends, or an error leads to itself.
using WalkFunc = std::function<bool(const Error&)>;
void Walk(const Error& err, const WalkFunc& fn);

// Whether target (compared by identity, or SameAs) is err or one of its causes.
bool Is(const Error& err, const Error& target);
// The first node of the chain of type T.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = e.As<T>();
    return found != nullptr;
  });
  return found;
}

// The error of a system call: its message is strerror's text in lower case as the platform
// prints it ("no such file or directory"); time-out and temporary as for network errors.
class ErrnoError : public ErrorNode {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool SameAs(const ErrorNode& o) const override;
  std::optional<bool> Timeout() const override;
  std::optional<bool> Temporary() const override;

 private:
  int code_;
};
Error Errno(int code);

// An operation on a path that failed: "op path: cause"; the cause is reachable.
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error err) : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  std::string Message() const override;
  Error Next() const override { return err_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const Error& err() const { return err_; }
  std::optional<bool> Timeout() const override;

 private:
  std::string op_, path_;
  Error err_;
};
Error NewPathError(std::string op, std::string path, Error err);
// The errno inside a chain, 0 when there is none.
int ErrnoOf(const Error& err);

}  // namespace errors

// Errorf("failed to make remote %s:%q to wrap", name, path).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return errors::New(gofmt::Sprintf(format, args...));
}

namespace errors {
// The same as zorvex::Errorf, for code inside namespaces that have their own Errorf (the log call).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return New(gofmt::Sprintf(format, args...));
}
}  // namespace errors

namespace errors_internal {
// Print a one-line reason to standard error and abort the process. Out of line so that the checks
// below cost one predictable branch at each use.
[[noreturn]] void ResultHasNoValue(const Error& err);
[[noreturn]] void ResultFromEmptyError();
}  // namespace errors_internal

// A value of type T or an error.
//
// Contract checks, in every build (a broken one aborts the process with a message on standard
// error instead of running on with undefined behaviour or a failure reported as success):
//   - value(), operator* and operator-> on a Result that holds an error abort with
//     "Result has no value: " and the error's message;
//   - a Result made from an empty Error (no error) aborts with "Result made from an empty Error":
//     an error result must say what failed, and error() of a failed Result is never empty.
// Thread-safety: as for T.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::unexpected(std::move(err))) {  // NOLINT
    if (!v_.error()) errors_internal::ResultFromEmptyError();
  }
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error>)
  Result(U&& value) : v_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T value_or(T other) const& { return ok() ? *v_ : other; }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  // The error; empty when ok.
  Error error() const { return ok() ? Error() : v_.error(); }

 private:
  T& Checked() {
    if (!v_.has_value()) [[unlikely]] errors_internal::ResultHasNoValue(v_.error());
    return *v_;
  }
  const T& Checked() const {
    if (!v_.has_value()) [[unlikely]] errors_internal::ResultHasNoValue(v_.error());
    return *v_;
  }

  std::expected<T, Error> v_;
};

}  // namespace zorvex

#define ZX_CONCAT_INNER(a, b) a##b
#define ZX_CONCAT(a, b) ZX_CONCAT_INNER(a, b)

// Returns the error of an expression that yields `Error`, when there is one.
#define ZX_RETURN_IF_ERROR(expr)                    \
  do {                                              \
    if (::zorvex::Error zx_err_ = (expr); zx_err_)  \
      return zx_err_;                               \
  } while (0)

// `ZX_ASSIGN_OR_RETURN(auto x, F());` declares x from a Result, or returns its error. The temporary
// is named with __COUNTER__, so several uses may share a line (as in a macro of the caller's).
#define ZX_ASSIGN_OR_RETURN(lhs, expr) ZX_ASSIGN_OR_RETURN_IMPL(ZX_CONCAT(zx_res_, __COUNTER__), lhs, expr)
#define ZX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
