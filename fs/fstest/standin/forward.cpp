#include "fs/fstest/standin/forward.h"

#include <algorithm>
#include <cctype>

#include "lib/gofmt/gofmt.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"

namespace zorvex::standin {

namespace {

// Headers that belong to one connection, not to the message (RFC 9110 section 7.6.1), and the
// framing, which each side sets for itself.
bool HopByHop(std::string_view name) {
  std::string k(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k == "connection" || k == "keep-alive" || k == "proxy-connection" || k == "transfer-encoding" ||
         k == "te" || k == "trailer" || k == "upgrade" || k == "proxy-authorization" ||
         k == "proxy-authenticate" || k == "content-length" || k == "expect";
}

std::shared_ptr<httpclient::Client> ForwardClient() {
  // One client for every forwarder of the process; it keeps connections to the upstreams.
  static auto* client = [] {
    httpclient::Options o;
    o.disable_compression = true;
    o.redirect = httpclient::NoRedirects();
    o.proxy = httpclient::ProxyConfig{};
    o.user_agent = "";
    auto c = httpclient::Client::New(std::move(o));
    // The pointer is never freed, so the client outlives static destruction. The initialiser runs
    // once: a failed New is kept as nullptr, and every later call gets a 502.
    return new std::shared_ptr<httpclient::Client>(c.ok() ? c.value() : nullptr);
  }();
  return *client;
}

}  // namespace

HandlerFn ForwardTo(std::string upstream) {
  return [upstream = std::move(upstream)](Call& c) {
    auto client = ForwardClient();
    if (client == nullptr) {
      c.reply.Text(502, "standin: forward: no HTTP client");
      return;
    }
    httpclient::Request out;
    out.method = c.req->method();
    const std::string& target = c.req->target();
    // The slash keeps the target apart from the port: an empty target becomes "/", and "a?b=1"
    // becomes "/a?b=1".
    out.url = upstream + (target.empty() || target[0] != '/' ? "/" + target : target);
    for (const auto& [k, vs] : c.req->header().all()) {
      if (HopByHop(k)) continue;
      for (const auto& v : vs) out.header.Add(k, v);
    }
    // The filter above dropped the framing headers, so the length is set anew from the bytes held.
    // A PUT with "Content-Length: 0" still goes out with an explicit length of 0, and a chunked
    // body of 5 bytes goes out with length 5.
    const bool has_body = !c.body.empty() || c.req->header().Has("Content-Length") ||
                          c.req->header().Has("Transfer-Encoding");
    if (has_body) {
      out.content_length = static_cast<int64_t>(c.body.size());
      out.body = std::make_unique<io::StringReader>(c.body);
    }
    auto res = client->Do(c.req->context(), std::move(out));
    if (!res.ok()) {
      c.reply.Text(502, gofmt::Sprintf("standin: forward: %v", res.error()));
      return;
    }
    httpclient::Response& r = res.value();
    std::string body;
    if (c.req->method() != "HEAD") {
      auto all = io::ReadAll(*r.body);
      if (!all.ok()) {
        c.reply.Text(502, gofmt::Sprintf("standin: forward: reading the answer: %v", all.error()));
        return;
      }
      body = std::move(all.value());
    }
    r.body->Close().Ignore();
    c.reply.status = r.status_code;
    for (const auto& [k, vs] : r.header.all()) {
      // A HEAD answer's Content-Length describes the body a GET would get: it is kept.
      if (HopByHop(k) && !(c.req->method() == "HEAD" && http::CanonicalHeaderKey(k) == "Content-Length")) continue;
      // Add, not Set, so that a repeated field such as Set-Cookie keeps all its values.
      for (const auto& v : vs) c.reply.header.Add(k, v);
    }
    c.reply.body = std::move(body);
  };
}

Result<std::unique_ptr<Standin>> StartFaultProxy(int upstream_port, std::vector<ForwardRoute> routes, Options options) {
  options.plain_http = true;
  ZX_ASSIGN_OR_RETURN(auto s, Standin::Start(options));
  const std::string upstream = "http://127.0.0.1:" + std::to_string(upstream_port);
  for (auto& r : routes) s->AddRoute(r.name, r.method, r.pattern).Handle(ForwardTo(upstream));
  // Added after the given routes so that they get the first chance at a request.
  s->AddRoute("forward", "*", "/*").Handle(ForwardTo(upstream));
  return s;
}

}  // namespace zorvex::standin
