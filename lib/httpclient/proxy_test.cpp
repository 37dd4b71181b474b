/*
 * Checks the proxy choice through its public interface: a table of exception rules, the choice by
 * scheme, and the reading of environment variables. The first two build a ProxyConfig directly and
 * so do not depend on the environment. The last changes the variables of the whole process and
 * removes them again at its end.
 */
#include "lib/httpclient/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorvex::httpclient {
namespace {

// Each row gives one exception list and one request; proxied false means a direct connection is
// expected. Rows come in contrasting pairs where a rule has an edge, such as port 80 against 8080
// for "example.com:8080".
TEST(Proxy, NoProxyRules) {
  struct Case {
    const char* no_proxy;
    const char* scheme;
    const char* host;
    int port;
    bool proxied;
  };
  const Case cases[] = {
      {"", "http", "example.com", 80, true},
      {"", "http", "localhost", 80, false},
      {"", "http", "127.0.0.5", 80, false},
      {"", "http", "::1", 80, false},
      {"*", "http", "example.com", 80, false},
      {"example.com", "http", "example.com", 80, false},
      {"example.com", "http", "api.example.com", 80, false},
      {"example.com", "http", "badexample.com", 80, true},
      {".example.com", "http", "example.com", 80, true},
      {".example.com", "http", "api.example.com", 80, false},
      {"*.example.com", "http", "api.example.com", 80, false},
      {" other.org , EXAMPLE.com ", "http", "Example.COM", 80, false},
      {"example.com:8080", "http", "example.com", 80, true},
      {"example.com:8080", "http", "example.com", 8080, false},
      {"10.0.0.0/8", "http", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "http", "11.1.2.3", 80, true},
      {"10.1.2.3", "http", "10.1.2.3", 80, false},
      {"2001:db8::/32", "http", "2001:db8::1", 80, false},
      {"[2001:db8::1]:443", "https", "2001:db8::1", 443, false},
  };
  for (const Case& c : cases) {
    ProxyConfig pc{"http://p:1", "http://p:2", c.no_proxy};
    std::string got = pc.ProxyFor(c.scheme, c.host, c.port);
    // Only the presence of a proxy matters here; which one is chosen is tested below.
    EXPECT_EQ(!got.empty(), c.proxied) << c.no_proxy << " / " << c.host << ":" << c.port;
  }
}

TEST(Proxy, SchemeChoiceAndDefaultScheme) {
  ProxyConfig pc{"proxy.local:3128", "https://secure:8443", ""};
  EXPECT_EQ(pc.ProxyFor("http", "example.com", 80), "http://proxy.local:3128");
  EXPECT_EQ(pc.ProxyFor("https", "example.com", 443), "https://secure:8443");
  // An empty https proxy means a direct connection, with no fallback to the http one.
  ProxyConfig only_http{"http://p:1", "", ""};
  EXPECT_EQ(only_http.ProxyFor("https", "example.com", 443), "");
}

TEST(Proxy, FromEnvironment) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  // Both spellings are set with different values, so the result shows which one won.
  setenv("http_proxy", "http://lower:1", 1);
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "http://lower:2", 1);
  setenv("NO_PROXY", "a.example", 1);
  unsetenv("REQUEST_METHOD");
  ProxyConfig c = ProxyConfig::FromEnvironment();
  EXPECT_EQ(c.http_proxy, "http://upper:1");
  EXPECT_EQ(c.https_proxy, "http://lower:2");
  EXPECT_EQ(c.no_proxy, "a.example");
  // Under CGI the upper-case form can come from a request header ("Proxy:"), so it is not trusted.
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_EQ(ProxyConfig::FromEnvironment().http_proxy, "http://lower:1");
  // The variables would otherwise stay set for later tests in the same process.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "REQUEST_METHOD"}) unsetenv(v);
}

}  // namespace
}  // namespace zorvex::httpclient
