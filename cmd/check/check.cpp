/*
 * Compares two remotes and lets the outcome decide the exit status. The flags are stored in the
 * object Opt returns, the arguments become a source and a destination, and the body run in the
 * command frame picks one of two comparisons from operations.
 */
#include "cmd/check/check.h"

#include "cmd/cmd.h"
#include "fs/config/flags/flags.h"
#include "fs/operations/check.h"

namespace zorvex::cmd::check {

namespace {

struct Options {
  bool download = false;  // --download
  bool oneway = false;    // --one-way
};

// The flags write through pointers into this object, so it has to outlive the command. Making it
// on first call and never freeing it ensures that, and keeps it independent of the order in which
// static objects are set up.
Options& Opt() {
  static auto* o = new Options();
  return *o;
}

}  // namespace

command::Command& Cmd() {
  static command::Command* c = [] {
    auto* c = new command::Command(command::CommandInfo{
        .Use = "check source:path dest:path",
        .Short = "Checks the files in the source and destination match.",
        .Long = R"(Checks the files in the source and destination match. It compares sizes
and hashes (MD5 or SHA1) of each file and logs a report of the files which
don't match. It doesn't alter the source or destination.

If you supply the --size-only flag, it will only compare the sizes, not
the hashes as well. Use this for a quick check.

If you supply the --download flag, it will download the data from both
remotes and check them against each other on the fly. This can be useful
for remotes that don't support hashes or if you really want to check all
the data.

If you supply the --one-way flag, it will only check that files in the
source match the files in the destination, not the other way around.
This means that extra files in the destination that are not in the
source will not trigger an error.
)",
        .Run =
            [](command::Command& self, const std::vector<std::string>& args) {
              CheckArgs(2, 2, self, args);
              SrcDst fsd = NewFsSrcDst(args);
              // Retrying is off: a comparison that fails is reported after a single pass instead
              // of being repeated up to --retries times.
              cmd::Run(false, false, self, [&]() -> Error {
                const Context ctx;
                // --download takes precedence over the hash comparison. Both calls take the
                // destination before the source, the reverse of the command line, and swapping
                // them would turn round the meaning of --one-way.
                if (Opt().download) return operations::CheckDownload(ctx, fsd.dst, fsd.src, Opt().oneway);
                return operations::CheckFn(ctx, fsd.dst, fsd.src, operations::checkIdentical, Opt().oneway);
              });
            },
    });
    envflags::BoolVarP(c->Flags(), &Opt().download, "download", "", false,
                       "Check by downloading rather than with hash.");
    envflags::BoolVarP(c->Flags(), &Opt().oneway, "one-way", "", false,
                       "Check one way only, source files must exist on remote");
    return c;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::check
