/*
 * Counts the objects under a path and adds up their sizes, then prints both totals as text or
 * JSON, with the layout kept in Format apart from the counting.
 */
#include "cmd/size/size.h"

#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/listings.h"
#include "fs/sizesuffix.h"
#include "lib/context/context.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"

namespace zorvex::cmd::size {
namespace {

// Bound to --json in SizeCommand, so it holds the parsed value by the time RunCommand reads it.
bool jsonOutput = false;

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    operations::CountResult r = operations::Count(Context::Background(), f);
    // A failed count returns before anything is printed, so partial totals never appear as a
    // result.
    if (r.err) return r.err;
    if (Error err = io::WriteString(c.OutOrStdout(), Format(r.objects, r.bytes, jsonOutput))) {
      return errors::Wrap(err, "failed to write to output");
    }
    return Error();
  });
}

}  // namespace

std::string Format(int64_t count, int64_t bytes, bool json) {
  if (json) return gofmt::Sprintf("{\"count\":%d,\"bytes\":%d}\n", count, bytes);
  return gofmt::Sprintf("Total objects: %d\n", count) +
         gofmt::Sprintf("Total size: %s (%d Bytes)\n", fs::SizeSuffix(bytes).Unit("Bytes"), bytes);
}

command::Command& SizeCommand() {
  // The lambda runs once, on the first call, so --json is registered a single time.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "size remote:path",
        .Short = "Prints the total size and number of objects in remote:path.",
        .Run = RunCommand,
    });
    cmd->Flags()->BoolVarP(&jsonOutput, "json", "", false, "format output as JSON");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&SizeCommand()); }

}  // namespace zorvex::cmd::size
