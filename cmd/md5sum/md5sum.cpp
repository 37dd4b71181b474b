#include "cmd/md5sum/md5sum.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/hash/hash.h"
#include "fs/operations/listings.h"
#include "lib/context/context.h"

namespace zorvex::cmd::md5sum {
namespace {

constexpr const char* kLong = R"(
Produces a checksum file of the MD5 digests of all the objects in the path, in the same format
as the standard md5sum tool, so it can be checked with "md5sum -c".
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return operations::HashLister(Context::Background(), hash::MD5, f, out); });
  });
}

}  // namespace

command::Command& Md5sumCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "md5sum remote:path",
      .Short = "Produces an md5sum file for all the objects in the path.",
      .Long = kLong,
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Md5sumCommand()); }

}  // namespace zorvex::cmd::md5sum
