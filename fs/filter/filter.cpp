/*
 * Decides which paths take part in an operation, from glob rules, explicit file lists and bounds
 * on age and size. BuildFilter turns the options into a Filter, whose globs become regular
 * expressions in a file list and a directory list. In each list the first matching rule decides,
 * and a path that matches none is included. A rule list builds a combined automaton on first use
 * and drops it whenever a rule is added, so a filter should be complete before threads start
 * querying it. The filter in force sits in a process-wide slot that is swapped atomically.
 */
#include "fs/filter/filter.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/filter/glob.h"
#include "fs/log.h"
#include "lib/concurrency/channel.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

namespace zorvex::filter {

Error ErrorNoFilesFrom() {
  // Made once and never freed, so each call returns the same value and callers can compare by
  // identity.
  static const Error* e = new Error(errors::New("--files-from not set so can't use Filter.ListR"));
  return *e;
}

Error ErrorMinAgeLargerThanMaxAge() {
  static const Error* e = new Error(errors::New("filter: --min-age can't be larger than --max-age"));
  return *e;
}

// ---- rules ----

bool rule::Match(std::string_view path) const { return regexpMatch(*Regexp, path); }

// The sign is part of the text, so this serves both as the key for spotting duplicates and as a
// line of the dump.
std::string rule::String() const { return (Include ? "+ " : "- ") + Regexp->pattern(); }

// Wrapping the pointer lets a null set be cached too: the choice to go rule by rule is made once,
// not on each lookup.
struct rules::Combined {
  std::unique_ptr<re2::RE2::Set> set;  // null: try the rules one by one
};

namespace {

// Whether two expressions were compiled alike, so that one automaton can hold both.
bool SameOptions(const re2::RE2::Options& a, const re2::RE2::Options& b) {
  // The automaton is compiled with the first rule's options, so one case-sensitive rule among
  // case-insensitive ones would otherwise match differently than it does alone.
  return a.encoding() == b.encoding() && a.posix_syntax() == b.posix_syntax() &&
         a.longest_match() == b.longest_match() && a.literal() == b.literal() && a.never_nl() == b.never_nl() &&
         a.dot_nl() == b.dot_nl() && a.never_capture() == b.never_capture() &&
         a.case_sensitive() == b.case_sensitive() && a.perl_classes() == b.perl_classes() &&
         a.word_boundary() == b.word_boundary() && a.one_line() == b.one_line();
}

}  // namespace

rules::rules() = default;
// The automaton is left out; the copy builds its own when first queried.
rules::rules(const rules& other) : rules_(other.rules_), existing_(other.existing_) {}
rules::~rules() = default;

rules& rules::operator=(const rules& other) {
  if (this != &other) {
    rules_ = other.rules_;
    existing_ = other.existing_;
    reset_combined();
  }
  return *this;
}

void rules::reset_combined() {
  std::lock_guard<std::mutex> lock(combined_mu_);
  // The pointer is cleared before its object is freed, so a later lookup cannot load a dangling
  // address. A lookup already using the automaton is not protected, so rules must not change
  // during a query.
  combined_.store(nullptr, std::memory_order_release);
  combined_owner_.reset();
}

void rules::add(bool include, std::shared_ptr<const re2::RE2> re) {
  rule r{include, std::move(re)};
  // A repeated rule is dropped and the first position kept, which cannot change a decision because
  // the earlier one would match first anyway. The same pattern with the other sign is a different
  // key and is added.
  if (!existing_.insert(r.String()).second) return;
  rules_.push_back(std::move(r));
  reset_combined();
}

void rules::clear() {
  rules_.clear();
  existing_.clear();
  reset_combined();
}

const rules::Combined& rules::combined() const {
  // Fast path without the lock. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the finished object.
  if (const Combined* c = combined_.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> lock(combined_mu_);
  // Checked again because another thread may have built it while this one waited for the lock.
  if (const Combined* c = combined_.load(std::memory_order_acquire)) return *c;
  auto built = std::make_unique<Combined>();
  // A handful of rules is as quick one by one; the automaton pays off for longer lists.
  bool alike = rules_.size() >= 4;
  for (const rule& r : rules_) alike = alike && SameOptions(r.Regexp->options(), rules_.front().Regexp->options());
  if (alike) {
    // Unanchored matching agrees with the PartialMatch used when rules are tried one by one.
    auto set = std::make_unique<re2::RE2::Set>(rules_.front().Regexp->options(), re2::RE2::UNANCHORED);
    bool ok = true;
    // Set::Add numbers patterns from 0 in the order added, so a pattern's number is also its index
    // in rules_. After a failure nothing more is added and the set is not used.
    for (const rule& r : rules_) ok = ok && set->Add(r.Regexp->pattern(), nullptr) >= 0;
    if (ok && set->Compile()) built->set = std::move(set);
  }
  combined_owner_ = std::move(built);
  // Published only once the owner holds it, so readers never see a half-built object.
  combined_.store(combined_owner_.get(), std::memory_order_release);
  return *combined_owner_;
}

bool rules::include(std::string_view path) const {
  if (rules_.empty()) return true;
  // Validate once for the whole list rather than once per rule.
  std::string fixed;
  if (!isValidUTF8(path)) {
    fixed = toValidUTF8(path);
    path = fixed;
  }
  if (const Combined& c = combined(); c.set != nullptr) {
    std::vector<int> matched;
    re2::RE2::Set::ErrorInfo info{};
    if (c.set->Match(path, &matched, &info)) {
      // The set reports all matching patterns in no promised order, and the lowest index is the
      // earliest rule. If rules 3 and 1 match, rule 1 decides.
      return rules_[static_cast<size_t>(*std::min_element(matched.begin(), matched.end()))].Include;
    }
    // No rule matched, or the automaton ran out of memory for this path: then decide rule by rule.
    if (info.kind == re2::RE2::Set::kNoError) return true;
  }
  for (const rule& r : rules_) {
    if (re2::RE2::PartialMatch(path, *r.Regexp)) return r.Include;
  }
  return true;
}

// ---- building ----

Error Filter::Add(bool include, std::string_view glob) {
  const bool dir_glob = glob.ends_with('/');
  const bool double_star = glob.find("**") != std::string_view::npos;
  ZX_ASSIGN_OR_RETURN(auto re, globToRegexp(glob, Opt.IgnoreCase));
  if (double_star || !dir_glob) {
    // The derived directory rules go first: their failure then leaves the filter unchanged.
    if (include || glob == "*") ZX_RETURN_IF_ERROR(addDirGlobs(include, glob));
    file_rules_.add(include, re);
  }
  if (dir_glob || double_star) dir_rules_.add(include, std::move(re));
  return Error();
}

Error Filter::addDirGlobs(bool include, std::string_view glob) {
  // All expressions are compiled here before any is added, so a bad one leaves the directory rules
  // as they were.
  std::vector<std::shared_ptr<const re2::RE2>> res;
  for (const std::string& dir_glob : globToDirGlobs(glob)) {
    // The root itself is never filtered.
    if (dir_glob == "/") continue;
    ZX_ASSIGN_OR_RETURN(auto re, globToRegexp(dir_glob, Opt.IgnoreCase));
    res.push_back(std::move(re));
  }
  for (auto& re : res) dir_rules_.add(include, std::move(re));
  return Error();
}

Error Filter::AddRule(std::string_view rule) {
  // Drops the rules gathered so far, so only those that follow count.
  if (rule == "!") {
    Clear();
    return Error();
  }
  // The blank after the sign is required: "- *.jpg" is a rule, while "-*.jpg" falls through to the
  // error.
  if (rule.starts_with("- ")) return Add(false, rule.substr(2));
  if (rule.starts_with("+ ")) return Add(true, rule.substr(2));
  return errors::Errorf("malformed rule %q", rule);
}

// Creates the sets even when no name follows. An empty list is therefore still a list, and Include
// then accepts nothing.
void Filter::initAddFile() {
  if (!files_) files_.emplace();
  if (!dirs_) dirs_.emplace();
}

Error Filter::AddFile(std::string_view file) {
  initAddFile();
  while (file.starts_with('/')) file.remove_prefix(1);
  while (file.ends_with('/')) file.remove_suffix(1);
  files_->emplace(file);
  // Ancestors are added from the deepest up; one already present means all above it are too.
  for (;;) {
    // For "a/b/c.txt" this adds "a/b" and then "a", and stops when no slash is left.
    size_t i = file.rfind('/');
    if (i == std::string_view::npos) break;
    file = file.substr(0, i);
    if (!dirs_->emplace(file).second) break;
  }
  return Error();
}

// Only the rules go; the file list and the age and size bounds stay.
void Filter::Clear() {
  file_rules_.clear();
  dir_rules_.clear();
}

bool Filter::InActive() const {
  return !files_ && ModTimeFrom.IsZero() && ModTimeTo.IsZero() && Opt.MinSize < 0 && Opt.MaxSize < 0 &&
         file_rules_.len() == 0 && dir_rules_.len() == 0 && Opt.ExcludeFile.empty();
}

// ---- decisions ----

bool Filter::includeRemote(std::string_view remote) const { return file_rules_.include(remote); }

bool Filter::Include(std::string_view remote, int64_t size, const Time& mod_time) const {
  // With an explicit list, exact membership is the whole answer: age, size and rules are not
  // looked at.
  if (files_) return files_->contains(remote);
  // A zero time means no bound. Both comparisons are strict, so an object dated exactly on a bound
  // is included, and the size limits are inclusive in the same way.
  if (!ModTimeFrom.IsZero() && mod_time.Before(ModTimeFrom)) return false;
  if (!ModTimeTo.IsZero() && mod_time.After(ModTimeTo)) return false;
  // A negative limit means that it is not set, so 0 is a real limit: a maximum of 0 lets only
  // empty files through.
  if (Opt.MinSize >= 0 && size < Opt.MinSize) return false;
  if (Opt.MaxSize >= 0 && size > Opt.MaxSize) return false;
  return includeRemote(remote);
}

bool Filter::UsesDirectoryFilters() const {
  if (dir_rules_.len() == 0) return false;
  const rule& first = dir_rules_.list().front();
  // If the first rule includes whatever it is given, no later rule can take effect, so filtering
  // directories would change nothing.
  return !(first.Include && first.Regexp->pattern() == "^.*$");
}

// ---- the dump ----

namespace {

// Date, time of day with the fraction (trailing zeros dropped), zone offset and zone name:
// "2006-01-02 15:04:05.123 +0100 CET".
std::string TimeText(const Time& t) {
  std::string out = t.Format("%Y-%m-%d %H:%M:%S");
  if (t.Nanosecond() != 0) {
    // Nine digits keep leading zeros: 5000000 ns becomes "005000000" and then "005". The trimming
    // loop ends because the value is not zero.
    std::string frac = gofmt::Sprintf("%09d", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const int32_t off = t.Offset();
  const int32_t abs_off = off < 0 ? -off : off;
  // The sign is printed apart from the absolute value, so -12600 seconds gives "-0330".
  std::string offset = gofmt::Sprintf("%c%02d%02d", off < 0 ? '-' : '+', abs_off / 3600, abs_off % 3600 / 60);
  std::string zone;
  if (off == 0) {
    zone = "UTC";
  } else {
    std::time_t secs = static_cast<std::time_t>(t.UnixSec());
    std::tm tm{};
    // The local zone name is used only if local time had the same offset at that moment; otherwise
    // the numeric offset is printed a second time in its place.
    if (localtime_r(&secs, &tm) != nullptr && tm.tm_gmtoff == off && tm.tm_zone != nullptr) zone = tm.tm_zone;
    if (zone.empty()) zone = offset;
  }
  return out + " " + offset + " " + zone;
}

}  // namespace

std::string Filter::DumpFilters() const {
  std::vector<std::string> lines;
  if (!ModTimeFrom.IsZero()) {
    lines.push_back("Last-modified date must be equal or greater than: " + TimeText(ModTimeFrom));
  }
  if (!ModTimeTo.IsZero()) {
    lines.push_back("Last-modified date must be equal or less than: " + TimeText(ModTimeTo));
  }
  lines.push_back("--- File filter rules ---");
  for (const rule& r : file_rules_.list()) lines.push_back(r.String());
  lines.push_back("--- Directory filter rules ---");
  for (const rule& r : dir_rules_.list()) lines.push_back(r.String());
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- rule files ----

namespace {

constexpr size_t kMaxLine = 64 * 1024;

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  Error Close(const std::string& path) {
    int fd = fd_;
    // Forgotten before the result is known, so the destructor cannot close the same number again,
    // which might by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return errors::NewPathError("close", path, errors::Errno(errno));
    return Error();
  }

 private:
  int fd_;
};

// CheckClose wants a Close() with no arguments.
struct NamedFile {
  File& file;
  const std::string& path;
  Error Close() { return file.Close(path); }
};

// Reads in chunks and carries an unfinished line over in pending. Blank lines and lines starting
// with # or ; are skipped after trimming, and the first error from fn ends the reading.
Error ReadLines(int fd, const std::string& path, const std::function<Error(const std::string&)>& fn) {
  auto too_long = [&] { return errors::Errorf("read %s: line longer than %d bytes", path, kMaxLine); };
  auto handle = [&](std::string_view line) -> Error {
    // Measured before trimming, so blanks and a carriage return count towards the 65536 bytes
    // allowed.
    if (line.size() > kMaxLine) return too_long();
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = strings::TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') return Error();
    return fn(std::string(line));
  };
  std::string pending;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the call before any data was read, so it is simply repeated.
      if (errno == EINTR) continue;
      return errors::NewPathError("read", path, errors::Errno(errno));
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t pos = 0;
    for (size_t nl; (nl = pending.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      ZX_RETURN_IF_ERROR(handle(std::string_view(pending).substr(pos, nl - pos)));
    }
    pending.erase(0, pos);
    // Only an unfinished line is left here, so an endless one is refused early instead of filling
    // memory.
    if (pending.size() > kMaxLine) return too_long();
  }
  // The last line may lack a newline and still counts.
  if (!pending.empty()) return handle(pending);
  return Error();
}

}  // namespace

Error forEachLine(const std::string& path, const std::function<Error(const std::string& line)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::NewPathError("open", path, errors::Errno(errno));
  File file(fd);
  NamedFile named{file, path};
  Error err = ReadLines(fd, path, fn);
  // Closing explicitly, rather than leaving it to the destructor, gives a failed close a way to be
  // reported.
  fs::CheckClose(named, &err);
  return err;
}

// ---- NewFilter ----

namespace {

// now - d, without overflowing on the most negative span.
Time Before(const Time& now, fs::Duration d) {
  int64_t n = d.count();
  // The most negative value has no positive counterpart in 64 bits, so the largest one stands in,
  // 1 ns short.
  if (n == std::numeric_limits<int64_t>::min()) n = std::numeric_limits<int64_t>::max();
  else n = -n;
  return now.Add(Nanoseconds(n));
}

Result<std::shared_ptr<Filter>> BuildFilter(const Opt& opt, bool dump) {
  auto f = std::make_shared<Filter>();
  f->Opt = opt;

  // Taken once so both bounds are measured from the same instant. With a minimum age of 1h and a
  // maximum of 24h, at noon the window runs from noon yesterday to 11:00 today.
  const Time now = Time::Now();
  if (opt.MinAge.IsSet()) {
    f->ModTimeTo = Before(now, opt.MinAge);
    fs::Debugf(nullptr, "--min-age %v to %v", opt.MinAge, TimeText(f->ModTimeTo));
  }
  if (opt.MaxAge.IsSet()) {
    f->ModTimeFrom = Before(now, opt.MaxAge);
    // Refused with an error rather than ending the process: a rebuild requested over remote
    // control must not stop the program; start-up reports the error and exits.
    if (!f->ModTimeTo.IsZero() && f->ModTimeTo.Before(f->ModTimeFrom)) return ErrorMinAgeLargerThanMaxAge();
    fs::Debugf(nullptr, "--max-age %v to %v", opt.MaxAge, TimeText(f->ModTimeFrom));
  }

  bool add_implicit_exclude = false;
  bool found_exclude = false;
  for (const std::string& glob : opt.IncludeRule) {
    ZX_RETURN_IF_ERROR(f->Add(true, glob));
    add_implicit_exclude = true;
  }
  for (const std::string& path : opt.IncludeFrom) {
    ZX_RETURN_IF_ERROR(forEachLine(path, [&](const std::string& line) { return f->Add(true, line); }));
    // Set even if the file held no rules, so an empty include file still leads to everything being
    // excluded at the end.
    add_implicit_exclude = true;
  }
  for (const std::string& glob : opt.ExcludeRule) {
    ZX_RETURN_IF_ERROR(f->Add(false, glob));
    found_exclude = true;
  }
  for (const std::string& path : opt.ExcludeFrom) {
    ZX_RETURN_IF_ERROR(forEachLine(path, [&](const std::string& line) { return f->Add(false, line); }));
    found_exclude = true;
  }
  if (add_implicit_exclude && found_exclude) {
    fs::Errorf(nullptr,
               "Using --filter is recommended instead of both --include and --exclude as the order they are "
               "parsed in is indeterminate");
  }
  // These rules come after the include and exclude options, so an earlier match there wins, unless
  // a "!" here clears them.
  for (const std::string& r : opt.FilterRule) ZX_RETURN_IF_ERROR(f->AddRule(r));
  for (const std::string& path : opt.FilterFrom) {
    ZX_RETURN_IF_ERROR(forEachLine(path, [&](const std::string& line) { return f->AddRule(line); }));
  }
  for (const std::string& path : opt.FilesFrom) {
    // Called before reading, so a file without names still switches the filter to list mode.
    f->initAddFile();
    ZX_RETURN_IF_ERROR(forEachLine(path, [&](const std::string& line) { return f->AddFile(line); }));
  }
  // Must be the last rule: the first match decides, so placed earlier it would hide the includes
  // after it. Having "**", it goes into both the file and the directory list.
  if (add_implicit_exclude) ZX_RETURN_IF_ERROR(f->Add(false, "/**"));

  if (dump && fs::GetConfig()->Dump.Has(fs::DumpFlags::DumpFilters)) {
    std::string text = "--- start filters ---\n" + f->DumpFilters() + "\n--- end filters ---\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return f;
}

}  // namespace

Result<std::shared_ptr<Filter>> NewFilter(const Opt& opt) { return BuildFilter(opt, true); }

Result<std::shared_ptr<Filter>> NewFilter() { return BuildFilter(DefaultFilterOpt, true); }

std::shared_ptr<Filter> mustNewFilter(const Opt* opt) {
  auto f = NewFilter(opt != nullptr ? *opt : DefaultFilterOpt);
  if (!f.ok()) stdlog::Fatalf("failed to build filter: %v", f.error());
  return std::move(f).value();
}

// ---- the active filter ----

namespace {

std::atomic<std::shared_ptr<Filter>>& ActiveSlot() {
  // The first filter is the default one, made without the dump: it is in force before the
  // command line has been read, and printing it would only repeat the one built from the flags.
  static auto* slot = new std::atomic<std::shared_ptr<Filter>>([] {
    auto f = BuildFilter(DefaultFilterOpt, false);
    if (!f.ok()) stdlog::Fatalf("filter: failed to make the default filter: %v", f.error());
    return std::move(f).value();
  }());
  // The slot is never freed, so it can still be used by threads running while the program exits.
  return *slot;
}

}  // namespace

// Returns a shared owner, so a caller keeps using a consistent filter even if another one is
// installed meanwhile.
std::shared_ptr<Filter> ActiveFilter() { return ActiveSlot().load(); }

void SetActiveFilter(std::shared_ptr<Filter> f) {
  // A null filter is ignored, so the slot stays non-null and readers need no check.
  if (f) ActiveSlot().store(std::move(f));
}

}  // namespace zorvex::filter
