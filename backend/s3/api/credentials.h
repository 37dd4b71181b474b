#pragma once
// Where the S3 client's credentials come from: providers, and the chain that asks them in turn.
//
// The chain of a remote with keys of its own (or env_auth with keys) asks, in this order, and the
// first that yields keys wins (env_auth without keys follows sharedconfig.h instead):
//   1. StaticProvider: the keys of the remote's settings (nothing when both are empty);
//   2. EnvProvider: AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
//      AWS_SECRET_KEY), AWS_SESSION_TOKEN;
//   3. SharedCredentialsProvider: AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials, the
//      profile AWS_PROFILE or "default";
//   4. ContainerProvider: AWS_CONTAINER_CREDENTIALS_FULL_URI, or the container endpoint followed
//      by AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (with AWS_CONTAINER_AUTHORIZATION_TOKEN as the
//      Authorization header when set);
//   5. InstanceMetadataProvider: the role credentials of the instance-metadata service.
// The last two ask over HTTP with a limit of one second per request; they are asked only when the
// chain reaches them. Their addresses are implementation settings (SetContainerEndpoint,
// SetInstanceMetadataEndpoint): tests point them at 127.0.0.1 or turn them off with "".
//
// Thread-safety: providers and the chain may be used from many threads; the chain keeps the
// credentials it found under its lock until they expire.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/s3/api/sign.h"
#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::s3::api {

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // The credentials, or why this provider has none.
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

// The fixed keys; "static credentials are empty" when both keys are empty.
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) { c_.ProviderName = "StaticProvider"; }
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  Credentials c_;
};

// "EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment",
// "EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment".
class EnvProvider final : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve(const Context& ctx) override;
};

// The profile's aws_access_key_id, aws_secret_access_key and aws_session_token. Errors name the
// file and the profile.
class SharedCredentialsProvider final : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve(const Context& ctx) override;
};

// GET of the container endpoint; the JSON answer's AccessKeyId, SecretAccessKey, Token and
// Expiration (RFC 3339).
class ContainerProvider final : public CredentialsProvider {
 public:
  explicit ContainerProvider(std::shared_ptr<fshttp::Doer> http) : http_(std::move(http)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<fshttp::Doer> http_;
};

// A session token (PUT /latest/api/token, left out when refused), the role name
// (GET /latest/meta-data/iam/security-credentials/) and its credentials (the JSON record of that
// path plus the role name).
class InstanceMetadataProvider final : public CredentialsProvider {
 public:
  explicit InstanceMetadataProvider(std::shared_ptr<fshttp::Doer> http) : http_(std::move(http)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<fshttp::Doer> http_;
};

// Asks its providers in order; the first success wins and is kept until it expires (an early
// expiry window of 3 ns). None: "NoCredentialProviders: no valid providers in chain" followed by
// the providers' errors.
class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<CredentialsProvider>> providers)
      : providers_(std::move(providers)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
  std::mutex mu_;
  bool have_ = false;
  Credentials cached_;
};

// The backend's chain of five over static credentials, asking the HTTP services through http.
std::shared_ptr<ChainProvider> NewDefaultChain(Credentials static_creds, std::shared_ptr<fshttp::Doer> http);

// Implementation settings, for tests: the base URL of the container endpoint and of the
// instance-metadata service (an empty text turns the provider off: it then answers an error
// without sending anything).
void SetContainerEndpoint(std::string url);
void SetInstanceMetadataEndpoint(std::string url);
std::string InstanceMetadataEndpoint();

}  // namespace zorvex::backend::s3::api
