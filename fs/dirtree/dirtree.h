#pragma once
// DirTree: a whole directory hierarchy of a remote held in memory.
//
// The tree is a table from directory path to the entries directly inside that directory. Paths are
// remote paths: relative to the remote's root, "/" as separator, no leading or trailing "/", and
// the empty path for the root. A path present as a key is a known directory (its listing may be
// empty); the directory's own entry sits in its parent's listing. Every entry keeps its full remote
// path, so an entry under key "a/b" has a path "a/b/<leaf>" and entries under the root have no "/".
//
//   dirtree::DirTree tree;
//   tree.AddEntry(object);            // under its parent, with every ancestor made known
//   for (const std::string& dir : tree.Dirs()) Print(dir, tree[dir]);
//
// The table itself is a std::map, so callers look up, iterate, erase and count keys directly.
// Entries are shared with whoever made them; the tree only holds references.
//
// Thread-safety: none inside. Whoever fills or reads a tree from several threads at once must
// serialise the calls.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fs/types.h"
#include "lib/errors/errors.h"

namespace zorvex::dirtree {

// The part of path before its last "/"; the empty path (the root) when there is none.
std::string parentDir(std::string_view path);

class DirTree : public std::map<std::string, fs::DirEntries, std::less<>> {
 public:
  using std::map<std::string, fs::DirEntries, std::less<>>::map;

  // Appends entry to the listing of its parent directory, making that key when absent. The
  // entry's own path does not become a key.
  void Add(fs::DirEntryPtr entry);
  // Add, then makes the directory's own path a key with an empty listing when it is not one yet
  // (an existing listing is kept). Adding the same directory twice gives two entries in the parent.
  void AddDir(fs::DirEntryPtr entry);
  // A Directory goes through AddDir, an Object through Add; then CheckParent("", parent of the
  // entry), so every ancestor up to the root has an entry in its own parent. Any other kind of
  // entry is a fault of the program: it prints "unknown entry type" and aborts.
  void AddEntry(fs::DirEntryPtr entry);

  struct FindResult {
    std::string parent;     // parentDir of the path asked for
    fs::DirEntryPtr entry;  // the first entry of the parent's listing with that path; null if none
  };
  // Looks path up in its parent's listing. The entry is null when there is no such entry, also
  // when the parent is not a key.
  FindResult Find(std::string_view path) const;

  // Makes sure dir and its ancestors up to (not including) root have entries in their parents:
  // climbing from dir, it stops at root, at the remote's root (""), or at the first directory that
  // Find finds; every directory passed on the way gets a new directory entry (modification time
  // now, size and item count unknown) appended to its parent's listing, which is made a key when
  // needed. dir should lie at or below root.
  void CheckParent(std::string_view root, std::string_view dir);
  // CheckParent(root, key) for every key present when the call starts.
  void CheckParents(std::string_view root);

  // Sorts every listing by entry path (fs::CompareDirEntries), keeping the order of entries that
  // compare equal.
  void Sort();
  // Every key, in byte order.
  std::vector<std::string> Dirs() const;

  // Removes every directory flagged true in dirs, its entry in its parent's listing and everything
  // below it. A false flag is only logged (INFO "Directory in the map for prune, but the value is
  // false"). The parent's entry is removed by moving the listing's last entry into its place, so
  // the parent's listing must be sorted again afterwards. Error: "unknown object type %T" for an
  // entry that is neither an object nor a directory in a listing it looks at; the tree may then be
  // partly pruned.
  Error Prune(std::map<std::string, bool> dirs);

  // A printable outline: for each key in byte order the key and "/" on a line ("/" for the root),
  // then each entry of its listing on its own line: two blanks, the leaf name, and "/" for a
  // directory. The empty tree gives the empty text.
  std::string String() const;

 private:
  // Whether the listing of parent (the parent directory of path) has an entry with that path.
  bool HasEntry(std::string_view path, const std::string& parent) const;
};

// An empty tree.
inline DirTree New() { return DirTree(); }

}  // namespace zorvex::dirtree
