/*
 * Drives the accounting calls of the remote control by path and checks their replies against the
 * process-wide statistics groups and bandwidth limit. The tests put counts in through StatsGroup
 * and GlobalStats, run a call through the fixture, then read the reply or the shared state itself.
 * Because that state outlives a single test, the fixture resets it on both sides. Argument errors
 * are checked along with results, down to the message, and several replies down to the layout of
 * their JSON.
 */
#include <gtest/gtest.h>

#include "fs/accounting/stats.h"
#include "fs/accounting/test_helpers.h"
#include "fs/accounting/token_bucket.h"
#include "fs/accounting/token_bucket_internal.h"
#include "fs/accounting/transfer.h"
#include "fs/rc/params.h"
#include "fs/rc/registry.h"

namespace zorvex::accounting {
namespace {

using testing::FakeEntry;
using testing::Sandbox;

// Each test gets a registry of its own, filled by AddCalls in SetUp, so registrations don't carry
// over. The groups and the token bucket belong to the process and have to be cleared explicitly.
class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearStatsGroups();
    TokenBucketResetForTest();
    AddCalls(*registry_);
  }
  void TearDown() override {
    ClearStatsGroups();
    TokenBucketResetForTest();
  }

  // Runs the function found under the path directly with a background context, so the
  // authentication flag is only checked to be off, not enforced. An unknown path comes back as an
  // error result.
  Result<rc::Params> Call(const std::string& path, rc::Params in = {}) {
    auto call = registry_->Get(path);
    if (!call) return errors::New("no call " + path);
    EXPECT_FALSE(call->AuthRequired) << path;
    return call->Fn(Context::Background(), std::move(in));
  }
  static std::string JSON(const rc::Params& p) {
    io::StringWriter w;
    EXPECT_FALSE(rc::WriteJSON(w, p));
    return w.str();
  }

  Sandbox sandbox_;
  std::unique_ptr<rc::Registry> registry_ = rc::NewRegistry();
};

TEST_F(Calls, Registered) {
  struct Case {
    const char* path;
    const char* title;
  } cases[] = {
      {"core/stats", "Returns stats about current transfers."},
      {"core/transferred", "Returns stats about completed transfers."},
      {"core/group-list", "Returns list of stats."},
      {"core/stats-reset", "Reset stats."},
      {"core/bwlimit", "Set the bandwidth limit."},
  };
  for (const Case& c : cases) {
    auto call = registry_->Get(c.path);
    ASSERT_NE(call, nullptr) << c.path;
    EXPECT_EQ(call->Title, c.title);
    EXPECT_NE(call->Help.find(std::string("zorvex rc ") + c.path), std::string::npos) << c.path;
  }
}

TEST_F(Calls, StatsOfOneGroupOrOfAll) {
  // The global statistics are a group like job/1, so a call without a group sums both: 3 + 4 = 7.
  // An empty group name must give the same sum.
  GlobalStats()->Bytes(3);
  StatsGroup("job/1")->Bytes(4);
  auto all = Call("core/stats");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)["bytes"], 7);
  auto empty = Call("core/stats", {{"group", ""}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["bytes"], 7);
  auto one = Call("core/stats", {{"group", "job/1"}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)["bytes"], 4);
  // An unknown group is made.
  auto made = Call("core/stats", {{"group", "job/2"}});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)["bytes"], 0);
  EXPECT_NE(GetStatsGroup("job/2"), nullptr);

  for (const char* path : {"core/stats", "core/transferred", "core/stats-reset"}) {
    // A number given for the group must be refused as an invalid parameter, not turned into a
    // name.
    auto bad = Call(path, {{"group", 5.0}});
    EXPECT_TRUE(rc::IsErrParamInvalid(bad.error())) << path;
    EXPECT_EQ(bad.error().Message(), "expecting string value for key \"group\" (was float64)") << path;
  }
}

TEST_F(Calls, Transferred) {
  auto none = Call("core/transferred");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(JSON(*none), "{\n\t\"transferred\": []\n}\n");

  auto s = StatsGroup("job/1");
  // Left unfinished until the end of the test, so it must not show up in the lists read below.
  auto running = s->NewTransferRemoteSize("running", 1);
  auto check = s->NewCheckingTransfer(FakeEntry("checked", 2));
  check->Done(Error());
  // A transfer that ends with an error is completed too, so the list over all groups has two
  // records: this one and the checked one.
  GlobalStats()->NewTransferRemoteSize("global", 3)->Done(errors::New("x"));

  auto one = Call("core/transferred", {{"group", "job/1"}});
  ASSERT_TRUE(one.ok());
  ASSERT_EQ((*one)["transferred"].size(), 1u);
  const rc::Value& rec = (*one)["transferred"][0];
  EXPECT_EQ(rec["name"], "checked");
  EXPECT_EQ(rec["checked"], true);
  EXPECT_EQ(rec["error"], "");
  EXPECT_EQ(rec.begin().key(), "error");  // the record's own field order
  auto all = Call("core/transferred");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)["transferred"].size(), 2u);
  running->Done(Error());
}

TEST_F(Calls, GroupList) {
  GlobalStats();
  auto none = Call("core/group-list");
  ASSERT_TRUE(none.ok());
  // The global group exists by now but isn't listed, and an empty list is written as null, unlike
  // the [] of core/transferred.
  EXPECT_EQ(JSON(*none), "{\n\t\"groups\": null\n}\n");
  StatsGroup("job/2");
  StatsGroup("job/1");
  auto two = Call("core/group-list");
  ASSERT_TRUE(two.ok());
  // Names come in the order the groups were made, not sorted.
  EXPECT_EQ((*two)["groups"], rc::Value::array({"job/2", "job/1"}));
}

TEST_F(Calls, StatsReset) {
  auto job = StatsGroup("job/1");
  auto other = StatsGroup("job/2");
  job->Bytes(5);
  job->Error(errors::New("x"));
  other->Bytes(6);
  auto r = Call("core/stats-reset", {{"group", "job/1"}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(job->GetBytes(), 0);
  EXPECT_FALSE(job->Errored());
  EXPECT_EQ(other->GetBytes(), 6);
  // Resetting one group zeroes it in place; the table still holds the same object.
  EXPECT_EQ(GetStatsGroup("job/1"), job);

  ASSERT_TRUE(Call("core/stats-reset", {{"group", "job/9"}}).ok());
  // Resetting an unknown group succeeds but, unlike core/stats, doesn't make it.
  EXPECT_EQ(GetStatsGroup("job/9"), nullptr);

  ASSERT_TRUE(Call("core/stats-reset").ok());
  // Without a group the whole table is emptied. The pointer still held here reads 0 because the
  // counters are zeroed before the groups are dropped.
  EXPECT_EQ(other->GetBytes(), 0);
  EXPECT_EQ(GetStatsGroup("job/2"), nullptr);
  EXPECT_TRUE(StatsGroupNames().empty());
}

TEST_F(Calls, Bwlimit) {
  auto reply = [&](rc::Params in) {
    auto r = Call("core/bwlimit", std::move(in));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? JSON(*r) : std::string();
  };
  EXPECT_EQ(reply({}), "{\n\t\"bytesPerSecond\": -1,\n\t\"rate\": \"off\"\n}\n");
  // 2M is 2 * 1024 * 1024 = 2097152 bytes per second.
  EXPECT_EQ(reply({{"rate", "2M"}}), "{\n\t\"bytesPerSecond\": 2097152,\n\t\"rate\": \"2M\"\n}\n");
  EXPECT_EQ(BwLimitBytesPerSecond(), 2 * 1024 * 1024);
  // A null rate counts as no rate: the call only reports the limit in force.
  EXPECT_EQ(reply({{"rate", nullptr}}), "{\n\t\"bytesPerSecond\": 2097152,\n\t\"rate\": \"2M\"\n}\n");

  struct Bad {
    rc::Value rate;
    std::string message;
  } bad[] = {
      {"08:00,512k", "need exactly 1 bandwidth setting"},
      {"12x", "bad bwlimit: "},
      {3.0, "expecting string value for key \"rate\" (was float64)"},
  };
  for (const Bad& b : bad) {
    auto r = Call("core/bwlimit", {{"rate", b.rate}});
    ASSERT_FALSE(r.ok()) << b.rate.dump();
    // Only the start of the message is compared, so an entry may give just the fixed prefix, as
    // the one for 12x does.
    EXPECT_EQ(r.error().Message().substr(0, b.message.size()), b.message) << b.rate.dump();
    EXPECT_EQ(BwLimitBytesPerSecond(), 2 * 1024 * 1024) << "the limit stays as it was";
  }

  EXPECT_EQ(reply({{"rate", "off"}}), "{\n\t\"bytesPerSecond\": -1,\n\t\"rate\": \"off\"\n}\n");
  EXPECT_EQ(BwLimitBytesPerSecond(), -1);
}

}  // namespace
}  // namespace zorvex::accounting
