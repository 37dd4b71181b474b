/*
 * Formats open flags for logs, picks the context for a handle's context-free calls, numbers inodes
 * and orders node lists by path. The inode counter and the fallback context are shared by the
 * whole process.
 */
#include "vfs/node.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <utility>

#include "lib/gofmt/gofmt.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {

std::string decodeOpenFlags(int flags) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '|';
    out += part;
  };
  switch (flags & O_ACCMODE) {
    case O_RDONLY: add("O_RDONLY"); break;
    case O_WRONLY: add("O_WRONLY"); break;
    case O_RDWR: add("O_RDWR"); break;
    default: add(gofmt::Sprintf("0x%X", flags & O_ACCMODE)); break;
  }
  unsigned rest = static_cast<unsigned>(flags) & ~static_cast<unsigned>(O_ACCMODE);
  struct Named {
    unsigned bits;
    std::string_view name;
  };
  static constexpr Named kNamed[] = {
      {O_APPEND, "O_APPEND"}, {O_CREATE, "O_CREATE"}, {O_EXCL, "O_EXCL"}, {O_SYNC, "O_SYNC"}, {O_TRUNC, "O_TRUNC"},
      {O_WHOLE, "O_WHOLE"},
  };
  for (const Named& n : kNamed) {
    if (rest & n.bits) add(n.name);
  }
  // Whole masks are cleared, so a named flag never shows up again in the hex tail: 0x841 gives
  // "O_WRONLY|O_CREATE|0x800".
  for (const Named& n : kNamed) rest &= ~n.bits;
  if (rest != 0) add(gofmt::Sprintf("0x%X", rest));
  return out;
}

const Context& Handle::ioContext() {
  // Never deleted, so the returned reference stays valid until the process ends.
  static const Context* background = new Context();
  const NodePtr n = Node();
  return n != nullptr && n->VFS() != nullptr ? n->VFS()->RootContext() : *background;
}

uint64_t newInode() {
  static std::atomic<uint64_t> counter{0};
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough because only
  // uniqueness matters.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool Nodes::Less(int64_t i, int64_t j) const { return (*this)[i]->Path() < (*this)[j]->Path(); }

void Nodes::Swap(int64_t i, int64_t j) { std::swap((*this)[i], (*this)[j]); }

// Paths are copied out first, so a rename on another thread cannot make the comparison
// inconsistent midway. No entry may be null.
void Nodes::Sort() {
  std::vector<std::pair<std::string, NodePtr>> keyed;
  keyed.reserve(size());
  for (NodePtr& n : *this) {
    std::string p = n->Path();
    keyed.emplace_back(std::move(p), std::move(n));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) (*this)[i] = std::move(keyed[i].second);
}

}  // namespace zorvex::vfs
