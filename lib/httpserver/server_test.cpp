/*
 * Starts real servers on loopback ports and checks both what a client receives and what a handler
 * gets from its Request and ResponseWriter. A test hands its handler to StartServer, which binds a
 * free port; requests then go through Client where ordinary HTTP is enough, or through RawConn
 * where exact bytes, pauses or closes matter. Handlers run on the server's threads, so their
 * findings come back in response bodies, atomics, promises or LogLines. Locals that a handler
 * captures are declared before the server, because destruction runs in reverse and the server must
 * go first. Summarise and SummaryOf are a pair: one reports the body the server received, the
 * other computes the same text from the data sent.
 */
#include "lib/httpserver/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "lib/httpserver/test_util.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::httpserver {
namespace {

using testing::Call;
using testing::Client;
using testing::Count;
using testing::PortOf;
using testing::RawConn;
using testing::StartServer;
using namespace std::chrono_literals;

// Uses the first address the server reports, which holds the port it really bound; the options
// asked for port 0. Tests with several listeners build URLs for the others themselves.
std::string Url(const Server& s, std::string_view path = "/") {
  return "http://" + s.addresses()[0] + std::string(path);
}

// Repeatable filler: the same n gives the same bytes, starting with 0xD3, and a shorter pattern is
// a prefix of a longer one. The bytes take any value, so a transfer that treats the body as text
// would change the checksum.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    // The 32-bit product wraps, which is defined for unsigned types. The top byte is used because
    // the low bits of such a generator repeat after very short cycles.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Reads the whole body and answers with its size and a checksum.
void Summarise(Request& r, ResponseWriter& w) {
  std::string body;
  auto all = io::ReadAll(r.body());
  if (!all.ok()) {
    // Nothing has been written yet, so the status can still become 400. The error's text goes into
    // the body, where the time-out test looks for it.
    WriteError(w, all.error().Message(), 400);
    return;
  }
  uint64_t sum = 0;
  // The sum depends on byte order and wraps modulo 2^64. For "abc": 97, then 97*31+98 = 3105, then
  // 3105*31+99 = 96354, so a POST of it answers "POST 3 96354". The unsigned char keeps bytes
  // above 0x7f from being sign-extended.
  for (unsigned char c : *all) sum = sum * 31 + c;
  w.WriteString(gofmt::Sprintf("%s %d %d", r.method(), all->size(), sum)).Ignore();
}

// Must keep the same arithmetic and format as Summarise, or every comparison between them fails. A
// GET without a body gives "GET 0 0".
std::string SummaryOf(std::string_view method, const std::string& data) {
  uint64_t sum = 0;
  for (unsigned char c : data) sum = sum * 31 + c;
  return gofmt::Sprintf("%s %d %d", method, data.size(), sum);
}

TEST(Server, GetHeadAndResponseFraming) {
  // 307,200 bytes, so the loop for /big makes 308 writes; the last is 200 bytes long because
  // substr stops at the end of the data.
  const std::string big = Pattern(300 * 1024);
  auto srv = StartServer([&](Request& r, ResponseWriter& w) {
    if (r.path() == "/small") {
      w.header().Set("Content-Type", "text/plain");
      // The handler sets no length, yet the row expects Content-Length 5: the server can count a
      // short body that is complete when the handler returns.
      w.WriteString("hello").Ignore();
    } else if (r.path() == "/big") {
      // Written in pieces without a length: goes out chunked.
      for (size_t i = 0; i < big.size(); i += 1000) w.WriteString(std::string_view(big).substr(i, 1000)).Ignore();
    } else if (r.path() == "/declared") {
      w.header().Set("Content-Length", std::to_string(big.size()));
      w.WriteString(big).Ignore();
    } else if (r.path() == "/flushed") {
      w.WriteString("a").Ignore();
      // Sends the header before the total length is known, so even this two-byte body has to go
      // out chunked.
      w.Flush().Ignore();
      w.WriteString("b").Ignore();
    } else if (r.path() == "/empty") {
      w.WriteHeader(204);
      // A 204 has no body; bytes sent after it would be taken by the client for the start of the
      // next response. The write must therefore report an error to the handler.
      EXPECT_EQ(w.WriteString("x"), ErrBodyNotAllowed());
    } else {
      WriteError(w, "Not Found", 404);
    }
  });
  Client c;
  // HEAD rows expect the same status, length and encoding as their GET rows, with the body left
  // out. The 404 body is 10 bytes because WriteError ends the message with a newline.
  struct Row {
    std::string method, path;
    long status;
    std::string body, length, encoding;
  } rows[] = {
      {"GET", "/small", 200, "hello", "5", ""},
      {"HEAD", "/small", 200, "", "5", ""},
      {"GET", "/big", 200, big, "", "chunked"},
      {"HEAD", "/big", 200, "", "", "chunked"},
      {"GET", "/declared", 200, big, std::to_string(big.size()), ""},
      {"HEAD", "/declared", 200, "", std::to_string(big.size()), ""},
      {"GET", "/flushed", 200, "ab", "", "chunked"},
      {"GET", "/empty", 204, "", "", ""},
      {"GET", "/missing", 404, "Not Found\n", "10", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    // The rows share one Client and so can share its connection: a response framed wrongly would
    // also upset the row after it.
    auto r = c.Do({.method = row.method, .url = Url(*srv, row.path)});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, row.status);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 300 KiB of binary
    // data.
    EXPECT_TRUE(r.body == row.body) << r.body.size();
    // operator[] makes an empty string for a header the reply lacks, so the same comparison also
    // checks that a header is absent.
    EXPECT_EQ(r.headers["content-length"], row.length);
    EXPECT_EQ(r.headers["transfer-encoding"], row.encoding);
    EXPECT_FALSE(r.headers["date"].empty());
  }
  auto r = c.Do({.url = Url(*srv, "/missing")});
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
}

TEST(Server, StreamedUploadsAndUnusualMethods) {
  auto srv = StartServer(Summarise);
  Client c;
  // 5,242,897 bytes; the odd 17 keep the end of the body off a round buffer boundary.
  const std::string data = Pattern(5 * 1024 * 1024 + 17);
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "Content-Length" : "chunked");
    auto r = c.Do({.method = "PUT", .url = Url(*srv, "/f"), .upload = &data, .upload_sized = sized});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, SummaryOf("PUT", data));
  }
  const std::string xml = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><allprop/></propfind>";
  // The method must reach the handler unchanged, including one that no standard defines, and its
  // body must be readable as for PUT.
  for (const char* m : {"PROPFIND", "MKCOL", "X-ANYTHING"}) {
    auto r = c.Do({.method = m, .url = Url(*srv, "/dir/"), .upload = &xml});
    EXPECT_EQ(r.body, SummaryOf(m, xml));
  }
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) {
    if (r.path() == "/reject") {
      WriteError(w, "Unauthorized", 401);  // without reading the body
      return;
    }
    Summarise(r, w);
  });
  {
    RawConn conn(PortOf(*srv));
    conn.Send("PUT /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // ReadUntil returns everything received so far, so equality shows that the interim response
    // came, and came alone, before any body byte was sent. It is the handler's read that triggers
    // it.
    EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Send("hello");
    // The connection stays open after this response, so the end is recognised by the expected
    // summary and not by a close.
    std::string got = conn.ReadUntil(SummaryOf("PUT", "hello"));
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  }
  {
    // No interim response when the handler answers without reading; the connection then closes
    // because the client may still send the body.
    RawConn conn(PortOf(*srv));
    conn.Send("PUT /reject HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The five body bytes are never sent. The server has to answer and close without waiting for
    // them.
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << conn.got();
    EXPECT_NE(conn.got().find("Connection: close\r\n"), std::string::npos);
  }
  // libcurl waits for the interim response too.
  Client c;
  const std::string data = Pattern(100000);
  // By default libcurl sends the body anyway after a second without an interim response. Raising
  // that wait to 10 s makes the 5 s bound below meaningful: finishing sooner means that the 100
  // response arrived.
  auto start = std::chrono::steady_clock::now();
  auto r = c.Do({.method = "PUT", .url = Url(*srv, "/ok"), .headers = {"Expect: 100-continue"}, .upload = &data,
                 .extra = [](CURL* h) { curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L); }});
  EXPECT_EQ(r.body, SummaryOf("PUT", data));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Server, KeepAliveReusesTheConnection) {
  // Incremented on server threads and read by the test, hence atomic.
  std::atomic<int> calls{0};
  auto srv = StartServer([&](Request& r, ResponseWriter& w) {
    ++calls;
    if (r.path() == "/unread") {
      // Leaves a small body unread: it is skipped so the connection stays usable.
      w.WriteString("skipped").Ignore();
      return;
    }
    Summarise(r, w);
  });
  Client c;
  const std::string small = Pattern(1000);
  // new_connections counts the connections libcurl opened for this one transfer: 1 for the first
  // request, 0 when it reused the open one.
  EXPECT_EQ(c.Do({.url = Url(*srv, "/a")}).new_connections, 1);
  EXPECT_EQ(c.Do({.url = Url(*srv, "/b")}).new_connections, 0);
  // Without "Expect: 100-continue" (with it, an unread body closes the connection instead).
  auto r = c.Do({.method = "POST", .url = Url(*srv, "/unread"), .headers = {"Expect:"}, .upload = &small});
  EXPECT_EQ(r.body, "skipped");
  EXPECT_EQ(r.new_connections, 0);
  // Follows the unread upload on the same connection. Had its 1000 bytes not been skipped, they
  // would be parsed as the start of this request.
  r = c.Do({.method = "PUT", .url = Url(*srv, "/c"), .upload = &small});
  EXPECT_EQ(r.body, SummaryOf("PUT", small));
  EXPECT_EQ(r.new_connections, 0);
  r = c.Do({.url = Url(*srv, "/d"), .headers = {"Connection: close"}});
  EXPECT_EQ(r.headers["connection"], "close");
  // The request for /d asked to close, so this one has to connect again.
  EXPECT_EQ(c.Do({.url = Url(*srv, "/e")}).new_connections, 1);
  // One call for each of /a, /b, /unread, /c, /d and /e; a request repeated by libcurl on a new
  // connection would raise the count.
  EXPECT_EQ(calls, 6);
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  auto srv = StartServer(Summarise);
  RawConn conn(PortOf(*srv));
  // Three requests in one send, so the server must find each boundary itself. The second carries
  // "de" and "f" as chunks, with a chunk extension and a trailer field that must not end up in the
  // body "def". An empty line before the third must be skipped, and its "Connection: close" lets
  // WaitClosed end.
  conn.Send(
      "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "PUT /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2;ext=1\r\nde\r\n1\r\nf\r\n0\r\nTrailer-Field: x\r\n\r\n"
      "\r\nGET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(conn.WaitClosed());
  const std::string& got = conn.got();
  size_t a = got.find(SummaryOf("POST", "abc")), b = got.find(SummaryOf("PUT", "def")),
         c = got.find(SummaryOf("GET", ""));
  // npos is the largest size_t, so a missing answer would still satisfy some of the order checks
  // below; presence has to be established first.
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(c, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK"), 3u);
}

TEST(Server, BadRequestsGetAnErrorAndTheConnectionCloses) {
  std::atomic<int> calls{0};
  // With a limit of 1024 bytes the 2000-byte field is too large, while the headers of the other
  // rows stay well below it.
  auto srv = StartServer(
      [&](Request& r, ResponseWriter& w) {
        ++calls;
        Summarise(r, w);
      },
      [](Options& o) { o.max_header_bytes = 1024; });
  // reaches_handler is false where the fault shows in the request line or header, which the server
  // answers itself. Broken chunks are met only while the body is read, so there the 400 comes from
  // Summarise.
  struct Row {
    std::string name, request, status;
    bool reaches_handler = false;
  } rows[] = {
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A NUL would end the name at the file system: "new.key%00.jpg" would write "new.key".
      {"NUL in a name", "PUT /new.key%00.jpg HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 400 Bad Request"},
      {"NUL at the end", "GET /dir/%00 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"other coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented"},
      {"coding and length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"unknown expectation", "PUT / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 417 Expectation Failed"},
      // The handler sees the broken chunked body as a read error.
      {"bad chunk size", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
      {"chunk without CRLF", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int before = calls;
    RawConn conn(PortOf(*srv));
    conn.Send(row.request);
    EXPECT_TRUE(conn.WaitClosed());
    // The line end is part of the match, so the reason phrase must be complete and nothing may
    // follow it.
    EXPECT_TRUE(conn.got().starts_with(row.status + "\r\n")) << conn.got();
    // Read after the close, when a handler for this row would already have counted itself; the
    // difference leaves out earlier rows.
    EXPECT_EQ(calls - before, row.reaches_handler ? 1 : 0);
  }
}

// HTTP/1.0 has no chunked coding, so a body of unknown length is ended by closing the connection.
// That makes keep-alive possible only when a length is sent.
TEST(Server, ResponsesToHttp10EndWithTheConnection) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) {
    if (r.path() == "/stream") {
      w.WriteString("part1").Ignore();
      w.Flush().Ignore();
      w.WriteString("part2").Ignore();
    } else {
      w.WriteString("short").Ignore();
    }
  });
  RawConn a(PortOf(*srv));
  a.Send("GET /stream HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(a.WaitClosed());
  EXPECT_EQ(a.got().find("Transfer-Encoding"), std::string::npos);
  // The two writes must appear joined directly after the header; chunk sizes between them would
  // break the match.
  EXPECT_TRUE(a.got().ends_with("\r\n\r\npart1part2")) << a.got();
  // Keep-alive on request, with a length.
  RawConn b(PortOf(*srv));
  b.Send("GET /short HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // Waiting for a close would fail here, since this connection is meant to stay open; the body
  // text marks the end instead.
  std::string got = b.ReadUntil("short");
  EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << got;
  EXPECT_FALSE(b.closed());
}

TEST(Server, ContentLengthMismatchesBreakNoLaterResponse) {
  auto srv = StartServer([](Request& r, ResponseWriter& w) {
    w.header().Set("Content-Length", "10");
    if (r.path() == "/long") {
      // Eleven bytes against a declared length of 10: the handler must be told, and the response
      // on the wire must still end at 10 bytes, or the rest would run into the answer to /short.
      EXPECT_EQ(w.WriteString("12345678901"), ErrContentLength());
      w.WriteString("1234567890").Ignore();
    } else {
      w.WriteString("12345").Ignore();  // short: the connection must close
    }
  });
  RawConn a(PortOf(*srv));
  // Both requests go out together on one connection, so the second answer can appear only if the
  // first was framed correctly.
  a.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\nGET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_EQ(Count(a.got(), "HTTP/1.1 200 OK"), 2u);
  // The short body arrives as written, without padding; the close tells the client that the other
  // five bytes will not come.
  EXPECT_TRUE(a.got().ends_with("\r\n\r\n12345")) << a.got();
}

TEST(Server, SendFileServesRegions) {
  testutil::TempDir tmp("httpserver-sendfile");
  const std::filesystem::path dir = tmp.path();
  const std::string data = Pattern(3 * 1024 * 1024 + 5);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(dir / "f", std::ios::binary) << data;
  // One descriptor serves all the requests. The test opens and closes it; the handler only passes
  // it to SendFile with an offset and a length.
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto srv = StartServer([&](Request& r, ResponseWriter& w) {
    // std::stoll throws on text that is not a number, so each URL below must carry both off and
    // len.
    int64_t off = std::stoll(r.QueryValue("off")), len = std::stoll(r.QueryValue("len"));
    if (r.QueryValue("sized") == "1") w.header().Set("Content-Length", std::to_string(len));
    auto res = w.SendFile(fd, off, len);
    if (r.QueryValue("short") == "1") {
      // Fewer bytes than asked for is an error to the handler, not a small count it might
      // overlook.
      EXPECT_EQ(res.err, io::ErrUnexpectedEOF());
    } else {
      EXPECT_FALSE(res.err) << res.err.Message();
      EXPECT_EQ(res.n, static_cast<size_t>(len));
    }
  });
  Client c;
  // The regions are the whole file, a part from its middle with a declared length, and a part
  // starting at byte 7 without one, which goes out chunked.
  struct Row {
    int64_t off, len;
    bool sized;
  } rows[] = {{0, static_cast<int64_t>(data.size()), true}, {1000, 2000000, true}, {7, 100000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.off);
    auto r = c.Do({.url = Url(*srv, gofmt::Sprintf("/?off=%d&len=%d&sized=%d", row.off, row.len, row.sized ? 1 : 0))});
    EXPECT_TRUE(r.body == data.substr(static_cast<size_t>(row.off), static_cast<size_t>(row.len)));
    EXPECT_EQ(r.headers["transfer-encoding"], row.sized ? "" : "chunked");
  }
  // The file ends before the region does: the client sees a truncated response, not a short success.
  auto r = c.Do({.url = Url(*srv, gofmt::Sprintf("/?off=%d&len=%d&sized=1&short=1", data.size() - 10, 100))});
  // Any libcurl error will do, as its code depends on how the connection's end reaches the client.
  EXPECT_NE(r.code, CURLE_OK);
  close(fd);
}

TEST(Server, ClientDisconnectCancelsTheRequestContext) {
  std::promise<Error> seen;
  // SleepFor returns early when the context is cancelled, and its result is handed to the test. A
  // promise can be set once, so this server may get only one request.
  auto srv = StartServer([&](Request& r, ResponseWriter&) { seen.set_value(r.context().SleepFor(10s)); });
  RawConn conn(PortOf(*srv));
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the handler time to start sleeping, so that the close meets a request in progress.
  std::this_thread::sleep_for(100ms);
  conn.Close();
  auto f = seen.get_future();
  // The handler sleeps for 10 s unless it is interrupted, so a result within 5 s means the
  // disconnect woke it.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrCanceled());
}

TEST(Server, TimeOutsCloseStalledConnections) {
  // The three limits cover different waits: for the header, for the next request on an open
  // connection, and for body bytes the handler reads.
  auto srv = StartServer(Summarise, [](Options& o) {
    o.header_timeout = 300ms;
    o.idle_timeout = 300ms;
    o.read_timeout = 300ms;
  });
  struct Row {
    std::string name, send, expect;
  } rows[] = {
      {"silent", "", ""},
      {"slow header", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"idle after a response", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", SummaryOf("GET", "")},
      // A small body is read with the header, in the header's time; a large one by the handler.
      {"stalled small body", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"stalled large body", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc", "i/o timeout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConn conn(PortOf(*srv));
    conn.Send(row.send);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.WaitClosed(5s));
    // Ten times the 300 ms limit leaves room for a slow machine, yet is far below a wait without a
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // For the stalled large body the handler's read fails with the time-out, and Summarise puts
    // that error's text in its answer before the connection closes.
    EXPECT_NE(conn.got().find(row.expect), std::string::npos) << conn.got();
  }
}

TEST(Server, ListensOnSeveralAddressesAndUnixSockets) {
  // The process id keeps test runs going on at the same time from using the same socket path.
  auto path = std::filesystem::temp_directory_path() / ("httpserver-" + std::to_string(getpid()) + ".sock");
  // The handler echoes the peer's address, which shows the client which kind of listener took the
  // connection.
  auto srv = StartServer([](Request& r, ResponseWriter& w) { w.WriteString(r.remote_addr()).Ignore(); },
                         [&](Options& o) { o.addresses = {"127.0.0.1:0", "localhost:0", "unix:" + path.string()}; });
  ASSERT_EQ(srv->addresses().size(), 3u);
  EXPECT_TRUE(srv->addresses()[0].starts_with("127.0.0.1:"));
  EXPECT_TRUE(srv->addresses()[1].starts_with("127.0.0.1:"));
  // Port 0 is resolved for each listener separately, so two TCP addresses must end up with
  // different ports.
  EXPECT_NE(PortOf(*srv, 0), PortOf(*srv, 1));
  EXPECT_EQ(srv->addresses()[2], "unix:" + path.string());
  Client c;
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do({.url = "http://" + srv->addresses()[i] + "/"});
    EXPECT_TRUE(r.body.starts_with("127.0.0.1:")) << r.body;
  }
  // With a socket path set, libcurl connects there, and the URL's host serves only for the Host
  // header.
  auto r = c.Do({.url = "http://localhost/", .extra = [&](CURL* h) {
                   curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
                 }});
  EXPECT_EQ(r.body, "unix");
  srv->Shutdown(0s);
  // The socket file must go with the listener; a leftover file makes a later bind to that path
  // fail with "address already in use".
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Server, StartErrorsNameTheAddress) {
  auto first = StartServer([](Request&, ResponseWriter&) {});
  // first stays alive to the end of the test, which keeps this port taken while a second server
  // tries to bind it.
  std::string taken = first->addresses()[0];
  Options o;
  o.handler = [](Request&, ResponseWriter&) {};
  o.addresses = {taken};
  // Calls Server::Start directly, because StartServer reports a failed start as a test failure.
  auto r = Server::Start(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "listen tcp " + taken + ": bind: address already in use");
  // The message names the address, and the system's error number must still be retrievable from
  // the same error.
  EXPECT_EQ(errors::ErrnoOf(r.error()), EADDRINUSE);
  struct Row {
    std::string address, message;
  } rows[] = {
      {"nowhere", "address \"nowhere\": missing port in address"},
      {"127.0.0.1:99999", "address \"127.0.0.1:99999\": invalid port \"99999\""},
      {"::1:80", "address \"::1:80\": too many colons in address"},
      {"unix:", "address \"unix:\": missing socket path"},
  };
  for (const Row& row : rows) {
    // A usable address comes first, so the whole start must fail even though one of its listeners
    // could have been opened.
    o.addresses = {"127.0.0.1:0", row.address};
    auto res = Server::Start(o);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), row.message);
  }
  o.addresses = {"127.0.0.1:0"};
  o.cert_file = "cert.pem";
  // The complaint is about the missing half of the pair, not about reading cert.pem, which the
  // test does not create.
  EXPECT_EQ(Server::Start(o).error().Message(), "tls: both a certificate file and a key file are needed");
}

TEST(Server, ShutdownLetsRequestsInProgressFinish) {
  std::promise<void> started;
  auto srv = StartServer([&](Request&, ResponseWriter& w) {
    // Tells the test that the handler is running. Without it, Shutdown could come before the
    // request had arrived, and the request would then be refused.
    started.set_value();
    std::this_thread::sleep_for(400ms);
    w.WriteString("done").Ignore();
  });
  std::string url = Url(*srv);
  auto reply = std::async(std::launch::async, [&] { return Client().Do({.url = url}); });
  started.get_future().wait();
  // Wait blocks until the server has ended, so it runs on its own thread while this one calls
  // Shutdown.
  auto waited = std::async(std::launch::async, [&] { srv->Wait(); });
  auto t0 = std::chrono::steady_clock::now();
  srv->Shutdown(5s);
  // The 5 s are an upper limit, not a fixed delay: the handler needs about 400 ms, and Shutdown
  // must return soon after it finishes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto r = reply.get();
  EXPECT_EQ(r.body, "done");
  // The client did not ask for this; an answer sent during shutdown must tell it not to reuse the
  // connection.
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(waited.wait_for(2s), std::future_status::ready);
  EXPECT_NE(Client().Do({.url = url}).code, CURLE_OK);  // nothing listens any more
}

TEST(Server, ShutdownCutsSlowRequestsAfterTheGrace) {
  std::promise<Error> read_result;
  std::promise<Error> ctx_result;
  std::promise<void> started;
  auto srv = StartServer([&](Request& r, ResponseWriter&) {
    started.set_value();
    auto all = io::ReadAll(r.body());  // the client never sends the rest
    read_result.set_value(all.error());
    ctx_result.set_value(r.context().Err());
  });
  RawConn conn(PortOf(*srv));
  // The declared body is large, so the handler starts before it is complete; a small one would be
  // read together with the header and the handler would not be reached.
  conn.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nsome");
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  srv->Shutdown(200ms);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the grace was really given. It is 50 ms under the 200 ms asked for,
  // to tolerate timer differences.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
  // Cutting the connection must wake the blocked read with an error that says the body was
  // incomplete, so a handler cannot take "some" for the whole upload.
  EXPECT_EQ(read_result.get_future().get(), io::ErrUnexpectedEOF());
  EXPECT_EQ(ctx_result.get_future().get(), ErrCanceled());
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(Server, ShutdownFromAHandlerReturnsAtOnce) {
  // The handler needs the server, which does not exist until StartServer returns. The pointer is
  // captured by reference and filled in before the first request is sent.
  Server* self = nullptr;
  auto srv = StartServer([&](Request&, ResponseWriter& w) {
    // Waiting here for requests in progress would mean waiting for this very handler until the 5 s
    // ran out. The call must return at once and leave the response deliverable.
    self->Shutdown(5s);
    w.WriteString("bye").Ignore();
  });
  self = srv.get();
  EXPECT_EQ(Client().Do({.url = Url(*srv)}).body, "bye");
  // Holds the test until the shutdown begun in the handler is complete.
  srv->Wait();
}

// The server's log lines, kept for a test.
class LogLines {
 public:
  // The returned function keeps a pointer to this object, so the LogLines must outlive the server;
  // the tests declare it first for that reason.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& s) {
      // Server threads may log while the test is searching, so both sides take the lock.
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(s);
    };
  }
  // The lines that hold text.
  std::vector<std::string> With(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_)
      if (s.find(text) != std::string::npos) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Server, AHandlerThatThrowsEndsItsRequestWithA500) {
  LogLines log;
  auto srv = StartServer(
      [](Request& r, ResponseWriter& w) {
        const std::string& p = r.path();
        if (p == "/runtime") throw std::runtime_error("boom");
        if (p == "/alloc") throw std::bad_alloc();
        if (p == "/length") throw std::length_error("too long");
        // Not derived from std::exception, so there is no what() text to log; its row asks only
        // for "threw".
        if (p == "/int") throw 42;
        if (p == "/written") {
          w.header().Set("X-Half", "1");
          w.WriteHeader(201);
          w.WriteString("half").Ignore();
          // Status, header and body are still held back at this point, so the server can drop them
          // and send a clean 500. The test checks that X-Half is gone.
          throw std::runtime_error("after the header");
        }
        if (p == "/sent") {
          w.header().Set("Content-Length", "100");
          w.WriteString("part").Ignore();
          // After this the 200 and four of the declared 100 bytes are on the wire. The status can
          // no longer change, so closing early is the only way to show the client a failure.
          w.Flush().Ignore();
          throw std::runtime_error("mid-body");
        }
        if (p == "/abort") {
          w.header().Set("X-Half", "1");
          w.WriteHeader(201);
          // Even the 201 set just before must not be sent, so the client is left with no bytes at
          // all.
          throw AbortConnection{};
        }
        w.WriteString("ok").Ignore();
      },
      [&](Options& o) { o.error_log = log.Sink(); });
  // A handler that asks for its connection to end gets it closed with nothing sent, as a network
  // failure would, and no log line.
  {
    RawConn conn(PortOf(*srv));
    conn.Send("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(conn.got(), "");
    EXPECT_TRUE(log.With("/abort").empty());
  }
  struct Row {
    std::string path, what;
    bool answered;  // false: the response had gone out in part, so it breaks off
  } rows[] = {
      {"/runtime", "threw: boom", true},   {"/alloc", "threw: std::bad_alloc", true},
      {"/length", "threw: too long", true}, {"/int", "threw", true},
      {"/written", "threw: after the header", true}, {"/sent", "threw: mid-body", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    RawConn conn(PortOf(*srv));
    conn.Send("GET " + row.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The request did not ask for a close, so this also shows that a handler that throws costs the
    // connection.
    EXPECT_TRUE(conn.WaitClosed());
    if (row.answered) {
      EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << conn.got();
      EXPECT_EQ(conn.got().find("X-Half"), std::string::npos) << conn.got();
    } else {
      EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 200 OK\r\n")) << conn.got();
      EXPECT_TRUE(conn.got().ends_with("\r\n\r\npart")) << conn.got();
    }
    // The client's port ties the line to this row's connection, so other requests cannot be
    // mistaken for it.
    auto lines = log.With(gofmt::Sprintf("handler for GET %s from 127.0.0.1:%d threw", row.path, conn.LocalPort()));
    // Stops the test if no line was logged, since lines[0] below would then be out of range.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(row.what), std::string::npos) << lines[0];
    EXPECT_EQ(Client().Do({.url = Url(*srv)}).body, "ok") << "served on after it";
  }
}

// Reads the request's body whole (a broken one gets 400) and answers with its size.
void ReadAll(Request& r, ResponseWriter& w) {
  std::string body;
  // A request with another method is answered without touching its body, so a GET whose body never
  // ends still gets its 200 at once.
  if (r.method() == "PUT") {
    std::byte buf[16 * 1024];
    for (;;) {
      auto got = r.body().Read(buf);
      // Appended before the error is looked at, because a read may return its last bytes together
      // with the end of the body.
      body.append(reinterpret_cast<const char*>(buf), got.n);
      if (got.err == io::ErrEOF()) break;
      if (got.err) return WriteError(w, "bad body", 400);
    }
  }
  w.WriteString(std::to_string(body.size())).Ignore();
}

TEST(Server, HostileRequestsEndTheirRequestNeverTheServer) {
  for (bool raised : {false, true}) {
    SCOPED_TRACE(raised ? "limit raised" : "default limit");
    // Made anew for each limit, so a port number used again in the second round cannot match a
    // line from the first.
    LogLines log;
    auto srv = StartServer(ReadAll, [&](Options& o) {
      // 2 << 20 is 2 MiB, the least that HostileRequests assumes when raised is true; with 4096 it
      // expects 431 for the long request line and the 10,000 headers.
      o.max_header_bytes = raised ? 2 << 20 : 4096;
      o.error_log = log.Sink();
    });
    for (const auto& h : testing::HostileRequests("/target", raised)) {
      SCOPED_TRACE(h.name);
      int port = 0;
      std::string got = testing::SendHostile(PortOf(*srv), h, &port);
      int status = testing::StatusOf(got);
      // The table leaves these answers open for servers in general. This handler's behaviour is
      // known, so the checks are narrower: exactly 200 or exactly 400. StatusOf gives 0 when no
      // status line came, which fails in every branch.
      if (h.want == testing::Hostile::kAnyStatus) {
        EXPECT_EQ(status, 200) << got.substr(0, 200);
      } else if (h.want == testing::Hostile::kAnyError) {
        EXPECT_EQ(status, 400) << got.substr(0, 200);
      } else {
        EXPECT_EQ(status, h.want) << got.substr(0, 200);
      }
      // Every request the server refuses, or cut short, is logged with its client.
      if (status != 200 || !h.endless.empty()) {
        // The endless body counts as cut short although its status is 200, so it too must leave
        // exactly one line with the client's port.
        EXPECT_EQ(log.With(gofmt::Sprintf("127.0.0.1:%d", port)).size(), 1u) << got.substr(0, 200);
      }
      // A new client and connection, so the probe tests the server itself and not what is left of
      // the hostile connection.
      EXPECT_EQ(Client().Do({.url = Url(*srv, "/probe")}).status, 200) << "served on after it";
    }
  }
}

}  // namespace
}  // namespace zorvex::httpserver
