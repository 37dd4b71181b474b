#pragma once
// DirEntries: the list of objects and directories a listing returns, with its sort order and the
// operations that visit only the objects or only the directories. Also the forward declarations
// and shared-pointer names of the remote interfaces (defined in fs/types.h, which includes this).
//
// Thread-safety: a DirEntries list belongs to the listing that made it and is not locked.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::fs {

class Info;
class Fs;
class DirEntry;
class Directory;
class ObjectInfo;
class Object;

using InfoPtr = std::shared_ptr<Info>;
using FsPtr = std::shared_ptr<Fs>;
using DirEntryPtr = std::shared_ptr<DirEntry>;
using DirectoryPtr = std::shared_ptr<Directory>;
using ObjectInfoPtr = std::shared_ptr<ObjectInfo>;
using ObjectPtr = std::shared_ptr<Object>;

// A listing: objects and directories mixed, as List returns them. It is a std::vector of entries
// with the operations listings need on top.
class DirEntries : public std::vector<DirEntryPtr> {
 public:
  using std::vector<DirEntryPtr>::vector;

  // For sorting in place with a standard sort through positions.
  int64_t Len() const { return static_cast<int64_t>(size()); }
  void Swap(int64_t i, int64_t j);
  // Whether CompareDirEntries of entries i and j is negative.
  bool Less(int64_t i, int64_t j) const;
  // Sorts the list into the order of CompareDirEntries (the order every two-sided comparison of
  // listings relies on).
  void Sort();
  // The same, keeping entries that compare equal in the order they have. Reads each entry's path
  // and type once, not at every comparison, and leaves a sorted list as it is at the cost of one
  // pass.
  void StableSort();

  // Calls fn, in list order, for each entry that is an Object.
  void ForObject(const std::function<void(const ObjectPtr&)>& fn) const;
  // The same, stopping at and returning the first error; no error when every call succeeds.
  Error ForObjectError(const std::function<Error(const ObjectPtr&)>& fn) const;
  // Calls fn, in list order, for each entry that is a Directory.
  void ForDir(const std::function<void(const DirectoryPtr&)>& fn) const;
  // The same, stopping at and returning the first error.
  Error ForDirError(const std::function<Error(const DirectoryPtr&)>& fn) const;
};

// "object" for an Object, else "directory" for a Directory, else "unknown type %T" with the name
// of the entry's concrete type ("unknown type <nil>" for no entry).
std::string DirEntryType(const DirEntryPtr& entry);
std::string DirEntryType(const DirEntry* entry);

// The order of listings: -1, 0 or 1. Remote paths compared byte by byte (no case folding, no
// Unicode normalisation); on equal paths the DirEntryType texts the same way, so a directory comes
// before an object of the same path.
int CompareDirEntries(const DirEntryPtr& a, const DirEntryPtr& b);
int CompareDirEntries(const DirEntry& a, const DirEntry& b);

}  // namespace zorvex::fs
