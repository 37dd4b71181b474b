#pragma once
// Helpers of the qingstor backend apart from the remote, so that tests reach them directly.
//
// Thread-safety: pure functions; the part limit is set by tests before uploads run.
#include <string>

#include "lib/errors/errors.h"

namespace zorvex::backend::qingstor::internal {

// The default endpoint's host (https, port 443).
inline constexpr const char* kDefaultHost = "qingstor.com";

struct Endpoint {
  std::string protocol, host, port;
};
// Matches "^(?:(http|https)://)*(\w+\.(?:[\w\.])*)(?::(\d{0,5}))*$"; error "endpoint does not match".
Result<Endpoint> qsParseEndpoint(const std::string& endpoint);

// The most parts one upload may have (tests lower it; 0 restores 10000).
void SetMaxUploadPartsForTest(int n);

}  // namespace zorvex::backend::qingstor::internal
