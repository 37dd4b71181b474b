#pragma once
// The request router in front of the remote-control handler, and the profiling pages it carries.
//
// Patterns follow the usual HTTP multiplexer rules: a pattern ending in "/" names a subtree (every
// path that starts with it), any other pattern exactly one path; the longest matching pattern wins.
// The router matches the request path as received (the base URL included); a path no pattern
// matches gets 404 "404 page not found".
//
// Every server's router carries the profiling pages (AddProfilingHandlers) under "/debug/pprof/":
//   /debug/pprof/          an index of the pages below
//   /debug/pprof/heap      the process's memory counters (text)
//   /debug/pprof/threads   the process's threads with their names and states (text)
// anything else below it is 404. They sit behind the server's authentication like every path.
//
// Thread-safety: Handle is for set-up, before the router serves; Serve may run from any number of
// requests at once.
#include <map>
#include <string>

#include "lib/httpserver/server.h"

namespace zorvex::rcserver {

class Router {
 public:
  // Registers h for pattern, replacing an earlier handler of the same pattern.
  void Handle(std::string pattern, httpserver::Handler h);
  // Hands the request to the handler of the longest matching pattern.
  void Serve(httpserver::Request& r, httpserver::ResponseWriter& w) const;

 private:
  std::map<std::string, httpserver::Handler, std::less<>> handlers_;
};

// Registers the profiling pages on router.
void AddProfilingHandlers(Router& router);

}  // namespace zorvex::rcserver
