#pragma once
// A WebDAV (RFC 4918, class 1 and 2) request handler over a small file-system interface, with an
// in-memory lock system.
//
//   davhandler::Handler h{.Prefix = "/base", .FS = &fs, .Locks = davhandler::NewMemLS(),
//                         .Logger = [](auto& r, const Error& e) { ... }};
//   h.ServeHTTP(r, w);
//
// Methods: OPTIONS ("DAV: 1, 2"), GET and HEAD of files (through httpserver::ServeContent; directories
// get 405), PUT (201 for a new file, 204 for a replaced one; a body that ends before its
// Content-Length is dropped and the old file kept), DELETE, MKCOL (405 on an existing resource,
// 409 without parent, 415 with a body), COPY and MOVE (Destination, Overwrite "T"/"F", Depth "0"
// or "infinity" for COPY, only "infinity" for MOVE), PROPFIND (Depth 0 and 1; "infinity", also
// when no Depth is given, gets 403 with a propfind-finite-depth error), PROPPATCH (dead
// properties are not stored: every property answers 403 in the multi-status, and nothing
// changes), LOCK (new, refresh, lock-null resources made as empty files) and UNLOCK. Requests
// that write to a locked resource need its token in an "If" header (else 423); an "If" header
// whose conditions all fail gives 412. Malformed XML bodies and bad Destination, Depth, Overwrite
// or Timeout headers get 400 and change nothing. XML request bodies are limited to 1 MiB (413).
//
// Thread-safety: a Handler may serve any number of requests at once; the lock system has its own
// lock. The file system must be safe for concurrent use.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::davhandler {

// "not implemented": answered by the optional FileInfo operations to mean "use your own".
Error ErrNotImplemented();

// One file description.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual bool IsDir() const = 0;
  virtual Time ModTime() const = 0;
  // The entity tag with its double quotes; ErrNotImplemented makes the handler use the
  // modification time in Unix nanoseconds and the size, in lower-case hexadecimal, in quotes.
  virtual Result<std::string> ETag(const Context&) { return ErrNotImplemented(); }
  // The MIME type; ErrNotImplemented makes the handler guess from the name and content.
  virtual Result<std::string> ContentType(const Context&) { return ErrNotImplemented(); }
};
using FileInfoPtr = std::shared_ptr<FileInfo>;

// An open file or directory.
class File : public io::ReadSeeker, public io::Writer {
 public:
  virtual Error Close() = 0;
  // Closes without storing what was written (see vfs::Handle::Abort).
  virtual Error Abort() { return Close(); }
  // Every entry of a directory (count <= 0), in any order.
  virtual Result<std::vector<FileInfoPtr>> Readdir(int count) = 0;
  virtual Result<FileInfoPtr> Stat() = 0;
};
using FilePtr = std::unique_ptr<File>;

// Names are slash-separated paths inside the served tree starting with "/" ("/" is the root).
// Errors are the standard file errors (errors::Is with errors::Errno(ENOENT), EEXIST, EPERM...).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Error Mkdir(const Context& ctx, const std::string& name, uint32_t perm) = 0;
  virtual Result<FilePtr> OpenFile(const Context& ctx, const std::string& name, int flags, uint32_t perm) = 0;
  virtual Error RemoveAll(const Context& ctx, const std::string& name) = 0;
  virtual Error Rename(const Context& ctx, const std::string& old_name, const std::string& new_name) = 0;
  virtual Result<FileInfoPtr> Stat(const Context& ctx, const std::string& name) = 0;
};

// A lock on a resource (and, for depth infinity, everything below it).
struct LockDetails {
  std::string root;       // the locked path, clean, starting with "/"
  std::chrono::seconds duration{0};  // 0 or less: infinite
  std::string owner_xml;  // the request's <owner> element, as sent
  bool zero_depth = false;
  bool shared = false;
};

// The in-memory lock system.
class LockSystem {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LockSystem(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}

  // The most live locks held at once (memory stays bounded whatever clients do).
  static constexpr size_t kMaxLocks = 100000;
  // A new lock: its token, or the error ErrLocked() when it conflicts with a live lock, or
  // ErrTooManyLocks() (the request gets 503) when kMaxLocks are held.
  Result<std::string> Create(const LockDetails& d);
  // Extends the lock's time-out; ErrNoSuchLock() for an unknown or expired token.
  Result<LockDetails> Refresh(const std::string& token, std::chrono::seconds duration);
  // ErrNoSuchLock() for an unknown token.
  Error Unlock(const std::string& token);
  // Whether a write to path (recursive: to anything below it too) is allowed with the tokens
  // given: no live lock covers it, or a token of every covering exclusive lock (one of the shared
  // ones) is given.
  bool Allowed(const std::string& path, bool recursive, const std::vector<std::string>& tokens);
  // The live locks covering path (for lockdiscovery) with their tokens.
  std::vector<std::pair<std::string, LockDetails>> Covering(const std::string& path);
  // The live lock of token, if its root covers path.
  bool TokenCovers(const std::string& token, const std::string& path);
  // Drops the locks rooted at path or below it (after a DELETE or MOVE).
  void DropBelow(const std::string& path);

 private:
  struct Lock {
    LockDetails d;
    Clock::time_point expiry;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  void Expire();  // under mu_
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Lock> locks_;
  uint64_t counter_ = 0;
};
using LockSystemPtr = std::shared_ptr<LockSystem>;
LockSystemPtr NewMemLS();

Error ErrLocked();
Error ErrNoSuchLock();
Error ErrTooManyLocks();

struct Handler {
  // The URL prefix the served tree lives under: "" or "/base" (no trailing slash).
  std::string Prefix;
  davhandler::FileSystem* FS = nullptr;
  LockSystemPtr Locks;
  // Called once per request with the error that ended it (none on success).
  std::function<void(const httpserver::Request&, const Error&)> Logger;

  void ServeHTTP(httpserver::Request& r, httpserver::ResponseWriter& w) const;
};

// ---- Internals open to tests ----
// The state tokens of an "If" header's lists, with the resource tag each applies to ("" when
// untagged); false when the header does not parse.
struct IfCondition {
  bool negated = false;
  std::string token;  // "<...>" content, empty for an entity-tag condition
  std::string etag;   // "[...]" content
};
struct IfList {
  std::string resource;  // the tag, "" for untagged
  std::vector<IfCondition> conditions;
};
bool ParseIfHeader(std::string_view header, std::vector<IfList>& out);

}  // namespace zorvex::davhandler
