/*
 * Signs in as a service account: a key file becomes a JWTConfig, the config signs a short-lived
 * assertion, and the token URL trades that for an access token. JWTSource ties the steps together,
 * keeping the last token under a mutex and building a new assertion only when that token is no
 * longer valid. The posting itself is left to RetrieveToken, and NewAuthClient puts the token on
 * requests. The key stays PEM text in the config and is parsed again for each assertion.
 */
#include "fs/oauthutil/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <mutex>
#include <optional>

#include "lib/jsonw/jsonw.h"
#include "fs/oauthutil/oauthutil_internal.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::oauthutil {
namespace {

// EVP_EncodeBlock writes 4 characters for every 3 bytes begun, then a NUL, which lands on the
// string's own terminator. A 256-byte signature gives 4 * 86 = 344 characters, and 342 once the
// two '=' are dropped.
std::string Base64URL(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO only reads pem in place, so pem has to outlive the call. Clearing OpenSSL's per-thread
// error queue keeps a failed parse from surfacing in a later, unrelated OpenSSL call.
Result<KeyPtr> ParseKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return errors::New("private key is not a PEM RSA key");
  // No passphrase callback: a key that asks for one is not a usable service-account key.
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return errors::New("private key is not a PEM RSA key");
  return key;
}

// EVP_DigestSign runs twice: with a null buffer it reports the largest signature size, then it
// signs and sets len to the size really written, hence the final resize.
Result<std::string> SignRS256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1) {
    ERR_clear_error();
    return errors::New("signing the assertion failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    ERR_clear_error();
    return errors::New("signing the assertion failed");
  }
  sig.resize(len);
  return sig;
}

class JWTSource final : public TokenProvider {
 public:
  JWTSource(JWTConfig config, std::shared_ptr<const fshttp::Doer> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  Result<oauthutil::Token> Token(const Context& ctx) override {
    // Held through the fetch, so threads that find the token expired at the same moment wait for
    // one request and share its result.
    std::lock_guard<std::mutex> l(mu_);
    if (token_ && token_->Valid()) return *token_;
    ZX_ASSIGN_OR_RETURN(std::string assertion, config_.Assertion(Time::Now().UnixSec()));
    // There is no client ID or secret here, and kInParams leaves empty ones out of the form.
    // Auto-detection would first try a Basic header made of two empty halves.
    OAuthConfig endpoint{.TokenURL = config_.TokenURL, .Style = AuthStyle::kInParams};
    ZX_ASSIGN_OR_RETURN(oauthutil::Token t,
                        RetrieveToken(WithHTTPClient(ctx, client_), endpoint,
                                      {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                       {"assertion", std::move(assertion)}}));
    // Reached only on success: after a failed fetch the next call tries again.
    token_ = t;
    return t;
  }

 private:
  const JWTConfig config_;
  const std::shared_ptr<const fshttp::Doer> client_;
  std::mutex mu_;
  std::optional<oauthutil::Token> token_;
};

}  // namespace

Result<std::string> JWTConfig::Assertion(int64_t now_unix) const {
  ZX_ASSIGN_OR_RETURN(KeyPtr key, ParseKey(PrivateKey));
  jsonw::OrderedJson header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!PrivateKeyID.empty()) header["kid"] = PrivateKeyID;
  std::string scope;
  for (const std::string& s : Scopes) scope += (scope.empty() ? "" : " ") + s;
  jsonw::OrderedJson claims = jsonw::OrderedJson::object();
  claims["iss"] = Email;
  claims["scope"] = scope;
  claims["aud"] = Audience.empty() ? TokenURL : Audience;
  // Both times are Unix seconds: now_unix 1000 with the default hour gives iat 1000 and exp 4600.
  claims["exp"] = now_unix + Expires.count();
  claims["iat"] = now_unix;
  if (!Subject.empty()) claims["sub"] = Subject;
  ZX_ASSIGN_OR_RETURN(std::string h, jsonw::Marshal(header));
  ZX_ASSIGN_OR_RETURN(std::string c, jsonw::Marshal(claims));
  // The signature covers these exact bytes, so the same string is signed and sent; marshalling
  // again could change them.
  std::string signing_input = Base64URL(h) + "." + Base64URL(c);
  ZX_ASSIGN_OR_RETURN(std::string sig, SignRS256(key.get(), signing_input));
  return signing_input + "." + Base64URL(sig);
}

std::shared_ptr<TokenProvider> JWTConfig::TokenSource(const Context& ctx) const {
  // The source gets its own copy of the config, so set Subject and the like before this call.
  return std::make_shared<JWTSource>(*this, HTTPClientFrom(ctx));
}

std::shared_ptr<fshttp::Doer> JWTConfig::Client(const Context& ctx) const {
  // Token requests go through the context's client, not the authorized one; otherwise fetching a
  // token would itself need a token.
  return NewAuthClient(HTTPClientFrom(ctx), TokenSource(ctx));
}

Result<JWTConfig> JWTConfigFromJSON(std::string_view json, std::vector<std::string> scopes) {
  ZX_ASSIGN_OR_RETURN(jsonw::Json j, jsonw::Parse(json));
  if (!j.is_object()) return errors::New("service account credentials: not a JSON object");
  // A field of another JSON type reads as empty, so a numeric private_key is reported as "no
  // private_key".
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string type = text("type"); type != "service_account") {
    return Errorf("service account credentials: 'type' field is %q (expected \"service_account\")", type);
  }
  JWTConfig c;
  c.Email = text("client_email");
  c.PrivateKey = text("private_key");
  c.PrivateKeyID = text("private_key_id");
  c.TokenURL = text("token_uri");
  c.Scopes = std::move(scopes);
  for (auto [field, name] : {std::pair{&c.Email, "client_email"}, {&c.PrivateKey, "private_key"},
                             {&c.TokenURL, "token_uri"}}) {
    if (field->empty()) return Errorf("service account credentials: no %s", name);
  }
  // The parsed key is thrown away; this makes a bad key fail when the file is read, not at the
  // first request.
  ZX_RETURN_IF_ERROR(ParseKey(c.PrivateKey).error());
  return c;
}

}  // namespace zorvex::oauthutil
