#pragma once
// Formatting with the verbs of the program's messages: %v %s %q %d %x %X %o %b %c %f %e %g %t %T %p %%,
// with flags (- + # 0 blank), width and precision, including * for either.
//
// Arguments are turned into `Arg` values: integers, floating-point numbers, bool, text, characters,
// anything with a `String()` member (printed through it) or a raw or smart pointer to such a value
// (null prints "<nil>"), `Error` (through its message) and
// std::chrono durations (the standard span text). A verb that does not fit its argument prints Go's
// "%!d(string=x)" form, a missing argument "%!d(MISSING)" and extra ones "%!(EXTRA type=value)".
//
// Thread-safety: pure functions.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace zorvex::gofmt {

// One formatted argument.
struct Arg {
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kRune, kPointer, kNil };
  Kind kind = Kind::kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;      // text, or the String() form of a value
  std::string type;   // name shown by %T
  bool stringer = false;  // s came from String()/Message()
  bool has_int = false;   // a String() value that is also a number: %d %x print the number
};

// Types may specialise this to tell %T their name.
template <class T>
struct TypeName {
  static std::string Get() { return typeid(T).name(); }
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMessage = requires(const T& t) {
  { t.Message() } -> std::convertible_to<std::string>;
};

// Raw pointers, shared_ptr and unique_ptr to values with a String() member.
template <class T>
concept PointerToString = !std::is_convertible_v<const T&, std::string_view> && requires(const T& p) {
  { *p };
  { p == nullptr } -> std::convertible_to<bool>;
  requires HasString<std::remove_cvref_t<decltype(*p)>>;
};

std::string DurationText(std::chrono::nanoseconds d);  // standard span text, defined in timeutil

template <class T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool; a.b = v; a.type = "bool";
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, char32_t>) {
    a.kind = Arg::Kind::kRune; a.i = static_cast<int64_t>(static_cast<uint32_t>(v)); a.type = "int32";
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (HasString<D>) { a.kind = Arg::Kind::kString; a.s = v.String(); a.stringer = true; }
    else { a.kind = Arg::Kind::kInt; a.i = static_cast<int64_t>(v); }
    a.type = TypeName<D>::Get();
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt; a.i = v; a.type = sizeof(D) == 8 ? "int64" : "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint; a.u = v; a.type = sizeof(D) == 8 ? "uint64" : "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat; a.f = static_cast<double>(v); a.type = "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Kind::kString; a.s = std::string(std::string_view(v)); a.type = "string";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil; a.type = "<nil>";
  } else if constexpr (PointerToString<D>) {
    // A raw or smart pointer to a value with String(): the value's text; a null pointer is <nil>.
    if (v == nullptr) { a.kind = Arg::Kind::kNil; a.type = "<nil>"; }
    else { a = MakeArg(*v); a.type.insert(0, "*"); }
  } else if constexpr (HasString<D>) {
    a.kind = Arg::Kind::kString; a.s = v.String(); a.stringer = true; a.type = TypeName<D>::Get();
    if constexpr (std::is_convertible_v<const D&, int64_t> && !std::is_convertible_v<const D&, std::string_view>) {
      a.has_int = true;
      a.i = static_cast<int64_t>(v);
    }
  } else if constexpr (HasMessage<D>) {
    // Errors: an empty error prints as <nil>.
    if (!v) { a.kind = Arg::Kind::kNil; a.type = "<nil>"; }
    else { a.kind = Arg::Kind::kString; a.s = v.Message(); a.stringer = true; a.type = TypeName<D>::Get(); }
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = Arg::Kind::kString; a.s = DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    a.stringer = true; a.type = "time.Duration";
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = Arg::Kind::kPointer; a.u = reinterpret_cast<uintptr_t>(v); a.type = "pointer";
  } else {
    static_assert(sizeof(D) == 0, "gofmt: unsupported argument type");
  }
  return a;
}

// Formats with an already converted argument list.
std::string Format(std::string_view format, const std::vector<Arg>& args);

// Sprintf("%s is %d", name, n).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::vector<Arg> v;
  v.reserve(sizeof...(Args));
  (v.push_back(MakeArg(args)), ...);
  return Format(format, v);
}

// strconv-style quoting: double quotes, Go escapes, printable Unicode kept.
std::string Quote(std::string_view s);
// A character in single quotes ('x').
std::string QuoteRune(char32_t r);
// The shortest decimal text that reads back exactly, as Go's %v prints a float64.
std::string FormatFloatShortest(double f, char fmt = 'g');

}  // namespace zorvex::gofmt
