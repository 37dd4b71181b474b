#pragma once
// The backend registry and the descriptions of backend options.
//
// Each backend registers one `RegInfo` at start-up (explicitly, from the program's list of
// backends): its name, a one-line description, a flag prefix, its constructor, an optional
// interactive configuration step, and its option table. Remote strings are resolved through the
// registry (fs/resolve.h), the command line makes one flag per option (the `Option` itself is the
// flag's value), the help pages and the remote-control API describe backends from it.
//
//   fs::Register({
//       .Name = "s3",
//       .Description = "Amazon S3 Compliant Storage Provider",
//       .NewFs = NewFs,
//       .Options = {
//           {.Name = "chunk_size", .Help = "Chunk size to use for uploading.",
//            .Default = fs::SizeSuffix(5 * fs::mebi), .Advanced = true},
//           {.Name = "region", .Help = "Region to connect to.",
//            .Examples = {{.Value = "us-east-1", .Help = "The default endpoint"}}},
//       }});
//
// Ownership: the registry owns every registered record for the life of the process (records are
// never moved or destroyed, so pointers to them and to their options stay valid).
// Thread-safety: Register runs during start-up. Find, MustFind and BackendRegistry may be called
// from any thread. Option values (`Value`) are written while the command line is parsed, before
// any remote is made, and only read afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/config/configmap/configmap.h"
#include "fs/option_value.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::fs {

// Where an option is hidden: a set of bits.
using OptionVisibility = uint8_t;
inline constexpr OptionVisibility OptionHideCommandLine = 1;   // flag registered but hidden from help
inline constexpr OptionVisibility OptionHideConfigurator = 2;  // the configuration editor never asks
inline constexpr OptionVisibility OptionHideBoth = OptionHideCommandLine | OptionHideConfigurator;

// A suggested value of an option.
struct OptionExample {
  std::string Value;     // the suggested value
  std::string Help;      // what it means
  std::string Provider;  // provider filter, as for Option
};

// Suggested values, in the order given.
struct OptionExamples : std::vector<OptionExample> {
  using std::vector<OptionExample>::vector;
  int Len() const { return static_cast<int>(size()); }
  // Example i before example j: its Help is smaller in byte order.
  bool Less(int i, int j) const { return (*this)[i].Help < (*this)[j].Help; }
  void Swap(int i, int j) { std::swap((*this)[i], (*this)[j]); }
  // Sorts by Help (not by Value); examples with equal Help keep their order.
  void Sort();
};

// What the JSON of an option shows in place of a credential's value.
inline constexpr const char* kMaskedValue = "***";

// One option of a backend. Its key names the setting in a remote's configuration section and the
// field of the backend's options record; its flag is --PREFIX-KEY (underscores as dashes) and its
// environment variable ZORVEX_PREFIX_KEY.
//
// An Option is a command-line flag value (String, Set, Type): bind it with flags::Ref(&option); the
// flag stores into Value.
struct Option {
  std::string Name;                  // the key: lower case, "_" between words ("chunk_size")
  std::string Help;                  // help text; its first line is the flag's usage text
  std::string Provider;              // which providers of a multi-provider backend it applies to; empty: all
  OptionValue Default;               // the default; its kind is the option's kind (the empty text when not given)
  std::optional<OptionValue> Value;  // set on the command line; absent when not set
  OptionExamples Examples;
  std::string ShortOpt;  // a one-letter flag shorthand, usually empty
  OptionVisibility Hide = 0;
  bool Required = false;    // the configuration editor insists on a value
  bool IsPassword = false;  // the value is a password, stored obscured
  // The value is a credential (an account key, a token, a client secret, a signed URL): stored as
  // it is, but masked wherever it would be shown (logged command lines, help defaults, dumps).
  // IsPassword implies it.
  bool IsSecret = false;
  bool NoPrefix = false;    // the flag name has no backend prefix
  bool Advanced = false;    // asked only when editing advanced settings; listed apart in help

  // Value when present, else Default.
  const OptionValue& GetValue() const { return Value ? *Value : Default; }
  // The printed form of GetValue ("8M", "true", "0", the text itself).
  std::string String() const { return OptionValueString(GetValue()); }
  // Parses text into a new value of GetValue's kind and stores it as Value. On error (the
  // "parsing %q as %T failed" error of ParseOptionValue) Value is left as it was.
  Error Set(std::string_view text);
  // The bare type name of GetValue: "string", "bool", "int", "uint", "int64", "SizeSuffix",
  // "Duration", "CommaSepList", "SpaceSepList".
  std::string Type() const { return OptionValueType(GetValue()); }
  // Name with "_" as "-", after prefix and "-" unless NoPrefix: "s3-chunk-size".
  std::string FlagName(std::string_view prefix) const;
  // The environment variable for prefix and Name ("ZORVEX_S3_CHUNK_SIZE"), whatever NoPrefix says.
  std::string EnvVarName(std::string_view prefix) const;
  // One JSON object: Name, Help, Provider, Default, Value (null when absent), Examples (left out
  // when empty), ShortOpt, Hide, Required, IsPassword, NoPrefix, Advanced, then DefaultStr (printed
  // Default), ValueStr (printed GetValue) and Type. Values by kind (see OptionValueJSON). The
  // Value and ValueStr of a set, non-empty IsSecret or IsPassword option are kMaskedValue.
  jsonw::OrderedJson ToJSON() const;
  Result<std::string> MarshalJSON() const;
};

// An option table, in the order the backend declares it.
using Options = std::vector<Option>;

// The backend constructor: (context, configuration name, root path, the remote's settings) → a
// remote, or an error. When the root names a file it returns a working remote rooted at the file's
// parent together with ErrorIsFile(). It may keep the settings map (for example to save a renewed
// token through it).
using NewFsFunc = std::function<NewFsResult(const Context& ctx, const std::string& name, const std::string& root,
                                            const configmap::MapperPtr& m)>;
// The interactive configuration step run after the editor has asked the options (for example an
// authorisation flow): (context, configuration name, the remote's settings).
using ConfigFunc = std::function<void(const Context& ctx, const std::string& name, const configmap::MapperPtr& m)>;

// One backend's registration.
struct RegInfo {
  std::string Name;         // as written in a remote's `type` ("local", "google cloud storage")
  std::string Description;  // one line for lists of backends ("Local Disk")
  std::string Prefix;       // prefix of flags and environment variables; empty: the Name
  NewFsFunc NewFs;
  ConfigFunc Config;  // may be empty
  fs::Options Options;

  // Name with every blank removed ("googlecloudstorage").
  std::string FileName() const;
  // {"Name", "Description", "Prefix", "Options": [each Option's JSON]}.
  jsonw::OrderedJson ToJSON() const;
  Result<std::string> MarshalJSON() const;
};

// Adds a backend: sets Prefix to Name when empty and appends the record to the registry, which
// keeps registration order. Returns the stored record.
RegInfo* Register(RegInfo info);

// The first registered backend whose Name, or Prefix, or Name without blanks equals name exactly
// (letter case matters). Error "didn't find backend called %q".
Result<RegInfo*> Find(std::string_view name);

// Find, but a failure ends the process with exit status 1 after the line
// "Failed to find remote: %v" through the standard line logger.
RegInfo* MustFind(std::string_view name);

// Every registered backend, in registration order.
std::vector<RegInfo*> BackendRegistry();

// Whether some registered backend has an option of this key (its Name, "sas_url", or its flag
// name without the prefix, "sas-url"; letter case ignored) marked IsSecret or IsPassword: a
// "key=value" argument of that key shows no value in logs.
bool IsSecretOptionName(std::string_view key);

}  // namespace zorvex::fs
