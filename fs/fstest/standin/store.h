#pragma once
// A small in-memory object and folder store that stand-ins keep their service's state in: items
// with IDs, a parent, a name, a size, hashes, times and content, listed in pages by token or by
// offset, read by ranges. Stand-ins turn items into their service's records; the store knows no
// wire format.
//
// The root folder exists from the start with the ID "root". IDs are "id" followed by a counter
// ("id1", "id2" …), unique for the store's life. Names are not required to be unique within a
// folder (services that allow duplicates keep them); FindChild returns the oldest match.
//
// Errors are plain values with fixed messages a stand-in maps to its service's answers:
// ErrNotFound ("standin: item not found"), ErrNotFolder ("standin: not a folder"), ErrNotEmpty
// ("standin: folder not empty"), ErrExists ("standin: name exists") when a caller asks for unique
// names, ErrBadToken ("standin: bad page token").
//
// Thread-safety: every method may be called from many threads at once (one mutex); items are
// returned as copies, content as shared immutable blobs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::standin {

Error ErrNotFound();
Error ErrNotFolder();
Error ErrNotEmpty();
Error ErrExists();
Error ErrBadToken();

struct Item {
  std::string id;
  std::string parent;  // empty for the root
  std::string name;
  bool folder = false;
  int64_t size = 0;
  std::string md5, sha1, sha256;  // lower-case hex of the content (files only)
  Time created, modified;
  std::shared_ptr<const std::string> content;  // files only; never null for a file
  std::map<std::string, std::string> extra;    // service-specific fields a stand-in keeps
};

// A page of a listing: the items, and where the next page starts ("" / -1 when none).
struct Page {
  std::vector<Item> items;
  std::string next_token;
  int64_t next_offset = -1;
};

class Store {
 public:
  Store();

  // A new folder under parent. With unique_names a same-named child gives ErrExists.
  Result<Item> MakeFolder(const std::string& parent, std::string name, bool unique_names = false);
  // A new file, or (with replace) new content for the oldest same-named file, its ID kept.
  // modified: the zero time means now.
  Result<Item> PutFile(const std::string& parent, std::string name, std::string content, Time modified = Time(),
                       bool replace = true);
  Result<Item> Get(const std::string& id) const;
  Result<Item> FindChild(const std::string& parent, std::string_view name) const;
  // Children in creation order.
  Result<std::vector<Item>> Children(const std::string& parent) const;
  // A page of at most limit children (limit <= 0: all) after the position token or offset names
  // (token "" and offset 0 start at the beginning; a token not made by this store gives
  // ErrBadToken). Tokens are opaque texts.
  Result<Page> List(const std::string& parent, int limit, std::string_view token) const;
  Result<Page> ListOffset(const std::string& parent, int limit, int64_t offset) const;
  // Removes a file, or a folder (only when empty unless recursive). The root cannot be removed.
  Error Remove(const std::string& id, bool recursive = false);
  // Moves and/or renames (new_name empty: keep it).
  Result<Item> Move(const std::string& id, const std::string& new_parent, std::string new_name);
  // A copy of a file under new_parent with new_name, with a new ID.
  Result<Item> Copy(const std::string& id, const std::string& new_parent, std::string new_name);
  Error SetModified(const std::string& id, Time t);
  // Sets a service-specific field.
  Error SetExtra(const std::string& id, const std::string& key, std::string value);
  // The bytes [offset, offset+length) of a file's content (length -1: to the end), clamped.
  Result<std::string> Read(const std::string& id, int64_t offset, int64_t length) const;
  // The item whose path from the root is path ("a/b/c"; "" is the root).
  Result<Item> Resolve(std::string_view path) const;
  // Number of items, the root included, and the sum of file sizes.
  size_t Count() const;
  int64_t Used() const;

 private:
  Result<Item> PutLocked(const std::string& parent, std::string name, std::string content, Time modified,
                         bool replace);
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  uint64_t seq_ = 0;
  std::map<std::string, Item> items_;
  std::map<std::string, uint64_t> order_;  // id → creation sequence
  std::map<std::string, std::vector<std::string>> children_;  // parent id → ids in creation order
};

}  // namespace zorvex::standin
