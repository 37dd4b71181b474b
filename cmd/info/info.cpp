/*
 * Finds out which file names and uploads a remote accepts by trying them, and prints the results
 * as short declarations. readInfo makes a randomly named directory, runs the chosen checks on one
 * results object, cleans up and then prints. Uploads are bracketed by beginWrite and endWrite,
 * which count those under way and record the objects made, so that cleanUp can stop new ones, wait
 * and remove the rest. cleanUp may come from readInfo or from the exit handler, so mu_ guards the
 * shared records and clean_mu_ the clean-up itself.
 */
#include "cmd/info/info.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "cmd/cmd.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/atexit/atexit.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/flags/flag_set.h"
#include "lib/gofmt/gofmt.h"
#include "lib/random/random.h"
#include "lib/strings/strings.h"

namespace zorvex::cmd::info {
namespace {

// Exclusive bound of the length search: the longest name tried has 16383 bytes, and that result
// means no limit was met.
constexpr int kMaxFileLength = 16 * 1024;
constexpr const char* kStreamingName = "checkStreamingTest";
constexpr const char* kStreamingContents = "thinking of test strings is hard";
constexpr const char* kTestDirPrefix = "zorvex-info-";

// Runs fn, turning an exception thrown by a remote into an error, so that one bad probe neither
// ends the program nor skips the clean-up.
template <class T, class F>
Result<T> Guarded(F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("panic: %s", e.what());
  } catch (...) {
    return Errorf("panic: unknown exception");
  }
}

}  // namespace

std::string positionString(position p) {
  // The two special values come first; other combinations are joined in the order of kNames, so
  // left and right together give "left,right". A bit outside positionAll is a programming error
  // and aborts.
  if (p == positionNone) return "none";
  if (p == positionAll) return "all";
  if ((p & ~positionAll) != 0) {
    std::fputs("invalid position\n", stderr);
    std::abort();
  }
  std::string out;
  static constexpr std::pair<position, const char*> kNames[] = {
      {positionMiddle, "middle"}, {positionLeft, "left"}, {positionRight, "right"}};
  for (auto [bit, name] : kNames) {
    if ((p & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// Works on bytes, not characters: U+FF3C in UTF-8 becomes "EFBCBC".
std::string hexBytes(const std::string& s) { return strings::EncodeHex(s, /*upper=*/true); }

results::results(const Context& ctx, fs::FsPtr f, std::string dir)
    : ctx_(ctx), f_(std::move(f)), dir_(std::move(dir)) {}

// With an empty dir_ the name stands alone, without a leading slash.
std::string results::path(const std::string& name) const { return dir_.empty() ? name : dir_ + "/" + name; }

Result<fs::ObjectPtr> results::writeFile(const std::string& name) {
  // checkStringPositions compares the size it reads back with this 50, so the two numbers must
  // agree.
  const std::string contents = random::String(50);
  fs::ObjectInfoPtr src = object::NewStaticObjectInfo(path(name), Time::Now(), static_cast<int64_t>(contents.size()),
                                                      true, std::nullopt, f_);
  if (!beginWrite()) return errors::New("probe stopped: the test files are being removed");
  Result<fs::ObjectPtr> o = Guarded<fs::ObjectPtr>([&]() -> Result<fs::ObjectPtr> {
    io::StringReader in(contents);
    return f_->Put(ctx_, in, src, {});
  });
  // Each successful beginWrite needs exactly one endWrite, or cleanUp would wait for a write that
  // never ends. Guarded makes sure this line is reached even if Put throws.
  endWrite(o.ok() ? *o : nullptr);
  return o;
}

bool results::beginWrite() {
  std::lock_guard<std::mutex> l(mu_);
  // Test and count happen under one lock, so cleanUp cannot see zero writes under way and then
  // have another one start.
  if (stopping_) return false;
  in_flight_++;
  return true;
}

void results::endWrite(const fs::ObjectPtr& o) {
  std::lock_guard<std::mutex> l(mu_);
  // The object is recorded in the same locked step that lowers the count; when cleanUp sees zero,
  // written_ is complete.
  if (o != nullptr) written_.push_back(o);
  in_flight_--;
  idle_.notify_all();
}

void results::checkStringPositions(const std::string& s) {
  const std::string hex = hexBytes(s);
  fs::Infof(f_, "Writing position file 0x%s", hex);
  position failed = positionNone;
  // Remotes may refuse a character just at one end of a name, so each place is tried separately.
  // For "\x01" the names are "position-middle-01-\x01-", "\x01-position-left-01" and
  // "position-right-01-\x01"; the hex part keeps them readable in listings.
  for (position pos : {positionMiddle, positionLeft, positionRight}) {
    std::string name;
    switch (pos) {
      case positionMiddle:
        name = gofmt::Sprintf("position-middle-%s-%s-", hex, s);
        break;
      case positionLeft:
        name = gofmt::Sprintf("%s-position-left-%s", s, hex);
        break;
      default:
        name = gofmt::Sprintf("position-right-%s-%s", hex, s);
        break;
    }
    const std::string pos_name = positionString(pos);
    Result<fs::ObjectPtr> written = writeFile(name);
    if (!written.ok()) {
      fs::Infof(f_, "Writing %s position file 0x%s Error: %s", pos_name, hex, written.error());
    } else {
      fs::Infof(f_, "Writing %s position file 0x%s OK", pos_name, hex);
    }
    // The lookup is tried even after a failed write, so the log shows both outcomes.
    Result<fs::ObjectPtr> got = Guarded<fs::ObjectPtr>([&] { return f_->NewObject(ctx_, path(name)); });
    if (!got.ok()) {
      fs::Infof(f_, "Getting %s position file 0x%s Error: %s", pos_name, hex, got.error());
    } else if ((*got)->Size() != 50) {
      fs::Infof(f_, "Getting %s position file 0x%s Invalid Size: %d", pos_name, hex, (*got)->Size());
    } else {
      fs::Infof(f_, "Getting %s position file 0x%s OK", pos_name, hex);
    }
    // An error from either step marks this position. If just left and right fail, failed holds
    // those two bits.
    if (!written.ok() || !got.ok()) failed |= pos;
  }
  // Several workers store results at once. The lock covers just the map, not the slow remote calls
  // above.
  std::lock_guard<std::mutex> l(mu_);
  stringNeedsEscaping[s] = failed;
}

void results::checkControls() {
  fs::Infof(f_, "Trying to create control character file names");
  std::vector<std::string> strings;
  // Covers all 7-bit characters, not just control characters: 128 minus NUL and '/' leaves 126
  // strings, and the three below make 129.
  for (int i = 0; i < 128; i++) {
    std::string s(1, static_cast<char>(i));
    if (i == 0 || i == '/') {
      // Never valid in a file name: not tried.
      std::lock_guard<std::mutex> l(mu_);
      stringNeedsEscaping[s] = positionAll;
      continue;
    }
    strings.push_back(std::move(s));
  }
  strings.emplace_back("\xEF\xBC\xBC");  // U+FF3C FULLWIDTH REVERSE SOLIDUS
  // This byte and the next do not form valid UTF-8 by themselves, which shows how the remote
  // treats malformed names.
  strings.emplace_back("\xBF");
  strings.emplace_back("\xFE");

  // Keeps the count useful: a Checkers setting of 0 or less gives one worker, and one above 129
  // gives no more workers than strings.
  const int workers = std::clamp(fs::GetConfig()->Checkers, 1, static_cast<int>(strings.size()));
  std::atomic<size_t> next{0};
  // The probes are independent: with no thread to spare for a worker they run here.
  auto probe = [&] {
    // The atomic counter hands each index to one worker, so no string is probed twice.
    for (size_t i = next++; i < strings.size(); i = next++) checkStringPositions(strings[i]);
  };
  if (Error err = RunWorkers(ctx_, workers, probe)) {
    fs::Debugf(f_, "Trying the control character file names one after another: %v", err);
    // Goes on from the shared counter, so strings that a worker already took are not repeated.
    probe();
  }
  fs::Infof(f_, "Done trying to create control character file names");
}

void results::findMaxLength() {
  // The smallest length whose name fails, by binary search over [0, kMaxFileLength).
  auto fails = [&](int n) {
    Error err;
    if (n == 0) {
      // An empty name would name the test directory itself: not a file name, so not tried.
      err = errors::New("can't write a file with an empty name");
    } else {
      Result<fs::ObjectPtr> o = writeFile(std::string(static_cast<size_t>(n), 'a'));
      err = o.error();
    }
    if (err) {
      fs::Infof(f_, "Couldn't write file with name length %d: %v", n, err);
      return true;
    }
    fs::Infof(f_, "Wrote file with name length %d", n);
    return false;
  };
  int i = 0, j = kMaxFileLength;
  // Assumes that once a length fails, all longer ones fail too. With a limit of 255, lengths 8192
  // down to 256 fail and set j to 256; then 128 and 192 succeed and i climbs until it meets j at
  // 256.
  while (i < j) {
    const int h = i + (j - i) / 2;
    if (!fails(h)) {
      i = h + 1;
    } else {
      j = h;
    }
  }
  // i is the smallest failing length, so the one before it is the longest that worked: 256 gives
  // 255. If not even one byte could be written, the result is -1.
  maxFileLength = i - 1;
  fs::Infof(f_, "Max file length is %d", maxFileLength);
}

void results::checkUTF8Normalization() {
  const std::string unnormalized = "He\xCC\x81roique";  // "e" followed by U+0301 COMBINING ACUTE ACCENT
  const std::string normalized = "H\xC3\xA9roique";     // U+00E9
  // Without the file the two lookups would say nothing, so all three results keep their initial
  // values.
  if (!writeFile(unnormalized).ok()) return;
  canWriteUnnormalized = true;
  canReadUnnormalized = Guarded<fs::ObjectPtr>([&] { return f_->NewObject(ctx_, path(unnormalized)); }).ok();
  // The composed name was never written, so finding it means the remote treats both spellings as
  // the same file.
  canReadRenormalized = Guarded<fs::ObjectPtr>([&] { return f_->NewObject(ctx_, path(normalized)); }).ok();
}

void results::checkStreaming() {
  fs::PutFn putter = f_->Features()->PutStream;
  if (putter) {
    fs::Infof(f_, "Given remote has specialized streaming function. Using that to test streaming.");
  } else {
    // Without a streaming function, plain Put gets the same source of unknown size. The lambda
    // keeps its own copy of f_.
    putter = [f = f_](const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                      const fs::OpenOptions& options) { return f->Put(ctx, in, src, options); };
  }
  const std::string contents = kStreamingContents;
  std::unique_ptr<hash::MultiHasher> hasher = hash::NewMultiHasher();
  // The size -1 says that the length is not known in advance, which is the case under test.
  fs::ObjectInfoPtr src = object::NewStaticObjectInfo(path(kStreamingName), Time::Now(), -1, true, std::nullopt, f_);
  if (!beginWrite()) return;
  Result<fs::ObjectPtr> obj = Guarded<fs::ObjectPtr>([&]() -> Result<fs::ObjectPtr> {
    io::StringReader buf(contents);
    // The tee feeds the hasher with the very bytes the upload reads, so the sums can be compared
    // with what the remote reports.
    io::TeeReader in(buf, *hasher);
    return putter(ctx_, in, src, {});
  });
  endWrite(obj.ok() ? *obj : nullptr);
  if (!obj.ok()) {
    fs::Infof(f_, "Streamed file failed to upload (%v)", obj.error());
    canStream = false;
    return;
  }
  const std::map<hash::Type, std::string> sums = hasher->Sums();
  for (hash::Type ht : f_->Hashes().Array()) {
    Result<std::string> got = Guarded<std::string>([&] { return (*obj)->Hash(ctx_, ht); });
    if (!got.ok()) {
      fs::Infof(f_, "Streamed file failed when getting hash %v (%v)", ht, got.error());
      canStream = false;
      return;
    }
    auto it = sums.find(ht);
    const std::string expected = it == sums.end() ? "" : it->second;
    // An empty digest on either side means there is nothing to compare and does not count as a
    // mismatch.
    if (!got->empty() && !expected.empty() && *got != expected) {
      fs::Infof(f_, "Streamed file has incorrect hash %v: expecting %q got %q", ht, expected, *got);
      canStream = false;
      return;
    }
  }
  const int64_t want = static_cast<int64_t>(contents.size());
  if ((*obj)->Size() != want) {
    fs::Infof(f_, "Streamed file has incorrect file size: expecting %d got %d", want, (*obj)->Size());
    canStream = false;
    return;
  }
  canStream = true;
}

void results::Print(io::Writer& out, const Checks& checks) const {
  std::string text = gofmt::Sprintf("// %s\n", f_->Name());
  if (checks.control) {
    std::vector<std::string> entries;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [s, failed] : stringNeedsEscaping) {
        // One failing position is enough to list the string. NUL and '/' were stored as
        // positionAll, so after checkControls the list holds at least 0x00 and 0x2F.
        if (failed != positionNone) entries.push_back("0x" + hexBytes(s));
      }
    }
    // Sorted as text, which makes the output the same from run to run: 0xBF, 0xEFBCBC, 0xFE.
    std::sort(entries.begin(), entries.end());
    text += "stringNeedsEscaping = []byte{\n\t";
    for (size_t i = 0; i < entries.size(); i++) {
      if (i > 0) text += ", ";
      text += entries[i];
    }
    text += "\n}\n";
  }
  if (checks.length) text += gofmt::Sprintf("maxFileLength = %d\n", maxFileLength);
  if (checks.normalization) {
    text += gofmt::Sprintf("canWriteUnnormalized = %v\n", canWriteUnnormalized);
    text += gofmt::Sprintf("canReadUnnormalized   = %v\n", canReadUnnormalized);
    text += gofmt::Sprintf("canReadRenormalized   = %v\n", canReadRenormalized);
  }
  if (checks.streaming) text += gofmt::Sprintf("canStream = %v\n", canStream);
  io::WriteString(out, text).Ignore();
}

// Removes a directory depth first. A failure is logged and the rest is still tried; the last error
// is returned. Something already gone counts as removed, so this can follow the removals in
// cleanUp.
Error results::removeTree(const std::string& dir) {
  Error last;
  Result<fs::DirEntries> entries = Guarded<fs::DirEntries>([&] { return f_->List(ctx_, dir); });
  if (!entries.ok()) {
    if (entries.error() == fs::ErrorDirNotFound()) return Error();
    fs::Errorf(f_, "Failed to list test directory %q: %v", dir, entries.error());
    return entries.error();
  }
  for (const fs::DirEntryPtr& entry : *entries) {
    Error err;
    if (auto o = std::dynamic_pointer_cast<fs::Object>(entry)) {
      // The bool is a dummy value, as Guarded needs a result type; just the error is used.
      err = Guarded<bool>([&]() -> Result<bool> {
              Error e = o->Remove(ctx_);
              if (e && e != fs::ErrorObjectNotFound()) return e;
              return true;
            }).error();
      if (err) fs::Errorf(f_, "Failed to remove test file %q: %v", o->Remote(), err);
    } else if (auto d = std::dynamic_pointer_cast<fs::Directory>(entry)) {
      err = removeTree(d->Remote());
    }
    if (err) last = err;
  }
  // Comes after the entries, since a directory has to be empty to be removed.
  Error err = Guarded<bool>([&]() -> Result<bool> {
                Error e = f_->Rmdir(ctx_, dir);
                if (e && e != fs::ErrorDirNotFound()) return e;
                return true;
              }).error();
  if (err) {
    fs::Errorf(f_, "Failed to remove test directory %q: %v", dir, err);
    last = err;
  }
  return last;
}

Error results::cleanUp() {
  // Held to the end, so a second caller waits for the first and then gets its stored result. Taken
  // before mu_, never while holding it.
  std::lock_guard<std::mutex> clean(clean_mu_);
  if (cleaned_) return clean_err_;
  cleaned_ = true;
  std::vector<fs::ObjectPtr> written;
  {
    // No new writes from now on; the ones under way (an interrupt comes while probes run) are
    // waited for, so that what they make is removed too.
    std::unique_lock<std::mutex> l(mu_);
    stopping_ = true;
    // The wait releases mu_, which endWrite needs to report in. After a minute the removal goes on
    // regardless, so a stuck upload cannot block the exit for good.
    if (!idle_.wait_for(l, std::chrono::minutes(1), [&] { return in_flight_ == 0; })) {
      fs::Errorf(f_, "Test files still being written: removing what is there");
    }
    // Takes the list over under the lock, so the slow removals below run without it.
    written.swap(written_);
  }
  Error last;
  // The objects first: a name the remote accepted may not list back as written.
  for (const fs::ObjectPtr& o : written) {
    Error err = Guarded<bool>([&]() -> Result<bool> {
                  Error e = o->Remove(ctx_);
                  if (e && e != fs::ErrorObjectNotFound()) return e;
                  return true;
                }).error();
    if (err) {
      fs::Errorf(f_, "Failed to remove test file %q: %v", o->Remote(), err);
      last = err;
    }
  }
  // Then whatever is left in the test directory, and the directory itself.
  if (Error err = removeTree(dir_)) last = err;
  if (last) clean_err_ = Errorf("failed to remove test files from %q: %v", dir_, last);
  return clean_err_;
}

Error readInfo(const Context& ctx, const fs::FsPtr& f, const Checks& checks, io::Writer& out) {
  Result<fs::DirEntries> before = f->List(ctx, "");
  // Just a clear "directory not found" counts as missing. After any other error the root is taken
  // to have existed, so it is not removed later.
  const bool root_existed = before.ok() || before.error() != fs::ErrorDirNotFound();
  if (Error err = f->Mkdir(ctx, "")) return errors::Wrap(err, "couldn't mkdir");
  auto remove_root = [&] {
    // Only a root this probe made, and only when nothing else came into it.
    if (root_existed) return;
    Guarded<bool>([&]() -> Result<bool> {
      f->Rmdir(ctx, "").Ignore();
      return true;
    }).error().Ignore();
  };

  // A directory of our own, so that the clean-up touches nothing it did not write.
  std::string dir;
  for (int attempt = 0; attempt < 5 && dir.empty(); attempt++) {
    std::string candidate = kTestDirPrefix + random::String(12);
    Result<fs::DirEntries> listed = f->List(ctx, candidate);
    // A name is accepted when the remote says it does not exist. A listing that works, or fails in
    // another way, leads to the next of at most five names.
    if (!listed.ok() && listed.error() == fs::ErrorDirNotFound()) dir = candidate;
  }
  if (dir.empty()) {
    remove_root();
    return errors::New("couldn't make test directory: no unused name found");
  }
  if (Error err = f->Mkdir(ctx, dir)) {
    remove_root();
    return errors::Wrap(err, "couldn't make test directory");
  }
  fs::Infof(f, "Writing test files into %q", dir);

  results r(ctx, f, dir);
  // Covers an interrupt during the checks. The handler refers to the local r, so it must be
  // unregistered before this function returns.
  atexit::FnHandle on_exit = atexit::Register([&r] { r.cleanUp().Ignore(); });
  // An exception from a check becomes an error here, so the clean-up below still runs.
  Result<bool> ran = Guarded<bool>([&]() -> Result<bool> {
    if (checks.control) r.checkControls();
    if (checks.length) r.findMaxLength();
    if (checks.normalization) r.checkUTF8Normalization();
    if (checks.streaming) r.checkStreaming();
    return true;
  });
  Error cleaned = r.cleanUp();
  atexit::Unregister(on_exit);
  // With test files left behind the root is still in use, so it is not touched.
  if (!cleaned) remove_root();
  if (!ran.ok()) return ran.error();
  // The findings are printed even if the clean-up failed; that error is returned afterwards.
  r.Print(out, checks);
  return cleaned;
}

// ---- The command ----

namespace {

constexpr const char* kLong = R"(zorvex info discovers what filenames and upload methods are possible
to write to the paths passed in and how long they can be.  It can take some
time.  It will write test files into the remote:path passed in.  It prints
a short block of declarations for each one.

The test files are written into a new directory with a random name inside
each path, and removed again when the checks are done.
)";

// The flags set up in Cmd write straight into this object and RunCommand reads it, so it has to
// outlive both.
Checks& checkValues() {
  static Checks* c = new Checks();
  return *c;
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1000000, c, args);
  for (const std::string& arg : args) {
    // Each path is opened and probed in turn, with its own results and its own printed block.
    fs::FsPtr f = NewFsDir({arg});
    Run(false, false, c, [&] { return readInfo(Context::Background(), f, checkValues(), c.OutOrStdout()); });
  }
}

}  // namespace

command::Command& Cmd() {
  // The lambda runs once, so the flags are defined a single time however often Cmd is called.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "info [remote:path]+",
        .Short = "Discovers file name or other limitations for paths.",
        .Long = kLong,
        .Hidden = true,
        .Run = RunCommand,
    });
    Checks& checks = checkValues();
    flags::FlagSet* f = cmd->Flags();
    // The checks are on by default and are switched off one by one, e.g. `--check-length=false`.
    f->BoolVarP(&checks.normalization, "check-normalization", "", true, "Check UTF-8 Normalization.");
    f->BoolVarP(&checks.control, "check-control", "", true, "Check control characters.");
    f->BoolVarP(&checks.length, "check-length", "", true, "Check max filename length.");
    f->BoolVarP(&checks.streaming, "check-streaming", "", true, "Check uploads with indeterminate file size.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::info
