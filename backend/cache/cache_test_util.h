#pragma once
// Test helpers of the cache package: a clock the test sets, a stand-in for the cache remote, a
// temporary directory and a log capture.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/cache/cache_remote.h"
#include "backend/cache/clock.h"
#include "backend/cache/object.h"
#include "backend/cache/persistent.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/fstest/logcapture.h"
#include "lib/io/io.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::cache::testing {

// The clock of the code under test: a fixed time the test moves.
inline std::atomic<int64_t> g_now_ns{1'700'000'000'000'000'000};
inline Time TestNow() { return Time::UnixNano(g_now_ns.load()); }
inline void Advance(std::chrono::nanoseconds d) { g_now_ns += d.count(); }

using TempDir = ::zorvex::testutil::TempDir;

using fstest::LogCapture;

// The cache remote as the store and the entries see it, over in-memory remotes.
class FakeRemote : public CacheRemote {
 public:
  std::string root;
  std::chrono::nanoseconds age = std::chrono::hours(6);
  std::chrono::nanoseconds wait = std::chrono::seconds(15);
  std::shared_ptr<Persistent> store;
  memfs::MemFsPtr wrapped = memfs::New({.name = "wrapped"});
  memfs::MemFsPtr temp;  // set for a temporary upload area
  std::set<std::string> notified;
  std::atomic<int> paused{0};
  std::atomic<int> pause_calls{0};
  int handles = 0;
  std::mutex upstream_mu_;
  std::vector<std::pair<std::string, fs::EntryType>> upstream_;

  fs::InfoPtr CacheInfo() override { return wrapped; }
  std::string CacheRoot() const override { return root; }
  std::chrono::nanoseconds InfoAge() const override { return age; }
  std::chrono::nanoseconds TempWaitTime() const override { return wait; }
  std::shared_ptr<Persistent> CacheStore() override { return store; }
  fs::FsPtr WrappedFs() override { return wrapped; }
  fs::FsPtr TempUploadFs() override { return temp; }
  bool isNotifiedRemote(const std::string& remote) override { return notified.erase(remote) > 0; }
  void notifyChangeUpstreamIfNeeded(const std::string& remote, fs::EntryType type) override {
    std::lock_guard l(upstream_mu_);
    upstream_.emplace_back(remote, type);
  }
  // The changes passed upstream so far (the uploader reports them from its own thread).
  std::vector<std::pair<std::string, fs::EntryType>> Upstream() {
    std::lock_guard l(upstream_mu_);
    return upstream_;
  }
  void PauseUploads() override {
    ++paused;
    ++pause_calls;
  }
  void ResumeUploads() override { --paused; }
  // Reads the source object whole into a seekable reader.
  Result<std::unique_ptr<io::ReadSeekCloser>> NewObjectHandle(const Context& ctx,
                                                              const std::shared_ptr<Object>& o) override {
    ++handles;
    ZX_ASSIGN_OR_RETURN(fs::ReadCloserPtr in, o->Source()->Open(ctx, {}));
    ZX_ASSIGN_OR_RETURN(std::string data, io::ReadAll(*in));
    in->Close().Ignore();
    return std::unique_ptr<io::ReadSeekCloser>(std::make_unique<io::StringReader>(data));
  }

  fs::ObjectPtr PutFile(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    auto o = f->Put(Context(), in, object::NewStaticObjectInfo(remote, TestNow(), content.size(), true, std::nullopt, nullptr), {});
    EXPECT_TRUE(o.ok()) << remote;
    return o.ok() ? *o : nullptr;
  }
};

// A fixture with the test clock, a temporary directory and a store of its own in it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNowForTest(&TestNow);
    remote_ = std::make_shared<FakeRemote>();
    remote_->store = Open();
  }
  void TearDown() override {
    if (remote_->store) remote_->store->Close();
    SetNowForTest(nullptr);
  }
  std::string DbPath() const { return dir_.path() + "/db/test.db"; }
  std::string DataPath() const { return dir_.path() + "/chunks/test"; }
  std::shared_ptr<Persistent> Open(Features features = {}) {
    std::filesystem::create_directories(dir_.path() + "/db");
    auto s = Persistent::GetPersistent(DbPath(), DataPath(), features);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }
  Persistent& store() { return *remote_->store; }

  TempDir dir_;
  std::shared_ptr<FakeRemote> remote_;
};

}  // namespace zorvex::backend::cache::testing
