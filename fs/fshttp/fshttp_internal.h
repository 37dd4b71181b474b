#pragma once
// Internal: helpers of the transport, exposed for its tests.
#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/rate/rate.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::fshttp::internal {

// Hides the values of every header line of a request dump that starts "Authorization: ",
// "X-Auth-Token: ", "Cookie: ", "Set-Cookie: ", "X-Amz-Security-Token: " or the object store's
// "X-Auth-Key: ", "X-Storage-Token: ", "X-Subject-Token: " (exact bytes), wherever it is in the head; the body is left alone. Up to four
// bytes after the prefix become "X" (stopping at a line feed), and the rest up to the next line
// feed is removed, so the line keeps its name and line feed and loses its value and carriage return.
std::string CleanAuths(std::string dump);

// Parses an HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". The error reads
// `parsing time "..." as an HTTP date: <what is wrong>`.
Result<Time> ParseHTTPDate(std::string_view text);

// The host of a URL as the clock check names it: the authority without user information, with the
// port when the URL has one.
std::string URLHost(std::string_view url);

// The process-wide transaction-rate limiter (none until StartHTTPTokenBucket made one), and a way
// to replace it; returns the previous one.
std::shared_ptr<rate::Limiter> TokenBucket();
std::shared_ptr<rate::Limiter> SetTokenBucket(std::shared_ptr<rate::Limiter> limiter);

}  // namespace zorvex::fshttp::internal
