/*
 * Answers HTTP requests for one piece of seekable content, and supplies the date, range and
 * type-guessing helpers that this needs. Both ServeContent overloads lead into Serve, which runs
 * the Check functions, settles the type, finds the size, resolves ranges, writes the headers and
 * then streams the body. The checks report a Cond, so that an absent header can hand the decision
 * to the next one. Headers must be final before WriteHeader, so failures up to that point become
 * complete replies, while later ones are returned as errors. Bytes read for guessing the type are
 * kept, and the body sender takes them from memory before going on with the reader.
 */
#include "lib/httpserver/content.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <random>
#include <vector>

#include "lib/io/filemove.h"
#include "lib/mime/mime.h"

namespace zorvex::httpserver {

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal of digits only; nullopt for anything else or on overflow.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The digit test comes first because from_chars on a signed type would accept a leading minus,
  // and "-5" must not pass as a number here.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows up in ec; for example, a 20-digit value does not fit int64_t and gives nullopt
  // rather than a wrapped number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- Entity tags ----

struct ETag {
  std::string_view tag;  // with its quotes, without "W/"
  bool weak = false;
};
// Scans one entity tag at the start of s; nullopt when s does not start with one.
std::optional<ETag> ScanETag(std::string_view& s) {
  // On success s is moved past the tag, so a caller can scan a list in a loop. On failure s may
  // already have lost its blanks and "W/", so it should not be reused as the original text.
  s = TrimOWS(s);
  ETag e;
  if (s.starts_with("W/")) {
    e.weak = true;
    s.remove_prefix(2);
  }
  // The shortest tag is two quotes with nothing between them, hence the minimum of 2.
  if (s.size() < 2 || s[0] != '"') return std::nullopt;
  // The scan runs to the closing quote, so a comma inside a tag, as in "a,b", does not split it.
  for (size_t i = 1; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      e.tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return e;
    }
    // Inside the quotes 0x21, 0x23 to 0x7E and everything from 0x80 up are accepted; a space, a
    // control character or 0x7F makes the tag malformed.
    if (c != 0x21 && (c < 0x23 || c == 0x7f)) return std::nullopt;
  }
  return std::nullopt;
}
// Gives the quoted part alone, so that W/"a" and "a" compare equal in a weak comparison.
std::string_view StripWeak(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }

// The outcome of one conditional header. kNone means the header does not decide anything (absent,
// or a date that cannot be used), and Serve then consults the next check; kFalse is the value that
// stops the request or drops the range.
enum class Cond { kNone, kTrue, kFalse };

// Whether any tag of the list (or "*") matches etag; strong comparison when strong is set.
Cond MatchList(std::string_view list, std::string_view etag, bool strong) {
  list = TrimOWS(list);
  if (list.empty()) return Cond::kNone;
  // The star matches even when the caller has set no Etag; a listed tag can match only a non-empty
  // one.
  if (list == "*") return Cond::kTrue;
  while (!list.empty()) {
    list = TrimOWS(list);
    if (list.empty()) break;
    // Commas are skipped one at a time, so empty elements such as in "a",,"b" do no harm.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    auto e = ScanETag(list);
    // A malformed tag ends the scan, as there is no reliable place to resume. Tags before it have
    // already had their chance to match; those after it are ignored.
    if (!e) break;
    if (strong) {
      // Strong comparison needs both sides to be strong: W/"a" in the list never matches, and
      // neither does an etag that itself starts with W/.
      if (!e->weak && !etag.empty() && !etag.starts_with("W/") && e->tag == etag) return Cond::kTrue;
    } else if (!etag.empty() && e->tag == StripWeak(etag)) {
      return Cond::kTrue;
    }
  }
  return Cond::kFalse;
}

// The modification time counts for the date checks unless it is unset.
bool UsableTime(const Time& t) { return !t.IsZero() && !(t.UnixSec() == 0 && t.Nanosecond() == 0); }

// Whether the time, in whole seconds, is after the date.
bool ModifiedAfter(const Time& modtime, const Time& date) { return modtime.UnixSec() > date.UnixSec(); }

// Uses strong comparison, unlike If-None-Match, so a weak Etag on the response can satisfy only
// the star.
Cond CheckIfMatch(const httpserver::Request& r, std::string_view etag) {
  const std::string im = r.header().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return MatchList(im, etag, true);
}
Cond CheckIfUnmodifiedSince(const httpserver::Request& r, const Time& modtime) {
  const std::string ius = r.header().Get("If-Unmodified-Since");
  if (ius.empty() || !UsableTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  // The fraction is ignored because an HTTP date has none: a file changed at second 100.7 against
  // a date of second 100 still counts as unmodified.
  return ModifiedAfter(modtime, *t) ? Cond::kFalse : Cond::kTrue;
}
Cond CheckIfNoneMatch(const httpserver::Request& r, std::string_view etag) {
  const std::string inm = r.header().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // A match means the precondition fails.
  return MatchList(inm, etag, false) == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}
// kFalse means "not modified since", which Serve turns into a 304. Methods other than GET and HEAD
// get kNone, so they never receive one from the date.
Cond CheckIfModifiedSince(const httpserver::Request& r, const Time& modtime) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::kNone;
  const std::string ims = r.header().Get("If-Modified-Since");
  if (ims.empty() || !UsableTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return ModifiedAfter(modtime, *t) ? Cond::kTrue : Cond::kFalse;
}
Cond CheckIfRange(const httpserver::Request& r, std::string_view etag, const Time& modtime) {
  if (r.method() != "GET" && r.method() != "HEAD") return Cond::kNone;
  const std::string value = r.header().Get("If-Range");
  std::string_view ir = TrimOWS(value);
  if (ir.empty()) return Cond::kNone;
  // ScanETag alters its argument even when it fails, so it works on a copy and ir stays whole for
  // the date parse below.
  std::string_view rest = ir;
  if (auto e = ScanETag(rest)) {
    return !e->weak && !etag.empty() && !etag.starts_with("W/") && e->tag == etag ? Cond::kTrue : Cond::kFalse;
  }
  // Here an unusable time gives kFalse, not kNone: if the client's copy cannot be shown to be the
  // same, the range is dropped and the whole content is sent.
  if (!UsableTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  // The times must be equal, not merely "not after": an older file put in place of the newer one
  // would otherwise be joined to bytes of different content.
  return modtime.UnixSec() == t->UnixSec() ? Cond::kTrue : Cond::kFalse;
}

// Ends the reply with status 304. The headers are removed first because they have to be settled
// before WriteHeader.
void WriteNotModified(httpserver::ResponseWriter& w) {
  auto& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// ---- Content sniffing ----

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// The byte that must follow an HTML tag name, so that "<A" matches "<a href" but not "<article".
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// A signature compared through a mask. mask and pat must have equal lengths, since MatchMask
// indexes both by the length of pat; a mask byte of 00 ignores the data byte and therefore needs
// 00 in pat as well.
struct MaskSig {
  std::string_view mask, pat;
  bool skip_ws;
  std::string_view type;
};

bool MatchMask(std::string_view data, const MaskSig& s) {
  if (s.skip_ws) {
    while (!data.empty() && IsWS(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  }
  // Data shorter than the pattern never matches, even if the missing bytes are ones the mask would
  // ignore.
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); i++) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchHTML(std::string_view data, std::string_view pat) {
  while (!data.empty() && IsWS(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  // One byte beyond the pattern is required, because the terminator is tested after the loop.
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns a lower-case letter into its capital, 'h' (0x68) into 'H' (0x48).
    // This is done only where the pattern has a capital, so '<', '!' and digits must match
    // exactly.
    if (pat[i] >= 'A' && pat[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(pat[i])) return false;
  }
  return IsTT(static_cast<unsigned char>(data[pat.size()]));
}

// Looks for an "ftyp" box at the start with a brand beginning "mp4". The first four bytes are the
// box size, big-endian; the box must lie wholly within data, which DetectContentType has cut to
// 512 bytes.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  if (data.size() < box || box % 4 != 0 || box < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, from offset 8. With a box of 24 bytes, offsets 8, 16 and 20 are
  // tested; comparing three characters accepts both "mp41" and "mp42".
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Serve reads the same number of bytes for its guess, so a longer input here gives the same
  // answer as its first 512 bytes.
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  // The order of the tests matters, as the first match wins: HTML, then the masked signatures,
  // then MP4, and only then the scan for binary bytes.
  for (std::string_view p : kHTML) {
    if (MatchHTML(data, p)) return "text/html; charset=utf-8";
  }
  using namespace std::string_view_literals;
  // The sv suffix is needed: many entries contain zero bytes, and a conversion from a plain C
  // string would stop at the first one and shorten the pattern. In the RIFF entries the four
  // masked-out bytes are the chunk size, which varies by file.
  static const MaskSig kSigs[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"sv},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"sv},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"sv},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"sv},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"sv},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"sv},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"sv},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"sv},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"sv},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"sv},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"sv},
      {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"sv},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"sv},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"sv},
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"sv},
  };
  for (const MaskSig& s : kSigs) {
    if (MatchMask(data, s)) return std::string(s.type);
  }
  if (IsMP4(data)) return "video/mp4";
  for (char ch : data) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and escape (0x1B) are let through as text. Empty
    // data has no offending byte and ends up as text/plain.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Walks the comma-separated elements and resolves each against size. With size 1000,
// "bytes=0-99,-50" gives {0, 100} and {950, 50}. Each range returned has a length of at least 1
// and lies inside the content, which ContentRange and Serve depend on.
Result<std::vector<HTTPRange>> ParseHTTPRange(std::string_view value, int64_t size) {
  std::vector<HTTPRange> ranges;
  if (value.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return errors::New("invalid range");
  value.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  bool any = false;
  while (true) {
    const size_t comma = value.find(',');
    // Without a further comma, find gives npos and substr takes the whole remainder, so the last
    // element needs no special case.
    std::string_view ra = TrimOWS(value.substr(0, comma));
    if (!ra.empty()) {
      any = true;
      const size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return errors::New("invalid range");
      std::string_view first = TrimOWS(ra.substr(0, dash));
      std::string_view last = TrimOWS(ra.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes. A suffix of zero selects nothing.
        auto n = ParseDecimal(last);
        if (!n) return errors::New("invalid range");
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the content means all of it: "-5000" of 1000 bytes becomes {0,
          // 1000}, not a negative start.
          const int64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto start = ParseDecimal(first);
        if (!start) return errors::New("invalid range");
        std::optional<int64_t> end;
        if (!last.empty()) {
          end = ParseDecimal(last);
          if (!end || *end < *start) return errors::New("invalid range");
        }
        // A start past the end is only noted, since other elements may still overlap. With size 0
        // each well-formed element takes this path or the suffix one above.
        if (*start >= size) {
          no_overlap = true;
        } else {
          // The end in the header is inclusive, hence the 1 added to the length. With size 1000,
          // "500-" and "500-2000" both stop at 999 and give {500, 500}.
          const int64_t stop = !end || *end >= size ? size - 1 : *end;
          ranges.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Only empty elements, as in "bytes=,", count as malformed.
  if (!any) return errors::New("invalid range");
  if (no_overlap && ranges.empty()) return errors::New("invalid range: failed to overlap");
  return ranges;
}

// The names come from fixed tables rather than strftime, whose day and month names follow the
// locale. Fractions of a second are dropped, in step with the whole-second comparisons above.
std::string FormatHTTPDate(const Time& t) {
  const time_t secs = static_cast<time_t>(t.UnixSec());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string text(s);
  // IMF-fixdate, RFC 850, asctime.
  static constexpr const char* kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  for (const char* layout : kLayouts) {
    // A fresh tm for each layout keeps fields filled by a failed attempt from leaking into the
    // next.
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // The layout must consume the whole text; trailing characters make it fail and the next one is
    // tried.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return Time::Unix(static_cast<int64_t>(timegm(&tm)));
  }
  return std::nullopt;
}

namespace {

// Reads up to p.size() bytes, stopping early only at the end of the content.
io::IoResult ReadUpTo(io::Reader& in, std::span<std::byte> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto [n, err] = in.Read(p.subspan(got));
    // Bytes are counted before the error is looked at, because a read may deliver both; the caller
    // then gets the count together with the error.
    got += n;
    if (err) return {got, err};
    if (n == 0) return {got, Error()};  // a reader that gives nothing is treated as the end
  }
  return {got, Error()};
}

// Copies length bytes of in to w in pieces.
Error CopyN(httpserver::ResponseWriter& w, io::Reader& in, int64_t length) {
  // The buffer is as large as the copy needs, but between 1 byte and 1 MiB, so memory use does not
  // grow with the content.
  std::vector<std::byte> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(length, 1), 1 << 20)));
  int64_t left = length;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto [n, err] = in.Read(std::span(buf).first(want));
    if (n > 0) {
      ZX_RETURN_IF_ERROR(w.Write(std::span<const std::byte>(buf.data(), n)).err);
      left -= static_cast<int64_t>(n);
    }
    // Tested before the error, so an end of file reported along with the last wanted bytes is not
    // a failure. An end before that is one, since Content-Length has already promised the rest.
    if (left == 0) break;
    if (err == io::ErrEOF()) return io::ErrUnexpectedEOF();
    if (err) return err;
    if (n == 0) return io::ErrUnexpectedEOF();
  }
  return Error();
}

// Sends length bytes of the file behind in from its position, inside the kernel where the
// connection allows it (io::MoveFileBytes: a file changed or cut meanwhile cuts the reply).
Error SendFromFile(httpserver::ResponseWriter& w, io::FileSource& in, int fd, int64_t length) {
  // Offers two ways out: send_file passes the descriptor, offset and count to the response, and
  // write passes bytes already in memory.
  const io::FileSink sink{
      .send_file = [&w](int file, int64_t off, int64_t n) { return w.SendFile(file, off, n); },
      .write = [&w](std::span<const std::byte> p) { return w.Write(p).err; },
  };
  return io::MoveFileBytes(in, fd, length, sink).err;
}

// Thirty random bytes as 60 hex digits. Serve must use one and the same value for the header, the
// computed length and the parts.
std::string RandomBoundary() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; i++) {
    const unsigned v = rd() & 0xFF;
    b += kHex[v >> 4];
    b += kHex[v & 15];
  }
  return b;
}

// The last position is inclusive: start 950 and length 50 of 1000 give "bytes 950-999/1000". The
// length must be at least 1.
std::string ContentRange(const HTTPRange& ra, int64_t size) {
  return "bytes " + std::to_string(ra.start) + "-" + std::to_string(ra.start + ra.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

namespace {

Error Serve(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view name, const Time& modtime,
            io::Reader& content, io::Seeker& seeker) {
  auto& h = w.header();
  const std::string etag = h.Get("Etag");
  const bool get_or_head = r.method() == "GET" || r.method() == "HEAD";
  if (UsableTime(modtime)) h.Set("Last-Modified", FormatHTTPDate(modtime));

  // Preconditions.
  Cond ch = CheckIfMatch(r, etag);
  // The date is consulted only when If-Match did not decide, so a matching tag overrides an old
  // date.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return Error();
  }
  Cond cn = CheckIfNoneMatch(r, etag);
  if (cn == Cond::kFalse) {
    if (get_or_head) {
      WriteNotModified(w);
    } else {
      w.WriteHeader(412);
    }
    return Error();
  }
  // An If-None-Match that was present but did not match gives kTrue, which skips the date check:
  // the tag has already shown that the content differs.
  if (cn == Cond::kNone && CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
    WriteNotModified(w);
    return Error();
  }
  std::string range = r.header().Get("Range");
  // Clearing the header makes the rest of the function behave as if no range had been asked for,
  // giving a 200 with everything.
  if (!range.empty() && CheckIfRange(r, etag, modtime) == Cond::kFalse) range.clear();

  // Nothing has been sent yet: the failure is answered, and the caller has nothing to add.
  auto fail = [&](const Error&) {
    // The date describes the content, not the error page sent in its place.
    h.Del("Last-Modified");
    httpserver::WriteError(w, httpserver::StatusText(500), 500);
    return Error();
  };

  // The content type: the caller's, else from the name, else from the first bytes. The bytes read
  // for the guess are kept and sent from here: reading them again would make the reader seek back,
  // and a reader that checks what it reads against the file's hash only can for an unbroken read.
  std::string ctype;
  std::array<std::byte, 512> sniffed;
  size_t sniffed_len = 0;
  if (const auto* set = h.Values("Content-Type"); set != nullptr) {
    // The value is copied before Del, because set points into the headers being changed.
    ctype = set->empty() ? "" : set->front();
    if (ctype.empty()) h.Del("Content-Type");
  } else {
    const size_t slash = name.rfind('/');
    // Only the last path element is searched for a dot: "v1.2/README" has no extension and goes on
    // to the guess, while "a.tar.gz" yields ".gz".
    const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = leaf.rfind('.');
    if (dot != std::string_view::npos) ctype = mime::TypeByExtension(leaf.substr(dot));
    if (ctype.empty()) {
      auto [n, err] = ReadUpTo(content, sniffed);
      // Reaching the end is normal for content shorter than 512 bytes.
      if (err && err != io::ErrEOF()) return fail(err);
      sniffed_len = n;
      ctype = DetectContentType(std::string_view(reinterpret_cast<const char*>(sniffed.data()), n));
    }
    h.Set("Content-Type", ctype);
  }

  auto end = seeker.Seek(0, SEEK_END);
  if (!end.ok()) return fail(end.error());
  const int64_t size = *end;
  // Finding the size moved the reader to the end; this puts it back just after the kept bytes,
  // where at says it stands.
  auto start = seeker.Seek(static_cast<int64_t>(sniffed_len), SEEK_SET);
  if (!start.ok()) return fail(start.error());
  // A reader whose bytes are those of a local file lets the kernel send them.
  auto* file = dynamic_cast<io::FileSource*>(&content);
  // Where the reader stands: just after the kept bytes.
  int64_t at = static_cast<int64_t>(sniffed_len);
  // Sends length bytes of the content from offset first: what of them was kept, then the reader's.
  auto send = [&](int64_t first, int64_t length) -> Error {
    const int64_t kept = static_cast<int64_t>(sniffed_len);
    if (first < kept && length > 0) {
      // With 512 bytes kept, a range of 900 bytes from offset 100 takes 412 from memory and leaves
      // 488 to read from offset 512, which is where the reader already is.
      const int64_t n = std::min(length, kept - first);
      ZX_RETURN_IF_ERROR(w.Write(std::span<const std::byte>(sniffed.data() + first, static_cast<size_t>(n))).err);
      first += n;
      length -= n;
    }
    if (length == 0) return Error();
    // No seek is made when the reader is already in place, so sending the whole content remains
    // one unbroken read.
    if (first != at) {
      auto sought = seeker.Seek(first, SEEK_SET);
      if (!sought.ok()) return sought.error();
    }
    // Set before the transfer; if that fails, Serve returns and the value is not used again.
    at = first + length;
    if (file != nullptr) {
      // A negative descriptor means there is no file to send from, and the bytes are copied
      // through the reader instead.
      if (const int fd = file->SourceFd(); fd >= 0) return SendFromFile(w, *file, fd, length);
    }
    return CopyN(w, content, length);
  };

  h.Set("Accept-Ranges", "bytes");
  int status = 200;
  int64_t send_size = size;
  std::vector<HTTPRange> ranges;
  std::string boundary;
  if (!range.empty()) {
    auto parsed = ParseHTTPRange(range, size);
    if (!parsed.ok()) {
      h.Del("Content-Type");
      h.Del("Last-Modified");
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      httpserver::WriteError(w, httpserver::StatusText(416), 416);
      return Error();
    }
    ranges = std::move(*parsed);
    // Ranges asking for more than the whole content (repeats, overlaps) get the content once.
    int64_t sum = 0;
    // Stopping at the first excess also keeps sum from growing beyond twice the size. For 1000
    // bytes, "0-999,0-0" adds up to 1001, so the ranges are dropped and the reply is a plain 200.
    bool too_much = false;
    for (const auto& ra : ranges) {
      sum += ra.length;
      if (sum > size) {
        too_much = true;
        break;
      }
    }
    if (too_much) ranges.clear();
  }
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ContentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    status = 206;
    boundary = RandomBoundary();
    send_size = 0;
    for (const auto& ra : ranges) {
      // This text must match the part header written in the loop at the end, byte for byte, or
      // Content-Length will not fit the body. The 2 covers the line break after each part.
      send_size += static_cast<int64_t>(("--" + boundary + "\r\nContent-Range: " + ContentRange(ra, size) +
                                         "\r\nContent-Type: " + ctype + "\r\n\r\n")
                                            .size()) +
                   ra.length + 2;
    }
    send_size += static_cast<int64_t>(("--" + boundary + "--\r\n").size());
    // Replaces the header only; ctype keeps the type of the content itself for use in each part.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(status);
  // HEAD leaves here so that its status and headers, Content-Length included, are those a GET
  // would have had.
  if (r.method() == "HEAD") return Error();

  if (ranges.size() <= 1) return send(ranges.size() == 1 ? ranges[0].start : 0, send_size);
  for (const auto& ra : ranges) {
    const std::string head = "--" + boundary + "\r\nContent-Range: " + ContentRange(ra, size) +
                             "\r\nContent-Type: " + ctype + "\r\n\r\n";
    // The status has been sent, so a failure from here on can only cut the reply short and be
    // returned to the caller.
    ZX_RETURN_IF_ERROR(w.WriteString(head));
    ZX_RETURN_IF_ERROR(send(ra.start, ra.length));
    ZX_RETURN_IF_ERROR(w.WriteString("\r\n"));
  }
  return w.WriteString("--" + boundary + "--\r\n");
}

}  // namespace

Error ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view name, const Time& modtime,
                   io::ReadSeeker& content) {
  // The same object is passed as both reader and seeker, which lets one Serve handle both stream
  // types.
  return Serve(w, r, name, modtime, content, content);
}

Error ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view name, const Time& modtime,
                   io::ReadSeekCloser& content) {
  return Serve(w, r, name, modtime, content, content);
}

}  // namespace zorvex::httpserver
