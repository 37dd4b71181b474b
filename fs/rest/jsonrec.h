#pragma once
// Reading the records of a service's JSON answers, for the api/ layers of the backends:
//
//   - field readers for hand-written from_json functions: a member that is missing or null keeps
//     the field's default, a member of the wrong kind throws (rest::DecodeJSON turns the throw
//     into "json: <what>");
//   - `RecordError`: a service's error record as an error value of the program, its text given
//     by the record;
//   - `SaxDecoder` and `DecodeStreamed`: the common state of a streamed (SAX) decoder that reads
//     a long listing straight from the text into the service's records, without a document tree.
//
// Thread-safety: the functions are pure; a decoder is used by one thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::rest::json {

// The member key of j when j is an object holding it with a value other than null.
const jsonw::Json* Field(const jsonw::Json& j, const char* key);

// Reads member key into out when it is present and not null.
template <class T>
void Get(const jsonw::Json& j, const char* key, T& out) {
  if (const jsonw::Json* v = Field(j, key)) v->get_to(out);
}

// As Get, into an optional that stays empty when the member is missing or null.
template <class T>
void GetOpt(const jsonw::Json& j, const char* key, std::optional<T>& out) {
  if (const jsonw::Json* v = Field(j, key)) {
    T value;
    v->get_to(value);
    out = std::move(value);
  }
}

// Throws std::runtime_error "cannot unmarshal <kind of j> into <what>" unless j is an object.
void RequireObject(const jsonw::Json& j, const char* what);

// The n decimal digits of s from pos as a number in out; false when s is shorter or one of them
// is not a digit (out is then unspecified).
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out);

// A service's error record as an error value; its text is Text(record), Text being a member
// function of the record or any callable on it. A service names its own:
//   using ServiceError = rest::json::RecordError<ErrorRecord, &ErrorRecord::Message>;
// and finds it in a chain with errors::As<ServiceError>.
template <class Record, auto Text>
class RecordError : public ErrorNode {
 public:
  explicit RecordError(Record r) : r_(std::move(r)) {}
  std::string Message() const override { return std::invoke(Text, r_); }
  const Record& record() const { return r_; }

 private:
  Record r_;
};

// An error value holding a new E (a RecordError or a class derived from one) made from r.
template <class E, class Record>
::zorvex::Error NewRecordError(Record r) {
  return ::zorvex::Error(std::make_shared<E>(std::move(r)));
}

// The member of rec that key names in fields, a table of {key, pointer to a member of Rec};
// nullptr when it names none.
//   static constexpr std::pair<std::string_view, std::string Item::*> kText[] = {{"id", &Item::ID}, …};
//   if (std::string* f = rest::json::MemberNamed(key_, item, kText)) *f = std::move(v);
template <class Rec, class M, std::size_t N>
M* MemberNamed(std::string_view key, Rec& rec, const std::pair<std::string_view, M Rec::*> (&fields)[N]) {
  for (const auto& [k, m] : fields) {
    if (k == key) return &(rec.*m);
  }
  return nullptr;
}

// The state every streamed decoder of a listing keeps, and the events it handles alike. Frame is
// the decoder's own enumeration of the places it can be in (the top object, a list, a record …).
//   - A value of no interest is skipped whole: the decoder calls Skip() at its start; inside it,
//     Nested() (at the start of an object or a list) and Close() (at its end) only count depth,
//     and key() forgets nothing.
//   - key() remembers the name of the member whose value comes next.
//   - end_object()/end_array() leave the innermost frame (a decoder hides them to do more).
//   - parse_error() keeps "json: <what>" of the parser.
// The decoder gives the value events (null, boolean, number_integer, number_unsigned,
// number_float, string, binary) and start_object/start_array, which begin with Nested(). It
// declares none of the members below again (a second frames_ would hide the one Close() pops).
template <class Frame>
class SaxDecoder {
 public:
  const std::string& error() const { return err_; }
  // The length of the text being decoded (DecodeStreamed sets it), for ReserveFor.
  void SetTextSize(std::size_t n) { text_size_ = n; }

  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }

 protected:
  // At the start of an object or a list: true (handled) inside a skipped value, one level deeper.
  bool Nested() {
    if (skip_ == 0) return false;
    ++skip_;
    return true;
  }
  // At the end of an object or a list: one level out of a skipped value, or out of the innermost
  // frame.
  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    frames_.pop_back();
    return true;
  }
  // At the start of a value of no interest: it is skipped whole.
  bool Skip() {
    skip_ = 1;
    return true;
  }
  bool Skipping() const { return skip_ > 0; }
  // Makes room in list, as its array starts, for as many records as the text could hold if each
  // took min_bytes of it: a long page is then filled without moving its records as the list grows,
  // and the room asked for stays within a bounded multiple of the text's own size.
  template <class List>
  void ReserveFor(List& list, std::size_t min_bytes) const {
    list.reserve(list.size() + text_size_ / min_bytes);
  }
  // Keeps e as the decoder's error and stops the parse.
  bool Fail(std::string e) {
    err_ = std::move(e);
    return false;
  }
  // Where a scalar value lands: 0 inside a skipped value; -1, with message as the error, at the
  // top of the text or where in_list(innermost frame) says only records belong; else 1.
  template <class InList>
  int Enter(InList in_list, const char* message) {
    if (skip_ > 0) return 0;
    if (frames_.empty() || in_list(frames_.back())) {
      err_ = message;
      return -1;
    }
    return 1;
  }

  std::vector<Frame> frames_;
  std::string key_;
  int skip_ = 0;
  std::string err_;
  std::size_t text_size_ = 0;
};

// Decodes text into out with a decoder Sax made from out (Sax(out)): out starts from its default;
// on failure it is emptied again and the error is the decoder's, or `malformed` when the parser
// stopped without one.
template <class Sax, class T>
::zorvex::Error DecodeStreamed(std::string_view text, T& out, const char* malformed) {
  out = T{};
  Sax sax(out);
  if constexpr (requires { sax.SetTextSize(text.size()); }) sax.SetTextSize(text.size());
  if (!jsonw::Json::sax_parse(text.begin(), text.end(), &sax)) {
    out = T{};
    return errors::New(sax.error().empty() ? std::string(malformed) : sax.error());
  }
  return ::zorvex::Error();
}

}  // namespace zorvex::rest::json
