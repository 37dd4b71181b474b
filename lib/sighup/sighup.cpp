/*
 * Runs the subscribers' functions when SIGHUP arrives. The signal handler only writes a byte to a
 * pipe; a service thread reads it and calls Deliver, which marks each subscriber pending and
 * submits a task where none is running. The subscriber list and each State have their own mutex.
 */
#include "lib/sighup/sighup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "lib/executor/executor.h"

namespace zorvex::sighup {

// Shared by the subscription, the list and submitted tasks, so a task can still read gone after
// the subscription is destroyed.
struct Subscription::State {
  std::function<void()> fn;
  std::mutex mu;
  bool pending = false;  // under mu: a signal waits for this subscriber
  bool running = false;  // under mu: a task of this subscriber runs
  bool gone = false;     // under mu: the subscription was destroyed
};

namespace {

struct Reader {
  std::mutex mu;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Subscription::State>> subs;
  bool installed = false;
  int pipe_fds[2] = {-1, -1};
};

Reader& TheReader() {
  static Reader* r = new Reader;  // never destroyed: the handler and the thread may outlive main
  return *r;
}

int g_write_fd = -1;

void OnSignal(int) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const unsigned char b = 1;
  // When the pipe is full the byte is dropped, but those already waiting still lead to a Deliver.
  [[maybe_unused]] ssize_t n = ::write(g_write_fd, &b, 1);
  errno = saved;
}

void RunFor(const std::shared_ptr<Subscription::State>& s) {
  std::unique_lock lock(s->mu);
  while (s->pending && !s->gone) {
    // Cleared before the call, so a signal that comes while fn runs causes one more run.
    s->pending = false;
    lock.unlock();
    s->fn();
    lock.lock();
  }
  s->running = false;
}

void Signal(const std::shared_ptr<Subscription::State>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->gone || s->pending) return;  // one signal waits at most
    s->pending = true;
    // The running task sees pending in its loop; a second task would run fn in parallel.
    if (s->running) return;
    s->running = true;
  }
  if (Executor::Default().Submit([s] { RunFor(s); }, /*urgent=*/true)) {
    // Without this reset, later signals would return early at the pending check.
    std::lock_guard lock(s->mu);
    s->running = false;
    s->pending = false;
  }
}

void ReadLoop(int fd) {
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Deliver();
  }
}

void InstallLocked(Reader& r) {
  if (r.installed) return;
  if (::pipe2(r.pipe_fds, O_CLOEXEC) != 0) return;
  // The reader lives as long as the process; a refused start leaves SIGHUP as it was.
  auto reader = Executor::Default().StartService("zx-sighup", [fd = r.pipe_fds[0]](std::stop_token) { ReadLoop(fd); });
  if (!reader.ok()) {
    ::close(r.pipe_fds[0]);
    ::close(r.pipe_fds[1]);
    return;
  }
  reader->Detach();
  // Must be set before sigaction, since OnSignal uses it at once.
  g_write_fd = r.pipe_fds[1];
  ::fcntl(g_write_fd, F_SETFL, ::fcntl(g_write_fd, F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
  r.installed = true;
}

}  // namespace

Subscription::~Subscription() {
  {
    std::lock_guard lock(s_->mu);
    s_->gone = true;
  }
  Reader& r = TheReader();
  std::lock_guard lock(r.mu);
  for (auto it = r.subs.begin(); it != r.subs.end(); ++it) {
    if (it->second == s_) {
      r.subs.erase(it);
      break;
    }
  }
}

std::unique_ptr<Subscription> Subscribe(std::function<void()> fn) {
  auto s = std::make_shared<Subscription::State>();
  s->fn = std::move(fn);
  Reader& r = TheReader();
  std::lock_guard lock(r.mu);
  InstallLocked(r);
  r.subs.emplace(r.next_id++, s);
  return std::make_unique<Subscription>(s);
}

void Deliver() {
  std::vector<std::shared_ptr<Subscription::State>> subs;
  {
    Reader& r = TheReader();
    std::lock_guard lock(r.mu);
    // Copied so that nothing is submitted while r.mu is held.
    for (const auto& [id, s] : r.subs) subs.push_back(s);
  }
  for (const auto& s : subs) Signal(s);
}

}  // namespace zorvex::sighup
