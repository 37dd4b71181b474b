#pragma once
// An SFTP server (protocol version 3) over one byte stream: it reads the client's packets, keeps
// the conversation's handles, and answers each request from a host's Handler, which knows what
// the files are. The transport (an SSH channel, a pipe in tests) is the caller's.
//
//   MyHandler h;
//   sftpserver::Server s(h);
//   Error err = s.Serve(ctx, in, out);  // until the client's stream ends
//
// Requests are answered one after another, in the order they arrive. Paths reach the handler
// cleaned as absolute paths without their leading "/" ("" is the root): "." and ".." never leave
// the served tree. A path, handle or rename target that holds a NUL byte is refused ("bad
// message") without reaching the handler. READ answers at most kMaxRead bytes, as many as the file
// has (a short answer means the end). Directories are read whole when opened and handed out
// kDirPage entries at a time. Unknown requests are answered "unsupported"; the one extension is
// "posix-rename@openssh.com". A packet longer than kMaxPacket, or one that cannot be parsed, ends
// the conversation with an error.
//
// When the conversation ends (the client's stream ends or breaks) every file still open is closed
// with File::Close, after the last request: see `Server::Serve`.
//
// Bounds: one packet buffer, one read buffer, at most kMaxHandles open handles (more are refused
// with "failure").
//
// Thread-safety: one Server serves one stream from one thread; the handler may be shared by many.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::sftpserver {

// Status codes.
inline constexpr uint32_t kOK = 0;
inline constexpr uint32_t kEOF = 1;
inline constexpr uint32_t kNoSuchFile = 2;
inline constexpr uint32_t kPermissionDenied = 3;
inline constexpr uint32_t kFailure = 4;
inline constexpr uint32_t kBadMessage = 5;
inline constexpr uint32_t kOpUnsupported = 8;

// Attribute flags.
inline constexpr uint32_t kAttrSize = 0x1;
inline constexpr uint32_t kAttrUIDGID = 0x2;
inline constexpr uint32_t kAttrPermissions = 0x4;
inline constexpr uint32_t kAttrACModTime = 0x8;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Open flags of a client.
inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWrite = 0x2;
inline constexpr uint32_t kOpenAppend = 0x4;
inline constexpr uint32_t kOpenCreat = 0x8;
inline constexpr uint32_t kOpenTrunc = 0x10;
inline constexpr uint32_t kOpenExcl = 0x20;

inline constexpr size_t kMaxPacket = 256 * 1024 + 1024;
inline constexpr size_t kMaxRead = 256 * 1024;
inline constexpr size_t kDirPage = 100;
inline constexpr size_t kMaxHandles = 1024;

// A file's attributes; only the fields named in flags mean anything.
struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;  // with the file type bits (S_IFDIR, S_IFREG)
  uint32_t atime = 0, mtime = 0;
};

// One entry of a directory listing.
struct Entry {
  std::string name;
  std::string longname;  // the ls -l line clients show
  Attrs attrs;
};

// A file the client opened. Calls come from the conversation's thread only.
class File {
 public:
  virtual ~File() = default;
  virtual io::IoResult ReadAt(std::span<std::byte> p, int64_t off) = 0;
  virtual io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) = 0;
  virtual Result<Attrs> Stat() = 0;
  // FSETSTAT: the attributes named in a.flags.
  virtual Error SetStat(const Context& ctx, const Attrs& a) = 0;
  // The client closed the handle: what was written through it is finished.
  virtual Error Close() = 0;
  // The conversation ended (the client went, or the connection broke) with the handle open: what
  // was written through it never ended cleanly, so none of it may replace a file.
  virtual Error Abort() = 0;
};

// What the files are. Paths as described above. Errors become status replies through StatusOf.
class Handler {
 public:
  virtual ~Handler() = default;
  // OPEN with the client's open flags (kOpen…).
  virtual Result<std::unique_ptr<File>> Open(const Context& ctx, const std::string& path, uint32_t pflags) = 0;
  // OPENDIR: every entry of the directory.
  virtual Result<std::vector<Entry>> ReadDir(const Context& ctx, const std::string& path) = 0;
  // STAT and LSTAT.
  virtual Result<Attrs> Stat(const Context& ctx, const std::string& path) = 0;
  virtual Error SetStat(const Context& ctx, const std::string& path, const Attrs& a) = 0;
  virtual Error Mkdir(const Context& ctx, const std::string& path) = 0;
  virtual Error Rmdir(const Context& ctx, const std::string& path) = 0;
  virtual Error Remove(const Context& ctx, const std::string& path) = 0;
  // RENAME and posix-rename@openssh.com.
  virtual Error Rename(const Context& ctx, const std::string& from, const std::string& to) = 0;
  // The status code for err (never called with no error).
  virtual uint32_t StatusOf(const Error& err) = 0;
};

class Server {
 public:
  struct Options {
    // Called with a short description of each request (for debug logs); may be empty.
    std::function<void(const std::string&)> trace;
  };
  explicit Server(Handler& h) : Server(h, Options{}) {}
  Server(Handler& h, Options opt) : h_(h), opt_(std::move(opt)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads requests from in and writes the replies to out until in ends. No error when in ended
  // between packets; else the stream's error, or "sftp: …" for a packet that cannot be parsed.
  // Before it returns, the files still open are aborted (CloseAll).
  Error Serve(const Context& ctx, io::Reader& in, io::Writer& out);

 private:
  struct OpenHandle {
    std::unique_ptr<File> file;
    std::vector<Entry> list;  // for a directory
    size_t pos = 0;
    bool dir = false;
  };
  class Packet;
  class Reply;

  // Aborts every handle still open: the client left without closing them.
  void CloseAll();
  Error Handle(const Context& ctx, uint8_t type, Packet& p, io::Writer& out);
  OpenHandle* Lookup(const std::string& handle);
  std::string AddHandle(OpenHandle h);

  Handler& h_;
  Options opt_;
  std::map<std::string, OpenHandle> handles_;
  uint64_t next_handle_ = 0;
  std::vector<std::byte> buf_;
};

}  // namespace zorvex::sftpserver
