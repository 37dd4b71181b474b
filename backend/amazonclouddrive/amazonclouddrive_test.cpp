/*
 * Checks the Amazon Drive backend in two layers. The AcdRules tests mostly call functions from the
 * internal namespace with tables of cases, while the AcdFake tests drive whole remotes against a
 * fake service that speaks the same HTTP routes. The fixture points the backend's hosts at the
 * fake and takes a token from it, so a remote talks to the fake whose hosts and token were set
 * last. A test adds nodes or faults, acts through the fs interfaces, then compares results with
 * the fake's request counts, node states and the captured log. Faults are tied to a route and a
 * call number, so they are placed just before the call they should hit.
 */
#include "backend/amazonclouddrive/amazonclouddrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/amazonclouddrive/amazonclouddrive_internal.h"
#include "backend/amazonclouddrive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/logcapture.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::amazonclouddrive {
namespace {

using clouddrivestandin::FakeCloudDrive;
using clouddrivestandin::kRootID;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- pure pieces ----

TEST(AcdRules, RetryDecision) {
  // The two 403 errors differ only in the quoted response body. The table uses them to show that
  // the text of the error, and not the status alone, decides whether a 403 is tried again.
  const Error plain = errors::New("HTTP code 403: \"403 Forbidden\": response body: \"{}\"");
  const Error header = errors::New(
      "HTTP code 403: \"403 Forbidden\": response body: \"Authorization header requires 'Credential' parameter\"");
  struct Case {
    const char* what;
    // Zero makes the loop pass a null response, so the decision then rests on the error alone: a
    // reset connection is retried, a decoding error is not.
    int status;  // 0: no response
    Error err;
    bool retry;
    // Whether the callback handed to shouldRetry must run. Only the 401 row expects it; the
    // retryable 403 keeps its token.
    bool invalidates;
  };
  const Case cases[] = {
      {"401", 401, plain, true, true},
      {"403 Authorization header requires", 403, header, true, false},
      {"another 403", 403, plain, false, false},
      {"403 without an error", 403, Error(), false, false},
      {"400", 400, plain, true, false},
      {"404", 404, plain, false, false},
      {"408", 408, plain, true, false},
      {"429", 429, plain, true, false},
      {"500", 500, plain, true, false},
      {"501", 501, plain, false, false},
      {"502", 502, plain, true, false},
      {"503", 503, plain, true, false},
      {"504", 504, plain, true, false},
      {"200", 200, Error(), false, false},
      {"a reset connection", 0, errors::WithCause("read", errors::Errno(ECONNRESET)), true, false},
      {"a plain error without a response", 0, errors::New("bad JSON"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httpclient::Response r;
    r.status_code = c.status;
    int invalidated = 0;
    // The callback counts its calls, so the check below fails both when the token is not
    // invalidated and when that happens twice.
    EXPECT_EQ(internal::shouldRetry("acd", [&] { ++invalidated; }, c.status ? &r : nullptr, c.err), c.retry);
    EXPECT_EQ(invalidated, c.invalidates ? 1 : 0);
  }
}

// The header goes only if the first X-Amz-Algorithm value in the query is not empty. An empty or
// absent value, a longer parameter name, or the same text after the # leaves Authorization in
// place.
TEST(AcdRules, FilterDropsAuthorizationOnlyForPresignedAddresses) {
  struct Case {
    const char* url;
    bool kept;
  };
  const Case cases[] = {
      {"https://s3.example/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=ab", false},
      {"https://s3.example/b/k?a=1&X-Amz-Algorithm=AWS4-HMAC-SHA256", false},
      {"https://s3.example/b/k?X-Amz-Algorithm=&X-Amz-Signature=ab", true},
      {"https://s3.example/b/k?X-Amz-Algorithm", true},
      {"https://s3.example/b/k?X-Amz-Algorithm=&X-Amz-Algorithm=AWS4", true},  // the first value counts
      {"https://s3.example/b/k?X-Amz-AlgorithmX=1", true},
      {"https://s3.example/b/k", true},
      {"https://s3.example/b/k#X-Amz-Algorithm=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // filterRequest changes the request in place, so each case builds its own.
    httpclient::Request req;
    req.url = c.url;
    req.header.Set("Authorization", "Bearer t");
    internal::filterRequest(req);
    EXPECT_EQ(req.header.Get("Authorization"), c.kept ? "Bearer t" : "");
  }
}

TEST(AcdRules, ChecksAfterAFailedUpload) {
  const fs::Duration three_minutes(std::chrono::minutes(3));
  struct Case {
    fs::Duration per_gb;
    int64_t size;
    int64_t checks;
  };
  // Three minutes per GiB is 180 s, and 36 checks for 1 GiB means one check for each 5 s. Parts
  // are rounded up: one byte gives 1 check and one byte over a GiB gives 37. A size or a wait of
  // zero gives no checks at all.
  const Case cases[] = {
      {three_minutes, 1LL << 30, 36},  {three_minutes, 10LL << 30, 360}, {three_minutes, 1, 1},
      {three_minutes, 0, 0},           {fs::Duration(), 1LL << 30, 0},   {three_minutes, (1LL << 30) + 1, 37},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::checkUploadChecks(c.per_gb, c.size), c.checks) << c.size;
  }
}

TEST(AcdRules, Registration) {
  fs::RegInfo* info = Register();
  // A second call must hand back the same entry and not register another one.
  EXPECT_EQ(info, Register());
  EXPECT_EQ(info->Name, "amazon cloud drive");
  EXPECT_EQ(info->Prefix, "acd");
  EXPECT_EQ(info->Description, "Amazon Drive");
  ASSERT_EQ(info->Options.size(), 7u);
  // Indexed by name so that the checks below do not depend on the order in which the options were
  // registered.
  std::map<std::string, const fs::Option*> by;
  for (const auto& o : info->Options) by[o.Name] = &o;
  EXPECT_TRUE(by["client_id"]->Required);
  EXPECT_TRUE(by["client_secret"]->Required);
  EXPECT_TRUE(by["client_secret"]->IsSecret);
  EXPECT_EQ(by["checkpoint"]->Hide, fs::OptionHideBoth);
  // Defaults are compared in their printed form, which pins both the value and the way it is
  // formatted.
  EXPECT_EQ(by["upload_wait_per_gb"]->String(), "3m0s");
  EXPECT_EQ(by["templink_threshold"]->String(), "9G");
  // The empty client ID means there is no built-in client, which is why client_id and
  // client_secret are marked as required above.
  const oauthutil::OAuthConfig c = internal::OAuthConfig();
  EXPECT_TRUE(c.ClientID.empty());
  EXPECT_EQ(c.Scopes, (std::vector<std::string>{"clouddrive:read_all", "clouddrive:write"}));
}

// ---- on the stand-in ----

// An upload source of fixed contents with its MD5 (or none).
fs::ObjectInfoPtr source(const std::string& remote, const std::string& content, bool with_md5 = true) {
  // Stays empty without an MD5, so the source then reports having no hashes and not a map with a
  // blank entry.
  std::optional<object::HashMap> hashes;
  if (with_md5) {
    auto h = hash::NewMultiHasher();
    (void)h->Write(std::as_bytes(std::span(content.data(), content.size())));
    hashes = object::HashMap{{hash::MD5, h->Sums()[hash::MD5]}};
  }
  return object::NewStaticObjectInfo(remote, Time::Now(), static_cast<int64_t>(content.size()), true, hashes,
                                     nullptr);
}

TEST(AcdRules, SetUpWithoutAClientFailsAtOnce) {
  // The threadsafe style runs the death test in a freshly started copy of the program, not in a
  // bare fork, which matters when other threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the type is set. Config must stop on the lacking client before it starts any OAuth
  // exchange, so the expected exit comes without input from a user.
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "amazon cloud drive"}});
  // No built-in client and none of the remote's own: no sign-in link, no wait for a code.
  EXPECT_EXIT(Config(Context(), "acd", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

// Gives each test its own fake service and puts the process-wide settings in order around it:
// retries, hosts and the upload pause. TearDown restores the retries and the pause; the hosts stay
// as they are until the next SetUp sets them again. A test that brings a second fake must replace
// both the hosts and token_ before it makes a remote, since the token belongs to the fake that
// issued it.
class AcdFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE on an
    // Error ask for success here and in the tests below.
    ASSERT_FALSE(standin::TrustTestCA());
    saved_retries_ = fs::GetConfig()->LowLevelRetries;
    // A small fixed number of tries: enough to get past one injected fault, without long back-off
    // when a call keeps failing.
    fs::EditConfig()->LowLevelRetries = 3;
    auto f = FakeCloudDrive::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    // Comes before TokenJSON below, because the token has to be one that this OAuth server knows.
    fake_->EnableOAuth();
    internal::SetHosts({.metadata_url = fake_->MetadataURL(),
                        .content_url = fake_->ContentURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
    // Returns at once, so the checks after a failed upload take no real time. Tests that care
    // about the number of pauses put in their own hook.
    internal::SetUploadPause([](const Context&, int64_t) { return Error(); });
  }
  void TearDown() override {
    // A test's hook may refer to that test's local variables, which are gone by now, so the hook
    // is taken out before anything else.
    internal::SetUploadPause(nullptr);
    fs::EditConfig()->LowLevelRetries = saved_retries_;
    fake_.reset();
  }
  // Values in extra replace the defaults of the same name, as with {"token", ""} to make set-up
  // fail. The token is read at the time of the call, so a changed token_ affects only remotes made
  // afterwards.
  std::shared_ptr<configmap::Simple> settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m{{"type", "amazon cloud drive"},
                                         {"client_id", "standin-client"},
                                         {"client_secret", "standin-secret"},
                                         {"token", token_}};
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  // Returns the remote and the error together, because a root that names a file yields both a
  // usable remote and ErrorIsFile.
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "acd", root, settings(std::move(extra)));
  }
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void. After a
    // failure here the caller still gets whatever r.fs holds.
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // Failures to open or to read come back as text starting with "ERROR: ", so a single string
  // comparison in a test covers both the contents and the way a download failed.
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    auto rc = o->Open(Context(), opts);
    if (!rc.ok()) return "ERROR: " + rc.error().Message();
    auto text = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return text.ok() ? *text : "ERROR: " + text.error().Message();
  }
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            bool with_md5 = true) {
    io::StringReader in(content);
    // The reader and the source info are built from the same content, so size and MD5 agree with
    // the bytes sent. Whether Put makes a node or updates one depends on the path.
    return f->Put(Context(), in, source(remote, content, with_md5), {});
  }
  standin::Standin& kit() { return fake_->kit(); }

  std::unique_ptr<FakeCloudDrive> fake_;
  std::string token_;
  int saved_retries_ = 0;
};

TEST_F(AcdFake, NewFsRootsAndMessages) {
  const std::string a = fake_->AddFolder(kRootID, "a");
  const std::string b = fake_->AddFolder(a, "b");
  fake_->AddFile(b, "file.txt", "hi");

  fs::NewFsResult r = make("/a/b/");
  ASSERT_FALSE(r.err) << r.err.Message();
  // Slashes at both ends are trimmed: "/a/b/" becomes "a/b".
  EXPECT_EQ(r.fs->Root(), "a/b");
  EXPECT_EQ(r.fs->String(), "amazon drive root 'a/b'");
  EXPECT_EQ(r.fs->Precision(), fs::ModTimeNotSupported);
  EXPECT_TRUE(r.fs->Features()->CaseInsensitive);
  EXPECT_TRUE(r.fs->Features()->ReadMimeType);
  EXPECT_TRUE(r.fs->Features()->Move);
  EXPECT_TRUE(r.fs->Features()->ChangeNotify);
  EXPECT_FALSE(r.fs->Features()->Copy);

  // A root naming a file: its folder, with ErrorIsFile.
  r = make("a/b/file.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  // The remote must be there in spite of the error, as it is used to open the file just below.
  ASSERT_TRUE(r.fs);
  EXPECT_EQ(r.fs->Root(), "a/b");
  auto o = r.fs->NewObject(Context(), "file.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(read(*o), "hi");
  fake_->AddFile(kRootID, "top.txt", "t");
  r = make("top.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  // The folder part of "top.txt" is empty, so the remote falls back to the root of the drive.
  EXPECT_EQ(r.fs->Root(), "");

  // Roots that name nothing, or whose parent is missing too, are no error.
  for (const char* root : {"a/none", "x/y/z"}) {
    r = make(root);
    EXPECT_FALSE(r.err) << root << ": " << r.err.Message();
  }
  // A missing root shows up only on use: making the remote succeeds and the first listing reports
  // the folder as not found.
  auto missing = remote("x/y");
  EXPECT_EQ(missing->List(Context(), "").error(), fs::ErrorDirNotFound());

  // Set-up failures.
  r = NewFs(Context(), "acd", "", settings({{"token", ""}}));
  EXPECT_THAT(r.err.Message(), HasSubstr("failed to configure Amazon Drive: "));
  // Count gives the calls made so far on the route, so Count + 1 hits the next one. A 404 is not
  // retried, which is why a single fault is enough to make set-up fail.
  kit().AddFault("account.endpoint", kit().Count("account.endpoint") + 1, standin::Fault::Status(404, "{}"));
  r = make("");
  EXPECT_THAT(r.err.Message(), HasSubstr("failed to get endpoints: HTTP code 404"));
  kit().AddFault("nodes.list", kit().Count("nodes.list") + 1, standin::Fault::Status(404, "{}"));
  r = make("");
  EXPECT_THAT(r.err.Message(), HasSubstr("failed to get root: HTTP code 404"));
  r = make("", {{"upload_wait_per_gb", "soon"}});
  EXPECT_THAT(r.err.Message(), HasSubstr("couldn't parse config item \"upload_wait_per_gb\""));
}

// A folder the service describes without an ID is an error, never an empty ID in the cache.
TEST_F(AcdFake, FoldersWithoutAnIDAreRefused) {
  // Replaces the answer to the next call on the route. With a 2xx status the backend takes the
  // body as a normal reply.
  auto answer = [&](const char* route, int status, const std::string& body) {
    kit().AddFault(route, kit().Count(route) + 1, standin::Fault::Status(status, body));
  };
  // Formatted twice: the root ID goes in now, while "%%s" turns into "%s" and is left for the
  // folder's name later.
  const std::string no_id = gofmt::Sprintf(R"({"name":"%%s","kind":"FOLDER","parents":["%s"],"status":"AVAILABLE"})",
                                           kRootID);
  // The answer is well formed and marks a root, but lacks its ID, so the failure comes from
  // checking the contents and not from the status.
  answer("nodes.list", 200, R"({"count":1,"data":[{"name":"root","kind":"FOLDER","isRoot":true,"status":"AVAILABLE"}]})");
  EXPECT_EQ(make("").err.Message(), "failed to get root");

  auto f = remote();
  // The lookup of "new" finds nothing, so Mkdir goes on to create it, and the creation reply is
  // the one without an ID.
  answer("nodes.create", 201, gofmt::Sprintf(no_id, "new"));
  EXPECT_THAT(f->Mkdir(Context(), "new").Message(), HasSubstr("folder \"new\" was made without an ID"));
  fake_->AddFolder(kRootID, "old");
  // Here the folder exists and the lookup itself returns it without an ID, which covers the other
  // way an empty ID could get in.
  answer("nodes.list", 200, R"({"count":1,"data":[)" + gofmt::Sprintf(no_id, "old") + "]}");
  EXPECT_EQ(f->Mkdir(Context(), "old").Message(), "folder \"old\" came without an ID");
  // Nothing wrong was cached: the folders resolve once the service answers properly.
  EXPECT_FALSE(f->Mkdir(Context(), "old"));
  EXPECT_TRUE(f->List(Context(), "old").ok());
}

TEST_F(AcdFake, ExpiredTokenRefreshedOnceAndRateLimitsWaitedOut) {
  auto f = remote();
  ASSERT_TRUE(put(f, "f.txt", "content").ok());
  // Taken after the first upload, so a refresh made during set-up is not counted.
  const int refreshes = fake_->oauth().Refreshes();
  // The client still holds its old token, so the next call is answered with 401. That invalidates
  // the token and is retried, as in the RetryDecision table, and must cost exactly one refresh.
  fake_->oauth().ExpireAll();
  auto entries = f->List(Context(), "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(fake_->oauth().Refreshes(), refreshes + 1);

  // The service's own rate rule: a 429 with Retry-After is waited out.
  fake_->SetRateLimit(2, std::chrono::milliseconds(300));
  // Three lookups against a limit of 2: each must succeed, so a refusal on the way may show only
  // as delay.
  for (int i = 0; i < 3; ++i) {
    auto o = f->NewObject(Context(), "f.txt");
    ASSERT_TRUE(o.ok()) << o.error().Message();
  }
  // Lifted so that it can't add to the waits measured below.
  fake_->SetRateLimit(0, std::chrono::milliseconds(0));

  // The wait is the one the answer asks for, not the pacer's own back-off (below 1 s at the first
  // retry).
  for (int status : {429, 503}) {
    SCOPED_TRACE(status);
    standin::Fault busy = standin::Fault::Status(status, R"({"message":"Rate exceeded"})");
    // Two seconds is longer than the pacer's first back-off, so the time measured tells which of
    // the two waits was used.
    busy.header.Set("Retry-After", "2");
    kit().AddFault("nodes.list", kit().Count("nodes.list") + 1, busy);
    const auto start = std::chrono::steady_clock::now();
    auto o = f->NewObject(Context(), "f.txt");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    // The bound is 100 ms under the 2 s asked for, to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  }
}

TEST_F(AcdFake, FolderInAnotherStateIsPassedOver) {
  const std::string pending = fake_->AddFolder(kRootID, "a");
  // The name stays taken by a folder that is not AVAILABLE, so a lookup by name alone would find
  // it.
  fake_->SetStatus(pending, "PENDING");
  fstest::LogCapture logs;
  auto f = remote();
  ASSERT_FALSE(f->Mkdir(Context(), "a/b"));
  EXPECT_TRUE(logs.Has("Ignoring folder \"a\" in state \"PENDING\""));
  // One folder is reported and its ID differs from the pending one's, so Mkdir made a fresh "a"
  // and put "b" in that.
  const std::vector<std::string> as = fake_->Children(kRootID, "a");
  ASSERT_EQ(as.size(), 1u);
  EXPECT_NE(as[0], pending);
  EXPECT_EQ(fake_->Children(as[0], "b").size(), 1u);
}

TEST_F(AcdFake, ListingKeepsOnlyAvailableChildrenAndRetriesWhole) {
  const std::string dir = fake_->AddFolder(kRootID, "d");
  const std::string other = fake_->AddFolder(kRootID, "other");
  fake_->AddFile(dir, "f.txt", "1");
  fake_->AddFolder(dir, "sub");
  fake_->AddNode(dir, "asset", "ASSET");
  fake_->SetStatus(fake_->AddFile(dir, "pending.txt", "2"), "PENDING");
  fake_->SetStatus(fake_->AddFile(dir, "trashed.txt", "3"), "TRASH");
  const std::string shared = fake_->AddFile(other, "shared.txt", "4");
  // The file now has two parents, with "other" first. It must still be listed under "d", so a
  // listing can't look only at a node's first parent.
  fake_->AddParentLink(shared, dir);
  auto f = remote();
  auto entries = f->List(Context(), "d");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e->Remote());
  // The asset, the pending file and the trashed file are left out; the order is the one in which
  // the fake gives the nodes.
  EXPECT_EQ(names, (std::vector<std::string>{"d/f.txt", "d/sub", "d/shared.txt"}));

  // A listing of 250 nodes takes two pages; a retryable failure of the second page starts the
  // listing again, and every entry comes once.
  for (int i = 0; i < 247; ++i) fake_->AddFile(dir, gofmt::Sprintf("n%03d", i), "x");
  // Count + 2 lets the first page through and fails the second. With the 3 entries above, the 247
  // new files make up the 250.
  kit().AddFault("nodes.list", kit().Count("nodes.list") + 2, standin::Fault::Status(500, "{}"));
  fstest::LogCapture logs;
  entries = f->List(Context(), "d");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_EQ(entries->size(), 250u);
  // Entries kept from the failed first attempt would come twice; comparing the set with the full
  // count brings that to light.
  std::set<std::string> unique;
  for (const auto& e : *entries) unique.insert(e->Remote());
  EXPECT_EQ(unique.size(), 250u);
  EXPECT_TRUE(logs.Has("Directory listing error for \"d\""));
}

TEST_F(AcdFake, RmdirPurgeAndTheTrash) {
  // The folder holds nothing but an asset. Assets do not show in listings, so Rmdir logs it and
  // still removes the folder.
  const std::string only_asset = fake_->AddFolder(kRootID, "assets");
  const std::string asset = fake_->AddNode(only_asset, "pic", "ASSET");
  const std::string full = fake_->AddFolder(kRootID, "full");
  fake_->AddFile(full, "f", "x");
  auto f = remote();
  fstest::LogCapture logs;
  EXPECT_FALSE(f->Rmdir(Context(), "assets"));
  EXPECT_TRUE(logs.Has("Found ASSET " + asset));
  EXPECT_EQ(fake_->Get(only_asset)->status, "TRASH");
  EXPECT_EQ(f->Rmdir(Context(), "full").Message(), "directory not empty");
  // A refused Rmdir must leave the folder where it was.
  EXPECT_EQ(fake_->Get(full)->status, "AVAILABLE");
  EXPECT_EQ(f->Rmdir(Context(), "none"), fs::ErrorDirNotFound());

  auto* purger = dynamic_cast<fs::Purger*>(f.get());
  ASSERT_TRUE(purger);
  EXPECT_EQ(purger->Purge(Context()).Message(), "can't purge root directory");
  // Purge works on a remote's own root and refuses the root of the drive, so a second remote is
  // made with "full" as its root.
  auto sub = remote("full");
  EXPECT_FALSE(dynamic_cast<fs::Purger*>(sub.get())->Purge(Context()));
  EXPECT_EQ(fake_->Get(full)->status, "TRASH");

  // Remove sends a file to the trash too.
  auto o = put(f, "gone.txt", "bye");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Kept before Remove, since the fake is asked about the node by ID once the file is out of reach
  // by path.
  const std::string id = dynamic_cast<fs::IDer*>(o->get())->ID();
  EXPECT_FALSE((*o)->Remove(Context()));
  EXPECT_EQ(fake_->Get(id)->status, "TRASH");
}

// A date the service gives that does not parse is no date: a listed folder gets the zero time
// (which a Dir reports as the current time), a file's ModTime is the current time.
TEST_F(AcdFake, UnreadableDates) {
  const std::string dir = fake_->AddFolder(kRootID, "d");
  auto f = remote();
  // Puts "d" in the cache, so the next nodes.list call is the one about its contents. Otherwise
  // the canned answer below would be spent on looking up "d" itself.
  ASSERT_TRUE(f->List(Context(), "d").ok());
  // The lower bound for both checks: a time that falls back to the present can't be earlier than
  // this.
  const Time before = Time::Now();
  auto node = [&](const char* name, const char* kind) {
    return gofmt::Sprintf(R"({"id":"id-%s","name":"%s","kind":"%s","parents":["%s"],"status":"AVAILABLE",)"
                          R"("modifiedDate":"last tuesday","contentProperties":{"size":1}})",
                          name, name, kind, dir);
  };
  // The folder exists only in this answer, as the fake could not hold such a date as a parsed
  // time. The date is the one bad field in the node.
  kit().AddFault("nodes.list", kit().Count("nodes.list") + 1,
                 standin::Fault::Status(200, R"({"count":1,"data":[)" + node("sub", "FOLDER") + "]}"));
  auto entries = f->List(Context(), "d");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_FALSE((*entries)[0]->ModTime(Context()).Before(before));

  // The same for a file, this time through the lookup of a single object, which also takes one
  // nodes.list call.
  kit().AddFault("nodes.list", kit().Count("nodes.list") + 1,
                 standin::Fault::Status(200, R"({"count":1,"data":[)" + node("f", "FILE") + "]}"));
  auto o = f->NewObject(Context(), "d/f");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_FALSE((*o)->ModTime(Context()).Before(before));
}

TEST_F(AcdFake, ObjectsAndDownloads) {
  // Makes content requests redirect to another address, which puts the request filter to work on a
  // real download.
  fake_->SetPresignedDownloads(true);
  auto f = remote();
  auto o = put(f, "dir/f.txt", "0123456789");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 10);
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).value(), "781e5e245d69b566979b86e28d23f2c7");
  EXPECT_EQ((*o)->Hash(Context(), hash::SHA1).error(), hash::ErrUnsupported());
  EXPECT_EQ((*o)->SetModTime(Context(), Time::Now()), fs::ErrorCantSetModTime());
  EXPECT_EQ(dynamic_cast<fs::MimeTyper*>(o->get())->MimeType(Context()), "application/octet-stream");

  // The content endpoint redirects to a pre-signed address, reached without the token.
  EXPECT_EQ(read(*o), "0123456789");
  // Both ends of the range are included: offsets 2 to 4 give the three characters "234".
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  auto logged = kit().Log("presigned");
  // One request for each of the two reads. The number is checked first, as the loop would pass on
  // an empty log.
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& l : logged) EXPECT_EQ(l.headers.count("Authorization"), 0u);

  // Put of a path that exists updates that node.
  auto again = put(f, "dir/f.txt", "new");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The same ID shows that the node was overwritten and not replaced by a new one of the same
  // name.
  EXPECT_EQ(dynamic_cast<fs::IDer*>(again->get())->ID(), dynamic_cast<fs::IDer*>(o->get())->ID());
  EXPECT_EQ(kit().Count("content.overwrite"), 1);
  auto fresh = f->NewObject(Context(), "dir/f.txt");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(read(*fresh), "new");
  EXPECT_EQ(f->NewObject(Context(), "dir/none").error(), fs::ErrorObjectNotFound());
  // A missing parent folder gives the same error as a missing file, not ErrorDirNotFound.
  EXPECT_EQ(f->NewObject(Context(), "nodir/none").error(), fs::ErrorObjectNotFound());
}

TEST_F(AcdFake, LargeFilesComeThroughFreshTemporaryLinks) {
  auto f0 = remote();
  ASSERT_TRUE(put(f0, "big", "0123456789").ok());
  struct Case {
    const char* threshold;
    bool templink;
  };
  // The file has 10 bytes, so these two thresholds lie on either side of the limit: a size equal
  // to the threshold already goes through a link.
  for (const Case& c : {Case{"10B", true}, Case{"11B", false}}) {
    SCOPED_TRACE(c.threshold);
    auto f = remote("", {{"templink_threshold", c.threshold}});
    auto o = f->NewObject(Context(), "big");
    ASSERT_TRUE(o.ok());
    // Counts run on over both rounds, so each is compared as a difference from its value before
    // the read.
    const int links = kit().Count("templink"), contents = kit().Count("content.get");
    EXPECT_EQ(read(*o), "0123456789");
    EXPECT_EQ(kit().Count("templink") - links, c.templink ? 1 : 0);
    EXPECT_EQ(kit().Count("content.get") - contents, c.templink ? 0 : 1);
  }
  auto f = remote("", {{"templink_threshold", "10B"}});
  auto o = f->NewObject(Context(), "big");
  ASSERT_TRUE(o.ok());
  // An end of -1 leaves the range open: from offset 8 of the ten bytes to the end is "89".
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(8, -1)}), "89");
  // The links are reached without the account's token, whole or ranged.
  for (const auto& l : kit().Log("templink")) EXPECT_EQ(l.headers.count("Authorization"), 0u);
  // An expired link is not used again.
  fake_->ExpireTempLinks();
  // Succeeds with the same object as before, so the link is asked for on each open and not kept in
  // the object.
  EXPECT_EQ(read(*o), "0123456789");
  // A link answering 403 is an error, never file data, and the error does not show the link.
  kit().AddFault("templink", kit().Count("templink") + 1, standin::Fault::Forbidden("<Error>AccessDenied</Error>"));
  // This 403 lacks the text that makes one retryable, so one fault is enough and the failure
  // reaches read as text.
  const std::string got = read(*o);
  EXPECT_THAT(got, HasSubstr("ERROR: HTTP code 403"));
  EXPECT_THAT(got, Not(HasSubstr("templink")));
}

TEST_F(AcdFake, FailedUploadFoundAtTheThirdCheck) {
  // 100 bytes at 30000h per GiB: just over 10 s of waiting, three checks.
  auto f = remote("", {{"upload_wait_per_gb", "30000h"}});
  // 30000h is 108,000,000 s for each GiB; times 100 bytes over 1,073,741,824 that is about 10.06
  // s. In steps of 5 s it rounds up to 3 checks.
  const std::string content(100, 'z');
  kit().AddFault("content.upload", 1, standin::Fault::Status(500, "{}"));
  std::atomic<int> pauses{0};
  // Stands in for the wait between checks. The file turns up during the second pause, so checks 1
  // and 2 miss it and check 3 finds it: three checks, two pauses, which is the 10 s in the log.
  internal::SetUploadPause([&](const Context&, int64_t i) {
    ++pauses;
    if (i == 2) fake_->AddFile(kRootID, "late.bin", content);
    return Error();
  });
  fstest::LogCapture logs;
  auto o = put(f, "late.bin", content);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(pauses.load(), 2);
  EXPECT_EQ((*o)->Size(), 100);
  EXPECT_TRUE(logs.Has("Object not found - waiting (1/3)"));
  EXPECT_TRUE(logs.Has("Object found with correct size 100 after waiting (3/3) - 10s - returning with no error"));
  // The late file is taken as the result, so the contents are not sent a second time.
  EXPECT_EQ(kit().Count("content.upload"), 1);
}

// The token renewer refreshes an expiring token while an upload is counted in it.
TEST_F(AcdFake, TokenRenewedWhileAnUploadRuns) {
  // A token good for 12 s (the client takes it as good for 2 s): the renewer's timer fires then.
  auto f12 = FakeCloudDrive::Start();
  ASSERT_TRUE(f12.ok());
  auto& oauth = (*f12)->EnableOAuth(std::chrono::seconds(12));
  // From here on remotes talk to the second fake; its hosts and its token have to change together.
  internal::SetHosts({.metadata_url = (*f12)->MetadataURL(),
                      .content_url = (*f12)->ContentURL(),
                      .auth_url = (*f12)->URL() + "/oauth/authorize",
                      .token_url = (*f12)->URL() + "/oauth/token"});
  token_ = (*f12)->TokenJSON();
  auto f = remote();
  // Read after the remote is made, so only a refresh that comes later lets the reader go on.
  const int before = oauth.Refreshes();
  // Holds the upload until a refresh has happened (or a generous deadline has passed).
  class WaitForRefresh final : public io::Reader {
   public:
    explicit WaitForRefresh(std::function<bool()> refreshed) : refreshed_(std::move(refreshed)) {}
    std::atomic<bool> refreshed_while_waiting{false};
    // The first call blocks until a refresh is seen or 60 s pass, then gives one byte; the next
    // gives the end. The upload thus stays open for the whole wait. After a timeout it still
    // completes, and the flag makes the test fail below.
    io::IoResult Read(std::span<std::byte> p) override {
      if (sent_) return {0, io::ErrEOF()};
      refreshed_while_waiting = testutil::WaitFor(refreshed_, std::chrono::seconds(60));
      sent_ = true;
      p[0] = std::byte('x');
      return {1, Error()};
    }

   private:
    std::function<bool()> refreshed_;
    bool sent_ = false;
  } in([&] { return oauth.Refreshes() > before; });
  // The declared size of 1 matches the single byte the reader gives. No MD5 is passed.
  auto o = f->Put(Context(), in, source("slow.txt", "x", false), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_TRUE(in.refreshed_while_waiting) << "the renewer did not refresh during the upload";
  // The refresh went on beside the upload and did not cause it to be sent again.
  EXPECT_EQ((*f12)->kit().Count("content.upload"), 1);
}

TEST_F(AcdFake, FailedUploadsThatAreNotWaitedFor) {
  fstest::LogCapture logs;
  // Waiting disabled.
  auto f = remote("", {{"upload_wait_per_gb", "0"}});
  kit().AddFault("content.upload", kit().Count("content.upload") + 1, standin::Fault::Status(500, "{}"));
  auto o = put(f, "a.bin", "abc");
  ASSERT_FALSE(o.ok());
  // The backend leaves the retry to its caller: the error comes back marked for one instead of the
  // upload being waited for.
  EXPECT_TRUE(fserrors::IsRetryError(o.error())) << o.error().Message();
  EXPECT_TRUE(logs.Has("Upload error detected but waiting disabled"));

  // An upload refused before its input was read: no waiting either.
  auto small = FakeCloudDrive::Start(1024);
  ASSERT_TRUE(small.ok());
  (*small)->EnableOAuth();
  // The first remote is finished with by now; the next one needs the hosts and token of the small
  // fake.
  internal::SetHosts({.metadata_url = (*small)->MetadataURL(),
                      .content_url = (*small)->ContentURL(),
                      .auth_url = (*small)->URL() + "/oauth/authorize",
                      .token_url = (*small)->URL() + "/oauth/token"});
  token_ = (*small)->TokenJSON();
  auto g = remote();
  const std::string big(32 << 20, 'b');  // more than the socket buffers hold
  o = put(g, "big.bin", big);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(logs.Has("Upload error detected but didn't finish upload"));
  // The log covers both halves, and waiting is ruled out in each: by the setting in the first, by
  // the unread input in the second.
  EXPECT_FALSE(logs.Has("waiting to see if object was uploaded correctly"));
}

TEST_F(AcdFake, FailedUpdateOverSameSizeContentKeepsTheError) {
  // At 3m for each GiB, four bytes still round up to one check, so the search for the object does
  // take place.
  auto f = remote("", {{"upload_wait_per_gb", "3m"}});
  auto o = put(f, "f.txt", "old!");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  const std::string id = dynamic_cast<fs::IDer*>(o->get())->ID();
  kit().AddFault("content.overwrite", kit().Count("content.overwrite") + 1, standin::Fault::Status(500, "{}"));
  fstest::LogCapture logs;
  // As long as "old!", so size alone can't tell whether the update went through. Only the MD5
  // shows that the old contents are still there.
  io::StringReader in("new!");
  Error err = (*o)->Update(Context(), in, source("f.txt", "new!"), {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("500"));
  EXPECT_TRUE(logs.Has("Object found with correct size but wrong MD5"));
  EXPECT_FALSE(logs.Has("returning with no error"));
  EXPECT_EQ(fake_->Get(id)->content, "old!");
}

TEST_F(AcdFake, Moves) {
  const std::string a = fake_->AddFolder(kRootID, "a");
  const std::string b = fake_->AddFolder(kRootID, "b");
  auto f = remote();
  auto* mover = dynamic_cast<fs::Mover*>(f.get());
  // The order matters: the expected vectors below list rename, parent replaced, trashed, parent
  // added, parent removed, restored.
  auto counts = [&] {
    return std::vector<int>{kit().Count("nodes.patch"), kit().Count("children.replace"), kit().Count("trash.put"),
                            kit().Count("children.add"), kit().Count("children.remove"),
                            kit().Count("trash.restore")};
  };
  auto delta = [&](const std::vector<int>& before) {
    std::vector<int> now = counts();
    for (size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
    return now;
  };
  // Looks the source up anew each time, so the move starts from the node's present parents. An
  // error in that lookup is returned as the result of the move.
  auto move = [&](const std::string& from, const std::string& to) -> Result<fs::ObjectPtr> {
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr src, f->NewObject(Context(), from));
    return mover->Move(Context(), src, to);
  };

  // Rename only.
  const std::string x = fake_->AddFile(a, "x", "X");
  auto before = counts();
  auto r = move("a/x", "a/y");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Remote(), "a/y");
  EXPECT_EQ(delta(before), (std::vector<int>{1, 0, 0, 0, 0, 0}));
  // Parent only.
  before = counts();
  r = move("a/y", "b/y");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Replacing the parent is a single call, so the file is at no time without a folder or in the
  // trash.
  EXPECT_EQ(delta(before), (std::vector<int>{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(fake_->Get(x)->parents, std::vector<std::string>{b});

  // A node with two parents is not renamed; moved under its name it is.
  fake_->AddParentLink(x, a);
  // The name belongs to the node and not to its link with a folder, so renaming it here would
  // change it in "a" as well.
  EXPECT_EQ(move("b/y", "b/z").error(), fs::ErrorCantMove());
  const std::string c = fake_->AddFolder(kRootID, "c");
  r = move("b/y", "c/y");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Only the link to the source folder "b" was replaced. The one to "a", which the move did not
  // name, stays.
  EXPECT_EQ(fake_->Get(x)->parents, (std::vector<std::string>{a, c}));

  // A rename refused in the source folder goes through the trash: five steps.
  const std::string p = fake_->AddFile(a, "p", "P");
  // Takes the name "q" in the source folder, so "p" can't be renamed before it leaves "a".
  fake_->AddFile(a, "q", "taken in a");
  before = counts();
  r = move("a/p", "b/q");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Two renames are counted, the refused one and the one that works while the file is in the
  // trash. With trashing, adding a parent, removing one and restoring that makes six calls.
  EXPECT_EQ(delta(before), (std::vector<int>{2, 0, 1, 1, 1, 1}));
  auto moved = fake_->Get(p);
  EXPECT_EQ(moved->name, "q");
  EXPECT_EQ(moved->status, "AVAILABLE");
  EXPECT_EQ(moved->parents, std::vector<std::string>{b});

  // A taken destination name: refused before any node changes, both files kept.
  const std::string s = fake_->AddFile(a, "s", "S");
  before = counts();
  // "b/q" is the file moved just before. The zero counts below show that the clash was found by
  // looking, not by trying.
  EXPECT_EQ(move("a/s", "b/q").error(), fs::ErrorCantMove());
  EXPECT_EQ(delta(before), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fake_->Get(s)->status, "AVAILABLE");
  EXPECT_EQ(fake_->Get(p)->content, "P");

  // With no retries the destination is still looked up once.
  fs::EditConfig()->LowLevelRetries = 0;
  r = move("a/s", "b/s");
  // Set back before the assertion, which may leave the test at once.
  fs::EditConfig()->LowLevelRetries = 3;
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Remote(), "b/s");
}

TEST_F(AcdFake, DirMoves) {
  const std::string a = fake_->AddFolder(kRootID, "a");
  const std::string sub = fake_->AddFolder(a, "sub");
  fake_->AddFile(sub, "f", "F");
  fake_->AddFolder(kRootID, "exists");
  auto f = remote();
  auto* dm = dynamic_cast<fs::DirMover*>(f.get());
  // The remote is both source and destination here, with both paths given relative to its root.
  EXPECT_EQ(dm->DirMove(Context(), f, "a/sub", "exists"), fs::ErrorDirExists());
  EXPECT_EQ(dm->DirMove(Context(), f, "", "x").Message(), "can't move root directory");
  // There is no folder "b" yet, so the move has to make the destination's parent first.
  ASSERT_FALSE(dm->DirMove(Context(), f, "a/sub", "b/moved"));
  EXPECT_EQ(fake_->Get(sub)->name, "moved");
  auto o = f->NewObject(Context(), "b/moved/f");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // The old path must have left the directory cache, or the listing would still reach the moved
  // folder by its ID.
  EXPECT_EQ(f->List(Context(), "a/sub").error(), fs::ErrorDirNotFound());

  // A remote's whole root moved: its parent comes from the cache.
  auto src = remote("b/moved");
  ASSERT_TRUE(src->List(Context(), "").ok());
  // Neither "c" nor "new" exists. A whole-root move needs a destination that is not there yet,
  // which is why the remote below is refused.
  auto dst = remote("c/new");
  ASSERT_FALSE(dynamic_cast<fs::DirMover*>(dst.get())->DirMove(Context(), src, "", ""));
  EXPECT_EQ(fake_->Get(sub)->name, "new");
  // Onto a remote whose root was found already: refused.
  auto found = remote("exists");
  // The listing makes the remote find its root, and that is what DirMove then objects to.
  ASSERT_TRUE(found->List(Context(), "").ok());
  EXPECT_EQ(dynamic_cast<fs::DirMover*>(found.get())->DirMove(Context(), dst, "", ""), fs::ErrorDirExists());
}

// Collects what the poller reports. The callback runs beside the test, so both sides lock, and Got
// hands out a copy that can be compared while more entries arrive.
class Notifications {
 public:
  void Add(const std::string& path, fs::EntryType type) {
    std::lock_guard<std::mutex> l(mu_);
    got_.emplace_back(path, type);
  }
  std::vector<std::pair<std::string, fs::EntryType>> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  size_t Size() { return Got().size(); }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, fs::EntryType>> got_;
};

// Drops the test's reference to a remote whose change poller was told to stop, and waits until the
// poller has let it go too: a poll may still be running when the queue closes, and a poller left
// running would call the checkpoint hook after the test (or the program) has ended.
template <typename Ptr>
void AwaitPollerEnd(Ptr& f) {
  // The weak pointer watches the remote without keeping it alive. The caller's reference must be
  // the only one left in the test, as another would make the wait run out; f is null afterwards.
  std::weak_ptr<typename Ptr::element_type> w = f;
  f.reset();
  // A failed ASSERT leaves this helper only, not the test that called it.
  ASSERT_TRUE(testutil::WaitFor([&] { return w.expired(); })) << "the change poller did not end";
}

TEST_F(AcdFake, ChangeNotifyReportsPathsAndSavesTheCheckpoint) {
  const std::string dir = fake_->AddFolder(kRootID, "dir");
  // The pollers are awaited before the test ends; what they reach is shared all the same.
  struct Saved {
    std::mutex mu;
    std::map<std::string, std::string> values;
  };
  auto saved = std::make_shared<Saved>();
  // Catches what would be written to the config file, under keys such as "acd.checkpoint". It runs
  // on the poller's side, so it locks and shares ownership of the map.
  fs::ConfigFileSet = [saved](const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> l(saved->mu);
    saved->values[section + "." + key] = value;
    return Error();
  };
  // An empty optional means that nothing was saved yet, which is not the same as a saved empty
  // checkpoint.
  auto saved_checkpoint = [saved](const std::string& remote) {
    std::lock_guard<std::mutex> l(saved->mu);
    auto it = saved->values.find(remote + ".checkpoint");
    return it == saved->values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto f = remote();
  ASSERT_TRUE(f->List(Context(), "dir").ok());  // the cache knows dir
  const std::string file = fake_->AddFile(dir, "f.txt", "1");
  const std::string top = fake_->AddFile(kRootID, "top.txt", "2");
  // A change set that names the file twice, and a second one that names it again.
  auto node = [&](const std::string& id, const std::string& name, const std::string& parent) {
    return gofmt::Sprintf(R"({"id":"%s","name":"%s","kind":"FILE","parents":["%s"],"status":"AVAILABLE"})", id, name,
                          parent);
  };
  // One JSON value on each line: two change sets and an end mark. The first set names the file,
  // top.txt, the file again and the folder, which gives three reports. The second set adds one
  // more for the file, as repeats are dropped within a set but not between sets.
  fake_->SetChangesBody(gofmt::Sprintf(R"({"checkpoint":"7","nodes":[%s,%s,%s,%s],"reset":false,"statusCode":200})"
                                       "\n"
                                       R"({"checkpoint":"9","nodes":[%s],"reset":false,"statusCode":200})"
                                       "\n"
                                       R"({"end":true})"
                                       "\n",
                                       node(file, "f.txt", dir), node(top, "top.txt", kRootID),
                                       node(file, "f.txt", dir),
                                       R"({"id":")" + dir + R"(","name":"dir","kind":"FOLDER","parents":[")" +
                                           kRootID + R"("],"status":"AVAILABLE"})",
                                       node(file, "f.txt", dir)));
  auto n = std::make_shared<Notifications>();
  auto intervals = std::make_shared<Channel<std::chrono::nanoseconds>>(4);
  dynamic_cast<fs::ChangeNotifier*>(f.get())->ChangeNotify(
      Context(), [n](const std::string& p, fs::EntryType t) { n->Add(p, t); }, intervals);
  // Paused until an interval arrives.
  intervals->Send(std::chrono::nanoseconds(0));
  // Starts the polling. The fake gives the same body to each poll, so further reports follow the
  // first four.
  intervals->Send(std::chrono::milliseconds(20));
  ASSERT_TRUE(testutil::WaitFor([&] { return n->Size() >= 4; }));
  intervals->Send(std::chrono::nanoseconds(0));
  const auto got = n->Got();
  using E = std::pair<std::string, fs::EntryType>;
  // Only the first four are compared, as more polls may have run before the 0 was taken.
  EXPECT_EQ(std::vector<E>(got.begin(), got.begin() + 4),
            (std::vector<E>{{"dir/f.txt", fs::EntryObject}, {"top.txt", fs::EntryObject}, {"dir", fs::EntryDirectory},
                            {"dir/f.txt", fs::EntryObject}}));
  // The checkpoint of the last set is the one saved, so 9 and not 7.
  ASSERT_TRUE(testutil::WaitFor([&] { return saved_checkpoint("acd") == std::optional<std::string>("9"); }));
  // Once the 0 is taken (the task takes it only between polls), polling has stopped: no poll
  // comes in ten of the old intervals.
  ASSERT_TRUE(testutil::WaitFor([&] { return intervals->Size() == 0; }));
  const int polls = kit().Count("changes");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kit().Count("changes"), polls) << "an interval of 0 did not stop the polling";
  intervals->Close();
  AwaitPollerEnd(f);

  // The next remote starts from the saved checkpoint: a poll that brings none keeps it. A new
  // interval replaces the first (an hour) at once.
  fake_->SetChangesBody(R"({"end":true})");
  // A name of its own gives this remote its own key, so the value the first one saved can't be
  // mistaken for its result.
  fs::NewFsResult g = NewFs(Context(), "acd2", "", settings({{"checkpoint", *saved_checkpoint("acd")}}));
  ASSERT_FALSE(g.err);
  auto intervals2 = std::make_shared<Channel<std::chrono::nanoseconds>>(4);
  dynamic_cast<fs::ChangeNotifier*>(g.fs.get())
      ->ChangeNotify(Context(), [n](const std::string& p, fs::EntryType t) { n->Add(p, t); }, intervals2);
  intervals2->Send(std::chrono::hours(1));
  intervals2->Send(std::chrono::milliseconds(20));
  // Comes true only if the 20 ms interval took effect, as a first poll after an hour is far beyond
  // the wait.
  ASSERT_TRUE(testutil::WaitFor([&] { return saved_checkpoint("acd2").has_value(); }));
  intervals2->Close();
  AwaitPollerEnd(g.fs);
  // The body brought no checkpoint, so the 9 given in the settings is saved back unchanged.
  EXPECT_EQ(saved_checkpoint("acd2"), std::optional<std::string>("9"));
  // Covers the polls of both remotes: each must ask for purged nodes too.
  for (const auto& b : fake_->Bodies("changes")) EXPECT_THAT(b.body, HasSubstr(R"("includePurged":"true")"));
}

// How one poll ends: the checkpoint it saves and what it logs.
TEST_F(AcdFake, ChangeNotifyPollEndings) {
  // Maps the remote's name to its last saved checkpoint. The key is ignored, and each case uses
  // its own name so that the rows don't mix.
  auto saved = std::make_shared<std::pair<std::mutex, std::map<std::string, std::string>>>();
  fs::ConfigFileSet = [saved](const std::string& section, const std::string&, const std::string& value) {
    std::lock_guard<std::mutex> l(saved->first);
    saved->second[section] = value;
    return Error();
  };
  struct Case {
    const char* what;
    std::string body;
    std::string checkpoint;
    const char* logged;
  };
  // A half-received line is dropped and the set before it counts, so "3" is kept. In the last row
  // the checkpoint is a number and not a string, which fails to decode but leaves the earlier "6"
  // in force. A checkpoint is saved even when empty, as the two middle rows show.
  const Case cases[] = {
      {"a stream cut short after a set", "{\"checkpoint\":\"3\",\"nodes\":[]}\n{\"checkpoint\":\"4\",\"nod", "3",
       "Got 1 ChangeSets with 0 Nodes"},
      {"the end reached", "{\"end\":true}\n", "", "All changes were processed. Waiting for more."},
      {"no checkpoint and no end", "{\"nodes\":[]}\n", "", "Did not get any checkpoint, something went wrong!"},
      {"a set that does not decode", "{\"checkpoint\":\"6\"}\n{\"checkpoint\":7}\n", "6", "Failed to get Changes: "},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "poll" + std::to_string(i++);
    fake_->SetChangesBody(c.body);
    fstest::LogCapture logs;
    fs::NewFsResult r = NewFs(Context(), name, "", settings());
    ASSERT_FALSE(r.err);
    auto intervals = std::make_shared<Channel<std::chrono::nanoseconds>>(2);
    dynamic_cast<fs::ChangeNotifier*>(r.fs.get())->ChangeNotify(Context(), [](const std::string&, fs::EntryType) {},
                                                                 intervals);
    intervals->Send(std::chrono::milliseconds(10));
    // Waits for the entry and not for its value, since "" is a valid outcome in two of the rows.
    ASSERT_TRUE(testutil::WaitFor([&] {
      std::lock_guard<std::mutex> l(saved->first);
      return saved->second.contains(name);
    }));
    intervals->Close();
    // The log is read only after the poller has ended, so its lines are complete.
    AwaitPollerEnd(r.fs);
    {
      std::lock_guard<std::mutex> l(saved->first);
      EXPECT_EQ(saved->second[name], c.checkpoint);
    }
    EXPECT_TRUE(logs.Has(c.logged));
    // A stream that breaks off is taken as an ordinary end, unlike the set that does not decode.
    if (c.checkpoint == "3") {
      EXPECT_FALSE(logs.Has("Failed to get Changes"));
    }
  }
}

TEST_F(AcdFake, SyncATreeThereAndBack) {
  // Each call of remote makes a new one, so nothing carries over in a directory cache. The tree
  // has nested folders, a file of 70000 bytes and an empty one. Uploads are the sum of two routes,
  // because new files and updates of existing ones are sent to different ones.
  synctest::SyncThereAndBack({.name = "acd-sync",
                              .remote = [&] { return remote("tree"); },
                              .tree = {{"a.txt", "alpha"},
                                       {"sub/b.txt", "bravo bravo"},
                                       {"sub/deeper/c.bin", std::string(70000, 'c')},
                                       {"empty", ""}},
                              .uploads = [&] { return kit().Count("content.upload") + kit().Count("content.overwrite"); }});
}

}  // namespace
}  // namespace zorvex::backend::amazonclouddrive
