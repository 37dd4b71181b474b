// The remote-control server as a user drives it: `zorvex rcd` (or --rc on another command) on
// 127.0.0.1, called with `zorvex rc` and with curl, and stopped with SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <zip.h>

#include <mutex>

#include "lib/httpserver/test_util.h"
#include "test/run.h"
#include "test/util.h"

extern char** environ;

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// curl with the status code on the last line of the output.
struct CurlReply {
  int status = 0;
  std::string body;
  std::string headers;
};
CurlReply Curl(std::vector<std::string> args) {
  const std::string headers = TempDir() + "/headers";
  std::vector<std::string> all = {"curl", "-s", "-g", "-D", headers, "-w", "\n%{http_code}", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o = Program(all);
  CurlReply r;
  const size_t nl = o.out.rfind('\n');
  r.status = nl == std::string::npos ? 0 : std::atoi(o.out.c_str() + nl + 1);
  r.body = nl == std::string::npos ? o.out : o.out.substr(0, nl);
  r.headers = ReadFile(headers);
  return r;
}

// A background `zorvex` (normally rcd) with its own configuration and cache directories.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    dir_ = TempDir();
    err_path_ = dir_ + "/stderr";
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; e++) {
      if (std::strncmp(*e, "ZORVEX_", 7) == 0 || std::strncmp(*e, "XDG_", 4) == 0) continue;
      envs.emplace_back(*e);
    }
    if (!env.contains("XDG_CONFIG_HOME")) envs.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    if (!env.contains("XDG_CACHE_HOME")) envs.push_back("XDG_CACHE_HOME=" + dir_ + "/cache");
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {ZORVEX_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Waits for "Serving remote control on URL" and returns the URL (empty when it never came).
  std::string WaitForURL() {
    static const std::regex serving("Serving remote control on (https?://[^ \n]+/)");
    for (int i = 0; i < 1000; i++) {
      std::smatch m;
      const std::string log = Log();
      if (std::regex_search(log, m, serving)) return m[1];
      if (Exited()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  std::string Log() const { return ReadFile(err_path_); }

  // Sends the signal and returns the exit status (128 + signal when a signal ended it).
  int Stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return Wait();
  }

 private:
  bool Exited() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return true;
    }
    return pid_ < 0;
  }
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return status_;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_, err_path_;
};

TEST(Rcd, CallsFromRcAndCurlThenSIGTERMEndsWithZero) {
  Daemon d({"rcd", "--rc-addr", "127.0.0.1:0"});
  const std::string url = d.WaitForURL();
  ASSERT_THAT(url, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/")) << d.Log();

  Outcome noop = Zorvex({"rc", "--url", url, "rc/noop", "a=1", "b=x=y"});
  EXPECT_EQ(noop.status, 0) << noop.err;
  EXPECT_EQ(noop.out, "{\n\t\"a\": \"1\",\n\t\"b\": \"x=y\"\n}\n");

  Outcome json = Zorvex({"rc", "--url", url, "--json", R"({"n": 2, "l": ["x"]})", "rc/noop"});
  EXPECT_EQ(json.out, "{\n\t\"l\": [\n\t\t\"x\"\n\t],\n\t\"n\": 2\n}\n") << json.err;

  CurlReply form = Curl({"-X", "POST", "-d", "a=body&b=2", url + "rc/noop?a=query"});
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.body, "{\n\t\"a\": \"query\",\n\t\"b\": \"2\"\n}\n");
  EXPECT_THAT(form.headers, HasSubstr("\r\nX-Zorvex-Jobid: "));

  Outcome async = Zorvex({"rc", "--url", url, "rc/noop", "_async=true", "k=v"});
  ASSERT_EQ(async.status, 0) << async.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(async.out, m, std::regex("\"jobid\": ([0-9]+)"))) << async.out;
  std::string status_out;
  for (int i = 0; i < 100; i++) {
    status_out = Zorvex({"rc", "--url", url, "job/status", "jobid=" + m[1].str()}).out;
    if (status_out.find("\"finished\": true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(status_out, HasSubstr("\"finished\": true"));
  EXPECT_THAT(status_out, HasSubstr("\"output\": {\n\t\t\"k\": \"v\"\n\t}"));

  Outcome auth = Zorvex({"rc", "--url", url, "rc/noopauth"});
  EXPECT_EQ(auth.status, 1);
  EXPECT_THAT(auth.err, HasSubstr("Failed to rc: Failed to read rc response: 403 Forbidden: {"));
  EXPECT_EQ(auth.out, "");

  Outcome unknown = Zorvex({"rc", "--url", url, "no/such"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Failed to read rc response: 404 Not Found: {"));

  CurlReply bad_param = Curl({"-X", "POST", url + "core/obscure"});
  EXPECT_EQ(bad_param.status, 400);
  EXPECT_THAT(bad_param.body, HasSubstr("\"error\": \"Didn't find key \\\"clear\\\" in input\""));
  EXPECT_EQ(Curl({"-X", "PUT", url + "rc/noop"}).status, 405);
  EXPECT_EQ(Curl({url + "no/page"}).status, 404);

  Outcome list = Zorvex({"rc", "--url", url});
  EXPECT_EQ(list.status, 0);
  EXPECT_THAT(list.out, HasSubstr("### rc/noop: Echo the input to the output parameters {#rc/noop}\n\n"));
  EXPECT_THAT(list.out, HasSubstr("### job/status: "));

  EXPECT_EQ(d.Stop(SIGTERM), 0) << d.Log();
}

TEST(Rcd, CredentialsAndCORS) {
  Daemon d({"rcd", "--rc-addr", "127.0.0.1:0", "--rc-user", "me", "--rc-pass", "s3cret", "--rc-allow-origin",
            "https://gui.example.test"});
  const std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Log();
  const std::string hostport = url.substr(7, url.size() - 8);

  EXPECT_THAT(Zorvex({"rc", "--url", url, "rc/noop"}).err, HasSubstr("401 Unauthorized"));
  Outcome ok = Zorvex({"rc", "--url", url, "--user", "me", "--pass", "s3cret", "rc/noopauth", "a=1"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\n\t\"a\": \"1\"\n}\n");
  Outcome alt = Zorvex({"rc", "--url", "http://127.0.0.1:1/", "--rc-addr", hostport, "--rc-user", "me", "--rc-pass",
                        "s3cret", "rc/noopauth"});
  EXPECT_EQ(alt.status, 0) << "--rc-addr and --rc-user/--rc-pass win: " << alt.err;

  EXPECT_EQ(Curl({"-X", "POST", url + "rc/noop"}).status, 401);
  CurlReply cors = Curl({"-u", "me:s3cret", "-X", "POST", url + "rc/noop"});
  EXPECT_EQ(cors.status, 200);
  EXPECT_THAT(cors.headers, HasSubstr("Access-Control-Allow-Origin: https://gui.example.test\r\n"));
  CurlReply preflight = Curl({"-X", "OPTIONS", url + "rc/noop"});
  EXPECT_EQ(preflight.status, 200) << "preflight requests carry no credentials";
  EXPECT_THAT(preflight.headers, HasSubstr("Access-Control-Allow-Methods: POST, OPTIONS, GET, HEAD\r\n"));
  EXPECT_THAT(d.Log(), Not(HasSubstr("s3cret")));
  EXPECT_EQ(d.Stop(SIGINT), 0);
}

// A BROWSER program that writes the URL it is given into a file.
std::string RecordingBrowser(const std::string& dir) {
  const std::string script = dir + "/browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << dir << "/opened'\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; i++) {
    std::string s = ReadFile(path);
    if (!s.empty()) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(Rcd, ServesADirectoryAndOpensTheBrowser) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir + "/site/sub");
  std::ofstream(dir + "/site/index.html") << "<p>home</p>";
  std::ofstream(dir + "/site/sub/data.txt") << "data";
  Daemon d({"rcd", "--rc-addr", "127.0.0.1:0", dir + "/site"}, {{"BROWSER", RecordingBrowser(dir)}});
  const std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr("Serving files from \"" + dir + "/site\""));
  EXPECT_EQ(WaitForFile(dir + "/opened"), url);
  EXPECT_EQ(Curl({url}).body, "<p>home</p>");
  EXPECT_EQ(Curl({url + "sub/data.txt"}).body, "data");
  EXPECT_EQ(Curl({"--path-as-is", url + "../../../../etc/hostname"}).status, 404);
  EXPECT_EQ(Zorvex({"rc", "--url", url, "rc/noop"}).status, 0) << "calls still work";
  EXPECT_EQ(d.Stop(), 0);
}

TEST(Rcd, WebGUIWithAnUnpackedRelease) {
  const std::string dir = TempDir();
  const std::string cache = dir + "/cache";
  std::filesystem::create_directories(cache + "/zorvex/webgui/current/build");
  std::ofstream(cache + "/zorvex/webgui/current/build/index.html") << "<p>gui</p>";
  Daemon d({"rcd", "--rc-addr", "127.0.0.1:0", "--rc-web-gui", "--rc-no-auth", "-v",
            "--rc-web-fetch-url", "http://127.0.0.1:1/never"},
           {{"BROWSER", RecordingBrowser(dir)}, {"XDG_CACHE_HOME", cache}});
  const std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Log();
  const std::string log = d.Log();
  EXPECT_THAT(log, HasSubstr("Required files exist. Skipping download"));
  EXPECT_THAT(log, HasSubstr("Cannot run web-gui without authentication, using default auth"));
  EXPECT_THAT(log, HasSubstr("Using default username: gui"));

  const std::string opened = WaitForFile(dir + "/opened");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(opened, m, std::regex("http://gui:([A-Za-z0-9_-]{22})@127\\.0\\.0\\.1:([0-9]+)/"
                                                     "\\?login_token=([A-Za-z0-9_%-]+)")))
      << opened;
  const std::string password = m[1];
  EXPECT_THAT(d.Log(), Not(HasSubstr(password))) << "the password is never logged";

  EXPECT_EQ(Curl({url}).status, 401) << "--rc-no-auth does not open the GUI";
  EXPECT_EQ(Curl({"-u", "gui:" + password, url}).body, "<p>gui</p>");
  EXPECT_EQ(Curl({"-u", "gui:" + password, "-X", "POST", url + "rc/noopauth"}).status, 200);
  CurlReply remotes = Curl({"-u", "gui:" + password, url + "*"});
  EXPECT_EQ(remotes.status, 200) << "the GUI serves remotes";
  EXPECT_THAT(remotes.body, HasSubstr("List of all zorvex remotes."));
  EXPECT_EQ(d.Stop(), 0);
}

// Sets a file's modification time to a whole second.
void SetModTime(const std::string& path, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(Rcd, OperationsAndSyncCallsOnLocalDirectories) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir + "/src/sub");
  std::ofstream(dir + "/src/a.json") << "hello";
  std::ofstream(dir + "/src/sub/b.json") << "xy";
  SetModTime(dir + "/src/a.json", 1600000000);
  Daemon d({"rcd", "--rc-addr", "127.0.0.1:0", "--rc-no-auth"}, {{"TZ", "UTC"}});
  const std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Log();

  // The server writes each item's fields in their listing order.
  CurlReply listed = Curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                           R"({"fs": ")" + dir + R"(/src", "remote": "", "opt": {"noModTime": true, "showHash": true}})",
                           url + "operations/list"});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({
	"list": [
		{
			"Path": "a.json",
			"Name": "a.json",
			"Size": 5,
			"MimeType": "application/json",
			"ModTime": "",
			"IsDir": false,
			"Hashes": {
				"CRC-32": "3610a686",
				"DropboxHash": "9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50",
				"MD5": "5d41402abc4b2a76b9719d911017c592",
				"QuickXorHash": "6828031bd8f00600000000000500000000000000",
				"SHA-1": "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d",
				"Whirlpool": "0a25f55d7308eca6b9567a7ed3bd1b46327f0f1ffdc804dd8bb5af40e88d78b88df0d002a89e2fdbd5876c523f1b67bc44e9f87047598e7548298ea1c81cfd73"
			}
		},
		{
			"Path": "sub",
			"Name": "sub",
			"Size": -1,
			"MimeType": "inode/directory",
			"ModTime": "",
			"IsDir": true
		}
	]
}
)");
  // The rc command reads the reply as plain JSON objects and writes them back with sorted keys.
  Outcome list = Zorvex({"rc", "--url", url, "--json",
                         R"({"fs": ")" + dir + R"(/src", "remote": "", "opt": {"dirsOnly": true}})", "operations/list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, MatchesRegex(R"(\{
	"list": \[
		\{
			"IsDir": true,
			"MimeType": "inode/directory",
			"ModTime": "[-0-9T:.Z]+",
			"Name": "sub",
			"Path": "sub",
			"Size": -1
		\}
	\]
\}
)"));
  Outcome timed = Zorvex({"rc", "--url", url, "operations/list", "fs=" + dir + "/src", "remote="});
  EXPECT_THAT(timed.out, HasSubstr("\"ModTime\": \"2020-09-13T12:26:40")) << timed.err;

  CurlReply size = Curl({"-X", "POST", "-d", "fs=" + dir + "/src", url + "operations/size"});
  EXPECT_EQ(size.status, 200);
  EXPECT_EQ(size.body, "{\n\t\"bytes\": 7,\n\t\"count\": 2\n}\n");

  Outcome mkdir = Zorvex({"rc", "--url", url, "operations/mkdir", "fs=" + dir, "remote=made/deep"});
  EXPECT_EQ(mkdir.status, 0) << mkdir.err;
  EXPECT_EQ(mkdir.out, "{}\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/made/deep"));

  Outcome gone = Zorvex({"rc", "--url", url, "operations/deletefile", "fs=" + dir + "/src", "remote=nothere"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("Failed to read rc response: 404 Not Found: {"));
  EXPECT_THAT(gone.err, HasSubstr("\"error\": \"object not found\""));

  // A background copy, followed through job/status.
  Outcome async = Zorvex({"rc", "--url", url, "sync/copy", "srcFs=" + dir + "/src", "dstFs=" + dir + "/dst",
                          "_async=true"});
  ASSERT_EQ(async.status, 0) << async.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(async.out, m, std::regex("\"jobid\": ([0-9]+)"))) << async.out;
  std::string status_out;
  for (int i = 0; i < 500; i++) {
    status_out = Zorvex({"rc", "--url", url, "job/status", "jobid=" + m[1].str()}).out;
    if (status_out.find("\"finished\": true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(status_out, HasSubstr("\"success\": true"));
  EXPECT_EQ(ReadFile(dir + "/dst/sub/b.json"), "xy");

  Outcome moved = Zorvex({"rc", "--url", url, "sync/move", "srcFs=" + dir + "/dst", "dstFs=" + dir + "/moved",
                          "deleteEmptySrcDirs=true"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(ReadFile(dir + "/moved/a.json"), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir + "/dst/sub"));

  Outcome missing = Zorvex({"rc", "--url", url, "sync/sync", "dstFs=" + dir + "/x"});
  EXPECT_THAT(missing.err, HasSubstr("400 Bad Request: {"));
  EXPECT_THAT(missing.err, HasSubstr(R"("error": "Didn't find key \"srcFs\" in input")"));

  Outcome calls = Zorvex({"rc", "--url", url});
  EXPECT_THAT(calls.out, HasSubstr("### operations/list: List the given remote and path in JSON format "
                                   "{#operations/list}\n\nThis takes the following parameters\n"));
  EXPECT_THAT(calls.out, HasSubstr("### sync/move: move a directory from source remote to destination remote "
                                   "{#sync/move}\n"));
  EXPECT_EQ(d.Stop(), 0);
}

TEST(Rcd, CallsNeedAuthenticationButFsInfoAndOtherSitesRunNothing) {
  const std::string dir = TempDir();
  Daemon d({"rcd", "--rc-addr", "127.0.0.1:0"});
  const std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Log();

  CurlReply mkdir = Curl({"-X", "POST", "-d", "fs=" + dir, "-d", "remote=x", url + "operations/mkdir"});
  EXPECT_EQ(mkdir.status, 403);
  EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
  CurlReply info = Curl({"-X", "POST", "-d", "fs=" + dir, url + "operations/fsinfo"});
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_THAT(info.body, HasSubstr("\t\"Root\": \"" + dir + "\",\n"));
  EXPECT_THAT(info.body, HasSubstr("\t\t\"IsLocal\": true,\n"));

  CurlReply foreign = Curl({"-X", "POST", "-H", "Origin: http://attacker.example", "-d", "fs=" + dir,
                            url + "operations/fsinfo"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_THAT(foreign.body, HasSubstr("\"error\": \"origin \\\"http://attacker.example\\\" is not allowed\""));
  CurlReply own = Curl({"-X", "POST", "-H", "Origin: " + url.substr(0, url.size() - 1), "-d", "fs=" + dir,
                        url + "operations/fsinfo"});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(d.Stop(), 0);

  Outcome loopback = Zorvex({"rc", "--loopback", "operations/fsinfo", "fs=" + dir});
  EXPECT_EQ(loopback.status, 0) << loopback.err;
  EXPECT_THAT(loopback.out, HasSubstr("\t\"Precision\": "));
}

// Zip archive bytes holding the entries (a name ending in "/" is a directory).
std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = TempDir() + "/a.zip";
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return "";
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(za);
  return ReadFile(path);
}

// A release source on this machine: the release record at /latest and the archive at /gui.zip,
// each with a status the test sets. (Plain-HTTP downloads from a source that is not local are
// refused too; the unit tests of rcd check that rule on addresses, as no test reaches another host.)
class WebGUIRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    cache_ = dir_ + "/cache";
    browser_ = RecordingBrowser(dir_);
    server_ = httpserver::testing::StartServer(
        [this](httpserver::Request& r, httpserver::ResponseWriter& w) {
          std::lock_guard lock(mu_);
          if (r.path() == "/latest") {
            w.WriteHeader(record_status_);
            w.WriteString(record_).Ignore();
          } else if (r.path() == "/gui.zip") {
            downloads_++;
            w.WriteHeader(zip_status_);
            w.WriteString(zip_).Ignore();
          } else {
            httpserver::WriteError(w, "Not Found", 404);
          }
        },
        [](httpserver::Options& o) { o.addresses = {"127.0.0.1:0"}; });
    ASSERT_NE(server_, nullptr);
    source_ = "http://127.0.0.1:" + std::to_string(httpserver::testing::PortOf(*server_, 0));
    Publish("v1.0.0", ZipArchive({{"build/", ""}, {"build/index.html", "<p>v1</p>"}}));
  }

  // Publishes a release whose record gives the archive's address and size.
  void Publish(const std::string& tag, const std::string& zip, int64_t size = -1,
               const std::string& url = "") {
    std::lock_guard lock(mu_);
    zip_ = zip;
    record_ = R"({"tag_name": ")" + tag + R"(", "assets": [{"browser_download_url": ")" +
              (url.empty() ? source_ + "/gui.zip" : url) + R"(", "size": )" +
              std::to_string(size < 0 ? static_cast<int64_t>(zip.size()) : size) + "}]}";
  }
  void Statuses(int record, int zip) {
    std::lock_guard lock(mu_);
    record_status_ = record;
    zip_status_ = zip;
  }

  // `rcd --rc-web-gui` that is expected to stop with the web GUI error.
  Outcome Refused(const std::vector<std::string>& extra, const std::string& fetch_url = "") {
    std::vector<std::string> args = {"rcd", "--rc-web-gui", "--rc-addr", "127.0.0.1:0", "--rc-web-fetch-url",
                                     fetch_url.empty() ? source_ + "/latest" : fetch_url};
    args.insert(args.end(), extra.begin(), extra.end());
    return Zorvex(args, {{"XDG_CACHE_HOME", cache_}, {"BROWSER", browser_}});
  }

  std::string Index() const { return ReadFile(cache_ + "/zorvex/webgui/current/build/index.html"); }

  std::string dir_, cache_, browser_, source_;
  std::mutex mu_;
  std::string record_, zip_;
  int record_status_ = 200, zip_status_ = 200;
  int downloads_ = 0;
  std::unique_ptr<httpserver::Server> server_;
};

TEST_F(WebGUIRelease, RefusesBadReleasesAndKeepsTheWorkingGUI) {
  const std::string fatal = "Failed to fetch the latest release of the web GUI: ";
  struct Case {
    std::string name;
    std::function<void()> set;
    std::string want;
    std::string fetch_url;
  };
  const std::string good_zip = ZipArchive({{"build/index.html", "<p>v2</p>"}});
  const std::vector<Case> cases = {
      {"record not found", [&] { Statuses(404, 200); },
       "Error getting latest release of the web GUI: 404 Not Found"},
      {"record server error", [&] { Statuses(500, 200); },
       "Error getting latest release of the web GUI: 500 Internal Server Error"},
      {"archive not found", [&] { Statuses(200, 404); }, "failed to download \"" + source_ + "/gui.zip\": 404 Not Found"},
      {"archive shorter than the record says",
       [&] {
         Statuses(200, 200);
         Publish("v2", good_zip, static_cast<int64_t>(good_zip.size()) + 10);
       },
       "bytes but the release says " + std::to_string(good_zip.size() + 10)},
      {"not an http address", [&] { Publish("v2", good_zip, -1, "file:///etc/hostname"); },
       "refusing to download the web GUI from \"file:///etc/hostname\": not an https address"},
      {"not a zip archive", [&] { Publish("v2", "this is no zip archive"); }, "open "},
      {"an entry climbing out", [&] { Publish("v2", ZipArchive({{"build/index.html", "x"}, {"../evil.txt", "x"}})); },
       "evil.txt: illegal file path"},
      {"no build directory", [&] { Publish("v2", ZipArchive({{"other/index.html", "x"}})); },
       "the archive holds no build directory"},
  };

  // Nothing unpacked yet: every refusal ends the command before the server starts.
  for (const Case& c : cases) {
    c.set();
    Outcome o = Refused({}, c.fetch_url);
    EXPECT_EQ(o.status, 1) << c.name << ": " << o.err;
    EXPECT_THAT(o.err, HasSubstr(fatal)) << c.name;
    EXPECT_THAT(o.err, HasSubstr(c.want)) << c.name;
    EXPECT_THAT(o.err, Not(HasSubstr("Serving remote control"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(cache_ + "/zorvex/webgui/current")) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/../evil.txt"));

  // A working release, then every refused update leaves it as it was.
  Statuses(200, 200);
  Publish("v1.0.0", ZipArchive({{"build/", ""}, {"build/index.html", "<p>v1</p>"}}));
  Outcome first = Refused({"--rc-addr", "127.0.0.1:notaport"});
  EXPECT_THAT(first.err, HasSubstr("Failed to start remote control: ")) << "the download succeeded";
  ASSERT_EQ(Index(), "<p>v1</p>") << first.err;
  for (const Case& c : cases) {
    c.set();
    Outcome o = Refused({"--rc-web-gui-update"}, c.fetch_url);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_THAT(o.err, HasSubstr(c.want)) << c.name;
    EXPECT_EQ(Index(), "<p>v1</p>") << c.name << ": the working GUI stays";
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(cache_ + "/zorvex/webgui")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::IsSubsetOf({"current", "v1.0.0.zip", "v2.zip"})) << "no unpacking leftovers";
}

TEST_F(WebGUIRelease, DownloadsUnpacksAndServesTheGUI) {
  Daemon d({"rcd", "--rc-web-gui", "--rc-addr", "127.0.0.1:0", "--rc-pass", "s3cret", "--rc-web-fetch-url",
            source_ + "/latest"},
           {{"XDG_CACHE_HOME", cache_}, {"BROWSER", browser_}});
  const std::string url = d.WaitForURL();
  ASSERT_FALSE(url.empty()) << d.Log();
  EXPECT_THAT(d.Log(), HasSubstr("A new release for gui is present at " + source_ + "/gui.zip"));
  EXPECT_EQ(ReadFile(cache_ + "/zorvex/webgui/v1.0.0.zip"), zip_) << "the archive is kept under its tag";
  EXPECT_EQ(Curl({url}).status, 401);
  EXPECT_EQ(Curl({"-u", "gui:s3cret", url}).body, "<p>v1</p>");
  EXPECT_EQ(d.Stop(), 0);

  // An update replaces the served files.
  Publish("v2.0.0", ZipArchive({{"build/index.html", "<p>v2</p>"}, {"build/js/app.js", "let a;"}}));
  Daemon updated({"rcd", "--rc-web-gui", "--rc-web-gui-update", "--rc-addr", "127.0.0.1:0", "--rc-pass", "s3cret",
                  "--rc-web-fetch-url", source_ + "/latest"},
                 {{"XDG_CACHE_HOME", cache_}, {"BROWSER", browser_}});
  const std::string url2 = updated.WaitForURL();
  ASSERT_FALSE(url2.empty()) << updated.Log();
  EXPECT_EQ(Curl({"-u", "gui:s3cret", url2}).body, "<p>v2</p>");
  EXPECT_EQ(Curl({"-u", "gui:s3cret", url2 + "js/app.js"}).body, "let a;");
  EXPECT_EQ(updated.Stop(), 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(downloads_, 2);
}

TEST(Rcd, RefusesTheRcFlag) {
  Outcome o = Zorvex({"rcd", "--rc"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Don't supply --rc flag when using rcd"));
}

TEST(Rc, TheRcFlagStartsTheServerForAnyCommand) {
  Outcome started = Zorvex({"rc", "--rc", "--rc-addr", "127.0.0.1:0", "--loopback", "rc/noop", "a=b"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_THAT(started.err, HasSubstr("Serving remote control on http://127.0.0.1:"));
  EXPECT_EQ(started.out, "{\n\t\"a\": \"b\"\n}\n");

  Outcome failed = Zorvex({"rc", "--rc", "--rc-addr", "127.0.0.1:notaport", "--loopback", "rc/noop"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Failed to start remote control: start server failed: "));
  EXPECT_EQ(failed.out, "");
}

TEST(Rc, WithoutAServer) {
  Outcome o = Zorvex({"rc", "--url", ":1", "rc/noop"});
  EXPECT_EQ(o.status, 5) << "a refused connection is worth retrying";
  EXPECT_THAT(o.err, HasSubstr("Failed to rc: connection failed: Post \"http://localhost:1/rc/noop\": "));
  Outcome bad = Zorvex({"rc", "--loopback", "rc/noop", "novalue"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Failed to rc: no '=' found in parameter \"novalue\""));
}

}  // namespace
}  // namespace zorvex::e2e
