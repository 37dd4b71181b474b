#pragma once
// The interactive configuration editor behind the `config` command, and the question helpers that
// backends use in their interactive configuration steps (and `dedupe` in its interactive mode).
//
// Everything here prints to standard output and reads its answers with ReadLine (config.h): one
// trimmed line of standard input per answer; passwords come through the password input of
// config.h (no echo on a terminal). Wrong answers never fail: the question is asked again. The end
// of standard input at any question is fatal ("Failed to read line: %v").
//
//   switch (config::Command({"yYes", "nNo"})) { case 'y': ...; case 'n': ...; }
//   std::string id = config::Choose("Enter a Team Drive ID", ids, names, true);
//   if (!config::ConfirmWithConfig(*m, "config_drive_ok", true)) ...
//
// The editor keeps no state of its own: each answer changes the configuration in memory, and the
// file is saved after a new remote is accepted, after editing, deleting, renaming (when the name
// changed) and copying, and after each password change or removal.
//
// Fatal below means: one line through the standard line logger, then exit status 1.
//
// Thread-safety: the dialogs are meant for one user at a terminal and run on one thread. The
// question helpers may be called from any thread, but two dialogs at once would share standard
// input and output.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::config {

// ---- Questions ----

// A menu. Each entry is its letter (lower case) followed by its label: "eEdit existing remote".
// Prints each as "e) Edit existing remote", then asks "e/n/q> " until the answer, lower-cased, is
// exactly one of the letters, and returns that letter.
char Command(const std::vector<std::string>& commands);

// Command with "yYes" and "nNo": true for y.
bool Confirm();

// A yes/no question that --auto-confirm answers from the settings instead: without AutoConfirm,
// Confirm. With it, the value of key in m (parsed as a boolean: 1 t T TRUE true True / 0 f F FALSE
// false False) replaces default_answer (a value that does not parse is logged at ERROR and the
// default kept); the line "Auto confirm is set: answering Yes, override by setting config
// parameter KEY=false" is printed and the answer returned without reading anything.
bool ConfirmWithConfig(const configmap::Getter& m, std::string_view key, bool default_answer);

// A numbered list to choose from. `what` names the thing asked for in the prompt ("remote" asks
// "remote> "). help, when not empty, holds one help text per value, shown above the value (a
// missing entry counts as no help). The answer is a number from 1 to the number of values (any
// other number asks again), or with new_ok any text that is not a number, or without new_ok one of
// the values typed out exactly.
std::string Choose(std::string_view what, const std::vector<std::string>& values,
                   const std::vector<std::string>& help, bool new_ok);

// Asks "WHAT> " until the answer is a decimal integer from min to max (inclusive), printing "Bad
// number: ..." or "Out of range - MIN to MAX inclusive" otherwise.
int ChooseNumber(std::string_view what, int min, int max);

// The generator of random passwords offered for password options: (bits of strength) → password.
// Initially random::Password. SetPasswordGenerator returns the previous one; an empty function
// restores the initial one.
using PasswordGeneratorFunc = std::function<Result<std::string>(int bits)>;
PasswordGeneratorFunc SetPasswordGenerator(PasswordGeneratorFunc f);

// ---- Remotes ----

// The remotes and their types, "%-20s %s" under a "Name"/"Type" heading, sorted by name; nothing
// when there are none.
void ShowRemotes();

// Asks for one of the existing remotes (by number or name) and returns its name.
std::string ChooseRemote();

// The remote's section between two lines of 20 dashes: "[name]", then "key = value" per key in
// file order, a non-empty value of a password option shown as "*** ENCRYPTED ***". Fatal for a
// remote without a type or with an unknown type.
void ShowRemote(std::string_view name);

// ShowRemote, then asks whether it is OK (y: true), to be edited (e: false) or deleted (d: the
// section is deleted in memory, true).
bool OkRemote(std::string_view name);

// The backend named by the remote's "type". Fatal "Couldn't find type of fs for %q" when it has
// none, "Failed to find remote: %v" when no backend has that name.
fs::RegInfo* MustFindByName(std::string_view name);

// Prints "Remote config" and runs the backend's interactive configuration step, when it has one,
// with the remote's layered settings map (fs::ConfigMap).
void RemoteConfig(const Context& ctx, std::string_view name);

// Whether name can name a remote in a remote string: not empty, only ASCII letters, digits, "_",
// "-" and blanks (so no leading ":", which would read as a backend made on the fly).
bool ValidRemoteName(std::string_view name);

// Asks "name> " for the name of a new remote until it is usable: not empty, only ASCII letters,
// digits, "_", "-" and blanks (not beginning with ":"), and not the name of an existing remote.
std::string NewRemoteName();

// Makes a new remote of the given name: asks for the backend, then every option the configurator
// shows (the advanced ones only when asked for), runs the backend's configuration step and, once
// the result is accepted, saves the file (or goes on editing).
void NewRemote(const Context& ctx, std::string_view name);

// Shows the remote, asks for each option whether to change it until the result is accepted, saves
// the file and runs the backend's configuration step (not when the remote was deleted instead).
void EditRemote(const Context& ctx, const fs::RegInfo* ri, std::string_view name);

// Deletes the remote's section (when there is one) and saves the file.
void DeleteRemote(std::string_view name);

// Asks for a new name and moves the remote's keys there (the section goes to the end of the file),
// then saves. Entering the old name again changes nothing.
void RenameRemote(std::string_view name);

// Asks for a new name and copies the remote's keys there, then saves.
void CopyRemote(std::string_view name);

// Where the configuration file is ("Configuration file is stored at:" or "Configuration file
// doesn't exist, but zorvex will use this path:", then the path).
void ShowConfigLocation();

// The whole configuration in its plain text form (decrypted), or "; empty config". Fatal "Failed to
// serialize config: %v" when it cannot be written out.
void ShowConfig();

// The main menu: edit, make, delete, rename and copy remotes, set the configuration password;
// returns when the user quits.
void EditConfig(const Context& ctx);

// The password menu: add, change or remove the configuration password.
void SetPassword();

// For the `authorize` command: runs the configuration step of the backend args[0] on a throw-away
// section "**temp-fs**" with "config_authorize" = "true" (and client_id, client_secret from
// args[1] and args[2] when given), with --auto-confirm on, so that the backend's authorisation
// prints a token to paste into the configuration on another machine. The section is deleted and
// the file saved afterwards. Fatal "Invalid number of arguments: %d" unless there are 1 or 3
// arguments; fatal "Can't authorize fs %q" for a backend without a configuration step.
void Authorize(const Context& ctx, const std::vector<std::string>& args);

}  // namespace zorvex::config
