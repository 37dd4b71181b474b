#pragma once
// Number parsing with the error texts users of the program see for bad numbers:
//   strconv.ParseFloat: parsing "x": invalid syntax
//   strconv.ParseFloat: parsing "1e999": value out of range
//   strconv.Atoi: parsing "12a": invalid syntax
// Thread-safety: pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace zorvex::strconv {

// "invalid syntax" and "value out of range": the causes inside a NumError, compared by identity.
Error ErrSyntax();
Error ErrRange();

// A failed conversion: "strconv.<func>: parsing <quoted num>: <cause>". The cause is reachable
// through the chain (errors::Is(err, ErrRange())).
class NumError : public ErrorNode {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  std::string Message() const override;
  Error Next() const override { return err_; }
  const std::string& func() const { return func_; }
  const std::string& num() const { return num_; }

 private:
  std::string func_, num_;
  Error err_;
};

// NumError values for callers that reject a number after parsing it (func is e.g. "ParseFloat").
Error SyntaxError(std::string_view func, std::string_view num);
Error RangeError(std::string_view func, std::string_view num);

// Parses a decimal or hexadecimal (0x1.8p3) floating-point number: optional sign, digits with an
// optional point and exponent, underscores only between digits, "inf", "infinity" and "nan" in any
// case. Nothing else is accepted: no blanks, no trailing text. A value too large for a double gives
// a range error; one too small to be told apart from zero gives 0 (keeping the sign).
Result<double> ParseFloat(std::string_view s);

// Parses a decimal integer with optional sign into a signed 64-bit value.
Result<int64_t> ParseInt(std::string_view s);
// As ParseInt, with "Atoi" in the messages.
Result<int64_t> Atoi(std::string_view s);

}  // namespace zorvex::strconv
