/*
 * Holds the closing help paragraph shared by the listing commands, as one string that is built
 * once and handed out by reference.
 */
#include "cmd/ls/lshelp/lshelp.h"

namespace zorvex::cmd::ls::lshelp {

const std::string& Help() {
  // Built on the first call and never deleted, so the reference stays valid until the process
  // ends. The text opens with a line feed, which leaves a blank line after the help it is appended
  // to.
  static const std::string* text = new std::string(R"(
Any of the filtering options can be passed to the listing commands, which are:

  * ls to list the size and path of objects only
  * lsl to list the modification time, size and path of objects only
  * lsd to list directories only
  * lsf to list objects and directories in an easy to parse format
  * lsjson to list objects and directories in JSON format

ls, lsl and lsd are meant to be read by people. lsf is meant for people and for scripts.
lsjson is meant for programs.

ls and lsl descend into subdirectories by default; use "--max-depth 1" to stop them. lsd, lsf
and lsjson do not; use "-R" to make them.

Listing a directory that does not exist is an error, except on remotes that cannot hold empty
directories (the bucket-based ones), where it lists nothing.
)");
  return *text;
}

}  // namespace zorvex::cmd::ls::lshelp
