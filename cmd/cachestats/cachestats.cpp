/*
 * Resolves the one argument to a remote, looks for a cache layer in it and writes that layer's
 * statistics as text. The remote is built before the frame starts, so the body given to Run only
 * has to inspect and print it.
 */
#include "cmd/cachestats/cachestats.h"

#include <vector>

#include "backend/cache/cache.h"
#include "cmd/cmd.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"

namespace zorvex::cmd::cachestats {
namespace {

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    auto cache_fs = std::dynamic_pointer_cast<backend::cache::Fs>(f);
    if (!cache_fs) {
      // Only one layer is unwrapped, so a cache two wrappers down still ends in the error below.
      // The unwrap function is optional and is tested before it is called.
      if (const auto& unwrap = f->Features()->UnWrap) cache_fs = std::dynamic_pointer_cast<backend::cache::Fs>(unwrap());
    }
    if (!cache_fs) return errors::Errorf("%s: is not a cache remote", f->Name());
    std::string text = cache_fs->Stats().dump(2);
    if (Error err = io::WriteString(c.OutOrStdout(), text + "\n")) return err;
    return Error();
  });
}

}  // namespace

command::Command& CachestatsCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "cachestats source:",
      .Short = "Print cache stats for a remote",
      .Long = "\nPrint cache stats for a remote in JSON format\n",
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&CachestatsCommand()); }

}  // namespace zorvex::cmd::cachestats
