/*
 * Turns flag text into typed values and prints lists, floats and durations back as text. Integer
 * text goes through ParseDigits, which reads an unsigned magnitude and reports a status; ParseInt
 * and ParseUint add the sign and range rules and turn that status into an error quoting the whole
 * input. The Set methods parse first and then write through the caller's pointer. Two of them
 * depend on earlier calls: a string array tracks whether its default was already replaced, and a
 * count can add to what is there.
 */
#include "lib/flags/value.h"

#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::flags {
namespace {

using strconv::RangeError;
using strconv::SyntaxError;

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (strings::ToLowerASCII(s[1]) == 'b' || strings::ToLowerASCII(s[1]) == 'o' || strings::ToLowerASCII(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes while "_1f" fails.
    saw = '0';
    hex = strings::ToLowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && strings::ToLowerASCII(c) >= 'a' && strings::ToLowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { kOK, kSyntax, kRange };

// Digits with an optional base prefix; no sign.
UintStatus ParseDigits(std::string_view s, int bits, uint64_t* out) {
  if (s.empty()) return UintStatus::kSyntax;
  // The whole text is kept because UnderscoreOK has to see the base prefix that is cut off below.
  std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && strings::ToLowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && strings::ToLowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && strings::ToLowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading 0 means octal: "010" is 8 and "09" is a syntax error. "0" alone leaves no
      // digits and yields 0; "0x" without digits also lands here and fails at the x.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (strings::ToLowerASCII(c) >= 'a' && strings::ToLowerASCII(c) <= 'z') {
      d = strings::ToLowerASCII(c) - 'a' + 10;
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= base) return UintStatus::kSyntax;
    // Tests n * base + d > max without overflowing. With max 255 and base 10, n = 25 accepts d = 5
    // (250 / 10 = 25) but rejects d = 6 (249 / 10 = 24).
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *out = max;
      // The remaining characters are not examined, so a number already too large is a range error
      // even if junk follows.
      return UintStatus::kRange;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(s0)) return UintStatus::kSyntax;
  *out = n;
  return UintStatus::kOK;
}

// Go's CSV quoting rule for one field.
bool FieldNeedsQuotes(const std::string& f) {
  // An empty element stays bare, so a list holding one empty string prints as "[]", just like an
  // empty list.
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  return f[0] == ' ' || f[0] == '\t' || f[0] == '\n' || f[0] == '\r' || f[0] == '\v' || f[0] == '\f';
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return SyntaxError("ParseBool", s);
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t n = 0;
  switch (ParseDigits(s, bits, &n)) {
    case UintStatus::kOK:
      return n;
    case UintStatus::kRange:
      return RangeError("ParseUint", s);
    case UintStatus::kSyntax:
      break;
  }
  return SyntaxError("ParseUint", s);
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t un = 0;
  // The magnitude is read at full width; the limit for `bits` is applied below, where the sign is
  // known.
  UintStatus st = ParseDigits(digits, 64, &un);
  if (st == UintStatus::kSyntax) return SyntaxError("ParseInt", s);
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // The negative side reaches one further: for 8 bits the cutoff is 128, so "-128" is accepted and
  // "128" is out of range.
  if (st == UintStatus::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) return RangeError("ParseInt", s);
  // The lowest value has no positive counterpart in int64_t at 64 bits, so it is built as -(cutoff
  // - 1) - 1 instead of by negation.
  if (neg) return un == cutoff ? static_cast<int64_t>(-static_cast<int64_t>(cutoff - 1) - 1) : -static_cast<int64_t>(un);
  return static_cast<int64_t>(un);
}

std::string FormatFloat(double f) { return gofmt::FormatFloatShortest(f, 'g'); }

Error StringValue::Set(std::string_view text) {
  p_->assign(text);
  return Error();
}

Error BoolValue::Set(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(*p_, ParseBool(text));
  return Error();
}

Error IntValue::Set(std::string_view text) {
  // The 32-bit limit is enforced while parsing, so the narrowing below loses nothing.
  ZX_ASSIGN_OR_RETURN(int64_t v, ParseInt(text, 32));
  *p_ = static_cast<int>(v);
  return Error();
}

Error Int64Value::Set(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(*p_, ParseInt(text, 64));
  return Error();
}

Error Uint32Value::Set(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(uint64_t v, ParseUint(text, 32));
  *p_ = static_cast<uint32_t>(v);
  return Error();
}

Error Float64Value::Set(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(*p_, strconv::ParseFloat(text));
  return Error();
}

std::string DurationValue::String() const { return DurationString(*p_); }

Error DurationValue::Set(std::string_view text) {
  std::string msg;
  std::optional<Nanoseconds> d = ParseStdDuration(text, &msg);
  if (!d) return errors::New(msg);
  *p_ = *d;
  return Error();
}

std::string StringArrayValue::String() const {
  std::string out = "[";
  for (size_t i = 0; i < p_->size(); i++) {
    if (i > 0) out += ',';
    const std::string& f = (*p_)[i];
    if (!FieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside a quoted element is doubled: a"b prints as "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

Error StringArrayValue::Set(std::string_view text) {
  // With default [a,b], setting x gives [x], and then y gives [x,y]. KeepAsDefault clears the
  // mark, so the next Set replaces the list again.
  if (!changed_) {
    p_->assign(1, std::string(text));
    changed_ = true;
  } else {
    p_->emplace_back(text);
  }
  return Error();
}

Error CountValue::Set(std::string_view text) {
  // Must come before ParseInt, which would read "+1" as the plain number 1 and replace the count.
  // "1" and "+2" do replace it.
  if (text == "+1") {
    ++*p_;
    return Error();
  }
  ZX_ASSIGN_OR_RETURN(int64_t v, ParseInt(text, 32));
  *p_ = static_cast<int>(v);
  return Error();
}

}  // namespace zorvex::flags
