/*
 * Exercises the process functions against real programs, mostly short shell scripts, so it needs
 * sh, cat, true and yes in PATH. The cases go from plain start and wait, through Run's data
 * pumping and its two ways of killing, to what becomes of children nobody waits for. They share
 * one test process, and the detached case checks that it has no children at all, so every other
 * case must leave its own reaped.
 */
#include "lib/process/process.h"
#include "lib/testutil/tempdir.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zorvex::process {
namespace {

using namespace std::chrono_literals;

Options Sh(const std::string& script) { return Options{.argv = {"sh", "-c", script}}; }

TEST(Process, StartWaitAndStatus) {
  struct Case {
    std::string script;
    std::string want;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: 15"},
  };
  for (const Case& c : cases) {
    Result<Child> child = Start(Sh(c.script));
    ASSERT_TRUE(child.ok()) << child.error().Message();
    Result<int> status = child->Wait();
    ASSERT_TRUE(status.ok()) << status.error().Message();
    Error err = StatusError(*status);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.script;
    EXPECT_FALSE(child->Wait().ok()) << "waited for twice";
  }
  // The failed exec is reported by Start itself, not as an exit status of a child.
  Result<Child> missing = Start(Options{.argv = {"zorvex-no-such-program"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "exec: \"zorvex-no-such-program\": no such file or directory");
}

TEST(Process, RunFeedsInputAndCollectsBothStreams) {
  // cat ends only at end of file, so the later commands run only if Run closes the input after
  // writing it.
  Result<RunResult> r = process::Run(Context(), Sh("cat; echo oops >&2; exit 2"), "hello\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(StatusError(r->status).Message(), "exit status 2");
  EXPECT_FALSE(r->cut);

  // More input than a pipe holds, while the program writes as much back.
  const std::string big(1 << 20, 'x');
  // A blocking write of this 1 MiB would deadlock: cat stops reading once its own output pipe is
  // full.
  r = process::Run(Context(), Options{.argv = {"cat"}}, big);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out.size(), big.size());

  // A program that reads none of it: its status, not a broken pipe that ends this process.
  r = process::Run(Context(), Options{.argv = {"true"}}, big);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(StatusError(r->status));
}

TEST(Process, RunKillsARunawayOrCancelledProgram) {
  // yes never stops by itself, so only the output limit can end this call.
  Result<RunResult> r = process::Run(Context(), Options{.argv = {"yes"}}, {}, 4096);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->cut);
  EXPECT_TRUE(WIFSIGNALED(r->status));

  // Run looks at the context at least every 200 ms or so, so it should notice the 300 ms timeout
  // long before the 60 s sleep ends; the 30 s bound leaves room for a slow machine.
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  r = process::Run(ctx, Sh("sleep 60"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ctx.Err());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Process, ADroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    Result<Child> child = Start(Sh("sleep 60"));
    ASSERT_TRUE(child.ok()) << child.error().Message();
    // The pid is noted because the child is destroyed at the end of this scope.
    pid = child->Pid();
  }
  // Reaped: the pid no longer names a process of ours (not even a zombie).
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, StartDetachedLeavesNoChildOfOurs) {
  testutil::TempDir dir("process");
  const std::string file = dir / "out";
  ASSERT_FALSE(StartDetached(Sh("echo started > " + file)));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string got;
  // A detached program cannot be waited for, so its output file is polled until the line appears.
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    if (std::getline(in, got) && got == "started") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, "started");
  // Nothing is left for us to wait for.
  EXPECT_LT(::waitpid(-1, nullptr, WNOHANG), 0);
  EXPECT_EQ(errno, ECHILD);

  // The errno passes through the intermediate process's exit status, yet the message matches the
  // one from Start.
  Error err = StartDetached(Options{.argv = {"zorvex-no-such-program"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exec: \"zorvex-no-such-program\": no such file or directory");
}

}  // namespace
}  // namespace zorvex::process
