/*
 * Registers Google Photos under the prefix "gphotos" with its constructor, its config dialogue and
 * its options. The client id and secret options come from WithClientOptions, which is told whether
 * the build carries its own OAuth client. The two options listed here, read_only and read_size,
 * both default to false.
 */
#include "backend/googlephotos/googlephotos.h"
#include "backend/googlephotos/googlephotos_internal.h"
#include "fs/oauthutil/builtin_client.h"

namespace zorvex::backend::googlephotos {

// Returns the same entry on each call, so a caller may use it to look the entry up as well as to
// register it.
fs::RegInfo* Register() {
  // Blank means the built-in client only when the build has one.
  const bool builtin = !internal::OAuthConfig(false).ClientID.empty();
  // A function-local static is initialised once, even with threads racing here. A second call
  // works out builtin again but does not register a second time, and the value from the first call
  // stays in the options.
  static fs::RegInfo* info = fs::Register({
      .Name = "google photos",
      .Description = "Google Photos",
      .Prefix = "gphotos",
      .NewFs = NewFs,
      .Config = Config,
      .Options = oauthutil::WithClientOptions(
          {.id = "Google Application Client Id",
           .secret = "Google Application Client Secret",
           .id_none = "Required: this build has no built-in client, so create an OAuth client ID\n"
                      "for the Photos Library API and enter it here.",
           .secret_none = "Required: the secret of the OAuth client whose ID is client_id."},
          builtin,
          {
              {.Name = "read_only",
               .Help = "Set to make the Google Photos backend read only.\n\n"
                       "If you choose read only then zorvex will only request read only access\n"
                       "to your photos, otherwise zorvex will request full access.",
               .Default = false},
              {.Name = "read_size",
               .Help = "Set to read the size of media items.\n\n"
                       "Normally zorvex does not read the size of media items since this takes\n"
                       "another transaction.  This isn't necessary for syncing.  However\n"
                       "zorvex mount needs to know the size of files in advance of reading\n"
                       "them, so setting this flag when using zorvex mount is recommended if\n"
                       "you want to read the media.",
               .Default = false,
               .Advanced = true},
          }),
  });
  return info;
}

}  // namespace zorvex::backend::googlephotos
