#pragma once
// Internal to the HTTP server: every thread it starts goes through StartThread, so that a system
// out of threads or memory gives an error value instead of an exception out of an I/O loop.
#include <atomic>
#include <functional>
#include <thread>

#include "lib/errors/errors.h"

namespace zorvex::httpserver::internal {

// Starts a thread running fn. When the system refuses (std::system_error from std::thread, or
// bad_alloc), returns "cannot start a thread: <reason>" and fn is not run.
Result<std::thread> StartThread(std::function<void()> fn);

// Tests only: while set, each StartThread calls it first, and a true answer makes the start fail as
// a system without room for one more thread would (EAGAIN).
extern std::atomic<bool (*)()> thread_start_fault_for_test;

}  // namespace zorvex::httpserver::internal
