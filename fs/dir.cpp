#include "fs/dir.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "fs/mime_internal.h"

namespace zorvex::fs {

Time Dir::ModTime(const Context&) {
  if (mod_time_.IsZero()) return Time::Now();
  return mod_time_;
}

DirPtr Dir::SetRemote(std::string remote) {
  remote_ = std::move(remote);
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
  const Time mod_time = d.ModTime(ctx);
  DirPtr out = NewDir(std::move(remote), mod_time);
  out->SetSize(d.Size());
  out->SetItems(d.Items());
  out->SetID(d.ID());
  return out;
}

// ---- MIME types ----

namespace mime_internal {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasCharset(std::string_view type) {
  return AsciiLower(type).find("charset=") != std::string::npos;
}

}  // namespace

void MimeTable::Add(std::string_view ext, std::string_view type) {
  std::string value(type);
  if (value.starts_with("text/") && !HasCharset(value)) value += "; charset=utf-8";
  exact_.insert_or_assign(std::string(ext), value);
  lower_.insert_or_assign(AsciiLower(ext), std::move(value));
}

void MimeTable::AddFile(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(std::move(w));
    if (fields.size() <= 1 || fields[0][0] == '#') continue;
    // Without a "/" it is no media type; such lines are not entries.
    if (fields[0].find('/') == std::string::npos) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i][0] == '#') break;
      Add("." + fields[i], fields[0]);
    }
  }
}

std::string MimeTable::Lookup(std::string_view ext) const {
  if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
  if (auto it = lower_.find(AsciiLower(ext)); it != lower_.end()) return it->second;
  return "";
}

MimeTable BuildMimeTable(const std::vector<std::string>& files) {
  MimeTable t;
  static constexpr std::pair<const char*, const char*> kBuiltin[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : kBuiltin) t.Add(ext, type);
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    t.AddFile(text.str());
  }
  return t;
}

const std::vector<std::string>& SystemMimeFiles() {
  static const std::vector<std::string>* files = new std::vector<std::string>{
      "/etc/mime.types",
      "/etc/apache2/mime.types",
      "/etc/apache/mime.types",
      "/etc/httpd/conf/mime.types",
  };
  return *files;
}

}  // namespace mime_internal

namespace {

struct ProcessMimeTable {
  std::shared_mutex mu;
  mime_internal::MimeTable table = mime_internal::BuildMimeTable(mime_internal::SystemMimeFiles());
};

ProcessMimeTable& MimeTableOfProcess() {
  // Built on first use and never destroyed, so lookups during shutdown stay valid.
  static ProcessMimeTable* t = new ProcessMimeTable;
  return *t;
}

}  // namespace

std::string MimeTypeByExtension(std::string_view ext) {
  ProcessMimeTable& t = MimeTableOfProcess();
  std::shared_lock lock(t.mu);
  return t.table.Lookup(ext);
}

Error AddExtensionType(std::string_view ext, std::string_view type) {
  if (ext.size() < 2 || ext[0] != '.') return errors::Errorf("mime: extension %q missing leading dot", ext);
  if (type.find('/') == std::string_view::npos || type.front() == '/' || type.back() == '/') {
    return errors::Errorf("mime: invalid media type %q", type);
  }
  ProcessMimeTable& t = MimeTableOfProcess();
  std::unique_lock lock(t.mu);
  t.table.Add(ext, type);
  return Error();
}

std::string MimeTypeFromName(std::string_view remote) {
  std::string_view ext;
  const size_t dot = remote.rfind('.');
  if (dot != std::string_view::npos) {
    const size_t slash = remote.rfind('/');
    if (slash == std::string_view::npos || dot > slash) ext = remote.substr(dot);
  }
  std::string type = ext.empty() ? std::string() : MimeTypeByExtension(ext);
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
