/*
 * Decides from the path alone whether a request is passed on, redirected or refused with 404. The
 * clean-form check comes before the base URL check, so "/pub/../other/" is redirected to "/other/"
 * and not taken as lying below "/pub".
 */
#include "cmd/serve/httplib/router.h"

#include <utility>

#include "fs/fspath/fspath.h"
#include "fs/rest/url.h"

namespace zorvex::httplib {

std::string CleanRequestPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? path : "/" + path;
  std::string clean = fspath::Clean(p);
  // Clean drops a trailing slash, so it is put back: "/a//b/" becomes "/a/b", then "/a/b/". The
  // root already ends in one.
  if (p.back() == '/' && clean != "/") clean += "/";
  return clean;
}

namespace {

void Redirect(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& path) {
  // The path is decoded, so it is escaped again: "/a b/c" is sent as "/a%20b/c".
  std::string location = rest::URLPathEscape(path);
  if (!r.raw_query().empty()) location += "?" + r.raw_query();
  w.header().Set("Location", location);
  // The body a browser shows when it does not follow the redirect.
  if (r.method() == "GET" || r.method() == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    w.WriteString("<a href=\"" + location + "\">Moved Permanently</a>.\n\n").Ignore();
    return;
  }
  w.WriteHeader(301);
}

}  // namespace

httpserver::Handler NewBaseURLRouter(std::string base_url, httpserver::Handler handler, bool redirect_unclean) {
  return [base = std::move(base_url), handler = std::move(handler), redirect_unclean](httpserver::Request& r,
                                                                    httpserver::ResponseWriter& w) {
    const std::string& path = r.path();
    if (redirect_unclean && r.method() != "CONNECT" && path != "*") {
      const std::string clean = CleanRequestPath(path);
      if (clean != path) {
        Redirect(w, r, clean);
        return;
      }
    }
    if (!base.empty()) {
      if (path == base) {
        Redirect(w, r, base + "/");
        return;
      }
      // The size test guards the index, and the slash test keeps "/pubx/" from matching "/pub".
      if (!(path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')) {
        httpserver::WriteError(w, "404 page not found", 404);
        return;
      }
    }
    handler(r, w);
  };
}

}  // namespace zorvex::httplib
