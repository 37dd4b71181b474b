/*
 * Checks the koofr backend from both ends: what its calls return, and which requests reach a
 * FakeKoofr that logs them. The fixture starts a new fake for each test, and its helpers build
 * remotes and upload files with a known content and time. Tests then read the fake's log and call
 * counts, inject faults by call number, or look straight into a mount with At. The rate limit test
 * starts its own fake because it needs other options, and the decoder test at the end uses no
 * server at all.
 */
#include "backend/koofr/koofr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/koofr/api/api.h"
#include "backend/koofr/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "lib/io/io.h"

namespace zorvex::backend::koofr {
namespace {

using ::testing::HasSubstr;
using koofrstandin::kOther;
using koofrstandin::kPrimary;

class KoofrFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // These calls return an error value that is true on failure, so ASSERT_FALSE means success.
    // The test CA is set up before the first remote connects to the fake.
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = koofrstandin::FakeKoofr::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
  }
  void TearDown() override { fake_.reset(); }

  // Returns the error along with the Fs, for tests that expect NewFs to fail; remote() below is
  // for those that expect success. An entry in extra replaces the default of the same key, so
  // {"password", …} swaps only the password.
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "koofr"},
                                            {"endpoint", fake_->URL()},
                                            {"user", "user@standin.example"},
                                            {"password", obscure::MustObscure("app-password")}};
    for (auto& [k, v] : extra) m[k] = v;
    return NewFs(Context(), "kf", root, std::make_shared<configmap::Simple>(m));
  }
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // The default time has a fraction of 250 ms, so a loss of the milliseconds on the way would show
  // in the tests that compare times.
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            Time t = Time::Unix(1574331330, 250000000)) {
    io::StringReader in(content);
    return f->Put(Context(), in, object::NewStaticObjectInfo(remote, t, content.size(), true, std::nullopt, nullptr),
                  {});
  }
  standin::Standin& kit() { return fake_->kit(); }
  std::unique_ptr<koofrstandin::FakeKoofr> fake_;
};

TEST_F(KoofrFake, MountsRootsAndCredentials) {
  // The primary mount, or the one named.
  auto f = remote();
  EXPECT_EQ(f->String(), "koofr:" + std::string(kPrimary) + ":");
  auto other = remote("", {{"mountid", kOther}});
  EXPECT_EQ(other->String(), "koofr:" + std::string(kOther) + ":");
  EXPECT_EQ(make("", {{"mountid", "nope"}}).err.Message(), "Failed to find mount nope");
  // Wrong credentials end at the mount list with the client's error, status and body.
  fs::NewFsResult bad = make("", {{"password", obscure::MustObscure("wrong")}});
  EXPECT_THAT(bad.err.Message(), HasSubstr("Invalid response status! Got 401, expected 200; headers: map["));
  EXPECT_THAT(bad.err.Message(), HasSubstr("content: {\"error\":{\"code\":\"Unauthorized\""));
  // This password cannot be revealed, so NewFs fails on the option itself; the exact text is not
  // pinned.
  EXPECT_FALSE(make("", {{"password", "not obscured"}}).err.Message().empty());
  // A root naming a file: its parent, at the top of the mount too.
  ASSERT_TRUE(put(f, "top.txt", "t").ok());
  ASSERT_TRUE(put(f, "dir/in.txt", "i").ok());
  // NewFs gives both an error and a usable Fs here, rooted at the parent. The parent of a file at
  // the top reads "/", while that of dir/in.txt reads "dir" without a slash.
  fs::NewFsResult r = make("top.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  EXPECT_EQ(r.fs->Root(), "/");
  EXPECT_TRUE(r.fs->NewObject(Context(), "top.txt").ok());
  r = make("dir/in.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  EXPECT_EQ(r.fs->Root(), "dir");
  // A root that does not exist is no error.
  r = make("missing/dir");
  EXPECT_FALSE(r.err);
  // Names are matched without letter case.
  EXPECT_TRUE(f->NewObject(Context(), "DIR/IN.TXT").ok());
}

TEST_F(KoofrFake, ReadsAskForTheirRanges) {
  auto f = remote();
  auto o = put(f, "r.bin", std::string(200, 'r'));
  ASSERT_TRUE(o.ok());
  struct Case {
    fs::OpenOptions options;
    std::string range;
    size_t bytes;
  };
  // The file has 200 bytes, so a range of 0 to 99 (both ends included) gives 100 bytes and a seek
  // to 100 leaves the other 100. With no option the whole file comes back and no Range header may
  // be sent.
  const Case cases[] = {
      {{std::make_shared<fs::RangeOption>(0, 99)}, "bytes=0-99", 100},
      {{std::make_shared<fs::SeekOption>(100)}, "bytes=100-", 100},
      {{}, "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // The log is emptied for each case, so log[0] is the request of this very Open.
    kit().ClearLog();
    auto rc = (*o)->Open(Context(), c.options);
    ASSERT_TRUE(rc.ok()) << rc.error().Message();
    EXPECT_EQ(io::ReadAll(**rc).value().size(), c.bytes);
    (*rc)->Close().Ignore();
    auto log = kit().Log("files.get");
    ASSERT_EQ(log.size(), 1u);
    auto it = log[0].headers.find("Range");
    // A missing header counts as the empty string, which is what the case without options expects.
    EXPECT_EQ(it == log[0].headers.end() ? "" : it->second, c.range);
  }
}

TEST_F(KoofrFake, UploadsTimesHashesAndPrecision) {
  auto f = remote();
  auto o = put(f, "t.txt", "hello");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  auto log = kit().Log("files.put");
  ASSERT_EQ(log.size(), 1u);
  // Milliseconds since 1970: 1574331330 s and 250000000 ns make 1574331330250.
  EXPECT_THAT(log[0].query, HasSubstr("setModified=1574331330250"));
  EXPECT_THAT(log[0].query, HasSubstr("overwrite=true"));
  EXPECT_THAT(log[0].query, HasSubstr("autorename=false"));
  EXPECT_EQ((*o)->ModTime(Context()), Time::Unix(1574331330, 250000000));
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).value(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ((*o)->Hash(Context(), hash::SHA1).error(), hash::ErrUnsupported());
  EXPECT_EQ((*o)->SetModTime(Context(), Time::Unix(1)), fs::ErrorCantSetModTimeWithoutDelete());
  EXPECT_EQ(f->Precision(), std::chrono::milliseconds(1));
  // Without setmtime no times are claimed, yet uploads still send the source's.
  auto plain = remote("", {{"setmtime", "false"}});
  EXPECT_EQ(plain->Precision(), fs::ModTimeNotSupported);
  ASSERT_TRUE(put(plain, "u.txt", "u").ok());
  EXPECT_THAT(kit().Log("files.put").back().query, HasSubstr("setModified=1574331330250"));
}

TEST_F(KoofrFake, FoldersAndTheMkdirWalk) {
  auto f = remote();
  ASSERT_FALSE(f->Mkdir(Context(), "a"));
  ASSERT_FALSE(f->Mkdir(Context(), "a/b"));
  // Another client made a/b meanwhile: the walk sees no b, the service answers 400, the walk goes on.
  const int info = kit().Count("files.info");
  // Fault numbers count a route's calls from 1 over the life of the fake, so info + 3 is the third
  // files.info call from here on. The folder b exists, but that one call says it does not.
  kit().AddFault("files.info", info + 3, standin::Fault::Status(404, R"({"error":{"code":"NotFound"}})"));
  const int folders = kit().Count("files.folder");
  ASSERT_FALSE(f->Mkdir(Context(), "a/b/c"));
  // Two requests: one for b, refused because it exists, and one for c. The log index starts at 0,
  // so entry number folders is the first of the two.
  EXPECT_EQ(kit().Count("files.folder"), folders + 2);
  EXPECT_EQ(kit().Log("files.folder")[folders].status, 400);
  EXPECT_TRUE(fake_->At(kPrimary, "/a/b/c").ok());
  // Rmdir of a folder holding an item removes nothing.
  ASSERT_TRUE(put(f, "a/b/c/x", "x").ok());
  // The fake's remove route never refuses a folder for being full, so this error has to come from
  // the backend's own look at the folder, before any remove request.
  EXPECT_EQ(f->Rmdir(Context(), "a/b/c"), fs::ErrorDirectoryNotEmpty());
  EXPECT_EQ(kit().Count("files.remove"), 0);
  EXPECT_EQ(f->Rmdir(Context(), "nowhere"), fs::ErrorDirNotFound());
  // DirMove onto itself.
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "a", "a"), fs::ErrorDirExists());
  // The fake would accept a move of a folder onto itself, so the backend must refuse it without
  // asking.
  EXPECT_EQ(kit().Count("files.move"), 0);
}

TEST_F(KoofrFake, AboutAndPublicLinks) {
  // The service counts in MiB and About in bytes: 10240 * 1048576 = 10737418240 in total, 1024 *
  // 1048576 = 1073741824 used, and the difference is free.
  fake_->SetSpace(kPrimary, 10240, 1024);
  auto f = remote();
  auto u = dynamic_cast<fs::Abouter*>(f.get())->About(Context());
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Total, 10737418240);
  EXPECT_EQ(u->Used, 1073741824);
  EXPECT_EQ(u->Free, 9663676416);
  ASSERT_TRUE(put(f, "d/shared.txt", "s").ok());
  auto link = f->Features()->PublicLink(Context(), "d/shared.txt");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  // The link handed out is the short one, under /s/. The fake numbers links from 1 in the order
  // they are made, so the folder's link is the second.
  EXPECT_EQ(*link, fake_->URL() + "/s/link1");
  EXPECT_EQ(f->Features()->PublicLink(Context(), "d").value_or(""), fake_->URL() + "/s/link2");
  EXPECT_EQ(f->Features()->PublicLink(Context(), "gone").error(), fs::ErrorDirNotFound());
}

TEST_F(KoofrFake, ServerSideAcrossMounts) {
  auto f = remote();
  auto other = remote("in", {{"mountid", kOther}});
  auto o = put(f, "c.txt", "copy me", Time::Unix(1574331330, 250000000));
  ASSERT_TRUE(o.ok());
  // The source is in the primary mount and the target path is below the other remote's root, "in".
  // The fake does not make missing folders on a copy, so /in/sub has to be created first.
  auto c = other->Features()->Copy(Context(), *o, "sub/c.txt");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*fake_->At(kOther, "/in/sub/c.txt")->content, "copy me");
  EXPECT_EQ((*c)->ModTime(Context()), Time::Unix(1574331330, 250000000));
  // A refused move falls back: the engine then copies by download and upload.
  kit().AddFault("files.move", 1, standin::Fault::Status(500, "{}"));
  EXPECT_EQ(other->Features()->Move(Context(), *o, "m.txt").error(), fs::ErrorCantMove());
  // The fault answers in place of the move, so the source must still be there for the fallback to
  // read.
  EXPECT_TRUE(fake_->At(kPrimary, "/c.txt").ok());
}

// The backend sends each request once: a rate limit reaches the caller, who decides.
TEST(KoofrRateLimit, NoRequestIsRetried) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto fake = koofrstandin::FakeKoofr::Start({.rate_limit = 3, .rate_window = std::chrono::minutes(10)});
  ASSERT_TRUE(fake.ok());
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"type", "koofr"},
      {"endpoint", (*fake)->URL()},
      {"user", "user@standin.example"},
      {"password", obscure::MustObscure("app-password")}});
  // Of the three requests allowed in ten minutes this takes two. The first List takes the third,
  // and the second List gets the 429.
  fs::NewFsResult r = NewFs(Context(), "kf", "", m);  // mounts and the root's information
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.fs->List(Context(), "").ok());
  EXPECT_THAT(r.fs->List(Context(), "").error().Message(), HasSubstr("Invalid response status! Got 429, expected 200"));
  // Refused calls are counted too: one listing that worked and one that was refused. A retry would
  // make it three.
  EXPECT_EQ((*fake)->kit().Count("files.list"), 2);
}

}  // namespace
}  // namespace zorvex::backend::koofr

namespace zorvex::backend::koofr {
namespace {

// Listings are decoded without a document tree: the same records, and failures where the records
// are malformed.
TEST(KoofrRecords, ListingDecoder) {
  // The two raw strings below join into one document. It carries fields the decoder has no use for
  // (nested tags, a null, a trailing "next"), which must be skipped without losing the record
  // around them.
  std::vector<api::FileInfo> files;
  ASSERT_FALSE(api::DecodeFilesList(
      R"({"files":[{"name":"a","type":"file","modified":1574331330250,"size":5,"hash":"abc","tags":{"x":[1,{"y":[]}]}},)"
      R"({"name":"d","type":"dir","modified":0,"size":0,"extra":null}],"next":"z"})",
      files));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "a");
  EXPECT_EQ(files[0].Modified, 1574331330250);
  EXPECT_EQ(files[0].Size, 5);
  EXPECT_EQ(files[0].Hash, "abc");
  EXPECT_EQ(files[1].Type, "dir");
  // The vector still holds two records here; decoding an empty list has to clear them.
  ASSERT_FALSE(api::DecodeFilesList(R"({"files":[]})", files));
  EXPECT_TRUE(files.empty());
  // Wrong types for a name, a size, a record and the list, then documents that are no object, and
  // last one that is cut off.
  for (const char* bad : {R"({"files":[{"name":5}]})", R"({"files":[{"size":"5"}]})", R"({"files":[7]})",
                          R"({"files":"x"})", R"([])", R"(null)", R"({"files":[{"name":"a"})"}) {
    EXPECT_TRUE(api::DecodeFilesList(bad, files)) << bad;
  }
}

}  // namespace
}  // namespace zorvex::backend::koofr
