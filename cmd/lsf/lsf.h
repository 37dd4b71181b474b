#pragma once
// The `lsf` command: "lsf remote:path". Prints one line per directory and object of the path
// (one level deep unless -R or --max-depth), made of the fields --format chooses, in its order:
//
//   p path   s size   t modification time   h hash (--hash kind)   i ID   o ID of the underlying
//   object   m MIME type   e encrypted name   T storage tier
//
// joined by --separator (";"), or as CSV records with --csv (separator "," unless --separator is
// given). Directories get a trailing "/" (--dir-slash, on by default). Expensive facts are read
// only when their letter is asked for (times for "t", hashes for "h" …). Not retried; no
// statistics.
//
// Thread-safety: the options are process-wide values set by the command-line parser; Lsf reads
// them and must not run while they change.
#include <string>

#include "fs/hash/hash.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::cmd::lsf {

// The values of the command's flags.
struct Options {
  std::string format = "p";       // --format, -F
  std::string separator = ";";    // --separator, -s
  bool dirSlash = true;           // --dir-slash, -d
  hash::Type hashType = hash::MD5;  // --hash
  bool filesOnly = false;         // --files-only
  bool dirsOnly = false;          // --dirs-only
  bool csv = false;               // --csv
  bool absolute = false;          // --absolute
  bool recurse = false;           // --recursive, -R
};
// The process-wide options the flags are bound to.
Options& Opt();

// Lists the root of f as Opt() says, writing each entry's line and a line feed to out.
// Errors, before anything is listed: "Unknown format character %q" (the character in single
// quotes) for a letter not in the table above; the CSV writer's error for a separator that cannot
// separate CSV fields. Then the listing's error (lines already written stay). Write errors of out
// are not reported here.
Error Lsf(const Context& ctx, const fs::FsPtr& f, io::Writer& out);

// The command; made on first use, never destroyed.
command::Command& LsfCommand();
// Adds LsfCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::lsf
