// Tests of the media-server connector against a fake server in this file: HTTP and websocket on
// 127.0.0.1 (TLS with the test CA's certificate for sign-in and wss), speaking the server's
// records as they go over the wire.
#include "backend/cache/plex.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "backend/cache/cache.h"
#include "backend/cache/cache_test_util.h"
#include "backend/cache/object.h"
#include "backend/cache/plex_internal.h"
#include "backend/crypt/crypt.h"
#include "fs/cache/cache.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/standin/standin.h"
#include "fs/resolve.h"
#include "fs/version_text.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::cache {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::TempDir;

// The space, "&", "ö" and "=" all change under form encoding, so the sign-in body shows whether
// each was escaped. TearDown searches the log for this plain spelling.
constexpr char kPassword[] = "pa ss&wörd=1";
constexpr char kToken[] = "tok-SECRET-4711";

using testutil::WaitFor;

// The fake server: answers the sign-in POST and metadata GETs from tables, accepts websocket
// upgrades on any path and sends them what the test hands to Send.
class FakePlex {
 public:
  // A request as the fake received it. Header values are kept as lists, so a test can tell an
  // absent header (empty list) from one that was sent twice.
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::vector<std::string>> headers;  // lower-case names
    std::vector<std::string> Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::vector<std::string>{} : it->second;
    }
  };
  // An answer for one target. The delay keeps a request in flight for as long as a test needs it.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before answering (cut short when the server stops)
  };

  // Port 0 lets the system pick a free port, which is read back after the bind. The socket listens
  // before the constructor returns, so a client can connect at once. The accept thread starts
  // last, when all members it uses exist.
  explicit FakePlex(bool tls) : tls_(tls), acceptor_(ioc_), tls_ctx_(asio::ssl::context::tls_server) {
    if (tls_) {
      auto certs = standin::TestCerts();
      EXPECT_TRUE(certs.ok());
      tls_ctx_.use_certificate_chain_file(certs->cert_file);
      tls_ctx_.use_private_key_file(certs->key_file, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakePlex() { Stop(); }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return (tls_ ? "https://" : "http://") + HostPort(); }

  // Replaces an earlier reply for the same target, which lets a test change the answer between two
  // requests. Targets without an entry get a 404.
  void SetReply(const std::string& target, Reply r) {
    std::lock_guard l(mu_);
    replies_[target] = std::move(r);
  }
  // Returns a copy taken under the lock, because the session threads may append while the test
  // reads.
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // TLS handshakes the peer broke off (it did not trust the certificate).
  int TLSFailures() {
    std::lock_guard l(mu_);
    return tls_failures_;
  }
  // Compares the whole target, query included. Websocket upgrades are not counted here, as Session
  // records them in handshakes_ instead.
  int Count(const std::string& method, const std::string& target) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.method == method && r.target == target;
    return n;
  }
  std::vector<Request> Handshakes() {
    std::lock_guard l(mu_);
    return handshakes_;
  }
  // Waits until every websocket connection asked for is set up and there is at least one.
  bool Ready() {
    // Session adds to handshakes_ before the upgrade is accepted and Websocket adds to conns_
    // after it, so equal sizes mean that no upgrade is half done. Neither list shrinks: closed
    // connections count on both sides. An upgrade that fails in accept leaves the sizes unequal,
    // and the wait then ends in failure.
    return WaitFor([&] {
      std::lock_guard l(mu_);
      return !conns_.empty() && conns_.size() == handshakes_.size();
    });
  }
  // Sends text to every open websocket connection, once each connection that was asked for has
  // been set up (and there is at least one).
  void Send(const std::string& text) {
    // A failed wait leaves this function and marks the test as failed, but the calling test runs
    // on. Ready must be called before mu_ is taken, since it locks mu_ itself.
    ASSERT_TRUE(Ready());
    std::lock_guard l(mu_);
    for (auto& c : conns_) {
      // A finished connection has no thread left to write its queue, so it is passed over.
      if (!c->done) c->out.push_back(text);
    }
    cv_.notify_all();
  }
  // Closes every websocket connection from the server's side (a close frame).
  void DropWebsockets() {
    ASSERT_TRUE(Ready());
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->drop = true;
    cv_.notify_all();
  }
  // Ends all threads in a fixed order: mark the stop and wake whatever blocks, join the accept
  // thread, then join the sessions. The early return for a stopped server keeps a second call from
  // joining the accept thread twice.
  void Stop() {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& c : conns_) c->drop = true;
      // Shutting the sockets down ends reads that block in a session. The flag and the condition
      // variable alone would not wake a thread that sits in a socket call.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      cv_.notify_all();
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // After this join nobody adds to threads_, so the swap below takes the complete set.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      // The threads are moved out so that the joins run without mu_. Sessions need that mutex to
      // finish, and joining while holding it would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  // The state of one websocket connection, shared by its serving thread and the test through mu_.
  // The test side fills out and sets drop; the serving thread empties out and sets done when it
  // stops writing.
  struct Conn {
    std::deque<std::string> out;
    bool drop = false;
    bool done = false;
  };

  // Runs until accept fails or the server stops. Each connection gets its own thread, so a delayed
  // reply on one does not hold up the others.
  void AcceptLoop() {
    for (;;) {
      tcp::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      // The lock is taken after the blocking accept and covers both the check of stopped_ and the
      // start of the thread. Stop therefore either sees the new socket and thread in the lists, or
      // the loop sees stopped_ and starts none.
      std::lock_guard l(mu_);
      if (ec || stopped_) return;
      fds_.push_back(sock.native_handle());
      threads_.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  // Runs one connection to its end. The TLS stream only borrows the socket, which stays owned by
  // this call and closes when it returns. A failed handshake is counted and no HTTP is read, so
  // such a peer leaves no entry in requests_.
  void Serve(tcp::socket sock) {
    if (!tls_) return Session(sock);
    beast::ssl_stream<tcp::socket&> s(sock, tls_ctx_);
    beast::error_code ec;
    s.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) return Session(s);
    std::lock_guard l(mu_);
    ++tls_failures_;
  }

  // Serves HTTP requests one after another on a plain or a TLS stream until the peer closes, asks
  // not to keep the connection alive, or upgrades to a websocket. The buffer lives outside the
  // loop because a read may take in bytes of the following request.
  template <class Stream>
  void Session(Stream& s) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      beast::error_code ec;
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      Request r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name].emplace_back(f.value());
      }
      if (websocket::is_upgrade(req)) {
        {
          std::lock_guard l(mu_);
          // Recorded before the upgrade is answered, so once a client sees itself connected, its
          // handshake is already in the list and tests can check it without waiting.
          handshakes_.push_back(r);
        }
        return Websocket<Stream>(s, req);
      }
      // The answer for a target that has no entry in replies_.
      Reply reply{404, "not found"};
      {
        std::lock_guard l(mu_);
        // Recorded before the delay and the answer. A count of 1 thus means the request has
        // arrived, not that the client has its reply.
        requests_.push_back(r);
        if (auto it = replies_.find(r.target); it != replies_.end()) reply = it->second;
      }
      if (reply.delay.count() > 0) {
        std::unique_lock l(mu_);
        // The wait releases mu_, so other sessions and the test carry on meanwhile. Stop sets
        // stopped_ and notifies, which ends even a delay of minutes early.
        cv_.wait_for(l, reply.delay, [&] { return stopped_; });
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Sets the Content-Length from the body, which must therefore be filled in first. Without it
      // a client on a kept-alive connection could not tell where the reply ends.
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // Finishes the upgrade that Session has already read, then writes queued texts until the
  // connection is dropped, the server stops or a write fails. It does not read between writes, so
  // a client that goes away is not noticed here until then.
  template <class Stream>
  void Websocket(Stream& s, const bhttp::request<bhttp::string_body>& req) {
    websocket::stream<Stream&> ws(s);
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    auto conn = std::make_shared<Conn>();
    std::unique_lock l(mu_);
    conns_.push_back(conn);
    for (;;) {
      // A connection that arrives while the server stops is dropped too.
      cv_.wait(l, [&] { return conn->drop || stopped_ || !conn->out.empty(); });
      // Checked before the queue, so texts still waiting when a drop is asked for are not sent.
      if (conn->drop || stopped_) break;
      // The text leaves the queue while the lock is held, because Send may append to the deque
      // during the write. The write itself runs unlocked, so a slow client blocks neither the test
      // nor the other connections.
      std::string text = std::move(conn->out.front());
      conn->out.pop_front();
      l.unlock();
      ws.text(true);
      ws.write(asio::buffer(text), ec);
      l.lock();
      if (ec) break;
    }
    // Set under the lock before closing, so that Send queues nothing more here. The entry stays in
    // conns_, which keeps the sizes that Ready compares in step.
    conn->done = true;
    l.unlock();
    // Sends the close frame and waits for the peer's answer. This can block, so mu_ is released
    // first.
    ws.close(websocket::close_code::normal, ec);
  }

  const bool tls_;
  // Only blocking calls are used, so nothing runs this context. It is declared before acceptor_
  // because the acceptor is constructed from it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::ssl::context tls_ctx_;
  int port_ = 0;
  std::thread accept_thread_;
  // Guards the members declared below it and the fields of each Conn. The port is fixed in the
  // constructor and is read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int tls_failures_ = 0;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::vector<Request> handshakes_;
  // Shared pointers, since both this list and the serving thread hold a Conn.
  std::list<std::shared_ptr<Conn>> conns_;
};

// Builds one notification message with an entry for each key and state pair. type is the type of
// the container, separate from the state of the entries. The strings are pasted in unescaped, so
// they must not contain quotes or backslashes, and size stays 1 however many entries there are.
std::string Playing(const std::string& type, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string list;
  for (const auto& [key, state] : entries) {
    if (!list.empty()) list += ",";
    list += R"({"sessionKey":"1","guid":"","key":")" + key + R"(","viewOffset":5000,"state":")" + state +
            R"(","transcodeSession":"x"})";
  }
  return R"({"NotificationContainer":{"type":")" + type + R"(","size":1,"PlaySessionStateNotification":[)" + list +
         "]}}";
}

// The test clock of the playing items: the steady clock moved on by the test.
std::atomic<int64_t> g_plex_offset_ns{0};
// Adds the test's offset to the real clock, so time still runs between the jumps. The offset is
// atomic, so another thread may read the clock while the test moves it.
std::chrono::steady_clock::time_point PlexNow() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_plex_offset_ns.load());
}

// Gives each test an in-memory remote, a cache section "c" over it, a clock it can move and a
// captured log. The hosts, log level and log printer are process-wide, so they are saved in SetUp
// and put back in TearDown.
class PlexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    membackend::Register();
    crypt::Register();
    Register();
    membackend::Reset();
    saved_hosts_ = internal::GetPlexHosts();
    g_plex_offset_ns = 0;
    internal::SetPlexClockForTest(&PlexNow);
    config_ = std::make_unique<membackend::ScopedConfigFile>(membackend::ScopedConfigFile::Sections{
        {"mem", {{"type", "memory"}}},
    });
    Define("c", {});
    saved_level_ = fs::GetConfig()->LogLevel;
    // Some tests look for DEBUG lines, which need this level to be on.
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    saved_print_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      // Lines can come from threads other than the test's, so the list has its own mutex. Each
      // entry is the level, a space and the text, which is why tests search for strings such as
      // "INFO plex: ...".
      std::lock_guard l(log_mu_);
      log_.push_back(level.String() + " " + std::string(text));
    });
  }
  // The remotes are stopped and released before the log printer is put back, so what they log
  // while stopping is still captured and falls under the check at the end.
  void TearDown() override {
    for (const auto& f : made_) f->StopBackgroundRunners();
    made_.clear();
    zorvex::cache::Clear();
    fs::SetLogPrint(saved_print_);
    fs::EditConfig()->LogLevel = saved_level_;
    internal::SetPlexHosts(saved_hosts_);
    internal::SetPlexClockForTest(nullptr);
    config_.reset();
    // Whatever a test did, neither the password nor the token reached the log.
    for (const auto& line : Log()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }

  // A cache section name over mem:films with extra settings.
  void Define(const std::string& name, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> kv{{"type", "cache"},
                                          {"remote", "mem:films"},
                                          {"db_path", dir_.path() + "/db"},
                                          {"chunk_path", dir_.path() + "/chunks"}};
    // Extra settings win over the defaults above. All sections made in one test share the same
    // database and chunk paths inside its temporary directory.
    for (const auto& [k, v] : extra) kv[k] = v;
    for (const auto& [k, v] : kv) ASSERT_FALSE(fs::ConfigFileSet(name, k, v));
  }
  // Returns null when the remote fails or is not a cache remote; a failure also fails the test.
  // Remotes made here are kept in made_, which is how TearDown finds those whose background
  // runners it must stop.
  std::shared_ptr<Fs> Make(const std::string& remote) {
    fs::NewFsResult r = fs::NewFs(ctx_, remote);
    EXPECT_FALSE(r.err) << remote << ": " << r.err.Message();
    auto f = std::dynamic_pointer_cast<Fs>(r.fs);
    if (f) made_.push_back(f);
    return f;
  }
  // Sign-in at fake, trusting the test CA.
  void SignInAt(const FakePlex& fake) {
    auto certs = standin::TestCerts();
    ASSERT_TRUE(certs.ok());
    // The whole host setting is replaced, so a second call does not build on the first. This must
    // run before the sign-in that is meant to reach the fake.
    internal::SetPlexHosts({.sign_in_host = fake.HostPort(), .ca_file = certs->ca_file});
  }
  void TrustTestCA() {
    auto certs = standin::TestCerts();
    ASSERT_TRUE(certs.ok());
    // Sets the same trust as SignInAt, but points the sign-in at port 1 of the loopback address
    // instead of the fake.
    internal::SetPlexHosts({.sign_in_host = "127.0.0.1:1", .ca_file = certs->ca_file});
  }
  // Makes a connector that has its token already and so needs no sign-in. A connection that fails
  // is no error here, so a test that needs the feed must check isConnected itself.
  PlexConnectorPtr WithToken(const FakePlex& fake, bool insecure = false) {
    auto c = newPlexConnectorWithToken(C(), fake.URL(), kToken, insecure);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }
  // The plain cache remote "c:" (made once per test).
  std::shared_ptr<Fs> C() {
    if (!c_) c_ = Make("c:");
    return c_;
  }
  std::shared_ptr<Object> File(const std::string& remote) { return NewObjectQueued(C(), remote, false); }
  // Sends a "playing" notification for a fresh key and waits for its metadata request, so that
  // everything sent before has been handled.
  void Sync(FakePlex& fake) {
    // A key that is already known would not be fetched again, so the counter makes a new one for
    // each call: "/sync/1", "/sync/2" and so on.
    const std::string key = "/sync/" + std::to_string(++syncs_);
    fake.SetReply(key, {200, "{}"});
    fake.Send(Playing("playing", {{key, "playing"}}));
    // Waits for a count of exactly 1. With two connected connectors both could ask for the key and
    // the count could pass 1 between two looks, so call this with a single one connected.
    ASSERT_TRUE(WaitFor([&] { return fake.Count("GET", key) == 1; })) << key;
  }
  std::vector<std::string> Log() {
    std::lock_guard l(log_mu_);
    return log_;
  }
  bool Logged(std::string_view part) {
    for (const auto& line : Log()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  Context ctx_;
  TempDir dir_;
  std::unique_ptr<membackend::ScopedConfigFile> config_;
  std::vector<std::shared_ptr<Fs>> made_;
  internal::PlexHosts saved_hosts_;
  fs::LogLevel saved_level_;
  fs::LogPrintFunc saved_print_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  int syncs_ = 0;
  std::shared_ptr<Fs> c_;
};

// ---- Pure helpers ----

TEST(PlexHelpers, GetWalksMembersAndElements) {
  // The list has two elements, a number and an object, so index 1 leads on to a member while index
  // 2 is just past the end.
  auto v = jsonw::Parse(R"({"user":{"authToken":"t","list":[10,{"x":"y"}]},"n":1})").value();
  struct Case {
    std::vector<PlexKey> keys;
    std::optional<std::string> want;  // the dumped value, or not found
  };
  // The expected text is the dumped JSON, so strings keep their quotes. For the keys user, list,
  // 1, x the walk goes through the object and the list to the element {"x":"y"} and ends at "y".
  // An empty key list yields the whole value.
  const std::vector<Case> cases = {
      {{"user", "authToken"}, R"("t")"},
      {{"user", "list", 1, "x"}, R"("y")"},
      {{"user", "list", 0}, "10"},
      {{"user", 2.5, "authToken"}, R"("t")"},  // a key of another kind is passed over
      {{}, v.dump()},
      {{"user", "missing"}, std::nullopt},
      {{"user", "list", 2}, std::nullopt},
      {{"user", "list", -1}, std::nullopt},
      {{"user", 0}, std::nullopt},          // an index into an object
      {{"n", "x"}, std::nullopt},           // a member of a number
      {{"user", "list", "0"}, std::nullopt},  // a member of a list
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::optional<jsonw::Json> got = get(v, cases[i].keys);
    // Must stop the test on a mismatch, because the comparison below reads the expected value
    // whenever one was found.
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << "row " << i;
    if (got) {
      EXPECT_EQ(got->dump(), *cases[i].want) << "row " << i;
    }
  }
}

TEST(PlexHelpers, URLsParseAndTurnIntoTheNotificationAddress) {
  // All trailing slashes go, but a base path stays: "/base/" becomes "/base". A bare path without
  // scheme or host is accepted as well.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"http://plex:32400", "http://plex:32400"},
      {"https://plex.example:32400///", "https://plex.example:32400"},
      {"http://[::1]:32400/base/", "http://[::1]:32400/base"},
      {"/just/a/path", "/just/a/path"},
  };
  for (const auto& [in, want] : ok) {
    Result<std::string> got = parsePlexURL(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // The second row shows the order of the steps: the message quotes "plex" although "plex/" went
  // in, so the slash is cut off before parsing.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", R"(parse "": empty url)"},
      {"plex/", R"(parse "plex": invalid URI for request)"},
      {":32400", R"(parse ":32400": missing protocol scheme)"},
      {"http://plex:port", R"(parse "http://plex:port": invalid port ":port" after host)"},
      {"http://plex/%zz", R"(parse "http://plex/%zz": invalid URL escape "%zz")"},
      {"http://plex\n", "parse \"http://plex\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& [in, want] : bad) {
    Result<std::string> got = parsePlexURL(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), want);
  }
  // The scheme follows the server's, https to wss and http to ws, and a trailing slash on the URL
  // does not lead to a double one before the fixed path.
  EXPECT_EQ(plexWebsocketURL("https://plex:32400/", "abc"), "wss://plex:32400/:/websockets/notifications?X-Plex-Token=abc");
  EXPECT_EQ(plexWebsocketURL("http://plex:32400", "abc"), "ws://plex:32400/:/websockets/notifications?X-Plex-Token=abc");
  EXPECT_EQ(plexWebsocketURL("http://plex", ""), "ws://plex/:/websockets/notifications?X-Plex-Token=");
  // A token cannot add to the request line.
  EXPECT_EQ(plexWebsocketURL("http://plex", "a b\r\nX: y"),
            "ws://plex/:/websockets/notifications?X-Plex-Token=a+b%0D%0AX%3A+y");
}

TEST(PlexHelpers, DefaultHeadersAppendAndCarryTheTokenOnlyWhenKnown) {
  http::Header h;
  h.Add("Accept", "text/plain");
  fillDefaultHeaders(h, "c", "Cache remote c:films", "");
  EXPECT_EQ(h.Get("X-Plex-Client-Identifier"), "zorvex (Cache remote c:films)");
  EXPECT_EQ(h.Get("X-Plex-Product"), "zorvex (c)");
  EXPECT_EQ(h.Get("X-Plex-Version"), std::string(fs::kVersion));
  // The caller's own Accept value survives and comes first; the default is added after it, not put
  // in its place.
  EXPECT_EQ(*h.Values("Accept"), (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_FALSE(h.Has("X-Plex-Token"));
  fillDefaultHeaders(h, "c", "Cache remote c:films", "t1");
  EXPECT_EQ(h.Get("X-Plex-Token"), "t1");
}

// ---- Sign-in ----

TEST_F(PlexTest, SignInPostsTheSortedFormWithThePlexHeadersThenConnects) {
  FakePlex fake(/*tls=*/true);
  SignInAt(fake);
  // The reply carries status 201, so a sign-in must not insist on 200.
  fake.SetReply("/users/sign_in.json", {201, R"({"user":{"authToken":")" + std::string(kToken) + R"(","id":1}})"});
  std::vector<std::string> saved;
  // The server URL with a trailing "/": the feed is dialled over wss without it.
  auto c = newPlexConnector(C(), fake.URL() + "/", "me@home", kPassword, false,
                            [&](const std::string& t) { saved.push_back(t); });
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE((*c)->isConfigured());
  EXPECT_FALSE((*c)->isConnected());
  EXPECT_TRUE(fake.Handshakes().empty()) << "no connection before the sign-in";

  // An Error is true when something failed, so ASSERT_FALSE here asserts success.
  ASSERT_FALSE((*c)->authenticate());
  EXPECT_TRUE((*c)->isConnected());
  EXPECT_EQ(saved, std::vector<std::string>{kToken});
  EXPECT_TRUE(Logged("INFO c: Connected to Plex server: " + fake.URL()));

  auto reqs = fake.Requests();
  // The sign-in and the feed use the same fake, but the upgrade is listed under Handshakes, which
  // leaves one request here.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/users/sign_in.json");
  // The fields are sorted by name, login before password. The brackets become %5B and %5D, the
  // space "+", "&" %26 and "=" %3D, while "ö" is escaped as its two UTF-8 bytes, %C3%B6.
  EXPECT_EQ(r.body, "user%5Blogin%5D=me%40home&user%5Bpassword%5D=pa+ss%26w%C3%B6rd%3D1");
  EXPECT_TRUE(r.Header("content-type").empty());
  EXPECT_EQ(r.Header("x-plex-client-identifier"), std::vector<std::string>{"zorvex (Cache remote c:)"});
  EXPECT_EQ(r.Header("x-plex-product"), std::vector<std::string>{"zorvex (c)"});
  EXPECT_EQ(r.Header("x-plex-version"), std::vector<std::string>{std::string(fs::kVersion)});
  EXPECT_EQ(r.Header("accept"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(r.Header("x-plex-token").empty());

  auto hs = fake.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/:/websockets/notifications?X-Plex-Token=" + std::string(kToken));
  EXPECT_EQ(hs[0].Header("origin"), std::vector<std::string>{"http://localhost"});

  // Known token: a later authenticate connects again without signing in.
  (*c)->closeWebsocket();
  EXPECT_FALSE((*c)->isConnected());
  EXPECT_TRUE(Logged("INFO plex: stopped Plex watcher"));
  ASSERT_FALSE((*c)->authenticate());
  EXPECT_TRUE((*c)->isConnected());
  // The number of sign-ins stays at 1 while the handshakes rise to 2: the token from the first
  // sign-in was used again.
  EXPECT_EQ(fake.Count("POST", "/users/sign_in.json"), 1);
  EXPECT_EQ(fake.Handshakes().size(), 2u);
}

TEST_F(PlexTest, SignInRepliesWithoutATextTokenFail) {
  FakePlex fake(/*tls=*/true);
  SignInAt(fake);
  struct Case {
    int status;
    std::string body;
    std::string want;  // the error, or its beginning for decoding errors
  };
  // The reply's body decides, not its status: the 401 row fails with the same kind of message as
  // the 200 rows, quoting the decoded reply. The last two bodies are not JSON objects, so a
  // decoding error follows the prefix instead.
  const std::vector<Case> cases = {
      {200, R"({})", "failed to obtain token: map[]"},
      {200, R"({"user":{"id":7,"name":"me"}})", "failed to obtain token: map[user:map[id:7 name:me]]"},
      {200, R"({"user":"me"})", "failed to obtain token: map[user:me]"},
      // A number is no token, and the reply quoted in the error does not show it.
      {200, R"({"user":{"authToken":4711}})", "failed to obtain token: map[user:map[authToken:XXXX]]"},
      {401, R"({"error":"Invalid email, username, or password."})",
       "failed to obtain token: map[error:Invalid email, username, or password.]"},
      {200, "<html>", "failed to obtain token: "},
      {200, "[1,2]", "failed to obtain token: "},
  };
  for (const auto& tc : cases) {
    fake.SetReply("/users/sign_in.json", {tc.status, tc.body});
    int saves = 0;
    auto c = newPlexConnector(C(), fake.URL(), "me", kPassword, false, [&](const std::string&) { ++saves; });
    ASSERT_TRUE(c.ok());
    Error err = (*c)->authenticate();
    ASSERT_TRUE(err) << tc.body;
    EXPECT_TRUE(err.Message().starts_with(tc.want)) << tc.body << ": " << err.Message();
    // The trailing space marks the rows that give just the prefix. For them something must follow
    // it, whose wording is left open.
    if (tc.want.ends_with(' ')) {
      EXPECT_GT(err.Message().size(), tc.want.size()) << "the decoder's error follows";
    }
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE((*c)->isConnected());
  }
  // Covers all rows at once: no failed sign-in went on to dial the notification feed.
  EXPECT_TRUE(fake.Handshakes().empty());
}

TEST_F(PlexTest, AnEmptyTokenSucceedsWithoutSavingAndDialsWithIt) {
  FakePlex fake(/*tls=*/true);
  SignInAt(fake);
  fake.SetReply("/users/sign_in.json", {200, R"({"user":{"authToken":""}})"});
  int saves = 0;
  auto c = newPlexConnector(C(), fake.URL(), "me", kPassword, false, [&](const std::string&) { ++saves; });
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->authenticate());
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(Logged("Connected to Plex server"));
  auto hs = fake.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/:/websockets/notifications?X-Plex-Token=");
  // Still no token: the next authenticate signs in again.
  EXPECT_FALSE((*c)->authenticate());
  EXPECT_EQ(fake.Count("POST", "/users/sign_in.json"), 2);
}

TEST_F(PlexTest, SignInChecksTheServiceCertificate) {
  FakePlex fake(/*tls=*/true);
  internal::SetPlexHosts({.sign_in_host = fake.HostPort()});  // the system's roots only
  fake.SetReply("/users/sign_in.json", {200, R"({"user":{"authToken":"x"}})"});
  // insecure is set on purpose: the sign-in must refuse the untrusted certificate all the same.
  // The save callback can be null because this sign-in yields no token to save.
  auto c = newPlexConnector(C(), fake.URL(), "me", kPassword, /*insecure=*/true, nullptr);
  ASSERT_TRUE(c.ok());
  Error err = (*c)->authenticate();
  ASSERT_TRUE(err);
  // The fake reads HTTP after a completed handshake, so an empty list shows that the password did
  // not leave the client.
  EXPECT_TRUE(fake.Requests().empty()) << "nothing was sent to an unverified peer";
}

// ---- Notifications ----

TEST_F(PlexTest, PlayingItemsAreFetchedOnceAndForgottenWhenStopped) {
  FakePlex fake(/*tls=*/false);
  // The server names the file by its own path. It matches the cached object because
  // "/mnt/c/dir/movie.mkv" contains the object's remote "dir/movie.mkv".
  const std::string meta = R"({"MediaContainer":{"Metadata":[{"Media":[{"Part":[{"file":"/mnt/c/dir/movie.mkv"}]}]}]}})";
  fake.SetReply("/library/metadata/1", {200, meta});
  auto c = WithToken(fake);
  ASSERT_TRUE(c && c->isConnected());
  auto movie = File("dir/movie.mkv");
  auto other = File("dir/other.mkv");
  EXPECT_FALSE(c->isPlaying(*movie));

  // Other container types and other states change nothing.
  fake.Send(Playing("timeline", {{"/library/metadata/1", "playing"}}));
  fake.Send(Playing("playing", {{"/library/metadata/1", "paused"}}));
  Sync(fake);
  EXPECT_EQ(fake.Count("GET", "/library/metadata/1"), 0);

  fake.Send(Playing("playing", {{"/library/metadata/1", "playing"}}));
  // The notification is handled and the metadata fetched while the test goes on, so the result has
  // to be waited for.
  ASSERT_TRUE(WaitFor([&] { return c->isPlaying(*movie); }));
  EXPECT_FALSE(c->isPlaying(*other));
  for (const auto& r : fake.Requests()) {
    // Passes over the metadata request that Sync caused.
    if (r.target != "/library/metadata/1") continue;
    EXPECT_EQ(r.Header("x-plex-token"), std::vector<std::string>{kToken});
    EXPECT_EQ(r.Header("x-plex-product"), std::vector<std::string>{"zorvex (c)"});
    EXPECT_EQ(r.Header("accept"), std::vector<std::string>{"application/json"});
  }

  // Known: not fetched again, whether alone or among others.
  fake.Send(Playing("playing", {{"/library/metadata/1", "playing"}}));
  Sync(fake);
  // Still the one fetch from before. Sync makes this meaningful, as a second fetch would have come
  // before the request for the sync key.
  EXPECT_EQ(fake.Count("GET", "/library/metadata/1"), 1);

  fake.Send(Playing("playing", {{"/library/metadata/1", "stopped"}}));
  Sync(fake);
  EXPECT_FALSE(c->isPlaying(*movie));
  fake.Send(Playing("playing", {{"/library/metadata/1", "playing"}}));
  Sync(fake);
  // Stopping removed the entry, so the same key is fetched a second time.
  EXPECT_EQ(fake.Count("GET", "/library/metadata/1"), 2);
  EXPECT_TRUE(c->isPlaying(*movie));
}

TEST_F(PlexTest, PlayingItemsAreKeptOneHour) {
  FakePlex fake(/*tls=*/false);
  fake.SetReply("/library/metadata/9", {200, R"({"file":"/media/dir/movie.mkv"})"});
  auto c = WithToken(fake);
  auto movie = File("dir/movie.mkv");
  fake.Send(Playing("playing", {{"/library/metadata/9", "playing"}}));
  ASSERT_TRUE(WaitFor([&] { return c->isPlaying(*movie); }));
  // Moves the clock to 59 minutes after the fetch, just inside the hour.
  g_plex_offset_ns += std::chrono::nanoseconds(std::chrono::minutes(59)).count();
  EXPECT_TRUE(c->isPlaying(*movie));
  // Now 61 minutes in total. The look at 59 minutes did not extend the entry's life; if it had,
  // the item would be only 2 minutes old here and still count as playing.
  g_plex_offset_ns += std::chrono::nanoseconds(std::chrono::minutes(2)).count();
  EXPECT_FALSE(c->isPlaying(*movie));
  // Expired: the next "playing" fetches it again.
  fake.Send(Playing("playing", {{"/library/metadata/9", "playing"}}));
  ASSERT_TRUE(WaitFor([&] { return c->isPlaying(*movie); }));
  EXPECT_EQ(fake.Count("GET", "/library/metadata/9"), 2);
}

TEST_F(PlexTest, AFailedMetadataFetchIsSkippedAndTriedAgain) {
  FakePlex fake(/*tls=*/false);
  // The error body contains the file's name on purpose. Had the connector kept the body of a
  // failed reply, isPlaying would wrongly find the movie in it.
  fake.SetReply("/library/metadata/2", {500, "/dir/movie.mkv"});
  auto c = WithToken(fake);
  auto movie = File("dir/movie.mkv");
  fake.Send(Playing("playing", {{"/library/metadata/2", "playing"}}));
  Sync(fake);
  EXPECT_EQ(fake.Count("GET", "/library/metadata/2"), 1);
  EXPECT_FALSE(c->isPlaying(*movie)) << "an error reply is no metadata";
  fake.SetReply("/library/metadata/2", {200, R"({"file":"/x/dir/movie.mkv"})"});
  fake.Send(Playing("playing", {{"/library/metadata/2", "playing"}}));
  ASSERT_TRUE(WaitFor([&] { return c->isPlaying(*movie); }));
  // The failure was not stored under the key, so the second notification led to a new fetch.
  EXPECT_EQ(fake.Count("GET", "/library/metadata/2"), 2);
}

TEST_F(PlexTest, DroppingTheConnectorEndsARequestInFlight) {
  FakePlex fake(/*tls=*/false);
  // Five minutes is far beyond the limit checked below, so the test passes only if the request is
  // given up. The fake's own shutdown cuts the delay short.
  fake.SetReply("/library/metadata/7", {200, "dir/movie.mkv", std::chrono::minutes(5)});
  auto c = WithToken(fake);
  fake.Send(Playing("playing", {{"/library/metadata/7", "playing"}}));
  // The fake counts a request before it starts the delay, so at this point the connector is
  // waiting for its answer.
  ASSERT_TRUE(WaitFor([&] { return fake.Count("GET", "/library/metadata/7") == 1; }));
  // The connector goes with its task: the request waiting for its answer is given up.
  const auto start = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST_F(PlexTest, AReceiveOrDecodingErrorDisconnectsAndIsPlayingReconnects) {
  FakePlex fake(/*tls=*/false);
  auto c = WithToken(fake);
  ASSERT_TRUE(c->isConnected());
  auto movie = File("dir/movie.mkv");

  // size is a string where a number is expected, so the message is well-formed JSON that fails to
  // decode. Such a message ends the connection just as a receive error does.
  fake.Send(R"({"NotificationContainer":{"type":"playing","size":"one"}})");
  ASSERT_TRUE(WaitFor([&] { return !c->isConnected(); }));
  EXPECT_TRUE(Logged("DEBUG plex: json: cannot unmarshal string into field NotificationContainer.size"));
  EXPECT_FALSE(c->isPlaying(*movie));  // reconnects
  EXPECT_TRUE(c->isConnected());
  EXPECT_EQ(fake.Handshakes().size(), 2u);

  // The fake marks both connections here, including the first one, whose client has already left.
  fake.DropWebsockets();
  ASSERT_TRUE(WaitFor([&] { return !c->isConnected(); }));
  // Called for its side effect, the reconnect; the answer does not matter here.
  c->isPlaying(*movie);
  EXPECT_TRUE(c->isConnected());
  EXPECT_EQ(fake.Handshakes().size(), 3u);
  // The connection in use is the new one.
  fake.SetReply("/library/metadata/3", {200, "dir/movie.mkv"});
  // The two older connections are marked as dropped, so this text can arrive only over the third.
  fake.Send(Playing("playing", {{"/library/metadata/3", "playing"}}));
  EXPECT_TRUE(WaitFor([&] { return c->isPlaying(*movie); }));
}

TEST_F(PlexTest, WssChecksTheCertificateUnlessInsecureWhileMetadataIsAlwaysChecked) {
  FakePlex fake(/*tls=*/true);
  fake.SetReply("/library/metadata/4", {200, "dir/movie.mkv"});
  auto movie = File("dir/movie.mkv");
  internal::SetPlexHosts({});  // the system's roots: the fake's certificate is not trusted

  // The connector is made even though its connection is refused, so the failure shows in
  // isConnected and in the log.
  auto strict = WithToken(fake, /*insecure=*/false);
  EXPECT_FALSE(strict->isConnected());
  EXPECT_TRUE(Logged("ERROR plex: websocket: dial 127.0.0.1:"));
  EXPECT_TRUE(fake.Handshakes().empty());

  auto loose = WithToken(fake, /*insecure=*/true);
  ASSERT_TRUE(loose->isConnected());
  // The strict connector has already been refused, so the count is compared with its value before
  // the notification and not with zero.
  const int refused = fake.TLSFailures();
  fake.Send(Playing("playing", {{"/library/metadata/4", "playing"}}));
  // The metadata request over https checks the certificate whatever plex_insecure says.
  ASSERT_TRUE(WaitFor([&] { return fake.TLSFailures() > refused; }));
  EXPECT_FALSE(loose->isPlaying(*movie));
  EXPECT_EQ(fake.Count("GET", "/library/metadata/4"), 0);

  // Trusted roots: wss with checks on, and the metadata arrives.
  TrustTestCA();
  auto trusted = WithToken(fake, /*insecure=*/false);
  ASSERT_TRUE(trusted->isConnected());
  // The loose connector is still connected and gets this text too, so the check asks the trusted
  // connector itself instead of counting requests.
  fake.Send(Playing("playing", {{"/library/metadata/4", "playing"}}));
  EXPECT_TRUE(WaitFor([&] { return trusted->isPlaying(*movie); }));
}

TEST_F(PlexTest, AnUnreachableServerIsLoggedAndAnswersNotPlaying) {
  std::string url;
  {
    // Made and destroyed at once to obtain the address of a port where nothing listens any more.
    FakePlex gone(/*tls=*/false);
    url = gone.URL();
  }
  auto c = newPlexConnectorWithToken(C(), url, kToken, false);
  ASSERT_TRUE(c.ok()) << "a failed connection is no error";
  EXPECT_FALSE((*c)->isConnected());
  EXPECT_TRUE(Logged("ERROR plex: websocket: dial 127.0.0.1:"));
  // isPlaying tries to connect again, fails and answers false instead of reporting an error.
  EXPECT_FALSE((*c)->isPlaying(*File("dir/movie.mkv")));
  EXPECT_FALSE((*c)->isConnected());
}

TEST_F(PlexTest, UnderCryptTheDecryptedNameIsLookedFor) {
  FakePlex fake(/*tls=*/false);
  // Must come before the crypt remote is opened, as that opens "c:", and the cache remote makes
  // its connector from these settings at that point.
  Define("c", {{"plex_url", fake.URL()}, {"plex_token", kToken}});
  for (const auto& [k, v] : std::map<std::string, std::string>{
           {"type", "crypt"}, {"remote", "c:"}, {"password", obscure::MustObscure("pw")}}) {
    ASSERT_FALSE(fs::ConfigFileSet("secret", k, v));
  }
  fs::NewFsResult made = fs::NewFs(ctx_, "secret:");
  ASSERT_FALSE(made.err) << made.err.Message();
  auto cr = std::dynamic_pointer_cast<crypt::Fs>(made.fs);
  ASSERT_TRUE(cr);
  auto cache = std::dynamic_pointer_cast<Fs>(cr->Wrapped());
  ASSERT_TRUE(cache);
  // This cache remote was made through the crypt remote and not by Make, so it has to be added by
  // hand for TearDown to stop its runners.
  made_.push_back(cache);
  ASSERT_TRUE(cache->plexConnector());
  ASSERT_TRUE(cache->plexConnector()->isConnected());

  fake.SetReply("/library/metadata/5", {200, R"({"file":"/media/films/dir/movie.mkv"})"});
  fake.Send(Playing("playing", {{"/library/metadata/5", "playing"}}));
  Sync(fake);
  // The cache knows the file by its encrypted name while the server reports the plain path. The
  // two match only after the connector has decrypted the object's name through the crypt remote
  // around the cache.
  auto encrypted = cr->EncryptFileName("films/dir/movie.mkv");
  ASSERT_TRUE(encrypted.ok());
  auto stored = NewObjectQueued(cache, *encrypted, false);
  EXPECT_TRUE(cache->plexConnector()->isPlaying(*stored));
  // A name that does not decrypt counts as not playing and leaves a debug line.
  EXPECT_FALSE(cache->plexConnector()->isPlaying(*NewObjectQueued(cache, "not-encrypted.mkv", false)));
  EXPECT_TRUE(Logged("DEBUG plex: can not decrypt wrapped file: "));
}

// ---- Construction of the cache remote ----

TEST_F(PlexTest, TheCacheRemoteMakesTheConnectorFromItsSettings) {
  FakePlex fake(/*tls=*/true);
  SignInAt(fake);
  fake.SetReply("/users/sign_in.json", {200, R"({"user":{"authToken":")" + std::string(kToken) + R"("}})"});

  // A URL alone: no connector.
  Define("bare", {{"plex_url", fake.URL()}});
  EXPECT_FALSE(Make("bare:")->plexConnector());

  // Credentials with an obscured password: signs in at the first authenticate and saves the token.
  Define("login", {{"plex_url", fake.URL()}, {"plex_username", "me"}, {"plex_password", obscure::MustObscure(kPassword)}});
  auto f = Make("login:");
  ASSERT_TRUE(f->plexConnector());
  // With credentials alone, making the remote does not connect; that waits for authenticate. The
  // token section below connects straight away.
  EXPECT_FALSE(f->plexConnector()->isConnected());
  EXPECT_TRUE(fake.Handshakes().empty());
  ASSERT_FALSE(f->plexConnector()->authenticate());
  EXPECT_TRUE(f->plexConnector()->isConnected());
  // The token was written back to the section it came from, where a later start can find it.
  EXPECT_EQ(config_->Value("login", "plex_token"), std::optional<std::string>(kToken));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The section holds the obscured password, but the server receives the plain one, form-encoded.
  EXPECT_EQ(reqs[0].body, "user%5Blogin%5D=me&user%5Bpassword%5D=pa+ss%26w%C3%B6rd%3D1");

  // A token: connects while the remote is made.
  Define("tok", {{"plex_url", fake.URL()}, {"plex_token", kToken}, {"plex_username", "me"}});
  auto t = Make("tok:");
  ASSERT_TRUE(t->plexConnector());
  EXPECT_TRUE(t->plexConnector()->isConnected());
  EXPECT_EQ(fake.Handshakes().size(), 2u);
  // The "tok" section names a user as well, yet no second sign-in took place: a token in the
  // settings is used as it is. The two handshakes are one for "login" and one for "tok".
  EXPECT_EQ(fake.Count("POST", "/users/sign_in.json"), 1);

  // A URL that does not parse fails the remote.
  Define("badurl2", {{"plex_url", "no-scheme"}, {"plex_token", kToken}});
  // Calls NewFs directly, because Make treats an error as a test failure.
  fs::NewFsResult r = fs::NewFs(ctx_, "badurl2:");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), R"(failed to connect to the Plex API no-scheme: parse "no-scheme": invalid URI for request)");
  EXPECT_FALSE(r.fs);
}

}  // namespace
}  // namespace zorvex::backend::cache
