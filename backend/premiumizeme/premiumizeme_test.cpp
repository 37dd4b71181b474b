/*
 * Tests the premiumizeme backend, first its pure pieces and record decoding on hand-made values,
 * then whole file operations against a fake of the service. The fixture starts the fake, points
 * the backend's process-wide hosts at it and takes a token from it; a remote must be made after
 * that, since it is built from both. Most of these tests act through the fs interfaces and judge
 * the outcome twice: by what the operation returns, and by what the fake stores or has logged.
 * Failures are scripted by the running number of a call on its route, so a test reads the route's
 * count just before adding one. Hosts, resolver and configuration are shared by the whole process,
 * so these tests cannot overlap within it.
 */
#include "backend/premiumizeme/premiumizeme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "backend/premiumizeme/api/api.h"
#include "backend/premiumizeme/premiumizeme_internal.h"
#include "backend/premiumizeme/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "fs/registry.h"
#include "lib/io/io.h"
#include "lib/testutil/peer.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::premiumizeme {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both names are spelled as UTF-8 bytes, so the names expected in the fake's store do not depend
// on the encoding of this source.
const std::string kBS = "\xEF\xBC\xBC";  // U+FF3C
const std::string kDQ = "\xEF\xBC\x82";  // U+FF02

// ---- pure pieces ----

TEST(PremiumizemeRules, RetryDecision) {
  // One ordinary error serves all the status rows, so a different outcome between them can only
  // come from the status.
  const Error plain = errors::New("HTTP error");
  const struct {
    int status;  // 0: no response
    Error err;
    bool retry;
  } cases[] = {
      {429, plain, true},   {500, plain, true},   {502, plain, true},
      {503, plain, true},   {504, plain, true},   {509, plain, true},
      {501, plain, false},  {400, plain, false},  {401, plain, false},
      {404, plain, false},
      // A refusal under 200 is never tried again.
      {200, api::NewServiceError({.Message = "x", .Status = "error"}), false},
      {0, errors::WithCause("read", errors::Errno(ECONNRESET)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    httpclient::Response r;
    r.status_code = c.status;
    // Status 0 becomes a null response, as when the connection breaks before a reply. The decision
    // then rests on the error alone, and ECONNRESET has to be recognised although it is wrapped as
    // the cause of "read".
    EXPECT_EQ(internal::shouldRetry(c.status ? &r : nullptr, c.err), c.retry);
  }
}

TEST(PremiumizemeRules, ErrorRepliesAndStatus) {
  // Builds a reply by hand and returns the text of the error made from it. Each call gets a new
  // body reader, because reading uses a reader up.
  auto reply = [](int code, const std::string& status, const std::string& body) {
    httpclient::Response r;
    r.status_code = code;
    r.status = status;
    r.body = std::make_unique<io::StringReader>(body);
    return internal::errorHandler(r).Message();
  };
  EXPECT_EQ(reply(404, "404 Not Found", "no such thing"), "404 Not Found (404): no such thing");
  // With both members present nothing of the HTTP status is left: the code 404 no longer appears
  // in the text.
  EXPECT_EQ(reply(404, "404 Not Found", R"({"status":"error","message":"Folder not found."})"),
            "error: Folder not found.");
  // Only the members the body has replace the HTTP ones.
  EXPECT_EQ(reply(500, "500 Internal Server Error", R"({"message":"boom"})"), "500 Internal Server Error (500): boom");
  // An empty body is not JSON, so the HTTP form stays, and the separator is kept with nothing
  // after it.
  EXPECT_EQ(reply(503, "503 Service Unavailable", ""), "503 Service Unavailable (503): ");

  EXPECT_FALSE(api::Response{.Status = "success"}.AsErr());
  // Success is an exact match: another case or a trailing space already makes the reply an error.
  // An empty status counts as one too and gives ": m".
  for (const char* s : {"error", "Success", "success ", ""}) {
    Error err = api::Response{.Message = "m", .Status = s}.AsErr();
    ASSERT_TRUE(err) << s;
    EXPECT_EQ(err.Message(), std::string(s) + ": m");
  }
}

TEST(PremiumizemeRules, TicketAddressCheck) {
  std::vector<std::string> asked;
  // The resolver writes to a local of this test through a reference, so it must be taken out again
  // before the test ends; a later call would otherwise write to a dead vector.
  internal::SetResolver([&](const Context&, const std::string& host) {
    asked.push_back(host);
    return host != "nowhere.example";
  });
  const struct {
    const char* url;
    const char* error;  // "" for none
  } cases[] = {
      {"https://up1.example/upload/x?token=1", ""},
      {"https://user@up2.example:8443/u", ""},
      {"https://[::1]:99/u", ""},
      {"https://nowhere.example/u", "failed to resolve download URL"},
      {"https://up.example/%zz", "failed to parse download URL: parse"},
      {"/upload/relative", "failed to parse download URL"},
      {"", "failed to parse download URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Error err = internal::checkUploadURL(Context(), c.url);
    // An empty expectation stands for no error at all. The other rows match a part of the text,
    // because the cause after "parse" comes from the URL parser and is not fixed here.
    if (*c.error == 0) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"up1.example", "up2.example", "::1", "nowhere.example"}));
  internal::SetResolver(nullptr);
}

TEST(PremiumizemeRecords, Decoding) {
  api::FolderListResponse r;
  jsonw::Json::parse(R"({"status":"success","name":"top","parent_id":"0","content":[)"
                     R"({"id":"a1","name":"f.txt","type":"file","size":12.0,"created_at":1574331330,)"
                     R"("mime_type":"text/plain","link":"https://dl/a1","stream_link":null,"extra":[1]},)"
                     R"({"id":"b2","name":"sub","type":"folder","breadcrumbs":[{"id":"0","name":"root"}]}]})")
      .get_to(r);
  ASSERT_EQ(r.Content.size(), 2u);
  // The reply writes the size as 12.0, so a number with a zero fraction has to decode into the
  // integer field. The null stream_link and the unknown member "extra" in the same item must not
  // fail the reply.
  EXPECT_EQ(r.Content[0].Size, 12);
  EXPECT_EQ(r.Content[0].CreatedAt, 1574331330);
  EXPECT_EQ(r.Content[0].Link, "https://dl/a1");
  EXPECT_EQ(r.Content[1].Breadcrumbs.at(0).Name, "root");
  // A member of the wrong kind fails the reply.
  EXPECT_THROW(jsonw::Json::parse(R"({"status":"success","content":[{"id":7}]})").get_to(r), std::exception);
  api::AccountInfoResponse a;
  jsonw::Json::parse(R"({"status":"success","customer_id":"9","space_used":1.9,"limit_used":0.5,)"
                     R"("premium_until":1900000000})")
      .get_to(a);
  // The fraction survives decoding; it is dropped only where About reports whole bytes.
  EXPECT_DOUBLE_EQ(a.SpaceUsed, 1.9);
  EXPECT_EQ(a.PremiumUntil, 1900000000);
}

// Listings are decoded without a document tree: the same records, and a failure wherever the
// tree's decoding fails.
TEST(PremiumizemeRecords, ListingDecoderAgreesWithTheTree) {
  // The texts mix replies that decode with ones that fail at different depths: a wrong kind at the
  // top, in an item, in a breadcrumb, and a text that breaks off. No row says which it is, because
  // the tree's decoding is the reference.
  const char* const texts[] = {
      R"({"status":"success","name":"top","parent_id":"0","folder_id":"x","content":[)"
      R"({"id":"a1","name":"f\\.txt","type":"file","size":12.0,"created_at":1574331330,"mime_type":"text/plain",)"
      R"("link":"https://dl/a1","stream_link":null,"ip":"1.2.3.4","transcode_status":"ok","extra":{"x":[1,{"y":2}]}},)"
      R"({"id":"b2","name":"sub","type":"folder","breadcrumbs":[{"id":"0","name":"root","parent_id":null,"z":[]}]}]})",
      R"({"status":"error","message":"Folder not found."})",
      R"({"status":"success","content":[{"id":7}]})",
      R"({"status":"success","content":[{"size":"5"}]})",
      R"({"status":"success","content":[{"created_at":true}]})",
      R"({"status":"success","content":[{"breadcrumbs":{}}]})",
      R"({"status":"success","content":[{"breadcrumbs":[1]}]})",
      R"({"status":"success","content":[7]})",
      R"({"status":"success","content":{}})",
      R"({"status":1})",
      R"([1,2])",
      R"({"status":"success","content":[{"id":"a"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    api::FolderListResponse tree;
    bool tree_ok = true;
    try {
      jsonw::Json::parse(text).get_to(tree);
    } catch (const std::exception&) {
      tree_ok = false;
    }
    api::FolderListResponse sax;
    Error err = api::DecodeFolderList(text, sax);
    // The two decoders report failure differently, one by an exception and the other by a returned
    // error, so both are reduced to a yes or no before they are compared.
    ASSERT_EQ(!err, tree_ok) << err.Message();
    // Records are compared only when both decoders accept the text; what a failed decoding leaves
    // behind is not part of the agreement.
    if (!tree_ok) continue;
    EXPECT_EQ(sax.Status, tree.Status);
    EXPECT_EQ(sax.Message, tree.Message);
    EXPECT_EQ(sax.Name, tree.Name);
    EXPECT_EQ(sax.ParentID, tree.ParentID);
    // This has to stop the test, since the loop below uses one index for both lists and would read
    // past the end of the shorter one.
    ASSERT_EQ(sax.Content.size(), tree.Content.size());
    for (size_t i = 0; i < sax.Content.size(); i++) {
      const api::Item &a = sax.Content[i], &b = tree.Content[i];
      // Compares ten fields at once by reference. A field added to api::Item has to be added to
      // both lists here, or the decoders may differ in it unnoticed.
      EXPECT_EQ(std::tie(a.ID, a.Name, a.Type, a.Size, a.CreatedAt, a.Link, a.MimeType, a.StreamLink, a.IP,
                         a.TranscodeStatus),
                std::tie(b.ID, b.Name, b.Type, b.Size, b.CreatedAt, b.Link, b.MimeType, b.StreamLink, b.IP,
                         b.TranscodeStatus));
      ASSERT_EQ(a.Breadcrumbs.size(), b.Breadcrumbs.size());
      for (size_t k = 0; k < a.Breadcrumbs.size(); k++) {
        EXPECT_EQ(std::tie(a.Breadcrumbs[k].ID, a.Breadcrumbs[k].Name, a.Breadcrumbs[k].ParentID),
                  std::tie(b.Breadcrumbs[k].ID, b.Breadcrumbs[k].Name, b.Breadcrumbs[k].ParentID));
      }
    }
  }
}

// Set-up: a key needs no sign-in; with neither a key nor a client it fails at once.
TEST(PremiumizemeRegistration, SetUp) {
  // In this style the child process runs the test binary anew up to the statement that exits,
  // instead of going on from a fork of a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto with_key = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"api_key", "k3y"}});
  Config(Context(), "p", with_key);
  // No token was written, which shows that Config returned without starting an authorisation.
  EXPECT_EQ(with_key->Get("token"), std::nullopt);
  auto none = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{});
  // Config ends the program on failure, so it runs in a child process; both the exit code 1 and
  // the message on standard error are checked.
  EXPECT_EXIT(Config(Context(), "p", none), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

TEST(PremiumizemeRegistration, OptionsAndSecrets) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(info->Name, "premiumizeme");
  EXPECT_EQ(info->Description, "premiumize.me");
  // Stops the test when the list is not of length one, because the next line takes the first
  // option without a check.
  ASSERT_EQ(info->Options.size(), 1u);
  const fs::Option& key = info->Options[0];
  EXPECT_EQ(key.Name, "api_key");
  // This build has no OAuth client: the key is the usual way in, shown in flags and help.
  EXPECT_EQ(key.Hide, 0);
  EXPECT_TRUE(key.IsSecret);
  EXPECT_FALSE(key.Required);
  EXPECT_FALSE(key.Advanced);
  EXPECT_TRUE(key.Help.starts_with("API Key.\n\n"));
  // This build has no OAuth client: the help does not send users to one.
  EXPECT_THAT(key.Help, Not(HasSubstr("use oauth instead")));
  EXPECT_THAT(key.Help, HasSubstr("this is the way to use the\nbackend"));
  EXPECT_THAT(key.Help, HasSubstr("client_id and\nclient_secret"));
  EXPECT_TRUE(fs::IsSecretOptionName("api_key"));
  // Only the value is replaced, and the mask has a fixed form: the three characters of "k3y"
  // become four, so its length tells nothing about the key. The other parameters stay readable.
  EXPECT_EQ(fshttp::MaskSecretQuery("GET https://h/api/folder/list?apikey=k3y&id=0 HTTP/1.1"),
            "GET https://h/api/folder/list?apikey=XXXX&id=0 HTTP/1.1");
}

// ---- against the stand-in ----

class PremiumizemeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a full copy of the global configuration, since several tests lower LowLevelRetries;
    // TearDown puts it back for the tests that follow.
    old_ = *fs::GetConfig();
    start({});
  }
  // Replaces the fake, also in the middle of a test that needs other options. Hosts and token
  // belong to one fake, so both are taken anew here, and remotes made earlier must not be used
  // afterwards. A failed ASSERT leaves only this function, not the test that called it.
  void start(premiumizemestandin::FakePremiumize::Options o) {
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = premiumizemestandin::FakePremiumize::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::SetHosts({.api = fake_->APIURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    fake_.reset();
    // An empty function brings the system's resolver back, also when a test stopped early and
    // could not do so itself.
    internal::SetResolver(nullptr);
    fs::SetConfig(old_);
  }

  configmap::MapperPtr settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "premiumizeme"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", "standin-secret"},
                                            {"token", token_}};
    // Extra entries win over the defaults. Passing {"token", ""} therefore leaves the key present
    // with an empty value; an entry cannot be removed this way.
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "pm", root, settings(std::move(extra)));
  }
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    // ASSERT needs a function that returns nothing, so a failure is only recorded here and the
    // caller may be handed a null Fs.
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // The size is given apart from any content, so a test can announce more bytes than its reader
  // will deliver.
  static fs::ObjectInfoPtr info(const std::string& remote, int64_t size) {
    return object::NewStaticObjectInfo(remote, Time::Unix(1574331330), size, true, std::nullopt, nullptr);
  }
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    return f->Put(Context(), in, info(remote, content.size()), {});
  }
  // Failures come back as text in angle brackets, so a comparison with the expected content fails
  // and shows the cause in one line.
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
  // The path must exist in the fake, as the result is used without a check.
  std::string folderID(const std::string& path) { return fake_->At(path)->id; }
  standin::Standin& kit() { return fake_->kit(); }

  fs::ConfigInfo old_;
  std::unique_ptr<premiumizemestandin::FakePremiumize> fake_;
  std::string token_;
};

TEST_F(PremiumizemeFake, RootsAndRefusedConfiguration) {
  // The fake's store names its top folder "root". Folders are made from the top down, because each
  // one needs the ID of its parent.
  ASSERT_TRUE(fake_->store().MakeFolder("root", "a").ok());
  ASSERT_TRUE(fake_->store().MakeFolder(folderID("a"), "b").ok());
  ASSERT_TRUE(fake_->store().PutFile(folderID("a/b"), "File.TXT", "hi").ok());
  // Slashes at both ends are dropped: "//a/b//" becomes the root "a/b".
  fs::NewFsResult r = make("//a/b//");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.fs->Root(), "a/b");
  EXPECT_EQ(r.fs->String(), "premiumize.me root 'a/b'");
  EXPECT_EQ(r.fs->Precision(), fs::ModTimeNotSupported);
  // A root naming a file, in another case: the parent, and ErrorIsFile.
  r = make("a/b/file.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  // ErrorIsFile comes together with a usable Fs, unlike other errors, so both results have to be
  // looked at.
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), "a/b");
  // A root that does not exist is no error when the remote is made, which allows it to be created
  // later; the first listing reports it.
  r = make("a/b/nothing");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.fs->Root(), "a/b/nothing");
  EXPECT_EQ(r.fs->List(Context(), "").error(), fs::ErrorDirNotFound());

  // Clears the requests made so far, so the empty log checked below speaks only of the two refused
  // configurations: a token without a client, then a client without a token.
  kit().ClearLog();
  r = NewFs(Context(), "pm", "", std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
                                         {"type", "premiumizeme"}, {"token", token_}}));
  EXPECT_EQ(r.err.Message(), "failed to configure premiumize.me: client_id and client_secret are required");
  r = NewFs(Context(), "pm", "", std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
                                         {"type", "premiumizeme"}, {"client_id", "standin-client"},
                                         {"client_secret", "standin-secret"}}));
  EXPECT_EQ(r.err.Message(), "failed to configure premiumize.me: empty token found - please run zorvex config again");
  EXPECT_TRUE(kit().Log().empty()) << "a refused configuration asks nothing of the service";

  // The top of the account cannot be purged, and nothing is sent for it.
  auto top = remote();
  EXPECT_EQ(top->Features()->Purge(Context()).Message(), "can't purge root directory");
  EXPECT_EQ(top->Rmdir(Context(), "").Message(), "can't purge root directory");
  EXPECT_EQ(kit().Count("folder/delete"), 0);
}

// With api_key every API call carries "apikey" and no token; with OAuth none does. Arguments of
// POSTs go as multipart form fields.
TEST_F(PremiumizemeFake, APIKeyOrToken) {
  const std::string key = "key-of-the-account";
  start({.api_key = key});
  for (bool with_key : {true, false}) {
    SCOPED_TRACE(with_key);
    kit().ClearLog();
    // The empty token in the first round shows that the key is enough by itself. The rounds use
    // different roots, so the second does not find folders left by the first.
    fs::FsPtr f = remote(with_key ? "k" : "o", with_key ? std::map<std::string, std::string>{{"api_key", key},
                                                                                             {"token", ""}}
                                                        : std::map<std::string, std::string>{});
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->Mkdir(Context(), "d"));
    auto o = put(f, "d/x.txt", "hello");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(read(*o), "hello");
    ASSERT_TRUE(f->List(Context(), "d").ok());
    ASSERT_FALSE((*o)->Remove(Context()));
    ASSERT_TRUE(dynamic_cast<fs::Abouter*>(f.get())->About(Context()).ok());
    int api_calls = 0;
    for (const standin::LogEntry& e : kit().Log()) {
      SCOPED_TRACE(e.route + " " + e.query);
      EXPECT_EQ(e.status, 200);
      // The log holds the query with the value masked: the key must be absent from each entry,
      // while the name "apikey=" can still be looked for below.
      EXPECT_THAT(e.query, Not(HasSubstr(key)));
      // Uploads, downloads and OAuth requests are not calls of the JSON API, so the rules for key,
      // token and form fields are not applied to them.
      if (e.route == "upload" || e.route == "download" || e.route.starts_with("oauth")) continue;
      api_calls++;
      EXPECT_EQ(e.query.find("apikey=") != std::string::npos, with_key);
      EXPECT_EQ(e.headers.count("Authorization") > 0, !with_key);
      if (e.method == "POST") {
        auto type = e.headers.find("Content-Type");
        EXPECT_THAT(type == e.headers.end() ? "" : type->second, HasSubstr("multipart/form-data"));
      }
    }
    // Guards against a loop that passes because it met hardly any API calls.
    EXPECT_GE(api_calls, 8);
  }
  // A wrong key is refused and fails at once.
  fs::NewFsResult r = make("", {{"api_key", "wrong"}});
  // The count is taken after the remote is made, since making it does not reveal the wrong key;
  // the difference below is then the listing's own single request.
  const int before = kit().Count("folder/list");
  EXPECT_EQ(r.fs->List(Context(), "").error().Message(), "couldn't list files: error: Not logged in.");
  EXPECT_EQ(kit().Count("folder/list") - before, 1);
}

// A request that fails names its URL with the key masked.
TEST_F(PremiumizemeFake, KeyMaskedInRequestErrors) {
  // The helper make() calls NewFs directly and not through the registry, so the backend, whose
  // api_key option is marked secret, is registered by hand first.
  Register();
  fs::EditConfig()->LowLevelRetries = 1;
  // Nothing is expected to listen on a free port, so the request fails in the transport, whose
  // error names the URL.
  internal::SetHosts({.api = "https://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/api"});
  const std::string key = "key-in-the-url";
  fs::NewFsResult r = make("", {{"api_key", key}, {"token", ""}});
  ASSERT_NE(r.fs, nullptr);
  Result<fs::DirEntries> l = r.fs->List(Context(), "");
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().Message(), HasSubstr("couldn't list files"));
  EXPECT_THAT(l.error().Message(), Not(HasSubstr(key)));
  // Finding the mask proves that the URL really is in the text; the absence of the key alone would
  // also hold for an error without any URL.
  EXPECT_THAT(l.error().Message(), HasSubstr("apikey=XXXX"));
}

// The status rule and the retry rule, per call.
TEST_F(PremiumizemeFake, StatusAndRetries) {
  fs::EditConfig()->LowLevelRetries = 3;
  fs::FsPtr f = remote();
  ASSERT_FALSE(f->Mkdir(Context(), "d"));
  const struct {
    standin::Fault fault;
    bool ok;
    // Requests expected on "folder/list": 1 means the failure was final, 2 means the failed
    // request and one successful repeat, within the three tries allowed above.
    int calls;
    const char* error;
  } cases[] = {
      {standin::Fault::Status(200, R"({"status":"error","message":"Folder is busy."})"), false, 1,
       "error while listing: error: Folder is busy."},
      {standin::Fault::Status(509, "bandwidth"), true, 2, ""},
      {standin::Fault::TooManyRequests(0), true, 2, ""},
      {standin::Fault::Status(503, ""), true, 2, ""},
      {standin::Fault::Status(501, "not implemented"), false, 1,
       "couldn't list files: 501 Not Implemented (501): not implemented"},
      {standin::Fault::Status(400, R"({"status":"error","message":"bad request"})"), false, 1,
       "couldn't list files: error: bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    // Each row starts with an empty directory cache and without faults of the row before, so its
    // count does not depend on the order of the rows.
    f->Features()->DirCacheFlush();
    kit().ClearFaults();
    const int before = kit().Count("folder/list");
    // Faults are numbered from the start of the route's count, not from now: after 4 calls the
    // next one is number 5, hence before + 1.
    kit().AddFault("folder/list", before + 1, c.fault);
    Result<fs::DirEntries> l = f->List(Context(), "");
    EXPECT_EQ(l.ok(), c.ok) << (l.ok() ? "" : l.error().Message());
    EXPECT_EQ(kit().Count("folder/list") - before, c.calls);
    if (!c.ok) {
      // The prefix tells the two paths apart: a refusal under status 200 reads "error while
      // listing", an HTTP failure "couldn't list files", even if its body is JSON.
      EXPECT_THAT(l.error().Message(), HasSubstr(c.error));
    }
  }
}

// The service's own rate limit, outages and token lifetime, not scripted: calls go through.
TEST_F(PremiumizemeFake, OwnRateLimitOutagesAndTokenLifetime) {
  start({.calls_per_second = 4, .unavailable_every = 5, .token_lifetime = std::chrono::seconds(2)});
  token_ = fake_->TokenJSON();
  fs::FsPtr f = remote();
  // Every Mkdir has to succeed although the fake turns some requests away; the tries in between
  // are the backend's affair.
  for (int i = 0; i < 6; i++) ASSERT_FALSE(f->Mkdir(Context(), "d" + std::to_string(i)));
  int limited = 0, unavailable = 0;
  for (const auto& e : kit().Log()) {
    limited += e.status == 429;
    unavailable += e.status == 503;
  }
  EXPECT_GT(limited, 0);
  EXPECT_GT(unavailable, 0);
  auto l = f->List(Context(), "");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Exactly six entries: repeated calls neither lost a folder nor made one twice.
  EXPECT_EQ(l->size(), 6u);
  // The token expires on the service's schedule; the remote renews it and carries on.
  ASSERT_TRUE(testutil::WaitFor([&] {
    // Listing inside the condition keeps requests going past the token's lifetime of two seconds.
    // Success and a renewal must hold in the same round, so a listing made before the expiry does
    // not end the wait.
    Result<fs::DirEntries> again = f->List(Context(), "");
    return again.ok() && fake_->oauth().Refreshes() > 0;
  }));
}

TEST_F(PremiumizemeFake, ListingNamesAndOddItems) {
  fs::FsPtr f = remote("top");
  ASSERT_FALSE(f->Mkdir(Context(), "Dir"));
  // Names with reserved characters go in service form and come back plain.
  const std::string odd = "a\\b\"c.txt";
  ASSERT_TRUE(put(f, "Dir/" + odd, "odd").ok());
  // Reads the name as the service holds it; the listing below must give the same file back with
  // its plain characters.
  EXPECT_EQ(fake_->Names("top/Dir"), std::vector<std::string>{"a" + kBS + "b" + kDQ + "c.txt"});
  ASSERT_TRUE(fake_->AddOddItem("top/Dir", "strange", "torrent").ok());
  auto l = f->List(Context(), "Dir");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // The item of type "torrent" is in the folder as well, yet only the file is listed.
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]->Remote(), "Dir/" + odd);
  // This look-up and the next differ only in the folder's case, "dir" against "Dir"; the file name
  // is in the wrong case both times. That pins the failure on the folder.
  auto o = f->NewObject(Context(), "dir/A\\B\"C.TXT");
  EXPECT_EQ(o.error(), fs::ErrorObjectNotFound()) << "folders are found by their exact name";
  o = f->NewObject(Context(), "Dir/A\\B\"C.TXT");
  ASSERT_TRUE(o.ok()) << "files are found without regard to case";
  EXPECT_EQ(read(*o), "odd");
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).error().Message(), "hash type not supported");
  EXPECT_EQ(dynamic_cast<fs::MimeTyper*>(o->get())->MimeType(Context()), "application/octet-stream");
  EXPECT_FALSE(dynamic_cast<fs::IDer*>(o->get())->ID().empty());
  EXPECT_EQ(f->Rmdir(Context(), "Dir"), fs::ErrorDirectoryNotEmpty());
  ASSERT_FALSE((*o)->Remove(Context()));
  // The item of another kind counts for nothing: the folder is empty.
  EXPECT_FALSE(f->Rmdir(Context(), "Dir"));
  EXPECT_FALSE(fake_->At("top/Dir").ok());
}

// Files: rename, paste, rename through a temporary name; paste alone; folders: rename alone,
// paste alone.
TEST_F(PremiumizemeFake, MoveShapes) {
  fs::FsPtr f = remote();
  auto mover = f->Features()->Move;
  auto dir_mover = f->Features()->DirMove;
  ASSERT_TRUE(mover && dir_mover);
  // The order is file renames, folder renames, pastes, so {2, 0, 1} below reads as two file
  // renames and one paste.
  auto counts = [&] {
    return std::vector<int>{kit().Count("item/rename"), kit().Count("folder/rename"), kit().Count("folder/paste")};
  };
  auto delta = [&](const std::vector<int>& before) {
    std::vector<int> now = counts();
    for (size_t i = 0; i < now.size(); i++) now[i] -= before[i];
    return now;
  };
  ASSERT_FALSE(f->Mkdir(Context(), "x"));
  ASSERT_FALSE(f->Mkdir(Context(), "y"));
  auto a = put(f, "x/a.txt", "A");
  ASSERT_TRUE(a.ok());

  auto before = counts();
  auto moved = mover(Context(), *a, "y/a.txt");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(delta(before), (std::vector<int>{0, 0, 1})) << "same name: the paste only";

  before = counts();
  moved = mover(Context(), *moved, "x/b.txt");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ(delta(before), (std::vector<int>{2, 0, 1})) << "new folder and name: rename, paste, rename";
  EXPECT_EQ(fake_->Names("x"), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(read(*moved), "A");

  // A failed paste or a refused final rename gives the file its old name back: it never stays
  // under the temporary name ("c.txt." and 8 characters), which a later sync would read as a
  // deletion of the file.
  kit().AddFault("folder/paste", kit().Count("folder/paste") + 1, standin::Fault::Status(400, "no"));
  before = counts();
  EXPECT_THAT(mover(Context(), *moved, "y/c.txt").error().Message(), HasSubstr("Move http"));
  // The same counts as for a successful move, but the second rename is the way back: b.txt to the
  // temporary name, the paste that fails, then the temporary name to b.txt.
  EXPECT_EQ(delta(before), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(fake_->Names("x"), std::vector<std::string>{"b.txt"});
  // Counted from here, the first rename gives the temporary name and the second the final one, so
  // this hits the second, after the paste has succeeded. The third rename restores b.txt, but the
  // paste is not undone, so the file is then in y.
  kit().AddFault("item/rename", kit().Count("item/rename") + 2,
                 standin::Fault::Status(200, R"({"status":"error","message":"busy"})"));
  EXPECT_THAT(mover(Context(), *moved, "y/c.txt").error().Message(), HasSubstr("Move rename leaf: rename: error: busy"));
  EXPECT_EQ(fake_->Names("x"), std::vector<std::string>{});
  auto ys = fake_->Names("y");
  EXPECT_EQ(std::count(ys.begin(), ys.end(), "b.txt"), 1) << "the old name, in the new folder";
  for (const std::string& n : ys) EXPECT_FALSE(std::regex_match(n, std::regex(R"(c\.txt\.[A-Za-z0-9]{8})"))) << n;
  // Looks the file up anew, since the object at hand still describes it under x.
  moved = f->NewObject(Context(), "y/b.txt");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(read(*moved), "A");

  ASSERT_FALSE(f->Mkdir(Context(), "x/sub/deep"));
  before = counts();
  ASSERT_FALSE(dir_mover(Context(), f, "x/sub", "x/renamed"));
  EXPECT_EQ(delta(before), (std::vector<int>{0, 1, 0})) << "folder, same parent: the rename only";
  before = counts();
  ASSERT_FALSE(dir_mover(Context(), f, "x/renamed", "y/renamed"));
  EXPECT_EQ(delta(before), (std::vector<int>{0, 0, 1})) << "folder, same name: the paste only";
  // Only the folder itself was pasted; what is below it came along without calls of its own.
  EXPECT_TRUE(fake_->At("y/renamed/deep").ok());
  ASSERT_FALSE(f->Mkdir(Context(), "y/taken"));
  EXPECT_EQ(dir_mover(Context(), f, "y/renamed", "y/taken"), fs::ErrorDirExists());
  // The cache forgot the old path.
  EXPECT_EQ(f->List(Context(), "x/renamed").error(), fs::ErrorDirNotFound());
}

// Replacing a file: the old one steps aside, the new one is uploaded, the old one goes; a failed
// upload gives the old file its name back, in the object's case.
TEST_F(PremiumizemeFake, UpdateKeepsTheOldFileUntilTheNewOneIsStored) {
  fs::FsPtr f = remote();
  ASSERT_TRUE(put(f, "f.txt", "old").ok());
  const std::string old_id = fake_->At("f.txt")->id;
  ASSERT_TRUE(put(f, "f.txt", "new content").ok());
  EXPECT_EQ(fake_->Names(""), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(content("f.txt"), "new content");
  // A new ID shows that a second file took the place of the first, rather than the first getting
  // new content.
  EXPECT_NE(fake_->At("f.txt")->id, old_id);
  // Both counts belong to the second Put, one rename to step aside and one removal of the old
  // file; the first Put found nothing to replace.
  EXPECT_EQ(kit().Count("item/rename"), 1);
  EXPECT_EQ(kit().Count("item/delete"), 1);

  const struct {
    const char* what;
    std::function<void()> fault;
    std::string stored_as, put_as;
    const char* error;
  } cases[] = {
      {"the service refuses the upload",
       [&] { kit().AddFault("upload", kit().Count("upload") + 1, standin::Fault::Status(500, "disk full")); },
       "g.txt", "g.txt", "upload file http: 500 Internal Server Error (500): disk full"},
      {"the service answers an error status",
       [&] {
         kit().AddFault("upload", kit().Count("upload") + 1,
                        standin::Fault::Status(200, R"({"status":"error","message":"quota"})"));
       },
       "h.txt", "h.txt", "upload file: error: quota"},
      {"the source breaks; the look-up found another case", [] {}, "Case.TXT", "case.txt", "source broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written straight into the fake's store, so the file is there without any request by the
    // remote.
    ASSERT_TRUE(fake_->store().PutFile("root", c.stored_as, "keep me").ok());
    c.fault();
    const int uploads = kit().Count("upload");
    Result<fs::ObjectPtr> r = [&] {
      if (!std::string(c.what).starts_with("the source breaks")) return put(f, c.put_as, "replacement");
      // The source is announced with 1000 bytes but fails around its hundredth, so the upload
      // breaks off on the sending side and no fault of the service is needed.
      testutil::FailingReader in(100, errors::New("source broke"));
      return f->Put(Context(), in, info(c.put_as, 1000), {});
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    // Sent once (a body cut by its source never reaches the service's handler).
    EXPECT_LE(kit().Count("upload") - uploads, 1);
    EXPECT_EQ(content(c.put_as), "keep me");
    auto names = fake_->Names("");
    // Exactly one entry: the old file is back under this name, with no second file beside it.
    EXPECT_EQ(std::count(names.begin(), names.end(), c.put_as), 1);
  }
  EXPECT_FALSE(fake_->At("Case.TXT").ok()) << "the old file took the object's case";

  // A service that keeps part of a failed upload: that part is removed, over an old file (which
  // gets its name back) and under a new name alike.
  fake_->SetKeepFailedUploads(true);
  // The second value is how many files of that name must remain: one for f.txt, whose old file
  // returns, and none for a name that was new.
  for (const auto& [name, left] : {std::pair<std::string, int>{"f.txt", 1}, {"fresh.txt", 0}}) {
    SCOPED_TRACE(name);
    auto r = put(f, name, "partial");
    EXPECT_THAT(r.error().Message(), HasSubstr("upload file http: 500 Internal Server Error (500)"));
    auto names = fake_->Names("");
    EXPECT_EQ(std::count(names.begin(), names.end(), name), left);
  }
  EXPECT_EQ(content("f.txt"), "new content");
  EXPECT_FALSE(fake_->At("fresh.txt").ok());
  fake_->SetKeepFailedUploads(false);

  // PutUnchecked never renames or deletes what is there.
  const int renames = kit().Count("item/rename"), deletes = kit().Count("item/delete");
  io::StringReader in("other");
  auto pu = dynamic_cast<fs::PutUncheckeder*>(f.get())->PutUnchecked(Context(), in, info("f.txt", 5), {});
  // The name is taken, so the upload is refused; PutUnchecked passes the failure on instead of
  // making room as Put does.
  EXPECT_FALSE(pu.ok());
  EXPECT_EQ(kit().Count("item/rename"), renames);
  EXPECT_EQ(kit().Count("item/delete"), deletes);
  EXPECT_EQ(content("f.txt"), "new content");
}

// The ticket's address must parse and resolve; it is asked for again until it does.
TEST_F(PremiumizemeFake, UploadTicketChecks) {
  fs::EditConfig()->LowLevelRetries = 3;
  fs::FsPtr f = remote();
  // Only the fake's own host resolves, so its ordinary tickets pass and the foreign address set
  // next fails without a real DNS query.
  internal::SetResolver([](const Context&, const std::string& host) { return host == "127.0.0.1"; });
  fake_->SetTicketURL("https://upload.nowhere.example/u");
  const int before = kit().Count("folder/uploadinfo");
  auto r = put(f, "t.txt", "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "upload get URL http: failed to resolve download URL");
  EXPECT_EQ(kit().Count("folder/uploadinfo") - before, 3) << "asked again up to the retry count";
  // The address is checked before any content is sent, so not one upload was tried.
  EXPECT_EQ(kit().Count("upload"), 0);
  // The host would resolve here; "%zz" is not a valid percent escape, so parsing fails first.
  fake_->SetTicketURL("https://127.0.0.1:1/%zz");
  r = put(f, "t.txt", "data");
  EXPECT_THAT(r.error().Message(), HasSubstr("upload get URL http: failed to parse download URL: parse"));
  EXPECT_FALSE(fake_->At("t.txt").ok());
  // The fake hands out its own address again, and the same remote uploads at once: the failures
  // before left nothing behind that blocks it.
  fake_->SetTicketURL("");
  r = put(f, "t.txt", "data");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(content("t.txt"), "data");
}

TEST_F(PremiumizemeFake, AboutLinksAndReads) {
  fs::FsPtr f = remote();
  fake_->SetSpaceUsed(1.9);
  auto u = dynamic_cast<fs::Abouter*>(f.get())->About(Context());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // The fraction is cut off, not rounded: 1.9 is reported as 1.
  EXPECT_EQ(u->Used, 1);
  EXPECT_FALSE(u->Total || u->Free || u->Objects);

  ASSERT_FALSE(f->Mkdir(Context(), "d"));
  auto o = put(f, "d/file.bin", "0123456789");
  ASSERT_TRUE(o.ok());
  auto linker = f->Features()->PublicLink;
  ASSERT_TRUE(linker);
  // A folder and a missing name give different errors, so the caller can tell "cannot be shared"
  // from "not there".
  EXPECT_EQ(linker(Context(), "d").error(), fs::ErrorCantShareDirectories());
  EXPECT_EQ(linker(Context(), "d/none").error(), fs::ErrorObjectNotFound());
  auto link = linker(Context(), "d/file.bin");
  ASSERT_TRUE(link.ok());
  EXPECT_THAT(*link, HasSubstr(fake_->URL() + "/dl/"));

  kit().ClearLog();
  // Both ends of the range are included: positions 2 to 4 of "0123456789" are the three bytes
  // "234".
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  auto dl = kit().Log("download");
  ASSERT_EQ(dl.size(), 1u);
  // The range has to reach the service as a header; the right bytes alone could also come from a
  // full download cut down locally.
  EXPECT_EQ(dl[0].headers.count("Range") ? dl[0].headers.at("Range") : "", "bytes=2-4");
  EXPECT_EQ((*o)->SetModTime(Context(), Time::Unix(1)), fs::ErrorCantSetModTime());
}

}  // namespace
}  // namespace zorvex::backend::premiumizeme
