#pragma once
// The bandwidth limiter: one token bucket for the whole process, filled at the --bwlimit rate in
// bytes per second (capacity 4 MiB); every read of every accounting reader waits in it for as many
// tokens as bytes were read. --bwlimit may be a weekly timetable, whose slot in force is applied
// once a minute. SIGUSR2 toggles the limit off and on again; "core/bwlimit" reads or replaces it.
//
// The limiter is started when the configuration file is first loaded; until then, and whenever
// there is no bucket, reads do not wait. Nothing in the limiter fails a transfer: a read of more
// than the bucket's capacity is logged ("Token bucket error: ...") and passes unthrottled.
//
// Thread-safety: every function may be called from any thread. One process-wide mutex guards the
// bucket, the bucket put aside by the toggle and the toggle flag, and is held during every wait,
// so the readers of all transfers wait one after another and share the rate. A second mutex
// serialises the timetable's decisions and is taken before the first. When there is no bucket, a
// read only tests an atomic flag and takes no lock.
#include <cstdint>

#include "fs/sizesuffix.h"

namespace zorvex::accounting {

// Applies --bwlimit at start: the slot in force now becomes the current limit; when its bandwidth
// is above 0 a bucket of that rate is made (INFO "Starting bandwidth limiter at <rate>Bytes/s")
// and the SIGUSR2 toggle is started. Called once, when the configuration file is first loaded,
// before StartTokenTicker.
void StartTokenBucket();

// When --bwlimit has two or more slots, starts the task that applies the slot in force once a
// minute for the rest of the process; otherwise does nothing.
void StartTokenTicker();

// Replaces the limit in force: a bandwidth above 0 makes a new bucket of that rate (NOTICE
// "Bandwidth limit set to <rate>"); 0 or less removes it (NOTICE "Bandwidth limit reset to
// unlimited"). The bucket put aside by the toggle, the toggle and the timetable's current slot
// are not touched.
void SetBwLimit(fs::SizeSuffix bandwidth);

// The rate of the bucket in force in whole bytes per second, or -1 when there is none.
int64_t BwLimitBytesPerSecond();

// The wait of the counting step of every accounting reader: waits for n tokens when a bucket is in
// force.
void limitBandwidth(int64_t n);

}  // namespace zorvex::accounting
