/*
 * Runs the real Session against Mini, an in-process HTTP service that keeps one account's nodes
 * encrypted, so a test can compare the client's tree with what the service holds. Commands posted
 * to /cs reach Mini::command under mu_, while helpers such as Add and MoveByOther change the same
 * nodes and queue events that /sc hands over and /wait waits for. An upload passes from uploads_
 * to done_ and, once a node claims it, to blobs_, from where /dl serves it. The MegaSession
 * fixture opens sessions with millisecond pauses and collects their hook output. Tests declare the
 * Mini before the Session, so the session and its event loop end while the server still answers.
 */
#include "backend/mega/api/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "backend/mega/api/crypto.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fstest/standin/standin.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::mega::api {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace c = crypto;

// The account's RSA key, made once: the MPIs of p, q, d, u and the public n, e.
struct TestRsa {
  std::string privk;  // the MPI record, padded to whole blocks
  // Kept for the life of the process: Rsa() never deletes the record, and Mini encrypts its
  // session IDs with these two.
  BIGNUM *n = nullptr, *e = nullptr;
};
// Writes a number as a two-byte big-endian bit count followed by its bytes, highest first. 65537
// has 17 bits, so it becomes 00 11 01 00 01; zero becomes two zero bytes with nothing after them.
std::string mpi(const BIGNUM* b) {
  const int bits = BN_num_bits(b);
  std::string out(2 + BN_num_bytes(b), '\0');
  out[0] = static_cast<char>(bits >> 8);
  out[1] = static_cast<char>(bits);
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data() + 2));
  return out;
}
// The static's initializer runs once, even with several threads, so the slow key generation is
// paid for by the first Mini and shared by the later ones.
const TestRsa& Rsa() {
  static const TestRsa* k = [] {
    auto* t = new TestRsa;
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    // They must start as null: EVP_PKEY_get_bn_param then allocates the number itself and leaves
    // it to the caller to free. The same holds for n and e in the record.
    BIGNUM *p = nullptr, *q = nullptr, *d = nullptr, *u = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    // OpenSSL's first coefficient is the inverse of the second factor modulo the first, so the
    // order of p and q in the record matters as much as u itself.
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &u);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &t->n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &t->e);
    t->privk = mpi(p) + mpi(q) + mpi(d) + mpi(u);
    // ECB encrypts whole 16-byte blocks. With d and u at full length the record has 66 + 66 + 130
    // + 66 = 328 bytes and grows to 336. The length in front of each number lets a reader ignore
    // the zeros at the end.
    t->privk.resize((t->privk.size() + 15) / 16 * 16, '\0');
    BN_free(p), BN_free(q), BN_free(d), BN_free(u);
    EVP_PKEY_free(pkey);
    return t;
  }();
  return *k;
}

// A small scripted service: one account, its nodes as the service keeps them (encrypted), the
// commands the client sends, the event stream and the transfer addresses. Its test helpers play
// another session of the same account.
class Mini {
 public:
  // Plays the service's side of sign-up: from the password it derives what the client will derive
  // at sign-in, then wraps the keys in a chain. The password key opens the master key, the master
  // key opens the RSA key, and that opens the session ID.
  explicit Mini(int version, std::string email = "user@example.com", std::string password = "pass word \xc3\xbc")
      : email_(std::move(email)) {
    s_ = standin::Standin::Start({}).value();
    master_ = c::RandomBytes(16).value();
    std::string pkey;
    if (version == 1) {
      // Takes email_ below, not the parameter, which the initializer list has already moved from.
      pkey = c::PasswordKeyV1(password).value();
      uh_ = c::UserHashV1(email_, pkey).value();
    } else {
      // One 32-byte derivation serves two ends: bytes 0 to 15 wrap the master key, and bytes 16 to
      // 31 are the hash the client shows to sign in. The client needs the salt first, which it
      // gets from us0.
      salt_ = c::RandomBytes(32).value();
      const std::string d = c::Pbkdf2Sha512(password, salt_, 100000, 32).value();
      pkey = d.substr(0, 16);
      uh_ = c::B64Encode(d.substr(16));
    }
    version_ = version;
    k_ = c::B64Encode(c::EcbEncrypt(pkey, master_).value());
    privk_ = c::B64Encode(c::EcbEncrypt(master_, Rsa().privk).value());
    // The session ID: 43 bytes of a 64-byte value, RSA-encrypted.
    sid_raw_ = "\x01" + c::RandomBytes(63).value();
    // The leading 1 byte keeps the number 64 bytes long. A zero there would be lost on conversion
    // back from a number, and the first 43 bytes would then be the wrong ones. At 512 bits the
    // value is below the 1024-bit modulus, so decryption gives it back unchanged.
    BIGNUM* m = BN_bin2bn(reinterpret_cast<const unsigned char*>(sid_raw_.data()), 64, nullptr);
    BIGNUM* ct = BN_new();
    BN_CTX* bc = BN_CTX_new();
    // Plain m^e mod n without padding, so the decrypted number is the 64-byte value itself.
    BN_mod_exp(ct, m, Rsa().e, Rsa().n, bc);
    csid_ = c::B64Encode(mpi(ct));
    BN_free(m), BN_free(ct), BN_CTX_free(bc);
    sid_ = c::B64Encode(sid_raw_.substr(0, 43));
    // The types 2, 3 and 4 are those of Kind: root, inbox and trash. These top nodes have no
    // parent, key or attributes, so the client has to accept them without decrypting anything.
    for (auto [h, t] : {std::pair{"ROOT0000", 2}, {"INBOX000", 3}, {"TRASH000", 4}}) {
      nodes_.push_back({{"h", h}, {"p", ""}, {"u", kUser}, {"t", t}, {"ts", 1700000000}});
    }
    routes();
  }
  // The server goes first: a long poll may still be waiting on cv_.
  ~Mini() { s_.reset(); }

  // Eight characters. With the colon, the prefix of a stored key is 9 long, which
  // OperationsKeepTheTree skips with substr(9).
  static constexpr const char* kUser = "USERHNDL";
  std::string URL() const { return s_->URL(); }
  std::shared_ptr<fshttp::Client> HTTP() const { return s_->HTTPClient(); }
  standin::Standin& Kit() { return *s_; }
  const std::string& Sid() const { return sid_; }
  const std::string& Master() const { return master_; }

  // The next n answers of command cmd are code.
  void Force(const std::string& cmd, int code, int n) {
    std::lock_guard<std::mutex> l(mu_);
    // New answers queue behind those not yet used. command() takes one per command before it looks
    // at anything else, so -3 forced three times fails three tries and lets the fourth through.
    for (int i = 0; i < n; ++i) forced_[cmd].push_back(code);
  }

  // A folder or file made by another session (with an event unless quiet).
  std::string Add(const std::string& parent, const std::string& name, int type, bool event = true,
                  std::string data = {}) {
    // A file's key has 32 bytes and a folder's 16. The key is random, with no MAC of data worked
    // into it, so files made here serve the tree tests; those that download make their files with
    // UploadAll.
    const std::string key = c::RandomBytes(type == 0 ? 32 : 16).value();
    json attrs = {{"n", name}};
    // The key is stored as owner, colon and the key wrapped by the master key. The attributes are
    // sealed under a key taken from the node's own, so a client has to unwrap "k" before it can
    // read the name.
    json n = {{"h", newHandle()}, {"p", parent}, {"u", kUser}, {"t", type}, {"ts", 1700000001},
              {"a", c::EncryptAttributes(attrs.dump(), c::AttrKey(key)).value()},
              {"k", std::string(kUser) + ":" + c::B64Encode(c::EcbEncrypt(master_, key).value())}};
    if (type == 0) {
      n["s"] = data.size();
      const c::FileKey fk = c::SplitFileKey(key);
      c::ChunkCipher ci(fk.aes, fk.nonce, 0);
      EXPECT_FALSE(ci.Apply(data.data(), data.size()));
      // The lock ends with this block because push takes mu_ itself and std::mutex is not
      // recursive. The data is in place before the node becomes known.
      std::lock_guard<std::mutex> l(mu_);
      blobs_[n["h"]] = data;
    }
    return push(std::move(n), event);
  }
  // A node stored as it is, for records the client must refuse.
  std::string AddRaw(json n) { return push(std::move(n), false); }
  // The event lacks the "m" that MoveByOther sets, so it tells of a deletion and not of the first
  // half of a move. Nodes below h stay in nodes_.
  void Remove(const std::string& h) {
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(nodes_, [&](const json& n) { return n["h"] == h; });
    event({{"a", "d"}, {"n", h}});
  }
  // The move's removal and addition in one delivery, or (split) the addition only once the
  // removal was fetched.
  void MoveByOther(const std::string& h, const std::string& parent, bool split = false) {
    // A unique_lock, since the split case has to give up mu_ while it waits for /sc to fetch the
    // removal.
    std::unique_lock<std::mutex> l(mu_);
    for (json& n : nodes_) {
      if (n["h"] != h) continue;
      n["p"] = parent;
      event({{"a", "d"}, {"n", h}, {"m", 1}});
      // /sc empties events_ and notifies, which ends the wait; after 20 seconds the addition goes
      // out regardless. n refers into nodes_ and mu_ is free meanwhile, so a test must not add or
      // remove nodes during a split move.
      if (split) cv_.wait_for(l, std::chrono::seconds(20), [&] { return events_.empty(); });
      event({{"a", "t"}, {"t", {{"f", json::array({n})}}}});
      return;
    }
  }
  // An event as the service would send it, e.g. the late echo of an earlier change.
  void Deliver(json e) {
    std::lock_guard<std::mutex> l(mu_);
    event(std::move(e));
  }
  // Returns a copy, so a test can keep a node's state of one moment and deliver it later as a
  // stale echo.
  std::optional<json> Record(const std::string& h) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const json& n : nodes_) {
      if (n["h"] == h) return n;
    }
    return std::nullopt;
  }
  size_t NodeCount() const {
    std::lock_guard<std::mutex> l(mu_);
    return nodes_.size();
  }
  // Flips one stored byte of a file's encrypted data.
  void Corrupt(const std::string& h, size_t at) {
    std::lock_guard<std::mutex> l(mu_);
    // h must name a stored file longer than at. A second call with the same arguments restores the
    // byte.
    blobs_[h][at] ^= 0x20;
  }

 private:
  // Gives eight characters, as in N0000001. Upload ids draw on the same counter, so handles may
  // skip numbers.
  std::string newHandle() { return gofmt::Sprintf("N%07d", ++next_); }
  std::string push(json n, bool ev) {
    std::lock_guard<std::mutex> l(mu_);
    const std::string h = n["h"];
    nodes_.push_back(n);
    // The event carries the whole record in an "f" array, the shape the tree reply also uses.
    if (ev) event({{"a", "t"}, {"t", {{"f", json::array({n})}}}});
    return h;
  }
  // The notification serves two kinds of waiter: /wait looks for a queued event, a split move for
  // an empty queue.
  void event(json e) {  // mu_ held
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  // Runs with mu_ held by the /cs route. The order of checks matters: forced answers come first,
  // then us0 and us, which need no session, and what follows the session check requires the
  // current ID. A negative number stands for a failure.
  json command(const json& cmd, const std::string& sid) {
    const std::string a = cmd.value("a", "");
    if (auto f = forced_.find(a); f != forced_.end() && !f->second.empty()) {
      const int code = f->second.front();
      f->second.pop_front();
      return code;
    }
    if (a == "us0") return version_ == 1 ? json{{"v", 1}} : json{{"v", 2}, {"s", c::B64Encode(salt_)}};
    if (a == "us") {
      if (cmd.value("user", "") != email_ || cmd.value("uh", "") != uh_) return -9;
      return {{"k", k_}, {"privk", privk_}, {"csid", csid_}, {"u", kUser}};
    }
    if (sid != sid_) return -15;
    // nodes_ already holds changes whose events still wait, so an event may repeat what the
    // fetched tree showed. Tests avoid this by adding nodes without an event before sign-in.
    if (a == "f") return {{"f", nodes_}, {"ok", json::array()}, {"sn", "SN0"}};
    if (a == "uq") return {{"mstrg", 1000000}, {"cstrg", 1234}};
    if (a == "p") {
      json made = json::array();
      for (const json& in : cmd["n"]) {
        json n = {{"p", cmd["t"]}, {"u", kUser}, {"t", in["t"]}, {"a", in["a"]}, {"ts", 1700000002},
                  {"k", std::string(kUser) + ":" + in["k"].get<std::string>()}};
        // This handle asks for a node without data, such as a folder. Any other one must be the
        // completion handle of a finished upload, which is used up here and gives the node its
        // size and contents.
        if (in["h"] == "xxxxxxxx") {
          n["h"] = newHandle();
        } else {
          auto up = done_.find(in["h"]);
          if (up == done_.end()) return -2;
          n["h"] = newHandle();
          n["s"] = up->second.size();
          blobs_[n["h"]] = up->second;
          done_.erase(up);
        }
        // Changes made through commands queue no event. A test that wants the service's echo of
        // them sends it with Deliver.
        nodes_.push_back(n);
        made.push_back(n);
      }
      return {{"f", made}};
    }
    // The pointer leads into nodes_ and holds only until a node is added or removed; "d" therefore
    // uses it just as a test for presence.
    auto find = [&](const json& h) -> json* {
      for (json& n : nodes_) {
        if (n["h"] == h) return &n;
      }
      return nullptr;
    };
    if (a == "d") {
      if (!find(cmd["n"])) return -9;
      // Removes this one record; nodes below it stay with a parent that is gone. The client has to
      // drop the subtree from its own tree.
      std::erase_if(nodes_, [&](const json& n) { return n["h"] == cmd["n"]; });
      return 0;
    }
    if (a == "m") {
      json* n = find(cmd["n"]);
      if (!n || !find(cmd["t"])) return -9;
      (*n)["p"] = cmd["t"];
      return 0;
    }
    if (a == "a") {
      json* n = find(cmd["n"]);
      if (!n) return -9;
      (*n)["a"] = cmd["attr"];
      return 0;
    }
    if (a == "l") return find(cmd["n"]) ? json("PUBLINK" + cmd["n"].get<std::string>()) : json(-9);
    if (a == "g") {
      json* n = find(cmd["n"]);
      if (!n) return -9;
      // The client appends the byte range to this address, which the dl route takes apart. The
      // size is that of the plain file too, as encryption keeps the length.
      return {{"g", URL() + "/dl/" + cmd["n"].get<std::string>()}, {"s", (*n)["s"]}};
    }
    if (a == "u") {
      const std::string id = gofmt::Sprintf("up%d", ++next_);
      // Registers the announced size with nothing received yet. The client appends each chunk's
      // offset to the address returned.
      uploads_[id] = {cmd["s"].get<int64_t>(), ""};
      return {{"p", URL() + "/ul/" + id}};
    }
    return -2;
  }

  void routes() {
    s_->AddRoute("cs", "POST", "/cs").Handle([this](standin::Call& call) {
      json body = json::parse(call.body, nullptr, false);
      // Parsing without exceptions turns bad input into a discarded value, which is not an array.
      // The error is then a bare number instead of an array with one answer per command.
      if (!body.is_array()) return call.reply.Text(200, "-2", "application/json");
      json out = json::array();
      {
        std::lock_guard<std::mutex> l(mu_);
        for (const json& cmd : body) out.push_back(command(cmd, call.Query("sid")));
      }
      call.reply.Text(200, out.dump(), "application/json");
    });
    s_->AddRoute("sc", "POST", "/sc").Handle([this](standin::Call& call) {
      std::lock_guard<std::mutex> l(mu_);
      if (call.Query("sid") != sid_) return call.reply.Text(200, "-15", "application/json");
      // With nothing queued the client gets an address to wait at, posts there and then asks here
      // again. An event queued between the two requests is not missed, as /wait checks the queue
      // before it sleeps.
      if (events_.empty()) return call.reply.Text(200, json{{"w", URL() + "/wait"}}.dump(), "application/json");
      json a = events_;
      // Handing over the queue empties it, so events reach one session only and those queued
      // together arrive as one delivery. The notification below lets a split move go on.
      events_.clear();
      cv_.notify_all();
      call.reply.Text(200, json{{"a", a}, {"sn", gofmt::Sprintf("SN%d", ++sn_)}}.dump(), "application/json");
    });
    s_->AddRoute("wait", "POST", "/wait").Handle([this](standin::Call& call) {
      std::unique_lock<std::mutex> l(mu_);
      // Gives up mu_ while waiting, so commands go on being answered. The reply is the same
      // whether an event came or the 200 ms ran out, since the client asks /sc in both cases.
      cv_.wait_for(l, std::chrono::milliseconds(200), [&] { return !events_.empty(); });
      call.reply.Text(200, "0");
    });
    s_->AddRoute("dl", "GET", "/dl/{h}/{range}").Handle([this](standin::Call& call) {
      std::lock_guard<std::mutex> l(mu_);
      const std::string r = call.Var("range");
      const size_t dash = r.find('-');
      // Both ends are included: 0-131071 is 131072 bytes. An empty or unknown file has no valid
      // range and gets a 416.
      const size_t a = std::stoull(r.substr(0, dash)), b = std::stoull(r.substr(dash + 1));
      const std::string& blob = blobs_[call.Var("h")];
      if (a > b || b >= blob.size()) return call.reply.Text(416, "");
      call.reply.Text(200, blob.substr(a, b - a + 1), "application/octet-stream");
    });
    s_->AddRoute("ul", "POST", "/ul/{id}/{off}").Handle([this](standin::Call& call) {
      std::lock_guard<std::mutex> l(mu_);
      auto it = uploads_.find(call.Var("id"));
      if (it == uploads_.end()) return call.reply.Text(200, "-9");
      auto& [size, data] = it->second;
      // Chunks must arrive in order without gaps: the offset has to equal the number of bytes
      // received so far, or the post is refused and nothing is added.
      if (std::stoll(call.Var("off")) != static_cast<int64_t>(data.size())) return call.reply.Text(200, "-2");
      data += call.body;
      // An empty answer means more is expected. Once the announced size is reached the reply is
      // the completion; with a size of 0 the first, empty post gets there.
      if (static_cast<int64_t>(data.size()) < size) return call.reply.Text(200, "");
      // 27 bytes make 36 base64 characters, so the handle cannot be taken for the eight x's of a
      // node without data. The client gets the raw bytes and sends them back encoded, hence the
      // encoded key in done_.
      const std::string raw = c::RandomBytes(27).value();
      done_[c::B64Encode(raw)] = data;
      uploads_.erase(it);
      call.reply.Text(200, raw, "application/octet-stream");
    });
  }

  std::unique_ptr<standin::Standin> s_;
  std::string email_, uh_, salt_, master_, k_, privk_, csid_, sid_raw_, sid_;
  int version_ = 2;
  // Taken by the routes and by the helpers that touch nodes or events; command() and event()
  // expect their caller to hold it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Kept in order of creation. Tests rely on that order for the first of two equal names and for a
  // long folder listing.
  std::vector<json> nodes_;
  std::vector<json> events_;
  int sn_ = 0, next_ = 0;
  std::map<std::string, std::deque<int>> forced_;
  // Encrypted contents by file handle.
  std::map<std::string, std::string> blobs_;
  // By upload id: the announced size and the ciphertext received so far.
  std::map<std::string, std::pair<int64_t, std::string>> uploads_;
  // Finished uploads by completion handle, until a "p" command turns them into nodes.
  std::map<std::string, std::string> done_;
};

class MegaSession : public ::testing::Test {
 protected:
  // Makes a session that is not signed in. Short pauses keep the retry tests fast, and the hooks
  // store their lines in the fixture, which outlives the sessions of a test. The initializers must
  // follow the order of the fields in Options.
  std::shared_ptr<Session> Open(Mini& m, int retries = 3) {
    return Session::New({.http = m.HTTP(),
                         .retries = retries,
                         .log = [this](std::string_view t) { Log(logs_, t); },
                         .debug = [this](std::string_view t) { Log(debugs_, t); },
                         .api = m.URL(),
                         .link = "https://links.example",
                         .backoff = std::chrono::milliseconds(1),
                         .max_backoff = std::chrono::milliseconds(5)});
  }
  // Signs in with capitals in the address although Mini compares it exactly with the lower-case
  // one, so success shows that the client lowers it. EXPECT is used because ASSERT cannot return
  // from a function with a result; a failed sign-in still hands back the session.
  std::shared_ptr<Session> LoggedIn(Mini& m, int retries = 3) {
    std::shared_ptr<Session> s = Open(m, retries);
    Error err = s->Login(Context(), "User@Example.com", "pass word \xc3\xbc");
    EXPECT_FALSE(err) << err.Message();
    return s;
  }
  void Log(std::vector<std::string>& to, std::string_view t) {
    // Hooks may be called from the event loop's thread while the test reads, hence the lock here
    // and the copies returned by Logs and Debugs.
    std::lock_guard<std::mutex> l(mu_);
    to.emplace_back(t);
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> l(mu_);
    return logs_;
  }
  std::vector<std::string> Debugs() {
    std::lock_guard<std::mutex> l(mu_);
    return debugs_;
  }
  static std::vector<std::string> Names(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const Node& n : nodes) out.push_back(n.name);
    return out;
  }

  std::mutex mu_;
  std::vector<std::string> logs_, debugs_;
};

// Repeats after 253 bytes, which shares no factor with block or chunk sizes, so swapped or shifted
// pieces show. With seed 0, byte 0 is 0 and byte 131072 is 52.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 253);
  return s;
}

// Copies each chunk before asking for the next, as the view ends with the next call. Finish is
// left to the caller, so a test can tell a failed read from a failed integrity check.
Result<std::string> ReadAllChunks(Download& d) {
  std::string out;
  for (int i = 0; i < d.Chunks(); ++i) {
    ZX_ASSIGN_OR_RETURN(std::string_view chunk, d.Chunk(Context(), i));
    out += chunk;
  }
  return out;
}

// The session's own layout decides the sizes, since Send refuses others. A failed chunk returns
// before Finish, so no node is made.
Result<Node> UploadAll(Session& s, const std::string& parent, const std::string& name, const std::string& data) {
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<Upload> u, s.NewUpload(Context(), parent, name, data.size()));
  int64_t off = 0;
  for (size_t i = 0; i < u->ChunkSizes().size(); ++i) {
    const int64_t n = u->ChunkSizes()[i];
    std::string chunk = data.substr(off, n);  // encrypted in place
    ZX_RETURN_IF_ERROR(u->Send(Context(), static_cast<int>(i), chunk));
    off += n;
  }
  return u->Finish(Context());
}

TEST_F(MegaSession, LoginInBothVersionsFetchesTheTree) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    Mini m(version);
    const std::string docs = m.Add("ROOT0000", "docs", 1, false);
    m.Add(docs, "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", 0, false, "hello");
    m.Add("ROOT0000", "docs", 1, false);  // a second folder of the same name
    // A node whose key is not for this account, and one whose attributes are under another key.
    const std::string stranger = m.AddRaw({{"h", "BADKEY00"}, {"p", "ROOT0000"}, {"t", 1}, {"a", "AAAA"},
                                           {"k", "OTHERUSR:" + c::B64Encode(std::string(16, 'x'))}});
    // Its key unwraps well, to 16 times y, but the attributes were sealed under another key. It
    // thus passes the step that stops the first record and fails at the next one.
    const std::string garbled = m.AddRaw(
        {{"h", "BADATTR0"}, {"p", "ROOT0000"}, {"t", 1},
         {"a", c::EncryptAttributes("{\"n\":\"wrong\"}", std::string(16, 'z')).value()},
         {"k", std::string(Mini::kUser) + ":" + c::B64Encode(c::EcbEncrypt(m.Master(), std::string(16, 'y')).value())}});
    std::shared_ptr<Session> s = LoggedIn(m);
    EXPECT_EQ(s->Root().handle, "ROOT0000");
    EXPECT_EQ(s->Root().kind, Kind::kRoot);
    EXPECT_EQ(s->Trash().kind, Kind::kTrash);
    EXPECT_EQ(Names(s->Children("ROOT0000")), (std::vector<std::string>{"docs", "docs"}));
    std::optional<Node> d = s->Child("ROOT0000", "docs");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->handle, docs);  // the first of the two
    std::vector<Node> in = s->Children(docs);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].name, "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt");
    EXPECT_EQ(in[0].kind, Kind::kFile);
    EXPECT_EQ(in[0].size, 5);
    EXPECT_EQ(in[0].time, 1700000001);
    // The two that do not decrypt are left out, each named in a notice.
    EXPECT_FALSE(s->Get(stranger));
    EXPECT_FALSE(s->Get(garbled));
    std::string all;
    for (const std::string& l : Logs()) all += l + "\n";
    EXPECT_THAT(all, HasSubstr("NOTICE: node BADKEY00: its key does not decrypt"));
    EXPECT_THAT(all, HasSubstr("NOTICE: node BADATTR0: its attributes do not decrypt"));
    EXPECT_THAT(all, Not(HasSubstr("wrong")));
  }
}

// Mini answers us0 for anyone, so the wrong password shows only at us, where the hash does not
// match. Root() must then return an empty node rather than fail.
TEST_F(MegaSession, WrongPasswordKeepsNothing) {
  Mini m(2);
  std::shared_ptr<Session> s = Open(m);
  Error err = s->Login(Context(), "user@example.com", "not the password");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "us: not found (-9)");
  EXPECT_EQ(ApiErrorCode(err), kErrNotFound);
  EXPECT_TRUE(s->Root().handle.empty());
  EXPECT_EQ(m.Kit().Count("cs"), 2);  // us0 and us, nothing after
  EXPECT_EQ(m.Kit().Count("sc"), 0);
}

TEST_F(MegaSession, TryAgainUpToTheRetryCount) {
  Mini m(2);
  std::shared_ptr<Session> s = LoggedIn(m, /*retries=*/3);
  // Three retries allow four tries. Three forced answers use up the first three and the fourth
  // succeeds; the four forced below exhaust them all and leave the queue empty for the next part.
  m.Force("uq", kErrTryAgain, 3);
  Result<Session::Quota> q = s->GetQuota(Context());
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->total, 1000000);
  EXPECT_EQ(q->used, 1234);
  m.Force("uq", kErrTryAgain, 4);
  q = s->GetQuota(Context());
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "uq: try again (-3) (gave up after 4 tries)");
  // Server errors are tried again too; other codes are not, and name the command.
  m.Kit().AddFault("cs", m.Kit().Count("cs") + 1, standin::Fault::Status(503), 2);
  // The next two requests get a 503, so the third try succeeds within the four allowed.
  EXPECT_TRUE(s->GetQuota(Context()).ok());
  m.Force("uq", -11, 1);
  const int before = m.Kit().Count("cs");
  q = s->GetQuota(Context());
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "uq: access denied (-11)");
  EXPECT_EQ(m.Kit().Count("cs"), before + 1);
  // An answer that is not JSON.
  m.Kit().AddFault("cs", m.Kit().Count("cs") + 1, standin::Fault::Status(200, "<html>"));
  EXPECT_EQ(s->GetQuota(Context()).error().Message(), "uq: the answer does not decode");
}

TEST_F(MegaSession, ProofOfWorkIsAnswered) {
  Mini m(2);
  // The service asks before the first command; the answer must carry the solved prefix.
  standin::Fault f = standin::Fault::Status(402);
  const std::string token = "BRIfLDlGU2BteoeUoa67yNXi7_wJFiMwPUpXZHF-i5ilsr_M2ebzAA0aJzRBTlto";
  f.header.Set("X-Hashcash", "1:200:1700000000:" + token);
  m.Kit().AddFault("cs", 1, f);
  std::shared_ptr<Session> s = LoggedIn(m);
  std::vector<standin::LogEntry> log = m.Kit().Log("cs");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].status, 402);
  // The command goes out again with the token and the prefix found. That prefix belongs to this
  // token and the challenge's other numbers, so a change to either needs a new expected value.
  EXPECT_EQ(log[1].headers["X-Hashcash"], "1:" + token + ":AAAACA");
  // One it cannot read is an error naming the command.
  Mini m2(2);
  f.header.Set("X-Hashcash", "9:zz");
  m2.Kit().AddFault("cs", 1, f);
  // The challenge comes with the first request, so sign-in fails at us0 and the password plays no
  // part.
  Error err = Open(m2)->Login(Context(), "user@example.com", "x");
  EXPECT_THAT(err.Message(), HasSubstr("us0: proof-of-work challenge \"9:zz\" is not of a known form"));
}

TEST_F(MegaSession, NoSecretInLogsOrDumps) {
  Mini m(2);
  std::shared_ptr<Session> s = LoggedIn(m);
  ASSERT_TRUE(s->CreateDir(Context(), "ROOT0000", "d").ok());
  std::vector<std::string> dbg = Debugs();
  ASSERT_FALSE(dbg.empty());
  // Proves that the hook did run for the sign-in; without it the checks for absent secrets could
  // pass on lines that say nothing.
  bool named = false;
  for (const std::string& l : dbg) {
    EXPECT_THAT(l, Not(HasSubstr(m.Sid())));
    EXPECT_THAT(l, Not(HasSubstr("pass word")));
    EXPECT_THAT(l, Not(HasSubstr("\"a\"")));  // no bodies
    named = named || l.find("command us:") != std::string::npos;
  }
  EXPECT_TRUE(named);
  // The session ID is masked wherever the transport shows a URL.
  const std::string masked = fshttp::MaskSecretQuery(m.URL() + "/cs?id=1&sid=" + m.Sid());
  EXPECT_THAT(masked, Not(HasSubstr(m.Sid())));
  // Here no parameter name precedes the ID, so it can be masked only by its value.
  EXPECT_EQ(fshttp::MaskSecretQuery("body " + m.Sid()), "body XXXX");
}

TEST_F(MegaSession, OperationsKeepTheTree) {
  Mini m(1);
  std::shared_ptr<Session> s = LoggedIn(m);
  Result<Node> a = s->CreateDir(Context(), "ROOT0000", "\xc3\xa4 a");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  Result<Node> b = s->CreateDir(Context(), a->handle, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(s->Child(a->handle, "b")->handle, b->handle);
  // The service keeps what the client wrote: decrypted with the account's keys it is the name.
  std::optional<json> rec = m.Record(b->handle);
  ASSERT_TRUE(rec);
  // Skips "USERHNDL:" and unwraps the rest with the master key. A rename seals new attributes
  // under the same node key, so k also opens the record further down.
  const std::string k = c::EcbDecrypt(m.Master(), *c::B64Decode((*rec)["k"].get<std::string>().substr(9))).value();
  EXPECT_EQ(c::DecryptAttributes((*rec)["a"].get<std::string>(), k), "{\"n\":\"b\"}");

  // An Error counts as true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(s->Rename(Context(), b->handle, "c \xe2\x82\xac"));
  EXPECT_EQ(s->Get(b->handle)->name, "c \xe2\x82\xac");
  EXPECT_EQ(c::DecryptAttributes((*m.Record(b->handle))["a"].get<std::string>(), k), "{\"n\":\"c \xe2\x82\xac\"}");
  ASSERT_FALSE(s->Move(Context(), b->handle, "ROOT0000"));
  EXPECT_TRUE(s->Children(a->handle).empty());
  EXPECT_EQ(s->Child("ROOT0000", "c \xe2\x82\xac")->handle, b->handle);

  EXPECT_EQ(s->Link(Context(), b->handle, false).value(), "https://links.example/folder/PUBLINK" + b->handle);
  // The key follows the # because browsers do not send that part of an address to the server.
  EXPECT_EQ(s->Link(Context(), b->handle, true).value(),
            "https://links.example/folder/PUBLINK" + b->handle + "#" + c::B64Encode(k));

  // Without destroy the node is moved to the trash and keeps its record; with it, as for a below,
  // the record goes.
  ASSERT_FALSE(s->Delete(Context(), b->handle, false));
  EXPECT_EQ((*m.Record(b->handle))["p"], "TRASH000");
  EXPECT_EQ(Names(s->Children("TRASH000")), (std::vector<std::string>{"c \xe2\x82\xac"}));
  ASSERT_FALSE(s->Delete(Context(), a->handle, true));
  EXPECT_FALSE(m.Record(a->handle));
  EXPECT_FALSE(s->Get(a->handle));
  // Unknown nodes are the service's "not found".
  EXPECT_EQ(ApiErrorCode(s->Delete(Context(), "NOSUCH00", true)), kErrNotFound);
  // A name that is not UTF-8 is refused before anything is sent.
  EXPECT_THAT(s->CreateDir(Context(), "ROOT0000", "bad \xff").error().Message(), HasSubstr("not valid UTF-8"));
}

TEST_F(MegaSession, EventsFromAnotherSessionReachTheTreeAndWaiters) {
  Mini m(2);
  const std::string keep = m.Add("ROOT0000", "keep", 1, false);
  const std::string gone = m.Add("ROOT0000", "gone", 0, false, "x");
  std::shared_ptr<Session> s = LoggedIn(m);
  ASSERT_TRUE(s->Get(gone));

  // Read before the change is made, so a delivery that arrives before WaitEvent starts still
  // counts.
  uint64_t since = s->Events();
  const std::string added = m.Add(keep, "new \xc3\xb1", 1);
  ASSERT_TRUE(s->WaitEvent(Context(), since, std::chrono::seconds(30)));
  // WaitEvent reports that some delivery came, not which one, so the tree itself is polled for the
  // node.
  ASSERT_TRUE(testutil::WaitFor([&] { return s->Child(keep, "new \xc3\xb1").has_value(); }));
  EXPECT_EQ(s->Child(keep, "new \xc3\xb1")->handle, added);

  since = s->Events();
  m.Remove(gone);
  ASSERT_TRUE(s->WaitEvent(Context(), since, std::chrono::seconds(30)));
  ASSERT_TRUE(testutil::WaitFor([&] { return !s->Get(gone).has_value(); }));

  // A folder moved by another session keeps its subtree.
  const std::string inner = m.Add(added, "inner", 1);
  ASSERT_TRUE(testutil::WaitFor([&] { return s->Get(inner).has_value(); }));
  // The event names the moved folder but not inner, so the client has to keep the subtree aside
  // between the removal and the addition.
  m.MoveByOther(added, "ROOT0000");
  ASSERT_TRUE(testutil::WaitFor([&] { return s->Child("ROOT0000", "new \xc3\xb1").has_value(); }));
  EXPECT_TRUE(s->Children(keep).empty());
  EXPECT_EQ(s->Child(added, "inner")->handle, inner);
  // Also when the removal and the addition come in two deliveries.
  m.MoveByOther(added, keep, /*split=*/true);
  ASSERT_TRUE(testutil::WaitFor([&] { return s->Child(keep, "new \xc3\xb1").has_value(); }));
  std::optional<Node> again = s->Child(added, "inner");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle, inner);

  // Nothing new: the waiter times out.
  EXPECT_FALSE(s->WaitEvent(Context(), s->Events(), std::chrono::milliseconds(50)));
}

// The service echoes a session's own changes on the event stream, later than the commands'
// answers: an echo of an older state never brings back a node the session destroyed, nor moves a
// node back to where it was.
TEST_F(MegaSession, LateEchoesOfOwnChangesDoNotUndoThem) {
  Mini m(1);
  std::shared_ptr<Session> s = LoggedIn(m);
  Result<Node> a = s->CreateDir(Context(), "ROOT0000", "a");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  Result<Node> b = s->CreateDir(Context(), a->handle, "b");
  ASSERT_TRUE(b.ok());
  // Taken now, while a is still in the root, and sent much later as the service's stale view of
  // it.
  const json a_then = *m.Record(a->handle);
  const json b_then = *m.Record(b->handle);
  Result<Node> c = s->CreateDir(Context(), "ROOT0000", "c");
  ASSERT_TRUE(c.ok());
  const json c_then = *m.Record(c->handle);
  Result<Node> d = s->CreateDir(Context(), "ROOT0000", "d");
  ASSERT_TRUE(d.ok());
  const json d_then = *m.Record(d->handle);
  ASSERT_FALSE(s->Delete(Context(), d->handle, false));
  Result<Node> e = s->CreateDir(Context(), "ROOT0000", "e");
  ASSERT_TRUE(e.ok());
  ASSERT_FALSE(s->Move(Context(), e->handle, "TRASH000"));
  const json e_moved = *m.Record(e->handle);  // the move's echo carries the name of then
  ASSERT_FALSE(s->Rename(Context(), e->handle, "e2"));
  ASSERT_FALSE(s->Move(Context(), c->handle, a->handle));
  // Takes b and c along, as both are below a by now. Mini still keeps their records, so their
  // absence afterwards is the client's doing.
  ASSERT_FALSE(s->Delete(Context(), a->handle, true));
  ASSERT_FALSE(s->Get(b->handle));

  // All four records show the nodes where they were made. a, b and c were destroyed and must stay
  // away, while d exists but must not leave the trash for the root again.
  m.Deliver({{"a", "t"}, {"t", {{"f", json::array({a_then, b_then, c_then, d_then})}}}});
  // Built by hand because MoveByOther would send the record as it is now, with the new name. The
  // echo has the old name, and e2 must survive it.
  m.Deliver({{"a", "d"}, {"n", e->handle}, {"m", 1}});
  m.Deliver({{"a", "t"}, {"t", {{"f", json::array({e_moved})}}}});
  // Another session's node after them: once it is seen, so were they.
  m.Add("ROOT0000", "marker", 1);
  ASSERT_TRUE(testutil::WaitFor([&] { return s->Child("ROOT0000", "marker").has_value(); }));
  EXPECT_FALSE(s->Get(a->handle));
  EXPECT_FALSE(s->Get(b->handle));
  EXPECT_FALSE(s->Child("ROOT0000", "a"));
  EXPECT_FALSE(s->Child("ROOT0000", "c"));  // c went with a
  ASSERT_TRUE(s->Get(d->handle));
  EXPECT_EQ(s->Get(d->handle)->parent, "TRASH000");
  ASSERT_TRUE(s->Get(e->handle));
  EXPECT_EQ(s->Get(e->handle)->name, "e2");
  EXPECT_EQ(s->Get(e->handle)->parent, "TRASH000");
}

TEST_F(MegaSession, TransfersRoundTripAndAreChecked) {
  Mini m(2);
  std::shared_ptr<Session> s = LoggedIn(m);
  // The sizes cover no data, one byte, exactly the first chunk, and two ends off a block boundary:
  // 300001 stops 168929 bytes into the second chunk, which is not a multiple of 16.
  for (size_t size : {size_t{0}, size_t{1}, size_t{131072}, size_t{300001}, size_t{3 * 1024 * 1024 + 7}}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size, static_cast<int>(size));
    Result<Node> up = UploadAll(*s, "ROOT0000", gofmt::Sprintf("f%d", size), data);
    ASSERT_TRUE(up.ok()) << up.error().Message();
    EXPECT_EQ(up->size, static_cast<int64_t>(size));
    // No event tells of the upload, so the node must have come into the tree from the command's
    // answer.
    EXPECT_EQ(s->Child("ROOT0000", gofmt::Sprintf("f%d", size))->handle, up->handle);
    Result<std::unique_ptr<Download>> d = s->NewDownload(Context(), up->handle);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(ReadAllChunks(**d).value(), data);
    EXPECT_FALSE((*d)->Finish(Context()));
  }
}

TEST_F(MegaSession, CorruptedChunkFailsFinish) {
  Mini m(2);
  std::shared_ptr<Session> s = LoggedIn(m);
  // Three chunks of 131072, 262144 and 6784 bytes; byte 200000 falls in the second.
  const std::string data = Pattern(400000, 9);
  Result<Node> up = UploadAll(*s, "ROOT0000", "f", data);
  ASSERT_TRUE(up.ok());
  m.Corrupt(up->handle, 200000);  // inside chunk 1
  Result<std::unique_ptr<Download>> d = s->NewDownload(Context(), up->handle);
  ASSERT_TRUE(d.ok());
  // A partial read is not checked.
  ASSERT_TRUE((*d)->Chunk(Context(), 0).ok());
  EXPECT_FALSE((*d)->Finish(Context()));
  // The download can be used after a Finish. Reading the damaged chunk succeeds, since the MAC is
  // compared only in Finish and only once each chunk was read.
  ASSERT_TRUE(ReadAllChunks(**d).ok());
  Error err = (*d)->Finish(Context());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("integrity check failed"));
  EXPECT_THAT(err.Message(), HasSubstr(up->handle));
}

TEST_F(MegaSession, ChunksTriedAgainArriveWhole) {
  // A chunk the service failed goes again as the bytes encrypted the first time (they are
  // encrypted in place, never twice), and a chunk whose answer was cut off is decrypted afresh:
  // the file reads back whole and its MAC holds.
  Mini m(2);
  std::shared_ptr<Session> s = LoggedIn(m);
  const std::string data = Pattern(1000000, 5);
  const int sent = m.Kit().Count("ul");
  // Counts from the posts made so far, so the second chunk of this upload fails once. 1000000
  // bytes make four chunks: 131072, 262144, 393216 and 213568.
  m.Kit().AddFault("ul", sent + 2, standin::Fault::Status(500));
  Result<Node> up = UploadAll(*s, "ROOT0000", "again", data);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(m.Kit().Count("ul") - sent, 4 + 1);  // four chunks, one twice
  Result<std::unique_ptr<Download>> d = s->NewDownload(Context(), up->handle);
  ASSERT_TRUE(d.ok());
  const int before = m.Kit().Count("dl");
  m.Kit().AddFault("dl", before + 3, standin::Fault::CutAfter(200000));  // inside chunk 2 (384 KiB)
  Result<std::string> got = ReadAllChunks(**d);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Compared with == so that a mismatch does not print two megabyte strings.
  EXPECT_TRUE(*got == data);
  EXPECT_FALSE((*d)->Finish(Context()));
  // One request more than there are chunks: the cut one was fetched again and the others once.
  EXPECT_EQ(m.Kit().Count("dl") - before, (*d)->Chunks() + 1);
}

TEST_F(MegaSession, UploadCutMidwayLeavesNoNode) {
  Mini m(2);
  std::shared_ptr<Session> s = LoggedIn(m);
  const size_t before = m.NodeCount();
  // 131072 and 262144 leave 206784 bytes for a third chunk, hence "1 of 3" in the message.
  const std::string data = Pattern(600000, 1);
  {
    // Given up after one chunk.
    std::unique_ptr<Upload> u = s->NewUpload(Context(), "ROOT0000", "cut", data.size()).value();
    std::string first = data.substr(0, 131072), short_one = data.substr(0, 10);
    ASSERT_FALSE(u->Send(Context(), 0, first));
    Result<Node> n = u->Finish(Context());
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().Message(), HasSubstr("1 of 3 chunks sent; no file was made"));
    // Out of order or of the wrong size.
    EXPECT_TRUE(u->Send(Context(), 2, short_one));
    // Chunk 1 is the one due, so the refusal here comes from the length, 10 instead of 262144.
    EXPECT_TRUE(u->Send(Context(), 1, short_one));
  }
  {
    // The service fails a chunk, every try.
    std::unique_ptr<Upload> u = s->NewUpload(Context(), "ROOT0000", "cut", data.size()).value();
    // The first chunk passes and the second fails. Ten faults outlast the four tries a session
    // with three retries makes.
    m.Kit().AddFault("ul", m.Kit().Count("ul") + 2, standin::Fault::Status(500), 10);
    std::string first = data.substr(0, 131072), second = data.substr(131072, 262144);
    ASSERT_FALSE(u->Send(Context(), 0, first));
    EXPECT_TRUE(u->Send(Context(), 1, second));
    EXPECT_FALSE(u->Finish(Context()).ok());
  }
  // Mini makes a node only when a completion handle is claimed, and neither upload got one.
  EXPECT_EQ(m.NodeCount(), before);
  EXPECT_FALSE(s->Child("ROOT0000", "cut"));
}

TEST_F(MegaSession, TenThousandNodesInOneFolder) {
  Mini m(2);
  const std::string big = m.Add("ROOT0000", "big", 1, false);
  // Even numbers become files and odd ones folders, so 09997 must be a folder.
  for (int i = 0; i < 10000; ++i) m.Add(big, gofmt::Sprintf("file %05d", i), i % 2, false, "");
  std::shared_ptr<Session> s = LoggedIn(m);
  std::vector<Node> kids = s->Children(big);
  ASSERT_EQ(kids.size(), 10000u);
  EXPECT_EQ(kids.front().name, "file 00000");
  EXPECT_EQ(kids.back().name, "file 09999");
  EXPECT_EQ(s->Child(big, "file 09997")->kind, Kind::kFolder);
  // The listing keeps the service's order, so entry 5000 is "file 05000". Taking it from the
  // middle checks that its neighbours stay listed.
  ASSERT_FALSE(s->Delete(Context(), kids[5000].handle, true));
  EXPECT_EQ(s->Children(big).size(), 9999u);
  EXPECT_FALSE(s->Child(big, "file 05000"));
}

}  // namespace
}  // namespace zorvex::backend::mega::api
