#include "lib/jsonw/sax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/jsonw/jsonw.h"

namespace zorvex::jsonw {
namespace {

// Writes down every event; answers false to the event numbered stop_at (counting from 1).
struct Recorder {
  std::vector<std::string> events;
  std::size_t stop_at = 0;

  bool add(std::string e) {
    events.push_back(std::move(e));
    return events.size() != stop_at;
  }
  bool null() { return add("null"); }
  bool boolean(bool b) { return add(b ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return add("int " + std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return add("uint " + std::to_string(v)); }
  bool number_float(double v, const std::string& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return add("float " + std::string(buf) + " " + s);
  }
  bool string(std::string& s) {
    std::string v = std::move(s);  // the handler may take the text
    return add("string " + v);
  }
  bool binary(std::vector<std::uint8_t>&) { return add("binary"); }
  bool start_object(std::size_t n) { return add("{" + std::to_string(n)); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t n) { return add("[" + std::to_string(n)); }
  bool end_array() { return add("]"); }
  bool key(std::string& k) {
    std::string v = std::move(k);
    return add("key " + v);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    add("error");
    return false;
  }
};

enum class Want {
  kRead,      // well-formed: read whole, with the parser's events
  kLeft,      // well-formed, but left to the parser (numbers it turns into floats, a NUL end)
  kRefused,   // malformed
};

// The quick reader against the parser on one text. Where the quick reader gives up, it must have
// sent only events the parser sends too, in the same order.
void Compare(const std::string& text, Want want, std::size_t stop_at = 0) {
  SCOPED_TRACE(testing::Message() << "text: " << text << " stop_at " << stop_at);
  Recorder slow{.stop_at = stop_at};
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &slow);
  Recorder quick{.stop_at = stop_at};
  const SaxScan r = ScanSax(text, quick);
  if (stop_at != 0 && stop_at <= slow.events.size() && slow.events[stop_at - 1] != "error") {
    EXPECT_FALSE(parsed);
    EXPECT_EQ(r, SaxScan::kStopped);
    EXPECT_EQ(quick.events, slow.events);
    return;
  }
  EXPECT_EQ(parsed, want != Want::kRefused);
  if (want == Want::kRead) {
    EXPECT_EQ(r, SaxScan::kDone);
    EXPECT_EQ(quick.events, slow.events);
    return;
  }
  EXPECT_EQ(r, SaxScan::kMalformed);
  ASSERT_LE(quick.events.size(), slow.events.size());
  EXPECT_EQ(quick.events, std::vector<std::string>(slow.events.begin(), slow.events.begin() + quick.events.size()));
}

const char* const kWellFormed[] = {
    "{}",
    "[]",
    " \t\r\n{ } \n",
    "\xEF\xBB\xBF[1]",
    R"({"entries":[{"id":"12","name":"a b","size":0,"shared_link":null,"x":[true,false,{}]},{}],"total_count":2})",
    R"([[[[]]],[{}],{"a":{"b":{"c":[]}}}])",
    R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac\ud83d\ude00","a\u0000b","\uFFFF"])",
    "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEE\x80\x80\"]",
    "[0,-0,7,-7,1.5,-0.25,1e5,1E+2,2e-3,1.25e10,0.1,123456789012345678]",
    "[18446744073709551615,-9223372036854775808,9223372036854775807,-1]",
    "[1e-300,4.9e-324,1.7976931348623157e308]",
    R"({"a":1,"a":2})",
    "\"top\"",
    "42",
    "null",
};

const char* const kMalformed[] = {
    "",
    "   ",
    "{",
    "[1,]",
    "[1 2]",
    R"({"a" 1})",
    R"({"a":1,})",
    R"({a:1})",
    R"({"a":1]})",
    "tru",
    "[truex]",
    "nul",
    "[01]",
    "[1.]",
    "[1e]",
    "[-]",
    "[.5]",
    "[+1]",
    "[1e400]",
    "[1] 2",
    "[1]x",
    "\"abc",
    "[\"a\x01\"]",
    "[\"\\x\"]",
    "[\"\\u12\"]",
    "[\"\\uDC00\"]",
    "[\"\\uD800\"]",
    "[\"\\uD800\\u0041\"]",
    "[\"\xC0\x80\"]",
    "[\"\xED\xA0\x80\"]",
    "[\"\xF4\x90\x80\x80\"]",
    "[\"\xE2\x82\"]",
    "[\"\x80\"]",
    "\xEF\xBB[]",
    "[1]\xEF\xBB\xBF",
};

TEST(ScanSax, WellFormedTextsGiveTheParsersEvents) {
  for (const char* t : kWellFormed) Compare(t, Want::kRead);
  // Whole numbers beyond 64 bits and floats below the smallest are the parser's to convert; a NUL
  // byte ends its text.
  for (const char* t : {"[1,18446744073709551616]", "[-9223372036854775809]", "[1e-400]"}) Compare(t, Want::kLeft);
  Compare(std::string("{\"k\":[1,2]}\0", 12), Want::kLeft);
}

TEST(ScanSax, MalformedTextsStopBeforeAnEventTheParserWouldNotSend) {
  for (const char* t : kMalformed) Compare(t, Want::kRefused);
  Compare(std::string("[\"a\0b\"]", 7), Want::kRefused);
}

TEST(ScanSax, AHandlerThatRefusesStopsTheReadAtThatEvent) {
  const std::string text = R"({"a":[1,"x",{"b":null}],"c":true})";
  Recorder all;
  ASSERT_EQ(ScanSax(text, all), SaxScan::kDone);
  for (std::size_t n = 1; n <= all.events.size(); n++) Compare(text, Want::kRead, n);
  // In a malformed text, an event before the fault is still refused like the parser's.
  Compare(R"({"a":[1,2,})", Want::kRefused, 4);
}

TEST(ScanSax, LongTextsOfManyRecords) {
  std::string text = R"({"entries":[)";
  for (int i = 0; i < 3000; i++) {
    if (i > 0) text += ',';
    text += R"({"id":")" + std::to_string(i) + R"(","name":"file \u00e9 )" + std::to_string(i) +
            R"(.txt","size":)" + std::to_string(i * 1000) + R"(,"sha1":"da39a3ee5e6b4b0d3255bfef95601890afd80709"})";
  }
  text += "]}";
  Compare(text, Want::kRead);
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  Compare(deep, Want::kRead);
}

}  // namespace
}  // namespace zorvex::jsonw
