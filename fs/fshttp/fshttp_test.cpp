#include "fs/fshttp/fshttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp_internal.h"
#include "fs/log.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/test_util.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::fshttp {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::StartServer;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Url(const httpserver::Server& s, std::string_view path = "/") {
  return "http://" + s.addresses()[0] + std::string(path);
}

// Captures the log lines written while it lives, at the given threshold.
class LogCapture {
 public:
  explicit LogCapture(fs::LogLevel level = fs::LogLevelDebug) : saved_(fs::GetConfig()->LogLevel) {
    fs::EditConfig()->LogLevel = level;
    prev_ = fs::SetLogPrint([this](fs::LogLevel l, std::string_view text) {
      std::lock_guard g(mu_);
      lines_.emplace_back(l, std::string(text));
    });
  }
  ~LogCapture() {
    fs::SetLogPrint(prev_);
    fs::EditConfig()->LogLevel = saved_;
  }
  std::vector<std::pair<fs::LogLevel, std::string>> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::string Text() {
    std::string out;
    for (auto& [l, t] : Lines()) out += t + "\n";
    return out;
  }
  size_t Count(fs::LogLevel level, std::string_view needle) {
    size_t n = 0;
    for (auto& [l, t] : Lines()) n += (l == level && t.find(needle) != std::string::npos);
    return n;
  }

 private:
  fs::LogLevel saved_;
  fs::LogPrintFunc prev_;
  std::mutex mu_;
  std::vector<std::pair<fs::LogLevel, std::string>> lines_;
};

struct Reply {
  int status = 0;
  std::string body;
  http::Header header;
  Error err;
};

Reply Send(const Doer& d, httpclient::Request req) {
  Reply out;
  Result<httpclient::Response> r = d.Do(Context(), std::move(req));
  if (!r.ok()) {
    out.err = r.error();
    return out;
  }
  out.status = r->status_code;
  out.header = r->header;
  Result<std::string> body = io::ReadAll(*r->body);
  if (!body.ok()) out.err = body.error();
  out.body = body.value_or("");
  return out;
}

Reply Get(const Doer& d, const std::string& url, http::Header header = {}) {
  httpclient::Request req;
  req.url = url;
  req.header = std::move(header);
  return Send(d, std::move(req));
}

// A transport of its own over settings that outlive it.
struct Fixture {
  std::unique_ptr<fs::ConfigInfo> ci = std::make_unique<fs::ConfigInfo>(fs::NewConfig());
  std::shared_ptr<Transport> transport;
  std::unique_ptr<Client> client;
  Error Build() {
    auto t = Transport::Build(*ci);
    if (!t.ok()) return t.error();
    transport = *t;
    client = std::make_unique<Client>(transport, ci->Cookie);
    return Error();
  }
};

// Answers with the request's method, User-Agent, Authorization and body.
void Echo(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::string body = io::ReadAll(r.body()).value_or("?");
  w.header().Set("Content-Type", "text/plain");
  w.WriteString(r.method() + "|" + r.header().Get("User-Agent") + "|" + r.header().Get("Authorization") + "|" + body)
      .Ignore();
}

TEST(CleanAuths, HidesEveryAuthorisationValueOfTheHead) {
  AddSecretQueryKeys({"sig"});  // as the azureblob backend declares it for shared access signatures
  const std::string long_header = "X-Long: " + std::string(5000, 'a') + "\r\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: XXXX\nHost: h\r\n\r\n"},
      // A two-character value: its carriage return is overwritten too, only a line feed stops.
      {"Authorization: ab\r\nX: y\r\n", "Authorization: XXX\nX: y\r\n"},
      {"X-Auth-Token: secret-token\r\nAuthorization: Bearer t\r\n", "X-Auth-Token: XXXX\nAuthorization: XXXX\n"},
      {"Cookie: FedAuth=abc; rtFa=def\r\nSet-Cookie: s=1; path=/\r\n", "Cookie: XXXX\nSet-Cookie: XXXX\n"},
      // The object store's key (sign-in request) and tokens (sign-in answers).
      {"GET /auth/v1.0 HTTP/1.1\r\nX-Auth-Key: testing\r\nX-Auth-User: test:tester\r\n\r\n",
       "GET /auth/v1.0 HTTP/1.1\r\nX-Auth-Key: XXXX\nX-Auth-User: test:tester\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nX-Storage-Token: AUTH_tk0123\r\nX-Subject-Token: gAAAAB\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Storage-Token: XXXX\nX-Subject-Token: XXXX\n\r\n"},
      // Every occurrence, however far into the head.
      {"Authorization: one\r\nAuthorization: two\r\n", "Authorization: XXXX\nAuthorization: XXXX\n"},
      {long_header + "X-Auth-Token: secret\r\n\r\n", long_header + "X-Auth-Token: XXXX\n\r\n"},
      // No line feed after the value: the dump ends after the X.
      {"Authorization: Bearer abcdef", "Authorization: XXXX"},
      {"Authorization: ab", "Authorization: XX"},
      // Exact names at the start of a line only, and never in the body.
      {"authorization: secret\r\n", "authorization: secret\r\n"},
      {"Proxy-Authorization: other\r\n", "Proxy-Authorization: other\r\n"},
      {"PUT / HTTP/1.1\r\n\r\nAuthorization: body text\r\n", "PUT / HTTP/1.1\r\n\r\nAuthorization: body text\r\n"},
      // The signature and session token of a presigned URL, and a session token header.
      {"PUT /b/k?X-Amz-Date=1&X-Amz-Security-Token=tok&X-Amz-Signature=abc123 HTTP/1.1\r\nX-Amz-Security-Token: tok\r\n",
       "PUT /b/k?X-Amz-Date=1&X-Amz-Security-Token=XXXX&X-Amz-Signature=XXXX HTTP/1.1\r\nX-Amz-Security-Token: XXXX\n"},
      {"GET /x HTTP/1.1\r\n\r\nX-Amz-Signature=body", "GET /x HTTP/1.1\r\n\r\nX-Amz-Signature=body"},
      // A shared access signature's "sig", wherever it stands in the query, and only that key.
      {"GET /c/b?sv=2020&sig=a%2Bb%3D&se=1 HTTP/1.1\r\n", "GET /c/b?sv=2020&sig=XXXX&se=1 HTTP/1.1\r\n"},
      {"GET /c?sig=s1&comp=list&sig=s2 HTTP/1.1\r\n", "GET /c?sig=XXXX&comp=list&sig=XXXX HTTP/1.1\r\n"},
      {"GET /c?xsig=1&signal=2 HTTP/1.1\r\nsig=3\r\n", "GET /c?xsig=1&signal=2 HTTP/1.1\r\nsig=3\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::CleanAuths(c.in), c.want) << c.in.substr(0, 60);
}

// The query keys backends declare are masked like the presigned URL's: in the request line of a
// dump, in any URL, and only as whole keys after "?" or "&".
TEST(CleanAuths, MasksTheDeclaredQueryKeys) {
  AddSecretQueryKeys({"sig", "upload_id"});
  AddSecretQueryKeys({"sig"});  // declaring again changes nothing
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET /c/b?sv=2019-12-12&sig=abc%2Bdef&se=2030 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /c/b?sv=2019-12-12&sig=XXXX&se=2030 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"PUT /upload?upload_id=SESSION1 HTTP/1.1\r\n", "PUT /upload?upload_id=XXXX HTTP/1.1\r\n"},
      // A session's address handed out in an answer.
      {"HTTP/1.1 200 OK\r\nLocation: https://h/upload?uploadType=resumable&upload_id=SESSION2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nLocation: https://h/upload?uploadType=resumable&upload_id=XXXX\r\n\r\n"},
      // Not a key of its own: "signature", "xsig", a value that reads "sig=".
      {"GET /x?signature=1&xsig=2&a=sig=3 HTTP/1.1\r\n", "GET /x?signature=1&xsig=2&a=sig=3 HTTP/1.1\r\n"},
      // Only the request line, never a body.
      {"POST /x HTTP/1.1\r\n\r\n?sig=body", "POST /x HTTP/1.1\r\n\r\n?sig=body"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::CleanAuths(c.in), c.want) << c.in;
  EXPECT_EQ(MaskSecretQuery(R"(Get "https://h/c?sig=s1&sig=s2#f": refused)"),
            R"(Get "https://h/c?sig=XXXX&sig=XXXX#f": refused)");
  EXPECT_EQ(MaskSecretQuery("https://h/c?sig="), "https://h/c?sig=XXXX");
}

// A declared value (a session ID in a path or a body) is masked wherever it stands in a dump and
// in any URL; values too short to be credentials are not taken.
TEST(CleanAuths, MasksTheDeclaredValues) {
  AddSecretValue("0123456789abcdef");
  AddSecretValue("short");
  EXPECT_EQ(internal::CleanAuths("GET /api/folder/list.json/0123456789abcdef/0 HTTP/1.1\r\nHost: h\r\n\r\n"
                                 "{\"session_id\":\"0123456789abcdef\",\"short\":1}"),
            "GET /api/folder/list.json/XXXX/0 HTTP/1.1\r\nHost: h\r\n\r\n{\"session_id\":\"XXXX\",\"short\":1}");
  EXPECT_EQ(MaskSecretQuery(R"(Get "https://h/file.json/0123456789abcdef/7": refused)"),
            R"(Get "https://h/file.json/XXXX/7": refused)");
}

// A temporary link is a credential in a path: masked in the request line, in a body that hands it
// out (plain or with JSON's escaped slashes), in a Location and in an error; the marker itself and
// what follows the link's own element stay.
TEST(CleanAuths, MasksWhatFollowsTheDeclaredPathMarkers) {
  AddSecretPathMarker("/templink/");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET /templink/s3cr3tLINK?viewBox=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /templink/XXXX?viewBox=1 HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"id\":\"n1\",\"tempLink\":\"https://h/cdproxy/templink/s3cr3tLINK\"}",
       "HTTP/1.1 200 OK\r\n\r\n{\"id\":\"n1\",\"tempLink\":\"https://h/cdproxy/templink/XXXX\"}"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"tempLink\":\"https:\\/\\/h\\/templink\\/s3cr3tLINK\\/x\"}",
       "HTTP/1.1 200 OK\r\n\r\n{\"tempLink\":\"https:\\/\\/h\\/templink\\/XXXX\\/x\"}"},
      {"HTTP/1.1 302 Found\r\nLocation: https://h/templink/s3cr3tLINK\r\n\r\n",
       "HTTP/1.1 302 Found\r\nLocation: https://h/templink/XXXX\r\n\r\n"},
      // Nothing after the marker, and a name that only looks like it.
      {"GET /templink/ HTTP/1.1\r\n", "GET /templink/ HTTP/1.1\r\n"},
      {"GET /mytemplink/a HTTP/1.1\r\n", "GET /mytemplink/a HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::CleanAuths(c.in), c.want) << c.in;
  EXPECT_EQ(MaskSecretQuery(R"(Get "https://h/templink/s3cr3tLINK": refused)"), R"(Get "https://h/templink/XXXX": refused)");
}

// The error of a request whose URL carries a declared key names the URL without its value, and
// so does the dump of the failed exchange.
TEST(Transport, ErrorsOfRequestsMaskTheDeclaredQueryKeys) {
  AddSecretQueryKeys({"sig"});
  Fixture f;
  f.ci->Dump = fs::DumpFlags::DumpHeaders;
  ASSERT_FALSE(f.Build());
  auto srv = StartServer(Echo);
  std::string url = Url(*srv, "/c/b?sv=1&sig=TopSecretSig");
  srv.reset();
  LogCapture log;
  Reply r = Get(*f.client, url);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("sig=XXXX"));
  EXPECT_THAT(r.err.Message(), Not(HasSubstr("TopSecretSig")));
  EXPECT_THAT(log.Text(), HasSubstr("sig=XXXX"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("TopSecretSig")));
}

TEST(ParseHTTPDate, TheThreeForms) {
  const int64_t want = 784111777;  // 1994-11-06 08:49:37 UTC
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "Sun Nov 06 08:49:37 1994"}) {
    Result<Time> t = internal::ParseHTTPDate(s);
    ASSERT_TRUE(t.ok()) << s << ": " << t.error().Message();
    EXPECT_EQ(t->UnixSec(), want) << s;
  }
  EXPECT_EQ(internal::ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT")->UnixSec(), 0);
  for (const char* s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    Result<Time> t = internal::ParseHTTPDate(s);
    ASSERT_FALSE(t.ok()) << s;
    EXPECT_THAT(t.error().Message(), HasSubstr("as an HTTP date")) << s;
  }
}

TEST(Transport, CertificateSettingsAreCheckedWithTheirMessages) {
  namespace stdfs = std::filesystem;
  testutil::TempDir tmp("fshttp-certs");
  const stdfs::path dir = tmp.path();
  std::ofstream(dir / "empty.pem") << "no certificates here\n";
  const std::string empty = (dir / "empty.pem").string();
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    std::string cert, key, ca, want;
  } cases[] = {
      {empty, "", "", "Both --client-cert and --client-key must be set"},
      {"", empty, "", "Both --client-cert and --client-key must be set"},
      {missing, empty, "", "Failed to load --client-cert/--client-key pair: open " + missing + ": no such file or directory"},
      {"", "", missing, "Failed to read --ca-cert: open " + missing + ": no such file or directory"},
      {"", "", empty, "Failed to add certificates from --ca-cert"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ci->ClientCert = c.cert;
    f.ci->ClientKey = c.key;
    f.ci->CaCert = c.ca;
    Error err = f.Build();
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(TransportDeathTest, BadCertificateSettingsStopTheSharedTransport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static fs::ConfigInfo ci = fs::NewConfig();
        ci.ClientCert = "cert.pem";
        (void)NewTransport(ci);
      },
      ::testing::ExitedWithCode(1), "Both --client-cert and --client-key must be set");
}

TEST(Transport, SharedTransportIgnoresLaterSettings) {
  static fs::ConfigInfo first = fs::NewConfig();
  static fs::ConfigInfo second = fs::NewConfig();
  first.UserAgent = "first/1";
  second.UserAgent = "second/2";
  std::shared_ptr<Transport> a = NewTransport(first);
  std::shared_ptr<Transport> b = NewTransport(second);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->user_agent(), "first/1");
  second.Cookie = true;
  std::shared_ptr<Client> c = NewClient(second);
  EXPECT_EQ(c->transport(), a);
  EXPECT_TRUE(c->cookies());
}

TEST(Transport, UserAgentReplacesTheCallersAndFilterSeesEveryHop) {
  auto srv = StartServer([](httpserver::Request& r, httpserver::ResponseWriter& w) {
    if (r.path() == "/start") {
      w.header().Set("Location", "/end");
      w.WriteHeader(302);
      return;
    }
    w.WriteString(r.header().Get("User-Agent") + "|" + r.header().Get("X-Hop")).Ignore();
  });
  Fixture f;
  f.ci->UserAgent = "zorvex-test/9";
  ASSERT_FALSE(f.Build());
  std::vector<std::string> seen;
  f.transport->SetRequestFilter([&](httpclient::Request& req) {
    // The filter runs after the User-Agent is set.
    seen.push_back(req.url + " " + req.header.Get("User-Agent"));
    req.header.Set("X-Hop", std::to_string(seen.size()));
  });
  http::Header h;
  h.Set("User-Agent", "caller/1");
  Reply r = Get(*f.client, Url(*srv, "/start"), h);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.body, "zorvex-test/9|2");
  EXPECT_EQ(seen, (std::vector<std::string>{Url(*srv, "/start") + " zorvex-test/9", Url(*srv, "/end") + " zorvex-test/9"}));

  // RoundTrip is one exchange: the redirect itself comes back.
  httpclient::Request req;
  req.url = Url(*srv, "/start");
  Result<httpclient::Response> one = f.transport->RoundTrip(Context(), std::move(req));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->status_code, 302);
}

struct DumpCase {
  int64_t flags;
  bool auth_visible;
  bool request_body;
  bool response_body;
};

TEST(Transport, DumpsRequestsAndResponses) {
  auto srv = StartServer(Echo);
  const DumpCase cases[] = {
      {fs::DumpFlags::DumpHeaders, false, false, false},
      {fs::DumpFlags::DumpAuth, true, false, false},
      {fs::DumpFlags::DumpBodies, false, true, true},
      {fs::DumpFlags::DumpRequests, false, true, false},
      {fs::DumpFlags::DumpResponses, false, false, true},
      {fs::DumpFlags::DumpHeaders | fs::DumpFlags::DumpAuth, true, false, false},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(fs::DumpFlags(c.flags).String());
    Fixture f;
    f.ci->Dump = c.flags;
    ASSERT_FALSE(f.Build());
    LogCapture log;
    httpclient::Request req;
    req.method = "PUT";
    req.url = Url(*srv, "/up");
    req.header.Set("Authorization", "Basic c2VjcmV0LXBhc3N3b3Jk");
    req.body = std::make_unique<io::StringReader>("request-payload");
    req.content_length = 15;
    Reply r = Send(*f.client, std::move(req));
    ASSERT_FALSE(r.err) << r.err.Message();
    // The dump consumes neither body.
    EXPECT_EQ(r.body, "PUT|" + f.ci->UserAgent + "|Basic c2VjcmV0LXBhc3N3b3Jk|request-payload");

    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 8u) << log.Text();
    for (auto& [level, text] : lines) EXPECT_EQ(level, fs::LogLevelDebug);
    EXPECT_EQ(lines[0].second, std::string(60, '>'));
    EXPECT_THAT(lines[1].second, ::testing::MatchesRegex("HTTP REQUEST \\(req 0x[0-9a-f]+\\)"));
    EXPECT_EQ(lines[3].second, std::string(60, '>'));
    EXPECT_EQ(lines[4].second, std::string(60, '<'));
    EXPECT_EQ(lines[5].second, "HTTP RESPONSE" + lines[1].second.substr(12));
    EXPECT_EQ(lines[7].second, std::string(60, '<'));

    const std::string& dumped_req = lines[2].second;
    EXPECT_THAT(dumped_req, HasSubstr("PUT /up HTTP/1.1\r\n"));
    EXPECT_THAT(dumped_req, HasSubstr("User-Agent: " + f.ci->UserAgent + "\r\n"));
    if (c.auth_visible) {
      EXPECT_THAT(dumped_req, HasSubstr("Authorization: Basic c2VjcmV0LXBhc3N3b3Jk\r\n"));
    } else {
      EXPECT_THAT(dumped_req, HasSubstr("Authorization: XXXX\n"));
      EXPECT_THAT(dumped_req, Not(HasSubstr("c2VjcmV0")));
    }
    EXPECT_EQ(dumped_req.ends_with("request-payload"), c.request_body) << dumped_req;

    const std::string& dumped_resp = lines[6].second;
    EXPECT_THAT(dumped_resp, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(dumped_resp, HasSubstr("Content-Type: text/plain\r\n"));
    EXPECT_EQ(dumped_resp.ends_with("|request-payload"), c.response_body) << dumped_resp;
  }
}

TEST(Transport, DumpOfAFailedExchangeShowsTheError) {
  Fixture f;
  f.ci->Dump = fs::DumpFlags::DumpHeaders;
  ASSERT_FALSE(f.Build());
  // A port nobody listens on: take a free one and close it again.
  auto srv = StartServer(Echo);
  std::string url = Url(*srv);
  srv.reset();
  LogCapture log;
  Reply r = Get(*f.client, url);
  ASSERT_TRUE(r.err);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 8u) << log.Text();
  EXPECT_THAT(lines[6].second, ::testing::StartsWith("Error: "));
  EXPECT_THAT(lines[6].second, HasSubstr("connection refused"));
}

TEST(Transport, NoDumpWithoutDumpFlags) {
  auto srv = StartServer(Echo);
  Fixture f;
  f.ci->Dump = fs::DumpFlags::DumpFilters;  // not an HTTP dump
  ASSERT_FALSE(f.Build());
  LogCapture log;
  ASSERT_FALSE(Get(*f.client, Url(*srv)).err);
  EXPECT_EQ(log.Lines().size(), 0u) << log.Text();
}

// Serves with a "Date" header that is off by the given span from now.
std::unique_ptr<httpserver::Server> SkewedServer(Nanoseconds skew) {
  return StartServer([skew](httpserver::Request&, httpserver::ResponseWriter& w) {
    Time t = Time::Now().Add(skew).UTC();
    w.header().Set("Date", t.Format("%a, %d %b %Y %H:%M:%S GMT"));
    w.WriteString("ok").Ignore();
  });
}

TEST(Transport, WarnsOncePerHostAboutTheServersClock) {
  auto near = SkewedServer(-4min);
  auto far = SkewedServer(6min + 30s);
  Fixture f;
  ASSERT_FALSE(f.Build());
  LogCapture log(fs::LogLevelInfo);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(Get(*f.client, Url(*near)).err);
    ASSERT_FALSE(Get(*f.client, Url(*far)).err);
  }
  EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
  ASSERT_EQ(log.Count(fs::LogLevelNotice, "Time may be set wrong - time from \"" + far->addresses()[0] + "\" is -6m"), 1u)
      << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("different from this computer"));
}

TEST(Transport, UnparseableDateIsRetriedNextTime) {
  std::atomic<int> calls{0};
  auto srv = StartServer([&](httpserver::Request&, httpserver::ResponseWriter& w) {
    w.header().Set("Date", ++calls == 1 ? "not a date" : "Sun, 06 Nov 1994 08:49:37 GMT");
    w.WriteString("ok").Ignore();
  });
  Fixture f;
  ASSERT_FALSE(f.Build());
  LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Get(*f.client, Url(*srv)).err);
  const std::string host = srv->addresses()[0];
  EXPECT_EQ(log.Count(fs::LogLevelDebug, "Couldn't parse Date: from server " + host + ": \"not a date\": "), 1u)
      << log.Text();
  // The second answer is checked (and warned about); the third is not looked at.
  EXPECT_EQ(log.Count(fs::LogLevelNotice, "Time may be set wrong"), 1u) << log.Text();
}

TEST(Transport, TokenBucketSettings) {
  struct Case {
    double tps;
    int burst;
    std::string line;  // empty: no limiter
    int want_burst;
  } cases[] = {
      {0, 1, "", 0},
      {-1, 1, "", 0},
      {2, 0, "Starting HTTP transaction limiter: max 2 transactions/s with burst 1", 1},
      {0.5, 3, "Starting HTTP transaction limiter: max 0.5 transactions/s with burst 3", 3},
  };
  for (const auto& c : cases) {
    fs::ConfigInfo ci = fs::NewConfig();
    ci.TPSLimit = c.tps;
    ci.TPSLimitBurst = c.burst;
    LogCapture log(fs::LogLevelInfo);
    std::shared_ptr<rate::Limiter> l = NewHTTPTokenBucket(ci);
    if (c.line.empty()) {
      EXPECT_EQ(l, nullptr) << c.tps;
      EXPECT_EQ(log.Lines().size(), 0u);
      continue;
    }
    ASSERT_NE(l, nullptr) << c.tps;
    EXPECT_EQ(l->limit(), c.tps);
    EXPECT_EQ(l->burst(), c.want_burst);
    EXPECT_EQ(log.Count(fs::LogLevelInfo, c.line), 1u) << log.Text();
  }
}

TEST(Transport, TokenBucketSpacesRequests) {
  auto srv = StartServer(Echo);
  Fixture f;
  ASSERT_FALSE(f.Build());
  auto previous = internal::SetTokenBucket(std::make_shared<rate::Limiter>(20, 1));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Get(*f.client, Url(*srv)).err);
  auto took = std::chrono::steady_clock::now() - start;
  // The first goes at once, each of the other four waits 50 ms.
  EXPECT_GE(took, 190ms);

  // A wait that fails is logged and the request goes ahead.
  internal::SetTokenBucket(std::make_shared<rate::Limiter>(0.001, 1));
  LogCapture log(fs::LogLevelError);
  ASSERT_FALSE(Get(*f.client, Url(*srv)).err);
  auto [ctx, cancel] = WithTimeout(Context(), 2s);
  httpclient::Request req;
  req.url = Url(*srv);
  Result<httpclient::Response> r = f.client->Do(ctx, std::move(req));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  cancel();
  EXPECT_EQ(log.Count(fs::LogLevelError, "HTTP token bucket error: rate: Wait(n=1) would exceed context deadline"), 1u)
      << log.Text();
  internal::SetTokenBucket(previous);
}

TEST(Transport, CookiesOnlyForClientsThatAskForThem) {
  auto srv = StartServer([](httpserver::Request& r, httpserver::ResponseWriter& w) {
    if (r.path() == "/set") w.header().Set("Set-Cookie", "session=abc; Path=/");
    w.WriteString(r.header().Get("Cookie")).Ignore();
  });
  Fixture f;
  ASSERT_FALSE(f.Build());
  Client with(f.transport, true), without(f.transport, false);
  ASSERT_FALSE(Get(without, Url(*srv, "/set")).err);
  EXPECT_EQ(Get(without, Url(*srv, "/get")).body, "");
  ASSERT_FALSE(Get(with, Url(*srv, "/set")).err);
  EXPECT_EQ(Get(with, Url(*srv, "/get")).body, "session=abc");
  EXPECT_EQ(Get(without, Url(*srv, "/get")).body, "");
}

TEST(Transport, TimeoutChangesReachNewConnections) {
  auto srv = StartServer([](httpserver::Request&, httpserver::ResponseWriter& w) {
    std::this_thread::sleep_for(300ms);
    w.WriteString("late").Ignore();
  });
  Fixture f;
  f.ci->Timeout = 10s;
  ASSERT_FALSE(f.Build());
  EXPECT_EQ(Get(*f.client, Url(*srv)).body, "late");
  f.ci->Timeout = 100ms;
  Reply r = Get(*f.client, Url(*srv));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(fserrors::Cause(r.err).retriable) << r.err.Message();
  EXPECT_THAT(r.err.Message(), HasSubstr("timeout"));
  // 0 means no limit.
  f.ci->Timeout = 0s;
  EXPECT_EQ(Get(*f.client, Url(*srv)).body, "late");
}

TEST(Transport, BindAddressIsTheLocalAddress) {
  auto srv = StartServer([](httpserver::Request& r, httpserver::ResponseWriter& w) {
    w.WriteString(r.remote_addr().substr(0, r.remote_addr().rfind(':'))).Ignore();
  });
  Fixture f;
  f.ci->BindAddr = {127, 0, 0, 2};
  ASSERT_FALSE(f.Build());
  EXPECT_EQ(Get(*f.client, Url(*srv)).body, "127.0.0.2");
}

// Certificates made once with the openssl command line: a server certificate for 127.0.0.1, and a
// CA with a client certificate it issued.
class TransportTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir("fshttp-tls");
    dir_ = new std::filesystem::path(tmp_->path());
    std::ofstream(*dir_ / "client.ext") << "extendedKeyUsage=clientAuth\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    const std::string d = dir_->string();
    const std::string cmds[] = {
        "openssl req -x509" + ec + " -keyout " + d + "/server.key -out " + d +
            "/server.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1",
        "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -subj /CN=Test-CA",
        "openssl req" + ec + " -keyout " + d + "/client.key -out " + d + "/client.csr -subj /CN=client",
        "openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/client.pem -days 2 -extfile " + d + "/client.ext",
    };
    for (const auto& c : cmds) ASSERT_EQ(std::system((c + " >/dev/null 2>&1").c_str()), 0) << c;
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
  }
  static std::string File(const char* name) { return (*dir_ / name).string(); }
  static testutil::TempDir* tmp_;
  static std::filesystem::path* dir_;
};
testutil::TempDir* TransportTls::tmp_ = nullptr;
std::filesystem::path* TransportTls::dir_ = nullptr;

TEST_F(TransportTls, CertificateOptions) {
  auto srv = StartServer(
      [](httpserver::Request& r, httpserver::ResponseWriter& w) {
        w.WriteString(r.tls() && r.tls()->peer ? r.tls()->peer->subject : "anonymous").Ignore();
      },
      [](httpserver::Options& o) {
        o.cert_file = File("server.pem");
        o.key_file = File("server.key");
      });
  auto mtls = StartServer([](httpserver::Request& r, httpserver::ResponseWriter& w) {
        w.WriteString(r.tls()->peer->subject).Ignore();
      },
      [](httpserver::Options& o) {
        o.cert_file = File("server.pem");
        o.key_file = File("server.key");
        o.client_ca_file = File("ca.pem");
      });
  const std::string url = "https://" + srv->addresses()[0] + "/";
  const std::string mtls_url = "https://" + mtls->addresses()[0] + "/";
  struct Case {
    const char* name;
    std::function<void(fs::ConfigInfo&)> set;
    std::string url;
    std::string want;  // empty: the request fails
  } cases[] = {
      {"system roots", [](fs::ConfigInfo&) {}, url, ""},
      {"ca-cert", [](fs::ConfigInfo& c) { c.CaCert = File("server.pem"); }, url, "anonymous"},
      {"no-check-certificate", [](fs::ConfigInfo& c) { c.InsecureSkipVerify = true; }, url, "anonymous"},
      {"without a client certificate", [](fs::ConfigInfo& c) { c.CaCert = File("server.pem"); }, mtls_url, ""},
      {"client certificate",
       [](fs::ConfigInfo& c) {
         c.CaCert = File("server.pem");
         c.ClientCert = File("client.pem");
         c.ClientKey = File("client.key");
       },
       mtls_url, "CN=client"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.set(*f.ci);
    ASSERT_FALSE(f.Build()) << c.name;
    Reply r = Get(*f.client, c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(r.err) << c.name;
    } else {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorvex::fshttp
