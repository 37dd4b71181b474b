#pragma once
// Dir, the directory entry nearly every backend puts into its listings, and MIME type guessing.
//
// Thread-safety: a Dir belongs to the listing that made it and is not locked. The MIME table is
// built on first use (from a built-in list and the system's MIME type files) and only read after.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fs/types.h"

namespace zorvex::fs {

class Dir;
using DirPtr = std::shared_ptr<Dir>;

// A directory of a listing. Made with NewDir or NewDirCopy (so it always lives in a DirPtr); the
// setters return the same Dir, so they chain after NewDir:
//
//   entries.push_back(NewDir(remote, mod_time)->SetID(id)->SetItems(n));
class Dir final : public Directory, public std::enable_shared_from_this<Dir> {
  struct Tag {};

 public:
  Dir(Tag, std::string remote, Time mod_time) : remote_(std::move(remote)), mod_time_(mod_time) {}

  // The path relative to the remote's root.
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  // The modification time; the current time when it is not known (the zero time).
  Time ModTime(const Context& ctx) override;
  // -1 when not known.
  int64_t Size() const override { return size_; }
  // -1 when not known.
  int64_t Items() const override { return items_; }
  // Empty when the backend has none.
  std::string ID() const override { return id_; }

  DirPtr SetRemote(std::string remote);
  DirPtr SetID(std::string id);
  DirPtr SetSize(int64_t size);
  DirPtr SetItems(int64_t items);

 private:
  friend DirPtr NewDir(std::string remote, Time mod_time);

  std::string remote_;
  Time mod_time_;
  int64_t size_ = -1;
  int64_t items_ = -1;
  std::string id_;
};

// A Dir with that path and modification time (the zero time: not known), size -1, items -1 and
// no ID.
DirPtr NewDir(std::string remote, Time mod_time);
// A Dir filled from d's Remote, ModTime (asked with ctx), Size, Items and ID.
DirPtr NewDirCopy(const Context& ctx, Directory& d);

// The MIME type for a path from its extension (from the last "." after the last "/"), looked up
// exactly and then in lower case; "application/octet-stream" when none is known.
std::string MimeTypeFromName(std::string_view remote);
// The object's own MIME type when it implements MimeTyper and answers a non-empty text, otherwise
// MimeTypeFromName of its Remote.
std::string MimeType(const Context& ctx, ObjectInfo& o);
// MimeType for an object, "inode/directory" for a directory, and "" for no entry or any other
// kind.
std::string MimeTypeDirEntry(const Context& ctx, const DirEntryPtr& entry);

// The MIME type registered for an extension (".html"), looked up exactly and then in lower case;
// "" when none is known. The table holds a built-in list of common types, extended (and
// overridden) by the system's MIME type files; a "text/" type without a charset gets
// "; charset=utf-8".
std::string MimeTypeByExtension(std::string_view ext);
// Registers type for ext (".mkv") in the process-wide table, replacing what the built-in list or
// the system's files say for it; every later lookup sees it. Errors: "mime: extension %q missing
// leading dot", "mime: invalid media type %q". Safe to call from any thread.
Error AddExtensionType(std::string_view ext, std::string_view type);

}  // namespace zorvex::fs
