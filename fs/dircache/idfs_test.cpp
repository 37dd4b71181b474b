/*
 * Runs the shared cache and listing steps against an in-memory service whose folders are a map
 * from folder ID to items. Calls on FakeFs go through the inherited steps, which come back to its
 * listAll and CreateDir hooks, while FakeObject fills its metadata from a listing item or by
 * searching its folder's listing. The tests steer the fake through its public fields: injected
 * errors make a listing or a removal fail, and the listing counter and removed IDs show what
 * reached the service. Several tests list a folder first, since their later checks need its
 * entries in the cache.
 */
#include "fs/dircache/idfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/errors.h"
#include "fs/features.h"
#include "fs/hash/hash.h"
#include "lib/errors/errors.h"

namespace zorvex::dircache {
namespace {

// A listing item of the fake service.
struct Item {
  // Name, ID and ModTime() carry the names the default itemName, itemID and itemModTime hooks use,
  // so FakeFs need not hide those.
  std::string Name;
  std::string ID;
  bool dir = false;
  int64_t size = 0;
  Time ModTime() const { return Time::Unix(1000); }
};

// Declared ahead because FakeObject's base takes it as a template argument, while FakeFs itself
// needs FakeObject.
class FakeFs;

class FakeObject final : public IDObject<FakeObject, FakeFs> {
 public:
  using IDObject::IDObject;

  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context&, const fs::OpenOptions&) override { return errors::New("no"); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return errors::New("no");
  }
  Error Remove(const Context&) override { return errors::New("no"); }

  // An item named "bad" stands for one the backend cannot take.
  Error setMetaData(const Item& item) const {
    // Returns before anything is stored, so has_meta_ stays false for a refused item.
    if (item.Name == "bad") return errors::New("bad item");
    std::lock_guard<std::mutex> l(mu_);
    has_meta_ = true;
    size_ = item.size;
    id_ = item.ID;
    return Error();
  }
  // Defined below FakeFs, because its body calls a member of that class and needs the complete
  // type.
  Error readMetaData(const Context& ctx) const;
};

// Folders by ID ("0" is the top), each with its items; names are looked up without ASCII case.
class FakeFs final : public fs::Fs, public IDLister<FakeFs, Item, FakeObject>, public std::enable_shared_from_this<FakeFs> {
 public:
  // Members are initialised in declaration order, so root_ must stay declared before dir_cache_,
  // which is built from it.
  explicit FakeFs(std::string root) : root_(std::move(root)), dir_cache_(New(root_, "0", *this)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(); }
  std::string Name() const override { return "fake"; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return "fake"; }
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override { return listEntries(ctx, dir); }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
    return fs::ObjectPtr(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return errors::New("no");
  }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purge(ctx, dir, true); }

  Error purge(const Context& ctx, const std::string& dir, bool check) {
    // Picks the purgeDir overload with the empty check; "purgeCheck" becomes the prefix of a
    // failed listing's error.
    return purgeDir(ctx, dir, check, "purgeCheck", [&](const std::string& id) -> Error {
      // An injected failure leaves both removed and folders untouched, so removed holds only IDs
      // whose removal succeeded.
      if (remove_error) return remove_error;
      removed.push_back(id);
      folders.erase(id);
      return Error();
    });
  }

  Result<bool> listAll(const Context&, const std::string& dir_id, bool folders_only, bool files_only,
                       const ListFn<Item>& fn) {
    // Counted before the injected error is looked at, so failed listings count too.
    ++listings;
    if (list_error) return list_error;
    // operator[] adds an empty folder for an unknown ID, so such a listing succeeds with no items.
    for (const Item& item : folders[dir_id]) {
      // Folders are skipped under files_only and files under folders_only: listing "0" with
      // folders_only passes on "a" but not "f.txt".
      if (item.dir ? files_only : folders_only) continue;
      if (fn(item)) return true;
    }
    return false;
  }
  static bool itemIsDir(const Item& item) { return item.dir; }
  // Hides the exact default for file leaves only; FindLeaf still compares folder names byte for
  // byte. The sizes are compared first because std::equal reads as many characters of wanted as
  // listed has.
  static bool sameLeaf(const std::string& listed, const std::string& wanted) {
    return listed.size() == wanted.size() &&
           std::equal(listed.begin(), listed.end(), wanted.begin(), [](char a, char b) { return tolower(a) == tolower(b); });
  }
  Result<std::string> CreateDir(const Context&, const std::string& parent_id, const std::string& leaf) override {
    // The "n" prefix keeps new IDs (n1, n2, …) apart from the numeric ones set up in folders.
    const std::string id = "n" + std::to_string(++made);
    folders[parent_id].push_back({leaf, id, true});
    folders[id];
    return id;
  }

  std::string root_;
  fs::Features features_;
  std::unique_ptr<DirCache> dir_cache_;
  std::map<std::string, std::vector<Item>> folders{
      {"0", {{"a", "1", true}, {"f.txt", "2", false, 5}}},
      {"1", {{"b", "3", true}, {"g.txt", "4", false, 7}}},
      {"3", {}},
  };
  int listings = 0;
  int made = 0;
  // A default Error means success, so assigning Error() switches an injected failure off again.
  Error list_error, remove_error;
  std::vector<std::string> removed;
};

Error FakeObject::readMetaData(const Context& ctx) const {
  {
    // The lock ends with this block because setMetaData takes the same non-recursive mutex;
    // holding it across the calls below would deadlock.
    std::lock_guard<std::mutex> l(mu_);
    if (has_meta_) return Error();
  }
  // A failed search returns here with has_meta_ still false, so the next call searches again.
  ZX_ASSIGN_OR_RETURN(Item item, fs_->readMetaDataForPath(ctx, remote_));
  return setMetaData(item);
}

TEST(IDListerTest, ListCachesFoldersAndStopsAtTheFirstItemThatFails) {
  auto f = std::make_shared<FakeFs>("");
  Context ctx;
  Result<fs::DirEntries> entries = f->List(ctx, "a");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0]->Remote(), "a/b");
  EXPECT_EQ((*entries)[1]->Remote(), "a/g.txt");
  // The size came with the listing item, so has_meta_ is set and no further search is made.
  EXPECT_EQ((*entries)[1]->Size(), 7);
  // The listed folder is cached: listing it needs no look-up of its path.
  EXPECT_EQ(f->dir_cache_->Get("a/b"), "3");
  // With a/b's ID cached, only the listing of folder "3" itself may add to the counter.
  const int before = f->listings;
  ASSERT_TRUE(f->List(ctx, "a/b").ok());
  EXPECT_EQ(f->listings, before + 1);

  // Placed after "a" and "f.txt", so the listing fails after good entries were gathered; the
  // caller gets the error instead of a partial list.
  f->folders["0"].push_back({"bad", "9"});
  Result<fs::DirEntries> failed = f->List(ctx, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "bad item");
}

TEST(IDListerTest, ReadMetaDataForPath) {
  struct Case {
    std::string path;
    std::string id;  // "" for ErrorObjectNotFound
  } cases[] = {
      {"f.txt", "2"},
      {"F.TXT", "2"},          // the backend's leaf comparison
      {"a/g.txt", "4"},        // through the cache
      {"a", ""},               // a folder is no file
      {"missing/f.txt", ""},   // a folder missing on the way
      {"A/g.txt", ""},         // folders are looked up exactly
  };
  auto f = std::make_shared<FakeFs>("");
  Context ctx;
  for (const Case& c : cases) {
    Result<Item> item = f->readMetaDataForPath(ctx, c.path);
    if (c.id.empty()) {
      EXPECT_EQ(item.error(), fs::ErrorObjectNotFound()) << c.path;
    } else {
      ASSERT_TRUE(item.ok()) << c.path << ": " << item.error().Message();
      EXPECT_EQ(item->ID, c.id) << c.path;
    }
  }
  // A failed listing must keep its own error and not turn into ErrorObjectNotFound.
  f->list_error = errors::New("listing broke");
  EXPECT_EQ(f->readMetaDataForPath(ctx, "a/g.txt").error().Message(), "listing broke");
}

TEST(IDListerTest, ObjectWithoutMetadataLogsAndGivesZeroAndNow) {
  auto f = std::make_shared<FakeFs>("");
  auto o = std::make_shared<FakeObject>(f, "gone.txt");
  // No item is called gone.txt, so the metadata read fails and Size falls back to 0.
  EXPECT_EQ(o->Size(), 0);
  const Time before = Time::Now();
  const Time t = o->ModTime(Context());
  EXPECT_FALSE(t.Before(before));
  // ID() never reads metadata; it returns the stored value, still empty after the failed reads.
  EXPECT_EQ(o->ID(), "");
}

TEST(IDListerTest, PurgeDir) {
  Context ctx;
  {
    auto top = std::make_shared<FakeFs>("");
    EXPECT_EQ(top->purge(ctx, "", false).Message(), "can't purge root directory");
    EXPECT_TRUE(top->removed.empty());
  }
  auto f = std::make_shared<FakeFs>("");
  ASSERT_TRUE(f->List(ctx, "a").ok());  // caches a and a/b
  // Rmdir looks first: a folder with anything in it stays.
  EXPECT_EQ(f->Rmdir(ctx, "a"), fs::ErrorDirectoryNotEmpty());
  f->list_error = errors::New("listing broke");
  EXPECT_EQ(f->Rmdir(ctx, "a").Message(), "purgeCheck: listing broke");
  f->list_error = Error();
  EXPECT_TRUE(f->removed.empty());
  // A removal that fails keeps the cache.
  f->remove_error = errors::New("refused");
  // Without the check the non-empty folder reaches the remove callback, whose error returns before
  // FlushDir.
  EXPECT_EQ(f->purge(ctx, "a", false).Message(), "refused");
  EXPECT_EQ(f->dir_cache_->Get("a/b"), "3");
  f->remove_error = Error();
  ASSERT_FALSE(f->purge(ctx, "a", false));
  EXPECT_EQ(f->removed, std::vector<std::string>{"1"});
  EXPECT_EQ(f->dir_cache_->Get("a"), std::nullopt);
  // Flushing "a" also drops the paths below it.
  EXPECT_EQ(f->dir_cache_->Get("a/b"), std::nullopt);
}

TEST(IDListerTest, DirMoveFlushesTheSourceOnlyOnceMoved) {
  Context ctx;
  auto f = std::make_shared<FakeFs>("");
  ASSERT_TRUE(f->List(ctx, "a").ok());
  // Source and destination are the same Fs, so the callback's src must be f itself; the IDs are
  // copied out even when the answer is an error.
  auto move = [&](Error answer, DirMoveIDs* seen) {
    return f->dirMove(ctx, f, "a/b", "c/d", "0", [&](FakeFs& src, const DirMoveIDs& ids) {
      EXPECT_EQ(&src, f.get());
      *seen = ids;
      return answer;
    });
  };
  DirMoveIDs ids;
  EXPECT_EQ(move(errors::New("refused"), &ids).Message(), "refused");
  // The refused move returned before FlushDir, so the source path is still cached for the second
  // attempt.
  EXPECT_EQ(f->dir_cache_->Get("a/b"), "3");
  ASSERT_FALSE(move(Error(), &ids));
  EXPECT_EQ(ids.src_id, "3");
  EXPECT_EQ(ids.src_directory_id, "1");
  EXPECT_EQ(ids.dst_leaf, "d");
  EXPECT_EQ(ids.dst_directory_id, f->dir_cache_->Get("c"));  // made on the way
  EXPECT_EQ(f->dir_cache_->Get("a/b"), std::nullopt);
}

}  // namespace
}  // namespace zorvex::dircache
