/*
 * Exercises log set-up from the pure parsers up to a process whose output has really been
 * redirected. Tests that redirect standard error or end the process run InitLogging inside
 * EXPECT_EXIT, which uses a child process, then check its exit code, its standard error or the
 * files it left behind. The fixture saves and restores the shared options and header flags, since
 * its tests set Opt() directly instead of parsing flags. The writer and probe tests use a
 * collecting callback and a temporary socket in place of the system logger.
 */
#include "fs/log/logsetup/logsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fs/config/config.h"
#include "fs/log/logsetup/logsetup_internal.h"
#include "lib/stdlog/stdlog.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::logsetup {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Opt();
    saved_flags_ = stdlog::GetFlags();
  }
  void TearDown() override {
    Opt() = saved_;
    stdlog::SetFlags(saved_flags_);
  }
  // Declared before dir_, which is initialised from it; members are initialised in declaration
  // order.
  testutil::TempDir tmp_{"log-test"};
  const std::string dir_ = tmp_.path();

 private:
  Options saved_;
  int saved_flags_ = 0;
};

TEST_F(LogSetupTest, LogFormatWords) {
  struct Case {
    std::string format;
    int flags;
  } cases[] = {
      {"date,time", stdlog::kDate | stdlog::kTime},
      {"time,microseconds,UTC", stdlog::kTime | stdlog::kMicroseconds | stdlog::kUTC},
      {"", 0},
      {"Date", 0},
      {"date,,pid,shortfile", stdlog::kDate | stdlog::kShortFile},
      {"longfile", stdlog::kLongFile},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLogFormat(c.format), c.flags) << c.format;

  // What the header then looks like.
  Opt().Format = "time,microseconds,UTC";
  // Runs in the test process itself: with no file and no syslog set, the call changes nothing but
  // the header flags, which TearDown restores.
  InitLogging();
  EXPECT_THAT(stdlog::Header(), MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9]{6} "));
  Opt().Format = "";
  InitLogging();
  EXPECT_EQ(stdlog::Header(), "");
}

TEST_F(LogSetupTest, Redirected) {
  EXPECT_FALSE(Redirected());
  Opt().File = "x.log";
  EXPECT_TRUE(Redirected());
  Opt().File = "";
  Opt().Syslog = true;
  EXPECT_TRUE(Redirected());
}

TEST_F(LogSetupTest, LogFileTakesOverStandardErrorButNotPrompts) {
  const std::string existing = dir_ + "/existing.log";
  {
    std::ofstream(existing) << "earlier line\n";
  }
  Opt().File = existing;
  Opt().Format = "";
  // The pattern is anchored at both ends, so the child's original standard error must carry the
  // prompt and nothing else; the fputs text belongs in the file, having gone through the
  // redirected descriptor 2.
  EXPECT_EXIT(
      {
        InitLogging();
        fs::Logf(nullptr, "through the log calls");
        std::fputs("written to stderr\n", stderr);
        std::string prompt = "password prompt\n";
        if (::write(config::PasswordPromptOutput(), prompt.data(), prompt.size()) < 0) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^password prompt\n$");
  EXPECT_EQ(ReadFile(existing), "earlier line\nNOTICE: through the log calls\nwritten to stderr\n");

  // A new file is made with mode 0640.
  const std::string fresh = dir_ + "/new.log";
  Opt().File = fresh;
  EXPECT_EXIT(
      {
        ::umask(022);
        InitLogging();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A umask of 022 clears no bit of 0640, so the mode comes through whole.
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogSetupTest, StartUpMisconfigurationEndsTheProcess) {
  Opt().Format = "";
  Opt().File = dir_ + "/missing/dir/x.log";
  EXPECT_EXIT(InitLogging(), ::testing::ExitedWithCode(1),
              "^Failed to open log file: open .*/missing/dir/x.log: no such file or directory\n$");

  // With the file name cleared, start-up gets past the open and reaches the facility lookup. Both
  // names fail there, as the table holds upper-case names and has no LOCAL0 entry.
  Opt().File = "";
  Opt().Syslog = true;
  for (std::string facility : {"daemon", "local0"}) {
    Opt().SyslogFacility = facility;
    EXPECT_EXIT(InitLogging(), ::testing::ExitedWithCode(1),
                "^Unknown syslog facility \"" + facility + "\" - man syslog for list\n$");
  }

  // The refusal of both together is written into the log file, which has been made.
  const std::string log = dir_ + "/both.log";
  Opt().File = log;
  Opt().SyslogFacility = "DAEMON";
  // The file is opened and standard error redirected before the conflict is checked, so the
  // original standard error has no message to match and the text is read from the file.
  EXPECT_EXIT(InitLogging(), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(log), "Can't use --syslog and --log-file together\n");
}

TEST_F(LogSetupTest, SyslogWithoutALoggerEndsTheProcess) {
  if (std::filesystem::exists(_PATH_LOG)) GTEST_SKIP() << "a system logger listens here";
  Opt().Format = "";
  Opt().Syslog = true;
  EXPECT_EXIT(InitLogging(), ::testing::ExitedWithCode(1),
              "^Failed to start syslog: dial /dev/log: no such file or directory\n$");
}

TEST(SyslogTest, Facilities) {
  struct Case {
    std::string name;
    int value;
  } cases[] = {{"KERN", 0},   {"USER", 8},   {"MAIL", 16}, {"DAEMON", 24}, {"AUTH", 32},     {"SYSLOG", 40},
               {"LPR", 48},   {"NEWS", 56},  {"UUCP", 64}, {"CRON", 72},   {"AUTHPRIV", 80}, {"FTP", 88}};
  // The values are facility codes shifted left by three bits, which leaves room for the severity:
  // DAEMON is 3 * 8 = 24.
  for (const Case& c : cases) EXPECT_EQ(syslogFacility(c.name), c.value) << c.name;
  for (std::string_view bad : {"daemon", "LOCAL0", "", "DAEMON "}) EXPECT_FALSE(syslogFacility(bad)) << bad;
}

TEST(SyslogTest, LinesGoAtTheirLevelsSeverityAsBareText) {
  std::vector<std::pair<int, std::string>> got;
  fs::LogPrintFunc print = syslogLogPrint([&](int severity, std::string_view text) { got.emplace_back(severity, text); });
  std::source_location here = std::source_location::current();
  print(fs::LogLevelNotice, "a notice", here);
  print(fs::LogLevelInfo, "some info", here);
  print(fs::LogLevelEmergency, "emergency", here);
  print(fs::LogLevelDebug, "debug", here);
  print(fs::LogLevel(8), "beyond", here);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {LOG_NOTICE, "a notice"}, {LOG_INFO, "some info"}, {LOG_EMERG, "emergency"}, {LOG_DEBUG, "debug"}}));
}

TEST(SyslogTest, Probe) {
  testutil::TempDir tmp("syslog");
  const std::string path = tmp / "log";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A bound datagram socket accepts connect without listen, so the probe's first attempt succeeds.
  EXPECT_FALSE(probeSyslog(path));
  ::close(fd);
  ::unlink(path.c_str());
  // The socket file is unlinked as well as closed: with the file left behind, connect would be
  // refused instead of finding no such file.
  EXPECT_EQ(probeSyslog(path).Message(), "dial " + path + ": no such file or directory");
}

}  // namespace
}  // namespace zorvex::logsetup
