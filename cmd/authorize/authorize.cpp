/*
 * Hands the command's arguments to the configuration code, which does the whole authorisation;
 * this command only bounds the argument count and registers itself.
 */
#include "cmd/authorize/authorize.h"

#include "cmd/cmd.h"
#include "fs/config/ui.h"
#include "lib/context/context.h"

namespace zorvex::cmd::authorize {
namespace {

constexpr const char* kLong = R"(
Remote authorization. Used to authorize a remote or headless
zorvex from a machine with a browser - use as instructed by
zorvex config.

Give the backend's name, and optionally the client id and the client
secret of your own OAuth application:

    zorvex authorize "drive"
    zorvex authorize "drive" "client id" "client secret"
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  // Two arguments pass this range check and are refused later, inside config::Authorize. The call
  // names its namespace from the root because zorvex::cmd has a config namespace of its own.
  CheckArgs(1, 3, c, args);
  ::zorvex::config::Authorize(Context::Background(), args);
}

}  // namespace

command::Command& AuthorizeCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "authorize",
      .Short = "Remote authorization.",
      .Long = kLong,
      .Annotations = {{kSecretArgsAnnotation, "true"}},
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&AuthorizeCommand()); }

}  // namespace zorvex::cmd::authorize
