#pragma once
// A fixed number of tokens handed out one at a time, to cap how many things happen at once (for
// example concurrent uploads). It has nothing to do with any pacer.
//
//   pacer::TokenDispenser uploads(ci.Transfers);
//   uploads.Get();
//   ... upload ...
//   uploads.Put();
//
// Thread-safety: Get and Put may be called from any thread at once.
#include <memory>

#include "lib/concurrency/channel.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::pacer {

class TokenDispenser {
 public:
  // Holds n tokens; fewer than 1 counts as 1, so Get can never wait forever on an empty
  // dispenser.
  explicit TokenDispenser(int n);
  TokenDispenser(const TokenDispenser&) = delete;
  TokenDispenser& operator=(const TokenDispenser&) = delete;

  // Takes one token, waiting while none is left.
  void Get();
  // The same, giving up with ctx's error when ctx is cancelled first (then no token is taken).
  Error Get(const Context& ctx);
  // Gives one token back. Never waits: a token beyond the number held at the start is dropped.
  void Put();

 private:
  struct Token {};
  Channel<Token> tokens_;
};

std::unique_ptr<TokenDispenser> NewTokenDispenser(int n);

}  // namespace zorvex::pacer
