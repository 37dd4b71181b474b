#pragma once
// Changing one remote in place: making and removing directories, deleting and purging trees,
// emptying the trash, printing object contents, public links and storage tiers.
//
// Each operation works on a remote f and, where it takes one, a directory dir below f's root (""
// is the root itself); nothing outside that directory is ever listed, changed or removed. Every
// operation that changes the remote honours --dry-run: it logs a NOTICE line saying what it would
// have done and changes nothing. Deletions go through DeleteFiles (delete.h), so --max-delete and
// the deletion counters apply to them too.
//
// Log lines about a directory name it by its path, or by the remote when the path is empty.
//
// Failures are counted with fs::CountError where the table below says so; the others are left to
// the caller:
//   Mkdir      counts the remote's failure            returns it
//   TryRmdir   counts nothing                         returns the failure
//   Rmdir      counts the failure                     returns it
//   Rmdirs     counts listing failures (walk goes on) returns the first removal failure, or the
//              and the first removal failure          walk's error wrapped "failed to rmdirs"
//   Purge      counts the purge or Rmdirs failure     returns it (DeleteFiles' error as it is)
//   Delete     (inside DeleteFiles)                   returns the listing error, else DeleteFiles'
//   CleanUp, PublicLink: count nothing, return the failure
//   Cat, SetTier: per-object failures are logged (Cat counts them); only the listing error returns
//
// Settings read: DryRun, MaxDepth, Checkers, Transfers (and those of DeleteFiles).
//
// Thread-safety: every function may be called from several tasks at once; each keeps its own
// state. The tasks an operation starts have ended when it returns (see listToChan).
#include <cstdint>
#include <memory>
#include <string>

#include "fs/types.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::operations {

// Makes dir (and whatever it needs). Logs "Making directory" at DEBUG; under --dry-run logs
// "Not making directory as dry run is set" at NOTICE instead.
Error Mkdir(const Context& ctx, const fs::FsPtr& f, const std::string& dir);

// Removes dir, which must be empty (the remote refuses a directory that is not), without counting
// a failure. Logs "Removing directory" at DEBUG; under --dry-run logs "Not deleting as dry run is
// set" at NOTICE instead.
Error TryRmdir(const Context& ctx, const fs::FsPtr& f, const std::string& dir);

// TryRmdir, with a failure counted.
Error Rmdir(const Context& ctx, const fs::FsPtr& f, const std::string& dir);

// Removes every directory below dir that holds no object, at any depth (down to --max-depth),
// deepest first, and dir itself too unless leave_root. The filter is not applied. A directory
// that fails to list is logged at ERROR on f ("Failed to list %q: %v"), counted, and the walk goes
// on; the first removal failure is logged at ERROR on the directory ("Failed to rmdir: %v"),
// counted and returned, and the directories left are not tried.
Error Rmdirs(const Context& ctx, const fs::FsPtr& f, const std::string& dir, bool leave_root);

// Removes dir with everything in it, whatever the filter says. The whole remote (dir empty) goes
// through the remote's own Purge when it has one (under --dry-run only the NOTICE "Not purging as
// --dry-run set" on f); otherwise, or when that answers ErrorCantPurge(), every object below dir
// is deleted through DeleteFiles and then the emptied directories and dir itself are removed with
// Rmdirs.
Error Purge(const Context& ctx, const fs::FsPtr& f, const std::string& dir);

// Deletes every object of f that the active filter passes, down to --max-depth, through
// DeleteFiles (so with --transfers deleters, --dry-run and --max-delete); directories stay. The
// listing feeds the deleters as it goes; when the deleters give up (a fatal error such as the
// --max-delete limit) the listing is stopped and the deletion error is returned. Objects listed
// before a listing failure are still deleted; the listing error is then returned.
Error Delete(const Context& ctx, const fs::FsPtr& f);

// A running listing of every object below a directory, handed over on a bounded queue: see
// listToChan. Destroying it closes the queue and waits for the listing task, so the task never
// outlives its owner and never waits on a queue nobody reads.
class ObjectsListing {
 public:
  ObjectsListing(std::shared_ptr<fs::ObjectsChan> chan, Context ctx, CancelFunc cancel);
  ~ObjectsListing();
  ObjectsListing(const ObjectsListing&) = delete;
  ObjectsListing& operator=(const ObjectsListing&) = delete;

  // The queue the objects arrive on; closed by the listing task when the listing has ended.
  fs::ObjectsChan& chan() { return *chan_; }

 private:
  friend std::unique_ptr<ObjectsListing> listToChan(const Context& ctx, const fs::FsPtr& f,
                                                    const std::string& dir);
  std::shared_ptr<fs::ObjectsChan> chan_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<WaitGroup> task_;  // done when the listing task has ended
};

// Starts a task that lists every object below dir recursively (the filter not applied, down to
// --max-depth) and puts each on a queue of --checkers places in listing order, and returns at
// once. A listing error other than ErrorDirNotFound() is wrapped "failed to list", counted and
// logged at ERROR; a missing directory just gives an empty queue. The task stops listing as soon
// as the queue is closed from the reading side (the deleters gave up) or the listing is destroyed.
std::unique_ptr<ObjectsListing> listToChan(const Context& ctx, const fs::FsPtr& f, const std::string& dir);

// Empties the trash or removes old versions through the remote's CleanUp. Errors: "%v doesn't
// support cleanup" (the remote) when it has none. Under --dry-run logs "Not running cleanup as
// --dry-run set" at NOTICE on f instead.
Error CleanUp(const Context& ctx, const fs::FsPtr& f);

// Writes the content of every object of f that the active filter passes to w, each object's bytes
// as one unbroken run. offset is where to start in each object (negative: counted from its end);
// count is how many bytes to write of each (negative: to the end). Each object is a transfer of the
// context's statistics group; failing to open one ("Failed to open: %v") or to write it ("Failed to
// send to output: %v") is logged at ERROR on the object and counted, and the next one follows.
// Returns only the listing's error.
Error Cat(const Context& ctx, const fs::FsPtr& f, io::Writer& w, int64_t offset, int64_t count);

// The remote's public link for remote (a file, or a directory; "" is the root). Errors: "%v
// doesn't support public links" (the remote) when it has none; the remote's own failure. Under
// --dry-run no link is made: "Not making a public link as --dry-run" is logged at NOTICE and the
// link is empty.
Result<std::string> PublicLink(const Context& ctx, const fs::FsPtr& f, const std::string& remote);

// Moves every object of f that the active filter passes to the storage tier named tier (passed on
// as it is; the remote judges it). An object that cannot change tier is logged at ERROR on f
// ("Remote object does not implement SetTier"), a failure too ("Failed to do SetTier, %v");
// neither is counted nor stops the others. Under --dry-run each object that could change tier
// logs "Not setting tier as --dry-run" at NOTICE instead. Returns only the listing's error.
Error SetTier(const Context& ctx, const fs::FsPtr& f, const std::string& tier);

}  // namespace zorvex::operations
