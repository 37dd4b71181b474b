// The VFS over the local backend on real temporary trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/local/local.h"
#include "lib/testutil/files.h"
#include "lib/testutil/tempdir.h"
#include "vfs/test_helpers.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

// Runs the VFS over a real directory, so each test can change the tree from both sides. WriteFile
// and direct filesystem calls act on the disk without the VFS knowing, while v_ and Names show
// what the VFS makes of it. A test lays out its files first and lists afterwards, because a
// directory once listed is answered from that listing until it expires or is forgotten.
class LocalVFS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = backend::local::NewFsFromOptions("local", root_.string(), backend::local::Options{});
    ASSERT_FALSE(r.err) << r.err.Message();
    f_ = r.fs;
    v_ = New(f_);
  }
  void TearDown() override {
    v_.reset();
  }
  void WriteFile(const std::string& rel, const std::string& content) {
    stdfs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, so the content is flushed and the file closed before the call
    // returns; an existing file is overwritten.
    std::ofstream(root_ / rel) << content;
  }
  std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> out;
    auto n = v_->Stat(ctx_, path);
    EXPECT_TRUE(n.ok()) << path;
    if (!n.ok()) return out;
    // The cast is unchecked, so path must name a directory. The nodes' order is kept, and
    // ElementsAre in the callers checks it too.
    auto nodes = std::static_pointer_cast<Dir>(*n)->ReadDirAll(ctx_);
    EXPECT_TRUE(nodes.ok()) << nodes.error().Message();
    if (nodes.ok())
      for (const auto& node : *nodes) out.push_back(node->Name());
    return out;
  }

  Context ctx_;
  testutil::TempDir tmp_{"vfs-test"};
  // Initialised from tmp_, so it has to stay declared after it.
  stdfs::path root_ = tmp_.path();
  fs::FsPtr f_;
  VFSPtr v_;
};

TEST_F(LocalVFS, ListsStatsAndReportsSizesAndTimes) {
  WriteFile("a/one.txt", "12345");
  WriteFile("a/b/two.txt", "");
  WriteFile("top", "xy");
  // The first entry is the access time, the second the modification time; its quarter second shows
  // that fractions survive the listing.
  struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a/one.txt").c_str(), times, 0), 0);
  EXPECT_THAT(Names(""), ElementsAre("a", "top"));
  EXPECT_THAT(Names("a"), ElementsAre("b", "one.txt"));
  // The leading and the doubled slash reach the same node, whose Path comes back as "a/one.txt".
  auto one = v_->Stat(ctx_, "/a//one.txt");
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE((*one)->IsFile());
  EXPECT_EQ((*one)->Size(), 5);
  EXPECT_EQ((*one)->ModTime(), Time::Unix(1'500'000'000, 250'000'000));
  EXPECT_EQ((*one)->Path(), "a/one.txt");
  // A path that goes on below a regular file is reported as missing, not as a wrong kind of node.
  EXPECT_EQ(v_->Stat(ctx_, "a/one.txt/x").error(), ENOENT_());
  EXPECT_EQ(v_->Stat(ctx_, "a/b/none").error(), ENOENT_());
}

TEST_F(LocalVFS, ChangesOnDiskShowAfterAForgetAndKeepInodes) {
  WriteFile("d/keep", "1");
  WriteFile("d/gone", "2");
  auto keep = v_->Stat(ctx_, "d/keep");
  ASSERT_TRUE(keep.ok());
  const uint64_t inode = (*keep)->Inode();
  stdfs::remove(root_ / "d/gone");
  WriteFile("d/new", "3");
  WriteFile("d/keep", "longer");
  EXPECT_THAT(Names("d"), ElementsAre("gone", "keep"));  // fresh for DirCacheTime
  // d/new is not in the listing yet; forgetting its path still makes the next listing of d read
  // the disk.
  v_->Root()->ForgetPath("d/new", fs::EntryObject);
  EXPECT_THAT(Names("d"), ElementsAre("keep", "new"));
  auto again = v_->Stat(ctx_, "d/keep");
  ASSERT_TRUE(again.ok());
  // The re-read refreshes the node in place: the inode stays while the size goes from 1 to 6
  // ("longer").
  EXPECT_EQ((*again)->Inode(), inode);
  EXPECT_EQ((*again)->Size(), 6);
}

TEST_F(LocalVFS, MkdirRenameRemove) {
  WriteFile("src/sub/f", "data");
  WriteFile("src/g", "more");
  auto made = v_->Root()->Mkdir(ctx_, "dst");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(stdfs::is_directory(root_ / "dst"));
  ASSERT_FALSE(v_->Rename(ctx_, "src", "dst/moved"));
  EXPECT_TRUE(stdfs::exists(root_ / "dst/moved/sub/f"));
  EXPECT_FALSE(stdfs::exists(root_ / "src"));
  EXPECT_THAT(Names("dst/moved"), ElementsAre("g", "sub"));
  ASSERT_FALSE(v_->Rename(ctx_, "dst/moved/g", "h"));
  EXPECT_TRUE(stdfs::exists(root_ / "h"));
  EXPECT_THAT(Names(""), ElementsAre("dst", "h"));
  auto moved = v_->Stat(ctx_, "dst/moved");
  ASSERT_TRUE(moved.ok());
  // g has moved out, but sub/f is still below, so a plain Remove refuses and RemoveAll is needed.
  EXPECT_EQ((*moved)->Remove(ctx_), ENOTEMPTY_());
  EXPECT_FALSE((*moved)->RemoveAll(ctx_));
  EXPECT_FALSE(stdfs::exists(root_ / "dst/moved"));
  auto h = v_->Stat(ctx_, "h");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE((*h)->Remove(ctx_));
  EXPECT_FALSE(stdfs::exists(root_ / "h"));
  EXPECT_THAT(Names(""), ElementsAre("dst"));
  EXPECT_EQ(v_->Root()->Mkdir(ctx_, "..").error(), EINVAL_());
  EXPECT_FALSE(stdfs::exists(root_.parent_path() / "..."));
}

// A read or an upload of the local disk is not checked against a hash made by reading the same
// file again; each handle says so once. The bytes still arrive whole.
TEST_F(LocalVFS, ReadsAndUploadsAreNotHashedAgainstTheFileItself) {
  const std::string data(300'000, 'q');  // past the streaming cutoff
  WriteFile("f", data);
  testing::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    auto h = v_->OpenFile(ctx_, "f", O_RDONLY, 0);
    ASSERT_TRUE(h.ok());
    // One byte more than the data, so after all 300,000 bytes the next read still has room and can
    // report the end.
    std::string got(data.size() + 1, '\0');
    size_t n = 0;
    for (;;) {
      io::IoResult r = (*h)->Read(std::as_writable_bytes(std::span<char>(got.data() + n, got.size() - n)));
      // Counted before the error is looked at, since a read may return its last bytes together
      // with the end of file.
      n += r.n;
      if (r.err) {
        EXPECT_EQ(r.err, io::ErrEOF());
        break;
      }
    }
    EXPECT_EQ(got.substr(0, n), data);
    EXPECT_FALSE((*h)->Close());
  }
  // One message for each of the two handles, however many reads each took.
  EXPECT_EQ(log.Count("ReadFileHandle: no hash check"), 2);

  auto w = v_->OpenFile(ctx_, "up", O_WRONLY | O_CREATE | O_TRUNC, 0644);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->WriteString(data).err);
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(testutil::ReadFile((root_ / "up").string()), data);
  EXPECT_EQ(log.Count("Rcat: no hash check"), 1);
}

TEST_F(LocalVFS, StatfsReportsTheDisk) {
  auto s = v_->Statfs(ctx_);
  EXPECT_GT(s.total, 0);
  // Zero is allowed here, as a full disk has nothing free; only the total must be positive.
  EXPECT_GE(s.free, 0);
  EXPECT_GE(s.used, 0);
}

}  // namespace
}  // namespace zorvex::vfs
