/*
 * Drives a ResponseWriter through ResponseRecorder and checks the status, header fields and body
 * that come out. The bodies are small enough to stay buffered, so each test calls Finish on the
 * recorder before it checks.
 */
#include "lib/httpserver/response.h"

#include <gtest/gtest.h>

#include "lib/httpserver/recorder.h"

namespace zorvex::httpserver {
namespace {

Request Req(const char* method, int minor = 1) {
  auto r = Request::New(method, "/").value();
  r.set_proto(1, minor);
  return r;
}

TEST(Response, HeaderValuesCannotSplitTheResponse) {
  auto req = Req("GET");
  ResponseRecorder rec(req);
  rec.writer().header().Set("X-Name", "a\r\nSet-Cookie: evil=1");
  rec.writer().header().Set("Bad Key", "dropped");
  rec.writer().WriteString("ok").Ignore();
  rec.Finish();
  // CR and LF each turn into one space, hence the two spaces.
  EXPECT_EQ(rec.header().Get("X-Name"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(rec.header().Has("Set-Cookie"));
  EXPECT_EQ(rec.raw().find("Bad Key"), std::string::npos);
  EXPECT_EQ(rec.body(), "ok");
}

TEST(Response, StatusAndHeaderAreFixedAtWriteHeader) {
  auto req = Req("GET");
  ResponseRecorder rec(req);
  ResponseWriter& w = rec.writer();
  w.header().Set("Link", "</style.css>; rel=preload");
  w.WriteHeader(103);  // interim: sent at once, status still open
  w.header().Set("X-A", "1");
  w.WriteHeader(201);
  w.WriteHeader(500);           // superfluous
  w.header().Set("X-B", "2");   // too late
  // This goes into the new, empty set and never reaches the reply; the 4 expected below is counted
  // from "made".
  w.header().Set("Content-Length", "junk");
  w.WriteString("made").Ignore();
  rec.Finish();
  // The interim reply carries Link but not X-A, which is set after it has gone out.
  EXPECT_TRUE(rec.raw().starts_with("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"));
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(rec.header().Get("X-A"), "1");
  EXPECT_FALSE(rec.header().Has("X-B"));
  EXPECT_EQ(rec.header().Get("Content-Length"), "4");
  EXPECT_EQ(rec.body(), "made");
}

TEST(Response, HeadMirrorsGetWithoutTheBody) {
  for (const char* m : {"GET", "HEAD"}) {
    auto req = Req(m);
    ResponseRecorder rec(req);
    rec.writer().WriteString(std::string(100, 'x')).Ignore();
    rec.Finish();
    EXPECT_EQ(rec.header().Get("Content-Length"), "100") << m;
    EXPECT_EQ(rec.body().size(), std::string(m) == "GET" ? 100u : 0u);
    // The count covers accepted bytes, so HEAD reports 100 as well although none is sent.
    EXPECT_EQ(rec.writer().written(), 100);
  }
}

}  // namespace
}  // namespace zorvex::httpserver
