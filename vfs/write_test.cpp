// The streaming write handle, over the in-memory remote and the local backend.
#include "vfs/write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/local/local.h"
#include "fs/config_info.h"
#include "lib/testutil/wait.h"
#include "vfs/test_helpers.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using std::chrono::milliseconds;

// A fixed time for files put on the remote before a test opens them.
const Time kT1 = Time::Unix(1'600'000'000);

// The span only views the characters, so the string behind s must live until the write returns.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

// A VFS over an empty in-memory remote of its own. The wait for a gap is cut to 300 ms so that
// tests which let it run out stay quick.
struct Fixture {
  Fixture() {
    v = New(mem);
    v->writeWait = milliseconds(300);
  }
  // Asks the remote and not the VFS, so it shows what was really stored. The "<missing>" answer
  // tells an absent file from an empty one.
  std::string Content(const std::string& path) {
    for (const auto& f : mem->Files())
      if (f.path == path) return f.content;
    return "<missing>";
  }
  Result<HandlePtr> Open(const std::string& path, int flags) { return v->OpenFile(ctx, path, flags, 0644); }
  Context ctx;
  memfs::MemFsPtr mem = memfs::New();
  VFSPtr v;
};

TEST(WriteHandle, CreateWriteCloseUploadsAndListsTheFile) {
  Fixture fx;
  ASSERT_FALSE(fx.mem->Mkdir(fx.ctx, "d"));
  auto h = fx.Open("d/new.txt", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ((*h)->String(), "d/new.txt (w)");
  EXPECT_EQ((*h)->WriteString("hello ").n, 6u);
  // While the upload runs the file is listed and its size follows the bytes written.
  auto node = fx.v->Stat(fx.ctx, "d/new.txt");
  ASSERT_TRUE(node.ok());
  // The node has no object yet; each write sets its size to the handle's new offset.
  EXPECT_EQ((*node)->Size(), 6);
  // Offset 6 is just where the first write ended, so this counts as sequential and does not wait.
  auto w = (*h)->WriteAt(Bytes("world"), 6);
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ((*h)->Read({}).err, EPERM_());
  EXPECT_EQ((*h)->Seek(0, 0).error(), ENOSYS_());
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ((*h)->Close(), ECLOSED_());
  EXPECT_EQ((*h)->Write(Bytes("x")).err, ECLOSED_());
  EXPECT_EQ(fx.Content("d/new.txt"), "hello world");
  auto file = std::static_pointer_cast<File>(*node);
  EXPECT_TRUE(file->exists());
  EXPECT_EQ(file->activeWriters(), 0);
  EXPECT_EQ(file->Size(), 11);
}

// The two names take the two ways out of abort: a node with an object gets that object's size
// back, and one that never had an object leaves its directory.
TEST(WriteHandle, AbortStoresNothingAndKeepsTheOldFile) {
  Fixture fx;
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "old.txt", "old content", kT1).ok());
  for (const std::string path : {"old.txt", "new.txt"}) {
    SCOPED_TRACE(path);
    auto h = fx.Open(path, O_WRONLY | O_CREATE | O_TRUNC);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_EQ((*h)->WriteString("part").n, 4u);
    EXPECT_FALSE((*h)->Abort());
    EXPECT_EQ((*h)->Abort(), ECLOSED_());
    EXPECT_EQ((*h)->Close(), ECLOSED_());
  }
  EXPECT_EQ(fx.Content("old.txt"), "old content");
  EXPECT_EQ(fx.Content("new.txt"), "<missing>");
  auto old = fx.v->Stat(fx.ctx, "old.txt");
  ASSERT_TRUE(old.ok());
  // The first write had set the size to 0 and then 4; 11 is the length of "old content" again.
  EXPECT_EQ((*old)->Size(), 11);
  EXPECT_EQ(fx.v->Stat(fx.ctx, "new.txt").error(), ENOENT_());
  // The name can be written again.
  auto again = fx.Open("new.txt", O_WRONLY | O_CREATE | O_TRUNC);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ((*again)->WriteString("whole").n, 5u);
  EXPECT_FALSE((*again)->Close());
  EXPECT_EQ(fx.Content("new.txt"), "whole");
}

// Whether thread tid of this process is asleep (state S): blocked on a lock or a condition.
bool Asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the thread's name, which stands in parentheses and may itself hold spaces or
  // a ')'. Searching from the end finds the closing one, and the state is two characters on. For a
  // thread that has gone the text is empty, and the answer is false.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

TEST(WriteHandle, OutOfOrderWritesWaitForTheGap) {
  Fixture fx;
  // Long enough that a slow machine does not let the waiting write run out of time and fail with
  // ESPIPE_().
  fx.v->writeWait = std::chrono::seconds(30);
  auto h = fx.Open("f", O_WRONLY | O_CREATE | O_TRUNC);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ((*h)->WriteAt(Bytes("aaa"), 0).n, 3u);
  // 0 means that the thread has not started yet, so the wait below does not ask about a thread
  // that is not there.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread later([&] {
    tid = ::gettid();
    EXPECT_EQ((*h)->WriteAt(Bytes("ccc"), 6).n, 3u);
    done = true;
  });
  // The write beyond the end waits (asleep, not finished) until the gap before it is written.
  ASSERT_TRUE(testutil::WaitFor([&] { return tid != 0 && Asleep(tid); }));
  EXPECT_FALSE(done);
  // This write can take the handle's lock because the waiting one gave it up. It moves the offset
  // from 3 to 6 and wakes the other, whose offset now matches.
  EXPECT_EQ((*h)->WriteAt(Bytes("bbb"), 3).n, 3u);
  later.join();
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("f"), "aaabbbccc");
}

TEST(WriteHandle, AGapNeverFilledOrAWriteBehindFailsWithESPIPE) {
  Fixture fx;
  auto h = fx.Open("f", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ((*h)->WriteString("abc").n, 3u);
  LogCapture log;
  // The handle stands at offset 3 and nothing fills bytes 3 to 9, so the write fails once the 300
  // ms are over.
  EXPECT_EQ((*h)->WriteAt(Bytes("x"), 10).err, ESPIPE_());
  // The offset never goes back, yet a write behind it waits out the full time as well before it is
  // refused.
  EXPECT_EQ((*h)->WriteAt(Bytes("x"), 1).err, ESPIPE_());
  EXPECT_EQ(log.Count("WriteFileHandle.Write: can't seek in file without --vfs-cache-mode >= writes"), 2);
  // The writer did not get what it meant stored: nothing is, and the close says so.
  EXPECT_EQ((*h)->Close(), ESPIPE_());
  EXPECT_FALSE(fx.mem->NewObject(fx.ctx, "f").ok());
}

TEST(WriteHandle, ExistingFileNeedsTruncation) {
  Fixture fx;
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "old", "original", kT1).ok());
  // Without O_TRUNC a write is refused at once, an append too (it would wait for bytes that never
  // come), and a close leaves the file alone.
  auto h = fx.Open("old", O_WRONLY);
  ASSERT_TRUE(h.ok());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*h)->WriteAt(Bytes("more"), 8).err, EPERM_());
  // Offset 8 is not the handle's offset 0, so a check made after the wait would take at least the
  // whole writeWait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, fx.v->writeWait);
  EXPECT_EQ((*h)->WriteString("x").err, EPERM_());
  EXPECT_GE(log.Count("Can't open for write without O_TRUNC on existing file"), 1);
  // The refusal is not recorded as a failed write, so the close succeeds; it finds the handle
  // never opened for upload and leaves the object alone.
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("old"), "original");
  auto append = fx.Open("old", O_WRONLY | O_APPEND);
  ASSERT_TRUE(append.ok());
  EXPECT_EQ((*append)->WriteAt(Bytes("tail"), 8).err, EPERM_());
  EXPECT_FALSE((*append)->Close());
  EXPECT_EQ(fx.Content("old"), "original");
  // Truncate to 0 first lets the write replace it; other sizes are refused.
  auto t = fx.Open("old", O_WRONLY);
  ASSERT_TRUE(t.ok());
  // The size is compared with the handle's offset, 0 here, and not with the 8 bytes of the file.
  EXPECT_EQ((*t)->Truncate(5), EPERM_());
  EXPECT_FALSE((*t)->Truncate(0));
  EXPECT_EQ((*t)->WriteString("new").n, 3u);
  // After a write, Flush is the close: the next write finds the handle closed and Release has
  // nothing left to do.
  EXPECT_FALSE((*t)->Flush());
  EXPECT_EQ((*t)->Write(Bytes("x")).err, ECLOSED_());
  EXPECT_FALSE((*t)->Release());
  EXPECT_EQ(fx.Content("old"), "new");
}

TEST(WriteHandle, ClosedUnwrittenCreatesAnEmptyFile) {
  Fixture fx;
  auto h = fx.Open("empty", O_WRONLY | O_CREATE | O_EXCL);
  ASSERT_TRUE(h.ok());
  // The close itself does what a first write would have done, then stores zero kept bytes.
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(fx.Content("empty"), "");
  EXPECT_EQ(fx.Open("empty", O_WRONLY | O_CREATE | O_EXCL).error(), EEXIST_());
  // A flush before any write starts the upload; the next one finishes it.
  auto g = fx.Open("flushed", O_WRONLY | O_CREATE);
  ASSERT_TRUE(g.ok());
  // The empty write marks the handle as written, which is what makes the second Flush close it.
  EXPECT_FALSE((*g)->Flush());
  EXPECT_FALSE((*g)->Flush());
  EXPECT_EQ(fx.Content("flushed"), "");
}

TEST(WriteHandle, FailedUploadKeepsTheNodeWithoutObject) {
  Fixture fx;
  // Both ways of storing fail, so the outcome does not hang on whether the data is streamed or
  // stored at the close.
  fx.mem->InjectError(memfs::Op::kPut, Errorf("disk full"), -1);
  fx.mem->InjectError(memfs::Op::kPutStream, Errorf("disk full"), -1);
  auto h = fx.Open("f", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok());
  (*h)->WriteString("data").err.Ignore();
  Error err = (*h)->Close();
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("disk full"));
  // Unlike an abort, a close whose upload fails leaves the new node in its directory. It skips
  // setting the object but still unregisters the writer.
  auto node = fx.v->Stat(fx.ctx, "f");
  ASSERT_TRUE(node.ok());
  auto file = std::static_pointer_cast<File>(*node);
  EXPECT_FALSE(file->exists());
  EXPECT_EQ(file->activeWriters(), 0);
  EXPECT_TRUE(fx.mem->Files().empty());
}

TEST(WriteHandle, TruncateOfTheNode) {
  Fixture fx;
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "12345", kT1).ok());
  auto node = fx.v->Stat(fx.ctx, "f");
  ASSERT_TRUE(node.ok());
  EXPECT_FALSE((*node)->Truncate(fx.ctx, 5));  // the current size: nothing happens
  // The one call is the WriteObject above, so the truncation to the current size uploaded nothing.
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kPut) + fx.mem->Calls(memfs::Op::kPutStream), 1);
  EXPECT_EQ((*node)->Truncate(fx.ctx, 3), EPERM_());
  EXPECT_FALSE((*node)->Truncate(fx.ctx, 0));
  EXPECT_EQ(fx.Content("f"), "");
}

TEST(WriteHandle, RenameWhileWritingMovesTheUploadWhenItEnds) {
  Fixture fx;
  auto h = fx.Open("a", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ((*h)->WriteString("payload").n, 7u);
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "a", "b"));
  // The new name is visible in the VFS at once, while the remote gets it only after the close.
  EXPECT_TRUE(fx.v->Stat(fx.ctx, "b").ok());
  LogCapture log;
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ(log.Count("Running delayed rename now"), 1);
  // A single file shows that the upload under the old name was moved and not left beside a copy.
  ASSERT_EQ(fx.mem->Files().size(), 1u);
  EXPECT_EQ(fx.mem->Files()[0].path, "b");
  EXPECT_EQ(fx.mem->Files()[0].content, "payload");
}

// A file that ends below the streaming cutoff is stored by its close, on the closing task, in one
// upload that carries the time set while it was open; one that reaches the cutoff is streamed (the
// bytes kept first). Either way the content and the time arrive whole.
TEST(WriteHandle, SmallFilesAreStoredAtCloseLargerOnesStreamed) {
  // Taken from the configuration, so the sizes stay on either side of the limit whatever it is. A
  // write streams as soon as the kept bytes plus its own are no longer below the cutoff; in the
  // third case only the last chunk gets there.
  const size_t cutoff = static_cast<size_t>(fs::GetConfig()->StreamingUploadCutoff.value());
  struct Case {
    const char* name;
    size_t size;
    size_t chunk;
    bool streamed;
  };
  const Case cases[] = {
      {"below the cutoff in one write", cutoff - 1, cutoff, false},
      {"below the cutoff in many writes", cutoff - 1, 4096, false},
      {"exactly the cutoff", cutoff, 4096, true},
      {"beyond the cutoff in one write", 3 * cutoff, 3 * cutoff, true},
  };
  // The nanoseconds make a time rounded to whole seconds fail the comparison.
  const Time kSet = Time::Unix(1'500'000'000, 123'456'789);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::mutex mu;
    std::vector<std::thread::id> put_threads;
    // Notes which thread asks the remote to store something. The lock is needed because a streamed
    // upload does so from its own task; returning no error lets the operation go on.
    fx.mem->SetHook([&](memfs::Op op, const std::string&) {
      if (op == memfs::Op::kPut || op == memfs::Op::kPutStream) {
        std::lock_guard l(mu);
        put_threads.push_back(std::this_thread::get_id());
      }
      return Error();
    });
    std::string data(c.size, '\0');
    // The pattern repeats every 23 bytes, which does not divide 4096: each chunk starts two
    // letters further on than the one before, so swapped or lost chunks change the content.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    auto h = fx.Open("f", O_WRONLY | O_CREATE | O_TRUNC);
    ASSERT_TRUE(h.ok());
    for (size_t at = 0; at < data.size(); at += c.chunk) {
      const std::string_view part = std::string_view(data).substr(at, c.chunk);
      ASSERT_EQ((*h)->WriteString(part).n, part.size());
    }
    auto node = fx.v->Stat(fx.ctx, "f");
    ASSERT_TRUE(node.ok());
    EXPECT_EQ((*node)->Size(), static_cast<int64_t>(c.size));
    // A kept file takes this time along in its upload. A streamed one began with the time of its
    // first write, so there the new time has to reach the remote separately.
    ASSERT_FALSE((*node)->SetModTime(fx.ctx, kSet));  // as a setattr while the file is open
    EXPECT_FALSE((*h)->Close());
    const auto files = fx.mem->Files();
    ASSERT_EQ(files.size(), 1u);
    // Compared as a plain truth value, so a failure does not print the whole content.
    EXPECT_TRUE(files[0].content == data);
    EXPECT_TRUE(files[0].mod_time.Equal(kSet)) << files[0].mod_time.String();
    EXPECT_EQ(fx.mem->Calls(memfs::Op::kPutStream), c.streamed ? 1 : 0);
    std::lock_guard l(mu);
    ASSERT_EQ(put_threads.size(), 1u);
    // Kept bytes are uploaded inside Close on this thread, streamed ones by the upload task on
    // another.
    EXPECT_EQ(put_threads[0] == std::this_thread::get_id(), !c.streamed);
  }
}

TEST(WriteHandle, AbandonedHandleStoresNothing) {
  Fixture fx;
  {
    // The handle leaves the block without Close or Abort, so its destructor has to drop the data
    // and unregister the writer.
    auto h = fx.Open("f", O_WRONLY | O_CREATE);
    ASSERT_TRUE(h.ok());
    ASSERT_EQ((*h)->WriteString("half").n, 4u);
  }
  EXPECT_TRUE(fx.mem->Files().empty());
}

TEST(WriteHandle, LocalBackend) {
  namespace stdfs = std::filesystem;
  // mkdtemp replaces the six X in place, so tmpl afterwards holds the path of the directory it
  // made.
  std::string tmpl = (stdfs::temp_directory_path() / "zorvex-vfs-write-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto r = backend::local::NewFsFromOptions("local", tmpl, backend::local::Options{});
  ASSERT_FALSE(r.err);
  {
    // The block ends the handle, the VFS and the open stream before the directory is removed.
    auto v = New(r.fs);
    Context ctx;
    ASSERT_TRUE(v->Root()->Mkdir(ctx, "d").ok());
    auto h = v->OpenFile(ctx, "d/f.txt", O_WRONLY | O_CREATE | O_TRUNC, 0644);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // 3 << 20 is 3,145,728 bytes, handed over in a single write.
    std::string big(3 << 20, 'z');
    EXPECT_EQ((*h)->WriteString(big).n, big.size());
    EXPECT_FALSE((*h)->Close());
    // Read straight from the disk, past the VFS, to see what the backend stored.
    std::ifstream in(tmpl + "/d/f.txt", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, big);
    auto node = v->Stat(ctx, "d/f.txt");
    ASSERT_TRUE(node.ok());
    EXPECT_EQ((*node)->Size(), static_cast<int64_t>(big.size()));
  }
  stdfs::remove_all(tmpl);
}

}  // namespace
}  // namespace zorvex::vfs
