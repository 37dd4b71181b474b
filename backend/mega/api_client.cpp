/*
 * Adapts the api::Session layer to the backend's Client interface, turning session nodes, errors,
 * downloads and uploads into the backend's own types. Calls on the client fetch the current
 * session through one mutex-guarded accessor, pass node handles down to it, and convert what comes
 * back. Login replaces that session, while waiters and running calls keep the one they started
 * with. Everything but the factory function at the end is local to this source.
 */
#include "backend/mega/api_client.h"

#include <mutex>

#include "backend/mega/api/session.h"

namespace zorvex::backend::mega {

namespace {

Node toNode(const api::Node& n) {
  Node out;
  out.handle = n.handle;
  out.name = n.name;
  switch (n.kind) {
    case api::Kind::kFile: out.kind = NodeKind::kFile; break;
    case api::Kind::kFolder: out.kind = NodeKind::kFolder; break;
    case api::Kind::kRoot: out.kind = NodeKind::kRoot; break;
    case api::Kind::kInbox: out.kind = NodeKind::kInbox; break;
    case api::Kind::kTrash: out.kind = NodeKind::kTrash; break;
  }
  out.size = n.size;
  out.time = Time::Unix(n.time);
  return out;
}

// Gives callers one not-found value to compare against. Other errors, and the empty error that
// means success, pass through unchanged.
Error mapError(Error err) {
  if (err && api::ApiErrorCode(err) == api::kErrNotFound) return ErrNotFound();
  return err;
}

// For results whose value type is the same on both sides. Results holding api types are unwrapped
// by hand in the methods below, because their value needs converting too.
template <class T>
Result<T> mapResult(Result<T> r) {
  if (!r.ok()) return mapError(r.error());
  return r;
}

class Waiter final : public EventWaiter {
 public:
  // since_ is initialised from the member s_, because s has been moved from by then; s_ must
  // therefore stay declared before since_.
  Waiter(std::shared_ptr<api::Session> s) : s_(std::move(s)), since_(s_ ? s_->Events() : 0) {}
  bool Wait(const Context& ctx, std::chrono::nanoseconds timeout) override {
    if (!s_) return false;
    // The starting point is the Events() value read at construction, not at this call, and it
    // never advances, so repeated waits share the same baseline.
    return s_->WaitEvent(ctx, since_, timeout);
  }

 private:
  std::shared_ptr<api::Session> s_;
  uint64_t since_;
};

class DownloadAdapter final : public Download {
 public:
  explicit DownloadAdapter(std::unique_ptr<api::Download> d) : d_(std::move(d)) {}
  int Chunks() const override { return d_->Chunks(); }
  Result<ChunkLocation> Location(int i) const override {
    auto l = d_->Location(i);
    // An empty optional from the session layer becomes an error that names the index.
    if (!l) return errors::Errorf("no chunk %d", i);
    return ChunkLocation{l->first, l->second};
  }
  Result<std::string_view> Chunk(const Context& ctx, int i) override { return mapResult(d_->Chunk(ctx, i)); }
  Error Finish(const Context& ctx) override { return mapError(d_->Finish(ctx)); }

 private:
  std::unique_ptr<api::Download> d_;
};

class UploadAdapter final : public Upload {
 public:
  explicit UploadAdapter(std::unique_ptr<api::Upload> u) : u_(std::move(u)) {}
  std::vector<int64_t> ChunkSizes() const override { return u_->ChunkSizes(); }
  Error SendChunk(const Context& ctx, int i, std::string& data) override {
    return mapError(u_->Send(ctx, i, data));
  }
  Result<Node> Finish(const Context& ctx) override {
    Result<api::Node> n = u_->Finish(ctx);
    if (!n.ok()) return mapError(n.error());
    return toNode(*n);
  }

 private:
  std::unique_ptr<api::Upload> u_;
};

class APIClient final : public Client {
 public:
  void SetHTTPClient(std::shared_ptr<fshttp::Client> client) override { opt_.http = std::move(client); }
  void SetRetries(int retries) override { opt_.retries = retries; }
  void SetLogHook(LogHook hook) override { opt_.log = std::move(hook); }
  void SetDebugHook(LogHook hook) override { opt_.debug = std::move(hook); }

  // Signs in on a local session and publishes it only on success, so a failed login leaves the
  // previous session in place. The mutex is taken after the sign-in, so other calls are not
  // blocked while it runs.
  Error Login(const Context& ctx, const std::string& user, const std::string& password) override {
    std::shared_ptr<api::Session> s = api::Session::New(opt_);
    if (Error err = s->Login(ctx, user, password)) return mapError(err);
    std::lock_guard<std::mutex> l(mu_);
    s_ = std::move(s);
    return Error();
  }

  Node Root() const override { return toNode(session()->Root()); }
  Node Trash() const override { return toNode(session()->Trash()); }

  // Walks down one name at a time, each match becoming the parent for the next lookup. For names
  // {"a", "b"} the result is the nodes a and b, without start; an empty list gives an empty
  // result. One missing name fails the whole lookup and drops the nodes found so far.
  Result<std::vector<Node>> PathLookup(const Node& start, const std::vector<std::string>& names) const override {
    // Held for the whole walk, so a concurrent Login cannot switch sessions between two steps.
    std::shared_ptr<api::Session> s = session();
    std::vector<Node> out;
    std::string at = start.handle;
    for (const std::string& name : names) {
      std::optional<api::Node> n = s->Child(at, name);
      if (!n) return ErrNotFound();
      at = n->handle;
      out.push_back(toNode(*n));
    }
    return out;
  }
  Result<std::vector<Node>> Children(const Node& node) const override {
    std::shared_ptr<api::Session> s = session();
    // Separates an unknown handle, which is an error, from a known node without children, which
    // gives an empty list.
    if (!s->Get(node.handle)) return ErrNotFound();
    std::vector<Node> out;
    for (const api::Node& n : s->Children(node.handle)) out.push_back(toNode(n));
    return out;
  }
  std::optional<Node> NodeByHandle(const std::string& handle) const override {
    std::optional<api::Node> n = session()->Get(handle);
    if (!n) return std::nullopt;
    return toNode(*n);
  }

  Result<Node> CreateDir(const Context& ctx, const std::string& name, const Node& parent) override {
    // The session takes the parent handle before the name, the reverse of this method's order.
    Result<api::Node> n = session()->CreateDir(ctx, parent.handle, name);
    if (!n.ok()) return mapError(n.error());
    return toNode(*n);
  }
  Error Delete(const Context& ctx, const Node& node, bool destroy) override {
    return mapError(session()->Delete(ctx, node.handle, destroy));
  }
  Error Move(const Context& ctx, const Node& node, const Node& parent) override {
    return mapError(session()->Move(ctx, node.handle, parent.handle));
  }
  Error Rename(const Context& ctx, const Node& node, const std::string& name) override {
    return mapError(session()->Rename(ctx, node.handle, name));
  }
  Result<std::string> Link(const Context& ctx, const Node& node, bool include_key) override {
    return mapResult(session()->Link(ctx, node.handle, include_key));
  }
  Result<Quota> GetQuota(const Context& ctx) override {
    Result<api::Session::Quota> q = session()->GetQuota(ctx);
    if (!q.ok()) return mapError(q.error());
    return Quota{.total = q->total, .used = q->used};
  }
  std::unique_ptr<EventWaiter> WaitEventsStart() override { return std::make_unique<Waiter>(session()); }
  Result<std::unique_ptr<Download>> NewDownload(const Context& ctx, const Node& node) override {
    Result<std::unique_ptr<api::Download>> d = session()->NewDownload(ctx, node.handle);
    if (!d.ok()) return mapError(d.error());
    // Ownership passes to the adapter, which is then held through the interface type that the
    // Result carries.
    return std::unique_ptr<Download>(std::make_unique<DownloadAdapter>(std::move(*d)));
  }
  Result<std::unique_ptr<Upload>> NewUpload(const Context& ctx, const Node& parent, const std::string& name,
                                            int64_t size) override {
    Result<std::unique_ptr<api::Upload>> u = session()->NewUpload(ctx, parent.handle, name, size);
    if (!u.ok()) return mapError(u.error());
    return std::unique_ptr<Upload>(std::make_unique<UploadAdapter>(std::move(*u)));
  }

 private:
  // The signed-in session; before Login one that knows no node.
  std::shared_ptr<api::Session> session() const {
    // Returns a shared pointer copy, so the lock covers only the lookup and a caller's session
    // stays alive even if Login replaces s_ meanwhile.
    std::lock_guard<std::mutex> l(mu_);
    if (!s_) s_ = api::Session::New(opt_);
    return s_;
  }

  api::Session::Options opt_;
  mutable std::mutex mu_;
  // Mutable, like the mutex, because const readers such as Root may be the first to create the
  // session.
  mutable std::shared_ptr<api::Session> s_;
};

}  // namespace

ClientPtr NewAPIClient() { return std::make_shared<APIClient>(); }

}  // namespace zorvex::backend::mega
