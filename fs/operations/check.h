#pragma once
// Checking two remotes: every file of the source is compared with the file of the same path on the
// destination, and files present on one side only are reported. Neither remote is changed.
//
//   Error err = operations::CheckFn(ctx, fdst, fsrc, operations::checkIdentical, /*oneway=*/false);
//   Error err = operations::CheckDownload(ctx, fdst, fsrc, /*oneway=*/false);
//
// Both trees are walked together with march::March (the active filter applies to both sides,
// --max-depth limits the walk). Each pair of files is compared in this order:
//   1. sizes (both known and different is a difference; never under --ignore-size), counted as a
//      check in the context's statistics group, with its error when they differ;
//   2. nothing more under --size-only;
//   3. the comparison given to CheckFn: the common hash (checkIdentical), the bytes of both files
//      (the download comparison), or any other (cryptcheck brings its own).
// Every difference is logged at ERROR on the object concerned and counted with fs::CountError;
// the walk goes on. At the end the summary is logged at NOTICE:
//   "<fdst>: N files missing"              files of the source missing on the destination (N > 0)
//   "<fsrc>: N files missing"              files of the destination missing on the source (N > 0)
//   "<fdst>: N differences found"          the number of differences (what CheckFn returns)
//   "<fdst>: N hashes could not be checked" (N > 0)
//   "<fdst>: N matching files"             (N > 0)
// Listing errors are reported by the walk and are no differences.
//
// Concurrency: the walk lists with up to --checkers workers; each pair it finds is handed to one
// of --checkers comparison workers when one is idle, and compared on the walk's own thread
// otherwise, so one large directory is compared in parallel too and the walk never waits for a
// queue. A comparison function must be callable from many threads at once. CheckFn returns only
// after every worker has ended.
#include <atomic>
#include <cstdint>
#include <functional>

#include "fs/march/march.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::operations {

// What comparing one pair found.
struct CheckPair {
  bool differ = false;  // the pair is different
  bool noHash = false;  // no hash comparison was possible for the pair
};

// The comparison of one matched pair: (context, destination object, source object).
using checkFn = std::function<CheckPair(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src)>;

// Compares fsrc with fdst using check for the pairs whose sizes agree. With oneway, files present
// only on the destination are not reported (destination-only directories are still walked).
// Returns "%d differences found" (the number of differences) when there was any difference;
// otherwise the walk's error (listing failures), or nil.
Error CheckFn(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, const checkFn& check, bool oneway);

// CheckFn with the download comparison: both files are read and their bytes compared. Files whose
// bytes differ: "contents differ" logged at ERROR on src and counted. A file that cannot be opened
// or read is a difference, counted under "hashes could not be checked" too, and logged at ERROR on
// the destination as "Failed to download: <error>".
Error CheckDownload(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool oneway);

// The hash comparison (what the check command uses without --download): CheckHashes with the
// first hash both remotes support. A failed hash read: differ (it was logged and counted where it
// failed). No common hash, or a hash one side cannot give: noHash. Different sums: differ, with
// "<kind> differ" (such as "MD5 differ") logged at ERROR on src and counted.
CheckPair checkIdentical(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src);

// Whether two streams differ, and the read error that stopped the comparison.
struct DifferResult {
  bool differ = false;
  Error err;  // set only when a read failed (differ is then true)
};

// Opens dst and then src (no options), each counted as a transfer of the context's statistics
// group and read through its accounting reader with read-ahead, and compares their bytes. Errors
// (differ true): "failed to open %q: <cause>" with the object that failed to open, or the first
// read error. Every transfer opened is completed with the function's final error.
DifferResult CheckIdentical(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src);

// Compares two streams in blocks of 65536 bytes, each block filled from in1 and then from in2
// until full or the stream ends. A read error other than the end of the stream is returned (in1's
// first) with differ true. Streams of different lengths differ.
DifferResult CheckEqualReaders(io::Reader& in1, io::Reader& in2);

// ---- Internal steps, exposed for the tests ----

// The state of one check, shared by the walk's workers and the comparison workers. Counters are
// only ever incremented, atomically, and read after the walk and the comparisons have ended.
class checkMarch final : public march::Marcher {
 public:
  // Hands each pair of objects to compare (see Match); the default compares on the calling thread.
  using Dispatch = std::function<void(const fs::ObjectPtr& dst, const fs::ObjectPtr& src)>;

  checkMarch(fs::FsPtr fdst, fs::FsPtr fsrc, checkFn check, bool oneway);

  // A file only on the destination: "File not in <fsrc>" at ERROR on it, counted, unless oneway.
  bool DstOnly(const fs::DirEntryPtr& dst) override;
  // A file only on the source: "File not in <fdst>" at ERROR on it, counted.
  bool SrcOnly(const fs::DirEntryPtr& src) override;
  // Two files: compared (through the dispatcher when one is set); two directories: descended.
  bool Match(const Context& ctx, const fs::DirEntryPtr& dst, const fs::DirEntryPtr& src) override;

  // Compares one pair and counts the outcome: the size test (under a checking record of src),
  // then --size-only, then the check function.
  void compare(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src);
  // The size test and the check function for one pair, without counting.
  CheckPair checkIdentical(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src);

  void setDispatch(Dispatch d) { dispatch_ = std::move(d); }

  const fs::FsPtr fdst;
  const fs::FsPtr fsrc;
  const checkFn check;
  const bool oneway;
  std::atomic<int32_t> differences{0};
  std::atomic<int32_t> noHashes{0};
  std::atomic<int32_t> srcFilesMissing{0};
  std::atomic<int32_t> dstFilesMissing{0};
  std::atomic<int32_t> matches{0};

 private:
  Dispatch dispatch_;
};

}  // namespace zorvex::operations
