/*
 * Checks the line ListFormat makes from a ListJSONItem: joined fields, path flags, CSV quoting,
 * local time and refused separators. Items are built by hand, so no remote is involved. The table
 * sets the separator, then CSV, then the fields, because SetCSV takes its character from the
 * separator in force at that moment, while the path flags are read when a line is formatted.
 */
#include "fs/operations/lsf.h"

#include <gtest/gtest.h>

#include "fs/operations/listings_testing.h"
#include "lib/csv/csv.h"

namespace zorvex::operations {
namespace {

ListJSONItem Object(std::string path, int64_t size = 1) {
  ListJSONItem item;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name;
  // "d/n" gives "n". This has to run before path is moved from.
  item.Name = path.substr(path.rfind('/') + 1);
  item.Path = std::move(path);
  item.Size = size;
  return item;
}

ListJSONItem Dir(std::string path) {
  ListJSONItem item = Object(std::move(path), -1);
  item.IsDir = true;
  return item;
}

TEST(ListFormatTest, Lines) {
  struct Case {
    const char* name;
    std::string separator;
    bool csv = false;
    std::function<void(ListFormat&)> fields;
    ListJSONItem item;
    std::string want;
  };
  auto path = [](ListFormat& lf) { lf.AddPath(); };
  auto path_size = [](ListFormat& lf) {
    lf.AddPath();
    lf.AddSize();
  };
  auto abs_slash_path = [](ListFormat& lf) {
    lf.SetAbsolute(true);
    lf.SetDirSlash(true);
    lf.AddPath();
  };
  ListJSONItem enc = Object("a/b");
  // The two encrypted texts differ so that the expected "/y" proves that AddEncrypted uses the
  // last segment and not the whole path.
  enc.EncryptedPath = "x/y";
  enc.Encrypted = "y";
  ListJSONItem rich = Object("p", 42);
  rich.ID = "id1";
  rich.OrigID = "orig1";
  rich.Tier = "hot";
  rich.MimeType = "text/plain";
  rich.Hashes = {{"MD5", "aa"}, {"SHA-1", "bb"}};
  ListJSONItem dir_with_hash = Dir("d");
  // The digest is present on purpose: the field must come out empty because the item is a
  // directory, not because nothing was found.
  dir_with_hash.Hashes = {{"MD5", "aa"}};
  // In the CSV cases one character of the separator counts. "::" becomes ":", so "a:b" is quoted
  // and a single colon follows. For "→→" the first byte announces three bytes, and those three
  // form the separator.
  const Case cases[] = {
      {"no fields", ";", false, [](ListFormat&) {}, Object("a"), ""},
      {"separator not escaped", ";", false, path_size, Object("a;b", 3), "a;b;3"},
      {"unknown size", ";", false, path_size, Object("a", -1), "a;-1"},
      {"directory slash only when asked", ";", false, path, Dir("a"), "a"},
      {"absolute and slash", ";", false, abs_slash_path, Dir("a"), "/a/"},
      {"no second leading slash", ";", false, abs_slash_path, Dir("/a"), "/a/"},
      {"absolute empty path", ";", false, abs_slash_path, Object(""), "/"},
      {"encrypted last segment", ";", false,
       [](ListFormat& lf) {
         lf.AddEncrypted();
         lf.SetAbsolute(true);  // flags count when a line is made, not when a field is added
       },
       enc, "/y"},
      {"every other field", "|", false,
       [](ListFormat& lf) {
         lf.AddID();
         lf.AddOrigID();
         lf.AddTier();
         lf.AddMimeType();
         lf.AddHash(hash::SHA1);
         lf.AddHash(hash::MD5);
         // Hashes has no entry for this kind, so the field is empty but keeps its place: "aa||42".
         lf.AddHash(hash::Whirlpool);
         lf.AddSize();
       },
       rich, "id1|orig1|hot|text/plain|bb|aa||42"},
      {"no hash for directories", ";", false, [](ListFormat& lf) { lf.AddHash(hash::MD5); }, dir_with_hash, ""},
      {"repeated field", ", ", false,
       [](ListFormat& lf) {
         lf.AddPath();
         lf.AddPath();
       },
       Object("z"), "z, z"},
      {"csv comma", ",", true, path_size, Object("a,b", 3), "\"a,b\",3"},
      {"csv empty separator is a comma", "", true, path_size, Object("a,b;c", 3), "\"a,b;c\",3"},
      {"csv semicolon", ";", true, path_size, Object("a,b", 3), "a,b;3"},
      {"csv first character only", "::", true, path_size, Object("a:b", 3), "\"a:b\":3"},
      {"csv tab", "\t", true, path_size, Object("a\tb", 3), "\"a\tb\"\t3"},
      {"csv leading blank quoted, trailing not", ",", true,
       [](ListFormat& lf) {
         lf.AddPath();
         lf.AddEncrypted();
       },
       [] {
         ListJSONItem i = Object(" lead");
         i.Encrypted = "trail ";
         return i;
       }(),
       "\" lead\",trail "},
      {"csv quotes doubled, line breaks kept", ",", true, path, Object("say \"hi\"\nbye\r"), "\"say \"\"hi\"\"\nbye\r\""},
      {"csv backslash point", ",", true, path_size, Object("\\.", 1), "\"\\.\",1"},
      {"csv empty fields bare", ",", true,
       [](ListFormat& lf) {
         lf.AddID();
         lf.AddPath();
         lf.AddTier();
       },
       Object("a"), ",a,"},
      {"csv multi-byte separator", "→→", true, path_size, Object("a→b", 3), "\"a→b\"→3"},
      {"csv leading non-breaking space", ",", true, path, Object("\u00a0x"), "\"\u00a0x\""},
  };
  for (const Case& c : cases) {
    // A new ListFormat per case, since flags and fields would otherwise pile up from one case to
    // the next.
    ListFormat lf;
    lf.SetSeparator(c.separator);
    if (c.csv) {
      ASSERT_FALSE(lf.SetCSV(true)) << c.name;
    }
    c.fields(lf);
    EXPECT_EQ(lf.Format(c.item), c.want) << c.name;
    // Format clears its fields and buffer first; if it did not, the second line would be appended
    // to the first.
    EXPECT_EQ(lf.Format(c.item), c.want) << c.name << " (again: the buffer is reused)";
  }
}

class ListFormatTimeTest : public testing::ListingsTest {};  // the local zone is UTC+2

TEST_F(ListFormatTimeTest, ModTimeInLocalZoneWithoutFraction) {
  ListFormat lf;
  lf.SetSeparator(";");
  lf.AddModTime();
  lf.AddPath();
  ListJSONItem item = Object("f");
  // The fraction is dropped, not rounded, so the line still shows second 05.
  item.ModTime = {Time::Unix(1565442245, 999999999), 9};
  EXPECT_EQ(lf.Format(item), "2019-08-10 15:04:05;f");
}

TEST(ListFormatTest, OutputCanBeReplacedAndExtended) {
  ListFormat lf;
  lf.SetSeparator("/");
  lf.AddPath();
  // SetOutput discards the path field added above; otherwise the line would begin with "d/n". The
  // appended field then gives 21 * 2 = 42.
  lf.SetOutput({[](const ListJSONItem& i) { return i.Name + "!"; }});
  lf.AppendOutput([](const ListJSONItem& i) { return std::to_string(i.Size * 2); });
  EXPECT_EQ(lf.Format(Object("d/n", 21)), "n!/42");
}

TEST(ListFormatTest, SetCSVRefusesSeparatorsThatCannotSeparate) {
  // The first character decides, so "\n;" is refused despite its semicolon. "\xff" cannot begin a
  // UTF-8 character, and the last entry is valid UTF-8 for U+FFFD, which is refused by value. The
  // NUL is built with a length because a plain literal would give an empty string, which means a
  // comma.
  for (std::string bad : {std::string("\""), std::string("\n;"), std::string("\r"), std::string("\xff;"),
                          std::string(1, '\0'), std::string("\xef\xbf\xbd")}) {
    ListFormat lf;
    lf.SetSeparator(bad);
    EXPECT_EQ(lf.SetCSV(true), csv::ErrInvalidDelim()) << bad;
    lf.AddPath();
    lf.AddPath();
    // The plain join uses the complete separator text, not just its first character.
    EXPECT_EQ(lf.Format(Object("a")), "a" + bad + "a") << "CSV stays off";
  }
  // Turning CSV off again joins plainly.
  ListFormat lf;
  lf.SetSeparator(",");
  ASSERT_FALSE(lf.SetCSV(true));
  ASSERT_FALSE(lf.SetCSV(false));
  lf.AddPath();
  lf.AddSize();
  // With CSV still on, the path would be quoted because it holds the comma.
  EXPECT_EQ(lf.Format(Object("a,b", 2)), "a,b,2");
}

}  // namespace
}  // namespace zorvex::operations
