#include "cmd/sha1sum/sha1sum.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/hash/hash.h"
#include "fs/operations/listings.h"
#include "lib/context/context.h"

namespace zorvex::cmd::sha1sum {
namespace {

constexpr const char* kLong = R"(
Produces a checksum file of the SHA-1 digests of all the objects in the path, in the same
format as the standard sha1sum tool, so it can be checked with "sha1sum -c".
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return operations::HashLister(Context::Background(), hash::SHA1, f, out); });
  });
}

}  // namespace

command::Command& Sha1sumCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "sha1sum remote:path",
      .Short = "Produces an sha1sum file for all the objects in the path.",
      .Long = kLong,
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Sha1sumCommand()); }

}  // namespace zorvex::cmd::sha1sum
