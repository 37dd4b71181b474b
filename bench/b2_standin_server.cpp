// The B2 stand-in as a process of its own, for bench/run_b2.sh: prints its URL, the test CA file,
// the account and the key on one line, then serves until SIGTERM or SIGINT.
//   zorvex_bench_b2_standin [NAMES]   # NAMES names "flat/n000000"… in the bucket "bench"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/b2/standin/standin.h"
#include "fs/fstest/standin/standin.h"
#include "lib/gofmt/gofmt.h"

int main(int argc, char** argv) {
  using namespace zorvex;
  const int names = argc > 1 ? std::atoi(argv[1]) : 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = b2standin::FakeB2::Start({.max_body_bytes = 1LL << 30});
  auto certs = standin::TestCerts();
  if (!fake.ok() || !certs.ok()) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 1;
  }
  (*fake)->MakeBucket("bench");
  for (int i = 0; i < names; i++) (*fake)->AddVersion("bench", gofmt::Sprintf("flat/n%06d", i), "x", "upload", 1600000000000 + i);
  std::printf("%s %s %s %s\n", (*fake)->URL().c_str(), certs->ca_file.c_str(), (*fake)->account().c_str(),
              (*fake)->key().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
