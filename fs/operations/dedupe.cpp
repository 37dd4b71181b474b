/*
 * Removes or renames objects that share one path on a remote that allows this. Duplicate
 * directories are merged first, and only then are objects listed and grouped by path, since
 * merging changes what the listing sees. Each group loses its copies with equal hashes, whatever
 * the mode, and the mode decides what happens to the copies still left. Failures on a single
 * object are logged and the work goes on, while errors from listing, merging or a missing Move end
 * the run.
 */
#include "fs/operations/dedupe.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "fs/config/config.h"
#include "fs/config/ui.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/operations/delete.h"
#include "fs/operations/listings.h"
#include "fs/walk/walk.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::operations {

namespace {

// The position is the stored mode value: String indexes this table with it and Set stores the
// index it finds. The order must therefore agree with the constants of DeduplicateMode.
constexpr const char* kModeNames[] = {"interactive", "skip", "first", "newest", "oldest", "rename", "largest"};
constexpr int kModeCount = static_cast<int>(std::size(kModeNames));

// How many numbered names are tried for one copy before giving up.
constexpr int kRenameTries = 100;

// Changes only the bytes A to Z, so the result does not depend on the locale and other bytes pass
// through as they are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Flushes at once so that the list of copies is visible before the question that follows it.
void Print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Shared by the directory and object searches, so both go equally deep.
int ListDepth() { return listings_internal::listDepth(fs::GetConfig()->MaxDepth); }

// The objects of every path below f's root, each group in listing order.
Result<std::map<std::string, std::vector<fs::ObjectPtr>>> ObjectsByPath(const Context& ctx, const fs::FsPtr& f) {
  // Ordered by path, so Deduplicate works through the groups in path order.
  std::map<std::string, std::vector<fs::ObjectPtr>> files;
  // The listing hands over one batch at a time, so the map needs no lock.
  Error err = walk::ListR(ctx, f, "", true, ListDepth(), walk::ListObjects, [&files](fs::DirEntries entries) -> Error {
    entries.ForObject([&files](const fs::ObjectPtr& o) { files[o->Remote()].push_back(o); });
    return Error();
  });
  if (err) return err;
  return files;
}

// Index of the copy to keep in the largest mode: the first of the largest size, or -1 when no
// size is known.
int LargestIndex(const std::vector<fs::ObjectPtr>& objs) {
  // Starting at -1 with a strict comparison means that an unknown size of -1 is never chosen,
  // while an empty object can be. Sizes -1, 5, 9, 9 give index 2, the first of the two largest.
  int64_t largest = -1;
  int keep = -1;
  for (size_t i = 0; i < objs.size(); i++) {
    const int64_t size = objs[i]->Size();
    if (size > largest) {
      largest = size;
      keep = static_cast<int>(i);
    }
  }
  return keep;
}

// The copies ordered by modification time, earliest first; copies of equal time in no fixed order.
std::vector<fs::ObjectPtr> SortedByModTime(const std::vector<fs::ObjectPtr>& objs) {
  // Each time is read once, before sorting, so the comparison works on fixed values and does not
  // ask the remote again.
  std::vector<std::pair<Time, fs::ObjectPtr>> timed;
  timed.reserve(objs.size());
  const Context background;
  for (const auto& o : objs) timed.emplace_back(o->ModTime(background), o);
  std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first.Before(b.first); });
  std::vector<fs::ObjectPtr> out;
  out.reserve(timed.size());
  for (auto& [t, o] : timed) out.push_back(std::move(o));
  return out;
}

}  // namespace

std::string DeduplicateMode::String() const {
  // Guards the table lookup against a value outside its range.
  if (v_ < 0 || v_ >= kModeCount) return "unknown";
  return kModeNames[v_];
}

// Case is ignored, so "Newest" stores 3. Unknown text leaves the current mode as it was, and the
// error quotes the text as given.
Error DeduplicateMode::Set(std::string_view text) {
  const std::string lower = AsciiLower(text);
  for (int i = 0; i < kModeCount; i++) {
    if (lower == kModeNames[i]) {
      v_ = i;
      return Error();
    }
  }
  return Errorf("Unknown mode for dedupe %q.", text);
}

// Allocated once and never freed, so the same error is available for as long as the program runs.
// dedupeRename attaches it as the cause of its own error.
Error ErrorDedupeCantMove() {
  static const Error* e = new Error(errors::New("remote can't move objects on the server side"));
  return *e;
}

// Groups directories by path and returns only the paths that occur more than once; an empty result
// is what ends the merge loop in Deduplicate.
Result<std::vector<std::vector<fs::DirectoryPtr>>> dedupeFindDuplicateDirs(const Context& ctx, const fs::FsPtr& f) {
  std::map<std::string, std::vector<fs::DirectoryPtr>> dirs;
  Error err = walk::ListR(ctx, f, "", true, ListDepth(), walk::ListDirs, [&dirs](fs::DirEntries entries) -> Error {
    entries.ForDir([&dirs](const fs::DirectoryPtr& d) { dirs[d->Remote()].push_back(d); });
    return Error();
  });
  if (err) return errors::Wrap(err, "find duplicate dirs");
  std::vector<std::vector<fs::DirectoryPtr>> groups;
  for (auto& [remote, group] : dirs) {
    if (group.size() > 1) groups.push_back(std::move(group));
  }
  return groups;
}

Error dedupeMergeDuplicateDirs(const Context& ctx, const fs::FsPtr& f,
                               const std::vector<std::vector<fs::DirectoryPtr>>& groups) {
  fs::Features* features = f->Features();
  // Both abilities are checked before the first merge, so a remote without one of them is left
  // untouched. The check also applies under --dry-run.
  if (!features->MergeDirs) return Errorf("%v: can't merge directories", f);
  if (!features->DirCacheFlush) return Errorf("%v: can't flush dir cache", f);
  for (const auto& group : groups) {
    // The log calls below use the first directory of the group, which an empty group does not
    // have.
    if (group.empty()) continue;
    if (fs::GetConfig()->DryRun) {
      fs::Infof(group.front(), "NOT Merging contents of duplicate directories as --dry-run");
      continue;
    }
    fs::Infof(group.front(), "Merging contents of duplicate directories");
    if (Error err = features->MergeDirs(ctx, group)) return errors::Wrap(err, "merge duplicate dirs");
  }
  // Merging makes cached directory entries stale, and Deduplicate lists the remote again right
  // after this returns.
  features->DirCacheFlush();
  return Error();
}

// Returns the copies that remain: first those without a usable hash, then one for each distinct
// hash. With hashes A, none, A, B the third copy is deleted and the result is the second, first
// and fourth.
std::vector<fs::ObjectPtr> dedupeDeleteIdentical(const Context& ctx, hash::Type ht, const std::string& remote,
                                                 const std::vector<fs::ObjectPtr>& objs) {
  std::vector<fs::ObjectPtr> out;
  std::map<std::string, std::vector<fs::ObjectPtr>> by_hash;
  std::vector<std::string> sums;  // in the order first seen, so "first" keeps its meaning
  for (const auto& o : objs) {
    // Without a common kind the hash is treated as unsupported, so no copy is deleted here. A
    // failed or empty hash proves nothing about the content, and such a copy is kept for the mode
    // to deal with.
    Result<std::string> sum = ht == hash::None ? Result<std::string>(hash::ErrUnsupported()) : o->Hash(ctx, ht);
    if (sum.ok() && !sum->empty()) {
      auto& group = by_hash[*sum];
      if (group.empty()) sums.push_back(*sum);
      group.push_back(o);
    } else {
      out.push_back(o);
    }
  }
  for (const std::string& sum : sums) {
    const std::vector<fs::ObjectPtr>& group = by_hash[sum];
    if (group.size() > 1) {
      fs::Logf(remote, "Deleting %d/%d identical duplicates (%v %q)", group.size() - 1, group.size(), ht, sum);
      // Starts at 1 to spare the first copy seen, which is the one returned. A failed deletion
      // does not stop the others.
      for (size_t i = 1; i < group.size(); i++) DeleteFile(ctx, group[i]).Ignore();  // logged and counted there
    }
    out.push_back(group.front());
  }
  return out;
}

// keep counts from zero and must be a valid index: with -1 no copy would match and all of them
// would be deleted.
void dedupeDeleteAllButOne(const Context& ctx, int keep, const std::string& remote,
                           const std::vector<fs::ObjectPtr>& objs) {
  for (size_t i = 0; i < objs.size(); i++) {
    if (static_cast<int>(i) == keep) continue;
    DeleteFile(ctx, objs[i]).Ignore();  // logged and counted there
  }
  fs::Logf(remote, "Deleted %d extra copies", static_cast<int>(objs.size()) - 1);
}

Error dedupeInteractive(const Context& ctx, const fs::FsPtr& f, hash::Type ht, const std::string& remote,
                        const std::vector<fs::ObjectPtr>& objs) {
  Print(gofmt::Sprintf("%s: %d duplicates remain\n", remote, objs.size()));
  for (size_t i = 0; i < objs.size(); i++) {
    const fs::ObjectPtr& o = objs[i];
    Result<std::string> sum = o->Hash(ctx, ht);
    // A failed hash is shown as its error text in the same column, so the copy can still be listed
    // and chosen.
    const std::string sum_text = sum.ok() ? *sum : sum.error().Message();
    const std::string when = listings_internal::localTimeText(o->ModTime(ctx), true);
    Print(gofmt::Sprintf("  %d: %12d bytes, %s, %v %32s\n", i + 1, o->Size(), when, ht, sum_text));
  }
  // The first letter of each entry is the answer to type, and it is what the cases below test.
  // Skipping falls to the default and returns no error, so the run goes on with the next path.
  switch (config::Command({"sSkip and do nothing", "kKeep just one (choose which in next step)",
                           "rRename all to be different (by changing file.jpg to file-1.jpg)"})) {
    case 'k': {
      // The list is numbered from 1 but the copies are indexed from 0, so an answer of 2 keeps
      // index 1.
      const int keep = config::ChooseNumber("Enter the number of the file to keep", 1, static_cast<int>(objs.size()));
      dedupeDeleteAllButOne(ctx, keep - 1, remote, objs);
      return Error();
    }
    case 'r':
      return dedupeRename(ctx, f, remote, objs);
    default:
      return Error();
  }
}

Error dedupeRename(const Context& ctx, const fs::FsPtr& f, const std::string& remote,
                   const std::vector<fs::ObjectPtr>& objs) {
  const auto& move = f->Features()->Move;
  if (!move) return errors::WithCause(gofmt::Sprintf("Fs %v doesn't support Move", f), ErrorDedupeCantMove());

  const size_t slash = remote.rfind('/');
  const size_t leaf_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = remote.rfind('.');
  // A dot counts as the start of the extension only within the last path element. "dir/file.jpg"
  // splits into "dir/file" and ".jpg", while in "a.b/file" the dot at 1 lies before the leaf at 4,
  // so the extension is empty.
  const size_t ext_start = dot == std::string::npos || dot < leaf_start ? remote.size() : dot;
  const std::string base = remote.substr(0, ext_start);
  const std::string ext = remote.substr(ext_start);

  for (size_t i = 0; i < objs.size(); i++) {
    const fs::ObjectPtr& o = objs[i];
    std::string new_name;
    bool failed = false;
    // The search starts at the copy's own position, so the first copy tries 1 to 100 and the
    // second 2 to 101. If file-1.jpg is taken, the first becomes file-2.jpg and the second,
    // finding that used, file-3.jpg.
    for (size_t n = i + 1; n <= i + kRenameTries; n++) {
      std::string candidate = gofmt::Sprintf("%s-%d%s", base, n, ext);
      Result<fs::ObjectPtr> existing = f->NewObject(ctx, candidate);
      if (existing.ok()) continue;
      // Only a definite "not found" shows that a name is free. With any other error the copy keeps
      // its name and the loop moves to the next one.
      if (existing.error() == fs::ErrorObjectNotFound()) {
        new_name = std::move(candidate);
        break;
      }
      fs::CountError(existing.error());
      fs::Errorf(o, "Failed to check for existing object: %v", existing.error());
      failed = true;
      break;
    }
    if (failed) continue;
    if (new_name.empty()) {
      fs::Errorf(o, "Could not find an available new name");
      continue;
    }
    if (fs::GetConfig()->DryRun) {
      fs::Logf(remote, "Not renaming to %q as --dry-run", new_name);
      continue;
    }
    Result<fs::ObjectPtr> moved = move(ctx, o, new_name);
    if (!moved.ok()) {
      fs::CountError(moved.error());
      fs::Errorf(o, "Failed to rename: %v", moved.error());
      continue;
    }
    fs::Infof(*moved, "renamed from: %v", o);
  }
  // Reached even when single copies could not be renamed, so the caller carries on with the other
  // paths.
  return Error();
}

Error Deduplicate(const Context& ctx, const fs::FsPtr& f, DeduplicateMode mode) {
  fs::Infof(f, "Looking for duplicates using %v mode.", mode);

  // Searches again after each round, because merged directories can themselves hold subdirectories
  // of the same name.
  for (;;) {
    ZX_ASSIGN_OR_RETURN(auto groups, dedupeFindDuplicateDirs(ctx, f));
    if (groups.empty()) break;
    ZX_RETURN_IF_ERROR(dedupeMergeDuplicateDirs(ctx, f, groups));
    // Under --dry-run nothing was merged, so another search would find the same directories.
    if (fs::GetConfig()->DryRun) break;
  }

  const hash::Type ht = f->Hashes().GetOne();
  ZX_ASSIGN_OR_RETURN(auto files, ObjectsByPath(ctx, f));

  for (const auto& [remote, group] : files) {
    if (group.size() <= 1) continue;
    fs::Logf(remote, "Found %d duplicates - deleting identical copies", group.size());
    // Runs before the mode is looked at, so identical copies go even in skip and interactive mode.
    std::vector<fs::ObjectPtr> objs = dedupeDeleteIdentical(ctx, ht, remote, group);
    if (objs.size() <= 1) {
      fs::Logf(remote, "All duplicates removed");
      continue;
    }
    switch (mode.value()) {
      case DeduplicateMode::Interactive:
        ZX_RETURN_IF_ERROR(dedupeInteractive(ctx, f, ht, remote, objs));
        break;
      case DeduplicateMode::Skip:
        break;
      case DeduplicateMode::First:
        dedupeDeleteAllButOne(ctx, 0, remote, objs);
        break;
      case DeduplicateMode::Newest: {
        // Sorted earliest first, so the newest copy is the last one and the oldest is index 0.
        std::vector<fs::ObjectPtr> sorted = SortedByModTime(objs);
        dedupeDeleteAllButOne(ctx, static_cast<int>(sorted.size()) - 1, remote, sorted);
        break;
      }
      case DeduplicateMode::Oldest:
        dedupeDeleteAllButOne(ctx, 0, remote, SortedByModTime(objs));
        break;
      case DeduplicateMode::Rename:
        ZX_RETURN_IF_ERROR(dedupeRename(ctx, f, remote, objs));
        break;
      case DeduplicateMode::Largest:
        // When no size is known the index is -1 and the whole group is left alone.
        if (const int keep = LargestIndex(objs); keep >= 0) dedupeDeleteAllButOne(ctx, keep, remote, objs);
        break;
      default:
        break;
    }
  }
  return Error();
}

}  // namespace zorvex::operations
