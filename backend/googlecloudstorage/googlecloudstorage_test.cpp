/*
 * Checks the Google Cloud Storage remote in two stages: helper functions called directly, then
 * remotes built with NewFs and driven against a fake service. The fixture starts that fake, points
 * the process-wide hosts, credential hosts and environment at it, and only then can its helpers
 * make remotes that reach it. Tests usually seed objects straight into the fake, act through the
 * remote, and compare both what the remote returned and what the fake recorded: call counts,
 * request logs, stored content and ACLs. Faults are addressed by route and call number, so the
 * number of earlier calls on a route matters. A restarted fake has new addresses and keys, so
 * remotes must be made again after it.
 */
#include "backend/googlecloudstorage/googlecloudstorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/googlecloudstorage/api/api.h"
#include "backend/googlecloudstorage/api/credentials.h"
#include "backend/googlecloudstorage/googlecloudstorage_internal.h"
#include "backend/googlecloudstorage/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "lib/bucket/bucket.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::googlecloudstorage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

// ---- pure functions ----

TEST(GcsRules, RetryDecision) {
  // The rows 500 and 599 mark the two ends of the retried status range. For 403 and 429 the reason
  // decides, not the status. The wrapped 502 shows that the decision looks through added context
  // to the service error inside, and the final empty Error stands for success, which must not be
  // retried.
  struct Case {
    Error err;
    bool retry;
  } cases[] = {
      {api::NewServiceError(503, "Backend Error", {{"global", "backendError", ""}}), true},
      {api::NewServiceError(500, "x"), true},
      {api::NewServiceError(599, "x"), true},
      {api::NewServiceError(429, "x", {{"usageLimits", "userRateLimitExceeded", ""}}), true},
      {api::NewServiceError(403, "x", {{"usageLimits", "rateLimitExceeded", ""}}), true},
      // Only the first item counts, and a 429 needs the reason.
      {api::NewServiceError(403, "x", {{"", "forbidden", ""}, {"", "rateLimitExceeded", ""}}), false},
      {api::NewServiceError(429, "Too Many Requests"), false},
      {api::NewServiceError(404, "x", {{"global", "notFound", ""}}), false},
      {api::NewServiceError(403, "x", {{"global", "forbidden", ""}}), false},
      {api::NewServiceError(401, "x", {{"global", "authError", ""}}), false},
      {errors::Wrap(api::NewServiceError(502, "x"), "wrapped"), true},
      {errors::New("plain"), false},
      {Error(), false},
  };
  // The message is printed on a mismatch because the table rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(internal::shouldRetry(c.err), c.retry) << c.err.Message();
}

// Covers how a reply turns into an error. The retry decision depends on the status and the reasons
// kept here, so losing either would change which calls are repeated.
TEST(GcsRules, ErrorRecordKeepsStatusMessageAndReasons) {
  // The status text is passed as well as the body; it does not show up in the message when the
  // body holds the service's own error record.
  Error e = api::ErrorFromReply(
      404, "404 Not Found",
      R"({"error":{"code":404,"message":"No such object: b/o","errors":[{"domain":"global","reason":"notFound"}]}})");
  // Finds the service's error record inside the general Error. The result is a pointer that may be
  // null, hence the ASSERT before it is used.
  const api::ServiceError* g = api::AsServiceError(e);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->code(), 404);
  EXPECT_EQ(g->items().at(0).Reason, "notFound");
  // The reason follows the message after a comma. Other tests compare whole messages in this form,
  // such as the 401 ending in "authError".
  EXPECT_EQ(e.Message(), "googleapi: Error 404: No such object: b/o, notFound");
  // Not the service's record: the status and the body (or the status text) are kept.
  EXPECT_EQ(api::ErrorFromReply(502, "502 Bad Gateway", "upstream\n").Message(), "googleapi: Error 502: upstream");
  // With an empty body the status text takes its place, so 502 shows twice: once as the code and
  // once from "502 Bad Gateway". In the row before, the body's trailing newline is dropped.
  EXPECT_EQ(api::ErrorFromReply(502, "502 Bad Gateway", "").Message(), "googleapi: Error 502: 502 Bad Gateway");
}

TEST(GcsRules, TimesAndDigests) {
  // Five nanoseconds become "000000005": the fraction keeps its leading zeros, so a time written
  // to metadata has a fixed width down to the nanosecond.
  EXPECT_EQ(internal::formatTime(Time::Unix(1500000000, 5).UTC()), "2017-07-14T02:40:00.000000005Z");
  // An offset of -5400 seconds is one and a half hours west, so 02:40 UTC reads 01:10 with
  // "-01:30". The zone is kept rather than converted to UTC, and a zero fraction is still written
  // out.
  EXPECT_EQ(internal::formatTime(Time::Unix(1500000000, 0).In(-5400)), "2017-07-14T01:10:00.000000000-01:30");
  // MD5 of "" in base64 and hex.
  EXPECT_EQ(internal::md5FromBase64("1B2M2Y8AsgTpgAmY7PhCfg==").value(), "d41d8cd98f00b204e9800998ecf8427e");
  // An absent digest is not an error; it comes back as an empty string, which callers read as "no
  // MD5 known".
  EXPECT_EQ(internal::md5FromBase64("").value(), "");
  // Four ways to be wrong: padding missing, characters outside the base64 alphabet, a hex digest
  // that happens to be valid base64 but decodes to 24 bytes, and "AAAA", which decodes to 3 bytes.
  // The last two fail on length, since an MD5 has 16 bytes.
  for (const char* bad : {"1B2M2Y8AsgTpgAmY7PhCfg", "!!2M2Y8AsgTpgAmY7PhCfg==", "d41d8cd98f00b204e9800998ecf8427e", "AAAA"}) {
    EXPECT_FALSE(internal::md5FromBase64(bad).ok()) << bad;
  }
  // The slash must be escaped too, because an object name fills a single segment of the request
  // path. The accented letter is escaped byte by byte from its UTF-8 form, C3 A9, while "~" stays
  // as it is.
  EXPECT_EQ(api::PathEscape("a/b c#?%é~"), "a%2Fb%20c%23%3F%25%C3%A9~");
}

// Pins the names under which settings are stored, along with the flags that decide how they are
// shown. Renaming an option would leave existing configurations without their value.
TEST(GcsRegistration, OptionsAndSecrets) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(info->Name, "google cloud storage");
  EXPECT_EQ(info->Prefix, "gcs");
  std::vector<std::string> names;
  for (const auto& o : info->Options) names.push_back(o.Name);
  // The comparison includes the order of the options, so a new option has to be added here at the
  // same position as in the registration.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "client_secret", "project_number", "service_account_file",
                                             "service_account_credentials", "object_acl", "bucket_acl",
                                             "bucket_policy_only", "location", "storage_class"}));
  for (const auto& o : info->Options) {
    // No option may be advanced, required or a password. Every setting can therefore be left
    // blank, which the default credentials path relies on.
    EXPECT_FALSE(o.Advanced || o.Required || o.IsPassword) << o.Name;
    if (o.Name == "service_account_credentials") {
      EXPECT_TRUE(o.IsSecret);
      // The credentials blob is marked secret and also hidden; client_secret below is checked just
      // for being secret.
      EXPECT_EQ(o.Hide, fs::OptionHideBoth);
    }
    if (o.Name == "client_secret") {
      EXPECT_TRUE(o.IsSecret);
    }
    // This build has no built-in client: the help says what to do instead of "Leave blank normally".
    if (o.Name == "client_id") {
      EXPECT_THAT(o.Help, HasSubstr("no built-in client"));
      EXPECT_THAT(o.Help, Not(HasSubstr("Leave blank normally")));
    }
    if (o.Name == "location") {
      // The count has to change together with the list of location examples.
      EXPECT_EQ(o.Examples.size(), 20u);
    }
  }
}

// ---- against the stand-in ----

class GcsFake : public ::testing::Test {
 protected:
  // A test that needs other options calls StartFake again in its body, which replaces the fake
  // made here.
  void SetUp() override { StartFake({}); }
  // Starts a fake and redirects everything process-wide to it. The order matters: the hosts must
  // be set before a remote is made, since the remote takes its endpoints from them. After a second
  // call, older remotes, objects and tokens belong to a fake that is gone.
  void StartFake(gcsstandin::Options o) {
    // The previous fake is destroyed before the next one starts, so two are not alive at once.
    fake_.reset();
    // Returns an Error, so false means success. It comes before the start because the clients must
    // accept the fake's test certificate.
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = gcsstandin::FakeGCS::Start(std::move(o));
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::Hosts h;
    h.api = fake_->APIURL();
    h.upload = fake_->UploadURL();
    h.auth_url = fake_->URL() + "/oauth/authorize";
    h.token_url = fake_->URL() + "/oauth/token";
    // A prefix that differs from the real service's, so a scope seen in the fake's log shows that
    // the configured prefix was used and not a built-in one.
    h.scope_prefix = "https://scopes.standin/auth/";
    internal::SetHosts(h);
    // The default credentials have hosts of their own, apart from internal::Hosts, and would
    // otherwise still point at the real token endpoint. No metadata host is given here;
    // DefaultCredentials sets one when it gets to that source.
    api::SetDefaultCredentialsHosts({.metadata = "", .token_url = fake_->URL() + "/oauth/token"});
    // No default credentials of the machine running the tests.
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    // A directory of this process's own: tests of this fixture run side by side in other processes.
    gcloud_dir_ = testutil::TempDir("gcs-gcloud");
    // The lookup of the well-known credentials file goes to this empty directory, so a developer's
    // own gcloud login cannot make a test pass. DefaultCredentials writes its file here.
    setenv("CLOUDSDK_CONFIG", gcloud_dir_.path().c_str(), 1);
    // The key belongs to this one fake, so it is fetched again on every start; settings() hands it
    // to the remotes.
    key_ = fake_->ServiceAccountKey();
    fake_->MakeBucket("bkt");
  }
  // Stops the fake while the rest of the fixture still exists. The hosts and environment keep
  // their last values until the next SetUp replaces them.
  void TearDown() override { fake_.reset(); }

  // Builds a remote's configuration from working defaults, signing in with the fake's service
  // account key. Entries in extra override a default, and the value "<unset>" removes the key
  // altogether: {"project_number", "<unset>"} gives a remote with no project number, which differs
  // from one whose value is blank.
  configmap::MapperPtr settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {
        {"type", "google cloud storage"}, {"service_account_credentials", key_}, {"project_number", fake_->project()}};
    for (auto& [k, v] : extra) {
      if (v == "<unset>") {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    return std::make_shared<configmap::Simple>(m);
  }
  // Makes a remote that is expected to come up without any error. A root that names an object
  // yields ErrorIsFile and would fail here, so tests of that case call NewFs themselves. EXPECT is
  // used because a function returning a value cannot contain ASSERT.
  fs::FsPtr remote(const std::string& root, std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = NewFs(Context(), "gcs", root, settings(std::move(extra)));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // Uploads through the remote, unlike stored(), so it adds to the upload counts. The default time
  // has non-zero nanoseconds, so a loss of precision would show. Returns nullptr after a failed
  // upload, with the failure already reported.
  fs::ObjectPtr put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                    Time t = Time::Unix(1600000000, 123456789)) {
    io::StringReader in(content);
    Result<fs::ObjectPtr> o = f->Put(Context(), in, object::NewStaticObjectInfo(remote, t, content.size(), true, {}, nullptr), {});
    EXPECT_TRUE(o.ok()) << o.error().Message();
    return o.ok() ? *o : nullptr;
  }
  // Folds failures into the result as "ERR " plus the message, whether opening or reading failed.
  // One string comparison then covers both outcomes, and a test of a failure matches on the "ERR"
  // prefix.
  static std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    Result<fs::ReadCloserPtr> r = o->Open(Context(), opts);
    if (!r.ok()) return "ERR " + r.error().Message();
    Result<std::string> s = io::ReadAll(**r);
    (*r)->Close().Ignore();
    return s.ok() ? *s : "ERR " + s.error().Message();
  }
  // Turns entries into strings such as "d d/sub" for a directory and "o d/a" for an object. The
  // order is kept as received, so comparisons check the listing's order too.
  static std::vector<std::string> names(const fs::DirEntries& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back((dynamic_cast<fs::Directory*>(e.get()) ? "d " : "o ") + e->Remote());
    return out;
  }
  // Places an object in the fake directly, with no request counted. Its update time is
  // 1577934245678 ms, which tests expect back as Time::Unix(1577934245, 678000000) when there is
  // no usable mtime. With md5 false the object carries no digest.
  void stored(const std::string& bucket, const std::string& name, std::string content = "x",
              std::map<std::string, std::string> meta = {}, bool md5 = true) {
    fake_->PutObject(bucket, name, {.content = std::move(content), .metadata = std::move(meta), .md5 = md5,
                                    .updated_ms = 1577934245678});
  }

  // Owned by the fixture; null between the reset in StartFake and a successful start.
  std::unique_ptr<gcsstandin::FakeGCS> fake_;
  std::string key_;
  testutil::TempDir gcloud_dir_{"gcs-gcloud"};
};

// ---- sign-in ----

TEST_F(GcsFake, CredentialsOrder) {
  // The table walks through the sources in order of precedence: the credentials blob, the
  // credentials file, the token, and last the default credentials.
  const testutil::TempDir tmp("gcs-creds");
  const std::string& dir = tmp.path();
  const std::string key_file = dir + "/key.json";
  std::ofstream(key_file) << key_;
  // Referred to as ${ZX_GCS_KEYDIR} in a row below, to show that the file setting is expanded
  // before it is opened.
  setenv("ZX_GCS_KEYDIR", dir.c_str(), 1);
  // extra is laid over settings(), which supplies a valid blob. Rows about the other sources must
  // therefore unset the blob first, or it would win. err is compared as a prefix, so a row may
  // give just the stable start of a longer message.
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    const char* err;  // "" for success
  } cases[] = {
      // The blob wins: the file is then never read, even when it does not exist.
      {"blob over a missing file", {{"service_account_file", dir + "/missing.json"}}, ""},
      {"file, with the environment expanded",
       {{"service_account_credentials", "<unset>"}, {"service_account_file", "${ZX_GCS_KEYDIR}/key.json"}}, ""},
      {"missing file",
       {{"service_account_credentials", "<unset>"}, {"service_account_file", dir + "/missing.json"}},
       "error opening service account credentials file: no such file or directory"},
      {"bad blob",
       {{"service_account_credentials", R"({"type":"authorized_user"})"}},
       "failed configuring Google Cloud Storage Service Account: error processing credentials: service account "
       "credentials: 'type' field is \"authorized_user\""},
      // No service account and no token: the default credentials, here none at all.
      {"nothing", {{"service_account_credentials", "<unset>"}}, "failed to configure Google Cloud Storage: google: could not find default credentials"},
      // A token but no client of its own and none built in: the OAuth path fails at once, and the
      // default credentials are tried instead.
      {"token without a client",
       {{"service_account_credentials", "<unset>"}, {"token", fake_->TokenJSON()}},
       "failed to configure Google Cloud Storage"},
      {"token with the remote's client",
       {{"service_account_credentials", "<unset>"},
        {"token", fake_->TokenJSON()},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::NewFsResult r = NewFs(Context(), "gcs", "bkt", settings(c.extra));
    if (*c.err == 0) {
      ASSERT_FALSE(r.err) << r.err.Message();
      // Making a remote on a bare bucket does not probe the service, so success there proves
      // little. The listing is what sends a request with the credentials. The bucket is empty,
      // hence the empty list.
      EXPECT_EQ(names(r.fs->List(Context(), "").value()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.fs, nullptr);
      EXPECT_THAT(r.err.Message(), StartsWith(c.err));
    }
  }
  // No metadata host was configured, so none of the rows may have obtained a token from there, not
  // even those that fell through to the default credentials.
  EXPECT_EQ(fake_->kit().Count("metadata.token"), 0);
}

// Goes through the default credential sources in the order they are consulted: the environment's
// key file, the well-known file, then the metadata service. Each later part needs the earlier
// source removed.
TEST_F(GcsFake, DefaultCredentials) {
  const testutil::TempDir tmp("gcs-adc");
  const std::string& dir = tmp.path();
  const std::string key_file = dir + "/key.json";
  std::ofstream(key_file) << key_;
  // Without the blob, and with no file or token set, a remote is left with the default
  // credentials.
  auto noCreds = std::map<std::string, std::string>{{"service_account_credentials", "<unset>"}};
  // Makes a new remote for every source, so that a token held by an earlier remote cannot hide a
  // broken one, and lists so that the token is really used.
  auto works = [&](const char* what) {
    SCOPED_TRACE(what);
    fs::FsPtr f = remote("bkt", noCreds);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->List(Context(), "").ok());
  };
  // The environment's key file.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", key_file.c_str(), 1);
  works("GOOGLE_APPLICATION_CREDENTIALS");
  // One token exchange for the one remote made so far, which shows that the key file was the
  // source.
  EXPECT_EQ(fake_->kit().Count("sa.token"), 1);
  // A variable naming a missing file is an error; the search does not move on to the next source,
  // and the message names the variable so the user knows what to correct.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir + "/none.json").c_str(), 1);
  fs::NewFsResult bad = NewFs(Context(), "gcs", "bkt", settings(noCreds));
  EXPECT_THAT(bad.err.Message(), HasSubstr("GOOGLE_APPLICATION_CREDENTIALS environment variable"));
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  // The well-known file: a user's refresh token.
  const std::string refresh = jsonw::Json::parse(fake_->TokenJSON()).value("refresh_token", "");
  ASSERT_FALSE(refresh.empty());
  const std::string well_known = gcloud_dir_.path() + "/application_default_credentials.json";
  std::ofstream(well_known) << jsonw::Marshal(jsonw::Json{{"type", "authorized_user"},
                                                          {"client_id", "standin-client"},
                                                          {"client_secret", "standin-secret"},
                                                          {"refresh_token", refresh}})
                                   .value();
  // Taken before the remote is made, as issuing TokenJSON or earlier steps may have touched the
  // count. The file holds no access token, so exactly one refresh must follow.
  const int refreshes = fake_->oauth().Refreshes();
  works("well-known file");
  EXPECT_EQ(fake_->oauth().Refreshes(), refreshes + 1);
  // Opening the stream truncates the file, so the user credentials are replaced. A type that is
  // not supported stops the search with an error.
  std::ofstream(well_known) << R"({"type":"external_account"})";
  EXPECT_THAT(NewFs(Context(), "gcs", "bkt", settings(noCreds)).err.Message(),
              HasSubstr("google: unknown credential type: \"external_account\""));
  // The well-known file comes before the metadata service; left in place, its unknown type would
  // end the search before the next step.
  stdfs::remove(well_known);
  // The metadata service, here the stand-in on 127.0.0.1.
  api::SetDefaultCredentialsHosts({.metadata = fake_->URL(), .token_url = fake_->URL() + "/oauth/token"});
  works("metadata service");
  EXPECT_EQ(fake_->kit().Count("metadata.token"), 1);
  // The scope is scope_prefix followed by "devstorage.full_control", which shows that SetHosts
  // reaches this query as well.
  EXPECT_EQ(fake_->kit().Log("metadata.token").at(0).query, "scopes=https://scopes.standin/auth/devstorage.full_control");
}

// Set-up without a client and without default credentials fails at once. (Not in the fixture: a
// death test's child runs the test again from its start, and the fixture starts a service and
// makes a directory.)
TEST(GcsSetUp, WithoutAClientOrDefaultCredentialsFailsAtOnce) {
  // In this style the child process starts the test program anew instead of forking in mid-run,
  // which is dependable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  api::SetDefaultCredentialsHosts({.metadata = ""});
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  // The directory does not exist, so the well-known file cannot be found either. With the variable
  // unset and no metadata host, every default source is closed.
  setenv("CLOUDSDK_CONFIG", "/nonexistent-zorvex-gcloud", 1);
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "google cloud storage"}});
  // No built-in client and none of the remote's own: no sign-in link, no wait for a code.
  EXPECT_EXIT(Config(Context(), "gcs", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
  // Restores the process for tests that run after this one, as there is no fixture here to do it.
  unsetenv("CLOUDSDK_CONFIG");
  api::SetDefaultCredentialsHosts({});
}

// With default credentials there is nothing to ask.
TEST_F(GcsFake, SetUpWithDefaultCredentials) {
  // Built by hand rather than with settings(), because the service account key there would answer
  // the sign-in question before the default credentials were tried.
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "google cloud storage"}});
  const testutil::TempDir tmp("gcs-setup");
  const std::string key_file = tmp.path() + "/key.json";
  std::ofstream(key_file) << key_;
  setenv("GOOGLE_APPLICATION_CREDENTIALS", key_file.c_str(), 1);
  // Has to return normally. Without usable default credentials the same call ends the process, as
  // the test before shows.
  Config(Context(), "gcs", m);
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  // Nothing may be written to the configuration, as a stored token would take the place of the
  // default credentials later.
  EXPECT_EQ(m->Get("token"), std::nullopt);
}

TEST_F(GcsFake, TokensAreRenewedAndRefusalsReported) {
  // With a lifetime of 11 seconds and renewal 10 seconds before expiry, a token is used for about
  // one second, so the renewal is seen without a long wait.
  StartFake({.token_lifetime = std::chrono::seconds(11)});
  fs::FsPtr f = remote("bkt");
  stored("bkt", "a");
  // A token is used until ten seconds before it expires, then the next assertion gets another.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Keeps making calls because a renewal happens when a request needs a token. The deadline bounds
  // the loop should no renewal ever come, and the check after it then fails.
  while (fake_->kit().Count("sa.token") < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(f->NewObject(Context(), "a").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(fake_->kit().Count("sa.token"), 2);
  // Renewal has to happen ahead of expiry; a 401 in the log would mean that an expired token had
  // been sent.
  for (const auto& e : fake_->kit().Log()) EXPECT_NE(e.status, 401) << e.route;
  // A token the service refuses while the client still holds it valid: 401 is not retried.
  StartFake({});
  // The earlier remote talks to the fake that was just replaced, so a new one is needed.
  f = remote("bkt");
  stored("bkt", "a");
  ASSERT_TRUE(f->NewObject(Context(), "a").ok());
  fake_->ExpireTokens();
  Result<fs::ObjectPtr> o = f->NewObject(Context(), "a");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "googleapi: Error 401: Invalid Credentials, authError");
  // One successful lookup before the tokens were expired and one refused after it; a retry would
  // make it three.
  EXPECT_EQ(fake_->kit().Count("objects.get"), 2);
}

// ---- the root ----

TEST_F(GcsFake, RootNamingAnObject) {
  stored("bkt", "dir/file.txt", "hello");
  stored("bkt", "file.txt", "hello");
  // str is the expected description, which has to follow the root after it was adjusted, not the
  // one that was passed in.
  struct Case {
    const char* root;
    bool is_file;
    const char* root_after;
    const char* str;
  } cases[] = {
      {"bkt/dir/file.txt", true, "bkt/dir", "GCS bucket bkt path dir"},
      {"bkt/file.txt", true, "bkt", "GCS bucket bkt"},
      {"bkt/dir/nothing", false, "bkt/dir/nothing", "GCS bucket bkt path dir/nothing"},
      {"/bkt/", false, "bkt", "GCS bucket bkt"},
      {"", false, "", "GCS root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // The count is compared with a value taken just before, so a row does not depend on the calls
    // of the rows above.
    fake_->kit().ClearLog();
    const int before = fake_->kit().Count("objects.get");
    fs::NewFsResult r = NewFs(Context(), "gcs", c.root, settings());
    // Even with ErrorIsFile a usable remote comes back. It is rooted at the object's parent, which
    // lets the caller look up the object by its last name.
    ASSERT_NE(r.fs, nullptr);
    EXPECT_EQ(r.err, c.is_file ? fs::ErrorIsFile() : Error()) << r.err.Message();
    EXPECT_EQ(r.fs->Root(), c.root_after);
    EXPECT_EQ(r.fs->String(), c.str);
    // Only a root below a bucket is probed.
    const bool probed = std::string(c.root).find('/', 1) != std::string::npos && std::string(c.root) != "/bkt/";
    EXPECT_EQ(fake_->kit().Count("objects.get") - before, probed ? 1 : 0);
    if (c.is_file) {
      // Both rows that name an object end in "file.txt", so the lookup relative to the new root is
      // the same for them.
      EXPECT_EQ(read(r.fs->NewObject(Context(), "file.txt").value()), "hello");
    }
  }
}

// ---- listing ----

TEST_F(GcsFake, Listings) {
  // Markers are objects whose name ends in "/". The empty ones must not appear as files, while the
  // one holding data must not be lost in a recursive listing.
  stored("bkt", "d/", "");           // a directory marker
  stored("bkt", "d/a", "1");
  stored("bkt", "d/sub/", "");       // another, one level down
  stored("bkt", "d/sub/x", "22");
  stored("bkt", "d/full/", "data");  // a "marker" with data
  stored("bkt", "top", "333");
  fake_->MakeBucket("other");
  stored("other", "o1");
  // Like read(), turns an error into an "ERR" string so that a failed listing can sit in the same
  // table as a good one.
  auto list = [](const fs::FsPtr& f, const std::string& dir) {
    Result<fs::DirEntries> r = f->List(Context(), dir);
    return r.ok() ? names(*r) : std::vector<std::string>{"ERR " + r.error().Message()};
  };
  // Recursive listings arrive in batches through the callback, which returns an empty Error to ask
  // for more. The batches are joined in the order they came.
  auto listR = [](const fs::FsPtr& f, const std::string& dir) {
    fs::DirEntries all;
    Error err = dynamic_cast<fs::ListRer*>(f.get())->ListR(Context(), dir, [&](fs::DirEntries b) {
      all.insert(all.end(), b.begin(), b.end());
      return Error();
    });
    return err ? std::vector<std::string>{"ERR " + err.Message()} : names(all);
  };
  // The same bucket seen from three roots, since entry names are relative to the root: "d/a" from
  // the bucket is "a" from bkt/d and "bkt/d/a" from above.
  fs::FsPtr b = remote("bkt"), d = remote("bkt/d"), top = remote("");
  struct Case {
    const char* what;
    std::vector<std::string> got, want;
  } cases[] = {
      {"bucket top", list(b, ""), {"d d", "o top"}},
      {"markers list nothing", list(b, "d"), {"d d/full", "d d/sub", "o d/a"}},
      {"below a marker", list(b, "d/sub"), {"o d/sub/x"}},
      {"root inside the bucket", list(d, ""), {"d full", "d sub", "o a"}},
      {"recursive: a marker with data is an object", listR(b, "d"), {"o d/a", "o d/full/", "o d/sub/x"}},
      {"above the buckets", list(top, ""), {"d bkt", "d other"}},
      {"a bucket from above", list(top, "other"), {"o other/o1"}},
      {"recursive from above", listR(top, ""),
       {"d bkt", "o bkt/d/a", "o bkt/d/full/", "o bkt/d/sub/x", "o bkt/top", "d other", "o other/o1"}},
      {"missing bucket", list(remote("nobucket"), ""), {"ERR directory not found"}},
      {"no project", list(remote("", {{"project_number", "<unset>"}}), ""),
       {"ERR can't list buckets without project number"}},
  };
  // The listings ran while the table was being built; this loop compares the results. Directories
  // precede objects in the plain listings. There "d/full/" is a directory, whereas the recursive
  // one reports it as an object because it has data.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Sizes as the service tells them; listed objects need no further call.
  fake_->kit().ClearLog();
  // A baseline to prove that the size, hash and time below come from the listing's own answer.
  const int gets = fake_->kit().Count("objects.get");
  fs::DirEntries es = b->List(Context(), "d/sub").value();
  auto* o = dynamic_cast<fs::Object*>(es.at(0).get());
  EXPECT_EQ(o->Size(), 2);
  EXPECT_EQ(o->Hash(Context(), hash::MD5).value(), "b6d767d2f8ed5d21a44b0e5886680cb9");
  EXPECT_EQ(o->ModTime(Context()), Time::Unix(1577934245, 678000000));
  EXPECT_EQ(fake_->kit().Count("objects.get"), gets);
  // The listing asked with the delimiter, and pages of 1000.
  auto q = fake_->kit().Log("objects.list").back().query;
  EXPECT_THAT(q, HasSubstr("delimiter=/"));
  EXPECT_THAT(q, HasSubstr("maxResults=1000"));
  // The trailing slash is added to the directory asked for. Without it a sibling such as
  // "d/subway" would match the prefix as well.
  EXPECT_THAT(q, HasSubstr("prefix=d/sub/"));
}

TEST_F(GcsFake, ListingPagesAndOddAnswers) {
  // With pages of 1000, 2100 objects need three requests of 1000, 1000 and 100. The zero-padded
  // numbers keep the names in order.
  for (int i = 0; i < 2100; i++) stored("bkt", gofmt::Sprintf("many/f%04d", i));
  fs::FsPtr b = remote("bkt");
  fake_->kit().ClearLog();
  EXPECT_EQ(b->List(Context(), "many").value().size(), 2100u);
  EXPECT_EQ(fake_->kit().Log("objects.list").size(), 3u);
  // Prefixes without "/" are ignored, names outside the prefix left out (logged), never failing.
  const std::string odd = R"({"kind":"storage#objects","prefixes":["many/p/","many/q","other/"],
    "items":[{"name":"elsewhere/x","size":"1"},{"name":"many/ok","size":"2","updated":"2020-01-02T03:04:05.678Z"}]})";
  fs::FsPtr many = remote("bkt/many");
  // Call numbers count from 1, so the current count plus one is the next call. From this answer
  // "many/p/" becomes directory "p" and "many/ok" becomes object "ok"; the other three names are
  // dropped.
  fake_->kit().AddFault("objects.list", fake_->kit().Count("objects.list") + 1, standin::Fault::Status(200, odd));
  EXPECT_EQ(names(many->List(Context(), "").value()), (std::vector<std::string>{"d p", "o ok"}));
}

// ---- buckets ----

TEST_F(GcsFake, MakingAndRemovingBuckets) {
  // Rooted above the buckets, so the first part of each path given to Mkdir is the bucket.
  fs::FsPtr top = remote("", {{"location", "eu"}, {"storage_class", "NEARLINE"}});
  // Only the bucket is made; a second Mkdir knows it.
  ASSERT_FALSE(top->Mkdir(Context(), "nb/a/b"));
  ASSERT_FALSE(top->Mkdir(Context(), "nb"));
  EXPECT_EQ(fake_->kit().Count("buckets.insert"), 1);
  // No ACL was configured, yet "private" is sent: that is the default when bucket_policy_only is
  // off.
  EXPECT_EQ(fake_->BucketSettings("nb"),
            (std::map<std::string, std::string>{{"bucketPolicyOnly", "false"}, {"location", "eu"},
                                                {"predefinedAcl", "private"}, {"storageClass", "NEARLINE"}}));
  // Bucket policy only: no ACL, the policy set.
  fs::FsPtr policy = remote("", {{"bucket_policy_only", "true"}, {"bucket_acl", "publicRead"}});
  ASSERT_FALSE(policy->Mkdir(Context(), "pb"));
  EXPECT_EQ(fake_->BucketSettings("pb").at("bucketPolicyOnly"), "true");
  EXPECT_EQ(fake_->BucketSettings("pb").at("predefinedAcl"), "");
  // An existing bucket is found by the probe and not made again.
  fs::FsPtr again = remote("");
  ASSERT_FALSE(again->Mkdir(Context(), "bkt"));
  // Still just the insertions for nb and pb.
  EXPECT_EQ(fake_->kit().Count("buckets.insert"), 2);
  // Without a project number; a failed creation is not remembered.
  fs::FsPtr noproj = remote("", {{"project_number", "<unset>"}});
  EXPECT_EQ(noproj->Mkdir(Context(), "np").Message(), "can't make bucket without project number");
  EXPECT_EQ(noproj->Mkdir(Context(), "np").Message(), "can't make bucket without project number");
  // The probe is an object listing. One each for nb, pb and bkt, and two for np: the second
  // attempt on np probes again because the failed one was not remembered. The next fault is
  // numbered 6 for the same reason.
  EXPECT_EQ(fake_->kit().Count("objects.list"), 5);
  // A probe that fails otherwise than 404.
  fake_->kit().AddFault("objects.list", 6, standin::Fault::Status(403, R"({"error":{"code":403,"message":"denied"}})"));
  // A refusal says nothing about whether the bucket exists, so Mkdir stops instead of trying to
  // create it.
  EXPECT_EQ(remote("")->Mkdir(Context(), "zz").Message(), "failed to get bucket: googleapi: Error 403: denied");
  // Rmdir: a path below a bucket needs nothing; a bucket with objects is refused by the service.
  put(top, "nb/file", "x");
  const int deletes = fake_->kit().Count("buckets.delete");
  EXPECT_FALSE(top->Rmdir(Context(), "nb/a"));
  EXPECT_EQ(fake_->kit().Count("buckets.delete"), deletes);
  EXPECT_THAT(top->Rmdir(Context(), "nb").Message(), HasSubstr("The bucket you tried to delete is not empty."));
  ASSERT_FALSE(top->NewObject(Context(), "nb/file").value()->Remove(Context()));
  EXPECT_FALSE(top->Rmdir(Context(), "nb"));
  EXPECT_FALSE(fake_->HasBucket("nb"));
  // This remote has just deleted the bucket, and a second Rmdir reports that with a distinct error
  // that callers can recognise.
  EXPECT_EQ(top->Rmdir(Context(), "nb"), bucket::ErrAlreadyDeleted());
}

// ---- objects ----

TEST_F(GcsFake, ModificationTimes) {
  // The zone counts: 04:05:06+01:00 is 03:05:06 UTC, or 1612321506, exactly 3600 seconds before
  // the "short" object's 04:05:06Z.
  stored("bkt", "ns", "x", {{"mtime", "2021-02-03T04:05:06.123456789+01:00"}});
  stored("bkt", "short", "x", {{"mtime", "2021-02-03T04:05:06.5Z"}});
  stored("bkt", "bad", "x", {{"mtime", "yesterday"}, {"other", "kept"}});
  stored("bkt", "none", "x");
  fs::FsPtr b = remote("bkt");
  const Time updated = Time::Unix(1577934245, 678000000);
  // An mtime that does not parse is treated like a missing one: the service's own update time is
  // used and the lookup still succeeds.
  struct Case {
    const char* name;
    Time want;
  } cases[] = {{"ns", Time::Unix(1612321506, 123456789)},
               {"short", Time::Unix(1612325106, 500000000)},
               {"bad", updated},
               {"none", updated}};
  for (const auto& c : cases) EXPECT_EQ(b->NewObject(Context(), c.name).value()->ModTime(Context()), c.want) << c.name;
  // Set by a copy onto itself: the data stays, other metadata too, the time to the nanosecond.
  fs::ObjectPtr o = b->NewObject(Context(), "bad").value();
  // A zone of +02:00 turns 22:13:20 UTC on 14 November into 00:13:20 on the 15th, which is the
  // text expected in the metadata.
  const Time t = Time::Unix(1700000000, 987654321).In(7200);
  ASSERT_FALSE(o->SetModTime(Context(), t));
  EXPECT_EQ(fake_->kit().Count("objects.copy"), 1);
  EXPECT_EQ(fake_->kit().Count("upload.start"), 0);
  auto got = fake_->GetObject("bkt", "bad");
  EXPECT_EQ(got->metadata, (std::map<std::string, std::string>{{"mtime", "2023-11-15T00:13:20.987654321+02:00"},
                                                               {"other", "kept"}}));
  // The copy is a new write of the object, so the remote's ACL setting goes with it, here the
  // default "private".
  EXPECT_EQ(fake_->ObjectACL("bkt", "bad"), "private");
  EXPECT_EQ(b->NewObject(Context(), "bad").value()->ModTime(Context()), t);
  // The object in hand has to show the new time too, not just one looked up afresh.
  EXPECT_EQ(o->ModTime(Context()), t);
}

TEST_F(GcsFake, HashesAndNotFound) {
  // Stored without a digest. Asking for its MD5 gives "" and no error, meaning unknown, whereas
  // SHA1 is an error because this remote does not offer it.
  stored("bkt", "composite", "abc", {}, false);
  stored("bkt", "dir/x");
  fs::FsPtr b = remote("bkt");
  EXPECT_EQ(b->NewObject(Context(), "composite").value()->Hash(Context(), hash::MD5).value(), "");
  EXPECT_EQ(b->NewObject(Context(), "composite").value()->Hash(Context(), hash::SHA1).error(), hash::ErrUnsupported());
  // A damaged md5Hash is logged and leaves no MD5.
  fake_->kit().AddFault("objects.get", fake_->kit().Count("objects.get") + 1,
                        standin::Fault::Status(200, R"({"name":"composite","size":"3","md5Hash":"%%%"})"));
  EXPECT_EQ(b->NewObject(Context(), "composite").value()->Hash(Context(), hash::MD5).value(), "");
  // A directory is only a prefix.
  EXPECT_EQ(b->NewObject(Context(), "dir").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(b->NewObject(Context(), "nothing").error(), fs::ErrorObjectNotFound());
}

TEST_F(GcsFake, NamesRoundTrip) {
  fs::FsPtr b = remote("bkt");
  // Characters that mean something in a URL when left unescaped: a blank, "#", "?", "%", "+", "&"
  // and "=", along with multi-byte UTF-8 and a slash inside the name.
  for (std::string name : {"with blank.txt", "hash#tag", "what?", "100%", "d\xC3\xA9j\xC3\xA0 vu/caf\xC3\xA9", "a+b&c=d"}) {
    SCOPED_TRACE(name);
    fs::ObjectPtr o = put(b, name, "content of " + name);
    ASSERT_NE(o, nullptr);
    // Looks in the fake under the plain name. Reading back through the remote would not notice an
    // escaping mistake made alike in both directions.
    EXPECT_TRUE(fake_->GetObject("bkt", name).has_value());
    EXPECT_EQ(read(b->NewObject(Context(), name).value()), "content of " + name);
    // A copy puts the name into the request twice, as source and as destination, so both places
    // are checked for escaping.
    Result<fs::ObjectPtr> c = dynamic_cast<fs::Copier*>(b.get())->Copy(Context(), o, "copies/" + name);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(fake_->GetObject("bkt", "copies/" + name)->content, "content of " + name);
    ASSERT_FALSE((*c)->Remove(Context()));
    ASSERT_FALSE(o->Remove(Context()));
    EXPECT_FALSE(fake_->GetObject("bkt", name).has_value());
  }
}

TEST_F(GcsFake, OpenRangesAndBadStatuses) {
  fs::FsPtr b = remote("bkt");
  fs::ObjectPtr o = put(b, "f", "0123456789");
  fs::ObjectPtr empty = put(b, "e", "");
  // Both ends of a range are inclusive, so (2, 4) is three bytes. A start of -1 means the last e
  // bytes, and an end of -1 means up to the end.
  auto range = [](int64_t s, int64_t e) { return fs::OpenOptions{std::make_shared<fs::RangeOption>(s, e)}; };
  EXPECT_EQ(read(o, range(2, 4)), "234");
  EXPECT_EQ(read(o, range(7, 100)), "789");  // clamped to the last byte
  EXPECT_EQ(read(o, range(-1, 3)), "789");   // the last three
  EXPECT_EQ(read(o, range(10, -1)), "");     // nothing left: no request
  fake_->kit().ClearLog();
  EXPECT_EQ(read(empty, range(0, 5)), "");
  ASSERT_EQ(fake_->kit().Log("objects.download").size(), 1u);
  // No byte range can be satisfied on an empty object, and HTTP answers such a request with an
  // error. The download is therefore sent without the header.
  EXPECT_FALSE(fake_->kit().Log("objects.download")[0].headers.contains("Range"));
  // Another 2xx, or a 206 nobody asked for.
  fake_->kit().AddFault("objects.download", fake_->kit().Count("objects.download") + 1, standin::Fault::Status(203, "x"));
  EXPECT_THAT(read(o), StartsWith("ERR bad response: 203: 203"));
  fake_->kit().AddFault("objects.download", fake_->kit().Count("objects.download") + 1, standin::Fault::Status(206, "x"));
  // A partial answer to a request for the whole object would pass for complete data if it were
  // accepted.
  EXPECT_THAT(read(o), StartsWith("ERR bad response: 206: 206"));
  // A 503 is retried through the pacer, a 404 is not.
  fake_->kit().AddFault("objects.download", fake_->kit().Count("objects.download") + 1,
                        standin::Fault::Status(503, R"({"error":{"code":503,"message":"Backend Error"}})"));
  const int before = fake_->kit().Count("objects.download");
  EXPECT_EQ(read(o), "0123456789");
  // Two calls: the one answered with 503 and its successful repeat.
  EXPECT_EQ(fake_->kit().Count("objects.download"), before + 2);
}

TEST_F(GcsFake, UploadsAreTriedOnce) {
  fs::FsPtr b = remote("bkt", {{"object_acl", "publicRead"}});
  // Refuses the very first request, the one that opens the upload session.
  fake_->kit().AddFault("upload.start", 1,
                        standin::Fault::Status(503, R"({"error":{"code":503,"message":"Backend Error"}})"));
  io::StringReader in("abc");
  Result<fs::ObjectPtr> r =
      b->Put(Context(), in, object::NewStaticObjectInfo("f", Time::Unix(1), 3, true, {}, nullptr), {});
  ASSERT_FALSE(r.ok());
  // The source may already have been read and cannot be rewound here, so the upload is not
  // repeated inside Put. The error is marked as retryable instead, so that a caller able to reopen
  // the source can start over.
  EXPECT_TRUE(fserrors::IsRetryError(r.error())) << r.error().Message();
  EXPECT_EQ(fake_->kit().Count("upload.start"), 1);
  // This time the session opens and the data is refused. It is the first chunk call, because the
  // earlier attempt ended before sending any.
  fake_->kit().AddFault("upload.chunk", 1, standin::Fault::Status(503, R"({"error":{"code":503,"message":"x"}})"));
  io::StringReader in2("abc");
  EXPECT_FALSE(b->Put(Context(), in2, object::NewStaticObjectInfo("f", Time::Unix(1), 3, true, {}, nullptr), {}).ok());
  EXPECT_EQ(fake_->kit().Count("upload.chunk"), 1);
  EXPECT_FALSE(fake_->GetObject("bkt", "f").has_value());
  // The next upload works; the resource carried the type, the time and the ACL.
  fs::ObjectPtr o = put(b, "f.txt", "abc", Time::Unix(1600000000, 1).UTC());
  EXPECT_EQ(o->Hash(Context(), hash::MD5).value(), "900150983cd24fb0d6963f7d28e17f72");
  auto got = fake_->GetObject("bkt", "f.txt");
  EXPECT_EQ(got->content_type, "text/plain; charset=utf-8");
  // Taken from the time passed to Put: one nanosecond past 1600000000, written with nine digits.
  EXPECT_EQ(got->metadata.at("mtime"), "2020-09-13T12:26:40.000000001Z");
  EXPECT_EQ(fake_->ObjectACL("bkt", "f.txt"), "publicRead");
  // With bucket_policy_only, no ACL is sent.
  put(remote("bkt", {{"bucket_policy_only", "true"}}), "g", "x");
  EXPECT_EQ(fake_->ObjectACL("bkt", "g"), "");
}

TEST_F(GcsFake, ResumableSessionChunks) {
  // With keep_short off, the fake accepts whole chunks, so the sequence of ranges can be stated
  // exactly.
  StartFake({.keep_short = false});
  auto client = fake_->kit().HTTPClient();
  // Signed in as the stand-in's OAuth client would be: a bearer token it issued.
  auto token = jsonw::Json::parse(fake_->TokenJSON()).value("access_token", "");
  // Captures client and token by reference. When the fake is restarted below, assigning both
  // variables is enough and the same doer serves the new one; both must outlive the service.
  auto doer = std::make_shared<fshttp::DoerFunc>([&client, &token](const Context& ctx, httpclient::Request req) {
    req.header.Set("Authorization", "Bearer " + token);
    return client->Do(ctx, std::move(req));
  });
  api::Service svc(doer, {.api = fake_->APIURL(), .upload = fake_->UploadURL()});
  // 262144 bytes, the step in which the service accepts resumable chunks; just the last chunk may
  // have another length.
  constexpr int64_t kChunk = 256 << 10;
  // Uploads through the api layer and returns the Content-Range header of each chunk sent, so a
  // caller can compare the exact split. A size of -1 means that the length is not known in
  // advance. The log is cleared first, so earlier uploads do not count.
  auto upload = [&](const std::string& name, const std::string& data, int64_t size) {
    fake_->kit().ClearLog();
    io::StringReader in(data);
    api::Object out;
    Error err = svc.ObjectsInsert(Context(), "bkt", api::NewObjectResource("bkt", name, "", {}), {{"name", {name}}},
                                  in, size, &out, kChunk);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(fake_->GetObject("bkt", name)->content, data);
    EXPECT_EQ(out.Size, static_cast<int64_t>(data.size()));
    std::vector<std::string> ranges;
    for (const auto& e : fake_->kit().Log("upload.chunk")) ranges.push_back(e.headers.count("Content-Range") ? e.headers.at("Content-Range") : "");
    return ranges;
  };
  // Bytes that differ along the data, so a chunk sent from the wrong buffer or out of place shows.
  auto varied = [](size_t n, int seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) out[i] = static_cast<char>((i * 131 + (i >> 9) + static_cast<size_t>(seed)) & 0xff);
    return out;
  };
  // Exactly two chunks, 524288 bytes, and two chunks plus 5 bytes, 524293: the cases where the
  // data ends on a chunk boundary and where it does not.
  const std::string two = varied(2 * kChunk, 1), more = varied(2 * kChunk + 5, 2);
  // The total is "*" until the last chunk even though the size is known. The final 5 bytes run
  // from 524288 to 524292 and state the total, which is what completes the upload.
  EXPECT_EQ(upload("sized", more, static_cast<int64_t>(more.size())),
            (std::vector<std::string>{"bytes 0-262143/*", "bytes 262144-524287/*", "bytes 524288-524292/524293"}));
  // A stream that fills its last chunk exactly ends with an empty chunk stating the total.
  EXPECT_EQ(upload("stream", two, -1),
            (std::vector<std::string>{"bytes 0-262143/*", "bytes 262144-524287/*", "bytes */524288"}));
  // No bytes can be named in a range for empty data, so a single chunk states the total 0. The
  // result is the same whether the size is known or not.
  EXPECT_EQ(upload("empty", "", -1), (std::vector<std::string>{"bytes */0"}));
  EXPECT_EQ(upload("empty-sized", "", 0), (std::vector<std::string>{"bytes */0"}));
  // A source that fails while a later chunk is read (beside the sending of the one before): the
  // upload fails with its error after the chunks before it, and nothing is stored.
  for (int64_t size : {static_cast<int64_t>(more.size()), int64_t{-1}}) {
    SCOPED_TRACE(size);
    fake_->kit().ClearLog();
    // Delivers one full chunk and 10 bytes of the next, then fails. The first chunk can still be
    // sent; the incomplete second must not be, or a truncated object could be stored.
    testutil::FailingReader broken(more.substr(0, kChunk + 10));
    Error err = svc.ObjectsInsert(Context(), "bkt", api::NewObjectResource("bkt", "broken", "", {}),
                                  {{"name", {"broken"}}}, broken, size, nullptr, kChunk);
    EXPECT_EQ(err.Message(), "injected read failure");
    EXPECT_EQ(fake_->kit().Log("upload.chunk").size(), 1u);
    EXPECT_FALSE(fake_->GetObject("bkt", "broken").has_value());
  }
  // The service keeps less than a chunk: the rest of that chunk is sent again.
  StartFake({.keep_short = true});
  // The new fake knows neither the old token nor the old addresses, so token, client and service
  // are all replaced before the next upload.
  token = jsonw::Json::parse(fake_->TokenJSON()).value("access_token", "");
  client = fake_->kit().HTTPClient();
  svc = api::Service(doer, {.api = fake_->APIURL(), .upload = fake_->UploadURL()});
  // Both full chunks show up twice from their first byte, while the 5-byte end is sent once.
  // upload() has also compared the stored content, so the repeats did not duplicate any data.
  EXPECT_EQ(upload("short", more, -1),
            (std::vector<std::string>{"bytes 0-262143/*", "bytes 0-262143/*", "bytes 262144-524287/*",
                                      "bytes 262144-524287/*", "bytes 524288-524292/524293"}));
  // A session left open would mean that an upload had not been finished.
  EXPECT_EQ(fake_->OpenSessions(), 0);

  // A service whose 308s keep no new bytes: given up after the tries, with its answer, and
  // nothing stored. Where the first chunk stalls (no Range), and where a later one does.
  const struct {
    // range is the header telling how much the service holds: "bytes=0-262143" means the next byte
    // wanted is 262144, which equals from. An empty range leaves the header out, meaning nothing
    // was kept.
    const char* name;
    int first_stalled_call;
    std::string range;
    int64_t from;
  } stalls[] = {{"first chunk", 1, "", 0}, {"second chunk", 2, "bytes=0-262143", kChunk}};
  StartFake({.keep_short = false});
  token = jsonw::Json::parse(fake_->TokenJSON()).value("access_token", "");
  client = fake_->kit().HTTPClient();
  svc = api::Service(doer, {.api = fake_->APIURL(), .upload = fake_->UploadURL()});
  for (const auto& tc : stalls) {
    SCOPED_TRACE(tc.name);
    fake_->kit().ClearLog();
    // Faults left from the row before would stall the first chunk of the second row, which has to
    // go through.
    fake_->kit().ClearFaults();
    standin::Fault nothing = standin::Fault::Status(308, "");
    if (!tc.range.empty()) nothing.header.Set("Range", tc.range);
    // Counted from the calls made so far, so the second row lets one chunk pass and stalls on the
    // next.
    fake_->kit().AddFault("upload.chunk", fake_->kit().Count("upload.chunk") + tc.first_stalled_call, nothing, 20);
    io::StringReader in(more);
    // The last argument limits how many sends in a row may bring no progress, here 3.
    Error err = svc.ObjectsInsert(Context(), "bkt", api::NewObjectResource("bkt", "stalled", "", {}),
                                  {{"name", {"stalled"}}}, in, -1, nullptr, kChunk, 3);
    EXPECT_EQ(err.Message(), gofmt::Sprintf("upload: the service kept nothing of 3 sends from byte %d: "
                                            "googleapi: Error 308: 308 Permanent Redirect",
                                            tc.from));
    // Three fruitless sends, plus the chunks accepted before them: 3 calls for the first row and 4
    // for the second.
    EXPECT_EQ(fake_->kit().Log("upload.chunk").size(), static_cast<size_t>(tc.first_stalled_call + 2));
    EXPECT_FALSE(fake_->GetObject("bkt", "stalled").has_value());
  }
  fake_->kit().ClearFaults();
}

TEST_F(GcsFake, CopyOnTheServer) {
  fs::FsPtr b = remote("bkt");
  fs::ObjectPtr o = put(b, "src", "data", Time::Unix(1600000000, 42));
  fake_->MakeBucket("b2");
  // Rooted above the buckets so that the destination can lie in a bucket other than the source's.
  // The source object comes from a different remote of the same kind, which is allowed.
  fs::FsPtr top = remote("");
  auto* copier = dynamic_cast<fs::Copier*>(top.get());
  Result<fs::ObjectPtr> c = copier->Copy(Context(), o, "b2/dst");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Remote(), "b2/dst");
  // The time is kept in the object's metadata, which the copy carries over, down to 42
  // nanoseconds.
  EXPECT_EQ((*c)->ModTime(Context()), Time::Unix(1600000000, 42));
  EXPECT_EQ(fake_->GetObject("b2", "dst")->content, "data");
  EXPECT_EQ(fake_->ObjectACL("b2", "dst"), "private");
  // From another kind of remote: refused before any copy call.
  auto mem = std::make_shared<object::MemoryObject>("m", Time::Unix(1), std::vector<std::byte>{});
  EXPECT_EQ(copier->Copy(Context(), mem, "b2/x").error(), fs::ErrorCantCopy());
  // Still the one call of the successful copy.
  EXPECT_EQ(fake_->kit().Count("objects.copy"), 1);
}

TEST_F(GcsFake, BusyServiceIsWaitedOut) {
  // Contents differ between objects, so a retried read that returned the wrong object would be
  // noticed.
  for (int i = 0; i < 3; i++) stored("bkt", gofmt::Sprintf("f%d", i), gofmt::Sprintf("c%d", i));
  fs::FsPtr b = remote("bkt");
  fake_->SetBusyEvery(3);
  // Every third call is refused (429 rateLimitExceeded, then 503), each with Retry-After.
  fs::DirEntries es = b->List(Context(), "").value();
  ASSERT_EQ(es.size(), 3u);
  // One listing, three lookups and three downloads must succeed, so with every third call refused
  // there are at least two refusals along the way, enough to see both kinds.
  for (int i = 0; i < 3; i++) EXPECT_EQ(read(b->NewObject(Context(), gofmt::Sprintf("f%d", i)).value()), gofmt::Sprintf("c%d", i));
  int refused429 = 0, refused503 = 0;
  for (const auto& e : fake_->kit().Log()) {
    // The comparison yields 0 or 1, so adding it counts the matching entries.
    refused429 += e.status == 429;
    refused503 += e.status == 503;
  }
  EXPECT_GE(refused429, 1);
  EXPECT_GE(refused503, 1);
}

TEST_F(GcsFake, SyncThereAndBack) {
  // Runs a complete sync in both directions under a path inside the bucket. The names are chosen
  // to need escaping: for d=1, i=3 gives "d1/f 03#" and i=2 gives "d1/sub/g02%". An empty file is
  // added as well. Uploads are counted by sessions opened, which is one per file here.
  synctest::SyncThereAndBack(
      {.name = "gcs-sync",
       .remote = [&] { return remote("bkt/tree"); },
       .tree = synctest::TreeOf(
           3, 6, [](int d, int i) { return gofmt::Sprintf(i % 2 ? "d%d/f %02d#" : "d%d/sub/g%02d%%", d, i); },
           {{"empty", ""}}),
       .uploads = [&] { return fake_->kit().Count("upload.start"); }});
}

}  // namespace
}  // namespace zorvex::backend::googlecloudstorage
