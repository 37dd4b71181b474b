#pragma once
// A static file server for one local directory, as the remote-control server uses it for
// --rc-files and for the browser GUI.
//
//   httpserver::Handler files = rcserver::FileServer("/srv/gui/build");
//   files(r, w);   // r.path() is the path inside the directory ("/", "/js/app.js")
//
// For a request path P (decoded, "/" in front when missing), cleaned lexically so that it can
// never leave the directory ("/../x" is "/x"):
//   - P ending in "/index.html": 301 to "./" (the directory serves its index itself);
//   - a directory: without a final "/" in P, 301 to the last element and "/" (relative, so a base
//     URL in front is kept); with it, its "index.html" when that is a regular file, else a listing
//     page (text/html; one link per entry, names sorted, directories with a final "/");
//   - a regular file: with a final "/" in P, 301 to "../" and its name; else its bytes with
//     "Accept-Ranges: bytes", "Last-Modified", "Content-Length" and "Content-Type" (".wasm"
//     application/wasm, ".js" application/javascript, else the MIME table of the program, else
//     "text/plain; charset=utf-8" for a start that reads as UTF-8 text, else
//     application/octet-stream); "If-Modified-Since" not before the file's time (to the second)
//     gives 304; one byte range ("Range: bytes=…") gives 206 with "Content-Range", a range that
//     selects nothing 416, a Range header that does not parse 400;
//   - anything else (devices, pipes, sockets): 403.
// Errors: a path that does not exist (or holds a NUL byte) 404 "404 page not found", permission
// denied 403 "403 Forbidden", other failures 500 "500 Internal Server Error" (the cause logged at
// ERROR). Symbolic links inside the directory are followed.
//
// Thread-safety: the handler may serve any number of requests at once.
#include <string>
#include <string_view>

#include "lib/httpserver/server.h"

namespace zorvex::rcserver {

httpserver::Handler FileServer(std::string root);

// The Content-Type the file server sends for a file name, given the first bytes of its content.
std::string fileContentType(std::string_view name, std::string_view head);

}  // namespace zorvex::rcserver
