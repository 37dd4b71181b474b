#include "backend/opendrive/opendrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/opendrive/api/api.h"
#include "backend/opendrive/opendrive_internal.h"
#include "backend/opendrive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "lib/io/io.h"

namespace zorvex::backend::opendrive {
namespace {

using ::testing::HasSubstr;

// ---- pure pieces ----

httpclient::Response response(int status, std::string status_line, std::string body) {
  httpclient::Response r;
  r.status_code = status;
  r.status = std::move(status_line);
  r.body = std::make_unique<io::StringReader>(std::move(body));
  return r;
}

TEST(OpenDriveRules, RetryDecision) {
  const Error plain = errors::New("HTTP error");
  struct Case {
    int status;  // 0: no response
    Error err;
    bool retry;
  };
  const Case cases[] = {
      {400, plain, true}, {401, plain, true}, {408, plain, true}, {423, plain, true}, {429, plain, true},
      {500, plain, true}, {502, plain, true}, {503, plain, true}, {504, plain, true}, {403, plain, false},
      {404, plain, false}, {409, plain, false}, {501, plain, false}, {509, plain, false},
      {0, errors::WithCause("read", errors::Errno(ECONNRESET)), true}, {0, plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    httpclient::Response r;
    r.status_code = c.status;
    EXPECT_EQ(internal::shouldRetry(c.status ? &r : nullptr, c.err), c.retry);
  }
}

TEST(OpenDriveRules, ErrorReplies) {
  struct Case {
    int status;
    const char* line;
    const char* body;
    const char* want;
  } cases[] = {
      {404, "404 Not Found", R"({"error":{"code":404,"message":"Folder not found"}})", "Folder not found (Error 404)"},
      // The code and the message each fall back on their own.
      {409, "409 Conflict", R"({"error":{"message":"File already exists"}})", "File already exists (Error 409)"},
      {401, "401 Unauthorized", R"({"error":{"code":1001}})", "Unknown 401 Unauthorized (Error 1001)"},
      // A body that is not JSON: the status line and the status code.
      {503, "503 Service Unavailable", "<html>busy</html>", "Unknown 503 Service Unavailable (Error 503)"},
      {500, "500 Internal Server Error", "", "Unknown 500 Internal Server Error (Error 500)"},
  };
  for (const Case& c : cases) {
    httpclient::Response r = response(c.status, c.line, c.body);
    EXPECT_EQ(internal::errorHandler(r).Message(), c.want) << c.body;
  }
}

TEST(OpenDriveRecords, NumbersInEitherFormAndNothingElse) {
  api::File f;
  jsonw::Json::parse(R"({"FileId":"a1","Size":"10485761","DateModified":"1574331330","GroupID":3,"Extra":[1]})")
      .get_to(f);
  EXPECT_EQ(f.FileID, "a1");
  EXPECT_EQ(f.Size, 10485761);
  EXPECT_EQ(f.DateModified, 1574331330);
  jsonw::Json::parse(R"({"Size":12,"DateModified":null})").get_to(f);
  EXPECT_EQ(f.Size, 12);
  for (const char* bad : {R"({"Size":"12a"})", R"({"Size":""})", R"({"Size":true})", R"({"FileId":7})"}) {
    api::File g;
    EXPECT_THROW(jsonw::Json::parse(bad).get_to(g), std::exception) << bad;
  }
  // The key's letter case is the protocol's: "FileID" is not a listing's "FileId".
  api::File g;
  jsonw::Json::parse(R"({"FileID":"x"})").get_to(g);
  EXPECT_EQ(g.FileID, "");
}

// ---- on the stand-in ----

class OpenDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = opendrivestandin::FakeOpenDrive::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::SetHosts({.api = fake_->APIURL()});
    // Failing calls are tried twice, not ten times with growing waits.
    fs::EditConfig()->LowLevelRetries = 2;
  }
  void TearDown() override {
    fs::EditConfig()->LowLevelRetries = 10;
  }

  std::shared_ptr<configmap::Simple> config(std::string user = "standin-user",
                                            std::string password = "standin-password") {
    std::map<std::string, std::string> m = {{"type", "opendrive"}, {"username", user}};
    m["password"] = password.empty() ? std::string() : obscure::MustObscure(password);
    return std::make_shared<configmap::Simple>(m);
  }
  fs::NewFsResult newFs(const std::string& root) { return NewFs(ctx_, "od", root, config()); }
  fs::FsPtr remote(const std::string& root = "") {
    fs::NewFsResult r = newFs(root);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            Time t = Time::Unix(1600000000)) {
    io::StringReader in(content);
    auto info = object::NewStaticObjectInfo(remote, t, static_cast<int64_t>(content.size()), true, {}, f);
    return f->Put(ctx_, in, info, {});
  }
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions options = {}) {
    auto rc = o->Open(ctx_, options);
    EXPECT_TRUE(rc.ok()) << rc.error().Message();
    if (!rc.ok()) return "";
    auto s = io::ReadAll(**rc);
    return s.ok() ? *s : "";
  }

  Context ctx_;
  std::unique_ptr<opendrivestandin::FakeOpenDrive> fake_;
};

TEST_F(OpenDriveTest, NewFsChecksItsOptionsAndLogsIn) {
  struct Case {
    std::string user, password, want;
  } cases[] = {
      {"", "", "username not found"},
      {"", "x", "username not found"},
      {"standin-user", "", "password not found"},
  };
  for (const Case& c : cases) {
    fs::NewFsResult r = NewFs(ctx_, "od", "", config(c.user, c.password));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
  }
  auto m = config();
  m->Set("password", "not obscured");
  EXPECT_EQ(NewFs(ctx_, "od", "", m).err.Message(), "password could not revealed");
  EXPECT_EQ(fake_->kit().Count("login"), 0);

  fs::NewFsResult wrong = NewFs(ctx_, "od", "", config("standin-user", "wrong"));
  ASSERT_TRUE(wrong.err);
  EXPECT_EQ(wrong.err.Message(), "failed to create session: Username or password is incorrect (Error 401)");
  // A 401 is tried again like the other listed statuses.
  EXPECT_EQ(fake_->kit().Count("login"), 2);

  fs::NewFsResult ok = newFs("//");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.fs->Root(), "");
  EXPECT_EQ(ok.fs->String(), "OpenDrive root ''");
  EXPECT_TRUE(ok.fs->Features()->CaseInsensitive);
  EXPECT_EQ(newFs("/a/b/").fs->Root(), "a/b");
}

}  // namespace
}  // namespace zorvex::backend::opendrive
