#pragma once
// A quick reader of well-formed JSON text that reports its values to an nlohmann SAX handler.
//
// `ScanSax` walks a text held in memory with a pointer: a string without escapes is copied into
// the handler's string at once, numbers are read without a token buffer, and nothing is kept for
// error messages. The handler sees the same events, in the same order and with the same values,
// as nlohmann's `sax_parse` would give it for the same text. It never calls `parse_error`: at
// the first thing it does not take for certain as well-formed JSON (a syntax error, bytes that
// are not UTF-8, a number out of range, a byte-order mark out of place …) it stops and answers
// kMalformed, and the caller parses the text again with `sax_parse` into a fresh handler, which
// then gives the parser's own events and error text. Only the events before that point have been
// seen by the handler, and they are the ones `sax_parse` sends as well.
//
// The handler's key() and string() get a string they may move from.
//
// Thread-safety: pure; a handler is used by one thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::jsonw {

enum class SaxScan {
  kDone,       // the whole text was read and every event handled
  kStopped,    // the handler answered false to an event
  kMalformed,  // the text is not (certainly) well-formed: parse it again with sax_parse
};

namespace sax_internal {

// The string that starts after the opening quote at p, decoded into out (cleared first); p ends
// after the closing quote. False on an unterminated string, a control character, a bad escape or
// bytes that are not UTF-8.
bool ScanString(const char*& p, const char* end, std::string& out);

struct Number {
  enum Kind { kUnsigned, kInteger, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// The number that starts at p (at a '-' or a digit), as nlohmann reads it: a whole number that
// fits its kind is an integer, any other a float. p ends after it. False on a malformed number,
// one whose float value is out of range, or a whole number beyond 64 bits.
bool ScanNumber(const char*& p, const char* end, Number& n);

inline void SkipSpace(const char*& p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
}

}  // namespace sax_internal

template <class Sax>
SaxScan ScanSax(std::string_view text, Sax& sax) {
  namespace si = sax_internal;
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p != end && static_cast<unsigned char>(*p) == 0xEF) {
    if (end - p < 3 || static_cast<unsigned char>(p[1]) != 0xBB || static_cast<unsigned char>(p[2]) != 0xBF) {
      return SaxScan::kMalformed;
    }
    p += 3;
  }
  std::vector<bool> in_object;  // the open containers, innermost last
  std::string str;
  std::string num;
  si::Number n;
  for (;;) {
    // A value.
    si::SkipSpace(p, end);
    if (p == end) return SaxScan::kMalformed;
    bool ok = true;
    switch (*p) {
      case '{':
        ++p;
        if (!sax.start_object(kUnknown)) return SaxScan::kStopped;
        si::SkipSpace(p, end);
        if (p != end && *p == '}') {
          ++p;
          ok = sax.end_object();
          break;
        }
        in_object.push_back(true);
        goto member;
      case '[':
        ++p;
        if (!sax.start_array(kUnknown)) return SaxScan::kStopped;
        si::SkipSpace(p, end);
        if (p != end && *p == ']') {
          ++p;
          ok = sax.end_array();
          break;
        }
        in_object.push_back(false);
        continue;
      case '"':
        ++p;
        if (!si::ScanString(p, end, str)) return SaxScan::kMalformed;
        ok = sax.string(str);
        break;
      case 't':
        if (end - p < 4 || std::string_view(p, 4) != "true") return SaxScan::kMalformed;
        p += 4;
        ok = sax.boolean(true);
        break;
      case 'f':
        if (end - p < 5 || std::string_view(p, 5) != "false") return SaxScan::kMalformed;
        p += 5;
        ok = sax.boolean(false);
        break;
      case 'n':
        if (end - p < 4 || std::string_view(p, 4) != "null") return SaxScan::kMalformed;
        p += 4;
        ok = sax.null();
        break;
      default: {
        const char* start = p;
        if (!si::ScanNumber(p, end, n)) return SaxScan::kMalformed;
        switch (n.kind) {
          case si::Number::kUnsigned:
            ok = sax.number_unsigned(n.u);
            break;
          case si::Number::kInteger:
            ok = sax.number_integer(n.i);
            break;
          case si::Number::kFloat:
            num.assign(start, p);
            ok = sax.number_float(n.d, num);
            break;
        }
      }
    }
    if (!ok) return SaxScan::kStopped;
    // After a value: the end of the text, the next element or member, or the end of containers.
    for (;;) {
      si::SkipSpace(p, end);
      if (in_object.empty()) return p == end ? SaxScan::kDone : SaxScan::kMalformed;
      if (p == end) return SaxScan::kMalformed;
      if (*p == ',') {
        ++p;
        break;
      }
      if (*p != (in_object.back() ? '}' : ']')) return SaxScan::kMalformed;
      ++p;
      const bool closed = in_object.back() ? sax.end_object() : sax.end_array();
      in_object.pop_back();
      if (!closed) return SaxScan::kStopped;
    }
    if (!in_object.back()) continue;
  member:
    // A member's key and its colon; its value follows.
    si::SkipSpace(p, end);
    if (p == end || *p != '"') return SaxScan::kMalformed;
    ++p;
    if (!si::ScanString(p, end, str)) return SaxScan::kMalformed;
    if (!sax.key(str)) return SaxScan::kStopped;
    si::SkipSpace(p, end);
    if (p == end || *p != ':') return SaxScan::kMalformed;
    ++p;
  }
}

}  // namespace zorvex::jsonw
