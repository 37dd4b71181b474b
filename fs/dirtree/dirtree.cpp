#include "fs/dirtree/dirtree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <typeinfo>

#include "fs/dir.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::dirtree {
namespace {

std::string TypeNameOf(const fs::DirEntryPtr& entry) {
  if (entry == nullptr) return "<nil>";
  return fs::log_internal::TypeName(typeid(*entry));
}

Error UnknownObjectType(const fs::DirEntryPtr& entry) {
  return errors::New(gofmt::Sprintf("unknown object type %s", TypeNameOf(entry)));
}

bool IsDirectory(const fs::DirEntryPtr& entry) { return dynamic_cast<const fs::Directory*>(entry.get()) != nullptr; }
bool IsObject(const fs::DirEntryPtr& entry) { return dynamic_cast<const fs::Object*>(entry.get()) != nullptr; }

std::string_view Leaf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash));
}

void DirTree::Add(fs::DirEntryPtr entry) {
  std::string parent = parentDir(entry->Remote());
  (*this)[std::move(parent)].push_back(std::move(entry));
}

void DirTree::AddDir(fs::DirEntryPtr entry) {
  std::string remote = entry->Remote();
  Add(std::move(entry));
  // try_emplace keeps a listing that is already there.
  try_emplace(std::move(remote));
}

void DirTree::AddEntry(fs::DirEntryPtr entry) {
  std::string remote = entry == nullptr ? std::string() : entry->Remote();
  if (IsDirectory(entry)) {
    AddDir(std::move(entry));
  } else if (IsObject(entry)) {
    Add(std::move(entry));
  } else {
    // Only a broken backend hands out such an entry; a tree built from it would be wrong.
    std::fprintf(stderr, "unknown entry type\n");
    std::abort();
  }
  CheckParent("", parentDir(remote));
}

DirTree::FindResult DirTree::Find(std::string_view path) const {
  FindResult out;
  out.parent = parentDir(path);
  auto it = find(out.parent);
  if (it == end()) return out;
  for (const fs::DirEntryPtr& entry : it->second) {
    if (entry->Remote() == path) {
      out.entry = entry;
      break;
    }
  }
  return out;
}

void DirTree::CheckParent(std::string_view root, std::string_view dir) {
  std::string path(dir);
  // The remote's root has no parent to hold an entry for it, so the climb ends there even when
  // dir does not lie below root.
  while (path != root && !path.empty()) {
    FindResult found = Find(path);
    if (found.entry != nullptr) return;
    (*this)[found.parent].push_back(fs::NewDir(path, Time::Now()));
    path = std::move(found.parent);
  }
}

void DirTree::CheckParents(std::string_view root) {
  std::vector<std::string> keys;
  keys.reserve(size());
  for (const auto& [key, entries] : *this) keys.push_back(key);
  for (const std::string& key : keys) CheckParent(root, key);
}

void DirTree::Sort() {
  for (auto& [key, entries] : *this) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const fs::DirEntryPtr& a, const fs::DirEntryPtr& b) { return fs::CompareDirEntries(a, b) < 0; });
  }
}

std::vector<std::string> DirTree::Dirs() const {
  std::vector<std::string> out;
  out.reserve(size());
  // The map's order is byte order already.
  for (const auto& [key, entries] : *this) out.push_back(key);
  return out;
}

Error DirTree::Prune(std::map<std::string, bool> dirs) {
  std::deque<std::string> pending;
  for (const auto& [dir, remove] : dirs) {
    if (!remove) {
      fs::Infof(dir, "Directory in the map for prune, but the value is false");
      continue;
    }
    pending.push_back(dir);
    if (dir.empty()) continue;
    auto parent = find(parentDir(dir));
    if (parent == end()) continue;
    fs::DirEntries& entries = parent->second;
    for (size_t i = 0; i < entries.size();) {
      const fs::DirEntryPtr& entry = entries[i];
      if (IsDirectory(entry)) {
        if (entry->Remote() == dir) {
          entries[i] = std::move(entries.back());
          entries.pop_back();
          continue;  // look again at the entry moved into place
        }
      } else if (!IsObject(entry)) {
        return UnknownObjectType(entry);
      }
      ++i;
    }
  }
  // Everything below a pruned directory goes too: its sub-directories are found through the
  // directory entries of its listing. Each key is removed once, so a malformed listing that names
  // an ancestor cannot make this loop forever.
  while (!pending.empty()) {
    std::string dir = std::move(pending.front());
    pending.pop_front();
    auto it = find(dir);
    if (it == end()) continue;
    for (const fs::DirEntryPtr& entry : it->second) {
      if (IsDirectory(entry)) {
        pending.push_back(entry->Remote());
      } else if (!IsObject(entry)) {
        return UnknownObjectType(entry);
      }
    }
    erase(it);
  }
  return Error();
}

std::string DirTree::String() const {
  std::string out;
  for (const auto& [key, entries] : *this) {
    out += gofmt::Sprintf("%s/\n", key);
    for (const fs::DirEntryPtr& entry : entries) {
      out += gofmt::Sprintf("  %s%s\n", Leaf(entry->Remote()), IsDirectory(entry) ? "/" : "");
    }
  }
  return out;
}

}  // namespace zorvex::dirtree
