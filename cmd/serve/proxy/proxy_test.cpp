/*
 * Exercises the proxy end to end with small shell scripts as the login program, then its parsing,
 * obscuring and hashing steps directly. The fixture's script answers with a local backend rooted
 * at the user's own directory and leaves files behind, from which a test reads how often the
 * program ran and what it was given. Expiry is tested by moving a fake clock by hand while the
 * cache sweeps at a short real interval.
 */
#include "cmd/serve/proxy/proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/local/local.h"
#include "vfs/file.h"
#include "lib/testutil/tempdir.h"
#include "lib/testutil/wait.h"

namespace zorvex::proxy {
namespace {

namespace stdfs = std::filesystem;

// A file that can't be opened reads as "", so Runs gives 0 for a user whose program never ran.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::local::Register();
    stdfs::create_directories(dir_ / "data" / "alice");
    stdfs::create_directories(dir_ / "data" / "bob");
    std::ofstream(dir_ / "data" / "alice" / "hello.txt") << "hi alice";
  }

  // A program answering a local backend rooted at data/USER; it counts its runs in runs-USER and
  // keeps its input in input-USER.
  std::string Script(const std::string& body) {
    const stdfs::path p = dir_ / "proxy.sh";
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it is run. It needs the "#!" line and the execute bit because the proxy starts it without a
    // shell.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    stdfs::permissions(p, stdfs::perms::owner_all);
    return p.string();
  }
  std::string GoodScript() {
    // The input has one member per line, so sed prints the name from the "user" line alone. That
    // name picks the trace files and the root, which keeps the users' counts apart.
    return Script("in=$(cat)\nuser=$(printf '%s' \"$in\" | sed -n 's/.*\"user\": \"\\(.*\\)\".*/\\1/p')\n"
                  "printf '%s' \"$in\" > " + (dir_ / "input-").string() + "$user\n"
                  "echo run >> " + (dir_ / "runs-").string() + "$user\n"
                  "printf '{\"type\": \"local\", \"_root\": \"%s\"}' " + (dir_ / "data").string() + "/$user\n");
  }
  int Runs(const std::string& user) {
    std::string s = ReadFile(dir_ / ("runs-" + user));
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  // tmp_ must stay declared before dir_, whose initializer calls tmp_.path().
  testutil::TempDir tmp_{"proxytest"};
  stdfs::path dir_ = tmp_.path();
};

TEST_F(ProxyTest, LoginsMakeOneRemotePerUserAndRunTheProgramOncePerUser) {
  // The blanks around the path must disappear when the command line is split, leaving the script
  // as the only word.
  auto p = New(Options{.AuthProxy = "  " + GoodScript() + "  "});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto a = (*p)->Call("alice", "pa<ss>&");
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.key, "alice");
  EXPECT_EQ(ReadFile(dir_ / "input-alice"), "{\n\t\"pass\": \"pa\\u003css\\u003e\\u0026\",\n\t\"user\": \"alice\"\n}");
  auto node = a.vfs->Stat(Context::Background(), "hello.txt");
  ASSERT_TRUE(node.ok()) << node.error().Message();
  EXPECT_EQ((*node)->Size(), 8);
  EXPECT_EQ(a.vfs->Fs()->Name(), "proxy-alice");

  auto b = (*p)->Call("bob", "x");
  ASSERT_FALSE(b.err) << b.err.Message();
  EXPECT_NE(a.vfs, b.vfs);

  // Repeat logins are checked against the stored hash without running the program.
  auto again = (*p)->Call("alice", "pa<ss>&");
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.vfs, a.vfs);
  auto wrong = (*p)->Call("alice", "nope");
  ASSERT_TRUE(wrong.err);
  EXPECT_TRUE(wrong.err.Message().starts_with("proxy: incorrect password: ")) << wrong.err.Message();
  EXPECT_EQ(wrong.err.Message().find("nope"), std::string::npos);
  EXPECT_EQ(Runs("alice"), 1);
  EXPECT_EQ(Runs("bob"), 1);

  // Get finds a user by the key that Call returned, and a name that never logged in gives null
  // rather than starting the program.
  EXPECT_EQ((*p)->Get("alice"), a.vfs);
  EXPECT_EQ((*p)->Get("carol"), nullptr);
}

TEST_F(ProxyTest, AnEntryUnusedForFiveMinutesIsDroppedAndTheProgramRunsAgain) {
  // Declared before p, so the clock that the cache reads through the lambda's reference outlives
  // the local p.
  std::atomic<int64_t> now_s{0};
  expiremap::Options co;
  co.expire_interval = std::chrono::milliseconds(5);
  co.now = [&] { return expiremap::Clock::time_point(std::chrono::seconds(now_s.load())); };
  auto p = NewWithCache(Options{.AuthProxy = GoodScript()}, co);
  ASSERT_TRUE(p.ok());
  // The result is dropped at once: a VFSPtr kept here would hold the VFS alive, and held could
  // never expire below.
  ASSERT_FALSE((*p)->Call("alice", "pw").err);
  now_s = 299;
  ASSERT_FALSE((*p)->Call("alice", "pw").err);  // a use: the idle time restarts
  // The last use was at 299, so at 599 the entry has been idle for exactly 300 seconds. The sleep
  // leaves time for many 5 ms sweeps, each of which must keep it.
  now_s = 299 + 300;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Watched without a use (a Get is one): the entry's VFS goes with the entry.
  std::weak_ptr<vfs::VFS> held = (*p)->Get("alice");
  ASSERT_FALSE(held.expired()) << "exactly 5 minutes idle is not more than 5 minutes";
  EXPECT_EQ(Runs("alice"), 1);
  // The Get above counted as a use at 599, so at 900 the idle time is 301 seconds, just past the
  // limit.
  now_s = 299 + 300 + 301;
  EXPECT_TRUE(testutil::WaitFor([&] { return held.expired(); }));
  EXPECT_EQ((*p)->Get("alice"), nullptr);
  // A new password works once the entry is gone: the program runs again.
  auto r = (*p)->Call("alice", "newpw");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Runs("alice"), 2);
}

TEST(ProxyNew, OnlyWhiteSpaceIsRefused) {
  auto p = New(Options{.AuthProxy = " \t "});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "--auth-proxy \" \\t \" names no program to run");
}

TEST_F(ProxyTest, BadAnswersFailTheLoginAndCacheNothing) {
  struct Case {
    std::string name, body, want_prefix;
  };
  const std::string secret = "s3cr3t-key";
  // An empty want_prefix marks a login that must succeed; the others are compared with the whole
  // message. Byte counts include the newline that echo adds: in the "number value" case the 5
  // stands at offset 58, the brace at 59 and the newline at 60, which makes 61 bytes.
  const std::vector<Case> cases = {
      {"no type", "echo '{\"_root\": \"\"}'", "proxy: type not set in result"},
      {"no root", "echo '{\"type\": \"local\"}'", "proxy: _root not set in result"},
      {"no type and no root", "echo '{}'", "proxy: type not set in result"},
      {"unknown type", "echo '{\"type\": \"nosuch\", \"_root\": \"\"}'",
       "proxy: couldn't find backend for \"nosuch\": didn't find backend called \"nosuch\""},
      {"number value", "echo '{\"type\": \"local\", \"_root\": \"\", \"pass\": \"" + secret + "\", \"n\": 5}'",
       "proxy: failed to read output of 61 bytes: value of \"n\" at byte offset 58 is not a string"},
      {"not JSON", "echo 'type=local pass=" + secret + "'",
       "proxy: failed to read output of 27 bytes: expected a JSON object at byte offset 0"},
      {"text after the object", "echo '{\"pass\": \"" + secret + "\"} x'",
       "proxy: failed to read output of 25 bytes: invalid character after top-level value at byte offset 23"},
      {"exit status 1", "echo 'no such user' >&2\nexit 1",
       "proxy: failed on [" + (dir_ / "proxy.sh").string() + "]: \"no such user\": exit status 1"},
      {"root is missing", "echo '{\"type\": \"local\", \"_root\": \"" + (dir_ / "missing" / "x").string() + "\"}'",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new Proxy, so no entry from an earlier case can answer the login. The
    // script drains its input before it answers.
    auto p = New(Options{.AuthProxy = Script("cat >/dev/null\n" + c.body + "\n")});
    ASSERT_TRUE(p.ok());
    auto r = (*p)->Call("alice", "pw");
    if (c.want_prefix.empty()) {
      // A root that does not exist yet is fine for the local backend.
      EXPECT_FALSE(r.err) << r.err.Message();
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want_prefix);
    // Three of the answers carry this secret, and a parse error must not bring it into the
    // message.
    EXPECT_EQ(r.err.Message().find(secret), std::string::npos);
    EXPECT_EQ((*p)->Get("alice"), nullptr);
  }
}

TEST(ProxyParse, AnswerForms) {
  auto ok = parseAnswer(" {\"a\": \"x\\u00e9\\n\", \"b\": \"\"} \n");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->at("a"), "x\xc3\xa9\n");
  EXPECT_EQ(ok->at("b"), "");
  auto null = parseAnswer("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
  // In order: no input, an array, an unclosed object, a missing colon, a null value and an unknown
  // escape.
  for (std::string bad : {"", "[\"a\"]", "{\"a\": \"b\"", "{\"a\" \"b\"}", "{\"a\": null}", "{\"a\": \"\\q\"}"}) {
    EXPECT_FALSE(parseAnswer(bad).ok()) << bad;
  }
}

TEST(ProxyObscure, ListedKeysAreObscuredOthersSkipped) {
  // Checked through run with a program that echoes a fixed answer.
  testutil::TempDir tmp("proxyobs");
  const stdfs::path p = tmp / "proxy.sh";
  // The _obscure list is split at commas without trimming, so its second name is " key" and
  // matches nothing, and "none" names an absent key; neither is an error.
  std::ofstream(p) << "#!/bin/sh\ncat >/dev/null\necho '{\"pass\": \"pw\", \"key\": \"k\", \"_obscure\": \"pass, key,none\"}'\n";
  stdfs::permissions(p, stdfs::perms::owner_all);
  auto px = New(Options{.AuthProxy = p.string()});
  ASSERT_TRUE(px.ok());
  // Calling run directly lets the answer go without "type" and "_root", which are not required at
  // this step.
  auto got = (*px)->run({{"user", "u"}, {"pass", "p"}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_NE(got->at("pass"), "pw");
  EXPECT_EQ(got->at("key"), "k") << "\" key\" with its blank names no key";
}

TEST(ProxyHash, BcryptCost10) {
  auto h = hashPassword("secret");
  ASSERT_TRUE(h.ok());
  // The prefix of a bcrypt hash carries its variant, 2b, and its cost, 10.
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(checkPassword(*h, "secret"));
  EXPECT_FALSE(checkPassword(*h, "secreT"));
}

}  // namespace
}  // namespace zorvex::proxy
