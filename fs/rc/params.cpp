/*
 * Turns JSON into parameter maps and back, reads typed values out of them, and gives the text
 * forms used in messages. Input passes through FromJSON, which normalises each member before
 * storing it; values that calls store themselves skip that step, so the numeric getters handle
 * integer kinds as well as doubles. The typed getters start from Get, which alone reports a
 * missing key, and report a value they can't use as an invalid parameter. Output goes through one
 * ordered object that is filled from the sorted map and then written whole.
 */
#include "fs/rc/params.h"

#include <cmath>
#include <limits>
#include <memory>

#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"

namespace zorvex::rc {

std::string ErrParamNotFound::Message() const {
  // %q escapes the key, so one holding a quote or a line feed still gives a message on one line.
  return gofmt::Sprintf("Didn't find key %q in input", key_);
}

Error NewErrParamNotFound(std::string key) {
  return Error(std::make_shared<ErrParamNotFound>(std::move(key)));
}

Error NewErrParamInvalid(Error err) { return Error(std::make_shared<ErrParamInvalid>(std::move(err))); }

bool IsErrParamNotFound(const Error& err) { return err.As<ErrParamNotFound>() != nullptr; }
bool IsErrParamInvalid(const Error& err) { return err.As<ErrParamInvalid>() != nullptr; }
bool NotErrParamNotFound(const Error& err) { return err && !IsErrParamNotFound(err); }

// ---- Params ----

Result<Params> Params::FromJSON(const jsonw::Json& object) {
  // Each member straight into its normalised form, without a converted copy of the whole first.
  Params p;
  if (object.is_null()) return p;
  if (!object.is_object()) return Errorf("parameters must be a JSON object, not %s", JSONKind(Value(object)));
  // The object's keys come sorted, as the map keeps them: each goes at the end.
  for (auto it = object.begin(); it != object.end(); ++it) p.map_.emplace_hint(p.map_.end(), it.key(), Normalize(*it));
  return p;
}

Result<Params> Params::FromJSON(const Value& object) {
  Params p;
  if (object.is_null()) return p;
  if (!object.is_object()) return Errorf("parameters must be a JSON object, not %s", JSONKind(object));
  // A Value keeps its keys in whatever order it was built, so the end-of-map hint used for sorted
  // input would not fit here; the map does the sorting.
  for (auto it = object.begin(); it != object.end(); ++it) p.map_[it.key()] = Normalize(*it);
  return p;
}

Result<Params> ParseParams(std::string_view text) {
  // With float_numbers an integer beyond 2^53 may already be rounded here: 9007199254740993
  // arrives as 9007199254740992.
  ZX_ASSIGN_OR_RETURN(jsonw::Json j, jsonw::Parse(text, jsonw::ParseOptions{.float_numbers = true}));
  return Params::FromJSON(j);
}

bool Params::erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

Value& Params::operator[](std::string_view key) {
  // Looking up first means a std::string is built from the key only when a new entry is needed.
  auto it = map_.find(key);
  if (it != map_.end()) return it->second;
  return map_.emplace(std::string(key), Value()).first->second;
}

Value Params::ToValue() const {
  Value o = Value::object();
  auto& members = o.get_ref<Value::object_t&>();
  members.reserve(map_.size());
  // Appending does no search for an equal key; none is needed, because the map's keys are unique
  // and already sorted.
  for (const auto& [k, v] : map_) members.emplace_back(k, v);
  return o;
}

Error JSONCodec<Params>::Decode(const Value& in, Params& out, const std::string& path) {
  if (in.is_null()) {
    out.clear();
    return Error();
  }
  if (!in.is_object()) return UnmarshalKindError(in, path, TypeName());
  // Nothing is cleared first, so decoding {"b": 3} into a map holding a and b keeps a and replaces
  // b. The kind check above runs before the first write.
  for (auto it = in.begin(); it != in.end(); ++it) out[it.key()] = Normalize(*it);
  return Error();
}

// ---- getters ----

namespace {

// Names both the wanted kind and the kind found, so a client sees why a value that is present was
// refused.
Error Expecting(std::string_view want, std::string_view key, const Value& v) {
  return NewErrParamInvalid(
      errors::New(gofmt::Sprintf("expecting %s value for key %q (was %s)", want, key, ValueTypeName(v))));
}

Error CouldNotParse(std::string_view key, const std::string& text, std::string_view as, Error cause) {
  // Wrapping keeps the parser's error as a cause, so callers can still test for a syntax error
  // with errors::Is.
  return NewErrParamInvalid(errors::Wrapf(std::move(cause), "couldn't parse key %q (%v) as %s", key, text, as));
}

// Only these exact spellings count: "tRUE", "yes" and the empty text are syntax errors, not false.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return strconv::SyntaxError("ParseBool", s);
}

}  // namespace

Result<const Value*> Params::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return NewErrParamNotFound(std::string(key));
  return &it->second;
}

Result<std::string> Params::GetString(std::string_view key) const {
  ZX_ASSIGN_OR_RETURN(const Value* v, Get(key));
  if (!v->is_string()) return Expecting("string", key, *v);
  return v->get_ref<const std::string&>();
}

Result<int64_t> Params::GetInt64(std::string_view key) const {
  ZX_ASSIGN_OR_RETURN(const Value* v, Get(key));
  switch (v->type()) {
    case Value::value_t::number_integer:
      return v->get<int64_t>();
    case Value::value_t::number_unsigned: {
      const uint64_t u = v->get<uint64_t>();
      // Compared as unsigned before the cast; 18446744073709551615 would otherwise come out as -1.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return NewErrParamInvalid(errors::New(gofmt::Sprintf("key %q (%v) overflows int64 ", key, u)));
      return static_cast<int64_t>(u);
    }
    case Value::value_t::number_float: {
      const double f = v->get<double>();
      // 2^63 itself does not fit; NaN fails both comparisons.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (!(f < kTwo63 && f >= -kTwo63))
        return NewErrParamInvalid(errors::New(gofmt::Sprintf("key %q (%v) overflows int64 ", key, f)));
      // The cast drops the fraction, so 3.7 gives 3 and -2.9 gives -2. It must stay behind the
      // range check, because converting a double that does not fit is undefined behaviour.
      return static_cast<int64_t>(f);
    }
    case Value::value_t::string: {
      const std::string& s = v->get_ref<const std::string&>();
      // A text must be a whole integer: "2.5e3" fails here although GetFloat64 reads it as 2500.
      auto r = strconv::ParseInt(s);
      if (!r.ok()) return CouldNotParse(key, s, "int64", r.error());
      return *r;
    }
    default:
      return Expecting("int64", key, *v);
  }
}

Result<double> Params::GetFloat64(std::string_view key) const {
  ZX_ASSIGN_OR_RETURN(const Value* v, Get(key));
  switch (v->type()) {
    case Value::value_t::number_float:
      return v->get<double>();
    case Value::value_t::number_integer:
      // Integers beyond 2^53 are rounded to a nearby double without an error.
      return static_cast<double>(v->get<int64_t>());
    case Value::value_t::number_unsigned:
      return static_cast<double>(v->get<uint64_t>());
    case Value::value_t::string: {
      const std::string& s = v->get_ref<const std::string&>();
      auto r = strconv::ParseFloat(s);
      if (!r.ok()) return CouldNotParse(key, s, "float64", r.error());
      return *r;
    }
    default:
      return Expecting("float64", key, *v);
  }
}

Result<bool> Params::GetBool(std::string_view key) const {
  ZX_ASSIGN_OR_RETURN(const Value* v, Get(key));
  switch (v->type()) {
    case Value::value_t::boolean:
      return v->get<bool>();
    case Value::value_t::number_float:
      // NaN differs from 0, so it counts as true.
      return v->get<double>() != 0;
    case Value::value_t::number_integer:
      return v->get<int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v->get<uint64_t>() != 0;
    case Value::value_t::string: {
      const std::string& s = v->get_ref<const std::string&>();
      auto r = ParseBool(s);
      if (!r.ok()) return CouldNotParse(key, s, "bool", r.error());
      return *r;
    }
    default:
      return Expecting("bool", key, *v);
  }
}

// ---- Reshape ----

namespace params_internal {

// Going through text makes a NaN or infinite number fail at the writing step, before Reshape
// touches its target. ParseOrdered is used without float_numbers, which lets large integers
// survive the trip.
Result<Value> RoundTrip(const Value& v) {
  auto text = jsonw::Marshal(v);
  if (!text.ok()) return errors::Wrap(text.error(), "Reshape failed to Marshal");
  auto parsed = jsonw::ParseOrdered(*text);
  if (!parsed.ok()) return errors::Wrap(parsed.error(), "Reshape failed to Unmarshal");
  return std::move(parsed).value();
}

// Reshape also passes its final result through here on success, so an empty error has to come back
// empty.
Error UnmarshalFailed(Error err) { return errors::Wrap(std::move(err), "Reshape failed to Unmarshal"); }

}  // namespace params_internal

// ---- Output ----

Error WriteJSON(io::Writer& w, const Params& p) { return jsonw::Write(w, p.ToValue()); }

Error WriteJSON(io::Writer& w, Params&& p) {
  // The members are moved into the object written, not copied.
  Value o = Value::object();
  auto& members = o.get_ref<Value::object_t&>();
  members.reserve(p.size());
  for (auto& [k, v] : p) members.emplace_back(k, std::move(v));
  // Moving a value out leaves its key behind, so the map is emptied explicitly. This happens
  // before the write, so p is empty even when the write fails and can't be used to try again.
  p.clear();
  return jsonw::Write(w, o);
}

Error WriteJSON(io::Writer& w, const std::optional<Params>& p) {
  if (!p) return jsonw::Write(w, Value(nullptr));
  // *p is const here, which selects the copying overload and leaves the caller's map intact.
  return WriteJSON(w, *p);
}

// ---- Text forms ----

namespace {

// Appends to one shared string while it recurses into lists and objects. Texts are not quoted, so
// ["a b"] and ["a", "b"] both give [a b]: the form is for reading, not for parsing back.
void AppendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "<nil>";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      out += gofmt::FormatFloatShortest(v.get<double>(), 'g');
      break;
    case Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += "map[";
      bool first = true;
      // Keys come out in the order the object holds them; sorted output depends on how the object
      // was built.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendValue(out, *it);
      }
      out += ']';
      break;
    }
    case Value::value_t::binary: {
      out += '[';
      bool first = true;
      // Bytes are printed as decimal numbers, so the bytes 1 and 255 give [1 255].
      for (uint8_t b : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case Value::value_t::discarded:
      out += "<discarded>";
      break;
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string FormatParams(const Params& p) { return FormatValue(p.ToValue()); }

// These names appear in the getters' error messages. A 3 that came in through ParseParams is
// reported as float64, while a 3 stored by code as an int64_t is reported as int64.
std::string ValueTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
      return "int64";
    case Value::value_t::number_unsigned:
      return "uint64";
    case Value::value_t::number_float:
      return "float64";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "[]interface {}";
    case Value::value_t::object:
      return "map[string]interface {}";
    case Value::value_t::binary:
      return "[]uint8";
    default:
      return "<discarded>";
  }
}

}  // namespace zorvex::rc
