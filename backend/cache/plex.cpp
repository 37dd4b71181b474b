// The media-server connector: sign-in, the notification feed over a websocket (ws, or wss over
// OpenSSL), and the metadata of the items being played. Boost.Beast stays in this one file.
#include "backend/cache/plex.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "backend/cache/object.h"
#include "backend/cache/plex_internal.h"
#include "fs/log.h"
#include "fs/name_cipher.h"
#include "fs/version_text.h"
#include "lib/concurrency/guarded.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/httpclient/client.h"
#include "lib/readers/readers.h"
#include "fs/rest/url.h"
#include "lib/ttlmap/ttlmap.h"

namespace zorvex::backend::cache {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// How long the metadata of a playing item is kept, and how often expired items are dropped.
constexpr std::chrono::hours kPlayingExpiry{1};
constexpr std::chrono::minutes kPurgeInterval{1};
// Limit on setting up the notification connection (name lookup, TCP, TLS, websocket handshake).
constexpr std::chrono::seconds kDialTimeout{10};
// Replies and notifications larger than this are refused rather than held in memory.
constexpr int64_t kMaxReply = 16 << 20;

// The service hosts and the clock a new connector is built with. Make copies both, so changing
// them later does not reach connectors that already exist.
struct Settings {
  internal::PlexHosts hosts;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// The object is allocated once and not deleted, so it can still be used while other static objects
// are being destroyed at exit.
Guarded<Settings>& settings() {
  static Guarded<Settings>* s = new Guarded<Settings>;
  return *s;
}

bool HasCTL(std::string_view s) {
  // The bytes are read as unsigned because a plain char may be signed: the UTF-8 byte 0xC3 would
  // then be negative and pass for a control character.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The first bad "%" escape of s, or nothing.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end of the text is bad as well: "a%4" gives "%4" and "%zz" gives
    // "%zz".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return std::string(bad);
    }
    // Steps over the two digits, so "%25zz" is one good escape followed by plain text and not a
    // second escape "%zz".
    i += 2;
  }
  return std::nullopt;
}

// Where the notification connection goes.
struct WsAddress {
  bool tls = false;
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
  std::string host_header;
};

Result<WsAddress> ParseWsAddress(const std::string& url) {
  WsAddress a;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = std::string_view(url).substr(5);
  } else if (url.starts_with("wss://")) {
    a.tls = true;
    rest = std::string_view(url).substr(6);
  } else {
    const size_t colon = url.find(':');
    // Only the text before the first colon goes into the error, so the token at the end of the
    // address stays out of it.
    return errors::Errorf("websocket: unsupported scheme %q", colon == std::string::npos ? "" : url.substr(0, colon));
  }
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (a.target.starts_with('?')) a.target.insert(0, "/");
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Taken before the host and port are split, so the header keeps the brackets and the port as
  // written.
  a.host_header = std::string(authority);
  std::string_view port;
  // An IPv6 address contains colons itself, so the brackets decide where the host ends:
  // "[::1]:32400" gives "::1" and "32400".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return errors::New("websocket: missing ']' in host");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    a.host = std::string(authority);
  }
  if (a.host.empty()) return errors::New("websocket: no host in address");
  // An empty port, as in "h:", gets the scheme's default like an absent one.
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  return a;
}

// One notification connection. The listening task reads it; any thread may shut it down, which
// makes a blocked read return.
class plexSocket {
 public:
  static Result<std::shared_ptr<plexSocket>> Dial(const WsAddress& a, bool insecure, const std::string& ca_file) {
    // If the dial fails, the last reference goes away on return and the destructor closes whatever
    // had been opened.
    auto s = std::shared_ptr<plexSocket>(new plexSocket(a.tls));
    if (Error err = s->dial(a, insecure, ca_file)) return errors::Errorf("websocket: dial %s:%s: %v", a.host, a.port, err);
    return s;
  }

  ~plexSocket() { Close(); }

  // One whole message.
  Result<std::string> Read() {
    // Reads without taking mu_, since Shutdown needs that lock to end a read that is blocked. A
    // close by the server is reported as "EOF", and a message above kMaxReply comes back as an
    // error.
    beast::flat_buffer buf;
    beast::error_code ec;
    if (plain_) {
      plain_->read(buf, ec);
    } else {
      secure_->read(buf, ec);
    }
    if (ec) return errors::New(ec == websocket::error::closed ? std::string("EOF") : ec.message());
    return beast::buffers_to_string(buf.data());
  }

  // Makes a blocked Read return; the socket stays open until Close.
  void Shutdown() {
    std::lock_guard lock(mu_);
    // Works on the descriptor because the stream object is in use by the reading thread and must
    // not be touched from another. The closed_ check matters because the number may belong to
    // another file once the socket is closed.
    if (!closed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Closes the socket; called by the listening task when it is done with it.
  void Close() {
    std::lock_guard lock(mu_);
    // Runs both from the listening task and from the destructor, so the second call must do
    // nothing.
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    // Closes the TCP socket directly, without a websocket closing handshake, so it does not wait
    // for an answer from the server.
    if (plain_) beast::get_lowest_layer(*plain_).socket().close(ec);
    if (secure_) beast::get_lowest_layer(*secure_).socket().close(ec);
  }

 private:
  // Exactly one of the two streams is made, and the rest of the class tests plain_ to tell which.
  explicit plexSocket(bool tls) : tls_ctx_(asio::ssl::context::tls_client) {
    if (tls) {
      secure_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ioc_, tls_ctx_);
    } else {
      plain_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
    }
  }

  // Runs the io context until done is set or the dial time runs out (then cancel is called and
  // the handlers drain).
  beast::error_code RunUntil(const std::chrono::steady_clock::time_point deadline, bool& done, beast::error_code& ec,
                             const std::function<void()>& cancel) {
    // A context that has run out of work stays stopped until it is restarted, and each step of the
    // dial leaves it in that state.
    ioc_.restart();
    while (!done) {
      const auto left = deadline - std::chrono::steady_clock::now();
      // Returns 0 when the time is up or when no work is left. A handler that has run but did not
      // finish the step sends the loop round again with less time.
      if (left <= std::chrono::steady_clock::duration::zero() || ioc_.run_one_for(left) == 0) {
        if (done) break;
        cancel();
        ioc_.restart();
        // The handlers write to done and ec, which live in the caller's stack frame. Running the
        // context until it is empty makes sure none of them is still waiting when the caller
        // returns.
        ioc_.run();
        return beast::error_code(asio::error::timed_out);
      }
    }
    // ec is a reference that the handler fills in, so this is the outcome of the step and not the
    // value at the time of the call.
    return ec;
  }

  // A template because the plain and the TLS stream are different types; it is the last step of
  // the dial for both.
  template <class Ws>
  Error handshake(Ws& ws, const WsAddress& a, std::chrono::steady_clock::time_point deadline) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://localhost");
      req.erase(beast::http::field::user_agent);
    }));
    // Set on the stream once, and it holds for each later Read.
    ws.read_message_max(kMaxReply);
    bool done = false;
    beast::error_code ec;
    ws.async_handshake(a.host_header, a.target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    beast::error_code got = RunUntil(deadline, done, ec, [&] { beast::get_lowest_layer(ws).cancel(); });
    if (got) return errors::New(got.message());
    // The TCP layer was given the dial deadline in dial. It has to be lifted, as the connection is
    // meant to stay open far longer than that.
    beast::get_lowest_layer(ws).expires_never();
    return {};
  }

  Error dial(const WsAddress& a, bool insecure, const std::string& ca_file) {
    // One deadline covers all the steps: if the name lookup takes 4 seconds, then 6 are left for
    // connecting and the handshakes together.
    const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type results;
    {
      bool done = false;
      beast::error_code ec;
      resolver.async_resolve(a.host, a.port, [&](beast::error_code e, tcp::resolver::results_type r) {
        ec = e;
        results = std::move(r);
        done = true;
      });
      beast::error_code got = RunUntil(deadline, done, ec, [&] { resolver.cancel(); });
      if (got) return errors::New(got.message());
    }
    beast::tcp_stream& tcp_layer = plain_ ? beast::get_lowest_layer(*plain_) : beast::get_lowest_layer(*secure_);
    {
      bool done = false;
      beast::error_code ec;
      tcp_layer.expires_at(deadline);
      // The endpoints of the lookup are tried one after another, so a host with several addresses
      // is reached if one of them answers.
      tcp_layer.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
      });
      beast::error_code got = RunUntil(deadline, done, ec, [&] { tcp_layer.cancel(); });
      if (got) return errors::New(got.message());
    }
    {
      std::lock_guard lock(mu_);
      // Kept apart from the stream so that Shutdown can reach the descriptor without going through
      // the stream object.
      fd_ = tcp_layer.socket().native_handle();
    }
    if (plain_) return handshake(*plain_, a, deadline);

    auto& tls = secure_->next_layer();
    SSL* ssl = tls.native_handle();
    beast::error_code addr_ec;
    asio::ip::make_address(a.host, addr_ec);
    const bool is_ip = !addr_ec;
    // The server name extension carries host names only; an IP address is not allowed in it.
    if (!is_ip) SSL_set_tlsext_host_name(ssl, a.host.c_str());
    if (insecure) {
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
      if (ca_file.empty()) {
        // The SSL object already exists, but it looks up trusted certificates in its context's
        // store during the handshake, so loading them into the context here still takes effect.
        SSL_CTX_set_default_verify_paths(tls_ctx_.native_handle());
      } else if (SSL_CTX_load_verify_locations(tls_ctx_.native_handle(), ca_file.c_str(), nullptr) != 1) {
        return errors::Errorf("can't read the trusted certificates %s", ca_file);
      }
      // Besides the chain, the certificate must match the address being dialled. An IP address is
      // compared with the certificate's IP entries and a name with its host names, so each needs
      // its own call.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, a.host.c_str(), a.host.size());
      }
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    }
    {
      bool done = false;
      beast::error_code ec;
      tls.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      beast::error_code got = RunUntil(deadline, done, ec, [&] { beast::get_lowest_layer(*secure_).cancel(); });
      if (got) {
        // The handshake error alone says little about a refused certificate, so the verification
        // result, when it is not OK, gives the reason instead.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
          return errors::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
        }
        return errors::New(got.message());
      }
    }
    return handshake(*secure_, a, deadline);
  }

  // Declared before the streams because they are built on the io context and the TLS context.
  // Members are destroyed in reverse order, so the streams go first.
  asio::io_context ioc_;
  asio::ssl::context tls_ctx_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain_;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure_;
  std::mutex mu_;
  bool closed_ = false;  // under mu_
  int fd_ = -1;          // under mu_
};

// ---- Decoding notifications ----

// A member of an object by name, the exact spelling first, else one that differs only in case
// (as the server's records are read elsewhere too).
const jsonw::Json* Member(const jsonw::Json& obj, std::string_view name) {
  // Returns null when no name matches. The pointer is into obj, so obj has to outlive it.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Names of different length can't match, which spares the comparison and keeps name[i] in
    // range below.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

std::string KindName(const jsonw::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error TypeError(const jsonw::Json& v, std::string_view field, std::string_view want) {
  return errors::Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(v), field, want);
}

// Reads a text member; null and absent leave out empty.
Error TextField(const jsonw::Json& obj, std::string_view name, std::string_view path, std::string& out) {
  const jsonw::Json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, path, "string");
  out = v->get<std::string>();
  return {};
}

// Absent and null leave out as it was. A number written with a fraction is refused, not rounded.
Error IntField(const jsonw::Json& obj, std::string_view name, std::string_view path, int64_t& out) {
  const jsonw::Json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    // Without this check 9223372036854775808, one above the largest int64, would turn into a
    // negative number.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return TypeError(*v, path, "int64");
    }
    out = v->get<int64_t>();
    return {};
  }
  return TypeError(*v, path, "int64");
}

}  // namespace

// The records of the notification feed; only Type, State and Key are acted on.
struct PlaySessionStateNotification {
  std::string SessionKey;
  std::string GUID;
  std::string Key;
  int64_t ViewOffset = 0;
  std::string State;
  std::string TranscodeSession;
};
struct NotificationContainer {
  std::string Type;
  int64_t Size = 0;
  std::vector<PlaySessionStateNotification> PlaySessionState;
};
struct PlexNotification {
  NotificationContainer Container;
};

namespace {

// A null document or an absent container gives an empty notification, which handle ignores because
// its Type is not "playing". A field of the wrong type fails the whole message, and listen then
// ends the connection.
Result<PlexNotification> DecodeNotification(std::string_view text) {
  Result<jsonw::Json> parsed = jsonw::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const jsonw::Json& root = *parsed;
  PlexNotification n;
  if (root.is_null()) return n;
  if (!root.is_object()) return TypeError(root, "PlexNotification", "object");
  const jsonw::Json* c = Member(root, "NotificationContainer");
  if (!c || c->is_null()) return n;
  if (!c->is_object()) return TypeError(*c, "NotificationContainer", "object");
  NotificationContainer& nc = n.Container;
  if (Error e = TextField(*c, "type", "NotificationContainer.type", nc.Type)) return e;
  if (Error e = IntField(*c, "size", "NotificationContainer.size", nc.Size)) return e;
  const jsonw::Json* list = Member(*c, "PlaySessionStateNotification");
  if (list && !list->is_null()) {
    const std::string path = "NotificationContainer.PlaySessionStateNotification";
    if (!list->is_array()) return TypeError(*list, path, "array");
    for (const jsonw::Json& e : *list) {
      PlaySessionStateNotification p;
      // A null element still adds a record. Its State is empty, so handle does nothing with it.
      if (!e.is_null()) {
        if (!e.is_object()) return TypeError(e, path, "object");
        if (Error err = TextField(e, "sessionKey", path + ".sessionKey", p.SessionKey)) return err;
        if (Error err = TextField(e, "guid", path + ".guid", p.GUID)) return err;
        if (Error err = TextField(e, "key", path + ".key", p.Key)) return err;
        if (Error err = IntField(e, "viewOffset", path + ".viewOffset", p.ViewOffset)) return err;
        if (Error err = TextField(e, "state", path + ".state", p.State)) return err;
        if (Error err = TextField(e, "transcodeSession", path + ".transcodeSession", p.TranscodeSession)) return err;
      }
      nc.PlaySessionState.push_back(std::move(p));
    }
  }
  return n;
}

Result<std::shared_ptr<httpclient::Client>> NewClient(const std::string& ca_file) {
  httpclient::Options o;
  o.ca_file = ca_file;
  return httpclient::Client::New(std::move(o));
}

// Reads a reply body whole, refusing one above kMaxReply.
Result<std::string> ReadBody(httpclient::Response& resp) {
  // The limit is one byte above what is allowed, so that a reply of exactly 16777216 bytes passes
  // and a longer one, cut at 16777217, can be told apart from it.
  auto limited = readers::NewLimitedReadCloser(std::move(resp.body), kMaxReply + 1);
  Result<std::string> body = io::ReadAll(*limited);
  limited->Close().Ignore();
  if (!body.ok()) return body.error();
  if (static_cast<int64_t>(body->size()) > kMaxReply) return errors::Errorf("reply larger than %d bytes", kMaxReply);
  return body;
}

// The connector's state, shared with the listening task of its connection.
class plexState final : public std::enable_shared_from_this<plexState> {
 public:
  plexState(const fs::FsPtr& f, std::string url, std::string username, std::string password,
                    std::string token, bool insecure, PlexSaveTokenFn saveToken,
                    std::shared_ptr<httpclient::Client> client, internal::PlexHosts hosts,
                    std::function<std::chrono::steady_clock::time_point()> now)
      : url_(std::move(url)),
        username_(std::move(username)),
        password_(std::move(password)),
        token_(std::move(token)),
        insecure_(insecure),
        f_(f),
        name_(f ? f->Name() : std::string()),
        text_(f ? f->String() : std::string()),
        saveToken_(std::move(saveToken)),
        client_(std::move(client)),
        hosts_(std::move(hosts)),
        stateCache_(ttlmap::Options{.default_expiry = kPlayingExpiry, .now = std::move(now)}) {
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }

  // Ends the requests in flight and the connection, and waits until the listening task is gone.
  void stop() {
    // Cancelling comes first because the listening task may be inside a metadata request, where
    // shutting down its socket would not wake it.
    cancel_();
    {
      std::lock_guard lock(runningMu_);
      stopping_ = true;
      running_ = false;
      if (current_) {
        current_->Shutdown();
        current_.reset();
      }
    }
    std::unique_lock lock(tasksMu_);
    // runningMu_ has been released by now. The listening task takes it in current() on its way
    // out, so waiting with it held would never end.
    tasksCv_.wait(lock, [&] { return tasks_ == 0; });
  }

  bool isConfigured() const { return !url_.empty(); }

  bool isConnected() {
    std::lock_guard lock(runningMu_);
    return running_;
  }

  Error authenticate() {
    // Holding mu_ during the sign-in means a second caller waits and then finds the token, instead
    // of signing in again.
    std::lock_guard lock(mu_);
    if (currentToken().empty()) {
      if (Error err = signIn()) return err;
    }
    // Opens a new connection even when one is up. A failed dial is only logged, so the result of
    // authenticate tells about the sign-in and not about the feed.
    listenWebsocket(/*only_if_down=*/false);
    return {};
  }

  bool isPlaying(const Object& o) {
    // This can take as long as a dial is allowed, since the reconnection runs on the caller's
    // thread. If it fails, the answer comes from the items still cached.
    if (!isConnected()) listenWebsocket(/*only_if_down=*/true);
    std::string remote = o.Remote();
    // If the file system is already gone, the name is searched as it stands.
    if (fs::FsPtr f = f_.lock()) {
      if (auto* w = dynamic_cast<fs::Wrapper*>(f.get())) {
        fs::FsPtr wrapper = w->WrapFs();
        // When the wrapping file system encrypts names, this object's name is the encrypted one,
        // so it is decrypted before the search. A name that can't be decrypted counts as not
        // playing.
        if (auto* d = dynamic_cast<const fs::FileNameCipher*>(wrapper.get())) {
          Result<std::string> plain = d->DecryptFileName(remote);
          if (!plain.ok()) {
            fs::Debugf("plex", "can not decrypt wrapped file: %v", plain.error());
            return false;
          }
          remote = *plain;
        }
      }
    }
    purgeExpired();
    for (const auto& [key, metadata] : stateCache_.Items()) {
      // The cached value is the server's whole reply as text, and the file counts as playing if
      // its path appears somewhere in it.
      if (metadata.find(remote) != std::string::npos) return true;
    }
    return false;
  }

  void closeWebsocket() {
    std::lock_guard lock(runningMu_);
    fs::Infof("plex", "stopped Plex watcher");
    running_ = false;
    // Shutting the socket down wakes the listening task, which closes it. Dropping current_ makes
    // that task see that the connection is no longer the open one and end quietly.
    if (current_) {
      current_->Shutdown();
      current_.reset();
    }
  }

  // Dials the notification feed and starts its listening task. only_if_down: do nothing when a
  // connection is already open (a reconnection attempt).
  void listenWebsocket(bool only_if_down) {
    // The lock is held through the dial, so two callers that find the connection down don't both
    // open one: the second waits and then sees running_ set. stop waits for a dial in progress
    // too.
    std::lock_guard lock(runningMu_);
    // stop sets stopping_ under this same lock, so once stop has passed that point no further
    // listening task can start.
    if (stopping_ || (only_if_down && running_)) return;
    Result<WsAddress> addr = ParseWsAddress(plexWebsocketURL(url_, currentToken()));
    Result<std::shared_ptr<plexSocket>> sock =
        addr.ok() ? plexSocket::Dial(*addr, insecure_, hosts_.ca_file) : Result<std::shared_ptr<plexSocket>>(addr.error());
    if (!sock.ok()) {
      fs::Errorf("plex", "%v", sock.error());
      return;
    }
    // The old connection is given up only after the new one is up, so a failed dial leaves it
    // working.
    if (current_) current_->Shutdown();
    current_ = *sock;
    running_ = true;
    std::shared_ptr<plexState> self = shared_from_this();
    std::shared_ptr<plexSocket> s = *sock;
    {
      std::lock_guard tasks(tasksMu_);
      // Counted before the start, so that a task ending at once can't lower the count first, and
      // stop can't see zero while a task is about to run.
      ++tasks_;
    }
    // A service for the connection's life; closing the socket ends it, and tasks_ counts it.
    auto listener = Executor::Default().StartService("zx-plex-listen", [self, s](std::stop_token) { listen(self, s); });
    if (listener.ok()) {
      listener->Detach();
    } else {
      fs::Errorf("plex", "%v", listener.error());
      // With no task started, nothing else would close the socket or lower the count, so both are
      // undone here.
      running_ = false;
      current_.reset();
      s->Close();
      taskDone();
    }
  }

 private:
  std::string currentToken() const {
    std::lock_guard lock(tokenMu_);
    return token_;
  }

  void fillHeaders(http::Header& h) const { fillDefaultHeaders(h, name_, text_, currentToken()); }

  // Under mu_.
  Error signIn() {
    rest::Values form{{"user[login]", {username_}}, {"user[password]", {password_}}};
    std::string body = rest::EncodeValues(form);
    httpclient::Request req;
    req.method = "POST";
    req.url = "https://" + hosts_.sign_in_host + "/users/sign_in.json";
    req.secret = true;
    fillHeaders(req.header);
    // The length has to be taken before the next line moves the body away.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<io::StringReader>(std::move(body));
    Result<httpclient::Response> resp = client_->Do(ctx_, std::move(req));
    if (!resp.ok()) return resp.error();
    Result<std::string> text = ReadBody(*resp);
    if (!text.ok()) return errors::Errorf("failed to obtain token: %v", text.error());
    Result<jsonw::Json> reply = jsonw::Parse(*text);
    if (!reply.ok()) return errors::Errorf("failed to obtain token: %v", reply.error());
    if (!reply->is_object()) {
      return errors::Errorf("failed to obtain token: %v",
                            errors::Errorf("json: cannot unmarshal %s into an object", KindName(*reply)));
    }
    std::optional<jsonw::Json> token = get(*reply, {"user", "authToken"});
    // The error shows the reply to help find the cause; plexValueText masks a member called
    // "authToken" in it.
    if (!token || !token->is_string()) return errors::Errorf("failed to obtain token: %v", plexValueText(*reply));
    std::string t = token->get<std::string>();
    {
      // The lock covers only the assignment, so saveToken_ runs without it. mu_ is still held at
      // that point, so the callback must not call authenticate on the same connector.
      std::lock_guard lock(tokenMu_);
      token_ = t;
    }
    // An empty token is no error, but it is not saved, and the next authenticate signs in again.
    if (!t.empty()) {
      if (saveToken_) saveToken_(t);
      fs::Infof(name_, "Connected to Plex server: %v", url_);
    }
    return {};
  }

  void purgeExpired() {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = lastPurge_.load();
    if (now - last < std::chrono::nanoseconds(kPurgeInterval).count()) return;
    // Several threads may find the purge due at once. Only the one that swaps in the new time does
    // it, and the others go on without waiting.
    if (lastPurge_.compare_exchange_strong(last, now)) stateCache_.DeleteExpired();
  }

  // Whether s is the open connection.
  bool current(const std::shared_ptr<plexSocket>& s) {
    std::lock_guard lock(runningMu_);
    // Comparing the socket as well as the flag matters after a replacement: running_ is true then,
    // but for the newer connection.
    return running_ && current_ == s;
  }

  void taskDone() {
    std::lock_guard lock(tasksMu_);
    if (--tasks_ == 0) tasksCv_.notify_all();
  }

  // The listening task of one connection; it ends when the connection is no longer the open one.
  static void listen(const std::shared_ptr<plexState>& self, const std::shared_ptr<plexSocket>& s) {
    // Static, with shared pointers as arguments, so the state and the socket stay alive for as
    // long as the task runs.
    while (self->current(s)) {
      Result<std::string> msg = s->Read();
      Result<PlexNotification> n = msg.ok() ? DecodeNotification(*msg) : Result<PlexNotification>(msg.error());
      if (!n.ok()) {
        // A connection shut down on purpose (closed, or replaced by a newer one) ends quietly.
        if (self->current(s)) {
          fs::Debugf("plex", "%v", n.error());
          // Runs for a message that can't be decoded as well as for a broken read. The connection
          // stays down until isPlaying or authenticate opens another.
          self->closeWebsocket();
        }
        break;
      }
      self->handle(*n);
    }
    // The socket is closed before the task is counted out, so when stop returns the descriptors
    // are closed too.
    s->Close();
    self->taskDone();
  }

  void handle(const PlexNotification& n) {
    if (n.Container.Type != "playing") return;
    purgeExpired();
    for (const PlaySessionStateNotification& p : n.Container.PlaySessionState) {
      if (p.State == "playing") {
        // The server repeats "playing" for an item while it plays, and metadata that is already
        // cached is not fetched again.
        if (stateCache_.Get(p.Key)) continue;
        httpclient::Request req;
        req.url = url_ + p.Key;
        fillHeaders(req.header);
        Result<httpclient::Response> resp = client_->Do(ctx_, std::move(req));
        // A failed fetch is skipped: a later "playing" notification tries again. An error reply
        // is no metadata, and keeping it would hide the item until it expired.
        if (!resp.ok() || resp->status_code < 200 || resp->status_code > 299) continue;
        Result<std::string> body = ReadBody(*resp);
        if (!body.ok()) continue;
        stateCache_.Set(p.Key, std::move(*body));
      } else if (p.State == "stopped") {
        stateCache_.Delete(p.Key);
      }
    }
  }

  const std::string url_;
  const std::string username_;
  const std::string password_;
  mutable std::mutex tokenMu_;
  std::string token_;  // under tokenMu_
  const bool insecure_;
  // Weak, so the connector does not keep the file system alive. The name and text below are copied
  // at construction because the request headers need them even after it is gone.
  const std::weak_ptr<fs::Fs> f_;
  const std::string name_;
  const std::string text_;
  std::mutex mu_;  // serialises authenticate
  // Locks are taken in the order mu_, runningMu_, then tokenMu_ or tasksMu_. New code must keep to
  // it, or two threads could each wait for the other.
  std::mutex runningMu_;
  bool running_ = false;                  // under runningMu_
  std::shared_ptr<plexSocket> current_;   // under runningMu_: the open connection
  const PlexSaveTokenFn saveToken_;
  const std::shared_ptr<httpclient::Client> client_;
  const internal::PlexHosts hosts_;
  ttlmap::Map<std::string> stateCache_;
  std::atomic<int64_t> lastPurge_{0};
  Context ctx_;  // of every request; cancelled by stop
  CancelFunc cancel_;
  bool stopping_ = false;  // under runningMu_
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // listening tasks alive, under tasksMu_
};

// The connector handed out: its destruction stops the connection and waits for its task.
class plexConnectorImpl final : public plexConnector {
 public:
  explicit plexConnectorImpl(std::shared_ptr<plexState> s) : s_(std::move(s)) {}
  // Waits for the listening task, so the last reference must not be dropped on that task itself.
  ~plexConnectorImpl() override { s_->stop(); }
  bool isConfigured() const override { return s_->isConfigured(); }
  bool isConnected() override { return s_->isConnected(); }
  Error authenticate() override { return s_->authenticate(); }
  bool isPlaying(const Object& o) override { return s_->isPlaying(o); }
  void closeWebsocket() override { s_->closeWebsocket(); }
  plexState& state() { return *s_; }

 private:
  std::shared_ptr<plexState> s_;
};

Result<std::shared_ptr<plexConnectorImpl>> Make(const fs::FsPtr& f, const std::string& plex_url, std::string username,
                                                std::string password, std::string token, bool insecure,
                                                PlexSaveTokenFn saveToken) {
  // The address is checked first, so a bad one fails before an HTTP client is built.
  ZX_ASSIGN_OR_RETURN(std::string url, parsePlexURL(plex_url));
  auto [hosts, now] = settings().Get();
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::Client> client, NewClient(hosts.ca_file));
  auto state = std::make_shared<plexState>(f, std::move(url), std::move(username), std::move(password),
                                             std::move(token), insecure, std::move(saveToken), std::move(client),
                                             std::move(hosts), std::move(now));
  return std::make_shared<plexConnectorImpl>(std::move(state));
}

}  // namespace

Result<PlexConnectorPtr> newPlexConnector(const fs::FsPtr& f, const std::string& plex_url, const std::string& username,
                                          const std::string& password, bool insecure, PlexSaveTokenFn saveToken) {
  // Starts with no token and no connection; authenticate obtains the one and opens the other.
  ZX_ASSIGN_OR_RETURN(auto c, Make(f, plex_url, username, password, "", insecure, std::move(saveToken)));
  return PlexConnectorPtr(std::move(c));
}

Result<PlexConnectorPtr> newPlexConnectorWithToken(const fs::FsPtr& f, const std::string& plex_url,
                                                   const std::string& token, bool insecure) {
  ZX_ASSIGN_OR_RETURN(auto c, Make(f, plex_url, "", "", token, insecure, nullptr));
  // The token is known, so the feed is opened at once. A failed dial is logged and the connector
  // is returned all the same, to try again from isPlaying.
  c->state().listenWebsocket(/*only_if_down=*/false);
  return PlexConnectorPtr(std::move(c));
}

// ---- Helpers ----

std::optional<jsonw::Json> get(const jsonw::Json& v, const std::vector<PlexKey>& keys) {
  // Follows the keys one step at a time and copies the value where they end. No keys at all return
  // v itself, and a step that does not fit the value, such as a name looked up in an array, gives
  // nothing.
  const jsonw::Json* cur = &v;
  for (const PlexKey& k : keys) {
    switch (k.kind) {
      case PlexKey::Kind::kText: {
        if (!cur->is_object()) return std::nullopt;
        auto it = cur->find(k.text);
        if (it == cur->end()) return std::nullopt;
        cur = &*it;
        break;
      }
      case PlexKey::Kind::kIndex:
        // The negative check has to come before the cast, which would turn -1 into a huge index.
        if (!cur->is_array() || k.index < 0 || static_cast<uint64_t>(k.index) >= cur->size()) return std::nullopt;
        cur = &(*cur)[static_cast<size_t>(k.index)];
        break;
      case PlexKey::Kind::kOther:
        // A key of this kind leaves the position where it is and the walk goes on with the next
        // one.
        break;
    }
  }
  return *cur;
}

void fillDefaultHeaders(http::Header& h, const std::string& name, const std::string& text, const std::string& token) {
  h.Add("X-Plex-Client-Identifier", gofmt::Sprintf("zorvex (%v)", text));
  h.Add("X-Plex-Product", gofmt::Sprintf("zorvex (%v)", name));
  h.Add("X-Plex-Version", std::string(fs::kVersion));
  h.Add("Accept", "application/json");
  // Before the sign-in there is no token, and the header is left out rather than sent empty.
  if (!token.empty()) h.Add("X-Plex-Token", token);
}

Result<std::string> parsePlexURL(const std::string& text) {
  std::string url = text;
  while (url.ends_with('/')) url.pop_back();
  auto fail = [&](std::string_view reason) { return errors::Errorf("parse %q: %s", url, reason); };
  if (HasCTL(url)) return fail("net/url: invalid control character in URL");
  if (url.empty()) return fail("empty url");
  if (url == "*") return url;
  // The scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  std::string_view rest = url;
  bool has_scheme = false;
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = url[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      has_scheme = true;
      rest = std::string_view(url).substr(i + 1);
    }
    break;
  }
  // The query is cut off before the checks, so a bad escape inside it does not refuse the address.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    // "localhost:32400" is accepted this way: the part before the colon reads as a scheme, and
    // what follows does not begin with a slash.
    if (has_scheme) return url;  // an opaque URL ("host:port" reads as one)
    return fail("invalid URI for request");
  }
  if (has_scheme && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    std::string_view port;
    if (host.starts_with('[')) {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port = host.substr(close + 1);
      if (!port.empty() && !port.starts_with(':')) return fail(gofmt::Sprintf("invalid port %q after host", port));
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      // The colon stays in front so that an empty port can be told from an absent one. "h:"
      // passes, since no characters are left to test, while "h:80a" is refused.
      port = host.substr(colon);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return fail(gofmt::Sprintf("invalid port %q after host", port));
      }
    }
    // host still includes the port here, and the path is checked separately after rest is set to
    // it.
    if (auto bad = BadEscape(host)) return fail(gofmt::Sprintf("invalid URL escape %q", *bad));
    rest = path;
  }
  if (auto bad = BadEscape(rest)) return fail(gofmt::Sprintf("invalid URL escape %q", *bad));
  return url;
}

std::string plexWebsocketURL(const std::string& url, const std::string& token) {
  std::string u = url;
  if (size_t p = u.find("http://"); p != std::string::npos) u.replace(p, 7, "ws://");
  if (size_t p = u.find("https://"); p != std::string::npos) u.replace(p, 8, "wss://");
  while (u.ends_with('/')) u.pop_back();
  // The token is escaped because it goes into a query, where a "+" or "&" in it would be read as
  // something else.
  return gofmt::Sprintf("%s/:/websockets/notifications?X-Plex-Token=%s", u, rest::QueryEscape(token));
}

// Calls itself for nested values, so {"user":{"authToken":"x","ok":true}} comes out as
// "map[user:map[authToken:XXXX ok:true]]".
std::string plexValueText(const jsonw::Json& v) {
  switch (v.type()) {
    case jsonw::Json::value_t::null:
      return "<nil>";
    case jsonw::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case jsonw::Json::value_t::string:
      return v.get<std::string>();
    case jsonw::Json::value_t::number_integer:
    case jsonw::Json::value_t::number_unsigned:
    case jsonw::Json::value_t::number_float:
      return gofmt::FormatFloatShortest(v.get<double>());
    case jsonw::Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += plexValueText(v[i]);
      }
      return out + "]";
    }
    case jsonw::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        // The value is masked by the member's name at whatever depth it occurs, and whatever its
        // type.
        out += it.key() + ":" + (it.key() == "authToken" ? std::string("XXXX") : plexValueText(it.value()));
      }
      return out + "]";
    }
    default:
      return "";
  }
}

namespace internal {

PlexHosts SetPlexHosts(PlexHosts hosts) {
  // The swap leaves the previous hosts in the argument, which is returned so that a caller can put
  // them back later.
  settings().With([&](Settings& s) { std::swap(s.hosts, hosts); });
  return hosts;
}

PlexHosts GetPlexHosts() { return settings().Get().hosts; }

void SetPlexClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  // Reaches only connectors made afterwards, and there it drives the expiry of the cached items.
  settings().With([&](Settings& s) { std::swap(s.now, now); });
}

}  // namespace internal

}  // namespace zorvex::backend::cache
