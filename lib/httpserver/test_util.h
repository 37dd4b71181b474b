#pragma once
// Test helpers: a server on 127.0.0.1 and a free port, a libcurl client and a raw socket client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  int fd() const { return fd_; }
  // The client's port, as the server's log lines name it ("127.0.0.1:PORT").
  int LocalPort() const {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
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

// A request meant to break a server, and the answer a sound one gives it.
struct Hostile {
  static constexpr int kAnyStatus = 0;  // a complete status line, whatever its code
  static constexpr int kAnyError = -1;  // 4xx or 5xx
  std::string name;
  std::string request;  // sent at once
  int want = kAnyStatus;
  // When set: sent again and again after the request, as a body that never ends, until the server
  // has answered and closed the connection.
  std::string endless;
};

// The table every HTTP server must survive. target: a path the server answers to GET; raised: the
// server's header limit is at least 2 MiB (else it is the default 4096 bytes).
inline std::vector<Hostile> HostileRequests(const std::string& target, bool raised) {
  auto with_field = [&](size_t n) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n";
  };
  std::string many = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (int i = 0; i < 10000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  const int limited = raised ? Hostile::kAnyStatus : 431;
  return {
      // Past 64 KiB a single field is too large whatever the header limit.
      {"header of 64 KiB", with_field(64 * 1024), 431},
      {"header of 70 KiB", with_field(70 * 1024), 431},
      {"header of 1 MiB", with_field(1 << 20), 431},
      {"10,000 headers", many, limited},
      {"request line of 1 MiB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limited},
      {"chunk size that overflows",
       "PUT /hostile-chunks HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
       Hostile::kAnyError},
      {"chunk size past 2^63",
       "PUT /hostile-chunks HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8000000000000000\r\nabc\r\n0\r\n\r\n",
       Hostile::kAnyError},
      {"length that overflows",
       "PUT /hostile-length HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 184467440737095516160\r\n\r\nabc", 400},
      {"body that never ends", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
       Hostile::kAnyStatus, chunk},
  };
}

// The status code of the first response in text, or 0.
inline int StatusOf(const std::string& text) {
  if (!text.starts_with("HTTP/1.") || text.size() < 12) return 0;
  return std::atoi(text.c_str() + 9);
}

// Sends h on a connection of its own, reading as it sends (the server may answer and close before
// it has everything), until the server closes it; an endless body is sent for at most 20 s or
// 256 MiB. Returns what came back; *port gets the client's port.
inline std::string SendHostile(int server_port, const Hostile& h, int* port = nullptr) {
  RawConn c(server_port);
  EXPECT_TRUE(c.connected());
  if (port) *port = c.LocalPort();
  std::string got;
  std::string_view left = h.request;
  size_t sent = 0;
  bool sending = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (left.empty() && !h.endless.empty() && sent < (256u << 20)) {
      left = h.endless;
    }
    if (left.empty()) sending = false;
    pollfd p = {c.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[65536];
      ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;  // the server closed
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = send(c.fd(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;
        continue;
      }
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        sent += static_cast<size_t>(n);
      }
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the connection was still open after 20 s";
  return got;
}

// Runs the hostile table against the server at port: each request gets the answer the table
// wants, and after each a fresh GET of probe still gets probe_status.
inline void ExpectSurvivesHostileRequests(int port, const std::string& target, bool raised, const std::string& probe,
                                          int probe_status) {
  for (const Hostile& h : HostileRequests(target, raised)) {
    SCOPED_TRACE(h.name);
    std::string got = SendHostile(port, h);
    int status = StatusOf(got);
    if (h.want == Hostile::kAnyStatus) {
      EXPECT_GE(status, 100) << got.substr(0, 200);
    } else if (h.want == Hostile::kAnyError) {
      EXPECT_TRUE(status >= 400 && status < 600) << got.substr(0, 200);
    } else {
      EXPECT_EQ(status, h.want) << got.substr(0, 200);
    }
    RawConn c(port);
    ASSERT_TRUE(c.connected()) << "the server is gone";
    c.Send("GET " + probe + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    c.WaitClosed();
    EXPECT_EQ(StatusOf(c.got()), probe_status) << c.got().substr(0, 200);
  }
}

inline size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace zorvex::httpserver::testing
