#include "fs/dirtree/dirtree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <typeinfo>
#include <unordered_set>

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

bool DirTree::HasEntry(std::string_view path, const std::string& parent) const {
  auto it = find(parent);
  if (it == end()) return false;
  // From the end: a directory's own entry is most often the last one added to its parent, as
  // listings hand out a directory just before what it holds.
  const fs::DirEntries& entries = it->second;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if ((*e)->Remote() == path) return true;
  }
  return false;
}

void DirTree::CheckParent(std::string_view root, std::string_view dir) {
  std::string path(dir);
  // The remote's root has no parent to hold an entry for it, so the climb ends there even when
  // dir does not lie below root.
  while (path != root && !path.empty()) {
    std::string parent = parentDir(path);
    if (HasEntry(path, parent)) return;
    (*this)[parent].push_back(fs::NewDir(path, Time::Now()));
    path = std::move(parent);
  }
}

void DirTree::CheckParents(std::string_view root) {
  // The paths that already have an entry in their parent's listing, looked up in one set instead
  // of scanning the parent's listing for every key (which is quadratic in a wide directory). Only
  // directories can be the parents asked about, and objects only matter where a key has their path.
  std::unordered_set<std::string> present;
  std::vector<std::string> keys;
  keys.reserve(size());
  for (const auto& [key, entries] : *this) {
    keys.push_back(key);
    for (const fs::DirEntryPtr& entry : entries) {
      std::string remote = entry->Remote();
      if (IsDirectory(entry) || contains(remote)) present.insert(std::move(remote));
    }
  }
  for (const std::string& key : keys) {
    std::string path = key;
    while (path != root && !path.empty()) {
      if (present.contains(path)) break;
      std::string parent = parentDir(path);
      (*this)[parent].push_back(fs::NewDir(path, Time::Now()));
      present.insert(path);
      path = std::move(parent);
    }
  }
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
