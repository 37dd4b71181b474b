#pragma once
// Credentials and region by the default rules of the AWS tools, for a remote with env_auth and no
// keys of its own: the environment, then the shared files (AWS_CONFIG_FILE or ~/.aws/config,
// AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials) and their profile (AWS_PROFILE), then the
// container endpoint and the instance metadata service.
//
// A profile gets its credentials, the first of these that it names deciding:
//   1. role_arn with source_profile: STS AssumeRole, signed with the source profile's credentials
//      (resolved by these same rules; a profile that is its own source uses its static keys);
//   2. aws_access_key_id and aws_secret_access_key (and aws_session_token);
//   3. role_arn with credential_source (Environment, Ec2InstanceMetadata, EcsContainer): AssumeRole
//      signed with those credentials;
//   4. web_identity_token_file with role_arn: STS AssumeRoleWithWebIdentity with the file's token;
//   5. sso_start_url or sso_session: refused (SSO sign-in needs a browser);
//   6. credential_process: the program (split like a shell would, but run without one) prints the
//      credentials as JSON (Version 1, AccessKeyId, SecretAccessKey, SessionToken, Expiration).
// AssumeRole takes external_id, role_session_name and duration_seconds; a role with mfa_serial is
// refused (there is no one to ask for the code). The config file's sections are "[profile NAME]"
// ("[default]" for the default profile), the credentials file's "[NAME]"; a key of the credentials
// file wins over the same key of the config file.
//
// The STS requests and answers carry secrets: their bodies are marked so for dumps, and no message
// holds a key, a token or a program's output.
//
// Thread-safety: the provider may be used from many threads (a ChainProvider around it keeps what
// it found until it expires).
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/s3/api/credentials.h"

namespace zorvex::backend::s3::api {

// Where the shared files are.
struct SharedFiles {
  std::string config;       // AWS_CONFIG_FILE, else $HOME/.aws/config
  std::string credentials;  // AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials
  static SharedFiles FromEnv();
};

// The profile the rules use: AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default".
std::string ProfileName();

using Profile = std::map<std::string, std::string>;  // keys in lower case

// The settings of one profile from both files; nothing when neither file holds it. A missing file
// counts as empty.
Result<std::optional<Profile>> LoadProfile(const SharedFiles& files, const std::string& name);

// The region by the same rules: AWS_REGION, else AWS_DEFAULT_REGION, else the profile's "region";
// empty when none gives one.
std::string SharedRegion();

// The credentials by the rules above. Errors: the profile's own failure ends the search; a profile
// that names no way to get credentials, or a missing "default" one, goes on to the container and
// instance metadata providers.
class SharedConfigProvider final : public CredentialsProvider {
 public:
  explicit SharedConfigProvider(std::shared_ptr<fshttp::Doer> http) : http_(std::move(http)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  Result<std::optional<Credentials>> fromProfile(const Context& ctx, const SharedFiles& files,
                                                 const std::string& name, int depth);
  std::shared_ptr<fshttp::Doer> http_;
};

// The chain a remote with env_auth and no keys uses: the provider above, kept until expiry.
std::shared_ptr<ChainProvider> NewSharedConfigChain(std::shared_ptr<fshttp::Doer> http);

// Implementation setting, for tests: the STS base URL (default "https://sts.amazonaws.com"; empty
// restores it).
void SetSTSEndpoint(std::string url);

// Splits a command line the way a POSIX shell splits words (blanks, single and double quotes,
// backslashes), without expanding anything; error for an unfinished quote.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace zorvex::backend::s3::api
