/*
 * Decides whether a request goes through a proxy and through which one. ProxyFor picks the proxy
 * by scheme, then asks UseProxy whether the host is exempt, which walks the exception list entry
 * by entry and stops at the first match. Hosts and entries are compared as text or, when both
 * parse as IP addresses, as bytes; no name is looked up.
 */
#include "lib/httpclient/proxy.h"
#include "lib/strings/strings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zorvex::httpclient {
namespace {

// A variable that is set but empty counts as unset, so an empty upper-case form still falls
// through to the lower-case one.
std::string Env(const char* upper, const char* lower, bool skip_upper = false) {
  if (!skip_upper) {
    if (const char* v = std::getenv(upper); v && *v) return v;
  }
  if (const char* v = std::getenv(lower); v && *v) return v;
  return std::string();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IP address as 16 bytes (IPv4 mapped), with its family width in bits.
struct Ip {
  std::array<unsigned char, 16> b{};
  int bits = 0;
};

std::optional<Ip> ParseIp(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::string z(s);
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    std::memcpy(ip.b.data(), &a4, 4);
    ip.bits = 32;
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    ip.bits = 128;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.bits == 32) return ip.b[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip.b.data(), kLoop6, 16) == 0) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.b.data(), kMapped, 12) == 0 && ip.b[12] == 127;
}

bool InBlock(const Ip& ip, const Ip& net, int prefix) {
  if (ip.bits != net.bits || prefix < 0 || prefix > net.bits) return false;
  int full = prefix / 8;
  if (std::memcmp(ip.b.data(), net.b.data(), full) != 0) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.b[full] & mask) == (net.b[full] & mask);
}

// Splits "host:port" / "[v6]:port" / "host"; port 0 when absent. A bare IPv6 address has no port.
void SplitHostPort(std::string_view s, std::string_view& host, int& port) {
  host = s;
  port = 0;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return;
    host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') port = std::atoi(std::string(s.substr(close + 2)).c_str());
    return;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return;  // none, or a bare IPv6
  host = s.substr(0, colon);
  port = std::atoi(std::string(s.substr(colon + 1)).c_str());
}

// False means connect directly, which is also the answer for an empty host.
bool UseProxy(const std::string& no_proxy, std::string_view host_in, int port) {
  std::string host = strings::ToLowerASCII(host_in);
  if (host.empty()) return false;
  if (host == "localhost") return false;
  std::optional<Ip> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return false;
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    std::string entry = strings::ToLowerASCII(item);
    if (entry == "*") return false;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<Ip> net = ParseIp(std::string_view(entry).substr(0, slash));
      char* end = nullptr;
      long prefix = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (net && ip && end && *end == '\0' && InBlock(*ip, *net, static_cast<int>(prefix))) return false;
      continue;
    }
    std::string_view ehost;
    int eport = 0;
    SplitHostPort(entry, ehost, eport);
    if (eport != 0 && eport != port) continue;
    // Comparing parsed bytes lets different spellings of one IPv6 address match. An address entry
    // never goes on to the name rules below.
    if (std::optional<Ip> eip = ParseIp(ehost)) {
      if (ip && eip->bits == ip->bits && eip->b == ip->b) return false;
      continue;
    }
    // Dropping the star turns "*.example.com" into ".example.com", so both forms share the next
    // test.
    if (ehost.starts_with("*.")) ehost.remove_prefix(1);
    if (ehost.starts_with(".")) {
      if (host.size() > ehost.size() && host.ends_with(ehost)) return false;
      continue;
    }
    if (host == ehost) return false;
    // The dot check keeps the match on a label boundary: "badexample.com" ends with "example.com",
    // but the character before it, at index 14 - 11 - 1 = 2, is "d".
    if (host.size() > ehost.size() && host.ends_with(ehost) && host[host.size() - ehost.size() - 1] == '.')
      return false;
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  const char* cgi = std::getenv("REQUEST_METHOD");
  c.http_proxy = Env("HTTP_PROXY", "http_proxy", cgi && *cgi);
  c.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Env("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host, int port) const {
  const std::string& proxy = strings::ToLowerASCII(scheme) == "https" ? https_proxy : http_proxy;
  if (proxy.empty() || !UseProxy(no_proxy, host, port)) return std::string();
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace zorvex::httpclient
