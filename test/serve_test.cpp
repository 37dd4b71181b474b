// The serve commands as clients use them: curl, wget and lftp against `serve http`, restic and
// nghttp against `serve restic`. Every peer runs on 127.0.0.1 and a free port and is stopped by
// its pid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/test_servers.h"
#include "test/run.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ht = ::zorvex::backend::http::testing;

// Runs the shell's own "command -v" and takes exit status 0 as "installed". It has to go through
// sh because "command" is a shell builtin. The name is pasted into the shell line, so pass plain
// program names.
bool Have(const char* program) { return Program({"sh", "-c", std::string("command -v ") + program}).status == 0; }

// Puts the common options in front of the caller's. -sS hides the progress meter but keeps error
// messages, and --max-time ends a hung transfer after 60 seconds. Without -f curl exits with 0
// even for a 4xx or 5xx reply, so the tests look for the status line in the output of -i instead
// of at the exit status.
Outcome Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "60"});
  return Program(args);
}

// A small tree to serve.
Scratch Tree() {
  Scratch s;
  // These 27 bytes are what the range tests count on: bytes 0-9 are "hello worl" and bytes 6-10
  // are "world". Changing the text means changing the Content-Range and Content-Length checks too.
  s.File("hello.txt", "hello world, this is a file");
  s.File("dir/sub/deep.txt", "deep");
  // The space in the name makes the listing escape it, as "a%20b.bin", and makes wget and lftp
  // turn it back.
  s.File("dir/a b.bin", std::string(5000, 'x'));
  // The name has no extension, so text/html can only be found by looking at the content.
  s.File("page", "<html><body>sniffed</body></html>");
  return s;
}

TEST(ServeGroup, NeedsAKnownProtocol) {
  Outcome none = Zorvex({"serve"});
  EXPECT_NE(none.status, 0);
  EXPECT_THAT(none.err, HasSubstr("serve requires a protocol, eg 'zorvex serve http remote:'"));
  // The directory does not exist either, but the error has to be about the protocol.
  Outcome unknown = Zorvex({"serve", "gopher", "/nonexistent-remote-dir"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_THAT(unknown.err, HasSubstr("unknown protocol"));
  // The two streams are joined so that the check holds whichever of them the help is written to.
  Outcome help = Zorvex({"serve", "--help"});
  EXPECT_THAT(help.out + help.err, HasSubstr("http"));
  EXPECT_THAT(help.out + help.err, HasSubstr("restic"));
  EXPECT_THAT(help.out + help.err, HasSubstr("webdav"));
}

TEST(ServeHTTP, CurlRequests) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  Scratch src = Tree();
  Serving s({"serve", "http", src.Root()});
  ASSERT_TRUE(s.up());
  const std::string u = s.URL();

  // Both ends of a range are inclusive, so 0-9 asks for ten bytes.
  Outcome range = Curl({"-i", "-r", "0-9", u + "/hello.txt"});
  EXPECT_THAT(range.out, HasSubstr("HTTP/1.1 206"));
  EXPECT_THAT(range.out, HasSubstr("Content-Range: bytes 0-9/27"));
  // Matching from the blank line to the end of the output shows that the body is these ten bytes
  // and nothing more.
  EXPECT_TRUE(range.out.ends_with("\r\n\r\nhello worl")) << range.out;

  // Two ranges in one request come back as a multipart body, each part with its own Content-Range.
  // The part for 6-10 is followed by the line break that belongs to the next boundary.
  Outcome multi = Curl({"-i", "-r", "0-1,6-10", u + "/hello.txt"});
  EXPECT_THAT(multi.out, HasSubstr("multipart/byteranges; boundary="));
  EXPECT_THAT(multi.out, HasSubstr("Content-Range: bytes 6-10/27\r\n"));
  EXPECT_THAT(multi.out, HasSubstr("\r\n\r\nworld\r\n"));

  // A range that begins past the 27 bytes and one whose end lies before its start both get 416,
  // not the whole file.
  EXPECT_THAT(Curl({"-i", "-r", "100-", u + "/hello.txt"}).out, HasSubstr("HTTP/1.1 416"));
  EXPECT_THAT(Curl({"-i", "-H", "Range: bytes=9-3", u + "/hello.txt"}).out, HasSubstr("HTTP/1.1 416"));

  // Conditional GETs: -z DATE sends If-Modified-Since, -z -DATE If-Unmodified-Since.
  EXPECT_THAT(Curl({"-i", "-z", "1 Jan 2100", u + "/hello.txt"}).out, HasSubstr("HTTP/1.1 304"));
  // The file was written moments ago, so it has changed since 2000: If-Modified-Since lets the
  // body through, while If-Unmodified-Since with the same date fails with 412.
  EXPECT_THAT(Curl({"-i", "-z", "1 Jan 2000", u + "/hello.txt"}).out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(Curl({"-i", "-z", "-1 Jan 2000", u + "/hello.txt"}).out, HasSubstr("HTTP/1.1 412"));

  // -I sends HEAD: the headers must give the full length although no body follows.
  Outcome head = Curl({"-I", u + "/hello.txt"});
  EXPECT_THAT(head.out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(head.out, HasSubstr("Content-Length: 27"));
  EXPECT_THAT(head.out, HasSubstr("Accept-Ranges: bytes"));
  EXPECT_THAT(head.out, HasSubstr("Server: zorvex/"));
  EXPECT_THAT(Curl({"-i", u + "/page"}).out, HasSubstr("Content-Type: text/html; charset=utf-8"));

  // The http server only reads, so methods that write, and WebDAV's PROPFIND, are refused. Unlike
  // the HEAD reply above, this refusal carries no Server header.
  for (const char* m : {"POST", "PUT", "DELETE", "PROPFIND"}) {
    Outcome r = Curl({"-i", "-X", m, u + "/hello.txt"});
    EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 405")) << m;
    EXPECT_THAT(r.out, HasSubstr("Method not allowed")) << m;
    EXPECT_THAT(r.out, Not(HasSubstr("Server: zorvex/"))) << m;
  }

  // --path-as-is stops curl from resolving dot segments itself, so the server sees the path as
  // written and has to answer with a redirect to the tidy one.
  Outcome unclean = Curl({"-i", "--path-as-is", u + "/dir//sub/./"});
  EXPECT_THAT(unclean.out, HasSubstr("HTTP/1.1 301"));
  EXPECT_THAT(unclean.out, HasSubstr("Location: /dir/sub/\r\n"));
  // With -L curl follows the redirect, and the listing it ends at must be that of dir/sub.
  Outcome followed = Curl({"-L", "--path-as-is", u + "/dir/../dir//sub/"});
  EXPECT_THAT(followed.out, HasSubstr("deep.txt"));

  Outcome listing = Curl({u + "/dir/"});
  EXPECT_THAT(listing.out, HasSubstr("Directory listing of /dir"));
  EXPECT_THAT(listing.out, HasSubstr("href=\"a%20b.bin\""));
  // Without the final slash a directory's name is taken as that of a file, and so not found as
  // one.
  EXPECT_THAT(Curl({"-i", u + "/dir"}).out, HasSubstr("Not a file"));
  s.Stop();
}

// With a base URL the tree is served below /pub/ alone: /pub itself is redirected to the form with
// the slash, and a path outside it is a 404 even though the server is at the root of the host.
TEST(ServeHTTP, BaseURL) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  Scratch src = Tree();
  Serving s({"serve", "http", src.Root(), "--baseurl", "/pub"});
  ASSERT_TRUE(s.up());
  EXPECT_THAT(Curl({s.URL() + "/pub/"}).out, HasSubstr("hello.txt"));
  Outcome bare = Curl({"-i", s.URL() + "/pub"});
  EXPECT_THAT(bare.out, HasSubstr("HTTP/1.1 301"));
  EXPECT_THAT(bare.out, HasSubstr("Location: /pub/\r\n"));
  Outcome other = Curl({"-i", s.URL() + "/other/"});
  EXPECT_THAT(other.out, HasSubstr("HTTP/1.1 404"));
  EXPECT_THAT(other.out, HasSubstr("404 page not found"));
  EXPECT_EQ(Curl({s.URL() + "/pub/dir/sub/deep.txt"}).out, "deep");
}

// Each block starts a server of its own, with one way of protecting it: a single user from the
// flags, an htpasswd file, then TLS.
TEST(ServeHTTP, AuthenticationAndTLS) {
  if (!Have("curl") || !Have("openssl")) GTEST_SKIP() << "curl or openssl is not installed";
  Scratch src = Tree();
  const std::string work = TempDir();
  {
    Serving s({"serve", "http", src.Root(), "--user", "me", "--pass", "secret"});
    ASSERT_TRUE(s.up());
    EXPECT_THAT(Curl({"-i", s.URL() + "/hello.txt"}).out, HasSubstr("HTTP/1.1 401"));
    EXPECT_THAT(Curl({"-i", "--user", "me:wrong", s.URL() + "/hello.txt"}).out, HasSubstr("HTTP/1.1 401"));
    EXPECT_EQ(Curl({"--user", "me:secret", s.URL() + "/hello.txt"}).out, "hello world, this is a file");
  }
  {
    Outcome hash = Program({"openssl", "passwd", "-apr1", "pw1"});
    ASSERT_EQ(hash.status, 0) << hash.err;
    // openssl ends the hash with a newline, which completes the "alice:hash" line. The unnamed
    // stream is closed at the end of this statement, so the file is on disk before the server
    // starts and reads it.
    std::ofstream(work + "/htpasswd") << "alice:" << hash.out;
    Serving s({"serve", "http", src.Root(), "--htpasswd", work + "/htpasswd"});
    ASSERT_TRUE(s.up());
    EXPECT_THAT(Curl({"-i", "--user", "alice:nope", s.URL() + "/"}).out, HasSubstr("HTTP/1.1 401"));
    EXPECT_THAT(Curl({"--user", "alice:pw1", s.URL() + "/"}).out, HasSubstr("hello.txt"));
  }
  {
    // A self-signed certificate for the address curl connects to, so handing the same file to
    // --cacert is enough for verification to pass. -nodes leaves the key without a passphrase,
    // which nobody could type here.
    Outcome made = Program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", work + "/key.pem",
                            "-out", work + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    Serving s({"serve", "http", src.Root(), "--cert", work + "/cert.pem", "--key", work + "/key.pem"});
    ASSERT_TRUE(s.up());
    EXPECT_EQ(Curl({"--cacert", work + "/cert.pem", "-r", "6-10", s.URL("https") + "/hello.txt"}).out, "world");
  }
}

// The two clients are independent: a missing one leaves out its own part without skipping the
// test.
TEST(ServeHTTP, WgetMirrorsTheTreeAndLftpBrowsesIt) {
  Scratch src = Tree();
  Serving s({"serve", "http", src.Root()});
  ASSERT_TRUE(s.up());
  if (Have("wget")) {
    Scratch out;
    // -nH drops the directory named after the host, so the copied paths line up with those of the
    // source tree, and -np keeps the recursion from climbing above the start.
    Outcome w = Program({"wget", "-q", "-r", "-np", "-nH", "-e", "robots=off", "-P", out.Root(), s.URL() + "/"});
    EXPECT_EQ(w.status, 0) << w.err;
    auto got = out.Contents();
    // The listing pages come along as index.html files.
    std::erase_if(got, [](const auto& kv) { return kv.first.ends_with("index.html"); });
    EXPECT_EQ(got, src.Contents());
  }
  if (Have("lftp")) {
    // One try only, so that a failure is reported at once instead of being retried.
    Outcome l = Program({"lftp", "-c", "set net:max-retries 1; open " + s.URL() + "/; cls -1 dir/"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_THAT(l.out, HasSubstr("dir/a b.bin"));
    EXPECT_THAT(l.out, HasSubstr("dir/sub/"));
  }
}

// The cache goes into the test's own work directory, which keeps restic away from the user's cache
// and from leftovers of earlier runs.
std::map<std::string, std::string> ResticEnv(const std::string& work) {
  return {{"RESTIC_PASSWORD", "correct horse"}, {"RESTIC_CACHE_DIR", work + "/restic-cache"}};
}

// Calls on the same repository pass the same work directory, so they share a cache. The password
// comes from the environment, so restic does not prompt for it.
Outcome Restic(const std::string& repo, std::vector<std::string> args, const std::string& work) {
  args.insert(args.begin(), {"restic", "-q", "-r", repo});
  return Program(args, ResticEnv(work));
}

// With the header limit above the parser's 64 KiB for one field, a 70 KiB header used to end the
// process; a name with "%00" wrote the name before it. Both are refused and logged, and each server
// serves on.
TEST(ServeHostile, LongHeadersAndNulNamesWithCurl) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  // The value is 71,680 bytes: above 64 KiB (65,536) but far below the limit of 2,000,000 set for
  // each server, so that limit is not what turns it down.
  const std::string big = "X-Big: " + std::string(70 * 1024, 'a');
  struct Case {
    std::vector<std::string> args;
    // The flag names differ because rcd puts "rc-" before its own. The probe is a path the server
    // answers, used to see that it is still up.
    std::string addr_flag, limit_flag, probe;
  } cases[] = {
      {{"serve", "http"}, "--addr", "--max-header-bytes", "/hello.txt"},
      {{"serve", "webdav"}, "--addr", "--max-header-bytes", "/hello.txt"},
      {{"serve", "restic"}, "--addr", "--max-header-bytes", "/"},
      {{"rcd", "--rc-no-auth", "--rc-serve"}, "--rc-addr", "--rc-max-header-bytes", "/rc/noop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Scratch src = Tree();
    std::vector<std::string> args = c.args;
    // rcd takes no directory to serve, unlike the serve commands.
    if (c.args[0] == "serve") args.push_back(src.Root());
    args.insert(args.end(), {c.limit_flag, "2000000", "-v"});
    Serving s(args, c.addr_flag);
    ASSERT_TRUE(s.up());
    const std::string u = s.URL();
    // Yields just the status code, since the body is thrown away. curl prints 000 when it got no
    // HTTP reply at all, which is how a dead server would show.
    auto code = [&](std::vector<std::string> a) {
      a.insert(a.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
      return Curl(a).out;
    };
    EXPECT_EQ(code({"-H", big, u + c.probe}), "431");
    // %00 decodes to a NUL byte. Every server must answer 400, including those that would not
    // accept a PUT or POST on an ordinary name.
    EXPECT_EQ(code({"-X", "PUT", "--data-binary", "x", u + "/new.key%00.jpg"}), "400");
    EXPECT_EQ(code({"-X", "POST", "--data-binary", "x", u + "/repo/data/ab%00cd"}), "400");
    EXPECT_NE(code({u + c.probe}), "000") << "the server is gone";
    Outcome o = s.Stop();
    EXPECT_THAT(o.err, HasSubstr("refused a request from 127.0.0.1:"));
    EXPECT_THAT(o.err, Not(HasSubstr("terminate called")));
    // "new.key" is what remains of the name when it is cut at the NUL.
    EXPECT_FALSE(std::filesystem::exists(src.Path("new.key")));
  }
}

TEST(ServeRestic, BackupCheckRestoreAndPrune) {
  if (!Have("restic")) GTEST_SKIP() << "restic is not installed";
  Scratch src = Tree();
  // Twenty files of 1000 to 1703 bytes, each filled with its own letter, so no two have the same
  // content.
  for (int i = 0; i < 20; i++) src.File("many/f" + std::to_string(i), std::string(1000 + i * 37, 'a' + i % 26));
  Scratch store;
  const std::string work = TempDir();
  Serving s({"serve", "restic", store.Root()});
  ASSERT_TRUE(s.up());
  const std::string repo = "rest:" + s.URL() + "/repo/";

  Outcome init = Restic(repo, {"init"}, work);
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(store.Exists("repo/config"));
  Outcome b1 = Restic(repo, {"backup", src.Root()}, work);
  ASSERT_EQ(b1.status, 0) << b1.err;
  // Data files are kept two levels deep.
  bool deep = false;
  // Cutting the 10 characters of "repo/data/" leaves, for example, "ab/ab12...": a directory named
  // by the first two characters of the file inside it. The size check comes first so that the
  // index and the compare stay within the string.
  for (const auto& [path, content] : store.Contents()) {
    if (path.starts_with("repo/data/")) {
      const std::string rest = path.substr(10);
      deep |= rest.size() > 3 && rest[2] == '/' && rest.compare(3, 2, rest, 0, 2) == 0;
    }
  }
  EXPECT_TRUE(deep);
  // This makes the second snapshot differ from the first. "latest" below then has to restore this
  // file as well, and forget has an older snapshot to drop.
  src.File("later.txt", "second snapshot");
  ASSERT_EQ(Restic(repo, {"backup", src.Root()}, work).status, 0);

  // --read-data fetches and verifies the data files themselves through the server, not just the
  // structure of the repository.
  Outcome check = Restic(repo, {"check", "--read-data"}, work);
  EXPECT_EQ(check.status, 0) << check.err;

  Scratch restored;
  Outcome restore = Restic(repo, {"restore", "latest", "--target", restored.Root()}, work);
  ASSERT_EQ(restore.status, 0) << restore.err;
  // restic restores a file under its full original path, so the tree is found at the target plus
  // the source's root. substr(1) removes the leading slash to make that path relative.
  EXPECT_EQ(Scratch(restored.Path(src.Root().substr(1))).Contents(), src.Contents());

  Outcome prune = Restic(repo, {"forget", "--keep-last", "1", "--prune"}, work);
  EXPECT_EQ(prune.status, 0) << prune.err;
  // Checked again because pruning deletes and may rewrite files through the server.
  EXPECT_EQ(Restic(repo, {"check"}, work).status, 0);
}

TEST(ServeRestic, AppendOnlyRefusesPrune) {
  if (!Have("restic")) GTEST_SKIP() << "restic is not installed";
  Scratch src = Tree();
  Scratch store;
  const std::string work = TempDir();
  Serving s({"serve", "restic", store.Root(), "--append-only"});
  ASSERT_TRUE(s.up());
  const std::string repo = "rest:" + s.URL() + "/repo/";
  ASSERT_EQ(Restic(repo, {"init"}, work).status, 0);
  ASSERT_EQ(Restic(repo, {"backup", src.Root()}, work).status, 0);
  src.File("more.txt", "more");
  ASSERT_EQ(Restic(repo, {"backup", src.Root()}, work).status, 0) << "backups still work";
  // Dropping a snapshot means deleting files from the repository, which --append-only refuses.
  // Creating the repository and adding backups must work all the same.
  Outcome prune = Restic(repo, {"forget", "--keep-last", "1", "--prune"}, work);
  EXPECT_NE(prune.status, 0);
  Outcome snaps = Restic(repo, {"snapshots", "--json"}, work);
  EXPECT_EQ(snaps.status, 0) << snaps.err;
  EXPECT_EQ(std::count(snaps.out.begin(), snaps.out.end(), '{') >= 2, true) << snaps.out;
}

TEST(ServeRestic, PrivateRepositories) {
  if (!Have("restic") || !Have("openssl")) GTEST_SKIP() << "restic or openssl is not installed";
  Scratch src = Tree();
  Scratch store;
  const std::string work = TempDir();
  Outcome a = Program({"openssl", "passwd", "-apr1", "apw"});
  Outcome b = Program({"openssl", "passwd", "-apr1", "bpw"});
  // Each hash brings its own newline, so this writes two lines, one per user.
  std::ofstream(work + "/htpasswd") << "alice:" << a.out << "bob:" << b.out;
  Serving s({"serve", "restic", store.Root(), "--private-repos", "--htpasswd", work + "/htpasswd"});
  ASSERT_TRUE(s.up());
  const std::string host = s.URL().substr(7);
  const std::string alice = "rest:http://alice:apw@" + host + "/alice/repo/";
  ASSERT_EQ(Restic(alice, {"init"}, work).status, 0);
  ASSERT_EQ(Restic(alice, {"backup", src.Root()}, work).status, 0);
  // Valid credentials, but another user's area: the request has to fail before any directory is
  // made for it in the store.
  Outcome foreign = Restic("rest:http://alice:apw@" + host + "/bob/repo/", {"init"}, work);
  EXPECT_NE(foreign.status, 0);
  EXPECT_FALSE(store.Exists("bob"));
  EXPECT_THAT(Curl({"-i", "--user", "alice:apw", s.URL() + "/bob/"}).out, HasSubstr("HTTP/1.1 403"));
  // The dotted path is refused as malformed with 400. It is not first resolved to /bob/, which
  // would give the 403 above.
  EXPECT_THAT(Curl({"-i", "--user", "alice:apw", "--path-as-is", s.URL() + "/alice/../bob/"}).out,
              HasSubstr("HTTP/1.1 400"));
}

TEST(ServeRestic, BaseURLRepliesCarryTheHeaders) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  Scratch store;
  store.File("repo/config", "cfg");
  Serving s({"serve", "restic", store.Root(), "--baseurl", "/r"});
  ASSERT_TRUE(s.up());
  EXPECT_EQ(Curl({s.URL() + "/r/repo/config"}).out, "cfg");
  // One path lies outside the base URL and the other is the base without its slash. Neither
  // reaches a repository, yet both replies must have the server's usual headers.
  for (const char* path : {"/repo/config", "/r"}) {
    Outcome o = Curl({"-i", s.URL() + path});
    EXPECT_THAT(o.out, HasSubstr(std::string(path) == "/r" ? "HTTP/1.1 301" : "HTTP/1.1 404")) << path;
    EXPECT_THAT(o.out, HasSubstr("Accept-Ranges: bytes")) << path;
    EXPECT_THAT(o.out, HasSubstr("Server: zorvex/")) << path;
  }
}

// Symbolic links below the served directory that lead out of it are neither read nor written
// through: a file link, a directory link as a step of the path, and its listing. A link inside
// is read as its target, with the target's length.
TEST(ServeRestic, LinksOutOfTheRootAreRefusedForReadsAsForWrites) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  Scratch outside;
  outside.File("secret.txt", "outside secret");
  outside.File("dir/key", "outside key");
  Scratch store;
  // Exactly 20 bytes, which the Content-Length check below relies on.
  store.File("repo/keys/real", "a key of twenty byte");
  store.Dir("repo/locks");
  ASSERT_EQ(::symlink(outside.Path("secret.txt").c_str(), store.Path("repo/keys/leak").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path("dir").c_str(), store.Path("repo/snapshots").c_str()), 0);
  // A relative link, resolved in its own directory, so its target stays below the served root.
  ASSERT_EQ(::symlink("real", store.Path("repo/keys/inside").c_str()), 0);
  Serving s({"serve", "restic", store.Root()});
  ASSERT_TRUE(s.up());
  const std::string u = s.URL() + "/repo/";
  const std::string v2 = "Accept: application/vnd.x.restic.rest.v2";
  // "leak" is itself a link to a file; "snapshots" is a link in the middle of the path, with an
  // ordinary file behind it.
  for (const char* path : {"keys/leak", "snapshots/key"}) {
    Outcome got = Curl({"-i", u + path});
    EXPECT_THAT(got.out, HasSubstr("HTTP/1.1 403")) << path << ": " << got.out;
    EXPECT_THAT(got.out, Not(HasSubstr("outside"))) << path;
  }
  // The listing must neither succeed nor give away the name "key" of the file behind the link.
  Outcome list = Curl({"-i", "-H", v2, u + "snapshots/"});
  EXPECT_THAT(list.out, Not(HasSubstr("HTTP/1.1 200"))) << list.out;
  EXPECT_THAT(list.out, Not(HasSubstr("key"))) << list.out;
  // --data-binary makes this a POST. The status alone would not prove that nothing was written, so
  // the target directory is looked at as well.
  Outcome post = Curl({"-i", "--data-binary", "new", u + "snapshots/new"});
  EXPECT_THAT(post.out, HasSubstr("HTTP/1.1 500")) << post.out;
  EXPECT_FALSE(std::filesystem::exists(outside.Path("dir/new")));
  // GET and HEAD must agree on 20, the target's length. The link's own size would be 4, the length
  // of the text "real".
  for (const char* how : {"-i", "-I"}) {
    Outcome in = Curl({how, u + "keys/inside"});
    EXPECT_THAT(in.out, HasSubstr("Content-Length: 20\r\n")) << how << ": " << in.out;
    if (std::string(how) == "-i") {
      EXPECT_THAT(in.out, HasSubstr("\r\n\r\na key of twenty byte"));
    }
  }
  Outcome keys = Curl({"-H", v2, u + "keys/"});
  EXPECT_THAT(keys.out, HasSubstr("\"real\"")) << keys.out;
  Outcome done = s.Stop();
  EXPECT_THAT(done.err, HasSubstr("not following symlink")) << done.err;
  EXPECT_THAT(done.err, Not(HasSubstr("outside secret")));
}

// With --stdio the server speaks HTTP/2 over its standard input and output. socat bridges that to
// a port and, because of "fork", starts a new server process for each connection, so only the
// store carries state from one request to the next.
TEST(ServeRestic, StdioSpeaksHTTP2) {
  if (!Have("socat") || !Have("nghttp")) GTEST_SKIP() << "socat or nghttp is not installed";
  Scratch store;
  Scratch data;
  data.File("config", "repository config");
  const std::string work = TempDir();
  const int port = ht::FreePort();
  ht::Server socat;
  const std::string exec = std::string("EXEC:") + ZORVEX_BINARY + " serve restic --stdio " + store.Root();
  ASSERT_TRUE(socat.Start({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                           exec},
                          port));
  const std::string u = "http://127.0.0.1:" + std::to_string(port);
  // -d turns the request into a POST, and /dev/null gives it an empty body.
  Outcome create = Program({"nghttp", "-v", "-d", "/dev/null", u + "/repo/?create=true"});
  EXPECT_THAT(create.out, HasSubstr(":status: 200")) << create.out << create.err;
  EXPECT_TRUE(store.Exists("repo/snapshots"));
  Outcome post = Program({"nghttp", "-v", "-d", data.Path("config"), u + "/repo/config"});
  EXPECT_THAT(post.out, HasSubstr(":status: 200")) << post.out;
  EXPECT_EQ(store.Read("repo/config"), "repository config");
  Outcome get = Program({"nghttp", u + "/repo/config"});
  EXPECT_EQ(get.out, "repository config");
  Outcome list = Program({"nghttp", "-H", "accept: application/vnd.x.restic.rest.v2", u + "/repo/"});
  // 17 is the length of "repository config", as posted above.
  EXPECT_THAT(list.out, HasSubstr("{\"name\":\"config\",\"size\":17}"));
  // The same listing without the v2 Accept header is refused.
  Outcome v1 = Program({"nghttp", "-v", u + "/repo/"});
  EXPECT_THAT(v1.out, HasSubstr(":status: 400"));
  Outcome dots = Program({"nghttp", "-v", u + "/../outside"});
  EXPECT_THAT(dots.out, HasSubstr(":status: 400"));
  // Header names are lower case in HTTP/2, unlike the "Server:" looked for in the HTTP/1.1 tests.
  EXPECT_THAT(dots.out, HasSubstr("server: zorvex/"));
}

TEST(ServeRestic, StdioRefusesATerminal) {
  if (!Have("script")) GTEST_SKIP() << "script is not installed";
  Scratch store;
  // script runs the command on a pseudo-terminal, which is what the server must notice. Both its
  // output streams go to that terminal, so the message turns up in out even if it was written to
  // standard error.
  Outcome o = Program({"script", "-qec", std::string(ZORVEX_BINARY) + " serve restic --stdio " + store.Root(),
                       "/dev/null"});
  EXPECT_THAT(o.out, HasSubstr("Refusing to run HTTP2 server directly on a terminal, please let restic start zorvex"));
}

}  // namespace
}  // namespace zorvex::e2e
