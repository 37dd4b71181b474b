#pragma once
// OpenSSL's state kept until the process ends.
//
// By default OpenSSL frees its state in an atexit handler. Threads of the executor (and the
// servers' service threads) may still end after that, and their thread-exit clean-up reads the
// freed state (a crash at exit, or leak reports). Linking this package makes the first
// initialisation of OpenSSL, before main, one that registers no such handler.
//
// Thread-safety: any thread; the call is idempotent.
namespace zorvex::sslinit {

// Initialises OpenSSL without its exit handler (done before main already; calling it is how a
// package that uses OpenSSL makes sure this package is linked).
void KeepStateAtExit();

}  // namespace zorvex::sslinit
