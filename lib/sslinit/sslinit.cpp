#include "lib/sslinit/sslinit.h"

#include <openssl/crypto.h>

namespace zorvex::sslinit {

void KeepStateAtExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

// Before any static constructor of the program (priority 101), so that no other first use of
// OpenSSL registers the exit handler.
__attribute__((constructor(101))) void InitAtLoad() { KeepStateAtExit(); }

}  // namespace
}  // namespace zorvex::sslinit
