// Serves one file on every GET and reads and drops the body of every PUT, for throughput
// measurements.
//   httpserver_serve_file ADDRESS FILE [CERT KEY]
// Prints the bound address, then serves until stdin closes or a line is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "lib/httpserver/server.h"

using namespace zorvex;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s ADDRESS FILE [CERT KEY]\n", argv[0]);
    return 2;
  }
  int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  httpserver::Options o;
  o.addresses = {argv[1]};
  if (argc == 5) {
    o.cert_file = argv[3];
    o.key_file = argv[4];
  }
  const int64_t size = st.st_size;
  o.handler = [fd, size](httpserver::Request& r, httpserver::ResponseWriter& w) {
    if (r.method() == "PUT") {
      std::unique_ptr<std::byte[]> buf(new std::byte[256 * 1024]);
      int64_t total = 0;
      for (;;) {
        auto res = r.body().Read(std::span<std::byte>(buf.get(), 256 * 1024));
        total += static_cast<int64_t>(res.n);
        if (res.err) {
          if (res.err != io::ErrEOF()) return httpserver::WriteError(w, res.err.Message(), 400);
          break;
        }
      }
      w.WriteString(std::to_string(total)).Ignore();
      return;
    }
    if (r.method() != "GET" && r.method() != "HEAD") return httpserver::WriteError(w, "Method Not Allowed", 405);
    w.header().Set("Content-Length", std::to_string(size));
    w.header().Set("Content-Type", "application/octet-stream");
    w.SendFile(fd, 0, size).err.Ignore();
  };
  auto srv = httpserver::Server::Start(std::move(o));
  if (!srv.ok()) {
    std::fprintf(stderr, "%s\n", srv.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*srv)->addresses()[0].c_str());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  (*srv)->Shutdown(std::chrono::seconds(1));
  return 0;
}
