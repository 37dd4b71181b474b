/*
 * Implements the directory entry of listings and the choice of a MIME type. Each setter stores one
 * field and returns the Dir itself, so calls chain on the pointer from NewDir. MIME types are
 * sought from the most specific source to the least: the object's own answer, then the extension,
 * then a general default.
 */
#include "fs/dir.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "lib/mime/mime.h"

namespace zorvex::fs {

Time Dir::ModTime(const Context&) {
  if (mod_time_.IsZero()) return Time::Now();
  return mod_time_;
}

DirPtr Dir::SetRemote(std::string remote) {
  remote_ = std::move(remote);
  // shared_from_this needs a Dir already owned by a shared pointer, which NewDir ensures through
  // make_shared.
  return shared_from_this();
}

DirPtr Dir::SetID(std::string id) {
  id_ = std::move(id);
  return shared_from_this();
}

DirPtr Dir::SetSize(int64_t size) {
  size_ = size;
  return shared_from_this();
}

DirPtr Dir::SetItems(int64_t items) {
  items_ = items;
  return shared_from_this();
}

DirPtr NewDir(std::string remote, Time mod_time) {
  return std::make_shared<Dir>(Dir::Tag{}, std::move(remote), mod_time);
}

DirPtr NewDirCopy(const Context& ctx, Directory& d) {
  std::string remote = d.Remote();
  // For a Dir with no known time this is the current time, which the copy then keeps as a fixed
  // value.
  const Time mod_time = d.ModTime(ctx);
  DirPtr out = NewDir(std::move(remote), mod_time);
  out->SetSize(d.Size());
  out->SetItems(d.Items());
  out->SetID(d.ID());
  return out;
}

// ---- MIME types ----

std::string MimeTypeByExtension(std::string_view ext) { return mime::TypeByExtension(ext); }

Error AddExtensionType(std::string_view ext, std::string_view type) { return mime::AddExtensionType(ext, type); }

std::string MimeTypeFromName(std::string_view remote) {
  std::string_view ext;
  const size_t dot = remote.rfind('.');
  if (dot != std::string_view::npos) {
    const size_t slash = remote.rfind('/');
    // In "dir.html/README" the dot is at 3 and the slash at 8, so there is no extension.
    if (slash == std::string_view::npos || dot > slash) ext = remote.substr(dot);
  }
  std::string type = ext.empty() ? std::string() : MimeTypeByExtension(ext);
  // Also catches the empty text left by a missing or unknown extension.
  if (type.find('/') == std::string::npos) return "application/octet-stream";
  return type;
}

std::string MimeType(const Context& ctx, ObjectInfo& o) {
  if (auto* m = dynamic_cast<MimeTyper*>(&o)) {
    std::string type = m->MimeType(ctx);
    if (!type.empty()) return type;
  }
  return MimeTypeFromName(o.Remote());
}

std::string MimeTypeDirEntry(const Context& ctx, const DirEntryPtr& entry) {
  if (entry == nullptr) return "";
  if (auto* o = dynamic_cast<Object*>(entry.get())) return MimeType(ctx, *o);
  if (dynamic_cast<Directory*>(entry.get()) != nullptr) return "inode/directory";
  return "";
}

}  // namespace zorvex::fs
