#include "fs/rest/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "fs/fserrors/fserrors.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/test_util.h"

namespace zorvex::rest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using httpserver::testing::StartServer;

struct Item {
  std::string name;
  int size = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Item, name, size)

struct Entry {
  std::string key;
  long long size = 0;
};
void MarshalXML(pugi::xml_node& parent, const Entry& e) {
  pugi::xml_node n = parent.append_child("Entry");
  n.append_child("Key").text() = e.key.c_str();
  n.append_child("Size").text() = e.size;
}
Error UnmarshalXML(const pugi::xml_node& el, Entry& e) {
  if (std::string_view(el.name()) != "Entry") return Errorf("expected Entry, got %q", el.name());
  e.key = el.child("Key").text().as_string();
  e.size = el.child("Size").text().as_llong();
  return Error();
}

// What the server saw of one request.
struct Seen {
  std::string method, target, body;
  http::Header header;
  int64_t content_length = 0;
};

// A server that records each request and answers with `reply` (200 "ok" when none).
class RestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = StartServer([this](httpserver::Request& r, httpserver::ResponseWriter& w) {
      Seen s{r.method(), r.target(), io::ReadAll(r.body()).value_or("<read error>"), r.header(), r.content_length()};
      std::function<void(const Seen&, httpserver::ResponseWriter&)> reply;
      {
        std::lock_guard g(mu_);
        seen_.push_back(s);
        reply = reply_;
      }
      if (reply) {
        reply(s, w);
      } else {
        w.WriteString("ok").Ignore();
      }
    });
    root_ = "http://" + srv_->addresses()[0];
    client_ = NewClient(fshttp::NewClient(*fs::GetConfig()));
    client_->SetRoot(root_);
  }
  void Reply(std::function<void(const Seen&, httpserver::ResponseWriter&)> f) {
    std::lock_guard g(mu_);
    reply_ = std::move(f);
  }
  Seen Last() {
    std::lock_guard g(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t Requests() {
    std::lock_guard g(mu_);
    return seen_.size();
  }
  // Calls and reads the body of the answer.
  std::pair<CallResult, std::string> Do(const Opts& opts) {
    CallResult r = client_->Call(Context(), &opts);
    std::string body;
    if (r.resp && !r.err) body = ReadBody(*r.resp).value_or("<read error>");
    return {std::move(r), body};
  }

  std::unique_ptr<httpserver::Server> srv_;
  std::string root_;
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const Seen&, httpserver::ResponseWriter&)> reply_;
};

TEST_F(RestTest, URLFromRootPathAndParameters) {
  struct Case {
    Opts opts;
    std::string want_target;
  } cases[] = {
      {{.Path = "/a/b"}, "/a/b"},
      // Nothing is normalised: a root ending in "/" and a path starting with "/" give two slashes.
      {{.Path = "/x", .RootURL = root_ + "/"}, "//x"},
      {{.Path = "sub", .RootURL = root_ + "/dir/"}, "/dir/sub"},
      {{.Path = "/q", .Parameters = {{"b", {"2"}}, {"a", {"1 2", "3"}}}}, "/q?a=1+2&a=3&b=2"},
  };
  for (const auto& c : cases) {
    auto [r, body] = Do(c.opts);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(Last().method, "GET");
    EXPECT_EQ(Last().target, c.want_target);
  }
}

TEST_F(RestTest, ErrorsBeforeSending) {
  EXPECT_EQ(client_->Call(Context(), nullptr).err.Message(), "call() called with nil opts");
  EXPECT_EQ(client_->CallJSON(Context(), nullptr, nullptr, nullptr).err.Message(), "call() called with nil opts");
  auto bare = NewClient(fshttp::NewClient(*fs::GetConfig()));
  Opts opts{.Path = "/x"};
  EXPECT_EQ(bare->Call(Context(), &opts).err.Message(), "RootURL not set");
  Opts bad_method{.Method = "GE T"};
  EXPECT_EQ(client_->Call(Context(), &bad_method).err.Message(), "invalid method \"GE T\"");
  Opts bad_url{.Path = "/%zz"};
  EXPECT_THAT(client_->Call(Context(), &bad_url).err.Message(), HasSubstr("invalid URL escape \"%zz\""));
  client_->SetSigner([](httpclient::Request&) { return errors::New("boom"); });
  Opts plain{.Path = "/"};
  CallResult r = client_->Call(Context(), &plain);
  EXPECT_EQ(r.err.Message(), "signer failed: boom");
  EXPECT_EQ(r.resp, nullptr);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(RestTest, Headers) {
  client_->SetHeader("x-client", "wide").SetHeader("X-Removed", "gone").SetHeader("Accept", "text/plain");
  client_->RemoveHeader("X-Removed");
  client_->SetSigner([](httpclient::Request& req) {
    req.header.Set("X-Signature", req.method + " " + req.url.substr(req.url.rfind('/')));
    return Error();
  });
  Opts opts{
      .Method = "POST",
      .Path = "/h",
      .Body = std::make_shared<io::StringReader>("data"),
      .ContentType = "text/csv",
      .ContentRange = "bytes 0-3/4",
      .ExtraHeaders = {{"accept", ""}, {"x-extra", "1"}, {"Content-Type", "overridden/by-extra"}},
      .Options = {std::make_shared<fs::RangeOption>(2, 5), std::make_shared<fs::HTTPOption>("X-Extra", "2"),
                  std::make_shared<fs::HTTPOption>()},
  };
  ASSERT_FALSE(Do(opts).first.err);
  Seen s = Last();
  EXPECT_EQ(s.header.Get("X-Client"), "wide");
  EXPECT_FALSE(s.header.Has("X-Removed"));
  // An empty ExtraHeaders value removes the client-wide header for this request.
  EXPECT_FALSE(s.header.Has("Accept"));
  EXPECT_EQ(s.header.Get("Content-Type"), "overridden/by-extra");
  EXPECT_EQ(s.header.Get("Content-Range"), "bytes 0-3/4");
  EXPECT_EQ(s.header.Get("Range"), "bytes=2-5");
  EXPECT_EQ(s.header.Get("X-Extra"), "2");
  EXPECT_EQ(s.header.Get("X-Signature"), "POST /h");
  EXPECT_EQ(s.body, "data");
  EXPECT_EQ(s.content_length, 4);

  client_->SetUserPass("user", "pässword");
  ASSERT_FALSE(Do({.Path = "/"}).first.err);
  EXPECT_EQ(Last().header.Get("Authorization"), "Basic dXNlcjpww6Rzc3dvcmQ=");
  // Per-request credentials replace the client-wide header.
  ASSERT_FALSE(Do({.Path = "/", .UserName = "Aladdin", .Password = "open sesame"}).first.err);
  EXPECT_EQ(Last().header.Get("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  client_->SetCookie({{"a", "1"}, {"b", "x y"}});
  client_->SetCookie({{"session", "abc\"d;"}, {"n", "1,2"}});
  ASSERT_FALSE(Do({.Path = "/"}).first.err);
  EXPECT_EQ(Last().header.Get("Cookie"), "session=abcd; n=\"1,2\"");
}

TEST_F(RestTest, Bodies) {
  struct Counting : io::ReadCloser {
    io::StringReader in{"streamed"};
    std::atomic<int> closes{0};
    io::IoResult Read(std::span<std::byte> p) override { return in.Read(p); }
    Error Close() override {
      ++closes;
      return Error();
    }
  };
  // A stream without a length goes chunked and is never closed by the call.
  auto stream = std::make_shared<Counting>();
  ASSERT_FALSE(Do({.Method = "PUT", .Path = "/s", .Body = stream}).first.err);
  EXPECT_EQ(Last().body, "streamed");
  EXPECT_EQ(Last().content_length, -1);
  EXPECT_EQ(stream->closes, 0);

  // "identity" forbids chunked sending.
  ASSERT_FALSE(Do({.Method = "PUT", .Path = "/i", .Body = std::make_shared<Counting>(), .TransferEncoding = {"identity"}})
                   .first.err);
  EXPECT_EQ(Last().body, "streamed");
  EXPECT_EQ(Last().content_length, 8);
  // "chunked" asks for it even with a length.
  int64_t len = 4;
  ASSERT_FALSE(Do({.Method = "PUT", .Path = "/c", .Body = std::make_shared<io::StringReader>("four"), .ContentLength = &len,
                   .TransferEncoding = {"chunked"}})
                   .first.err);
  EXPECT_EQ(Last().body, "four");
  EXPECT_EQ(Last().content_length, -1);

  // A present content length of 0 sends no body at all.
  int64_t zero = 0;
  ASSERT_FALSE(Do({.Method = "PUT", .Path = "/z", .Body = std::make_shared<io::StringReader>("dropped"), .ContentLength = &zero})
                   .first.err);
  EXPECT_EQ(Last().body, "");
  EXPECT_EQ(Last().content_length, 0);
  EXPECT_EQ(Last().header.Get("Content-Length"), "0");
}

TEST_F(RestTest, StatusHandling) {
  Reply([](const Seen& s, httpserver::ResponseWriter& w) {
    int code = std::stoi(s.target.substr(1));
    if (code == 302) w.header().Set("Location", "/200");
    w.WriteHeader(code);
    if (code != 204) w.WriteString("body of " + std::to_string(code)).Ignore();
  });
  std::vector<int> retry_codes = {429, 500, 503};
  struct Case {
    std::string path;
    bool ignore_status;
    std::string want_err;  // empty: none
  } cases[] = {
      {"/200", false, ""},
      {"/204", false, ""},
      {"/404", false, "HTTP error 404 (404 Not Found) returned body: \"body of 404\""},
      {"/429", false, "HTTP error 429 (429 Too Many Requests) returned body: \"body of 429\""},
      {"/503", false, "HTTP error 503 (503 Service Unavailable) returned body: \"body of 503\""},
      {"/503", true, ""},
      {"/302", false, ""},  // followed
  };
  for (const auto& c : cases) {
    Opts opts{.Path = c.path, .IgnoreStatus = c.ignore_status};
    CallResult r = client_->Call(Context(), &opts);
    EXPECT_EQ(r.err.Message(), c.want_err) << c.path;
    ASSERT_NE(r.resp, nullptr) << c.path;
    const int code = c.path == "/302" ? 200 : std::stoi(c.path.substr(1));
    EXPECT_EQ(r.StatusCode(), code);
    EXPECT_EQ(fserrors::ShouldRetryHTTP(r.StatusCode(), retry_codes), code == 429 || code == 503) << c.path;
  }

  // NoRedirect: the 302 goes to the error handler and comes back with its error.
  Opts no_redirect{.Path = "/302", .NoRedirect = true};
  CallResult r = client_->Call(Context(), &no_redirect);
  ASSERT_NE(r.resp, nullptr);
  EXPECT_EQ(r.resp->status_code, 302);
  EXPECT_EQ(r.err.Message(), "HTTP error 302 (302 Found) returned body: \"body of 302\"");
  no_redirect.IgnoreStatus = true;
  r = client_->Call(Context(), &no_redirect);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.resp->header.Get("Location"), "/200");

  // A handler error without a message, or no error at all, gets the numeric form.
  for (bool empty_message : {true, false}) {
    client_->SetErrorHandler([empty_message](httpclient::Response&) { return empty_message ? errors::New("") : Error(); });
    Opts opts{.Path = "/500"};
    EXPECT_EQ(client_->Call(Context(), &opts).err.Message(), "http error 500: 500 Internal Server Error");
  }
  // The handler's own error is returned as it is, with the unread response.
  client_->SetErrorHandler([](httpclient::Response& resp) { return Errorf("custom %d", resp.status_code); });
  Opts opts{.Path = "/404"};
  r = client_->Call(Context(), &opts);
  EXPECT_EQ(r.err.Message(), "custom 404");
  EXPECT_EQ(ReadBody(*r.resp).value_or(""), "body of 404");
}

TEST_F(RestTest, NoResponseClosesTheBody) {
  Reply([](const Seen&, httpserver::ResponseWriter& w) { w.WriteString("{\"name\":\"x\",\"size\":1}").Ignore(); });
  Opts opts{.Path = "/", .NoResponse = true};
  Item item{"unchanged", 7};
  CallResult r = client_->CallJSON(Context(), &opts, nullptr, &item);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(item.name, "unchanged");
  std::string buf(4, '\0');
  EXPECT_EQ(r.resp->body->Read(io::AsWritableBytes(buf)).err, httpclient::ErrBodyClosed());
}

// A ranged read gets the bytes it asked for from a server that ignores the range (the whole
// object in a 200), and a part that starts elsewhere is an error, not data.
TEST_F(RestTest, RangedReadsGetTheAskedBytes) {
  Reply([](const Seen&, httpserver::ResponseWriter& w) { w.WriteString("0123456789").Ignore(); });
  Opts opts{.Path = "/f"};
  opts.Options = {std::make_shared<fs::RangeOption>(3, 5)};
  // Downloads served to a POST (with an empty body) are fitted as well.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Opts m = opts.Copy();
    m.Method = method;
    auto [r, body] = Do(m);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Last().method, method);
    EXPECT_EQ(Last().header.Get("Range"), "bytes=3-5");
    EXPECT_EQ(body, "345");
    EXPECT_EQ(r.resp->status_code, 206);
  }
  Opts seek{.Path = "/f"};
  seek.Options = {std::make_shared<fs::SeekOption>(7)};
  EXPECT_EQ(Do(seek).second, "789");
  Reply([](const Seen&, httpserver::ResponseWriter& w) {
    w.header().Set("Content-Range", "bytes 0-2/10");
    w.WriteHeader(206);
    w.WriteString("012").Ignore();
  });
  auto [bad, ignored] = Do(opts);
  EXPECT_EQ(bad.err.Message(),
            "ranged read: Content-Range \"bytes 0-2/10\" does not match the requested range \"bytes=3-5\"");
}

TEST_F(RestTest, CallJSON) {
  Reply([](const Seen& s, httpserver::ResponseWriter& w) {
    if (s.target == "/bad") {
      w.WriteString("{\"name\": 5}").Ignore();
      return;
    }
    auto in = jsonw::Parse(s.body);
    std::string name = in.ok() && in->contains("name") ? (*in)["name"].get<std::string>() : "none";
    w.WriteString("{\"name\":\"got " + name + "\",\"size\":" + std::to_string(s.body.size()) + "}").Ignore();
  });
  Item req{"a<b", 3};
  Item res;
  Opts opts{.Method = "POST", .Path = "/j"};
  CallResult r = client_->CallJSON(Context(), &opts, &req, &res);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Last().header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Last().body, "{\"name\":\"a\\u003cb\",\"size\":3}");
  EXPECT_EQ(res.name, "got a<b");
  EXPECT_EQ(res.size, 28);

  // With a Body given, the body is sent and the encoded value is not.
  opts.Body = std::make_shared<io::StringReader>("raw");
  jsonw::Json any;
  r = client_->CallJSON(Context(), &opts, &req, &any);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Last().body, "raw");
  EXPECT_FALSE(Last().header.Has("Content-Type"));
  EXPECT_EQ(any["name"], "got none");

  // No result: the caller owns the open body.
  Opts get{.Path = "/j"};
  r = client_->CallJSON(Context(), &get, nullptr, nullptr);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ReadBody(*r.resp).value_or(""), "{\"name\":\"got none\",\"size\":0}");

  Opts bad{.Path = "/bad"};
  r = client_->CallJSON(Context(), &bad, nullptr, &res);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), StartsWith("json: "));
  EXPECT_NE(r.resp, nullptr);
  // A failed call decodes nothing.
  Reply([](const Seen&, httpserver::ResponseWriter& w) {
    w.WriteHeader(500);
    w.WriteString("{\"name\":\"error\"}").Ignore();
  });
  res.name = "kept";
  r = client_->CallJSON(Context(), &get, nullptr, &res);
  EXPECT_THAT(r.err.Message(), StartsWith("HTTP error 500"));
  EXPECT_EQ(res.name, "kept");
}

TEST_F(RestTest, CallXML) {
  Reply([](const Seen& s, httpserver::ResponseWriter& w) {
    if (s.target == "/bad") {
      w.WriteString("<Entry><Key>").Ignore();
      return;
    }
    w.WriteString("<?xml version=\"1.0\"?><Entry><Key>from server</Key><Size>" + std::to_string(s.body.size()) +
                  "</Size></Entry>")
        .Ignore();
  });
  Entry req{"k&1", 5};
  Entry res;
  Opts opts{.Method = "PUT", .Path = "/x"};
  CallResult r = client_->CallXML(Context(), &opts, &req, &res);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Last().header.Get("Content-Type"), "application/xml");
  EXPECT_EQ(Last().body, "<Entry><Key>k&amp;1</Key><Size>5</Size></Entry>");
  EXPECT_EQ(res.key, "from server");
  EXPECT_EQ(res.size, static_cast<long long>(Last().body.size()));

  pugi::xml_document doc;
  r = client_->CallXML(Context(), &opts, nullptr, &doc);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_STREQ(doc.child("Entry").child("Key").text().as_string(), "from server");

  Opts bad{.Path = "/bad"};
  r = client_->CallXML(Context(), &bad, nullptr, &res);
  EXPECT_THAT(r.err.Message(), StartsWith("XML syntax error: "));
}

// The parts of a multipart form: each part's header text and content.
std::vector<std::pair<std::string, std::string>> Parts(const std::string& content_type, const std::string& body) {
  const std::string boundary = "--" + content_type.substr(content_type.find("boundary=") + 9);
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = body.find(boundary);
  while (at != std::string::npos) {
    size_t start = at + boundary.size();
    if (body.compare(start, 2, "--") == 0) break;
    start += 2;  // CRLF
    size_t next = body.find("\r\n" + boundary, start);
    if (next == std::string::npos) break;
    std::string part = body.substr(start, next - start);
    size_t blank = part.find("\r\n\r\n");
    out.emplace_back(part.substr(0, blank), part.substr(blank + 4));
    at = next + 2;
  }
  return out;
}

TEST_F(RestTest, MultipartUploadThroughCallJSON) {
  Reply([](const Seen& s, httpserver::ResponseWriter& w) {
    w.WriteString("{\"name\":\"" + std::to_string(s.body.size()) + "\",\"size\":1}").Ignore();
  });
  const std::string data(100000, 'd');
  int64_t size = static_cast<int64_t>(data.size());
  Item meta{"meta", 1};
  Item res;
  Opts opts{.Method = "POST", .Path = "/upload", .Body = std::make_shared<io::StringReader>(data), .ContentLength = &size,
            .MultipartParams = Values{{"parent", {"123"}}}, .MultipartMetadataName = "attributes",
            .MultipartContentName = "file", .MultipartFileName = "a \"quoted\"\nname.txt"};
  CallResult r = client_->CallJSON(Context(), &opts, &meta, &res);
  ASSERT_FALSE(r.err) << r.err.Message();
  Seen s = Last();
  // The caller's length grew by the form's own size and is what was sent.
  EXPECT_GT(size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(s.content_length, size);
  EXPECT_EQ(static_cast<int64_t>(s.body.size()), size);
  EXPECT_EQ(res.name, std::to_string(size));
  // The caller's form values were changed in place.
  EXPECT_EQ((*opts.MultipartParams)["attributes"], std::vector<std::string>{"{\"name\":\"meta\",\"size\":1}"});

  const std::string ct = s.header.Get("Content-Type");
  ASSERT_THAT(ct, StartsWith("multipart/form-data; boundary="));
  auto parts = Parts(ct, s.body);
  ASSERT_EQ(parts.size(), 3u) << s.body.substr(0, 500);
  EXPECT_EQ(parts[0].first, "Content-Disposition: form-data; name=\"attributes\"");
  EXPECT_EQ(parts[0].second, "{\"name\":\"meta\",\"size\":1}");
  EXPECT_EQ(parts[1].first, "Content-Disposition: form-data; name=\"parent\"");
  EXPECT_EQ(parts[1].second, "123");
  EXPECT_EQ(parts[2].first,
            "Content-Disposition: form-data; name=\"file\"; filename=\"a %22quoted%22%0Aname.txt\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[2].second, data);
  EXPECT_TRUE(s.body.ends_with("--\r\n"));
}

TEST(MultipartUpload, FormsAndOverhead) {
  // Without a reader: only the field parts and the closing boundary, and the overhead is all.
  auto form = MultipartUpload(nullptr, {{"a", {"1", "2"}}}, "file", "f.txt");
  ASSERT_TRUE(form.ok());
  std::string all = io::ReadAll(*form->body).value_or("?");
  EXPECT_EQ(static_cast<int64_t>(all.size()), form->overhead);
  auto parts = Parts(form->content_type, all);
  ASSERT_EQ(parts.size(), 2u) << all;
  EXPECT_EQ(parts[0].second, "1");
  EXPECT_EQ(parts[1].second, "2");
  EXPECT_THAT(all, Not(HasSubstr("filename")));

  // No fields and an empty file: still a well-formed form.
  auto empty = MultipartUpload(std::make_shared<io::StringReader>(""), {}, "file", "f");
  ASSERT_TRUE(empty.ok());
  all = io::ReadAll(*empty->body).value_or("?");
  EXPECT_EQ(static_cast<int64_t>(all.size()), empty->overhead);
  parts = Parts(empty->content_type, all);
  ASSERT_EQ(parts.size(), 1u) << all;
  EXPECT_EQ(parts[0].second, "");

  // Two forms get different boundaries.
  EXPECT_NE(form->content_type, empty->content_type);
}

TEST(MultipartUpload, ReaderFailureReachesTheBody) {
  struct Failing : io::Reader {
    int calls = 0;
    io::IoResult Read(std::span<std::byte> p) override {
      if (calls++ == 0) {
        p[0] = std::byte{'x'};
        return {1, Error()};
      }
      return {0, errors::New("disk on fire")};
    }
  };
  auto form = MultipartUpload(std::make_shared<Failing>(), {}, "file", "f");
  ASSERT_TRUE(form.ok());
  Result<std::string> all = io::ReadAll(*form->body);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Message(), "failed to copy data: disk on fire");
}

TEST(MultipartUpload, ClosingTheBodyEndsTheWriter) {
  // A reader that never ends; closing the body must stop the writer task.
  struct Endless : io::Reader {
    io::IoResult Read(std::span<std::byte> p) override {
      std::fill(p.begin(), p.end(), std::byte{'y'});
      return {p.size(), Error()};
    }
  };
  auto in = std::make_shared<Endless>();
  std::weak_ptr<Endless> watch = in;
  auto form = MultipartUpload(std::move(in), {}, "file", "f");
  ASSERT_TRUE(form.ok());
  std::string buf(100, '\0');
  ASSERT_FALSE(form->body->Read(io::AsWritableBytes(buf)).err);
  ASSERT_FALSE(form->body->Close());
  // The task lets go of the reader once it has stopped.
  for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
}

TEST(ReadBody, ReadErrorWinsOverCloseError) {
  struct Body : io::ReadCloser {
    Error read_err;
    io::IoResult Read(std::span<std::byte>) override { return {0, read_err ? read_err : io::ErrEOF()}; }
    Error Close() override { return errors::New("close failed"); }
  };
  for (bool read_fails : {true, false}) {
    httpclient::Response resp;
    auto body = std::make_unique<Body>();
    if (read_fails) body->read_err = errors::New("read failed");
    resp.body = std::move(body);
    EXPECT_EQ(ReadBody(resp).error().Message(), read_fails ? "read failed" : "close failed");
  }
  httpclient::Response resp;
  resp.status_code = 400;
  resp.status = "400 Bad Request";
  auto body = std::make_unique<Body>();
  body->read_err = errors::New("reset");
  resp.body = std::move(body);
  EXPECT_EQ(DefaultErrorHandler(resp).Message(), "error reading error out of body: reset");
}


// The announced length only sizes the first buffer: a body longer or shorter than it is read
// whole, also when it comes a few bytes at a time.
TEST(ReadBody, BodyIsWholeWhateverLengthWasAnnounced) {
  struct Trickle : io::ReadCloser {
    std::string data;
    size_t at = 0;
    io::IoResult Read(std::span<std::byte> p) override {
      if (at == data.size()) return {0, io::ErrEOF()};
      const size_t n = std::min({p.size(), data.size() - at, size_t{7}});
      std::memcpy(p.data(), data.data() + at, n);
      at += n;
      return {n, Error()};
    }
    Error Close() override { return Error(); }
  };
  std::string big;
  for (int i = 0; i < 20000; i++) big += static_cast<char>('a' + i % 26);
  for (int64_t announced : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{100}, int64_t{19999}, int64_t{20000},
                            int64_t{20001}, int64_t{1} << 40}) {
    SCOPED_TRACE(announced);
    for (const std::string& text : {std::string(), std::string("{}"), big}) {
      httpclient::Response resp;
      resp.content_length = announced;
      auto body = std::make_unique<Trickle>();
      body->data = text;
      resp.body = std::move(body);
      Result<std::string> got = ReadBody(resp);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, text);
    }
  }
}

}  // namespace
}  // namespace zorvex::rest
