#pragma once
// Serving one object of a remote over HTTP (GET and HEAD, with a single byte range), and the
// servers' common failure reply.
//
// Thread-safety: every function may be called from any number of requests at once.
#include <string_view>

#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/types.h"
#include "lib/errors/errors.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace zorvex::httplib::serve {

namespace serve_internal {
// Counts err through the CountError hook.
void CountError(const zorvex::Error& err);
}  // namespace serve_internal

// The failure reply of the servers: counts err in the global statistics (the CountError hook),
// logs "<text>: <err>" at ERROR about `what` (any log subject, as the fs log calls take), and
// replies 500 with the plain-text body text + "." (unless the response has already started).
template <class O>
void Error(const O& what, httpserver::ResponseWriter& w, std::string_view text, const zorvex::Error& err) {
  serve_internal::CountError(err);
  fs::Errorf(what, "%s: %v", text, err);
  httpserver::WriteError(w, std::string(text) + ".", 500);
}

// Answers a GET or HEAD request with the object:
//   - other methods: 405 "Method Not Allowed";
//   - "Accept-Ranges: bytes"; "Content-Length" when the size is known; "Content-Type" from
//     fs::MimeType, left out when that is "application/octet-stream" and the name has no extension;
//   - HEAD: 200 and the headers only;
//   - a "Range" header (one range, parsed by fs::ParseRangeOption): 400 "Bad Request" when it does
//     not parse, 416 with "Content-Range: bytes */SIZE" when it selects nothing of the object (its
//     start at or past the end, or its end before its start), else 206 with "Content-Range:
//     bytes FIRST-LAST/SIZE" and only those bytes (an end past the object is cut at its end). An
//     object of unknown size (-1) ignores Range and is sent whole;
//   - an object that cannot be opened: 404 "Not Found" (the cause is logged at DEBUG).
// The bytes sent are counted as a transfer in the statistics group of the request's context and
// pass the bandwidth limit. A download broken after the status was sent is logged at ERROR
// ("Didn't finish writing GET request (wrote N/LEN bytes): ...").
void Object(httpserver::ResponseWriter& w, httpserver::Request& r, fs::Object& o);

}  // namespace zorvex::httplib::serve
