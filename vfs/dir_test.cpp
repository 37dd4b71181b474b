// Directory nodes and the listing cache, over the in-memory remote.
#include "vfs/dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/object/object.h"
#include "vfs/file.h"
#include "vfs/test_helpers.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::NotifyFs;
using testing::TestClock;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// One fixed modification time for what the tests put on the remote, so no result depends on when
// the tests run.
const Time kT1 = Time::Unix(1'600'000'000);

// A VFS over the in-memory remote, driven by a clock that moves when a test advances it. Write and
// direct calls on mem go past the VFS, so a listing already cached does not show them until it is
// stale or invalidated.
struct Fixture {
  explicit Fixture(Options opt = DefaultOpt, memfs::Options mopt = {}) {
    mem = memfs::New(std::move(mopt));
    f = std::make_shared<NotifyFs>(mem);
    v = New(f, &opt);
    // The lambda keeps this, so a Fixture must stay where it was built. Members are destroyed in
    // reverse order, so v goes before the clock it reads.
    v->SetClock([this] { return clock.Now(); });
  }
  // ASSERT_TRUE returns from this helper and not from the calling test, so after a failed write
  // the test is marked failed but runs on.
  void Write(const std::string& path, std::string_view content = "x") {
    ASSERT_TRUE(mem->WriteObject(ctx, path, content, kT1).ok()) << path;
  }
  // Counts single-directory listings; a recursive listing is counted apart, under kListR. Tests
  // take this value before a step and compare the difference after it.
  int64_t Lists() const { return mem->Calls(memfs::Op::kList); }
  // Looks the path up through the VFS, which may list its ancestors but does not list the
  // directory itself. A failed lookup is reported here; a path that names a file gives null
  // without a report.
  DirPtr DirAt(const std::string& path) {
    auto n = v->Stat(ctx, path);
    EXPECT_TRUE(n.ok()) << path << ": " << n.error().Message();
    if (!n.ok() || !(*n)->IsDir()) return nullptr;
    return std::static_pointer_cast<Dir>(*n);
  }
  // Goes through ReadDirAll, so the names come in path order and a stale listing is read again,
  // which adds to Lists().
  std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> out;
    auto nodes = DirAt(path)->ReadDirAll(ctx);
    EXPECT_TRUE(nodes.ok()) << nodes.error().Message();
    if (nodes.ok())
      for (const auto& n : *nodes) out.push_back(n->Name());
    return out;
  }

  Context ctx;
  TestClock clock;
  memfs::MemFsPtr mem;
  std::shared_ptr<NotifyFs> f;
  VFSPtr v;
};

// A handle that only stands for a writer of a file node.
class FakeWriter final : public baseHandle {};

// Checks the edge of the cache time, 5 minutes under the default options. An age of exactly 5m is
// still fresh and causes no listing; one nanosecond more makes it stale, causes one listing and
// logs the age as 5m0.000000001s.
TEST(DirCache, FreshUpToExactlyDirCacheTime) {
  struct Case {
    nanoseconds after;
    bool relisted;
  } cases[] = {
      {nanoseconds(0), false},
      {minutes(5) - nanoseconds(1), false},
      {minutes(5), false},
      {minutes(5) + nanoseconds(1), true},
  };
  for (const Case& c : cases) {
    Fixture fx;
    fx.Write("a.txt");
    ASSERT_TRUE(fx.v->Stat(fx.ctx, "a.txt").ok());
    // Taken after the first lookup, so the listing that filled the cache is not part of the
    // difference.
    const int64_t lists = fx.Lists();
    fx.clock.Advance(c.after);
    LogCapture log;
    ASSERT_TRUE(fx.v->Stat(fx.ctx, "a.txt").ok());
    EXPECT_EQ(fx.Lists() - lists, c.relisted ? 1 : 0) << c.after.count();
    EXPECT_EQ(log.Count("Re-reading directory (5m0.000000001s old)"), c.relisted ? 1 : 0) << c.after.count();
  }
}

TEST(DirCache, ManyLookupsOneListing) {
  Fixture fx;
  for (int i = 0; i < 20; ++i) fx.Write("d/f" + std::to_string(i));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fx.v->Stat(fx.ctx, "d/f" + std::to_string(i)).ok());
  // An absent name is answered from the fresh listing too: ENOENT_() comes back without asking the
  // remote again, which the count of 2 below depends on.
  EXPECT_TRUE(fx.v->Stat(fx.ctx, "d/missing").error() == ENOENT_());
  EXPECT_EQ(fx.Lists(), 2);  // the root and d, once each
}

// Separates the two kinds of listing failure: "directory not found" becomes a successful empty
// listing, while another error reaches the caller and leaves the known nodes in place.
TEST(DirCache, ListingErrors) {
  Fixture fx;
  fx.Write("d/a");
  // A directory the remote does not know reads as empty.
  fx.mem->InjectError(memfs::Op::kList, fs::ErrorDirNotFound(), 1);
  auto root = fx.v->Root()->ReadDirAll(fx.ctx);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_TRUE(root->empty());

  // Another error is returned, and what was cached stays as it was.
  fx.v->Root()->ForgetAll();
  ASSERT_THAT(fx.Names(""), ElementsAre("d"));
  const uint64_t inode = fx.v->Root()->cachedNode("d")->Inode();
  // An Error tests true when it holds a failure, so ASSERT_FALSE around a call means that the call
  // succeeded.
  ASSERT_FALSE(fx.v->Root()->readDir(fx.ctx)) << "refresh";
  const Error boom = Errorf("listing failed");
  fx.mem->InjectError(memfs::Op::kList, boom, 1);
  EXPECT_EQ(fx.v->Root()->readDir(fx.ctx), boom);
  ASSERT_NE(fx.v->Root()->cachedNode("d"), nullptr);
  // The same inode number shows that the failed listing left the old node in place and did not
  // build a new one.
  EXPECT_EQ(fx.v->Root()->cachedNode("d")->Inode(), inode);
  LogCapture log;
  fx.mem->InjectError(memfs::Op::kList, boom, 1);
  // The listing was invalidated for the forced re-read and that read failed, so it is still stale.
  // This lookup therefore lists again and meets the second injected error, although the node for d
  // is still cached.
  EXPECT_EQ(fx.v->Stat(fx.ctx, "d").error(), boom);
  EXPECT_EQ(log.Count("Dir.Stat error: listing failed"), 1);
}

// A remote whose listings the test sets.
class ScriptedFs final : public fs::Fs {
 public:
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return {}; }
  std::string Name() const override { return "scripted"; }
  std::chrono::nanoseconds Precision() const override { return nanoseconds(1); }
  std::string Root() const override { return ""; }
  std::string String() const override { return "scripted:"; }
  // A directory that was never Set answers ErrorDirNotFound(), which a Dir reads as empty. The
  // lock allows a listing on one thread while the test calls Set on another.
  Result<fs::DirEntries> List(const Context&, const std::string& dir) override {
    std::lock_guard l(mu_);
    auto it = listings.find(dir);
    if (it == listings.end()) return fs::ErrorDirNotFound();
    return it->second;
  }
  // Reports success without touching the listings, as Rmdir does; what this remote shows changes
  // through Set alone.
  Error Mkdir(const Context&, const std::string&) override { return Error(); }
  Result<fs::ObjectPtr> NewObject(const Context&, const std::string&) override { return fs::ErrorObjectNotFound(); }
  Result<fs::ObjectPtr> Put(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return fs::ErrorNotImplemented();
  }
  Error Rmdir(const Context&, const std::string&) override { return Error(); }

  // Replaces the whole listing of dir. A VFS that has cached the old one sees the change at its
  // next listing, so the tests call readDir after it.
  void Set(const std::string& dir, fs::DirEntries entries) {
    std::lock_guard l(mu_);
    listings[dir] = std::move(entries);
  }

 private:
  fs::Features features_;
  std::mutex mu_;
  std::map<std::string, fs::DirEntries> listings;
};

// The content gives the object its size: "abc" shows as 3 bytes, and the default as 0.
fs::ObjectPtr Obj(const std::string& remote, std::string_view content = "") {
  return object::NewMemoryObject(remote, kT1, content);
}

// Covers how a listing is merged into existing nodes. Entries named "." and ".." are skipped, a
// node whose entry keeps its kind keeps its inode number, and one whose kind changed is replaced.
TEST(DirCache, DotNamesNeverBecomeNodesAndKindsFollowTheRemote) {
  auto f = std::make_shared<ScriptedFs>();
  f->Set("", {Obj("."), fs::NewDir("..", kT1), Obj("x", "abc"), fs::NewDir("sub", kT1)});
  auto v = New(f);
  Context ctx;
  auto nodes = v->Root()->ReadDirAll(ctx);
  ASSERT_TRUE(nodes.ok());
  // Four entries were listed and two remain; they are in path order, so sub comes before x
  // although the remote gave x first.
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0]->Name(), "sub");
  EXPECT_TRUE((*nodes)[0]->IsDir());
  EXPECT_EQ((*nodes)[1]->Name(), "x");
  EXPECT_EQ((*nodes)[1]->Size(), 3);
  const uint64_t x_inode = (*nodes)[1]->Inode();
  const uint64_t sub_inode = (*nodes)[0]->Inode();

  // A changed size keeps the node; a directory replaced by a file (and the reverse) changes kind.
  f->Set("", {Obj("x", "abcdef"), Obj("sub")});
  ASSERT_FALSE(v->Root()->readDir(ctx));
  auto x = v->Stat(ctx, "x");
  ASSERT_TRUE(x.ok());
  // x went from 3 to 6 bytes but is still a file, so the node is the same and just its object is
  // new.
  EXPECT_EQ((*x)->Inode(), x_inode);
  EXPECT_EQ((*x)->Size(), 6);
  auto sub = v->Stat(ctx, "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE((*sub)->IsFile());
  // sub was a directory and is now a file. A Dir cannot turn into a File, so a new node with a new
  // inode number takes the name.
  EXPECT_NE((*sub)->Inode(), sub_inode);
  f->Set("", {fs::NewDir("x", kT1), Obj("sub")});
  ASSERT_FALSE(v->Root()->readDir(ctx));
  EXPECT_TRUE((*v->Stat(ctx, "x"))->IsDir());
}

TEST(DirCache, UnknownEntryKindFailsAndRemovesNothing) {
  // An entry that is neither an object nor a directory, so the merge has no node type for it.
  class Odd final : public fs::DirEntry {
   public:
    Time ModTime(const Context&) override { return kT1; }
    std::string Remote() const override { return "odd"; }
    int64_t Size() const override { return 0; }
    std::string String() const override { return "odd"; }
  };
  auto f = std::make_shared<ScriptedFs>();
  f->Set("", {Obj("keep")});
  auto v = New(f);
  Context ctx;
  ASSERT_TRUE(v->Stat(ctx, "keep").ok());
  f->Set("", {std::make_shared<Odd>()});
  Error err = v->Root()->readDir(ctx);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("unknown"));
  // The new listing does not hold "keep", yet its node is still there: a merge that fails must not
  // have dropped nodes on the way, or a bad entry would empty the directory.
  EXPECT_NE(v->Root()->cachedNode("keep"), nullptr);
}

// Follows one node from creation to the end of its upload. Being written is what protects a node
// the remote does not list, and that protection lasts from addWriter until finishWriterClose, not
// just until delWriter.
TEST(DirCache, FileBeingWrittenSurvivesARelisting) {
  Fixture fx;
  fx.Write("d/old.txt");
  DirPtr d = fx.DirAt("d");
  // Create gives a node that the directory does not know yet; addObject below enters it. The
  // writer is registered first, so the node is already protected when it becomes part of the
  // listing.
  auto created = d->Create("new.txt", O_WRONLY | O_CREATE);
  ASSERT_TRUE(created.ok());
  FilePtr file = *created;
  FakeWriter writer;
  file->addWriter(&writer);
  d->addObject(file);  // what a writing handle does once it has written

  // The remote does not list the file yet: the node stays, so lookups and a second open find it.
  ASSERT_FALSE(d->readDir(fx.ctx));
  EXPECT_THAT(fx.Names("d"), ElementsAre("new.txt", "old.txt"));
  auto again = fx.v->Stat(fx.ctx, "d/new.txt");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Inode(), file->Inode());
  // O_EXCL fails although the remote has no such object, because the cached node alone makes the
  // name exist.
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/new.txt", O_WRONLY | O_CREATE | O_EXCL, 0644).error(), EEXIST_());

  // While the writer closes (the upload running) the node stays too.
  file->delWriter(&writer, true);
  ASSERT_FALSE(d->readDir(fx.ctx));
  EXPECT_NE(d->cachedNode("new.txt"), nullptr);

  // A node that is not being written and that the remote does not list is gone.
  file->finishWriterClose();
  ASSERT_FALSE(d->readDir(fx.ctx));
  EXPECT_THAT(fx.Names("d"), ElementsAre("old.txt"));

  // A file with an object that vanished from the remote while it is written stays as well.
  auto old = fx.v->Stat(fx.ctx, "d/old.txt");
  ASSERT_TRUE(old.ok());
  auto& old_file = static_cast<File&>(**old);
  old_file.addWriter(&writer);
  // Removes the object directly on the remote, so the VFS learns of it from the next listing and
  // not through the node.
  ASSERT_FALSE((*fx.mem->NewObject(fx.ctx, "d/old.txt"))->Remove(fx.ctx));
  ASSERT_FALSE(d->readDir(fx.ctx));
  EXPECT_THAT(fx.Names("d"), ElementsAre("old.txt"));
  old_file.delWriter(&writer, false);
  old_file.finishWriterClose();
  ASSERT_FALSE(d->readDir(fx.ctx));
  EXPECT_TRUE(fx.Names("d").empty());
}

// Invalidating a/b as an object marks just the listing of its parent a as stale; as a directory it
// also drops what is cached below a/b. The root listing stays fresh in both cases.
TEST(DirCache, ForgetPathPerEntryType) {
  struct Case {
    fs::EntryType type;
    bool subtree_dropped;
  } cases[] = {{fs::EntryObject, false}, {fs::EntryDirectory, true}};
  for (const Case& c : cases) {
    Fixture fx;
    fx.Write("a/b/c.txt");
    fx.Write("top.txt");
    ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/b/c.txt").ok());
    DirPtr root = fx.v->Root();
    DirPtr a = fx.DirAt("a");
    // Holding a and b lets the test ask these very nodes for their freshness, without a lookup
    // that could list them again.
    DirPtr b = fx.DirAt("a/b");
    LogCapture log;
    root->ForgetPath("a/b", c.type);
    EXPECT_TRUE(root->fresh()) << c.type;
    EXPECT_FALSE(a->fresh()) << c.type;
    EXPECT_EQ(log.Count("invalidating directory cache"), 1) << c.type;
    // The node of b itself stays in a stale listing, so the next merge can find it and keep its
    // inode number.
    EXPECT_NE(root->cachedNode("a/b"), nullptr) << c.type;
    EXPECT_EQ(b->fresh(), !c.subtree_dropped) << c.type;
    EXPECT_EQ(root->cachedNode("a/b/c.txt") == nullptr, c.subtree_dropped) << c.type;
    // The next lookup lists again what was invalidated, and only that.
    const int64_t lists = fx.Lists();
    ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/b/c.txt").ok());
    // For an object just a is listed, and b is kept with its fresh listing. For a directory both a
    // and a/b are listed, which makes 2.
    EXPECT_EQ(fx.Lists() - lists, c.subtree_dropped ? 2 : 1) << c.type;
  }
}

TEST(DirCache, ForgetAllOfTheRootDropsEverything) {
  Fixture fx;
  fx.Write("a/b/c.txt");
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/b/c.txt").ok());
  fx.v->FlushDirCache();
  EXPECT_EQ(fx.v->Root()->cachedNode("a"), nullptr);
  EXPECT_FALSE(fx.v->Root()->fresh());
  // cachedNode never lists.
  EXPECT_EQ(fx.v->Root()->cachedNode("a/b"), nullptr);
  const int64_t lists = fx.Lists();
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/b/c.txt").ok());
  // One listing each for the root, a and a/b, since nothing was left to start from.
  EXPECT_EQ(fx.Lists() - lists, 3);
}

// Making a directory that exists succeeds with the node already in the tree, while a file of that
// name gives EEXIST_(). A new directory can be used as a parent at once.
TEST(DirOps, Mkdir) {
  Fixture fx;
  fx.Write("file");
  fx.Write("d/x");
  DirPtr root = fx.v->Root();
  DirPtr d = fx.DirAt("d");
  auto same = root->Mkdir(fx.ctx, "d");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), d.get());
  EXPECT_EQ(root->Mkdir(fx.ctx, "file").error(), EEXIST_());
  auto made = root->Mkdir(fx.ctx, "new");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ((*made)->Path(), "new");
  EXPECT_EQ((*made)->Name(), "new");
  EXPECT_EQ((*made)->Mode(), 0777u | ModeDir);
  // d was never made by a call; the remote has it because d/x was written.
  EXPECT_THAT(fx.mem->Dirs(), ElementsAre("d", "new"));
  auto nested = (*made)->Mkdir(fx.ctx, "deeper");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ((*nested)->Path(), "new/deeper");
  EXPECT_EQ((*nested)->String(), "new/deeper/");
  EXPECT_EQ(root->String(), "/");
  EXPECT_EQ(root->Name(), "/");
}

// The leaf check applies to the name about to be created, so a "." or ".." leaf gives EINVAL_().
// Earlier elements are looked up as children, and no node has such a name, so d/../.. fails with
// ENOENT_() at its inner "..".
TEST(DirOps, LeafNamesThatWouldLeaveTheTreeAreRefused) {
  Fixture fx;
  fx.Write("d/x");
  DirPtr d = fx.DirAt("d");
  for (std::string bad : {".", "..", "", "a/b"}) {
    EXPECT_EQ(d->Mkdir(fx.ctx, bad).error(), EINVAL_()) << bad;
    EXPECT_EQ(d->Create(bad, O_CREATE).error(), EINVAL_()) << bad;
    EXPECT_EQ(d->Rename(fx.ctx, "x", bad, d), EINVAL_()) << bad;
  }
  // A "." or ".." leaf is refused; one inside the path is never found.
  struct Case {
    std::string path;
    Error err;
  } cases[] = {{"d/..", EINVAL_()}, {"d/.", EINVAL_()}, {"..", EINVAL_()}, {"d/../..", ENOENT_()}};
  for (const Case& c : cases) {
    EXPECT_EQ(fx.v->OpenFile(fx.ctx, c.path, O_WRONLY | O_CREATE, 0644).error(), c.err) << c.path;
    EXPECT_EQ(fx.v->Rename(fx.ctx, "d/x", c.path), c.err) << c.path;
    // Here the path is the source, whose leaf is looked up and not created, so even "d/.." is
    // simply absent.
    EXPECT_EQ(fx.v->Rename(fx.ctx, c.path, "d/y"), ENOENT_()) << c.path;
  }
  // No remote call was counted, so the names were refused before the remote was asked to do
  // anything.
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kMkdir), 0);
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kMove), 0);
  ASSERT_EQ(fx.mem->Files().size(), 1u);
  EXPECT_EQ(fx.mem->Files()[0].path, "d/x");
}

// Names with a byte below 0x20, or 0x7F, are refused on each way of making a name: Mkdir, Create,
// an opening for writing, and the new name of a rename.
TEST(DirOps, NamesWithControlCharactersAreRefusedAndStoreNothing) {
  Fixture fx;
  fx.Write("d/x");
  DirPtr d = fx.DirAt("d");
  for (std::string bad : {"new\nline.txt", "tab\there", "bell\x07", "del\x7f"}) {
    // A new capture for each name, so the count of 4 below stands for one message from each of the
    // four calls.
    LogCapture logs;
    EXPECT_EQ(d->Mkdir(fx.ctx, bad).error(), EINVAL_());
    EXPECT_EQ(d->Create(bad, O_CREATE).error(), EINVAL_());
    EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/" + bad, O_WRONLY | O_CREATE, 0644).error(), EINVAL_());
    EXPECT_EQ(d->Rename(fx.ctx, "x", bad, d), EINVAL_());
    EXPECT_EQ(logs.Count("can't store a name with control characters"), 4);
  }
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kMkdir), 0);
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kMove), 0);
  ASSERT_EQ(fx.mem->Files().size(), 1u);
  EXPECT_EQ(fx.mem->Files()[0].path, "d/x");
  // Other bytes above 0x7F (UTF-8) are names like any.
  EXPECT_TRUE(d->Mkdir(fx.ctx, "caf\xc3\xa9").ok());
}

// Renames onto a name that is taken, as on a disk.
TEST(DirOps, RenameOntoAnExistingName) {
  // An empty directory may be replaced by a directory; a full one, a file in the way of a
  // directory, and a directory in the way of a file each give their own error.
  struct Case {
    const char* from;
    const char* onto;
    int err;  // 0: renamed
  } cases[] = {
      {"a/dir", "b/empty", 0},
      {"a/dir", "b/full", ENOTEMPTY},
      {"a/dir", "b/file", ENOTDIR},
      {"a/file", "b/empty", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " onto " + c.onto);
    Fixture fx;
    fx.Write("a/dir/in", "moved");
    fx.Write("a/file", "f");
    fx.Write("b/full/keep", "kept");
    fx.Write("b/file", "file");
    // Made directly on the remote, since writing a file can only produce directories that are not
    // empty.
    ASSERT_FALSE(fx.mem->Mkdir(fx.ctx, "b/empty"));
    LogCapture logs;
    Error err = fx.v->Rename(fx.ctx, c.from, c.onto);
    if (c.err == 0) {
      ASSERT_FALSE(err) << err.Message();
      // The name b/empty appears once and now holds what a/dir held, so the old node was replaced
      // and did not stay beside the moved one.
      EXPECT_THAT(fx.Names("b"), ElementsAre("empty", "file", "full"));
      EXPECT_THAT(fx.Names("b/empty"), ElementsAre("in"));
      EXPECT_THAT(fx.Names("a"), ElementsAre("file"));
      continue;
    }
    ASSERT_TRUE(err);
    // ENOTEMPTY is recognised by comparing with ENOTEMPTY_(), the other two by the code inside an
    // ErrnoError. An error that fits neither becomes -1, so it can't match an expected code by
    // chance.
    const int got = c.err == ENOTEMPTY ? (err == ENOTEMPTY_() ? ENOTEMPTY : -1)
                                       : (err.As<errors::ErrnoError>() != nullptr ? err.As<errors::ErrnoError>()->code() : -1);
    EXPECT_EQ(got, c.err) << err.Message();
    EXPECT_GE(logs.Count(c.onto), 1);
    std::vector<std::string> files;
    for (const auto& e : fx.mem->Files()) files.push_back(e.path);
    // The four files are still at their old paths, so a refused rename moved nothing, not even a
    // part of the tree.
    EXPECT_THAT(files, ElementsAre("a/dir/in", "a/file", "b/file", "b/full/keep"));
  }
}

// Remove works on an empty directory alone and decides by a new listing. RemoveAll clears the
// children first and then removes the directory, so both the remote and the cached tree end up
// empty.
TEST(DirOps, RemoveAndRemoveAll) {
  Fixture fx;
  fx.Write("full/a");
  fx.Write("full/sub/b");
  ASSERT_FALSE(fx.mem->Mkdir(fx.ctx, "empty"));
  DirPtr root = fx.v->Root();
  ASSERT_THAT(fx.Names(""), ElementsAre("empty", "full"));
  // The remote listing decides, also for a directory the VFS had not listed yet.
  DirPtr full = fx.DirAt("full");
  EXPECT_EQ(full->Remove(fx.ctx), ENOTEMPTY_());
  EXPECT_EQ(root->RemoveName(fx.ctx, "missing"), ENOENT_());
  EXPECT_FALSE(root->RemoveName(fx.ctx, "empty"));
  EXPECT_THAT(fx.Names(""), ElementsAre("full"));
  EXPECT_FALSE(full->RemoveAll(fx.ctx));
  EXPECT_TRUE(fx.Names("").empty());
  EXPECT_TRUE(fx.mem->Files().empty());
  EXPECT_TRUE(fx.mem->Dirs().empty());
}

// The node leaves its parent's items only after the remote has removed the directory, so a failed
// Rmdir must leave e visible.
TEST(DirOps, RemoveFailureLeavesTheTree) {
  Fixture fx;
  ASSERT_FALSE(fx.mem->Mkdir(fx.ctx, "e"));
  DirPtr e = fx.DirAt("e");
  fx.mem->InjectError(memfs::Op::kRmdir, Errorf("no"), 1);
  LogCapture log;
  EXPECT_EQ(e->Remove(fx.ctx).Message(), "no");
  EXPECT_EQ(log.Count("Dir.Remove failed to remove directory: no"), 1);
  EXPECT_THAT(fx.Names(""), ElementsAre("e"));
}

// The files are written straight to the remote, which the read-only option does not cover.
// Operations through a Dir, the VFS and a File node are all tried.
TEST(DirOps, ReadOnlyRefusesEveryChangeBeforeTheRemote) {
  Options opt = DefaultOpt;
  opt.ReadOnly = true;
  Fixture fx(opt);
  fx.Write("d/x");
  DirPtr d = fx.DirAt("d");
  // Clears the counts once the setup lookups are done, so the sum at the end belongs to the
  // refused operations.
  fx.mem->ResetCalls();
  EXPECT_EQ(d->Create("n", O_CREATE).error(), EROFS_());
  EXPECT_EQ(d->Mkdir(fx.ctx, "n").error(), EROFS_());
  EXPECT_EQ(d->Remove(fx.ctx), EROFS_());
  EXPECT_EQ(d->RemoveAll(fx.ctx), EROFS_());
  EXPECT_EQ(d->RemoveName(fx.ctx, "x"), EROFS_());
  EXPECT_EQ(d->Rename(fx.ctx, "x", "y", d), EROFS_());
  EXPECT_EQ(d->SetModTime(fx.ctx, kT1), EROFS_());
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/new", O_WRONLY | O_CREATE, 0644).error(), EROFS_());
  EXPECT_EQ(fx.v->Rename(fx.ctx, "d/x", "d/y"), EROFS_());
  auto x = fx.v->Stat(fx.ctx, "d/x");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ((*x)->Remove(fx.ctx), EROFS_());
  EXPECT_EQ((*x)->SetModTime(fx.ctx, kT1), EROFS_());
  int64_t changes = 0;
  for (auto op : {memfs::Op::kPut, memfs::Op::kMkdir, memfs::Op::kRmdir, memfs::Op::kRemove, memfs::Op::kMove,
                  memfs::Op::kCopy, memfs::Op::kDirMove, memfs::Op::kSetModTime})
    changes += fx.mem->Calls(op);
  // Lookups may still have listed directories; the sum covers just the operations that change the
  // remote.
  EXPECT_EQ(changes, 0);
}

TEST(DirOps, OpenAndReaddir) {
  Fixture fx;
  fx.Write("d/a");
  fx.Write("d/b");
  fx.Write("d/c");
  DirPtr d = fx.DirAt("d");
  LogCapture log;
  EXPECT_EQ(d->Open(fx.ctx, O_WRONLY).error(), EPERM_());
  EXPECT_EQ(log.Count("Can only open directories read only"), 1);
  // O_APPEND does not change the access mode, which is still read only, so the directory opens.
  auto h = d->Open(fx.ctx, O_RDONLY | O_APPEND);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->String(), "d/ (r)");
  auto first = (*h)->Readdirnames(2);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(*first, ElementsAre("a", "b"));
  // Goes on where Readdirnames stopped, as both use the handle's one position. One record of three
  // is left, so a request for 2 gives 1, and the next gives ErrEOF().
  auto second = (*h)->Readdir(2);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]->Name(), "c");
  EXPECT_EQ((*h)->Readdir(2).error(), io::ErrEOF());
  // After Close the listing is read again; a count of 0 gives all, then nothing.
  EXPECT_FALSE((*h)->Close());
  auto all = (*h)->Readdirnames(0);
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(*all, ElementsAre("a", "b", "c"));
  auto none = (*h)->Readdirnames(0);
  // With a count of 0 an exhausted handle gives an empty success, not ErrEOF() as with a positive
  // count.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto st = (*h)->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->get(), d.get());
  auto root_h = fx.v->Root()->Open(fx.ctx, O_RDONLY);
  ASSERT_TRUE(root_h.ok());
  EXPECT_EQ((*root_h)->String(), "/ (r)");
  EXPECT_EQ((*root_h)->Write({}).err, ENOSYS_());
}

// A directory rename must keep the node and its cached subtree and give each a new path. The test
// holds nodes at three depths, renames twice more, and checks both the nodes and the files on the
// remote.
TEST(DirOps, RenameDirectoryMovesItOnTheRemote) {
  Fixture fx;
  fx.Write("a/x");
  fx.Write("a/sub/y");
  fx.Write("b/z");
  DirPtr a = fx.DirAt("a");
  ASSERT_THAT(fx.Names("a"), ElementsAre("sub", "x"));
  const uint64_t inode = a->Inode();
  // Nodes held across the rename (as the kernel holds them) answer under the new path.
  DirPtr sub = fx.DirAt("a/sub");
  auto held_x = fx.v->Stat(fx.ctx, "a/x");
  auto held_y = fx.v->Stat(fx.ctx, "a/sub/y");
  ASSERT_TRUE(held_x.ok() && held_y.ok());
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "a", "b/moved"));
  EXPECT_EQ(sub->Path(), "b/moved/sub");
  EXPECT_EQ(sub->DirEntry()->Remote(), "b/moved/sub");
  EXPECT_EQ((*held_y)->Path(), "b/moved/sub/y");
  auto y = fx.v->Stat(fx.ctx, "b/moved/sub/y");
  ASSERT_TRUE(y.ok());
  // The lookup under the new path finds the very node held from before, so the subtree was moved
  // and not built anew.
  EXPECT_EQ(y->get(), held_y->get());
  EXPECT_EQ(static_cast<File&>(**held_x).getObject()->Remote(), "b/moved/x");
  auto h = (*held_y)->Open(fx.ctx, O_RDONLY);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  std::string buf(8, '\0');
  auto r = (*h)->ReadAt(std::as_writable_bytes(std::span<char>(buf.data(), buf.size())), 0);
  // The buffer is larger than the content, so r.n cuts it down to the 1 byte that was read through
  // the new path.
  EXPECT_EQ(buf.substr(0, r.n), "x");
  EXPECT_FALSE((*h)->Close());
  // A second rename of the moved subdirectory starts from its new place.
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "b/moved/sub", "sub2"));
  EXPECT_EQ((*held_y)->Path(), "sub2/y");
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "sub2", "b/moved/sub"));
  EXPECT_EQ(a->Path(), "b/moved");
  EXPECT_EQ(a->Inode(), inode);
  // The node hangs under the node of b itself, so a later rename or removal reaches the right
  // parent listing.
  EXPECT_EQ(a->parent().get(), fx.DirAt("b").get());
  EXPECT_THAT(fx.Names(""), ElementsAre("b"));
  EXPECT_THAT(fx.Names("b"), ElementsAre("moved", "z"));
  // The moved node lists its contents afresh under the new path.
  auto x = fx.v->Stat(fx.ctx, "b/moved/x");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ((*x)->Path(), "b/moved/x");
  EXPECT_TRUE(fx.v->Stat(fx.ctx, "b/moved/sub/y").ok());
  std::vector<std::string> files;
  for (const auto& e : fx.mem->Files()) files.push_back(e.path);
  EXPECT_THAT(files, ElementsAre("b/moved/sub/y", "b/moved/x", "b/z"));
}

TEST(DirOps, RenameFile) {
  Fixture fx;
  fx.Write("a/x", "hello");
  fx.Write("b/keep");
  auto x = fx.v->Stat(fx.ctx, "a/x");
  ASSERT_TRUE(x.ok());
  const uint64_t inode = (*x)->Inode();
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "a/x", "b/y"));
  // The node held from before the rename shows the new path without another lookup.
  EXPECT_EQ((*x)->Path(), "b/y");
  auto y = fx.v->Stat(fx.ctx, "b/y");
  ASSERT_TRUE(y.ok());
  EXPECT_EQ((*y)->Inode(), inode);
  EXPECT_TRUE(fx.Names("a").empty());
  ASSERT_EQ(fx.mem->Files().size(), 2u);
  // Files come in path order: b/keep is at 0 and the renamed b/y at 1.
  EXPECT_EQ(fx.mem->Files()[1].path, "b/y");
  EXPECT_EQ(fx.mem->Files()[1].content, "hello");
}

// While a writer is registered, Rename succeeds and the node takes its new name at once, but the
// remote object stays at a/x. The move runs when the writer has finished closing, and then the
// object follows to a/y.
TEST(DirOps, RenameOfAFileBeingWrittenWaitsForTheWriter) {
  Fixture fx;
  fx.Write("a/x", "data");
  auto x = fx.v->Stat(fx.ctx, "a/x");
  ASSERT_TRUE(x.ok());
  File& file = static_cast<File&>(**x);
  FakeWriter writer;
  file.addWriter(&writer);
  LogCapture log;
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "a/x", "a/y"));
  EXPECT_EQ(log.Count("File is currently open, delaying rename"), 1);
  EXPECT_EQ(file.Path(), "a/y");
  EXPECT_EQ(fx.mem->Files()[0].path, "a/x");
  file.delWriter(&writer, false);
  file.finishWriterClose();
  EXPECT_EQ(log.Count("Running delayed rename now"), 1);
  ASSERT_EQ(fx.mem->Files().size(), 1u);
  EXPECT_EQ(fx.mem->Files()[0].path, "a/y");
  EXPECT_EQ(file.getObject()->Remote(), "a/y");
}

// With none of the server-side operations, neither a file nor a directory can be renamed. Both
// calls must fail and leave d/x where it was.
TEST(DirOps, RenameWithoutServerSideOperations) {
  memfs::Options mopt;
  mopt.copy = mopt.move = mopt.dir_move = false;
  Fixture fx(DefaultOpt, mopt);
  fx.Write("d/x");
  Error err = fx.v->Rename(fx.ctx, "d", "e");
  EXPECT_EQ(err.Message(), "Fs \"memfs:\" can't rename directories (no DirMove, Move or Copy)");
  err = fx.v->Rename(fx.ctx, "d/x", "d/y");
  EXPECT_EQ(err.Message(), "Fs \"memfs:\" can't rename files (no server side Move or Copy)");
  EXPECT_THAT(fx.Names("d"), ElementsAre("x"));
}

// One recursive listing fills the root, a and a/b together, so the lookups after it are answered
// without a single-directory listing.
TEST(DirOps, ReadDirTreeFillsEveryLevelFromOneListing) {
  Fixture fx;
  fx.Write("a/b/c");
  fx.Write("a/d");
  fx.Write("e");
  fx.mem->ResetCalls();
  ASSERT_FALSE(fx.v->Root()->readDirTree(fx.ctx));
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kListR), 1);
  EXPECT_EQ(fx.Lists(), 0);
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/b/c").ok());
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/d").ok());
  EXPECT_EQ(fx.Lists(), 0);
  EXPECT_TRUE(fx.DirAt("a/b")->fresh());
}

TEST(DirCache, ADirectoryOutOfTheTreeStillAnswersAndKeepsNothing) {
  Fixture fx;
  fx.Write("a/b/c");
  fx.Write("a/x");
  DirPtr a = fx.DirAt("a");
  fx.v->FlushDirCache();  // a leaves the tree with the root's listing
  auto nodes = a->ReadDirAll(fx.ctx);
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0]->Name(), "b");
  auto b = a->Stat(fx.ctx, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(std::static_pointer_cast<Dir>(*b)->Stat(fx.ctx, "c").ok());
  // ReadDirAll above returned x, but a is detached and dropped it from its own items right after.
  EXPECT_EQ(a->cachedNode("x"), nullptr);
  // Once its users let go, nothing keeps it alive (its children would, through their parent).
  std::weak_ptr<Dir> weak = a;
  // The returned nodes hold a as their parent, so they must be released first. Assigning an error
  // to b replaces the node that it held.
  nodes = Nodes();
  b = ENOENT_();
  a.reset();
  EXPECT_TRUE(weak.expired());
}

// Four threads look up files, one directory each, while this thread invalidates, flushes and makes
// directories. No lookup may fail or miss an entry, whatever moment it falls on.
TEST(DirCache, ConcurrentLookupsAndInvalidations) {
  Fixture fx;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 20; ++j) fx.Write("d" + std::to_string(i) + "/f" + std::to_string(j));
  std::atomic<bool> stop{false};
  // The threads count failures instead of asserting; the total is checked after they are joined,
  // so no early return leaves a thread running.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Context ctx;
      while (!stop) {
        for (int j = 0; j < 20; ++j) {
          auto n = fx.v->Stat(ctx, "d" + std::to_string(t) + "/f" + std::to_string(j));
          if (!n.ok() || (*n)->Path().empty()) ++failures;
        }
        auto all = fx.v->Root()->ReadDirAll(ctx);
        // d0 to d3 are there from the start, and m0 to m2 join them later, so a listing holds at
        // least 4 entries.
        if (!all.ok() || all->size() < 4) ++failures;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Even rounds report d0 or d2 as an object, odd rounds d1 or d3 as a directory, so both depths
    // of invalidation are mixed with the lookups.
    fx.f->Notify("d" + std::to_string(round % 4), round % 2 ? fs::EntryDirectory : fs::EntryObject);
    if (round % 50 == 0) fx.v->FlushDirCache();
    // The names repeat every three rounds, so later calls take the path where the directory
    // already exists and must still succeed.
    auto made = fx.v->Root()->Mkdir(Context(), "m" + std::to_string(round % 3));
    if (!made.ok()) ++failures;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zorvex::vfs
