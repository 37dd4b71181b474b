/*
 * Runs programs as child processes whose output goes to files in a fresh temporary directory and
 * is read back once the child has ended. There are two routes: Spawn blocks until the result is
 * there, while Start forks and hands back a Started, which owns the process until Wait or its
 * destructor reaps it. Serving builds on Start, polling a port until it answers and ending the
 * server through Stop. A child that could not be started gives an Outcome with status -1 and the
 * reason in err. The directories sit in one list shared under a mutex and cleared at exit, so the
 * files outlive the run that wrote them.
 */
#include "test/run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/testutil/peer.h"
#include "lib/testutil/tempdir.h"

extern char** environ;

namespace zorvex::e2e {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directories handed out, removed with their content at exit.
std::mutex& MadeMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<testutil::TempDir>& Made() {
  // Allocated and not destroyed as a static, so the list and its mutex are still valid when the
  // exit handler uses them, whatever the order of static destruction.
  static auto* dirs = new std::vector<testutil::TempDir>();
  return *dirs;
}

void RemoveMade() {
  std::lock_guard lock(MadeMu());
  Made().clear();
}

}  // namespace

std::string TempDir() {
  // The comma expression registers the handler during the static's initialization, which happens
  // once even when several threads call this first.
  static const bool registered = (std::atexit(RemoveMade), true);
  (void)registered;
  std::lock_guard lock(MadeMu());
  return Made().emplace_back("e2e").path();
}

namespace {

// Whether the inherited variable entry ("NAME=value") is one that env sets: left out, as a
// program reads the first of two entries of one name.
bool Overridden(const char* entry, const std::map<std::string, std::string>& env) {
  const char* eq = std::strchr(entry, '=');
  // For "PATH=/bin" the name looked up is "PATH". An entry without "=" does not count as
  // overridden and is passed on.
  return eq != nullptr && env.contains(std::string(entry, eq));
}

// Runs args (the program first, looked up in PATH) with standard input from stdin_path.
Outcome Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& stdin_path) {
  const std::string dir = TempDir();
  // Files rather than pipes: the parent only waits, and a child with much output cannot stall on a
  // full pipe that nobody reads.
  const std::string out_path = dir + "/stdout", err_path = dir + "/stderr";

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "ZORVEX_", 7) == 0 || std::strncmp(*e, "XDG_", 4) == 0 || Overridden(*e, env)) continue;
    envs.emplace_back(*e);
  }
  // Keep the user's own configuration and cache out of it, unless the test names them.
  if (!env.contains("XDG_CONFIG_HOME")) envs.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  if (!env.contains("XDG_CACHE_HOME")) envs.push_back("XDG_CACHE_HOME=" + dir + "/cache");
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Taken only after envs is complete, since a later push_back could move the strings and leave
  // these pointers dangling. The null pointer ends the array.
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  Outcome o;
  // posix_spawnp returns the error number instead of setting errno, so the message is made from
  // rc.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    o.err = std::string("spawn failed: ") + std::strerror(rc);
    return o;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) o.status = 128 + WTERMSIG(status);
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

std::vector<std::string> WithBinary(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZORVEX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Outcome Zorvex(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return Spawn(WithBinary(args), env, "/dev/null");
}

Outcome ZorvexWithInput(const std::vector<std::string>& args, const std::string& input,
                        const std::map<std::string, std::string>& env) {
  const std::string path = TempDir() + "/stdin";
  // The temporary stream is closed at the end of this statement, so the input is fully written
  // before Spawn opens the file.
  std::ofstream(path, std::ios::binary) << input;
  return Spawn(WithBinary(args), env, path);
}

Outcome Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return Spawn(args, env, "/dev/null");
}

}  // namespace zorvex::e2e

namespace zorvex::e2e {

Started::Started(Started&& o) noexcept
    : pid_(o.pid_), out_path_(std::move(o.out_path_)), err_path_(std::move(o.err_path_)),
      spawn_error_(std::move(o.spawn_error_)) {
  // Ownership has moved: without this the source's destructor would kill the process that the new
  // object now holds.
  o.pid_ = -1;
}

Started::~Started() {
  // Nothing to do after Wait, a move or a failed start. The test also matters because kill with 0
  // or -1 addresses groups of processes, not one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Started::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

Outcome Started::Wait() {
  Outcome o;
  if (pid_ <= 0) {
    // A failed Start reports its own error here; a default-constructed, moved-from or already
    // waited-for object gives "not started".
    o.err = spawn_error_.empty() ? "not started" : spawn_error_;
    return o;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  // Once reaped, the number may be given to another process, so neither Signal nor the destructor
  // may use it again.
  pid_ = -1;
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.status = 128 + WTERMSIG(status);
  o.out = ReadFile(out_path_);
  o.err = ReadFile(err_path_);
  return o;
}

Started Start(const std::vector<std::string>& args, const RunOptions& opts) {
  const std::string dir = TempDir();
  Started s;
  s.out_path_ = dir + "/stdout";
  s.err_path_ = dir + "/stderr";
  // Without root the uid is ignored and the program runs as the current user.
  const bool switch_user = opts.uid >= 0 && ::geteuid() == 0;
  if (switch_user) {
    // The program writes its configuration and cache below this directory.
    (void)::chown(dir.c_str(), opts.uid, opts.uid);
  }

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "ZORVEX_", 7) == 0 || std::strncmp(*e, "XDG_", 4) == 0 || Overridden(*e, opts.env)) {
      continue;
    }
    envs.emplace_back(*e);
  }
  if (!opts.env.contains("XDG_CONFIG_HOME")) envs.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  if (!opts.env.contains("XDG_CACHE_HOME")) envs.push_back("XDG_CACHE_HOME=" + dir + "/cache");
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  // Both arrays are built before the fork, because allocating memory in the child could deadlock
  // on a lock held by another thread at that moment.
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child uses execve, which does not search PATH, unlike the lookup in Spawn.
  std::vector<std::string> argv_s = {ZORVEX_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Opened here, so that the child only has to put them in place.
  const int in = ::open(opts.stdin_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // Close-on-exec drops this descriptor when the program starts, while the copy made by dup2 does
  // not inherit the flag. Being opened before the user switch, the file can be written by the
  // child even though it is created with mode 0600 for this process's user.
  const int out = ::open(s.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(s.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) {
    s.spawn_error_ = std::string("cannot open the standard streams: ") + std::strerror(errno);
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
    return s;
  }
  const pid_t pid = ::fork();
  // Failures in the child show up only as exit status: 126 when the streams or the user could not
  // be set, 127 when execve failed.
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    // The groups and the group ID go first, as after setuid the process no longer has the right to
    // change them.
    if (switch_user && (::setgroups(0, nullptr) != 0 || ::setgid(opts.uid) != 0 || ::setuid(opts.uid) != 0)) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid < 0) {
    s.spawn_error_ = std::string("fork failed: ") + std::strerror(errno);
    return s;
  }
  s.pid_ = pid;
  return s;
}

Outcome ZorvexWith(const std::vector<std::string>& args, const RunOptions& opts) { return Start(args, opts).Wait(); }

Serving::Serving(std::vector<std::string> args, const std::string& addr_flag, std::vector<std::string> extra) {
  // Another process can take the port between its choice and the server's bind, so each attempt
  // picks a new one. With 600 probes 50 ms apart, five failed attempts take about 150 s.
  for (int attempt = 0; attempt < 5 && !up_; attempt++) {
    port_ = testutil::FreePort();
    std::vector<std::string> all = args;
    all.insert(all.end(), {addr_flag, "127.0.0.1:" + std::to_string(port_)});
    all.insert(all.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Started>(Start(all, RunOptions{}));
    for (int i = 0; i < 600 && !up_; i++) {
      if (testutil::PortOpen(port_)) {
        up_ = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // Ends and reaps the failed attempt before the next; after the last one proc_ is empty and
    // pid() gives -1.
    if (!up_) Stop();
  }
}

Serving::~Serving() {
  // Stop dereferences proc_, which is empty after an earlier Stop or when no attempt succeeded.
  if (proc_) Stop();
}

std::string Serving::URL(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

void Serving::Signal(int sig) const { proc_->Signal(sig); }

int Serving::pid() const { return proc_ ? proc_->pid() : -1; }

Outcome Serving::Stop() {
  proc_->Signal(SIGTERM);
  // Blocks until the server has ended, so its output is complete when read.
  Outcome o = proc_->Wait();
  proc_.reset();
  return o;
}

}  // namespace zorvex::e2e
