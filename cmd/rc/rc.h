#pragma once
// The `rc` command: sends one remote-control call to a running instance of the program and prints
// the JSON reply, or runs the call in this process with --loopback. Without arguments it prints
// the list of calls as Markdown.
//
//   zorvex rc rc/noop a=1 b=two          # {"a": "1", "b": "two"} from the server
//   zorvex rc --json '{"n": 1}' rc/noop  # any JSON object as parameters
//   zorvex rc --loopback core/version    # no server needed
//
// Output (the reply, the list) goes to the command's standard output (OutOrStdout of RcCommand()).
// Failures are returned to the command frame, which logs "Failed to rc: %v" and exits with the
// status of the error's class.
//
// Thread-safety: none; the command runs on the main thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/rc/params.h"
#include "lib/command/command.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::rc {

// The command's local flags (plain flags, no environment defaults).
struct Flags {
  bool noOutput = false;                   // --no-output
  std::string url = "http://localhost:5572/";  // --url
  std::string jsonInput;                   // --json
  std::string authUser;                    // --user
  std::string authPass;                    // --pass
  bool loopback = false;                   // --loopback
};
// The values the flags are bound to; made on first use, never destroyed.
Flags& flags();

// The command "rc commands parameter" with its flags; made on first use, never destroyed.
command::Command& RcCommand();
// Adds RcCommand() to the root command.
void Register();

// When the named global flag was given on the command line, its value (as text) replaces *target.
void setAlternateFlag(std::string_view flag_name, std::string* target);

// Settles the connection settings: --rc-addr, --rc-user and --rc-pass (when given) replace --url,
// --user and --pass; then a URL starting with ":" gets "localhost" in front, one starting neither
// with "http:" nor "https:" gets "http://" in front, and one not ending in "/" gets "/".
void parseFlags();

// One call: args[0] (with "/" trimmed at both ends) is the call path; the parameters are --json's
// object or the key=value arguments after it. The reply, when one came back, is written unless
// --no-output. Errors: "can't use --json and parameters together", "bad --json input: ...",
// "no '=' found in parameter %q", "failed to output JSON: ...", and doCall's.
Error run(const std::vector<std::string>& args);

// Prints the calls of "rc/list" as Markdown: per call "### PATH: TITLE {#PATH}", its help, and
// "Authentication is required for this call." when it needs it, each followed by a blank line.
// Errors: "failed to list: ..." and "bad JSON" (a reply whose "commands" is not a list of
// objects; entries before the bad one have been printed).
Error list();

// What doCall gives back: the reply when one came back (even with an error from closing the
// connection), and the error.
struct CallResult {
  std::optional<zorvex::rc::Params> reply;
  Error err;
};

// Runs the call: with --loopback through the call registry of this process (errors "method %q
// not found", "loopback call failed: ...", "loopback reshape failed: ..."; the reply passes
// through JSON so its values have the kinds a client of the server sees); otherwise as a POST of
// the parameters' JSON (null for in == nullptr) to the URL and the call path, with basic
// authentication when --user or --pass is set. Errors: "failed to encode JSON: ...",
// "connection failed: ..." (an address that is not a URL too), "Failed to read rc response: STATUS: BODY" for a
// status other than 200 (the body with surrounding white space trimmed), "failed to decode JSON:
// ...", and a failure to close the reply.
CallResult doCall(const std::string& path, const zorvex::rc::Params* in);

}  // namespace zorvex::cmd::rc
