// What a user or an attacker can do with the remote-control server and the configuration file:
// `zorvex rcd` on 127.0.0.1 driven with curl, the logged command line, ranges and offsets near the
// int64 limits, and configuration saves of several processes at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "test/run.h"
#include "test/util.h"

extern char** environ;

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

struct CurlReply {
  int status = 0;
  std::string body;
  std::string headers;
};

// curl (-g: brackets in the URL are literal) with the status code on the last line of its output.
CurlReply Curl(std::vector<std::string> args) {
  const std::string headers = TempDir() + "/headers";
  std::vector<std::string> all = {"curl", "-s", "-g", "-D", headers, "-w", "\n%{http_code}", "--max-time", "30"};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o = Program(all);
  CurlReply r;
  const size_t nl = o.out.rfind('\n');
  r.status = nl == std::string::npos ? 0 : std::atoi(o.out.c_str() + nl + 1);
  r.body = nl == std::string::npos ? o.out : o.out.substr(0, nl);
  r.headers = ReadFile(headers);
  return r;
}

// `zorvex rcd ...` in the background, stopped by pid when the test ends.
class Rcd {
 public:
  explicit Rcd(std::vector<std::string> args) : started_(Start(RcdArgs(std::move(args)), RunOptions{})) {
    static const std::regex serving("Serving remote control on (http://[^ \n]+/)");
    for (int i = 0; i < 3000 && url_.empty(); i++) {
      std::smatch m;
      const std::string log = Log();
      if (std::regex_search(log, m, serving)) {
        url_ = m[1];
        break;
      }
      if (Ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Rcd() { started_.Signal(SIGTERM); }

  static std::vector<std::string> RcdArgs(std::vector<std::string> args) {
    args.insert(args.begin(), {"rcd", "--rc-addr", "127.0.0.1:0"});
    return args;
  }

  const std::string& url() const { return url_; }
  // "127.0.0.1:PORT"
  std::string hostport() const { return url_.substr(7, url_.size() - 8); }
  std::string port() const { return url_.substr(url_.rfind(':') + 1, url_.size() - url_.rfind(':') - 2); }
  std::string Log() const { return ReadFile(LogPath()); }

 private:
  // Whether the child has exited (it stays a zombie until the destructor reaps it).
  bool Ended() const {
    const std::string stat = ReadFile("/proc/" + std::to_string(started_.pid()) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  }
  // The child's standard error, which run.cpp puts in a file of its own; found through /proc.
  std::string LogPath() const {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(started_.pid()) + "/fd/2", ec).string();
  }

  Started started_;
  std::string url_;
};

// A directory outside anything the server was told to serve, holding one file.
std::string SecretDir() {
  const std::string dir = TempDir();
  WriteFile(dir + "/secret.txt", "the contents of a private file");
  return dir;
}

// --rc-serve without authentication used to hand out any file of the host while the calls that
// list files were refused.
TEST(RcdServe, RemotesNeedAuthenticationLikeTheCalls) {
  const std::string dir = SecretDir();
  Rcd d({"--rc-serve"});
  ASSERT_FALSE(d.url().empty()) << d.Log();
  for (const std::string& path : {"[" + dir + "]/secret.txt", "[" + dir + "]/", std::string("*"), std::string("")}) {
    CurlReply r = Curl({d.url() + path});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_THAT(r.body, HasSubstr("authentication must be set up on the rc server")) << path;
    EXPECT_THAT(r.body, Not(HasSubstr("private file"))) << path;
  }
  EXPECT_EQ(Curl({"-X", "POST", "-d", "fs=" + dir, "-d", "remote=", d.url() + "operations/list"}).status, 403);
}

TEST(RcdServe, ServesRemotesWithCredentialsOrNoAuth) {
  const std::string dir = SecretDir();
  {
    Rcd d({"--rc-serve", "--rc-user", "me", "--rc-pass", "pw"});
    ASSERT_FALSE(d.url().empty()) << d.Log();
    EXPECT_EQ(Curl({d.url() + "[" + dir + "]/secret.txt"}).status, 401);
    CurlReply ok = Curl({"-u", "me:pw", d.url() + "[" + dir + "]/secret.txt"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "the contents of a private file");
  }
  Rcd open({"--rc-serve", "--rc-no-auth"});
  ASSERT_FALSE(open.url().empty()) << open.Log();
  CurlReply ok = Curl({open.url() + "[" + dir + "]/secret.txt"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "the contents of a private file");
}

// A page of another site whose name was made to resolve to 127.0.0.1 (DNS rebinding) reaches the
// server with its own name in "Host": nothing runs and nothing is served.
TEST(RcdServe, RequestsUnderForeignHostNamesAreRefused) {
  const std::string dir = SecretDir();
  Rcd d({"--rc-serve", "--rc-no-auth", "--rc-allow-host", "rc.example.test"});
  ASSERT_FALSE(d.url().empty()) << d.Log();
  const std::string port = d.port();
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"", true},  // curl's own: the address of the URL
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"[::1]:" + port, true},
      {"rc.example.test", true},
      {"rc.example.test:" + port, true},
      {"attacker.example:" + port, false},
      {"attacker.example", false},
      {"localhost.attacker.example:" + port, false},
      {"127.0.0.1.attacker.example:" + port, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> host;
    if (!c.host.empty()) host = {"-H", "Host: " + c.host};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), host.begin(), host.end());
      return Curl(args);
    };
    CurlReply file = with({d.url() + "[" + dir + "]/secret.txt"});
    CurlReply call = with({"-X", "POST", d.url() + "rc/noop?a=1"});
    CurlReply pprof = with({d.url() + "debug/pprof/"});
    if (c.allowed) {
      EXPECT_EQ(file.status, 200) << c.host;
      EXPECT_EQ(call.status, 200) << c.host;
      EXPECT_EQ(pprof.status, 200) << c.host;
    } else {
      EXPECT_EQ(file.status, 403) << c.host;
      EXPECT_THAT(file.body, Not(HasSubstr("private file"))) << c.host;
      EXPECT_THAT(file.body, HasSubstr("is not allowed")) << c.host;
      EXPECT_EQ(call.status, 403) << c.host;
      EXPECT_EQ(pprof.status, 403) << c.host;
    }
  }
}

// The "options/set" call changes what the server and every transfer do: only for an
// authenticated caller.
TEST(RcdOptions, SetNeedsAuthentication) {
  {
    Rcd d({});
    ASSERT_FALSE(d.url().empty()) << d.Log();
    CurlReply list = Curl({"-X", "POST", d.url() + "rc/list"});
    ASSERT_EQ(list.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        list.body, m,
        std::regex("\"Path\": \"options/set\",\\s*\"Title\": \"[^\"]*\",\\s*\"AuthRequired\": (true|false)")))
        << list.body;
    EXPECT_EQ(m[1], "true");

    CurlReply set = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"main": {"Transfers": 17}})",
                          d.url() + "options/set"});
    EXPECT_EQ(set.status, 403) << set.body;
    EXPECT_THAT(set.body, HasSubstr("authentication must be set up on the rc server to use \\\"options/set\\\""));
    CurlReply get = Curl({"-X", "POST", d.url() + "options/get"});
    EXPECT_EQ(get.status, 200);
    EXPECT_THAT(get.body, Not(HasSubstr("\"Transfers\": 17"))) << "nothing changed";
  }
  Rcd d({"--rc-user", "me", "--rc-pass", "pw"});
  ASSERT_FALSE(d.url().empty()) << d.Log();
  CurlReply set = Curl({"-u", "me:pw", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                        R"({"main": {"Transfers": 17}})", d.url() + "options/set"});
  EXPECT_EQ(set.status, 200) << set.body;
  CurlReply get = Curl({"-u", "me:pw", "-X", "POST", d.url() + "options/get"});
  EXPECT_THAT(get.body, HasSubstr("\"Transfers\": 17"));
}

// The DEBUG lines that show the command line mask every secret, in every way it can be written.
TEST(SecretsInLogs, FlagValuesMarkedSecretAreMasked) {
  const std::string dir = TempDir();
  WriteFile(dir + "/f", "x");
  Outcome lsf = Zorvex({"-vv", "lsf", dir, "--crypt-password", "Secret1", "--crypt-password2=Secret2", "--rc-pass",
                        "Secret3", "--rc-user", "someone", "--rc-realm", "myrealm", "--rc-pass=Secret4"});
  EXPECT_EQ(lsf.status, 0) << lsf.err;
  EXPECT_THAT(lsf.err, HasSubstr("starting with parameters"));
  EXPECT_THAT(lsf.err, HasSubstr("finishing with parameters"));
  for (const char* secret : {"Secret1", "Secret2", "Secret3", "Secret4"}) EXPECT_THAT(lsf.err, Not(HasSubstr(secret)));
  EXPECT_THAT(lsf.err, HasSubstr("\"--crypt-password\" \"***\" \"--crypt-password2=***\" \"--rc-pass\" \"***\" "
                                 "\"--rc-user\" \"someone\" \"--rc-realm\" \"myrealm\" \"--rc-pass=***\""))
      << lsf.err;

  // The rc client: its password, its JSON input, and parameters named like secrets.
  Outcome rc = Zorvex({"-vv", "rc", "--url", "http://127.0.0.1:1/", "--user", "u", "--pass", "Secret5", "config/create",
                       "name=x", "password=Secret6", "client_secret=Secret7"});
  EXPECT_NE(rc.status, 0);
  EXPECT_THAT(rc.err, HasSubstr("starting with parameters"));
  for (const char* secret : {"Secret5", "Secret6", "Secret7"}) EXPECT_THAT(rc.err, Not(HasSubstr(secret)));
  EXPECT_THAT(rc.err, HasSubstr("\"name=x\" \"password=***\" \"client_secret=***\""));
  Outcome json = Zorvex({"-vv", "rc", "--url", "http://127.0.0.1:1/", "--json",
                         R"({"name": "x", "parameters": {"pass": "Secret8"}})", "config/create"});
  EXPECT_THAT(json.err, Not(HasSubstr("Secret8")));

  // The server's own start-up says nothing of its password either.
  Rcd d({"-vv", "--rc-user", "me", "--rc-pass=Secret9"});
  ASSERT_FALSE(d.url().empty()) << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr("\"--rc-pass=***\""));
  EXPECT_THAT(d.Log(), Not(HasSubstr("Secret9")));
}

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(Offsets, RangesPastTheInt64LimitNeverWrap) {
  const std::string dir = TempDir();
  const std::string content = Pattern(1000);
  WriteFile(dir + "/f.bin", content);
  Rcd d({"--rc-serve", "--rc-no-auth"});
  ASSERT_FALSE(d.url().empty()) << d.Log();
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    size_t offset, length;
  } cases[] = {
      {"bytes=1-9223372036854775807", 206, "bytes 1-999/1000", 1, 999},
      {"bytes=0-9223372036854775807", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-99999999999999999999", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=9223372036854775807-", 416, "bytes */1000", 0, 0},
      {"bytes=4611686018427387904-9223372036854775807", 416, "bytes */1000", 0, 0},
      {"bytes=-9223372036854775807", 206, "bytes 0-999/1000", 0, 1000},
  };
  for (const Case& c : cases) {
    CurlReply r = Curl({"-H", "Range: " + c.range, d.url() + "[" + dir + "]/f.bin"});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_THAT(r.headers, HasSubstr("Content-Range: " + c.content_range + "\r\n")) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.body, content.substr(c.offset, c.length)) << c.range;
    }
  }
}

TEST(Offsets, CatNearTheInt64Limit) {
  const std::string dir = TempDir();
  WriteFile(dir + "/f.txt", "0123456789");
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {{"--offset", "4611686018427387904"}, ""},
      {{"--offset", "9223372036854775807", "--count", "5"}, ""},
      {{"--offset", "4611686018427387904", "--count", "4611686018427387904"}, ""},
      {{"--offset", "2", "--count", "9223372036854775807"}, "23456789"},
      {{"--offset", "-3", "--count", "9223372036854775807"}, "789"},
      {{"--offset", "-9223372036854775808", "--count", "2"}, "01"},
      {{"--offset", "3", "--count", "2"}, "34"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cat", dir + "/f.txt"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Zorvex(args);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.flags) << o.err;
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.flags);
    EXPECT_THAT(o.err, Not(HasSubstr("ERROR"))) << ::testing::PrintToString(c.flags);
    EXPECT_THAT(o.err, Not(HasSubstr("runtime error"))) << ::testing::PrintToString(c.flags);
  }
}

// Every section of a configuration file, in order.
std::vector<std::string> Sections(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  static const std::regex header("^\\[(.*)\\]$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, header)) out.push_back(m[1]);
  }
  return out;
}

TEST(ConfigSaves, ConcurrentCreatesKeepEveryRemote) {
  const std::string dir = TempDir();
  const std::string conf = dir + "/zorvex.conf";
  ASSERT_EQ(Zorvex({"--config", conf, "config", "create", "first", "alias", "remote", "/a"}).status, 0);
  constexpr int kN = 20;
  std::vector<Started> runs;
  for (int i = 0; i < kN; i++) {
    runs.push_back(Start({"--config", conf, "config", "create", "r" + std::to_string(i), "alias", "remote",
                          "/data/" + std::to_string(i)},
                         RunOptions{}));
  }
  for (Started& s : runs) {
    Outcome o = s.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
  }
  std::vector<std::string> got = Sections(conf);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"first"};
  for (int i = 0; i < kN; i++) want.push_back("r" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << ReadFile(conf);
  const std::string text = ReadFile(conf);
  for (int i = 0; i < kN; i++) EXPECT_THAT(text, HasSubstr("remote = /data/" + std::to_string(i) + "\n"));

  // Deletes and updates at once keep each other too.
  runs.clear();
  for (int i = 0; i < kN; i++) {
    std::vector<std::string> args = {"--config", conf, "config"};
    if (i % 2 == 0) {
      args.insert(args.end(), {"delete", "r" + std::to_string(i)});
    } else {
      args.insert(args.end(), {"update", "r" + std::to_string(i), "remote", "/new/" + std::to_string(i)});
    }
    runs.push_back(Start(args, RunOptions{}));
  }
  for (Started& s : runs) EXPECT_EQ(s.Wait().status, 0);
  const std::string after = ReadFile(conf);
  for (int i = 0; i < kN; i++) {
    const std::string name = "[r" + std::to_string(i) + "]";
    if (i % 2 == 0) {
      EXPECT_THAT(after, Not(HasSubstr(name + "\n"))) << after;
    } else {
      EXPECT_THAT(after, HasSubstr(name + "\ntype = alias\nremote = /new/" + std::to_string(i) + "\n")) << after;
    }
  }
  EXPECT_THAT(after, HasSubstr("[first]\n"));
}

// A save killed with SIGKILL leaves its temporary copy behind; the next save removes it, and
// nothing else beside the file.
TEST(ConfigSaves, LeftoversOfAKilledSaveGoWithTheNextSave) {
  const std::string dir = TempDir();
  const std::string conf = dir + "/zorvex.conf";
  ASSERT_EQ(Zorvex({"--config", conf, "config", "create", "a", "alias", "remote", "/a"}).status, 0);
  const std::string leftover = dir + "/.zorvex.conf.0123456789abcdef.tmp";
  WriteFile(leftover, ReadFile(conf));
  for (const char* keep : {"/zorvex.conf.bak", "/zorvex.conf2", "/.zorvex.conf.0123.tmp", "/other.tmp"}) {
    WriteFile(dir + keep, "mine");
  }

  // Saves killed part-way leave temporary copies in that same form.
  for (int i = 0; i < 10; i++) {
    Started s = Start({"--config", conf, "config", "create", "k" + std::to_string(i), "alias", "remote", "/k"},
                      RunOptions{});
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    s.Signal(SIGKILL);
    s.Wait();
  }
  static const std::regex temp_form("\\.zorvex\\.conf\\.[0-9a-f]{16}\\.tmp");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("zorvex.conf") && name != "zorvex.conf" && name != "zorvex.conf.lock" &&
        name != "zorvex.conf.bak" && name != "zorvex.conf2") {
      ADD_FAILURE() << "a temporary file of another form: " << name;
    }
  }

  ASSERT_EQ(Zorvex({"--config", conf, "config", "create", "b", "alias", "remote", "/b"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    EXPECT_FALSE(std::regex_match(names.back(), temp_form)) << names.back();
  }
  for (const char* keep : {"zorvex.conf.bak", "zorvex.conf2", ".zorvex.conf.0123.tmp", "other.tmp"}) {
    EXPECT_EQ(ReadFile(dir + "/" + keep), "mine") << keep;
  }
  const std::vector<std::string> sections = Sections(conf);
  EXPECT_NE(std::find(sections.begin(), sections.end(), "a"), sections.end());
  EXPECT_NE(std::find(sections.begin(), sections.end(), "b"), sections.end());
}

}  // namespace
}  // namespace zorvex::e2e
