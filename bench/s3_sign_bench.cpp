// Signature version 4 of one request's headers, as the S3 client signs every call: the canonical
// request, its hash, the string to sign and its HMAC under the cached derived key.
#include <benchmark/benchmark.h>

#include "backend/s3/api/sign.h"

namespace zorvex::backend::s3::api {
namespace {

void BM_SignV4Header(benchmark::State& state) {
  V4Signer signer;
  const Credentials creds{.AccessKeyID = "AKIAIOSFODNN7EXAMPLE", .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const Time now = Time::Now();
  for (auto _ : state) {
    httpclient::Request req;
    req.method = "PUT";
    req.url = "http://127.0.0.1:9000/bucket/some/dir/file%20name.bin?partNumber=3&uploadId=abcdef";
    req.header.Set("Content-Md5", "XrY7u+Ae7tCTyyK7j1rNww==");
    req.header.Set("Content-Type", "application/octet-stream");
    req.header.Set("X-Amz-Meta-Mtime", "1500000000.123456789");
    signer.Sign(req, creds, "us-east-1", "s3", now, kUnsignedPayload);
    benchmark::DoNotOptimize(req.header);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignV4Header);

void BM_PresignPut(benchmark::State& state) {
  V4Signer signer;
  const Credentials creds{.AccessKeyID = "AKIAIOSFODNN7EXAMPLE", .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  http::Header h;
  h.Set("Content-Type", "text/plain");
  h.Set("X-Amz-Meta-Mtime", "1500000000.5");
  const Time now = Time::Now();
  for (auto _ : state) {
    std::string url = signer.Presign("PUT", "http://127.0.0.1:9000/bucket/key", h, creds, "us-east-1", "s3", now, 900);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresignPut);

}  // namespace
}  // namespace zorvex::backend::s3::api

BENCHMARK_MAIN();
