#pragma once
// JSON forms of C++ values, for the remote-control calls and the option blocks.
//
// C++ has no reflection, so every type that travels through the remote-control API as JSON has a
// codec: `JSONCodec<T>` with
//   static Value Encode(const T& v);                                   // the JSON form
//   static Error Decode(const Value& in, T& out, const std::string& path);  // read it back
//   static std::string TypeName();                                     // for error messages
// Codecs are provided here for bool, integers and enums, floating-point numbers, std::string,
// std::chrono::nanoseconds, fs::Duration, the value types of fs (LogLevel, SizeSuffix, DumpFlags,
// BwTimetable), Time, std::vector, std::map with text keys, std::optional, the dynamic values
// (`Value`, jsonw::Json) and records.
//
// A record (a struct) gets its codec from a field table: specialise `JSONFields<T>` with a static
// `Table()` returning a `FieldTable<T>` that lists the fields in declaration order:
//
//   // in a header, right after the record's own header is included, before any use:
//   namespace zorvex::rc {
//   template <> struct JSONFields<serve::Options> {
//     static const FieldTable<serve::Options>& Table();
//   };
//   }
//   // in a .cpp:
//   const rc::FieldTable<serve::Options>& rc::JSONFields<serve::Options>::Table() {
//     using O = serve::Options;
//     static const auto* t = new FieldTable<O>("Options", {
//         MakeField("ListenAddr", &O::ListenAddr),
//         MakeField("BasicPass", &O::BasicPass, kNeverWritten),
//         CustomField<O>("Addr", [](const O& o) { ... }, [](const Value& v, O& o, const std::string& path) { ... }),
//     });
//     return *t;
//   }
//
// The JSON forms follow the rules of the remote-control API:
// - Numbers: integers as integers, floats as floats; spans of time (std::chrono::nanoseconds,
//   fs::Duration) as whole numbers of nanoseconds; LogLevel, SizeSuffix, DumpFlags and enums as
//   their numbers.
// - Points in time (Time) as RFC 3339 text with up to nine fraction digits.
// - Lists as arrays and maps as objects; an empty list or map is written as null (as a list or map
//   that was never set).
// - Records as objects with their fields in table order under the fields' names. Fields marked
//   kNeverWritten are left out of the JSON form (they can still be read); kOmitEmpty fields are left
//   out when their JSON form is null, false, 0, "", [] or {}; kReadOnly fields are written but never
//   read.
// - `Value` (the dynamic value) keeps every object's keys in the order it holds them. The program
//   keeps one rule for it: an object that stands for a map has its keys in ascending byte order
//   (what `FromJSON`, `Normalize` and the map codecs produce), an object that stands for a record has
//   its fields in declaration order (what the record codec produces). The writer then prints both as
//   the remote-control output requires.
//
// Reading (Decode) follows the rules a JSON reader applies to typed targets:
// - null leaves scalars and records unchanged, and empties lists, maps and optionals.
// - A record reads an object: each key goes to the field of exactly that name or, when none has
//   it, to the first field whose name matches without regard to ASCII letter case; keys that match
//   no field are ignored; fields not mentioned keep their values.
// - An integer target takes only a whole-number literal within its range (2.5, 1e3 and 300 for an
//   8-bit field are refused); a floating-point target takes any number; a text target takes only
//   text; a boolean target only true or false.
// - A dynamic target (Value, jsonw::Json, Params) takes anything, with every number as a double and
//   every object's keys sorted, as a reader that knows only double-precision numbers sees them.
// - A value of the wrong kind fails with "json: cannot unmarshal <kind> into field <Record.Field> of
//   type <type>" (kind "string", "number", "number 2.5", "bool", "array" or "object"). Decoding stops
//   at the first error; fields read before it keep their new values (Reshape in params.h is
//   all-or-nothing).
//
// Thread-safety: codecs and field tables are immutable after construction; encoding reads and
// decoding writes the given value, which the caller must guard.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fs/bwtimetable.h"
#include "fs/config_info.h"
#include "fs/dump_flags.h"
#include "fs/duration.h"
#include "fs/log_level.h"
#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::rc {

// The dynamic value of the remote-control API (see the ordering rule above).
using Value = jsonw::OrderedJson;

// The codec of T; specialised below. A type without one cannot be encoded or decoded.
template <class T>
struct JSONCodec;

template <class T>
concept HasJSONForm = requires(const T& t, const Value& v, T& out, const std::string& path) {
  { JSONCodec<T>::Encode(t) } -> std::convertible_to<Value>;
  { JSONCodec<T>::Decode(v, out, path) } -> std::same_as<Error>;
};

// The JSON form of v.
template <class T>
Value ToValue(const T& v) {
  return JSONCodec<T>::Encode(v);
}

// Reads in into out. `path` names the place being read in error messages ("ConfigInfo.Checkers");
// empty for the top level.
template <class T>
Error FromValue(const Value& in, T& out, const std::string& path = {}) {
  return JSONCodec<T>::Decode(in, out, path);
}

// A copy of v as a dynamic value reads it: every number a double, every object's keys sorted.
Value Normalize(const Value& v);
Value Normalize(const jsonw::Json& v);

// The kind of a JSON value as the decoding errors name it: "null", "bool", "number", "string",
// "array", "object".
std::string_view JSONKind(const Value& v);

// "json: cannot unmarshal <what> into field <path> of type <type>" ("into value of type <type>"
// when path is empty).
Error UnmarshalTypeError(std::string_view what, const std::string& path, std::string_view type);
// The same with <what> = JSONKind(in).
Error UnmarshalKindError(const Value& in, const std::string& path, std::string_view type);
// The same with <what> = "number <the number's JSON text>".
Error UnmarshalNumberError(const Value& in, const std::string& path, std::string_view type);

// ---- Field tables ----

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kNeverWritten = 1,  // read from JSON but left out of the JSON form (secrets, write-only settings)
  kReadOnly = 2,      // written but never read (derived values)
  kOmitEmpty = 4,     // left out of the JSON form when empty (null, false, 0, "", [], {})
};

template <class T>
struct Field {
  std::string name;  // the JSON key
  unsigned flags = kNoFlags;
  std::function<Value(const T& record)> encode;
  std::function<Error(const Value& in, T& record, const std::string& path)> decode;
};

// The fields of record type T, in declaration order. `record_name` names the type in errors.
template <class T>
class FieldTable {
 public:
  FieldTable(std::string record_name, std::vector<Field<T>> fields)
      : record_name_(std::move(record_name)), fields_(std::move(fields)) {}

  const std::string& record_name() const { return record_name_; }
  const std::vector<Field<T>>& fields() const { return fields_; }

  // The field a JSON key goes to: the one named exactly so, else the first whose name matches
  // without regard to ASCII letter case; nullptr when none does.
  const Field<T>* Find(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.name == key) return &f;
    for (const auto& f : fields_)
      if (EqualFoldASCII(f.name, key)) return &f;
    return nullptr;
  }

 private:
  static bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  std::string record_name_;
  std::vector<Field<T>> fields_;
};

// Specialise with `static const FieldTable<T>& Table();` to give record type T its JSON form.
template <class T>
struct JSONFields;

template <class T>
concept Record = requires {
  { JSONFields<T>::Table() } -> std::same_as<const FieldTable<T>&>;
};

// A field bound to a data member, encoded and decoded with the member type's codec.
template <class T, class M>
Field<T> MakeField(std::string name, M T::*member, unsigned flags = kNoFlags) {
  Field<T> f;
  f.name = std::move(name);
  f.flags = flags;
  f.encode = [member](const T& record) { return ToValue(record.*member); };
  f.decode = [member](const Value& in, T& record, const std::string& path) {
    return FromValue(in, record.*member, path);
  };
  return f;
}

// A field with its own conversion (a member stored in another form, a derived value). `decode`
// may be empty for a field that is never read.
template <class T>
Field<T> CustomField(std::string name, std::function<Value(const T&)> encode,
                     std::function<Error(const Value&, T&, const std::string&)> decode,
                     unsigned flags = kNoFlags) {
  Field<T> f;
  f.name = std::move(name);
  f.flags = decode ? flags : (flags | kReadOnly);
  f.encode = std::move(encode);
  f.decode = std::move(decode);
  return f;
}

// ---- Codecs ----

namespace json_form_internal {

bool IsEmptyForm(const Value& v);

template <class I>
std::string IntegerTypeName() {
  std::string name = std::is_signed_v<I> ? "int" : "uint";
  if (sizeof(I) != 4 || !std::is_signed_v<I>) name += std::to_string(sizeof(I) * 8);
  return name;
}

template <class I>
Error DecodeInteger(const Value& in, I& out, const std::string& path, std::string_view type) {
  if (in.is_null()) return Error();
  if (!in.is_number()) return UnmarshalKindError(in, path, type);
  if (in.is_number_float()) return UnmarshalNumberError(in, path, type);
  if (in.is_number_unsigned()) {
    const uint64_t u = in.get<uint64_t>();
    if (!std::in_range<I>(u)) return UnmarshalNumberError(in, path, type);
    out = static_cast<I>(u);
  } else {
    const int64_t i = in.get<int64_t>();
    if (!std::in_range<I>(i)) return UnmarshalNumberError(in, path, type);
    out = static_cast<I>(i);
  }
  return Error();
}

}  // namespace json_form_internal

template <>
struct JSONCodec<bool> {
  static Value Encode(bool v) { return v; }
  static Error Decode(const Value& in, bool& out, const std::string& path) {
    if (in.is_null()) return Error();
    if (!in.is_boolean()) return UnmarshalKindError(in, path, TypeName());
    out = in.get<bool>();
    return Error();
  }
  static std::string TypeName() { return "bool"; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct JSONCodec<I> {
  static Value Encode(I v) { return v; }
  static Error Decode(const Value& in, I& out, const std::string& path) {
    return json_form_internal::DecodeInteger(in, out, path, TypeName());
  }
  static std::string TypeName() { return json_form_internal::IntegerTypeName<I>(); }
};

template <class E>
  requires std::is_enum_v<E>
struct JSONCodec<E> {
  using U = std::underlying_type_t<E>;
  static Value Encode(E v) { return static_cast<U>(v); }
  static Error Decode(const Value& in, E& out, const std::string& path) {
    U u = static_cast<U>(out);
    ZX_RETURN_IF_ERROR(json_form_internal::DecodeInteger(in, u, path, TypeName()));
    out = static_cast<E>(u);
    return Error();
  }
  static std::string TypeName() { return json_form_internal::IntegerTypeName<U>(); }
};

template <class F>
  requires std::is_floating_point_v<F>
struct JSONCodec<F> {
  static Value Encode(F v) { return static_cast<double>(v); }
  static Error Decode(const Value& in, F& out, const std::string& path) {
    if (in.is_null()) return Error();
    if (!in.is_number()) return UnmarshalKindError(in, path, TypeName());
    out = static_cast<F>(in.get<double>());
    return Error();
  }
  static std::string TypeName() { return sizeof(F) == 4 ? "float32" : "float64"; }
};

template <>
struct JSONCodec<std::string> {
  static Value Encode(const std::string& v) { return v; }
  static Error Decode(const Value& in, std::string& out, const std::string& path) {
    if (in.is_null()) return Error();
    if (!in.is_string()) return UnmarshalKindError(in, path, TypeName());
    out = in.get_ref<const std::string&>();
    return Error();
  }
  static std::string TypeName() { return "string"; }
};

// Spans of time: whole numbers of nanoseconds.
template <>
struct JSONCodec<std::chrono::nanoseconds> {
  static Value Encode(std::chrono::nanoseconds v) { return static_cast<int64_t>(v.count()); }
  static Error Decode(const Value& in, std::chrono::nanoseconds& out, const std::string& path) {
    int64_t n = out.count();
    ZX_RETURN_IF_ERROR(json_form_internal::DecodeInteger(in, n, path, TypeName()));
    out = std::chrono::nanoseconds(n);
    return Error();
  }
  static std::string TypeName() { return "Duration"; }
};

template <>
struct JSONCodec<fs::Duration> {
  static Value Encode(fs::Duration v) { return v.count(); }
  static Error Decode(const Value& in, fs::Duration& out, const std::string& path) {
    int64_t n = out.count();
    ZX_RETURN_IF_ERROR(json_form_internal::DecodeInteger(in, n, path, TypeName()));
    out = fs::Duration::FromNanos(n);
    return Error();
  }
  static std::string TypeName() { return "Duration"; }
};

// The value types of fs that are numbers underneath. `Underlying` is the number type.
template <class T, class Underlying>
struct NumberLikeCodec {
  static Value Encode(const T& v) { return static_cast<Underlying>(v); }
  static Error Decode(const Value& in, T& out, const std::string& path, std::string_view type) {
    Underlying u = static_cast<Underlying>(out);
    ZX_RETURN_IF_ERROR(json_form_internal::DecodeInteger(in, u, path, type));
    out = T(u);
    return Error();
  }
};

template <>
struct JSONCodec<fs::LogLevel> {
  static Value Encode(fs::LogLevel v) { return NumberLikeCodec<fs::LogLevel, uint8_t>::Encode(v); }
  static Error Decode(const Value& in, fs::LogLevel& out, const std::string& path) {
    return NumberLikeCodec<fs::LogLevel, uint8_t>::Decode(in, out, path, TypeName());
  }
  static std::string TypeName() { return "LogLevel"; }
};

template <>
struct JSONCodec<fs::SizeSuffix> {
  static Value Encode(fs::SizeSuffix v) { return NumberLikeCodec<fs::SizeSuffix, int64_t>::Encode(v); }
  static Error Decode(const Value& in, fs::SizeSuffix& out, const std::string& path) {
    return NumberLikeCodec<fs::SizeSuffix, int64_t>::Decode(in, out, path, TypeName());
  }
  static std::string TypeName() { return "SizeSuffix"; }
};

template <>
struct JSONCodec<fs::DumpFlags> {
  static Value Encode(fs::DumpFlags v) { return NumberLikeCodec<fs::DumpFlags, int64_t>::Encode(v); }
  static Error Decode(const Value& in, fs::DumpFlags& out, const std::string& path) {
    return NumberLikeCodec<fs::DumpFlags, int64_t>::Decode(in, out, path, TypeName());
  }
  static std::string TypeName() { return "DumpFlags"; }
};

// Points in time: RFC 3339 text.
template <>
struct JSONCodec<Time> {
  static Value Encode(const Time& v) { return v.RFC3339Nano(); }
  static Error Decode(const Value& in, Time& out, const std::string& path);
  static std::string TypeName() { return "Time"; }
};

// The dynamic values: taken as they are when encoding, normalised when decoding.
template <>
struct JSONCodec<Value> {
  static Value Encode(const Value& v) { return v; }
  static Error Decode(const Value& in, Value& out, const std::string&) {
    out = Normalize(in);
    return Error();
  }
  static std::string TypeName() { return "interface {}"; }
};

template <>
struct JSONCodec<jsonw::Json> {
  static Value Encode(const jsonw::Json& v) { return Value(v); }
  static Error Decode(const Value& in, jsonw::Json& out, const std::string&) {
    out = jsonw::Json(Normalize(in));
    return Error();
  }
  static std::string TypeName() { return "interface {}"; }
};

template <class T>
  requires HasJSONForm<T>
struct JSONCodec<std::vector<T>> {
  static Value Encode(const std::vector<T>& v) {
    if (v.empty()) return nullptr;
    Value a = Value::array();
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  }
  static Error Decode(const Value& in, std::vector<T>& out, const std::string& path) {
    if (in.is_null()) {
      out.clear();
      return Error();
    }
    if (!in.is_array()) return UnmarshalKindError(in, path, TypeName());
    std::vector<T> result;
    result.reserve(in.size());
    for (const auto& e : in) {
      result.emplace_back();
      ZX_RETURN_IF_ERROR(FromValue(e, result.back(), path));
    }
    out = std::move(result);
    return Error();
  }
  static std::string TypeName() { return "[]" + JSONCodec<T>::TypeName(); }
};

template <class T, class Cmp>
  requires HasJSONForm<T>
struct JSONCodec<std::map<std::string, T, Cmp>> {
  using M = std::map<std::string, T, Cmp>;
  static Value Encode(const M& m) {
    if (m.empty()) return nullptr;
    Value o = Value::object();
    for (const auto& [k, v] : m) o[k] = ToValue(v);
    return o;
  }
  // Keys of the object are added or replaced; other keys of the map stay.
  static Error Decode(const Value& in, M& out, const std::string& path) {
    if (in.is_null()) {
      out.clear();
      return Error();
    }
    if (!in.is_object()) return UnmarshalKindError(in, path, TypeName());
    for (auto it = in.begin(); it != in.end(); ++it) {
      T& slot = out[it.key()];
      ZX_RETURN_IF_ERROR(FromValue(*it, slot, path));
    }
    return Error();
  }
  static std::string TypeName() { return "map[string]" + JSONCodec<T>::TypeName(); }
};

template <class T>
  requires HasJSONForm<T>
struct JSONCodec<std::optional<T>> {
  static Value Encode(const std::optional<T>& v) { return v ? ToValue(*v) : Value(nullptr); }
  static Error Decode(const Value& in, std::optional<T>& out, const std::string& path) {
    if (in.is_null()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return FromValue(in, *out, path);
  }
  static std::string TypeName() { return "*" + JSONCodec<T>::TypeName(); }
};

template <class T>
  requires Record<T>
struct JSONCodec<T> {
  static Value Encode(const T& record) {
    const FieldTable<T>& table = JSONFields<T>::Table();
    Value o = Value::object();
    auto& members = o.template get_ref<Value::object_t&>();
    for (const auto& f : table.fields()) {
      if (f.flags & kNeverWritten) continue;
      Value v = f.encode(record);
      if ((f.flags & kOmitEmpty) && json_form_internal::IsEmptyForm(v)) continue;
      members.emplace_back(f.name, std::move(v));
    }
    return o;
  }
  static Error Decode(const Value& in, T& record, const std::string& path) {
    const FieldTable<T>& table = JSONFields<T>::Table();
    if (in.is_null()) return Error();
    if (!in.is_object()) return UnmarshalKindError(in, path, TypeName());
    const std::string& prefix = path.empty() ? table.record_name() : path;
    for (auto it = in.begin(); it != in.end(); ++it) {
      const Field<T>* f = table.Find(it.key());
      if (f == nullptr || (f->flags & kReadOnly) || !f->decode) continue;
      ZX_RETURN_IF_ERROR(f->decode(*it, record, prefix + "." + f->name));
    }
    return Error();
  }
  static std::string TypeName() { return JSONFields<T>::Table().record_name(); }
};

// --bwlimit's timetable: the list of its slots.
template <>
struct JSONFields<fs::BwTimeSlot> {
  static const FieldTable<fs::BwTimeSlot>& Table();
};

template <>
struct JSONCodec<fs::BwTimetable> {
  static Value Encode(const fs::BwTimetable& v) { return ToValue(v.slots); }
  static Error Decode(const Value& in, fs::BwTimetable& out, const std::string& path) {
    return FromValue(in, out.slots, path);
  }
  static std::string TypeName() { return "BwTimetable"; }
};

// The global settings, the option block "main": every field under its own name. BindAddr is the
// address as text ("192.0.2.1", "2001:db8::1"; "" for none).
template <>
struct JSONFields<fs::ConfigInfo> {
  static const FieldTable<fs::ConfigInfo>& Table();
};

}  // namespace zorvex::rc
