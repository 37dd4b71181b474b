// The QingStor stand-in as a process of its own, for bench/run_qingstor.sh: prints its URL (the
// HTTP proxy to use), the access key id and the secret key on one line, then serves until SIGTERM
// or SIGINT.
//   zorvex_bench_qingstor_standin [NAMES]   # NAMES keys "flat/n000000"… in the bucket "bench" (zone pek3a)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/qingstor/standin/standin.h"
#include "lib/gofmt/gofmt.h"

int main(int argc, char** argv) {
  using namespace zorvex;
  const int names = argc > 1 ? std::atoi(argv[1]) : 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = qsstandin::FakeQingStor::Start({});
  if (!fake.ok()) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 1;
  }
  (*fake)->MakeBucket("pek3a", "bench");
  for (int i = 0; i < names; i++) (*fake)->PutObject("pek3a", "bench", gofmt::Sprintf("flat/n%06d", i), "x", 1600000000 + i);
  std::printf("%s %s %s\n", (*fake)->URL().c_str(), (*fake)->options().access_key_id.c_str(),
              (*fake)->options().secret_access_key.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
