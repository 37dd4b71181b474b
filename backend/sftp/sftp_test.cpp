// The sftp backend against a real OpenSSH server started by the test (see test_sshd.h).
#include "backend/sftp/sftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "backend/sftp/sftp_internal.h"
#include "backend/sftp/test_sshd.h"
#include "fs/config/config.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fspath/fspath.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/fstest/logcapture.h"
#include "lib/io/io.h"
#include "lib/testutil/readers.h"

namespace zorvex::backend::sftp {
namespace {

using ::testing::HasSubstr;
using testing::Sh;
using testing::Sshd;

// ---- helpers without a server ----

TEST(ShellEscape, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"my file's.txt", "my\\ file\\'s.txt"},
      {"a/b-c_d.e,f:g@h", "a/b-c_d.e,f:g@h"},
      {"$HOME \"x\"", "\\$HOME\\ \\\"x\\\""},
      {"line\nfeed", "line'\n'feed"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::shellEscape(c.in), c.want) << c.in;
}

TEST(ParseUsage, Cases) {
  const std::string df =
      "Filesystem     1K-blocks     Used Available Use% Mounted on\n"
      "/dev/sda1      100        40       60   40% /\n";
  // The second line is split at runs of blanks, so the padding of the columns does not matter:
  // 100, 40 and 60 blocks become 102400, 40960 and 61440 bytes.
  internal::UsageFigures u = internal::parseUsage(df);
  EXPECT_EQ(u.total, 100 * 1024);
  EXPECT_EQ(u.used, 40 * 1024);
  EXPECT_EQ(u.free, 60 * 1024);
  // The header ends in a line feed, so there is a second line, but it is empty and has no fields.
  u = internal::parseUsage("Filesystem 1K-blocks Used Available Use% Mounted on\n");
  EXPECT_EQ(u.total, -1);
  EXPECT_EQ(u.free, -1);
  // Each figure fails on its own: "x" makes only the used bytes unknown, while the columns around
  // it still count.
  u = internal::parseUsage("h\n/dev/x 10 x 5 1% /\n");
  EXPECT_EQ(u.total, 10 * 1024);
  EXPECT_EQ(u.used, -1);
  EXPECT_EQ(u.free, 5 * 1024);
  // Three fields are too few for a row, so even the readable 10 is not taken as the total.
  EXPECT_EQ(internal::parseUsage("h\n/dev/x 10 5\n").total, -1);
}

TEST(HashField, DropsTheEscapeMarkOfGnuTools) {
  // The "-" is the name md5sum prints for standard input; the digest ends at the first blank and
  // the rest is dropped.
  EXPECT_EQ(internal::hashField("d41d8cd98f00b204e9800998ecf8427e  -"), "d41d8cd98f00b204e9800998ecf8427e");
  // md5sum prints "\<digest>  <escaped name>" for a name with a line feed or backslash.
  EXPECT_EQ(internal::hashField("\\b1946ac92492d2347c6235b4d2611184  a\\nb\n"), "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(internal::hashField(""), "");
}

TEST(ParseAuthorizedKey, RejectsGarbage) {
  // A type without a key is only one field, which fails before any decoding starts.
  EXPECT_FALSE(internal::ParseAuthorizedKey("ssh-rsa").ok());
  // Two fields are present here, but "!" is outside the base64 alphabet.
  EXPECT_FALSE(internal::ParseAuthorizedKey("ssh-rsa !!!!").ok());
  // A blob whose own type name is another.
  EXPECT_FALSE(internal::ParseAuthorizedKey("ssh-ed25519 AAAAB3NzaC1yc2EAAAADAQABAAAAgQ==").ok());
}

// ---- against sshd ----

using fstest::LogCapture;

// One server is shared by all tests and exists only between SetUp and TearDown of the environment
// below. Tests change its known_hosts file and the process environment, so the fixture resets both
// before each test.
Sshd* server = nullptr;
// Further ports of the same server whose SFTP server neither offers nor takes posix-rename, or
// refuses every rename.
int no_posix_rename_port = 0;
int no_rename_port = 0;

class SshdEnv : public ::testing::Environment {
 public:
  // Both extra ports have to be known before the server starts, because they are part of its
  // configuration.
  void SetUp() override {
    Register();
    no_posix_rename_port = testing::FreePort();
    // The first port is not in use yet, so a second call might return it again. With equal ports
    // both Match blocks would cover the same connections and the two cases could not be told
    // apart.
    do {
      no_rename_port = testing::FreePort();
    } while (no_rename_port == no_posix_rename_port);
    const std::string a = std::to_string(no_posix_rename_port), b = std::to_string(no_rename_port);
    // A Match block covers only connections arriving at its port. ForceCommand runs in place of
    // whatever the client asks for, so these ports serve files but run no shell commands; -P lists
    // the requests the SFTP server refuses.
    server = new Sshd("Port " + a + "\nPort " + b + "\nMatch LocalPort " + a +
                      "\n  ForceCommand internal-sftp -P posix-rename\nMatch LocalPort " + b +
                      "\n  ForceCommand internal-sftp -P rename,posix-rename\n");
    // The backend looks for known_hosts and expands "~" through HOME first, so this keeps the
    // tests away from the real home directory of the user running them. It is skipped when the
    // server did not start.
    if (server->error().empty()) ::setenv("HOME", server->client_home().c_str(), 1);
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
// The initialiser runs before main, which registers the environment in time; SetUp itself runs
// only once the tests start. googletest owns the object and deletes it, so nothing here may.
const auto* const env = ::testing::AddGlobalTestEnvironment(new SshdEnv);

class SftpTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a server that failed to start is
  // reported with its own error text instead of a crash in each test.
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->error(), "");
    ::unsetenv("SSH_AUTH_SOCK");
    // Earlier tests may have installed hashed, wrong or extra entries, so each test starts again
    // from the plain ones.
    server->UseKnownHosts(server->plain_known_hosts());
  }

  // Gives the settings for a sign-in with the plain key, changed by extra. The value "-" removes a
  // key altogether: {"key_file", "-"} yields a section without key_file, which opens the way to
  // the agent or a password.
  std::shared_ptr<configmap::Simple> Config(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> v{{"host", "127.0.0.1"},
                                         {"port", std::to_string(server->port())},
                                         {"user", server->user()},
                                         {"key_file", server->client_home() + "/.ssh/id_rsa"}};
    for (auto& [k, val] : extra) {
      if (val == "-") {
        v.erase(k);
      } else {
        v[k] = val;
      }
    }
    // Each call makes a new mapper. NewFs saves detected hash commands through it, and a shared
    // one would carry them into the next remote.
    return std::make_shared<configmap::Simple>(v);
  }

  // Returns the whole result unchecked, because an error can be the expected outcome and
  // fs::ErrorIsFile() comes together with a usable remote.
  fs::NewFsResult Make(const std::string& root, const configmap::MapperPtr& m) {
    return NewFs(ctx_, "sftptest", root, m);
  }
  // The check is not fatal, so after a failure the result may be null; callers that go on to use
  // it can assert that themselves.
  fs::FsPtr MustMake(const std::string& root, std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = Make(root, Config(std::move(extra)));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }

  // Uploads content with the fixed time 1600000000, which the modification time checks rely on,
  // and announces its exact size. Gives null after recording a failure.
  fs::ObjectPtr Put(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    auto info = object::NewStaticObjectInfo(remote, Time::Unix(1600000000), static_cast<int64_t>(content.size()),
                                            true, std::nullopt, nullptr);
    Result<fs::ObjectPtr> o = f->Put(ctx_, in, info, {});
    EXPECT_TRUE(o.ok()) << o.error().Message();
    return o.ok() ? *o : nullptr;
  }

  // An error comes back as text in angle brackets, so that a comparison with the expected content
  // fails and shows the reason.
  std::string ReadAll(const fs::ObjectPtr& o, const fs::OpenOptions& opts = {}) {
    Result<fs::ReadCloserPtr> r = o->Open(ctx_, opts);
    if (!r.ok()) return "<" + r.error().Message() + ">";
    Result<std::string> s = io::ReadAll(**r);
    // An open reader holds on to its connection, so it is closed even when reading failed.
    EXPECT_FALSE((*r)->Close());
    return s.ok() ? *s : "<" + s.error().Message() + ">";
  }

  // A fresh directory name below the login directory.
  static std::string Fresh() {
    // The process id separates runs that share a login directory and the counter separates calls
    // within a run, as in "t1234-0" and "t1234-1".
    static std::atomic<int> counter{0};
    return "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  Context ctx_;
};

TEST_F(SftpTest, SignInPathsAndTheirErrors) {
  testing::Agent agent(server->dir());
  // The agent gets only this key. The row with id_stranger depends on that: the agent answers, but
  // does not hold the key that key_file names.
  ASSERT_TRUE(agent.Add(server->client_home() + "/.ssh/id_rsa"));
  const std::string keys = server->client_home() + "/.ssh/";
  const struct {
    const char* name;
    bool with_agent;
    std::map<std::string, std::string> extra;
    std::string want_err;  // empty: the sign-in works
  } cases[] = {
      {"agent without SSH_AUTH_SOCK", false, {{"key_file", "-"}},
       "couldn't connect to ssh-agent: SSH agent requested but SSH_AUTH_SOCK not-specified"},
      {"agent", true, {{"key_file", "-"}}, ""},
      {"agent with the key file's key", true, {{"key_use_agent", "true"}}, ""},
      {"agent without the key file's key", true,
       {{"key_use_agent", "true"}, {"key_file", keys + "id_stranger"}},
       "private key not found in the ssh-agent"},
      {"plain PEM key", false, {}, ""},
      {"key file under $HOME", false, {{"key_file", "~/.ssh/id_rsa"}}, ""},
      {"insecure ciphers allowed too", false, {{"use_insecure_cipher", "true"}}, ""},
      {"encrypted PEM key without passphrase", false, {{"key_file", keys + "id_enc"}},
       "failed to parse private key file"},
      {"encrypted PEM key", false, {{"key_file", keys + "id_enc"}, {"key_file_pass", obscure::MustObscure("secret")}},
       ""},
      {"missing key file", false, {{"key_file", keys + "nope"}}, "failed to read private key file"},
      {"key not authorized", false, {{"key_file", keys + "id_stranger"}}, "couldn't connect SSH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable belongs to the whole process, so each row sets or clears it and does not depend
    // on the row before.
    if (c.with_agent) {
      ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
    fs::NewFsResult r = Make("", Config(c.extra));
    if (c.want_err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      // The root is empty, so nothing follows the last slash.
      EXPECT_EQ(r.fs->String(), "sftp://" + server->user() + "@127.0.0.1:" + std::to_string(server->port()) + "/");
      // A listing shows that the SFTP session works too, not just the sign-in.
      EXPECT_TRUE(r.fs->List(ctx_, "").ok());
    } else {
      ASSERT_TRUE(r.err);
      // A failed sign-in gives no remote at all, unlike a root that names a file, where an error
      // and a remote come together.
      EXPECT_EQ(r.fs, nullptr);
      EXPECT_THAT(r.err.Message(), HasSubstr(c.want_err));
    }
  }
  ::unsetenv("SSH_AUTH_SOCK");
}

TEST_F(SftpTest, PasswordSignIn) {
  if (server->password().empty()) GTEST_SKIP() << "no test account with a password (not root)";
  // Capturing starts before the first attempt, so the log of both the accepted and the refused
  // password is searched below.
  LogCapture log;
  // With key_file removed and pass set, neither a key nor the agent is tried, so success can only
  // come from the password.
  fs::NewFsResult r = Make("", Config({{"key_file", "-"}, {"pass", obscure::MustObscure(server->password())}}));
  ASSERT_FALSE(r.err) << r.err.Message();
  r = Make("", Config({{"key_file", "-"}, {"pass", obscure::MustObscure("wrong")}}));
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("NewFs: couldn't connect SSH"));
  EXPECT_THAT(r.err.Message(), HasSubstr("127.0.0.1"));
  // The message has to name the method that was refused as well as the host, so that a user can
  // tell which setting to look at.
  EXPECT_THAT(r.err.Message(), HasSubstr("password"));
  // Neither password reaches the log.
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr(server->password())));
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("wrong")));
}

TEST_F(SftpTest, PasswordPromptOnlyWithoutPass) {
  if (server->password().empty()) GTEST_SKIP() << "no test account with a password (not root)";
  int asked = 0;
  // Stands in for the terminal and counts the prompts. SetReadLine returns the function used
  // before, which is put back at the end.
  config::ReadLineFunc saved = config::SetReadLine([&] {
    ++asked;
    return server->password();
  });
  // The server refuses this key, so the sign-in has to go on to a password. Naming a key file also
  // keeps the agent out, which would be asked if neither key_file nor pass were set.
  const std::string stranger = server->client_home() + "/.ssh/id_stranger";
  fs::NewFsResult r = Make("", Config({{"key_file", stranger}, {"ask_password", "true"}}));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(asked, 1);
  r = Make("", Config({{"key_file", stranger},
                       {"ask_password", "true"},
                       {"pass", obscure::MustObscure(server->password())}}));
  EXPECT_FALSE(r.err) << r.err.Message();
  // The count is still 1: the configured password was used and the second sign-in never prompted.
  EXPECT_EQ(asked, 1);
  // The replacement refers to local variables of this test and must not outlive it. The checks
  // above are not fatal, so a failing one cannot skip this line.
  config::SetReadLine(saved);
}

TEST_F(SftpTest, ConnectionsOpenAtMostTenPerSecondAndStayPooled) {
  // Connections of earlier tests' remotes end when those remotes go.
  for (int i = 0; i < 100 && server->Connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Signed, so that the differences below can be taken without wrapping around.
  const int64_t before = static_cast<int64_t>(server->Connections());
  fs::FsPtr f = MustMake("");
  ASSERT_NE(f, nullptr);
  // The clock starts after NewFs, so the time its own connection took is not counted.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each operation holds its connection while it runs; a slow one keeps it long enough for all
  // twenty to overlap.
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      // About runs a shell command on the server, which makes it slow enough for the threads to
      // overlap. The counter is atomic because all of them may add to it.
      if (!f->Features()->About(ctx_).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failures.load(), 0);
  const int64_t opened = static_cast<int64_t>(server->Connections()) - before;
  // The first connection was opened by NewFs; every further one waited for a token.
  EXPECT_GE(opened, 2);
  // Ten per second means one token each 100 ms. Two connections are left out of the sum: the one
  // from NewFs and the first further one, whose token may be ready at once. With 12 opened, at
  // least 1000 ms must have passed.
  EXPECT_GE(took, std::chrono::milliseconds(100 * (opened - 2)));
  // Nothing was closed: later operations reuse the pool without opening more.
  threads.clear();
  for (int i = 0; i < 5; ++i) threads.emplace_back([&] { EXPECT_TRUE(f->List(ctx_, "").ok()); });
  for (auto& t : threads) t.join();
  // The total has not moved, so the five listings ran on connections that were already in the
  // pool.
  EXPECT_EQ(static_cast<int64_t>(server->Connections()) - before, opened);
}

TEST_F(SftpTest, HostKeysCheckedAgainstKnownHosts) {
  const struct {
    const char* name;
    std::string known_hosts;
    std::string want_err;
  } cases[] = {
      {"plain entry", server->plain_known_hosts(), ""},
      {"hashed entry", server->hashed_known_hosts(), ""},
      {"changed key", server->wrong_known_hosts(), "differs"},
      {"unknown host", "", "is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row replaces the whole file, so no entry of an earlier row can satisfy a later one. The
    // last row leaves it empty.
    server->UseKnownHosts(c.known_hosts);
    fs::NewFsResult r = Make("", Config());
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.err) << r.err.Message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.fs, nullptr);
      EXPECT_THAT(r.err.Message(), HasSubstr("NewFs: couldn't connect SSH"));
      // A changed key and an unlisted host fail at the same step, so the wording is what tells
      // them apart: "differs" against "is unknown".
      EXPECT_THAT(r.err.Message(), HasSubstr(c.want_err));
      // The port is part of the message because hosts on ports other than 22 are listed together
      // with their port.
      EXPECT_THAT(r.err.Message(), HasSubstr("127.0.0.1:" + std::to_string(server->port())));
    }
  }
}

TEST_F(SftpTest, UnreachableHost) {
  // FreePort returns a port that nothing listens on, so connecting is refused at once rather than
  // timing out.
  fs::NewFsResult r = Make("", Config({{"port", std::to_string(testing::FreePort())}}));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.fs, nullptr);
  EXPECT_THAT(r.err.Message(), HasSubstr("NewFs: couldn't connect SSH: dial tcp 127.0.0.1:"));
  EXPECT_THAT(r.err.Message(), HasSubstr("connection refused"));
}

TEST_F(SftpTest, KilledConnectionIsDiscardedAndReplaced) {
  fs::FsPtr f = MustMake("");
  ASSERT_NE(f, nullptr);
  std::vector<pid_t> children = server->Descendants();
  ASSERT_FALSE(children.empty());
  // SIGKILL gives the server's processes no chance to close the SSH connection in an orderly way,
  // so the client has to find out by itself.
  for (pid_t p : children) ::kill(p, SIGKILL);
  // The pooled connection sees its end once the server's side is gone.
  for (int i = 0; i < 100 && !server->Descendants().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The processes being gone does not mean the client has seen the end of its connection yet; the
  // pause gives it time to notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  LogCapture log;
  EXPECT_TRUE(f->List(ctx_, "").ok());
  EXPECT_THAT(log.All(), HasSubstr("Discarding closed SSH connection: "));
  // The second listing shows that the replacement connection went into the pool in working order.
  EXPECT_TRUE(f->List(ctx_, "").ok());
}

TEST_F(SftpTest, FileRootAndMissingObjects) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  ASSERT_NE(Put(f, "file.txt", "hello"), nullptr);
  fs::NewFsResult r = Make(dir + "/file.txt", Config());
  // The error is a signal here, not a failure: the remote beside it is usable and rooted at the
  // parent, as the next checks show.
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), dir);
  EXPECT_TRUE(r.fs->NewObject(ctx_, "file.txt").ok());
  // A root that does not exist is accepted as it stands; it may be a directory that is still to be
  // made.
  r = Make(dir + "/nothing", Config());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.fs->Root(), dir + "/nothing");

  ASSERT_FALSE(f->Mkdir(ctx_, "sub"));
  Result<fs::ObjectPtr> o = f->NewObject(ctx_, "sub");
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(errors::Is(o.error(), fs::ErrorNotAFile()));
  // The message carries the quoted name in front, while errors::Is above still finds the plain
  // error inside it.
  EXPECT_EQ(o.error().Message(), "\"sub\": " + fs::ErrorNotAFile().Message());
  EXPECT_EQ(f->NewObject(ctx_, "none").error(), fs::ErrorObjectNotFound());
  // A listing below a file, an Rmdir of a directory holding an empty one.
  Result<fs::DirEntries> l = f->List(ctx_, "file.txt");
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(errors::Is(l.error(), fs::ErrorIsFile()));
  ASSERT_FALSE(f->Mkdir(ctx_, "sub/inner"));
  // "sub" holds no files, only an empty directory, and that alone must stop the removal.
  EXPECT_EQ(f->Rmdir(ctx_, "sub"), fs::ErrorDirectoryNotEmpty());
  EXPECT_TRUE(errors::Is(f->Rmdir(ctx_, "missing"), fs::ErrorDirNotFound()));
}

// All six uploads find "new" and "new/deep" missing and try to make them at about the same time.
// None may fail because another thread was faster.
TEST_F(SftpTest, ConcurrentUploadsIntoOneMissingDirectory) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      io::StringReader in("x" + std::to_string(i));
      // The announced size of 2 fits each content, from "x0" to "x5".
      auto info = object::NewStaticObjectInfo("new/deep/f" + std::to_string(i), Time::Unix(1600000000), 2, true,
                                              std::nullopt, nullptr);
      if (!f->Put(ctx_, in, info, {}).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Result<fs::DirEntries> l = f->List(ctx_, "new/deep");
  ASSERT_TRUE(l.ok());
  // Each thread wrote a name of its own, so six entries mean that no upload was lost.
  EXPECT_EQ(l->size(), 6u);
}

TEST_F(SftpTest, ListingFollowsLinksAndMarksIrregularEntries) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  ASSERT_NE(Put(f, "target.txt", "0123456789"), nullptr);
  ASSERT_FALSE(f->Mkdir(ctx_, "subdir"));
  // The same directory as seen on the server's disk. Links and pipes are made there directly, past
  // the backend.
  const std::string base = server->home() + "/" + dir;
  ASSERT_EQ(::symlink("target.txt", (base + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("subdir", (base + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (base + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((base + "/pipe").c_str(), 0644), 0);
  LogCapture log;
  Result<fs::DirEntries> l = f->List(ctx_, "");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::map<std::string, fs::DirEntryPtr> by_name;
  for (const auto& e : *l) by_name[e->Remote()] = e;
  // The six are target.txt, subdir, link.txt, linkdir, dangling and pipe: entries that cannot be
  // stored are still listed.
  ASSERT_EQ(by_name.size(), 6u);
  // Gives null for a name that is a directory, so the checks below test the kind of an entry along
  // with its properties.
  auto object = [&](const std::string& name) { return std::dynamic_pointer_cast<fs::Object>(by_name[name]); };
  ASSERT_NE(object("link.txt"), nullptr);
  // The 10 is the size of target.txt; the link's own size would be the length of its target's
  // name, also 10, so the content is read below as well.
  EXPECT_EQ(object("link.txt")->Size(), 10);
  EXPECT_TRUE(object("link.txt")->Storable());
  EXPECT_EQ(ReadAll(object("link.txt")), "0123456789");
  EXPECT_NE(std::dynamic_pointer_cast<fs::Directory>(by_name["linkdir"]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<fs::Directory>(by_name["subdir"]), nullptr);
  ASSERT_NE(object("dangling"), nullptr);
  // A link to nothing and a pipe both come back as objects that are not storable, which lets a
  // caller skip them by name.
  EXPECT_FALSE(object("dangling")->Storable());
  ASSERT_NE(object("pipe"), nullptr);
  EXPECT_FALSE(object("pipe")->Storable());
  EXPECT_TRUE(object("target.txt")->Storable());
  // A dangling link is no error worth a line.
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("stat of non-regular file/dir failed")));
}

TEST_F(SftpTest, ReadsRangesAndLargeFiles) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
  fs::ObjectPtr o = Put(f, "h.txt", hundred);
  ASSERT_NE(o, nullptr);
  // Both ends of a range are included, so 10 to 19 gives ten bytes.
  EXPECT_EQ(ReadAll(o, {std::make_shared<fs::RangeOption>(10, 19)}), hundred.substr(10, 10));
  // A start of -1 asks for the last bytes: ten of a hundred begin at offset 90.
  EXPECT_EQ(ReadAll(o, {std::make_shared<fs::RangeOption>(-1, 10)}), hundred.substr(90));
  EXPECT_EQ(ReadAll(o, {std::make_shared<fs::SeekOption>(0)}), hundred);
  EXPECT_EQ(ReadAll(o, {std::make_shared<fs::SeekOption>(95)}), hundred.substr(95));

  // Several megabytes: many requests in flight, answers in order.
  std::string big(5 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  fs::ObjectPtr b = Put(f, "big.bin", big);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Size(), static_cast<int64_t>(big.size()));
  // Compared inside EXPECT_TRUE, so that a failure does not print both megabyte-long strings.
  EXPECT_TRUE(ReadAll(b) == big);
  // With both ends included, 1000000 to 3000000 gives 2000001 bytes.
  EXPECT_TRUE(ReadAll(b, {std::make_shared<fs::RangeOption>(1000000, 3000000)}) == big.substr(1000000, 2000001));
  // Closing early stops the reader, and the connection serves the next request.
  Result<fs::ReadCloserPtr> r = b->Open(ctx_, {});
  ASSERT_TRUE(r.ok());
  std::byte buf[1000];
  // Only 1000 bytes of more than five million are taken, so the reader is closed long before the
  // end of the file.
  EXPECT_EQ((*r)->Read(buf).n, sizeof buf);
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(ReadAll(o), hundred);
}

TEST_F(SftpTest, FailedUploadLeavesNothingAndModTimes) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  testutil::FailingReader in(200000, errors::New("source broke"));
  // A size of -1 means unknown, so the upload cannot notice the break by counting bytes and has to
  // pass on the source's error.
  auto info = object::NewStaticObjectInfo("sub/broken.bin", Time::Unix(1600000000), -1, true, std::nullopt, nullptr);
  Result<fs::ObjectPtr> o = f->Put(ctx_, in, info, {});
  ASSERT_FALSE(o.ok());
  EXPECT_THAT(o.error().Message(), HasSubstr("Update ReadFrom failed: source broke"));
  // The partial file must not show up under its final name.
  EXPECT_EQ(f->NewObject(ctx_, "sub/broken.bin").error(), fs::ErrorObjectNotFound());

  fs::ObjectPtr kept = Put(f, "kept.txt", "abc");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->ModTime(ctx_).UnixSec(), 1600000000);
  // With set_modtime off the server's own time stays.
  fs::FsPtr g = MustMake(dir, {{"set_modtime", "false"}});
  fs::ObjectPtr now = Put(g, "now.txt", "abcd");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->Size(), 4);
  // A time past 1700000000 is far later than the 1600000000 the source announced, so it can only
  // be the server's own.
  EXPECT_GT(now->ModTime(ctx_).UnixSec(), 1700000000);
  // With set_modtime off, setting a time reports success and changes nothing; the fresh lookup
  // below confirms it on the server.
  EXPECT_FALSE(now->SetModTime(ctx_, Time::Unix(1500000000)));
  EXPECT_GT(g->NewObject(ctx_, "now.txt").value()->ModTime(ctx_).UnixSec(), 1700000000);
}

// The names in a directory of the server's disk.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  // Collects bare names into a set, so comparisons ignore the order of the directory and show
  // temporary files left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Describes an upload like Put does, but with a time and size of the caller's choice; -1 announces
// an unknown size.
fs::ObjectInfoPtr Source(const std::string& remote, int64_t unix_time, int64_t size) {
  return object::NewStaticObjectInfo(remote, Time::Unix(unix_time), size, true, std::nullopt, nullptr);
}

TEST_F(SftpTest, UpdateReplacesTheFileOnlyWhenComplete) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  const std::string base = server->home() + "/" + dir;
  const std::string old(3000, 'o');
  ASSERT_NE(Put(f, "f.bin", old), nullptr);
  // An unusual mode, so that a new file made with default permissions would be noticed after the
  // update.
  ASSERT_EQ(::chmod((base + "/f.bin").c_str(), 0640), 0);
  fs::ObjectPtr o = f->NewObject(ctx_, "f.bin").value();

  // The source breaks after several writes reached the server.
  testutil::FailingReader broken(200000, errors::New("source broke"));
  Error err = o->Update(ctx_, broken, Source("f.bin", 1700000000, -1), {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Update ReadFrom failed: source broke"));
  // The disk is read directly, so the check does not lean on the backend under test.
  EXPECT_EQ(testing::ReadAll(base + "/f.bin"), old);
  // The single name shows that the temporary file of the broken update was removed.
  EXPECT_EQ(NamesIn(base), std::set<std::string>{"f.bin"});

  // A complete one replaces content, size and time, and keeps the permissions.
  io::StringReader in("new");
  ASSERT_FALSE(o->Update(ctx_, in, Source("f.bin", 1700000000, 3), {}));
  // The object that was updated has to show the new values itself; the fresh lookup below then
  // checks that the server agrees.
  EXPECT_EQ(o->Size(), 3);
  EXPECT_EQ(o->ModTime(ctx_).UnixSec(), 1700000000);
  EXPECT_EQ(ReadAll(o), "new");
  fs::ObjectPtr fresh = f->NewObject(ctx_, "f.bin").value();
  EXPECT_EQ(fresh->Size(), 3);
  EXPECT_EQ(fresh->ModTime(ctx_).UnixSec(), 1700000000);
  EXPECT_EQ(NamesIn(base), std::set<std::string>{"f.bin"});
  struct stat st {};
  ASSERT_EQ(::stat((base + "/f.bin").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions set before the update.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link is replaced by the new file, never written through.
  ASSERT_NE(Put(f, "target.txt", "target"), nullptr);
  ASSERT_EQ(::symlink("target.txt", (base + "/link.txt").c_str()), 0);
  fs::ObjectPtr link = f->NewObject(ctx_, "link.txt").value();
  io::StringReader via("via link");
  ASSERT_FALSE(link->Update(ctx_, via, Source("link.txt", 1700000000, 8), {}));
  EXPECT_EQ(testing::ReadAll(base + "/target.txt"), "target");
  // lstat looks at the name itself, where stat would follow a link that was still there.
  ASSERT_EQ(::lstat((base + "/link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::ReadAll(base + "/link.txt"), "via link");
}

TEST_F(SftpTest, UploadClearsWhatAKilledUploadLeft) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  const std::string base = server->home() + "/" + dir;
  // A killed upload's temporary file under the first name an upload of f.bin takes: the next
  // upload of the file goes elsewhere, then removes it.
  const std::string left = base + "/" + fspath::FirstTempName("f.bin");
  testing::WriteAll(left, "half of an old upload");
  ASSERT_NE(Put(f, "f.bin", "whole"), nullptr);
  EXPECT_EQ(testing::ReadAll(base + "/f.bin"), "whole");
  EXPECT_EQ(NamesIn(base), std::set<std::string>{"f.bin"});
  // The same name taken by something that is no file is left alone.
  ASSERT_EQ(::mkdir(left.c_str(), 0755), 0);
  ASSERT_NE(Put(f, "f.bin", "again"), nullptr);
  EXPECT_EQ(testing::ReadAll(base + "/f.bin"), "again");
  // The directory is still there under the temporary name, and the second upload left no other
  // name behind.
  EXPECT_EQ(NamesIn(base), (std::set<std::string>{"f.bin", fspath::FirstTempName("f.bin")}));
}

TEST_F(SftpTest, UpdateWhenTheServerRefusesRenames) {
  // Entries for ports other than 22 include the port, so each extra port needs its own lines
  // beside the usual ones.
  server->UseKnownHosts(server->plain_known_hosts() + server->KnownHostsFor(no_posix_rename_port) +
                        server->KnownHostsFor(no_rename_port));
  const struct {
    const char* name;
    int port;
    bool replaced;
  } cases[] = {
      // Not offered: the old file steps aside for the new one and is removed.
      {"posix-rename not offered", no_posix_rename_port, true},
      // Nothing can be renamed: the old file stays, the new content goes.
      {"every rename refused", no_rename_port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Fresh();
    const std::string base = server->home() + "/" + dir;
    // The files are prepared through the normal port, because an upload ends in a rename, which
    // the last case refuses.
    fs::FsPtr plain = MustMake(dir);
    ASSERT_NE(Put(plain, "f.txt", "old"), nullptr);
    ASSERT_NE(Put(plain, "g.txt", "moved"), nullptr);
    // These ports run no shell commands, so both hash kinds are turned off and nothing has to be
    // detected.
    fs::FsPtr f = MustMake(dir, {{"port", std::to_string(c.port)}, {"md5sum_command", "none"},
                                 {"sha1sum_command", "none"}});
    ASSERT_NE(f, nullptr);
    fs::ObjectPtr o = f->NewObject(ctx_, "f.txt").value();
    io::StringReader in("new content");
    Error err = o->Update(ctx_, in, Source("f.txt", 1700000000, 11), {});
    if (c.replaced) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(testing::ReadAll(base + "/f.txt"), "new content");
      EXPECT_EQ(o->Size(), 11);
      EXPECT_EQ(o->ModTime(ctx_).UnixSec(), 1700000000);
      // A move onto an existing file takes the same way.
      Result<fs::ObjectPtr> moved = f->Features()->Move(ctx_, f->NewObject(ctx_, "g.txt").value(), "f.txt");
      ASSERT_TRUE(moved.ok()) << moved.error().Message();
      EXPECT_EQ(testing::ReadAll(base + "/f.txt"), "moved");
      EXPECT_EQ(NamesIn(base), std::set<std::string>{"f.txt"});
    } else {
      ASSERT_TRUE(err);
      // The error names the step that failed, which shows that the upload itself had gone through
      // before.
      EXPECT_THAT(err.Message(), HasSubstr("Update Rename failed"));
      EXPECT_EQ(testing::ReadAll(base + "/f.txt"), "old");
      // Both old files are there and no temporary one, so the refused update cleaned up after
      // itself.
      EXPECT_EQ(NamesIn(base), (std::set<std::string>{"f.txt", "g.txt"}));
    }
  }
}

TEST_F(SftpTest, HashesOfAwkwardNames) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  EXPECT_EQ(f->Hashes(), hash::Set().Add({hash::MD5, hash::SHA1}));
  // Each name is awkward for a shell or for the hash tool. A line feed or backslash also makes the
  // GNU tools put a backslash before the digest, and a leading dash could pass for an option.
  const std::string names[] = {"with blank.txt", "it's \"quoted\".txt", "$HOME and `x`.txt", "line\nfeed.txt",
                               "back\\slash.txt", "-dash.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::ObjectPtr o = Put(f, name, "hello\n");
    ASSERT_NE(o, nullptr);
    // A fresh lookup asks the server, not the upload's cache.
    fs::ObjectPtr fresh = f->NewObject(ctx_, name).value();
    // The content is the same for each name, so one pair of digests fits all of them.
    EXPECT_EQ(fresh->Hash(ctx_, hash::MD5).value(), "b1946ac92492d2347c6235b4d2611184");
    EXPECT_EQ(fresh->Hash(ctx_, hash::SHA1).value(), "f572d396fae9206628714fb2ce00f72e94f2258f");
  }
}

TEST_F(SftpTest, ListedSmallFilesHashedTogether) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  const std::map<std::string, std::string> files = {
      {"a.txt", "hello\n"}, {"b c.txt", "other\n"}, {"nl\nname", "hello\n"}, {"locked", "hello\n"}};
  for (const auto& [name, content] : files) ASSERT_NE(Put(f, name, content), nullptr);
  // A file the account cannot read (as root the account is not the test process): its line is
  // missing from the batch, the others stand, and its own digest is empty.
  if (::geteuid() == 0) ::chmod((server->home() + "/" + dir + "/locked").c_str(), 0);
  // The objects have to come from one listing, because that is what lets their digests be asked
  // for together.
  Result<fs::DirEntries> l = f->List(ctx_, "");
  ASSERT_TRUE(l.ok());
  std::map<std::string, fs::ObjectPtr> objects;
  for (const auto& e : *l) objects[e->Remote()] = std::dynamic_pointer_cast<fs::Object>(e);
  EXPECT_EQ(objects["a.txt"]->Hash(ctx_, hash::MD5).value(), "b1946ac92492d2347c6235b4d2611184");
  // Changed after the batch ran: the second request asks the server again.
  testing::WriteAll(server->home() + "/" + dir + "/b c.txt", "hello\n");
  // This first request may still be answered from the batch, with the digest of the old content,
  // so its value is not checked.
  objects["b c.txt"]->Hash(ctx_, hash::MD5).value();
  EXPECT_EQ(objects["b c.txt"]->Hash(ctx_, hash::MD5).value(), "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(objects["nl\nname"]->Hash(ctx_, hash::MD5).value(), "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(objects["nl\nname"]->Hash(ctx_, hash::SHA1).value(), "f572d396fae9206628714fb2ce00f72e94f2258f");
  if (::geteuid() == 0) {
    // An unreadable file gives an empty digest without an error; value() relies on there being
    // none.
    EXPECT_EQ(objects["locked"]->Hash(ctx_, hash::MD5).value(), "");
  }
}

TEST_F(SftpTest, HashCommandDetectionAndSettings) {
  const std::string bin = server->dir() + "/bin";
  // md5sum fails while the flag file exists; "md5 -r" prints as BSD md5 does.
  testing::WriteAll(bin + "/md5sum",
                    "#!/bin/sh\n[ -e " + bin + "/no-md5sum ] && exit 127\nexec /usr/bin/md5sum \"$@\"\n", 0755);
  testing::WriteAll(bin + "/md5",
                    "#!/bin/sh\n[ \"$1\" = -r ] && shift\nif [ $# -eq 0 ]; then /usr/bin/md5sum | cut -d' ' -f1; "
                    "exit; fi\nfor f; do echo \"$(/usr/bin/md5sum < \"$f\" | cut -d' ' -f1) $f\"; done\n",
                    0755);
  // The flag is set before the remote is made, so detection finds md5sum failing and has to move
  // on to the next command.
  testing::WriteAll(bin + "/no-md5sum", "");
  const std::string dir = Fresh();
  // The mapper is kept in a variable so that the commands saved through it can be read back below.
  auto m = Config();
  fs::NewFsResult r = Make(dir, m);
  ASSERT_FALSE(r.err);
  fs::ObjectPtr o = Put(r.fs, "a b.txt", "hello\n");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(r.fs->Hashes().Contains(hash::MD5));
  // The chosen command is saved with its option, so a later remote using this section can run it
  // without detecting again.
  EXPECT_EQ(m->Get("md5sum_command").value_or(""), "md5 -r");
  EXPECT_EQ(m->Get("sha1sum_command").value_or(""), "sha1sum");
  EXPECT_EQ(r.fs->NewObject(ctx_, "a b.txt").value()->Hash(ctx_, hash::MD5).value(),
            "b1946ac92492d2347c6235b4d2611184");
  ::unlink((bin + "/no-md5sum").c_str());

  // "none" turns a kind off without running anything; disable_hashcheck turns all off.
  fs::FsPtr none = MustMake(dir, {{"md5sum_command", "none"}, {"sha1sum_command", "sha1sum"}});
  EXPECT_EQ(none->Hashes(), hash::Set(hash::SHA1));
  // A kind that is turned off gives an error here, while disable_hashcheck below gives an empty
  // digest without one.
  EXPECT_EQ(none->NewObject(ctx_, "a b.txt").value()->Hash(ctx_, hash::MD5).error(), hash::ErrUnsupported());
  fs::FsPtr off = MustMake(dir, {{"disable_hashcheck", "true"}});
  EXPECT_EQ(off->Hashes(), hash::Set());
  EXPECT_EQ(off->NewObject(ctx_, "a b.txt").value()->Hash(ctx_, hash::MD5).value(), "");
  // Disk usage also comes from a shell command, but turning hashes off must not take it away.
  EXPECT_TRUE(off->Features()->About != nullptr);

  // path_override: the command sees the override joined with the remote path.
  fs::FsPtr over = MustMake(dir, {{"path_override", server->home() + "/" + dir + "/sub"}});
  Put(over, "x/y.txt", "hello\n");  // lands in dir/x/y.txt; the shell looks in dir/sub/x/y.txt
  // A second remote rooted one level deeper puts a different file where the override points, so
  // the digest tells which of the two the shell read.
  fs::FsPtr plain = MustMake(dir + "/sub");
  Put(plain, "x/y.txt", "other\n");
  EXPECT_EQ(over->NewObject(ctx_, "x/y.txt").value()->Hash(ctx_, hash::MD5).value(),
            "ba7790b1708b71cb2b61b1a30d824712");
}

TEST_F(SftpTest, HashCommandsWithoutAShellSession) {
  // An account bound to the sftp server: the named command never runs, the digest is empty, and
  // the request ends rather than waiting for a shell that is not there.
  server->UseKnownHosts(server->plain_known_hosts() + server->KnownHostsFor(no_posix_rename_port));
  const std::string dir = Fresh();
  // The file is written through the normal port; only the lookup and the digest go through the
  // port without a shell.
  ASSERT_NE(Put(MustMake(dir), "a.txt", "hello\n"), nullptr);
  // Naming the command skips its detection, so the remote believes it can hash and the failure
  // comes only when a digest is asked for.
  fs::FsPtr f = MustMake(dir, {{"port", std::to_string(no_posix_rename_port)}, {"md5sum_command", "md5sum"}});
  ASSERT_NE(f, nullptr);
  fs::ObjectPtr o = f->NewObject(ctx_, "a.txt").value();
  // Empty text and no error: the caller is told that the digest is unknown, not that the file is
  // broken.
  EXPECT_EQ(o->Hash(ctx_, hash::MD5).value(), "");
  // With a shell, one connection answers many in turn.
  fs::FsPtr g = MustMake(dir);
  const std::vector<std::string> md5 = {"d41d8cd98f00b204e9800998ecf8427e", "9dd4e461268c8034f5c8564e155c67a6",
                                        "9336ebf25087d91c818ee6e9ec29f8c1", "f561aaf6ef0bf14d4208bb46a4ccb3ad"};
  for (size_t i = 0; i < md5.size(); i++) {
    // The content grows by one character each round, from empty to "xxx", so an answer left over
    // from the round before would have the wrong digest.
    ASSERT_NE(Put(g, "f" + std::to_string(i), std::string(i, 'x')), nullptr);
    EXPECT_EQ(g->NewObject(ctx_, "f" + std::to_string(i)).value()->Hash(ctx_, hash::MD5).value(), md5[i]) << i;
  }
}

TEST_F(SftpTest, AboutReportsDiskUsage) {
  // The login directory exists from the start, which matters because "df" needs a path that is
  // there.
  fs::FsPtr f = MustMake("");
  ASSERT_TRUE(f->Features()->About != nullptr);
  Result<fs::Usage> u = f->Features()->About(ctx_);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_TRUE(u->Total.has_value());
  EXPECT_TRUE(u->Free.has_value());
  EXPECT_GT(*u->Total, 0);
}

TEST_F(SftpTest, MovesRenameOnTheServer) {
  const std::string dir = Fresh();
  fs::FsPtr f = MustMake(dir);
  fs::ObjectPtr o = Put(f, "a.txt", "move me");
  ASSERT_NE(o, nullptr);
  // The directory "deeper" does not exist yet, so the move has to make it first.
  Result<fs::ObjectPtr> moved = f->Features()->Move(ctx_, o, "deeper/b.txt");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(ReadAll(*moved), "move me");
  ASSERT_FALSE(f->Mkdir(ctx_, "existing"));
  // The target is empty and still refused: a directory is never moved onto one that exists.
  EXPECT_EQ(f->Features()->DirMove(ctx_, f, "deeper", "existing"), fs::ErrorDirExists());
  EXPECT_FALSE(f->Features()->DirMove(ctx_, f, "deeper", "elsewhere/renamed"));
  // The file is found under the new path, so the directory moved with its contents and the missing
  // parent "elsewhere" was made.
  EXPECT_TRUE(f->NewObject(ctx_, "elsewhere/renamed/b.txt").ok());
  // A move onto an existing file replaces it.
  fs::ObjectPtr c = Put(f, "c.txt", "new content");
  ASSERT_NE(Put(f, "d.txt", "old"), nullptr);
  Result<fs::ObjectPtr> over = f->Features()->Move(ctx_, c, "d.txt");
  ASSERT_TRUE(over.ok()) << over.error().Message();
  EXPECT_EQ(ReadAll(*over), "new content");
  // The source name is gone, which tells a move from a copy.
  EXPECT_EQ(f->NewObject(ctx_, "c.txt").error(), fs::ErrorObjectNotFound());
  // An object of another backend is not moved.
  auto foreign = object::NewMemoryObject("m.txt", Time::Unix(0), "x");
  EXPECT_EQ(f->Features()->Move(ctx_, foreign, "m.txt").error(), fs::ErrorCantMove());
}

// ---- the conformance suite ----

class SftpConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    // Gives an error instead of asserting, because a fatal assertion cannot be used in a function
    // that returns a value.
    if (server == nullptr || !server->error().empty()) return errors::New("no sshd");
    ::unsetenv("SSH_AUTH_SOCK");
    server->UseKnownHosts(server->plain_known_hosts());
    static int n = 0;
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"host", "127.0.0.1"},
        {"port", std::to_string(server->port())},
        {"user", server->user()},
        {"key_file", server->client_home() + "/.ssh/id_rsa"}});
    // The counter gives each call a root of its own below the login directory, so no test sees the
    // files of another.
    fs::NewFsResult r = NewFs(Context(), "sftpconf", "conf-" + std::to_string(::getpid()) + "-" + std::to_string(n++), m);
    if (r.err) return r.err;
    // The root exists, empty: "df" of About needs a path that is there.
    ZX_RETURN_IF_ERROR(r.fs->Mkdir(Context(), ""));
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // Fields that are not named here keep their defaults. The declaration has to follow the
    // backend when it gains or loses one of these features.
    return {.move = true, .dir_move = true, .put_stream = true, .about = true};
  }
};
ZORVEX_FS_CONFORMANCE_TESTS(SftpConformance)

}  // namespace
}  // namespace zorvex::backend::sftp
