// Unit tests of the library's pieces that need no server: wire helpers, errors, metadata,
// environment, the identity schemes' request bodies and choices, the timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {
namespace {

using ::testing::HasSubstr;
using internal::v2Auth;
using internal::v3Auth;

// The response owns its body, a reader over the given text whose Close does nothing. The status is
// the full text with the number in front, such as "404 Not Found", and is independent of code, so
// a caller has to pass a matching pair.
httpclient::Response FakeResponse(int code, std::string status, std::string body, http::Header h = {}) {
  httpclient::Response r;
  r.status_code = code;
  r.status = std::move(status);
  r.header = std::move(h);
  r.body = std::make_unique<io::NopCloser>(std::make_unique<io::StringReader>(std::move(body)));
  return r;
}

// A status of 0 marks the errors that stand for no HTTP answer. The three maps translate a status
// into one of the fixed values, and the same 404 means a container in one map and an object in
// another.
TEST(SwiftErrors, FixedValuesAndMaps) {
  struct Case {
    zorvex::Error err;
    int status;
    const char* text;
  } cases[] = {
      {ErrNotModified(), 304, "Not Modified"},
      {ErrBadRequest(), 400, "Bad Request"},
      {ErrAuthorizationFailed(), 401, "Authorization Failed"},
      {ErrContainerNotFound(), 404, "Container Not Found"},
      {ErrContainerNotEmpty(), 409, "Container Not Empty"},
      {ErrObjectNotFound(), 404, "Object Not Found"},
      {ErrObjectCorrupted(), 422, "Object Corrupted"},
      {ErrTimeout(), 408, "Timeout when reading or writing data"},
      {ErrForbidden(), 403, "Operation forbidden"},
      {ErrTooLargeObject(), 413, "Too Large Object"},
      {ErrRateLimit(), 498, "Rate Limit"},
      {ErrTooManyRequests(), 429, "TooManyRequests"},
      {ErrNotLargeObject(), 0, "Not a large object"},
      {ErrSLONotSupported(), 0, "SLO not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(StatusOf(c.err), c.status) << c.text;
  }
  // Compared by identity: a new error with the same contents is another error.
  EXPECT_EQ(ErrObjectNotFound(), ErrObjectNotFound());
  // Code that compares with a fixed value must return that very value; building an equal one from
  // the same status and text does not match.
  EXPECT_FALSE(newError(404, "Object Not Found") == ErrObjectNotFound());
  EXPECT_FALSE(ErrContainerNotFound() == ErrObjectNotFound());
  EXPECT_EQ(authErrors().size(), 3u);
  EXPECT_EQ(containerErrors().at(404), ErrContainerNotFound());
  EXPECT_EQ(objectErrors().at(404), ErrObjectNotFound());
  EXPECT_EQ(objectErrors().size(), 8u);
  // A 401 has no entry in the container map, so it is not turned into a fixed value there.
  EXPECT_FALSE(containerErrors().contains(401));
}

TEST(SwiftWire, PathAndQueryEscaping) {
  EXPECT_EQ(internal::urlPathEscape("/v1/AUTH_x/photos/2019/a b?.jpg"), "/v1/AUTH_x/photos/2019/a%20b%3F.jpg");
  // The input is taken as raw text: a percent sign is itself escaped, and a letter outside ASCII
  // is escaped byte by byte in UTF-8. Escaping a path twice would therefore change it.
  EXPECT_EQ(internal::urlPathEscape("a@b$&+,/:;=~-_.%#\xc3\xa9"), "a@b$&+,/:;=~-_.%25%23%C3%A9");
  EXPECT_EQ(internal::encodeQuery({{"prefix", {"a b"}}, {"format", {"json"}}}), "format=json&prefix=a+b");
  ObjectsOpts o;
  o.Delimiter = '/';
  o.Limit = 5;
  // A slash is escaped in a query value, though it is left alone in a path.
  EXPECT_EQ(internal::encodeQuery(o.parse().first), "delimiter=%2F&limit=5");
  o = {};
  // The delimiter is a single code point, not a byte, so this one character becomes the two UTF-8
  // bytes C3 A9.
  o.Delimiter = U'é';
  EXPECT_EQ(internal::encodeQuery(o.parse().first), "delimiter=%C3%A9");
  // Options left at their defaults add nothing to the query.
  EXPECT_TRUE(ObjectsOpts{}.parse().first.empty());
}

// Works on the status text alone. A 2xx gives no error, a status in the map gives the fixed value,
// and another number gives a new error with that number and the rest of the text. Text without a
// leading number becomes the message as a whole, with status 0.
TEST(SwiftWire, ParseResponseStatus) {
  EXPECT_FALSE(internal::parseResponseStatus("200 OK", objectErrors()));
  EXPECT_FALSE(internal::parseResponseStatus("201 Created", objectErrors()));
  EXPECT_EQ(internal::parseResponseStatus("400 Bad Request", objectErrors()), ErrBadRequest());
  zorvex::Error bad = internal::parseResponseStatus("Bad", objectErrors());
  EXPECT_EQ(StatusOf(bad), 0);
  EXPECT_EQ(bad.Message(), "Bad");
  zorvex::Error odd = internal::parseResponseStatus("599 Odd", objectErrors());
  EXPECT_EQ(StatusOf(odd), 599);
  EXPECT_EQ(odd.Message(), "Odd");
  EXPECT_EQ(internal::parseResponseStatus("", objectErrors()).Message(), "");
}

// With a map, a known status becomes its fixed error. Without one, or with a status that the map
// lacks such as 503, the error is built from the code and the status text, so the number appears
// twice in the message.
TEST(SwiftWire, ParseHeadersMapsOrNames) {
  httpclient::Response r = FakeResponse(404, "404 Not Found", "gone");
  EXPECT_EQ(internal::parseHeaders(r, &objectErrors()), ErrObjectNotFound());
  r = FakeResponse(404, "404 Not Found", "gone");
  zorvex::Error e = internal::parseHeaders(r, nullptr);
  EXPECT_EQ(e.Message(), "HTTP Error: 404: 404 Not Found");
  EXPECT_EQ(StatusOf(e), 404);
  r = FakeResponse(503, "503 Service Unavailable", "");
  EXPECT_EQ(internal::parseHeaders(r, &objectErrors()).Message(), "HTTP Error: 503: 503 Service Unavailable");
  r = FakeResponse(204, "204 No Content", "");
  EXPECT_FALSE(internal::parseHeaders(r, &objectErrors()));
}

// A final newline ends the last line and does not add an empty one, but empty lines in between are
// kept, and a CR before the newline is removed. The line of 5000 characters checks that a long
// line comes back in one piece.
TEST(SwiftWire, ReadLines) {
  const std::string long_line(5000, 'x');
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {long_line + "\nz", {long_line, "z"}},
  };
  for (const Case& c : cases) {
    httpclient::Response r = FakeResponse(200, "200 OK", c.body);
    Listing<std::string> l = internal::readLines(r);
    EXPECT_FALSE(l.err);
    // Cuts the text shown on a failure, as one body is over 5000 characters long.
    EXPECT_EQ(l.items, c.want) << c.body.substr(0, 20);
  }
}

// The value ends at its closing brace and what follows is ignored. The bracket inside the string
// checks that quoted text does not count towards the nesting.
TEST(SwiftWire, ReadJsonStopsAfterOneValue) {
  httpclient::Response r = FakeResponse(200, "200 OK", "  {\"a\": [1, \"]\"]} trailing");
  jsonw::Json j;
  ASSERT_FALSE(internal::readJson(r, j));
  EXPECT_EQ(j["a"][1], "]");
  // A body that breaks off inside the value is an error, not an empty result.
  r = FakeResponse(200, "200 OK", "{\"a\": ");
  EXPECT_TRUE(internal::readJson(r, j));
}

// The whole value has to be a number, so "1x" is refused and not read as 1. An absent header is
// treated as an empty value and fails as well, so a caller cannot mistake it for zero.
TEST(SwiftWire, GetInt64FromHeader) {
  http::Header h;
  h.Set("X-Container-Bytes-Used", "12");
  h.Set("X-Bad", "1x");
  httpclient::Response r = FakeResponse(200, "200 OK", "", h);
  EXPECT_EQ(getInt64FromHeader(r, "X-Container-Bytes-Used").value(), 12);
  Result<int64_t> bad = getInt64FromHeader(r, "X-Bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Bad Header 'X-Bad': '1x': strconv.ParseInt: parsing \"1x\": invalid syntax");
  // The status is 0 because the fault lies in a header, while the response itself was a 200.
  EXPECT_EQ(StatusOf(bad.error()), 0);
  EXPECT_THAT(getInt64FromHeader(r, "X-Missing").error().Message(), HasSubstr("Bad Header 'X-Missing': '': "));
}

// Reading metadata picks the headers with the given prefix, strips it and lowers the case of the
// rest; writing adds the prefix and capitalises each part, so "a-b" becomes "A-B". Headers with
// other prefixes are left out.
TEST(SwiftMetadata, HeadersAndBack) {
  Headers h{{"X-Object-Meta-Mtime", "1.5"}, {"X-Object-Meta-Color", "red"}, {"Content-Type", "text/plain"},
            {"X-Container-Meta-Other", "x"}};
  Metadata m = h.ObjectMetadata();
  EXPECT_EQ(m, (Metadata{{"mtime", "1.5"}, {"color", "red"}}));
  // The prefix is matched without regard to case.
  EXPECT_EQ(h.Metadata("x-container-meta-"), (Metadata{{"other", "x"}}));
  EXPECT_EQ(Metadata({{"mtime", "1.5"}}).ObjectHeaders(), (Headers{{"X-Object-Meta-Mtime", "1.5"}}));
  EXPECT_EQ(Metadata({{"a-b", "1"}}).AccountHeaders(), (Headers{{"X-Account-Meta-A-B", "1"}}));
  Result<Time> t = m.GetModTime();
  ASSERT_TRUE(t.ok());
  // The time is kept as seconds with a decimal fraction: "1.5" is 1500000000 ns.
  EXPECT_EQ(t->UnixNanos(), 1500000000);
  EXPECT_FALSE(Metadata{}.GetModTime().ok());
  Metadata set;
  set.SetModTime(Time::Unix(12, 345));
  // The nanoseconds are padded to nine digits; without the padding, 345 ns would read as .345 s.
  EXPECT_EQ(set["mtime"], "12.000000345");
  // The presence of the manifest header is enough to make it a dynamic large object, even with an
  // empty value.
  EXPECT_TRUE((Headers{{"X-Object-Manifest", ""}}).IsLargeObjectDLO());
  EXPECT_TRUE((Headers{{"X-Static-Large-Object", "True"}}).IsLargeObject());
  EXPECT_FALSE(Headers{}.IsLargeObject());
}

// Listings give times without a zone, and they are read as UTC. The format is strict: a zone
// suffix, a month of one digit, a space for the T, month 13 and 30 February are all refused.
TEST(SwiftListing, LastModifiedText) {
  Result<Time> t = internal::parseListingTime("2019-03-04T05:06:07");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->UTC().RFC3339(), "2019-03-04T05:06:07Z");
  for (const char* bad : {"2019-03-04T05:06:07Z", "2019-3-04T05:06:07", "2019-03-04 05:06:07", "2019-13-04T05:06:07",
                          "2019-02-30T05:06:07", ""}) {
    EXPECT_FALSE(internal::parseListingTime(bad).ok()) << bad;
  }
  // The date header names the same instant as the listing text above, so the two parsers can be
  // compared. The older form with the full weekday and a two-digit year is refused.
  EXPECT_EQ(internal::parseHTTPDate("Mon, 04 Mar 2019 05:06:07 GMT")->UnixSec(), t->UnixSec());
  EXPECT_FALSE(internal::parseHTTPDate("Monday, 04-Mar-19 05:06:07 GMT").ok());
}

// One bad field does not cost the caller the listing: the three entries come back, the one with
// the wrong type among them, and the error is set beside them. A caller has to look at err and not
// judge by the number of items.
TEST(SwiftListing, DecodeRecordsKeepsEarlierEntriesOnATypeError) {
  jsonw::Json doc = jsonw::Parse(R"([{"name":"a","bytes":3,"hash":"h","last_modified":"x","content_type":"t"},
                                     {"subdir":"photos/2019/"}, {"name":"b","bytes":"many"}])")
                        .value();
  Listing<Object> l = internal::decodeObjects(doc);
  ASSERT_EQ(l.items.size(), 3u);
  EXPECT_EQ(l.items[0].Bytes, 3);
  EXPECT_EQ(l.items[1].SubDir, "photos/2019/");
  EXPECT_TRUE(l.err);
}

// A zero expiry means that none is known, and such a token counts as fresh. Otherwise at least 60
// s must remain: exactly 60 s is still fresh and 59.9 s is not.
TEST(SwiftConnection, TokenGoesStale60SecondsBeforeExpiry) {
  const Time now = Time::Unix(1000000);
  EXPECT_TRUE(internal::tokenFresh(Time(), now));
  EXPECT_TRUE(internal::tokenFresh(now.Add(std::chrono::seconds(60)), now));
  EXPECT_FALSE(internal::tokenFresh(now.Add(std::chrono::milliseconds(59900)), now));
  EXPECT_FALSE(internal::tokenFresh(now.Add(std::chrono::seconds(-1)), now));
}

// Sets and restores environment variables.
class Env {
 public:
  // The old value is saved on the first change of a name only, so setting it twice still restores
  // what was there before the test. It is copied into a string because the pointer from getenv may
  // not survive a later setenv.
  void Set(const char* k, const char* v) {
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k);
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(k, v, 1);
  }
  // Runs at the end of the scope, also when a failed ASSERT leaves the test early. A variable that
  // was not set before is removed again, not left empty.
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  // An empty optional means that the variable did not exist, which differs from a variable with an
  // empty value.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Where two variables feed one field, the first wins: OS_PASSWORD over ST_KEY, and OS_TENANT_NAME
// over OS_PROJECT_NAME. A field already set in code keeps its value, as UserName does here.
TEST(SwiftConnection, ApplyEnvironmentPrecedence) {
  Env env;
  env.Set("OS_PASSWORD", "os-pass");
  env.Set("ST_KEY", "st-key");
  env.Set("OS_TENANT_NAME", "tenant");
  env.Set("OS_PROJECT_NAME", "project");
  env.Set("OS_USERNAME", "env-user");
  env.Set("VELBRIN_RETRIES", "7");
  env.Set("VELBRIN_TIMEOUT", "1m30s");
  env.Set("VELBRIN_INTERNAL", "True");
  env.Set("ST_AUTH_VERSION", "2");
  env.Set("OS_REGION_NAME", "");
  ConnectionOptions o;
  o.UserName = "code-user";
  o.Region = "kept";
  ASSERT_FALSE(o.ApplyEnvironment());
  EXPECT_EQ(o.ApiKey, "os-pass");
  EXPECT_EQ(o.Tenant, "tenant");
  EXPECT_EQ(o.UserName, "code-user");
  EXPECT_EQ(o.Region, "kept");
  EXPECT_EQ(o.Retries, 7);
  // Durations are written with units, and 1m30s is 90 seconds.
  EXPECT_EQ(o.Timeout, std::chrono::seconds(90));
  EXPECT_TRUE(o.Internal);
  EXPECT_EQ(o.AuthVersion, 2);
  // What the environment filled is what the connection is made with.
  Connection c(std::move(o));
  EXPECT_EQ(c.Options().Retries, 7);
  // The environment left this field alone; the default is there once the Connection has been made.
  EXPECT_EQ(c.Options().ConnectTimeout, std::chrono::seconds(10));  // a default
}

// The variables are read in a fixed order that does not depend on the order of setting. The auth
// URL comes before each of the three bad ones and the tenant after them, so the first is filled
// and the second stays empty.
TEST(SwiftConnection, ApplyEnvironmentStopsAtTheFirstBadValue) {
  struct Case {
    const char* var;
    const char* value;
    const char* cause;
  } cases[] = {
      {"VELBRIN_INTERNAL", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"VELBRIN_RETRIES", "3x", "strconv.Atoi: parsing \"3x\": invalid syntax"},
      {"VELBRIN_CONNECT_TIMEOUT", "10", "time: missing unit in duration \"10\""},
  };
  for (const Case& k : cases) {
    // Made anew in each round, so that the bad value of one case is gone before the next begins.
    Env env;
    env.Set("OS_AUTH_URL", "http://before/v1.0");
    env.Set(k.var, k.value);
    env.Set("OS_TENANT_NAME", "after");
    ConnectionOptions o;
    zorvex::Error err = o.ApplyEnvironment();
    ASSERT_TRUE(err) << k.var;
    EXPECT_THAT(err.Message(), HasSubstr(std::string("failed to read env var \"") + k.var + "\": ")) << k.var;
    // Compares the first twelve characters of the cause, for instance "strconv.Atoi", which is
    // enough to tell which parser refused the value.
    EXPECT_THAT(err.Message(), HasSubstr(std::string(k.cause).substr(0, 12))) << err.Message();
    EXPECT_EQ(o.AuthUrl, "http://before/v1.0");
    EXPECT_EQ(o.Tenant, "");
  }
}

// Version 0 means that the URL decides, and v3 is looked for before v2, so "/v3/v2.0" gives v3. An
// explicit version wins over the URL, as in the last case. Both kinds of failure carry status 500.
TEST(SwiftAuth, VersionFromTheUrl) {
  struct Case {
    int version;
    const char* url;
    const char* want;  // the scheme's type, or the error
  } cases[] = {
      {0, "https://id.example/v2.0", "v2"},
      {0, "https://id.example/v3/v2.0", "v3"},
      {0, "https://id.example/auth/v1.0", "v1"},
      {0, "https://id.example/auth", "Can't find AuthVersion in AuthUrl - set explicitly"},
      {4, "https://id.example/v3", "Auth Version 4 not supported"},
      {1, "https://id.example/v3", "v1"},
  };
  for (const Case& k : cases) {
    ConnectionOptions o;
    o.AuthVersion = k.version;
    o.AuthUrl = k.url;
    Result<std::shared_ptr<Authenticator>> a = newAuth(o);
    // Stays empty if the result is none of the three types, so that the comparison below fails.
    std::string got;
    if (!a.ok()) {
      got = a.error().Message();
      EXPECT_EQ(StatusOf(a.error()), 500);
    } else if (dynamic_cast<internal::v1Auth*>(a->get())) {
      got = "v1";
    } else if (dynamic_cast<v2Auth*>(a->get())) {
      got = "v2";
    } else if (dynamic_cast<v3Auth*>(a->get())) {
      got = "v3";
    }
    EXPECT_EQ(got, k.want) << k.url;
  }
}

// Builds a real request, and for the v2 scheme that changes the scheme's state, so calling this
// twice is not the same as calling it once. A failure comes back as text, which lets a table hold
// bodies and errors in one column.
std::string BodyOf(Authenticator& a, Connection& c) {
  Result<std::optional<httpclient::Request>> req = a.Request(Context::Background(), c);
  if (!req.ok()) return "error: " + req.error().Message();
  return internal::RequestBody(**req).value();
}

// The scheme has two forms for the credentials and changes to the other with each request until an
// answer is accepted. From then on it stays with the form that worked.
TEST(SwiftAuth, V2FormFlipsUntilOneIsAccepted) {
  ConnectionOptions o;
  o.AuthUrl = "https://id.example/v2.0";
  o.UserName = "u";
  // The length of the key picks the form tried first: with 40 characters it is the API key form,
  // and with the 31 used further down it is the password form.
  o.ApiKey = std::string(40, 'k');
  Connection c(std::move(o));
  auto a = std::dynamic_pointer_cast<v2Auth>(newAuth(c.Options()).value());
  ASSERT_TRUE(a);
  const std::string key_form = R"({"auth":{"RAX-KSKEY:apiKeyCredentials":{"username":"u","apiKey":")" +
                               c.Options().ApiKey + R"("}}})";
  const std::string password_form = R"({"auth":{"passwordCredentials":{"username":"u","password":")" +
                                    c.Options().ApiKey + R"("}}})";
  EXPECT_EQ(BodyOf(*a, c), key_form);
  EXPECT_EQ(BodyOf(*a, c), password_form);
  httpclient::Response ok = FakeResponse(200, "200 OK", R"({"access":{"token":{"id":"t"}}})");
  // The password form was sent last, so this answer settles on it, and the next two bodies are
  // alike.
  ASSERT_FALSE(a->Response(Context::Background(), ok));
  EXPECT_EQ(BodyOf(*a, c), password_form);
  EXPECT_EQ(BodyOf(*a, c), password_form);

  ConnectionOptions shorter_opt;
  shorter_opt.AuthUrl = "https://id.example/v2.0/";
  shorter_opt.ApiKey = std::string(31, 'k');
  shorter_opt.Tenant = "t";
  Connection shorter(std::move(shorter_opt));
  auto b = newAuth(shorter.Options()).value();
  Result<std::optional<httpclient::Request>> req = b->Request(Context::Background(), shorter);
  // The slash at the end of the auth URL is not doubled when "tokens" is added.
  EXPECT_EQ((*req)->url, "https://id.example/v2.0/tokens");
  EXPECT_TRUE((*req)->secret);
  EXPECT_EQ(internal::RequestBody(**req).value(),
            R"({"auth":{"passwordCredentials":{"username":"","password":"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},"tenantName":"t"}})");
}

// The options that are filled decide the method: a key alone is a token, a user makes it a
// password, and an application credential comes before both. Empty fields are left out of the
// body, and a trust takes the place of the project as scope.
TEST(SwiftAuth, V3RequestBodies) {
  struct Case {
    const char* name;
    std::function<void(ConnectionOptions&)> set;
    const char* want;  // JSON, or "error: ..."
  } cases[] = {
      {"token only", [](ConnectionOptions& c) { c.ApiKey = "tok"; },
       R"({"auth":{"identity":{"methods":["token"],"token":{"id":"tok"}}}})"},
      {"token with trust", [](ConnectionOptions& c) { c.ApiKey = "tok"; c.TrustId = "tr"; c.TenantId = "tid"; },
       R"({"auth":{"identity":{"methods":["token"],"token":{"id":"tok"}},"scope":{"OS-TRUST:trust":{"id":"tr"}}}})"},
      {"password, tenant, no domains",
       [](ConnectionOptions& c) { c.UserName = "u"; c.ApiKey = "p"; c.Tenant = "proj"; },
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"u","password":"p"}}},
           "scope":{"project":{"name":"proj","domain":{"name":"Default"}}}}})"},
      {"password, domain name before id, tenant domain id",
       [](ConnectionOptions& c) {
         // For a password the domain name wins over its id in the user part. The project has a
         // domain of its own, which comes from TenantDomainId; without one it is the domain named
         // Default, as in the case before.
         c.UserId = "uid"; c.Domain = "d"; c.DomainId = "did"; c.Tenant = "proj"; c.TenantDomainId = "tdid";
       },
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"d"},"id":"uid"}}},
           "scope":{"project":{"name":"proj","domain":{"id":"tdid"}}}}})"},
      {"password, tenant id", [](ConnectionOptions& c) { c.UserName = "u"; c.TenantId = "tid"; c.Tenant = "proj"; },
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"u"}}},
           "scope":{"project":{"id":"tid"}}}})"},
      {"application credential by id",
       [](ConnectionOptions& c) {
         // The id wins over the name, and no user details are needed then, so user is an empty
         // object.
         c.ApplicationCredentialId = "aid"; c.ApplicationCredentialName = "an"; c.ApplicationCredentialSecret = "s";
         // An application credential sends no scope, so the tenant does not appear in the body.
         c.Tenant = "ignored";
       },
       R"({"auth":{"identity":{"methods":["application_credential"],
           "application_credential":{"id":"aid","secret":"s","user":{}}}}})"},
      {"application credential by name, domain id first",
       [](ConnectionOptions& c) {
         c.ApplicationCredentialName = "an"; c.ApplicationCredentialSecret = "s"; c.UserName = "u";
         // Here the domain id wins over the name, the reverse of the order for a password.
         c.Domain = "d"; c.DomainId = "did";
       },
       R"({"auth":{"identity":{"methods":["application_credential"],
           "application_credential":{"name":"an","secret":"s","user":{"domain":{"id":"did"},"name":"u"}}}}})"},
      {"application credential without domain",
       [](ConnectionOptions& c) { c.ApplicationCredentialName = "an"; c.ApplicationCredentialSecret = "s"; c.UserName = "u"; },
       "error: DomainID or Domain should be provided"},
      {"application credential without user",
       [](ConnectionOptions& c) { c.ApplicationCredentialName = "an"; c.ApplicationCredentialSecret = "s"; },
       "error: UserID or Name should be provided"},
  };
  for (const Case& k : cases) {
    ConnectionOptions o;
    o.AuthUrl = "https://id.example/v3";
    k.set(o);
    Connection c(std::move(o));
    // A new scheme for each case, so that nothing is carried over from the one before.
    v3Auth a;
    const std::string got = BodyOf(a, c);
    if (std::string_view(k.want).starts_with("error: ")) {
      EXPECT_EQ(got, k.want) << k.name;
      // The text of an error is not JSON and would fail in the parser below.
      continue;
    }
    // Compared as JSON, member order included.
    EXPECT_EQ(jsonw::ParseOrdered(got).value(), jsonw::ParseOrdered(k.want).value()) << k.name << "\n" << got;
  }
  ConnectionOptions o;
  o.AuthUrl = "https://id.example/v3";
  o.ApplicationCredentialId = "aid";
  o.ApplicationCredentialName = "an";
  o.ApplicationCredentialSecret = "s";
  Connection c(std::move(o));
  v3Auth a;
  Result<std::optional<httpclient::Request>> req = a.Request(Context::Background(), c);
  EXPECT_EQ((*req)->url, "https://id.example/v3/auth/tokens");
  // With an ID the name is never sent, on a second request (a re-authentication) neither.
  EXPECT_THAT(internal::RequestBody(**req).value(), Not(HasSubstr("\"an\"")));
  EXPECT_THAT(BodyOf(a, c), Not(HasSubstr("\"an\"")));
}

TEST(SwiftAuth, CatalogueChoiceAndExpiry) {
  // The answer is put straight into the scheme, so that the choices can be checked without a
  // request.
  v2Auth v2;
  v2.Auth = jsonw::Parse(R"({"access":{
      "token":{"id":"t2","expires":"2030-01-02T03:04:05.123456Z"},
      "serviceCatalog":[
        {"type":"object-store","endpoints":[{"region":"r1","publicURL":"https://p1","internalURL":"https://i1","adminURL":"https://a1"}]},
        {"type":"object-store","endpoints":[{"region":"r2","publicURL":"https://p2"}]},
        {"type":"rax:object-cdn","endpoints":[{"region":"r1","publicURL":"https://cdn"}]}]}})")
                .value();
  // With no region set, the first object-store endpoint is taken. With one set it has to match, so
  // r3 gives an empty URL and does not fall back to another region.
  EXPECT_EQ(v2.StorageUrl(false), "https://p1");
  EXPECT_EQ(v2.StorageUrl(true), "https://i1");
  EXPECT_EQ(v2.StorageUrlForEndpoint("admin"), "https://a1");
  EXPECT_EQ(v2.StorageUrlForEndpoint("bogus"), "");
  // The CDN is looked up under its own service type, not among the object-store entries.
  EXPECT_EQ(v2.CdnUrl(), "https://cdn");
  v2.Region = "r2";
  EXPECT_EQ(v2.StorageUrl(false), "https://p2");
  v2.Region = "r3";
  EXPECT_EQ(v2.StorageUrl(false), "");
  EXPECT_EQ(v2.Token(), "t2");
  EXPECT_EQ(v2.Expires().UTC().RFC3339Nano(), "2030-01-02T03:04:05.123456Z");

  v3Auth v3;
  v3.Auth = jsonw::Parse(R"({"token":{"expires_at":"not a time","catalog":[
      {"type":"object-store","endpoints":[{"interface":"admin","region":"r1","url":"https://a"},
                                          {"interface":"public","region":"r2","url":"https://p2"},
                                          {"interface":"public","region":"r1","url":"https://p1"}]}]}})")
                .value();
  v3.Headers.Set("X-Subject-Token", "t3");
  // The admin endpoint comes first in the list but is passed over because the interface has to
  // match too; the first public one is in r2. No endpoint is internal, so that request gives an
  // empty URL.
  EXPECT_EQ(v3.StorageUrl(false), "https://p2");
  v3.Region = "r1";
  EXPECT_EQ(v3.StorageUrl(false), "https://p1");
  EXPECT_EQ(v3.StorageUrl(true), "");
  // In version 3 the token comes from a response header, not from the JSON body.
  EXPECT_EQ(v3.Token(), "t3");
  // An expiry that cannot be read becomes the zero time, which tokenFresh takes as fresh, so the
  // token is used until it is refused.
  EXPECT_TRUE(v3.Expires().IsZero());
  // The offset is applied: 03:04:05 at +02:00 is 01:04:05 in UTC.
  EXPECT_EQ(internal::parseExpiry("2030-01-02T03:04:05+02:00").UTC().RFC3339(), "2030-01-02T01:04:05Z");

  internal::v1Auth v1;
  v1.Headers.Set("X-Storage-Url", "https://store.example:8443/v1/AUTH_a%20b");
  // Version 1 has no catalogue, so the internal address is made by putting "snet-" before the
  // host. The port and the escaped path must come through unchanged.
  EXPECT_EQ(v1.StorageUrl(true), "https://snet-store.example:8443/v1/AUTH_a%20b");
  EXPECT_EQ(v1.StorageUrl(false), "https://store.example:8443/v1/AUTH_a%20b");
  v1.Headers.Set("X-Storage-Url", "not a url");
  // Text that is not a URL is returned as it is, without the prefix.
  EXPECT_EQ(v1.StorageUrl(true), "not a url");
}

// The smallest segment size depends on what the slo entry looks like: 1 if it is absent or not an
// object, 0 if it is an object without that field, and otherwise the number with its fraction cut
// off, so 1048576.7 gives 1048576.
TEST(SwiftInfoDoc, Capabilities) {
  SwiftInfo none;
  EXPECT_FALSE(none.SupportsSLO());
  EXPECT_EQ(none.SLOMinSegmentSize(), 1);
  SwiftInfo slo{jsonw::Parse(R"({"slo":{"max_manifest_segments":1000},"bulk_delete":{}})").value()};
  EXPECT_TRUE(slo.SupportsSLO());
  EXPECT_TRUE(slo.SupportsBulkDelete());
  EXPECT_EQ(slo.SLOMinSegmentSize(), 0);
  SwiftInfo min{jsonw::Parse(R"({"slo":{"min_segment_size":1048576.7}})").value()};
  EXPECT_EQ(min.SLOMinSegmentSize(), 1048576);
  SwiftInfo odd{jsonw::Parse(R"({"slo":true})").value()};
  EXPECT_EQ(odd.SLOMinSegmentSize(), 1);
}

TEST(SwiftTempUrl, KnownAnswer) {
  ConnectionOptions o;
  o.StorageUrl = "https://store.example/sw/acct";
  // Copies the options and does not move them, because o is changed and used again for the second
  // connection.
  Connection c(o);
  // The method, the key and the fixed expiry feed the signature, so the expected text holds for
  // exactly these arguments.
  EXPECT_EQ(c.ObjectTempUrl("c", "o", "mykey", "GET", Time::Unix(1000)),
            "https://store.example/sw/acct/c/o?temp_url_sig=1346b9dc8091dd8b58fba6b6ed54ac3048ae05d9"
            "&temp_url_expires=1000");
  // A storage URL that does not parse does not stop the program.
  o.StorageUrl = "::";
  Connection unparsed(o);
  EXPECT_THAT(unparsed.ObjectTempUrl("c", "o", "k", "GET", Time::Unix(1)), HasSubstr("temp_url_expires=1"));
}

// The wait looks at the object once and returns if there is nothing to wait for. The count of
// calls matters as much as the result: a second look would mean that a pause had been made.
TEST(SwiftLargeObjectWait, StopsAtOnceWhereNothingIsAwaited) {
  struct Case {
    int64_t expected;
    LOAttempt seen;
  } cases[] = {
      {5, {Headers{}, 3, {}}},                              // not a dynamic large object
      {0, {Headers{{"X-Object-Manifest", "c/p"}}, 0, {}}},  // expected 0: any size ends it
      {0, {Headers{{"X-Object-Manifest", "c/p"}}, 9, {}}},
      {5, {Headers{{"X-Object-Manifest", "c/p"}}, 5, {}}},
  };
  for (const Case& k : cases) {
    int calls = 0;
    EXPECT_FALSE(withLORetry(Context::Background(), k.expected, [&] {
      ++calls;
      return k.seen;
    }));
    EXPECT_EQ(calls, 1);
  }
  // An error from the look itself is returned as it is and is not taken as a size that still lags.
  EXPECT_EQ(withLORetry(Context::Background(), 5, [] { return LOAttempt{{}, 0, ErrObjectNotFound()}; }),
            ErrObjectNotFound());
}

TEST(SwiftTimer, FiresOnceUnlessStopped) {
  // Atomic because the callback may run on another thread than the checks. It is declared before
  // the timers and so outlives them.
  std::atomic<int> fired{0};
  internal::Timer t([&] { ++fired; });
  t.Reset(std::chrono::milliseconds(10));
  // Polls for up to 5 seconds and stops as soon as the timer has fired, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 500 && fired == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(t.Fired());
  t.Reset(std::chrono::milliseconds(1));  // a fired timer stays fired
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired, 1);
  // False tells the caller that the callback has already run and that there was nothing left to
  // stop.
  EXPECT_FALSE(t.Stop());

  // Shares the counter with the first timer, so fired must still be 1 at the end.
  internal::Timer u([&] { ++fired; });
  u.Reset(std::chrono::milliseconds(50));
  u.Reset(std::chrono::seconds(30));  // pushed out
  // Disarm takes back the pending deadline but leaves the timer usable, as the next Reset shows;
  // Stop ends it for good. Both return true here because the callback had not run.
  EXPECT_TRUE(u.Disarm());
  u.Reset(std::chrono::milliseconds(20));
  EXPECT_TRUE(u.Stop());
  u.Reset(std::chrono::milliseconds(1));  // stopped for good
  // The wait of 100 ms outlasts the short deadlines of 50, 20 and 1 ms, so a callback that was
  // wrongly left pending would have been counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace zorvex::backend::swift::api
