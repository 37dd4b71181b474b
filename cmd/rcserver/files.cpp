/*
 * Answers HTTP requests from one local directory tree. FileServer fixes the cleaned root in a
 * handler; for each request Serve turns the path into a file name, opens it and decides from the
 * opened descriptor whether to redirect, list a directory, refuse or send content. ServeContent
 * then settles type, conditional request and byte range, in that order, before the status goes
 * out, because headers cannot change afterwards. Nothing is shared between requests except the
 * constant root string.
 */
#include "cmd/rcserver/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cmd/serve/httplib/serve/data.h"
#include "fs/dir.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/errors/errors.h"
#include "fs/rest/url.h"
#include "lib/strings/strings.h"

namespace zorvex::rcserver {
namespace {

// Closes a descriptor when the request is done with it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, the second time perhaps one that another
  // thread has just opened.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The target is relative and the query is carried over: "/site?x=1" is sent to "site/?x=1".
void LocalRedirect(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string target) {
  if (!r.raw_query().empty()) target += "?" + r.raw_query();
  w.header().Set("Location", target);
  w.WriteHeader(301);
}

void OpenError(httpserver::ResponseWriter& w, const std::string& path, int err) {
  // ENOTDIR arises when a path runs through a regular file, such as "/hello.txt/x"; for the client
  // that is simply a missing page.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    httpserver::WriteError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    httpserver::WriteError(w, "403 Forbidden", 403);
  } else {
    fs::Errorf(nullptr, "Failed to serve %q: %v", path, errors::Errno(err));
    httpserver::WriteError(w, "500 Internal Server Error", 500);
  }
}

// The HTTP date of a time in seconds ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HTTPDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Reads an HTTP date in its preferred form; -1 when it is not one.
time_t ParseHTTPDate(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" also makes the date invalid, and the caller then ignores the
  // condition.
  if (end == nullptr || *end != '\0') return -1;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return timegm(&tm);
}

bool ValidUTF8Text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
      if (c == 0x7f) return false;
      i++;
      continue;
    }
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and lead bytes above 0xF4 would
    // encode values past U+10FFFF.
    if (len == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4) return false;
    // A sequence cut by the end of the sample still counts as text.
    for (int k = 1; k < len; k++) {
      if (i + k >= s.size()) return true;
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void ServeDirectoryListing(httpserver::ResponseWriter& w, const std::string& dir_path) {
  DIR* d = ::opendir(dir_path.c_str());
  if (d == nullptr) {
    OpenError(w, dir_path, errno);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Flag 0 follows symbolic links, so a link to a directory gets the "/" as well. An entry whose
    // stat fails, such as a dangling link, is still listed, without it.
    if (::fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // The "/" already added takes part in the byte order: "a.txt" sorts before "a/", as "." is 0x2E
  // and "/" is 0x2F.
  std::sort(names.begin(), names.end());
  std::string page = "<pre>\n";
  for (const std::string& name : names) {
    page += "<a href=\"" + strings::HTMLEscape(rest::URLPathEscape(name)) + "\">" +
            strings::HTMLEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteString(page).Ignore();
}

void ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, int fd, const struct stat& st,
                  const std::string& name) {
  auto& h = w.header();
  const int64_t size = st.st_size;
  if (!h.Has("Content-Type")) {
    char head[512];
    // pread leaves the file offset alone, and 512 bytes are enough of a sample to tell text from
    // binary.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    h.Set("Content-Type", fileContentType(name, std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0)));
  }
  h.Set("Accept-Ranges", "bytes");
  if (st.st_mtime > 0) h.Set("Last-Modified", HTTPDate(st.st_mtime));

  const std::string ims = r.header().Get("If-Modified-Since");
  // With a Range header the date is not looked at, and the request goes on to the range handling
  // below.
  if (!ims.empty() && st.st_mtime > 0 && r.header().Get("Range").empty()) {
    const time_t since = ParseHTTPDate(ims);
    if (since >= 0 && st.st_mtime <= since) {
      h.Del("Content-Type");
      w.WriteHeader(304);
      return;
    }
  }

  int status = 200;
  int64_t offset = 0, length = size;
  const std::string range = r.header().Get("Range");
  if (!range.empty()) {
    auto parsed = fs::ParseRangeOption(range);
    if (!parsed.ok()) {
      httpserver::WriteError(w, httpserver::StatusText(400), 400);
      return;
    }
    const fs::RangeOption opt = *parsed;
    const fs::OffsetLimit ol = opt.Decode(size);
    // Three ranges select nothing: a start at or past the end ("bytes=12-" of 12 bytes), an end
    // before the start ("bytes=5-3"), and a suffix of zero bytes.
    if (ol.offset >= size || (opt.Start >= 0 && opt.End >= 0 && opt.End < opt.Start) ||
        (opt.Start < 0 && opt.End == 0)) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      httpserver::WriteError(w, httpserver::StatusText(416), 416);
      return;
    }
    // offset + limit may pass the largest int64 (bytes=1-9223372036854775807).
    const int64_t end = ol.limit < 0 || ol.limit >= size - ol.offset ? size : ol.offset + ol.limit;
    offset = ol.offset;
    // end is exclusive while the header names the last byte sent: "bytes=7-100" of 12 bytes gives
    // end 12, length 5 and "bytes 7-11/12".
    length = end - offset;
    h.Set("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(end - 1) + "/" +
                               std::to_string(size));
    status = 206;
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD stops here so that it carries the same status and headers as GET, Content-Length
  // included.
  if (r.method() == "HEAD" || length == 0) return;
  io::IoResult sent = w.SendFile(fd, offset, length);
  // The status line is already out, so a failed transfer can only be logged, not turned into an
  // error reply.
  if (sent.err) fs::Debugf(nullptr, "Didn't finish sending %q (%d/%d bytes): %v", name, sent.n, length, sent.err);
}

void Serve(const std::string& root, httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::string upath = r.path();
  if (upath.empty() || upath.front() != '/') upath = "/" + upath;
  // c_str() would end at the NUL, and open would then see a shorter path than the one requested.
  if (upath.find('\0') != std::string::npos) {
    httpserver::WriteError(w, "404 page not found", 404);
    return;
  }
  if (upath.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  // Cleaning drops a final "/", so the later tests for one look at upath and only the file name
  // comes from name.
  const std::string name = fspath::Clean(upath);  // always starts with "/"
  const std::string full = name == "/" ? (root.empty() ? std::string("/") : root) : root + name;

  // Without O_NONBLOCK, opening a FIFO would wait for a writer and hold up the request before its
  // type could be checked. fstat on the descriptor then describes the very file that is served.
  Fd f(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    OpenError(w, full, errno);
    return;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    OpenError(w, full, errno);
    return;
  }
  const std::string base = name == "/" ? std::string() : name.substr(name.rfind('/') + 1);
  if (S_ISDIR(st.st_mode)) {
    if (!upath.ends_with("/")) {
      LocalRedirect(w, r, base + "/");
      return;
    }
    const std::string index = full + "/index.html";
    Fd idx(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat ist {};
    // Whatever keeps the index from being used, be it missing, unreadable or not a regular file,
    // leads to the listing rather than an error.
    if (idx.fd >= 0 && ::fstat(idx.fd, &ist) == 0 && S_ISREG(ist.st_mode)) {
      ServeContent(w, r, idx.fd, ist, "index.html");
      return;
    }
    ServeDirectoryListing(w, full);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    httpserver::WriteError(w, "403 Forbidden", 403);
    return;
  }
  if (upath.ends_with("/")) {
    // Seen from "/hello.txt/", "../hello.txt" resolves to "/hello.txt".
    LocalRedirect(w, r, "../" + base);
    return;
  }
  ServeContent(w, r, f.fd, st, base);
}

}  // namespace

std::string fileContentType(std::string_view name, std::string_view head) {
  std::string_view ext;
  const size_t dot = name.rfind('.');
  // A "/" after the last dot means the dot belongs to a directory: "a.d/file" has no extension.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) ext = name.substr(dot);
  // The browser GUI needs these two whatever the system's MIME files say: browsers refuse to
  // compile WebAssembly or run module scripts served under another type.
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".js") return "application/javascript";
  if (!ext.empty()) {
    std::string type = fs::MimeTypeByExtension(ext);
    if (type.find('/') != std::string::npos) return type;
  }
  // An empty sample passes as text, so an empty file of unknown extension is text/plain.
  if (ValidUTF8Text(head)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

httpserver::Handler FileServer(std::string root) {
  std::string cleaned = fspath::Clean(root);
  if (cleaned == "/") cleaned.clear();  // the root directory: names already start with "/"
  return [root = std::move(cleaned)](httpserver::Request& r, httpserver::ResponseWriter& w) { Serve(root, r, w); };
}

}  // namespace zorvex::rcserver
