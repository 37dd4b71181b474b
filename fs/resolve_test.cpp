#include "fs/resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "fs/config/configstruct/configstruct.h"
#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/log.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::fs {
namespace {

using membackend::ScopedConfigFile;
using membackend::ScopedEnv;

// An object-store-like backend whose constructor reads its options record and keeps it for the
// test to look at.
struct StoreOptions {
  // Starts at zero. The 5M default belongs to the registered option, so a zero after construction
  // shows that no size was read into the record.
  SizeSuffix ChunkSize;
  std::string Endpoint;
  int UploadConcurrency = 0;
  // UploadConcurrency gives no key of its own and is filled from the option upload_concurrency, so
  // renaming the member would break that link.
  ZX_CONFIG_FIELDS(StoreOptions, ZX_FIELD(ChunkSize, "chunk_size"), ZX_FIELD(Endpoint, "endpoint"),
                   ZX_FIELD(UploadConcurrency));
};

// What the store constructor last received. Every successful construction overwrites it, so a test
// reads it before making the next remote.
struct Made {
  std::string name, root;
  StoreOptions options;
  configmap::MapperPtr map;
};
// The constructor lambda captures nothing, so a static reached through a function is how its
// arguments get back to the test.
Made& LastMade() {
  static Made made;
  return made;
}

// The stand-in local backend: what it was called with, and an error to fail with.
struct LocalCalls {
  int calls = 0;
  std::string name, root;
  // While this is set, the local constructor still records the call, then returns this error with
  // a null remote.
  Error fail;
};
LocalCalls& Local() {
  static LocalCalls l;
  return l;
}

// Registers on the first call; later calls return the same pointer. Tests set and reset flag
// values through it, and the settings map made from it sees those changes.
RegInfo* StoreBackend() {
  static RegInfo* info = Register({
      .Name = "s3",
      .Description = "Stand-in object store",
      .NewFs = [](const Context&, const std::string& name, const std::string& root,
                  const configmap::MapperPtr& m) -> NewFsResult {
        StoreOptions opt;
        // A value that does not parse ends construction here, before LastMade changes.
        if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
        LastMade() = {name, root, opt, m};
        return memfs::NewFs({.name = name, .root = root});
      },
      .Options = {{.Name = "chunk_size", .Default = SizeSuffix(5 * mebi)},
                  {.Name = "endpoint"},
                  {.Name = "upload_concurrency", .Default = 4}},
  });
  return info;
}

void RegisterTestBackends() {
  // SetUp runs before every test but the registry lasts for the whole process, so without the flag
  // each test would register the backends again.
  static std::once_flag once;
  std::call_once(once, [] {
    membackend::Register();
    StoreBackend();
    Register({.Name = "local",
              .Description = "Stand-in local disk",
              .NewFs = [](const Context&, const std::string& name, const std::string& root,
                          const configmap::MapperPtr&) -> NewFsResult {
                // The arguments are stored before the error check, so a test can inspect the name
                // and root of a failed construction too.
                LocalCalls& l = Local();
                l.calls++;
                l.name = name;
                l.root = root;
                if (l.fail) return {nullptr, l.fail};
                return memfs::NewFs({.name = name, .root = root});
              }});
  });
}

class Resolve : public testing::Test {
 protected:
  void SetUp() override {
    RegisterTestBackends();
    Local() = {};
    LastMade() = {};
    membackend::Reset();
    // A flag value is the first layer. One left behind would hide the environment, the file and
    // the default from the next test.
    for (Option& o : StoreBackend()->Options) o.Value.reset();
  }
  // Also covers a test that a fatal assertion ends between setting a flag and its own reset.
  void TearDown() override {
    for (Option& o : StoreBackend()->Options) o.Value.reset();
  }
  Context ctx_;
};

TEST_F(Resolve, ParseRemoteFindsTheBackend) {
  ScopedConfigFile file({{"mys3", {{"type", "s3"}}}, {"notype", {{"type", ""}, {"x", "y"}}}});
  ScopedEnv foo("ZORVEX_CONFIG_FOO_TYPE", "local");
  struct Case {
    std::string in, backend, name, path;
  };
  // The colon in "/home/user/x:y" does not end a remote name: the whole string stays the path. A
  // remote made on the fly keeps the leading colon in its name, while the backend is found without
  // it, so ":s3:bucket" gives backend "s3" and name ":s3".
  const Case cases[] = {
      {":local:/tmp", "local", ":local", "/tmp"},
      {"/home/user/x:y", "local", "local", "/home/user/x:y"},
      {"relative/dir", "local", "local", "relative/dir"},
      {"mys3:bucket/key", "s3", "mys3", "bucket/key"},
      {"foo:dir", "local", "foo", "dir"},  // type from the environment, no section
      {":s3:bucket", "s3", ":s3", "bucket"},
      {":memory:", "memory", ":memory", ""},
  };
  for (const Case& c : cases) {
    Result<ParsedRemote> p = ParseRemote(c.in);
    // Must be fatal, because the lines below dereference the result.
    ASSERT_TRUE(p.ok()) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->info->Name, c.backend) << c.in;
    EXPECT_EQ(p->name, c.name) << c.in;
    EXPECT_EQ(p->path, c.path) << c.in;
  }
}

TEST_F(Resolve, BadRemoteStrings) {
  ScopedConfigFile file({{"notype", {{"type", ""}, {"x", "y"}}}, {"weird", {{"type", "nonesuch"}}}});
  ScopedEnv empty_type("ZORVEX_CONFIG_EMPTYTYPE_TYPE", "");
  EXPECT_EQ(ParseRemote("unknown:x").error(), ErrorNotFoundInConfigFile());
  // This section exists and holds another key, but its empty type counts as absent, so the error
  // is the same as for a missing section.
  EXPECT_EQ(ParseRemote("notype:x").error(), ErrorNotFoundInConfigFile());
  EXPECT_EQ(ParseRemote("unknown:x").error().Message(), "didn't find section in config file");
  EXPECT_EQ(ParseRemote("weird:x").error().Message(), "didn't find backend called \"nonesuch\"");
  EXPECT_EQ(ParseRemote(":nonesuch:x").error().Message(), "didn't find backend called \"nonesuch\"");
  // A variable that exists names the type even when empty.
  EXPECT_EQ(ParseRemote("emptytype:x").error().Message(), "didn't find backend called \"\"");

  // A parse failure reaches the caller of NewFs as the same error value with a null remote, before
  // any constructor runs.
  NewFsResult r = NewFs(ctx_, "unknown:x");
  EXPECT_EQ(r.fs, nullptr);
  EXPECT_EQ(r.err, ErrorNotFoundInConfigFile());
  EXPECT_EQ(ConfigFs(":nonesuch:").error().Message(), "didn't find backend called \"nonesuch\"");
}

// Which layer answers chunk_size for remote mys3 of backend s3.
TEST_F(Resolve, LayersInOrder) {
  // A null pointer means the layer is absent, an empty string that it is present with empty text.
  // The two must stay distinct, as the last cases depend on it.
  struct Case {
    const char* flag;
    const char* config_env;
    const char* option_env;
    const char* file;
    std::string want;
  };
  // Each layer has its own value, so the answer tells which one replied. The first five cases
  // remove the top remaining layer one at a time, and the answer moves from 1M down to 5M.
  const Case cases[] = {
      {"1M", "2M", "3M", "4M", "1M"},
      {nullptr, "2M", "3M", "4M", "2M"},
      {nullptr, nullptr, "3M", "4M", "3M"},
      {nullptr, nullptr, nullptr, "4M", "4M"},
      {nullptr, nullptr, nullptr, nullptr, "5M"},  // the option's default
      {nullptr, nullptr, nullptr, "", "5M"},       // empty in the file counts as absent
      {nullptr, "", "3M", "4M", ""},               // an empty variable is present
      {nullptr, nullptr, "", "4M", ""},
  };
  RegInfo* s3 = StoreBackend();
  for (const Case& c : cases) {
    std::map<std::string, std::string> section = {{"type", "s3"}};
    if (c.file) section["chunk_size"] = c.file;
    ScopedConfigFile file({{"mys3", section}});
    ScopedEnv config_env("ZORVEX_CONFIG_MYS3_CHUNK_SIZE",
                         c.config_env ? std::optional<std::string>(c.config_env) : std::nullopt);
    // The prefix here is the backend's, so this variable applies to any remote of s3, while the
    // one above applies to mys3 alone.
    ScopedEnv option_env("ZORVEX_S3_CHUNK_SIZE",
                         c.option_env ? std::optional<std::string>(c.option_env) : std::nullopt);
    // Options[0] is chunk_size. Its flag value lives in the registry and would otherwise carry
    // over from the previous case.
    s3->Options[0].Value.reset();
    if (c.flag) {
      // Set returns an error, so false means the text was accepted.
      ASSERT_FALSE(s3->Options[0].Set(c.flag));
    }
    auto m = ConfigMap(s3, "mys3");
    EXPECT_EQ(m->Get("chunk_size"), c.want) << c.want;
  }
  // Without a backend only the configuration variables and the file answer.
  ScopedConfigFile file({{"mys3", {{"type", "s3"}}}});
  EXPECT_EQ(ConfigMap(nullptr, "mys3")->Get("chunk_size"), std::nullopt);
  EXPECT_EQ(ConfigMap(nullptr, "mys3")->Get("type"), "s3");
}

TEST_F(Resolve, ValuesReachTheOptionsRecord) {
  ScopedConfigFile file({{"mys3", {{"type", "s3"}, {"endpoint", "from-file"}, {"chunk_size", "9M"}}}});
  {
    NewFsResult r = NewFs(ctx_, "mys3:bucket/dir");
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_NE(r.fs, nullptr);
    EXPECT_EQ(LastMade().name, "mys3");
    EXPECT_EQ(LastMade().root, "bucket/dir");
    EXPECT_EQ(LastMade().options.ChunkSize.value(), 9 * mebi);
    EXPECT_EQ(LastMade().options.Endpoint, "from-file");
    EXPECT_EQ(LastMade().options.UploadConcurrency, 4);  // the default, travelling as text
  }
  {
    // Empty configuration variables: a text option becomes empty, any other keeps the value the
    // fresh record starts with.
    ScopedEnv e("ZORVEX_CONFIG_MYS3_ENDPOINT", "");
    ScopedEnv c("ZORVEX_CONFIG_MYS3_CHUNK_SIZE", "");
    ScopedEnv u("ZORVEX_CONFIG_MYS3_UPLOAD_CONCURRENCY", "");
    ASSERT_FALSE(NewFs(ctx_, "mys3:").err);
    EXPECT_EQ(LastMade().options.Endpoint, "");
    // Neither 9M from the file nor the 5M default: the empty variable answers first and hides
    // both, and empty text leaves the record's initial zero.
    EXPECT_EQ(LastMade().options.ChunkSize.value(), 0);
    EXPECT_EQ(LastMade().options.UploadConcurrency, 0);
  }
  {
    // A remote made on the fly names no section and no configuration variable of "s3".
    ScopedConfigFile on_the_fly({{"s3", {{"endpoint", "section-s3"}}}, {":s3", {{"endpoint", "section-:s3"}}}});
    // Must have no effect: the configuration name is ":s3", not "s3". The 5M expected below,
    // rather than 1M, proves it.
    ScopedEnv named("ZORVEX_CONFIG_S3_CHUNK_SIZE", "1M");
    ScopedEnv prefix("ZORVEX_S3_UPLOAD_CONCURRENCY", "16");
    // Options[1] is endpoint. The flag also wins over both sections above, of which ":s3" matches
    // the remote's name.
    ASSERT_FALSE(StoreBackend()->Options[1].Set("from-flag"));
    ASSERT_FALSE(NewFs(ctx_, ":s3:bucket").err);
    EXPECT_EQ(LastMade().name, ":s3");
    EXPECT_EQ(LastMade().options.ChunkSize.value(), 5 * mebi);
    EXPECT_EQ(LastMade().options.UploadConcurrency, 16);
    EXPECT_EQ(LastMade().options.Endpoint, "from-flag");
    // Without this the flag would answer "from-flag" in the next block, which expects the value
    // from the file.
    StoreBackend()->Options[1].Value.reset();
  }
  {
    // Settings are read when the constructor asks, not when the map is made.
    Result<RemoteConfig> rc = ConfigFs("mys3:x");
    ASSERT_TRUE(rc.ok());
    // The inner configuration file ended with its block, so the outer one with the mys3 section
    // answers again.
    EXPECT_EQ(rc->config->Get("endpoint"), "from-file");
    ScopedEnv later("ZORVEX_CONFIG_MYS3_ENDPOINT", "later");
    // The same map object now gives the variable's value, because the environment layer comes
    // before the file and is read on each Get.
    EXPECT_EQ(rc->config->Get("endpoint"), "later");
  }
}

// A backend with an option of every kind; its constructor keeps the record it read.
struct ExactOptions {
  std::string Text;
  bool Flag = false;
  int Int = 0;
  unsigned Uint = 0;
  int64_t Int64 = 0;
  SizeSuffix Size;
  Duration Span;
  CommaSepList Commas;
  SpaceSepList Spaces;
  // No field gives a key, so each is matched by a name derived from the member, for example Int64
  // with the option "int64".
  ZX_CONFIG_FIELDS(ExactOptions, ZX_FIELD(Text), ZX_FIELD(Flag), ZX_FIELD(Int), ZX_FIELD(Uint), ZX_FIELD(Int64),
                   ZX_FIELD(Size), ZX_FIELD(Span), ZX_FIELD(Commas), ZX_FIELD(Spaces));
};
std::vector<configstruct::Item>& LastExact() {
  static std::vector<configstruct::Item> items;
  return items;
}
RegInfo* ExactBackend() {
  static RegInfo* info = Register({
      .Name = "exact",
      .Description = "Options of every kind",
      .NewFs = [](const Context&, const std::string& name, const std::string& root,
                  const configmap::MapperPtr& m) -> NewFsResult {
        ExactOptions opt;
        if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
        // Taken after Set, so the items carry the parsed, typed values. They go into the static
        // because opt ends with this call.
        LastExact() = *configstruct::Items(&opt);
        return memfs::NewFs({.name = name, .root = root});
      },
      .Options = {{.Name = "text"},
                  {.Name = "flag", .Default = false},
                  {.Name = "int", .Default = 0},
                  {.Name = "uint", .Default = 0u},
                  {.Name = "int64", .Default = int64_t{0}},
                  {.Name = "size", .Default = SizeSuffix(0)},
                  {.Name = "span", .Default = Duration()},
                  {.Name = "commas", .Default = CommaSepList{}},
                  {.Name = "spaces", .Default = SpaceSepList{}}},
  });
  return info;
}

// A value given as a flag reaches the backend exactly as the same text in the environment or the
// configuration file does, also where the printed form of the value rounds or drops something.
TEST_F(Resolve, FlagEnvironmentAndFileGiveTheSameValue) {
  RegInfo* exact = ExactBackend();
  struct Case {
    std::string key, text;
    OptionValue want;
  };
  // The texts are chosen so that a rounded form would show. 10560k is 10,813,440 bytes, but
  // "10.313M" read back would be about 524 bytes more and no longer a multiple of 320k. 1000 days
  // plus 1ns is an odd count above 2^53, which a double cannot hold. 8191P is the largest whole
  // number of P that fits in an int64_t. A bare "1" counts in units of 1024 bytes, and "off" is
  // stored as -1.
  const Case cases[] = {
      {"size", "49999999b", SizeSuffix(49999999)},      // just below a 50,000,000-byte minimum
      {"size", "5368709121b", SizeSuffix(5 * gibi + 1)},  // just above a 5G maximum
      {"size", "157286401b", SizeSuffix(150 * mebi + 1)},  // printed "150.000M"
      {"size", "10560k", SizeSuffix(33 * 320 * kibi)},     // a multiple of 320k printed "10.313M"
      {"size", "1.5k", SizeSuffix(1536)},
      {"size", "1", SizeSuffix(1024)},
      {"size", "off", SizeSuffix(-1)},
      {"size", "8191P", SizeSuffix(8191 * (int64_t{1} << 50))},
      {"span", "86400000.000000001s", Duration::FromNanos(86400000 * int64_t{1000000000} + 1)},  // 1000d + 1ns
      {"span", "36500d", Duration::FromNanos(int64_t{36500} * 86400 * 1000000000)},
      {"span", "1.1s", Duration::FromNanos(1100000000)},
      {"span", "-1ns", Duration::FromNanos(-1)},
      {"span", "off", DurationOff},
      {"int", "2147483647", 2147483647},
      {"int", "-2147483648", std::numeric_limits<int>::min()},
      {"uint", "4294967295", 4294967295u},
      {"int64", "9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"int64", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"flag", "true", true},
      {"text", "two  spaces, \"quotes\"", std::string("two  spaces, \"quotes\"")},
      {"commas", "a,\"b \"", CommaSepList{{"a", "b "}}},  // a blank at the end of the last item
      {"commas", "\"\"", CommaSepList{{""}}},             // one empty item, not an empty list
      {"commas", "\"x,y\",\"say \"\"hi\"\"\"", CommaSepList{{"x,y", "say \"hi\""}}},
      {"spaces", "\"a b\" c", SpaceSepList{{"a b", "c"}}},
      {"spaces", "x \"y \"", SpaceSepList{{"x", "y "}}},
  };
  // Builds the remote and returns what its constructor parsed for key. The empty result after a
  // failure makes the caller's comparison fail without ending the loop over the cases.
  auto reached = [&](const std::string& remote, const std::string& key) -> std::optional<OptionValue> {
    NewFsResult r = NewFs(ctx_, remote);
    // Returning here matters: LastExact would still hold the items of an earlier remote.
    if (r.err) {
      ADD_FAILURE() << remote << " " << key << ": " << r.err.Message();
      return std::nullopt;
    }
    for (const configstruct::Item& item : LastExact()) {
      if (item.Name == key) return item.Value;
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.text);
    Option* opt = nullptr;
    for (Option& o : exact->Options) {
      // Every option is cleared, not just the one under test, because the fixture resets only the
      // store backend's flags.
      o.Value.reset();
      if (o.Name == c.key) opt = &o;
    }
    ASSERT_NE(opt, nullptr);
    {
      ASSERT_FALSE(opt->Set(c.text));
      EXPECT_EQ(reached(":exact:", c.key), c.want) << "flag";
      // The flag outranks the two sources tried next and would answer in their place.
      opt->Value.reset();
    }
    {
      ScopedEnv env(opt->EnvVarName(exact->Prefix), c.text);
      EXPECT_EQ(reached(":exact:", c.key), c.want) << "environment";
    }
    {
      // Only this source needs a named remote, since ":exact:" is made without a section.
      ScopedConfigFile file({{"ex", {{"type", "exact"}, {c.key, c.text}}}});
      EXPECT_EQ(reached("ex:", c.key), c.want) << "config file";
    }
  }
  // The exact form is the printed one wherever that reads back the same.
  EXPECT_EQ(OptionValueExactString(SizeSuffix(5 * mebi)), "5M");
  // The short form "150.000M" would lose the last byte, so the exact form falls back to a plain
  // byte count.
  EXPECT_EQ(OptionValueExactString(SizeSuffix(150 * mebi + 1)), "157286401b");
  EXPECT_EQ(OptionValueExactString(Duration::FromNanos(90 * int64_t{1000000000})), "1m30s");
  EXPECT_EQ(OptionValueExactString(CommaSepList{{"a", "b"}}), "a,b");
  for (Option& o : exact->Options) o.Value.reset();
}

TEST_F(Resolve, BadOptionValueFailsTheRemote) {
  ScopedConfigFile file({{"mem", {{"type", "memory"}, {"precision", "soon"}}}});
  NewFsResult r = NewFs(ctx_, "mem:dir");
  EXPECT_EQ(r.fs, nullptr);
  ASSERT_TRUE(r.err);
  // Only the start is compared; what follows is the detail given by the duration parser.
  EXPECT_TRUE(r.err.Message().starts_with(
      "couldn't parse config item \"precision\" = \"soon\" as fs.Duration: parsing \"soon\" as fs.Duration failed: "))
      << r.err.Message();
}

TEST_F(Resolve, ConstructorResultComesBackUnchanged) {
  Context ctx;
  {
    auto [f, err] = NewFs(ctx, ":memory:dir");
    ASSERT_FALSE(err);
    // The cast gives access to WriteObject on the concrete in-memory type. The object must exist
    // before the next remote is made, as its root names that file.
    ASSERT_TRUE(std::dynamic_pointer_cast<memfs::MemFs>(f)->WriteObject(ctx, "file.txt", "hi", Time()).ok());
  }
  // Remotes of one name share their data; a root that names a file gives its parent and ErrorIsFile.
  auto [f, err] = NewFs(ctx, ":memory:dir/file.txt");
  // Here an error and a usable remote arrive together, so a non-empty err alone does not mean that
  // f is null.
  EXPECT_EQ(err, ErrorIsFile());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Root(), "dir");
  EXPECT_EQ(f->Name(), ":memory");

  Local().fail = errors::New("disk on fire");
  NewFsResult failed = NewFs(ctx, "/some/where");
  EXPECT_EQ(failed.err, Local().fail);
  EXPECT_EQ(Local().name, "local");
  EXPECT_EQ(Local().root, "/some/where");
}

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() : saved_level_(GetConfig()->LogLevel) {
    // The level is raised so that DEBUG lines reach the capturing printer.
    EditConfig()->LogLevel = LogLevelDebug;
    // SetLogPrint hands back the previous printer, which the destructor reinstalls. The new one
    // holds this, so the object must stay in place while it is installed.
    saved_ = SetLogPrint([this](LogLevel level, std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(level.String()) + ": " + std::string(text));
    });
  }
  ~LogCapture() {
    // The printer must be replaced before the members go away, or a later log line would write
    // into a destroyed vector.
    SetLogPrint(saved_);
    EditConfig()->LogLevel = saved_level_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  LogLevel saved_level_;
  LogPrintFunc saved_;
  // Guards lines_, which the printer fills from whichever thread logs.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Resolve, SavingWritesTheSectionAndNeverLogsTheValue) {
  ScopedConfigFile file({{"mys3", {{"type", "s3"}}}});
  auto m = ConfigMap(StoreBackend(), "mys3");
  // Created after the file and the map, so the exact line count below covers just the two Set
  // calls.
  LogCapture log;
  m->Set("token", "s3cr3t-token");
  EXPECT_EQ(file.Value("mys3", "token"), "s3cr3t-token");
  file.FailSaves(errors::New("read-only file system"));
  m->Set("token", "n3w-s3cr3t");
  // A failed save leaves the earlier value in the section; the caller learns of it only through
  // the log.
  EXPECT_EQ(file.Value("mys3", "token"), "s3cr3t-token");

  const std::vector<std::string> lines = log.Lines();
  // One DEBUG line for each Set, plus one ERROR line for the save that failed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DEBUG: Saving config \"token\" in section \"mys3\" of the config file");
  EXPECT_EQ(lines[1], "DEBUG: Saving config \"token\" in section \"mys3\" of the config file");
  EXPECT_EQ(lines[2],
            "ERROR: Failed saving config \"token\" in section \"mys3\" of the config file: read-only file system");
  // Both values contain "s3cr3t", so this one search detects either of them.
  for (const std::string& line : lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// Makes a private directory to serve as $TMPDIR and removes it afterwards.
class TempDirEnv {
 public:
  TempDirEnv() { env_.emplace("TMPDIR", dir_.path()); }
  // The variable goes back first, so TMPDIR never names a directory that has already been removed.
  ~TempDirEnv() { env_.reset(); }
  const std::string& path() const { return dir_.path(); }

 private:
  // Declared before env_ because the constructor takes the variable's value from its path.
  testutil::TempDir dir_{"resolve-test"};
  std::optional<ScopedEnv> env_;
};

TEST_F(Resolve, TemporaryLocalFsKeepsItsPrivateDirectory) {
  TempDirEnv tmp;
  Result<FsPtr> f = TemporaryLocalFs(ctx_);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(Local().calls, 1);
  EXPECT_EQ(Local().name, "local");
  // Copied now, because the second call below overwrites Local().root.
  const std::filesystem::path root = Local().root;
  EXPECT_EQ(root.parent_path().string(), tmp.path());
  EXPECT_TRUE(root.filename().string().starts_with("zorvex-spool")) << root;
  // The directory mkdtemp made is still there, empty and only ours.
  struct stat st {};
  // Fatal, since the checks below read the st that this call fills.
  ASSERT_EQ(stat(root.c_str(), &st), 0) << root;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(std::filesystem::is_empty(root));
  // Each call gets its own directory.
  ASSERT_TRUE(TemporaryLocalFs(ctx_).ok());
  EXPECT_NE(Local().root, root.string());
}

TEST_F(Resolve, TemporaryLocalFsErrors) {
  {
    ScopedEnv missing("TMPDIR", "/nonexistent-zorvex-dir");
    Result<FsPtr> f = TemporaryLocalFs(ctx_);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), "mkdirtemp /nonexistent-zorvex-dir/zorvex-spool*: no such file or directory");
    // The directory could not be made, so the local constructor was never reached.
    EXPECT_EQ(Local().calls, 0);
  }
  TempDirEnv tmp;
  // This time the directory can be made and the failure comes afterwards, from the constructor,
  // which exercises the removal.
  Local().fail = errors::New("cannot make local remote");
  Result<FsPtr> f = TemporaryLocalFs(ctx_);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), Local().fail);
  // The directory made for it is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zorvex::fs
