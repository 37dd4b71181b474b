/*
 * Pins the exact text of the backend help pages, since the same layout feeds the generated
 * documentation. Most tests call the functions that return strings, with either real backends or a
 * hand-made RegInfo, and compare whole pages, so a changed blank line or indent fails them. The
 * last test goes through the printing functions instead, capturing standard output and checking
 * how a backend is looked up. It adds its own backend to the process-wide registry, while the list
 * test passes an explicit vector and so doesn't depend on what is registered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/alias/alias.h"
#include "backend/local/local.h"
#include "backend/union/union.h"
#include "cmd/cmd_internal.h"
#include "fs/registry.h"
#include "fs/sizesuffix.h"

namespace zorvex::cmd {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// The list keeps the order of the vector and doesn't sort. Names are padded to 12 columns plus one
// blank, so "alias" is followed by eight blanks.
TEST(BackendHelp, ListOfBackends) {
  std::vector<fs::RegInfo*> backends = {backend::alias::Register(), backend::local::Register(),
                                        backend::union_::Register()};
  EXPECT_EQ(backendsHelp(backends),
            "All zorvex backends:\n"
            "\n"
            "  alias        Alias for an existing remote\n"
            "  local        Local Disk\n"
            "  union        Union merges the contents of several remotes\n"
            "\n"
            "To see more info about a particular backend use:\n"
            "  zorvex help backend <name>\n");
}

// An empty option group writes nothing, not even its heading, so these pages end after the
// standard section. Quotes inside a help text are printed as they are; only string values go
// through quoting.
TEST(BackendHelp, WrappingBackendsHaveOnlyStandardOptions) {
  EXPECT_EQ(backendHelp(*backend::alias::Register()),
            "### Standard Options\n"
            "\n"
            "Here are the standard options specific to alias (Alias for an existing remote).\n"
            "\n"
            "#### --alias-remote\n"
            "\n"
            "Remote or path to alias.\n"
            "Can be \"myremote:path/to/dir\", \"myremote:bucket\", \"myremote:\" or \"/local/path\".\n"
            "\n"
            "- Config:      remote\n"
            "- Env Var:     ZORVEX_ALIAS_REMOTE\n"
            "- Type:        string\n"
            "- Default:     \"\"\n"
            "\n");
  EXPECT_EQ(backendHelp(*backend::union_::Register()),
            "### Standard Options\n"
            "\n"
            "Here are the standard options specific to union (Union merges the contents of several remotes).\n"
            "\n"
            "#### --union-remotes\n"
            "\n"
            "List of space separated remotes.\n"
            "Can be 'remotea:test/dir remoteb:', '\"remotea:test/space dir\" remoteb:', etc.\n"
            "The last remote is used to write to.\n"
            "\n"
            "- Config:      remotes\n"
            "- Env Var:     ZORVEX_UNION_REMOTES\n"
            "- Type:        string\n"
            "- Default:     \"\"\n"
            "\n");
}

// Both sections; flags without the prefix keep it in their environment variable.
TEST(BackendHelp, LocalBackend) {
  // Builds the expected section of one advanced bool option. Flag and key are separate arguments
  // because the flag may lack the backend prefix: "copy-links" goes with the key copy_links and
  // the variable ZORVEX_LOCAL_COPY_LINKS.
  auto entry = [](const std::string& flag, const std::string& help, const std::string& key, const std::string& env) {
    return "#### --" + flag + "\n\n" + help + "\n\n- Config:      " + key + "\n- Env Var:     " + env +
           "\n- Type:        bool\n- Default:     false\n\n";
  };
  // The closing paragraph shared by the help of the two case options at the end of the page.
  const std::string normally =
      "Normally the local backend declares itself as case insensitive on\n"
      "Windows/macOS and case sensitive for everything else. Use this flag\n"
      "to override the default choice.";
  // The string option's empty default appears as "" while the bool defaults are a bare false,
  // because only strings are quoted. The example's help is indented one level below its value, and
  // the usual blank line still ends the entry.
  EXPECT_EQ(
      backendHelp(*backend::local::Register()),
      "### Standard Options\n"
      "\n"
      "Here are the standard options specific to local (Local Disk).\n"
      "\n"
      "#### --local-nounc\n"
      "\n"
      "Disable UNC (long path names) conversion on Windows\n"
      "\n"
      "- Config:      nounc\n"
      "- Env Var:     ZORVEX_LOCAL_NOUNC\n"
      "- Type:        string\n"
      "- Default:     \"\"\n"
      "- Examples:\n"
      "    - \"true\"\n"
      "        - Disables long file names\n"
      "\n"
      "### Advanced Options\n"
      "\n"
      "Here are the advanced options specific to local (Local Disk).\n"
      "\n" +
          entry("copy-links", "Follow symlinks and copy the pointed to item.", "copy_links",
                "ZORVEX_LOCAL_COPY_LINKS") +
          entry("links", "Translate symlinks to/from regular files with a '.zorvexlink' extension", "links",
                "ZORVEX_LOCAL_LINKS") +
          entry("skip-links",
                "Don't warn about skipped symlinks.\n"
                "This flag disables warning messages on skipped symlinks or junction\n"
                "points, as you explicitly acknowledge that they should be skipped.",
                "skip_links", "ZORVEX_LOCAL_SKIP_LINKS") +
          entry("local-no-unicode-normalization",
                "Don't apply unicode normalization to paths and filenames (Deprecated)\n"
                "\n"
                "This flag is deprecated now. Names are no longer normalized when they\n"
                "are read; the sync routine compares them with unicode normalization\n"
                "instead.",
                "no_unicode_normalization", "ZORVEX_LOCAL_NO_UNICODE_NORMALIZATION") +
          entry("local-no-check-updated",
                "Don't check to see if the files change during upload\n"
                "\n"
                "Normally the size and modification time of files are checked while\n"
                "they are being uploaded, and the upload aborts with a message which\n"
                "starts \"can't copy - source file is being updated\" if the file\n"
                "changes during upload.\n"
                "\n"
                "However on some file systems (GlusterFS for example) this check may\n"
                "fail, so it can be disabled with this flag.",
                "no_check_updated", "ZORVEX_LOCAL_NO_CHECK_UPDATED") +
          entry("one-file-system", "Don't cross filesystem boundaries (unix/macOS only).", "one_file_system",
                "ZORVEX_LOCAL_ONE_FILE_SYSTEM") +
          entry("local-case-sensitive", "Force the filesystem to report itself as case sensitive.\n\n" + normally,
                "case_sensitive", "ZORVEX_LOCAL_CASE_SENSITIVE") +
          entry("local-case-insensitive", "Force the filesystem to report itself as case insensitive\n\n" + normally,
                "case_insensitive", "ZORVEX_LOCAL_CASE_INSENSITIVE"));
}

// Only advanced options; a repeated name documented once from its first option; the current value
// over the default; defaults of several kinds; examples with several help lines; options hidden
// from the command line left out.
TEST(BackendHelp, OptionDetails) {
  // Each option covers one rule. The second region is dropped because its name was already seen,
  // even though its provider differs. checkpoint and marker are hidden from the command line;
  // marker is also the only option not marked advanced, so the page has no standard section. tag
  // and depth set both a default and a value, and the value must be shown: 7, not 5.
  fs::RegInfo info{
      .Name = "test back",
      .Description = "Tests",
      .Prefix = "tb",
      .Options =
          {
              {.Name = "region",
               .Help = "Region to use.",
               .Provider = "One",
               .Examples = {{.Value = "eu", .Help = "Europe\nFrankfurt"}, {.Value = "us", .Help = "America\n"}},
               .Advanced = true},
              {.Name = "region", .Help = "Region of the other provider.", .Provider = "Two", .Advanced = true},
              {.Name = "chunk_size", .Help = "Chunk size.", .Default = fs::SizeSuffix(5 << 20), .Advanced = true},
              {.Name = "checkpoint", .Help = "Internal state.", .Hide = fs::OptionHideBoth, .Advanced = true},
              {.Name = "marker", .Help = "Not a flag.", .Hide = fs::OptionHideCommandLine},
              {.Name = "tag", .Help = "Tag.", .Default = std::string("say \"hi\"\\\t"), .Value = std::string("x\x01"),
               .NoPrefix = true, .Advanced = true},
              {.Name = "depth", .Help = "Depth.", .Default = 5, .Value = 7, .Advanced = true},
          },
  };
  // The heading uses the full name "test back", while flags and variables use the prefix tb.
  // "America\n" gives one help line, since a final line feed starts no new one, whereas
  // "Europe\nFrankfurt" gives two. The size 5 << 20 is 5242880 bytes, printed as 5M. tag loses the
  // prefix in its flag but keeps it in ZORVEX_TB_TAG, and its control character is printed as the
  // escape \x01.
  EXPECT_EQ(backendHelp(info),
            "### Advanced Options\n"
            "\n"
            "Here are the advanced options specific to test back (Tests).\n"
            "\n"
            "#### --tb-region\n"
            "\n"
            "Region to use.\n"
            "\n"
            "- Config:      region\n"
            "- Env Var:     ZORVEX_TB_REGION\n"
            "- Type:        string\n"
            "- Default:     \"\"\n"
            "- Examples:\n"
            "    - \"eu\"\n"
            "        - Europe\n"
            "        - Frankfurt\n"
            "    - \"us\"\n"
            "        - America\n"
            "\n"
            "#### --tb-chunk-size\n"
            "\n"
            "Chunk size.\n"
            "\n"
            "- Config:      chunk_size\n"
            "- Env Var:     ZORVEX_TB_CHUNK_SIZE\n"
            "- Type:        SizeSuffix\n"
            "- Default:     5M\n"
            "\n"
            "#### --tag\n"
            "\n"
            "Tag.\n"
            "\n"
            "- Config:      tag\n"
            "- Env Var:     ZORVEX_TB_TAG\n"
            "- Type:        string\n"
            "- Default:     \"x\\x01\"\n"
            "\n"
            "#### --tb-depth\n"
            "\n"
            "Depth.\n"
            "\n"
            "- Config:      depth\n"
            "- Env Var:     ZORVEX_TB_DEPTH\n"
            "- Type:        int\n"
            "- Default:     7\n"
            "\n");
  // With no option left to document the page is an empty string, with no heading. That holds for a
  // backend without options and for one whose only option is hidden.
  EXPECT_EQ(backendHelp(fs::RegInfo{.Name = "empty", .Prefix = "empty"}), "");
  EXPECT_EQ(backendHelp(fs::RegInfo{.Name = "hidden", .Prefix = "hidden", .Options = {{.Name = "state", .Hide = fs::OptionHideBoth}}}), "");
}

// Strings are quoted with escapes for quotes, backslashes, line feeds and the unprintable byte
// 0x7f, while printable non-ASCII letters stay as they are. Other kinds are printed bare, so 8 <<
// 20 gives 8M without quotes.
TEST(BackendHelp, QuoteString) {
  struct Case {
    fs::OptionValue value;
    std::string want;
  } cases[] = {
      {std::string(), "\"\""},
      {std::string("say \"hi\"\\\n\x7f"), "\"say \\\"hi\\\"\\\\\\n\\x7f\""},
      {std::string("ünï"), "\"ünï\""},
      {false, "false"},
      {true, "true"},
      {fs::SizeSuffix(8 << 20), "8M"},
      {int64_t{-1}, "-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteString(c.value), c.want) << c.want;
}

// The help commands write to standard output; the lookup takes the name, the prefix or the name
// without blanks.
TEST(BackendHelp, ShowBackendFindsByNamePrefixOrNameWithoutBlanks) {
  // Registration is process-wide and lasts beyond this test, so the static keeps it to one call
  // even if the test body is repeated in the same process.
  static fs::RegInfo* info = fs::Register({
      .Name = "help test",
      .Description = "For the help tests",
      .Prefix = "ht",
      .Options = {{.Name = "mode", .Help = "Mode.", .Default = false}},
  });
  const std::string want = backendHelp(*info);
  // The expected page comes from backendHelp itself, so the comparisons below check lookup and
  // output, not layout. This guards against an empty page, which would let them pass without
  // proving much.
  ASSERT_THAT(want, HasSubstr("#### --ht-mode\n"));
  for (const char* name : {"help test", "ht", "helptest"}) {
    ::testing::internal::CaptureStdout();
    // Each lookup has its own capture, because the captured text must be that one page and nothing
    // else.
    showBackend(name);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), want) << name;
  }
  ::testing::internal::CaptureStdout();
  showBackends();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), backendsHelp(fs::BackendRegistry()));
  // The leading line feed ties the match to the start of a line. The prefix ht is listed, not the
  // name "help test".
  EXPECT_THAT(backendsHelp(fs::BackendRegistry()), HasSubstr("\n  ht           For the help tests\n"));

  // In this style the child process runs the test binary again and repeats the test up to the
  // death statement, so the backend above is registered there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name differs from the registered one only in its capitals, which shows that the lookup is
  // case sensitive. A failed lookup ends the process with status 1, hence the exit test, which
  // matches the message on standard error.
  EXPECT_EXIT(showBackend("Help Test"), ExitedWithCode(1), HasSubstr("didn't find backend called \"Help Test\"\n"));
}

}  // namespace
}  // namespace zorvex::cmd
