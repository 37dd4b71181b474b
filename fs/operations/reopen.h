#pragma once
// reOpen: the reader through which a copy reads its source object. When a read fails with anything
// but the end of the stream, it closes the stream and opens the object again at the byte where the
// caller stopped receiving data, so that short network failures of a long download stay hidden.
//
//   ZX_ASSIGN_OR_RETURN(auto in, newReOpen(ctx, src, hash_option, std::nullopt, retries));
//   ... read from *in ...
//   Error err = in->Close();
//
// Opens: the first open passes the range option (when there is one) and then the hash option (when
// there is one). A reopen after n delivered bytes passes, instead, the range shifted by n (same
// end) or, without a range, a SeekOption at n; the hash option is never passed on a reopen. Opens
// are counted, the first included: once max_tries opens were attempted the next attempt fails with
// errorTooManyTries() without calling Open, so max_tries <= 0 makes even the first open fail.
//
// Errors: a read error that a reopen repaired is never seen. When the reopen fails, that read
// returns its count with the read error it met, and every later read returns the reopen's error.
// The stream is closed as soon as its end is read, and an error of that close (a server that
// ended the transfer in error, a checksum that did not match) is the read's error instead of the
// end: the data is incomplete or damaged, and whoever writes it out must not take it as a whole
// file. So is an end that comes before the object's size, when the reader reads the whole object
// (no range) and --ignore-size is off: "source ended after N of its M bytes", wrapping
// io::ErrUnexpectedEOF (a retry reads it again). Close then returns that error again. After the end of the stream every read returns
// io::ErrEOF() again. After Close, reads return
// errorFileClosed(), and so does a second Close (or a Close after a failed reopen).
//
// Ownership: the reader owns the streams it opens and closes them. The object and the context
// must stay valid while the reader is used.
//
// Copies inside the kernel: the reader is an io::FileSource offering the file of the stream it has
// open (when that stream offers one); bytes moved that way count as delivered, so a reopen after
// a later read failure starts behind them.
//
// Thread-safety: one lock serialises Read, Close, the file-source calls and the reopens, so the reader may be read and
// closed from different tasks; a reopen happens inside the Read that met the failure.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "fs/open_options.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::operations {

// "file already closed".
Error errorFileClosed();
// "failed to reopen: too many retries".
Error errorTooManyTries();

class reOpen final : public io::ReadCloser, public io::FileSource {
 public:
  reOpen(const Context& ctx, fs::ObjectPtr src, std::shared_ptr<fs::HashesOption> hash_option,
         std::optional<fs::RangeOption> range_option, int max_tries);
  reOpen(const reOpen&) = delete;
  reOpen& operator=(const reOpen&) = delete;
  ~reOpen() override;

  io::IoResult Read(std::span<std::byte> p) override;
  Error Close() override;

  // io::FileSource, through to the open stream; -1 after an error, the end or Close.
  int SourceFd() override;
  Result<int64_t> BeginMove(int64_t want) override;
  void Moved(int64_t n) override;

  // The bytes delivered to the caller so far.
  int64_t read() const;
  // The opens attempted so far.
  int tries() const;

 private:
  friend Result<std::unique_ptr<reOpen>> newReOpen(const Context& ctx, const fs::ObjectPtr& src,
                                                   std::shared_ptr<fs::HashesOption> hash_option,
                                                   std::optional<fs::RangeOption> range_option, int max_tries);
  // One open attempt; called with mu_ held.
  Error open();

  const Context ctx_;
  mutable std::mutex mu_;
  const fs::ObjectPtr src_;
  const std::shared_ptr<fs::HashesOption> hash_option_;
  const std::optional<fs::RangeOption> range_option_;
  fs::ReadCloserPtr rc_;
  int64_t read_ = 0;
  const int max_tries_;
  int tries_ = 0;
  Error err_;
  bool opened_ = false;
  Error eofClose_;  // what closing the stream at its end gave (rc_ is gone then)
};

// A reader of src that has made its first open, or that open's error (errorTooManyTries() when
// max_tries <= 0). hash_option and range_option may be absent.
Result<std::unique_ptr<reOpen>> newReOpen(const Context& ctx, const fs::ObjectPtr& src,
                                          std::shared_ptr<fs::HashesOption> hash_option,
                                          std::optional<fs::RangeOption> range_option, int max_tries);

}  // namespace zorvex::operations
