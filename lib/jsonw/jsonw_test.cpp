/*
 * Checks the JSON writer and reader against exact expected text, so a change of one output byte
 * shows up as a failure. Tables of cases cover numbers, strings and malformed input; other tests
 * build values by hand and send them through Marshal, AppendTo, Write or an Encoder, with an
 * in-memory writer collecting the stream output. The tests share no state beyond the Compact
 * helper, so they can run in any order.
 */
#include "lib/jsonw/jsonw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorvex::jsonw {
namespace {

// Uses EXPECT because the ASSERT macros work only in functions that return void. On an error it
// returns "", which is not a JSON text, so the caller's comparison fails as well.
std::string Compact(const Json& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

TEST(Jsonw, Numbers) {
  struct Case {
    Json in;
    std::string want;
  };
  // Pairs sit on both sides of the layout limits: 1e-6 is plain but 9.99e-7 is not, and 1e20 is
  // plain but 1e21 is not. 123456789012345678901.0 has 17 shortest digits and exponent 20, so four
  // zeros are added. The last literal is already rounded to an even neighbour when compiled.
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.75, "-2.75"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.want;
}

TEST(Jsonw, Strings) {
  struct Case {
    std::string in, want, want_no_html;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\x01\b\f\x1f\x7f", "\"\\n\\r\\t\\u0001\\u0008\\u000c\\u001f\x7f\"",
       "\"\\n\\r\\t\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"é€😀", "\"é€😀\"", "\"é€😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.in), c.want) << c.want;
    auto r = Marshal(Json(c.in), {.escape_html = false});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want_no_html) << c.want;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(Compact(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(Jsonw, IndentedFormSortsMapKeysAndEndsWithLineFeed) {
  // The keys are out of order on purpose of the check: byte order puts "B" (0x42) before "a"
  // (0x61), and "é", which starts with 0xc3, last.
  Json v = {{"b", 1},
            {"a", "<x>"},
            {"c", {{"z", Json::array()}, {"y", Json::object()}}},
            {"d", {1, 2.5, nullptr, true}},
            {"B", false},
            {"\xc3\xa9", 0}};
  io::StringWriter w;
  ASSERT_FALSE(Write(w, v));
  EXPECT_EQ(w.str(),
            "{\n"
            "\t\"B\": false,\n"
            "\t\"a\": \"\\u003cx\\u003e\",\n"
            "\t\"b\": 1,\n"
            "\t\"c\": {\n"
            "\t\t\"y\": {},\n"
            "\t\t\"z\": []\n"
            "\t},\n"
            "\t\"d\": [\n"
            "\t\t1,\n"
            "\t\t2.5,\n"
            "\t\tnull,\n"
            "\t\ttrue\n"
            "\t],\n"
            "\t\"é\": 0\n"
            "}\n");
  EXPECT_EQ(*MarshalIndent(Json()), "null");
  EXPECT_EQ(
      Compact(v),
      R"({"B":false,"a":"\u003cx\u003e","b":1,"c":{"y":{},"z":[]},"d":[1,2.5,null,true],"é":0})");
}

TEST(Jsonw, RecordsKeepFieldOrderAroundSortedMaps) {
  Json hashes = {{"sha1", "aa"}, {"md5", "bb"}};
  OrderedJson item;
  item["Path"] = "a/b";
  item["Name"] = "b";
  item["Size"] = -1;
  // Without ToOrdered the map could not sit in an insertion-ordered record with its keys sorted;
  // "md5" comes out before "sha1" although it was listed second.
  item["Hashes"] = ToOrdered(hashes);
  item["IsDir"] = false;
  EXPECT_EQ(
      *Marshal(item),
      R"({"Path":"a/b","Name":"b","Size":-1,"Hashes":{"md5":"bb","sha1":"aa"},"IsDir":false})");
  auto parsed = ParseOrdered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*Marshal(*parsed), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(Jsonw, UnsupportedValuesFailWithoutOutput) {
  std::string out = "kept";
  // The NaN comes after "a" and the opening of "b" have been written, so this proves that partial
  // text is removed again.
  Error err = AppendTo(out, Json{{"a", 1}, {"b", {std::nan("")}}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(Marshal(Json(std::numeric_limits<double>::infinity())).error().Message(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(Marshal(Json(-std::numeric_limits<double>::infinity())).error().Message(),
            "json: unsupported value: -Inf");
  io::StringWriter w;
  EXPECT_TRUE(Write(w, Json(std::nan(""))));
  EXPECT_EQ(w.str(), "");
  // Three bytes fill one group, "+/8A", and the single byte left over gives "YQ==".
  EXPECT_EQ(Compact(Json::binary({0xfb, 0xff, 0x00, 0x61})), R"("+/8AYQ==")");
}

TEST(Jsonw, EncoderWritesOneValuePerLine) {
  io::StringWriter w;
  Encoder enc(w);
  ASSERT_FALSE(enc.Encode(Json{{"a", "<"}}));
  enc.SetEscapeHTML(false);
  // The prefix starts each line after the first, so the opening brace has none while the closing
  // one does.
  enc.SetIndent(">", "  ");
  ASSERT_FALSE(enc.Encode(Json{{"a", "<"}, {"b", {1}}}));
  enc.SetIndent("", "");
  ASSERT_FALSE(enc.Encode(OrderedJson{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(w.str(),
            "{\"a\":\"\\u003c\"}\n"
            "{\n>  \"a\": \"<\",\n>  \"b\": [\n>    1\n>  ]\n>}\n"
            "{\"b\":1,\"a\":2}\n");
}

TEST(Jsonw, Parse) {
  auto v = Parse(" {\"b\": [1, 2.5, \"x\"], \"a\": null, \"a\": true} \n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ((*v)["a"], true);  // the last of repeated keys wins
  EXPECT_TRUE((*v)["b"][0].is_number_integer());

  // The big number fits in 64 unsigned bits, so it is parsed as an integer first and then
  // converted, which rounds it to 1e19.
  auto f = Parse(R"({"n": 3, "big": 10000000000000000001, "l": [-1]})", {.float_numbers = true});
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)["n"].is_number_float());
  EXPECT_EQ((*f)["big"].get<double>(), 1e19);
  EXPECT_TRUE((*f)["l"][0].is_number_float());

  // The position is ours to promise; the wording after it is the parser's.
  struct Bad {
    std::string in, want_prefix;
  };
  const Bad bad[] = {
      {"",
       "JSON parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input"},
      {"{\"a\":1}\nx", "JSON parse error at line 2, column 1: "},
      {"[1,]", "JSON parse error at line 1, column 4: "},
  };
  for (const auto& b : bad) {
    auto r = Parse(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_TRUE(r.error().Message().starts_with(b.want_prefix)) << r.error().Message();
  }
  // A number too large for a double is an error and does not become infinity.
  EXPECT_FALSE(Parse("1e400").ok());
  io::StringReader in("[\"ok\"]");
  auto fromReader = Read(in);
  ASSERT_TRUE(fromReader.ok());
  EXPECT_EQ((*fromReader)[0], "ok");
}

TEST(Jsonw, DeepNesting) {
  // Parsing stops at the depth limit instead of building values that recursive code cannot walk.
  std::string ok(kMaxDepth, '['), too_deep(kMaxDepth + 1, '[');
  ok += std::string(kMaxDepth, ']');
  too_deep += std::string(kMaxDepth + 1, ']');
  ASSERT_TRUE(Parse(ok).ok());
  EXPECT_EQ(Parse(too_deep).error().Message(), "JSON nesting deeper than 1000 levels");
  // Writing does not recurse, so a value built deeper still writes.
  Json v = Json::array();
  // Moving matters here: copying v at each step would recurse through all its levels and copy the
  // whole chain again.
  for (int i = 0; i < 20000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  auto text = Marshal(v);
  ASSERT_TRUE(text.ok());
  // The innermost array and 20000 wrappers make 20001 arrays, each written as two brackets.
  EXPECT_EQ(text->size(), 2u * 20001);
}

}  // namespace
}  // namespace zorvex::jsonw
