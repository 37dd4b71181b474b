#pragma once
// Pure helpers of the swift backend, in a header of their own so the tests can reach them.
//
// Thread-safety: plain functions of their arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::swift::internal {

// Every byte but ASCII letters, digits, "." and "/" as "%" and two upper-case hex digits, so
// "-", "_", "~", blanks and the bytes of non-ASCII characters are escaped too.
std::string urlEncode(std::string_view s);

// The unique prefix of one segmented upload: the start time as float seconds, "/", the declared
// size (-1 for a stream).
std::string uniquePrefix(const Time& start, int64_t size);

// The name of segment n (from 0) below segments path p: "p/%08d".
std::string segmentName(std::string_view segments_path, int64_t n);

// Whether name, a name in the segments container, is a segment that an upload of the object at
// path made in this backend's layout: path "/" float seconds "/" size "/" eight digits. Names of
// the segments of an object below path (path/b/…) are not.
bool isSegmentOf(std::string_view path, std::string_view name);

}  // namespace zorvex::backend::swift::internal
