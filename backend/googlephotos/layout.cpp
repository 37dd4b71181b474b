// The virtual tree: the table of path patterns and the listings of the rows that need no album or
// media search of their own.
#include <re2/re2.h>

#include <charconv>

#include "backend/googlephotos/googlephotos_internal.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::backend::googlephotos::internal {
namespace {

// The prefix built by match() is either empty or ends in a slash, so plain concatenation gives the
// full entry path, e.g. "media/" + "all" becomes "media/all".
fs::DirEntries fixedDirs(const Lister& l, const std::string& prefix, std::initializer_list<const char*> names) {
  fs::DirEntries out;
  for (const char* n : names) out.push_back(fs::NewDir(prefix + n, l.dirTime()));
  return out;
}

// Succeeds only if the whole string is one number that fits an int: "", "12x" and an overflowing
// value all give nullopt. A leading minus is accepted, so callers must check the range themselves.
std::optional<int> parseInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Runs from 2000 up to and including the year of dirTime(); an earlier dirTime() gives an empty
// list.
Result<fs::DirEntries> years(const Lister& l, const std::string& prefix) {
  fs::DirEntries out;
  const int64_t now = l.dirTime().Fields().year;
  for (int64_t y = 2000; y <= now; y++) out.push_back(fs::NewDir(prefix + std::to_string(y), l.dirTime()));
  return out;
}

// The captured year is kept as text, so "2024" produces "2024-01" to "2024-12". The zero padding
// matters because the month rows in the table demand two digits.
Result<fs::DirEntries> months(const Lister& l, const std::string& prefix, const Groups& g) {
  fs::DirEntries out;
  for (int m = 1; m <= 12; m++) out.push_back(fs::NewDir(gofmt::Sprintf("%s%s-%02d", prefix, g[1], m), l.dirTime()));
  return out;
}

// Lists a whole year flat, 365 or 366 entries, with no month level in between.
Result<fs::DirEntries> days(const Lister& l, const std::string& prefix, const Groups& g) {
  std::optional<int> year = g[1].size() == 4 ? parseInt(g[1]) : std::nullopt;
  if (!year) return Errorf("bad year %q", g[1]);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 and 2024 get a 29 February, 1900 does
  // not.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  fs::DirEntries out;
  for (int m = 1; m <= 12; m++) {
    const int n = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    for (int d = 1; d <= n; d++) {
      out.push_back(fs::NewDir(gofmt::Sprintf("%s%04d-%02d-%02d", prefix, *year, m, d), l.dirTime()));
    }
  }
  return out;
}

// Serves the year, month and day rows alike; how many groups the row captured decides how narrow
// the date filter is.
Result<fs::DirEntries> dateItems(const Context& ctx, Lister& l, const std::string& prefix, const Groups& g) {
  ZX_ASSIGN_OR_RETURN(api::SearchFilter filter, yearMonthDayFilter(g));
  return l.listDir(ctx, prefix, filter);
}

std::string joinTitle(const std::string& dir, const std::string& leaf) { return dir.empty() ? leaf : dir + "/" + leaf; }

// A path can be an album and also the parent of other albums, so the result holds the child
// directories first and then the album's own media items.
Result<fs::DirEntries> albumsToEntries(const Context& ctx, Lister& l, bool shared, const std::string& prefix,
                                       const std::string& album_path) {
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<Albums> albums, l.listAlbums(ctx, shared));
  auto [dirs, has_dirs] = albums->getDirs(album_path);
  fs::DirEntries out;
  for (const std::string& name : dirs) {
    fs::DirPtr d = fs::NewDir(prefix + name, l.dirTime());
    // A child name with no album behind it is only a step on the way to deeper albums, and gets
    // neither an ID nor an item count.
    if (AlbumPtr a = albums->get(joinTitle(album_path, name))) {
      d->SetID(a->ID);
      std::optional<int64_t> count;
      int64_t v = 0;
      const std::string& s = a->MediaItemsCount;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The count arrives as text. An empty or malformed value is logged and shown as 0 instead of
      // failing the whole listing.
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) count = v;
      if (!count) fs::Debugf(nullptr, "Error reading media count: %v", gofmt::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", s));
      d->SetItems(count.value_or(0));
    }
    out.push_back(d);
  }
  AlbumPtr album = album_path.empty() ? nullptr : albums->get(album_path);
  if (album) {
    api::SearchFilter filter;
    filter.AlbumID = album->ID;
    ZX_ASSIGN_OR_RETURN(fs::DirEntries items, l.listDir(ctx, prefix, filter));
    out.insert(out.end(), items.begin(), items.end());
  }
  // Not found means the path is neither an album nor a parent of one. The top level is exempt, so
  // an account without albums lists as empty.
  if (!has_dirs && !album && !album_path.empty()) return fs::ErrorDirNotFound();
  return out;
}

// RE2 objects can be neither copied nor moved, so each is held by pointer to let the vector grow.
struct Compiled {
  DirPattern p;
  std::unique_ptr<RE2> re;
};

// Captures become g[1], g[2] and so on, with g[0] the full path. Listings depend on these
// positions: the by-month and by-day rows leave the parent \d{4} uncaptured so that g[1] is the
// year taken from the last directory name. File rows have no listing function.
std::vector<Compiled> buildLayout() {
  auto top = [](const Context&, Lister& l, const std::string& prefix, const Groups&) -> Result<fs::DirEntries> {
    return fixedDirs(l, prefix, {"media", "album", "shared-album", "upload"});
  };
  auto uploads = [](const Context& ctx, Lister& l, const std::string& prefix, const Groups& g) {
    return l.listUploads(ctx, g[0], prefix);
  };
  auto media = [](const Context&, Lister& l, const std::string& prefix, const Groups&) -> Result<fs::DirEntries> {
    return fixedDirs(l, prefix, {"all", "by-year", "by-month", "by-day"});
  };
  auto all = [](const Context& ctx, Lister& l, const std::string& prefix, const Groups&) {
    return l.listDir(ctx, prefix, api::SearchFilter{});
  };
  auto yearDirs = [](const Context&, Lister& l, const std::string& prefix, const Groups&) { return years(l, prefix); };
  auto monthDirs = [](const Context&, Lister& l, const std::string& prefix, const Groups& g) {
    return months(l, prefix, g);
  };
  auto dayDirs = [](const Context&, Lister& l, const std::string& prefix, const Groups& g) {
    return days(l, prefix, g);
  };
  // The flag is captured by value, because the returned lambda is stored in the table and outlives
  // this call.
  auto albumTop = [](bool shared) {
    return [shared](const Context& ctx, Lister& l, const std::string& prefix, const Groups&) {
      return albumsToEntries(ctx, l, shared, prefix, "");
    };
  };
  auto albumDir = [](bool shared) {
    return [shared](const Context& ctx, Lister& l, const std::string& prefix, const Groups& g) {
      return albumsToEntries(ctx, l, shared, prefix, g[1]);
    };
  };
  // row, expression, canUpload, canMkdir, isFile, isUpload, listing
  std::vector<DirPattern> rows = {
      {0, R"(^$)", false, false, false, false, top},
      {1, R"(^upload(?:/(.*))?$)", true, true, false, true, uploads},
      {2, R"(^upload/(.*)$)", true, false, true, true, nullptr},
      {3, R"(^media$)", false, false, false, false, media},
      {4, R"(^media/all$)", false, false, false, false, all},
      {5, R"(^media/all/([^/]+)$)", false, false, true, false, nullptr},
      {6, R"(^media/by-year$)", false, false, false, false, yearDirs},
      {7, R"(^media/by-year/(\d{4})$)", false, false, false, false, dateItems},
      {8, R"(^media/by-year/(\d{4})/([^/]+)$)", false, false, true, false, nullptr},
      {9, R"(^media/by-month$)", false, false, false, false, yearDirs},
      {10, R"(^media/by-month/(\d{4})$)", false, false, false, false, monthDirs},
      {11, R"(^media/by-month/\d{4}/(\d{4})-(\d{2})$)", false, false, false, false, dateItems},
      {12, R"(^media/by-month/\d{4}/(\d{4})-(\d{2})/([^/]+)$)", false, false, true, false, nullptr},
      {13, R"(^media/by-day$)", false, false, false, false, yearDirs},
      {14, R"(^media/by-day/(\d{4})$)", false, false, false, false, dayDirs},
      {15, R"(^media/by-day/\d{4}/(\d{4})-(\d{2})-(\d{2})$)", false, false, false, false, dateItems},
      {16, R"(^media/by-day/\d{4}/(\d{4})-(\d{2})-(\d{2})/([^/]+)$)", false, false, true, false, nullptr},
      {17, R"(^album$)", false, false, false, false, albumTop(false)},
      {18, R"(^album/(.+)$)", false, true, false, false, albumDir(false)},
      {19, R"(^album/(.+?)/([^/]+)$)", true, false, true, false, nullptr},
      {20, R"(^shared-album$)", false, false, false, false, albumTop(true)},
      {21, R"(^shared-album/(.+)$)", false, false, false, false, albumDir(true)},
      {22, R"(^shared-album/(.+?)/([^/]+)$)", false, false, true, false, nullptr},
  };
  std::vector<Compiled> out;
  for (DirPattern& p : rows) {
    // The expression must be compiled before the row is moved into the output below.
    auto re = std::make_unique<RE2>(p.re);
    if (!re->ok()) stdlog::Fatalf("google photos: bad layout pattern %q: %s", p.re, re->error());
    out.push_back({std::move(p), std::move(re)});
  }
  return out;
}

// Built once on first use and never changed afterwards. match() hands out pointers into this
// vector, so its elements must stay where they are.
const std::vector<Compiled>& layout() {
  static const std::vector<Compiled> l = buildLayout();
  return l;
}

std::string trimSlashes(std::string s) {
  while (s.starts_with("/")) s.erase(0, 1);
  while (s.ends_with("/")) s.pop_back();
  return s;
}

}  // namespace

// Resolves an item below root to the first row of the requested kind. With root "album", item
// "/foo/" and is_file false, full is "album/foo", prefix is "foo/" and groups are {"album/foo",
// "foo"}. When no row fits, pattern is not assigned and prefix is cleared, but full is still set.
Match match(const std::string& root, const std::string& item_in, bool is_file) {
  const std::string item = trimSlashes(item_in);
  std::string full;
  if (!root.empty() || !item.empty()) {
    full = fspath::Clean(root.empty() ? item : item.empty() ? root : root + "/" + item);
    // The top of the tree must be the empty string, since row 0 matches only that.
    if (full == ".") full.clear();
  }
  Match m;
  m.full = full;
  // The prefix is relative to root, not to the top of the tree; it is empty when full equals root.
  std::string rest = full.size() > root.size() && full.starts_with(root) ? full.substr(root.size()) : std::string();
  m.prefix = trimSlashes(rest);
  if (!m.prefix.empty()) m.prefix += "/";
  for (const Compiled& c : layout()) {
    // Paths such as "album/a/b" fit both a directory row and a file row, so only the caller's flag
    // tells them apart.
    if (c.p.isFile != is_file) continue;
    const int n = c.re->NumberOfCapturingGroups();
    std::vector<std::string> subs(static_cast<size_t>(n));
    std::vector<RE2::Arg> args(static_cast<size_t>(n));
    std::vector<const RE2::Arg*> argp(static_cast<size_t>(n));
    // argp points into args, which points into subs; all three are sized up front so these
    // addresses stay valid.
    for (int i = 0; i < n; i++) {
      args[i] = RE2::Arg(&subs[i]);
      argp[i] = &args[i];
    }
    if (!RE2::FullMatchN(full, *c.re, argp.data(), n)) continue;
    m.groups.push_back(full);
    m.groups.insert(m.groups.end(), subs.begin(), subs.end());
    m.pattern = &c.p;
    return m;
  }
  m.prefix.clear();
  return m;
}

// Expects groups from a directory row: a file row's trailing name would be read as a month or day,
// or be left unread after a full date. "2024-02" captured as two groups gives Year 2024 and Month
// 2, with Day left unset. The day check is 1 to 31 whatever the month.
Result<api::SearchFilter> yearMonthDayFilter(const Groups& g) {
  std::optional<int> year = g.size() > 1 ? parseInt(g[1]) : std::nullopt;
  if (!year || *year < 1000 || *year > 3000) return Errorf("bad year %q", g.size() > 1 ? g[1] : std::string());
  api::Date date{.Year = *year};
  if (g.size() > 2) {
    std::optional<int> month = parseInt(g[2]);
    if (!month || *month < 1 || *month > 12) return Errorf("bad month %q", g[2]);
    date.Month = *month;
  }
  if (g.size() > 3) {
    std::optional<int> day = parseInt(g[3]);
    if (!day || *day < 1 || *day > 31) return Errorf("bad day %q", g[3]);
    date.Day = *day;
  }
  api::SearchFilter f;
  f.Filters = api::Filters{};
  f.Filters->DateFilter = api::DateFilter{.Dates = {date}};
  return f;
}

// Places the ID before the extension, so "cat.jpg" with ID "X" becomes "cat {X}.jpg" and keeps its
// file type.
std::string addFileID(const std::string& name, const std::string& id) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  std::string base = name, ext;
  // A dot before the last slash belongs to a directory: "a.b/cat" has no extension and becomes
  // "a.b/cat {X}".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (base.empty()) return "{" + id + "}" + ext;
  return base + " {" + id + "}" + ext;
}

// Finds the braced form that addFileID() writes, anywhere in the name. Requiring at least 55
// characters keeps ordinary braces such as "{1}" from being taken for an ID.
std::optional<std::string> findFileID(const std::string& leaf) {
  static const RE2 re(R"(\{([A-Za-z0-9_-]{55,})\})");
  std::string id;
  if (!RE2::PartialMatch(leaf, re, &id)) return std::nullopt;
  return id;
}

// The suffix is "=dv" for video types and "=d" for everything else, including an empty MIME type.
std::string downloadURL(const std::string& base_url, const std::string& mime_type) {
  return base_url + "=d" + (mime_type.starts_with("video/") ? "v" : "");
}

}  // namespace zorvex::backend::googlephotos::internal
