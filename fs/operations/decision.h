#pragma once
// The transfer decision: whether a source object must be transferred to a destination that may
// already hold an object at its path, and the equality and hash tests that the copy verification,
// the compare and copy directories and the checks build on.
//
// Settings read (GetConfig()): IgnoreExisting, IgnoreTimes, UpdateOlder, SizeOnly, CheckSum,
// IgnoreSize, NoUpdateModTime, ModifyWindow, DryRun, Immutable, BackupDir.
//
// Times are compared within the modify window of the pair (fs::GetModifyWindow of both remotes).
// Hashes are compared with the common hash of the two remotes: the lowest kind of the
// intersection of their hash sets (MD5 before SHA-1 …). A hash is a lower-case hex text; an empty
// text means the object cannot supply it, and counts as "nothing to compare".
//
// When two objects agree in size and content but not in time, the destination's time is set to
// the source's instead of transferring, unless the destination's remote cannot do that.
//
// Thread-safety: every function may be called from many tasks at once; nothing here locks except
// the once-only guard of the --checksum notice.
#include <string>

#include "fs/hash/hash.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// Whether src must be transferred over dst (null when the destination has no object there). May
// set dst's modification time, or remove dst when its remote can set times only by uploading again
// and no backup directory is in use (see equal). Logs its reasoning at DEBUG on src.
bool NeedTransfer(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src);

// What CheckHashes found.
struct HashCheck {
  bool equal = false;
  hash::Type ht = hash::None;  // the kind compared; None when there was nothing to compare
  Error err;                   // the first hash error
};

// Compares src and dst by the common hash of their remotes. No common hash, or a hash that one
// side cannot supply: equal and None. A hash that failed: not equal, with the error (it is
// counted and logged where it happened).
HashCheck CheckHashes(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst);

// ---- Used by the other operations of this package ----

// Whether src and dst are the same file: sizes first, then (size_only) nothing more, or
// (check_sum) the common hash, or the modification times within the modify window and, when those
// differ, the common hash. Equal content with different times sets dst's time when update_mod_time
// is on (not under --dry-run; an error under --immutable). When dst's remote can set times only by
// deleting and uploading again, dst is removed first unless --backup-dir is set, and the answer
// is false.
bool equal(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst, bool size_only, bool check_sum,
           bool update_mod_time);

// Both sizes are known (not negative) and differ; never with --ignore-size.
bool sizeDiffers(const fs::ObjectInfo& src, const fs::ObjectInfo& dst);

// What checkHashes found.
struct HashValues {
  bool equal = false;
  hash::Type ht = hash::None;
  std::string src_hash;
  std::string dst_hash;
  Error err;
};

// Computes the hash of kind ht of src and dst (at the same time when either is 1 MiB or larger or
// of unknown size; one after the other for small files) and compares them. A failed hash
// is counted, logged at ERROR on its object ("Failed to calculate src hash: %v" / "... dst ...")
// and cancels the other; the result is then not equal with the first error and the values
// obtained. Either value empty: equal and None.
HashValues checkHashes(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst, hash::Type ht);

// Time in the long form used in log lines: "2006-01-02 15:04:05.999999999 -0700 UTC" (fraction
// without trailing zeros, none when whole; the zone named by its offset unless it is UTC).
std::string LongTimeString(const Time& t);

}  // namespace zorvex::operations
