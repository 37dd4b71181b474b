#pragma once
// Test helpers: a server on 127.0.0.1 and a free port, a libcurl client and a raw socket client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/httpserver/server.h"

namespace zorvex::httpserver::testing {

inline std::unique_ptr<Server> StartServer(Handler h, std::function<void(Options&)> tweak = nullptr) {
  Options o;
  o.addresses = {"127.0.0.1:0"};
  o.handler = std::move(h);
  if (tweak) tweak(o);
  auto s = Server::Start(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

inline int PortOf(const Server& s, size_t i = 0) {
  const std::string& a = s.addresses().at(i);
  return std::stoi(a.substr(a.rfind(':') + 1));
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  long new_connections = 0;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  const std::string* upload = nullptr;  // sent through a read callback
  bool upload_sized = true;             // Content-Length, else chunked
  std::function<void(CURL*)> extra;
};

class Client {
 public:
  Client() {
    static bool init = (curl_global_init(CURL_GLOBAL_ALL), true);
    (void)init;
    h_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(h_); }

  Reply Do(const Call& c) {
    Reply r;
    struct Src {
      const std::string* s;
      size_t pos = 0;
    } src{c.upload};
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, sz * n);
      return sz * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
      std::string line(p, sz * n);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(ud))[k] = v;
      }
      return sz * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    if (c.method == "HEAD") {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else if (c.method != "GET") {
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    if (c.upload) {
      curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h_, CURLOPT_READFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
        auto* s = static_cast<Src*>(ud);
        size_t k = std::min(sz * n, s->s->size() - s->pos);
        memcpy(p, s->s->data() + s->pos, k);
        s->pos += k;
        return k;
      });
      curl_easy_setopt(h_, CURLOPT_READDATA, &src);
      if (c.upload_sized) curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.upload->size()));
    }
    struct curl_slist* list = nullptr;
    for (const auto& hd : c.headers) list = curl_slist_append(list, hd.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    if (c.extra) c.extra(h_);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    curl_slist_free_all(list);
    return r;
  }

 private:
  CURL* h_;
};

// A plain TCP client for exact bytes on the wire.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the text holds `until` (or the peer closes, or the time passes).
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (until.empty() || got_.find(until) == std::string::npos) {
      if (!ReadSome(deadline)) break;
    }
    return got_;
  }
  // Reads until the peer closes; false if it did not within the time.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (ReadSome(deadline)) {
    }
    return closed_;
  }
  const std::string& got() const { return got_; }
  bool closed() const { return closed_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

inline size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace zorvex::httpserver::testing
