#include "fs/rc/jobs/jobs.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <typeinfo>

#include "fs/accounting/stats.h"
#include "fs/log.h"
#include "fs/rc/jobs/clock_internal.h"
#include "fs/rc/options.h"

namespace zorvex::rc {

const FieldTable<jobs::Job>& JSONFields<jobs::Job>::Table() {
  using J = jobs::Job;
  static const auto* table = new FieldTable<J>("Job", {
      MakeField("id", &J::ID),
      MakeField("group", &J::Group),
      MakeField("startTime", &J::StartTime),
      MakeField("endTime", &J::EndTime),
      MakeField("error", &J::Error),
      MakeField("finished", &J::Finished),
      MakeField("success", &J::Success),
      MakeField("duration", &J::Duration),
      MakeField("output", &J::Output),
  });
  return *table;
}

}  // namespace zorvex::rc

namespace zorvex::jobs {

namespace {

std::atomic<NowFunc> now_func{nullptr};

// The last id handed out; the next job takes the value after it.
constinit std::atomic<int64_t> job_id{0};

constexpr std::chrono::nanoseconds kMinExpireInterval = std::chrono::milliseconds(10);
// Keeps the timer's deadline far from the clock's limits.
constexpr std::chrono::nanoseconds kMaxExpireInterval = std::chrono::hours(24 * 365);

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// The stack of the calling thread, one frame a line, names demangled where the symbol table has
// them.
std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return "(no stack trace)";
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x1f) [0x...]": demangle the part between "(" and "+".
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      line = line.substr(0, open + 1) + Demangle(line.substr(open + 1, plus - open - 1).c_str()) + line.substr(plus);
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  std::free(symbols);
  return out;
}

// The text of the exception being handled that is not a std::exception.
std::string UnknownExceptionText() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown exception";
  return "exception of type " + Demangle(t->name());
}

// The stack trace goes to the log only: replies reach remote callers, who have no use for the
// program's internals.
Error PanicError(const std::string& what) {
  fs::Errorf(nullptr, "rc job: panic received: %v \n%s", what, StackTrace());
  return Errorf("panic received: %v", what);
}

Error ErrJobNotFound() {
  static const Error* e = new Error(errors::New("job not found"));
  return *e;
}

}  // namespace

Time jobsNow() {
  if (NowFunc f = now_func.load()) return f();
  // Time::Now() asks the C library for the zone offset, under its lock, on every call; the offset
  // can only change from one second to the next, so each thread keeps the last second's.
  thread_local int64_t last_sec = INT64_MIN;
  thread_local int32_t last_offset = 0;
  Time t = Time::FromSys(std::chrono::system_clock::now());
  if (t.UnixSec() != last_sec) {
    last_offset = t.Local().Offset();
    last_sec = t.UnixSec();
  }
  return t.In(last_offset);
}

int64_t jobsExpiryStamp() {
  if (NowFunc f = now_func.load()) return f().UnixNanos();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

NowFunc SetNowForTest(NowFunc now) { return now_func.exchange(now); }

// ---- Job ----

void Job::run(const Context& ctx, const rc::Func& fn, rc::Params in) {
  std::optional<rc::Params> out;
  zorvex::Error err;
  try {
    Result<rc::Params> r = fn(ctx, std::move(in));
    if (r.ok()) {
      out = std::move(*r);
    } else {
      err = r.error();
    }
  } catch (const std::exception& e) {
    err = PanicError(e.what());
  } catch (...) {
    err = PanicError(UnknownExceptionText());
  }
  finish(std::move(out), std::move(err));
}

void Job::finish(std::optional<rc::Params> out, zorvex::Error err) {
  std::function<void()> stop;  // dropped after the lock
  {
    std::lock_guard<std::mutex> l(mu);
    if (Finished) return;
    EndTime = jobsNow();
    Output = out ? std::move(*out) : rc::Params();
    Duration = std::chrono::duration<double>(EndTime.Sub(StartTime)).count();
    if (err) {
      Error = err.Message();
      realErr = std::move(err);
      Success = false;
    } else {
      Error.clear();
      realErr = zorvex::Error();
      Success = true;
    }
    Finished = true;
    stop = std::move(Stop);
    Stop = nullptr;
  }
  if (std::shared_ptr<Jobs> table = table_.lock()) table->finished(*this);
}

// ---- Jobs ----

Jobs::Jobs(Key, const rcflags::Options* opt) : opt_(opt) {}

Jobs::~Jobs() {
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    stop_ = true;
  }
  // A check running now ends first (the call holds no reference to the table, so this never
  // runs on it); none is scheduled after.
  timer_.Stop();
}

std::shared_ptr<Jobs> newJobs() { return std::make_shared<Jobs>(Jobs::Key(), &rcflags::DefaultRCOptions()); }

Jobs& JobTable() {
  static std::shared_ptr<Jobs>* table = new std::shared_ptr<Jobs>(newJobs());
  return **table;
}

void Jobs::SetOpt(const rcflags::Options& opt) { opt_.store(&opt); }

void SetOpt(const rcflags::Options& opt) { JobTable().SetOpt(opt); }

Jobs::Spans Jobs::spans() const {
  const rcflags::Options* opt = opt_.load();
  std::shared_lock<std::shared_mutex> l(rc::OptionsMutex());
  return {opt->JobExpireDuration, opt->JobExpireInterval};
}

std::string getGroup(rc::Params& in) {
  Result<std::string> group = in.GetString("_group");
  if (!group.ok() && rc::NotErrParamNotFound(group.error())) {
    fs::Errorf(nullptr, "Can't get _group param %+v", group.error());
  }
  in.erase("_group");
  return group.ok() ? *group : std::string();
}

JobPtr Jobs::newJob(rc::Params& in) {
  auto job = std::make_shared<Job>();
  job->ID = job_id.fetch_add(1) + 1;
  job->Group = getGroup(in);
  if (job->Group.empty()) job->Group = "job/" + std::to_string(job->ID);
  job->StartTime = jobsNow();
  job->table_ = weak_from_this();
  return job;
}

void Jobs::insert(const JobPtr& job) {
  Shard& sh = shard(job->ID);
  std::lock_guard<std::mutex> l(sh.mu);
  sh.jobs.emplace(job->ID, job);
  size_.fetch_add(1);
}

void Jobs::erase(const std::vector<int64_t>& ids) {
  std::vector<JobPtr> gone;  // destroyed after the locks
  gone.reserve(ids.size());
  for (int64_t id : ids) {
    Shard& sh = shard(id);
    std::lock_guard<std::mutex> l(sh.mu);
    auto it = sh.jobs.find(id);
    if (it == sh.jobs.end()) continue;
    gone.push_back(std::move(it->second));
    sh.jobs.erase(it);
    size_.fetch_sub(1);
  }
}

JobPtr Jobs::NewAsyncJob(rc::Func fn, rc::Params in) {
  JobPtr job = newJob(in);
  auto [ctx, cancel] = WithCancel(accounting::WithStatsGroup(Context::Background(), job->Group));
  // Cancelling is synchronous: the context reports itself done when cancel returns.
  job->Stop = cancel;
  insert(job);
  Error err = Executor::Default().Submit(
      [job, ctx = ctx, fn = std::move(fn), in = std::move(in), self = shared_from_this()]() mutable {
        job->run(ctx, fn, std::move(in));
      });
  if (err) job->finish(std::nullopt, Errorf("failed to start job: %v", err));
  return job;
}

std::pair<JobPtr, Context> Jobs::NewSyncJob(const Context& parent, rc::Params& in) {
  JobPtr job = newJob(in);
  job->sync_ = true;
  auto [ctx, cancel] = WithCancel(accounting::WithStatsGroup(parent, job->Group));
  job->Stop = std::move(cancel);
  insert(job);
  return {job, ctx};
}

JobPtr Jobs::Get(int64_t id) const {
  Shard& sh = shard(id);
  std::lock_guard<std::mutex> l(sh.mu);
  auto it = sh.jobs.find(id);
  return it == sh.jobs.end() ? nullptr : it->second;
}

std::vector<int64_t> Jobs::IDs() const {
  std::vector<int64_t> ids;
  ids.reserve(size_.load());
  for (Shard& sh : shards_) {
    std::lock_guard<std::mutex> l(sh.mu);
    for (const auto& [id, job] : sh.jobs) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

size_t Jobs::Size() const { return size_.load(); }

bool Jobs::ExpireRunning() const { return expireRunning_.load(); }

void Jobs::finished(const Job& job) {
  bool trim = false;
  {
    std::lock_guard<std::mutex> l(done_mu_);
    // Stamped under the lock, so that each queue stays in stamp order.
    (job.sync_ ? done_sync_ : done_async_).push_back({jobsExpiryStamp(), job.ID});
    if (done_sync_.size() > kMaxKeptSyncJobs + kTrimSlack && !trim_requested_) trim = trim_requested_ = true;
  }
  if (!trim) {
    kickExpire();
    return;
  }
  // The jobs beyond the bound are removed by a check brought forward, on the timer thread rather
  // than on the threads serving calls; without a timer, here.
  expireRunning_.store(true);
  if (!schedule(std::chrono::nanoseconds::zero())) {
    expireRunning_.store(false);
    Expire();
  }
}

void Jobs::kickExpire() {
  // Once a check is scheduled, finishing jobs take no lock here.
  if (expireRunning_.load()) return;
  armExpire(spans().expire_interval);
}

void Jobs::armExpire(std::chrono::nanoseconds interval) {
  if (expireRunning_.exchange(true)) return;
  if (!schedule(interval)) expireRunning_.store(false);
}

void Jobs::Expire() {
  constexpr size_t kBatch = 1024;
  // One check at a time, so that when a check returns, every job it found due has gone (a second
  // check cannot return while the first still holds jobs it took off the queues).
  std::lock_guard<std::mutex> one(expire_mu_);
  const Spans s = spans();
  const int64_t now = jobsExpiryStamp();
  const int64_t keep = s.expire_duration.count();
  auto expired = [&](const Done& d) { return now - d.stamp > keep; };  // finished strictly longer ago
  std::vector<int64_t> batch;
  batch.reserve(kBatch);
  for (;;) {
    batch.clear();
    {
      std::lock_guard<std::mutex> l(done_mu_);
      trim_requested_ = false;
      while (!done_sync_.empty() && batch.size() < kBatch &&
             (done_sync_.size() > kMaxKeptSyncJobs || expired(done_sync_.front()))) {
        batch.push_back(done_sync_.front().id);
        done_sync_.pop_front();
      }
      while (!done_async_.empty() && batch.size() < kBatch && expired(done_async_.front())) {
        batch.push_back(done_async_.front().id);
        done_async_.pop_front();
      }
    }
    if (batch.empty()) break;
    erase(batch);
  }
  // The table holds jobs: the next check. Else none until a job finishes. The flag is cleared
  // before the table is looked at, so a job finished meanwhile either arms the check itself or is
  // seen here.
  expireRunning_.store(false);
  if (size_.load() > 0) armExpire(s.expire_interval);
}

bool Jobs::schedule(std::chrono::nanoseconds interval) {
  interval = std::clamp(interval, kMinExpireInterval, kMaxExpireInterval);
  std::lock_guard<std::mutex> l(timer_mu_);
  if (stop_) return false;
  const auto at =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  // A check already due sooner (one brought forward while the last ran) keeps its time.
  if (expire_at_ && *expire_at_ <= at) return true;
  expire_at_ = at;
  timer_ = Executor::Default().After(at, [this] { timerFired(); });
  if (!timer_) {
    expire_at_.reset();
    fs::Errorf(nullptr, "Failed to start the job expiry timer");
    return false;
  }
  return true;
}

void Jobs::timerFired() {
  {
    std::lock_guard<std::mutex> l(timer_mu_);
    if (stop_) return;
    expire_at_.reset();
  }
  // Expire takes the table's lock and then this one (to schedule the next check).
  Expire();
}

// ---- Entry points ----

Result<rc::Params> StartAsyncJob(rc::Func fn, rc::Params in) {
  JobPtr job = JobTable().NewAsyncJob(std::move(fn), std::move(in));
  rc::Params out;
  out["jobid"] = job->ID;
  return out;
}

ExecuteResult ExecuteJob(const Context& ctx, const rc::Func& fn, rc::Params in) {
  auto [job, job_ctx] = JobTable().NewSyncJob(ctx, in);
  job->run(job_ctx, fn, std::move(in));
  std::lock_guard<std::mutex> l(job->mu);
  return {job->Output.value_or(rc::Params()), job->ID, job->realErr};
}

// ---- Calls ----

namespace {

Result<rc::Params> rcJobStatus(const Context&, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(int64_t id, in.GetInt64("jobid"));
  JobPtr job = JobTable().Get(id);
  if (!job) return ErrJobNotFound();
  rc::Params out;
  std::lock_guard<std::mutex> l(job->mu);
  if (Error err = rc::Reshape(out, *job)) return errors::Wrap(err, "reshape failed in job status");
  return out;
}

Result<rc::Params> rcJobList(const Context&, rc::Params) {
  // Always a list, never null, even when there are no jobs.
  rc::Value ids = rc::Value::array();
  for (int64_t id : JobTable().IDs()) ids.push_back(id);
  rc::Params out;
  out["jobids"] = std::move(ids);
  return out;
}

Result<rc::Params> rcJobStop(const Context&, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(int64_t id, in.GetInt64("jobid"));
  JobPtr job = JobTable().Get(id);
  if (!job) return ErrJobNotFound();
  std::lock_guard<std::mutex> l(job->mu);
  if (job->Stop) job->Stop();
  return rc::Params();
}

}  // namespace

void AddCalls(rc::Registry& registry) {
  registry.Add({.Path = "job/status",
                .Fn = rcJobStatus,
                .Title = "Reads the status of the job ID",
                .Help = R"(
Parameters

- jobid - id of the job (integer)

Results

- finished - whether the job has finished (bool)
- duration - time in seconds that the job ran for (float)
- endTime - time the job finished (e.g. "2018-10-26T18:50:20.528746884+01:00");
  "0001-01-01T00:00:00Z" while it runs
- error - the error of the job, or an empty string for no error
- group - the statistics group the job's work is counted in
- id - as passed in above
- startTime - time the job started (e.g. "2018-10-26T18:50:20.528336039+01:00")
- success - true when the job finished without error, false otherwise
- output - the output of the job as it would have been returned had the call
  been run synchronously; null while the job runs
)"});
  registry.Add({.Path = "job/list",
                .Fn = rcJobList,
                .Title = "Lists the IDs of the running jobs",
                .Help = R"(
Parameters - None

Results

- jobids - array of integer job ids; running jobs and finished jobs that have
  not expired yet
)"});
  registry.Add({.Path = "job/stop",
                .Fn = rcJobStop,
                .Title = "Stop the running job",
                .Help = R"(
Parameters

- jobid - id of the job (integer)

The job is asked to stop: it ends when its work notices, and its status stays
readable with job/status until it expires.
)"});
}

}  // namespace zorvex::jobs
