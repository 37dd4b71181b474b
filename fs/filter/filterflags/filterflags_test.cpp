/*
 * Checks how command-line filter flags end up in one shared option record and how that record
 * becomes the active filter. The tests build a Parsed, which resets the record, registers the
 * flags and parses the arguments, and then read the result through FilterFlagsOpt(). Later cases
 * go on to Reload() and to the option block "filter", which work from the same record. Because it
 * is shared, building another Parsed discards what the previous one stored.
 */
#include "fs/filter/filterflags/filterflags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fs/rc/options.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::filterflags {
namespace {

using ::testing::ElementsAre;

struct Parsed {
  explicit Parsed(const std::vector<std::string>& args) {
    // The record outlives a single test, so it goes back to the defaults before the flags are
    // registered; otherwise rules from an earlier Parsed could show up in this one.
    FilterFlagsOpt() = filter::DefaultFilterOpt;
    AddFlags(&set);
    err = set.Parse(args);
  }
  flags::FlagSet set{"zorvex"};
  Error err;
};

TEST(FilterFlags, RepeatableFlagsKeepEachValueWhole) {
  // A comma does not split a value: "a,b" stays one exclude rule. --filter and -f feed the same
  // list, in command-line order.
  Parsed p({"--filter", "+ *.jpg", "-f", "- *", "--exclude", "a,b", "--include=x", "--files-from", "list.txt"});
  ASSERT_FALSE(p.err) << p.err.Message();
  const filter::Opt& o = FilterFlagsOpt();
  EXPECT_THAT(o.FilterRule, ElementsAre("+ *.jpg", "- *"));
  EXPECT_THAT(o.ExcludeRule, ElementsAre("a,b"));
  EXPECT_THAT(o.IncludeRule, ElementsAre("x"));
  EXPECT_THAT(o.FilesFrom, ElementsAre("list.txt"));
  EXPECT_TRUE(o.IncludeFrom.empty());
}

TEST(FilterFlags, ValueFlagsAndDefaults) {
  {
    Parsed p({});
    EXPECT_EQ(p.set.Lookup("min-size")->DefValue, "off");
    EXPECT_EQ(p.set.Lookup("max-age")->DefValue, "off");
    EXPECT_FALSE(FilterFlagsOpt().MinAge.IsSet());
  }
  Parsed p({"--min-size", "1k", "--max-size=2M", "--min-age", "1h", "--max-age", "2d", "--ignore-case",
            "--delete-excluded", "--exclude-if-present", ".ignore"});
  ASSERT_FALSE(p.err) << p.err.Message();
  const filter::Opt& o = FilterFlagsOpt();
  EXPECT_EQ(int64_t(o.MinSize), 1024);
  EXPECT_EQ(int64_t(o.MaxSize), 2 * 1024 * 1024);
  EXPECT_EQ(o.MinAge.String(), "1h0m0s");
  EXPECT_TRUE(o.MaxAge.IsSet());
  EXPECT_TRUE(o.IgnoreCase);
  EXPECT_TRUE(o.DeleteExcluded);
  EXPECT_EQ(o.ExcludeFile, ".ignore");

  Parsed bad({"--min-size", "huge"});
  EXPECT_THAT(bad.err.Message(), ::testing::StartsWith("invalid argument \"huge\" for \"--min-size\" flag: "));
}

// An environment default for a repeatable flag is replaced, not extended, by the command line.
TEST(FilterFlags, EnvironmentDefaultReplacedByCommandLine) {
  // Must be set before Parsed is built, and stays set for the second one too, so that the command
  // line has a default to replace.
  setenv("ZORVEX_EXCLUDE", "*.tmp", 1);
  {
    Parsed p({});
    EXPECT_THAT(FilterFlagsOpt().ExcludeRule, ElementsAre("*.tmp"));
  }
  Parsed p({"--exclude", "*.bak"});
  unsetenv("ZORVEX_EXCLUDE");
  EXPECT_THAT(FilterFlagsOpt().ExcludeRule, ElementsAre("*.bak"));
}

TEST(FilterFlags, ReloadReplacesTheActiveFilterOnlyOnSuccess) {
  Parsed p({"--exclude", "*.tmp"});
  ASSERT_FALSE(Reload());
  auto active = filter::ActiveFilter();
  EXPECT_FALSE(active->Include("a.tmp", 1, Time()));
  EXPECT_TRUE(active->Include("a.txt", 1, Time()));

  // This rule cannot be parsed, so Reload reports it and the filter taken above must still be the
  // active one.
  FilterFlagsOpt().FilterRule = {"bad rule"};
  EXPECT_EQ(Reload().Message(), "malformed rule \"bad rule\"");
  EXPECT_EQ(filter::ActiveFilter(), active);
}

// The option block "filter" shows the record and, through its reload function, rebuilds the filter.
TEST(FilterFlags, OptionBlock) {
  Parsed p({"--min-size", "1k"});
  auto block = rc::GetOptionBlock("filter");
  ASSERT_NE(block, nullptr);
  rc::Value v = block->Get();
  EXPECT_EQ(v["MinSize"], 1024);
  EXPECT_TRUE(v["ExcludeRule"].is_null());
  // Only IncludeRule is named, so MinSize keeps its 1024: small.jpg passes the include rule but is
  // refused for its 10 bytes.
  ASSERT_FALSE(block->Set(jsonw::ParseOrdered(R"({"IncludeRule": ["*.jpg"]})").value()));
  auto reload = rc::GetOptionReload("filter");
  ASSERT_TRUE(reload);
  ASSERT_FALSE(reload());
  EXPECT_TRUE(filter::ActiveFilter()->Include("x.jpg", 2048, Time()));
  EXPECT_FALSE(filter::ActiveFilter()->Include("x.png", 2048, Time()));
  EXPECT_FALSE(filter::ActiveFilter()->Include("small.jpg", 10, Time()));
}

}  // namespace
}  // namespace zorvex::filterflags
