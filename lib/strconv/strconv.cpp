/*
 * Turns text into numbers in two steps: a grammar check of its own, then the conversion.
 * ParseFloat first tries the spelled values with Special, then lets ReadFloat split the text into
 * sign, mantissa and exponent, and gives std::from_chars a rebuilt text without sign, prefix or
 * underscores. Integers go through ParseIntNamed, which accumulates the digits itself and takes
 * the function name for its messages. Failures come back as a NumError that holds the whole input
 * and one of two shared causes.
 */
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zorvex::strconv {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexLetter(char c) { return strings::ToLowerASCII(c) >= 'a' && strings::ToLowerASCII(c) <= 'f'; }

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && strings::ToLowerASCII(s[n]) == prefix[n]) n++;
  return n;
}

// "inf", "infinity" (with optional sign) and "nan": how many bytes they take, 0 if none.
size_t Special(std::string_view s, double* out) {
  if (s.empty()) return 0;
  double sign = 1;
  size_t nsign = 0;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
  } else if (strings::ToLowerASCII(s[0]) == 'n') {
    // Tried only without a sign, so "+nan" reaches the infinity test, matches nothing and fails
    // later in ReadFloat.
    if (CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  }
  size_t n = CommonPrefixLenIgnoreCase(s, "infinity");
  // Between "inf" and "infinity" only the short form counts: "infin" matches 5 bytes, gives 3, and
  // ParseFloat refuses it because 3 is not its length.
  if (n > 3 && n < 8) n = 3;
  if (n == 3 || n == 8) {
    *out = sign * std::numeric_limits<double>::infinity();
    return nsign + n;
  }
  return 0;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_.5" fails at the point, since '_' came before it.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (strings::ToLowerASCII(s[1]) == 'b' || strings::ToLowerASCII(s[1]) == 'o' || strings::ToLowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = strings::ToLowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (IsDigit(s[i]) || (hex && IsHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the float grammar over the whole text; fills in where the parts are.
struct FloatParts {
  bool neg = false;
  bool hex = false;
  std::string mantissa;   // digits and point, underscores removed, no sign or prefix
  std::string exponent;   // sign and digits, underscores removed; empty when absent
};

bool ReadFloat(std::string_view s, FloatParts* p) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    p->neg = s[i] == '-';
    i++;
  }
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && strings::ToLowerASCII(s[i + 1]) == 'x') {
    p->hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool saw_dot = false, saw_digits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      p->mantissa += c;
    } else if (IsDigit(c) || (p->hex && IsHexLetter(c))) {
      saw_digits = true;
      p->mantissa += c;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && strings::ToLowerASCII(s[i]) == exp_char) {
    i++;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') p->exponent += s[i++];
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
      else p->exponent += s[i];
    }
    if (p->exponent.empty() || p->exponent == "+" || p->exponent == "-") return false;
  } else if (p->hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  // The underscores are gone from the parts by now, so their places are checked in the original
  // text.
  if (underscores && !UnderscoreOK(s.substr(0, i))) return false;
  return i == s.size();
}

// Whether a value the converter could not represent lies above (true) or below the range: the
// position of the leading digit plus the exponent decides.
bool Overflows(const FloatParts& p) {
  // For "1e999" lead is 1 and the sum 1000, so above; for "1e-400" the sum is -399, so below.
  // ".001" has two zeros after the point and gives a lead of -2.
  int64_t lead = 0;  // digit positions of the leading non-zero digit relative to the point
  size_t dot = p.mantissa.find('.');
  std::string_view whole = std::string_view(p.mantissa).substr(0, dot);
  std::string_view frac = dot == std::string::npos ? std::string_view() : std::string_view(p.mantissa).substr(dot + 1);
  size_t nz = whole.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    lead = static_cast<int64_t>(whole.size() - nz);
  } else {
    size_t fz = frac.find_first_not_of('0');
    if (fz == std::string_view::npos) return false;  // zero
    lead = -static_cast<int64_t>(fz);
  }
  if (p.hex) lead *= 4;  // hexadecimal digits are four binary places each
  int64_t e = 0;
  bool eneg = false;
  for (char c : p.exponent) {
    // Stops taking digits once e reaches 100000000, so that a very long exponent cannot overflow
    // it.
    if (c == '-') eneg = true;
    else if (IsDigit(c) && e < 100000000) e = e * 10 + (c - '0');
  }
  return lead + (eneg ? -e : e) > 0;
}

Result<int64_t> ParseIntNamed(std::string_view func, std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return SyntaxError(func, s);
  uint64_t v = 0;
  bool range = false;
  // The magnitude of the smallest int64_t, 9223372036854775808, one more than the largest; v may
  // reach it so that the negative limit parses.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (char c : digits) {
    if (!IsDigit(c)) return SyntaxError(func, s);
    // Goes on checking characters after an overflow, so "99999999999999999999x" is a syntax error,
    // not a range error.
    if (range) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > kLimit without computing it. With v = 922337203685477580, d = 8 passes
    // and d = 9 does not.
    if (v > (kLimit - d) / 10) range = true;
    else v = v * 10 + d;
  }
  if (range || (!neg && v == kLimit)) return RangeError(func, s);
  // Negating the cast of kLimit would overflow, hence the separate case.
  if (neg) return v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

Error ErrSyntax() {
  // Built once, since causes are compared by identity: a new Error per call would not match.
  static const Error* e = new Error(errors::New("invalid syntax"));
  return *e;
}

Error ErrRange() {
  static const Error* e = new Error(errors::New("value out of range"));
  return *e;
}

std::string NumError::Message() const { return "strconv." + func_ + ": parsing " + gofmt::Quote(num_) + ": " + err_.Message(); }

Error SyntaxError(std::string_view func, std::string_view num) {
  return Error(std::make_shared<NumError>(std::string(func), std::string(num), ErrSyntax()));
}

Error RangeError(std::string_view func, std::string_view num) {
  return Error(std::make_shared<NumError>(std::string(func), std::string(num), ErrRange()));
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFunc = "ParseFloat";
  double special = 0;
  if (size_t n = Special(s, &special); n > 0) {
    if (n != s.size()) return SyntaxError(kFunc, s);
    return special;
  }
  FloatParts p;
  if (!ReadFloat(s, &p)) return SyntaxError(kFunc, s);
  // from_chars takes neither a leading '+' nor a "0x", so the sign waits for the end and p.hex
  // picks the format.
  std::string text = p.mantissa;
  if (!p.exponent.empty()) text += (p.hex ? "p" : "e") + p.exponent;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                   p.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code and leaves v alone.
    if (Overflows(p)) return RangeError(kFunc, s);
    v = 0;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return SyntaxError(kFunc, s);
  }
  if (std::isinf(v)) return RangeError(kFunc, s);
  // Applied to zero as well, so "-1e-400" gives -0.0.
  return p.neg ? -v : v;
}

Result<int64_t> ParseInt(std::string_view s) { return ParseIntNamed("ParseInt", s); }
Result<int64_t> Atoi(std::string_view s) { return ParseIntNamed("Atoi", s); }

}  // namespace zorvex::strconv
