// The conformance suite over the cache remote (over the in-memory remote), without and with a
// temporary upload area.
#include <gtest/gtest.h>

#include <atomic>

#include "backend/cache/cache.h"
#include "backend/cache/cache_test_util.h"
#include "backend/local/local.h"
#include "fs/cache/cache.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/resolve.h"

namespace zorvex::backend::cache {
namespace {

class CacheConformance : public conformance::FsConformanceTest {
 protected:
  virtual bool TempArea() const { return false; }
  void SetUp() override {
    membackend::Register();
    local::Register();
    Register();
    membackend::Reset();
    std::map<std::string, std::string> conf{{"type", "cache"},
                                            {"remote", "mem:conformance"},
                                            {"chunk_size", "1k"},
                                            {"chunk_total_size", "10M"},
                                            {"db_path", dir_.path() + "/db"},
                                            {"chunk_path", dir_.path() + "/chunks"}};
    if (TempArea()) conf["tmp_upload_path"] = dir_.path() + "/upload";
    config_ = std::make_unique<membackend::ScopedConfigFile>(
        membackend::ScopedConfigFile::Sections{{"mem", {{"type", "memory"}}}, {"conf", conf}});
    FsConformanceTest::SetUp();
  }
  void TearDown() override {
    if (auto f = std::dynamic_pointer_cast<Fs>(remote())) f->StopBackgroundRunners();
    zorvex::cache::Clear();
    config_.reset();
  }
  Result<fs::FsPtr> NewEmptyRemote() override {
    static std::atomic<int> n{0};
    fs::NewFsResult r = fs::NewFs(Context(), "conf:root" + std::to_string(n++));
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // The cache keeps no empty directory records of its own; the local temporary area has no
    // server-side Copy, so neither has the cache with one.
    return {.purge = true,
            .copy = !TempArea(),
            .move = true,
            .dir_move = true,
            .list_r = true,
            .put_stream = true,
            .about = true,
            .can_have_empty_directories = false};
  }
  testing::TempDir dir_;
  std::unique_ptr<membackend::ScopedConfigFile> config_;
};
ZORVEX_FS_CONFORMANCE_TESTS(CacheConformance)

class CacheTempAreaConformance : public CacheConformance {
 protected:
  bool TempArea() const override { return true; }
};
// With a temporary area, every check but two: ListR acts on the wrapped remote only, so files
// still waiting in the area are not listed by it, and Rmdir of a directory that is nowhere
// succeeds (the area's rule).
TEST_F(CacheTempAreaConformance, Features) { CheckFeatures(); }
TEST_F(CacheTempAreaConformance, ListEmpty) { CheckListEmpty(); }
TEST_F(CacheTempAreaConformance, PutListNewObject) { CheckPutListNewObject(); }
TEST_F(CacheTempAreaConformance, PutEmptyFile) { CheckPutEmptyFile(); }
TEST_F(CacheTempAreaConformance, PutFailingReader) { CheckPutFailingReader(); }
TEST_F(CacheTempAreaConformance, NamesRoundTrip) { CheckNamesRoundTrip(); }
TEST_F(CacheTempAreaConformance, Update) { CheckUpdate(); }
TEST_F(CacheTempAreaConformance, OpenRanges) { CheckOpenRanges(); }
TEST_F(CacheTempAreaConformance, Hashes) { CheckHashes(); }
TEST_F(CacheTempAreaConformance, Remove) { CheckRemove(); }
TEST_F(CacheTempAreaConformance, SetModTime) { CheckSetModTime(); }
TEST_F(CacheTempAreaConformance, ConcurrentPuts) { CheckConcurrentPuts(); }
TEST_F(CacheTempAreaConformance, Move) { CheckMove(); }
TEST_F(CacheTempAreaConformance, DirMove) { CheckDirMove(); }
TEST_F(CacheTempAreaConformance, PutStream) { CheckPutStream(); }
TEST_F(CacheTempAreaConformance, About) { CheckAbout(); }
TEST_F(CacheTempAreaConformance, Purge) { CheckPurge(); }

}  // namespace
}  // namespace zorvex::backend::cache
