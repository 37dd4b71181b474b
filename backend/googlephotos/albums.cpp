// The album caches: titles as a folder hierarchy, with duplicate and empty titles renamed.
#include <algorithm>

#include "backend/googlephotos/googlephotos_internal.h"
#include "fs/fspath/fspath.h"

namespace zorvex::backend::googlephotos::internal {
namespace {

// The directory part before the last "/" ("" when none) and the leaf.
std::pair<std::string, std::string> splitTitle(const std::string& t) {
  const size_t i = t.rfind('/');
  if (i == std::string::npos) return {"", t};
  return {t.substr(0, i), t.substr(i + 1)};
}

std::string cleanTitle(const api::Album& a) {
  std::string t = fspath::Clean(a.Title);
  // A leading "/" would make a title no folder path can reach: it is dropped.
  while (t.starts_with("/")) t.erase(0, 1);
  if (t.empty() || t == ".") return "{" + a.ID + "}";
  return t;
}

}  // namespace

void Albums::add(AlbumPtr album) {
  std::lock_guard<std::mutex> l(mu_);
  album->Title = cleanTitle(*album);
  addLocked(album);
}

void Albums::addLocked(const AlbumPtr& album) {
  // album->Title is the cleaned title here; it becomes the final title.
  const std::string clean = album->Title;
  std::vector<AlbumPtr>& list = dupes_[clean];
  list.push_back(album);
  if (list.size() == 2) {
    // The first one, until now under the bare title, moves to its suffixed title too.
    const AlbumPtr& first = list[0];
    delLocked(first);
    first->Title = clean + " {" + first->ID + "}";
    link(first);
  }
  if (list.size() > 1) album->Title = clean + " {" + album->ID + "}";
  link(album);
}

void Albums::link(const AlbumPtr& album) {
  by_id_[album->ID] = album;
  by_title_[album->Title] = album;
  std::string t = album->Title;
  for (;;) {
    auto [dir, leaf] = splitTitle(t);
    auto& kids = path_[dir];
    if (std::find(kids.begin(), kids.end(), leaf) == kids.end()) kids.push_back(leaf);
    if (dir.empty()) break;
    t = dir;
  }
}

void Albums::delLocked(const AlbumPtr& album) {
  by_id_.erase(album->ID);
  by_title_.erase(album->Title);
  std::string t = album->Title;
  for (;;) {
    if (path_.count(t)) break;  // still has children
    auto [dir, leaf] = splitTitle(t);
    auto it = path_.find(dir);
    if (it != path_.end()) {
      auto& kids = it->second;
      if (auto k = std::find(kids.begin(), kids.end(), leaf); k != kids.end()) kids.erase(k);
      if (kids.empty()) path_.erase(it);
    }
    if (dir.empty()) break;
    t = dir;
  }
}

AlbumPtr Albums::get(const std::string& title) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_title_.find(title);
  return it == by_title_.end() ? nullptr : it->second;
}

AlbumPtr Albums::byID(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::pair<std::vector<std::string>, bool> Albums::getDirs(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = path_.find(path);
  if (it == path_.end()) return {{}, false};
  return {it->second, true};
}

}  // namespace zorvex::backend::googlephotos::internal
