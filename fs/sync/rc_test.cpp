/*
 * Drives the registered calls the way a remote client would, from JSON parameters through a job to
 * the resulting trees. Most cases use an in-memory backend whose content the fixture can plant and
 * list directly; the last one uses real local directories. The global configuration, error counter
 * and log sink are replaced for each test and restored afterwards.
 */
#include "fs/sync/rc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "backend/local/local.h"
#include "fs/accounting/stats.h"
#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"
#include "fs/rc/jobs/jobs.h"
#include "fs/rc/params.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::sync {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Tree = std::map<std::string, std::string>;

const Time kT = Time::Unix(1600000000);

// Fixture with a private registry, so the calls under test do not touch the process-wide one, and
// a memory backend emptied before each test.
class SyncRcTest : public ::testing::Test {
 protected:
  // Backends are registered once for the whole suite, before the first SetUp looks one up.
  static void SetUpTestSuite() {
    membackend::Register();
    backend::local::Register();
  }
  void SetUp() override {
    saved_config_ = *fs::GetConfig();
    saved_count_ = fs::CountError;
    saved_log_ = fs::SetLogPrint([](fs::LogLevel, std::string_view) {});
    // The counting hook is a replaceable global; here it is swapped for one that does nothing.
    fs::CountError = [](const Error&) {};
    membackend::Reset();
    cache::Clear();
    filter::SetActiveFilter(filter::mustNewFilter());
    AddCalls(*registry_);
    // Fetched after the reset and the cache clear, so that mem_ is the instance the calls will
    // reach through ":memory:src" and ":memory:dst", not one left from an earlier test.
    mem_ = std::dynamic_pointer_cast<memfs::MemFs>(cache::Get(Context(), ":memory:").fs);
    ASSERT_NE(mem_, nullptr);
  }
  void TearDown() override {
    fs::SetLogPrint(saved_log_);
    fs::CountError = saved_count_;
    fs::SetConfig(saved_config_);
  }

  // Runs the call as the server does: as a job, counting in the job's statistics group.
  jobs::ExecuteResult Call(const std::string& path, const std::string& json) {
    auto in = rc::ParseParams(json);
    EXPECT_TRUE(in.ok()) << json;
    auto call = registry_->Get(path);
    EXPECT_NE(call, nullptr) << path;
    // EXPECT does not end the function, so an unknown path has to return here before the null call
    // is used.
    if (call == nullptr) return {.err = errors::New("no call")};
    return jobs::ExecuteJob(Context(), call->Fn, in.ok() ? *in : rc::Params());
  }

  void Put(const std::string& remote, const std::string& content) {
    ASSERT_TRUE(mem_->WriteObject(Context(), remote, content, kT).ok()) << remote;
  }
  // Lists the files below a prefix with the prefix cut off: with "dst/", the stored "dst/d/b"
  // appears as "d/b".
  Tree Files(const std::string& prefix) {
    Tree out;
    for (const auto& e : mem_->Files()) {
      if (e.path.starts_with(prefix)) out[e.path.substr(prefix.size())] = e.content;
    }
    return out;
  }

  fs::ConfigInfo saved_config_;
  std::function<void(const Error&)> saved_count_;
  fs::LogPrintFunc saved_log_;
  std::unique_ptr<rc::Registry> registry_ = rc::NewRegistry();
  memfs::MemFsPtr mem_;
};

TEST_F(SyncRcTest, Registration) {
  auto calls = registry_->List();
  ASSERT_EQ(calls.size(), 3u);
  for (const std::string name : {"copy", "move", "sync"}) {
    auto call = registry_->Get("sync/" + name);
    ASSERT_NE(call, nullptr) << name;
    EXPECT_EQ(call->Title, name + " a directory from source remote to destination remote");
    EXPECT_TRUE(call->AuthRequired);
    EXPECT_THAT(call->Help, HasSubstr("- srcFs - "));
    EXPECT_THAT(call->Help, HasSubstr("- dstFs - "));
    EXPECT_THAT(call->Help, HasSubstr("/commands/zorvex_" + name + "/"));
    // The two sides are compared as booleans, so the help must mention the option for move and
    // must leave it out for copy and sync.
    EXPECT_EQ(call->Help.find("deleteEmptySrcDirs") != std::string::npos, name == "move") << name;
  }
}

TEST_F(SyncRcTest, CopyCountsInTheJobsGroupAndChecksItsParameters) {
  Put("src/a", "aaa");
  Put("src/d/b", "bb");
  mem_->Mkdir(Context(), "src/empty").Ignore();

  // srcFs is read first, so its absence is the error reported.
  jobs::ExecuteResult missing = Call("sync/copy", R"({"dstFs": ":memory:dst"})");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Message(), "Didn't find key \"srcFs\" in input");
  EXPECT_TRUE(rc::IsErrParamNotFound(missing.err));
  // "maybe" is present but not a boolean, so it must be refused instead of falling back to false.
  jobs::ExecuteResult bad = Call("sync/copy", R"({"srcFs": ":memory:src", "dstFs": ":memory:dst",
                                                  "createEmptySrcDirs": "maybe"})");
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(rc::IsErrParamInvalid(bad.err));
  EXPECT_TRUE(Files("dst/").empty()) << "nothing runs on a parameter error";

  jobs::ExecuteResult copied = Call("sync/copy", R"({"srcFs": ":memory:src", "dstFs": ":memory:dst",
                                                     "createEmptySrcDirs": true})");
  ASSERT_FALSE(copied.err) << copied.err.Message();
  EXPECT_TRUE(copied.output.empty());
  EXPECT_EQ(Files("dst/"), (Tree{{"a", "aaa"}, {"d/b", "bb"}}));
  // Files() shows no directories, so the empty one is looked up separately.
  EXPECT_THAT(mem_->Dirs(), Contains("dst/empty"));
  // The group name is built from the job's id. Two files were copied; the created directory does
  // not count as a transfer.
  EXPECT_EQ(accounting::StatsGroup("job/" + std::to_string(copied.id))->GetTransfers(), 2);
}

TEST_F(SyncRcTest, MoveReadsDeleteEmptySrcDirsAsText) {
  Put("src/d/b", "bb");
  // The flag is given as the string "true", which must work like the JSON boolean.
  jobs::ExecuteResult moved =
      Call("sync/move", R"({"srcFs": ":memory:src", "dstFs": ":memory:dst", "deleteEmptySrcDirs": "true"})");
  ASSERT_FALSE(moved.err) << moved.err.Message();
  EXPECT_EQ(Files("dst/"), (Tree{{"d/b", "bb"}}));
  EXPECT_TRUE(Files("src/").empty());
  // Without the flag an emptied source directory could remain after its file has gone.
  EXPECT_THAT(mem_->Dirs(), Not(Contains("src/d")));
}

// Sync takes its deletion mode from the global configuration and not from the call's parameters,
// so the test sets it there.
TEST_F(SyncRcTest, SyncDeletesWithTheGlobalModeBetweenLocalDirectories) {
  testutil::TempDir tmp("syncrc");
  const std::filesystem::path root = tmp.path();
  std::filesystem::create_directories(root / "src/sub");
  std::filesystem::create_directories(root / "dst");
  std::ofstream(root / "src/sub/new.txt") << "new";
  std::ofstream(root / "dst/stale.txt") << "stale";
  const std::string json = R"({"srcFs": ")" + (root / "src").string() + R"(", "dstFs": ")" + (root / "dst").string() + R"("})";

  // The mode is the server's: --delete-before cannot go with --track-renames, so the call fails
  // before anything changes.
  fs::EditConfig()->DeleteMode = fs::DeleteModeBefore;
  fs::EditConfig()->TrackRenames = true;
  jobs::ExecuteResult refused = Call("sync/sync", json);
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err.Message(), HasSubstr("can't use --delete-before with --track-renames"));
  // The refusal comes before either pass starts, so the stale file is still there.
  EXPECT_TRUE(std::filesystem::exists(root / "dst/stale.txt"));

  fs::EditConfig()->TrackRenames = false;
  // With tracking off, the same mode runs two passes: the first deletes stale.txt, the second
  // copies sub/new.txt.
  jobs::ExecuteResult synced = Call("sync/sync", json);
  ASSERT_FALSE(synced.err) << synced.err.Message();
  EXPECT_TRUE(std::filesystem::exists(root / "dst/sub/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "dst/stale.txt"));
}

}  // namespace
}  // namespace zorvex::sync
