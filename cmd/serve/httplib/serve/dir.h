#pragma once
// An HTML page listing one directory of a remote, as the HTTP-based servers show it.
//
//   auto dir = serve::NewDirectory(dir_remote, server->HTMLTemplate);
//   for (const auto& e : entries) dir.AddEntry(e->Remote(), is_directory);
//   dir.Serve(w, r);
//
// Thread-safety: a Directory is a plain value, used by one request at a time.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/serve/httplib/serve/data.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace zorvex::httplib::serve {

// One line of a listing. The template reads URL and Leaf.
struct DirEntry {
  std::string remote;  // the entry's path on the remote
  std::string URL;     // the link target, relative to the listed directory, already URL-escaped
  std::string Leaf;    // the name shown
};

class Directory {
 public:
  std::string DirRemote;  // the listed directory's path on the remote ("" for the root)
  std::string Title;
  std::vector<DirEntry> Entries;  // in the order added
  std::string Query;              // appended to every entry's URL: "" or "?" and an encoded query
  TemplatePtr HTMLTemplate;

  // Query becomes "" for no parameters, else "?" and the parameters in form encoding (keys in
  // ascending order, each value as key=value, joined by "&", blanks as "+", other special bytes as
  // "%XX"). Applies to the entries added afterwards.
  Directory& SetQuery(const httpserver::Query& query);

  // Appends an entry for the path: the leaf is its last element ("" for an empty path or "."),
  // with "/" appended for a directory; the URL is the leaf escaped as a URL path (letters, digits
  // and - _ . ~ $ & + , / : ; = @ stay, other bytes become %XX), with "./" in front when a ":"
  // comes before any "/" (so that it is not read as a scheme), and Query after it.
  void AddEntry(std::string_view remote, bool is_dir);

  // Renders the page with HTMLTemplate and sends it ("Content-Type: text/html; charset=utf-8").
  // The page is counted as a transfer named DirRemote (no size) in the statistics group of the
  // request's context and logged at INFO ("<client>: Serving directory", about DirRemote). A
  // template that fails replies through Error with "Failed to render template".
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r) const;
};

// A Directory for the path with the title "Directory listing of /<path>", no entries and no query.
Directory NewDirectory(std::string dir_remote, TemplatePtr html_template);

}  // namespace zorvex::httplib::serve
