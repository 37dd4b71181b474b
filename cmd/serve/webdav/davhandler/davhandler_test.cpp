/*
 * Checks the lock table on its own, with no server: which pairs of locks may stand together, and
 * how tokens, timeouts and refreshes decide whether a write is allowed. Each conflict case gets a
 * fresh table, while the timeout test drives one table through a clock it moves by hand, so
 * nothing sleeps.
 */
#include "cmd/serve/webdav/davhandler/davhandler.h"

#include <gtest/gtest.h>

namespace zorvex::davhandler {
namespace {

using std::chrono::seconds;

TEST(LockSystem, ConflictsByScopeAndDepth) {
  struct Case {
    std::string name;
    LockDetails first, second;
    bool conflict;
  };
  auto L = [](std::string root, bool shared, bool zero_depth) {
    return LockDetails{.root = std::move(root), .duration = seconds(60), .zero_depth = zero_depth, .shared = shared};
  };
  // The first lock must succeed; only the second is judged. "/d/f" and "/d/fg" share a string
  // prefix but not a path, so a plain prefix comparison would fail the "sibling" row.
  for (const Case& c : std::vector<Case>{
           {"exclusive twice", L("/a", false, true), L("/a", false, true), true},
           {"shared twice", L("/a", true, true), L("/a", true, true), false},
           {"shared then exclusive", L("/a", true, true), L("/a", false, true), true},
           {"infinite parent covers child", L("/d", false, false), L("/d/f", false, true), true},
           {"depth-0 parent leaves child", L("/d", false, true), L("/d/f", false, true), false},
           {"infinite new lock over a locked child", L("/d/f", false, true), L("/d", false, false), true},
           {"sibling", L("/d/f", false, false), L("/d/fg", false, false), false},
           {"root infinite covers all", L("/", false, false), L("/x/y", false, true), true},
       }) {
    SCOPED_TRACE(c.name);
    LockSystem ls;
    ASSERT_TRUE(ls.Create(c.first).ok());
    auto second = ls.Create(c.second);
    EXPECT_EQ(!second.ok(), c.conflict);
    if (!second.ok()) {
      EXPECT_EQ(second.error(), ErrLocked());
    }
  }
}

TEST(LockSystem, TokensTimeOutsAndRefresh) {
  // The table's clock reads this variable by reference, so each += below is seen at the next call.
  LockSystem::Clock::time_point now{};
  LockSystem ls([&] { return now; });
  auto tok = ls.Create({.root = "/d", .duration = seconds(10)});
  ASSERT_TRUE(tok.ok());
  EXPECT_FALSE(ls.Allowed("/d/f", false, {}));
  EXPECT_TRUE(ls.Allowed("/d/f", false, {*tok}));
  EXPECT_TRUE(ls.Allowed("/e", true, {}));
  EXPECT_FALSE(ls.Allowed("/", true, {})) << "a recursive write above the lock touches it";
  EXPECT_TRUE(ls.TokenCovers(*tok, "/d/f"));
  EXPECT_FALSE(ls.TokenCovers(*tok, "/e"));

  now += seconds(9);
  // The refresh at 9 s must carry the lock past its first end at 10 s: at 18 s it still blocks, at
  // 20 s it is gone.
  ASSERT_TRUE(ls.Refresh(*tok, seconds(10)).ok());
  now += seconds(9);
  EXPECT_FALSE(ls.Allowed("/d", false, {}));
  now += seconds(2);
  EXPECT_TRUE(ls.Allowed("/d", false, {})) << "expired";
  EXPECT_EQ(ls.Refresh(*tok, seconds(10)).error(), ErrNoSuchLock());
  EXPECT_EQ(ls.Unlock(*tok), ErrNoSuchLock());

  auto inf = ls.Create({.root = "/x", .duration = seconds(0)});  // infinite
  ASSERT_TRUE(inf.ok());
  // A zero duration has no end, so only DropBelow removes this lock.
  now += std::chrono::hours(1000);
  EXPECT_EQ(ls.Covering("/x").size(), 1u);
  ls.DropBelow("/x");
  EXPECT_TRUE(ls.Covering("/x").empty());
}

}  // namespace
}  // namespace zorvex::davhandler
