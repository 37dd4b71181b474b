// The registration: the option table as the command line and the help see it, and remotes made
// through remote strings and the layered settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/local/local.h"
#include "backend/local/test_util.h"
#include "fs/errors.h"
#include "fs/resolve.h"

namespace zorvex::backend::local {
namespace {

// Shared by the calls below; it is const and carries no state from one test to the next.
const Context ctx;

// Pins what users see of each option, row by row, so a renamed flag, a changed default or a moved
// short option fails here. The rows follow the order of the registered table, because both are
// walked with one index.
TEST(LocalRegisterTest, OptionTable) {
  fs::RegInfo* info = Register();
  // The static inside Register must give back the same object, not a second registration.
  EXPECT_EQ(Register(), info) << "registered twice";
  EXPECT_EQ(info->Name, "local");
  EXPECT_EQ(info->Description, "Local Disk");
  // The registration sets no Prefix, so this checks that it falls back to the backend's name.
  EXPECT_EQ(info->Prefix, "local");
  const struct {
    const char* key;
    const char* flag;
    const char* short_opt;
    bool advanced;
    const char* default_text;
    const char* type;
    const char* first_line;
  } want[] = {
      {"nounc", "local-nounc", "", false, "", "string", "Disable UNC (long path names) conversion on Windows"},
      {"copy_links", "copy-links", "L", true, "false", "bool", "Follow symlinks and copy the pointed to item."},
      {"links", "links", "l", true, "false", "bool",
       "Translate symlinks to/from regular files with a '.zorvexlink' extension"},
      {"skip_links", "skip-links", "", true, "false", "bool", "Don't warn about skipped symlinks."},
      {"no_unicode_normalization", "local-no-unicode-normalization", "", true, "false", "bool",
       "Don't apply unicode normalization to paths and filenames (Deprecated)"},
      {"no_check_updated", "local-no-check-updated", "", true, "false", "bool",
       "Don't check to see if the files change during upload"},
      {"one_file_system", "one-file-system", "x", true, "false", "bool",
       "Don't cross filesystem boundaries (unix/macOS only)."},
      {"case_sensitive", "local-case-sensitive", "", true, "false", "bool",
       "Force the filesystem to report itself as case sensitive."},
      {"case_insensitive", "local-case-insensitive", "", true, "false", "bool",
       "Force the filesystem to report itself as case insensitive"},
  };
  // An assertion that ends the test, since the loop uses one index for both tables and a shorter
  // Options would be read past its end.
  ASSERT_EQ(info->Options.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const fs::Option& o = info->Options[i];
    EXPECT_EQ(o.Name, want[i].key);
    // Underscores turn into hyphens, and the prefix is put in front unless the option has
    // NoPrefix: one_file_system gives one-file-system, case_sensitive gives local-case-sensitive.
    EXPECT_EQ(o.FlagName(info->Prefix), want[i].flag) << o.Name;
    EXPECT_EQ(o.ShortOpt, want[i].short_opt) << o.Name;
    EXPECT_EQ(o.Advanced, want[i].advanced) << o.Name;
    EXPECT_EQ(o.String(), want[i].default_text) << o.Name;
    EXPECT_EQ(o.Type(), want[i].type) << o.Name;
    // For help of a single line find returns npos, and substr then yields the whole text.
    EXPECT_EQ(o.Help.substr(0, o.Help.find('\n')), want[i].first_line) << o.Name;
  }
  ASSERT_EQ(info->Options[0].Examples.size(), 1u);
  EXPECT_EQ(info->Options[0].Examples[0].Value, "true");
  EXPECT_EQ(info->Options[0].Examples[0].Help, "Disables long file names");
  // Index 5 is no_check_updated, so this check depends on the table order too.
  EXPECT_NE(info->Options[5].Help.find("\"can't copy - source file is being updated\""), std::string::npos);
}

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // The last argument makes setenv overwrite a value that is already there. Only the pointer to
  // the name is kept, so the name must outlive the object; the callers pass literals.
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Follows settings from the environment to the finished Fs. Each set of variables lives in its own
// block, so it is unset before the next case begins.
TEST(LocalRegisterTest, RemoteStringsAndSettings) {
  // Harmless after the other test has run, as repeated calls return the first registration.
  Register();
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir / "file.txt", "x"));

  fs::NewFsResult bare = fs::NewFs(ctx, dir.path());
  ASSERT_FALSE(bare.err) << bare.err.Message();
  EXPECT_EQ(bare.fs->Name(), "local");
  EXPECT_EQ(bare.fs->Root(), dir.path());
  EXPECT_NE(std::dynamic_pointer_cast<Fs>(bare.fs), nullptr);

  // A path to a file gives both an error and a usable fs, rooted at the directory that holds the
  // file.
  fs::NewFsResult file = fs::NewFs(ctx, dir / "file.txt");
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  ASSERT_NE(file.fs, nullptr);
  EXPECT_EQ(file.fs->Root(), dir.path());

  {
    EnvVar follow("ZORVEX_LOCAL_COPY_LINKS", "true");
    EnvVar no_check("ZORVEX_LOCAL_NO_CHECK_UPDATED", "true");
    // The leading colon names the backend in the string itself, with no configured remote needed.
    fs::NewFsResult r = fs::NewFs(ctx, ":local:" + dir.path());
    ASSERT_FALSE(r.err) << r.err.Message();
    auto f = std::dynamic_pointer_cast<Fs>(r.fs);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->options().FollowSymlinks);
    EXPECT_TRUE(f->options().NoCheckUpdated);
    // Not set by either variable, so it must keep its default of false.
    EXPECT_FALSE(f->options().TranslateSymlinks);
  }
  {
    // Each value is valid alone; the refusal comes from the two together.
    EnvVar both_a("ZORVEX_LOCAL_COPY_LINKS", "true");
    EnvVar both_b("ZORVEX_LOCAL_LINKS", "true");
    EXPECT_EQ(fs::NewFs(ctx, dir.path()).err.Message(), "can't use -l/--links with -L/--copy-links");
  }
  {
    EnvVar bad("ZORVEX_LOCAL_LINKS", "maybe");
    fs::NewFsResult r = fs::NewFs(ctx, dir.path());
    // Unlike the file case above, a value that cannot be parsed leaves no fs at all.
    EXPECT_EQ(r.fs, nullptr);
    // rfind from position 0 can match only at the start, so this is a prefix test and the rest of
    // the message stays free to change.
    EXPECT_EQ(r.err.Message().rfind("couldn't parse config item \"links\" = \"maybe\" as bool", 0), 0u)
        << r.err.Message();
  }
}

}  // namespace
}  // namespace zorvex::backend::local
