#pragma once
// The multi-thread copy: a large object is copied by several concurrent streams, each reading one
// byte range of the source through its own reopening reader and writing it at the same offsets
// into one writer of the destination remote (its OpenWriterAt). Copy (copy.h) takes this path when
// the destination cannot copy the object on the server and doMultiThreadCopy agrees.
//
// Thread-safety: multiThreadCopy runs its streams on tasks of their own and returns when all of
// them have ended; the writer must accept concurrent WriteAt calls at different offsets. The
// shared accounting reader is safe for concurrent use.
#include <cstdint>
#include <string>

#include "fs/accounting/accounting.h"
#include "fs/accounting/transfer.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// Whether to copy src to f with several streams: --multi-thread-streams above 1, a source that is
// not empty and at least --multi-thread-cutoff big (a negative cutoff makes every non-empty source
// of known size eligible), a destination with OpenWriterAt, and not both remotes local unless
// --multi-thread-streams was given on the command line. An empty source never qualifies: it
// takes the ordinary upload path.
bool doMultiThreadCopy(fs::Fs& f, fs::Object& src);

// The number of streams to ask for, for a source of the given size: size divided by
// --multi-thread-cutoff, lowered to --multi-thread-streams and raised to 2 (a cutoff of 0 asks
// for --multi-thread-streams).
int multiThreadStreams(int64_t size);

// The state of one multi-thread copy.
struct multiThreadCopyState {
  Context ctx;              // the task group's context, cancelled when a stream fails
  int64_t partSize = 0;     // bytes per stream (the last one may get fewer)
  int64_t size = 0;         // the source's size
  fs::WriterAtCloser* wc = nullptr;  // the destination writer
  fs::ObjectPtr src;
  accounting::AccountPtr acc;  // counts the bytes; made without a stream
  int streams = 0;          // the streams actually run

  // Sets partSize to size / streams (rounded up), rounded up to a multiple of 64 KiB, and streams
  // to the number of parts of that size it takes to cover size (which may be fewer than asked).
  void calculateChunks();
  // Copies part number stream (from 0): reads its range through a reopening reader and writes it
  // at the same offsets, 32 KiB at a time, counting the bytes with acc.
  Error copyStream(const Context& ctx, int stream);
};

// Copies src to remote on f with the given number of streams, counting the bytes in the transfer
// tr. Then looks the new object up and sets its modification time (remotes that cannot set times
// are no error). Errors: "multi-thread copy: OpenWriterAt not supported", "multi-thread copy:
// can't copy unknown sized file", "multi-thread copy: can't copy zero sized file", the open of the
// destination writer wrapped with "multpart copy: failed to open destination", the first failing
// stream's error (the others are cancelled), the writer's close error, and the look-up and time
// errors wrapped with "multi-thread copy: failed to find object after copy" and "multi-thread
// copy: failed to set modification time". When the data could not all be written (a stream or the
// writer's close failed), the partly written destination is removed before the error is returned,
// so that no object with holes is left behind; a writer that offers fs::WriterAtAborter is
// instead aborted after a failed stream (and not cleaned up after a failed close), which leaves
// the destination as it was before the copy.
Result<fs::ObjectPtr> multiThreadCopy(const Context& ctx, const fs::FsPtr& f, const std::string& remote,
                                      const fs::ObjectPtr& src, int streams, const accounting::TransferPtr& tr);

}  // namespace zorvex::operations
