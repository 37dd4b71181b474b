/*
 * Builds the copyurl command, which splits its destination into a remote and a file name and then
 * streams the URL's body there under Run.
 */
#include "cmd/copyurl/copyurl.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/rcat.h"
#include "lib/context/context.h"

namespace zorvex::cmd::copyurl {
namespace {

constexpr const char* kLong = R"(
Downloads the content of the URL and stores it as the file dest:path, without keeping a temporary
copy on the local disk. For example

    zorvex copyurl https://example.com/report.pdf remote:reports/report.pdf
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(2, 2, c, args);
  const std::string url = args[0];
  // Drops the URL so that only the destination is resolved; the argument check above guarantees it
  // is there. A destination without a file name ends the command here, before any download.
  FsAndLeaf dst = NewFsDstFile(std::vector<std::string>(args.begin() + 1, args.end()));
  Run(true, true, c, [&]() -> Error {
    // Only the error is passed on to Run; the result's value is not used.
    return operations::CopyURL(Context::Background(), dst.fs, dst.leaf, url).error();
  });
}

}  // namespace

command::Command& CopyurlCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "copyurl https://example.com dest:path",
      .Short = "Copy url content to dest.",
      .Long = kLong,
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&CopyurlCommand()); }

}  // namespace zorvex::cmd::copyurl
