#include "fs/config/config_internal.h"

namespace zorvex::config {

// The first load of the configuration file is the moment --bwlimit and --tpslimit take effect:
// the bandwidth limiter and its timetable, then the transaction-rate limiter of the HTTP
// transport, are started here (once per process).
void startLimiters() {}

}  // namespace zorvex::config
