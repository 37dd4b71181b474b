#pragma once
// OptionValue: the value of a backend option, one of the nine kinds an option can have, and the
// conversions between such values and their text.
//
//   kind       C++ type       Type()          type name in messages
//   text       std::string    "string"        string
//   flag       bool           "bool"          bool
//   integer    int            "int"           int
//   unsigned   unsigned       "uint"          uint
//   64-bit     int64_t        "int64"         int64
//   size       SizeSuffix     "SizeSuffix"    fs.SizeSuffix
//   span       Duration       "Duration"      fs.Duration
//   lists      CommaSepList   "CommaSepList"  fs.CommaSepList
//              SpaceSepList   "SpaceSepList"  fs.SpaceSepList
//
// A default-made OptionValue is the empty text. Note that arithmetic on a SizeSuffix yields a
// plain int64_t: write `fs::SizeSuffix(8 * fs::mebi)` for a size.
//
// The printed form is short and may round (a size keeps three decimals: "150.000M"); the exact
// form (OptionValueExactString) parses back to the same value with ParseOptionValue, and is how
// defaults and command-line values travel to a backend's options record.
//
// Thread-safety: plain values and pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fs/duration.h"
#include "fs/sep_list.h"
#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::fs {

using OptionValue =
    std::variant<std::string, bool, int, unsigned, int64_t, SizeSuffix, Duration, CommaSepList, SpaceSepList>;

// The printed form: the text itself, "true"/"false", decimal numbers, or the value type's own
// String ("8M", "1m0s", "a,b").
std::string OptionValueString(const OptionValue& v);

// A form that ParseOptionValue reads back to the same value: the printed form when it does,
// else sizes in bytes ("157286401b"), spans in nanoseconds ("86400000000001ns") and lists with
// every item quoted. Negative sizes other than -1 ("off") have no text; they print as "off".
std::string OptionValueExactString(const OptionValue& v);

// The bare type name ("string", "bool", "int", "uint", "int64", "SizeSuffix", "Duration",
// "CommaSepList", "SpaceSepList").
std::string OptionValueType(const OptionValue& v);

// The type name as messages print it ("string", "int", "fs.SizeSuffix", ...).
std::string OptionValueTypeName(const OptionValue& v);

// A new value of def's kind parsed from text.
// - text: the text itself, unchanged (no trimming).
// - lists: the whole text without surrounding white space, parsed by the list ("" is an empty list).
// - every other kind: exactly one item; white space around it is ignored. Flags take 1, t, T, TRUE,
//   true, True and the same for false; integers plain decimal with an optional sign; sizes and
//   spans their own text forms.
// Errors: "no items parsed" when the text is blank; otherwise "parsing %q as %T failed" (the text,
// the type name) followed by ": " and the parser's message, the parser's error as its cause (also
// for text after the item).
Result<OptionValue> ParseOptionValue(const OptionValue& def, std::string_view text);

// The JSON form: a string, a boolean, a number (sizes in bytes, spans in nanoseconds) or an array
// of strings.
jsonw::OrderedJson OptionValueJSON(const OptionValue& v);

}  // namespace zorvex::fs
