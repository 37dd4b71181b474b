// The mount command as a user drives it, as root: a temporary local directory mounted on a
// temporary mount point, worked on through the kernel with the usual tools, then stopped with
// SIGTERM by pid. Every test unmounts what is still mounted in its teardown (fusermount3 -u -z),
// also when it failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/sftp/test_sshd.h"
#include "fs/config/obscure/obscure.h"
#include "test/run.h"
#include "test/util.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The fields of the mount table line of mountpoint ("" when it is not mounted): the type and
// source after " - ", and the mount options.
struct MountEntry {
  std::string type, source, options;
};
std::optional<MountEntry> FindMount(const std::string& mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options;
    fields >> id >> parent >> dev >> root >> point >> options;
    if (point != mountpoint) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    MountEntry e;
    rest >> e.type >> e.source;
    e.options = options;
    return e;
  }
  return std::nullopt;
}

bool Ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return all.empty() || (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z');
}

Outcome Sh(const std::string& script) { return Program({"sh", "-c", script}); }

// The names in dir that an upload uses until it is done (".NAME.<16 hex>.partial").
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".partial")) out.push_back(name);
  }
  return out;
}

class MountTest : public ::testing::Test {
 protected:
  MountTest() : base_(TempDir()), src_(base_ + "/src"), mp_(base_ + "/mnt"), s_(src_) {
    std::filesystem::create_directories(src_);
    std::filesystem::create_directories(mp_);
  }
  void TearDown() override {
    if (FindMount(mp_)) Program({"fusermount3", "-u", "-z", mp_});
  }

  // Starts `zorvex mount src mnt extra...` and waits until the mount is in the mount table.
  void Mount(const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = remote_.empty() ? std::vector<std::string>{"mount", src_, mp_}
                                                    : std::vector<std::string>{"--config", config_, "mount", remote_, mp_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions opts;
    opts.env = env;
    proc_ = std::make_unique<Started>(Start(args, opts));
    const int pid = proc_->pid();
    ASSERT_TRUE(WaitFor([&] { return FindMount(mp_).has_value() || Ended(pid); }));
    if (!FindMount(mp_)) {
      Outcome o = proc_->Wait();
      FAIL() << "not mounted; status " << o.status << "\n" << o.err;
    }
    EXPECT_EQ(FindMount(mp_)->type, "fuse.zorvex");
  }

  // SIGTERM by pid: status 0 and the mount gone.
  Outcome Stop() {
    proc_->Signal(SIGTERM);
    Outcome o = proc_->Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(FindMount(mp_).has_value());
    return o;
  }

  std::string M(const std::string& rel) const { return mp_ + "/" + rel; }

  // Mounts an encrypting remote over src_ from now on (a config file in base_).
  void UseCrypt() {
    config_ = base_ + "/zorvex.conf";
    std::ofstream(config_) << "[secret]\ntype = crypt\nremote = " << src_
                           << "\npassword = " << obscure::MustObscure("correct horse") << "\n";
    remote_ = "secret:";
  }

  std::string base_, src_, mp_;
  std::string remote_, config_;  // the remote mounted instead of src_, and its config ("" for none)
  Scratch s_;
  std::unique_ptr<Started> proc_;
};

TEST_F(MountTest, CoreutilsTarAndRsyncThroughTheKernel) {
  s_.File("dir/a.txt", "alpha");
  s_.File("dir/sub/b.txt", "beta");
  const std::string big = RandomBytes(3 * 1024 * 1024 + 17, 1);
  s_.File("big.bin", big);
  const std::string outside = base_ + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/up.bin", std::ios::binary) << RandomBytes(2 * 1024 * 1024 + 5, 2);
  Mount();

  // Listing and reading.
  Outcome ls = Program({"ls", "-a", M("dir")});
  EXPECT_EQ(ls.out, "a.txt\nsub\n");
  EXPECT_EQ(ReadFile(M("dir/sub/b.txt")), "beta");
  // cp both ways.
  ASSERT_EQ(Program({"cp", M("big.bin"), outside + "/down.bin"}).status, 0);
  EXPECT_EQ(ReadFile(outside + "/down.bin"), big);
  Outcome up = Program({"cp", outside + "/up.bin", M("dir/up.bin")});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(ReadFile(s_.Path("dir/up.bin")), ReadFile(outside + "/up.bin"));
  // mv, rm, mkdir, rmdir of a directory that is not empty.
  ASSERT_EQ(Program({"mv", M("dir/a.txt"), M("dir/sub/moved.txt")}).status, 0);
  EXPECT_EQ(ReadFile(s_.Path("dir/sub/moved.txt")), "alpha");
  EXPECT_FALSE(std::filesystem::exists(s_.Path("dir/a.txt")));
  ASSERT_EQ(Program({"mkdir", M("made")}).status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(s_.Path("made")));
  Outcome rmdir = Program({"rmdir", M("dir/sub")});
  EXPECT_NE(rmdir.status, 0);
  EXPECT_THAT(rmdir.err, HasSubstr("Directory not empty"));
  ASSERT_EQ(Program({"rm", M("dir/sub/b.txt")}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(s_.Path("dir/sub/b.txt")));
  ASSERT_EQ(Program({"rmdir", M("made")}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(s_.Path("made")));
  // Extended attributes are not offered.
  Outcome xattr = Program({"getfattr", "-n", "user.x", M("big.bin")});
  EXPECT_NE(xattr.status, 0);
  EXPECT_THAT(xattr.err, HasSubstr("Operation not supported"));
  // tar out of the mount and into it.
  Outcome tar_out = Sh("cd " + mp_ + " && tar -cf " + outside + "/t.tar dir big.bin");
  ASSERT_EQ(tar_out.status, 0) << tar_out.err;
  std::filesystem::create_directories(M("untar"));
  Outcome tar_in = Program({"tar", "-xf", outside + "/t.tar", "-C", M("untar")});
  ASSERT_EQ(tar_in.status, 0) << tar_in.err;
  EXPECT_EQ(ReadFile(s_.Path("untar/big.bin")), big);
  EXPECT_EQ(ReadFile(s_.Path("untar/dir/sub/moved.txt")), "alpha");
  // rsync into the mount (temporary names renamed into place, times set).
  Scratch tree(base_ + "/tree");
  tree.File("r1.txt", "one");
  tree.File("deep/r2.txt", "two");
  Outcome rs = Program({"rsync", "-rt", tree.Root() + "/", M("synced/")});
  ASSERT_EQ(rs.status, 0) << rs.err;
  EXPECT_EQ(ReadFile(s_.Path("synced/r1.txt")), "one");
  EXPECT_EQ(ReadFile(s_.Path("synced/deep/r2.txt")), "two");
  Outcome again = Program({"rsync", "-rt", "--itemize-changes", tree.Root() + "/", M("synced/")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr(">f")));  // nothing copied twice: the times were kept

  // statfs answers.
  EXPECT_EQ(Program({"df", mp_}).status, 0);
  Stop();
}

TEST_F(MountTest, ReadsOfAFileReachItsHandleInOrder) {
  // The kernel's read-ahead must not reach the read handle out of order: each such read makes it
  // seek (reopening the object) and drops its hash check, and under --no-seek refuses the read.
  const std::string data = RandomBytes(64 * 1024 * 1024 + 3, 3);
  s_.File("seq.bin", data);
  Mount({"-vv"});
  Outcome cp = Program({"cp", M("seq.bin"), base_ + "/seq.out"});
  ASSERT_EQ(cp.status, 0) << cp.err;
  EXPECT_EQ(ReadFile(base_ + "/seq.out"), data);
  Outcome o = Stop();
  EXPECT_THAT(o.err, HasSubstr("ReadFileHandle.Release closing"));
  EXPECT_THAT(o.err, Not(HasSubstr("ReadFileHandle.seek")));
}

TEST_F(MountTest, ReadOnlyMountRefusesChanges) {
  s_.File("keep.txt", "keep");
  Mount({"--read-only"});
  EXPECT_THAT(FindMount(mp_)->options, ::testing::StartsWith("ro,"));  // a read-only kernel mount
  Outcome touch = Program({"touch", M("new.txt")});
  EXPECT_NE(touch.status, 0);
  EXPECT_THAT(touch.err, HasSubstr("Read-only file system"));
  Outcome rm = Program({"rm", "-f", M("keep.txt")});
  EXPECT_THAT(rm.err, HasSubstr("Read-only file system"));
  EXPECT_EQ(ReadFile(M("keep.txt")), "keep");
  EXPECT_TRUE(std::filesystem::exists(s_.Path("keep.txt")));
  Stop();
}

TEST_F(MountTest, RemoteChangesSeenAfterHangupAndForget) {
  s_.File("first.txt", "1");
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Mount({"--dir-cache-time", "1h", "--poll-interval", "0", "--rc", "--rc-addr", addr, "--rc-no-auth"});
  EXPECT_EQ(Program({"ls", mp_}).out, "first.txt\n");
  s_.File("second.txt", "2");
  EXPECT_EQ(Program({"ls", mp_}).out, "first.txt\n");  // the listing is cached
  proc_->Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return Program({"ls", mp_}).out == "first.txt\nsecond.txt\n"; }));

  s_.File("third.txt", "3");
  EXPECT_EQ(Program({"ls", mp_}).out, "first.txt\nsecond.txt\n");
  Outcome forget = Zorvex({"rc", "--rc-addr", addr, "vfs/forget"});
  if (forget.status != 0 && forget.err.find("couldn't find method") != std::string::npos) {
    Stop();
    GTEST_SKIP() << "vfs/forget is not in this build: " << forget.err;
  }
  ASSERT_EQ(forget.status, 0) << forget.out << forget.err;
  EXPECT_EQ(Program({"ls", mp_}).out, "first.txt\nsecond.txt\nthird.txt\n");
  Stop();
}

TEST_F(MountTest, ReadinessAndStoppingToTheNotifySocket) {
  const std::string sock_path = base_ + "/notify.sock";
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto receive = [&]() -> std::string {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "<nothing>";
    char buf[256];
    ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<error>";
  };
  Mount({}, {{"NOTIFY_SOCKET", sock_path}});
  EXPECT_EQ(receive(), "READY=1");
  Stop();
  EXPECT_EQ(receive(), "STOPPING=1");
  ::close(sock);
}

TEST_F(MountTest, SignalWhileTheMountIsBeingSetUpStillUnmounts) {
  // SIGTERM the moment the kernel mount exists, before the mount serves: the signal is kept,
  // the mount unmounted, status 0, nothing left in the mount table.
  for (int round = 0; round < 3; round++) {
    RunOptions opts;
    Started p = Start({"mount", src_, mp_}, opts);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!FindMount(mp_) && !Ended(p.pid()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    p.Signal(SIGTERM);
    Outcome o = p.Wait();
    EXPECT_EQ(o.status, 0) << round << "\n" << o.err;
    EXPECT_FALSE(FindMount(mp_).has_value()) << round;
    if (FindMount(mp_)) Program({"fusermount3", "-u", "-z", mp_});
  }
}

TEST_F(MountTest, BusyMountPointIsDetachedNotLeftDead) {
  // A directory held open in the mount when SIGTERM comes: the mount point is detached at once
  // (never left dead for the user to clean up), what is open goes on working, and the process
  // ends with status 0 once it is closed.
  s_.File("d/f.txt", "f");
  Mount();
  const int fd = ::open(M("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  proc_->Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !FindMount(mp_).has_value(); }));
  struct stat st {};
  EXPECT_EQ(::stat(mp_.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(std::filesystem::is_empty(mp_));
  const int file = ::openat(fd, "f.txt", O_RDONLY);
  EXPECT_GE(file, 0) << std::strerror(errno);
  char buf[8] = {};
  EXPECT_EQ(::read(file, buf, sizeof buf), 1);
  ::close(file);
  ::close(fd);
  Outcome o = proc_->Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("The mount point \"" + mp_ + "\" is busy: detached it"));
  EXPECT_EQ(Program({"mountpoint", "-q", mp_}).status, 32);
}

TEST_F(MountTest, TermWaitsForACloseStillUploading) {
  // The close of a file is uploading (slowly) when SIGTERM comes: the mount waits for it, says
  // so, and only then unmounts; the program's close succeeds and the file is stored whole.
  const std::string data = RandomBytes(1 << 20, 7);
  std::ofstream(base_ + "/big.bin", std::ios::binary) << data;
  Mount({"--vfs-cache-mode", "writes", "--cache-dir", base_ + "/cache", "--bwlimit", "256k"});
  Outcome cp;
  std::thread writer([&] { cp = Program({"cp", base_ + "/big.bin", M("big.bin")}); });
  const bool uploading = WaitFor([&] { return !TempNames(src_).empty(); });
  proc_->Signal(SIGTERM);
  writer.join();
  ASSERT_TRUE(uploading);
  EXPECT_EQ(cp.status, 0) << cp.err;
  Outcome o = proc_->Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Waiting up to 60s for 1 file closes still uploading before unmounting"));
  EXPECT_EQ(ReadFile(src_ + "/big.bin"), data);
  EXPECT_THAT(TempNames(src_), ::testing::IsEmpty());
  struct stat st {};
  EXPECT_EQ(::stat(mp_.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(Program({"mountpoint", "-q", mp_}).status, 32);
}

TEST_F(MountTest, SftpUploadKilledMidwayIsFinishedByTheNextMount) {
  backend::sftp::testing::Sshd server;
  ASSERT_EQ(server.error(), "");
  const std::string dir = server.home() + "/up";
  ASSERT_EQ(Sh("mkdir " + dir + " && chown " + server.user() + " " + dir).status, 0);
  config_ = base_ + "/zorvex.conf";
  std::ofstream(config_) << "[sb]\ntype = sftp\nhost = 127.0.0.1\nport = " << server.port() << "\nuser = "
                         << server.user() << "\nkey_file = " << server.client_home() << "/.ssh/id_rsa\n";
  remote_ = "sb:up";
  const std::map<std::string, std::string> env = {{"HOME", server.client_home()}};
  const std::vector<std::string> flags = {"--vfs-cache-mode", "writes", "--cache-dir", base_ + "/cache",
                                          "--vfs-cache-poll-interval", "1s"};
  const std::string data = RandomBytes(2 << 20, 9);
  std::ofstream(base_ + "/big.bin", std::ios::binary) << data;

  // Killed while the close uploads (slowly): the server keeps the upload's temporary file.
  std::vector<std::string> slow = flags;
  slow.insert(slow.end(), {"--bwlimit", "128k"});
  Mount(slow, env);
  std::thread writer([&] { Program({"cp", base_ + "/big.bin", M("big.bin")}); });
  const bool uploading = WaitFor([&] {
    const std::vector<std::string> t = TempNames(dir);
    return !t.empty() && std::filesystem::file_size(dir + "/" + t[0]) > 0;
  });
  proc_->Signal(SIGKILL);
  proc_->Wait();
  writer.join();
  Program({"fusermount3", "-u", "-z", mp_});
  ASSERT_TRUE(uploading);
  ASSERT_EQ(TempNames(dir).size(), 1u);
  ASSERT_FALSE(std::filesystem::exists(dir + "/big.bin"));

  // The next mount uploads the kept copy whole and clears the leftover away.
  std::vector<std::string> verbose = flags;
  verbose.push_back("-v");
  Mount(verbose, env);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir + "/big.bin") && TempNames(dir).empty(); }))
      << ::testing::PrintToString(TempNames(dir));
  EXPECT_EQ(ReadFile(dir + "/big.bin"), data);
  Outcome ls = Program({"ls", "-A", mp_});
  EXPECT_EQ(ls.out, "big.bin\n") << ls.err;
  Outcome o = Stop();
  EXPECT_THAT(o.err, HasSubstr("left by an earlier upload that did not end"));
}

TEST_F(MountTest, CryptListingPassesOverAnUploadsLeftover) {
  UseCrypt();
  Mount();
  ASSERT_EQ(Sh("mkdir " + M("d") + " && echo kept > " + M("d/keep.txt")).status, 0);
  Stop();
  // What a killed upload into the wrapped directory leaves beside the stored names.
  std::string enc_dir;
  for (const auto& e : std::filesystem::directory_iterator(src_)) enc_dir = e.path().string();
  ASSERT_FALSE(enc_dir.empty());
  std::string enc_file;
  for (const auto& e : std::filesystem::directory_iterator(enc_dir)) enc_file = e.path().filename().string();
  std::ofstream(enc_dir + "/." + enc_file + ".00000000deadbeef.partial") << "half";
  Mount();
  Outcome ls = Program({"ls", "-A", M("d")});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "keep.txt\n");
  EXPECT_EQ(ReadFile(M("d/keep.txt")), "kept\n");
  Outcome o = Stop();
  EXPECT_THAT(o.err, Not(HasSubstr("undecryptable")));
}

TEST_F(MountTest, UnmountFromOutsideEndsWithStatusZero) {
  Mount();
  Outcome u = Program({"fusermount3", "-u", mp_});
  ASSERT_EQ(u.status, 0) << u.err;
  Outcome o = proc_->Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(FindMount(mp_).has_value());
}

TEST_F(MountTest, MountSourceAndOptionsInTheMountTable) {
  const std::string conf = base_ + "/zorvex.conf";
  std::ofstream(conf) << "[drive]\ntype = local\n";
  std::filesystem::create_directories(base_ + "/media");
  RunOptions opts;
  proc_ = std::make_unique<Started>(
      Start({"--config", conf, "mount", "drive:" + base_ + "/media", mp_, "-o", "foo", "--fuse-flag", "bar", "-vv"}, opts));
  const int pid = proc_->pid();
  ASSERT_TRUE(WaitFor([&] { return FindMount(mp_).has_value() || Ended(pid); }));
  ASSERT_TRUE(FindMount(mp_).has_value()) << proc_->Wait().err;
  EXPECT_EQ(FindMount(mp_)->type, "fuse.zorvex");
  EXPECT_EQ(FindMount(mp_)->source, "drive:" + base_ + "/media");
  Outcome o = Stop();
  EXPECT_THAT(o.err, AllOf(HasSubstr("ERROR : -o/--option not supported with this FUSE backend"),
                           HasSubstr("ERROR : --fuse-flag not supported with this FUSE backend")));
}

TEST_F(MountTest, BadInputMountsNothing) {
  s_.File("x.txt", "x");
  std::filesystem::create_directories(base_ + "/full");
  std::ofstream(base_ + "/full/.hidden") << "h";
  std::ofstream(base_ + "/afile") << "f";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"mount", src_}, "Command mount needs 2 arguments minimum: you provided 1 non flag arguments: [\"" + src_ + "\"]"},
      {{"mount", src_, mp_, "extra"},
       "Command mount needs 2 arguments maximum: you provided 3 non flag arguments: [\"" + src_ + "\" \"" + mp_ +
           "\" \"extra\"]"},
      {{"mount", src_, src_ + "/inside"},
       "Fatal error: mount point \"" + src_ + "/inside/\" and directory to be mounted \"" + src_ + "/\" mustn't overlap"},
      {{"mount", src_, base_ + "/full"}, "Fatal error: Directory is not empty: " + base_ +
                                             "/full If you want to mount it anyway use: --allow-non-empty option"},
      {{"mount", src_, base_ + "/afile"}, "Fatal error: Directory is not empty: " + base_ +
                                              "/afile If you want to mount it anyway use: --allow-non-empty option: "
                                              "readdirent " + base_ + "/afile: not a directory"},
      {{"mount", "--allow-other", "--allow-root", src_, mp_},
       "Fatal error: failed to mount FUSE fs: 'allow_other' and 'allow_root' options are mutually exclusive"},
  };
  for (const Case& c : cases) {
    Outcome o = Zorvex(c.args);
    EXPECT_EQ(o.status, 1) << c.message;
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_FALSE(FindMount(mp_).has_value());
    EXPECT_FALSE(FindMount(base_ + "/full").has_value());
  }
  EXPECT_EQ(std::filesystem::directory_iterator(mp_), std::filesystem::directory_iterator());
  EXPECT_FALSE(std::filesystem::exists(src_ + "/inside"));
}

TEST_F(MountTest, DaemonReportsTheChildsOutcome) {
  s_.File("d.txt", "daemon");
  Outcome ok = Zorvex({"mount", "--daemon", src_, mp_});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The parent has ended only once the mount serves.
  ASSERT_TRUE(FindMount(mp_).has_value());
  EXPECT_EQ(ReadFile(M("d.txt")), "daemon");
  ASSERT_EQ(Program({"fusermount3", "-u", mp_}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return !FindMount(mp_).has_value(); }));

  // A mount that fails in the child fails the parent, with the child's error.
  Outcome bad = Zorvex({"mount", "--daemon", "--allow-other", "--allow-root", src_, mp_});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, AllOf(HasSubstr("Fatal error: failed to mount FUSE fs: 'allow_other' and 'allow_root' "
                                       "options are mutually exclusive"),
                             HasSubstr("Fatal error: background mount failed: exit status 1")));
  EXPECT_FALSE(FindMount(mp_).has_value());
}

TEST_F(MountTest, DaemonLeavesNoConfigurationKeyBehind) {
  const std::string conf = base_ + "/zorvex.conf";
  const std::string tmp = base_ + "/tmp";
  std::filesystem::create_directories(tmp);
  ASSERT_EQ(Zorvex({"--config", conf, "config", "create", "disk", "local"}).status, 0);
  Outcome enc = ZorvexWithInput({"--config", conf, "config"}, "s\na\nfile password\nfile password\nq\nq\n");
  ASSERT_EQ(enc.status, 0) << enc.err;
  const std::map<std::string, std::string> env = {{"ZORVEX_CONFIG_PASS", "file password"}, {"TMPDIR", tmp}};
  for (bool fail : {false, true}) {
    std::vector<std::string> args = {"--config", conf, "mount", "--daemon", "disk:" + src_, mp_};
    if (fail) args.insert(args.end(), {"--allow-other", "--allow-root"});
    Outcome o = Zorvex(args, env);
    EXPECT_EQ(o.status, fail ? 1 : 0) << o.err;
    if (!fail) {
      ASSERT_TRUE(FindMount(mp_).has_value());
      Program({"fusermount3", "-u", mp_});
      EXPECT_TRUE(WaitFor([&] { return !FindMount(mp_).has_value(); }));
    }
    EXPECT_EQ(std::filesystem::directory_iterator(tmp), std::filesystem::directory_iterator()) << fail;
  }
}

TEST_F(MountTest, ConcurrentListingsAndHangupsKeepTheMountServing) {
  // Directory handles are released by the kernel the moment the last listing request on them has
  // its reply: nothing of a handle may be freed while a request still uses it.
  for (int i = 0; i < 200; i++) s_.File("d" + std::to_string(i) + "/f", "x");
  Mount({"--vfs-cache-mode", "off", "--dir-cache-time", "1h"});
  const int pid = proc_->pid();
  for (int round = 0; round < 3; round++) {
    Outcome ls = Sh("cd " + mp_ + " && for i in 1 2 3 4; do ls -lR . > /dev/null & done; wait; ls -R . | grep -c '^f$'");
    ASSERT_FALSE(Ended(pid)) << "round " << round;
    EXPECT_EQ(ls.out, "200\n") << ls.err;
  }
  // Hang-ups flush the directory cache under six walks.
  std::atomic<bool> walking{true};
  Outcome walks;
  std::thread t([&] {
    walks = Sh("for i in 1 2 3 4 5 6; do find " + mp_ + " -type f > /dev/null & done; wait; find " + mp_ +
               " -type f | wc -l");
    walking = false;
  });
  for (int i = 0; i < 200 && walking; i++) {
    proc_->Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  ASSERT_FALSE(Ended(pid));
  EXPECT_EQ(walks.out, "200\n") << walks.err;
  Stop();
}

TEST_F(MountTest, NotifySocketThatIsMissingFailsTheMount) {
  RunOptions opts;
  opts.env = {{"NOTIFY_SOCKET", base_ + "/no-such.sock"}};
  Started p = Start({"mount", src_, mp_}, opts);
  const int pid = p.pid();
  EXPECT_TRUE(WaitFor([&] { return Ended(pid); })) << "the mount went on";
  // Whatever it still does, SIGTERM ends it.
  if (!Ended(pid)) p.Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return Ended(pid); })) << "SIGTERM did not end it";
  if (!Ended(pid)) p.Signal(SIGKILL);
  Outcome o = p.Wait();
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Fatal error: failed to notify systemd: "));
  EXPECT_FALSE(FindMount(mp_).has_value());
}

TEST_F(MountTest, InterruptUnmountsAndEnds) {
  Mount();
  proc_->Signal(SIGINT);
  Outcome o = proc_->Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(FindMount(mp_).has_value());
}

TEST_F(MountTest, FileBeingWrittenKeepsItsHandleAcrossARelisting) {
  // Cache mode off: the directory is listed again between two writes of an open file.
  Mount({"--vfs-cache-mode", "off", "--dir-cache-time", "1s"});
  const int fd = ::open(M("f.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  // Past the listing's lifetime, then a listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  Outcome ls = Program({"ls", "-l", mp_});
  EXPECT_THAT(ls.out, HasSubstr("f.txt"));
  EXPECT_EQ(::write(fd, "def", 3), 3) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_EQ(ReadFile(M("f.txt")), "abcdef");
  Stop();
  EXPECT_EQ(s_.Read("f.txt"), "abcdef");
}

TEST_F(MountTest, ListingsOfABigDirectoryMatchTheDisk) {
  // A directory read in many batches, some with attributes and some without (the kernel picks the
  // form of each from what the program did with the one before): every name once, with its size,
  // whether the program looks at the entries (ls -l) or only at the names (find).
  for (int i = 0; i < 300; i++) s_.File("big/f" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
  s_.File("big/sub/inner", "1");
  Mount();
  const std::string sizes = "ls -lnR . | awk '/^-/ {print $5, $NF} NF == 1'";
  const Outcome want = Sh("cd " + s_.Path("big") + " && " + sizes);
  ASSERT_EQ(want.status, 0) << want.err;
  const Outcome names = Sh("cd " + s_.Path("big") + " && find . | sort");
  for (int round = 0; round < 2; round++) {
    // The first round reads the directory cold, the second from the listing kept.
    const Outcome found = Sh("cd " + M("big") + " && find . | sort");
    EXPECT_EQ(found.out, names.out) << "round " << round << found.err;
    const Outcome got = Sh("cd " + M("big") + " && " + sizes);
    EXPECT_EQ(got.out, want.out) << "round " << round << got.err;
  }
  Stop();
}

TEST_F(MountTest, ErrorsReachProgramsWithTheirNumber) {
  Mount({"--vfs-cache-mode", "writes", "--cache-dir", base_ + "/cache"});
  const std::string long_name(260, 'n');
  Outcome touch = Program({"touch", M(long_name)});
  EXPECT_NE(touch.status, 0);
  EXPECT_THAT(touch.err, HasSubstr("File name too long"));
  EXPECT_THAT(touch.err, Not(HasSubstr("Input/output error")));
  Stop();
}

TEST_F(MountTest, FullCacheDirectoryGivesNoSpace) {
  const std::string cache = base_ + "/cache";
  std::filesystem::create_directories(cache);
  ASSERT_EQ(Program({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", cache}).status, 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { Program({"umount", "-l", dir}); }
  } unmount{cache};
  Mount({"--vfs-cache-mode", "writes", "--cache-dir", cache});
  Outcome dd = Program({"dd", "if=/dev/zero", "of=" + M("big.bin"), "bs=64k", "count=64"});
  EXPECT_NE(dd.status, 0);
  EXPECT_THAT(dd.err, HasSubstr("No space left on device"));
  EXPECT_THAT(dd.err, Not(HasSubstr("Input/output error")));
  Stop();
}

// The same work under each cache mode.
class ModesTest : public MountTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void MountMode() { Mount({"--vfs-cache-mode", GetParam(), "--cache-dir", base_ + "/cache"}); }
  bool Caching() const { return std::string(GetParam()) != "off"; }
};

TEST_P(ModesTest, RenamedDirectoryAnswersUnderItsNewPathAtOnce) {
  s_.File("d1/a", "alpha");
  s_.File("d1/sub/b", "beta");
  MountMode();
  // The kernel holds the nodes below d1 when it is renamed.
  ASSERT_EQ(ReadFile(M("d1/a")), "alpha");
  ASSERT_EQ(ReadFile(M("d1/sub/b")), "beta");
  ASSERT_EQ(Program({"mv", M("d1"), M("d2")}).status, 0);
  EXPECT_EQ(ReadFile(M("d2/a")), "alpha");
  EXPECT_EQ(ReadFile(M("d2/sub/b")), "beta");
  // Without the disk cache an existing file can only be replaced, not appended to.
  Outcome w = Sh(Caching() ? "echo x >> " + M("d2/sub/b") : "echo x > " + M("d2/sub/b"));
  EXPECT_EQ(w.status, 0) << w.err;
  const std::string want_b = Caching() ? "betax\n" : "x\n";
  EXPECT_EQ(ReadFile(M("d2/sub/b")), want_b);
  ASSERT_EQ(Program({"mv", M("d2/sub"), M("moved")}).status, 0);
  EXPECT_EQ(ReadFile(M("moved/b")), want_b);
  Stop();
  EXPECT_EQ(s_.Tree(), (std::set<std::string>{"d2/", "d2/a", "moved/", "moved/b"}));
  EXPECT_EQ(s_.Read("moved/b"), want_b);
}

TEST_P(ModesTest, LockFileMadeAgainAfterItsRenameStartsEmpty) {
  MountMode();
  // Made with O_EXCL (the lock-file pattern), and with a plain O_CREAT.
  for (const char* how : {"os.O_EXCL", "0"}) {
    const std::string script = std::string(R"(
import os, sys
def make(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | )") + how + R"(, 0o644)
    os.write(fd, data)
    os.close(fd)
make("x.lock", b"OLD-" + b"o" * 116)
os.rename("x.lock", "x")
make("x.lock", b"NEW")
print(open("x.lock", "rb").read().decode(), len(open("x", "rb").read()))
)";
    Outcome py = Sh("cd " + mp_ + " && python3 -c '" + script + "'");
    EXPECT_EQ(py.out, "NEW 120\n") << how << "\n" << py.err;
    ASSERT_EQ(Program({"rm", M("x"), M("x.lock")}).status, 0);
  }
  Stop();
}

TEST_P(ModesTest, ListingWithAttributesKeepsSizesTrue) {
  // A long listing (which the kernel answers with attributes from the directory read) while a
  // file is being written, and after it was rewritten: sizes are the file's, never a stale one.
  s_.File("old.txt", std::string(10, 'o'));
  MountMode();
  const Outcome py = Sh("cd " + mp_ + " && python3 -c '" + R"(
import os, subprocess
def listed(name):
    out = subprocess.run(["ls", "-ln", "."], capture_output=True, text=True, check=True).stdout
    return [l.split()[4] for l in out.splitlines() if l.endswith(" " + name)]
print("old", listed("old.txt"), os.stat("old.txt").st_size)
with open("new.txt", "wb") as f:
    f.write(b"a" * 100); f.flush()
    print("open", listed("new.txt"), os.stat("new.txt").st_size, os.fstat(f.fileno()).st_size)
    f.write(b"b" * 100)
print("closed", listed("new.txt"), os.stat("new.txt").st_size, len(open("new.txt", "rb").read()))
with open("old.txt", "wb") as f: f.write(b"n" * 25)
print("rewritten", listed("old.txt"), os.stat("old.txt").st_size)
)" + "'");
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "old ['10'] 10\nopen ['100'] 100 100\nclosed ['200'] 200 200\nrewritten ['25'] 25\n");
  Stop();
  EXPECT_EQ(s_.Read("new.txt").size(), 200u);
}

TEST_P(ModesTest, DirectIoIsServed) {
  MountMode();
  const std::string data = RandomBytes(256 * 1024, 5);
  std::ofstream(base_ + "/in.bin", std::ios::binary) << data;
  Outcome dd = Program({"dd", "if=" + base_ + "/in.bin", "of=" + M("direct.bin"), "bs=4096", "oflag=direct"});
  ASSERT_EQ(dd.status, 0) << dd.err;
  EXPECT_EQ(ReadFile(M("direct.bin")), data);
  Outcome back = Program({"dd", "if=" + M("direct.bin"), "of=" + base_ + "/out.bin", "bs=4096", "iflag=direct"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(ReadFile(base_ + "/out.bin"), data);
  if (std::string(GetParam()) == "full") {
    Outcome fio = Program({"fio", "--name=direct", "--directory=" + mp_, "--rw=randrw", "--bs=4k", "--size=4m",
                           "--direct=1", "--ioengine=psync", "--verify=crc32c", "--do_verify=1", "--verify_fatal=1",
                           "--verify_state_save=0"});
    EXPECT_EQ(fio.status, 0) << fio.out << fio.err;
  }
  Stop();
  EXPECT_EQ(s_.Read("direct.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(CacheModes, ModesTest, ::testing::Values("off", "writes", "full"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(MountTest, GitInTheMountAsOnAPlainDirectory) {
  // The lock-file pattern (index.lock renamed onto index), renames of directories and files, and
  // reads of what was just written, as git does them.
  const std::string script = R"(set -e
git() { command git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main "$@"; }
git init -q repo && cd repo
mkdir -p d1/sub && echo a > d1/a && echo b > d1/sub/b && echo top > top
git add -A && git commit -qm one
git mv d1 d2 && git commit -qm two
echo more >> d2/sub/b && git commit -qam three
git mv top d2/top && git commit -qm four
git fsck --full --no-progress
git status --porcelain
git log --format=%s
git ls-files -s
cat d2/sub/b
)";
  const std::string plain = base_ + "/plain";
  std::filesystem::create_directories(plain);
  Outcome want = Sh("cd " + plain + " && " + script);
  ASSERT_EQ(want.status, 0) << want.err;
  Mount({"--vfs-cache-mode", "writes", "--cache-dir", base_ + "/cache"});
  Outcome got = Sh("cd " + mp_ + " && " + script);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want.out) << got.err;
  Stop();
  // The remote holds the repository whole.
  Outcome fsck = Program({"git", "-C", s_.Path("repo"), "fsck", "--full", "--no-progress"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  Outcome status = Program({"git", "-C", s_.Path("repo"), "status", "--porcelain"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "");
  EXPECT_FALSE(s_.Exists("repo/d1"));
}

// --vfs-cache-mode writes: programs that write at any offset and read back.
class CacheWritesTest : public MountTest {
 protected:
  void SetUp() override {
    Mount({"--vfs-cache-mode", "writes", "--cache-dir", base_ + "/cache"});
    const int fd = ::open(M("probe").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 && errno == ENOSYS) {
      Stop();
      GTEST_SKIP() << "the read-write handle is not in this build";
    }
    if (fd >= 0) ::close(fd);
    ::unlink(M("probe").c_str());
  }
};

TEST_F(CacheWritesTest, Sqlite3CreateFillReopen) {
  const std::string db = M("test.db");
  Outcome create = Program({"sqlite3", db,
                            "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 5000) "
                            "INSERT INTO t SELECT i, printf('value-%d', i) FROM n;"});
  ASSERT_EQ(create.status, 0) << create.err;
  Outcome update = Program({"sqlite3", db, "UPDATE t SET v = 'changed' WHERE k % 7 = 0; DELETE FROM t WHERE k > 4990;"});
  ASSERT_EQ(update.status, 0) << update.err;
  Outcome check = Program({"sqlite3", db, "PRAGMA integrity_check; SELECT count(*), sum(v = 'changed') FROM t;"});
  EXPECT_EQ(check.out, "ok\n4990|712\n") << check.err;
  Stop();
  // The database reached the remote whole.
  Outcome direct = Program({"sqlite3", s_.Path("test.db"), "SELECT count(*) FROM t;"});
  EXPECT_EQ(direct.out, "4990\n") << direct.err;
}

TEST_F(CacheWritesTest, FioRandomReadWriteVerified) {
  Outcome fio = Program({"fio", "--name=rw", "--directory=" + mp_, "--rw=randrw", "--bs=4k", "--size=8m",
                         "--numjobs=2", "--ioengine=psync", "--verify=crc32c", "--do_verify=1",
                         "--verify_fatal=1", "--randrepeat=1", "--verify_state_save=0"});
  ASSERT_EQ(fio.status, 0) << fio.out << fio.err;
  EXPECT_THAT(fio.out, Not(HasSubstr("verify: bad")));
  // What the mount shows is what the remote holds.
  for (const auto& e : std::filesystem::directory_iterator(mp_)) {
    const std::string name = e.path().filename();
    EXPECT_EQ(ReadFile(M(name)), ReadFile(s_.Path(name))) << name;
  }
  Stop();
}


// The mount as programs use a disk, over a plain and an encrypting remote, in each cache mode.
class DiskLikeTest : public MountTest, public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
 protected:
  void MountIt(const std::vector<std::string>& extra = {}) {
    if (std::string(std::get<0>(GetParam())) == "crypt") UseCrypt();
    std::vector<std::string> args = {"--vfs-cache-mode", std::get<1>(GetParam()), "--cache-dir", base_ + "/cache"};
    args.insert(args.end(), extra.begin(), extra.end());
    Mount(args);
  }
  // Runs a python script with the mount point as its working directory.
  Outcome Python(const std::string& script) {
    const std::string path = base_ + "/script.py";
    std::ofstream(path) << script;
    return Sh("cd " + mp_ + " && python3 " + path);
  }
};

TEST_P(DiskLikeTest, FileReplacedByRenameIsReadWhole) {
  MountIt();
  // An editor's save (temporary file, fsync, rename onto the name) every 50 ms, each version 10
  // bytes longer (shorter again after 60), beside a reader that checks every read is one version
  // whole.
  const Outcome py = Python(R"(
import hashlib, os, threading, time
def version(n):
    body = ((b"%08d-" % n) * 200)[:900 + (n % 60) * 10]
    return body + hashlib.sha256(body).hexdigest().encode()
def whole(data):
    return len(data) > 64 and hashlib.sha256(data[:-64]).hexdigest().encode() == data[-64:]
with open("doc.txt", "wb") as f: f.write(version(0))
done = threading.Event()
def save():
    n = 0
    while not done.is_set():
        n += 1
        with open("doc.txt.tmp", "wb") as f:
            f.write(version(n)); f.flush(); os.fsync(f.fileno())
        os.replace("doc.txt.tmp", "doc.txt")
        time.sleep(0.05)
threading.Thread(target=save).start()
bad, errors = 0, 0
try:
    for i in range(300):
        try:
            data = open("doc.txt", "rb").read()
            if not whole(data):
                bad += 1
                print("bad read:", len(data), data[:9])
        except OSError as e:
            errors += 1
            print(e)
        time.sleep(0.002)
finally:
    done.set()
print("bad", bad, "errors", errors)
)");
  const Outcome o = Stop();
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_THAT(py.out, HasSubstr("bad 0 errors 0\n")) << py.err << o.err;
}

TEST_P(DiskLikeTest, NewFilesKeepTheirTimesForGitAndRsync) {
  // A tree to copy in, and a repository whose checkout of an older commit rewrites every file.
  const std::string outside = base_ + "/outside";
  for (int i = 0; i < 60; ++i) {
    const std::string dir = outside + "/d" + std::to_string(i % 6);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i)) << "file " << i << "\n";
  }
  MountIt();
  Outcome first = Program({"rsync", "-a", outside + "/", M("copy/")});
  ASSERT_EQ(first.status, 0) << first.err;
  Outcome second = Program({"rsync", "-a", "-i", outside + "/", M("copy/")});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "") << "the second copy sent files again";

  const std::string git = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main ";
  // Without the disk cache a file can only be written whole, which git's index does not do.
  const bool caching = std::string(std::get<1>(GetParam())) != "off";
  Outcome made = !caching ? Outcome{0, "", ""} : Sh("set -e; cd " + mp_ + " && " + git + "init -q repo && cd repo && " +
                    "for i in $(seq 1 40); do echo one $i > f$i; done && " + git + "add -A && " + git +
                    "commit -qm one && for i in $(seq 1 40); do echo two $i > f$i; done && " + git +
                    "commit -qam two && " + git + "checkout -q -b other HEAD~1 && " + git + "diff-files --name-only");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "") << "files the checkout wrote seem changed";
  Stop();
  // Stored with the times they showed: after a remount (new inode numbers, hence the minimal stat
  // check) neither git nor rsync finds a file changed. (A directory's time lives in the mount
  // only.)
  MountIt();
  if (caching) {
    Outcome status = Sh("cd " + M("repo") + " && " + git + "-c core.checkStat=minimal diff-files --name-only");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "");
  }
  Outcome third = Sh("rsync -a -i " + outside + "/ " + M("copy/") + " | grep -v '^\\.d'");
  EXPECT_EQ(third.out, "") << third.err;
  Stop();
}

TEST_P(DiskLikeTest, NamesWithControlCharactersAreRefused) {
  MountIt();
  const Outcome py = Python(R"(
import errno, os
os.mkdir("d")
open("d/ok", "wb").write(b"ok")
for name in ["d/new\nline.txt", "d/tab\there"]:
    for what, call in [("create", lambda: open(name, "wb")), ("mkdir", lambda: os.mkdir(name)),
                       ("rename", lambda: os.rename("d/ok", name))]:
        try:
            call()
            print(what, repr(name), "succeeded")
        except OSError as e:
            print(what, errno.errorcode[e.errno])
print(sorted(os.listdir("d")))
)");
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out,
            "create EINVAL\nmkdir EINVAL\nrename EINVAL\ncreate EINVAL\nmkdir EINVAL\nrename EINVAL\n['ok']\n");
  Outcome o = Stop();
  EXPECT_THAT(o.err, HasSubstr("ERROR : Dir.Create \"d/new\\nline.txt\": can't store a name with control characters"));
  EXPECT_THAT(o.err, HasSubstr("ERROR : Dir.Rename \"d/tab\\there\": can't store a name with control characters"));
  MountIt();
  Outcome ls = Program({"ls", "-A", M("d")});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "ok\n");
  Stop();
}

TEST_P(DiskLikeTest, DirectoryRenamedOntoADirectoryAsOnADisk) {
  MountIt();
  Outcome setup = Sh("set -e; cd " + mp_ + " && mkdir -p a/x a/y b/x b/y && echo in > a/x/f && echo y > a/y/g && " +
                     "echo kept > b/y/keep");
  ASSERT_EQ(setup.status, 0) << setup.err;
  Outcome empty = Program({"mv", "-T", M("a/x"), M("b/x")});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(ReadFile(M("b/x/f")), "in\n");
  EXPECT_FALSE(std::filesystem::exists(M("a/x")));
  Outcome full = Program({"mv", "-T", M("a/y"), M("b/y")});
  EXPECT_NE(full.status, 0);
  EXPECT_THAT(full.err, HasSubstr("Directory not empty"));
  EXPECT_EQ(ReadFile(M("a/y/g")), "y\n");
  EXPECT_EQ(ReadFile(M("b/y/keep")), "kept\n");
  Outcome o = Stop();
  EXPECT_THAT(o.err, HasSubstr("b/y: Dir.Rename error: can't rename directory \"a/y\" onto a directory that is not empty"));
  EXPECT_THAT(o.err, Not(HasSubstr("IO error")));
}

INSTANTIATE_TEST_SUITE_P(RemotesAndModes, DiskLikeTest,
                         ::testing::Combine(::testing::Values("local", "crypt"),
                                            ::testing::Values("off", "writes", "full")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace zorvex::e2e
