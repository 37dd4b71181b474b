/*
 * Checks the conversions of option values with tables of cases: printing and parsing back, parsing
 * amid blanks, the exact error messages, and the JSON form. The round-trip and JSON tables hold at
 * least one value of each kind, so a new kind needs a row in both. Expected values are compared as
 * whole variants, which means a result of the right number but the wrong kind fails as well.
 */
#include "fs/option_value.h"

#include <gtest/gtest.h>

#include "lib/strconv/strconv.h"

namespace zorvex::fs {
namespace {

// Shorthands that build a list value directly from its items, without going through the list
// parsers under test.
CommaSepList Commas(std::vector<std::string> items) { return CommaSepList{std::move(items)}; }
SpaceSepList Spaces(std::vector<std::string> items) { return SpaceSepList{std::move(items)}; }

// Defaults travel to a backend's options record as their printed form, so every printed form
// must parse back to the same value.
TEST(OptionValue, PrintedFormsParseBack) {
  struct Case {
    OptionValue v;
    std::string printed, type, type_name;
  };
  // Values sit where a wrong kind or a lost digit would show: 4000000000 exceeds a 32-bit int,
  // -9000000000 needs 64 bits, and 1536 / 1024 gives the fraction in "1.500k". The item "d,e"
  // holds the separator, so it has to come out quoted to stay one item.
  const Case cases[] = {
      {std::string(" spaced text "), " spaced text ", "string", "string"},
      {std::string(), "", "string", "string"},
      {true, "true", "bool", "bool"},
      {false, "false", "bool", "bool"},
      {-42, "-42", "int", "int"},
      {4000000000u, "4000000000", "uint", "uint"},
      {int64_t{-9000000000}, "-9000000000", "int64", "int64"},
      {SizeSuffix(8 * mebi), "8M", "SizeSuffix", "fs.SizeSuffix"},
      {SizeSuffix(1536), "1.500k", "SizeSuffix", "fs.SizeSuffix"},
      {SizeSuffix(-1), "off", "SizeSuffix", "fs.SizeSuffix"},
      {Duration(std::chrono::minutes(90)), "1h30m0s", "Duration", "fs.Duration"},
      {Duration(std::chrono::nanoseconds(1)), "1ns", "Duration", "fs.Duration"},
      {DurationOff, "off", "Duration", "fs.Duration"},
      {Commas({"a", "b c", "d,e"}), "a,b c,\"d,e\"", "CommaSepList", "fs.CommaSepList"},
      {Commas({}), "", "CommaSepList", "fs.CommaSepList"},
      {Spaces({"x", "y z"}), "x \"y z\"", "SpaceSepList", "fs.SpaceSepList"},
  };
  for (const Case& c : cases) {
    const std::string printed = OptionValueString(c.v);
    EXPECT_EQ(printed, c.printed) << c.printed;
    EXPECT_EQ(OptionValueType(c.v), c.type) << c.printed;
    EXPECT_EQ(OptionValueTypeName(c.v), c.type_name) << c.printed;
    // The value serves as its own default, which can't hide a parsing mistake because only its
    // kind is used.
    Result<OptionValue> back = ParseOptionValue(c.v, printed);
    // Has to be an ASSERT: the lines below dereference back, which holds no value after a failure.
    ASSERT_TRUE(back.ok()) << c.printed << ": " << back.error().Message();
    // Comparing the index first makes a wrong kind show up as such, apart from a wrong value.
    EXPECT_EQ(back->index(), c.v.index()) << c.printed;
    EXPECT_TRUE(*back == c.v) << c.printed << " came back as " << OptionValueString(*back);
  }
}

// The defaults differ from the expected results, so a parser that handed back its default would
// fail here.
TEST(OptionValue, ParsesOneItemAmidBlanks) {
  EXPECT_TRUE(*ParseOptionValue(0, " \t12\n") == OptionValue(12));
  EXPECT_TRUE(*ParseOptionValue(false, " T ") == OptionValue(true));
  EXPECT_TRUE(*ParseOptionValue(SizeSuffix(0), "  10M ") == OptionValue(SizeSuffix(10 * mebi)));
  // Only the outer blanks go: the one after the comma stays in the second item, and "old" isn't
  // merged into the result.
  EXPECT_TRUE(*ParseOptionValue(Commas({"old"}), " a, b ") == OptionValue(Commas({"a", " b"})));
  // A list parses empty text as the empty list.
  EXPECT_TRUE(*ParseOptionValue(Commas({"old"}), "") == OptionValue(Commas({})));
  // Leading zeros are decimal, not octal.
  EXPECT_TRUE(*ParseOptionValue(0, "010") == OptionValue(10));
}

// Pins whole messages, since users see them. The text appears twice in the number cases: once from
// the context ParseOptionValue adds and once from the strconv error inside it.
TEST(OptionValue, ParseErrors) {
  struct Case {
    OptionValue def;
    std::string in, want;
  };
  // The range cases lie past the limit of their own kind: 3000000000 fits 64 bits but not an int,
  // and 4294967296 is one more than an unsigned can hold. "-1" is a syntax error for uint because
  // a minus sign isn't a digit.
  const Case cases[] = {
      {0, "1 2", "parsing \"1 2\" as int failed: unexpected \"2\" after the value"},
      {0, "x", "parsing \"x\" as int failed: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {0, "3000000000",
       "parsing \"3000000000\" as int failed: strconv.ParseInt: parsing \"3000000000\": value out of range"},
      {0u, "-1", "parsing \"-1\" as uint failed: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {0u, "4294967296",
       "parsing \"4294967296\" as uint failed: strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {int64_t{0}, "0x10", "parsing \"0x10\" as int64 failed: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {false, "yes", "parsing \"yes\" as bool failed: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {SizeSuffix(0), "abc", "parsing \"abc\" as fs.SizeSuffix failed: bad suffix 'c'"},
      {Duration(), "soon", "parsing \"soon\" as fs.Duration failed: "},
      {0, "", "no items parsed"},
      {SizeSuffix(0), " \t ", "no items parsed"},
  };
  for (const Case& c : cases) {
    Result<OptionValue> v = ParseOptionValue(c.def, c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    // A want that ends in ": " is a prefix: the context is checked but the wording of the inner
    // parser is left open, as for "soon".
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(v.error().Message().starts_with(c.want)) << v.error().Message();
    } else {
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
  // The parser's error stays reachable behind the context.
  EXPECT_TRUE(errors::Is(ParseOptionValue(0, "x").error(), strconv::ErrSyntax()));
}

TEST(OptionValue, JSONByKind) {
  struct Case {
    OptionValue v;
    std::string want;
  };
  // The text case shows that "<" is escaped in the output, and 1 << 40 that integers beyond 32
  // bits keep their digits. Two seconds become 2000000000 nanoseconds, and the empty list must
  // give [].
  const Case cases[] = {
      {std::string("a<b"), "\"a\\u003cb\""},
      {true, "true"},
      {-3, "-3"},
      {7u, "7"},
      {int64_t{1} << 40, "1099511627776"},
      {SizeSuffix(8 * mebi), "8388608"},
      {Duration(std::chrono::seconds(2)), "2000000000"},
      {Commas({"a", "b"}), "[\"a\",\"b\"]"},
      {Spaces({}), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(*jsonw::Marshal(OptionValueJSON(c.v)), c.want);
}

}  // namespace
}  // namespace zorvex::fs
