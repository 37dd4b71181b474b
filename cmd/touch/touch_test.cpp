/*
 * Checks the timestamp parser against exact times and messages, then runs Touch on an in-memory
 * remote. Flags are simulated by writing to Opt() directly, and the fixture restores the defaults
 * after each test. Besides returned errors, the tests compare the stored files and some call
 * counts, to show that failed or dry runs leave existing files alone.
 */
#include "cmd/touch/touch.h"

#include <gtest/gtest.h>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/memfs/memfs.h"

namespace zorvex::cmd::touch {
namespace {

TEST(ParseTimeArgument, TheTwoForms) {
  struct Case {
    std::string text;
    int64_t unix = 0;
    // Empty means the text must parse and give unix; otherwise unix is ignored and the message
    // must match exactly.
    std::string err;
  } cases[] = {
      {"2019-01-02T03:04:05", 1546398245},
      {"171030", 1509321600},
      {"690101", -31536000},
      {"680101", 3092601600},
      {"200229", 1582934400},
      {"17.10.30", 0, R"(parsing time "17.10.30" as "060102": cannot parse ".10.30" as "01")"},
      {"2019-01-02 03:04:05", 0,
       R"(parsing time "2019-01-02 03:04:05" as "2006-01-02T15:04:05": cannot parse " 03:04:05" as "T")"},
      {"2019-13-01T00:00:00", 0, R"(parsing time "2019-13-01T00:00:00": month out of range)"},
      {"2019-01-01T24:00:00", 0, R"(parsing time "2019-01-01T24:00:00": hour out of range)"},
      {"190229", 0, R"(parsing time "190229": day out of range)"},
      {"1710301", 0, R"(parsing time "1710301": extra text: "1")"},
      {"", 0, R"(parsing time "" as "060102": cannot parse "" as "06")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = parseTimeArgument(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->UnixSec(), c.unix);
    EXPECT_EQ(t->Offset(), 0);
  }
}

class TouchTest : public ::testing::Test {
 protected:
  // Opt() is shared by the whole process, so values set in one test would otherwise leak into the
  // next.
  void TearDown() override { Opt() = Options(); }
  memfs::MemFsPtr f_ = memfs::New();
  Context ctx_;
};

TEST_F(TouchTest, NewFileIsEmptyWithTheCurrentTime) {
  const Time before = Time::Now();
  ASSERT_FALSE(Touch(ctx_, f_, "new"));
  const Time after = Time::Now();
  auto files = f_->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "new");
  EXPECT_EQ(files[0].content, "");
  // The lower bound is cut to a whole second to allow for a stored time without fractions; cutting
  // only lowers a time, so the upper bound needs no slack.
  EXPECT_FALSE(files[0].mod_time.Before(before.Truncate(std::chrono::seconds(1))));
  EXPECT_FALSE(files[0].mod_time.After(after));
}

TEST_F(TouchTest, ExistingFileKeepsItsContent) {
  ASSERT_TRUE(f_->WriteObject(ctx_, "old", "contents", Time::Unix(1000)).ok());
  Opt().timeAsArgument = "171030";
  ASSERT_FALSE(Touch(ctx_, f_, "old"));
  auto files = f_->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content, "contents");
  EXPECT_EQ(files[0].mod_time.UnixSec(), 1509321600);
  // The one Put is WriteObject's from the set-up; Touch added none, so the content was not
  // uploaded again.
  EXPECT_EQ(f_->Calls(memfs::Op::kPut), 1);
}

TEST_F(TouchTest, NoCreateAndBadTimestampChangeNothing) {
  Opt().notCreateNewFile = true;
  ASSERT_FALSE(Touch(ctx_, f_, "absent"));
  EXPECT_TRUE(f_->Files().empty());

  Opt() = Options();
  Opt().timeAsArgument = "17.10.30";
  // Drops the look-up made by the first Touch, so the zero below speaks for the second call alone.
  f_->ResetCalls();
  Error err = Touch(ctx_, f_, "absent");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to parse date/time argument: parsing time")) << err.Message();
  EXPECT_EQ(f_->Calls(memfs::Op::kNewObject), 0);
  EXPECT_TRUE(f_->Files().empty());
}

TEST_F(TouchTest, DryRunChangesNothing) {
  ASSERT_TRUE(f_->WriteObject(ctx_, "old", "x", Time::Unix(1000)).ok());
  fs::EditConfig()->DryRun = true;
  Error err_old = Touch(ctx_, f_, "old");
  Error err_new = Touch(ctx_, f_, "new");
  // Switched back before the assertions, since a failed ASSERT leaves the test at once and the
  // process-wide setting would stay on.
  fs::EditConfig()->DryRun = false;
  ASSERT_FALSE(err_old);
  ASSERT_FALSE(err_new);
  auto files = f_->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].mod_time.UnixSec(), 1000);
}

TEST_F(TouchTest, SetModTimeFailureIsWrapped) {
  auto f = memfs::New({.precision = fs::ModTimeNotSupported});
  ASSERT_TRUE(f->WriteObject(ctx_, "old", "x", Time::Unix(1000)).ok());
  Error err = Touch(ctx_, f, "old");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "touch: couldn't set mod time: can't set modified time");
}

TEST_F(TouchTest, FailedLookupIsReturnedAndNeverOverwrites) {
  ASSERT_TRUE(f_->WriteObject(ctx_, "old", "precious", Time::Unix(1000)).ok());
  // Both settings must give the same result, because the look-up error is returned before
  // notCreateNewFile is read.
  for (bool no_create : {false, true}) {
    SCOPED_TRACE(no_create);
    Opt().notCreateNewFile = no_create;
    // Clears the set-up's Put as well, or the zero count below would fail in the first round.
    f_->ResetCalls();
    f_->InjectError(memfs::Op::kNewObject, fserrors::RetryErrorText("connection reset"));
    Error err = Touch(ctx_, f_, "old");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "connection reset");
    EXPECT_TRUE(fserrors::IsRetryError(err));  // so the frame tries again
    EXPECT_EQ(f_->Calls(memfs::Op::kPut), 0);
    auto files = f_->Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].content, "precious");
    EXPECT_EQ(files[0].mod_time.UnixSec(), 1000);
  }
}

}  // namespace
}  // namespace zorvex::cmd::touch
