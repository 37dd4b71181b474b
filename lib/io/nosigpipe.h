#pragma once
// NoSigpipe: while it lives, a write to a connection or pipe the peer has closed fails with EPIPE
// instead of ending the process with SIGPIPE, for writers that offer no per-call way to say so
// (OpenSSL writes with write(), sendfile has no flags). The signal is blocked on this thread, one
// it raised meanwhile is taken back, and the thread's mask is restored: a thread of the executor
// (and any child it starts later) is left as it was.
//
// Thread-safety: a guard belongs to the thread that made it.
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace zorvex::io {

class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace zorvex::io
