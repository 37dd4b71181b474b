/*
 * Signs in to a document site in two exchanges and returns the cookies it sets. Cookies has
 * getSPToken post the document built by TokenRequest to the token service, and ParseTokenResponse
 * decodes the answer; getSPCookie then posts the token to the page SignInURL names, and Cookies
 * takes that step only when the token is not empty. Set-Cookie headers are parsed as responses
 * arrive and filtered against the sign-in URL at the end. The process-wide settings supply the
 * service host and the CA file. CookieRenew is independent of this flow and just runs a given
 * function on a timer.
 */
#include "backend/webdav/odrvcookie/odrvcookie.h"

#include <libpsl.h>

#include <cctype>
#include <pugixml.hpp>

#include "fs/config_info.h"
#include "fs/fshttp/fshttp.h"
#include "fs/log.h"
#include "lib/concurrency/guarded.h"
#include "lib/httpclient/client.h"
#include "lib/strings/strings.h"
#include "lib/xmlns/xmlns.h"

namespace zorvex::backend::webdav::odrvcookie {
namespace {

// The function-local static is built on first use, once even with several threads, so code running
// during static initialization can reach the settings too.
Guarded<Settings>& settings() {
  static Guarded<Settings> s;
  return s;
}

// Markup escaping of a template value: "&", "<", ">", both quotes and "+" become character
// references, a NUL becomes U+FFFD.
std::string Escape(std::string_view s) {
  // User name, password, service URL and endpoint pass through these rules before they enter the
  // request. Without them an ampersand or an opening angle bracket in a password would make the
  // XML malformed, and a NUL is not allowed in XML even as a character reference.
  static constexpr strings::MarkupRule kRules[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}, {'+', "&#43;"}, {'\0', "\xEF\xBF\xBD"},
  };
  return strings::EscapeMarkup(s, kRules);
}

// Reads the settings on each call, so a changed host takes effect with the next request.
// TokenRequest puts this URL in the "To" header and getSPToken posts to it.
std::string TokenServiceURL() { return "https://" + GetSettings().token_service_host + "/extSTS.srf"; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 127 must go
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpace(std::string_view s) {
  // The two ends never cross: text made only of white space moves b up to e and yields an empty
  // string.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// scheme://host[:port]/path?… split into host (with port), host name and path.
struct URLBits {
  std::string authority, hostname, path;
};
std::optional<URLBits> SplitURL(std::string_view url) {
  size_t sch = url.find("://");
  if (sch == std::string_view::npos || sch == 0) return std::nullopt;
  std::string_view rest = url.substr(sch + 3);
  size_t slash = rest.find_first_of("/?#");
  URLBits b;
  b.authority = std::string(rest.substr(0, slash));
  // Drops user information up to the last "@", so credentials written into an endpoint do not
  // reach the sign-in URL, which is built from the authority.
  if (size_t at = b.authority.rfind('@'); at != std::string::npos) b.authority.erase(0, at + 1);
  if (b.authority.empty()) return std::nullopt;
  b.hostname = b.authority;
  // An IPv6 literal has colons of its own, so its end is the bracket and not the last colon:
  // "[::1]:8443" gives "::1".
  if (b.hostname.starts_with("[")) {
    b.hostname = b.hostname.substr(1, b.hostname.find(']') - 1);
  } else if (size_t colon = b.hostname.rfind(':'); colon != std::string::npos) {
    b.hostname.erase(colon);
  }
  b.hostname = Lower(b.hostname);
  std::string_view p = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  p = p.substr(0, p.find_first_of("?#"));
  b.path = p.empty() ? "/" : std::string(p);
  return b;
}

// Loads the public suffix list once and keeps it for the life of the process. psl_builtin returns
// null when libpsl was built without an embedded list; psl_latest is the fallback then.
const psl_ctx_t* PSL() {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_builtin();
    return p != nullptr ? p : psl_latest(nullptr);
  }();
  return psl;
}

// One Set-Cookie header of an answer to request_url, by the storage rules of RFC 6265 that decide
// where it applies; nothing when it is refused (a public suffix or another site as its domain).
std::optional<Cookie> ParseSetCookie(std::string_view line, const URLBits& req) {
  Cookie c;
  size_t semi = line.find(';');
  std::string_view pair = line.substr(0, semi);
  // Splits at the first "=", so a value with base64 padding such as "abc==" keeps its trailing
  // signs. A pair without "=" is refused.
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  c.Name = TrimSpace(pair.substr(0, eq));
  c.Value = TrimSpace(pair.substr(eq + 1));
  if (c.Value.size() >= 2 && c.Value.front() == '"' && c.Value.back() == '"') c.Value = c.Value.substr(1, c.Value.size() - 2);
  if (c.Name.empty()) return std::nullopt;
  std::string domain, path;
  // On each turn semi is an offset into line, so both must advance together. For "a=b; path=/;
  // secure" semi starts at 3, the rest is " path=/; secure" and semi becomes 7; the next turn
  // reads " secure", finds no further semicolon and ends the loop.
  while (semi != std::string_view::npos) {
    std::string_view rest = line.substr(semi + 1);
    semi = rest.find(';');
    std::string_view av = rest.substr(0, semi);
    line = rest;
    size_t e = av.find('=');
    // Attribute names are compared without regard to case. Unknown ones such as "secure" are
    // skipped, and a repeated "domain" or usable "path" overrides the earlier one.
    std::string key = Lower(TrimSpace(av.substr(0, e)));
    std::string val = e == std::string_view::npos ? std::string() : TrimSpace(av.substr(e + 1));
    if (key == "domain") {
      while (val.starts_with(".")) val.erase(0, 1);
      domain = Lower(val);
    } else if (key == "path" && val.starts_with("/")) {
      path = val;
    }
  }
  if (domain.empty()) {
    c.Domain = req.hostname;  // host-only
  } else {
    // The dot in front of the domain keeps the match on a label boundary: "a.site.example" matches
    // "site.example", but "notsite.example" does not.
    bool matches = req.hostname == domain || (req.hostname.size() > domain.size() && req.hostname.ends_with("." + domain));
    // The public suffix check stops a server from claiming a whole suffix such as "com", which the
    // plain suffix comparison above would let through.
    if (!matches || !psl_is_cookie_domain_acceptable(PSL(), req.hostname.c_str(), domain.c_str())) return std::nullopt;
    c.Domain = domain;
  }
  if (path.empty()) {
    // Without a usable path attribute the directory of the request path applies:
    // "/_forms/default.aspx" gives "/_forms", while "/page" or "/" gives "/".
    size_t last = req.path.rfind('/');
    path = last == 0 || last == std::string::npos ? "/" : req.path.substr(0, last);
  }
  c.Path = path;
  return c;
}

// Whether a stored cookie is sent to the URL.
bool AppliesTo(const Cookie& c, const URLBits& u, bool host_only) {
  // A host-only cookie needs the exact host name; the others also reach subdomains of their
  // domain.
  bool domain_ok = host_only ? u.hostname == c.Domain
                             : (u.hostname == c.Domain || (u.hostname.size() > c.Domain.size() && u.hostname.ends_with("." + c.Domain)));
  if (!domain_ok) return false;
  if (u.path == c.Path) return true;
  // A prefix counts only at a path separator: "/_forms" covers "/_forms/done" but not "/_formsx".
  // The index is in range because equal paths returned above, so a path with this prefix is longer
  // than it.
  return u.path.starts_with(c.Path) && (c.Path.ends_with("/") || u.path[c.Path.size()] == '/');
}

}  // namespace

// Returns a copy, so a caller works on a snapshot that a later SetSettings does not alter.
Settings GetSettings() { return settings().Get(); }

void SetSettings(Settings s) { settings().Set(std::move(s)); }

// The document carries the token service URL as its "To" address, the credentials in the security
// header and the endpoint as the address the token is to apply to. These four values are the
// variable parts and each is escaped; the literal text around them is already markup.
std::string CookieAuth::TokenRequest() const {
  const std::string to = TokenServiceURL();
  return std::string(
             "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
             "xmlns:a=\"http://www.w3.org/2005/08/addressing\" "
             "xmlns:u=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">\n"
             "<s:Header>\n"
             "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/02/trust/RST/Issue</a:Action>\n"
             "<a:ReplyTo>\n<a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address>\n</a:ReplyTo>\n"
             "<a:To s:mustUnderstand=\"1\">") +
         Escape(to) +
         "</a:To>\n"
         "<o:Security s:mustUnderstand=\"1\" "
         "xmlns:o=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">\n"
         "<o:UsernameToken>\n<o:Username>" +
         Escape(user_) + "</o:Username>\n<o:Password>" + Escape(pass_) +
         "</o:Password>\n</o:UsernameToken>\n</o:Security>\n</s:Header>\n"
         "<s:Body>\n"
         "<t:RequestSecurityToken xmlns:t=\"http://schemas.xmlsoap.org/ws/2005/02/trust\">\n"
         "<wsp:AppliesTo xmlns:wsp=\"http://schemas.xmlsoap.org/ws/2004/09/policy\">\n"
         "<a:EndpointReference>\n<a:Address>" +
         Escape(endpoint_) +
         "</a:Address>\n</a:EndpointReference>\n</wsp:AppliesTo>\n"
         "<t:KeyType>http://schemas.xmlsoap.org/ws/2005/05/identity/NoProofKey</t:KeyType>\n"
         "<t:RequestType>http://schemas.xmlsoap.org/ws/2005/02/trust/Issue</t:RequestType>\n"
         "<t:TokenType>urn:oasis:names:tc:SAML:1.0:assertion</t:TokenType>\n"
         "</t:RequestSecurityToken>\n</s:Body>\n</s:Envelope>\n";
}

Result<SuccessResponse> ParseTokenResponse(std::string_view body) {
  const auto wrap = [](Error e) { return errors::Wrap(e, "Error while reading endpoint response"); };
  pugi::xml_document doc;
  // load_buffer parses a private copy, so body may be a view of memory that the caller releases
  // later.
  pugi::xml_parse_result ok = doc.load_buffer(body.data(), body.size());
  if (!ok) return wrap(errors::New(std::string("XML syntax error: ") + ok.description()));
  pugi::xml_node env = doc.document_element();
  // Catches well-formed XML that is no SOAP answer: a maintenance page with an "html" root fails
  // here with that name in the message, instead of passing as an answer without a token.
  if (!xmlns::Is(env, xmlns::kAnySpace, "Envelope")) {
    return wrap(errors::New(gofmt::Sprintf("expected element type <Envelope> but have <%s>",
                                           std::string(xmlns::LocalName(env.name())))));
  }
  SuccessResponse out;
  pugi::xml_node bodyn = xmlns::Child(env, xmlns::kAnySpace, "Body");
  pugi::xml_node rstr = xmlns::Path(bodyn, xmlns::kAnySpace, {"RequestSecurityTokenResponse"});
  out.Type = xmlns::Text(xmlns::Child(rstr, xmlns::kAnySpace, "TokenType"));
  pugi::xml_node life = xmlns::Child(rstr, xmlns::kAnySpace, "Lifetime");
  for (auto [name, field] : {std::pair{"Created", &out.Created}, std::pair{"Expires", &out.Expires}}) {
    pugi::xml_node n = xmlns::Child(life, xmlns::kAnySpace, name);
    // An absent time is no error and leaves the field at its default; one that is present but not
    // RFC 3339 fails the whole answer.
    if (!n) continue;
    std::string text = xmlns::Text(n);
    std::optional<Time> t = Time::ParseRFC3339(text);
    if (!t) return wrap(errors::New(gofmt::Sprintf("parsing time %q as RFC 3339: cannot parse", text)));
    *field = *t;
  }
  out.Token = xmlns::Text(xmlns::Path(rstr, xmlns::kAnySpace, {"RequestedSecurityToken", "BinarySecurityToken"}));
  // A fault does not make this function fail. It is recorded in Fault and the answer is returned,
  // and Cookies turns the missing token into the error.
  if (pugi::xml_node fault = xmlns::Child(bodyn, xmlns::kAnySpace, "Fault")) {
    // SOAP 1.2: Reason > Text; SOAP 1.1: faultstring. The detail of the service goes with it.
    std::string reason = TrimSpace(xmlns::Text(xmlns::Path(fault, xmlns::kAnySpace, {"Reason", "Text"})));
    if (reason.empty()) reason = TrimSpace(xmlns::Text(xmlns::Child(fault, xmlns::kAnySpace, "faultstring")));
    // The detail's own words: a "text" element in it when there is one (the service's message),
    // else all of its text.
    std::string detail;
    if (pugi::xml_node d = xmlns::Child(fault, xmlns::kAnySpace, "Detail")) {
      // With the reason "Authentication Failure" and a detail holding a code and a "text" element
      // "bad password", the search picks that element, and Fault ends as "Authentication Failure:
      // bad password" without the code.
      pugi::xml_node text = d.find_node([](pugi::xml_node n) { return xmlns::Is(n, xmlns::kAnySpace, "text"); });
      if (text) {
        detail = TrimSpace(xmlns::Text(text));
      } else {
        for (const pugi::xpath_node& n : d.select_nodes(".//text()")) {
          std::string t = TrimSpace(n.node().value());
          if (!t.empty()) detail += (detail.empty() ? "" : " ") + t;
        }
      }
    }
    out.Fault = reason.empty() ? "SOAP fault" : reason;
    // A detail that merely repeats the reason is left out.
    if (!detail.empty() && detail != out.Fault) out.Fault += ": " + detail;
  }
  return out;
}

// The HTTP status is not examined here: a service may send a SOAP fault with status 500, and its
// body is what ParseTokenResponse needs to give the user a reason.
Result<SuccessResponse> CookieAuth::getSPToken(const Context& ctx) const {
  std::string doc = TokenRequest();
  httpclient::Request req;
  req.method = "POST";
  req.url = TokenServiceURL();
  req.content_length = static_cast<int64_t>(doc.size());
  req.body = std::make_unique<io::StringReader>(doc);
  req.secret = true;  // the body holds the user's password, the answer the security token
  std::shared_ptr<fshttp::Client> client = fshttp::NewClient(*fs::GetConfig());
  Result<httpclient::Response> res = client->Do(ctx, std::move(req));
  if (!res.ok()) return errors::Wrap(res.error(), "Error while logging in to endpoint");
  std::string body;
  std::byte buf[16 * 1024];
  constexpr size_t kMax = 16 << 20;  // a token answer is a few KiB; bound what a server makes us hold
  Error read_err;
  for (;;) {
    io::IoResult r = res->body->Read(buf);
    // The bytes are appended before the error is looked at, because a read may deliver its last
    // data together with the end of the stream.
    body.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err == io::ErrEOF()) break;
    if (r.err) {
      read_err = r.err;
      break;
    }
    // Tested after the append, so the body can exceed 16 MiB by at most one 16 KiB buffer.
    if (body.size() > kMax) {
      read_err = errors::New("token service answer too large");
      break;
    }
  }
  // The body is closed on the failing paths of the loop too, and a read error takes precedence
  // over a close error.
  Error close_err = res->body->Close();
  if (read_err) return read_err;
  if (close_err) return close_err;
  return ParseTokenResponse(body);
}

Result<std::string> SignInURL(std::string_view endpoint) {
  std::optional<URLBits> u = SplitURL(endpoint);
  if (!u) return errors::Wrap(errors::Errorf("parse %q: not an absolute URL", std::string(endpoint)), "Error while constructing endpoint URL");
  return "https://" + u->authority + "/_forms/default.aspx?wa=wsignin1.0";
}

Result<CookieResponse> CookieAuth::getSPCookie(const Context& ctx, const SuccessResponse& conf) const {
  ZX_ASSIGN_OR_RETURN(std::string signin, SignInURL(endpoint_));
  // The sign-in page is the yardstick for the filter at the end: a cookie whose domain or path
  // does not cover it is not returned.
  std::optional<URLBits> target = SplitURL(signin);
  if (!target) return errors::Errorf("Error while constructing login URL: parse %q", signin);

  // Cookies of every answer on the way (redirects included), as a store would keep them: a later
  // one of the same name, domain and path replaces an earlier one.
  struct Stored {
    Cookie c;
    bool host_only;
  };
  auto stored = std::make_shared<std::vector<Stored>>();
  auto mu = std::make_shared<std::mutex>();
  httpclient::Options o;
  o.cookie_jar = httpclient::CookieJar::New();
  o.ca_file = GetSettings().ca_file;
  // The hook owns shares of the list and the mutex, so both stay valid for as long as the client
  // holds the hook. The request URL, not the first sign-in URL, decides the default domain and
  // path, since a redirect can lead to another host.
  o.on_response = [stored, mu](const Context&, const httpclient::Request& req, Result<httpclient::Response>& res) {
    if (!res.ok()) return;
    const std::vector<std::string>* lines = res->header.Values("Set-Cookie");
    std::optional<URLBits> ru = SplitURL(req.url);
    if (lines == nullptr || !ru) return;
    std::lock_guard lock(*mu);
    for (const std::string& line : *lines) {
      std::optional<Cookie> c = ParseSetCookie(line, *ru);
      if (!c) continue;
      bool host_only = line.find("omain=") == std::string::npos && line.find("OMAIN=") == std::string::npos;
      // Removing before appending also moves a replaced cookie to the end, so the list stays
      // ordered by the last time each was set.
      std::erase_if(*stored, [&](const Stored& s) { return s.c.Name == c->Name && s.c.Domain == c->Domain && s.c.Path == c->Path; });
      stored->push_back({*c, host_only});
    }
  };
  Result<std::shared_ptr<httpclient::Client>> client = httpclient::Client::New(std::move(o));
  if (!client.ok()) return errors::Wrap(client.error(), "Error while posting token to the sign-in page");
  httpclient::Request req;
  req.method = "POST";
  req.url = signin;
  req.header.Set("Content-Type", "text/xml");
  req.content_length = static_cast<int64_t>(conf.Token.size());
  req.body = std::make_unique<io::StringReader>(conf.Token);
  Result<httpclient::Response> res = (*client)->Do(ctx, std::move(req));
  if (!res.ok()) return errors::Wrap(res.error(), "Error while posting token to the sign-in page");
  // The cookies were taken from the headers, so the page itself is closed unread and a close error
  // does not matter.
  res->body->Close().Ignore();
  CookieResponse out;
  std::lock_guard lock(*mu);
  for (const Stored& s : *stored) {
    if (!AppliesTo(s.c, *target, s.host_only)) continue;
    // When several applicable cookies share a name but differ in domain or path, the one set last
    // wins. A name that never turned up leaves its field empty, which is not an error here.
    if (s.c.Name == "rtFa") out.RtFa = s.c;
    if (s.c.Name == "FedAuth") out.FedAuth = s.c;
  }
  return out;
}

Result<CookieResponse> CookieAuth::Cookies(const Context& ctx) const {
  ZX_ASSIGN_OR_RETURN(SuccessResponse conf, getSPToken(ctx));
  // An answer without a token (a SOAP fault: wrong password, unknown user) is a failed sign-in;
  // posting the empty token would only yield a remote without cookies that fails every request.
  if (conf.Token.empty()) {
    return errors::Errorf("Error while signing in: %s", conf.Fault.empty() ? std::string("no security token in the answer") : conf.Fault);
  }
  return getSPCookie(ctx, conf);
}

CookieRenew::CookieRenew(std::chrono::nanoseconds period, std::function<void()> fn) {
  // The cast converts to the tick of the executor's clock and drops any remainder. A failed start
  // is only logged: the object still exists, but the function will not be called.
  if (!ticker_.Start(std::chrono::duration_cast<Executor::Clock::duration>(period), std::move(fn))) {
    fs::Errorf(nullptr, "Failed to start the cookie renewal timer");
  }
}

CookieRenew::~CookieRenew() { ticker_.Stop(); }

std::unique_ptr<CookieRenew> NewRenew(std::chrono::nanoseconds period, std::function<void()> fn) {
  return std::make_unique<CookieRenew>(period, std::move(fn));
}

}  // namespace zorvex::backend::webdav::odrvcookie
