// Local objects: reading with the change check and cached digests, page-cache advice, writing
// with pre-allocation and removal of partial files, link objects, and writing at offsets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "backend/local/local.h"
#include "backend/local/local_internal.h"
#include "backend/local/test_util.h"
#include "fs/errors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/object/object.h"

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

// Gives `good` bytes, then fails.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(size_t good) : left_(good) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0) return {0, errors::New("source went away")};
    const size_t n = std::min(p.size(), left_);
    std::fill_n(p.data(), n, std::byte{'p'});
    left_ -= n;
    return {n, Error()};
  }

 private:
  size_t left_;
};

TEST(LocalWriteTest, FailedWritesLeaveNoPartialFile) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  fs::ObjectPtr existing = Put(*f, "existing.bin", "old content");
  ASSERT_NE(existing, nullptr);
  LogCapture log;
  FailingReader in(5000);
  Error err = existing->Update(ctx, in, Source("existing.bin", 10000), {});
  EXPECT_EQ(err.Message(), "source went away");
  EXPECT_EQ(log.Count("NOTICE existing.bin: Removing partially written file on error: source went away"), 1)
      << log.All();
  EXPECT_EQ(ReadFileText(dir / "existing.bin"), "<missing>");

  // A cancelled context stops the copy the same way.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  io::StringReader data{"never written"};
  EXPECT_TRUE(f->Put(cancelled, data, Source("cancelled.bin", 13), {}).error());
  EXPECT_EQ(ReadFileText(dir / "cancelled.bin"), "<missing>");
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

TEST(LocalWriteTest, OpenWriterAtTruncatesAndWritesInParallel) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "sub/w.bin", std::string(100, 'o')));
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
  ASSERT_FALSE((*w)->Close());
  std::string want;
  for (int i = 0; i < kParts; ++i) want += std::string(kPart, static_cast<char>('A' + i));
  EXPECT_TRUE(ReadFileText(dir / "sub/w.bin") == want);
  // Into a directory that does not exist yet.
  Result<fs::WriterAtCloserPtr> fresh = f->OpenWriterAt(ctx, "new/dir/x.bin", 3);
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE((*fresh)->WriteAt(io::AsBytes("xyz"), 0).err);
  ASSERT_FALSE((*fresh)->Close());
  EXPECT_EQ(ReadFileText(dir / "new/dir/x.bin"), "xyz");
}

}  // namespace
}  // namespace zorvex::backend::local
