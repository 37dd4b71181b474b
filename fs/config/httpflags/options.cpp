/*
 * Builds the default settings and a separate changeable copy on first use; neither is freed, so
 * references to them stay valid until the process ends.
 */
#include "fs/config/httpflags/options.h"

namespace zorvex::httplib {

const Options& DefaultHTTPOptions() {
  static const Options* o = [] {
    auto* d = new Options();
    d->ListenAddr = "localhost:8080";
    d->Realm = "zorvex";
    d->ServerReadTimeout = std::chrono::hours(1);
    d->ServerWriteTimeout = std::chrono::hours(1);
    d->MaxHeaderBytes = 4096;
    return d;
  }();
  return *o;
}

Options& HTTPFlagsOpt() {
  static Options* o = new Options(DefaultHTTPOptions());
  return *o;
}

}  // namespace zorvex::httplib
