#include "cmd/serve/sftp/sftp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/local/local.h"
#include "fs/config/config.h"
#include "fs/config_info.h"
#include "fs/fstest/memfs/memfs.h"
#include "vfs/vfsflags/vfsflags.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::cmd::serve::sftp {
namespace {

namespace stdfs = std::filesystem;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void WriteFile(const std::string& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

struct Ran {
  int rc;
  std::string out, err;
};

// Runs a shell command line with HOME set to home, standard input from in.
Ran Sh(const std::string& home, const std::string& line, const std::string& in = "") {
  testutil::TempDir run("sftp-run");
  const std::string dir = run.path();
  WriteFile(dir + "/in", in);
  std::string full = "HOME='" + home + "' " + line + " <'" + dir + "/in' >'" + dir + "/out' 2>'" + dir + "/err'";
  int st = std::system(full.c_str());
  return Ran{WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadFile(dir + "/out"), ReadFile(dir + "/err")};
}

// ---------------------------------------------------------------------------------------------
// The emulated commands, against a remote in memory.

TEST(ExecCommand, Outputs) {
  memfs::Options mo;
  mo.quota = 10240;
  auto f = memfs::New(mo);
  ASSERT_TRUE(f->WriteObject(Context(), "dir/with space.txt", "abc\n", Time::Unix(1600000000)).ok());
  // memfs reports Used from what it holds: 4 bytes, so 0 KiB used of 10.
  auto v = vfs::New(f);
  struct Case {
    const char* command;
    const char* out;
    const char* err;
  } cases[] = {
      {"df", "\t\tFilesystem                   1K-blocks      Used Available Use% Mounted on\n/dev/root 10 0  9  0% /\n",
       nullptr},
      {"echo 'abc' | md5sum", "0bee89b07a248e27c83fc3d5951213c1  -\n", nullptr},
      {"echo 'abc' | sha1sum", "03cfd743661f07975fa2f1220c5194cbaff48451  -\n", nullptr},
      {"echo hello", "hello\n", nullptr},
      {"echo", "\n", nullptr},
      {"md5sum", "d41d8cd98f00b204e9800998ecf8427e  -\n", nullptr},
      {"sha1sum", "da39a3ee5e6b4b0d3255bfef95601890afd80709  -\n", nullptr},
      {"md5sum dir/with\\ space.txt", "0bee89b07a248e27c83fc3d5951213c1  dir/with space.txt\n", nullptr},
      {"sha1sum   dir/with\\ space.txt", "03cfd743661f07975fa2f1220c5194cbaff48451  dir/with space.txt\n", nullptr},
      {"md5sum ../../dir/with\\ space.txt", "0bee89b07a248e27c83fc3d5951213c1  ../../dir/with space.txt\n", nullptr},
      {"sha1sum dir", "", "can't hash directory"},
      {"md5sum nothere", "", "hash failed finding file \"nothere\": file does not exist"},
      {"ls -l", "", "\"ls -l\" not implemented\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    std::string out;
    Error err = execCommand(Context(), *v, &out, tc.command);
    EXPECT_EQ(out, tc.out);
    if (tc.err) {
      EXPECT_EQ(err.Message(), tc.err);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST(ExecCommand, MissingFeatures) {
  memfs::Options mo;
  mo.about = false;
  mo.hashes = hash::Set();
  auto v = vfs::New(memfs::New(mo));
  std::string out;
  EXPECT_EQ(execCommand(Context(), *v, &out, "df").Message(), "df not supported");
  EXPECT_EQ(execCommand(Context(), *v, &out, "echo 'abc' | md5sum").Message(), "md5 hash not supported");
  EXPECT_EQ(execCommand(Context(), *v, &out, "echo 'abc' | sha1sum").Message(), "sha1 hash not supported");
  EXPECT_EQ(out, "");
}

TEST(ShellUnEscape, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a\\ b\\ c", "a b c"},
      {"x'\n'y", "x\ny"},
      {"back\\\\slash", "back\\slash"},
      {"keep\\\nnewline", "keep\\\nnewline"},
      {"trailing\\", "trailing\\"},
  };
  for (const auto& tc : cases) EXPECT_EQ(shellUnEscape(tc.in), tc.want) << tc.in;
}

// ---------------------------------------------------------------------------------------------
// Keys.

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sh(dir, "ssh-keygen -q -t ed25519 -N '' -C me -f '" + dir + "/a'").rc, 0);
    ASSERT_EQ(Sh(dir, "ssh-keygen -q -t rsa -b 2048 -N '' -f '" + dir + "/b'").rc, 0);
  }
  testutil::TempDir tmp_{"sftp-keys"};
  std::string dir = tmp_.path();
};

TEST_F(Keys, AuthorizedKeysFiles) {
  std::string a = ReadFile(dir + "/a.pub"), b = ReadFile(dir + "/b.pub");
  struct Case {
    std::string content;
    int keys;  // -1: error
    const char* err_prefix;
  } cases[] = {
      {"", 0, nullptr},
      {"# only\n\n", -1, "failed to parse authorized keys"},
      {a + "\n# comment\n\n" + b, 2, nullptr},
      {"no-pty,command=\"x\" " + a, 1, nullptr},
      {a + a, 1, nullptr},
      {a + "# trailing comment\n", -1, "failed to parse authorized keys"},
      {"ssh-ed25519 !!!notbase64\n", -1, "failed to parse authorized keys"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content);
    WriteFile(dir + "/ak", tc.content);
    auto keys = loadAuthorizedKeys(dir + "/ak");
    if (tc.keys < 0) {
      ASSERT_FALSE(keys.ok());
      EXPECT_TRUE(keys.error().Message().starts_with(tc.err_prefix)) << keys.error().Message();
    } else {
      ASSERT_TRUE(keys.ok()) << keys.error().Message();
      EXPECT_EQ(static_cast<int>(keys->size()), tc.keys);
    }
  }
  auto missing = loadAuthorizedKeys(dir + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("failed to load authorized keys: ")) << missing.error().Message();
}

TEST_F(Keys, StartErrors) {
  config::SetCacheDir(dir + "/cache");
  auto f = memfs::New();
  struct Case {
    Options opt;
    const char* err_prefix;  // nullptr: starts
  } cases[] = {
      {Options{.ListenAddr = "127.0.0.1:0", .AuthorizedKeys = dir + "/nothere"}, "failed to load authorized keys"},
      {Options{.ListenAddr = "127.0.0.1:0", .AuthorizedKeys = ""},
       "no authorization found, use --user/--pass or --authorized-keys or --no-auth or --auth-proxy"},
      {Options{.ListenAddr = "127.0.0.1:0", .AuthorizedKeys = "", .User = "u"}, nullptr},
      {Options{.ListenAddr = "127.0.0.1:0", .Key = dir + "/a.pub", .NoAuth = true}, "failed to parse private key"},
      {Options{.ListenAddr = "127.0.0.1:0", .Key = dir + "/nokey", .NoAuth = true}, "failed to load private key"},
      {Options{.ListenAddr = "127.0.0.1:0", .Key = dir + "/b", .NoAuth = true}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err_prefix ? tc.err_prefix : "starts");
    server s(f, tc.opt);
    Error err = s.Serve();
    if (tc.err_prefix) {
      EXPECT_TRUE(err.Message().starts_with(tc.err_prefix)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

TEST_F(Keys, HostKeyMadeOnceAndReplacedWhenCorrupt) {
  config::SetCacheDir(dir + "/cache");
  const std::string key = dir + "/cache/serve-sftp/id_rsa";
  auto start = [&] {
    server s(memfs::New(), Options{.ListenAddr = "127.0.0.1:0", .NoAuth = true});
    Error err = s.Serve();
    EXPECT_FALSE(err) << err.Message();
  };
  start();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/cache/serve-sftp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((key + ".pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string pem = ReadFile(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem.substr(0, 40);
  EXPECT_TRUE(ReadFile(key + ".pub").starts_with("ssh-rsa AAAA"));
  // The public key file matches the private key, as OpenSSH reads them.
  Ran r = Sh(dir, "ssh-keygen -y -f '" + key + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(' ', 8)), ReadFile(key + ".pub").substr(0, r.out.find(' ', 8)));

  start();
  EXPECT_EQ(ReadFile(key), pem) << "the second start reuses the key";

  WriteFile(key, "garbage");
  start();
  std::string again = ReadFile(key);
  EXPECT_NE(again, pem);
  EXPECT_TRUE(again.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
}

// ---------------------------------------------------------------------------------------------
// Real clients against the server on 127.0.0.1.

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp + "/root";
    home = tmp + "/home";
    stdfs::create_directories(root);
    stdfs::create_directories(home + "/.ssh");
    ASSERT_EQ(Sh(home, "ssh-keygen -q -t ed25519 -N '' -f '" + home + "/id'").rc, 0);
    config::SetCacheDir(tmp + "/cache");
    if (getenv("SFTP_TEST_DEBUG")) fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    backend::local::Register();
    auto local = backend::local::NewFsFromOptions("local", root, backend::local::Options{});
    ASSERT_FALSE(local.err);
    f = local.fs;
  }
  void TearDown() override {
    srv.reset();
    vfs::vfsflags::VFSFlagsOpt() = saved_vfs;
  }
  void Start(vfs::CacheMode mode = vfs::CacheModeOff) {
    vfs::vfsflags::VFSFlagsOpt().CacheMode = mode;
    srv = std::make_unique<server>(f, Options{.ListenAddr = "127.0.0.1:0",
                                              .AuthorizedKeys = home + "/id.pub",
                                              .User = "alice",
                                              .Pass = "s3cret pass"});
    Error err = srv->Serve();
    ASSERT_FALSE(err) << err.Message();
    port = srv->Addr().substr(srv->Addr().rfind(':') + 1);
  }
  std::string SSHOpts(bool key = true) const {
    // The stock client configuration (the system's ssh_config, with its SendEnv LANG LC_*).
    std::string o = "-o StrictHostKeyChecking=no -o UserKnownHostsFile='" + tmp +
                    "/known_hosts' -o LogLevel=ERROR -o ConnectTimeout=30";
    if (key) {
      o += " -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityFile='" + home + "/id'";
    } else {
      o += " -o BatchMode=no -o PubkeyAuthentication=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1";
    }
    return o;
  }
  Ran Batch(const std::string& batch) {
    WriteFile(tmp + "/batch", batch);
    return Sh(home, "cd '" + tmp + "' && sftp -P " + port + " " + SSHOpts() + " -b '" + tmp + "/batch' alice@127.0.0.1");
  }
  Ran Exec(const std::string& command) {
    return Sh(home, "ssh -p " + port + " " + SSHOpts() + " alice@127.0.0.1 \"" + command + "\"");
  }

  testutil::TempDir dir_{"sftp-clients"};
  std::string tmp = dir_.path(), root, home, port;
  fs::FsPtr f;
  std::unique_ptr<server> srv;
  vfs::Options saved_vfs = vfs::vfsflags::VFSFlagsOpt();
};

TEST_F(Clients, SftpBatch) {
  Start();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  WriteFile(tmp + "/big.bin", big);
  stdfs::create_directories(root + "/old/inner");
  WriteFile(root + "/old/inner/x.txt", "x");
  WriteFile(root + "/keep.txt", "keep");
  for (int i = 0; i < 250; ++i) WriteFile(root + "/old/f" + std::to_string(i), "");
  WriteFile(tmp + "/stamped.txt", "stamped");
  stdfs::last_write_time(tmp + "/stamped.txt", stdfs::file_time_type::clock::from_sys(
                                                   std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  Ran r = Batch(
      "mkdir newdir\n"
      "put big.bin newdir/big.bin\n"
      "get newdir/big.bin back.bin\n"
      "rename newdir/big.bin newdir/moved.bin\n"
      "mkdir gone\n"
      "rmdir gone\n"
      "-rmdir keep.txt\n"
      "put big.bin ../../../escape.bin\n"
      "chmod 600 keep.txt\n"
      "put -p stamped.txt\n"
      "ls -l /old\n"
      "ls ../..\n");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(ReadFile(tmp + "/back.bin") == big);
  EXPECT_TRUE(ReadFile(root + "/newdir/moved.bin") == big);
  EXPECT_FALSE(stdfs::exists(root + "/newdir/big.bin"));
  EXPECT_FALSE(stdfs::exists(root + "/gone"));
  EXPECT_EQ(ReadFile(root + "/keep.txt"), "keep") << "rmdir of a file removes nothing";
  struct stat st {};
  ASSERT_EQ(::stat((root + "/keep.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0600u) << "permissions are not changed";
  ASSERT_EQ(::stat((root + "/stamped.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000) << "put -p sets the modification time";
  EXPECT_TRUE(ReadFile(root + "/escape.bin") == big) << "\"..\" stays inside the served tree";
  EXPECT_FALSE(stdfs::exists(tmp + "/escape.bin"));
  // The listing came in pages: every entry is there.
  EXPECT_NE(r.out.find("f0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("f249\n"), std::string::npos);
  EXPECT_NE(r.out.find("drwx"), std::string::npos);

  // A missing file is an error the client reports.
  r = Batch("get nothere.txt\n");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST_F(Clients, ResumedUpload) {
  std::string whole(1024 * 1024 + 5, 'a');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>('a' + i % 26);
  WriteFile(tmp + "/file.bin", whole);
  const std::string half = whole.substr(0, 400000);
  // Without a cache the VFS cannot rewrite a file in place: refused, and the file stays whole.
  WriteFile(root + "/file.bin", half);
  Start(vfs::CacheModeOff);
  Ran r = Batch("reput file.bin file.bin\n");
  EXPECT_NE(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(ReadFile(root + "/file.bin") == half) << ReadFile(root + "/file.bin").size();
  srv.reset();

  Start(vfs::CacheModeWrites);
  r = Batch("reput file.bin file.bin\n");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  srv.reset();  // uploads finish when the VFS goes
  EXPECT_TRUE(ReadFile(root + "/file.bin") == whole) << ReadFile(root + "/file.bin").size();
}

TEST_F(Clients, Commands) {
  Start();
  WriteFile(root + "/a file.txt", "abc\n");
  Ran r = Exec("md5sum a\\\\ file.txt");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "0bee89b07a248e27c83fc3d5951213c1  a file.txt\n");
  r = Exec("df");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("\t\tFilesystem                   1K-blocks")) << r.out;
  r = Exec("ls -l");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\"ls -l\" not implemented\n\n");
  // A shell is refused: the channel runs nothing.
  r = Sh(home, "ssh -p " + port + " " + SSHOpts() + " -T alice@127.0.0.1", "echo hi\n");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(Clients, CommandsWithEnvironmentAndNoInput) {
  // The client asks for LANG and LC_* (refused), then the command, then sends its end of input at
  // once: the command still runs, every time.
  Start();
  WriteFile(root + "/a.txt", "abc\n");
  Ran r = Sh(home, "export LANG=C.UTF-8 LC_CTYPE=C.UTF-8; for i in $(seq 50); do ssh -p " + port + " " + SSHOpts() +
                       " alice@127.0.0.1 'sha1sum /a.txt' </dev/null || { echo \"run $i: $?\"; exit 1; }; done");
  EXPECT_EQ(r.rc, 0) << r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1) << r.err;
  std::string want;
  for (int i = 0; i < 50; ++i) want += "03cfd743661f07975fa2f1220c5194cbaff48451  /a.txt\n";
  EXPECT_TRUE(r.out == want) << r.out.size() << " bytes of output";
}

TEST_F(Clients, CommandBesideAnOpenSftpSession) {
  Start();
  WriteFile(root + "/a.txt", "abc\n");
  // One connection (a control master) carries an SFTP session that stays open and a command.
  const std::string ctl = tmp + "/ctl";
  const std::string mux = " -o ControlPath='" + ctl + "' ";
  Ran r = Sh(home, "ssh -p " + port + " " + SSHOpts() + mux + "-o ControlMaster=yes -fN alice@127.0.0.1");
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string fifo = tmp + "/sftp-in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sftp_out = tmp + "/sftp-out";
  std::string bg = "HOME='" + home + "' sftp -P " + port + " " + SSHOpts() + mux + " -b '" + fifo +
                   "' alice@127.0.0.1 >'" + sftp_out + "' 2>&1 &";
  ASSERT_EQ(std::system(bg.c_str()), 0);
  FILE* in = std::fopen(fifo.c_str(), "w");  // opens once sftp reads it
  ASSERT_NE(in, nullptr);
  std::fputs("pwd\n", in);
  std::fflush(in);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(sftp_out).find("Remote working directory") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(ReadFile(sftp_out).find("Remote working directory"), std::string::npos) << ReadFile(sftp_out);
  // The SFTP session is open and idle: the command is answered now, not when it ends.
  auto t0 = std::chrono::steady_clock::now();
  r = Sh(home, "timeout 30 ssh -p " + port + " " + SSHOpts() + mux + " alice@127.0.0.1 'md5sum a.txt'");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "0bee89b07a248e27c83fc3d5951213c1  a.txt\n");
  // Generous for a loaded machine; a command queued behind the session waits for ever.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::fputs("ls\n", in);
  std::fclose(in);
  Sh(home, "ssh" + mux + "-O exit alice@127.0.0.1");
}

TEST_F(Clients, ScpReportsSuccess) {
  Start();
  WriteFile(tmp + "/up.txt", "uploaded\n");
  WriteFile(root + "/down.txt", "downloaded\n");
  const std::string scp = "scp -P " + port + " " + SSHOpts() + " ";
  Ran r = Sh(home, scp + "'" + tmp + "/up.txt' alice@127.0.0.1:/up.txt");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(root + "/up.txt"), "uploaded\n");
  r = Sh(home, scp + "alice@127.0.0.1:/down.txt '" + tmp + "/down.txt'");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(tmp + "/down.txt"), "downloaded\n");
}

TEST_F(Clients, SilentConnectionsDoNotKeepClientsOut) {
  Start();
  WriteFile(root + "/a.txt", "abc\n");
  // Connections that never say anything, more than the server keeps at once.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < 2; ++i) {
    Ran r = Batch("get a.txt got.txt\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ReadFile(tmp + "/got.txt"), "abc\n");
    r = Exec("md5sum a.txt");
    EXPECT_EQ(r.rc, 0) << r.err;
  }
  for (int fd : idle) ::close(fd);
}

TEST_F(Clients, Logins) {
  Start();
  WriteFile(tmp + "/pass", "s3cret pass");
  WriteFile(tmp + "/wrong", "s3cret pasS");
  const std::string sftp = "sftp -P " + port + " " + SSHOpts(false) + " -b - ";
  Ran r = Sh(home, "sshpass -f '" + tmp + "/pass' " + sftp + "alice@127.0.0.1", "ls\n");
  EXPECT_EQ(r.rc, 0) << r.err;
  r = Sh(home, "sshpass -f '" + tmp + "/wrong' " + sftp + "alice@127.0.0.1", "ls\n");
  EXPECT_NE(r.rc, 0);
  r = Sh(home, "sshpass -f '" + tmp + "/pass' " + sftp + "bob@127.0.0.1", "ls\n");
  EXPECT_NE(r.rc, 0);
  // A key not in the authorized keys.
  ASSERT_EQ(Sh(home, "ssh-keygen -q -t ed25519 -N '' -f '" + home + "/other'").rc, 0);
  // IdentityFile adds to the list: use only the other key.
  r = Sh(home, "sftp -P " + port +
                   " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
                   " -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityFile='" +
                   home + "/other' -b - nobody@127.0.0.1",
         "ls\n");
  EXPECT_NE(r.rc, 0);
  // The server's version string.
  r = Sh(home, "ssh -v -p " + port + " " + SSHOpts() + " alice@127.0.0.1 echo", "");
  EXPECT_NE(r.err.find("remote software version zorvex/"), std::string::npos) << r.err;
}

TEST_F(Clients, AuthProxyGivesEachUserTheirRemote) {
  stdfs::create_directories(tmp + "/users/alice");
  stdfs::create_directories(tmp + "/users/bob");
  WriteFile(tmp + "/users/alice/a.txt", "alice's");
  const std::string script = tmp + "/proxy.sh";
  WriteFile(script, "#!/bin/sh\nin=$(cat)\n"
                    "user=$(printf '%s' \"$in\" | sed -n 's/.*\"user\": \"\\(.*\\)\".*/\\1/p')\n"
                    "printf '{\"type\": \"local\", \"_root\": \"%s\"}' " + tmp + "/users/$user\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  auto p = proxy::New(proxy::Options{.AuthProxy = script});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  srv = std::make_unique<server>(nullptr, Options{.ListenAddr = "127.0.0.1:0", .AuthorizedKeys = home + "/id.pub"}, *p);
  ASSERT_FALSE(srv->Serve());
  port = srv->Addr().substr(srv->Addr().rfind(':') + 1);
  WriteFile(tmp + "/pass", "pw");
  WriteFile(tmp + "/b.txt", "bob's");
  const std::string sftp = "cd '" + tmp + "' && sshpass -f '" + tmp + "/pass' sftp -P " + port + " " + SSHOpts(false) + " -b - ";
  Ran r = Sh(home, sftp + "alice@127.0.0.1", "get a.txt got.txt\n");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(tmp + "/got.txt"), "alice's");
  r = Sh(home, sftp + "bob@127.0.0.1", "put b.txt\n-get a.txt nope.txt\n");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(ReadFile(tmp + "/users/bob/b.txt"), "bob's");
  EXPECT_FALSE(stdfs::exists(tmp + "/nope.txt")) << "bob does not see alice's remote";
  // The key in the authorized keys does not log in through the proxy.
  r = Batch("ls\n");
  EXPECT_NE(r.rc, 0);
}

TEST_F(Clients, BadPacketsEndOnlyTheirConnection) {
  Start();
  // An init packet, then a packet whose length runs past what is sent and a truncated open.
  std::string junk("\x00\x00\x00\x05\x01\x00\x00\x00\x03"
                   "\x00\x00\x00\x09\x03\x00\x00\x00\x01\x00\x00\xff\xff"
                   "\x00\x00\x00\x02\xc8\x00",
                   29);
  Ran r = Sh(home, "ssh -p " + port + " " + SSHOpts() + " -s alice@127.0.0.1 sftp", junk);
  (void)r;
  r = Batch("ls\n");
  EXPECT_EQ(r.rc, 0) << r.err;
}

TEST_F(Clients, Sshfs) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v sshfs >/dev/null") != 0) {
    GTEST_SKIP() << "no FUSE or sshfs here";
  }
  Start(vfs::CacheModeWrites);
  WriteFile(root + "/edit.txt", "hello world\n");
  WriteFile(tmp + "/src.txt", "copied\n");
  const std::string mnt = tmp + "/mnt";
  stdfs::create_directories(mnt);
  Ran r = Sh(home, "sshfs -p " + port + " " + SSHOpts() + " alice@127.0.0.1:/ '" + mnt + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = Sh(home, "cd '" + mnt + "' && cp '" + tmp + "/src.txt' copy.txt && mv copy.txt moved.txt && " +
                   "sed -i 's/world/there/' edit.txt && printf 'abcdef' > t.txt && truncate -s 3 t.txt && " +
                   "cat t.txt edit.txt moved.txt");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "abchello there\ncopied\n");
  Sh(home, "fusermount3 -u '" + mnt + "' || fusermount -u '" + mnt + "' || umount '" + mnt + "'");
  srv.reset();
  EXPECT_EQ(ReadFile(root + "/moved.txt"), "copied\n");
  EXPECT_FALSE(stdfs::exists(root + "/copy.txt"));
  EXPECT_EQ(ReadFile(root + "/edit.txt"), "hello there\n");
  EXPECT_EQ(ReadFile(root + "/t.txt"), "abc");
}

}  // namespace
}  // namespace zorvex::cmd::serve::sftp
