/*
 * Takes remote strings and "/" paths apart and puts them together again as plain text. Split cuts
 * what Parse returns; Join and JoinRootPath finish with Clean, which like Confine hands the work
 * to lib/strings, while JoinRemote adds a slash and nothing else. Temporary names are the second
 * half: FirstTempName derives the digits, TempNameWith builds the name, and IsTempName must accept
 * that same layout, so a change of suffix or digit count has to reach both sides.
 */
#include "fs/fspath/fspath.h"

#include <cstdio>

#include "lib/strings/strings.h"

namespace zorvex::fspath {
namespace {

// The characters a remote's name may hold: \w, "_", " " and "-".
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == '-';
}

}  // namespace

Parsed Parse(std::string_view remote) {
  // A leading ":" is stepped over so that the scan does not stop at it: in ":s3:bucket" start is 1
  // and end becomes 4, which makes the name ":s3".
  size_t start = (!remote.empty() && remote[0] == ':') ? 1 : 0;
  size_t end = start;
  while (end < remote.size() && IsNameChar(remote[end])) end++;
  // The name needs at least one character and its colon, and the path may not hold a line feed
  // (the pattern's "." stops at one and "$" only matches at the very end).
  if (end == start || end >= remote.size() || remote[end] != ':' ||
      remote.find('\n', end + 1) != std::string_view::npos) {
    return {"", std::string(remote)};
  }
  return {std::string(remote.substr(0, end)), std::string(remote.substr(end + 1))};
}

SplitResult Split(std::string_view remote) {
  Parsed parsed = Parse(remote);
  std::string parent = parsed.name.empty() ? "" : parsed.name + ":";
  size_t slash = parsed.path.rfind('/');
  if (slash == std::string::npos) return {parent, parsed.path};
  parent += parsed.path.substr(0, slash + 1);
  return {parent, parsed.path.substr(slash + 1)};
}

std::string Clean(std::string_view p) { return strings::CleanPath(p); }

std::string Confine(std::string_view p) { return strings::ConfinePath(p); }

std::string JoinRootPath(const std::vector<std::string>& elements) {
  for (size_t i = 0; i < elements.size(); i++) {
    if (elements[i].empty()) continue;
    std::string joined;
    for (size_t k = i; k < elements.size(); k++) {
      if (k > i) joined += '/';
      joined += elements[k];
    }
    std::string cleaned = Clean(joined);
    // Clean folds the leading "//" into one "/", so one slash goes back in front.
    if (elements[i].starts_with("//")) return "/" + cleaned;
    return cleaned;
  }
  return "";
}

std::string Join(std::string_view a, std::string_view b) {
  // Clean turns an empty path into ".", so this case has to be answered before it.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string JoinRemote(std::string_view dir, std::string_view leaf) {
  if (dir.empty()) return std::string(leaf);
  if (leaf.empty()) return std::string(dir);
  std::string out(dir);
  out += '/';
  out += leaf;
  return out;
}

bool IsTempName(std::string_view name) {
  constexpr std::string_view kSuffix = ".partial";
  constexpr size_t kDigits = 16;
  // The minimum is 27 bytes, so rest below holds at least 19 and the dot before the digits sits at
  // index 2 or later; the subtractions cannot wrap.
  if (name.size() < 2 + 1 + kDigits + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  if (rest[rest.size() - kDigits - 1] != '.') return false;
  for (char c : rest.substr(rest.size() - kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string TempNameWith(std::string_view base, uint64_t digits) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kSuffix = 1 + 16 + 8;  // ".%016x.partial"
  constexpr size_t kMaxBase = kNameMax - 1 - kSuffix;
  if (base.size() > kMaxBase) {
    // base[cut] is the first byte dropped; while it is a continuation byte, the cut would split
    // its character. A three-byte character at 228 to 230 moves cut from 229 back to 228.
    size_t cut = kMaxBase;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base = base.substr(0, cut);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digits));
  return "." + std::string(base) + "." + hex + ".partial";
}

std::string FirstTempName(std::string_view base) {
  // FNV-1a of the whole name, so that names cut to the same start still differ.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : base) {
    // Without the cast, a byte above 0x7F in a signed char would sign-extend and change the
    // digits.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return TempNameWith(base, h);
}

}  // namespace zorvex::fspath
