#pragma once
// Service-account sign-in (RFC 7523): a token is obtained by posting an assertion signed with the
// account's private key (RS256: RSA PKCS #1 v1.5 over SHA-256) to the token URL; no user and no
// browser take part. A token is reused until it expires, then a new assertion fetches the next.
//
//   ZX_ASSIGN_OR_RETURN(oauthutil::JWTConfig jwt, oauthutil::JWTConfigFromJSON(key_json, {scope}));
//   jwt.Subject = impersonate;  // optional
//   std::shared_ptr<fshttp::Doer> client = jwt.Client(oauthutil::ClientContext(fshttp::NewClient(ci)));
//
// The private key never leaves the process and is never logged.
//
// Thread-safety: a JWTConfig is a plain value; its token sources and clients may be used by many
// threads at once.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "fs/oauthutil/oauth2.h"

namespace zorvex::oauthutil {

struct JWTConfig {
  std::string Email;         // the account, the assertion's issuer ("iss")
  std::string PrivateKey;    // PEM, PKCS #8 or PKCS #1, RSA
  std::string PrivateKeyID;  // "kid" of the assertion's header; may be empty
  std::vector<std::string> Scopes;
  std::string TokenURL;
  std::string Subject;   // the user the account acts for ("sub"); may be empty
  std::string Audience;  // "aud"; empty: TokenURL
  std::chrono::seconds Expires = std::chrono::hours(1);  // lifetime asked for the assertion

  // The signed assertion for the moment now: "header.claims.signature", each part unpadded
  // URL-safe base64; header {"alg":"RS256","typ":"JWT","kid":…}, claims {"iss","scope","aud","exp",
  // "iat","sub"} ("sub" only when set). Errors: "private key is not a PEM RSA key", signing errors.
  Result<std::string> Assertion(int64_t now_unix) const;

  // A token source that posts a fresh assertion when it has no valid token (through the client the
  // context carries, see ClientContext) and reuses the token until it expires. Errors of Token: as
  // RetrieveToken, and Assertion's.
  std::shared_ptr<TokenProvider> TokenSource(const Context& ctx) const;
  // An HTTP client over the context's client that adds the token to every request.
  std::shared_ptr<fshttp::Doer> Client(const Context& ctx) const;
};

// Reads a service account's key file (JSON: "type" "service_account", "client_email",
// "private_key", "private_key_id", "token_uri"). Errors: the JSON reader's; "service account
// credentials: 'type' field is %q (expected \"service_account\")"; "service account credentials:
// no %s" for a missing client_email, private_key or token_uri; "private key is not a PEM RSA key".
Result<JWTConfig> JWTConfigFromJSON(std::string_view json, std::vector<std::string> scopes);

}  // namespace zorvex::oauthutil
