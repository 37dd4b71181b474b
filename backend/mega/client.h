#pragma once
// The Mega client session the mega backend runs on: what the backend needs of the service's client
// (login, the account's node tree, folder and node changes, links, quota, the event stream and the
// chunked transfer sessions), as an interface. The service's protocol lives behind it: the
// production factory gives the client of backend/mega/api (backend/mega/api_client.h); tests may
// install a fake (backend/mega/standin).
//
//   std::shared_ptr<Client> c = factory();
//   c->SetRetries(10);
//   if (Error err = c->Login(ctx, user, password)) ...;
//   Result<std::vector<Node>> path = c->PathLookup(c->Root(), {"a", "b"});
//
// Nodes: a file, a folder, or one of the three top nodes (the cloud drive's root, the inbox, the
// trash); every kind but a file is a directory. Names are case-sensitive and need not be unique
// within a folder. A `Node` is a snapshot of what the session knew when it was handed out; calls
// taking a node find it again by its handle.
//
// Requests: the calls taking a Context send requests to the service and retry a failed request
// up to SetRetries times by themselves. The lookups (Root, Trash, PathLookup, Children,
// NodeByHandle) are answered from the session's copy of the node tree, which the session keeps
// current from the service's event stream.
//
// Errors: ErrNotFound() for a missing name, node or user, by identity; others are the session's.
//
// Thread-safety: every method may be called from many threads at once once the session has
// logged in; the setters are called before Login.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::fshttp {
class Client;
}

namespace zorvex::backend::mega {

// The client's not-found error: "Object (typically, node or user) not found".
Error ErrNotFound();

enum class NodeKind { kFile, kFolder, kRoot, kInbox, kTrash };

struct Node {
  std::string handle;  // identifies the node for the life of the account
  std::string name;
  NodeKind kind = NodeKind::kFile;
  int64_t size = 0;  // files only
  Time time;         // the service's time stamp, in whole seconds
  bool IsDir() const { return kind != NodeKind::kFile; }
};

// Where one chunk of a download lies in the file.
struct ChunkLocation {
  int64_t offset = 0;
  int64_t size = 0;
};

struct Quota {
  int64_t total = 0;  // storage limit in bytes
  int64_t used = 0;   // storage in use in bytes
};

// Waits for the service's event stream: made by Client::WaitEventsStart.
class EventWaiter {
 public:
  virtual ~EventWaiter() = default;
  // Returns true once the stream has delivered an event after the waiter was made, false when
  // timeout passed first (or ctx ended).
  virtual bool Wait(const Context& ctx, std::chrono::nanoseconds timeout) = 0;
};

// The chunks of one file being read. Chunks may be fetched in any order and skipped.
class Download {
 public:
  virtual ~Download() = default;
  virtual int Chunks() const = 0;
  // Offset and size of chunk i (no request).
  virtual Result<ChunkLocation> Location(int i) const = 0;
  // The plain bytes of chunk i, valid until the next Chunk or Finish call.
  virtual Result<std::string_view> Chunk(const Context& ctx, int i) = 0;
  // Ends the session; when every chunk was fetched it checks the file's integrity code and fails
  // when it does not match.
  virtual Error Finish(const Context& ctx) = 0;
};

// One file being written: its chunks are sent in list order, then Finish makes the node.
class Upload {
 public:
  virtual ~Upload() = default;
  // The chunk sizes the client cut the file into (the last takes the rest).
  virtual std::vector<int64_t> ChunkSizes() const = 0;
  // Chunk i's plain bytes, which the client may encrypt in place: their content is unspecified
  // afterwards.
  virtual Error SendChunk(const Context& ctx, int i, std::string& data) = 0;
  virtual Result<Node> Finish(const Context& ctx) = 0;
};

class Client {
 public:
  using LogHook = std::function<void(std::string_view text)>;
  virtual ~Client() = default;

  // Settings of the session, before Login.
  virtual void SetHTTPClient(std::shared_ptr<fshttp::Client> client) = 0;
  virtual void SetRetries(int retries) = 0;
  // The client's information messages; those starting "NOTICE: " are notices.
  virtual void SetLogHook(LogHook hook) = 0;
  virtual void SetDebugHook(LogHook hook) = 0;  // the client's debug messages

  // Logs in; afterwards the session holds the account's node tree.
  virtual Error Login(const Context& ctx, const std::string& user, const std::string& password) = 0;

  // ---- Lookups in the session's node tree (no request) ----
  virtual Node Root() const = 0;
  virtual Node Trash() const = 0;
  // The nodes along names followed from start (the first of several children of one name);
  // ErrNotFound() when one is missing. No names give an empty list.
  virtual Result<std::vector<Node>> PathLookup(const Node& start, const std::vector<std::string>& names) const = 0;
  // The children of a node in the client's order.
  virtual Result<std::vector<Node>> Children(const Node& node) const = 0;
  virtual std::optional<Node> NodeByHandle(const std::string& handle) const = 0;

  // ---- Requests ----
  virtual Result<Node> CreateDir(const Context& ctx, const std::string& name, const Node& parent) = 0;
  // Permanently (destroy) or into the trash.
  virtual Error Delete(const Context& ctx, const Node& node, bool destroy) = 0;
  virtual Error Move(const Context& ctx, const Node& node, const Node& parent) = 0;
  virtual Error Rename(const Context& ctx, const Node& node, const std::string& name) = 0;
  // The node's public link, with its decryption key in it when include_key is set.
  virtual Result<std::string> Link(const Context& ctx, const Node& node, bool include_key) = 0;
  virtual Result<Quota> GetQuota(const Context& ctx) = 0;
  virtual std::unique_ptr<EventWaiter> WaitEventsStart() = 0;
  virtual Result<std::unique_ptr<Download>> NewDownload(const Context& ctx, const Node& node) = 0;
  virtual Result<std::unique_ptr<Upload>> NewUpload(const Context& ctx, const Node& parent, const std::string& name,
                                                    int64_t size) = 0;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace zorvex::backend::mega
