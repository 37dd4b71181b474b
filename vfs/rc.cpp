/*
 * Registers the remote-control calls that drop cached directory listings, read them again, and
 * show or change the poll interval of one VFS. Each registered function holds only a weak pointer
 * and locks it at the start of a call, so the VFS stays alive while the call runs but is not kept
 * alive by the registration. Parameters are checked as they are used: known keys are taken out or
 * matched by prefix, and anything else ends the call with an error. The answer goes back as a new
 * parameter set.
 */
#include "vfs/rc.h"

#include <chrono>
#include <string>

#include "fs/duration.h"
#include "fs/types.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/internal.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {

namespace {

// A JSON value as %v prints it: text bare, numbers and truth values as written, the rest as JSON.
std::string valueText(const rc::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return gofmt::Sprintf("%v", v.get<int64_t>());
  if (v.is_number_unsigned()) return gofmt::Sprintf("%v", v.get<uint64_t>());
  if (v.is_number_float()) return gofmt::Sprintf("%v", v.get<double>());
  if (v.is_null()) return "<nil>";
  return v.dump();
}

Error notString(const std::string& key, const rc::Value& v) {
  return Errorf("value must be string %q=%v", key, valueText(v));
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Error gone() { return Errorf("the VFS of this call no longer exists"); }

Result<rc::Params> forget(const std::weak_ptr<VFS>& weak, rc::Params in) {
  VFSPtr v = weak.lock();
  if (v == nullptr) return gone();
  const DirPtr& root = v->Root();
  rc::Params out;
  rc::Value forgotten = rc::Value::array();
  // No parameters means the whole cache: the empty path names the root directory. The "forgotten"
  // list stays empty in this case.
  if (in.empty()) {
    root->ForgetPath("", fs::EntryDirectory);
    out["forgotten"] = forgotten;
    return out;
  }
  // Parameters take effect one by one, so an error at a later one leaves the earlier paths already
  // forgotten. Only the start of a key counts, which lets a caller pass file, file2 and so on in
  // one call.
  for (const auto& [key, value] : in) {
    if (!value.is_string()) return notString(key, value);
    const std::string path(internal::TrimSlashes(value.get<std::string>()));
    if (hasPrefix(key, "file")) {
      root->ForgetPath(path, fs::EntryObject);
    } else if (hasPrefix(key, "dir")) {
      root->ForgetPath(path, fs::EntryDirectory);
    } else {
      return Errorf("unknown key %q", key);
    }
    forgotten.push_back(path);
  }
  out["forgotten"] = forgotten;
  return out;
}

// The directory at path (slashes trimmed, split at every "/", empty elements looked up too).
Result<DirPtr> findDir(const Context& ctx, const DirPtr& root, const std::string& value) {
  const std::string_view path = internal::TrimSlashes(value);
  NodePtr cur = root;
  size_t pos = 0;
  // Takes one path element per round. For "a/b" the first round finds the slash at 1 and looks up
  // "a", then pos becomes 2, no slash is left, "b" is looked up and the loop ends.
  for (;;) {
    const size_t slash = path.find('/', pos);
    const std::string el(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    // The cast to Dir below is unchecked, so this test must come first. It also refuses a path
    // that goes through a file.
    if (!cur->IsDir()) return EINVAL_();
    ZX_ASSIGN_OR_RETURN(cur, static_cast<Dir&>(*cur).stat(ctx, el));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (!cur->IsDir()) return EINVAL_();
  return std::static_pointer_cast<Dir>(cur);
}

Result<rc::Params> refresh(const Context& ctx, const std::weak_ptr<VFS>& weak, rc::Params in) {
  VFSPtr v = weak.lock();
  if (v == nullptr) return gone();
  bool recursive = false;
  if (auto it = in.find("recursive"); it != in.end()) {
    if (!it->second.is_string()) return notString("recursive", it->second);
    const std::string s = it->second.get<std::string>();
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      recursive = true;
    } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      recursive = false;
    } else {
      return Errorf("invalid value %q=%v", "recursive", s);
    }
    // Taken out so that the loop below does not refuse it as an unknown key, and so that a call
    // with recursive alone still counts as empty and refreshes the root.
    in.erase("recursive");
  }
  auto refreshDir = [&](const DirPtr& d) { return recursive ? d->readDirTree(ctx) : d->readDir(ctx); };
  auto text = [](const Error& err) { return err ? err.Message() : std::string("OK"); };
  jsonw::Json result = jsonw::Json::object();
  if (in.empty()) {
    result[""] = text(refreshDir(v->Root()));
  } else {
    for (const auto& [key, value] : in) {
      if (!value.is_string()) return notString(key, value);
      if (!hasPrefix(key, "dir")) return Errorf("unknown key %q", key);
      const std::string path = value.get<std::string>();
      Result<DirPtr> d = findDir(ctx, v->Root(), path);
      // A directory that cannot be found or read puts its error text in the result and the loop
      // goes on, whereas a bad parameter ends the whole call. Entries are keyed by the path as
      // given, so two parameters with the same path share one entry and the later outcome stays.
      result[path] = text(d.ok() ? refreshDir(*d) : d.error());
    }
  }
  rc::Params out;
  out["result"] = rc::Value(result);
  return out;
}

}  // namespace

rc::Func rcPollFunc(std::weak_ptr<VFS> weak) {
  return [weak](const Context& rc_ctx, rc::Params in) -> Result<rc::Params> {
    VFSPtr v = weak.lock();
    if (v == nullptr) return gone();
    // Reads one optional duration and removes its key once it has been parsed. An absent key gives
    // an empty optional, which keeps "not given" apart from an explicit 0.
    auto duration = [&](const char* key) -> Result<std::optional<std::chrono::nanoseconds>> {
      auto it = in.find(key);
      if (it == in.end()) return std::optional<std::chrono::nanoseconds>();
      if (!it->second.is_string()) return notString(key, it->second);
      Result<fs::Duration> d = fs::ParseDuration(it->second.get<std::string>());
      if (!d.ok()) return errors::Wrap(d.error(), "parse duration");
      in.erase(key);
      return std::optional<std::chrono::nanoseconds>(d->ns());
    };
    ZX_ASSIGN_OR_RETURN(std::optional<std::chrono::nanoseconds> interval, duration("interval"));
    // Zero is allowed and turns polling off; it is reported below as enabled = false.
    if (interval && *interval < std::chrono::nanoseconds::zero()) return Errorf("interval must be >= 0");
    ZX_ASSIGN_OR_RETURN(std::optional<std::chrono::nanoseconds> timeout_opt, duration("timeout"));
    const std::chrono::nanoseconds timeout = timeout_opt.value_or(std::chrono::seconds(10));
    // Both known keys are gone by now, so the first one left over is an error. This runs before
    // anything is sent, so a mistyped parameter changes nothing.
    for (const auto& [key, value] : in) return Errorf("invalid parameter: %s=%s", key, valueText(value));
    const fs::PollIntervalChan& ch = v->pollChan();
    // Applies to a plain status query too, which is why "supported" can be the constant true
    // further down.
    if (ch == nullptr) return Errorf("poll-interval is not supported by this remote");
    // Stays empty unless an interval was given, so "timeout" appears only in answers to an update.
    std::optional<bool> timed_out;
    if (interval) {
      bool sent;
      if (timeout > std::chrono::nanoseconds::zero()) {
        auto [ctx, cancel] = WithTimeout(rc_ctx, timeout);
        sent = ch->Send(*interval, ctx);
        cancel();
      } else {
        // With a timeout of zero or less, only the caller's own context can end the wait.
        sent = ch->Send(*interval, rc_ctx);
      }
      // Stored only after the send succeeded, so a wait that ran out leaves the old interval in
      // place and the answer below reports that one.
      if (sent) v->SetPollInterval(*interval);
      timed_out = !sent;
    }
    const std::chrono::nanoseconds current = v->PollInterval();
    rc::Params out;
    out["enabled"] = current != std::chrono::nanoseconds::zero();
    out["supported"] = true;
    rc::Value iv = rc::Value::object();
    iv["raw"] = static_cast<int64_t>(current.count());
    // Whole seconds only, with the fraction cut off: 1500 ms gives seconds 1 and raw 1500000000.
    iv["seconds"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(current).count());
    iv["string"] = DurationString(current);
    out["interval"] = iv;
    if (timed_out) out["timeout"] = *timed_out;
    return out;
  };
}

void addRC(const std::shared_ptr<VFS>& v) {
  // The functions capture this weak pointer rather than v; a shared one would keep the VFS alive
  // for as long as they stay registered.
  std::weak_ptr<VFS> weak = v;
  rc::Add({.Path = "vfs/forget",
           .Fn = [weak](const Context&, rc::Params in) { return forget(weak, std::move(in)); },
           .Title = "Forget files or directories in the directory cache.",
           .AuthRequired = false,
           .Help = R"(
This forgets the paths in the directory cache causing them to be
re-read from the remote when needed.

If no paths are passed in then it will forget all the paths in the
directory cache.

    zorvex rc vfs/forget

Otherwise pass files or dirs in as file=path or dir=path.  Any
parameter key starting with file will forget that file and any
starting with dir will forget that dir, eg

    zorvex rc vfs/forget file=hello file2=goodbye dir=home/junk

)"});
  rc::Add({.Path = "vfs/refresh",
           .Fn = [weak](const Context& ctx, rc::Params in) { return refresh(ctx, weak, std::move(in)); },
           .Title = "Refresh the directory cache.",
           .AuthRequired = false,
           .Help = R"(
This reads the directories for the specified paths and freshens the
directory cache.

If no paths are passed in then it will refresh the root directory.

    zorvex rc vfs/refresh

Otherwise pass directories in as dir=path. Any parameter key
starting with dir will refresh that directory, eg

    zorvex rc vfs/refresh dir=home/junk dir2=data/misc

If the parameter recursive=true is given the whole directory tree
will get refreshed. This refresh will use --fast-list if enabled.

)"});
  rc::Add({.Path = "vfs/poll-interval",
           .Fn = rcPollFunc(weak),
           .Title = "Get the status or update the value of the poll-interval option.",
           .AuthRequired = false,
           .Help = R"(
Without any parameter given this returns the current status of the
poll-interval setting.

When the interval=duration parameter is set, the poll-interval value
is updated and the polling function is notified.
Setting interval=0 disables poll-interval.

    zorvex rc vfs/poll-interval interval=5m

The timeout=duration parameter can be used to specify a time to wait
for the current poll function to apply the new value.
If timeout is less or equal 0, which is the default, wait indefinitely.

The new poll-interval value will only be active when the timeout is
not reached.

If poll-interval is updated or disabled temporarily, some changes
might not get picked up by the polling function, depending on the
used remote.
)"});
}

}  // namespace zorvex::vfs
