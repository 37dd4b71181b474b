/*
 * Exercises the REST protocol against an in-memory Fs at two levels. ResticServe calls the handler
 * directly with a built request and a recorder, which allows a user to be put in the context
 * without any login. ResticListening starts the real HTTP server and talks to it over raw
 * connections, for cases that depend on request parsing or on exceptions leaving the handler. Both
 * share the Fs f and the server srv, so a test calls Make or Listen before sending anything. Put
 * writes around the server.
 */
#include "cmd/serve/restic/restic.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "fs/fstest/memfs/memfs.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/test_util.h"

namespace zorvex::cmd::serve::restic {
namespace {

// Spelled out again rather than shared, so a change to the server's own constant shows up as a
// failure here.
constexpr char kV2[] = "application/vnd.x.restic.rest.v2";

TEST(MakeRemote, DataFilesTwoLevelsDeep) {
  struct Case {
    const char* path;
    const char* remote;
  } cases[] = {
      {"/repo/data/3f9c00", "repo/data/3f/3f9c00"},
      {"/data/ab", "data/ab/ab"},
      {"/data/a", "data/a"},
      {"/data/ab/ab12", "data/ab/ab12"},
      {"/mydata/ab12", "mydata/ab12"},
      {"/config", "config"},
      {"/keys/k1", "keys/k1"},
      {"/data/", "data"},
      {"/", ""},
      {"//repo//", "repo"},
  };
  for (const auto& tc : cases) EXPECT_EQ(makeRemote(tc.path), tc.remote) << tc.path;
}

struct Reply {
  int status;
  http::Header header;
  std::string body;
};

class ResticServe : public ::testing::Test {
 protected:
  // Null HTTP options will do, as nothing listens; requests go straight to the handler.
  void Make(Options o) { srv = std::make_unique<server>(f, nullptr, o); }
  Reply Do(const char* method, const std::string& target, std::vector<std::pair<std::string, std::string>> h = {},
           std::string body = "", const char* user = nullptr) {
    auto req = httpserver::Request::New(method, target).value();
    for (auto& [k, v] : h) req.header().Set(k, v);
    // Stands in for a login: the handler reads the user from this context key.
    if (user) req.set_context(WithValue(req.context(), httplib::ContextUserKey, std::string(user)));
    req.set_content_length(static_cast<int64_t>(body.size()));
    req.set_owned_body(std::make_unique<io::StringReader>(body));
    httpserver::ResponseRecorder rec(req);
    srv->handler(req, rec.writer());
    // Finish comes before the status, headers and body are read from the recorder.
    rec.Finish();
    return {rec.status(), rec.header(), rec.body()};
  }
  void Put(const std::string& remote, std::string_view content) {
    // Takes the stored path, as makeRemote is not applied: a data file must be given as
    // repo/data/ab/ab12. The fixed time keeps runs alike.
    ASSERT_TRUE(f->WriteObject(Context(), remote, content, Time::Unix(1600000000)).ok());
  }

  // Declared before srv, so the server is destroyed first and its Fs outlives it.
  memfs::MemFsPtr f = memfs::New();
  std::unique_ptr<server> srv;
};

TEST_F(ResticServe, RepositoryLifecycle) {
  Make({});
  EXPECT_EQ(Do("POST", "/repo/").status, 400) << "create needs create=true";
  EXPECT_EQ(Do("POST", "/repo/?create=yes").status, 400);
  auto created = Do("POST", "/repo/?create=true");
  EXPECT_EQ(created.status, 200);
  // The repository's own directory and the five below it.
  for (const char* d : {"repo", "repo/data", "repo/index", "repo/keys", "repo/locks", "repo/snapshots"}) {
    EXPECT_NE(std::find(f->Dirs().begin(), f->Dirs().end(), d), f->Dirs().end()) << d;
  }

  EXPECT_EQ(Do("POST", "/repo/config", {}, "cfg").status, 200);
  EXPECT_EQ(Do("POST", "/repo/data/ab12cd", {}, "pack<&>").status, 200);
  bool stored_deep = false;
  // Looks at the Fs itself; a GET would go through the same mapping as the POST and could not show
  // where the file lies.
  for (const auto& e : f->Files()) stored_deep |= e.path == "repo/data/ab/ab12cd";
  EXPECT_TRUE(stored_deep);

  auto get = Do("GET", "/repo/data/ab12cd");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "pack<&>");
  auto part = Do("GET", "/repo/data/ab12cd", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(part.status, 206);
  // Ranges count from 0 and include both ends, so 1-2 of "pack<&>" is "ac".
  EXPECT_EQ(part.body, "ac");

  auto list = Do("GET", "/repo/data/", {{"Accept", kV2}});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), kV2);
  // The extra ab level is gone from the name, and the size is the 7 bytes of "pack<&>".
  EXPECT_EQ(list.body, "[{\"name\":\"ab12cd\",\"size\":7}]\n");

  Put("repo/keys/k<1>", "key");
  // The doubled backslashes expect the six literal characters of each escape in the reply, not the
  // decoded bracket.
  EXPECT_EQ(Do("GET", "/repo/keys/", {{"Accept", kV2}}).body, "[{\"name\":\"k\\u003c1\\u003e\",\"size\":3}]\n");
  EXPECT_EQ(Do("GET", "/repo/nothing/", {{"Accept", kV2}}).body, "[]\n");

  EXPECT_EQ(Do("DELETE", "/repo/data/ab12cd").status, 200);
  EXPECT_EQ(Do("GET", "/repo/data/ab12cd").status, 404);
  // A second delete finds nothing to look up and says so, rather than passing as a success.
  EXPECT_EQ(Do("DELETE", "/repo/data/ab12cd").status, 404);
}

TEST_F(ResticServe, RefusedRequests) {
  Make({});
  Put("repo/config", "cfg");
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/repo/", {}, 400, "Restic v2 API required\n"},
      {"GET", "/repo/", {{"Accept", "application/json"}}, 400, "Restic v2 API required\n"},
      {"PUT", "/repo/config", {}, 405, "Method Not Allowed\n"},
      {"PATCH", "/repo/", {}, 405, "Method Not Allowed\n"},
      {"OPTIONS", "/repo/config", {}, 405, "Method Not Allowed\n"},
      {"GET", "/repo/missing", {}, 404, "Not Found\n"},
      // Dot elements never reach the remote.
      {"GET", "/../x", {}, 400, "Bad Request\n"},
      {"POST", "/repo/../../outside", {}, 400, "Bad Request\n"},
      {"GET", "/repo/./config", {}, 400, "Bad Request\n"},
      {"GET", "/repo/../", {{"Accept", kV2}}, 400, "Bad Request\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto r = Do(tc.method, tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    // Checked on refusals too, since the handler sets both headers before its first test.
    EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
    // Tied to fs::kVersion, so a new version number needs a change here.
    EXPECT_EQ(r.header.Get("Server"), "zorvex/v1.49.4");
  }
  EXPECT_EQ(f->Calls(memfs::Op::kPut), 1) << "only the fixture's own object was stored";
}

TEST_F(ResticServe, AppendOnly) {
  Make({.AppendOnly = true});
  Put("repo/config", "cfg");
  Put("repo/locks/l1", "lock");
  // A locks directory at the root of the remote; the request path still splits into "", "locks",
  // "l2".
  Put("locks/l2", "lock");
  // Stored two levels deep, while the delete below asks for /repo/data/ab12 and is refused by its
  // request path alone.
  Put("repo/data/ab/ab12", "pack");
  EXPECT_EQ(Do("POST", "/repo/config", {}, "new").status, 403);
  EXPECT_EQ(Do("POST", "/repo/keys/k2", {}, "key").status, 200);
  EXPECT_EQ(Do("DELETE", "/repo/locks/l1").status, 200);
  EXPECT_EQ(Do("DELETE", "/locks/l2").status, 200);
  EXPECT_EQ(Do("DELETE", "/repo/data/ab12").status, 403);
  EXPECT_EQ(Do("DELETE", "/repo/config").status, 403);
  // Even an object posted in this same mode cannot be deleted again.
  EXPECT_EQ(Do("DELETE", "/repo/keys/k2").status, 403);
  // Shows that the refused post did not touch the content.
  EXPECT_EQ(Do("GET", "/repo/config").body, "cfg");
}

TEST_F(ResticServe, PrivateRepositories) {
  Make({.PrivateRepos = true});
  Put("alice/repo/config", "a");
  Put("bob/repo/config", "b");
  EXPECT_EQ(Do("GET", "/alice/repo/config", {}, "", "alice").body, "a");
  EXPECT_EQ(Do("GET", "/bob/repo/config", {}, "", "alice").status, 403);
  // Without a closing slash the path does not begin with "/alice/".
  EXPECT_EQ(Do("GET", "/alice", {}, "", "alice").status, 403);
  EXPECT_EQ(Do("GET", "/alice/repo/config").status, 403) << "no user";
  // A path that climbs out of the user's prefix is refused before the prefix is looked at.
  EXPECT_EQ(Do("GET", "/alice/../bob/repo/config", {}, "", "alice").status, 400);
  // The encoded dots are decoded before the handler tests the elements, so they are refused like
  // plain ones.
  EXPECT_EQ(Do("GET", "/alice/%2e%2e/bob/repo/config", {}, "", "alice").status, 400);
}

// The server listening on 127.0.0.1 with the header limit given (0: the default).
class ResticListening : public ResticServe {
 protected:
  void Listen(int max_header_bytes = 0) {
    // Stops the previous server, if there is one, before the next is built; this lets a test call
    // Listen repeatedly.
    srv.reset();
    httplib::Options o = httplib::DefaultHTTPOptions();
    // Port 0 lets the system choose a free port, which is read back from the URL below.
    o.ListenAddr = "127.0.0.1:0";
    if (max_header_bytes > 0) o.MaxHeaderBytes = max_header_bytes;
    srv = std::make_unique<server>(f, &o, Options{});
    ASSERT_FALSE(srv->Serve());
    std::string url = srv->URL();
    port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
  }
  int Send(const std::string& method, const std::string& target, const std::string& body = "") {
    // A raw connection sends the target exactly as written, with escapes such as %00 left alone.
    httpserver::testing::RawConn c(port);
    // Connection: close makes the server end the connection after its reply, which is what
    // WaitClosed waits for.
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    c.WaitClosed();
    return httpserver::testing::StatusOf(c.got());
  }
  int port = 0;
};

TEST_F(ResticListening, ANulInANameIsRefusedWithNothingChanged) {
  Listen();
  Put("repo/config", "cfg");
  Put("repo/data/ab/abcd", "pack");
  // Taken after the fixture's own writes, so any difference later comes from the requests.
  const int puts = f->Calls(memfs::Op::kPut);
  const size_t files = f->Files().size();
  struct Case {
    // %00 decodes to a NUL, which ends a C string: config%00 could otherwise be taken for config
    // further down.
    const char *method, *target;
  } cases[] = {
      {"POST", "/repo/data/ab%00cd"}, {"POST", "/repo/config%00"}, {"GET", "/repo/config%00"},
      {"HEAD", "/repo/config%00"},    {"DELETE", "/repo/data/abcd%00x"}, {"GET", "/repo%00/data/"},
      {"POST", "/repo%00x/?create=true"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    EXPECT_EQ(Send(tc.method, tc.target, std::string(tc.method) == "POST" ? "x" : ""), 400);
  }
  EXPECT_EQ(f->Calls(memfs::Op::kPut), puts);
  EXPECT_EQ(f->Files().size(), files);
  EXPECT_EQ(Send("GET", "/repo/config"), 200) << "the names without a NUL still serve";
}

// A remote that throws under the handler: each request gets 500, and the server serves on.
TEST_F(ResticListening, ARemoteThatThrowsCostsOnlyItsRequest) {
  Listen();
  Put("repo/config", "cfg");
  // Called by the Fs during a request, so the exceptions start below the handler. Other paths get
  // no error, which keeps /repo/config usable as the check that the server still answers.
  f->SetHook([](memfs::Op, const std::string& path) -> Error {
    if (path.ends_with("/runtime")) throw std::runtime_error("boom");
    // The three types share only std::exception as a base, so catching runtime_error alone would
    // not be enough.
    if (path.ends_with("/alloc")) throw std::bad_alloc();
    if (path.ends_with("/length")) throw std::length_error("vector::_M_default_append");
    return Error();
  });
  for (const char* name : {"runtime", "alloc", "length"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Send("GET", std::string("/repo/keys/") + name), 500);
    EXPECT_EQ(Send("POST", std::string("/repo/keys/") + name, "key"), 500);
    EXPECT_EQ(Send("GET", "/repo/config"), 200);
  }
}

TEST_F(ResticListening, HostileRequestsLeaveTheServerServing) {
  // Written once before the loop; f outlives each server, so both turns find the object.
  Put("repo/config", "cfg");
  // First the default header limit, then 2 << 20, which is 2097152 bytes.
  for (int limit : {0, 2 << 20}) {
    SCOPED_TRACE(limit);
    Listen(limit);
    httpserver::testing::ExpectSurvivesHostileRequests(port, "/repo/config", limit > 0, "/repo/config", 200);
  }
}

}  // namespace
}  // namespace zorvex::cmd::serve::restic
