/*
 * Lists a remote into memory, then prints it as an indented tree with a closing count. RunCommand
 * turns the parsed flags into Options and picks the output; Tree loads the listing, wraps it in
 * Fs, and has a root Node visit that view before printing. The visit comes first because directory
 * sizes, sorting and the choice of the last connector need the finished children. Failures of
 * single nodes stay in the node tree and print as lines, while listing and output failures are
 * returned. The flag values are shared between Cmd, which binds them, and RunCommand, which reads
 * them.
 */
#include "cmd/tree/tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>

#include "cmd/cmd.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/log/logsetup/trace.h"
#include "fs/walk/walk.h"
#include "lib/flags/flag_set.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/buffered.h"

namespace zorvex::cmd::tree {
namespace {

// Removes every leading slash, so "//d/x" becomes "d/x" and "/" becomes the empty root path. The
// result points into the argument, which must outlive it.
std::string_view StripLeadingSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// Without a slash the whole path is the answer; a path ending in a slash gives an empty name. The
// result is a view into path.
std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

FileInfo InfoOf(const fs::DirEntryPtr& entry) {
  FileInfo fi;
  fi.remote = entry->Remote();
  fi.name = std::string(LastElement(fi.remote));
  fi.size = entry->Size();
  // The kind is found by type, not by path or size; the mode below then follows from it alone, as
  // the entry is not asked for permissions.
  fi.is_dir = dynamic_cast<fs::Directory*>(entry.get()) != nullptr;
  fi.mode = fi.is_dir ? 0777 : 0666;
  fi.entry = entry;
  return fi;
}

// "[a b c]", as a list of names prints in the trace.
std::string NamesText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

// ---- The view ----

Time FileInfo::ModTime() const {
  // The answer is stored even when there is no entry, so later calls return at once. A copy taken
  // before the first call has an empty cache and asks again for itself.
  if (!mod_time) mod_time = entry != nullptr ? entry->ModTime(Context::Background()) : Time();
  return *mod_time;
}

Fs::Fs(dirtree::DirTree tree) : tree_(std::move(tree)) {
  for (const auto& [dir, entries] : tree_) {
    for (const fs::DirEntryPtr& entry : entries) {
      std::string path = entry->Remote();
      if (dirtree::parentDir(path) != dir) continue;  // Find would not look for it here
      // emplace leaves an existing key alone. Entries with the same path have the same parent, so
      // after the check above they come from one listing, and which one is first does not depend
      // on the order of tree_.
      index_.emplace(std::move(path), entry);
    }
  }
}

Result<FileInfo> Fs::Stat(const std::string& file_path) {
  FileInfo fi;
  Error err;
  // fi and err are declared before the trace and filled in by both branches, so that the single
  // exit call below can report them. An early return in between would skip that exit line.
  auto exit = logsetup::Trace(nullptr, "filePath=%q", file_path);
  std::string path(StripLeadingSlashes(file_path));
  if (path.empty()) {
    fi = InfoOf(fs::NewDir("", Time::Now()));
  } else {
    auto found = index_.find(path);
    if (found == index_.end()) {
      err = Errorf("Couldn't find %q in directory cache", path);
    } else {
      fi = InfoOf(found->second);
    }
  }
  exit("fi=%+v, err=%v", &fi, &err);
  if (err) return err;
  return fi;
}

Result<std::vector<std::string>> Fs::ReadDir(const std::string& dir) {
  std::vector<std::string> names;
  Error err;
  auto exit = logsetup::Trace(nullptr, "dir=%s", dir);
  std::string path(StripLeadingSlashes(dir));
  // An exact key lookup: the root is the key "", and a trailing slash in dir is not removed, so it
  // has to be absent.
  auto it = tree_.find(path);
  if (it == tree_.end()) {
    err = Errorf("Couldn't find directory %q", path);
  } else {
    names.reserve(it->second.size());
    // LastElement returns a view into the temporary string from Remote(), which lives to the end
    // of this statement; emplace_back copies the characters before that.
    for (const fs::DirEntryPtr& entry : it->second) names.emplace_back(LastElement(entry->Remote()));
  }
  exit("names=%+v, err=%v", NamesText(names), &err);
  if (err) return err;
  return names;
}

// ---- Helpers ----

std::string formatBytes(int64_t size) {
  constexpr int64_t kKB = 1024;
  static constexpr struct {
    int64_t unit;
    const char* suffix;
  } kUnits[] = {
      {kKB * kKB * kKB * kKB * kKB * kKB, "E"}, {kKB * kKB * kKB * kKB * kKB, "P"}, {kKB * kKB * kKB * kKB, "T"},
      {kKB * kKB * kKB, "G"},                   {kKB * kKB, "M"},                   {kKB, "K"},
  };
  // Units run from largest to smallest and the first one exceeded wins. The comparison is strict:
  // 1048576 is not above M, so it falls to K and gives "1024K", while 1536 gives 1536 / 1024 =
  // "1.5K".
  for (const auto& u : kUnits) {
    if (size > u.unit) {
      double n = static_cast<double>(size) / static_cast<double>(u.unit);
      return gofmt::Sprintf(n >= 10 ? "%.0f%s" : "%.1f%s", n, u.suffix);
    }
  }
  return gofmt::Sprintf("%d", size);
}

// Walks both names in step, comparing runs of digits by value and other characters by byte. For
// "file9" and "file10" the shared "file" is passed, then one significant digit against two gives
// -1. Digit runs are never converted to integers, so their length cannot overflow anything.
int versionCompare(std::string_view a, std::string_view b) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = is_digit(a[i]), db = is_digit(b[j]);
    if (da && db) {
      size_t zi = i, zj = j;
      while (zi < a.size() && a[zi] == '0') zi++;
      while (zj < b.size() && b[zj] == '0') zj++;
      size_t ei = zi, ej = zj;
      while (ei < a.size() && is_digit(a[ei])) ei++;
      while (ej < b.size() && is_digit(b[ej])) ej++;
      // The significant digits: fewer is smaller, then digit by digit.
      if (ei - zi != ej - zj) return ei - zi < ej - zj ? -1 : 1;
      // Both runs have the same length here, so comparing them as text gives the numeric order.
      if (int c = a.substr(zi, ei - zi).compare(b.substr(zj, ej - zj)); c != 0) return c < 0 ? -1 : 1;
      // The same value: fewer leading zeros first.
      if (zi - i != zj - j) return zi - i < zj - j ? -1 : 1;
      // Reached when the two runs are identical, zeros included; both indexes jump past them.
      i = ei;
      j = ej;
      continue;
    }
    // A digit sorts before any other character, even one with a lower byte value such as '-'.
    if (da != db) return da ? -1 : 1;
    // Compared as unsigned, so that bytes of 0x80 and up, as in UTF-8 names, sort after ASCII
    // whether or not char is signed.
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    i++;
    j++;
  }
  // One name is a prefix of the other; the shorter sorts first.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The extension is tested before the kind, so a directory called "photos.zip" gets the archive
// colour, not the directory one. Just the part from the last dot counts: "pack.tar.gz" is looked
// up as ".gz".
std::string colorCode(const FileInfo& info) {
  static const std::vector<std::string> kExecutables = {".bat", ".btm", ".cmd", ".com", ".dll", ".exe"};
  static const std::vector<std::string> kArchives = {".arj", ".bz2", ".deb", ".gz",  ".lzh", ".rpm",
                                                     ".tar", ".taz", ".tb2", ".tbz2", ".tbz", ".tgz",
                                                     ".tz",  ".tz2", ".z",   ".zip", ".zoo"};
  static const std::vector<std::string> kMedia = {".asf",  ".avi", ".bmp", ".flac", ".gif", ".jpg", ".jpeg", ".m2a",
                                                  ".m2v",  ".mov", ".mp3", ".mpeg", ".mpg", ".ogg", ".ppm",  ".rm",
                                                  ".tga",  ".tif", ".wav", ".wmv",  ".xbm", ".xpm"};
  std::string ext;
  if (size_t dot = info.name.rfind('.'); dot != std::string::npos) ext = info.name.substr(dot);
  // Lower-cased because the lists are in lower case. The lambda takes unsigned char since tolower
  // is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto in = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), ext) != list.end(); };
  if (!ext.empty()) {
    if (in(kExecutables)) return "1;32";
    if (in(kArchives)) return "1;31";
    if (in(kMedia)) return "1;35";
  }
  if (info.is_dir) return "1;34";
  return "";
}

std::string formatModTime(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Time::Civil c = t.Fields();
  // Months count from 1; the range check keeps the table index within bounds.
  const char* month = c.month >= 1 && c.month <= 12 ? kMonths[c.month - 1] : "???";
  return gofmt::Sprintf("%s %02d %02d:%02d", month, c.day, c.hour, c.minute);
}

// ---- The printer ----

namespace {

using Less = std::function<bool(const FileInfo&, const FileInfo&)>;

// When several orders are set, the first test that matches wins: time, directories first, version,
// size, then name. Each comparison is strict, as std::stable_sort requires. The time order fills
// the cache inside each FileInfo, so repeated comparisons do not ask the entry again.
Less ChooseOrder(const Options& opts) {
  if (opts.mod_sort || opts.ctime_sort) {
    return [](const FileInfo& a, const FileInfo& b) { return a.ModTime().Before(b.ModTime()); };
  }
  if (opts.dir_sort) return [](const FileInfo& a, const FileInfo& b) { return a.is_dir && !b.is_dir; };
  if (opts.ver_sort) {
    return [](const FileInfo& a, const FileInfo& b) { return versionCompare(a.name, b.name) < 0; };
  }
  if (opts.size_sort) return [](const FileInfo& a, const FileInfo& b) { return a.size < b.size; };
  return [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; };
}

// The display path of name inside parent: one "/" between them, also when parent is "/".
std::string AppendName(const std::string& parent, const std::string& name) {
  if (!parent.empty() && parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

void Write(io::Writer& out, std::string_view text) { io::WriteString(out, text).Ignore(); }

// The question marks are as wide as the number formats, 4 and 11 columns, so that unknown sizes
// stay aligned with known ones.
std::string SizeColumn(int64_t size, bool unknown, const Options& opts) {
  if (opts.unit_size) return unknown ? "????" : gofmt::Sprintf("%4s", formatBytes(size));
  return unknown ? "???????????" : gofmt::Sprintf("%11d", size);
}

}  // namespace

// Fills in this node, then builds, filters and sorts its children, adding up their counts on the
// way. Meant for a fresh node with path and depth set: children are appended to nodes, which is
// not cleared first.
std::pair<int, int> Node::Visit(TreeFs& view, const Options& opts) {
  Result<FileInfo> fi = view.Stat(path);
  if (!fi.ok()) {
    err = fi.error();
    // Keep a name so that the node still sorts among its siblings.
    info.name = std::string(LastElement(path));
    return {0, 0};
  }
  info = std::move(*fi);
  stat_ok = true;
  if (!info.is_dir) return {0, 1};
  // The root has depth 0 and is not counted; every other directory counts itself, even if it is
  // left unread or its listing fails below.
  int dirs = depth != 0 ? 1 : 0;
  int files = 0;
  // With level 1 the root at depth 0 is read, while its subdirectories at depth 1 are shown and
  // counted but not opened.
  if (opts.level > 0 && depth >= opts.level) {
    unread = true;
    return {dirs, files};
  }
  Result<std::vector<std::string>> names = view.ReadDir(path);
  if (!names.ok()) {
    err = names.error();
    return {dirs, files};
  }
  for (const std::string& name : *names) {
    // Tested before the child is visited, so nothing below a hidden directory is looked up or
    // counted.
    if (!opts.all && name.starts_with('.')) continue;
    auto child = std::make_unique<Node>();
    child->path = AppendName(path, name);
    child->depth = depth + 1;
    auto [d, f] = child->Visit(view, opts);
    // This can be decided after the visit, when the kind is known, and it skips the additions
    // below, so dropped files are not counted. A failed Stat leaves is_dir false; testing err
    // keeps such nodes visible.
    if (!child->err && !child->info.is_dir && opts.dirs_only) continue;
    nodes.push_back(std::move(child));
    dirs += d;
    files += f;
  }
  if (!opts.no_sort) {
    Less less = ChooseOrder(opts);
    auto by = [&](const std::unique_ptr<Node>& a, const std::unique_ptr<Node>& b) {
      // Reversing swaps the arguments instead of turning the sorted list around, so entries that
      // tie keep their listing order in both directions.
      return opts.reverse_sort ? less(b->info, a->info) : less(a->info, b->info);
    };
    // Stable, so that entries that tie keep the listing's order (by name).
    std::stable_sort(nodes.begin(), nodes.end(), by);
  }
  return {dirs, files};
}

// Adds up files only; a directory contributes what lies below it, not its own size. Children with
// an error add nothing. Files dropped by the visit are no longer in nodes and are not included.
int64_t Node::totalSize() const {
  int64_t total = 0;
  for (const auto& n : nodes) {
    if (n->err || !n->stat_ok) continue;
    total += n->info.is_dir ? n->totalSize() : n->info.size;
  }
  return total;
}

bool Node::hasUnread() const {
  if (unread) return true;
  return std::any_of(nodes.begin(), nodes.end(), [](const auto& n) { return n->hasUnread(); });
}

void Node::Print(io::Writer& out, const Options& opts) const { print(out, "", opts); }

void Node::print(io::Writer& out, const std::string& indent, const Options& opts) const {
  if (err) {
    std::string msg = err.Message();
    // Drops everything up to the first ": ", since the path is printed anyway: "listing /bad:
    // permission denied" becomes "permission denied". A message without that separator is kept
    // whole.
    if (size_t sep = msg.find(": "); sep != std::string::npos) msg = msg.substr(sep + 2);
    Write(out, gofmt::Sprintf("%s [%s]\n", path, msg));
    return;
  }
  std::vector<std::string> props;
  if (!info.is_dir) {
    if (opts.file_mode) props.emplace_back("-rw-rw-rw-");
    if (opts.unit_size || opts.byte_size) props.push_back(SizeColumn(info.size, false, opts));
    if (opts.last_mod) props.push_back(formatModTime(info.ModTime()));
  } else if (opts.unit_size || opts.byte_size) {
    const int64_t total = totalSize();
    // Question marks appear when nothing was added up and some directory was left unread. If files
    // were found, their sum is shown even though unread directories may hold more.
    props.push_back(SizeColumn(total, total < 1 && hasUnread(), opts));
  }
  std::string line;
  if (!props.empty()) {
    line = "[";
    for (size_t i = 0; i < props.size(); i++) {
      if (i > 0) line += ' ';
      line += props[i];
    }
    line += "]  ";
  }
  // The root's own name is empty, so it shows its path "/".
  std::string name = depth == 0 || opts.full_path ? path : info.name;
  if (opts.quotes) name = "\"" + name + "\"";
  // Colour goes on after the quotes, so the escape sequences stay outside them.
  if (opts.colorize) {
    if (std::string code = colorCode(info); !code.empty()) name = "\x1b[" + code + "m" + name + "\x1b[0m";
  }
  line += name;
  line += '\n';
  Write(out, line);
  for (size_t i = 0; i < nodes.size(); i++) {
    std::string add;
    if (!opts.no_indent) {
      const bool last = i + 1 == nodes.size();
      Write(out, indent + (last ? "└── " : "├── "));
      // The prefix handed to the child's own children: the vertical bar continues while siblings
      // follow and stops after the last one. Without indentation add stays empty, and so does
      // indent at every depth.
      add = last ? "    " : "│   ";
    }
    nodes[i]->print(out, indent + add, opts);
  }
}

Error Tree(const fs::FsPtr& f, io::Writer& out, const Options& opts, bool no_report) {
  // The listing is complete before anything is written, so when it fails out is untouched.
  ZX_ASSIGN_OR_RETURN(dirtree::DirTree dirs, walk::NewDirTree(Context::Background(), f, "", false, opts.level));
  Fs view(std::move(dirs));
  io::BufferedWriter buffered(out);
  Node root;
  root.path = "/";
  auto [d, n] = root.Visit(view, opts);
  // With --dirs-only no file is ever counted, so the directory count is the visit's own.
  int nd = 0, nf = 0;
  if (n != 0 || opts.dirs_only) {
    nd = d;
    nf = n;
  }
  root.Print(buffered, opts);
  if (!no_report) {
    std::string footer = gofmt::Sprintf("\n%d directories", nd);
    if (!opts.dirs_only) footer += gofmt::Sprintf(", %d files", nf);
    Write(buffered, footer + "\n");
  }
  // Write ignores its results, so this is where a failed write is noticed; without the flush,
  // buffered text could also be lost.
  if (Error err = buffered.Flush()) return errors::Wrap(err, "failed to write output");
  return Error();
}

// ---- The command ----

namespace {

constexpr const char* kLong = R"(
For example

    $ zorvex tree remote:path
    /
    ├── file1
    ├── file2
    ├── file3
    └── subdir
        ├── file4
        └── file5

    1 directories, 5 files

You can use any of the filtering options with the tree command (e.g.
--include and --exclude).  You can also use --fast-list.

The tree command has many options for controlling the listing which
are compatible with the tree command.  Note that not all of them have
short options as they conflict with zorvex's short options.
)";

// Values of the command line. Those outside opts are not known to the printer: RunCommand resolves
// the file name and the sort word, and passes no_report to Tree separately.
struct Flags {
  Options opts;
  bool no_report = false;
  std::string out_file_name;
  std::string sort;
};

Flags& flagValues() {
  // Allocated and never freed, so the addresses given to the flag set stay valid until the process
  // ends.
  static Flags* f = new Flags();
  return *f;
}

// The --output file, closed with the writer.
class FileWriter final : public io::FdWriter {
 public:
  explicit FileWriter(int fd) : io::FdWriter(fd), fd_(fd) {}
  ~FileWriter() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

 private:
  int fd_;
};

Error RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr fsrc = NewFsSrc(args);
  Flags& fl = flagValues();
  io::Writer* out = &c.OutOrStdout();
  // Declared outside the block below because out may point to it until the listing has been
  // printed.
  std::unique_ptr<FileWriter> file;
  if (!fl.out_file_name.empty()) {
    // Opening empties an existing file before the listing starts, so its old content is gone even
    // if the listing then fails.
    int fd = ::open(fl.out_file_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return errors::Wrap(errors::NewPathError("open", fl.out_file_name, errors::Errno(errno)),
                          "failed to create output file");
    }
    file = std::make_unique<FileWriter>(fd);
    out = file.get();
  }
  // Works on a copy, so that the changes below do not alter the shared flag values.
  Options opts = fl.opts;
  // The word sets one more order and clears none, and ChooseOrder settles conflicts: "--sort size"
  // together with "-t" still sorts by time.
  if (fl.sort == "version") {
    opts.ver_sort = true;
  } else if (fl.sort == "mtime") {
    opts.mod_sort = true;
  } else if (fl.sort == "ctime") {
    opts.ctime_sort = true;
  } else if (fl.sort == "name") {
    opts.name_sort = true;
  } else if (fl.sort == "size") {
    opts.size_sort = true;
  }
  // 0 means that no level was given, so the global depth limit applies.
  if (opts.level == 0) opts.level = fs::GetConfig()->MaxDepth;
  Run(false, false, c, [&] { return Tree(fsrc, *out, opts, fl.no_report); });
  return Error();
}

}  // namespace

command::Command& Cmd() {
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "tree remote:path",
        .Short = "List the contents of the remote in a tree like fashion.",
        .Long = kLong,
        .RunE = RunCommand,
    });
    Flags& fl = flagValues();
    Options& o = fl.opts;
    flags::FlagSet* f = cmd->Flags();
    f->BoolVarP(&o.all, "all", "a", false, "All files are listed (list . files too).");
    f->BoolVarP(&o.dirs_only, "dirs-only", "d", false, "List directories only.");
    f->BoolVarP(&o.full_path, "full-path", "", false, "Print the full path prefix for each file.");
    f->BoolVarP(&fl.no_report, "noreport", "", false, "Turn off file/directory count at end of tree listing.");
    f->IntVarP(&o.level, "level", "", 0, "Descend only level directories deep.");
    f->StringVarP(&fl.out_file_name, "output", "o", "", "Output to file instead of stdout.");
    f->BoolVarP(&o.byte_size, "size", "s", false, "Print the size in bytes of each file.");
    f->BoolVarP(&o.unit_size, "human", "", false, "Print the size in a more human readable way.");
    f->BoolVarP(&o.file_mode, "protections", "p", false, "Print the protections for each file.");
    f->BoolVarP(&o.quotes, "quote", "Q", false, "Quote filenames with double quotes.");
    f->BoolVarP(&o.last_mod, "modtime", "D", false, "Print the date of last modification.");
    // Visit then skips the sorting step, so neither the chosen order nor --sort-reverse has an
    // effect.
    f->BoolVarP(&o.no_sort, "unsorted", "U", false, "Leave files unsorted.");
    f->BoolVarP(&o.ver_sort, "version", "", false, "Sort files alphanumerically by version.");
    f->BoolVarP(&o.mod_sort, "sort-modtime", "t", false, "Sort files by last modification time.");
    f->BoolVarP(&o.ctime_sort, "sort-ctime", "", false, "Sort files by last status change time.");
    f->BoolVarP(&o.reverse_sort, "sort-reverse", "r", false, "Reverse the order of the sort.");
    f->BoolVarP(&o.dir_sort, "dirsfirst", "", false, "List directories before files (-U disables).");
    f->StringVarP(&fl.sort, "sort", "", "", "Select sort: name,version,size,mtime,ctime.");
    f->BoolVarP(&o.no_indent, "noindent", "i", false, "Don't print indentation lines.");
    f->BoolVarP(&o.colorize, "color", "C", false, "Turn colorization on always.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::tree
