/*
 * Checks the reading of fixed-width digits, the decoding of JSON as a stream of parser events, and
 * the lookup of a record error inside a wrapped one. NamesSax answers the parser's events: a
 * handler opens a frame on frames_, collects a string, skips a value or fails with a message. One
 * Names value is reused by all the decodes, so leftovers of an earlier one would show.
 */
#include "fs/rest/jsonrec.h"

#include <gtest/gtest.h>

namespace zorvex::rest::json {
namespace {

TEST(JsonRec, DigitsStayInsideTheText) {
  struct Case {
    std::string_view s;
    std::size_t pos, n;
    bool ok;
    int want;
  };
  // Reading no digits at position 2, the very end of "12", succeeds with 0, but position 3 is
  // refused. Position 9 of the ten-character date is refused too, as only one of the two digits is
  // there.
  const Case cases[] = {
      {"2019-11-21", 0, 4, true, 2019}, {"2019-11-21", 8, 2, true, 21}, {"2019-11-21", 4, 2, false, 0},
      {"2019-11-21", 9, 2, false, 0},   {"12", 3, 1, false, 0},          {"12", 2, 0, true, 0},
      // The digits past the view's end are not its own.
      {std::string_view("123", 2), 1, 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " at " + std::to_string(c.pos));
    int got = -1;
    EXPECT_EQ(Digits(c.s, c.pos, c.n, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A decoder of {"names":["a",…]} that skips every other member, however deep.
struct Names {
  std::vector<std::string> names;
};
enum class Frame { kTop, kNames };
class NamesSax : public SaxDecoder<Frame> {
 public:
  explicit NamesSax(Names& out) : out_(out) {}
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(int64_t) { return scalar(); }
  bool number_unsigned(uint64_t) { return scalar(); }
  bool number_float(double, const std::string&) { return scalar(); }
  bool binary(std::vector<std::uint8_t>&) { return scalar(); }
  bool string(std::string& v) {
    const int at = Enter([](Frame) { return false; }, "json: a scalar at the top");
    // Zero lets the parse go on without using the value and a negative result stops it; only a
    // positive one reaches the frame check, which drops strings outside the list.
    if (at <= 0) return at == 0;
    if (frames_.back() == Frame::kNames) out_.names.push_back(v);
    return true;
  }
  bool start_object(std::size_t) {
    if (Nested()) return true;
    if (frames_.empty()) {
      frames_.push_back(Frame::kTop);
      return true;
    }
    return frames_.back() == Frame::kNames ? Fail("json: an object in names") : Skip();
  }
  bool start_array(std::size_t) {
    if (Nested()) return true;
    if (frames_.empty()) return Fail("json: a list at the top");
    // The key counts only directly under the top object. A list inside names falls through to
    // Skip, so ["a",["b"]] yields just a.
    if (frames_.back() == Frame::kTop && key_ == "names") {
      frames_.push_back(Frame::kNames);
      return true;
    }
    return Skip();
  }

 private:
  bool scalar() { return Enter([](Frame) { return false; }, "json: a scalar at the top") >= 0; }
  Names& out_;
};

TEST(JsonRec, StreamedDecoderSkipsNestedValuesAndEmptiesOnFailure) {
  Names out;
  ASSERT_FALSE(DecodeStreamed<NamesSax>(
      R"({"x":{"names":["no"],"y":[[{"names":1}],{}]},"names":["a","b"],"z":[{"names":["no"]}]})", out, "bad"));
  EXPECT_EQ(out.names, (std::vector<std::string>{"a", "b"}));

  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"names":["a",{}]})", "json: an object in names"},
      {R"(["a"])", "json: a list at the top"},
      {R"("a")", "json: a scalar at the top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // In the first case out still holds a and b from the decode above, so the emptiness check
    // covers old contents too.
    Error err = DecodeStreamed<NamesSax>(c.text, out, "bad");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(out.names.empty());
  }
  // The text breaks off after a was read, which must still leave the list empty.
  Error err = DecodeStreamed<NamesSax>(R"({"names":["a")", out, "bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
  EXPECT_TRUE(out.names.empty());
}

struct Refusal {
  int code = 0;
  std::string text;
  std::string Describe() const { return text + " (" + std::to_string(code) + ")"; }
};
using RefusalError = RecordError<Refusal, &Refusal::Describe>;

TEST(JsonRec, RecordErrorIsFoundInAChain) {
  Error err = errors::Wrap(NewRecordError<RefusalError>(Refusal{7, "no room"}), "upload");
  EXPECT_EQ(err.Message(), "upload: no room (7)");
  const RefusalError* r = errors::As<RefusalError>(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->record().code, 7);
}

}  // namespace
}  // namespace zorvex::rest::json
