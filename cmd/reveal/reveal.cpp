/*
 * Defines a hidden command that turns its one argument back into clear text and prints it with a
 * newline; a failure to reveal it returns before anything is written.
 */
#include "cmd/reveal/reveal.h"

#include "cmd/cmd.h"
#include "fs/config/obscure/obscure.h"
#include "lib/io/io.h"

namespace zorvex::cmd::reveal {
namespace {

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  Run(false, false, c, [&]() -> Error {
    ZX_ASSIGN_OR_RETURN(std::string revealed, ::zorvex::obscure::Reveal(args[0]));
    return io::WriteString(c.OutOrStdout(), revealed + "\n");
  });
}

}  // namespace

// The annotation makes loggedArgs mask the argument in the start and finish log lines.
command::Command& RevealCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "reveal password",
      .Short = "Reveal obscured password from zorvex.conf",
      .Hidden = true,
      .Annotations = {{kSecretArgsAnnotation, "true"}},
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&RevealCommand()); }

}  // namespace zorvex::cmd::reveal
