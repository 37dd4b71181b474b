#pragma once
// The request router in front of a file server's handler: it hands the handler only requests
// whose path is in clean form and lies below the base URL.
//
//   auto router = httplib::NewBaseURLRouter(opt.BaseURL, [](auto& r, auto& w) { ... });
//   auto server = httplib::NewServer(router, &opt);
//
// In this order, for the decoded request path:
//   - a path that is not in clean form (repeated "/", "." or ".." elements; see fspath::Clean) is
//     answered 301 with "Location" set to the clean form, URL-escaped, keeping a trailing "/" and
//     the query ("OPTIONS *" and CONNECT are passed on as they are); with redirect_unclean false
//     such paths go on unchanged (for a handler that refuses them itself);
//   - with a base URL (normalised as httplib::Options::BaseURL is: "" or "/prefix"): the base URL
//     itself is answered 301 to the base URL with "/" (and the query); any path not below the base
//     URL + "/" gets 404 "404 page not found";
//   - everything else goes to the handler, the path unchanged.
//
// Thread-safety: the returned handler may serve any number of requests at once.
#include <string>

#include "lib/httpserver/server.h"

namespace zorvex::httplib {

httpserver::Handler NewBaseURLRouter(std::string base_url, httpserver::Handler handler, bool redirect_unclean = true);

// The clean form of a request path as the router redirects to it: fspath::Clean, with a leading
// "/" added and a trailing "/" kept.
std::string CleanRequestPath(const std::string& path);

}  // namespace zorvex::httplib
