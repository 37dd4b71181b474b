#pragma once
// The program's one JSON writer, and its JSON reader.
//
// Values are nlohmann JSON values. `Json` keeps object keys sorted in ascending byte order (the
// order maps are written in); `OrderedJson` keeps them in insertion order (the order records are
// written in: fields in declaration order). A record that holds a map is built as an `OrderedJson`
// whose map member is converted with `ToOrdered`.
//
// Output rules, shared by every function below:
// - Texts: '"' and '\' are escaped with a backslash; line feed, carriage return and tab as \n \r
// \t;
//   other control characters as \u00XX (lower-case hex); "<", ">" and "&" as \u003c \u003e \u0026
//   unless HTML escaping is turned off; U+2028 and U+2029 always as \u2028 \u2029; bytes that are
//   not valid UTF-8 as \ufffd; every other character as its UTF-8 bytes.
// - Integers as integers. Floats in the shortest form that reads back to the same value: plain
//   decimal from 1e-6 up to (not including) 1e21, exponent form outside it with the exponent
//   unpadded ("1e+21", "1e-7", "-1.5e-10"); whole floats without a point ("3"); negative zero as
//   "-0". NaN and the infinities fail with "json: unsupported value: NaN" ("+Inf", "-Inf").
// - Binary values as standard base64 text.
// - Compact form: no white space at all. Indented form: every array element and object member on
//   its own line, starting with the prefix and one indent per nesting level, ": " after keys, and
//   empty arrays and objects written as [] and {}. Neither form ends with a line feed; `Write` and
//   `Encoder` add one.
//
// Writing is iterative, so nesting depth is limited only by memory. Parsing refuses nesting deeper
// than `kMaxDepth` levels, so that parsed values can be copied and walked recursively.
//
// Nothing here throws. Thread-safety: the free functions are pure; an `Encoder` is used by one
// thread at a time.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::jsonw {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 1000;

struct Options {
  // Written at the start of every line after the first, before the indentation (indented form).
  std::string prefix;
  // One copy per nesting level; empty gives the compact form (and the prefix is not used).
  std::string indent;
  bool escape_html = true;
};

// Compact form with HTML escaping (or as `options` say). No final line feed.
Result<std::string> Marshal(const Json& v, const Options& options = {});
Result<std::string> Marshal(const OrderedJson& v, const Options& options = {});

// Indented by one tab per level, no prefix, HTML escaping. No final line feed.
Result<std::string> MarshalIndent(const Json& v);
Result<std::string> MarshalIndent(const OrderedJson& v);

// Appends the text of v to out. On error out is left as it was.
Error AppendTo(std::string& out, const Json& v, const Options& options = {});
Error AppendTo(std::string& out, const OrderedJson& v, const Options& options = {});

// The remote-control output form: indented by one tab per level, HTML escaping, one final line
// feed, written with one call of w.Write. Returns the marshalling error (nothing is written then)
// or the writer's error.
Error Write(io::Writer& w, const Json& v);
Error Write(io::Writer& w, const OrderedJson& v);

// Writes one value at a time to a stream, each followed by a line feed, in the compact form with
// HTML escaping until told otherwise. The writer is not owned and must outlive the encoder.
class Encoder {
 public:
  explicit Encoder(io::Writer& w) : w_(w) {}
  // An empty indent gives the compact form again.
  void SetIndent(std::string prefix, std::string indent) {
    options_.prefix = std::move(prefix);
    options_.indent = std::move(indent);
  }
  void SetEscapeHTML(bool on) { options_.escape_html = on; }
  // Writes v and a line feed with one call of the writer; nothing is written when v cannot be
  // marshalled.
  Error Encode(const Json& v);
  Error Encode(const OrderedJson& v);

 private:
  io::Writer& w_;
  Options options_;
};

struct ParseOptions {
  // Make every number a float, as a reader that knows only double-precision numbers sees them
  // (large integers lose precision exactly as they would there).
  bool float_numbers = false;
};

// Parses one JSON text (surrounding white space allowed, nothing else after the value). Errors
// read "JSON parse error at line L, column C: ..." (or "JSON nesting deeper than 1000 levels").
// Repeated keys keep the last value.
Result<Json> Parse(std::string_view text, const ParseOptions& options = {});
Result<OrderedJson> ParseOrdered(std::string_view text, const ParseOptions& options = {});
// Reads r to its end and parses what it read; read errors are returned unchanged.
Result<Json> Read(io::Reader& r, const ParseOptions& options = {});

// The same value with every object's keys in ascending byte order, as an insertion-ordered value.
OrderedJson ToOrdered(const Json& v);

}  // namespace zorvex::jsonw
