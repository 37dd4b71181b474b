#pragma once
// March: walks one directory of two remotes side by side and reports every entry as present only
// in the source, only in the destination, or in both.
//
//   march::March m;
//   m.Ctx = ctx;
//   m.Fdst = fdst;
//   m.Fsrc = fsrc;
//   m.Callback = &my_marcher;
//   Error err = m.Run();
//
// Each directory of both sides is listed (the source with the active filter unless SrcIncludeAll,
// the destination unless DstIncludeAll), the two listings are matched by name and every entry is
// handed to the Marcher. Names are compared after Unicode NFC normalisation and, when the
// destination is case-insensitive or --ignore-case-sync is on, after lower-casing too. A name that
// is a file on one side and a directory on the other is never paired. The march changes nothing on
// either remote; what happens to the entries is the callback's business.
//
// Listing: one List per directory and side (list::DirSorted), up to --checkers directories at once,
// both sides of one directory in parallel. With --fast-list on a remote that has ListR, or with a
// files-from list, each side is instead built once as a whole tree (walk::NewDirTree) and each
// directory is served from it and dropped from memory once served.
//
// Depth: --max-depth limits both sides (1: the start directory only); with --delete-excluded the
// destination-only directories are descended without limit.
//
// Thread-safety: Run is called once, by one thread. The callbacks are called from up to --checkers
// worker tasks at once on the executor (one directory's callbacks from one task, in the order
// SrcOnly, DstOnly, Match); a Marcher guards its own state. Run returns only after every task it
// started has ended. A worker that could not be started at all is Run's error.
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::march {

// What a march reports to. Returning true for a directory asks the march to descend into it (for an
// object the answer is ignored and should be false).
class Marcher {
 public:
  virtual ~Marcher() = default;
  // An entry found only in the source.
  virtual bool SrcOnly(const fs::DirEntryPtr& src) = 0;
  // A name found on both sides with the same kind; the destination entry first.
  virtual bool Match(const Context& ctx, const fs::DirEntryPtr& dst, const fs::DirEntryPtr& src) = 0;
  // An entry found only in the destination.
  virtual bool DstOnly(const fs::DirEntryPtr& dst) = 0;
};

// Lists one directory of one side: (directory path) → its sorted entries.
using listDirFn = std::function<Result<fs::DirEntries>(const std::string& dir)>;
// One step of the name transformation applied before names are compared.
using matchTransformFn = std::function<std::string(const std::string&)>;

// One directory pair still to be processed.
struct listDirJob {
  std::string srcRemote;
  std::string dstRemote;
  int srcDepth = 0;  // further levels that may be descended on the source side (descend while > 0)
  int dstDepth = 0;
  bool noSrc = false;  // the source has no such directory: do not list it
  bool noDst = false;  // the destination has no such directory: do not list it
};

// One entry prepared for matching.
struct matchEntry {
  fs::DirEntryPtr entry;
  std::string leaf;  // last element of the entry's remote path
  std::string name;  // leaf after every transform
  std::string kind;  // fs::DirEntryType of the entry
};
using matchEntries = std::vector<matchEntry>;

struct matchPair {
  fs::DirEntryPtr src;
  fs::DirEntryPtr dst;
};

struct matchResult {
  fs::DirEntries srcOnly;
  fs::DirEntries dstOnly;
  std::vector<matchPair> matches;
};

// One walk. Fill the public fields, call Run once, then drop it.
class March {
 public:
  Context Ctx;                     // cancels the walk; passed to every listing and to Match
  fs::FsPtr Fdst;                  // destination remote
  fs::FsPtr Fsrc;                  // source remote
  std::string Dir;                 // start directory below both roots; "" for the roots
  bool NoTraverse = false;         // do not list the destination: look up each source object there
  bool SrcIncludeAll = false;      // list the source without the active filter
  bool DstIncludeAll = false;      // list the destination without the active filter
  Marcher* Callback = nullptr;     // receives the entries; must outlive Run

  // Walks every directory the callbacks' answers reach and returns once all are done or the walk
  // was cancelled. A directory that cannot be listed is logged at ERROR, counted (fs::CountError)
  // and skipped with everything below it; the others go on. A destination directory that does not
  // exist is empty; a source directory that does not exist is an error (fs::ErrorDirNotFound()).
  // Result: no error when no directory failed; the error itself when exactly one did; otherwise the
  // first error wrapped as "march failed with %d error(s): first error: <first error>". A
  // cancelled walk gives the context's error (counted like the others).
  Error Run();

  // ---- Internal steps, exposed for the tests ----

  // Builds the transforms and the listing functions.
  void init();
  // The listing function of one side; max_depth limits the whole tree of --fast-list (see
  // walk::NewDirTree).
  listDirFn makeListDir(const fs::FsPtr& f, bool include_all, int max_depth);
  // Lists and matches one directory pair and makes the callbacks; the jobs for the directories
  // to descend into, or the error that stopped it.
  Result<std::vector<listDirJob>> processJob(const listDirJob& job);
  // Whether the walk is being cancelled.
  bool aborting() const;

  const std::vector<matchTransformFn>& transforms() const { return transforms_; }

 private:
  void worker();
  void recordError(const Error& err);

  listDirFn srcListDir_;
  listDirFn dstListDir_;
  std::vector<matchTransformFn> transforms_;

  // The work list: jobs waiting, and how many are being processed. Workers end when both are
  // empty or when the walk is cancelled.
  std::mutex jobs_mu_;
  std::condition_variable_any jobs_cv_;
  std::vector<listDirJob> jobs_;  // a stack: the last job added is processed first
  int in_flight_ = 0;

  std::mutex error_mu_;
  Error first_error_;
  int errors_ = 0;
};

// The pure matching step: pairs the entries of two listings by transformed name and kind.
// Duplicates (same transformed name and kind as the entry before on that side) are logged at NOTICE
// ("Duplicate %s found in source - ignoring" / "... in destination ...") and left out.
matchResult matchListings(const fs::DirEntries& srcList, const fs::DirEntries& dstList,
                          const std::vector<matchTransformFn>& transforms);

// Prepares and sorts one side: by transformed name, then kind ("directory" before "object"), then
// leaf, then fs::CompareDirEntries.
matchEntries newMatchEntries(const fs::DirEntries& entries, const std::vector<matchTransformFn>& transforms);

// Unicode NFC of s; s unchanged when it is not valid UTF-8.
std::string NormalizeNFC(const std::string& s);
// Unicode lower case of s, character by character; s unchanged when it is not valid UTF-8.
std::string ToLower(const std::string& s);

}  // namespace zorvex::march
