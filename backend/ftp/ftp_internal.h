#pragma once
// Test hooks of the ftp backend. Not for use outside its tests.
#include <chrono>
#include <cstddef>

#include "fs/types.h"

namespace zorvex::backend::ftp::internal {

// How long Close of a read stream waits for the server's final reply (60 s unless changed), and
// how long a failed upload waits before removing its partial file (1 s). Set before use.
void SetCloseTimeout(std::chrono::nanoseconds d);
void SetRemoveDelay(std::chrono::nanoseconds d);

// The number of idle connections in the pool of f, an ftp remote (0 for any other remote).
size_t PoolSize(const fs::FsPtr& f);

}  // namespace zorvex::backend::ftp::internal
