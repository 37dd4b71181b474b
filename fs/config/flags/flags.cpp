/*
 * Adds options to a flag set and lets an environment variable, its name made from the option's by
 * OptionToEnv, replace the default. Each registering function checks the name with MustAdd, calls
 * the matching method of the set and passes the flag to Finish, which marks secret values and
 * applies the variable. Functions that take no set use the shared command-line one, create the
 * option's variable through it and return the pointer. Refused names and unusable environment
 * values end the program during registration.
 */
#include "fs/config/flags/flags.h"

#include <cstdlib>

#include "fs/log.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::envflags {
namespace {

// A name or shorthand the set would refuse is a mistake in the program: say so at start-up.
void MustAdd(flags::FlagSet* fs, std::string_view name, std::string_view shorthand) {
  if (Error err = fs->CheckAdd(name, shorthand)) stdlog::Fatalf("%v", err);
}

// Called once the flag is in the set, since setDefaultFromEnv looks it up there by name and ends
// the program if it is missing.
flags::Flag* Finish(flags::FlagSet* fs, std::string_view name, flags::Flag* f) {
  // A switch ("--ask-password") holds no secret; a value under such a name does.
  if (f != nullptr && f->NoOptDefVal.empty() && IsSecretFlagName(name)) f->Secret = true;
  setDefaultFromEnv(fs, name);
  return f;
}

}  // namespace


bool IsSecretFlagName(std::string_view name) {
  // A case-sensitive search anywhere in the name: "ask-password" matches because of "pass", while
  // "Token" does not match.
  for (std::string_view word : {"pass", "secret", "token"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

void setDefaultFromEnv(flags::FlagSet* fs, std::string_view name) {
  const std::string key = OptionToEnv(name);
  const char* found = std::getenv(key.c_str());
  // Only an unset variable is skipped; one set to an empty text is passed to Set like any other
  // value.
  if (found == nullptr) return;
  flags::Flag* flag = fs->Lookup(name);
  if (flag == nullptr) stdlog::Fatalf("Couldn't find flag %q", name);
  const std::string value(found);
  // The flag itself parses the text, and a value it refuses stops the program here instead of
  // silently leaving the built-in default.
  if (Error err = flag->Value->Set(value)) stdlog::Fatalf("Invalid value for environment variable %q: %v", key, err);
  // Goes by the name alone, unlike Finish, so the value of a switch such as "ask-password" is kept
  // out of the log too.
  if (IsSecretFlagName(name)) {
    // A password or token from the environment is neither logged nor shown as the default in help.
    fs::Debugf(nullptr, "Set default for %q from %q", name, key);
    flag->DefValue.clear();
  } else {
    // Logs the raw text and, in brackets, the flag's own reading of it.
    fs::Debugf(nullptr, "Set default for %q from %q to %q (%v)", name, key, value, flag->Value->String());
    flag->DefValue = value;
  }
  flag->Value->KeepAsDefault();
}

std::string* StringP(std::string_view name, std::string_view shorthand, std::string_view value,
                     std::string_view usage) {
  flags::FlagSet* fs = &flags::CommandLine();
  MustAdd(fs, name, shorthand);
  // MustAdd has already run, so a refused name stops the program before the variable is made.
  // StringVarP checks again because it can also be called on its own.
  std::string* p = fs->NewVariable(std::string());
  StringVarP(fs, p, name, shorthand, value, usage);
  return p;
}

flags::Flag* StringVarP(flags::FlagSet* fs, std::string* p, std::string_view name, std::string_view shorthand,
                        std::string_view value, std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->StringVarP(p, name, shorthand, value, usage));
}

bool* BoolP(std::string_view name, std::string_view shorthand, bool value, std::string_view usage) {
  flags::FlagSet* fs = &flags::CommandLine();
  MustAdd(fs, name, shorthand);
  bool* p = fs->NewVariable(false);
  BoolVarP(fs, p, name, shorthand, value, usage);
  return p;
}

flags::Flag* BoolVarP(flags::FlagSet* fs, bool* p, std::string_view name, std::string_view shorthand, bool value,
                      std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->BoolVarP(p, name, shorthand, value, usage));
}

int* IntP(std::string_view name, std::string_view shorthand, int value, std::string_view usage) {
  flags::FlagSet* fs = &flags::CommandLine();
  MustAdd(fs, name, shorthand);
  int* p = fs->NewVariable(0);
  IntVarP(fs, p, name, shorthand, value, usage);
  return p;
}

flags::Flag* IntVarP(flags::FlagSet* fs, int* p, std::string_view name, std::string_view shorthand, int value,
                     std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->IntVarP(p, name, shorthand, value, usage));
}

flags::Flag* IntVar64P(flags::FlagSet* fs, int64_t* p, std::string_view name, std::string_view shorthand,
                       int64_t value, std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->Int64VarP(p, name, shorthand, value, usage));
}

flags::Flag* Uint32VarP(flags::FlagSet* fs, uint32_t* p, std::string_view name, std::string_view shorthand,
                        uint32_t value, std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->Uint32VarP(p, name, shorthand, value, usage));
}

flags::Flag* Float64VarP(flags::FlagSet* fs, double* p, std::string_view name, std::string_view shorthand,
                         double value, std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->Float64VarP(p, name, shorthand, value, usage));
}

std::chrono::nanoseconds* DurationP(std::string_view name, std::string_view shorthand, std::chrono::nanoseconds value,
                                    std::string_view usage) {
  flags::FlagSet* fs = &flags::CommandLine();
  MustAdd(fs, name, shorthand);
  auto* p = fs->NewVariable(std::chrono::nanoseconds(0));
  DurationVarP(fs, p, name, shorthand, value, usage);
  return p;
}

flags::Flag* DurationVarP(flags::FlagSet* fs, std::chrono::nanoseconds* p, std::string_view name,
                          std::string_view shorthand, std::chrono::nanoseconds value, std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->DurationVarP(p, name, shorthand, value, usage));
}

flags::Flag* FVarP(flags::FlagSet* fs, std::unique_ptr<flags::Value> value, std::string_view name,
                   std::string_view shorthand, std::string_view usage) {
  // The check comes before value is moved into the call below; after that this function no longer
  // owns it.
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->VarPF(std::move(value), name, shorthand, usage));
}

flags::Flag* StringArrayVarP(flags::FlagSet* fs, std::vector<std::string>* p, std::string_view name,
                             std::string_view shorthand, std::vector<std::string> value, std::string_view usage) {
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->StringArrayVarP(p, name, shorthand, std::move(value), usage));
}

flags::Flag* CountVarP(flags::FlagSet* fs, int* p, std::string_view name, std::string_view shorthand,
                       std::string_view usage) {
  // No default is taken as an argument here, but an environment variable can still set one through
  // Finish.
  MustAdd(fs, name, shorthand);
  return Finish(fs, name, fs->CountVarP(p, name, shorthand, usage));
}

}  // namespace zorvex::envflags
