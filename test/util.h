#pragma once
// What the end-to-end tests share beside running the program (run.h): whole files, seeded random
// content, waits on conditions and free ports.
#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <string>

#include "lib/testutil/files.h"
#include "lib/testutil/peer.h"
#include "lib/testutil/wait.h"

namespace zorvex::e2e {

using testutil::FreePort;
using testutil::PortOpen;
using testutil::ReadFile;
using testutil::WriteFile;

// n bytes of pseudo-random content, the same for the same seed.
inline std::string RandomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Waits until cond holds, at most deadline (two minutes by default: a loaded machine running the
// program with sanitizers is slow).
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::minutes(2)) {
  return testutil::WaitFor(cond, deadline, std::chrono::milliseconds(20));
}

}  // namespace zorvex::e2e
