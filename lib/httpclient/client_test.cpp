/*
 * Exercises the HTTP client end to end, mostly against real python3 servers on loopback, so that
 * framing, connection reuse, timeouts and TLS are checked on the wire and not against mocks. A
 * typical test builds a Request with Req and WithBody, sends it through a client from NewClient,
 * then reads the reply with Body or Echo. The echo endpoint answers with JSON describing the
 * request it received, so most assertions concern what the server saw rather than what the client
 * meant to send. Response bodies are streams that can be read once, which is why tests keep the
 * parsed JSON when they need several fields. Large payloads come from Pattern and are compared by
 * content or by CRC.
 */
#include "lib/httpclient/client.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/httpclient/tls.h"
#include "lib/testutil/peer.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::httpclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The port the peer is told to listen on, in its arguments.
constexpr char kPort[] = "{port}";

// A python3 peer on 127.0.0.1 and a free port (kPort in args stands for it), started through the
// peer harness and stopped by its pid; port() is 0 when it did not start listening.
class Peer {
 public:
  // The port is picked first because it has to appear in the server's own arguments. An argument
  // is replaced when the whole string equals kPort, so a placeholder embedded in a longer argument
  // would be passed on as it stands. port_ is set last, after Start succeeds, and a zero therefore
  // tells the test that there is no server to talk to.
  explicit Peer(const std::vector<std::string>& args) {
    const int port = testutil::FreePort();
    std::vector<std::string> argv = {"python3"};
    for (const std::string& a : args) argv.push_back(a == kPort ? std::to_string(port) : a);
    if (server_.Start(argv, port)) port_ = port;
  }
  int port() const { return port_; }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  testutil::Server server_;
  int port_ = 0;
};

std::string ServerScript() { return std::string(ZX_HTTPCLIENT_TESTDATA) + "/server.py"; }

class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("httpclient-test") {}
  std::string File(const std::string& name) const { return *this / name; }
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when this returns. Binary mode keeps the bytes exactly as given.
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Puts an empty proxy configuration in place when the test gave none, so that the test states its
// proxy setup explicitly. A failed construction is recorded as a non-fatal failure and yields
// nullptr; the callers use the result without checking it. Options are taken by value, which lets
// a test change and reuse its own copy between clients.
std::shared_ptr<Client> NewClient(Options o = {}) {
  if (!o.proxy) o.proxy = ProxyConfig{};
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

Request Req(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Takes the request by value and hands it back so that it can wrap Req in one expression. A length
// of -1 marks the size as unknown, which the upload tests expect to turn into chunked encoding.
Request WithBody(Request r, std::unique_ptr<io::Reader> body, int64_t length) {
  r.body = std::move(body);
  r.content_length = length;
  return r;
}

// Drains the body to its end, so a second call on the same response has nothing left to return.
// Draining also matters for connection reuse, because a connection can serve the next request
// after its current response has been read. A read error is recorded as a non-fatal failure and
// gives an empty string.
std::string Body(Response& r) {
  auto all = io::ReadAll(*r.body);
  EXPECT_TRUE(all.ok()) << all.error().Message();
  return all.ok() ? *all : std::string();
}

// Consumes the body like Body does, so a test that needs more than one field has to keep the
// returned object. Text that is not JSON makes parse throw, which fails the test.
json Echo(Response& r) { return json::parse(Body(r)); }

// The server lists headers as name and value pairs, which preserves repeats. This returns the
// first pair whose name matches exactly, including case. The marker for a missing header differs
// from an empty string, so a header sent with an empty value can be told from one that was not
// sent.
std::string EchoHeader(const json& echo, const std::string& name) {
  for (const auto& kv : echo["headers"])
    if (kv[0].get<std::string>() == name) return kv[1].get<std::string>();
  return "<absent>";
}

// Byte i is (from + i) mod 251, so any slice can be recomputed from its offset: Pattern(250, 3) is
// 250, 0, 1. Since 251 is prime and does not divide the usual power-of-two buffer sizes, a block
// that is lost, repeated or swapped at such a boundary shows up as a mismatch.
std::string Pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

// A reader of unknown length that hands out its data in small, uneven pieces.
class DripReader : public io::Reader {
 public:
  // Used where the client must not learn the size in advance, and in the redirect test as a body
  // that cannot be sent a second time.
  explicit DripReader(std::string data) : data_(std::move(data)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // The end is reported by a separate call with no bytes, not together with the last piece.
    // Empty data therefore gives EOF on the first read.
    if (pos_ == data_.size()) return {0, io::ErrEOF()};
    // The piece size depends on the position: from 0 it offers 1000 bytes, from 1000 it offers
    // 2000, from 3000 it offers 4000, and at 7000 it is back to 1000. The other two bounds keep
    // the copy inside the caller's buffer and the remaining data.
    size_t n = std::min({p.size(), data_.size() - pos_, size_t{1000 + pos_ % 7000}});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Zlib's CRC-32 from the initial value 0, to be compared with the checksum the server computes
// over the body it received. An empty string gives 0.
uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

using testutil::FreePort;

TEST(HttpClient, StaticServerGetHeadAndMissingFile) {
  TempDir dir;
  const std::string content = Pattern(0, 300000);
  WriteFile(dir.File("file.bin"), content);
  Peer peer({"-m", "http.server", kPort, "--bind", "127.0.0.1", "--directory", dir.File("")});
  ASSERT_GT(peer.port(), 0);
  auto client = NewClient();

  auto got = client->Do(Context(), Req("GET", peer.Url("/file.bin")));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Dropping the last reference to the client here, while the body is still unread, checks that a
  // response can outlive the client that produced it. The TLS tests depend on this when they call
  // Do on a temporary client.
  client.reset();  // the body keeps what it needs
  client = NewClient();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_EQ(got->status, "200 OK");
  // Python's built-in file server answers with HTTP/1.0 by default, so this also covers the older
  // protocol version.
  EXPECT_EQ(got->proto, "HTTP/1.0");
  EXPECT_EQ(got->content_length, 300000);
  EXPECT_EQ(got->url, peer.Url("/file.bin"));
  EXPECT_TRUE(Body(*got) == content);

  auto head = client->Do(Context(), Req("HEAD", peer.Url("/file.bin")));
  ASSERT_TRUE(head.ok()) << head.error().Message();
  // A HEAD reply carries the length that a GET would have had, so the length is 300000 although
  // the body is empty.
  EXPECT_EQ(head->content_length, 300000);
  EXPECT_EQ(Body(*head), "");

  auto missing = client->Do(Context(), Req("GET", peer.Url("/nope")));
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  // The phrase after the code is the server's own wording, not the standard "Not Found", which
  // shows that it is taken from the status line. A 404 is a normal response and not an error from
  // Do.
  EXPECT_EQ(missing->status, "404 File not found");
  EXPECT_FALSE(Body(*missing).empty());
}

// GoogleTest builds a new fixture object for each test, so every test here gets its own server
// process and no server state carries over between tests. The server is started while the member
// is constructed, before SetUp runs, and a fatal failure in SetUp keeps the test body from
// running.
class HttpClientPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(peer_.port(), 0) << "test server did not start"; }
  Peer peer_{{ServerScript(), "--port", kPort}};
};

TEST_F(HttpClientPeer, StatusTexts) {
  struct Case {
    std::string query;
    int code;
    std::string status;
  } cases[] = {
      {"code=404&reason=Not%20Found", 404, "404 Not Found"},
      {"code=404", 404, "404 Not Found"},  // no reason phrase: the standard one
      {"code=599&reason=Custom%20Reason", 599, "599 Custom Reason"},
      {"code=299", 299, "299"},
      {"code=503&reason=Service%20Unavailable", 503, "503 Service Unavailable"},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    auto r = client->Do(Context(), Req("GET", peer_.Url("/status?" + c.query)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status_code, c.code) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->proto, "HTTP/1.1");
    EXPECT_EQ(Body(*r), "status");
  }
}

TEST_F(HttpClientPeer, HeadersBothWays) {
  Options o;
  o.user_agent = "zorvex/v1.49.4";
  auto client = NewClient(o);
  Request req = Req("GET", peer_.Url("/echo?x=1"));
  req.header.Set("X-One", "a");
  req.header.Add("X-Multi", "1");
  req.header.Add("X-Multi", "2");
  req.header.Set("X-Empty", "");
  auto r = client->Do(Context(), std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto* reply = r->header.Values("X-Reply");
  ASSERT_NE(reply, nullptr);
  // Repeated response headers stay separate values in the order they arrived, and are not joined
  // with commas.
  EXPECT_EQ(*reply, (std::vector<std::string>{"r1", "r2"}));
  // The lookup uses lower case on purpose: header names are matched without regard to case.
  EXPECT_EQ(r->header.Get("content-type"), "application/json");
  json e = Echo(*r);
  EXPECT_EQ(e["target"], "/echo?x=1");
  EXPECT_EQ(EchoHeader(e, "X-One"), "a");
  EXPECT_EQ(EchoHeader(e, "X-Empty"), "");
  EXPECT_EQ(EchoHeader(e, "User-Agent"), "zorvex/v1.49.4");
  EXPECT_EQ(EchoHeader(e, "Host"), "127.0.0.1:" + std::to_string(peer_.port()));
  // Nothing of the library's own: no Accept, no Expect, no Content-Length on a GET.
  EXPECT_EQ(EchoHeader(e, "Accept"), "<absent>");
  EXPECT_EQ(EchoHeader(e, "Expect"), "<absent>");
  EXPECT_EQ(EchoHeader(e, "Content-Length"), "<absent>");
  int multi = 0;
  // Adds 1 for each matching pair, so two X-Multi lines give 2. A client that joined them into a
  // single "1, 2" line would give 1.
  for (const auto& kv : e["headers"]) multi += kv[0] == "X-Multi";
  EXPECT_EQ(multi, 2);

  // A caller's User-Agent stays.
  Request own = Req("GET", peer_.Url("/echo"));
  own.header.Set("User-Agent", "mine");
  auto r2 = client->Do(Context(), std::move(own));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(EchoHeader(Echo(*r2), "User-Agent"), "mine");
}

TEST_F(HttpClientPeer, UploadsWithKnownAndUnknownLength) {
  // 3 MiB and 17 bytes, which is 3145745, so the body fills many buffers and the last one is only
  // partly used. Starting the pattern at 7 also makes the first byte nonzero.
  const std::string big = Pattern(7, 3 * 1024 * 1024 + 17);
  struct Case {
    std::string name, method, data;
    bool has_body, known;
    std::string content_length;  // as the server saw it
    bool chunked;
  } cases[] = {
      {"put known", "PUT", big, true, true, std::to_string(big.size()), false},
      {"put unknown", "PUT", big, true, false, "<absent>", true},
      {"post unknown", "POST", "small form", true, false, "<absent>", true},
      {"post no body", "POST", "", false, false, "0", false},
      {"put empty known", "PUT", "", true, true, "0", false},
      {"delete no body", "DELETE", "", false, false, "<absent>", false},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    Request req = Req(c.method, peer_.Url("/echo"));
    if (c.has_body) {
      if (c.known) req = WithBody(std::move(req), std::make_unique<io::StringReader>(c.data), static_cast<int64_t>(c.data.size()));
      else req = WithBody(std::move(req), std::make_unique<DripReader>(c.data), -1);
    }
    auto r = client->Do(Context(), std::move(req));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    json e = Echo(*r);
    EXPECT_EQ(e["method"], c.method) << c.name;
    // Length and checksum together prove that the upload arrived intact without sending megabytes
    // back in the reply.
    EXPECT_EQ(e["length"].get<size_t>(), c.data.size()) << c.name;
    EXPECT_EQ(e["crc"].get<uint32_t>(), Crc(c.data)) << c.name;
    EXPECT_EQ(e["chunked"].get<bool>(), c.chunked) << c.name;
    EXPECT_EQ(EchoHeader(e, "Content-Length"), c.content_length) << c.name;
    EXPECT_EQ(EchoHeader(e, "Content-Type"), "<absent>") << c.name;
  }
}

TEST_F(HttpClientPeer, BodyLengthMismatchAndInvalidRequests) {
  auto client = NewClient();
  auto short_body = client->Do(
      Context(), WithBody(Req("PUT", peer_.Url("/echo")), std::make_unique<io::StringReader>("0123456789"), 100));
  ASSERT_FALSE(short_body.ok());
  // The reader ends after 10 of the 100 promised bytes, and the message reports both numbers. The
  // prefix is the method with just its first letter in upper case, which is also why "GE T"
  // becomes "Ge t" in a case further down.
  EXPECT_EQ(short_body.error().Message(),
            "Put \"" + peer_.Url("/echo") + "\": http: ContentLength=100 with Body length 10");

  // A failing body reader fails the request with its error.
  auto [pr, pw] = io::Pipe();
  // The write end is closed with an error before the request starts, so the client meets that
  // error when it reads the body and no writer thread is needed.
  pw->CloseWithError(errors::New("source broke")).Ignore();
  auto broken = client->Do(Context(), WithBody(Req("POST", peer_.Url("/echo")), std::move(pr), -1));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "Post \"" + peer_.Url("/echo") + "\": source broke");

  Request injected = Req("GET", peer_.Url("/echo"));
  // The line break inside the value would start a new header line if it were sent as it is. The
  // client has to refuse the request instead of escaping or trimming the value.
  injected.header.Set("X-Bad", "a\r\nX-Injected: 1");
  struct Case {
    Request req;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({std::move(injected), "Get \"" + peer_.Url("/echo") + "\": invalid header field value for \"X-Bad\""});
  cases.push_back({Req("GE T", peer_.Url("/echo")), "Ge t \"" + peer_.Url("/echo") + "\": invalid method \"GE T\""});
  cases.push_back({Req("GET", "ftp://127.0.0.1/x"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""});
  // A URL without a scheme fails the same check as ftp, with an empty scheme in the message.
  cases.push_back({Req("GET", "/relative"), "Get \"/relative\": unsupported protocol scheme \"\""});
  for (Case& c : cases) {
    auto r = client->Do(Context(), std::move(c.req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST_F(HttpClientPeer, StreamsBodiesLargerThanAnyBuffer) {
  auto client = NewClient();
  const size_t size = 64u << 20, hold = 1u << 20;
  // The server sends `hold` bytes and then waits: the body must be readable before it ends.
  auto r = client->Do(Context(), Req("GET", peer_.Url("/big?size=" + std::to_string(size) + "&hold=" + std::to_string(hold))));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->content_length, static_cast<int64_t>(size));
  std::string first(hold, '\0');
  // This read is made while the server is still holding back the rest. A client that collected the
  // whole body before handing it out would wait here for data that comes only after the release
  // request below.
  auto rf = io::ReadFull(*r->body, io::AsWritableBytes(first));
  ASSERT_FALSE(rf.err) << rf.err.Message();
  EXPECT_TRUE(first == Pattern(0, hold));
  // The first response is still open and unfinished, so this request cannot share its connection
  // and has to travel on a second one.
  auto release = client->Do(Context(), Req("GET", peer_.Url("/release")));
  ASSERT_TRUE(release.ok()) << release.error().Message();
  EXPECT_EQ(Body(*release), "released");

  size_t total = hold;
  bool same = true;
  std::string buf(100000, '\0');  // not a divisor of anything the peer or curl uses
  for (;;) {
    auto res = r->body->Read(io::AsWritableBytes(buf));
    // The bytes are handled before the error is looked at, because one read may return both data
    // and an error. Checking the error first would lose the final piece.
    if (res.n > 0) {
      // The expected slice is computed from the running offset, so the comparison covers order as
      // well as content without keeping 64 MiB in memory.
      same = same && std::string_view(buf.data(), res.n) == Pattern(total, res.n);
      total += res.n;
    }
    if (res.err) {
      EXPECT_EQ(res.err, io::ErrEOF()) << res.err.Message();
      break;
    }
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(same);
  // EOF is sticky: reading again after the end gives EOF once more. After Close the answer changes
  // to ErrBodyClosed, so a caller can tell the two states apart.
  EXPECT_EQ(r->body->Read(io::AsWritableBytes(buf)).err, io::ErrEOF());
  EXPECT_FALSE(r->body->Close());
  EXPECT_EQ(r->body->Read(io::AsWritableBytes(buf)).err, ErrBodyClosed());

  auto chunked = client->Do(Context(), Req("GET", peer_.Url("/big?size=5000000&chunked=1")));
  ASSERT_TRUE(chunked.ok()) << chunked.error().Message();
  // A chunked reply announces no size up front, and -1 stands for that.
  EXPECT_EQ(chunked->content_length, -1);
  EXPECT_TRUE(Body(*chunked) == Pattern(0, 5000000));
}

TEST_F(HttpClientPeer, ReusesConnections) {
  auto client = NewClient();
  std::string ports[3];
  for (auto& p : ports) {
    auto r = client->Do(Context(), Req("GET", peer_.Url("/echo")));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The server reports the client's source port. The same port on consecutive requests means the
    // same TCP connection, which the comparisons after the loop rely on.
    p = r->header.Get("X-Client-Port");
    // The body has to be read to its end before the next request, or the connection would still be
    // busy and the next pass would open a new one.
    Body(*r);
  }
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
  // A body closed before its end takes its connection with it; the next request still works.
  auto partial = client->Do(Context(), Req("GET", peer_.Url("/big?size=10000000")));
  ASSERT_TRUE(partial.ok());
  std::string some(1000, '\0');
  ASSERT_FALSE(io::ReadFull(*partial->body, io::AsWritableBytes(some)).err);
  EXPECT_FALSE(partial->body->Close());
  auto after = client->Do(Context(), Req("GET", peer_.Url("/echo")));
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(Echo(*after)["method"], "GET");
  // Asking for close: the exchange works and the connection is not kept.
  Request closing = Req("GET", peer_.Url("/echo"));
  closing.close = true;
  auto c1 = client->Do(Context(), std::move(closing));
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ(EchoHeader(Echo(*c1), "Connection"), "close");
  auto c2 = client->Do(Context(), Req("GET", peer_.Url("/echo")));
  ASSERT_TRUE(c2.ok());
  // Reading the body of c1 above did not affect its headers, so both ports are still available.
  // Different ports show that the second request did not reuse the first connection.
  EXPECT_NE(c1->header.Get("X-Client-Port"), c2->header.Get("X-Client-Port"));
}

TEST_F(HttpClientPeer, ManyThreadsShareOneClient) {
  Options o;
  // Half the number of threads, so there can be more active connections than may be kept idle, and
  // the limit is exercised while the client is under load.
  o.max_idle_per_host = 4;
  auto client = NewClient(o);
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          // Every request has its own payload. Thread 2 in pass 3 sends 1111 bytes starting at
          // pattern offset 2003, for example. If replies or uploads were mixed up between threads,
          // the checksum would not match.
          const std::string data = Pattern(static_cast<size_t>(t * 1000 + i), static_cast<size_t>(1000 + 37 * i));
          auto r = client->Do(Context(), WithBody(Req("PUT", peer_.Url("/echo")), std::make_unique<io::StringReader>(data),
                                                  static_cast<int64_t>(data.size())));
          // Failures are counted and not asserted inside the thread, since a fatal assertion would
          // merely return from the lambda. A request that fails leaves the total below 120.
          if (!r.ok()) continue;
          auto all = io::ReadAll(*r->body);
          if (all.ok() && json::parse(*all)["crc"].get<uint32_t>() == Crc(data)) ++good;
        }
      });
    }
  }
  // The threads are joined when the inner scope ends, so the counter is final here.
  EXPECT_EQ(good.load(), 8 * 15);
}

TEST_F(HttpClientPeer, Redirects) {
  const std::string echo = peer_.Url("/echo");
  auto to = [&](int code, const std::string& target) {
    return peer_.Url("/redirect?code=" + std::to_string(code) + "&to=" + target);
  };
  auto client = NewClient();
  struct Case {
    std::string name, method, url;
    std::unique_ptr<io::Reader> body;
    int64_t length;
    int status;             // final status
    std::string echo_method;  // what reached /echo
    std::string echo_body;
  };
  // The cases are pushed one by one because each owns a unique_ptr body. Filling the vector from a
  // braced list would require copying them.
  std::vector<Case> cases;
  cases.push_back({"relative 302", "GET", to(302, "/echo"), nullptr, 0, 200, "GET", ""});
  cases.push_back({"absolute 301", "GET", to(301, echo), nullptr, 0, 200, "GET", ""});
  // 301, 302 and 303 end in a GET in these cases, and for the POST and the PUT the body is
  // dropped. 307 and 308 keep both method and body, so the body has to be read again from the
  // start.
  cases.push_back({"post 302 becomes get", "POST", to(302, "/echo"), std::make_unique<io::StringReader>("form"), 4, 200, "GET", ""});
  cases.push_back({"put 303 becomes get", "PUT", to(303, "/echo"), std::make_unique<io::StringReader>("data"), 4, 200, "GET", ""});
  cases.push_back({"put 307 resends", "PUT", to(307, "/echo"), std::make_unique<io::StringReader>("data"), 4, 200, "PUT", "data"});
  cases.push_back({"post 308 resends", "POST", to(308, "/echo"), std::make_unique<io::StringReader>("again"), -1, 200, "POST", "again"});
  // The client cannot rewind this reader, so it returns the 307 itself rather than send a
  // truncated body or fail. The case above has an unknown length too and is still resent, so what
  // matters is the reader and not the length.
  cases.push_back({"307 with a one-way body", "PUT", to(307, "/echo"), std::make_unique<DripReader>("data"), -1, 307, "", ""});
  // The loop variable is a non-const reference because the body is moved out of the case into the
  // request.
  for (Case& c : cases) {
    Request req = Req(c.method, c.url);
    if (c.body) req = WithBody(std::move(req), std::move(c.body), c.length);
    auto r = client->Do(Context(), std::move(req));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status_code, c.status) << c.name;
    if (c.status != 200) {
      // When the redirect is not followed, url still names the address that was asked for. After a
      // followed redirect it names the final address.
      EXPECT_EQ(r->url, c.url) << c.name;
      EXPECT_EQ(Body(*r), "redirecting") << c.name;
      continue;
    }
    EXPECT_EQ(r->url, echo) << c.name;
    EXPECT_EQ(r->method, c.echo_method) << c.name;
    json e = Echo(*r);
    EXPECT_EQ(e["method"], c.echo_method) << c.name;
    EXPECT_EQ(e["body"], c.echo_body) << c.name;
  }

  auto loop = client->Do(Context(), Req("GET", peer_.Url("/loop")));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "Get \"" + peer_.Url("/loop") + "\": stopped after 10 redirects");

  Request stop = Req("GET", to(302, "/echo"));
  stop.redirect = NoRedirects();
  auto stopped = client->Do(Context(), std::move(stop));
  ASSERT_TRUE(stopped.ok()) << stopped.error().Message();
  EXPECT_EQ(stopped->status, "302 Found");
  EXPECT_EQ(stopped->header.Get("Location"), "/echo");

  // Credentials follow a redirect on the same host only.
  const std::string other_host = "http://localhost:" + std::to_string(peer_.port()) + "/echo";
  for (const auto& [target, kept] : {std::pair{std::string("/echo"), true}, std::pair{other_host, false}}) {
    Request auth = Req("GET", to(302, target));
    auth.header.Set("Authorization", "Bearer secret");
    auth.header.Set("X-Other", "kept");
    auto r = client->Do(Context(), std::move(auth));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    json e = Echo(*r);
    EXPECT_EQ(EchoHeader(e, "Authorization"), kept ? "Bearer secret" : "<absent>") << target;
    EXPECT_EQ(EchoHeader(e, "X-Other"), "kept") << target;
  }
}

TEST_F(HttpClientPeer, IdleTimeout) {
  Options o;
  o.idle_timeout = 1s;
  auto client = NewClient(o);
  auto start = std::chrono::steady_clock::now();
  // The server stalls for 5 seconds and the idle limit is 1 second. The 4 second bound lies
  // between the two, so passing it means that the client gave up by itself and did not wait for
  // the server to continue.
  auto head = client->Do(Context(), Req("GET", peer_.Url("/stall?head=5")));
  ASSERT_FALSE(head.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(head.error().node()->Timeout(), std::optional<bool>(true)) << head.error().Message();
  EXPECT_TRUE(errors::Is(head.error(), ErrIOTimeout()));
  // The message includes the local port, which is not known in advance, so its beginning and its
  // end are checked separately.
  EXPECT_TRUE(head.error().Message().starts_with("Get \"" + peer_.Url("/stall?head=5") + "\": read tcp 127.0.0.1:"))
      << head.error().Message();
  EXPECT_TRUE(head.error().Message().ends_with(": i/o timeout")) << head.error().Message();

  auto body = client->Do(Context(), Req("GET", peer_.Url("/stall?body=5&bytes=1000")));
  ASSERT_TRUE(body.ok()) << body.error().Message();
  // The clock restarts because Do has already succeeded here: the head arrived in time and the
  // stall comes during the body. The timeout therefore surfaces from the read and not from Do.
  start = std::chrono::steady_clock::now();
  auto all = io::ReadAll(*body->body);
  ASSERT_FALSE(all.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(all.error().node()->Timeout(), std::optional<bool>(true)) << all.error().Message();
}

TEST_F(HttpClientPeer, CancellationStopsTheTransfer) {
  auto client = NewClient();
  {
    // Mid-body: the read in progress ends with the context's error.
    auto [ctx, cancel] = WithCancel(Context());
    auto r = client->Do(ctx, Req("GET", peer_.Url("/stall?body=10&bytes=1000")));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::string buf(1000, '\0');
    // Takes exactly the 1000 bytes the server sends before it stalls, so the next Read has nothing
    // buffered and really blocks until the cancellation comes.
    ASSERT_FALSE(io::ReadFull(*r->body, io::AsWritableBytes(buf)).err);
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto res = r->body->Read(io::AsWritableBytes(buf));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(res.n, 0u);
    // A body read returns the context's error itself, so plain equality works. Errors from Do are
    // wrapped with the method and URL, which is why the later blocks look through the wrapping
    // with errors::Is.
    EXPECT_EQ(res.err, ErrCanceled());
  }
  {
    // Waiting for the head: Do ends with the deadline's error, naming the request.
    auto [ctx, cancel] = WithTimeout(Context(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto r = client->Do(ctx, Req("GET", peer_.Url("/stall?head=10")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded()));
    EXPECT_EQ(r.error().Message(), "Get \"" + peer_.Url("/stall?head=10") + "\": context deadline exceeded");
    EXPECT_EQ(r.error().node()->Timeout(), std::optional<bool>(true));
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Context());
    // A context that is cancelled before the call must make Do fail even though the server would
    // answer at once.
    cancel();
    auto r = client->Do(ctx, Req("GET", peer_.Url("/echo")));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrCanceled()));
  }
}

TEST_F(HttpClientPeer, NetworkFailuresMapToTheirCauses) {
  auto client = NewClient();
  // Nothing has been started on this port, so the connection attempt is refused.
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = client->Do(Context(), Req("GET", url));
  ASSERT_FALSE(refused.ok());
  // The system error number stays reachable through the wrapping layers, so callers can branch on
  // the cause without parsing the message.
  EXPECT_EQ(errors::ErrnoOf(refused.error()), ECONNREFUSED);
  EXPECT_TRUE(errors::Is(refused.error(), errors::Errno(ECONNREFUSED)));
  EXPECT_EQ(refused.error().Message(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_NE(refused.error().As<URLError>(), nullptr);

  auto reset = client->Do(Context(), Req("GET", peer_.Url("/reset?bytes=5000")));
  // Do succeeds because the head and part of the body arrive first. The reset then shows up as an
  // error from reading the body.
  ASSERT_TRUE(reset.ok()) << reset.error().Message();
  auto rb = io::ReadAll(*reset->body);
  ASSERT_FALSE(rb.ok());
  EXPECT_EQ(errors::ErrnoOf(rb.error()), ECONNRESET) << rb.error().Message();

  auto short_body = client->Do(Context(), Req("GET", peer_.Url("/short")));
  ASSERT_TRUE(short_body.ok()) << short_body.error().Message();
  auto sb = io::ReadAll(*short_body->body);
  ASSERT_FALSE(sb.ok());
  // A body that stops before its announced length must not look like a normal end. The distinct
  // error keeps callers from accepting truncated data.
  EXPECT_EQ(sb.error(), io::ErrUnexpectedEOF());

  auto empty = client->Do(Context(), Req("GET", peer_.Url("/empty")));
  ASSERT_FALSE(empty.ok());
  // Here the connection closes before any response has arrived, so the failure comes from Do, and
  // it is a plain EOF.
  EXPECT_TRUE(errors::Is(empty.error(), io::ErrEOF()));
  EXPECT_EQ(empty.error().Message(), "Get \"" + peer_.Url("/empty") + "\": EOF");
}

TEST_F(HttpClientPeer, TransparentGzip) {
  const std::string text = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "hello gzip ";
    return s;
  }();
  struct Case {
    std::string name;
    bool disable;
    std::string own_accept;  // the caller's Accept-Encoding
    bool decoded;
  } cases[] = {
      {"default", false, "", true},
      {"disabled", true, "", false},
      {"caller asks itself", false, "gzip", false},
  };
  for (const Case& c : cases) {
    Options o;
    o.disable_compression = c.disable;
    auto client = NewClient(o);
    Request req = Req("GET", peer_.Url("/gzip"));
    if (!c.own_accept.empty()) req.header.Set("Accept-Encoding", c.own_accept);
    auto r = client->Do(Context(), std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::string body = Body(*r);
    EXPECT_EQ(r->uncompressed, c.decoded) << c.name;
    if (c.decoded || c.disable) {
      EXPECT_TRUE(body == text) << c.name;
      EXPECT_FALSE(r->header.Has("Content-Encoding")) << c.name;
    } else {
      EXPECT_EQ(r->header.Get("Content-Encoding"), "gzip") << c.name;
      // 0x1f is the first byte of every gzip stream, so this shows that the body was passed on
      // still compressed.
      EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x1f) << c.name;
    }
    if (c.decoded) {
      // The length on the wire would describe the compressed bytes, which no longer matches what
      // the reader delivers, so the length is reported as unknown.
      EXPECT_EQ(r->content_length, -1) << c.name;
    }
  }
}

TEST_F(HttpClientPeer, HooksSeeEachRequestAndResponseWithoutConsumingBodies) {
  std::vector<std::string> log;
  Options o;
  o.user_agent = "ua/1";
  // Keeps an Accept-Encoding line out of the request, so the logged heads can be compared as exact
  // text below.
  o.disable_compression = true;
  o.on_request = [&](const Context&, Request& req) -> Error {
    // The hook runs again for the redirected request. Set replaces an earlier value, so X-Filtered
    // appears once in both logged heads, even if the header was carried over from the first
    // request.
    req.header.Set("X-Filtered", "yes");
    // BufferBody reads the body and leaves an equivalent one in the request, so the upload still
    // has its 7 bytes after logging. The redirect also has to be able to send it again.
    auto body = BufferBody(req);
    if (!body.ok()) return body.error();
    log.push_back(">" + RequestHead(req) + *body);
    return Error();
  };
  o.on_response = [&](const Context&, const Request&, Result<Response>& res) {
    if (!res.ok()) {
      log.push_back("<Error: " + res.error().Message());
      return;
    }
    auto body = BufferBody(*res);
    log.push_back("<" + ResponseHead(*res) + (body.ok() ? *body : "?"));
  };
  auto client = NewClient(o);
  const std::string host = "127.0.0.1:" + std::to_string(peer_.port());
  auto r = client->Do(Context(), WithBody(Req("PUT", peer_.Url("/redirect?code=307&to=/echo")),
                                          std::make_unique<io::StringReader>("payload"), 7));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  json e = Echo(*r);  // still readable after the hook read it
  EXPECT_EQ(e["body"], "payload");
  EXPECT_EQ(EchoHeader(e, "X-Filtered"), "yes");
  // Two exchanges with two entries each: the PUT and its 307, then the resent PUT and its 200.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], ">PUT /redirect?code=307&to=/echo HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: ua/1\r\nX-Filtered: yes\r\nContent-Length: 7\r\n\r\npayload");
  EXPECT_TRUE(log[1].starts_with("<HTTP/1.1 307 Temporary Redirect\r\n")) << log[1];
  EXPECT_TRUE(log[1].ends_with("\r\n\r\nredirecting")) << log[1];
  EXPECT_EQ(log[2], ">PUT /echo HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: ua/1\r\nX-Filtered: yes\r\nContent-Length: 7\r\n\r\npayload");
  EXPECT_TRUE(log[3].starts_with("<HTTP/1.1 200 OK\r\n")) << log[3];

  log.clear();
  auto failed = client->Do(Context(), Req("GET", "http://127.0.0.1:" + std::to_string(FreePort()) + "/"));
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(log.size(), 2u);
  // The hook receives the bare cause. The prefix with the method and URL is added to the error
  // that Do returns, so it is absent here.
  EXPECT_TRUE(log[1].starts_with("<Error: dial tcp")) << log[1];

  Options refusing;
  refusing.proxy = ProxyConfig{};
  // An error from this hook stops the request, and Do returns it with the usual method and URL
  // prefix.
  refusing.on_request = [](const Context&, Request&) { return errors::New("limiter failed"); };
  auto refused = Client::New(refusing);
  ASSERT_TRUE(refused.ok());
  auto rr = (*refused)->Do(Context(), Req("GET", peer_.Url("/echo")));
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.error().Message(), "Get \"" + peer_.Url("/echo") + "\": limiter failed");
}

TEST(HttpClient, RequestHeadFraming) {
  struct Case {
    std::string method;
    bool body;
    int64_t length;
    bool close;
    std::string want;
  } cases[] = {
      {"GET", false, -1, false, "GET /a/../b?q=1 HTTP/1.1\r\nHost: h:8080\r\nX-A: 1\r\n\r\n"},
      {"POST", false, -1, false, "POST /a/../b?q=1 HTTP/1.1\r\nHost: h:8080\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", true, -1, true,
       "PUT /a/../b?q=1 HTTP/1.1\r\nHost: h:8080\r\nX-A: 1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"PUT", true, 12, false, "PUT /a/../b?q=1 HTTP/1.1\r\nHost: h:8080\r\nX-A: 1\r\nContent-Length: 12\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The expected heads keep "/a/../b" as written, so dot segments are not resolved, while the
    // fragment is left out because it is never sent to a server.
    Request r = Req(c.method, "http://h:8080/a/../b?q=1#frag");
    r.header.Set("X-A", "1");
    r.header.Set("Content-Length", "999");  // framing comes from the body, not the header
    // The body holds a single byte whatever length the case declares. With a declared length of 12
    // the head says 12, so the head is built from the declared value without reading the body.
    if (c.body) r = WithBody(std::move(r), std::make_unique<io::StringReader>("x"), c.length);
    r.close = c.close;
    EXPECT_EQ(RequestHead(r), c.want) << c.method;
  }
}

TEST_F(HttpClientPeer, CookieJarIsSharedAndOptional) {
  auto jar = CookieJar::New();
  Options with;
  with.cookie_jar = jar;
  auto a = NewClient(with);
  // Both clients hold the same jar, so the cookie that the first one receives must also be sent by
  // the second, which never visited /setcookie itself.
  auto b = NewClient(with);
  auto plain = NewClient();
  auto set = a->Do(Context(), Req("GET", peer_.Url("/setcookie?v=abc")));
  ASSERT_TRUE(set.ok());
  Body(*set);
  // This client has no jar. It receives a cookie too, but must neither send it back later nor let
  // it overwrite the value in the shared jar.
  auto plain_set = plain->Do(Context(), Req("GET", peer_.Url("/setcookie?v=zzz")));
  ASSERT_TRUE(plain_set.ok());
  Body(*plain_set);
  for (auto& [client, want] : {std::pair{a, "session=abc"}, std::pair{b, "session=abc"}, std::pair{plain, "<absent>"}}) {
    auto r = client->Do(Context(), Req("GET", peer_.Url("/echo")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(EchoHeader(Echo(*r), "Cookie"), want);
  }
}

TEST_F(HttpClientPeer, ProxyAndBindAddress) {
  Options o;
  // The test server doubles as the proxy. Names under .invalid are reserved and do not resolve, so
  // success means that the client left the name to the proxy and did not look it up.
  o.proxy = ProxyConfig{"127.0.0.1:" + std::to_string(peer_.port()), "", ""};
  auto proxied = NewClient(o);
  auto r = proxied->Do(Context(), Req("GET", "http://example.invalid/echo?q=1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  json e = Echo(*r);
  // A proxy is given the absolute URL in the request line, while a direct request carries just the
  // path, as the loopback case below shows.
  EXPECT_EQ(e["target"], "http://example.invalid/echo?q=1");
  EXPECT_EQ(EchoHeader(e, "Host"), "example.invalid");
  // Loopback addresses are never proxied.
  auto direct = proxied->Do(Context(), Req("GET", peer_.Url("/echo")));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(Echo(*direct)["target"], "/echo");

  Options bound;
  bound.bind_address = "127.0.0.2";
  auto client = NewClient(bound);
  auto br = client->Do(Context(), Req("GET", peer_.Url("/echo")));
  ASSERT_TRUE(br.ok()) << br.error().Message();
  EXPECT_TRUE(Echo(*br)["client"].get<std::string>().starts_with("127.0.0.2:"));
  Options bad;
  // An interface name is not accepted in place of an address, and the mistake is reported when the
  // client is made, before any request.
  bad.bind_address = "eth0";
  auto nc = Client::New(bad);
  ASSERT_FALSE(nc.ok());
  EXPECT_EQ(nc.error().Message(), "invalid bind address \"eth0\": not an IP address");
}

TEST_F(HttpClientPeer, ExpectContinueIsHonoured) {
  Options o;
  // Longer than the 4 second bound below. If the client ignored the interim 100 response and sat
  // out the whole timeout, the elapsed time would give it away.
  o.expect_continue_timeout = 5s;
  auto client = NewClient(o);
  Request req = WithBody(Req("PUT", peer_.Url("/echo")), std::make_unique<io::StringReader>("after continue"), 14);
  req.header.Set("Expect", "100-continue");
  auto start = std::chrono::steady_clock::now();
  auto r = client->Do(Context(), std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the interim answer came, no waiting
  // The interim response is not handed to the caller; the status is that of the final one.
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(Echo(*r)["body"], "after continue");
}

// Makes a self-signed certificate for 127.0.0.1 with the openssl command line.
bool MakeCert(const TempDir& dir, const std::string& name) {
  // The subjectAltName entry is needed because the tests connect to an IP address and verification
  // compares it with that field. -nodes leaves the key unencrypted, so it can be loaded without a
  // passphrase. Being self-signed, the certificate can also serve as its own CA file.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
                    " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    dir.File(name + ".key") + " -out " + dir.File(name + ".crt") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(HttpClientTls, ServerCertificates) {
  TempDir dir;
  ASSERT_TRUE(MakeCert(dir, "server"));
  Peer peer({ServerScript(), "--port", kPort, "--cert", dir.File("server.crt"), "--key", dir.File("server.key")});
  ASSERT_GT(peer.port(), 0);
  const std::string url = peer.Url("/echo", "https");

  // The certificate is correct for this address but signed by nobody the client knows, so
  // verification has to fail with the default settings.
  auto rejected = NewClient()->Do(Context(), Req("GET", url));
  ASSERT_FALSE(rejected.ok());
  EXPECT_TRUE(rejected.error().Message().starts_with("Get \"" + url + "\": tls: failed to verify certificate: "))
      << rejected.error().Message();

  Options with_ca;
  with_ca.ca_file = dir.File("server.crt");
  // The client is a temporary that is gone after this statement, and the body is read afterwards
  // through the response alone.
  auto trusted = NewClient(with_ca)->Do(Context(), Req("GET", url));
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  EXPECT_EQ(Echo(*trusted)["method"], "GET");

  Options insecure;
  insecure.insecure_skip_verify = true;
  auto skipped = NewClient(insecure)->Do(Context(), Req("GET", url));
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
  EXPECT_EQ(skipped->status_code, 200);
}

TEST(HttpClientTls, ClientCertificates) {
  TempDir dir;
  ASSERT_TRUE(MakeCert(dir, "server"));
  ASSERT_TRUE(MakeCert(dir, "client"));
  ASSERT_TRUE(MakeCert(dir, "other"));
  // The self-signed client certificate acts as its own authority on the server side, so the server
  // accepts that one certificate.
  Peer peer({ServerScript(), "--port", kPort, "--cert", dir.File("server.crt"), "--key", dir.File("server.key"),
             "--client-ca", dir.File("client.crt")});
  ASSERT_GT(peer.port(), 0);
  const std::string url = peer.Url("/echo", "https");
  Options o;
  // The server's certificate is accepted from the start, so the first request can fail only for
  // want of a client certificate. The later one differs just by the added certificate and key.
  o.ca_file = dir.File("server.crt");
  auto without = NewClient(o)->Do(Context(), Req("GET", url));
  ASSERT_FALSE(without.ok()) << "the server demands a certificate";

  o.client_cert = dir.File("client.crt");
  o.client_key = dir.File("client.key");
  auto with = NewClient(o)->Do(Context(), Req("GET", url));
  ASSERT_TRUE(with.ok()) << with.error().Message();
  EXPECT_TRUE(Echo(*with)["peer_cert"].get<bool>());

  // Settings checked when the client is made.
  WriteFile(dir.File("empty.pem"), "not a certificate\n");
  struct Case {
    std::string ca, cert, key, message;
  } cases[] = {
      {dir.File("missing.pem"), "", "", "open " + dir.File("missing.pem") + ": no such file or directory"},
      {dir.File("empty.pem"), "", "", "no certificates found"},
      {"", dir.File("client.crt"), "", "client certificate and key must be given together"},
      {"", dir.File("client.crt"), dir.File("other.key"),
       "private key in " + dir.File("other.key") + " does not match the certificate in " + dir.File("client.crt")},
      {"", dir.File("empty.pem"), dir.File("client.key"), "no certificate found in " + dir.File("empty.pem")},
  };
  for (const Case& c : cases) {
    Options bad;
    bad.ca_file = c.ca;
    bad.client_cert = c.cert;
    bad.client_key = c.key;
    auto nc = Client::New(bad);
    ASSERT_FALSE(nc.ok()) << c.message;
    EXPECT_EQ(nc.error().Message(), c.message);
  }
  // The standalone check reports the same condition with the shared error value, which callers can
  // compare directly.
  EXPECT_EQ(CheckCAFile(dir.File("empty.pem")), ErrNoCertificates());
}

}  // namespace
}  // namespace zorvex::httpclient
