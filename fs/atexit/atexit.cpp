#include "fs/atexit/atexit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/log.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::atexit {
namespace {

using Fn = std::shared_ptr<const std::function<void()>>;

struct Handlers {
  // Recursive so that a handler calling Register, Unregister or Run does not wait for itself.
  std::recursive_mutex mu;
  std::vector<Fn> fns;
  bool ran = false;
};

struct Catching {
  std::mutex mu;
  bool start_consumed = false;
  bool on = false;
  int pipe_w = -1;
  struct sigaction old_int {};
  struct sigaction old_term {};
};

Handlers& H() {
  static Handlers* h = new Handlers();
  return *h;
}

Catching& C() {
  static Catching* c = new Catching();
  return *c;
}

// Read by the signal handler, which may use nothing but async-signal-safe operations.
std::atomic<int> g_signal_fd{-1};
std::atomic<bool> g_signal_received{false};
std::atomic<bool> g_exit_status_zero{false};
thread_local bool t_is_signal_thread = false;

// A zero byte in the pipe means "catching stopped"; signal numbers are never zero.
constexpr unsigned char kStopByte = 0;

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(fd, &b, 1);  // a full pipe already holds a request
    (void)n;
  }
  errno = saved;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return gofmt::Sprintf("signal %d", sig);
  }
}

void WaitForSignal(int fd) {
  unsigned char b = kStopByte;
  ssize_t n;
  do {
    n = ::read(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || b == kStopByte) return;
  int sig = b;
  t_is_signal_thread = true;
  g_signal_received.store(true);
  fs::Infof(nullptr, "Signal received: %s", SignalName(sig));
  Run();
  fs::Infof(nullptr, "Exiting...");
  int status = g_exit_status_zero.load() ? 0 : 128 + sig;
  std::fflush(nullptr);
  // Other threads may still be working: skip static destructors, which they might be using.
  std::_Exit(status);
}

// Called with C().mu held.
void StartCatchingLocked(Catching& c) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    fs::Errorf(nullptr, "Failed to catch signals: %v", errors::Errno(errno));
    return;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(WaitForSignal, fds[0]).detach();
  } catch (const std::system_error& e) {
    fs::Errorf(nullptr, "Failed to catch signals: %s", e.what());
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  c.pipe_w = fds[1];
  g_signal_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &c.old_int);
  sigaction(SIGTERM, &sa, &c.old_term);
  c.on = true;
}

}  // namespace

FnHandle Register(std::function<void()> fn) {
  FnHandle h(std::make_shared<const std::function<void()>>(std::move(fn)));
  {
    std::lock_guard<std::recursive_mutex> l(H().mu);
    H().fns.push_back(h.fn_);
  }
  Catching& c = C();
  std::lock_guard<std::mutex> l(c.mu);
  if (!c.start_consumed) {
    c.start_consumed = true;
    StartCatchingLocked(c);
  }
  return h;
}

void Unregister(const FnHandle& h) {
  if (!h) return;
  std::lock_guard<std::recursive_mutex> l(H().mu);
  auto& fns = H().fns;
  fns.erase(std::remove(fns.begin(), fns.end(), h.fn_), fns.end());
}

void IgnoreSignals() {
  Catching& c = C();
  std::lock_guard<std::mutex> l(c.mu);
  c.start_consumed = true;
  if (!c.on) return;
  sigaction(SIGINT, &c.old_int, nullptr);
  sigaction(SIGTERM, &c.old_term, nullptr);
  g_signal_fd.store(-1);
  // The pipe stays open: a signal handler still running on another thread may be about to write
  // to it, and a closed descriptor number could by then belong to some other file.
  unsigned char b = kStopByte;
  ssize_t n = ::write(c.pipe_w, &b, 1);
  (void)n;
  c.on = false;
}

void Run() {
  {
    Handlers& h = H();
    std::lock_guard<std::recursive_mutex> l(h.mu);
    if (!h.ran) {
      h.ran = true;
      std::vector<Fn> todo = h.fns;
      for (const Fn& fn : todo) {
        // A handler may have unregistered one that has not run yet.
        if (std::find(h.fns.begin(), h.fns.end(), fn) == h.fns.end()) continue;
        if (!*fn) continue;
        try {
          (*fn)();
        } catch (const std::exception& e) {
          fs::Errorf(nullptr, "Exit handler failed: %s", e.what());
        } catch (...) {
          fs::Errorf(nullptr, "Exit handler failed: unknown exception");
        }
      }
    }
  }
  if (g_signal_received.load() && !t_is_signal_thread) {
    // The signal thread is ending the process with the signal's status; do not race it with ours.
    for (;;) ::pause();
  }
}

void SetSignalExitStatusZero(bool zero) { g_exit_status_zero.store(zero); }

}  // namespace zorvex::atexit
