/*
 * Plays a Mega service together with the client sessions that use it. A FakeClient holds a
 * Session, which its downloads and uploads share. Counted operations go through Session::Request:
 * State::Try decides whether a try fails, and once one passes a callback works on the store
 * through the logged-in Account. Login has to succeed first, because node lookups start from that
 * account. State::mu guards the account map, counters, faults and logs, while each transfer and
 * each account's event counter has a mutex of its own. FakeMega's file and folder methods work on
 * the store directly, so they count no request.
 */
#include "backend/mega/standin/standin.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

#include "lib/gofmt/gofmt.h"

namespace zorvex::megastandin {

namespace mega = backend::mega;

// One static value, since Session::Request compares errors with it to decide whether to try again.
Error ErrTryAgain() {
  static const Error e = errors::New("Try again");
  return e;
}
Error ErrAccess() {
  static const Error e = errors::New("Access violation");
  return e;
}
Error ErrArgs() {
  static const Error e = errors::New("Invalid argument");
  return e;
}

// Uploads, downloads and macOfContent all cut by this layout, so their chunk checksums line up.
// For 300000 bytes it gives 131072 and then the remaining 168928; for size 0 it gives no chunks.
std::vector<int64_t> ChunkLayout(int64_t size) {
  constexpr int64_t kStep = 128 << 10;
  std::vector<int64_t> out;
  int64_t at = 0;
  // k is the chunk's size in steps of 128 KiB and stops growing at 8, which is 1 MiB.
  for (int64_t k = 1; at < size; k = std::min<int64_t>(k + 1, 8)) {
    const int64_t n = std::min(k * kStep, size - at);
    out.push_back(n);
    at += n;
  }
  return out;
}

namespace {

constexpr const char* kKind = "kind";
constexpr const char* kKey = "key";
constexpr const char* kMac = "mac";

// std::hash promises equal results only within one run of a program, so these sums must not be
// kept or compared across runs.
uint64_t chunkSum(std::string_view data) { return std::hash<std::string_view>{}(data); }

// The integrity code of a file: a checksum over the checksums of its chunks in order.
std::string macOf(const std::vector<uint64_t>& sums) {
  std::string all;
  for (uint64_t s : sums) all.append(reinterpret_cast<const char*>(&s), sizeof s);
  return gofmt::Sprintf("%016x", chunkSum(all));
}
// Must cut the content just as FakeDownload does: its Finish rebuilds this code from the sums of
// the chunks that were read.
std::string macOfContent(const std::string& content) {
  std::vector<uint64_t> sums;
  int64_t at = 0;
  for (int64_t n : ChunkLayout(static_cast<int64_t>(content.size()))) {
    sums.push_back(chunkSum(std::string_view(content).substr(at, n)));
    at += n;
  }
  return macOf(sums);
}

// Sessions on different threads share the one generator, so the lock covers both draws. The result
// is 32 hex digits.
std::string randomKey() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  return gofmt::Sprintf("%016x%016x", rng(), rng());
}

Time wholeSecondsNow() { return Time::Unix(Time::Now().UnixSec(), 0).UTC(); }

// The "kind" field wins when present; an item without one is judged by its folder flag. Any
// unknown kind counts as a file.
mega::NodeKind kindOf(const standin::Item& it) {
  auto k = it.extra.find(kKind);
  const std::string kind = k == it.extra.end() ? (it.folder ? "folder" : "file") : k->second;
  if (kind == "root") return mega::NodeKind::kRoot;
  if (kind == "inbox") return mega::NodeKind::kInbox;
  if (kind == "trash") return mega::NodeKind::kTrash;
  if (kind == "folder") return mega::NodeKind::kFolder;
  return mega::NodeKind::kFile;
}

mega::Node nodeOf(const standin::Item& it) {
  return mega::Node{.handle = it.id,
                    .name = it.name,
                    .kind = kindOf(it),
                    .size = it.folder ? 0 : it.size,
                    .time = Time::Unix(it.modified.UnixSec(), 0)};
}

// Narrows the store's errors to those of the service: not found stays not found, and any other
// failure becomes "Invalid argument".
Error storeError(const Error& err) {
  if (err == standin::ErrNotFound()) return mega::ErrNotFound();
  return ErrArgs();
}

}  // namespace

// One account: a folder of the service's store (named by the user) holding its three top nodes.
// Handles are the store's IDs, so they are unique across the service, and a session sees only its
// own account's nodes.
struct Account {
  explicit Account(standin::Store& s) : store(s) {}
  std::string password;
  int64_t quota = 0;
  // Shared by every account of the service, so an ID taken from it may belong to another account
  // until Owns has been asked.
  standin::Store& store;
  std::string top, root, inbox, trash;
  // The event stream: a counter of changes, with its waiters.
  std::mutex event_mu;
  std::condition_variable_any event_cv;
  uint64_t events = 0;

  // Call after the change is in the store, so that a woken waiter finds it there. The counter is
  // raised under event_mu, the mutex Waiter tests it under, so a wakeup can't fall between a
  // waiter's test and its sleep.
  void Event() {
    {
      std::lock_guard<std::mutex> l(event_mu);
      ++events;
    }
    event_cv.notify_all();
  }
  bool IsTop(const std::string& id) const { return id == root || id == inbox || id == trash; }
  // Whether the item lies in this account.
  bool Owns(const standin::Item& it) const {
    for (std::string p = it.parent; !p.empty();) {
      if (p == top) return true;
      Result<standin::Item> up = store.Get(p);
      if (!up.ok()) return false;
      p = up->parent;
    }
    return false;
  }
  // The bytes of the account's files, the trash's included.
  int64_t Used(const std::string& id) const {
    int64_t n = 0;
    for (const standin::Item& c : store.Children(id).value_or(std::vector<standin::Item>{})) {
      n += c.folder ? Used(c.id) : c.size;
    }
    return n;
  }
};

struct FakeMega::State {
  // Declared before accounts, so it is destroyed after the Account objects that refer to it.
  standin::Store store;
  mutable std::mutex mu;
  std::map<std::string, std::unique_ptr<Account>> accounts;
  std::map<std::string, int> counts;
  struct Fault {
    // Try numbers counted from 1, both ends included.
    int from, to;
    Error err;
  };
  std::map<std::string, std::vector<Fault>> faults;
  int try_again_every = 7;
  uint64_t requests = 0;
  std::map<std::string, std::vector<int>> served;
  std::vector<std::string> hook_lines;

  // One try of a request: its scripted fault, else "Try again" on the service's schedule.
  Error Try(const std::string& op, bool remote) {
    std::lock_guard<std::mutex> l(mu);
    // Counted before anything can fail, so refused tries and retries count too, and the first try
    // of an operation is number 1.
    const int n = ++counts[op];
    // Faults are looked at in the order they were added, and the first range holding n wins. A
    // scripted fault returns before requests is raised, so it doesn't shift the "Try again"
    // schedule.
    for (const Fault& f : faults[op])
      if (n >= f.from && n <= f.to) return f.err;
    // Local operations can have faults and are counted, but take no part in the schedule.
    if (!remote) return Error();
    ++requests;
    // The counter spans all sessions and operations. With 7, requests 7, 14 and 21 are refused; a
    // retry is a new request, so the one following number 7 is number 8 and passes.
    if (try_again_every > 0 && requests % try_again_every == 0) return ErrTryAgain();
    return Error();
  }
  void Hook(const mega::Client::LogHook& hook, std::string line) {
    {
      // The lock is released before the hook runs, so a hook may call FakeMega methods that take
      // mu, such as Count. The line is recorded even when no hook is set.
      std::lock_guard<std::mutex> l(mu);
      hook_lines.push_back(line);
    }
    if (hook) hook(line);
  }
  // Gives null for an unknown user. The map owns the Account, so the pointer is good only as long
  // as that entry keeps it.
  Account* Find(const std::string& user) const {
    std::lock_guard<std::mutex> l(mu);
    auto it = accounts.find(user);
    return it == accounts.end() ? nullptr : it->second.get();
  }
};

namespace {

using StatePtr = std::shared_ptr<FakeMega::State>;

// What a session's requests share: the service, the account and the session's settings.
struct Session {
  StatePtr state;
  // Null until Login succeeds. Not owned: the Account lives in state, which this session keeps
  // alive.
  Account* account = nullptr;
  int retries = 0;
  mega::Client::LogHook info, debug;

  // Runs a request: each try through the service's faults and schedule; "Try again" is tried
  // again up to retries more times; fn runs once a try passes.
  template <class F>
  auto Request(const Context& ctx, const std::string& op, F&& fn, bool remote = true) -> decltype(fn()) {
    for (int attempt = 0;; ++attempt) {
      // Checked before every try, so a cancelled context also ends a row of retries.
      if (ctx.Err()) return ctx.Err();
      state->Hook(debug, gofmt::Sprintf("request %s", op));
      Error err = state->Try(op, remote);
      if (!err) return fn();
      // With retries at 2 there are at most 3 tries, made without a pause. A scripted "Try again"
      // is retried like a scheduled one; other errors are returned at once.
      if (err == ErrTryAgain() && attempt < retries) {
        state->Hook(debug, gofmt::Sprintf("%s: %v, retrying (%d/%d)", op, err, attempt + 1, retries));
        continue;
      }
      return err;
    }
  }
};
using SessionPtr = std::shared_ptr<Session>;

class Waiter final : public mega::EventWaiter {
 public:
  // Takes the count at construction, so a change made between creating the waiter and calling Wait
  // is still noticed. Needs a logged-in account.
  explicit Waiter(Account* a) : a_(a) {
    std::lock_guard<std::mutex> l(a_->event_mu);
    start_ = a_->events;
  }
  bool Wait(const Context& ctx, std::chrono::nanoseconds timeout) override {
    std::unique_lock<std::mutex> l(a_->event_mu);
    // True if an event came after construction, false on timeout or cancellation without one.
    // start_ never moves, so after one event every later Wait returns true at once.
    return a_->event_cv.wait_for(l, ctx.Done(), timeout, [&] { return a_->events > start_; });
  }

 private:
  Account* a_;
  uint64_t start_ = 0;
};

class FakeDownload final : public mega::Download {
 public:
  FakeDownload(SessionPtr s, standin::Item item)
      : s_(std::move(s)), item_(std::move(item)), layout_(ChunkLayout(item_.size)), sums_(layout_.size()) {
    // Running start offsets: sizes 131072 and 168928 give offsets 0 and 131072.
    int64_t at = 0;
    for (int64_t n : layout_) {
      offsets_.push_back(at);
      at += n;
    }
  }
  int Chunks() const override { return static_cast<int>(layout_.size()); }
  Result<mega::ChunkLocation> Location(int i) const override {
    if (i < 0 || i >= Chunks()) return ErrArgs();
    return mega::ChunkLocation{offsets_[i], layout_[i]};
  }
  Result<std::string_view> Chunk(const Context& ctx, int i) override {
    // A bad index is refused before the request, so it is not counted as a try.
    if (i < 0 || i >= Chunks()) return ErrArgs();
    Result<std::string> got = s_->Request(ctx, "download_chunk", [&]() -> Result<std::string> {
      std::string data = item_.content->substr(offsets_[i], layout_[i]);
      {
        std::lock_guard<std::mutex> l(mu_);
        // Reading a chunk again replaces its sum, but adds another entry to served.
        sums_[i] = chunkSum(data);
      }
      std::lock_guard<std::mutex> l(s_->state->mu);
      s_->state->served[item_.id].push_back(i);
      return data;
    });
    if (!got.ok()) return got.error();
    // The returned view points into last_, so it holds only until the next chunk is fetched; a
    // caller that needs the bytes longer must copy them.
    last_ = std::move(*got);
    return std::string_view(last_);
  }
  // Sums are put together by chunk index, so the order of reading doesn't matter. A file without a
  // "mac" field passes.
  Error Finish(const Context& ctx) override {
    return s_->Request(
        ctx, "download_finish",
        [&]() -> Error {
          std::lock_guard<std::mutex> l(mu_);
          std::vector<uint64_t> sums;
          for (const auto& s : sums_) {
            if (!s) return Error();  // not every chunk read: nothing to check
            sums.push_back(*s);
          }
          auto mac = item_.extra.find(kMac);
          if (mac != item_.extra.end() && mac->second != macOf(sums)) return errors::New("MAC verification failed");
          return Error();
        },
        /*remote=*/false);
  }

 private:
  SessionPtr s_;
  standin::Item item_;
  // Members are initialised in the order of declaration: layout_ needs item_ before it, and sums_
  // needs layout_.
  std::vector<int64_t> layout_, offsets_;
  std::mutex mu_;
  // Empty for a chunk that has not been read yet, which is how Finish recognises a partial
  // download.
  std::vector<std::optional<uint64_t>> sums_;
  std::string last_;  // the chunk handed out
};

class FakeUpload final : public mega::Upload {
 public:
  FakeUpload(SessionPtr s, std::string parent, std::string name, int64_t size)
      : s_(std::move(s)), parent_(std::move(parent)), name_(std::move(name)), layout_(ChunkLayout(size)),
        sent_(layout_.size(), false) {
    // Reserves the whole file up front, so chunks can arrive in any order. NewUpload has already
    // refused a negative size.
    data_.resize(size);
  }
  std::vector<int64_t> ChunkSizes() const override { return layout_; }
  Error SendChunk(const Context& ctx, int i, std::string& data) override {
    return s_->Request(ctx, "upload_chunk", [&]() -> Error {
      std::lock_guard<std::mutex> l(mu_);
      // Checked inside the request, so a wrong chunk still counts as a try. The index tests come
      // first because they protect layout_[i].
      if (i < 0 || i >= static_cast<int>(layout_.size()) || static_cast<int64_t>(data.size()) != layout_[i]) {
        return ErrArgs();
      }
      int64_t at = 0;
      for (int k = 0; k < i; ++k) at += layout_[k];
      // Replaces as many bytes as it writes, so data_ keeps its size and later offsets stay right.
      // Sending a chunk again overwrites it.
      data_.replace(at, data.size(), data);
      sent_[i] = true;
      // As the real client encrypts the chunk in place: a caller must not count on its bytes.
      std::fill(data.begin(), data.end(), '\xa5');
      return Error();
    });
  }
  Result<mega::Node> Finish(const Context& ctx) override {
    return s_->Request(ctx, "upload_finish", [&]() -> Result<mega::Node> {
      std::lock_guard<std::mutex> l(mu_);
      // A file of size 0 has no chunks, so it can be finished straight away.
      for (bool b : sent_)
        if (!b) return ErrArgs();
      Account* a = s_->account;
      // Has to be computed before data_ is moved into the store.
      const std::string mac = macOfContent(data_);
      Result<standin::Item> it = a->store.PutFile(parent_, name_, std::move(data_), wholeSecondsNow(), false);
      data_.clear();
      if (!it.ok()) return storeError(it.error());
      (void)a->store.SetExtra(it->id, kKind, "file");
      (void)a->store.SetExtra(it->id, kKey, randomKey());
      (void)a->store.SetExtra(it->id, kMac, mac);
      a->Event();
      // The item was returned before its extra fields were set, so kindOf falls back on the folder
      // flag here.
      return nodeOf(*it);
    });
  }

 private:
  SessionPtr s_;
  std::string parent_, name_;
  std::vector<int64_t> layout_;
  std::mutex mu_;
  std::vector<bool> sent_;
  std::string data_;
};

class FakeClient final : public mega::Client {
 public:
  // Downloads and uploads hold the Session too, so they stay usable after the client is gone.
  explicit FakeClient(StatePtr state) : s_(std::make_shared<Session>()) { s_->state = std::move(state); }

  void SetHTTPClient(std::shared_ptr<fshttp::Client>) override {}
  void SetRetries(int retries) override { s_->retries = retries; }
  void SetLogHook(LogHook hook) override { s_->info = std::move(hook); }
  void SetDebugHook(LogHook hook) override { s_->debug = std::move(hook); }

  Error Login(const Context& ctx, const std::string& user, const std::string& password) override {
    return s_->Request(ctx, "login", [&]() -> Error {
      Account* a = s_->state->Find(user);
      // An unknown user and a wrong password give the same error. A failed login leaves the
      // session's account as it was.
      if (a == nullptr || a->password != password) return mega::ErrNotFound();
      s_->account = a;
      s_->state->Hook(s_->info, "session started, node tree fetched");
      return Error();
    });
  }

  mega::Node Root() const override { return top(&Account::root); }
  mega::Node Trash() const override { return top(&Account::trash); }

  // Returns one node per name, without start itself; no names give an empty list. If any step is
  // missing the whole lookup fails, with no partial path.
  Result<std::vector<mega::Node>> PathLookup(const mega::Node& start,
                                             const std::vector<std::string>& names) const override {
    ZX_ASSIGN_OR_RETURN(standin::Item at, get(start.handle));
    std::vector<mega::Node> out;
    for (const std::string& name : names) {
      if (!at.folder) return mega::ErrNotFound();  // a file has no children
      Result<std::vector<standin::Item>> kids = account()->store.Children(at.id);
      if (!kids.ok()) return storeError(kids.error());
      // Where several children share the name, the first in the store's listing is taken.
      auto it = std::find_if(kids->begin(), kids->end(), [&](const standin::Item& c) { return c.name == name; });
      if (it == kids->end()) return mega::ErrNotFound();
      at = *it;
      out.push_back(nodeOf(at));
    }
    return out;
  }

  Result<std::vector<mega::Node>> Children(const mega::Node& node) const override {
    ZX_ASSIGN_OR_RETURN(standin::Item at, get(node.handle));
    std::vector<mega::Node> out;
    // A file gives an empty list here, whereas PathLookup treats going below a file as not found.
    if (!at.folder) return out;
    Result<std::vector<standin::Item>> kids = account()->store.Children(at.id);
    if (!kids.ok()) return storeError(kids.error());
    for (const standin::Item& c : *kids) out.push_back(nodeOf(c));
    return out;
  }

  // An unknown handle, another account's handle and a session not logged in all give nullopt.
  std::optional<mega::Node> NodeByHandle(const std::string& handle) const override {
    Result<standin::Item> it = get(handle);
    if (!it.ok()) return std::nullopt;
    return nodeOf(*it);
  }

  Result<mega::Node> CreateDir(const Context& ctx, const std::string& name, const mega::Node& parent) override {
    return s_->Request(ctx, "create_dir", [&]() -> Result<mega::Node> {
      ZX_ASSIGN_OR_RETURN(standin::Item p, get(parent.handle));
      if (!p.folder || name.empty()) return ErrArgs();
      Account* a = account();
      Result<standin::Item> it = a->store.MakeFolder(p.id, name);
      if (!it.ok()) return storeError(it.error());
      (void)a->store.SetExtra(it->id, kKind, "folder");
      (void)a->store.SetExtra(it->id, kKey, randomKey());
      (void)a->store.SetModified(it->id, wholeSecondsNow());
      a->Event();
      // Read again so that the returned node carries the kind and time set just above.
      ZX_ASSIGN_OR_RETURN(standin::Item made, get(it->id));
      return nodeOf(made);
    });
  }

  Error Delete(const Context& ctx, const mega::Node& node, bool destroy) override {
    return s_->Request(ctx, "delete", [&]() -> Error {
      ZX_ASSIGN_OR_RETURN(standin::Item it, get(node.handle));
      Account* a = account();
      // get accepts the top nodes, so changes to them have to be stopped here; Move and Rename do
      // the same.
      if (a->IsTop(it.id)) return ErrAccess();
      Error err = destroy ? a->store.Remove(it.id, true) : a->store.Move(it.id, a->trash, "").error();
      if (err) return storeError(err);
      a->Event();
      return Error();
    });
  }

  Error Move(const Context& ctx, const mega::Node& node, const mega::Node& parent) override {
    return s_->Request(ctx, "move", [&]() -> Error {
      ZX_ASSIGN_OR_RETURN(standin::Item it, get(node.handle));
      // Both ends go through get, because the shared store would otherwise accept a parent in
      // another account.
      ZX_ASSIGN_OR_RETURN(standin::Item p, get(parent.handle));
      Account* a = account();
      if (a->IsTop(it.id) || !p.folder) return ErrAccess();
      Result<standin::Item> moved = a->store.Move(it.id, p.id, "");
      if (!moved.ok()) return storeError(moved.error());
      a->Event();
      return Error();
    });
  }

  Error Rename(const Context& ctx, const mega::Node& node, const std::string& name) override {
    return s_->Request(ctx, "rename", [&]() -> Error {
      ZX_ASSIGN_OR_RETURN(standin::Item it, get(node.handle));
      Account* a = account();
      if (a->IsTop(it.id) || name.empty()) return ErrAccess();
      Result<standin::Item> moved = a->store.Move(it.id, it.parent, name);
      if (!moved.ok()) return storeError(moved.error());
      a->Event();
      return Error();
    });
  }

  Result<std::string> Link(const Context& ctx, const mega::Node& node, bool include_key) override {
    return s_->Request(ctx, "link", [&]() -> Result<std::string> {
      ZX_ASSIGN_OR_RETURN(standin::Item it, get(node.handle));
      std::string link = gofmt::Sprintf("https://mega.invalid/%s/%s", it.folder ? "folder" : "file", it.id);
      // The top nodes are made without a key, so their links end in a bare "#".
      if (include_key) link += "#" + it.extra[kKey];
      return link;
    });
  }

  Result<mega::Quota> GetQuota(const Context& ctx) override {
    return s_->Request(ctx, "quota", [&]() -> Result<mega::Quota> {
      // No handle is looked up here, so the login check that get makes elsewhere is needed.
      if (account() == nullptr) return ErrAccess();
      return mega::Quota{.total = account()->quota, .used = account()->Used(account()->top)};
    });
  }

  // Not a request: it is neither counted nor subject to faults. The session must be logged in.
  std::unique_ptr<mega::EventWaiter> WaitEventsStart() override { return std::make_unique<Waiter>(account()); }

  Result<std::unique_ptr<mega::Download>> NewDownload(const Context& ctx, const mega::Node& node) override {
    return s_->Request(ctx, "download", [&]() -> Result<std::unique_ptr<mega::Download>> {
      ZX_ASSIGN_OR_RETURN(standin::Item it, get(node.handle));
      if (it.folder) return ErrArgs();
      // The download keeps its own copy of the item, so its size, layout and expected code are
      // those at the time of opening.
      return std::unique_ptr<mega::Download>(std::make_unique<FakeDownload>(s_, std::move(it)));
    });
  }

  // Only checks and prepares: nothing appears in the store until the upload's Finish.
  Result<std::unique_ptr<mega::Upload>> NewUpload(const Context& ctx, const mega::Node& parent,
                                                  const std::string& name, int64_t size) override {
    return s_->Request(ctx, "upload", [&]() -> Result<std::unique_ptr<mega::Upload>> {
      ZX_ASSIGN_OR_RETURN(standin::Item p, get(parent.handle));
      if (!p.folder || name.empty() || size < 0) return ErrArgs();
      return std::unique_ptr<mega::Upload>(std::make_unique<FakeUpload>(s_, p.id, name, size));
    });
  }

 private:
  Account* account() const { return s_->account; }
  // Takes which top node to read as a member pointer. Gives an empty node before login.
  mega::Node top(std::string Account::*which) const {
    if (account() == nullptr) return mega::Node{};
    Result<standin::Item> it = account()->store.Get(account()->*which);
    return it.ok() ? nodeOf(*it) : mega::Node{};
  }
  // The item of a handle; the store's own root is no node.
  Result<standin::Item> get(const std::string& handle) const {
    if (account() == nullptr) return ErrAccess();
    if (handle.empty() || handle == "root") return mega::ErrNotFound();
    Result<standin::Item> it = account()->store.Get(handle);
    if (!it.ok()) return storeError(it.error());
    if (!account()->Owns(*it)) return mega::ErrNotFound();
    return it;
  }

  SessionPtr s_;
};

}  // namespace

FakeMega::FakeMega() : state_(std::make_shared<State>()) {}
FakeMega::~FakeMega() = default;

// Builds the account completely before putting it into the map under mu, so a login on another
// thread can't find it half made.
void FakeMega::AddAccount(const std::string& user, const std::string& password, int64_t quota) {
  auto a = std::make_unique<Account>(state_->store);
  a->password = password;
  a->quota = quota;
  a->top = state_->store.MakeFolder("root", user).value().id;
  for (auto [name, kind, id] : {std::tuple{"Cloud Drive", "root", &a->root}, std::tuple{"Inbox", "inbox", &a->inbox},
                                std::tuple{"Rubbish Bin", "trash", &a->trash}}) {
    standin::Item it = a->store.MakeFolder(a->top, name).value();
    (void)a->store.SetExtra(it.id, kKind, kind);
    (void)a->store.SetModified(it.id, wholeSecondsNow());
    *id = it.id;
  }
  std::lock_guard<std::mutex> l(state_->mu);
  state_->accounts[user] = std::move(a);
}

// Clients share state_, so a session can outlive the FakeMega that made it.
backend::mega::ClientPtr FakeMega::NewClient() { return std::make_shared<FakeClient>(state_); }

void FakeMega::AddFault(const std::string& op, int call, Error err, int n) {
  std::lock_guard<std::mutex> l(state_->mu);
  // With call 2 and n 3, tries 2 to 4 fail. Numbers run from the first try ever made, so the next
  // try is Count(op) + 1.
  state_->faults[op].push_back({call, call + n - 1, std::move(err)});
}

void FakeMega::SetTryAgainEvery(int n) {
  std::lock_guard<std::mutex> l(state_->mu);
  // The request counter is not reset: after 5 requests, setting 3 refuses the very next one,
  // number 6. Zero or less turns the schedule off.
  state_->try_again_every = n;
}

// Counts tries, not calls: a login refused once and then retried with success gives 2.
int FakeMega::Count(const std::string& op) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->counts.find(op);
  return it == state_->counts.end() ? 0 : it->second;
}

std::vector<int> FakeMega::ChunksServed(const std::string& handle) const {
  std::lock_guard<std::mutex> l(state_->mu);
  auto it = state_->served.find(handle);
  return it == state_->served.end() ? std::vector<int>{} : it->second;
}

std::vector<std::string> FakeMega::HookLines() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->hook_lines;
}

// The user must have been added already, here and in the methods below that take one, because Find
// gives null for others.
standin::Store& FakeMega::store(const std::string& user) { return state_->Find(user)->store; }
std::string FakeMega::RootID(const std::string& user) const { return state_->Find(user)->root; }
std::string FakeMega::TrashID(const std::string& user) const { return state_->Find(user)->trash; }

// Bypasses Request, so no fault or schedule applies, but it still raises an event, so waiting
// sessions see it as a change on the service.
Result<std::string> FakeMega::MakeFolder(const std::string& user, const std::string& parent, const std::string& name) {
  Account* a = state_->Find(user);
  ZX_ASSIGN_OR_RETURN(standin::Item it, a->store.MakeFolder(parent, name));
  (void)a->store.SetExtra(it.id, kKind, "folder");
  (void)a->store.SetExtra(it.id, kKey, randomKey());
  (void)a->store.SetModified(it.id, wholeSecondsNow());
  a->Event();
  return it.id;
}

Result<std::string> FakeMega::PutFile(const std::string& user, const std::string& path, const std::string& content) {
  Account* a = state_->Find(user);
  std::string parent = a->root;
  std::string rest = path;
  // Takes one folder name off the front per round. For "a/b/c.txt" it finds or makes a, then b
  // inside it, and leaves "c.txt" in rest as the file's name.
  for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
    const std::string name = rest.substr(0, slash);
    Result<standin::Item> found = a->store.FindChild(parent, name);
    // A file that has the wanted name doesn't serve as a folder; a new folder is made beside it.
    if (found.ok() && found->folder) {
      parent = found->id;
    } else {
      ZX_ASSIGN_OR_RETURN(parent, MakeFolder(user, parent, name));
    }
  }
  ZX_ASSIGN_OR_RETURN(standin::Item it, a->store.PutFile(parent, rest, content, wholeSecondsNow(), false));
  (void)a->store.SetExtra(it.id, kKind, "file");
  (void)a->store.SetExtra(it.id, kKey, randomKey());
  (void)a->store.SetExtra(it.id, kMac, macOfContent(content));
  a->Event();
  return it.id;
}

// Leaves the "mac" field alone, so a download that reads every chunk fails in
// FakeDownload::Finish. Raises no event, so waiters are not woken.
Error FakeMega::CorruptChunk(const std::string& user, const std::string& handle, int chunk) {
  Account* a = state_->Find(user);
  ZX_ASSIGN_OR_RETURN(standin::Item it, a->store.Get(handle));
  std::vector<int64_t> layout = ChunkLayout(it.size);
  // An empty file has no chunks, so every index is refused. Chunks in a layout hold at least one
  // byte, so the byte changed below exists.
  if (chunk < 0 || chunk >= static_cast<int>(layout.size())) return ErrArgs();
  int64_t at = 0;
  for (int k = 0; k < chunk; ++k) at += layout[k];
  std::string content = *it.content;
  // Changes the chunk's first byte. XOR with a nonzero value always gives a different byte, and a
  // second call on the same chunk restores it.
  content[at] = static_cast<char>(content[at] ^ 0x5a);
  return a->store.PutFile(it.parent, it.name, std::move(content), it.modified, true).error();
}

}  // namespace zorvex::megastandin
