/*
 * Builds a tree of commands, picks one from the argument list and runs it, and renders its help
 * through templates. ExecuteC works from the root: Find walks down the tree one word at a time,
 * and ExecuteFound then parses flags, checks the arguments and calls the hooks on the command it
 * reached. The merged flag sets that parsing and help text rely on are rebuilt from the command's
 * own sets and its ancestors', so a returned view reflects its latest rebuild. Templates see
 * commands and flag sets through two small wrapper objects that look fields up by name.
 * Initialisers and template functions sit in one process-wide store shared by the whole tree.
 */
#include "lib/command/command.h"
#include "lib/strings/strings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace zorvex::command {
namespace {

struct Globals {
  std::vector<std::function<void()>> initializers;
  TemplateFuncs funcs;
};

// Created on first use, so registrations made from static initialisers find it ready whatever
// order those run in. It is never deleted, which keeps it usable while other statics are being
// destroyed.
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

// Edit distance with insertions, deletions and substitutions costing 1 each, kept in a single row
// instead of a full table. For "ls" against "lsd" the row starts as 0 1 2 3, becomes 1 0 1 2 after
// "l" and 2 1 0 1 after "s", so the result is 1. Swapped neighbours count as two edits.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      // Until it is overwritten, row[j] still belongs to the previous row, while row[j - 1]
      // already belongs to the current one. The old value is saved because the next column needs
      // it as its diagonal.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// ---- Template objects ----

class FlagSetObject : public TemplateObject {
 public:
  // `owned` may be null: the wrapper then merely borrows `set`, which has to outlive it. Reads go
  // through set_ in both cases, and owned_ exists to keep a shared set alive.
  FlagSetObject(std::shared_ptr<flags::FlagSet> owned, flags::FlagSet* set) : owned_(std::move(owned)), set_(set) {}
  Result<TemplateValue> Field(std::string_view name) const override {
    if (name == "FlagUsages") return TemplateValue::String(set_->FlagUsages());
    if (name == "HasFlags") return TemplateValue::Bool(set_->HasFlags());
    if (name == "HasAvailableFlags") return TemplateValue::Bool(set_->HasAvailableFlags());
    if (name == "Name") return TemplateValue::String(set_->Name());
    return Errorf("can't evaluate field %s in type %s", name, TypeName());
  }
  std::string TypeName() const override { return "*FlagSet"; }
  flags::FlagSet* set() const { return set_; }

 private:
  std::shared_ptr<flags::FlagSet> owned_;
  flags::FlagSet* set_;
};

// A snapshot of a view, so a template keeps what it asked for even when the view is rebuilt.
TemplateValue Snapshot(const flags::FlagSet& view) {
  // The copy lives in a shared_ptr that the template value takes over, so it lasts as long as some
  // value refers to it.
  auto copy = std::make_shared<flags::FlagSet>(view.Name());
  copy->SetSortFlags(view.SortFlags());
  copy->AddFlagSet(view);
  return FlagSetValue(std::move(copy));
}

// Holds a bare pointer, so the command must outlive each template value made from it.
class CommandObject : public TemplateObject {
 public:
  explicit CommandObject(Command* cmd) : cmd_(cmd) {}
  Result<TemplateValue> Field(std::string_view name) const override;
  std::string TypeName() const override { return "*Command"; }
  Command* cmd() const { return cmd_; }

 private:
  Command* cmd_;
};

using CommandField = std::function<TemplateValue(Command&)>;

// Maps the field names used in templates to functions that compute the value at the moment of
// access. A new template field needs an entry here. The transparent comparator std::less<> lets
// Field search with a string_view without building a string first. Flag set fields go through
// Snapshot because the views they read are overwritten by later calls.
const std::map<std::string, CommandField, std::less<>>& CommandFields() {
  using V = TemplateValue;
  static const auto* fields = new std::map<std::string, CommandField, std::less<>>{
      {"Name", [](Command& c) { return V::String(c.Name()); }},
      {"Use", [](Command& c) { return V::String(c.Use); }},
      {"Short", [](Command& c) { return V::String(c.Short); }},
      {"Long", [](Command& c) { return V::String(c.Long); }},
      {"Example", [](Command& c) { return V::String(c.Example); }},
      {"Aliases",
       [](Command& c) {
         std::vector<V> v;
         for (const auto& a : c.Aliases) v.push_back(V::String(a));
         return V::List(std::move(v));
       }},
      {"NameAndAliases", [](Command& c) { return V::String(c.NameAndAliases()); }},
      {"CommandPath", [](Command& c) { return V::String(c.CommandPath()); }},
      {"UseLine", [](Command& c) { return V::String(c.UseLine()); }},
      {"CalledAs", [](Command& c) { return V::String(c.CalledAs()); }},
      {"Runnable", [](Command& c) { return V::Bool(c.Runnable()); }},
      {"Hidden", [](Command& c) { return V::Bool(c.Hidden); }},
      {"Deprecated", [](Command& c) { return V::String(c.Deprecated); }},
      {"HasParent", [](Command& c) { return V::Bool(c.HasParent()); }},
      {"Parent", [](Command& c) { return c.Parent() ? CommandValue(c.Parent()) : V(); }},
      {"Root", [](Command& c) { return CommandValue(c.Root()); }},
      {"HasSubCommands", [](Command& c) { return V::Bool(c.HasSubCommands()); }},
      {"HasAvailableSubCommands", [](Command& c) { return V::Bool(c.HasAvailableSubCommands()); }},
      {"HasHelpSubCommands", [](Command& c) { return V::Bool(c.HasHelpSubCommands()); }},
      {"Commands",
       [](Command& c) {
         std::vector<V> v;
         for (Command* sub : c.Commands()) v.push_back(CommandValue(sub));
         return V::List(std::move(v));
       }},
      {"IsAvailableCommand", [](Command& c) { return V::Bool(c.IsAvailableCommand()); }},
      {"IsAdditionalHelpTopicCommand", [](Command& c) { return V::Bool(c.IsAdditionalHelpTopicCommand()); }},
      {"NamePadding", [](Command& c) { return V::Int(c.NamePadding()); }},
      {"CommandPathPadding", [](Command& c) { return V::Int(c.CommandPathPadding()); }},
      {"HasExample", [](Command& c) { return V::Bool(c.HasExample()); }},
      {"HasAvailableFlags", [](Command& c) { return V::Bool(c.HasAvailableFlags()); }},
      {"HasAvailableLocalFlags", [](Command& c) { return V::Bool(c.HasAvailableLocalFlags()); }},
      {"HasAvailableInheritedFlags", [](Command& c) { return V::Bool(c.HasAvailableInheritedFlags()); }},
      {"LocalFlags", [](Command& c) { return Snapshot(c.LocalFlags()); }},
      {"NonInheritedFlags", [](Command& c) { return Snapshot(c.LocalFlags()); }},
      {"InheritedFlags", [](Command& c) { return Snapshot(c.InheritedFlags()); }},
      {"Flags", [](Command& c) { return Snapshot(c.AllFlags()); }},
      {"PersistentFlags", [](Command& c) { return Snapshot(*c.PersistentFlags()); }},
      {"UsageString", [](Command& c) { return V::String(c.UsageString()); }},
  };
  return *fields;
}

// An unknown name is an error that ends the rendering, whereas a known field with nothing to show,
// such as Parent at the root, gives an empty value.
Result<TemplateValue> CommandObject::Field(std::string_view name) const {
  auto it = CommandFields().find(name);
  if (it == CommandFields().end()) return Errorf("can't evaluate field %s in type %s", name, TypeName());
  return it->second(*cmd_);
}

}  // namespace

// ---- Argument checks ----

PositionalArgs NoArgs() {
  return [](Command& cmd, const std::vector<std::string>& args) -> Error {
    if (!args.empty()) return Errorf("unknown command %q for %q", args[0], cmd.CommandPath());
    return Error();
  };
}

// Not equivalent to leaving Args unset: Find refuses an unknown word at a root with subcommands
// only when Args is empty, so setting this check lets such words through to the run function.
PositionalArgs ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) { return Error(); };
}

PositionalArgs MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() < static_cast<size_t>(n)) return Errorf("requires at least %d arg(s), only received %d", n, args.size());
    return Error();
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() > static_cast<size_t>(n)) return Errorf("accepts at most %d arg(s), received %d", n, args.size());
    return Error();
  };
}

PositionalArgs ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() != static_cast<size_t>(n)) return Errorf("accepts %d arg(s), received %d", n, args.size());
    return Error();
  };
}

// Both bounds are inclusive: RangeArgs(1, 2) accepts one or two arguments and refuses none or
// three.
PositionalArgs RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() < static_cast<size_t>(min) || args.size() > static_cast<size_t>(max)) {
      return Errorf("accepts between %d and %d arg(s), received %d", min, max, args.size());
    }
    return Error();
  };
}

// ---- Command ----

Command::Command() = default;
Command::Command(CommandInfo info) : CommandInfo(std::move(info)) {}
// Destruction does not unlink the command from its parent or its children, so a command has to
// outlive the tree that still points to it.
Command::~Command() = default;

void Command::AddCommand(Command* cmd) {
  if (cmd == nullptr || cmd == this) return;
  // Adding the same command twice is harmless, which InitDefaultHelpCmd depends on because it runs
  // at each execution.
  if (std::find(commands_.begin(), commands_.end(), cmd) != commands_.end()) return;
  cmd->parent_ = this;
  commands_.push_back(cmd);
}

void Command::AddCommand(std::initializer_list<Command*> cmds) {
  for (Command* c : cmds) AddCommand(c);
}

// A null or unrelated command is not found in the list and changes nothing.
void Command::RemoveCommand(Command* cmd) {
  auto it = std::find(commands_.begin(), commands_.end(), cmd);
  if (it == commands_.end()) return;
  commands_.erase(it);
  cmd->parent_ = nullptr;
  // Forgetting the help command lets the next InitDefaultHelpCmd create a default one again,
  // rather than putting the removed one back.
  if (help_command_ == cmd) help_command_ = nullptr;
}

std::vector<Command*> Command::Commands() const {
  // Sorts a copy, so commands_ keeps the order of addition that FindNext searches in. The stable
  // sort leaves commands with equal names in that order too.
  std::vector<Command*> v = commands_;
  std::stable_sort(v.begin(), v.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return v;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  // A command given through SetHelpCommand is kept, and then just the AddCommand below takes
  // effect.
  if (!help_command_) {
    default_help_ = std::make_unique<Command>(CommandInfo{
        .Use = "help [command]",
        .Short = "Help about any command",
        .Long = "Help provides help for any command in the application.\nSimply type " + Name() +
                " help [path to command] for full details.",
        .Run =
            [](Command& c, const std::vector<std::string>& args) {
              // Resolves the words with the same walk as a real execution. No words yield the
              // root's own help. A word left over below the root is not an error, so "help copy
              // extra" shows the help of "copy".
              FindResult found = c.Root()->Find(args);
              if (!found.cmd || found.err) {
                c.Printf("Unknown help topic %q\n", Join(args, " "));
                c.Root()->Usage().Ignore();
                return;
              }
              found.cmd->Help().Ignore();
            },
    });
    help_command_ = default_help_.get();
  }
  AddCommand(help_command_);
}

void Command::InitDefaultHelpFlag() {
  // Looks in the merged view, so a "help" flag inherited from an ancestor also prevents a second
  // one.
  flags::FlagSet& all = AllFlags();
  if (all.Lookup("help")) return;
  std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
  // When "h" is already taken as a shorthand the flag is added with its long name alone. It goes
  // into flags_, so it shows up in views built after this point, not in `all`.
  flags_.BoolP("help", all.ShorthandLookup("h") ? "" : "h", false, usage);
}

std::string Command::Name() const {
  // Without a space find returns npos and substr then yields the whole string: "copy source dest"
  // gives "copy", and "version" stays "version".
  size_t sp = Use.find(' ');
  return Use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  // Ancestors contribute their names, while this command contributes its full Use text: "copy
  // source dest" below "app" becomes "app copy source dest [flags]". A Use that already contains
  // "[flags]" does not get a second one.
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  if (DisableFlagsInUseLine) return line;
  if (HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::NameAndAliases() const {
  std::vector<std::string> v{Name()};
  v.insert(v.end(), Aliases.begin(), Aliases.end());
  return Join(v, ", ");
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(Aliases.begin(), Aliases.end(), name) != Aliases.end();
}

bool Command::IsAvailableCommand() const {
  if (!Deprecated.empty() || Hidden) return false;
  // The help command would otherwise make any parent look as if it had available subcommands. The
  // usage template lists it through a separate test on the name "help".
  if (parent_ && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

// A non-runnable command without children counts as a help topic, since the loop has nothing to
// object to. One runnable, hidden or deprecated command anywhere below makes the answer false.
bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !Deprecated.empty() || Hidden) return false;
  for (const Command* sub : commands_) {
    if (!sub->IsAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(), [](const Command* c) { return c->IsAvailableCommand(); });
}

bool Command::HasHelpSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const Command* c) { return c->IsAdditionalHelpTopicCommand(); });
}

// Starts from this command's own name, so the result is never shorter than it. With listed
// siblings "copy" and "config" both return 6, which lines up the descriptions in the usage text.
int Command::NamePadding() const {
  size_t n = Name().size();
  if (parent_) {
    for (const Command* c : parent_->commands_) {
      // "help" is tested by name because IsAvailableCommand rejects the help command although the
      // listing shows it.
      if (c->IsAvailableCommand() || c->Name() == "help") n = std::max(n, c->Name().size());
    }
  }
  return static_cast<int>(n);
}

int Command::CommandPathPadding() const {
  size_t n = CommandPath().size();
  if (parent_) {
    for (const Command* c : parent_->commands_) {
      if (c->IsAdditionalHelpTopicCommand()) n = std::max(n, c->CommandPath().size());
    }
  }
  return static_cast<int>(n);
}

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  const size_t distance = SuggestionsMinimumDistance <= 0 ? 2 : static_cast<size_t>(SuggestionsMinimumDistance);
  const std::string t = strings::ToLowerASCII(typed);
  std::vector<std::string> out;
  for (const Command* c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    const std::string name = strings::ToLowerASCII(c->Name());
    // The prefix test catches short beginnings that the distance would miss: "con" is three edits
    // away from "config", over the default limit of 2, yet is still suggested. An empty word is a
    // prefix of each name and so matches every available subcommand.
    bool close = Levenshtein(t, name) <= distance || name.starts_with(t);
    if (!close) {
      close = std::any_of(c->SuggestFor.begin(), c->SuggestFor.end(), [&](const std::string& s) { return strings::ToLowerASCII(s) == t; });
    }
    if (close) out.push_back(c->Name());
  }
  return out;
}

std::string Command::FindSuggestions(std::string_view typed) const {
  if (DisableSuggestions) return "";
  std::vector<std::string> s = SuggestionsFor(typed);
  if (s.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& name : s) out += "\t" + name + "\n";
  return out;
}

// ---- Flags ----

flags::FlagSet& Command::LocalFlags() const {
  // Assigns into the member instead of creating a new set, which keeps the address stable but also
  // means that a reference from an earlier call now shows the rebuilt content.
  local_view_ = flags::FlagSet(Name());
  local_view_.SetSortFlags(flags_.SortFlags());
  local_view_.AddFlagSet(flags_);
  local_view_.AddFlagSet(persistent_);
  if (!parent_) local_view_.AddFlagSet(flags::CommandLine());
  return local_view_;
}

flags::FlagSet& Command::InheritedFlags() const {
  // This rebuilds the local view as a side effect, and AllFlags counts on that.
  const flags::FlagSet& local = LocalFlags();
  inherited_view_ = flags::FlagSet(Name());
  inherited_view_.SetSortFlags(flags_.SortFlags());
  auto share = [&](const flags::FlagSet& set) {
    set.VisitAll([&](flags::Flag& f) {
      // Shadowing is decided by name against the local view, so a local flag hides an ancestor's
      // flag of the same name.
      if (!local.Lookup(f.Name)) inherited_view_.Share(&f);
    });
  };
  // Starts at the parent, which leaves the view empty for the root. The global flags come in when
  // the walk reaches the root, after the persistent flags of the nearer ancestors.
  for (const Command* p = parent_; p; p = p->parent_) {
    share(p->persistent_);
    if (!p->parent_) share(flags::CommandLine());
  }
  return inherited_view_;
}

flags::FlagSet& Command::AllFlags() const {
  const flags::FlagSet& inherited = InheritedFlags();  // rebuilds the local view too
  all_view_ = flags::FlagSet(Name());
  all_view_.SetSortFlags(flags_.SortFlags());
  // Reads the member directly because InheritedFlags has just refreshed it; calling LocalFlags
  // again would rebuild it for nothing.
  all_view_.AddFlagSet(local_view_);
  all_view_.AddFlagSet(inherited);
  return all_view_;
}

Error Command::ParseFlags(const std::vector<std::string>& args) {
  flags::FlagSet& all = AllFlags();
  all.SetOutput(&ErrOrStderr());
  Error err = all.Parse(args);
  // The leftovers are copied out, even after a failed parse, because the next AllFlags call
  // replaces the view that holds them.
  flag_args_ = all.Args();
  args_len_at_dash_ = all.ArgsLenAtDash();
  return err;
}

Error Command::ValidateArgs(const std::vector<std::string>& args) {
  if (!Args) return Error();
  return Args(*this, args);
}

// ---- Output ----

io::Writer& Command::OutOrStdout() const {
  // The nearest writer set on the command or an ancestor wins, and the process stream is the last
  // resort.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return Stdout();
}

io::Writer& Command::OutOrStderr() const {
  // Searches out_, not err_; just the final fallback differs from OutOrStdout. Redirecting with
  // SetErr alone therefore does not move what Print writes.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return Stderr();
}

io::Writer& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return Stderr();
}

void Command::Print(std::string_view text) const { io::WriteString(OutOrStderr(), text).Ignore(); }
void Command::PrintErr(std::string_view text) const { io::WriteString(ErrOrStderr(), text).Ignore(); }

// ---- Help ----

std::string Command::UsageTemplate() const {
  // An empty string counts as "not set", so setting an empty template brings back the inherited
  // one instead of silencing the output.
  for (const Command* c = this; c; c = c->parent_) {
    if (!c->usage_template_.empty()) return c->usage_template_;
  }
  return DefaultUsageTemplate();
}

std::string Command::HelpTemplate() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (!c->help_template_.empty()) return c->help_template_;
  }
  return DefaultHelpTemplate();
}

// The text is rendered completely into a string before anything is written, so a parse or
// execution error leaves no partial output in `w`.
Error Command::Render(io::Writer& w, const std::string& text) {
  ZX_ASSIGN_OR_RETURN(Template t, Template::Parse(Name(), text));
  ZX_ASSIGN_OR_RETURN(std::string out, t.Execute(CommandValue(this), TemplateFuncTable()));
  return io::WriteString(w, out);
}

Error Command::Usage() {
  // Has to come before the rendering so that the flag listing includes --help even for a command
  // that was never executed.
  InitDefaultHelpFlag();
  for (const Command* c = this; c; c = c->parent_) {
    // The function may belong to an ancestor, but it receives the command whose usage was asked
    // for.
    if (c->usage_func_) return c->usage_func_(*this);
  }
  return Render(OutOrStderr(), UsageTemplate());
}

Error Command::Help() {
  InitDefaultHelpFlag();
  for (const Command* c = this; c; c = c->parent_) {
    if (c->help_func_) return c->help_func_(*this, {});
  }
  return Render(OutOrStdout(), HelpTemplate());
}

// Captures the output by pointing both writers at a local buffer for the duration of Usage. Since
// the writer lookup starts at this command, its own pointers win over those of the ancestors. Both
// are redirected so that a custom usage function writing to the error stream is captured too, and
// both must be restored before `buf` goes out of scope.
std::string Command::UsageString() {
  io::Writer* saved_out = out_;
  io::Writer* saved_err = err_;
  io::StringWriter buf;
  out_ = err_ = &buf;
  Error err = Usage();
  out_ = saved_out;
  err_ = saved_err;
  if (err) return err.Message();
  return buf.str();
}

// ---- Execution ----

Command* Command::FindNext(std::string_view word) const {
  // The match is exact and case-sensitive, and among commands sharing a name or alias the one
  // added first wins.
  for (Command* c : commands_) {
    if (c->Name() == word || c->HasAlias(word)) return c;
  }
  return nullptr;
}

// Skips flags together with their values, using the flags this command accepts. When "--config"
// needs a value, {"--config", "f", "copy"} yields 2 and not 1. An unknown flag is taken to have no
// value, so the argument after it is looked at as a word.
int Command::FirstWord(const std::vector<std::string>& args) {
  const flags::FlagSet& fs = AllFlags();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s == "--") return -1;
    if (s.size() > 2 && s[0] == '-' && s[1] == '-') {
      if (s.find('=') != std::string::npos) continue;
      const flags::Flag* f = fs.Lookup(std::string_view(s).substr(2));
      // An empty NoOptDefVal marks a flag that cannot stand without a value, so the value is the
      // next argument.
      if (f && f->NoOptDefVal.empty()) i++;  // its value
      continue;
    }
    if (s.size() > 1 && s[0] == '-') {
      // Walks through combined shorthands. If "v" needs no value and "P" does, "-vP" followed by
      // "4" skips the "4", while in "-P4" the value is part of the same argument and nothing more
      // is skipped. An unknown letter or a following "=" ends the walk.
      for (size_t j = 1; j < s.size(); j++) {
        const flags::Flag* f = fs.ShorthandLookup(std::string_view(s).substr(j, 1));
        if (!f || (j + 1 < s.size() && s[j + 1] == '=')) break;
        if (f->NoOptDefVal.empty()) {
          if (j + 1 == s.size()) i++;  // "-x value"; otherwise the rest is the value
          break;
        }
      }
      continue;
    }
    if (s.empty() || s == "-") continue;
    return static_cast<int>(i);
  }
  return -1;
}

// Goes one level down per matched word and removes that word from `rest`. With "config" and
// "create" nested, {"config", "create", "name"} ends at "create" with {"name"}. Flags met on the
// way stay in `rest` for the final command to parse, but whether they take a value is judged by
// the command reached so far.
FindResult Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  for (;;) {
    int i = c->FirstWord(rest);
    if (i < 0) break;
    Command* next = c->FindNext(rest[static_cast<size_t>(i)]);
    if (!next) break;
    next->called_as_ = rest[static_cast<size_t>(i)];
    rest.erase(rest.begin() + i);
    c = next;
  }
  FindResult r{c, rest, Error()};
  // The error is reported next to a valid r.cmd, which the caller needs for its messages. Below
  // the root a leftover word is left for the Args check to judge.
  if (!c->Args && c->HasSubCommands() && !c->HasParent()) {
    int i = c->FirstWord(rest);
    if (i >= 0) {
      const std::string& word = rest[static_cast<size_t>(i)];
      r.err = Errorf("unknown command %q for %q%s", word, c->CommandPath(), c->FindSuggestions(word));
    }
  }
  return r;
}

void Command::ClearCalledAs() {
  called_as_.clear();
  for (Command* c : commands_) c->ClearCalledAs();
}

ExecuteResult Command::ExecuteC() {
  // Starting from a subcommand restarts at the root, and the arguments used are the ones set on
  // the root.
  if (parent_) return Root()->ExecuteC();
  // The help command must be in the tree before Find, or "help" would be an unknown word. Names
  // recorded by an earlier execution are also cleared first, since Find records new ones.
  InitDefaultHelpCmd();
  ClearCalledAs();
  FindResult found = Find(args_);
  Command* cmd = found.cmd;
  if (found.err) {
    if (!cmd->SilenceErrors && !SilenceErrors) {
      cmd->PrintErr("Error: " + found.err.Message() + "\n");
      cmd->PrintErrf("Run '%v --help' for usage.\n", cmd->CommandPath());
    }
    return {cmd, found.err};
  }
  // Find records a word for each command it steps into, so an empty value here means that the root
  // itself was selected.
  if (cmd->called_as_.empty()) cmd->called_as_ = cmd->Name();
  Error err = cmd->ExecuteFound(found.args);
  // A request for help is not a failure: the result becomes that of Help, which is no error unless
  // the help cannot be written. A RunE that returns ErrHelp gets the same treatment.
  if (err == flags::ErrHelp()) return {cmd, cmd->Help()};
  if (err) {
    // `this` is the root at this point, so silencing works from either the found command or the
    // root.
    if (!cmd->SilenceErrors && !SilenceErrors) cmd->PrintErr("Error: " + err.Message() + "\n");
    if (!cmd->SilenceUsage && !SilenceUsage) cmd->Print(cmd->UsageString() + "\n");
  }
  return {cmd, err};
}

Error Command::ExecuteFound(const std::vector<std::string>& a) {
  if (!Deprecated.empty()) Printf("Command %q is deprecated, %s\n", Name(), Deprecated);
  // Must precede ParseFlags, which would otherwise meet --help as an undefined flag.
  InitDefaultHelpFlag();
  std::vector<std::string> args = a;
  if (!DisableFlagParsing) {
    ZX_RETURN_IF_ERROR(ParseFlags(a));
    const flags::Flag* help = AllFlags().Lookup("help");
    // The type is checked because a command may define its own "help" flag of another kind, which
    // then does not trigger the help text.
    if (help && help->Value->Type() == "bool" && help->Value->String() == "true") return flags::ErrHelp();
    args = flag_args_;
  }
  // Comes before the initialisers, so a command that merely groups others shows its help without
  // running them. It also guarantees that Run is set whenever RunE is empty further down.
  if (!Runnable()) return flags::ErrHelp();
  for (const auto& init : G().initializers) init();
  ZX_RETURN_IF_ERROR(ValidateArgs(args));
  // Stops at the first command that has such a hook, so a hook on a subcommand replaces its
  // ancestors' instead of adding to them. On one command the E form takes precedence. The hook
  // receives the command being run, not the one that defines it.
  for (Command* p = this; p; p = p->parent_) {
    if (p->PersistentPreRunE) {
      ZX_RETURN_IF_ERROR(p->PersistentPreRunE(*this, args));
      break;
    }
    if (p->PersistentPreRun) {
      p->PersistentPreRun(*this, args);
      break;
    }
  }
  if (PreRunE) {
    ZX_RETURN_IF_ERROR(PreRunE(*this, args));
  } else if (PreRun) {
    PreRun(*this, args);
  }
  if (RunE) {
    ZX_RETURN_IF_ERROR(RunE(*this, args));
  } else {
    Run(*this, args);
  }
  if (PostRunE) {
    ZX_RETURN_IF_ERROR(PostRunE(*this, args));
  } else if (PostRun) {
    PostRun(*this, args);
  }
  // Reached only when the earlier steps returned no error, so a failing RunE skips the post-run
  // hooks. The choice of hook follows the same nearest-first rule as before the run.
  for (Command* p = this; p; p = p->parent_) {
    if (p->PersistentPostRunE) return p->PersistentPostRunE(*this, args);
    if (p->PersistentPostRun) {
      p->PersistentPostRun(*this, args);
      break;
    }
  }
  return Error();
}

// ---- Process-wide pieces ----

void OnInitialize(std::function<void()> fn) { G().initializers.push_back(std::move(fn)); }

void AddTemplateFunc(std::string name, TemplateFunc fn) { G().funcs[std::move(name)] = std::move(fn); }

const TemplateFuncs& TemplateFuncTable() { return G().funcs; }

const std::string& DefaultUsageTemplate() {
  // Each optional section opens its condition at the end of the preceding line, so the line breaks
  // belong to the section and an omitted one leaves no blank lines behind. Keep that layout when
  // adding sections.
  static const std::string* t = new std::string(
      R"(Usage:{{if .Runnable}}
  {{.UseLine}}{{end}}{{if .HasAvailableSubCommands}}
  {{.CommandPath}} [command]{{end}}{{if gt (len .Aliases) 0}}

Aliases:
  {{.NameAndAliases}}{{end}}{{if .HasExample}}

Examples:
{{.Example}}{{end}}{{if .HasAvailableSubCommands}}

Available Commands:{{range .Commands}}{{if (or .IsAvailableCommand (eq .Name "help"))}}
  {{rpad .Name .NamePadding }} {{.Short}}{{end}}{{end}}{{end}}{{if .HasAvailableLocalFlags}}

Flags:
{{.LocalFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{if .HasAvailableInheritedFlags}}

Global Flags:
{{.InheritedFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{if .HasHelpSubCommands}}

Additional help topics:{{range .Commands}}{{if .IsAdditionalHelpTopicCommand}}
  {{rpad .CommandPath .CommandPathPadding}} {{.Short}}{{end}}{{end}}{{end}}{{if .HasAvailableSubCommands}}

Use "{{.CommandPath}} [command] --help" for more information about a command.{{end}}
)");
  return *t;
}

const std::string& DefaultHelpTemplate() {
  // Prints the usage just for commands that can run or have subcommands; a pure help topic shows
  // its text alone.
  static const std::string* t = new std::string(
      "{{with (or .Long .Short)}}{{. | trimTrailingWhitespaces}}\n\n{{end}}"
      "{{if or .Runnable .HasSubCommands}}{{.UsageString}}{{end}}");
  return *t;
}

io::Writer& Stdout() {
  // Allocated once and never destroyed, so output still works from code that runs during program
  // exit.
  static io::FdWriter* w = new io::FdWriter(1);
  return *w;
}

io::Writer& Stderr() {
  static io::FdWriter* w = new io::FdWriter(2);
  return *w;
}

TemplateValue CommandValue(Command* cmd) {
  if (!cmd) return TemplateValue();
  return TemplateValue::Object(std::make_shared<CommandObject>(cmd));
}

Command* AsCommand(const TemplateValue& v) {
  // The cast yields null for a value that wraps some other kind of object, which is how a command
  // is told apart from a flag set.
  const auto* o = dynamic_cast<const CommandObject*>(v.object());
  return o ? o->cmd() : nullptr;
}

TemplateValue FlagSetValue(std::shared_ptr<flags::FlagSet> set) {
  // Taken before the shared pointer is moved from, because `set` no longer gives access to the
  // object afterwards.
  flags::FlagSet* raw = set.get();
  if (!raw) return TemplateValue();
  return TemplateValue::Object(std::make_shared<FlagSetObject>(std::move(set), raw));
}

TemplateValue FlagSetValue(flags::FlagSet* set) {
  if (!set) return TemplateValue();
  // The null owner marks the set as borrowed.
  return TemplateValue::Object(std::make_shared<FlagSetObject>(nullptr, set));
}

// The pointer does not extend the set's life: for a shared set, keep the value around while using
// it.
flags::FlagSet* AsFlagSet(const TemplateValue& v) {
  const auto* o = dynamic_cast<const FlagSetObject*>(v.object());
  return o ? o->set() : nullptr;
}

}  // namespace zorvex::command
