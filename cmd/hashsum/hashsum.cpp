/*
 * Prints checksum listings for the objects of a remote. The general command reads the kind of hash
 * from its first argument, while commands made by NewOneHashCommand have it fixed; both end in
 * ListHashes, which opens the remote and streams the listing to the command's output. Errors in
 * the arguments are returned from RunCommand, while the listing itself runs under Run.
 */
#include "cmd/hashsum/hashsum.h"

#include <vector>

#include "cmd/cmd.h"
#include "fs/hash/hash.h"
#include "fs/operations/listings.h"
#include "lib/context/context.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::cmd::hashsum {
namespace {

// The one body of every hash listing command: remote:path in args, digests of kind ht.
void ListHashes(command::Command& c, hash::Type ht, const std::vector<std::string>& args) {
  fs::FsPtr f = NewFsSrc(args);
  // The lambdas hold references to the locals f, ht and c, so they must not be kept beyond this
  // call.
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return operations::HashLister(Context::Background(), ht, f, out); });
  });
}

constexpr const char* kLong = R"(
Produces a checksum file of all the objects in the path with the chosen kind of hash, in the
same format as the standard md5sum and sha1sum tools (the digest, two blanks and the path).

Run without arguments to see the supported kinds of hash, for example

    $ zorvex hashsum
    Supported hashes are:
      * MD5
      * SHA-1
      * DropboxHash
      * QuickXorHash
      * Whirlpool
      * CRC-32

Then

    zorvex hashsum MD5 remote:path
)";

Error RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(0, 2, c, args);
  // No arguments is a valid call that prints the kinds; one argument is an error, since a kind
  // without a remote gives nothing to list.
  if (args.empty()) {
    (void)io::WriteString(c.OutOrStdout(), SupportedList());
    return Error();
  }
  if (args.size() == 1) return errors::New("need hash type and remote");
  hash::Type ht;
  // The name is checked before the remote is opened, so a mistyped kind fails without contacting
  // it.
  ZX_RETURN_IF_ERROR(ht.Set(args[0]));
  // Drops the kind, because ListHashes expects just the remote: {"MD5", "remote:path"} becomes
  // {"remote:path"}.
  ListHashes(c, ht, std::vector<std::string>(args.begin() + 1, args.end()));
  return Error();
}

}  // namespace

std::string SupportedList() {
  std::string out = "Supported hashes are:\n";
  // The list comes from the hash package's supported set, so it follows that set without a change
  // here.
  for (hash::Type t : hash::Supported.Array()) out += gofmt::Sprintf("  * %v\n", t);
  return out;
}

command::Command& HashsumCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "hashsum <hash> remote:path",
      .Short = "Produces an hashsum file for all the objects in the path.",
      .Long = kLong,
      .RunE = RunCommand,
  });
  return *c;
}

command::Command* NewOneHashCommand(hash::Type kind, std::string use, std::string short_help, std::string long_help) {
  // kind is captured by value because the callback outlives this call. The caller still has to add
  // the returned command to a parent.
  return new command::Command(command::CommandInfo{
      .Use = std::move(use),
      .Short = std::move(short_help),
      .Long = std::move(long_help),
      .Run =
          [kind](command::Command& c, const std::vector<std::string>& args) {
            CheckArgs(1, 1, c, args);
            ListHashes(c, kind, args);
          },
  });
}

void Register() { RootCommand().AddCommand(&HashsumCommand()); }

}  // namespace zorvex::cmd::hashsum
