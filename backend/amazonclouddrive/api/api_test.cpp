/*
 * Exercises the request core, the query and filter encoders, change-set decoding and the end of a
 * failed upload without any server. Each client is built over a lambda that plays the transport
 * and hands back a scripted response or an error. The body classes make the fate of a response
 * body visible: one fails when read, the other records its closing through a flag owned by the
 * test. The upload test runs against a deliberately slow content stream, so its outcome depends on
 * the sleeps in the stream and in the transport.
 */
#include "backend/amazonclouddrive/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>


#include <atomic>
#include <thread>

#include "lib/http/status.h"

namespace zorvex::backend::amazonclouddrive::api {
namespace {

using ::testing::HasSubstr;

// A body that fails every read, and one that records whether it was closed.
class FailingBody : public io::ReadCloser {
 public:
  io::IoResult Read(std::span<std::byte>) override { return {0, errors::New("connection reset")}; }
  Error Close() override { return {}; }
};
class TrackedBody : public io::ReadCloser {
 public:
  TrackedBody(std::string s, bool* closed) : r_(std::move(s)), closed_(closed) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // Failing here, instead of still giving data, means that a test which reads the body to its
    // end also proves that nobody closed it.
    if (*closed_) return {0, errors::New("read after close")};
    return r_.Read(p);
  }
  // The flag lives in the test, not in the body, so it can still be examined after the response
  // that owns the body is gone.
  Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  io::StringReader r_;
  bool* closed_;
};

httpclient::Response makeResponse(int code, std::unique_ptr<io::ReadCloser> body) {
  httpclient::Response r;
  r.status_code = code;
  r.status = std::to_string(code) + " " + http::StatusText(code);
  r.body = std::move(body);
  return r;
}

TEST(CheckResponseTest, StatusesAndBodies) {
  struct Case {
    int code;
    std::unique_ptr<io::ReadCloser> body;
    std::string want;  // empty: success
  };
  // Filled by push_back because the unique_ptr makes Case move-only, and an initializer list would
  // have to copy its elements.
  std::vector<Case> cases;
  // 199 and 300 lie just outside the accepted range, while 200 and 299 are its two inclusive ends.
  cases.push_back({199, std::make_unique<io::StringReader>("early"), "HTTP code 199: \"199 \": response body: \"early\""});
  cases.push_back({200, std::make_unique<io::StringReader>("x"), ""});
  cases.push_back({204, std::make_unique<io::StringReader>(""), ""});
  cases.push_back({299, std::make_unique<io::StringReader>(""), ""});
  cases.push_back({300, std::make_unique<io::StringReader>(""), "HTTP code 300: \"300 Multiple Choices\": no response body"});
  // The no-break space is two bytes in UTF-8, so trimming only ASCII white space would leave it
  // behind and report a body.
  cases.push_back({500, std::make_unique<io::StringReader>(" \n\t\u00a0"),
                   "HTTP code 500: \"500 Internal Server Error\": no response body"});
  cases.push_back({503, std::make_unique<FailingBody>(), "HTTP code 503: \"503 Service Unavailable\": no response body"});
  // Trimming comes before quoting: the outer line feeds and blanks vanish, then the inner quotes
  // and the backslash are escaped.
  cases.push_back({404, std::make_unique<io::StringReader>("\n say \"no\"\\ \n"),
                   "HTTP code 404: \"404 Not Found\": response body: \"say \\\"no\\\"\\\\\""});
  for (auto& c : cases) {
    auto resp = makeResponse(c.code, std::move(c.body));
    // Sets the text by hand, so the expected message does not depend on what StatusText gives for
    // 199.
    if (c.code == 199) resp.status = "199 ";
    Error err = CheckResponse(resp);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.code;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.code;
    }
  }
}

TEST(EscapeForFilterTest, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a b(1)", "a\\ b\\(1\\)"},
      {"x/y", "x/y"},
      {"+-&|!(){}[]^'\"~*?:\\ ", "\\+\\-\\&\\|\\!\\(\\)\\{\\}\\[\\]\\^\\'\\\"\\~\\*\\?\\:\\\\\\ "},
      {"é=%#", "é=%#"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForFilter(c.in), c.want) << c.in;
}

TEST(AddOptionsTest, Table) {
  NodeListOptions zero;
  NodeListOptions some;
  some.Limit = 5;
  some.Filters = "kind:FOLDER AND x/y";
  some.StartToken = "t&1";
  EXPECT_EQ(addOptions("nodes?x=1", nullptr).value(), "nodes?x=1");
  // A record that is present replaces the query even when it has nothing to send, so "?x=1"
  // disappears together with its question mark.
  EXPECT_EQ(addOptions("nodes?x=1", &zero).value(), "nodes");
  // The keys come out sorted, the blank becomes "+", and "&" in the token becomes %26 so that it
  // cannot split the parameter.
  EXPECT_EQ(addOptions("nodes/ab/children", &some).value(),
            "nodes/ab/children?filters=kind%3AFOLDER+AND+x%2Fy&limit=5&startToken=t%261");
  // "%zz" is not a valid percent escape, and the path has to parse before its query can be
  // replaced.
  EXPECT_TRUE(addOptions("nodes%zz", &zero).error());
}

TEST(NewRequestTest, ResolvesAndEncodes) {
  // Building a request involves no exchange, so this transport exists only to satisfy the
  // constructor.
  Client c(std::make_shared<fshttp::DoerFunc>([](const Context&, httpclient::Request) -> Result<httpclient::Response> {
    return errors::New("unused");
  }));
  c.MetadataURL = "https://h.example/drive/v1/";
  jsonw::OrderedJson body;
  body["name"] = "<a&b>";
  auto req = c.NewMetadataRequest("PATCH", "nodes/x?tempLink=true", Body::JSON(body));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->url, "https://h.example/drive/v1/nodes/x?tempLink=true");
  EXPECT_EQ(req->header.Get("User-Agent"), kDefaultUserAgent);
  EXPECT_FALSE(req->header.Has("Content-Type"));
  auto text = io::ReadAll(*req->body).value();
  EXPECT_EQ(text, "{\"name\":\"\\u003ca\\u0026b\\u003e\"}\n");
  // The declared length covers the encoded text, with its six-character escapes and the final line
  // feed, not the original name.
  EXPECT_EQ(req->content_length, static_cast<int64_t>(text.size()));

  c.UserAgent.clear();
  auto stream = c.NewContentRequest("PUT", "nodes", Body::Stream(std::make_unique<io::StringReader>("raw")));
  ASSERT_TRUE(stream.ok());
  EXPECT_FALSE(stream->header.Has("User-Agent"));
  // A stream has no known length, which the request expresses as -1.
  EXPECT_EQ(stream->content_length, -1);
  EXPECT_TRUE(c.NewMetadataRequest("GET", "bad%zz").error());
}

// Do over a scripted transport: which bodies are left open, closed, decoded.
TEST(DoTest, BodyHandling) {
  // The transport captures these by reference, so each step below scripts the next exchange by
  // assigning them. It also resets the flag, which therefore speaks of the latest body only.
  bool closed = false;
  int status = 200;
  std::string payload;
  Client c(std::make_shared<fshttp::DoerFunc>([&](const Context&, httpclient::Request) -> Result<httpclient::Response> {
    closed = false;
    return makeResponse(status, std::make_unique<TrackedBody>(payload, &closed));
  }));
  auto req = [&] { return c.NewMetadataRequest("GET", "account/info").value(); };

  payload = "open body";
  Outcome o = c.Do(Context::Background(), req());
  ASSERT_FALSE(o.err);
  EXPECT_FALSE(closed);
  EXPECT_EQ(io::ReadAll(*o.resp->body).value(), "open body");

  status = 404;
  // Without a target the caller gets a body only on success. On a bad status Do closes it itself,
  // yet still returns the response so that the status can be read.
  o = c.Do(Context::Background(), req());
  EXPECT_THAT(o.err.Message(), HasSubstr("HTTP code 404"));
  EXPECT_EQ(o.resp->status_code, 404);
  EXPECT_TRUE(closed);

  status = 200;
  payload = "";
  jsonw::Json seen;
  o = c.Do(Context::Background(), req(), Target::Record([&](const jsonw::Json& j) {
             seen = j;
             return Error();
           }));
  // An empty body under a record target is an end-of-file error, not a success with an empty
  // record.
  EXPECT_EQ(o.err, io::ErrEOF());
  EXPECT_TRUE(closed);

  payload = "{\"a\":1} trailing garbage";
  o = c.Do(Context::Background(), req(), Target::Record([&](const jsonw::Json& j) {
             seen = j;
             return Error();
           }));
  // One JSON value is decoded and the bytes after it are not looked at, so the garbage does no
  // harm.
  EXPECT_FALSE(o.err);
  EXPECT_EQ(seen["a"], 1);

  // A number where text is expected fails in the decoder, after a good status, so error and
  // response come back together.
  payload = "{\"status\":5}";
  auto info = c.Account.GetInfo(Context::Background());
  EXPECT_THAT(info.err.Message(), HasSubstr("status"));
  EXPECT_EQ(info.resp->status_code, 200);
}

}  // namespace
}  // namespace zorvex::backend::amazonclouddrive::api

namespace zorvex::backend::amazonclouddrive::api {
namespace {

// A content stream that notes when it is being read: the first byte at once, then each read takes
// a while.
class SlowContent : public io::Reader {
 public:
  // Both are atomic because the transport polls them while another thread may be inside Read.
  std::atomic<bool> in_read{false};
  std::atomic<int> reads{0};
  io::IoResult Read(std::span<std::byte> p) override {
    in_read = true;
    // The post-increment lets the first read see 0 and return at once; from the second read on,
    // each takes 200 ms, long enough for the transport to fail during it.
    if (reads++ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p[0] = std::byte{'x'};
    in_read = false;
    return {1, Error()};
  }
};

// The transport gives up half-way through the body. The upload must not return while its writer
// task is still reading the caller's stream, which the caller may destroy as soon as it returns.
TEST(PutTest, ReturnsOnlyOnceTheContentIsNoLongerRead) {
  auto content = std::make_unique<SlowContent>();
  SlowContent* watched = content.get();
  Client c(std::make_shared<fshttp::DoerFunc>([&](const Context&, httpclient::Request req) -> Result<httpclient::Response> {
    std::string seen;
    char buf[256];
    // Waits for the content part's blank line and the first "x". By then the writer has handed on
    // the first byte and is on its way to the second read.
    while (seen.find("octet-stream\r\n\r\nx") == std::string::npos) {
      auto r = req.body->Read(std::as_writable_bytes(std::span(buf)));
      if (r.err) break;
      seen.append(buf, r.n);
    }
    // Give up while the writer task is inside a read of the content.
    for (int i = 0; i < 5000 && !watched->in_read; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return errors::New("connection reset by peer");
  }));
  c.ContentURL = "https://h.example/cdproxy/";
  Folder f(NodeFromId("parent", &c.Nodes));
  auto put = f.Put(Context::Background(), *content, "name");
  EXPECT_EQ(put.err.Message(), "connection reset by peer");
  EXPECT_FALSE(watched->in_read);
  const int reads = watched->reads;
  content.reset();  // the caller's stream is gone: nothing may read it any more
  // Longer than one 200 ms read, so a writer left running would touch the destroyed stream within
  // this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The count was taken when Put returned: the immediate first read and the slow one that was
  // under way when the transport gave up.
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace zorvex::backend::amazonclouddrive::api

namespace zorvex::backend::amazonclouddrive::api {
namespace {

TEST(DecodeChangeSetTest, FieldsUnknownKeysAndTypes) {
  ChangeSet cs;
  // Mixes unknown keys on three levels (the set, a node, the content properties) with null for an
  // optional text and for a list.
  ASSERT_FALSE(DecodeChangeSet(R"({"checkpoint":"c1","reset":true,"statusCode":200,"extra":{"nodes":[1,{"x":[]}]},
    "nodes":[{"id":"a","name":"n","kind":"FILE","parents":["p","q"],"labels":[{"k":"v"}],"status":null,
              "contentProperties":{"size":12,"md5":"m","version":3,"contentType":"t"},"tempLink":"L"},
             {"id":"b","parents":null}],"end":false})", cs));
  EXPECT_EQ(cs.Checkpoint, "c1");
  EXPECT_TRUE(cs.Reset);
  EXPECT_EQ(cs.StatusCode, 200);
  ASSERT_EQ(cs.Nodes.size(), 2u);
  EXPECT_EQ(cs.Nodes[0].Parents, (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(cs.Nodes[0].Status.has_value());
  EXPECT_EQ(cs.Nodes[0].ContentProperties->Size, 12u);
  EXPECT_EQ(cs.Nodes[0].ContentProperties->ContentType, "t");
  EXPECT_EQ(cs.Nodes[0].TempURL, "L");
  EXPECT_EQ(cs.Nodes[1].Id, "b");
  EXPECT_EQ(cs.Nodes[1].service, nullptr);

  ChangeSet empty;
  EXPECT_FALSE(DecodeChangeSet("null", empty));
  struct {
    const char* text;
    const char* want;
  } bad[] = {
      {R"({"checkpoint":5})", "json: cannot unmarshal number into field \"checkpoint\""},
      {R"({"end":"true"})", "json: cannot unmarshal string into field \"end\""},
      {R"({"nodes":{}})", "json: cannot unmarshal object into field \"nodes\""},
      {R"({"nodes":[{"parents":"p"}]})", "json: cannot unmarshal string into field \"parents\""},
      {R"({"nodes":[{"contentProperties":{"size":-1}}]})", "json: cannot unmarshal number into field \"size\""},
      {"[1]", "json: cannot unmarshal array into field \"\""},
      {R"({"checkpoint":"c",)", "JSON parse error"},
  };
  // The size -1 is a JSON number but does not fit an unsigned field, so it is reported like a
  // wrong type. "[1]" fails at the top level, where there is no key to name. The last text breaks
  // off after a comma and is a parse error instead.
  for (const auto& b : bad) {
    ChangeSet out;
    EXPECT_THAT(DecodeChangeSet(b.text, out).Message(), HasSubstr(b.want)) << b.text;
  }
}

}  // namespace
}  // namespace zorvex::backend::amazonclouddrive::api
