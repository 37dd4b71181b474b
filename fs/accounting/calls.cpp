// The remote-control calls of the statistics and of the bandwidth limiter.
#include <string>

#include "fs/accounting/stats.h"
#include "fs/accounting/token_bucket.h"
#include "fs/accounting/transfer.h"
#include "fs/bwtimetable.h"
#include "fs/rc/params.h"
#include "fs/rc/registry.h"
#include "fs/sizesuffix.h"

namespace zorvex::accounting {
namespace {

// The optional "group" input: its text, empty when missing or empty; an error when it is present
// but not a text.
Result<std::string> GroupParam(const rc::Params& in) {
  // GetString has three outcomes here: a text, a not-found error, or some other error such as a
  // value of the wrong type. An empty text passes through as it is, so callers see a missing group
  // and group="" as the same thing.
  Result<std::string> group = in.GetString("group");
  if (group.ok()) return group;
  // Only the not-found error may turn into the empty string. If the other errors did too, a
  // malformed group would read as "no group", and RcStatsReset would then clear all the groups
  // instead of failing.
  if (rc::NotErrParamNotFound(group.error())) return group.error();
  return std::string();
}

// Without a group the record comes from SumStatsGroups, so the reply has the same form for one
// group and for the sum. The StatsGroup result is used without a null test, so this relies on it
// giving an object for whatever name the caller sends.
Result<rc::Params> RcStats(const Context&, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(std::string group, GroupParam(in));
  if (!group.empty()) return StatsGroup(group)->RemoteStats();
  return SumStatsGroups()->RemoteStats();
}

Result<rc::Params> RcTransferred(const Context&, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(std::string group, GroupParam(in));
  StatsInfoPtr stats = group.empty() ? SumStatsGroups() : StatsGroup(group);
  // Made as an array before the loop, so that with no finished transfers the reply holds an empty
  // list and not null.
  rc::Value list = rc::Value::array();
  for (const TransferSnapshot& snap : stats->Transferred()) list.push_back(snap.MarshalJSON());
  rc::Params out;
  out["transferred"] = std::move(list);
  return out;
}

// Takes no input; whatever parameters are sent are ignored.
Result<rc::Params> RcGroupList(const Context&, rc::Params) {
  rc::Params out;
  std::vector<std::string> names = StatsGroupNames();
  // With no names the value is an explicit null, not an empty list as in RcTransferred. The help
  // text promises this to clients, so the two branches can't be merged into the loop alone.
  if (names.empty()) {
    out["groups"] = nullptr;
  } else {
    rc::Value list = rc::Value::array();
    for (const std::string& name : names) list.push_back(name);
    out["groups"] = std::move(list);
  }
  return out;
}

// Uses GetStatsGroup, which can give null, where the reading calls use StatsGroup: a mistyped name
// falls through both branches and still gets the empty reply.
Result<rc::Params> RcStatsReset(const Context&, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(std::string group, GroupParam(in));
  if (group.empty()) {
    ClearStatsGroups();
  } else if (StatsInfoPtr stats = GetStatsGroup(group)) {
    // A group that is not registered has nothing to reset; the reply is the same.
    stats->ResetCounters();
    // Counters and errors are cleared by separate calls, and the named group needs both. This
    // branch doesn't unregister the group, whereas ClearStatsGroups forgets the groups as well.
    stats->ResetErrors();
  }
  return rc::Params();
}

// Sets the limit if a rate is given, then reports the limit in force either way, so one call
// serves for both setting and asking.
Result<rc::Params> RcBwlimit(const Context&, rc::Params in) {
  auto it = in.find("rate");
  // A null rate counts as missing, so it only reads the limit. Any other value must be a text, or
  // GetString's error is returned.
  if (it != in.end() && !it->second.is_null()) {
    ZX_ASSIGN_OR_RETURN(std::string rate, in.GetString("rate"));
    fs::BwTimetable tt;
    // Parsing goes into a local timetable, and both checks come before SetBwLimit, so a rejected
    // rate leaves the running limit as it was.
    if (Error err = tt.Set(rate)) return errors::Wrap(err, "bad bwlimit");
    // "1M" gives one slot and is accepted; a timetable with two entries gives two and is refused,
    // since only slots[0] would be applied.
    if (tt.slots.size() != 1) return errors::New("need exactly 1 bandwidth setting");
    SetBwLimit(tt.slots[0].Bandwidth);
  }
  // Read back from the limiter after any change, not taken from the request. After rate=1M the
  // reply holds 1048576 and "1M"; after rate=off it holds -1, which SizeSuffix prints as "off".
  const int64_t bytes_per_second = BwLimitBytesPerSecond();
  rc::Params out;
  out["bytesPerSecond"] = bytes_per_second;
  out["rate"] = fs::SizeSuffix(bytes_per_second).String();
  return out;
}

}  // namespace

// Registers the five calls under their paths. The help texts state field names, null cases and
// defaults that clients depend on, so they must change together with the handlers above and the
// records those return.
void AddCalls(rc::Registry& registry) {
  registry.Add({.Path = "core/stats",
                .Fn = RcStats,
                .Title = "Returns stats about current transfers.",
                .Help = R"(
Returns the statistics of one group, or the sum of every group:

	zorvex rc core/stats
	zorvex rc core/stats group=job/1

Parameters

- group - the name of a statistics group (string, optional); without it the
  statistics of all groups are added up

Returns

- speed - bytes per second over the time transfers were running (float)
- bytes - bytes transferred (integer)
- errors - errors counted (integer)
- fatalError - whether a fatal error was counted (bool)
- retryError - whether an error that a retry may cure was counted (bool)
- checks - files checked (integer)
- transfers - files transferred without error (integer)
- deletes - files deleted (integer)
- elapsedTime - seconds during which transfers were running (float)
- lastError - the text of the last error; only when errors were counted
- checking - the names under check now; only when there are some
- transferring - one record per file in transfer now; only when there are
  some. A file that is being read has:
    - name - its name
    - size - its size in bytes
    - bytes - the bytes read so far
    - percentage - the part read, in percent (integer)
    - speed - bytes per second since its first read
    - speedAvg - the averaged bytes per second
    - eta - seconds to go, or null when that cannot be told
  A file that is not being read yet has only its name and, where known, its
  size.
)"});

  registry.Add({.Path = "core/transferred",
                .Fn = RcTransferred,
                .Title = "Returns stats about completed transfers.",
                .Help = R"(
Returns the finished checks and transfers of one group, or of every group:

	zorvex rc core/transferred
	zorvex rc core/transferred group=job/1

Parameters

- group - the name of a statistics group (string, optional); without it the
  finished transfers of all groups are returned

Returns

- transferred - a list with one record per finished check or transfer,
  failed ones included:
    - name - the file's name
    - size - its size in bytes
    - bytes - the bytes read
    - checked - true for a check, false for a transfer
    - started_at - when it started (RFC 3339)
    - completed_at - when it finished (RFC 3339)
    - error - the text of the error it ended with, empty for none

A transfer that is still running is not listed.
)"});

  registry.Add({.Path = "core/group-list",
                .Fn = RcGroupList,
                .Title = "Returns list of stats.",
                .Help = R"(
Returns the names of the statistics groups in memory, oldest first:

	zorvex rc core/group-list

Returns

- groups - the list of names; the default group is never listed, and the
  value is null while no other group exists
)"});

  registry.Add({.Path = "core/stats-reset",
                .Fn = RcStatsReset,
                .Title = "Reset stats.",
                .Help = R"(
Clears the counters, the errors and the list of finished transfers of one
group, or of every group:

	zorvex rc core/stats-reset
	zorvex rc core/stats-reset group=job/1

Parameters

- group - the name of a statistics group (string, optional); without it
  every group, the default one included, is reset and forgotten

A group name that names no group in memory changes nothing. Returns an empty
object.
)"});

  registry.Add({.Path = "core/bwlimit",
                .Fn = RcBwlimit,
                .Title = "Set the bandwidth limit.",
                .Help = R"(
Sets or reads the bandwidth limit of the whole process.

Removing the limit:

	zorvex rc core/bwlimit rate=off
	{
		"bytesPerSecond": -1,
		"rate": "off"
	}

Setting it to one mebibyte per second:

	zorvex rc core/bwlimit rate=1M
	{
		"bytesPerSecond": 1048576,
		"rate": "1M"
	}

Without a rate the limit in force is returned:

	zorvex rc core/bwlimit
	{
		"bytesPerSecond": 1048576,
		"rate": "1M"
	}

Parameters

- rate - the new limit, in the format of --bwlimit but with exactly one
  bandwidth (no timetable)

Returns

- rate - the limit in force in readable form ("off" for none)
- bytesPerSecond - the same as a number of bytes per second (-1 for none)
)"});
}

}  // namespace zorvex::accounting
