// File nodes: times while writing and without times, truncation of a node with nothing stored,
// the hash check reported by whichever of Flush, Close and Release comes first.
#include "vfs/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "vfs/test_helpers.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;

const Time kT1 = Time::Unix(1'600'000'000);
const Time kT2 = Time::Unix(1'700'000'000);

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }

struct Fixture {
  explicit Fixture(Options opt = DefaultOpt) {
    v = New(mem, &opt);
    v->writeWait = milliseconds(300);
  }
  const memfs::FileEntry* Entry(const std::string& path) {
    files = mem->Files();
    for (const auto& f : files)
      if (f.path == path) return &f;
    return nullptr;
  }
  Result<HandlePtr> Open(const std::string& path, int flags) { return v->OpenFile(ctx, path, flags, 0644); }
  FilePtr Node(const std::string& path) {
    auto n = v->Stat(ctx, path);
    EXPECT_TRUE(n.ok()) << path;
    return n.ok() ? std::static_pointer_cast<File>(*n) : nullptr;
  }
  // A listed node with neither object nor writer: a new file whose only upload failed.
  FilePtr FailedUpload(const std::string& path) {
    mem->InjectError(memfs::Op::kPut, Errorf("disk full"), 1);
    mem->InjectError(memfs::Op::kPutStream, Errorf("disk full"), 1);
    auto h = Open(path, O_WRONLY | O_CREATE);
    EXPECT_TRUE(h.ok());
    (*h)->WriteString("lost").err.Ignore();
    EXPECT_TRUE((*h)->Close());
    mem->ClearFaults();
    return Node(path);
  }
  Context ctx;
  memfs::MemFsPtr mem = memfs::New();
  std::vector<memfs::FileEntry> files;
  VFSPtr v;
};

TEST(FileNode, SetModTimeAndRenameWhileWritingApplyWhenTheWriterCloses) {
  Fixture fx;
  auto h = fx.Open("a", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ((*h)->WriteString("payload").n, 7u);
  FilePtr f = fx.Node("a");
  ASSERT_FALSE(f->SetModTime(fx.ctx, kT1));
  EXPECT_EQ(f->ModTime(), kT1);  // the waiting time answers while the upload runs
  ASSERT_FALSE(fx.v->Rename(fx.ctx, "a", "b"));
  EXPECT_EQ(f->Path(), "b");
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kSetModTime), 0);
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kMove), 0);
  EXPECT_TRUE(fx.mem->Files().empty());
  ASSERT_FALSE((*h)->Close());
  ASSERT_EQ(fx.mem->Files().size(), 1u);
  const auto* e = fx.Entry("b");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->content, "payload");
  EXPECT_EQ(e->mod_time, kT1);
  EXPECT_EQ(f->ModTime(), kT1);
  EXPECT_FALSE(fx.v->Stat(fx.ctx, "a").ok());
  // Without a writer a time is set at once.
  ASSERT_FALSE(f->SetModTime(fx.ctx, kT2));
  EXPECT_EQ(fx.Entry("b")->mod_time, kT2);
}

TEST(FileNode, NoModTimeReportsTheDirectoryTime) {
  Options opt = DefaultOpt;
  opt.NoModTime = true;
  Fixture fx(opt);
  ASSERT_FALSE(fx.mem->Mkdir(fx.ctx, "d"));
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/stored", "x", kT1).ok());
  ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "d/other", "y", kT2).ok());
  auto dir = fx.v->Stat(fx.ctx, "d");
  ASSERT_TRUE(dir.ok());
  const Time dt = (*dir)->ModTime();
  auto h = fx.Open("d/writing", O_WRONLY | O_CREATE);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ((*h)->WriteString("z").n, 1u);
  FilePtr writing = fx.Node("d/writing");
  ASSERT_FALSE(writing->SetModTime(fx.ctx, kT1));  // a waiting time is not reported either
  for (const char* name : {"d/stored", "d/other", "d/writing"}) {
    EXPECT_EQ(fx.Node(name)->ModTime(), dt) << name;
  }
  ASSERT_FALSE((*h)->Close());
  EXPECT_EQ(writing->ModTime(), dt);
}

TEST(FileNode, TruncateOfANodeWithNothingStored) {
  struct Case {
    int64_t size;
    bool ok;
    const char* content;  // what is stored afterwards, or null for nothing
  };
  for (const Case& c : {Case{0, true, ""}, Case{5, false, nullptr}}) {
    SCOPED_TRACE(c.size);
    Fixture fx;
    FilePtr f = fx.FailedUpload("f");
    ASSERT_NE(f, nullptr);
    ASSERT_FALSE(f->exists());
    ASSERT_EQ(f->activeWriters(), 0);
    EXPECT_EQ(f->Size(), 4);  // the bytes written before the upload failed
    Error err = f->Truncate(fx.ctx, c.size);
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (!c.ok) {
      EXPECT_EQ(err, EPERM_());
    }
    const auto* e = fx.Entry("f");
    if (c.content == nullptr) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->content, c.content);
      EXPECT_TRUE(f->exists());
      EXPECT_EQ(f->Size(), 0);
    }
    EXPECT_EQ(f->activeWriters(), 0);
  }
}

TEST(FileNode, WritesFromSeveralThreadsOutOfOrder) {
  Fixture fx;
  fx.v->writeWait = std::chrono::seconds(60);
  auto h = fx.Open("f", O_WRONLY | O_CREATE | O_TRUNC);
  ASSERT_TRUE(h.ok());
  const std::vector<std::string> parts = {"0000", "1111", "2222", "3333", "4444", "5555"};
  // The later parts are issued first, each from its own thread; every one waits for its offset.
  std::vector<std::thread> threads;
  std::vector<io::IoResult> got(parts.size());
  for (size_t i = parts.size(); i-- > 0;) {
    threads.emplace_back([&, i] { got[i] = (*h)->WriteAt(Bytes(parts[i]), static_cast<int64_t>(4 * i)); });
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_FALSE(got[i].err) << i << ": " << got[i].err.Message();
    EXPECT_EQ(got[i].n, 4u) << i;
  }
  // A write behind the end waits in vain and fails; what the writer meant cannot be stored, so
  // the close stores nothing and says so.
  fx.v->writeWait = milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*h)->WriteAt(Bytes("x"), 2).err, ESPIPE_());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_EQ((*h)->Close(), ESPIPE_());
  EXPECT_EQ(fx.Entry("f"), nullptr);
}

TEST(FileNode, AFailedUploadLeavesTheNodeListedAndUnreadable) {
  Fixture fx;
  FilePtr f = fx.FailedUpload("f");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->exists());
  auto entries = fx.v->Root()->ReadDirAll(fx.ctx);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]->Name(), "f");
  EXPECT_EQ(fx.Open("f", O_RDONLY).error().Message(), "can't open file - writer failed");
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 0);
}

TEST(FileNode, HashMismatchReportedByTheLastReadThenFlushCloseRelease) {
  for (const char* first : {"Flush", "Close", "Release"}) {
    SCOPED_TRACE(first);
    Fixture fx;
    ASSERT_TRUE(fx.mem->WriteObject(fx.ctx, "f", "original data", kT1).ok());
    // The remote reports the hashes of other bytes than those read.
    bool changed = false;
    fx.mem->SetHook([&](memfs::Op op, const std::string&) {
      if (op == memfs::Op::kHash && !std::exchange(changed, true)) {
        fx.mem->WriteObject(fx.ctx, "f", "other content", kT1).error().Ignore();
      }
      return Error();
    });
    auto h = fx.Open("f", O_RDONLY);
    ASSERT_TRUE(h.ok());
    std::string buf(64, '\0');
    // The read that reaches the size reports it first.
    auto r = (*h)->Read(std::as_writable_bytes(std::span<char>(buf.data(), buf.size())));
    EXPECT_THAT(r.err.Message(), ::testing::StartsWith("corrupted on transfer: "));
    const std::string name = first;
    Error err = name == "Flush" ? (*h)->Flush() : name == "Close" ? (*h)->Close() : (*h)->Release();
    EXPECT_THAT(err.Message(), ::testing::StartsWith("corrupted on transfer: "));
    EXPECT_THAT(err.Message(), HasSubstr(" hash differ \""));
    if (name == "Flush") {
      EXPECT_FALSE((*h)->Close().Message().empty());
    }
    fx.mem->SetHook(nullptr);
  }
}

}  // namespace
}  // namespace zorvex::vfs
