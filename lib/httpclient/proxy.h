#pragma once
// Choice of the proxy for a request.
// Thread-safety: a plain value.
#include <string>
#include <string_view>

namespace zorvex::httpclient {

struct ProxyConfig {
  // Proxy URLs for http and https requests ("http://proxy:3128", "socks5://h:1080"); a value
  // without a scheme means http. Empty for none.
  std::string http_proxy;
  std::string https_proxy;
  // Comma-separated exceptions: "*" for every host; a host name matches itself and its subdomains,
  // with a leading "." (or "*.") only its subdomains; an IP address matches itself, a CIDR block
  // ("10.0.0.0/8") every address in it. Each may carry a port ("example.com:8080"), which then
  // must match too. Names compare without regard to case.
  std::string no_proxy;

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each falling back to its lower-case form. HTTP_PROXY
  // (upper case) is ignored when REQUEST_METHOD is set, as a CGI environment can set it from a
  // request header.
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to scheme://host:port (host without brackets), or empty to connect
  // directly. "localhost" and loopback addresses never go through a proxy.
  std::string ProxyFor(std::string_view scheme, std::string_view host, int port) const;

  bool empty() const { return http_proxy.empty() && https_proxy.empty(); }
};

}  // namespace zorvex::httpclient
