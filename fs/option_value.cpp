/*
 * Converts option values to text and JSON, and text back to values, by dispatching on the variant
 * alternative a value holds. Parsing takes a default whose alternative alone picks the parser: for
 * kinds other than plain text, ParseOptionValue trims the input, isolates the item and adds the
 * error context, while ParseItem does the conversion. OptionValueExactString joins both
 * directions: it prints a value, parses the result and turns to a longer form when the two differ.
 * The type name tables are indexed by the variant's position, so they must follow the order of its
 * alternatives.
 */
#include "fs/option_value.h"

#include <limits>
#include <sstream>

#include "fs/value_internal.h"
#include "lib/strings/strings.h"
#include "lib/flags/value.h"
#include "lib/strconv/strconv.h"

namespace zorvex::fs {
namespace {

// Merges several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set, so the type of the held alternative picks the lambda; a generic
// lambda takes the types that no other one names.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types have no names to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A decimal unsigned number that fits 32 bits.
Result<unsigned> ParseUnsigned(std::string_view s) {
  // The sign is dropped from a copy, so errors still quote s as given. A lone "+" leaves no digits
  // and is a syntax error.
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return strconv::SyntaxError("ParseUint", s);
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return strconv::SyntaxError("ParseUint", s);
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum can't wrap however long the text is. For "4294967296", v is 429496729 after nine
    // digits and one above the maximum after the tenth.
    if (v > std::numeric_limits<unsigned>::max()) return strconv::RangeError("ParseUint", s);
  }
  return static_cast<unsigned>(v);
}

// Parses one item of a scalar kind.
Result<OptionValue> ParseItem(const OptionValue& def, std::string_view item) {
  // Only the alternative held by def matters; its value is ignored. The lambdas spell out their
  // return type because std::visit needs the same one from all of them.
  return std::visit(Overloaded{
                        [&](const std::string&) -> Result<OptionValue> { return OptionValue(std::string(item)); },
                        [&](bool) -> Result<OptionValue> {
                          ZX_ASSIGN_OR_RETURN(bool b, flags::ParseBool(item));
                          return OptionValue(b);
                        },
                        [&](int) -> Result<OptionValue> {
                          ZX_ASSIGN_OR_RETURN(int64_t n, strconv::ParseInt(item));
                          // ParseInt yields 64 bits, so "3000000000" parses but is above
                          // 2147483647, the largest 32-bit int, and has to be refused before the
                          // cast.
                          if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
                            return strconv::RangeError("ParseInt", item);
                          }
                          // The cast selects the int alternative; n itself would be stored as
                          // int64_t and change the kind of the value.
                          return OptionValue(static_cast<int>(n));
                        },
                        [&](unsigned) -> Result<OptionValue> {
                          ZX_ASSIGN_OR_RETURN(unsigned n, ParseUnsigned(item));
                          return OptionValue(n);
                        },
                        [&](int64_t) -> Result<OptionValue> {
                          ZX_ASSIGN_OR_RETURN(int64_t n, strconv::ParseInt(item));
                          return OptionValue(n);
                        },
                        [&](const SizeSuffix&) -> Result<OptionValue> {
                          SizeSuffix v;
                          ZX_RETURN_IF_ERROR(v.Set(item));
                          return OptionValue(v);
                        },
                        [&](const Duration&) -> Result<OptionValue> {
                          Duration v;
                          ZX_RETURN_IF_ERROR(v.Set(item));
                          return OptionValue(v);
                        },
                        [&](const CommaSepList&) -> Result<OptionValue> {
                          CommaSepList v;
                          ZX_RETURN_IF_ERROR(v.Set(item));
                          return OptionValue(v);
                        },
                        [&](const SpaceSepList&) -> Result<OptionValue> {
                          SpaceSepList v;
                          ZX_RETURN_IF_ERROR(v.Set(item));
                          return OptionValue(v);
                        },
                    },
                    def);
}

bool IsList(const OptionValue& v) {
  return std::holds_alternative<CommaSepList>(v) || std::holds_alternative<SpaceSepList>(v);
}

}  // namespace

std::string OptionValueString(const OptionValue& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return s; },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](int n) { return std::to_string(n); },
                        [](unsigned n) { return std::to_string(n); },
                        [](int64_t n) { return std::to_string(n); },
                        [](const auto& typed) { return std::string(typed.String()); },
                    },
                    v);
}

std::string OptionValueExactString(const OptionValue& v) {
  std::string printed = OptionValueString(v);
  // A size of 157286401 bytes prints as "150.000M", which reads back as 157286400, so the
  // comparison fails and the longer form below is used.
  Result<OptionValue> back = ParseOptionValue(v, printed);
  if (back.ok() && *back == v) return printed;
  auto quoted = [](const auto& list, char sep) {
    std::string out;
    for (const std::string& item : list.items) {
      // Each item adds at least its two quotes, so out is empty only before the first item, even
      // if that item is empty text.
      if (!out.empty()) out += sep;
      out += '"';
      for (char c : item) {
        // A quote inside an item is doubled, so a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    return out;
  };
  // Sizes and spans switch to their smallest unit, which leaves nothing to round. The generic
  // lambda covers the kinds that have no form other than the printed one.
  return std::visit(Overloaded{
                        [](const SizeSuffix& s) { return s.value() < 0 ? std::string("off") : std::to_string(s.value()) + "b"; },
                        [](const Duration& d) { return std::to_string(d.count()) + "ns"; },
                        [&](const CommaSepList& l) { return quoted(l, ','); },
                        [&](const SpaceSepList& l) { return quoted(l, ' '); },
                        [&](const auto&) { return printed; },
                    },
                    v);
}

std::string OptionValueType(const OptionValue& v) {
  // Same order as the alternatives of OptionValue, since index() picks the entry: a SizeSuffix has
  // index 5.
  static constexpr const char* kNames[] = {"string",     "bool",     "int",          "uint",        "int64",
                                           "SizeSuffix", "Duration", "CommaSepList", "SpaceSepList"};
  return kNames[v.index()];
}

std::string OptionValueTypeName(const OptionValue& v) {
  static constexpr const char* kNames[] = {
      "string", "bool", "int", "uint", "int64", "fs.SizeSuffix", "fs.Duration", "fs.CommaSepList", "fs.SpaceSepList"};
  return kNames[v.index()];
}

Result<OptionValue> ParseOptionValue(const OptionValue& def, std::string_view text) {
  // Returns before any trimming, so blanks are kept and empty text is a valid value here, not an
  // error.
  if (std::holds_alternative<std::string>(def)) return OptionValue(std::string(text));
  // Quotes the text as passed in, including the blanks that are trimmed for parsing.
  auto failed = [&](Error err) {
    return errors::Wrapf(std::move(err), "parsing %q as %s failed", text, OptionValueTypeName(def));
  };
  std::string_view trimmed = strings::TrimSpace(text);
  // Lists skip the blank check and the one-item split, because blanks may belong to an item and
  // empty text is an empty list.
  if (IsList(def)) {
    Result<OptionValue> v = ParseItem(def, trimmed);
    if (!v.ok()) return failed(v.error());
    return v;
  }
  // Returned without failed(), so this message names neither the text nor the type.
  if (trimmed.empty()) return errors::New("no items parsed");
  size_t end = 0;
  while (end < trimmed.size() && !internal::IsAsciiSpace(trimmed[end])) end++;
  std::string_view item = trimmed.substr(0, end);
  std::string_view rest = strings::TrimSpace(trimmed.substr(end));
  // Tested before the item is parsed, so "x 2" for an int reports the extra "2" and not the bad
  // "x".
  if (!rest.empty()) return failed(errors::Errorf("unexpected %q after the value", rest));
  Result<OptionValue> v = ParseItem(def, item);
  if (!v.ok()) return failed(v.error());
  return v;
}

// Sizes and spans go out as raw counts, so a size of -1, printed as "off", becomes the number -1
// here.
jsonw::OrderedJson OptionValueJSON(const OptionValue& v) {
  return std::visit(Overloaded{
                        [](const std::string& s) { return jsonw::OrderedJson(s); },
                        [](bool b) { return jsonw::OrderedJson(b); },
                        [](int n) { return jsonw::OrderedJson(n); },
                        [](unsigned n) { return jsonw::OrderedJson(n); },
                        [](int64_t n) { return jsonw::OrderedJson(n); },
                        [](const SizeSuffix& s) { return jsonw::OrderedJson(s.value()); },
                        [](const Duration& d) { return jsonw::OrderedJson(d.count()); },
                        [](const auto& list) {
                          // Made an array up front, so that a list without items still gives [].
                          jsonw::OrderedJson a = jsonw::OrderedJson::array();
                          for (const std::string& item : list.items) a.push_back(item);
                          return a;
                        },
                    },
                    v);
}

}  // namespace zorvex::fs
