#pragma once
// The two small containers every statistics group holds: the name set `stringSet` (one for the
// names under check, one for the names in transfer) and the in-progress map `inProgress` from a
// name to its open accounting reader.
//
// Thread-safety: every operation may be called from any thread. A `stringSet` and an
// `inProgress` each have their own mutex. Lock order, outermost first: a name set's
// lock, then the in-progress map's mutex, then an Account's locks; in `inProgress::merge`, this
// map's mutex before the other's (`stringSet::merge` copies the other set's names first and never
// holds both locks).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorvex::accounting {

class Account;
class StatsInfo;
using AccountPtr = std::shared_ptr<Account>;

// The open accounting reader of each name. Two open readers of one name share one entry: the
// later replaces the earlier, and the first clear removes it.
class inProgress {
 public:
  inProgress() = default;
  inProgress(const inProgress&) = delete;
  inProgress& operator=(const inProgress&) = delete;

  // Stores acc under name, replacing any earlier reader.
  void set(const std::string& name, AccountPtr acc);
  // Removes the entry of name (nothing when absent).
  void clear(const std::string& name);
  // The reader stored under name, or null.
  AccountPtr get(const std::string& name) const;
  // Copies every entry of other into this map, replacing entries of the same name.
  void merge(const inProgress& other);

 private:
  mutable std::mutex mu_;
  std::map<std::string, AccountPtr> m_;
};

// A set of names with the name of the set ("checking" or "transferring"), which is shown beside a
// name that has no open accounting reader.
//
// The set holds the names of the work in progress, so it stays as small as the number of checks or
// transfers running at once, while every check and transfer adds and removes a name: the names are
// kept unsorted in a vector (a name is added and removed without a tree node's allocation, and
// looked up by a short linear search) and sorted only when they are read.
class stringSet {
 public:
  explicit stringSet(std::string name) : name_(std::move(name)) {}
  stringSet(const stringSet&) = delete;
  stringSet& operator=(const stringSet&) = delete;

  void add(const std::string& item);
  // Removes item (nothing when absent).
  void del(const std::string& item);
  // Puts every name of other into this set.
  void merge(const stringSet& other);
  bool empty() const;
  int count() const;
  // The names, sorted.
  std::vector<std::string> items() const;

  // The list text of the statistics: one line per name, " * " followed by the per-file line of
  // the name's open reader in `in_progress`, or otherwise by the name shortened to
  // StatsFileNameLength of the global settings, padded on the left to that width, ": " and the
  // set's name. Lines sorted in ascending byte order, joined by "\n" (no final newline).
  std::string String(const inProgress& in_progress) const;

  // Sums (bytes read, size) over the names that have an open reader in `in_progress` whose size
  // and byte count are both zero or more.
  std::pair<int64_t, int64_t> progress(const inProgress& in_progress) const;

  const std::string& name() const { return name_; }

 private:
  // Under mu_: whether item is in items_, and where.
  std::vector<std::string>::iterator findLocked(const std::string& item);

  mutable std::mutex mu_;
  std::vector<std::string> items_;  // no two alike, in no particular order
  const std::string name_;
};

// Fits name into width characters (code points): unchanged when width < 1 or the name is no
// longer; otherwise its first width-k-1 characters, "…" and its last k, with k = (width-1)/2.
std::string shortenName(const std::string& name, int width);

}  // namespace zorvex::accounting
