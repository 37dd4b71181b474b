/*
 * Parses version texts into lists of integers and prints, compares and classifies those lists. New
 * strips a final "-DEV", has Match split the rest into views of digits, converts these with ToInt
 * and then fills in the elements by position. Match works by consuming: the Take helpers shorten
 * the view from the front, and a text is accepted only when nothing is left over.
 */
#include "fs/version/version.h"

#include <charconv>
#include <limits>
#include <optional>

#include "fs/log.h"

namespace zorvex::version {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsTagChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// Takes a run of one or more ASCII digits from the front of s.
std::optional<std::string_view> TakeDigits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) n++;
  if (n == 0) return std::nullopt;
  std::string_view d = s.substr(0, n);
  s.remove_prefix(n);
  return d;
}

// Leaves s untouched on a mismatch, which lets Match try an optional separator and carry on.
bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// One or more of letters, digits, "_", "-" and "β" up to the end of s.
bool IsTag(std::string_view s) {
  // The UTF-8 form takes two bytes, so it is matched and removed as a unit; neither byte passes
  // IsTagChar.
  static constexpr std::string_view kBeta = "\xce\xb2";
  if (s.empty()) return false;
  while (!s.empty()) {
    if (IsTagChar(s.front())) {
      s.remove_prefix(1);
    } else if (s.starts_with(kBeta)) {
      s.remove_prefix(kBeta.size());
    } else {
      return false;
    }
  }
  return true;
}

// The views point into the text given to Match, so they must not outlive it.
struct Parts {
  std::string_view major, minor;
  std::optional<std::string_view> patch, commits;
};

std::optional<Parts> Match(std::string_view s) {
  Parts p;
  if (s.starts_with("zorvex ")) s.remove_prefix(7);
  if (!TakeChar(s, 'v')) return std::nullopt;
  auto major = TakeDigits(s);
  if (!major || !TakeChar(s, '.')) return std::nullopt;
  auto minor = TakeDigits(s);
  if (!minor) return std::nullopt;
  p.major = *major;
  p.minor = *minor;
  if (TakeChar(s, '.')) {
    p.patch = TakeDigits(s);
    if (!p.patch) return std::nullopt;
  }
  if (TakeChar(s, '-')) {
    p.commits = TakeDigits(s);
    if (!p.commits) return std::nullopt;
    if (TakeChar(s, '-')) {
      // A bare "g" is refused too, because IsTag rejects the empty rest.
      if (!s.starts_with('g') || !IsTag(s.substr(1))) return std::nullopt;
      s = {};
    }
  }
  if (!s.empty()) return std::nullopt;
  return p;
}

// Decimal digits to an integer; a value too large is logged and taken as the largest integer.
int64_t ToInt(std::string_view digits, std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // TakeDigits lets only digits through, so a failure here means the number does not fit.
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
  Error err = Errorf("parsing %q: value out of range", digits);
  fs::Errorf(nullptr, "Failed to parse %q as int from %q: %v", digits, text, err);
  return std::numeric_limits<int64_t>::max();
}

}  // namespace

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < elements_.size(); i++) {
    if (i > 0) out += '.';
    out += std::to_string(elements_[i]);
  }
  return out;
}

int64_t Version::Cmp(const Version& other) const {
  size_t n = std::min(elements_.size(), other.elements_.size());
  for (size_t i = 0; i < n; i++) {
    int64_t a = elements_[i], b = other.elements_[i];
    if (a == b) continue;
    int64_t d;
    // For example, the largest integer minus -1 does not fit, so the largest integer is returned.
    if (__builtin_sub_overflow(a, b, &d)) {
      return a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return d;
  }
  return static_cast<int64_t>(elements_.size()) - static_cast<int64_t>(other.elements_.size());
}

bool Version::IsGit() const {
  return elements_.size() > 3 && elements_[2] == 999 && elements_[3] == 999;
}

Result<Version> New(std::string_view text) {
  // Must come before Match: tags may hold "-" and letters, so "v1.49-3-gabc-DEV" would otherwise
  // match with "-DEV" taken as part of the tag.
  bool dev = text.ends_with("-DEV");
  if (dev) text.remove_suffix(4);
  std::optional<Parts> p = Match(text);
  if (!p) return Errorf("failed to match version string %q", text);
  std::vector<int64_t> v = {ToInt(p->major, text), ToInt(p->minor, text)};
  if (p->patch) {
    v.push_back(ToInt(*p->patch, text));
  } else if (p->commits) {
    v.push_back(0);
  }
  if (p->commits) v.push_back(ToInt(*p->commits, text));
  if (dev) {
    v.push_back(999);
    v.push_back(999);
  }
  return Version(std::move(v));
}

}  // namespace zorvex::version
