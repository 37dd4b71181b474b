#pragma once
// Remote strings and the paths inside them.
//
// A remote string names a place to work on: "name:path" for a configured remote, ":backend:path"
// for a remote made on the fly (no configuration section), or a bare local path. The functions here
// only look at the text; they never consult the configuration or the file system.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::fspath {

// A remote string taken apart.
struct Parsed {
  std::string name;  // the configuration name, with its leading ":" if any; empty for a local path
  std::string path;  // everything after the name's colon, or the whole string for a local path
};

// Splits a remote string into configuration name and path. The string is a named remote when it
// is an optional ":", one or more of the ASCII letters and digits, "_", " " or "-", then ":", then
// any text without a line feed; the name is everything before that colon and further colons belong
// to the path. Anything else is a local path: the name is empty and the path the whole string.
//   "remote:dir/file" → {"remote", "dir/file"}   ":s3:bucket/key" → {":s3", "bucket/key"}
//   "a:b:c" → {"a", "b:c"}   "my.remote:x" → {"", "my.remote:x"}   "/home/x:y" → {"", "/home/x:y"}
Parsed Parse(std::string_view remote);

// A remote string cut before its last path element.
struct SplitResult {
  std::string parent;  // the name and ":" (when named), then the path up to and including its last "/"
  std::string leaf;    // the rest of the path
};

// "remote:dir/file.txt" → {"remote:dir/", "file.txt"}, "remote:file.txt" → {"remote:", "file.txt"},
// "/home/user/file.txt" → {"/home/user/", "file.txt"}, "file.txt" → {"", "file.txt"},
// "remote:dir/" → {"remote:dir/", ""}.
SplitResult Split(std::string_view remote);

// Joins path elements with "/" starting from the first non-empty one (earlier empty elements are
// skipped) and cleans the result with Clean. When that first non-empty element begins with "//",
// the result keeps its leading "//". All elements empty (or none): "".
//   {"remote:dir", ""} → "remote:dir"   {"a", "", "b"} → "a/b"   {"//server/share", "x"} →
//   "//server/share/x"   {"", "/x/../y"} → "/y"
std::string JoinRootPath(const std::vector<std::string>& elements);

// a and b joined with "/" and cleaned with Clean; an empty part is left out, and both empty give "".
//   ("a", "b/../c") → "a/c"   ("", "x/") → "x"   ("/r", "") → "/r"   ("", "") → ""
std::string Join(std::string_view a, std::string_view b);

// The remote path of leaf inside the directory dir, both relative to a remote's root as an
// object's Remote() is: dir + "/" + leaf, or the other part alone when one is empty. Nothing is
// cleaned.   ("", "f") → "f"   ("d", "f") → "d/f"   ("d", "") → "d"
std::string JoinRemote(std::string_view dir, std::string_view leaf);

// The shortest path that names the same place as p, by lexical processing of "/" paths: repeated
// "/" become one, "." elements go, an element followed by ".." goes with it, ".." directly under a
// leading "/" goes, a trailing "/" goes (except for "/" itself); an empty result is ".". ".." at
// the start of a relative path stays.
std::string Clean(std::string_view p);

// p taken as a path below a root, for anything that must not reach outside it (a server's tree, a
// cache directory, a bucket store's account): cleaned with Clean as if it began with "/", so ".."
// never climbs above the root, and returned without that "/"; "" names the root itself.
//   "a/./b/" → "a/b"   "/../x" → "x"   "a/../../.." → ""   "//a//b" → "a/b"
std::string Confine(std::string_view p);

// ---- Temporary names ----
// A write that must not replace a file until it ended cleanly goes to a temporary file beside it
// and renames that over the file at the end. Its name: "." + base + "." + 16 lower-case
// hexadecimal digits + ".partial", base cut short on a UTF-8 boundary so that the whole fits in
// 255 bytes.

// The temporary name for a file named base, with the given digits.
std::string TempNameWith(std::string_view base, uint64_t digits);
// The first choice of a write of base: the digits a digest of base alone, so that a later write of
// the same name meets what an earlier one left behind when its process was killed.
std::string FirstTempName(std::string_view base);
// Whether name has the form of a temporary name (of any base, with any digits).
bool IsTempName(std::string_view name);

}  // namespace zorvex::fspath
