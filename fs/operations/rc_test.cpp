/*
 * Runs the operations remote-control calls without a server: JSON text becomes parameters, the
 * call is looked up by its path in a registry built for the test, and its function is run
 * directly. A test then compares the reply as JSON text, or looks for the effect on the in-memory
 * remote or in a temporary local directory. The fixture resets the memory backend and the remote
 * cache before it takes its own handle from that cache, so files seeded through the handle are the
 * ones a request naming ":memory:" finds.
 */
#include "fs/operations/rc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "backend/local/local.h"
#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/filter/filter.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/operations/test_helpers.h"
#include "fs/rc/params.h"
#include "fs/registry.h"
#include "lib/httpserver/test_util.h"
#include "lib/io/io.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::operations {
namespace {

using ::testing::HasSubstr;
using testing::kT1;
using testing::Sandbox;

// A failed write is recorded as a test failure, yet the text is still returned. The expected
// strings in the tests therefore depend on this writer's layout: tab indents and a newline after
// the last brace.
std::string JSONText(const rc::Params& p) {
  io::StringWriter w;
  EXPECT_FALSE(rc::WriteJSON(w, p));
  return w.str();
}

// A local directory removed with everything in it when the test ends.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("oprc") {}
  // The parent directories are made first because an ofstream does not create them. Binary mode
  // keeps the byte count exact for the size test, and the temporary stream closes at the end of
  // its statement, so the content is in the file before a call reads it.
  void Write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = std::filesystem::path(path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(std::filesystem::path(path()) / rel); }
};

class OperationsRcTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The extra remote is registered in the
  // initializer of a function-local static, so running the suite again in the same process does
  // not register it twice.
  static void SetUpTestSuite() {
    membackend::Register();
    backend::local::Register();
    // A remote that keeps no hashes at all.
    static bool registered = [] {
      fs::Register({.Name = "nohash",
                    .Description = "memory without hashes",
                    .NewFs = [](const Context&, const std::string& name, const std::string& root,
                                const configmap::MapperPtr&) {
                      // The empty hash set is what makes the fsinfo reply for ":nohash:" carry an
                      // empty Hashes array.
                      return memfs::NewFs({.name = name, .root = root, .hashes = hash::Set()});
                    }});
      return true;
    }();
    (void)registered;
  }

  // The order matters: the backend is reset and the cache emptied before mem_ is fetched, or the
  // handle could belong to a remote left by the previous test. A fresh filter is installed so that
  // no earlier rule hides files from the listing, size and delete calls.
  void SetUp() override {
    membackend::Reset();
    cache::Clear();
    filter::SetActiveFilter(filter::mustNewFilter());
    AddCalls(*registry_);
    // The cast gives the tests WriteObject and Dirs. Remotes with a root, such as ":memory:dir",
    // show the same stored files, so seeding through this one handle serves them too.
    mem_ = std::dynamic_pointer_cast<memfs::MemFs>(cache::Get(ctx(), ":memory:").fs);
    // A fatal failure here keeps the test body from running, so the tests use mem_ without
    // checking it.
    ASSERT_NE(mem_, nullptr);
  }

  const Context& ctx() { return sb_.ctx(); }

  // Calls Fn directly, so AuthRequired plays no part here and is checked just as a flag in the
  // registration test. Unparsable JSON is recorded as a failure and the call goes on with empty
  // parameters; an unknown path comes back as an error instead of a null dereference.
  Result<rc::Params> CallJSON(const std::string& path, const std::string& json) {
    auto in = rc::ParseParams(json);
    EXPECT_TRUE(in.ok()) << json;
    auto call = registry_->Get(path);
    EXPECT_NE(call, nullptr) << path;
    if (call == nullptr) return errors::New("no call");
    return call->Fn(ctx(), in.ok() ? *in : rc::Params());
  }

  // Every object gets the fixed time kT1, which the listing test expects as 2020-09-13T12:26:40.
  // The assertion returns from this helper alone, so the calling test carries on after a failed
  // write.
  void Put(const std::string& remote, const std::string& content) {
    ASSERT_TRUE(mem_->WriteObject(ctx(), remote, content, kT1).ok()) << remote;
  }
  // Any lookup error counts as absent, not just a missing object.
  bool Has(const std::string& remote) { return mem_->NewObject(ctx(), remote).ok(); }

  // Declared first, so it is built before the registry and the remote handle and destroyed after
  // them.
  Sandbox sb_;
  std::unique_ptr<rc::Registry> registry_ = rc::NewRegistry();
  memfs::MemFsPtr mem_;
};

TEST_F(OperationsRcTest, RegistersEveryCallWithItsTitleAndAuthentication) {
  struct Want {
    std::string path, title;
    bool auth;
  };
  // The rows are in path order, not in the order AddCalls registers them, because the result of
  // List is compared with them index by index.
  const std::vector<Want> want = {
      {"operations/about", "Return the space used on the remote", true},
      {"operations/cleanup", "Remove trashed files in the remote or path", true},
      {"operations/copyfile", "Copy a file from source remote to destination remote", true},
      {"operations/copyurl", "Copy the URL to the object", true},
      {"operations/delete", "Remove files in the path", true},
      {"operations/deletefile", "Remove the single file pointed to", true},
      {"operations/fsinfo", "Return information about the remote", false},
      {"operations/list", "List the given remote and path in JSON format", true},
      {"operations/mkdir", "Make a destination directory or container", true},
      {"operations/movefile", "Move a file from source remote to destination remote", true},
      {"operations/publiclink", "Create or retrieve a public link to the given file or folder.", true},
      {"operations/purge", "Remove a directory or container and all of its contents", true},
      {"operations/rmdir", "Remove an empty directory or container", true},
      {"operations/rmdirs", "Remove all the empty directories in the path", true},
      {"operations/size", "Count the number of bytes and files in remote", true},
  };
  auto calls = registry_->List();
  // This must stop the test on a mismatch, since the loop below indexes calls by the size of want.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(calls[i]->Path, want[i].path);
    EXPECT_EQ(calls[i]->Title, want[i].title) << want[i].path;
    EXPECT_EQ(calls[i]->AuthRequired, want[i].auth) << want[i].path;
    EXPECT_THAT(calls[i]->Help, ::testing::StartsWith("This takes the following parameters")) << want[i].path;
  }
  EXPECT_THAT(registry_->Get("operations/rmdirs")->Help,
              HasSubstr("- leaveRoot - boolean, set to true not to delete the root\n"));
  EXPECT_THAT(registry_->Get("operations/copyurl")->Help, HasSubstr("- url - string, URL to read from\n"));
  // The help must not offer a "remote" parameter, because the call works on the whole of "fs" and
  // ignores one if given.
  EXPECT_THAT(registry_->Get("operations/delete")->Help, ::testing::Not(HasSubstr("- remote - ")));
  EXPECT_THAT(registry_->Get("operations/fsinfo")->Help, HasSubstr("\"OpenWriterAt\": true"));
}

TEST_F(OperationsRcTest, ListGivesTheJSONListingItems) {
  Put("dir/a.json", "hello");
  Put("dir/sub/b.json", "xy");

  // No opt: one level, modification times read, no hashes.
  auto one = CallJSON("operations/list", R"({"fs": ":memory:", "remote": "dir"})");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  // The memory remote's directories carry the time they were listed.
  const std::string one_text =
      std::regex_replace(JSONText(*one), std::regex(R"re("ModTime": "20[0-9-]+T[0-9:.]+Z",\n(\t+)"IsDir": true)re"),
                         "\"ModTime\": \"<now>\",\n$1\"IsDir\": true");
  // Path is relative to the root of "fs", not to the directory asked for, hence "dir/a.json"
  // rather than "a.json". Without recursion "dir/sub" appears but its b.json does not; a directory
  // has size -1 and no ID.
  EXPECT_EQ(one_text, R"({
	"list": [
		{
			"Path": "dir/a.json",
			"Name": "a.json",
			"Size": 5,
			"MimeType": "application/json",
			"ModTime": "2020-09-13T12:26:40.000000000Z",
			"IsDir": false,
			"ID": "1"
		},
		{
			"Path": "dir/sub",
			"Name": "sub",
			"Size": -1,
			"MimeType": "inode/directory",
			"ModTime": "<now>",
			"IsDir": true
		}
	]
}
)");

  // With the root moved to "dir" the same file is now listed as "a.json". The filesOnly option
  // drops the entry for "sub" but still descends into it, so "sub/b.json" is there. With noModTime
  // the ModTime key stays, holding an empty string.
  auto deep = CallJSON("operations/list",
                       R"({"fs": ":memory:dir", "remote": "", "opt": {"recurse": true, "showHash": true, "filesOnly": true,
                           "noModTime": true}})");
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  EXPECT_EQ(JSONText(*deep), R"({
	"list": [
		{
			"Path": "a.json",
			"Name": "a.json",
			"Size": 5,
			"MimeType": "application/json",
			"ModTime": "",
			"IsDir": false,
			"Hashes": {
				"MD5": "5d41402abc4b2a76b9719d911017c592",
				"SHA-1": "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"
			},
			"ID": "1"
		},
		{
			"Path": "sub/b.json",
			"Name": "b.json",
			"Size": 2,
			"MimeType": "application/json",
			"ModTime": "",
			"IsDir": false,
			"Hashes": {
				"MD5": "3e44107170a520582ade522fa73c1d15",
				"SHA-1": "5f8459982f9f619f4b0d9af2542a2086e56a4bef"
			},
			"ID": "2"
		}
	]
}
)");

  // An existing directory with nothing in it must give an empty array, not null and not the error
  // a missing directory gives.
  mem_->Mkdir(ctx(), "empty").Ignore();
  auto empty = CallJSON("operations/list", R"({"fs": ":memory:", "remote": "empty"})");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(JSONText(*empty), "{\n\t\"list\": []\n}\n");
}

TEST_F(OperationsRcTest, ListParameterErrors) {
  struct Case {
    std::string json, error;
    bool invalid;  // ErrParamInvalid, else ErrParamNotFound
  };
  // The number 3 is reported as float64, whatever its JSON spelling. Inside "opt" a string is not
  // converted to a boolean, so "yes" is refused, whereas the top-level leaveRoot of
  // operations/rmdirs accepts the string "true".
  const std::vector<Case> cases = {
      {R"({})", "Didn't find key \"remote\" in input", false},
      {R"({"remote": ""})", "Didn't find key \"fs\" in input", false},
      {R"({"fs": 3, "remote": ""})", "expecting string value for key \"fs\" (was float64)", true},
      {R"({"fs": ":memory:", "remote": "", "opt": {"recurse": "yes"}})",
       "key \"opt\": Reshape failed to Unmarshal: json: cannot unmarshal string into field ListJSONOpt.recurse of type bool",
       true},
  };
  for (const Case& c : cases) {
    auto got = CallJSON("operations/list", c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().Message(), c.error) << c.json;
    // The flag picks which predicate has to hold, so the kind of the error is checked as well as
    // its text.
    EXPECT_EQ(c.invalid ? rc::IsErrParamInvalid(got.error()) : rc::IsErrParamNotFound(got.error()), true) << c.json;
  }
  // Here the parameters are fine and the listing itself fails, so the message carries the
  // operation's own prefix.
  auto missing = CallJSON("operations/list", R"({"fs": ":memory:", "remote": "nothere"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "error in ListJSON: directory not found");
}

TEST_F(OperationsRcTest, AboutSizeAndFsInfoReplies) {
  Put("a", "12345");
  Put("d/b", "123");
  // The count goes down into "d": 5 bytes in "a" and 3 in "d/b" make 8 bytes in 2 objects.
  auto size = CallJSON("operations/size", R"({"fs": ":memory:"})");
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(JSONText(*size), "{\n\t\"bytes\": 8,\n\t\"count\": 2\n}\n");

  membackend::ScopedConfigFile config({{"q", {{"type", "memory"}, {"quota", "1M"}}},
                                        {"noabout", {{"type", "memory"}, {"disable", "about"}}}});
  fs::FsPtr q = cache::Get(ctx(), "q:").fs;
  ASSERT_NE(q, nullptr);
  // Writes through the cached remote that the request for "q:" will use. The 8 bytes come off the
  // quota of 1M, 1048576 bytes, leaving 1048568 free. The reply counts one object, so the two
  // files put in ":memory:" are not part of it.
  std::dynamic_pointer_cast<memfs::MemFs>(q)->WriteObject(ctx(), "x", "12345678", kT1).error().Ignore();
  auto about = CallJSON("operations/about", R"({"fs": "q:"})");
  ASSERT_TRUE(about.ok()) << about.error().Message();
  EXPECT_EQ(JSONText(*about), "{\n\t\"free\": 1048568,\n\t\"objects\": 1,\n\t\"total\": 1048576,\n\t\"used\": 8\n}\n");
  auto no_about = CallJSON("operations/about", R"({"fs": "noabout:"})");
  ASSERT_FALSE(no_about.ok());
  EXPECT_THAT(no_about.error().Message(), ::testing::EndsWith(" doesn't support about"));

  auto info = CallJSON("operations/fsinfo", R"({"fs": ":memory:d"})");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  fs::FsPtr f = cache::Get(ctx(), ":memory:d").fs;
  // The expected feature lines are built from the remote itself, so a newly added feature does not
  // break the comparison.
  std::string features;
  for (const auto& [name, on] : f->Features()->Enabled()) {
    features += "\t\t\"" + name + "\": " + (on ? "true" : "false") + ",\n";
  }
  // Cuts the ",\n" after the last entry, since the JSON has no trailing comma. This relies on
  // there being at least one feature.
  features.resize(features.size() - 2);
  // The keys come out in alphabetical order, not in the order of the FsInfo fields. A Precision of
  // 1 is one nanosecond.
  EXPECT_EQ(JSONText(*info), "{\n\t\"Features\": {\n" + features + "\n\t},\n\t\"Hashes\": [\n\t\t\"MD5\",\n\t\t\"SHA-1\"\n\t],\n"
                             "\t\"Name\": \"" + f->Name() + "\",\n\t\"Precision\": 1,\n\t\"Root\": \"d\",\n"
                             "\t\"String\": \"" + f->String() + "\"\n}\n");
  // The text above is derived from the same feature list as the reply, so two values are also
  // checked against fixed expectations.
  EXPECT_THAT(features, HasSubstr("\"Copy\": true"));
  EXPECT_THAT(features, HasSubstr("\"CleanUp\": false"));

  auto nohash = CallJSON("operations/fsinfo", R"({"fs": ":nohash:"})");
  ASSERT_TRUE(nohash.ok()) << nohash.error().Message();
  EXPECT_THAT(JSONText(*nohash), HasSubstr("\n\t\"Hashes\": [],\n"));
}

TEST_F(OperationsRcTest, CopyAndMoveFiles) {
  Put("src/f.txt", "content");
  auto copied = CallJSON("operations/copyfile", R"({"srcFs": ":memory:src", "srcRemote": "f.txt",
                                                    "dstFs": ":memory:dst", "dstRemote": "g.txt"})");
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_TRUE(copied->empty());
  EXPECT_TRUE(Has("src/f.txt"));
  EXPECT_TRUE(Has("dst/g.txt"));

  TempDir local;
  // Moves between two backends, from memory to disk, and into a directory "sub" that does not
  // exist yet. The local path is pasted into the JSON unescaped, so it must hold no quotes or
  // backslashes.
  auto moved = CallJSON("operations/movefile", R"({"srcFs": ":memory:src", "srcRemote": "f.txt", "dstFs": ")" +
                                                   local.path() + R"(", "dstRemote": "sub/h.txt"})");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_FALSE(Has("src/f.txt"));
  EXPECT_TRUE(local.Exists("sub/h.txt"));

  auto missing = CallJSON("operations/copyfile", R"({"srcFs": ":memory:src", "srcRemote": "gone", "dstFs": ":memory:",
                                                     "dstRemote": "x"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), fs::ErrorObjectNotFound());
  // The source "a" does not exist either, yet the error names the missing key: the parameters are
  // read before the source is looked up.
  auto no_dst = CallJSON("operations/movefile", R"({"srcFs": ":memory:", "srcRemote": "a", "dstFs": ":memory:"})");
  ASSERT_FALSE(no_dst.ok());
  EXPECT_EQ(no_dst.error().Message(), "Didn't find key \"dstRemote\" in input");
}

TEST_F(OperationsRcTest, DirectoryCommands) {
  ASSERT_TRUE(CallJSON("operations/mkdir", R"({"fs": ":memory:", "remote": "a/b/c"})").ok());
  // A superset match, because the remote may hold other directories; what matters is that the
  // missing parents were made too.
  EXPECT_THAT(mem_->Dirs(), ::testing::IsSupersetOf({"a", "a/b", "a/b/c"}));
  ASSERT_TRUE(CallJSON("operations/rmdir", R"({"fs": ":memory:", "remote": "a/b/c"})").ok());
  EXPECT_THAT(mem_->Dirs(), ::testing::Not(::testing::Contains("a/b/c")));

  // rmdirs: without leaveRoot the named directory goes too when it ends up empty.
  mem_->Mkdir(ctx(), "r/x/y").Ignore();
  ASSERT_TRUE(CallJSON("operations/rmdirs", R"({"fs": ":memory:", "remote": "r"})").ok());
  EXPECT_THAT(mem_->Dirs(), ::testing::Not(::testing::Contains("r")));
  mem_->Mkdir(ctx(), "k/x").Ignore();
  ASSERT_TRUE(CallJSON("operations/rmdirs", R"({"fs": ":memory:", "remote": "k", "leaveRoot": "true"})").ok());
  EXPECT_THAT(mem_->Dirs(), ::testing::Contains("k"));
  EXPECT_THAT(mem_->Dirs(), ::testing::Not(::testing::Contains("k/x")));
  // By now "k" is empty, so treating the unreadable value as false would have removed it. Its
  // survival shows that the call fails before it touches anything.
  auto bad = CallJSON("operations/rmdirs", R"({"fs": ":memory:", "remote": "k", "leaveRoot": "perhaps"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(rc::IsErrParamInvalid(bad.error()));
  EXPECT_THAT(mem_->Dirs(), ::testing::Contains("k"));

  Put("p/one", "1");
  Put("p/deep/two", "2");
  Put("keep", "k");
  ASSERT_TRUE(CallJSON("operations/purge", R"({"fs": ":memory:", "remote": "p"})").ok());
  EXPECT_FALSE(Has("p/one"));
  EXPECT_FALSE(Has("p/deep/two"));
  EXPECT_TRUE(Has("keep"));
}

TEST_F(OperationsRcTest, DeletingFiles) {
  Put("d/one", "1");
  Put("other/two", "2");
  // delete ignores "remote": the whole remote named by "fs" is processed.
  ASSERT_TRUE(CallJSON("operations/delete", R"({"fs": ":memory:", "remote": "d"})").ok());
  EXPECT_FALSE(Has("d/one"));
  EXPECT_FALSE(Has("other/two"));

  Put("a", "1");
  Put("b", "2");
  // A name that matches nothing must give the not-found error and leave the other files alone,
  // rather than widen the deletion to the whole remote.
  auto gone = CallJSON("operations/deletefile", R"({"fs": ":memory:", "remote": "nothere"})");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), fs::ErrorObjectNotFound());
  EXPECT_TRUE(Has("a"));
  EXPECT_TRUE(Has("b"));
  ASSERT_TRUE(CallJSON("operations/deletefile", R"({"fs": ":memory:", "remote": "a"})").ok());
  EXPECT_FALSE(Has("a"));
  EXPECT_TRUE(Has("b"));

  sb_.ClearLines();
  // The flag stays set for the rest of this test. The cleanup and publiclink calls below still
  // fail under it, since the memory remote supports neither.
  fs::EditConfig()->DryRun = true;
  ASSERT_TRUE(CallJSON("operations/deletefile", R"({"fs": ":memory:", "remote": "b"})").ok());
  EXPECT_TRUE(Has("b")) << "--dry-run deletes nothing";

  auto cleanup = CallJSON("operations/cleanup", R"({"fs": ":memory:"})");
  ASSERT_FALSE(cleanup.ok());
  EXPECT_THAT(cleanup.error().Message(), ::testing::EndsWith(" doesn't support cleanup"));
  auto link = CallJSON("operations/publiclink", R"({"fs": ":memory:", "remote": "b"})");
  ASSERT_FALSE(link.ok());
  EXPECT_THAT(link.error().Message(), ::testing::EndsWith(" doesn't support public links"));
}

TEST_F(OperationsRcTest, CopyURL) {
  // The handler captures this counter by reference; declared before the server, it outlives it.
  int requests = 0;
  auto server = httpserver::testing::StartServer([&](httpserver::Request&, httpserver::ResponseWriter& w) {
    requests++;
    w.WriteString("downloaded").Ignore();
  });
  auto no_url = CallJSON("operations/copyurl", R"({"fs": ":memory:", "remote": "u"})");
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().Message(), "Didn't find key \"url\" in input");
  // The missing "url" is found before anything is fetched, so the server has seen no request.
  EXPECT_EQ(requests, 0);

  auto got = CallJSON("operations/copyurl",
                      std::string(R"({"fs": ":memory:", "remote": "u/file", "url": "http://)") + server->addresses()[0] + R"(/page"})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->empty());
  auto o = mem_->NewObject(ctx(), "u/file");
  ASSERT_TRUE(o.ok());
  // The body "downloaded" is 10 bytes long, so the size shows that the whole of it was stored.
  EXPECT_EQ((*o)->Size(), 10);
}

TEST_F(OperationsRcTest, LocalDirectories) {
  TempDir dir;
  dir.Write("top.bin", std::string(100, 'x'));
  dir.Write("sub/inner.bin", std::string(28, 'y'));
  // 100 bytes at the top and 28 in "sub" make the expected 128.
  auto size = CallJSON("operations/size", R"({"fs": ")" + dir.path() + R"("})");
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_EQ(JSONText(*size), "{\n\t\"bytes\": 128,\n\t\"count\": 2\n}\n");

  auto list = CallJSON("operations/list", R"({"fs": ")" + dir.path() + R"(", "remote": "", "opt": {"recurse": true,
                                              "noModTime": true}})");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> paths;
  for (const auto& item : (*list)["list"]) paths.push_back(item["Path"].get<std::string>());
  // The order of a disk listing is not relied on, so the paths are sorted before the comparison.
  // The directory "sub" is among them because filesOnly is not set.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"sub", "sub/inner.bin", "top.bin"}));

  // A remote string naming a file is refused, as the remote cache reports it.
  auto file = CallJSON("operations/list", R"({"fs": ")" + dir.path() + R"(/top.bin", "remote": ""})");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), fs::ErrorIsFile());

  auto info = CallJSON("operations/fsinfo", R"({"fs": ")" + dir.path() + R"("})");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ((*info)["Root"], dir.path());
  EXPECT_EQ((*info)["Features"]["IsLocal"], true);

  // The purge is confined to the path given in "remote": the file beside "sub" in the same root
  // must survive.
  ASSERT_TRUE(CallJSON("operations/purge", R"({"fs": ")" + dir.path() + R"(", "remote": "sub"})").ok());
  EXPECT_FALSE(dir.Exists("sub"));
  EXPECT_TRUE(dir.Exists("top.bin"));
}

}  // namespace
}  // namespace zorvex::operations
