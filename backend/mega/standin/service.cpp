/*
 * Serves an encrypted cloud drive from memory over HTTP, with accounts, a node tree, chunked
 * uploads, ranged downloads and change events. Start creates one State, shared by the route
 * handlers and guarded by its mutex; /api/cs runs each JSON command of a batch through
 * State::Command. Tree changes by p, d, m and a go to Publish, which raises the account's sequence
 * number; /api/sc returns later events or a URL to wait at. An upload runs from the u command
 * through /ul to a completion token, which p turns into a node. Other Service methods let a test
 * create data, provoke refusals and read plain contents.
 */
#include "backend/mega/standin/service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "backend/mega/standin/crypto.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strings/strings.h"

namespace zorvex::megastandin {

using jsonw::Json;
namespace c = crypto;

namespace {

// The service's error codes.
constexpr int kEInternal = -1, kEArgs = -2, kEAgain = -3, kERange = -7, kEExpired = -8, kENoent = -9,
              kECircular = -10, kEAccess = -11, kEOverQuota = -17, kESid = -15;

// These numbers go out as "t" in Record and are compared with the client's "t" in Put, so they
// belong to the protocol and cannot be renumbered.
enum NodeType { kFile = 0, kFolder = 1, kRoot = 2, kInbox = 3, kTrash = 4 };

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The number as 8 big-endian bytes in base64, so the text has a fixed length of 11 characters: 1
// becomes "AAAAAAAAAAE".
std::string SeqText(uint64_t seq) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(seq >> (56 - 8 * i));
  return c::B64(b);
}

// Inverse of SeqText; anything that does not decode to exactly 8 bytes is refused. The cast to
// uint8_t keeps a byte such as 0xff from being sign-extended over the higher bits already read.
std::optional<uint64_t> ParseSeq(std::string_view s) {
  auto b = c::UnB64(s);
  if (!b || b->size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (char ch : *b) v = (v << 8) | uint8_t(ch);
  return v;
}

// Presence is tested before type, so a missing key gives false and the const lookup is not
// reached.
bool IsString(const Json& j, const char* k) { return j.contains(k) && j[k].is_string(); }

// Empty fields are kept: "1:a:" gives three parts, the last one empty, and an empty text gives one
// empty part. Callers can therefore rely on the count of separators.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t i = 0;;) {
    size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// A decimal number without sign, as the transfer URLs carry them.
std::optional<int64_t> ParseOffset(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits in int64_t, so the loop needs no overflow check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

// The tree is held twice, by parent here and by State::children, and both must change together. A
// top node has an empty parent, which is what ends the upward walk in Within.
struct Node {
  std::string handle, parent;
  std::string owner;  // the account's e-mail
  int type = kFile;
  std::string attr;  // base64 of the encrypted attributes; empty for top nodes
  std::string key;   // base64 of the node key encrypted with the master key; empty for top nodes
  int64_t size = 0;
  int64_t ts = 0;
  // Shared and const, so a download token or a reply being sent keeps its bytes when the node is
  // deleted or gets other content.
  std::shared_ptr<const std::string> content;  // encrypted bytes (files)
  std::string link;                           // public handle once asked for
};

// k, privk, salt and user_hash are raw bytes here and are put in base64 when sent, unlike Node's
// attr and key, which stay in the client's base64.
struct Account {
  std::string email, name, user_handle;
  int version = 2;
  std::string salt;        // version 2
  std::string user_hash;   // what "us" must carry
  std::string k;           // master key encrypted with the password key
  std::string privk;       // RSA private key encrypted with the master key
  c::RsaKey rsa;           // the public half is what the service uses; the rest is never read
  std::string root, inbox, trash;
  int64_t since = 0;
  // Kept in step by Insert and the d command, so quota checks need no walk over the nodes.
  int64_t used = 0;  // bytes of the account's files
  // Publish raises this before it stamps events, so an account's first event carries 2.
  uint64_t seq = 1;
  // Ordered by sequence number; events of one Publish call share a number. The oldest are dropped
  // once there are more than 100000.
  std::deque<std::pair<uint64_t, Json>> events;
  std::vector<Json> shares;  // {"h","k","ha"} entries of folders shared by the owner
  // Test side only: what the test knows (never used to answer a request).
  std::string test_master;
};

// The requests are counted only while a session life is set.
struct Session {
  std::string email;
  int requests = 0;
};

// One request may carry several layout chunks: pieces then gets one entry at the request's offset,
// while received gets one for each chunk covered.
struct UploadState {
  std::string email;
  int64_t size = 0;
  std::map<int64_t, std::string> pieces;  // the bytes received, by offset
  std::set<int64_t> received;             // offsets of layout chunks received
  int64_t bytes = 0;
  bool done = false;
};

// A finished upload waiting for a p command to name it; Put checks the e-mail and erases the entry
// when it makes the node.
struct Completed {
  std::string email;
  int64_t size = 0;
  std::shared_ptr<const std::string> content;
};

// seq is the number the client has already seen; the wait ends once the account's own number is
// above it.
struct WaitToken {
  std::string email;
  uint64_t seq = 0;
};

// The methods below take no lock themselves: their callers hold mu. Pointers and references into
// the maps outlive insertions, as std::map guarantees, but not the erasure of their own entry.
struct Service::State {
  ServiceOptions opt;
  std::string url;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  std::map<std::string, Account> accounts;  // by e-mail
  std::map<std::string, Session> sessions;  // by session id
  std::map<std::string, Node> nodes;        // by handle
  // Child handles by parent handle, in order of insertion. The top nodes of all accounts stand
  // together under the empty parent.
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, UploadState> uploads;  // by URL token
  std::map<std::string, Completed> completed;  // by completion handle
  std::map<std::string, std::shared_ptr<const std::string>> downloads;  // by URL token
  std::map<std::string, WaitToken> waits;
  // Tokens in order of issue, so that the sc route can drop the oldest when too many have piled
  // up.
  std::deque<std::string> wait_order;
  // Handler threads held by the wait route at this moment, up to max_waiting.
  int waiting = 0;
  int max_waiting = 8;
  // Counted before a command's arguments or session are checked, so refused commands are included.
  std::map<std::string, int> counts;
  std::map<std::string, std::chrono::nanoseconds> answer_time;  // by command name
  int cs_requests = 0;
  int try_agains = 0, expiries = 0;
  // pow_left is how many good proofs are still demanded; each accepted one lowers it, and at zero
  // requests pass without a proof.
  int pow_left = 0, pow_easiness = 255;
  std::set<std::string> pow_tokens;

  // Draws until the handle is neither a node nor a completed upload. Nothing is reserved: the
  // caller must use the handle under the same lock before another is drawn. Six bytes give 8
  // characters.
  std::string NewHandle(size_t bytes) {
    for (;;) {
      std::string h = c::B64(c::Random(bytes));
      if (!nodes.count(h) && !completed.count(h)) return h;
    }
  }

  // A node as clients see it. The key goes out as "user handle:encrypted key"; top nodes have
  // neither key nor attributes and send empty strings. The owner's account must exist, since at()
  // throws otherwise.
  Json Record(const Node& n) const {
    const Account& a = accounts.at(n.owner);
    Json j = {{"h", n.handle}, {"p", n.parent}, {"u", a.user_handle}, {"t", n.type}, {"ts", n.ts}};
    if (n.type == kFile || n.type == kFolder) {
      j["a"] = n.attr;
      j["k"] = a.user_handle + ":" + n.key;
    } else {
      j["a"] = "";
      j["k"] = "";
    }
    if (n.type == kFile) j["s"] = n.size;
    return j;
  }

  // Raises the number once for the whole list, so a reader gets all events of one change or none
  // of them. Call it after the change is made: it wakes the waiting handlers, whose clients then
  // ask for the events.
  void Publish(Account& a, std::vector<Json> evs) {
    a.seq++;
    for (auto& e : evs) a.events.emplace_back(a.seq, std::move(e));
    while (a.events.size() > 100000) a.events.pop_front();
    cv.notify_all();
  }

  // A node of another account gives nullptr just like an unknown handle, so the answer does not
  // reveal that it exists. A value that is not a string, such as the null of a missing argument,
  // does too.
  Node* Find(const std::string& email, const Json& h) {
    if (!h.is_string()) return nullptr;
    auto it = nodes.find(h.get<std::string>());
    if (it == nodes.end() || it->second.owner != email) return nullptr;
    return &it->second;
  }

  // Appends the node before its descendants, so listings built from it show a parent ahead of its
  // children.
  void Subtree(const std::string& h, std::vector<std::string>& out) const {
    out.push_back(h);
    auto it = children.find(h);
    if (it != children.end())
      for (const auto& ch : it->second) Subtree(ch, out);
  }

  // Takes the node out of its parent's child list and leaves its own entry alone. It reads the
  // current parent, so it must run before that field is changed.
  void Unlink(const std::string& h) {
    auto& sib = children[nodes[h].parent];
    sib.erase(std::remove(sib.begin(), sib.end(), h), sib.end());
  }

  int64_t Used(const std::string& email) const { return accounts.at(email).used; }

  // Climbs from h through the parents. A node counts as within itself, which lets the m command
  // refuse a folder as its own target with the same test.
  bool Within(const std::string& h, const std::string& top) const {
    for (std::string cur = h; !cur.empty();) {
      if (cur == top) return true;
      auto it = nodes.find(cur);
      if (it == nodes.end()) break;
      cur = it->second.parent;
    }
    return false;
  }

  // Does not check the parent or the handle; callers do. The account is looked up for files alone,
  // which is why AddAccount can insert top nodes before the account is stored.
  Node& Insert(Node n) {
    children[n.parent].push_back(n.handle);
    if (n.type == kFile) accounts.at(n.owner).used += n.size;
    std::string h = n.handle;
    return nodes[h] = std::move(n);
  }

  // s is null for a request without a session. The result is the command's own answer, a negative
  // number for a refusal, and takes the command's place in the batch's answer.
  Json Command(const std::string& sid, Session* s, const Json& cmd);
  Json Login(const Json& cmd);
  Json Put(Account& a, const Json& cmd);
};

// An unknown address and a wrong hash get the same code. No password key is needed here: the
// client opens k with it, privk with the master key, and then csid with the RSA key to learn its
// session ID.
Json Service::State::Login(const Json& cmd) {
  if (!IsString(cmd, "user") || !IsString(cmd, "uh")) return kEArgs;
  auto it = accounts.find(strings::ToLowerASCII(cmd["user"].get<std::string>()));
  if (it == accounts.end()) return kENoent;
  Account& a = it->second;
  auto uh = c::UnB64(cmd["uh"].get<std::string>());
  if (!uh || *uh != a.user_hash) return kENoent;
  // The session ID: 43 bytes whose first is not zero, so that the RSA plain text read back as a
  // number of its natural length starts with it; the rest of the modulus' length is random.
  std::string raw = c::Random(43);
  if (raw[0] == '\0') raw[0] = 1;
  // The message is one byte shorter than the modulus and so below it, as RsaEncryptRaw requires.
  // With 2048 bits that is 255 bytes, 43 for the ID and 212 random. The modulus needs at least 44
  // bytes, or the unsigned subtraction would wrap.
  std::string m = raw + c::Random(a.rsa.n.size() - 1 - raw.size());
  const std::string sid = c::B64(raw);
  sessions[sid] = Session{a.email, 0};
  return Json{{"k", c::B64(a.k)},
              {"privk", c::B64(a.privk)},
              {"csid", c::B64(c::Mpi(c::RsaEncryptRaw(a.rsa, m)))},
              {"u", a.user_handle},
              {"ach", 1}};
}

// Works in two passes: the first checks entries and collects them in made without touching the
// state, the second gives handles and inserts. The new records are both the answer and the one
// published event.
Json Service::State::Put(Account& a, const Json& cmd) {
  Node* parent = Find(a.email, cmd.value("t", Json()));
  if (parent == nullptr) return kENoent;
  if (parent->type == kFile) return kEAccess;
  if (!cmd.contains("n") || !cmd["n"].is_array() || cmd["n"].empty()) return kEArgs;
  // Check every new node before making any: the batch is made whole or not at all.
  struct New {
    Node node;
    std::string temp;  // the client's handle for it, which later entries may name as parent
    // The completion handle to consume in the second pass; empty for a folder.
    std::string upload;
  };
  std::vector<New> made;
  int64_t add = 0;
  for (const Json& e : cmd["n"]) {
    if (!e.is_object() || !IsString(e, "h") || !IsString(e, "a") || !IsString(e, "k") || !e.contains("t") ||
        !e["t"].is_number_integer())
      return kEArgs;
    const int t = e["t"].get<int>();
    if (t != kFile && t != kFolder) return kEArgs;
    auto attr = c::UnB64(e["a"].get<std::string>());
    auto key = c::UnB64(e["k"].get<std::string>());
    // The service cannot read attributes or keys, so it checks their lengths alone: whole AES
    // blocks here, 32 bytes for a file key and 16 for a folder key below.
    if (!attr || attr->empty() || attr->size() % 16 != 0) return kEArgs;
    if (!key || key->size() != (t == kFile ? 32u : 16u)) return kEArgs;
    New nn;
    nn.node.owner = a.email;
    nn.node.type = t;
    nn.node.attr = e["a"].get<std::string>();
    nn.node.key = e["k"].get<std::string>();
    nn.node.ts = Now();
    // The command's target is the parent unless the entry names one of its own in "p".
    nn.node.parent = parent->handle;
    if (IsString(e, "p")) {
      // A parent made earlier in this batch, named by the client's handle.
      auto f = std::find_if(made.begin(), made.end(), [&](const New& x) { return x.temp == e["p"]; });
      if (f == made.end() || f->node.type != kFolder) return kEArgs;
      // The real handle does not exist yet, so the parent's index stands in for it: a child of the
      // first entry gets "#0". '#' is not in the base64 alphabet, so this cannot be mistaken for a
      // handle.
      nn.node.parent = "#" + std::to_string(f - made.begin());
    }
    nn.temp = e["h"].get<std::string>();
    if (t == kFile) {
      // For a file, "h" is the completion handle from the upload route. Another account's upload
      // is answered as if it did not exist.
      auto up = completed.find(nn.temp);
      if (up == completed.end() || up->second.email != a.email) return kENoent;
      // An upload makes one node. The second pass erases it from completed, so a repeat within the
      // batch has to be caught here.
      for (const New& x : made)
        if (x.upload == nn.temp) return kEArgs;
      nn.upload = nn.temp;
      nn.node.size = up->second.size;
      nn.node.content = up->second.content;
      add += nn.node.size;
    }
    made.push_back(std::move(nn));
  }
  // The sum covers the whole batch, and filling the quota exactly is allowed. On refusal the
  // uploads are still in completed, so the client can send the command again.
  if (Used(a.email) + add > opt.quota) return kEOverQuota;
  Json f = Json::array();
  std::vector<std::string> handles;
  for (New& nn : made) {
    if (!nn.upload.empty()) completed.erase(nn.upload);
    nn.node.handle = NewHandle(6);
    // A parent stands earlier in the batch than its child, so its handle is already in the list:
    // "#0" becomes handles[0].
    if (nn.node.parent[0] == '#') nn.node.parent = handles[std::stoi(nn.node.parent.substr(1))];
    handles.push_back(nn.node.handle);
    f.push_back(Record(Insert(std::move(nn.node))));
  }
  Publish(a, {Json{{"a", "t"}, {"t", {{"f", f}}}, {"ou", a.user_handle}}});
  return Json{{"f", f}};
}

// The order of checks decides the code: us0 and us work without a session, an unknown name gives
// kEArgs even without one, and the rest need a session. Commands that do not act on a node come
// before the lookup of "n".
Json Service::State::Command(const std::string& sid, Session* s, const Json& cmd) {
  if (!cmd.is_object() || !IsString(cmd, "a")) return kEArgs;
  const std::string name = cmd["a"].get<std::string>();
  counts[name]++;
  if (name == "us0") {
    if (!IsString(cmd, "user")) return kEArgs;
    auto it = accounts.find(strings::ToLowerASCII(cmd["user"].get<std::string>()));
    if (it == accounts.end()) return kENoent;
    if (it->second.version == 1) return Json{{"v", 1}};
    // The client needs the salt to derive the hash it sends with us; a version 1 account has none.
    return Json{{"v", 2}, {"s", c::B64(it->second.salt)}};
  }
  if (name == "us") return Login(cmd);
  static const std::set<std::string> known = {"ug", "sml", "f", "p", "d", "m", "a", "l", "s2", "uq", "g", "u"};
  if (!known.count(name)) return kEArgs;
  if (s == nullptr) return kESid;
  Account& a = accounts.at(s->email);
  if (name == "ug") {
    return Json{{"u", a.user_handle}, {"email", a.email}, {"name", a.name}, {"since", a.since},
                {"pubk", c::B64(a.rsa.PubK())}, {"k", c::B64(a.k)}, {"c", 0}};
  }
  if (name == "sml") {
    // This destroys the object s points to. The cs route looks the session up again before each
    // later command of the batch.
    sessions.erase(sid);
    return 0;
  }
  if (name == "f") {
    Json f = Json::array();
    for (const std::string& top : {a.root, a.inbox, a.trash}) {
      std::vector<std::string> all;
      Subtree(top, all);
      for (const auto& h : all) f.push_back(Record(nodes.at(h)));
    }
    Json ok = Json::array();
    for (const auto& sh : a.shares) ok.push_back(sh);
    // The listing and "sn" are taken under one lock, so the events after that number are exactly
    // the changes this listing lacks.
    return Json{{"f", f}, {"ok", ok}, {"s", Json::array()}, {"u", Json::array()}, {"sn", SeqText(a.seq)}};
  }
  if (name == "p") return Put(a, cmd);
  if (name == "u") {
    if (!cmd.contains("s") || !cmd["s"].is_number_integer() || cmd["s"].get<int64_t>() < 0) return kEArgs;
    const int64_t size = cmd["s"].get<int64_t>();
    // Counts existing files and this upload, not other uploads in progress; Put therefore checks
    // the quota again when the node is made.
    if (Used(a.email) + size > opt.quota) return kEOverQuota;
    std::string token = c::B64(c::Random(18));
    UploadState& u = uploads[token];
    u.email = a.email;
    u.size = size;
    return Json{{"p", url + "/ul/" + token}};
  }
  if (name == "uq") {
    const int64_t used = Used(a.email);
    // The cast makes the shift 64 bits wide: 10 << 40 does not fit in an int.
    return Json{{"mstrg", opt.quota}, {"cstrg", used}, {"mxfer", int64_t(10) << 40}, {"caxfer", 0}, {"csxfer", 0},
                {"utype", 0}, {"srvratio", 0}, {"cstrgn", {{a.root, {used, 0, 0, 0, 0}}}}};
  }
  // A missing "n" becomes a null value, for which Find returns nullptr, so these commands answer
  // kENoent.
  Node* n = Find(a.email, cmd.value("n", Json()));
  if (name == "g") {
    if (n == nullptr) return kENoent;
    if (n->type != kFile) return kEAccess;
    Json r = {{"s", n->size}, {"at", n->attr}, {"msd", 1}, {"tl", 0}};
    if (cmd.value("g", Json()) == 1) {
      std::string token = c::B64(c::Random(18));
      // The token holds the bytes as they are now; deleting the node or corrupting it later does
      // not change what this URL sends.
      downloads[token] = n->content;
      r["g"] = url + "/dl/" + token;
    }
    return r;
  }
  if (n == nullptr) return kENoent;
  // The three top nodes cannot be deleted, moved, changed or linked.
  const bool top = n->type == kRoot || n->type == kInbox || n->type == kTrash;
  if (name == "d") {
    if (top) return kEAccess;
    std::vector<std::string> all;
    Subtree(n->handle, all);
    // Copied because n points into nodes and is gone after the loop below, while the event still
    // needs the handle. The subtree is likewise collected before child lists are erased.
    const std::string h = n->handle;
    Unlink(h);
    for (const auto& x : all) {
      if (nodes[x].type == kFile) a.used -= nodes[x].size;
      nodes.erase(x);
      children.erase(x);
    }
    // One event for the top of the deleted subtree; its descendants are not named.
    Publish(a, {Json{{"a", "d"}, {"n", h}}});
    return 0;
  }
  if (name == "m") {
    if (top) return kEAccess;
    Node* t = Find(a.email, cmd.value("t", Json()));
    if (t == nullptr) return kENoent;
    if (t->type == kFile) return kEAccess;
    // A folder moved below itself would form a loop cut off from the top nodes. If A holds B,
    // moving A into B climbs from B to A and is refused.
    if (Within(t->handle, n->handle)) return kECircular;
    // Already there: success without a new sequence number or an event.
    if (t->handle == n->parent) return 0;
    Unlink(n->handle);
    n->parent = t->handle;
    children[t->handle].push_back(n->handle);
    std::vector<std::string> all;
    Subtree(n->handle, all);
    Json f = Json::array();
    for (const auto& x : all) f.push_back(Record(nodes.at(x)));
    // The move is told as a removal followed by the whole subtree at its new place, under one
    // sequence number, so no reader sees the first without the second.
    Publish(a, {Json{{"a", "d"}, {"n", n->handle}, {"m", 1}}, Json{{"a", "t"}, {"t", {{"f", f}}}}});
    return 0;
  }
  if (name == "a") {
    if (top) return kEAccess;
    // The attributes may come as "at" or "attr"; with neither, the text is empty and the check
    // below refuses it.
    std::string at = IsString(cmd, "at") ? cmd["at"].get<std::string>() : cmd.value("attr", std::string());
    auto attr = c::UnB64(at);
    if (!attr || attr->empty() || attr->size() % 16 != 0) return kEArgs;
    // A new key is optional. It is checked before anything is stored, so a refused command leaves
    // the old key and attributes in place.
    if (IsString(cmd, "key")) {
      auto key = c::UnB64(cmd["key"].get<std::string>());
      if (!key || key->size() != (n->type == kFile ? 32u : 16u)) return kEArgs;
      n->key = cmd["key"].get<std::string>();
    }
    n->attr = at;
    Publish(a, {Json{{"a", "u"}, {"n", n->handle}, {"u", a.user_handle}, {"at", at}, {"ts", n->ts}}});
    return 0;
  }
  if (name == "l") {
    if (top) return kEAccess;
    if (cmd.value("d", Json()) == 1) {
      n->link.clear();
      return 0;
    }
    // Asking again returns the same link until it is removed with "d" set to 1; after that a new
    // one is drawn.
    if (n->link.empty()) n->link = NewHandle(6);
    return n->link;
  }
  if (name == "s2") {
    if (n->type == kFile) return kEAccess;
    if (IsString(cmd, "ok") && IsString(cmd, "ha")) {
      // Drops the folder's earlier entry first, so sharing it again replaces the keys and does not
      // list it twice.
      std::erase_if(a.shares, [&](const Json& x) { return x["h"] == n->handle; });
      a.shares.push_back(Json{{"h", n->handle}, {"k", cmd["ok"]}, {"ha", cmd["ha"]}});
    }
    return Json{{"r", {0}}, {"u", Json::array()}};
  }
  // Reached if a name is added to known without a branch of its own.
  return kEInternal;
}

// ---- Service ----

namespace {

// Hashes the 4-byte prefix followed by the token 262144 times, 12582916 bytes in all, and takes
// the first four hash bytes as a big-endian number that must not exceed the threshold.
bool ProofGood(std::string_view token, std::string_view prefix, int easiness) {
  if (token.size() != 48 || prefix.size() != 4) return false;
  std::string buf;
  buf.reserve(4 + 262144 * 48);
  buf.append(prefix);
  for (int i = 0; i < 262144; i++) buf.append(token);
  const std::string h = c::Sha256(buf);
  const uint32_t v = (uint32_t(uint8_t(h[0])) << 24) | (uint8_t(h[1]) << 16) | (uint8_t(h[2]) << 8) | uint8_t(h[3]);
  // The low six bits of the easiness give an odd factor, the high two a shift. 180 is 2·64 + 52,
  // so 105 << 17 = 13762560; 255 gives 127 << 24, which about half of all hashes meet. Values up
  // to 255 keep the result within 32 bits.
  const uint32_t threshold = ((uint32_t(easiness & 63) << 1) + 1) << ((easiness >> 6) * 7 + 3);
  return v <= threshold;
}

// Refusals go out with status 200 as well; the code is in the body.
void JSONText(standin::Reply& r, const Json& j) { r.JSON(200, j); }

}  // namespace

// The handlers capture the State by shared pointer, not the Service, so it lives as long as a
// route that uses it.
Result<std::unique_ptr<Service>> Service::Start(ServiceOptions options) {
  std::unique_ptr<Service> svc(new Service());
  auto st = std::make_shared<State>();
  st->opt = options;
  standin::Options ko;
  // At 16 MiB, one upload request can carry several layout chunks.
  ko.max_body_bytes = 16 << 20;
  ZX_ASSIGN_OR_RETURN(svc->kit_, standin::Standin::Start(ko));
  // Half of the handler threads at most may sit in waits, so that they do not starve other
  // requests, but at least one may.
  st->max_waiting = std::max(1, ko.max_handlers / 2);
  st->url = svc->kit_->URL();
  svc->state_ = st;
  standin::Standin& kit = *svc->kit_;

  // The checks run in a fixed order: proof of work, the forced "try again", the session, then the
  // body. A request stopped by one of them runs no command.
  kit.AddRoute("cs", "POST", "/api/cs").Handle([st](standin::Call& call) {
    // Proof of work first: the challenge stands before anything else is looked at.
    {
      std::unique_lock<std::mutex> l(st->mu);
      if (st->pow_left > 0) {
        bool good = false;
        const std::string answer = call.Header("X-Hashcash");
        std::vector<std::string> parts = Split(answer, ':');
        if (parts.size() == 3 && parts[0] == "1" && st->pow_tokens.count(parts[1])) {
          // A challenge is used up before its answer is checked, so the same answer sent twice at
          // once cannot count twice.
          st->pow_tokens.erase(parts[1]);
          const int e = st->pow_easiness;
          // The proof hashes about 12 MB, so the lock is let go meanwhile. The easiness was copied
          // first because RequireProofOfWork may change it.
          l.unlock();
          auto token = c::UnB64(parts[1]);
          auto prefix = c::UnB64(parts[2]);
          good = token && prefix && ProofGood(*token, *prefix, e);
          l.lock();
        }
        if (good) {
          st->pow_left--;
        } else {
          // A missing, malformed or wrong answer gets a fresh challenge. The client must send back
          // "1", this token and a prefix, joined by colons.
          std::string token = c::B64(c::Random(48));
          st->pow_tokens.insert(token);
          call.reply.status = 402;
          call.reply.header.Set("X-Hashcash", gofmt::Sprintf("1:%d:%d:%s", st->pow_easiness, Now(), token));
          return;
        }
      }
    }
    std::lock_guard<std::mutex> l(st->mu);
    st->cs_requests++;
    // With 3, requests 3, 6, 9 are refused. The answer is a bare number for the whole batch, and
    // since no command has run, the client can repeat it unchanged.
    if (st->opt.try_again_every > 0 && st->cs_requests % st->opt.try_again_every == 0) {
      st->try_agains++;
      return JSONText(call.reply, kEAgain);
    }
    const std::string sid = call.Query("sid");
    Session* s = nullptr;
    if (!sid.empty()) {
      auto it = st->sessions.find(sid);
      if (it == st->sessions.end()) return JSONText(call.reply, kESid);
      s = &it->second;
      // With a life of 2, the third request finds the count at 3, ends the session and is refused.
      // Requests answered with "try again" do not get here and are not counted.
      if (st->opt.session_life > 0 && ++s->requests > st->opt.session_life) {
        st->sessions.erase(it);
        st->expiries++;
        return JSONText(call.reply, kESid);
      }
    }
    Json body = call.BodyJSON();
    if (!body.is_array()) return JSONText(call.reply, kEArgs);
    const auto started = std::chrono::steady_clock::now();
    Json out = Json::array();
    for (const Json& cmd : body) {
      // A command may end the session (logout); later ones of the batch then have none.
      if (s != nullptr && !st->sessions.count(sid)) s = nullptr;
      // A refused command leaves its code in its place and the batch goes on, so answers line up
      // with commands.
      out.push_back(st->Command(sid, s, cmd));
    }
    JSONText(call.reply, out);
    // The time of the whole batch is added for each command in it: two commands in a 10 ms batch
    // get 10 ms each.
    const auto took = std::chrono::steady_clock::now() - started;
    for (const Json& cmd : body)
      if (IsString(cmd, "a")) st->answer_time[cmd["a"].get<std::string>()] += took;
  });

  kit.AddRoute("sc", "POST", "/api/sc").Handle([st](standin::Call& call) {
    std::lock_guard<std::mutex> l(st->mu);
    auto it = st->sessions.find(call.Query("sid"));
    if (it == st->sessions.end()) return JSONText(call.reply, kESid);
    Account& a = st->accounts.at(it->second.email);
    auto seq = ParseSeq(call.Query("sn"));
    // Refuses a number the account has not reached, or one so old that events after it were
    // dropped. If the oldest kept event is 5, then 4 is accepted, as 5 is the next one needed, and
    // 3 is not.
    if (!seq || *seq > a.seq || (!a.events.empty() && *seq + 1 < a.events.front().first)) {
      return JSONText(call.reply, kEArgs);
    }
    Json evs = Json::array();
    for (const auto& [n, e] : a.events)
      if (n > *seq) evs.push_back(e);
    if (!evs.empty()) return JSONText(call.reply, Json{{"a", evs}, {"sn", SeqText(a.seq)}});
    std::string token = c::B64(c::Random(18));
    // The token remembers the number, so a change made before the client opens the wait URL ends
    // that wait at once.
    st->waits[token] = WaitToken{a.email, *seq};
    st->wait_order.push_back(token);
    while (st->wait_order.size() > 10000) {
      st->waits.erase(st->wait_order.front());
      st->wait_order.pop_front();
    }
    JSONText(call.reply, Json{{"w", st->url + "/api/wsc/" + token}, {"sn", SeqText(*seq)}});
  });

  kit.AddRoute("wait", "*", "/api/wsc/{token}").Handle([st](standin::Call& call) {
    std::unique_lock<std::mutex> l(st->mu);
    auto it = st->waits.find(call.Var("token"));
    // Set first, so every way out sends "0"; the client learns what changed, if anything, by
    // asking sc again.
    call.reply.Text(200, "0");
    if (it == st->waits.end()) return;
    // A copy, because waiting releases the lock and the sc route may then drop the entry.
    const WaitToken w = it->second;
    // A bounded number of waits hold a handler thread, each for a bounded time; the others are
    // answered at once and poll again.
    if (st->waiting >= st->max_waiting) return;
    st->waiting++;
    const auto deadline = std::chrono::steady_clock::now() + st->opt.wait_bound;
    while (!st->closing && std::chrono::steady_clock::now() < deadline && !call.req->context().Cancelled()) {
      auto a = st->accounts.find(w.email);
      if (a == st->accounts.end() || a->second.seq > w.seq) break;
      // Releases mu while it sleeps, so that others can publish. The 100 ms limit makes the loop
      // look again at the deadline and at a cancelled request, even when nobody signals.
      st->cv.wait_for(l, std::chrono::milliseconds(100));
    }
    st->waiting--;
  });

  // The range is the last part of the path, as "start-end" with both ends included. The lock
  // covers just the token lookup; the shared pointer keeps the bytes alive after it.
  auto download = [st](standin::Call& call) {
    std::shared_ptr<const std::string> blob;
    {
      std::lock_guard<std::mutex> l(st->mu);
      auto it = st->downloads.find(call.Var("token"));
      if (it == st->downloads.end()) return call.reply.Text(404, "");
      blob = it->second;
    }
    const int64_t size = static_cast<int64_t>(blob->size());
    // Without a range the whole file; an empty one has nothing to send.
    std::string range = call.Var("*");
    if (range.empty()) {
      if (size == 0) return call.reply.Text(200, "", "application/octet-stream");
      range = "0-" + std::to_string(size - 1);
    }
    const size_t dash = range.find('-');
    // -1 marks a missing or malformed number, which the range check below turns into 416.
    int64_t start = -1, end = -1;
    if (dash != std::string::npos) {
      start = ParseOffset(std::string_view(range).substr(0, dash)).value_or(-1);
      // An open end such as "100-" runs to the last byte.
      end = dash + 1 == range.size() ? size - 1 : ParseOffset(std::string_view(range).substr(dash + 1)).value_or(-1);
    }
    if (start < 0 || end < start || start >= size) return call.reply.Text(416, "");
    // An end past the file is cut: 900-2000 of 1000 bytes sends 900 to 999, a length of 100.
    end = std::min(end, size - 1);
    call.reply.status = 200;
    call.reply.header.Set("Content-Type", "application/octet-stream");
    call.reply.blob = blob;
    call.reply.offset = start;
    call.reply.length = end - start + 1;
  };
  kit.AddRoute("download", "GET", "/dl/{token}/*").Handle(download);

  // Takes encrypted pieces in any order and answers an empty body until the last one arrives, then
  // the completion token.
  kit.AddRoute("upload", "POST", "/ul/{token}/{offset}").Handle([st](standin::Call& call) {
    std::lock_guard<std::mutex> l(st->mu);
    // A refusal is a negative number as text under status 200, so the client has to look at the
    // body.
    auto refuse = [&](int code) { call.reply.Text(200, std::to_string(code)); };
    auto it = st->uploads.find(call.Var("token"));
    if (it == st->uploads.end()) return refuse(kEExpired);
    UploadState& u = it->second;
    auto off = ParseOffset(call.Var("offset"));
    if (!off || u.done) return refuse(kERange);
    // The chunk must start and end on boundaries of the layout and cover only chunks not yet
    // received; an empty file takes one empty chunk at 0.
    const int64_t len = static_cast<int64_t>(call.body.size());
    std::vector<int64_t> covered;
    if (u.size == 0) {
      if (*off != 0 || len != 0) return refuse(kERange);
    } else {
      bool started = false;
      int64_t at = *off;
      // Walks the layout from the chunk at the offset until the body's end is reached. A 384 KiB
      // file has chunks of 128 and 256 KiB: a full body at 0 covers both, while 200 KiB at 0 steps
      // to 128, then 384, misses its end and is refused.
      for (auto [o, n] : c::ChunkLayout(u.size)) {
        if (o == *off) started = true;
        if (!started || at == *off + len) continue;
        if (o != at) break;
        covered.push_back(o);
        at = o + n;
      }
      if (!started || len == 0 || at != *off + len) return refuse(kERange);
      // All chunks are checked before any is stored, so a piece that overlaps earlier data changes
      // nothing.
      for (int64_t o : covered)
        if (u.received.count(o)) return refuse(kERange);
      u.pieces[*off] = std::move(call.body);
      for (int64_t o : covered) u.received.insert(o);
      u.bytes += len;
    }
    // An upload of size zero passes here with its first request, as 0 is not below 0.
    if (u.bytes < u.size) return call.reply.Text(200, "");
    // The completion token goes out as its 27 raw bytes; the client names it in base64.
    u.done = true;
    std::string raw;
    do raw = c::Random(27);
    while (st->completed.count(c::B64(raw)));
    // The map is ordered by offset, so joining the pieces in turn gives the file however they
    // arrived.
    auto data = std::make_shared<std::string>();
    data->reserve(u.size);
    // Pieces are let go as they are joined: the file is held about once, not twice.
    for (auto p = u.pieces.begin(); p != u.pieces.end(); p = u.pieces.erase(p)) data->append(p->second);
    st->completed[c::B64(raw)] = Completed{u.email, u.size, std::move(data)};
    // From here u refers to nothing. A later request to this URL gets kEExpired.
    st->uploads.erase(it);
    call.reply.Text(200, raw, "application/octet-stream");
  });
  return svc;
}

// Waiting handlers are told to stop before the server is taken down. The lock ends with the inner
// block because those handlers need it to leave. The state is null when Start failed before
// setting it.
Service::~Service() {
  if (state_) {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->closing = true;
    state_->cv.notify_all();
  }
  kit_.reset();
}

std::string Service::APIURL() const { return kit_->URL() + "/api/"; }

// Empty when the test certificates could not be had.
std::string Service::CAFile() const {
  auto t = standin::TestCerts();
  return t.ok() ? t->ca_file : std::string();
}

// Making the RSA key is slow and runs without the lock. The account is therefore looked up twice:
// early to save the work, and again under the lock that stores it.
Error Service::AddAccount(const std::string& email_in, const std::string& password, int version) {
  if (version != 1 && version != 2) return Errorf("megastandin: no account version %d", version);
  const std::string email = strings::ToLowerASCII(email_in);
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->accounts.count(email)) return Errorf("megastandin: account %q exists", email);
  }
  // What the client does at sign-up: a master key, an RSA key, both stored encrypted.
  Account a;
  a.email = email;
  a.name = email.substr(0, email.find('@'));
  a.version = version;
  a.since = Now();
  std::string pkey;
  if (version == 1) {
    pkey = c::PasswordKeyV1(password);
    a.user_hash = c::UserHashV1(pkey, email);
  } else {
    a.salt = c::Random(32);
    std::string d = c::DeriveV2(password, a.salt);
    // The 32 derived bytes split in half: the password key stays out of the account, and the hash
    // is what us compares.
    pkey = d.substr(0, 16);
    a.user_hash = d.substr(16, 16);
  }
  a.test_master = c::Random(16);
  a.k = c::EcbEncrypt(pkey, a.test_master);
  auto rsa = c::NewRsaKey(state_->opt.rsa_bits);
  if (!rsa) return Errorf("megastandin: making an RSA key failed");
  a.rsa = *rsa;
  std::string privk = rsa->PrivK();
  // Fills up to a whole AES block: a remainder of 10 adds 6 bytes, a remainder of 0 adds none
  // thanks to the outer modulo. The MPIs carry their own lengths, so the random tail can be told
  // apart.
  privk += c::Random((16 - privk.size() % 16) % 16);
  a.privk = c::EcbEncrypt(a.test_master, privk);
  std::lock_guard<std::mutex> l(state_->mu);
  State& st = *state_;
  if (st.accounts.count(email)) return Errorf("megastandin: account %q exists", email);
  a.user_handle = c::B64(c::Random(8));
  // The pointers pick the account field that receives each new handle. This must precede the move
  // of the account into the map.
  for (auto [type, field] : {std::pair{kRoot, &a.root}, {kInbox, &a.inbox}, {kTrash, &a.trash}}) {
    Node n;
    n.handle = st.NewHandle(6);
    n.owner = email;
    n.type = type;
    n.ts = a.since;
    *field = n.handle;
    st.Insert(std::move(n));
  }
  st.accounts[email] = std::move(a);
  return Error();
}

// Zero turns this off. The count restarts, so the first refusal is the n-th request after this
// call.
void Service::SetTryAgainEvery(int n) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->opt.try_again_every = n;
  state_->cs_requests = 0;
}

// Zero removes the limit. Sessions already open keep the count they have.
void Service::SetSessionLife(int n) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->opt.session_life = n;
}

// Challenges already given out remain usable and are judged by the new easiness. The clamp keeps
// the shift in ProofGood within its range.
void Service::RequireProofOfWork(int n, int easiness) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->pow_left = n;
  state_->pow_easiness = std::clamp(easiness, 0, 255);
}

// Commands of a batch refused as a whole are not included, since they were not run.
int Service::CommandCount(const std::string& name) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->counts.find(name);
  return it == state_->counts.end() ? 0 : it->second;
}

std::chrono::nanoseconds Service::AnswerTime(const std::string& name) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->answer_time.find(name);
  return it == state_->answer_time.end() ? std::chrono::nanoseconds(0) : it->second;
}

int Service::TryAgainsGiven() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->try_agains;
}

// Sessions ended by the request limit; those closed with sml are not counted.
int Service::ExpiriesGiven() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->expiries;
}

// Opens a session without a login. The ID does not pass through RSA, so its first byte may be
// zero, unlike in Login.
Result<std::string> Service::NewSession(const std::string& email) {
  std::lock_guard<std::mutex> l(state_->mu);
  if (!state_->accounts.count(strings::ToLowerASCII(email))) return Errorf("megastandin: no account %q", email);
  std::string raw = c::Random(43);
  std::string sid = c::B64(raw);
  state_->sessions[sid] = Session{strings::ToLowerASCII(email), 0};
  return sid;
}

// Empty for an unknown account.
std::string Service::RootHandle(const std::string& email) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->accounts.find(strings::ToLowerASCII(email));
  return it == state_->accounts.end() ? std::string() : it->second.root;
}

std::string Service::TrashHandle(const std::string& email) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->accounts.find(strings::ToLowerASCII(email));
  return it == state_->accounts.end() ? std::string() : it->second.trash;
}

// Does a client's encryption and the service's insertion in one step, under the account's master
// key, and publishes the node so that waiting clients see it. The content is plain text, and the
// quota is not checked.
Result<std::string> Service::MakeNode(const std::string& email_in, const std::string& parent, const std::string& name,
                                      bool folder, const std::string& content) {
  const std::string email = strings::ToLowerASCII(email_in);
  std::lock_guard<std::mutex> l(state_->mu);
  State& st = *state_;
  auto ai = st.accounts.find(email);
  if (ai == st.accounts.end()) return Errorf("megastandin: no account %q", email);
  Account& a = ai->second;
  auto pi = st.nodes.find(parent);
  if (pi == st.nodes.end() || pi->second.owner != email || pi->second.type == kFile)
    return Errorf("megastandin: no folder %q", parent);
  Node n;
  n.owner = email;
  n.parent = parent;
  n.ts = Now();
  // If the name cannot be written as JSON, the node gets an empty object and Decrypt reports it as
  // not decrypted.
  const std::string attrs = jsonw::Marshal(Json{{"n", name}}).value_or("{}");
  if (folder) {
    n.type = kFolder;
    const std::string key = c::Random(16);
    n.key = c::B64(c::EcbEncrypt(a.test_master, key));
    n.attr = c::B64(c::EncryptAttributes(key, attrs));
  } else {
    n.type = kFile;
    // k[0..15] is the AES key XOR k[16..31]; k[16..23] the nonce, k[24..31] the meta-MAC, which
    // depends only on the AES key and the nonce, so it is computed with the MAC half still zero.
    const std::string aes = c::Random(16);
    std::string k(32, '\0');
    const std::string nonce = c::Random(8);
    std::copy(nonce.begin(), nonce.end(), k.begin() + 16);
    for (int i = 0; i < 16; i++) k[i] = static_cast<char>(aes[i] ^ k[16 + i]);
    const std::string meta = c::MetaMac(k, content);
    std::copy(meta.begin(), meta.end(), k.begin() + 24);
    // Repeated because bytes 24 to 31 now hold the MAC: k[8..15] must change with them, or the two
    // halves would no longer XOR to the AES key.
    for (int i = 0; i < 16; i++) k[i] = static_cast<char>(aes[i] ^ k[16 + i]);
    n.key = c::B64(c::EcbEncrypt(a.test_master, k));
    n.attr = c::B64(c::EncryptAttributes(aes, attrs));
    n.size = static_cast<int64_t>(content.size());
    n.content = std::make_shared<const std::string>(c::CryptFile(k, content));
  }
  n.handle = st.NewHandle(6);
  const std::string h = n.handle;
  // Record reads the stored node, since n has been moved from.
  Json rec = st.Record(st.Insert(std::move(n)));
  st.Publish(a, {Json{{"a", "t"}, {"t", {{"f", Json::array({rec})}}}, {"ou", a.user_handle}}});
  return h;
}

namespace {

// Stops at the first step that fails and returns what is known without the key; decrypted becomes
// true only when a name was read.
PlainNode Decrypt(const Node& n, const std::string& master) {
  PlainNode p;
  p.handle = n.handle;
  p.parent = n.parent;
  p.type = n.type;
  p.size = n.size;
  p.ts = n.ts;
  if (n.type != kFile && n.type != kFolder) return p;
  auto ek = c::UnB64(n.key);
  auto ea = c::UnB64(n.attr);
  if (!ek || !ea || ek->size() % 16 != 0) return p;
  const std::string key = c::EcbDecrypt(master, *ek);
  // A 32-byte file key is first folded to its AES key; a folder's 16 bytes are the key itself.
  auto json = c::DecryptAttributes(n.type == kFile ? c::FileAesKey(key) : key, *ea);
  if (!json) return p;
  // Parsing without exceptions: bad JSON gives a value that is not an object, which the next check
  // catches.
  Json j = Json::parse(*json, nullptr, false);
  if (!j.is_object() || !j.contains("n") || !j["n"].is_string()) return p;
  p.attributes = *json;
  p.name = j["n"].get<std::string>();
  p.decrypted = true;
  return p;
}

}  // namespace

// Lists the root, inbox and trash trees in that order, each parent before its children.
Result<std::vector<PlainNode>> Service::Nodes(const std::string& email_in) const {
  const std::string email = strings::ToLowerASCII(email_in);
  std::lock_guard<std::mutex> l(state_->mu);
  auto ai = state_->accounts.find(email);
  if (ai == state_->accounts.end()) return Errorf("megastandin: no account %q", email);
  std::vector<PlainNode> out;
  for (const std::string& top : {ai->second.root, ai->second.inbox, ai->second.trash}) {
    std::vector<std::string> all;
    state_->Subtree(top, all);
    for (const auto& h : all) out.push_back(Decrypt(state_->nodes.at(h), ai->second.test_master));
  }
  return out;
}

// Names need not be unique: the first match wins, so a file under the root is found before one of
// the same name in the trash.
Result<PlainNode> Service::FindNode(const std::string& email, const std::string& name) const {
  ZX_ASSIGN_OR_RETURN(std::vector<PlainNode> all, Nodes(email));
  for (auto& n : all)
    if (n.decrypted && n.name == name) return n;
  return Errorf("megastandin: no node named %q", name);
}

// Takes the key and a share of the content under the lock, then decrypts and checks without it.
Result<std::string> Service::FileContent(const std::string& email_in, const std::string& handle) const {
  const std::string email = strings::ToLowerASCII(email_in);
  std::string key;
  std::shared_ptr<const std::string> content;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    auto ai = state_->accounts.find(email);
    auto ni = state_->nodes.find(handle);
    if (ai == state_->accounts.end() || ni == state_->nodes.end() || ni->second.owner != email ||
        ni->second.type != kFile)
      return Errorf("megastandin: no file %q", handle);
    auto ek = c::UnB64(ni->second.key);
    if (!ek || ek->size() != 32) return Errorf("megastandin: file %q: bad key", handle);
    key = c::EcbDecrypt(ai->second.test_master, *ek);
    content = ni->second.content;
  }
  std::string plain = c::CryptFile(key, *content);
  // The MAC is computed anew from the decrypted bytes and compared with bytes 24 to 31 of the key,
  // so a corrupted byte or a wrong MAC from the client is noticed here.
  if (c::MetaMac(key, plain) != key.substr(24, 8))
    return Errorf("megastandin: file %q: integrity check failed", handle);
  return plain;
}

Error Service::CorruptByte(const std::string& handle, int64_t offset) {
  std::lock_guard<std::mutex> l(state_->mu);
  auto ni = state_->nodes.find(handle);
  if (ni == state_->nodes.end() || ni->second.type != kFile || offset < 0 ||
      offset >= static_cast<int64_t>(ni->second.content->size()))
    return Errorf("megastandin: no byte %d of %q", offset, handle);
  // Works on a copy because the bytes are shared: download tokens given out earlier still send the
  // old content. XOR with a nonzero value is sure to change the byte, and a second call at the
  // same offset restores it.
  auto copy = std::make_shared<std::string>(*ni->second.content);
  (*copy)[offset] = static_cast<char>((*copy)[offset] ^ 0x5a);
  ni->second.content = std::move(copy);
  return Error();
}

}  // namespace zorvex::megastandin
