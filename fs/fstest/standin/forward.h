#pragma once
// A fault proxy: a plain-HTTP stand-in on 127.0.0.1 that forwards every request to a real server
// (upstream, "http://127.0.0.1:PORT") and copies its answer back, so a test can script the kit's
// faults (429 with Retry-After, 5xx, drops, delays, short bodies) for chosen requests of a real
// peer. The Host header is passed on unchanged, so servers that build URLs from it (a v1 auth
// answer's X-Storage-Url) point clients back at the proxy.
//
//   auto p = standin::StartFaultProxy(node.ProxyPort, {{"put", "PUT", "/v1/{account}/{container}/*"}}).value();
//   p->AddFault("put", 2, standin::Fault::TooManyRequests(61));   // the 2nd object PUT gets a 429
//   ... point the client at p->URL() + "/auth/v1.0" ...
//   EXPECT_EQ(p->Count("put"), 3);
//
// Routes: the given ones first, in order (each forwards), then "forward", which takes every other
// request. Counters, the log and faults work per route as for any stand-in. Patterns match the
// decoded path, and a final "*" also matches nothing: "/v1/{account}/{container}/*" takes the
// container's own requests too, "/v1/{account}/{container}/{object}" only one-segment objects.
// Request and answer bodies are held in memory whole (bounded by Options::max_body_bytes).
// Thread-safety: as Standin.
#include <memory>
#include <string>
#include <vector>

#include "fs/fstest/standin/standin.h"

namespace zorvex::standin {

// A handler that sends the call to upstream (scheme, host and port, no path) with the same
// method, path, query, headers and body, and answers with upstream's status, headers (less
// hop-by-hop ones) and body. An upstream that cannot be reached is answered 502 with
// "standin: forward: <error>".
HandlerFn ForwardTo(std::string upstream);

struct ForwardRoute {
  std::string name, method, pattern;
};

// Starts a plain-HTTP stand-in whose routes forward to http://127.0.0.1:upstream_port.
Result<std::unique_ptr<Standin>> StartFaultProxy(int upstream_port, std::vector<ForwardRoute> routes = {},
                                                 Options options = {});

}  // namespace zorvex::standin
