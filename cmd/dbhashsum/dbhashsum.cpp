#include "cmd/dbhashsum/dbhashsum.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/hash/hash.h"
#include "fs/operations/listings.h"
#include "lib/context/context.h"

namespace zorvex::cmd::dbhashsum {
namespace {

constexpr const char* kLong = R"(
Produces a checksum file of the Dropbox content hashes of all the objects in the path, computed
by the content-hash rules Dropbox publishes, in the same format as the md5sum and sha1sum
commands make.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return operations::HashLister(Context::Background(), hash::Dropbox, f, out); });
  });
}

}  // namespace

command::Command& DbhashsumCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "dbhashsum remote:path",
      .Short = "Produces a Dropbox hash file for all the objects in the path.",
      .Long = kLong,
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&DbhashsumCommand()); }

}  // namespace zorvex::cmd::dbhashsum
