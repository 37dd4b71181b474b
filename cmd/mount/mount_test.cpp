// The FUSE layer in this process: a remote mounted on a temporary directory and used through the
// kernel from a thread of the test.
#include "cmd/mount/mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "fs/fstest/memfs/memfs.h"
#include "vfs/test_helpers.h"

namespace zorvex::cmd::mount {
namespace {

namespace stdfs = std::filesystem;

void onSignal(int) {}

TEST(MountInterrupts, AnInterruptedOpenOfARemoteThatHangsGivesEINTR) {
  std::string tmpl = (stdfs::temp_directory_path() / "zorvex-mount-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string mp = tmpl;
  auto mem = memfs::New();
  ASSERT_TRUE(mem->WriteObject(Context(), "f", "0123456789", Time::Unix(1600000000)).ok());
  auto stall = vfs::testing::StallFs::Make(mem);
  auto mounted = mount(stall, mp);
  ASSERT_TRUE(mounted.ok()) << mounted.error().Message();

  // A signal with a handler (and no restart) interrupts the reader's system call.
  struct sigaction sa {}, old {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGUSR1, &sa, &old);

  // A read-only open opens the remote's stream at once (the kernel has the size by then, and
  // the data must be of the same version): the open is what waits on the remote.
  stall->StallOpens(true);
  std::promise<std::pair<int, int>> open_done;
  std::future<std::pair<int, int>> result = open_done.get_future();
  std::thread opener([&] {
    const int fd = ::open((mp + "/f").c_str(), O_RDONLY);
    open_done.set_value({fd, fd < 0 ? errno : 0});
  });
  EXPECT_TRUE(stall->WaitStalled(1));
  // The kernel sends the interrupt when the signal reaches the waiting thread; until the call
  // ends, it is sent again now and then (a signal that came a moment early is not lost).
  std::future_status st = std::future_status::timeout;
  for (int i = 0; i < 60 && st != std::future_status::ready; i++) {
    ::pthread_kill(opener.native_handle(), SIGUSR1);
    st = result.wait_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(st, std::future_status::ready) << "the open did not end";
  if (st != std::future_status::ready) mounted->VFS->Shutdown();  // which ends it
  opener.join();
  // Whatever fails below, the file is closed and the mount taken down before the test returns:
  // a process that ends with a file open on a mount it serves itself cannot end.
  auto [fd, err] = result.get();
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, EINTR);

  // The file still opens and reads once the remote answers again.
  stall->StallOpens(false);
  const int again = ::open((mp + "/f").c_str(), O_RDONLY);
  EXPECT_GE(again, 0) << errno;
  if (again >= 0) {
    char buf[4];
    EXPECT_EQ(::pread(again, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    ::close(again);
  }
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(mounted->unmount());
  EXPECT_FALSE(mounted->waitServe());
  std::error_code ec;
  stdfs::remove_all(mp, ec);
}

}  // namespace
}  // namespace zorvex::cmd::mount
