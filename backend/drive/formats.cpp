// Google documents: the backend's MIME tables, type normalisation, extension lists and link files.
#include <algorithm>
#include <cctype>

#include "backend/drive/drive_internal.h"
#include "fs/dir.h"
#include "lib/gofmt/gofmt.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::drive::internal {

namespace {

// Fills the extension-to-type registry behind fs from three fixed tables, and turns user text and
// type strings into consistent forms. registerMimeTypes should run before parseExtensions, which
// resolves every extension through that registry. fixMimeType parses a type, adds a charset to
// text types that lack one and writes it back; fixMimeTypeMap applies it to whole conversion maps.
// The link types are matched by isLinkMimeType and turned into small shortcut files by
// renderLinkFile. The only state kept here is the flag that limits registration to one run.
struct Pair {
  const char* mime;
  const char* ext;
};

// Second names for formats that kMain also lists; every extension here appears there too, for
// example .rtf as text/rtf here and application/rtf there.
constexpr Pair kAlternate[] = {
    {"application/x-vnd.oasis.opendocument.presentation", ".odp"},
    {"application/x-vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/x-vnd.oasis.opendocument.text", ".odt"},
    {"image/jpg", ".jpg"},
    {"image/x-bmp", ".bmp"},
    {"image/x-png", ".png"},
    {"text/rtf", ".rtf"},
};

constexpr Pair kMain[] = {
    {"application/epub+zip", ".epub"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/pdf", ".pdf"},
    {"application/rtf", ".rtf"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/x-msmetafile", ".wmf"},
    {"application/zip", ".zip"},
    {"image/bmp", ".bmp"},
    {"image/jpeg", ".jpg"},
    {"image/pjpeg", ".pjpeg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/plain", ".txt"},
    {"text/tab-separated-values", ".tsv"},
};

// Each type here needs its own branch in renderLinkFile, and must keep the application/x-link-
// prefix that isLinkMimeType tests.
constexpr Pair kLinks[] = {
    {"application/x-link-desktop", ".desktop"},
    {"application/x-link-html", ".link.html"},
    {"application/x-link-url", ".url"},
    {"application/x-link-webloc", ".webloc"},
};

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  // Both indexes are inclusive, hence the + 1: " a b " gives b = 1 and e = 3, so three characters
  // are kept.
  return std::string(s.substr(b, e - b + 1));
}

// RFC 2045 token characters.
bool isTokenChar(unsigned char c) {
  // Rules out control characters, space, DEL and every non-ASCII byte.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return isTokenChar(c); });
}

// Values are stored unquoted with their case kept. The map sorts names, so formatMediaType may
// write parameters in another order than the input had.
struct MediaType {
  std::string type;  // lower case
  std::map<std::string, std::string> params;  // lower-case names
};

// A media type "type/subtype; name=value; …" with token or quoted values.
std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string base = lower(trim(v.substr(0, semi)));
  size_t slash = base.find('/');
  // An empty half fails isToken, and so does a second slash, because '/' is not a token character:
  // "text/" and "a/b/c" are both rejected.
  if (slash == std::string::npos || !isToken(base.substr(0, slash)) || !isToken(base.substr(slash + 1))) {
    return std::nullopt;
  }
  mt.type = base;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) i++;
    rest.remove_prefix(i);
    // Accepts a trailing semicolon, as in "text/plain; ".
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(rest.substr(0, eq)));
    // The '=' found may belong to a later parameter. In "a; b=c" the name becomes "a; b", which
    // fails here because of the ';' and the space.
    if (!isToken(name)) return std::nullopt;
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t k = 1;
      bool closed = false;
      for (; k < rest.size(); k++) {
        // A backslash makes the next character literal, so "x\"y" in quotes yields x"y and the
        // inner quote does not end the value.
        if (rest[k] == '\\' && k + 1 < rest.size()) {
          value.push_back(rest[++k]);
        } else if (rest[k] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[k]);
        }
      }
      if (!closed) return std::nullopt;
      // k stands on the closing quote, so one more character is dropped.
      rest.remove_prefix(k + 1);
    } else {
      size_t k = 0;
      while (k < rest.size() && isTokenChar(static_cast<unsigned char>(rest[k]))) k++;
      value = std::string(rest.substr(0, k));
      // An unquoted value must have at least one character directly after the '='; an empty value
      // is accepted only in quotes.
      if (value.empty()) return std::nullopt;
      rest.remove_prefix(k);
    }
    size_t k = 0;
    while (k < rest.size() && std::isspace(static_cast<unsigned char>(rest[k]))) k++;
    rest.remove_prefix(k);
    if (!rest.empty()) {
      // After a value only whitespace, a semicolon or the end may follow, so "charset=utf-8 x" is
      // rejected.
      if (rest[0] != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    // A repeated name rejects the whole type, even when both values agree.
    if (mt.params.count(name)) return std::nullopt;
    mt.params[name] = value;
  }
  return mt;
}

std::string formatMediaType(const MediaType& mt) {
  std::string out = mt.type;
  for (const auto& [k, v] : mt.params) {
    out += "; " + k + "=";
    // An empty value is not a token either, so it is written as "" and can be parsed again.
    if (isToken(v)) {
      out += v;
    } else {
      out += '"';
      for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// Text for one line of a key=value file: control characters removed.
std::string oneLine(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Dropping line breaks keeps a value from starting a new key: "a\nURL=b" becomes "aURL=b".
    // Bytes from 0x80 up stay, so UTF-8 text survives.
    if (c < 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

void registerMimeTypesOnce();

void registerMimeTypes() {
  // Initialisation of a local static runs once even with concurrent callers; the others wait until
  // the tables are registered. Calling registerMimeTypesOnce directly bypasses this guard.
  static const bool done = [] {
    registerMimeTypesOnce();
    return true;
  }();
  (void)done;
}

void registerMimeTypesOnce() {
  auto add = [](const Pair* rows, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (Error err = fs::AddExtensionType(rows[i].ext, rows[i].mime)) {
        stdlog::Fatalf("Failed to register MIME type %q: %v", rows[i].mime, err);
      }
    }
  };
  // Order matters: for extensions in both tables the kMain type is added last, so .jpg is
  // registered as image/jpg and then as image/jpeg.
  add(kAlternate, std::size(kAlternate));
  add(kMain, std::size(kMain));
  add(kLinks, std::size(kLinks));
}

// Returns the input untouched if it is empty, unparsable, not text or already has a charset.
// Otherwise the type is rebuilt: "Text/Plain; format=flowed" becomes "text/plain; charset=utf-8;
// format=flowed". Applying it twice changes nothing more.
std::string fixMimeType(const std::string& in) {
  if (in.empty()) return in;
  std::optional<MediaType> mt = parseMediaType(in);
  if (!mt) return in;
  if (mt->type.starts_with("text/") && !mt->params.count("charset")) {
    mt->params["charset"] = "utf-8";
    return formatMediaType(*mt);
  }
  return in;
}

std::map<std::string, std::vector<std::string>> fixMimeTypeMap(
    const std::map<std::string, std::vector<std::string>>& in) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, vs] : in) {
    // Two keys can normalise to the same one, such as "text/plain" and "text/plain;
    // charset=utf-8"; their values are then appended to one list, duplicates included. A key with
    // no values still gets an entry.
    std::vector<std::string>& dst = out[fixMimeType(k)];
    for (const auto& v : vs) dst.push_back(fixMimeType(v));
  }
  return out;
}

// Each text may hold several comma-separated extensions, with or without the dot. Blank pieces are
// skipped, and one unknown extension fails the whole call. " DOCX,,.docx" yields a single ".docx".
Result<Extensions> parseExtensions(const std::vector<std::string>& texts) {
  Extensions out;
  for (const std::string& text : texts) {
    size_t i = 0;
    for (;;) {
      size_t j = text.find(',', i);
      std::string ext = lower(trim(std::string_view(text).substr(i, j == std::string::npos ? std::string::npos : j - i)));
      if (!ext.empty()) {
        if (ext[0] != '.') ext = "." + ext;
        std::string mt = fs::MimeTypeByExtension(ext);
        if (mt.empty()) return errors::Errorf("couldn't find MIME type for extension %q", ext);
        // Duplicates are judged by extension, not type, so two extensions may carry the same type.
        // Both lists grow together: index i in one belongs to index i in the other.
        if (std::find(out.extensions.begin(), out.extensions.end(), ext) == out.extensions.end()) {
          out.extensions.push_back(ext);
          out.mime_types.push_back(mt);
        }
      }
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  return out;
}

// Tests the prefix only, so a match does not guarantee that renderLinkFile knows the type.
bool isLinkMimeType(const std::string& mime_type) { return mime_type.starts_with("application/x-link-"); }

// The type must match exactly, without parameters; any other yields an error. The title is used
// only by the desktop and HTML forms.
Result<std::string> renderLinkFile(const std::string& type, const std::string& url, const std::string& title) {
  if (type == "application/x-link-desktop") {
    return "[Desktop Entry]\nEncoding=UTF-8\nName=" + oneLine(title) + "\nURL=" + oneLine(url) +
           "\nIcon=text-html\nType=Link\n";
  }
  if (type == "application/x-link-html") {
    // Escaped once up front because both strings go into markup twice, the URL inside attributes.
    const std::string u = strings::HTMLEscape(url), t = strings::HTMLEscape(title);
    return "<html>\n<head>\n  <meta http-equiv=\"refresh\" content=\"0; url=" + u + "\" />\n  <title>" + t +
           "</title>\n</head>\n<body>\n  Loading <a href=\"" + u + "\">" + t + "</a>\n</body>\n</html>\n";
  }
  if (type == "application/x-link-url") return "[InternetShortcut]\r\nURL=" + oneLine(url) + "\r\n";
  if (type == "application/x-link-webloc") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n  <dict>\n    <key>URL</key>\n    <string>" +
           strings::HTMLEscape(url) + "</string>\n  </dict>\n</plist>\n";
  }
  return errors::Errorf("unsupported link type %s", type);
}

}  // namespace zorvex::backend::drive::internal
