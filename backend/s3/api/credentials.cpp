/*
 * Finds the credentials that requests are signed with, trying several sources in order until one
 * yields a key pair. Each provider reads its source anew on every Retrieve and reports an unusable
 * source as an error, which the chain takes as the signal to try the next. The two network
 * providers share Fetch for the HTTP exchange and FromJSON for the reply. Only the chain keeps a
 * result, under its mutex, until that result expires.
 */
#include "backend/s3/api/credentials.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::s3::api {
namespace {

// Both endpoints are process-wide and read at each Retrieve, so a change affects providers that
// already exist. An empty value turns the lookup off.
Guarded<std::string> g_container_endpoint{"http://169.254.170.2"};
Guarded<std::string> g_metadata_endpoint{"http://169.254.169.254"};

// An unset variable and one set to nothing both give an empty string, so the fallbacks below apply
// to either.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The metadata services are asked with a limit of their own, whatever the caller's context allows.
constexpr auto kMetadataTimeout = std::chrono::seconds(1);

// Returns the body of a 2xx reply; any other status is an error. The time limit applies to each
// call separately, so a provider making three requests may wait about three times as long.
Result<std::string> Fetch(const Context& parent, const fshttp::Doer& http, std::string method, std::string url,
                          http::Header header) {
  auto [ctx, cancel] = WithTimeout(parent, kMetadataTimeout);
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header = std::move(header);
  req.redirect = httpclient::NoRedirects();
  req.secret = true;  // the answers hold keys and tokens
  Result<httpclient::Response> resp = http.Do(ctx, std::move(req));
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  // The body is read before cancel, since the context still governs the transfer, and before the
  // status check, so error replies are drained and closed too.
  Result<std::string> body = io::ReadAll(*resp->body);
  resp->body->Close().Ignore();
  cancel();
  if (!body.ok()) return body.error();
  if (resp->status_code / 100 != 2) return errors::Errorf("%s %s: %s", resp->method, resp->url, resp->status);
  return *body;
}

// Turns a JSON reply of either network service into credentials. Both keys are required, while a
// missing token is accepted.
Result<Credentials> FromJSON(const std::string& text, const std::string& provider) {
  Result<jsonw::Json> j = jsonw::Parse(text);
  if (!j.ok()) return errors::Wrap(j.error(), "failed to decode credentials");
  // A missing member and one that is not a string both read as empty, so odd replies end in the
  // checks below rather than in a JSON type exception.
  auto str = [&](const char* k) -> std::string {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A reply without Code is accepted; only a Code that is present and differs from "Success" is
  // refused.
  if (std::string code = str("Code"); !code.empty() && code != "Success") {
    return errors::Errorf("failed to get credentials: code %q", code);
  }
  Credentials c;
  c.AccessKeyID = str("AccessKeyId");
  c.SecretAccessKey = str("SecretAccessKey");
  c.SessionToken = str("Token");
  c.ProviderName = provider;
  if (std::optional<Time> exp = Time::ParseRFC3339(str("Expiration"))) c.Expires = *exp;
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return errors::New("credentials answer without keys");
  return c;
}

}  // namespace

void SetContainerEndpoint(std::string url) { g_container_endpoint.Set(std::move(url)); }

void SetInstanceMetadataEndpoint(std::string url) { g_metadata_endpoint.Set(std::move(url)); }

std::string InstanceMetadataEndpoint() { return g_metadata_endpoint.Get(); }

Result<Credentials> StaticProvider::Retrieve(const Context&) {
  if (c_.AccessKeyID.empty() || c_.SecretAccessKey.empty()) {
    return errors::New("EmptyStaticCreds: static credentials are empty");
  }
  return c_;
}

// Key and secret fall back independently, so the ID may come from one naming pair and the secret
// from the other.
Result<Credentials> EnvProvider::Retrieve(const Context&) {
  Credentials c;
  c.AccessKeyID = Env("AWS_ACCESS_KEY_ID");
  if (c.AccessKeyID.empty()) c.AccessKeyID = Env("AWS_ACCESS_KEY");
  c.SecretAccessKey = Env("AWS_SECRET_ACCESS_KEY");
  if (c.SecretAccessKey.empty()) c.SecretAccessKey = Env("AWS_SECRET_KEY");
  c.SessionToken = Env("AWS_SESSION_TOKEN");
  c.ProviderName = "EnvProvider";
  if (c.AccessKeyID.empty()) return errors::New("EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment");
  if (c.SecretAccessKey.empty()) return errors::New("EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment");
  return c;
}

// Reads one profile of the INI-style file. If its section appears twice the entries merge, and the
// later value of a repeated key wins.
Result<Credentials> SharedCredentialsProvider::Retrieve(const Context&) {
  std::string file = Env("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) return errors::New("SharedCredsLoad: user home directory not found");
    file = home + "/.aws/credentials";
  }
  std::string profile = Env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::ifstream in(file);
  if (!in) return errors::Errorf("SharedCredsLoad: failed to load shared credentials file %q", file);
  Credentials c;
  c.ProviderName = "SharedCredentialsProvider";
  bool in_profile = false, found = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = strings::TrimSpace(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      // Profile names are compared with case, unlike the key names below, which are lowercased
      // first.
      in_profile = strings::TrimSpace(l.substr(1, l.size() - 2)) == profile;
      found = found || in_profile;
      continue;
    }
    if (!in_profile) continue;
    // Only the first '=' separates, so "aws_session_token = ab==" keeps the value "ab==".
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = strings::ToLowerASCII(strings::TrimSpace(l.substr(0, eq)));
    std::string value(strings::TrimSpace(l.substr(eq + 1)));
    if (key == "aws_access_key_id") c.AccessKeyID = value;
    if (key == "aws_secret_access_key") c.SecretAccessKey = value;
    if (key == "aws_session_token") c.SessionToken = value;
  }
  if (!found) return errors::Errorf("SharedCredsLoad: failed to get profile %q in %q", profile, file);
  if (c.AccessKeyID.empty()) return errors::Errorf("SharedCredsAccessKey: shared credentials %s in %s did not contain aws_access_key_id", profile, file);
  if (c.SecretAccessKey.empty()) return errors::Errorf("SharedCredsSecret: shared credentials %s in %s did not contain aws_secret_access_key", profile, file);
  return c;
}

// A full URI takes precedence and bypasses the container endpoint, even when that is turned off;
// otherwise the relative URI is appended to the endpoint as it stands.
Result<Credentials> ContainerProvider::Retrieve(const Context& ctx) {
  std::string url = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (url.empty()) {
    std::string rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    if (rel.empty()) return errors::New("CredentialsEndpointError: no container credentials URI in the environment");
    const std::string base = g_container_endpoint.Get();
    if (base.empty()) return errors::New("CredentialsEndpointError: container endpoint turned off");
    url = base + rel;
  }
  http::Header h;
  h.Set("Accept", "application/json");
  if (std::string tok = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN"); !tok.empty()) h.Set("Authorization", tok);
  Result<std::string> body = Fetch(ctx, *http_, "GET", url, std::move(h));
  if (!body.ok()) return errors::Wrap(body.error(), "CredentialsEndpointError: failed to load credentials");
  return FromJSON(*body, "ContainerProvider");
}

Result<Credentials> InstanceMetadataProvider::Retrieve(const Context& ctx) {
  std::string base = InstanceMetadataEndpoint();
  if (base.empty()) return errors::New("EC2RoleRequestError: instance metadata service turned off");
  http::Header h;
  http::Header ask;
  ask.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600");
  // A failed token request is not fatal: h then stays empty and the two GETs go out without the
  // token header.
  if (Result<std::string> tok = Fetch(ctx, *http_, "PUT", base + "/latest/api/token", ask); tok.ok()) {
    h.Set("X-Aws-Ec2-Metadata-Token", *tok);
  }
  const std::string path = base + "/latest/meta-data/iam/security-credentials/";
  Result<std::string> roles = Fetch(ctx, *http_, "GET", path, h);
  if (!roles.ok()) return errors::Wrap(roles.error(), "EC2RoleRequestError: no EC2 instance role found");
  // Only the first role listed is used: "role-a\nrole-b" gives "role-a". Without a newline find
  // returns npos and the whole text is taken.
  std::string role(strings::TrimSpace(roles->substr(0, roles->find('\n'))));
  if (role.empty()) return errors::New("EmptyEC2RoleList: empty EC2 Role list");
  Result<std::string> body = Fetch(ctx, *http_, "GET", path + role, h);
  if (!body.ok()) return errors::Wrapf(body.error(), "EC2RoleRequestError: failed to get %s EC2 instance role credentials", role);
  return FromJSON(*body, "EC2RoleProvider");
}

Result<Credentials> ChainProvider::Retrieve(const Context& ctx) {
  // Held during the lookups as well, so concurrent callers wait for one retrieval and then share
  // its result.
  std::lock_guard lock(mu_);
  if (have_) {
    // Renewed once expired, with an early window of 3 ns.
    if (cached_.Expires.IsZero() || Time::Now().Add(std::chrono::nanoseconds(3)).Before(cached_.Expires)) {
      return cached_;
    }
    // Dropped before asking again, so if every provider now fails the caller gets an error, not
    // the expired credentials. Failures are not cached; the next call tries the whole chain again.
    have_ = false;
  }
  std::string why;
  for (const auto& p : providers_) {
    Result<Credentials> c = p->Retrieve(ctx);
    if (c.ok()) {
      cached_ = *c;
      have_ = true;
      return cached_;
    }
    why += "\n\t" + c.error().Message();
  }
  return errors::New("NoCredentialProviders: no valid providers in chain" + why);
}

// The order is the precedence: given keys win over the environment, then the shared file. The
// network providers come last, so their waits arise only when no local source has keys.
std::shared_ptr<ChainProvider> NewDefaultChain(Credentials static_creds, std::shared_ptr<fshttp::Doer> http) {
  return std::make_shared<ChainProvider>(std::vector<std::shared_ptr<CredentialsProvider>>{
      std::make_shared<StaticProvider>(std::move(static_creds)),
      std::make_shared<EnvProvider>(),
      std::make_shared<SharedCredentialsProvider>(),
      std::make_shared<ContainerProvider>(http),
      std::make_shared<InstanceMetadataProvider>(http),
  });
}

}  // namespace zorvex::backend::s3::api
