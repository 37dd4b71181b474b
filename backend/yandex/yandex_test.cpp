/*
 * Exercises the yandex backend from two sides: its pure helpers are called directly with tables of
 * cases, and whole remotes are run against a fake service. The YandexFake fixture starts a new
 * fake for each test, points the backend's hosts at it and keeps its token, so a remote has to be
 * made after start(). Tests seed and inspect the fake's store directly, act through the fs
 * interface, and read the request log to see which calls were sent and how many. Canned replies
 * are tied to the running number of a call, so adding or reordering calls within a test can move a
 * fault onto the wrong request.
 */
#include "backend/yandex/yandex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "backend/yandex/api/api.h"
#include "backend/yandex/standin/standin.h"
#include "backend/yandex/yandex_internal.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/rest/rest.h"
#include "lib/jsonw/jsonw.h"
#include "lib/io/io.h"
#include "lib/testutil/readers.h"

namespace zorvex::backend::yandex {
namespace {

using ::testing::HasSubstr;

// ---- pure pieces ----

TEST(YandexRules, RetryDecisionAndErrorReplies) {
  // An error with no retryable cause, so in the rows that use it the status alone decides the
  // outcome.
  const Error plain = errors::New("HTTP error");
  struct Case {
    int status;  // 0: no response
    Error err;
    bool retry;
  };
  // 501 sits between retried statuses and must still be refused, which rules out a plain "500 and
  // above" test. The two rows with status 0 differ only in the error: a connection reset found as
  // the cause of a wrapped error is retried, a plain one is not.
  const Case cases[] = {
      {429, plain, true}, {500, plain, true},  {502, plain, true},  {503, plain, true},
      {504, plain, true}, {509, plain, true},  {501, plain, false}, {401, plain, false},
      {404, plain, false}, {409, plain, false},
      {0, errors::WithCause("read", errors::Errno(ECONNRESET)), true},
      {0, plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    httpclient::Response r;
    r.status_code = c.status;
    // Status 0 becomes a null response, the form a call takes when the transport failed before any
    // reply.
    EXPECT_EQ(internal::shouldRetry(c.status ? &r : nullptr, c.err), c.retry);
  }
  // A body that is not JSON: the status line and the status code.
  httpclient::Response r;
  r.status_code = 502;
  r.status = "502 Bad Gateway";
  r.body = std::make_unique<io::StringReader>("<html>gateway</html>");
  Error err = internal::errorHandler(r);
  // With nothing decoded, the error name and description stay empty, which leaves "502 - " in the
  // brackets and two spaces before the status line that stands in for the message.
  EXPECT_EQ(err.Message(), "[502 - ]  (502 Bad Gateway)");
  // The service's record, found by its name.
  r.status_code = 404;
  // The response is reused, so it needs a new body, the first having been read. Its status line
  // still says 502, but that does not show, because this record carries a message of its own.
  r.body = std::make_unique<io::StringReader>(
      R"({"message":"Resource not found.","description":"Resource not found.","error":"DiskNotFoundError"})");
  err = internal::errorHandler(r);
  EXPECT_EQ(err.Message(), "[404 - DiskNotFoundError] Resource not found. (Resource not found.)");
  // The name has to be found through a wrapping error too, since callers add context before anyone
  // asks which refusal it was.
  EXPECT_TRUE(api::IsServiceError(errors::Wrap(err, "context"), "DiskNotFoundError"));
}

// Each row is checked in both directions: 120000000 ns is written as ".12" with its trailing zeros
// dropped, and reading ".12" back must give the same instant. A whole second is written with no
// fraction at all.
TEST(YandexRules, ModTimeText) {
  const struct {
    Time t;
    std::string want;
  } cases[] = {
      {Time::Unix(1574331330, 123456789), "2019-11-21T10:15:30.123456789Z"},
      {Time::Unix(1574331330, 120000000), "2019-11-21T10:15:30.12Z"},
      {Time::Unix(1574331330, 0), "2019-11-21T10:15:30Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::formatModTime(c.t), c.want);
    Result<Time> back = internal::parseModTime(c.want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.t);
  }
  // The time's own offset is kept.
  Result<Time> zoned = internal::parseModTime("2019-11-21T12:15:30.5+02:00");
  ASSERT_TRUE(zoned.ok());
  // Printing in UTC would give 10:15:30.5Z, the same instant but a different text, so the
  // comparison is made on the text.
  EXPECT_EQ(internal::formatModTime(*zoned), "2019-11-21T12:15:30.5+02:00");
  EXPECT_THAT(internal::parseModTime("yesterday").error().Message(),
              HasSubstr("failed to parse modtime from \"yesterday\""));
}

// Resources are decoded without a document tree: the same records, and a failure wherever the
// tree's decoding fails.
TEST(YandexRecords, ResourceDecoderAgreesWithTheTree) {
  // Adjacent literals join, so the first five lines form one document, with a listing nested two
  // levels deep and unknown keys to be skipped. The next two texts hold nulls and an error record;
  // after them come wrong types at each level, then a top level that is no object, a cut-off
  // document and one with a second value behind it.
  const char* const texts[] = {
      R"({"name":"d","path":"disk:/d","type":"dir","modified":"2019-11-21T10:15:30+00:00","size":0,)"
      R"("custom_properties":{"zorvex_modified":"2019-11-21T10:15:30.5Z","n":7,"o":{"x":[1]}},"extra":{"a":[1,{"b":2}]},)"
      R"("_embedded":{"sort":"name","limit":1000,"offset":0,"total":2,"path":"disk:/d","public_key":"pk",)"
      R"("items":[{"name":"a","type":"file","size":5,"md5":"m","mime_type":"text/plain","public_url":"u"},)"
      R"({"name":"sub","type":"dir","_embedded":{"items":[{"name":"deep"}]}}]}})",
      R"({"name":"f","_embedded":null,"custom_properties":null,"size":null})",
      R"({"error":"DiskNotFoundError","description":"Resource not found."})",
      R"({"name":"f","size":"5"})",
      R"({"name":5})",
      R"({"name":"f","custom_properties":"x"})",
      R"({"name":"f","_embedded":{"items":{"name":"x"}}})",
      R"({"name":"f","_embedded":{"items":[7]}})",
      R"({"name":"f","_embedded":{"items":[null]}})",
      R"({"name":"f","_embedded":{"limit":"ten"}})",
      R"({"name":"f","_embedded":[]})",
      R"([1,2])",
      R"("text")",
      R"({"name":"f")",
      R"({"name":"f"} {"name":"g"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    api::ResourceInfoResponse tree;
    bool tree_ok = true;
    try {
      // Both steps can throw: parse on broken or trailing text, get_to on a value of the wrong
      // type. Either one counts as a failure the streaming decoder must share.
      jsonw::Json::parse(text).get_to(tree);
    } catch (const std::exception&) {
      tree_ok = false;
    }
    api::ResourceInfoResponse sax;
    Error err = api::DecodeResourceInfo(text, sax);
    // Agreement on failure is checked first, in both directions: a decoder that accepts too much
    // fails here just as one that rejects too much.
    ASSERT_EQ(!err, tree_ok) << err.Message();
    if (!tree_ok) continue;
    // Held in a std::function because the comparison calls itself for embedded items. An ASSERT
    // inside it leaves only the current call, not the test.
    std::function<void(const api::ResourceInfoResponse&, const api::ResourceInfoResponse&)> same =
        [&](const api::ResourceInfoResponse& a, const api::ResourceInfoResponse& b) {
          EXPECT_EQ(a.Name, b.Name);
          EXPECT_EQ(a.Path, b.Path);
          EXPECT_EQ(a.ResourceType, b.ResourceType);
          EXPECT_EQ(a.Modified, b.Modified);
          EXPECT_EQ(a.Size, b.Size);
          EXPECT_EQ(a.Md5, b.Md5);
          EXPECT_EQ(a.MimeType, b.MimeType);
          EXPECT_EQ(a.PublicURL, b.PublicURL);
          // Only this one property is compared; the others in the first text ("n" and "o") are
          // there to be passed over. A property absent on a side is read as a null value.
          EXPECT_EQ(a.CustomProperties.value("zorvex_modified", jsonw::Json()),
                    b.CustomProperties.value("zorvex_modified", jsonw::Json()));
          ASSERT_EQ(a.Embedded.has_value(), b.Embedded.has_value());
          if (!a.Embedded) return;
          EXPECT_EQ(a.Embedded->Sort.String(), b.Embedded->Sort.String());
          EXPECT_EQ(a.Embedded->Limit, b.Embedded->Limit);
          EXPECT_EQ(a.Embedded->Total, b.Embedded->Total);
          EXPECT_EQ(a.Embedded->PublicKey, b.Embedded->PublicKey);
          // Has to be an ASSERT: the loop below indexes both lists by the length of the first.
          ASSERT_EQ(a.Embedded->Items.size(), b.Embedded->Items.size());
          for (size_t i = 0; i < a.Embedded->Items.size(); i++) same(a.Embedded->Items[i], b.Embedded->Items[i]);
        };
    same(sax, tree);
  }
}

// Without a built-in client the help says the two are required, not to leave them blank.
TEST(YandexRules, RegistrationAndClientHelp) {
  // A precondition of the whole test: in a build that sets a built-in client the required-client
  // help below would not apply, so the test stops here.
  ASSERT_TRUE(internal::OAuthConfig().ClientID.empty());
  fs::RegInfo* info = Register();
  ASSERT_EQ(info->Name, "yandex");
  ASSERT_EQ(info->Description, "Yandex Disk");
  ASSERT_EQ(info->Options.size(), 3u);
  // The secret flag is checked on all three options, so it must be set on client_secret and on
  // neither of the others. The help text is checked for the two client options only; unlink leaves
  // the loop early.
  for (const fs::Option& o : info->Options) {
    SCOPED_TRACE(o.Name);
    EXPECT_EQ(o.IsSecret, o.Name == "client_secret");
    if (o.Name == "unlink") {
      EXPECT_TRUE(o.Advanced);
      continue;
    }
    EXPECT_THAT(o.Help, HasSubstr("Required"));
    EXPECT_THAT(o.Help, ::testing::Not(HasSubstr("Leave blank normally")));
  }
}

// ---- against the stand-in ----

class YandexFake : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // Can be called again within a test to replace the default fake by one with other options. The
  // old fake goes first, then the hosts and token_ are renewed together, since both belong to the
  // new one. A remote made earlier would still hold the old token.
  void start(yandexstandin::FakeYandex::Options o) {
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = yandexstandin::FakeYandex::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::SetHosts({.api = fake_->APIURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    // The timeout lives in the shared configuration, so it is put back here even if a test that
    // lowered it stopped halfway.
    fs::EditConfig()->Timeout = std::chrono::minutes(5);
    fake_.reset();
  }

  // Values in extra replace the defaults key by key, so {"client_id", ""} blanks the client while
  // the type, the secret and the token stay valid.
  std::shared_ptr<configmap::Simple> settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {
        {"type", "yandex"}, {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token_}};
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  // Hands back the result with its error, for tests that expect a refusal or ErrorIsFile; remote()
  // is the variant for a root that has to work.
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "ya", root, settings(std::move(extra)));
  }
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // A size of -1 stands for a stream of unknown length.
  static fs::ObjectInfoPtr info(const std::string& remote, int64_t size, Time t = Time::Unix(1574331330)) {
    return object::NewStaticObjectInfo(remote, t, size, true, std::nullopt, nullptr);
  }
  // The declared size is taken from the content, so the two agree; a test that needs them to
  // differ calls Update or PutStream itself. The default time has a fraction of 0.7 s.
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            Time t = Time::Unix(1574331330, 700000000)) {
    io::StringReader in(content);
    return f->Put(Context(), in, info(remote, content.size(), t), {});
  }
  // A failure to open or read comes back as "<message>", so that a comparison with the expected
  // content fails and shows the reason.
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    auto rc = o->Open(Context(), opts);
    if (!rc.ok()) return "<" + rc.error().Message() + ">";
    auto s = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return s.ok() ? *s : "<" + s.error().Message() + ">";
  }
  std::string content(const std::string& path) {
    auto it = fake_->At(path);
    return it.ok() ? *it->content : "<missing>";
  }
  // The store ID of the directory at path, made (with its parents) when missing.
  std::string folder(const std::string& path) {
    // Walks the path one level at a time, with id as the parent for the next. For "dir/sub" the
    // first round takes "dir" (i = 0, j = 3), the second "sub" (i = 4, j = 8), and i = 9 ends the
    // loop. An empty path gives the root's ID.
    std::string id = fake_->At("")->id, sofar;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      const std::string leaf = path.substr(i, j - i);
      sofar += (sofar.empty() ? "" : "/") + leaf;
      auto it = fake_->At(sofar);
      // A level that exists is reused, so calling this again for the same path returns the same ID
      // and makes nothing.
      id = it.ok() ? it->id : fake_->store().MakeFolder(id, leaf)->id;
      i = j + 1;
    }
    return id;
  }
  standin::Standin& kit() { return fake_->kit(); }

  std::unique_ptr<yandexstandin::FakeYandex> fake_;
  std::string token_;
};

TEST_F(YandexFake, NewFsRootsTokensAndRefusals) {
  const std::string sub = folder("dir/sub");
  ASSERT_TRUE(fake_->store().PutFile(sub, "file.txt", "hi").ok());
  fs::NewFsResult r = make("/dir/sub/");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.fs->Root(), "dir/sub");
  EXPECT_EQ(r.fs->String(), "Yandex dir/sub");
  // Root() has its slashes trimmed, yet the lookup keeps the trailing slash of the root as it was
  // given.
  EXPECT_EQ(kit().Log("resources.get").back().query, "path=disk:/dir/sub/");
  r = make("dir/sub/file.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  // The error comes with a working Fs, so callers must not drop the result merely because err is
  // set.
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), "dir/sub");
  EXPECT_EQ(read(r.fs->NewObject(Context(), "file.txt").value()), "hi");
  // A root that does not exist is accepted, which lets a later Mkdir or upload create it.
  r = make("dir/nothing");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.fs->Root(), "dir/nothing");

  // A token stored with another type is rewritten once as "OAuth" and sent with that scheme.
  ASSERT_THAT(token_, HasSubstr("Bearer"));
  // The mapper is kept in a variable because NewFs writes the changed token back into it.
  auto m = settings();
  ASSERT_FALSE(NewFs(Context(), "ya", "", m).err);
  EXPECT_THAT(m->Get("token").value_or(""), HasSubstr(R"("token_type":"OAuth")"));
  EXPECT_EQ(fake_->Schemes(), std::set<std::string>{"OAuth"});

  // Cleared so that the check after the loop sees only requests caused by the refused
  // configurations.
  kit().ClearLog();
  const struct {
    std::map<std::string, std::string> settings;
    std::string want;
  } refusals[] = {
      {{{"client_id", ""}}, "failed to configure Yandex: client_id and client_secret are required"},
      {{{"token", ""}}, "failed to configure Yandex: empty token found - please run zorvex config again"},
      {{{"token", R"({"access_token":"x","token_type":"OAuth"})"}}, "Unable to get RefreshToken."},
      {{{"unlink", "maybe"}}, "couldn't parse config item \"unlink\" = \"maybe\""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.want);
    // Each row breaks one setting and leaves the others valid, so the message can only come from
    // that one.
    r = make("", c.settings);
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_THAT(r.err.Message(), HasSubstr(c.want));
  }
  EXPECT_TRUE(kit().Log().empty()) << "a refused configuration asks nothing of the service";
}

TEST_F(YandexFake, ListingPagesAndEntries) {
  const std::string big = folder("big");
  // Exactly the page size, the edge case where a full page cannot tell the backend whether more
  // follows.
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(fake_->store().PutFile(big, "f" + std::to_string(i), "x").ok());
  auto f = remote();
  kit().ClearLog();
  auto l = f->List(Context(), "big");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->size(), 1000u);
  // Exactly one full page: a second, empty one ends the listing.
  std::vector<std::string> queries;
  for (const auto& e : kit().Log("resources.get")) queries.push_back(e.query);
  EXPECT_THAT(queries, ::testing::ElementsAre("limit=1000&path=disk:/big/",
                                              "limit=1000&offset=1000&path=disk:/big/"));
  ASSERT_TRUE(fake_->store().PutFile(big, "last", "x").ok());
  kit().ClearLog();
  EXPECT_EQ(f->List(Context(), "big")->size(), 1001u);
  // 1001 entries make a full page and a page of one; the short page ends the listing, so no third
  // request is sent.
  EXPECT_EQ(kit().Log("resources.get").size(), 2u);

  // Directories carry their time and size; a type the backend does not know is left out.
  folder("small/inner");
  ASSERT_TRUE(fake_->store().PutFile(folder("small"), "a.txt", "aaa").ok());
  // Faults are addressed by call number, counted from 1, so n + 1 means the next listing request.
  const int n = kit().Count("resources.get");
  // A fault with status 200 is simply a canned answer. It hides the real content of the directory,
  // which is why a.txt does not turn up below.
  standin::Fault odd = standin::Fault::Status(
      200, R"({"name":"small","path":"disk:/small","type":"dir","modified":"2019-11-21T10:15:30+00:00",)"
           R"("_embedded":{"items":[{"name":"weird","type":"link","modified":"x"},)"
           R"({"name":"inner","type":"dir","size":7,"modified":"2019-11-21T10:15:30+00:00"}],"limit":1000,"offset":0}})");
  odd.header.Set("Content-Type", "application/json");
  kit().AddFault("resources.get", n + 1, odd);
  l = f->List(Context(), "small");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Of the two canned items only "inner" is left; "weird", with its unknown type, is dropped
  // without failing the listing, and its unreadable time does no harm.
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]->Remote(), "small/inner");
  EXPECT_EQ((*l)[0]->Size(), 7);
  EXPECT_EQ((*l)[0]->ModTime(Context()), Time::Unix(1574331330));

  EXPECT_EQ(f->List(Context(), "missing").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(f->List(Context(), "small/a.txt").error(), fs::ErrorIsFile());
}

TEST_F(YandexFake, MkdirMakesMissingLevelsOneAtATime) {
  auto f = remote("top");
  ASSERT_FALSE(f->Mkdir(Context(), "a/b"));
  EXPECT_TRUE(fake_->At("top/a/b").ok());
  // The first try fails (no parent); then every level from the top.
  std::vector<std::string> queries;
  for (const auto& e : kit().Log("resources.mkdir")) queries.push_back(e.query);
  // The first try has no trailing slash, while the level-by-level calls do. The remote's own root
  // "top" is among the levels made.
  EXPECT_THAT(queries, ::testing::ElementsAre("path=/top/a/b", "path=/top/", "path=/top/a/", "path=/top/a/b/"));
  // An existing directory is no error and costs one call.
  const int n = kit().Count("resources.mkdir");
  EXPECT_FALSE(f->Mkdir(Context(), "a/b"));
  EXPECT_EQ(kit().Count("resources.mkdir"), n + 1);
  // The top of the disk needs nothing.
  EXPECT_FALSE(remote()->Mkdir(Context(), ""));
  EXPECT_EQ(kit().Count("resources.mkdir"), n + 1);
  // An upload into a directory that does not exist makes it first.
  ASSERT_TRUE(put(f, "x/y/z.txt", "zzz").ok());
  EXPECT_EQ(content("top/x/y/z.txt"), "zzz");
  // A level that cannot be made is no success, whatever the levels above it answered: a name
  // taken by a file, or a directory below one.
  ASSERT_TRUE(put(f, "taken", "t").ok());
  // The two refusals differ: the last level may collide with a file, or its parent may be a file.
  // In the second case the error about the missing path must survive the level-by-level attempt.
  const struct {
    std::string dir, error;
  } refused[] = {{"taken", "DiskResourceAlreadyExistsError"}, {"taken/sub", "DiskPathDoesntExistsError"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.dir);
    Error err = f->Mkdir(Context(), c.dir);
    EXPECT_TRUE(api::IsServiceError(err, c.error)) << err.Message();
  }
  EXPECT_EQ(content("top/taken"), "t");
  // A refusal of a level that is there all the same (made meanwhile by another task) is no error.
  folder("top/race/made");
  // Builds an error reply in the service's JSON form, so that the backend can recognise it by its
  // name.
  auto refusal = [](int status, const std::string& name) {
    standin::Fault f = standin::Fault::Status(status, R"({"error":")" + name + R"(","description":"x"})");
    f.header.Set("Content-Type", "application/json");
    return f;
  };
  const int calls = kit().Count("resources.mkdir");
  // Mkdir sends four calls here: the direct try, then "top", "top/race" and "top/race/made". The
  // first fault forces the walk, and the second refuses the last level (calls + 4), which already
  // exists.
  kit().AddFault("resources.mkdir", calls + 1, refusal(409, "DiskPathDoesntExistsError"));
  kit().AddFault("resources.mkdir", calls + 4, refusal(423, "DiskResourceLockedError"));
  EXPECT_FALSE(f->Mkdir(Context(), "race/made"));
  EXPECT_EQ(kit().Count("resources.mkdir"), calls + 4);
}

TEST_F(YandexFake, AsyncOperationsAreAwaited) {
  auto f = remote();
  folder("d1/inner");
  folder("d2");
  folder("d3");
  // Two polls in progress, then the move is made.
  fake_->SetInProgressPolls(2);
  ASSERT_FALSE(f->Features()->DirMove(Context(), f, "d1", "moved"));
  // Two answers "in progress" and the final one make three polls.
  EXPECT_EQ(kit().Count("operations.get"), 3);
  EXPECT_TRUE(fake_->At("moved/inner").ok());
  EXPECT_FALSE(fake_->At("d1").ok());
  fake_->SetInProgressPolls(0);

  // An operation that fails fails the call, and nothing is lost.
  fake_->SetFailOperations(true);
  // Accepting the delete is not enough: the operation's own outcome must reach the caller as an
  // error.
  EXPECT_THAT(f->Rmdir(Context(), "d2").Message(), HasSubstr("async operation returned \"failure\""));
  EXPECT_TRUE(fake_->At("d2").ok());
  fake_->SetFailOperations(false);

  // With --timeout 0 the wait gives up at once.
  fs::EditConfig()->Timeout = std::chrono::seconds(0);
  const int polls = kit().Count("operations.get");
  EXPECT_EQ(f->Rmdir(Context(), "d2").Message(), "async operation didn't complete after 0s");
  // The count shows that a zero timeout gives up before the first poll. What became of d2 is not
  // checked, and the steps below work on d3.
  EXPECT_EQ(kit().Count("operations.get"), polls);
  fs::EditConfig()->Timeout = std::chrono::minutes(5);

  // A 202 whose body is not the link.
  standin::Fault bad = standin::Fault::Status(202, "not json");
  // The canned reply takes the place of the real delete, so d3 is still there for the steps that
  // follow.
  kit().AddFault("resources.delete", kit().Count("resources.delete") + 1, bad);
  EXPECT_EQ(f->Rmdir(Context(), "d3").Message(), "async info result not JSON: \"not json\"");
  // Deletes are sent once when the service refuses them, even with 429.
  const int deletes = kit().Count("resources.delete");
  // 429 is a status shouldRetry accepts, so the single call counted below shows that deletes do
  // not follow that rule.
  kit().AddFault("resources.delete", deletes + 1, standin::Fault::TooManyRequests(1));
  EXPECT_FALSE(f->Rmdir(Context(), "d3").ok());
  EXPECT_EQ(kit().Count("resources.delete"), deletes + 1);
  EXPECT_FALSE(f->Rmdir(Context(), "d3"));
  EXPECT_FALSE(fake_->At("d3").ok());
}

TEST_F(YandexFake, RmdirDirMoveAndLinks) {
  auto f = remote();
  ASSERT_TRUE(fake_->store().PutFile(folder("full"), "keep.txt", "k").ok());
  EXPECT_EQ(f->Rmdir(Context(), "full"), fs::ErrorDirectoryNotEmpty());
  // The directory is found to be non-empty before anything is sent; a delete request would have
  // taken the content with it.
  EXPECT_EQ(kit().Count("resources.delete"), 0);
  EXPECT_THAT(f->Rmdir(Context(), "missing").Message(), HasSubstr("rmdir failed: [404 - DiskNotFoundError]"));
  // A file is not removed as a directory.
  EXPECT_TRUE(errors::Is(f->Rmdir(Context(), "full/keep.txt"), fs::ErrorIsFile()));
  EXPECT_EQ(kit().Count("resources.delete"), 0);
  EXPECT_EQ(content("full/keep.txt"), "k");

  folder("other");
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "full", "other"), fs::ErrorDirExists());
  // The root is refused both as target and as source, and the file checked below must still be in
  // its place.
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "full", "").Message(), "can't move root directory");
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "", "x").Message(), "can't move root directory");
  EXPECT_TRUE(fake_->At("full/keep.txt").ok());

  Result<std::string> link = f->Features()->PublicLink(Context(), "full/keep.txt");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_THAT(*link, HasSubstr("/d/pk"));
  EXPECT_EQ(f->Features()->PublicLink(Context(), "nothing").error(), fs::ErrorObjectNotFound());
  // The option is read when the remote is made, so unlinking needs a second remote. Unpublishing
  // leaves no link to return, hence the error; the count shows that the request was sent all the
  // same.
  auto unlinking = remote("", {{"unlink", "true"}});
  EXPECT_EQ(unlinking->Features()->PublicLink(Context(), "full/keep.txt").error().Message(),
            "couldn't create public link - no link path received");
  EXPECT_EQ(kit().Count("resources.unpublish"), 1);
}

TEST_F(YandexFake, TimesToTheNanosecond) {
  auto f = remote("t");
  const Time t = Time::Unix(1574331330, 123456789);
  Result<fs::ObjectPtr> o = put(f, "a.txt", "aaa", t);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(fake_->CustomProperties("t/a.txt"), R"({"zorvex_modified":"2019-11-21T10:15:30.123456789Z"})");
  // One nanosecond is the smallest fraction there is: it has to be kept as ".000000001", and any
  // rounding on the way would lose it.
  const Time t2 = Time::Unix(1600000000, 1);
  ASSERT_FALSE((*o)->SetModTime(Context(), t2));
  // Read through a new object, so the time comes from the service and not from what SetModTime
  // left in the old one.
  EXPECT_EQ(f->NewObject(Context(), "a.txt").value()->ModTime(Context()), t2);
  auto l = f->List(Context(), "");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)[0]->ModTime(Context()), t2);

  // Without the property (or with one that is not text) the service's time stands in; one that
  // does not parse is an error.
  const std::string dir = fake_->At("t")->id;
  ASSERT_TRUE(fake_->store().PutFile(dir, "plain.txt", "p", Time::Unix(1500000000)).ok());
  EXPECT_EQ(f->NewObject(Context(), "plain.txt").value()->ModTime(Context()), Time::Unix(1500000000));
  // The property is written straight into the store, since the backend itself would never store a
  // number there.
  ASSERT_FALSE(fake_->store().SetExtra(fake_->At("t/plain.txt")->id, "custom_properties", R"({"zorvex_modified":7})"));
  EXPECT_EQ(f->NewObject(Context(), "plain.txt").value()->ModTime(Context()), Time::Unix(1500000000));
  ASSERT_FALSE(fake_->store().SetExtra(fake_->At("t/plain.txt")->id, "custom_properties",
                                        R"({"zorvex_modified":"last tuesday"})"));
  EXPECT_EQ(f->NewObject(Context(), "plain.txt").error().Message(),
            "failed to parse modtime from \"last tuesday\": parsing time \"last tuesday\": not an RFC 3339 time");
}

TEST_F(YandexFake, TransfersThroughLinks) {
  auto f = remote();
  std::string data(100000, 'd');
  // The content varies with the position, so a range read at the wrong offset gives other letters:
  // bytes 10 to 19 are "klmnopqrst".
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  Result<fs::ObjectPtr> o = put(f, "big.bin", data);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 100000);
  // The upload leaves no digest; it is read back from the service when asked for.
  const int gets = kit().Count("resources.get");
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).value(), fake_->At("big.bin")->md5);
  EXPECT_EQ(kit().Count("resources.get"), gets + 1);
  // Both ends of the range are inclusive, so 10 to 19 is ten bytes, matching substr(10, 10).
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(10, 19)}), data.substr(10, 10));
  EXPECT_EQ(kit().Log("download").back().headers["Range"], "bytes=10-19");

  // A stream of unknown size.
  io::StringReader in("streamed");
  Result<fs::ObjectPtr> s = f->Features()->PutStream(Context(), in, info("s.txt", -1), {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The size was given as -1, so the 8 must have been learned during or after the upload.
  EXPECT_EQ((*s)->Size(), 8);
  EXPECT_EQ(content("s.txt"), "streamed");

  // An update whose source fails midway keeps the old file, and is sent once.
  const int uploads = kit().Count("upload");
  // The source promises 50000 bytes and breaks after 20000. A repeat would need the stream from
  // its start, which is gone, so at most one more upload may appear in the log.
  testutil::FailingReader failing(std::string(20000, 'n'), errors::New("source went away"));
  EXPECT_TRUE((*o)->Update(Context(), failing, info("big.bin", 50000), {}));
  EXPECT_EQ(content("big.bin"), data);
  EXPECT_LE(kit().Count("upload"), uploads + 1);

  // Removal goes to the trash; a missing file is the service's error.
  ASSERT_FALSE((*o)->Remove(Context()));
  EXPECT_FALSE(fake_->At("big.bin").ok());
  Error gone = (*o)->Remove(Context());
  EXPECT_TRUE(api::IsServiceError(gone, "DiskNotFoundError")) << gone.Message();
  // The service's refusal is passed on as it is and not turned into the general not-found error.
  EXPECT_NE(gone, fs::ErrorObjectNotFound());
  Result<fs::Usage> u = f->Features()->About(Context());
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u->Free, *u->Total - *u->Used);
  // The trash holds the 100000 bytes of big.bin; s.txt was never removed.
  EXPECT_EQ(fake_->TrashSize(), 100000);
  ASSERT_FALSE(f->Features()->CleanUp(Context()));
  EXPECT_EQ(fake_->TrashSize(), 0);
}

// The stand-in refuses what the service refuses and answers only the fields asked for, so a
// wrong key or parameter in the backend fails here.
TEST_F(YandexFake, StandinRefusesUnknownParametersAndHonoursFields) {
  ASSERT_TRUE(fake_->store().PutFile(folder("f"), "a.txt", "aaa").ok());
  const std::string access = jsonw::Json::parse(token_)["access_token"].get<std::string>();
  // Sends a bare request past the backend, so the fake's own rules are tested. A transport failure
  // is returned as status 0, which no row expects.
  auto get = [&](const std::string& query, const std::string& auth) {
    httpclient::Request req;
    req.url = fake_->APIURL() + "/resources?" + query;
    if (!auth.empty()) req.header.Set("Authorization", auth);
    Result<httpclient::Response> r = kit().HTTPClient()->Do(Context(), std::move(req));
    if (!r.ok()) return std::make_pair(0, r.error().Message());
    return std::make_pair(r->status_code, rest::ReadBody(*r).value_or(""));
  };
  // The fake takes "Bearer" as well as "OAuth", so a wrong scheme in the backend would not be
  // refused here; the check of Schemes() in the first fixture test covers that.
  const struct {
    std::string query, auth;
    int status;
    std::string body;
  } cases[] = {
      {"path=disk:/f&fields=name,_embedded.items.name", "OAuth " + access, 200,
       R"({"_embedded":{"items":[{"name":"a.txt"}]},"name":"f"})"},
      {"path=/f&fields=type", "Bearer " + access, 200, R"({"type":"dir"})"},
      {"path=disk:/f&unknown=1", "OAuth " + access, 400, R"("error":"FieldValidationError")"},
      {"path=disk:/f&limit=ten", "OAuth " + access, 400, R"("error":"FieldValidationError")"},
      {"path=f", "OAuth " + access, 400, R"("error":"FieldValidationError")"},
      {"path=disk:/none", "OAuth " + access, 404, R"("error":"DiskNotFoundError")"},
      {"path=disk:/f", "", 401, R"("error":"UnauthorizedError")"},
      {"path=disk:/f", "OAuth wrong", 401, R"("error":"UnauthorizedError")"},
  };
  for (const auto& c : cases) {
    // The first six characters name the scheme and keep the token out of the output.
    SCOPED_TRACE(c.query + " " + c.auth.substr(0, 6));
    auto [status, body] = get(c.query, c.auth);
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(body, HasSubstr(c.body));
  }
}

// The service's own schedule: a rate limit and short-lived tokens.
TEST_F(YandexFake, RateLimitsAndExpiringTokens) {
  // Replaces the fake made by SetUp; the remote is made afterwards, so it uses the new hosts and
  // token.
  start({.calls_per_second = 5, .token_lifetime = std::chrono::seconds(1)});
  auto f = remote();
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(put(f, "f" + std::to_string(i), "x").ok()) << i;
  }
  EXPECT_EQ(f->List(Context(), "")->size(), 12u);
  int limited = 0;
  for (const auto& e : kit().Log()) limited += e.status == 429;
  // Without these two checks the test could pass with no limit reached and no token renewed, and
  // so prove nothing about either.
  EXPECT_GT(limited, 0);
  EXPECT_GT(fake_->oauth().Refreshes(), 0);
}

// Last: the child's exit removes the process's test certificates, which later stand-ins of a run
// of the whole binary would need.
TEST(YandexConfig, WithoutAClientItStops) {
  // In this style the child process runs the test binary anew instead of carrying on from a fork,
  // which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "yandex"}});
  EXPECT_EXIT(Config(Context(), "ya", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

}  // namespace
}  // namespace zorvex::backend::yandex
