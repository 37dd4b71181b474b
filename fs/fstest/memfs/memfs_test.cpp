/*
 * Exercises the in-memory remote through its public calls, from plain storage and listing to
 * server-side operations, fault injection and use from several threads. Each test makes its own
 * remotes, and a remote gets a fresh store unless one is passed in its options, so tests share
 * only the constants and helpers at the top. Write puts content in through WriteObject, Read
 * brings it back through Open, and Names turns a listing into sorted strings that can be compared
 * whole. Tests of several roots write through one remote and check through another on the same
 * store, which shows that paths are resolved against each root.
 */
#include "fs/fstest/memfs/memfs.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"

namespace zorvex::memfs {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const Context ctx;
// The nanosecond part is not zero, so a store that truncates times gives a visibly different
// value; the Precision test depends on this.
const Time kT1 = Time::Unix(1600000000, 123456789);
const Time kT2 = Time::Unix(1700000000, 5);

// A failure to open or read comes back as the error's message in angle brackets, so a comparison
// with the expected content fails and shows the cause. Closing the reader must succeed as well.
std::string Read(const fs::ObjectPtr& o, const fs::OpenOptions& options = {}) {
  auto r = o->Open(ctx, options);
  if (!r.ok()) return "<" + r.error().Message() + ">";
  auto all = io::ReadAll(**r);
  EXPECT_FALSE((*r)->Close());
  return all.ok() ? *all : "<" + all.error().Message() + ">";
}

// "d name" and "o name" for each entry, sorted.
std::vector<std::string> Names(fs::DirEntries entries) {
  // Sorting goes by the entry's path, not by the prefixed string built below: "o a/1" comes before
  // "d a/b". Expected lists must be written in that order.
  entries.Sort();
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back((fs::DirEntryType(e) == "object" ? "o " : "d ") + e->Remote());
  return out;
}

// Returns null after recording a failure, so a caller that goes on to use the object should check
// it first.
fs::ObjectPtr Write(const MemFsPtr& f, const std::string& remote, std::string_view content, Time t = kT1) {
  auto o = f->WriteObject(ctx, remote, content, t);
  EXPECT_TRUE(o.ok()) << remote << ": " << o.error().Message();
  return o.ok() ? *o : nullptr;
}

TEST(MemFsTest, StoresListsAndReadsObjects) {
  auto f = New();
  EXPECT_EQ(f->Name(), "memfs");
  EXPECT_EQ(f->String(), "memfs:");
  Write(f, "top.txt", "top");
  auto o = Write(f, "dir/sub/file.bin", "0123456789");
  ASSERT_NE(o, nullptr);
  ASSERT_FALSE(f->Mkdir(ctx, "empty"));

  // Listing is one level deep, and entries carry the path from the remote's root, so listing "dir"
  // gives "dir/sub" rather than "sub".
  EXPECT_EQ(Names(f->List(ctx, "").value()), (std::vector<std::string>{"d dir", "d empty", "o top.txt"}));
  EXPECT_EQ(Names(f->List(ctx, "dir").value()), (std::vector<std::string>{"d dir/sub"}));
  EXPECT_EQ(Names(f->List(ctx, "dir/sub").value()), (std::vector<std::string>{"o dir/sub/file.bin"}));
  EXPECT_TRUE(f->List(ctx, "empty")->empty());

  auto found = f->NewObject(ctx, "dir/sub/file.bin");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->Remote(), "dir/sub/file.bin");
  EXPECT_EQ((*found)->Size(), 10);
  EXPECT_EQ((*found)->ModTime(ctx), kT1);
  EXPECT_EQ((*found)->Fs(), fs::InfoPtr(f));
  EXPECT_EQ(Read(*found), "0123456789");
  // Both ends of a range are inclusive, so 2 to 4 gives three bytes, "234". A start of -1 asks for
  // the last bytes instead: with 3 it gives "789".
  EXPECT_EQ(Read(*found, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  EXPECT_EQ(Read(*found, {std::make_shared<fs::SeekOption>(8)}), "89");
  EXPECT_EQ(Read(*found, {std::make_shared<fs::RangeOption>(-1, 3)}), "789");

  EXPECT_EQ((*found)->Hash(ctx, hash::MD5).value(), "781e5e245d69b566979b86e28d23f2c7");
  EXPECT_EQ((*found)->Hash(ctx, hash::SHA1).value(), "87acec17cd9dcd20a716cc2cf67417b71c8a7016");
  // Whirlpool is not among the default hashes, so the request is refused rather than computed.
  EXPECT_EQ((*found)->Hash(ctx, hash::Whirlpool).error(), hash::ErrUnsupported());

  EXPECT_EQ(f->Files().size(), 2u);
  // Parents made implicitly by a Write and directories made by Mkdir are listed alike.
  EXPECT_EQ(f->Dirs(), (std::vector<std::string>{"dir", "dir/sub", "empty"}));
}

TEST(MemFsTest, UpdateSetModTimeAndRemoveAreSeenByEveryObjectOfTheName) {
  auto f = New();
  auto a = Write(f, "x", "first");
  auto b = f->NewObject(ctx, "x").value();

  io::StringReader in("second!");
  auto src = Write(New(), "other", "", kT2);  // only a description of the new time
  // The content comes from the reader and the time from src. The name "other" and size 0 of src
  // have no effect: all seven bytes of "second!" are stored under "x".
  ASSERT_FALSE(a->Update(ctx, in, src, {}));
  EXPECT_EQ(Read(b), "second!");
  EXPECT_EQ(b->Size(), 7);
  EXPECT_EQ(b->ModTime(ctx), kT2);
  EXPECT_EQ(b->Hash(ctx, hash::MD5).value(), a->Hash(ctx, hash::MD5).value());

  ASSERT_FALSE(b->SetModTime(ctx, kT1));
  EXPECT_EQ(a->ModTime(ctx), kT1);

  // Put over an existing name replaces its content.
  Write(f, "x", "third");
  EXPECT_EQ(Read(a), "third");
  EXPECT_EQ(f->Files().size(), 1u);

  // The record is removed through one object and then used through the other, so the errors below
  // show that b notices the loss although nothing was called on it.
  ASSERT_FALSE(a->Remove(ctx));
  EXPECT_EQ(f->NewObject(ctx, "x").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(b->Remove(ctx), fs::ErrorObjectNotFound());
  EXPECT_EQ(b->SetModTime(ctx, kT2), fs::ErrorObjectNotFound());
  EXPECT_EQ(b->Open(ctx, {}).error(), fs::ErrorObjectNotFound());

  // Update of a removed object stores it again.
  io::StringReader again("back");
  ASSERT_FALSE(b->Update(ctx, again, src, {}));
  EXPECT_EQ(Read(f->NewObject(ctx, "x").value()), "back");
}

TEST(MemFsTest, ErrorsOfTheBasicOperations) {
  auto f = New();
  Write(f, "dir/file", "x");
  ASSERT_FALSE(f->Mkdir(ctx, "dir/empty"));
  struct Case {
    const char* name;
    Error got;
    Error want;
  };
  // Every call runs while this array is being initialised, in the order written and before the
  // first comparison. A case that changed the store would therefore affect those after it.
  const Case cases[] = {
      {"List missing", f->List(ctx, "missing").error(), fs::ErrorDirNotFound()},
      {"List of an object", f->List(ctx, "dir/file").error(), fs::ErrorDirNotFound()},
      {"NewObject missing", f->NewObject(ctx, "dir/nope").error(), fs::ErrorObjectNotFound()},
      {"NewObject of a directory", f->NewObject(ctx, "dir").error(), fs::ErrorNotAFile()},
      {"Rmdir not empty", f->Rmdir(ctx, "dir"), fs::ErrorDirectoryNotEmpty()},
      {"Rmdir missing", f->Rmdir(ctx, "nope"), fs::ErrorDirNotFound()},
      {"Rmdir store root not empty", f->Rmdir(ctx, ""), fs::ErrorDirectoryNotEmpty()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.Message();

  EXPECT_FALSE(f->Rmdir(ctx, "dir/empty"));
  EXPECT_FALSE(f->Mkdir(ctx, "dir"));  // existing: no error
  EXPECT_EQ(f->WriteObject(ctx, "dir", "x", kT1).error().Message(), "memfs: \"dir\" is a directory");
  // The message names the parent that is in the way, "dir/file", and not the full path that was
  // asked for.
  EXPECT_EQ(f->WriteObject(ctx, "dir/file/below", "x", kT1).error().Message(),
            "memfs: \"dir/file\" is an object, not a directory");
  EXPECT_EQ(f->Mkdir(ctx, "dir/file").Message(), "memfs: \"dir/file\" is an object, not a directory");
  EXPECT_EQ(f->WriteObject(ctx, "a//b", "x", kT1).error().Message(), "memfs: invalid object name \"a//b\"");
}

TEST(MemFsTest, RootsShareAStore) {
  auto f = New();
  Write(f, "a/b/c.txt", "c");
  // Slashes around the root are dropped: "/a/b/" becomes "a/b", which is what Root and String
  // report.
  auto sub = New({.root = "/a/b/", .store = f->store()});
  EXPECT_EQ(sub->Root(), "a/b");
  EXPECT_EQ(sub->String(), "memfs:a/b");
  EXPECT_EQ(Names(sub->List(ctx, "").value()), (std::vector<std::string>{"o c.txt"}));
  EXPECT_EQ(Read(sub->NewObject(ctx, "c.txt").value()), "c");
  Write(sub, "d/e", "e");
  EXPECT_EQ(Read(f->NewObject(ctx, "a/b/d/e").value()), "e");

  // A root that does not exist yet lists as missing until something is made in it.
  auto fresh = New({.root = "new", .store = f->store()});
  EXPECT_EQ(fresh->List(ctx, "").error(), fs::ErrorDirNotFound());
  // An empty path means the remote's own root, so this makes the directory "new" in the shared
  // store.
  ASSERT_FALSE(fresh->Mkdir(ctx, ""));
  EXPECT_TRUE(fresh->List(ctx, "")->empty());
}

TEST(MemFsTest, NewFsOnAFileIsRootedAtItsParent) {
  auto f = New();
  Write(f, "dir/file.txt", "x");
  // Both fields of the result are filled here: the error tells that the root named an object, and
  // the remote beside it is usable, rooted one level up.
  fs::NewFsResult r = NewFs({.root = "dir/file.txt", .store = f->store()});
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), "dir");
  EXPECT_TRUE(r.fs->NewObject(ctx, "file.txt").ok());

  fs::NewFsResult dir = NewFs({.root = "dir", .store = f->store()});
  EXPECT_FALSE(dir.err);
  EXPECT_EQ(dir.fs->Root(), "dir");
}

TEST(MemFsTest, ServerSideCopyAndMove) {
  auto f = New();
  auto dst = New({.root = "dst", .store = f->store()});
  auto src = Write(f, "src.txt", "data", kT1);

  // The source belongs to a remote with another root, and the target path is taken from the root
  // of dst, so the copy lands at "dst/copy/c.txt" in the store. Its missing parent "copy" is made
  // on the way.
  auto copied = dst->Features()->Copy(ctx, src, "copy/c.txt");
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ((*copied)->Remote(), "copy/c.txt");
  EXPECT_EQ((*copied)->Fs(), fs::InfoPtr(dst));
  EXPECT_EQ((*copied)->ModTime(ctx), kT1);
  EXPECT_EQ(Read(f->NewObject(ctx, "dst/copy/c.txt").value()), "data");
  EXPECT_EQ(Read(src), "data");

  auto moved = dst->Features()->Move(ctx, src, "m.txt");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(Read(*moved), "data");
  EXPECT_EQ(f->NewObject(ctx, "src.txt").error(), fs::ErrorObjectNotFound());
  // The old object does not follow the data to its new name; it stays bound to "src.txt", which is
  // gone, so opening or moving it again fails.
  EXPECT_EQ(src->Open(ctx, {}).error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(dst->Features()->Move(ctx, src, "again").error(), fs::ErrorObjectNotFound());

  // Objects of another store cannot be copied or moved server-side.
  auto foreign = Write(New(), "f.txt", "x");
  EXPECT_EQ(dst->Copy(ctx, foreign, "f").error(), fs::ErrorCantCopy());
  EXPECT_EQ(dst->Move(ctx, foreign, "f").error(), fs::ErrorCantMove());
}

TEST(MemFsTest, DirMove) {
  auto f = New();
  Write(f, "src/a.txt", "a");
  Write(f, "src/sub/b.txt", "b");
  ASSERT_FALSE(f->Mkdir(ctx, "src/empty"));
  auto old = f->NewObject(ctx, "src/a.txt").value();
  auto dst = New({.root = "to", .store = f->store()});

  // The source path is relative to the root of f and the destination to the root of dst, so "src"
  // ends up as "to/moved" in the store. The empty directory must move along with the files.
  ASSERT_FALSE(dst->DirMove(ctx, f, "src", "moved"));
  EXPECT_EQ(f->List(ctx, "src").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(dst->Dirs(), (std::vector<std::string>{"moved", "moved/empty", "moved/sub"}));
  std::vector<std::string> files;
  for (const auto& e : dst->Files()) files.push_back(e.path + "=" + e.content);
  EXPECT_EQ(files, (std::vector<std::string>{"moved/a.txt=a", "moved/sub/b.txt=b"}));
  EXPECT_EQ(old->Open(ctx, {}).error(), fs::ErrorObjectNotFound());

  ASSERT_FALSE(f->Mkdir(ctx, "other"));
  EXPECT_EQ(dst->DirMove(ctx, f, "nope", "x"), fs::ErrorDirNotFound());
  EXPECT_EQ(dst->DirMove(ctx, f, "other", "moved"), fs::ErrorDirExists());
  // A directory cannot be moved to a place beneath itself. The last case is refused for a
  // different reason: the new remote has its own store.
  EXPECT_EQ(dst->DirMove(ctx, dst, "moved", "moved/sub/deeper"), fs::ErrorCantDirMove());
  EXPECT_EQ(dst->DirMove(ctx, New(), "x", "y"), fs::ErrorCantDirMove());
}

TEST(MemFsTest, PurgeRemovesTheRootAndEverythingUnder) {
  auto f = New();
  Write(f, "keep.txt", "k");
  Write(f, "p/a", "a");
  Write(f, "p/b/c", "c");
  auto in_p = f->NewObject(ctx, "p/a").value();
  auto p = New({.root = "p", .store = f->store()});
  // The root directory itself goes too, so "p" vanishes from the parent's listing and a second
  // Purge finds nothing to remove.
  ASSERT_FALSE(p->Features()->Purge(ctx));
  EXPECT_EQ(Names(f->List(ctx, "").value()), (std::vector<std::string>{"o keep.txt"}));
  EXPECT_EQ(in_p->Open(ctx, {}).error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(p->Purge(ctx), fs::ErrorDirNotFound());
}

TEST(MemFsTest, ListRDeliversEverythingInBatches) {
  auto f = New({.list_r_batch = 2});
  Write(f, "a/1", "1");
  Write(f, "a/b/2", "2");
  Write(f, "c", "3");
  ASSERT_FALSE(f->Mkdir(ctx, "a/empty"));

  std::vector<size_t> sizes;
  fs::DirEntries all;
  // There are six entries, the directories a, a/b and a/empty and three objects, so a batch size
  // of 2 gives exactly three callbacks.
  ASSERT_FALSE(f->Features()->ListR(ctx, "", [&](fs::DirEntries batch) {
    sizes.push_back(batch.size());
    all.insert(all.end(), batch.begin(), batch.end());
    return Error();
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 2}));
  EXPECT_EQ(Names(all), (std::vector<std::string>{"d a", "o a/1", "d a/b", "o a/b/2", "d a/empty", "o c"}));

  all.clear();
  // A trailing slash on the directory is accepted, and the listed directory is not itself among
  // the entries.
  ASSERT_FALSE(f->ListR(ctx, "a/", [&](fs::DirEntries batch) {
    all.insert(all.end(), batch.begin(), batch.end());
    return Error();
  }));
  EXPECT_EQ(Names(all), (std::vector<std::string>{"o a/1", "d a/b", "o a/b/2", "d a/empty"}));

  // A callback error stops the listing and is returned.
  const Error stop = errors::New("stop");
  int calls = 0;
  // Six entries at two per batch would take three callbacks, so a count of 1 shows that the error
  // ended the listing early.
  EXPECT_EQ(f->ListR(ctx, "", [&](fs::DirEntries) {
    ++calls;
    return stop;
  }),
            stop);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f->ListR(ctx, "nope", [](fs::DirEntries) { return Error(); }), fs::ErrorDirNotFound());
}

TEST(MemFsTest, AboutCountsTheStore) {
  auto f = New({.quota = 100});
  Write(f, "a", "12345");
  Write(f, "d/b", "123");
  fs::Usage u = f->Features()->About(ctx).value();
  // Used is the sum of the content sizes, 5 + 3 = 8, which leaves 100 - 8 = 92 free. The directory
  // "d" is not counted as an object.
  EXPECT_EQ(u.Used, 8);
  EXPECT_EQ(u.Objects, 2);
  EXPECT_EQ(u.Total, 100);
  EXPECT_EQ(u.Free, 92);
  EXPECT_FALSE(u.Trashed.has_value());
  EXPECT_FALSE(New()->About(ctx)->Total.has_value());
}

TEST(MemFsTest, OptionalFeaturesFollowTheOptions) {
  std::set<std::string> on;
  for (const auto& [name, enabled] : New()->Features()->Enabled()) {
    if (enabled) on.insert(name);
  }
  // Whole sets are compared, so an unexpected extra feature fails the test too. PutUnchecked is
  // absent because duplicate_files is off by default.
  EXPECT_EQ(on, (std::set<std::string>{"CanHaveEmptyDirectories", "Copy", "Move", "DirMove", "Purge", "ListR",
                                       "PutStream", "About"}));

  auto none = New({.copy = false, .move = false, .dir_move = false, .purge = false, .list_r = false,
                   .put_stream = false, .about = false});
  on.clear();
  for (const auto& [name, enabled] : none->Features()->Enabled()) {
    if (enabled) on.insert(name);
  }
  // Empty directories are supported whatever the options say, so this one remains with every
  // switch off.
  EXPECT_EQ(on, (std::set<std::string>{"CanHaveEmptyDirectories"}));
}

TEST(MemFsTest, DuplicateNames) {
  auto f = New({.duplicate_files = true});
  fs::Features* ft = f->Features();
  EXPECT_TRUE(ft->DuplicateFiles);
  ASSERT_TRUE(ft->PutUnchecked);
  Write(f, "dup", "one", kT1);
  io::StringReader in("two");
  auto src = Write(New(), "dup", "", kT2);
  auto second = ft->PutUnchecked(ctx, in, src, {});
  ASSERT_TRUE(second.ok());

  auto entries = f->List(ctx, "").value();
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::string> contents;
  // Reading through the listed objects must reach each one's own content; a lookup by name would
  // give "one" twice.
  entries.ForObject([&](const fs::ObjectPtr& o) { contents.insert(Read(o)); });
  EXPECT_EQ(contents, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(Read(f->NewObject(ctx, "dup").value()), "one");

  // Removing one leaves the other.
  ASSERT_FALSE((*second)->Remove(ctx));
  EXPECT_EQ(f->List(ctx, "")->size(), 1u);
}

TEST(MemFsTest, CaseInsensitiveStore) {
  auto f = New({.case_insensitive = true});
  EXPECT_TRUE(f->Features()->CaseInsensitive);
  Write(f, "Dir/File.TXT", "x");
  auto o = f->NewObject(ctx, "dir/file.txt");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Read(*o), "x");
  Write(f, "DIR/FILE.txt", "y");  // the same name
  EXPECT_EQ(f->Files().size(), 1u);
  // The directory part is spelled as the caller asked, "dir", while the last part keeps the case
  // first written, "File.TXT", even after the Write under another spelling.
  EXPECT_EQ(Names(f->List(ctx, "dir").value()), (std::vector<std::string>{"o dir/File.TXT"}));
  EXPECT_FALSE(New()->Features()->CaseInsensitive);
}

TEST(MemFsTest, Precision) {
  auto f = New({.precision = seconds(1)});
  auto o = Write(f, "a", "x", kT1);
  EXPECT_EQ(o->ModTime(ctx), Time::Unix(1600000000));
  ASSERT_FALSE(o->SetModTime(ctx, kT2));
  EXPECT_EQ(o->ModTime(ctx), Time::Unix(1700000000));

  auto none = New({.precision = fs::ModTimeNotSupported});
  // Taken before the upload, so the kept time cannot be earlier. Had kT1 been stored instead, it
  // would lie far before this moment.
  const Time before = Time::Now();
  auto n = Write(none, "a", "x", kT1);
  EXPECT_FALSE(n->ModTime(ctx).Before(before));
  EXPECT_EQ(n->SetModTime(ctx, kT1), fs::ErrorCantSetModTime());
  // One remote that keeps no times is enough to make the common window unsupported, although the
  // other is precise to a second.
  EXPECT_EQ(fs::GetModifyWindow({f.get(), none.get()}), fs::ModTimeNotSupported);
}

TEST(MemFsTest, InjectedErrorsFailTheNextCalls) {
  auto f = New();
  const Error retry = fserrors::RetryErrorText("try again");
  f->InjectError(Op::kPut, retry, 2);
  EXPECT_EQ(f->WriteObject(ctx, "a", "x", kT1).error(), retry);
  EXPECT_EQ(f->WriteObject(ctx, "a", "x", kT1).error(), retry);
  EXPECT_TRUE(f->WriteObject(ctx, "a", "x", kT1).ok());
  // The two injected failures count as calls, like the one that succeeded.
  EXPECT_EQ(f->Calls(Op::kPut), 3);
  EXPECT_TRUE(fserrors::IsRetryError(retry));

  // Object operations count and fail on the remote the object came from.
  auto o = f->NewObject(ctx, "a").value();
  f->InjectError(Op::kOpen, retry, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o->Open(ctx, {}).error(), retry);
  f->ClearFaults();
  EXPECT_EQ(Read(o), "x");
  // Three failed opens and the one made by Read add up to 4, so clearing the faults leaves the
  // counters alone.
  EXPECT_EQ(f->Calls(Op::kOpen), 4);
  f->ResetCalls();
  EXPECT_EQ(f->Calls(Op::kOpen), 0);
}

TEST(MemFsTest, InjectedReadErrorsAndHooks) {
  auto f = New();
  auto o = Write(f, "big", "0123456789");
  const Error cut = errors::New("connection reset");
  f->InjectReadError(4, cut);
  // Open itself succeeds; the injected error appears only while reading. ReadFull asks for ten
  // bytes, gets the first four and then the error.
  auto r = o->Open(ctx, {}).value();
  std::string got(10, '\0');
  auto res = io::ReadFull(*r, io::AsWritableBytes(got));
  EXPECT_EQ(res.n, 4u);
  EXPECT_EQ(res.err, cut);
  EXPECT_EQ(Read(o), "0123456789");  // only the next reader failed

  const Error denied = errors::New("denied");
  std::vector<std::string> seen;
  // The hook is set after the earlier calls, so the list starts with the lookups below. It holds
  // references to local variables and must not be called once they are gone.
  f->SetHook([&](Op op, const std::string& path) {
    seen.push_back(std::string(OpName(op)) + " " + path);
    return path == "secret" ? denied : Error();
  });
  EXPECT_EQ(f->NewObject(ctx, "secret").error(), denied);
  EXPECT_TRUE(f->NewObject(ctx, "big").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"NewObject secret", "NewObject big"}));
  f->SetHook(nullptr);

  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_EQ(f->List(cancelled, "").error(), ErrCanceled());
}

TEST(MemFsTest, ConcurrentUse) {
  auto f = New();
  std::vector<std::thread> threads;
  // File names are unique to a thread and step, such as "d2/f1_7", but all threads share the
  // directories d0 to d4, so they compete to make the same parents and list directories that
  // others are changing.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([f, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(t) + "_" + std::to_string(i);
        auto o = f->WriteObject(ctx, name, name, kT1);
        // A failed ASSERT here leaves only this thread's function, not the test, so the others
        // carry on and the final count fails as well.
        ASSERT_TRUE(o.ok());
        EXPECT_EQ(Read(*o), name);
        EXPECT_TRUE((*o)->Hash(ctx, hash::MD5).ok());
        EXPECT_TRUE(f->List(ctx, "d" + std::to_string(i % 5)).ok());
        if (i % 3 == 0) {
          EXPECT_FALSE((*o)->Remove(ctx));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread removes the files whose i is a multiple of 3, from 0 to 48, which is 17 of 50.
  // That leaves 33 per thread and 132 in all.
  EXPECT_EQ(f->Files().size(), 4u * (50 - 17));
}

}  // namespace
}  // namespace zorvex::memfs
