/*
 * Turns cache modes into their flag texts and back, and holds the help text for commands that
 * serve a VFS. One table of names serves both directions: String uses the stored value as an index
 * into it, and Set searches it and stores the index it finds. A text accepted by Set therefore
 * comes back unchanged from String. Nothing here changes shared state; Set writes only to its own
 * object.
 */
#include "vfs/options.h"

#include <array>

#include "lib/gofmt/gofmt.h"

namespace zorvex::vfs {

namespace {
// The position of a name is its numeric mode, so the order must match CacheModeOff (0) to
// CacheModeFull (3). Callers compare modes by order, so a new level has to go where its strength
// belongs, with the constants in the header renumbered to match.
constexpr std::array<std::string_view, 4> kCacheModeNames = {"off", "minimal", "writes", "full"};
}  // namespace

std::string CacheMode::String() const {
  // The constructor accepts any uint8_t, so the index is checked before the table is read. With
  // four names, 3 gives "full", while 7 falls through to "CacheMode(7)".
  if (v_ < kCacheModeNames.size()) return std::string(kCacheModeNames[v_]);
  // The cast passes a plain int, because uint8_t is normally a character type.
  return gofmt::Sprintf("CacheMode(%d)", static_cast<int>(v_));
}

// Compares the text with each name in turn and stops at the first match. "writes" matches at index
// 2, so v_ becomes 2, which equals CacheModeWrites.
Error CacheMode::Set(std::string_view text) {
  for (size_t i = 0; i < kCacheModeNames.size(); ++i) {
    if (text == kCacheModeNames[i]) {
      v_ = static_cast<uint8_t>(i);
      return Error();
    }
  }
  // Reached only when no name matched, and v_ has not been written by then, so a refused flag
  // keeps its earlier mode. The empty text ends up here too.
  return Errorf("Unknown cache mode level %q", text);
}

// The defaults quoted in the flag table (1h0m0s, off, 1m0s, off) are typed by hand and repeat
// CacheMaxAge, CacheMode, CachePollInterval and CacheMaxSize of DefaultOpt, so a change there
// needs the same change here. The section headings are looked up word for word by the options
// tests. The raw literal keeps every line break, including the one right after its opening, so the
// text starts with an empty line when it is appended to other help.
const std::string_view VFSHelp = R"(
### Directory Cache

The `--dir-cache-time` flag sets how long a directory listing counts as up
to date before zorvex asks the remote for it again. Changes made through
this mount or server show at once, or invalidate the cached listing so
that the next look lists the directory again. Changes made on the remote
by anybody else only show once the cached listing has expired, or once
the remote's change notification reports them.

To drop every cached listing at once, whatever its age, send the
process a hang-up signal. With only one zorvex process running:

    kill -SIGHUP $(pidof zorvex)

When the remote control is enabled, the call vfs/forget does the same
for the whole cache:

    zorvex rc vfs/forget

or, given file= and dir= parameters, for single files and directories
only:

    zorvex rc vfs/forget file=path/to/file dir=path/to/dir

### File Buffering

The `--buffer-size` flag sets how much memory each open file descriptor
uses to read data in advance of the reader.

The buffer belongs to one file descriptor: several descriptors open on
the same file each have their own, nothing is shared between them.

The value is an upper limit per descriptor. Only data that was fetched
and not yet read takes memory, so an idle descriptor holds little. In
the worst case the memory used for buffering is `--buffer-size` times
the number of open files.

### File Caching

The flags below control the VFS disk cache, which keeps local copies of
files so that the view behaves more like a local file system. The disk
cache is needed, for example, to read and write one file at the same
time; see the modes below.

The disk cache is independent of the cache backend; either, neither or
both may suit a given use.

    --cache-dir string                   Directory zorvex will use for caching.
    --vfs-cache-max-age duration         Max age of objects in the cache. (default 1h0m0s)
    --vfs-cache-mode CacheMode           Cache mode off|minimal|writes|full (default off)
    --vfs-cache-poll-interval duration   Interval to poll the cache for stale objects. (default 1m0s)
    --vfs-cache-max-size SizeSuffix      Max total size of objects in the cache. (default off)

At DEBUG level (`-vv`) zorvex prints where the cached files are kept.
They live in the user's cache area, which depends on the operating
system and can be moved with `--cache-dir` or the matching environment
variable.

`--vfs-cache-mode` selects one of four modes. The higher the mode, the
more programs work on the mount as they would on a local disk, and the
more disk space the cache takes.

Files are written back to the remote only when they are closed. Files
still open when zorvex stops (or is killed) are therefore not written
back; their data stays in the disk cache only.

The cache can grow beyond `--vfs-cache-max-size`: the size is checked
only every `--vfs-cache-poll-interval`, and files that are open are
never evicted.

#### --vfs-cache-mode off

Reads come straight from the remote and writes go straight to it;
nothing is kept on disk.

This rules out some operations:

  * opening a file for both reading and writing
  * seeking in a file opened for writing
  * opening an existing file for writing without O_TRUNC
  * a file opened read-only with O_TRUNC is opened write-only
  * a file opened write-only behaves as if O_TRUNC were given
  * O_APPEND and O_TRUNC are ignored
  * an upload that fails cannot be retried

#### --vfs-cache-mode minimal

As "off", except that files opened for both reading and writing are
buffered on disk. Such files then work as expected, at the cost of
little disk space.

Still not possible:

  * seeking in a file opened write-only
  * opening an existing file for writing without O_TRUNC
  * write-only opens ignore O_APPEND and O_TRUNC
  * an upload that fails cannot be retried

#### --vfs-cache-mode writes

Files opened read-only are still read straight from the remote; files
opened write-only or read-write are buffered on disk first.

All normal file-system operations work in this mode.

An upload that fails is retried up to `--low-level-retries` times.

#### --vfs-cache-mode full

Every read and write goes through the disk. A file opened for reading
is downloaded whole first.

Unlike the other modes, a file written in this mode stays on disk after
its upload, until `--vfs-cache-max-age` purges it.

All normal file-system operations work in this mode.

Uploads and downloads that fail are retried up to `--low-level-retries`
times.
)";

}  // namespace zorvex::vfs
