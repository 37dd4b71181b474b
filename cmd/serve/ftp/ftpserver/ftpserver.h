#pragma once
// An FTP server: the control connections, their commands and replies, and passive data
// connections. What the files are is the host's: it makes one Driver per connection and checks
// logins; the server turns the driver's answers and errors into replies.
//
//   ftpserver::Server s(opts, &host, &logger);
//   ZX_RETURN_IF_ERROR(s.Listen());   // binds the control port
//   Error err = s.Serve();            // accepts until Shutdown
//
// Commands: USER PASS SYST FEAT OPTS PWD XPWD CWD CDUP TYPE MODE STRU NOOP QUIT PASV EPSV LIST NLST
// MLSD MLST SIZE MDTM REST RETR STOR APPE DELE MKD RMD RNFR RNTO ABOR ALLO. PORT and EPRT are
// answered 502: the server never connects out. Any other command 502, a missing or bad argument
// 501, a command other than USER PASS QUIT SYST FEAT NOOP OPTS before a login 530, a control line
// over 4096 bytes 500 (and the connection closes).
//
// Paths are taken relative to the connection's working directory and cleaned; ".." never climbs
// above "/". A driver sees absolute "/"-separated paths.
//
// ABOR during a RETR or STOR ends the transfer (426, then 226); an upload ended so, or by a data
// connection that breaks, is not stored. So is one whose control connection the client closed
// before the data connection's end (a client killed mid-upload): only an upload the client can
// still be told 226 about is stored.
//
// A passive data connection must come from the control connection's peer address; one from
// anywhere else is closed and the server keeps waiting (up to 30 s) for the right one.
//
// Bounds: connections that have not logged in yet and sessions are counted apart. At most
// Options::max_logins connections wait for a login (Options::logins_per_source from one
// address); one past a bound is still served and the oldest waiting one is cut instead, so idle
// sockets never keep a real client out. A login past Options::max_connections sessions is told
// "421 Too many connections" and closed. Each connection is served by tasks of the
// process-wide executor (at most max_connections + max_logins connections, the accept loop
// answering later ones with 421); an idle session is closed after Options::idle_timeout, a connection that has not
// logged in after Options::login_timeout (421), and one after its third refused password (530,
// then 421). The argument of a command word that starts as PASS is never logged.
//
// A connection holds a thread only while it works: one waiting for its next command, or a
// download whose client takes no bytes (the socket's buffer full), is watched by the accept loop
// and goes on as an executor task once the client sends or makes room. A download whose data
// connection takes nothing for Options::data_timeout is ended (426, logged with the client's
// address). Memory per connection is the command line buffer, one transfer buffer while a transfer
// runs (256 KiB for a download, 1 MiB for an upload) and the longest listing held before it is
// sent.
//
// Thread-safety: Listen, Serve and Shutdown may be called from different threads; the host and
// logger are called from every connection's task at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "lib/connlimit/connlimit.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::ftpserver {

// What LIST, MLSD, MLST, SIZE and MDTM show of an entry.
struct FileInfo {
  std::string name;  // leaf name
  bool dir = false;
  int64_t size = 0;
  Time mod_time = Time::Unix(0);
  uint32_t mode = 0;  // permission bits (the file type bits are ignored)
  std::string owner;
  std::string group;
};

// A download handed to the server, which reads it to its end and closes it.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual io::IoResult Read(std::span<std::byte> p) = 0;
  virtual Error Close() = 0;
};

// The upload's data: reads the data connection. A Read that fails with anything but io::ErrEOF
// means the client's upload broke off: a driver must then not store what it received.
using DataReader = io::Reader;

// One per control connection, used only from that connection's task.
class Driver {
 public:
  virtual ~Driver() = default;
  // Before any command of the connection is read; id names the connection (also in CheckPasswd).
  virtual void Init(const std::string& id) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Error ChangeDir(const std::string& path) = 0;
  // Calls fn for each entry; the first error (its own or fn's) ends the listing.
  virtual Error ListDir(const std::string& path, const std::function<Error(const FileInfo&)>& fn) = 0;
  virtual Error DeleteDir(const std::string& path) = 0;
  virtual Error DeleteFile(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error MakeDir(const std::string& path) = 0;
  struct Download {
    int64_t size = 0;  // the whole file's size
    std::unique_ptr<FileReader> reader;
  };
  virtual Result<Download> GetFile(const std::string& path, int64_t offset) = 0;
  // Copies data into the file; the bytes stored.
  virtual Result<int64_t> PutFile(const std::string& path, DataReader& data, bool append) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::unique_ptr<Driver> NewDriver() = 0;
  // The login check for connection id: false refuses it (530), an error fails it (550, the text).
  virtual std::pair<bool, Error> CheckPasswd(const std::string& id, const std::string& user,
                                             const std::string& pass) = 0;
  // After the connection id has ended (logged in or not).
  virtual void ConnectionEnded(const std::string& /*id*/, bool /*logged_in*/) {}
};

// Log sink; id names the connection.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(const std::string& id, const std::string& message) = 0;
  virtual void PrintCommand(const std::string& id, const std::string& command, const std::string& params) = 0;
  virtual void PrintResponse(const std::string& id, int code, const std::string& message) = 0;
};

struct Options {
  std::string name = "FTP Server";  // SYST/FEAT do not show it; for log lines
  std::string welcome = "Welcome";  // the 220 greeting
  std::string host;                 // empty: every address
  int port = 2121;                  // 0: the system picks (see Server::Port)
  std::string public_ip;            // advertised by PASV; empty: the control connection's own address
  std::string passive_ports = "30000-32000";  // "LOW-HIGH" or one port
  int max_connections = 256;  // sessions (logged in)
  int max_logins = 128;       // connections waiting for a login
  int logins_per_source = 32;
  std::chrono::seconds idle_timeout{300};
  std::chrono::seconds login_timeout{20};
  std::chrono::seconds data_timeout{30};  // waiting for a passive connection; each data read or write
};

// The ports of a passive range: "LOW-HIGH" or "PORT", 1 to 65535, LOW <= HIGH. Errors: "invalid
// passive port range %q".
Result<std::pair<int, int>> ParsePortRange(const std::string& s);
// cwd joined with arg and cleaned: absolute, no ".", "..", empty or trailing elements, never
// above "/".
std::string ResolvePath(const std::string& cwd, const std::string& arg);
// The ls -l line of an entry, without CR LF: "drwxr-xr-x 1 owner group 0 Dec 27 12:00 name"
// (times more than 180 days from now as the year).
std::string ListLine(const FileInfo& fi, Time now);

class Server {
 public:
  Server(Options opt, Host* host, Logger* logger);
  ~Server();  // Shutdown
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Errors: "invalid passive port range %q", the system's ("listen tcp %s: …").
  Error Listen();
  // Accepts connections until Shutdown; then waits for every connection's task. Listen first.
  Error Serve();
  // Stops accepting, ends every connection and waits for them. Idempotent.
  void Shutdown();
  // The bound control port (after Listen).
  int Port() const { return port_; }
  int Connections() const;

 private:
  friend class Conn;
  void serveConn(int fd, connlimit::Gate::Ticket ticket);
  bool addConn(int fd);
  // A login on ticket's connection: false when the sessions are full.
  bool startSession(connlimit::Gate::Ticket ticket);
  void delConn(int fd);

  // A connection waiting on its client, watched by the accept loop (Serve) instead of a thread:
  // once fd (or fd2, when not -1) is ready for its events, or the deadline passes, resume runs on
  // an executor task, told whether the time ran out.
  struct Parked {
    int fd = -1;
    short events = 0;
    int fd2 = -1;
    short events2 = 0;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(bool timed_out)> resume;
  };
  void park(Parked p);
  // Runs the resume call of each on an executor task (on this thread if none can be had).
  void resume(std::vector<std::pair<Parked, bool>> due);
  std::mutex park_mu_;
  std::vector<Parked> parked_;

  Options opt_;
  Host* host_;
  Logger* logger_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written by Shutdown to stop the accept loop
  int port_ = 0;
  std::pair<int, int> passive_{0, 0};
  std::atomic<uint32_t> next_passive_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_;
  int running_ = 0;  // connection tasks not yet finished
  int sessions_ = 0;  // connections logged in
  connlimit::Gate gate_;
};

}  // namespace zorvex::ftpserver
