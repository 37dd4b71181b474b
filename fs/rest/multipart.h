#pragma once
// Multipart form bodies (multipart/form-data, RFC 7578) streamed through a pipe.
//
// Thread-safety: MultipartUpload may be called from any thread; the body it returns is read by one
// thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "fs/rest/url.h"

namespace zorvex::rest {

struct MultipartForm {
  // The form as a stream; written by a task of its own as it is read.
  std::shared_ptr<io::ReadCloser> body;
  // "multipart/form-data; boundary=..." with a fresh random boundary.
  std::string content_type;
  // The size of the whole form without the file data.
  int64_t overhead = 0;
};

// A form of one part per value of every field in params (in key order; several values give several
// parts), then, when in is given, a file part with the field name content_name and the file name
// file_name (content type application/octet-stream) carrying everything read from in, then the
// closing boundary. In names, '"', carriage return and line feed are written %22, %0D and %0A.
//
// The writer task ends when the form is written or the pipe fails: read the body to its end or
// close it (dropping the last reference closes it too). A failure of the task reaches the reader of
// the body in place of the end of the data: "create metadata part", "failed to create form file",
// "failed to copy data" or "failed to close form", followed by ": " and the cause. The task holds a
// reference to in until it ends, and closing the body (or dropping its last reference) waits for
// the task to end: once the form's request is over, in is read no more, so it may be a stream the
// caller only lends for the call.
Result<MultipartForm> MultipartUpload(std::shared_ptr<io::Reader> in, const Values& params,
                                      std::string_view content_name, std::string_view file_name);

}  // namespace zorvex::rest
