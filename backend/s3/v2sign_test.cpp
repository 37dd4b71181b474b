// The version 2 signer: the published examples and the canonical forms of the signed text.
#include <gtest/gtest.h>

#include "backend/s3/s3_internal.h"

namespace zorvex::backend::s3::internal {
namespace {

const std::string kKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(SignV2, PublishedExamples) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    const char* content_type;
    const char* date;
    const char* signature;
  } cases[] = {
      {"object GET", "GET", "https://s3.amazonaws.com/johnsmith/photos/puppy.jpg", "",
       "Tue, 27 Mar 2007 19:36:42 +0000", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"object PUT", "PUT", "https://s3.amazonaws.com/johnsmith/photos/puppy.jpg", "image/jpeg",
       "Tue, 27 Mar 2007 21:15:45 +0000", "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"list", "GET", "https://s3.amazonaws.com/johnsmith/?prefix=photos&max-keys=50&marker=puppy", "",
       "Tue, 27 Mar 2007 19:42:41 +0000", "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"fetch acl", "GET", "https://s3.amazonaws.com/johnsmith/?acl", "", "Tue, 27 Mar 2007 19:44:46 +0000",
       "c2WLPFtWHVgbEmeEG93a4cG37dM="},
  };
  for (const auto& c : cases) {
    httpclient::Request req;
    req.method = c.method;
    req.url = c.url;
    if (*c.content_type) req.header.Set("Content-Type", c.content_type);
    std::string signed_text = SignV2At(kKey, kSecret, req, c.date);
    EXPECT_EQ(req.header.Get("Authorization"), "AWS " + kKey + ":" + c.signature) << c.name << "\n" << signed_text;
    EXPECT_EQ(req.header.Get("Date"), c.date);
  }
}

TEST(SignV2, SignedText) {
  const std::string date = "Tue, 03 Sep 2019 14:05:09 UTC";
  struct Case {
    const char* name;
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;  // added in order
    const char* text;
  } cases[] = {
      {"plain GET", "http://h/b/k", {}, "GET\n\n\nTue, 03 Sep 2019 14:05:09 UTC\n/b/k"},
      {"x-amz lines sorted", "http://h/b/k",
       {{"X-Amz-Meta-Mtime", "123.5"}, {"X-Amz-Acl", "private"}, {"Content-Md5", "MD5=="}, {"Content-Type", "t/x"}},
       "GET\nMD5==\nt/x\nTue, 03 Sep 2019 14:05:09 UTC\nx-amz-acl:private\nx-amz-meta-mtime:123.5\n/b/k"},
      {"two values", "http://h/b/k", {{"X-Amz-Meta-Two", "a"}, {"X-Amz-Meta-Two", "b"}},
       "GET\n\n\nTue, 03 Sep 2019 14:05:09 UTC\nx-amz-meta-two:a,b\n/b/k"},
      {"sub-resources only, sorted", "http://h/b/k?uploadId=X&partNumber=3&foo=1", {},
       "GET\n\n\nTue, 03 Sep 2019 14:05:09 UTC\n/b/k?partNumber=3&uploadId=X"},
      {"empty value", "http://h/b?acl", {}, "GET\n\n\nTue, 03 Sep 2019 14:05:09 UTC\n/b?acl"},
      {"virtual-hosted", "http://b.h/k", {}, "GET\n\n\nTue, 03 Sep 2019 14:05:09 UTC\n/k"},
      {"empty path", "http://h", {}, "GET\n\n\nTue, 03 Sep 2019 14:05:09 UTC\n/"},
      {"escaped path", "http://h/b/a%20b", {}, "GET\n\n\nTue, 03 Sep 2019 14:05:09 UTC\n/b/a%20b"},
  };
  for (const auto& c : cases) {
    httpclient::Request req;
    req.url = c.url;
    for (const auto& [k, v] : c.headers) req.header.Add(k, v);
    EXPECT_EQ(SignV2At(kKey, kSecret, req, date), c.text) << c.name;
  }
  EXPECT_EQ(SignedSubResources().size(), 19u);
}

TEST(SignV2, DateIsCurrentUTC) {
  httpclient::Request req;
  req.url = "http://h/b/k";
  req.header.Set("Date", "old");
  SignV2(kKey, kSecret, req);
  const std::string d = req.header.Get("Date");
  EXPECT_TRUE(d.ends_with(" UTC")) << d;
  EXPECT_EQ(d.size(), std::string("Tue, 03 Sep 2019 14:05:09 UTC").size()) << d;
  EXPECT_TRUE(req.header.Get("Authorization").starts_with("AWS " + kKey + ":"));
}

}  // namespace
}  // namespace zorvex::backend::s3::internal
