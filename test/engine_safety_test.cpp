// The transfer engine's guards, run as a user meets them: syncs refused when the two sides share
// storage through a union or a crypt remote, a crypt remote read with the wrong password, a
// files-from copy into a new directory, --immutable on single files, check --download, and rcat
// with streaming turned off. Each case checks what is on disk afterwards, not only the messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/config/obscure/obscure.h"
#include "test/run.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the program with one attempt, so that failures come back at once.
Outcome Once(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), {"--retries", "1"});
  return Zorvex(args, env);
}

// The settings of a crypt remote NAME over the directory store, as environment variables.
void AddCrypt(std::map<std::string, std::string>& env, const std::string& name, const std::string& store,
              const std::string& password) {
  env["ZORVEX_CONFIG_" + name + "_TYPE"] = "crypt";
  env["ZORVEX_CONFIG_" + name + "_REMOTE"] = store;
  env["ZORVEX_CONFIG_" + name + "_PASSWORD"] = obscure::MustObscure(password);
}

// Every file and directory below the root with the contents of the files, as one comparable value.
std::map<std::string, std::string> Snapshot(const Scratch& s) {
  std::map<std::string, std::string> out = s.Contents();
  for (const std::string& entry : s.Tree()) out.emplace(entry, "");
  return out;
}

// A sync or move whose two sides share storage through a wrapper is refused before anything is
// listed or written: fatal (exit 7), and every file on disk as it was.
TEST(Overlap, WrappersAreSeenThrough) {
  Scratch s;
  s.File("a/b/kept.txt", "source");
  s.File("a/other.txt", "beside the source");
  s.File("m2/m2.txt", "second member");
  s.File("store/not-encrypted", "plain");
  s.File("elsewhere/new.txt", "new");
  std::map<std::string, std::string> env;
  env["ZORVEX_CONFIG_UN_TYPE"] = "union";
  env["ZORVEX_CONFIG_UN_REMOTES"] = s.Path("a") + " " + s.Path("m2");
  AddCrypt(env, "SEC", s.Path("store"), "correct horse");
  AddCrypt(env, "DEEP", "un:vault", "correct horse");  // a crypt remote over the union

  const std::vector<std::vector<std::string>> refused = {
      {"sync", s.Path("a/b"), "un:"},            // the union's first member holds the source
      {"sync", "un:", s.Path("a/b")},            // and the other way round
      {"sync", s.Path("m2"), "un:"},             // the writable member
      {"move", s.Path("a/b"), "un:"},
      {"sync", s.Path("store"), "sec:"},         // the crypt remote writes into the source
      {"sync", "sec:", s.Path("store/sub")},
      {"move", "sec:", s.Path("store")},
      {"sync", s.Path("m2/vault"), "deep:"},     // crypt over union over the source
  };
  const auto before = Snapshot(s);
  for (const auto& args : refused) {
    Outcome o = Once(args, env);
    const std::string what = args[0] + " " + args[1] + " " + args[2];
    EXPECT_EQ(o.status, 7) << what << "\n" << o.err;
    EXPECT_THAT(o.err, HasSubstr("can't sync or move files on overlapping remotes")) << what;
    EXPECT_EQ(Snapshot(s), before) << what;
  }

  // Remotes that share no storage still sync.
  Outcome o = Once({"sync", s.Path("elsewhere"), "un:fresh"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Read("m2/fresh/new.txt"), "new");  // in the writable member
  o = Once({"sync", s.Path("elsewhere"), "sec:copy"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  o = Once({"sync", "sec:copy", s.Path("plain-copy")}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Read("plain-copy/new.txt"), "new");
}

// A crypt remote opened with another password reads names it cannot decrypt: each is shown and
// counted as an error, so a sync from it deletes nothing.
TEST(CryptWrongPassword, NothingIsDeletedForNamesThatDoNotDecrypt) {
  Scratch s;
  for (const char* name : {"one.txt", "two.txt", "three.txt", "dir/four.txt"}) s.File(std::string("plain/") + name, name);
  std::map<std::string, std::string> env;
  AddCrypt(env, "RIGHT", s.Path("store"), "correct horse");
  AddCrypt(env, "WRONG", s.Path("store"), "battery staple");
  ASSERT_EQ(Once({"copy", s.Path("plain"), "right:"}, env).status, 0);
  ASSERT_EQ(Once({"copy", s.Path("plain"), s.Path("backup")}, env).status, 0);
  const auto before = Snapshot(s);

  Outcome listed = Once({"ls", "wrong:"}, env);
  EXPECT_NE(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.err, HasSubstr("NOTICE"));
  EXPECT_THAT(listed.err, HasSubstr("Skipping undecryptable file name"));
  EXPECT_THAT(listed.err, HasSubstr("Skipping undecryptable dir name"));

  Outcome synced = Once({"sync", "wrong:", s.Path("backup")}, env);
  EXPECT_NE(synced.status, 0) << synced.err;
  EXPECT_THAT(synced.err, HasSubstr("not deleting files as there were IO errors"));
  EXPECT_EQ(Snapshot(s), before);

  // With the right password the same sync has nothing to do.
  Outcome right = Once({"sync", "right:", s.Path("backup")}, env);
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(Snapshot(s), before);
}

// A files-from copy or sync into a directory that does not exist yet is no error: the destination
// is simply empty.
TEST(FilesFrom, IntoANewDirectory) {
  Scratch s;
  s.File("src/a.txt", "a");
  s.File("src/sub/b.txt", "b");
  s.File("src/unlisted.txt", "u");
  s.File("list", "a.txt\nsub/b.txt\n");
  for (const std::string cmd : {"copy", "sync"}) {
    const std::string dst = "new-" + cmd + "/deeper";
    Outcome o = Once({cmd, "--files-from", s.Path("list"), s.Path("src"), s.Path(dst)});
    EXPECT_EQ(o.status, 0) << cmd << "\n" << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("error listing"))) << cmd;
    EXPECT_THAT(o.err, Not(HasSubstr("ERROR"))) << cmd;
    EXPECT_EQ(s.Read(dst + "/a.txt"), "a") << cmd;
    EXPECT_EQ(s.Read(dst + "/sub/b.txt"), "b") << cmd;
    EXPECT_FALSE(s.Exists(dst + "/unlisted.txt")) << cmd;
  }
  // A sync run again with the list shortened deletes what left the list.
  s.File("list", "a.txt\n");
  Outcome o = Once({"sync", "--files-from", s.Path("list"), "--delete-excluded", s.Path("src"),
                    s.Path("new-sync/deeper")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(s.Exists("new-sync/deeper/sub/b.txt"));
  EXPECT_TRUE(s.Exists("new-sync/deeper/a.txt"));
}

// --immutable refuses to replace a changed file whichever form of copy names it.
TEST(Immutable, SingleFilesAreRefusedAsDirectoriesAre) {
  Scratch s;
  s.File("src/f.txt", "new content");
  s.File("src/same.txt", "same");
  s.File("dst/f.txt", "old");
  s.File("dst/g.txt", "old");
  ASSERT_EQ(Once({"copyto", s.Path("src/same.txt"), s.Path("dst/same.txt")}).status, 0);  // with its time

  Outcome dir = Once({"copy", "--immutable", s.Path("src"), s.Path("dst")});
  EXPECT_NE(dir.status, 0);
  EXPECT_EQ(s.Read("dst/f.txt"), "old");

  const std::vector<std::vector<std::string>> forms = {
      {"copy", "--immutable", s.Path("src/f.txt"), s.Path("dst")},
      {"copyto", "--immutable", s.Path("src/f.txt"), s.Path("dst/f.txt")},
      {"copyto", "--immutable", s.Path("src/f.txt"), s.Path("dst/g.txt")},
      {"moveto", "--immutable", s.Path("src/f.txt"), s.Path("dst/f.txt")},
  };
  for (const auto& args : forms) {
    const std::string what = args[0] + " " + args[3];
    Outcome o = Once(args);
    EXPECT_EQ(o.status, dir.status) << what << "\n" << o.err;
    EXPECT_THAT(o.err, HasSubstr("Source and destination exist but do not match: immutable file modified")) << what;
    EXPECT_EQ(s.Read("src/f.txt"), "new content") << what;
  }
  EXPECT_EQ(s.Read("dst/f.txt"), "old");
  EXPECT_EQ(s.Read("dst/g.txt"), "old");

  // A file that is the same, or not there yet, is fine.
  EXPECT_EQ(Once({"copy", "--immutable", s.Path("src/same.txt"), s.Path("dst")}).status, 0);
  Outcome fresh = Once({"copyto", "--immutable", s.Path("src/f.txt"), s.Path("dst/h.txt")});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(s.Read("dst/h.txt"), "new content");
}

// check --download names every file whose bytes differ, and its summary agrees with its result.
TEST(CheckDownload, NamesEachDifferingFile) {
  Scratch s;
  s.File("src/same", "same");
  s.File("src/x", "xxxx");
  s.File("src/dir/y", std::string(70000, 'y'));
  s.File("dst/same", "same");
  s.File("dst/x", "xxxX");  // same size, other bytes
  std::string y(70000, 'y');
  y[69999] = 'Y';
  s.File("dst/dir/y", y);
  Outcome o = Once({"check", "--download", s.Path("src"), s.Path("dst")});
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("x: contents differ"));
  EXPECT_THAT(o.err, HasSubstr("dir/y: contents differ"));
  EXPECT_THAT(o.err, HasSubstr(": 2 differences found"));
  EXPECT_THAT(o.err, Not(HasSubstr(": 0 differences found")));
  EXPECT_THAT(o.err, HasSubstr(": 1 matching files"));
  EXPECT_THAT(o.err, HasSubstr("last error was: 2 differences found"));
}

// rcat spools a stream for a destination that cannot take one; the spool itself always can, also
// with --disable PutStream.
TEST(Rcat, StreamsWithPutStreamDisabled) {
  Scratch s;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  s.File("in", big);
  RunOptions opts;
  opts.stdin_path = s.Path("in");
  Outcome o = ZorvexWith({"--retries", "1", "--disable", "PutStream", "--streaming-upload-cutoff", "1k", "rcat",
                          s.Path("dst/out")},
                         opts);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Read("dst/out"), big);
}

}  // namespace
}  // namespace zorvex::e2e
