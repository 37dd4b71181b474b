// The text forms of encrypted names: base32 for the standard mode, the obfuscate mode, and the
// checks on decrypted names.
#include <charconv>
#include <string>

#include "backend/crypt/cipher_internal.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::crypt {
namespace {

constexpr std::string_view kLowerAlphabet = "0123456789abcdefghijklmnopqrstuv";

// The value of a base32 character of the upper-case extended hex alphabet, or -1.
int DecodeChar(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'V') return ch - 'A' + 10;
  return -1;
}

Error CorruptInput(size_t at) { return errors::Errorf("illegal base32 data at input byte %d", at); }

// One code point of s at i, as Go's decoder reads it: an invalid or truncated sequence counts as
// U+FFFD of width 1.
struct Rune {
  char32_t c;
  size_t width;
};
constexpr char32_t kRuneError = 0xFFFD;

Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (i + need >= s.size()) return {kRuneError, 1};
  for (size_t k = 1; k <= need; k++) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kRuneError, 1};
  return {c, need + 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.c == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

// The letters form one ring: "A".."Z" at 0..25, "a".."z" at 26..51.
constexpr int kRing = 52;
int RingPos(char32_t c) { return c <= 'Z' ? static_cast<int>(c - 'A') : static_cast<int>(c - 'a') + 26; }
char32_t RingLetter(int pos) { return pos < 26 ? U'A' + pos : U'a' + (pos - 26); }
bool IsLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Brings v into [0, n). Names made by the encoder never need more than one step; hand-made names
// with a negative number can be off by up to one more turn, which Wrap folds back as well.
int64_t Wrap(int64_t v, int64_t n) {
  v %= n;
  return v < 0 ? v + n : v;
}

Error NoBinSuffix() {
  static const Error* e = new Error(errors::New("not an encrypted file - no \".bin\" suffix"));
  return *e;
}

}  // namespace

std::string encodeFileName(std::span<const std::byte> in) {
  std::string out;
  out.reserve((in.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (std::byte b : in) {
    acc = (acc << 8) | static_cast<uint8_t>(b);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kLowerAlphabet[(acc >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kLowerAlphabet[(acc << (5 - bits)) & 0x1F]);
  return out;
}

Result<std::vector<std::byte>> decodeFileName(std::string_view in) {
  if (!in.empty() && in.back() == '=') return errors::New("bad base32 filename encoding");
  std::string src(in);
  for (char& ch : src) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  while (src.size() % 8 != 0) src.push_back('=');

  // Quantum by quantum, with the padding rules of RFC 4648 (2, 4, 5, 7 or 8 characters of data in
  // the last quantum), as the standard decoders apply them.
  std::vector<std::byte> out;
  out.reserve(src.size() / 8 * 5);
  const size_t olen = src.size();
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {};
    size_t dlen = 8;
    for (size_t j = 0; j < 8;) {
      // src always has a multiple of 8 characters, so a quantum never runs out of input.
      const char ch = src[pos++];
      const size_t left = olen - pos;
      if (ch == '=' && j >= 2 && left < 8) {
        if (left + j < 8 - 1) return CorruptInput(olen);
        for (size_t k = 0; k < 8 - 1 - j; k++) {
          if (left > k && src[pos + k] != '=') return CorruptInput(pos + k);
        }
        dlen = j;
        end = true;
        if (dlen == 1 || dlen == 3 || dlen == 6) return CorruptInput(pos - 1);
        break;
      }
      const int v = DecodeChar(ch);
      if (v < 0) return CorruptInput(pos - 1);
      dbuf[j++] = static_cast<uint8_t>(v);
    }
    uint8_t quantum[5] = {
        static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2),
        static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4),
        static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1),
        static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3),
        static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]),
    };
    size_t nbytes = 0;
    switch (dlen) {
      case 8: nbytes = 5; break;
      case 7: nbytes = 4; break;
      case 5: nbytes = 3; break;
      case 4: nbytes = 2; break;
      case 2: nbytes = 1; break;
      default: nbytes = 0; break;
    }
    for (size_t k = 0; k < nbytes; k++) out.push_back(static_cast<std::byte>(quantum[k]));
  }
  return out;
}

Error checkValidString(std::string_view s) {
  for (char ch : s) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b == 0x7F) return errors::New("bad decryption - contains control chars");
  }
  if (!ValidUTF8(s)) return errors::New("bad decryption - utf-8 invalid");
  return Error();
}

std::string obfuscateSegment(std::string_view plaintext, uint32_t key_sum) {
  if (plaintext.empty()) return "";
  if (!ValidUTF8(plaintext)) return "!." + std::string(plaintext);

  int64_t d0 = 0;
  for (size_t i = 0; i < plaintext.size();) {
    Rune r = DecodeRune(plaintext, i);
    d0 += r.c;
    i += r.width;
  }
  d0 %= 256;
  std::string out = std::to_string(d0) + ".";
  const int64_t d = d0 + key_sum;

  for (size_t i = 0; i < plaintext.size();) {
    Rune r = DecodeRune(plaintext, i);
    i += r.width;
    const char32_t c = r.c;
    if (c == '!') {
      out += "!!";
    } else if (IsDigit(c)) {
      strings::AppendUTF8(out, U'0' + static_cast<char32_t>(((c - '0') + (d % 9 + 1)) % 10));
    } else if (IsLetter(c)) {
      strings::AppendUTF8(out, RingLetter(static_cast<int>((RingPos(c) + (d % 25 + 1)) % kRing)));
    } else if (c >= 0xA0 && c <= 0xFF) {
      strings::AppendUTF8(out, 0xA0 + static_cast<char32_t>(((c - 0xA0) + (d % 95 + 1)) % 96));
    } else if (c >= 0x100) {
      const char32_t base = c - c % 256;
      strings::AppendUTF8(out, base + static_cast<char32_t>(((c % 256) + (d % 127 + 1)) % 256));
    } else {
      strings::AppendUTF8(out, c);
    }
  }
  return out;
}

Result<std::string> deobfuscateSegment(std::string_view ciphertext, uint32_t key_sum) {
  if (ciphertext.empty()) return std::string();
  const size_t dot = ciphertext.find('.');
  if (dot == std::string_view::npos) return NoBinSuffix();
  const std::string_view number = ciphertext.substr(0, dot);
  const std::string_view rest = ciphertext.substr(dot + 1);
  if (number == "!") return std::string(rest);

  // A signed decimal number, as the encoder writes it (an optional sign, digits, nothing else).
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t num = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return NoBinSuffix();
  // Wraps like the 64-bit arithmetic it stands for rather than overflowing.
  const auto d = static_cast<int64_t>(static_cast<uint64_t>(num) + key_sum);

  std::string out;
  out.reserve(rest.size());
  bool escape = false;
  for (size_t i = 0; i < rest.size();) {
    Rune r = DecodeRune(rest, i);
    i += r.width;
    const char32_t c = r.c;
    if (escape) {
      strings::AppendUTF8(out, c);
      escape = false;
    } else if (c == '!') {
      escape = true;
    } else if (IsDigit(c)) {
      strings::AppendUTF8(out, U'0' + static_cast<char32_t>(Wrap(static_cast<int64_t>(c - '0') - (d % 9 + 1), 10)));
    } else if (IsLetter(c)) {
      strings::AppendUTF8(out, RingLetter(static_cast<int>(Wrap(RingPos(c) - (d % 25 + 1), kRing))));
    } else if (c >= 0xA0 && c <= 0xFF) {
      strings::AppendUTF8(out, 0xA0 + static_cast<char32_t>(Wrap(static_cast<int64_t>(c - 0xA0) - (d % 95 + 1), 96)));
    } else if (c < 0x100) {
      strings::AppendUTF8(out, c);
    } else {
      const char32_t base = c - c % 256;
      strings::AppendUTF8(out, base + static_cast<char32_t>(Wrap(static_cast<int64_t>(c % 256) - (d % 127 + 1), 256)));
    }
  }
  return out;
}

}  // namespace zorvex::backend::crypt
