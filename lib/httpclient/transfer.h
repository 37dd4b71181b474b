#pragma once
// Internal: one HTTP exchange over libcurl, the pool of handles that keeps connections for reuse,
// and the state shared between handles (DNS cache, TLS sessions, cookies).
//
// Each pooled handle is a multi handle with one easy handle; the multi handle owns the connection
// cache (at most one idle connection), so a handle taken back for the same origin reuses its
// connection. The exchange is driven in the thread that calls Start or Read: Start runs the
// transfer until the final response head has arrived, Read runs it until body bytes are at hand.
// Bytes beyond the caller's buffer are kept up to a high-water mark, then the transfer is paused,
// so a body never piles up in memory.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/io/io.h"

namespace zorvex::httpclient::internal {

// Initialises libcurl once per process.
void GlobalInit();

// A curl share object with its locks. Thread-safe.
class Share {
 public:
  explicit Share(bool cookies);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }
  bool cookies() const { return cookies_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp);
  static void Unlock(CURL*, curl_lock_data data, void* userp);
  CURLSH* sh_ = nullptr;
  bool cookies_;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

struct Handle {
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  std::chrono::steady_clock::time_point idle_since;
};

// Idle handles by origin. Thread-safe.
class Pool {
 public:
  Pool(std::shared_ptr<Share> share, int max_per_key, int max_total, std::chrono::nanoseconds max_idle);
  ~Pool();
  // An idle handle last used for key, or a new one.
  std::unique_ptr<Handle> Acquire(const std::string& key);
  void Release(std::unique_ptr<Handle> h);
  void CloseIdle();
  const std::shared_ptr<Share>& share() const { return share_; }

 private:
  std::shared_ptr<Share> share_;  // first: outlives the handles
  const int max_per_key_, max_total_;
  const std::chrono::nanoseconds max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // oldest first
};

// Client-wide settings applied to every exchange.
struct Settings {
  long connect_timeout_ms = 0;
  std::chrono::nanoseconds idle_timeout{0};
  long expect_continue_ms = 1000;
  long max_conn_age_s = 60;
  bool insecure = false;
  std::string ca_file;
  std::string client_cert, client_key;
  std::string interface;  // "host!ADDR"
};

// One exchange as it goes on the wire.
struct Wire {
  std::string method;
  std::string url;
  std::string proxy;        // empty: direct
  std::string dial_target;  // host:port of the first hop, for messages
  bool https = false;
  std::vector<std::string> header_lines;
  std::unique_ptr<io::Reader> body;
  bool upload = false;       // a body is sent (possibly empty)
  int64_t upload_size = -1;  // -1: chunked
  int64_t body_start = -1;   // where the body is rewound to; -1 when it cannot be
  bool head = false;
  bool close = false;
};

class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, const Context& ctx);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the final response head. The error is the cause, without
  // the method and URL.
  Error Start(const Settings& s, Wire wire, const std::string& pool_key);

  int status_code() const { return status_code_; }
  const std::string& proto() const { return proto_; }
  const std::string& reason() const { return reason_; }
  http::Header TakeHeader();

  // Body bytes; io::ErrEOF at the end.
  io::IoResult Read(std::span<std::byte> p);
  // Ends the exchange (an unfinished one closes its connection) and gives the handle back.
  void Close();

 private:
  static size_t HeaderCb(char* data, size_t size, size_t n, void* self);
  static size_t WriteCb(char* data, size_t size, size_t n, void* self);
  static size_t ReadCb(char* data, size_t size, size_t n, void* self);
  static int SeekCb(void* self, curl_off_t offset, int origin);
  static int ProgressCb(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);
  static int PrereqCb(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);

  size_t OnHeader(std::string_view line);
  size_t OnWrite(const char* data, size_t n);
  size_t OnRead(char* data, size_t n);
  size_t EndOfBody();
  size_t Buffered() const { return buf_.size() - off_; }
  size_t TakeBuffered(std::span<std::byte> p);

  template <class Ready>
  void Pump(Ready ready);
  void CollectDone();
  void Finish(Error err);
  void ReleaseHandle();
  Error MapError(CURLcode code);
  std::string Addrs() const;
  std::string IoOp() const;
  void Touch() { last_activity_ = std::chrono::steady_clock::now(); }

  struct Waker {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  std::shared_ptr<Pool> pool_;
  Context ctx_;
  std::unique_ptr<Handle> h_;
  std::optional<std::stop_callback<Waker>> stop_cb_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string dial_target_;
  bool https_ = false;

  // Request body.
  std::unique_ptr<io::Reader> body_;
  int64_t upload_size_ = -1;
  int64_t sent_ = 0;
  int64_t body_start_ = -1;
  bool body_eof_ = false;
  Error upload_err_;

  // Idle time-out: counted while the exchange is driven, from the last byte that moved.
  std::chrono::nanoseconds idle_{0};
  std::chrono::steady_clock::time_point last_activity_;
  curl_off_t last_dl_ = 0, last_ul_ = 0;

  // Connection facts, for messages.
  bool prereq_ = false;
  std::string local_, remote_;

  // Response head.
  int status_code_ = 0;
  std::string proto_, reason_;
  std::vector<std::pair<std::string, std::string>> lines_;
  http::Header header_;
  bool headers_done_ = false;

  // Response body.
  std::vector<std::byte> buf_;
  size_t off_ = 0;
  std::span<std::byte> dest_;
  size_t dest_n_ = 0;
  bool paused_ = false;
  bool done_ = false;
  Error final_err_;
};

}  // namespace zorvex::httpclient::internal
