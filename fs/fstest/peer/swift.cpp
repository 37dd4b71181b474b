/*
 * Runs a one-node Swift store for tests by driving a bash script and the swift command-line tools
 * as child processes. Run is the base for all of these; StartIn starts a node through it and
 * FromEnv turns the env file in the node's directory into a SwiftNode. Start gives the caller a
 * node of its own, which the destructor stops, while SharedSwiftNode finds or starts one per
 * binary path under file locks. Locks for shared use and leased accounts sit in Held until the
 * process exits. Failures come back as errors prefixed "swift node: ", which SwiftPackagesMissing
 * relies on.
 */
#include "fs/fstest/peer/swift.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "fs/fstest/peer/peer.h"
#include "lib/context/context.h"
#include "lib/gofmt/gofmt.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"

namespace zorvex::fstest::peer {

namespace {

// A Run that fails before or at fork returns this untouched: status -1 with both strings empty.
struct Ran {
  int status = -1;  // exit status; -1 when it could not run or died by a signal
  std::string out, err;
};

// Runs argv (argv[0] looked up in PATH) with extra "K=V" entries added to the environment, and
// collects its output. Descriptors of ours stay closed in the child (they are all O_CLOEXEC or
// closed here), so a server the command leaves running never holds our pipes or locks.
Ran Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  Ran r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  // Everything the child needs is built before fork: it may only call async-signal-safe functions.
  std::vector<char*> args;
  // execvpe wants char* pointers, so these point into the caller's strings, which outlive the
  // exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Stdin is /dev/null so that a command which reads input gets end of file instead of waiting.
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the original
    // pipe ends do not.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  char buf[8192];
  // Both pipes are drained together: reading one to its end first could block the child on the
  // other once that pipe is full. The loop has no time limit and ends when every holder of the
  // write ends has closed them, so a server left running must have its output redirected.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors and sets their revents to 0, so a finished pipe stays in
        // the array without waking the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Keeps the last n bytes, then drops trailing line ends: of 2500 bytes the first 500 go, and the
// result may be shorter than 2000.
std::string Tail(const std::string& s, size_t n = 2000) {
  std::string t = s.size() > n ? s.substr(s.size() - n) : s;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Status 127 is what Run's child exits with when exec fails. Otherwise the message quotes stderr,
// or stdout when stderr is empty.
Error RanError(const std::string& what, const Ran& r) {
  if (r.status == 127) return Errorf("%s: command not found", what);
  return Errorf("%s: exit status %d: %s", what, r.status, Tail(r.err.empty() ? r.out : r.err));
}

// Splits at the first '=', so "K=a=b" gives K the value "a=b". Lines without '=' are skipped, a
// repeated key keeps its last value, and quotes are not removed.
Result<std::map<std::string, std::string>> ReadEnv(const std::string& file) {
  std::ifstream in(file);
  if (!in) return Errorf("swift node: cannot read %s", file);
  std::map<std::string, std::string> m;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// A key missing from env reads as "" and a missing port as 0, which is how an absent second proxy
// shows. This also replaces the struct's defaults for User, Key and Account. Only the full proxy's
// auth URL and port are required; a missing pids file just leaves pids empty.
Result<std::shared_ptr<SwiftNode>> FromEnv(const std::string& dir) {
  auto env = ReadEnv(dir + "/env");
  if (!env.ok()) return env.error();
  auto& e = env.value();
  auto n = std::make_shared<SwiftNode>();
  n->Dir = dir;
  n->AuthURL = e["SWIFT_AUTH_URL"];
  n->User = e["SWIFT_USER"];
  n->Key = e["SWIFT_KEY"];
  n->Account = e["SWIFT_ACCOUNT"];
  n->StorageURL = e["SWIFT_STORAGE_URL"];
  n->ProxyPort = std::atoi(e["SWIFT_PROXY_PORT"].c_str());
  n->PlainProxyAuthURL = e["SWIFT_PLAIN_AUTH_URL"];
  n->PlainProxyStorageURL = e["SWIFT_PLAIN_STORAGE_URL"];
  n->PlainProxyPort = std::atoi(e["SWIFT_PLAIN_PROXY_PORT"].c_str());
  n->ContainerConf = e["SWIFT_CONTAINER_CONF"];
  n->ProxyConf = e["SWIFT_PROXY_CONF"];
  n->PlainProxyConf = e["SWIFT_PLAIN_PROXY_CONF"];
  if (n->AuthURL.empty() || n->ProxyPort == 0) return Errorf("swift node: %s/env names no proxy", dir);
  std::ifstream pids(dir + "/pids");
  for (int p; pids >> p;) n->pids.push_back(p);
  return n;
}

Result<std::shared_ptr<SwiftNode>> StartIn(const std::string& dir, const SwiftOptions& o,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"bash", SwiftNodeScript(), "start", dir, "--workers", std::to_string(o.workers)};
  if (!o.plain_proxy) argv.push_back("--no-plain");
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The ports are free when chosen but another process may take one before a server binds it
  // (many tests pick ports at once): a failed start is tried again. The script stops and removes
  // what it started when it fails; a missing package (exit status 3) is final.
  Ran r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Ports claimed the way every peer's are, so that other test processes pass them over.
    std::string ports;
    // Six fresh ports for each attempt, separated by spaces, whether or not the second proxy is
    // wanted.
    for (int i = 0; i < 6; ++i) ports += (i ? " " : "") + std::to_string(FreePort());
    r = Run(argv, {"ZORVEX_SWIFT_PORTS=" + ports});
    if (r.status == 0 || r.status == 3 || r.status == 2) break;
  }
  // The script's message is passed on unchanged because SwiftPackagesMissing matches its wording
  // from the first character.
  if (r.status != 0) {
    std::string msg = Tail(r.err);
    // The script's own words already start with "swift node: ".
    if (msg.rfind("swift node: ", 0) == 0) return errors::New(msg);
    return RanError("swift node: " + SwiftNodeScript(), r);
  }
  return FromEnv(dir);
}

// Zero-padded to 16 digits, so StartShared can always cut 12 from it.
std::string Hex(uint64_t v) { return gofmt::Sprintf("%016x", v); }

// The locks a process holds for its life (leases and shared-node use): never closed.
std::mutex& HeldMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<int>& Held() {
  static auto* v = new std::vector<int>;
  return *v;
}

// Close-on-exec matters here: a flock belongs to the open file, which a forked child shares, so a
// command that inherited the descriptor would keep the lock after we let it go.
int OpenLock(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

// Retries only when a signal interrupts the call. With LOCK_NB a lock held elsewhere comes back as
// -1 at once.
int FlockRetry(int fd, int op) {
  int rc;
  while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  return rc;
}

// The start lock is held from the check until the users lock is taken, so processes of one binary
// go through here one at a time: the first starts the node and the rest find it answering. A node
// named by ZORVEX_SWIFT_NODE_DIR skips the check and both locks.
Result<std::shared_ptr<SwiftNode>> StartShared() {
  if (const char* d = std::getenv("ZORVEX_SWIFT_NODE_DIR"); d != nullptr && *d != '\0') return SwiftNode::Attach(d);
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string base = std::filesystem::temp_directory_path().string() + "/zorvex-swift-" +
                     Hex(std::hash<std::string>{}(exe)).substr(0, 12);
  std::filesystem::create_directories(base, ec);
  if (ec) return Errorf("swift node: cannot make %s: %s", base, ec.message());
  int start = OpenLock(base + "/start.lock");
  if (start < 0) return Errorf("swift node: cannot open %s/start.lock: %v", base, errors::Errno(errno));
  if (FlockRetry(start, LOCK_EX) != 0) {
    ::close(start);
    return Errorf("swift node: cannot lock %s/start.lock", base);
  }
  const std::string dir = base + "/node";
  // Starts as an error so that a failed check and an unreadable env file both lead to a fresh
  // start below.
  Result<std::shared_ptr<SwiftNode>> node = errors::New("unset");
  if (Run({"bash", SwiftNodeScript(), "check", dir}).status == 0) node = FromEnv(dir);
  if (!node.ok()) {
    // A node left from an earlier run that no longer answers: stop what is left of it first.
    (void)Run({"bash", SwiftNodeScript(), "stop", dir});
    node = StartIn(dir, SwiftOptions{}, {"--linger", "20"});
  }
  if (node.ok()) {
    // The lock file sits beside the node's directory, not in it, so it remains when that directory
    // is removed. The lock is shared, so any number of processes can hold it together.
    int users = OpenLock(base + "/users.lock");
    if (users < 0 || FlockRetry(users, LOCK_SH) != 0) {
      node = errors::New("swift node: cannot lock " + base + "/users.lock");
      if (users >= 0) ::close(users);
    } else {
      std::lock_guard lock(HeldMu());
      Held().push_back(users);
    }
  }
  ::close(start);  // releases the start lock
  return node;
}

}  // namespace

// Only Start sets owned, so attached and shared nodes keep running. Run waits for the script, so
// the stop command has finished when the destructor returns.
SwiftNode::~SwiftNode() {
  if (owned && !Dir.empty()) (void)Run({"bash", SwiftNodeScript(), "stop", Dir});
}

Result<std::shared_ptr<SwiftNode>> SwiftNode::Start(SwiftOptions options) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/zorvex-swift-node-XXXXXX";
  // mkdtemp rewrites the X's in place, so tmpl is the real directory name from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) return Errorf("swift node: mkdtemp: %v", errors::Errno(errno));
  auto node = StartIn(tmpl, options, {"--owner", std::to_string(::getpid())});
  if (!node.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return node.error();
  }
  node.value()->owned = true;
  return node;
}

// Reads files only and contacts nothing, so success does not show that the node is running.
Result<std::shared_ptr<SwiftNode>> SwiftNode::Attach(const std::string& dir) { return FromEnv(dir); }

namespace {
// The client is built once, shared by all threads and never destroyed. If building it fails, the
// null pointer is kept and every later call returns the same error.
Result<SwiftToken> V1(const std::string& auth_url, const std::string& user, const std::string& key) {
  static auto* client = [] {
    httpclient::Options o;
    o.proxy = httpclient::ProxyConfig{};
    auto c = httpclient::Client::New(std::move(o));
    return new std::shared_ptr<httpclient::Client>(c.ok() ? c.value() : nullptr);
  }();
  if (*client == nullptr) return errors::New("swift node: v1 auth: no HTTP client");
  httpclient::Request req;
  req.url = auth_url;
  req.header.Set("X-Auth-User", user);
  req.header.Set("X-Auth-Key", key);
  req.secret = true;
  auto res = (*client)->Do(Context::Background(), std::move(req));
  if (!res.ok()) return Errorf("swift node: v1 auth: %v", res.error());
  auto& r = res.value();
  std::string body = io::ReadAll(*r.body).value_or("");
  SwiftToken t{r.header.Get("X-Storage-Url"), r.header.Get("X-Auth-Token")};
  // A 200 without both headers is an error too, so callers never get a half-filled token.
  if (r.status_code != 200 || t.Token.empty() || t.StorageURL.empty())
    return Errorf("swift node: v1 auth: %s: %s", r.status, body);
  return t;
}
}  // namespace

Result<SwiftToken> SwiftNode::AuthV1(bool plain) const {
  if (plain && PlainProxyAuthURL.empty()) return errors::New("swift node: v1 auth: no second proxy");
  return V1(plain ? PlainProxyAuthURL : AuthURL, User, Key);
}

Result<SwiftToken> SwiftNode::AuthV1(const SwiftAccount& as, bool plain) const {
  if (plain && PlainProxyAuthURL.empty()) return errors::New("swift node: v1 auth: no second proxy");
  return V1(plain ? PlainProxyAuthURL : AuthURL, as.User, as.Key);
}

// Waits for the single pass to end, so an account HEAD sent after this returns can see the new
// figures.
Error SwiftNode::RunContainerUpdater() const {
  Ran r = Run({"swift-container-updater", ContainerConf, "once"});
  if (r.status != 0) return RanError("swift-container-updater", r);
  return {};
}

namespace {
// The arguments go to the client without a shell, so spaces and quotes in names need no escaping.
// Output is returned untrimmed, as in "o\n" for a listing of one object; stderr is dropped on
// success.
Result<std::string> CLI(const std::string& auth, const std::string& user, const std::string& key,
                        const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"swift", "-A", auth, "-U", user, "-K", key};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r = Run(argv);
  if (r.status != 0) return RanError("swift " + (args.empty() ? std::string() : args[0]), r);
  return r.out;
}
}  // namespace

Result<std::string> SwiftNode::SwiftCLI(const std::vector<std::string>& args) const {
  return CLI(AuthURL, User, Key, args);
}

Result<std::string> SwiftNode::PlainSwiftCLI(const std::vector<std::string>& args) const {
  if (PlainProxyAuthURL.empty()) return errors::New("swift node: no second proxy");
  return CLI(PlainProxyAuthURL, User, Key, args);
}

Result<std::string> SwiftNode::SwiftCLI(const SwiftAccount& as, const std::vector<std::string>& args) const {
  return CLI(AuthURL, as.User, as.Key, args);
}

// Cannot report an error: with plain set and no second proxy, ST_AUTH comes out empty, so check
// PlainProxyAuthURL first.
std::vector<std::string> SwiftNode::CLIEnv(bool plain) const {
  return {"ST_AUTH=" + (plain ? PlainProxyAuthURL : AuthURL), "ST_USER=" + User, "ST_KEY=" + Key};
}

// Tries iso1 to iso16 in order and takes the first whose lock file is free. Each call opens the
// file anew, so a lease conflicts with others in the same process too, and two calls give two
// accounts.
Result<SwiftAccount> SwiftNode::LeaseAccount() const {
  constexpr int kSpare = 16;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    for (int i = 1; i <= kSpare; ++i) {
      const std::string name = "iso" + std::to_string(i);
      int fd = OpenLock(Dir + "/lease-" + name + ".lock");
      if (fd < 0) return Errorf("swift node: cannot open a lease file in %s: %v", Dir, errors::Errno(errno));
      if (FlockRetry(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      SwiftAccount a;
      a.User = name + ":tester";
      a.Key = "testing";
      a.Name = "AUTH_" + name;
      a.StorageURL = "http://127.0.0.1:" + std::to_string(ProxyPort) + "/v1/" + a.Name;
      if (PlainProxyPort != 0)
        a.PlainStorageURL = "http://127.0.0.1:" + std::to_string(PlainProxyPort) + "/v1/" + a.Name;
      // Whatever an earlier lease left behind goes, so the account's figures start at zero.
      auto out = SwiftCLI(a, {"delete", "--all"});
      // Closing the descriptor gives the lease back; the error is returned without trying another
      // account.
      if (!out.ok()) {
        ::close(fd);
        return Errorf("swift node: emptying %s: %v", a.Name, out.error());
      }
      std::lock_guard lock(HeldMu());
      Held().push_back(fd);
      return a;
    }
    // Checked only after a full pass, so every account is tried at least once.
    if (std::chrono::steady_clock::now() > deadline) return errors::New("swift node: every spare account is leased");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// For example "harness-4242-1k3x9qa": pid 4242, first call, then six characters fixed for the
// process. The pid separates running processes, the counter separates calls, and the random part
// guards against names left on a shared node by an earlier process with the same pid.
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const std::string letters = [] {
    std::random_device rd;
    std::mt19937 g(rd());
    std::string s;
    const char* abc = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i) s += abc[g() % 36];
    return s;
  }();
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + letters;
}

Result<std::shared_ptr<SwiftNode>> SharedSwiftNode() {
  // Never destroyed: tests may still run in other threads while the process exits.
  static auto* mu = new std::mutex;
  static auto* node = new std::optional<Result<std::shared_ptr<SwiftNode>>>;
  std::lock_guard lock(*mu);
  // The mutex stays held during the start, so other threads wait for it and then get the same
  // result. A failure is stored as well and not retried in this process.
  if (!node->has_value()) node->emplace(StartShared());
  return **node;
}

// Both the prefix and the phrase must match, so the phrase has to stay in step with the script's
// text. "swift node: the proxy did not start" gives false.
bool SwiftPackagesMissing(const Error& err) {
  const std::string m = err.Message();
  return m.rfind("swift node: ", 0) == 0 && m.find(" is not installed (scripts/deps.sh --test installs it)") != std::string::npos;
}

// The environment is read at each call, and an empty value counts as unset. The fallback is a
// macro the build must define.
std::string SwiftNodeScript() {
  if (const char* s = std::getenv("ZORVEX_SWIFT_NODE_SCRIPT"); s != nullptr && *s != '\0') return s;
  return ZORVEX_SWIFT_NODE_SCRIPT;
}

}  // namespace zorvex::fstest::peer
