#include "fs/open_options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "lib/strings/strings.h"

namespace zorvex::fs {
namespace {

// A base-10 64-bit integer that is not negative. An optional sign is accepted as the usual integer
// parsers do, so "+5" is 5 and "-0" is 0. A number too large for 64 bits is the largest one: a
// byte position past any object means the same as one just past its end.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range && !negative) {
    return std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  if (negative && v != 0) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::pair<std::string, std::string> RangeOption::Header() const {
  std::string value = "bytes=";
  if (Start >= 0) {
    value += std::to_string(Start);
  }
  value += "-";
  if (End >= 0) {
    value += std::to_string(End);
  }
  return {"Range", value};
}

std::string RangeOption::String() const { return gofmt::Sprintf("RangeOption(%d,%d)", Start, End); }

OffsetLimit RangeOption::Decode(int64_t size) const {
  if (Start < 0) {
    // A suffix longer than the object is the whole object.
    return {End < 0 ? 0 : std::max<int64_t>(0, size - End), -1};
  }
  if (End < 0) return {Start, -1};
  // The limit is at most the largest int64, so callers that add it to the offset must check the
  // sum (bytes=1-9223372036854775807 is a valid range).
  // End - Start + 1 without overflow: a range reaching the largest offset covers at most that
  // many bytes.
  if (End >= Start && End - Start == std::numeric_limits<int64_t>::max()) {
    return {Start, std::numeric_limits<int64_t>::max()};
  }
  return {Start, End - Start + 1};
}

OpenRange DecodeOpenRange(const OpenOptions& options, int64_t size,
                          const std::function<void(const std::shared_ptr<OpenOption>&)>& other) {
  OpenRange r;
  for (const auto& option : options) {
    if (option == nullptr) continue;
    if (const auto* range = dynamic_cast<const RangeOption*>(option.get())) {
      const OffsetLimit ol = range->Decode(size);
      r = {.offset = ol.offset, .limit = ol.limit, .ranged = true};
      // Decode gives -1 (or less) for an end before the start; that is nothing, not "to the end".
      if (range->Start >= 0 && range->End >= 0 && range->End < range->Start) r.limit = 0;
    } else if (const auto* seek = dynamic_cast<const SeekOption*>(option.get())) {
      r = {.offset = seek->Offset, .limit = -1, .ranged = true};
    } else if (other) {
      other(option);
    }
  }
  return r;
}

std::pair<std::string, std::string> SeekOption::Header() const {
  return {"Range", gofmt::Sprintf("bytes=%d-", Offset)};
}

std::string SeekOption::String() const { return gofmt::Sprintf("SeekOption(%d)", Offset); }

std::string HTTPOption::String() const { return gofmt::Sprintf("HTTPOption(%q,%q)", Key, Value); }

std::string HashesOption::String() const { return gofmt::Sprintf("HashesOption(%v)", Hashes); }

Result<RangeOption> ParseRangeOption(std::string_view text) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!text.starts_with(kPrefix)) {
    return errors::New("Range: header invalid: doesn't start with bytes=");
  }
  std::string_view rest = text.substr(kPrefix.size());
  if (rest.find(',') != std::string_view::npos) {
    return errors::New("Range: header invalid: contains multiple ranges which isn't supported");
  }
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    return errors::New("Range: header invalid: contains no '-'");
  }
  const std::string_view start = strings::TrimSpace(rest.substr(0, dash));
  const std::string_view end = strings::TrimSpace(rest.substr(dash + 1));
  RangeOption o(-1, -1);
  if (!start.empty()) {
    std::optional<int64_t> v = ParseNonNegative(start);
    if (!v) {
      return errors::New("Range: header invalid: bad start");
    }
    o.Start = *v;
  }
  if (!end.empty()) {
    std::optional<int64_t> v = ParseNonNegative(end);
    if (!v) {
      return errors::New("Range: header invalid: bad end");
    }
    o.End = *v;
  }
  return o;
}

void FixRangeOption(OpenOptions& options, int64_t size) {
  if (size == 0) {
    // An empty object is read without a Range header: servers refuse any range of it.
    for (auto& option : options) {
      if (dynamic_cast<const RangeOption*>(option.get()) != nullptr) {
        option = std::make_shared<HTTPOption>();
      }
    }
    return;
  }
  for (auto& option : options) {
    const auto* range = dynamic_cast<const RangeOption*>(option.get());
    if (range == nullptr) {
      continue;
    }
    RangeOption fixed = *range;
    bool changed = false;
    if (fixed.Start < 0) {
      // A suffix of n bytes starts n bytes before the end. Both sides negative asks for the whole
      // object, and so does a suffix longer than the object, as the byte-range standard reads it;
      // counting either from the end would give a start past the end or before the beginning.
      const int64_t start = fixed.End < 0 ? 0 : std::max<int64_t>(0, size - fixed.End);
      fixed = RangeOption(start, -1);
      changed = true;
    }
    if (fixed.End > size) {
      fixed = RangeOption(fixed.Start, size - 1);
      changed = true;
    }
    if (changed) {
      option = std::make_shared<RangeOption>(fixed);
    }
  }
}

void OpenOptionAddHeaders(const OpenOptions& options, std::map<std::string, std::string>& headers) {
  for (const auto& option : options) {
    auto [key, value] = option->Header();
    if (!key.empty() && !value.empty()) {
      headers[key] = std::move(value);
    }
  }
}

void OpenOptionAddHTTPHeaders(http::Header& headers, const OpenOptions& options) {
  for (const auto& option : options) {
    auto [key, value] = option->Header();
    if (!key.empty() && !value.empty()) {
      headers.Set(key, std::move(value));
    }
  }
}

std::optional<std::map<std::string, std::string>> OpenOptionHeaders(const OpenOptions& options) {
  if (options.empty()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> headers;
  OpenOptionAddHeaders(options, headers);
  return headers;
}

}  // namespace zorvex::fs
