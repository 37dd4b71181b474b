// The decisions that consult a remote or its entries, and the files-from lister.
#include <mutex>
#include <vector>

#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/filter/filter.h"
#include "fs/types.h"
#include "lib/concurrency/channel.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::filter {

bool Filter::IncludeObject(const Context& ctx, fs::Object& o) const {
  // Reading the time can cost a request, so it is asked for only when it can matter.
  Time mod_time = Time::Unix(0);
  if (!files_ && (!ModTimeFrom.IsZero() || !ModTimeTo.IsZero())) mod_time = o.ModTime(ctx);
  return Include(o.Remote(), o.Size(), mod_time);
}

Result<bool> Filter::DirContainsExcludeFile(const Context& ctx, fs::Fs& f, std::string_view dir) const {
  if (Opt.ExcludeFile.empty()) return false;
  std::string remote = dir.empty() ? Opt.ExcludeFile : std::string(dir) + "/" + Opt.ExcludeFile;
  return fs::FileExists(ctx, f, remote);
}

std::function<Result<bool>(std::string_view dir)> Filter::IncludeDirectory(const Context& ctx, fs::FsPtr f) const {
  // Keep the filter alive while the function is: the active filter may be replaced meanwhile.
  std::shared_ptr<const Filter> keep = weak_from_this().lock();
  const Filter* fi = this;
  return [keep = std::move(keep), fi, ctx, f = std::move(f)](std::string_view dir) -> Result<bool> {
    while (dir.starts_with('/')) dir.remove_prefix(1);
    while (dir.ends_with('/')) dir.remove_suffix(1);
    ZX_ASSIGN_OR_RETURN(bool has_marker, fi->DirContainsExcludeFile(ctx, *f, dir));
    if (has_marker) return false;
    if (fi->dirs_) return fi->dirs_->contains(dir);
    std::string path(dir);
    path += '/';
    return fi->dir_rules_.include(path);
  };
}

bool Filter::ListContainsExcludeFile(const fs::DirEntries& entries) const {
  if (Opt.ExcludeFile.empty()) return false;
  for (const fs::DirEntryPtr& entry : entries) {
    if (dynamic_cast<const fs::Object*>(entry.get()) == nullptr) continue;
    std::string remote = entry->Remote();
    size_t slash = remote.rfind('/');
    std::string_view leaf = slash == std::string::npos ? std::string_view(remote) : std::string_view(remote).substr(slash + 1);
    if (leaf == Opt.ExcludeFile) return true;
  }
  return false;
}

fs::ListRFn Filter::MakeListR(const Context& /*ctx*/, fs::NewObjectFn new_object) const {
  std::shared_ptr<const Filter> keep = weak_from_this().lock();
  const Filter* fi = this;
  return [keep = std::move(keep), fi, new_object = std::move(new_object)](
             const Context& ctx, const std::string& /*dir*/, const fs::ListRCallback& callback) -> Error {
    if (!fi->files_) return ErrorNoFilesFrom();
    const int checkers = std::max(1, fs::GetConfig()->Checkers);

    // The feed stops once a worker has failed or the caller cancelled; the lookups in flight are
    // left to finish with the caller's context.
    auto [feed_ctx, stop_feed] = WithCancel(ctx);
    Channel<std::string> queue(static_cast<size_t>(checkers));
    std::mutex mu;
    Error first_err;
    auto fail = [&](Error err) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!first_err) first_err = std::move(err);
      }
      stop_feed();
    };

    TaskGroup workers(feed_ctx, checkers);
    // Without any worker the feed would wait for ever.
    workers.OnError(fail);
    for (int i = 0; i < checkers; i++) {
      workers.Go([&](const Context&) -> Error {
        while (std::optional<std::string> remote = queue.Recv(feed_ctx)) {
          Result<fs::ObjectPtr> o = new_object(ctx, *remote);
          if (!o.ok()) {
            if (o.error() == fs::ErrorObjectNotFound()) continue;
            fail(o.error());
            return Error();
          }
          fs::DirEntries batch;
          batch.push_back(std::move(o).value());
          if (Error err = callback(std::move(batch)); err) {
            fail(std::move(err));
            return Error();
          }
        }
        return Error();
      });
    }
    bool fed_all = true;
    for (const std::string& remote : *fi->files_) {
      if (!queue.Send(remote, feed_ctx)) {
        fed_all = false;
        break;
      }
    }
    queue.Close();
    workers.Wait().Ignore();  // a failed start is first_err already
    stop_feed();

    if (first_err) return first_err;
    // Stopped early without a worker failing: the caller cancelled, and the listing is incomplete.
    if (!fed_all) return ctx.Err() ? ctx.Err() : ErrCanceled();
    return Error();
  };
}

}  // namespace zorvex::filter
