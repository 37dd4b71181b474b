/*
 * Provides a command that prints the obscured form of its single argument; Register hangs it under
 * the root command, and running it leads to RunCommand.
 */
#include "cmd/obscure/obscure.h"

#include "cmd/cmd.h"
#include "fs/config/obscure/obscure.h"
#include "lib/io/io.h"

namespace zorvex::cmd::obscure {
namespace {

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  Run(false, false, c, [&]() -> Error {
    std::string obscured = ::zorvex::obscure::MustObscure(args[0]);
    return io::WriteString(c.OutOrStdout(), obscured + "\n");
  });
}

}  // namespace

command::Command& ObscureCommand() {
  // A function-local static is initialised once, even if several threads make the first call
  // together.
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "obscure password",
      .Short = "Obscure password for use in the zorvex.conf",
      .Annotations = {{kSecretArgsAnnotation, "true"}},
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&ObscureCommand()); }

}  // namespace zorvex::cmd::obscure
