#pragma once
// Helpers shared by the value types' parsers. Not part of the package's interface.
#include <istream>
#include <string>
#include <string_view>

namespace zorvex::fs::internal {

inline bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }


// Skips leading white space, then reads up to (not including) the next white space.
inline std::string ReadToken(std::istream& in) {
  std::string token;
  int c;
  while ((c = in.peek()) != std::char_traits<char>::eof() && IsAsciiSpace(static_cast<char>(c))) in.get();
  while ((c = in.peek()) != std::char_traits<char>::eof() && !IsAsciiSpace(static_cast<char>(c))) {
    token += static_cast<char>(in.get());
  }
  return token;
}

// Everything left in the stream.
inline std::string ReadRest(std::istream& in) {
  std::string rest;
  int c;
  while ((c = in.get()) != std::char_traits<char>::eof()) rest += static_cast<char>(c);
  return rest;
}

}  // namespace zorvex::fs::internal
