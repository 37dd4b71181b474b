#pragma once
// The VFS flags, the process-wide VFS options they fill, and the option block "vfs".
//
//   vfsflags::AddFlags(cmd->Flags());              // --no-modtime … --gid, block "vfs"
//   auto v = vfs::New(f, &vfsflags::VFSFlagsOpt()); // after the flags were parsed
//
// VFSFlagsOpt() is filled with vfs::DefaultOpt on first use. The JSON form of vfs::Options (for
// "options/get" and "options/set") has the field names as keys in declaration order: booleans,
// spans of time as whole nanoseconds, sizes as bytes (-1 for "off"), Umask, UID, GID, DirPerms,
// FilePerms and CacheMode (0 to 3) as integers. The block has no reload function; a VFS copies
// the record when it is made, so a change reaches only VFSs made after it.
//
// Thread-safety: AddFlags and the flag parsing run at start-up on one thread; afterwards only
// "options/set" writes the record (under rc::OptionsMutex()).
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/rc/json_form.h"
#include "lib/errors/errors.h"
#include "lib/flags/flag_set.h"
#include "lib/flags/value.h"
#include "vfs/options.h"

namespace zorvex::rc {
template <>
struct JSONFields<vfs::Options> {
  static const FieldTable<vfs::Options>& Table();
};
}  // namespace zorvex::rc

namespace zorvex::vfs::vfsflags {

// The process-wide options the flags write into (never destroyed).
Options& VFSFlagsOpt();

// A flag value editing a file mode in octal (DirPerms or FilePerms of VFSFlagsOpt()).
class FileMode final : public flags::Value {
 public:
  explicit FileMode(uint32_t* mode) : Mode(mode) {}
  // "0%3o": a 0 and the mode in octal, right-aligned in at least three characters ("0777", "0  5").
  std::string String() const override;
  // An octal number (optional sign), cut to 32 bits. Anything else fails with the parse error
  // wrapped as "Bad FileMode - must be octal digits: …" and leaves the mode unchanged.
  Error Set(std::string_view text) override;
  // "FileMode".
  std::string Type() const override { return "FileMode"; }

  uint32_t* Mode;
};

// Files VFSFlagsOpt() as option block "vfs", then registers on flag_set, each bound to its field
// with the field's current value as default (or its environment variable's), no shorthand:
// --no-modtime, --no-checksum, --no-seek, --dir-cache-time, --poll-interval, --read-only,
// --vfs-cache-mode, --vfs-cache-poll-interval, --vfs-cache-max-age, --vfs-cache-max-size,
// --vfs-read-chunk-size, --vfs-read-chunk-size-limit, --dir-perms, --file-perms; then
// platformFlags. May run once per command that offers the flags, each on its own flag set.
void AddFlags(flags::FlagSet* flag_set);

// Registers --umask (default: the field's current value), then stores the process's file-creation
// mask in Umask (an environment value ZORVEX_UMASK still wins) and its effective user and group ids
// in UID and GID, and registers --uid and --gid with those as defaults.
void platformFlags(flags::FlagSet* flag_set);

}  // namespace zorvex::vfs::vfsflags
