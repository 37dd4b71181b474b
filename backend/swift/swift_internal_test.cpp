/*
 * Pins down the escaping and segment naming helpers as pure string functions, then drives backend
 * creation and registration without a running store. Most tests walk a table of inputs and
 * expected results. The naming cases matter together: a name built from prefix and index must be
 * one the ownership check accepts.
 */
#include <gtest/gtest.h>

#include "backend/swift/swift.h"
#include "backend/swift/swift_internal.h"
#include "fs/config/configmap/configmap.h"

namespace zorvex::backend::swift {
namespace {

TEST(SwiftInternal, UrlEncodeKeepsOnlyLettersDigitsDotAndSlash) {
  struct Case {
    // Slashes stay, so the path keeps its parts, while the "-" of a stream's size -1 becomes
    // "%2D". The third row is one character of two bytes, escaped byte by byte.
    std::string in, want;
  } cases[] = {
      {"c_segments/a/b.txt/1.5/-1", "c%5Fsegments/a/b.txt/1.5/%2D1"},
      {"with blank~", "with%20blank%7E"},
      {"\xc3\xa9", "%C3%A9"},
      {"AZaz09./", "AZaz09./"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::urlEncode(c.in), c.want) << c.in;
}

TEST(SwiftInternal, SegmentLayout) {
  const Time t = Time::Unix(1500000000, 500000000);
  EXPECT_EQ(internal::uniquePrefix(t, -1), "1500000000.5/-1");
  EXPECT_EQ(internal::uniquePrefix(t, 2097153), "1500000000.5/2097153");
  // Padding to eight digits keeps name order equal to segment order, so 2 sorts before 10.
  EXPECT_EQ(internal::segmentName("a/1500000000.5/-1", 1), "a/1500000000.5/-1/00000001");
}

// Only names of this backend's own layout for the object belong to it: the segments of a/b lie
// below "a/" too and must survive a rewrite of a.
TEST(SwiftInternal, IsSegmentOfTellsObjectsApart) {
  // In the fourth row "123" could pass for a time, but four parts follow "a/" where three are
  // allowed.
  struct Case {
    std::string path, name;
    bool want;
  } cases[] = {
      {"a", "a/1500000000.5/1048577/00000000", true},
      {"a", "a/1500000000/-1/00000012", true},
      {"a", "a/b/1500000000.5/1048577/00000000", false},
      {"a", "a/123/1500000000.5/1048577/00000000", false},
      {"a", "a/1500000000.5/1048577/0000000", false},
      {"a", "a/1500000000.5/x/00000000", false},
      {"a", "ab/1500000000.5/1048577/00000000", false},
      {"a", "a/1500000000.5/1048577/00000000/x", false},
      {"dir/a b", "dir/a b/1.25/3/00000002", true},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::isSegmentOf(c.path, c.name), c.want) << c.path << " " << c.name;
}

// Bad settings are refused before anything is sent.
TEST(SwiftNewFs, RefusesBadSettings) {
  // The first row also lacks user and key yet expects the chunk size error, so that check must
  // come first.
  struct Case {
    std::map<std::string, std::string> settings;
    std::string want;
  } cases[] = {
      {{{"chunk_size", "0"}, {"auth", "http://127.0.0.1:1/auth/v1.0"}}, "swift: chunk size: 0 is less than 1"},
      {{{"user", "u"}, {"key", "k"}}, "auth not found"},
      {{{"application_credential_id", "id"}, {"auth", "http://127.0.0.1:1/v3"}},
       "user name or user id not found for authentication (and no storage_url+auth_token is provided)"},
      {{{"application_credential_name", "n"}, {"user", "u"}, {"auth", "http://127.0.0.1:1/v3"}}, "key not found"},
      {{{"chunk_size", "x"}}, "couldn't parse config item"},
  };
  for (const Case& c : cases) {
    auto m = std::make_shared<configmap::Simple>(c.settings);
    fs::NewFsResult r = NewFs(Context(), "sw", "c", m);
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos) << r.err.Message();
  }
}

TEST(SwiftRegistration, OptionTable) {
  fs::RegInfo* info = Register();
  // Fatal on a mismatch, because the checks below index up to 19.
  ASSERT_EQ(info->Options.size(), 20u);
  EXPECT_EQ(info->Options[0].Name, "env_auth");
  EXPECT_EQ(info->Options[18].Name, "chunk_size");
  EXPECT_TRUE(info->Options[18].Advanced);
  EXPECT_EQ(info->Options[18].String(), "5G");
  EXPECT_EQ(info->Options[19].Name, "no_chunk");
  // The flag name joins the prefix and turns "_" into "-".
  EXPECT_EQ(info->Options[18].FlagName(info->Prefix), "swift-chunk-size");
}

}  // namespace
}  // namespace zorvex::backend::swift
