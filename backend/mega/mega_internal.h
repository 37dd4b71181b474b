#pragma once
// What of the mega backend that tests reach directly, and its implementation settings: the maker
// of client sessions, the pacer's shortest spacing, the login table.
//
// Thread-safety: SetClientFactory, SetSettings and ForgetLogins are called by tests while no
// remote is being made; the rest is pure.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mega/client.h"

namespace zorvex::backend::mega::internal {

// Makes a new client session. The build's own is NewAPIClient (backend/mega/api_client.h).
using ClientFactory = std::function<ClientPtr()>;
// Installs f (empty: the build's own) and returns the one it replaces.
ClientFactory SetClientFactory(ClientFactory f);
// Forgets every logged-in session of the login table.
void ForgetLogins();

struct Settings {
  // The pacer's shortest spacing between the starts of two calls.
  std::chrono::nanoseconds min_sleep = std::chrono::milliseconds(10);
};
Settings GetSettings();
void SetSettings(Settings s);

// The names of a path, cleaned by slash rules ("a//b/./c/.." gives a, b); "" and "." give none.
std::vector<std::string> splitNodePath(std::string_view path);

}  // namespace zorvex::backend::mega::internal
