/*
 * Builds the md5sum command from the one-hash builder in hashsum, fixed to MD5; the work of
 * listing and hashing is done there, not here.
 */
#include "cmd/md5sum/md5sum.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/hashsum/hashsum.h"

namespace zorvex::cmd::md5sum {
namespace {

constexpr const char* kLong = R"(
Produces a checksum file of the MD5 digests of all the objects in the path, in the same format
as the standard md5sum tool, so it can be checked with "md5sum -c".
)";

}  // namespace

command::Command& Md5sumCommand() {
  // Kept in a static so that the builder runs once and later calls return the same command.
  static command::Command* c = hashsum::NewOneHashCommand(
      hash::MD5, "md5sum remote:path", "Produces an md5sum file for all the objects in the path.", kLong);
  return *c;
}

void Register() { RootCommand().AddCommand(&Md5sumCommand()); }

}  // namespace zorvex::cmd::md5sum
