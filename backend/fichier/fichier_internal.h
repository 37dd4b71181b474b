#pragma once
// What of the fichier backend that tests reach directly, and its implementation settings: the
// service's hosts and the pacer's shortest spacing.
//
// Thread-safety: the functions are pure except SetSettings, which tests call before remotes are
// made.
#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"

namespace zorvex::backend::fichier::internal {

struct Settings {
  // The root of the API calls ("/file/ls.cgi" … are appended).
  std::string api = "https://api.1fichier.com/v1";
  // The web host: shared folders ("/dir/ID") and the account settings page.
  std::string web = "https://1fichier.com";
  // The pacer's shortest spacing between the starts of two calls.
  std::chrono::milliseconds min_sleep{334};
};
Settings GetSettings();
void SetSettings(Settings s);

// Whether a call is worth another try: the transport's retryable errors, and the statuses 429,
// 500, 502, 503, 504 and 509. resp may be null (no response).
bool shouldRetry(const httpclient::Response* resp, const Error& err);

// An upload ID as the service hands them out: 1 to 10 ASCII letters or digits.
bool validUploadID(std::string_view id);

}  // namespace zorvex::backend::fichier::internal
