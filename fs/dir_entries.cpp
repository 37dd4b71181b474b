/*
 * Sorts listings and visits their entries by kind. Every ordering here comes down to the path
 * first and the DirEntryType text second, with missing entries in front. StableSort applies that
 * same order to paths read in advance, so a change to CompareDirEntries must be repeated there.
 */
#include "fs/dir_entries.h"

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "fs/log.h"
#include "fs/types.h"

namespace zorvex::fs {

void DirEntries::Swap(int64_t i, int64_t j) { std::swap((*this)[i], (*this)[j]); }

bool DirEntries::Less(int64_t i, int64_t j) const { return CompareDirEntries((*this)[i], (*this)[j]) < 0; }

void DirEntries::Sort() {
  std::sort(begin(), end(), [](const DirEntryPtr& a, const DirEntryPtr& b) { return CompareDirEntries(a, b) < 0; });
}

void DirEntries::StableSort() {
  if (size() < 2) return;
  // The paths of the entries, each read once: Remote gives a copy, and a comparison through
  // CompareDirEntries would make two of them.
  std::vector<std::string> remotes;
  remotes.reserve(size());
  for (const DirEntryPtr& entry : *this) {
    // A missing entry has no path to read, so the whole list is sorted through the comparison that
    // accepts null.
    if (entry == nullptr) {
      std::stable_sort(begin(), end(), [](const DirEntryPtr& a, const DirEntryPtr& b) { return CompareDirEntries(a, b) < 0; });
      return;
    }
    remotes.push_back(entry->Remote());
  }
  // A listing often comes sorted already (from a sorted source, or sorted once before).
  bool sorted = true;
  // Stops at the first pair out of order. Equal neighbours count as sorted, since a stable sort
  // would not move them.
  for (size_t i = 1; i < size() && sorted; ++i) {
    const int c = remotes[i - 1].compare(remotes[i]);
    sorted = c < 0 || (c == 0 && DirEntryType((*this)[i - 1].get()).compare(DirEntryType((*this)[i].get())) <= 0);
  }
  if (sorted) return;
  // Positions are sorted instead of entries, so that remotes and the list keep matching indexes.
  // Paths b, a, c give the order 1, 0, 2.
  std::vector<size_t> order(size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (int c = remotes[a].compare(remotes[b]); c != 0) return c < 0;
    return DirEntryType((*this)[a].get()).compare(DirEntryType((*this)[b].get())) < 0;
  });
  std::vector<DirEntryPtr> out;
  out.reserve(size());
  // Entries move to a second list first; writing straight into this one would overwrite entries
  // not yet read.
  for (size_t i : order) out.push_back(std::move((*this)[i]));
  for (size_t i = 0; i < out.size(); ++i) (*this)[i] = std::move(out[i]);
}

void DirEntries::ForObject(const std::function<void(const ObjectPtr&)>& fn) const {
  for (const DirEntryPtr& entry : *this) {
    // The cast gives null for a missing entry as well as for another kind, so both are skipped.
    if (auto o = std::dynamic_pointer_cast<Object>(entry)) fn(o);
  }
}

Error DirEntries::ForObjectError(const std::function<Error(const ObjectPtr&)>& fn) const {
  for (const DirEntryPtr& entry : *this) {
    if (auto o = std::dynamic_pointer_cast<Object>(entry)) {
      // The macro returns from this method on an error, so later objects are not visited.
      ZX_RETURN_IF_ERROR(fn(o));
    }
  }
  return Error();
}

void DirEntries::ForDir(const std::function<void(const DirectoryPtr&)>& fn) const {
  for (const DirEntryPtr& entry : *this) {
    if (auto d = std::dynamic_pointer_cast<Directory>(entry)) fn(d);
  }
}

Error DirEntries::ForDirError(const std::function<Error(const DirectoryPtr&)>& fn) const {
  for (const DirEntryPtr& entry : *this) {
    if (auto d = std::dynamic_pointer_cast<Directory>(entry)) {
      ZX_RETURN_IF_ERROR(fn(d));
    }
  }
  return Error();
}

std::string DirEntryType(const DirEntry* entry) {
  if (entry == nullptr) return "unknown type <nil>";
  if (dynamic_cast<const Object*>(entry) != nullptr) return "object";
  if (dynamic_cast<const Directory*>(entry) != nullptr) return "directory";
  return "unknown type " + log_internal::TypeName(typeid(*entry));
}

std::string DirEntryType(const DirEntryPtr& entry) { return DirEntryType(entry.get()); }

namespace {

// compare may return a number of any size; callers are promised -1, 0 or 1.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

int CompareDirEntries(const DirEntry& a, const DirEntry& b) {
  // std::string::compare compares as unsigned bytes, which is the order wanted.
  const int by_path = Sign(a.Remote().compare(b.Remote()));
  if (by_path != 0) return by_path;
  // "directory" sorts before "object" because "d" comes before "o".
  return Sign(DirEntryType(&a).compare(DirEntryType(&b)));
}

int CompareDirEntries(const DirEntryPtr& a, const DirEntryPtr& b) {
  // With only a missing this is 0 - 1 = -1, so it sorts first; with both missing it is 0.
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return CompareDirEntries(*a, *b);
}

}  // namespace zorvex::fs
