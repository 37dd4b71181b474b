#pragma once
// Serving the content of one file over HTTP: conditional requests, byte ranges and the content
// type. Written once for every server that hands out file contents (the HTTP file server, WebDAV,
// DLNA).
//
//   httpserver::ServeContent(w, r, "dir/film.mkv", node->ModTime(), reader);
//
// What ServeContent answers, in this order (the rules of RFC 9110 for a server whose validators
// are the modification time and, when the caller has set an "Etag" header on w, that tag):
//   1. "If-Match" (when present: 412 unless "*" or a strong match of the caller's Etag), else
//      "If-Unmodified-Since" (412 when the time, in whole seconds, is after the date);
//   2. "If-None-Match" (a weak match: 304 for GET and HEAD, 412 otherwise), else for GET and HEAD
//      "If-Modified-Since" (304 when the time, in whole seconds, is not after the date);
//   3. "If-Range": with a Range header, the range counts only when the date equals the time in
//      whole seconds (or the tag matches the Etag strongly); otherwise the whole content is sent.
//   A zero modification time (Time{} or the Unix epoch) takes no part in the date checks and
//   sends no "Last-Modified"; otherwise "Last-Modified" is set. Dates that do not parse as an
//   HTTP date are ignored. A 304 carries no Content-Type or Content-Length (nor Last-Modified when
//   there is an Etag).
//   4. "Content-Type", unless the caller set one (an empty value set by the caller means none is
//      sent): from the name's extension (mime::TypeByExtension), else guessed from the first 512
//      bytes of the content (DetectContentType). Those bytes are kept and sent as the start of
//      the body, and the reader goes on after them: it is never sought back over them, so a
//      reader that checks an unbroken read from the start (the VFS's hash check) still does.
//   5. "Range" (bytes only; a unit other than "bytes", a malformed or backwards range: 416):
//      no range overlapping the content, a zero-length suffix ("bytes=-0") and any range of an
//      empty file give 416 with "Content-Range: bytes */SIZE"; one range gives 206 with
//      "Content-Range: bytes FIRST-LAST/SIZE"; several give 206 with a "multipart/byteranges"
//      body, one part per range in the order asked (each part carrying Content-Range and the
//      Content-Type). Ranges whose lengths add up to more than the content are ignored and the
//      whole content is sent with 200 (a request cannot make the reply larger than the file).
//   6. "Accept-Ranges: bytes", "Content-Length" of what is sent, the status, and for GET the
//      bytes, streamed from the reader in pieces (never held whole in memory). HEAD reads nothing
//      beyond what the type guess needs.
// A reader that offers its file (io::FileSource, a VFS handle on the local disk) has its bytes
// sent from that file, inside the kernel on plain TCP (io::MoveFileBytes): a file changed or cut
// meanwhile ends the reply short.
// The size is found by seeking to the end. A reader that cannot seek, or whose seek or first read
// fails, is answered 500 "Internal Server Error" through httpserver::WriteError before the status
// is sent. A read failure after the status was sent ends the reply early (the client sees a short
// body) and is returned.
//
// Thread-safety: the functions are pure apart from the request and response they are given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::httpserver {

// Answers r with the content (see above). Returns the error that cut a reply already under way
// (a read or write failure), else no error; replies that failed before the status are answered
// and give no error.
Error ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view name, const Time& modtime,
                   io::ReadSeeker& content);
// The same for a stream that can also be closed (the caller still closes it).
Error ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view name, const Time& modtime,
                   io::ReadSeekCloser& content);

// The MIME type guessed from the first bytes of a content (at most 512 are looked at): HTML, XML,
// PDF, PostScript, the common image, audio, video and archive signatures, text with a byte-order
// mark, "text/plain; charset=utf-8" for bytes with no binary control characters, else
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

// One range of a Range header resolved against a content size: the first byte and the length.
struct HTTPRange {
  int64_t start = 0;
  int64_t length = 0;
  friend bool operator==(const HTTPRange&, const HTTPRange&) = default;
};
// Parses a Range header value against size. Empty value: no ranges. Errors: "invalid range"
// (another unit, a malformed or backwards element), "invalid range: failed to overlap" (no element
// overlaps the content). Elements starting past the end are dropped; ends past it are cut.
Result<std::vector<HTTPRange>> ParseHTTPRange(std::string_view value, int64_t size);

// HTTP dates: the preferred form "Mon, 02 Jan 2006 15:04:05 GMT" (always UTC) and, for parsing,
// also the obsolete RFC 850 and asctime forms. nullopt for anything else.
std::string FormatHTTPDate(const Time& t);
std::optional<Time> ParseHTTPDate(std::string_view s);

}  // namespace zorvex::httpserver
