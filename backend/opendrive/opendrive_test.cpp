/*
 * Checks the backend from its small decisions up to whole remotes: the retry rule, the error text
 * and the record decoders run on values built in place, the rest runs on a local fake of the
 * service. A test drives the remote through the fs interfaces and then looks at the result from
 * outside, in the fake's stored items and its request counts. Faults are set on a route by call
 * number, so the usual order is to read the count, arm the fault at count plus one, then make the
 * call. The API host and the retry limit are settings of the whole process and must be in place
 * before a remote is created.
 */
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
#include "lib/testutil/wait.h"

namespace zorvex::backend::opendrive {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- pure pieces ----

httpclient::Response response(int status, std::string status_line, std::string body) {
  // The body is a reader, which is used up as it is read, so a test builds a new response for each
  // decoding.
  httpclient::Response r;
  r.status_code = status;
  r.status = std::move(status_line);
  r.body = std::make_unique<io::StringReader>(std::move(body));
  return r;
}

// One plain error is paired with many statuses, so the status alone must decide those rows. The
// rows with status 0 pass no response and leave the decision to the error: a connection reset is
// retried even when wrapped as the cause of another error, a plain error is not.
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
    // A null pointer stands for a call that got no answer. Passing r with status 0 instead would
    // test a different path, a response with an odd status.
    EXPECT_EQ(internal::shouldRetry(c.status ? &r : nullptr, c.err), c.retry);
  }
}

// The code in the text comes from the body when it has one, even when it differs from the HTTP
// status: a 401 whose body says 1001 and has no message reads "Unknown 401 Unauthorized (Error
// 1001)". An empty body goes the same way as one that is not JSON.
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

// Numeric fields arrive as JSON numbers or as quoted digits, and both must give the same value.
// Unknown members such as "Extra" are skipped whatever their type, so new fields in a reply do not
// break decoding.
TEST(OpenDriveRecords, NumbersInEitherFormAndNothingElse) {
  api::File f;
  jsonw::Json::parse(R"({"FileId":"a1","Size":"10485761","DateModified":"1574331330","GroupID":3,"Extra":[1]})")
      .get_to(f);
  EXPECT_EQ(f.FileID, "a1");
  EXPECT_EQ(f.Size, 10485761);
  EXPECT_EQ(f.DateModified, 1574331330);
  // This decodes into the record filled above, so Size must change from 10485761 to 12. The null
  // date is checked just for not throwing; the value it leaves is not tested.
  jsonw::Json::parse(R"({"Size":12,"DateModified":null})").get_to(f);
  EXPECT_EQ(f.Size, 12);
  // Leniency ends here: a trailing letter, an empty string or a boolean is no number, and a number
  // is no file ID. A new record is used for each text so that nothing left from an earlier one
  // plays a part.
  for (const char* bad : {R"({"Size":"12a"})", R"({"Size":""})", R"({"Size":true})", R"({"FileId":7})"}) {
    api::File g;
    EXPECT_THROW(jsonw::Json::parse(bad).get_to(g), std::exception) << bad;
  }
  // The key's letter case is the protocol's: "FileID" is not a listing's "FileId".
  api::File g;
  jsonw::Json::parse(R"({"FileID":"x"})").get_to(g);
  EXPECT_EQ(g.FileID, "");
}

// Listings are decoded without a document tree: the same records, and a failure wherever the
// tree's decoding fails.
TEST(OpenDriveRecords, ListingDecoderAgreesWithTheTree) {
  // The first three literals join into one document with unknown nested members, an escaped
  // character, numbers in both forms and a null. The others are null or empty lists, wrong types
  // at several depths, top levels that are not objects, a text cut short and an empty text.
  const char* const texts[] = {
      R"({"Name":"top","ParentFolderID":"0","ResponseType":1,"Extra":{"a":[1,{"b":2}]},)"
      R"("Folders":[{"FolderID":"f1","Name":"a\uff1ab","DateModified":1574331330,"ChildFolders":"3","X":[]}],)"
      R"("Files":[{"FileId":"x1","Name":"n","Size":"10485761","DateModified":"1574331330","FileHash":"abc",)"
      R"("GroupID":null,"EditOnline":0,"Other":{"deep":[null]}},{"FileId":"x2","Size":7}]})",
      R"({"Folders":null,"Files":[]})",
      R"({"Files":[{"Size":"7a"}]})",
      R"({"Files":[{"Size":true}]})",
      R"({"Files":[{"Size":1.5}]})",
      R"({"Files":[{"FileId":3}]})",
      R"({"Files":[7]})",
      R"({"Files":[null]})",
      R"({"Files":{"FileId":"x"}})",
      R"({"Folders":[{"Name":{"a":1}}]})",
      R"({"ResponseType":"1"})",
      R"([1,2])",
      R"("text")",
      R"({"Files":[{"FileId":"x1"})",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The tree decoding serves as the reference, so the table holds no expected outcomes. A text
    // added to it needs nothing more, and a change of the record rules has to be made in both
    // decoders to pass.
    api::FolderList tree;
    bool tree_ok = true;
    try {
      jsonw::Json::parse(text).get_to(tree);
    } catch (const std::exception&) {
      tree_ok = false;
    }
    api::FolderList direct;
    Error err = api::DecodeFolderList(text, direct);
    // Agreement means that both fail or both succeed; the wording of the error is left open. After
    // a failure the records may be partly filled, so they are not compared.
    ASSERT_EQ(!err, tree_ok) << err.Message();
    if (!tree_ok) continue;
    // The sizes are asserted, not just expected, because the loops below index both lists by the
    // tree's length.
    ASSERT_EQ(direct.Folders.size(), tree.Folders.size());
    ASSERT_EQ(direct.Files.size(), tree.Files.size());
    EXPECT_EQ(direct.Name, tree.Name);
    EXPECT_EQ(direct.ResponseType, tree.ResponseType);
    for (size_t i = 0; i < tree.Folders.size(); i++) {
      EXPECT_EQ(direct.Folders[i].FolderID, tree.Folders[i].FolderID);
      EXPECT_EQ(direct.Folders[i].Name, tree.Folders[i].Name);
      EXPECT_EQ(direct.Folders[i].DateModified, tree.Folders[i].DateModified);
      EXPECT_EQ(direct.Folders[i].ChildFolders, tree.Folders[i].ChildFolders);
    }
    for (size_t i = 0; i < tree.Files.size(); i++) {
      EXPECT_EQ(direct.Files[i].FileID, tree.Files[i].FileID);
      EXPECT_EQ(direct.Files[i].Name, tree.Files[i].Name);
      EXPECT_EQ(direct.Files[i].Size, tree.Files[i].Size);
      EXPECT_EQ(direct.Files[i].DateModified, tree.Files[i].DateModified);
      EXPECT_EQ(direct.Files[i].FileHash, tree.Files[i].FileHash);
    }
  }
}

// ---- on the stand-in ----

class OpenDriveTest : public ::testing::Test {
 protected:
  // The order matters: the test certificate authority is trusted first, then the fake starts, and
  // its URL is set as the host before a remote is made. The certificate call returns an Error, so
  // false means success. Each test gets a new fake, with counts and stored items of its own.
  void SetUp() override {
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = opendrivestandin::FakeOpenDrive::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::SetHosts({.api = fake_->APIURL()});
    // Failing calls are tried twice, not ten times with growing waits.
    fs::EditConfig()->LowLevelRetries = 2;
  }
  // The retry limit outlives the fixture, so it is put back here for the tests that run after it
  // without this set-up.
  void TearDown() override {
    fs::EditConfig()->LowLevelRetries = 10;
  }

  // Builds the options in the form the backend reads them, with the password obscured. An empty
  // password stays an empty string, which is how the "password not found" case is reached.
  std::shared_ptr<configmap::Simple> config(std::string user = "standin-user",
                                            std::string password = "standin-password") {
    std::map<std::string, std::string> m = {{"type", "opendrive"}, {"username", user}};
    m["password"] = password.empty() ? std::string() : obscure::MustObscure(password);
    return std::make_shared<configmap::Simple>(m);
  }
  // Returns error and Fs together, which the tests of failing logins and of roots naming a file
  // need. remote() below is for roots that must work: it reports an error as a test failure but
  // still returns whatever Fs came back. Both log in anew, which shows in the login counts.
  fs::NewFsResult newFs(const std::string& root) { return NewFs(ctx_, "od", root, config()); }
  fs::FsPtr remote(const std::string& root = "") {
    fs::NewFsResult r = newFs(root);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // Declares exactly the length of the content as the size of the source. The fixed default time
  // keeps results independent of the clock.
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            Time t = Time::Unix(1600000000)) {
    io::StringReader in(content);
    auto info = object::NewStaticObjectInfo(remote, t, static_cast<int64_t>(content.size()), true, {}, f);
    return f->Put(ctx_, in, info, {});
  }
  // Gives an empty string when opening or reading fails. A failed read is not reported here, so
  // callers should compare with content that is not empty.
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

// The options are checked in a fixed order, the user name first, so with both missing the error is
// about the user name.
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
  // None of the configurations above may reach the service: a missing or unreadable option has to
  // be reported before the login request.
  EXPECT_EQ(fake_->kit().Count("login"), 0);

  fs::NewFsResult wrong = NewFs(ctx_, "od", "", config("standin-user", "wrong"));
  ASSERT_TRUE(wrong.err);
  EXPECT_EQ(wrong.err.Message(), "failed to create session: Username or password is incorrect (Error 401)");
  // A 401 is tried again like the other listed statuses.
  EXPECT_EQ(fake_->kit().Count("login"), 2);

  // Slashes at both ends of the root are dropped, so "//" is the top folder and "/a/b/" becomes
  // "a/b".
  fs::NewFsResult ok = newFs("//");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.fs->Root(), "");
  EXPECT_EQ(ok.fs->String(), "OpenDrive root ''");
  EXPECT_TRUE(ok.fs->Features()->CaseInsensitive);
  EXPECT_EQ(newFs("/a/b/").fs->Root(), "a/b");
}


TEST_F(OpenDriveTest, RootsThatNameAFileOrNothing) {
  fs::FsPtr f = remote();
  ASSERT_FALSE(f->Mkdir(ctx_, "dir/sub"));
  ASSERT_TRUE(put(f, "dir/file.txt", "hello").ok());
  fs::NewFsResult file = newFs("dir/file.txt");
  // The error here is a signal and not a failure: the Fs beside it is usable, rooted at the parent
  // "dir", and finds the file by its leaf name.
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  ASSERT_NE(file.fs, nullptr);
  EXPECT_EQ(file.fs->Root(), "dir");
  auto o = file.fs->NewObject(ctx_, "file.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // A missing root is no error at creation, since a later call may create it. That it is missing
  // shows when it is listed, as checked below.
  for (const char* root : {"dir/missing", "missing/deeper", "dir/sub"}) {
    fs::NewFsResult r = newFs(root);
    EXPECT_FALSE(r.err) << root << ": " << r.err.Message();
    EXPECT_EQ(r.fs->Root(), root);
  }
  EXPECT_EQ(remote("missing")->List(ctx_, "").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(remote()->NewObject(ctx_, "missing/file.txt").error(), fs::ErrorObjectNotFound());
}

TEST_F(OpenDriveTest, ListingFoldersFirstWithTheirSubFolderCounts) {
  fs::FsPtr f = remote();
  ASSERT_FALSE(f->Mkdir(ctx_, "b/x"));
  ASSERT_FALSE(f->Mkdir(ctx_, "b/y"));
  ASSERT_TRUE(put(f, "a.txt", "12345", Time::Unix(1500000000)).ok());
  ASSERT_TRUE(put(f, "b/in.txt", "1").ok());
  auto entries = f->List(ctx_, "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  // The order is not by name: "a.txt" would sort before "b", yet the folder comes first. The casts
  // below depend on that order.
  ASSERT_EQ(entries->size(), 2u);
  auto* dir = dynamic_cast<fs::Directory*>((*entries)[0].get());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Remote(), "b");
  // "b" holds x, y and in.txt, so a count that took in files would give 3.
  EXPECT_EQ(dir->Items(), 2);  // sub-folders only
  EXPECT_FALSE(dir->ID().empty());
  auto* obj = dynamic_cast<fs::Object*>((*entries)[1].get());
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->Remote(), "a.txt");
  EXPECT_EQ(obj->Size(), 5);
  EXPECT_EQ(obj->ModTime(ctx_).UnixSec(), 1500000000);
  // The expected value is the MD5 of the five bytes "12345". Asking for another hash type must
  // give the unsupported error and not an empty value.
  EXPECT_EQ(obj->Hash(ctx_, hash::MD5).value(), "827ccb0eea8a706c4c34a16891f84e7b");
  EXPECT_EQ(obj->Hash(ctx_, hash::SHA1).error(), hash::ErrUnsupported());
  // An empty folder lists empty, without error.
  auto empty = f->List(ctx_, "b/x");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The content is sent in chunks of 10 MiB at the offsets reached (the stand-in refuses any
// other), an empty file in none; the time and the access flag follow the close.
TEST_F(OpenDriveTest, ChunkedUploads) {
  fs::FsPtr f = remote();
  const int64_t chunk = internal::kChunkSize;
  // The sizes sit on the edges of the chunking: nothing, less than a chunk, exactly one, and one
  // byte more. A content of exactly 10 MiB must not cause an empty second chunk, while 10 MiB + 1
  // needs two calls.
  struct Case {
    int64_t size;
    std::vector<int64_t> chunks;
  } cases[] = {{0, {}}, {5, {5}}, {chunk, {chunk}}, {chunk + 1, {chunk, 1}}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Clearing the log leaves just this case's requests for the route checks below. The chunk
    // calls are compared as a difference from the count before the upload, so earlier cases do not
    // disturb them.
    fake_->kit().ClearLog();
    const std::string name = "f" + std::to_string(n++);
    std::string content(static_cast<size_t>(c.size), 'x');
    // The last byte differs from the rest, so for the largest case the one-byte second chunk can
    // be told from a repeat of the first one's data.
    if (!content.empty()) content.back() = 'y';
    const int before = fake_->kit().Count("upload_file_chunk");
    auto o = put(f, name, content, Time::Unix(1234567890));
    ASSERT_TRUE(o.ok()) << o.error().Message();
    std::vector<int64_t> sent;
    for (const standin::LogEntry& e : fake_->kit().Log("upload_file_chunk")) sent.push_back(e.body_size);
    ASSERT_EQ(fake_->kit().Count("upload_file_chunk") - before, static_cast<int>(c.chunks.size()));
    // These steps happen once whatever the size, so an empty file is opened, closed and given its
    // time just like a large one.
    for (const char* route : {"create_file", "open_file_upload", "close_file_upload", "filesettings", "access"}) {
      EXPECT_EQ(fake_->kit().Log(route).size(), 1u) << route;
    }
    EXPECT_EQ((*o)->Size(), c.size);
    EXPECT_EQ((*o)->ModTime(ctx_).UnixSec(), 1234567890);
    auto stored = fake_->At(name);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->size, c.size);
    EXPECT_EQ(*stored->content, content);
    EXPECT_EQ(stored->modified.UnixSec(), 1234567890);
  }
}

TEST_F(OpenDriveTest, PutOverAnExistingNameUpdatesItInPlace) {
  fs::FsPtr f = remote();
  ASSERT_TRUE(put(f, "Doc.txt", "old").ok());
  const std::string id = fake_->At("Doc.txt")->id;
  // The service compares names without letter case: "doc.TXT" is that file.
  auto o = put(f, "doc.TXT", "newer");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // The count stays at the 1 of the first upload, and the ID below is unchanged: the second Put
  // wrote into the existing entry instead of deleting and creating one, so references by ID remain
  // valid.
  EXPECT_EQ(fake_->kit().Count("create_file"), 1);
  auto stored = fake_->At("Doc.txt");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->id, id);
  EXPECT_EQ(*stored->content, "newer");
  EXPECT_EQ(read(*o), "newer");
}

// A failed upload of a new name leaves no entry that would look stored; over an existing file
// the old content stays.
TEST_F(OpenDriveTest, FailedUploadsLeaveNothingHalfWritten) {
  fs::FsPtr f = remote();
  const std::string ten_mib_and_more(static_cast<size_t>(internal::kChunkSize + 3), 'z');
  // The reply has status 200, so the status says nothing is wrong; the upload has to compare the
  // total in the body with what it sent. With "hello" that gives "incomplete write of 2/5 bytes".
  standin::Fault short_write;
  short_write.status = 200;
  short_write.body = R"({"TotalWritten":2})";
  struct Case {
    const char* what;
    std::string content;
    int call;  // the chunk call that fails
    standin::Fault fault;
    std::string want;
  } cases[] = {
      {"a refused first chunk", "hello", 1, standin::Fault::Status(404, R"({"error":{"code":404,"message":"gone"}})"),
       "failed to create file: gone (Error 404)"},
      {"a short write", "hello", 1, short_write, "failed to create file: incomplete write of 2/5 bytes"},
      {"the second chunk refused", ten_mib_and_more, 2, standin::Fault::Status(403, "no"),
       "failed to create file: Unknown 403 Forbidden (Error 403)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->kit().ClearFaults();
    const int base = fake_->kit().Count("upload_file_chunk");
    // The call number counts from the fake's start, hence the base. The large content is 10 MiB +
    // 3 bytes, so its call 2 is the 3-byte chunk, refused after the first was accepted. The
    // statuses 404 and 403 are not retried, so one fault is enough to end those uploads.
    fake_->kit().AddFault("upload_file_chunk", base + c.call, c.fault);
    auto o = put(f, "new.bin", c.content);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().Message(), c.want);
    // Looked up both ways: the remote must not find the name, and the fake must not hold it. The
    // remote's answer alone could hide a leftover entry.
    EXPECT_EQ(f->NewObject(ctx_, "new.bin").error(), fs::ErrorObjectNotFound());
    EXPECT_FALSE(fake_->At("new.bin").ok());
  }
  // Over an existing file: the entry and its old content stay.
  ASSERT_TRUE(put(f, "kept.txt", "old content").ok());
  fake_->kit().ClearFaults();
  fake_->kit().AddFault("upload_file_chunk", fake_->kit().Count("upload_file_chunk") + 1,
                        standin::Fault::Status(404, "gone"));
  EXPECT_FALSE(put(f, "kept.txt", "new content").ok());
  auto kept = fake_->At("kept.txt");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept->content, "old content");
  // A look-up that fails (rather than finding nothing) makes no new entry, which the clean-up
  // could take for its own.
  const int created = fake_->kit().Count("create_file");
  // A 403 on the look-up leaves open whether the name exists. Treating it as "not there" would
  // create an entry and, on failure, delete by mistake, so Put has to stop with the look-up's own
  // error.
  fake_->kit().AddFault("itembyname", fake_->kit().Count("itembyname") + 1, standin::Fault::Status(403, "no"));
  auto refused = put(f, "kept.txt", "newer content");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "failed to get folder list: Unknown 403 Forbidden (Error 403)");
  EXPECT_EQ(fake_->kit().Count("create_file"), created);
  EXPECT_EQ(*fake_->At("kept.txt")->content, "old content");
}

// A source that cancels the transfer's context as it is read, as an interrupted copy does.
class CancellingReader final : public io::Reader {
 public:
  CancellingReader(std::string content, CancelFunc cancel) : in_(std::move(content)), cancel_(std::move(cancel)) {}
  // Cancels first and then still hands out the data, so the source itself never fails and the
  // upload ends through its context. Reading again cancels again, which changes nothing.
  io::IoResult Read(std::span<std::byte> p) override {
    cancel_();
    return in_.Read(p);
  }

 private:
  io::StringReader in_;
  CancelFunc cancel_;
};

// An upload of a new name ended by its own context still removes the empty entry it made.
TEST_F(OpenDriveTest, CancelledUploadOfANewNameLeavesNothing) {
  fs::FsPtr f = remote();
  auto [ctx, cancel] = WithCancel(ctx_);
  // The reader holds the cancel function of the context passed to Put. The checks afterwards use
  // ctx_, which is still live.
  CancellingReader in("hello", cancel);
  auto info = object::NewStaticObjectInfo("cut.txt", Time::Unix(1600000000), 5, true, {}, f);
  auto o = f->Put(ctx, in, info, {});
  ASSERT_FALSE(o.ok());
  // Shows that the entry was really made before the cancellation. Without this check the test
  // would also pass if Put had given up before creating anything, and the clean-up under a
  // cancelled context would go untested.
  EXPECT_EQ(fake_->kit().Count("create_file"), 1);
  EXPECT_FALSE(fake_->At("cut.txt").ok());
  EXPECT_EQ(f->NewObject(ctx_, "cut.txt").error(), fs::ErrorObjectNotFound());
}

// Copies and moves send the new leaf in the service's form, so a name with a reserved character
// is found again where it went.
TEST_F(OpenDriveTest, CopyAndMoveKeepReservedCharactersFindable) {
  fs::FsPtr f = remote();
  auto src = put(f, "a.txt", "content");
  ASSERT_TRUE(src.ok());
  auto* copier = dynamic_cast<fs::Copier*>(f.get());
  auto* mover = dynamic_cast<fs::Mover*>(f.get());
  ASSERT_NE(copier, nullptr);
  ASSERT_NE(mover, nullptr);
  // The folder "d" does not exist yet, so the copy also has to create the parent of its target.
  auto copied = copier->Copy(ctx_, *src, "d/b:c?.txt");
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ((*copied)->Size(), 7);
  EXPECT_EQ((*copied)->Hash(ctx_, hash::MD5).value(), "");  // not known until read again
  // The bytes are the UTF-8 of the full-width colon (U+FF1A) and question mark (U+FF1F). The
  // literal is split before "c" because a hex escape takes in all hex digits that follow, and c is
  // one.
  EXPECT_TRUE(fake_->At("d/b\xEF\xBC\x9A" "c\xEF\xBC\x9F.txt").ok());
  auto found = f->NewObject(ctx_, "d/b:c?.txt");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(read(*found), "content");

  // Moves the object found by its plain name to one with a bar and a space at both edges, which
  // covers the rule for edge spaces as well as a reserved character.
  auto moved = mover->Move(ctx_, *found, " e|f ");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_TRUE(f->NewObject(ctx_, " e|f ").ok());
  EXPECT_EQ(f->NewObject(ctx_, "d/b:c?.txt").error(), fs::ErrorObjectNotFound());

  // A copy onto its own name in other letters is refused before any request; a move is sent.
  const int calls = fake_->kit().Count("file.move_copy");
  auto same = copier->Copy(ctx_, *src, "A.TXT");
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().Message(), R"(Can't copy "a.txt" -> "A.TXT" as are same name when lowercase)");
  EXPECT_EQ(fake_->kit().Count("file.move_copy"), calls);
  auto renamed = mover->Move(ctx_, *src, "A.TXT");
  ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
  EXPECT_EQ(fake_->kit().Count("file.move_copy"), calls + 1);
  // The fake finds the item under either spelling, so finding it proves nothing; the stored name
  // shows that the rename took effect.
  EXPECT_EQ(fake_->At("a.txt")->name, "A.TXT");
}

TEST_F(OpenDriveTest, RemovingFolders) {
  fs::FsPtr f = remote();
  ASSERT_FALSE(f->Mkdir(ctx_, "outer/inner"));
  Error err = f->Rmdir(ctx_, "outer");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "folder not empty");
  EXPECT_TRUE(fake_->At("outer/inner").ok());
  EXPECT_EQ(f->Rmdir(ctx_, "missing"), fs::ErrorDirNotFound());
  auto* purger = dynamic_cast<fs::Purger*>(f.get());
  ASSERT_NE(purger, nullptr);
  // The ban is on the account's top folder, not on a remote's root: the remote rooted at "outer"
  // purges its own root below, with the folder "inner" still in it.
  EXPECT_EQ(purger->Purge(ctx_).Message(), "can't purge root directory");
  EXPECT_EQ(f->Rmdir(ctx_, "").Message(), "can't purge root directory");
  fs::FsPtr outer = remote("outer");
  ASSERT_FALSE(dynamic_cast<fs::Purger*>(outer.get())->Purge(ctx_));
  EXPECT_FALSE(fake_->At("outer").ok());
}

// A directory moved to the root of another remote becomes that root, its parents made; onto a
// root that exists the move is refused before any move request.
TEST_F(OpenDriveTest, DirMoveOntoARemotesRoot) {
  fs::FsPtr f = remote();
  ASSERT_FALSE(f->Mkdir(ctx_, "src/inner"));
  ASSERT_TRUE(put(f, "src/inner/x.txt", "x").ok());
  fs::FsPtr dst = remote("new/place");
  auto* mover = dynamic_cast<fs::DirMover*>(dst.get());
  ASSERT_NE(mover, nullptr);
  // An empty target path means the root of dst, "new/place", of which not even "new" exists yet.
  // The folder src becomes "place", so its content lies at new/place/inner and not at
  // new/place/src/inner.
  ASSERT_FALSE(mover->DirMove(ctx_, f, "src", ""));
  EXPECT_TRUE(fake_->At("new/place/inner/x.txt").ok());
  EXPECT_FALSE(fake_->At("src").ok());

  ASSERT_FALSE(f->Mkdir(ctx_, "other"));
  fs::FsPtr existing = remote("new");
  ASSERT_FALSE(existing->List(ctx_, "").error());  // its root is found
  const int moves = fake_->kit().Count("folder.move_copy");
  EXPECT_EQ(dynamic_cast<fs::DirMover*>(existing.get())->DirMove(ctx_, f, "other", ""), fs::ErrorDirExists());
  // The same refusal for a target given as a path within one remote. The unchanged count below
  // covers both attempts, so the check happens before the service is asked to move anything.
  EXPECT_EQ(dynamic_cast<fs::DirMover*>(f.get())->DirMove(ctx_, f, "other", "new"), fs::ErrorDirExists());
  EXPECT_EQ(fake_->kit().Count("folder.move_copy"), moves);
  EXPECT_EQ(mover->DirMove(ctx_, f, "", "x").Message(), "can't move root directory");
}

TEST_F(OpenDriveTest, RetriesAndSessions) {
  fs::FsPtr f = remote();
  ASSERT_FALSE(f->Mkdir(ctx_, "d"));
  // A 429 is waited off as its Retry-After says, then tried again.
  fake_->kit().AddFault("list", fake_->kit().Count("list") + 1, standin::Fault::TooManyRequests(1));
  fs::FsPtr d = remote("d");
  // Making the remote may itself list folders and use up the fault. Clearing and arming again puts
  // the 429 on the next list call, the one timed below.
  fake_->kit().ClearFaults();
  fake_->kit().AddFault("list", fake_->kit().Count("list") + 1, standin::Fault::TooManyRequests(1));
  const auto start = std::chrono::steady_clock::now();
  const int before = fake_->kit().Count("list");
  ASSERT_TRUE(d->List(ctx_, "").ok());
  // One call refused and one answered. The time limit below is 900 ms for a wait of one second,
  // which leaves room for timer rounding; there is no upper limit, so a slow machine does not fail
  // the test.
  EXPECT_EQ(fake_->kit().Count("list"), before + 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // 501 is not tried again.
  fake_->kit().AddFault("list", fake_->kit().Count("list") + 1, standin::Fault::Status(501, "nope"));
  const int at = fake_->kit().Count("list");
  EXPECT_EQ(f->List(ctx_, "").error().Message(), "failed to get folder list: Unknown 501 Not Implemented (Error 501)");
  EXPECT_EQ(fake_->kit().Count("list"), at + 1);
  // A chunk answered 500 is sent again from the buffer, whole.
  const int chunks = fake_->kit().Count("upload_file_chunk");
  fake_->kit().AddFault("upload_file_chunk", chunks + 1, standin::Fault::Status(500, "oops"));
  auto o = put(f, "d/retried.txt", "every byte counts");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Two calls for one chunk, and the stored text is complete. The source reader was already
  // drained by the first try, so a retry reading from it would have sent nothing.
  EXPECT_EQ(fake_->kit().Count("upload_file_chunk"), chunks + 2);
  EXPECT_EQ(*fake_->At("d/retried.txt")->content, "every byte counts");
  // An expired session is never renewed: the calls fail after their tries.
  fake_->ExpireSessions();
  Result<fs::DirEntries> gone = f->List(ctx_, "");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "failed to get folder list: Session expired (Error 401)");
  EXPECT_EQ(fake_->kit().Count("login"), 2);  // one per remote made above
}

// The stand-in's own schedule of busy answers and rate limits (HTML bodies) is ridden out.
TEST(OpenDriveSchedule, BusyAndRateLimitedServiceIsRiddenOut) {
  // This test does not use the fixture, so its low limit of two tries does not apply. Answers that
  // are busy on a schedule need more room, and the eight folders below must all arrive despite
  // them.
  ASSERT_FALSE(standin::TrustTestCA());
  auto fake = opendrivestandin::FakeOpenDrive::Start({.calls_per_second = 20, .busy_every = 4});
  ASSERT_TRUE(fake.ok());
  internal::SetHosts({.api = (*fake)->APIURL()});
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"type", "opendrive"}, {"username", "standin-user"}, {"password", obscure::MustObscure("standin-password")}});
  fs::NewFsResult r = NewFs(Context(), "od", "", m);
  ASSERT_FALSE(r.err) << r.err.Message();
  for (int i = 0; i < 8; i++) ASSERT_FALSE(r.fs->Mkdir(Context(), "d" + std::to_string(i)));
  auto entries = r.fs->List(Context(), "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_EQ(entries->size(), 8u);
}

// Sessions run out on the service's own schedule; the remote does not log in again.
TEST(OpenDriveSchedule, SessionsRunOut) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto fake = opendrivestandin::FakeOpenDrive::Start({.session_lifetime = std::chrono::seconds(1)});
  ASSERT_TRUE(fake.ok());
  internal::SetHosts({.api = (*fake)->APIURL()});
  // Lowered just around the creation of the remote and put back before the next assertion, so that
  // a failure there cannot leave the setting changed for other tests.
  fs::EditConfig()->LowLevelRetries = 1;
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"type", "opendrive"}, {"username", "standin-user"}, {"password", obscure::MustObscure("standin-password")}});
  fs::NewFsResult r = NewFs(Context(), "od", "", m);
  fs::EditConfig()->LowLevelRetries = 10;
  ASSERT_FALSE(r.err) << r.err.Message();
  // Listings made within the first second may still succeed, so the call is repeated until the
  // expired-session message appears. Any other error keeps the wait going and does not count.
  EXPECT_TRUE(testutil::WaitFor([&] {
    Result<fs::DirEntries> l = r.fs->List(Context(), "");
    return !l.ok() && l.error().Message() == "failed to get folder list: Session expired (Error 401)";
  }));
  EXPECT_EQ((*fake)->kit().Count("login"), 1);
}

// The session ID rides in paths, queries and bodies: an error that names the URL does not show it.
TEST_F(OpenDriveTest, RequestErrorsDoNotShowTheSession) {
  fs::FsPtr f = remote();
  auto o = put(f, "a.txt", "content");
  ASSERT_TRUE(o.ok());
  const std::vector<std::string> sessions = fake_->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // A dropped connection gives no reply to decode, so the error comes from the transport, and that
  // kind names the URL.
  fake_->kit().AddFault("download", 1, standin::Fault::Drop(), 5);
  auto rc = (*o)->Open(ctx_, {});
  ASSERT_FALSE(rc.ok());
  EXPECT_THAT(rc.error().Message(), HasSubstr("failed to open file)"));
  // Without this check the next one would pass for any message that leaves the URL out, and would
  // say nothing about masking.
  EXPECT_THAT(rc.error().Message(), HasSubstr("/download/file.json/"));  // the URL is named
  EXPECT_THAT(rc.error().Message(), Not(HasSubstr(sessions[0])));
  fake_->kit().AddFault("file.delete", 1, standin::Fault::Drop(), 5);
  Error err = (*o)->Remove(ctx_);
  ASSERT_TRUE(err);
  // For a delete the session ID is part of the path itself; the mask takes its place there and the
  // rest of the path stays readable.
  EXPECT_THAT(err.Message(), HasSubstr("/file.json/XXXX/"));
  EXPECT_THAT(err.Message(), Not(HasSubstr(sessions[0])));
}

}  // namespace
}  // namespace zorvex::backend::opendrive
