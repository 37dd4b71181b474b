/*
 * Builds a fresh cache setup for every test and tears it down again. SetUp registers the three
 * backends, resets the in-memory one and installs a scoped config, which must exist before
 * sections can be written into it; a test may then define more sections before making remotes from
 * them. Remotes made through the fixture are remembered, so that TearDown can stop their
 * background runners while the config is still in place. The upload, read and list helpers report
 * failures as non-fatal expectations, so a test runs on after one.
 */
#pragma once
// The fixture of the cache remote's tests: cache sections over the in-memory test remote, their
// stores in a temporary directory, and small helpers to write, read and list through a remote.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/cache/cache.h"
#include "backend/cache/cache_test_util.h"
#include "backend/local/local.h"
#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "fs/resolve.h"

namespace zorvex::backend::cache::testing {

// The modification time is fixed at 1,600,000,000 seconds after the Unix epoch, so it cannot
// differ between two uploads or two runs.
inline fs::ObjectInfoPtr Src(const std::string& remote, int64_t size) {
  return object::NewStaticObjectInfo(remote, Time::UnixNano(1'600'000'000'000'000'000), size, true, std::nullopt,
                                     nullptr);
}

// Keeps the order of the entries; a test that compares the result depends on the order List gave.
inline std::vector<std::string> Paths(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->Remote());
  return out;
}

class CacheFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    membackend::Register();
    local::Register();
    Register();
    membackend::Reset();
    config_ = std::make_unique<membackend::ScopedConfigFile>(membackend::ScopedConfigFile::Sections{
        {"mem", {{"type", "memory"}}},
        {"other", {{"type", "memory"}}},
    });
    Define("c", "mem:base");
  }
  void TearDown() override {
    for (const auto& f : made_) f->StopBackgroundRunners();
    made_.clear();
    SetNowForTest(nullptr);
    zorvex::cache::Clear();
    config_.reset();
  }

  // A cache section named name over remote, its store in this test's directory.
  void Define(const std::string& name, const std::string& remote, std::map<std::string, std::string> extra = {}) {
    Set(name, "type", "cache");
    Set(name, "remote", remote);
    Set(name, "db_path", dir_.path() + "/db");
    Set(name, "chunk_path", dir_.path() + "/chunks");
    // Written last, so an entry in extra can replace one of the defaults above, such as db_path.
    // Without that, all sections of one test share the same store paths.
    for (const auto& [k, v] : extra) Set(name, k, v);
  }
  void Set(const std::string& section, const std::string& key, const std::string& value) {
    // A failed assertion returns from Set only; Define and the test itself carry on.
    ASSERT_FALSE(fs::ConfigFileSet(section, key, value));
  }
  std::string TempArea() const { return dir_.path() + "/tmp-upload"; }

  std::shared_ptr<Fs> Make(const std::string& remote) {
    fs::NewFsResult r = fs::NewFs(ctx_, remote);
    // ErrorIsFile is accepted because a path that names a file still comes back with a usable
    // remote.
    EXPECT_FALSE(r.err && r.err != fs::ErrorIsFile()) << remote << ": " << r.err.Message();
    // Null when the section is not a cache remote; such a remote is neither recorded nor returned.
    auto f = std::dynamic_pointer_cast<Fs>(r.fs);
    if (f) made_.push_back(f);
    return f;
  }
  static memfs::MemFsPtr Below(const std::shared_ptr<Fs>& f) {
    return std::dynamic_pointer_cast<memfs::MemFs>(f->Wrapped());
  }
  fs::ObjectPtr Put(const std::shared_ptr<Fs>& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    Result<fs::ObjectPtr> o = f->Put(ctx_, in, Src(remote, static_cast<int64_t>(content.size())), {});
    EXPECT_TRUE(o.ok()) << remote << ": " << o.error().Message();
    return o.ok() ? *o : nullptr;
  }
  // A failed open gives an empty string and a failed read gives the error text, so a content
  // comparison shows what went wrong.
  std::string Read(const fs::ObjectPtr& o) {
    auto in = o->Open(ctx_, {});
    EXPECT_TRUE(in.ok()) << in.error().Message();
    if (!in.ok()) return "";
    auto data = io::ReadAll(**in);
    (*in)->Close().Ignore();
    return data.ok() ? *data : "read error: " + data.error().Message();
  }
  fs::DirEntries List(const std::shared_ptr<Fs>& f, const std::string& dir) {
    auto l = f->List(ctx_, dir);
    EXPECT_TRUE(l.ok()) << dir << ": " << l.error().Message();
    return l.ok() ? *l : fs::DirEntries{};
  }

  Context ctx_;
  TempDir dir_;
  std::unique_ptr<membackend::ScopedConfigFile> config_;
  std::vector<std::shared_ptr<Fs>> made_;
};

}  // namespace zorvex::backend::cache::testing
