/*
 * Checks both separator variants of the list: parsing with Set, printing with String, and reading
 * from a stream with Scan. Tables give the input with the items and the text or message expected,
 * and failed parses must leave the earlier items in place.
 */
#include "fs/sep_list.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zorvex::fs {
namespace {

using Items = std::vector<std::string>;

TEST(CommaSepList, ParseAndPrint) {
  struct Case {
    const char* in;
    Items items;
    const char* printed;
  } cases[] = {
      {"", {}, ""},
      {"a", {"a"}, "a"},
      {"a,\"b,c\"", {"a", "b,c"}, "a,\"b,c\""},
      {"a,b c", {"a", "b c"}, "a,b c"},
      {" a , b", {" a ", " b"}, "\" a \",\" b\""},
      {"a,,b", {"a", "", "b"}, "a,,b"},
      {"\"say \"\"x\"\"\"", {"say \"x\""}, "\"say \"\"x\"\"\""},
      {"\"two\nlines\",c", {"two\nlines", "c"}, "\"two\nlines\",c"},
      {"\n\na,b\nignored,line", {"a", "b"}, "a,b"},
      {"\n", {}, ""},
  };
  // The printed form need not equal the input: items with a leading blank come back quoted, and of
  // "\n\na,b\nignored,line" only the first record that is not blank survives.
  for (const Case& c : cases) {
    CommaSepList l;
    Error err = l.Set(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(l.items, c.items) << c.in;
    EXPECT_EQ(l.String(), c.printed) << c.in;
  }
  EXPECT_EQ(CommaSepList{{"\\."}}.String(), "\"\\.\"");
  EXPECT_EQ(CommaSepList().Type(), "CommaSepList");
}

TEST(CommaSepList, ErrorsLeaveList) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"a, \"b\"", "bare \" in non-quoted-field"},
      {"a\"b", "bare \" in non-quoted-field"},
      {"\"a\"b", "extraneous or missing \" in quoted-field"},
      {"\"open", "extraneous or missing \" in quoted-field"},
  };
  for (const Case& c : cases) {
    // Starts with an item, so a Set that cleared or partly filled the list before failing would
    // show.
    CommaSepList l{{"keep"}};
    Error err = l.Set(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg) << c.in;
    EXPECT_EQ(l.items, Items{"keep"}) << c.in;
  }
}

TEST(SpaceSepList, ParseAndPrint) {
  SpaceSepList l;
  // Separators are not merged: two blanks enclose an empty item.
  ASSERT_FALSE(l.Set("a  b"));
  EXPECT_EQ(l.items, (Items{"a", "", "b"}));
  EXPECT_EQ(l.String(), "a  b");
  ASSERT_FALSE(l.Set("a \"b c\" d,e"));
  EXPECT_EQ(l.items, (Items{"a", "b c", "d,e"}));
  EXPECT_EQ(l.String(), "a \"b c\" d,e");
  // The same items print differently, as quotes are added only where an item holds the separator
  // in use.
  EXPECT_EQ((SpaceSepList{{"a", "b c"}}.String()), "a \"b c\"");
  EXPECT_EQ((CommaSepList{{"a", "b c"}}.String()), "a,b c");
  EXPECT_EQ(SpaceSepList().Type(), "SpaceSepList");
}

TEST(SepList, ScanTakesTheRestTrimmed) {
  std::istringstream in("  a,\"b c\",d  \n");
  CommaSepList c;
  ASSERT_FALSE(c.Scan(in));
  EXPECT_EQ(c.items, (Items{"a", "b c", "d"}));
  std::istringstream in2("\t x  y \n");
  SpaceSepList s;
  ASSERT_FALSE(s.Scan(in2));
  // Trimming touches only the ends, so the double blank inside still yields an empty item.
  EXPECT_EQ(s.items, (Items{"x", "", "y"}));
}

}  // namespace
}  // namespace zorvex::fs
