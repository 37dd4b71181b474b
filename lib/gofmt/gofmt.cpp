/*
 * Renders printf-style format strings over a list of typed arguments. Format walks the string
 * once, collects flags, width and precision in a Spec, and hands each verb with its argument to
 * FormatOne, which chooses the integer, float or text rendering by the argument's kind. A verb
 * that does not fit, or a missing or surplus argument, becomes a "%!" marker in the output instead
 * of an error for the caller. Quoting, shortest floats and duration texts can also be called
 * directly. No state is kept between calls.
 */
#include "lib/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lib/strings/strings.h"

namespace zorvex::gofmt {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  // -1 means not given, which differs from 0: "%.0f" asks for no decimals, while "%f" gets the
  // default of six.
  int width = -1, prec = -1;
};

// Decodes one UTF-8 sequence; returns the rune and its length, or U+FFFD and 1 on bad input.
std::pair<char32_t, int> DecodeRune(std::string_view s) {
  // The text must not be empty, since the first byte is read unchecked. Callers loop only while
  // bytes remain.
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c >= 0xF8 || static_cast<int>(s.size()) < n) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 5, 4 or 3 of them for lengths 2, 3 and 4.
  // For C3 A9, C3 gives 3, and (3 << 6) | 0x29 is U+00E9.
  char32_t r = c & (0x3F >> (n - 1));
  for (int i = 1; i < n; i++) {
    auto cc = static_cast<unsigned char>(s[i]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  // Smallest rune that needs each length. Anything below it is an overlong form, such as C0 80 for
  // zero, and is refused like surrogates and values past U+10FFFF.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

using strings::AppendUTF8;

// Decides which runes quoting keeps as they are. Controls, the soft hyphen, the byte order mark,
// line separators, bidirectional controls and private-use runes are escaped, as they would be
// invisible or disturb the line.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFFFD + 1 || r == 0xFEFF) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return r <= 0x10FFFF;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // This comes before the IsPrint test because the quote and the backslash are printable and would
  // go out bare. Only the quote in use is escaped, so an apostrophe stays plain inside double
  // quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < 0x80) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
}

std::string Pad(std::string s, const Spec& sp, bool zero_ok = false) {
  // Width counts runes, as Go does.
  int runes = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per rune in
  // valid text.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  if (sp.width < 0 || runes >= sp.width) return s;
  size_t pad = static_cast<size_t>(sp.width - runes);
  if (sp.minus) return s + std::string(pad, ' ');
  // Zeros go in only where the caller allows them, and after a sign or blank: "-1.5" at width 6
  // becomes "-001.5". Without zero_ok the zero flag falls back to blanks on the left.
  if (sp.zero && zero_ok) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(at, std::string(pad, '0'));
    return s;
  }
  return std::string(pad, ' ') + s;
}

// Takes sign and magnitude apart, so the lowest int64, whose magnitude does not fit an int64,
// prints correctly.
std::string FormatInteger(bool neg, uint64_t mag, char verb, const Spec& sp) {
  std::string digits;
  switch (verb) {
    case 'x': digits = fmt::format("{:x}", mag); break;
    case 'X': digits = fmt::format("{:X}", mag); break;
    case 'o': digits = fmt::format("{:o}", mag); break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: digits = std::to_string(mag); break;
  }
  // Precision is a minimum count of digits. An explicit precision of 0 prints the value zero as no
  // digits at all.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(0, "0");
  }
  std::string prefix;
  if (sp.sharp) {
    if (verb == 'x') prefix = "0x";
    else if (verb == 'X') prefix = "0X";
    else if (verb == 'o' && (digits.empty() || digits[0] != '0')) prefix = "0";
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string body = prefix + digits;
  // Zero fill is done here and not in Pad, because it must go between the prefix and the digits.
  // For "%05d" of -42, want is 5 - 3 = 2, giving "-0042". A given precision switches it off, and
  // the width is then filled with blanks.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int want = sp.width - static_cast<int>(sign.size() + body.size());
    if (want > 0) body = prefix + std::string(static_cast<size_t>(want), '0') + digits;
    return sign + body;
  }
  return Pad(sign + body, sp);
}

std::string FormatFloat(double f, char verb, const Spec& sp) {
  // NaN and the infinities return before the sign and zero handling, so "%06f" pads them with
  // blanks and never with zeros.
  if (std::isnan(f)) return Pad("NaN", sp);
  if (std::isinf(f)) return Pad(f < 0 ? "-Inf" : "+Inf", sp);
  std::string s;
  char v = verb == 'v' ? 'g' : verb;
  // Only v, g and G without a precision use the shortest exact text. The other float verbs go
  // through snprintf with six digits unless told otherwise.
  if ((v == 'g' || v == 'G') && sp.prec < 0) {
    s = FormatFloatShortest(f, v);
  } else if (v == 'e' || v == 'E' || v == 'f' || v == 'F' || v == 'g' || v == 'G') {
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char buf[512];
    char conv[8] = {'%', '.', '*', v == 'F' ? 'f' : v, 0};
    std::snprintf(buf, sizeof buf, conv, prec, f);
    s = buf;
  } else {
    s = FormatFloatShortest(f, 'g');
  }
  // A text that starts with "-" already has its sign, negative zero included.
  if (!s.empty() && s[0] != '-') {
    if (sp.plus) s.insert(0, "+");
    else if (sp.space) s.insert(0, " ");
  }
  return Pad(s, sp, true);
}

// Builds the "%!d(string=x)" marker. It ignores width and flags, and nil has a form without a
// type: "%!d(<nil>)".
std::string BadVerb(char verb, const Arg& a) {
  std::string val;
  switch (a.kind) {
    case Arg::Kind::kInt: val = std::to_string(a.i); break;
    case Arg::Kind::kRune: val = std::to_string(a.i); break;
    case Arg::Kind::kUint: val = std::to_string(a.u); break;
    case Arg::Kind::kFloat: val = FormatFloatShortest(a.f); break;
    case Arg::Kind::kBool: val = a.b ? "true" : "false"; break;
    case Arg::Kind::kString: val = a.s; break;
    case Arg::Kind::kPointer: val = fmt::format("0x{:x}", a.u); break;
    case Arg::Kind::kNil: return fmt::format("%!{}(<nil>)", verb);
  }
  return fmt::format("%!{}({}={})", verb, a.type, val);
}

std::string FormatOne(char verb, const Spec& sp, const Arg& a) {
  // Handled before the switch so that %T works for every kind, nil included.
  if (verb == 'T') return Pad(a.type, sp);
  switch (a.kind) {
    case Arg::Kind::kNil:
      if (verb == 'v' || verb == 's') return Pad("<nil>", sp);
      return BadVerb(verb, a);
    case Arg::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(a.b ? "true" : "false", sp);
      return BadVerb(verb, a);
    case Arg::Kind::kString: {
      // A value that has both a String() text and a number prints the number for these verbs;
      // otherwise %x would give the hex of its text. Negating in uint64_t keeps the lowest int64
      // well defined.
      if (a.has_int && (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b'))
        return FormatInteger(a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), verb, sp);
      switch (verb) {
        case 'v':
        case 's': {
          std::string s = a.s;
          if (sp.prec >= 0) {
            // Precision truncates to that many runes.
            size_t i = 0;
            int n = 0;
            // Steps over whole runes so that the cut never splits one: "%.2s" of "héllo" stops at
            // byte 3 and gives "hé". A malformed byte counts as one rune.
            while (i < s.size() && n < sp.prec) {
              i += static_cast<size_t>(DecodeRune(std::string_view(s).substr(i)).second);
              n++;
            }
            s.resize(i);
          }
          return Pad(s, sp);
        }
        case 'q':
          // The back-quoted form has no escapes, so a text that holds a back quote has to take the
          // double-quoted form.
          if (sp.sharp && a.s.find('`') == std::string::npos) return Pad("`" + a.s + "`", sp);
          return Pad(Quote(a.s), sp);
        case 'x':
        case 'X': {
          std::string out;
          // Works on bytes, not runes: "é" prints as c3a9.
          for (unsigned char c : a.s) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
          return Pad(out, sp);
        }
        default:
          return BadVerb(verb, a);
      }
    }
    case Arg::Kind::kRune:
      if (verb == 'c') {
        std::string s;
        AppendUTF8(s, static_cast<char32_t>(a.i));
        return Pad(s, sp);
      }
      if (verb == 'q') return Pad(QuoteRune(static_cast<char32_t>(a.i)), sp);
      // Other verbs treat a character as its number, so %v and %d of 'a' print 97.
      [[fallthrough]];
    case Arg::Kind::kInt:
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b':
          return FormatInteger(a.i < 0, a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), verb, sp);
        case 'c': {
          std::string s;
          AppendUTF8(s, static_cast<char32_t>(a.i));
          return Pad(s, sp);
        }
        case 'q': return Pad(QuoteRune(static_cast<char32_t>(a.i)), sp);
        case 'f': case 'e': case 'g': return BadVerb(verb, a);
        default: return BadVerb(verb, a);
      }
    case Arg::Kind::kUint:
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b':
          return FormatInteger(false, a.u, verb, sp);
        default: return BadVerb(verb, a);
      }
    case Arg::Kind::kFloat:
      switch (verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          return FormatFloat(a.f, verb, sp);
        default: return BadVerb(verb, a);
      }
    case Arg::Kind::kPointer:
      if (verb == 'p' || verb == 'v') return Pad(fmt::format("0x{:x}", a.u), sp);
      if (verb == 'x' || verb == 'X' || verb == 'd') return FormatInteger(false, a.u, verb, sp);
      return BadVerb(verb, a);
  }
  return BadVerb(verb, a);
}

// Writes the fraction of v/10^prec (".12345", trailing zeros dropped, nothing when zero) and
// returns v/10^prec.
uint64_t FmtFrac(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Takes digits from the right and starts keeping them at the first non-zero one, which drops the
  // trailing zeros. With v = 1500000, prec = 6 and the tail "ms", five zeros are skipped, the 5 is
  // kept, the tail becomes ".5ms" and 1 is returned.
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  bool neg = d < 0;
  // Unsigned negation also covers the lowest count, which has no positive int64 counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  // Below one second a single unit is used: ns, µs or ms, whichever leaves a whole part of at
  // least 1.
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) { prec = 0; unit = "ns"; }
    else if (u < 1000000ULL) { prec = 3; unit = "\u00b5s"; }
    else { prec = 6; unit = "ms"; }
    std::string tail = unit;
    u = FmtFrac(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    // Built from the right: 3661.5 s first gives the tail ".5s" and u = 3661, then "1.5s",
    // "1m1.5s" and "1h1m1.5s". Minutes and hours appear only once they are reached, but lower
    // units stay, so one hour is "1h0m0s". Hours are not split into days.
    std::string tail = "s";
    u = FmtFrac(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A length of 1 marks a byte that is not valid UTF-8, and it is written as \xNN so its value
    // is not lost. A real U+FFFD in the text has length 3 and is kept as a character.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, r, '"');
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Surrogates and out-of-range values have no valid UTF-8 form. Negative integers end up here
  // too, since the cast to char32_t makes them very large.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

std::string FormatFloatShortest(double f, char fmtc) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Inf" : "+Inf";
  if (fmtc == 'f') {
    // Fixed notation can be long: 5e-324 needs 324 decimals. The buffer holds the text of any
    // finite double.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  // Shortest digits in scientific form: d.ddde±x
  char buf[64];
  // The scientific form gives the digits and the exponent separately, and the notation is then
  // chosen by hand. 1234.5 arrives as "1.2345e+03" and becomes the digits "12345" with exp = 3.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string mant = sci.substr(0, epos);
  // The sign is read from the text because f < 0 is false for negative zero, which prints as "-0".
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (f == 0) { digits = "0"; exp = 0; }
  int nd = static_cast<int>(digits.size());
  // Shortest %g switches to the exponent form below 1e-4 and from 1e+06 on.
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) { out += '.'; out += digits.substr(1); }
    out += (fmtc == 'G') ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1e-05, but 1e+100.
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // Three layouts follow. 0.00012 has the digits "12" and exp -4, so three zeros go after "0.".
  // 1200 has the same digits with exp 3 and gets two zeros appended. 1234.5 is split after exp + 1
  // = 4 digits.
  if (exp < 0) {
    out += "0.";
    out += std::string(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= nd) {
    out += digits;
    out += std::string(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

std::string Format(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // The next unused argument. A "*" width, a "*" precision and the value each take one, in that
  // order.
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= f.size()) { out += "%!(NOVERB)"; break; }
    Spec sp;
    for (; i < f.size(); i++) {
      char fl = f[i];
      // "-" wins over "0" whichever comes first, so "%-05d" and "%0-5d" both fill with blanks on
      // the right.
      if (fl == '-') { sp.minus = true; sp.zero = false; }
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    // Reads a number or "*" into dst, which stays unchanged when neither is there.
    auto read_num = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && (args[argi].kind == Arg::Kind::kInt || args[argi].kind == Arg::Kind::kUint)) {
          dst = static_cast<int>(args[argi].kind == Arg::Kind::kInt ? args[argi].i : static_cast<int64_t>(args[argi].u));
          argi++;
          // A negative "*" width means left-aligned: -5 acts like "%-5".
          if (dst < 0) { sp.minus = true; dst = -dst; }
        } else {
          out += "%!(BADWIDTH)";
          // This can move argi beyond the end of the list when no argument was left, so the later
          // checks compare with >= and < and not for equality.
          argi++;
        }
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (f[i] - '0');
        i++;
      }
      if (n >= 0) dst = n;
    };
    read_num(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      // A bare "." counts as precision 0, so this is set before any digits are read.
      sp.prec = 0;
      read_num(sp.prec);
    }
    if (i >= f.size()) { out += "%!(NOVERB)"; break; }
    char verb = f[i++];
    // "%%" takes no argument.
    if (verb == '%') { out += '%'; continue; }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += FormatOne(verb, sp, args[argi++]);
  }
  // Surplus arguments are listed with their types: the format "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].type + "=" + FormatOne('v', Spec{}, args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace zorvex::gofmt
