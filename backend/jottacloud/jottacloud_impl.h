#pragma once
// What the remote and the configuration dialog of the jottacloud backend share: the clients of
// both interfaces and the three account reads. Not for use outside the backend.
//
// Thread-safety: the functions keep no state.
#include <memory>
#include <string>

#include "backend/jottacloud/api/api.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fshttp/fshttp.h"
#include "fs/oauthutil/oauth2.h"
#include "fs/rest/rest.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::jottacloud::impl {

// The remote's settings as the OAuth client must read them: "client_secret" revealed (it is stored
// obscured). Error "couldn't reveal client_secret: …" for a value that is not obscured.
Result<configmap::MapperPtr> RevealedSettings(const configmap::MapperPtr& m);
// The program's HTTP client with the grant-type rewrite of the token endpoint in front.
std::shared_ptr<const fshttp::Doer> BaseClient();
// REST clients over c rooted at the file service (with its error handler) and at the JSON API
// (with the default error handler).
std::shared_ptr<rest::Client> FileServiceClient(std::shared_ptr<const fshttp::Doer> c);
std::shared_ptr<rest::Client> APIClient(std::shared_ptr<const fshttp::Doer> c);

// One direct request each, without the pacer: GET "account/v1/customer" ("couldn't get customer
// info: …"), GET of the user name ("couldn't get drive info: …"), GET of user/device ("couldn't
// get device info: …").
Result<api::CustomerInfo> getCustomerInfo(const Context& ctx, rest::Client& api_srv);
Result<api::DriveInfo> getDriveInfo(const Context& ctx, rest::Client& srv, const std::string& user);
Result<api::JottaDevice> getDeviceInfo(const Context& ctx, rest::Client& srv, const std::string& path);

}  // namespace zorvex::backend::jottacloud::impl
