// Drives the Swift client library for bench/run_swift_lib.sh: one upload, one download or one
// whole listing, timed inside the process (sign-in excluded), printed as "seconds count".
//
//   zorvex_bench_swift_lib AUTH_URL USER KEY put CONTAINER OBJECT FILE   # ObjectCreate, 1 MiB writes
//   zorvex_bench_swift_lib AUTH_URL USER KEY get CONTAINER OBJECT        # ObjectOpen, read to the end
//   zorvex_bench_swift_lib AUTH_URL USER KEY get-unchecked CONTAINER OBJECT   # the same without MD5
//   zorvex_bench_swift_lib AUTH_URL USER KEY names CONTAINER             # ObjectNamesAll
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/swift/api/swift.h"

using namespace zorvex;
namespace swift = zorvex::backend::swift::api;

namespace {

// The default transport, counting the requests it sends.
class CountingTransport final : public swift::Transport {
 public:
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    ++requests;
    return inner_->Do(ctx, std::move(req));
  }
  void CloseIdleConnections() const override { inner_->CloseIdleConnections(); }
  mutable std::atomic<int> requests{0};

 private:
  std::shared_ptr<swift::Transport> inner_ = swift::DefaultTransport();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s AUTH_URL USER KEY put|get|names CONTAINER [OBJECT [FILE]]\n", argv[0]);
    return 2;
  }
  const Context ctx;
  auto transport = std::make_shared<CountingTransport>();
  swift::ConnectionOptions o;
  o.AuthUrl = argv[1];
  o.UserName = argv[2];
  o.ApiKey = argv[3];
  o.Transport = transport;
  swift::Connection c(std::move(o));
  const std::string op = argv[4], container = argv[5];
  if (Error err = c.Authenticate(ctx)) {
    std::fprintf(stderr, "authenticate: %s\n", err.Message().c_str());
    return 1;
  }
  std::vector<std::byte> buf(1 << 20);
  const int signed_in = transport->requests;
  const auto t0 = std::chrono::steady_clock::now();
  int64_t count = 0;
  Error err;
  if (op == "put" && argc == 8) {
    const int fd = ::open(argv[7], O_RDONLY);
    if (fd < 0) {
      std::perror(argv[7]);
      return 1;
    }
    auto f = c.ObjectCreate(ctx, container, argv[6], true, "", "application/octet-stream");
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      io::IoResult w = f->Write(std::span<const std::byte>(buf.data(), static_cast<size_t>(n)));
      if (w.err) {
        err = w.err;
        break;
      }
      count += n;
    }
    ::close(fd);
    Error close_err = f->Close();
    if (!err) err = close_err;
  } else if ((op == "get" || op == "get-unchecked") && argc == 7) {
    swift::OpenResult o = c.ObjectOpen(ctx, container, argv[6], op == "get");
    err = o.err;
    if (!err) {
      for (;;) {
        io::IoResult r = o.file->Read(buf);
        count += static_cast<int64_t>(r.n);
        if (r.err) {
          if (r.err != io::ErrEOF()) err = r.err;
          break;
        }
      }
      Error close_err = o.file->Close();
      if (!err) err = close_err;
    }
  } else if (op == "names") {
    swift::Listing<std::string> l = c.ObjectNamesAll(ctx, container);
    err = l.err;
    count = static_cast<int64_t>(l.items.size());
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (err) {
    std::fprintf(stderr, "%s: %s\n", op.c_str(), err.Message().c_str());
    return 1;
  }
  std::printf("%.3f %lld %d\n", s, static_cast<long long>(count), transport->requests - signed_in);
  return 0;
}
