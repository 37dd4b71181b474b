/*
 * Builds directory entries for the cache remote and converts them to and from their stored JSON
 * record. An entry keeps its place as a parent path and a last component, split from the remote's
 * root joined with a relative path; Remote() joins them again and strips the root. The other two
 * constructors start from ShallowDirectory and then fill in more fields. The record holds neither
 * source nor CacheFs, so an entry filled only by FromJSON has an empty ID and reports its full
 * store path as its remote.
 */
#include "backend/cache/directory.h"

#include "backend/cache/clock.h"
#include "backend/cache/persistent.h"
#include "fs/fspath/fspath.h"

namespace zorvex::backend::cache {

std::string RemotePathOf(const std::string& root, const std::string& store_path) {
  if (root.empty()) return store_path;
  if (store_path == root) return "";
  // The slash test keeps siblings apart: with root "a/b", "a/b/c" gives "c", while "a/bc" is not
  // below the root and comes back whole. The size test comes first so that the index root.size()
  // is a real character.
  if (store_path.size() > root.size() && store_path.compare(0, root.size(), root) == 0 &&
      store_path[root.size()] == '/') {
    return store_path.substr(root.size() + 1);
  }
  return store_path;
}

std::string Directory::abs() const { return CleanPath(fspath::Join(Dir, Name)); }

fs::InfoPtr Directory::Fs() const { return CacheFs ? CacheFs->CacheInfo() : nullptr; }

std::string Directory::ID() const { return source ? source->ID() : std::string(); }

Time Directory::ModTime(const Context&) { return Time::UnixNano(CacheModTime); }

std::string Directory::Remote() const { return RemotePathOf(CacheFs ? CacheFs->CacheRoot() : "", abs()); }

jsonw::OrderedJson Directory::ToJSON() const {
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  j["name"] = Name;
  j["dir"] = Dir;
  j["modTime"] = CacheModTime;
  j["size"] = CacheSize;
  j["items"] = CacheItems;
  j["cacheType"] = CacheType;
  // Left out when unset; FromJSON then keeps whatever CacheTs the target already has.
  if (CacheTs) j["CacheTs"] = CacheTs->RFC3339Nano();
  return j;
}

Error Directory::FromJSON(std::string_view text) {
  auto parsed = jsonw::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const jsonw::Json& j = *parsed;
  if (!j.is_object()) return errors::New("json: cannot unmarshal a non-object into a directory record");
  // Checked before anything is set, so a bad record leaves the directory as it was.
  for (const char* k : {"name", "dir", "cacheType"}) {
    if (auto it = j.find(k); it != j.end() && !it->is_string()) return errors::Errorf("json: %s is not a string", k);
  }
  for (const char* k : {"modTime", "size", "items"}) {
    if (auto it = j.find(k); it != j.end() && !it->is_number_integer()) {
      return errors::Errorf("json: %s is not an integer", k);
    }
  }
  std::optional<Time> ts;
  // Tells a null CacheTs, which clears the field, from a missing key, which leaves it alone; ts is
  // empty in both cases.
  bool has_ts = false;
  if (auto it = j.find("CacheTs"); it != j.end() && !it->is_null()) {
    if (it->is_string()) ts = Time::ParseRFC3339(it->get<std::string>());
    // Reached both for a non-string value and for a string that does not parse.
    if (!ts) return errors::New("json: CacheTs is not a time");
    has_ts = true;
  } else if (it != j.end()) {
    has_ts = true;  // null: no time
  }
  if (auto it = j.find("name"); it != j.end()) Name = it->get<std::string>();
  if (auto it = j.find("dir"); it != j.end()) Dir = it->get<std::string>();
  if (auto it = j.find("cacheType"); it != j.end()) CacheType = it->get<std::string>();
  if (auto it = j.find("modTime"); it != j.end()) CacheModTime = it->get<int64_t>();
  if (auto it = j.find("size"); it != j.end()) CacheSize = it->get<int64_t>();
  if (auto it = j.find("items"); it != j.end()) CacheItems = it->get<int64_t>();
  if (has_ts) CacheTs = ts;
  return Error();
}

std::shared_ptr<Directory> ShallowDirectory(const CacheRemotePtr& f, const std::string& remote) {
  auto d = std::make_shared<Directory>();
  d->CacheFs = f;
  const std::string full = CleanPath(fspath::Join(f ? f->CacheRoot() : "", remote));
  size_t slash = full.rfind('/');
  // "a/b/c" splits into "a/b" and "c". For "/a" the slash is at 0, so one character is kept and
  // the parent is "/" instead of empty.
  d->Dir = slash == std::string::npos ? "" : CleanPath(full.substr(0, slash == 0 ? 1 : slash));
  d->Name = CleanPath(slash == std::string::npos ? full : full.substr(slash + 1));
  d->CacheModTime = Now().UnixNanos();
  return d;
}

std::shared_ptr<Directory> NewDirectory(const CacheRemotePtr& f, const std::string& remote) {
  auto d = ShallowDirectory(f, remote);
  d->CacheTs = Now();
  return d;
}

std::shared_ptr<Directory> DirectoryFromOriginal(const Context& ctx, const CacheRemotePtr& f,
                                                 const fs::DirectoryPtr& src) {
  auto d = ShallowDirectory(f, src->Remote());
  d->source = src;
  d->CacheTs = Now();
  // Replaces the current time set by ShallowDirectory, so it must follow that call; src must not
  // be null.
  d->CacheModTime = src->ModTime(ctx).UnixNanos();
  d->CacheSize = src->Size();
  d->CacheItems = src->Items();
  return d;
}

}  // namespace zorvex::backend::cache
