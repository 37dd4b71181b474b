// Local objects: reading with the change check and cached digests, page-cache advice, writing
// through a temporary file that replaces the old one only when complete, pre-allocation, link
// objects, and writing at offsets.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "backend/local/local.h"
#include "backend/local/local_internal.h"
#include "backend/local/test_util.h"
#include "lib/executor/executor.h"
#include "fs/hash/digesting.h"
#include "fs/errors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/object/object.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::local {
namespace {

using conformance::ReadObject;
using testing::LogCapture;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFile;

const Context ctx;
const Time kT1 = Time::Unix(1600000000, 123456789);
const Time kT2 = Time::Unix(1700000000, 5);

FsPtr NewLocal(const std::string& root, Options opt = {}) {
  fs::NewFsResult r = NewFsFromOptions("local", root, opt);
  EXPECT_FALSE(r.err) << r.err.Message();
  return std::dynamic_pointer_cast<Fs>(r.fs);
}

fs::ObjectInfoPtr Source(const std::string& remote, int64_t size, Time t = kT1) {
  return object::NewStaticObjectInfo(remote, t, size, true, std::nullopt, nullptr);
}

fs::ObjectPtr Put(Fs& f, const std::string& remote, const std::string& content, Time t = kT1) {
  io::StringReader in{content};
  Result<fs::ObjectPtr> o = f.Put(ctx, in, Source(remote, static_cast<int64_t>(content.size()), t), {});
  EXPECT_TRUE(o.ok()) << remote << ": " << o.error().Message();
  return o.ok() ? *o : nullptr;
}

std::string Md5(const std::string& s) {
  io::StringReader in{s};
  return hash::StreamTypes(in, hash::MD5).value()[hash::MD5];
}

fs::OpenOptions WithHashes(hash::Set set) { return {std::make_shared<fs::HashesOption>(set)}; }

// Reads n bytes (or to the end with n < 0) and returns them, or the error in angle brackets.
std::string ReadSome(io::Reader& r, int64_t n) {
  std::string out;
  std::string buf(n < 0 ? 65536 : static_cast<size_t>(n), '\0');
  while (n < 0 || static_cast<int64_t>(out.size()) < n) {
    const size_t want = n < 0 ? buf.size() : static_cast<size_t>(n) - out.size();
    io::IoResult res = r.Read(io::AsWritableBytes(buf).first(want));
    out.append(buf.data(), res.n);
    if (res.err == io::ErrEOF()) break;
    if (res.err) return "<" + res.err.Message() + ">";
  }
  return out;
}

bool Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// ---- Reading ----

TEST(LocalReadTest, SourceChangingWhileReadWithHashes) {
  TempDir dir;
  const std::string content(1 << 20, 'a');
  ASSERT_TRUE(WriteFile(dir / "grow.bin", content));
  const std::string size_msg = "<can't copy - source file is being updated (size changed from 1048576 to 1048581)>";
  const struct {
    const char* name;
    bool no_check;
    fs::OpenOptions options;
    std::string want;  // what reading on after the append gives
  } cases[] = {
      {"hashes", false, WithHashes(hash::MD5), size_msg},
      {"no check", true, WithHashes(hash::MD5), std::string((1 << 20) - 1000, 'a') + "more!"},
      {"no hashes", false, {}, std::string((1 << 20) - 1000, 'a') + "more!"},
      {"seek", false, {std::make_shared<fs::SeekOption>(10), std::make_shared<fs::HashesOption>(hash::MD5)},
       std::string((1 << 20) - 1010, 'a') + "more!"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(dir / "grow.bin", content));
    FsPtr f = NewLocal(dir.path(), {.NoCheckUpdated = c.no_check});
    Result<fs::ObjectPtr> o = f->NewObject(ctx, "grow.bin");
    ASSERT_TRUE(o.ok());
    Result<fs::ReadCloserPtr> r = (*o)->Open(ctx, c.options);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(ReadSome(**r, 1000).size(), 1000u) << c.name;
    ASSERT_TRUE(Append(dir / "grow.bin", "more!"));
    EXPECT_EQ(ReadSome(**r, -1), c.want) << c.name;
    EXPECT_FALSE((*r)->Close()) << c.name;
  }
}

TEST(LocalReadTest, SourceTouchedWhileReadWithHashes) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "f.bin", std::string(10000, 'x')));
  FsPtr f = NewLocal(dir.path());
  ASSERT_FALSE(SetTimes(dir / "f.bin", kT1, false));
  Result<fs::ObjectPtr> o = f->NewObject(ctx, "f.bin");
  ASSERT_TRUE(o.ok());
  Result<fs::ReadCloserPtr> r = (*o)->Open(ctx, WithHashes(hash::SHA1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadSome(**r, 100).size(), 100u);
  ASSERT_FALSE(SetTimes(dir / "f.bin", kT2, false));
  EXPECT_EQ(ReadSome(**r, -1), "<can't copy - source file is being updated (mod time changed from " +
                                   TimeString(kT1.Local()) + " to " + TimeString(kT2.Local()) + ")>");
  EXPECT_FALSE((*r)->Close());
}

TEST(LocalReadTest, TimeString) {
  // The zone's abbreviation depends on the machine's zone; the rest does not.
  EXPECT_EQ(TimeString(Time::Unix(1600000000, 123400000)).substr(0, 31), "2020-09-13 12:26:40.1234 +0000 ");
  EXPECT_EQ(TimeString(Time::Unix(1600000000, 0)).substr(0, 26), "2020-09-13 12:26:40 +0000 ");
  EXPECT_EQ(TimeString(Time::Unix(1600000000, 5).In(-7 * 3600 - 1800)).substr(0, 42),
            "2020-09-13 04:56:40.000000005 -0730 -0730");
}

TEST(LocalReadTest, CompleteReadsCacheDigests) {
  TempDir dir;
  const std::string content = "the content that is hashed";
  ASSERT_TRUE(WriteFile(dir / "h.txt", content));
  ASSERT_FALSE(SetTimes(dir / "h.txt", kT1, false));
  FsPtr f = NewLocal(dir.path());
  Result<fs::ObjectPtr> o = f->NewObject(ctx, "h.txt");
  ASSERT_TRUE(o.ok());

  // Part of the file read with hashes caches nothing.
  EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::RangeOption>(0, 9), std::make_shared<fs::HashesOption>(hash::MD5)}),
            content.substr(0, 10));
  EXPECT_EQ(ReadObject(ctx, *o, WithHashes(hash::Set(hash::MD5.value() | hash::SHA1.value()))), content);

  // Swap the content behind the object's back, keeping size and time: the cached digest is
  // answered, so the file was not read again.
  const std::string other = "THE CONTENT THAT IS HASHED";
  ASSERT_TRUE(WriteFile(dir / "h.txt", other));
  ASSERT_FALSE(SetTimes(dir / "h.txt", kT1, false));
  EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), Md5(content));
  // A kind that was not asked for is computed from the disk.
  io::StringReader in{other};
  const std::string other_crc = hash::StreamTypes(in, hash::CRC32).value()[hash::CRC32];
  EXPECT_EQ((*o)->Hash(ctx, hash::CRC32).value_or("<error>"), other_crc);
  // A new time means new content: computed again.
  ASSERT_FALSE(SetTimes(dir / "h.txt", kT2, false));
  EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), Md5(other));

  // A fresh object knows nothing, and a partial read leaves it so.
  Result<fs::ObjectPtr> fresh = f->NewObject(ctx, "h.txt");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(ReadObject(ctx, *fresh, {std::make_shared<fs::RangeOption>(0, 4), std::make_shared<fs::HashesOption>(hash::MD5)}),
            "THE C");
  ASSERT_TRUE(WriteFile(dir / "h.txt", content));
  ASSERT_FALSE(SetTimes(dir / "h.txt", kT2, false));
  EXPECT_EQ((*fresh)->Hash(ctx, hash::MD5).value_or("<error>"), Md5(content));
}

TEST(LocalReadTest, HashErrors) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  fs::ObjectPtr o = Put(*f, "gone.txt", "x");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Hash(ctx, hash::None).error(), hash::ErrUnsupported());
  ASSERT_EQ(::unlink((dir / "gone.txt").c_str()), 0);
  EXPECT_EQ(o->Hash(ctx, hash::MD5).error().Message(),
            "hash: failed to stat: lstat " + (dir / "gone.txt") + ": no such file or directory");
}

TEST(LocalReadTest, SparseAndLargeFiles) {
  TempDir dir;
  const std::string path = dir / "sparse.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
  ASSERT_EQ(::pwrite(fd, "end", 3, (8 << 20) - 3), 3);
  ASSERT_EQ(::close(fd), 0);
  FsPtr f = NewLocal(dir.path());
  Result<fs::ObjectPtr> o = f->NewObject(ctx, "sparse.bin");
  ASSERT_TRUE(o.ok());
  const std::string want = std::string((8 << 20) - 3, '\0') + "end";
  EXPECT_EQ((*o)->Size(), 8 << 20);
  EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), Md5(want));
  // Read in full through the advice worker, well past its window and queue.
  EXPECT_TRUE(ReadObject(ctx, *o, WithHashes(hash::MD5)) == want);
  EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::RangeOption>(-1, 3)}), "end");

  // A reader dropped without Close stops its worker and gives the file back.
  Result<fs::ReadCloserPtr> r = (*o)->Open(ctx, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadSome(**r, 1 << 20).size(), static_cast<size_t>(1 << 20));
  r->reset();
}

TEST(LocalReadTest, AdviceWorkerThroughTheWindow) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "f", std::string(3 << 20, 'z')));
  LogCapture log(fs::LogLevelDebug);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::unique_ptr<io::ReadCloser> r = NewFadviseReadCloser("f", fd, 0, 0);
  EXPECT_EQ(ReadSome(*r, -1).size(), static_cast<size_t>(3 << 20));
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(log.Count("fadvise"), 0) << log.All();
  // The advice on a descriptor that is not a file fails and gives a plain reader.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  std::unique_ptr<io::ReadCloser> p = NewFadviseReadCloser("pipe", fds[0], 0, 0);
  EXPECT_EQ(ReadSome(*p, -1), "piped");
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(log.Count("DEBUG pipe: fadvise sequential failed on file descriptor"), 1) << log.All();
}

// Executor tasks running now (threads busy).
int BusyThreads() { return Executor::Default().Threads() - Executor::Default().Idle(); }

using testutil::WaitFor;

TEST(LocalReadTest, AdviceWorkerStartsOnlyPastTheFirstWindow) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "small", std::string(1000, 's')));
  ASSERT_TRUE(WriteFile(dir / "big", std::string(1 << 20, 'b')));
  LogCapture log(fs::LogLevelDebug);
  const int before = BusyThreads();

  // A file shorter than the window is read and advised without a task of its own.
  const int small_fd = ::open((dir / "small").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(small_fd, 0);
  std::unique_ptr<io::ReadCloser> small = NewFadviseReadCloser("small", small_fd, 0, 0);
  EXPECT_EQ(ReadSome(*small, -1), std::string(1000, 's'));
  EXPECT_EQ(BusyThreads(), before);
  EXPECT_FALSE(small->Close());

  // A longer one gets its worker task once the first window has been read, until Close.
  const int big_fd = ::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(big_fd, 0);
  std::unique_ptr<io::ReadCloser> big = NewFadviseReadCloser("big", big_fd, 0, 0);
  EXPECT_EQ(ReadSome(*big, 1 << 19).size(), static_cast<size_t>(1 << 19));
  EXPECT_TRUE(WaitFor([&] { return BusyThreads() == before + 1; }));
  EXPECT_EQ(ReadSome(*big, -1).size(), static_cast<size_t>(1 << 19));
  EXPECT_FALSE(big->Close());
  EXPECT_TRUE(WaitFor([&] { return BusyThreads() == before; }));
  EXPECT_EQ(log.Count("fadvise"), 0) << log.All();
}

// With the executor at its cap and every thread busy, the worker waits in the queue: the reads
// advise on their own task and Close gives the worker up instead of waiting for a thread.
TEST(LocalReadTest, AdviceNeverWaitsForAThread) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "big", std::string(1 << 21, 'b')));
  Executor& ex = Executor::Default();
  const int cap = ex.MaxThreads();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } at_end{[&] {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
    ex.SetMaxThreads(cap);
  }};
  ex.SetMaxThreads(1);
  for (int i = 0; i < 64 && ex.Queued() == 0; ++i) {
    ASSERT_FALSE(ex.Submit([&] {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return open; });
    }));
  }
  ASSERT_GT(ex.Queued(), 0);
  const int big_fd = ::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(big_fd, 0);
  std::unique_ptr<io::ReadCloser> big = NewFadviseReadCloser("big", big_fd, 0, 0);
  EXPECT_EQ(ReadSome(*big, -1).size(), static_cast<size_t>(1 << 21));
  EXPECT_FALSE(big->Close());
}

// The fraction of a file's pages in the page cache.
double Resident(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) return -1;
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return -1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((static_cast<size_t>(st.st_size) + page - 1) / page);
  const int rc = ::mincore(m, static_cast<size_t>(st.st_size), pages.data());
  ::munmap(m, static_cast<size_t>(st.st_size));
  if (rc != 0) return -1;
  return static_cast<double>(std::count_if(pages.begin(), pages.end(), [](unsigned char c) { return c & 1; })) /
         static_cast<double>(pages.size());
}

// Pages are dropped behind long reads only: a small file, or a read through the VFS (which asks to
// keep them), leaves them in the cache for the next request.
TEST(LocalReadTest, PageCacheDroppedOnlyBehindLongReads) {
  TempDir dir;
  struct Case {
    std::string name;
    size_t size;
    bool keep_cache;
    bool dropped;
    bool hashed = false;  // then the digest read from the file, by the same object
  };
  const std::vector<Case> cases = {
      {"small", 64 << 10, false, false},
      {"big", 4 << 20, false, true},
      {"big-kept", 4 << 20, true, false},
      {"big-hashed", 4 << 20, false, true, true},
      // An object read with its pages kept (through the VFS) keeps them for its digest too.
      {"big-kept-hashed", 4 << 20, true, false, true},
  };
  FsPtr f = NewLocal(dir.path());
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    ASSERT_TRUE(WriteFile(path, std::string(c.size, 'p')));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);  // clean pages, which the advice can drop
    ::close(fd);
    Result<fs::ObjectPtr> o = f->NewObject(ctx, c.name);
    ASSERT_TRUE(o.ok()) << c.name;
    fs::OpenOptions options;
    if (c.keep_cache) options.push_back(std::make_shared<fs::KeepCacheOption>());
    EXPECT_EQ(ReadObject(ctx, *o, options).size(), c.size) << c.name;
    if (c.hashed) {
      // Back in the page cache first, so only the digest's read can drop the pages.
      ASSERT_TRUE(ReadFileText(path).size() == c.size);
      ASSERT_TRUE((*o)->Hash(ctx, hash::MD5).ok()) << c.name;
    }
    const double resident = Resident(path);
    if (c.dropped) {
      // Pages still under read-ahead when the advice comes stay; most go.
      EXPECT_LT(resident, 0.9) << c.name;
    } else {
      EXPECT_GT(resident, 0.9) << c.name;
    }
  }
}

namespace {
class OddMandatoryOption : public fs::OpenOption {
 public:
  std::pair<std::string, std::string> Header() const override { return {}; }
  std::string String() const override { return "OddOption()"; }
  bool Mandatory() const override { return true; }
};
}  // namespace

TEST(LocalReadTest, OptionsOfLinkObjectsAndUnknownOptions) {
  TempDir dir;
  ASSERT_TRUE(::symlink("0123456789", (dir / "l").c_str()) == 0);
  FsPtr f = NewLocal(dir.path(), {.TranslateSymlinks = true});
  Result<fs::ObjectPtr> o = f->NewObject(ctx, "l.zorvexlink");
  ASSERT_TRUE(o.ok());
  const struct {
    fs::OpenOptions options;
    std::string want;
  } cases[] = {
      {{std::make_shared<fs::RangeOption>(2, 4)}, "234"},
      {{std::make_shared<fs::RangeOption>(-1, 3)}, "789"},
      {{std::make_shared<fs::SeekOption>(8)}, "89"},
      {{std::make_shared<fs::SeekOption>(50)}, ""},
      {{std::make_shared<fs::RangeOption>(50, 60)}, ""},
      {{std::make_shared<fs::RangeOption>(5, 2)}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadObject(ctx, *o, c.options), c.want) << c.options[0]->String();
  EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), Md5("0123456789"));

  ASSERT_TRUE(WriteFile(dir / "plain.txt", "plain"));
  LogCapture log;
  Result<fs::ObjectPtr> plain = f->NewObject(ctx, "plain.txt");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(ReadObject(ctx, *plain, {std::make_shared<OddMandatoryOption>()}), "plain");
  EXPECT_EQ(log.Count("NOTICE plain.txt: Unsupported mandatory option: OddOption()"), 1) << log.All();
}

// ---- Writing ----

// The names in dir, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct FileState {
  std::string content;
  mode_t mode = 0;
  Time mod_time;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {"<missing>", 0, Time()};
  return {ReadFileText(path), st.st_mode, StatModTime(st)};
}

// Gives n bytes, then calls then() and gives more.
class CallbackReader final : public io::Reader {
 public:
  CallbackReader(size_t n, std::function<void()> then) : left_(n), then_(std::move(then)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0 && then_) std::exchange(then_, nullptr)();
    const size_t n = left_ > 0 ? std::min(p.size(), left_) : std::min<size_t>(p.size(), 1);
    std::fill_n(p.data(), n, std::byte{'n'});
    left_ -= std::min(left_, n);
    return {n, Error()};
  }

 private:
  size_t left_;
  std::function<void()> then_;
};

TEST(LocalWriteTest, FailedOrCancelledUpdatesKeepTheOldFile) {
  const std::string old_content(20000, 'o');
  struct Case {
    std::string name;
    std::function<Error(fs::Object&)> update;
    std::string want_err;
  };
  const Case cases[] = {
      {"source fails at once",
       [](fs::Object& o) {
         testutil::FailingReader in(0, errors::New("source went away"));
         return o.Update(ctx, in, Source("f.bin", 10000), {});
       },
       "source went away"},
      {"source fails midway, past a buffer's worth",
       [](fs::Object& o) {
         testutil::FailingReader in(70000, errors::New("source went away"));
         return o.Update(ctx, in, Source("f.bin", 100000), WithHashes(hash::MD5));
       },
       "source went away"},
      {"cancelled before the start",
       [](fs::Object& o) {
         auto [cancelled, cancel] = WithCancel(ctx);
         cancel();
         io::StringReader in{"never written"};
         return o.Update(cancelled, in, Source("f.bin", 13), {});
       },
       "context canceled"},
      {"cancelled midway",
       [](fs::Object& o) {
         auto [c, cancel] = WithCancel(ctx);
         CallbackReader in(50000, cancel);
         return o.Update(c, in, Source("f.bin", 100000), {});
       },
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f.bin", old_content));
    ASSERT_EQ(::chmod((dir / "f.bin").c_str(), 0640), 0);
    ASSERT_FALSE(SetTimes(dir / "f.bin", kT2, false));
    const FileState before = StateOf(dir / "f.bin");
    FsPtr f = NewLocal(dir.path());
    Result<fs::ObjectPtr> o = f->NewObject(ctx, "f.bin");
    ASSERT_TRUE(o.ok());
    LogCapture log;
    Error err = c.update(**o);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_TRUE(StateOf(dir / "f.bin") == before) << "the old file changed";
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.bin"});
    EXPECT_EQ((*o)->Size(), 20000);
    EXPECT_TRUE((*o)->ModTime(ctx).Equal(kT2));
    if (c.want_err == "source went away") {
      EXPECT_EQ(log.Count("NOTICE f.bin: Removing partially written file on error: source went away"), 1)
          << log.All();
    }
  }

  // A new file that cannot be completed is not left behind at all.
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  LogCapture log;
  testutil::FailingReader in(5000, errors::New("source went away"));
  EXPECT_EQ(f->Put(ctx, in, Source("sub/new.bin", 10000), {}).error().Message(), "source went away");
  EXPECT_EQ(Names(dir / "sub"), std::vector<std::string>{});
}

TEST(LocalWriteTest, UpdatesReplaceTheFileKeepingItsPermissions) {
  for (const mode_t mode : {0600, 0666, 0751}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f.txt", "the old and longer content"));
    // Run as root, the replacement keeps the owner too (root writing into a user's tree).
    const bool root = ::geteuid() == 0;
    if (root) { ASSERT_EQ(::chown((dir / "f.txt").c_str(), 65534, 65534), 0); }
    ASSERT_EQ(::chmod((dir / "f.txt").c_str(), mode), 0);
    FsPtr f = NewLocal(dir.path());
    Result<fs::ObjectPtr> o = f->NewObject(ctx, "f.txt");
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE((*o)->Hash(ctx, hash::MD5).ok());
    io::StringReader in{"new"};
    ASSERT_FALSE((*o)->Update(ctx, in, Source("f.txt", 3, kT1), {}));
    EXPECT_TRUE(StateOf(dir / "f.txt") == (FileState{"new", static_cast<mode_t>(S_IFREG | mode), kT1}));
    EXPECT_EQ((*o)->Size(), 3);
    EXPECT_TRUE((*o)->ModTime(ctx).Equal(kT1));
    EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), Md5("new")) << "digest of the old content kept";
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.txt"});
    if (root) {
      struct stat st{};
      ASSERT_EQ(::stat((dir / "f.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }

  // A file the user may not write stays protected, just as against writing into it in place.
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "ro.txt", "read only"));
  ASSERT_EQ(::chmod((dir / "ro.txt").c_str(), 0444), 0);
  const std::string path = dir / "ro.txt";
  const std::string root = dir.path();
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  EXPECT_EQ(testing::RunUnprivileged([&]() -> std::string {
              FsPtr f = NewLocal(root);
              Result<fs::ObjectPtr> o = f->NewObject(ctx, "ro.txt");
              if (!o.ok()) return "NewObject: " + o.error().Message();
              io::StringReader in{"overwritten"};
              Error err = (*o)->Update(ctx, in, Source("ro.txt", 11), {});
              if (err.Message() != "open " + path + ": permission denied") return "Update gave: " + err.Message();
              if (ReadFileText(path) != "read only") return "content changed";
              if (Names(root) != std::vector<std::string>{"ro.txt"}) return "a file was left behind";
              return "";
            }),
            "");

  // A file the user may write, in a directory where no temporary file can be made, is written in
  // place, and a NOTICE says so.
  ASSERT_TRUE(WriteFile(dir / "rw.txt", "writable"));
  ASSERT_EQ(::chmod((dir / "rw.txt").c_str(), 0666), 0);
  // Owned by whoever writes it, who may then set its time too.
  if (::geteuid() == 0) { ASSERT_EQ(::chown((dir / "rw.txt").c_str(), 65534, 65534), 0); }
  ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
  EXPECT_EQ(testing::RunUnprivileged([&]() -> std::string {
              FsPtr f = NewLocal(root);
              Result<fs::ObjectPtr> o = f->NewObject(ctx, "rw.txt");
              if (!o.ok()) return "NewObject: " + o.error().Message();
              LogCapture log;
              io::StringReader in{"rewritten"};
              if (Error err = (*o)->Update(ctx, in, Source("rw.txt", 9), {})) return "Update: " + err.Message();
              if (ReadFileText(root + "/rw.txt") != "rewritten") return "content not written";
              if (log.Count("NOTICE rw.txt: Can't make a temporary file beside it, writing in place: open ") != 1) {
                return "no notice: " + log.All();
              }
              return "";
            }),
            "");
}

TEST(LocalWriteTest, LinksInTheFilesPlaceAreReplacedNeverWrittenThrough) {
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "-L" : "links not followed");
    TempDir outside;
    ASSERT_TRUE(WriteFile(outside / "t.txt", "outside"));
    TempDir dir;
    // top -> sub/mid -> the file outside; dangling -> a name that must not be made.
    ASSERT_TRUE(::mkdir((dir / "sub").c_str(), 0777) == 0);
    ASSERT_EQ(::symlink((outside / "t.txt").c_str(), (dir / "sub/mid").c_str()), 0);
    ASSERT_EQ(::symlink("sub/mid", (dir / "top").c_str()), 0);
    ASSERT_EQ(::symlink("made.txt", (dir / "dangling").c_str()), 0);
    FsPtr f = NewLocal(dir.path(), {.FollowSymlinks = follow});
    Result<fs::ObjectPtr> o = f->NewObject(ctx, "top");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    io::StringReader in{"new content"};
    ASSERT_FALSE((*o)->Update(ctx, in, Source("top", 11, kT1), {}));
    EXPECT_EQ((*o)->Size(), 11) << "the object describes what was written";
    const FileState top = StateOf(dir / "top");
    EXPECT_TRUE(S_ISREG(top.mode));
    EXPECT_EQ(top.content, "new content");
    EXPECT_TRUE(top.mod_time.Equal(kT1));
    EXPECT_EQ(ReadFileText(outside / "t.txt"), "outside");
    ASSERT_NE(Put(*f, "dangling", "replaced"), nullptr);
    EXPECT_EQ(ReadFileText(dir / "dangling"), "replaced");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dangling", "sub", "top"}));
    EXPECT_EQ(Names(outside.path()), std::vector<std::string>{"t.txt"});

    // The link in the middle is replaced as well when it is written itself.
    ASSERT_NE(Put(*f, "sub/mid", "mid itself"), nullptr);
    EXPECT_TRUE(S_ISREG(StateOf(dir / "sub/mid").mode));
    EXPECT_EQ(ReadFileText(outside / "t.txt"), "outside");

    // A failure leaves the link as it was, and nothing temporary behind.
    ASSERT_EQ(::symlink((outside / "t.txt").c_str(), (dir / "again").c_str()), 0);
    LogCapture log;
    testutil::FailingReader bad(100, errors::New("source went away"));
    Result<fs::ObjectPtr> again = f->NewObject(ctx, "again");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE((*again)->Update(ctx, bad, Source("again", 1000), {}));
    EXPECT_TRUE(S_ISLNK(StateOf(dir / "again").mode));
    EXPECT_EQ(ReadFileText(outside / "t.txt"), "outside");
    EXPECT_EQ(Names(outside.path()), std::vector<std::string>{"t.txt"});
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"again", "dangling", "sub", "top"}));
  }
}

// Setting the time a file just written already has changes nothing (the change time stays); a
// file put in its place since, or another time, is handled as ever: a link there is refused, a
// new time is set.
TEST(LocalWriteTest, SetModTimeAfterUpdate) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0777), 0);
  struct stat before{}, after{};

  fs::ObjectPtr o = Put(*f, "d/a.txt", "alpha", kT1);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(::lstat((dir / "d/a.txt").c_str(), &before), 0);
  // Past the clock's tick, so that a change of the file would show in its change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(o->SetModTime(ctx, kT1));
  ASSERT_EQ(::lstat((dir / "d/a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_TRUE(o->ModTime(ctx).Equal(kT1));

  EXPECT_FALSE(o->SetModTime(ctx, kT2));
  EXPECT_TRUE(StateOf(dir / "d/a.txt").mod_time.Equal(kT2));
  EXPECT_TRUE(o->ModTime(ctx).Equal(kT2));

  // Replaced by a link to a file of the very time asked for: refused, the target untouched.
  fs::ObjectPtr b = Put(*f, "d/b.txt", "beta", kT1);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WriteFile(dir / "other.txt", "other"));
  ASSERT_FALSE(SetTimes(dir / "other.txt", kT1, false));
  ASSERT_EQ(::unlink((dir / "d/b.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../other.txt", (dir / "d/b.txt").c_str()), 0);
  EXPECT_EQ(b->SetModTime(ctx, kT1), fs::ErrorCantSetModTime());
  EXPECT_TRUE(S_ISLNK(StateOf(dir / "d/b.txt").mode));
}

TEST(LocalWriteTest, TemporaryNamesFitLongNames) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  // 255 bytes, with two-byte characters where a temporary name must cut it short.
  std::string name(228, 'x');
  for (int i = 0; i < 13; ++i) name += "\xc3\xa9";
  name += "x";
  ASSERT_EQ(name.size(), 255u);
  ASSERT_NE(Put(*f, name, "first"), nullptr);
  ASSERT_NE(Put(*f, name, "second"), nullptr);
  EXPECT_EQ(ReadFileText(dir / name), "second");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});
}

TEST(LocalWriteTest, ListingsChangeNothingAndWritesClearTheirOwnLeftOvers) {
  EXPECT_TRUE(IsTempName(".a.txt.0123456789abcdef.partial"));
  EXPECT_FALSE(IsTempName("a.txt.0123456789abcdef.partial"));   // not hidden
  EXPECT_FALSE(IsTempName(".a.txt.0123456789ABCDEF.partial"));  // not our digits
  EXPECT_FALSE(IsTempName(".a.txt.0123456789abcde.partial"));   // one digit short
  EXPECT_FALSE(IsTempName("..0123456789abcdef.partial"));       // no base name
  EXPECT_FALSE(IsTempName(".a.txt.partial"));
  EXPECT_TRUE(IsTempName(FirstTempName("a.txt")));
  EXPECT_EQ(FirstTempName("a.txt"), FirstTempName("a.txt"));
  EXPECT_NE(FirstTempName("a.txt"), FirstTempName("b.txt"));

  TempDir dir;
  // Left behind by writers that are gone, and one being written right now (locked).
  const std::string gone = FirstTempName("gone.bin"), other = ".gone.bin.0000000000000001.partial";
  const std::string busy = FirstTempName("busy.bin");
  ASSERT_TRUE(WriteFile(dir / gone, "half of it"));
  ASSERT_TRUE(WriteFile(dir / other, "half of another"));
  ASSERT_TRUE(WriteFile(dir / busy, "in progress"));
  const int held = ::open((dir / busy).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(WriteFile(dir / "real.bin", "real"));

  FsPtr f = NewLocal(dir.path());
  const std::vector<std::string> all = Names(dir.path());
  Result<fs::DirEntries> entries = f->List(ctx, "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> listed;
  for (const std::string& n : all) listed.push_back("o " + n);
  std::vector<std::string> got = conformance::EntryNames(*entries);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, listed) << "every entry is listed";
  EXPECT_EQ(Names(dir.path()), all) << "and nothing is removed";

  // A write of gone.bin clears away what a killed write of that name left behind; the busy one
  // is left to its writer, who still holds it.
  LogCapture log(fs::LogLevelInfo);
  ASSERT_NE(Put(*f, "gone.bin", "whole"), nullptr);
  ASSERT_NE(Put(*f, "busy.bin", "whole too"), nullptr);
  EXPECT_EQ(log.Count("Removed \"" + gone + "\" left behind by an interrupted transfer"), 1) << log.All();
  std::vector<std::string> left = {other, busy, "busy.bin", "gone.bin", "real.bin"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(dir.path()), left);
  EXPECT_EQ(ReadFileText(dir / "busy.bin"), "whole too");
  EXPECT_EQ(ReadFileText(dir / busy), "in progress");

  // Removing them as files (a sync whose source lacks them): one still held is left to its
  // writer, one already cleared away is no error.
  for (const fs::DirEntryPtr& e : *entries) {
    auto o = std::dynamic_pointer_cast<fs::Object>(e);
    if (o != nullptr && IsTempName(o->Remote())) { EXPECT_FALSE(o->Remove(ctx)) << o->Remote(); }
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{busy, "busy.bin", "gone.bin", "real.bin"}));
  ::close(held);
  Result<fs::ObjectPtr> now_free = f->NewObject(ctx, busy);
  ASSERT_TRUE(now_free.ok());
  EXPECT_FALSE((*now_free)->Remove(ctx));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"busy.bin", "gone.bin", "real.bin"}));

  // A rename into the name clears its left-over too.
  ASSERT_TRUE(WriteFile(dir / FirstTempName("moved.bin"), "half"));
  Result<fs::ObjectPtr> real = f->NewObject(ctx, "real.bin");
  ASSERT_TRUE(real.ok());
  ASSERT_TRUE(f->Move(ctx, *real, "moved.bin").ok());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"busy.bin", "gone.bin", "moved.bin"}));
}

TEST(LocalWriteTest, UpdateWithHashesCachesTheirDigests) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  io::StringReader in{"hashed on the way"};
  Result<fs::ObjectPtr> o = f->Put(ctx, in, Source("w.txt", 17), WithHashes(hash::MD5));
  ASSERT_TRUE(o.ok());
  // Behind the object's back, keeping size and time: the digest of what was written is kept.
  ASSERT_TRUE(WriteFile(dir / "w.txt", "HASHED ON THE WAY"));
  ASSERT_FALSE(SetTimes(dir / "w.txt", kT1, false));
  EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), Md5("hashed on the way"));
}

// A stream that says it digested what was read through it (the test decides what it reports).
class DigestedReader final : public io::Reader, public hash::DigestingReader {
 public:
  DigestedReader(std::string content, std::string md5, int64_t size)
      : in_(std::move(content)), md5_(std::move(md5)), size_(size) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }
  hash::Set DigestTypes() const override { return hash::MD5; }
  Digests StreamDigests() override {
    calls++;
    return Digests{{{hash::MD5, md5_}}, size_, Error()};
  }
  int calls = 0;

 private:
  io::StringReader in_;
  std::string md5_;
  int64_t size_;
};

// A stream that digests the kinds asked for gives the cached digests: nothing is hashed twice.
// They are taken only when they cover exactly what was stored, and only for the kinds it digests.
TEST(LocalWriteTest, DigestsComeFromADigestingStream) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  DigestedReader covered("stream content", "from-the-stream", 14);
  Result<fs::ObjectPtr> o = f->Put(ctx, covered, Source("d.txt", 14), WithHashes(hash::MD5));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(covered.calls, 1);
  EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), "from-the-stream");

  DigestedReader short_count("stream content", "from-the-stream", 13);
  o = f->Put(ctx, short_count, Source("e.txt", 14), WithHashes(hash::MD5));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("<error>"), Md5("stream content"));

  DigestedReader other_kind("stream content", "from-the-stream", 14);
  o = f->Put(ctx, other_kind, Source("s.txt", 14), WithHashes(hash::SHA1));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(other_kind.calls, 0);
  EXPECT_EQ(ReadFileText(dir / "s.txt"), "stream content");
}

// ---- Copies inside the kernel ----

// The replaced copy_file_range: the test's function, told which call (from 0) it is.
std::function<ssize_t(int, int, size_t, int)> copy_hook;
int copy_calls = 0;
ssize_t HookedCopyRange(int in, int out, size_t len) { return copy_hook(in, out, len, copy_calls++); }

// The kernel's copy in 4 KiB steps, so that a small file takes many pieces.
ssize_t Step(int in, int out, size_t len) { return DefaultCopyRange(in, out, std::min<size_t>(len, 4096)); }
ssize_t Fail(int code) {
  errno = code;
  return -1;
}

TEST(LocalWriteTest, LocalSourcesAreCopiedInsideTheKernel) {
  std::string content(50000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 23);
  struct Env {
    std::string src;  // the source file's path
    CancelFunc cancel;
  } env;
  struct Case {
    std::string name;
    bool no_check = false;  // NoCheckUpdated on the source
    bool hashes = false;    // MD5 asked for on both sides
    std::function<ssize_t(int, int, size_t, int)> copy;
    std::string want_err;  // part of the error; empty: copied
    bool kernel = false;   // counted as copied inside the kernel
  };
  const Case cases[] = {
      {"copied in pieces", false, false, [](int in, int out, size_t len, int) { return Step(in, out, len); }, "",
       true},
      {"the kernel cannot copy between the files", false, false, [](int, int, size_t, int) { return Fail(EXDEV); },
       "", false},
      {"hashed on the way", false, true, [](int, int, size_t, int) { return Fail(EIO); }, "", false},
      {"source grows",
       false,
       false,
       [&](int in, int out, size_t len, int call) {
         const ssize_t n = Step(in, out, len);
         if (call == 0) { EXPECT_TRUE(Append(env.src, "more!")); }
         return n;
       },
       "can't copy - source file is being updated (size changed from 50000 to 50005)"},
      {"source shrinks without the change check",
       true,
       false,
       [&](int in, int out, size_t len, int call) {
         const ssize_t n = Step(in, out, len);
         if (call == 0) { EXPECT_EQ(::truncate(env.src.c_str(), 10000), 0); }
         return n;
       },
       "can't copy - source file is being updated (size changed from 50000 to 10000)"},
      {"fails midway", false, false,
       [](int in, int out, size_t len, int call) { return call == 0 ? Step(in, out, len) : Fail(EIO); },
       ": input/output error"},
      {"cancelled midway",
       false,
       false,
       [&](int in, int out, size_t len, int) {
         env.cancel();
         return Step(in, out, len);
       },
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    env.src = dir / "src/f.bin";
    ASSERT_TRUE(WriteFile(env.src, content));
    ASSERT_FALSE(SetTimes(env.src, kT1, false));
    ASSERT_TRUE(WriteFile(dir / "dst/f.bin", std::string(20000, 'o')));
    ASSERT_FALSE(SetTimes(dir / "dst/f.bin", kT2, false));
    const FileState before = StateOf(dir / "dst/f.bin");
    FsPtr fsrc = NewLocal(dir / "src", {.NoCheckUpdated = c.no_check});
    FsPtr fdst = NewLocal(dir / "dst");
    Result<fs::ObjectPtr> src = fsrc->NewObject(ctx, "f.bin");
    Result<fs::ObjectPtr> dst = fdst->NewObject(ctx, "f.bin");
    ASSERT_TRUE(src.ok() && dst.ok());
    const fs::OpenOptions options = c.hashes ? WithHashes(hash::MD5) : fs::OpenOptions{};
    auto [cctx, cancel] = WithCancel(ctx);
    env.cancel = cancel;
    Result<fs::ReadCloserPtr> in = (*src)->Open(cctx, options);
    ASSERT_TRUE(in.ok());

    LogCapture log(fs::LogLevelDebug);
    copy_hook = c.copy;
    copy_calls = 0;
    CopyRangeForTest() = &HookedCopyRange;
    const int64_t kernel_before = KernelCopiesForTest();
    Error err = (*dst)->Update(cctx, **in, *src, options);
    CopyRangeForTest() = &DefaultCopyRange;
    EXPECT_FALSE((*in)->Close());

    EXPECT_EQ(KernelCopiesForTest() - kernel_before, c.kernel ? 1 : 0);
    EXPECT_EQ(Names(dir / "dst"), std::vector<std::string>{"f.bin"}) << "nothing temporary is left";
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(ReadFileText(dir / "dst/f.bin") == content);
      EXPECT_TRUE((*dst)->ModTime(ctx).Equal(kT1));
      EXPECT_EQ((*dst)->Size(), 50000);
    } else {
      EXPECT_NE(err.Message().find(c.want_err), std::string::npos) << err.Message();
      EXPECT_TRUE(StateOf(dir / "dst/f.bin") == before) << "the old file changed";
    }
    if (c.hashes) {
      EXPECT_EQ(copy_calls, 0);
      EXPECT_EQ((*dst)->Hash(ctx, hash::MD5).value_or("<error>"), Md5(content));
    }
    if (c.name == "the kernel cannot copy between the files") {
      EXPECT_EQ(log.Count("DEBUG f.bin: Can't copy inside the kernel, copying through memory"), 1) << log.All();
    }
  }
}

TEST(LocalWriteTest, PreAllocationReservesWithoutChangingTheSize) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  const std::string small = "ten bytes!";
  // A source that says it is bigger than it is: space is reserved, the size is what was written.
  io::StringReader in{small};
  Result<fs::ObjectPtr> o = f->Put(ctx, in, Source("big.bin", 8 << 20), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ((*o)->Size(), 10);
  EXPECT_EQ(ReadFileText(dir / "big.bin"), small);
  const bool reserved = static_cast<int64_t>(st.st_blocks) * 512 >= (8 << 20);

  // A stream of unknown size is written without reserving anything.
  io::StringReader stream{small};
  ASSERT_TRUE(f->PutStream(ctx, stream, Source("stream.bin", -1), {}).ok());
  ASSERT_EQ(::stat((dir / "stream.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20);
  // Nor one that says it is small.
  io::StringReader small_in{small};
  ASSERT_TRUE(f->Put(ctx, small_in, Source("small.bin", 512 << 10), {}).ok());
  ASSERT_EQ(::stat((dir / "small.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 512 << 10);
  EXPECT_FALSE(PreAllocate(-1, -1));
  EXPECT_FALSE(PreAllocate(0, -1));
  if (!reserved) GTEST_SKIP() << "this file system does not pre-allocate";
}

TEST(LocalWriteTest, LinkObjectsWriteSymbolicLinks) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "target.txt", "the target"));
  ASSERT_FALSE(SetTimes(dir / "target.txt", kT2, false));
  ASSERT_TRUE(WriteFile(dir / "a", "a plain file in the way"));
  FsPtr f = NewLocal(dir.path(), {.TranslateSymlinks = true});
  fs::ObjectPtr o = Put(*f, "a.zorvexlink", "target.txt", kT1);
  ASSERT_NE(o, nullptr);
  char buf[64] = {};
  ASSERT_EQ(::readlink((dir / "a").c_str(), buf, sizeof buf - 1), 10);
  EXPECT_STREQ(buf, "target.txt");
  struct stat link{}, target{};
  ASSERT_EQ(::lstat((dir / "a").c_str(), &link), 0);
  ASSERT_EQ(::stat((dir / "target.txt").c_str(), &target), 0);
  EXPECT_TRUE(StatModTime(link).Equal(kT1));
  EXPECT_TRUE(StatModTime(target).Equal(kT2)) << "the time was set through the link";
  EXPECT_EQ(o->Size(), 10);
  EXPECT_TRUE(o->ModTime(ctx).Equal(kT1));
  EXPECT_EQ(ReadObject(ctx, o), "target.txt");
  EXPECT_EQ(o->Hash(ctx, hash::MD5).value_or("<error>"), Md5("target.txt"));
  EXPECT_EQ(ReadFileText(dir / "target.txt"), "the target");

  // Updated to point elsewhere; removed as a link, never through it.
  io::StringReader in{"elsewhere"};
  ASSERT_FALSE(o->Update(ctx, in, Source("a.zorvexlink", 9, kT2), {}));
  EXPECT_EQ(ReadObject(ctx, f->NewObject(ctx, "a.zorvexlink").value_or(nullptr)), "elsewhere");
  ASSERT_FALSE(o->Remove(ctx));
  EXPECT_NE(::lstat((dir / "a").c_str(), &link), 0);
  EXPECT_EQ(ReadFileText(dir / "target.txt"), "the target");

  EXPECT_EQ(f->OpenWriterAt(ctx, "b.zorvexlink", 10).error().Message(), "can't open a symlink for random writing");
}

TEST(LocalWriteTest, OpenWriterAtReplacesOnCloseAndWritesInParallel) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "sub/w.bin", std::string(100, 'o')));
  ASSERT_EQ(::chmod((dir / "sub/w.bin").c_str(), 0600), 0);
  FsPtr f = NewLocal(dir.path());
  constexpr int kParts = 8;
  constexpr int kPart = 64 << 10;
  Result<fs::WriterAtCloserPtr> w = f->OpenWriterAt(ctx, "sub/w.bin", kParts * kPart);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  std::vector<std::thread> threads;
  for (int i = kParts - 1; i >= 0; --i) {
    threads.emplace_back([&, i] {
      const std::string part(kPart, static_cast<char>('A' + i));
      EXPECT_FALSE((*w)->WriteAt(io::AsBytes(part), static_cast<int64_t>(i) * kPart).err);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ReadFileText(dir / "sub/w.bin"), std::string(100, 'o')) << "replaced before the close";
  ASSERT_FALSE((*w)->Close());
  std::string want;
  for (int i = 0; i < kParts; ++i) want += std::string(kPart, static_cast<char>('A' + i));
  EXPECT_TRUE(ReadFileText(dir / "sub/w.bin") == want);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "sub/w.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir / "sub"), std::vector<std::string>{"w.bin"});
  // Into a directory that does not exist yet.
  Result<fs::WriterAtCloserPtr> fresh = f->OpenWriterAt(ctx, "new/dir/x.bin", 3);
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE((*fresh)->WriteAt(io::AsBytes("xyz"), 0).err);
  ASSERT_FALSE((*fresh)->Close());
  EXPECT_EQ(ReadFileText(dir / "new/dir/x.bin"), "xyz");
}

TEST(LocalWriteTest, OpenWriterAtGivenUpLeavesTheOldFile) {
  struct Case {
    std::string name;
    std::function<Error(fs::WriterAtCloser&)> finish;
    std::string want_err;
  };
  const Case cases[] = {
      {"aborted", [](fs::WriterAtCloser& w) { return dynamic_cast<fs::WriterAtAborter&>(w).Abort(); }, ""},
      {"closed with a hole in the middle", [](fs::WriterAtCloser& w) { return w.Close(); },
       "incomplete write: 8 of 10 bytes written"},
      {"dropped without a close", [](fs::WriterAtCloser&) { return Error(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "w.bin", "old"));
    FsPtr f = NewLocal(dir.path());
    {
      Result<fs::WriterAtCloserPtr> w = f->OpenWriterAt(ctx, "w.bin", 10);
      ASSERT_TRUE(w.ok()) << w.error().Message();
      // Out of order and overlapping; bytes 5 and 6 never come.
      ASSERT_FALSE((*w)->WriteAt(io::AsBytes("789"), 7).err);
      ASSERT_FALSE((*w)->WriteAt(io::AsBytes("0123"), 0).err);
      ASSERT_FALSE((*w)->WriteAt(io::AsBytes("34"), 3).err);
      EXPECT_EQ(c.finish(**w).Message(), c.want_err);
    }
    EXPECT_EQ(ReadFileText(dir / "w.bin"), "old");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"w.bin"});
  }
}

}  // namespace
}  // namespace zorvex::backend::local
