/*
 * Builds the `config` command tree and the functions behind it. Every subcommand is made once,
 * checks its argument count and hands the work to the configuration library or to Reconnect,
 * Disconnect and UserInfo below. Create, update and password gather their trailing words into a
 * key/value map, change the remote's section and then show it. Nothing here goes through cmd::Run,
 * so there are no retries or statistics; errors are handed back as the result of a RunE function
 * instead.
 */
#include "cmd/config/config.h"

#include <algorithm>
#include <vector>

#include "cmd/cmd.h"
#include "fs/config/config.h"
#include "fs/config/rc.h"
#include "fs/config/ui.h"
#include "fs/features.h"
#include "fs/resolve.h"
#include "fs/types.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::cmd::config {
namespace {

namespace zconfig = ::zorvex::config;

// Bound to --json by UserInfoCommand and read only when userinfo runs, after the flags are parsed.
bool userInfoJSON = false;

constexpr const char* kConfigLong = R"(
Enter an interactive configuration session where you can set up new
remotes and manage existing ones. You may also set or remove a password to
protect your configuration.
)";

constexpr const char* kCreateLong = R"(
Create a new remote of <name> with <type> and options. The options
should be passed in pairs of <key> <value>.

For example to make a swift remote of name myremote using auto config
you would do:

    zorvex config create myremote swift env_auth true

Note that if the config process would normally ask a question the
default is taken. Each time that happens zorvex will print a message
saying how to affect the value taken.

If any of the parameters passed is a password field, then zorvex will
obscure the password before putting it in the config file. The values
are taken as plain passwords.

So for example if you wanted to configure a Google Drive remote but
using remote authorization you would do this:

    zorvex config create mydrive drive config_is_local false
)";

constexpr const char* kUpdateLong = R"(
Update an existing remote's options. The options should be passed in
pairs of <key> <value>.

For example to update the env_auth field of a remote of name myremote
you would do:

    zorvex config update myremote env_auth true

If any of the parameters passed is a password field, then zorvex will
obscure the password before putting it in the config file. The values
are taken as plain passwords.

If the remote uses OAuth the token will be updated, if you don't
require this add an extra parameter thus:

    zorvex config update myremote env_auth true config_refresh_token false
)";

constexpr const char* kPasswordLong = R"(
Update an existing remote's password. The password
should be passed in in pairs of <key> <value>.

For example to set password of a remote of name myremote you would do:

    zorvex config password myremote fieldname mypassword

This command is obsolete now that "config update" and "config create"
both support obscuring passwords directly.
)";

constexpr const char* kReconnectLong = R"(
This reconnects remote: passed in to the cloud storage system.

To disconnect the remote use "zorvex config disconnect".

This normally means going through the interactive oauth flow again.
)";

constexpr const char* kDisconnectLong = R"(
This disconnects the remote: passed in to the cloud storage system.

This normally means revoking the oauth token.

To reconnect use "zorvex config reconnect".
)";

constexpr const char* kUserInfoLong = R"(
This prints the details of the person logged in to the cloud storage
system.
)";

Context Fresh() { return Context::Background(); }

// Shared by `config` and `config edit`, which ConfigCommand gives the same run function. Neither
// takes arguments.
void RunConfig(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(0, 0, c, args);
  zconfig::EditConfig(Fresh());
}

// The key/value texts after the first `skip` arguments.
Result<rc::Params> PairsAfter(const std::vector<std::string>& args, size_t skip) {
  // Starting a subspan past the end is undefined, so skip is limited to the number of arguments;
  // too few arguments then give an empty map. For `create mydrive drive config_is_local false` and
  // a skip of 2, one pair is left: config_is_local with the value false.
  return argsToMap(std::span<const std::string>(args).subspan(std::min(skip, args.size())));
}

command::Command& EditCommand() {
  // Only the name is set here. ConfigCommand copies the help texts and the run function in from
  // its own command, so this one cannot do anything until that has happened.
  static auto* c = new command::Command(command::CommandInfo{.Use = "edit"});
  return *c;
}

command::Command& FileCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "file",
      .Short = "Show path of configuration file in use.",
      .Run =
          [](command::Command& cmd, const std::vector<std::string>& args) {
            CheckArgs(0, 0, cmd, args);
            zconfig::ShowConfigLocation();
          },
  });
  return *c;
}

command::Command& ShowCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "show [<remote>]",
      .Short = "Print (decrypted) config file, or the config for a single remote.",
      .Run =
          [](command::Command& cmd, const std::vector<std::string>& args) {
            // The argument is optional: without it the whole configuration is shown, with it just
            // the named remote.
            CheckArgs(0, 1, cmd, args);
            if (args.empty()) {
              zconfig::ShowConfig();
            } else {
              zconfig::ShowRemote(args[0]);
            }
          },
  });
  return *c;
}

command::Command& DumpCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "dump",
      .Short = "Dump the config file as JSON.",
      .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
        CheckArgs(0, 0, cmd, args);
        return zconfig::Dump();
      },
  });
  return *c;
}

command::Command& ProvidersCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "providers",
      .Short = "List in JSON format all the providers and options.",
      .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
        CheckArgs(0, 0, cmd, args);
        return zconfig::JSONListProviders();
      },
  });
  return *c;
}

command::Command& CreateCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "create <name> <type> [<key> <value>]*",
      .Short = "Create a new remote with name, type and options.",
      .Long = kCreateLong,
      .Annotations = {{kSecretArgsAnnotation, "true"}},
      .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
        // Two arguments are enough, as a remote may be created without options. The upper limit of
        // 256 leaves room for 127 pairs after the name and the type.
        CheckArgs(2, 256, cmd, args);
        // The pairs are parsed before the name is judged, so a key without a value is the first
        // error reported. Both checks come before CreateRemote, so a refused command changes
        // nothing.
        ZX_ASSIGN_OR_RETURN(rc::Params in, PairsAfter(args, 2));
        // A section no remote string can name would only be dead weight in the file.
        if (!zconfig::ValidRemoteName(args[0])) {
          return Errorf("Can't use %q as a remote name: only ASCII letters, digits, \"_\", \"-\" and blanks are allowed",
                        args[0]);
        }
        // kPlain marks password values as typed in the clear, as the help text promises. A failure
        // returns here, so the section is shown only after it was created.
        ZX_RETURN_IF_ERROR(zconfig::CreateRemote(Fresh(), args[0], args[1], in, zconfig::PasswordValues::kPlain));
        zconfig::ShowRemote(args[0]);
        return {};
      },
  });
  return *c;
}

command::Command& UpdateCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "update <name> [<key> <value>]+",
      .Short = "Update options in an existing remote.",
      .Long = kUpdateLong,
      .Annotations = {{kSecretArgsAnnotation, "true"}},
      .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
        // The minimum of three is the name and one pair. Four arguments pass this check but leave
        // three words after the name, which argsToMap then rejects.
        CheckArgs(3, 256, cmd, args);
        ZX_ASSIGN_OR_RETURN(rc::Params in, PairsAfter(args, 1));
        // Takes the same kPlain marking as create, so both commands read passwords the same way.
        ZX_RETURN_IF_ERROR(zconfig::UpdateRemote(Fresh(), args[0], in, zconfig::PasswordValues::kPlain));
        zconfig::ShowRemote(args[0]);
        return {};
      },
  });
  return *c;
}

command::Command& DeleteCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "delete <name>",
      .Short = "Delete an existing remote <name>.",
      .Run =
          [](command::Command& cmd, const std::vector<std::string>& args) {
            CheckArgs(1, 1, cmd, args);
            zconfig::DeleteRemote(args[0]);
          },
  });
  return *c;
}

command::Command& PasswordCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "password <name> [<key> <value>]+",
      .Short = "Update password in an existing remote.",
      .Long = kPasswordLong,
      .Annotations = {{kSecretArgsAnnotation, "true"}},
      .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
        CheckArgs(3, 256, cmd, args);
        ZX_ASSIGN_OR_RETURN(rc::Params in, PairsAfter(args, 1));
        // Unlike create and update, this call has no argument saying how the password values are
        // given.
        ZX_RETURN_IF_ERROR(zconfig::PasswordRemote(Fresh(), args[0], in));
        zconfig::ShowRemote(args[0]);
        return {};
      },
  });
  return *c;
}

command::Command& ReconnectCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "reconnect remote:",
      .Short = "Re-authenticates user with remote.",
      .Long = kReconnectLong,
      .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
        CheckArgs(1, 1, cmd, args);
        // The text goes on as typed, without building a remote first: Reconnect needs only the
        // parsed configuration and the backend's description.
        return Reconnect(Fresh(), args[0]);
      },
  });
  return *c;
}

command::Command& DisconnectCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "disconnect remote:",
      .Short = "Disconnects user from remote",
      .Long = kDisconnectLong,
      .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
        CheckArgs(1, 1, cmd, args);
        // Here a built remote is needed, because the disconnect function belongs to its features.
        // NewFsSrc ends the process when it cannot make one, so Disconnect is not reached in that
        // case.
        return Disconnect(Fresh(), NewFsSrc(args));
      },
  });
  return *c;
}

command::Command& UserInfoCommand() {
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "userinfo remote:",
        .Short = "Prints info about logged in user of remote.",
        .Long = kUserInfoLong,
        .RunE = [](command::Command& cmd, const std::vector<std::string>& args) -> Error {
          CheckArgs(1, 1, cmd, args);
          // The flag is passed as a parameter, so UserInfo itself does not depend on the command's
          // state.
          ZX_ASSIGN_OR_RETURN(std::string text, UserInfo(Fresh(), NewFsSrc(args), userInfoJSON));
          // Written as it is: both forms from FormatUserInfo already end their lines, and no
          // details in text form give an empty output.
          return io::WriteString(cmd.OutOrStdout(), text);
        },
    });
    // The flag keeps the address of the variable, which lives at namespace scope and so stays
    // valid for the whole run.
    cmd->Flags()->BoolVarP(&userInfoJSON, "json", "", false, "Format output as JSON");
    return cmd;
  }();
  return *c;
}

}  // namespace

// Pairs up neighbouring words as key and value. An empty list gives an empty map, and when a key
// is repeated the last value stays: a 1 a 2 ends as a = 2.
Result<rc::Params> argsToMap(std::span<const std::string> args) {
  // The loop below reads two words per step; an odd count would make it read past the end on the
  // last one.
  if (args.size() % 2 != 0) return Errorf("found key without value");
  rc::Params out;
  for (size_t i = 0; i < args.size(); i += 2) out[args[i]] = args[i + 1];
  return out;
}

Error Reconnect(const Context& ctx, std::string_view remote) {
  // Parsing the remote string yields the backend's description (info), the remote's name and its
  // configuration, the three things the steps below work with.
  ZX_ASSIGN_OR_RETURN(fs::RemoteConfig parsed, fs::ConfigFs(remote));
  // The configuration step is optional for a backend, and calling an empty function would throw,
  // so it is tested first.
  if (!parsed.info->Config) return Errorf("%s: doesn't support Reconnect", parsed.name);
  parsed.info->Config(ctx, parsed.name, parsed.config);
  return {};
}

Error Disconnect(const Context& ctx, const fs::FsPtr& f) {
  fs::Features* features = f->Features();
  // Two things can be absent, the feature table or the function in it. Both are reported alike,
  // and the order matters because the second test reads through the pointer.
  if (features == nullptr || !features->Disconnect) return Errorf("%v doesn't support Disconnect", f);
  if (Error err = features->Disconnect(ctx)) return errors::Wrap(err, "Disconnect call failed");
  return {};
}

// Asks the backend for the details and leaves the layout to FormatUserInfo, which needs no remote
// and can be used on any map of texts.
Result<std::string> UserInfo(const Context& ctx, const fs::FsPtr& f, bool json) {
  fs::Features* features = f->Features();
  if (features == nullptr || !features->UserInfo) return Errorf("%v doesn't support UserInfo", f);
  // The result is kept instead of being returned through the macro, so that a failure can be given
  // its prefix before it goes back.
  Result<std::map<std::string, std::string>> info = features->UserInfo(ctx);
  if (!info.ok()) return errors::Wrap(info.error(), "UserInfo call failed");
  return FormatUserInfo(*info, json);
}

Result<std::string> FormatUserInfo(const std::map<std::string, std::string>& info, bool json) {
  if (json) {
    // Made an object explicitly, so that an empty map is still printed as a JSON object.
    jsonw::Json j = jsonw::Json::object();
    for (const auto& [key, value] : info) j[key] = value;
    ZX_ASSIGN_OR_RETURN(std::string text, jsonw::MarshalIndent(j));
    // The line feed is added here so that the JSON ends its last line as the text form does.
    return text + "\n";
  }
  int width = 0;
  // The longest key sets the column width, so the colons line up. With the keys Email and Name the
  // width is 5, and Name is written with one blank before it. The cast is there because a width
  // given through * is an int.
  for (const auto& entry : info) width = std::max(width, static_cast<int>(entry.first.size()));
  std::string out;
  // std::map orders its keys by byte.
  for (const auto& [key, value] : info) out += gofmt::Sprintf("%*s: %s\n", width, key, value);
  return out;
}

command::Command& ConfigCommand() {
  // The whole tree is put together inside the initializer of the static, so later calls return the
  // same command and do not add the subcommands a second time.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "config",
        .Short = "Enter an interactive configuration session.",
        .Long = kConfigLong,
        .Run = RunConfig,
    });
    // A reference to the static command, not a copy: the fields set below change the very object
    // that is added to the tree. This has to follow the construction of cmd, whose fields are
    // copied.
    command::Command& edit = EditCommand();
    edit.Short = cmd->Short;
    edit.Long = cmd->Long;
    edit.Run = cmd->Run;
    cmd->AddCommand({&edit, &FileCommand(), &ShowCommand(), &DumpCommand(), &ProvidersCommand(), &CreateCommand(),
                     &UpdateCommand(), &DeleteCommand(), &PasswordCommand(), &ReconnectCommand(), &DisconnectCommand(),
                     &UserInfoCommand()});
    return cmd;
  }();
  return *c;
}

// Only the top command is added to the root; the subcommands are reached through it.
void Register() { RootCommand().AddCommand(&ConfigCommand()); }

}  // namespace zorvex::cmd::config
