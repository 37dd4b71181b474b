/*
 * Defines a command that prints SHA-1 checksum lines by handing the hash type and help texts to
 * the shared builder hashsum::NewOneHashCommand.
 */
#include "cmd/sha1sum/sha1sum.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/hashsum/hashsum.h"

namespace zorvex::cmd::sha1sum {
namespace {

constexpr const char* kLong = R"(
Produces a checksum file of the SHA-1 digests of all the objects in the path, in the same
format as the standard sha1sum tool, so it can be checked with "sha1sum -c".
)";

}  // namespace

command::Command& Sha1sumCommand() {
  // The static makes the builder run once, so repeated calls return the same command.
  static command::Command* c = hashsum::NewOneHashCommand(
      hash::SHA1, "sha1sum remote:path", "Produces an sha1sum file for all the objects in the path.", kLong);
  return *c;
}

void Register() { RootCommand().AddCommand(&Sha1sumCommand()); }

}  // namespace zorvex::cmd::sha1sum
