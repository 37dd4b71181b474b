/*
 * Checks the embedded DLNA files through Assets and the handles it opens. Expected bytes are read
 * at run time from the folder that ZORVEX_DLNA_DATA_DIR names, so that folder must exist when the
 * tests run. The cases cover content, name cleaning, seeking in compressed and plain files, and
 * directory listing. Steps within a test often share one handle, so each depends on the position
 * the step before it left.
 */
#include "cmd/serve/dlna/data/data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zorvex::cmd::serve::dlna::data {
namespace {

std::string SourceFile(const std::string& name) {
  // A file that cannot be opened yields an empty string, not a failure. Binary mode keeps the PNG
  // bytes unchanged on platforms that translate line ends.
  std::ifstream in(std::string(ZORVEX_DLNA_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadN(AssetHandle& h, size_t n) {
  std::string out(n, '\0');
  auto r = io::ReadFull(h, std::span(reinterpret_cast<std::byte*>(out.data()), n));
  EXPECT_FALSE(r.err) << r.err.Message();
  // Trimmed to the bytes really read, so a short read also shows up in the caller's comparison.
  return out.substr(0, r.n);
}

// The built-in bytes are those of the files in the source folder (gen.sh was run after an edit).
TEST(Assets, MatchTheirSourceFiles) {
  for (const char* n : {"ConnectionManager.xml", "ContentDirectory.xml", "X_MS_MediaReceiverRegistrar.xml",
                        "zorvex-120x120.png", "zorvex-48x48.png"}) {
    const std::string want = SourceFile(n);
    // Without this check a missing source file would be compared as if it were an empty one.
    ASSERT_FALSE(want.empty()) << n;
    auto f = Assets().Open(n);
    ASSERT_TRUE(f.ok()) << n;
    EXPECT_EQ((*f)->Size(), static_cast<int64_t>(want.size())) << n;
    EXPECT_EQ((*f)->Mode(), 0444u);
    EXPECT_FALSE((*f)->IsDir());
    auto got = io::ReadAll(**f);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(*got, want) << n;
    // An Error converts to true when it holds a failure, so false here means Close succeeded.
    EXPECT_FALSE((*f)->Close());
  }
}

TEST(Assets, OpenCleansNames) {
  for (const char* n : {"ContentDirectory.xml", "/ContentDirectory.xml", "/x/../ContentDirectory.xml", "//./ContentDirectory.xml"}) {
    auto f = Assets().Open(n);
    ASSERT_TRUE(f.ok()) << n;
    EXPECT_EQ((*f)->Name(), "ContentDirectory.xml");
    EXPECT_EQ((*f)->ModTime(), Time::Unix(1558895593, 318736031));
  }
  auto missing = Assets().Open("/nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist()));
  EXPECT_EQ(missing.error().Message(), "open /nothing: file does not exist");
}

TEST(Assets, CompressedFilesSeekLazily) {
  const std::string text = SourceFile("ContentDirectory.xml");
  auto f = std::move(Assets().Open("ContentDirectory.xml").value());
  EXPECT_EQ(*f->Seek(100, io::kSeekStart), 100);
  EXPECT_EQ(ReadN(*f, 10), text.substr(100, 10));
  EXPECT_EQ(*f->Seek(0, io::kSeekStart), 0);
  EXPECT_EQ(ReadN(*f, 5), text.substr(0, 5));
  // The five bytes just read left the position at 5, so five more gives 10.
  EXPECT_EQ(*f->Seek(5, io::kSeekCurrent), 10);
  EXPECT_EQ(ReadN(*f, 3), text.substr(10, 3));
  EXPECT_EQ(*f->Seek(-10, io::kSeekEnd), static_cast<int64_t>(text.size()) - 10);
  EXPECT_EQ(ReadN(*f, 10), text.substr(text.size() - 10));
  std::byte b[1];
  EXPECT_EQ(f->Read(b).err, io::ErrEOF());
  // A position before the start is recorded but cannot be read.
  EXPECT_EQ(*f->Seek(-5, io::kSeekStart), -5);
  EXPECT_TRUE(f->Read(b).err);
  // 7 is none of the three whence values, so the seek must be refused.
  EXPECT_FALSE(f->Seek(0, 7).ok());
}

TEST(Assets, PlainFilesSeek) {
  const std::string png = SourceFile("zorvex-48x48.png");
  auto f = std::move(Assets().Open("zorvex-48x48.png").value());
  EXPECT_EQ(*f->Seek(-4, io::kSeekEnd), static_cast<int64_t>(png.size()) - 4);
  EXPECT_EQ(ReadN(*f, 4), png.substr(png.size() - 4));
  auto rd = f->Readdir(0);
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error().Message(), "cannot Readdir from file zorvex-48x48.png");
}

TEST(Assets, DirectoryListsInStoredOrder) {
  auto d = std::move(Assets().Open("/").value());
  EXPECT_TRUE(d->IsDir());
  EXPECT_EQ(d->Name(), "/");
  EXPECT_EQ(d->Mode(), kModeDir | 0755);
  auto all = d->Readdir(0);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  for (const FileInfo* e : *all) names.push_back(e->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"ConnectionManager.xml", "ContentDirectory.xml",
                                             "X_MS_MediaReceiverRegistrar.xml", "zorvex-120x120.png",
                                             "zorvex-48x48.png"}));
  // Readdir(0) above returned all five entries, so a positive count now meets the end. After the
  // rewind, Readdir(2) takes two and Readdir(10) gets the remaining three.
  EXPECT_EQ(d->Readdir(1).error(), io::ErrEOF());
  EXPECT_EQ(*d->Seek(0, io::kSeekStart), 0);
  auto two = d->Readdir(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(d->Readdir(10)->size(), 3u);
  EXPECT_EQ(d->Seek(1, io::kSeekStart).error().Message(), "unsupported Seek in directory /");
  std::byte b[1];
  EXPECT_EQ(d->Read(b).err.Message(), "cannot Read from directory /");
  EXPECT_FALSE(d->Close());
}

}  // namespace
}  // namespace zorvex::cmd::serve::dlna::data
