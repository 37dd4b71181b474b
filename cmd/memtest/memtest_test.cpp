/*
 * Tests MemTest against an in-memory remote by capturing what it logs. The figures vary from run
 * to run, so the tests match the shape of the messages and fix only the object count.
 */
#include "cmd/memtest/memtest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fs/errors.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"

namespace zorvex::cmd::memtest {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Runs MemTest with the log redirected and returns the lines logged at notice level; other levels
// are dropped.
std::vector<std::string> Notices(const fs::FsPtr& f) {
  std::mutex mu;
  std::vector<std::string> lines;
  fs::LogPrintFunc saved = fs::SetLogPrint([&](fs::LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    if (level == fs::LogLevelNotice) lines.emplace_back(text);
  });
  Error err = MemTest(Context(), f);
  // The capturing function refers to locals of this helper, so the old one must be back before the
  // helper returns.
  fs::SetLogPrint(saved);
  EXPECT_FALSE(err) << err.Message();
  return lines;
}

TEST(MemTest, ReportsTheObjectsHeld) {
  auto f = memfs::New();
  for (const char* p : {"a", "b/c", "b/d"}) ASSERT_TRUE(f->WriteObject(Context(), p, "x", Time::Unix(1)).ok());
  // Demands exactly these two lines in this order. The minus signs are optional because memory in
  // use can also shrink between the snapshots.
  EXPECT_THAT(Notices(f),
              ElementsAre(MatchesRegex("3 objects took -?[0-9]+ bytes, -?[0-9]+\\.[0-9] bytes/object"),
                          MatchesRegex("System memory changed from [0-9]+ to [0-9]+ bytes a change of -?[0-9]+ bytes")));
}

TEST(MemTest, NoObjectsDividesByZero) {
  // The quotient depends on the growth: zero gives NaN, otherwise an infinity with the sign of the
  // growth.
  EXPECT_THAT(Notices(memfs::New()), ::testing::Contains(MatchesRegex("0 objects took -?[0-9]+ bytes, "
                                                                      "(NaN|\\+Inf|-Inf) bytes/object")));
}

TEST(MemTest, ListingErrorIsReturned) {
  auto f = memfs::New({.root = "missing"});
  // The root was never made, so the count, which comes first, already fails.
  EXPECT_EQ(MemTest(Context(), f), fs::ErrorDirNotFound());
}

}  // namespace
}  // namespace zorvex::cmd::memtest
