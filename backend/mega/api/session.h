#pragma once
// A session with the Mega service: its command API, the sign-in, the account's node tree (fetched
// at sign-in and kept current from the service's event stream) and the encrypted, chunked
// transfers.
//
//   auto s = api::Session::New({.http = client, .retries = 10});
//   if (Error err = s->Login(ctx, "user@example.com", password)) ...;
//   std::optional<api::Node> dir = s->Child(s->Root().handle, "docs");
//   Result<api::Node> made = s->CreateDir(ctx, s->Root().handle, "new");
//
// Commands: each request is a JSON array of one command sent to {api}/cs with the sequence number
// and, once signed in, the session ID in the query ("sid", masked in dumps and errors). A reply of
// -3 ("try again"), HTTP 500 or 503 and the transport's retryable failures are tried again with a
// growing pause, `retries` times; a 402 with a proof-of-work challenge is answered and the request
// sent again; an expired session (-15) after sign-in is renewed once (the user hash is kept for
// that) and the command sent again. Every other negative code fails the command with an
// `ApiError` naming it.
//
// The tree: nodes whose key or attributes do not decrypt are left out (a NOTICE through the log
// hook names the handle). The event stream runs on the executor as a service from Login until the
// session is destroyed: added, removed, moved and renamed nodes reach the tree, and each delivery
// of events wakes WaitEvent. The session's own changes reach its tree at once as well.
//
// Secrets: the password, the keys and the session ID appear in no log line, dump or error; the
// debug hook gets command names and sizes only.
//
// Transfers: a Download fetches and decrypts any chunk on demand and checks the file's MAC in
// Finish when every chunk was read; an Upload encrypts and sends its chunks in order and makes the
// node in Finish, only once the service has confirmed the last chunk. A chunk's serial MAC runs on
// an executor task beside the moving of bytes, in the chunk's own buffer: an upload encrypts the
// caller's chunk in place (one chunk per stream); a download holds two chunks, the one handed out,
// whose MAC goes on beside, and the one arriving.
//
// Thread-safety: once signed in, every method may be called from many threads at once; a Download
// or Upload is used by one thread at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/mega/api/crypto.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/executor/executor.h"

namespace zorvex::fshttp {
class Client;
}
namespace zorvex::io {
class Reader;
}

namespace zorvex::backend::mega::api {

// Implementation settings: where the service answers (api, the command and event base; link, the
// base of public links) and the pause before a failed request is tried again (backoff, doubling up
// to max_backoff). The tests' stand-ins name their origin in ZORVEX_TEST_MEGA_HOST, which replaces
// api; tests set short pauses.
struct Settings {
  std::string api = "https://g.api.mega.co.nz";
  std::string link = "https://mega.nz";
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(5);
};
Settings GetSettings();
void SetSettings(Settings s);

// The service's error codes the client tells apart.
constexpr int kErrTryAgain = -3;
constexpr int kErrRateLimit = -4;
constexpr int kErrNotFound = -9;
constexpr int kErrSession = -15;

// A command answered with a negative code: "<command>: <meaning> (<code>)".
class ApiError : public ErrorNode {
 public:
  ApiError(std::string command, int code) : command_(std::move(command)), code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& command() const { return command_; }
  std::optional<bool> Temporary() const override { return code_ == kErrTryAgain || code_ == kErrRateLimit; }

 private:
  std::string command_;
  int code_;
};
// The service's code of err or of one of its causes.
std::optional<int> ApiErrorCode(const Error& err);
// What a code means ("not found", "try again", …).
std::string CodeText(int code);

enum class Kind { kFile = 0, kFolder = 1, kRoot = 2, kInbox = 3, kTrash = 4 };

struct Node {
  std::string handle;
  std::string parent;  // empty for the top nodes
  std::string name;
  Kind kind = Kind::kFile;
  int64_t size = 0;
  int64_t time = 0;  // seconds since the epoch
};

class Session;

class Download {
 public:
  ~Download();
  int Chunks() const { return static_cast<int>(sizes_.size()); }
  // Offset and size of chunk i; nothing out of range.
  std::optional<std::pair<int64_t, int64_t>> Location(int i) const;
  // Chunk i's plain bytes, valid until the next Chunk or Finish call.
  Result<std::string_view> Chunk(const Context& ctx, int i);
  Error Finish(const Context& ctx);

 private:
  friend class Session;
  struct Pending;
  Download();
  // Waits for the MAC of the chunk in bufs_[k], if one is pending, and keeps it.
  Error settle(int k);
  std::shared_ptr<Session> s_;
  std::string handle_, url_;
  crypto::FileKey key_;
  std::vector<int64_t> sizes_, offsets_;
  std::vector<std::string> macs_;  // empty where not yet read
  // Two chunks at most: the one handed out (its MAC perhaps still computed beside) and the one
  // arriving. The MACs at work end before the buffers go.
  std::string bufs_[2];
  int next_buf_ = 0;
  std::unique_ptr<Pending> pending_[2];
};

class Upload {
 public:
  const std::vector<int64_t>& ChunkSizes() const { return sizes_; }
  // Chunk i (in order, of its size in the layout), encrypted in place: data holds the chunk's
  // ciphertext (or, after a failure, some of it) afterwards.
  Error Send(const Context& ctx, int i, std::string& data);
  Result<Node> Finish(const Context& ctx);

 private:
  friend class Session;
  std::shared_ptr<Session> s_;
  std::string parent_, name_, url_;
  std::string aes_, nonce_;
  int64_t size_ = 0;
  std::vector<int64_t> sizes_;
  std::vector<std::string> macs_;
  int next_ = 0;
  std::string completion_;
  bool failed_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Hook = std::function<void(std::string_view)>;
  struct Options {
    std::shared_ptr<fshttp::Client> http;
    int retries = 10;
    Hook log;    // information and notices
    Hook debug;  // command names and sizes
    // Empty or zero: from GetSettings().
    std::string api;
    std::string link;
    std::chrono::nanoseconds backoff{0};
    std::chrono::nanoseconds max_backoff{0};
    Executor* executor = nullptr;  // null: Executor::Default()
  };
  static std::shared_ptr<Session> New(Options opt);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Signs in (email compared in lower case), fetches the tree and starts the event stream.
  Error Login(const Context& ctx, const std::string& email, const std::string& password);

  // ---- The tree (no request) ----
  Node Root() const;
  Node Trash() const;
  std::optional<Node> Get(const std::string& handle) const;
  std::vector<Node> Children(const std::string& handle) const;
  // The first child of that name, in the tree's order.
  std::optional<Node> Child(const std::string& parent, const std::string& name) const;
  // Deliveries of events so far; WaitEvent returns true once it has gone past since, false when
  // timeout passed first or ctx ended.
  uint64_t Events() const;
  bool WaitEvent(const Context& ctx, uint64_t since, std::chrono::nanoseconds timeout) const;

  // ---- Requests ----
  Result<Node> CreateDir(const Context& ctx, const std::string& parent, const std::string& name);
  // For good, or into the trash.
  Error Delete(const Context& ctx, const std::string& handle, bool destroy);
  Error Move(const Context& ctx, const std::string& handle, const std::string& parent);
  Error Rename(const Context& ctx, const std::string& handle, const std::string& name);
  Result<std::string> Link(const Context& ctx, const std::string& handle, bool include_key);
  struct Quota {
    int64_t total = 0, used = 0;
  };
  Result<Quota> GetQuota(const Context& ctx);
  Result<std::unique_ptr<Download>> NewDownload(const Context& ctx, const std::string& handle);
  Result<std::unique_ptr<Upload>> NewUpload(const Context& ctx, const std::string& parent, const std::string& name,
                                            int64_t size);

  // One command, retried as above: its result (an object, text or a number not below 0).
  Result<nlohmann::json> Command(const Context& ctx, const nlohmann::json& cmd);

 private:
  friend class Download;
  friend class Upload;
  explicit Session(Options opt);

  struct Rec {
    Node node;
    std::string key;        // the node's key (16 or 32 bytes); empty for the top nodes
    nlohmann::json attrs;   // the decrypted attribute record
    std::vector<std::string> children;
  };

  // One HTTP exchange with retries (commands, the event stream, chunks): the body, or the error.
  struct Exchange {
    std::string method, url, body, what;
    bool secret = false;
    bool json = false;  // a command or event request: 402 challenges are answered
    // A body made afresh for each try (of body_length bytes) instead of body: a chunk encrypted
    // while the transport sends it.
    std::function<std::unique_ptr<io::Reader>()> make_body;
    int64_t body_length = -1;
    // Reads a successful answer's body itself (length: the announced one, or -1), each try
    // afresh, instead of its being returned: a chunk decrypted while the rest of it arrives.
    std::function<Error(io::Reader& body, int64_t length)> on_body;
  };
  Result<std::string> send(const Context& ctx, const Exchange& x, bool retry_negative);
  Error pause(const Context& ctx, int attempt) const;
  Result<nlohmann::json> command(const Context& ctx, const nlohmann::json& cmd);  // no renewal
  std::string cmdURL(const std::string& path, bool signed_in) const;

  // Tree upkeep; callers hold mu_ for writing.
  // Reads the tree's keys (master_, share_keys_, user_) only: callable from several threads at
  // once, each with its own aes.
  std::optional<Rec> decodeNode(const nlohmann::json& j, crypto::AesContexts& aes) const;
  void insertLocked(Rec rec);
  void linkLocked(const std::string& parent, const std::string& h);
  void unlinkLocked(const std::string& parent, const std::string& h);
  void detachLocked(const std::string& handle, std::map<std::string, Rec>* limbo,
                    std::vector<std::string>* removed = nullptr);
  void applyEventsLocked(const nlohmann::json& events);
  Node nodeLocked(const std::string& handle) const;
  Result<std::string> wrapKey(std::string_view key) const;
  Result<Node> putNodes(const Context& ctx, const std::string& parent, const nlohmann::json& node);

  void eventLoop(std::stop_token stop);
  void notice(const std::string& text) const;
  void debug(const std::string& text) const;

  Options opt_;
  mutable std::atomic<uint32_t> seq_;
  std::string sid() const;
  // Signs in again with the kept user hash after the service said the session stale expired (none
  // did it meanwhile): the new session ID replaces it.
  Error renewSession(const Context& ctx, const std::string& stale);

  mutable std::mutex sid_mu_;
  std::string sid_;  // set by Login, renewed after an expiry
  std::mutex renew_mu_;
  std::string email_, uh_;  // for renewals
  std::optional<crypto::RsaKey> rsa_;
  std::string user_;    // the account's user handle
  std::string master_;  // 16 bytes
  std::string sn_;      // the event stream's position (event loop only, after Login)

  mutable std::shared_mutex mu_;
  // The tree's decryptions (node keys, attributes), under mu_ held for writing.
  mutable crypto::AesContexts aes_;
  std::unordered_map<std::string, Rec> nodes_;
  std::map<std::string, Rec> limbo_;  // removed by the last delivery of events
  std::unordered_map<std::string, std::vector<std::string>> orphans_;  // by a parent not in the tree
  // Nodes this session destroyed itself. Handles are never used again, so the service's later
  // echo of an earlier change to one of them (its creation, a move) must not bring it back.
  std::unordered_set<std::string> destroyed_;
  std::unordered_map<std::string, std::string> share_keys_;
  std::string root_, inbox_, trash_;

  mutable std::mutex ev_mu_;
  mutable std::condition_variable_any ev_cv_;
  uint64_t events_ = 0;

  Executor::Service loop_;
};

}  // namespace zorvex::backend::mega::api
