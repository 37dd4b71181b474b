#pragma once
// The plain listings and the hash-sum listing: walk every object (or every directory) of a remote
// and call a function for each, or print one fixed-format line for each.
//
//   ListFn      calls a function for every object (the walker behind the deleting, reading and
//               tier-setting operations too)
//   List        "%9d %s"                      size, path
//   ListLong    "%9d %s %s"                   size, modification time with nanoseconds, path
//   ListDir     "%12d %13s %9d %s"            size, modification time, item count, path
//   HashLister  "%*s  %s"                     digest padded to the kind's width, path
//   Count       number of objects and their total size
//
// All of them honour the active filter (filter::ActiveFilter()) and GetConfig()->MaxDepth, which
// counts levels as walk::ListR does: 1 is the root of f only; 0 or a negative value is no limit
// (ListDir alone lists one level when it is negative). Paths are relative to f's root. Times are
// shown in the local zone.
//
// Output: every line is formatted and then written with one Write call under one process-wide
// lock (syncFprintf), so lines printed by concurrent listings never interleave whatever writer
// they go to. Write errors are ignored: a listing reports only its listing error. The writer is
// not buffered here; a caller printing to a terminal or pipe passes a buffered writer.
//
// Errors: the listing's error (fs::ErrorDirNotFound() for a missing root, the error of the last
// directory whose listing failed in a walk, or the context's error); lines already printed stay.
//
// Streaming: entries are handled batch by batch as the listing delivers them (one directory at a
// time, or the remote's own batches with its recursive listing); nothing is collected first.
//
// Thread-safety: every function may be called from several tasks at once. The listing engine
// delivers its batches one at a time, so the function given to ListFn is never entered twice at
// once (but may be called from different threads).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fs/hash/hash.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::operations {

// Calls fn for every object of f, in the order of the listing's batches.
Error ListFn(const Context& ctx, const fs::FsPtr& f, const std::function<void(const fs::ObjectPtr&)>& fn);

// The "ls" listing: "%9d %s\n" with the size (at least 9 columns, right-aligned, never cut;
// -1 when unknown) and the path of every object.
Error List(const Context& ctx, const fs::FsPtr& f, io::Writer& w);

// The "lsl" listing: "%9d %s %s\n" with the size, the modification time in the local zone as
// "2006-01-02 15:04:05.000000000" (always nine fraction digits) and the path of every object.
// Each object is registered as a check in the statistics group of ctx while its time is read.
Error ListLong(const Context& ctx, const fs::FsPtr& f, io::Writer& w);

// The "lsd" listing of directories: "%12d %13s %9d %s\n" with the size, the modification time in
// the local zone as "2006-01-02 15:04:05", the item count (both -1 when the remote does not report
// them) and the path. Depth: GetConfig()->MaxDepth when 0 or more (0: no limit), else 1.
Error ListDir(const Context& ctx, const fs::FsPtr& f, io::Writer& w);

// The text HashLister prints for o's digest of kind ht: the digest as read (empty when the remote
// holds none for this object); "UNSUPPORTED" when o's remote does not keep that kind
// (hash::ErrUnsupported()); "ERROR" when reading failed (logged at DEBUG on o as
// "Failed to read %v: %v"). The read is registered as a check in the statistics group of ctx and
// completed with the read's error, so an unsupported kind counts one error there too.
std::string hashSum(const Context& ctx, hash::Type ht, const fs::ObjectPtr& o);

// The hash-sum listing: "%*s  %s\n" with the hashSum text right-aligned to the kind's width
// (hash::HashWidths(); no padding for a kind without a width) and never cut, two blanks and the
// path of every object. An unreadable digest costs only that line's digest.
Error HashLister(const Context& ctx, hash::Type ht, const fs::FsPtr& f, io::Writer& w);

// What Count found. The totals are filled even when the listing failed part way.
struct CountResult {
  int64_t objects = 0;  // every object listed, whatever its size
  int64_t bytes = 0;    // the sum of the sizes above 0 (unknown sizes add nothing)
  Error err;            // the listing's error
};

// Counts the objects of f and adds up their sizes.
CountResult Count(const Context& ctx, const fs::FsPtr& f);

namespace listings_internal {
// Writes text with one call of w.Write under the process-wide print lock; errors are ignored.
void syncWrite(io::Writer& w, std::string_view text);
// t in the local zone as "2006-01-02 15:04:05", with ".000000000" (nine fraction digits) added
// when nanos is set.
std::string localTimeText(const Time& t, bool nanos);
// The listing depth for walk::ListR from a --max-depth value: 0 and negative values (no limit)
// become -1, so that the remote's own recursive listing can serve.
int listDepth(int max_depth);
}  // namespace listings_internal

// Formats with the Go verbs (gofmt::Sprintf) and writes the line as syncWrite does.
template <class... A>
void syncFprintf(io::Writer& w, std::string_view format, const A&... args) {
  listings_internal::syncWrite(w, gofmt::Sprintf(format, args...));
}

}  // namespace zorvex::operations
