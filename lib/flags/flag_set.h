#pragma once
// POSIX-style command-line flags.
//
// A `FlagSet` holds named flags and parses argument lists:
//   --name=value   --name value   -x value   -xvalue   -x=value
//   --name and -x alone for flags with a `NoOptDefVal` (bools mean "true", counts "+1")
//   -abc           several one-letter flags at once (all but the last must take no value)
//   -vv            a count given twice
//   --             ends the flags; everything after it is an argument
// Flags and arguments may be interspersed; "-" alone is an argument.
//
// Errors of Parse (returned; nothing is printed):
//   unknown flag: --name
//   unknown shorthand flag: 'x' in -xyz
//   flag needs an argument: --name            flag needs an argument: 'x' in -x
//   invalid argument "v" for "-x, --name" flag: <the value's error>
//   bad flag syntax: ---name
// and ErrHelp when --help or -h is given but no such flag is defined.
//
// A set owns the flags registered in it. `AddFlagSet` shares another set's flags without owning
// them (the command tree builds its views that way): the owning set must outlive the sharing one.
// `CommandLine()` is the process-wide set of global flags, made on first use and never destroyed.
//
// Thread-safety: none; flags are registered and parsed during start-up on one thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/flags/value.h"
#include "lib/io/io.h"

namespace zorvex::flags {

struct Flag {
  std::string Name;       // long name, without dashes
  std::string Shorthand;  // one ASCII character, or empty
  std::string Usage;      // help text; a word in back quotes names the value in help
  std::unique_ptr<flags::Value> Value;
  std::string DefValue;   // the default as text, shown in help
  bool Changed = false;   // set on the command line (or through FlagSet::Set)
  std::string NoOptDefVal;  // the text the flag means when given without a value
  std::string Deprecated;   // when set, using the flag prints a notice; the flag is hidden
  std::string ShorthandDeprecated;
  bool Hidden = false;      // left out of help
  bool Secret = false;      // the value is a secret (a password, a token): logs show it masked
  std::map<std::string, std::vector<std::string>> Annotations;  // for completion generators
};

// "help requested": --help or -h given to a set that does not define them.
Error ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name = "");
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // ---- Registration ----

  // Why a flag of this name and shorthand would be refused, or no error:
  //   "<set> flag redefined: <name>"
  //   "unable to redefine 'x' shorthand in \"<set>\" flagset: it's already used for \"<other>\" flag"
  //   "\"xy\" shorthand is more than one ASCII character"
  Error CheckAdd(std::string_view name, std::string_view shorthand) const;
  // Takes ownership of the flag; refuses it (see CheckAdd) and changes nothing on error.
  Error AddFlag(std::unique_ptr<Flag> flag);
  // Shares every flag of other whose name is not here yet (in other's registration order). A
  // shared flag whose shorthand is taken here stays reachable by its long name only.
  void AddFlagSet(const FlagSet& other);
  // Shares one flag (not owned) unless its name is here already.
  void Share(Flag* flag);

  // Registers a flag bound to value, with DefValue = value's current text. Each returns the new
  // flag, or nullptr when CheckAdd refuses it. The typed forms first store the default into *p.
  Flag* VarPF(std::unique_ptr<flags::Value> value, std::string_view name, std::string_view shorthand,
              std::string_view usage);
  template <ValueLike T>
  Flag* VarPF(T* value, std::string_view name, std::string_view shorthand, std::string_view usage) {
    return VarPF(Ref(value), name, shorthand, usage);
  }
  Flag* StringVarP(std::string* p, std::string_view name, std::string_view shorthand, std::string_view value,
                   std::string_view usage);
  // NoOptDefVal "true".
  Flag* BoolVarP(bool* p, std::string_view name, std::string_view shorthand, bool value, std::string_view usage);
  Flag* IntVarP(int* p, std::string_view name, std::string_view shorthand, int value, std::string_view usage);
  Flag* Int64VarP(int64_t* p, std::string_view name, std::string_view shorthand, int64_t value,
                  std::string_view usage);
  Flag* Uint32VarP(uint32_t* p, std::string_view name, std::string_view shorthand, uint32_t value,
                   std::string_view usage);
  Flag* Float64VarP(double* p, std::string_view name, std::string_view shorthand, double value,
                    std::string_view usage);
  Flag* DurationVarP(std::chrono::nanoseconds* p, std::string_view name, std::string_view shorthand,
                     std::chrono::nanoseconds value, std::string_view usage);
  Flag* StringArrayVarP(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                        std::vector<std::string> value, std::string_view usage);
  // Starts at 0; NoOptDefVal "+1".
  Flag* CountVarP(int* p, std::string_view name, std::string_view shorthand, std::string_view usage);

  // The same with a variable owned by the set (it lives as long as the set); nullptr when refused.
  std::string* StringP(std::string_view name, std::string_view shorthand, std::string_view value,
                       std::string_view usage);
  bool* BoolP(std::string_view name, std::string_view shorthand, bool value, std::string_view usage);
  int* IntP(std::string_view name, std::string_view shorthand, int value, std::string_view usage);
  std::chrono::nanoseconds* DurationP(std::string_view name, std::string_view shorthand,
                                      std::chrono::nanoseconds value, std::string_view usage);
  // A variable owned by the set, for values registered with VarPF.
  template <class T>
  T* NewVariable(T initial) {
    auto p = std::make_shared<T>(std::move(initial));
    T* raw = p.get();
    storage_.push_back(std::move(p));
    return raw;
  }

  // ---- Lookup and changes ----

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  // Sets the flag as if given on the command line (marks it Changed, prints the deprecation
  // notice). Errors: "no such flag -<name>", or the "invalid argument" error above.
  Error Set(std::string_view name, std::string_view value);
  // Whether the flag exists and was set on the command line.
  bool Changed(std::string_view name) const;
  // Each errors with "flag %q does not exist" for an unknown name. MarkDeprecated also hides.
  Error MarkHidden(std::string_view name);
  Error MarkDeprecated(std::string_view name, std::string_view message);
  Error MarkShorthandDeprecated(std::string_view name, std::string_view message);
  Error SetAnnotation(std::string_view name, std::string_view key, std::vector<std::string> values);

  // Every flag, sorted by name (or in registration order with SetSortFlags(false)).
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  // The changed flags, in the same order.
  void Visit(const std::function<void(Flag&)>& fn) const;
  bool HasFlags() const { return !order_.empty(); }
  // Whether any flag is not hidden.
  bool HasAvailableFlags() const;
  void SetSortFlags(bool sort) { sort_flags_ = sort; }
  bool SortFlags() const { return sort_flags_; }

  // ---- Parsing ----

  // false: the first argument that is not a flag ends the flags.
  void SetInterspersed(bool interspersed) { interspersed_ = interspersed; }
  // Where deprecation notices go; nullptr (the default) is standard error. Not owned.
  void SetOutput(io::Writer* out) { out_ = out; }
  // Parses args (without the program name); the arguments left are in Args(). Stops at the first
  // error, with the flags before it already set.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  // How many arguments came before "--", or -1 when there was none.
  int ArgsLenAtDash() const { return args_len_at_dash_; }

  // ---- Help ----

  // One line per visible flag, in VisitAll order:
  //   "  -x, --name type   usage (default 3)" or "      --name type   usage"
  // with the usage texts aligned three blanks after the longest left part. The type word comes
  // from the back-quoted word of the usage, else from Type() ("bool" shows none, "float64"
  // "float", "int64" "int"). A NoOptDefVal other than the usual one is shown as [=v]. The
  // default is left out when it is the zero of the type ("false", "0", "0s", "", "[]"); a string
  // default is quoted. Continuation lines of a usage text are indented to its column.
  std::string FlagUsages() const;

 private:
  std::vector<Flag*> Ordered() const;
  Error SetFlag(Flag* flag, std::string_view value);
  // Parse the flag args[*i - 1], taking its value from args[*i] when it needs one.
  Error ParseLong(const std::vector<std::string>& args, size_t* i);
  Error ParseShort(const std::vector<std::string>& args, size_t* i);
  void Notice(std::string_view text) const;

  std::string name_;
  std::vector<std::unique_ptr<Flag>> owned_;
  std::vector<Flag*> order_;
  std::map<std::string, Flag*, std::less<>> by_name_;
  std::map<char, Flag*> by_shorthand_;
  std::vector<std::shared_ptr<void>> storage_;
  bool sort_flags_ = true;
  bool interspersed_ = true;
  bool parsed_ = false;
  io::Writer* out_ = nullptr;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
};

// The process-wide set of global flags (named "zorvex"), made on first use, never destroyed.
FlagSet& CommandLine();

// The text of the value a flag shows in help: its back-quoted word, else the type's word.
// Returns {word, usage with the back quotes removed}.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace zorvex::flags
