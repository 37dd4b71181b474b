/*
 * Pins down how open options are printed, rendered as HTTP headers, parsed from a Range value and
 * turned into an offset and a limit. Most tests walk a table of cases and stream the case's text
 * or name into the failure message, so a broken row can be found. The tests that resolve ranges
 * mostly use an object of 1000 bytes, so a suffix of 100 starts at 900. In expected values, -1 as
 * an end or a limit means "to the end", while 0 as a limit means "nothing"; several rows exist to
 * keep those two apart.
 */
#include "fs/open_options.h"

#include <gtest/gtest.h>

#include "fs/fstest/logcapture.h"

namespace zorvex::fs {
namespace {

using Headers = std::map<std::string, std::string>;

// Both texts are contracts: the header goes to servers and the printed form ends up in logs. A
// negative side is left out of the header but still printed, so {-1, 100} sends "bytes=-100" and
// prints "RangeOption(-1,100)". The hash set is built as SHA1, MD5 yet prints MD5 first, so its
// text does not follow the order of insertion.
TEST(OpenOption, HeadersStringsAndMandatory) {
  struct Case {
    std::shared_ptr<OpenOption> option;
    std::string key, value, text;
    bool mandatory;
  } cases[] = {
      {std::make_shared<RangeOption>(0, -1), "Range", "bytes=0-", "RangeOption(0,-1)", true},
      {std::make_shared<RangeOption>(5, 10), "Range", "bytes=5-10", "RangeOption(5,10)", true},
      {std::make_shared<RangeOption>(-1, 100), "Range", "bytes=-100", "RangeOption(-1,100)", true},
      {std::make_shared<RangeOption>(-1, -1), "Range", "bytes=-", "RangeOption(-1,-1)", true},
      {std::make_shared<SeekOption>(42), "Range", "bytes=42-", "SeekOption(42)", true},
      {std::make_shared<HTTPOption>("If-Match", "\"e\"tag"), "If-Match", "\"e\"tag",
       R"(HTTPOption("If-Match","\"e\"tag"))", false},
      {std::make_shared<HTTPOption>(), "", "", R"(HTTPOption("",""))", false},
      {std::make_shared<HashesOption>(hash::NewHashSet({hash::SHA1, hash::MD5})), "", "",
       "HashesOption([MD5, SHA-1])", false},
      {std::make_shared<HashesOption>(), "", "", "HashesOption([])", false},
  };
  for (const Case& c : cases) {
    auto [key, value] = c.option->Header();
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(c.option->String(), c.text);
    EXPECT_EQ(c.option->Mandatory(), c.mandatory) << c.text;
  }
  // The log line for unsupported options relies on %v giving the same text as String().
  EXPECT_EQ(gofmt::Sprintf("Unsupported mandatory option: %v", SeekOption(7)),
            "Unsupported mandatory option: SeekOption(7)");
}

// Both ends are inclusive, so {10, 19} covers 19 - 10 + 1 = 10 bytes. With the largest int64 as
// end, a start of 0 would need one more than the type holds and is capped, while a start of 1 fits
// exactly. Suffixes give a limit of -1, since they run to the end by definition.
TEST(RangeOption, Decode) {
  struct Case {
    int64_t start, end, size;
    OffsetLimit want;
  } cases[] = {
      {10, 19, 1000, {10, 10}},
      {0, -1, 1000, {0, -1}},
      {10, -1, 1000, {10, -1}},
      {-1, 100, 1000, {900, -1}},
      {-1, -1, 1000, {0, -1}},
      // A suffix longer than the object is all of it, never a negative offset.
      {-1, 5000, 1000, {0, -1}},
      // The count never wraps.
      {0, 9223372036854775807, 1000, {0, 9223372036854775807}},
      {1, 9223372036854775807, 1000, {1, 9223372036854775807}},
      {-1, 9223372036854775807, 1000, {0, -1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RangeOption(c.start, c.end).Decode(c.size), c.want) << c.start << "," << c.end;
  }
}

// Inverted ranges need care because the plain formula can go negative: {50, 3} gives 3 - 50 + 1 =
// -46, and a result of -1 would read as "to the end". Both inverted rows therefore expect a limit
// of 0, with ranged still true.
TEST(DecodeOpenRange, RangesAndSeeksInOrder) {
  auto range = [](int64_t s, int64_t e) { return std::make_shared<RangeOption>(s, e); };
  auto seek = [](int64_t o) { return std::make_shared<SeekOption>(o); };
  auto http = std::make_shared<HTTPOption>("X-A", "1");
  struct Case {
    const char* name;
    OpenOptions options;
    OpenRange want;
  } cases[] = {
      {"none", {}, {0, -1, false}},
      {"other kinds only", {http, nullptr}, {0, -1, false}},
      {"range", {range(10, 19)}, {10, 10, true}},
      {"suffix", {range(-1, 100)}, {900, -1, true}},
      {"seek", {seek(7)}, {7, -1, true}},
      // A later option replaces an earlier one, limit included.
      {"range then seek", {range(10, 19), seek(7)}, {7, -1, true}},
      {"seek then range", {seek(7), http, range(0, 0)}, {0, 1, true}},
      // A range that ends before it starts selects nothing, never the whole object.
      {"end before start", {range(5, 4)}, {5, 0, true}},
      {"end well before start", {range(50, 3)}, {50, 0, true}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> others;
    // This callback dereferences what it is given, so the row holding a null option also relies on
    // nulls being skipped before they get here.
    OpenRange got = DecodeOpenRange(c.options, 1000, [&](const std::shared_ptr<OpenOption>& o) { others.push_back(o->String()); });
    EXPECT_EQ(got, c.want) << c.name;
    for (const std::string& o : others) EXPECT_EQ(o, http->String()) << c.name;
  }
}

// Uses a mandatory option that is neither a range nor a seek, since those are consumed during
// decoding and never reach the logging step. The seek in the list is mandatory too, yet it must
// set the offset to 3 without a warning.
TEST(DecodeOpenOptions, LogsMandatoryOptionsNobodyTook) {
  class Odd final : public OpenOption {
   public:
    std::pair<std::string, std::string> Header() const override { return {}; }
    std::string String() const override { return "Odd"; }
    bool Mandatory() const override { return true; }
  };
  fstest::LogCapture logs;
  OpenOptions options{std::make_shared<Odd>(), std::make_shared<HTTPOption>("X-A", "1"),
                      std::make_shared<SeekOption>(3)};
  EXPECT_EQ(DecodeOpenOptions(options, 10, "obj"), (OpenRange{3, -1, true}));
  EXPECT_TRUE(logs.Has("obj: Unsupported mandatory option: Odd")) << ::testing::PrintToString(logs.Lines());
  EXPECT_FALSE(logs.Has("HTTPOption"));

  fstest::LogCapture taken;
  // Answering true claims the option and suppresses the warning. The HTTPOption gets false here
  // and still stays silent, because it is not mandatory.
  DecodeOpenOptions(options, 10, "obj", [](const OpenOption& o) { return o.String() == "Odd"; });
  EXPECT_FALSE(taken.Has("Unsupported"));
}

// The first '-' splits the two sides, which is why "--5" and a trailing second '-' are reported as
// a bad end, not a bad start. Blanks around a number are accepted, blanks inside it are not. An
// empty side stays -1, so "bytes=-" gives {-1, -1}.
TEST(ParseRangeOption, Results) {
  struct Case {
    std::string text;
    int64_t start, end;
    std::string err;
  } cases[] = {
      {"bytes= 0 - 99", 0, 99, ""},
      {"bytes=0-", 0, -1, ""},
      {"bytes=-500", -1, 500, ""},
      {"bytes=-", -1, -1, ""},
      {"bytes=5-3", 5, 3, ""},
      {"bytes=\t7-\t", 7, -1, ""},
      {"bytes=9223372036854775807-", 9223372036854775807, -1, ""},
      {"bytes=1-2,4-5", 0, 0, "Range: header invalid: contains multiple ranges which isn't supported"},
      {"bytes=--5", 0, 0, "Range: header invalid: bad end"},
      {"bytes=0-x", 0, 0, "Range: header invalid: bad end"},
      {"bytes=0-5 6", 0, 0, "Range: header invalid: bad end"},
      {"bytes=x-5", 0, 0, "Range: header invalid: bad start"},
      // Past the largest int64: the largest int64, a position past the end of any object.
      {"bytes=9223372036854775808-", 9223372036854775807, -1, ""},
      {"bytes=0-99999999999999999999999", 0, 9223372036854775807, ""},
      {"bytes=-99999999999999999999999", -1, 9223372036854775807, ""},
      {"bytes=-99999999999999999999999-", 0, 0, "Range: header invalid: bad end"},
      {"bytes=5", 0, 0, "Range: header invalid: contains no '-'"},
      {"bytes=", 0, 0, "Range: header invalid: contains no '-'"},
      {"items=0-5", 0, 0, "Range: header invalid: doesn't start with bytes="},
      {"Bytes=0-5", 0, 0, "Range: header invalid: doesn't start with bytes="},
  };
  for (const Case& c : cases) {
    auto r = ParseRangeOption(c.text);
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
      // Error rows stop here: their start and end are fillers, and there is no parsed value to
      // read.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->Start, c.start) << c.text;
    EXPECT_EQ(r->End, c.end) << c.text;
  }
}

std::string RangeText(const std::shared_ptr<OpenOption>& o) { return o->String(); }

// With size 1000, an end of 5000 is cut to 999, the last valid position, but an end of exactly
// 1000 is left as it is. The suffix of 100 becomes {900, -1}, and one longer than the object
// starts at 0.
TEST(FixRangeOption, NormalisesAgainstTheSize) {
  struct Case {
    int64_t start, end;
    std::string want;
  } cases[] = {
      {-1, 100, "RangeOption(900,-1)"},
      {0, 5000, "RangeOption(0,999)"},
      {0, 1000, "RangeOption(0,1000)"},
      {10, -1, "RangeOption(10,-1)"},
      {-1, 5000, "RangeOption(0,-1)"},
      {-1, -1, "RangeOption(0,-1)"},
  };
  for (const Case& c : cases) {
    auto original = std::make_shared<RangeOption>(c.start, c.end);
    // The list shares the pointer with original, so a fix that wrote through it instead of
    // replacing the element would show up in the checks on original below.
    OpenOptions options = {original};
    FixRangeOption(options, 1000);
    EXPECT_EQ(RangeText(options[0]), c.want);
    // The caller's option is never modified.
    EXPECT_EQ(original->Start, c.start);
    EXPECT_EQ(original->End, c.end);
  }
}

// Replaced ranges keep their slots, so the indexes of the other options stay valid. Seek and
// hashes are compared by pointer: they must be the same objects, not equal copies. The Range
// header that remains at the end comes from the seek alone.
TEST(FixRangeOption, EmptyObjectGetsNoRangeHeader) {
  auto seek = std::make_shared<SeekOption>(0);
  auto hashes = std::make_shared<HashesOption>(hash::Supported);
  OpenOptions options = {std::make_shared<RangeOption>(0, -1), seek, hashes, std::make_shared<RangeOption>(-1, 10)};
  FixRangeOption(options, 0);
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(options[0]->String(), R"(HTTPOption("",""))");
  EXPECT_EQ(options[3]->String(), R"(HTTPOption("",""))");
  EXPECT_EQ(options[1], seek);
  EXPECT_EQ(options[2], hashes);
  EXPECT_EQ(OpenOptionHeaders(options), (Headers{{"Range", "bytes=0-"}}));
}

TEST(OpenOptionHeaders, RenderOnlyOptionsWithKeyAndValue) {
  OpenOptions options = {
      std::make_shared<HashesOption>(hash::Supported),
      std::make_shared<HTTPOption>("X-Empty", ""),
      std::make_shared<HTTPOption>("content-type", "text/plain"),
      std::make_shared<RangeOption>(0, 9),
      std::make_shared<SeekOption>(5),
  };
  // An entry already in the map under an unrelated key has to survive the additions.
  Headers headers = {{"Keep", "me"}};
  OpenOptionAddHeaders(options, headers);
  // The later Range (from the seek) overwrites the earlier one; keys are used as given.
  EXPECT_EQ(headers, (Headers{{"Keep", "me"}, {"content-type", "text/plain"}, {"Range", "bytes=5-"}}));

  http::Header h;
  h.Add("Content-Type", "old");
  h.Add("Content-Type", "older");
  h.Add("Accept", "*/*");
  OpenOptionAddHTTPHeaders(h, options);
  EXPECT_EQ(*h.Values("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(h.Get("Range"), "bytes=5-");
  EXPECT_EQ(h.Get("Accept"), "*/*");
  EXPECT_FALSE(h.Has("X-Empty"));
  // Three headers remain: Accept, Content-Type and Range. The lower-case "content-type" must land
  // on the existing canonical key, replacing both old values, or there would be a fourth.
  EXPECT_EQ(h.size(), 3u);

  EXPECT_EQ(OpenOptionHeaders({}), std::nullopt);
  // A list without renderable options still gives a map, an empty one.
  auto only_hashes = OpenOptionHeaders({std::make_shared<HashesOption>(hash::Set(hash::MD5))});
  ASSERT_TRUE(only_hashes.has_value());
  EXPECT_TRUE(only_hashes->empty());
}

}  // namespace
}  // namespace zorvex::fs
