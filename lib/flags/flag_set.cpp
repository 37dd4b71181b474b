/*
 * Keeps a registry of command-line flags, fills their variables from an argument list and formats
 * the help text. Registration goes through CheckAdd, VarPF and AddFlag, which store one Flag under
 * its name, its shorthand letter and its place in the order. Parse then walks the arguments and
 * hands each flag to ParseLong or ParseShort; both end in SetFlag, as does Set, so conversion
 * errors, the Changed mark and deprecation notices are handled in one place. Flags must be
 * registered before Parse, since an unknown name is an error. Sets can share Flag objects, so a
 * value set through one set shows in the other.
 */
#include "lib/flags/flag_set.h"

#include <unistd.h>

#include <algorithm>

#include "lib/gofmt/gofmt.h"

namespace zorvex::flags {
namespace {

// Goes on after a short write with what is left; a failed or zero-length write ends it and the
// rest of the text is dropped without a report.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether a flag's default is the zero of its type, which help leaves out.
bool DefaultIsZero(const Flag& f) {
  // The test compares the default's text, not its value, so each type needs the spellings its zero
  // can have: a duration counts as zero both as "0" and as "0s".
  const std::string type = f.Value->Type();
  const std::string& d = f.DefValue;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "int" || type == "int8" || type == "int16" || type == "int32" || type == "int64" || type == "uint" ||
      type == "uint8" || type == "uint16" || type == "uint32" || type == "uint64" || type == "count" ||
      type == "float32" || type == "float64") {
    return d == "0";
  }
  if (type == "string") return d.empty();
  if (type == "stringArray" || type == "stringSlice" || type == "intSlice") return d == "[]";
  // Types without a rule above: any of the usual spellings of nothing counts as zero.
  return d == "false" || d == "<nil>" || d.empty() || d == "0";
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

}  // namespace

// The error object is made on the first call and never freed, so it stays usable while static
// objects are destroyed at exit. Each call returns a copy of that same object.
Error ErrHelp() {
  static const Error* e = new Error(errors::New("help requested"));
  return *e;
}

// Made on first use and never destroyed, so code that registers or reads flags during static
// initialization or exit always finds it alive.
FlagSet& CommandLine() {
  static FlagSet* set = new FlagSet("zorvex");
  return *set;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Tells whether a flag could be added, changing nothing. The typed functions below call it before
// they touch the caller's variable, so a refused registration has no side effects.
Error FlagSet::CheckAdd(std::string_view name, std::string_view shorthand) const {
  if (by_name_.contains(name)) return Errorf("%s flag redefined: %s", name_, name);
  // The size is in bytes, so a single non-ASCII letter in UTF-8 is refused here too; the shorthand
  // index is keyed by one char.
  if (shorthand.size() > 1) return Errorf("%q shorthand is more than one ASCII character", shorthand);
  if (shorthand.size() == 1) {
    auto it = by_shorthand_.find(shorthand[0]);
    if (it != by_shorthand_.end()) {
      return Errorf("unable to redefine %s shorthand in %q flagset: it's already used for %q flag",
                    gofmt::QuoteRune(static_cast<unsigned char>(shorthand[0])), name_, it->second->Name);
    }
  }
  return Error();
}

// On a conflict the set stays as it was and the flag is destroyed with the parameter.
Error FlagSet::AddFlag(std::unique_ptr<Flag> flag) {
  ZX_RETURN_IF_ERROR(CheckAdd(flag->Name, flag->Shorthand));
  // Taken before the move below empties the pointer; the Flag itself does not move, so the order
  // and both indexes can keep this address.
  Flag* f = flag.get();
  owned_.push_back(std::move(flag));
  order_.push_back(f);
  by_name_.emplace(f->Name, f);
  if (!f->Shorthand.empty()) by_shorthand_.emplace(f->Shorthand[0], f);
  return Error();
}

// Adds the other set's flags without copying or owning them. The other set must therefore outlive
// this one if it owns them, and setting a flag through either set changes both.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (Flag* f : other.order_) Share(f);
}

// A name already present wins silently, unlike AddFlag, which reports it. That also makes adding
// the same set twice harmless.
void FlagSet::Share(Flag* f) {
  if (by_name_.contains(f->Name)) return;
  order_.push_back(f);
  by_name_.emplace(f->Name, f);
  if (!f->Shorthand.empty()) by_shorthand_.emplace(f->Shorthand[0], f);  // keeps an existing one
}

// Returns null when the name or shorthand is taken, and the value object is then destroyed.
Flag* FlagSet::VarPF(std::unique_ptr<flags::Value> value, std::string_view name, std::string_view shorthand,
                     std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::string(name);
  f->Shorthand = std::string(shorthand);
  f->Usage = std::string(usage);
  // The default shown in help is whatever the value holds now, so the variable must have its
  // default before this call. It also has to be read before the value is moved into the flag.
  f->DefValue = value->String();
  f->Value = std::move(value);
  Flag* raw = f.get();
  if (AddFlag(std::move(f))) return nullptr;
  return raw;
}

Flag* FlagSet::StringVarP(std::string* p, std::string_view name, std::string_view shorthand, std::string_view value,
                          std::string_view usage) {
  // Checked before the assignment so that a refused flag leaves the caller's variable alone. VarPF
  // checks the same names again, which cannot fail after this.
  if (CheckAdd(name, shorthand)) return nullptr;
  p->assign(value);
  return VarPF(std::make_unique<StringValue>(p), name, shorthand, usage);
}

Flag* FlagSet::BoolVarP(bool* p, std::string_view name, std::string_view shorthand, bool value,
                        std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = value;
  Flag* f = VarPF(std::make_unique<BoolValue>(p), name, shorthand, usage);
  // Lets the flag stand without a value. The parsers then never take the next argument for it: in
  // "--x false" the flag is true and "false" becomes a positional argument; only "--x=false"
  // passes the value. The pointer is not null here because CheckAdd has passed.
  f->NoOptDefVal = "true";
  return f;
}

Flag* FlagSet::IntVarP(int* p, std::string_view name, std::string_view shorthand, int value,
                       std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = value;
  return VarPF(std::make_unique<IntValue>(p), name, shorthand, usage);
}

Flag* FlagSet::Int64VarP(int64_t* p, std::string_view name, std::string_view shorthand, int64_t value,
                         std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = value;
  return VarPF(std::make_unique<Int64Value>(p), name, shorthand, usage);
}

Flag* FlagSet::Uint32VarP(uint32_t* p, std::string_view name, std::string_view shorthand, uint32_t value,
                          std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = value;
  return VarPF(std::make_unique<Uint32Value>(p), name, shorthand, usage);
}

Flag* FlagSet::Float64VarP(double* p, std::string_view name, std::string_view shorthand, double value,
                           std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = value;
  return VarPF(std::make_unique<Float64Value>(p), name, shorthand, usage);
}

Flag* FlagSet::DurationVarP(std::chrono::nanoseconds* p, std::string_view name, std::string_view shorthand,
                            std::chrono::nanoseconds value, std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = value;
  return VarPF(std::make_unique<DurationValue>(p), name, shorthand, usage);
}

Flag* FlagSet::StringArrayVarP(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                               std::vector<std::string> value, std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = std::move(value);
  return VarPF(std::make_unique<StringArrayValue>(p), name, shorthand, usage);
}

// Takes no default: the count starts at 0.
Flag* FlagSet::CountVarP(int* p, std::string_view name, std::string_view shorthand, std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  *p = 0;
  Flag* f = VarPF(std::make_unique<CountValue>(p), name, shorthand, usage);
  // Each bare use hands "+1" to the value, so "-vvv" sets the flag three times.
  f->NoOptDefVal = "+1";
  return f;
}

std::string* FlagSet::StringP(std::string_view name, std::string_view shorthand, std::string_view value,
                              std::string_view usage) {
  // Checked before a variable is made, so a refused flag leaves none behind; the result of
  // StringVarP can be ignored for the same reason.
  if (CheckAdd(name, shorthand)) return nullptr;
  std::string* p = NewVariable(std::string());
  StringVarP(p, name, shorthand, value, usage);
  return p;
}

bool* FlagSet::BoolP(std::string_view name, std::string_view shorthand, bool value, std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  bool* p = NewVariable(false);
  BoolVarP(p, name, shorthand, value, usage);
  return p;
}

int* FlagSet::IntP(std::string_view name, std::string_view shorthand, int value, std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  int* p = NewVariable(0);
  IntVarP(p, name, shorthand, value, usage);
  return p;
}

std::chrono::nanoseconds* FlagSet::DurationP(std::string_view name, std::string_view shorthand,
                                             std::chrono::nanoseconds value, std::string_view usage) {
  if (CheckAdd(name, shorthand)) return nullptr;
  auto* p = NewVariable(std::chrono::nanoseconds(0));
  DurationVarP(p, name, shorthand, value, usage);
  return p;
}

// Expects the name without dashes and matches it exactly; null when there is none.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  if (shorthand.size() != 1) return nullptr;
  auto it = by_shorthand_.find(shorthand[0]);
  return it == by_shorthand_.end() ? nullptr : it->second;
}

// Goes to the configured output if there is one, else to standard error. A failed write is
// ignored, so a notice never makes parsing fail.
void FlagSet::Notice(std::string_view text) const {
  if (out_) {
    io::WriteString(*out_, text).Ignore();
  } else {
    WriteStderr(text);
  }
}

// The one place where a flag takes a value. If the conversion fails, Changed stays as it was and
// no deprecation notice is given.
Error FlagSet::SetFlag(Flag* flag, std::string_view value) {
  if (Error err = flag->Value->Set(value)) {
    // The message names both forms, such as "-o, --output", but leaves out a deprecated shorthand
    // so as not to advertise it.
    std::string shown = !flag->Shorthand.empty() && flag->ShorthandDeprecated.empty()
                            ? gofmt::Sprintf("-%s, --%s", flag->Shorthand, flag->Name)
                            : "--" + flag->Name;
    return errors::WithCause(gofmt::Sprintf("invalid argument %q for %q flag: %v", value, shown, err), err);
  }
  // Marks that the flag was given, even when the value equals the default.
  flag->Changed = true;
  if (!flag->Deprecated.empty()) Notice(gofmt::Sprintf("Flag --%s has been deprecated, %s\n", flag->Name, flag->Deprecated));
  return Error();
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("no such flag -%v", name);
  return SetFlag(f, value);
}

// False for an unknown name as well as for a flag not given.
bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->Changed;
}

Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("flag %q does not exist", name);
  f->Hidden = true;
  return Error();
}

// The flag goes on working but disappears from help, and SetFlag prints the message each time it
// is set.
Error FlagSet::MarkDeprecated(std::string_view name, std::string_view message) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("flag %q does not exist", name);
  // An empty message is refused because SetFlag takes an empty Deprecated to mean the flag is not
  // deprecated.
  if (message.empty()) return Errorf("deprecated message for flag %q must be set", name);
  f->Deprecated = std::string(message);
  f->Hidden = true;
  return Error();
}

// Only the letter is affected: it still parses, with a notice from ParseShort, while help shows
// just the long name.
Error FlagSet::MarkShorthandDeprecated(std::string_view name, std::string_view message) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("flag %q does not exist", name);
  if (message.empty()) return Errorf("deprecated message for flag %q must be set", name);
  f->ShorthandDeprecated = std::string(message);
  return Error();
}

Error FlagSet::SetAnnotation(std::string_view name, std::string_view key, std::vector<std::string> values) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("no such flag -%v", name);
  f->Annotations[std::string(key)] = std::move(values);
  return Error();
}

// Sorts a copy, so registration order is kept. The visitors loop over this copy too, so a callback
// may add flags; those are not visited in that run.
std::vector<Flag*> FlagSet::Ordered() const {
  std::vector<Flag*> v = order_;
  if (sort_flags_) std::stable_sort(v.begin(), v.end(), [](Flag* a, Flag* b) { return a->Name < b->Name; });
  return v;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : Ordered()) fn(*f);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : Ordered()) {
    if (f->Changed) fn(*f);
  }
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(order_.begin(), order_.end(), [](Flag* f) { return !f->Hidden; });
}

// ---- Parsing ----

Error FlagSet::ParseLong(const std::vector<std::string>& args, size_t* i) {
  // Parse has already moved the index past this argument, so the flag is one back and args[*i] is
  // a possible value.
  const std::string& s = args[*i - 1];
  std::string_view name = std::string_view(s).substr(2);
  // Refuses forms such as "---x" and "--=x"; a bare "--" is handled by Parse and does not get
  // here.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s);
  std::string_view value;
  bool has_value = false;
  // Splits at the first equals sign: "--a=b=c" gives name "a" and value "b=c". With "--a=" the
  // value is empty but present, so the next argument is not consumed.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* flag = Lookup(name);
  if (!flag) {
    // Reached only when no flag has this name, so a registered help flag takes precedence.
    if (name == "help") return ErrHelp();
    return Errorf("unknown flag: --%s", name);
  }
  if (!has_value) {
    if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;
    } else if (*i < args.size()) {
      // Taken whatever it looks like: in "--out --x", the value of out is "--x" and no flag x is
      // parsed.
      value = args[(*i)++];
    } else {
      return Errorf("flag needs an argument: %s", s);
    }
  }
  return SetFlag(flag, value);
}

// Walks a group of letters until one takes the remainder as its value. If v needs no value and n
// does, "-vn5" sets v to its implied value and then n to "5".
Error FlagSet::ParseShort(const std::vector<std::string>& args, size_t* i) {
  const std::string& s = args[*i - 1];
  std::string_view shorthands = std::string_view(s).substr(1);
  while (!shorthands.empty()) {
    char c = shorthands[0];
    auto it = by_shorthand_.find(c);
    if (it == by_shorthand_.end()) {
      if (c == 'h') return ErrHelp();
      return Errorf("unknown shorthand flag: %s in -%s", gofmt::QuoteRune(static_cast<unsigned char>(c)), shorthands);
    }
    Flag* flag = it->second;
    std::string_view value;
    std::string_view rest = shorthands.substr(1);
    // Needs at least one character after the equals sign. This comes before the implied value, so
    // "-x=false" works for a bool flag.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);  // -x=value
      rest = {};
    } else if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;  // -x, and the next letters are flags too
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);  // -xvalue
      rest = {};
    } else if (*i < args.size()) {
      value = args[(*i)++];  // -x value
    } else {
      return Errorf("flag needs an argument: %s in -%s", gofmt::QuoteRune(static_cast<unsigned char>(c)), shorthands);
    }
    // Comes before the value is set, so the notice appears even when the value is then refused.
    if (!flag->ShorthandDeprecated.empty()) {
      Notice(gofmt::Sprintf("Flag shorthand -%s has been deprecated, %s\n", flag->Shorthand, flag->ShorthandDeprecated));
    }
    // A failure here leaves the earlier letters of the group set.
    ZX_RETURN_IF_ERROR(SetFlag(flag, value));
    shorthands = rest;
  }
  return Error();
}

// Resets the positional arguments but not flag values or Changed marks, so a second call builds on
// the first. It stops at the first error, keeping what was parsed before it.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_.clear();
  args_len_at_dash_ = -1;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // An empty argument and a lone "-" are positional, not flags.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      // Without interspersed flags the first positional argument ends flag parsing. What follows
      // is copied as it is, including any "--", so args_len_at_dash_ stays -1.
      if (!interspersed_) {
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Error();
      }
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Records how many positional arguments came before the "--", which is itself dropped: "a
        // -- b c" gives 1 and the arguments a, b, c.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return Error();
      }
      ZX_RETURN_IF_ERROR(ParseLong(args, &i));
    } else {
      ZX_RETURN_IF_ERROR(ParseShort(args, &i));
    }
  }
  return Error();
}

// ---- Help ----

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  // A word in backquotes names the flag's argument and loses its quotes in the text: usage "write
  // to `file` now" gives "file" and "write to file now".
  const std::string& usage = flag.Usage;
  size_t start = usage.find('`');
  if (start != std::string::npos) {
    size_t end = usage.find('`', start + 1);
    if (end != std::string::npos) {
      std::string name = usage.substr(start + 1, end - start - 1);
      std::string rest = usage.substr(0, start) + name + usage.substr(end + 1);
      return {name, rest};
    }
  }
  // With no pair of backquotes the type name serves, shortened for some types, and the usage stays
  // unchanged. A bool gets no name, since it normally takes no argument.
  std::string name = flag.Value->Type();
  if (name == "bool") {
    name.clear();
  } else if (name == "float64") {
    name = "float";
  } else if (name == "int64") {
    name = "int";
  } else if (name == "uint64") {
    name = "uint";
  } else if (name == "stringSlice") {
    name = "strings";
  } else if (name == "intSlice") {
    name = "ints";
  }
  return {name, usage};
}

// Builds all lines first, because the column where the descriptions start depends on the widest
// left part.
std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  size_t max_left = 0;
  for (Flag* flag : Ordered()) {
    if (flag->Hidden) continue;
    Line line;
    if (!flag->Shorthand.empty() && flag->ShorthandDeprecated.empty()) {
      line.left = "  -" + flag->Shorthand + ", --" + flag->Name;
    } else {
      // Six spaces stand in for a shorthand part such as "  -x, ", so the long names line up.
      line.left = "      --" + flag->Name;
    }
    auto [varname, usage] = UnquoteUsage(*flag);
    if (!varname.empty()) line.left += " " + varname;
    // Brackets show the value a bare flag stands for; the usual "true" of a bool and "+1" of a
    // count are left out.
    if (!flag->NoOptDefVal.empty()) {
      const std::string type = flag->Value->Type();
      if (type == "string") {
        line.left += "[=\"" + flag->NoOptDefVal + "\"]";
      } else if (type == "bool") {
        if (flag->NoOptDefVal != "true") line.left += "[=" + flag->NoOptDefVal + "]";
      } else if (type == "count") {
        if (flag->NoOptDefVal != "+1") line.left += "[=" + flag->NoOptDefVal + "]";
      } else {
        line.left += "[=" + flag->NoOptDefVal + "]";
      }
    }
    max_left = std::max(max_left, line.left.size());
    line.right = usage;
    if (!DefaultIsZero(*flag)) {
      if (flag->Value->Type() == "string") {
        line.right += " (default " + gofmt::Quote(flag->DefValue) + ")";
      } else {
        line.right += " (default " + flag->DefValue + ")";
      }
    }
    if (!flag->Deprecated.empty()) line.right += " (DEPRECATED: " + flag->Deprecated + ")";
    lines.push_back(std::move(line));
  }
  std::string out;
  // Wider than every left part, so the padding below cannot go negative. With a widest left part
  // of 20 the column is 23, and a left part of 12 gets 11 spaces.
  const size_t column = max_left + 3;
  for (const Line& line : lines) {
    out += line.left;
    out += Repeat(' ', column - line.left.size());
    std::string_view right = line.right;
    // Indents each further line of a multi-line usage to the same column.
    for (size_t nl; (nl = right.find('\n')) != std::string_view::npos;) {
      out += right.substr(0, nl + 1);
      out += Repeat(' ', column);
      right.remove_prefix(nl + 1);
    }
    out += right;
    out += '\n';
  }
  return out;
}

}  // namespace zorvex::flags
