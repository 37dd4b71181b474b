// The read-write handle over the disk cache, with the in-memory remote (faults and call counts) and
// with the local backend.
#include "vfs/read_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "vfs/cache_test_helpers.h"
#include "vfs/file.h"
#include "vfs/read.h"
#include "vfs/test_helpers.h"
#include "vfs/write.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::vfs {
namespace {

using testing::Bytes;
using testing::CacheFixture;
namespace stdfs = std::filesystem;
using testing::LogCapture;

const Time kT1 = Time::Unix(1'600'000'000);

bool IsRW(const HandlePtr& h) { return dynamic_cast<RWFileHandle*>(h.get()) != nullptr; }

TEST(RWHandle, OpensAreRoutedByCacheMode) {
  struct Case {
    CacheMode mode;
    int flags;
    const char* kind;  // "r", "w" or "rw"
  };
  const Case cases[] = {
      {CacheModeMinimal, O_RDWR, "rw"},   {CacheModeMinimal, O_WRONLY, "w"},
      {CacheModeMinimal, O_WRONLY | O_APPEND, "rw"}, {CacheModeMinimal, O_RDONLY, "r"},
      {CacheModeWrites, O_WRONLY, "rw"},  {CacheModeWrites, O_RDONLY, "r"},
      {CacheModeFull, O_RDONLY, "rw"},
  };
  for (const auto& tc : cases) {
    CacheFixture fx(tc.mode);
    ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "data", kT1).ok());
    auto h = fx.Open("f", tc.flags | (tc.flags == O_WRONLY ? O_TRUNC : 0));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    const char* kind = IsRW(*h) ? "rw" : dynamic_cast<WriteFileHandle*>(h->get()) != nullptr ? "w" : "r";
    EXPECT_STREQ(kind, tc.kind) << tc.mode.String() << " " << decodeOpenFlags(tc.flags);
    EXPECT_FALSE((*h)->Close());
  }
  // Under writes, a read-only open of a path the cache holds a copy of goes to the cache.
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "data", kT1).ok());
  auto w = fx.Open("f", O_RDWR);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->WriteAt(Bytes("D"), 0).err);
  auto r = fx.Open("f", O_RDONLY);  // open in the cache
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(IsRW(*r));
  EXPECT_EQ(fx.ReadAll(*r), "Data");
  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE((*w)->Close());
  r = fx.Open("f", O_RDONLY);  // present in the cache
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(IsRW(*r));
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(fx.Content("f"), "Data");
}

TEST(RWHandle, ReadsFetchOnFirstNeedOnly) {
  CacheFixture fx(CacheModeFull);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/f", "hello world", kT1).ok());
  auto h = fx.Open("d/f", O_RDONLY);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ((*h)->String(), "d/f (rw)");
  fx.mem->ResetCalls();
  auto pos = (*h)->Seek(0, SEEK_SET);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 0);
  EXPECT_EQ(fx.CachedContent("d/f"), "<missing>");
  std::string buf(5, '\0');
  auto r = (*h)->Read(std::as_writable_bytes(std::span<char>(buf.data(), buf.size())));
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(buf, "hello");
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 1);
  EXPECT_EQ(fx.CachedContent("d/f"), "hello world");
  EXPECT_EQ(stdfs::status(fx.c()->toOSPath("d/f")).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ((*h)->Write(Bytes("x")).err, EBADF_());
  EXPECT_FALSE((*h)->Close());
  // A second open uses the copy: the transfer decision finds it the same.
  h = fx.Open("d/f", O_RDONLY);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fx.ReadAll(*h), "hello world");
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 1);
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kPut) + fx.mem->Calls(memfs::Op::kUpdate), 0);
  // A changed remote object refreshes the copy at the next open.
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/f", "new content", kT1.Add(std::chrono::hours(1))).ok());
  fx.v->FlushDirCache();
  h = fx.Open("d/f", O_RDONLY);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fx.ReadAll(*h), "new content");
  EXPECT_FALSE((*h)->Close());
}

TEST(RWHandle, WritesAtAnyOffsetAndUploadOnClose) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "0123456789", kT1).ok());
  auto h = fx.Open("f", O_RDWR);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE((*h)->WriteAt(Bytes("ab"), 8).err);
  auto node = fx.v->Stat(fx.ctx, "f");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)->Size(), 10);
  ASSERT_FALSE((*h)->WriteAt(Bytes("XY"), 14).err);  // past the end: a hole
  EXPECT_EQ((*node)->Size(), 16);
  ASSERT_FALSE((*h)->Truncate(12));
  EXPECT_EQ((*node)->Size(), 12);
  auto pos = (*h)->Seek(2, SEEK_SET);
  ASSERT_TRUE(pos.ok());
  ASSERT_FALSE((*h)->WriteString("--").err);
  EXPECT_EQ(fx.Content("f"), "0123456789");  // nothing uploaded before the close
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("f"), std::string("01--4567ab\0\0", 12));
  EXPECT_EQ((*node)->Size(), 12);
  EXPECT_EQ((*h)->Close(), ECLOSED_());
  EXPECT_EQ((*h)->Read({}).err, ECLOSED_());
  EXPECT_EQ((*h)->Seek(0, 0).error(), ECLOSED_());
}

TEST(RWHandle, AppendCreateExclusiveAndAccessModes) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "abc", kT1).ok());
  auto h = fx.Open("f", O_WRONLY | O_APPEND);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->WriteAt(Bytes("d"), 0).err);  // the offset is ignored: O_APPEND
  ASSERT_FALSE((*h)->Write(Bytes("e")).err);
  EXPECT_EQ((*h)->Read(std::span<std::byte>()).err, EBADF_());
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("f"), "abcde");

  // O_EXCL on a file that exists; the check of the handle itself, past the VFS's own.
  auto node = fx.v->Stat(fx.ctx, "f");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(RWFileHandle::newRWFileHandle((*node)->VFS()->Root(), std::static_pointer_cast<File>(*node), "f",
                                          O_RDWR | O_CREATE | O_EXCL)
                .error(),
            EEXIST_());
  // A new file: the empty copy is made at once and the close uploads an empty file.
  h = fx.Open("new", O_WRONLY | O_CREATE | O_EXCL);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(fx.CachedContent("new"), "");
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("new"), "");
  // Created read-only: the copy is made but nothing is uploaded.
  CacheFixture full(CacheModeFull);
  h = full.Open("ro", O_RDONLY | O_CREATE);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(full.CachedContent("ro"), "");
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(full.Content("ro"), "<missing>");
}

TEST(RWHandle, RenamesTakeTheCopyAlongAndNewFilesStartEmpty) {
  CacheFixture fx(CacheModeWrites);
  auto write = [&](const std::string& path, int flags, std::string_view data) {
    auto h = fx.Open(path, O_WRONLY | flags);
    ASSERT_TRUE(h.ok()) << path << ": " << h.error().Message();
    ASSERT_FALSE((*h)->Write(Bytes(data)).err);
    ASSERT_FALSE((*h)->Close());
  };
  // The lock-file pattern: made exclusively, renamed into place, made again.
  const std::string old(120, 'o');
  write("x.lock", O_CREATE | O_EXCL, old);
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "x.lock", "x"));
  EXPECT_EQ(fx.CachedContent("x.lock"), "<missing>");
  EXPECT_EQ(fx.CachedContent("x"), old);
  write("x.lock", O_CREATE | O_EXCL, "NEW");
  EXPECT_EQ(fx.Content("x.lock"), "NEW");
  EXPECT_EQ(fx.Content("x"), old);

  // A copy under a name the remote does not have is not the content of a file made there now.
  ASSERT_TRUE(fx.c()->mkdir("stale").ok());
  std::ofstream(fx.c()->toOSPath("stale"), std::ios::binary) << "LEFT-OVER";
  write("stale", O_CREATE, "N");
  EXPECT_EQ(fx.Content("stale"), "N");

  // A directory's copies move with it; a file renamed onto one with a copy replaces that copy.
  ASSERT_TRUE(fx.v->Root()->Mkdir(fx.ctx, "d").ok());
  write("d/a", O_CREATE, "in d");
  write("other", O_CREATE, "other");
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "d", "e"));
  EXPECT_EQ(fx.CachedContent("d/a"), "<missing>");
  EXPECT_EQ(fx.CachedContent("e/a"), "in d");
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "other", "e/a"));
  EXPECT_EQ(fx.CachedContent("e/a"), "other");
  auto h = fx.Open("e/a", O_RDONLY);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fx.ReadAll(*h), "other");
  EXPECT_FALSE((*h)->Close());
}

TEST(RWHandle, TheCopyIsOpenedOnlyWithFlagsItHonours) {
  // O_DIRECT would make every write of an unaligned buffer fail.
  CacheFixture fx(CacheModeWrites);
  auto h = fx.Open("direct", O_WRONLY | O_CREATE | O_TRUNC | O_DIRECT | O_NOATIME);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  std::string data(1000, 'd');
  auto w = (*h)->WriteAt(Bytes(std::string_view(data).substr(1)), 0);
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("direct"), data.substr(1));
}

TEST(RWHandle, TruncatingOpensFetchNothing) {
  for (const bool by_flag : {true, false}) {
    CacheFixture fx(CacheModeWrites);
    ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "old data", kT1).ok());
    fx.mem->ResetCalls();
    auto h = fx.Open("f", by_flag ? O_WRONLY | O_TRUNC : O_RDWR);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    if (!by_flag) {
      ASSERT_FALSE((*h)->Truncate(0));
    }
    ASSERT_FALSE((*h)->WriteString("new").err);
    EXPECT_FALSE((*h)->Close());
    EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 0) << by_flag;
    EXPECT_EQ(fx.Content("f"), "new");
  }
}

TEST(RWHandle, ReadOnlyUseUploadsNothing) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "abc", kT1).ok());
  LogCapture log;
  auto h = fx.Open("f", O_RDWR);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fx.ReadAll(*h), "abc");
  // Truncate is not refused on a read-only handle, but such a handle is no writer.
  fx.mem->ResetCalls();
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kPut) + fx.mem->Calls(memfs::Op::kUpdate), 0);
  EXPECT_EQ(log.Count("not modified so not transferring"), 1);
  CacheFixture full(CacheModeFull);
  ASSERT_TRUE(full.mem->WriteObject(full.ctx, "f", "abc", kT1).ok());
  h = full.Open("f", O_RDONLY);
  ASSERT_TRUE(h.ok());
  (*h)->Truncate(1).Ignore();  // the local file may refuse it on a read-only descriptor
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(full.Content("f"), "abc");
}

TEST(RWHandle, TwoWritersOnlyTheLastCloseUploadsBoth) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "....", kT1).ok());
  auto a = fx.Open("f", O_RDWR);
  auto b = fx.Open("f", O_RDWR);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->WriteAt(Bytes("A"), 0).err);
  ASSERT_FALSE((*b)->WriteAt(Bytes("B"), 3).err);
  fx.mem->ResetCalls();
  EXPECT_FALSE((*a)->Close());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kUpdate), 0);
  EXPECT_EQ(fx.Content("f"), "....");
  EXPECT_FALSE((*b)->Close());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kUpdate), 1);
  EXPECT_EQ(fx.Content("f"), "A..B");
}

TEST(RWHandle, FlushUploadsAndTheHandleStaysOpen) {
  CacheFixture fx(CacheModeWrites);
  LogCapture log;
  auto h = fx.Open("f", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE((*h)->Flush());  // nothing written yet
  EXPECT_EQ(log.Count("RWFileHandle.Flush ignoring flush on unwritten handle"), 1);
  ASSERT_FALSE((*h)->WriteString("x").err);
  EXPECT_FALSE((*h)->Flush());
  EXPECT_EQ(fx.Content("f"), "x");
  // Writes go on after it (a forked child's close flushes), and the last close uploads them.
  ASSERT_FALSE((*h)->Write(Bytes("y")).err);
  fx.mem->ResetCalls();
  EXPECT_FALSE((*h)->Flush());
  EXPECT_EQ(fx.Content("f"), "xy");
  EXPECT_FALSE((*h)->Flush());  // nothing new: no upload
  EXPECT_FALSE((*h)->Release());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kUpdate), 1);
  EXPECT_FALSE((*h)->Flush());
  EXPECT_EQ(log.Count("RWFileHandle.Flush nothing to do"), 1);
  EXPECT_FALSE((*h)->Release());
  EXPECT_EQ(log.Count("RWFileHandle.Release nothing to do"), 1);

  // With another writer open, the last close uploads both.
  auto a = fx.Open("f", O_RDWR);
  auto b = fx.Open("f", O_RDWR);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->WriteAt(Bytes("A"), 0).err);
  EXPECT_FALSE((*a)->Flush());
  EXPECT_EQ(fx.Content("f"), "xy");
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
  EXPECT_EQ(fx.Content("f"), "Ay");
}

// A handle aborted (its client went before the end) or whose write failed stores nothing: the
// remote keeps its file, a new name is not made, and the copy is not left for a later upload.
TEST(RWHandle, AbortedOrFailedWritesAreNeverUploaded) {
  struct Case {
    const char* name;
    bool exists;
    int flags;
    bool failWrite;  // the close follows a failed write instead of an Abort
  };
  const Case cases[] = {
      {"existing truncated", true, O_WRONLY | O_CREATE | O_TRUNC, false},
      {"existing in place", true, O_RDWR, false},
      {"new", false, O_WRONLY | O_CREATE | O_TRUNC, false},
      {"existing, failed write", true, O_WRONLY | O_CREATE | O_TRUNC, true},
      {"new, failed write", false, O_WRONLY | O_CREATE | O_TRUNC, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (CacheMode mode : {CacheModeWrites, CacheModeFull}) {
      CacheFixture fx(mode);
      ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/other", "", kT1).ok());
      if (tc.exists) {
        ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/f", "old data", kT1).ok());
      }
      auto h = fx.Open("d/f", tc.flags);
      ASSERT_TRUE(h.ok()) << h.error().Message();
      ASSERT_FALSE((*h)->WriteAt(Bytes("PART"), 0).err);
      fx.mem->ResetCalls();
      if (tc.failWrite) {
        // The copy cannot take more: the write fails (past the largest file size).
        EXPECT_TRUE((*h)->WriteAt(Bytes("MORE"), std::numeric_limits<int64_t>::max() - 8).err);
        EXPECT_TRUE((*h)->Flush());
        EXPECT_TRUE((*h)->Close());
      } else {
        EXPECT_FALSE((*h)->Abort());
      }
      EXPECT_EQ((*h)->Close(), ECLOSED_());
      EXPECT_EQ(fx.mem->Calls(memfs::Op::kUpdate) + fx.mem->Calls(memfs::Op::kPut), 0);
      EXPECT_EQ(fx.Content("d/f"), tc.exists ? "old data" : "<missing>");
      EXPECT_EQ(fx.CachedContent("d/f"), "<missing>");
      EXPECT_FALSE(fx.c()->pending("d/f"));
      fx.c()->clean();  // nothing is left to retry
      EXPECT_EQ(fx.Content("d/f"), tc.exists ? "old data" : "<missing>");
      auto node = fx.v->Stat(fx.ctx, "d/f");
      if (tc.exists) {
        ASSERT_TRUE(node.ok());
        EXPECT_EQ((*node)->Size(), 8);
        auto r = fx.Open("d/f", O_RDONLY);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(fx.ReadAll(*r), "old data");
        EXPECT_FALSE((*r)->Close());
      } else {
        EXPECT_FALSE(node.ok());
      }
    }
  }
}

// The copy is marked before its upload starts: a process that dies during the upload leaves it
// marked, so the next run uploads it instead of fetching the remote's old file over it.
TEST(RWHandle, TheCopyIsMarkedWhileItsUploadRuns) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "old", kT1).ok());
  auto h = fx.Open("f", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->WriteString("new").err);
  bool marked_during_upload = false;
  fx.mem->SetHook([&](memfs::Op op, const std::string&) {
    if (op == memfs::Op::kUpdate) marked_during_upload = stdfs::exists(fx.c()->metaRoot + "/f");
    return Error();
  });
  EXPECT_FALSE((*h)->Close());
  EXPECT_TRUE(marked_during_upload);
  EXPECT_FALSE(stdfs::exists(fx.c()->metaRoot + "/f"));
  EXPECT_EQ(fx.Content("f"), "new");
}

// A pending edit is the file: its size is the copy's, not the remote's.
TEST(RWHandle, APendingEditGivesTheSize) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "NEW", kT1).ok());
  auto h = fx.Open("f", O_WRONLY | O_APPEND);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->WriteString("!").err);
  fx.mem->InjectError(memfs::Op::kUpdate, Errorf("upload refused"), 1);
  EXPECT_TRUE((*h)->Close());
  auto node = fx.v->Stat(fx.ctx, "f");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)->Size(), 4);
  fx.c()->clean();
  EXPECT_EQ(fx.Content("f"), "NEW!");
  EXPECT_EQ((*node)->Size(), 4);
}

// A file removed while a writer has it open is gone: the close uploads nothing and succeeds.
TEST(RWHandle, RemovedWhileOpenIsNotUploaded) {
  CacheFixture fx(CacheModeWrites);
  auto h = fx.Open("f", O_WRONLY | O_CREATE | O_TRUNC);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->WriteString("gone").err);
  auto node = fx.v->Stat(fx.ctx, "f");
  ASSERT_TRUE(node.ok());
  EXPECT_FALSE((*node)->Remove(fx.ctx));
  LogCapture log;
  EXPECT_FALSE((*h)->Flush());
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("f"), "<missing>");
  EXPECT_FALSE(fx.c()->pending("f"));
  EXPECT_EQ(log.Count("failed"), 0);
}

// An upload that fails twice then works: the edit is kept, read back by a reopen, and reaches the
// remote at a later retry.
// The servers' whole-file uploads: each on a copy of its own, the file replaced at a clean close
// only, the last one winning; an abort, a failed write or a failed upload leaves the file as it
// was and nothing behind.
TEST(RWHandle, WholeFileUploadsNeverMix) {
  const int whole = O_WRONLY | O_CREATE | O_TRUNC | O_WHOLE;
  for (CacheMode mode : {CacheModeWrites, CacheModeFull}) {
    SCOPED_TRACE(mode.String());
    CacheFixture fx(mode);
    ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/f", "old", kT1).ok());
    const stdfs::path copies = fx.dir / "cache" / "vfsUpload";
    auto a = fx.Open("d/f", whole);
    auto b = fx.Open("d/f", whole);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_FALSE((*a)->Write(Bytes("AAAA")).err);
    ASSERT_FALSE((*b)->Write(Bytes("BB")).err);
    ASSERT_FALSE((*a)->Write(Bytes("AAAA")).err);
    EXPECT_EQ(fx.Content("d/f"), "old");  // nothing is stored before a close
    EXPECT_FALSE((*a)->Close());
    EXPECT_EQ(fx.Content("d/f"), "AAAAAAAA");
    ASSERT_FALSE((*b)->WriteAt(Bytes("bb"), 2).err);
    EXPECT_FALSE((*b)->Close());
    EXPECT_EQ(fx.Content("d/f"), "BBbb");
    auto r = fx.Open("d/f", O_RDONLY);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(fx.ReadAll(*r), "BBbb");
    EXPECT_FALSE((*r)->Close());

    // Ends that store nothing: an abort, a failed upload.
    auto c = fx.Open("d/f", whole);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write(Bytes("half")).err);
    EXPECT_FALSE((*c)->Abort());
    c = fx.Open("d/f", whole);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write(Bytes("refused")).err);
    fx.mem->InjectError(memfs::Op::kUpdate, Errorf("upload refused"), 1);
    EXPECT_THAT((*c)->Close().Message(), ::testing::HasSubstr("upload refused"));
    EXPECT_EQ(fx.Content("d/f"), "BBbb");
    EXPECT_FALSE(fx.c()->pending("d/f"));

    // A new name aborted is not made.
    auto n = fx.Open("d/new", O_WRONLY | O_CREATE | O_WHOLE);
    ASSERT_TRUE(n.ok());
    ASSERT_FALSE((*n)->Write(Bytes("x")).err);
    EXPECT_FALSE((*n)->Abort());
    EXPECT_EQ(fx.Content("d/new"), "<missing>");
    EXPECT_EQ(fx.v->Stat(fx.ctx, "d/new").error(), ENOENT_());
    EXPECT_TRUE(stdfs::is_empty(copies));
  }
}

// Copies of whole-file uploads that a dead process left behind go at the next one: not a copy
// another process holds locked, nor one written lately.
TEST(RWHandle, WholeFileCopiesLeftBehindAreSwept) {
  CacheFixture fx(CacheModeWrites);
  const stdfs::path copies = fx.dir / "cache" / "vfsUpload";
  stdfs::create_directories(copies);
  auto make = [&](const std::string& name, bool old) {
    const std::string p = (copies / name).string();
    std::ofstream(p) << "left";
    if (old) {
      const struct ::timespec t[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
    return p;
  };
  const std::string stale = make("upload-stale", true), recent = make("upload-recent", false);
  const std::string held = make("upload-held", true);
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto h = fx.Open("f", O_WRONLY | O_CREATE | O_TRUNC | O_WHOLE);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(stdfs::exists(recent));
  EXPECT_TRUE(stdfs::exists(held));
  EXPECT_FALSE((*h)->Close());
  ::close(fd);
}

TEST(RWHandle, FailedUploadKeepsTheEditUntilARetryWorks) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/f", "remote old", kT1).ok());
  fx.v->Opt.CacheMaxAge = std::chrono::nanoseconds(0);  // every unopened copy is due for removal
  auto h = fx.Open("d/f", O_RDWR);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->WriteAt(Bytes("MY EDIT"), 0).err);
  fx.mem->InjectError(memfs::Op::kUpdate, Errorf("upload refused"), 2);
  LogCapture log;
  Error err = (*h)->Close();
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("failed to transfer file from cache to remote: "));
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("upload refused"));
  EXPECT_EQ(fx.Content("d/f"), "remote old");
  CachePtr c = fx.c();
  EXPECT_TRUE(c->pending("d/f"));
  EXPECT_TRUE(stdfs::exists(c->metaRoot + "/d/f"));

  // A reopen reads the edit, not the remote's data; a reader's close uploads nothing.
  auto r = fx.Open("d/f", O_RDONLY);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fx.ReadAll(*r), "MY EDITold");
  EXPECT_FALSE((*r)->Close());

  // The cleaner's pass retries (and fails: the ERROR names the file) and purges nothing marked.
  log.Clear();
  c->clean();
  EXPECT_EQ(log.Count("d/f: Failed to upload cached copy, will retry"), 1);
  EXPECT_EQ(fx.CachedContent("d/f"), "MY EDITold");
  EXPECT_TRUE(c->pending("d/f"));

  // The next writer's close uploads, although it changed nothing, and clears the mark.
  auto w = fx.Open("d/f", O_RDWR);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(fx.ReadAll(*w), "MY EDITold");
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(fx.Content("d/f"), "MY EDITold");
  EXPECT_FALSE(c->pending("d/f"));
  EXPECT_FALSE(stdfs::exists(c->metaRoot + "/d/f"));
  // Now an ordinary copy: the age step may take it.
  c->clean();
  EXPECT_EQ(fx.CachedContent("d/f"), "<missing>");
}

TEST(RWHandle, CleanerRetryUploadsAndUpdatesTheNode) {
  CacheFixture fx(CacheModeWrites);
  auto h = fx.Open("new", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->WriteString("fresh").err);
  fx.mem->InjectError(memfs::Op::kPut, Errorf("upload refused"), 1);
  EXPECT_TRUE((*h)->Close());
  EXPECT_EQ(fx.Content("new"), "<missing>");
  fx.c()->clean();
  EXPECT_EQ(fx.Content("new"), "fresh");
  EXPECT_FALSE(fx.c()->pending("new"));
  auto node = fx.v->Stat(fx.ctx, "new");
  ASSERT_TRUE(node.ok());
  EXPECT_NE((*node)->DirEntry(), nullptr);
  EXPECT_EQ((*node)->Size(), 5);
}

TEST(RWHandle, RemoveDropsTheCopyAndItsMark) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "abc", kT1).ok());
  auto h = fx.Open("f", O_RDWR);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->WriteString("x").err);
  fx.mem->InjectError(memfs::Op::kUpdate, Errorf("upload refused"), 1);
  EXPECT_TRUE((*h)->Close());
  auto node = fx.v->Stat(fx.ctx, "f");
  ASSERT_TRUE(node.ok());
  EXPECT_FALSE((*node)->Remove(fx.ctx));
  EXPECT_EQ(fx.CachedContent("f"), "<missing>");
  EXPECT_FALSE(fx.c()->pending("f"));
}

TEST(RWHandle, BadCacheDirectories) {
  // The cache's root is lost after the cache was made (a file where it should be): the open fails.
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/f", "abc", kT1).ok());
  const std::string saved = fx.c()->root;
  stdfs::remove_all(saved);
  std::ofstream(saved) << "not a directory";
  auto h = fx.Open("d/f", O_RDWR);
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().Message(), ::testing::StartsWith("open RW handle failed to make cache directory: "));
  EXPECT_EQ(fx.c()->opens("d/f"), 0);  // the registration was released

  // A cache that cannot be made (its root is a file, or the remote cache cannot make a remote
  // of its directory): the VFS runs without a cache.
  struct Case {
    std::string dir;
    const char* log;
  };
  const std::string file = (fx.dir / "a-file").string();
  std::ofstream(file) << "not a directory";
  const Case cases[] = {
      {file, "Failed to create vfs cache - disabling: "},
      {"nosuchremote:cache", "Failed to create vfs cache - disabling: failed to create cache remote: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.dir);
    LogCapture log;
    config::SetCacheDir(tc.dir);
    ::zorvex::cache::Clear();
    Options opt = DefaultOpt;
    opt.CacheMode = CacheModeFull;
    VFSPtr v = New(fx.mem, &opt);
    EXPECT_EQ(v->diskCache(), nullptr);
    EXPECT_EQ(log.Count(tc.log), 1);
    EXPECT_EQ(v->Opt.CacheMode, CacheModeOff);
    auto r = v->OpenFile(fx.ctx, "d/f", O_RDONLY, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(IsRW(*r));
    EXPECT_FALSE((*r)->Close());
    // Writes work, without the cache.
    auto w = v->OpenFile(fx.ctx, "d/g", O_WRONLY | O_CREATE | O_TRUNC, 0644);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_FALSE((*w)->WriteString("g").err);
    EXPECT_FALSE((*w)->Close());
    EXPECT_FALSE(v->CleanUp());
  }
}

TEST(RWHandle, LocalBackendRandomWrites) {
  backend::local::Register();
  testutil::TempDir remote("vfsrw-remote");
  const std::string tmpl = remote.path();
  auto local = backend::local::NewFsFromOptions("local", tmpl, backend::local::Options{});
  ASSERT_FALSE(local.err);
  std::string want(64 * 1024, 'z');
  std::ofstream(tmpl + "/big") << want;
  {
    CacheFixture fx(CacheModeWrites, local.fs);
    auto h = fx.Open("big", O_RDWR);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      const int64_t off = static_cast<int64_t>(rng() % (want.size() - 16));
      const std::string chunk(16, static_cast<char>('a' + i % 26));
      ASSERT_FALSE((*h)->WriteAt(Bytes(chunk), off).err);
      want.replace(static_cast<size_t>(off), chunk.size(), chunk);
    }
    EXPECT_FALSE((*h)->Close());
    std::ifstream in(tmpl + "/big", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), want);
  }
}


// The node whose name another file is renamed onto, in every cache mode: a handle opened (at
// once, as the mount opens) before serves the old version whole (the node's size still its),
// and a later open of the node serves the new version whole.
TEST(RenamedOnto, EveryOpenServesOneVersionWhole) {
  for (CacheMode mode : {CacheModeOff, CacheModeWrites, CacheModeFull}) {
    SCOPED_TRACE(mode.String());
    CacheFixture fx(mode);
    ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "doc", "version one", kT1).ok());
    auto old_node = fx.v->Stat(fx.ctx, "doc");
    ASSERT_TRUE(old_node.ok());
    auto before = static_cast<File&>(**old_node).OpenAtOnce(fx.ctx, O_RDONLY);
    ASSERT_TRUE(before.ok()) << before.error().Message();
    auto tmp = fx.Open("doc.tmp", O_WRONLY | O_CREATE | O_TRUNC);
    ASSERT_TRUE(tmp.ok());
    ASSERT_FALSE((*tmp)->WriteString("version two, longer").err);
    ASSERT_FALSE((*tmp)->Close());
    ASSERT_FALSE(fx.v->Rename(fx.ctx, "doc.tmp", "doc"));

    EXPECT_EQ(fx.ReadAll(*before), "version one");
    EXPECT_FALSE((*before)->Close());
    auto& replaced = static_cast<File&>(**old_node);
    EXPECT_TRUE(replaced.replaced());
    EXPECT_EQ(replaced.Size(), 11);  // what the handles opened before it serve
    auto after = replaced.OpenAtOnce(fx.ctx, O_RDONLY);
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_EQ(fx.ReadAll(*after), "version two, longer");
    EXPECT_FALSE((*after)->Close());
    auto current = fx.Open("doc", O_RDONLY);
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(fx.ReadAll(*current), "version two, longer");
    EXPECT_FALSE((*current)->Close());
  }
}

// A file made through the VFS answers its own time from its making on: not its directory's while
// it is written, and the same once its upload has stored it.
TEST(NewFileTime, OwnFromTheStartAndUnchangedByTheUpload) {
  for (CacheMode mode : {CacheModeOff, CacheModeWrites, CacheModeFull}) {
    SCOPED_TRACE(mode.String());
    CacheFixture fx(mode);
    ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/old", "x", kT1).ok());
    const Time start = Time::Now();
    auto h = fx.Open("d/new", O_WRONLY | O_CREATE | O_TRUNC);
    ASSERT_TRUE(h.ok());
    auto node = (*h)->Node();
    ASSERT_NE(node, nullptr);
    const Time made = node->ModTime();
    EXPECT_FALSE(made.Before(start)) << made.UnixNanos() << " " << start.UnixNanos();
    ASSERT_FALSE((*h)->WriteString("content").err);
    const Time written = node->ModTime();
    EXPECT_FALSE(written.Before(made));
    ASSERT_FALSE((*h)->Close());
    EXPECT_EQ(node->ModTime(), written);
    for (const auto& e : fx.mem->Files()) {
      if (e.path == "d/new") {
        EXPECT_EQ(e.mod_time, written);
      }
    }
    // A time set while it is open is the one it answers, and keeps.
    auto again = fx.Open("d/new", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(again.ok());
    ASSERT_FALSE((*again)->WriteString("more").err);
    ASSERT_FALSE(node->SetModTime(fx.ctx, kT1));
    EXPECT_EQ(node->ModTime(), kT1);
    ASSERT_FALSE((*again)->Close());
    EXPECT_EQ(node->ModTime(), kT1);
  }
}

// A time set while the file is open (cp -a sets it before its close) goes up with the data: the
// remote stores it without a call of its own; one set after that upload is still applied.
TEST(RWHandle, ATimeSetWhileOpenGoesUpWithTheData) {
  const Time kSet = Time::Unix(1'500'000'000, 123456789);
  const Time kLater = Time::Unix(1'400'000'000);
  auto remoteTime = [](CacheFixture& fx, const std::string& path) {
    for (const auto& e : fx.mem->Files())
      if (e.path == path) return e.mod_time;
    return Time();
  };
  for (CacheMode mode : {CacheModeWrites, CacheModeFull}) {
    SCOPED_TRACE(mode.String());
    for (bool exists : {false, true}) {
      SCOPED_TRACE(exists ? "existing" : "new");
      CacheFixture fx(mode);
      if (exists) {
        ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "old", kT1).ok());
      }
      auto h = fx.Open("f", O_WRONLY | O_CREATE | O_TRUNC);
      ASSERT_TRUE(h.ok());
      ASSERT_FALSE((*h)->WriteString("new data").err);
      auto node = (*h)->Node();
      ASSERT_FALSE(node->SetModTime(fx.ctx, kSet));
      fx.mem->ResetCalls();
      ASSERT_FALSE((*h)->Flush());
      EXPECT_EQ(fx.Content("f"), "new data");
      EXPECT_EQ(remoteTime(fx, "f"), kSet);
      EXPECT_EQ(fx.mem->Calls(memfs::Op::kSetModTime), 0);
      // Set again after the upload, before the close: applied.
      ASSERT_FALSE(node->SetModTime(fx.ctx, kLater));
      ASSERT_FALSE((*h)->Close());
      EXPECT_EQ(remoteTime(fx, "f"), kLater);
      EXPECT_EQ(node->ModTime(), kLater);
      EXPECT_EQ(fx.Content("f"), "new data");
    }
  }
}

// The copy carries the time set while it was open: another version of the file, of the remote's
// size and time (cp -a of it), still goes up, at the close and at a retry after a failed upload.
TEST(RWHandle, AnotherVersionOfTheSameSizeAndTimeGoesUp) {
  for (bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "retried" : "at the close");
    CacheFixture fx(CacheModeWrites);
    ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/f", "aaaa", kT1).ok());
    auto h = fx.Open("d/f", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE((*h)->WriteString("bbbb").err);
    ASSERT_FALSE((*h)->Node()->SetModTime(fx.ctx, kT1));
    if (retried) fx.mem->InjectError(memfs::Op::kUpdate, Errorf("upload refused"), 1);
    EXPECT_EQ(static_cast<bool>((*h)->Close()), retried);
    if (retried) {
      EXPECT_EQ(fx.Content("d/f"), "aaaa");
      fx.c()->clean();
    }
    EXPECT_EQ(fx.Content("d/f"), "bbbb");
    EXPECT_FALSE(fx.c()->pending("d/f"));
  }
}

}  // namespace
}  // namespace zorvex::vfs
