/*
 * Keeps one signed-in session with the Mega service: its keys, an in-memory copy of the node tree,
 * and the uploads and downloads that run through it. Login derives the keys, decrypts the tree and
 * starts the event loop, which applies changes the service reports. Commands pass through Command,
 * which renews an expired session once, then command and send, which retries. The tree is guarded
 * by mu_, the session ID by sid_mu_ and renewals by renew_mu_; methods ending in Locked expect mu_
 * held exclusively if they change the tree. Transfers share ChunkCrypt, which runs a chunk's
 * cryptography beside its network traffic.
 */
#include "backend/mega/api/session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "lib/concurrency/guarded.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/gofmt/gofmt.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/io/viewreader.h"

namespace zorvex::backend::mega::api {

using json = nlohmann::json;

namespace {

// The environment variable replaces the default API address when it is set and not empty. It is
// read once, when settings() first builds its static value; SetSettings can still replace the
// result later.
Settings initialSettings() {
  Settings s;
  if (const char* v = std::getenv("ZORVEX_TEST_MEGA_HOST"); v != nullptr && *v) s.api = v;
  return s;
}
Guarded<Settings>& settings() {
  static Guarded<Settings> s{initialSettings()};
  return s;
}

// The session ID rides in this query key of commands and of the event stream.
void declareSecrets() {
  // Initialising a function-local static runs the lambda once per process, even when several
  // threads make sessions at the same time. The Session constructor calls this, so the key is
  // declared before that session builds a URL.
  static const bool once = [] {
    fshttp::AddSecretQueryKeys({"sid"});
    return true;
  }();
  (void)once;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing member, or one of another type, reads as empty, so callers test for empty instead of
// catching exceptions. The value j may also be something other than an object, in which case find
// gives end.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}
// Zero stands for both a missing number and a real zero. Callers rely on that: an account without
// "v" becomes version 0 and is refused, and an answer without "e" counts as having no error.
int64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

// A reply that is only a number (the whole request failed) or whose first result is a negative
// number: that number.
std::optional<int> negativeReply(const json& j) {
  // For example, -3 gives -3 and [-9] gives -9, while 0, [0] and [{"h":"x"}] give nothing. A reply
  // that failed to parse is neither a number nor an array, so it gives nothing too and the caller
  // has to test for it.
  if (j.is_number_integer() && j.get<int64_t>() < 0) return static_cast<int>(j.get<int64_t>());
  if (j.is_array() && !j.empty() && j[0].is_number_integer() && j[0].get<int64_t>() < 0) {
    return static_cast<int>(j[0].get<int64_t>());
  }
  return std::nullopt;
}

Result<std::string> dumpJSON(const json& j) {
  // The JSON library throws when a string is not valid UTF-8. File names come from callers, so
  // that exception is turned into an ordinary error here.
  try {
    return j.dump();
  } catch (const json::exception&) {
    return errors::New("a name or value is not valid UTF-8");
  }
}

Result<std::string> attrJSON(const json& attrs) { return dumpJSON(attrs); }

// An answer's body read to its end, into one buffer of the announced length (no regrowing).
Result<std::string> readBody(io::Reader& r, int64_t length) {
  std::string out;
  // One byte more than announced, so that the read that finds the end has room.
  const bool known = length >= 0 && length < (int64_t(64) << 20);
  // With 10 bytes announced the buffer has 11: one read can take all 10 and the next still has a
  // byte of room in which to meet the end. An unknown length, or one of 64 MiB or more, starts
  // empty and grows as bytes really arrive, so a large announcement alone reserves nothing.
  if (known) out.resize(static_cast<size_t>(length) + 1);
  size_t len = 0;
  for (;;) {
    // A body longer than announced is still read: the full buffer doubles, to at least 4096 bytes.
    // Without a known length it grows as soon as fewer than 512 bytes are free, which avoids very
    // small reads.
    if (known ? len == out.size() : out.size() - len < 512) out.resize(std::max<size_t>(out.size() * 2, 4096));
    io::IoResult res = r.Read(std::as_writable_bytes(std::span<char>(out.data() + len, out.size() - len)));
    // The count is added before the error is looked at, because a read may deliver its last bytes
    // together with the end.
    len += res.n;
    if (res.err) {
      out.resize(len);
      if (res.err == io::ErrEOF()) return out;
      return res.err;
    }
  }
}

// The crypto of one chunk beside the transfer of its bytes, in place. Sealing (an upload): an
// executor task MACs and encrypts the plain bytes (in one pass) ahead of the transport sending
// them. Opening (a download): the receiving thread decrypts each read as it lands (counter mode
// is cheap), and the task MACs the plain bytes behind it, going on after the chunk has arrived and
// been handed out, beside the receiving of the next. Whoever needs the work done while the task
// has not started does it itself: a busy executor makes a chunk slower, never stuck. Only one of
// the two works on the bytes at a time, in whole blocks but for the chunk's end.
//
// Memory: none beyond the chunk's own buffer. The bytes [0, done) are finished (ciphertext when
// sealing, MACed when opening); a download's bytes [0, arrived) are in the buffer, decrypted.
class ChunkCrypt {
 public:
  enum class Mode { kSeal, kOpen };
  // Chunks below this size are done by their owner: a task would cost more than it saves.
  static constexpr size_t kBeside = 64 * 1024;

  ChunkCrypt(Mode mode, std::string_view aes, std::string_view nonce, int64_t offset, char* data, size_t n,
             Executor* executor)
      : s_(std::make_shared<State>(mode, aes, nonce, offset, data, n)) {
    // Opening splits the work: this cipher belongs to the receiving thread, while the State holds
    // only the MAC. Sealing needs no cipher here, since the State's ChunkCrypto does both in one
    // pass.
    if (mode == Mode::kOpen) cipher_.emplace(aes, nonce, offset);
    if (n < kBeside || executor == nullptr) return;
    // The task is marked queued before it is submitted, because it may start at once and RunTask
    // returns without working unless it finds kQueued. If the submission fails the mark is taken
    // back, and the owner does the whole chunk in Reach.
    s_->task = Task::kQueued;
    std::shared_ptr<State> st = s_;
    if (executor->Submit([st] { st->RunTask(); })) s_->task = Task::kNone;
  }
  ~ChunkCrypt() {
    // A task at work may still hold the bytes: it lets go of them before the buffer goes.
    std::unique_lock<std::mutex> l(s_->mu);
    // A queued or waiting task is simply disowned: it holds the State alive by its shared pointer,
    // sees on waking or starting that the work is no longer its own, and returns without touching
    // the bytes. Only a running one has to be waited for, at most for its current step.
    s_->stop = true;
    if (s_->task != Task::kRunning) s_->task = Task::kNone;
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return s_->task != Task::kRunning; });
  }
  ChunkCrypt(const ChunkCrypt&) = delete;
  ChunkCrypt& operator=(const ChunkCrypt&) = delete;

  // Opening: the bytes [0, have) have arrived; those new since the last call are decrypted here.
  Error Arrived(size_t have) {
    // The count is a running total from the chunk's start, not the size of the last read. Calls
    // that bring nothing new return early, which also covers a read of zero bytes at the end of
    // the stream.
    have = std::min(have, s_->n);
    if (have <= opened_) return Error();
    ZX_RETURN_IF_ERROR(cipher_->Apply(s_->data + opened_, have - opened_));
    opened_ = have;
    // The new end is published only after the bytes are decrypted, and under the lock, so the task
    // cannot MAC ciphertext. The waiting task is woken when a full step is ready or the chunk is
    // complete; smaller arrivals would wake it for nothing.
    std::lock_guard<std::mutex> l(s_->mu);
    s_->arrived = have;
    if (s_->task == Task::kWaiting && (s_->Workable() - s_->done >= kStep || have == s_->n)) s_->cv.notify_all();
    return Error();
  }
  // Sealing: returns once the bytes [0, upto) are sealed.
  Error WaitFor(size_t upto) { return s_->Reach(std::min(upto, s_->n)); }
  // Every byte done (the arrived ones, when opening): the chunk's MAC.
  Result<std::string> Finish() {
    // When opening, only what has arrived can be finished. If that is short of the chunk and ends
    // inside a block, Reach cannot complete it and returns an error instead of a MAC over part of
    // the data.
    ZX_RETURN_IF_ERROR(s_->Reach(s_->mode == Mode::kOpen ? s_->ArrivedNow() : s_->n));
    return s_->mode == Mode::kSeal ? s_->seal->Final() : s_->mac->Final();
  }

 private:
  static constexpr size_t kStep = 64 * 1024;
  // kRunning: the task works on the bytes (or decides to); kWaiting: it waits for bytes and
  // touches none; kNone: no task does or will.
  enum class Task { kNone, kQueued, kRunning, kWaiting };

  // Shared by the owner and the task, because a queued task can outlive the ChunkCrypt. The mutex
  // guards task, stop, owner_waits, arrived, done and err. The bytes past done and the seal or mac
  // object are used without the lock, by whichever side currently holds the work.
  struct State {
    State(Mode m, std::string_view aes, std::string_view nonce, int64_t offset, char* d, size_t size)
        : mode(m), data(d), n(size) {
      if (m == Mode::kSeal) {
        seal.emplace(aes, nonce, offset);
      } else {
        mac.emplace(aes, nonce);
      }
    }
    const Mode mode;
    char* const data;
    const size_t n;
    std::optional<crypto::ChunkCrypto> seal;
    std::optional<crypto::ChunkMac> mac;
    std::mutex mu;
    std::condition_variable cv;
    Task task = Task::kNone;
    bool stop = false, owner_waits = false;
    size_t arrived = 0, done = 0;
    Error err;

    size_t ArrivedNow() {
      std::lock_guard<std::mutex> l(mu);
      return arrived;
    }
    // The end of the bytes that may be worked on now: whole blocks, but for the chunk's end.
    size_t Workable() const {
      const size_t ready = mode == Mode::kOpen ? arrived : n;
      // With 100 of 4096 bytes arrived the result is 96; once all of a 100-byte chunk is there it
      // is 100. A partial block in the middle must wait, since ChunkCrypto accepts one only as the
      // chunk's last piece. Sealing has all its bytes from the start, so the answer is then n.
      return ready == n ? n : ready & ~size_t{15};
    }

    // The bytes [from, from + k), by whoever holds the work.
    Error Process(size_t from, size_t k) {
      return mode == Mode::kSeal ? seal->Seal(data + from, k) : mac->Update(data + from, k);
    }

    void RunTask() {
      std::unique_lock<std::mutex> l(mu);
      // The owner may have taken the work over, or be gone, before the executor got here. In both
      // cases the task is no longer kQueued and the data pointer must not be used.
      if (task != Task::kQueued || stop) return;
      task = Task::kRunning;
      while (!stop && !err && done < n) {
        const size_t end = Workable();
        // Whole steps, or the rest at the chunk's end.
        if (end <= done || (end - done < kStep && end < n)) {
          task = Task::kWaiting;
          cv.wait(l, [&] {
            // The predicate repeats the loop's own test, so a wake-up with too few new bytes goes
            // back to sleep. A change of task away from kWaiting means that the owner has claimed
            // the work or is being destroyed.
            const size_t e = Workable();
            return task != Task::kWaiting || stop || (e > done && (e - done >= kStep || e == n));
          });
          if (task != Task::kWaiting) return;  // the owner took the work over: the bytes are its
          task = Task::kRunning;
          continue;
        }
        // Steps are limited to 64 KiB so that a sender waiting in Reach gets its first bytes soon
        // and a destructor does not wait long. The lock is dropped while working; kRunning keeps
        // the owner off these bytes meanwhile.
        const size_t from = done, k = std::min(end - done, kStep);
        l.unlock();
        Error e = Process(from, k);
        l.lock();
        if (e) err = std::move(e);
        // The position moves on even after an error, but that does no harm: Reach looks at err
        // before it reports success, and the loop ends on it.
        done = from + k;
        if (owner_waits) cv.notify_all();
      }
      task = Task::kNone;
      cv.notify_all();
    }

    // Returns once [0, upto) is done: waits for a task at work, or does the rest here (taking
    // the work from a task that has not started or waits for bytes).
    Error Reach(size_t upto) {
      std::unique_lock<std::mutex> l(mu);
      // A running task is ahead or will get there, so the owner waits for it instead of working
      // beside it. The wait also ends when the task fails, stops or falls asleep for want of
      // bytes; the code below then decides who goes on.
      if (task == Task::kRunning) {
        owner_waits = true;
        cv.wait(l, [&] { return done >= upto || err || task != Task::kRunning; });
        owner_waits = false;
      }
      if (done < upto && (task == Task::kQueued || task == Task::kWaiting)) {
        // Setting kNone is the handover: a queued task will return when it starts, a waiting one
        // when it wakes. After this the task does not come back to this chunk, and later calls to
        // Reach do the work themselves.
        task = Task::kNone;
        cv.notify_all();
      }
      while (!err && done < upto && task == Task::kNone) {
        // Whole blocks up to upto (sealing a little more costs nothing), the end at the end.
        const size_t end = std::min(Workable(), upto == n ? n : (upto + 15) & ~size_t{15});
        // Nothing more can be processed yet, as when 100 bytes of a longer download have arrived
        // and 96 are done. The loop must stop here or it would spin, and the check below reports
        // the shortfall.
        if (end <= done) break;
        const size_t from = done, k = end - done;
        // No task works now; nothing else touches the bytes.
        l.unlock();
        Error e = Process(from, k);
        l.lock();
        if (e) err = std::move(e);
        done = from + k;
      }
      if (err) return err;
      if (done < upto) return errors::New("mega: chunk crypto stopped");
      return Error();
    }
  };

  std::shared_ptr<State> s_;
  std::optional<crypto::ChunkCipher> cipher_;  // opening: the receiving thread's
  size_t opened_ = 0;                          // opening: the bytes decrypted
};

// An upload chunk's body: the chunk's bytes as they are sealed in place; a later try (or a rewind)
// sends the bytes already sealed again.
class SealingReader final : public io::ReadSeekCloser {
 public:
  // Holds a view of the chunk and a reference to its ChunkCrypt; both must outlive the reader. In
  // Upload::Send they are declared outside the exchange, so each try can have a fresh reader over
  // the same sealing state.
  SealingReader(std::string_view data, ChunkCrypt& crypt) : data_(data), crypt_(crypt) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= data_.size()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), data_.size() - pos_);
    // The copy may start only when the range is sealed, otherwise plain bytes would go out. The
    // task may go on with later bytes during the copy, since it does not return to finished ones.
    if (Error err = crypt_.WaitFor(pos_ + n)) return {0, err};
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  // Positions past the end are accepted, and a Read from there reports the end. Seeking back does
  // not seal anything again: WaitFor returns at once for bytes already done.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t abs = offset;
    if (whence == io::kSeekCurrent) abs += static_cast<int64_t>(pos_);
    if (whence == io::kSeekEnd) abs += static_cast<int64_t>(data_.size());
    if (abs < 0) return errors::New("negative position");
    pos_ = static_cast<size_t>(abs);
    return abs;
  }
  Error Close() override { return Error(); }

 private:
  std::string_view data_;
  ChunkCrypt& crypt_;
  size_t pos_ = 0;
};

}  // namespace

Settings GetSettings() { return settings().Get(); }
void SetSettings(Settings s) { settings().Set(std::move(s)); }

std::string CodeText(int code) {
  switch (code) {
    case -1: return "internal error";
    case -2: return "invalid arguments";
    case -3: return "try again";
    case -4: return "rate limit exceeded";
    case -5: return "failed permanently";
    case -6: return "too many concurrent connections or transfers";
    case -7: return "out of range";
    case -8: return "expired";
    case -9: return "not found";
    case -10: return "circular linkage";
    case -11: return "access denied";
    case -12: return "already exists";
    case -13: return "incomplete";
    case -14: return "invalid key or decryption error";
    case -15: return "invalid or expired session";
    case -16: return "blocked";
    case -17: return "over quota";
    case -18: return "temporarily not available";
    default: return "unknown error";
  }
}

std::string ApiError::Message() const { return gofmt::Sprintf("%s: %s (%d)", command_, CodeText(code_), code_); }

std::optional<int> ApiErrorCode(const Error& err) {
  if (const ApiError* e = errors::As<ApiError>(err)) return e->code();
  return std::nullopt;
}

// ---- Session set-up ----

std::shared_ptr<Session> Session::New(Options opt) { return std::shared_ptr<Session>(new Session(std::move(opt))); }

// Options left empty, and back-off times that are not positive, are filled from the process-wide
// settings as they are now; later changes to the settings do not reach this session. The request
// counter starts at a random value so that separate sessions are unlikely to use the same ids.
Session::Session(Options opt) : opt_(std::move(opt)) {
  declareSecrets();
  const Settings set = GetSettings();
  if (opt_.api.empty()) opt_.api = set.api;
  if (opt_.link.empty()) opt_.link = set.link;
  if (opt_.backoff <= std::chrono::nanoseconds(0)) opt_.backoff = set.backoff;
  if (opt_.max_backoff <= std::chrono::nanoseconds(0)) opt_.max_backoff = set.max_backoff;
  while (opt_.api.ends_with("/")) opt_.api.pop_back();
  if (opt_.executor == nullptr) opt_.executor = &Executor::Default();
  if (opt_.retries < 0) opt_.retries = 0;
  std::random_device rd;
  seq_ = rd();
}

// The event loop runs with a bare pointer to this session, so it is stopped before the members it
// uses are destroyed.
Session::~Session() { loop_.Stop(); }

void Session::notice(const std::string& text) const {
  if (opt_.log) opt_.log("NOTICE: " + text);
}
void Session::debug(const std::string& text) const {
  if (opt_.debug) opt_.debug(text);
}

// ---- Exchanges and commands ----

Error Session::pause(const Context& ctx, int attempt) const {
  // The delay doubles from the second attempt on: with a back-off of b and a cap of 5b, attempts 1
  // to 4 wait b, 2b, 4b and 5b. Stopping the doubling at the cap also keeps a high attempt number
  // from overflowing the duration.
  auto d = opt_.backoff;
  for (int i = 1; i < attempt && d < opt_.max_backoff; ++i) d *= 2;
  return ctx.SleepFor(std::min(d, opt_.max_backoff));
}

std::string Session::cmdURL(const std::string& path, bool signed_in) const {
  // The id is drawn when the URL is built, not when it is sent, so the retries inside send repeat
  // the same id and a new command gets a new one.
  std::string url = opt_.api + path + "?id=" + std::to_string(seq_.fetch_add(1));
  if (const std::string s = sid(); signed_in && !s.empty()) url += "&sid=" + s;
  return url;
}

// Makes up to retries + 1 tries of one exchange. Transport failures that are worth repeating, HTTP
// 429, 500, 502, 503 and 504, and, if retry_negative is set, the codes for "try again" and "rate
// limit" lead to another try; other failures return at once. The caller's cancellation takes
// precedence and is returned as it is.
Result<std::string> Session::send(const Context& ctx, const Exchange& x, bool retry_negative) {
  if (!opt_.http) return errors::New("mega: no HTTP client");
  Error last;
  std::string hashcash;
  int challenges = 0;
  for (int attempt = 0; attempt <= opt_.retries; ++attempt) {
    if (attempt > 0 && hashcash.empty()) {
      if (Error err = pause(ctx, attempt)) return err;
    }
    httpclient::Request req;
    req.method = x.method;
    req.url = x.url;
    req.secret = x.secret;
    // A body is consumed by sending, so each try needs a new one: either from make_body, called
    // again, or from a new reader over the stored text.
    if (x.method == "POST" && x.make_body) {
      req.body = x.make_body();
      req.content_length = x.body_length;
    } else if (x.method == "POST") {
      req.body = std::make_unique<io::ViewReader>(x.body);
      req.content_length = static_cast<int64_t>(x.body.size());
      if (x.json) req.header.Set("Content-Type", "application/json");
    }
    // The answer is put on one request and then cleared. While it is set, the pause at the top of
    // the loop is skipped, so a solved challenge is sent straight away.
    if (!hashcash.empty()) req.header.Set("X-Hashcash", hashcash);
    hashcash.clear();
    Result<httpclient::Response> resp = opt_.http->Do(ctx, std::move(req));
    if (!resp.ok()) {
      if (ctx.Err()) return ctx.Err();
      last = errors::Wrapf(resp.error(), "%s", x.what);
      if (fserrors::ShouldRetry(resp.error())) continue;
      return last;
    }
    const int status = resp->status_code;
    Result<std::string> body = std::string();
    // The handler sees only successful answers, and it is called afresh for each try, so it must
    // reset whatever an earlier one left behind. The text returned by send is then empty. An error
    // answer is read the ordinary way.
    if (x.on_body && status >= 200 && status <= 299) {
      if (Error err = x.on_body(*resp->body, resp->content_length)) body = err;
    } else {
      body = readBody(*resp->body, resp->content_length);
    }
    if (!body.ok()) {
      if (ctx.Err()) return ctx.Err();
      last = errors::Wrapf(body.error(), "%s: reading the answer", x.what);
      if (fserrors::ShouldRetry(body.error())) continue;
      return last;
    }
    if (status == 402 && x.json) {
      const std::string challenge = resp->header.Get("X-Hashcash");
      // Three challenges are answered for one exchange and the fourth ends it. This limit is
      // needed because an answered challenge does not use up a try, so the loop's own count would
      // not stop a service that kept asking.
      if (challenge.empty() || ++challenges > 3) {
        return errors::Errorf("%s: the service asks for a proof of work (HTTP 402) that could not be answered", x.what);
      }
      Result<std::string> answer = crypto::SolveHashcash(challenge);
      if (!answer.ok()) return errors::Wrapf(answer.error(), "%s", x.what);
      debug(gofmt::Sprintf("%s: answered a proof-of-work challenge", x.what));
      hashcash = *answer;
      --attempt;  // the answer is not a retry
      continue;
    }
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) {
      last = errors::Errorf("%s: HTTP %s", x.what, resp->status);
      continue;
    }
    if (status < 200 || status > 299) return errors::Errorf("%s: HTTP %s", x.what, resp->status);
    // A "try again" is a bare code: a longer answer (a node tree of megabytes) is not parsed for it.
    if (retry_negative && body->size() <= 32) {
      json j = json::parse(*body, nullptr, false);
      if (std::optional<int> code = negativeReply(j); code && (*code == kErrTryAgain || *code == kErrRateLimit)) {
        last = Error(std::make_shared<ApiError>(x.what, *code));
        debug(gofmt::Sprintf("%s: %s, trying again", x.what, CodeText(*code)));
        continue;
      }
    }
    return std::move(*body);
  }
  // Each path that uses up a try sets last, so it holds the reason of the final one here. It is
  // kept as the cause as well as in the text.
  return errors::WithCause(gofmt::Sprintf("%s (gave up after %d tries)", last.Message(), opt_.retries + 1), last);
}

Result<json> Session::Command(const Context& ctx, const json& cmd) {
  // The ID is read before the command goes out. If another thread renews the session meanwhile,
  // the value differs from the current one and renewSession returns without a second sign-in; the
  // command is then simply repeated with the new ID.
  const std::string stale = sid();
  Result<json> r = command(ctx, cmd);
  // Renewal needs rsa_, which Login sets once the keys are proven, so the sign-in commands
  // themselves cannot trigger it. The second result is returned whatever it is: one renewal per
  // command, with no loop.
  if (!r.ok() && ApiErrorCode(r.error()) == kErrSession && rsa_ && !stale.empty()) {
    if (Error err = renewSession(ctx, stale)) return errors::Wrap(err, "renewing the expired session");
    return command(ctx, cmd);
  }
  return r;
}

std::string Session::sid() const {
  std::lock_guard<std::mutex> l(sid_mu_);
  return sid_;
}

Error Session::renewSession(const Context& ctx, const std::string& stale) {
  // Threads that find the session expired together queue here, and all but the first see that the
  // ID has changed and leave. The inner command is the one without renewal; going through Command
  // could come back to this mutex while it is held.
  std::lock_guard<std::mutex> l(renew_mu_);
  if (sid() != stale) return Error();  // renewed meanwhile
  Result<json> us = command(ctx, {{"a", "us"}, {"user", email_}, {"uh", uh_}});
  Error err;
  std::optional<std::string> csid;
  if (!us.ok()) {
    err = us.error();
  } else if (!us->is_object() || !(csid = crypto::B64Decode(str(*us, "csid")))) {
    err = errors::New("us: the answer does not decode");
  }
  Result<std::string> fresh = err ? Result<std::string>(err) : rsa_->DecryptSessionId(*csid);
  // The lock on the ID is taken only after the exchange, because building a command's URL calls
  // sid(), which takes the same mutex. Readers go on seeing the old ID until the new one is
  // stored.
  std::lock_guard<std::mutex> s(sid_mu_);
  if (!fresh.ok()) return fresh.error();
  fshttp::AddSecretValue(*fresh);
  sid_ = std::move(*fresh);
  debug("session renewed");
  return Error();
}

// Sends one command as an array of one and returns the first element of the answering array. The
// two sign-in commands carry no session ID. A negative code becomes an ApiError under the
// command's name, while a bare zero or positive number is returned as the result.
Result<json> Session::command(const Context& ctx, const json& cmd) {
  const std::string name = str(cmd, "a");
  ZX_ASSIGN_OR_RETURN(std::string one, dumpJSON(cmd));
  Exchange x{.method = "POST", .url = cmdURL("/cs", name != "us0" && name != "us"), .body = "[" + one + "]", .what = name, .secret = true,
             .json = true};
  debug(gofmt::Sprintf("command %s: sending %d bytes", name, x.body.size()));
  ZX_ASSIGN_OR_RETURN(std::string body, send(ctx, x, true));
  debug(gofmt::Sprintf("command %s: %d bytes answered", name, body.size()));
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return errors::Errorf("%s: the answer does not decode", name);
  if (std::optional<int> code = negativeReply(j)) return Error(std::make_shared<ApiError>(name, *code));
  if (j.is_number()) return j;  // a whole-request code that is not an error
  if (!j.is_array() || j.empty()) return errors::Errorf("%s: the answer does not decode", name);
  return j[0];
}

// ---- Sign-in ----

Error Session::Login(const Context& ctx, const std::string& email_in, const std::string& password) {
  // The password hash of the first version is computed over the lowercase address, so the same
  // form is used in both requests and kept for renewals.
  const std::string email = lower(email_in);
  ZX_ASSIGN_OR_RETURN(json pre, Command(ctx, {{"a", "us0"}, {"user", email}}));
  if (!pre.is_object()) return errors::New("us0: the answer does not decode");
  const int64_t version = num(pre, "v");
  std::string pkey, uh;
  if (version == 1) {
    ZX_ASSIGN_OR_RETURN(pkey, crypto::PasswordKeyV1(password));
    ZX_ASSIGN_OR_RETURN(uh, crypto::UserHashV1(email, pkey));
  } else if (version == 2) {
    std::optional<std::string> salt = crypto::B64Decode(str(pre, "s"));
    if (!salt || salt->empty()) return errors::New("us0: the account's salt does not decode");
    ZX_ASSIGN_OR_RETURN(std::string d, crypto::Pbkdf2Sha512(password, *salt, 100000, 32));
    // The 32 derived bytes have two uses: the first 16 stay here as the password key, the last 16
    // are sent as proof of the password.
    pkey = d.substr(0, 16);
    uh = crypto::B64Encode(std::string_view(d).substr(16, 16));
  } else {
    return errors::Errorf("us0: account version %d is not supported", version);
  }
  ZX_ASSIGN_OR_RETURN(json us, Command(ctx, {{"a", "us"}, {"user", email}, {"uh", uh}}));
  if (!us.is_object()) return errors::New("us: the answer does not decode");
  const Error bad_key = errors::New("us: the account's keys do not decrypt with this password");
  std::optional<std::string> k = crypto::B64Decode(str(us, "k"));
  if (!k || k->size() != 16) return bad_key;
  // The keys open one another in a chain: the password key decrypts the master key, the master key
  // the RSA key, and the RSA key the session ID. ECB without padding cannot tell a wrong key, so a
  // wrong password may show only when the RSA record fails to parse; hence the shared error.
  ZX_ASSIGN_OR_RETURN(std::string master, crypto::EcbDecrypt(pkey, *k));
  std::optional<std::string> privk_enc = crypto::B64Decode(str(us, "privk"));
  std::optional<std::string> csid = crypto::B64Decode(str(us, "csid"));
  // The length is tested before decryption because the AES functions take whole 16-byte blocks and
  // add no padding.
  if (!privk_enc || !csid || privk_enc->empty() || privk_enc->size() % 16 != 0) {
    if (us.contains("tsid")) return errors::New("us: accounts without an RSA key are not supported");
    return bad_key;
  }
  ZX_ASSIGN_OR_RETURN(std::string privk, crypto::EcbDecrypt(master, *privk_enc));
  Result<crypto::RsaKey> rsa = crypto::RsaKey::Parse(privk);
  if (!rsa.ok()) return bad_key;
  Result<std::string> sid = rsa->DecryptSessionId(*csid);
  if (!sid.ok()) return bad_key;
  fshttp::AddSecretValue(*sid);
  // Members are set only after the whole key chain has worked, so a failure up to here changes
  // none of them. The master key and user ID must be in place before nodes are decoded, and the
  // address and hash are kept for renewSession.
  master_ = std::move(master);
  {
    std::lock_guard<std::mutex> l(sid_mu_);
    sid_ = std::move(*sid);
  }
  user_ = str(us, "u");
  email_ = email;
  uh_ = uh;
  rsa_ = std::move(*rsa);

  // The tree.
  ZX_ASSIGN_OR_RETURN(json f, Command(ctx, {{"a", "f"}, {"c", 1}, {"r", 1}}));
  if (!f.is_object() || !f.contains("f") || !f["f"].is_array()) return errors::New("f: the answer does not decode");
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (auto ok = f.find("ok"); ok != f.end() && ok->is_array()) {
      // Share keys come before the nodes, since decodeNode looks them up to unwrap nodes shared by
      // others. An entry that does not decode is skipped; nodes that depend on it are then left
      // out one by one.
      for (const json& s : *ok) {
        std::optional<std::string> key = crypto::B64Decode(str(s, "k"));
        if (!key || key->size() != 16) continue;
        Result<std::string> plain = aes_.EcbDecrypt(master_, *key);
        if (plain.ok()) share_keys_[str(s, "h")] = *plain;
      }
    }
    // The nodes decrypt apart from each other: a large tree on a few tasks, each with contexts
    // of its own; they join the tree in the answer's order.
    const json& all = f["f"];
    std::vector<std::optional<Rec>> recs(all.size());
    constexpr size_t kSlice = 2048;
    // Rounded up: 5000 nodes make 3 slices, the last covering 4096 to 4999. Up to 2048 nodes are
    // one slice and are decoded on this thread with the session's own contexts.
    const size_t slices = (all.size() + kSlice - 1) / kSlice;
    if (slices > 1) {
      std::atomic<size_t> next{0};
      auto work = [&] {
        crypto::AesContexts aes;
        // Each worker claims the next slice number atomically and writes only the entries of that
        // slice, so recs needs no lock. The keys that decodeNode reads do not change during this
        // time.
        for (size_t k; (k = next.fetch_add(1)) < slices;) {
          for (size_t i = k * kSlice; i < std::min(all.size(), (k + 1) * kSlice); ++i) recs[i] = decodeNode(all[i], aes);
        }
      };
      // Workers that could not start leave their slices to the others, or to this thread.
      (void)RunWorkers(ctx, static_cast<int>(std::min<size_t>(slices, 8)), work, opt_.executor);
      work();
    } else {
      for (size_t i = 0; i < all.size(); ++i) recs[i] = decodeNode(all[i], aes_);
    }
    for (std::optional<Rec>& rec : recs) {
      if (rec) insertLocked(std::move(*rec));
    }
    if (root_.empty()) return errors::New("f: the account has no cloud drive root");
  }
  // The position in the event stream has to be known before the loop starts, as it goes into the
  // first request. From then on only the loop changes it, which is why it has no lock.
  sn_ = str(f, "sn");
  // The parsed answer of a large tree takes a while to free: beside, not in the sign-in's time
  // (here when no thread can be had).
  (void)opt_.executor->Submit([spent = std::make_shared<json>(std::move(f))] {});
  Result<Executor::Service> svc =
      opt_.executor->StartService("mega-events", [this](std::stop_token stop) { eventLoop(stop); });
  if (!svc.ok()) return errors::Wrap(svc.error(), "starting the event stream");
  loop_ = std::move(*svc);
  return Error();
}

// ---- The tree ----

std::optional<Session::Rec> Session::decodeNode(const json& j, crypto::AesContexts& aes) const {
  if (!j.is_object()) return std::nullopt;
  Rec r;
  r.node.handle = str(j, "h");
  r.node.parent = str(j, "p");
  r.node.time = num(j, "ts");
  const int64_t t = num(j, "t");
  // The range is checked before the number is cast to the enum. Root, inbox and trash return early
  // below: they get fixed names and an empty key, which other methods test to leave them alone.
  if (r.node.handle.empty() || t < 0 || t > 4) return std::nullopt;
  r.node.kind = static_cast<Kind>(t);
  switch (r.node.kind) {
    case Kind::kRoot: r.node.name = "Cloud Drive"; return r;
    case Kind::kInbox: r.node.name = "Inbox"; return r;
    case Kind::kTrash: r.node.name = "Rubbish Bin"; return r;
    default: break;
  }
  r.node.size = r.node.kind == Kind::kFile ? num(j, "s") : 0;
  // "owner:key/share:key…": the part for this account or for a share it holds the key of.
  const std::string all = str(j, "k");
  std::optional<std::string> key;
  // With "A:xx/B:yy" and this account being B, the first part ends at 4 and is skipped unless A is
  // a known share; the second starts at 5 and is unwrapped with the master key. The first part
  // that decrypts ends the loop; one of the wrong length is passed over.
  for (size_t start = 0; start < all.size() && !key;) {
    size_t end = all.find('/', start);
    if (end == std::string::npos) end = all.size();
    const std::string part = all.substr(start, end - start);
    start = end + 1;
    const size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    const std::string id = part.substr(0, colon);
    std::string wrapping;
    if (id == user_) {
      wrapping = master_;
    } else if (auto it = share_keys_.find(id); it != share_keys_.end()) {
      wrapping = it->second;
    } else {
      continue;
    }
    std::optional<std::string> enc = crypto::B64Decode(part.substr(colon + 1));
    const size_t want = r.node.kind == Kind::kFile ? 32 : 16;
    if (!enc || enc->size() != want) continue;
    Result<std::string> plain = aes.EcbDecrypt(wrapping, *enc);
    if (plain.ok()) key = std::move(*plain);
  }
  if (!key) {
    notice(gofmt::Sprintf("node %s: its key does not decrypt; left out of the tree", r.node.handle));
    return std::nullopt;
  }
  std::optional<std::string> attrs = crypto::DecryptAttributes(str(j, "a"), crypto::AttrKey(*key), &aes);
  json a = attrs ? json::parse(*attrs, nullptr, false) : json();
  // This is also the check on the node key, as ECB gives some result under any key. A wrong one
  // shows here, because the attributes then fail to decrypt to a record with a name.
  if (!a.is_object() || !a.contains("n") || !a["n"].is_string()) {
    notice(gofmt::Sprintf("node %s: its attributes do not decrypt; left out of the tree", r.node.handle));
    return std::nullopt;
  }
  r.node.name = a["n"].get<std::string>();
  r.key = std::move(*key);
  r.attrs = std::move(a);
  return r;
}

// Adds a node or replaces the one with the same handle. On replacement the children already known
// are kept, whatever the new record carries, and the node changes lists only if its parent
// differs. The old record must therefore still hold the old parent.
void Session::insertLocked(Rec rec) {
  const std::string h = rec.node.handle;
  switch (rec.node.kind) {
    case Kind::kRoot: root_ = h; break;
    case Kind::kInbox: inbox_ = h; break;
    case Kind::kTrash: trash_ = h; break;
    default: break;
  }
  auto it = nodes_.find(h);
  if (it != nodes_.end()) {
    Rec& old = it->second;
    if (old.node.parent != rec.node.parent) {
      unlinkLocked(old.node.parent, h);
      linkLocked(rec.node.parent, h);
    }
    rec.children = std::move(old.children);
    old = std::move(rec);
    return;
  }
  // Children that arrived before their parent.
  if (auto o = orphans_.find(h); o != orphans_.end()) {
    rec.children = std::move(o->second);
    orphans_.erase(o);
  }
  // Copied first, because the record is moved into the map on the next line.
  const std::string parent = rec.node.parent;
  nodes_.emplace(h, std::move(rec));
  linkLocked(parent, h);
}

void Session::linkLocked(const std::string& parent, const std::string& h) {
  // Nodes without a parent are in no list. For a parent not yet known the handle waits in
  // orphans_: if child c arrives before p, orphans_[p] is [c], and inserting p takes the list over
  // as its children.
  if (parent.empty()) return;
  if (auto p = nodes_.find(parent); p != nodes_.end()) {
    p->second.children.push_back(h);
  } else {
    orphans_[parent].push_back(h);
  }
}

void Session::unlinkLocked(const std::string& parent, const std::string& h) {
  if (auto p = nodes_.find(parent); p != nodes_.end()) {
    std::erase(p->second.children, h);
  } else if (auto o = orphans_.find(parent); o != orphans_.end()) {
    std::erase(o->second, h);
    if (o->second.empty()) orphans_.erase(o);
  }
}

// Removes a node and everything below it. Records go to limbo, if given, with their child lists
// intact, so that a move can rebuild the subtree; removed, if given, collects the handles. An
// unknown handle does nothing.
void Session::detachLocked(const std::string& handle, std::map<std::string, Rec>* limbo,
                           std::vector<std::string>* removed) {
  auto it = nodes_.find(handle);
  if (it == nodes_.end()) return;
  unlinkLocked(it->second.node.parent, handle);
  // The subtree leaves the tree; a move brings it back with its root's new record.
  std::vector<std::string> todo{handle};
  while (!todo.empty()) {
    const std::string h = todo.back();
    todo.pop_back();
    auto n = nodes_.find(h);
    if (n == nodes_.end()) continue;
    // The children are noted before the record is moved away, which would leave the list empty. A
    // list of work instead of recursion keeps deep trees from using up the stack.
    for (const std::string& c : n->second.children) todo.push_back(c);
    if (limbo) limbo->insert_or_assign(h, std::move(n->second));
    if (removed) removed->push_back(h);
    nodes_.erase(n);
  }
}

// Applies one delivery: "t" adds nodes or completes a move, "d" removes a subtree and "u" changes
// attributes. If one delivery removes X and the next adds it, X is taken from limbo with its
// children; if the next does not mention it, its record is dropped then, as limbo_ is refilled
// only from the current removals.
void Session::applyEventsLocked(const json& events) {
  // Nodes removed by the last delivery stay at hand for one more, in case the move they were
  // part of ends there.
  std::map<std::string, Rec> limbo = std::move(limbo_);
  limbo_.clear();
  std::vector<std::string> removed_now;
  for (const json& ev : events) {
    if (!ev.is_object()) continue;
    const std::string a = str(ev, "a");
    if (a == "t") {
      auto t = ev.find("t");
      if (t == ev.end() || !t->is_object() || !t->contains("f") || !(*t)["f"].is_array()) continue;
      for (const json& n : (*t)["f"]) {
        const std::string h = str(n, "h");
        // Handles this session destroyed are ignored, so a late echo of their creation cannot
        // bring them back.
        if (destroyed_.contains(h)) continue;
        if (auto lim = limbo.find(h); lim != limbo.end()) {
          // A node moved: back with its subtree, under its new parent.
          Rec rec = std::move(lim->second);
          limbo.erase(lim);
          // Only the parent: a move changes no name, and the record's attributes may be older
          // than the tree's (this session's move echoed after its rename; names come by "u").
          rec.node.parent = str(n, "p");
          // The child lists are emptied before insertion and filled again as each child links
          // itself to its parent; keeping them would list children twice. Descendants are appended
          // to kids while it is walked, so the loop goes by index, and a parent is back in the
          // tree before its children.
          std::vector<std::string> kids = rec.children;
          rec.children.clear();
          insertLocked(std::move(rec));
          for (size_t i = 0; i < kids.size(); ++i) {
            auto k = limbo.find(kids[i]);
            if (k == limbo.end()) continue;
            Rec kid = std::move(k->second);
            limbo.erase(k);
            for (const std::string& g : kid.children) kids.push_back(g);
            kid.children.clear();
            insertLocked(std::move(kid));
          }
          continue;
        }
        // A node the tree holds already is this session's own change coming back: the tree has
        // it as it is now, and the echo may be older (a move or removal made since). Another
        // session's move arrives as a removal first, so it is found in limbo above.
        if (nodes_.contains(h)) continue;
        if (std::optional<Rec> rec = decodeNode(n, aes_)) insertLocked(std::move(*rec));
      }
    } else if (a == "d") {
      detachLocked(str(ev, "n"), &limbo, &removed_now);
    } else if (a == "u") {
      auto it = nodes_.find(str(ev, "n"));
      if (it == nodes_.end() || it->second.key.empty()) continue;
      std::optional<std::string> attrs =
          crypto::DecryptAttributes(str(ev, "at"), crypto::AttrKey(it->second.key), &aes_);
      json at = attrs ? json::parse(*attrs, nullptr, false) : json();
      if (!at.is_object() || !at.contains("n") || !at["n"].is_string()) {
        notice(gofmt::Sprintf("node %s: its new attributes do not decrypt; name kept", it->first));
        continue;
      }
      it->second.node.name = at["n"].get<std::string>();
      it->second.attrs = std::move(at);
    }
  }
  // Only what this delivery removed and did not bring back is kept for the next one.
  for (const std::string& h : removed_now) {
    if (auto it = limbo.find(h); it != limbo.end()) limbo_.emplace(h, std::move(it->second));
  }
}

Node Session::nodeLocked(const std::string& handle) const {
  auto it = nodes_.find(handle);
  return it == nodes_.end() ? Node{} : it->second.node;
}

Node Session::Root() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return nodeLocked(root_);
}

Node Session::Trash() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return nodeLocked(trash_);
}

std::optional<Node> Session::Get(const std::string& handle) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = nodes_.find(handle);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.node;
}

// Returns copies taken under the shared lock, so the caller can use them while events change the
// tree. An unknown handle gives an empty list, the same as a folder without children.
std::vector<Node> Session::Children(const std::string& handle) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<Node> out;
  auto it = nodes_.find(handle);
  if (it == nodes_.end()) return out;
  out.reserve(it->second.children.size());
  for (const std::string& c : it->second.children) {
    if (auto n = nodes_.find(c); n != nodes_.end()) out.push_back(n->second.node);
  }
  return out;
}

std::optional<Node> Session::Child(const std::string& parent, const std::string& name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = nodes_.find(parent);
  if (it == nodes_.end()) return std::nullopt;
  // If several children have the same name, the first in the order they were linked is returned.
  for (const std::string& c : it->second.children) {
    if (auto n = nodes_.find(c); n != nodes_.end() && n->second.node.name == name) return n->second.node;
  }
  return std::nullopt;
}

uint64_t Session::Events() const {
  std::lock_guard<std::mutex> l(ev_mu_);
  return events_;
}

// Waits until more than since deliveries have been applied; false means timeout or cancellation.
// Read Events() before the step whose effect is awaited, so that a delivery arriving in between is
// counted and not missed.
bool Session::WaitEvent(const Context& ctx, uint64_t since, std::chrono::nanoseconds timeout) const {
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  std::unique_lock<std::mutex> l(ev_mu_);
  const bool got = tctx.Wait(ev_cv_, l, [&] { return events_ > since; });
  cancel();
  return got;
}

// ---- The event stream ----

void Session::eventLoop(std::stop_token stop) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelling the context on a stop request interrupts a request or a pause in progress, so the
  // loop need not finish a long wait first.
  std::stop_callback on_stop(stop, [c = cancel] { c(); });
  int fails = 0;
  auto rest = [&] {
    ++fails;
    (void)pause(ctx, std::min(fails, 30));
  };
  while (!stop.stop_requested()) {
    const std::string session = sid();
    Exchange x{.method = "POST", .url = opt_.api + "/sc?sn=" + sn_ + "&sid=" + session, .body = "", .what = "sc",
               .secret = true, .json = true};
    // Negative codes are not retried inside send: an expired session has to be renewed here, and
    // the other codes rest on the loop's own count of failures.
    Result<std::string> body = send(ctx, x, false);
    if (stop.stop_requested()) break;
    if (!body.ok()) {
      debug(gofmt::Sprintf("event stream: %v", body.error()));
      rest();
      continue;
    }
    json j = json::parse(*body, nullptr, false);
    if (std::optional<int> code = negativeReply(j)) {
      if (*code == kErrSession) {
        if (Error err = renewSession(ctx, session)) {
          notice(gofmt::Sprintf("event stream: the session expired and could not be renewed: %v", err));
        } else {
          continue;
        }
      }
      debug(gofmt::Sprintf("event stream: %s", CodeText(*code)));
      rest();
      continue;
    }
    if (!j.is_object()) {
      debug("event stream: the answer does not decode");
      rest();
      continue;
    }
    // An answer with "w" has no events yet but an address to wait on. When that request returns,
    // the loop asks again from the same position; its body is not used.
    if (const std::string w = str(j, "w"); !w.empty()) {
      Exchange wait{.method = "POST", .url = w, .body = "", .what = "sc wait"};
      Result<std::string> r = send(ctx, wait, false);
      if (!r.ok() && !stop.stop_requested()) rest();
      continue;
    }
    auto a = j.find("a");
    const std::string sn = str(j, "sn");
    if (a == j.end() || !a->is_array() || sn.empty()) {
      debug("event stream: the answer does not decode");
      rest();
      continue;
    }
    fails = 0;
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      applyEventsLocked(*a);
    }
    // The position moves only after the events are applied, so a failed or unreadable answer is
    // asked for again. The event count rises after the tree lock is released, so a woken waiter
    // finds the changes in the tree.
    sn_ = sn;
    if (!a->empty()) {
      debug(gofmt::Sprintf("event stream: %d events", a->size()));
      std::lock_guard<std::mutex> l(ev_mu_);
      ++events_;
      ev_cv_.notify_all();
    }
  }
}

// ---- Requests ----

Result<std::string> Session::wrapKey(std::string_view key) const {
  ZX_ASSIGN_OR_RETURN(std::string enc, crypto::EcbEncrypt(master_, key));
  return crypto::B64Encode(enc);
}

// Sends one new node and inserts the record from the answer, so the caller sees it without waiting
// for an event. The event stream's echo of it is later ignored because the handle is known; if the
// echo came first, insertLocked replaces that entry.
Result<Node> Session::putNodes(const Context& ctx, const std::string& parent, const json& node) {
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "p"}, {"t", parent}, {"n", json::array({node})}}));
  if (!r.is_object() || !r.contains("f") || !r["f"].is_array() || r["f"].empty()) {
    return errors::New("p: the answer does not decode");
  }
  std::unique_lock<std::shared_mutex> l(mu_);
  std::optional<Rec> rec = decodeNode(r["f"][0], aes_);
  if (!rec) return errors::Errorf("p: the new node %s does not decrypt", str(r["f"][0], "h"));
  Node n = rec->node;
  insertLocked(std::move(*rec));
  return n;
}

Result<Node> Session::CreateDir(const Context& ctx, const std::string& parent, const std::string& name) {
  ZX_ASSIGN_OR_RETURN(std::string key, crypto::RandomBytes(16));
  ZX_ASSIGN_OR_RETURN(std::string a, attrJSON({{"n", name}}));
  ZX_ASSIGN_OR_RETURN(std::string attr, crypto::EncryptAttributes(a, key));
  ZX_ASSIGN_OR_RETURN(std::string k, wrapKey(key));
  return putNodes(ctx, parent, {{"h", "xxxxxxxx"}, {"t", 1}, {"a", attr}, {"k", k}});
}

Error Session::Delete(const Context& ctx, const std::string& handle, bool destroy) {
  if (!destroy) return Move(ctx, handle, Trash().handle);
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "d"}, {"n", handle}}));
  (void)r;
  // The tree is changed only after the service has accepted. The handles of the whole subtree are
  // remembered, since events still on their way may mention a node inside it.
  std::unique_lock<std::shared_mutex> l(mu_);
  std::vector<std::string> removed;
  detachLocked(handle, nullptr, &removed);
  destroyed_.insert(removed.begin(), removed.end());
  return Error();
}

Error Session::Move(const Context& ctx, const std::string& handle, const std::string& parent) {
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "m"}, {"n", handle}, {"t", parent}}));
  (void)r;
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = nodes_.find(handle);
  // The event stream may have applied the move, or removed the node, while the command ran. The
  // copy is needed because insertLocked compares the old and new parent to unlink the node;
  // changing the stored record directly would hide the difference.
  if (it != nodes_.end() && it->second.node.parent != parent) {
    Rec rec = it->second;
    rec.node.parent = parent;
    insertLocked(std::move(rec));
  }
  return Error();
}

Error Session::Rename(const Context& ctx, const std::string& handle, const std::string& name) {
  std::string key;
  json attrs;
  {
    // Key and attributes are copied so that no lock is held during the exchange, which is why the
    // node is looked up again afterwards. All attributes are copied, not just the name, because
    // the command sends the full record and the others would be lost.
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = nodes_.find(handle);
    if (it == nodes_.end() || it->second.key.empty()) return Error(std::make_shared<ApiError>("a", kErrNotFound));
    key = it->second.key;
    attrs = it->second.attrs;
  }
  attrs["n"] = name;
  ZX_ASSIGN_OR_RETURN(std::string a, attrJSON(attrs));
  ZX_ASSIGN_OR_RETURN(std::string attr, crypto::EncryptAttributes(a, crypto::AttrKey(key)));
  ZX_ASSIGN_OR_RETURN(std::string k, wrapKey(key));
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "a"}, {"n", handle}, {"attr", attr}, {"key", k}}));
  (void)r;
  std::unique_lock<std::shared_mutex> l(mu_);
  if (auto it = nodes_.find(handle); it != nodes_.end()) {
    it->second.node.name = name;
    it->second.attrs = std::move(attrs);
  }
  return Error();
}

Result<std::string> Session::Link(const Context& ctx, const std::string& handle, bool include_key) {
  std::optional<Node> n;
  std::string key;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = nodes_.find(handle);
    if (it != nodes_.end()) {
      n = it->second.node;
      key = it->second.key;
    }
  }
  if (!n) return Error(std::make_shared<ApiError>("l", kErrNotFound));
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "l"}, {"n", handle}}));
  if (!r.is_string() || r.get<std::string>().empty()) return errors::New("l: the answer does not decode");
  std::string url = opt_.link + (n->kind == Kind::kFile ? "/file/" : "/folder/") + r.get<std::string>();
  // The fragment is the node's own unwrapped key: 32 bytes for a file, 16 for a folder. Whoever
  // has the full link can decrypt the node; without include_key the link gives only its address.
  if (include_key && !key.empty()) url += "#" + crypto::B64Encode(key);
  return url;
}

Result<Session::Quota> Session::GetQuota(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "uq"}, {"xfer", 1}, {"strg", 1}}));
  if (!r.is_object()) return errors::New("uq: the answer does not decode");
  return Quota{.total = num(r, "mstrg"), .used = num(r, "cstrg")};
}

// ---- Transfers ----

Result<std::unique_ptr<Download>> Session::NewDownload(const Context& ctx, const std::string& handle) {
  std::string key;
  int64_t size = 0;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = nodes_.find(handle);
    if (it == nodes_.end()) return Error(std::make_shared<ApiError>("g", kErrNotFound));
    if (it->second.node.kind != Kind::kFile) return errors::Errorf("g: node %s is not a file", handle);
    key = it->second.key;
    size = it->second.node.size;
  }
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "g"}, {"g", 1}, {"n", handle}}));
  if (!r.is_object()) return errors::New("g: the answer does not decode");
  if (const int64_t e = num(r, "e"); e < 0) return Error(std::make_shared<ApiError>("g", static_cast<int>(e)));
  auto d = std::unique_ptr<Download>(new Download());
  d->s_ = shared_from_this();
  d->handle_ = handle;
  d->url_ = str(r, "g");
  if (d->url_.empty() && size > 0) return errors::New("g: the answer has no download address");
  // Chunk layout and ranges come from the size in the tree, so a differing size at the service is
  // refused before any byte is fetched.
  if (r.contains("s") && num(r, "s") != size) {
    return errors::Errorf("g: node %s is %d bytes by the service, %d by the tree", handle, num(r, "s"), size);
  }
  d->key_ = crypto::SplitFileKey(key);
  d->sizes_ = crypto::ChunkSizes(size);
  int64_t off = 0;
  // For 300000 bytes the sizes are 131072 and 168928, and the offsets 0 and 131072.
  for (int64_t n : d->sizes_) {
    d->offsets_.push_back(off);
    off += n;
  }
  d->macs_.resize(d->sizes_.size());
  return d;
}

std::optional<std::pair<int64_t, int64_t>> Download::Location(int i) const {
  if (i < 0 || i >= Chunks()) return std::nullopt;
  return std::pair{offsets_[i], sizes_[i]};
}

// A chunk handed out whose MAC is still being computed beside.
struct Download::Pending {
  int chunk = 0;
  std::unique_ptr<ChunkCrypt> crypt;
};

Download::Download() = default;

Download::~Download() {
  // The MACs at work read the buffers: they end first.
  for (auto& p : pending_) p.reset();
}

// Completes the MAC of the chunk in buffer k, waiting for its task or doing the rest here, and
// stores it under the chunk's number. The slot is emptied first, so the buffer is free afterwards
// even on failure.
Error Download::settle(int k) {
  if (!pending_[k]) return Error();
  std::unique_ptr<Pending> p = std::move(pending_[k]);
  Result<std::string> mac = p->crypt->Finish();
  if (!mac.ok()) return errors::Wrapf(mac.error(), "download of %s, chunk %d", handle_, p->chunk);
  macs_[p->chunk] = std::move(*mac);
  return Error();
}

Result<std::string_view> Download::Chunk(const Context& ctx, int i) {
  if (i < 0 || i >= Chunks()) return errors::Errorf("download of %s: no chunk %d", handle_, i);
  const int64_t off = offsets_[i];
  const size_t n = static_cast<size_t>(sizes_[i]);
  // The buffer of the chunk before the last: its bytes are no longer the caller's, and its MAC
  // is done first.
  const int k = next_buf_;
  // Two buffers alternate, so a returned view stays valid through the next call of Chunk and is
  // overwritten by the one after that. The chunk just handed out can thus still be MACed while the
  // next is received.
  next_buf_ ^= 1;
  ZX_RETURN_IF_ERROR(settle(k));
  std::string& buf = bufs_[k];
  // (The size the operation is given may be the new capacity, not n, in some standard libraries.)
  buf.resize_and_overwrite(n, [n](char*, size_t) { return n; });
  Session::Exchange x{.method = "GET",
                      .url = url_ + "/" + std::to_string(off) + "-" + std::to_string(off + sizes_[i] - 1),
                      .what = gofmt::Sprintf("download of %s, chunk %d", handle_, i)};
  // Decrypted as it arrives, MACed beside; afresh on each try.
  std::unique_ptr<ChunkCrypt> crypt;
  x.on_body = [&](io::Reader& r, int64_t length) -> Error {
    // An earlier try may have left a task reading this buffer. Destroying its ChunkCrypt first
    // waits for that task, before the new bytes are written over the old.
    crypt.reset();
    if (length >= 0 && length != sizes_[i]) {
      return errors::Errorf("download of %s, chunk %d: %d bytes announced, %d expected", handle_, i, length, n);
    }
    crypt = std::make_unique<ChunkCrypt>(ChunkCrypt::Mode::kOpen, key_.aes, key_.nonce, off, buf.data(), n,
                                         s_->opt_.executor);
    size_t have = 0;
    for (;;) {
      char extra[1];
      // Once the chunk is whole, one more read must find the end.
      const std::span<char> into = have < n ? std::span<char>(buf.data() + have, n - have) : std::span<char>(extra);
      io::IoResult res = r.Read(std::as_writable_bytes(into));
      if (have == n && res.n > 0) {
        return errors::Errorf("download of %s, chunk %d: more than the %d bytes expected received", handle_, i, n);
      }
      have += res.n;
      ZX_RETURN_IF_ERROR(crypt->Arrived(have));
      if (res.err == io::ErrEOF()) break;
      if (res.err) return res.err;
    }
    if (have != n) return errors::Errorf("download of %s, chunk %d: %d bytes received, %d expected", handle_, i, have, n);
    return Error();
  };
  Result<std::string> answer = s_->send(ctx, x, false);
  if (!answer.ok()) return answer.error();
  if (!crypt) return errors::Errorf("download of %s, chunk %d: no answer read", handle_, i);
  macs_[i].clear();
  // The chunk is handed out before its MAC is known, and a mismatch can be found only over the
  // whole file. The caller must call Finish before treating the content as verified.
  pending_[k] = std::make_unique<Pending>(Pending{.chunk = i, .crypt = std::move(crypt)});
  return std::string_view(buf);
}

Error Download::Finish(const Context&) {
  for (int k = 0; k < 2; ++k) ZX_RETURN_IF_ERROR(settle(k));
  if (macs_.empty()) return Error();
  for (const std::string& m : macs_) {
    if (m.empty()) return Error();  // not every chunk was read: nothing to check
  }
  // The meta-MAC is built from the chunk MACs in file order, so chunks may have been read in any
  // order. The expected value is part of the file's key, not of the download answer.
  ZX_ASSIGN_OR_RETURN(std::string meta, crypto::FileMetaMac(key_.aes, macs_));
  if (meta != key_.meta_mac) {
    return errors::Errorf("download of %s: the file's integrity check failed (its MAC does not match)", handle_);
  }
  return Error();
}

Result<std::unique_ptr<Upload>> Session::NewUpload(const Context& ctx, const std::string& parent,
                                                   const std::string& name, int64_t size) {
  if (size < 0) return errors::New("u: the upload's size must be known");
  // The name is encoded now only to see that it can be: otherwise an invalid one would fail in
  // Finish, after all the bytes had been sent.
  ZX_ASSIGN_OR_RETURN(std::string check, attrJSON({{"n", name}}));
  (void)check;
  ZX_ASSIGN_OR_RETURN(json r, Command(ctx, {{"a", "u"}, {"s", size}}));
  if (!r.is_object() || str(r, "p").empty()) return errors::New("u: the answer has no upload address");
  auto u = std::unique_ptr<Upload>(new Upload());
  u->s_ = shared_from_this();
  u->parent_ = parent;
  u->name_ = name;
  u->url_ = str(r, "p");
  u->size_ = size;
  // Key and nonce are new for each upload. In counter mode, using a pair again for other content
  // would repeat the key stream and reveal how the two texts differ.
  ZX_ASSIGN_OR_RETURN(u->aes_, crypto::RandomBytes(16));
  ZX_ASSIGN_OR_RETURN(u->nonce_, crypto::RandomBytes(8));
  u->sizes_ = crypto::ChunkSizes(size);
  return u;
}

namespace {
// An upload answer that is a negative number (as text): its code. Completion handles are longer.
std::optional<int> uploadCode(std::string_view body) {
  if (body.size() > 12) return std::nullopt;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  if (body.size() < 2 || body[0] != '-') return std::nullopt;
  int v = 0;
  for (char c : body.substr(1)) {
    // For example, "-9" and a line break become -9, while "-" or "-9x" give nothing. Testing v
    // before each further digit stops long digit strings well before the integer could overflow.
    if (c < '0' || c > '9' || v > 1000) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return -v;
}
}  // namespace

// Sends chunk i, which must be the next one and have the size of the layout: the MACs are appended
// in this order and the meta-MAC depends on it. The caller's buffer is encrypted in place and
// holds ciphertext afterwards.
Error Upload::Send(const Context& ctx, int i, std::string& data) {
  if (failed_) return errors::Errorf("upload of %q: an earlier chunk failed", name_);
  if (i != next_ || i >= static_cast<int>(sizes_.size())) {
    return errors::Errorf("upload of %q: chunk %d sent out of order (next is %d of %d)", name_, i, next_,
                          sizes_.size());
  }
  if (static_cast<int64_t>(data.size()) != sizes_[i]) {
    return errors::Errorf("upload of %q: chunk %d has %d bytes, the layout %d", name_, i, data.size(), sizes_[i]);
  }
  int64_t off = 0;
  for (int k = 0; k < i; ++k) off += sizes_[k];
  // MACed and encrypted in place beside the sending, ahead of the transport.
  ChunkCrypt crypt(ChunkCrypt::Mode::kSeal, aes_, nonce_, off, data.data(), data.size(), s_->opt_.executor);
  Session::Exchange x{.method = "POST", .url = url_ + "/" + std::to_string(off),
                      .what = gofmt::Sprintf("upload of %q, chunk %d", name_, i),
                      .make_body = [&] { return std::make_unique<SealingReader>(data, crypt); },
                      .body_length = static_cast<int64_t>(data.size())};
  Result<std::string> body = s_->send(ctx, x, false);
  if (!body.ok()) {
    // A failure is final for the whole upload. The buffer is at least partly encrypted by now, so
    // passing it in again would encrypt it twice.
    failed_ = true;
    return body.error();
  }
  // Normally the sending has sealed everything already; if the service answered without taking the
  // whole body, the rest is done here so that the MAC covers the full chunk.
  Result<std::string> m = crypt.Finish();
  if (!m.ok()) {
    failed_ = true;
    return errors::Wrapf(m.error(), "upload of %q, chunk %d", name_, i);
  }
  if (std::optional<int> code = uploadCode(*body)) {
    failed_ = true;
    return Error(std::make_shared<ApiError>(x.what, *code));
  }
  macs_.push_back(std::move(*m));
  ++next_;
  if (next_ == static_cast<int>(sizes_.size())) {
    if (body->empty()) {
      failed_ = true;
      return errors::Errorf("upload of %q: the service did not confirm the last chunk", name_);
    }
    // The service answers the last chunk with the completion handle's raw bytes.
    completion_ = crypto::B64Encode(*body);
  }
  return Error();
}

Result<Node> Upload::Finish(const Context& ctx) {
  if (failed_) return errors::Errorf("upload of %q failed; no file was made", name_);
  // The handle is kept, so if creating the node fails, calling Finish again does not send the
  // empty chunk a second time.
  if (sizes_.empty() && completion_.empty()) {
    // An empty file: one empty chunk gets the completion handle.
    Session::Exchange x{.method = "POST", .url = url_ + "/0", .body = "", .what = gofmt::Sprintf("upload of %q", name_)};
    ZX_ASSIGN_OR_RETURN(std::string body, s_->send(ctx, x, false));
    if (std::optional<int> code = uploadCode(body)) return Error(std::make_shared<ApiError>(x.what, *code));
    if (body.empty()) return errors::Errorf("upload of %q: the service did not confirm the file", name_);
    completion_ = crypto::B64Encode(body);
  }
  if (next_ != static_cast<int>(sizes_.size()) || completion_.empty()) {
    return errors::Errorf("upload of %q is incomplete: %d of %d chunks sent; no file was made", name_, next_,
                          sizes_.size());
  }
  ZX_ASSIGN_OR_RETURN(std::string meta, crypto::FileMetaMac(aes_, macs_));
  // The meta-MAC is known only now, so the 32-byte key is joined last. Its halves XOR back to
  // aes_, so encrypting the attributes under aes_ matches what decodeNode does through AttrKey.
  // The completion handle in "h" ties the new node to the uploaded bytes.
  const std::string key = crypto::JoinFileKey(aes_, nonce_, meta);
  ZX_ASSIGN_OR_RETURN(std::string a, attrJSON({{"n", name_}}));
  ZX_ASSIGN_OR_RETURN(std::string attr, crypto::EncryptAttributes(a, aes_));
  ZX_ASSIGN_OR_RETURN(std::string k, s_->wrapKey(key));
  return s_->putNodes(ctx, parent_, {{"h", completion_}, {"t", 0}, {"a", attr}, {"k", k}});
}

}  // namespace zorvex::backend::mega::api
