/*
 * Binds --auth-proxy to a single options record that is never freed, so references to it stay
 * valid even while static objects are destroyed.
 */
#include "cmd/serve/proxy/proxyflags/proxyflags.h"

#include "fs/config/flags/flags.h"

namespace zorvex::proxy::proxyflags {

proxy::Options& ProxyFlagsOpt() {
  static auto* opt = new proxy::Options(DefaultOpt());
  return *opt;
}

void AddFlags(flags::FlagSet* fs) {
  envflags::StringVarP(fs, &ProxyFlagsOpt().AuthProxy, "auth-proxy", "", ProxyFlagsOpt().AuthProxy,
                       "A program to use to create the backend from the auth.");
}

}  // namespace zorvex::proxy::proxyflags
