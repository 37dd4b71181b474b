#include "fs/operations/check.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/operations/decision.h"
#include "lib/readers/readers.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::operations {

namespace {

constexpr size_t kCompareBlock = 65536;

// Runs fn when the scope ends.
template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { fn_(); }

 private:
  F fn_;
};

bool IsEOF(const Error& err) { return err == io::ErrEOF(); }

}  // namespace

checkMarch::checkMarch(fs::FsPtr fdst_, fs::FsPtr fsrc_, checkFn check_, bool oneway_)
    : fdst(std::move(fdst_)), fsrc(std::move(fsrc_)), check(std::move(check_)), oneway(oneway_) {}

bool checkMarch::DstOnly(const fs::DirEntryPtr& dst) {
  if (std::dynamic_pointer_cast<fs::Object>(dst) != nullptr) {
    if (oneway) return false;
    Error err = Errorf("File not in %v", fsrc);
    fs::Errorf(dst, "%v", err);
    fs::CountError(err);
    differences.fetch_add(1);
    srcFilesMissing.fetch_add(1);
    return false;
  }
  // A directory is descended also one way: the files below it are then passed over one by one.
  return std::dynamic_pointer_cast<fs::Directory>(dst) != nullptr;
}

bool checkMarch::SrcOnly(const fs::DirEntryPtr& src) {
  if (std::dynamic_pointer_cast<fs::Object>(src) != nullptr) {
    Error err = Errorf("File not in %v", fdst);
    fs::Errorf(src, "%v", err);
    fs::CountError(err);
    differences.fetch_add(1);
    dstFilesMissing.fetch_add(1);
    return false;
  }
  return std::dynamic_pointer_cast<fs::Directory>(src) != nullptr;
}

bool checkMarch::Match(const Context& ctx, const fs::DirEntryPtr& dst, const fs::DirEntryPtr& src) {
  fs::ObjectPtr src_obj = std::dynamic_pointer_cast<fs::Object>(src);
  if (src_obj != nullptr) {
    fs::ObjectPtr dst_obj = std::dynamic_pointer_cast<fs::Object>(dst);
    if (dst_obj == nullptr) return false;  // the matcher pairs only entries of one kind
    if (dispatch_) {
      dispatch_(dst_obj, src_obj);
    } else {
      compare(ctx, dst_obj, src_obj);
    }
    return false;
  }
  return std::dynamic_pointer_cast<fs::Directory>(src) != nullptr;
}

void checkMarch::compare(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
  const CheckPair r = checkIdentical(ctx, dst, src);
  if (r.differ) {
    differences.fetch_add(1);
  } else {
    matches.fetch_add(1);
    fs::Debugf(dst, "OK");
  }
  if (r.noHash) noHashes.fetch_add(1);
}

CheckPair checkMarch::checkIdentical(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewCheckingTransfer(*src);
  Error err;
  OnExit done([&] { tr->Done(err); });
  if (sizeDiffers(*src, *dst)) {
    err = errors::New("Sizes differ");
    fs::Errorf(src, "%v", err);
    fs::CountError(err);
    return CheckPair{true, false};
  }
  if (fs::GetConfig()->SizeOnly) return CheckPair{false, false};
  return check(ctx, dst, src);
}

namespace {

// The helpers of one check: comparison workers that take pairs the walk hands over, so that the
// files of one large directory are compared in parallel too. A pair is handed over only to an
// idle worker; when every worker is busy the walk's own thread compares it, so the walk never
// waits for a queue and a hand-over costs one wake-up at most. The workers are tasks on the
// executor; a worker that never starts only leaves more comparisons to the walk.
class CompareHelpers {
 public:
  CompareHelpers(const Context& ctx, checkMarch& c, int workers) : ctx_(ctx), c_(c), group_(ctx, workers) {
    for (int i = 0; i < workers; i++) {
      group_.Go([this](const Context&) {
        Work();
        return Error();
      });
    }
  }
  ~CompareHelpers() { Stop(); }

  void Compare(const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!stopped_ && idle_ > static_cast<int>(pairs_.size())) {
        pairs_.push_back(Pair{dst, src});
        cv_.notify_one();
        return;
      }
    }
    c_.compare(ctx_, dst, src);
  }

  // Lets the workers finish the pairs handed over and waits for them.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    group_.Wait().Ignore();  // see above: a failed start costs no comparison
  }

 private:
  struct Pair {
    fs::ObjectPtr dst;
    fs::ObjectPtr src;
  };

  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      idle_++;
      cv_.wait(l, [&] { return stopped_ || !pairs_.empty(); });
      idle_--;
      if (pairs_.empty()) return;  // stopped and drained
      Pair p = std::move(pairs_.front());
      pairs_.pop_front();
      l.unlock();
      c_.compare(ctx_, p.dst, p.src);
      l.lock();
    }
  }

  const Context& ctx_;
  checkMarch& c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pair> pairs_;
  int idle_ = 0;
  bool stopped_ = false;
  TaskGroup group_;  // last: its tasks use the members above
};

}  // namespace

Error CheckFn(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, const checkFn& check, bool oneway) {
  checkMarch c(fdst, fsrc, check, oneway);

  march::March m;
  m.Ctx = ctx;
  m.Fdst = fdst;
  m.Fsrc = fsrc;
  m.Callback = &c;

  fs::Infof(fdst, "Waiting for checks to finish");
  Error err;
  {
    CompareHelpers helpers(ctx, c, std::max(1, fs::GetConfig()->Checkers));
    c.setDispatch([&helpers](const fs::ObjectPtr& dst, const fs::ObjectPtr& src) { helpers.Compare(dst, src); });
    err = m.Run();
    helpers.Stop();
  }

  if (const int32_t n = c.dstFilesMissing.load(); n > 0) fs::Logf(fdst, "%d files missing", n);
  if (const int32_t n = c.srcFilesMissing.load(); n > 0) fs::Logf(fsrc, "%d files missing", n);
  // The differences themselves: the statistics group also counts listing errors, and a size
  // difference twice (the check and its transfer record).
  fs::Logf(fdst, "%d differences found", c.differences.load());
  if (const int32_t n = c.noHashes.load(); n > 0) fs::Logf(fdst, "%d hashes could not be checked", n);
  if (const int32_t n = c.matches.load(); n > 0) fs::Logf(fdst, "%d matching files", n);
  if (const int32_t n = c.differences.load(); n > 0) return Errorf("%d differences found", n);
  return err;
}

CheckPair checkIdentical(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
  const HashCheck same = CheckHashes(ctx, *src, *dst);
  if (same.err) return CheckPair{true, false};
  if (same.ht == hash::None) return CheckPair{false, true};
  if (same.equal) return CheckPair{false, false};
  Error err = Errorf("%v differ", same.ht);
  fs::Errorf(src, "%v", err);
  fs::CountError(err);
  return CheckPair{true, false};
}

Error CheckDownload(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool oneway) {
  auto download = [](const Context& c, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) -> CheckPair {
    const DifferResult r = CheckIdentical(c, dst, src);
    if (r.err) {
      fs::CountError(r.err);
      fs::Errorf(dst, "Failed to download: %v", r.err);
      return CheckPair{true, true};
    }
    if (r.differ) {
      Error err = errors::New("contents differ");
      fs::Errorf(src, "%v", err);
      fs::CountError(err);
    }
    return CheckPair{r.differ, false};
  };
  return CheckFn(ctx, fdst, fsrc, download, oneway);
}

DifferResult CheckIdentical(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
  Result<fs::ReadCloserPtr> dst_in = dst->Open(ctx, {});
  if (!dst_in.ok()) return DifferResult{true, errors::Wrapf(dst_in.error(), "failed to open %q", dst)};

  Error err;
  accounting::StatsInfoPtr stats = accounting::Stats(ctx);
  accounting::TransferPtr dst_tr = stats->NewTransfer(*dst);
  OnExit dst_done([&] { dst_tr->Done(err); });
  accounting::AccountPtr dst_acc = dst_tr->Account(std::shared_ptr<io::ReadCloser>(std::move(*dst_in)))->WithBuffer();

  Result<fs::ReadCloserPtr> src_in = src->Open(ctx, {});
  if (!src_in.ok()) {
    err = errors::Wrapf(src_in.error(), "failed to open %q", src);
    return DifferResult{true, err};
  }
  accounting::TransferPtr src_tr = stats->NewTransfer(*src);
  OnExit src_done([&] { src_tr->Done(err); });
  accounting::AccountPtr src_acc = src_tr->Account(std::shared_ptr<io::ReadCloser>(std::move(*src_in)))->WithBuffer();

  DifferResult r = CheckEqualReaders(*dst_acc, *src_acc);
  err = r.err;
  return r;
}

DifferResult CheckEqualReaders(io::Reader& in1, io::Reader& in2) {
  std::vector<std::byte> buf1(kCompareBlock);
  std::vector<std::byte> buf2(kCompareBlock);
  for (;;) {
    const io::IoResult r1 = readers::ReadFill(in1, buf1);
    const io::IoResult r2 = readers::ReadFill(in2, buf2);
    if (r1.err && !IsEOF(r1.err)) return DifferResult{true, r1.err};
    if (r2.err && !IsEOF(r2.err)) return DifferResult{true, r2.err};
    if (r1.n != r2.n || std::memcmp(buf1.data(), buf2.data(), r1.n) != 0) return DifferResult{true, Error()};
    if (IsEOF(r1.err) && IsEOF(r2.err)) return DifferResult{false, Error()};
  }
}

}  // namespace zorvex::operations
