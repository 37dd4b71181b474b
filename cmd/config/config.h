#pragma once
// The `config` command and its twelve subcommands: the front end to the configuration file.
//
//   config / config edit     the interactive editor (config::EditConfig)
//   config file              where the file is
//   config show [<remote>]   the whole file in clear text, or one remote's section
//   config dump              every remote as JSON
//   config providers         every backend's registration as JSON
//   config create <name> <type> [<key> <value>]*
//   config update <name> [<key> <value>]+
//   config password <name> [<key> <value>]+
//   config delete <name>
//   config reconnect remote: / config disconnect remote: / config userinfo remote:
//
// None of them runs inside the frame's Run: no statistics, no retries. A subcommand either ends
// fatally inside the configuration service it calls, or returns its error to the command-line
// parser, which reports it and ends the process with status 1.
//
// Password options given to create and update are taken as plain passwords and obscured before
// they are stored; `password` obscures every value it is given.
//
// Thread-safety: the commands run on the main thread during the program's run.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "fs/rc/params.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::config {

// The `config` command with its subcommands attached; made on first use, never destroyed.
command::Command& ConfigCommand();

// Adds ConfigCommand() to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// Key and value texts in turn ("key", "value", "key", "value" ...) as a parameter map of texts; a
// key given twice keeps its last value. An odd count fails with "found key without value".
Result<rc::Params> argsToMap(std::span<const std::string> args);

// `config reconnect`: the remote string's backend and settings (fs::ConfigFs; its errors are
// returned), then the backend's configuration step with the configuration name and the settings
// map. A backend without a configuration step: "%s: doesn't support Reconnect" with the
// configuration name. No remote is made.
Error Reconnect(const Context& ctx, std::string_view remote);

// `config disconnect` on a made remote: its optional Disconnect operation. Errors: "%v doesn't
// support Disconnect" with the remote, or Disconnect's error wrapped as "Disconnect call failed".
Error Disconnect(const Context& ctx, const fs::FsPtr& f);

// `config userinfo` on a made remote: its optional UserInfo operation, formatted by
// FormatUserInfo. Errors: "%v doesn't support UserInfo" with the remote, or UserInfo's error
// wrapped as "UserInfo call failed".
Result<std::string> UserInfo(const Context& ctx, const fs::FsPtr& f, bool json);

// The text `config userinfo` prints for a user's details: with json, one JSON object indented by a
// tab per level, keys sorted, and a line feed; otherwise one line per key in byte order, "%*s: %s"
// with the keys right-aligned to the longest one.
Result<std::string> FormatUserInfo(const std::map<std::string, std::string>& info, bool json);

}  // namespace zorvex::cmd::config
