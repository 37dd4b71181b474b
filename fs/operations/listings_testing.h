#pragma once
// Test fixtures for the listings: a remote serving a fixed tree whose entries say exactly what a
// test needs (unknown sizes, IDs, tiers, MIME types, wrapped objects, failing digests), and the
// global state the listings read, saved and restored around each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/log.h"
#include "fs/types.h"

namespace zorvex::operations::testing {

class FixedFs;

// An object of a FixedFs. Every optional interface is offered; empty texts mean "none".
class FixedObject : public fs::Object,
                    public fs::IDer,
                    public fs::GetTierer,
                    public fs::ObjectUnWrapper,
                    public fs::MimeTyper {
 public:
  FixedObject(std::string remote, int64_t size, Time mod_time = Time())
      : remote_(std::move(remote)), size_(size), mod_time_(mod_time) {}

  // ---- Set up by the test ----
  std::weak_ptr<fs::Info> owner;
  std::map<hash::Type, std::string> sums;  // kinds not here (nor in errs) are unsupported
  std::map<hash::Type, Error> errs;
  std::string id, tier, mime;
  fs::ObjectPtr inner;
  // How long Hash takes.
  std::chrono::microseconds hash_delay{0};
  // How often the modification time and digests were asked for.
  mutable std::atomic<int> mod_time_calls{0}, hash_calls{0};

  fs::InfoPtr Fs() const override { return owner.lock(); }
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  Time ModTime(const Context&) override {
    mod_time_calls++;
    return mod_time_;
  }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type ht) override {
    hash_calls++;
    if (hash_delay.count() > 0) std::this_thread::sleep_for(hash_delay);
    if (auto it = errs.find(ht); it != errs.end()) return it->second;
    if (auto it = sums.find(ht); it != sums.end()) return it->second;
    return hash::ErrUnsupported();
  }
  Result<fs::ReadCloserPtr> Open(const Context&, const fs::OpenOptions&) override { return fs::ErrorNotImplemented(); }
  Error Remove(const Context&) override { return fs::ErrorNotImplemented(); }
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return fs::ErrorNotImplemented();
  }
  std::string ID() override { return id; }
  std::string GetTier() override { return tier; }
  fs::ObjectPtr UnWrap() override { return inner; }
  std::string MimeType(const Context&) override { return mime; }

 private:
  std::string remote_;
  int64_t size_;
  Time mod_time_;
};
using FixedObjectPtr = std::shared_ptr<FixedObject>;

// A remote of fixed entries with no recursive listing of its own, so listings walk it directory
// by directory. A directory exists when it is the root or one of the entries.
class FixedFs : public fs::Fs, public std::enable_shared_from_this<FixedFs> {
 public:
  std::string name = "fixed";
  std::string root;
  std::chrono::nanoseconds precision{1};
  hash::Set hashes;
  fs::Features features;
  std::map<std::string, Error> list_errs;  // directory -> the error its List returns

  // Adds an object (owned by this remote) and returns it for further set-up.
  FixedObjectPtr AddObject(const std::string& remote, int64_t size, Time mod_time = Time()) {
    auto o = std::make_shared<FixedObject>(remote, size, mod_time);
    o->owner = weak_from_this();
    entries_.push_back(o);
    return o;
  }
  // Adds an object made by the test (of a type of its own), owned by this remote.
  void Add(const std::shared_ptr<FixedObject>& o) {
    o->owner = weak_from_this();
    entries_.push_back(o);
  }
  fs::DirPtr AddDir(const std::string& remote, Time mod_time = Time()) {
    fs::DirPtr d = fs::NewDir(remote, mod_time);
    entries_.push_back(d);
    return d;
  }

  fs::Features* Features() override { return &features; }
  hash::Set Hashes() const override { return hashes; }
  std::string Name() const override { return name; }
  std::chrono::nanoseconds Precision() const override { return precision; }
  std::string Root() const override { return root; }
  std::string String() const override { return name + ":" + root; }
  Result<fs::DirEntries> List(const Context&, const std::string& dir) override {
    if (auto it = list_errs.find(dir); it != list_errs.end()) return it->second;
    bool found = dir.empty();
    fs::DirEntries out;
    for (const auto& e : entries_) {
      const std::string path = e->Remote();
      if (path == dir && dynamic_cast<fs::Directory*>(e.get()) != nullptr) found = true;
      const size_t slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      if (parent == dir) out.push_back(e);
    }
    if (!found) return fs::ErrorDirNotFound();
    return out;
  }
  Error Mkdir(const Context&, const std::string&) override { return fs::ErrorNotImplemented(); }
  Result<fs::ObjectPtr> NewObject(const Context&, const std::string&) override { return fs::ErrorObjectNotFound(); }
  Result<fs::ObjectPtr> Put(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return fs::ErrorNotImplemented();
  }
  Error Rmdir(const Context&, const std::string&) override { return fs::ErrorNotImplemented(); }

 private:
  fs::DirEntries entries_;
};
using FixedFsPtr = std::shared_ptr<FixedFs>;

inline FixedFsPtr NewFixedFs() { return std::make_shared<FixedFs>(); }

// The lines of text, sorted (walks deliver directories in no fixed order).
inline std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

inline std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Saves the global settings, the active filter, the log hook and the local zone, and restores
// them afterwards. Log lines are collected as "LEVEL text"; the local zone is UTC+2 ("XYZ-2").
class ListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = *fs::GetConfig();
    saved_filter_ = filter::ActiveFilter();
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "XYZ-2", 1);
    tzset();
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    saved_log_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(level.String() + " " + std::string(text));
    });
  }
  void TearDown() override {
    fs::SetLogPrint(saved_log_);
    filter::SetActiveFilter(saved_filter_);
    fs::SetConfig(saved_config_);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  void UseFilter(const filter::Opt& opt) {
    auto f = filter::NewFilter(opt);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter::SetActiveFilter(*f);
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

 private:
  fs::ConfigInfo saved_config_;
  std::shared_ptr<filter::Filter> saved_filter_;
  std::optional<std::string> saved_tz_;
  fs::LogPrintFunc saved_log_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace zorvex::operations::testing
