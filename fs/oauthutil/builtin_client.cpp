/*
 * Decides whether a sign-in has a complete client ID and secret, and builds the option pair whose
 * help matches the build; CheckClient reads the built-in client from config, while the option
 * functions take the caller's word for it in builtin.
 */
#include "fs/oauthutil/builtin_client.h"

#include <iterator>

namespace zorvex::oauthutil {

namespace {

// A key that is present but empty counts as absent, so blank answers leave the built-in client in
// use.
bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

Error CheckClient(const OAuthConfig& config, const configmap::Getter& m, bool need_secret) {
  const bool builtin = !config.ClientID.empty() && (!need_secret || !config.ClientSecret.empty());
  const bool own = set(m.Get("client_id")) && (!need_secret || set(m.Get("client_secret")));
  if (builtin || own) return Error();
  return errors::New(kClientRequiredMessage);
}

fs::Options ClientOptions(const ClientHelp& help, bool builtin) {
  return {
      {.Name = "client_id", .Help = help.id + "\n" + (builtin ? help.id_builtin : help.id_none)},
      {.Name = "client_secret",
       .Help = help.secret + "\n" + (builtin ? help.secret_builtin : help.secret_none),
       .IsSecret = true},
  };
}

fs::Options WithClientOptions(const ClientHelp& help, bool builtin, fs::Options rest) {
  fs::Options out = ClientOptions(help, builtin);
  // rest was taken by value, so its strings can be moved out.
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

}  // namespace zorvex::oauthutil
