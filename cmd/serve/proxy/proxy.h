#pragma once
// The authentication proxy: a login (user name and password) becomes a remote of its own, made
// from the backend configuration that an external program answers for it.
//
//   ZX_ASSIGN_OR_RETURN(auto p, proxy::New(proxyflags::ProxyFlagsOpt()));
//   auto [vfs, key, err] = p->Call("alice", "secret");   // on a login
//   vfs::VFSPtr v = p->Get(key);                          // later requests of that login
//
// The program (--auth-proxy, split at runs of white space, started without a shell) reads
//   {
//   	"pass": "secret",
//   	"user": "alice"
//   }
// on its standard input and answers one JSON object of strings on its standard output: "type"
// (the backend), "_root" (the path inside it, may be empty), optionally "_obscure" (keys whose
// values are obscured before the backend reads them), and backend options. The remote is named
// "proxy-USER" and comes from the process-wide Fs cache under "proxy-USER:ROOT"; options the
// answer lacks get the backend's current value when that is not empty. Each user's VFS is kept 5
// minutes after its last use (checked every minute) together with a bcrypt hash (cost 10) of the
// password that made it; while it lives, logins are checked against the hash and the program is
// not run again.
//
// Errors of Call (outermost first, then ": " and the cause):
//   "proxy: failed on [PROG ARGS]: \"STDERR\"" (start failure or non-zero exit, stderr trimmed);
//   "proxy: failed to read output of N bytes" (not one JSON object of strings; the cause names a
//     byte offset and never quotes the output, which holds the backend's credentials);
//   "proxy" (obscuring failed); "proxy: type not set in result"; "proxy: _root not set in
//   result"; "proxy: couldn't find backend for \"TYPE\""; "proxy: failed to create backend";
//   "proxy: incorrect password".
//
// Thread-safety: Call and Get may be called from any number of threads. The program runs outside
// the cache's lock; two overlapping first logins of one user both run it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <map>

#include "cmd/serve/proxy/proxyflags/proxyflags.h"
#include "lib/errors/errors.h"
#include "lib/expiremap/expiremap.h"
#include "vfs/vfs.h"

namespace zorvex::proxy {

// The "Auth Proxy" section that ends the help of the servers taking --auth-proxy.
extern const std::string_view Help;

struct cacheEntry {
  vfs::VFSPtr vfs;
  std::string pwHash;
};

class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// Error "--auth-proxy %q names no program to run" for a value of only white space (so a server
// refuses to start); nothing is run.
Result<ProxyPtr> New(const Options& opt);
// New with the cache's clock and timings (tests).
Result<ProxyPtr> NewWithCache(const Options& opt, expiremap::Options cache_opt);

struct CallResult {
  vfs::VFSPtr vfs;
  std::string key;
  Error err;
};

class Proxy {
 public:
  explicit Proxy(const Options& opt, std::vector<std::string> cmd_line, expiremap::Options cache_opt);

  // The login check: the user's VFS and the key (the user name) for Get, or the error.
  CallResult Call(const std::string& user, const std::string& pass);
  // The VFS of the live entry under key (a use of it), or null.
  vfs::VFSPtr Get(const std::string& key);

  const Options Opt;
  const std::vector<std::string>& cmdLine() const { return cmdLine_; }

  // Internal steps, open to tests: runs the program with the input map and returns its answer.
  Result<std::map<std::string, std::string>> run(const std::map<std::string, std::string>& in);
  // Makes the entry for a first login.
  Result<std::shared_ptr<cacheEntry>> call(const std::string& user, const std::string& pass);

 private:
  std::vector<std::string> cmdLine_;
  expiremap::Cache<std::shared_ptr<cacheEntry>> vfsCache_;
};

// ---- Package internals, open to tests ----
// The input JSON: members sorted by key, one per line indented by a tab, "<", ">", "&" (and
// U+2028, U+2029) as \u escapes, no newline at the end.
std::string marshalInput(const std::map<std::string, std::string>& in);
// Parses one JSON object whose values are all strings ("null" gives an empty map); errors name a
// byte offset of the input, never its text.
Result<std::map<std::string, std::string>> parseAnswer(std::string_view text);
// bcrypt at cost 10, and its check.
Result<std::string> hashPassword(std::string_view pass);
bool checkPassword(std::string_view hash, std::string_view pass);

}  // namespace zorvex::proxy
