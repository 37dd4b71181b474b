/*
 * Tracks the names of running work and the open readers of those names, and turns the two into a
 * status text and byte totals. A stringSet stores no readers: String and progress walk its names
 * and look each one up in the inProgress map they are given. The map is locked anew for each
 * lookup, so a reader set or cleared during the walk may count for later names only. A name
 * without a reader is shown through shortenName and adds nothing to the totals.
 */
#include "fs/accounting/transfermap.h"

#include <algorithm>

#include "fs/accounting/accounting.h"
#include "fs/config_info.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::accounting {

void inProgress::set(const std::string& name, AccountPtr acc) {
  std::lock_guard<std::mutex> l(mu_);
  m_[name] = std::move(acc);
}

void inProgress::clear(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  m_.erase(name);
}

AccountPtr inProgress::get(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = m_.find(name);
  // The caller gets its own shared pointer, so the reader stays alive even if clear removes the
  // entry meanwhile.
  return it == m_.end() ? nullptr : it->second;
}

void inProgress::merge(const inProgress& other) {
  // Locking the same mutex twice below would be undefined behaviour.
  if (&other == this) return;
  // Takes both mutexes with deadlock avoidance, so two maps may be merged into each other at the
  // same time.
  std::scoped_lock l(mu_, other.mu_);
  for (const auto& [name, acc] : other.m_) m_[name] = acc;
}

std::vector<std::string>::iterator stringSet::findLocked(const std::string& item) {
  return std::find(items_.begin(), items_.end(), item);
}

void stringSet::add(const std::string& item) {
  std::lock_guard<std::mutex> l(mu_);
  // Adds are not counted: after two adds of one name, a single del removes it.
  if (findLocked(item) == items_.end()) items_.push_back(item);
}

void stringSet::del(const std::string& item) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = findLocked(item);
  if (it == items_.end()) return;
  // The order is of no account: the last name takes the place of the removed one.
  if (it != items_.end() - 1) *it = std::move(items_.back());
  items_.pop_back();
}

void stringSet::merge(const stringSet& other) {
  if (&other == this) return;
  std::vector<std::string> names = other.items();
  std::lock_guard<std::mutex> l(mu_);
  for (std::string& name : names) {
    if (findLocked(name) == items_.end()) items_.push_back(std::move(name));
  }
}

bool stringSet::empty() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.empty();
}

int stringSet::count() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(items_.size());
}

std::vector<std::string> stringSet::items() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    out = items_;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string stringSet::String(const inProgress& in_progress) const {
  const int width = fs::GetConfig()->StatsFileNameLength;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> l(mu_);
    lines.reserve(items_.size());
    for (const std::string& name : items_) {
      std::string text;
      if (AccountPtr acc = in_progress.get(name)) {
        text = acc->String();
      } else {
        text = gofmt::Sprintf("%*s: %s", width, shortenName(name, width), name_);
      }
      lines.push_back(" * " + text);
    }
  }
  // Sorted by the whole padded line, so shorter names (more leading blanks) come first.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::pair<int64_t, int64_t> stringSet::progress(const inProgress& in_progress) const {
  int64_t bytes = 0, size = 0;
  std::lock_guard<std::mutex> l(mu_);
  for (const std::string& name : items_) {
    AccountPtr acc = in_progress.get(name);
    if (!acc) continue;
    auto [b, s] = acc->progress();
    // Both numbers are added or neither, so the two sums cover the same names.
    if (b >= 0 && s >= 0) {
      bytes += b;
      size += s;
    }
  }
  return {bytes, size};
}

std::string shortenName(const std::string& name, int width) {
  if (width < 1) return name;
  // Byte offsets of the start of each code point (continuation bytes are 10xxxxxx).
  std::vector<size_t> starts;
  for (size_t i = 0; i < name.size(); i++) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const size_t n = starts.size();
  if (n <= static_cast<size_t>(width)) return name;
  // For width 5 and "abcdefgh", k is 2 and head is 5 - 2 - 1 = 2, giving "ab…gh". An even width
  // favours the head: width 4 gives "ab…h".
  const size_t k = static_cast<size_t>((width - 1) / 2);
  const size_t head = static_cast<size_t>(width) - k - 1;
  std::string out = name.substr(0, starts[head]);
  out += "\u2026";
  // With width 1 or 2, k is 0 and starts[n] would lie past the end.
  if (k > 0) out += name.substr(starts[n - k]);
  return out;
}

}  // namespace zorvex::accounting
