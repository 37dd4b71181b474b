#pragma once
// The package's inner parts, for its own files and its tests. Not for use elsewhere.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/config/configmap/configmap.h"
#include "lib/concurrency/channel.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpserver/server.h"
#include "fs/fshttp/fshttp.h"
#include "fs/oauthutil/oauth2.h"

namespace zorvex::oauthutil {

// A failure reported by the service on the way back from the authorisation page.
struct AuthError {
  std::string Name;
  std::string Description;
  std::string Code;
  std::string HelpURL;
  // "Error: NAME\nCode: CODE\nDescription: DESCRIPTION\nHelp: HELPURL".
  std::string Message() const;
};

// What the result page shows.
struct AuthResponseData {
  bool OK = false;
  std::string Code;
  AuthError Error;
};
// The result page: "Success!" or "Failure!", then the error's parts or "All done. Please go back to
// zorvex.". Every text is escaped for HTML.
std::string ResultPage(const AuthResponseData& data);

// Derives the service's error from the callback request that carried no code.
using ErrorHandler = std::function<AuthError(const httpserver::Request& req)>;

// The copy of config with the remote's non-empty "client_id", "client_secret", "auth_url" and
// "token_url" in place of the client id, secret and URLs, and whether any was replaced.
std::pair<OAuthConfig, bool> overrideCredentials(std::string_view name, const configmap::Getter& m,
                                                 const OAuthConfig& config);

// The interactive flow behind Config and ConfigNoOffline.
Error doConfig(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
               const ErrorHandler& error_handler, const OAuthConfig& config, bool offline,
               const std::vector<AuthCodeOption>& opts);

// The local server that receives the authorisation code. Routes: "/favicon.ico" (404), "/auth"
// (307 to the service's authorisation page when "state" matches, else 403), and every other path,
// where the service sends the browser back with "code" and "state". The first callback is the
// one answer: it is handed to the flow (a code only with the matching state) and the state is used
// up, so later callbacks get the failure page and hand nothing over.
class authServer {
 public:
  authServer(std::string state, std::string bind_address, std::string auth_url, ErrorHandler error_handler);
  ~authServer();
  authServer(const authServer&) = delete;
  authServer& operator=(const authServer&) = delete;

  // Listens on the bind address and serves. Errors: the server's (address in use…).
  Error Init();
  // Returns once the server is closed, logging it.
  void Serve();
  // Stops handing over, and closes the server.
  void Stop();

  // The address bound ("127.0.0.1:53682").
  std::string address() const;
  // The flow's queues: one code and one error per callback.
  std::shared_ptr<Channel<std::string>> code() const { return code_; }
  std::shared_ptr<Channel<Error>> err() const { return err_; }

 private:
  void Handle(httpserver::Request& req, httpserver::ResponseWriter& w);
  void HandOver(std::string code, Error err);

  std::string state_;  // empty once used up
  const std::string bind_address_;
  const std::string auth_url_;
  const ErrorHandler error_handler_;
  std::mutex mu_;  // state_, hand_over_
  std::shared_ptr<Channel<std::string>> code_;
  std::shared_ptr<Channel<Error>> err_;
  bool hand_over_ = true;
  std::unique_ptr<httpserver::Server> server_;
};

// A child of parent carrying client for the token requests made with it.
Context WithHTTPClient(const Context& parent, std::shared_ptr<const fshttp::Doer> client);

// Opens a URL in the user's browser: xdg-open when there is a graphical display.
using OpenURLFunc = std::function<Error(const std::string& url)>;
Error openURL(const std::string& url);

// Test seams; each returns the previous setting, an empty or zero one restores the default.
OpenURLFunc SetOpenURLForTest(OpenURLFunc f);
std::string SetBindAddressForTest(std::string address);
std::chrono::nanoseconds SetRetryPauseForTest(std::chrono::nanoseconds pause);
// Forgets which way of sending client credentials each token URL takes.
void resetAuthStylesForTest();

}  // namespace zorvex::oauthutil
