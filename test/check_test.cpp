// The commands that compare two trees or tidy one, run as a user runs them on real directories:
// check, cryptcheck, cryptdecode and dedupe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fs/config/obscure/obscure.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Parent directories are made first because an ofstream does not create them: without that step
// the write would fail silently. An existing file is truncated, so a second Write to the same path
// replaces the content, which the tests use to change one side of a pair.
void Write(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Two trees with the same files.
struct Trees {
  // These initialisers run before the constructor body, so both directories are there when the
  // loop writes into them.
  std::string src = TempDir();
  std::string dst = TempDir();
  Trees() {
    // One file at the top, one a level down and one two levels down. The "3 matching files" the
    // tests expect is the size of this map, so a new entry changes those counts.
    for (const auto& [path, content] :
         std::map<std::string, std::string>{{"a", "alpha"}, {"dir/b", "bravo"}, {"dir/sub/c", std::string(100000, 'c')}}) {
      Write(src + "/" + path, content);
      Write(dst + "/" + path, content);
    }
  }
};

// Puts "--retries 1" in front of the command, so that a comparison that is meant to fail runs once
// instead of being tried again. The vector is taken by value, so the insertion does not reach the
// caller, and a test can extend its own list and pass it again.
Outcome Once(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), {"--retries", "1"});
  return Zorvex(args, env);
}

TEST(Check, IdenticalTreesMatch) {
  Trees t;
  Outcome o = Once({"check", t.src, t.dst});
  EXPECT_EQ(o.status, 0) << o.err;
  // The leading ": " belongs to the match: without it "10 differences found" would pass as well.
  EXPECT_THAT(o.err, HasSubstr(": 0 differences found"));
  EXPECT_THAT(o.err, HasSubstr(": 3 matching files"));
  EXPECT_THAT(o.err, Not(HasSubstr("ERROR")));
  EXPECT_EQ(o.out, "");
}

TEST(Check, DifferencesFailTheCommand) {
  Trees t;
  Write(t.dst + "/dir/b", "brav0");  // same size, other bytes
  Write(t.dst + "/extra", "x");
  stdfs::remove(t.dst + "/a");
  Outcome o = Once({"check", t.src, t.dst});
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("dir/b: MD5 differ"));
  EXPECT_THAT(o.err, HasSubstr("a: File not in Local file system at " + t.dst));
  EXPECT_THAT(o.err, HasSubstr("extra: File not in Local file system at " + t.src));
  // The three are dir/b with changed bytes, extra only in the destination and a only in the
  // source.
  EXPECT_THAT(o.err, HasSubstr("3 differences found"));

  // One way: the extra destination file is no error, the rest still is.
  o = Once({"check", "--one-way", t.src, t.dst});
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, Not(HasSubstr("extra: File not in")));
  // Only a and dir/b are left, since extra exists on the destination side alone.
  EXPECT_THAT(o.err, HasSubstr("2 differences found"));

  // Sizes only: the changed bytes go unnoticed.
  Write(t.dst + "/a", "alpha");
  // The file a had to be put back first, because a missing file fails even a size check. Both
  // versions of dir/b are five bytes long, and --one-way still keeps extra out of the result.
  o = Once({"check", "--one-way", "--size-only", t.src, t.dst});
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST(Check, DownloadComparesTheData) {
  Trees t;
  Outcome o = Once({"check", "--download", t.src, t.dst});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr(": 3 matching files"));

  // Only the last of the 100000 bytes changes, so the sizes agree and the comparison has to read
  // to the very end to find the difference.
  std::string changed(100000, 'c');
  changed[99999] = 'd';
  Write(t.dst + "/dir/sub/c", changed);
  Write(t.dst + "/extra", "x");
  o = Once({"check", "--download", "--one-way", t.src, t.dst});
  EXPECT_NE(o.status, 0);
  // The one difference is dir/sub/c; extra was added to the destination to show that --one-way
  // leaves it out with --download too.
  EXPECT_THAT(o.err, HasSubstr("1 differences found"));
  EXPECT_THAT(o.err, Not(HasSubstr("extra")));
}

TEST(Check, ArgumentsAreChecked) {
  Outcome o = Once({"check", TempDir()});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Command check needs 2 arguments minimum"));
}

// The settings of a crypt remote "secret" over a local directory, as environment variables.
std::map<std::string, std::string> CryptEnv(const std::string& store, const std::string& mode = "standard") {
  // Each variable sets one option of the remote named in the middle of it, so no configuration
  // file is needed. The password has to be given in its obscured form, as it would stand in a
  // configuration file.
  return {{"ZORVEX_CONFIG_SECRET_TYPE", "crypt"},
          {"ZORVEX_CONFIG_SECRET_REMOTE", store},
          {"ZORVEX_CONFIG_SECRET_FILENAME_ENCRYPTION", mode},
          {"ZORVEX_CONFIG_SECRET_PASSWORD", obscure::MustObscure("correct horse")},
          {"ZORVEX_CONFIG_PLAIN_TYPE", "local"}};
}

TEST(Cryptcheck, ComparesWithoutDownloadingTheStoredFiles) {
  Trees t;
  const std::string store = TempDir();
  auto env = CryptEnv(store);
  // Fills the store with encrypted copies of the three files. The comparisons below mean nothing
  // if this fails, hence the ASSERT.
  Outcome o = Once({"copy", t.src, "secret:"}, env);
  ASSERT_EQ(o.status, 0) << o.err;

  o = Once({"cryptcheck", "-vv", t.src, "secret:"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Using MD5 for hash comparisons"));
  EXPECT_THAT(o.err, HasSubstr("a: OK"));
  EXPECT_THAT(o.err, HasSubstr(": 3 matching files"));

  // One byte changed, the size kept: the hashes differ.
  Write(t.src + "/dir/b", "bravO");
  // Together with the changed dir/b this makes the two differences expected below: one file whose
  // hash differs and one that was never stored.
  Write(t.src + "/new", "n");
  o = Once({"cryptcheck", t.src, "secret:"}, env);
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("dir/b: hashes differ (secret:"));
  EXPECT_THAT(o.err, HasSubstr("new: File not in"));
  EXPECT_THAT(o.err, HasSubstr("2 differences found"));

  // A plain remote as the second argument.
  o = Once({"cryptcheck", t.src, t.dst}, env);
  EXPECT_NE(o.status, 0);
  // The path was given without a remote name, yet the message shows it with "local:" in front.
  EXPECT_THAT(o.err, HasSubstr("local:" + t.dst + " is not a crypt remote"));
}

TEST(Cryptcheck, OneWayIgnoresExtraStoredFiles) {
  Trees t;
  const std::string store = TempDir();
  auto env = CryptEnv(store);
  ASSERT_EQ(Once({"copy", t.src, "secret:"}, env).status, 0);
  // The stored copy of a now has no counterpart in the source. That fails the plain run and is
  // passed over by the one-way run after it.
  stdfs::remove(t.src + "/a");
  EXPECT_NE(Once({"cryptcheck", t.src, "secret:"}, env).status, 0);
  Outcome o = Once({"cryptcheck", "--one-way", t.src, "secret:"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
}

// The lines of text.
std::vector<std::string> Lines(const std::string& text) {
  // getline drops the newline and gives no empty last entry: "a\nb\n" becomes two lines, and empty
  // text becomes none. Empty lines in between are kept, so the size can be compared with the
  // number of names asked for.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Cryptdecode, EncryptsAndDecryptsNames) {
  for (const std::string mode : {"standard", "obfuscate"}) {
    SCOPED_TRACE(mode);
    auto env = CryptEnv(TempDir(), mode);
    // With --reverse the plain names go in and the encrypted ones come out. The percent sign in
    // the second name would be garbled if the output were ever used as a format string.
    Outcome o = Once({"cryptdecode", "--reverse", "secret:", "dir/file.txt", "100%.jpg"}, env);
    ASSERT_EQ(o.status, 0) << o.err;
    auto lines = Lines(o.out);
    ASSERT_EQ(lines.size(), 2u) << o.out;
    // A result line is the name as given, then blank, tab, blank, then the answer. The prefix is
    // asserted before it is cut off, because substr throws when the start lies beyond the end of
    // the line.
    const std::string prefix1 = "dir/file.txt \t ", prefix2 = "100%.jpg \t ";
    ASSERT_TRUE(lines[0].starts_with(prefix1)) << lines[0];
    ASSERT_TRUE(lines[1].starts_with(prefix2)) << lines[1];
    const std::string enc1 = lines[0].substr(prefix1.size()), enc2 = lines[1].substr(prefix2.size());
    EXPECT_NE(enc1, "dir/file.txt");

    // A name that cannot be decrypted is reported on its own line and does not fail the command,
    // so the status stays 0 and the other two names still get their answers.
    o = Once({"cryptdecode", "secret:", enc1, enc2, "not-encrypted"}, env);
    ASSERT_EQ(o.status, 0) << o.err;
    if (mode == "standard") {
      EXPECT_EQ(o.out, enc1 + " \t dir/file.txt\n" + enc2 + " \t 100%.jpg\nnot-encrypted \t Failed to decrypt\n");
    } else {
      auto back = Lines(o.out);
      ASSERT_EQ(back.size(), 3u);
      EXPECT_EQ(back[0], enc1 + " \t dir/file.txt");
      EXPECT_EQ(back[1], enc2 + " \t 100%.jpg");
      EXPECT_EQ(back[2], "not-encrypted \t Failed to decrypt");
    }
  }
}

TEST(Cryptdecode, RefusesOtherRemotesAndTooManyNames) {
  auto env = CryptEnv(TempDir());
  Outcome o = Once({"cryptdecode", TempDir(), "x"}, env);
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr(R"(The remote needs to be of type "crypt")"));

  std::vector<std::string> args = {"cryptdecode", "secret:"};
  // Ten names and the remote make 11 arguments, exactly the maximum. The name pushed later makes
  // 12, which is refused before anything is printed.
  for (int i = 0; i < 10; i++) args.push_back("n" + std::to_string(i));
  o = Once(args, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Lines(o.out).size(), 10u);
  args.push_back("one-too-many");
  o = Once(args, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Command cryptdecode needs 11 arguments maximum"));
  EXPECT_EQ(o.out, "");

  // Without a password no cipher can be made.
  env.erase("ZORVEX_CONFIG_SECRET_PASSWORD");
  o = Once({"cryptdecode", "secret:", "x"}, env);
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("password not set in config file"));
}

TEST(Dedupe, ModesFromTheArgumentOrTheFlag) {
  const std::string dir = TempDir();
  Write(dir + "/a", "1");
  Write(dir + "/sub/b", "2");
  // A local directory cannot hold two files of one name, so there is nothing to do in any mode.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dedupe", "first", dir}, {"dedupe", "RENAME", dir}, {"dedupe", "--dedupe-mode", "newest", dir},
        {"dedupe", dir}}) {
    // The mode comes as the first argument, in capitals, through the flag, or not at all. With a
    // single argument, that argument is the directory.
    Outcome o = Once(args);
    EXPECT_EQ(o.status, 0) << o.err;
  }
  Outcome o = Once({"dedupe", "-v", "largest", dir});
  EXPECT_THAT(o.err, HasSubstr("Looking for duplicates using largest mode."));
  EXPECT_TRUE(stdfs::exists(dir + "/a") && stdfs::exists(dir + "/sub/b"));

  o = Once({"dedupe", "latest", dir});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr(R"(Unknown mode for dedupe "latest".)"));
  // The wrong mode is refused before the search starts, so the line that announces the search must
  // be missing.
  EXPECT_THAT(o.err, Not(HasSubstr("Looking for duplicates")));

  o = Once({"dedupe", "--dedupe-mode", "latest", dir});
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr(R"(Unknown mode for dedupe "latest".)"));
}

}  // namespace
}  // namespace zorvex::e2e
