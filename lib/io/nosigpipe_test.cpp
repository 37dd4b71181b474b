#include "lib/io/nosigpipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zorvex::io {
namespace {

// A write to a pipe without a reader fails with EPIPE under the guard, and the signal it raised
// is gone with the guard: with SIGPIPE's default action, a signal left pending would end the test
// process when the mask is restored.
TEST(NoSigpipe, WritesToAClosedPipeFailWithoutTheSignal) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  for (int round = 0; round < 2; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    {
      NoSigpipe guard;
      errno = 0;
      EXPECT_EQ(write(fds[1], "x", 1), -1);
      EXPECT_EQ(errno, EPIPE);
    }
    close(fds[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "round " << round;
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE)) << "the mask is restored";
}

}  // namespace
}  // namespace zorvex::io
