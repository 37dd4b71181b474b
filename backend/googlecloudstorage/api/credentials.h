#pragma once
// The environment's default credentials, for a remote with neither a service account nor a stored
// token. Asked in this order, the first that is there wins:
//   1. the key file GOOGLE_APPLICATION_CREDENTIALS names (a read or parse failure is an error);
//   2. the well-known file of the platform's command-line tools:
//      $CLOUDSDK_CONFIG/application_default_credentials.json, else
//      $HOME/.config/gcloud/application_default_credentials.json (used only when it exists);
//   3. the metadata service of the machine the program runs on: the token of the machine's default
//      service account, fetched once to find out whether the service is there (1 s per request).
// A key file is a service account's key ("type" "service_account", signed assertions, jwt.h) or a
// user's refresh token ("type" "authorized_user": client_id, client_secret, refresh_token).
//
// The metadata address and the token address of user refresh tokens are implementation settings
// (SetDefaultCredentialsHosts): tests turn the metadata service off ("") or point it at 127.0.0.1.
//
// Thread-safety: the setters are for tests, before remotes are made; the clients may be used from
// many threads.
#include <memory>
#include <string>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::googlecloudstorage::api {

struct DefaultCredentialsHosts {
  // The metadata service's base URL; "" turns it off (nothing is sent).
  std::string metadata = "http://169.254.169.254";
  // Where a user's refresh token is exchanged.
  std::string token_url = "https://oauth2.googleapis.com/token";
};
DefaultCredentialsHosts GetDefaultCredentialsHosts();
void SetDefaultCredentialsHosts(DefaultCredentialsHosts h);

// An HTTP client that adds the default credentials' token (for scopes) to every request; base
// sends the token requests. Errors: "google: error getting credentials using
// GOOGLE_APPLICATION_CREDENTIALS environment variable: <cause>", "google: error reading %s: <cause>"
// (the well-known file), "google: unknown credential type: %q", the key parsers', and "google:
// could not find default credentials" (with why the metadata service gave none).
Result<std::shared_ptr<fshttp::Doer>> DefaultClient(const Context& ctx, std::shared_ptr<const fshttp::Doer> base,
                                                    const std::vector<std::string>& scopes);

}  // namespace zorvex::backend::googlecloudstorage::api
