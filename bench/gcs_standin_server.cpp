// The Cloud Storage stand-in as a process of its own, for bench/run_gcs.sh: prints its URL, the
// test CA file, the project number, a bearer token for curl and the path of a service-account key
// file on one line, then serves until SIGTERM or SIGINT.
//   zorvex_bench_gcs_standin KEYFILE [NAMES]   # NAMES names "flat/n000000"… in the bucket "bench"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backend/googlecloudstorage/standin/standin.h"
#include "fs/fstest/standin/standin.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

int main(int argc, char** argv) {
  using namespace zorvex;
  if (argc < 2) {
    std::fprintf(stderr, "usage: zorvex_bench_gcs_standin KEYFILE [NAMES]\n");
    return 2;
  }
  const std::string key_file = argv[1];
  const int names = argc > 2 ? std::atoi(argv[2]) : 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = gcsstandin::FakeGCS::Start({.token_lifetime = std::chrono::hours(24), .max_body_bytes = 2LL << 30});
  auto certs = standin::TestCerts();
  if (!fake.ok() || !certs.ok()) {
    std::fprintf(stderr, "cannot start the stand-in\n");
    return 1;
  }
  (*fake)->MakeBucket("bench");
  for (int i = 0; i < names; i++) {
    (*fake)->PutObject("bench", gofmt::Sprintf("flat/n%06d", i), {.content = "x", .updated_ms = 1600000000000 + i});
  }
  std::ofstream(key_file) << (*fake)->ServiceAccountKey();
  const std::string token = jsonw::Json::parse((*fake)->TokenJSON()).value("access_token", "");
  std::printf("%s %s %s %s %s\n", (*fake)->URL().c_str(), certs->ca_file.c_str(), (*fake)->project().c_str(),
              token.c_str(), key_file.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
