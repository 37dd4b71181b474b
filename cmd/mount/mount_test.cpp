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

TEST(MountInterrupts, AnInterruptedReadOfARemoteThatHangsGivesEINTR) {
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

  // Whatever fails below, the file is closed and the mount taken down before the test returns:
  // a process that ends with a file open on a mount it serves itself cannot end.
  const int fd = ::open((mp + "/f").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << errno;
  if (fd >= 0) {
    stall->StallOpens(true);
    std::promise<std::pair<ssize_t, int>> read_done;
    std::future<std::pair<ssize_t, int>> result = read_done.get_future();
    std::thread reader([&] {
      char buf[4];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      read_done.set_value({n, n < 0 ? errno : 0});
    });
    EXPECT_TRUE(stall->WaitStalled(1));
    // The kernel sends the interrupt when the signal reaches the waiting thread; until the read
    // ends, it is sent again now and then (a signal that came a moment early is not lost).
    std::future_status st = std::future_status::timeout;
    for (int i = 0; i < 60 && st != std::future_status::ready; i++) {
      ::pthread_kill(reader.native_handle(), SIGUSR1);
      st = result.wait_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(st, std::future_status::ready) << "the read did not end";
    if (st != std::future_status::ready) mounted->VFS->Shutdown();  // which ends it
    reader.join();
    auto [n, err] = result.get();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);

    // The handle still serves: the next read opens the remote again.
    stall->StallOpens(false);
    char buf[4];
    EXPECT_EQ(::pread(fd, buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    ::close(fd);
  }
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(mounted->unmount());
  EXPECT_FALSE(mounted->waitServe());
  std::error_code ec;
  stdfs::remove_all(mp, ec);
}

}  // namespace
}  // namespace zorvex::cmd::mount
