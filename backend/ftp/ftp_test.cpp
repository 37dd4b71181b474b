#include "backend/ftp/ftp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "backend/ftp/ftp_internal.h"
#include "backend/ftp/test_servers.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/fstest/logcapture.h"
#include "fs/fspath/fspath.h"
#include "lib/ftp/codec.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::ftp {
namespace {

using testing::Lftp;
using testing::Server;
using testing::Standin;
using testing::TempDir;

const Context kCtx;
// Distinctive enough that finding it in a log line can only mean the password itself was written
// there.
constexpr char kPass[] = "s3cret-pass-9731";

using fstest::LogCapture;

// Gives the settings in their stored form: the port as text and the password obscured, because
// NewFs reveals it again before logging in. "tls" and "concurrency" are left out, so a remote made
// from this speaks plain FTP without a limit unless the caller adds them.
std::map<std::string, std::string> Settings(int port, std::string user, const std::string& pass) {
  return {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"user", std::move(user)},
          {"pass", obscure::MustObscure(pass)}};
}

// Goes straight to NewFs with an in-memory mapper, past the registry and any config file. The map
// is taken by value, so a caller can change its own copy and call again.
fs::NewFsResult Make(std::map<std::string, std::string> settings, const std::string& root = "") {
  return NewFs(kCtx, "srv", root, std::make_shared<configmap::Simple>(std::move(settings)));
}

// A failed Put is recorded as a test failure and gives null instead of ending the test, so callers
// that go on to use the object have to check it first.
fs::ObjectPtr PutBytes(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
  io::StringReader in(content);
  auto info = object::NewStaticObjectInfo(remote, Time::Now(), static_cast<int64_t>(content.size()), true,
                                          std::nullopt, nullptr);
  Result<fs::ObjectPtr> o = f->Put(kCtx, in, info, {});
  EXPECT_TRUE(o.ok()) << remote << ": " << (o.ok() ? "" : o.error().Message());
  return o.ok() ? *o : nullptr;
}

using testutil::WaitFor;

// ---- Against the stand-in ----

TEST(FtpNewFs, SettingsAndRoots) {
  Standin s;
  s.files["file.txt"] = "hello";
  {
    fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass), "dir/sub");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.fs->String(), "ftp://127.0.0.1:" + std::to_string(s.port()) + "/dir/sub");
    EXPECT_EQ(r.fs->Root(), "dir/sub");
    EXPECT_EQ(r.fs->Precision(), fs::ModTimeNotSupported);
    EXPECT_EQ(r.fs->Hashes().Count(), 0);
    EXPECT_TRUE(r.fs->Features()->CanHaveEmptyDirectories);
    EXPECT_TRUE(r.fs->Features()->Move && r.fs->Features()->DirMove && r.fs->Features()->PutStream);
    EXPECT_FALSE(r.fs->Features()->Copy || r.fs->Features()->Purge || r.fs->Features()->ListR);
    // The probe's connection is pooled.
    EXPECT_EQ(internal::PoolSize(r.fs), 1u);
  }
  {
    fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass), "");
    ASSERT_FALSE(r.err);
    // An empty root adds nothing after the port, not even a slash.
    EXPECT_EQ(r.fs->String(), "ftp://127.0.0.1:" + std::to_string(s.port()));
    // The root itself is no object, and finding that out asks the server nothing.
    int lists = s.Count("LIST");
    Result<fs::ObjectPtr> o = r.fs->NewObject(kCtx, "");
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), fs::ErrorObjectNotFound());
    EXPECT_EQ(s.Count("LIST"), lists);
  }
  {
    // A root naming a file: rooted at its directory, String still the file.
    fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass), "file.txt");
    // The error and a working remote come together here, unlike the failures in BadInput, where
    // the remote is null.
    EXPECT_EQ(r.err, fs::ErrorIsFile());
    ASSERT_NE(r.fs, nullptr);
    EXPECT_EQ(r.fs->Root(), "");
    EXPECT_EQ(r.fs->String(), "ftp://127.0.0.1:" + std::to_string(s.port()) + "/file.txt");
    Result<fs::ObjectPtr> o = r.fs->NewObject(kCtx, "file.txt");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(conformance::ReadObject(kCtx, *o), "hello");
  }
  {
    // A root that does not exist yet is taken as a directory to come, not reported as an error.
    fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass), "not-yet");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.fs->Root(), "not-yet");
  }
  {
    // A negative limit is no limit: operations go on side by side.
    auto settings = Settings(s.port(), "bob", kPass);
    settings["concurrency"] = "-3";
    fs::NewFsResult r = Make(settings);
    ASSERT_FALSE(r.err) << r.err.Message();
    Result<fs::ObjectPtr> o = r.fs->NewObject(kCtx, "file.txt");
    ASSERT_TRUE(o.ok());
    // Both streams keep a connection until they are closed, so the listing below needs a third one
    // at the same time. A limit of one or two would leave it waiting.
    Result<fs::ReadCloserPtr> a = (*o)->Open(kCtx, {}), b = (*o)->Open(kCtx, {});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(r.fs->List(kCtx, "").ok());
    EXPECT_FALSE((*a)->Close());
    EXPECT_FALSE((*b)->Close());
  }
  // A lower bound: the five remotes above have a pool each and so log in afresh, and the last one
  // needs several connections at once.
  EXPECT_GE(s.Count("USER bob"), 4);
}

// Whether something listens on port 21 depends on the machine, so both outcomes are accepted;
// either way the text has to show 21 as the port that was used.
TEST(FtpNewFs, EmptyPortIs21) {
  LogCapture logs;
  auto settings = Settings(1, "bob", kPass);
  // The key is taken out altogether, not set to an empty string, so the port 1 given above plays
  // no part.
  settings.erase("port");
  fs::NewFsResult r = Make(settings);
  if (r.err) {
    EXPECT_TRUE(logs.Has("Error while Dialing 127.0.0.1:21: ")) << r.err.Message();
  } else {
    EXPECT_EQ(r.fs->String(), "ftp://127.0.0.1:21");
  }
}

TEST(FtpNewFs, EmptyUserIsTheCurrentUser) {
  Standin s;
  const char* saved = std::getenv("USER");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";
  ::setenv("USER", "zx-login-name", 1);
  EXPECT_FALSE(Make(Settings(s.port(), "", kPass)).err);
  ::unsetenv("USER");
  // With USER unset there is no name to fall back on, and the login goes out with an empty one:
  // the "USER " entry looked for below.
  EXPECT_FALSE(Make(Settings(s.port(), "", kPass)).err);
  // If USER was unset at the start, the unsetenv above has already brought that state back.
  if (saved) ::setenv("USER", saved_value.c_str(), 1);
  std::vector<std::string> log = s.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "USER zx-login-name"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "USER "), log.end());
}

TEST(FtpNewFs, BadInput) {
  LogCapture logs;
  {
    // Nothing listens there.
    int port = testing::FreePort();
    fs::NewFsResult r = Make(Settings(port, "bob", kPass));
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_TRUE(r.err.Message().starts_with("NewFs: ftpConnection Dial: ")) << r.err.Message();
    EXPECT_TRUE(logs.Has("Error while Dialing 127.0.0.1:" + std::to_string(port)));
  }
  {
    auto settings = Settings(1, "bob", kPass);
    // The error expected below is the decrypt one although nothing need listen on port 1: the
    // password has to be revealed before the server is dialled.
    settings["pass"] = "not obscured at all";
    fs::NewFsResult r = Make(settings);
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_TRUE(r.err.Message().starts_with("NewFS decrypt password: ")) << r.err.Message();
  }
  {
    auto settings = Settings(1, "bob", kPass);
    // Text that is no number fails the parse of the options. The check is for the absence of a
    // remote; the wording of the error is left open.
    settings["concurrency"] = "many";
    EXPECT_EQ(Make(settings).fs, nullptr);
  }
  {
    Standin s;
    s.SetHook([](Standin::Session& ss, const std::string& verb, const std::string&) {
      if (verb != "PASS") return false;
      ss.Reply("530 Login incorrect.");
      return true;
    });
    fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass));
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_EQ(r.err.Message(), "NewFs: ftpConnection Login: 530 Login incorrect.");
    // The reply code is still found in the error after the "NewFs: ftpConnection Login: " prefix
    // was added, so callers can test for it without reading the text.
    EXPECT_TRUE(::zorvex::ftp::IsReplyCode(r.err, 530));
    EXPECT_TRUE(WaitFor([&] { return s.Count("QUIT") == 1; })) << "the refused connection is quit";
    EXPECT_TRUE(logs.Has("Error while Logging in into 127.0.0.1:" + std::to_string(s.port())));
  }
  // The capture was started before the first block, so this goes over the log lines of the failed
  // dial, the failed reveal, the failed parse and the refused login together.
  for (const std::string& line : logs.Lines()) EXPECT_EQ(line.find(kPass), std::string::npos) << line;
}

TEST(FtpRegister, OptionTable) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(info->Name, "ftp");
  EXPECT_EQ(info->Description, "FTP Connection");
  std::vector<std::string> names;
  for (const fs::Option& o : info->Options) names.push_back(o.Name);
  // The order is checked as well as the names, and the indices below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user", "port", "pass", "tls", "concurrency", "no_check_certificate"}));
  // By the order above, 0 is host, 1 user, 3 pass, 4 tls, 5 concurrency and 6
  // no_check_certificate. An option inserted in the middle shifts these.
  const auto& o = info->Options;
  EXPECT_TRUE(o[0].Required && o[3].Required && o[3].IsPassword);
  EXPECT_TRUE(o[5].Advanced && o[6].Advanced && !o[4].Advanced);
  EXPECT_EQ(o[5].Help, "Maximum number of FTP simultaneous connections, 0 for unlimited");
  EXPECT_TRUE(o[1].Help.starts_with("FTP username, leave blank for current username, "));
}

// A listing line that cannot be read fails the listing, naming the line: a shorter listing would
// make a sync delete the file it left out.
TEST(FtpList, UnreadableLineFailsTheListing) {
  Standin s;
  s.SetHook([](Standin::Session& ss, const std::string& verb, const std::string& arg) {
    if (verb != "LIST" || arg != "odd") return false;
    // The hook plays the whole transfer: it takes the data connection, announces with 150, sends
    // the lines, closes the data connection to mark their end, and confirms with 226 on the
    // control connection. Leaving out a step would test a broken transfer instead of an unreadable
    // line.
    int d = ss.AcceptData();
    ss.Reply("150 here");
    std::string lines = "-rw-r--r-- 1 u g 3 Jan 02 2024 good.txt\r\n?weird entry?\r\n";
    ::send(d, lines.data(), lines.size(), MSG_NOSIGNAL);
    ::close(d);
    ss.Reply("226 done");
    return true;
  });
  fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass));
  ASSERT_FALSE(r.err) << r.err.Message();
  Result<fs::DirEntries> l = r.fs->List(kCtx, "odd");
  ASSERT_FALSE(l.ok());
  // good.txt was readable and came first, yet the caller gets no partial result, just the error.
  EXPECT_EQ(l.error().Message(), "unsupported LIST line: \"?weird entry?\"");
  // The connection stayed in step: the next listing works on it.
  EXPECT_TRUE(r.fs->List(kCtx, "").ok());
  // Still the connection NewFs opened: the bad line did not cost it, since the 226 after it was
  // read.
  EXPECT_EQ(s.connections(), 1);
}

// A name with a line break would smuggle a second command onto the control connection.
TEST(FtpCommands, LineBreaksInNamesAreRefused) {
  Standin s;
  fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass));
  ASSERT_FALSE(r.err) << r.err.Message();
  // A CR LF pair, a lone LF and a NUL. The last name needs its length of 13 spelled out (3
  // letters, the NUL, 9 more characters), or the string would end at the NUL and be the harmless
  // "nul".
  for (const std::string& name : std::vector<std::string>{"evil\r\nDELE keep", "evil\nRMD keep", std::string("nul\0DELE keep", 13)}) {
    Error err = r.fs->Mkdir(kCtx, name);
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("refusing to send a command with a line break"), std::string::npos) << err.Message();
  }
  for (const std::string& line : s.Log()) {
    EXPECT_FALSE(line.starts_with("DELE") || line.starts_with("RMD")) << line;
  }
  // A password with a line break is refused without being shown.
  fs::NewFsResult bad = Make(Settings(s.port(), "bob", "pass\r\nword"));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(),
            "NewFs: ftpConnection Login: ftp: refusing to send a command with a line break or NUL: PASS");
}

// After a server's refusal the connection goes back untested; after anything else it must answer
// NOOP first, and one that does not is dropped.
TEST(FtpPool, ReplyErrorsPoolWithoutNoopOthersProveThemselves) {
  Standin s;
  std::atomic<bool> noop_hangs_up{false};
  s.SetHook([&](Standin::Session& ss, const std::string& verb, const std::string& arg) {
    if (verb == "LIST" && arg == "missing") {
      ::close(ss.AcceptData());
      ss.Reply("550 Failed to change directory.");
      return true;
    }
    if (verb == "LIST" && arg == "garbled") {
      ::close(ss.AcceptData());
      // Without a three-digit code this is no FTP reply at all, so the operation fails with
      // something other than a server's refusal and the connection is under suspicion.
      ss.Reply("this is no reply");
      return true;
    }
    // The hook claims the command but answers nothing and shuts the socket, so a client waiting
    // for the NOOP reply sees the connection end.
    if (verb == "NOOP" && noop_hangs_up) {
      ::shutdown(ss.fd(), SHUT_RDWR);
      return true;
    }
    return false;
  });
  fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass));
  ASSERT_FALSE(r.err) << r.err.Message();

  // The same 550 means two things by operation: no object to NewObject, no directory to List.
  Result<fs::ObjectPtr> o = r.fs->NewObject(kCtx, "missing/file");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), fs::ErrorObjectNotFound());
  Result<fs::DirEntries> l = r.fs->List(kCtx, "missing");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), fs::ErrorDirNotFound());
  // Two refusals in a row, and the connection from NewFs served both: no NOOP was sent, it is back
  // in the pool and nothing was dialled.
  EXPECT_EQ(s.Count("NOOP"), 0);
  EXPECT_EQ(internal::PoolSize(r.fs), 1u);
  EXPECT_EQ(s.connections(), 1);

  l = r.fs->List(kCtx, "garbled");
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().Message().find("invalid reply"), std::string::npos) << l.error().Message();
  EXPECT_EQ(s.Count("NOOP"), 1);
  EXPECT_EQ(internal::PoolSize(r.fs), 1u);

  noop_hangs_up = true;
  LogCapture logs;
  l = r.fs->List(kCtx, "garbled");
  ASSERT_FALSE(l.ok());
  // The second NOOP is the one that hangs up; the pool then falls from 1 to 0.
  EXPECT_EQ(s.Count("NOOP"), 2);
  EXPECT_EQ(internal::PoolSize(r.fs), 0u);
  EXPECT_TRUE(logs.Has("Connection failed, closing: "));
  // The next operation dials anew.
  noop_hangs_up = false;
  EXPECT_TRUE(r.fs->List(kCtx, "").ok());
  EXPECT_EQ(s.connections(), 2);
}

// A connection the server ended while it sat in the pool is dropped, not handed to an operation.
TEST(FtpPool, IdleConnectionsClosedByTheServerAreDropped) {
  Standin s;
  fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass));
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(internal::PoolSize(r.fs), 1u);
  s.DropSessions();
  // Once the close has arrived, the next operation works on a new connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The listing has to succeed at the first try; the ended connection must not show through as an
  // error of the operation.
  Result<fs::DirEntries> l = r.fs->List(kCtx, "");
  EXPECT_TRUE(l.ok()) << l.error().Message();
  // One connection from NewFs and one dialled for the listing. A count of 1 would mean the dead
  // one had been used.
  EXPECT_EQ(s.connections(), 2);
}

// With --timeout at 2 s and a server that answers after 3 s, List gives up first while its
// connection, good for 4 s, is still busy. The transfer then ends normally in the background, and
// the connection has to reach the pool after the caller has gone.
TEST(FtpList, OutlivesTimeoutAndHandsTheConnectionBackLate) {
  Standin s;
  s.SetHook([&](Standin::Session& ss, const std::string& verb, const std::string& arg) {
    if (verb != "LIST" || arg != "slow") return false;
    int d = ss.AcceptData();
    // Later than --timeout, sooner than the connection's own limit of twice that.
    s.Sleep(std::chrono::milliseconds(3000));
    ss.Reply("150 at last");
    std::string line = "-rw-r--r-- 1 u g 3 Jan 02 2024 late.txt\r\n";
    ::send(d, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(d);
    ss.Reply("226 done");
    return true;
  });
  const auto saved = fs::GetConfig()->Timeout;
  // Set before the remote is made, so that its connection gets the limit derived from 2 s as well.
  fs::EditConfig()->Timeout = std::chrono::seconds(2);
  fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass));
  ASSERT_FALSE(r.err) << r.err.Message();
  LogCapture logs;
  Result<fs::DirEntries> l = r.fs->List(kCtx, "slow");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "Timeout when waiting for List");
  EXPECT_TRUE(logs.Has("Timeout when waiting for List"));
  // At this moment the listing still occupies the connection, so it can be neither idle nor handed
  // to another operation.
  EXPECT_EQ(internal::PoolSize(r.fs), 0u);
  EXPECT_TRUE(WaitFor([&] { return internal::PoolSize(r.fs) == 1; })) << "the connection came back";
  // The late listing ended with a proper 226, so there was nothing to test for.
  EXPECT_EQ(s.Count("NOOP"), 0);
  fs::EditConfig()->Timeout = saved;
}

// How Close of a read stream ends, by what the server answers and whether the reader read to the
// end.
TEST(FtpOpen, CloseJudgesTheFinalReply) {
  Standin s;
  const std::string small(1000, 's');
  // 16 MiB, meant to be far more than the sockets buffer, so the server is still in its send when
  // a reader stops early. MSG_NOSIGNAL below turns the broken pipe into a failed send instead of a
  // signal.
  const std::string big(16 << 20, 'b');
  s.files["end226"] = s.files["end426"] = s.files["endnone"] = small;
  s.files["half426"] = s.files["halfnone"] = big;
  s.SetHook([&](Standin::Session& ss, const std::string& verb, const std::string& arg) {
    if (verb != "RETR" || arg == "end226") return false;
    int d = ss.AcceptData();
    ss.Reply("150 sending");
    const std::string& content = s.files[arg];
    ::send(d, content.data(), content.size(), MSG_NOSIGNAL);
    ::close(d);
    if (arg.ends_with("426")) {
      ss.Reply("426 Failure writing network stream.");
    } else {
      // Ten times the Close timeout of 3 s set below, so Close runs out of patience long before
      // this ends.
      s.Sleep(std::chrono::seconds(30));  // no final reply
    }
    return true;
  });
  internal::SetCloseTimeout(std::chrono::seconds(3));
  struct Case {
    std::string name;
    bool read_all;
    std::string want_err;  // empty: success
    // Whether the connection is idle in the pool after Close. A 426 drops it although it is a
    // server reply, unlike the 550 of a listing, which goes back to the pool.
    bool pooled;
  };
  const Case cases[] = {
      {"end226", true, "", true},
      // A cut transfer read to its end is never a whole file.
      {"end426", true, "426 Failure writing network stream.", false},
      {"endnone", true, "Timeout when waiting for connection Close", false},
      // Stopped early: the server's complaint is expected.
      {"half426", false, "", false},
      {"halfnone", false, "", false},
  };
  auto settings = Settings(s.port(), "bob", kPass);
  settings["concurrency"] = "1";
  fs::NewFsResult r = Make(settings);
  ASSERT_FALSE(r.err) << r.err.Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<fs::ObjectPtr> o = r.fs->NewObject(kCtx, c.name);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    size_t before = internal::PoolSize(r.fs);
    // The lookup has handed its connection back by now, so the pool size after Close tells about
    // the stream's connection alone.
    ASSERT_EQ(before, 1u);
    Result<fs::ReadCloserPtr> rc = (*o)->Open(kCtx, {});
    ASSERT_TRUE(rc.ok()) << rc.error().Message();
    std::vector<std::byte> buf(64 * 1024);
    size_t got = 0;
    for (;;) {
      io::IoResult res = (*rc)->Read(buf);
      got += res.n;
      // The end of the file also arrives as an error, which stops the reads of the 1000-byte
      // files. The others stop at 100000 bytes or just above: with 65536 at most per read, no more
      // than 165535 of the 16777216.
      if (res.err || (!c.read_all && got >= 100000)) break;
    }
    if (c.read_all) {
      EXPECT_EQ(got, small.size());
    }
    LogCapture logs;
    Error err = (*rc)->Close();
    EXPECT_EQ(err.Message(), c.want_err);
    if (c.name.ends_with("none")) {
      EXPECT_TRUE(logs.Has("Timeout when waiting for connection Close"));
    }
    EXPECT_EQ(internal::PoolSize(r.fs), c.pooled ? 1u : 0u);
    // With concurrency 1 the token came back in every case, or this would wait for ever.
    if (!c.pooled) {
      // This dials anew, so the next case starts with a usable connection again.
      ASSERT_TRUE(r.fs->List(kCtx, "").ok());
    }
  }
  internal::SetCloseTimeout(std::chrono::seconds(60));
}

// How an update of an existing file ends at the server's last steps: nothing but a clean store and
// rename replaces the old file, and what a failure leaves is the old file alone.
TEST(FtpUpdate, OldFileStaysUntilTheNewOneIsWhole) {
  const std::string old_content(2000, 'o'), new_content(500, 'n');
  // Which RNTO commands the server turns down: none; those onto a name that exists; those that
  // bring the new content to keep.bin; those onto keep.bin whatever the content; or the lot.
  enum class Rnto { kRenames, kRefusedOverAFile, kRefusedForTheNewFile, kRefusedOntoTheName, kRefused };
  // The defaults describe a server that does everything right, so a case names just what goes
  // wrong in it and what has to be there afterwards.
  struct Case {
    const char* name;
    std::string stor_reply = "226 stored";
    // Applied to the SIZE replies: 500 stored bytes with a delta of -1 are reported as 499, which
    // looks like a short store although STOR was confirmed.
    int size_delta = 0;  // added to the size SIZE reports
    bool rnfr_refused = false;
    Rnto rnto = Rnto::kRenames;
    std::string want_err;  // a part of the error; empty: success
    std::string want_at_name;  // the content at keep.bin afterwards; empty: no file there
    bool temp_left = false;
    bool aside_left = false;  // the old content left under a temporary name
  } cases[] = {
      {.name = "clean", .want_at_name = new_content},
      {.name = "final reply refused", .stor_reply = "451 Local error in processing.",
       .want_err = "update stor: 451 Local error in processing.", .want_at_name = old_content},
      {.name = "server stored fewer bytes", .size_delta = -1,
       .want_err = "update stor: the server stored 499 bytes of 500", .want_at_name = old_content},
      // The old file moves aside, the new one takes its place, the old one goes.
      {.name = "rename over a file refused", .rnto = Rnto::kRefusedOverAFile, .want_at_name = new_content},
      // Nothing renames: nothing is deleted.
      {.name = "every rename refused", .rnto = Rnto::kRefused, .want_err = "update rename: 553 Rename failed.",
       .want_at_name = old_content},
      // The old file moved aside comes back when the new one cannot take its place.
      {.name = "the new file refused the name", .rnto = Rnto::kRefusedForTheNewFile,
       .want_err = "update rename: 553 Rename failed.", .want_at_name = old_content},
      // Neither can take the name: both contents stay, each under a name the error gives.
      {.name = "no file may take the name", .rnto = Rnto::kRefusedOntoTheName,
       .want_err = "the new content is kept in", .temp_left = true, .aside_left = true},
      // No RNFR, no delete of the file.
      {.name = "rename source refused", .rnfr_refused = true, .want_err = "update rename: 550 RNFR refused.",
       .want_at_name = old_content},
  };
  // A failed upload waits this long before its temporary file is removed; the default of 1 s would
  // be paid in several cases.
  internal::SetRemoveDelay(std::chrono::milliseconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook's changes reach the test thread only through the sockets, which the thread checker
    // does not see: a lock of their own orders them. Both outlive the stand-in's sessions.
    std::mutex files_mu;
    std::string from;
    Standin s;
    s.files["keep.bin"] = old_content;
    s.SetHook([&](Standin::Session& ss, const std::string& verb, const std::string& arg) {
      std::lock_guard lock(files_mu);
      if (verb == "FEAT") {
        // SIZE has to be offered, or the backend would not compare the stored size at all. MLST is
        // left out, so listings are asked for with LIST.
        ss.Reply("211-Features:\r\n EPSV\r\n SIZE\r\n211 End");
      } else if (verb == "STOR") {
        int d = ss.AcceptData();
        ss.Reply("150 go ahead");
        std::string got;
        char buf[65536];
        // A return of 0 is the client closing the data connection, which in FTP marks the end of
        // the upload.
        for (ssize_t n; (n = ::recv(d, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        ::close(d);
        s.files[arg] = got;  // kept even when refused, as servers do
        ss.Reply(c.stor_reply);
      } else if (verb == "SIZE") {
        auto it = s.files.find(arg);
        ss.Reply(it == s.files.end() ? "550 no such file"
                                     : "213 " + std::to_string(static_cast<int>(it->second.size()) + c.size_delta));
      } else if (verb == "RNFR") {
        // RNFR and RNTO are two commands, so the source name has to be kept for the second. 350
        // tells the client to go on; after a 550 there is nothing to rename.
        from = arg;
        ss.Reply(c.rnfr_refused || !s.files.contains(arg) ? "550 RNFR refused." : "350 ready");
      } else if (verb == "RNTO") {
        // With kRefusedOverAFile the rename onto keep.bin fails, keep.bin can still go to a free
        // name, and the repeated rename then succeeds. With kRefusedForTheNewFile the repeat fails
        // too, but the old content may return. With kRefusedOntoTheName even that fails, leaving
        // two files under temporary names.
        const bool refused = c.rnto == Rnto::kRefused ||
                             (c.rnto == Rnto::kRefusedOverAFile && s.files.contains(arg)) ||
                             (c.rnto == Rnto::kRefusedForTheNewFile && arg == "keep.bin" && s.files[from] == new_content) ||
                             (c.rnto == Rnto::kRefusedOntoTheName && arg == "keep.bin");
        if (refused) {
          ss.Reply("553 Rename failed.");
        } else {
          s.files[arg] = s.files[from];
          s.files.erase(from);
          ss.Reply("250 renamed");
        }
      } else if (verb == "DELE") {
        ss.Reply(s.files.erase(arg) == 1 ? "250 deleted" : "550 no such file");
      } else {
        return false;
      }
      return true;
    });
    fs::NewFsResult r = Make(Settings(s.port(), "bob", kPass));
    ASSERT_FALSE(r.err) << r.err.Message();
    Result<fs::ObjectPtr> o = r.fs->NewObject(kCtx, "keep.bin");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    io::StringReader in(new_content);
    auto info = object::NewStaticObjectInfo("keep.bin", Time::Now(), 500, true, std::nullopt, nullptr);
    Error err = (*o)->Update(kCtx, in, info, {});
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ((*o)->Size(), 500);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.want_err), std::string::npos) << err.Message();
      // After a failure the object goes on describing the old file, also in the case that leaves
      // its content under another name.
      EXPECT_EQ((*o)->Size(), 2000);
    }
    // Taken only now that Update has returned: held during the call, it would block the hook in
    // the middle of a command, and Update would wait for a reply that cannot come.
    std::lock_guard lock(files_mu);
    if (c.want_at_name.empty()) {
      EXPECT_FALSE(s.files.contains("keep.bin"));
    } else {
      EXPECT_EQ(s.files["keep.bin"], c.want_at_name);
    }
    // Leftovers are told apart by content: new content under a temporary name is the upload, old
    // content is the file that was moved aside.
    std::vector<std::string> temps, asides;
    for (const auto& [name, content] : s.files) {
      if (name == "keep.bin") continue;
      EXPECT_TRUE(fspath::IsTempName(name)) << name;
      EXPECT_TRUE(content == new_content || content == old_content) << name;
      (content == new_content ? temps : asides).push_back(name);
    }
    EXPECT_EQ(temps.size(), c.temp_left ? 1u : 0u);
    EXPECT_EQ(asides.size(), c.aside_left ? 1u : 0u);
    // The error has to name these files, since nothing else tells a user where the content went.
    for (const auto& name : temps) EXPECT_NE(err.Message().find(name), std::string::npos) << err.Message();
    for (const auto& name : asides) EXPECT_NE(err.Message().find(name), std::string::npos) << err.Message();
    // The file is never deleted at its name: an old one goes only once moved aside.
    EXPECT_EQ(s.Count("DELE keep.bin"), 0);
    // The new content must not be written straight to the name, even in the cases that end well:
    // an upload broken off there would have destroyed the old file.
    for (const std::string& line : s.Log()) EXPECT_NE(line, "STOR keep.bin");
  }
  internal::SetRemoveDelay(std::chrono::seconds(1));
}

// ---- Against real servers ----

// A server process with its served directory, started once per test process.
struct Peer {
  // root is the directory being served; work holds the server's own things, such as its log and
  // certificates. Members are destroyed in reverse order, so the server goes before the
  // directories it uses.
  TempDir root, work;
  Server server;
  // Stays false when the server could not be started; look at it before using the rest.
  bool ok = false;
  std::string user, pass;
  bool tls = false;
  std::string base;  // the writable folder below the login directory ("" for the login directory)
  testing::TestCerts certs;
};

Peer& Vsftpd() {
  // Started once per test process; stopped by pid when the process ends.
  static Peer p;
  // A static initialiser runs once, even with several threads calling, so the first caller starts
  // the server and later ones just get the peer. A failed start is not tried again.
  static const bool started = [] {
    p.user = "anonymous";
    p.pass = "x";
    p.base = "pub/";
    p.ok = testing::StartVsftpd(p.server, p.root.path(), p.work.path());
    return true;
  }();
  (void)started;
  return p;
}

Peer& VsftpdTLS() {
  // Started once per test process; stopped by pid when the process ends.
  static Peer p;
  static const bool started = [] {
    p.user = "anonymous";
    p.pass = "x";
    p.base = "pub/";
    p.tls = true;
    // The certificates have to exist before the server is started with them; if making them fails,
    // the server is not started and ok is false.
    p.ok = testing::MakeCerts(p.work.path(), p.certs) &&
           testing::StartVsftpd(p.server, p.root.path(), p.work.path(), &p.certs);
    return true;
  }();
  (void)started;
  return p;
}

Peer& Pyftpd() {
  // Started once per test process; stopped by pid when the process ends.
  static Peer p;
  static const bool started = [] {
    p.user = "zx";
    p.pass = "zxpass";
    // base stays empty, so the tests' directories go right below the login directory here.
    p.ok = testing::StartPyftpd(p.server, p.root.path(), p.work.path());
    return true;
  }();
  (void)started;
  return p;
}

std::map<std::string, std::string> PeerSettings(const Peer& p) {
  auto s = Settings(p.server.port(), p.user, p.pass);
  // Left out for a plain server, where the option's default of false applies.
  if (p.tls) s["tls"] = "true";
  return s;
}

int root_counter = 0;
// Process id and a counter, for example t4711-1 and then t4711-2. The servers outlive the single
// tests, so a fixed name would show one test the files of another.
std::string NewRootName() { return "t" + std::to_string(::getpid()) + "-" + std::to_string(++root_counter); }

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; in a
// helper it would leave just the helper. The do-while makes it one statement that takes a
// semicolon.
#define REQUIRE_PEER(p)                                                 \
  do {                                                                  \
    if (!(p).ok) GTEST_SKIP() << "FTP server not available here";       \
  } while (0)

class PeerTest : public ::testing::Test {
 protected:
  // Makes f_ in a new root on the peer. The CA has to be configured before Make, because NewFs
  // already connects and checks the certificate. peer_ is set first, so TearDown can undo that
  // whatever happens afterwards.
  void SetUpPeer(Peer& p, const std::string& concurrency = "") {
    peer_ = &p;
    if (p.tls) fs::EditConfig()->CaCert = p.certs.ca;
    auto settings = PeerSettings(p);
    if (!concurrency.empty()) settings["concurrency"] = concurrency;
    root_ = p.base + NewRootName();
    fs::NewFsResult r = Make(settings, root_);
    ASSERT_FALSE(r.err) << r.err.Message();
    f_ = r.fs;
  }
  void TearDown() override {
    // Also runs for a test that was skipped before SetUpPeer, when peer_ is still null.
    if (peer_ != nullptr && peer_->tls) fs::EditConfig()->CaCert = "";
  }
  // Where the server keeps a remote path on the local disk, so a test can check or change files
  // without going through the backend.
  std::string DiskPath(const std::string& remote) const { return peer_->root.path() + "/" + root_ + "/" + remote; }

  Peer* peer_ = nullptr;
  std::string root_;
  fs::FsPtr f_;
};

TEST_F(PeerTest, ConcurrencyTwoMakesTheThirdWait) {
  REQUIRE_PEER(Vsftpd());
  SetUpPeer(Vsftpd(), "2");
  fs::ObjectPtr a = PutBytes(f_, "a", "aaaa"), b = PutBytes(f_, "b", "bbbb");
  ASSERT_TRUE(a && b);
  // Both puts have returned their connections by now; the two streams take them again and use up
  // the limit of 2.
  Result<fs::ReadCloserPtr> ra = a->Open(kCtx, {}), rb = b->Open(kCtx, {});
  ASSERT_TRUE(ra.ok() && rb.ok());
  std::atomic<bool> listed{false};
  std::thread third([&] {
    EXPECT_TRUE(f_->List(kCtx, "").ok());
    listed = true;
  });
  // Time enough for the listing to finish if it were not held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A check that goes on, not an ASSERT: returning here would destroy a thread that was not
  // joined, which ends the process.
  EXPECT_FALSE(listed) << "a third connection was handed out";
  // Closing one stream frees a token, and that lets the waiting listing through. Until join
  // returns, listed may still be false.
  EXPECT_FALSE((*ra)->Close());
  third.join();
  EXPECT_TRUE(listed);
  EXPECT_FALSE((*rb)->Close());

  // A failed store closes its connection and frees its token: two of them, then more work.
  internal::SetRemoveDelay(std::chrono::milliseconds(50));
  // One more round than the limit of 2: if failed stores kept their tokens, the third Put would
  // wait for ever.
  for (int i = 0; i < 3; ++i) {
    testutil::FailingReader in(1000, errors::New("source broke"));
    auto info = object::NewStaticObjectInfo("broken", Time::Now(), -1, true, std::nullopt, nullptr);
    EXPECT_FALSE(f_->Put(kCtx, in, info, {}).ok());
  }
  internal::SetRemoveDelay(std::chrono::seconds(1));
  EXPECT_TRUE(f_->List(kCtx, "").ok());
}

TEST_F(PeerTest, ReadsRangesAndStopsHalfway) {
  REQUIRE_PEER(Vsftpd());
  SetUpPeer(Vsftpd());
  std::string content;
  // Counting numbers ("0,1,2,…") up to at least 8 MiB, so that a read from a wrong offset gives
  // different text, which a repeated pattern could hide.
  for (int i = 0; content.size() < (8u << 20); ++i) content += std::to_string(i) + ",";
  fs::ObjectPtr o = PutBytes(f_, "big.bin", content);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Size(), static_cast<int64_t>(content.size()));
  // Both ends of a range are included: 10 to 19 are 10 bytes, the same as substr(10, 10).
  EXPECT_EQ(conformance::ReadObject(kCtx, o, {std::make_shared<fs::RangeOption>(10, 19)}), content.substr(10, 10));
  EXPECT_EQ(conformance::ReadObject(kCtx, o, {std::make_shared<fs::SeekOption>(5)}), content.substr(5));
  EXPECT_EQ(conformance::ReadObject(kCtx, o), content);

  size_t pooled = internal::PoolSize(f_);
  Result<fs::ReadCloserPtr> rc = o->Open(kCtx, {});
  ASSERT_TRUE(rc.ok());
  std::vector<std::byte> buf(64 * 1024);
  // One read of at most 64 KiB from more than 8 MiB, so the stream is closed far from its end.
  ASSERT_FALSE((*rc)->Read(buf).err);
  EXPECT_FALSE((*rc)->Close()) << "closing before the end is no failure";
  // The server's answer to the cut transfer sent that connection away.
  EXPECT_EQ(internal::PoolSize(f_), pooled - 1);
  // A start of -1 makes the second number a count from the end: the last 3 bytes.
  EXPECT_EQ(conformance::ReadObject(kCtx, o, {std::make_shared<fs::RangeOption>(-1, 3)}),
            content.substr(content.size() - 3));
}

TEST_F(PeerTest, StoreThatFailsHalfwayLeavesNothing) {
  REQUIRE_PEER(Vsftpd());
  SetUpPeer(Vsftpd());
  ASSERT_FALSE(f_->Mkdir(kCtx, ""));
  // 3 MiB go out before the source fails, so the server has a partial file that needs removing.
  testutil::FailingReader in(3 << 20, errors::New("source broke"));
  auto info = object::NewStaticObjectInfo("part.bin", Time::Now(), -1, true, std::nullopt, nullptr);
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  Result<fs::ObjectPtr> o = f_->Put(kCtx, in, info, {});
  ASSERT_FALSE(o.ok());
  // The removal delay is not shortened here, and its default of 1 s has to show in the time Put
  // takes. This relies on other tests setting the delay back.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(o.error().Message(), "update stor: source broke");
  EXPECT_TRUE(logs.Has("Removed after failed upload: source broke"));
  // Looked up on disk as well as through the backend, since a listing alone could be hiding the
  // rest of the file.
  EXPECT_FALSE(std::filesystem::exists(DiskPath("part.bin")));
  EXPECT_EQ(f_->NewObject(kCtx, "part.bin").error(), fs::ErrorObjectNotFound());
}

TEST_F(PeerTest, DirectoriesAndRefusals) {
  REQUIRE_PEER(Vsftpd());
  SetUpPeer(Vsftpd());
  ASSERT_FALSE(f_->Mkdir(kCtx, "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(DiskPath("a/b/c")));
  std::string log_before = testing::ReadFile(Vsftpd().work.path() + "/vsftpd.log");
  ASSERT_FALSE(f_->Mkdir(kCtx, "a/b/c"));
  std::string log_after = testing::ReadFile(Vsftpd().work.path() + "/vsftpd.log");
  // Cutting off the earlier log leaves what the second Mkdir caused; the first one's own MKD
  // entries lie before that point.
  EXPECT_EQ(log_after.substr(log_before.size()).find("MKD"), std::string::npos) << "an existing directory is not made";

  ASSERT_NE(PutBytes(f_, "a/file", "x"), nullptr);
  EXPECT_EQ(f_->Mkdir(kCtx, "a/file"), fs::ErrorIsFile());
  EXPECT_EQ(f_->NewObject(kCtx, "a/b").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f_->List(kCtx, "nowhere").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(f_->Rmdir(kCtx, "nowhere"), fs::ErrorDirNotFound());

  // Links are objects; "." and ".." never appear (vsftpd is told to show dot files).
  std::filesystem::create_symlink("file", DiskPath("a/link"));
  Result<fs::DirEntries> l = f_->List(kCtx, "a");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Names are relative to the remote's root, not to the listed directory, with d for a directory
  // and o for an object.
  EXPECT_EQ(conformance::EntryNames(*l), (std::vector<std::string>{"d a/b", "o a/file", "o a/link"}));

  auto* dm = dynamic_cast<fs::DirMover*>(f_.get());
  ASSERT_NE(dm, nullptr);
  // The target is checked first: a directory in the way and a file in the way give different
  // errors, and neither is renamed over.
  EXPECT_EQ(dm->DirMove(kCtx, f_, "a/b", "a"), fs::ErrorDirExists());
  EXPECT_EQ(dm->DirMove(kCtx, f_, "a/b", "a/file"), fs::ErrorIsFile());

  // A file the server refuses to delete: its reply, unchanged.
  ASSERT_NE(PutBytes(f_, "locked/keep", "k"), nullptr);
  // Looked up while the directory still has its normal permissions, so that just the delete meets
  // the refusal.
  Result<fs::ObjectPtr> keep = f_->NewObject(kCtx, "locked/keep");
  ASSERT_TRUE(keep.ok());
  ::chmod(DiskPath("locked").c_str(), 0555);
  // Deleting a file takes write permission on its directory, which 0555 has just removed. It is
  // given back right after, so the test directory can be cleaned up.
  Error err = (*keep)->Remove(kCtx);
  ::chmod(DiskPath("locked").c_str(), 0777);
  EXPECT_TRUE(::zorvex::ftp::IsReplyCode(err, 550)) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(DiskPath("locked/keep")));

  EXPECT_FALSE((*keep)->SetModTime(kCtx, Time::Unix(1)));
  EXPECT_FALSE((*keep)->Hash(kCtx, hash::MD5).ok());
}

// Each client reads back what the other wrote.
void CrossCheck(Peer& p, fs::FsPtr f, const std::string& root) {
  std::string content(300000, '\0');
  // Runs through the values 0 to 250, since 7 and 251 share no factor, and so includes NUL, CR and
  // LF. A transfer in text mode, which converts line ends, would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  TempDir local;
  // The space in the name makes both clients handle it as part of one path.
  ASSERT_NE(PutBytes(f, "ours/file one.bin", content), nullptr);
  std::string out;
  std::string scheme = p.tls ? "ftps" : "ftp";
  ASSERT_EQ(Lftp(p.server.port(), p.user, p.pass,
                 "get \"" + root + "/ours/file one.bin\" -o " + local.path() + "/got.bin", &out, scheme),
            0)
      << out;
  EXPECT_EQ(testing::ReadFile(local.path() + "/got.bin"), content);

  // 299000 bytes instead of 300000, so this file cannot be mistaken for the one sent the other
  // way.
  testing::WriteFile(local.path() + "/theirs.bin", content.substr(1000));
  ASSERT_EQ(Lftp(p.server.port(), p.user, p.pass,
                 "mkdir -p " + root + "/theirs; put " + local.path() + "/theirs.bin -o " + root + "/theirs/t.bin", &out,
                 scheme),
            0)
      << out;
  Result<fs::ObjectPtr> o = f->NewObject(kCtx, "theirs/t.bin");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), static_cast<int64_t>(content.size() - 1000));
  EXPECT_EQ(conformance::ReadObject(kCtx, *o), content.substr(1000));
}

TEST_F(PeerTest, CrossCheckWithLftpOnVsftpd) {
  REQUIRE_PEER(Vsftpd());
  SetUpPeer(Vsftpd());
  CrossCheck(*peer_, f_, root_);
}

TEST_F(PeerTest, CrossCheckWithLftpOnPyftpd) {
  REQUIRE_PEER(Pyftpd());
  SetUpPeer(Pyftpd());
  CrossCheck(*peer_, f_, root_);
}

TEST_F(PeerTest, CrossCheckWithLftpOverTLS) {
  REQUIRE_PEER(VsftpdTLS());
  SetUpPeer(VsftpdTLS());
  // SetUpPeer has configured the test CA, so this connection passed the certificate check instead
  // of skipping it.
  EXPECT_TRUE(f_->String().starts_with("ftps://127.0.0.1:")) << f_->String();
  CrossCheck(*peer_, f_, root_);
}

// On each server: a failed update leaves the old file and nothing beside it; a whole one replaces
// content and size, and the object then describes the file.
TEST(FtpPeers, UpdateReplacesOnlyAWholeFile) {
  struct Case {
    const char* name;
    Peer& (*peer)();
  } cases[] = {{"vsftpd", Vsftpd}, {"pyftpdlib", Pyftpd}};
  internal::SetRemoveDelay(std::chrono::milliseconds(50));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer& p = c.peer();
    if (!p.ok) {
      // A failure and not a skip: GTEST_SKIP would leave the whole test, and the other server
      // would go untried.
      ADD_FAILURE() << c.name << " not available here";
      continue;
    }
    const std::string root = p.base + NewRootName();
    fs::NewFsResult r = Make(PeerSettings(p), root);
    ASSERT_FALSE(r.err) << r.err.Message();
    const std::string old_content(2000, 'o'), new_content(500, 'n');
    fs::ObjectPtr o = PutBytes(r.fs, "keep.bin", old_content);
    ASSERT_NE(o, nullptr);
    // Reads the directory on disk, so a leftover under a temporary name is seen whatever the
    // backend's own listing would show.
    auto on_disk = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(p.root.path() + "/" + root)) {
        names.push_back(e.path().filename().string());
      }
      return names;
    };
    auto info = object::NewStaticObjectInfo("keep.bin", Time::Now(), 500, true, std::nullopt, nullptr);

    // Breaks off after 100 of the 500 bytes that info declares.
    testutil::FailingReader failing(100, errors::New("source broke"));
    EXPECT_TRUE(o->Update(kCtx, failing, info, {}));
    EXPECT_EQ(on_disk(), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(testing::ReadFile(p.root.path() + "/" + root + "/keep.bin"), old_content);
    EXPECT_EQ(o->Size(), 2000);

    io::StringReader whole(new_content);
    ASSERT_FALSE(o->Update(kCtx, whole, info, {}));
    EXPECT_EQ(on_disk(), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(o->Size(), 500);
    Result<fs::ObjectPtr> found = r.fs->NewObject(kCtx, "keep.bin");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ((*found)->Size(), 500);
    // The object updated in place has to agree with a fresh lookup in time as well as size, so it
    // cannot keep the values from before the upload.
    EXPECT_EQ(o->ModTime(kCtx), (*found)->ModTime(kCtx));
    EXPECT_EQ(conformance::ReadObject(kCtx, o), new_content);
  }
  internal::SetRemoveDelay(std::chrono::seconds(1));
}

// Directories whose names start with "-" are listed as directories, never read as LIST options
// ("-la" would list the login directory, "-R x" recurse it); the remote may also stand in one. Where
// FEAT offers MLST the listing comes from MLSD, so an old file keeps its time of day.
TEST(FtpPeers, DashNamesAndListingTimes) {
  constexpr int64_t kOld = 1565442245;  // 2019-08-10 13:04:05 UTC: LIST shows only the day
  struct Case {
    const char* name;
    Peer& (*peer)();
    bool mlsd;
  } cases[] = {{"vsftpd", Vsftpd, false}, {"pyftpdlib", Pyftpd, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer& p = c.peer();
    if (!p.ok) {
      ADD_FAILURE() << c.name << " not available here";
      continue;
    }
    const std::string top = p.root.path();
    for (const char* name : {"-la/f.txt", "-la/-la/h.txt", "-R x/g.txt"}) {
      // The content is the file's own path, so a read shows which file was really fetched.
      testing::WriteFile(top + "/" + name, name);
      // Access and modification time; the second is the one listings report.
      timespec ts[2] = {{kOld, 0}, {kOld, 0}};
      ::utimensat(AT_FDCWD, (top + "/" + name).c_str(), ts, 0);
    }
    // Lets the server's user, who need not own these directories, enter and list them.
    for (const char* d : {"-la", "-la/-la", "-R x"}) ::chmod((top + "/" + d).c_str(), 0755);
    fs::NewFsResult r = Make(PeerSettings(p));
    ASSERT_FALSE(r.err) << r.err.Message();
    struct Listing {
      const char* dir;
      std::vector<std::string> want;
    } listings[] = {{"-la", {"d -la/-la", "o -la/f.txt"}}, {"-la/-la", {"o -la/-la/h.txt"}}, {"-R x", {"o -R x/g.txt"}}};
    for (const Listing& l : listings) {
      Result<fs::DirEntries> got = r.fs->List(kCtx, l.dir);
      ASSERT_TRUE(got.ok()) << l.dir << ": " << got.error().Message();
      EXPECT_EQ(conformance::EntryNames(*got), l.want) << l.dir;
    }
    Result<fs::ObjectPtr> o = r.fs->NewObject(kCtx, "-la/-la/h.txt");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(conformance::ReadObject(kCtx, *o), "-la/-la/h.txt");
    // Not checked without MLSD, where a file this old is listed with its day alone and 13:04:05 is
    // lost.
    if (c.mlsd) {
      EXPECT_EQ((*o)->ModTime(kCtx).UnixSec(), kOld);
    }

    // With the root inside "-la", names are relative to it: what was -la/f.txt above is now f.txt.
    fs::NewFsResult in_dash = Make(PeerSettings(p), "-la");
    ASSERT_FALSE(in_dash.err) << in_dash.err.Message();
    Result<fs::DirEntries> got = in_dash.fs->List(kCtx, "");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(conformance::EntryNames(*got), (std::vector<std::string>{"d -la", "o f.txt"}));
  }
}

// A rename happens on the destination's server: a file of another server is never renamed there.
TEST(FtpMove, OnlyOnTheSameServer) {
  REQUIRE_PEER(Vsftpd());
  REQUIRE_PEER(Pyftpd());
  fs::NewFsResult a = Make(PeerSettings(Vsftpd()), "pub/" + NewRootName());
  fs::NewFsResult b = Make(PeerSettings(Pyftpd()), NewRootName());
  ASSERT_FALSE(a.err || b.err);
  fs::ObjectPtr o = PutBytes(b.fs, "f.txt", "other server");
  ASSERT_NE(o, nullptr);
  auto* mover = dynamic_cast<fs::Mover*>(a.fs.get());
  ASSERT_NE(mover, nullptr);
  // The remote that would do the rename is a, while the object belongs to b. The error must be
  // ErrorCantMove, which tells the caller to copy instead, and not a failed rename on the wrong
  // server.
  Result<fs::ObjectPtr> moved = mover->Move(kCtx, o, "f.txt");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), fs::ErrorCantMove());
  EXPECT_EQ(dynamic_cast<fs::DirMover*>(a.fs.get())->DirMove(kCtx, b.fs, "", "moved"), fs::ErrorCantDirMove());
  // The refused moves have left the source in place.
  EXPECT_EQ(conformance::ReadObject(kCtx, o), "other server");
}

TEST(FtpTLS, CertificateChecks) {
  Peer& p = VsftpdTLS();
  REQUIRE_PEER(p);
  // Not trusted: no remote.
  fs::NewFsResult r = Make(PeerSettings(p));
  EXPECT_EQ(r.fs, nullptr);
  // The settings say nothing about certificates, so the test CA is unknown here. This holds
  // because tests that configure it clear it again.
  EXPECT_TRUE(r.err.Message().starts_with("NewFs: ftpConnection Dial: tls: failed to verify certificate")) << r.err.Message();
  // Told not to check.
  auto settings = PeerSettings(p);
  settings["no_check_certificate"] = "true";
  r = Make(settings);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.fs->List(kCtx, "").ok());
  // Plain FTP against the TLS port fails as well, with no remote.
  settings = PeerSettings(p);
  settings.erase("tls");
  // The whole configuration is kept, since two of its settings change below.
  const auto saved = *fs::GetConfig();
  {
    // The edit handle ends with this block, before Make reads the configuration.
    auto edit = fs::EditConfig();
    edit->Timeout = std::chrono::seconds(2);
    edit->ConnectTimeout = std::chrono::seconds(2);
  }
  // A plain client waits for the server's greeting while the server waits for the client to begin
  // the TLS handshake. Neither speaks, so the attempt ends by timeout, shortened above to 2 s.
  EXPECT_EQ(Make(settings).fs, nullptr);
  fs::SetConfig(saved);
}

// ---- The conformance suite on each server ----

class FtpConformance : public conformance::FsConformanceTest {
 protected:
  // The server the suite runs on. The classes below override just this, so set-up, remotes and
  // declaration follow the server they name.
  virtual Peer& peer() { return Vsftpd(); }
  void SetUp() override {
    // A skip during SetUp also keeps the test body from running.
    if (!peer().ok) GTEST_SKIP() << "FTP server not available here";
    if (peer().tls) fs::EditConfig()->CaCert = peer().certs.ca;
    internal::SetRemoveDelay(std::chrono::milliseconds(100));
    // Comes last, so that the CA and the shorter delay are in place for whatever the suite's own
    // set-up does.
    FsConformanceTest::SetUp();
  }
  void TearDown() override {
    internal::SetRemoveDelay(std::chrono::seconds(1));
    fs::EditConfig()->CaCert = "";
  }
  // A new root name on each call, so a remote starts empty although the server is shared.
  Result<fs::FsPtr> NewEmptyRemote() override {
    fs::NewFsResult r = Make(PeerSettings(peer()), peer().base + NewRootName());
    if (r.err) return r.err;
    return r.fs;
  }
  // Tells the suite which optional operations to expect; the values match the features checked in
  // SettingsAndRoots.
  conformance::Declaration Declare() const override {
    // A refused RMD reads as a missing directory (the server's 550 says no more).
    return {.move = true,
            .dir_move = true,
            .put_stream = true,
            .rmdir_not_empty_message = fs::ErrorDirNotFound().Message()};
  }
};
ZORVEX_FS_CONFORMANCE_TESTS(FtpConformance)

class FtpTLSConformance : public FtpConformance {
 protected:
  Peer& peer() override { return VsftpdTLS(); }
};
// GoogleTest ties a test to its fixture class, so the suite has to be instantiated again for each
// derived class.
ZORVEX_FS_CONFORMANCE_TESTS(FtpTLSConformance)

class FtpPyftpdConformance : public FtpConformance {
 protected:
  Peer& peer() override { return Pyftpd(); }
};
ZORVEX_FS_CONFORMANCE_TESTS(FtpPyftpdConformance)

}  // namespace
}  // namespace zorvex::backend::ftp
