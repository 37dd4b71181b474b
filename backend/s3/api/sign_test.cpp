// Known answers of the published signature version 4 examples: the generic test suite's requests
// (service "service") and the S3 guide's header, query and presigned examples.
#include "backend/s3/api/sign.h"

#include <gtest/gtest.h>

namespace zorvex::backend::s3::api {
namespace {

Time At(int64_t unix) { return Time::Unix(unix); }
// 2015-08-30T12:36:00Z and 2013-05-24T00:00:00Z.
constexpr int64_t kSuiteTime = 1440938160;
constexpr int64_t kS3Time = 1369353600;

const Credentials kSuiteCreds{.AccessKeyID = "AKIDEXAMPLE", .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
const Credentials kS3Creds{.AccessKeyID = "AKIAIOSFODNN7EXAMPLE",
                           .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

std::string SignatureOf(const std::string& auth) { return auth.substr(auth.rfind("Signature=") + 10); }

TEST(SignV4, TestSuiteRequests) {
  struct Case {
    const char* name;
    const char* url;
    const char* signature;
  } cases[] = {
      {"get-vanilla", "https://example.amazonaws.com/",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  V4Signer signer;
  for (const auto& c : cases) {
    httpclient::Request req;
    req.url = c.url;
    signer.Sign(req, kSuiteCreds, "us-east-1", "service", At(kSuiteTime), kEmptyPayloadHash);
    EXPECT_EQ(req.header.Get("X-Amz-Date"), "20150830T123600Z") << c.name;
    EXPECT_EQ(req.header.Get("Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          "SignedHeaders=host;x-amz-date, Signature=") +
                  c.signature)
        << c.name << "\n"
        << V4Signer::LastTrace().canonical_request;
  }
}

TEST(SignV4, S3HeaderExamples) {
  V4Signer signer;
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;
    const char* signed_headers;
    const char* signature;
  } cases[] = {
      {"GET object", "GET", "https://examplebucket.s3.amazonaws.com/test.txt", {{"Range", "bytes=0-9"}}, "",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object", "PUT", "https://examplebucket.s3.amazonaws.com/test%24file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.", "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET lifecycle", "GET", "https://examplebucket.s3.amazonaws.com/?lifecycle", {}, "",
       "host;x-amz-content-sha256;x-amz-date", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects", "GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J", {}, "",
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    httpclient::Request req;
    req.method = c.method;
    req.url = c.url;
    for (const auto& [k, v] : c.headers) req.header.Set(k, v);
    signer.Sign(req, kS3Creds, "us-east-1", "s3", At(kS3Time), SHA256Hex(c.payload));
    const std::string auth = req.header.Get("Authorization");
    EXPECT_NE(auth.find(std::string("SignedHeaders=") + c.signed_headers + ","), std::string::npos) << c.name << auth;
    EXPECT_EQ(SignatureOf(auth), c.signature) << c.name << "\n" << V4Signer::LastTrace().canonical_request;
    EXPECT_EQ(req.header.Get("X-Amz-Content-Sha256"), SHA256Hex(c.payload)) << c.name;
  }
}

TEST(SignV4, PresignedURL) {
  V4Signer signer;
  std::string url = signer.Presign("GET", "https://examplebucket.s3.amazonaws.com/test.txt", {}, kS3Creds,
                                   "us-east-1", "s3", At(kS3Time), 86400);
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SignV4, SessionTokenAnonymousAndKeyCache) {
  V4Signer signer;
  Credentials with_token = kS3Creds;
  with_token.SessionToken = "TOKEN";
  httpclient::Request req;
  req.url = "http://127.0.0.1:9000/b/k";
  signer.Sign(req, with_token, "us-east-1", "s3", At(kS3Time), kEmptyPayloadHash);
  EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), "TOKEN");
  EXPECT_NE(req.header.Get("Authorization").find("x-amz-security-token"), std::string::npos);
  // The port is part of the signed host when it is not the scheme's default.
  EXPECT_NE(V4Signer::LastTrace().canonical_request.find("host:127.0.0.1:9000\n"), std::string::npos);
  std::string first = req.header.Get("Authorization");
  // Signing again (the cached key) gives the same answer.
  signer.Sign(req, with_token, "us-east-1", "s3", At(kS3Time), kEmptyPayloadHash);
  EXPECT_EQ(req.header.Get("Authorization"), first);

  httpclient::Request anon;
  anon.url = "http://127.0.0.1:9000/b/k";
  signer.Sign(anon, Credentials{}, "us-east-1", "s3", At(kS3Time), kEmptyPayloadHash);
  EXPECT_TRUE(anon.header.empty());

  std::string presigned = signer.Presign("PUT", "https://h/b/k", {}, with_token, "us-east-1", "s3", At(kS3Time), 60);
  EXPECT_NE(presigned.find("X-Amz-Security-Token=TOKEN"), std::string::npos);
}

TEST(SignV4, CanonicalForms) {
  // Keys with blanks and reserved characters, header values with runs of blanks.
  V4Signer signer;
  httpclient::Request req;
  req.url = "https://h/b/a%20b/c+d~e?prefix=x%2Fy&delimiter=%2F";
  req.header.Add("X-Amz-Meta-Two", "  a   b ");
  req.header.Add("X-Amz-Meta-Two", "c");
  signer.Sign(req, kS3Creds, "eu-west-1", "s3", At(kS3Time), kEmptyPayloadHash);
  const std::string& cr = V4Signer::LastTrace().canonical_request;
  EXPECT_EQ(cr.substr(0, cr.find("\nhost:")), "GET\n/b/a%20b/c%2Bd~e\ndelimiter=%2F&prefix=x%2Fy");
  EXPECT_NE(cr.find("x-amz-meta-two:a b,c\n"), std::string::npos) << cr;
}

}  // namespace
}  // namespace zorvex::backend::s3::api
