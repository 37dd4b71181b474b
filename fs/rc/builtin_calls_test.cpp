/*
 * Tests the built-in calls by running their handlers directly, with JSON text as input. The
 * fixture gives each test its own registry, but the settings and the option blocks are
 * process-wide, so SetUp saves or resets them and TearDown puts the settings back. A small TestOpt
 * record stands beside the real "main" block to test reloads, hidden fields and writes by
 * reference. Two tests run readers against a writer to check that a change is seen whole, and the
 * last one uses the process-wide registry.
 */
#include "fs/rc/builtin_calls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/rc/options.h"
#include "lib/strings/strings.h"

namespace zorvex::rc {
namespace {

// A small settings record for the option-block tests.
struct TestOpt {
  // The default begins with '+', as the fixture's reload function demands of every rule.
  std::string Rule = "+ *";
  std::chrono::nanoseconds Span = std::chrono::seconds(1);
  std::string Password;
};

}  // namespace

// A specialization has to stand in the namespace of its template, so the unnamed namespace is
// closed before it and opened again after it.
template <>
struct JSONFields<TestOpt> {
  static const FieldTable<TestOpt>& Table() {
    // Built once, on first use, and never deleted, so the table stays valid even while the process
    // shuts down.
    static const auto* t = new FieldTable<TestOpt>("TestOpt", {
        MakeField("Rule", &TestOpt::Rule),
        MakeField("Span", &TestOpt::Span),
        MakeField("Password", &TestOpt::Password, kNeverWritten),
    });
    return *t;
  }
};

namespace {

class BuiltinCalls : public ::testing::Test {
 protected:
  // opt_ is static and still holds what the previous test wrote, so it is reset before its block
  // is registered again. The settings are saved before any test can edit them.
  void SetUp() override {
    saved_ = *fs::GetConfig();
    AddBuiltinCalls(*registry_);
    AddOption("main", ConfigOptionBlock());
    opt_ = TestOpt();
    reloads_ = 0;
    AddOption("testopt", opt_);
    AddOptionReload("testopt", [this]() -> Error {
      // Counted before the rule is checked, so a reload that fails counts too.
      ++reloads_;
      if (opt_.Rule.empty() || opt_.Rule[0] != '+') return errors::New("bad rule");
      return Error();
    });
  }
  void TearDown() override { fs::SetConfig(saved_); }

  // Calls Fn straight from the registry record, with no server between. AuthRequired is thus not
  // enforced here, and NoopAndError checks the flag by itself. An unknown path fails the test and
  // returns an error instead of following a null pointer.
  Result<Params> Run(std::string_view path, std::string_view input = "{}") {
    auto call = registry_->Get(path);
    EXPECT_NE(call, nullptr) << path;
    if (!call) return errors::New("no call");
    auto in = ParseParams(input);
    EXPECT_TRUE(in.ok()) << in.error().Message();
    return call->Fn(Context::Background(), std::move(in).value());
  }

  static std::string Written(const Params& p) {
    io::StringWriter w;
    EXPECT_FALSE(WriteJSON(w, p));
    return w.str();
  }

  // A full copy, not the shared pointer from GetConfig, so that it can be handed back to
  // SetConfig.
  fs::ConfigInfo saved_;
  std::unique_ptr<Registry> registry_ = NewRegistry();
  // Static because the block registered under "testopt" refers to this object and stays in the
  // process-wide table after a fixture is gone.
  static inline TestOpt opt_;
  int reloads_ = 0;
};

TEST_F(BuiltinCalls, OptionsSetChangesTheLiveRecord) {
  ASSERT_TRUE(Run("options/set", R"({"main": {"LogLevel": 7}})").ok());
  EXPECT_EQ(fs::GetConfig()->LogLevel, fs::LogLevelDebug);
  auto got = Run("options/get");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->map().at("main")["LogLevel"], 7);

  // Field names without regard to case; unknown field names are ignored.
  auto set = Run("options/set", R"({"main": {"loglevel": 3, "NoSuchField": 1, "checkers": 2}})");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  // A successful options/set answers with an empty object, even though NoSuchField was ignored.
  EXPECT_TRUE(set->empty());
  EXPECT_EQ(fs::GetConfig()->LogLevel, fs::LogLevelError);
  EXPECT_EQ(fs::GetConfig()->Checkers, 2);
  // Not named in the input, so it must keep its default of 4.
  EXPECT_EQ(fs::GetConfig()->Transfers, 4);
}

TEST_F(BuiltinCalls, OptionsSetErrors) {
  auto r = Run("options/set", R"({"nope": {"LogLevel": 7}})");
  EXPECT_EQ(r.error().Message(), R"(unknown option block "nope")");

  // A misspelt block name next to a good one changes nothing at all.
  r = Run("options/set", R"({"main": {"LogLevel": 7}, "zzz": {}})");
  EXPECT_EQ(r.error().Message(), R"(unknown option block "zzz")");
  // "main" sorts before "zzz", so writing each block as soon as its name was found would already
  // have changed the level.
  EXPECT_EQ(fs::GetConfig()->LogLevel, saved_.LogLevel);

  // A value that does not fit changes nothing in that block.
  r = Run("options/set", R"({"main": {"DryRun": true, "Checkers": "x"}})");
  EXPECT_EQ(r.error().Message(),
            R"(failed to write options from block "main": Reshape failed to Unmarshal: )"
            "json: cannot unmarshal string into field ConfigInfo.Checkers of type int");
  // DryRun fits its field, yet it must stay off because Checkers next to it was refused: a block
  // is written as a whole or not at all.
  EXPECT_FALSE(fs::GetConfig()->DryRun);
  EXPECT_EQ(fs::GetConfig()->Checkers, 8);

  // The reload runs after a change; its failure is reported.
  ASSERT_TRUE(Run("options/set", R"({"testopt": {"Rule": "+ *.jpg"}})").ok());
  EXPECT_EQ(reloads_, 1);
  // The rule itself is written without trouble; it is the reload that refuses it, as it does not
  // begin with '+'.
  r = Run("options/set", R"({"testopt": {"rule": "bad ["}})");
  EXPECT_EQ(r.error().Message(), R"(failed to reload options from block "testopt": bad rule)");
  EXPECT_EQ(reloads_, 2);
  // A write failure does not reload.
  r = Run("options/set", R"({"testopt": {"Span": "1s"}})");
  // A span is given as a number of nanoseconds, so the text "1s" is refused.
  EXPECT_TRUE(r.error());
  EXPECT_EQ(reloads_, 2);
}

// "options/set" changing text fields of "main" while jobs read the settings and "options/get"
// shows them: readers see each change whole or not at all, and a snapshot taken before a change
// stays as it was. Under ThreadSanitizer this shows the absence of a data race.
TEST_F(BuiltinCalls, OptionsSetWhileOthersRead) {
  std::shared_ptr<const fs::ConfigInfo> before = fs::GetConfig();
  // Copied now, so that the end of the test can tell whether the 200 writes reached into the old
  // snapshot.
  const std::string before_suffix = before->Suffix;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const fs::ConfigInfo> ci = fs::GetConfig();
        const std::string suffix = ci->Suffix;
        // Each write sets both fields from the same text, so a suffix "-5xx..." must come with the
        // agent "agent-5xx...". Any other pairing means a half-applied change was seen. An empty
        // suffix means that no write has happened yet.
        if (!suffix.empty() && ci->UserAgent != "agent" + suffix) torn++;
        reads++;
      }
    });
  }
  readers.emplace_back([&] {
    while (!stop.load()) {
      Result<Params> got = Run("options/get");
      if (!got.ok()) {
        torn++;
        continue;
      }
      const Value& main = got->map().at("main");
      const std::string suffix = main["Suffix"];
      // The same check on the reply of options/get, which must hold both fields from one write.
      if (!suffix.empty() && main["UserAgent"] != "agent" + suffix) torn++;
    }
  });
  for (int i = 0; i < 200; i++) {
    // The 32 trailing characters make the text too long for the usual in-object storage of short
    // strings, so the writes replace heap memory that a careless reader could still be using.
    const std::string n = "-" + std::to_string(i) + std::string(32, 'x');
    Result<Params> set =
        Run("options/set", R"({"main": {"Suffix": ")" + n + R"(", "UserAgent": "agent)" + n + R"("}})");
    ASSERT_TRUE(set.ok()) << set.error().Message();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Without any reads, the zero in torn would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(fs::GetConfig()->Suffix, "-199" + std::string(32, 'x'));
  EXPECT_EQ(before->Suffix, before_suffix);
}

// A record held by reference, changed by "options/set" while servers and VFSs start from it: each
// takes a snapshot, whole and never torn (and free of data races under ThreadSanitizer).
TEST_F(BuiltinCalls, OptionsSetOfARecordWhileOthersTakeSnapshots) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // A copy of the whole record, so both fields below come from one moment even if a write
        // follows at once.
        const TestOpt snap = OptionSnapshot(opt_);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(snap.Span).count();
        // Rule carries the number of seconds that Span must show: "+ 7yyy..." goes with 7 s. The
        // default "+ *" is let through, since it is there before the first write.
        if (snap.Rule != "+ *" && snap.Rule != "+ " + std::to_string(secs) + std::string(40, 'y')) torn++;
        reads++;
      }
    });
  }
  // Starts at 2 because Span is 1 s by default; this way even the first write changes both fields.
  // The leading '+' keeps the reload from failing.
  for (int i = 2; i < 200; i++) {
    const std::string rule = "+ " + std::to_string(i) + std::string(40, 'y');
    // Widened to 64 bits before multiplying, since 3 * 1000000000 already exceeds a 32-bit int.
    Result<Params> set = Run("options/set", R"({"testopt": {"Rule": ")" + rule + R"(", "Span": )" +
                                                std::to_string(int64_t{i} * 1000000000) + "}}");
    ASSERT_TRUE(set.ok()) << set.error().Message();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(OptionSnapshot(opt_).Rule, "+ 199" + std::string(40, 'y'));
}

TEST_F(BuiltinCalls, OptionsBlocksAndGet) {
  auto blocks = Run("options/blocks");
  ASSERT_TRUE(blocks.ok());
  std::set<std::string> names;
  for (const auto& n : blocks->map().at("options")) names.insert(n.get<std::string>());
  // Looks for the two names only, because the table is shared by the process and may hold other
  // blocks.
  EXPECT_TRUE(names.count("main"));
  EXPECT_TRUE(names.count("testopt"));

  // Written straight into the record, not through options/set; the reply below shows the new span,
  // which proves that the block reads the live object.
  opt_.Password = "secret";
  opt_.Span = std::chrono::milliseconds(1500);
  auto got = Run("options/get");
  ASSERT_TRUE(got.ok());
  // Picks out the one block, so that the exact text compared below does not depend on the others.
  Params only{{"testopt", got->map().at("testopt")}};
  // Spans as nanoseconds; the password is read but never shown.
  EXPECT_EQ(Written(only), "{\n\t\"testopt\": {\n\t\t\"Rule\": \"+ *\",\n\t\t\"Span\": 1500000000\n\t}\n}\n");
  EXPECT_EQ(got->map().at("main"), ToValue(*fs::GetConfig()));

  // Being left out of the output does not make the field read-only: it can still be set.
  ASSERT_TRUE(Run("options/set", R"({"testopt": {"Password": "new"}})").ok());
  EXPECT_EQ(opt_.Password, "new");
}

TEST_F(BuiltinCalls, NoopAndError) {
  auto r = Run("rc/noop", R"({"a": 1, "b": {"c": [true]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Written(*r), "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"c\": [\n\t\t\ttrue\n\t\t]\n\t}\n}\n");
  EXPECT_EQ(*Run("rc/noopauth", R"({"a": 1})"), (Params{{"a", 1.0}}));
  EXPECT_TRUE(registry_->Get("rc/noopauth")->AuthRequired);
  EXPECT_FALSE(registry_->Get("rc/noop")->AuthRequired);
  // Changing settings needs an authenticated caller; reading them does not.
  EXPECT_TRUE(registry_->Get("options/set")->AuthRequired);
  EXPECT_FALSE(registry_->Get("options/get")->AuthRequired);

  // The input has b first, but the message lists the keys in sorted order.
  EXPECT_EQ(Run("rc/error", R"({"b": 2, "a": 1})").error().Message(), "arbitrary error on input map[a:1 b:2]");
}

TEST_F(BuiltinCalls, List) {
  // Registered with outer slashes and padded help to show that both are stripped. It has no Fn,
  // which does no harm, as rc/list describes calls without running them.
  registry_->Add({.Path = "/aaa/first/", .Title = "First", .Help = "\n  Help text.\n\n"});
  auto r = Run("rc/list");
  ASSERT_TRUE(r.ok());
  const Value& commands = r->map().at("commands");
  std::vector<std::string> paths;
  for (const auto& c : commands) {
    paths.push_back(c["Path"]);
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    // The order matters as well as the names, and the handler is not among the keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"Path", "Title", "AuthRequired", "Help"}));
    const std::string help = c["Help"];
    EXPECT_FALSE(help.empty()) << paths.back();
    // The help texts are raw strings that open with a line break, which must be gone by the time
    // they are listed.
    EXPECT_EQ(help, strings::TrimUnicodeSpace(help)) << paths.back();
  }
  // Sorted by path: the twelve built-in calls, rc/list among them, and the one added above. The
  // fixture's own registry keeps calls registered elsewhere out of this list.
  EXPECT_EQ(paths, (std::vector<std::string>{"aaa/first", "core/gc", "core/memstats", "core/obscure", "core/pid",
                                             "core/version", "options/blocks", "options/get", "options/set",
                                             "rc/error", "rc/list", "rc/noop", "rc/noopauth"}));
  EXPECT_EQ(commands[0]["Help"], "Help text.");
}

TEST_F(BuiltinCalls, Core) {
  auto pid = Run("core/pid");
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(pid->GetInt64("pid").value_or(0), getpid());

  auto mem = Run("core/memstats");
  ASSERT_TRUE(mem.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *mem) {
    keys.push_back(k);
    // The counters are uint64_t and must stay unsigned in the reply, including those that are 0.
    EXPECT_TRUE(v.is_number_unsigned()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alloc", "BuckHashSys", "Frees", "GCSys", "HeapAlloc", "HeapIdle",
                                            "HeapInuse", "HeapObjects", "HeapReleased", "HeapSys", "MCacheInuse",
                                            "MCacheSys", "MSpanInuse", "MSpanSys", "Mallocs", "OtherSys",
                                            "StackInuse", "StackSys", "Sys", "TotalAlloc"}));
  EXPECT_GT(mem->map().at("Sys").get<uint64_t>(), 0u);

  auto gc = Run("core/gc");
  ASSERT_TRUE(gc.ok());
  EXPECT_TRUE(gc->empty());

  auto v = Run("core/version");
  ASSERT_TRUE(v.ok());
  // Tied to the current fs::kVersion; raising that means changing this line and the next.
  EXPECT_EQ(v->GetString("version").value_or(""), "v1.49.4");
  EXPECT_EQ(v->map().at("decomposed").dump(), "[1,49,4]");
  EXPECT_FALSE(v->GetBool("isGit").value_or(true));
  EXPECT_EQ(v->GetString("os").value_or(""), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(v->GetString("arch").value_or(""), "amd64");
#endif
  EXPECT_FALSE(v->GetString("runtimeVersion").value_or("").empty());
}

TEST_F(BuiltinCalls, Obscure) {
  auto r = Run("core/obscure", R"({"clear": "potato"})");
  ASSERT_TRUE(r.ok());
  auto obscured = r->GetString("obscured");
  ASSERT_TRUE(obscured.ok());
  EXPECT_NE(*obscured, "potato");
  // Checks the round trip through Reveal and does not pin the obscured text itself.
  EXPECT_EQ(obscure::Reveal(*obscured).value_or(""), "potato");

  // Run passes "{}" by default, so "clear" is absent here, while the last check supplies it with
  // the wrong type.
  Error missing = Run("core/obscure").error();
  EXPECT_TRUE(IsErrParamNotFound(missing));
  EXPECT_EQ(missing.Message(), R"(Didn't find key "clear" in input)");
  EXPECT_TRUE(IsErrParamInvalid(Run("core/obscure", R"({"clear": 1})").error()));
}

// Uses no fixture and calls AddBuiltinCalls with its default argument. The calls stay in the
// process-wide registry afterwards.
TEST(BuiltinCallsRegistration, ProcessWideRegistry) {
  AddBuiltinCalls();
  for (const char* p : {"options/blocks", "options/get", "options/set", "rc/noop", "rc/noopauth", "rc/error",
                        "rc/list", "core/pid", "core/memstats", "core/gc", "core/version", "core/obscure"})
    EXPECT_NE(CallRegistry().Get(p), nullptr) << p;
}

}  // namespace
}  // namespace zorvex::rc
