/*
 * Runs the version check against a local HTTP server and compares what it prints, padding
 * included. Each test fills a map of files with Serve, calls Check with a current version, then
 * looks at the text returned and, where it matters, at the errors caught by a replaced log
 * printer. The server's handler and the log printer both work on the fixture's members, so mu_
 * guards the map and the error list.
 */
#include "cmd/version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/httpserver/test_util.h"

namespace zorvex::cmd::version {
namespace {

using ::testing::HasSubstr;

// One file a site serves.
struct File {
  int status = 200;
  std::string body;
  std::string last_modified = "Sat, 26 Oct 2019 10:00:00 GMT";
};

// Serves /release/version.txt and /beta/version.txt from the files given, and keeps the log.
class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_print_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      // Keeps ERROR and the levels numbered below it; the rest is dropped.
      if (level <= fs::LogLevelError) errors_.emplace_back(text);
    });
    server_ = httpserver::testing::StartServer([this](httpserver::Request& req, httpserver::ResponseWriter& w) {
      std::lock_guard<std::mutex> l(mu_);
      auto it = files_.find(req.path());
      if (it == files_.end()) {
        w.WriteHeader(404);
        return;
      }
      // An empty last_modified leaves the header out altogether.
      if (!it->second.last_modified.empty()) w.header().Set("Last-Modified", it->second.last_modified);
      w.WriteHeader(it->second.status);
      w.WriteString(it->second.body).Ignore();
    });
    ASSERT_NE(server_, nullptr);
    base_ = "http://" + server_->addresses().at(0);
  }
  // The replaced printer captures this, so it must be gone before the fixture is destroyed.
  void TearDown() override { fs::SetLogPrint(saved_print_); }

  void Serve(const std::string& path, File f) {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = std::move(f);
  }
  std::string Check(std::string_view current) {
    io::StringWriter out;
    CheckVersion(Context(), out, current, release(), beta());
    return out.str();
  }
  std::string release() const { return base_ + "/release/"; }
  std::string beta() const { return base_ + "/beta/"; }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }

  std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::string> errors_;
  fs::LogPrintFunc saved_print_;
  // Declared after mu_ and files_, so it is destroyed before the state its handler uses.
  std::unique_ptr<httpserver::Server> server_;
  std::string base_;
};

TEST_F(VersionCheckTest, NewerVersionsComeWithUpgradeLines) {
  Serve("/release/version.txt", {.body = "zorvex v1.50.0\n"});
  // One second before midnight GMT: a date formatted in a zone east of it would show 2019-11-04.
  Serve("/beta/version.txt", {.body = "zorvex v1.50.0-5-gabc123β\n", .last_modified = "Sun, 03 Nov 2019 23:59:59 GMT"});
  EXPECT_EQ(Check("v1.49.4"),
            "yours:  1.49.4       \n"
            "latest: 1.50.0        (released 2019-10-26)\n"
            "  upgrade: " + release() + "v1.50.0\n"
            "beta:   1.50.0.5      (released 2019-11-03)\n"
            "  upgrade: " + beta() + "v1.50.0-5-gabc123\n");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(VersionCheckTest, EqualOrOlderVersionsOfferNoUpgrade) {
  Serve("/release/version.txt", {.body = "v1.49.4"});
  Serve("/beta/version.txt", {.body = "v1.49.4-5-gabc"});
  EXPECT_EQ(Check("v1.49.4"),
            "yours:  1.49.4       \n"
            "latest: 1.49.4        (released 2019-10-26)\n"
            "beta:   1.49.4.5      (released 2019-10-26)\n"
            "  upgrade: " + beta() + "v1.49.4-5-gabc\n");
  // Both served versions rank below 1.50.1, so neither site may offer an upgrade.
  EXPECT_EQ(Check("v1.50.1").find("upgrade"), std::string::npos);
}

TEST_F(VersionCheckTest, AFailingSiteIsLoggedAndTheOtherStillChecked) {
  // Nothing is served at the release path, so the handler answers 404 there.
  Serve("/beta/version.txt", {.body = "v1.49.4"});
  EXPECT_EQ(Check("v1.49.4"),
            "yours:  1.49.4       \n"
            "beta:   1.49.4        (released 2019-10-26)\n");
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0], "Failed to get zorvex latest version: 404 Not Found");

  Serve("/release/version.txt", {.body = "v1.49.4", .last_modified = "yesterday"});
  // The default last_modified is a valid date, so this one fails at the version text.
  Serve("/beta/version.txt", {.body = "not a version"});
  EXPECT_EQ(Check("v1.49.4"), "yours:  1.49.4       \n");
  // errors_ is not cleared between checks: one entry from the first, two from the second.
  ASSERT_EQ(Errors().size(), 3u);
  EXPECT_THAT(Errors()[1], HasSubstr("Failed to get zorvex latest version: parsing time \"yesterday\""));
  EXPECT_EQ(Errors()[2], "Failed to get zorvex beta version: failed to match version string \"not a version\"");
}

TEST_F(VersionCheckTest, DevelopmentBuildIsWarnedAbout) {
  // These are the two other HTTP date forms, naming the same instant; the two-digit year 94 reads
  // as 1994.
  Serve("/release/version.txt", {.body = "v1.49.4", .last_modified = "Sunday, 06-Nov-94 08:49:37 GMT"});
  Serve("/beta/version.txt", {.body = "v1.49.4", .last_modified = "Sun Nov  6 08:49:37 1994"});
  EXPECT_EQ(Check("v1.49-DEV"),
            "yours:  1.49.999.999 \n"
            "latest: 1.49.4        (released 1994-11-06)\n"
            "beta:   1.49.4        (released 1994-11-06)\n"
            "Your version is compiled from git so comparisons may be wrong.\n");
}

}  // namespace
}  // namespace zorvex::cmd::version
