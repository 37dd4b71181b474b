/*
 * Tests unpacking, the existence check, release installation and the address rules against real
 * files and a local HTTP server. Archives are built with libzip, and the Release fixture serves a
 * listing and an archive from its own members, so a test changes what is downloaded by assigning
 * to them. The fetch URL and the cache directory are process-wide settings: the fixture sets both
 * before each of its tests, and the address test sets the URL for each case.
 */
#include "cmd/rcd/rcd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/rcserver/rcserver.h"
#include "fs/config/config.h"
#include "fs/rc/rcflags/rcflags.h"
#include "lib/httpserver/test_util.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::cmd::rcd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// mismatch with the expected text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Entry {
  std::string name;
  std::string content;  // ignored for directories (names ending in "/")
};

// Writes a zip archive holding the entries in this order.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // In a helper an ASSERT leaves just the helper. The test is marked as failed, but its caller
  // carries on.
  ASSERT_NE(za, nullptr) << code;
  for (const Entry& e : entries) {
    if (e.name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
      continue;
    }
    // The final 0 means that libzip neither copies nor frees the buffer. The data is read when
    // zip_close writes the archive, so the entries must live until then.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    ASSERT_NE(src, nullptr);
    // A successful zip_file_add takes over the source, so it is not freed here.
    ASSERT_GE(zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << e.name << ": " << zip_strerror(za);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::string ZipBytes(const std::vector<Entry>& entries) {
  testutil::TempDir dir("rcd");
  const std::string path = dir / "a.zip";
  MakeZip(path, entries);
  // The bytes are in the returned string before dir goes out of scope.
  return ReadFile(path);
}

// The umask is set because it limits the modes that open and mkdir ask for: under 077 the expected
// 0644 would come out as 0600. With 022 both 0644 and 0755 pass unchanged.
TEST(Unzip, FilesAndDirectories) {
  ::umask(022);
  testutil::TempDir tmp("rcd");
  const std::string dir = tmp.path();
  MakeZip(dir + "/gui.zip", {{"build/", ""},
                             {"build/index.html", "<p>gui</p>"},
                             {"build/static/js/app.js", "let a;"},
                             {"build/empty/", ""}});
  // An Error converts to true when there is one, so ASSERT_FALSE means success. The destination
  // has a trailing slash here and none in the second call, which covers both spellings.
  ASSERT_FALSE(unzip(dir + "/gui.zip", dir + "/current/"));
  EXPECT_EQ(ReadFile(dir + "/current/build/index.html"), "<p>gui</p>");
  EXPECT_EQ(ReadFile(dir + "/current/build/static/js/app.js"), "let a;") << "parents made for a file";
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/current/build/empty")) << "an empty directory entry";
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/current/build/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // "build/static" has no entry of its own; it was made as a parent of app.js, so this checks the
  // mode used for implied directories.
  ASSERT_EQ(::stat((dir + "/current/build/static").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Unpacking again over the same place replaces the files' contents.
  MakeZip(dir + "/gui2.zip", {{"build/index.html", "new"}});
  ASSERT_FALSE(unzip(dir + "/gui2.zip", dir + "/current"));
  EXPECT_EQ(ReadFile(dir + "/current/build/index.html"), "new");
}

TEST(Unzip, EntriesOutsideTheDestinationStopTheExtraction) {
  testutil::TempDir tmp("rcd");
  const std::string dir = tmp.path();
  // The first ".." cancels "a" and the second leaves dest, so the cleaned target is outside.txt
  // beside it. The entries around it show that extraction runs in archive order and stops there:
  // the one before is kept, the one after is not written.
  MakeZip(dir + "/evil.zip", {{"first.txt", "1"}, {"a/../../outside.txt", "x"}, {"last.txt", "2"}});
  Error err = unzip(dir + "/evil.zip", dir + "/dest");
  EXPECT_EQ(err.Message(), dir + "/outside.txt: illegal file path");
  EXPECT_TRUE(std::filesystem::exists(dir + "/dest/first.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/outside.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/dest/last.txt")) << "nothing more is extracted";

  // A sibling whose name starts with the destination's is outside too.
  MakeZip(dir + "/sibling.zip", {{"../dest2/x.txt", "x"}});
  // Without the slash that unzip appends to the destination, "dest2" would pass a plain prefix
  // test against "dest".
  EXPECT_EQ(unzip(dir + "/sibling.zip", dir + "/dest").Message(), dir + "/dest2/x.txt: illegal file path");

  std::ofstream(dir + "/not.zip") << "this is not a zip archive";
  // The rest of each message is libzip's own wording, so just the part made by unzip is compared.
  EXPECT_THAT(unzip(dir + "/not.zip", dir + "/dest").Message(), StartsWith("open " + dir + "/not.zip: "));
  EXPECT_THAT(unzip(dir + "/missing.zip", dir + "/dest").Message(), StartsWith("open " + dir + "/missing.zip: "));
}

TEST(Exists, OnlyAMissingPathDoesNotExist) {
  testutil::TempDir tmp("rcd");
  const std::string dir = tmp.path();
  std::ofstream(dir + "/file") << "x";
  EXPECT_TRUE(exists(dir));
  EXPECT_TRUE(exists(dir + "/file"));
  EXPECT_FALSE(exists(dir + "/nothere"));
  // stat fails here with ENOTDIR, because a regular file stands where a directory is needed.
  EXPECT_TRUE(exists(dir + "/file/below")) << "not a directory is not 'does not exist'";
}

// A release site on 127.0.0.1: the listing at /releases/latest and the archive at /dl/gui.zip.
class Release : public ::testing::Test {
 protected:
  // The order matters: the listing needs the archive's size and the server's port, so the archive
  // is built and the server started before SetListing. The handler reads listing_ and zip_ when a
  // request arrives, so later assignments take effect with the next request.
  void SetUp() override {
    cache_ = cache_dir_.path();
    config::SetCacheDir(cache_);
    zip_ = ZipBytes({{"build/", ""}, {"build/index.html", "<p>v1</p>"}});
    server_ = httpserver::testing::StartServer([this](httpserver::Request& r, httpserver::ResponseWriter& w) {
      requests_++;
      if (r.path() == "/releases/latest") {
        w.WriteString(listing_).Ignore();
      } else if (r.path() == "/dl/gui.zip") {
        w.WriteString(zip_).Ignore();
      } else {
        httpserver::WriteError(w, "Not Found", 404);
      }
    });
    ASSERT_NE(server_, nullptr);
    base_ = "http://127.0.0.1:" + std::to_string(httpserver::testing::PortOf(*server_));
    SetListing("v1.2.3", base_ + "/dl/gui.zip");
    rcflags::RCFlagsOpt().WebGUIFetchURL = base_ + "/releases/latest";
  }

  // The size is taken from zip_ at the time of the call. A test that replaces zip_ must call this
  // again, or checkRelease will refuse the archive for its size.
  void SetListing(const std::string& tag, const std::string& url) {
    listing_ = R"({"tag_name": ")" + tag + R"(", "prerelease": false, "assets": [{"browser_download_url": ")" + url +
               R"(", "size": )" + std::to_string(zip_.size()) + R"(, "name": "gui.zip"}]})";
  }

  testutil::TempDir cache_dir_{"rcd"};
  std::string cache_, zip_, listing_, base_;
  std::atomic<int> requests_{0};
  // Declared last and so destroyed first, while the strings and the counter that the handler uses
  // still exist.
  std::unique_ptr<httpserver::Server> server_;
};

TEST_F(Release, DownloadsOnceAndAgainWhenForced) {
  const std::string gui = rcserver::WebGUIDir();
  EXPECT_EQ(gui, cache_ + "/webgui");
  ASSERT_FALSE(checkRelease(false));
  EXPECT_EQ(ReadFile(gui + "/current/build/index.html"), "<p>v1</p>");
  EXPECT_EQ(ReadFile(gui + "/v1.2.3.zip"), zip_) << "the archive is kept under its tag";
  // One request for the listing and one for the archive.
  EXPECT_EQ(requests_, 2);

  ASSERT_FALSE(checkRelease(false));
  EXPECT_EQ(requests_, 2) << "nothing is fetched while a release is unpacked";

  // A file that no archive contains. It would survive if the update were unpacked over "current"
  // and is gone if the directory is swapped as a whole.
  std::ofstream(gui + "/current/stale.txt") << "old";
  zip_ = ZipBytes({{"build/index.html", "<p>v2</p>"}});
  SetListing("v2.0.0", base_ + "/dl/gui.zip");
  ASSERT_FALSE(checkRelease(true));
  EXPECT_EQ(ReadFile(gui + "/current/build/index.html"), "<p>v2</p>");
  EXPECT_FALSE(std::filesystem::exists(gui + "/current/stale.txt")) << "the old release is replaced";
  EXPECT_TRUE(std::filesystem::exists(gui + "/v2.0.0.zip"));
}

TEST_F(Release, BadListings) {
  struct Case {
    std::string name, listing, want;
  };
  // The plain http address is acceptable because the fixture's fetch URL is on 127.0.0.1. The tag
  // cases need a valid asset like this one, since a missing asset is reported before the tag is
  // looked at.
  const std::string asset = R"([{"browser_download_url": "http://x/y.zip", "size": 3}])";
  const std::vector<Case> cases = {
      {"not JSON", "<html>rate limited</html>", "Could not decode results from http request"},
      {"not an object", "[1]", "Could not decode results from http request"},
      {"tag not a text", R"({"tag_name": 5, "assets": )" + asset + "}", "Could not decode results from http request"},
      {"size not a number", R"({"tag_name": "v1", "assets": [{"size": "3"}]})",
       "Could not decode results from http request"},
      {"no assets", R"({"tag_name": "v1", "assets": []})", "no assets in the latest release of the web GUI"},
      {"assets missing", R"({"tag_name": "v1"})", "no assets in the latest release of the web GUI"},
      {"tag climbing out", R"({"tag_name": "../../evil", "assets": )" + asset + "}",
       "invalid release tag name \"../../evil\""},
      {"empty tag", R"({"assets": )" + asset + "}", "invalid release tag name \"\""},
  };
  for (const Case& c : cases) {
    listing_ = c.listing;
    auto got = getLatestReleaseURL();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The empty second asset has an acceptable shape and is otherwise ignored; the values must come
  // from the first.
  listing_ = R"({"tag_name": "v9", "assets": [{"browser_download_url": "http://x/y.zip", "size": 3}, {}]})";
  auto good = getLatestReleaseURL();
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(good->tag, "v9");
  EXPECT_EQ(good->downloadURL, "http://x/y.zip");
  EXPECT_EQ(good->size, 3);

  // Nothing is expected to listen on this port, so the request itself fails and the message has no
  // status after it.
  rcflags::RCFlagsOpt().WebGUIFetchURL = "http://127.0.0.1:1/releases/latest";
  EXPECT_EQ(getLatestReleaseURL().error().Message(), "Error getting latest release of the web GUI");
  // No release has been unpacked in this test, so checkRelease goes on to the listing even without
  // force.
  EXPECT_THAT(checkRelease(false).Message(), HasSubstr("Error getting latest release"));
}

TEST_F(Release, AFailedDownloadOrArchiveIsReturned) {
  // The server answers this path with 404. The size in the listing is still that of zip_, but the
  // status stops the download before sizes are compared.
  SetListing("v1", base_ + "/dl/missing.zip");
  Error err = checkRelease(false);
  EXPECT_EQ(err.Message(), "failed to download \"" + base_ + "/dl/missing.zip\": 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(rcserver::WebGUIDir() + "/v1.zip")) << "nothing is written for an error page";
  EXPECT_FALSE(std::filesystem::exists(rcserver::WebGUIDir() + "/current/build"));

  // The reply is good here, so the failure comes from opening the file: downloadFile does not make
  // missing parent directories.
  EXPECT_THAT(downloadFile(cache_ + "/no/such/dir/x.zip", base_ + "/dl/gui.zip").Message(),
              StartsWith("open " + cache_ + "/no/such/dir/x.zip: no such file or directory"));
  EXPECT_FALSE(downloadFile(cache_ + "/x.zip", base_ + "/dl/gui.zip"));
  EXPECT_EQ(ReadFile(cache_ + "/x.zip"), zip_);
}

TEST(CheckDownloadURL, PlainHTTPOnlyFromALocalSource) {
  struct Case {
    std::string source, url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://releases.example.test/latest", "https://cdn.example.test/gui.zip", true},
      {"https://releases.example.test/latest", "HTTPS://cdn.example.test/gui.zip", true},
      {"https://releases.example.test/latest", "http://cdn.example.test/gui.zip", false},
      {"http://releases.example.test/latest", "http://cdn.example.test/gui.zip", false},
      {"http://127.0.0.1:8080/latest", "http://127.0.0.1:8080/gui.zip", true},
      {"http://localhost/latest", "http://cdn.example.test/gui.zip", true},
      {"http://[::1]:9/latest", "http://[::1]:9/gui.zip", true},
      {"http://127.0.0.1.example.test/latest", "http://x/gui.zip", false},
      {"http://user@127.0.0.2/latest", "http://x/gui.zip", false},
      {"http://127.0.0.1/latest", "file:///etc/passwd", false},
      {"http://127.0.0.1/latest", "https://", false},
      {"http://127.0.0.1/latest", "", false},
  };
  for (const Case& c : cases) {
    rcflags::RCFlagsOpt().WebGUIFetchURL = c.source;
    // Negating the Error gives true when the address is accepted, which is what ok holds.
    EXPECT_EQ(!checkDownloadURL(c.url), c.ok) << c.source << " -> " << c.url;
  }
}

}  // namespace
}  // namespace zorvex::cmd::rcd
