/*
 * Turns nlohmann values into JSON text and JSON text back into values. Writing goes through
 * AppendImpl, where a Serializer walks the value with its own stack of iterators and appends to
 * the caller's string; if a value has no JSON form, the partial text is cut off again. Templates
 * over the value type let sorted and insertion-ordered values share this path. Reading goes
 * through ParseImpl, which hooks a callback into the library's parser for the depth limit and
 * float conversion, and turns exceptions into errors.
 */
#include "lib/jsonw/jsonw.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zorvex::jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i] with the strict rules (no overlong forms, no surrogates,
// nothing above U+10FFFF). Invalid input gives U+FFFD with a length of 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const size_t left = s.size() - i;
  constexpr std::pair<char32_t, size_t> kBad{0xFFFD, 1};
  // Tests k against the bytes left before reading, so a text that stops in the middle of a
  // sequence gives kBad instead of a read past its end.
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {char32_t(b0 & 0x1F) << 6 | (at(i + 1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range carries the strict rules: after 0xE0 a byte below 0xA0 would be an
    // overlong form, and after 0xED a byte above 0x9F would make a surrogate.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {char32_t(b0 & 0x0F) << 12 | char32_t(at(i + 1) & 0x3F) << 6 | (at(i + 2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {char32_t(b0 & 0x07) << 18 | char32_t(at(i + 1) & 0x3F) << 12 |
                char32_t(at(i + 2) & 0x3F) << 6 | (at(i + 3) & 0x3F),
            4};
  }
  return kBad;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                        !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, size] = DecodeRune(s, i);
    // The size tells an invalid byte from a real U+FFFD in the text, which decodes with size 3 and
    // is copied unchanged. Just one byte is skipped, so decoding resumes at the very next byte.
    if (r == 0xFFFD && size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out += '"';
}

// Shortest digits from the scientific form, laid out as the fixed or the exponent form.
bool AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" → "1e-7"; positive exponents keep their two digits ("1e+21").
    std::string s(sci);
    const size_t n = s.size();
    // The pattern needs a two-digit negative exponent that starts with 0, so "1e-10" and "5e-324"
    // pass unchanged.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return true;
  }
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  // Splits the text into digits and exponent to lay it out again: 123.45 arrives as "1.2345e+02"
  // and gives digits "12345" and exp 2.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars does not accept a leading plus; with it, exp would stay 0 and the point would land
  // in the wrong place.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) out += '-';
  if (a == 0) {
    out += '0';
    return true;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= 0) {
    // exp + 1 digits belong before the point. If there are no more than that, zeros fill the gap:
    // 1e20 is "1" and 20 zeros. Otherwise the point follows them: "12345" with exp 2 becomes
    // 123.45.
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<size_t>(exp + 1));
    }
  } else {
    out += "0.";
    // The first digit stands at decimal place -exp, so one zero fewer goes before it: 0.000001234
    // has exp -6 and gets five.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return true;
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". For 0x61 alone, v is
  // 0x610000, the indexes are 24 and 16, and the text is "YQ==".
  if (i < b.size()) {
    uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

Error UnsupportedFloat(double f) {
  return errors::New(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN"
                                                                 : f > 0       ? "+Inf"
                                                                               : "-Inf"));
}

// Holds references to the output and the options, so both must outlive it. The value must not
// change during Run, because the frames on stack_ hold iterators into it.
template <class J>
class Serializer {
 public:
  Serializer(std::string& out, const Options& o) : out_(out), o_(o) {}

  Error Run(const J& root) {
    ZX_RETURN_IF_ERROR(Scalar(root));
    if (IsOpenContainer(root)) Open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.it == f.end) {
        const bool object = f.object;
        stack_.pop_back();
        // Runs after the pop, so the closing bracket is indented at the level of its container,
        // one less than the members.
        Newline(stack_.size());
        out_ += object ? '}' : ']';
        continue;
      }
      if (!f.first) out_ += ',';
      f.first = false;
      Newline(stack_.size());
      if (f.object) {
        AppendString(out_, f.it.key(), o_.escape_html);
        out_ += ':';
        if (!o_.indent.empty()) out_ += ' ';
      }
      // child refers into the value, not into the frame, so it stays valid when Open grows stack_.
      // The iterator must advance before that, while f is still usable.
      const J& child = *f.it;
      ++f.it;
      ZX_RETURN_IF_ERROR(Scalar(child));
      if (IsOpenContainer(child)) Open(child);  // may invalidate f
    }
    return Error();
  }

 private:
  struct Frame {
    typename J::const_iterator it, end;
    bool object;
    bool first;
  };

  // Empty containers get no frame; Scalar has already written them as {} or [], with no line break
  // inside.
  static bool IsOpenContainer(const J& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

  void Open(const J& v) {
    out_ += v.is_object() ? '{' : '[';
    stack_.push_back(Frame{v.cbegin(), v.cend(), v.is_object(), true});
  }

  void Newline(size_t depth) {
    if (o_.indent.empty()) return;
    out_ += '\n';
    out_ += o_.prefix;
    for (size_t i = 0; i < depth; ++i) out_ += o_.indent;
  }

  // Writes a scalar or an empty container; leaves a non-empty container to the caller.
  Error Scalar(const J& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
        out_ += "null";
        break;
      case T::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case T::number_integer:
        AppendInt(v.template get<int64_t>());
        break;
      case T::number_unsigned:
        AppendInt(v.template get<uint64_t>());
        break;
      case T::number_float: {
        const double d = v.template get<double>();
        if (!AppendFloat(out_, d)) return UnsupportedFloat(d);
        break;
      }
      case T::string:
        AppendString(out_, v.template get_ref<const typename J::string_t&>(), o_.escape_html);
        break;
      case T::binary:
        AppendBase64(out_, v.get_binary());
        break;
      case T::object:
        if (v.empty()) out_ += "{}";
        break;
      case T::array:
        if (v.empty()) out_ += "[]";
        break;
      case T::discarded:
        return errors::New("json: unsupported value: discarded");
    }
    return Error();
  }

  template <class I>
  void AppendInt(I i) {
    // The longest texts, the smallest int64_t and the largest uint64_t, take 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  const Options& o_;
  std::vector<Frame> stack_;
};

template <class J>
Error AppendImpl(std::string& out, const J& v, const Options& o) {
  // Run appends as it goes, so an error deep in the value leaves half a text behind; cutting back
  // to this length keeps what the caller had before.
  const size_t mark = out.size();
  Error err = Serializer<J>(out, o).Run(v);
  if (err) out.resize(mark);
  return err;
}

template <class J>
Result<std::string> MarshalImpl(const J& v, const Options& o) {
  std::string out;
  ZX_RETURN_IF_ERROR(AppendImpl(out, v, o));
  return out;
}

template <class J>
Error WriteImpl(io::Writer& w, const J& v, const Options& o) {
  std::string out;
  ZX_RETURN_IF_ERROR(AppendImpl(out, v, o));
  out += '\n';
  return w.Write(io::AsBytes(out)).err;
}

const Options& IndentOptions() {
  // Built on first use and not destroyed at exit, so the reference stays valid even during static
  // destruction.
  static const Options* o = new Options{.prefix = "", .indent = "\t", .escape_html = true};
  return *o;
}

struct TooDeep {};

template <class J>
Result<J> ParseImpl(std::string_view text, const ParseOptions& po) {
  typename J::parser_callback_t cb = [&](int depth, typename J::parse_event_t ev, J& parsed) {
    using E = typename J::parse_event_t;
    // depth counts the containers already open, so it is 0 for the outermost one. Level 1000
    // arrives with depth 999 and passes; level 1001 arrives with 1000 and throws out of the
    // parser.
    if ((ev == E::object_start || ev == E::array_start) && depth >= kMaxDepth) throw TooDeep{};
    // is_number_integer is true for unsigned integers too, so both kinds are replaced in place
    // before the parser stores them.
    if (po.float_numbers && ev == E::value && parsed.is_number_integer())
      parsed = parsed.template get<double>();
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) {
    return Errorf("JSON nesting deeper than %d levels", kMaxDepth);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    std::string msg(what);
    if (msg.starts_with("parse error")) msg = "JSON " + msg;
    return errors::New(std::move(msg));
  } catch (const std::exception& e) {
    return errors::New(std::string("JSON parse error: ") + e.what());
  }
}

}  // namespace

Result<std::string> Marshal(const Json& v, const Options& options) {
  return MarshalImpl(v, options);
}
Result<std::string> Marshal(const OrderedJson& v, const Options& options) {
  return MarshalImpl(v, options);
}
Result<std::string> MarshalIndent(const Json& v) { return MarshalImpl(v, IndentOptions()); }
Result<std::string> MarshalIndent(const OrderedJson& v) { return MarshalImpl(v, IndentOptions()); }

Error AppendTo(std::string& out, const Json& v, const Options& options) {
  return AppendImpl(out, v, options);
}
Error AppendTo(std::string& out, const OrderedJson& v, const Options& options) {
  return AppendImpl(out, v, options);
}

Error Write(io::Writer& w, const Json& v) { return WriteImpl(w, v, IndentOptions()); }
Error Write(io::Writer& w, const OrderedJson& v) { return WriteImpl(w, v, IndentOptions()); }

// The options are read at each call, so a setter used between two values affects just the later
// ones.
Error Encoder::Encode(const Json& v) { return WriteImpl(w_, v, options_); }
Error Encoder::Encode(const OrderedJson& v) { return WriteImpl(w_, v, options_); }

Result<Json> Parse(std::string_view text, const ParseOptions& options) {
  return ParseImpl<Json>(text, options);
}
Result<OrderedJson> ParseOrdered(std::string_view text, const ParseOptions& options) {
  return ParseImpl<OrderedJson>(text, options);
}

Result<Json> Read(io::Reader& r, const ParseOptions& options) {
  ZX_ASSIGN_OR_RETURN(std::string text, io::ReadAll(r));
  return Parse(text, options);
}

// Recurses once per nesting level. Parsed values are bounded by kMaxDepth, but a value built in
// code can go deeper and use stack to match.
OrderedJson ToOrdered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OrderedJson o = OrderedJson::object();
      // Keys are unique and already sorted: append without the per-key search of operator[].
      auto& members = o.get_ref<OrderedJson::object_t&>();
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), ToOrdered(*it));
      return o;
    }
    case Json::value_t::array: {
      OrderedJson a = OrderedJson::array();
      for (const auto& child : v) a.push_back(ToOrdered(child));
      return a;
    }
    case Json::value_t::null:
      return nullptr;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::binary:
      return OrderedJson::binary(v.get_binary());
    case Json::value_t::discarded:
      break;
  }
  // A discarded value stays discarded, so writing the result still reports it as unsupported.
  return OrderedJson(OrderedJson::value_t::discarded);
}

}  // namespace zorvex::jsonw
