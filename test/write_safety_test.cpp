// Writes that must never lose data, as users and careless or hostile clients drive them: uploads
// cut or failed through the servers (curl against WebDAV, python's ftplib and lftp against FTP,
// OpenSSH's sftp against SFTP) keep the old file; edits through a FUSE mount with the disk cache
// survive a failed upload and a killed process; a source that ends in error fails the transfer;
// the cache remote keeps its files private and uploads only finished files.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

bool Have(const std::string& prog) { return Program({"sh", "-c", "command -v " + prog}).status == 0; }
Outcome Sh(const std::string& script) { return Program({"sh", "-c", script}); }

// Regular files below dir (hidden ones included), relative, sorted.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool IsMounted(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mp;
    f >> id >> parent >> dev >> root >> mp;
    if (mp == point) return true;
  }
  return false;
}

// A small tmpfs of its own (as root), unmounted when the test ends: a disk that fills up.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    stdfs::create_directories(dir);
    ok_ = Program({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir}).status == 0;
  }
  ~SmallDisk() {
    if (ok_) Program({"umount", "-l", dir_});
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// ---- Uploads through the servers ----

constexpr size_t kOldSize = 1 << 20;
constexpr size_t kBigSize = 8 << 20;

// The python client of the FTP cases: logs in and stores NAME from the file BIG. With "cut" it
// stops after 1 MiB and resets the data connection (an upload that broke off); with "whole" it
// sends everything. Prints the server's last reply, or the error.
constexpr const char* kFtpClient = R"(
import ftplib, socket, struct, sys
port, name, big, how = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ftp = ftplib.FTP()
ftp.connect('127.0.0.1', port, timeout=60)
ftp.login('u', 'p')
ftp.voidcmd('TYPE I')
data = open(big, 'rb').read()
if how == 'whole':
    try:
        print(ftp.storbinary('STOR ' + name, __import__('io').BytesIO(data)))
    except ftplib.all_errors as e:
        print('error', e)
    sys.exit(0)
conn = ftp.transfercmd('STOR ' + name)
conn.sendall(data[:1 << 20])
conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
conn.close()
try:
    print(ftp.voidresp())
except ftplib.all_errors as e:
    print('error', e)
)";

enum class Server { kWebDAV, kFTP, kSFTP };
enum class Cut { kClientGone, kCacheFull };

const char* Name(Server s) { return s == Server::kWebDAV ? "webdav" : s == Server::kFTP ? "ftp" : "sftp"; }

class CutUpload {
 public:
  CutUpload(Server server, const std::string& mode, Cut cut)
      : server_(server), mode_(mode), cut_(cut), base_(TempDir()), root_(base_ + "/root"), cache_(base_ + "/cache") {
    stdfs::create_directories(root_);
    WriteFile(root_ + "/victim.bin", old_ = RandomBytes(kOldSize, 1));
    WriteFile(base_ + "/big.bin", RandomBytes(kBigSize, 2));
    WriteFile(base_ + "/ftpclient.py", kFtpClient);
    if (cut == Cut::kCacheFull) disk_.emplace(cache_, "3m");
  }

  std::string what() const { return std::string(Name(server_)) + " " + mode_ + (cut_ == Cut::kClientGone ? " client gone" : " cache full"); }

  // Runs the case: two uploads over victim.bin and one of a new name, each cut; then the server
  // is stopped. Failures are reported with what().
  void Run() {
    if (disk_ && !disk_->ok()) GTEST_SKIP() << "no tmpfs here";
    std::vector<std::string> args = {"serve", Name(server_), root_, "--vfs-cache-mode", mode_, "--cache-dir", cache_};
    if (server_ == Server::kFTP) args.insert(args.end(), {"--user", "u", "--pass", "p"});
    if (server_ == Server::kSFTP) args.push_back("--no-auth");
    Serving s(args);
    ASSERT_TRUE(s.up()) << what();
    for (const char* name : {"victim.bin", "victim.bin", "new.bin"}) Upload(s.port(), name);
    // A server that later uploads what it kept would show it at the latest when it stops.
    Outcome o = s.Stop();
    const std::string now = ReadFile(root_ + "/victim.bin");
    EXPECT_TRUE(now == old_) << what() << ": victim.bin has " << now.size() << " bytes\n" << o.err;
    EXPECT_FALSE(stdfs::exists(root_ + "/new.bin")) << what() << "\n" << o.err;
    EXPECT_EQ(FilesBelow(root_), std::vector<std::string>{"victim.bin"}) << what();
  }

 private:
  void Upload(int port, const std::string& name) {
    const std::string p = std::to_string(port), big = base_ + "/big.bin";
    const bool gone = cut_ == Cut::kClientGone;
    switch (server_) {
      case Server::kWebDAV: {
        // Abandoned by the time limit at 1 MiB/s, or sent whole into a cache with no room.
        std::vector<std::string> curl = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", big};
        if (gone) curl.insert(curl.end(), {"-m", "2", "--limit-rate", "1M"});
        curl.push_back("http://127.0.0.1:" + p + "/" + name);
        Outcome c = Program(curl);
        if (gone) {
          EXPECT_EQ(c.status, 28) << what() << c.err;  // operation timed out
        } else {
          EXPECT_THAT(c.out, Not(::testing::StartsWith("2"))) << what();
        }
        break;
      }
      case Server::kFTP: {
        Outcome c = Program({"/usr/bin/python3", base_ + "/ftpclient.py", p, name, big, gone ? "cut" : "whole"});
        EXPECT_EQ(c.status, 0) << what() << c.err;
        if (!gone) {
          EXPECT_THAT(c.out, HasSubstr("error")) << what();
        }
        break;
      }
      case Server::kSFTP: {
        WriteFile(base_ + "/batch", "put " + big + " " + name + "\n");
        const std::vector<std::string> ssh = {"-P", p, "-o", "StrictHostKeyChecking=no", "-o",
                                              "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                              "-b", base_ + "/batch"};
        std::vector<std::string> cmd;
        // Killed mid-put (1 MiB/s): the connection ends without a CLOSE of the handle.
        if (gone) cmd = {"timeout", "-s", "KILL", "3", "sftp", "-l", "8000"};
        else cmd = {"sftp"};
        cmd.insert(cmd.end(), ssh.begin(), ssh.end());
        cmd.push_back("u@127.0.0.1");
        Outcome c = Program(cmd);
        EXPECT_NE(c.status, 0) << what() << c.out << c.err;
        break;
      }
    }
  }

  Server server_;
  std::string mode_;
  Cut cut_;
  std::string base_, root_, cache_, old_;
  std::optional<SmallDisk> disk_;
};

void RunCases(Server server) {
  if (server == Server::kWebDAV && !Have("curl")) GTEST_SKIP() << "curl is not installed";
  if (server == Server::kSFTP && !Have("sftp")) GTEST_SKIP() << "sftp is not installed";
  if (server == Server::kFTP && Program({"/usr/bin/python3", "-c", "import ftplib"}).status != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  const std::pair<std::string, Cut> cases[] = {
      {"off", Cut::kClientGone},   {"writes", Cut::kClientGone}, {"full", Cut::kClientGone},
      {"writes", Cut::kCacheFull}, {"full", Cut::kCacheFull},
  };
  for (const auto& [mode, cut] : cases) {
    CutUpload c(server, mode, cut);
    c.Run();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  }
}

TEST(CutUploads, WebDAVKeepsTheOldFile) { RunCases(Server::kWebDAV); }
TEST(CutUploads, FTPKeepsTheOldFile) { RunCases(Server::kFTP); }
TEST(CutUploads, SFTPKeepsTheOldFile) { RunCases(Server::kSFTP); }

// ---- Edits through a FUSE mount with the disk cache ----

class MountWrites : public ::testing::Test {
 protected:
  MountWrites() : base_(TempDir()), remote_(base_ + "/remote"), mp_(base_ + "/mnt"), cache_(base_ + "/cache") {
    stdfs::create_directories(remote_);
    stdfs::create_directories(mp_);
  }
  void TearDown() override {
    if (IsMounted(mp_)) Program({"fusermount3", "-u", "-z", mp_});
  }

  // `zorvex mount remote mnt --vfs-cache-mode writes --cache-dir cache extra...`, mounted.
  void Mount(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"mount", remote_, mp_, "--vfs-cache-mode", "writes", "--cache-dir", cache_};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Started>(Start(args, {}));
    const int pid = proc_->pid();
    ASSERT_TRUE(WaitFor([&] { return IsMounted(mp_) || ::kill(pid, 0) != 0 || Ended(pid); }));
    if (!IsMounted(mp_)) {
      Outcome o = proc_->Wait();
      FAIL() << "not mounted; status " << o.status << "\n" << o.err;
    }
  }
  static bool Ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    return all.empty() || (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z');
  }
  Outcome Unmount() {
    proc_->Signal(SIGTERM);
    Outcome o = proc_->Wait();
    if (IsMounted(mp_)) Program({"fusermount3", "-u", "-z", mp_});
    return o;
  }
  // Ends the mount the hard way, as a crash or the OOM killer would.
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
    Program({"fusermount3", "-u", "-z", mp_});
  }
  Outcome Python(const std::string& code) { return Program({"/usr/bin/python3", "-c", code}); }

  std::string M(const std::string& rel) const { return mp_ + "/" + rel; }
  std::string R(const std::string& rel) const { return remote_ + "/" + rel; }

  std::string base_, remote_, mp_, cache_;
  std::unique_ptr<Started> proc_;
};

TEST_F(MountWrites, AnEditWhoseUploadFailedIsTheFileUntilItIsUploaded) {
  SmallDisk disk(remote_, "1m");
  if (!disk.ok()) GTEST_SKIP() << "no tmpfs here";
  WriteFile(R("f"), "NEW");
  // The remote's disk is full: the upload of the edit fails.
  Sh("dd if=/dev/zero of='" + R("filler") + "' bs=4k 2>/dev/null");
  Mount({"--vfs-cache-poll-interval", "1s"});
  Outcome w = Python("import os\nfd = os.open('" + M("f") + "', os.O_WRONLY | os.O_APPEND)\nos.write(fd, b'!')\n"
                     "try:\n  os.close(fd)\nexcept OSError as e:\n  print('close failed', e)\n");
  EXPECT_THAT(w.out, HasSubstr("close failed")) << w.err;
  EXPECT_EQ(ReadFile(R("f")), "NEW");
  Unmount();
  // A new mount finds the edit in the cache: its size and data are the file's.
  Mount({"--vfs-cache-poll-interval", "1s"});
  struct ::stat st {};
  ASSERT_EQ(::stat(M("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(ReadFile(M("f")), "NEW!");
  // Room again: the cleaner uploads it.
  stdfs::remove(R("filler"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(R("f")) == "NEW!"; })) << ReadFile(R("f"));
  Unmount();
}

TEST_F(MountWrites, AClosedEditWhoseUploadWasKilledIsUploadedAfterRestart) {
  WriteFile(R("g"), "old");
  const std::string edit = RandomBytes(4 << 20, 3);
  WriteFile(base_ + "/edit", edit);
  // The bandwidth limit keeps the upload going long enough to kill the process during it.
  Mount({"--bwlimit", "256k"});
  std::thread writer([&] { Program({"cp", base_ + "/edit", M("g")}); });
  const bool uploading = WaitFor([&] {
    for (const auto& f : FilesBelow(remote_)) {
      if (f.find(".partial") != std::string::npos) return true;
    }
    return false;
  });
  Kill();
  writer.join();
  ASSERT_TRUE(uploading) << "the upload never started";
  EXPECT_EQ(ReadFile(R("g")), "old");
  Mount();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(R("g")) == edit; })) << ReadFile(R("g")).size();
  EXPECT_TRUE(ReadFile(M("g")) == edit);
  Unmount();
}

TEST_F(MountWrites, AFileRemovedWhileOpenIsNeverUploaded) {
  Mount();
  Outcome w = Python("import os\nfd = os.open('" + M("h") + "', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
                     "os.write(fd, b'gone')\nos.unlink('" + M("h") + "')\nos.close(fd)\nprint('ok')\n");
  EXPECT_EQ(w.out, "ok\n") << w.err;
  Outcome o = Unmount();
  EXPECT_FALSE(stdfs::exists(R("h")));
  EXPECT_THAT(o.err, Not(HasSubstr("Failed to upload")));
  EXPECT_THAT(o.err, Not(HasSubstr("failed to find cache file")));
}

TEST_F(MountWrites, TouchOfAnExistingFileSetsTheRemoteTime) {
  WriteFile(R("t"), "same");
  ASSERT_EQ(Program({"touch", "-d", "2001-02-03 04:05:06", R("t")}).status, 0);
  Mount();
  ASSERT_EQ(Program({"touch", M("t")}).status, 0);
  EXPECT_TRUE(WaitFor([&] {
    struct ::stat st {};
    return ::stat(R("t").c_str(), &st) == 0 && st.st_mtime > 1'600'000'000;
  }));
  EXPECT_EQ(ReadFile(R("t")), "same");
  Unmount();
}

TEST_F(MountWrites, WritesGoOnAfterAFlush) {
  Mount();
  // /bin/echo is a child holding a copy of the descriptor: its exit flushes the file.
  Outcome sh = Sh("{ echo first; /bin/echo second; echo third; } > '" + M("e") + "'");
  EXPECT_EQ(sh.status, 0) << sh.err;
  EXPECT_EQ(ReadFile(M("e")), "first\nsecond\nthird\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(R("e")) == "first\nsecond\nthird\n"; })) << ReadFile(R("e"));
  Unmount();
}

TEST_F(MountWrites, ACacheDirectoryThatIsAFileTurnsTheCacheOff) {
  WriteFile(cache_, "not a directory");
  Mount();
  Outcome sh = Sh("echo hello > '" + M("n") + "'");
  EXPECT_EQ(sh.status, 0) << sh.err;
  Outcome o = Unmount();
  EXPECT_EQ(ReadFile(R("n")), "hello\n");
  EXPECT_THAT(o.err, HasSubstr("Failed to create vfs cache - disabling: "));
}

// ---- A source that ends in error ----

// An FTP server whose downloads of files named cut* stop after half the file with "426".
constexpr const char* kCuttingFtpServer = R"(
import errno, os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root = int(sys.argv[1]), sys.argv[2]
class Cut:
    def __init__(self, f):
        self.f, self.left = f, os.fstat(f.fileno()).st_size // 2
    def read(self, n):
        if self.left <= 0:
            raise OSError(errno.EIO, 'cut')
        d = self.f.read(min(n, self.left))
        self.left -= len(d)
        return d
    def __getattr__(self, k):
        return getattr(self.f, k)
class FS(AbstractedFS):
    def open(self, name, mode):
        f = super().open(name, mode)
        return Cut(f) if 'r' in mode and os.path.basename(name).startswith('cut') else f
a = DummyAuthorizer()
a.add_user('u', 'p', root, perm='elradfmw')
FTPHandler.authorizer, FTPHandler.abstracted_fs, FTPHandler.use_sendfile = a, FS, False
FTPServer(('127.0.0.1', port), FTPHandler).serve_forever()
)";

TEST(SourceCloseError, FailsCatAndCopyAndKeepsTheDestination) {
  if (Program({"/usr/bin/python3", "-c", "import pyftpdlib"}).status != 0) GTEST_SKIP() << "pyftpdlib is not installed";
  const std::string base = TempDir(), root = base + "/ftp", out = base + "/out";
  const std::string content = RandomBytes(1 << 20, 4);
  WriteFile(root + "/cut.bin", content);
  WriteFile(root + "/whole.bin", content);
  WriteFile(base + "/server.py", kCuttingFtpServer);
  WriteFile(out + "/kept.bin", "the old copy");
  const int port = FreePort();
  testutil::Server server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", base + "/server.py", std::to_string(port), root}, port))
      << server.LogText();
  Outcome pass = Zorvex({"obscure", "p"});
  ASSERT_EQ(pass.status, 0);
  const std::string conf = base + "/zorvex.conf";
  WriteFile(conf, "[f]\ntype = ftp\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\nuser = u\npass = " +
                      pass.out.substr(0, pass.out.find('\n')) + "\n");
  const std::vector<std::string> common = {"--config", conf, "--retries", "1", "--low-level-retries", "1"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    return Zorvex(args);
  };
  ASSERT_TRUE(WaitFor([&] { return run({"lsf", "f:"}).status == 0; }));
  // The whole file reads as it is: the server is sound otherwise.
  Outcome whole = run({"cat", "f:whole.bin"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out.size(), content.size());

  Outcome cat = run({"cat", "f:cut.bin"});
  EXPECT_NE(cat.status, 0);
  Outcome fresh = run({"copyto", "f:cut.bin", out + "/new.bin"});
  EXPECT_NE(fresh.status, 0);
  EXPECT_FALSE(stdfs::exists(out + "/new.bin"));
  Outcome over = run({"copyto", "f:cut.bin", out + "/kept.bin"});
  EXPECT_NE(over.status, 0);
  EXPECT_EQ(ReadFile(out + "/kept.bin"), "the old copy");
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"kept.bin"});
}

// ---- The cache remote's own store ----

// Starts rcd on a free port and waits until it answers; *url is its URL (empty when it never did).
Started StartRcd(std::string* url, const std::string& conf, const std::map<std::string, std::string>& env) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  RunOptions opts;
  opts.env = env;
  Started rcd = Start({"--config", conf, "rcd", "--rc-addr", addr, "--rc-no-auth", "-v"}, opts);
  *url = "http://" + addr + "/";
  if (!WaitFor([&] { return Zorvex({"rc", "--url", *url, "rc/noop"}).status == 0; })) url->clear();
  return rcd;
}

TEST(CacheRemoteStore, PrivateUnderTheUserCacheDirectoryAndOnlyFinishedFilesUploaded) {
  const std::string base = TempDir(), xdg = base + "/xdg", dst = base + "/dst", tmp = base + "/tmp";
  const std::map<std::string, std::string> env = {{"XDG_CACHE_HOME", xdg}};
  stdfs::create_directories(dst);
  // What a process killed while the local disk wrote a file into the upload area leaves, beside a
  // file that was finished.
  WriteFile(tmp + "/.victim.bin.0123456789abcdef.partial", "half");
  WriteFile(tmp + "/done.txt", "done");
  WriteFile(base + "/src.txt", "through the cache");
  const std::string conf = base + "/zorvex.conf";
  WriteFile(conf, "[cx]\ntype = cache\nremote = " + dst + "\ntmp_upload_path = " + tmp + "\ntmp_wait_time = 0s\n");

  Outcome help = Zorvex({"help", "backend", "cache"}, env);
  EXPECT_THAT(help.out, HasSubstr(xdg + "/zorvex/cache-backend")) << help.err;

  std::string url;
  Started rcd = StartRcd(&url, conf, env);
  ASSERT_FALSE(url.empty());
  Outcome list = Zorvex({"rc", "--url", url, "operations/list", "fs=cx:", "remote="});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dst + "/done.txt") == "done"; }));
  Outcome copy = Zorvex({"rc", "--url", url, "operations/copyfile", "srcFs=" + base, "srcRemote=src.txt",
                         "dstFs=cx:", "dstRemote=src.txt"});
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dst + "/src.txt") == "through the cache"; }));
  rcd.Signal(SIGTERM);
  Outcome o = rcd.Wait();
  EXPECT_EQ(FilesBelow(dst), (std::vector<std::string>{"done.txt", "src.txt"})) << o.err;
  // A read through the remote stores chunks.
  Outcome cat = Zorvex({"--config", conf, "cat", "cx:src.txt"}, env);
  EXPECT_EQ(cat.out, "through the cache") << cat.err;

  // The store lives under the user's cache directory, readable by its owner alone.
  const std::string store = xdg + "/zorvex/cache-backend";
  EXPECT_FALSE(stdfs::exists("cache-backend/cx.db"));
  struct ::stat st {};
  ASSERT_EQ(::stat((store + "/cx.db").c_str(), &st), 0) << o.err;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : stdfs::recursive_directory_iterator(store)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
  }
}

}  // namespace
}  // namespace zorvex::e2e
