#pragma once
// OAuth 2 for the cloud backends: the token kept in a remote's section of the configuration file
// under "token", a token source that keeps it valid (refreshing it, picking up a token another
// process refreshed, saving it back), HTTP clients that add it to every request, the interactive
// authorisation run while a remote is configured, and a renewer that keeps a token fresh while
// long uploads run.
//
// What a backend does:
//
//   // configuration step (RegInfo::Config): check the client, run the flow, stop on failure
//   oauthutil::ConfigOrExit(ctx, "mybackend", name, *m, kOAuthConfig);
//   // constructor
//   ZX_ASSIGN_OR_RETURN(oauthutil::AuthClient c, oauthutil::NewClient(name, m, kOAuthConfig));
//   ... send API requests through c.client; on a rejected token: c.ts->Invalidate() ...
//   renew_ = oauthutil::NewRenew(name, c.ts, [this](const Context& ctx) { return About(ctx).error(); });
//   ... around each upload: renew_->Start(); ...; renew_->Stop();
//
// The stored form is one line of JSON: {"access_token":"…","token_type":"…","refresh_token":"…",
// "expiry":"2024-05-01T10:00:00.5+02:00"}; token_type and refresh_token are left out when empty,
// a token that never expires has the expiry "0001-01-01T00:00:00Z". A token with extra fields of
// the service's answer (Token::Extra) ends with "extra":{"name":"text",…}, absent when it has none;
// a renewed token keeps the extra fields its answer lacks. Keys are read without regard
// to letter case; the older layout {"AccessToken", "RefreshToken", "Expiry"} is read too and
// rewritten in the current one on first use.
//
// The remote's settings "client_id", "client_secret", "auth_url" and "token_url", when not
// empty, replace the backend's client id, client secret, authorisation URL and token URL.
//
// Secrets: tokens, refresh tokens, client secrets and authorisation codes are never logged.
// The local authorisation server listens on 127.0.0.1 only, hands over only a code that comes
// back with the flow's random state, and stops as soon as the flow has its one answer.
//
// Thread-safety: TokenSource and Renew may be used from many threads; the interactive flow is for
// one user at a terminal.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/config/configmap/configmap.h"
#include "fs/fshttp/fshttp.h"
#include "lib/concurrency/channel.h"
#include "lib/executor/executor.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "fs/oauthutil/oauth2.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::oauthutil {

// The redirect URLs that decide how the interactive flow gets its code.
inline constexpr std::string_view LocalRedirectURL = "http://127.0.0.1:53682/";
inline constexpr std::string_view LocalhostRedirectURL = "http://localhost:53682/";
// A public name of the local server (the name resolves to 127.0.0.1).
inline constexpr std::string_view PublicRedirectURL = "http://localhost.zorvex.org:53682/";
// The user copies the code from the service's page and types it in.
inline constexpr std::string_view ManualCodeRedirectURL = "urn:ietf:wg:oauth:2.0:oob";
// Where the local authorisation server listens.
inline constexpr std::string_view BindAddress = "127.0.0.1:53682";

// The stored form of a token (see above), and the token of a stored form. Decoding errors name
// what is wrong ("json: cannot unmarshal number into token field access_token of type string",
// the JSON reader's errors, `parsing time "x": not an RFC 3339 date-time`).
Result<std::string> EncodeToken(const Token& token);
Result<Token> DecodeToken(std::string_view text);

// The remote's token from its settings. Errors: "empty token found - please run zorvex config
// again" when "token" is missing or empty; decoding errors. A token in the older layout is
// rewritten (PutToken) and returned.
Result<Token> GetToken(std::string_view name, const configmap::Getter& m);

// Stores the token under "token" of the remote's section and saves the file (keeping what other
// processes saved meanwhile), unless m already holds exactly that text. A failed save is logged,
// not returned: at DEBUG "Added new token to config, still needs to be saved" when new_section
// says the section is not in the file yet (the editor saves it later), else at ERROR "Failed to
// save new token in config file: %v". Returns only an encoding error.
Error PutToken(std::string_view name, const configmap::Getter& m, const Token& token, bool new_section);

// Keeps one remote's token valid. Made by NewClientWithBaseClient.
class TokenSource final : public TokenProvider {
 public:
  // base sends the token requests (refreshes); m is the remote's settings map.
  TokenSource(std::string name, configmap::MapperPtr m, oauthutil::Token token, OAuthConfig config,
              std::shared_ptr<const fshttp::Doer> base);
  ~TokenSource() override;
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // The held token while it is valid. Otherwise: first the token is read afresh from the
  // configuration file (another process may have refreshed it: a valid one there is used without a
  // refresh), then refreshed with the refresh token; up to 5 tries a second apart, each failure
  // logged at DEBUG "Token refresh failed try N/5: …"; the last error after five. A new or re-read
  // token is saved (PutToken) and resets the expiry timer. Callers wait for a refresh in progress
  // instead of refreshing again.
  Result<oauthutil::Token> Token(const Context& ctx) override;
  Result<oauthutil::Token> Token() { return Token(Context()); }

  // Marks the held token as unusable (the service refused it), so that the next request gets
  // another one through Token.
  void Invalidate();

  // A queue that delivers once when the held token expires, and again after each change of the
  // token. The timer is made on the first call.
  std::shared_ptr<Channel<Time>> OnExpiry();

  // How long the held token stays valid: 3,000,000,000 seconds when it never expires, negative
  // when it has expired.
  Nanoseconds TimeToExpiry() const;

 private:
  class Timer;

  bool reReadTokenLocked();
  Nanoseconds timeToExpiryLocked() const;

  mutable std::mutex mu_;
  const std::string name_;
  const configmap::MapperPtr m_;
  oauthutil::Token token_;
  const OAuthConfig config_;
  const Context ctx_;  // carries base for the token requests
  std::unique_ptr<Timer> expiry_timer_;
};

// An authorising HTTP client and its token source.
struct AuthClient {
  std::shared_ptr<fshttp::Doer> client;
  std::shared_ptr<TokenSource> ts;
};

// The remote's token (GetToken's errors) in a TokenSource, and a client over base that adds it to
// every request (see NewAuthClient). Token refreshes go through base too. config is copied with the
// remote's overrides; the caller's stays as it is.
Result<AuthClient> NewClientWithBaseClient(std::string_view name, const configmap::MapperPtr& m,
                                           const OAuthConfig& config, std::shared_ptr<const fshttp::Doer> base);
// The same over the program's HTTP client (fshttp::NewClient of the global settings, with the
// cookie jar under --use-cookies).
Result<AuthClient> NewClient(std::string_view name, const configmap::MapperPtr& m, const OAuthConfig& config);

// The interactive authorisation of a remote, asking for offline access: offers to keep a token the
// remote has, then gets a code through the local server (opening the browser where there is one)
// or by hand, exchanges it and stores the token (PutToken, as a new section). Where the user has no
// browser, prints the `zorvex authorize` command to run on a machine that has one and reads the
// token pasted back. Under --auto-confirm the questions are answered from the settings
// "config_refresh_token" and "config_is_local" (default yes). With "config_authorize" set (the
// `authorize` command) the token is printed for pasting. Errors: "failed to start auth webserver:
// …", "failed to get code" (or the callback's error), "failed to get token: …", "failed to marshal
// token: …", decoding errors of a pasted token, a failure of the random source.
Error Config(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
             const OAuthConfig& config, const std::vector<AuthCodeOption>& opts = {});
// Config without asking for offline access.
Error ConfigNoOffline(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
                      const OAuthConfig& config, const std::vector<AuthCodeOption>& opts = {});

// How ConfigOrExit runs its steps.
struct ConfigOrExitOptions {
  bool check_client = true;                  // CheckClient (builtin_client.h) before the flow
  bool offline = true;                       // Config; false: ConfigNoOffline
  std::vector<AuthCodeOption> auth_options;  // passed on to the flow
};

// The configuration step the OAuth backends share: CheckClient, then the interactive flow; a
// failure of either ends the program (exit status 1) with "Failed to configure token: %v".
// Returns when the remote has its token. A backend with steps of its own runs them after it.
void ConfigOrExit(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
                  const OAuthConfig& config, const ConfigOrExitOptions& o = {});

// Keeps a token fresh while uploads run: a watcher waits for each expiry of the token; with
// uploads counted it runs `run` (any call to the service through the authorising client, which
// renews the token), logging "Token refresh successful" (DEBUG) or "Token refresh failed: %v"
// (ERROR); without, it logs at DEBUG that it does nothing. The watcher stops when the Renew is
// destroyed (its context is then cancelled).
class Renew {
 public:
  using RunFunc = std::function<Error(const Context& ctx)>;
  Renew(std::string name, std::shared_ptr<TokenSource> ts, RunFunc run);
  ~Renew();
  Renew(const Renew&) = delete;
  Renew& operator=(const Renew&) = delete;

  // Count an upload in and out.
  void Start() { uploads_.fetch_add(1); }
  void Stop() { uploads_.fetch_sub(1); }
  // Invalidates the token source's token.
  void Invalidate() { ts_->Invalidate(); }

 private:
  void renewOnExpiry(const Context& ctx);

  const std::string name_;
  const std::shared_ptr<TokenSource> ts_;
  const RunFunc run_;
  std::atomic<int32_t> uploads_{0};
  CancelFunc cancel_;
  Executor::Service watcher_;  // waits on the expiry queue while the Renew lives
};

// A Renew with its watcher running.
std::unique_ptr<Renew> NewRenew(std::string name, std::shared_ptr<TokenSource> ts, Renew::RunFunc run);

}  // namespace zorvex::oauthutil
