#include "backend/putio/putio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "backend/putio/api/api.h"
#include "backend/putio/putio_internal.h"
#include "backend/putio/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/logcapture.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/testutil/readers.h"

namespace zorvex::backend::putio {
namespace {

using ::testing::HasSubstr;

// ---- pure pieces ----

TEST(PutioRules, RetryDecision) {
  auto status = [](int s) { return Error(std::make_shared<api::ErrorResponse>(s, "m", "T")); };
  const struct {
    Error err;
    bool retry;
  } cases[] = {
      {Error(), false},
      {status(400), false},
      {status(404), false},
      {status(429), true},
      {status(500), true},
      {status(503), true},
      {errors::Wrap(status(502), "context"), true},
      {errors::WithCause("read", errors::Errno(ECONNRESET)), true},
      {errors::New("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::shouldRetry(c.err), c.retry) << c.err.Message();
  EXPECT_EQ(status(404).Message(), "put.io error 404: m (T)");
}

TEST(PutioRules, NamesNeverUploadedAndUploadMetadata) {
  for (const char* name : {"Thumbs.DB", "a/b/thumbs.db", "DESKTOP.INI", "x/.DS_Store", "Icon\r"}) {
    EXPECT_TRUE(internal::isDisallowedName(name)) << name;
  }
  for (const char* name : {"thumbs.db.txt", "Icon", "a/desktop.ini/b", "icon\rx"}) {
    EXPECT_FALSE(internal::isDisallowedName(name)) << name;
  }
  // Standard Base64 with padding: "a" "true" "12" "2019-11-21T10:15:30Z".
  EXPECT_EQ(internal::uploadMetadata("a", "12", "2019-11-21T10:15:30Z"),
            "name YQ==,no-torrent dHJ1ZQ==,parent_id MTI=,updated-at MjAxOS0xMS0yMVQxMDoxNTozMFo=");
  // The service's times carry no zone and mean UTC.
  EXPECT_EQ(api::ParseTime("2019-11-21T10:15:30"), Time::Unix(1574331330));
  EXPECT_EQ(api::FormatTime(Time::Unix(1574331330, 5)), "2019-11-21T10:15:30");
  EXPECT_FALSE(api::ParseTime("yesterday"));
}

TEST(PutioRules, Registration) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(info->Name, "putio");
  EXPECT_EQ(info->Description, "Put.io");
  EXPECT_TRUE(info->Options.empty());
  EXPECT_TRUE(internal::OAuthConfig().ClientID.empty());
}

// ---- against the stand-in and the real tus server ----

class PutioFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = putiostandin::FakePutio::UploadsMissing(); !why.empty()) GTEST_SKIP() << why;
    start({});
  }
  void start(putiostandin::FakePutio::Options o) {
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = putiostandin::FakePutio::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    const std::string why = fake_->StartUploads();
    ASSERT_EQ(why, "");
    internal::SetHosts({.api = fake_->URL(), .upload = fake_->UploadURL()});
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { fake_.reset(); }

  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {
        {"type", "putio"},   {"client_id", "standin-client"}, {"client_secret", "standin-secret"},
        {"token", token_}, {"token_url", fake_->URL() + "/oauth/token"}};
    for (auto& [k, v] : extra) m[k] = v;
    return NewFs(Context(), "pi", root, std::make_shared<configmap::Simple>(m));
  }
  fs::FsPtr remote(const std::string& root = "") {
    fs::NewFsResult r = make(root);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  static fs::ObjectInfoPtr info(const std::string& remote, int64_t size, Time t = Time::Unix(1574331330)) {
    return object::NewStaticObjectInfo(remote, t, size, true, std::nullopt, nullptr);
  }
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    return f->Put(Context(), in, info(remote, content.size()), {});
  }
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    auto rc = o->Open(Context(), opts);
    if (!rc.ok()) return "<" + rc.error().Message() + ">";
    auto s = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return s.ok() ? *s : "<" + s.error().Message() + ">";
  }
  // The contents of every file called name in the folder at dir, oldest first.
  std::vector<std::string> files(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    auto d = fake_->At(dir);
    if (!d.ok()) return out;
    const std::vector<standin::Item> kids = fake_->store().Children(d->id).value();
    for (const auto& it : kids) {
      if (it.name == name && !it.folder) out.push_back(*it.content);
    }
    return out;
  }
  std::string folder(const std::string& parent_path, const std::string& name) {
    return fake_->store().MakeFolder(fake_->At(parent_path)->id, name).value().id;
  }
  standin::Standin& kit() { return fake_->kit(); }
  standin::Standin& uploads() { return fake_->uploads(); }

  std::unique_ptr<putiostandin::FakePutio> fake_;
  std::string token_;
};

TEST_F(PutioFake, NewFsRootsAndRefusals) {
  const std::string a = folder("", "a");
  ASSERT_TRUE(fake_->store().PutFile(a, "file.txt", "hi").ok());
  fs::NewFsResult r = make("a/file.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), "a");
  EXPECT_EQ(r.fs->String(), "Putio root 'a'");
  // A root that does not exist: the first Mkdir makes it.
  r = make("/a/new/deeper/");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.fs->List(Context(), "").error(), fs::ErrorDirNotFound());
  ASSERT_FALSE(r.fs->Mkdir(Context(), ""));
  EXPECT_TRUE(fake_->At("a/new/deeper").ok());

  kit().ClearLog();
  r = make("", {{"client_id", ""}});
  EXPECT_EQ(r.err.Message(), "failed to configure putio: client_id and client_secret are required");
  r = make("", {{"token", ""}});
  EXPECT_THAT(r.err.Message(), HasSubstr("empty token found"));
  EXPECT_TRUE(kit().Log().empty()) << "a refused configuration asks nothing of the service";
}

TEST_F(PutioFake, LookupsAndDirectories) {
  const std::string d = folder("", "d");
  // Two children of one name: the first in the service's order is taken.
  const std::string first = folder("d", "twin");
  ASSERT_TRUE(fake_->store().PutFile(first, "in-first", "1").ok());
  ASSERT_TRUE(fake_->store().MakeFolder(d, "twin").ok());
  ASSERT_TRUE(fake_->store().PutFile(d, "plain", "p").ok());
  auto f = remote();
  auto l = f->List(Context(), "d/twin");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]->Remote(), "d/twin/in-first");
  // A file where a folder is expected.
  EXPECT_EQ(f->List(Context(), "d/plain/x").error(), fs::ErrorNotAFile());
  // Lookups in a folder that is not there, and of a name that is not there.
  EXPECT_EQ(f->NewObject(Context(), "nowhere/x").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f->NewObject(Context(), "d/none").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f->NewObject(Context(), "d/twin").error(), fs::ErrorNotAFile());

  EXPECT_EQ(f->Rmdir(Context(), "").Message(), "can't remove root directory");
  EXPECT_EQ(f->Features()->Purge(Context()).Message(), "can't purge root directory");
  EXPECT_EQ(f->Rmdir(Context(), "d").Message(), "directory not empty");
  EXPECT_EQ(kit().Count("files.delete"), 0);

  // The account's own free figure, not total minus used.
  fake_->SetQuota(100, 7);
  Result<fs::Usage> u = f->Features()->About(Context());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(*u->Total, 100);
  EXPECT_EQ(*u->Free, 7);

  // A directory moved onto an existing one, and into a remote's own root.
  folder("", "target");
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "d", "target"), fs::ErrorDirExists());
  fs::FsPtr fresh = remote("brand/new");
  Error moved = fresh->Features()->DirMove(Context(), f, "d", "");
  ASSERT_FALSE(moved) << moved.Message();
  EXPECT_TRUE(fake_->At("brand/new/plain").ok());
  EXPECT_EQ(fresh->Features()->DirMove(Context(), f, "target", ""), fs::ErrorDirExists());
}

// The chunk boundaries of the resumable upload, as the tus server saw them.
TEST_F(PutioFake, UploadsInChunksOf48MiB) {
  auto f = remote();
  const int64_t chunk = internal::kChunkSize;
  const struct {
    int64_t size;
    std::vector<std::pair<std::string, int64_t>> patches;  // offset, length
  } cases[] = {
      {0, {{"0", 0}}},
      {chunk, {{"0", chunk}}},
      {chunk + 1, {{"0", chunk}, {std::to_string(chunk), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    uploads().ClearLog();
    std::string data(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string name = "f" + std::to_string(c.size);
    Result<fs::ObjectPtr> o = put(f, name, data);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ((*o)->Size(), c.size);
    auto creates = uploads().Log("upload.create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].headers["Upload-Length"], std::to_string(c.size));
    EXPECT_EQ(creates[0].headers["Tus-Resumable"], "1.0.0");
    std::vector<std::pair<std::string, int64_t>> patches;
    for (auto& e : uploads().Log("upload.patch")) {
      patches.emplace_back(e.headers["Upload-Offset"], e.body_size);
      EXPECT_EQ(e.headers["Content-Type"], "application/offset+octet-stream");
    }
    EXPECT_EQ(patches, c.patches);
    auto stored = files("", name);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0] == data);
  }
}

TEST_F(PutioFake, ChunkDroppedBeforeAnyByteArrivedIsResent) {
  auto f = remote();
  uploads().AddFault("upload.patch", 1, standin::Fault::Drop());
  Result<fs::ObjectPtr> o = put(f, "dropped.bin", std::string(100000, 'x'));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(uploads().Count("upload.patch"), 2);
  EXPECT_EQ(files("", "dropped.bin"), std::vector<std::string>{std::string(100000, 'x')});
  // An answer other than 201 to the create is not tried again, and leaves nothing.
  const int creates = uploads().Count("upload.create");
  uploads().AddFault("upload.create", creates + 1, standin::Fault::Status(503));
  EXPECT_EQ(put(f, "again.bin", "again").error().Message(), "unexpected status code from upload create: 503");
  EXPECT_EQ(uploads().Count("upload.create"), creates + 1);
  EXPECT_TRUE(files("", "again.bin").empty());
  // A create answered without its location, and a chunk refused: the upload ends, sent once.
  uploads().AddFault("upload.create", uploads().Count("upload.create") + 1, standin::Fault::Status(201));
  EXPECT_EQ(put(f, "again.bin", "again").error().Message(), "empty location header from upload create");
  const int patches = uploads().Count("upload.patch");
  uploads().AddFault("upload.patch", patches + 1, standin::Fault::Status(409));
  EXPECT_EQ(put(f, "again.bin", "again").error().Message(), "unexpected status code while transferring chunk: 409");
  EXPECT_EQ(uploads().Count("upload.patch"), patches + 1);
  EXPECT_TRUE(files("", "again.bin").empty());
}

TEST_F(PutioFake, UpdateStoresTheNewFileBeforeRemovingTheOld) {
  auto f = remote();
  Result<fs::ObjectPtr> o = put(f, "keep.txt", "old content");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // Cut midway: the old file stays, alone.
  testutil::FailingReader failing(std::string(2000, 'n'), errors::New("source went away"));
  EXPECT_TRUE((*o)->Update(Context(), failing, info("keep.txt", 5000), {}));
  EXPECT_EQ(files("", "keep.txt"), std::vector<std::string>{"old content"});
  EXPECT_EQ(read(*o), "old content");
  // A good update replaces it: one file, the new content, the object describing it.
  io::StringReader in("new content!");
  ASSERT_FALSE((*o)->Update(Context(), in, info("keep.txt", 12), {}));
  EXPECT_EQ(files("", "keep.txt"), std::vector<std::string>{"new content!"});
  EXPECT_EQ((*o)->Size(), 12);
  EXPECT_EQ(read(*o), "new content!");
  // The removal of the old file fails: its error, and both files kept.
  kit().AddFault("files.delete", kit().Count("files.delete") + 1,
                 standin::Fault::Status(400, R"({"error_type":"BadRequest","error_message":"no","status_code":400})"));
  io::StringReader third("third");
  Error err = (*o)->Update(Context(), third, info("keep.txt", 5), {});
  EXPECT_THAT(err.Message(), HasSubstr("put.io error 400: no (BadRequest)"));
  EXPECT_EQ(files("", "keep.txt"), (std::vector<std::string>{"new content!", "third"}));

  // The last chunk answered without the new file's ID: nothing shows it was stored, so the old
  // file stays.
  auto other = put(f, "other.txt", "other");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  uploads().AddFault("upload.patch", uploads().Count("upload.patch") + 1, standin::Fault::Status(204));
  io::StringReader fourth("fourth");
  EXPECT_EQ((*other)->Update(Context(), fourth, info("other.txt", 6), {}).Message(),
            "upload finished without a file id");
  EXPECT_EQ(files("", "other.txt"), std::vector<std::string>{"other"});
  EXPECT_EQ(read(*other), "other");
}

TEST_F(PutioFake, NamesNeverUpdated) {
  folder("", "sub");
  auto f = remote();
  // A new file of that name is uploaded like any other ...
  ASSERT_TRUE(put(f, "sub/Thumbs.DB", "first").ok());
  EXPECT_EQ(files("sub", "Thumbs.DB"), std::vector<std::string>{"first"});
  // ... but never updated: skipped with its NOTICE, and the transfer engine is told so (it would
  // take the old file for a corrupt transfer of the new one and remove it).
  const int creates = uploads().Count("upload.create");
  fstest::LogCapture logs;
  EXPECT_EQ(put(f, "sub/Thumbs.DB", "second").error(), fs::ErrorNameNotStored());
  EXPECT_TRUE(logs.Has("NOTICE") && logs.Has("File name disallowed - not uploading"));
  EXPECT_EQ(uploads().Count("upload.create"), creates);
  EXPECT_EQ(kit().Count("files.delete"), 0);
  EXPECT_EQ(files("sub", "Thumbs.DB"), std::vector<std::string>{"first"});
}

TEST_F(PutioFake, DownloadsCarryNoTokenAndA404IsNotRetried) {
  auto f = remote();
  Result<fs::ObjectPtr> o = put(f, "d.txt", "0123456789");
  ASSERT_TRUE(o.ok());
  // The stand-in refuses a download that carries "Authorization".
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  kit().AddFault("download", kit().Count("download") + 1, standin::Fault::Status(404, "gone"));
  const int before = kit().Count("download");
  auto rc = (*o)->Open(Context(), {});
  ASSERT_FALSE(rc.ok());
  EXPECT_TRUE(fserrors::IsNoRetryError(rc.error())) << rc.error().Message();
  EXPECT_EQ(kit().Count("download"), before + 1);
  // A 503 is tried again.
  kit().AddFault("download", kit().Count("download") + 1, standin::Fault::Status(503));
  EXPECT_EQ(read(*o), "0123456789");
  EXPECT_EQ((*o)->Hash(Context(), hash::CRC32).value(), "a684c7c6");
}

TEST_F(PutioFake, TimesToTheSecondByTouch) {
  auto f = remote();
  Result<fs::ObjectPtr> o = put(f, "t.txt", "t");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)->ModTime(Context()), Time::Unix(1574331330));
  ASSERT_FALSE((*o)->SetModTime(Context(), Time::Unix(1600000000, 900000000)));
  EXPECT_EQ(kit().Log("files.touch").back().query, "file_id=" + (dynamic_cast<fs::IDer*>(o->get())->ID()) +
                                                       "&updated_at=2020-09-13T12:26:40Z");
  EXPECT_EQ(f->NewObject(Context(), "t.txt").value()->ModTime(Context()), Time::Unix(1600000000));
}

// The service's own schedule: a rate limit and short-lived tokens.
TEST_F(PutioFake, RateLimitsAndExpiringTokens) {
  start({.calls_per_second = 5, .token_lifetime = std::chrono::seconds(1)});
  auto f = remote();
  for (int i = 0; i < 6; i++) {
    Result<fs::ObjectPtr> o = put(f, "f" + std::to_string(i), "x");
    ASSERT_TRUE(o.ok()) << i << ": " << o.error().Message();
  }
  EXPECT_EQ(f->List(Context(), "")->size(), 6u);
  int limited = 0;
  for (const auto& e : kit().Log()) limited += e.status == 429;
  EXPECT_GT(limited, 0);
  EXPECT_GT(fake_->oauth().Refreshes(), 0);
}

// Last: the child's exit removes the process's test certificates, which later stand-ins of a run
// of the whole binary would need. The child is a fresh run of this one test: a fork of a process
// whose executor threads hold locks hung once.
TEST(PutioConfig, WithoutAClientItStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "putio"}});
  EXPECT_EXIT(Config(Context(), "pi", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

}  // namespace
}  // namespace zorvex::backend::putio
