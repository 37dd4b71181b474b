#include "fs/dir_entries.h"

#include <algorithm>
#include <typeinfo>

#include "fs/log.h"
#include "fs/types.h"

namespace zorvex::fs {

void DirEntries::Swap(int64_t i, int64_t j) { std::swap((*this)[i], (*this)[j]); }

bool DirEntries::Less(int64_t i, int64_t j) const { return CompareDirEntries((*this)[i], (*this)[j]) < 0; }

void DirEntries::Sort() {
  std::sort(begin(), end(), [](const DirEntryPtr& a, const DirEntryPtr& b) { return CompareDirEntries(a, b) < 0; });
}

void DirEntries::ForObject(const std::function<void(const ObjectPtr&)>& fn) const {
  for (const DirEntryPtr& entry : *this) {
    if (auto o = std::dynamic_pointer_cast<Object>(entry)) fn(o);
  }
}

Error DirEntries::ForObjectError(const std::function<Error(const ObjectPtr&)>& fn) const {
  for (const DirEntryPtr& entry : *this) {
    if (auto o = std::dynamic_pointer_cast<Object>(entry)) {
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

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

int CompareDirEntries(const DirEntry& a, const DirEntry& b) {
  // std::string::compare compares as unsigned bytes, which is the order wanted.
  const int by_path = Sign(a.Remote().compare(b.Remote()));
  if (by_path != 0) return by_path;
  return Sign(DirEntryType(&a).compare(DirEntryType(&b)));
}

int CompareDirEntries(const DirEntryPtr& a, const DirEntryPtr& b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return CompareDirEntries(*a, *b);
}

}  // namespace zorvex::fs
