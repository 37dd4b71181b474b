/*
 * Delivers an object's bytes through rc_, the stream open at the moment, and replaces that stream
 * when a read fails. newReOpen() makes the first open(), Read() calls it again after a failure,
 * and read_ tells it where to resume. Once err_ is set, Read() returns it without touching rc_,
 * which is how a failed reopen, the end and Close() all stop later reads. Callers' methods lock
 * mu_, while open() expects it held.
 */
#include "fs/operations/reopen.h"

#include <utility>

#include "fs/config_info.h"
#include "fs/log.h"

namespace zorvex::operations {

Error errorFileClosed() {
  static const Error* e = new Error(errors::New("file already closed"));
  return *e;
}

Error errorTooManyTries() {
  static const Error* e = new Error(errors::New("failed to reopen: too many retries"));
  return *e;
}

reOpen::reOpen(const Context& ctx, fs::ObjectPtr src, std::shared_ptr<fs::HashesOption> hash_option,
               std::optional<fs::RangeOption> range_option, int max_tries)
    : ctx_(ctx),
      src_(std::move(src)),
      hash_option_(std::move(hash_option)),
      range_option_(std::move(range_option)),
      max_tries_(max_tries) {}

reOpen::~reOpen() {
  std::lock_guard<std::mutex> l(mu_);
  if (opened_ && rc_) rc_->Close().Ignore();
}

Error reOpen::open() {
  fs::OpenOptions options;
  // Decided by bytes delivered, not by tries_: a reopen before the first byte still covers all the
  // data, so hashes can be requested again.
  if (read_ == 0) {
    if (range_option_) options.push_back(std::make_shared<fs::RangeOption>(*range_option_));
    if (hash_option_) options.push_back(hash_option_);
  } else if (range_option_) {
    options.push_back(std::make_shared<fs::RangeOption>(range_option_->Start + read_, range_option_->End));
  } else {
    options.push_back(std::make_shared<fs::SeekOption>(read_));
  }
  tries_++;
  // With max_tries_ at 3, the fourth call raises tries_ to 4 and fails here without opening the
  // object.
  if (tries_ > max_tries_) {
    err_ = errorTooManyTries();
  } else {
    Result<fs::ReadCloserPtr> r = src_->Open(ctx_, options);
    if (r.ok()) {
      rc_ = std::move(r).value();
      err_ = Error();
    } else {
      rc_.reset();
      err_ = r.error();
    }
  }
  if (!err_) {
    opened_ = true;
    return Error();
  }
  if (tries_ > 1) fs::Debugf(src_, "Reopen failed after %d bytes read: %v", read_, err_);
  return err_;
}

io::IoResult reOpen::Read(std::span<std::byte> p) {
  std::lock_guard<std::mutex> l(mu_);
  if (err_) return {0, err_};
  // rc_ is set whenever err_ is empty, since every path that drops the stream leaves an error
  // behind.
  io::IoResult r = rc_->Read(p);
  err_ = r.err;
  // Bytes that arrive together with an error count too, and must be added before open() uses read_
  // as its offset.
  read_ += static_cast<int64_t>(r.n);
  if (r.err == io::ErrEOF()) {
    // The end is only an end once the stream closed cleanly, and, for a whole object of known
    // size, once all of it came: a source that shrank under us must not be stored as the file.
    eofClose_ = rc_->Close();
    rc_.reset();
    // A range, like an object of negative size, gives no total to compare with, so the check is
    // skipped.
    const int64_t want = range_option_ ? -1 : src_->Size();
    if (!eofClose_ && want >= 0 && read_ < want && !fs::GetConfig()->IgnoreSize) {
      eofClose_ = errors::Wrapf(io::ErrUnexpectedEOF(), "source ended after %d of its %d bytes", read_, want);
    }
    if (eofClose_) {
      fs::Debugf(src_, "Source stream ended in error after %d bytes: %v", read_, eofClose_);
      err_ = eofClose_;
      r.err = eofClose_;
    }
    return r;
  }
  if (r.err) {
    // Set again only by a successful open(), so Close() after a failed reopen reports a closed
    // file.
    opened_ = false;
    rc_->Close().Ignore();
    rc_.reset();
    fs::Debugf(src_, "Reopening on read failure after %d bytes: retry %d/%d: %v", read_, tries_, max_tries_, r.err);
    // After a repair the caller may get 0 bytes and no error, which is not the end.
    if (!open()) r.err = Error();
  }
  return r;
}

Error reOpen::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (!opened_) return errorFileClosed();
  opened_ = false;
  err_ = errorFileClosed();
  // Still opened_ but without a stream means the end was already read.
  if (!rc_) return eofClose_;
  Error err = rc_->Close();
  rc_.reset();
  return err;
}

int reOpen::SourceFd() {
  std::lock_guard<std::mutex> l(mu_);
  if (err_ || !rc_) return -1;
  auto* f = dynamic_cast<io::FileSource*>(rc_.get());
  return f == nullptr ? -1 : f->SourceFd();
}

Result<int64_t> reOpen::BeginMove(int64_t want) {
  std::lock_guard<std::mutex> l(mu_);
  if (err_) return err_;
  auto* f = rc_ ? dynamic_cast<io::FileSource*>(rc_.get()) : nullptr;
  if (f == nullptr) return errors::New("no file to move bytes from");
  return f->BeginMove(want);
}

void reOpen::Moved(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  read_ += n;
  if (auto* f = rc_ ? dynamic_cast<io::FileSource*>(rc_.get()) : nullptr) f->Moved(n);
}

int64_t reOpen::read() const {
  std::lock_guard<std::mutex> l(mu_);
  return read_;
}

int reOpen::tries() const {
  std::lock_guard<std::mutex> l(mu_);
  return tries_;
}

Result<std::unique_ptr<reOpen>> newReOpen(const Context& ctx, const fs::ObjectPtr& src,
                                          std::shared_ptr<fs::HashesOption> hash_option,
                                          std::optional<fs::RangeOption> range_option, int max_tries) {
  auto h = std::make_unique<reOpen>(ctx, src, std::move(hash_option), std::move(range_option), max_tries);
  // Declared after h so that on a failed open it unlocks before h is destroyed; the destructor
  // locks mu_ itself and would otherwise deadlock.
  std::lock_guard<std::mutex> l(h->mu_);
  ZX_RETURN_IF_ERROR(h->open());
  return h;
}

}  // namespace zorvex::operations
