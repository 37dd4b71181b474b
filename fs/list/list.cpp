/*
 * Turns a backend's raw directory listing into a filtered, sorted one. DirSorted fetches the
 * entries, gives up early if the exclude-file marker is among them, and wraps the active filter in
 * two callbacks. filterAndSortDir then makes a single pass that applies the callbacks, checks each
 * surviving path against the directory, closes the gaps in place and sorts.
 */
#include "fs/list/list.h"

#include <algorithm>
#include <typeinfo>

#include "fs/filter/filter.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::list {

std::string EntryTypeName(const fs::DirEntryPtr& entry) {
  // Dereferencing a null entry inside typeid would throw std::bad_typeid.
  if (entry == nullptr) return "<nil>";
  return fs::log_internal::TypeName(typeid(*entry));
}

Result<fs::DirEntries> DirSorted(const Context& ctx, const fs::FsPtr& f, bool include_all, const std::string& dir) {
  ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, f->List(ctx, dir));
  std::shared_ptr<filter::Filter> fi = filter::ActiveFilter();
  if (!include_all && fi->ListContainsExcludeFile(entries)) {
    fs::Debugf(fs::LogDirName(f, dir), "Excluded");
    return fs::DirEntries();
  }
  // With include_all both stay empty, which is fine because filterAndSortDir then calls neither.
  ObjectTest keep_object;
  DirectoryTest keep_dir;
  if (!include_all) {
    keep_object = [&ctx, fi](fs::Object& o) { return fi->IncludeObject(ctx, o); };
    keep_dir = fi->IncludeDirectory(ctx, f);
  }
  ZX_RETURN_IF_ERROR(filterAndSortDir(ctx, entries, include_all, dir, keep_object, keep_dir));
  return entries;
}

Error filterAndSortDir(const Context& /*ctx*/, fs::DirEntries& entries, bool include_all, std::string_view dir,
                       const ObjectTest& keep_object, const DirectoryTest& keep_dir) {
  // The slash matters: for "dir" the prefix is "dir/", so "dirx/a" does not pass as a child.
  std::string prefix;
  if (!dir.empty()) {
    prefix.assign(dir);
    prefix += '/';
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    fs::DirEntryPtr& entry = entries[i];
    if (auto* o = dynamic_cast<fs::Object*>(entry.get())) {
      if (!include_all && !keep_object(*o)) {
        fs::Debugf(entry, "Excluded");
        continue;
      }
    } else if (dynamic_cast<fs::Directory*>(entry.get()) != nullptr) {
      if (!include_all) {
        Result<bool> include = keep_dir(entry->Remote());
        if (!include.ok()) {
          entries.clear();
          return include.error();
        }
        if (!*include) {
          fs::Debugf(entry, "Excluded");
          continue;
        }
      }
    } else {
      // The message must be built before clear(), because entry refers to an element of entries. A
      // null entry fails both casts too and is reported as "<nil>".
      Error err = errors::New(gofmt::Sprintf("unknown object type %s", EntryTypeName(entry)));
      entries.clear();
      return err;
    }
    const std::string remote = entry->Remote();
    if (!remote.starts_with(prefix)) {
      fs::Errorf(entry, "Entry doesn't belong in directory %q (too short) - ignoring", dir);
      continue;
    }
    if (remote.size() == prefix.size()) {
      fs::Errorf(entry, "Entry doesn't belong in directory %q (same as directory) - ignoring", dir);
      continue;
    }
    if (std::string_view(remote).substr(prefix.size()).find('/') != std::string_view::npos) {
      fs::Errorf(entry, "Entry doesn't belong in directory %q (contains subdir) - ignoring", dir);
      continue;
    }
    // kept never exceeds i, so a move only overwrites a slot already dealt with.
    if (kept != i) entries[kept] = std::move(entry);
    ++kept;
  }
  entries.resize(kept);
  entries.StableSort();
  return Error();
}

}  // namespace zorvex::list
