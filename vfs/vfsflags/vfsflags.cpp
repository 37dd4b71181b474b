/*
 * Keeps one process-wide set of VFS options and exposes it in two ways: as named fields for the
 * remote control and as command-line flags. VFSFlagsOpt owns the instance, and AddFlags registers
 * it under "vfs" and binds flags directly to its fields, so parsing writes into it. platformFlags,
 * called last by AddFlags, adds the settings taken from the running process: umask, user and
 * group. A VFS copies the options when it is made, so flags must be parsed before that to have an
 * effect on it.
 */
#include "vfs/vfsflags/vfsflags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "fs/config/flags/flags.h"
#include "fs/rc/options.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace zorvex::rc {

const FieldTable<vfs::Options>& JSONFields<vfs::Options>::Table() {
  using O = vfs::Options;
  // Built on first use, with thread-safe initialisation, and never freed, so the reference handed
  // out stays valid even while the process is exiting.
  static const auto* table = new FieldTable<O>(
      "Options",
      {
          MakeField("NoSeek", &O::NoSeek),
          MakeField("NoChecksum", &O::NoChecksum),
          MakeField("ReadOnly", &O::ReadOnly),
          MakeField("NoModTime", &O::NoModTime),
          MakeField("DirCacheTime", &O::DirCacheTime),
          MakeField("PollInterval", &O::PollInterval),
          MakeField("Umask", &O::Umask),
          MakeField("UID", &O::UID),
          MakeField("GID", &O::GID),
          MakeField("DirPerms", &O::DirPerms),
          MakeField("FilePerms", &O::FilePerms),
          MakeField("ChunkSize", &O::ChunkSize),
          MakeField("ChunkSizeLimit", &O::ChunkSizeLimit),
          CustomField<O>(
              "CacheMode", [](const O& o) { return Value(static_cast<unsigned>(o.CacheMode.value())); },
              [](const Value& in, O& o, const std::string& path) {
                // The cache mode travels as its number here, not as the word its flag takes.
                // Decoding into a local first means that a bad value returns its error with
                // o.CacheMode unchanged.
                uint8_t v = o.CacheMode.value();
                ZX_RETURN_IF_ERROR(FromValue(in, v, path));
                o.CacheMode = vfs::CacheMode(v);
                return Error();
              }),
          MakeField("CacheMaxAge", &O::CacheMaxAge),
          MakeField("CacheMaxSize", &O::CacheMaxSize),
          MakeField("CachePollInterval", &O::CachePollInterval),
      });
  return *table;
}

}  // namespace zorvex::rc

namespace zorvex::vfs::vfsflags {

namespace {

// A signed 64-bit number in base 8 with an optional sign; the errors of strconv.ParseInt.
Result<int64_t> ParseOctal(std::string_view text) {
  // s is consumed while parsing, and text stays whole so that errors can quote the full input.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches an empty input and also a lone "+" or "-", whose sign was removed just above.
  if (s.empty()) return strconv::SyntaxError("ParseInt", text);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '7') return strconv::SyntaxError("ParseInt", text);
    // Tested before the multiplication: above 2^61-1, v * 8 would no longer fit in 64 bits. The
    // loop carries on after an overflow so that an invalid digit later in the text is still
    // reported as a syntax error, not a range error.
    if (v > (std::numeric_limits<uint64_t>::max() >> 3)) overflow = true;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further, to 2^63, as in two's complement.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return strconv::RangeError("ParseInt", text);
  // Negating in unsigned arithmetic keeps the lowest value, -2^63, free of signed overflow. "-755"
  // gives v = 493 and returns -493.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

Options& VFSFlagsOpt() {
  // Never freed: the flags and the remote control keep pointers into this object, so its address
  // must not change.
  static Options* opt = new Options(DefaultOpt);
  return *opt;
}

// Prints in octal with a leading 0, the form that Set reads back: 493 becomes "0755".
std::string FileMode::String() const { return gofmt::Sprintf("0%3o", *Mode); }

Error FileMode::Set(std::string_view text) {
  // "755" and "0755" both give 7*64 + 5*8 + 5 = 493. On an error the function returns before the
  // target is written, so the earlier mode stays.
  Result<int64_t> v = ParseOctal(text);
  if (!v.ok()) return errors::Wrap(v.error(), "Bad FileMode - must be octal digits");
  *Mode = static_cast<uint32_t>(*v);
  return Error();
}

// The value each option holds at this moment also serves as its flag's default, so changes to the
// defaults must be made before this call.
void AddFlags(flags::FlagSet* fs) {
  Options& opt = VFSFlagsOpt();
  rc::AddOption("vfs", opt);
  envflags::BoolVarP(fs, &opt.NoModTime, "no-modtime", "", opt.NoModTime,
                     "Don't read/write the modification time (can speed things up).");
  envflags::BoolVarP(fs, &opt.NoChecksum, "no-checksum", "", opt.NoChecksum, "Don't compare checksums on up/download.");
  envflags::BoolVarP(fs, &opt.NoSeek, "no-seek", "", opt.NoSeek, "Don't allow seeking in files.");
  envflags::DurationVarP(fs, &opt.DirCacheTime, "dir-cache-time", "", opt.DirCacheTime,
                         "Time to cache directory entries for.");
  envflags::DurationVarP(fs, &opt.PollInterval, "poll-interval", "", opt.PollInterval,
                         "Time to wait between polling for changes. Must be smaller than dir-cache-time. Only on "
                         "supported remotes. Set to 0 to disable.");
  envflags::BoolVarP(fs, &opt.ReadOnly, "read-only", "", opt.ReadOnly, "Mount read-only.");
  envflags::FVarP(fs, &opt.CacheMode, "vfs-cache-mode", "", "Cache mode off|minimal|writes|full");
  envflags::DurationVarP(fs, &opt.CachePollInterval, "vfs-cache-poll-interval", "", opt.CachePollInterval,
                         "Interval to poll the cache for stale objects.");
  envflags::DurationVarP(fs, &opt.CacheMaxAge, "vfs-cache-max-age", "", opt.CacheMaxAge,
                         "Max age of objects in the cache.");
  envflags::FVarP(fs, &opt.CacheMaxSize, "vfs-cache-max-size", "", "Max total size of objects in the cache.");
  envflags::FVarP(fs, &opt.ChunkSize, "vfs-read-chunk-size", "", "Read the source objects in chunks.");
  envflags::FVarP(fs, &opt.ChunkSizeLimit, "vfs-read-chunk-size-limit", "",
                  "If greater than --vfs-read-chunk-size, double the chunk size after each chunk read, until the "
                  "limit is reached. 'off' is unlimited.");
  // The permissions are plain integers, which would parse as decimal. The FileMode wrapper reads
  // them as octal and writes through its pointer, and the flag set takes ownership of it.
  envflags::FVarP(fs, std::make_unique<FileMode>(&opt.DirPerms), "dir-perms", "", "Directory permissions");
  envflags::FVarP(fs, std::make_unique<FileMode>(&opt.FilePerms), "file-perms", "", "File permissions");
  platformFlags(fs);
}

void platformFlags(flags::FlagSet* fs) {
  Options& opt = VFSFlagsOpt();
  envflags::IntVarP(fs, &opt.Umask, "umask", "", opt.Umask, "Override the permission bits set by the filesystem.");
  // umask can only be read by setting it, so it is set to 0 for a moment and the returned value is
  // put back at once.
  const mode_t old = ::umask(0);
  ::umask(old);
  opt.Umask = static_cast<int>(old);
  // The process's mask replaces the registered default; a value from the environment still wins
  // over it, as it does for every other flag.
  if (std::getenv(envflags::OptionToEnv("umask").c_str()) != nullptr) envflags::setDefaultFromEnv(fs, "umask");
  // Unlike the umask, the effective user and group ids are stored before their flags are
  // registered, so they become the flags' defaults directly.
  opt.UID = static_cast<uint32_t>(::geteuid());
  opt.GID = static_cast<uint32_t>(::getegid());
  envflags::Uint32VarP(fs, &opt.UID, "uid", "", opt.UID, "Override the uid field set by the filesystem.");
  envflags::Uint32VarP(fs, &opt.GID, "gid", "", opt.GID, "Override the gid field set by the filesystem.");
}

}  // namespace zorvex::vfs::vfsflags
