/*
 * Turns FTP reply lines and directory listing lines into values, and formats such values back into
 * lines, with no I/O of its own. Control lines go one at a time through ReplyParser::Feed, which
 * holds state between calls until a reply is whole; ParsePASV, ParseEPSV and ParseFeatures then
 * read the text of such replies. Listing lines enter at ParseListLine, which picks the Unix or the
 * DOS reader, or at ParseMLSDLine. The line readers tell three outcomes apart: a value, an empty
 * optional when the line yields nothing (yet), and an error quoting the line. Listing times are
 * taken as UTC.
 */
#include "lib/ftp/codec.h"

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::ftp {
namespace {

// An empty string is refused, so a missing field cannot pass as a number.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Signs and blanks are refused by AllDigits before from_chars runs, which by itself would take
// "-5" for a signed T. A value too large for T makes from_chars report an error, so the result is
// false rather than a wrapped number.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (!AllDigits(s)) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Seconds since the epoch of a UTC civil time (days from civil, no time zone database).
int64_t UnixOf(int year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Splits seconds since the epoch into UTC fields; seconds within the minute are dropped, so
// FormatMLSDLine works them out itself.
void CivilOf(int64_t sec, int& year, int& month, int& day, int& hour, int& minute) {
  // Rounds down for times before 1970, since plain division rounds towards zero. For sec = -1 this
  // gives day -1 and rem 86399, that is 23:59 of the day before, where day 0 would leave a
  // negative hour and minute.
  int64_t days = sec >= 0 ? sec / 86400 : (sec - 86399) / 86400;
  int64_t rem = sec - days * 86400;
  hour = static_cast<int>(rem / 3600);
  minute = static_cast<int>(rem % 3600 / 60);
  int64_t y = 0;
  CivilFromDays(days, y, month, day);
  year = static_cast<int>(y);
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// 1 to 12 for a three-letter month in any letter case, 0 for anything else; ParseUnix relies on
// the 0 to step over other columns.
int MonthOf(std::string_view s) {
  if (s.size() != 3) return 0;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == lower) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The text is a view into the line, so the line must outlive it. The end offset lets a caller go
// back to the raw line for a file name, whose blanks splitting would lose.
struct Token {
  std::string_view text;
  size_t end = 0;  // offset just past the token in the line
};

std::vector<Token> Tokens(std::string_view line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

// "HH:MM" into hour and minute.
bool ParseClock(std::string_view s, int& hour, int& minute) {
  // Both parts need at least one digit, but one is enough: "9:05" is read as well as "09:05".
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseNumber(s.substr(0, colon), hour) && ParseNumber(s.substr(colon + 1), minute) && hour < 24 &&
         minute < 60;
}

Error UnsupportedList(std::string_view line) { return errors::Errorf("unsupported LIST line: %q", line); }

Result<std::optional<Entry>> ParseUnix(std::string_view line, Time now) {
  std::vector<Token> t = Tokens(line);
  if (t.size() < 6) return UnsupportedList(line);
  std::string_view perms = t[0].text;
  // Longer strings pass, so a mark after the nine permission letters does no harm. The type letter
  // at index 0 is not checked here; below, whatever is neither 'd' nor 'l' counts as a file.
  if (perms.size() < 10) return UnsupportedList(line);
  for (size_t i = 1; i < 10; ++i) {
    if (std::string_view("rwxsStTl-").find(perms[i]) == std::string_view::npos) return UnsupportedList(line);
  }
  // The month is found rather than counted to, since servers differ in the owner and group columns.
  for (size_t i = 2; i + 2 < t.size(); ++i) {
    int month = MonthOf(t[i].text);
    if (month == 0) continue;
    uint64_t size = 0;
    int day = 0;
    // A month name counts only with a size before it and a day after it, so an owner called "may"
    // is passed over. In "-rw-r--r-- 1 ftp ftp 1234 Mar 5 2024 a b", the match is at i = 5, with
    // 1234 as the size and 5 as the day.
    if (!ParseNumber(t[i - 1].text, size) || !ParseNumber(t[i + 1].text, day) || day < 1 || day > 31) continue;
    int year = 0, hour = 0, minute = 0;
    // The column after the day holds either a four-digit year or a clock time. With a year, hour
    // and minute stay 0.
    bool have_year = ParseNumber(t[i + 2].text, year) && t[i + 2].text.size() == 4;
    if (!have_year && !ParseClock(t[i + 2].text, hour, minute)) continue;
    // Exactly one blank separates the date from the name; further blanks belong to the name and
    // are kept. When the line ends at the date, name_at is one past its size, and the check below
    // keeps substr from throwing.
    size_t name_at = t[i + 2].end + 1;
    if (name_at > line.size()) return UnsupportedList(line);
    Entry e;
    e.name = std::string(line.substr(name_at));
    e.size = size;
    switch (perms[0]) {
      case 'd':
        e.type = EntryType::Folder;
        break;
      case 'l':
        e.type = EntryType::Link;
        // The first " -> " splits name from target. A link shown without one keeps its whole name
        // and gets no target.
        if (size_t arrow = e.name.find(" -> "); arrow != std::string::npos) {
          e.target = e.name.substr(arrow + 4);
          e.name.resize(arrow);
        }
        break;
      default:
        e.type = EntryType::File;
    }
    if (e.name.empty()) return UnsupportedList(line);
    if (!have_year) {
      // Within the last half year the year is left out: this year, unless that is in the future.
      int ny = 0, nm = 0, nd = 0, nh = 0, nmin = 0;
      CivilOf(now.UnixSec(), ny, nm, nd, nh, nmin);
      year = ny;
      // The day of slack keeps a file in this year when the server's clock or time zone runs
      // ahead. With now at 10 January 2026, "Dec 27 10:00" would lie months ahead and becomes
      // 2025, while a time 20 hours ahead stays in 2026.
      if (UnixOf(year, month, day, hour, minute, 0) > now.UnixSec() + 86400) --year;
    }
    e.time = Time::Unix(UnixOf(year, month, day, hour, minute, 0));
    return std::optional<Entry>(std::move(e));
  }
  return UnsupportedList(line);
}

// "12-27-26  01:02PM  <DIR>  name" or "... 1234 name".
Result<std::optional<Entry>> ParseDOS(std::string_view line) {
  std::vector<Token> t = Tokens(line);
  if (t.size() < 4) return UnsupportedList(line);
  std::string_view date = t[0].text, clock = t[1].text;
  int month = 0, day = 0, year = 0, hour = 0, minute = 0;
  // The length test comes first, as the indexing and substr calls after it need at least eight
  // characters. The order is month, day, year.
  if (date.size() < 8 || date[2] != '-' || date[5] != '-' || !ParseNumber(date.substr(0, 2), month) ||
      !ParseNumber(date.substr(3, 2), day) || !ParseNumber(date.substr(6), year) || month < 1 || month > 12 ||
      day < 1 || day > 31) {
    return UnsupportedList(line);
  }
  // Eight characters mean a two-digit year: 69 becomes 2069 and 70 becomes 1970. A four-digit year
  // makes the date longer and is taken as it stands.
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  // Six characters is the shortest form, as in "1:02PM"; the last two are the half of the day.
  if (clock.size() < 6) return UnsupportedList(line);
  std::string_view ampm = clock.substr(clock.size() - 2);
  if (!ParseClock(clock.substr(0, clock.size() - 2), hour, minute) || hour < 1 || hour > 12) {
    return UnsupportedList(line);
  }
  // On a 12-hour clock, 12 is the first hour of each half: 12:30AM becomes 0:30, 12:30PM stays
  // 12:30, and 01:02PM becomes 13:02.
  if (ampm == "PM" || ampm == "pm") {
    if (hour != 12) hour += 12;
  } else if (ampm == "AM" || ampm == "am") {
    if (hour == 12) hour = 0;
  } else {
    return UnsupportedList(line);
  }
  Entry e;
  if (t[2].text == "<DIR>") {
    e.type = EntryType::Folder;
  } else if (!ParseNumber(t[2].text, e.size)) {
    return UnsupportedList(line);
  }
  // The name starts at its first non-blank and keeps any blanks inside and at its end.
  size_t at = t[2].end;
  while (at < line.size() && line[at] == ' ') ++at;
  e.name = std::string(line.substr(at));
  if (e.name.empty()) return UnsupportedList(line);
  e.time = Time::Unix(UnixOf(year, month, day, hour, minute, 0));
  return std::optional<Entry>(std::move(e));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ReplyError::Message() const { return gofmt::Sprintf("%d %s", code_, message_); }

Error NewReplyError(const Reply& r) { return Error(std::make_shared<ReplyError>(r.code, r.message)); }

const ReplyError* AsReplyError(const Error& err) { return errors::As<ReplyError>(err); }

// False also for errors that are not a ReplyError, such as a cut connection, so callers need no
// check of their own first.
bool IsReplyCode(const Error& err, int code) {
  const ReplyError* r = AsReplyError(err);
  return r != nullptr && r->code() == code;
}

// Takes one line without its line ending. An empty optional means the reply goes on and the next
// line must be fed to the same parser. "211-Features:", " UTF8", "211 End" give nothing twice,
// then code 211 with the text "Features:\n UTF8\nEnd".
Result<std::optional<Reply>> ReplyParser::Feed(std::string_view line) {
  auto has_code = [](std::string_view l) {
    return l.size() >= 3 && AllDigits(l.substr(0, 3)) && (l.size() == 3 || l[3] == ' ' || l[3] == '-');
  };
  if (!in_multi_) {
    if (!has_code(line) || line[0] == '0') return errors::Errorf("invalid reply %q", line);
    int code = 0;
    // The result can be ignored: has_code has already found three digits.
    ParseNumber(line.substr(0, 3), code);
    std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
    if (line.size() > 3 && line[3] == '-') {
      in_multi_ = true;
      code_ = code;
      lines_ = 1;
      text_ = std::string(text);
      return std::optional<Reply>();
    }
    return std::optional<Reply>(Reply{code, std::string(text)});
  }
  ++lines_;
  // Added before the line is judged, so that both middle lines and the last one are set apart from
  // the text before them.
  text_ += '\n';
  // Only the opening code followed by a blank, or standing alone, ends the reply. Within a 211
  // reply, "211-more" and "226 done" are ordinary text and are kept whole, digits included.
  if (has_code(line) && (line.size() == 3 || line[3] == ' ')) {
    int code = 0;
    ParseNumber(line.substr(0, 3), code);
    if (code == code_) {
      text_ += line.size() > 4 ? line.substr(4) : std::string_view();
      Reply r{code_, std::move(text_)};
      in_multi_ = false;
      // A moved-from string has no specified content, so it is cleared before the next reply.
      text_.clear();
      lines_ = 0;
      return std::optional<Reply>(std::move(r));
    }
  }
  text_ += line;
  return std::optional<Reply>();
}

// Text with line feeds becomes a multi-line reply: the code and '-' on the first line, the code
// and a blank on the last, the bare text between. The last piece is written even when empty, so
// text ending in a line feed still gets its closing line.
std::string FormatReply(int code, std::string_view text) {
  std::string out;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return gofmt::Sprintf("%03d %s\r\n", code, text);
  out += gofmt::Sprintf("%03d-%s\r\n", code, text.substr(0, nl));
  text.remove_prefix(nl + 1);
  while ((nl = text.find('\n')) != std::string_view::npos) {
    std::string_view l = text.substr(0, nl);
    // A middle line that starts with digits could be read as the end: indent it.
    if (!l.empty() && l[0] >= '0' && l[0] <= '9') out += ' ';
    out += l;
    out += "\r\n";
    text.remove_prefix(nl + 1);
  }
  out += gofmt::Sprintf("%03d %s\r\n", code, text);
  return out;
}

// Strips line endings but not trailing blanks, which may belong to the name. Blank lines and the
// "total 12" heading give an empty optional, so a caller can skip them without taking them for
// errors.
Result<std::optional<Entry>> ParseListLine(std::string_view line, Time now) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  if (trimmed.empty()) return std::optional<Entry>();
  if (trimmed.starts_with("total ") && AllDigits(trimmed.substr(6))) return std::optional<Entry>();
  // Two leading digits mean a DOS date; a Unix line starts with a type letter.
  if (trimmed.size() >= 2 && trimmed[0] >= '0' && trimmed[0] <= '9' && trimmed[1] >= '0' && trimmed[1] <= '9') {
    return ParseDOS(line);
  }
  return ParseUnix(line, now);
}

// The first blank ends the facts, and all after it is the name, blanks included. Facts with other
// keys, or without '=', are skipped, but a line with no type fact is an error.
Result<std::optional<Entry>> ParseMLSDLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 1 >= line.size()) return errors::Errorf("unsupported MLSD line: %q", line);
  std::string_view facts = line.substr(0, sp);
  Entry e;
  e.name = std::string(line.substr(sp + 1));
  bool have_type = false;
  while (!facts.empty()) {
    size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    size_t eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = Lower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "type") {
      std::string v = Lower(value);
      have_type = true;
      // The directory itself and its parent are no entries; returning here leaves any later facts
      // unread.
      if (v == "cdir" || v == "pdir") return std::optional<Entry>();
      if (v == "dir") {
        e.type = EntryType::Folder;
      } else if (v == "os.unix=slink" || v.starts_with("os.unix=slink:")) {
        e.type = EntryType::Link;
        // The target is cut from value, not from the lowered v, to keep its letter case.
        if (size_t colon = value.find(':'); colon != std::string_view::npos) e.target = value.substr(colon + 1);
      } else {
        e.type = EntryType::File;
      }
    } else if (key == "size" || key == "sizd") {
      if (!ParseNumber(value, e.size)) return errors::Errorf("unsupported MLSD line: %q", line);
    } else if (key == "modify") {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
      if (value.size() < 14 || !ParseNumber(value.substr(0, 4), y) || !ParseNumber(value.substr(4, 2), mo) ||
          !ParseNumber(value.substr(6, 2), d) || !ParseNumber(value.substr(8, 2), h) ||
          !ParseNumber(value.substr(10, 2), mi) || !ParseNumber(value.substr(12, 2), s)) {
        return errors::Errorf("unsupported MLSD line: %q", line);
      }
      int64_t nsec = 0;
      if (value.size() > 15 && value[14] == '.') {
        // At most nine digits are used, and shorter fractions are padded to nanoseconds: ".5"
        // gives f = 5, then 500000000. A fraction that is not all digits leaves nsec at 0 and does
        // not fail the line.
        std::string_view frac = value.substr(15, 9);
        int64_t f = 0;
        if (ParseNumber(frac, f)) {
          for (size_t i = frac.size(); i < 9; ++i) f *= 10;
          nsec = f;
        }
      }
      e.time = Time::Unix(UnixOf(y, mo, d, h, mi, s), nsec);
    }
  }
  if (!have_type) return errors::Errorf("unsupported MLSD line: %q", line);
  return std::optional<Entry>(std::move(e));
}

std::string FormatListLine(const Entry& e, Time now) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  CivilOf(e.time.UnixSec(), y, mo, d, h, mi);
  std::string when;
  int64_t age = now.UnixSec() - e.time.UnixSec();
  std::string month(kMonths[static_cast<size_t>(mo - 1)]);
  month[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(month[0])));
  // The clock form leaves out the year, so it is kept for times from now back to 180 days, where
  // ParseUnix can work the year out again. Older and future times carry the year and lose the
  // clock.
  if (age >= 0 && age < int64_t{180} * 86400) {
    when = gofmt::Sprintf("%s %2d %02d:%02d", month, d, h, mi);
  } else {
    when = gofmt::Sprintf("%s %2d  %d", month, d, y);
  }
  const char* perms = e.type == EntryType::Folder ? "drwxr-xr-x" : e.type == EntryType::Link ? "lrwxrwxrwx" : "-rw-r--r--";
  std::string name = e.name;
  if (e.type == EntryType::Link && !e.target.empty()) name += " -> " + e.target;
  return gofmt::Sprintf("%s 1 ftp ftp %12d %s %s", perms, e.size, when, name);
}

std::string FormatMLSDLine(const Entry& e) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  int64_t sec = e.time.UnixSec();
  CivilOf(sec, y, mo, d, h, mi);
  // The remainder of a negative number is negative or zero in C++, so 60 is added and the
  // remainder taken again: sec = -1 gives 59, matching the 23:59 from CivilOf.
  int s = static_cast<int>(((sec % 60) + 60) % 60);
  // Links are written as "file", and their target is left out.
  const char* type = e.type == EntryType::Folder ? "dir" : "file";
  return gofmt::Sprintf("type=%s;size=%d;modify=%04d%02d%02d%02d%02d%02d; %s", type, e.size, y, mo, d, h, mi, s, e.name);
}

// Expects the text without the reply code: where the brackets are missing, a leading "227 " would
// itself be the first run of digits and fail the parse.
Result<HostPort> ParsePASV(std::string_view text) {
  size_t open = text.find('(');
  // Searching from the opening bracket on keeps close from landing before it, which would make the
  // length below wrap around.
  size_t close = text.find(')', open == std::string_view::npos ? 0 : open);
  std::string_view inner;
  if (open != std::string_view::npos && close != std::string_view::npos) {
    inner = text.substr(open + 1, close - open - 1);
  } else {
    // Some servers leave out the brackets: the first run of digits and commas.
    size_t start = text.find_first_of("0123456789");
    if (start == std::string_view::npos) return errors::Errorf("invalid PASV reply %q", text);
    size_t end = text.find_first_not_of("0123456789,", start);
    inner = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  }
  std::array<int, 6> n{};
  size_t k = 0;
  while (k < 6) {
    size_t comma = inner.find(',');
    std::string_view part = inner.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Each number must fit a byte, which also bounds the port at 255 * 256 + 255 = 65535.
    if (!ParseNumber(part, n[k]) || n[k] > 255) return errors::Errorf("invalid PASV reply %q", text);
    ++k;
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  // Fewer than six numbers is an error; anything after the sixth is ignored.
  if (k != 6) return errors::Errorf("invalid PASV reply %q", text);
  HostPort hp;
  hp.host = gofmt::Sprintf("%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
  // The high byte comes first: 19 and 137 give 19 * 256 + 137 = 5001.
  hp.port = n[4] * 256 + n[5];
  if (hp.port == 0) return errors::Errorf("invalid PASV reply %q", text);
  return hp;
}

Result<int> ParseEPSV(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.find(')', open == std::string_view::npos ? 0 : open);
  // A distance of 6 leaves five characters inside, the least that can hold four delimiters and one
  // digit; it also makes inner[0] valid.
  if (open == std::string_view::npos || close == std::string_view::npos || close - open < 6) {
    return errors::Errorf("invalid EPSV reply %q", text);
  }
  std::string_view inner = text.substr(open + 1, close - open - 1);
  // The server chooses the delimiter, so the first character sets it and the others must match. In
  // "(|||6446|)" the inner text has 8 characters, and the 4 from index 3 are the port.
  char d = inner[0];
  if (inner.size() < 5 || inner[1] != d || inner[2] != d || inner.back() != d) {
    return errors::Errorf("invalid EPSV reply %q", text);
  }
  int port = 0;
  if (!ParseNumber(inner.substr(3, inner.size() - 4), port) || port < 1 || port > 65535) {
    return errors::Errorf("invalid EPSV reply %q", text);
  }
  return port;
}

std::map<std::string, std::string> ParseFeatures(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Feature lines start with a blank, while the opening and closing texts of the reply usually
    // do not. This works because ReplyParser::Feed keeps middle lines as they came.
    if (l.empty() || l[0] != ' ') continue;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty()) continue;
    size_t sp = l.find(' ');
    std::string name(l.substr(0, sp));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view value = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Names are upper-cased, so look them up that way: " mlst size*;" is stored as MLST with the
    // value "size*;". A feature without parameters maps to an empty string, and a repeated name
    // keeps its last value.
    out[name] = std::string(value);
  }
  return out;
}

}  // namespace zorvex::ftp
