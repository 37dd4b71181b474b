#pragma once
// Fixtures shared by the tests of this package: a sandbox for the global settings and the log, a
// fresh statistics group per test, an object wrapper that misbehaves on request, and a remote over
// the in-memory remote that can corrupt uploads and write at offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"
#include "fs/types.h"
#include "lib/io/io.h"

namespace zorvex::operations::testing {

inline const Time kT1 = Time::Unix(1600000000, 0);
inline const Time kT2 = Time::Unix(1600000100, 0);

// Keeps every log line while it lives, with the threshold at DEBUG; gives each test a statistics
// group of its own (through ctx()), and restores the global settings and the error counter when
// it goes.
class Sandbox {
 public:
  Sandbox() : saved_config_(*fs::GetConfig()), saved_count_(fs::CountError) {
    static std::atomic<int> n{0};
    group_ = "operations-test-" + std::to_string(n++);
    ctx_ = accounting::WithStatsGroup(Context(), group_);
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    saved_print_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(level, std::string(text));
    });
    fs::CountError = [this](const Error&) { counted_++; };
  }
  ~Sandbox() {
    fs::SetLogPrint(saved_print_);
    fs::CountError = saved_count_;
    fs::SetConfig(saved_config_);
  }

  const Context& ctx() const { return ctx_; }
  accounting::StatsInfoPtr stats() const { return accounting::StatsGroup(group_); }
  int counted() const { return counted_; }

  std::vector<std::pair<fs::LogLevel, std::string>> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // How many lines at level contain text.
  int Count(fs::LogLevel level, const std::string& text) {
    int n = 0;
    for (const auto& [lv, t] : Lines()) n += (lv == level && t.find(text) != std::string::npos) ? 1 : 0;
    return n;
  }
  bool Logged(fs::LogLevel level, const std::string& text) { return Count(level, text) > 0; }
  // Every line, for failure messages.
  std::string Dump() {
    std::string out;
    for (const auto& [lv, t] : Lines()) out += lv.String() + ": " + t + "\n";
    return out;
  }
  void ClearLines() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  fs::ConfigInfo saved_config_;
  fs::CountErrorFunc saved_count_;
  fs::LogPrintFunc saved_print_;
  std::string group_;
  Context ctx_;
  std::atomic<int> counted_{0};
  std::mutex mu_;
  std::vector<std::pair<fs::LogLevel, std::string>> lines_;
};

// Gives at most `chunk` bytes per read of the stream it owns (chunk 0: any), and closes with
// close_err when it is set (a server that ends the transfer in error).
class ShortReader final : public io::ReadCloser {
 public:
  ShortReader(fs::ReadCloserPtr in, size_t chunk, Error close_err = Error())
      : in_(std::move(in)), chunk_(chunk), close_err_(std::move(close_err)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    return in_->Read(chunk_ > 0 ? p.first(std::min(p.size(), chunk_)) : p);
  }
  Error Close() override {
    Error err = in_->Close();
    return close_err_ ? close_err_ : err;
  }

 private:
  fs::ReadCloserPtr in_;
  size_t chunk_;
  Error close_err_;
};

// An object that forwards to another and misbehaves on request: another size, another hash,
// short reads. It records the options of every Open.
class TestObject final : public fs::Object {
 public:
  explicit TestObject(fs::ObjectPtr inner, fs::InfoPtr owner = nullptr)
      : inner_(std::move(inner)), owner_(std::move(owner)) {}

  std::optional<int64_t> size;                                      // reported instead of the real size
  std::function<Result<std::string>(hash::Type)> hash;              // answers Hash instead
  size_t read_chunk = 0;                                            // > 0: at most this many bytes per read
  std::function<void(const TestObject&)> on_open;                   // called at the start of Open
  Error close_error;                                                // the streams' Close gives it

  fs::InfoPtr Fs() const override { return owner_ ? owner_ : inner_->Fs(); }
  std::string Remote() const override { return inner_->Remote(); }
  std::string String() const override { return inner_->String(); }
  Time ModTime(const Context& ctx) override { return inner_->ModTime(ctx); }
  int64_t Size() const override { return size ? *size : inner_->Size(); }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override {
    return hash ? hash(type) : inner_->Hash(ctx, type);
  }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      std::string text;
      for (const auto& o : options) text += (text.empty() ? "" : " ") + o->String();
      opens_.push_back(text);
    }
    if (on_open) on_open(*this);
    ZX_ASSIGN_OR_RETURN(fs::ReadCloserPtr r, inner_->Open(ctx, options));
    if (read_chunk > 0 || close_error) r = std::make_unique<ShortReader>(std::move(r), read_chunk, close_error);
    return r;
  }
  Error Remove(const Context& ctx) override { return inner_->Remove(ctx); }
  Error SetModTime(const Context& ctx, Time t) override { return inner_->SetModTime(ctx, t); }
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override {
    return inner_->Update(ctx, in, src, options);
  }

  // The options of each Open so far, as their texts joined by blanks.
  std::vector<std::string> opens() const {
    std::lock_guard<std::mutex> l(mu_);
    return opens_;
  }
  const fs::ObjectPtr& inner() const { return inner_; }

 private:
  fs::ObjectPtr inner_;
  fs::InfoPtr owner_;
  mutable std::mutex mu_;
  std::vector<std::string> opens_;
};

class TestFs;

// An object of a TestFs: a memfs object whose uploads pass through the remote's corruption.
class TestFsObject final : public fs::Object {
 public:
  TestFsObject(std::shared_ptr<TestFs> f, fs::ObjectPtr inner) : f_(std::move(f)), inner_(std::move(inner)) {}
  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return inner_->Remote(); }
  std::string String() const override { return inner_->String(); }
  Time ModTime(const Context& ctx) override { return inner_->ModTime(ctx); }
  int64_t Size() const override { return inner_->Size(); }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override {
    return inner_->Open(ctx, options);
  }
  Error Remove(const Context& ctx) override { return inner_->Remove(ctx); }
  Error SetModTime(const Context& ctx, Time t) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;

 private:
  std::shared_ptr<TestFs> f_;
  fs::ObjectPtr inner_;
};

// A remote over a memfs remote (sharing its name, data and hashes) that offers no server-side
// operations, can corrupt what is uploaded, can answer SetModTime with a fixed error and, when
// asked, writes at offsets (OpenWriterAt): the writer stores the object truncated to its final
// size at once (zeros, as a pre-allocated file reads) and its data when closed.
class TestFs final : public fs::Fs, public fs::OpenWriterAter, public std::enable_shared_from_this<TestFs> {
  struct Tag {};

 public:
  struct Options {
    bool writer_at = false;
    bool is_local = false;
    std::function<std::string(std::string)> corrupt;  // applied to the content of every upload
    Error set_mod_time_err;                           // returned by SetModTime of its objects
    bool empty_hashes = false;                        // objects answer Hash with ""
  };

  TestFs(Tag, memfs::MemFsPtr inner, Options opt) : inner_(std::move(inner)), opt_(std::move(opt)) {}
  static std::shared_ptr<TestFs> Make(memfs::MemFsPtr inner) { return Make(std::move(inner), Options()); }
  static std::shared_ptr<TestFs> Make(memfs::MemFsPtr inner, Options opt) {
    auto f = std::make_shared<TestFs>(Tag{}, std::move(inner), std::move(opt));
    f->features_.CaseInsensitive = f->inner_->Features()->CaseInsensitive;
    f->features_.IsLocal = f->opt_.is_local;
    if (f->opt_.writer_at) f->features_.Fill(f.get());
    return f;
  }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return inner_->Hashes(); }
  std::string Name() const override { return inner_->Name(); }
  std::chrono::nanoseconds Precision() const override { return inner_->Precision(); }
  std::string Root() const override { return inner_->Root(); }
  std::string String() const override { return inner_->String(); }
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override { return inner_->List(ctx, dir); }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return inner_->Mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return inner_->Rmdir(ctx, dir); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, inner_->NewObject(ctx, remote));
    return Wrap(std::move(o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    ZX_ASSIGN_OR_RETURN(std::string content, io::ReadAll(in));
    if (opt_.corrupt) content = opt_.corrupt(std::move(content));
    io::StringReader r(std::move(content));
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, inner_->Put(ctx, r, src, options));
    return Wrap(std::move(o));
  }

  Result<fs::WriterAtCloserPtr> OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) override;

  fs::ObjectPtr Wrap(fs::ObjectPtr o) { return std::make_shared<TestFsObject>(shared_from_this(), std::move(o)); }
  const memfs::MemFsPtr& inner() const { return inner_; }
  const Options& opt() const { return opt_; }
  std::atomic<int> writer_closes{0};

 private:
  memfs::MemFsPtr inner_;
  Options opt_;
  fs::Features features_;
};

inline fs::InfoPtr TestFsObject::Fs() const { return f_; }

inline Result<std::string> TestFsObject::Hash(const Context& ctx, hash::Type type) {
  if (f_->opt().empty_hashes) return std::string();
  return inner_->Hash(ctx, type);
}

inline Error TestFsObject::SetModTime(const Context& ctx, Time t) {
  if (f_->opt().set_mod_time_err) return f_->opt().set_mod_time_err;
  return inner_->SetModTime(ctx, t);
}

inline Error TestFsObject::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) {
  ZX_ASSIGN_OR_RETURN(std::string content, io::ReadAll(in));
  if (f_->opt().corrupt) content = f_->opt().corrupt(std::move(content));
  io::StringReader r(std::move(content));
  return inner_->Update(ctx, r, src, options);
}

class TestWriterAt final : public fs::WriterAtCloser {
 public:
  TestWriterAt(std::shared_ptr<TestFs> f, std::string remote, int64_t size)
      : f_(std::move(f)), remote_(std::move(remote)), data_(static_cast<size_t>(size), '\0') {}
  io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) override {
    std::lock_guard<std::mutex> l(mu_);
    if (off < 0 || static_cast<size_t>(off) + p.size() > data_.size()) return {0, errors::New("write past the end")};
    std::memcpy(data_.data() + off, p.data(), p.size());
    return {p.size(), Error()};
  }
  Error Close() override {
    f_->writer_closes++;
    std::lock_guard<std::mutex> l(mu_);
    return f_->inner()->WriteObject(Context(), remote_, data_, Time::Now()).error();
  }

 private:
  std::shared_ptr<TestFs> f_;
  std::string remote_;
  std::mutex mu_;
  std::string data_;
};

inline Result<fs::WriterAtCloserPtr> TestFs::OpenWriterAt(const Context& ctx, const std::string& remote,
                                                          int64_t size) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_RETURN_IF_ERROR(inner_->WriteObject(ctx, remote, std::string(static_cast<size_t>(size), '\0'), Time::Now()).error());
  return fs::WriterAtCloserPtr(std::make_unique<TestWriterAt>(shared_from_this(), remote, size));
}

// The content of remote in f, or "<missing>".
inline std::string Content(const memfs::MemFsPtr& f, const std::string& remote) {
  for (const auto& e : f->Files()) {
    if (e.path == remote) return e.content;
  }
  return "<missing>";
}

// n bytes of varied content.
inline std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Writes an object to f and returns it.
inline fs::ObjectPtr Put(const memfs::MemFsPtr& f, const std::string& remote, std::string_view content,
                         Time t = kT1) {
  auto o = f->WriteObject(Context(), remote, content, t);
  EXPECT_TRUE(o.ok()) << remote << ": " << o.error().Message();
  return o.ok() ? *o : nullptr;
}

}  // namespace zorvex::operations::testing
