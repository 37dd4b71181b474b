#pragma once
// Test fixtures of the VFS tests: an in-memory remote with a change notification the test drives,
// one that hangs on demand, a log capture, and a clock the test moves.
//
// NotifyFs wraps a memfs remote (whose fault injection and call counts stay available through
// inner()) and adds ChangeNotify: the VFS's polling intervals are recorded by a task of its own,
// and Notify calls the VFS's callback as the remote's polling task would.
//
// Thread-safety: NotifyFs as memfs; LogCapture and TestClock lock internally.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/features.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"
#include "fs/types.h"
#include "fs/wrapper.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::vfs::testing {

class NotifyFs final : public fs::Fs, public fs::ChangeNotifier {
 public:
  explicit NotifyFs(memfs::MemFsPtr inner) : inner_(std::move(inner)) {
    features_ = *inner_->Features();
    features_.ChangeNotify = [this](const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan ch) {
      ChangeNotify(ctx, std::move(notify), std::move(ch));
    };
    // The inner remote moves directories only within itself: hand it itself as the source.
    if (features_.DirMove) {
      features_.DirMove = [this](const Context& ctx, const fs::FsPtr&, const std::string& src,
                                 const std::string& dst) { return inner_->DirMove(ctx, inner_, src, dst); };
    }
  }
  ~NotifyFs() override {
    if (poller_.joinable()) poller_.join();
  }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return inner_->Hashes(); }
  std::string Name() const override { return inner_->Name(); }
  std::chrono::nanoseconds Precision() const override { return inner_->Precision(); }
  std::string Root() const override { return inner_->Root(); }
  std::string String() const override { return inner_->String(); }
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override { return inner_->List(ctx, dir); }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return inner_->Mkdir(ctx, dir); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    return inner_->NewObject(ctx, remote);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    return inner_->Put(ctx, in, src, options);
  }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return inner_->Rmdir(ctx, dir); }

  void ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan ch) override {
    {
      std::lock_guard l(mu_);
      notify_ = std::move(notify);
    }
    poller_ = std::thread([this, ctx, ch] {
      while (auto v = ch->Recv(ctx)) {
        std::lock_guard l(mu_);
        intervals_.push_back(*v);
        cv_.notify_all();
      }
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }

  // Reports a change, as the remote's polling task does.
  void Notify(const std::string& path, fs::EntryType type) {
    fs::ChangeNotifyFunc fn;
    {
      std::lock_guard l(mu_);
      fn = notify_;
    }
    if (fn) fn(path, type);
  }
  // Waits (up to 10 s) until n intervals were received; returns them.
  std::vector<std::chrono::nanoseconds> Intervals(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return intervals_.size() >= n; });
    return intervals_;
  }
  // Waits (up to 10 s) until the polling task has ended.
  bool PollerEnded() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return ended_; });
  }

  const memfs::MemFsPtr& inner() const { return inner_; }

 private:
  memfs::MemFsPtr inner_;
  fs::Features features_;
  std::mutex mu_;
  std::condition_variable cv_;
  fs::ChangeNotifyFunc notify_;
  std::vector<std::chrono::nanoseconds> intervals_;
  bool ended_ = false;
  std::thread poller_;
};

// A memfs remote that hangs as a remote whose server stopped answering: while stalled, its
// objects' opens (StallOpens) or its uploads (StallUploads: Put, PutStream and an object's
// Update) wait until their context is cancelled, then fail with the context's error, having
// stored nothing.
class StallFs final : public fs::ForwardingFs, public std::enable_shared_from_this<StallFs> {
 public:
  static std::shared_ptr<StallFs> Make(memfs::MemFsPtr inner) {
    auto f = std::make_shared<StallFs>(inner);
    f->InitFeatures(f);
    return f;
  }
  explicit StallFs(memfs::MemFsPtr inner) : ForwardingFs(inner->Name(), inner->Root(), inner) {}

  void StallOpens(bool on) { opens_ = on; }
  void StallUploads(bool on) { uploads_ = on; }
  // Waits (up to a minute) until n calls have stalled since the remote was made.
  bool WaitStalled(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return stalled_ >= n; });
  }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override {
    ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, ForwardingFs::List(ctx, dir));
    for (auto& e : entries) {
      if (auto o = std::dynamic_pointer_cast<fs::Object>(e)) e = wrap(o);
    }
    return entries;
  }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, ForwardingFs::NewObject(ctx, remote));
    return wrap(o);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    if (uploads_) return stall(ctx);
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, ForwardingFs::Put(ctx, in, src, options));
    return wrap(o);
  }
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    if (uploads_) return stall(ctx);
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, ForwardingFs::PutStream(ctx, in, src, options));
    return wrap(o);
  }

  // Waits for ctx to end; its error.
  Error stall(const Context& ctx) {
    std::unique_lock l(mu_);
    ++stalled_;
    cv_.notify_all();
    ctx.Wait(cv_, l, [] { return false; });
    return ctx.Err();
  }

 private:
  class Object final : public fs::ForwardingObject {
   public:
    Object(std::shared_ptr<StallFs> f, fs::ObjectPtr o) : ForwardingObject(f, std::move(o)), f_(std::move(f)) {}
    Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override {
      if (f_->opens_) return f_->stall(ctx);
      return ForwardingObject::Open(ctx, options);
    }
    Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                 const fs::OpenOptions& options) override {
      if (f_->uploads_) return f_->stall(ctx);
      return ForwardingObject::Update(ctx, in, src, options);
    }

   private:
    const std::shared_ptr<StallFs> f_;
  };
  fs::ObjectPtr wrap(fs::ObjectPtr o) { return std::make_shared<Object>(shared_from_this(), std::move(o)); }

  std::atomic<bool> opens_{false};
  std::atomic<bool> uploads_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  int stalled_ = 0;
};

// Captures log lines (at DEBUG and above) while it lives.
class LogCapture {
 public:
  LogCapture() : level_(fs::GetConfig()->LogLevel) {
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    // The lines live as long as the hook: a background task of the VFS may still be inside it
    // when the capture goes.
    prev_ = fs::SetLogPrint([s = s_](fs::LogLevel, std::string_view text) {
      std::lock_guard l(s->mu);
      s->lines.emplace_back(text);
    });
  }
  ~LogCapture() {
    fs::SetLogPrint(prev_);
    fs::EditConfig()->LogLevel = level_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(s_->mu);
    return s_->lines;
  }
  // How many lines contain text.
  int Count(std::string_view text) {
    std::lock_guard l(s_->mu);
    int n = 0;
    for (const auto& line : s_->lines) n += line.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard l(s_->mu);
    s_->lines.clear();
  }

 private:
  struct Captured {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Captured> s_ = std::make_shared<Captured>();
  fs::LogLevel level_;
  fs::LogPrintFunc prev_;
};

// A clock the test moves.
class TestClock {
 public:
  TestClock() : now_(Time::Unix(1'700'000'000)) {}
  Time Now() {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  Time now_;
};

}  // namespace zorvex::vfs::testing
