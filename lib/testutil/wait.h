#pragma once
// Waits on conditions for tests: a test that needs something to have happened asks for it again
// until it holds or a generous deadline passes, so a loaded machine makes it slower, never red.
//
//   ASSERT_TRUE(testutil::WaitFor([&] { return Uploaded("f"); }));
#include <chrono>
#include <functional>
#include <thread>

namespace zorvex::testutil {

// The default deadline of a wait: long enough for a machine running many tests at once.
inline constexpr std::chrono::milliseconds kWaitDeadline{30'000};

// True as soon as cond() holds; false once deadline has passed with cond() still false (asked a
// last time then). cond is asked every poll.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = kWaitDeadline,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace zorvex::testutil
