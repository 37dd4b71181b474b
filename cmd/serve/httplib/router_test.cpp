/*
 * Feeds requests to the router directly, without a network, and checks the reply and the path that
 * reached the handler. Route wires a recording handler to the router and gathers both into one
 * Reply, which the tests compare with a table or with single values.
 */
#include "cmd/serve/httplib/router.h"

#include <gtest/gtest.h>

#include "lib/httpserver/recorder.h"

namespace zorvex::httplib {
namespace {

struct Reply {
  int status;
  std::string location;
  std::string body;
  std::string seen;  // the path the handler saw, "" when it was not called
};

Reply Route(const std::string& base, const std::string& target, bool redirect_unclean = true,
            const char* method = "GET") {
  std::string seen;
  auto h = NewBaseURLRouter(
      base, [&](httpserver::Request& r, httpserver::ResponseWriter& w) {
        // The router calls the handler before it returns, so the captured local is set by the time
        // the Reply is built.
        seen = r.path();
        w.WriteHeader(200);
      },
      redirect_unclean);
  auto req = httpserver::Request::New(method, target).value();
  httpserver::ResponseRecorder rec(req);
  h(req, rec.writer());
  // The recorder is finished before its status, headers and body are read.
  rec.Finish();
  return {rec.status(), rec.header().Get("Location"), rec.body(), seen};
}

TEST(BaseURLRouter, CleanPathsAndBaseURL) {
  struct Case {
    std::string base, target;
    int status;
    std::string location, seen;
  } cases[] = {
      {"", "/", 200, "", "/"},
      {"", "/a/b/", 200, "", "/a/b/"},
      {"", "/a//b/", 301, "/a/b/", ""},
      {"", "/a/./b", 301, "/a/b", ""},
      {"", "/a/../b?x=1", 301, "/b?x=1", ""},
      {"", "/../../etc/passwd", 301, "/etc/passwd", ""},
      {"", "/%2e%2e/x", 301, "/x", ""},
      {"", "/a%20b//c", 301, "/a%20b/c", ""},
      {"/pub", "/pub/", 200, "", "/pub/"},
      {"/pub", "/pub/x/", 200, "", "/pub/x/"},
      {"/pub", "/pub", 301, "/pub/", ""},
      {"/pub", "/pub?q=1", 301, "/pub/?q=1", ""},
      {"/pub", "/other/", 404, "", ""},
      {"/pub", "/pubx/", 404, "", ""},
      {"/pub", "/", 404, "", ""},
      {"/pub", "/pub/../other/", 301, "/other/", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base + " " + tc.target);
    // Targets are written as sent, and the router sees them decoded: "/%2e%2e/x" counts as "/../x"
    // and is redirected to "/x".
    auto r = Route(tc.base, tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.location, tc.location);
    EXPECT_EQ(r.seen, tc.seen);
    if (tc.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST(BaseURLRouter, UncleanPathsPassedOnWhenAsked) {
  auto r = Route("", "/a/../b/", false, "POST");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.seen, "/a/../b/");
  // The base URL is still enforced.
  EXPECT_EQ(Route("/pub", "/x/../pub/", false).status, 404);
}

}  // namespace
}  // namespace zorvex::httplib
