/*
 * Tests the range checks and the fitting of answers without a network. The first test runs
 * CheckContentRange and WantedRangeOf on literal values; the second builds responses in memory
 * with answer, passes them through FitToRange and drains them with readAll. Reading the body
 * matters as much as the headers, because the cut takes effect only while the body is read.
 */
#include "fs/fshttp/ranged.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/io/io.h"

namespace zorvex::fshttp {
namespace {

// Each row pairs a Content-Range with an already parsed WantedRange, so the outcome depends on
// CheckContentRange and not on how a Range header is parsed.
TEST(Ranged, ContentRangeOfA206MustBeWhatWasAsked) {
  struct Case {
    const char* content_range;
    WantedRange want;
    bool ok;
    // Off by default, as in the function itself; the two rows with 10-29 differ only in this flag
    // and show both outcomes.
    bool longer_ok = false;
  } cases[] = {
      {"bytes 10-19/100", {.offset = 10, .limit = 10}, true},
      {"bytes 10-99/100", {.offset = 10, .limit = 500}, true},  // cut at the end
      {"bytes 10-99/100", {.offset = 10, .limit = -1}, true},
      {"bytes 10-99/*", {.offset = 10, .limit = -1}, true},
      {"bytes 90-99/100", {.offset = 0, .limit = -1, .suffix = 10}, true},
      {"bytes 0-99/100", {.offset = 0, .limit = -1, .suffix = 500}, true},
      {"bytes 0-9/100", {.offset = 10, .limit = 10}, false},
      {"bytes 10-14/100", {.offset = 10, .limit = 10}, false},
      {"bytes 10-50/100", {.offset = 10, .limit = -1}, false},
      {"bytes 10-29/100", {.offset = 10, .limit = 10}, false},
      {"bytes 10-29/100", {.offset = 10, .limit = 10}, true, true},  // longer: the caller cuts it
      {"bytes 80-99/100", {.offset = 0, .limit = -1, .suffix = 10}, false},
      {"bytes 10-19/15", {.offset = 10, .limit = 10}, false},
      {"", {.offset = 10, .limit = 10}, false},
      {"bytes x-y/100", {.offset = 10, .limit = 10}, false},
  };
  for (const Case& c : cases) {
    // The Range text is the same for every row, even those wanting something else, because it is
    // only quoted in the error message.
    Error e = CheckContentRange(c.content_range, "bytes=10-19", c.want, c.longer_ok);
    EXPECT_EQ(!e, c.ok) << c.content_range << ": " << e.Message();
    if (e) {
      EXPECT_EQ(e.Message(),
                "Content-Range \"" + std::string(c.content_range) + "\" does not match the requested range \"bytes=10-19\"");
    }
  }
  // Values that give no range: empty, neither start nor end, end before start, and a unit other
  // than bytes.
  EXPECT_FALSE(WantedRangeOf("").has_value());
  EXPECT_FALSE(WantedRangeOf("bytes=-").has_value());
  EXPECT_FALSE(WantedRangeOf("bytes=5-3").has_value());
  EXPECT_FALSE(WantedRangeOf("items=0-1").has_value());
}

// Builds a GET answer whose length field and Content-Length header both agree with the body. Tests
// that need another method or an unknown length change the fields afterwards.
httpclient::Response answer(int code, std::string body, std::string content_range = "") {
  httpclient::Response r;
  r.status_code = code;
  r.status = std::to_string(code);
  r.method = "GET";
  // The size has to be taken before the body is moved into the reader below.
  r.content_length = static_cast<int64_t>(body.size());
  r.header.Set("Content-Length", std::to_string(body.size()));
  if (!content_range.empty()) r.header.Set("Content-Range", content_range);
  r.body = std::make_unique<io::StringReader>(std::move(body));
  return r;
}

// Consumes the body, so it can be called once per response. A read error is recorded as a test
// failure and yields an empty string, letting the test continue.
std::string readAll(httpclient::Response& r) {
  Result<std::string> s = io::ReadAll(*r.body);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : std::string();
}

// A server that ignores the range, or sends more than asked, still gives the reader the bytes it
// asked for; the answer then reads as the 206 it should have been.
TEST(Ranged, AnswersAreFittedToTheRange) {
  const std::string whole = "0123456789abcdefghij";  // 20 bytes
  struct Case {
    const char* name;
    int code;
    std::string body;
    std::string content_range;
    const char* range;
    int64_t size;
    std::string want;
    // Empty when the answer must carry no Content-Range, as for a range that starts past the end.
    std::string want_content_range;
  } cases[] = {
      {"whole object, middle", 200, whole, "", "bytes=5-9", -1, "56789", "bytes 5-9/20"},
      {"whole object, to the end", 200, whole, "", "bytes=15-", -1, "fghij", "bytes 15-19/20"},
      {"whole object, suffix", 200, whole, "", "bytes=-3", -1, "hij", "bytes 17-19/20"},
      {"whole object, past its end", 200, whole, "", "bytes=30-40", -1, "", ""},
      {"whole object, range reaching past its end", 200, whole, "", "bytes=18-40", -1, "ij", "bytes 18-19/20"},
      {"longer part", 206, "56789abc", "bytes 5-12/20", "bytes=5-9", -1, "56789", "bytes 5-9/20"},
      {"exact part", 206, "56789", "bytes 5-9/20", "bytes=5-9", -1, "56789", "bytes 5-9/20"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::Response r = answer(c.code, c.body, c.content_range);
    // An Error converts to true when it holds one, so false means success. The assertion stops the
    // test here, since a failed call has closed the body that is read below.
    ASSERT_FALSE(FitToRange(r, c.range, c.size));
    EXPECT_EQ(r.status_code, 206);
    EXPECT_EQ(r.header.Get("Content-Range"), c.want_content_range);
    // The length must match the cut body, not the one the server sent: 5 rather than 20 for the
    // first row.
    EXPECT_EQ(r.content_length, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(readAll(r), c.want);
  }
  // A suffix of an object of unknown length is refused, not guessed.
  httpclient::Response r = answer(200, whole);
  // Only the field is cleared; the Content-Length header is still set, but FitToRange takes the
  // total from the field and then from its size argument.
  r.content_length = -1;
  EXPECT_EQ(FitToRange(r, "bytes=-3", -1).Message(),
            "can't read the last 3 bytes: the server ignored the range and sent no length");
  r = answer(200, whole);
  r.content_length = -1;
  // With the length unknown, the size argument of 20 stands in: the last 3 bytes start at 20 - 3 =
  // 17, which is "hij".
  ASSERT_FALSE(FitToRange(r, "bytes=-3", 20));  // the caller knew the size
  EXPECT_EQ(readAll(r), "hij");
  // A part that starts elsewhere is an error.
  r = answer(206, "0123", "bytes 0-3/20");
  EXPECT_EQ(FitToRange(r, "bytes=5-8", -1).Message(),
            "Content-Range \"bytes 0-3/20\" does not match the requested range \"bytes=5-8\"");
  // No range, a HEAD, or a failure: left as they came.
  for (auto [code, method, range] : {std::tuple{200, "GET", ""}, std::tuple{200, "HEAD", "bytes=5-9"},
                                     std::tuple{404, "GET", "bytes=5-9"}}) {
    httpclient::Response a = answer(code, whole);
    a.method = method;
    ASSERT_FALSE(FitToRange(a, range, -1));
    // The status tells an untouched answer from a fitted one: a 200 that had been cut would now
    // read 206. The full body shows that nothing was dropped.
    EXPECT_EQ(a.status_code, code);
    EXPECT_EQ(readAll(a), whole);
  }
  // A download served to a POST is fitted as one served to a GET.
  httpclient::Response posted = answer(200, whole);
  posted.method = "POST";
  ASSERT_FALSE(FitToRange(posted, "bytes=5-9", -1));
  EXPECT_EQ(posted.status_code, 206);
  // Offset 5 and limit 5, from the inclusive 5-9, give "56789".
  EXPECT_EQ(readAll(posted), whole.substr(5, 5));
}

}  // namespace
}  // namespace zorvex::fshttp
