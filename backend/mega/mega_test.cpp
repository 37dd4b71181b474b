/*
 * Tests the mega backend through its Fs interface, mostly against a fake of the service that runs
 * in the test process. A test takes a remote from the fixture, acts through it, then checks what
 * the remote returns, how many requests the fake counted and what its node tree and trash hold.
 * The login table, client factory, backend settings, log hook and program configuration are shared
 * by the whole process, so a test that changes one has to put it back. Request counts run on
 * through a test, and later numbers build on earlier steps.
 */
#include "backend/mega/mega.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "backend/mega/api/session.h"
#include "backend/mega/mega_internal.h"
#include "backend/mega/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "lib/io/io.h"
#include "lib/testutil/peer.h"

namespace zorvex::backend::mega {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using megastandin::FakeMega;

constexpr const char* kUser = "user@example.com";
constexpr const char* kPass = "correct horse";
constexpr int64_t kKiB = 1024;

// Deterministic filler of n bytes from a 32-bit xorshift, so that content read from a wrong offset
// or a wrong chunk does not compare equal as a run of one byte would. The same seed gives the same
// bytes, and a shorter pattern is a prefix of a longer one; tests that must tell two versions
// apart pass different seeds.
std::string pattern(int64_t n, int seed = 1) {
  std::string s(static_cast<size_t>(n), '\0');
  // The state must not be zero, as xorshift would then give zeros for ever; the small seeds used
  // here keep it far from that (seed 1 starts at 2463534243).
  uint32_t x = 2463534242u + seed;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Gives each test a fresh fake service with one account and routes new client sessions to it.
// Remotes made by one test share the login table, and so one session per user and password, until
// the test calls ForgetLogins.
class MegaFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sessions are kept for the life of the process, so one left from elsewhere would be reused
    // here and the fake would never see a login.
    internal::ForgetLogins();
    // 1 ms between calls in place of the default 10 ms, which keeps tests of many requests short.
    internal::SetSettings({.min_sleep = std::chrono::milliseconds(1)});
    fake_ = std::make_unique<FakeMega>();
    fake_->AddAccount(kUser, kPass);
    // Counts below are exact only without the service's own "Try again" answers.
    fake_->SetTryAgainEvery(0);
    // The lambda holds a plain pointer, so the factory must be replaced before fake_ is destroyed;
    // TearDown does that, as the members outlive it.
    old_ = internal::SetClientFactory([f = fake_.get()] { return f->NewClient(); });
  }
  void TearDown() override {
    internal::SetClientFactory(old_);
    // Drops the table's sessions of this fake while the fake still exists, so that a later test
    // cannot pick one up.
    internal::ForgetLogins();
    internal::SetSettings({});
  }

  // Builds the configuration as it would be stored, with the password obscured, and returns the
  // whole result so that tests can check errors. Entries of extra replace the defaults of the same
  // key, for example "pass" for a wrong password, or add options such as "hard_delete".
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "mega"}, {"user", kUser}, {"pass", obscure::MustObscure(kPass)}};
    for (auto& [k, v] : extra) m[k] = v;
    return NewFs(Context(), "mg", root, std::make_shared<configmap::Simple>(m));
  }
  // For tests that expect NewFs to succeed: an error is reported as a test failure here. Use make
  // where the error itself, ErrorIsFile included, is the thing under test.
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // Uploads content under a name relative to the remote's root, declaring its exact size, since
  // the backend refuses an unknown one. The Result is returned unchecked because several tests
  // expect the upload to fail.
  static Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    return f->Put(Context(), in,
                  object::NewStaticObjectInfo(remote, Time::Unix(1600000000), static_cast<int64_t>(content.size()),
                                              true, std::nullopt, nullptr),
                  {});
  }
  // Counts the direct children of the trash, so a folder deleted with its content counts as one.
  size_t trashed() { return fake_->store(kUser).Children(fake_->TrashID(kUser))->size(); }
  // The account's node tree as the fake holds it, to set up or check nodes without going through
  // the remote under test.
  standin::Store& store() { return fake_->store(kUser); }

  std::unique_ptr<FakeMega> fake_;
  internal::ClientFactory old_;
};

// Captures the log at DEBUG.
class LogCapture {
 public:
  // Raises the level before hooking the output, because lines below the level would not be
  // expected to reach the hook. The hook refers to this object, so the capture must stay in scope
  // for as long as its log lines are wanted.
  LogCapture() {
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    old_ = fs::SetLogPrint([this](fs::LogLevel, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      log_.append(text).push_back('\n');
    });
  }
  // The old printer goes back first: the installed one writes to log_ under mu_, which are gone
  // after this destructor.
  ~LogCapture() {
    fs::SetLogPrint(old_);
    fs::EditConfig()->LogLevel = fs::LogLevelNotice;
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }

 private:
  fs::LogPrintFunc old_;
  // Guards log_, as lines may be logged from other threads while a test reads the text.
  std::mutex mu_;
  std::string log_;
};

// Pins the options as a user sees them. The table is compared by position, so an option added or
// reordered in the backend needs the same change here.
TEST(MegaRegistration, OptionTable) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(Register(), info);
  EXPECT_EQ(info->Name, "mega");
  EXPECT_EQ(info->Description, "Mega");
  EXPECT_EQ(info->Prefix, "mega");
  EXPECT_FALSE(info->Config);
  struct Want {
    std::string name, help, type;
    bool required, password, advanced;
  } want[] = {
      {"user", "User name", "string", true, false, false},
      {"pass", "Password.", "string", true, true, false},
      {"debug", "Output more debug from Mega.", "bool", false, false, true},
      {"hard_delete", "Delete files permanently rather than putting them into the trash.", "bool", false, false, true},
  };
  // Stops the test on a different count, as the loop below indexes both tables by the same i.
  ASSERT_EQ(info->Options.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const fs::Option& o = info->Options[i];
    EXPECT_EQ(o.Name, want[i].name);
    // Only the first line of the help is compared; longer explanations after it may change freely.
    EXPECT_EQ(o.Help.substr(0, o.Help.find('\n')), want[i].help) << o.Name;
    EXPECT_EQ(o.Type(), want[i].type) << o.Name;
    // An option's String() shows its default here: "false" for the two booleans, empty for the
    // strings.
    EXPECT_EQ(o.String(), want[i].type == "bool" ? "false" : "") << o.Name;
    EXPECT_EQ(o.Required, want[i].required) << o.Name;
    EXPECT_EQ(o.IsPassword, want[i].password) << o.Name;
    EXPECT_EQ(o.Advanced, want[i].advanced) << o.Name;
    EXPECT_EQ(o.Hide, 0) << o.Name;
  }
}

// Follows one running login count: 1 after two remotes of the same pair, 3 after two attempts with
// a wrong password, and still 3 after configurations that fail before a session is needed.
TEST_F(MegaFake, LoginTable) {
  // Two remotes of one user and password share one session.
  fs::FsPtr a = remote("a");
  fs::FsPtr b = remote("b");
  EXPECT_EQ(fake_->Count("login"), 1);
  ASSERT_TRUE(put(a, "f.txt", "one").ok());
  EXPECT_EQ(a->String(), "mega root 'a'");
  // Another password logs in for itself; a wrong one fails and is not kept, so it is tried again.
  for (int i = 0; i < 2; ++i) {
    fs::NewFsResult bad = make("", {{"pass", obscure::MustObscure("wrong")}});
    EXPECT_EQ(bad.fs, nullptr);
    EXPECT_EQ(bad.err.Message(), "couldn't login: Object (typically, node or user) not found");
  }
  EXPECT_EQ(fake_->Count("login"), 3);
  EXPECT_THAT(make("", {{"pass", "not obscured"}}).err.Message(), HasSubstr("couldn't decrypt password: "));
  EXPECT_EQ(fake_->Count("login"), 3);
  // Options that do not parse: the configuration's error as it is, before any login.
  EXPECT_THAT(make("", {{"hard_delete", "maybe"}}).err.Message(), HasSubstr("couldn't parse config item"));
  EXPECT_EQ(fake_->Count("login"), 3);

  // The build's own client, pointed at a port where nothing answers: its first command fails.
  internal::ForgetLogins();
  // An empty factory selects the build's own client in place of the fake; TearDown puts back the
  // factory that was there before the test.
  internal::SetClientFactory({});
  const api::Settings saved = api::GetSettings();
  api::SetSettings({.api = "http://127.0.0.1:" + std::to_string(testutil::FreePort()),
                    .backoff = std::chrono::milliseconds(1),
                    .max_backoff = std::chrono::milliseconds(1)});
  EXPECT_THAT(make("").err.Message(), HasSubstr("couldn't login: us0: "));
  // The API settings are not part of the fixture, so the test restores them itself.
  api::SetSettings(saved);
}

TEST_F(MegaFake, RootsAndLookups) {
  ASSERT_TRUE(fake_->PutFile(kUser, "a/b/in.txt", "in").ok());
  ASSERT_TRUE(fake_->PutFile(kUser, "top.txt", "top").ok());
  // Leading, trailing and doubled slashes must lead to the same folder as the plain path.
  for (const std::string root : {"/a/b/", "a/b", "a//b"}) {
    fs::FsPtr f = remote(root);
    Result<fs::DirEntries> list = f->List(Context(), "");
    ASSERT_TRUE(list.ok()) << root << ": " << list.error().Message();
    EXPECT_THAT(conformance::EntryNames(*list), ElementsAre("o in.txt")) << root;
  }
  // A root naming a file: the parent, with ErrorIsFile.
  for (auto [root, parent] : {std::pair{"top.txt", ""}, std::pair{"a/b/in.txt", "a/b"}}) {
    fs::NewFsResult r = make(root);
    EXPECT_EQ(r.err, fs::ErrorIsFile()) << root;
    ASSERT_NE(r.fs, nullptr);
    EXPECT_EQ(r.fs->Root(), parent);
    // The file's name within its parent is what follows the parent and one slash: "a/b/in.txt"
    // less 3 + 1 characters gives "in.txt", while the empty parent of "top.txt" cuts nothing.
    EXPECT_TRUE(r.fs->NewObject(Context(), std::string(root).substr(std::string(parent).size() + (*parent ? 1 : 0)))
                    .ok());
  }
  // A missing root is made by the first write.
  fs::FsPtr missing = remote("x/y");
  EXPECT_EQ(missing->List(Context(), "").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(missing->NewObject(Context(), "f").error(), fs::ErrorObjectNotFound());
  ASSERT_TRUE(put(missing, "f", "made").ok());
  EXPECT_TRUE(fake_->store(kUser).Children(fake_->RootID(kUser)).ok());

  // Paths through a file, and kinds asked for wrongly.
  fs::FsPtr top = remote();
  // The errors expected from List and NewObject for one path. An empty Error means success, so
  // "top.txt" fails as a directory but opens as an object, and "a" the other way round.
  struct Case {
    std::string path;
    Error list, object;
  } cases[] = {
      {"top.txt/inner", fs::ErrorDirNotFound(), fs::ErrorObjectNotFound()},
      {"top.txt", fs::ErrorIsFile(), Error()},
      {"a", Error(), fs::ErrorNotAFile()},
      {"nothing", fs::ErrorDirNotFound(), fs::ErrorObjectNotFound()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top->List(Context(), c.path).error(), c.list) << c.path;
    EXPECT_EQ(top->NewObject(Context(), c.path).error(), c.object) << c.path;
  }
}

TEST_F(MegaFake, DuplicateFolderNamesTakeTheFirst) {
  Result<std::string> first = fake_->MakeFolder(kUser, fake_->RootID(kUser), "dup");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(fake_->MakeFolder(kUser, fake_->RootID(kUser), "dup").ok());
  ASSERT_TRUE(fake_->store(kUser).PutFile(*first, "in-first", "1").ok());
  fs::FsPtr f = remote();
  Result<fs::DirEntries> top = f->List(Context(), "");
  ASSERT_TRUE(top.ok());
  EXPECT_THAT(conformance::EntryNames(*top), ElementsAre("d dup", "d dup"));
  auto* d = dynamic_cast<fs::Directory*>((*top)[0].get());
  ASSERT_NE(d, nullptr);
  // The listing keeps the client's order, so its first "dup" must be the node made first, the same
  // one that the path "dup" leads to below.
  EXPECT_EQ(d->ID(), *first);
  Result<fs::DirEntries> in = f->List(Context(), "dup");
  ASSERT_TRUE(in.ok());
  EXPECT_THAT(conformance::EntryNames(*in), ElementsAre("o dup/in-first"));
}

TEST_F(MegaFake, MkdirMakesOnlyWhatIsMissing) {
  fs::FsPtr f = remote();
  ASSERT_FALSE(f->Mkdir(Context(), "a"));
  EXPECT_EQ(fake_->Count("create_dir"), 1);
  ASSERT_FALSE(f->Mkdir(Context(), "a/b/c"));
  // "a" exists already, so "a/b/c" adds two requests, for b and c, to the one before.
  EXPECT_EQ(fake_->Count("create_dir"), 3);
  ASSERT_FALSE(f->Mkdir(Context(), "a/b/c"));
  EXPECT_EQ(fake_->Count("create_dir"), 3);
  // A failed creation keeps what was made before it.
  fake_->AddFault("create_dir", 5, megastandin::ErrAccess());
  EXPECT_EQ(f->Mkdir(Context(), "a/x/y").Message(), "Mkdir failed: mkdir create node failed: Access violation");
  EXPECT_TRUE(f->List(Context(), "a/x").ok());
  EXPECT_EQ(f->List(Context(), "a/x/y").error(), fs::ErrorDirNotFound());
}

// A 1 MiB file is chunks of 128, 256, 384 and 256 KiB.
TEST_F(MegaFake, ReadsFetchOnlyTheChunksAsked) {
  const std::string content = pattern(1024 * kKiB);
  fs::FsPtr f = remote();
  ASSERT_TRUE(put(f, "big", content).ok());
  auto obj = f->NewObject(Context(), "big");
  ASSERT_TRUE(obj.ok());
  const std::string handle = dynamic_cast<fs::IDer*>(obj->get())->ID();
  std::vector<int> before = fake_->ChunksServed(handle);
  // Returns the chunks served since its last call and moves the mark on, so each step below sees
  // only its own fetches. Any read of the file not followed by a call would show up in the next
  // step.
  auto served = [&] {
    std::vector<int> all = fake_->ChunksServed(handle);
    std::vector<int> out(all.begin() + before.size(), all.end());
    before = all;
    return out;
  };

  // A seek past chunk 0: chunk 1 alone, from its byte 176,128; one read gives one chunk's bytes.
  auto r = (*obj)->Open(Context(), {std::make_shared<fs::SeekOption>(307200)});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Room for the whole file, so the length of the read below is limited by the chunk and not by
  // the buffer.
  std::string buf(1024 * kKiB, '\0');
  io::IoResult got = (*r)->Read(std::as_writable_bytes(std::span(buf.data(), buf.size())));
  ASSERT_FALSE(got.err);
  // Chunk 1 covers bytes 131072 to 393215. Offset 307200 is byte 176128 within it, which leaves
  // 262144 - 176128 = 86016 bytes for the first read.
  EXPECT_EQ(got.n, 262144u - 176128u);
  EXPECT_EQ(buf.substr(0, got.n), content.substr(307200, got.n));
  EXPECT_THAT(served(), ElementsAre(1));
  EXPECT_FALSE((*r)->Close());

  // Bytes 10 to 19: chunk 0 only.
  EXPECT_EQ(conformance::ReadObject(Context(), *obj, {std::make_shared<fs::RangeOption>(10, 19)}),
            content.substr(10, 10));
  EXPECT_THAT(served(), ElementsAre(0));
  // A start at the end reads nothing and fetches nothing.
  EXPECT_EQ(conformance::ReadObject(Context(), *obj, {std::make_shared<fs::SeekOption>(content.size())}), "");
  EXPECT_THAT(served(), IsEmpty());
  // The whole file, in order.
  EXPECT_EQ(conformance::ReadObject(Context(), *obj), content);
  EXPECT_THAT(served(), ElementsAre(0, 1, 2, 3));
  // Written out by the stream itself (as io::Copy does), from an offset.
  r = (*obj)->Open(Context(), {std::make_shared<fs::SeekOption>(307200)});
  ASSERT_TRUE(r.ok());
  // Without this io::Copy could fall back to plain reads and the test would pass without touching
  // the stream's own writing path.
  ASSERT_NE(io::AsWriterTo(**r), nullptr);
  io::StringWriter sink;
  ASSERT_TRUE(io::Copy(sink, **r).ok());
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(sink.str(), content.substr(307200));
  EXPECT_THAT(served(), ElementsAre(1, 2, 3));
}

TEST_F(MegaFake, CloseChecksIntegrityAfterAFullRead) {
  const std::string content = pattern(600 * kKiB);
  Result<std::string> handle = fake_->PutFile(kUser, "f", content);
  ASSERT_TRUE(handle.ok());
  // 600 KiB is chunks of 128, 256 and 216 KiB; the middle one is damaged, so a read of the whole
  // file passes over it while the 100 bytes read further down come from chunk 0.
  ASSERT_FALSE(fake_->CorruptChunk(kUser, *handle, 1));
  fs::FsPtr f = remote();
  auto obj = f->NewObject(Context(), "f");
  ASSERT_TRUE(obj.ok());
  // ReadObject returns a failure as text in angle brackets, so one comparison covers both the
  // error and the fact that it surfaced.
  EXPECT_EQ(conformance::ReadObject(Context(), *obj), "<failed to finish download: MAC verification failed>");

  // A partial read closes without the check; a closed stream reads no more and closes again.
  auto r = (*obj)->Open(Context(), {});
  ASSERT_TRUE(r.ok());
  std::string buf(100, '\0');
  ASSERT_FALSE((*r)->Read(std::as_writable_bytes(std::span(buf.data(), buf.size()))).err);
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ((*r)->Read(std::as_writable_bytes(std::span(buf.data(), buf.size()))).err.Message(),
            "read on closed file");
  EXPECT_FALSE((*r)->Close());
  // The count covers both streams of this test, including the one that was closed twice.
  EXPECT_EQ(fake_->Count("download_finish"), 2);
}

// Goes through the replacing of a file step by step: the new version is sent beside the old one
// and the old one is deleted last, so a failure at any point tested here leaves at least one
// complete version.
TEST_F(MegaFake, UploadsReplaceOnlyAfterTheFinish) {
  fs::FsPtr f = remote("r");
  // Unknown size: refused before anything is made, the missing root included.
  io::StringReader in("data");
  // A size of -1 stands for unknown.
  auto stream = f->Put(Context(), in, object::NewStaticObjectInfo("s", Time::Unix(1), -1, true, std::nullopt, nullptr),
                       {});
  EXPECT_EQ(stream.error().Message(), "mega backend can't upload a file of unknown length");
  EXPECT_EQ(fake_->Count("create_dir") + fake_->Count("upload"), 0);

  // New folders and file, then a new version: the old one goes to the trash.
  const std::string v1 = pattern(700 * kKiB, 1), v2 = pattern(2500 * kKiB, 2);
  ASSERT_TRUE(put(f, "d/e/file", v1).ok());
  EXPECT_EQ(fake_->Count("upload_chunk"), 3);  // 128, 256 and 316 KiB
  ASSERT_TRUE(put(f, "d/e/file", v2).ok());
  EXPECT_EQ(trashed(), 1u);
  EXPECT_EQ(conformance::ReadObject(Context(), f->NewObject(Context(), "d/e/file").value()), v2);

  // A failure midway leaves the old version alone and no new node.
  fake_->AddFault("upload_chunk", fake_->Count("upload_chunk") + 2, megastandin::ErrArgs());
  auto failed = put(f, "d/e/file", v1);
  EXPECT_EQ(failed.error().Message(), "upload file failed to upload chunk: Invalid argument");
  EXPECT_THAT(conformance::EntryNames(f->List(Context(), "d/e").value()), ElementsAre("o d/e/file"));
  EXPECT_EQ(conformance::ReadObject(Context(), f->NewObject(Context(), "d/e/file").value()), v2);

  // The old version cannot be removed: both stay, and it is said.
  fake_->AddFault("delete", fake_->Count("delete") + 1, megastandin::ErrAccess());
  EXPECT_EQ(put(f, "d/e/file", v1).error().Message(), "upload failed to remove old version: Access violation");
  // The new version was finished before the deletion failed, so two nodes of one name remain
  // although Put returned an error.
  EXPECT_THAT(conformance::EntryNames(f->List(Context(), "d/e").value()), ElementsAre("o d/e/file", "o d/e/file"));

  // A path through a file: the service refuses the folder or the upload under it; nothing is made.
  const int folders = fake_->Count("create_dir");
  const size_t items = store().Count();
  // The first path asks for an upload straight under the file, the second for a folder under it.
  // Only the second sends a create_dir, which is counted even though it is refused.
  for (const std::string path : {"d/e/file/inner", "d/e/file/sub/inner"}) {
    EXPECT_FALSE(put(f, path, "x").ok()) << path;
  }
  EXPECT_EQ(fake_->Count("create_dir"), folders + 1);  // the refused one
  EXPECT_EQ(store().Count(), items);

  // With hard_delete an old version is gone for good.
  fs::FsPtr hard = remote("h", {{"hard_delete", "true"}});
  ASSERT_TRUE(put(hard, "x", "1").ok());
  ASSERT_TRUE(put(hard, "x", "2").ok());
  // Still the one version trashed by the second upload above, so the replacing under hard_delete
  // added none.
  EXPECT_EQ(trashed(), 1u);
}

TEST_F(MegaFake, RemovalsTrashAndCleanUp) {
  fs::FsPtr f = remote("r");
  ASSERT_TRUE(put(f, "full/file", "x").ok());
  ASSERT_TRUE(put(f, "file", "x").ok());
  ASSERT_FALSE(f->Mkdir(Context(), "empty"));
  EXPECT_EQ(f->Rmdir(Context(), "full"), fs::ErrorDirectoryNotEmpty());
  EXPECT_EQ(f->Rmdir(Context(), "missing"), fs::ErrorDirNotFound());
  EXPECT_EQ(f->Rmdir(Context(), "file"), fs::ErrorIsFile());
  ASSERT_FALSE(f->Rmdir(Context(), "empty"));
  ASSERT_FALSE(f->NewObject(Context(), "file").value()->Remove(Context()));
  // The folder "empty" and the object "file"; the refused Rmdir calls added nothing.
  EXPECT_EQ(trashed(), 2u);

  // Purge takes the root folder itself; the next write makes it again.
  ASSERT_FALSE(f->Features()->Purge(Context()));
  EXPECT_EQ(f->List(Context(), "").error(), fs::ErrorDirNotFound());
  // The purged root goes in as a single node with "full/file" still inside it.
  EXPECT_EQ(trashed(), 3u);
  ASSERT_TRUE(put(f, "again", "x").ok());
  EXPECT_THAT(conformance::EntryNames(f->List(Context(), "").value()), ElementsAre("o again"));

  // CleanUp goes on past a failed deletion and returns it.
  fake_->AddFault("delete", fake_->Count("delete") + 2, megastandin::ErrAccess());
  EXPECT_EQ(f->Features()->CleanUp(Context()).Message(), "Access violation");
  EXPECT_EQ(trashed(), 1u);
  ASSERT_FALSE(f->Features()->CleanUp(Context()));
  EXPECT_EQ(trashed(), 0u);

  // With hard_delete nothing reaches the trash.
  fs::FsPtr hard = remote("h", {{"hard_delete", "true"}});
  ASSERT_FALSE(hard->Mkdir(Context(), "gone"));
  ASSERT_FALSE(hard->Rmdir(Context(), "gone"));
  EXPECT_EQ(trashed(), 0u);
}

// A remote at the top of the drive never removes the drive's root node, with or without content.
TEST_F(MegaFake, TheTopOfTheDriveIsNeverRemoved) {
  fs::FsPtr top = remote("");
  ASSERT_TRUE(put(top, "kept", "x").ok());
  const size_t trashed_before = trashed();
  EXPECT_EQ(top->Rmdir(Context(), "").Message(), "can't purge root directory");
  EXPECT_EQ(top->Features()->Purge(Context()).Message(), "can't purge root directory");
  fs::FsPtr slash = remote("/");
  EXPECT_EQ(slash->Features()->Purge(Context()).Message(), "can't purge root directory");
  // An empty drive too.
  ASSERT_FALSE(top->NewObject(Context(), "kept").value()->Remove(Context()));
  EXPECT_EQ(top->Rmdir(Context(), "").Message(), "can't purge root directory");
  EXPECT_EQ(trashed(), trashed_before + 1);
  ASSERT_TRUE(put(top, "again", "x").ok());
  EXPECT_THAT(conformance::EntryNames(top->List(Context(), "").value()), ElementsAre("o again"));
}

// A change of folder costs one move request and a change of name one rename; a request for the
// part that stays the same would show in the counts.
TEST_F(MegaFake, MovesSendOnlyWhatChanges) {
  fs::FsPtr f = remote();
  struct Case {
    std::string to;
    int moves, renames;
  } cases[] = {{"a/renamed", 0, 1}, {"b/renamed", 1, 0}, {"c/again", 1, 1}};
  // The cases form a chain, each starting where the last one ended: a/file, a/renamed, b/renamed,
  // c/again.
  ASSERT_TRUE(put(f, "a/file", "content").ok());
  std::string from = "a/file";
  for (const Case& c : cases) {
    const int moves = fake_->Count("move"), renames = fake_->Count("rename");
    auto moved = f->Features()->Move(Context(), f->NewObject(Context(), from).value(), c.to);
    ASSERT_TRUE(moved.ok()) << c.to << ": " << moved.error().Message();
    EXPECT_EQ(fake_->Count("move") - moves, c.moves) << c.to;
    EXPECT_EQ(fake_->Count("rename") - renames, c.renames) << c.to;
    EXPECT_EQ(conformance::ReadObject(Context(), *moved), "content");
    EXPECT_EQ(f->NewObject(Context(), from).error(), fs::ErrorObjectNotFound());
    from = c.to;
  }
  // The move comes before the rename.
  std::vector<std::string> lines = fake_->HookLines();
  // Searching from the end finds the latest line of each kind, both from the last case. In reverse
  // order the later line comes first, so rename_at being less than move_at means that the rename
  // followed the move.
  auto move_at = std::find(lines.rbegin(), lines.rend(), "request move");
  auto rename_at = std::find(lines.rbegin(), lines.rend(), "request rename");
  EXPECT_LT(rename_at, move_at);

  // The service refuses a move into a file; the source stays.
  ASSERT_TRUE(put(f, "plain", "p").ok());
  EXPECT_EQ(f->Features()->Move(Context(), f->NewObject(Context(), from).value(), "plain/inside").error().Message(),
            "server side move failed: Access violation");
  EXPECT_EQ(conformance::ReadObject(Context(), f->NewObject(Context(), from).value()), "content");

  // Another account's node cannot move here on the server.
  fake_->AddAccount("other@example.com", "pw");
  fs::FsPtr other = remote("", {{"user", "other@example.com"}, {"pass", obscure::MustObscure("pw")}});
  ASSERT_TRUE(put(other, "o", "o").ok());
  // The two remotes have different sessions, and these errors tell the caller that the server
  // cannot do the move, so it may fall back to copying.
  EXPECT_EQ(f->Features()->Move(Context(), other->NewObject(Context(), "o").value(), "o").error(),
            fs::ErrorCantMove());
  EXPECT_EQ(f->Features()->DirMove(Context(), other, "", "od"), fs::ErrorCantDirMove());
}

// A remote's own root folder moved away (DirMove of its empty path): that remote forgets it, so it
// lists nothing until something is written again.
TEST_F(MegaFake, DirMoveOfTheRoot) {
  fs::FsPtr src = remote("from/root");
  ASSERT_TRUE(put(src, "sub/file", "x").ok());
  ASSERT_TRUE(src->List(Context(), "").ok());  // the root is known from here on
  fs::FsPtr dst = remote("to");
  ASSERT_FALSE(dst->Features()->DirMove(Context(), src, "", "moved"));
  EXPECT_EQ(src->List(Context(), "").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(conformance::ReadObject(Context(), dst->NewObject(Context(), "moved/sub/file").value()), "x");
  // Onto an existing directory: refused, nothing moves.
  ASSERT_TRUE(put(src, "again", "y").ok());
  EXPECT_EQ(dst->Features()->DirMove(Context(), src, "", "moved"), fs::ErrorDirExists());
  EXPECT_TRUE(src->NewObject(Context(), "again").ok());
}

// Moves the children of the later folders into the first one and then removes the emptied folders.
// Files of the same name are not merged or replaced: the three called "same" end up side by side.
TEST_F(MegaFake, MergeDirs) {
  fs::FsPtr f = remote();
  const std::string root = fake_->RootID(kUser);
  std::vector<fs::DirectoryPtr> dirs;
  for (const std::string name : {"A", "B", "C"}) {
    Result<std::string> id = fake_->MakeFolder(kUser, root, "dup");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(store().PutFile(*id, "in" + name, name).ok());
    ASSERT_TRUE(store().PutFile(*id, "same", name).ok());
    dirs.push_back(fs::NewDir("dup", Time())->SetID(*id));
  }
  ASSERT_FALSE(f->Features()->MergeDirs(Context(), dirs));
  Result<fs::DirEntries> top = f->List(Context(), "");
  ASSERT_TRUE(top.ok());
  EXPECT_THAT(conformance::EntryNames(*top), ElementsAre("d dup"));
  std::vector<std::string> names;
  // Read from the store by the first folder's ID, which shows that this folder survived and in
  // which order the children arrived.
  const std::vector<standin::Item> merged = store().Children(dirs[0]->ID()).value();
  for (const standin::Item& it : merged) names.push_back(it.name + "=" + *it.content);
  EXPECT_THAT(names, ElementsAre("inA=A", "same=A", "inB=B", "same=B", "inC=C", "same=C"));
  // The emptied second and third folders.
  EXPECT_EQ(trashed(), 2u);
  // The ID decides the lookup, and the message names the directory by its path, "gone", rather
  // than by the ID "nope".
  EXPECT_EQ(f->Features()->MergeDirs(Context(), {dirs[0], fs::NewDir("gone", Time())->SetID("nope")}).Message(),
            "MergeDirs failed to find node for: gone");
}

TEST_F(MegaFake, PublicLinkAndAbout) {
  fs::FsPtr f = remote("r");
  EXPECT_THAT(f->Features()->PublicLink(Context(), "f").error().Message(),
              HasSubstr("PublicLink failed to find root node: "));
  ASSERT_TRUE(put(f, "f", "12345").ok());
  Result<std::string> link = f->Features()->PublicLink(Context(), "f");
  ASSERT_TRUE(link.ok());
  EXPECT_THAT(*link, HasSubstr("/file/"));
  EXPECT_THAT(*link, HasSubstr("#"));
  EXPECT_EQ(f->Features()->PublicLink(Context(), "nope").error().Message(),
            "PublicLink failed to find path: Object (typically, node or user) not found");

  Result<fs::Usage> u = f->Features()->About(Context());
  ASSERT_TRUE(u.ok());
  // 50 GiB. The cast comes before the shift because 50 << 30 does not fit in a 32-bit int.
  EXPECT_EQ(u->Total, int64_t(50) << 30);
  EXPECT_EQ(u->Used, 5);
  EXPECT_EQ(u->Free, (int64_t(50) << 30) - 5);
  // The number of objects is left unset rather than reported as zero.
  EXPECT_FALSE(u->Objects);
  fake_->AddFault("quota", fake_->Count("quota") + 1, megastandin::ErrAccess());
  EXPECT_EQ(f->Features()->About(Context()).error().Message(), "failed to get Mega Quota: Access violation");
}

TEST_F(MegaFake, ClientRetriesAndThePacerDoesNot) {
  // The service's own "Try again" answers are retried by the client, up to --low-level-retries.
  fake_->SetTryAgainEvery(2);
  fs::FsPtr f = remote("r");
  ASSERT_TRUE(put(f, "a/b/file", pattern(900 * kKiB)).ok());
  EXPECT_EQ(conformance::ReadObject(Context(), f->NewObject(Context(), "a/b/file").value()), pattern(900 * kKiB));

  internal::ForgetLogins();
  // Turned off for the login, which with a single retry could fail under steady "Try again"
  // answers; it is turned on again only once the session exists.
  fake_->SetTryAgainEvery(0);
  const int saved = fs::GetConfig()->LowLevelRetries;
  fs::EditConfig()->LowLevelRetries = 1;
  // The client takes its retry limit when the session is made. That is why the login was forgotten
  // first, and why restoring the configuration on the next line does not change this remote.
  fs::FsPtr once = remote("r");
  fs::EditConfig()->LowLevelRetries = saved;
  fake_->SetTryAgainEvery(1);
  // The folder "r" exists from the upload above, so Mkdir needs a request for "x" alone and the
  // difference counts tries of that one request.
  const int before = fake_->Count("create_dir");
  EXPECT_EQ(once->Mkdir(Context(), "x").Message(), "Mkdir failed: mkdir create node failed: Try again");
  EXPECT_EQ(fake_->Count("create_dir") - before, 2);  // one try and one retry, nothing from the pacer
}

TEST_F(MegaFake, ClientLogLinesAndNoSecrets) {
  for (const bool debug : {false, true}) {
    // A shared session would keep the debug choice of the first round and would not log its start
    // again.
    internal::ForgetLogins();
    // Declared before the remote so that it catches the login and outlives the remote.
    LogCapture log;
    fs::FsPtr f = remote("r", {{"debug", debug ? "true" : "false"}});
    ASSERT_TRUE(put(f, "file", "x").ok());
    ASSERT_TRUE(f->Features()->PublicLink(Context(), "file").ok());
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("mega-client: session started"));
    // Request lines must appear exactly when the debug option is set, although the log level is
    // DEBUG in both rounds.
    EXPECT_EQ(text.find("mega-client: request upload") != std::string::npos, debug) << text;
    EXPECT_EQ(text.find(kPass), std::string::npos) << text;
    EXPECT_EQ(text.find(obscure::MustObscure(kPass)), std::string::npos);
  }
}

// Making the root (Mkdir) and removing it (Rmdir) at once on one remote: neither waits for the
// other for ever.
TEST_F(MegaFake, RmdirRacingMkdirOfTheRoot) {
  fs::FsPtr f = remote("race/root");
  for (int i = 0; i < 50; ++i) {
    // The async policy forces a thread for each call; a deferred one would not run until get and
    // could not race.
    auto mk = std::async(std::launch::async, [&] { return f->Mkdir(Context(), ""); });
    auto rm = std::async(std::launch::async, [&] { return f->Rmdir(Context(), ""); });
    ASSERT_EQ(mk.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
    ASSERT_EQ(rm.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
    EXPECT_FALSE(mk.get());
    Error rmerr = rm.get();
    // Rmdir may win, lose or find no folder at all, as the round before may have left it either
    // way. Nothing is ever put inside, so no other error is acceptable, while Mkdir has to succeed
    // in each order.
    EXPECT_TRUE(!rmerr || rmerr == fs::ErrorDirNotFound()) << rmerr.Message();
  }
}

TEST_F(MegaFake, ObjectsKeepNoHashesOrTimes) {
  fs::FsPtr f = remote();
  EXPECT_EQ(f->Hashes().Count(), 0);
  EXPECT_EQ(f->Precision(), fs::ModTimeNotSupported);
  ASSERT_TRUE(put(f, "d", "x").ok());
  fs::ObjectPtr o = f->NewObject(Context(), "d").value();
  EXPECT_EQ(o->SetModTime(Context(), Time::Unix(5)), fs::ErrorCantSetModTime());
  for (hash::Type t : {hash::MD5, hash::SHA1}) EXPECT_EQ(o->Hash(Context(), t).error(), hash::ErrUnsupported());
  // The time shown has whole seconds only.
  EXPECT_EQ(o->ModTime(Context()).Nanosecond(), 0);
}

}  // namespace
}  // namespace zorvex::backend::mega
