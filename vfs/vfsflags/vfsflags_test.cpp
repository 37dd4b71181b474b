/*
 * Checks the octal mode value, the flags' defaults and parsed values, and the option block "vfs".
 * The FileMode test edits local integers, while the others share the process-wide record: Parsed
 * resets it, registers the flags and parses, in that order, and the test then reads the flags'
 * default texts or the record itself. Two tests also make a VFS over an in-memory remote, to see
 * which values its own copy holds.
 */
#include "vfs/vfsflags/vfsflags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "fs/fstest/memfs/memfs.h"
#include "fs/rc/options.h"
#include "vfs/vfs.h"

namespace zorvex::vfs::vfsflags {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The reset must come before AddFlags, which takes each field's current value as the flag's
// default: values parsed by an earlier test would otherwise show up as defaults.
struct Parsed {
  explicit Parsed(const std::vector<std::string>& args) {
    VFSFlagsOpt() = DefaultOpt;
    AddFlags(&set);
    err = set.Parse(args);
  }
  flags::FlagSet set{"zorvex"};
  // Kept rather than asserted here, because some tests expect the parse to fail.
  Error err;
};

TEST(FileMode, ParsesOctalAndPrintsWithLeadingZero) {
  struct Case {
    std::string in;
    uint32_t want;     // when ok
    std::string err;   // expected message, empty for success
  } cases[] = {
      {"755", 0755, ""},
      {"0755", 0755, ""},
      {"0", 0, ""},
      {"0689", 0, "Bad FileMode - must be octal digits: strconv.ParseInt: parsing \"0689\": invalid syntax"},
      {"", 0, "Bad FileMode - must be octal digits: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"rwx", 0, "Bad FileMode - must be octal digits: strconv.ParseInt: parsing \"rwx\": invalid syntax"},
      {"7777777777777777777777", 0,
       "Bad FileMode - must be octal digits: strconv.ParseInt: parsing \"7777777777777777777777\": value out of "
       "range"},
  };
  // The refused numbers fail as a whole: "0689" does not yield the 6 before its first bad digit,
  // and 22 sevens need 66 bits, more than a 64-bit integer holds.
  for (const Case& c : cases) {
    // None of the accepted inputs gives 0123, so both a missing store and an unwanted one show.
    uint32_t mode = 0123;
    FileMode fm(&mode);
    Error err = fm.Set(c.in);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(mode, c.want) << c.in;
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.in;
      EXPECT_EQ(mode, 0123u) << c.in << ": a refused value leaves the mode as it was";
    }
  }
  uint32_t m = 0777;
  EXPECT_EQ(FileMode(&m).String(), "0777");
  m = 5;
  // The 5 is padded with spaces to three characters, "  5", and the 0 goes in front of that.
  EXPECT_EQ(FileMode(&m).String(), "0  5");
  EXPECT_EQ(FileMode(&m).Type(), "FileMode");
}

TEST(VFSFlags, DefaultsAndProcessIdentity) {
  Parsed p({});
  ASSERT_FALSE(p.err) << p.err.Message();
  const Options& o = VFSFlagsOpt();
  EXPECT_EQ(p.set.Lookup("dir-perms")->DefValue, "0777");
  EXPECT_EQ(p.set.Lookup("file-perms")->DefValue, "0666");
  EXPECT_EQ(p.set.Lookup("vfs-cache-mode")->DefValue, "off");
  EXPECT_EQ(p.set.Lookup("vfs-read-chunk-size")->DefValue, "128M");
  EXPECT_EQ(p.set.Lookup("vfs-read-chunk-size-limit")->DefValue, "off");
  EXPECT_EQ(p.set.Lookup("dir-cache-time")->DefValue, "5m0s");
  // The mask can only be read by replacing it, so the next call puts it back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Holds as long as ZORVEX_UMASK does not give another mask in the environment.
  EXPECT_EQ(o.Umask, static_cast<int>(mask));
  EXPECT_EQ(o.UID, static_cast<uint32_t>(::geteuid()));
  EXPECT_EQ(o.GID, static_cast<uint32_t>(::getegid()));
  EXPECT_EQ(p.set.Lookup("uid")->DefValue, std::to_string(::geteuid()));
}

TEST(VFSFlags, ValuesFromTheCommandLine) {
  Parsed p({"--vfs-cache-mode", "full", "--dir-perms", "755", "--file-perms=0644", "--umask", "0",
            "--vfs-cache-max-size", "off", "--vfs-read-chunk-size-limit", "1G", "--dir-cache-time", "1h30m",
            "--read-only", "--uid", "7"});
  ASSERT_FALSE(p.err) << p.err.Message();
  const Options& o = VFSFlagsOpt();
  EXPECT_EQ(o.CacheMode, CacheModeFull);
  EXPECT_EQ(o.DirPerms, 0755u);
  EXPECT_EQ(o.FilePerms, 0644u);
  // AddFlags has already stored the process's mask here, and the later parse replaces it.
  EXPECT_EQ(o.Umask, 0);
  EXPECT_EQ(o.CacheMaxSize.value(), -1);
  EXPECT_EQ(o.ChunkSizeLimit.value(), 1024LL * 1024 * 1024);
  // 1h30m is 60 + 30 minutes.
  EXPECT_EQ(o.DirCacheTime, minutes(90));
  EXPECT_TRUE(o.ReadOnly);
  EXPECT_EQ(o.UID, 7u);

  // A umask of 0 removes nothing; a VFS adds only the directory bit.
  auto v = vfs::New(memfs::New(), &o);
  EXPECT_EQ(v->Opt.DirPerms, 0755u | ModeDir);
  EXPECT_EQ(v->Opt.FilePerms, 0644u);
}

TEST(VFSFlags, BadValuesAreRefusedWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--vfs-cache-mode", "FULL"}, "Unknown cache mode level \"FULL\""},
      {{"--dir-perms", "0689"}, "Bad FileMode - must be octal digits"},
      {{"--file-perms", "u+rw"}, "Bad FileMode - must be octal digits"},
  };
  for (const Case& c : cases) {
    Parsed p(c.args);
    ASSERT_TRUE(p.err) << c.args[0];
    // Only the value's own part of the message is matched, whatever the flag set puts around it.
    EXPECT_THAT(p.err.Message(), ::testing::HasSubstr(c.want)) << c.args[0];
  }
  EXPECT_EQ(VFSFlagsOpt().CacheMode, CacheModeOff);
}

TEST(VFSFlags, OptionBlockChangesReachOnlyLaterVFSs) {
  Parsed p({});
  ASSERT_FALSE(p.err);
  auto block = rc::GetOptionBlock("vfs");
  ASSERT_NE(block, nullptr);
  rc::Value got = block->Get();
  // Five minutes are 300 seconds of 1,000,000,000 ns each.
  EXPECT_EQ(got["DirCacheTime"].get<int64_t>(), 300'000'000'000);
  EXPECT_EQ(got["ChunkSizeLimit"].get<int64_t>(), -1);
  EXPECT_EQ(got["CacheMode"].get<int64_t>(), 0);

  auto f = memfs::New();
  // Made before the change, so its copy of the record keeps the five minutes.
  auto before = vfs::New(f, &VFSFlagsOpt());
  rc::Value change = rc::Value::object();
  change["DirCacheTime"] = 1'000'000'000;
  change["CacheMode"] = 2;
  ASSERT_FALSE(block->Set(change));
  EXPECT_EQ(VFSFlagsOpt().DirCacheTime, seconds(1));
  EXPECT_EQ(VFSFlagsOpt().CacheMode, CacheModeWrites);
  auto after = vfs::New(f, &VFSFlagsOpt());
  EXPECT_EQ(before->Opt.DirCacheTime, minutes(5));
  EXPECT_EQ(after->Opt.DirCacheTime, seconds(1));
  // The record outlives the test, so the changed values are taken out again.
  VFSFlagsOpt() = DefaultOpt;
}

}  // namespace
}  // namespace zorvex::vfs::vfsflags
