#pragma once
// Walking a remote's directory tree and listing everything below a directory.
//
//   Walk        calls a function once for every directory of a tree, with its sorted listing.
//   ListR       hands every entry below a directory to a callback in batches, through the remote's
//               own recursive listing when that can honour the filter, otherwise through Walk.
//   NewDirTree  builds a dirtree::DirTree of a whole tree.
//   ListRHelper lets a backend's ListR deliver its entries in batches of 100.
//
// Paths are remote paths relative to the root of the remote ("" is the root). include_all true
// means the active filter is not applied and every entry is delivered; false applies
// filter::ActiveFilter(), read afresh at each call.
//
// Depth: max_level counts levels from the directory walked: 1 is that directory only, 2 it and its
// sub-directories, and so on; a negative value means no limit. Callers normally pass
// fs::GetConfig()->MaxDepth. Walk treats 0 as no limit too; NewDirTree lists directory by
// directory for 0 and 1 (0: no limit); ListR uses the remote's recursive listing only with no
// limit (negative).
//
// Concurrency: each call runs its workers as tasks on the executor (up to
// fs::GetConfig()->Checkers listings at once) and returns only after every one of them has
// ended; a worker that could not be started at all is the call's error. The functions and
// callbacks given are never called twice at once, but may be called from any of the workers.
// Cancelling the context stops the workers at their next step, in-flight listings are cancelled
// with it, and the call returns the context's error (unless an error of the function or callback
// came first).
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "fs/dirtree/dirtree.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::walk {

// "skip this directory": returned by a Func to skip the sub-directories of the directory it was
// given (the walk goes on elsewhere). Compared by identity.
Error ErrorSkipDir();
// "recursive directory listing not available": a recursive walk asked of a remote without ListR.
Error ErrorCantListR();

// Called by Walk once for each directory: (directory path, its entries, the listing's error). When
// err is set the listing failed and entries is empty. The entries are the function's to keep or
// change; the sub-directories to walk were taken from them before the call. Return:
//   no error         go on (after a listing error: the failed directory's sub-directories are
//                    unknown, so none of them is walked);
//   ErrorSkipDir()   go on, without the sub-directories of this directory;
//   any other error  stop the walk; Walk returns that error.
using Func = std::function<Error(const std::string& path, fs::DirEntries entries, Error err)>;

// Calls fn for every directory of f at or below path, down to max_level (0 or negative: no limit),
// each directory before any of its sub-directories. The entries are filtered (unless include_all),
// checked to lie in the directory and sorted, as list::DirSorted gives them. One of three ways:
//   - with --no-traverse and a files-from list: only the listed files are looked up (NewObject),
//     no directory is listed, and the tree they make is walked in byte order of the paths;
//   - else with --fast-list (GetConfig()->UseListR), a remote that has ListR and max_level
//     negative or above 1: one recursive listing builds the whole tree in memory, which is then
//     walked in byte order of the paths on the calling thread; a failed recursive listing is
//     returned as it is and fn is not called;
//   - else the directories are listed in parallel on Checkers workers, in no fixed order.
// In the parallel walk, an error fn returns (other than ErrorSkipDir) is counted (fs::CountError),
// logged at ERROR on the directory ("error listing: %v") and returned; the first such error wins,
// fn is not called again, and the listings in flight are cancelled.
Error Walk(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
           const Func& fn);

// What ListR delivers: objects (1), directories (2) or both (3).
struct ListType {
  uint8_t bits = 0;

  // Whether objects are asked for (bit 1).
  constexpr bool Objects() const { return (bits & 1) != 0; }
  // Whether directories are asked for (bit 2).
  constexpr bool Dirs() const { return (bits & 2) != 0; }
  // Keeps, in place and in order, only the kinds asked for. ListAll keeps everything untouched;
  // otherwise an entry that is neither an object nor a directory is dropped with an ERROR line
  // "Unknown object type %T".
  void Filter(fs::DirEntries* entries) const;

  friend constexpr bool operator==(ListType, ListType) = default;
};
inline constexpr ListType ListObjects{1};
inline constexpr ListType ListDirs{2};
inline constexpr ListType ListAll{3};

// Delivers every entry of the asked kinds below path (path itself excluded) to callback, in
// batches, filtered unless include_all. The callback is never called twice at once; its error
// stops the listing and is returned.
//
// The remote's own recursive listing is used when f has ListR, max_level is negative and the
// active filter has no files-from list, no exclude-file marker and no directory rules that can
// exclude anything (whether or not --fast-list is given). Batches then come as the remote makes
// them. On a bucket-based remote, when directories are asked for, every directory that holds an
// object but did not come as an entry of its own is delivered after the listing, once, in byte
// order (modification time now, size and item count unknown; such directories are not filtered).
// Errors: the remote's listing error (fs::ErrorDirNotFound() for a missing path) or the callback's.
//
// Otherwise the entries come from Walk (one batch per directory, sorted). A directory whose
// listing fails is counted (fs::CountError), logged at ERROR ("error listing: %v") and passed
// over; ListR then returns the last such error once the walk is done, else the callback's error.
Error ListR(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
            ListType type, const fs::ListRCallback& callback);

// The tree of every directory at or below path, down to max_level, each with its filtered (unless
// include_all) and sorted listing. path itself is a key, with an empty listing when nothing is in
// it; only a tree from a recursive listing leaves it out when it holds the exclude-file marker
// (unless include_all). Built from the files-from list
// with --no-traverse and a files-from list; else directory by directory (Checkers at once) when
// max_level is 0 or 1 or f has no ListR; else from one recursive listing (whatever --fast-list
// says). The first listing error is returned and no tree; a missing start directory is returned
// as fs::ErrorDirNotFound() without being logged or counted here (the caller decides whether it is
// an error).
//
// From a recursive listing, a directory the filter excludes is left out together with everything
// below it (as a walk directory by directory would), and a directory holding the exclude-file
// marker is pruned with everything below it.
Result<dirtree::DirTree> NewDirTree(const Context& ctx, const fs::FsPtr& f, const std::string& path,
                                    bool include_all, int max_level);

// Gathers entries into batches for a ListR callback. A backend's ListR calls Add for every entry
// and Flush once at the end. The callback must not keep the batch list after it returns (it may
// keep the entries). Not thread-safe: one helper per listing task.
class ListRHelper {
 public:
  explicit ListRHelper(fs::ListRCallback callback);

  // Appends entry (a null entry is ignored); once 100 entries are waiting they go to the callback,
  // whose error is returned.
  Error Add(fs::DirEntryPtr entry);
  // Hands what is waiting to the callback, if anything is; returns its error.
  Error Flush();

 private:
  Error send();

  fs::ListRCallback callback_;
  fs::DirEntries entries_;
};

// The number of entries ListRHelper gathers before handing them over.
inline constexpr size_t kListRHelperBatch = 100;

ListRHelper NewListRHelper(fs::ListRCallback callback);

// ---- Internal steps, exposed for the tests ----

// Lists one directory: (context, remote, include_all, directory path). list::DirSorted is one.
using listDirFunc =
    std::function<Result<fs::DirEntries>(const Context& ctx, const fs::FsPtr& f, bool include_all, const std::string& dir)>;

// The parallel walk of Walk's third way, with the given directory lister.
Error walk(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
           const Func& fn, const listDirFunc& list_dir);

// Builds the tree below start from the recursive lister, as NewDirTree describes. Depths count
// from start; max_level 0 admits no entry (the tree is then start alone). Entries the lister gives
// that do not lie below start are ignored. Errors: the lister's, the directory decision's, and
// "unknown object type %T".
Result<dirtree::DirTree> walkRDirTree(const Context& ctx, const fs::FsPtr& f, const std::string& start,
                                      bool include_all, int max_level, const fs::ListRFn& lister);

}  // namespace zorvex::walk
