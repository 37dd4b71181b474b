#pragma once
// The `tree` command: a remote printed as an indented tree, with optional sizes, dates and
// permissions, sorting, colour and a closing count of directories and files.
//
//   zorvex tree remote:path --size --dirsfirst
//
// How it works: the whole directory tree of the remote is read into memory (walk::NewDirTree),
// wrapped in a small file-system view (`Fs`: Stat and ReadDir over the in-memory tree), and a
// generic tree printer (`Node`) visits that view from "/" and writes the text.
//
// The text (one line per node, depth first):
//
//   /
//   ├── a.txt
//   ├── [       1234]  sub
//   │   └── b.txt
//   └── z
//
//   1 directories, 2 files
//
// Thread-safety: nothing here locks; one listing runs on one thread. The command's flag values
// are process-wide and set only while the command line is parsed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/dirtree/dirtree.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::cmd::tree {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// ---- The file-system view the printer visits ----

// What the view tells about one entry.
struct FileInfo {
  std::string name;    // the last element of the entry's remote path
  int64_t size = 0;    // bytes; -1 when unknown
  uint32_t mode = 0;   // permission bits only: 0777 for a directory, 0666 for a file
  bool is_dir = false; // the entry is a Directory
  std::string remote;  // the entry's remote path
  // Where the modification time comes from: asked of entry on first use (on some remotes that
  // costs a request per object, so only a listing that shows or sorts by times pays it), or set
  // in mod_time directly.
  fs::DirEntryPtr entry;
  mutable std::optional<Time> mod_time;

  // The entry's modification time (asked with a background context); the zero time when there is
  // neither an entry nor a time.
  Time ModTime() const;
  // The entry's remote path.
  std::string String() const { return remote; }
};

// The printer's view of a tree: paths start with "/" (the root is "/").
class TreeFs {
 public:
  virtual ~TreeFs() = default;
  // The description of the entry at path.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The names in directory path, in the order they should be visited when not sorted.
  virtual Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
};

// The view over an in-memory DirTree. Leading slashes are removed before looking up.
//   Stat:    the empty path (the root) gives a directory made on the spot (modification time now,
//            size -1); any other path is looked up with DirTree::Find; missing:
//            "Couldn't find %q in directory cache".
//   ReadDir: the leaf names of the directory's entries in stored order; missing:
//            "Couldn't find directory %q".
// Both trace their entry and exit at DEBUG.
// Lookups take constant time: the view indexes every entry by path when it is made (the first of
// entries sharing a path wins, as with Find), so printing a directory of n entries costs O(n).
class Fs final : public TreeFs {
 public:
  explicit Fs(dirtree::DirTree tree);
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::vector<std::string>> ReadDir(const std::string& path) override;

 private:
  dirtree::DirTree tree_;
  std::unordered_map<std::string, fs::DirEntryPtr> index_;  // entry path -> entry in its parent's listing
};

// ---- The printer ----

// What to print and how. All off by default.
struct Options {
  bool all = false;          // list names beginning with "." too
  bool dirs_only = false;    // directories only
  bool full_path = false;    // every node shows its path from "/"
  int level = 0;             // read directories only down to this depth (below 1: no limit)
  bool byte_size = false;    // sizes in bytes, 11 columns
  bool unit_size = false;    // human sizes (1.5K), 4 columns; wins over byte_size
  bool file_mode = false;    // the permission string of files
  bool quotes = false;       // names in double quotes
  bool last_mod = false;     // the modification time of files ("Jan 02 15:04")
  bool no_sort = false;      // keep the order ReadDir gives
  bool ver_sort = false;     // version order of names
  bool mod_sort = false;     // oldest first
  bool ctime_sort = false;   // status-change time: entries carry none, so modification time
  bool dir_sort = false;     // directories before files
  bool name_sort = false;    // byte order of names (also the default)
  bool size_sort = false;    // smallest first
  bool reverse_sort = false; // reverse the chosen order
  bool no_indent = false;    // no connectors and no prefixes
  bool colorize = false;     // ANSI colours by extension and kind
};

// One node of the printed tree.
struct Node {
  std::string path;               // from "/"
  int depth = 0;                  // 0 for the root
  FileInfo info;                  // valid when Stat succeeded
  bool stat_ok = false;
  Error err;                      // the Stat or ReadDir failure; the node prints as an error line
  bool unread = false;            // a directory left unread by the depth level
  std::vector<std::unique_ptr<Node>> nodes;  // the children, in printing order

  // Stats the node, reads and visits its children recursively (see the .cpp for the rules) and
  // sorts them. Returns the directories (the root not counted) and files counted at and below it.
  std::pair<int, int> Visit(TreeFs& view, const Options& opts);
  // Writes the node and everything below it. Write errors are left in out's own error state
  // (pass a BufferedWriter and check its Flush).
  void Print(io::Writer& out, const Options& opts) const;

 private:
  void print(io::Writer& out, const std::string& indent, const Options& opts) const;
  // The sum of the sizes of the files listed below; whether some directory at or below was left
  // unread.
  int64_t totalSize() const;
  bool hasUnread() const;
};

// Prints the tree of f (filtered, down to opts.level, which must already have taken --max-depth
// when 0) to out, then, unless no_report, the closing lines: an empty line, "%d directories" and,
// unless dirs_only, ", %d files". The counts are those of the visit when it counted at least one
// file or when dirs_only is set (then only directories are counted), and both 0 otherwise.
// Errors: the listing's error as it is; "failed to write output: %v".
Error Tree(const fs::FsPtr& f, io::Writer& out, const Options& opts, bool no_report);

// ---- Helpers, exposed for the tests ----

// The size in the human form: below 1025 the plain number, else divided by the largest power of
// 1024 it exceeds with one decimal (none from 10 on) and K, M, G, T, P or E.
std::string formatBytes(int64_t size);
// Version order of two names: negative, 0 or positive as a sorts before, with or after b.
int versionCompare(std::string_view a, std::string_view b);
// The ANSI colour code for a node's name ("" for none).
std::string colorCode(const FileInfo& info);
// "Jan 02 15:04" in the time's own zone.
std::string formatModTime(const Time& t);

}  // namespace zorvex::cmd::tree
