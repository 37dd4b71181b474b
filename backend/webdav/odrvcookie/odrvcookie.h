#pragma once
// Sign-in to an online document site that takes two cookies, "FedAuth" and "rtFa", instead of an
// "Authorization" header. The cookies come from two exchanges: a WS-Trust "Issue" request (SOAP
// 1.2) with the user name and password to the online security token service, which answers with a
// security token, then a POST of that token to the site's sign-in page, which sets the cookies.
//
//   odrvcookie::CookieAuth ca("user@example.com", "secret", "https://site.example/dav/");
//   Result<odrvcookie::CookieResponse> c = ca.Cookies(ctx);
//   auto renew = odrvcookie::NewRenew(12h, [&] { ... ca.Cookies(ctx) again ... });
//
// Errors of Cookies (each wraps its cause): "Error while filling auth token template",
// "Error while logging in to endpoint" (the token service could not be reached), "Error while
// reading endpoint response" (not XML, a root not named "Envelope", a malformed "Created" or
// "Expires"), "Error while signing in: <fault text>" (the answer holds no security token: a SOAP
// fault; the fault's reason text, or "no security token in the answer"), "Error while
// constructing endpoint URL", "Error while posting token to the sign-in page". Neither the
// password nor the token nor a cookie value is ever part of an error or a log line.
//
// Thread-safety: a CookieAuth holds no state between calls and may be used from several threads;
// a CookieRenew runs its function on executor tasks, one call at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/executor/executor.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::webdav::odrvcookie {

// Where the token service lives and which certificates the sign-in client trusts: settings of the
// implementation (tests point them at a stand-in).
struct Settings {
  std::string token_service_host = "login.microsoftonline.com";  // HTTPS, path "/extSTS.srf"
  std::string ca_file;  // PEM roots of the sign-in page's client instead of the system's; empty: the system's
  std::chrono::nanoseconds renew_period = std::chrono::hours(12);  // how often a remote signs in again
};
Settings GetSettings();
void SetSettings(Settings s);

// An HTTP cookie as received: name, value and the attributes that decide where it applies.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Domain;
  std::string Path;
  bool empty() const { return Name.empty(); }
};

struct CookieResponse {
  Cookie RtFa;
  Cookie FedAuth;
};

// The decoded answer of the token service (root "Envelope", any namespace).
struct SuccessResponse {
  std::string Type;     // Body > RequestSecurityTokenResponse > TokenType
  Time Created;         // … > Lifetime > Created (RFC 3339)
  Time Expires;         // … > Lifetime > Expires (RFC 3339)
  std::string Token;    // … > RequestedSecurityToken > BinarySecurityToken
  std::string Fault;    // the reason text of a SOAP fault in the body, when there is one
};

class CookieAuth {
 public:
  // endpoint: the remote's WebDAV URL as printed back after parsing, ending in "/".
  CookieAuth(std::string user, std::string pass, std::string endpoint)
      : user_(std::move(user)), pass_(std::move(pass)), endpoint_(std::move(endpoint)) {}

  // Both exchanges afresh, each with a fresh cookie store; a missing cookie stays empty.
  Result<CookieResponse> Cookies(const Context& ctx) const;

  // The token request document for this user, password and endpoint (escaped as markup text).
  std::string TokenRequest() const;
  Result<SuccessResponse> getSPToken(const Context& ctx) const;
  Result<CookieResponse> getSPCookie(const Context& ctx, const SuccessResponse& conf) const;

 private:
  std::string user_;
  std::string pass_;
  std::string endpoint_;
};

// Decodes a token service answer (see the errors above, apart from the missing token).
Result<SuccessResponse> ParseTokenResponse(std::string_view body);

// The sign-in page of an endpoint: "https://" + its host (and port) + "/_forms/default.aspx?wa=wsignin1.0".
Result<std::string> SignInURL(std::string_view endpoint);

// Runs a function every period on the executor's timer; the first call comes one period after the
// start. It runs until destroyed (the owner keeps it as long as the remote lives).
class CookieRenew {
 public:
  CookieRenew(std::chrono::nanoseconds period, std::function<void()> fn);
  ~CookieRenew();
  CookieRenew(const CookieRenew&) = delete;
  CookieRenew& operator=(const CookieRenew&) = delete;

 private:
  Ticker ticker_;
};

std::unique_ptr<CookieRenew> NewRenew(std::chrono::nanoseconds period, std::function<void()> fn);

}  // namespace zorvex::backend::webdav::odrvcookie
