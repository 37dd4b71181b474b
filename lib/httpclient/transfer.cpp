/*
 * Runs one HTTP exchange on libcurl's multi interface and offers the response body as a pull-style
 * reader. Start takes a handle from the pool, sets it up and drives curl until the final response
 * head is complete; Read then drives it further until body bytes arrive. Curl's callbacks run
 * inside these calls on the caller's thread and pass headers, data and progress back through the
 * Transfer's fields. Finish records the outcome and returns the handle to the pool, whose idle
 * handles keep their connections for later transfers with the same key.
 */
#include "lib/httpclient/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/httpclient/client.h"
#include "lib/sslinit/sslinit.h"

namespace zorvex::httpclient::internal {
namespace {

// Bytes kept beyond the reader's buffer before the transfer is paused.
constexpr size_t kHighWater = 1 << 20;
// Socket read and upload buffer sizes (larger buffers measured no faster).
constexpr long kBufferSize = 64 * 1024;
// How long one poll may sleep; cancellation wakes it earlier.
constexpr int kPollMs = 1000;

// A network operation that failed: "read tcp A->B: cause". Marks come from the cause.
class NetError : public ErrorNode {
 public:
  NetError(std::string op, Error err) : op_(std::move(op)), err_(std::move(err)) {}
  std::string Message() const override { return op_ + ": " + err_.Message(); }
  Error Next() const override { return err_; }
  std::optional<bool> Timeout() const override { return Mark(&ErrorNode::Timeout); }
  std::optional<bool> Temporary() const override { return Mark(&ErrorNode::Temporary); }

 private:
  // Starts from false, so a chain in which no cause has an opinion reports a definite false rather
  // than an unset value.
  std::optional<bool> Mark(std::optional<bool> (ErrorNode::*m)() const) const {
    std::optional<bool> out = false;
    errors::Walk(err_, [&](const Error& e) {
      auto v = (e.node()->*m)();
      if (v) out = v;
      return v.has_value();
    });
    return out;
  }
  std::string op_;
  Error err_;
};

Error Net(std::string op, Error err) { return Error(std::make_shared<NetError>(std::move(op), std::move(err))); }

// The errno a curl message names: "errno 104" from the TLS layer, or the system's text for it.
int ErrnoFromText(const std::string& text) {
  if (size_t at = text.find("errno "); at != std::string::npos) {
    int v = std::atoi(text.c_str() + at + 6);
    if (v > 0) return v;
  }
  static const int kCodes[] = {ECONNRESET, EPIPE,      ECONNABORTED, ETIMEDOUT, ECONNREFUSED,
                               ENETUNREACH, EHOSTUNREACH, ENETDOWN,   EHOSTDOWN};
  for (int code : kCodes) {
    if (text.find(std::strerror(code)) != std::string::npos) return code;
  }
  return 0;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 443 give "[::1]:443".
std::string JoinHostPort(const std::string& host, long port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// Both Share and Handle call this, so curl is set up whichever of them is made first, and only
// once even with several threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    sslinit::KeepStateAtExit();
    curl_global_init(CURL_GLOBAL_ALL);
  });
}

// The lock callbacks are installed before any data is shared, since handles on different threads
// use the same share. DNS results and TLS sessions are shared in all cases, cookies only on
// request.
Share::Share(bool cookies) : cookies_(cookies) {
  GlobalInit();
  sh_ = curl_share_init();
  curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (cookies) curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

Share::~Share() { curl_share_cleanup(sh_); }

// Each kind of data has its own lock, so a DNS lookup does not hold up cookie access. The
// requested access mode is ignored, which makes read access exclusive as well.
void Share::Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<Share*>(userp)->mu_[data].lock();
}

void Share::Unlock(CURL*, curl_lock_data data, void* userp) { static_cast<Share*>(userp)->mu_[data].unlock(); }

Handle::Handle() {
  GlobalInit();
  multi = curl_multi_init();
  easy = curl_easy_init();
  // One idle connection per handle keeps the pool's accounting true to the sockets held open.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

// The connections belong to the multi handle, so cleaning it up closes the idle socket. The easy
// handle goes first; ReleaseHandle has already detached it from the multi handle.
Handle::~Handle() {
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

Pool::Pool(std::shared_ptr<Share> share, int max_per_key, int max_total, std::chrono::nanoseconds max_idle)
    : share_(std::move(share)), max_per_key_(max_per_key), max_total_(max_total), max_idle_(max_idle) {}

// Destroys the idle handles before any member goes, because a handle stays attached to the share
// even after curl_easy_reset and curl will not free a share still in use.
Pool::~Pool() { idle_.clear(); }

// Never returns null: without a matching idle handle it makes a new one. Each call also sweeps out
// handles of every key that have been idle for longer than max_idle_.
std::unique_ptr<Handle> Pool::Acquire(const std::string& key) {
  // Declared outside the locked block so that closing old connections happens after the mutex is
  // released and does not block other threads.
  std::vector<std::unique_ptr<Handle>> stale;
  std::unique_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idle_since > max_idle_) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // Searches from the back, where Release adds, to get the most recently used connection, the
    // one least likely to have been closed by the server.
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->key == key) {
        h = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  if (!h) h = std::make_unique<Handle>();
  h->key = key;
  return h;
}

// Adds the handle first and then trims from the front, so the oldest ones go. With max_per_key_ 2
// and three handles for one key, the first of the three is dropped. A limit of zero or less keeps
// none, not even the handle just released.
void Pool::Release(std::unique_ptr<Handle> h) {
  std::vector<std::unique_ptr<Handle>> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    h->idle_since = std::chrono::steady_clock::now();
    // A copy, because h is moved from on the next line.
    const std::string key = h->key;
    idle_.push_back(std::move(h));
    int same = 0;
    for (auto& x : idle_) same += x->key == key;
    for (auto it = idle_.begin(); same > std::max(max_per_key_, 0) && it != idle_.end();) {
      if ((*it)->key == key) {
        drop.push_back(std::move(*it));
        it = idle_.erase(it);
        --same;
      } else {
        ++it;
      }
    }
    while (static_cast<int>(idle_.size()) > std::max(max_total_, 0)) {
      drop.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
}

void Pool::CloseIdle() {
  // Declared before the lock guard, so it is destroyed after it and the connections close without
  // the mutex held.
  std::vector<std::unique_ptr<Handle>> drop;
  std::lock_guard<std::mutex> l(mu_);
  drop.swap(idle_);
}

Transfer::Transfer(std::shared_ptr<Pool> pool, const Context& ctx) : pool_(std::move(pool)), ctx_(ctx) {}

Transfer::~Transfer() { ReleaseHandle(); }

// Returns once the final response head is in, with the body still to be read. A failure after that
// point does not show here; Read reports it when the buffered bytes have been handed out.
Error Transfer::Start(const Settings& s, Wire w, const std::string& pool_key) {
  if (Error e = ctx_.Err()) return e;
  dial_target_ = w.dial_target;
  https_ = w.https;
  body_ = std::move(w.body);
  upload_size_ = w.upload_size;
  body_start_ = w.body_start;
  idle_ = s.idle_timeout;
  h_ = pool_->Acquire(pool_key);
  CURL* e = h_->easy;
  // Keeps curl from using signals for timeouts, which would not be safe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_URL, w.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Sends the path as given; curl would otherwise fold "/a/../b" into "/b".
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share()->get());
  // Switches the cookie engine on; the cookies live in the share.
  if (pool_->share()->cookies()) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  // Redirects and compressed bodies are passed on as received, so handling them is left to the
  // code above this class.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Without this, the reply to a proxy's CONNECT would reach OnHeader, and its "200" would be
  // taken for the final response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  // Limits the age at which an idle connection may still be reused.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, s.max_conn_age_s);
  if (s.connect_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, s.expect_continue_ms);
  if (s.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (!s.ca_file.empty()) {
    // The given roots replace the system's, also for a TLS proxy.
    curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  if (!s.client_cert.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, s.client_cert.c_str());
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY, s.client_key.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!s.interface.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, s.interface.c_str());
  // An empty proxy also keeps curl from reading the environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, w.proxy.c_str());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::WriteCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::ReadCb);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::SeekCb);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressCb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  // Curl calls the progress function, and with it the cancellation check, only when this is 0.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::PrereqCb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

  // NOBODY makes the request a HEAD and UPLOAD makes it a PUT, so other methods with a body, such
  // as POST, replace just the method word. An upload size of -1 means unknown, and curl then sends
  // the body chunked.
  if (w.head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (w.upload) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(w.upload_size));
    if (w.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, w.method.c_str());
  } else if (w.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, w.method.c_str());
  }
  if (w.close) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // Curl copies each line into the list but not the list itself, so headers_ has to live until
  // ReleaseHandle frees it.
  for (const std::string& line : w.header_lines) headers_ = curl_slist_append(headers_, line.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  if (CURLMcode mc = curl_multi_add_handle(h_->multi, e); mc != CURLM_OK) {
    Finish(errors::New(curl_multi_strerror(mc)));
    return final_err_;
  }
  // From here on a cancellation in another thread can interrupt the poll. If the context is
  // already cancelled, the callback runs at once, in this call.
  stop_cb_.emplace(ctx_.Done(), Waker{h_->multi});
  Pump([this] { return headers_done_; });
  if (headers_done_) return Error();
  // Curl can finish without an error and still have delivered no final head, so that case needs an
  // error of its own.
  return final_err_ ? final_err_ : errors::New("connection closed without a response");
}

http::Header Transfer::TakeHeader() { return std::move(header_); }

// Drives curl until ready() holds or the transfer is done; the caller tells the two apart from its
// own state. The condition is tested before the first step, because curl_easy_pause in Read may
// already have delivered data, and again after each step, so that the loop does not sleep on data
// it already has.
template <class Ready>
void Transfer::Pump(Ready ready) {
  // Time spent while the caller was not reading does not count as the peer's silence.
  Touch();
  while (!ready() && !done_) {
    if (Error e = ctx_.Err()) {
      Finish(e);
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(h_->multi, &running);
    if (mc != CURLM_OK) {
      Finish(errors::New(curl_multi_strerror(mc)));
      return;
    }
    CollectDone();
    if (ready() || done_) return;
    int wait_ms = kPollMs;
    // Curl's own low-speed check averages over several seconds; this one fires once nothing has
    // moved for the idle time (only after the connection is set up, which the connect limit covers).
    if (idle_.count() > 0 && prereq_) {
      auto quiet = std::chrono::steady_clock::now() - last_activity_;
      if (quiet >= idle_) {
        Finish(Net(IoOp() + Addrs(), ErrIOTimeout()));
        return;
      }
      // The sleep is cut to what remains of the idle time: with 30 s allowed and 29.7 s quiet, it
      // waits 300 ms instead of 1000. Rounding up keeps a remainder below 1 ms from becoming a
      // zero wait, which would spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_ - quiet).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, kPollMs));
    }
    mc = curl_multi_poll(h_->multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      Finish(errors::New(curl_multi_strerror(mc)));
      return;
    }
  }
}

void Transfer::CollectDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(h_->multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == h_->easy) {
      // The result is copied out and mapped before Finish runs, since Finish gives up the handle
      // that both the message and MapError rely on. The loop must not continue after that either.
      CURLcode code = m->data.result;
      Finish(code == CURLE_OK ? Error() : MapError(code));
      return;
    }
  }
}

// The first outcome stays; a later call, such as the one from Close, only makes sure the handle is
// released. An empty error means the body ended normally, which Read turns into io::ErrEOF.
void Transfer::Finish(Error err) {
  if (!done_) {
    done_ = true;
    final_err_ = std::move(err);
  }
  ReleaseHandle();
}

// May be called repeatedly: once h_ is empty it does nothing. The order matters, as the wake-up
// and the easy handle must be detached before the reset, and the header list may be freed only
// when curl no longer points to it.
void Transfer::ReleaseHandle() {
  if (!h_) return;
  // Waits for a wake-up running in another thread, so the multi handle is not used after this.
  stop_cb_.reset();
  curl_multi_remove_handle(h_->multi, h_->easy);
  // Clears the cookie file list, which a reset would lose without freeing; shared cookies stay.
  if (pool_->share()->cookies()) curl_easy_setopt(h_->easy, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
  // Forget every pointer into this transfer (error buffer, callbacks, header list) before the
  // handle rests in the pool.
  curl_easy_reset(h_->easy);
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  pool_->Release(std::move(h_));
}

void Transfer::Close() {
  Finish(ErrBodyClosed());
  buf_ = {};
  off_ = 0;
}

// Moves off_ forward instead of erasing, which makes small reads cheap; the space is reclaimed
// when everything has been taken, or in OnWrite.
size_t Transfer::TakeBuffered(std::span<std::byte> p) {
  size_t n = std::min(p.size(), Buffered());
  if (n == 0) return 0;
  std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return n;
}

// Buffered bytes go out first, so data received before a failure is not lost; the error or end
// comes from a later call. When the buffer is empty, dest_ points at the caller's memory and
// OnWrite copies straight into it, saving a copy through buf_.
io::IoResult Transfer::Read(std::span<std::byte> p) {
  if (p.empty()) return {0, Error()};
  if (size_t n = TakeBuffered(p)) return {n, Error()};
  if (done_) return {0, final_err_ ? final_err_ : io::ErrEOF()};
  dest_ = p;
  dest_n_ = 0;
  if (paused_) {
    paused_ = false;
    // May hand over the data curl held back, through the write callback, right here.
    if (CURLcode c = curl_easy_pause(h_->easy, CURLPAUSE_CONT); c != CURLE_OK) Finish(MapError(c));
  }
  Pump([this] { return dest_n_ > 0 || Buffered() > 0; });
  size_t n = dest_n_;
  // The span belongs to the caller and may be gone after this call, so no later callback may see
  // it.
  dest_ = {};
  dest_n_ = 0;
  if (n == 0) n = TakeBuffered(p);
  if (n > 0) return {n, Error()};
  return {0, final_err_ ? final_err_ : io::ErrEOF()};
}

size_t Transfer::HeaderCb(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->OnHeader(std::string_view(data, size * n));
}

// Collects one response head, line by line. Fields wait in lines_ and move to header_ only when a
// final head ends, so those of an interim reply such as "100 Continue" never reach the caller.
// Each path returns the full size, because any other value makes curl abort the transfer.
size_t Transfer::OnHeader(std::string_view raw) {
  const size_t consumed = raw.size();
  Touch();
  if (headers_done_) return consumed;  // trailers
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim one before, or the final one.
    size_t sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" this gives proto_ "HTTP/1.1", status_code_ 404 and reason_ "Not
    // Found"; the reason may be missing and is then empty.
    proto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    status_code_ = std::atoi(std::string(rest.substr(0, 3)).c_str());
    rest = rest.size() > 3 ? rest.substr(3) : std::string_view();
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    reason_ = std::string(rest);
    lines_.clear();
    return consumed;
  }
  if (line.empty()) {
    // An empty line ends the head. Codes from 100 to 199 are interim, so the state is cleared and
    // the next status line starts afresh.
    if (status_code_ >= 200 || (status_code_ > 0 && status_code_ < 100)) {
      for (auto& [k, v] : lines_) header_.Add(k, std::move(v));
      lines_.clear();
      headers_done_ = true;
    } else {
      status_code_ = 0;
      lines_.clear();
    }
    return consumed;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !lines_.empty()) {
    // Obsolete line folding: the line continues the previous value.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // "X-A: one" followed by "  two" becomes the value "one two".
    lines_.back().second += " ";
    lines_.back().second += line;
    return consumed;
  }
  size_t colon = line.find(':');
  // A line without a colon or with an empty name is skipped, not treated as an error.
  if (colon == std::string_view::npos || colon == 0) return consumed;
  std::string_view key = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  lines_.emplace_back(std::string(key), std::string(value));
  return consumed;
}

size_t Transfer::WriteCb(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->OnWrite(data, size * n);
}

// Fills the reader's span first and buffers the rest: with 100 bytes of room and a chunk of 16384,
// 16284 go to buf_. Outside Read, dest_ is empty and everything is buffered. The limit is tested
// before a chunk is accepted, so a chunk that arrives just below it is still taken whole and buf_
// may end up somewhat above kHighWater.
size_t Transfer::OnWrite(const char* data, size_t n) {
  size_t room = dest_.size() - dest_n_;
  if (room == 0 && Buffered() >= kHighWater) {
    // Curl keeps this chunk and hands it over again once Read unpauses.
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  Touch();
  size_t k = std::min(room, n);
  if (k > 0) {
    std::memcpy(dest_.data() + dest_n_, data, k);
    dest_n_ += k;
  }
  if (k < n) {
    // Drops the consumed front only when it is at least half of the buffer, so the bytes moved
    // never outnumber those freed. With 600 of 1000 consumed, 400 are moved.
    if (off_ > 0 && off_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(off_));
      off_ = 0;
    }
    const auto* b = reinterpret_cast<const std::byte*>(data);
    buf_.insert(buf_.end(), b + k, b + n);
  }
  return n;
}

size_t Transfer::ReadCb(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->OnRead(data, size * n);
}

// Returning 0 tells curl the upload is complete. A body shorter than its declared size aborts
// instead, since the server would go on waiting for the rest; 7 bytes of a declared 10 give
// "ContentLength=10 with Body length 7". A negative size means undeclared, and any length is
// accepted.
size_t Transfer::EndOfBody() {
  if (upload_size_ >= 0 && sent_ < upload_size_) {
    upload_err_ = Errorf("http: ContentLength=%d with Body length %d", upload_size_, sent_);
    return CURL_READFUNC_ABORT;
  }
  return 0;
}

// Curl asks here for the next piece of the request body. Bytes that arrive together with an error
// are sent first, and the error, kept in upload_err_, aborts the upload on the next call. MapError
// later reports it in place of curl's generic code.
size_t Transfer::OnRead(char* data, size_t n) {
  if (upload_err_) return CURL_READFUNC_ABORT;
  if (!body_ || body_eof_) return EndOfBody();
  if (upload_size_ >= 0) {
    int64_t left = upload_size_ - sent_;
    if (left <= 0) return 0;
    // Never asks the body for more than the declared size still allows: with 100 declared and 90
    // sent, at most 10.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
  }
  auto p = std::as_writable_bytes(std::span<char>(data, n));
  for (int empty_reads = 0;;) {
    io::IoResult r = body_->Read(p);
    // Time spent in the caller's reader is not the peer's silence.
    Touch();
    sent_ += static_cast<int64_t>(r.n);
    if (r.err == io::ErrEOF()) {
      body_eof_ = true;
      return r.n > 0 ? r.n : EndOfBody();
    }
    if (r.err) {
      upload_err_ = r.err;
      return r.n > 0 ? r.n : CURL_READFUNC_ABORT;
    }
    if (r.n > 0) return r.n;
    // Returning 0 would tell curl the body has ended, so empty reads are repeated, but only up to
    // 100 times to avoid an endless loop.
    if (++empty_reads >= 100) {
      upload_err_ = errors::New("request body reader returned no data and no error");
      return CURL_READFUNC_ABORT;
    }
  }
}

// Curl calls this to send the body again, for instance when a reused connection turns out to be
// dead. Offsets count from where the body stood at the start: with body_start_ 100, offset 0 seeks
// to 100. A body that cannot seek, or whose start is unknown (negative), can be resent only if
// nothing has been read from it.
int Transfer::SeekCb(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (offset == 0 && t->sent_ == 0 && !t->body_eof_) return CURL_SEEKFUNC_OK;  // nothing read yet
  auto* sk = dynamic_cast<io::Seeker*>(t->body_.get());
  if (!sk || t->body_start_ < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (!sk->Seek(t->body_start_ + offset, io::kSeekStart).ok()) return CURL_SEEKFUNC_FAIL;
  // The length check in EndOfBody must count from the new position.
  t->sent_ = offset;
  t->body_eof_ = false;
  return CURL_SEEKFUNC_OK;
}

int Transfer::ProgressCb(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  // Curl also calls this when nothing has moved, so only changed byte counts are taken as
  // activity.
  if (dlnow != t->last_dl_ || ulnow != t->last_ul_) {
    t->last_dl_ = dlnow;
    t->last_ul_ = ulnow;
    t->Touch();
  }
  // A nonzero value makes curl stop with CURLE_ABORTED_BY_CALLBACK, which MapError turns into the
  // context's error.
  return t->ctx_.Done().stop_requested() ? 1 : 0;
}

// Runs when the connection is ready, TLS included, and before the request is sent, for reused
// connections too. Setting prereq_ starts the idle timeout in Pump and switches error texts from
// "dial" to "read" or "write" with both addresses.
int Transfer::PrereqCb(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(self);
  t->prereq_ = true;
  t->Touch();
  t->remote_ = JoinHostPort(remote_ip ? remote_ip : "", remote_port);
  t->local_ = JoinHostPort(local_ip ? local_ip : "", local_port);
  return CURL_PREREQFUNC_OK;
}

// With no body, or once it has been read to its end, the transfer is waiting for the response;
// before that, a failure counts as one of writing.
std::string Transfer::IoOp() const {
  return headers_done_ || body_eof_ || !body_ ? "read tcp " : "write tcp ";
}

std::string Transfer::Addrs() const {
  if (!prereq_) return dial_target_;
  return local_ + "->" + remote_;
}

// The one translation of curl's failures into errors.
Error Transfer::MapError(CURLcode code) {
  // These codes also result from a cancellation, and then the context's error is the real cause.
  if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR) {
    if (Error e = ctx_.Err()) return e;
  }
  if (upload_err_) return upload_err_;
  // The error buffer names the actual failure where curl filled it in; the generic text for the
  // code is the fallback.
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  int en = ErrnoFromText(detail);
  Error sys = en ? errors::Errno(en) : errors::New(detail);
  const std::string io_op = IoOp();
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      // Only meaningful right after a failed connect: the handle keeps it from earlier transfers.
      long os_errno = 0;
      curl_easy_getinfo(h_->easy, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno > 0) sys = errors::Errno(static_cast<int>(os_errno));
      return Net("dial tcp " + dial_target_ + ": connect", sys);
    }
    case CURLE_OPERATION_TIMEDOUT: {
      if (prereq_) return Net(io_op + Addrs(), ErrIOTimeout());
      curl_off_t connect_us = 0;
      curl_easy_getinfo(h_->easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      // A connect time above zero shows that TCP was up, so for https the time ran out in the
      // handshake.
      if (connect_us > 0 && https_) return Net("TLS handshake with " + dial_target_, ErrIOTimeout());
      return Net("dial tcp " + dial_target_, ErrIOTimeout());
    }
    case CURLE_SEND_ERROR:
      return Net("write tcp " + Addrs(), sys);
    case CURLE_RECV_ERROR:
      return Net(io_op + Addrs(), sys);
    case CURLE_GOT_NOTHING:
      // With no system error found, the peer simply closed before answering, which is reported as
      // a plain end of data.
      return en ? Net("read tcp " + Addrs(), sys) : io::ErrEOF();
    case CURLE_PARTIAL_FILE:
      return io::ErrUnexpectedEOF();
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Net("dial tcp", errors::New(detail));
    case CURLE_PEER_FAILED_VERIFICATION:
      return errors::New("tls: failed to verify certificate: " + detail);
    case CURLE_SSL_CONNECT_ERROR:
      return en ? Net("TLS handshake with " + dial_target_, sys) : errors::New("tls handshake: " + detail);
    case CURLE_SEND_FAIL_REWIND:
      return errors::Wrap(errors::Errno(ECONNRESET),
                          "the server closed the connection and the request body cannot be sent again");
    default:
      return en ? errors::Wrap(sys, detail) : errors::New(detail);
  }
}

}  // namespace zorvex::httpclient::internal
