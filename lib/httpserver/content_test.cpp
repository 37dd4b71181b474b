/*
 * Checks how content is served over HTTP: whole and partial bodies, conditional requests, the
 * choice of content type, and the date format those replies use. Serve builds a request, runs
 * ServeContent against a ResponseRecorder with an in-memory reader, and hands back the parsed
 * reply, so the tests that use it state just the inputs and the expected outcome. Two tests call
 * ServeContent directly because they bring their own reader: one logs where reads start, the other
 * claims more bytes than it holds. The recorder has to be finished before its status, header or
 * body means anything.
 */
#include "lib/httpserver/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/httpserver/recorder.h"

namespace zorvex::httpserver {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

// The half second is deliberate test data: HTTP dates carry whole seconds, so Last-Modified shows
// :40 and a client that echoes that date must still count as up to date, although the real time is
// 0.5 s later.
const Time kMod = Time::Unix(1600000000, 500000000);  // Sun, 13 Sep 2020 12:26:40.5 GMT

// The letters repeat every 26 bytes, so a slice taken at a wrong offset differs from the expected
// one unless it is off by a multiple of 26. Byte 95, for example, is 'a' + 17, an 'r'.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct Reply {
  int status;
  http::Header header;
  std::string body;
};

// Runs one request through ServeContent and returns copies of the parsed reply, since the recorder
// dies with this call. The name serves both as the request path, behind a "/", and as the name
// ServeContent picks a type from. A null etag leaves the reply without an Etag header.
Reply Serve(const std::string& content, std::vector<std::pair<std::string, std::string>> headers,
            const char* method = "GET", const std::string& name = "file.txt", Time mod = kMod,
            const char* etag = nullptr) {
  auto req = Request::New(method, "/" + name).value();
  for (auto& [k, v] : headers) req.header().Set(k, v);
  ResponseRecorder rec(req);
  // The tag goes into the reply's header before the call, because ServeContent gets no tag
  // argument and the conditional headers are compared with this one.
  if (etag) rec.writer().header().Set("Etag", etag);
  io::StringReader reader(content);
  // No error is expected even for replies such as 304, 412 and 416: those are normal outcomes, and
  // an error is for a reply that could not be completed.
  EXPECT_FALSE(ServeContent(rec.writer(), req, name, mod, reader));
  rec.Finish();
  return {rec.status(), rec.header(), rec.body()};
}

TEST(ServeContent, WholeContentAndHead) {
  const std::string c = Content(100);
  auto get = Serve(c, {});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, c);
  EXPECT_EQ(get.header.Get("Content-Length"), "100");
  EXPECT_EQ(get.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(get.header.Get("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(get.header.Get("Content-Type"), "text/plain; charset=utf-8");

  auto head = Serve(c, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "100");
}

// The rows cover a single range against 100 bytes. A suffix counts from the end, so "-5" starts at
// 100 - 5 = 95, and "-500" is cut to the whole content yet stays a 206. An end past the last byte
// is cut to 99, while a start at 100 has nothing to send and gives 416. Malformed ranges and an
// unknown unit also give 416 here, not a plain 200.
TEST(ServeContent, Ranges) {
  const std::string c = Content(100);
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // "" for none
    std::string body;           // for 206 and 200
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", c.substr(0, 10)},
      {"bytes=90-", 206, "bytes 90-99/100", c.substr(90)},
      {"bytes=-5", 206, "bytes 95-99/100", c.substr(95)},
      {"bytes=-500", 206, "bytes 0-99/100", c},
      {"bytes=95-200", 206, "bytes 95-99/100", c.substr(95)},
      {"bytes= 3-4 ,", 206, "bytes 3-4/100", c.substr(3, 2)},
      {"bytes=100-", 416, "bytes */100", ""},
      {"bytes=-0", 416, "bytes */100", ""},
      {"bytes=5-4", 416, "bytes */100", ""},
      {"bytes=x-4", 416, "bytes */100", ""},
      {"bytes=1--4", 416, "bytes */100", ""},
      {"bytes=", 416, "bytes */100", ""},
      {"items=0-4", 416, "bytes */100", ""},
      {"bytes=0-99999999999999999999", 416, "bytes */100", ""},
      // Asking for more than the content in total gets it once, whole.
      {"bytes=0-,0-", 200, "", c},
      // Elements past the end are dropped when another one overlaps.
      {"bytes=200-300,0-1", 206, "bytes 0-1/100", c.substr(0, 2)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    auto r = Serve(c, {{"Range", tc.range}});
    EXPECT_EQ(r.status, tc.status);
    // Get is expected to give "" for an absent header, which is how the 200 row states that no
    // Content-Range is sent.
    EXPECT_EQ(r.header.Get("Content-Range"), tc.content_range);
    if (tc.status != 416) {
      EXPECT_EQ(r.body, tc.body);
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(tc.body.size()));
    }
  }
}

// With no bytes at all, even a range from 0 has no first byte to send, so the reply is 416 with a
// size of 0 and not an empty 206.
TEST(ServeContent, RangeOfEmptyFileIsUnsatisfiable) {
  auto r = Serve("", {{"Range", "bytes=0-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header.Get("Content-Range"), "bytes */0");
}

// The three ranges come back in the order asked, one part per range, with "-2" resolved to 98-99.
// The type of the content moves into the parts, as the reply's own Content-Type names the
// multipart form.
TEST(ServeContent, SeveralRangesMakeAMultipartBody) {
  const std::string c = Content(100);
  auto r = Serve(c, {{"Range", "bytes=0-1,10-12,-2"}});
  ASSERT_EQ(r.status, 206);
  const std::string ctype = r.header.Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  // The boundary is the server's choice, so the expected body has to be built from the one in the
  // header.
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  // The length counts the delimiters and part headers too, not only the 2 + 3 + 2 content bytes.
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  // The line break before a delimiter belongs to the delimiter and not to the data, and the last
  // delimiter ends in an extra "--".
  const std::string want = "--" + boundary +
                           "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           c.substr(0, 2) + "\r\n--" + boundary +
                           "\r\nContent-Range: bytes 10-12/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           c.substr(10, 3) + "\r\n--" + boundary +
                           "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           c.substr(98) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, want);
}

// The dates lie one second either side of the modification time in whole seconds. An equal date
// means unchanged for If-Modified-Since, If-Unmodified-Since and If-Range alike. A failed If-Range
// is no error: the range is dropped and the whole content goes out with 200.
TEST(ServeContent, ConditionalRequestsOnTheModificationTime) {
  const std::string c = Content(10);
  const std::string same = "Sun, 13 Sep 2020 12:26:40 GMT";  // the time in whole seconds
  const std::string before = "Sun, 13 Sep 2020 12:26:39 GMT";
  const std::string after = "Sun, 13 Sep 2020 12:26:41 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", same}}, 304},
      {{{"If-Modified-Since", after}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},  // not a date: ignored
      {{{"If-Unmodified-Since", same}}, 200},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"Range", "bytes=0-1"}, {"If-Range", same}}, 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", before}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}}, 200},  // no tag here: never matches
  };
  for (const auto& tc : cases) {
    // The last header is the conditional one in the rows that also send a Range, so it names the
    // row best.
    SCOPED_TRACE(tc.headers.back().first + ": " + tc.headers.back().second);
    auto r = Serve(c, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    // A 304 has no body and so no Content-Type, but it keeps Last-Modified so that the client can
    // go on checking its copy.
    if (tc.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header.Has("Content-Type"));
      EXPECT_EQ(r.header.Get("Last-Modified"), same);
    }
  }
  // A zero time takes no part: no Last-Modified, If-Modified-Since ignored.
  auto zero = Serve(c, {{"If-Modified-Since", after}}, "GET", "file.txt", Time());
  EXPECT_EQ(zero.status, 200);
  EXPECT_FALSE(zero.header.Has("Last-Modified"));
}

// If-None-Match ignores the weak mark, so W/"v1" matches "v1". A match means 304 for a GET but 412
// for a PUT, where "not modified" would make no sense. If-Match works the other way round and
// gives 412 when no tag matches. A matching If-Range keeps the range, hence 206.
TEST(ServeContent, EntityTagsOfTheCaller) {
  const std::string c = Content(10);
  EXPECT_EQ(Serve(c, {{"If-None-Match", "W/\"v1\""}}, "GET", "f.txt", kMod, "\"v1\"").status, 304);
  EXPECT_EQ(Serve(c, {{"If-None-Match", "\"v2\""}}, "GET", "f.txt", kMod, "\"v1\"").status, 200);
  EXPECT_EQ(Serve(c, {{"If-None-Match", "\"v1\""}}, "PUT", "f.txt", kMod, "\"v1\"").status, 412);
  EXPECT_EQ(Serve(c, {{"If-Match", "\"v2\""}}, "GET", "f.txt", kMod, "\"v1\"").status, 412);
  EXPECT_EQ(Serve(c, {{"If-Match", "\"v1\""}}, "GET", "f.txt", kMod, "\"v1\"").status, 200);
  EXPECT_EQ(Serve(c, {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, "GET", "f.txt", kMod, "\"v1\"").status, 206);
}

// A known extension wins over the bytes: "x.png" is an image although it holds plain words. The
// names without an extension fall back to the first bytes of the content.
TEST(ServeContent, ContentTypeFromNameElseFromTheBytes) {
  EXPECT_EQ(Serve("<html><body>x", {}, "GET", "page").header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve("\x89PNG\r\n\x1a\n....", {}, "GET", "dir/picture").header.Get("Content-Type"), "image/png");
  EXPECT_EQ(Serve("plain words", {}, "GET", "README").header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Serve("plain words", {}, "GET", "x.png").header.Get("Content-Type"), "image/png");
  // The body is whole after the guess read the first bytes.
  const std::string big = "<!DOCTYPE html>" + Content(2000);
  EXPECT_EQ(Serve(big, {}, "GET", "noext").body, big);
}

// A content that remembers where each read started.
class TrackingReader final : public io::ReadSeeker {
 public:
  explicit TrackingReader(std::string s) : r_(std::move(s)) {}
  // Notes the position before reading and then advances by the bytes really delivered, so a short
  // read keeps the log right.
  io::IoResult Read(std::span<std::byte> p) override {
    starts.push_back(pos_);
    io::IoResult res = r_.Read(p);
    pos_ += static_cast<int64_t>(res.n);
    return res;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    Result<int64_t> at = r_.Seek(offset, whence);
    // The reader reports the new absolute offset whatever whence was, so it can be stored as it
    // is. A failed seek leaves the position alone.
    if (at.ok()) pos_ = *at;
    return at;
  }
  // One entry per Read call, including a call that finds nothing left.
  std::vector<int64_t> starts;

 private:
  io::StringReader r_;
  int64_t pos_ = 0;
};

// The bytes read for the type guess are sent from memory, so a whole GET reads the content once,
// in order from the start (a reader that checks an unbroken read still can), and ranges within,
// across and beyond those bytes are whole.
TEST(ServeContent, TheGuessedBytesAreNotReadAgain) {
  const std::string c = "<!DOCTYPE html>" + Content(1985);  // 2000 bytes
  struct Case {
    std::string range;
    std::string body;  // for one range; "" for a multipart reply
  } cases[] = {
      {"", c},
      {"bytes=0-9", c.substr(0, 10)},
      {"bytes=500-520", c.substr(500, 21)},
      {"bytes=600-", c.substr(600)},
      {"bytes=0-1,511-512,1990-", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    // Serve wraps its content in a reader of its own, so the request is set up by hand here to
    // keep hold of the read log.
    auto req = Request::New("GET", "/noext").value();
    if (!tc.range.empty()) req.header().Set("Range", tc.range);
    ResponseRecorder rec(req);
    TrackingReader reader(c);
    EXPECT_FALSE(ServeContent(rec.writer(), req, "noext", kMod, reader));
    rec.Finish();
    if (tc.range.empty()) {
      EXPECT_EQ(rec.status(), 200);
      EXPECT_EQ(rec.header().Get("Content-Type"), "text/html; charset=utf-8");
      // Strictly rising starts rule out going back: a type guess at 0 followed by a body read at 0
      // again would fail.
      for (size_t i = 1; i < reader.starts.size(); ++i) EXPECT_GT(reader.starts[i], reader.starts[i - 1]) << i;
    }
    if (!tc.body.empty()) {
      EXPECT_EQ(rec.body(), tc.body);
      // Single ranges and the whole content end here; the checks below are for the multipart row
      // alone.
      continue;
    }
    EXPECT_EQ(rec.status(), 206);
    const std::string ctype = rec.header().Get("Content-Type");
    const std::string boundary = ctype.substr(ctype.find('=') + 1);
    // Builds one expected part, closed by the line break that leads into the next delimiter.
    // Joining parts and adding the final delimiter therefore gives the whole body.
    auto part = [&](const char* r, const std::string& body) {
      return "--" + boundary + "\r\nContent-Range: bytes " + r +
             "/2000\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + body + "\r\n";
    };
    EXPECT_EQ(rec.body(), part("0-1", c.substr(0, 2)) + part("511-512", c.substr(511, 2)) +
                              part("1990-1999", c.substr(1990)) + "--" + boundary + "--\r\n");
  }
}

// A content shorter than the size it was found to have fails the reply, after the guess too.
TEST(ServeContent, AShortContentFailsTheReply) {
  class Short final : public io::ReadSeeker {
   public:
    io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }
    Result<int64_t> Seek(int64_t offset, int whence) override {
      // Claims 100 bytes when asked for the end, without moving the real reader, which holds far
      // fewer. The other seeks work as usual, so the lie shows only once the data runs out.
      if (whence == SEEK_END) return int64_t{100};
      return r_.Seek(offset, whence);
    }
    io::StringReader r_{"<html> only forty bytes of the hundred."};
  } reader;
  auto req = Request::New("GET", "/noext").value();
  ResponseRecorder rec(req);
  // The error has to come back to the caller because the promised length cannot be met. The name
  // has no extension, so the content is read for the type guess before the body falls short.
  EXPECT_EQ(ServeContent(rec.writer(), req, "noext", kMod, reader), io::ErrUnexpectedEOF());
}

// The rows are string views with a stated length since some signatures hold NUL bytes: as a C
// string, the video row would end at its first byte. Case does not matter for HTML tags, but the
// tag name must end there, so "<htmlx" is plain text. Empty data counts as text, and one control
// byte is enough to make data binary.
TEST(DetectContentType, Signatures) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view data, want;
  } cases[] = {
      {""sv, "text/plain; charset=utf-8"sv},
      {"  \n<!DOCTYPE HTML>"sv, "text/html; charset=utf-8"sv},
      {"<HtMl>"sv, "text/html; charset=utf-8"sv},
      {"<htmlx"sv, "text/plain; charset=utf-8"sv},
      {"<?xml version"sv, "text/xml; charset=utf-8"sv},
      {"%PDF-1.4"sv, "application/pdf"sv},
      {"GIF89a...."sv, "image/gif"sv},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"sv},
      {"PK\x03\x04rest"sv, "application/zip"sv},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"sv},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"sv, "video/mp4"sv},
      {"\xEF\xBB\xBFtext"sv, "text/plain; charset=utf-8"sv},
      {"\xFE\xFF\x00t"sv, "text/plain; charset=utf-16be"sv},
      {"bin\x01ary"sv, "application/octet-stream"sv},
  };
  for (const auto& tc : cases) EXPECT_EQ(DetectContentType(tc.data), tc.want) << tc.data;
}

// Formatting drops the half second of kMod. Parsing takes the three date forms HTTP allows, and
// all of them must give the same second; the two-digit year 20 is read as 2020. Text left over
// after a valid date makes the whole date invalid.
TEST(HTTPDate, FormsAndRoundTrip) {
  EXPECT_EQ(FormatHTTPDate(kMod), "Sun, 13 Sep 2020 12:26:40 GMT");
  for (const char* s : {"Sun, 13 Sep 2020 12:26:40 GMT", "Sunday, 13-Sep-20 12:26:40 GMT", "Sun Sep 13 12:26:40 2020"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(t->UnixSec(), 1600000000) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("13 Sep 2020"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 13 Sep 2020 12:26:40 GMT trailing"));
}

}  // namespace
}  // namespace zorvex::httpserver
