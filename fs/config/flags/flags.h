#pragma once
// Registering command-line flags that take their default from the environment.
//
// Each registration function registers one flag in a flag set (the functions without a set use
// the process-wide set of global flags, flags::CommandLine(), and return a variable owned by it)
// and then applies setDefaultFromEnv to the flag's name: when the variable named by OptionToEnv
// exists (even empty), its text is parsed by the flag as if typed on the command line and becomes
// the default shown in help. The flag is not marked as given, so a value on the command line
// still wins. Order of precedence: command line, environment variable, registered default.
//
// Failures end the process with exit status 1 after one line through the standard line logger:
//   "Couldn't find flag %q"                            the flag is not in the set
//   "Invalid value for environment variable %q: %v"    the flag cannot parse the variable's text
// and, for a programming mistake, the set's refusal ("... flag redefined: NAME", or a shorthand
// that is already taken).
//
// Thread-safety: start-up only, on one thread (the environment and the flag sets are not locked).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/env.h"
#include "lib/flags/flag_set.h"

namespace zorvex::envflags {

// The environment variable names live in fs/env.h, where the settings map uses them too.
using fs::ConfigToEnv;
using fs::OptionToEnv;

// Whether a flag holds a secret (its name contains "pass", "secret" or "token"): the environment
// value of such a flag is never logged nor shown as its default in help. The registration
// functions below also mark such a flag Secret unless it is a switch (a flag given without a
// value, such as a boolean), so the logged command line masks its value.
bool IsSecretFlagName(std::string_view name);

// Gives the flag `name` of the set its default from the environment (see above).
void setDefaultFromEnv(flags::FlagSet* fs, std::string_view name);

// Arguments: the set, the variable that receives the value, the long name, a one-letter shorthand
// (may be empty), the default, the usage text. Each returns the registered flag.
std::string* StringP(std::string_view name, std::string_view shorthand, std::string_view value,
                     std::string_view usage);
flags::Flag* StringVarP(flags::FlagSet* fs, std::string* p, std::string_view name, std::string_view shorthand,
                        std::string_view value, std::string_view usage);
bool* BoolP(std::string_view name, std::string_view shorthand, bool value, std::string_view usage);
flags::Flag* BoolVarP(flags::FlagSet* fs, bool* p, std::string_view name, std::string_view shorthand, bool value,
                      std::string_view usage);
int* IntP(std::string_view name, std::string_view shorthand, int value, std::string_view usage);
flags::Flag* IntVarP(flags::FlagSet* fs, int* p, std::string_view name, std::string_view shorthand, int value,
                     std::string_view usage);
flags::Flag* IntVar64P(flags::FlagSet* fs, int64_t* p, std::string_view name, std::string_view shorthand,
                       int64_t value, std::string_view usage);
flags::Flag* Uint32VarP(flags::FlagSet* fs, uint32_t* p, std::string_view name, std::string_view shorthand,
                        uint32_t value, std::string_view usage);
flags::Flag* Float64VarP(flags::FlagSet* fs, double* p, std::string_view name, std::string_view shorthand,
                         double value, std::string_view usage);
std::chrono::nanoseconds* DurationP(std::string_view name, std::string_view shorthand, std::chrono::nanoseconds value,
                                    std::string_view usage);
flags::Flag* DurationVarP(flags::FlagSet* fs, std::chrono::nanoseconds* p, std::string_view name,
                          std::string_view shorthand, std::chrono::nanoseconds value, std::string_view usage);
// Any value (SizeSuffix, LogLevel, BwTimetable, DumpFlags ...): its current content is the default.
flags::Flag* FVarP(flags::FlagSet* fs, std::unique_ptr<flags::Value> value, std::string_view name,
                   std::string_view shorthand, std::string_view usage);
template <flags::ValueLike T>
flags::Flag* FVarP(flags::FlagSet* fs, T* value, std::string_view name, std::string_view shorthand,
                   std::string_view usage) {
  return FVarP(fs, flags::Ref(value), name, shorthand, usage);
}
// One element per use of the flag; the first use on the command line replaces the default list.
flags::Flag* StringArrayVarP(flags::FlagSet* fs, std::vector<std::string>* p, std::string_view name,
                             std::string_view shorthand, std::vector<std::string> value, std::string_view usage);
// Counts uses ("-v", "-vv"); starts at 0.
flags::Flag* CountVarP(flags::FlagSet* fs, int* p, std::string_view name, std::string_view shorthand,
                       std::string_view usage);

}  // namespace zorvex::envflags
