#pragma once
// Flag values: what a command-line flag writes into.
//
// A `Value` parses the text given on the command line (`Set`), prints the current content
// (`String`) and names its kind (`Type`, shown in help after the flag name). Any type with those
// three members (the value types of the remote model core, log levels, backend options) can be
// bound to a flag without deriving from `Value`: `Ref(&v)` makes a `Value` that forwards to it.
//
// The built-in values below bind a variable owned by the caller; the variable must outlive the
// flag. Their parse errors use the standard texts of such programs, for example
// `strconv.ParseInt: parsing "x": invalid syntax` (strconv::NumError) and
// `time: invalid duration "x"`.
//
// Thread-safety: values are not locked; they are set during start-up on one thread.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::flags {

class Value {
 public:
  virtual ~Value() = default;
  // The current content as text (shown as the default in help when registered).
  virtual std::string String() const = 0;
  // Parses text and stores it; on error the content is unchanged.
  virtual Error Set(std::string_view text) = 0;
  // The kind: "string", "bool", "int", "duration", "stringArray", "count", or the type's own name.
  virtual std::string Type() const = 0;
  // Called after Set gave the flag a new default (from the environment): a value that accumulates
  // (a string array) starts over with the next Set, so the command line replaces the default.
  virtual void KeepAsDefault() {}
};

// A type that can serve as a flag value without deriving from Value.
template <class T>
concept ValueLike = requires(T& v, const T& cv, std::string_view s) {
  { cv.String() } -> std::convertible_to<std::string>;
  { v.Set(s) } -> std::convertible_to<Error>;
  { cv.Type() } -> std::convertible_to<std::string>;
};

// Forwards to a ValueLike variable that it does not own.
template <ValueLike T>
class ValueRef final : public Value {
 public:
  explicit ValueRef(T* p) : p_(p) {}
  std::string String() const override { return std::string(p_->String()); }
  Error Set(std::string_view text) override { return Error(p_->Set(text)); }
  std::string Type() const override { return std::string(p_->Type()); }
  void KeepAsDefault() override {
    if constexpr (std::derived_from<T, Value>) p_->KeepAsDefault();
  }

 private:
  T* p_;
};

template <ValueLike T>
std::unique_ptr<Value> Ref(T* p) {
  return std::make_unique<ValueRef<T>>(p);
}

// ---- Parsers shared by the built-in values (also useful to other value types) ----
// Errors are strconv::NumError values (lib/strconv), whose causes are strconv::ErrSyntax() and
// strconv::ErrRange(). Floating-point numbers are parsed with strconv::ParseFloat.

// "1", "t", "T", "TRUE", "true", "True" and the same for false; anything else is
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);
// A signed integer of `bits` bits (8..64) with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal) and underscores between digits. Errors: `strconv.ParseInt: parsing "x":
// invalid syntax` and `... value out of range`.
Result<int64_t> ParseInt(std::string_view s, int bits);
// The same without a sign (`strconv.ParseUint: ...`).
Result<uint64_t> ParseUint(std::string_view s, int bits);
// The shortest text that reads back to f ("0.5", "1e+06").
std::string FormatFloat(double f);

// ---- Built-in values ----

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view text) override;
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view text) override;
  std::string Type() const override { return "bool"; }

 private:
  bool* p_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override;
  std::string Type() const override { return "int"; }

 private:
  int* p_;
};

class Int64Value final : public Value {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override;
  std::string Type() const override { return "int64"; }

 private:
  int64_t* p_;
};

class Uint32Value final : public Value {
 public:
  explicit Uint32Value(uint32_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override;
  std::string Type() const override { return "uint32"; }

 private:
  uint32_t* p_;
};

class Float64Value final : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  std::string String() const override { return FormatFloat(*p_); }
  Error Set(std::string_view text) override;
  std::string Type() const override { return "float64"; }

 private:
  double* p_;
};

// A span of time in the standard span text ("1m0s", "300ms"); parses "1h30m", "-1.5s", "0".
class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override;
  Error Set(std::string_view text) override;
  std::string Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

// One element per Set, taken whole (no splitting at commas). The first Set replaces the default
// list; later ones append. Printed as "[a,b]" with CSV quoting of elements that need it.
class StringArrayValue final : public Value {
 public:
  explicit StringArrayValue(std::vector<std::string>* p) : p_(p) {}
  std::string String() const override;
  Error Set(std::string_view text) override;
  std::string Type() const override { return "stringArray"; }
  void KeepAsDefault() override { changed_ = false; }

 private:
  std::vector<std::string>* p_;
  bool changed_ = false;
};

// Counts how often the flag is given: "+1" (what the flag alone means) adds one; any other text is
// a number that replaces the count.
class CountValue final : public Value {
 public:
  explicit CountValue(int* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override;
  std::string Type() const override { return "count"; }

 private:
  int* p_;
};

}  // namespace zorvex::flags
