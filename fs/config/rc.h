#pragma once
// The non-interactive face of the configuration: creating, updating, re-passwording, deleting and
// dumping remotes from key/value input, the JSON list of backends, and the remote-control calls
// under "config/" that offer the same over the remote-control API.
//
// The `config` command's sub-commands create, update, password, delete, dump and providers call
// these operations; the remote-control server serves the calls (all of them require
// authentication):
//
//   config/dump         the whole configuration: {remote: {key: value}}
//   config/get          one remote's keys and values ("name")
//   config/listremotes  {"remotes": [names]}
//   config/providers    {"providers": [backend registrations]}
//   config/create       "name", "type", "parameters" {key: value}
//   config/update       "name", "parameters"
//   config/password     "name", "parameters" (every value obscured)
//   config/delete       "name"
//
// Values are stored by their text form: texts as they are, numbers in their shortest decimal form
// (5, not 5.0), booleans as "true" or "false".
//
// Thread-safety: the operations may be called from any thread (the remote-control calls run
// concurrently); changes of the configuration through them are serialised with one another.
#include <string_view>

#include "fs/rc/params.h"
#include "fs/rc/registry.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::config {

// What the caller of UpdateRemote and CreateRemote says about the values it gives for the
// backend's password options.
enum class PasswordValues {
  // Plain passwords: each is obscured before it is stored. The default.
  kPlain,
  // Already in the obscured form (PasswordRemote's output, or a value copied from a configuration
  // file): stored as given.
  kObscured,
  // Unknown: a value that reveals without error counts as already obscured and is stored as
  // given; any other is obscured. A plain password that happens to reveal (22 or more characters
  // of letters, digits, "-" and "_" can) is then stored unobscured and later revealed into
  // garbage, so only the remote-control calls config/create and config/update use this: programs
  // driving the API (the browser GUI among them) edit a remote by sending back the values
  // config/get gave them, obscured passwords included, and those calls have no way to say which
  // form a value is in.
  kGuess,
};

// Replaces the section `name` (its old keys are gone and it moves to the end of the file) with
// "type" = type and the given keys, as UpdateRemote does.
Error CreateRemote(const Context& ctx, std::string_view name, std::string_view type, const rc::Params& key_values,
                   PasswordValues passwords = PasswordValues::kPlain);

// Sets each given key in the remote's section to the value's text form, the values of the
// backend's password options obscured as `passwords` says; then, with --auto-confirm on (so that
// the backend's configuration step answers its questions from the settings), runs the backend's
// configuration step and saves the file. The backend is the one named by a given "type", else by
// the section's. Errors (nothing is changed then): "Couldn't find type of fs for %q" (no type),
// "Failed to find remote: didn't find backend called %q" (no such backend), "UpdateRemote:
// obscure failed: ..." (the random source failed).
Error UpdateRemote(const Context& ctx, std::string_view name, const rc::Params& key_values,
                   PasswordValues passwords = PasswordValues::kPlain);

// UpdateRemote with every value, whatever its key, replaced by the obscured form of its text.
Error PasswordRemote(const Context& ctx, std::string_view name, const rc::Params& key_values);

// Writes the backend registry (every registration in order, in its JSON form) to standard output,
// indented by four blanks, with no line feed after it. Errors: "failed to marshal examples: ...",
// "failed to write providers list: ...".
Error JSONListProviders();

// The remote's keys and values (as FileGet gives them); empty for an unknown remote.
rc::Params DumpRcRemote(std::string_view name);

// Every section of the file (not the remotes defined only by environment variables) with its
// keys and values: {remote: {key: value}}.
rc::Params DumpRcBlob();

// Writes DumpRcBlob to standard output as JSON, keys sorted, indented by four blanks, with no line
// feed after it. Errors: "failed to marshal config dump: ...", "failed to write config dump: ...".
Error Dump();

// Registers the "config/" calls in registry. Init (config.h) does this for the process-wide one.
void AddConfigCalls(rc::Registry& registry = rc::CallRegistry());

}  // namespace zorvex::config
