#pragma once
// The managed multipart uploader of the S3 client.
//
// Reads the body in parts of PartSize bytes on the caller's thread and sends up to Concurrency
// parts at once as tasks on the executor; at most Concurrency part buffers (taken from a buffer
// pool of PartSize buffers, memory-mapped so freed ones go back to the system at once) are held
// at any moment. A body that ends within its first part goes up as one PutObject. Otherwise:
// CreateMultipartUpload, UploadPart for each part (with its Content-MD5), CompleteMultipartUpload.
// On any failure the upload is aborted (AbortMultipartUpload) and the error returned:
// "multipart upload failed (upload id %s): %v", with "; and the upload could not be aborted: %v"
// added when the service refused the abort. The first failure stays reachable as the cause. An
// upload is never reported done unless CompleteMultipartUpload succeeded.
//
// Thread-safety: one Upload call runs on the caller's thread plus its part tasks; the client is
// shared.
#include <cstdint>
#include <string>

#include "backend/s3/api/client.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::backend::s3::api {

struct UploadInput {
  std::string Bucket, Key;
  io::Reader* Body = nullptr;
  PutHeaders Put;  // Content-MD5 is not used
  int64_t PartSize = 5 << 20;
  int Concurrency = 4;
};

// What an upload did, for tests and benchmarks.
struct UploadStats {
  int Parts = 0;            // parts sent (0 for a single PutObject)
  int MaxBuffersHeld = 0;   // the most part buffers held at once
};

Error Upload(const Context& ctx, const Client& c, const UploadInput& in, UploadStats* stats = nullptr);

}  // namespace zorvex::backend::s3::api
