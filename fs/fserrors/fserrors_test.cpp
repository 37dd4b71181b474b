/*
 * Exercises the error marks, the retry-after time, the search for the root cause and the two retry
 * decisions. Two fake errors supply what real ones rarely offer on demand: Marked gives chosen
 * answers, and SelfCause forms an endless chain. The tests mainly build chains by wrapping and
 * then check which link decides. They share no state, though the retry-after ones depend on the
 * real clock.
 */
#include "fs/fserrors/fserrors.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/io/io.h"

namespace zorvex::fserrors {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// An error with chosen answers to the marks, optionally leading to a cause.
class Marked : public ErrorNode {
 public:
  Marked(std::string msg, Error cause = Error()) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  Error Next() const override { return cause_; }
  std::optional<bool> Retry() const override { return retry; }
  std::optional<bool> Timeout() const override { return timeout; }
  std::optional<bool> Temporary() const override { return temporary; }
  // Unset means the error gives no answer and the walk moves on to the cause; false is an answer
  // and ends the search for that mark. The tests rely on this difference, so set these only when
  // an answer is meant.
  std::optional<bool> retry, timeout, temporary;

 private:
  std::string msg_;
  Error cause_;
};

// Takes the shared pointer so that a test can set the answers on the object first and then wrap
// it.
Error Make(std::shared_ptr<Marked> m) { return Error(std::move(m)); }

// Leads back to itself through Next, which would trap a walk that simply followed causes. It has
// to be created with make_shared, since shared_from_this needs an existing owner.
class SelfCause : public ErrorNode, public std::enable_shared_from_this<SelfCause> {
 public:
  std::string Message() const override { return "self"; }
  Error Next() const override { return Error(shared_from_this()); }
};

TEST(Marks, AbsentErrorsGetAMessage) {
  Error f = FatalError(Error());
  EXPECT_EQ(f.Message(), "fatal error");
  EXPECT_TRUE(IsFatalError(f));
  Error r = RetryError(Error());
  EXPECT_EQ(r.Message(), "needs retry");
  EXPECT_TRUE(IsRetryError(r));
  Error n = NoRetryError(Error());
  // An empty error converts to false, so this makes sure that marking nothing still yields a real
  // error.
  EXPECT_TRUE(n);
  EXPECT_TRUE(IsNoRetryError(n));
  for (const Error& e : {Error(), errors::New("plain")}) {
    EXPECT_FALSE(IsRetryError(e));
    EXPECT_FALSE(IsFatalError(e));
    EXPECT_FALSE(IsNoRetryError(e));
    EXPECT_FALSE(IsRetryAfterError(e));
    EXPECT_TRUE(RetryAfterErrorTime(e).IsZero());
  }
}

TEST(Marks, SurviveWrappingAndKeepMessage) {
  Error base = errors::New("disk full");
  Error fatal = FatalError(base);
  EXPECT_EQ(fatal.Message(), "disk full");
  // The wrapper repeats the message but is a different error; the original is found through its
  // cause.
  EXPECT_TRUE(errors::Is(fatal, base));
  Error wrapped = errors::Wrap(errors::Wrap(fatal, "copy a"), "sync");
  EXPECT_EQ(wrapped.Message(), "sync: copy a: disk full");
  EXPECT_TRUE(IsFatalError(wrapped));
  EXPECT_FALSE(IsRetryError(wrapped));

  // The no-retry wrapper has no Retry answer, so the walk reaches the retry wrapper below it.
  Error both = NoRetryError(RetryError(base));
  EXPECT_TRUE(IsNoRetryError(both));
  EXPECT_TRUE(IsRetryError(both));
  EXPECT_FALSE(IsFatalError(both));

  Error f = RetryErrorf("got %d of %q", 3, "x");
  EXPECT_EQ(f.Message(), "got 3 of \"x\"");
  EXPECT_TRUE(IsRetryError(errors::Wrap(f, "ctx")));
}

TEST(Marks, FirstAnswerDecides) {
  // The outer error answers false, which must win over the true of the retry error beneath it. The
  // "silent" error below leaves the answer unset and so lets the inner one through.
  auto no = std::make_shared<Marked>("no", RetryError(errors::New("inner")));
  no->retry = false;
  EXPECT_FALSE(IsRetryError(Make(no)));
  EXPECT_TRUE(IsRetryError(Make(std::make_shared<Marked>("silent", RetryError(errors::New("inner"))))));

  // An error naming itself as its cause is visited once.
  EXPECT_FALSE(IsRetryError(Error(std::make_shared<SelfCause>())));
  EXPECT_FALSE(ShouldRetry(Error(std::make_shared<SelfCause>())));
}

TEST(RetryAfter, TimeAndMessage) {
  // With no delay the time is already reached, yet the mark counts: the test is whether a time was
  // given, not whether it lies ahead.
  Error now = NewErrorRetryAfter(Nanoseconds(0));
  EXPECT_TRUE(IsRetryAfterError(now));
  Error soon = errors::Wrap(NewErrorRetryAfter(std::chrono::hours(1)), "listing");
  EXPECT_TRUE(IsRetryAfterError(soon));
  Time when = RetryAfterErrorTime(soon);
  EXPECT_GT(when.Sub(Time::Now()), std::chrono::minutes(59));
  // A little of the hour has gone by the time the message is made, so it shows 59m50s or more
  // rather than a full hour.
  EXPECT_THAT(soon.Message(), MatchesRegex("listing: try again after .* \\(59m5[0-9](\\.[0-9]+)?s\\)"));

  // The offset is 5 * 3600 + 1800 = 19800 seconds, or +05:30. The instant is 22:13:20 UTC on 14
  // November 2023, which becomes 03:43:20 on the 15th, and 250000000 ns prints as ".25". The time
  // left is negative because that moment has passed.
  Error past = Error(std::make_shared<ErrorRetryAfter>(Time::Unix(1700000000, 250000000).In(5 * 3600 + 1800)));
  EXPECT_THAT(past.Message(), StartsWith("try again after 2023-11-15T03:43:20.25+05:30 (-"));
  EXPECT_EQ(RetryAfterErrorTime(past), Time::Unix(1700000000, 250000000));
  EXPECT_TRUE(IsRetryAfterError(NoRetryError(past)));
  EXPECT_FALSE(IsRetryAfterError(RetryError(errors::New("x"))));
}

TEST(Cause, WalksWholeChain) {
  // The time-out sits in the middle of the chain, so this shows both that the flag is picked up
  // there and that the walk still goes on to "root".
  auto t = std::make_shared<Marked>("slow", errors::New("root"));
  t->timeout = true;
  CauseResult c = Cause(errors::Wrap(Make(t), "outer"));
  EXPECT_TRUE(c.retriable);
  EXPECT_EQ(c.cause.Message(), "root");

  auto quiet = std::make_shared<Marked>("quiet", errors::New("root"));
  // A false answer must not be mistaken for a time-out merely because an answer exists.
  quiet->timeout = false;
  quiet->temporary = false;
  EXPECT_FALSE(Cause(Make(quiet)).retriable);

  CauseResult none = Cause(Error());
  EXPECT_FALSE(none.retriable);
  EXPECT_FALSE(none.cause);
}

TEST(ShouldRetry, Classifies) {
  auto timeout = std::make_shared<Marked>("i/o timeout");
  timeout->timeout = true;
  auto temporary = std::make_shared<Marked>("busy", errors::New("root"));
  temporary->temporary = true;
  // The rows come in contrasting pairs. End of stream is known by its kind, so a new error that
  // merely reads "EOF" is not retried. A connection text counts in the root but not in the outer
  // wrapper. The last row shows that a retry mark does not sway ShouldRetry, which looks only at
  // time-outs, temporary errors and the root cause.
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"no error", Error(), false},
      {"plain", errors::New("permission denied"), false},
      {"eof", io::ErrEOF(), true},
      {"unexpected eof", io::ErrUnexpectedEOF(), true},
      {"wrapped eof", errors::Wrap(io::ErrUnexpectedEOF(), "reading body"), true},
      {"other error with the same text as eof", errors::New("EOF"), false},
      {"reset inside a path error", errors::NewPathError("read", "/x", errors::Errno(ECONNRESET)), true},
      {"broken pipe", errors::NewPathError("write", "/x", errors::Errno(EPIPE)), true},
      {"refused", errors::Errno(ECONNREFUSED), true},
      {"host down", errors::Errno(EHOSTDOWN), true},
      {"unreachable", errors::Errno(EHOSTUNREACH), true},
      {"no such file", errors::Errno(ENOENT), false},
      {"text", errors::New("net/http: server closed idle connection"), true},
      {"text bad record MAC", errors::Wrap(errors::New("local error: tls: bad record MAC"), "get"), true},
      {"text only in the outer error", errors::Wrap(errors::New("boom"), "use of closed network connection"), false},
      {"reports a time-out", Make(timeout), true},
      {"temporary outer error", Make(temporary), true},
      {"retry mark alone", RetryError(errors::New("later")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRetry(c.err), c.want) << c.name;
  }
}

TEST(ShouldRetryHTTP, Codes) {
  const int codes[] = {429, 500, 503};
  EXPECT_FALSE(ShouldRetryHTTP(std::nullopt, codes));
  EXPECT_TRUE(ShouldRetryHTTP(503, codes));
  EXPECT_FALSE(ShouldRetryHTTP(404, codes));
  // With an empty list no code qualifies, not even 500, which the list above accepts.
  EXPECT_FALSE(ShouldRetryHTTP(500, {}));
}

}  // namespace
}  // namespace zorvex::fserrors
