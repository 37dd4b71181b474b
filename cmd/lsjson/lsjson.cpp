/*
 * Builds the lsjson command and writes a listing as a JSON array. The flags fill the one
 * ListJSONOpt returned by Opt, RunCommand opens the remote, and Lsjson passes those options to
 * operations::ListJSON. Items are encoded and written as they arrive instead of being gathered
 * first, so the opening bracket goes out before the listing starts and the closing one only after
 * it has succeeded.
 */
#include "cmd/lsjson/lsjson.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/ls/lshelp/lshelp.h"
#include "lib/flags/flag_set.h"

namespace zorvex::cmd::lsjson {
namespace {

constexpr const char* kLong = R"(
Lists the directories and objects of the path as a JSON array of items, to standard output.

Each item looks like this (shown here indented; the output has each item on one line)

    {
      "Path": "full/path/goes/here/file.txt",
      "Name": "file.txt",
      "EncryptedPath": "p0e52nreeaj0a5ea7s64m4j72s/l42g6771hnv3an9cgc8cr2n1ng",
      "Encrypted": "l42g6771hnv3an9cgc8cr2n1ng",
      "Size": 6,
      "MimeType": "text/plain; charset=utf-8",
      "ModTime": "2021-05-29T18:49:53.523Z",
      "IsDir": false,
      "Hashes": {
        "MD5": "b1946ac92492d2347c6235b4d2611184",
        "SHA-1": "f572d396fae9206628714fb2ce00f72e94f2258f"
      },
      "ID": "y2djkhiujf83u33",
      "OrigID": "UYOJVTUW00Q1RzTDA",
      "Tier": "hot",
      "IsBucket": true
    }

"Hashes" is there only with --hash, for every kind of hash the remote supports; reading them can
take long on some remotes.

"ModTime" is empty with --no-modtime, which makes listings faster on remotes where reading the
modification time costs an extra request.

"Encrypted" and "EncryptedPath" are there only with --encrypted, on an encrypting remote.

"OrigID" is there only with --original, on remotes that wrap another: the ID of the underlying
object.

--dirs-only lists only directories and --files-only only objects.

"Path" is relative to the path listed, and equals "Name" unless -R is given.

"IsBucket" is there, and true, only for the buckets at the top of a bucket-based remote.

"ModTime" is an RFC 3339 time with as many digits of fractions of a second as the remote keeps:
for example "2017-05-31T16:15:57.034468261+01:00" on a remote that keeps nanoseconds and
"2017-05-31T16:15:57+01:00" on one that keeps whole seconds.

The output is an array with one item per line, so it can be read as one JSON document or line by
line.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return Lsjson(Context::Background(), f, out); });
  });
}

}  // namespace

operations::ListJSONOpt& Opt() {
  // Starts from the defaults of ListJSONOpt. Fields without a flag in LsjsonCommand keep those
  // defaults, and the object is never deleted because the flags point into it.
  static operations::ListJSONOpt* o = new operations::ListJSONOpt();
  return *o;
}

// Two items a and b are written in four steps: "[" and a line feed, then a, then a comma, a line
// feed and b, and last a line feed, "]" and a line feed.
Error Lsjson(const Context& ctx, const fs::FsPtr& f, io::Writer& out) {
  if (Error err = io::WriteString(out, "[\n")) return errors::Wrap(err, "failed to write to output");
  // Stays true until an item has been written. It decides both whether a comma is due and how the
  // array is closed.
  bool first = true;
  // Declared outside the callback so that its storage can be reused from one item to the next.
  std::string buf;
  ZX_RETURN_IF_ERROR(operations::ListJSON(ctx, f, "", Opt(), [&](const operations::ListJSONItem& item) -> Error {
    // Encoded before anything of this item is written, so an item that cannot be encoded leaves no
    // stray comma or partial text behind.
    Result<std::string> json = operations::MarshalJSON(item);
    if (!json.ok()) return errors::Wrap(json.error(), "failed to marshal list object");
    buf.clear();
    // The separator goes in front of an item rather than after it, because the callback cannot
    // tell which item is the last. JSON allows no comma after the final one.
    if (!first) buf += ",\n";
    buf += *json;
    // Separator and item go out in a single write. An error returned here is handed back to
    // ListJSON, which is how a failed output ends the command with an error.
    if (Error err = io::WriteString(out, buf)) return errors::Wrap(err, "failed to write to output");
    first = false;
    return Error();
  }));
  // The last item has no line feed yet, so one is added before the bracket. With no items the
  // opening line already ended in one, and a second would leave an empty line.
  if (Error err = io::WriteString(out, first ? "]\n" : "\n]\n")) return errors::Wrap(err, "failed to write to output");
  return Error();
}

command::Command& LsjsonCommand() {
  // Runs once, so each flag is defined a single time and stays bound to the object from Opt.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "lsjson remote:path",
        .Short = "List directories and objects in the path in JSON format.",
        .Long = std::string(kLong) + ls::lshelp::Help(),
        .Run = RunCommand,
    });
    operations::ListJSONOpt& o = Opt();
    flags::FlagSet* fl = cmd->Flags();
    fl->BoolVarP(&o.Recurse, "recursive", "R", false, "Recurse into the listing.");
    // Only switches hashes on; unlike lsf, this command has no flag that picks the kind.
    fl->BoolVarP(&o.ShowHash, "hash", "", false, "Include hashes in the output (may take longer).");
    fl->BoolVarP(&o.NoModTime, "no-modtime", "", false, "Don't read the modification time (can speed things up).");
    fl->BoolVarP(&o.ShowEncrypted, "encrypted", "M", false, "Show the encrypted names.");
    fl->BoolVarP(&o.ShowOrigIDs, "original", "", false, "Show the ID of the underlying Object.");
    fl->BoolVarP(&o.FilesOnly, "files-only", "", false, "Show only files in the listing.");
    fl->BoolVarP(&o.DirsOnly, "dirs-only", "", false, "Show only directories in the listing.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&LsjsonCommand()); }

}  // namespace zorvex::cmd::lsjson
