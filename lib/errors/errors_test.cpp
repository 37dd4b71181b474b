#include "lib/errors/errors.h"

#include <gtest/gtest.h>

namespace zorvex {
namespace {

class SelfCause : public ErrorNode, public std::enable_shared_from_this<SelfCause> {
 public:
  std::string Message() const override { return "self"; }
  Error Next() const override { return Error(shared_from_this()); }
};

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(errors::Wrap(Error(), "ctx"));
}

TEST(Error, WrapKeepsCauseAndIdentity) {
  Error fixed = errors::New("object not found");
  Error wrapped = errors::Wrapf(fixed, "reading %q", "a/b");
  EXPECT_EQ(wrapped.Message(), "reading \"a/b\": object not found");
  EXPECT_TRUE(errors::Is(wrapped, fixed));
  EXPECT_FALSE(errors::Is(wrapped, errors::New("object not found")));
  EXPECT_EQ(Errorf("%d files", 3).Message(), "3 files");
}

TEST(Walk, StopsAtSelfCause) {
  auto node = std::make_shared<SelfCause>();
  int visits = 0;
  errors::Walk(Error(node), [&](const Error&) {
    visits++;
    return false;
  });
  EXPECT_EQ(visits, 1);
}

// A cause that is a different node with the same kind and contents also ends the walk.
class EqualCause : public ErrorNode {
 public:
  std::string Message() const override { return "loop"; }
  Error Next() const override { return Error(std::make_shared<EqualCause>()); }
  bool SameAs(const ErrorNode& o) const override { return dynamic_cast<const EqualCause*>(&o) != nullptr; }
};

TEST(Walk, StopsAtEqualCause) {
  int visits = 0;
  errors::Walk(Error(std::make_shared<EqualCause>()), [&](const Error&) {
    visits++;
    return false;
  });
  EXPECT_EQ(visits, 1);
}

TEST(Errno, MessageAndMarks) {
  Error e = errors::NewPathError("open", "/x", errors::Errno(ENOENT));
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_EQ(errors::ErrnoOf(e), ENOENT);
  EXPECT_TRUE(errors::Is(e, errors::Errno(ENOENT)));  // same kind and value
  EXPECT_TRUE(errors::Errno(ETIMEDOUT).node()->Timeout().value());
  EXPECT_TRUE(errors::Errno(ECONNRESET).node()->Temporary().value());
}

Result<int> Half(int x) {
  if (x % 2) return Errorf("%d is odd", x);
  return x / 2;
}

Result<int> Quarter(int x) {
  ZX_ASSIGN_OR_RETURN(int h, Half(x));
  ZX_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Error Check(int x) {
  ZX_RETURN_IF_ERROR(Quarter(x).error());
  return Error();
}

TEST(Result, Propagation) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "3 is odd");
  EXPECT_FALSE(Check(4));
  EXPECT_TRUE(Check(5));
}

// Both uses on one line: a temporary named after the line would be declared twice.
Result<int> Eighth(int x) {
  ZX_ASSIGN_OR_RETURN(int h, Half(x)); ZX_ASSIGN_OR_RETURN(int q, Half(h));
  return Half(q);
}

TEST(Result, AssignOrReturnTwiceOnOneLine) {
  EXPECT_EQ(*Eighth(16), 2);
  EXPECT_EQ(Eighth(12).error().Message(), "3 is odd");
}

// Misuse aborts with a message in every build instead of reading an empty std::expected or
// reporting a failure with no error (which callers would take for success).
TEST(ResultDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> failed = Errorf("no such %s", "thing");
  EXPECT_DEATH((void)failed.value(), "Result has no value: no such thing");
  EXPECT_DEATH((void)*failed, "Result has no value: no such thing");
  EXPECT_DEATH((void)failed->size(), "Result has no value: no such thing");
  EXPECT_DEATH((void)std::move(failed).value(), "Result has no value: no such thing");
  const Result<int> cfailed = Half(3);
  EXPECT_DEATH((void)*cfailed, "Result has no value: 3 is odd");
  EXPECT_DEATH(Result<int>{Error()}, "Result made from an empty Error");
  Error none;
  EXPECT_DEATH([&]() -> Result<int> { return none; }().ok(), "Result made from an empty Error");
  // The ordinary uses stay quiet.
  EXPECT_EQ(failed.value_or("x"), "x");
  EXPECT_EQ(failed.error().Message(), "no such thing");
  EXPECT_EQ(Result<int>(4).value(), 4);
}

}  // namespace
}  // namespace zorvex
