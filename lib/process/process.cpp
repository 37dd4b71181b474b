/*
 * Turns an Options into a running process and brings back its wait status. Start and StartDetached
 * both build the program through Spawn, the latter inside a forked intermediate process. A Child
 * owns its pid until a wait collects the process or the pid is moved out; a pid_ of -1 means
 * nothing is owned, and Wait, TryWait, Kill and the destructor test for that first. Run joins
 * these parts: it makes three pipes, starts the child on them, moves data in a poll loop, then
 * closes its ends before waiting.
 */
#include "lib/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "lib/gofmt/gofmt.h"
#include "lib/io/nosigpipe.h"

extern char** environ;

namespace zorvex::process {
namespace {

Result<int> WaitPid(pid_t pid) {
  int status = 0;
  // A signal handled in this process can interrupt the wait, which says nothing about the child,
  // so only other errors end the loop.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Errno(errno);
  }
  return status;
}

// Starts opt's program; the errno of a failed start.
int Spawn(const Options& opt, pid_t* pid) {
  if (opt.argv.empty()) return EINVAL;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  const int std_fds[3] = {opt.stdin_fd, opt.stdout_fd, opt.stderr_fd};
  for (int n = 0; n < 3; ++n) {
    if (std_fds[n] == kDevNull) {
      posix_spawn_file_actions_addopen(&fa, n, "/dev/null", n == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (std_fds[n] != kInherit) {
      posix_spawn_file_actions_adddup2(&fa, std_fds[n], n);
    }
  }
  // The child carries out file actions in the order they were added, so these duplications see the
  // standard streams already replaced.
  for (const auto& [from, to] : opt.fds) posix_spawn_file_actions_adddup2(&fa, from, to);
  if (opt.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  // The pointers borrow from opt's strings, which outlive the spawn call; the array must end in a
  // null pointer.
  for (const std::string& a : opt.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opt.env) {
    for (const std::string& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // An env that is set but empty gives the child an empty environment; only an unset one passes on
  // the parent's.
  char** env = opt.env ? envp.data() : environ;
  const std::string& file = opt.program.empty() ? opt.argv[0] : opt.program;
  const int rc = file.find('/') == std::string::npos ? ::posix_spawnp(pid, file.c_str(), &fa, &attr, argv.data(), env)
                                                     : ::posix_spawn(pid, file.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Error StartError(const Options& opt, int rc) {
  const std::string& name = opt.program.empty() ? (opt.argv.empty() ? std::string() : opt.argv[0]) : opt.program;
  return errors::Wrap(errors::Errno(rc), gofmt::Sprintf("exec: %q", name));
}

// Storing -1 makes a second close harmless and lets Run use the sign of a descriptor to tell
// whether a stream is still open.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // With pid_ 10 and o.pid_ 20, this object ends with 20, o with -1, and old takes 10, whose
    // process its destructor kills and reaps.
    Child old(std::exchange(pid_, std::exchange(o.pid_, -1)));
  }
  return *this;
}

Child::~Child() {
  // Zero and negative pids address process groups or every process in kill, so they must not get
  // past here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)WaitPid(pid_);
}

Result<int> Child::Wait() {
  if (pid_ <= 0) return errors::New("process already waited for");
  Result<int> status = WaitPid(pid_);
  // Cleared even after a failed wait: once reaped, the number may be reused, and the destructor
  // would signal a stranger.
  pid_ = -1;
  return status;
}

std::optional<int> Child::TryWait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  // Zero means still running and -1 a failed call; both yield nothing and keep the pid.
  if (w != pid_) return std::nullopt;
  pid_ = -1;
  return status;
}

Error Child::Kill(int sig) {
  if (pid_ <= 0) return errors::New("process already waited for");
  if (::kill(pid_, sig) != 0) return errors::Errno(errno);
  return Error();
}

Result<Child> Start(const Options& opt) {
  pid_t pid = 0;
  if (int rc = Spawn(opt, &pid); rc != 0) return StartError(opt, rc);
  return Child(pid);
}

Error StartDetached(const Options& opt) {
  // The intermediate child only spawns and ends: the errno of its start is its exit status.
  const pid_t mid = ::fork();
  if (mid < 0) return StartError(opt, errno);
  if (mid == 0) {
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    pid_t pid = 0;
    ::_exit(Spawn(opt, &pid));
  }
  ZX_ASSIGN_OR_RETURN(int status, WaitPid(mid));
  // A missing program makes Spawn return ENOENT, which travels here as exit status 2 and becomes
  // an errno again.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return StartError(opt, WEXITSTATUS(status));
  if (!WIFEXITED(status)) return StartError(opt, ECHILD);
  return Error();
}

Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return errors::Errorf("exit status %d", WEXITSTATUS(status));
  }
  return errors::Errorf("signal: %d", WIFSIGNALED(status) ? WTERMSIG(status) : status);
}

Result<RunResult> Run(const Context& ctx, Options opt, std::string_view input, size_t max_output) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) CloseFd(p[0]), CloseFd(p[1]);
  };
  // Close-on-exec leaves the child only its duplicated ends. If it also inherited the write end of
  // its own input, it would never see end of file there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    Error e = errors::Errno(errno);
    close_all();
    return e;
  }
  opt.stdin_fd = in[0];
  opt.stdout_fd = out[1];
  opt.stderr_fd = err[1];
  Result<Child> started = Start(opt);
  // The child has its copies now. Keeping out[1] or err[1] open here would stop the reads below
  // from ever reaching end of file.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (!started.ok()) {
    close_all();
    return started.error();
  }
  Child child = std::move(*started);
  RunResult res;
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) CloseFd(in[1]);
  bool cancelled = false;
  char buf[16384];
  // Ends when both outputs reach end of file, not when the child exits; unsent input does not keep
  // it going.
  while (out[0] >= 0 || err[0] >= 0) {
    pollfd p[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in[1] >= 0) p[idx_in = n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) p[idx_out = n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) p[idx_err = n++] = {err[0], POLLIN, 0};
    // Woken now and then to see a cancelled context.
    const int got = ::poll(p, static_cast<nfds_t>(n), 200);
    if (ctx.Err()) {
      cancelled = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    if (got <= 0) continue;
    if (idx_in >= 0 && p[idx_in].revents != 0) {
      // A program that ends without reading all its input makes the write fail (EPIPE); it must
      // not end this process.
      io::NoSigpipe no_sigpipe;
      const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A full pipe (EAGAIN) is tried again next round. The input end is closed on completion, so
      // the program sees end of file, or on a real error such as EPIPE, after which output is
      // still collected.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) CloseFd(in[1]);
    }
    for (auto [idx, fd, dst] : {std::tuple{idx_out, &out[0], &res.out}, std::tuple{idx_err, &err[0], &res.err}}) {
      if (idx < 0 || p[idx].revents == 0) continue;
      const ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r > 0) {
        dst->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(*fd);
      }
    }
    // Checked after the reads and never trimmed: with a limit of 4096, a single read may leave
    // 16384 bytes in the result.
    if (res.out.size() + res.err.size() > max_output) {
      res.cut = true;
      break;
    }
  }
  // The kill must precede Wait, which would otherwise last as long as the program does.
  if (cancelled || res.cut) child.Kill(SIGKILL).Ignore();
  close_all();
  ZX_ASSIGN_OR_RETURN(res.status, child.Wait());
  if (cancelled) return ctx.Err();
  return res;
}

}  // namespace zorvex::process
