#pragma once
// Open options: small values passed when opening an object for reading (`Open`) or when writing
// one (`Put`, `PutUnchecked`, `PutStream`, `Update`). They ask for a byte range, a start offset,
// an extra HTTP header, or the hashes to compute on the way.
//
// How a backend treats a list of them:
//   1. `RangeOption` and `SeekOption`: turn them into an offset and a limit with
//      DecodeOpenOptions (or send their Header);
//   2. `HashesOption`: compute those hashes, if the backend computes hashes at all.
//   3. Any other option whose Mandatory is true and which the backend does not understand: log at
//      NOTICE, with the object as subject, "Unsupported mandatory option: %v" and carry on.
//   4. Options whose Mandatory is false may be ignored.
//
// Thread-safety: options are immutable once made and shared through std::shared_ptr; a list is
// used by one task at a time.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/hash/hash.h"
#include "fs/log.h"
#include "lib/errors/errors.h"
#include "lib/http/header.h"

namespace zorvex::fs {

class OpenOption {
 public:
  virtual ~OpenOption() = default;
  // The HTTP header this option stands for, as key and value; both empty when it has none.
  virtual std::pair<std::string, std::string> Header() const = 0;
  // The option as printed in logs.
  virtual std::string String() const = 0;
  // Whether a backend that does not understand the option must not silently ignore it.
  virtual bool Mandatory() const = 0;
};

// The options of one open or write, in order.
using OpenOptions = std::vector<std::shared_ptr<OpenOption>>;

// Where a range starts and how many bytes it covers (-1: to the end of the object).
struct OffsetLimit {
  int64_t offset = 0;
  int64_t limit = 0;
  friend bool operator==(const OffsetLimit&, const OffsetLimit&) = default;
};

// Bytes Start to End inclusive, counted from 0. End < 0 (written -1) means to the end of the object;
// Start < 0 (written -1) means a suffix: the last End bytes. Both negative reads the whole object.
// Header: "Range": "bytes=" + Start (left out when < 0) + "-" + End (left out when < 0).
// Mandatory. Prints as "RangeOption(%d,%d)".
class RangeOption : public OpenOption {
 public:
  RangeOption() = default;
  RangeOption(int64_t start, int64_t end) : Start(start), End(end) {}

  std::pair<std::string, std::string> Header() const override;
  std::string String() const override;
  bool Mandatory() const override { return true; }

  // The offset and limit for an object of the given size. Start ≥ 0: offset Start, limit
  // End − Start + 1 (at most the largest int64, never wrapping), or -1 when End < 0. Start < 0:
  // offset size − End (0 when End < 0, and when the suffix is longer than the object), limit -1.
  // The caller adds offset and limit with a check: their sum may exceed the largest int64.
  OffsetLimit Decode(int64_t size) const;

  int64_t Start = 0;
  int64_t End = 0;
};

// Read from byte Offset to the end. Header "Range": "bytes=%d-". Mandatory. Prints as
// "SeekOption(%d)".
class SeekOption : public OpenOption {
 public:
  SeekOption() = default;
  explicit SeekOption(int64_t offset) : Offset(offset) {}

  std::pair<std::string, std::string> Header() const override;
  std::string String() const override;
  bool Mandatory() const override { return true; }

  int64_t Offset = 0;
};

// One extra HTTP header, sent as it is. With empty key and value it renders nothing and serves as
// a placeholder. Not mandatory. Prints as "HTTPOption(%q,%q)".
class HTTPOption : public OpenOption {
 public:
  HTTPOption() = default;
  HTTPOption(std::string key, std::string value) : Key(std::move(key)), Value(std::move(value)) {}

  std::pair<std::string, std::string> Header() const override { return {Key, Value}; }
  std::string String() const override;
  bool Mandatory() const override { return false; }

  std::string Key;
  std::string Value;
};

// The hash kinds the caller is going to ask for: a backend that computes hashes while it moves the
// data (the local disk) computes just these; others ignore it. No header; not mandatory. Prints as
// "HashesOption(%v)" with the set ("HashesOption([MD5, SHA-1])").
class HashesOption : public OpenOption {
 public:
  HashesOption() = default;
  explicit HashesOption(hash::Set hashes) : Hashes(hashes) {}

  std::pair<std::string, std::string> Header() const override { return {}; }
  std::string String() const override;
  bool Mandatory() const override { return false; }

  hash::Set Hashes;
};

// The reader is likely to come back to these bytes (the VFS's reads of a mounted or served file):
// a backend that tells the system to drop the pages it has read from its cache (the local disk,
// on long sequential reads) keeps them. No header; not mandatory. Prints as "KeepCacheOption()".
class KeepCacheOption : public OpenOption {
 public:
  std::pair<std::string, std::string> Header() const override { return {}; }
  std::string String() const override { return "KeepCacheOption()"; }
  bool Mandatory() const override { return false; }
};

// Parses the value of an HTTP Range header ("bytes=0-99", "bytes=-500", "bytes=10-"). A side left
// empty stays -1. Errors, all beginning "Range: header invalid: ": "doesn't start with bytes=",
// "contains multiple ranges which isn't supported", "contains no '-'", "bad start", "bad end".
// No check relates the two sides: "bytes=5-3" gives {5, 3}. A position written with more digits
// than 64 bits hold is taken as the largest int64 (a position past the end of any object).
Result<RangeOption> ParseRangeOption(std::string_view text);

// Rewrites the RangeOptions of options in place for services that accept neither ranges counted
// from the end nor ranges past the end of the object:
//   - size 0: every RangeOption becomes an empty HTTPOption, so no Range header is sent;
//   - otherwise a suffix {-1, n} becomes {size − n, -1} ({0, -1} when n exceeds size), {-1, -1}
//     (the whole object) becomes {0, -1}, and then an End beyond size becomes size − 1 (an End
//     equal to size is left: servers read it as reaching the end).
// Other kinds are untouched. A replaced option is a new value; the old one is not modified.
void FixRangeOption(OpenOptions& options, int64_t size);

// For each option in order whose Header has a non-empty key and value, sets headers[key] = value
// (a later option overwrites an earlier one with the same key).
void OpenOptionAddHeaders(const OpenOptions& options, std::map<std::string, std::string>& headers);

// For each option whose Header has a non-empty key and value, sets that header (key in canonical
// form) to the single value, replacing any earlier values.
void OpenOptionAddHTTPHeaders(http::Header& headers, const OpenOptions& options);

// The headers of options as a new map; none at all (not an empty map) when options is empty.
std::optional<std::map<std::string, std::string>> OpenOptionHeaders(const OpenOptions& options);

// The bytes a read asks for, decoded from its options for an object of the given size.
struct OpenRange {
  int64_t offset = 0;
  int64_t limit = -1;  // -1: to the end
  bool ranged = false;  // a RangeOption or a SeekOption was given
  friend bool operator==(const OpenRange&, const OpenRange&) = default;
};

// The range of a read: each RangeOption (RangeOption::Decode with size) and SeekOption (Offset to
// the end) in order, a later one replacing an earlier one; from 0 to the end when there is none. A
// range that ends before it starts selects nothing (limit 0). Every other option (null ones
// skipped) is handed to other, when given, in order.
OpenRange DecodeOpenRange(const OpenOptions& options, int64_t size,
                          const std::function<void(const std::shared_ptr<OpenOption>&)>& other = {});

// DecodeOpenRange for a backend's Open: an option neither a range nor taken by other (which
// answers whether it understood the option) is, when mandatory, logged at NOTICE with subject as
// "Unsupported mandatory option: %v".
template <class S>
OpenRange DecodeOpenOptions(const OpenOptions& options, int64_t size, const S& subject,
                            const std::function<bool(const OpenOption&)>& other = {}) {
  return DecodeOpenRange(options, size, [&](const std::shared_ptr<OpenOption>& o) {
    if (other && other(*o)) return;
    if (o->Mandatory()) Logf(subject, "Unsupported mandatory option: %v", o->String());
  });
}

}  // namespace zorvex::fs
