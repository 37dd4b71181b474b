// The VFS root: paths, opening, renaming, usage figures, writers, change notification, errors.
#include "vfs/vfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "fs/errors.h"
#include "vfs/cache_test_helpers.h"
#include "vfs/test_helpers.h"

namespace zorvex::vfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::NotifyFs;
using testing::TestClock;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kT1 = Time::Unix(1'600'000'000);

// A VFS over an in-memory remote wrapped in NotifyFs, which lets a test send change notifications.
// v is declared last so that it is destroyed first: the clock callback it holds reads this
// fixture's clock member through `this`. For the same reason a fixture must stay where it was
// built while v lives.
struct Fixture {
  explicit Fixture(Options opt = DefaultOpt, memfs::Options mopt = {}) {
    mem = memfs::New(std::move(mopt));
    f = std::make_shared<NotifyFs>(mem);
    v = New(f, &opt);
    v->SetClock([this] { return clock.Now(); });
  }
  // Stores straight into the in-memory remote, behind the VFS's back. A listing the VFS has
  // already cached does not show the new object until it expires or is forgotten. A failing ASSERT
  // here leaves only this helper, not the calling test.
  void Write(const std::string& path, std::string_view content = "x") {
    ASSERT_TRUE(mem->WriteObject(ctx, path, content, kT1).ok()) << path;
  }
  Context ctx;
  TestClock clock;
  memfs::MemFsPtr mem;
  std::shared_ptr<NotifyFs> f;
  VFSPtr v;
};

// A handle that overrides nothing. The writer test needs just its address to register with a File
// as an open writer.
class FakeWriter final : public baseHandle {};

// Slashes are normalised but "." and ".." are not resolved: "a/../f.txt" and "a/./b" fail although
// f.txt and a/b exist. Walking through a file also gives ENOENT_() here, where StatParent gives
// EEXIST_().
TEST(VFS, StatPathForms) {
  Fixture fx;
  fx.Write("a/b/c.txt");
  fx.Write("f.txt");
  struct Case {
    std::string path;
    std::string want;  // the node's path, or "!" + the error text
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"//", ""},
      {"a", "a"},
      {"a//b/", "a/b"},
      {"/a/b/c.txt", "a/b/c.txt"},
      {"f.txt", "f.txt"},
      {"f.txt/x", "!file does not exist"},
      {"missing", "!file does not exist"},
      {"a/missing/c.txt", "!file does not exist"},
      {"a/../f.txt", "!file does not exist"},
      {"a/./b", "!file does not exist"},
  };
  for (const Case& c : cases) {
    auto n = fx.v->Stat(fx.ctx, c.path);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(n.ok()) << c.path;
      EXPECT_EQ(n.error(), ENOENT_()) << c.path;
    } else {
      ASSERT_TRUE(n.ok()) << c.path << ": " << n.error().Message();
      EXPECT_EQ((*n)->Path(), c.want) << c.path;
    }
  }
  // The root is the one node here whose name is not taken from its path: the path is "" and the
  // name is "/".
  EXPECT_EQ((*fx.v->Stat(fx.ctx, "/"))->Name(), "/");
}

// The leaf need not exist, so "a/b/c" succeeds with leaf "c" although only a/b/x was written. The
// trailing slash of "/a/b/" is dropped, which makes b the leaf even though it is a directory.
TEST(VFS, StatParent) {
  Fixture fx;
  fx.Write("a/b/x");
  fx.Write("f");
  struct Case {
    std::string path, dir, leaf;
    Error err;
  } cases[] = {
      {"a/b/c", "a/b", "c", Error()},
      {"c", "", "c", Error()},
      {"/a/b/", "a", "b", Error()},
      {"", "", "", Error()},
      {"f/x", "", "", EEXIST_()},
      {"nope/x", "", "", ENOENT_()},
  };
  for (const Case& c : cases) {
    auto r = fx.v->StatParent(fx.ctx, c.path);
    // An Error tests true when it holds a failure, so the rows with Error() go on to the checks of
    // directory and leaf.
    if (c.err) {
      EXPECT_EQ(r.error(), c.err) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->dir->Path(), c.dir) << c.path;
    EXPECT_EQ(r->leaf, c.leaf) << c.path;
  }
}

// The access mode comes first, then the named flags joined by "|", then any bits left without a
// name in hex. 3 is not one of the three access modes, so it is printed as 0x3, while the single
// bit 0x1000 is already reported as O_SYNC.
TEST(VFS, DecodeOpenFlags) {
  struct Case {
    int flags;
    std::string want;
  } cases[] = {
      {O_RDONLY, "O_RDONLY"},
      {O_WRONLY | O_CREATE | O_TRUNC, "O_WRONLY|O_CREATE|O_TRUNC"},
      {O_RDWR | O_APPEND | O_EXCL | O_SYNC, "O_RDWR|O_APPEND|O_EXCL|O_SYNC"},
      {3, "0x3"},
      {O_RDWR | 0x8000, "O_RDWR|0x8000"},
      {O_WRONLY | 0x1000, "O_WRONLY|O_SYNC"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeOpenFlags(c.flags), c.want) << c.flags;
}

// Errno must find the code through wrapping, because errors reach the system boundary with context
// added. ECLOSED_() has a text of its own but shares EBADF with EBADF_(), so the mapping cannot be
// reversed.
TEST(VFS, ErrorValues) {
  struct Case {
    Error err;
    std::string text;
    int errno_code;
  } cases[] = {
      {ENOTEMPTY_(), "Directory not empty", ENOTEMPTY}, {ESPIPE_(), "Illegal seek", ESPIPE},
      {EBADF_(), "Bad file descriptor", EBADF},         {EROFS_(), "Read only file system", EROFS},
      {ENOSYS_(), "Function not implemented", ENOSYS},  {ENOENT_(), "file does not exist", ENOENT},
      {EEXIST_(), "file already exists", EEXIST},       {EPERM_(), "permission denied", EPERM},
      {EINVAL_(), "invalid argument", EINVAL},          {ECLOSED_(), "file already closed", EBADF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(Errno(c.err), c.errno_code) << c.text;
    EXPECT_EQ(Errno(errors::Wrap(c.err, "context")), c.errno_code) << c.text;
  }
  EXPECT_EQ(ErrorCodeText(0), "Success");
  EXPECT_EQ(ErrorCodeText(9), "Low level error 9");
  // A code without a text of its own still gives a readable message, both through ErrorCodeText
  // and through an Error built on it.
  EXPECT_EQ(Error(std::make_shared<ErrorCode>(9)).Message(), "Low level error 9");
  EXPECT_TRUE(errors::Is(ENOENT_(), errors::Errno(ENOENT)));
  EXPECT_FALSE(errors::Is(ENOENT_(), errors::Errno(EEXIST)));
  // An error that carries no code falls back to EIO, and no error at all gives 0.
  EXPECT_EQ(Errno(Errorf("other")), EIO);
  EXPECT_EQ(Errno(Error()), 0);
}

TEST(VFS, OpenFileChecks) {
  Fixture fx;
  fx.Write("d/existing");
  // Clears the counters after the setup write, so that the list and put counts below belong to the
  // opens alone.
  fx.mem->ResetCalls();
  // Read-only access with truncation is refused before any lookup.
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/existing", O_RDONLY | O_TRUNC, 0).error(), EINVAL_());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kList), 0);
  // O_EXCL asks for a new file: an existing one is refused, never opened.
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/existing", O_WRONLY | O_CREATE | O_EXCL, 0644).error(), EEXIST_());
  // The exclusive check comes before the node's own Open, so a directory is refused with EEXIST_()
  // as well, although a plain read-only open of it works further down.
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d", O_RDONLY | O_CREATE | O_EXCL, 0644).error(), EEXIST_());
  // Creating under a missing directory.
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "nope/new", O_WRONLY | O_CREATE, 0644).error(), ENOENT_());
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/missing", O_RDONLY, 0).error(), ENOENT_());
  // A file as parent.
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/existing/new", O_WRONLY | O_CREATE, 0644).error(), EEXIST_());
  // Directories open read-only.
  auto h = fx.v->OpenFile(fx.ctx, "d", O_RDONLY, 0);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ((*h)->Node()->Path(), "d");
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d", O_RDWR, 0).error(), EPERM_());
  // Bad access modes of a file.
  LogCapture log;
  // 3 combined with O_APPEND (0x400) is the 0x403 of the first message. The trace line decodes the
  // same value by name.
  EXPECT_EQ(fx.v->OpenFile(fx.ctx, "d/existing", 3 | O_APPEND, 0).error(), EPERM_());
  EXPECT_EQ(log.Count("Can't figure out how to open with flags: 0x403"), 1);
  EXPECT_EQ(log.Count("OpenFile: flags=0x3|O_APPEND, perm=00"), 1);
  // Not one of the refused opens may have started an upload, even those that asked for O_CREATE or
  // O_TRUNC.
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kPut), 0);
}

TEST(VFS, StatfsCachesTheFiguresAndFailures) {
  {
    memfs::Options mopt;
    // With About switched off in the remote, all three figures stay at -1 and no call is
    // attempted.
    mopt.about = false;
    Fixture fx(DefaultOpt, mopt);
    auto s = fx.v->Statfs(fx.ctx);
    EXPECT_EQ(s.total, -1);
    EXPECT_EQ(s.used, -1);
    EXPECT_EQ(s.free, -1);
    EXPECT_EQ(fx.mem->Calls(memfs::Op::kAbout), 0);
  }
  memfs::Options mopt;
  mopt.quota = 1000;
  Fixture fx(DefaultOpt, mopt);
  fx.Write("a", "12345");
  auto s = fx.v->Statfs(fx.ctx);
  EXPECT_EQ(s.total, 1000);
  EXPECT_EQ(s.used, 5);
  EXPECT_EQ(s.free, 995);
  fx.Write("b", "12345");
  // The second file makes the true usage 10 bytes, but at one nanosecond short of the five-minute
  // DirCacheTime the remembered 5 is still returned. The next nanosecond brings the age to exactly
  // five minutes, which already counts as expired, so About runs a second time.
  fx.clock.Advance(minutes(5) - std::chrono::nanoseconds(1));
  EXPECT_EQ(fx.v->Statfs(fx.ctx).used, 5);
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kAbout), 1);
  fx.clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(fx.v->Statfs(fx.ctx).used, 10);
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kAbout), 2);
  // A failure is remembered as long as a success.
  fx.clock.Advance(minutes(5));
  // The error is injected for one call only. If the second Statfs below asked the remote again it
  // would succeed, so a total of -1 and a count of 3 show that the failure itself was remembered.
  fx.mem->InjectError(memfs::Op::kAbout, Errorf("quota service down"), 1);
  LogCapture log;
  EXPECT_EQ(fx.v->Statfs(fx.ctx).total, -1);
  EXPECT_EQ(log.Count("Statfs failed: quota service down"), 1);
  EXPECT_EQ(fx.v->Statfs(fx.ctx).total, -1);
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kAbout), 3);
}

// New applies the umask to its own copy of the options: 0777 without the bits of 022 is 0755 for
// a, while b, made afterwards from the defaults, keeps 0777.
TEST(VFS, OptionsAndInodes) {
  Options opt = DefaultOpt;
  opt.Umask = 022;
  Fixture a(opt);
  Fixture b;
  EXPECT_EQ(a.v->Opt.DirPerms, 0755u | ModeDir);
  EXPECT_EQ(a.v->Opt.FilePerms, 0644u);
  EXPECT_EQ(b.v->Opt.DirPerms, 0777u | ModeDir);
  EXPECT_EQ(a.v->Root()->Mode(), 0755u | ModeDir);
  a.Write("x");
  b.Write("x");
  auto ax = a.v->Stat(a.ctx, "x");
  auto bx = b.v->Stat(b.ctx, "x");
  ASSERT_TRUE(ax.ok() && bx.ok());
  EXPECT_EQ((*ax)->Mode(), 0644u);
  // Four distinct values from two VFS instances show that inode numbers come from one counter
  // shared by the process. The check after it shows that the counter moves upwards.
  std::set<uint64_t> inodes = {a.v->Root()->Inode(), b.v->Root()->Inode(), (*ax)->Inode(), (*bx)->Inode()};
  EXPECT_EQ(inodes.size(), 4u);
  EXPECT_GT(newInode(), (*bx)->Inode());
  auto plain = New(memfs::New());
  EXPECT_EQ(plain->Opt.DirCacheTime, minutes(5));
  EXPECT_EQ(plain->Opt.CacheMode, CacheModeOff);
}

// Looks at both ends of change notification: a notified path makes just the affected directory be
// listed again, and destroying the VFS stops the polling task.
TEST(VFS, ChangeNotificationInvalidatesListings) {
  Options opt = DefaultOpt;
  opt.PollInterval = seconds(7);
  Fixture fx(opt);
  EXPECT_THAT(fx.f->Intervals(1), ElementsAre(seconds(7)));
  ASSERT_NE(fx.v->pollChan(), nullptr);
  fx.Write("a/b.txt");
  fx.Write("c.txt");
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/b.txt").ok());
  // Taken after the first Stat has cached the listings of the root and of a, so that the
  // difference further down counts only what the notification caused.
  const int64_t lists = fx.mem->Calls(memfs::Op::kList);
  fx.Write("a/new.txt");
  // The object was written behind the VFS, so without this call the cached listing of a would
  // still hide new.txt. The root's listing stays valid, which is why c.txt costs no further list
  // call.
  fx.f->Notify("a/new.txt", fs::EntryObject);
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/new.txt").ok());
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "c.txt").ok());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kList) - lists, 1);  // only a was listed again
  // Destroying the VFS ends the remote's polling task.
  std::shared_ptr<NotifyFs> f = fx.f;
  // The fixture holds the only reference to the VFS and the nodes looked up above were
  // temporaries, so this reset runs the destructor. NotifyFs stays alive through f and can still
  // be asked about its poller.
  fx.v.reset();
  EXPECT_TRUE(f->PollerEnded());
  f->Notify("a", fs::EntryDirectory);  // after the VFS is gone: nothing happens
}

TEST(VFS, RemoteWithoutChangeNotification) {
  // The capture has to exist before New, which is what logs the message.
  LogCapture log;
  auto v = New(memfs::New());
  EXPECT_EQ(v->pollChan(), nullptr);
  EXPECT_EQ(log.Count("memfs:: poll-interval is not supported by this remote"), 1);
}

TEST(VFS, WaitForWriters) {
  Fixture fx;
  fx.Write("d/x");
  auto x = fx.v->Stat(fx.ctx, "d/x");
  ASSERT_TRUE(x.ok());
  // The cast is valid because d/x was written as an object, so its node is a File. x keeps the
  // node alive for the whole test.
  File& file = static_cast<File&>(**x);
  LogCapture log;
  fx.v->WaitForWriters(fx.ctx, seconds(30));  // none: returns at once
  EXPECT_EQ(log.Count("Still"), 0);
  FakeWriter w;
  file.addWriter(&w);
  // A timeout of zero still counts the writers once, then gives up and names each busy file in the
  // log.
  fx.v->WaitForWriters(fx.ctx, seconds(0));
  EXPECT_EQ(log.Count("Exiting even though 1 writers are active after 0s"), 1);
  EXPECT_EQ(log.Count("d/x: active writers 1"), 1);
  // A writer that closes while the wait goes on ends it.
  std::thread closer([&] {
    // Writers are counted once a second, so 1.5 seconds lets at least one count still see the
    // writer before it goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    file.delWriter(&w, false);
    file.finishWriterClose();
  });
  // Drops the "Exiting even though" line of the zero timeout above, since the last check expects
  // none.
  log.Clear();
  // The timeout is far longer than the writer lives, so a return without the timeout message means
  // that the writer's end was noticed.
  fx.v->WaitForWriters(fx.ctx, seconds(120));
  closer.join();
  EXPECT_GE(log.Count("Still 1 writers active, waiting 1s"), 1);
  EXPECT_EQ(log.Count("Exiting even though"), 0);
}

// ---- Cancellation: a request's context and the VFS's stop source ----

// Runs fn on a thread of its own; whether it ended within a minute (it is then joined). One that
// did not is stopped by shutting v down, so that the test fails instead of hanging.
template <class F>
bool EndsAfter(const VFSPtr& v, testing::StallFs& stall, F fn, std::function<void()> stop) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  // The thread uses done and fn by reference, so every path must join it before this function
  // returns.
  std::thread t([&] {
    fn();
    done.set_value();
  });
  // stop runs only once the remote call is known to hang. Otherwise the cancellation could arrive
  // before the call began and the test would not exercise an interrupted one.
  EXPECT_TRUE(stall.WaitStalled(1)) << "the remote was never reached";
  stop();
  const bool ok = ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ok) v->Shutdown();
  t.join();
  return ok;
}

// A writable byte view of the string's own storage, valid while s lives and is not resized. A read
// fills as many bytes as s already has.
std::span<std::byte> Buf(std::string& s) { return std::as_writable_bytes(std::span<char>(s.data(), s.size())); }

// Runs twice, ending the hanging read once through its own context and once through Shutdown.
// Either way the caller must see ErrCanceled and no bytes.
TEST(Cancellation, AReadOfARemoteThatHangsEnds) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "VFS shut down" : "read's context cancelled");
    auto mem = memfs::New();
    ASSERT_TRUE(mem->WriteObject(Context(), "f", "0123456789", kT1).ok());
    auto stall = testing::StallFs::Make(mem);
    Options opt = DefaultOpt;
    opt.CacheMode = CacheModeOff;
    VFSPtr v = New(stall, &opt);
    auto h = v->OpenFile(Context(), "f", O_RDONLY, 0);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // Switched on after OpenFile has returned: it is the first ReadAt that opens the remote
    // stream, and so the read that hangs.
    stall->StallOpens(true);
    auto [ctx, cancel] = WithCancel(Context());
    std::string buf(4, '\0');
    io::IoResult got;
    // The stream forms of a handle run under the VFS's root context.
    EXPECT_TRUE(EndsAfter(v, *stall, [&] { got = shutdown ? (*h)->ReadAt(Buf(buf), 0) : (*h)->ReadAt(ctx, Buf(buf), 0); },
                          [&, cancel = cancel] { shutdown ? v->Shutdown() : cancel(); }));
    EXPECT_TRUE(errors::Is(got.err, ErrCanceled())) << got.err.Message();
    EXPECT_EQ(got.n, 0u);
    if (!shutdown) {
      // The handle is still good: the next read opens a new stream.
      stall->StallOpens(false);
      // Cancelling one request must not spoil the handle. This is tried only when the VFS was not
      // shut down, because Shutdown also cancels the root context that remote work depends on.
      got = (*h)->ReadAt(Context(), Buf(buf), 0);
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(buf, "0123");
    }
    (*h)->Close().Ignore();
  }
}

// With the disk cache off, writes stream straight into an upload. A cut upload must leave the old
// object whole, whether the caller was waiting in Write or in Close.
TEST(Cancellation, AStreamedUploadCutShortStoresNothing) {
  // More than the upload's cut-off and read-ahead take in: the write itself waits.
  constexpr size_t kBig = size_t{64} << 20;
  struct Case {
    std::string name;
    size_t size;    // what is written
    bool shutdown;  // else the waiting call's context is cancelled
  } cases[] = {
      {"a write waiting for the upload", kBig, false},
      {"a close waiting for the upload", 4, false},
      {"the VFS shut down under a write", kBig, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = memfs::New();
    ASSERT_TRUE(mem->WriteObject(Context(), "f", "old", kT1).ok());
    auto stall = testing::StallFs::Make(mem);
    Options opt = DefaultOpt;
    opt.CacheMode = CacheModeOff;
    VFSPtr v = New(stall, &opt);
    auto h = v->OpenFile(Context(), "f", O_WRONLY | O_TRUNC, 0644);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    stall->StallUploads(true);
    auto [ctx, cancel] = WithCancel(Context());
    const std::string data(c.size, 'n');
    Error write_err, retry_err, close_err;
    auto work = [&, ctx = ctx] {
      // Four bytes are taken in without waiting for the remote, so this returns success and Close
      // is the call that hangs. With 64 MiB the write itself gets stuck.
      write_err = (*h)->Write(ctx, io::AsBytes(data)).err;
      // A program retries an interrupted write (with a new request).
      if (write_err) retry_err = (*h)->Write(Context(), io::AsBytes("x")).err;
      close_err = (*h)->Close(ctx);
    };
    EXPECT_TRUE(EndsAfter(v, *stall, work, [&, cancel = cancel] { c.shutdown ? v->Shutdown() : cancel(); }));
    if (c.size > 4) {
      EXPECT_TRUE(write_err) << "the write went through";
    } else {
      EXPECT_FALSE(write_err) << write_err.Message();
    }
    EXPECT_TRUE(close_err) << "the close succeeded";
    // After a shutdown only the presence of an error is required. For a cancelled request the call
    // that was waiting must report ErrCanceled: the write for the large size, the close for the
    // small one.
    if (!c.shutdown) {
      EXPECT_TRUE(errors::Is(c.size > 4 ? write_err : close_err, ErrCanceled()));
    }
    if (write_err) {
      // It fails, but is not interrupted again: the upload has ended.
      EXPECT_TRUE(retry_err);
      // If the retry reported cancellation again, a program that repeats interrupted writes would
      // never stop.
      EXPECT_FALSE(errors::Is(retry_err, ErrCanceled())) << retry_err.Message();
    }
    auto files = mem->Files();
    // One object with the old content means that neither a truncated f nor a leftover partial
    // object was stored.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].content, "old");
  }
}

// With the disk cache on, an interrupted upload must lose nothing: the remote keeps the old
// content, while the cached copy keeps the edit and its mark as not uploaded, across two shutdowns
// and a new VFS.
TEST(Cancellation, ShutdownCutsPendingUploadsAndTheCacheKeepsTheEdit) {
  auto mem = memfs::New();
  ASSERT_TRUE(mem->WriteObject(Context(), "f", "old", kT1).ok());
  auto stall = testing::StallFs::Make(mem);
  testing::CacheFixture fx(CacheModeWrites, stall);
  fx.mem = mem;
  auto h = fx.Open("f", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE((*h)->Write(io::AsBytes("new content")).err);
  // The write above went to the disk cache, so uploads need to hang only from the close onwards.
  stall->StallUploads(true);
  // The close's upload hangs until the VFS is shut down (as an unmount does).
  Error close_err;
  EXPECT_TRUE(EndsAfter(fx.v, *stall, [&] { close_err = (*h)->Close(fx.ctx); }, [&] { fx.v->Shutdown(); }));
  EXPECT_TRUE(errors::Is(close_err, ErrCanceled())) << close_err.Message();
  EXPECT_EQ(fx.Content("f"), "old");
  EXPECT_EQ(fx.CachedContent("f"), "new content");
  EXPECT_TRUE(fx.c()->pending("f"));

  // The next VFS's cleaner retries the upload at once; shutting it down cuts that too, and the
  // edit is still kept.
  (*h).reset();
  fx.v.reset();
  Options opt = fx.opt;
  // With an hour between cleaner runs, an upload seen within this test must come from the run made
  // at start-up.
  opt.CachePollInterval = std::chrono::hours(1);
  VFSPtr again = New(stall, &opt);
  ASSERT_NE(again->diskCache(), nullptr);
  std::promise<void> stopped;
  std::future<void> shut = stopped.get_future();
  // Stalls are counted over the life of the remote: the first was the upload of the close, the
  // second is the cleaner's retry. Uploads have been stalled ever since.
  ASSERT_TRUE(stall->WaitStalled(2));
  // Shutdown has to end a cleaner that is stuck in an upload, so it runs on its own thread where
  // the wait can be timed.
  std::thread t([&] {
    again->Shutdown();
    stopped.set_value();
  });
  EXPECT_EQ(shut.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the cleaner did not stop";
  t.join();
  EXPECT_EQ(fx.Content("f"), "old");
  EXPECT_TRUE(again->diskCache()->pending("f"));
  // Reads the copy straight from disk through the new VFS's cache, as the fixture's own VFS is
  // already gone.
  std::ifstream in(again->diskCache()->toOSPath("f"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new content");
}

}  // namespace
}  // namespace zorvex::vfs
