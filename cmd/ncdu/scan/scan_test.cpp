/*
 * Tests the scan that lists a remote into a tree of directories, and the tree operations a browser
 * uses while that scan runs. The fixture tests fill a remote, start Scan and read its two queues:
 * Root hands over the tree, Errors brings listing errors and then an empty Error as the end mark.
 * The NewDir, DirRemove and DirSetDeleting tests attach listings by hand with newDir, parent
 * before child, so totals are checked without timing. BlockedLists holds one listing back through
 * the remote's hook, which lets a test change the tree at a known point of the scan. Attr pairs
 * are total size first, object count second.
 */
#include "cmd/ncdu/scan/scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>

#include "backend/local/local.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "fs/operations/change.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::cmd::ncdu::scan {
namespace {

using namespace std::chrono_literals;

// Bounds the waits on queues and condition variables, so a scan that hangs shows up as a failed
// expectation.
constexpr auto kDeadline = 30s;

// The outcome of a finished scan: the root and every error before the end mark.
struct Finished {
  DirPtr root;
  std::vector<std::string> errors;
};

// Drains the errors first and takes the root afterwards; root stays null when the scan delivered
// none.
Finished RunToEnd(const fs::FsPtr& f) {
  auto s = Scan(Context(), f);
  Finished out;
  auto [ctx, cancel] = WithTimeout(Context(), kDeadline);
  for (;;) {
    // Two different negatives follow: no value means the wait gave up, while a value holding an
    // empty Error is the regular end.
    std::optional<Error> err = s->Errors().Recv(ctx);
    if (!err) {
      ADD_FAILURE() << "scan did not end";
      break;
    }
    if (!*err) break;
    out.errors.push_back(err->Message());
  }
  // Does not wait: after a failed root listing no root comes, and a blocking receive would sit out
  // the deadline.
  if (auto root = s->Root().TryRecv()) out.root = *root;
  cancel();
  return out;
}

// The index of the entry with that remote path.
size_t IndexOf(const DirPtr& d, const std::string& remote) {
  // Searching by path keeps the tests independent of the order in which a directory holds its
  // entries.
  fs::DirEntries entries = d->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->Remote() == remote) return i;
  }
  ADD_FAILURE() << "no entry " << remote;
  // ADD_FAILURE does not leave the function, so some index has to be returned; the test is already
  // marked as failed.
  return 0;
}

class ScanTest : public ::testing::Test {
 protected:
  // The config outlives the fixture, so a depth limit left behind would cut short the scans of
  // later tests.
  void TearDown() override { fs::EditConfig()->MaxDepth = -1; }
  void Write(const std::string& path, size_t size) {
    // ASSERT_TRUE returns from Write only; the calling test is marked as failed but runs on.
    ASSERT_TRUE(f_->WriteObject(ctx_, path, std::string(size, 'x'), Time::Now()).ok());
  }
  memfs::MemFsPtr f_ = memfs::New();
  Context ctx_;
};

TEST_F(ScanTest, EmptyRemote) {
  Finished r = RunToEnd(f_);
  ASSERT_TRUE(r.root);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.root->Path(), "");
  EXPECT_EQ(r.root->Parent(), nullptr);
  EXPECT_TRUE(r.root->Entries().empty());
  EXPECT_EQ(r.root->Attr(), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_F(ScanTest, OneFileAtTheRoot) {
  Write("file", 42);
  Finished r = RunToEnd(f_);
  ASSERT_TRUE(r.root);
  EXPECT_EQ(r.root->Attr(), std::make_pair(int64_t{42}, int64_t{1}));
  EXPECT_EQ(r.root->AttrI(0).size, 42);
  EXPECT_FALSE(r.root->AttrI(0).isDir);
  EXPECT_TRUE(r.root->AttrI(0).readable);
  EXPECT_FALSE(r.root->GetDir(0).isDir);
}

// The root adds up 3 + 5 + 1 + 7 = 16 in 4 objects, and d holds 5 + 1 + 7 = 13 in 3. Directories
// themselves are not counted, so "empty" changes neither number.
TEST_F(ScanTest, TotalsOfEveryLevel) {
  Write("a", 3);
  Write("d/b", 5);
  Write("d/c", 1);
  Write("d/e/f", 7);
  // An Error converts to true when it holds a failure, hence the FALSE for success.
  ASSERT_FALSE(f_->Mkdir(ctx_, "empty"));
  Finished r = RunToEnd(f_);
  ASSERT_TRUE(r.root);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.root->Attr(), std::make_pair(int64_t{16}, int64_t{4}));

  size_t di = IndexOf(r.root, "d");
  EntryAttr da = r.root->AttrI(di);
  EXPECT_EQ(da.size, 13);
  EXPECT_EQ(da.count, 3);
  EXPECT_TRUE(da.isDir);
  EXPECT_TRUE(da.readable);
  EntryDir d = r.root->GetDir(di);
  ASSERT_TRUE(d.isDir);
  ASSERT_TRUE(d.dir);
  EXPECT_EQ(d.dir->Path(), "d");
  EXPECT_EQ(d.dir->Parent(), r.root);
  EntryDir e = d.dir->GetDir(IndexOf(d.dir, "d/e"));
  ASSERT_TRUE(e.dir);
  EXPECT_EQ(e.dir->Path(), "d/e");
  EXPECT_EQ(e.dir->Attr(), std::make_pair(int64_t{7}, int64_t{1}));

  EntryAttr empty = r.root->AttrI(IndexOf(r.root, "empty"));
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(empty.count, 0);
  // Readable with zero totals means read and found empty; a directory that was not read has the
  // same zeros but is not readable.
  EXPECT_TRUE(empty.readable);
}

// With depth 1 only the root is listed: the 5 bytes of d/b are missing from the totals, which stay
// at 3 in 1 object.
TEST_F(ScanTest, MaxDepthOneLeavesSubdirectoriesUnread) {
  Write("a", 3);
  Write("d/b", 5);
  fs::EditConfig()->MaxDepth = 1;
  Finished r = RunToEnd(f_);
  ASSERT_TRUE(r.root);
  EXPECT_EQ(r.root->Attr(), std::make_pair(int64_t{3}, int64_t{1}));
  size_t di = IndexOf(r.root, "d");
  EntryAttr da = r.root->AttrI(di);
  EXPECT_EQ(da.size, 0);
  EXPECT_EQ(da.count, 0);
  EXPECT_TRUE(da.isDir);
  EXPECT_FALSE(da.readable);
  EntryDir d = r.root->GetDir(di);
  EXPECT_TRUE(d.isDir);
  // isDir can be true while dir is null, so a caller has to check the pointer before descending.
  EXPECT_EQ(d.dir, nullptr);
}

// A failed listing of d is reported but still leaves a root, whereas a failed listing of the root
// leaves none. Either way one error precedes the end mark.
TEST_F(ScanTest, ListingErrorsEndTheScan) {
  Write("a", 3);
  Write("d/b", 5);
  for (const std::string failing : {"", "d"}) {
    SCOPED_TRACE(failing);
    // Captured by value because the remote keeps the hook after this round's string is gone.
    f_->SetHook([failing](memfs::Op op, const std::string& path) -> Error {
      if (op == memfs::Op::kList && path == failing) return Errorf("boom");
      return Error();
    });
    Finished r = RunToEnd(f_);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "ncdu listing failed: boom");
    EXPECT_EQ(r.root == nullptr, failing.empty());
  }
}

// An object that does not know its size.
class UnknownSize final : public fs::Object {
 public:
  fs::InfoPtr Fs() const override { return nullptr; }
  std::string Remote() const override { return "unknown"; }
  std::string String() const override { return "unknown"; }
  Time ModTime(const Context&) override { return Time(); }
  int64_t Size() const override { return -1; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type) override { return std::string(); }
  Error SetModTime(const Context&, Time) override { return Error(); }
  Result<fs::ReadCloserPtr> Open(const Context&, const fs::OpenOptions&) override { return Errorf("no"); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return Errorf("no");
  }
  Error Remove(const Context&) override { return Errorf("no"); }
};

// The size -1 is summed like any other: 5 + (-1) = 4, while the object still counts as one of 2.
TEST(NewDir, UnknownSizeLowersTheTotalsByOne) {
  DirPtr root = newDir(nullptr, "", {object::NewMemoryObject("a", Time(), "12345"), fs::NewDir("d", Time())});
  DirPtr d = newDir(root, "d", {std::make_shared<UnknownSize>()});
  EXPECT_EQ(root->Attr(), std::make_pair(int64_t{4}, int64_t{2}));
  EXPECT_EQ(d->AttrI(0).size, -1);
}

// root: a (5), d/ {b (3), e/ {c (7)}}, u/ (not read)
struct Tree {
  DirPtr root, d, e;
};
// Each newDir adds its files to the directories above it, so the parent has to exist first. The
// root's size grows 5, 8, 15 and ends with 3 objects; d grows 3, 10 and ends with 2.
Tree MakeTree() {
  Tree t;
  t.root = newDir(nullptr, "", {object::NewMemoryObject("a", Time(), "12345"), fs::NewDir("d", Time()),
                                fs::NewDir("u", Time())});
  t.d = newDir(t.root, "d", {object::NewMemoryObject("d/b", Time(), "123"), fs::NewDir("d/e", Time())});
  t.e = newDir(t.d, "d/e", {object::NewMemoryObject("d/e/c", Time(), "1234567")});
  return t;
}

TEST(DirRemove, TakesTheAmountsOffEveryAncestor) {
  struct Case {
    std::string name;
    std::string parent;  // "", "d"
    std::string entry;
    // Expected totals after the removal, from {15, 3} for the root and {10, 2} for d. Taking out
    // d/e costs both 7 bytes and 1 object, giving {8, 2} and {3, 1}. Taking out d lowers the root
    // alone; the removed directory keeps its own numbers.
    std::pair<int64_t, int64_t> root, d;
  } cases[] = {
      {"object in a subdirectory", "d", "d/b", {12, 2}, {7, 1}},
      {"read directory", "d", "d/e", {8, 2}, {3, 1}},
      {"read directory with subdirectories", "", "d", {5, 1}, {10, 2}},
      {"unread directory", "", "u", {15, 3}, {10, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remove changes the totals for good, so each case starts from a fresh tree.
    Tree t = MakeTree();
    DirPtr in = c.parent.empty() ? t.root : t.d;
    size_t before = in->Entries().size();
    in->Remove(IndexOf(in, c.entry));
    EXPECT_EQ(in->Entries().size(), before - 1);
    EXPECT_EQ(t.root->Attr(), c.root);
    EXPECT_EQ(t.d->Attr(), c.d);
  }
  // The record of a removed directory leaves its parent.
  Tree t = MakeTree();
  t.d->Remove(IndexOf(t.d, "d/e"));
  ASSERT_EQ(t.d->Entries().size(), 1u);
  EXPECT_EQ(t.d->Entries()[0]->Remote(), "d/b");
  // Detached is about being cut off from the tree: true for the removed directory, false for the
  // parent that merely lost an entry.
  EXPECT_TRUE(t.e->Detached());
  EXPECT_FALSE(t.d->Detached());
}

TEST(DirRemove, LateListingsOfRemovedDirectoriesCountNowhere) {
  Tree t = MakeTree();
  // "u" removed before it was read, then its listing arrives with a subdirectory of its own.
  t.root->Remove(IndexOf(t.root, "u"));
  // The question is asked with the parent and the path, so it can be answered for a directory that
  // has no Dir yet.
  EXPECT_TRUE(deletedBelow(t.root, "u"));
  DirPtr u = newDir(t.root, "u", {object::NewMemoryObject("u/x", Time(), "1"), fs::NewDir("u/v", Time())});
  DirPtr v = newDir(u, "u/v", {object::NewMemoryObject("u/v/y", Time(), "12")});
  EXPECT_TRUE(u->Detached());
  EXPECT_TRUE(deletedBelow(u, "u/v"));
  // "d" removed after it was read; a subdirectory listing of it still to come.
  t.root->Remove(IndexOf(t.root, "d"));
  // Nobody removed d/e itself; it is cut off because d above it was, and that has to hold for
  // listings below it too.
  DirPtr late = newDir(t.e, "d/e/z", {object::NewMemoryObject("d/e/z/w", Time(), "123456789")});
  EXPECT_TRUE(deletedBelow(t.e, "d/e/z"));
  // 15 - 10 = 5 and 3 - 2 = 1: the late 1, 2 and 9 bytes reached no total here.
  EXPECT_EQ(t.root->Attr(), std::make_pair(int64_t{5}, int64_t{1}));
  EXPECT_EQ(t.root->Entries().size(), 1u);
  // Entries of the root never saw the late ones.
  EXPECT_FALSE(deletedBelow(t.root, "other"));
}

// The first listing of a directory waits until the test lets it go; the test removes entries from the
// tree meanwhile, as the browser would while the scan still runs.
class BlockedLists {
 public:
  explicit BlockedLists(std::string path) : path_(std::move(path)) {}
  memfs::Hook Hook() {
    // The hook holds a pointer to this object, which therefore must outlive the listings that run
    // through it.
    return [this](memfs::Op op, const std::string& path) -> Error {
      if (op != memfs::Op::kList || path != path_) return Error();
      std::unique_lock<std::mutex> lock(mu_);
      if (reached_) return Error();  // only the first listing waits
      reached_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, so WaitReached and Release can take it. The predicate also
      // covers a Release that came first; past the deadline the listing goes on as a success.
      cv_.wait_for(lock, kDeadline, [&] { return released_; });
      return fail_ ? fs::ErrorDirNotFound() : Error();
    };
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return reached_; });
  }
  void Release(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    // Set under the same lock as released_, so the woken listing sees both values together.
    fail_ = fail;
    cv_.notify_all();
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
  bool fail_ = false;
};

// Removing d must leave 3 bytes in 1 object, whether or not its own 5 bytes had been counted, and
// the listing released afterwards must neither add to that nor report its failure.
TEST_F(ScanTest, DeletingWhileTheScanRunsNeitherFailsNorCountsAgain) {
  struct Case {
    std::string name;
    std::string blocked;  // the listing held back
    bool fail;            // whether it fails once let go (the directory is gone by then)
  } cases[] = {
      {"read directory, listing below it succeeds later", "d/e", false},
      {"read directory, listing below it fails later", "d/e", true},
      {"unread directory, its listing succeeds later", "d", false},
      {"unread directory, its listing fails later", "d", true},
  };
  Write("a", 3);
  Write("d/b", 5);
  Write("d/e/c", 7);
  Write("d/e/g/h", 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedLists blocked(c.blocked);
    f_->SetHook(blocked.Hook());
    // Declared after blocked and so destroyed before it, also when an ASSERT leaves the test
    // early.
    auto s = Scan(Context(), f_);
    auto [ctx, cancel] = WithTimeout(Context(), kDeadline);
    // The root arrives while the scan is still running, because only a listing further down is
    // held back.
    std::optional<DirPtr> root = s->Root().Recv(ctx);
    ASSERT_TRUE(root);
    ASSERT_TRUE(blocked.WaitReached());
    size_t di = IndexOf(*root, "d");
    // The listing of "d" has been handed over when its child's is under way.
    EXPECT_EQ((*root)->AttrI(di).readable, c.blocked == "d/e");
    (*root)->Remove(di);
    EXPECT_EQ((*root)->Attr(), std::make_pair(int64_t{3}, int64_t{1}));
    blocked.Release(c.fail);
    // The first value on the queue must already be the end mark; an error from below the removed
    // directory would arrive here instead.
    std::optional<Error> end = s->Errors().Recv(ctx);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << end->Message();
    EXPECT_EQ((*root)->Attr(), std::make_pair(int64_t{3}, int64_t{1}));
    EXPECT_EQ((*root)->Entries().size(), 1u);
    // The remote lives on into the next round but blocked does not, so its hook must not stay
    // behind.
    f_->ClearFaults();
  }
}

TEST_F(ScanTest, ListingsFailingWhileADirectoryIsPurged) {
  // As the browser does: the entry is marked, the directory purged from the remote while the scan
  // still lists below it, and only then removed from the tree.
  Write("a", 3);
  for (int i = 0; i < 20; ++i) Write("d/s" + std::to_string(i) + "/f", 10);
  BlockedLists blocked("d/s0");
  f_->SetHook(blocked.Hook());
  auto s = Scan(Context(), f_);
  auto [ctx, cancel] = WithTimeout(Context(), kDeadline);
  std::optional<DirPtr> root = s->Root().Recv(ctx);
  ASSERT_TRUE(root);
  ASSERT_TRUE(blocked.WaitReached());
  size_t di = IndexOf(*root, "d");
  (*root)->SetDeleting(di, true);
  // Runs while the listing of d/s0 is still held, so the scan loses the directory from under it.
  ASSERT_FALSE(operations::Purge(ctx, f_, "d"));
  blocked.Release(true);  // the listing of d/s0 fails: the directory is gone
  std::optional<Error> end = s->Errors().Recv(ctx);
  ASSERT_TRUE(end);
  // The mark alone has to silence the failure, since d is still in the tree at this point.
  EXPECT_FALSE(*end) << end->Message();
  (*root)->Remove(di);
  // Whatever part of the twenty 10-byte files had been counted goes away with d.
  EXPECT_EQ((*root)->Attr(), std::make_pair(int64_t{3}, int64_t{1}));
  // "d2" begins with "d" but does not lie below it: paths are matched by whole names.
  EXPECT_FALSE(deletedBelow(*root, "d2"));
}

TEST(DirSetDeleting, OnlyWhileMarked) {
  Tree t = MakeTree();
  size_t di = IndexOf(t.root, "d");
  EXPECT_FALSE(deletedBelow(t.d, "d/x"));
  t.root->SetDeleting(di, true);
  EXPECT_TRUE(deletedBelow(t.d, "d/x"));
  EXPECT_TRUE(deletedBelow(t.root, "d"));
  // Listings below it still count until it is removed.
  newDir(t.e, "d/e/z", {object::NewMemoryObject("d/e/z/w", Time(), "12")});
  // 15 + 2 = 17 bytes and 3 + 1 = 4 objects: a mark hides errors but does not stop the counting.
  EXPECT_EQ(t.root->Attr(), std::make_pair(int64_t{17}, int64_t{4}));
  t.root->SetDeleting(di, false);  // the purge failed
  EXPECT_FALSE(deletedBelow(t.d, "d/x"));
}

TEST_F(ScanTest, StoppingAnUnfinishedScan) {
  Write("d/b", 5);
  BlockedLists blocked("d");
  f_->SetHook(blocked.Hook());
  auto s = Scan(Context(), f_);
  ASSERT_TRUE(blocked.WaitReached());
  // Stop blocks this thread until the held listing returns, so another thread has to let it go.
  // The pause makes it likely that Stop is already waiting by then. No ASSERT may come between
  // here and the join, as destroying a joinable thread ends the process.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    blocked.Release(false);
  });
  s->Stop();  // returns once the task has ended; nobody drains the queues
  release.join();
}

TEST(ScanLocal, TotalsMatchTheTree) {
  testutil::TempDir tmp("ncdu-scan-test");
  const std::filesystem::path dir = tmp.path();
  // A fixed seed gives the same file sizes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  int64_t total = 0;
  int64_t count = 0;
  int64_t sub_total = 0;
  for (int d = 0; d < 5; ++d) {
    for (int e = 0; e < 3; ++e) {
      std::filesystem::path sub = dir / ("d" + std::to_string(d)) / ("e" + std::to_string(e));
      std::filesystem::create_directories(sub);
      for (int i = 0; i < 4; ++i) {
        size_t size = rng() % 5000;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the scan reads its size.
        std::ofstream(sub / ("f" + std::to_string(i))) << std::string(size, 'z');
        total += static_cast<int64_t>(size);
        ++count;
        if (d == 2) sub_total += static_cast<int64_t>(size);
      }
    }
  }
  std::filesystem::create_directories(dir / "empty");
  auto [f, err] = backend::local::NewFsFromOptions("local", dir.string(), backend::local::Options{});
  ASSERT_FALSE(err) << err.Message();
  Finished r = RunToEnd(f);
  ASSERT_TRUE(r.root);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.root->Attr(), std::make_pair(total, count));
  // d0 to d4 and "empty".
  EXPECT_EQ(r.root->Entries().size(), 6u);
  EntryAttr d2 = r.root->AttrI(IndexOf(r.root, "d2"));
  EXPECT_EQ(d2.size, sub_total);
  // 3 subdirectories with 4 files each.
  EXPECT_EQ(d2.count, 12);
}

}  // namespace
}  // namespace zorvex::cmd::ncdu::scan
