#pragma once
// The process-wide cache of remotes, keyed by the remote string exactly as given (no
// normalisation: "remote:dir" and "remote:dir/" are different keys).
//
// The same string gives the same remote while it is used at least every 300 s; an entry unused for
// longer is dropped between 300 s and 360 s after its last use (whoever holds the remote keeps
// using it; the next lookup makes a new one). A remote made together with fs::ErrorIsFile() is
// cached with that error and returned with it on every hit; any other failure is returned and not
// cached, so the next lookup tries again.
//
// Thread-safety: every function may be called from any thread. A creating function runs outside
// the cache's lock; two callers that miss the same string at once both create, and the remote
// stored last stays.
#include <cstddef>
#include <functional>
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"

namespace zorvex::cache {

// Makes the remote for a remote string.
using CreateFunc = std::function<fs::NewFsResult(const Context& ctx, const std::string& remote)>;

// The cached remote for the string, made with create when absent. Returns the remote and the
// error it was made with (none or ErrorIsFile()); for any other error of create, no remote and
// that error.
fs::NewFsResult GetFn(const Context& ctx, const std::string& remote, const CreateFunc& create);

// GetFn with fs::NewFs as the creating function. This is how commands, remote-control calls and
// wrapping backends obtain remotes.
fs::NewFsResult Get(const Context& ctx, const std::string& remote);

// Forgets every cached remote (for tests, and for commands that must see fresh settings).
void Clear();

// The number of cached remotes.
size_t Entries();

}  // namespace zorvex::cache
