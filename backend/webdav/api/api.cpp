/*
 * Turns the XML answers of a WebDAV server into plain records and converts the timestamps they
 * carry. The caller passes the root of a parsed answer; for a listing, ReadPropstat fills one Prop
 * from the propstat elements of a response, using ParseInt for the size and ParseTime for the
 * modification time. A namespace Scope travels down with the nodes, so a prefix is resolved with
 * the declarations in force at its element. StatusOK and Hashes later interpret the raw strings
 * kept in Prop. A bad integer stops decoding with an error, while a bad time becomes the epoch.
 * Time text is walked by Scan, then Build checks the date and applies the offset.
 */
#include "backend/webdav/api/api.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>

#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"
#include "lib/xmlns/xmlns.h"

namespace zorvex::backend::webdav::api {
namespace {

// The casts to unsigned char matter: isspace is undefined for a negative char, which UTF-8 bytes
// can be. Text made of blanks alone comes back empty.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// An integer property: empty reads as 0; other text must be a decimal integer.
::zorvex::Error ParseInt(const pugi::xml_node& n, int64_t& out) {
  std::string text = Trim(xmlns::Text(n));
  if (text.empty()) {
    out = 0;
    return ::zorvex::Error();
  }
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts a leading '-' but not '+', so the plus is stepped over by hand: "+42" reads
  // as 42, and a lone "+" leaves nothing to parse and fails.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // p != e rejects trailing text such as "12a", which from_chars alone would read as 12. The
  // caller's out keeps its old value on failure.
  if (b == e || ec != std::errc() || p != e) {
    return errors::New(gofmt::Sprintf("strconv.ParseInt: parsing %q: %s", text,
                                      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  out = v;
  return ::zorvex::Error();
}

// Whether n, an element whose parent's scope is `in`, is in the DAV: namespace.
bool InDAV(const xmlns::Scope& in, const pugi::xml_node& n) { return in.Enter(n).Lookup(xmlns::Prefix(n.name())) == kDAV; }

// One pass over the children of each level: a listing holds thousands of responses, and looking
// each property up by name would scan the children once per property.
::zorvex::Error ReadPropstat(const xmlns::Scope& in_ps, const pugi::xml_node& ps, Prop& p) {
  pugi::xml_node prop;
  for (pugi::xml_node c = ps.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view local = xmlns::LocalName(c.name());
    if (local == "status" && InDAV(in_ps, c)) {
      p.Status.push_back(xmlns::Text(c));
    } else if (local == "prop" && !prop && InDAV(in_ps, c)) {
      prop = c;
    }
  }
  // A propstat without a prop still counts for its status line, which is already stored by now.
  if (!prop) return ::zorvex::Error();
  const xmlns::Scope in_prop = in_ps.Enter(prop);
  // These flags live for one call, so the first element of a name wins within a propstat, while a
  // later propstat of the same response starts afresh and can overwrite the field.
  bool seen_length = false, seen_modified = false, seen_type = false, seen_iscoll = false, seen_name = false, seen_sums = false;
  for (pugi::xml_node n = prop.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view local = xmlns::LocalName(n.name());
    // Handled ahead of the DAV: check below because checksums are accepted in any namespace. The
    // list is replaced as a whole, not appended to.
    if (local == "checksums") {
      if (seen_sums) continue;
      seen_sums = true;
      std::vector<std::string> sums;
      for (pugi::xml_node c : xmlns::Children(n, xmlns::kAnySpace, "checksum")) sums.push_back(xmlns::Text(c));
      p.Checksums = std::move(sums);
      continue;
    }
    // The chosen flag's address serves two purposes: it records that the property was read, and it
    // selects the branch below without comparing the name again.
    bool* seen = local == "getcontentlength" ? &seen_length
                 : local == "getlastmodified" ? &seen_modified
                 : local == "resourcetype"    ? &seen_type
                 : local == "iscollection"    ? &seen_iscoll
                 : local == "displayname"     ? &seen_name
                                              : nullptr;
    // The flag is set only after the namespace check, so a same-named element from a foreign
    // namespace does not use up the slot of the DAV: one.
    if (seen == nullptr || *seen || !InDAV(in_prop, n)) continue;
    *seen = true;
    if (seen == &seen_length) {
      ZX_RETURN_IF_ERROR(ParseInt(n, p.Size));
    } else if (seen == &seen_modified) {
      p.Modified = ParseTime(xmlns::Text(n));
    } else if (seen == &seen_type) {
      const xmlns::Scope in_type = in_prop.Enter(n);
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (in_type.Enter(c).Is(c, kDAV, "collection")) {
          p.Type = "collection";
          break;
        }
      }
    } else if (seen == &seen_iscoll) {
      p.IsCollection = xmlns::Text(n);
    } else {
      p.Name = xmlns::Text(n);
    }
  }
  return ::zorvex::Error();
}

}  // namespace

// Walks the pattern by index. For "HTTP/1.1 200 OK", the version spans 5 to 8, the blank ends at k
// = 9, the digits end at d = 12, and the code is 200. Each empty span means the line is malformed
// and gives false.
bool Prop::StatusOK() const {
  if (Status.empty()) return true;
  // "^HTTP/[0-9.]+\s+(\d+)"
  std::string_view s = Status.front();
  if (!s.starts_with("HTTP/")) return false;
  size_t i = 5, j = i;
  while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
  if (j == i) return false;
  size_t k = j;
  while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
  if (k == j) return false;
  size_t d = k;
  while (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) ++d;
  if (d == k) return false;
  int code = 0;
  auto [p, ec] = std::from_chars(s.data() + k, s.data() + d, code);
  // A digit run too long for an int ends here as not OK.
  if (ec != std::errc()) return false;
  return code >= 200 && code <= 299;
}

// Texts that hold no known prefix give an empty map, which differs from the nullopt returned when
// there are no texts at all. A repeated hash type keeps the last value.
std::optional<std::map<hash::Type, std::string>> Prop::Hashes() const {
  if (Checksums.empty()) return std::nullopt;
  std::map<hash::Type, std::string> out;
  for (const std::string& c : Checksums) {
    std::string lower = c;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t start = 0;
    // Splits at single blanks. "sha1:ab md5:cd" has its blank at 7, so the first part is "sha1:ab"
    // and the next search starts at 8. With a trailing blank, start equals the size, which substr
    // still allows, and the empty part matches neither prefix.
    while (start <= lower.size()) {
      size_t sp = lower.find(' ', start);
      std::string_view part = std::string_view(lower).substr(start, sp == std::string::npos ? std::string::npos : sp - start);
      if (part.starts_with("sha1:")) {
        out[hash::SHA1] = std::string(part.substr(5));
      } else if (part.starts_with("md5:")) {
        out[hash::MD5] = std::string(part.substr(4));
      }
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
  }
  return out;
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& root, Multistatus& out) {
  out.Responses.clear();
  const xmlns::Scope top(root);
  // Counts every child node, text included, so this is an upper bound on the responses and the
  // vector never reallocates while filling.
  size_t n = 0;
  for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) ++n;
  out.Responses.reserve(n);
  for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || xmlns::LocalName(r.name()) != "response") continue;
    const xmlns::Scope in_r = top.Enter(r);
    Response resp;
    bool href = false;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view local = xmlns::LocalName(c.name());
      if (local == "href" && !href) {
        href = true;
        resp.Href = xmlns::Text(c);
      } else if (local == "propstat") {
        // All propstats of a response write into the same Props. On an error the current response
        // is dropped, but those already pushed stay in out, so a caller must not take a non-empty
        // list as success.
        ZX_RETURN_IF_ERROR(ReadPropstat(in_r.Enter(c), c, resp.Props));
      }
    }
    out.Responses.push_back(std::move(resp));
  }
  return ::zorvex::Error();
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& root, Quota& out) {
  for (pugi::xml_node r : xmlns::Children(root, kDAV, "response")) {
    for (pugi::xml_node ps : xmlns::Children(r, kDAV, "propstat")) {
      for (pugi::xml_node prop : xmlns::Children(ps, kDAV, "prop")) {
        // An absent property leaves the field as it was, so the default of -1 survives, whereas a
        // present but empty element reads as 0. If several prop elements carry the property, the
        // last one wins.
        if (pugi::xml_node n = xmlns::Child(prop, kDAV, "quota-available-bytes")) ZX_RETURN_IF_ERROR(ParseInt(n, out.Available));
        if (pugi::xml_node n = xmlns::Child(prop, kDAV, "quota-used-bytes")) ZX_RETURN_IF_ERROR(ParseInt(n, out.Used));
      }
    }
  }
  return ::zorvex::Error();
}

std::string Error::Message() const {
  std::string out;
  for (const std::string* s : {&Msg, &Exception, &Status}) {
    if (s->empty()) continue;
    // The separator depends on what is already written, so an empty Msg leaves no leading ": ".
    if (!out.empty()) out += ": ";
    out += *s;
  }
  return out.empty() ? "Webdav Error" : out;
}

void DecodeErrorBody(std::string_view body, Error& e) {
  pugi::xml_document doc;
  // With this flag removed, pugixml no longer turns tabs and newlines in attribute values, which
  // include namespace declarations, into spaces.
  pugi::xml_parse_result ok = doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_wconv_attribute);
  pugi::xml_node root = doc.document_element();
  // Plain text and an empty body both come through here; Exception is left untouched.
  if (!ok || !root) {
    e.Msg = Trim(body);
    return;
  }
  e.Exception = xmlns::Text(xmlns::Child(root, xmlns::kAnySpace, "exception"));
  e.Msg = xmlns::Text(xmlns::Child(root, xmlns::kAnySpace, "message"));
}

// ---- Times ----
namespace {

// Sunday is index 0, as FormatTime needs when indexing by weekday. Names in both tables must be
// exactly three letters, because Word compares and skips three characters.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text being parsed; each step fails by returning false.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool Lit(std::string_view l) {
    // substr throws if i is past the end. That cannot happen as long as steps advance only over
    // characters they have checked, a rule new steps must keep.
    if (s.substr(i, l.size()) != l) return false;
    i += l.size();
    return true;
  }
  // The cursor moves only if all n characters are digits, but v may hold a partial number after a
  // failure.
  bool Digits(size_t n, int& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  // One or two digits, one optionally after an extra blank.
  bool UnderDay(int& v) {
    // Reads " 2" as 2, and "12" as 1 followed by 2, giving 12.
    if (i < s.size() && s[i] == ' ') ++i;
    if (!Digits(1, v)) return false;
    int w = 0;
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      Digits(1, w);
      v = v * 10 + w;
    }
    return true;
  }
  bool Word(const auto& table, int& idx) {
    for (size_t k = 0; k < table.size(); ++k) {
      if (s.substr(i, 3) == table[k]) {
        idx = static_cast<int>(k);
        i += 3;
        return true;
      }
    }
    return false;
  }
  // hh:mm:ss with an optional fraction.
  bool Clock(int& h, int& mi, int& sec, int64_t& nsec) {
    if (!Digits(2, h) || !Lit(":") || !Digits(2, mi) || !Lit(":") || !Digits(2, sec)) return false;
    nsec = 0;
    // The separator is consumed only when a digit follows it. For ".25" the sum is 2 * 100000000 +
    // 5 * 10000000 = 250000000 ns; after nine digits scale is 0, so further ones are skipped
    // without effect.
    if (i < s.size() && (s[i] == '.' || s[i] == ',') && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      ++i;
      int64_t scale = 100000000;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
    }
    return h < 24 && mi < 60 && sec < 60;
  }
  // A zone abbreviation: three to five capital letters.
  bool Zone(std::string& z) {
    // Takes the whole run of capitals before checking its length, so a six-letter word fails
    // instead of being cut to five.
    size_t j = i;
    while (j < s.size() && s[j] >= 'A' && s[j] <= 'Z') ++j;
    if (j - i < 3 || j - i > 5) return false;
    z = std::string(s.substr(i, j - i));
    i = j;
    return true;
  }
  bool NumOffset(int32_t& off) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int hh = 0, mm = 0;
    if (!Digits(2, hh) || !Digits(2, mm)) return false;
    // "-0730" gives -(7 * 3600 + 30 * 60) = -27000 seconds.
    off = sign * (hh * 3600 + mm * 60);
    return true;
  }
  bool End() const { return i == s.size(); }
};

// Wall-clock values as written in the text, before any offset is applied; month counts from 1.
struct Fields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
};

// Rejects days the month lacks, such as 30 February. Subtracting the offset turns wall time into
// UTC: 15:04:05 at -0700 adds 25200 seconds, giving 22:04:05 UTC. The result still carries the
// given offset.
std::optional<Time> Build(const Fields& f, int32_t offset) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return std::nullopt;
  int64_t sec = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second - offset;
  return Time::Unix(sec, f.nsec).In(offset);
}

// The offset a zone abbreviation stands for at the given wall time: UTC and GMT are zero, another
// one takes the local zone's offset when the local zone uses that name then, else zero.
std::optional<Time> BuildZoned(const Fields& f, const std::string& zone) {
  // Reading the wall time as UTC validates the date and gives an instant near enough to ask for
  // the local offset.
  std::optional<Time> utc = Build(f, 0);
  if (!utc || zone == "UTC" || zone == "GMT") return utc;
  int32_t off = LocalOffset(utc->UnixSec());
  // Shifts to the estimated true instant so that localtime_r reports the name in use then, which
  // changes with daylight saving. With a local zone one hour ahead called CET, 12:00 CET probes
  // 11:00 UTC, the names match, and 3600 becomes the offset.
  time_t probe = static_cast<time_t>(utc->UnixSec() - off);
  struct tm tm{};
  if (localtime_r(&probe, &tm) != nullptr && tm.tm_zone != nullptr && zone == tm.tm_zone) {
    return Build(f, static_cast<int32_t>(tm.tm_gmtoff));
  }
  return utc->In(0);
}

// Layouts 1, 2 and 4: "Mon, 02 Jan 2006 15:04:05 MST" / "… -0700" / day in one or two digits.
std::optional<Time> ParseRFC1123(std::string_view text, bool numeric, bool under_day) {
  Scan sc{text};
  Fields f;
  int wd = 0, mon = 0, y = 0;
  // The weekday must be a known name, but it is not compared with the date.
  if (!sc.Word(kDays, wd) || !sc.Lit(", ")) return std::nullopt;
  if (under_day ? !sc.UnderDay(f.day) : !sc.Digits(2, f.day)) return std::nullopt;
  if (!sc.Lit(" ") || !sc.Word(kMonths, mon) || !sc.Lit(" ") || !sc.Digits(4, y) || !sc.Lit(" ")) return std::nullopt;
  if (!sc.Clock(f.hour, f.minute, f.second, f.nsec) || !sc.Lit(" ")) return std::nullopt;
  f.year = y;
  f.month = mon + 1;
  if (numeric) {
    int32_t off = 0;
    if (!sc.NumOffset(off) || !sc.End()) return std::nullopt;
    return Build(f, off);
  }
  std::string zone;
  if (!sc.Zone(zone) || !sc.End()) return std::nullopt;
  return BuildZoned(f, zone);
}

// Layout 3: "Mon Jan _2 15:04:05 MST 2006".
std::optional<Time> ParseUnixDate(std::string_view text) {
  // In "Mon Jan  2" the literal takes the first blank after the month and UnderDay the second, so
  // both padded and two-digit days fit.
  Scan sc{text};
  Fields f;
  int wd = 0, mon = 0, y = 0;
  std::string zone;
  if (!sc.Word(kDays, wd) || !sc.Lit(" ") || !sc.Word(kMonths, mon) || !sc.Lit(" ") || !sc.UnderDay(f.day) ||
      !sc.Lit(" ") || !sc.Clock(f.hour, f.minute, f.second, f.nsec) || !sc.Lit(" ") || !sc.Zone(zone) ||
      !sc.Lit(" ") || !sc.Digits(4, y) || !sc.End()) {
    return std::nullopt;
  }
  f.year = y;
  f.month = mon + 1;
  return BuildZoned(f, zone);
}

std::atomic<bool> g_time_error_logged{false};

}  // namespace

// Each attempt starts again from the beginning of the text, so a layout that fails halfway leaves
// nothing behind for the next.
Time ParseTime(std::string_view text) {
  if (text.empty()) return Time::Unix(0);
  if (auto t = ParseRFC1123(text, false, false)) return *t;
  if (auto t = ParseRFC1123(text, true, false)) return *t;
  if (auto t = ParseUnixDate(text)) return *t;
  if (auto t = ParseRFC1123(text, false, true)) return *t;
  if (auto t = Time::ParseRFC3339(text)) return *t;
  // exchange sets the flag and returns its old value in one step, so of several threads failing
  // together just one logs.
  if (!g_time_error_logged.exchange(true)) {
    fs::Errorf(nullptr, "Failed to parse time %q - using the epoch", std::string(text));
  }
  return Time::Unix(0);
}

// Converts to UTC first because the text is labelled GMT whatever offset t carries. Fractions of a
// second are dropped, so parsing the result back can differ from t by less than a second.
std::string FormatTime(Time t) {
  Time::Civil c = t.UTC().Fields();
  return gofmt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", std::string(kDays[c.weekday]), c.day,
                        std::string(kMonths[c.month - 1]), c.year, c.hour, c.minute, c.second);
}

}  // namespace zorvex::backend::webdav::api
