// The usage layout, its template functions, the help commands and the backend flags.
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/cmd_internal.h"
#include "fs/config/flags/flags.h"
#include "fs/log.h"
#include "fs/registry.h"
#include "lib/flags/flag_set.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd {
namespace {

// Holds the pattern of `help flags <regexp>`; the inner pointer stays null until one is given. The
// holder is never destroyed, so it can be read during process exit too.
std::unique_ptr<re2::RE2>& FilterRegexp() {
  static auto* re = new std::unique_ptr<re2::RE2>();
  return *re;
}

Result<command::Command*> CommandArg(std::span<const command::TemplateValue> args, std::string_view fn) {
  // Templates pass arguments without compile-time types, so a missing or wrong first argument
  // becomes an error that names the template function instead of a null pointer in the caller.
  command::Command* c = args.empty() ? nullptr : command::AsCommand(args[0]);
  if (c == nullptr) return Errorf("%s: a command is needed", fn);
  return c;
}

// The inherited flags of cmd that match the `flags` pattern (when one is set), and that are
// backend flags or not as want_backend says, as a sorted set.
Result<command::TemplateValue> BackendFlags(std::span<const command::TemplateValue> args) {
  ZX_ASSIGN_OR_RETURN(command::Command * c, CommandArg(args, "backendFlags"));
  if (args.size() < 2 || args[1].kind() != command::TemplateValue::Kind::kBool) {
    return errors::New("backendFlags: a bool is needed");
  }
  const bool want_backend = args[1].bool_value();
  auto set = std::make_shared<flags::FlagSet>("Backend Flags");
  const re2::RE2* re = flagsFilterRegexp();
  const std::set<std::string>& names = backendFlagNames();
  c->InheritedFlags().VisitAll([&](flags::Flag& f) {
    // PartialMatch accepts a match anywhere in the name: the pattern "size" keeps "buffer-size" as
    // well as "size-only".
    if (re != nullptr && !re2::RE2::PartialMatch(f.Name, *re)) return;
    // Comparing the two bools lets one function serve both sections. A name in backendFlagNames()
    // gives true, so it is added when want_backend is true and left out when it is false; a name
    // outside the set goes the other way, and no flag lands in both.
    if (names.contains(f.Name) == want_backend) set->Share(&f);
  });
  return command::FlagSetValue(std::move(set));
}

// Registers the functions that usageTemplate and globalFlagsDocTemplate call by name; renaming one
// here means changing the templates too.
void AddTemplateFuncs() {
  command::AddTemplateFunc("showGlobalFlags", [](std::span<const command::TemplateValue> args) -> Result<command::TemplateValue> {
    ZX_ASSIGN_OR_RETURN(command::Command * c, CommandArg(args, "showGlobalFlags"));
    // True just for `help flags`, which shows the long global list. showCommands is the exact
    // opposite, so a usage page has either the command list or the global flags.
    return command::TemplateValue::Bool(c->CalledAs() == "flags");
  });
  command::AddTemplateFunc("showCommands", [](std::span<const command::TemplateValue> args) -> Result<command::TemplateValue> {
    ZX_ASSIGN_OR_RETURN(command::Command * c, CommandArg(args, "showCommands"));
    return command::TemplateValue::Bool(c->CalledAs() != "flags");
  });
  command::AddTemplateFunc("showLocalFlags", [](std::span<const command::TemplateValue> args) -> Result<command::TemplateValue> {
    ZX_ASSIGN_OR_RETURN(command::Command * c, CommandArg(args, "showLocalFlags"));
    const std::string& name = c->CalledAs();
    // Leaves out the "Flags:" section when the command is the root called as "zorvex", or when it
    // has no called name.
    return command::TemplateValue::Bool(!name.empty() && name != "zorvex");
  });
  command::AddTemplateFunc("backendFlags", BackendFlags);
}

command::Command& HelpCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "help",
      .Run =
          [](command::Command&, const std::vector<std::string>&) {
            // Prints the usage of the root and not of `help` itself, so plain `help` shows the
            // program's commands.
            command::Command& root = RootCommand();
            root.SetOutput(&command::Stdout());
            root.Usage().Ignore();
          },
  });
  return *c;
}

command::Command& FlagsHelpCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "flags [<regexp to match>]",
      .Short = "Show the global flags for zorvex",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            if (!args.empty()) {
              // Quiet keeps RE2 from logging a bad pattern itself; the Fatalf below reports it
              // once.
              auto re = std::make_unique<re2::RE2>(args[0], re2::RE2::Quiet);
              if (!re->ok()) stdlog::Fatalf("Failed to compile flags regexp: %v", re->error());
              // Stored before Usage() runs, because the backendFlags template function reads it
              // while the page is rendered.
              FilterRegexp() = std::move(re);
            }
            command::Command& root = RootCommand();
            // While docs are generated, gendocs has already pointed the root's output at its
            // buffer; setting standard output here would take the page away from it. Just the
            // layout is switched, and it stays switched afterwards.
            if (GeneratingDocs) {
              root.SetUsageTemplate(globalFlagsDocTemplate());
            } else {
              root.SetOutput(&command::Stdout());
            }
            self.Usage().Ignore();
          },
  });
  return *c;
}

command::Command& BackendsHelpCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "backends",
      .Short = "List the backends available",
      .Run = [](command::Command&, const std::vector<std::string>&) { showBackends(); },
  });
  return *c;
}

command::Command& BackendHelpCommand() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "backend <name>",
      .Short = "List full info about a backend",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            // Without a name there is no backend to show, so the command prints its own usage.
            if (args.empty()) {
              RootCommand().SetOutput(&command::Stdout());
              self.Usage().Ignore();
              return;
            }
            showBackend(args[0]);
          },
  });
  return *c;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Text with nothing but blanks has no first character to keep, and the length below would make
  // no sense. For "  a b\n", b is 2 and the last kept index 4, so 3 characters remain: "a b".
  if (b == std::string_view::npos) return std::string();
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// Set by gendocs around its run of `help flags`, and read by that command to choose the Markdown
// layout and leave the output alone.
bool GeneratingDocs = false;

// Names of the flags made from backend options: filled by AddBackendFlags and used by the template
// function backendFlags to split the global flags into two groups.
std::set<std::string>& backendFlagNames() {
  static auto* names = new std::set<std::string>();
  return *names;
}

// Null means no filter. The pointer belongs to the holder and is invalid once another pattern is
// stored.
const re2::RE2* flagsFilterRegexp() { return FilterRegexp().get(); }

const std::string& usageTemplate() {
  // Go template syntax. Line breaks outside the braces are printed, so each section opens with its
  // `{{if}}` at the end of the line before: a section that is switched off then leaves no blank
  // lines behind.
  static const auto* t = new std::string(R"(Usage:{{if .Runnable}}
  {{.UseLine}}{{end}}{{if .HasAvailableSubCommands}}
  {{.CommandPath}} [command]{{end}}{{if gt (len .Aliases) 0}}

Aliases:
  {{.NameAndAliases}}{{end}}{{if .HasExample}}

Examples:
{{.Example}}{{end}}{{if and (showCommands .) .HasAvailableSubCommands}}

Available Commands:{{range .Commands}}{{if (or .IsAvailableCommand (eq .Name "help"))}}
  {{rpad .Name .NamePadding }} {{.Short}}{{end}}{{end}}{{end}}{{if and (showLocalFlags .) .HasAvailableLocalFlags}}

Flags:
{{.LocalFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{if and (showGlobalFlags .) .HasAvailableInheritedFlags}}

Global Flags:
{{(backendFlags . false).FlagUsages | trimTrailingWhitespaces}}

Backend Flags:
{{(backendFlags . true).FlagUsages | trimTrailingWhitespaces}}{{end}}{{if .HasHelpSubCommands}}

Additional help topics:{{range .Commands}}{{if .IsAdditionalHelpTopicCommand}}
  {{rpad .CommandPath .CommandPathPadding}} {{.Short}}{{end}}{{end}}{{end}}

Use "zorvex [command] --help" for more information about a command.
Use "zorvex help flags" for to see the global flags.
Use "zorvex help backends" for a list of supported services.
)");
  return *t;
}

const std::string& globalFlagsDocTemplate() {
  // The literal date text is what gendocs searches for to put in its stamp, so the two must change
  // together. Both flag lists pass through the `flags` filter as well.
  static const auto* t = new std::string(R"(---
title: "Global Flags"
description: "Zorvex Global Flags"
date: "YYYY-MM-DD"
---

# Global Flags

This describes the global flags available to every zorvex command
split into two groups, non backend and backend flags.

## Non Backend Flags

These flags are available for every command.

```
{{(backendFlags . false).FlagUsages | trimTrailingWhitespaces}}
```

## Backend Flags

These flags are available for every command. They control the backends
and may be set in the config file.

```
{{(backendFlags . true).FlagUsages | trimTrailingWhitespaces}}
```
)");
  return *t;
}

void addHelpCommands(command::Command& root) {
  // The functions are registered before the template that calls them is set.
  AddTemplateFuncs();
  root.SetUsageTemplate(usageTemplate());
  command::Command& help = HelpCommand();
  // Copies the texts as they are now, so the root's Short and Long must be filled in before this
  // call.
  help.Short = root.Short;
  help.Long = root.Long;
  help.AddCommand({&FlagsHelpCommand(), &BackendsHelpCommand(), &BackendHelpCommand()});
  root.SetHelpCommand(&help);
  root.AddCommand(&help);
}

// Turns the options of the registered backends into global flags. Backends have to be registered
// before this, and the program's own flags should be too, since the flag that is added first keeps
// a contested name.
void AddBackendFlags() {
  std::set<std::string>& names = backendFlagNames();
  names.clear();
  flags::FlagSet& global = flags::CommandLine();
  for (fs::RegInfo* info : fs::BackendRegistry()) {
    std::set<std::string> done;
    for (fs::Option& opt : info->Options) {
      // An option name may occur more than once in a backend's list; the first one makes the flag
      // and the rest are skipped without a message. A clash with any other flag is logged below.
      if (!done.insert(opt.Name).second) continue;
      const std::string name = opt.FlagName(info->Prefix);
      if (global.Lookup(name) != nullptr) {
        fs::Errorf(nullptr, "Not adding duplicate flag --%s", name);
        continue;
      }
      std::string help = Trim(opt.Help);
      // Usage lists get just the first line of the help: "Size of chunk.\n\nMore text" becomes
      // "Size of chunk.".
      if (size_t nl = help.find('\n'); nl != std::string::npos) help = Trim(help.substr(0, nl));
      // A one-letter form another flag already has is left off; the long name still works.
      std::string shorthand = opt.ShortOpt;
      if (!shorthand.empty() && global.CheckAdd(name, shorthand)) shorthand.clear();
      // The flag refers to the registry's own option, so the loop has to bind opt by reference; a
      // copy would be gone after the iteration.
      flags::Flag* flag = global.VarPF(flags::Ref(&opt), name, shorthand, help);
      if (flag == nullptr) {
        fs::Errorf(nullptr, "Not adding duplicate flag --%s", name);
        continue;
      }
      // Lets a bool flag stand without a value: `--name` means `--name=true`. It must come before
      // Secret is set, which reads NoOptDefVal to exempt such switches from the masking by name.
      if (std::holds_alternative<bool>(opt.Default)) flag->NoOptDefVal = "true";
      // Passwords, credentials the backend marks secret, and values named like client secrets and
      // tokens, are masked in logs.
      flag->Secret = opt.IsPassword || opt.IsSecret || (flag->NoOptDefVal.empty() && envflags::IsSecretFlagName(name));
      // Hide is a set of bits, so this one is tested by itself and the others are ignored.
      if ((opt.Hide & fs::OptionHideCommandLine) != 0) flag->Hidden = true;
      // Reached just for flags that were really added, so a name lost to another flag is not
      // counted as a backend flag.
      names.insert(name);
    }
  }
}

}  // namespace zorvex::cmd
