#pragma once
// Look-alike characters for the names a cloud drive refuses. Before a backend sends a name to its
// service it replaces each reserved ASCII character by its full-width form (c + 0xFEE0, so "\"
// becomes U+FF3C) and, where the service refuses spaces at the edges of names, a space that
// begins (or ends) a name by U+2420 SYMBOL FOR SPACE; in every name it receives it turns those
// look-alikes back. Users see their names unchanged; the service stores the look-alikes.
//
//   const lookalike::Substitution& s = lookalike::OpenDrive();
//   s.Replace(" a:b ")   // "\u2420a\uFF1Ab\u2420"
//   s.Restore(...)       // " a:b "
//
// Names may be whole slash-separated paths: the space rules act on every component.
//
// Two forms:
//   - table form: the text is decoded as UTF-8 (a byte outside a valid sequence comes out as
//     U+FFFD) and mapped code point by code point; the leading-space rule replaces the first
//     space at the start of the text or after a "/", the trailing-space rule the last space
//     before a "/" or at the end. Other spaces stay spaces.
//   - literal form: only the reserved characters' bytes and their look-alikes' sequences are
//     changed; every other byte passes as it is; no space rules.
// Restoring is not an exact inverse: a name that already held a look-alike (written by another
// client) is restored to the ASCII character.
//
// Thread-safety: a Substitution is immutable once made; any number of threads may use one.
#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zorvex::lookalike {

// U+2420, what a space at the edge of a name becomes.
inline constexpr char32_t kSymbolForSpace = 0x2420;

struct Rules {
  // The reserved ASCII characters (each c maps to c + 0xFEE0).
  std::string_view reserved;
  // Table form only: a space leading / ending a name becomes U+2420.
  bool leading_space = false;
  bool trailing_space = false;
  // The literal form (see above) instead of the table form.
  bool literal = false;
};

class Substitution {
 public:
  explicit Substitution(const Rules& rules);
  ~Substitution();
  Substitution(const Substitution&) = delete;
  Substitution& operator=(const Substitution&) = delete;

  // The service form of a name or path. Never fails.
  std::string Replace(std::string_view name) const;
  // The local form of a name or path received from the service. Never fails.
  std::string Restore(std::string_view name) const;

 private:
  std::string mapCodePoints(std::string_view in, bool replace) const;
  std::string mapLiteral(std::string_view in, bool replace) const;

  Rules rules_;
  std::array<bool, 128> reserved_{};
  std::unique_ptr<re2::RE2> leading_, trailing_;
};

// The members' sets, built once.
//   fichier:      \ " < > ' $ `, leading space
//   jottacloud:   \ " < > * ? : ; |, leading and trailing space
//   opendrive:    \ " < > * ? : |, leading and trailing space
//   pcloud:       \ (literal)
//   premiumizeme: \ " (literal)
const Substitution& Fichier();
const Substitution& Jottacloud();
const Substitution& OpenDrive();
const Substitution& PCloud();
const Substitution& Premiumizeme();

}  // namespace zorvex::lookalike
