/*
 * Builds a checksum command by handing the Dropbox hash type and its help texts to the shared
 * one-hash builder of hashsum; it is built on first use, and later calls get the same object.
 */
#include "cmd/dbhashsum/dbhashsum.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/hashsum/hashsum.h"

namespace zorvex::cmd::dbhashsum {
namespace {

constexpr const char* kLong = R"(
Produces a checksum file of the Dropbox content hashes of all the objects in the path, computed
by the content-hash rules Dropbox publishes, in the same format as the md5sum and sha1sum
commands make.
)";

}  // namespace

command::Command& DbhashsumCommand() {
  static command::Command* c = hashsum::NewOneHashCommand(
      hash::Dropbox, "dbhashsum remote:path", "Produces a Dropbox hash file for all the objects in the path.",
      kLong);
  return *c;
}

void Register() { RootCommand().AddCommand(&DbhashsumCommand()); }

}  // namespace zorvex::cmd::dbhashsum
