/*
 * Drives the fichier backend through its file-system interface against a fake of the service, and
 * checks both what the caller gets and what the service was asked for or left holding. The fixture
 * starts a new fake for each of its tests; a test may call start() again with other options, and
 * make() and remote() then build remotes that carry the matching key. The backend's settings are
 * global, so the fake must be running before a remote is made. Requests are counted per route, so
 * a fault is aimed at the current count plus one.
 */
#include "backend/fichier/fichier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/fichier/fichier_internal.h"
#include "backend/fichier/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/registry.h"
#include "lib/io/io.h"

namespace zorvex::backend::fichier {
namespace {

using ::testing::HasSubstr;

class FichierFake : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { fake_.reset(); }

  // Replaces a running fake, so remotes made before the call point at an address that is gone;
  // tests make theirs afterwards.
  void start(fichierstandin::FakeFichier::Options o) {
    ASSERT_FALSE(standin::TrustTestCA());
    fake_.reset();
    // Copied before o is moved from below.
    key_ = o.api_key;
    auto f = fichierstandin::FakeFichier::Start(std::move(o));
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    // The 1 ms spacing takes the place of the 334 ms default, which would make each test wait
    // between calls.
    internal::SetSettings({.api = fake_->APIRoot(), .web = fake_->WebRoot(), .min_sleep = std::chrono::milliseconds(1)});
  }
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "fichier"}, {"api_key", key_}};
    // Entries of extra win over the defaults, so a test can also override the key.
    for (auto& [k, v] : extra) m[k] = v;
    return NewFs(Context(), "fi", root, std::make_shared<configmap::Simple>(m));
  }
  fs::FsPtr remote(const std::string& root = "") {
    fs::NewFsResult r = make(root);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  static Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
    // The declared size is the content's length; tests that need a false or unknown size build the
    // object info themselves.
    io::StringReader in(content);
    return f->Put(Context(), in,
                  object::NewStaticObjectInfo(remote, Time::Now(), content.size(), true, std::nullopt, nullptr), {});
  }
  // A failure comes back as "error: …" text, so a comparison with the expected content fails and
  // prints the reason.
  static std::string read(const fs::ObjectPtr& o, fs::OpenOptions options = {}) {
    auto rc = o->Open(Context(), options);
    if (!rc.ok()) return "error: " + rc.error().Message();
    auto s = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return s.ok() ? *s : "error: " + s.error().Message();
  }
  // The files under a folder of the store (service form path), in creation order.
  std::vector<standin::Item> files(const std::string& path = "") {
    std::vector<standin::Item> out;
    auto dir = fake_->store().Resolve(path);
    // A path that doesn't resolve gives an empty list, the same as an empty folder.
    if (!dir.ok()) return out;
    const std::vector<standin::Item> kids = fake_->store().Children(dir->id).value();
    for (const standin::Item& k : kids) {
      if (!k.folder) out.push_back(k);
    }
    return out;
  }

  // The key the current fake accepts, empty if the test asked for that.
  std::string key_;
  std::unique_ptr<fichierstandin::FakeFichier> fake_;
};

TEST(FichierRegistration, OptionsAndKeyMark) {
  Register();
  auto info = fs::Find("fichier");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ((*info)->Description, "1Fichier");
  ASSERT_EQ((*info)->Options.size(), 2u);
  EXPECT_EQ((*info)->Options[0].Name, "api_key");
  EXPECT_TRUE((*info)->Options[0].IsSecret);
  EXPECT_FALSE((*info)->Options[0].IsPassword);  // stored as given, never obscured
  EXPECT_THAT((*info)->Options[0].Help, HasSubstr("/console/params.pl"));
  EXPECT_EQ((*info)->Options[1].Name, "shared_folder");
  EXPECT_TRUE((*info)->Options[1].Advanced);
}

TEST(FichierUploadID, Shapes) {
  // Ten characters is the longest ID accepted: "abcDEF0123" has ten and passes, "abcdefghijk" has
  // eleven and fails. The others cover an empty ID and characters that are neither letters nor
  // digits.
  const std::pair<const char*, bool> cases[] = {
      {"a", true}, {"abcDEF0123", true}, {"abcdefghijk", false}, {"", false}, {"ab-cd", false}, {"ab cd", false},
  };
  for (auto [id, ok] : cases) EXPECT_EQ(internal::validUploadID(id), ok) << id;
}

TEST_F(FichierFake, KeyOnEveryRequestAndRetryRule) {
  auto f = remote();
  ASSERT_TRUE(put(f, "a.txt", "hello").ok());
  // Every host saw the key: the API, the upload node, the download address.
  auto o = f->NewObject(Context(), "a.txt");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(read(*o), "hello");
  EXPECT_EQ(fake_->node().Count("upload"), 1);
  // The fake answers 401 to a request without the right key, so reading the content back shows
  // that the key went along to the upload node and the download address as well.
  EXPECT_EQ(fake_->kit().Count("download"), 1);

  // A wrong key: 401, tried once.
  fake_->kit().ClearLog();
  fs::NewFsResult bad = NewFs(Context(), "fi", "", std::make_shared<configmap::Simple>(
                                                      std::map<std::string, std::string>{{"api_key", "wrong"}}));
  ASSERT_FALSE(bad.err);  // the root is the top folder, known without a request
  EXPECT_THAT(bad.fs->List(Context(), "").error().Message(), HasSubstr("couldn't list files"));
  EXPECT_EQ(fake_->kit().Log("files.ls").size(), 1u);

  struct Case {
    int status;
    bool retried;
  };
  // Each case makes one listing request fail once. For a status worth a retry the second request
  // gets the real answer and the listing succeeds; for the others the error reaches the caller
  // after a single request.
  for (Case c : {Case{509, true}, Case{429, true}, Case{503, true}, Case{400, false}, Case{401, false}}) {
    fake_->kit().ClearLog();
    fake_->kit().ClearFaults();
    // Taken as the base, so the fault hits the very next listing: with 3 requests so far it lands
    // on the 4th, and a retry is the 5th, a difference of 2.
    const int before = fake_->kit().Count("files.ls");
    fake_->kit().AddFault("files.ls", before + 1, standin::Fault::Status(c.status, "{\"status\":\"KO\"}"));
    Result<fs::DirEntries> l = f->List(Context(), "");
    EXPECT_EQ(l.ok(), c.retried) << c.status;
    EXPECT_EQ(fake_->kit().Count("files.ls") - before, c.retried ? 2 : 1) << c.status;
  }
}

TEST_F(FichierFake, EmptyKeyStillSendsBearer) {
  // Replaces the fake from SetUp and empties key_ too, so make() hands the remote an empty key.
  start({.api_key = ""});
  auto f = remote();
  auto l = f->List(Context(), "");
  EXPECT_TRUE(l.ok()) << l.error().Message();  // the stand-in wants exactly "Bearer "
}

TEST_F(FichierFake, ServiceRateLimitIsWaitedOut) {
  // At most two requests get through in any 200 ms, so four listings in a row run into 429. They
  // succeed only if the retries last until the window has moved on.
  start({.rate_limit = 2, .rate_window = std::chrono::milliseconds(200)});
  auto f = remote();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(f->List(Context(), "").ok()) << i;
}

TEST_F(FichierFake, ListingFilesFirstAndNamesRestored) {
  auto f = remote();
  ASSERT_FALSE(f->Mkdir(Context(), "sub"));
  ASSERT_FALSE(f->Mkdir(Context(), " lead $x"));
  ASSERT_TRUE(put(f, "it's \"q\" <a> `b`\\.txt", "12345").ok());
  ASSERT_TRUE(put(f, "z.txt", "z").ok());
  // The service holds look-alikes.
  EXPECT_TRUE(fake_->store().Resolve("\u2420lead \uFF04x").ok());
  auto l = f->List(Context(), "");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_EQ(l->size(), 4u);
  std::vector<std::string> names;
  for (auto& e : *l) names.push_back(e->Remote());
  // The folders were made first, yet files lead the listing; within each kind the order of
  // creation holds.
  EXPECT_THAT(names, ::testing::ElementsAre("it's \"q\" <a> `b`\\.txt", "z.txt", "sub", " lead $x"));
  EXPECT_TRUE(std::dynamic_pointer_cast<fs::Object>((*l)[0]) != nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<fs::Directory>((*l)[3]) != nullptr);
  // Below a folder with a reserved character.
  ASSERT_TRUE(put(f, " lead $x/in.txt", "in").ok());
  // A new remote has an empty directory cache, so the root has to be found by comparing the
  // restored form of the service's names.
  auto fresh = remote(" lead $x");
  auto in = fresh->NewObject(Context(), "in.txt");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ((*in)->Remote(), "in.txt");

  // A folder date that does not parse fails the listing.
  ASSERT_FALSE(fake_->SetFolderDate("sub", "2019-13-01 00:00:00"));
  EXPECT_FALSE(f->List(Context(), "").ok());
}

TEST_F(FichierFake, ReservedNamesFoundAndReplacedNotDuplicated) {
  auto f = remote();
  const std::string name = " dollar$ 'q'.txt";
  // The fake refuses a raw leading blank, '$' or quote, so success here means the name was
  // translated before it was sent.
  ASSERT_TRUE(put(f, name, "one").ok());
  // A fresh remote (nothing cached) finds it by its local name...
  auto o = remote()->NewObject(Context(), name);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Remote(), name);
  // ...and a second Put replaces it instead of uploading a twin.
  ASSERT_TRUE(put(remote(), name, "two!").ok());
  // The fake keeps files of one name side by side, so a count of one shows that the first was
  // removed.
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(*files()[0].content, "two!");
  // A root naming such a file is recognised as a file.
  fs::NewFsResult r = make(name);
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  // The error comes with a usable remote rooted at the file's parent, here the top folder.
  EXPECT_EQ(r.fs->Root(), "");
}

TEST_F(FichierFake, RootsSharedFolderAndObjects) {
  auto f = remote();
  ASSERT_TRUE(put(f, "dir/file.bin", "0123456789").ok());
  fs::NewFsResult r = make("dir/file.bin");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  EXPECT_EQ(r.fs->Root(), "dir");
  r = make("missing/deeper");
  // A root that doesn't exist is no error when the remote is made.
  EXPECT_FALSE(r.err);

  auto o = f->NewObject(Context(), "dir/file.bin");
  ASSERT_TRUE(o.ok());
  // String gives the leaf name alone, not the path the object was looked up by.
  EXPECT_EQ((*o)->String(), "file.bin");
  EXPECT_EQ((*o)->Size(), 10);
  io::StringReader content("0123456789");
  auto sums = hash::StreamTypes(content, hash::Set(hash::Whirlpool));
  // The expected hash is worked out here from the content, so it checks the service's checksum and
  // the way the backend passes it on.
  EXPECT_EQ((*o)->Hash(Context(), hash::Whirlpool).value(), (*sums)[hash::Whirlpool]);
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).error(), hash::ErrUnsupported());
  EXPECT_EQ((*o)->SetModTime(Context(), Time::Now()), fs::ErrorCantSetModTime());
  // Ranged reads, each through a fresh one-time address.
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  // Range ends are inclusive, so 2 to 4 above gives three bytes, while a seek to 7 in ten bytes
  // leaves the last three.
  EXPECT_EQ(read(*o, {std::make_shared<fs::SeekOption>(7)}), "789");
  EXPECT_EQ(fake_->kit().Count("token"), 2);
  // A missing parent folder and a missing file in an existing folder give the same error.
  EXPECT_EQ(f->NewObject(Context(), "nope/x").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f->NewObject(Context(), "dir/x").error(), fs::ErrorObjectNotFound());

  // A shared folder: the root is ignored, every directory lists its files as the service names them.
  ASSERT_TRUE(put(f, "dir/a$.txt", "shared").ok());
  ASSERT_FALSE(fake_->Share("abc123", "dir"));
  fs::NewFsResult sh = make("some/root", {{"shared_folder", "abc123"}});
  ASSERT_FALSE(sh.err) << sh.err.Message();
  EXPECT_EQ(sh.fs->Root(), "");
  auto l = sh.fs->List(Context(), "whatever");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[1]->Remote(), "a\uFF04.txt");
  auto so = std::dynamic_pointer_cast<fs::Object>((*l)[1]);
  // The shared listing carries name, link and size but no checksum, so the hash is an empty string
  // and not an error.
  EXPECT_EQ(so->Hash(Context(), hash::Whirlpool).value(), "");
  EXPECT_EQ(read(so), "shared");
}

TEST_F(FichierFake, UploadLimitsBeforeAnyRequest) {
  auto f = remote();
  fake_->kit().ClearLog();
  // The stream is empty whatever size is declared, so the early refusals can only come from the
  // declared size.
  auto sized = [&](int64_t size) {
    io::StringReader in("");
    return f->Put(Context(), in, object::NewStaticObjectInfo("big.bin", Time::Now(), size, true, std::nullopt, nullptr),
                  {});
  };
  EXPECT_EQ(sized(100'000'000'001).error().Message(), "File too big, cant upload");
  EXPECT_EQ(fake_->kit().Count("upload.server"), 0);
  EXPECT_EQ(sized(0).error(), fs::ErrorCantUploadEmptyFiles());
  EXPECT_EQ(fake_->kit().Count("upload.server"), 0);
  // Exactly 10^11 bytes is let through to the service (the stream then ends far too early).
  EXPECT_THAT(sized(100'000'000'000).error().Message(), HasSubstr("couldn't upload file"));
  EXPECT_EQ(fake_->kit().Count("upload.server"), 1);
  // The failed upload stops the sequence before the call that would create the file.
  EXPECT_EQ(fake_->node().Count("end"), 0);
}

TEST_F(FichierFake, UploadIDAndEndChecked) {
  auto f = remote();
  // An upload ID the service should never give is refused before anything is sent to the node.
  for (const char* id : {"abcdefghijk", "", "ab-cd"}) {
    fake_->kit().ClearFaults();
    fake_->kit().AddFault("upload.server", fake_->kit().Count("upload.server") + 1,
                          standin::Fault::Status(200, std::string("{\"url\":\"127.0.0.1:1\",\"id\":\"") + id + "\"}"));
    // The answer is a 200 that differs from a good one in its ID, so the refusal comes from the ID
    // check.
    EXPECT_EQ(put(f, "x.txt", "x").error().Message(), "Invalid UploadID") << id;
  }
  EXPECT_EQ(fake_->node().Count("upload"), 0);
  fake_->kit().ClearFaults();
  // An end that lists no file.
  fake_->node().AddFault("end", 1, standin::Fault::Status(200, "{\"incoming\":0,\"links\":[]}"));
  EXPECT_EQ(put(f, "x.txt", "x").error().Message(), "unexpected amount of files");
  // The upload is sent once, even for an answer that is otherwise retried.
  fake_->node().AddFault("upload", 2, standin::Fault::Status(503, "busy"));
  // The refused IDs sent nothing to the node, so the put of x.txt was upload 1 and this one is
  // upload 2; a resend would make the count below 3.
  EXPECT_THAT(put(f, "y.txt", "y").error().Message(), HasSubstr("couldn't upload file"));
  EXPECT_EQ(fake_->node().Count("upload"), 2);
}

TEST_F(FichierFake, UpdateReplacesOldFileOnlyAfterSuccess) {
  auto f = remote();
  auto o = put(f, "u.txt", "old");
  ASSERT_TRUE(o.ok());
  // The ID is the download URL, which belongs to one uploaded file, so it tells the old version
  // from the new.
  const std::string old_url = std::dynamic_pointer_cast<fs::IDer>(*o)->ID();
  io::StringReader in("newer");
  ASSERT_FALSE((*o)->Update(Context(), in,
                            object::NewStaticObjectInfo("u.txt", Time::Now(), 5, true, std::nullopt, nullptr), {}));
  const std::string new_url = std::dynamic_pointer_cast<fs::IDer>(*o)->ID();
  EXPECT_NE(new_url, old_url);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(*files()[0].content, "newer");
  EXPECT_EQ(read(*o), "newer");

  // An upload cut midway keeps the old file, and the object still describes it.
  fake_->node().AddFault("upload", fake_->node().Count("upload") + 1, standin::Fault::Drop());
  io::StringReader cut("lost content");
  EXPECT_TRUE((*o)->Update(Context(), cut,
                           object::NewStaticObjectInfo("u.txt", Time::Now(), 12, true, std::nullopt, nullptr), {}));
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(*files()[0].content, "newer");
  EXPECT_EQ(std::dynamic_pointer_cast<fs::IDer>(*o)->ID(), new_url);

  // Unknown size.
  io::StringReader unknown("?");
  EXPECT_EQ((*o)->Update(Context(), unknown,
                         object::NewStaticObjectInfo("u.txt", Time::Now(), -1, true, std::nullopt, nullptr), {})
                .Message(),
            "refusing to update with unknown size");

  // The old version that cannot be removed: both files stay, the object keeps the old one.
  fake_->kit().AddFault("files.rm", fake_->kit().Count("files.rm") + 1, standin::Fault::Status(400, "{}"));
  io::StringReader again("third");
  Error err = (*o)->Update(Context(), again,
                           object::NewStaticObjectInfo("u.txt", Time::Now(), 5, true, std::nullopt, nullptr), {});
  // Status 400 isn't retried, so a single fault is enough to make the removal fail.
  EXPECT_THAT(err.Message(), HasSubstr("failed to remove old version"));
  // The file from before and the new "third" make two; anything left by the cut or refused updates
  // would show up here as well.
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<fs::IDer>(*o)->ID(), new_url);
}

TEST_F(FichierFake, DirectoriesAndDates) {
  auto f = remote();
  ASSERT_FALSE(f->Mkdir(Context(), "a/b"));
  ASSERT_TRUE(put(f, "a/b/f.txt", "f").ok());
  EXPECT_EQ(f->Rmdir(Context(), "a/b").Message(), "Can't remove non-empty dir");
  EXPECT_EQ(f->Rmdir(Context(), "nope"), fs::ErrorDirNotFound());
  auto o = f->NewObject(Context(), "a/b/f.txt");
  ASSERT_TRUE(o.ok());
  // The service's date, in UTC, to the second.
  const Time t = (*o)->ModTime(Context());
  // The date has no fraction of a second, so it can't match the clock exactly. Five minutes leaves
  // room for that and still shows a time read in a zone an hour off.
  EXPECT_LT(std::abs(Time::Now().Sub(t).count()), std::chrono::nanoseconds(std::chrono::minutes(5)).count());
  // The folder was refused above because of this file; once it is gone the same call has to
  // succeed.
  ASSERT_FALSE((*o)->Remove(Context()));
  ASSERT_FALSE(f->Rmdir(Context(), "a/b"));
  auto l = f->List(Context(), "a");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
  EXPECT_EQ(f->Precision(), fs::ModTimeNotSupported);
  EXPECT_TRUE(f->Features()->DuplicateFiles);
  EXPECT_TRUE(f->Features()->PutUnchecked);
}

}  // namespace
}  // namespace zorvex::backend::fichier
