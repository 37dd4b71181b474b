/*
 * Builds bash and zsh completion scripts from the whole command tree and writes them out. Each
 * subcommand's Run calls Generate with its own generator as template argument and its own default
 * path; Generate checks the arguments, fills a buffer in memory and passes the text to
 * WriteScript. The Run callbacks return no error, so a failure ends the process inside these
 * helpers. Register ties the subcommands to their parent and the parent to the root, which must
 * happen before the command line is parsed.
 */
#include "cmd/genautocomplete/genautocomplete.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "lib/command/doc.h"
#include "lib/io/io.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd::genautocomplete {
namespace {

constexpr const char* kLong = R"(
Generate the autocompletion script for the shell zorvex is running on.

This should be run with sudo or as root.

Run with --help to list the supported shells.)";

constexpr const char* kBashLong = R"(
Generates a bash shell autocompletion script for zorvex.

This writes to /etc/bash_completion.d/zorvex by default so will
probably need to be run with sudo or as root, e.g.

    sudo zorvex genautocomplete bash

Logout and login again to use the autocompletion scripts, or source
them directly

    . /etc/bash_completion

If you supply a command line argument the script will be written
there. Use "-" to write it to standard output.)";

constexpr const char* kZshLong = R"(
Generates a zsh autocompletion script for zorvex.

This writes to /usr/share/zsh/vendor-completions/_zorvex by default so will
probably need to be run with sudo or as root, e.g.

    sudo zorvex genautocomplete zsh

Logout and login again to use the autocompletion scripts, or source
them directly

    autoload -U compinit && compinit

If you supply a command line argument the script will be written
there. Use "-" to write it to standard output.)";

// The script goes to standard output for "-", else to the file (created or truncated, 0666).
void WriteScript(const std::string& out, const std::string& script) {
  // Just the exact argument "-" means standard output; a file really named "-" has to be given as
  // "./-".
  Error err = out == "-" ? io::WriteString(command::Stdout(), script) : command::WriteFileString(out, script, 0666);
  if (err) stdlog::Fatalf("%v", err);
}

template <Error (*Gen)(command::Command&, io::Writer&)>
void Generate(command::Command& c, const std::vector<std::string>& args, const char* default_file) {
  // At most one argument, so args[0] below is the output path if there is one; without it
  // default_file is used.
  CheckArgs(0, 1, c, args);
  const std::string out = args.empty() ? default_file : args[0];
  // The script is built in memory first: if the generator fails, an existing output file is left
  // as it was. Root() makes the script cover the whole program and not just this subcommand.
  io::StringWriter buf;
  if (Error err = Gen(*c.Root(), buf)) stdlog::Fatalf("%v", err);
  WriteScript(out, buf.str());
}

}  // namespace

command::Command& GenautocompleteCommand() {
  // There is no Run here, since the work is done by the subcommands. The local static is set up
  // once, so each call returns the same object.
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "genautocomplete [shell]",
      .Short = "Output completion script for a given shell.",
      .Long = kLong,
  });
  return *c;
}

command::Command& BashCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "bash [output_file]",
      .Short = "Output bash completion script for zorvex.",
      .Long = kBashLong,
      .Run = [](command::Command& self, const std::vector<std::string>& args) {
        Generate<command::GenBashCompletion>(self, args, "/etc/bash_completion.d/zorvex");
      },
  });
  return *c;
}

command::Command& ZshCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "zsh [output_file]",
      .Short = "Output zsh completion script for zorvex.",
      .Long = kZshLong,
      .Run = [](command::Command& self, const std::vector<std::string>& args) {
        Generate<command::GenZshCompletion>(self, args, "/usr/share/zsh/vendor-completions/_zorvex");
      },
  });
  return *c;
}

void Register() {
  // The subcommands are static objects of their accessors, so the pointers stay valid for the life
  // of the process.
  GenautocompleteCommand().AddCommand({&BashCommand(), &ZshCommand()});
  RootCommand().AddCommand(&GenautocompleteCommand());
}

}  // namespace zorvex::cmd::genautocomplete
