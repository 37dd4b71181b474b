#pragma once
// Params: the JSON object a remote-control call takes as input and returns as output, with its
// typed getters, the two parameter errors, Reshape (typed records from loose JSON and back) and
// WriteJSON (the remote-control output form).
//
//   Result<Params> MyCall(const Context& ctx, Params in) {
//     ZX_ASSIGN_OR_RETURN(std::string name, in.GetString("name"));
//     auto n = in.GetInt64("count");
//     if (NotErrParamNotFound(n.error())) return n.error();   // a missing key means "default"
//     Params out;
//     out["name"] = name;                 // any JSON value
//     out.Set("stats", snapshot);         // any value with a JSON form (json_form.h)
//     return out;
//   }
//
// Values that arrive as JSON (ParseParams, FromJSON) hold every number as a double and every
// object with its keys sorted, as a reader that knows only double-precision numbers sees them;
// values that calls put in may be any JSON value (integers stay integers) and records in their
// field order (see the ordering rule in json_form.h). A `Value` object is written in the order it
// holds its keys: build a nested map as a jsonw::Json (always sorted) or a Params and assign it,
// rather than filling a Value object key by key.
//
// Thread-safety: a Params belongs to the one call that receives or builds it and carries no lock.
// The getters never change it.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "fs/rc/json_form.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::rc {

// ---- Parameter errors ----

// A key the call needs is absent: "Didn't find key %q in input".
class ErrParamNotFound : public ErrorNode {
 public:
  explicit ErrParamNotFound(std::string key) : key_(std::move(key)) {}
  std::string Message() const override;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// A key is present but its value is unusable. The message is the wrapped error's message
// unchanged; the wrapped error is its cause.
class ErrParamInvalid : public ErrorNode {
 public:
  explicit ErrParamInvalid(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Next() const override { return err_; }

 private:
  Error err_;
};

Error NewErrParamNotFound(std::string key);
Error NewErrParamInvalid(Error err);

// Whether err itself (not one of its causes) is an ErrParamNotFound / ErrParamInvalid. The server
// answers such failures with status 400.
bool IsErrParamNotFound(const Error& err);
bool IsErrParamInvalid(const Error& err);
// True when there is an error and it is not an ErrParamNotFound: for optional parameters, where a
// missing key means "use the default" and every other error is reported.
bool NotErrParamNotFound(const Error& err);

// ---- Params ----

class Params {
 public:
  using Map = std::map<std::string, Value, std::less<>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  Params() = default;
  Params(std::initializer_list<Map::value_type> init) : map_(init) {}

  // From a parsed JSON object, normalised as JSON input is (numbers as doubles, keys sorted).
  // null gives the empty map. Error: "parameters must be a JSON object, not <kind>".
  static Result<Params> FromJSON(const jsonw::Json& object);
  static Result<Params> FromJSON(const Value& object);

  // ---- map access ----
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  bool contains(std::string_view key) const { return map_.find(key) != map_.end(); }
  // Removes key; returns whether it was there.
  bool erase(std::string_view key);
  void clear() { map_.clear(); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(std::string_view key) const { return map_.find(key); }
  const Map& map() const { return map_; }

  // The value under key, made null when absent.
  Value& operator[](std::string_view key);
  // Stores the JSON form of v under key, replacing what was there.
  template <class T>
    requires HasJSONForm<T>
  void Set(std::string_view key, const T& v) {
    (*this)[key] = rc::ToValue(v);
  }

  // The map as one JSON object, keys in ascending byte order.
  Value ToValue() const;

  // ---- getters: a missing key gives ErrParamNotFound, a bad value ErrParamInvalid ----

  // The value, whatever its kind (a JSON null is a present value). Never nullptr on success; valid
  // until the map is changed.
  Result<const Value*> Get(std::string_view key) const;
  // Text only: "expecting string value for key %q (was %T)".
  Result<std::string> GetString(std::string_view key) const;
  // Integers unchanged; doubles truncated toward zero, refused from 2^63 up and below -2^63 ("key
  // %q (%v) overflows int64 "); texts parsed as base-10 integers ("couldn't parse key %q (%v) as
  // int64: <parser error>"); else "expecting int64 value for key %q (was %T)".
  Result<int64_t> GetInt64(std::string_view key) const;
  // Doubles unchanged; integers converted; texts parsed ("couldn't parse key %q (%v) as float64:
  // <parser error>"); else "expecting float64 value for key %q (was %T)".
  Result<double> GetFloat64(std::string_view key) const;
  // Booleans; numbers (true when not zero); the texts 1 t T TRUE true True / 0 f F FALSE false
  // False ("couldn't parse key %q (%v) as bool: <parser error>" for any other); else "expecting bool
  // value for key %q (was %T)".
  Result<bool> GetBool(std::string_view key) const;
  // Fills out from the value with Reshape; a failure is an ErrParamInvalid "key %q: <Reshape
  // error>".
  template <class T>
  Error GetStruct(std::string_view key, T& out) const;

  friend bool operator==(const Params&, const Params&) = default;

 private:
  Map map_;
};

// Parses a JSON text holding one object into Params (numbers as doubles). Errors: the JSON
// reader's, or that of FromJSON.
Result<Params> ParseParams(std::string_view text);

template <>
struct JSONCodec<Params> {
  static Value Encode(const Params& p) { return p.ToValue(); }
  // null empties the map; an object's keys are added or replaced, normalised.
  static Error Decode(const Value& in, Params& out, const std::string& path);
  static std::string TypeName() { return "map[string]interface {}"; }
};

// ---- Reshape ----

namespace params_internal {
// Writes v as JSON text and reads it back (integers stay exact); errors wrapped with "Reshape
// failed to Marshal" / "Reshape failed to Unmarshal".
Result<Value> RoundTrip(const Value& v);
Error UnmarshalFailed(Error err);
}  // namespace params_internal

// Fills out from in by writing in as JSON and reading that JSON into out (see json_form.h for
// how records, maps and dynamic values read). Errors: the writing step's wrapped with "Reshape
// failed to Marshal" (a NaN or infinite number), the reading step's wrapped with "Reshape failed to
// Unmarshal". All or nothing: on failure out is unchanged; on success only the parts the JSON
// mentions are written.
template <class Out, class In>
  requires(HasJSONForm<Out> && HasJSONForm<In>)
Error Reshape(Out& out, const In& in) {
  ZX_ASSIGN_OR_RETURN(Value v, params_internal::RoundTrip(ToValue(in)));
  if constexpr (std::is_copy_constructible_v<Out>) {
    Out scratch = out;
    if (Error err = FromValue(v, scratch); err) return params_internal::UnmarshalFailed(std::move(err));
  }
  return params_internal::UnmarshalFailed(FromValue(v, out));
}

template <class T>
Error Params::GetStruct(std::string_view key, T& out) const {
  ZX_ASSIGN_OR_RETURN(const Value* v, Get(key));
  Error err = Reshape(out, *v);
  if (err) return NewErrParamInvalid(errors::Wrapf(err, "key %q", key));
  return Error();
}

// ---- Output ----

// Writes p in the remote-control output form (keys sorted, records in field order, one tab per
// level, "<", ">", "&", U+2028 and U+2029 escaped, a final line feed) with one call of w.Write.
// Returns the marshalling error (nothing written) or the writer's error.
Error WriteJSON(io::Writer& w, const Params& p);
// The same, moving the values out of p (left empty) instead of copying them.
Error WriteJSON(io::Writer& w, Params&& p);
// An absent map is written as "null".
Error WriteJSON(io::Writer& w, const std::optional<Params>& p);

// ---- Text forms ----

// The natural text form of a value (what %v prints): texts unchanged, numbers in their shortest
// form (1e+19), null "<nil>", lists "[a b]", objects "map[k:v k2:v2]".
std::string FormatValue(const Value& v);
// "map[k:v ...]" in key order.
std::string FormatParams(const Params& p);
// The name of a value's kind (what %T prints): "float64", "int64", "uint64", "bool", "string",
// "<nil>", "[]interface {}", "map[string]interface {}".
std::string ValueTypeName(const Value& v);

}  // namespace zorvex::rc
