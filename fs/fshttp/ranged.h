#pragma once
// Ranged reads over HTTP: whatever a server does with a Range header, the reader gets exactly
// the bytes it asked for, or an error. Servers and proxies may ignore the header and send the
// whole object (200), or send a longer part than asked for; taking either answer as the range
// would hand the reader the wrong bytes at the right offsets.
//
//   std::string range = req.header.Get("Range");
//   Result<httpclient::Response> res = client.Do(ctx, std::move(req));
//   if (Error err = fshttp::FitToRange(*res, range, size)) ...
//
// Thread-safety: plain functions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"

namespace zorvex::fshttp {

// The byte range a read asked for: offset and limit (-1: to the end), or the last `suffix` bytes
// (the offset then unknown until the size is).
struct WantedRange {
  int64_t offset = 0;
  int64_t limit = -1;
  int64_t suffix = -1;  // ≥ 0: the last `suffix` bytes
};

// The range of a Range header's value ("bytes=10-19", "bytes=10-", "bytes=-5"); nothing for an
// empty or unparsable value, or one that asks for the whole object.
std::optional<WantedRange> WantedRangeOf(std::string_view range_header);

// Checks the Content-Range of a 206 answer against what was asked: the answer's first byte must
// be the asked offset and its last the asked end, or the object's last byte when the range reaches
// past it. Error "Content-Range %q does not match the requested range %q", also for a missing or
// unparsable Content-Range. A part that reaches past the asked end is accepted when
// longer_ok (the caller cuts it).
Error CheckContentRange(std::string_view content_range, std::string_view range_header, const WantedRange& want,
                        bool longer_ok = false);

// The bytes [skip, skip + limit) of body (limit -1: to its end); a body that ends before skip
// gives nothing.
std::unique_ptr<io::ReadCloser> CutBody(std::unique_ptr<io::ReadCloser> body, int64_t skip, int64_t limit);

// Makes the 2xx answer to a ranged request hold the asked bytes only, whatever its method (a
// download may be a POST). range_header is the Range header that was sent (nothing is done
// without one, or for a HEAD); size is the object's size when known, else -1.
//   - 206: its Content-Range is checked (CheckContentRange); a part longer than asked for is cut.
//   - any other 2xx: the server ignored the header and sent the whole object from its first
//     byte: the body is cut to the range and the answer becomes a 206 with the Content-Range of
//     what it now holds, so callers see one kind of answer. A suffix needs the object's size
//     (the answer's length, else size): error "can't read the last %d bytes: the server ignored
//     the range and sent no length".
// On an error the body is closed.
Error FitToRange(httpclient::Response& resp, std::string_view range_header, int64_t size = -1);

}  // namespace zorvex::fshttp
