#pragma once
// The command tree of the command line.
//
// A `Command` is one word of the command line ("copy", "config create") with its help texts, its
// flags and its run function. Commands form a tree under a root; `Execute` on any of them finds
// the command named by the arguments, parses its flags, checks its arguments and runs it.
//
// Flags: `Flags()` holds the flags of this command alone; `PersistentFlags()` holds flags that
// this command and every command below it accept. The root also accepts the process-wide global
// flags (`flags::CommandLine()`) as persistent flags, read afresh each time, so flags registered
// there later (backend flags) count too. A flag defined on a command shadows an inherited flag of
// the same name. Every command gets a "-h, --help" flag ("help for NAME") when it has none.
//
// Execution (`ExecuteC`, always from the root):
//  1. The command is found from the arguments: each argument that is not a flag or a flag's value
//     is matched against the names and aliases of the subcommands; "--" ends the search. When the
//     found command has no `Args` check and has subcommands, an argument that names none of them
//     is refused at the root ("unknown command %q for %q" with suggestions); below the root such
//     arguments are the command's own.
//  2. A deprecated command prints "Command %q is deprecated, %s".
//  3. The flags are parsed (local, own persistent, inherited and global flags together).
//  4. --help, or a command without a run function, prints the help (to OutOrStdout) and
//     ends successfully.
//  5. The initialisers (`OnInitialize`) run, then `Args` checks the remaining arguments.
//  6. The nearest PersistentPreRun(E) of the command or its ancestors, PreRun(E), Run(E),
//     PostRun(E), the nearest PersistentPostRun(E). An error of an E form stops the sequence.
// Errors (unknown command, flag errors, argument checks, run errors) are printed as
// "Error: <message>" to ErrOrStderr followed by the usage (to OutOrStderr) unless SilenceErrors /
// SilenceUsage are set on the command or the root, and returned. An unknown command prints
// "Run '<root> --help' for usage." instead of the usage.
//
// Help and usage are rendered with the templates of template.h; the data is the command (see
// `CommandValue` for its fields) and the functions are the built-ins plus those added with
// `AddTemplateFunc`.
//
// Ownership: a command does not own the subcommands added to it (they are normally function-local
// statics that live for the whole run); it owns its flag sets and its default help command.
// Thread-safety: none; the tree is built and executed on the main thread during start-up.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command/template.h"
#include "lib/errors/errors.h"
#include "lib/flags/flag_set.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"

namespace zorvex::command {

class Command;

using RunFunc = std::function<void(Command& cmd, const std::vector<std::string>& args)>;
using RunEFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
// Checks the arguments that are left after the flags.
using PositionalArgs = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;

// "unknown command %q for %q" for any argument.
PositionalArgs NoArgs();
PositionalArgs ArbitraryArgs();
// "requires at least %d arg(s), only received %d"
PositionalArgs MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d"
PositionalArgs MaximumNArgs(int n);
// "accepts %d arg(s), received %d"
PositionalArgs ExactArgs(int n);
// "accepts between %d and %d arg(s), received %d"
PositionalArgs RangeArgs(int min, int max);

// The declared part of a command. Designated initialisers must follow this order.
struct CommandInfo {
  // "name args...": the first word is the command's name.
  std::string Use;
  std::vector<std::string> Aliases;
  // Words for which this command is suggested besides the ones close to its name.
  std::vector<std::string> SuggestFor;
  std::string Short;
  std::string Long;
  std::string Example;
  // For completion scripts: the words the arguments may be, and other accepted words.
  std::vector<std::string> ValidArgs;
  std::vector<std::string> ArgAliases;
  PositionalArgs Args;
  // Shell code a completion-script generator embeds (the root's custom completion function).
  std::string BashCompletionFunction;
  // When set, the command is left out of listings and prints this note when used.
  std::string Deprecated;
  bool Hidden = false;
  std::map<std::string, std::string> Annotations;

  RunFunc PersistentPreRun;
  RunEFunc PersistentPreRunE;
  RunFunc PreRun;
  RunEFunc PreRunE;
  RunFunc Run;
  RunEFunc RunE;
  RunFunc PostRun;
  RunEFunc PostRunE;
  RunFunc PersistentPostRun;
  RunEFunc PersistentPostRunE;

  bool SilenceErrors = false;
  bool SilenceUsage = false;
  // All arguments, flags included, go to the run function as they are.
  bool DisableFlagParsing = false;
  // For documentation generators: no "generated by" footer (inherited by every page).
  bool DisableAutoGenTag = false;
  bool DisableFlagsInUseLine = false;
  bool DisableSuggestions = false;
  // Largest edit distance of a suggestion; 0 means 2.
  int SuggestionsMinimumDistance = 0;
};

struct ExecuteResult {
  Command* cmd = nullptr;  // the command that was found (the root when none was)
  Error err;
};

struct FindResult {
  Command* cmd = nullptr;
  std::vector<std::string> args;  // the arguments without the command words
  Error err;
};

class Command : public CommandInfo {
 public:
  Command();
  explicit Command(CommandInfo info);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- Tree ----

  // Adds subcommands (not owned). A command added to itself is ignored.
  void AddCommand(Command* cmd);
  void AddCommand(std::initializer_list<Command*> cmds);
  void RemoveCommand(Command* cmd);
  // The subcommands sorted by name.
  std::vector<Command*> Commands() const;
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command* Root();
  const Command* Root() const;
  bool HasSubCommands() const { return !commands_.empty(); }
  // The help command (the default one once InitDefaultHelpCmd made it); nullptr before.
  Command* HelpCommand() const { return help_command_; }
  // Makes cmd (not owned) the help command; it is added as a subcommand at execution.
  void SetHelpCommand(Command* cmd) { help_command_ = cmd; }
  // Without a help command, and with subcommands, adds the default "help [command]".
  void InitDefaultHelpCmd();
  // Adds "-h, --help" to Flags() unless a help flag is already accepted.
  void InitDefaultHelpFlag();

  // ---- Names ----

  std::string Name() const;
  std::string CommandPath() const;
  // The command path with the arguments part of Use, and " [flags]" when any flag is visible.
  std::string UseLine() const;
  std::string NameAndAliases() const;
  bool HasAlias(std::string_view name) const;
  // The word this command was invoked by (a name or an alias); empty when it was not invoked.
  const std::string& CalledAs() const { return called_as_; }

  bool Runnable() const { return Run != nullptr || RunE != nullptr; }
  bool HasExample() const { return !Example.empty(); }
  // Not deprecated, not hidden, not the help command, and runnable or with available subcommands.
  bool IsAvailableCommand() const;
  // Not runnable, deprecated or hidden, and only help topics below it.
  bool IsAdditionalHelpTopicCommand() const;
  bool HasAvailableSubCommands() const;
  bool HasHelpSubCommands() const;
  // The longest name among the siblings that usage lists (available ones and "help").
  int NamePadding() const;
  // The longest command path among the sibling help topics.
  int CommandPathPadding() const;
  // Names of the available subcommands within the edit distance, or with the typed prefix, or
  // whose SuggestFor lists the word; comparison ignores case.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  // ---- Flags ----

  flags::FlagSet* Flags() { return &flags_; }
  flags::FlagSet* PersistentFlags() { return &persistent_; }
  // Views rebuilt by each call (the returned set stays at the same address):
  // this command's own flags and persistent flags.
  flags::FlagSet& LocalFlags() const;
  // The persistent flags of the ancestors (nearest first), then the global flags, without those
  // that a local flag shadows. At the root the global flags are its own persistent flags.
  flags::FlagSet& InheritedFlags() const;
  // Every flag the command accepts: LocalFlags, then InheritedFlags.
  flags::FlagSet& AllFlags() const;
  flags::FlagSet& NonInheritedFlags() const { return LocalFlags(); }
  bool HasAvailableFlags() const { return AllFlags().HasAvailableFlags(); }
  bool HasAvailableLocalFlags() const { return LocalFlags().HasAvailableFlags(); }
  bool HasAvailableInheritedFlags() const { return InheritedFlags().HasAvailableFlags(); }
  // Parses args with AllFlags(); the arguments left are in FlagArgs().
  Error ParseFlags(const std::vector<std::string>& args);
  const std::vector<std::string>& FlagArgs() const { return flag_args_; }
  // How many arguments came before "--" at the last parse, -1 without one.
  int ArgsLenAtDash() const { return args_len_at_dash_; }
  Error ValidateArgs(const std::vector<std::string>& args);

  // ---- Output ----

  // Writers (not owned); nullptr means inherit from the parent, and at the root standard output
  // and standard error.
  void SetOut(io::Writer* w) { out_ = w; }
  void SetErr(io::Writer* w) { err_ = w; }
  void SetOutput(io::Writer* w) { out_ = err_ = w; }
  io::Writer& OutOrStdout() const;
  io::Writer& OutOrStderr() const;
  io::Writer& ErrOrStderr() const;
  // Print and Printf write to OutOrStderr, PrintErr and PrintErrf to ErrOrStderr.
  void Print(std::string_view text) const;
  void PrintErr(std::string_view text) const;
  template <class... A>
  void Printf(std::string_view format, const A&... args) const {
    Print(gofmt::Sprintf(format, args...));
  }
  template <class... A>
  void PrintErrf(std::string_view format, const A&... args) const {
    PrintErr(gofmt::Sprintf(format, args...));
  }

  // ---- Help ----

  // Templates, inherited from the parent when not set here; the built-in ones at the root.
  void SetUsageTemplate(std::string text) { usage_template_ = std::move(text); }
  void SetHelpTemplate(std::string text) { help_template_ = std::move(text); }
  std::string UsageTemplate() const;
  std::string HelpTemplate() const;
  // Replace the rendering (inherited like the templates).
  void SetUsageFunc(std::function<Error(Command&)> fn) { usage_func_ = std::move(fn); }
  void SetHelpFunc(std::function<Error(Command&, const std::vector<std::string>&)> fn) { help_func_ = std::move(fn); }
  // Writes the usage to OutOrStderr.
  Error Usage();
  // Writes the help (long text, else short text, then the usage) to OutOrStdout.
  Error Help();
  // The usage as text (what Usage would write); a template error gives its message.
  std::string UsageString();

  // ---- Execution ----

  // The arguments to execute with (without the program name); none until set.
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  // Finds the command named by args below this one (see above).
  FindResult Find(const std::vector<std::string>& args);
  Error Execute() { return ExecuteC().err; }
  ExecuteResult ExecuteC();

 private:
  Command* FindNext(std::string_view word) const;
  // Index of the first argument that is neither a flag nor a flag's value; -1 when none before "--".
  int FirstWord(const std::vector<std::string>& args);
  // Steps 2 to 6 of execution for this (found) command.
  Error ExecuteFound(const std::vector<std::string>& args);
  std::string FindSuggestions(std::string_view typed) const;
  Error Render(io::Writer& w, const std::string& text);
  void ClearCalledAs();

  flags::FlagSet flags_;
  flags::FlagSet persistent_;
  mutable flags::FlagSet local_view_, inherited_view_, all_view_;
  std::vector<std::string> flag_args_;
  int args_len_at_dash_ = -1;
  std::vector<Command*> commands_;
  Command* parent_ = nullptr;
  Command* help_command_ = nullptr;
  std::unique_ptr<Command> default_help_;
  std::string called_as_;
  std::vector<std::string> args_;
  io::Writer* out_ = nullptr;
  io::Writer* err_ = nullptr;
  std::string usage_template_, help_template_;
  std::function<Error(Command&)> usage_func_;
  std::function<Error(Command&, const std::vector<std::string>&)> help_func_;
};

// Functions run after the flags are parsed and before the command's hooks, in the order added
// (process-wide).
void OnInitialize(std::function<void()> fn);

// Adds or replaces a function that help and usage templates may call (process-wide).
void AddTemplateFunc(std::string name, TemplateFunc fn);
const TemplateFuncs& TemplateFuncTable();

// The built-in templates.
const std::string& DefaultUsageTemplate();
const std::string& DefaultHelpTemplate();

// Writers for standard output and standard error (process-wide, never destroyed).
io::Writer& Stdout();
io::Writer& Stderr();

// A command as a template value. Its fields: Name, Use, Short, Long, Example, Aliases (list),
// NameAndAliases, CommandPath, UseLine, CalledAs, Runnable, Hidden, Deprecated, HasParent,
// Parent, Root, HasSubCommands, HasAvailableSubCommands, HasHelpSubCommands, Commands (list),
// IsAvailableCommand, IsAdditionalHelpTopicCommand, NamePadding, CommandPathPadding, HasExample,
// HasAvailableFlags, HasAvailableLocalFlags, HasAvailableInheritedFlags, LocalFlags,
// InheritedFlags, NonInheritedFlags, Flags (all flags), PersistentFlags, UsageString.
TemplateValue CommandValue(Command* cmd);
// The command of a value made by CommandValue; nullptr for any other value.
Command* AsCommand(const TemplateValue& v);
// A flag set as a template value (fields: Name, FlagUsages, HasFlags, HasAvailableFlags), shared
// or borrowed (the set must outlive the value).
TemplateValue FlagSetValue(std::shared_ptr<flags::FlagSet> set);
TemplateValue FlagSetValue(flags::FlagSet* set);
flags::FlagSet* AsFlagSet(const TemplateValue& v);

}  // namespace zorvex::command
