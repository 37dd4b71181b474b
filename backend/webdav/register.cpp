/*
 * Describes the WebDAV backend to the registry: its name, the NewFs factory and the options a user
 * can set.
 */
#include "backend/webdav/webdav.h"

namespace zorvex::backend::webdav {

// The static initializer registers on the first call, and later calls return the same pointer, so
// calling this repeatedly adds no second entry. Of the options only "url" is marked required;
// "pass" is flagged as a password and "bearer_token" as a secret, while "bearer_token_command" is
// marked advanced.
fs::RegInfo* Register() {
  static fs::RegInfo* info = fs::Register({
      .Name = "webdav",
      .Description = "Webdav",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "url",
               .Help = "URL of http host to connect to",
               .Examples = {{.Value = "https://example.com", .Help = "Connect to example.com"}},
               .Required = true},
              {.Name = "vendor",
               .Help = "Name of the Webdav site/service/software you are using",
               .Examples = {{.Value = "nextcloud", .Help = "Nextcloud"},
                            {.Value = "owncloud", .Help = "Owncloud"},
                            {.Value = "sharepoint", .Help = "Sharepoint"},
                            {.Value = "other", .Help = "Other site/service or software"}}},
              {.Name = "user", .Help = "User name"},
              {.Name = "pass", .Help = "Password.", .IsPassword = true},
              {.Name = "bearer_token", .Help = "Bearer token instead of user/pass (eg a Macaroon)", .IsSecret = true},
              {.Name = "bearer_token_command", .Help = "Command to run to get a bearer token", .Advanced = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::webdav
