#include "fs/operations/change.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/operations/delete.h"
#include "fs/operations/listings.h"
#include "fs/walk/walk.h"
#include "lib/executor/executor.h"
#include "lib/readers/readers.h"

namespace zorvex::operations {

namespace {

void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

// The depth for a recursive listing from --max-depth: 0 and negative values mean no limit, which
// walk::ListR spells as a negative depth (so that the remote's own recursive listing can serve).
int ListDepth() {
  const int d = fs::GetConfig()->MaxDepth;
  return d > 0 ? d : -1;
}

// The directory that holds a remote path; "" for the root.
std::string ParentDir(const std::string& remote) {
  size_t end = remote.find_last_of('/');
  if (end == std::string::npos) return "";
  while (end > 0 && remote[end - 1] == '/') end--;
  return remote.substr(0, end);
}

// Stops a listing from its callback once nobody takes its objects any more.
Error ErrListingAbandoned() {
  static const Error* e = new Error(errors::New("listing abandoned: the queue was closed"));
  return *e;
}

}  // namespace

Error Mkdir(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  if (fs::GetConfig()->DryRun) {
    fs::Logf(fs::LogDirName(f, dir), "Not making directory as dry run is set");
    return Error();
  }
  fs::Debugf(fs::LogDirName(f, dir), "Making directory");
  Error err = f->Mkdir(ctx, dir);
  if (err) CountError(err);
  return err;
}

Error TryRmdir(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  if (fs::GetConfig()->DryRun) {
    fs::Logf(fs::LogDirName(f, dir), "Not deleting as dry run is set");
    return Error();
  }
  fs::Debugf(fs::LogDirName(f, dir), "Removing directory");
  return f->Rmdir(ctx, dir);
}

Error Rmdir(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  Error err = TryRmdir(ctx, f, dir);
  if (err) CountError(err);
  return err;
}

Error Rmdirs(const Context& ctx, const fs::FsPtr& f, const std::string& dir, bool leave_root) {
  // Directory path → whether it holds nothing so far. The walk never calls its function twice at
  // once, so the map needs no lock.
  std::map<std::string, bool> empty;
  empty[dir] = !leave_root;
  Error err = walk::Walk(ctx, f, dir, true, fs::GetConfig()->MaxDepth,
                         [&](const std::string& path, fs::DirEntries entries, Error list_err) -> Error {
                           if (list_err) {
                             CountError(list_err);
                             fs::Errorf(f, "Failed to list %q: %v", path, list_err);
                             return Error();
                           }
                           for (const fs::DirEntryPtr& entry : entries) {
                             if (dynamic_cast<fs::Directory*>(entry.get()) != nullptr) {
                               empty.try_emplace(entry->Remote(), true);
                             } else if (dynamic_cast<fs::Object*>(entry.get()) != nullptr) {
                               // Every directory above an object holds something.
                               std::string parent = entry->Remote();
                               do {
                                 parent = ParentDir(parent);
                                 auto [it, added] = empty.try_emplace(parent, false);
                                 if (!added) {
                                   if (!it->second) break;
                                   it->second = false;
                                 }
                               } while (!parent.empty());
                             }
                           }
                           return Error();
                         });
  if (err) return errors::Wrap(err, "failed to rmdirs");

  std::vector<std::string> to_remove;
  for (const auto& [path, is_empty] : empty) {
    if (is_empty) to_remove.push_back(path);
  }
  // Sorted, a directory comes before everything below it; removing from the end takes the
  // deepest first.
  std::sort(to_remove.begin(), to_remove.end());
  for (auto it = to_remove.rbegin(); it != to_remove.rend(); ++it) {
    if (Error rm_err = TryRmdir(ctx, f, *it)) {
      CountError(rm_err);
      fs::Errorf(fs::LogDirName(f, *it), "Failed to rmdir: %v", rm_err);
      return rm_err;
    }
  }
  return Error();
}

ObjectsListing::ObjectsListing(std::shared_ptr<fs::ObjectsChan> chan, Context ctx, CancelFunc cancel)
    : chan_(std::move(chan)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

ObjectsListing::~ObjectsListing() {
  // Release a task waiting to hand over an object, then stop its listing.
  chan_->Close();
  if (cancel_) cancel_();
  if (task_) task_->Wait();
}

std::unique_ptr<ObjectsListing> listToChan(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  auto chan = std::make_shared<fs::ObjectsChan>(static_cast<size_t>(std::max(fs::GetConfig()->Checkers, 1)));
  auto [list_ctx, cancel] = WithCancel(ctx);
  auto listing = std::make_unique<ObjectsListing>(chan, list_ctx, cancel);
  const int depth = ListDepth();
  auto task = std::make_shared<WaitGroup>();
  task->Add();
  // Urgent: the reader of the queue waits for this task.
  Error started = Executor::Default().Submit([chan, task, list_ctx = list_ctx, f, dir, depth] {
    Error err = walk::ListR(list_ctx, f, dir, true, depth, walk::ListObjects, [&](fs::DirEntries entries) {
      return entries.ForObjectError([&](const fs::ObjectPtr& o) -> Error {
        // Send fails once the reading side closed the queue or the listing was given up.
        if (!chan->Send(o, list_ctx)) return chan->Closed() ? ErrListingAbandoned() : list_ctx.Err();
        return Error();
      });
    });
    const bool abandoned = err == ErrListingAbandoned() || (chan->Closed() && list_ctx.Err());
    if (err && !abandoned && !errors::Is(err, fs::ErrorDirNotFound())) {
      err = errors::Wrap(err, "failed to list");
      CountError(err);
      fs::Errorf(nullptr, "%v", err);
    }
    chan->Close();
    task->Done();
  }, /*urgent=*/true);
  if (started) {
    // No task: the reader sees an empty, closed queue, and the failure is counted like a listing's.
    Error err = errors::Wrap(started, "failed to list");
    CountError(err);
    fs::Errorf(nullptr, "%v", err);
    chan->Close();
    return listing;
  }
  listing->task_ = std::move(task);
  return listing;
}

Error Purge(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  bool fallback = true;
  Error err;
  if (dir.empty()) {
    if (auto& purge = f->Features()->Purge) {
      if (fs::GetConfig()->DryRun) {
        fs::Logf(f, "Not purging as --dry-run set");
        return Error();
      }
      err = purge(ctx);
      fallback = errors::Is(err, fs::ErrorCantPurge());
    }
  }
  if (fallback) {
    {
      std::unique_ptr<ObjectsListing> listing = listToChan(ctx, f, dir);
      err = DeleteFiles(ctx, listing->chan());
    }
    if (err) return err;
    err = Rmdirs(ctx, f, dir, false);
  }
  if (err) {
    CountError(err);
    return err;
  }
  return Error();
}

Error Delete(const Context& ctx, const fs::FsPtr& f) {
  fs::ObjectsChan queue(static_cast<size_t>(std::max(fs::GetConfig()->Transfers, 1)));
  Error delete_err;
  WaitGroup deleter;
  deleter.Add();
  // Urgent: the listing below waits for it once the queue is full.
  if (Error err = Executor::Default().Submit(
          [&] {
            delete_err = DeleteFiles(ctx, queue);
            deleter.Done();
          },
          /*urgent=*/true)) {
    CountError(err);
    return err;
  }

  // The listing runs under a context of its own, so that it can be stopped once the deleters have
  // given up and closed the queue: the objects it would still find would only be dropped.
  auto [list_ctx, cancel_listing] = WithCancel(ctx);
  std::atomic<bool> abandoned{false};
  Error list_err = ListFn(list_ctx, f, [&](const fs::ObjectPtr& o) {
    if (abandoned.load()) return;
    if (!queue.Send(o, list_ctx) && queue.Closed()) {
      abandoned = true;
      cancel_listing();
    }
  });
  queue.Close();
  deleter.Wait();
  cancel_listing();
  // A listing stopped here ends with the cancellation; what matters then is why the deleters gave
  // up.
  if (list_err && !(abandoned && !ctx.Err())) return list_err;
  return delete_err;
}

Error CleanUp(const Context& ctx, const fs::FsPtr& f) {
  auto& cleanup = f->Features()->CleanUp;
  if (!cleanup) return errors::Errorf("%v doesn't support cleanup", f);
  if (fs::GetConfig()->DryRun) {
    fs::Logf(f, "Not running cleanup as --dry-run set");
    return Error();
  }
  return cleanup(ctx);
}

Error Cat(const Context& ctx, const fs::FsPtr& f, io::Writer& w, int64_t offset, int64_t count) {
  std::mutex mu;
  return ListFn(ctx, f, [&](const fs::ObjectPtr& o) {
    accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransfer(*o);
    Error err;
    int64_t start = offset;
    int64_t end = -1;
    if (start < 0) start += o->Size();
    // An offset reaching back past the beginning starts at the beginning: a range with a negative
    // start would mean "the last bytes" instead.
    if (start < 0) start = 0;
    // Past the end of the file there is nothing to write (and a range there is no range at all).
    if (start > 0 && o->Size() >= 0 && start >= o->Size()) {
      tr->Done(Error());
      return;
    }
    // start + count - 1 may not fit: such a count reaches the end of any file, and the limited
    // reader below stops at count anyway.
    if (count > 0 && count - 1 <= std::numeric_limits<int64_t>::max() - start) end = start + count - 1;
    // A range reaching past the end is asked for as "to the end": no backend sees a huge end.
    if (end >= 0 && o->Size() >= 0 && end >= o->Size()) end = -1;
    fs::OpenOptions options;
    if (start > 0 || end >= 0) options.push_back(std::make_shared<fs::RangeOption>(start, end));
    Result<fs::ReadCloserPtr> opened = o->Open(ctx, options);
    if (!opened.ok()) {
      err = opened.error();
      CountError(err);
      fs::Errorf(o, "Failed to open: %v", err);
      tr->Done(err);
      return;
    }
    std::unique_ptr<io::ReadCloser> in = std::move(opened).value();
    if (count >= 0) in = readers::NewLimitedReadCloser(std::move(in), count);
    accounting::AccountPtr acc = tr->Account(std::shared_ptr<io::ReadCloser>(std::move(in)));
    acc->WithBuffer();
    {
      std::lock_guard<std::mutex> l(mu);
      Result<int64_t> copied = io::Copy(w, *acc);
      if (!copied.ok()) err = copied.error();
    }
    // A source read to its end that closes in error (a server that ended the transfer in error, a
    // checksum that did not match) sent a prefix or damaged data: a failure. One cut short by
    // --head or --count may complain of being stopped early.
    Error close_err = acc->Close();
    if (err) {
      CountError(err);
      fs::Errorf(o, "Failed to send to output: %v", err);
    } else if (close_err && count < 0) {
      err = close_err;
      CountError(err);
      fs::Errorf(o, "Failed to read: %v", err);
    }
    tr->Done(err);
  });
}

Result<std::string> PublicLink(const Context& ctx, const fs::FsPtr& f, const std::string& remote) {
  auto& link = f->Features()->PublicLink;
  if (!link) return errors::Errorf("%v doesn't support public links", f);
  // Making a link may share something that was private: a change like any other.
  if (fs::GetConfig()->DryRun) {
    fs::Logf(fs::LogDirName(f, remote), "Not making a public link as --dry-run");
    return std::string();
  }
  return link(ctx, remote);
}

Error SetTier(const Context& ctx, const fs::FsPtr& f, const std::string& tier) {
  return ListFn(ctx, f, [&](const fs::ObjectPtr& o) {
    auto* tierer = dynamic_cast<fs::SetTierer*>(o.get());
    if (tierer == nullptr) {
      fs::Errorf(f, "Remote object does not implement SetTier");
      return;
    }
    if (fs::GetConfig()->DryRun) {
      fs::Logf(o, "Not setting tier as --dry-run");
      return;
    }
    if (Error err = tierer->SetTier(tier)) fs::Errorf(f, "Failed to do SetTier, %v", err);
  });
}

}  // namespace zorvex::operations
