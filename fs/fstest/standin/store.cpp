/*
 * Keeps a tree of folders and files in memory, keyed by id, with digests and contents, and serves
 * it in pages. Three maps under one mutex describe the tree: items_ holds the records, children_
 * the ordered child ids of each folder, and order_ the creation sequence that page tokens refer
 * to. An id is in both items_ and order_ or in neither, and only folders have an entry in
 * children_, which is how lookups tell a file from a missing id. Methods that touch the maps lock
 * for themselves, except PutLocked, which PutFile and Copy call with the lock held; Children, Read
 * and Resolve are built from the locking ones. Callers receive copies of items, so changes go
 * through the methods here.
 */
#include "fs/fstest/standin/store.h"

#include <openssl/evp.h>

#include <algorithm>

#include "lib/gofmt/gofmt.h"

namespace zorvex::standin {

namespace {

// Looks the error up by its text, not by pointer, so equal messages share one stored value.
// Entries are never erased and map nodes do not move, so the reference stays valid after the lock
// is released.
const Error& Fixed(const char* msg) {
  // Leaked on purpose: fixed error values live for the process.
  static std::mutex mu;
  static auto* made = new std::map<std::string, Error>();
  std::lock_guard<std::mutex> l(mu);
  auto it = made->find(msg);
  if (it == made->end()) it = made->emplace(msg, errors::New(msg)).first;
  return it->second;
}

std::string Hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned i = 0; i < n; i++) {
    // High four bits first: the byte 0x4f gives "4f".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Returns the digest in lowercase hex, or an empty string when OpenSSL reports a failure.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return Hex(out, n);
}

constexpr std::string_view kTokenPrefix = "pg.";

}  // namespace

Error ErrNotFound() { return Fixed("standin: item not found"); }
Error ErrNotFolder() { return Fixed("standin: not a folder"); }
Error ErrNotEmpty() { return Fixed("standin: folder not empty"); }
Error ErrExists() { return Fixed("standin: name exists"); }
Error ErrBadToken() { return Fixed("standin: bad page token"); }

// The root has the fixed id "root" and no parent; Move relies on that empty parent to end its walk
// upwards.
Store::Store() {
  Item root;
  root.id = "root";
  root.folder = true;
  root.created = root.modified = Time::Now().UTC();
  items_["root"] = root;
  order_["root"] = seq_++;
  // Creates the empty child list; without it, listing a new store would answer ErrNotFolder.
  children_["root"];
}

Result<Item> Store::MakeFolder(const std::string& parent, std::string name, bool unique_names) {
  std::lock_guard<std::mutex> l(mu_);
  auto p = items_.find(parent);
  if (p == items_.end()) return ErrNotFound();
  if (!p->second.folder) return ErrNotFolder();
  // The check covers files and folders alike. Without unique_names a second folder of the same
  // name is added under its own id.
  if (unique_names) {
    for (const auto& c : children_[parent])
      if (items_[c].name == name) return ErrExists();
  }
  Item it;
  it.id = "id" + std::to_string(next_id_++);
  it.parent = parent;
  it.name = std::move(name);
  it.folder = true;
  it.created = it.modified = Time::Now().UTC();
  items_[it.id] = it;
  order_[it.id] = seq_++;
  children_[parent].push_back(it.id);
  // An empty folder needs its entry too, since FindChild and the listings take a missing one to
  // mean a file.
  children_[it.id];
  return it;
}

Result<Item> Store::PutFile(const std::string& parent, std::string name, std::string content, Time modified,
                            bool replace) {
  std::lock_guard<std::mutex> l(mu_);
  return PutLocked(parent, std::move(name), std::move(content), modified, replace);
}

// The caller must hold mu_. With replace, the first file of that name is overwritten in place and
// keeps its id, creation time and position in listings; a folder of that name does not count as a
// match. Otherwise a new file is added, even beside one of the same name.
Result<Item> Store::PutLocked(const std::string& parent, std::string name, std::string content, Time modified,
                              bool replace) {
  auto p = items_.find(parent);
  if (p == items_.end()) return ErrNotFound();
  if (!p->second.folder) return ErrNotFolder();
  Item* target = nullptr;
  if (replace) {
    for (const auto& c : children_[parent]) {
      Item& ci = items_[c];
      if (!ci.folder && ci.name == name) {
        target = &ci;
        break;
      }
    }
  }
  Item fresh;
  if (target == nullptr) {
    fresh.id = "id" + std::to_string(next_id_++);
    fresh.parent = parent;
    fresh.name = std::move(name);
    fresh.created = Time::Now().UTC();
    target = &fresh;
  }
  // Size and digests are taken before content is moved from below; the other order would describe
  // an emptied string.
  target->size = static_cast<int64_t>(content.size());
  target->md5 = Digest(EVP_md5(), content);
  target->sha1 = Digest(EVP_sha1(), content);
  target->sha256 = Digest(EVP_sha256(), content);
  target->modified = modified.IsZero() ? Time::Now().UTC() : modified;
  // Assigns a new string instead of editing the old one, so items handed out earlier keep the
  // bytes they had.
  target->content = std::make_shared<const std::string>(std::move(content));
  if (target == &fresh) {
    items_[fresh.id] = fresh;
    order_[fresh.id] = seq_++;
    children_[parent].push_back(fresh.id);
  }
  return *target;
}

Result<Item> Store::Get(const std::string& id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return ErrNotFound();
  return it->second;
}

// With duplicate names the first in the folder's child order wins, be it file or folder.
Result<Item> Store::FindChild(const std::string& parent, std::string_view name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto c = children_.find(parent);
  if (c == children_.end()) return items_.count(parent) ? ErrNotFolder() : ErrNotFound();
  for (const auto& id : c->second) {
    const Item& it = items_.at(id);
    if (it.name == name) return it;
  }
  return ErrNotFound();
}

Result<std::vector<Item>> Store::Children(const std::string& parent) const {
  ZX_ASSIGN_OR_RETURN(Page p, ListOffset(parent, 0, 0));
  return std::move(p.items);
}

// A limit of zero or less means no limit. The offset is clamped to the list, so one past the end
// gives an empty page, and next_offset and next_token are set only when items remain. With 5
// children, limit 2 and offset 2, the page holds indexes 2 and 3 and next_offset is 4.
Result<Page> Store::ListOffset(const std::string& parent, int limit, int64_t offset) const {
  std::lock_guard<std::mutex> l(mu_);
  auto c = children_.find(parent);
  if (c == children_.end()) return items_.count(parent) ? ErrNotFolder() : ErrNotFound();
  Page page;
  const auto& ids = c->second;
  if (offset < 0) offset = 0;
  size_t i = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(ids.size())));
  for (; i < ids.size() && (limit <= 0 || static_cast<int>(page.items.size()) < limit); i++)
    page.items.push_back(items_.at(ids[i]));
  if (i < ids.size()) {
    page.next_offset = static_cast<int64_t>(i);
    // The token names the creation sequence of the next item, so pages stay right when earlier
    // items are removed between pages.
    page.next_token = std::string(kTokenPrefix) + std::to_string(order_.at(ids[i]));
  }
  return page;
}

Result<Page> Store::List(const std::string& parent, int limit, std::string_view token) const {
  if (token.empty()) return ListOffset(parent, limit, 0);
  if (token.substr(0, kTokenPrefix.size()) != kTokenPrefix) return ErrBadToken();
  uint64_t seq = 0;
  try {
    size_t used = 0;
    seq = std::stoull(std::string(token.substr(kTokenPrefix.size())), &used);
    // Refuses trailing characters: for "pg.12x" stoull uses 2 of 3. Text without a leading number,
    // or a number too large, throws and ends in the same error.
    if (used != token.size() - kTokenPrefix.size()) return ErrBadToken();
  } catch (...) {
    return ErrBadToken();
  }
  int64_t offset = 0;
  {
    // This lock must end with the block, because ListOffset locks the same non-recursive mutex.
    std::lock_guard<std::mutex> l(mu_);
    auto c = children_.find(parent);
    if (c == children_.end()) return items_.count(parent) ? ErrNotFolder() : ErrNotFound();
    const auto& ids = c->second;
    offset = static_cast<int64_t>(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      // Looks for the first child at or after the sequence in the token, not an exact match. If
      // the token names 3 and that item has been removed, the page starts at 4; if nothing
      // qualifies, the offset stays at the end and the page is empty.
      if (order_.at(ids[i]) >= seq) {
        offset = static_cast<int64_t>(i);
        break;
      }
    }
  }
  return ListOffset(parent, limit, offset);
}

Error Store::Remove(const std::string& id, bool recursive) {
  std::lock_guard<std::mutex> l(mu_);
  if (id == "root") return errors::New("standin: cannot remove the root");
  auto it = items_.find(id);
  if (it == items_.end()) return ErrNotFound();
  // Refuses before anything is unlinked, so a failed call leaves the tree as it was.
  if (it->second.folder && !children_[id].empty() && !recursive) return ErrNotEmpty();
  std::vector<std::string> todo{id};
  auto& sib = children_[it->second.parent];
  sib.erase(std::remove(sib.begin(), sib.end(), id), sib.end());
  // Works through the subtree with an explicit list: a folder's children are queued before its
  // child list is erased, as nothing else leads to them.
  while (!todo.empty()) {
    std::string cur = todo.back();
    todo.pop_back();
    auto ch = children_.find(cur);
    if (ch != children_.end()) {
      for (const auto& c : ch->second) todo.push_back(c);
      children_.erase(ch);
    }
    items_.erase(cur);
    order_.erase(cur);
  }
  return Error();
}

// All checks come before the first change. An empty new_name keeps the current name, and names
// already in the target folder are not checked.
Result<Item> Store::Move(const std::string& id, const std::string& new_parent, std::string new_name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || id == "root") return ErrNotFound();
  auto np = items_.find(new_parent);
  if (np == items_.end()) return ErrNotFound();
  if (!np->second.folder) return ErrNotFolder();
  // A folder may not move below itself.
  for (std::string p = new_parent; !p.empty(); p = items_.at(p).parent)
    if (p == id) return errors::New("standin: cannot move a folder into itself");
  auto& sib = children_[it->second.parent];
  sib.erase(std::remove(sib.begin(), sib.end(), id), sib.end());
  children_[new_parent].push_back(id);
  it->second.parent = new_parent;
  if (!new_name.empty()) it->second.name = std::move(new_name);
  return it->second;
}

Result<Item> Store::Copy(const std::string& id, const std::string& new_parent, std::string new_name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return ErrNotFound();
  if (it->second.folder) return errors::New("standin: cannot copy a folder");
  Item src = it->second;
  // Calls PutLocked because mu_ is already held; PutFile would lock it again. The copy gets its
  // own id and creation time, keeps the modification time, and never replaces a file of the same
  // name.
  ZX_ASSIGN_OR_RETURN(Item out, PutLocked(new_parent, new_name.empty() ? src.name : std::move(new_name),
                                          *src.content, src.modified, false));
  return out;
}

Error Store::SetModified(const std::string& id, Time t) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return ErrNotFound();
  it->second.modified = t;
  return Error();
}

Error Store::SetExtra(const std::string& id, const std::string& key, std::string value) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return ErrNotFound();
  it->second.extra[key] = std::move(value);
  return Error();
}

// A negative length reads to the end, and an offset outside the content is clamped. For "abc",
// offset 1 and length 1 give end 2 and so "b". The folder check must come before content is
// dereferenced, as MakeFolder sets none.
Result<std::string> Store::Read(const std::string& id, int64_t offset, int64_t length) const {
  ZX_ASSIGN_OR_RETURN(Item it, Get(id));
  if (it.folder) return errors::New("standin: is a folder");
  const std::string& c = *it.content;
  int64_t n = static_cast<int64_t>(c.size());
  offset = std::clamp<int64_t>(offset, 0, n);
  int64_t end = length < 0 ? n : std::min(n, offset + length);
  return c.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
}

// Follows the path one name at a time from the root. Empty segments are skipped, so "/d//f" equals
// "d/f" and an empty path gives the root; a file in the middle of the path yields ErrNotFolder.
// The lock is taken anew for each step, not held across the walk.
Result<Item> Store::Resolve(std::string_view path) const {
  std::string cur = "root";
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty()) continue;
    ZX_ASSIGN_OR_RETURN(Item c, FindChild(cur, seg));
    cur = c.id;
  }
  return Get(cur);
}

// Includes the root, so a new store counts 1.
size_t Store::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

int64_t Store::Used() const {
  std::lock_guard<std::mutex> l(mu_);
  int64_t n = 0;
  for (const auto& [id, it] : items_) n += it.size;
  return n;
}

}  // namespace zorvex::standin
