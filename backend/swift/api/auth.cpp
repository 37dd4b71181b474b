// The identity schemes: version 1 (the store's own header exchange), 2 and 3 (identity service
// token requests), and the choice between them.
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"
#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {

using jsonw::Json;
using jsonw::OrderedJson;

// Makes the authenticator for o.AuthVersion or, when that is 0, for the version named in AuthUrl.
// The whole URL is searched, "v3" first, so one that holds both "v3" and "v2" gives version 3. A
// URL with none of the three marks, or a version outside 1 to 3, is an error and no authenticator
// is made.
Result<std::shared_ptr<Authenticator>> newAuth(const ConnectionOptions& o) {
  int version = o.AuthVersion;
  if (version == 0) {
    if (o.AuthUrl.find("v3") != std::string::npos) {
      version = 3;
    } else if (o.AuthUrl.find("v2") != std::string::npos) {
      version = 2;
    } else if (o.AuthUrl.find("v1") != std::string::npos) {
      version = 1;
    } else {
      return newError(500, "Can't find AuthVersion in AuthUrl - set explicitly");
    }
  }
  switch (version) {
    case 1:
      return std::shared_ptr<Authenticator>(std::make_shared<internal::v1Auth>());
    case 2: {
      auto a = std::make_shared<internal::v2Auth>();
      // Keys of 32 bytes or more look like API keys.
      a->useApiKey = o.ApiKey.size() >= 32;
      return std::shared_ptr<Authenticator>(a);
    }
    case 3:
      return std::shared_ptr<Authenticator>(std::make_shared<internal::v3Auth>());
  }
  return newError(500, gofmt::Sprintf("Auth Version %d not supported", version));
}

namespace internal {

namespace {

// A member of a decoded record: the exact key first, then any key equal without regard to case
// (as records are matched to their fields). Null when absent or when j is not an object.
const Json* Member(const Json& j, std::string_view key) {
  // The pointer returned leads into j itself, so it holds only until j is changed or decoded
  // again.
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(std::string(key)); it != j.end()) return &*it;
  const std::string lower = strings::ToLowerASCII(key);
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Where several keys differ only in case, the first one in iteration order is taken.
    if (strings::ToLowerASCII(it.key()) == lower) return &*it;
  }
  return nullptr;
}

// An absent member and one of another type both read as empty text, so callers have a single case
// for "not given".
std::string Text(const Json* j) { return j != nullptr && j->is_string() ? j->get<std::string>() : std::string(); }

// Adds a slash only where one is missing: "/v2.0" and "/v2.0/" with the tail "tokens" both become
// "/v2.0/tokens".
std::string TokenUrl(const std::string& auth_url, std::string_view tail) {
  std::string u = auth_url;
  if (u.empty() || u.back() != '/') u += '/';
  return u + std::string(tail);
}

Result<httpclient::Request> JsonPost(const Connection& c, std::string url, const OrderedJson& body) {
  const ConnectionOptions& o = c.Options();
  ZX_ASSIGN_OR_RETURN(std::string text, jsonw::Marshal(body));
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", o.UserAgent);
  // The length must be taken before text is moved into the reader.
  req.content_length = static_cast<int64_t>(text.size());
  req.body = std::make_unique<io::StringReader>(std::move(text));
  // The body carries the password: dumps leave it out.
  req.secret = true;
  return req;
}

// Reads the whole response body as one JSON document.
zorvex::Error DecodeBody(httpclient::Response& resp, Json& out) {
  // Cleared first, so that a failed exchange leaves no token or catalog of an earlier one behind.
  out = Json();
  zorvex::Error err = readJson(resp, out);
  // Valid JSON of another kind, such as a list or null, is refused here. Member would find nothing
  // in it, and the cause would be lost by the time the token turned out empty.
  if (!err && !out.is_object()) {
    err = errors::Errorf("json: cannot unmarshal %s into the authentication response", out.type_name());
    out = Json();
  }
  return err;
}

}  // namespace

// Reads the body to its end, so the request has nothing left to send afterwards. No body gives
// empty text.
Result<std::string> RequestBody(const httpclient::Request& req) {
  if (req.body == nullptr) return std::string();
  return io::ReadAll(*req.body);
}

// Text that does not parse gives the zero time, which tokenFresh takes as a token without an
// expiry.
Time parseExpiry(std::string_view text) {
  std::optional<Time> t = Time::ParseRFC3339(text);
  return t ? *t : Time();
}

// ---- version 1

std::string v1Auth::CdnUrl() { return Headers.Get("X-CDN-Management-Url"); }

Result<std::optional<httpclient::Request>> v1Auth::Request(const Context&, Connection& c) {
  const ConnectionOptions& o = c.Options();
  httpclient::Request req;
  req.method = "GET";
  req.url = o.AuthUrl;
  req.header.Set("User-Agent", o.UserAgent);
  req.header.Set("X-Auth-Key", o.ApiKey);
  req.header.Set("X-Auth-User", o.UserName);
  return std::optional<httpclient::Request>(std::move(req));
}

// Version 1 answers wholly in headers: the storage URL, token and CDN URL are read from this copy
// later. The body is left for authenticate to drain.
zorvex::Error v1Auth::Response(const Context&, httpclient::Response& resp) {
  Headers = resp.header;
  return zorvex::Error();
}

// With internal set, puts "snet-" before the host name. In an https prefix the host starts at 5 +
// 3 = 8; when "user@" stands there, its '@' is at 12 and the insertion point moves to 13.
std::string v1Auth::StorageUrl(bool internal) {
  std::string u = Headers.Get("X-Storage-Url");
  if (!internal) return u;
  Result<SplitUrl> p = ParseTarget(u);
  // A URL that ParseTarget refuses, the empty one included, comes back unchanged. Past this check
  // the prefix is known to hold "://", which the search below relies on.
  if (!p.ok()) return u;
  const size_t host = p->prefix.find("://") + 3;
  // User information stays before the host.
  size_t at = p->prefix.find('@', host);
  const size_t insert = at == std::string::npos ? host : at + 1;
  // ParseTarget decoded the path, so it is escaped again here, while the query was kept raw and
  // goes back as it came.
  std::string out = p->prefix.substr(0, insert) + "snet-" + p->prefix.substr(insert) + urlPathEscape(p->path);
  if (p->has_query) out += "?" + p->query;
  return out;
}

std::string v1Auth::Token() { return Headers.Get("X-Auth-Token"); }

// ---- version 2

Result<std::optional<httpclient::Request>> v2Auth::Request(const Context&, Connection& c) {
  const ConnectionOptions& o = c.Options();
  Region = o.Region;
  // While no form has been accepted, every new request tries the other one.
  if (notFirst && !useApiKeyOk) useApiKey = !useApiKey;
  // Set when the request is built, so a refused exchange counts as a try. A 10-byte key goes out
  // first as passwordCredentials; if that is refused, the second pass of authenticate sends it as
  // apiKeyCredentials.
  notFirst = true;
  OrderedJson auth = OrderedJson::object();
  if (useApiKey) {
    OrderedJson cred = OrderedJson::object();
    cred["username"] = o.UserName;
    cred["apiKey"] = o.ApiKey;
    auth["RAX-KSKEY:apiKeyCredentials"] = std::move(cred);
  } else {
    OrderedJson cred = OrderedJson::object();
    cred["username"] = o.UserName;
    cred["password"] = o.ApiKey;
    auth["passwordCredentials"] = std::move(cred);
  }
  if (!o.Tenant.empty()) auth["tenantName"] = o.Tenant;
  if (!o.TenantId.empty()) auth["tenantId"] = o.TenantId;
  OrderedJson body = OrderedJson::object();
  body["auth"] = std::move(auth);
  ZX_ASSIGN_OR_RETURN(httpclient::Request req, JsonPost(c, TokenUrl(o.AuthUrl, "tokens"), body));
  return std::optional<httpclient::Request>(std::move(req));
}

zorvex::Error v2Auth::Response(const Context&, httpclient::Response& resp) {
  ZX_RETURN_IF_ERROR(DecodeBody(resp, Auth));
  // From here on Request keeps the form just accepted, also when the token is renewed later.
  useApiKeyOk = true;
  return zorvex::Error();
}

// Walks access.serviceCatalog for an entry of the wanted type and takes its first endpoint in
// Region, or its first endpoint at all when Region is empty. That endpoint ends the search even if
// it lacks the wanted URL. Nothing found gives empty text, which authenticate turns into an error
// when it was the storage URL.
std::string v2Auth::endpointUrl(std::string_view type, std::string_view endpoint_type) {
  const Json* catalog = Member(Auth, "access");
  catalog = catalog ? Member(*catalog, "serviceCatalog") : nullptr;
  if (catalog == nullptr || !catalog->is_array()) return std::string();
  for (const Json& entry : *catalog) {
    if (Text(Member(entry, "type")) != type) continue;
    const Json* endpoints = Member(entry, "endpoints");
    if (endpoints == nullptr || !endpoints->is_array()) continue;
    for (const Json& ep : *endpoints) {
      if (!Region.empty() && Text(Member(ep, "region")) != Region) continue;
      if (endpoint_type == "admin") return Text(Member(ep, "adminURL"));
      if (endpoint_type == "public") return Text(Member(ep, "publicURL"));
      if (endpoint_type == "internal") return Text(Member(ep, "internalURL"));
      // Version 2 endpoints hold one URL field for each kind, so a kind without a field here has
      // no URL to give.
      return std::string();
    }
  }
  return std::string();
}

std::string v2Auth::StorageUrl(bool internal) {
  return endpointUrl("object-store", internal ? "internal" : "public");
}
std::string v2Auth::StorageUrlForEndpoint(const EndpointType& endpoint_type) {
  return endpointUrl("object-store", endpoint_type);
}
std::string v2Auth::CdnUrl() { return endpointUrl("rax:object-cdn", "public"); }

namespace {
// The result points into auth and is null until a response with a token has been decoded.
const Json* V2Token(const Json& auth) {
  const Json* access = Member(auth, "access");
  return access ? Member(*access, "token") : nullptr;
}
}  // namespace

std::string v2Auth::Token() {
  const Json* t = V2Token(Auth);
  return t ? Text(Member(*t, "id")) : std::string();
}
Time v2Auth::Expires() {
  const Json* t = V2Token(Auth);
  return parseExpiry(t ? Text(Member(*t, "expires")) : std::string());
}

// ---- version 3

namespace {

// v3Domain: "id", "name", each left out when empty.
OrderedJson Domain(const std::string& id, const std::string& name) {
  OrderedJson d = OrderedJson::object();
  if (!id.empty()) d["id"] = id;
  if (!name.empty()) d["name"] = name;
  return d;
}

}  // namespace

// Builds the identity from the first set of options that fits: an application credential, then a
// user name or ID with its password, else ApiKey sent as an existing token. The scope is added
// afterwards, except for an application credential.
Result<std::optional<httpclient::Request>> v3Auth::Request(const Context&, Connection& c) {
  const ConnectionOptions& o = c.Options();
  Region = o.Region;
  OrderedJson identity = OrderedJson::object();
  bool scoped = true;
  // An ID or name without the secret does not count as an application credential, and the options
  // fall through to the password or token form.
  if ((!o.ApplicationCredentialId.empty() || !o.ApplicationCredentialName.empty()) &&
      !o.ApplicationCredentialSecret.empty()) {
    // v3User: "domain", "id", "name", "password", each left out when empty.
    OrderedJson user = OrderedJson::object();
    if (!o.ApplicationCredentialId.empty()) {
      // The ID names the credential by itself (the name is not sent).
    } else if (!o.UserId.empty()) {
      // A credential name is unique only for its user, so the user must be identified: by ID
      // alone, or by name together with a domain.
      user["id"] = o.UserId;
    } else if (o.UserName.empty()) {
      return errors::New("UserID or Name should be provided");
    } else if (!o.DomainId.empty()) {
      user["domain"] = Domain(o.DomainId, "");
      user["name"] = o.UserName;
    } else if (!o.Domain.empty()) {
      user["domain"] = Domain("", o.Domain);
      user["name"] = o.UserName;
    } else {
      return errors::New("DomainID or Domain should be provided");
    }
    identity["methods"] = OrderedJson::array({"application_credential"});
    OrderedJson cred = OrderedJson::object();
    if (!o.ApplicationCredentialId.empty()) cred["id"] = o.ApplicationCredentialId;
    // The name is sent only without an ID, in step with the user chosen above, which stays empty
    // when the ID is given.
    if (o.ApplicationCredentialId.empty() && !o.ApplicationCredentialName.empty()) {
      cred["name"] = o.ApplicationCredentialName;
    }
    if (!o.ApplicationCredentialSecret.empty()) cred["secret"] = o.ApplicationCredentialSecret;
    cred["user"] = std::move(user);
    identity["application_credential"] = std::move(cred);
    // An application credential is already tied to its project, so Tenant, TenantId and TrustId
    // are not looked at.
    scoped = false;
  } else if (!o.UserName.empty() || !o.UserId.empty()) {
    OrderedJson user = OrderedJson::object();
    // The domain name wins over the domain ID here, whereas the application credential branch
    // above tries the ID first.
    if (!o.Domain.empty()) {
      user["domain"] = Domain("", o.Domain);
    } else if (!o.DomainId.empty()) {
      user["domain"] = Domain(o.DomainId, "");
    }
    if (!o.UserId.empty()) user["id"] = o.UserId;
    if (!o.UserName.empty()) user["name"] = o.UserName;
    if (!o.ApiKey.empty()) user["password"] = o.ApiKey;
    identity["methods"] = OrderedJson::array({"password"});
    OrderedJson password = OrderedJson::object();
    password["user"] = std::move(user);
    identity["password"] = std::move(password);
  } else {
    identity["methods"] = OrderedJson::array({"token"});
    OrderedJson token = OrderedJson::object();
    token["id"] = o.ApiKey;
    identity["token"] = std::move(token);
  }
  OrderedJson auth = OrderedJson::object();
  auth["identity"] = std::move(identity);
  if (scoped) {
    // At most one scope is sent: a trust first, then a project by ID, then a project by name. With
    // none of these set, "scope" is left out altogether.
    if (!o.TrustId.empty()) {
      OrderedJson trust = OrderedJson::object();
      trust["id"] = o.TrustId;
      OrderedJson scope = OrderedJson::object();
      scope["OS-TRUST:trust"] = std::move(trust);
      auth["scope"] = std::move(scope);
    } else if (!o.TenantId.empty()) {
      OrderedJson project = OrderedJson::object();
      project["id"] = o.TenantId;
      OrderedJson scope = OrderedJson::object();
      scope["project"] = std::move(project);
      auth["scope"] = std::move(scope);
    } else if (!o.Tenant.empty()) {
      // A project name is unique only within its domain, so a domain must go with it. The
      // project's own domain settings are tried before the user's, each as name and then ID, and
      // the last resort is the domain named "Default".
      OrderedJson domain;
      if (!o.TenantDomain.empty()) {
        domain = Domain("", o.TenantDomain);
      } else if (!o.TenantDomainId.empty()) {
        domain = Domain(o.TenantDomainId, "");
      } else if (!o.Domain.empty()) {
        domain = Domain("", o.Domain);
      } else if (!o.DomainId.empty()) {
        domain = Domain(o.DomainId, "");
      } else {
        domain = Domain("", "Default");
      }
      OrderedJson project = OrderedJson::object();
      project["name"] = o.Tenant;
      project["domain"] = std::move(domain);
      OrderedJson scope = OrderedJson::object();
      scope["project"] = std::move(project);
      auth["scope"] = std::move(scope);
    }
  }
  OrderedJson body = OrderedJson::object();
  body["auth"] = std::move(auth);
  ZX_ASSIGN_OR_RETURN(httpclient::Request req, JsonPost(c, TokenUrl(o.AuthUrl, "auth/tokens"), body));
  return std::optional<httpclient::Request>(std::move(req));
}

zorvex::Error v3Auth::Response(const Context&, httpclient::Response& resp) {
  // The token comes in a header and the catalog and expiry in the body, so both parts of the
  // response are kept.
  Headers = resp.header;
  return DecodeBody(resp, Auth);
}

// Searches token.catalog much as version 2 does, but here each endpoint serves one interface and
// carries a single "url". An endpoint must match the interface and, when Region is set, the
// region; a kind unknown to the catalog matches nothing and gives empty text.
std::string v3Auth::endpointUrl(std::string_view type, std::string_view endpoint_type) {
  const Json* token = Member(Auth, "token");
  const Json* catalog = token ? Member(*token, "catalog") : nullptr;
  if (catalog == nullptr || !catalog->is_array()) return std::string();
  for (const Json& entry : *catalog) {
    if (Text(Member(entry, "type")) != type) continue;
    const Json* endpoints = Member(entry, "endpoints");
    if (endpoints == nullptr || !endpoints->is_array()) continue;
    for (const Json& ep : *endpoints) {
      if (Text(Member(ep, "interface")) != endpoint_type) continue;
      if (!Region.empty() && Text(Member(ep, "region")) != Region) continue;
      return Text(Member(ep, "url"));
    }
  }
  return std::string();
}

std::string v3Auth::StorageUrl(bool internal) {
  return endpointUrl("object-store", internal ? "internal" : "public");
}
std::string v3Auth::StorageUrlForEndpoint(const EndpointType& endpoint_type) {
  return endpointUrl("object-store", endpoint_type);
}
std::string v3Auth::CdnUrl() { return std::string(); }
std::string v3Auth::Token() { return Headers.Get("X-Subject-Token"); }
// A missing or unreadable "expires_at" gives the zero time, as in parseExpiry.
Time v3Auth::Expires() {
  const Json* token = Member(Auth, "token");
  return parseExpiry(token ? Text(Member(*token, "expires_at")) : std::string());
}

}  // namespace internal
}  // namespace zorvex::backend::swift::api
