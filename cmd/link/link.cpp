/*
 * Takes a single path, resolves it to a remote and a leaf, and asks the remote for a public link
 * to it. The path is resolved before cmd::Run starts, and only the request and the printing happen
 * inside it. A failure of either is returned to cmd::Run as the callback's error.
 */
#include "cmd/link/link.h"

#include "cmd/cmd.h"
#include "fs/operations/change.h"
#include "lib/io/io.h"

namespace zorvex::cmd::link {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "link remote:path",
      .Short = "Generate public link to file/folder.",
      .Long = R"(Create a public link to the file or folder the path names, or fetch the one
that already exists, where the remote supports it:

    zorvex link remote:path/to/file
    zorvex link remote:path/to/folder/

When it succeeds, the last line of the output holds the link. The link is
always made with the fewest restrictions the remote allows: no expiry, no
password, and no account needed to open it.
)",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            CheckArgs(1, 1, self, args);
            FsAndLeaf file = NewFsFile(args[0]);
            cmd::Run(false, false, self, [&]() -> Error {
              ZX_ASSIGN_OR_RETURN(std::string link, operations::PublicLink(Context(), file.fs, file.leaf));
              // An empty link without an error prints nothing and still counts as success, so no
              // blank line appears.
              if (!link.empty()) return io::WriteString(command::Stdout(), link + "\n");
              return Error();
            });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::link
