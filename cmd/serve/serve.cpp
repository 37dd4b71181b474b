/*
 * Builds the serve command group on the first call of Command() and hangs that same object on the
 * root through Register(). Each protocol's own package supplies its subcommand; this code only
 * collects them.
 */
#include "cmd/serve/serve.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/serve/dlna/dlna.h"
#include "cmd/serve/ftp/ftp.h"
#include "cmd/serve/http/http.h"
#include "cmd/serve/restic/restic.h"
#include "cmd/serve/webdav/webdav.h"
#include "cmd/serve/sftp/sftp.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::serve {
namespace {

constexpr const char* kLong = R"(zorvex serve is used to serve a remote over a given protocol. This
command requires the use of a subcommand to specify the protocol, e.g.

    zorvex serve http remote:

Each subcommand has its own options which you can see in their help.
)";

// Both outcomes are errors, so the group itself never succeeds, and the unmatched word is not
// repeated in the message.
Error RunGroup(command::Command&, const std::vector<std::string>& args) {
  if (args.empty()) return errors::New("serve requires a protocol, eg 'zorvex serve http remote:'");
  return errors::New("unknown protocol");
}

}  // namespace

command::Command& Command() {
  // The static initialiser runs the lambda once, so later calls return the same group and add no
  // subcommand twice.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "serve <protocol> [opts] <remote>",
        .Short = "Serve a remote over a protocol.",
        .Long = kLong,
        .RunE = RunGroup,
    });
    // The protocols, in their fixed order; one that is not part of the build is left out.
    cmd->AddCommand(&http_::Command());
    cmd->AddCommand(&webdav::Command());
    cmd->AddCommand(&restic::Command());
    cmd->AddCommand(&dlna::Command());
    cmd->AddCommand(&ftp::Command());
    cmd->AddCommand(&sftp::Command());
    return cmd;
  }();
  return *c;
}

// Meant for one call: each call adds the group again.
void Register() { RootCommand().AddCommand(&Command()); }

}  // namespace zorvex::cmd::serve
