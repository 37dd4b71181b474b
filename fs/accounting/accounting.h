#pragma once
// Account: the accounting reader. Every byte of file data the program moves passes through one on
// its way from the source to the destination. It counts the bytes into its statistics group,
// keeps a per-file averaged speed, enforces the transfer limit (--max-transfer), makes each read
// wait in the bandwidth limiter, and optionally reads ahead of its consumer (WithBuffer).
//
// An Account is made by Transfer::Account and lives until that transfer's Done, which closes it
// and ends it. Backends that must reorganise the stream before sending it take the accounting off
// with UnWrap, work on the bare stream and put the same accounting back around the result:
//
//   auto [bare, wrap] = accounting::UnWrap(in);
//   auto encrypted = Encrypt(bare);
//   in = wrap(encrypted);  // counts and limits apply to the bytes as they are really sent
//
// The transfer limit is on the bytes of the whole group and is tested before each read, never
// during one: a read that begins below the limit completes, so the group may go past the limit by
// up to one read per transfer running at that moment. Once reached, every read of every reader of
// the group fails with ErrorMaxTransferLimit() and reads nothing.
//
// Ownership: the Account owns its source (shared, so GetReader can hand it out) and the
// read-ahead reader it makes. Streams given to SetStream and WrapStream are shared as well.
//
// Copies inside the kernel: when the source is an io::FileSource with a file to offer and nothing
// else stands between (no read-ahead running, no stream set in its place), the Account offers that
// file too, so a writer into a local file may move the bytes without reading them. Each piece is
// counted as a read would be (the transfer limit tested before it, the bytes counted and paced by
// the bandwidth limiter after it); while a limit is in force the pieces are no bigger than the
// read-ahead's 1 MiB buffers. The read-ahead asked for by WithBuffer is therefore made only when
// the stream is first used any other way (Read, GetAsyncReader, StopBuffering, OldStream,
// SetStream).
//
// Thread-safety: a reader is read by one task, while the statistics printer, "core/stats", the
// averaging task and the owner's Close and Done come from others. The Account's mutex serialises
// Read, Close, Done, UpdateReader and the stream accessors, and is held while a Read waits in the
// bandwidth limiter (so a Close from another task waits for that read). AccountRead, WriteTo's
// counting of each piece and reads of streams made by WrapStream do not take it, so several of
// them may run at once; their counting is serialised by the statistics mutex.
//
// Lock order: the Account's mutex, then the read-ahead reader's lock (Read, Close, UpdateReader
// and StopBuffering call into the reader with the mutex held), then the statistics mutex, then the
// in-progress map's mutex (Done); the counting step takes the limiter's lock after releasing the
// statistics mutex. The read-ahead reader's WriteTo holds its lock while it hands each piece to
// the counting writer, so that writer (AccountRead) never takes the Account's mutex.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "fs/accounting/stats.h"
#include "fs/asyncreader/asyncreader.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::accounting {

// "Max transfer limit reached as set by --max-transfer", marked fatal. Made once; compared by
// identity (the command frame exits with status 8 on it).
Error ErrorMaxTransferLimit();

// An accounted stream: the Account itself, or a further stream made by WrapStream that counts
// into the same Account.
class Accounter {
 public:
  virtual ~Accounter() = default;
  // The stream this one reads from.
  virtual std::shared_ptr<io::Reader> OldStream() = 0;
  virtual io::IoResult Read(std::span<std::byte> p) = 0;
  // Replaces the stream this one reads from.
  virtual void SetStream(std::shared_ptr<io::Reader> in) = 0;
  // A new accounted stream around in, counting into the same Account.
  virtual std::shared_ptr<io::Reader> WrapStream(std::shared_ptr<io::Reader> in) = 0;
};

// Puts accounting back around a stream.
using WrapFn = std::function<std::shared_ptr<io::Reader>(std::shared_ptr<io::Reader>)>;

// For an accounted stream: the stream it reads from and a function that wraps a stream in the
// same accounting. For any other stream: the stream itself and a function that returns its
// argument unchanged.
std::pair<std::shared_ptr<io::Reader>, WrapFn> UnWrap(std::shared_ptr<io::Reader> in);

// The number of 1 MiB read-ahead buffers for a stream of size bytes (-1: not stated) with the
// given --buffer-size: size / 1 MiB when size is known and below buffer_size, else
// buffer_size / 1 MiB. 0 means no read-ahead.
int readAheadBuffers(int64_t size, int64_t buffer_size);

// The per-file averaged speed: the plain mean of the per-second rates over the first 16 steps,
// afterwards a moving average in which each new step weighs 1/16.
class speedAverage {
 public:
  static constexpr int kSteps = 16;
  // Takes one step with the rate of the last interval and returns the new average.
  double update(double rate);
  double value() const { return avg_; }

 private:
  int n_ = 0;
  double avg_ = 0;
};

class Account final : public io::ReadCloser,
                      public io::WriterTo,
                      public io::FileSource,
                      public Accounter,
                      public std::enable_shared_from_this<Account> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;

  // Made only through newAccountSizeName (that is, by Transfer::Account).
  Account(Key, StatsInfoPtr stats, std::shared_ptr<io::ReadCloser> in, int64_t size, std::string name);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account() override;

  // Asks for read-ahead: a read-ahead reader with readAheadBuffers(size, --buffer-size) buffers
  // over the source becomes what is read and closed, from the first use of the stream that is not
  // a move of file bytes (see above). When it cannot be made, the ERROR line
  // "Failed to make buffer: <error>" is logged (object: the name) and reading goes on from the
  // source. Returns this Account, so callers chain it after Transfer::Account.
  AccountPtr WithBuffer();
  // The source as handed in.
  std::shared_ptr<io::ReadCloser> GetReader();
  // The read-ahead reader in use, or null.
  std::shared_ptr<asyncreader::AsyncReader> GetAsyncReader();
  // Abandons the read-ahead reader in use, if there is one (its buffers go back to the pool).
  void StopBuffering();
  // Replaces the source: abandons read-ahead in use (when asked for), reads and closes in from now
  // on, marks the reader open again, and applies the read-ahead rule again when it was asked for.
  // Counts, averaging and the in-progress entry stay.
  void UpdateReader(std::shared_ptr<io::ReadCloser> in);

  // The limit test, a read from the current stream, the counting step (also for bytes that came
  // with an error, and for 0 bytes). The source's errors are returned unchanged.
  io::IoResult Read(std::span<std::byte> p) override;
  // Writes the rest of the stream to w when the current stream can write itself out (the
  // read-ahead reader can): each piece is counted as a read of it would be (the limit test first,
  // then the count and the bandwidth limit) and then written, without a copy of its own.
  bool CanWriteTo() override;
  io::WriteToResult WriteTo(io::Writer& w) override;
  // Counts n bytes read outside this reader (the streams of a multi-threaded copy, the pieces of
  // WriteTo) after the limit test; returns the test's error (nothing is counted then). Takes only
  // the statistics mutex and the limiter's lock (see the lock order above).
  Error AccountRead(int64_t n);

  // io::FileSource: the source's file while nothing else reads from the source; BeginMove tests
  // the transfer limit (ErrorMaxTransferLimit) and then asks the source; Moved tells the source
  // and counts the bytes as Read does.
  int SourceFd() override;
  Result<int64_t> BeginMove(int64_t want) override;
  void Moved(int64_t n) override;
  // The first call closes the source (or the read-ahead reader over it) and returns the result;
  // later calls return no error and close nothing.
  Error Close() override;
  // Stops the averaging task and removes the name from the group's in-progress map. Called once,
  // by Transfer::Done, after Close.
  void Done();

  // Accounter.
  std::shared_ptr<io::Reader> OldStream() override;
  void SetStream(std::shared_ptr<io::Reader> in) override;
  std::shared_ptr<io::Reader> WrapStream(std::shared_ptr<io::Reader> in) override;

  // (bytes read, size).
  std::pair<int64_t, int64_t> progress() const;
  // (bytes per second since the first read, averaged speed); (0, 0) before any byte was read.
  std::pair<double, double> speed() const;
  // Time to go from the bytes, the size and the averaged speed (see eta in stats.h).
  Eta eta() const;
  // The per-file line: the name shortened and padded to StatsFileNameLength, ":", the
  // percentage in three columns, "% /", the size, the averaged speed (times 8 with the "bits"
  // unit) and "/s", and the time to go, as in "  name: 10% /10M, 512k/s, 18s".
  std::string String() const;
  // The per-file record of "core/stats": "bytes", "size", "speed", "speedAvg", "eta" (null when
  // unknown), "name", "percentage".
  rc::Params RemoteStats() const;

  const std::string& name() const { return name_; }
  int64_t size() const { return size_; }

  // Runs one step of the averaging task as if `since_last` had passed since the previous step.
  void averageTickForTest(Clock::duration since_last);

 private:
  friend AccountPtr newAccountSizeName(StatsInfoPtr stats, std::shared_ptr<io::ReadCloser> in, int64_t size,
                                       std::string name);
  friend class accountStream;
  friend class averageTicker;

  // The read step on r; used by Read (under mu_) and by accountStream (without it).
  io::IoResult readFrom(io::Reader& r, std::span<std::byte> p);
  Error checkLimit();
  void accountBytes(int64_t n);
  void applyBufferLocked();
  // Makes the read-ahead asked for and not yet made.
  void ensureBufferLocked();
  // The source as a file source while it is read directly, else null.
  io::FileSource* fileSourceLocked();
  void stopBufferingLocked();
  void averageStep(Clock::time_point t);

  const StatsInfoPtr stats_;
  const int64_t size_;
  const std::string name_;

  std::mutex mu_;
  std::shared_ptr<io::ReadCloser> orig_in_;
  std::shared_ptr<asyncreader::AsyncReader> async_;  // keeps the source it reads from alive
  std::shared_ptr<io::Reader> in_;
  io::Closer* close_ = nullptr;  // orig_in_ or async_
  bool closed_ = false;
  bool with_buf_ = false;
  bool buf_pending_ = false;  // read-ahead asked for, to be made on first use

  mutable std::mutex statmu_;
  int64_t bytes_ = 0;
  int64_t max_ = -1;
  Clock::time_point start_{};  // the epoch of Clock until the first read
  Clock::time_point lp_time_;
  int64_t lp_bytes_ = 0;
  speedAverage avg_;
};

// The accounting reader of a transfer: reads and closes in, counts into stats under name, starts
// its averaging task and enters the group's in-progress map. Called only by Transfer::Account.
AccountPtr newAccountSizeName(StatsInfoPtr stats, std::shared_ptr<io::ReadCloser> in, int64_t size,
                              std::string name);

// A further stream that counts into an Account (made by WrapStream). Reading it does not take the
// Account's mutex.
class accountStream final : public io::Reader, public Accounter {
 public:
  accountStream(AccountPtr acc, std::shared_ptr<io::Reader> in) : acc_(std::move(acc)), in_(std::move(in)) {}
  io::IoResult Read(std::span<std::byte> p) override;
  std::shared_ptr<io::Reader> OldStream() override { return in_; }
  void SetStream(std::shared_ptr<io::Reader> in) override { in_ = std::move(in); }
  std::shared_ptr<io::Reader> WrapStream(std::shared_ptr<io::Reader> in) override;

 private:
  AccountPtr acc_;
  std::shared_ptr<io::Reader> in_;
};

}  // namespace zorvex::accounting
