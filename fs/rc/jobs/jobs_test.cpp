#include "fs/rc/jobs/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <stdexcept>

#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/rc/jobs/clock_internal.h"
#include "lib/io/io.h"

namespace zorvex::jobs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clock that stands still until moved.
struct FixedClock {
  // 2018-10-26T18:50:20.528746884+01:00
  static constexpr int64_t kStart = 1540576220LL * 1000000000LL + 528746884LL;
  static inline std::atomic<int64_t> unix_nanos{kStart};
  static Time Now() { return Time::UnixNano(unix_nanos.load()).In(3600); }
  static void Advance(std::chrono::nanoseconds d) { unix_nanos.fetch_add(d.count()); }
};

// Keeps the log lines; restores the clock and the log output when it goes.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = rc::NewRegistry();
    AddCalls(*registry_);
    saved_print_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(level, std::string(text));
    });
  }
  void TearDown() override {
    fs::SetLogPrint(saved_print_);
    SetNowForTest(nullptr);
  }

  Result<rc::Params> Call(const std::string& path, rc::Params in) {
    auto call = registry_->Get(path);
    if (!call) return errors::New("no call " + path);
    return call->Fn(Context::Background(), std::move(in));
  }
  rc::Params Status(int64_t id) {
    auto out = Call("job/status", {{"jobid", id}});
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : rc::Params();
  }
  std::string StatusJSON(int64_t id) {
    io::StringWriter w;
    EXPECT_FALSE(rc::WriteJSON(w, Status(id)));
    return w.str();
  }
  std::vector<std::pair<fs::LogLevel, std::string>> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

  std::unique_ptr<rc::Registry> registry_;
  fs::LogPrintFunc saved_print_;
  std::mutex mu_;
  std::vector<std::pair<fs::LogLevel, std::string>> lines_;
};

// Waits (up to 5 s) until the job has finished.
bool WaitFinished(const JobPtr& job) {
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<std::mutex> l(job->mu);
      if (job->Finished) return true;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// A body that blocks until released, then returns {"done": true}.
struct Gate {
  std::shared_ptr<std::latch> started = std::make_shared<std::latch>(1);
  std::shared_ptr<std::latch> release = std::make_shared<std::latch>(1);
  rc::Func Body() const {
    return [started = started, release = release](const Context&, rc::Params) -> Result<rc::Params> {
      started->count_down();
      release->wait();
      return rc::Params{{"done", true}};
    };
  }
};

TEST(JobIds, FirstJobOfTheProcessIsOneAndIdsAreShared) {
  // Run in a fresh process, where no job was made yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // No job yet: "job/list" gives an empty list, not null.
        auto reg = rc::NewRegistry();
        AddCalls(*reg);
        Result<rc::Params> list = reg->Get("job/list")->Fn(Context::Background(), {});
        rc::Params in;
        ExecuteResult a = ExecuteJob(Context::Background(), [](const Context&, rc::Params p) { return p; }, in);
        ExecuteResult b = ExecuteJob(Context::Background(), [](const Context&, rc::Params p) { return p; }, in);
        Result<rc::Params> c = StartAsyncJob([](const Context&, rc::Params p) { return p; }, in);
        bool ok = list.ok() && (*list)["jobids"].is_array() && (*list)["jobids"].empty() && a.id == 1 && b.id == 2 && c.ok() && (*c)["jobid"].is_number_integer() &&
                  (*c)["jobid"] == 3;
        if (!ok) std::fprintf(stderr, "ids %lld %lld\n", static_cast<long long>(a.id), static_cast<long long>(b.id));
        JobPtr job = JobTable().Get(3);
        ok = ok && job && WaitFinished(job);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(JobsTest, StatusOfARunningAndAFinishedJob) {
  SetNowForTest(&FixedClock::Now);
  FixedClock::unix_nanos = FixedClock::kStart;
  Gate gate;
  JobPtr job = JobTable().NewAsyncJob(gate.Body(), {});
  gate.started->wait();
  const std::string id = std::to_string(job->ID);
  EXPECT_EQ(StatusJSON(job->ID), "{\n"
                                 "\t\"duration\": 0,\n"
                                 "\t\"endTime\": \"0001-01-01T00:00:00Z\",\n"
                                 "\t\"error\": \"\",\n"
                                 "\t\"finished\": false,\n"
                                 "\t\"group\": \"job/" + id + "\",\n"
                                 "\t\"id\": " + id + ",\n"
                                 "\t\"output\": null,\n"
                                 "\t\"startTime\": \"2018-10-26T18:50:20.528746884+01:00\",\n"
                                 "\t\"success\": false\n"
                                 "}\n");
  FixedClock::Advance(milliseconds(1500));
  gate.release->count_down();
  ASSERT_TRUE(WaitFinished(job));
  EXPECT_EQ(StatusJSON(job->ID), "{\n"
                                 "\t\"duration\": 1.5,\n"
                                 "\t\"endTime\": \"2018-10-26T18:50:22.028746884+01:00\",\n"
                                 "\t\"error\": \"\",\n"
                                 "\t\"finished\": true,\n"
                                 "\t\"group\": \"job/" + id + "\",\n"
                                 "\t\"id\": " + id + ",\n"
                                 "\t\"output\": {\n"
                                 "\t\t\"done\": true\n"
                                 "\t},\n"
                                 "\t\"startTime\": \"2018-10-26T18:50:20.528746884+01:00\",\n"
                                 "\t\"success\": true\n"
                                 "}\n");
  // The job stays listed after it finished.
  auto list = Call("job/list", {});
  ASSERT_TRUE(list.ok());
  bool listed = false;
  for (const auto& v : (*list)["jobids"]) listed = listed || v == job->ID;
  EXPECT_TRUE(listed);
}

TEST_F(JobsTest, GroupParameterNamesTheStatisticsGroup) {
  // Background job: the body does not see "_group", and its work counts in the named group.
  auto counting = [](const Context& ctx, rc::Params in) -> Result<rc::Params> {
    accounting::Stats(ctx)->Bytes(7);
    rc::Params out;
    out["saw_group"] = in.contains("_group");
    out["keys"] = static_cast<int64_t>(in.size());
    return out;
  };
  // Group names of their own on every run: the group table is process-wide.
  static int run = 0;
  const std::string async_group = "jobs-test-async-" + std::to_string(++run);
  const std::string sync_group = "jobs-test-sync-" + std::to_string(run);
  Result<rc::Params> started = StartAsyncJob(counting, {{"_group", async_group}, {"a", 1}});
  ASSERT_TRUE(started.ok());
  JobPtr job = JobTable().Get((*started)["jobid"].get<int64_t>());
  ASSERT_TRUE(job && WaitFinished(job));
  rc::Params st = Status(job->ID);
  EXPECT_EQ(st["group"], async_group);
  EXPECT_EQ(st["output"]["saw_group"], false);
  EXPECT_EQ(st["output"]["keys"], 1);
  ASSERT_NE(accounting::GetStatsGroup(async_group), nullptr);
  EXPECT_EQ(accounting::GetStatsGroup(async_group)->GetBytes(), 7);

  // Request-bound job: the same, reported by "job/status".
  ExecuteResult r = ExecuteJob(Context::Background(), counting, {{"_group", sync_group}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output["saw_group"], false);
  EXPECT_EQ(Status(r.id)["group"], sync_group);
  EXPECT_EQ(accounting::GetStatsGroup(sync_group)->GetBytes(), 7);

  // Without "_group" the group is job/<id>.
  r = ExecuteJob(Context::Background(), counting, {});
  EXPECT_EQ(Status(r.id)["group"], "job/" + std::to_string(r.id));
  EXPECT_EQ(accounting::GetStatsGroup("job/" + std::to_string(r.id))->GetBytes(), 7);
}

TEST_F(JobsTest, GetGroupTakesTheKeyOutAndLogsBadValues) {
  struct Case {
    rc::Params in;
    std::string group;
    bool logged;
  } cases[] = {
      {{}, "", false},
      {{{"_group", "g1"}, {"x", 1}}, "g1", false},
      {{{"_group", 3}}, "", true},
      {{{"_group", nullptr}}, "", true},
  };
  for (auto& c : cases) {
    lines_.clear();
    rc::Params in = c.in;
    EXPECT_EQ(getGroup(in), c.group);
    EXPECT_FALSE(in.contains("_group"));
    EXPECT_EQ(in.size(), c.in.size() - (c.in.contains("_group") ? 1 : 0));
    auto lines = Lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].first, fs::LogLevelError);
      EXPECT_THAT(lines[0].second, StartsWith("Can't get _group param expecting string value for key \"_group\""));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // A number as "_group": the default group.
  ExecuteResult r = ExecuteJob(Context::Background(), [](const Context&, rc::Params p) { return p; },
                               {{"_group", 42}});
  EXPECT_EQ(Status(r.id)["group"], "job/" + std::to_string(r.id));
}

TEST_F(JobsTest, ExecuteJobHandsBackOutputIdAndTheErrorItself) {
  const Error failure = errors::New("it failed");
  ExecuteResult r = ExecuteJob(Context::Background(),
                               [&](const Context&, rc::Params) -> Result<rc::Params> { return failure; }, {});
  EXPECT_TRUE(r.err == failure);
  EXPECT_TRUE(r.output.empty());
  EXPECT_GT(r.id, 0);
  rc::Params st = Status(r.id);
  EXPECT_EQ(st["finished"], true);
  EXPECT_EQ(st["success"], false);
  EXPECT_EQ(st["error"], "it failed");
  EXPECT_TRUE(st["output"].is_object() && st["output"].empty()) << "no output: an empty object";

  // A body that returns an empty map: an empty object, not null.
  r = ExecuteJob(Context::Background(), [](const Context&, rc::Params) -> Result<rc::Params> { return rc::Params(); },
                 {});
  EXPECT_FALSE(r.err);
  st = Status(r.id);
  EXPECT_TRUE(st["output"].is_object() && st["output"].empty());
  EXPECT_EQ(st["success"], true);

  // Cancelling the caller's context cancels the body's.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  r = ExecuteJob(ctx, [](const Context& c, rc::Params) -> Result<rc::Params> { return c.Err(); }, {});
  EXPECT_TRUE(r.err == ErrCanceled());
}

TEST_F(JobsTest, ExceptionsInBodiesAreRecordedNotPropagated) {
  ExecuteResult r = ExecuteJob(
      Context::Background(), [](const Context&, rc::Params) -> Result<rc::Params> { throw std::runtime_error("boom"); },
      {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "panic received: boom") << "no stack trace in what callers see";
  rc::Params st = Status(r.id);
  EXPECT_EQ(st["success"], false);
  EXPECT_EQ(st["finished"], true);

  // On a job thread, with an exception that is not a std::exception.
  JobPtr job = JobTable().NewAsyncJob([](const Context&, rc::Params) -> Result<rc::Params> { throw 42; }, {});
  ASSERT_TRUE(WaitFinished(job));
  st = Status(job->ID);
  EXPECT_EQ(st["success"], false);
  EXPECT_EQ(st["error"].get<std::string>(), "panic received: exception of type int");
}

TEST_F(JobsTest, StopCancelsTheBodyAndTheJobStaysReadable) {
  JobPtr job = JobTable().NewAsyncJob(
      [](const Context& ctx, rc::Params) -> Result<rc::Params> {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> l(m);
        ctx.Wait(cv, l, [] { return false; });
        return ctx.Err();
      },
      {});
  auto out = Call("job/stop", {{"jobid", job->ID}});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  ASSERT_TRUE(WaitFinished(job));
  rc::Params st = Status(job->ID);
  EXPECT_EQ(st["error"], "context canceled");
  EXPECT_EQ(st["success"], false);
  // Stopping a finished job succeeds too.
  out = Call("job/stop", {{"jobid", job->ID}});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
}

TEST_F(JobsTest, CallErrors) {
  struct Case {
    const char* path;
    rc::Params in;
    std::string message;
    bool param_error;
  } cases[] = {
      {"job/status", {}, "Didn't find key \"jobid\" in input", true},
      {"job/status", {{"jobid", "x"}}, "couldn't parse key \"jobid\" (x) as int64", true},
      {"job/status", {{"jobid", 0}}, "job not found", false},
      {"job/status", {{"jobid", -1}}, "job not found", false},
      {"job/status", {{"jobid", int64_t{1} << 60}}, "job not found", false},
      {"job/stop", {}, "Didn't find key \"jobid\" in input", true},
      {"job/stop", {{"jobid", -5}}, "job not found", false},
  };
  for (const auto& c : cases) {
    auto out = Call(c.path, c.in);
    ASSERT_FALSE(out.ok()) << c.path << " " << rc::FormatParams(c.in);
    EXPECT_THAT(out.error().Message(), StartsWith(c.message)) << c.path;
    EXPECT_EQ(rc::IsErrParamNotFound(out.error()) || rc::IsErrParamInvalid(out.error()), c.param_error) << c.path;
  }
  for (const char* path : {"job/status", "job/list", "job/stop"}) {
    auto call = registry_->Get(path);
    ASSERT_NE(call, nullptr) << path;
    EXPECT_FALSE(call->AuthRequired) << path;
    EXPECT_FALSE(call->Help.empty()) << path;
  }
  EXPECT_EQ(registry_->Get("job/status")->Title, "Reads the status of the job ID");
  EXPECT_EQ(registry_->Get("job/list")->Title, "Lists the IDs of the running jobs");
  EXPECT_EQ(registry_->Get("job/stop")->Title, "Stop the running job");
}

// The expiry check itself, on a table of its own with a clock that stands still.
TEST_F(JobsTest, ExpiryRemovesOnlyJobsFinishedStrictlyLongerAgo) {
  SetNowForTest(&FixedClock::Now);
  static rcflags::Options* opt = [] {
    auto* o = new rcflags::Options(rcflags::DefaultRCOptions());
    o->JobExpireInterval = std::chrono::hours(1);  // the timer stays out of the way
    return o;
  }();
  auto table = newJobs();
  table->SetOpt(*opt);
  EXPECT_TRUE(table->IDs().empty());
  EXPECT_FALSE(table->ExpireRunning());

  rc::Params in;
  auto [done, done_ctx] = table->NewSyncJob(Context::Background(), in);
  auto [running, running_ctx] = table->NewSyncJob(Context::Background(), in);
  EXPECT_FALSE(table->ExpireRunning()) << "nothing finished yet";
  done->run(done_ctx, [](const Context&, rc::Params p) { return p; }, {});
  EXPECT_TRUE(table->ExpireRunning()) << "the first finished job arms the check";

  FixedClock::Advance(seconds(60));
  table->Expire();
  EXPECT_NE(table->Get(done->ID), nullptr) << "exactly 60 s: not yet";
  FixedClock::Advance(std::chrono::nanoseconds(1));
  table->Expire();
  EXPECT_EQ(table->Get(done->ID), nullptr);
  EXPECT_NE(table->Get(running->ID), nullptr);
  EXPECT_TRUE(table->ExpireRunning()) << "a running job keeps the check going";

  FixedClock::Advance(std::chrono::hours(1000));
  table->Expire();
  EXPECT_NE(table->Get(running->ID), nullptr) << "running jobs are never removed";
  running->finish(std::nullopt, Error());
  FixedClock::Advance(seconds(61));
  table->Expire();
  EXPECT_TRUE(table->IDs().empty());
  EXPECT_FALSE(table->ExpireRunning()) << "an empty table stops checking";
}

// A table of its own whose timer stays out of the way: the tests call Expire themselves.
std::shared_ptr<Jobs> QuietTable() {
  static rcflags::Options* opt = [] {
    auto* o = new rcflags::Options(rcflags::DefaultRCOptions());
    o->JobExpireInterval = std::chrono::hours(1);
    return o;
  }();
  auto table = newJobs();
  table->SetOpt(*opt);
  return table;
}

JobPtr RunSync(Jobs& table) {
  rc::Params in;
  auto [job, ctx] = table.NewSyncJob(Context::Background(), in);
  job->run(ctx, [](const Context&, rc::Params p) { return p; }, {});
  return job;
}

// Jobs leave in the order they finished, each once it is old enough, whatever order their ids
// are in; a job finished at the time of the check and running jobs stay.
TEST_F(JobsTest, ExpiryFollowsTheFinishOrder) {
  SetNowForTest(&FixedClock::Now);
  auto table = QuietTable();
  rc::Params in;
  auto [a, a_ctx] = table->NewSyncJob(Context::Background(), in);
  auto [b, b_ctx] = table->NewSyncJob(Context::Background(), in);
  auto [c, c_ctx] = table->NewSyncJob(Context::Background(), in);
  auto [running, running_ctx] = table->NewSyncJob(Context::Background(), in);
  // Finished c, then a (10 s later), then b (10 s later).
  c->finish(std::nullopt, Error());
  FixedClock::Advance(seconds(10));
  a->finish(std::nullopt, Error());
  FixedClock::Advance(seconds(10));
  b->finish(std::nullopt, Error());
  JobPtr async = table->NewAsyncJob([](const Context&, rc::Params p) { return p; }, {});
  ASSERT_TRUE(WaitFinished(async));  // finished now, with b

  auto present = [&] {
    std::string s;
    for (const JobPtr& j : {a, b, c, running, async}) s += table->Get(j->ID) ? '+' : '-';
    return s;
  };
  table->Expire();
  EXPECT_EQ(present(), "+++++") << "finished just now: kept";
  FixedClock::Advance(seconds(41));  // c finished 61 s ago, a 51 s, b 41 s
  table->Expire();
  EXPECT_EQ(present(), "++-++");
  FixedClock::Advance(seconds(10));
  table->Expire();
  EXPECT_EQ(present(), "-+-++");
  FixedClock::Advance(seconds(10));
  table->Expire();
  EXPECT_EQ(present(), "---+-");
  EXPECT_EQ(table->Size(), 1u);
  EXPECT_TRUE(table->ExpireRunning()) << "the running job keeps the check going";
  // A finished job keeps what job/status shows, and nothing to stop.
  std::lock_guard<std::mutex> l(async->mu);
  EXPECT_TRUE(async->Finished && async->Success && async->Output);
  EXPECT_FALSE(async->Stop);
}

// Several threads register and finish jobs while checks run: only finished jobs older than the
// expiry go, all of them in one check however many there are, and the table ends as small as
// what it still has to keep.
TEST_F(JobsTest, ExpiryUnderConcurrentLoad) {
  SetNowForTest(&FixedClock::Now);
  auto table = QuietTable();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // Old jobs: finished, then the clock moves past their expiry.
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) RunSync(*table);
      });
    }
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(table->Size(), static_cast<size_t>(kThreads * kPerThread));
  FixedClock::Advance(seconds(61));

  // Meanwhile: running jobs that must stay, and new jobs finishing (at the current time) that
  // must stay too.
  rc::Params in;
  std::vector<JobPtr> running;
  for (int i = 0; i < 10; ++i) running.push_back(table->NewSyncJob(Context::Background(), in).first);
  std::atomic<bool> stop{false};
  std::vector<std::vector<JobPtr>> fresh(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load() || fresh[t].size() < 100) {
        fresh[t].push_back(RunSync(*table));
        EXPECT_NE(table->Get(fresh[t].back()->ID), nullptr);
      }
    });
  }
  table->Expire();
  table->Expire();
  stop = true;
  for (auto& th : threads) th.join();

  size_t kept = running.size();
  for (const auto& f : fresh) {
    kept += f.size();
    for (const JobPtr& j : f) ASSERT_NE(table->Get(j->ID), nullptr) << "finished just now";
  }
  for (const JobPtr& j : running) EXPECT_NE(table->Get(j->ID), nullptr) << "running";
  EXPECT_EQ(table->Size(), kept) << "every old job went";
  EXPECT_EQ(table->IDs().size(), kept);

  // Once everything is old, only the running jobs are left.
  FixedClock::Advance(seconds(61));
  table->Expire();
  EXPECT_EQ(table->Size(), running.size());
  for (const JobPtr& j : running) j->finish(std::nullopt, Error());
  FixedClock::Advance(seconds(61));
  table->Expire();
  EXPECT_EQ(table->Size(), 0u);
  EXPECT_FALSE(table->ExpireRunning());
}

// However fast calls come, the table keeps about kMaxKeptSyncJobs finished request-bound jobs:
// the earliest finished go first, at the latest once kTrimSlack more have finished (the timer
// then trims, though its regular check is an hour away), exactly at a check; background and
// running jobs are not counted.
TEST_F(JobsTest, FinishedRequestBoundJobsAreBounded) {
  auto table = QuietTable();
  JobPtr async = table->NewAsyncJob([](const Context&, rc::Params p) { return p; }, {});
  ASSERT_TRUE(WaitFinished(async));
  rc::Params in;
  JobPtr running = table->NewSyncJob(Context::Background(), in).first;
  JobPtr first = RunSync(*table);
  constexpr size_t kMax = Jobs::kMaxKeptSyncJobs;
  constexpr size_t kSlack = Jobs::kTrimSlack;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < (kMax + kSlack) / kThreads + 100; ++i) RunSync(*table);
    });
  }
  for (auto& th : threads) th.join();
  JobPtr last = RunSync(*table);
  for (int i = 0; i < 1000 && table->Size() > kMax + kSlack + 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LE(table->Size(), kMax + kSlack + 2) << "trimmed without waiting for the regular check";
  table->Expire();
  EXPECT_EQ(table->Size(), kMax + 2) << "the bound, the running job and the background job";
  EXPECT_EQ(table->Get(first->ID), nullptr);
  EXPECT_NE(table->Get(last->ID), nullptr);
  EXPECT_NE(table->Get(running->ID), nullptr);
  EXPECT_NE(table->Get(async->ID), nullptr);
}

// The timer: armed by a finished job, re-armed while jobs remain, idle once the table is empty, and
// armed again by the next finished job.
TEST_F(JobsTest, ExpiryTimerRunsOnlyWhileThereAreJobs) {
  static rcflags::Options* opt = [] {
    auto* o = new rcflags::Options(rcflags::DefaultRCOptions());
    o->JobExpireDuration = milliseconds(30);
    o->JobExpireInterval = milliseconds(20);
    return o;
  }();
  auto table = newJobs();
  table->SetOpt(*opt);
  auto gone = [&](int64_t id) {
    for (int i = 0; i < 500 && (table->Get(id) || table->ExpireRunning()); ++i) std::this_thread::sleep_for(milliseconds(10));
    return !table->Get(id) && !table->ExpireRunning();
  };
  for (int round = 0; round < 2; ++round) {
    rc::Params in;
    JobPtr job = table->NewAsyncJob([](const Context&, rc::Params p) { return p; }, in);
    ASSERT_TRUE(WaitFinished(job));
    EXPECT_TRUE(gone(job->ID)) << "round " << round;
  }
}

// A table may go away while a job thread still runs: the thread keeps it alive, and the last
// reference (dropped on that thread) stops the timer.
TEST_F(JobsTest, TableOutlivedByItsJobThread) {
  static rcflags::Options* opt = [] {
    auto* o = new rcflags::Options(rcflags::DefaultRCOptions());
    o->JobExpireInterval = milliseconds(10);
    return o;
  }();
  Gate gate;
  JobPtr job;
  {
    auto table = newJobs();
    table->SetOpt(*opt);
    rc::Params in;
    // One finished job starts the timer thread.
    JobPtr first = table->NewAsyncJob([](const Context&, rc::Params p) { return p; }, in);
    ASSERT_TRUE(WaitFinished(first));
    job = table->NewAsyncJob(gate.Body(), in);
    gate.started->wait();
  }
  gate.release->count_down();
  ASSERT_TRUE(WaitFinished(job));
  std::lock_guard<std::mutex> l(job->mu);
  EXPECT_TRUE(job->Success);
}

}  // namespace
}  // namespace zorvex::jobs
