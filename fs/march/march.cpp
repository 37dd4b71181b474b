#include "fs/march/march.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "fs/config_info.h"
#include "fs/dirtree/dirtree.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fspath/fspath.h"
#include "fs/list/list.h"
#include "fs/log.h"
#include "fs/walk/walk.h"
#include "lib/concurrency/beside.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::march {

namespace {

bool IsASCII(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string Leaf(const std::string& remote) {
  auto slash = remote.rfind('/');
  return slash == std::string::npos ? remote : remote.substr(slash + 1);
}

}  // namespace

std::string NormalizeNFC(const std::string& s) {
  // Every ASCII string is already in NFC; most names are ASCII.
  if (IsASCII(s)) return s;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return s;  // not valid UTF-8: compare the bytes as they are
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

std::string ToLower(const std::string& s) {
  if (IsASCII(s)) {
    std::string out = s;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto len = static_cast<utf8proc_ssize_t>(s.size());
  for (utf8proc_ssize_t i = 0; i < len;) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, len - i, &cp);
    if (n <= 0) return s;
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += n;
  }
  return out;
}

matchEntries newMatchEntries(const fs::DirEntries& entries, const std::vector<matchTransformFn>& transforms) {
  matchEntries out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    matchEntry me{entry, Leaf(entry->Remote()), "", fs::DirEntryType(entry)};
    me.name = me.leaf;
    for (const auto& t : transforms) me.name = t(me.name);
    out.push_back(std::move(me));
  }
  // The kind sorts right after the name so that the merge sees (name, kind) never decrease, also
  // where names that differ only in case fold together and one of them is a directory.
  const auto less = [](const matchEntry& a, const matchEntry& b) {
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    if (int c = a.kind.compare(b.kind); c != 0) return c < 0;
    if (int c = a.leaf.compare(b.leaf); c != 0) return c < 0;
    return fs::CompareDirEntries(a.entry, b.entry) < 0;
  };
  // The listings come sorted by path, which is this order too unless a transform changed it.
  if (!std::is_sorted(out.begin(), out.end(), less)) std::stable_sort(out.begin(), out.end(), less);
  return out;
}

matchResult matchListings(const fs::DirEntries& srcListEntries, const fs::DirEntries& dstListEntries,
                          const std::vector<matchTransformFn>& transforms) {
  const matchEntries srcList = newMatchEntries(srcListEntries, transforms);
  const matchEntries dstList = newMatchEntries(dstListEntries, transforms);
  matchResult result;
  size_t s = 0;
  size_t d = 0;
  for (;;) {
    const matchEntry* src = s < srcList.size() ? &srcList[s] : nullptr;
    const matchEntry* dst = d < dstList.size() ? &dstList[d] : nullptr;
    if (src == nullptr && dst == nullptr) break;
    if (src != nullptr && s > 0) {
      const matchEntry& prev = srcList[s - 1];
      if (src->name == prev.name && src->kind == prev.kind) {
        fs::Logf(src->entry, "Duplicate %s found in source - ignoring", src->kind);
        ++s;
        continue;
      }
    }
    if (dst != nullptr && d > 0) {
      const matchEntry& prev = dstList[d - 1];
      if (dst->name == prev.name && dst->kind == prev.kind) {
        fs::Logf(dst->entry, "Duplicate %s found in destination - ignoring", dst->kind);
        ++d;
        continue;
      }
    }
    if (src != nullptr && dst != nullptr) {
      int c = src->name.compare(dst->name);
      if (c == 0) c = src->kind.compare(dst->kind);
      if (c > 0) {
        src = nullptr;  // the source entry waits for a later step
      } else if (c < 0) {
        dst = nullptr;
      }
    }
    if (src == nullptr) {
      result.dstOnly.push_back(dst->entry);
      ++d;
    } else if (dst == nullptr) {
      result.srcOnly.push_back(src->entry);
      ++s;
    } else {
      result.matches.push_back(matchPair{src->entry, dst->entry});
      ++s;
      ++d;
    }
  }
  return result;
}

void March::init() {
  const int max_depth = fs::GetConfig()->MaxDepth;
  srcListDir_ = makeListDir(Fsrc, SrcIncludeAll, max_depth);
  // With --delete-excluded the destination is walked without a depth limit (see Run), so its
  // whole tree must not be cut at --max-depth either.
  if (!NoTraverse) {
    const bool unlimited = filter::ActiveFilter()->Opt.DeleteExcluded;
    dstListDir_ = makeListDir(Fdst, DstIncludeAll, unlimited ? -1 : max_depth);
  }
  transforms_.clear();
  transforms_.emplace_back(NormalizeNFC);
  if (Fdst->Features()->CaseInsensitive || fs::GetConfig()->IgnoreCaseSync) transforms_.emplace_back(ToLower);
}

listDirFn March::makeListDir(const fs::FsPtr& f, bool include_all, int max_depth) {
  const bool fast_list = fs::GetConfig()->UseListR && static_cast<bool>(f->Features()->ListR);
  if (!fast_list && !filter::ActiveFilter()->HaveFilesFrom()) {
    return [ctx = Ctx, f, include_all](const std::string& dir) { return list::DirSorted(ctx, f, include_all, dir); };
  }
  // The whole tree is listed once, on first use, and each directory dropped once it is served.
  struct Tree {
    std::mutex mu;
    bool started = false;
    dirtree::DirTree dirs;
    Error err;
  };
  auto tree = std::make_shared<Tree>();
  return [ctx = Ctx, f, include_all, tree, start = Dir, max_depth](const std::string& dir) -> Result<fs::DirEntries> {
    std::lock_guard<std::mutex> lock(tree->mu);
    if (!tree->started) {
      tree->started = true;
      auto built = walk::NewDirTree(ctx, f, start, include_all, max_depth);
      if (built.ok()) {
        tree->dirs = std::move(built).value();
      } else {
        tree->err = built.error();
      }
    }
    if (tree->err) return tree->err;
    auto it = tree->dirs.find(dir);
    if (it == tree->dirs.end()) return fs::ErrorDirNotFound();
    fs::DirEntries entries = std::move(it->second);
    tree->dirs.erase(it);
    return entries;
  };
}

bool March::aborting() const { return Ctx.Cancelled(); }

void March::recordError(const Error& err) {
  std::lock_guard<std::mutex> lock(error_mu_);
  if (!first_error_) first_error_ = err;
  ++errors_;
}

Result<std::vector<listDirJob>> March::processJob(const listDirJob& job) {
  fs::DirEntries src_list;
  fs::DirEntries dst_list;
  Error src_err;
  Error dst_err;
  const bool list_src = !job.noSrc;
  const bool list_dst = !NoTraverse && !job.noDst;

  auto list_source = [&] {
    auto r = srcListDir_(job.srcRemote);
    if (r.ok()) {
      src_list = std::move(r).value();
    } else {
      src_err = r.error();
    }
  };
  auto list_destination = [&] {
    auto r = dstListDir_(job.dstRemote);
    if (r.ok()) {
      dst_list = std::move(r).value();
    } else {
      dst_err = r.error();
    }
  };
  if (list_src && list_dst) {
    // Both at once where a listing takes long; a quick one (a local directory) is not worth a
    // thread and runs after the other on this task.
    auto src_task = std::make_shared<RunBeside::Task>();
    src_task->fn = list_source;
    RunBeside::Get().Submit(src_task);
    list_destination();
    RunBeside::Get().Finish(src_task);
  } else if (list_src) {
    list_source();
  } else if (list_dst) {
    list_destination();
  }

  if (src_err) {
    fs::Errorf(fs::LogDirName(Fsrc, job.srcRemote), "error reading source directory: %v", src_err);
    fs::CountError(src_err);
    return src_err;
  }
  if (dst_err) {
    if (errors::Is(dst_err, fs::ErrorDirNotFound())) {
      dst_list.clear();
    } else {
      fs::Errorf(fs::LogDirName(Fdst, job.dstRemote), "error reading destination directory: %v", dst_err);
      fs::CountError(dst_err);
      return dst_err;
    }
  }

  if (NoTraverse) {
    for (const auto& entry : src_list) {
      if (dynamic_cast<fs::Object*>(entry.get()) == nullptr) continue;
      if (aborting()) return Ctx.Err();
      auto found = Fdst->NewObject(Ctx, fspath::JoinRemote(job.dstRemote, Leaf(entry->Remote())));
      if (found.ok()) dst_list.push_back(std::move(found).value());
    }
  }

  matchResult m = matchListings(src_list, dst_list, transforms_);
  // The listings are not needed any more; drop them before the callbacks, which may block.
  src_list.clear();
  dst_list.clear();

  std::vector<listDirJob> jobs;
  for (const auto& src : m.srcOnly) {
    if (aborting()) return Ctx.Err();
    if (Callback->SrcOnly(src) && job.srcDepth > 0) {
      jobs.push_back(listDirJob{src->Remote(), src->Remote(), job.srcDepth - 1, 0, false, true});
    }
  }
  for (const auto& dst : m.dstOnly) {
    if (aborting()) return Ctx.Err();
    if (Callback->DstOnly(dst) && job.dstDepth > 0) {
      jobs.push_back(listDirJob{dst->Remote(), dst->Remote(), 0, job.dstDepth - 1, true, false});
    }
  }
  for (const auto& pair : m.matches) {
    if (aborting()) return Ctx.Err();
    if (Callback->Match(Ctx, pair.dst, pair.src) && job.srcDepth > 0 && job.dstDepth > 0) {
      jobs.push_back(listDirJob{pair.src->Remote(), pair.dst->Remote(), job.srcDepth - 1, job.dstDepth - 1, false,
                                false});
    }
  }
  return jobs;
}

void March::worker() {
  for (;;) {
    listDirJob job;
    {
      std::unique_lock<std::mutex> lock(jobs_mu_);
      if (!jobs_cv_.wait(lock, Ctx.Done(), [&] { return !jobs_.empty() || in_flight_ == 0; })) return;
      if (jobs_.empty()) return;  // nothing waiting and nothing in progress: the walk is done
      job = std::move(jobs_.back());
      jobs_.pop_back();
      ++in_flight_;
    }
    auto result = processJob(job);
    std::lock_guard<std::mutex> lock(jobs_mu_);
    if (!result.ok()) {
      recordError(result.error());
    } else if (!aborting()) {
      // Pushed in reverse so that the directories are taken in the order the callbacks met them.
      auto& new_jobs = result.value();
      for (auto it = new_jobs.rbegin(); it != new_jobs.rend(); ++it) jobs_.push_back(std::move(*it));
    }
    --in_flight_;
    jobs_cv_.notify_all();
  }
}

Error March::Run() {
  init();
  const auto config = fs::GetConfig();
  int src_depth = config->MaxDepth < 0 ? INT_MAX : config->MaxDepth;
  int dst_depth = filter::ActiveFilter()->Opt.DeleteExcluded ? INT_MAX : src_depth;

  jobs_.clear();
  in_flight_ = 0;
  jobs_.push_back(listDirJob{Dir, Dir, src_depth - 1, dst_depth - 1, false, false});

  // A worker that cannot get a thread leaves the walk to the others; with none at all nothing was
  // walked, which must show.
  if (Error err = RunWorkers(Ctx, config->Checkers, [this] { worker(); })) recordError(err);

  // A walk cut short by cancellation must not look like a complete one, even when no directory was
  // being processed at that moment.
  bool unfinished = false;
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    unfinished = !jobs_.empty();
    jobs_.clear();
  }
  if (unfinished && aborting()) recordError(Ctx.Err());

  std::lock_guard<std::mutex> lock(error_mu_);
  if (errors_ <= 1) return first_error_;
  return errors::Wrapf(first_error_, "march failed with %d error(s): first error", errors_);
}

}  // namespace zorvex::march
