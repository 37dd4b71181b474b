#pragma once
// The hubic backend: an OAuth-protected storage service whose files live in a Swift account. The
// remote authorises with OAuth 2, asks the service's credentials call for the account's storage
// URL and token, and wraps a swift remote over a connection that takes them; listing, reading
// and writing are the swift backend's (chunk_size and no_chunk are its shared options).
//
//   hubic::Register();
//   // [hb] type = hubic, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "hb:default/dir");
//
// No built-in OAuth client is shipped: its id and (obscured) secret are build settings
// (ZORVEX_HUBIC_BUILTIN_CLIENT_ID/_SECRET), empty by default, and while they are empty the
// remote's client_id and client_secret are required.
//
// The credentials are fetched at creation and again whenever the connection re-authenticates
// after a 401 (up to 10 tries, 100 ms apart). Tokens never reach the log.
//
// Errors of NewFs: "failed to configure Hubic: …" (no OAuth client or token), "error
// authenticating swift connection: …" wrapping "failed to get credentials: %s: %s" or
// "couldn't read token, result and expired from credentials"; "hubic: chunk size: %s is less
// than %s"; a root naming an object gives the Fs of its parent with fs::ErrorIsFile().
//
// Thread-safety: as the swift backend; the credentials are replaced under the connection's
// authentication lock.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::hubic {

// Registers the backend "hubic" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation; a failure ends the program.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

namespace internal {
// Where the service answers: its API root (the OAuth and credentials paths are below it), an
// implementation setting that tests point at a stand-in. Empty restores the default.
void SetAPIRoot(std::string root);
std::string APIRoot();
}  // namespace internal

}  // namespace zorvex::backend::hubic
