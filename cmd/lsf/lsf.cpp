/*
 * Builds the lsf command and turns its options into a listing. The flags write into the single
 * Options object returned by Opt; RunCommand settles the separator there, and Lsf then translates
 * the options into two things: a ListFormat, which says how a line is built, and a ListJSONOpt,
 * which says what the listing has to read. operations::ListJSON delivers the items one at a time,
 * and each is formatted and written as it arrives. Parsing must be over before Lsf runs, since Lsf
 * reads the shared options directly.
 */
#include "cmd/lsf/lsf.h"

#include <utf8proc.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/ls/lshelp/lshelp.h"
#include "fs/operations/lsf.h"
#include "fs/operations/lsjson.h"
#include "lib/flags/flag_set.h"

namespace zorvex::cmd::lsf {
namespace {

constexpr const char* kLong = R"(
Lists the contents of the source path (directories and objects) to standard output in a form
that is easy to parse, by people and by scripts. By default it prints each name on a line of its
own, directories with a "/" at the end; it does not descend into subdirectories unless -R is
given.

    $ zorvex lsf remote:path
    bevy.txt
    file_2.txt
    photos/

The --format flag (-F) chooses the fields of each line and their order, one letter per field:

    p - path
    s - size
    t - modification time
    h - hash
    i - ID of object
    o - Original ID of underlying object
    m - MIME type of object if known
    e - encrypted name
    T - tier of storage if known, e.g. "Hot" or "Cool"

So "pst" gives the path, the size and the modification time:

    $ zorvex lsf --format "pst" remote:path
    bevy.txt;6;2021-02-11 10:14:21
    file_2.txt;1024;2021-02-11 10:16:03
    photos/;-1;2021-02-12 09:00:00

and "tsp" the same fields the other way round.

With "h" the field holds the MD5 hash of each object, or the hash named by --hash
(MD5, SHA-1, DropboxHash ...). It is empty for directories and for objects whose remote holds no
hash for them, "ERROR" when reading it failed and "UNSUPPORTED" when the object does not support
that kind of hash. For example, this prints the same as an md5sum checksum file, with two blanks
between the fields:

    zorvex lsf -R --hash MD5 --format hp --separator "  " --files-only remote:path

The fields are separated by ";" unless --separator (-s) says otherwise. The separator is not
escaped inside paths, so a path holding it cannot be told apart: put the path last.

    $ zorvex lsf --separator "," --format "tshp" remote:path
    2021-02-11 10:14:21,6,b1946ac92492d2347c6235b4d2611184,bevy.txt
    2021-02-11 10:16:03,1024,,file_2.txt

With --csv the lines are CSV records: a field that holds the separator is put in double quotes.
The separator is then "," unless --separator gives one (its first character is used).

    $ zorvex lsf --csv --files-only --format ps remote:path
    "file,with,commas.txt",6
    file_2.txt,1024

With --absolute every path starts with "/", which makes lists for --files-from:

    zorvex lsf --absolute --files-only --max-age 1d remote:path > new_files
    zorvex copy --files-from new_files remote:path /tmp/backup
)";

// The next character of s from pos (U+FFFD for a byte that does not start valid UTF-8).
char32_t NextRune(std::string_view s, size_t& pos) {
  // The caller must pass a pos below s.size(); the loop in Lsf does so through its condition.
  utf8proc_int32_t rune = 0;
  // Returns the number of bytes the character takes, or a negative value for bytes that are not
  // valid UTF-8. The length passed is what remains after pos, so a character cut off by the end of
  // the string counts as invalid too.
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                        static_cast<utf8proc_ssize_t>(s.size() - pos), &rune);
  if (n <= 0) {
    // Skips just the one byte, so a caller that carries on still makes progress and can pick up
    // the next valid character. In Lsf the replacement character matches no format letter and ends
    // in the unknown character error.
    pos++;
    return U'\uFFFD';
  }
  // Moves by whole characters: "é" takes two bytes, so pos grows by 2 and an error message can
  // show the letter itself rather than half of it.
  pos += static_cast<size_t>(n);
  return static_cast<char32_t>(rune);
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  // CSV takes commas unless a separator was asked for, even if that is the default ";".
  if (Opt().csv && !c.Flags()->Changed("separator")) Opt().separator = ",";
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return Lsf(Context::Background(), f, out); });
  });
}

}  // namespace

Options& Opt() {
  // Allocated once and never deleted, because the flags keep pointers to its fields for as long as
  // the command exists.
  static Options* o = new Options();
  return *o;
}

// Checks the whole format before the listing starts, so a bad letter or separator gives an error
// and no output.
Error Lsf(const Context& ctx, const fs::FsPtr& f, io::Writer& out) {
  const Options& o = Opt();
  operations::ListFormat list;
  // Set before CSV is turned on, as SetCSV is the step that can fail on an unsuitable separator.
  list.SetSeparator(o.separator);
  list.SetDirSlash(o.dirSlash);
  list.SetAbsolute(o.absolute);
  if (o.csv) ZX_RETURN_IF_ERROR(list.SetCSV(true));

  operations::ListJSONOpt opt;
  opt.Recurse = o.recurse;
  // Times and MIME types start switched off and are switched on by their letters below, so a plain
  // "p" listing does not ask for either.
  opt.NoModTime = true;
  opt.NoMimeType = true;
  opt.DirsOnly = o.dirsOnly;
  opt.FilesOnly = o.filesOnly;

  // NextRune advances pos, so the loop has no step of its own. For "pst" it runs three times: it
  // adds the path, the size and the time in that order, and the "t" also clears NoModTime. An
  // empty format adds no field.
  for (size_t pos = 0; pos < o.format.size();) {
    char32_t ch = NextRune(o.format, pos);
    switch (ch) {
      case U'p': list.AddPath(); break;
      case U's': list.AddSize(); break;
      case U't':
        list.AddModTime();
        opt.NoModTime = false;
        break;
      // A letter that needs extra data has to do two things: add the field to the line and ask the
      // listing for the value. A new letter of this sort needs both halves, or its field has
      // nothing to show.
      case U'h':
        list.AddHash(o.hashType);
        opt.ShowHash = true;
        opt.HashTypes = o.hashType;  // only the kind shown is computed
        break;
      case U'i': list.AddID(); break;
      case U'o':
        list.AddOrigID();
        opt.ShowOrigIDs = true;
        break;
      case U'm':
        list.AddMimeType();
        opt.NoMimeType = false;
        break;
      case U'e':
        list.AddEncrypted();
        opt.ShowEncrypted = true;
        break;
      case U'T': list.AddTier(); break;
      // Leaves before ListJSON is called, so fields already added have no effect.
      default: return Errorf("Unknown format character %q", ch);
    }
  }

  // The empty string lists from the root of f, which is the path given on the command line.
  return operations::ListJSON(ctx, f, "", opt, [&](const operations::ListJSONItem& item) -> Error {
    std::string line = list.Format(item);
    line += '\n';
    (void)io::WriteString(out, line);
    return Error();
  });
}

command::Command& LsfCommand() {
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "lsf remote:path",
        .Short = "List directories and objects in remote:path formatted for parsing",
        .Long = std::string(kLong) + ls::lshelp::Help(),
        .Run = RunCommand,
    });
    // The same object that RunCommand and Lsf read, so parsed values reach them without being
    // passed along.
    Options& o = Opt();
    flags::FlagSet* fl = cmd->Flags();
    // The defaults given to these flags repeat the initial values in Options; change both
    // together.
    fl->StringVarP(&o.format, "format", "F", "p", "Output format - see  help for details");
    fl->StringVarP(&o.separator, "separator", "s", ";", "Separator for the items in the format.");
    fl->BoolVarP(&o.dirSlash, "dir-slash", "d", true, "Append a slash to directory names.");
    // No default is passed here, so it is the value already in Options, MD5.
    fl->VarPF(&o.hashType, "hash", "", "Use this hash when `h` is used in the format MD5|SHA-1|DropboxHash");
    fl->BoolVarP(&o.filesOnly, "files-only", "", false, "Only list files.");
    fl->BoolVarP(&o.dirsOnly, "dirs-only", "", false, "Only list directories.");
    fl->BoolVarP(&o.csv, "csv", "", false, "Output in CSV format.");
    fl->BoolVarP(&o.absolute, "absolute", "", false, "Put a leading / in front of path names.");
    fl->BoolVarP(&o.recurse, "recursive", "R", false, "Recurse into the listing.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&LsfCommand()); }

}  // namespace zorvex::cmd::lsf
