/*
 * Builds error nodes behind shared handles and searches the chains they form. Wrapping puts a new
 * node in front of the old error, and Walk goes from there towards the cause through Next. Is and
 * ErrnoOf both rest on Walk, so they see through added context.
 */
#include "lib/errors/errors.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorvex {

namespace errors_internal {

void ResultHasNoValue(const Error& err) {
  std::fprintf(stderr, "Result has no value: %s\n", err.Message().c_str());
  std::abort();
}

void ResultFromEmptyError() {
  std::fprintf(stderr, "Result made from an empty Error: a failed Result must carry its error\n");
  std::abort();
}

}  // namespace errors_internal

// Defined out of line because Error is still an incomplete type where the header declares
// ErrorNode.
Error ErrorNode::Next() const { return Error(); }

namespace errors {
namespace {

class SimpleError : public ErrorNode {
 public:
  explicit SimpleError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class CauseError : public ErrorNode {
 public:
  CauseError(std::string m, Error cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Next() const override { return cause_; }

 private:
  std::string msg_;
  Error cause_;
};

class WrapError : public ErrorNode {
 public:
  WrapError(std::string ctx, Error cause) : ctx_(std::move(ctx)), cause_(std::move(cause)) {}
  // Built on demand, so nested wraps join outermost first: wrapping "c" with "b" and then "a"
  // reads "a: b: c".
  std::string Message() const override { return ctx_ + ": " + cause_.Message(); }
  Error Next() const override { return cause_; }

 private:
  std::string ctx_;
  Error cause_;
};

bool Same(const Error& a, const Error& b) {
  if (a == b) return true;
  // Both empty was settled above; this keeps node() from being dereferenced when just one side is
  // empty.
  if (!a || !b) return false;
  return a.node()->SameAs(*b.node());
}

}  // namespace

Error New(std::string message) { return Error(std::make_shared<SimpleError>(std::move(message))); }

Error WithCause(std::string message, Error cause) {
  return Error(std::make_shared<CauseError>(std::move(message), std::move(cause)));
}

Error Wrap(Error err, std::string_view context) {
  if (!err) return Error();
  return Error(std::make_shared<WrapError>(std::string(context), std::move(err)));
}

void Walk(const Error& err, const WalkFunc& fn) {
  Error cur = err;
  while (cur) {
    if (fn(cur)) return;
    Error next = cur.node()->Next();
    // Without this check an error that is its own cause would loop forever. An empty next is not
    // the same as cur, so it ends the loop condition instead.
    if (Same(next, cur)) return;
    cur = std::move(next);
  }
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  bool found = false;
  Walk(err, [&](const Error& e) {
    // The visited error's SameAs decides, so two separate Errno(ENOENT) nodes match by code, while
    // two New errors with equal text do not.
    found = Same(e, target);
    return found;
  });
  return found;
}

std::string ErrnoError::Message() const {
  char buf[256];
  // This is the GNU form, which returns the text's address and may leave buf unused, so only s is
  // read.
  const char* s = strerror_r(code_, buf, sizeof buf);
  std::string m = s ? s : "unknown error";
  // The unsigned char cast matters: tolower is undefined for negative values other than EOF.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

bool ErrnoError::SameAs(const ErrorNode& o) const {
  auto* e = dynamic_cast<const ErrnoError*>(&o);
  return e != nullptr && e->code_ == code_;
}

std::optional<bool> ErrnoError::Timeout() const {
  return code_ == EAGAIN || code_ == EWOULDBLOCK || code_ == ETIMEDOUT;
}

std::optional<bool> ErrnoError::Temporary() const {
  return code_ == EINTR || code_ == EMFILE || code_ == ENFILE || code_ == ECONNRESET || code_ == ECONNABORTED ||
         code_ == EAGAIN || code_ == EWOULDBLOCK || code_ == ETIMEDOUT;
}

Error Errno(int code) { return Error(std::make_shared<ErrnoError>(code)); }

std::string PathError::Message() const { return op_ + " " + path_ + ": " + err_.Message(); }

std::optional<bool> PathError::Timeout() const {
  if (!err_) return false;
  auto t = err_.node()->Timeout();
  // A cause that does not offer the mark counts as no time-out. Only the direct cause is asked,
  // not the rest of the chain.
  return t.value_or(false);
}

Error NewPathError(std::string op, std::string path, Error err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(err)));
}

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  return e ? e->code() : 0;
}

}  // namespace errors
}  // namespace zorvex
