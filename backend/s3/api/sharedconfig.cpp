/*
 * Finds AWS credentials and a region from the environment, the shared config files, STS and an
 * external program. SharedConfigProvider::Retrieve drives the search and stops at the first source
 * that gives keys or fails for good; fromProfile does the same inside one profile and calls itself
 * for a source profile. Role lookups build a parameter list and meet in CallSTS, which signs,
 * sends and parses, so STS error texts and the handling of secrets are decided there. The files
 * are read again on each lookup, and keeping a result until it expires is left to the
 * ChainProvider that NewSharedConfigChain wraps around the provider. The one piece of shared state
 * here is the guarded STS endpoint.
 */
#include "backend/s3/api/sharedconfig.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>

#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/process/process.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::s3::api {
namespace {

// Empty means the default endpoint. It is guarded because SetSTSEndpoint may run while other
// threads are in CallSTS.
Guarded<std::string> g_sts_endpoint;

constexpr char kDefaultSTSEndpoint[] = "https://sts.amazonaws.com";
// How long STS and a credential program may take.
constexpr auto kSTSTimeout = std::chrono::seconds(30);
constexpr auto kProcessTimeout = std::chrono::minutes(1);
// 1 << 20 is 1048576 bytes. FromProcess treats output cut at this limit as a failure, so a
// truncated JSON text is never parsed.
constexpr size_t kMaxProcessOutput = 1 << 20;
// Source profiles may chain; a longer chain is taken for a loop.
constexpr int kMaxProfileDepth = 8;

// An unset variable and one set to an empty text give the same result, so callers test only for
// empty() and then fall back to the next source.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// CallSTS appends "/" to this value, so an override is given without a trailing slash.
std::string STSEndpoint() {
  const std::string url = g_sts_endpoint.Get();
  return url.empty() ? std::string(kDefaultSTSEndpoint) : url;
}

// The sections of one shared file: "[name]" → its keys (lower case). Nested settings (indented
// lines below a key without a value, such as "s3 =") are skipped. A missing file has none.
Result<std::map<std::string, Profile>> ReadSections(const std::string& path) {
  // Keyed by the text between the brackets as written, so the config file's "profile x" and the
  // credentials file's "x" stay different names here; LoadProfile brings them together. A section
  // that appears twice is merged, and a repeated key takes its last value.
  std::map<std::string, Profile> out;
  std::ifstream in(path);
  if (!in) {
    // Only a path that does not exist counts as an empty file. Other failures, such as missing
    // permission, are reported, because otherwise a profile that is there would look absent.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return errors::WithCause(gofmt::Sprintf("failed to read shared config file %q", path), errors::Errno(errno));
  }
  Profile* cur = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Must be read from the raw line, since the trimming below removes the leading blanks that
    // mark a nested setting.
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    std::string_view l = strings::TrimSpace(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    // Passing both tests takes at least two characters, so l.size() - 2 cannot wrap around. "[
    // profile a ]" gives the name "profile a". Headers are recognised before the indentation test,
    // so an indented header still opens a section.
    if (l.front() == '[' && l.back() == ']') {
      cur = &out[std::string(strings::TrimSpace(l.substr(1, l.size() - 2)))];
      continue;
    }
    // Settings before the first header belong to no profile and are dropped, as are nested ones;
    // without the indentation test a nested key could overwrite a top-level key of the same name.
    if (cur == nullptr || indented) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = strings::ToLowerASCII(strings::TrimSpace(l.substr(0, eq)));
    (*cur)[key] = std::string(strings::TrimSpace(l.substr(eq + 1)));
  }
  return out;
}

std::string Get(const Profile& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// Keeps the order of the pairs and escapes "/" too, so a role ARN ending in "role/x" goes out as
// "role%2Fx". The "&" test on out works because each pair adds at least "=".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += URIEncode(k, false) + "=" + URIEncode(v, false);
  }
  return out;
}

// Text of the first element named name below node, at any depth.
std::string Find(const pugi::xml_node& node, const char* name) {
  pugi::xml_node n = node.find_node([name](const pugi::xml_node& x) { return std::string_view(x.name()) == name; });
  return n ? n.text().get() : std::string();
}

// One STS call (form POST). signer_creds null: unsigned (AssumeRoleWithWebIdentity).
Result<Credentials> CallSTS(const Context& parent, const fshttp::Doer& http, const std::string& action,
                            std::vector<std::pair<std::string, std::string>> params, const Credentials* signer_creds,
                            const std::string& provider) {
  // Callers pass only the parameters of their own action; the name goes in front and the API
  // version at the end, so both actions share one request format.
  params.insert(params.begin(), {"Action", action});
  params.emplace_back("Version", "2011-06-15");
  std::string body = FormEncode(params);
  httpclient::Request req;
  req.method = "POST";
  req.url = STSEndpoint() + "/";
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.header.Set("Accept", "application/xml");
  req.secret = true;  // a web identity token goes up, keys come down
  req.redirect = httpclient::NoRedirects();
  // Signing comes after the headers are set, because the signer covers those present at that
  // moment, and before the body is moved away below, because it needs the body's hash.
  // Content-Length may follow later, since the signer leaves it out. The scope is fixed to
  // us-east-1 whatever region the remote uses.
  if (signer_creds != nullptr) {
    V4Signer signer;
    signer.Sign(req, *signer_creds, "us-east-1", "sts", Time::Now(), SHA256Hex(body));
  }
  // The size must be taken before the next line moves body into the reader.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<io::StringReader>(std::move(body));
  auto [ctx, cancel] = WithTimeout(parent, kSTSTimeout);
  Result<httpclient::Response> resp = http.Do(ctx, std::move(req));
  if (!resp.ok()) {
    cancel();
    return errors::Wrapf(resp.error(), "%s failed", action);
  }
  // The context is cancelled only after the body has been read, so the 30 seconds cover the whole
  // exchange and the read does not run under a cancelled context. Each way out from here has
  // passed a cancel().
  Result<std::string> text = io::ReadAll(*resp->body);
  resp->body->Close().Ignore();
  cancel();
  if (!text.ok()) return errors::Wrapf(text.error(), "%s failed", action);
  pugi::xml_document doc;
  const bool parsed = static_cast<bool>(doc.load_buffer(text->data(), text->size()));
  // Integer division accepts 200 to 299. For other answers the Code and Message elements are
  // quoted when the body is XML; without a Code the HTTP status alone has to explain the failure.
  // The body itself is never put into a message, as it may hold secrets.
  if (resp->status_code / 100 != 2) {
    std::string code = parsed ? Find(doc, "Code") : std::string();
    std::string message = parsed ? Find(doc, "Message") : std::string();
    if (code.empty()) return errors::Errorf("%s failed: %s", action, resp->status);
    return errors::Errorf("%s failed: %s: %s (%s)", action, code, message, resp->status);
  }
  if (!parsed) return errors::Errorf("%s failed: the answer is not XML", action);
  // The fields are looked up below the Credentials element, not in the whole document, so an
  // element of the same name elsewhere in the answer cannot be picked up. Find matches at any
  // depth, which makes the wrapper elements of each action irrelevant.
  pugi::xml_node creds = doc.find_node([](const pugi::xml_node& x) { return std::string_view(x.name()) == "Credentials"; });
  Credentials c;
  c.AccessKeyID = creds ? Find(creds, "AccessKeyId") : std::string();
  c.SecretAccessKey = creds ? Find(creds, "SecretAccessKey") : std::string();
  c.SessionToken = creds ? Find(creds, "SessionToken") : std::string();
  c.ProviderName = provider;
  // An Expiration that does not parse leaves Expires at its default and is no error here, unlike
  // in FromProcess, which refuses one.
  if (std::optional<Time> exp = Time::ParseRFC3339(creds ? Find(creds, "Expiration") : std::string())) c.Expires = *exp;
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return errors::Errorf("%s failed: the answer holds no credentials", action);
  }
  return c;
}

// The nanosecond clock makes generated names differ from call to call, so sessions can be told
// apart; a configured name is used unchanged each time.
std::string SessionName(const std::string& configured) {
  if (!configured.empty()) return configured;
  return gofmt::Sprintf("zorvex-%d", Time::Now().UnixNanos());
}

// An absent setting gives 900. The whole text must be a number: "3600" passes, while "3600s" stops
// at the "s" and "600" is below the range. A number too large for long is clamped by strtol to its
// limit and so fails the range test as well.
Result<int> DurationSeconds(const Profile& p, const std::string& name) {
  std::string d = Get(p, "duration_seconds");
  if (d.empty()) return 900;
  char* end = nullptr;
  long v = std::strtol(d.c_str(), &end, 10);
  if (end == d.c_str() || *end != '\0' || v < 900 || v > 43200) {
    return errors::Errorf("profile %q: duration_seconds %q must be a number of seconds from 900 to 43200", name, d);
  }
  return static_cast<int>(v);
}

// Signs with base, the credentials of the source, and returns the role's own temporary ones. The
// mfa_serial and duration checks come first, so a profile that cannot work is refused before
// anything is sent.
Result<Credentials> AssumeRole(const Context& ctx, const fshttp::Doer& http, const Profile& p, const std::string& name,
                               const Credentials& base) {
  if (!Get(p, "mfa_serial").empty()) {
    return errors::Errorf("profile %q: a role with mfa_serial needs a code typed in, which is not supported", name);
  }
  ZX_ASSIGN_OR_RETURN(int duration, DurationSeconds(p, name));
  std::vector<std::pair<std::string, std::string>> params = {
      {"DurationSeconds", std::to_string(duration)},
      {"RoleArn", Get(p, "role_arn")},
      {"RoleSessionName", SessionName(Get(p, "role_session_name"))},
  };
  // Inserted at index 1, between DurationSeconds and RoleArn, which keeps the parameters in
  // alphabetical order.
  if (std::string ext = Get(p, "external_id"); !ext.empty()) params.insert(params.begin() + 1, {"ExternalId", ext});
  return CallSTS(ctx, http, "AssumeRole", std::move(params), &base, "AssumeRoleProvider");
}

// The token is the proof of identity here, so the request goes out unsigned (null signer). The
// file is read on each call, so a token replaced on disk is used at the next lookup.
Result<Credentials> AssumeRoleWithWebIdentity(const Context& ctx, const fshttp::Doer& http, const std::string& token_file,
                                              const std::string& role_arn, const std::string& session_name,
                                              int duration) {
  if (role_arn.empty()) return errors::Errorf("web identity token file %q is given without a role_arn", token_file);
  std::ifstream in(token_file, std::ios::binary);
  if (!in) {
    return errors::WithCause(gofmt::Sprintf("failed to read web identity token file %q", token_file),
                             errors::Errno(errno));
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A newline at the end of the file would otherwise be sent as part of the token.
  token = std::string(strings::TrimSpace(token));
  if (token.empty()) return errors::Errorf("web identity token file %q is empty", token_file);
  return CallSTS(ctx, http, "AssumeRoleWithWebIdentity",
                 {{"DurationSeconds", std::to_string(duration)},
                  {"RoleArn", role_arn},
                  {"RoleSessionName", SessionName(session_name)},
                  {"WebIdentityToken", token}},
                 nullptr, "WebIdentityProvider");
}

// The command is split into words and run directly, without a shell, so variables, pipes and
// redirections in it are not interpreted. The checks run from the outside in: start, output size,
// exit status, JSON object, version, and only then the fields.
Result<Credentials> FromProcess(const Context& ctx, const std::string& name, const std::string& command) {
  // The command line is the user's own; its output holds secrets and never reaches a message.
  const std::string what = gofmt::Sprintf("profile %q: credential_process", name);
  ZX_ASSIGN_OR_RETURN(std::vector<std::string> args, SplitCommandLine(command));
  if (args.empty()) return errors::Errorf("%s is empty", what);
  auto [run_ctx, cancel] = WithTimeout(ctx, kProcessTimeout);
  Result<process::RunResult> run = process::Run(run_ctx, process::Options{.argv = args}, {}, kMaxProcessOutput);
  if (!run.ok()) return errors::Wrapf(run.error(), "%s %q failed", what, args[0]);
  if (run->cut) return errors::Errorf("%s %q failed: output too large", what, args[0]);
  if (Error status = process::StatusError(run->status)) {
    std::string err(strings::TrimSpace(run->err));
    if (err.size() > 500) err = err.substr(0, 500) + "…";
    return errors::Errorf("%s %q failed: %v: %s", what, args[0], status, err);
  }
  Result<jsonw::Json> j = jsonw::Parse(run->out);
  if (!j.ok() || !j->is_object()) return errors::Errorf("%s %q: its output is not a JSON object", what, args[0]);
  // A missing field and one that is not a string both read as empty, so a numeric AccessKeyId ends
  // in the missing-keys error below instead of throwing from the JSON library.
  auto str = [&](const char* k) -> std::string {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto version = j->find("Version");
  // The integer test comes before get, so "Version": "1" as a string is refused like any other
  // wrong version.
  if (version == j->end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return errors::Errorf("%s %q: its output must have \"Version\": 1", what, args[0]);
  }
  Credentials c;
  c.AccessKeyID = str("AccessKeyId");
  c.SecretAccessKey = str("SecretAccessKey");
  c.SessionToken = str("SessionToken");
  c.ProviderName = "ProcessProvider";
  if (std::string exp = str("Expiration"); !exp.empty()) {
    std::optional<Time> t = Time::ParseRFC3339(exp);
    if (!t) return errors::Errorf("%s %q: Expiration %q is not an RFC 3339 time", what, args[0], exp);
    c.Expires = *t;
  }
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return errors::Errorf("%s %q: its output has no AccessKeyId or SecretAccessKey", what, args[0]);
  }
  return c;
}

Result<Credentials> FromEnvKeys() { return EnvProvider().Retrieve(Context::Background()); }

}  // namespace

void SetSTSEndpoint(std::string url) { g_sts_endpoint.Set(std::move(url)); }

// With neither the variable nor HOME set, a path stays empty, and LoadProfile then skips that
// file.
SharedFiles SharedFiles::FromEnv() {
  SharedFiles f;
  const std::string home = Env("HOME");
  f.config = Env("AWS_CONFIG_FILE");
  if (f.config.empty() && !home.empty()) f.config = home + "/.aws/config";
  f.credentials = Env("AWS_SHARED_CREDENTIALS_FILE");
  if (f.credentials.empty() && !home.empty()) f.credentials = home + "/.aws/credentials";
  return f;
}

std::string ProfileName() {
  std::string p = Env("AWS_PROFILE");
  if (p.empty()) p = Env("AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

// An empty optional means that no section of that name exists, whereas a section without settings
// gives an empty Profile. fromProfile relies on no value to mean that the profile is not there.
Result<std::optional<Profile>> LoadProfile(const SharedFiles& files, const std::string& name) {
  std::optional<Profile> out;
  if (!files.config.empty()) {
    ZX_ASSIGN_OR_RETURN(auto sections, ReadSections(files.config));
    // "[profile default]" and "[default]" both name the default profile; others need "profile ".
    for (const std::string& s : {"profile " + name, name == "default" ? name : std::string()}) {
      if (s.empty()) continue;
      if (auto it = sections.find(s); it != sections.end()) {
        if (!out) out.emplace();
        // try_emplace keeps what is already there, so where both sections exist a key of "[profile
        // default]", visited first, beats the same key of "[default]".
        for (const auto& [k, v] : it->second) out->try_emplace(k, v);
      }
    }
  }
  if (!files.credentials.empty()) {
    ZX_ASSIGN_OR_RETURN(auto sections, ReadSections(files.credentials));
    if (auto it = sections.find(name); it != sections.end()) {
      if (!out) out.emplace();
      // Plain assignment, unlike above, so the credentials file replaces single keys while the
      // other settings of the config file stay.
      for (const auto& [k, v] : it->second) (*out)[k] = v;
    }
  }
  return out;
}

// Has no way to report an error: an unreadable file gives an empty region just like a missing
// setting.
std::string SharedRegion() {
  if (std::string r = Env("AWS_REGION"); !r.empty()) return r;
  if (std::string r = Env("AWS_DEFAULT_REGION"); !r.empty()) return r;
  Result<std::optional<Profile>> p = LoadProfile(SharedFiles::FromEnv(), ProfileName());
  if (!p.ok() || !p->has_value()) return std::string();
  return Get(**p, "region");
}

Result<std::optional<Credentials>> SharedConfigProvider::fromProfile(const Context& ctx, const SharedFiles& files,
                                                                     const std::string& name, int depth) {
  // The search starts at depth 0, so depths 0 to 8 are allowed, nine profiles in all, and the
  // tenth fails. This also ends a loop such as a to b to a, which the test for a profile naming
  // itself does not catch.
  if (depth > kMaxProfileDepth) return errors::Errorf("profile %q: source_profile chain too long (a loop?)", name);
  ZX_ASSIGN_OR_RETURN(std::optional<Profile> found, LoadProfile(files, name));
  if (!found) return std::optional<Credentials>();
  const Profile& p = *found;
  const std::string role_arn = Get(p, "role_arn");
  const std::string source_profile = Get(p, "source_profile");
  Credentials keys;
  keys.AccessKeyID = Get(p, "aws_access_key_id");
  keys.SecretAccessKey = Get(p, "aws_secret_access_key");
  keys.SessionToken = Get(p, "aws_session_token");
  keys.ProviderName = "SharedConfigProvider";
  // Both halves are needed. A lone aws_access_key_id does not stop the search; it is reported at
  // the end, once no other method has applied.
  const bool has_keys = !keys.AccessKeyID.empty() && !keys.SecretAccessKey.empty();

  // Tested before the plain keys, because a profile that is its own source holds both and its keys
  // are there only to sign the role request.
  if (!role_arn.empty() && !source_profile.empty()) {
    Credentials base;
    // Recursing here would load the same profile again and again until the depth limit, so its
    // static keys are taken directly.
    if (source_profile == name) {
      if (!has_keys) return errors::Errorf("profile %q is its own source_profile but holds no keys", name);
      base = keys;
    } else {
      Result<std::optional<Credentials>> src = fromProfile(ctx, files, source_profile, depth + 1);
      if (!src.ok()) return src.error();
      if (!src->has_value()) {
        return errors::Errorf("profile %q: source_profile %q not found or without credentials", name, source_profile);
      }
      base = **src;
    }
    ZX_ASSIGN_OR_RETURN(Credentials c, AssumeRole(ctx, *http_, p, name, base));
    return std::optional<Credentials>(std::move(c));
  }
  if (has_keys) return std::optional<Credentials>(std::move(keys));
  if (!role_arn.empty() && !Get(p, "credential_source").empty()) {
    const std::string source = Get(p, "credential_source");
    // Starts out as the error for an unknown source; a matching branch overwrites it, so one check
    // below serves unknown names and failed providers alike.
    Result<Credentials> base = errors::Errorf("profile %q: unknown credential_source %q", name, source);
    if (source == "Environment") {
      base = FromEnvKeys();
    } else if (source == "Ec2InstanceMetadata") {
      base = InstanceMetadataProvider(http_).Retrieve(ctx);
    } else if (source == "EcsContainer") {
      base = ContainerProvider(http_).Retrieve(ctx);
    }
    if (!base.ok()) return errors::Wrapf(base.error(), "profile %q: credential_source %s", name, source);
    ZX_ASSIGN_OR_RETURN(Credentials c, AssumeRole(ctx, *http_, p, name, *base));
    return std::optional<Credentials>(std::move(c));
  }
  if (std::string token_file = Get(p, "web_identity_token_file"); !token_file.empty()) {
    ZX_ASSIGN_OR_RETURN(int duration, DurationSeconds(p, name));
    ZX_ASSIGN_OR_RETURN(Credentials c, AssumeRoleWithWebIdentity(ctx, *http_, token_file, role_arn,
                                                                 Get(p, "role_session_name"), duration));
    return std::optional<Credentials>(std::move(c));
  }
  if (!Get(p, "sso_start_url").empty() || !Get(p, "sso_session").empty()) {
    return errors::Errorf("profile %q uses SSO sign-in, which is not supported (it needs a browser): use keys, a "
                          "role or credential_process",
                          name);
  }
  if (std::string command = Get(p, "credential_process"); !command.empty()) {
    ZX_ASSIGN_OR_RETURN(Credentials c, FromProcess(ctx, name, command));
    return std::optional<Credentials>(std::move(c));
  }
  if (!role_arn.empty()) return errors::Errorf("profile %q: role_arn needs a source_profile or a credential_source", name);
  if (!keys.AccessKeyID.empty()) {
    return errors::Errorf("profile %q: aws_access_key_id is given without aws_secret_access_key", name);
  }
  // No value and no error: the profile is there but names no method. Retrieve and a calling
  // fromProfile decide what that means.
  return std::optional<Credentials>();
}

Result<Credentials> SharedConfigProvider::Retrieve(const Context& ctx) {
  Result<Credentials> env = FromEnvKeys();
  if (env.ok()) return env;
  std::string why = env.error().Message();
  // Once this variable is set its outcome is final: a failure is returned and the profile is not
  // tried.
  if (std::string token_file = Env("AWS_WEB_IDENTITY_TOKEN_FILE"); !token_file.empty()) {
    return AssumeRoleWithWebIdentity(ctx, *http_, token_file, Env("AWS_ROLE_ARN"), Env("AWS_ROLE_SESSION_NAME"), 900);
  }
  const std::string name = ProfileName();
  const SharedFiles files = SharedFiles::FromEnv();
  Result<std::optional<Credentials>> prof = fromProfile(ctx, files, name, 0);
  if (!prof.ok()) return prof.error();
  if (prof->has_value()) return **prof;
  // Only "default" may come up empty and go on to the container and metadata providers; for
  // another name, which was chosen explicitly, the search ends with an error.
  if (name != "default") {
    return errors::Errorf("SharedConfigProfileNotExists: profile %q not found in %q or %q", name, files.config,
                          files.credentials);
  }
  // why gathers one line per source that had nothing, so the final error shows each step that was
  // tried.
  why += gofmt::Sprintf("\n\tno credentials in profile %q of %q or %q", name, files.config, files.credentials);
  Result<Credentials> c = ContainerProvider(http_).Retrieve(ctx);
  if (c.ok()) return c;
  why += "\n\t" + c.error().Message();
  c = InstanceMetadataProvider(http_).Retrieve(ctx);
  if (c.ok()) return c;
  why += "\n\t" + c.error().Message();
  return errors::New(why);
}

// The provider asks afresh on each call; a chain of one adds the caching, so STS or a credential
// program is not run for each request.
std::shared_ptr<ChainProvider> NewSharedConfigChain(std::shared_ptr<fshttp::Doer> http) {
  return std::make_shared<ChainProvider>(
      std::vector<std::shared_ptr<CredentialsProvider>>{std::make_shared<SharedConfigProvider>(std::move(http))});
}

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  // Records that a word has begun even while cur is empty, so that a "" b gives three words, the
  // second one empty. Quotes do not end a word: a'b c'd is the single word ab cd.
  bool have = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        // Inside double quotes a backslash is dropped only before one of the listed characters;
        // elsewhere it stays, so "\d" yields both the backslash and the d.
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && std::string_view("\\\"$`\n").find(line[i + 1]) != std::string_view::npos) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
      have = false;
    } else if (c == '\'' || c == '"') {
      quote = c;
      have = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  if (quote != 0) return errors::Errorf("unfinished quote in command line %q", line);
  if (have) out.push_back(std::move(cur));
  return out;
}

}  // namespace zorvex::backend::s3::api
