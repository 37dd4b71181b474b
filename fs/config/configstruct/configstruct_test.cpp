/*
 * Checks the path from a field table to a filled record: key derivation, the listing of fields
 * with their current values, and the storing of parsed text. Record carries a table covering all
 * nine option kinds and serves most cases; Plain shows the same path with a table passed by hand.
 * The cases also fix the exact error texts and the rule that a failed Set changes nothing.
 */
#include "fs/config/configstruct/configstruct.h"

#include <gtest/gtest.h>

namespace zorvex::configstruct {
namespace {

// Several defaults are non-zero so that a field left alone can be told from one that was cleared.
// UploadCutoff is the one entry without a key, to exercise the derived name.
struct Record {
  std::string Endpoint = "start";
  bool NoCheck = false;
  int Concurrency = 4;
  unsigned Parts = 1;
  int64_t MaxSize = -1;
  fs::SizeSuffix ChunkSize = fs::SizeSuffix(5 * fs::mebi);
  fs::Duration Wait;
  fs::CommaSepList Scopes;
  fs::SpaceSepList Words;
  std::string UploadCutoff;
  // clang-format off
  ZX_CONFIG_FIELDS(Record,
                   ZX_FIELD(Endpoint, "endpoint"),
                   ZX_FIELD(NoCheck, "no_check"),
                   ZX_FIELD(Concurrency, "upload_concurrency"),
                   ZX_FIELD(Parts, "parts"),
                   ZX_FIELD(MaxSize, "max_size"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(Wait, "wait"),
                   ZX_FIELD(Scopes, "scopes"),
                   ZX_FIELD(Words, "words"),
                   ZX_FIELD(UploadCutoff));
  // clang-format on
};

// A digit ends a run of capitals, so "userID2FA" splits into user, _id2 and _fa. Underscores
// already present are kept inside the name but trimmed at the ends: "_Odd_" first becomes
// "__odd_", then "odd".
TEST(CamelToSnake, RunsOfCapitalsStayTogether) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"ChunkSize", "chunk_size"},
      {"UploadCutoff", "upload_cutoff"},
      {"ACL", "acl"},
      {"SSEKMSKeyID", "ssekmskey_id"},
      {"already_snake", "already_snake"},
      {"X", "x"},
      {"", ""},
      {"_Odd_", "odd"},
      {"userID2FA", "user_id2_fa"},
  };
  for (const Case& c : cases) EXPECT_EQ(camelToSnake(c.in), c.want) << c.in;
}

TEST(Items, OnePerFieldInOrderWithCurrentValues) {
  Record r;
  // Changed from the default 4, so that the 9 expected below proves the value is read from this
  // record.
  r.Concurrency = 9;
  Result<std::vector<Item>> items = Items(&r);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 10u);
  const Item& c = (*items)[2];
  EXPECT_EQ(c.Name, "upload_concurrency");
  EXPECT_EQ(c.Field, "Concurrency");
  EXPECT_EQ(c.Num, 2);
  EXPECT_TRUE(c.Value == fs::OptionValue(9));
  // Without a key the field's name gives it.
  EXPECT_EQ(items->back().Name, "upload_cutoff");
  EXPECT_EQ(items->back().Field, "UploadCutoff");
  EXPECT_EQ(fs::OptionValueTypeName((*items)[5].Value), "fs.SizeSuffix");

  // The null pointers are typed because the record type, and with it the table, is deduced from
  // the argument.
  const Record* none = nullptr;
  EXPECT_EQ(Items(none).error().Message(), "argument must be a pointer to a struct");
  EXPECT_EQ(Set(configmap::Simple{}, static_cast<Record*>(nullptr)).Message(),
            "argument must be a pointer to a struct");
}

// Text fields keep their blanks, while " 12 " is accepted as the integer 12. The empty chunk_size
// does not parse and leaves the default of 5 MiB; 1m30s is stored as 90 seconds.
TEST(Set, ParsesPresentKeysAndKeepsTheRest) {
  Record r;
  configmap::Simple in{
      {"endpoint", "  spaced  "},
      {"no_check", "true"},
      {"upload_concurrency", " 12 "},
      {"parts", "3"},
      {"max_size", "-7"},
      {"chunk_size", ""},  // empty and unparsable: kept
      {"wait", "1m30s"},
      {"scopes", "a,b"},
      {"words", "x y"},
  };
  ASSERT_FALSE(Set(in, &r));
  EXPECT_EQ(r.Endpoint, "  spaced  ");
  EXPECT_TRUE(r.NoCheck);
  EXPECT_EQ(r.Concurrency, 12);
  EXPECT_EQ(r.Parts, 3u);
  EXPECT_EQ(r.MaxSize, -7);
  EXPECT_EQ(r.ChunkSize.value(), 5 * fs::mebi);
  EXPECT_EQ(r.Wait.ns(), std::chrono::seconds(90));
  EXPECT_EQ(r.Scopes.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Words.items, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.UploadCutoff, "");  // not in the getter

  // An empty text for a text field is a value.
  ASSERT_FALSE(Set(configmap::Simple{{"endpoint", ""}}, &r));
  EXPECT_EQ(r.Endpoint, "");
}

// The single blank for no_check shows that only a truly empty text is forgiven: " " is not empty,
// so it fails.
TEST(Set, BadValueFailsAndChangesNothing) {
  struct Case {
    std::string key, text, want;
  };
  const Case cases[] = {
      {"chunk_size", "abc",
       "couldn't parse config item \"chunk_size\" = \"abc\" as fs.SizeSuffix: "
       "parsing \"abc\" as fs.SizeSuffix failed: bad suffix 'c'"},
      {"upload_concurrency", "1 2",
       "couldn't parse config item \"upload_concurrency\" = \"1 2\" as int: "
       "parsing \"1 2\" as int failed: unexpected \"2\" after the value"},
      {"no_check", " ", "couldn't parse config item \"no_check\" = \" \" as bool: no items parsed"},
  };
  for (const Case& c : cases) {
    // A new record for each case, so the untouched defaults can be checked every time. Endpoint
    // comes before each failing field in the table and Words after it, so storing values while
    // parsing would show up as a changed Endpoint.
    Record r;
    // Fields on both sides of the bad one are in the getter too.
    configmap::Simple in{{"endpoint", "changed"}, {"words", "changed"}, {c.key, c.text}};
    Error err = Set(in, &r);
    ASSERT_TRUE(err) << c.key;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(r.Endpoint, "start") << c.key;
    EXPECT_TRUE(r.Words.items.empty()) << c.key;
  }
}

// A table given explicitly, for a record without ZX_CONFIG_FIELDS.
TEST(Set, ExplicitTable) {
  struct Plain {
    int64_t Limit = 0;
  };
  // No key is passed, so "Limit" is converted to "limit", the key the getter holds.
  const Fields<Plain> fields = {MakeField("Limit", &Plain::Limit)};
  Plain p;
  ASSERT_FALSE(Set(configmap::Simple{{"limit", "99"}}, &p, fields));
  EXPECT_EQ(p.Limit, 99);
}

// The first argument matters only for its kind: a string takes the text with its blanks, whereas
// the int 0 makes "1 2" an error because a second item follows the number.
TEST(StringToInterface, TextUnchangedOtherKindsOneItem) {
  EXPECT_TRUE(*StringToInterface(std::string("x"), "  a b  ") == fs::OptionValue(std::string("  a b  ")));
  Result<fs::OptionValue> two = StringToInterface(0, "1 2");
  ASSERT_FALSE(two.ok());
  EXPECT_TRUE(two.error().Message().starts_with("parsing \"1 2\" as int failed"));
}

}  // namespace
}  // namespace zorvex::configstruct
