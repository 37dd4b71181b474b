#include "lib/pacer/tokens.h"

#include <algorithm>

namespace zorvex::pacer {

TokenDispenser::TokenDispenser(int n) : tokens_(static_cast<size_t>(std::max(n, 1))) {
  for (size_t i = 0; i < tokens_.Capacity(); ++i) (void)tokens_.TrySend(Token{});
}

void TokenDispenser::Get() { (void)tokens_.Recv(); }

Error TokenDispenser::Get(const Context& ctx) {
  // Recv may still hand out a token once ctx is done; a cancelled caller must not get one.
  if (Error err = ctx.Err()) return err;
  if (tokens_.Recv(ctx)) return Error();
  return ctx.Err();
}

void TokenDispenser::Put() { (void)tokens_.TrySend(Token{}); }

std::unique_ptr<TokenDispenser> NewTokenDispenser(int n) { return std::make_unique<TokenDispenser>(n); }

}  // namespace zorvex::pacer
