/*
 * Runs the FTP server inside the test process and checks it from outside with real clients. A test
 * fills a temporary root, calls Start to listen and serve on a background thread, then runs
 * python3 (ftplib), curl or lftp as child processes against the chosen port. Results are judged by
 * the text the clients print, the files left under the root, and the log lines captured through a
 * print hook. The log is shared between the server's threads and the test, so it sits behind a
 * mutex. Stop has to finish before the hook and the process-wide options are put back, which
 * TearDown takes care of.
 */
#include "cmd/serve/ftp/ftp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "backend/local/local.h"
#include "cmd/serve/proxy/proxyflags/proxyflags.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::cmd::serve::ftp {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, just like an empty file, so tests that
// care about absence use stdfs::exists instead.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream is a temporary that closes at the end of its statement,
// so the bytes are in the file before a client is started.
void WriteFile(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Output (stdout and stderr) and exit status of a shell command.
std::pair<int, std::string> Sh(const std::string& cmd) {
  // The appended redirection binds to the last command of the string: in "cd dir && curl ..." it
  // is curl's stderr that joins the captured output.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  // The pipe is drained to its end before pclose waits for the child; waiting first could hang on
  // a child blocked writing to a full pipe.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A shell ended by a signal gives -1, so it can't be mistaken for exit status 0.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Holds one server at a time, but a test may Stop and Start again with other options; root_ and
// the collected log carry over from one server to the next.
class FTPServe : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::local::Register();
    root_ = tmp_ / "root";
    stdfs::create_directories(root_);
    saved_level_ = fs::GetConfig()->LogLevel;
    // The tests look for INFO lines such as the refused logins, so the level is set here and the
    // saved one restored in TearDown.
    fs::EditConfig()->LogLevel = fs::LogLevelInfo;
    // The hook is called from whichever thread logs, including the server's, while the test may be
    // reading log_; hence the lock. It captures this, so it must be removed before the fixture
    // goes away.
    saved_print_ = fs::SetLogPrint([this](fs::LogLevel, std::string_view text, const std::source_location&) {
      std::lock_guard l(log_mu_);
      log_ += std::string(text) + "\n";
    });
  }
  void TearDown() override {
    // Comes first because a running server could still log through the hook that the next line
    // removes.
    Stop();
    fs::SetLogPrint(saved_print_);
    fs::EditConfig()->LogLevel = saved_level_;
    // These options are process-wide: a leftover AuthProxy would put the next test's server in
    // proxy mode.
    proxy::proxyflags::ProxyFlagsOpt() = proxy::Options{};
  }

  // Serves root_ (none with a proxy) on 127.0.0.1 (or addr_host), a free port and a passive range.
  void Start(Options opt, bool with_fs = true) {
    // Only the default address is swapped for a loopback address with port 0, which lets the
    // system pick a free port. Any other address, such as ":0", passes through unchanged.
    if (opt.ListenAddr == Options{}.ListenAddr) opt.ListenAddr = "127.0.0.1:0";
    std::random_device rd;
    // The range starts between 20000 and 49999 and spans 2000 ports, so it ends at 51999 at most,
    // below the 65535 limit. A remainder of 12345 gives "32345-34345". The random start makes it
    // unlikely that test processes running together share a range.
    const int lo = 20000 + static_cast<int>(rd() % 30000);
    opt.PassivePorts = std::to_string(lo) + "-" + std::to_string(lo + 2000);
    fs::FsPtr f;
    // In proxy mode f stays null, as newServer requires.
    if (with_fs) {
      auto r = backend::local::NewFsFromOptions("local", root_.string(), backend::local::Options{});
      // A failed ASSERT returns from Start only, not from the test that called it; the test is
      // marked failed but runs on.
      ASSERT_FALSE(r.err) << r.err.Message();
      f = r.fs;
    }
    auto s = newServer(f, opt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    // Listening here, before the thread exists, makes the port known and lets clients connect as
    // soon as Start returns; serve then finds the listener ready. An Error converts to true when
    // something failed, hence ASSERT_FALSE.
    ASSERT_FALSE(srv_->listen());
    port_ = srv_->Port();
    thread_ = std::thread([this] { serve_err_ = srv_->serve(); });
  }
  // Does nothing without a server, so a test may call it and TearDown may call it again. The order
  // matters: close makes serve return, join waits for that, and only then can the server the
  // thread was using be destroyed.
  void Stop() {
    if (!srv_) return;
    srv_->close();
    thread_.join();
    srv_.reset();
  }
  // Returns a copy taken under the lock, so the caller can search it while the server goes on
  // logging. Tests that need the lines of a finished session call Stop first.
  std::string Log() {
    std::lock_guard l(log_mu_);
    return log_;
  }

  // Runs a python3 script with PORT set and ftplib imported; its output.
  std::string Py(const std::string& body) {
    // The prelude gives each script two helpers. conn(None) connects without logging in, for tests
    // that send USER and PASS themselves; res returns an error reply as text where ftplib would
    // raise, so refusals can be printed and compared. The body follows at top level and therefore
    // has to start in column one.
    const stdfs::path p = tmp_ / "t.py";
    std::ofstream(p) << "import ftplib, io, socket, sys, time\nPORT = " << port_ << "\n"
                     << "def conn(user='anonymous', pw='x'):\n"
                     << "    f = ftplib.FTP()\n    f.connect('127.0.0.1', PORT, timeout=60)\n"
                     << "    if user is not None: f.login(user, pw)\n    return f\n"
                     << "def res(f, cmd):\n"
                     << "    try: return f.sendcmd(cmd)\n"
                     << "    except ftplib.all_errors as e: return str(e)\n"
                     << body;
    // An uncaught Python exception gives a non-zero exit status, so it fails the test here with
    // the traceback in the message, even when the caller ignores the output.
    auto [rc, out] = Sh("python3 " + p.string());
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  // cmd:fail-exit makes lftp quit at the first failing command, so the one exit status covers the
  // whole script. Local names resolve against tmp_, and the retry and timeout settings keep a
  // stuck transfer from hanging the test. The script is placed within single quotes and so can't
  // contain one itself.
  std::string Lftp(const std::string& user_pass, const std::string& script) {
    auto [rc, out] = Sh("cd " + tmp_.string() + " && lftp -u " + user_pass + " -p " + std::to_string(port_) +
                        " -e 'set ftp:passive-mode true; set net:max-retries 1; set net:timeout 30; "
                        "set cmd:fail-exit true; " + script + "; bye' 127.0.0.1");
    EXPECT_EQ(rc, 0) << script << "\n" << out;
    return out;
  }
  // Logs in as u with password p, so the server must have been started with options that accept
  // them. Relative file names in args are taken from tmp_.
  std::string Curl(const std::string& args) {
    auto [rc, out] = Sh("cd " + tmp_.string() + " && curl -sS --max-time 60 -u u:p " + args);
    EXPECT_EQ(rc, 0) << args << "\n" << out;
    return out;
  }
  // With no path the URL ends in a slash, which curl treats as a request to list the directory.
  std::string URL(const std::string& path = "") { return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + path; }

  testutil::TempDir dir_{"ftpserve"};
  // Initialised from dir_, so it has to be declared after it.
  stdfs::path tmp_ = dir_.path(), root_;
  std::unique_ptr<server> srv_;
  std::thread thread_;
  Error serve_err_;
  int port_ = 0;
  fs::LogLevel saved_level_;
  fs::LogPrintFunc saved_print_;
  std::mutex log_mu_;
  std::string log_;
};

TEST(FTPServeSetup, BadListenAddresses) {
  // The cases are a port that is no number, no colon at all, an IPv6 address without brackets (its
  // last colon is ambiguous), an empty port, and a port above 65535.
  for (const char* a : {"localhost:abc", "nocolon", "::1:21", "localhost:", "localhost:70000"}) {
    auto s = newServer(nullptr, Options{.ListenAddr = a});
    ASSERT_FALSE(s.ok()) << a;
    EXPECT_EQ(s.error().Message(), "Failed to parse host:port") << a;
  }
}

TEST(FTPServeSetup, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"", "0.0.0.0", "::", "192.168.1.2", "example.com"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST_F(FTPServe, LoginsAndTheirLogLines) {
  Start(Options{});
  // An unknown user gets the same 331 as a known one; the refusal comes only after PASS.
  // Connection g fails once in the 'other' line and twice in the loop, which makes the three
  // refusals that end it: a 421, then an empty recv because the server closed the socket.
  std::string out = Py(
      "f = conn(None)\nprint('welcome', f.getwelcome())\n"
      "print('anon', f.login('anonymous', 'whatever'))\n"
      "g = conn(None)\nprint('other', res(g, 'USER bob'), '|', res(g, 'PASS x'))\n"
      "for i in range(2): res(g, 'USER bob'); print('again', res(g, 'PASS x')[:3])\n"
      "print('closed', g.getline()[:3], repr(g.sock.recv(10)))\n");
  EXPECT_NE(out.find("welcome 220 Welcome to Zorvex v1.49.4 FTP Server"), std::string::npos) << out;
  EXPECT_NE(out.find("anon 230"), std::string::npos) << out;
  EXPECT_NE(out.find("other 331 User name ok, password required | 530"), std::string::npos) << out;
  // The third refused password ends the connection.
  EXPECT_NE(out.find("again 530\nagain 530\nclosed 421 b''"), std::string::npos) << out;
  Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("> PASS ****"), std::string::npos) << log;
  EXPECT_NE(log.find("> USER bob"), std::string::npos) << log;
  EXPECT_NE(log.find("login failed: bad credentials"), std::string::npos) << log;
  // This password was accepted, and still must not show in the log.
  EXPECT_EQ(log.find("whatever"), std::string::npos) << log;

  // The second server runs in the same fixture, so log_ now holds the lines of both runs.
  Start(Options{.BasicUser = "u", .BasicPass = "secret"});
  out = Py(
      "for u, p in [('u', 'secret'), ('u', 'Secret'), ('u', ''), ('anonymous', 'secret')]:\n"
      "    g = conn(None)\n    res(g, 'USER ' + u)\n    print(u, p, res(g, 'PASS ' + p)[:3])\n");
  EXPECT_NE(out.find("u secret 230"), std::string::npos) << out;
  EXPECT_NE(out.find("u Secret 530"), std::string::npos) << out;
  // The two spaces are right: print puts one on each side of the empty password.
  EXPECT_NE(out.find("u  530"), std::string::npos) << out;
  EXPECT_NE(out.find("anonymous secret 530"), std::string::npos) << out;
  // A NUL byte ends no name: the login is refused.
  out = Py("g = conn(None)\nprint('nuluser', res(g, 'USER u\\0x')[:3])\n"
           "g = conn(None)\nres(g, 'USER u')\nprint('nulpass', res(g, 'PASS secret\\0x')[:3])\n");
  EXPECT_NE(out.find("nuluser 501"), std::string::npos) << out;
  EXPECT_NE(out.find("nulpass 501"), std::string::npos) << out;
  // A tab after PASS, a lower-case word, or junk glued to it: the argument still never shows.
  out = Py(
      "for line in ['PASS\\tsecret', 'pass\\tsEcret', 'PASSX secrEt', 'PASS\\x01secreT x']:\n"
      "    g = conn(None)\n    res(g, 'USER u')\n    print(repr(line), res(g, line)[:3])\n");
  // The script prints the line through repr, so the tab shows as a backslash and a t. The 230
  // proves that a tab separates the command from its argument just as a space does.
  EXPECT_NE(out.find("'PASS\\tsecret' 230"), std::string::npos) << out;
  EXPECT_NE(out.find("'pass\\tsEcret' 530"), std::string::npos) << out;
  Stop();
  // Each spelling was sent in one place only: Secret in the plain login, sEcret after the
  // lower-case word, secrEt after PASSX and secreT after the control byte. A failure therefore
  // tells which form of the command leaked its argument.
  for (const char* secret : {"Secret", "sEcret", "secrEt", "secreT"}) {
    EXPECT_EQ(Log().find(secret), std::string::npos) << secret << "\n" << Log();
  }
}

TEST_F(FTPServe, ExactRepliesOfTheFileOperations) {
  WriteFile(root_ / "hello.txt", "hello world");
  WriteFile(root_ / "dir" / "inner.txt", "inner");
  Start(Options{});
  // The steps build on each other: new.txt comes from the first APPE and grows with the second,
  // made is renamed to made2, the listings expect both, and only then are they removed. With
  // rest=6 the server skips "hello " and sends the 5 bytes "world", the count its 226 reply
  // quotes.
  std::string out = Py(R"(f = conn()
f.storbinary('APPE new.txt', io.BytesIO(b'first'))
f.storbinary('APPE new.txt', io.BytesIO(b'+second'))
b = io.BytesIO(); f.retrbinary('RETR new.txt', b.write); print('appended', b.getvalue())
b = io.BytesIO(); print('rest', f.retrbinary('RETR hello.txt', b.write, rest=6), b.getvalue())
print('size', res(f, 'SIZE hello.txt'))
try:
    f.storbinary('STOR dir', io.BytesIO(b'x'))
except ftplib.error_perm as e: print('overdir', e)
for cmd in ['RETR missing', 'RETR dir', 'DELE dir', 'RMD hello.txt', 'CWD hello.txt', 'CWD nowhere']:
    try:
        f.retrbinary(cmd, print) if cmd.startswith('RETR') else f.sendcmd(cmd)
        print(cmd, 'succeeded')
    except ftplib.error_perm as e: print(cmd, '->', e)
for cmd in ['LIST missing', 'LIST hello.txt']:
    try: f.retrlines(cmd, print); print(cmd, 'succeeded')
    except ftplib.error_perm as e: print(cmd, '->', e)
print('mkd', f.mkd('made'))
print('rnfr', res(f, 'RNFR made'), '|', res(f, 'RNTO made2'))
print('cwd', f.cwd('dir'), '|', f.pwd())
print('up', res(f, 'CDUP'), '|', f.pwd())
lines = []; f.retrlines('LIST', lines.append); print('list', lines)
print('nlst', sorted(f.nlst()))
print('mlsd', sorted((n, x['type']) for n, x in f.mlsd()))
print('mdtm', res(f, 'MDTM hello.txt')[:4])
print('rmd', f.rmd('made2'), '|', f.delete('new.txt'))
print('quit', f.quit())
)");
  // These are substrings of the output, so parts that vary can be left out: for MDTM only the code
  // is compared, since the time depends on when the file was written.
  for (const char* want : {
           "appended b'first+second'", "rest 226 Closing data connection, sent 5 bytes b'world'",
           "size 213 11", "overdir 550 A dir has the same name", "RETR missing -> 550 File not found",
           "RETR dir -> 550 Not a file", "DELE dir -> 550 Not a file", "RMD hello.txt -> 550 Not a directory",
           "CWD hello.txt -> 550 Not a directory", "LIST missing -> 550 Directory not found",
           "LIST hello.txt -> 550 Not a directory", "mkd /made", "rnfr 350", "| 250 File renamed",
           "cwd 250 Directory changed to /dir | /dir", "up 250 Directory changed to / | /",
           "nlst ['dir', 'hello.txt', 'made2', 'new.txt']",
           "mlsd [('dir', 'dir'), ('hello.txt', 'file'), ('made2', 'dir'), ('new.txt', 'file')]", "mdtm 213 ",
           "rmd 250 Directory deleted | 250 File deleted", "quit 221 Goodbye"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // The spaces on both sides tell the size column from the SIZE reply, where 11 ends the line.
  EXPECT_NE(out.find(" 11 "), std::string::npos) << out;  // the listing shows hello.txt's size
  EXPECT_NE(out.find("RETR missing -> 550 File not found"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(root_ / "new.txt"));
  EXPECT_FALSE(stdfs::exists(root_ / "made2"));
  EXPECT_NE(Log().find("File not found"), std::string::npos);
}

TEST_F(FTPServe, BadInputGetsItsReplyAndLosesNothing) {
  WriteFile(root_ / "hello.txt", "hello world");
  Start(Options{});
  // The raw literal hands \0 to Python unexpanded, and Python turns it into a real NUL byte on the
  // wire; the printed command shows it as <NUL> so that it can be matched below.
  std::string out = Py(R"(g = conn(None)
for cmd in ['LIST', 'RETR hello.txt', 'CWD /', 'STOR x']:
    print('before', cmd, res(g, cmd))
print('unknown-pre', res(g, 'XYZZY'))
f = conn()
for cmd in ['XYZZY', 'SITE CHMOD 777 x', 'TYPE Q', 'REST abc', 'REST -5', 'MODE Z', 'OPTS FOO', 'CWD',
            'PORT 127,0,0,1,4,1', 'EPRT |1|127.0.0.1|1025|', 'RNTO x', 'RETR hello.txt',
            'SIZE hello.txt\0/../../x', 'DELE hello.txt\0x', 'CWD /\0/etc']:
    print('cmd', cmd.replace('\0', '<NUL>'), '->', res(f, cmd))
print('cwd', res(f, 'CWD ../../..'), '|', f.pwd())
b = io.BytesIO()
try: f.retrbinary('RETR ../../../../etc/hostname', b.write)
except ftplib.error_perm as e: print('above', e)
s = socket.create_connection(('127.0.0.1', PORT)); s.recv(100)
s.sendall(b'NOOP ' + b'x' * 9000 + b'\r\n'); time.sleep(0.2)
print('long', s.recv(200))
)");
  // Going up from the root stays at the root, so the path to etc/hostname is looked up inside the
  // served directory, where no such file exists. RNTO gets 503 because no RNFR came before it, and
  // RETR gets 425 because no passive port was opened. PORT and EPRT are answered with 502: data
  // connections are passive only.
  for (const char* want : {"before LIST 530 Not logged in", "before RETR hello.txt 530", "before CWD / 530",
                           "before STOR x 530", "unknown-pre 502", "cmd XYZZY -> 502 Command not implemented",
                           "cmd SITE CHMOD 777 x -> 502", "cmd TYPE Q -> 501", "cmd REST abc -> 501",
                           "cmd REST -5 -> 501", "cmd MODE Z -> 501", "cmd OPTS FOO -> 501", "cmd CWD -> 501",
                           "cmd PORT 127,0,0,1,4,1 -> 502", "cmd EPRT |1|127.0.0.1|1025| -> 502",
                           "cmd RNTO x -> 503", "cmd RETR hello.txt -> 425 Use PASV or EPSV first",
                           "cmd SIZE hello.txt<NUL>/../../x -> 501", "cmd DELE hello.txt<NUL>x -> 501",
                           "cmd CWD /<NUL>/etc -> 501",
                           "cwd 250 Directory changed to / | /", "above 550 File not found",
                           "long b'500 Line too long\\r\\n'"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // Had the name in "DELE hello.txt<NUL>x" been cut at the NUL, this file would be gone.
  EXPECT_EQ(ReadFile(root_ / "hello.txt"), "hello world");
}

TEST_F(FTPServe, ABrokenUploadLeavesTheOldFile) {
  WriteFile(root_ / "keep.txt", "the old content");
  Start(Options{});
  // The data connection is reset (not closed in order) half-way through an upload.
  std::string out = Py(R"(import struct
f = conn()
f.voidcmd('TYPE I')
host, port = ftplib.parse227(f.sendcmd('PASV'))
d = socket.create_connection((host, port))
f.putcmd('STOR keep.txt'); print('start', f.getresp())
d.sendall(b'partial new content')
time.sleep(0.3)
d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); d.close()
try: print('end', f.getresp())
except ftplib.all_errors as e: print('end', e)
f.storbinary('STOR fresh.txt', io.BytesIO(b'complete'))
print('after', res(f, 'SIZE keep.txt'))
)");
  EXPECT_NE(out.find("start 150"), std::string::npos) << out;
  // In stream mode an orderly close is what marks the end of an upload, so the script must produce
  // a reset instead: SO_LINGER switched on with a time of zero makes close send one. The pause
  // before it gives the server time to take in the partial data, so the upload is really under way
  // when it breaks.
  EXPECT_NE(out.find("end 426"), std::string::npos) << out;
  // 15 is the length of "the old content". The successful STOR of fresh.txt in between shows that
  // the control connection outlives the broken transfer.
  EXPECT_NE(out.find("after 213 15"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(root_ / "keep.txt"), "the old content");
  EXPECT_EQ(ReadFile(root_ / "fresh.txt"), "complete");
}

TEST_F(FTPServe, AborEndsTransfers) {
  WriteFile(root_ / "keep.txt", "the old content");
  // 64 MiB is far more than the client's single read of at most 65536 bytes, so the download is
  // still running when ABOR arrives.
  WriteFile(root_ / "big.bin", std::string(64 << 20, 'z'));
  Start(Options{});
  std::string out = Py(R"(f = conn()
f.voidcmd('TYPE I')
def abor(cmd, data_action):
    host, port = ftplib.parse227(f.sendcmd('PASV'))
    d = socket.create_connection((host, port))
    f.putcmd(cmd); print(cmd, 'start', f.getresp()[:3])
    data_action(d)
    f.sock.sendall(b'\xff\xf4ABOR\r\n')  # a telnet interrupt before ABOR, as clients send it
    time.sleep(0.3)
    d.close()
    print(cmd, 'replies', f.getline()[:3], f.getline()[:3])
abor('RETR big.bin', lambda d: d.recv(65536))
abor('STOR keep.txt', lambda d: d.sendall(b'half of a new'))
print('after', res(f, 'NOOP'), '|', res(f, 'SIZE keep.txt'))
)");
  // ABOR during a transfer brings two replies: 426 for the transfer that was cut off, then 226 for
  // ABOR itself. The data socket stays open for 0.3 seconds after ABOR is sent, so the server has
  // a chance to act on the command before it sees the close.
  EXPECT_NE(out.find("RETR big.bin replies 426 226"), std::string::npos) << out;
  EXPECT_NE(out.find("STOR keep.txt replies 426 226"), std::string::npos) << out;
  // NOOP getting its own 200 shows that no extra reply was left in the control stream, which would
  // shift every later answer by one.
  EXPECT_NE(out.find("after 200 OK | 213 15"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(root_ / "keep.txt"), "the old content");
}

TEST_F(FTPServe, DataConnectionsFromAnotherAddressAreRefused) {
  WriteFile(root_ / "hello.txt", "hello world");
  Start(Options{});
  // 127.0.0.2 is another loopback address: it may reach the passive port but is not the client.
  std::string out = Py(R"(f = conn()
host, port = ftplib.parse227(f.sendcmd('PASV'))
d = socket.socket(); d.bind(('127.0.0.2', 0)); d.connect(('127.0.0.1', port))
f.putcmd('RETR hello.txt'); print('start', f.getresp())
d.settimeout(5)
try: print('stranger got', d.recv(100))
except Exception as e: print('stranger refused', type(e).__name__)
good = socket.create_connection(('127.0.0.1', port)); print('client got', good.recv(100)); good.close()
print('end', f.getresp())
)");
  // An empty recv means the server closed the stranger's connection without sending any data. The
  // passive port must go on waiting after that, because the proper client connects only afterwards
  // and still gets the file.
  EXPECT_NE(out.find("stranger got b''"), std::string::npos) << out;
  EXPECT_NE(out.find("client got b'hello world'"), std::string::npos) << out;
  EXPECT_NE(out.find("end 226"), std::string::npos) << out;
  EXPECT_NE(Log().find("data connection from 127.0.0.2 refused"), std::string::npos);
}

TEST_F(FTPServe, ManyConnectionsThatNeverLogIn) {
  WriteFile(root_ / "hello.txt", "hello world");
  Start(Options{});
  // More silent sockets than there are sessions: they cost only their own connections, and a
  // real client logs in at once, twice over.
  std::string out = Py(R"(idle = []
for i in range(300):
    s = socket.create_connection(('127.0.0.1', PORT)); idle.append(s)
for i in range(2):
    f = conn(); b = io.BytesIO(); f.retrbinary('RETR hello.txt', b.write); print('served', b.getvalue())
    f.quit()
for s in idle: s.close()
)");
  EXPECT_NE(out.find("served b'hello world'\nserved b'hello world'"), std::string::npos) << out;
  // A 421 would mean that a connection was turned away. The silent sockets stay open until both
  // real sessions are done, so those sessions ran with all 300 present.
  EXPECT_EQ(Log().find("< 421"), std::string::npos) << Log();
}

TEST_F(FTPServe, AnonymousServiceBeyondLoopbackIsReadOnly) {
  WriteFile(root_ / "hello.txt", "hello world");
  // Every address (not only loopback), no password: anyone may log in, nobody may write.
  Start(Options{.ListenAddr = ":0"});
  EXPECT_TRUE(srv_->ReadOnly());
  std::string out = Py(R"(f = conn('anonymous', 'x')
b = io.BytesIO(); f.retrbinary('RETR hello.txt', b.write); print('read', b.getvalue())
try: f.storbinary('STOR new.txt', io.BytesIO(b'x')); print('stored')
except ftplib.error_perm as e: print('stor', str(e)[:3])
for cmd in ['MKD d', 'DELE hello.txt', 'RNFR hello.txt']:
    print(cmd, res(f, cmd)[:3])
)");
  EXPECT_NE(out.find("read b'hello world'"), std::string::npos) << out;
  EXPECT_NE(out.find("stor 550"), std::string::npos) << out;
  EXPECT_NE(out.find("MKD d 550"), std::string::npos) << out;
  EXPECT_NE(out.find("DELE hello.txt 550"), std::string::npos) << out;
  EXPECT_FALSE(stdfs::exists(root_ / "new.txt"));
  EXPECT_TRUE(stdfs::exists(root_ / "hello.txt"));
  Stop();
  EXPECT_NE(Log().find("set --user and --pass to allow writes"), std::string::npos) << Log();

  // With a password, or on loopback, writes are allowed.
  Start(Options{.ListenAddr = ":0", .BasicUser = "u", .BasicPass = "p"});
  EXPECT_FALSE(srv_->ReadOnly());
  Stop();
  Start(Options{});
  EXPECT_FALSE(srv_->ReadOnly());
  out = Py("f = conn('anonymous', 'x')\nf.storbinary('STOR new.txt', io.BytesIO(b'x')); print('stored')\n");
  EXPECT_NE(out.find("stored"), std::string::npos) << out;
}

// The rule on a real non-loopback address: the program serves in a network namespace of its own
// (nothing outside it can reach the address), with the address on its loopback device.
TEST_F(FTPServe, AnonymousServiceOnANamespaceAddress) {
  const stdfs::path exe = stdfs::read_symlink("/proc/self/exe");
  // Four steps up from the test program's own path: for /b/cmd/serve/ftp/ftp_test that gives
  // /b/zorvex.
  const stdfs::path zorvex = exe.parent_path().parent_path().parent_path().parent_path() / "zorvex";
  if (!stdfs::exists(zorvex)) GTEST_SKIP() << "no zorvex program at " << zorvex;
  // Making a network namespace needs rights that not every machine grants, so the test is skipped
  // there instead of failing.
  if (Sh("unshare -n true").first != 0) GTEST_SKIP() << "cannot make a network namespace";
  WriteFile(root_ / "hello.txt", "hello world");
  const stdfs::path client = tmp_ / "client.py";
  std::ofstream(client) << "import ftplib, io, sys\n"
                        << "f = ftplib.FTP(); f.connect('10.77.0.1', 2121, timeout=30); f.login(sys.argv[1], sys.argv[2])\n"
                        << "b = io.BytesIO(); f.retrbinary('RETR hello.txt', b.write); print('read', b.getvalue())\n"
                        << "try: f.storbinary('STOR new.txt', io.BytesIO(b'x')); print('stored')\n"
                        << "except ftplib.error_perm as e: print('refused', e)\n";
  // Writes one shell script and runs it in a fresh namespace, where even the loopback device
  // starts out down and has to be brought up before the address is usable. The loop looks for the
  // start line in server.log up to 300 times, 0.1 seconds apart, so the client waits about 30
  // seconds at most. User and password go into the script unquoted: an empty one would vanish and
  // leave the client an argument short.
  auto run = [&](const std::string& flags, const std::string& user, const std::string& pass) {
    const std::string script =
        "ip link set lo up && ip addr add 10.77.0.1/32 dev lo && "
        "XDG_CONFIG_HOME=" + (tmp_ / "cfg").string() + " " + zorvex.string() + " serve ftp " + root_.string() +
        " --addr 10.77.0.1:2121 --passive-port 30000-30100 " + flags + " 2>" + (tmp_ / "server.log").string() +
        " & pid=$!; for i in $(seq 300); do grep -q 'Serving FTP on' " + (tmp_ / "server.log").string() +
        " && break; sleep 0.1; done; python3 " + client.string() + " " + user + " " + pass +
        "; kill $pid; wait $pid";
    const stdfs::path sh = tmp_ / "ns.sh";
    std::ofstream(sh) << script << "\n";
    return Sh("unshare -n sh " + sh.string()).second;
  };
  std::string out = run("", "anonymous", "any");
  EXPECT_NE(out.find("read b'hello world'"), std::string::npos) << out;
  EXPECT_NE(out.find("refused 550"), std::string::npos) << out;
  EXPECT_FALSE(stdfs::exists(root_ / "new.txt"));
  // Has to be checked before the second run, whose redirection truncates server.log.
  EXPECT_NE(ReadFile(tmp_ / "server.log").find("set --user and --pass to allow writes"), std::string::npos)
      << ReadFile(tmp_ / "server.log");
  out = run("--user u --pass p", "u", "p");
  EXPECT_NE(out.find("stored"), std::string::npos) << out;
  EXPECT_TRUE(stdfs::exists(root_ / "new.txt"));
}

TEST_F(FTPServe, Curl) {
  // The distinct ending shows that the last bytes arrived too, not just the right number of equal
  // ones.
  WriteFile(tmp_ / "up.bin", std::string(300000, 'u') + "end");
  WriteFile(root_ / "big.bin", std::string(200000, 'b') + "tail");
  Start(Options{.BasicUser = "u", .BasicPass = "p"});
  Curl("-T up.bin " + URL("up.bin"));
  // Compared with == inside EXPECT_TRUE, so a mismatch doesn't print hundreds of kilobytes.
  EXPECT_TRUE(ReadFile(root_ / "up.bin") == ReadFile(tmp_ / "up.bin"));
  Curl("--ftp-pasv -o down.bin " + URL("big.bin"));
  EXPECT_TRUE(ReadFile(tmp_ / "down.bin") == ReadFile(root_ / "big.bin"));
  std::string names = Curl("-l " + URL());
  EXPECT_NE(names.find("big.bin"), std::string::npos) << names;
  EXPECT_NE(names.find("up.bin"), std::string::npos) << names;
  // A download cut short resumes from where the local copy ends.
  WriteFile(tmp_ / "part.bin", std::string(1000, 'b'));
  // "-C -" takes the offset from the local file's size, here 1000. Those 1000 bytes already match
  // the start of big.bin, so the result is equal only if the server sends from byte 1000 on.
  Curl("-C - -o part.bin " + URL("big.bin"));
  EXPECT_TRUE(ReadFile(tmp_ / "part.bin") == ReadFile(root_ / "big.bin"));
  Curl("--ftp-create-dirs -T up.bin " + URL("a/b/c/up.bin"));
  EXPECT_TRUE(ReadFile(root_ / "a" / "b" / "c" / "up.bin") == ReadFile(tmp_ / "up.bin"));
  // Goes through Sh directly, since Curl fixes the credentials and expects success.
  auto [rc, out] = Sh("curl -sS --max-time 30 -u u:wrong " + URL("big.bin") + " -o /dev/null");
  EXPECT_NE(rc, 0) << out;
}

// RETR of a local file goes out from the file itself: the bytes from any restart offset are the
// file's, and a file rewritten or cut while it goes out fails the transfer (never a 226 over a
// short or mixed copy).
TEST_F(FTPServe, RetrSendsTheFileAndAChangeMidwayFailsIt) {
  std::string pattern(20 << 20, '\0');
  // i * 31 alone repeats every 256 bytes, so data sent from an offset wrong by a multiple of 256
  // would look right. Adding i / 4093 breaks that: byte 0 is 0, while byte 4096 is (126976 + 1) &
  // 0xFF = 1.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
  WriteFile(root_ / "pattern.bin", pattern);
  // 48 MiB is meant to outlast the socket buffers, so that after the client's first read the
  // server still has most of the file to send when it is changed.
  WriteFile(root_ / "moving.bin", std::string(48 << 20, 'm'));
  WriteFile(root_ / "cut.bin", std::string(48 << 20, 'c'));
  Start(Options{});
  // In change(), 'r+b' overwrites in place and keeps the length at 48 MiB, so the size gives
  // nothing away; utime then sets a modification time that surely differs from the original. The
  // other case cuts the file to 16 MiB. Both read the data connection to its end before asking for
  // the reply.
  std::string out = Py("ROOT = '" + root_.string() + R"('
import os
f = conn()
want = open(os.path.join(ROOT, 'pattern.bin'), 'rb').read()
for rest in [0, 1, 12345, len(want) - 5]:
    b = io.BytesIO(); f.retrbinary('RETR pattern.bin', b.write, rest=rest)
    print('rest', rest, 'same' if b.getvalue() == want[rest:] else 'DIFFERENT')
def change(name, how):
    f.voidcmd('TYPE I')
    host, port = ftplib.parse227(f.sendcmd('PASV'))
    d = socket.create_connection((host, port))
    f.putcmd('RETR ' + name); f.getresp()
    got = len(d.recv(65536))
    path = os.path.join(ROOT, name)
    if how == 'rewrite':
        with open(path, 'r+b') as w: w.write(b'x' * (48 << 20))
        os.utime(path, (1400000000, 1400000000))
    else:
        os.truncate(path, 16 << 20)
    while True:
        c = d.recv(1 << 20)
        if not c: break
        got += len(c)
    d.close()
    print(name, 'whole' if got == 48 << 20 else 'short', f.getline()[:3])
change('moving.bin', 'rewrite')
change('cut.bin', 'truncate')
)");
  // 20971515 is the 20 MiB length minus 5, so the last case asks for just the final five bytes.
  for (const char* want : {"rest 0 same", "rest 1 same", "rest 12345 same", "rest 20971515 same"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // "short" means the client received fewer than 48 MiB: the server stopped early instead of
  // completing the byte count with changed content.
  EXPECT_NE(out.find("moving.bin short 551"), std::string::npos) << out;
  EXPECT_NE(out.find("cut.bin short 551"), std::string::npos) << out;
}

TEST_F(FTPServe, Lftp) {
  // Spreads 20 files over d0 to d3, with size and letter differing for each: f7 goes to d3 with
  // 7000 times 'h'. f0 has zero bytes, so empty files are covered in a subdirectory as well as at
  // the top.
  for (int i = 0; i < 20; ++i) {
    WriteFile(tmp_ / "tree" / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), std::string(i * 1000, 'a' + i));
  }
  WriteFile(tmp_ / "tree" / "empty.txt", "");
  WriteFile(tmp_ / "one.txt", "one file");
  WriteFile(root_ / "big.bin", std::string(500000, 'x') + "the end");
  Start(Options{.BasicUser = "u", .BasicPass = "p"});
  Lftp("u,p", "put one.txt; mirror -R tree tree; mkdir made; mv one.txt made/moved.txt");
  EXPECT_EQ(ReadFile(root_ / "made" / "moved.txt"), "one file");
  // diff -r exits with 0 only if both trees hold the same names and contents, so lost empty files
  // would show as well.
  EXPECT_EQ(Sh("diff -r " + (tmp_ / "tree").string() + " " + (root_ / "tree").string()).first, 0);
  Lftp("u,p", "mirror tree back; get made/moved.txt -o got.txt");
  EXPECT_EQ(Sh("diff -r " + (tmp_ / "tree").string() + " " + (tmp_ / "back").string()).first, 0);
  EXPECT_EQ(ReadFile(tmp_ / "got.txt"), "one file");
  // reget continues an interrupted download.
  WriteFile(tmp_ / "big.bin", std::string(123456, 'x'));
  // The local part is 123456 bytes of 'x', equal to the start of big.bin, so appending the rest
  // from that offset must give the whole file.
  Lftp("u,p", "reget big.bin");
  EXPECT_TRUE(ReadFile(tmp_ / "big.bin") == ReadFile(root_ / "big.bin"));
  Lftp("u,p", "rm made/moved.txt; rmdir made");
  EXPECT_FALSE(stdfs::exists(root_ / "made"));
}

TEST_F(FTPServe, ProxyUsersSeeTheirOwnRemotes) {
  WriteFile(tmp_ / "data" / "alice" / "a.txt", "alice's");
  WriteFile(tmp_ / "data" / "bob" / "b.txt", "bob's");
  const stdfs::path prog = tmp_ / "proxy.sh";
  // Stands in for an authentication program: it reads the request from stdin, picks out the user
  // and answers with a local remote rooted in that user's directory, or exits with 1 for anyone
  // but alice and bob. The sed pattern runs to the last quote of a line, so it relies on the user
  // field having a line to itself. The stream closes with this statement, which matters because a
  // file still open for writing can't be executed.
  std::ofstream(prog) << "#!/bin/sh\nin=$(cat)\n"
                      << "user=$(printf '%s' \"$in\" | sed -n 's/.*\"user\": \"\\(.*\\)\".*/\\1/p')\n"
                      << "case \"$user\" in alice|bob) ;; *) echo no such user >&2; exit 1;; esac\n"
                      << "printf '{\"type\": \"local\", \"_root\": \"%s\"}' " << (tmp_ / "data").string()
                      << "/$user\n";
  stdfs::permissions(prog, stdfs::perms::owner_all);
  // Must be set before Start, as newServer reads it to choose proxy mode.
  proxy::proxyflags::ProxyFlagsOpt().AuthProxy = prog.string();
  Start(Options{}, false);
  std::string out = Py(R"(a = conn('alice', 'pa'); b = conn('bob', 'pb')
print('alice', a.nlst()); print('bob', b.nlst())
for i in range(5):
    g = conn(None)
    print('bad', res(g, 'USER mallory'), res(g, 'PASS x')[:3]); g.close()
g = conn(None); res(g, 'USER alice'); print('wrongpw', res(g, 'PASS other')[:3]); g.close()
a.quit(); b.quit()
)");
  EXPECT_NE(out.find("alice ['a.txt']"), std::string::npos) << out;
  EXPECT_NE(out.find("bob ['b.txt']"), std::string::npos) << out;
  EXPECT_NE(out.find("bad 331 User name ok, password required 530"), std::string::npos) << out;
  // The script doesn't look at passwords, so this refusal comes from the serving side, which has
  // already let alice in with 'pa' and still has that connection open.
  EXPECT_NE(out.find("wrongpw 530"), std::string::npos) << out;
  // Logged in or refused, every connection has ended: none is left pending.
  for (int i = 0; i < 200 && srv_->PendingCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The server notices a closed connection in its own time, so the loop above polls for up to 200
  // times 50 ms, or 10 seconds. The count has to be read before Stop, which destroys the server.
  EXPECT_EQ(srv_->PendingCount(), 0u);
  Stop();
  EXPECT_NE(Log().find("proxy login failed: "), std::string::npos);
}

TEST_F(FTPServe, PendingIsEmptiedWhenConnectionsEnd) {
  const stdfs::path prog = tmp_ / "proxy.sh";
  // Refuses everyone, but reads its input first so that the server isn't left writing to a closed
  // pipe.
  std::ofstream(prog) << "#!/bin/sh\ncat >/dev/null\nexit 1\n";
  stdfs::permissions(prog, stdfs::perms::owner_all);
  proxy::proxyflags::ProxyFlagsOpt().AuthProxy = prog.string();
  Start(Options{}, false);
  Py(R"(conns = [conn(None) for i in range(10)]
for g in conns: res(g, 'USER x'); res(g, 'PASS y')
for g in conns: g.close()
time.sleep(0.5)
)");
  // No login succeeds here, so the end of the connection is the only thing that can clear the ten
  // entries; the wait is at most 5 seconds.
  for (int i = 0; i < 100 && srv_->PendingCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(srv_->PendingCount(), 0u);
}

}  // namespace
}  // namespace zorvex::cmd::serve::ftp
