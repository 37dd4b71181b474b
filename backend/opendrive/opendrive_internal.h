#pragma once
// Pieces of the opendrive backend that tests reach directly, and its implementation settings:
// the service's API root.
//
// Thread-safety: the functions are pure except SetHosts, which tests call before remotes are made.
#include <string>

#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"

namespace zorvex::backend::opendrive::internal {

// The API root ("/session/login.json" … are appended). The end-to-end tests name a stand-in in
// the environment variable ZORVEX_TEST_OPENDRIVE_API.
struct Hosts {
  std::string api = "https://dev.opendrive.com/api/v1";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The size of one upload chunk: 10 MiB.
inline constexpr int64_t kChunkSize = 10 * 1024 * 1024;

// Whether a call is worth another try: the transport's retryable errors, and the statuses 400,
// 401, 408, 423, 429, 500, 502, 503 and 504. resp may be null (no response).
bool shouldRetry(const httpclient::Response* resp, const Error& err);

// The REST client's error handler: the body decoded as the service's error record (a failure
// only logged at DEBUG "Couldn't decode error response: %v"); a code of 0 becomes the status
// code, an empty message "Unknown " + the status line.
Error errorHandler(httpclient::Response& resp);

}  // namespace zorvex::backend::opendrive::internal
