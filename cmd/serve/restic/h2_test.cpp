// The HTTP/2 connection of --stdio, driven in-process by an nghttp2 client over a socket pair.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/serve/restic/restic.h"
#include "lib/io/io.h"

namespace zorvex::cmd::serve::restic {
namespace {

// A minimal client: submits requests, then reads until every stream has closed.
struct Client {
  struct Reply {
    std::string status, body;
    std::map<std::string, std::string> headers;
  };
  int fd = -1;
  // Callbacks reach this object through the pointer given to the session, so the client must stay
  // at one address until the session is deleted.
  nghttp2_session* s = nullptr;
  std::map<int32_t, Reply> replies;
  // Kept past Submit because nghttp2 asks for body bytes later, while Run is sending.
  std::map<int32_t, std::string> uploads;
  // Bytes of each upload already handed to nghttp2, so a body split over several frames resumes
  // where the last one ended.
  std::map<int32_t, size_t> sent;
  // Submit raises it and the stream-close callback lowers it; Run ends at zero.
  int open = 0;

  explicit Client(int fd_) : fd(fd_) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
               uint8_t, void* u) {
          auto* c = static_cast<Client*>(u);
          std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") {
            c->replies[f->hd.stream_id].status = value;
          } else {
            c->replies[f->hd.stream_id].headers[name] = value;
          }
          return 0;
        });
    // A body may arrive in several chunks, so each is appended rather than assigned.
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
          static_cast<Client*>(u)->replies[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t, uint32_t, void* u) {
      static_cast<Client*>(u)->open--;
      return 0;
    });
    nghttp2_session_client_new(&s, cb, this);
    // The session has its own copy of the callbacks by now, so the set can go.
    nghttp2_session_callbacks_del(cb);
    // HTTP/2 requires a client to open with SETTINGS, even an empty one; queued here, it leaves
    // before the requests.
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(s); }

  int32_t Submit(const std::string& method, const std::string& path, std::string body = "",
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", method}, {":scheme", "http"}, {":authority", "stdio"}, {":path", path}};
    // Extra headers go last because HTTP/2 wants the pseudo-headers, those starting with a colon,
    // first.
    h.insert(h.end(), extra.begin(), extra.end());
    // The entries point into h. Without the NO_COPY flags nghttp2 copies names and values during
    // submission, so h may end with this call.
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prov{};
    prov.source.ptr = this;
    prov.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source* src, void*) -> ssize_t {
      auto* c = static_cast<Client*>(src->ptr);
      const std::string& b = c->uploads[id];
      size_t& done = c->sent[id];
      // With 600 bytes left and a larger buffer, n is 600 and the end flag is set in the same
      // call. An empty body gives 0 bytes plus the flag, which still ends the stream.
      const size_t n = std::min(len, b.size() - done);
      std::copy_n(b.data() + done, n, buf);
      done += n;
      if (done == b.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // Without a provider the request ends with its headers, so a body given with another method is
    // stored but not sent.
    const bool has_body = method == "POST";
    int32_t id = nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), has_body ? &prov : nullptr, nullptr);
    // The stream id exists only after submission. Filling the body in now is early enough, as the
    // read callback first runs when Run sends.
    uploads[id] = std::move(body);
    open++;
    return id;
  }

  void Run() {
    std::vector<uint8_t> buf(1 << 16);
    while (open > 0) {
      // Pending output is drained before the blocking read; otherwise the server could be waiting
      // for the same bytes this side has not sent.
      while (nghttp2_session_want_write(s)) {
        const uint8_t* d;
        ssize_t n = nghttp2_session_mem_send(s, &d);
        if (n <= 0) break;
        ASSERT_EQ(::write(fd, d, static_cast<size_t>(n)), n);
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      ASSERT_GT(n, 0) << "the server closed the connection";
      // Runs the callbacks set above, which fill replies and lower open. It can also queue frames
      // of its own, such as acknowledgements, which the next turn sends.
      ASSERT_GE(nghttp2_session_mem_recv(s, buf.data(), static_cast<size_t>(n)), 0);
    }
  }
};

TEST(StdioHTTP2, RequestsRepliesAndTheBodyBound) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::map<std::string, std::string> stored;
  // Runs on the server thread and writes to stored, so the test reads that map only after the
  // join.
  httpserver::Handler handler = [&](httpserver::Request& r, httpserver::ResponseWriter& w) {
    w.header().Set("Server", "test");
    if (r.path() == "/throw") throw std::runtime_error("boom");
    if (r.method() == "POST") {
      auto body = io::ReadAll(r.body());
      stored[r.path()] = body.ok() ? *body : "?";
      return;
    }
    w.header().Set("Content-Type", "text/plain");
    w.WriteString(r.method() == "HEAD" ? "" : "path " + r.path() + " q=" + r.QueryValue("x")).Ignore();
  };
  Error served;
  // One socket serves both directions. With a bound of 1000 bytes the 600-byte upload fits and the
  // 5000-byte one does not.
  std::thread server([&] { served = ServeHTTP2(sv[0], sv[0], handler, 1000); });
  {
    Client c(sv[1]);
    const int32_t get = c.Submit("GET", "/a/b?x=1");
    const int32_t post = c.Submit("POST", "/small", std::string(600, 's'));
    const int32_t big = c.Submit("POST", "/big", std::string(5000, 'b'));
    const int32_t threw = c.Submit("GET", "/throw");
    const int32_t nul = c.Submit("POST", "/ab%00cd", "x");
    const int32_t after = c.Submit("GET", "/after");
    c.Run();
    // A handler that throws costs its stream, a NUL in the path is refused before the handler.
    EXPECT_EQ(c.replies[threw].status, "500");
    EXPECT_EQ(c.replies[nul].status, "400");
    EXPECT_EQ(c.replies[after].body, "path /after q=");
    EXPECT_EQ(c.replies[get].status, "200");
    EXPECT_EQ(c.replies[get].body, "path /a/b q=1");
    EXPECT_EQ(c.replies[get].headers["server"], "test");
    // "path /a/b q=1" is 5 + 4 + 4 = 13 bytes.
    EXPECT_EQ(c.replies[get].headers["content-length"], "13");
    EXPECT_EQ(c.replies[post].status, "200");
    EXPECT_EQ(c.replies[big].status, "413");
  }
  ::shutdown(sv[1], SHUT_RDWR);
  // Returns because the shutdown above gives the server an end of input; without it the thread
  // would keep waiting for frames.
  server.join();
  // Read once the server's thread has ended.
  EXPECT_EQ(stored["/small"], std::string(600, 's'));
  EXPECT_FALSE(stored.contains("/big"));
  EXPECT_EQ(stored.size(), 1u) << "nothing stored under a name with a NUL";
  EXPECT_FALSE(served) << served.Message();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace zorvex::cmd::serve::restic
