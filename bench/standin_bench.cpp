// The stand-in kit against the bare HTTP server, in one process on 127.0.0.1, plain HTTP:
//   - one large object (SIZE_MIB, 1024 by default) downloaded from the kit's store through a route,
//     against the server sending the same bytes from a file with SendFile (best of ROUNDS);
//   - REQUESTS (10,000) small GETs one after the other on one kept-alive connection to a kit route
//     answering 100 bytes of JSON, against a bare handler answering the same bytes.
// Prints the rates and the ratios; exits 1 when the download is below 80% or the small requests
// below 50% of the bare server's.
//   zorvex_bench_standin [DIR]   (DIR holds the temporary file; default the system's temp dir)
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/httpserver/server.h"

using namespace zorvex;
using Clock = std::chrono::steady_clock;

namespace {

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

size_t Discard(char*, size_t sz, size_t n, void* ud) {
  *static_cast<int64_t*>(ud) += static_cast<int64_t>(sz * n);
  return sz * n;
}

// Seconds for one download of url; -1 when it failed or came short.
double Download(CURL* h, const std::string& url, int64_t want) {
  int64_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(h);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == CURLE_OK && got == want ? s : -1;
}

// Requests per second for n GETs of url on one connection; -1 on a failure.
double Small(CURL* h, const std::string& url, int n) {
  int64_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  if (curl_easy_perform(h) != CURLE_OK) return -1;  // the connection is made outside the timing
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++)
    if (curl_easy_perform(h) != CURLE_OK) return -1;
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  long conns = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &conns);
  if (conns != 0) return -1;  // the last request opened a new connection: not one connection
  return n / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = EnvInt("SIZE_MIB", 1024) << 20;
  const int rounds = static_cast<int>(EnvInt("ROUNDS", 3));
  const int requests = static_cast<int>(EnvInt("REQUESTS", 10000));
  curl_global_init(CURL_GLOBAL_ALL);
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string file = (dir / ("zorvex-standin-bench-" + std::to_string(getpid()))).string();

  // The same bytes in a file and in the store.
  auto content = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; i += 4096) (*content)[static_cast<size_t>(i)] = static_cast<char>(i >> 12);
  {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr || std::fwrite(content->data(), 1, content->size(), f) != content->size() || std::fclose(f) != 0) {
      std::perror(file.c_str());
      return 1;
    }
  }
  int fd = open(file.c_str(), O_RDONLY);
  const std::string small_body = std::string(R"({"id":"id1","name":"object.bin","size":)") + std::to_string(size) +
                                 R"(,"md5":"00000000000000000000000000000000"})";

  httpserver::Options po;
  po.addresses = {"127.0.0.1:0"};
  po.handler = [&](httpserver::Request& r, httpserver::ResponseWriter& w) {
    if (r.path() == "/small") {
      w.header().Set("Content-Type", "application/json");
      w.header().Set("Content-Length", std::to_string(small_body.size()));
      w.WriteString(small_body).Ignore();
      return;
    }
    w.header().Set("Content-Length", std::to_string(size));
    w.SendFile(fd, 0, size).err.Ignore();
  };
  auto plain = httpserver::Server::Start(std::move(po));
  if (!plain.ok()) {
    std::fprintf(stderr, "%s\n", plain.error().Message().c_str());
    return 1;
  }
  const std::string& pa = (*plain)->addresses().front();
  const std::string plain_url = "http://" + pa;

  auto started = standin::Standin::Start({.plain_http = true});
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  auto& s = **started;
  standin::Store store;
  const std::string id = store.PutFile("root", "object.bin", std::move(*content))->id;
  content.reset();
  s.AddRoute("download", "GET", "/download/{id}").Handle([&](standin::Call& c) {
    auto it = store.Get(c.Var("id"));
    if (!it.ok()) return c.reply.JSON(404, {{"error", "not found"}});
    c.reply.Blob(it->content, c.Header("Range"));
  });
  s.AddRoute("small", "GET", "/small").Handle([&](standin::Call& c) { c.reply.Text(200, small_body, "application/json"); });

  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  double best_plain = 1e9, best_kit = 1e9;
  for (int r = 0; r < rounds; r++) {
    double a = Download(h, plain_url + "/file", size);
    double b = Download(h, s.URL() + "/download/" + id, size);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a download failed\n");
      return 1;
    }
    best_plain = std::min(best_plain, a);
    best_kit = std::min(best_kit, b);
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  const double dl_ratio = best_plain / best_kit;
  std::printf("download %.0f MiB: server SendFile %.0f MiB/s, stand-in store %.0f MiB/s, ratio %.2f (target 0.80)\n",
              mib, mib / best_plain, mib / best_kit, dl_ratio);

  double plain_rps = 0, kit_rps = 0;
  for (int r = 0; r < rounds; r++) {
    CURL* h1 = curl_easy_duphandle(h);
    CURL* h2 = curl_easy_duphandle(h);
    plain_rps = std::max(plain_rps, Small(h1, plain_url + "/small", requests));
    kit_rps = std::max(kit_rps, Small(h2, s.URL() + "/small", requests));
    curl_easy_cleanup(h1);
    curl_easy_cleanup(h2);
  }
  if (plain_rps <= 0 || kit_rps <= 0) {
    std::fprintf(stderr, "the small requests failed or did not keep one connection\n");
    return 1;
  }
  const double rq_ratio = kit_rps / plain_rps;
  std::printf("%d small requests on one connection: server %.0f/s, stand-in %.0f/s, ratio %.2f (target 0.50)\n",
              requests, plain_rps, kit_rps, rq_ratio);
  curl_easy_cleanup(h);
  close(fd);
  std::filesystem::remove(file);
  return dl_ratio >= 0.8 && rq_ratio >= 0.5 ? 0 : 1;
}
