#pragma once
// Background jobs: every remote-control call that the remote-control server runs is a job with an
// id, a statistics group in which its work is counted, a stop function and a record of its outcome
// that "job/status" shows until the job expires.
//
//   // a call that runs in the request's own task:
//   jobs::ExecuteResult r = jobs::ExecuteJob(request_ctx, call->Fn, std::move(in));
//   w.header().Set("x-zorvex-jobid", std::to_string(r.id));   // then r.output or r.err
//   // a call that runs in the background ("_async"):
//   Result<rc::Params> reply = jobs::StartAsyncJob(call->Fn, std::move(in));  // {"jobid": id}
//
// Ids come from one process-wide counter: the first job of the process is 1, and background and
// request-bound jobs share the counter. A job's work is counted in the statistics group named by
// the input's "_group" (taken out of the input before the body sees it), else in "job/<id>".
//
// A finished job stays in its table until an expiry check finds it finished for longer than
// JobExpireDuration of the table's settings; checks run JobExpireInterval apart as calls on the
// executor's timer, armed by the first job to finish and not armed while the table is empty. Running jobs are never removed. Finished jobs
// are queued in the order they finished, stamped by a clock that never goes back, so a check pops
// the expired ones from the front of the queue and never looks at the others: its cost is that of
// the jobs it removes, however many the table holds.
//
// Memory: a finished job keeps only what "job/status" shows (its stop function, and with it the
// context and everything the context holds, is dropped when it finishes). Request-bound jobs are
// made at the rate calls come in, so at most kMaxKeptSyncJobs of them are kept once finished (plus
// those finished since the last check, never more than kTrimSlack for long): the check removes
// those that finished first, even before their expiry. Background jobs are not bounded that way.
//
// Ownership and threads: tables are shared (newJobs); a background job runs as an executor task that
// holds the job and its table, so neither goes away while the body runs, and nothing waits on the
// body. Destroying a table (after its last job ended) cancels its pending check and waits for one
// running.
//
// Thread-safety: every operation may be called from any thread. The table is split in shards by
// id, each under a lock of its own held only for one lookup, insert or erase; the finish queues
// have a lock of their own. Lock order: a shard's lock or the queues' lock, then a job's lock; a
// job's lock is never held while a table lock is taken, and no two of those are held at once.
// An expiry check holds the table's check lock throughout, taken before any other.
// Job fields are guarded by the job's `mu`, except ID, Group and StartTime, which are set before
// the job is published and never change.
#include <atomic>
#include <chrono>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/rc/json_form.h"
#include "fs/rc/params.h"
#include "fs/rc/rcflags/rcflags.h"
#include "fs/rc/registry.h"
#include "lib/executor/executor.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::jobs {

class Jobs;

// One job. Its JSON form (what "job/status" returns): "id", "group", "startTime", "endTime",
// "error", "finished", "success", "duration", "output"; times as RFC 3339 text, "output" null while
// the job runs.
class Job {
 public:
  mutable std::mutex mu;  // guards the fields below
  int64_t ID = 0;
  std::string Group;       // the statistics group the job's work is counted in
  Time StartTime;          // when the job was made (local zone)
  Time EndTime;            // when it finished; the zero time until then
  std::string Error;       // the error's message; empty without error or while running
  bool Finished = false;   // set once the body has returned or failed
  bool Success = false;    // finished without error
  double Duration = 0;     // seconds from StartTime to EndTime
  std::optional<rc::Params> Output;  // absent until finished; empty when the body gave none
  std::function<void()> Stop;        // cancels the job's context; returns without waiting. Empty
                                     // once the job has finished: there is nothing left to stop.
  zorvex::Error realErr;             // the body's error itself

  // Runs fn with ctx and in, then finishes the job with its result. An exception thrown by the
  // body is caught: the job finishes without output and with the error "panic received: <the
  // exception's text>" (the stack trace is logged at ERROR, never put in the reply), and goes no
  // further.
  void run(const Context& ctx, const rc::Func& fn, rc::Params in);
  // Records the outcome under mu (EndTime now; Output out or an empty Params; Duration; Error,
  // realErr and Success from err; Finished; Stop dropped), then, with mu released, queues the job
  // for expiry in its table and arms the expiry check. Only the first call counts.
  void finish(std::optional<rc::Params> out, zorvex::Error err);

 private:
  friend class Jobs;
  std::weak_ptr<Jobs> table_;
  bool sync_ = false;  // a request-bound job (NewSyncJob); set before the job is published
};
using JobPtr = std::shared_ptr<Job>;

// A job table.
class Jobs : public std::enable_shared_from_this<Jobs> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made only through newJobs, so that job threads can share it.
  Jobs(Key, const rcflags::Options* opt);
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // The settings the expiry spans are read from, each time they are needed (under
  // rc::OptionsMutex() shared). The record must outlive the table.
  void SetOpt(const rcflags::Options& opt);

  // Makes and registers a job and runs fn with in on an executor task (a refused thread start
  // finishes the job with "failed to start job: …"). The job's context is a
  // new background context carrying the group as its statistics-group name; Stop cancels it.
  JobPtr NewAsyncJob(rc::Func fn, rc::Params in);
  // Makes and registers a job the caller runs (with run). Takes "_group" out of in. The context
  // for the body is a cancellable child of ctx carrying the group; Stop cancels it.
  std::pair<JobPtr, Context> NewSyncJob(const Context& ctx, rc::Params& in);

  // The job of that id, or nullptr.
  JobPtr Get(int64_t id) const;
  // The ids of every job in the table, running or finished, in no fixed order; empty when none.
  std::vector<int64_t> IDs() const;

  // The expiry check: removes every job finished for strictly longer than JobExpireDuration; then
  // schedules the next check after JobExpireInterval when the table still holds jobs, else stops
  // checking until the next job finishes. It also removes the earliest finished request-bound
  // jobs beyond kMaxKeptSyncJobs. Jobs are removed in batches, each table lock held only for a
  // batch's queue entries or a single erase.
  void Expire();
  // Schedules a check after JobExpireInterval unless one is scheduled. Intervals below 10 ms count
  // as 10 ms, so that a zero or negative setting cannot make the timer spin, and intervals above a
  // year as a year.
  void kickExpire();
  // Whether a check is scheduled.
  bool ExpireRunning() const;
  // The number of jobs in the table, running or finished.
  size_t Size() const;

  // Finished request-bound jobs kept at most; see the memory note above. The jobs beyond it are
  // removed by the next check, which is brought forward once kTrimSlack more have finished.
  static constexpr size_t kMaxKeptSyncJobs = 100000;
  static constexpr size_t kTrimSlack = kMaxKeptSyncJobs / 8;

 private:
  friend std::shared_ptr<Jobs> newJobs();
  friend class Job;
  struct Spans {
    std::chrono::nanoseconds expire_duration;
    std::chrono::nanoseconds expire_interval;
  };
  Spans spans() const;
  JobPtr newJob(rc::Params& in);
  void insert(const JobPtr& job);
  // Removes the jobs of those ids; the removed jobs are destroyed after the shard locks are
  // released.
  void erase(const std::vector<int64_t>& ids);
  // Queues a job that has just finished for expiry, dropping the oldest finished request-bound
  // jobs beyond kMaxKeptSyncJobs, and arms the check.
  void finished(const Job& job);
  // Arms the timer for one check after interval, unless one is due sooner; false when the timer
  // cannot start.
  bool schedule(std::chrono::nanoseconds interval);
  // Marks a check as scheduled and schedules it after interval, unless one is scheduled already.
  void armExpire(std::chrono::nanoseconds interval);
  void timerFired();

  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::mutex mu;  // guards jobs
    std::unordered_map<int64_t, JobPtr> jobs;
  };
  Shard& shard(int64_t id) const { return shards_[static_cast<uint64_t>(id) % kShards]; }
  mutable std::array<Shard, kShards> shards_;
  std::atomic<size_t> size_{0};

  // A finished job waiting for its expiry: its id and when it finished by the expiry clock.
  struct Done {
    int64_t stamp;
    int64_t id;
  };
  std::mutex done_mu_;  // guards the queues and trim_requested_
  std::deque<Done> done_sync_, done_async_;  // each in finish order, so stamps never decrease
  bool trim_requested_ = false;  // a check was brought forward to trim done_sync_

  std::mutex expire_mu_;  // held by Expire throughout: checks run one at a time
  std::atomic<bool> expireRunning_{false};
  std::atomic<const rcflags::Options*> opt_;

  // The next check, a call on the executor's timer at expire_at_.
  std::mutex timer_mu_;
  std::optional<std::chrono::steady_clock::time_point> expire_at_;
  bool stop_ = false;
  Executor::Timer timer_;
};

// A new empty table reading its spans from DefaultRCOptions() (60 s expiry, 10 s interval).
std::shared_ptr<Jobs> newJobs();
// The process-wide table; made at first use, never destroyed.
Jobs& JobTable();
// SetOpt of JobTable(): the remote-control server hands it the live settings when it starts.
void SetOpt(const rcflags::Options& opt);

// Takes "_group" out of in and returns its text: empty when it was missing or not a text; a value
// that is not a text logs the ERROR line "Can't get _group param <error>".
std::string getGroup(rc::Params& in);

// Starts a background job on JobTable() and returns at once with {"jobid": id} (an int64).
Result<rc::Params> StartAsyncJob(rc::Func fn, rc::Params in);

// What ExecuteJob hands back: the job's Output, its ID and its error (realErr). The id is set
// even when the call failed.
struct ExecuteResult {
  rc::Params output;
  int64_t id = 0;
  Error err;
};
// Runs fn as a job of JobTable() in the caller's thread, under a child of ctx (so cancelling ctx
// cancels the body's work).
ExecuteResult ExecuteJob(const Context& ctx, const rc::Func& fn, rc::Params in);

// Registers "job/status", "job/list" and "job/stop" (for JobTable(); none needs authentication).
void AddCalls(rc::Registry& registry = rc::CallRegistry());

}  // namespace zorvex::jobs

namespace zorvex::rc {
template <>
struct JSONFields<jobs::Job> {
  static const FieldTable<jobs::Job>& Table();
};
}  // namespace zorvex::rc
