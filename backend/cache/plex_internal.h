#pragma once
// Pieces of the media-server connector (plex.cpp) kept apart so that they can be tested alone:
// the URL rules, the request headers, the walk into decoded JSON, and the implementation settings
// tests point at a fake server.
//
// Thread-safety: pure functions, except the settings, which one lock guards.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>
#include <optional>
#include <string>

#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::cache {

// One step of get: a text selects a member of an object, an integer an element of a list;
// keys of any other kind (a number with a fraction) are passed over.
struct PlexKey {
  enum class Kind { kText, kIndex, kOther };
  PlexKey(const char* text) : kind(Kind::kText), text(text) {}            // NOLINT: implicit on purpose
  PlexKey(std::string text) : kind(Kind::kText), text(std::move(text)) {}  // NOLINT
  PlexKey(int index) : kind(Kind::kIndex), index(index) {}                // NOLINT
  PlexKey(int64_t index) : kind(Kind::kIndex), index(index) {}            // NOLINT
  PlexKey(double) : kind(Kind::kOther) {}                                  // NOLINT
  Kind kind;
  std::string text;
  int64_t index = 0;
};

// Walks into v one key at a time; nothing when a member is missing, a value is of the wrong kind
// for its key, or a position is out of range. No keys: v itself.
std::optional<jsonw::Json> get(const jsonw::Json& v, const std::vector<PlexKey>& keys);

// Adds the connector's headers to h, appending to values already there: "X-Plex-Client-Identifier"
// "zorvex (TEXT)", "X-Plex-Product" "zorvex (NAME)", "X-Plex-Version" the program's version,
// "Accept" "application/json" and, when token is not empty, "X-Plex-Token". name and text are the
// cache remote's name and its text form "Cache remote NAME:ROOT".
void fillDefaultHeaders(http::Header& h, const std::string& name, const std::string& text, const std::string& token);

// The server URL with trailing "/" removed, once it parses as an absolute request URI (a scheme
// followed by "/" or "//HOST", or a path from "/"). Errors: `parse "URL": invalid URI for request`,
// `parse "URL": missing protocol scheme`, `parse "URL": invalid URL escape "%zz"`,
// `parse "URL": net/url: invalid control character in URL`, `parse "URL": invalid port ":x" after
// host`, `parse "": empty url`.
Result<std::string> parsePlexURL(const std::string& text);

// The notification feed's address: url with its first "http://" turned into "ws://", its first
// "https://" into "wss://", trailing "/" removed, then "/:/websockets/notifications?X-Plex-Token="
// and the token (query-escaped; a token of letters, digits and "-_.~" is unchanged).
std::string plexWebsocketURL(const std::string& url, const std::string& token);

// A decoded JSON value in the program's default text form: objects "map[k:v k2:v2]" in key order,
// lists "[a b]", texts as they are, numbers in their shortest form, null "<nil>". Members named
// "authToken" show "XXXX" instead of their value, so a reply quoted in an error shows no token.
std::string plexValueText(const jsonw::Json& v);

namespace internal {

// Where connectors made after SetPlexHosts sign in, and the roots their HTTPS requests and
// notification connections trust.
struct PlexHosts {
  // Sign-in at "https://HOST/users/sign_in.json".
  std::string sign_in_host = "plex.tv";
  // A PEM file of trusted roots replacing the system's; empty: the system's.
  std::string ca_file;
};
// Replaces the settings; returns the previous ones.
PlexHosts SetPlexHosts(PlexHosts hosts);
PlexHosts GetPlexHosts();

// The clock that stamps and ages the playing items of connectors made afterwards; empty: the
// steady clock. Tests age entries without waiting.
void SetPlexClockForTest(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace internal

}  // namespace zorvex::backend::cache
