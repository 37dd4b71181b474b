// The ftp remote as a user runs it, against vsftpd: a tree copied up and back, checked, read with
// cat; and the messages of a server that cannot be reached or refuses the login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>
#include <fstream>
#include <string>

#include "backend/ftp/test_servers.h"
#include "fs/config/obscure/obscure.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ft = ::zorvex::backend::ftp::testing;

// Writes a configuration file with the single remote [srv] and returns its path. The stream is a
// temporary, so the file is flushed and closed before the path is handed out. The file name is
// fixed: a second call with the same directory replaces the first file. The directory must exist
// already, because opening the stream creates none.
std::string Config(const std::string& dir, int port, const std::string& user, const std::string& pass) {
  const std::string config = dir + "/zorvex.conf";
  std::ofstream(config) << "[srv]\ntype = ftp\nhost = 127.0.0.1\nport = " << port << "\nuser = " << user
                        << "\npass = " << obscure::MustObscure(pass) << "\nconcurrency = 3\n";
  return config;
}

TEST(FtpRemote, TreeUpAndBack) {
  // Both are declared before the server, so they are destroyed after it.
  ft::TempDir root, work;
  ft::Server server;
  if (!ft::StartVsftpd(server, root.path(), work.path())) GTEST_SKIP() << "vsftpd not available here";
  const std::string dir = TempDir();
  // Sizes are 100 * f + d, so "d0/f 0.txt" is empty and "d4/f 7.txt" has 704 bytes. Each name
  // holds a blank, which has to survive the FTP commands and the listing.
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 8; ++f) {
      ft::WriteFile(dir + "/src/d" + std::to_string(d) + "/f " + std::to_string(f) + ".txt",
                    std::string(100 * f + d, static_cast<char>('a' + f)));
    }
  }
  std::filesystem::create_directories(dir + "/src/empty");
  const std::string config = Config(dir, server.port(), "anonymous", "x");

  // Six transfers run against a remote configured with concurrency = 3. The empty directory
  // arrives only because of --create-empty-src-dirs.
  Outcome up = Zorvex({"--config", config, "copy", "--create-empty-src-dirs", "--transfers", "6", dir + "/src",
                       "srv:pub/tree"});
  // Fatal, because every later step works on the uploaded tree.
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/pub/tree/empty"));
  Outcome check = Zorvex({"--config", config, "check", dir + "/src", "srv:pub/tree"});
  EXPECT_EQ(check.status, 0) << check.err;

  Outcome down = Zorvex({"--config", config, "copy", "--transfers", "6", "srv:pub/tree", dir + "/back"});
  ASSERT_EQ(down.status, 0) << down.err;
  // diff exits with 0 only when the two trees are the same, which compares the bytes without
  // relying on the program's own check.
  Outcome diff = Program({"/usr/bin/diff", "-r", dir + "/src/d3", dir + "/back/d3"});
  EXPECT_EQ(diff.status, 0) << diff.out;

  // The file holds 100 * 2 + 1 = 201 bytes of 'c', so three bytes from offset 2 read "ccc".
  Outcome cat = Zorvex({"--config", config, "cat", "--offset", "2", "--count", "3", "srv:pub/tree/d1/f 2.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "ccc");

  // A server-side move of a directory, then the old name is gone.
  Outcome mv = Zorvex({"--config", config, "moveto", "srv:pub/tree/d4", "srv:pub/moved/d4"});
  EXPECT_EQ(mv.status, 0) << mv.err;
  // Looked up in the server's root on disk, not through another FTP listing.
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/pub/moved/d4/f 7.txt"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/pub/tree/d4"));
}

TEST(FtpRemote, UnreachableAndRefused) {
  const std::string dir = TempDir();
  // A distinctive string, so that finding it in the log could only mean the password was printed.
  const std::string pass = "never-shown-7731";
  Outcome unreachable = Zorvex({"--config", Config(dir, ft::FreePort(), "bob", pass), "lsf", "srv:"});
  EXPECT_NE(unreachable.status, 0);
  EXPECT_THAT(unreachable.err, HasSubstr("NewFs: ftpConnection Dial: "));

  // The server starts only now, so the unreachable case above runs even where vsftpd is missing.
  ft::TempDir root, work;
  ft::Server server;
  if (!ft::StartVsftpd(server, root.path(), work.path())) GTEST_SKIP() << "vsftpd not available here";
  // This server takes only the anonymous account.
  Outcome refused = Zorvex({"--config", Config(dir, server.port(), "bob", pass), "-vv", "lsf", "srv:"});
  EXPECT_NE(refused.status, 0);
  // 530 is the FTP reply for a login that was not accepted.
  EXPECT_THAT(refused.err, HasSubstr("NewFs: ftpConnection Login: 530 "));
  EXPECT_THAT(refused.err, Not(HasSubstr(pass)));
}

// Servers that offer MLST are listed with MLSD: an old file's time comes to the second, where LIST
// gives only its day. Names starting with "-" are directories, not LIST options.
TEST(FtpRemote, ListingTimesAndDashNames) {
  constexpr int64_t kOld = 1565442245;  // 2019-08-10 13:04:05 UTC
  ft::TempDir root, work;
  for (const char* name : {"old.txt", "-la/in dash.txt", "-R x/y.txt"}) {
    ft::WriteFile(root.path() + "/" + name, name);
    // Access time first, then modification time; the listing is compared with the second.
    timespec ts[2] = {{kOld, 0}, {kOld, 0}};
    ::utimensat(AT_FDCWD, (root.path() + "/" + name).c_str(), ts, 0);
  }
  const std::string dir = TempDir();
  // One directory for each target, since Config uses the same file name every time and both files
  // are needed at once.
  std::filesystem::create_directories(dir + "/py");
  std::filesystem::create_directories(dir + "/ours");
  struct Target {
    std::string name;
    std::string config;
  };
  std::vector<Target> targets;

  ft::Server pyftpd;
  if (ft::StartPyftpd(pyftpd, root.path(), work.path())) {
    targets.push_back({"pyftpdlib", Config(dir + "/py", pyftpd.port(), "zx", "zxpass")});
  } else {
    // Records a failure but lets the test go on, so the other server is still tried.
    ADD_FAILURE() << "pyftpdlib not available here";
  }
  Serving served({"serve", "ftp", root.path(), "--user", "u", "--pass", "servepass"});
  if (served.up()) {
    targets.push_back({"serve ftp", Config(dir + "/ours", served.port(), "u", "servepass")});
  } else {
    ADD_FAILURE() << "serve ftp did not start";
  }
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    Outcome ls = Zorvex({"--config", t.config, "lsjson", "srv:"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_THAT(ls.out, HasSubstr("\"Path\":\"old.txt\""));
    EXPECT_THAT(ls.out, HasSubstr("\"ModTime\":\"2019-08-10T13:04:05Z\"")) << ls.out;
    // A time taken from a listing that gives only the day would show as midnight.
    EXPECT_THAT(ls.out, Not(HasSubstr("T00:00:00"))) << ls.out;

    Outcome lsf = Zorvex({"--config", t.config, "lsf", "-R", "srv:"});
    EXPECT_EQ(lsf.status, 0) << lsf.err;
    std::vector<std::string> lines;
    std::istringstream in(lsf.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    // Byte order puts 'R' before 'l', and a directory before its own contents.
    EXPECT_EQ(lines, (std::vector<std::string>{"-R x/", "-R x/y.txt", "-la/", "-la/in dash.txt", "old.txt"}));
    // The last letter keeps the targets apart: with both running, the directories are back-2p and
    // back-2s.
    const std::string back = dir + "/back-" + std::to_string(targets.size()) + (t.name == "serve ftp" ? "s" : "p");
    Outcome copy = Zorvex({"--config", t.config, "copy", "srv:-la", back});
    EXPECT_EQ(copy.status, 0) << copy.err;
    Outcome diff = Program({"/usr/bin/diff", "-r", root.path() + "/-la", back});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }
}

}  // namespace
}  // namespace zorvex::e2e
