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
  return it == m_.end() ? nullptr : it->second;
}

void inProgress::merge(const inProgress& other) {
  if (&other == this) return;
  std::scoped_lock l(mu_, other.mu_);
  for (const auto& [name, acc] : other.m_) m_[name] = acc;
}

void stringSet::add(const std::string& item) {
  std::unique_lock l(mu_);
  items_.insert(item);
}

void stringSet::del(const std::string& item) {
  std::unique_lock l(mu_);
  items_.erase(item);
}

void stringSet::merge(const stringSet& other) {
  if (&other == this) return;
  std::unique_lock l(mu_);
  std::shared_lock lo(other.mu_);
  items_.insert(other.items_.begin(), other.items_.end());
}

bool stringSet::empty() const {
  std::shared_lock l(mu_);
  return items_.empty();
}

int stringSet::count() const {
  std::shared_lock l(mu_);
  return static_cast<int>(items_.size());
}

std::vector<std::string> stringSet::items() const {
  std::shared_lock l(mu_);
  return {items_.begin(), items_.end()};
}

std::string stringSet::String(const inProgress& in_progress) const {
  const int width = fs::GlobalConfig().StatsFileNameLength;
  std::vector<std::string> lines;
  {
    std::shared_lock l(mu_);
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
  std::shared_lock l(mu_);
  for (const std::string& name : items_) {
    AccountPtr acc = in_progress.get(name);
    if (!acc) continue;
    auto [b, s] = acc->progress();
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
  const size_t k = static_cast<size_t>((width - 1) / 2);
  const size_t head = static_cast<size_t>(width) - k - 1;
  std::string out = name.substr(0, starts[head]);
  out += "\u2026";
  if (k > 0) out += name.substr(starts[n - k]);
  return out;
}

}  // namespace zorvex::accounting
