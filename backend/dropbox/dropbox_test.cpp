#include "backend/dropbox/dropbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>


#include "backend/dropbox/api/api.h"
#include "backend/dropbox/dropbox_internal.h"
#include "backend/dropbox/standin/standin.h"
#include "backend/local/local.h"
#include "fs/accounting/stats.h"
#include "fs/config/configmap/configmap.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/logcapture.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/operations/move.h"
#include "fs/sync/sync.h"
#include "fs/rest/rest.h"
#include "lib/dbhash/dbhash.h"
#include "lib/io/io.h"
#include "lib/pacer/calculators.h"
#include "lib/strings/strings.h"
#include "lib/testutil/files.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::dropbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using dropboxstandin::FakeDropbox;
using jsonw::Json;

// ---- pure pieces ----

TEST(DropboxRules, ChunkSizeBounds) {
  // Both ends of the range are allowed: an empty Error converts to false, so 1 byte and exactly
  // 150 MiB pass.
  EXPECT_FALSE(internal::checkUploadChunkSize(1));
  EXPECT_FALSE(internal::checkUploadChunkSize(150LL << 20));
  EXPECT_EQ(internal::checkUploadChunkSize(0).Message(), "0 is less than 1");
  // A SizeSuffix of -1 prints as "off", so the message for a negative size names that word and not
  // a number.
  EXPECT_EQ(internal::checkUploadChunkSize(-1).Message(), "off is less than 1");
  // One byte above the limit is 157286401; the suffix form keeps three decimals, so the refused
  // size reads "150.000M" while the limit itself reads "150M".
  EXPECT_EQ(internal::checkUploadChunkSize((150LL << 20) + 1).Message(), "150.000M is greater than 150M");
}

// The summary, the machine-readable reason and the wait in seconds, as a 429 answer would give
// them. A wait of 0 is a valid input here and has its own case below.
Error rateLimit(int64_t after) { return Error(std::make_shared<api::RateLimitError>("too_many_requests/..", "too_many_requests", after)); }
// The body is the same for each caller and carries a tag with no meaning to the retry rule, so
// only the summary text can change the decision.
Error endpoint(const std::string& summary) {
  return Error(std::make_shared<api::APIError>(409, summary, Json{{".tag", "path"}, {"path", {{".tag", "x"}}}}));
}

// Separates two questions a caller asks after a failed call: whether to try again, and whether the
// service named a time to wait. Only a rate limit with a positive wait answers the second; the
// other retryable failures leave the sleep to the pacer.
TEST(DropboxRules, RetryDecision) {
  struct Case {
    const char* what;
    Error err;
    bool retry;
    std::optional<int> wait_seconds;
  };
  // The wrapped case shows that the text is searched through added context, and the empty text
  // counts as retryable although its status is 409. A path lookup failure has the same status and
  // is final, so status alone does not decide.
  const Case cases[] = {
      {"no error", Error(), false, std::nullopt},
      {"rate limit with retry_after 5", rateLimit(5), true, 5},
      {"rate limit with retry_after 0", rateLimit(0), true, std::nullopt},
      {"too_many_write_operations under 409", endpoint("path/too_many_write_operations/.."), true, std::nullopt},
      {"too_many_requests inside a wrapper", errors::Wrap(endpoint("too_many_requests/.."), "upload failed"), true,
       std::nullopt},
      {"a path lookup failure", endpoint("path/not_found/.."), false, std::nullopt},
      {"an empty text", endpoint(""), true, std::nullopt},
      {"a reset connection", errors::WithCause("read", errors::Errno(ECONNRESET)), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    internal::Retry r = internal::shouldRetry(c.err);
    EXPECT_EQ(r.retry, c.retry);
    // The wait travels inside the kept error: with retry_after 5 this yields 5 seconds, and with 0
    // nothing, which must not turn into a wait of zero seconds.
    std::optional<Nanoseconds> wait = pacer::IsRetryAfter(r.err);
    EXPECT_EQ(wait.has_value(), c.wait_seconds.has_value());
    if (wait && c.wait_seconds) {
      EXPECT_EQ(*wait, std::chrono::seconds(*c.wait_seconds));
    }
    // Packing the wait into the error must leave its text as it was, since callers show that text
    // and compare it.
    EXPECT_EQ(r.err.Message(), c.err.Message());
  }
}

TEST(DropboxRules, RootsHeaderTimesNamesAndTokens) {
  struct RootCase {
    const char* in;
    const char* root;
    const char* slash_root;
    const char* slash_root_slash;
  } roots[] = {
      {"dir/sub/", "dir/sub", "/dir/sub", "/dir/sub/"},
      {"/dir/sub", "dir/sub", "/dir/sub", "/dir/sub/"},
      {"", "", "/", "/"},
      {"/", "", "/", "/"},
      {"Mixed/Case", "Mixed/Case", "/Mixed/Case", "/Mixed/Case/"},
  };
  // Leading and trailing slashes are cut first, so "dir/sub/" and "/dir/sub" meet in the same
  // three forms. For an empty root the last form stays "/" and does not become "//".
  for (const auto& c : roots) {
    internal::Roots r = internal::setRoot(c.in);
    EXPECT_EQ(r.root, c.root) << c.in;
    EXPECT_EQ(r.slash_root, c.slash_root) << c.in;
    EXPECT_EQ(r.slash_root_slash, c.slash_root_slash) << c.in;
  }
  // The comparison is on the exact text, including the spaces after colons and the comma, so
  // building this header with a compact JSON writer would fail here.
  EXPECT_EQ(internal::pathRootHeader("1000"), R"({".tag": "namespace_id", "namespace_id": "1000"})");

  const Time noon = Time::ParseRFC3339("2020-05-06T12:00:00Z").value();
  // Half a second goes up to 12:00:01 and 400 ms goes down to 12:00:00. The third time is the same
  // noon shown at an offset of two hours, and must be written in UTC without moving the instant.
  EXPECT_EQ(api::FormatTime(internal::roundToSecond(noon.Add(std::chrono::milliseconds(500)))), "2020-05-06T12:00:01Z");
  EXPECT_EQ(api::FormatTime(internal::roundToSecond(noon.Add(std::chrono::milliseconds(400)))), "2020-05-06T12:00:00Z");
  EXPECT_EQ(api::FormatTime(internal::roundToSecond(noon.In(2 * 3600))), "2020-05-06T12:00:00Z");

  struct NameCase {
    const char* path;
    bool disallowed;
  } names[] = {{"/Thumbs.db", true},   {"/dir/.DS_Store", true},  {"/desktop.INI", true}, {"/.dropbox.attr", true},
               {"/.dropboxXattr", true}, {"/a/Icon\r", true},     {"/.dropbox", true},    {"/mythumbs.db", false},
               {"/thumbs.db/x", false}, {"/desktop.ini.txt", false}};
  // Letter case is ignored and only the last path element counts, compared as a whole:
  // "/mythumbs.db" and "/desktop.ini.txt" merely contain a refused name, and in "/thumbs.db/x" the
  // element tested is "x".
  for (const auto& c : names) EXPECT_EQ(internal::isDisallowed(c.path), c.disallowed) << c.path;

  // Surrounding white space is trimmed before the token goes into the JSON. The old form holds no
  // expiry, so the zero time of year 1 is written.
  EXPECT_EQ(internal::convertBareToken("  abc123 \n"),
            R"({"access_token":"abc123","token_type":"bearer","expiry":"0001-01-01T00:00:00Z"})");
  // An empty result means that the stored value is to be left alone. Leading blanks before the
  // brace must not make a JSON token look like a bare one, which would wrap it a second time.
  EXPECT_EQ(internal::convertBareToken(R"(  {"access_token":"x"})"), "");
  EXPECT_EQ(internal::convertBareToken("   "), "");
}

// A response made by hand, without a server. The Retry-After header is set only when given, so
// that the parser can be tested on answers whose wait is in the body alone.
httpclient::Response reply(int status, std::string body, std::string retry_after = "") {
  httpclient::Response r;
  r.status_code = status;
  r.status = std::to_string(status);
  if (!retry_after.empty()) r.header.Set("Retry-After", retry_after);
  r.body = std::make_unique<io::StringReader>(std::move(body));
  return r;
}

TEST(DropboxRecords, ErrorFormsAndTheArgumentHeader) {
  httpclient::Response r =
      reply(409, R"({"error_summary":"path/not_found/..","error":{".tag":"path","path":{".tag":"not_found"}}})");
  Error notFound = api::ErrorFromResponse(r);
  EXPECT_EQ(notFound.Message(), "path/not_found/..");
  // The tag is read from the structured "path" member of the error and is still found after
  // wrapping, so callers can add context before they test for it.
  EXPECT_TRUE(api::HasPathTag(notFound, "not_found"));
  EXPECT_TRUE(api::HasPathTag(errors::Wrap(notFound, "context"), "not_found"));
  EXPECT_FALSE(api::HasPathTag(notFound, "restricted_content"));

  // With a JSON body both the reason and the wait of 7 seconds come from the body, as no
  // Retry-After header is present.
  r = reply(429, R"({"error_summary":"too_many_write_operations/","error":{"reason":{".tag":"too_many_write_operations"},"retry_after":7}})");
  Error limited = api::ErrorFromResponse(r);
  ASSERT_NE(limited.As<api::RateLimitError>(), nullptr);
  EXPECT_EQ(limited.As<api::RateLimitError>()->retry_after(), 7);
  EXPECT_EQ(limited.As<api::RateLimitError>()->reason(), "too_many_write_operations");

  // A 429 whose body is not JSON still becomes a rate limit: the body is the message, the header
  // gives the 3 seconds, and the reason falls back to "too_many_requests".
  r = reply(429, "slow down", "3");
  limited = api::ErrorFromResponse(r);
  ASSERT_NE(limited.As<api::RateLimitError>(), nullptr);
  EXPECT_EQ(limited.Message(), "slow down");
  EXPECT_EQ(limited.As<api::RateLimitError>()->retry_after(), 3);
  EXPECT_EQ(limited.As<api::RateLimitError>()->reason(), "too_many_requests");

  // Plain text bodies are passed on word for word for both statuses, with no prefix added.
  for (int status : {400, 500}) {
    r = reply(status, "Error in call to API function \"files/x\": bad");
    EXPECT_EQ(api::ErrorFromResponse(r).Message(), "Error in call to API function \"files/x\": bad");
  }
  // This tag sits at the top level of the error, not under "path", which is why HasTag is asked
  // here and HasPathTag above.
  r = reply(401, R"({"error_summary":"expired_access_token/..","error":{".tag":"expired_access_token"}})");
  Error expired = api::ErrorFromResponse(r);
  EXPECT_EQ(expired.Message(), "expired_access_token/..");
  EXPECT_TRUE(api::HasTag(expired, "expired_access_token"));

  // Header values are ASCII: accents and emoji (a surrogate pair) are escaped.
  EXPECT_EQ(api::HeaderArg(jsonw::OrderedJson{{"path", "/caf\xC3\xA9/\xF0\x9F\x98\x80"}, {"b", false}}),
            R"({"path":"/caf\u00e9/\ud83d\ude00","b":false})");
}

TEST(DropboxRegistration, OptionsAndHelp) {
  fs::RegInfo* ri = Register();
  ASSERT_NE(ri, nullptr);
  EXPECT_EQ(ri->Name, "dropbox");
  EXPECT_EQ(ri->Description, "Dropbox");
  std::vector<std::string> names;
  for (const auto& o : ri->Options) names.push_back(o.Name);
  // The order is part of the check, because the lines below pick the options by position: 0 and 1
  // are the client settings, 2 the chunk size, 3 the impersonation.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "client_secret", "chunk_size", "impersonate"}));
  // No built-in client in this build: the help says the client is required.
  EXPECT_THAT(ri->Options[0].Help, HasSubstr("Required"));
  EXPECT_THAT(ri->Options[1].Help, Not(HasSubstr("Leave blank normally")));
  EXPECT_TRUE(ri->Options[1].IsSecret);
  // The default of 48 << 20 bytes is shown in its short form, which is what a user would type to
  // get the same value.
  EXPECT_EQ(ri->Options[2].String(), "48M");
  EXPECT_THAT(ri->Options[2].Help, HasSubstr("Upload chunk size. (< 150M)."));
  EXPECT_TRUE(ri->Options[2].Advanced);
  EXPECT_TRUE(ri->Options[3].Advanced);
}

// ---- against the stand-in ----

class DropboxFake : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(FakeDropbox::Options o) {
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = FakeDropbox::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    // The hosts are shared by the whole process, not held per test, so each start has to set the
    // four of them to the URLs of its own server.
    internal::SetHosts({.api = fake_->APIURL(),
                        .content = fake_->ContentURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { fake_.reset(); }

  // The smallest working configuration with changes laid over it. The value "-" removes a key:
  // {"client_id", "-"} gives a configuration without client_id, which is not the same as one that
  // holds an empty value.
  std::shared_ptr<configmap::Simple> settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "dropbox"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", "standin-secret"},
                                            {"token", token_}};
    for (auto& [k, v] : extra) {
      if (v == "-") {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    return std::make_shared<configmap::Simple>(m);
  }
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "db", root, settings(std::move(extra)));
  }
  // For tests that cannot go on without a remote. It uses EXPECT because a function returning a
  // value cannot use ASSERT, so after a failure the test continues with whatever NewFs returned.
  fs::FsPtr mustMake(const std::string& root, std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  standin::Standin& kit() { return fake_->kit(); }
  // A failure comes back as text in place of the content, so one comparison with the expected
  // bytes both fails and shows the reason.
  static std::string readAll(const fs::ObjectPtr& o, const fs::OpenOptions& opts = {}) {
    auto rc = o->Open(Context(), opts);
    if (!rc.ok()) return "open failed: " + rc.error().Message();
    auto s = io::ReadAll(**rc);
    (void)(*rc)->Close();
    return s.ok() ? *s : "read failed: " + s.error().Message();
  }
  // A header of every logged request of a route ("" where it was not sent).
  std::vector<std::string> headers(const std::string& route, const std::string& name) {
    std::vector<std::string> out;
    // One entry per request in the order of the log, so comparing with {""} states that there was
    // exactly one request and that it lacked the header. A name the log does not hold also gives
    // "", so the spelling has to match the log's, as in "Dropbox-Api-Arg".
    for (const auto& e : kit().Log(route)) out.push_back(e.headers.count(name) ? e.headers.at(name) : "");
    return out;
  }

  std::unique_ptr<FakeDropbox> fake_;
  std::string token_;
};

// Either obj is set and err is empty, or obj is null and err says why; check err before using obj.
struct Upload {
  fs::ObjectPtr obj;
  Error err;
};

// The size selects the path: -2 declares the content's real length, -1 declares it unknown and
// goes through PutStream, and any other value is declared as given even if the content disagrees,
// which the test of wrong sizes relies on. The default time is 2017-07-14T02:40:00Z, the
// "client_modified" expected further down.
Upload put(const fs::FsPtr& f, const std::string& remote, const std::string& content, int64_t size = -2,
           Time t = Time::Unix(1500000000, 0)) {
  io::StringReader in(content);
  auto info = object::NewStaticObjectInfo(remote, t, size == -2 ? static_cast<int64_t>(content.size()) : size, true,
                                          std::nullopt, nullptr);
  auto r = size == -1 ? dynamic_cast<fs::PutStreamer*>(f.get())->PutStream(Context(), in, info, {})
                      : f->Put(Context(), in, info, {});
  if (!r.ok()) return {nullptr, r.error()};
  return {*r, Error()};
}

// The content hash of the bytes in hex, computed locally so that it can be compared with the hash
// an object reports.
std::string dbHash(const std::string& s) {
  dbhash::digest d;
  (void)d.Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size()));
  return strings::EncodeHex(std::span<const std::byte>(d.Sum()));
}

TEST_F(DropboxFake, RefusedSettingsFailBeforeAnyRequest) {
  // The three values are below the minimum, the -1 that prints as "off", and 150 MiB plus one byte
  // (157286401).
  for (const char* cs : {"0", "off", "157286401"}) {
    fs::NewFsResult r = make("", {{"chunk_size", cs}});
    EXPECT_THAT(r.err.Message(), HasSubstr("dropbox: chunk size: ")) << cs;
  }
  EXPECT_EQ(make("", {{"chunk_size", "1"}}).err, Error());
  EXPECT_EQ(make("", {{"chunk_size", "150M"}}).err, Error());
  // Cleared here so that the empty log at the end speaks only for the two refusals that follow,
  // not for the remotes just made with allowed sizes.
  kit().ClearLog();
  fs::NewFsResult r = make("", {{"client_id", "-"}, {"client_secret", "-"}});
  EXPECT_EQ(r.err.Message(), "failed to configure dropbox: client_id and client_secret are required");
  EXPECT_EQ(make("", {{"chunk_size", "x"}}).err.Message().empty(), false);
  EXPECT_TRUE(kit().Log().empty());
}

TEST_F(DropboxFake, BareTokenIsRewrittenAsJSON) {
  const std::string access = Json::parse(token_)["access_token"].get<std::string>();
  fstest::LogCapture logs;
  // The mapper is kept in a variable because NewFs writes the converted token back into it, and
  // that is where the new form is read afterwards. The added blanks and line break must be gone
  // from it.
  auto m = settings({{"token", "  " + access + "\n"}});
  fs::NewFsResult r = NewFs(Context(), "db", "", m);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(logs.Has("Converting token to new format"));
  EXPECT_EQ(m->Get("token").value_or(""),
            R"({"access_token":")" + access + R"(","token_type":"bearer","expiry":"0001-01-01T00:00:00Z"})");
  // The converted token is the one sent.
  ASSERT_TRUE(r.fs->List(Context(), "").ok());
  // The log masks the credential, so this shows only that a header was sent. That the token was
  // the right one follows from the listing above having succeeded.
  EXPECT_EQ(headers("files/list_folder", "Authorization").back(), "XXXX");
  // One logged request with one recorded set of arguments means that the first try was accepted,
  // without a refused call and a token refresh in between.
  EXPECT_EQ(kit().Count("files/list_folder"), 1);
  EXPECT_EQ(fake_->Args("files/list_folder").size(), 1u);
}

TEST_F(DropboxFake, RootsNamingFiles) {
  fs::FsPtr top = mustMake("");
  ASSERT_FALSE(put(top, "docs/report.pdf", "pdf").err);
  ASSERT_FALSE(put(top, "report.pdf", "pdf").err);
  fs::NewFsResult r = make("docs/report.pdf");
  // The error comes together with a usable remote: its root is the parent folder, and the file is
  // reached there by its last name. Callers must therefore not drop the Fs when they see this
  // error.
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), "docs");
  EXPECT_TRUE(r.fs->NewObject(Context(), "report.pdf").ok());
  r = make("report.pdf");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  // For a file at the top level the parent is the account's root, written as an empty string.
  EXPECT_EQ(r.fs->Root(), "");
  // A folder or nothing at the root is no error.
  EXPECT_FALSE(make("docs").err);
  EXPECT_FALSE(make("nothing/here").err);
  EXPECT_EQ(mustMake("docs")->String(), "Dropbox root 'docs'");
}

TEST_F(DropboxFake, ImpersonatedMemberAndRootNamespace) {
  Start({.team = true});
  fake_->AddMember("ann@example.com", "dbmid:ann");
  fs::FsPtr f = mustMake("", {{"impersonate", "ann@example.com"}});
  ASSERT_FALSE(put(f, "mine.txt", "x").err);
  ASSERT_TRUE(f->List(Context(), "").ok());
  ASSERT_FALSE(dynamic_cast<fs::Abouter*>(f.get())->About(Context()).error());
  // The single empty entry proves two things: the member was looked up once although several calls
  // followed, and the lookup itself went without the header, since the member id is only known
  // from its answer.
  EXPECT_EQ(headers("team/members/get_info", "Dropbox-Api-Select-User"), std::vector<std::string>{""});
  for (const char* route : {"files/get_metadata", "files/upload", "files/list_folder", "users/get_space_usage"}) {
    for (const std::string& h : headers(route, "Dropbox-Api-Select-User")) EXPECT_EQ(h, "dbmid:ann") << route;
  }
  // The member is named by a tagged e-mail entry, in a list, even though only one is asked for.
  EXPECT_EQ(fake_->Args("team/members/get_info").at(0),
            Json::parse(R"({"members":[{".tag":"email","email":"ann@example.com"}]})"));
  EXPECT_TRUE(fake_->At("mine.txt").ok());

  fs::NewFsResult bad = make("", {{"impersonate", "bob@example.com"}});
  EXPECT_THAT(bad.err.Message(), HasSubstr("invalid dropbox team member: \"bob@example.com\""));

  // Without a leading "/" the paths count from the member's home and no path-root header goes.
  kit().ClearLog();
  auto home = f->List(Context(), "");
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->size(), 1u);
  EXPECT_EQ(kit().Count("users/get_current_account"), 0);
  EXPECT_EQ(headers("files/list_folder", "Dropbox-Api-Path-Root"), std::vector<std::string>{""});

  // With one, from the root namespace: the home is a folder there.
  kit().ClearLog();
  fs::FsPtr root = mustMake("/");
  auto top = root->List(Context(), "");
  ASSERT_TRUE(top.ok()) << top.error().Message();
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0]->Remote(), "Home");
  EXPECT_EQ(kit().Count("users/get_current_account"), 1);
  // This request is the one that finds the namespace id, so it is sent before the header can
  // exist; the requests after it carry the header.
  EXPECT_EQ(headers("users/get_current_account", "Dropbox-Api-Path-Root"), std::vector<std::string>{""});
  const std::string want = R"({".tag": "namespace_id", "namespace_id": "1000"})";
  for (const char* route : {"files/get_metadata", "files/list_folder"}) {
    for (const std::string& h : headers(route, "Dropbox-Api-Path-Root")) EXPECT_EQ(h, want) << route;
  }
  // The file uploaded from the member's home as "mine.txt" is the same file seen from the root
  // namespace under "/Home".
  fs::FsPtr sub = mustMake("/Home");
  EXPECT_TRUE(sub->NewObject(Context(), "mine.txt").ok());
}

TEST_F(DropboxFake, ListingPagesPathsAndLetterCase) {
  // Two entries a page make the five entries of "Docs" arrive as 2 + 2 + 1: one first call and two
  // continuations.
  Start({.page_size = 2});
  fs::FsPtr top = mustMake("");
  for (const char* p : {"Docs/Sub/x", "Docs/a", "Docs/b", "Docs/c", "Docs/d"}) ASSERT_FALSE(put(top, p, p).err);
  kit().ClearLog();
  auto entries = top->List(Context(), "docs");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> remotes;
  for (const auto& e : *entries) remotes.push_back(e->Remote());
  // The folder was stored as "Docs" but asked for as "docs". The remotes start with the spelling
  // that was asked for, so that callers can match them against their own directory name, while the
  // last element keeps the case of the service.
  EXPECT_EQ(remotes, (std::vector<std::string>{"docs/Sub", "docs/a", "docs/b", "docs/c", "docs/d"}));
  EXPECT_EQ(kit().Count("files/list_folder/continue"), 2);
  // The whole argument is compared, so the false fields must be sent as well. With an empty root
  // the path begins with two slashes; with the root "docs" further down it is "/docs/Sub".
  EXPECT_EQ(fake_->Args("files/list_folder").back(),
            Json::parse(R"({"path":"//docs","recursive":false,"include_media_info":false,"include_deleted":false,
                            "include_has_explicit_shared_members":false,"include_mounted_folders":false})"));
  ASSERT_TRUE(top->List(Context(), "").ok());
  // The account's root is named by the empty path, not by "/".
  EXPECT_EQ(fake_->Args("files/list_folder").back()["path"], "");
  fs::FsPtr docs = mustMake("docs");
  ASSERT_TRUE(docs->List(Context(), "Sub").ok());
  EXPECT_EQ(fake_->Args("files/list_folder").back()["path"], "/docs/Sub");
  EXPECT_EQ(top->List(Context(), "missing").error(), fs::ErrorDirNotFound());
  // A page that fails after the first.
  kit().AddFault("files/list_folder/continue", kit().Count("files/list_folder/continue") + 1,
                 standin::Fault::Status(400, "bad cursor"));
  // The planted failure hits the first continuation. The entries of the page already received are
  // not returned as a short listing: the call fails and its message says which step broke.
  EXPECT_EQ(top->List(Context(), "docs").error().Message(), "list continue: bad cursor");
}

TEST_F(DropboxFake, DirectoriesAreMadeAndRemovedAsAsked) {
  fs::FsPtr top = mustMake("");
  kit().ClearLog();
  // The root of the account needs no creation, so no request may go out, not even a lookup.
  ASSERT_FALSE(top->Mkdir(Context(), ""));
  EXPECT_TRUE(kit().Log().empty());
  ASSERT_FALSE(top->Mkdir(Context(), "a/b"));
  EXPECT_EQ(fake_->Args("files/create_folder_v2").back(), Json::parse(R"({"path":"/a/b","autorename":false})"));
  // Making a directory that exists costs one lookup and no create call; the counts are taken
  // before the second Mkdir to show that difference.
  const int lookups = kit().Count("files/get_metadata"), creates = kit().Count("files/create_folder_v2");
  ASSERT_FALSE(top->Mkdir(Context(), "a/b"));
  EXPECT_EQ(kit().Count("files/get_metadata"), lookups + 1);
  EXPECT_EQ(kit().Count("files/create_folder_v2"), creates);
  ASSERT_FALSE(put(top, "file", "x").err);
  EXPECT_EQ(top->Mkdir(Context(), "file"), fs::ErrorIsFile());

  EXPECT_EQ(top->Rmdir(Context(), "").Message(), "can't remove root directory");
  // The refusal has to come before anything is deleted, which the lookup of "a/b" right after
  // confirms.
  EXPECT_EQ(top->Rmdir(Context(), "a").Message(), "directory not empty");
  EXPECT_TRUE(fake_->At("a/b").ok());
  EXPECT_EQ(top->Rmdir(Context(), "nope").Message(), "Rmdir: directory not found");
  ASSERT_FALSE(top->Rmdir(Context(), "a/b"));
  EXPECT_FALSE(fake_->At("a/b").ok());

  // DirMove onto an existing directory moves nothing.
  ASSERT_FALSE(top->Mkdir(Context(), "x"));
  ASSERT_FALSE(top->Mkdir(Context(), "y"));
  auto* mover = dynamic_cast<fs::DirMover*>(top.get());
  EXPECT_EQ(mover->DirMove(Context(), top, "x", "y"), fs::ErrorDirExists());
  EXPECT_TRUE(fake_->At("x").ok());
}

TEST_F(DropboxFake, CopyMovePublicLinkAndAbout) {
  fs::FsPtr f = mustMake("docs");
  Upload a = put(f, "a.txt", "alpha");
  ASSERT_FALSE(a.err);
  auto* copier = dynamic_cast<fs::Copier*>(f.get());
  auto c = copier->Copy(Context(), a.obj, "b.txt");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(fake_->Args("files/copy_v2").back(),
            Json::parse(R"({"from_path":"/docs/a.txt","to_path":"/docs/b.txt","allow_shared_folder":false,
                            "autorename":false,"allow_ownership_transfer":false})"));
  // The service writes over nothing: the engine falls back to its own copy.
  EXPECT_EQ(copier->Copy(Context(), a.obj, "b.txt").error(), fs::ErrorCantCopy());
  // Move is refused like Copy but with its own error value, because the engine chooses its
  // fallback by that value.
  EXPECT_EQ(dynamic_cast<fs::Mover*>(f.get())->Move(Context(), a.obj, "b.txt").error(), fs::ErrorCantMove());

  auto* linker = dynamic_cast<fs::PublicLinker*>(f.get());
  auto first = linker->PublicLink(Context(), "a.txt");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto again = linker->PublicLink(Context(), "a.txt");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The second request for a link meets one that exists already. The backend then asks for the
  // list of links, limited to those directly on this path by "direct_only", and returns the one it
  // finds.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake_->Args("sharing/list_shared_links").back(), Json::parse(R"({"path":"/docs/a.txt","direct_only":true})"));
  EXPECT_EQ(linker->PublicLink(Context(), "none").error().Message(), "path/not_found/...");

  auto* abouter = dynamic_cast<fs::Abouter*>(f.get());
  // The figures are 2 GiB allotted and 3 << 29 bytes, or 1.5 GiB, used, which leaves 1 << 29
  // bytes, or 512 MiB, free.
  fake_->SetSpace("individual", 2LL << 30, 3LL << 29);
  auto u = abouter->About(Context());
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Total, 2LL << 30);
  EXPECT_EQ(u->Used, 3LL << 29);
  EXPECT_EQ(u->Free, 1LL << 29);
  fake_->SetSpace("team", 1LL << 30, 3LL << 29);
  // A team can use more than its allotment: 1 GiB less 1.5 GiB gives -512 MiB, and the negative
  // value is reported as it is, not cut to zero.
  EXPECT_EQ(abouter->About(Context())->Free, -(1LL << 29));
  // The number given to a fault is the position of the request on its route, starting at 1, so the
  // count so far plus one picks the next request.
  kit().AddFault("users/get_space_usage", kit().Count("users/get_space_usage") + 1, standin::Fault::Status(400, "no"));
  EXPECT_EQ(abouter->About(Context()).error().Message(), "about failed: no");
}

// Upload sizes against the requests they make: the bodies and the session offsets.
TEST_F(DropboxFake, UploadSizesAgainstBodiesAndOffsets) {
  fs::FsPtr f = mustMake("", {{"chunk_size", "1k"}});
  struct Case {
    const char* what;
    int64_t length;
    bool stream;
    std::vector<std::pair<std::string, int64_t>> requests;  // route, body size
    std::vector<uint64_t> offsets;                          // of appends and the finish
    std::vector<std::string> progress;
  };
  // Sized uploads announce size / 1024 + 1 chunks: 1025 bytes give 2, and 2048 give 3, the last
  // being a finish with an empty body. A stream does not know its end: after a full chunk it must
  // read again, so 2048 bytes cause an extra empty append before the finish. An empty stream still
  // opens and finishes a session. The offset sent with a request is the number of bytes before it,
  // so a finish names the total length.
  const Case cases[] = {
      {"chunk_size", 1024, false, {{"files/upload", 1024}}, {}, {}},
      {"one more", 1025, false, {{"files/upload_session/start", 1024}, {"files/upload_session/finish", 1}}, {1024},
       {"Uploading chunk 1/2", "Uploading chunk 2/2"}},
      {"twice",
       2048,
       false,
       {{"files/upload_session/start", 1024}, {"files/upload_session/append_v2", 1024}, {"files/upload_session/finish", 0}},
       {1024, 2048},
       {"Uploading chunk 1/3", "Uploading chunk 2/3", "Uploading chunk 3/3"}},
      {"empty stream",
       0,
       true,
       {{"files/upload_session/start", 0}, {"files/upload_session/finish", 0}},
       {0},
       {"Streaming chunk 1/unknown", "Streaming chunk 2/2"}},
      {"stream of twice",
       2048,
       true,
       {{"files/upload_session/start", 1024},
        {"files/upload_session/append_v2", 1024},
        {"files/upload_session/append_v2", 0},
        {"files/upload_session/finish", 0}},
       {1024, 2048, 2048},
       {"Streaming chunk 1/unknown", "Streaming chunk 2/unknown", "Streaming chunk 3/unknown", "Streaming chunk 4/4"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content;
    // The letters are shifted by the case number, so content left over from another case would not
    // pass for this one.
    for (int64_t i = 0; i < c.length; i++) content.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    const std::string remote = "up/" + std::to_string(n++);
    kit().ClearLog();
    // Clearing the log does not clear the recorded arguments, which pile up over the cases;
    // remembering their number lets each case look at its own only.
    const size_t appends_before = fake_->Args("files/upload_session/append_v2").size();
    const size_t finishes_before = fake_->Args("files/upload_session/finish").size();
    fstest::LogCapture logs;
    Upload u = put(f, remote, content, c.stream ? -1 : c.length);
    ASSERT_FALSE(u.err) << u.err.Message();
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& e : kit().Log()) {
      if (e.route.starts_with("files/upload")) got.emplace_back(e.route, e.body_size);
    }
    EXPECT_EQ(got, c.requests);
    // Appends are collected first and finishes after them, which is the order in which one session
    // sends them, so the joined list can be compared with the expected one.
    std::vector<uint64_t> offsets;
    auto appends = fake_->Args("files/upload_session/append_v2");
    for (size_t i = appends_before; i < appends.size(); i++) offsets.push_back(appends[i]["cursor"]["offset"]);
    auto finishes = fake_->Args("files/upload_session/finish");
    for (size_t i = finishes_before; i < finishes.size(); i++) offsets.push_back(finishes[i]["cursor"]["offset"]);
    EXPECT_EQ(offsets, c.offsets);
    std::vector<std::string> progress;
    for (const std::string& line : logs.Lines()) {
      for (const char* word : {"Uploading chunk ", "Streaming chunk "}) {
        // Only the text from the keyword on is compared, which leaves out whatever the log puts in
        // front of it.
        if (auto at = line.find(word); at != std::string::npos) progress.push_back(line.substr(at));
      }
    }
    EXPECT_EQ(progress, c.progress);
    auto stored = fake_->At(remote);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored->content, content);
    EXPECT_EQ(u.obj->Size(), c.length);
    EXPECT_EQ(u.obj->Hash(Context(), hash::Dropbox).value_or(""), dbHash(content));
  }
  // Each session that was started has been finished, the ones with an empty last chunk included.
  EXPECT_EQ(fake_->OpenSessions(), 0);
  // The commit carries exactly its fields, false ones included.
  EXPECT_EQ(fake_->Args("files/upload").at(0),
            Json::parse(R"({"path":"/up/0","mode":{".tag":"overwrite"},"autorename":false,
                            "client_modified":"2017-07-14T02:40:00Z","mute":false,"strict_conflict":false})"));
}

TEST_F(DropboxFake, DisallowedNamesAreSkipped) {
  fs::FsPtr f = mustMake("");
  for (const char* name : {"Thumbs.db", "dir/.DS_Store", "desktop.INI", ".dropbox.attr"}) {
    fstest::LogCapture logs;
    kit().ClearLog();
    // Told apart from a stored file and from a failure: the transfer engine counts it skipped.
    Upload u = put(f, name, "junk");
    // A dedicated error, not success with a null object, so that callers do not go on to compare
    // size or hash of a file that was not stored.
    EXPECT_EQ(u.err, fs::ErrorNameNotStored()) << name;
    // The name is judged locally: the log must stay empty, without even a create call for the
    // parent "dir".
    EXPECT_TRUE(kit().Log().empty()) << name;
    EXPECT_TRUE(logs.Has("NOTICE") && logs.Has("File name disallowed - not uploading")) << name;
    EXPECT_EQ(fake_->At(name).error().Message(), "standin: item not found") << name;
  }
  ASSERT_FALSE(put(f, "mythumbs.db", "kept").err);
  EXPECT_TRUE(fake_->At("mythumbs.db").ok());
}

TEST_F(DropboxFake, ModificationTimesGoToTheSecond) {
  fs::FsPtr f = mustMake("");
  const Time noon = Time::ParseRFC3339("2021-03-04T12:00:00Z").value();
  struct Case {
    Time sent;
    const char* stored;
  } cases[] = {{noon.Add(std::chrono::milliseconds(500)), "2021-03-04T12:00:01Z"},
               {noon.Add(std::chrono::milliseconds(400)), "2021-03-04T12:00:00Z"},
               {noon.In(-5 * 3600), "2021-03-04T12:00:00Z"}};
  for (const auto& c : cases) {
    Upload u = put(f, "t", "x", -2, c.sent);
    ASSERT_FALSE(u.err) << u.err.Message();
    EXPECT_EQ(fake_->Args("files/upload").back()["client_modified"], c.stored);
    // The object returned by the upload must already show the rounded time, not the one it was
    // given; otherwise a comparison right after the transfer would differ from one made after a
    // new lookup.
    EXPECT_EQ(api::FormatTime(u.obj->ModTime(Context())), c.stored);
    auto again = f->NewObject(Context(), "t");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(api::FormatTime((*again)->ModTime(Context())), c.stored);
  }
  auto o = f->NewObject(Context(), "t");
  // The time is part of an upload, so changing it alone is refused with the error that tells the
  // engine to delete and upload again.
  EXPECT_EQ((*o)->SetModTime(Context(), noon), fs::ErrorCantSetModTimeWithoutDelete());
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).error(), hash::ErrUnsupported());
  ASSERT_FALSE(f->Mkdir(Context(), "folder"));
  // The two failures are kept apart: something exists under the name but is a folder, against
  // nothing being there.
  EXPECT_EQ(f->NewObject(Context(), "folder").error(), fs::ErrorNotAFile());
  EXPECT_EQ(f->NewObject(Context(), "gone").error(), fs::ErrorObjectNotFound());
}

TEST_F(DropboxFake, NonASCIINamesTravelEscaped) {
  fs::FsPtr f = mustMake("");
  const std::string name = "caf\xC3\xA9/\xF0\x9F\x98\x80 na\xC3\xAFve.txt";
  Upload u = put(f, name, "unicode");
  ASSERT_FALSE(u.err) << u.err.Message();
  EXPECT_EQ(readAll(u.obj), "unicode");
  auto listed = f->List(Context(), "caf\xC3\xA9");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The listing gives back the raw UTF-8 name. The escapes exist only in the header, where an
  // emoji outside the basic plane needs the two halves of a surrogate pair.
  EXPECT_EQ((*listed)[0]->Remote(), name);
  EXPECT_THAT(headers("files/upload", "Dropbox-Api-Arg").at(0), HasSubstr(R"(caf\u00e9/\ud83d\ude00 na\u00efve)"));
}

TEST_F(DropboxFake, OpenWithRangesAndRestrictedContent) {
  fs::FsPtr f = mustMake("");
  std::string content;
  for (int i = 0; i < 1000; i++) content.push_back(static_cast<char>('0' + i % 10));
  Upload u = put(f, "thousand", content);
  ASSERT_FALSE(u.err);
  kit().ClearLog();
  // A start of -1 asks for the last 100 bytes. The size of 1000 is known, so it is turned into an
  // open range from 1000 - 100 = 900. In the next line both ends are inclusive: 10 to 19 is ten
  // bytes.
  EXPECT_EQ(readAll(u.obj, {std::make_shared<fs::RangeOption>(-1, 100)}), content.substr(900));
  EXPECT_EQ(readAll(u.obj, {std::make_shared<fs::RangeOption>(10, 19)}), content.substr(10, 10));
  EXPECT_EQ(headers("files/download", "Range"), (std::vector<std::string>{"bytes=900-", "bytes=10-19"}));
  // A read from the end makes no request: the service would refuse the range.
  EXPECT_EQ(readAll(u.obj, {std::make_shared<fs::SeekOption>(1000)}), "");
  EXPECT_EQ(kit().Log("files/download").size(), 2u);
  // A server on the way that ignores the range and sends the whole file in a 200: still only the
  // bytes asked for (cat --offset 5 --count 3).
  const struct {
    fs::OpenOptions options;
    std::string want;
  } ignored[] = {{{std::make_shared<fs::RangeOption>(5, 7)}, "567"},
                 {{std::make_shared<fs::SeekOption>(995)}, content.substr(995)}};
  // The planted answer is the full 1000 bytes with status 200, so the reader itself has to skip to
  // the offset and stop after the length: 5 to 7 leaves "567", and a seek to 995 leaves the last
  // five bytes.
  for (const auto& tc : ignored) {
    standin::Fault whole = standin::Fault::Status(200, content);
    whole.header.Set("Content-Type", "application/octet-stream");
    kit().AddFault("files/download", kit().Count("files/download") + 1, whole);
    EXPECT_EQ(readAll(u.obj, tc.options), tc.want);
  }
  Upload empty = put(f, "empty", "");
  ASSERT_FALSE(empty.err);
  kit().ClearLog();
  EXPECT_EQ(readAll(empty.obj, {std::make_shared<fs::RangeOption>(0, 10)}), "");
  // For an empty file the request is still made, but without a Range header, since no byte range
  // of it can be satisfied.
  EXPECT_EQ(headers("files/download", "Range"), std::vector<std::string>{""});

  fake_->Restrict("thousand");
  auto refused = u.obj->Open(Context(), {});
  ASSERT_FALSE(refused.ok());
  // Asking again would not change a refusal on legal grounds or policy, so the error is marked
  // against retries, and the mark must leave the tag readable.
  EXPECT_TRUE(fserrors::IsNoRetryError(refused.error()));
  EXPECT_TRUE(api::HasPathTag(refused.error(), "restricted_content"));
}

TEST_F(DropboxFake, RetriesByTheServiceAnswer) {
  fs::FsPtr f = mustMake("");
  const std::string busy =
      R"({"error_summary":"path/too_many_write_operations/..","error":{".tag":"path","path":{".tag":"too_many_write_operations"}}})";
  kit().AddFault("files/create_folder_v2", 1, standin::Fault::Status(409, busy));
  ASSERT_FALSE(f->Mkdir(Context(), "dir"));
  // One refused try and one that succeeded: the status 409 is retried here because of what the
  // summary says.
  EXPECT_EQ(kit().Count("files/create_folder_v2"), 2);

  // A path lookup failure is final.
  ASSERT_FALSE(put(f, "dir/x", "x").err);
  auto o = f->NewObject(Context(), "dir/x");
  ASSERT_TRUE(o.ok());
  const std::string missing =
      R"({"error_summary":"path_lookup/not_found/..","error":{".tag":"path_lookup","path_lookup":{".tag":"not_found"}}})";
  kit().AddFault("files/delete_v2", 1, standin::Fault::Status(409, missing));
  EXPECT_EQ((*o)->Remove(Context()).Message(), "path_lookup/not_found/..");
  // The same status with a different summary is sent once only, and its text reaches the caller
  // unchanged.
  EXPECT_EQ(kit().Count("files/delete_v2"), 1);

  // A rate limit with retry_after 0 is tried again after the pacer's own sleep.
  standin::Fault limited = standin::Fault::Status(
      429, R"({"error_summary":"too_many_requests/..","error":{"reason":{".tag":"too_many_requests"},"retry_after":0}})");
  kit().AddFault("files/get_metadata", kit().Count("files/get_metadata") + 1, limited);
  EXPECT_TRUE(f->NewObject(Context(), "dir/x").ok());

  // A single upload is tried once; its failure reads "upload failed".
  kit().AddFault("files/upload", kit().Count("files/upload") + 1, standin::Fault::Status(500, "oops"));
  // A single upload reads straight from the caller's source and keeps no buffer to send again, so
  // repeating it is left to the transfer engine.
  EXPECT_EQ(put(f, "dir/y", "y").err.Message(), "upload failed: oops");
  EXPECT_FALSE(fake_->At("dir/y").ok());
}

TEST_F(DropboxFake, AFailedAppendIsSentAgainWithTheSameBytes) {
  fs::FsPtr f = mustMake("", {{"chunk_size", "1k"}});
  std::string content;
  for (int i = 0; i < 3000; i++) content.push_back(static_cast<char>('a' + i % 23));
  // 3000 bytes in chunks of 1024 make a start, one append at offset 1024 and a finish with the
  // remaining 952 bytes. The first append and the first finish are both made to fail.
  kit().AddFault("files/upload_session/append_v2", 1, standin::Fault::Status(500, "append broke"));
  kit().AddFault("files/upload_session/finish", 1, standin::Fault::Status(503, "finish broke"));
  Upload u = put(f, "big", content);
  ASSERT_FALSE(u.err) << u.err.Message();
  EXPECT_EQ(kit().Count("files/upload_session/append_v2"), 2);
  auto appends = kit().Log("files/upload_session/append_v2");
  // Equal digests show that the second try began at the start of the chunk again and did not go on
  // from where the failed one had read to.
  EXPECT_EQ(appends[0].body_sha256, appends[1].body_sha256);
  EXPECT_EQ(*fake_->At("big")->content, content);
}

// An append whose answer was lost after the service took its bytes: the next try is told the
// session's offset and the upload goes on from there, sending nothing twice; a rate limit on an
// append or the finish is waited out for the time it names (here above the pacer's cap of 2 s).
TEST_F(DropboxFake, LostAppendAnswersAndRateLimitsOfASession) {
  fs::FsPtr f = mustMake("", {{"chunk_size", "1k"}});
  std::string content;
  for (int i = 0; i < 4000; i++) content.push_back(static_cast<char>('a' + i % 23));
  // 4000 bytes need appends at 1024 and 2048 and a finish at 3072. The faults sit on requests 1
  // and 3, because request 2 is the repeat of the first append; request 4 is then the repeat of
  // the second.
  kit().AddFault("files/upload_session/append_v2", 1, standin::Fault::LoseAnswer());
  kit().AddFault("files/upload_session/append_v2", 3, standin::Fault::LoseAnswer());
  standin::Fault limited = standin::Fault::Status(
      429, R"({"error_summary":"too_many_requests/..","error":{"reason":{".tag":"too_many_requests"},"retry_after":3}})");
  limited.header.Set("Retry-After", "3");
  limited.header.Set("Content-Type", "application/json");
  kit().AddFault("files/upload_session/finish", 1, limited);
  fstest::LogCapture logs;
  Upload u = put(f, "big", content);
  ASSERT_FALSE(u.err) << u.err.Message();
  EXPECT_EQ(*fake_->At("big")->content, content);
  // Two appends of 1k, each sent, cut, and answered "incorrect_offset" once more; then the finish
  // twice.
  std::vector<std::string> offsets;
  for (const auto& a : fake_->Args("files/upload_session/append_v2")) offsets.push_back(a["cursor"]["offset"].dump());
  EXPECT_EQ(offsets, (std::vector<std::string>{"1024", "1024", "2048", "2048"}));
  EXPECT_EQ(kit().Count("files/upload_session/finish"), 2);
  EXPECT_TRUE(logs.Has("Trying again in 3 seconds"));
}

TEST_F(DropboxFake, RateLimitsAndExpiringTokensOnTheServiceSchedule) {
  Start({.calls_per_second = 2, .token_calls = 5});
  fs::FsPtr f = mustMake("");
  // Single uploads are tried once (the transfer engine repeats them): folders show the retries.
  for (int i = 0; i < 8; i++) ASSERT_FALSE(f->Mkdir(Context(), "d/f" + std::to_string(i))) << i;
  auto listed = f->List(Context(), "d");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(listed->size(), 8u);
  // The remote must renew its token more than once, so a refresh that works a single time would
  // not be enough.
  EXPECT_GE(fake_->oauth().Refreshes(), 2);
  int limited = 0, expired = 0;
  for (const auto& e : kit().Log()) {
    limited += e.status == 429;
    expired += e.status == 401;
  }
  // Makes sure that both kinds of refusal really took place; without them the passing calls above
  // would prove nothing about retries.
  EXPECT_GT(limited, 0);
  EXPECT_GT(expired, 0);
}

// The stand-in refuses what the service refuses, so that a client spelling a request wrongly fails.
TEST_F(DropboxFake, StandinRefusesWhatTheServiceRefuses) {
  const std::string access = Json::parse(token_)["access_token"].get<std::string>();
  fake_->AddMember("ann@example.com", "dbmid:ann");
  // A plain REST client, not the backend, because the requests have to be wrong in ways the
  // backend would not produce.
  auto client = rest::NewClient(kit().HTTPClient());
  struct Case {
    const char* what;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    const char* says;
  };
  const std::string bearer = "Bearer " + access;
  const std::string list = "/api/2/files/list_folder";
  const std::string upload = "/content/2/files/upload";
  // Each case goes wrong in one respect and names both the status and a word of the answer, so
  // that a refusal for another reason does not count as a pass.
  const Case cases[] = {
      {"a field the call does not take", list, {{"Authorization", bearer}}, R"({"path":"","recursiv":false})", 400,
       "unknown field 'recursiv'"},
      {"a boolean as text", list, {{"Authorization", bearer}}, R"({"path":"","recursive":"false"})", 400,
       "recursive: expected bool"},
      {"a missing path", list, {{"Authorization", bearer}}, R"({"recursive":false})", 400, "missing required field 'path'"},
      {"no token", list, {}, R"({"path":""})", 400, "Authorization"},
      {"a token it never issued", list, {{"Authorization", "Bearer nonsense"}}, R"({"path":""})", 401,
       "invalid_access_token"},
      {"a member that is not one", list, {{"Authorization", bearer}, {"Dropbox-API-Select-User", "dbmid:bob"}},
       R"({"path":""})", 400, "select user"},
      {"a member on a team call", "/api/2/team/members/get_info",
       {{"Authorization", bearer}, {"Dropbox-API-Select-User", "dbmid:ann"}},
       R"({"members":[{".tag":"email","email":"ann@example.com"}]})", 400, "select user"},
      {"a path-root of no namespace", list,
       {{"Authorization", bearer}, {"Dropbox-API-Path-Root", R"({".tag": "namespace_id", "namespace_id": "7"})"}},
       R"({"path":""})", 422, "invalid_root"},
      {"raw non-ASCII in the argument header", upload,
       {{"Authorization", bearer}, {"Dropbox-API-Arg", "{\"path\":\"/caf\xC3\xA9\"}"}}, "x", 400, "non-ASCII"},
      {"a time with a fraction", upload,
       {{"Authorization", bearer},
        {"Dropbox-API-Arg", R"({"path":"/t","client_modified":"2020-01-02T03:04:05.5Z"})"}},
       "x", 400, "client_modified"},
      {"an offset the session has not reached", "/content/2/files/upload_session/append_v2",
       {{"Authorization", bearer},
        {"Dropbox-API-Arg", R"({"cursor":{"session_id":"session-x","offset":5},"close":false})"}},
       "x", 409, "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With IgnoreStatus a 4xx answer is returned as a response rather than an error, which leaves
    // its status and body to be checked.
    rest::Opts opts{.Method = "POST", .Path = c.path, .RootURL = fake_->URL(), .IgnoreStatus = true};
    opts.Body = std::make_shared<io::StringReader>(c.body);
    opts.ContentType = c.path.starts_with("/api") ? "application/json" : "application/octet-stream";
    opts.ExtraHeaders = c.headers;
    rest::CallResult r = client->Call(Context(), &opts);
    ASSERT_TRUE(r.resp) << r.err.Message();
    EXPECT_EQ(r.resp->status_code, c.status);
    EXPECT_THAT(rest::ReadBody(*r.resp).value_or(""), HasSubstr(c.says));
  }
  // Refused calls leave no recorded arguments, so Args in the other tests shows only what got past
  // these checks.
  EXPECT_TRUE(fake_->Args("files/list_folder").empty());
  EXPECT_FALSE(fake_->At("t").ok());
}

// Answers the service may give that the usual paths do not meet.
TEST_F(DropboxFake, UnusualAnswers) {
  fs::FsPtr f = mustMake("");
  ASSERT_FALSE(put(f, "a", "x").err);
  // A deleted entry in a page is logged and left out.
  kit().AddFault("files/list_folder", kit().Count("files/list_folder") + 1,
                 standin::Fault::Status(200, R"({"entries":[{".tag":"deleted","name":"old","path_display":"/old"},)"
                                             R"({".tag":"file","name":"a","path_display":"/a","size":1,)"
                                             R"("client_modified":"2020-01-01T00:00:00Z"}],"cursor":"c","has_more":false})"));
  {
    // The inner block ends the log capture before the other answers are tried.
    fstest::LogCapture logs;
    auto entries = f->List(Context(), "");
    ASSERT_TRUE(entries.ok()) << entries.error().Message();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0]->Remote(), "a");
    EXPECT_TRUE(logs.Has("ERROR") && logs.Has("Unknown type *deletedMetadata"));
  }
  // A link that exists already but is not listed.
  auto* linker = dynamic_cast<fs::PublicLinker*>(f.get());
  kit().AddFault("sharing/create_shared_link_with_settings", 1,
                 standin::Fault::Status(409, R"({"error_summary":"shared_link_already_exists/..","error":{".tag":"shared_link_already_exists"}})"));
  kit().AddFault("sharing/list_shared_links", 1, standin::Fault::Status(200, R"({"links":[],"has_more":false})"));
  // The two faults contradict each other: creating says that a link exists, listing shows none.
  // The backend must report this and not read the first element of an empty list.
  EXPECT_EQ(linker->PublicLink(Context(), "a").error().Message(),
            "Dropbox says the sharing link already exists, but list came back empty");
  // Account answers that do not name a known root.
  kit().AddFault("users/get_current_account", 1,
                 standin::Fault::Status(200, R"({"root_info":{".tag":"other","root_namespace_id":"5"}})"));
  EXPECT_THAT(make("/").err.Message(), HasSubstr("unknown RootInfo type"));
  // The remote made at the top has no leading "/" and does not ask for the account, so the two
  // calls of make("/") are requests 1 and 2 of this route.
  kit().AddFault("users/get_current_account", 2, standin::Fault::Status(400, "refused"));
  EXPECT_EQ(make("/").err.Message(), "get current account failed: refused");
}

// A source shorter or longer than its size never replaces the old file.
TEST_F(DropboxFake, ASourceThatLiesAboutItsSizeReplacesNothing) {
  fs::FsPtr f = mustMake("", {{"chunk_size", "1k"}});
  ASSERT_FALSE(put(f, "kept", "old content").err);
  // The source always gives 2500 bytes: against 3000 it ends too early, against 2000 it runs on.
  // Both sizes are above the chunk size of 1024, so both go through a session.
  for (int64_t declared : {3000, 2000}) {
    SCOPED_TRACE(declared);
    Upload u = put(f, "kept", std::string(2500, 'n'), declared);
    EXPECT_THAT(u.err.Message(), HasSubstr("upload failed: source gave 2500 bytes"));
    EXPECT_EQ(*fake_->At("kept")->content, "old content");
  }
  // The old content survives because a session changes nothing until it is finished, and neither
  // upload got that far.
  EXPECT_EQ(kit().Count("files/upload_session/finish"), 0);

  // A stream cut short ("unexpected EOF") is a failure, not its end.
  testutil::FailingReader cut(1500, io::ErrUnexpectedEOF());
  auto info = object::NewStaticObjectInfo("kept", Time::Now(), -1, true, std::nullopt, nullptr);
  // Called directly because put() builds its own reader from a string, and a string cannot fail
  // halfway.
  auto r = dynamic_cast<fs::PutStreamer*>(f.get())->PutStream(Context(), cut, info, {});
  EXPECT_EQ(r.error().Message(), "upload failed: unexpected EOF");
  EXPECT_EQ(*fake_->At("kept")->content, "old content");
}

// A sync of a folder holding names the service refuses skips them with their NOTICE and is no
// failed run: nothing is sent or deleted for them, what should go still goes, and a second run
// finds nothing to do but skip them again.
TEST_F(DropboxFake, SyncSkipsDisallowedNamesAndStillDeletes) {
  const testutil::TempDir dir("dropbox-skip");
  const std::vector<std::string> skipped = {"Thumbs.db", "sub/.DS_Store", "desktop.INI", ".dropbox.attr"};
  for (const std::string& name : skipped) testutil::WriteFile(dir / name, "ab");
  testutil::WriteFile(dir / "a.txt", "a");
  testutil::WriteFile(dir / "sub/b.txt", "b");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "local"}});
  fs::NewFsResult src = local::NewFs(Context(), "src", dir.path(), m);
  ASSERT_FALSE(src.err) << src.err.Message();
  fs::FsPtr f = mustMake("there");
  // A file that is in the destination only, so that the first sync has exactly one thing to
  // delete.
  ASSERT_FALSE(put(f, "gone.txt", "stale").err);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("sync " + std::to_string(run));
    fstest::LogCapture logs;
    // The statistics are shared by the process, so errors counted earlier would otherwise show up
    // in this run.
    accounting::GlobalStats()->ResetCounters();
    const int64_t uploads = kit().Count("files/upload"), deletes = kit().Count("files/delete_v2");
    EXPECT_FALSE(sync::Sync(Context(), mustMake("there"), src.fs, false));
    EXPECT_EQ(accounting::GlobalStats()->GetErrors(), 0);
    EXPECT_FALSE(logs.Has("corrupted on transfer"));
    EXPECT_FALSE(logs.Has("ERROR"));
    // The first run uploads "a.txt" and "sub/b.txt" and deletes "gone.txt"; the second finds them
    // equal and does neither. The skipped names add nothing to either count.
    EXPECT_EQ(kit().Count("files/upload") - uploads, run == 1 ? 2 : 0);
    EXPECT_EQ(kit().Count("files/delete_v2") - deletes, run == 1 ? 1 : 0);
    for (const std::string& name : skipped) EXPECT_EQ(fake_->At("there/" + name).error().Message(), "standin: item not found") << name;
    EXPECT_EQ(*fake_->At("there/a.txt")->content, "a");
    EXPECT_EQ(*fake_->At("there/sub/b.txt")->content, "b");
    EXPECT_EQ(fake_->At("there/gone.txt").error().Message(), "standin: item not found");
  }
  // Moved, a skipped file stays at its source, and that is no error either.
  accounting::GlobalStats()->ResetCounters();
  ASSERT_FALSE(operations::MoveFile(Context(), f, src.fs, "Thumbs.db", "Thumbs.db"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Thumbs.db"));
  EXPECT_EQ(accounting::GlobalStats()->GetErrors(), 0);
}

// The service hands out four-hour access tokens, and a refresh token only to a client that asks
// for offline access: a configured remote that did not ask stops working after four hours.
TEST(DropboxRules, TheAuthorisationAsksForOfflineAccess) {
  const oauthutil::ConfigOrExitOptions o = internal::ConfigOptions();
  // Looks at the finished authorisation URL, because the parameter takes effect only if the
  // options of the configuration step really reach it.
  const std::string url = internal::OAuthConfig().AuthCodeURL("state", o.auth_options);
  EXPECT_NE(url.find("token_access_type=offline"), std::string::npos) << url;
  // Not the other services' "access_type=offline" as a parameter of its own.
  EXPECT_FALSE(o.offline);
}

TEST_F(DropboxFake, SyncATreeThereAndBack) {
  // The remote is made anew whenever the helper asks for it, so nothing an earlier Fs kept in
  // memory can hide a difference. The upload counter lets the helper see from the service's side
  // what was sent.
  synctest::SyncThereAndBack({.name = "dropbox-sync",
                              .remote = [&] { return mustMake("there"); },
                              .tree = synctest::DefaultTree(3, 4),
                              .uploads = [&] { return kit().Count("files/upload"); }});
}

}  // namespace
}  // namespace zorvex::backend::dropbox
