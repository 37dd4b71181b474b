#pragma once
// The filter: which files and directories of a remote take part in an operation.
//
// A Filter combines include and exclude rules written as globs (given directly or read from rule
// files), a list of exact object paths (the files-from list), age and size limits, and the leaf
// name of a marker object whose presence excludes a directory with everything below it.
//
// It keeps two rule lists. File rules are matched against an object's path ("dir/file.txt");
// directory rules against a directory's path followed by "/" ("dir/sub/"). Directory rules let a
// walk skip whole sub-trees that can hold no included file; include globs derive them
// automatically. In each list the first rule that matches decides; when none matches, the entry
// is included.
//
// Globs: "*" matches any run within one path element, "**" any run across "/", "?" one character
// other than "/", "[...]" a character class, "{a,b}" alternatives, "\" takes the next character
// literally. A glob beginning with "/" is anchored at the root of the remote; otherwise it matches
// at the root or after any "/". A glob ending with "/" matches directories only.
//
// One filter is in force for the whole process: ActiveFilter(). Users read it afresh at each
// decision, so SetActiveFilter takes effect from the next decision on.
//
// Thread-safety: a Filter is built completely on one thread (NewFilter, and at start-up AddFile)
// and only read afterwards, by any number of threads at once, without locks. ActiveFilter and
// SetActiveFilter may be called from any thread at any time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/duration.h"
#include "fs/sizesuffix.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace re2 {
class RE2;
}

namespace zorvex::filter {

// The filter options. Command-line flags and the remote-control option block "filter" bind to a
// record of this type; NewFilter builds a filter from one.
struct Opt {
  bool DeleteExcluded = false;            // delete excluded files on the destination of a sync
                                          // (for the sync engine; the filter ignores it)
  std::vector<std::string> FilterRule;    // "+ glob", "- glob" or "!" (clear), in order
  std::vector<std::string> FilterFrom;    // files of filter rules, one a line
  std::vector<std::string> ExcludeRule;   // exclude globs
  std::vector<std::string> ExcludeFrom;   // files of exclude globs, one a line
  std::string ExcludeFile;                // leaf name of the marker object; empty: none
  std::vector<std::string> IncludeRule;   // include globs
  std::vector<std::string> IncludeFrom;   // files of include globs, one a line
  std::vector<std::string> FilesFrom;     // files listing exact object paths, one a line
  fs::Duration MinAge = fs::DurationOff;  // only objects at least this old
  fs::Duration MaxAge = fs::DurationOff;  // only objects at most this old
  fs::SizeSuffix MinSize = -1;            // only objects of at least this many bytes; -1: off
  fs::SizeSuffix MaxSize = -1;            // only objects of at most this many bytes; -1: off
  bool IgnoreCase = false;                // globs match without regard to letter case
};

// The defaults: empty lists, no marker, both ages off, both sizes -1, both flags false.
inline constexpr Opt DefaultFilterOpt{};

// "--files-from not set so can't use Filter.ListR", compared by identity.
Error ErrorNoFilesFrom();

// One compiled rule. It matches a path when its expression finds a match anywhere in the path
// (the anchors are part of the expression).
struct rule {
  bool Include = false;
  std::shared_ptr<const re2::RE2> Regexp;

  bool Match(std::string_view path) const;
  // "+ " or "- " and the expression's source text, e.g. "+ (^|/)[^/]*\.jpg$".
  std::string String() const;
};

// An ordered list of rules. A rule whose text form is already in the list is not added again, so
// a rule given twice keeps its first position.
class rules {
 public:
  void add(bool include, std::shared_ptr<const re2::RE2> re);
  void clear();
  size_t len() const { return rules_.size(); }
  const std::vector<rule>& list() const { return rules_; }
  // Whether the first matching rule includes path; true when none matches.
  bool include(std::string_view path) const;

  rules();
  rules(const rules& other);
  rules& operator=(const rules& other);
  ~rules();

 private:
  // Every rule's expression in one automaton, so that a path is matched against the whole list
  // in one pass: its lowest matching index is the first matching rule. Built on first use after
  // the list changed (adding rules while paths are matched is not supported); it holds no
  // automaton when the expressions cannot share one, and the rules are then tried one by one.
  struct Combined;
  const Combined& combined() const;
  void reset_combined();

  std::vector<rule> rules_;
  std::unordered_set<std::string> existing_;
  mutable std::mutex combined_mu_;
  mutable std::atomic<const Combined*> combined_{nullptr};
  mutable std::unique_ptr<Combined> combined_owner_;
};

// A hash of text that also takes string_views, so that sets of paths are searched without copies.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A set of path texts.
using FilesMap = std::unordered_set<std::string, PathHash, std::equal_to<>>;

class Filter : public std::enable_shared_from_this<Filter> {
 public:
  // An empty filter that passes everything (the defaults, no rules). Use NewFilter to build one
  // from options.
  Filter() = default;

  // A private copy of the options the filter was built from.
  filter::Opt Opt;
  // Objects modified before this are excluded; the zero time means no lower bound (from MaxAge).
  Time ModTimeFrom;
  // Objects modified after this are excluded; the zero time means no upper bound (from MinAge).
  Time ModTimeTo;

  // Adds one glob as an include (include true) or exclude rule: a glob ending in "/" gives a
  // directory rule, one holding "**" both a file and a directory rule, any other a file rule;
  // include globs (and the exclude glob "*") also add the directory rules derived from them.
  // Errors: the glob errors of globToRegexp; nothing is added then.
  Error Add(bool include, std::string_view glob);
  // Adds one filter rule: "+ glob" (include), "- glob" (exclude) or "!" (Clear). The glob is the
  // text after the sign and one blank, untrimmed. Other text: "malformed rule %q".
  Error AddRule(std::string_view rule);
  // Adds a path to the files-from set ("/" trimmed at both ends) and its ancestors to the
  // directory set, making both sets present. Never fails.
  Error AddFile(std::string_view file);
  // The files-from set itself (not a copy); nullptr when no files-from list was given.
  const FilesMap* Files() const { return files_ ? &*files_ : nullptr; }
  // True when the files-from set is present, even if empty.
  bool HaveFilesFrom() const { return files_.has_value(); }
  // Removes every file and directory rule; the files-from set, the limits and ExcludeFile stay.
  void Clear();
  // True when the filter cannot exclude anything.
  bool InActive() const;

  // The decision for one object. With a files-from set, exactly the listed paths pass (nothing
  // else is consulted); otherwise the age window, the size bounds (both inclusive) and then the
  // first matching file rule decide.
  bool Include(std::string_view remote, int64_t size, const Time& mod_time) const;
  // Include for an object. Its modification time (which can cost a request) is read only when an
  // age limit is set and there is no files-from set.
  bool IncludeObject(const Context& ctx, fs::Object& o) const;
  // The decision for directories of remote f: a directory path ("/" trimmed at both ends) is
  // excluded when it holds the marker object; with a files-from set it is included exactly when
  // it is an ancestor of a listed path; else the first matching directory rule decides. Errors
  // come from looking up the marker object. The function keeps this filter (when it is owned by
  // a shared_ptr) and f alive; it may be called from several threads at once.
  std::function<Result<bool>(std::string_view dir)> IncludeDirectory(const Context& ctx, fs::FsPtr f) const;
  // Whether directory dir of f holds an object named ExcludeFile (false when ExcludeFile is
  // empty). Not-found answers are false; other lookup errors are returned.
  Result<bool> DirContainsExcludeFile(const Context& ctx, fs::Fs& f, std::string_view dir) const;
  // Whether some object (not a directory) of the listing has the leaf name ExcludeFile.
  bool ListContainsExcludeFile(const fs::DirEntries& entries) const;
  // Whether the directory rules can exclude anything: false with no directory rules or when the
  // first one includes every directory ("^.*$").
  bool UsesDirectoryFilters() const;

  // A recursive lister over the files-from set: called with (context, directory, callback), it
  // ignores the directory, looks up every listed path with new_object on Checkers worker tasks
  // and calls the callback with a batch of one object for each one found (from several threads
  // at once; the callback must allow that). Paths that are not found are skipped; the first other
  // error of new_object or of the callback stops the lister and is returned. Without a files-from
  // set the lister returns ErrorNoFilesFrom. A cancelled context ends it with the context's error.
  // The lister keeps this filter alive when it is owned by a shared_ptr. ctx is not used: the
  // lookups run with the context the lister is called with.
  fs::ListRFn MakeListR(const Context& ctx, fs::NewObjectFn new_object) const;

  // The human-readable dump: the age bounds when set, then "--- File filter rules ---" and the
  // file rules, then "--- Directory filter rules ---" and the directory rules, one a line,
  // joined with "\n" (no final line break).
  std::string DumpFilters() const;

  // Internal steps, exposed for the tests.
  bool includeRemote(std::string_view remote) const;
  Error addDirGlobs(bool include, std::string_view glob);
  void initAddFile();
  const rules& fileRules() const { return file_rules_; }
  const rules& dirRules() const { return dir_rules_; }

 private:
  rules file_rules_;
  rules dir_rules_;
  std::optional<FilesMap> files_;
  std::optional<FilesMap> dirs_;
};

// Builds a filter from opt (DefaultFilterOpt when none): the age window from one reading of the
// clock, include rules and files, exclude rules and files, filter rules and files, files-from
// lists, and a final exclude of everything when any include source was given. With the "filters"
// dump flag set the filter is printed on standard output. The first error (a bad glob or rule,
// an unreadable rule file, MinAge larger than MaxAge) is returned and no filter is made.
Result<std::shared_ptr<Filter>> NewFilter(const Opt& opt);
Result<std::shared_ptr<Filter>> NewFilter();

// NewFilter of the defaults or of opt; an error is a fatal program fault (logged through the
// standard line logger, exit status 1).
std::shared_ptr<Filter> mustNewFilter(const Opt* opt = nullptr);

// The filter in force, never null: at first a filter from DefaultFilterOpt.
std::shared_ptr<Filter> ActiveFilter();
// Replaces the filter in force (a single atomic store). A null filter is ignored.
void SetActiveFilter(std::shared_ptr<Filter> f);

// "filter: --min-age can't be larger than --max-age", compared by identity: NewFilter's error
// when MinAge is larger than MaxAge.
Error ErrorMinAgeLargerThanMaxAge();

// Calls fn with every rule line of the file at path: lines split at "\n" with a "\r" before it
// dropped, trimmed of white space at both ends, skipping empty lines and lines beginning with
// "#" or ";". The first error of fn is returned; so are open, read and close errors, and an
// error for a line longer than 64 KiB.
Error forEachLine(const std::string& path, const std::function<Error(const std::string& line)>& fn);

}  // namespace zorvex::filter
