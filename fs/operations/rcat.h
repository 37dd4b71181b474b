#pragma once
// Uploading a byte stream that is not an object of any remote: standard input, a file written
// through a mount, the body of an HTTP download.
//
//   Rcat     a stream of unknown length. Up to --streaming-upload-cutoff bytes are read into
//            memory first; a stream that ends there is uploaded whole as an in-memory object
//            through Copy (so the destination learns its size and hashes first). A longer one is
//            streamed with the destination's PutStream while its hash is computed, and checked
//            against the result afterwards; a destination without PutStream gets it spooled to a
//            temporary local directory first and copied from there (that directory is removed
//            again on every return). The spool is internal: it takes the stream also when
//            --disable PutStream masks that feature of every remote made.
//   RcatSize a stream of known length: one plain Put, no verification.
//   CopyURL  an HTTP GET whose body goes to RcatSize.
//
// Each call opens a transfer record for the destination path in the statistics group of the
// context and finishes it with the final error. Under --dry-run nothing is uploaded: the stream is
// read to its end and discarded ("Not uploading as --dry-run" at NOTICE, on "stdin"; a short
// stream goes through Copy, which logs "Not copying as --dry-run") and no object is returned.
//
// Settings read: StreamingUploadCutoff, DryRun, SizeOnly, CheckSum, NoUpdateModTime, Cookie, and
// those of Copy.
//
// Thread-safety: calls may run in many tasks at once; each reads its own stream.
#include <cstdint>
#include <memory>
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::operations {

// Uploads everything read from in to dst_file_name on fdst with modification time mod_time and
// returns the new object (null under --dry-run). in is closed before Rcat returns, whatever
// happens. Errors: the read error while filling the first buffer (nothing is uploaded); the error
// of making the hasher; "Failed to create temporary local FS to spool file: %v"; the upload's
// error; "corrupted on transfer" when the uploaded object does not match what was read (counted
// and logged at ERROR on the object, which is left in place); Copy's errors.
Result<fs::ObjectPtr> Rcat(const Context& ctx, const fs::FsPtr& fdst, const std::string& dst_file_name,
                           std::shared_ptr<io::ReadCloser> in, Time mod_time);

// Uploads size bytes read from in to dst_file_name on fdst with one Put and returns the new
// object (null under --dry-run). The caller keeps in: it is read but not closed. A negative size
// hands over to Rcat, which does close in. Errors are logged at ERROR on the path ("Post request
// rcat error: %v" / "Post request put error: %v") and returned.
Result<fs::ObjectPtr> RcatSize(const Context& ctx, const fs::FsPtr& fdst, const std::string& dst_file_name,
                               std::shared_ptr<io::ReadCloser> in, int64_t size, Time mod_time);

// Downloads url with a GET through the program's HTTP transport (with the process-wide cookie jar
// under --use-cookies) and stores the body as dst_file_name on fdst with the current time, through
// RcatSize with the response's length (unknown without a Content-Length). Errors: the request's
// error; "CopyURL failed: %s" with the status ("404 Not Found") for a status outside 2xx; those of
// RcatSize; closing the body.
Result<fs::ObjectPtr> CopyURL(const Context& ctx, const fs::FsPtr& fdst, const std::string& dst_file_name,
                              const std::string& url);

}  // namespace zorvex::operations
