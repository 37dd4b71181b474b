/*
 * Answers which MIME type belongs to a file extension. A table is filled from the built-in list,
 * then from the system's files, then by registrations at run time, and a later entry replaces an
 * earlier one for the same extension. The table itself takes no lock; the two public functions
 * guard the single process-wide instance, shared for lookups and exclusive for additions.
 */
#include "lib/mime/mime.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "lib/gofmt/gofmt.h"
#include "lib/mime/mime_internal.h"

namespace zorvex::mime {

namespace internal {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasCharset(std::string_view type) {
  // Lowered first, so a parameter written "Charset=" counts too and no second one is appended.
  return AsciiLower(type).find("charset=") != std::string::npos;
}

}  // namespace

void MimeTable::Add(std::string_view ext, std::string_view type) {
  std::string value(type);
  if (value.starts_with("text/") && !HasCharset(value)) value += "; charset=utf-8";
  // Each entry goes into both maps, the copy before the move. Spellings that differ only in case
  // share one slot in lower_, where the last one added wins.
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
    // Words read with >> are never empty, so looking at their first character is valid here and in
    // the loop below.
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
  // The exact spelling goes first so that ".Ab" and ".ab" can hold different types.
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
  // The built-in types must go in before the files, or they would replace the files' entries.
  for (const auto& [ext, type] : kBuiltin) t.Add(ext, type);
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    // An empty file makes this insertion set the stream's fail bit, but str() still gives "" and
    // nothing is added.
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

}  // namespace internal

namespace {

struct ProcessMimeTable {
  std::shared_mutex mu;
  // The files are read while the first caller constructs this object; other threads arriving
  // meanwhile wait for the static's initialization.
  internal::MimeTable table = internal::BuildMimeTable(internal::SystemMimeFiles());
};

ProcessMimeTable& MimeTableOfProcess() {
  // Built on first use and never destroyed, so lookups during shutdown stay valid.
  static ProcessMimeTable* t = new ProcessMimeTable;
  return *t;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  ProcessMimeTable& t = MimeTableOfProcess();
  std::shared_lock lock(t.mu);
  // Returns a copy of the string, which stays valid once the lock is released.
  return t.table.Lookup(ext);
}

Error AddExtensionType(std::string_view ext, std::string_view type) {
  if (ext.size() < 2 || ext[0] != '.') return errors::Errorf("mime: extension %q missing leading dot", ext);
  // The search for a slash comes first, so an empty type is refused before front() and back() are
  // called on it.
  if (type.find('/') == std::string_view::npos || type.front() == '/' || type.back() == '/') {
    return errors::Errorf("mime: invalid media type %q", type);
  }
  ProcessMimeTable& t = MimeTableOfProcess();
  std::unique_lock lock(t.mu);
  t.table.Add(ext, type);
  return Error();
}

}  // namespace zorvex::mime
