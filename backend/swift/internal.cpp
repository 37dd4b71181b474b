/*
 * Percent-encodes paths and holds the naming scheme for upload segments. uniquePrefix and
 * segmentName build a name, and isSegmentOf takes one apart again. A change to the format on one
 * side must be matched on the other.
 */
#include "backend/swift/swift_internal.h"

#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/floattime/floattime.h"

namespace zorvex::backend::swift::internal {

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Float seconds as TimeToFloatString writes them: optional "-", digits, optional "." and digits.
bool isFloatSeconds(std::string_view s) {
  if (s.starts_with("-")) s.remove_prefix(1);
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return allDigits(s);
  return allDigits(s.substr(0, dot)) && allDigits(s.substr(dot + 1));
}

}  // namespace

std::string urlEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A slash stays as it is so that a container and path keep their separator, while a space
    // becomes %20.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += gofmt::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string uniquePrefix(const Time& start, int64_t size) {
  return gofmt::Sprintf("%s/%d", zorvex::TimeToFloatString(start), size);
}

std::string segmentName(std::string_view segments_path, int64_t n) {
  // Eight zero-padded digits make name order equal number order up to 99999999, and Swift joins
  // segments in name order.
  return gofmt::Sprintf("%s/%08d", std::string(segments_path), n);
}

bool isSegmentOf(std::string_view path, std::string_view name) {
  if (name.size() <= path.size() + 1 || !name.starts_with(path) || name[path.size()] != '/') return false;
  std::string_view rest = name.substr(path.size() + 1);
  size_t a = rest.find('/');
  if (a == std::string_view::npos) return false;
  size_t b = rest.find('/', a + 1);
  if (b == std::string_view::npos) return false;
  // With path "a", the name "a/12.5/10/00000002" splits into 12.5, 10 and 00000002, while
  // "a/b/12.5/10/00000002" fails because b is no time.
  std::string_view when = rest.substr(0, a), size = rest.substr(a + 1, b - a - 1), number = rest.substr(b + 1);
  if (!isFloatSeconds(when)) return false;
  // An upload of unknown size has -1 in this place.
  if (size != "-1" && !allDigits(size)) return false;
  return number.size() == 8 && allDigits(number);
}

}  // namespace zorvex::backend::swift::internal
