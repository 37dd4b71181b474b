#include "fs/accounting/token_bucket.h"
#include "fs/config/config_internal.h"
#include "fs/fshttp/fshttp.h"

namespace zorvex::config {

// The first load of the configuration file is the moment --bwlimit and --tpslimit take effect.
void startLimiters() {
  accounting::StartTokenBucket();
  accounting::StartTokenTicker();
  fshttp::StartHTTPTokenBucket();
}

}  // namespace zorvex::config
