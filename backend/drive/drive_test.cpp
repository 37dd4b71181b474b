/*
 * Checks the drive backend first through its pure helpers and then through whole remotes whose
 * requests go to a fake drive. A test usually seeds items in the fake, builds a remote, runs an
 * operation, and compares the returned objects, the items the fake now holds and the requests it
 * logged. Requests are counted and faults are placed by operation name, such as "files.list". The
 * hosts and the fetched formats are process-wide, so the fixtures set the hosts again before each
 * test, and tests in one process must not overlap. Change polling runs beside the test and is
 * awaited with a time limit, while the dialog tests feed prepared answers to Config.
 */
#include "backend/drive/drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "backend/drive/api/api.h"
#include "backend/drive/drive_internal.h"
#include "backend/drive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/editor_test_util.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/rest/rest.h"
#include "lib/io/io.h"
#include <thread>
#include "fs/dir.h"
#include "fs/operations/dedupe.h"
#include "lib/concurrency/channel.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::drive {
namespace {

using ::testing::HasSubstr;
namespace api = backend::drive::api;
// The expected queries ask for this type with "=" when they look for a folder and with "!=" when
// they look for a file.
constexpr const char* kFolder = "application/vnd.google-apps.folder";

// ---- pure pieces ----

TEST(DriveChecks, ChunkSize) {
  // 300k is above the minimum and fails only the power-of-two check, while 128k is a power of two
  // and fails only the minimum. 0 is reported as too small, a negative size as no power of two,
  // and 256k itself is accepted.
  struct Case {
    int64_t size;
    const char* err;
  } cases[] = {{0, "0 is less than 256k"},
               {300 << 10, "300k isn't a power of two"},
               {-1, "isn't a power of two"},
               {128 << 10, "128k is less than 256k"},
               {256 << 10, ""},
               {8 << 20, ""}};
  for (const auto& c : cases) {
    Error err = internal::checkUploadChunkSize(fs::SizeSuffix(c.size));
    // A row without an expected text must pass. The others are matched as a substring, so the -1
    // row does not depend on how a negative size is printed.
    if (*c.err == 0) {
      EXPECT_FALSE(err) << c.size << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.err)) << c.size;
    }
  }
}

TEST(DriveChecks, Scopes) {
  // Only the prefix differs from the default hosts. The setting is process-wide and outlasts this
  // test, which is why the fixtures further down set their own hosts.
  internal::Hosts h;
  h.scope_prefix = "https://s/auth/";
  internal::SetHosts(h);
  EXPECT_EQ(internal::driveScopes(""), std::vector<std::string>{"https://s/auth/drive"});
  // The blank after the comma is trimmed before the prefix is put in front; otherwise the second
  // scope would hold a space in the middle of its URL.
  auto two = internal::driveScopes("drive.readonly, drive.appfolder");
  EXPECT_EQ(two, (std::vector<std::string>{"https://s/auth/drive.readonly", "https://s/auth/drive.appfolder"}));
  EXPECT_TRUE(internal::driveScopesContainsAppFolder(two));
  EXPECT_FALSE(internal::driveScopesContainsAppFolder(internal::driveScopes("drive")));
}

TEST(DriveChecks, SetUpWithoutAClientOrServiceAccountFailsAtOnce) {
  // Config ends the program here, so it has to run in a child process. The "threadsafe" style
  // starts the test binary anew for that child instead of continuing from a plain fork, which
  // matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "drive"}});
  // No built-in client and none of the remote's own: no sign-in link, no wait for a code.
  EXPECT_EXIT(Config(Context(), "gd", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

TEST(DriveChecks, RetryDecision) {
  // Only the first reason counts: "other" followed by "rateLimitExceeded" is not retried. A 5xx
  // status is enough without any reason, a 403 needs one of the two rate-limit reasons, and an
  // empty Error, meaning success, asks for no retry.
  struct Case {
    Error err;
    bool retry;
  } cases[] = {
      {api::NewGoogleError(403, "x", {{"", "userRateLimitExceeded", ""}}), true},
      {api::NewGoogleError(403, "x", {{"", "rateLimitExceeded", ""}}), true},
      {api::NewGoogleError(403, "x", {{"", "insufficientPermissions", ""}}), false},
      {api::NewGoogleError(403, "x", {{"", "other", ""}, {"", "rateLimitExceeded", ""}}), false},
      {api::NewGoogleError(503, "x", {{"", "backendError", ""}}), true},
      {api::NewGoogleError(500, "x"), true},
      {api::NewGoogleError(404, "x", {{"", "notFound", ""}}), false},
      {errors::New("plain"), false},
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::shouldRetry(c.err), c.retry) << c.err.Message();
}

TEST(DriveChecks, TimeHasNineDigitsAndItsZone) {
  // 5000 nanoseconds fill the fraction as 000005000. The second time is the same second seen from
  // one hour east, so 02:40 in UTC is written as 03:40 with +01:00, and its zero fraction still
  // gets nine digits.
  EXPECT_EQ(internal::formatTime(Time::Unix(1500000000, 5000).UTC()), "2017-07-14T02:40:00.000005000Z");
  EXPECT_EQ(internal::formatTime(Time::Unix(1500000000, 0).In(3600)), "2017-07-14T03:40:00.000000000+01:00");
}

// ---- against the stand-in ----

std::string idOf(const fs::ObjectPtr& o) {
  // The ID is an optional interface of an object. One that does not offer it gives an empty string
  // here rather than a null dereference.
  auto* i = dynamic_cast<fs::IDer*>(o.get());
  return i ? i->ID() : std::string();
}

// Gives each test a fake drive of its own. The builders rest on each other: settings makes the
// configuration, make returns the raw result for tests that expect an error, and remote also
// checks that there was none. The other helpers upload and read whole contents or decode logged
// queries.
class DriveFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error is true when something failed, so ASSERT_FALSE on one asserts success, here and in
    // the tests below. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = drivestandin::FakeDrive::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::Hosts h;
    h.api = fake_->URL() + "/api";
    h.upload = fake_->URL();
    h.auth_url = fake_->URL() + "/oauth/authorize";
    h.token_url = fake_->URL() + "/oauth/token";
    h.scope_prefix = "https://scopes.standin/auth/";
    h.docs = fake_->URL() + "/docs";
    h.web = fake_->URL() + "/web";
    internal::SetHosts(h);
    // Tests count the "about.get" requests that fetch the formats. Without the reset those counts
    // would depend on which test ran earlier in the process.
    internal::resetFormats();
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { fake_.reset(); }

  // The entries of extra are laid over the defaults, so a test can replace a value, for example
  // empty the token, as well as add one. The pacer sleep of 0 keeps retries from slowing the tests
  // down.
  configmap::MapperPtr settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "drive"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", "standin-secret"},
                                            {"token", token_},
                                            {"pacer_min_sleep", "0"}};
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "gd", root, settings(std::move(extra)));
  }
  // EXPECT records a failure but does not stop the test, so after an error the caller still gets
  // r.fs as it is, possibly null.
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  static std::vector<std::string> names(const fs::DirEntries& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e->Remote());
    return out;
  }
  // Looks at the newest listing request only. Call it right after the operation under test, before
  // another remote or lookup sends a "files.list" of its own.
  std::string lastQuery() {
    auto log = fake_->kit().Log("files.list");
    if (log.empty()) return "";
    return queryParam(log.back().query, "q");
  }
  static std::string queryParam(const std::string& query, const std::string& key) {
    // The log's query is form encoded; decode the one value.
    size_t i = ("&" + query).find("&" + key + "=");
    // The search text has an extra "&" in front, so the first parameter is found like the later
    // ones and a key never matches the tail of a longer name. A missing key gives an empty string,
    // the same as a key sent without a value.
    if (i == std::string::npos) return "";
    // Because of that extra "&", i is already the key's own index in query. For "a=1&q=x" and the
    // key "q", i is 4 and the value starts at 4 + 1 + 1 = 6.
    std::string v = query.substr(i + key.size() + 1);
    v = v.substr(0, v.find('&'));
    std::string out;
    for (size_t k = 0; k < v.size(); k++) {
      if (v[k] == '+') {
        out.push_back(' ');
      } else if (v[k] == '%' && k + 2 < v.size()) {
        // "%27" becomes a single quote, and k then skips the two digits. The check before it makes
        // sure that both digits exist, so a "%" too close to the end is copied as it stands; stoi
        // throws if the two characters are not hexadecimal.
        out.push_back(static_cast<char>(std::stoi(v.substr(k + 1, 2), nullptr, 16)));
        k += 2;
      } else {
        out.push_back(v[k]);
      }
    }
    return out;
  }
  // A size of -2 stands for "use the content's length", because -1 already has a meaning for
  // uploads, an unknown size, and must be passed through. The fixed time has nanoseconds, so that
  // the service's cut to milliseconds becomes visible.
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            int64_t size = -2) {
    io::StringReader in(content);
    auto info = object::NewStaticObjectInfo(remote, Time::Unix(1600000000, 123456789).UTC(),
                                            size == -2 ? static_cast<int64_t>(content.size()) : size, true,
                                            std::nullopt, nullptr);
    return f->Put(Context(), in, info, {});
  }
  // Only a failed open is reported as a test failure. A read error comes back as an empty string
  // and the result of Close is dropped, so a test notices them through the content it compares.
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    auto rc = o->Open(Context(), opts);
    EXPECT_TRUE(rc.ok()) << rc.error().Message();
    if (!rc.ok()) return "";
    auto s = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return s.ok() ? *s : "";
  }

  std::unique_ptr<drivestandin::FakeDrive> fake_;
  // Taken once per test from the running fake, so that each remote a test makes with the default
  // settings starts from the same token.
  std::string token_;
};

TEST_F(DriveFake, NewFsRoots) {
  std::string dir = fake_->AddFolder("root", "dir");
  fake_->AddFile(dir, "file.txt", "hello");
  // A root naming a file: the parent, and ErrorIsFile.
  fs::NewFsResult r = make("dir/file.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_TRUE(r.fs);
  // The remote is rooted one level above the path that was asked for, so the caller reaches the
  // file by its last path part, as the lookup of "file.txt" does.
  EXPECT_EQ(r.fs->Root(), "dir");
  auto o = r.fs->NewObject(Context(), "file.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // A missing root is no error; slashes are trimmed.
  r = make("/nothing/here/");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.fs->Root(), "nothing/here");
  EXPECT_EQ(r.fs->String(), "Google drive root 'nothing/here'");
}

TEST_F(DriveFake, NewFsRefusals) {
  struct Case {
    std::map<std::string, std::string> extra;
    const char* err;
  } cases[] = {
      {{{"chunk_size", "0"}}, "drive: chunk size: 0 is less than 256k"},
      {{{"chunk_size", "300k"}}, "drive: chunk size: 300k isn't a power of two"},
      {{{"formats", "odt"}, {"export_formats", "pdf"}}, "only one of 'formats' and 'export_formats' can be specified"},
      {{{"client_id", ""}}, "client_id and client_secret are required"},
      {{{"service_account_credentials", "{not json"}}, "error processing credentials"},
      {{{"service_account_file", "/nonexistent/$HOME/key.json"}}, "error opening service account credentials file"},
  };
  for (const auto& c : cases) {
    fs::NewFsResult r = make("", c.extra);
    // These refusals return no remote at all. That differs from a root naming a file, where the
    // error comes together with a usable Fs.
    EXPECT_FALSE(r.fs) << c.err;
    EXPECT_THAT(r.err.Message(), HasSubstr(c.err));
  }
  // formats alone replaces the default export list.
  EXPECT_FALSE(make("", {{"formats", "odt"}}).err);
}

TEST_F(DriveFake, ListingQueriesByteForByte) {
  std::string d = fake_->AddFolder("root", "d");
  fake_->AddFile(d, "O'Brien\\x", "1");
  auto f = remote();
  ASSERT_TRUE(f->List(Context(), "").ok());
  EXPECT_EQ(lastQuery(), "trashed=false and ('root' in parents)");
  auto log = fake_->kit().Log("files.list").back();
  EXPECT_EQ(queryParam(log.query, "fields"),
            "files(id,name,size,md5Checksum,trashed,modifiedTime,createdTime,mimeType,parents,webViewLink),"
            "nextPageToken");
  EXPECT_EQ(queryParam(log.query, "pageSize"), "1000");
  EXPECT_EQ(queryParam(log.query, "supportsAllDrives"), "true");
  EXPECT_EQ(queryParam(log.query, "includeItemsFromAllDrives"), "true");

  // The directory lookup, then the file lookup with its quote and backslash escaped.
  f = remote();
  // The remote was just made, so its directory cache is empty and "d" must be looked up before the
  // file. The last two listing requests are therefore the folder query and the file query, in that
  // order.
  auto o = f->NewObject(Context(), "d/O'Brien\\x");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  auto all = fake_->kit().Log("files.list");
  // At least three: the listing of the root above, then the two lookups made for this path. The
  // check also protects the index size() - 2 below.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(queryParam(all[all.size() - 2].query, "q"),
            "trashed=false and ('root' in parents) and (name='d') and mimeType='" + std::string(kFolder) + "'");
  // In the query each quote and each backslash of the name gets a backslash in front, so O'Brien\x
  // is sent as O\'Brien\\x. Without that the quote would end the string in the middle of the name.
  EXPECT_EQ(lastQuery(), "trashed=false and ('" + d + "' in parents) and (name='O\\'Brien\\\\x') and mimeType!='" +
                             std::string(kFolder) + "'");

  // Options that change the query and the fields.
  auto t = remote("", {{"trashed_only", "true"}, {"auth_owner_only", "true"}, {"skip_checksum_gphotos", "true"},
                       {"size_as_quota", "true"}, {"list_chunk", "0"}});
  ASSERT_TRUE(t->List(Context(), "").ok());
  // The trash view still asks for folders that are not trashed; otherwise trashed files lying
  // inside ordinary folders could not be reached by walking down the tree.
  EXPECT_EQ(lastQuery(), "(mimeType='" + std::string(kFolder) + "' or trashed=true) and ('root' in parents)");
  log = fake_->kit().Log("files.list").back();
  // Each option adds the field it needs to decide: owners for auth_owner_only, spaces for
  // skip_checksum_gphotos and quotaBytesUsed for size_as_quota. Without the options these fields
  // are not asked for, as the first field list shows.
  EXPECT_THAT(queryParam(log.query, "fields"), HasSubstr("webViewLink,owners,spaces,quotaBytesUsed)"));
  // A list_chunk of 0 leaves the parameter out, so the service's own page size applies.
  EXPECT_EQ(queryParam(log.query, "pageSize"), "");

  auto s = remote("", {{"shared_with_me", "true"}});
  ASSERT_TRUE(s->List(Context(), "").ok());
  // At the top of this view the sharedWithMe condition takes the place of the parent clause.
  EXPECT_EQ(lastQuery(), "trashed=false and (sharedWithMe=true)");

  // A shared drive with a root folder: the folder is the top, the drive names the corpus.
  fake_->AddTeamDrive("TD1", "Team");
  std::string top = fake_->AddFolder("TD1", "top");
  auto td = remote("", {{"team_drive", "TD1"}, {"root_folder_id", top}});
  ASSERT_TRUE(td->List(Context(), "").ok());
  EXPECT_EQ(lastQuery(), "trashed=false and ('" + top + "' in parents)");
  log = fake_->kit().Log("files.list").back();
  EXPECT_EQ(queryParam(log.query, "driveId"), "TD1");
  EXPECT_EQ(queryParam(log.query, "corpora"), "drive");
}

// The stand-in keeps to the service's rules, so that a call of the backend that breaks one fails
// instead of passing: each row is one request and what the service answers it (the selected JSON,
// or the error's status and reason).
TEST_F(DriveFake, TheStandInAnswersAsTheServiceDoes) {
  const std::string file = fake_->AddFile("root", "f.txt", "abc");
  fake_->AddTeamDrive("TD1", "Team");
  const std::string on_drive = fake_->AddFile("TD1", "s.txt", "s");
  fake_->AddFile("appDataFolder", "app.json", "{}");
  // A plain REST client with the token added by hand sends these rows, so a wrong answer points at
  // the fake and not at the backend's own request building.
  auto srv = rest::NewClient(fake_->kit().HTTPClient());
  const std::string bearer = "Bearer " + jsonw::Json::parse(token_)["access_token"].get<std::string>();
  const std::string files = "/api/drive/v3/files", all = "supportsAllDrives=true&includeItemsFromAllDrives=true";
  // Many of the refused rows are close to valid ones: "sizes" for "size", files(id) on a single
  // file, driveId without corpora. Such slips must fail here, or a backend request containing one
  // would go unnoticed in the other tests.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // 200: the answer's JSON; otherwise the error's reason
  } cases[] = {
      {"GET", files + "/" + file + "?fields=id,size", "", 200, R"({"id":")" + file + R"(","size":"3"})"},
      {"GET", files + "/" + file, "", 200,
       R"({"id":")" + file + R"(","kind":"drive#file","mimeType":"application/octet-stream","name":"f.txt"})"},
      {"GET", files + "/" + file + "?fields=id,sizes", "", 400, "invalidParameter"},
      {"GET", files + "/" + file + "?fields=files(id)", "", 400, "invalidParameter"},
      {"GET", files + "/" + file + "?supportsTeamDrive=true", "", 400, "invalidParameter"},
      {"GET", "/api/drive/v3/about", "", 400, "required"},
      {"GET", "/api/drive/v3/about?fields=storageQuota(limits)", "", 400, "invalidParameter"},
      // Shared drives: reached with supportsAllDrives, listed with driveId and corpora=drive together.
      {"GET", files + "/" + on_drive + "?fields=id", "", 404, "notFound"},
      {"GET", files + "/" + on_drive + "?fields=id&supportsAllDrives=true", "", 200, R"({"id":")" + on_drive + "\"}"},
      {"GET", files + "?driveId=TD1&" + all + "&fields=files(name)", "", 400, "invalid"},
      {"GET", files + "?corpora=drive&" + all + "&fields=files(name)", "", 400, "invalid"},
      {"GET", files + "?driveId=TD1&corpora=drive&supportsAllDrives=true&fields=files(name)", "", 403,
       "teamDrivesParameterNotSupported"},
      {"GET", files + "?driveId=TD1&corpora=drive&" + all + "&fields=files(name)", "", 200,
       R"({"files":[{"name":"s.txt"}]})"},
      // Spaces: the drive unless asked; the application data folder apart.
      {"GET", files + "?fields=files(name),nextPageToken", "", 200, R"({"files":[{"name":"f.txt"}]})"},
      {"GET", files + "?spaces=appDataFolder&fields=files(name)", "", 200, R"({"files":[{"name":"app.json"}]})"},
      // Times are kept in UTC to the millisecond; parents move through addParents/removeParents.
      {"PATCH", files + "/" + file + "?fields=modifiedTime", R"({"modifiedTime":"2020-01-02T03:04:05.123456789+01:00"})",
       200, R"({"modifiedTime":"2020-01-02T02:04:05.123Z"})"},
      {"PATCH", files + "/" + file + "?fields=id", R"({"modifiedTime":"yesterday"})", 400, "invalid"},
      {"PATCH", files + "/" + file + "?fields=id", R"({"parents":["root"]})", 403, "fieldNotWritable"},
      {"PATCH", files + "/" + file + "?fields=id", R"({"modifiedDate":"2020-01-02T03:04:05Z"})", 400, "invalid"},
      {"PATCH", files + "/" + file + "?fields=id", R"({"md5Checksum":"00"})", 403, "fieldNotWritable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    rest::Opts o;
    o.Method = c.method;
    o.RootURL = fake_->URL() + c.path;
    // The options keep a pointer to this variable, so it is declared outside the block below and
    // lives until the call has returned.
    int64_t length = static_cast<int64_t>(c.body.size());
    if (!c.body.empty()) {
      o.Body = std::make_shared<io::StringReader>(c.body);
      o.ContentLength = &length;
      o.ContentType = "application/json";
    }
    o.ExtraHeaders = {{"Authorization", bearer}};
    // The error statuses are themselves under test, so they must arrive as a response with a body
    // and not as an error of the call.
    o.IgnoreStatus = true;
    jsonw::Json got;
    rest::CallResult r = srv->CallJSON(Context(), &o, nullptr, &got);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.resp->status_code, c.status) << got.dump();
    if (c.status == 200) {
      // The texts are compared, not the values. A row must therefore give its keys in the order
      // dump writes them and without blanks, and a field too many in the answer fails as well.
      EXPECT_EQ(got.dump(), c.want);
    } else {
      EXPECT_EQ(got["error"]["code"], c.status) << got.dump();
      EXPECT_EQ(got["error"]["errors"][0]["reason"], c.want) << got.dump();
    }
  }
}

// A remote on the application data folder lists that folder's space, not the drive's.
TEST_F(DriveFake, TheApplicationDataFolderIsASpaceOfItsOwn) {
  fake_->AddFile("appDataFolder", "settings.json", "{}");
  fake_->AddFile("root", "mine.txt", "m");
  auto app = remote("", {{"root_folder_id", "appDataFolder"}});
  auto es = app->List(Context(), "");
  ASSERT_TRUE(es.ok()) << es.error().Message();
  EXPECT_EQ(names(*es), std::vector<std::string>{"settings.json"});
  auto put_ok = put(app, "new.json", "[]");
  ASSERT_TRUE(put_ok.ok()) << put_ok.error().Message();
  // The upload went to the root of this remote, so the new file must belong to the application
  // data space and not show up in the drive.
  EXPECT_EQ(fake_->Get(idOf(*put_ok))->Spaces, std::vector<std::string>{"appDataFolder"});
}

TEST_F(DriveFake, SlashesInNamesRoundTrip) {
  std::string d = fake_->AddFolder("root", "a/b");
  fake_->AddFile(d, "x/y.txt", "xy");
  auto f = remote();
  auto top = f->List(Context(), "");
  ASSERT_TRUE(top.ok());
  // A "/" left as it is would make this one folder look like "b" inside "a", so the listing has to
  // show the full-width slash.
  EXPECT_EQ(names(*top), std::vector<std::string>{"a／b"});
  auto o = f->NewObject(Context(), "a／b/x／y.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(read(*o), "xy");
  // Creation writes "／" back as "/", so the new file is found again under its own path.
  auto p = put(f, "n／m/c／d", "cd");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The fake is asked for the stored names directly. A lookup through the remote could succeed
  // even if the full-width slash had been stored unchanged, because both directions would then
  // agree with each other.
  auto kids = fake_->Children("root");
  bool saw = false;
  for (const auto& k : kids) saw |= k.Name == "n/m";
  EXPECT_TRUE(saw);
  auto again = f->NewObject(Context(), "n／m/c／d");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->Remote(), "n／m/c／d");
}

TEST_F(DriveFake, PagesAtListChunk) {
  // Three files fill one page exactly and must not cost a second, empty request. Four need a
  // second page for the last file.
  for (int n : {3, 4}) {
    std::string d = fake_->AddFolder("root", "d" + std::to_string(n));
    for (int i = 0; i < n; i++) fake_->AddFile(d, "f" + std::to_string(i), "x");
    auto f = remote("", {{"list_chunk", "3"}});
    // Drops whatever was logged for the previous round, so that the count below covers only the
    // directory lookup and the pages of this listing.
    fake_->kit().ClearLog();
    auto es = f->List(Context(), "d" + std::to_string(n));
    ASSERT_TRUE(es.ok()) << es.error().Message();
    EXPECT_EQ(es->size(), static_cast<size_t>(n));
    // The directory lookup, then one page or two.
    EXPECT_EQ(fake_->kit().Log("files.list").size(), n == 3 ? 2u : 3u);
  }
}

TEST_F(DriveFake, ItemsThatAreNotPlainFiles) {
  fake_->AddDocument("root", "report", "application/vnd.google-apps.document");
  std::string other = fake_->AddFile("root", "theirs", "t");
  fake_->SetField(other, [](drivestandin::File& f) { f.Owners = {drivestandin::User{.Me = false}}; });
  std::string photo = fake_->AddFile("root", "photo.jpg", "p");
  // The space "photos" is what makes skip_checksum_gphotos apply to this file. Its quota of 7
  // differs from its one byte of content, so the size checked below tells which of the two was
  // used.
  fake_->SetField(photo, [](drivestandin::File& f) {
    f.Spaces = {"drive", "photos"};
    f.QuotaBytesUsed = 7;
  });
  fake_->AddFile("root", "empty", "");
  fake_->AddFolder("root", "folder");

  auto plain = remote();
  auto es = plain->List(Context(), "");
  ASSERT_TRUE(es.ok());
  // The document lists under its export name; an empty file is a file.
  EXPECT_EQ(names(*es), (std::vector<std::string>{"report.docx", "theirs", "photo.jpg", "empty", "folder"}));
  // A document can be reached only under the name it is listed by, with the export extension; its
  // bare Drive name counts as not found.
  EXPECT_EQ(plain->NewObject(Context(), "report").error(), fs::ErrorObjectNotFound());

  auto opts = remote("", {{"auth_owner_only", "true"}, {"skip_checksum_gphotos", "true"}, {"size_as_quota", "true"},
                          {"skip_gdocs", "true"}});
  es = opts->List(Context(), "");
  ASSERT_TRUE(es.ok());
  // Two items are gone compared with the plain remote: "report.docx" through skip_gdocs and
  // "theirs" through auth_owner_only. Folders stay listed under both options.
  EXPECT_EQ(names(*es), (std::vector<std::string>{"photo.jpg", "empty", "folder"}));
  auto* o = dynamic_cast<fs::Object*>((*es)[0].get());
  ASSERT_TRUE(o);
  // An empty hash without an error means that the checksum is not known, which a caller must not
  // treat as a mismatch. A hash type that the remote does not have at all, like SHA1 below, is an
  // error instead.
  EXPECT_EQ(o->Hash(Context(), hash::MD5).value(), "");
  EXPECT_EQ(o->Size(), 7);
  EXPECT_EQ(o->Hash(Context(), hash::SHA1).error(), hash::ErrUnsupported());
}

TEST_F(DriveFake, ListRWideTree) {
  // 1,240 folders (a queue of more than 1000 at once), a file with two parents in one batch.
  std::vector<std::string> tops;
  for (int i = 0; i < 40; i++) {
    std::string t = fake_->AddFolder("root", gofmt::Sprintf("t%02d", i));
    tops.push_back(t);
    for (int j = 0; j < 30; j++) fake_->AddFolder(t, gofmt::Sprintf("s%02d", j));
  }
  std::string twin = fake_->AddFile(tops[0], "twin", "2");
  fake_->AddParent(twin, tops[1]);
  auto f = remote();
  std::mutex mu;
  std::set<std::string> seen;
  // The lock lets the callback run from more than one thread. The set refuses a path it already
  // holds, so an entry reported twice fails the test at once with its path.
  Error err = dynamic_cast<fs::ListRer*>(f.get())->ListR(Context(), "", [&](fs::DirEntries es) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& e : es) EXPECT_TRUE(seen.insert(e->Remote()).second) << e->Remote();
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // 40 top folders, 40 x 30 = 1200 subfolders, and the one twin file counted twice, because it is
  // reported once under each of its parents.
  EXPECT_EQ(seen.size(), 40u + 1200u + 2u);
  EXPECT_TRUE(seen.count("t00/twin"));
  EXPECT_TRUE(seen.count("t01/twin"));
  EXPECT_TRUE(seen.count("t39/s29"));
  // "root" was resolved to its real ID once, and the folders were asked in batches.
  EXPECT_EQ(fake_->kit().Count("files.get"), 1);
  // Asking for each of the 1,241 folders by itself would take at least 1,241 requests. Staying
  // below 100 is possible only when one query names many parents.
  EXPECT_LT(fake_->kit().Count("files.list"), 100);
  // Folders met in the listing are cached: this lookup asks nothing.
  const int before = fake_->kit().Count("files.list");
  ASSERT_TRUE(f->List(Context(), "t05/s07").ok());
  // The one request is the listing of the folder itself. Resolving "t05" and "s07" would each have
  // cost another one without the cache.
  EXPECT_EQ(fake_->kit().Count("files.list"), before + 1);
}

TEST_F(DriveFake, ListRCallbackErrorEndsIt) {
  // 30 folders with 120 files each make 3,600 files, enough for a complete listing to report in
  // many batches. A single callback therefore shows that the first error stops the work.
  for (int i = 0; i < 30; i++) {
    std::string t = fake_->AddFolder("root", gofmt::Sprintf("t%02d", i));
    for (int j = 0; j < 120; j++) fake_->AddFile(t, gofmt::Sprintf("f%03d", j), "x");
  }
  auto f = remote();
  std::atomic<int> calls{0};
  const Error stop = errors::New("stop here");
  Error err = dynamic_cast<fs::ListRer*>(f.get())->ListR(Context(), "", [&](fs::DirEntries) {
    calls++;
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls.load(), 1);
  // A listing error is returned as well.
  fake_->kit().AddFault("files.list", fake_->kit().Count("files.list") + 1,
                        standin::Fault::Status(404, jsonw::Marshal(api::ErrorReply(404, "gone", "notFound")).value()));
  // The fault sits on the next listing request, the count so far plus 1. A 404 is not retried, so
  // it ends the listing and comes back wrapped in the text checked here.
  err = dynamic_cast<fs::ListRer*>(f.get())->ListR(Context(), "", [&](fs::DirEntries) { return Error(); });
  EXPECT_THAT(err.Message(), HasSubstr("couldn't list directory: Error 404: gone, notFound"));
}

TEST_F(DriveFake, UploadPaths) {
  auto f = remote("up", {{"chunk_size", "8M"}});
  // The cutoff is the default of 8 MiB. A known size below it takes one multipart request; a size
  // equal to it or above opens a session. With an unknown size the bytes read decide: 1,000 fit
  // into one request, 8 MiB + 5 need a session.
  struct Case {
    const char* name;
    int64_t size;       // -1: unknown
    int64_t length;     // bytes sent
    int multipart;      // requests of each kind
    int sessions;
  } cases[] = {
      {"zero", 0, 0, 1, 0},
      {"unknown-small", -1, 1000, 1, 0},
      {"below-8M", (8 << 20) - 1, (8 << 20) - 1, 1, 0},
      {"at-cutoff", 8 << 20, 8 << 20, 0, 1},
      {"above-8M", (8 << 20) + 1, (8 << 20) + 1, 0, 1},
      {"unknown-large", -1, (8 << 20) + 5, 0, 1},
  };
  for (const auto& c : cases) {
    std::string content(static_cast<size_t>(c.length), 'a');
    // A content of nothing but "a" would look the same after parts were swapped or sent twice. The
    // letters scattered at steps of 4,093 bytes make most such mix-ups visible.
    for (size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>('a' + i % 26);
    // The request log runs on over all rows, so each row is judged by the difference from the
    // counts taken here.
    const int mp = fake_->kit().Count("upload.multipart"), ss = fake_->kit().Count("upload.start");
    auto o = put(f, c.name, content, c.size);
    ASSERT_TRUE(o.ok()) << c.name << ": " << o.error().Message();
    EXPECT_EQ(fake_->kit().Count("upload.multipart") - mp, c.multipart) << c.name;
    EXPECT_EQ(fake_->kit().Count("upload.start") - ss, c.sessions) << c.name;
    EXPECT_EQ(fake_->Content(idOf(*o)), content) << c.name;
    EXPECT_EQ((*o)->Size(), c.length);
    // The service keeps milliseconds; the object holds what it answered.
    EXPECT_EQ((*o)->ModTime(Context()), Time::Unix(1600000000, 123000000));
  }
  // The client's own session for a stream above 8 MiB sends pieces of unknown total, then the total.
  auto chunks = fake_->kit().Log("upload.chunk");
  // The last row, "unknown-large", was sent last, so its two pieces are the final two entries of
  // the log.
  ASSERT_GE(chunks.size(), 2u);
  // 8 MiB is 8388608 bytes, so the first piece ends at byte 8388607 and the total is still "*".
  // The five remaining bytes are 8388608 to 8388612, and with the end reached the total of 8388613
  // can be given.
  EXPECT_EQ(chunks[chunks.size() - 2].headers["Content-Range"], "bytes 0-8388607/*");
  EXPECT_EQ(chunks.back().headers["Content-Range"], "bytes 8388608-8388612/8388613");
  // A zero-length file is one request even with upload_cutoff 0.
  auto z = remote("up", {{"upload_cutoff", "0"}});
  const int mp = fake_->kit().Count("upload.multipart");
  ASSERT_TRUE(put(z, "zero2", "").ok());
  // An empty file is not below a cutoff of 0, so by size alone it would open a session with
  // nothing to send. It must go out as one multipart request all the same.
  EXPECT_EQ(fake_->kit().Count("upload.multipart"), mp + 1);
  // keepRevisionForever: always in a one-request upload, only when on in a session start.
  auto mlog = fake_->kit().Log("upload.multipart").back();
  EXPECT_EQ(queryParam(mlog.query, "keepRevisionForever"), "false");
  // The backend's own session start (of "above-8M").
  auto slog = fake_->kit().Log("upload.start").at(1);
  // Entry 1 is the second session: "at-cutoff" opened the first and "unknown-large" the third. The
  // empty results show parameters that were not sent, and the announced length below is 8 MiB + 1.
  EXPECT_EQ(queryParam(slog.query, "keepRevisionForever"), "");
  EXPECT_EQ(queryParam(slog.query, "alt"), "json");
  EXPECT_EQ(queryParam(slog.query, "setModifiedDate"), "");
  EXPECT_EQ(slog.headers["X-Upload-Content-Length"], "8388609");
  EXPECT_EQ(slog.headers["X-Upload-Content-Type"], "application/octet-stream");
}

TEST_F(DriveFake, ResumableChunksAndFaults) {
  auto f = remote("", {{"chunk_size", "8M"}});
  std::string content(20 << 20, 'z');
  // The marks make the chunks differ from each other; with a uniform content the hashes of
  // different full chunks would be equal and the comparison below would prove nothing.
  for (size_t i = 0; i < content.size(); i += 1000) content[i] = static_cast<char>(i % 251);
  // A 503 to the second chunk resends the same bytes under the same range.
  fake_->kit().AddFault("upload.chunk", 2, standin::Fault::Status(503, "busy"));
  auto o = put(f, "big", content);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(fake_->Content(idOf(*o)), content);
  auto log = fake_->kit().Log("upload.chunk");
  // 20 MiB in chunks of 8 MiB are three pieces of 8, 8 and 4 MiB. The fourth request is the second
  // piece sent again after the 503.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].headers["Content-Range"], "bytes 0-8388607/20971520");
  EXPECT_EQ(log[1].headers["Content-Range"], "bytes 8388608-16777215/20971520");
  EXPECT_EQ(log[2].headers["Content-Range"], "bytes 8388608-16777215/20971520");
  // Equal ranges alone would not show that the retry sent the right data. The hashes prove that
  // the chunk was replayed from its start and not from wherever the first try had left the reader.
  EXPECT_EQ(log[1].body_sha256, log[2].body_sha256);
  EXPECT_EQ(log[3].headers["Content-Range"], "bytes 16777216-20971519/20971520");
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].headers["Content-Type"], "application/octet-stream");
}

TEST_F(DriveFake, FailedUploadsLeaveNoFile) {
  auto f = remote("", {{"chunk_size", "8M"}, {"upload_cutoff", "1M"}});
  // 9 MiB is above the cutoff of 1 MiB and takes two chunks, so an upload can fail at its first or
  // at its last piece.
  std::string content(9 << 20, 'q');
  // A 4xx to a chunk fails at once.
  fake_->kit().AddFault("upload.chunk", 1,
                        standin::Fault::Status(400, jsonw::Marshal(api::ErrorReply(400, "bad", "badRequest")).value()));
  auto o = put(f, "a", content);
  EXPECT_THAT(o.error().Message(), HasSubstr("Error 400: bad, badRequest"));
  EXPECT_EQ(fake_->kit().Count("upload.chunk"), 1);
  // A 308 to the last chunk: the retryable incomplete-upload error.
  fake_->kit().AddFault("upload.chunk", 3, standin::Fault::Status(308, ""));
  // Requests are counted from the start of the test: "a" used number 1, so 2 and 3 are the two
  // chunks of "b". A 308 asks for more data, but after the last chunk there is none left, so the
  // upload counts as incomplete.
  o = put(f, "b", content);
  EXPECT_EQ(o.error().Message(), "Incomplete upload - retry, last error 308");
  // The error must be marked as retryable, so that a caller knows it can start the whole upload
  // again with a fresh reader.
  EXPECT_TRUE(fserrors::IsRetryError(o.error()));
  // A 403 with a reason that is not a rate limit fails the one-request upload without a retry.
  fake_->kit().AddFault("upload.multipart", 1,
                        standin::Fault::Status(403, jsonw::Marshal(api::ErrorReply(403, "no", "forbidden")).value()));
  o = put(f, "c", "small");
  EXPECT_THAT(o.error().Message(), HasSubstr("Error 403: no, forbidden"));
  EXPECT_EQ(fake_->kit().Count("upload.multipart"), 1);
  // Neither a failed session nor a refused single request may leave a partial file under the name,
  // as a later listing would take it for a finished one.
  EXPECT_TRUE(fake_->Children("root").empty());
}

TEST_F(DriveFake, UpdateReplacesContent) {
  auto f = remote();
  auto o = put(f, "f.txt", "one");
  ASSERT_TRUE(o.ok());
  const std::string id = idOf(*o);
  // Drive allows several files of one name, so Put has to look for the existing file first.
  // Keeping the ID and having one child in the root show that the content was replaced and no
  // second "f.txt" was made.
  auto o2 = put(f, "f.txt", "second");
  ASSERT_TRUE(o2.ok()) << o2.error().Message();
  EXPECT_EQ(idOf(*o2), id);
  EXPECT_EQ(fake_->Content(id), "second");
  EXPECT_EQ((*o2)->Size(), 6);
  EXPECT_EQ(fake_->kit().Count("upload.multipart.update"), 1);
  EXPECT_EQ(fake_->Children("root").size(), 1u);
}

TEST_F(DriveFake, Downloads) {
  std::string id = fake_->AddFile("root", "f", "0123456789");
  std::string empty = fake_->AddFile("root", "e", "");
  std::string bad = fake_->AddFile("root", "bad", "virus");
  fake_->MarkAbusive(bad);
  auto f = remote();
  auto o = f->NewObject(Context(), "f").value();
  // Both ends of a range are included, so 2 to 4 gives three bytes.
  EXPECT_EQ(read(o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  EXPECT_EQ(o->Hash(Context(), hash::MD5).value(), "781e5e245d69b566979b86e28d23f2c7");
  auto e = f->NewObject(Context(), "e").value();
  EXPECT_EQ(read(e, {std::make_shared<fs::RangeOption>(0, 10)}), "");
  // No byte range can be satisfied for an empty file. The request therefore goes out without the
  // header, and the read gives an empty result instead of a range error.
  EXPECT_EQ(fake_->kit().Log("download").back().headers.count("Range"), 0u);

  auto b = f->NewObject(Context(), "bad").value();
  auto rc = b->Open(Context(), {});
  EXPECT_THAT(rc.error().Message(), HasSubstr("open file failed"));
  EXPECT_THAT(rc.error().Message(), HasSubstr("Use the --drive-acknowledge-abuse flag to download this file"));
  auto ack = remote("", {{"acknowledge_abuse", "true"}});
  EXPECT_EQ(read(ack->NewObject(Context(), "bad").value()), "virus");
  EXPECT_EQ(queryParam(fake_->kit().Log("download").back().query, "acknowledgeAbuse"), "true");

  // v2 downloads from the size given up; off by default.
  EXPECT_EQ(fake_->kit().Count("v2.files.get"), 0);
  // The option is a lower limit: 0 sends files of every size through version 2, while the default
  // of -1 turns it off, as the count above shows.
  auto v2 = remote("", {{"v2_download_min_size", "0"}});
  auto vo = v2->NewObject(Context(), "f").value();
  EXPECT_EQ(read(vo), "0123456789");
  EXPECT_EQ(read(vo), "0123456789");
  // The download address is fetched once and kept by the object. The second read reuses it, so two
  // downloads go with a single metadata request.
  EXPECT_EQ(fake_->kit().Count("v2.files.get"), 1);
  EXPECT_EQ(fake_->kit().Count("v2.download"), 2);
  (void)id;
  (void)empty;
}

TEST_F(DriveFake, RemoveAndModTime) {
  std::string a = fake_->AddFile("root", "a", "1");
  std::string b = fake_->AddFile("root", "b", "2");
  auto trash = remote("", {{"use_created_date", "true"}});
  auto oa = trash->NewObject(Context(), "a").value();
  // Five nanoseconds are far below the millisecond that the service keeps, so the time read back
  // is the bare second 1700000000. An object that simply remembered what it had sent would still
  // show the 5.
  const Time t = Time::Unix(1700000000, 5).UTC();
  ASSERT_FALSE(oa->SetModTime(Context(), t));
  // Sent with nine digits, kept by the service to the millisecond: the object holds what it kept.
  EXPECT_EQ(oa->ModTime(Context()), Time::Unix(1700000000, 0).UTC());
  EXPECT_EQ(fake_->Get(a)->ModifiedTime, "2023-11-14T22:13:20.000Z");
  ASSERT_FALSE(oa->Remove(Context()));
  // With the default use_trash the item still exists in the fake and is only marked. The second
  // remote turns the option off, and there the item is gone for good.
  EXPECT_TRUE(fake_->Get(a)->Trashed);
  auto del = remote("", {{"use_trash", "false"}});
  ASSERT_FALSE(del->NewObject(Context(), "b").value()->Remove(Context()));
  EXPECT_FALSE(fake_->Get(b));
}

TEST_F(DriveFake, RetriesByStatusAndReason) {
  struct Case {
    int status;
    const char* reason;
    int calls;
    bool ok;
  } cases[] = {
      {403, "userRateLimitExceeded", 2, true},
      {403, "insufficientFilePermissions", 1, false},
      {503, "backendError", 2, true},
      {404, "notFound", 1, false},
  };
  // One request fails in each row. A retryable error then takes two calls and the listing
  // succeeds; any other error is returned after the first call.
  for (const auto& c : cases) {
    auto f = remote();
    fake_->kit().ClearFaults();
    const int before = fake_->kit().Count("files.list");
    // Fault positions count from the first request of the operation, so the next one is the count
    // so far plus 1.
    fake_->kit().AddFault("files.list", before + 1,
                          standin::Fault::Status(c.status, jsonw::Marshal(api::ErrorReply(c.status, "m", c.reason)).value()));
    auto es = f->List(Context(), "");
    EXPECT_EQ(es.ok(), c.ok) << c.status << " " << c.reason;
    EXPECT_EQ(fake_->kit().Count("files.list") - before, c.calls) << c.status << " " << c.reason;
  }
}

TEST_F(DriveFake, TokenRefreshAndServiceAccount) {
  auto f = remote();
  ASSERT_TRUE(f->List(Context(), "").ok());
  // The access token stops working here, so the next listing can succeed only if the remote has
  // fetched a new one on its own. The remote is not rebuilt in between, which is the point of the
  // test.
  fake_->oauth().ExpireAll();
  ASSERT_TRUE(f->List(Context(), "").ok());
  EXPECT_GE(fake_->oauth().Refreshes(), 1);
  // The secrets never reach the request log.
  for (const auto& e : fake_->kit().Log()) {
    for (const auto& [k, v] : e.headers) EXPECT_THAT(v, ::testing::Not(HasSubstr("standin-secret"))) << k;
  }

  // A service account from a file named with an environment variable, acting for a user.
  testutil::TempDir sa_dir("drive-sa");
  const std::string dir = sa_dir.path();
  {
    // The block closes the stream at its end, so the key is completely written before the remote
    // reads it.
    std::ofstream out(dir + "/sa.json");
    out << fake_->ServiceAccountKey();
  }
  // The configured path names this variable as ${ZX_DRIVE_SA_DIR}, so the key is found only if the
  // backend expands the environment in it.
  setenv("ZX_DRIVE_SA_DIR", dir.c_str(), 1);
  // The token and the client ID are emptied to leave the service account as the only way to sign
  // in.
  auto sa = remote("", {{"token", ""},
                        {"client_id", ""},
                        {"service_account_file", "${ZX_DRIVE_SA_DIR}/sa.json"},
                        {"impersonate", "user@standin.example"}});
  ASSERT_TRUE(sa);
  ASSERT_TRUE(sa->List(Context(), "").ok());
  EXPECT_EQ(fake_->LastSubject(), "user@standin.example");
  // Building the remote and listing with it share one token; a second exchange would show that the
  // token was not kept.
  EXPECT_EQ(fake_->kit().Count("sa.token"), 1);
}

TEST_F(DriveFake, SyncAFewHundredFilesThenCheck) {
  // i % 3 picks the pattern: 1 and 2 give a file in "dN", 0 one in "dN/sub". The second special
  // name is split into two literals because a hexadecimal escape would otherwise swallow the "b"
  // as another digit.
  ASSERT_NO_FATAL_FAILURE(synctest::SyncThereAndBack(
      {.name = "drive-sync",
       .remote = [&] { return remote("dst"); },
       .tree = synctest::TreeOf(
           10, 30, [](int d, int i) { return gofmt::Sprintf(i % 3 ? "d%d/f%02d" : "d%d/sub/g%02d", d, i); },
           // Names with a quote, a backslash and a full-width slash.
           {{"O'Brien\\x.txt", "q"}, {"a\xEF\xBC\x8F" "b.txt", "s"}}),
       .uploads = [&] { return fake_->kit().Count("upload.multipart") + fake_->kit().Count("upload.multipart.update"); }}));
  // 10 folders with 30 files are 300, and the two special names make 302. Not a single update
  // means that no file was taken for changed and uploaded again.
  EXPECT_EQ(fake_->kit().Count("upload.multipart"), 302);
  EXPECT_EQ(fake_->kit().Count("upload.multipart.update"), 0);
  // The first child of the root is "dst", the folder the sync created. Its file must be stored
  // with a plain slash although the local name has the full-width one.
  auto top = fake_->Children(fake_->Children("root").at(0).Id);
  EXPECT_TRUE(std::any_of(top.begin(), top.end(), [](const drivestandin::File& x) { return x.Name == "a/b.txt"; }));
}

}  // namespace
}  // namespace zorvex::backend::drive

namespace zorvex::backend::drive {
namespace {

// The configuration step's team-drive dialog, through the editor's test helpers.

// ---- Google documents: pure pieces ----

TEST(DriveFormats, ParseExtensionsAndRegistry) {
  // parseExtensions looks the types up in the process-wide registry, so the backend's own pairs
  // must be there first. The call can be repeated freely, since only the first one registers.
  internal::registerMimeTypes();
  auto ok = internal::parseExtensions({" ODT, .pdf ,", "docx,xlsx,pptx,svg", "pdf"});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // " ODT" is trimmed and lower-cased, the piece after the last comma is empty and skipped, and
  // the second "pdf" is dropped as a repeat. The order of first appearance stays, because it
  // decides which export format is preferred.
  EXPECT_EQ(ok->extensions, (std::vector<std::string>{".odt", ".pdf", ".docx", ".xlsx", ".pptx", ".svg"}));
  EXPECT_EQ(ok->mime_types[0], "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(ok->mime_types[1], "application/pdf");
  // (".xyz" itself is known to the system's MIME files of some machines.)
  EXPECT_EQ(internal::parseExtensions({"docx, xyzq"}).error().Message(),
            "couldn't find MIME type for extension \".xyzq\"");
  // The main table decides the extensions both tables hold; text types carry the charset.
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {{".txt", "text/plain; charset=utf-8"},
               {".jpg", "image/jpeg"},
               {".rtf", "application/rtf"},
               {".odt", "application/vnd.oasis.opendocument.text"},
               {".link.html", "application/x-link-html"},
               {".webloc", "application/x-link-webloc"},
               {".tsv", "text/tab-separated-values; charset=utf-8"}};
  for (const auto& c : cases) EXPECT_EQ(fs::MimeTypeByExtension(c.ext), c.type) << c.ext;
}

TEST(DriveFormats, FixMimeType) {
  // Only text types without a charset change. The charset comes before "format" because parameters
  // are written in name order, and a text that does not parse, such as "text/plain; =broken", is
  // returned untouched.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"text/plain", "text/plain; charset=utf-8"},
      {"Text/CSV", "text/csv; charset=utf-8"},
      {"text/plain; format=\"a b\"", "text/plain; charset=utf-8; format=\"a b\""},
      {"text/html; charset=ISO-8859-1", "text/html; charset=ISO-8859-1"},
      {"application/pdf", "application/pdf"},
      {"not a type", "not a type"},
      {"text/plain; =broken", "text/plain; =broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::fixMimeType(c.in), c.out) << c.in;
  // Keys and list entries are both normalised. If only one side were, a type taken from the
  // registry would not be found in the fetched format maps.
  auto m = internal::fixMimeTypeMap({{"text/plain", {"text/csv", "application/zip"}}});
  EXPECT_EQ(m["text/plain; charset=utf-8"], (std::vector<std::string>{"text/csv; charset=utf-8", "application/zip"}));
}

TEST(DriveFormats, LinkFilesByteForByte) {
  const std::string url = "https://docs.example/d/ID/edit?usp=drivesdk";
  // The .url format ends its lines with CR LF, the other three with LF alone, so the texts are
  // compared exactly.
  struct Case {
    const char* type;
    std::string want;
  } cases[] = {
      {"application/x-link-desktop",
       "[Desktop Entry]\nEncoding=UTF-8\nName=report\nURL=" + url + "\nIcon=text-html\nType=Link\n"},
      {"application/x-link-html",
       "<html>\n<head>\n  <meta http-equiv=\"refresh\" content=\"0; url=https://docs.example/d/ID/edit?usp=drivesdk\" "
       "/>\n  <title>report</title>\n</head>\n<body>\n  Loading <a "
       "href=\"https://docs.example/d/ID/edit?usp=drivesdk\">report</a>\n</body>\n</html>\n"},
      {"application/x-link-url", "[InternetShortcut]\r\nURL=" + url + "\r\n"},
      {"application/x-link-webloc",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n  <dict>\n    "
       "<key>URL</key>\n    <string>" + url + "</string>\n  </dict>\n</plist>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::renderLinkFile(c.type, url, "report").value(), c.want) << c.type;
  // A link type without a renderer has to be an error; empty content would be listed and
  // downloaded as if it were a valid link file.
  EXPECT_EQ(internal::renderLinkFile("application/x-link-pdf", url, "t").error().Message(),
            "unsupported link type application/x-link-pdf");
}

TEST(DriveFormats, LinkFilesEscapeOutsideText) {
  // A title shared by someone else must not add lines or markup.
  const std::string title = "Q3\nExec=rm -rf ~\r<script>alert(1)</script> & \"x\"";
  const std::string url = "https://docs.example/d/ID?a=1&b=<2>\nExec=x";
  std::string desktop = internal::renderLinkFile("application/x-link-desktop", url, title).value();
  // The line breaks are removed and the text around them closes up. The angle brackets stay,
  // because they have no special meaning in this format.
  EXPECT_THAT(desktop, HasSubstr("\nName=Q3Exec=rm -rf ~<script>alert(1)</script> & \"x\"\n"));
  EXPECT_THAT(desktop, ::testing::Not(HasSubstr("\nExec=")));
  // The format itself has six lines: the section header, Encoding, Name, URL, Icon and Type. Six
  // line feeds mean that neither the title nor the address added one.
  EXPECT_EQ(std::count(desktop.begin(), desktop.end(), '\n'), 6);
  std::string u = internal::renderLinkFile("application/x-link-url", url, title).value();
  // The only difference from the address given is the missing line break. "&" and "<" are left
  // alone, since entities would be taken literally in this format and change the address.
  EXPECT_EQ(u, "[InternetShortcut]\r\nURL=https://docs.example/d/ID?a=1&b=<2>Exec=x\r\n");
  std::string html = internal::renderLinkFile("application/x-link-html", url, title).value();
  // Here line breaks may stay, as they do not separate entries in HTML. The characters that could
  // open a tag or end an attribute are turned into entities instead.
  EXPECT_THAT(html, HasSubstr("<title>Q3\nExec=rm -rf ~\r&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;x&#34;</title>"));
  EXPECT_THAT(html, HasSubstr("href=\"https://docs.example/d/ID?a=1&amp;b=&lt;2&gt;"));
  EXPECT_THAT(html, ::testing::Not(HasSubstr("<script>")));
  std::string webloc = internal::renderLinkFile("application/x-link-webloc", url, title).value();
  EXPECT_THAT(webloc, HasSubstr("<string>https://docs.example/d/ID?a=1&amp;b=&lt;2&gt;\nExec=x</string>"));
}

// ---- Google documents against the stand-in ----

constexpr const char* kDocType = "application/vnd.google-apps.document";

// Both ends count. A start of -1 asks for the end of the content, so rangeOf(-1, 5) means the last
// five bytes.
fs::OpenOptions rangeOf(int64_t start, int64_t end) { return {std::make_shared<fs::RangeOption>(start, end)}; }

TEST_F(DriveFake, DocumentsListAndExport) {
  std::string body(1000, 'd');
  // The running alphabet gives each slice a text that depends on its position within 26 letters,
  // so a range cut one byte off is noticed.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
  fake_->AddDocument("root", "report", kDocType, body);
  fake_->AddDocument("root", "form", "application/vnd.google-apps.form", "zip");
  fake_->AddDocument("root", "macro", "application/vnd.google-apps.script", "{}");
  auto f = remote();
  auto es = f->List(Context(), "");
  ASSERT_TRUE(es.ok()) << es.error().Message();
  // The form has no preferred format and the script none with the defaults: both are left out.
  EXPECT_EQ(names(*es), std::vector<std::string>{"report.docx"});
  auto o = f->NewObject(Context(), "report.docx");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), -1);
  EXPECT_EQ(fs::MimeType(Context(), **o), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).value(), "");
  EXPECT_EQ(f->NewObject(Context(), "report").error(), fs::ErrorObjectNotFound());

  // Ranges: from 0 with an end is served by cutting the export; any other start is refused.
  EXPECT_EQ(read(*o, rangeOf(0, 99)), body.substr(0, 100));
  // A read that stops after 100 bytes does not tell how long the export is, so the size has to
  // stay unknown.
  EXPECT_EQ((*o)->Size(), -1);
  auto bad = (*o)->Open(Context(), rangeOf(100, 199));
  EXPECT_EQ(bad.error().Message(), "partial downloads are not supported while exporting Google Documents");
  bad = (*o)->Open(Context(), {std::make_shared<fs::SeekOption>(5)});
  EXPECT_FALSE(bad.ok());
  // From the end: refused while the export's size is unknown, served once it is known and the
  // range covers it all.
  EXPECT_FALSE((*o)->Open(Context(), rangeOf(-1, 1000)).ok());
  EXPECT_EQ(read(*o), body);
  // The complete read told the length. The same suffix range of 1000 that was refused above now
  // covers the whole export and can be served from its start.
  EXPECT_EQ((*o)->Size(), 1000);
  EXPECT_EQ(read(*o, rangeOf(-1, 1000)), body);
  // The last 10 bytes would begin at byte 990, and an export can only be read from its start, so
  // this stays refused even with the size known.
  EXPECT_FALSE((*o)->Open(Context(), rangeOf(-1, 10)).ok());
  auto log = fake_->kit().Log("files.export");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(queryParam(log.back().query, "mimeType"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");

  // Other preferences: text/plain matches .txt, the script exports as .json.
  auto t = remote("", {{"export_formats", "txt,json"}});
  es = t->List(Context(), "");
  ASSERT_TRUE(es.ok());
  EXPECT_EQ(names(*es), (std::vector<std::string>{"report.txt", "macro.json"}));
  auto m = t->NewObject(Context(), "macro.json");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(read(*m), "{}");
  EXPECT_THAT(fake_->kit().Log("files.export").back().query, HasSubstr("vnd.google-apps.script"));

  // The Docs-host links.
  auto alt = remote("", {{"alternate_export", "true"}});
  auto ao = alt->NewObject(Context(), "report.docx");
  ASSERT_TRUE(ao.ok()) << ao.error().Message();
  EXPECT_EQ(read(*ao), body);
  ASSERT_EQ(fake_->kit().Count("docs.export"), 1);
  // The address is built from the kind of document and its ID on the Docs host. The format is
  // passed as a bare extension, not as the MIME type that the API export takes.
  EXPECT_EQ(fake_->kit().Log("docs.export").back().path, "/docs/document/d/" + idOf(*ao) + "/export");
  EXPECT_EQ(queryParam(fake_->kit().Log("docs.export").back().query, "format"), "docx");

  // skip_gdocs hides documents from lookups too.
  EXPECT_EQ(remote("", {{"skip_gdocs", "true"}})->NewObject(Context(), "report.docx").error(),
            fs::ErrorObjectNotFound());
  // The formats were fetched once for the five remotes.
  EXPECT_EQ(fake_->kit().Count("about.get"), 1);
  EXPECT_EQ(queryParam(fake_->kit().Log("about.get")[0].query, "fields"), "exportFormats,importFormats");
}

TEST_F(DriveFake, FormatsFetchFailureHidesDocuments) {
  fake_->AddDocument("root", "report", kDocType, "x");
  fake_->AddFile("root", "plain.txt", "p");
  // A 400 is not retried, so this one fault makes the whole fetch fail. Without formats no export
  // name can be built: the document is left out, while the listing itself succeeds and plain files
  // stay visible.
  fake_->kit().AddFault("about.get", 1, standin::Fault::Status(400, "{}"));
  auto f = remote();
  auto es = f->List(Context(), "");
  ASSERT_TRUE(es.ok());
  EXPECT_EQ(names(*es), std::vector<std::string>{"plain.txt"});
  ASSERT_TRUE(remote()->List(Context(), "").ok());
  // Still one request after the second remote, so a failed fetch is also remembered for the
  // process and not tried again for each new remote.
  EXPECT_EQ(fake_->kit().Count("about.get"), 1);
}

TEST_F(DriveFake, LinkFiles) {
  std::string id = fake_->AddDocument("root", "plan", kDocType, "x");
  const std::string view = fake_->Get(id)->WebViewLink;
  // The order of the list decides: a document can be shown by both formats here, and the link file
  // wins because it comes first.
  auto f = remote("", {{"export_formats", "link.html,docx"}});
  auto es = f->List(Context(), "");
  ASSERT_TRUE(es.ok());
  ASSERT_EQ(names(*es), std::vector<std::string>{"plan.link.html"});
  auto o = f->NewObject(Context(), "plan.link.html");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // A link file is made from the page address and the title alone. That is why its size is known
  // before it is read, unlike that of an exported document.
  const std::string want = internal::renderLinkFile("application/x-link-html", view, "plan").value();
  EXPECT_EQ((*o)->Size(), static_cast<int64_t>(want.size()));
  const int exports = fake_->kit().Count("files.export");
  EXPECT_EQ(read(*o), want);
  EXPECT_EQ(read(*o, rangeOf(-1, 100000)), want);  // a suffix longer than the file
  EXPECT_EQ(read(*o, rangeOf(-1, 5)), want.substr(want.size() - 5));
  EXPECT_EQ(read(*o, rangeOf(2, 4)), want.substr(2, 3));
  // A start beyond the end gives an empty read and no error.
  EXPECT_EQ(read(*o, {std::make_shared<fs::SeekOption>(100000)}), "");
  EXPECT_EQ(fake_->kit().Count("files.export"), exports);  // served from memory
  io::StringReader in("new");
  auto info = object::NewStaticObjectInfo("plan.link.html", Time::Now(), 3, true, std::nullopt, nullptr);
  EXPECT_EQ((*o)->Update(Context(), in, info, {}).Message(), "cannot update link files");

  auto d = remote("", {{"export_formats", "desktop"}});
  auto dd = d->NewObject(Context(), "plan.desktop");
  ASSERT_TRUE(dd.ok()) << dd.error().Message();
  EXPECT_THAT(read(*dd), ::testing::StartsWith("[Desktop Entry]\n"));
}

TEST_F(DriveFake, ImportsOnUpload) {
  auto f = remote("", {{"import_formats", "docx,rtf,csv"}});
  // A .docx imports into a text document that exports as .docx again: the name is kept.
  auto o = put(f, "notes.docx", "docx bytes");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Remote(), "notes.docx");
  auto kids = fake_->Children("root");
  ASSERT_EQ(kids.size(), 1u);
  // The document is stored without the extension. The remote adds ".docx" again when it lists the
  // item, so storing "notes.docx" would show up as "notes.docx.docx".
  EXPECT_EQ(kids[0].Name, "notes");
  EXPECT_EQ(kids[0].MimeType, kDocType);
  EXPECT_EQ(fake_->kit().Count("upload.multipart"), 1);
  auto again = f->NewObject(Context(), "notes.docx");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(read(*again), "docx bytes");

  // A .rtf would list as .docx: refused, and nothing is sent.
  auto r = put(f, "letter.rtf", "{\\rtf1}");
  EXPECT_EQ(r.error().Message(),
            "Can't convert \".rtf\" to a document with a different export filetype (\".docx\")");
  EXPECT_EQ(fake_->kit().Count("upload.multipart"), 1);
  auto g = remote("", {{"import_formats", "rtf"}, {"allow_import_name_change", "true"}});
  r = put(g, "letter.rtf", "{\\rtf1}");
  // The same upload that was refused above goes through once the name change is allowed. The
  // returned object already carries the name it will be listed by, so a caller must not expect the
  // one it passed in.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Remote(), "letter.docx");

  // Updates of documents: only with imports set, and only into the same document type.
  io::StringReader in("a,b");
  auto csv = object::NewStaticObjectInfo("notes.csv", Time::Now(), 3, true, std::nullopt, nullptr);
  // A .csv is imported into another kind of document than the text document stored here. An update
  // keeps the ID and therefore also the type, so the mismatch has to be refused.
  EXPECT_THAT((*again)->Update(Context(), in, csv, {}).Message(),
              HasSubstr("can't change google document type (o: \"" + std::string(kDocType)));
  auto plain = remote();
  auto po = plain->NewObject(Context(), "notes.docx");
  ASSERT_TRUE(po.ok());
  EXPECT_EQ((*po)->Update(Context(), in, csv, {}).Message(),
            "can't update google document type without --drive-import-formats");
  const int uploads = fake_->kit().Count("upload.multipart.update");
  auto docx = object::NewStaticObjectInfo("notes.docx", Time::Unix(1600000000, 0), 5, true, std::nullopt, nullptr);
  io::StringReader in2("fresh");
  ASSERT_FALSE((*again)->Update(Context(), in2, docx, {})) ;
  EXPECT_EQ(fake_->kit().Count("upload.multipart.update"), uploads + 1);
  EXPECT_EQ((*again)->Remote(), "notes.docx");
  // The object that was updated still leads to the same document, which now holds the new content
  // under an unchanged name.
  EXPECT_EQ(fake_->Content(idOf(*again)), "fresh");
}

// ---- server-side operations ----

TEST_F(DriveFake, CopyDocumentsAndFiles) {
  std::string src = fake_->AddDocument("root", "x", kDocType, "doc x");
  std::string old_y = fake_->AddDocument("root", "y", kDocType, "old y");
  // This file shares the Drive name "y" with the document above, but the remote lists them as "y"
  // and "y.docx". A copy that searched by the Drive name alone could replace the wrong one.
  std::string plain_y = fake_->AddFile("root", "y", "plain y");
  auto f = remote();
  auto copier = dynamic_cast<fs::Copier*>(f.get());
  auto x = f->NewObject(Context(), "x.docx");
  ASSERT_TRUE(x.ok()) << x.error().Message();
  // A server-side copy keeps the document's type, so a .docx source cannot become an .xlsx. An
  // object that does not come from a drive remote is refused in the same way, and neither case
  // sends a copy request.
  EXPECT_EQ(copier->Copy(Context(), *x, "y.xlsx").error(), fs::ErrorCantCopy());
  auto mem = object::NewMemoryObject("m", Time::Now(), std::string_view("m"));
  EXPECT_EQ(copier->Copy(Context(), mem, "m2").error(), fs::ErrorCantCopy());
  EXPECT_EQ(fake_->kit().Count("files.copy"), 0);

  auto y = copier->Copy(Context(), *x, "y.docx");
  ASSERT_TRUE(y.ok()) << y.error().Message();
  EXPECT_EQ((*y)->Remote(), "y.docx");
  auto made = fake_->Get(idOf(*y));
  EXPECT_EQ(made->Name, "y");
  // The copy gets its new name as description too, and below the source's modification time, so
  // that a later comparison does not see the copy as changed.
  EXPECT_EQ(made->Description, "y");
  EXPECT_TRUE(Time::ParseRFC3339(made->ModifiedTime)->Equal((*x)->ModTime(Context()))) << made->ModifiedTime;
  EXPECT_TRUE(fake_->Get(old_y)->Trashed);   // the document listed as y.docx went
  EXPECT_FALSE(fake_->Get(plain_y)->Trashed);  // the file named y stays
  EXPECT_EQ(read(*y), "doc x");
  auto log = fake_->kit().Log("files.copy").back();
  EXPECT_EQ(queryParam(log.query, "keepRevisionForever"), "false");
  EXPECT_EQ(queryParam(log.query, "supportsAllDrives"), "true");

  // A binary file into a new folder, replacing nothing.
  auto p = put(f, "a.bin", "abc");
  ASSERT_TRUE(p.ok());
  auto c = copier->Copy(Context(), *p, "sub/b.bin");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(read(*c), "abc");
  EXPECT_EQ((*c)->Hash(Context(), hash::MD5).value(), (*p)->Hash(Context(), hash::MD5).value());
}

TEST_F(DriveFake, MoveKeepsBothAndDirMoveRefusals) {
  auto f = remote("top");
  auto a = put(f, "a", "A");
  auto b = put(f, "d/b", "B");
  ASSERT_TRUE(a.ok() && b.ok());
  auto mover = dynamic_cast<fs::Mover*>(f.get());
  auto m = mover->Move(Context(), *a, "d/b");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto listed = f->List(Context(), "d");
  ASSERT_TRUE(listed.ok());
  // Move does not replace what already lies at the target. The two files then share one path and
  // differ only by their IDs.
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"d/b", "d/b"}));
  EXPECT_EQ(names(*f->List(Context(), "")), std::vector<std::string>{"d"});

  auto dm = dynamic_cast<fs::DirMover*>(f.get());
  ASSERT_FALSE(f->Mkdir(Context(), "e"));
  // An empty folder at the target is enough for the refusal; DirMove does not merge into it.
  EXPECT_EQ(dm->DirMove(Context(), f, "d", "e"), fs::ErrorDirExists());
  // Onto the root of a remote whose root exists.
  auto other = remote("top/e");
  EXPECT_EQ(dynamic_cast<fs::DirMover*>(other.get())->DirMove(Context(), f, "d", ""), fs::ErrorDirExists());
  auto top = remote();
  // A remote with an empty root stands at the top of the drive, which can be neither moved nor be
  // a target. Both directions give the same message, here with the top as source and below as
  // target.
  EXPECT_EQ(dynamic_cast<fs::DirMover*>(top.get())->DirMove(Context(), top, "", "x").Message(),
            "can't move root directory");
  EXPECT_EQ(dynamic_cast<fs::DirMover*>(top.get())->DirMove(Context(), top, "top/d", "").Message(),
            "can't move root directory");
  // Into a new remote root, and into a new path.
  auto fresh = remote("elsewhere/new");
  ASSERT_FALSE(dynamic_cast<fs::DirMover*>(fresh.get())->DirMove(Context(), f, "d", ""));
  // The folder moves as a whole, so the two files of one name come along, and the missing parent
  // "elsewhere" is created on the way.
  EXPECT_EQ(names(*fresh->List(Context(), "")), (std::vector<std::string>{"b", "b"}));
  // An empty source path means the root of that remote. This is allowed here, since it is the
  // folder "elsewhere/new" and not the top of the drive.
  ASSERT_FALSE(dm->DirMove(Context(), fresh, "", "back/d"));
  EXPECT_EQ(names(*f->List(Context(), "back/d")), (std::vector<std::string>{"back/d/b", "back/d/b"}));
}

TEST_F(DriveFake, MergeDirsAndDedupe) {
  std::string a = fake_->AddFolder("root", "dup");
  std::string b = fake_->AddFolder("root", "dup");
  std::string c = fake_->AddFolder("root", "dup");
  fake_->AddFile(a, "1", "1");
  fake_->AddFile(b, "2", "2");
  std::string trashed = fake_->AddFile(c, "3", "3");
  // A trashed child has to be moved as well. Left behind, it would stay in a folder that is itself
  // trashed afterwards and could no longer be restored into the merged one.
  fake_->SetField(trashed, [](drivestandin::File& f) { f.Trashed = true; });
  fake_->AddFile(c, "4", "4");
  auto f = remote();
  auto es = f->List(Context(), "");
  ASSERT_TRUE(es.ok());
  std::vector<fs::DirectoryPtr> dirs;
  for (auto& e : *es) dirs.push_back(std::dynamic_pointer_cast<fs::Directory>(e));
  auto merger = dynamic_cast<fs::MergeDirser*>(f.get());
  // With a single folder there is nothing to merge, so no request may be sent and above all the
  // folder must not be trashed.
  ASSERT_FALSE(merger->MergeDirs(Context(), {dirs[0]}));
  EXPECT_EQ(fake_->kit().Count("files.update"), 0);
  ASSERT_FALSE(merger->MergeDirs(Context(), dirs));
  std::vector<std::string> in_a;
  for (const auto& k : fake_->AllChildren(a)) in_a.push_back(k.Name);
  EXPECT_EQ(in_a, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(fake_->Get(b)->Trashed);
  EXPECT_TRUE(fake_->Get(c)->Trashed);
  // The merges came in order: b's child, then c's two, then c itself.
  auto log = fake_->kit().Log("files.update");
  // Three moves and two trashings: "2" out of b, then b itself, "3" and "4" out of c, then c. A
  // folder is trashed only after its children have left it, so entry 3 is still a move out of c.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(queryParam(log[0].query, "removeParents"), b);
  EXPECT_EQ(queryParam(log[0].query, "addParents"), a);
  EXPECT_EQ(queryParam(log[3].query, "removeParents"), c);

  // dedupe finds duplicate folders and merges them.
  std::string p = fake_->AddFolder("root", "pair");
  std::string q = fake_->AddFolder("root", "pair");
  fake_->AddFile(q, "q", "q");
  auto g = remote();
  ASSERT_FALSE(operations::Deduplicate(Context(), g, operations::DeduplicateMode::Newest));
  // The file of the second folder now lies in the first one, and only the emptied folder went to
  // the trash.
  EXPECT_EQ(fake_->Children(p).size(), 1u);
  EXPECT_TRUE(fake_->Get(q)->Trashed);
}

TEST_F(DriveFake, RmdirPurgeCleanUp) {
  std::string d = fake_->AddFolder("root", "d");
  std::string t = fake_->AddFile(d, "gone", "g");
  fake_->SetField(t, [](drivestandin::File& f) { f.Trashed = true; });
  std::string full = fake_->AddFolder("root", "full");
  fake_->AddFile(full, "kept", "k");
  auto f = remote("", {{"use_trash", "false"}});
  // Only trashed children: trashed, not deleted, even with use_trash off.
  ASSERT_FALSE(f->Rmdir(Context(), "d"));
  ASSERT_TRUE(fake_->Get(d));
  // Trashed children do not count against removal, so the folder passes as empty. Deleting it for
  // good would take the trashed file along, while trashing it leaves both recoverable.
  EXPECT_TRUE(fake_->Get(d)->Trashed);
  EXPECT_EQ(f->Rmdir(Context(), "full").Message(), "directory not empty");
  EXPECT_FALSE(fake_->Get(full)->Trashed);

  struct Case {
    std::string root;
    std::map<std::string, std::string> extra;
    const char* err;
  } cases[] = {{"", {}, "can't purge root directory"},
               {"full", {{"trashed_only", "true"}},
                "Can't purge with --drive-trashed-only. Use delete if you want to selectively delete files"},
               {"missing", {}, "directory not found"}};
  for (const auto& c : cases) {
    auto p = remote(c.root, c.extra);
    EXPECT_EQ(dynamic_cast<fs::Purger*>(p.get())->Purge(Context()).Message(), c.err) << c.root;
  }
  auto pf = remote("full");
  ASSERT_FALSE(dynamic_cast<fs::Purger*>(pf.get())->Purge(Context()));
  EXPECT_TRUE(fake_->Get(full)->Trashed);
  // The ID of the root was cached before the purge. The listing has to notice that the folder is
  // gone instead of asking for the children of the old ID.
  EXPECT_EQ(pf->List(Context(), "").error(), fs::ErrorDirNotFound());

  // Both folders are in the trash by now, "d" from Rmdir and "full" from the purge. One request
  // empties it whole, whatever the root of the remote is.
  ASSERT_FALSE(dynamic_cast<fs::CleanUpper*>(f.get())->CleanUp(Context()));
  EXPECT_FALSE(fake_->Get(d));
  EXPECT_FALSE(fake_->Get(full));
  EXPECT_EQ(fake_->kit().Count("files.emptyTrash"), 1);
}

TEST_F(DriveFake, AboutAndPublicLink) {
  fake_->SetQuota({.Limit = 0, .Usage = 700, .UsageInDrive = 500, .UsageInDriveTrash = 20});
  auto f = remote();
  auto abouter = dynamic_cast<fs::Abouter*>(f.get());
  auto u = abouter->About(Context());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // Other is what the account uses outside Drive: 700 - 500 = 200. A limit of 0 means that there
  // is none, so Total and Free are left unset instead of reported as 0.
  EXPECT_EQ(*u, (fs::Usage{.Used = 500, .Trashed = 20, .Other = 200}));
  fake_->SetQuota({.Limit = 1000, .Usage = 700, .UsageInDrive = 500, .UsageInDriveTrash = 20});
  u = abouter->About(Context());
  // Free counts the whole usage of the account, not only the Drive part: 1000 - 700 = 300.
  EXPECT_EQ(*u, (fs::Usage{.Total = 1000, .Used = 500, .Trashed = 20, .Other = 200, .Free = 300}));
  EXPECT_EQ(queryParam(fake_->kit().Log("about.get").back().query, "fields"), "storageQuota");
  fake_->AddTeamDrive("TD1", "Team");
  const int asks = fake_->kit().Count("about.get");
  auto td = remote("", {{"team_drive", "TD1"}});
  // The account's quota says nothing about a shared drive, so the answer is empty and no request
  // is made for it.
  EXPECT_EQ(*dynamic_cast<fs::Abouter*>(td.get())->About(Context()), fs::Usage{});
  EXPECT_EQ(fake_->kit().Count("about.get"), asks);

  std::string dir = fake_->AddFolder("root", "shared");
  std::string file = fake_->AddFile(dir, "f.txt", "f");
  auto linker = dynamic_cast<fs::PublicLinker*>(f.get());
  EXPECT_EQ(linker->PublicLink(Context(), "shared").value(), fake_->URL() + "/web/open?id=" + dir);
  EXPECT_EQ(linker->PublicLink(Context(), "shared/f.txt").value(), fake_->URL() + "/web/open?id=" + file);
  // The link works because the call first grants read access to anyone. The address by itself is
  // built from the ID and would exist without that permission.
  EXPECT_EQ(fake_->Permissions(file), std::vector<std::string>{"reader/anyone"});
  EXPECT_EQ(linker->PublicLink(Context(), "shared/none").error(), fs::ErrorObjectNotFound());
}

// ---- change polling ----

class Notices {
 public:
  // Called from the polling task while the test thread waits, so the list is changed under the
  // lock and the waiting thread is woken to look again.
  void operator()(const std::string& path, fs::EntryType type) {
    std::lock_guard<std::mutex> l(mu_);
    got_.emplace_back(path, type);
    cv_.notify_all();
  }
  // Waits (bounded) until pred holds over what was reported.
  bool WaitFor(const std::function<bool(const std::vector<std::pair<std::string, fs::EntryType>>&)>& pred) {
    // pred runs with mu_ held and gets the list as its argument. It must not call Got, because
    // that would lock the same mutex a second time.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return pred(got_); });
  }
  std::vector<std::pair<std::string, fs::EntryType>> Got() {
    // Returns a copy, so the test can go through the notices while the polling task adds more.
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, fs::EntryType>> got_;
};

// Asks up to 600 times, 50 ms apart, which makes about 30 seconds, and once more at the end. The
// fake's counters offer nothing to wait on, so they have to be polled.
bool waitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 600; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST_F(DriveFake, ChangePollingPausesThenReports) {
  std::string a = fake_->AddFolder("root", "a");
  std::string b = fake_->AddFolder(a, "b");
  auto f = remote();
  ASSERT_TRUE(f->List(Context(), "a").ok());  // a and a/b are cached
  auto notices = std::make_shared<Notices>();
  // Room for the three intervals sent below, so the test does not depend on how quickly the task
  // takes them out.
  auto intervals = std::make_shared<Channel<std::chrono::nanoseconds>>(4);
  dynamic_cast<fs::ChangeNotifier*>(f.get())->ChangeNotify(
      Context(), [notices](const std::string& p, fs::EntryType t) { (*notices)(p, t); }, intervals);
  // Only changes made after the start token are reported. The edits below must therefore wait
  // until it has been fetched, or some of them could be missed.
  ASSERT_TRUE(waitUntil([&] { return fake_->kit().Count("changes.getStartPageToken") == 1; }));
  intervals->Send(std::chrono::nanoseconds(0));
  intervals->Send(std::chrono::nanoseconds(-5));  // pauses as 0 does
  fake_->SetField(b, [](drivestandin::File& x) { x.Name = "b2"; });  // a rename of a cached folder
  std::string c = fake_->AddFolder("root", "c");
  fake_->AddFile(a, "n", "1");
  fake_->SetField(fake_->AddFile(a, "twice", "1"), [](drivestandin::File& x) { x.Size = 2; });  // two changes, one path
  fake_->AddFile(c, "unseen", "1");  // in a folder not cached
  // That nothing is polled can be shown only by letting time pass: 1.5 seconds is longer than the
  // interval of one second used below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fake_->kit().Count("changes.list"), 0);
  intervals->Send(std::chrono::seconds(1));
  ASSERT_TRUE(notices->WaitFor([](const auto& g) { return g.size() >= 5; })) << ::testing::PrintToString(notices->Got());
  ASSERT_TRUE(waitUntil([&] { return fake_->kit().Count("changes.list") >= 1; }));
  using E = std::pair<std::string, fs::EntryType>;
  // The renamed folder is reported under its cached path and its new one. Two changes to "a/twice"
  // count once. "c" appears because its parent, the root, is known, while the file inside it is
  // left out, since the ID of "c" was not cached.
  EXPECT_EQ(notices->Got(), (std::vector<E>{{"a/b", fs::EntryDirectory},
                                           {"a/b2", fs::EntryDirectory},
                                           {"c", fs::EntryDirectory},
                                           {"a/n", fs::EntryObject},
                                           {"a/twice", fs::EntryObject}}));
  auto first = fake_->kit().Log("changes.list")[0];
  EXPECT_EQ(queryParam(first.query, "fields"),
            "nextPageToken,newStartPageToken,changes(fileId,file(name,parents,mimeType))");
  EXPECT_EQ(queryParam(first.query, "pageSize"), "1000");
  EXPECT_EQ(queryParam(first.query, "includeItemsFromAllDrives"), "true");
  // A poll with no change is one request and reports nothing.
  const int polls = fake_->kit().Count("changes.list");
  // Waits for two more polls, because one may already have been under way when the count was
  // taken; the second one surely started after it.
  ASSERT_TRUE(waitUntil([&] { return fake_->kit().Count("changes.list") >= polls + 2; }));
  EXPECT_EQ(notices->Got().size(), 5u);
  // Each poll goes on from the token that the last one returned. Asking for a start token again
  // would skip whatever changed in between.
  EXPECT_EQ(fake_->kit().Count("changes.getStartPageToken"), 1);
  intervals->Close();
}

TEST_F(DriveFake, ChangePollingEndsWhenTheQueueCloses) {
  std::weak_ptr<fs::Fs> weak;
  auto intervals = std::make_shared<Channel<std::chrono::nanoseconds>>(1);
  {
    // The block drops the test's own reference at its end. From then on only the polling task can
    // keep the remote alive.
    auto f = remote("", {{"list_chunk", "0"}});
    weak = f;
    dynamic_cast<fs::ChangeNotifier*>(f.get())->ChangeNotify(Context(), [](const std::string&, fs::EntryType) {},
                                                               intervals);
  }
  ASSERT_TRUE(waitUntil([&] { return fake_->kit().Count("changes.getStartPageToken") == 1; }));
  EXPECT_FALSE(weak.expired());  // the paused task holds the remote
  intervals->Close();
  // Closing the queue must end the task even though it never got an interval; its reference goes
  // with it and the remote is freed.
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

TEST_F(DriveFake, ChangePollingPagesAndRecovers) {
  std::string d = fake_->AddFolder("root", "d");
  auto f = remote("", {{"list_chunk", "2"}});
  ASSERT_TRUE(f->List(Context(), "d").ok());
  auto notices = std::make_shared<Notices>();
  auto intervals = std::make_shared<Channel<std::chrono::nanoseconds>>(1);
  // The start token fails once: the first tick fetches one.
  fake_->kit().AddFault("changes.getStartPageToken", 1, standin::Fault::Status(400, "{}"));
  dynamic_cast<fs::ChangeNotifier*>(f.get())->ChangeNotify(
      Context(), [notices](const std::string& p, fs::EntryType t) { (*notices)(p, t); }, intervals);
  intervals->Send(std::chrono::milliseconds(100));
  // A changes request can be sent only with a token, so seeing one means that the token has been
  // fetched after the failed first try. Files added from here on fall into the polled range.
  ASSERT_TRUE(waitUntil([&] { return fake_->kit().Count("changes.list") >= 1; }));
  for (int i = 0; i < 5; i++) fake_->AddFile(d, "f" + std::to_string(i), "x");
  // Five changes with pages of two need up to three pages. Missing the last ones would mean that
  // the next-page token was not followed.
  ASSERT_TRUE(notices->WaitFor([](const auto& g) { return g.size() >= 5; }));
  EXPECT_EQ(notices->Got().back().first, "d/f4");
  // A deleted folder: the change carries no file, and the cached folder is reported.
  std::string e = fake_->AddFolder("root", "e");
  // Listing the root puts the ID of "e" into the cache. A deletion carries only the ID, so its
  // path can come from nowhere else.
  ASSERT_TRUE(f->List(Context(), "").ok());
  auto count_e = [](const auto& g) { return std::count_if(g.begin(), g.end(), [](const auto& x) { return x.first == "e"; }); };
  // Waits for the notice of the creation first. Otherwise it could not be told whether a single
  // notice for "e" means the creation or the deletion.
  ASSERT_TRUE(notices->WaitFor([&](const auto& g) { return count_e(g) == 1; }));  // its creation
  // Another remote deletes the folder for good, so the polling remote learns of it only through
  // the change list. With the trash on, the change would still carry the file's data.
  ASSERT_FALSE(remote("", {{"use_trash", "false"}})->Rmdir(Context(), "e"));
  ASSERT_TRUE(notices->WaitFor([&](const auto& g) { return count_e(g) == 2; }));
  EXPECT_EQ(notices->Got().back().second, fs::EntryDirectory);
  EXPECT_FALSE(fake_->Get(e));
  EXPECT_EQ(queryParam(fake_->kit().Log("changes.list").back().query, "pageSize"), "2");
  intervals->Close();
}

// Runs Config with prepared answers and captured output. A service account key takes the place of
// the OAuth step, so the dialog is reached without a sign-in page.
class DriveDialog : public config::testing::EditorTest {
 protected:
  // The test certificates are made once per process in the temporary folder; each editor test has
  // a temporary folder of its own, removed after it, so they are made before the first one.
  static void SetUpTestSuite() { ASSERT_TRUE(standin::TestCerts().ok()); }
  void SetUp() override {
    // Must come first: it sets up the temporary folder dir_ that the key file is written to
    // further down.
    EditorTest::SetUp();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = drivestandin::FakeDrive::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::Hosts h;
    h.api = fake_->URL() + "/api";
    h.upload = fake_->URL();
    h.token_url = fake_->URL() + "/oauth/token";
    h.scope_prefix = "https://scopes.standin/auth/";
    internal::SetHosts(h);
    key_ = dir_ + "/sa.json";
    WriteFile(key_, fake_->ServiceAccountKey());
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp, so the fake has stopped before the temporary
    // folder is removed.
    fake_.reset();
    EditorTest::TearDown();
  }
  // The test keeps the map it passes in, because Config writes its results there and they are read
  // back afterwards.
  std::shared_ptr<configmap::Simple> settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "drive"}, {"service_account_file", key_}, {"pacer_min_sleep", "0"}};
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }

  std::unique_ptr<drivestandin::FakeDrive> fake_;
  std::string key_;
};

TEST_F(DriveDialog, ChoosesATeamDrive) {
  fake_->AddTeamDrive("TD1", "One");
  fake_->AddTeamDrive("TD2", "Two");
  auto m = settings({{"scope", "drive, drive.appfolder"}});
  // The answers are used in the order of the questions: first whether to use a team drive, then
  // which one, given by its ID.
  Answers({"y", "TD2"});
  std::string out = Output([&] { Config(Context(), "gd", m); });
  EXPECT_THAT(out, HasSubstr("Configure this as a team drive?\n"));
  EXPECT_THAT(out, HasSubstr("Fetching team drive list...\n"));
  EXPECT_THAT(out, HasSubstr("Two"));
  EXPECT_EQ(m->Get("team_drive").value_or(""), "TD2");
  // Nothing in the answers asked for this. It follows from the scope list: with drive.appfolder in
  // it, Config points the root at the application data folder.
  EXPECT_EQ(m->Get("root_folder_id").value_or(""), "appDataFolder");
  EXPECT_EQ(fake_->kit().Log("teamdrives.list").at(0).query, "pageSize=100");

  // Asked again it names the current drive; "n" changes nothing.
  Answers({"n"});
  out = Output([&] { Config(Context(), "gd", m); });
  EXPECT_THAT(out, HasSubstr("Change current team drive ID \"TD2\"?\n"));
  EXPECT_EQ(m->Get("team_drive").value_or(""), "TD2");
}

TEST_F(DriveDialog, NoDrivesAndAutoConfirm) {
  auto m = settings();
  Answers({"y"});
  std::string out = Output([&] { Config(Context(), "gd", m); });
  EXPECT_THAT(out, HasSubstr("No team drives found in your account"));
  // The fallback "unset" tells a key that was written empty from one that was never written; the
  // dialog has to store the empty choice.
  EXPECT_EQ(m->Get("team_drive").value_or("unset"), "");

  // With automatic confirmation the dialog is left out altogether. Taking the default answer
  // instead would still print the question, and a yes would fetch the list.
  fs::EditConfig()->AutoConfirm = true;
  const int before = fake_->kit().Count("teamdrives.list");
  out = Output([&] { Config(Context(), "gd", m); });
  EXPECT_THAT(out, ::testing::Not(HasSubstr("team drive")));
  EXPECT_EQ(fake_->kit().Count("teamdrives.list"), before);
}

}  // namespace
}  // namespace zorvex::backend::drive
