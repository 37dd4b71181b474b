#pragma once
// The OAuth client a backend's build may carry (its CMake ZORVEX_<NAME>_BUILTIN_CLIENT_ID and
// _SECRET settings, empty by default), and what a remote must bring when the build has none:
// the check NewFs and the configuration step make before any request, and the client_id /
// client_secret option pair whose help says which of the two cases this build is.
//
//   if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure X")};
//   .Options = oauthutil::WithClientOptions({.id = "X App Client Id", .secret = "X App Client Secret"},
//                                           builtin, {...the backend's other options...}),
#include <optional>
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/oauthutil/oauth2.h"
#include "fs/registry.h"
#include "lib/errors/errors.h"

namespace zorvex::oauthutil {

// The error CheckClient returns.
inline constexpr const char* kClientRequiredMessage = "client_id and client_secret are required";

// Whether the remote can sign in with a client: the build's (config's ClientID and ClientSecret)
// or the remote's own ("client_id" and "client_secret" in m), each whole. An error with
// kClientRequiredMessage when neither is. With need_secret false a client ID alone is a client
// (for services whose clients may have no secret).
Error CheckClient(const OAuthConfig& config, const configmap::Getter& m, bool need_secret = true);

// The help texts of the client_id / client_secret pair. Each option's help is its first line
// (id or secret), a newline, then the text for this build: the *_builtin one when the build
// carries a client, the *_none one when it does not.
struct ClientHelp {
  std::string id;      // e.g. "Pcloud App Client Id"
  std::string secret;  // e.g. "Pcloud App Client Secret"
  std::string id_builtin = "Leave blank normally.";
  std::string secret_builtin = "Leave blank normally.";
  std::string id_none =
      "Required: this build has no built-in client, so register an application\n"
      "with the service and enter its client ID here.";
  std::string secret_none = "Required: the client secret of the application whose ID is client_id.";
};

// client_id and client_secret (the secret marked IsSecret), in that order.
fs::Options ClientOptions(const ClientHelp& help, bool builtin);

// ClientOptions followed by the backend's other options.
fs::Options WithClientOptions(const ClientHelp& help, bool builtin, fs::Options rest);

}  // namespace zorvex::oauthutil
