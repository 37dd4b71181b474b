/*
 * Checks backend lookup against the process-wide registry and option behaviour mostly on local
 * Option objects. Registered records stay for the rest of the process, so each test that registers
 * uses names of its own and assumes nothing about the total number of backends. The option tests
 * follow a value from its default through Set or flag parsing to its printed and JSON forms,
 * including the masking of credentials.
 */
#include "fs/registry.h"

#include <gtest/gtest.h>

#include "lib/flags/flag_set.h"

namespace zorvex::fs {
namespace {

// Fills the constructor field of the registered backends; the tests look records up but never call
// it.
NewFsResult NoRemote(const Context&, const std::string&, const std::string&, const configmap::MapperPtr&) {
  return {nullptr, errors::New("not made in this test")};
}

TEST(Registry, FindByNamePrefixOrNameWithoutBlanks) {
  RegInfo* gcs = Register(
      {.Name = "google cloud storage", .Description = "Google Cloud Storage", .Prefix = "gcs", .NewFs = NoRemote});
  EXPECT_EQ(gcs->Prefix, "gcs");
  EXPECT_EQ(gcs->FileName(), "googlecloudstorage");
  // One spelling for each comparison in Find: the Name, the Prefix and the Name without blanks.
  for (const char* name : {"google cloud storage", "gcs", "googlecloudstorage"}) {
    Result<RegInfo*> found = Find(name);
    ASSERT_TRUE(found.ok()) << name;
    EXPECT_EQ(*found, gcs) << name;
  }
  // Blanks are removed from the stored Name only, not from the text asked for, so the doubled
  // blank fails. The empty text fails too, since Register replaces an empty Prefix with the Name.
  for (const char* name : {"Google Cloud Storage", "GCS", "google  cloud storage", ""}) {
    Result<RegInfo*> found = Find(name);
    ASSERT_FALSE(found.ok()) << name;
    EXPECT_EQ(found.error().Message(), "didn't find backend called " + gofmt::Quote(name));
  }
}

TEST(Registry, KeepsOrderAndFillsPrefix) {
  RegInfo* first = Register({.Name = "order test one", .NewFs = NoRemote});
  // A later backend whose prefix equals an earlier name does not shadow it.
  RegInfo* second = Register({.Name = "order test two", .Prefix = "order test one", .NewFs = NoRemote});
  EXPECT_EQ(first->Prefix, "order test one");
  EXPECT_EQ(*Find("order test one"), first);
  EXPECT_EQ(*Find("ordertesttwo"), second);
  std::vector<RegInfo*> all = BackendRegistry();
  auto a = std::find(all.begin(), all.end(), first);
  auto b = std::find(all.begin(), all.end(), second);
  ASSERT_NE(a, all.end());
  // Compares the two positions with each other, as other tests may have registered backends
  // earlier in the same process.
  EXPECT_EQ(b, a + 1);
}

TEST(RegistryDeathTest, MustFindEndsTheProcess) {
  // The statement runs in a child process, so its exit does not end the test program; the text is
  // matched against the child's standard error.
  EXPECT_EXIT(MustFind("no such backend"), testing::ExitedWithCode(1),
              "Failed to find remote: didn't find backend called \"no such backend\"");
}

TEST(Option, ValueTypeStringAndSet) {
  Option o{.Name = "chunk_size", .Default = SizeSuffix(8 * mebi)};
  EXPECT_EQ(o.String(), "8M");
  EXPECT_EQ(o.Type(), "SizeSuffix");
  EXPECT_FALSE(o.Value.has_value());

  // An Error converts to true on failure, so ASSERT_FALSE here means that Set succeeded.
  ASSERT_FALSE(o.Set("16M"));
  ASSERT_TRUE(o.Value.has_value());
  EXPECT_EQ(std::get<SizeSuffix>(*o.Value).value(), 16 * mebi);
  EXPECT_EQ(o.String(), "16M");
  // Set writes only Value; the default stays at 8 MiB and remains available after an override.
  EXPECT_EQ(std::get<SizeSuffix>(o.Default).value(), 8 * mebi);

  // A bad value leaves the earlier one in place.
  Error err = o.Set("lots");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "parsing \"lots\" as fs.SizeSuffix failed: bad suffix 's'");
  EXPECT_EQ(o.String(), "16M");

  // Without a Default the option holds the empty text, which makes its kind string; Set then keeps
  // the blanks at both ends.
  Option text{.Name = "endpoint"};
  EXPECT_EQ(text.Type(), "string");
  ASSERT_FALSE(text.Set("  keep blanks "));
  EXPECT_EQ(text.String(), "  keep blanks ");
}

TEST(Option, FlagAndEnvironmentNames) {
  Option o{.Name = "max_age"};
  EXPECT_EQ(o.FlagName("cache"), "cache-max-age");
  EXPECT_EQ(o.EnvVarName("cache"), "ZORVEX_CACHE_MAX_AGE");
  o.NoPrefix = true;
  EXPECT_EQ(o.FlagName("cache"), "max-age");
  // NoPrefix shortens only the flag; the environment variable keeps the backend prefix.
  EXPECT_EQ(o.EnvVarName("cache"), "ZORVEX_CACHE_MAX_AGE");
  Option s3{.Name = "chunk_size"};
  EXPECT_EQ(s3.FlagName("s3"), "s3-chunk-size");
  EXPECT_EQ(s3.EnvVarName("s3"), "ZORVEX_S3_CHUNK_SIZE");
}

// The command line binds an option directly as a flag's value.
TEST(Option, WorksAsAFlagValue) {
  Option o{.Name = "chunk_size", .Help = "Chunk size.\nMore text.", .Default = SizeSuffix(5 * mebi)};
  flags::FlagSet set("test");
  // The flag writes through this pointer, so the option must outlive the flag set's use of it.
  // DefValue is the printed default, "5M".
  flags::Flag* flag = set.VarPF(&o, o.FlagName("s3"), "", "Chunk size.");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefValue, "5M");
  ASSERT_FALSE(set.Parse({"--s3-chunk-size", "1G"}));
  EXPECT_EQ(std::get<SizeSuffix>(*o.Value).value(), gibi);

  Error err = set.Parse({"--s3-chunk-size=what"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("parsing \"what\" as fs.SizeSuffix failed"), std::string::npos) << err.Message();
  // The failed second parse leaves the 1 GiB from the first one in place.
  EXPECT_EQ(std::get<SizeSuffix>(*o.Value).value(), gibi);
}

TEST(Option, JSON) {
  Option bare{.Name = "endpoint", .Help = "Endpoint."};
  EXPECT_EQ(*bare.MarshalJSON(),
            R"({"Name":"endpoint","Help":"Endpoint.","Provider":"","Default":"","Value":null,"ShortOpt":"",)"
            R"("Hide":0,"Required":false,"IsPassword":false,"NoPrefix":false,"Advanced":false,)"
            R"("DefaultStr":"","ValueStr":"","Type":"string"})");

  Option full{.Name = "chunk_size",
              .Help = "Size.",
              .Provider = "AWS",
              .Default = SizeSuffix(mebi),
              .Examples = {{.Value = "1M", .Help = "one"}},
              .ShortOpt = "c",
              .Hide = OptionHideBoth,
              .Required = true,
              .NoPrefix = true,
              .Advanced = true};
  ASSERT_FALSE(full.Set("2M"));
  // Default and Value are byte counts (1048576 and 2097152), while DefaultStr and ValueStr are the
  // printed "1M" and "2M". Hide is 3 because both bits, 1 and 2, are set. Examples appears between
  // Value and ShortOpt, and is left out of the bare option above.
  EXPECT_EQ(*full.MarshalJSON(),
            R"({"Name":"chunk_size","Help":"Size.","Provider":"AWS","Default":1048576,"Value":2097152,)"
            R"("Examples":[{"Value":"1M","Help":"one","Provider":""}],"ShortOpt":"c","Hide":3,"Required":true,)"
            R"("IsPassword":false,"NoPrefix":true,"Advanced":true,"DefaultStr":"1M","ValueStr":"2M",)"
            R"("Type":"SizeSuffix"})");

  // A credential set on the command line never shows: config/providers and the JSON provider list
  // print these records.
  struct Case {
    bool password, secret;
    std::optional<std::string> value;
    std::string want_value, want_str;
  };
  // Either mark alone masks the value. The third and fourth rows differ only in being set: an
  // empty credential gives "" and an unset one null, though both print an empty ValueStr.
  const Case cases[] = {
      {true, false, "obscured-pass", R"("***")", "***"},
      {false, true, "account-key", R"("***")", "***"},
      {false, true, "", R"("")", ""},
      {false, true, std::nullopt, "null", ""},
      {false, false, "visible", R"("visible")", "visible"},
  };
  for (const Case& c : cases) {
    Option o{.Name = "key", .IsPassword = c.password, .IsSecret = c.secret};
    // Set is skipped for an absent value, because even setting the empty text would make Value
    // present.
    if (c.value) {
      ASSERT_FALSE(o.Set(*c.value));
    }
    const std::string j = *o.MarshalJSON();
    EXPECT_NE(j.find(R"("Value":)" + c.want_value + ","), std::string::npos) << j;
    EXPECT_NE(j.find(R"("ValueStr":")" + c.want_str + "\""), std::string::npos) << j;
    // Searches the whole JSON, so a credential showing up in any other field fails too. Empty
    // values are excluded because an empty string is found in every text.
    if (c.value && !c.value->empty() && (c.password || c.secret)) {
      EXPECT_EQ(j.find(*c.value), std::string::npos) << j;
    }
  }

  RegInfo info{.Name = "x", .Description = "X", .Prefix = "x", .Options = {bare}};
  EXPECT_TRUE(
      info.MarshalJSON()->starts_with(R"({"Name":"x","Description":"X","Prefix":"x","Options":[{"Name":"endpoint")"));
}

TEST(OptionExamples, SortByHelpInByteOrder) {
  // In byte order 'A' (0x41) comes before 'a' (0x61) and 'b' (0x62), so the values 1, 2, 3 end up
  // as 2, 3, 1. Sorting by Value would have left them unchanged.
  OptionExamples e = {{.Value = "1", .Help = "b"}, {.Value = "2", .Help = "A"}, {.Value = "3", .Help = "a"}};
  EXPECT_EQ(e.Len(), 3);
  EXPECT_TRUE(e.Less(1, 0));
  e.Sort();
  EXPECT_EQ(e[0].Help + e[1].Help + e[2].Help, "Aab");
  EXPECT_EQ(e[0].Value + e[1].Value + e[2].Value, "231");
  e.Swap(0, 2);
  EXPECT_EQ(e[0].Help, "b");
}

}  // namespace
}  // namespace zorvex::fs
