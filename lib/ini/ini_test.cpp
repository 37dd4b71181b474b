/*
 * Tests INI documents through their public operations: parsing, writing, lookup with expansion,
 * and edits. A typical test builds a document from text or with Set, acts on it, and compares what
 * the accessors return or the exact serialized text. Reading and writing are also run against each
 * other, so a change to the quoting on one side has to be matched on the other. Several error
 * cases compare whole messages, which ties the wording to these tests.
 */
#include "lib/ini/ini.h"

#include <gtest/gtest.h>

namespace zorvex::ini {
namespace {

// EXPECT is used because ASSERT needs a function returning void; after a failed parse the test
// goes on with an empty document instead of taking the value of an error.
File MustParse(std::string_view text) {
  auto r = File::Parse(text);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(r).value() : File();
}

std::string MustSerialize(const File& f) {
  auto r = f.Serialize();
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

TEST(Ini, RoundTripKeepsOrderAndComments) {
  const std::string file =
      "# remotes\n"
      "; second line\n"
      "[zeta]\n"
      "type = s3\n"
      "# the region\n"
      "region = eu-west-1\n"
      "\n"
      "[alpha]\n"
      "type = local\n"
      "- = one\n"
      "- = two\n"
      "\n";
  File f = MustParse(file);
  EXPECT_EQ(f.Sections(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(f.Keys("alpha"), (std::vector<std::string>{"type", "#1", "#2"}));
  EXPECT_EQ(f.SectionComment("zeta"), "# remotes\n; second line");
  EXPECT_EQ(f.KeyComment("zeta", "region"), "# the region");
  // Equality to the byte holds because the input is already in written form: spaces around the
  // separator and an empty line after each section, the last one included.
  EXPECT_EQ(MustSerialize(f), file);
}

TEST(Ini, ReadingRules) {
  File f = MustParse(
      "\xEF\xBB\xBF"
      "top = level\r\n"
      "[  spaced name  ]\r\n"
      "bq = `  keep inner  `  \r\n"
      "dq = \"kept quotes\"\n"
      "tq = \"\"\"a`b\"\"\" trailing dropped\n"
      "colon: value: with colon\n"
      "`a=b` = quoted key\n"
      "\"c:d\" junk = dq key\n"
      "\"\"\"e\"f\"\"\" = tq key\n"
      "twice = first\n"
      "other = x\n"
      "twice = last\n"
      "empty =\n"
      "single = `\n"
      "# dropped trailing comment\n");
  EXPECT_EQ(f.Sections(), (std::vector<std::string>{"DEFAULT", "spaced name"}));
  EXPECT_EQ(f.Value("", "top"), "level");
  const std::string s = "spaced name";
  struct Want {
    std::string key, value;
  };
  const Want wants[] = {
      {"bq", "  keep inner  "},
      {"dq", "\"kept quotes\""},
      {"tq", "a`b"},
      {"colon", "value: with colon"},
      {"a=b", "quoted key"},
      {"c:d", "dq key"},
      {"e\"f", "tq key"},
      {"twice", "last"},
      {"empty", ""},
      {"single", "`"},
  };
  for (const auto& w : wants) EXPECT_EQ(f.Value(s, w.key), w.value) << w.key;
  // A repeated key keeps the place of its first line and takes the value of its last: "twice"
  // stands before "other" yet reads "last".
  EXPECT_EQ(f.Keys(s), (std::vector<std::string>{"bq", "dq", "tq", "colon", "a=b", "c:d", "e\"f",
                                                 "twice", "other", "empty", "single"}));
}

TEST(Ini, ParseErrorsCarryLineNumbers) {
  struct Case {
    std::string text, message;
    int line;
  };
  const Case cases[] = {
      {"[a]\nx = 1\n\nno separator\n", "could not parse line: no separator", 4},
      {"[a]\n= starts with separator\n", "could not parse line: = starts with separator", 2},
      {"[a]\n`open = 1\n", "could not parse line: `open = 1", 2},
      {"[a]\n`k` no separator\n", "could not parse line: `k` no separator", 2},
      {"[a]\nk = `unclosed\n", "could not parse line: k = `unclosed", 2},
      {"[a]\nk = \"\"\"unclosed\n", "could not parse line: k = \"\"\"unclosed", 2},
      {"# c\n[]\nk = v\n", "empty section name not allowed", 3},
  };
  for (const auto& c : cases) {
    auto r = File::Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
    auto* pe = r.error().As<ParseError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->line(), c.line) << c.text;
  }
}

TEST(Ini, WrittenValuesReadBackUnchanged) {
  // The key "#1" survives because it is the only numbered key of its section: written as "-", it
  // is counted from 1 again on reading.
  const std::string keys[] = {"plain", "a=b", "a:b`", "x`=\"y", "#abc", "[k",
                              "`k",    "\"k", ";k",   " lead",  "#1"};
  const std::string values[] = {
      "",      "plain", "  both  ", "tab\t", "a`b", "`", "\"\"\"abc", "\"\"\"abc\"\"\"",
      "\"q\"", "x = y", "%(ref)s",  "a\rb",  "é €"};
  File f;
  // Each value gets its own section holding every key, so 11 keys and 13 values give 143 pairs to
  // write and read back.
  for (const auto& k : keys)
    for (size_t i = 0; i < std::size(values); ++i) f.Set("s" + std::to_string(i), k, values[i]);
  File back = MustParse(MustSerialize(f));
  EXPECT_EQ(back.Sections(), f.Sections());
  for (const auto& sec : f.Sections()) {
    ASSERT_TRUE(back.HasSection(sec)) << sec;
    // Section gives raw values; Value would expand "%(ref)s" to nothing in both documents and hide
    // a difference.
    EXPECT_EQ(*back.Section(sec), *f.Section(sec)) << sec;
  }
}

TEST(Ini, WritingRules) {
  File f;
  f.Set("r", "a=b", "1");
  f.Set("r", "plain", "v");
  f.Set("empty", "k", "v");
  ASSERT_TRUE(f.DeleteKey("empty", "k"));
  f.Set("", "d", "default");  // DEFAULT after other sections gets its header
  EXPECT_EQ(MustSerialize(f),
            "[r]\n`a=b` = 1\nplain = v\n\n"
            "[empty]\n\n"
            "[DEFAULT]\nd = default\n\n");
  File back = MustParse(MustSerialize(f));
  EXPECT_EQ(back.Sections(), f.Sections());
  EXPECT_EQ(back.Value("", "d"), "default");

  // What cannot be stored fails instead of writing a file that would not load.
  File bad;
  bad.Set("r", "k", "two\nlines");
  auto r = bad.Serialize();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "can't write key \"k\" in section \"r\": it holds a line break");
  // A bare "-" would come back as "#1". The second key needs quoting for its "=", but its
  // backquote rules out backquotes and its final double quote would run into three closing ones.
  // The similar key in WrittenValuesReadBackUnchanged ends in a letter and so can be written.
  for (const char* key : {"-", "x`=\"", "a\nb"}) {
    File k;
    k.Set("r", key, "v");
    EXPECT_FALSE(k.Serialize().ok()) << key;
  }
  File badsec;
  // Header names are trimmed on reading, so this one would come back as "padded".
  badsec.Set(" padded", "k", "v");
  EXPECT_FALSE(badsec.Serialize().ok());
}

TEST(Ini, LookupAndExpansion) {
  File f = MustParse(
      "home = /home/u\n"
      "dir = %(home)s/data\n"
      "loop = <%(loop)s>\n"
      "a = %(b)s\n"
      "b = %(a)s!\n"
      "[r]\n"
      "path = %(dir)s/%(own)s/%(missing)s/%(home)s\n"
      "own = mine\n"
      "self = %(loop)s\n"
      "[r.sub]\n"
      "x = 1\n");
  // dir gives "/home/u/data", own "mine", missing nothing and home "/home/u"; with the separators
  // between them, three slashes meet before the last part.
  EXPECT_EQ(*f.Get("r", "path"), "/home/u/data/mine///home/u");
  // A reference that leads back to a value being expanded expands to nothing.
  EXPECT_EQ(*f.Get("", "loop"), "<>");
  EXPECT_EQ(*f.Get("r", "self"), "<>");
  // Reading a takes b, whose reference back to a is dropped, leaving "!". Reading b takes a, whose
  // reference back to b is dropped, so only b's own "!" remains.
  EXPECT_EQ(*f.Get("", "a"), "!");
  EXPECT_EQ(*f.Get("", "b"), "!");
  EXPECT_EQ(*f.Get("r.sub", "own"), "mine");  // from the parent section
  EXPECT_EQ(*f.Get("r.sub", "x"), "1");
  EXPECT_EQ(f.Get("nope", "x").error().Message(), "section 'nope' not found");
  EXPECT_EQ(f.Get("r", "nope").error().Message(), "key 'nope' not found");
  EXPECT_EQ(f.Get("a.b", "x").error().Message(), "section 'a.b' not found");
  EXPECT_EQ(f.Value("r", "nope"), "");
  f.Set("r", "blank", "");
  EXPECT_EQ(f.ValueOr("r", "blank", "def"), "def");
  EXPECT_EQ(f.ValueOr("r", "nope", "def"), "def");
  EXPECT_EQ(f.ValueOr("r", "own", "def"), "mine");

  // Doubling references stop growing instead of exhausting memory.
  File big;
  // k0 has 16 bytes and each later key doubles the one before, so a full k39 would need 16 * 2^39
  // bytes, 8 TiB. The check asks for less than 8 MiB.
  big.Set("", "k0", "xxxxxxxxxxxxxxxx");
  for (int i = 1; i < 40; ++i)
    big.Set("", "k" + std::to_string(i),
            "%(k" + std::to_string(i - 1) + ")s%(k" + std::to_string(i - 1) + ")s");
  EXPECT_LT(big.Value("", "k39").size(), size_t{8} << 20);
}

TEST(Ini, EditingSections) {
  File f = MustParse("[a]\nk = 1\n[b]\n# kc\nk = 2\n[c]\n");
  f.Set("a", "new", "n");
  f.Set("a", "k", "changed");
  f.Set("a", "", "ignored");
  EXPECT_EQ(f.Keys("a"), (std::vector<std::string>{"k", "new"}));
  EXPECT_EQ(f.Value("a", "k"), "changed");

  EXPECT_EQ(f.RenameSection("a", "b").Message(), "section 'b' already exists");
  EXPECT_EQ(f.RenameSection("x", "y").Message(), "section 'x' not found");
  ASSERT_FALSE(f.RenameSection("b", "z"));
  ASSERT_FALSE(f.CopySection("z", "copy"));
  // z stands where b stood, as a rename keeps the place, while the copy goes last.
  EXPECT_EQ(f.Sections(), (std::vector<std::string>{"a", "z", "c", "copy"}));
  EXPECT_EQ(f.KeyComment("copy", "k"), "# kc");
  EXPECT_EQ(f.Value("copy", "k"), "2");

  EXPECT_TRUE(f.DeleteSection("c"));
  EXPECT_FALSE(f.DeleteSection("c"));
  EXPECT_FALSE(f.DeleteKey("z", "nope"));
  EXPECT_FALSE(f.DeleteKey("nope", "k"));
  // The copy shares nothing with z: the text at the end still has its k = 2 and the comment.
  EXPECT_TRUE(f.DeleteKey("z", "k"));
  EXPECT_TRUE(f.HasSection("z"));  // an emptied section stays
  EXPECT_TRUE(f.Keys("nope").empty());
  EXPECT_EQ(f.Section("nope").error().Message(), "section 'nope' not found");

  EXPECT_TRUE(f.SetSectionComment("a", "first\n; second"));
  EXPECT_FALSE(f.SetKeyComment("a", "nope", "x"));
  EXPECT_EQ(MustSerialize(f),
            "# first\n; second\n[a]\nk = changed\nnew = n\n\n[z]\n\n[copy]\n# kc\nk = 2\n\n");
}

}  // namespace
}  // namespace zorvex::ini
