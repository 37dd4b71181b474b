// Listings, the metadata maps and the listing options.
#include <limits>

#include "lib/gofmt/gofmt.h"
#include "lib/http/header.h"
#include "lib/strings/strings.h"
#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {

using jsonw::Json;

// ---------------------------------------------------------------------------------------------
// Headers and metadata

std::string Headers::Get(const std::string& name) const {
  // The name is used as given, without bringing it to canonical form. A header that is absent and
  // one with an empty value both give an empty string, so a caller that must tell them apart needs
  // contains().
  auto it = find(name);
  return it == end() ? std::string() : it->second;
}

// Picks the entries whose key starts with the canonical form of prefix and strips that prefix.
// With the prefix "x-foo-", the key "X-Foo-Mtime" becomes "mtime". The comparison is
// case-sensitive, so the keys in the map have to be in canonical form already to match.
api::Metadata Headers::Metadata(std::string_view prefix) const {
  const std::string p = http::CanonicalHeaderKey(prefix);
  api::Metadata m;
  for (const auto& [k, v] : *this) {
    if (k.size() >= p.size() && k.compare(0, p.size(), p) == 0) {
      m[strings::ToLowerASCII(std::string_view(k).substr(p.size()))] = v;
    }
  }
  return m;
}
api::Metadata Headers::AccountMetadata() const { return Metadata(kAccountMetaPrefix); }
api::Metadata Headers::ContainerMetadata() const { return Metadata(kContainerMetaPrefix); }
api::Metadata Headers::ObjectMetadata() const { return Metadata(kObjectMetaPrefix); }

// Presence alone decides here and in the SLO test; the value is not looked at. objectBase works
// differently and wants a value that is not empty.
bool Headers::IsLargeObjectDLO() const { return contains("X-Object-Manifest"); }
bool Headers::IsLargeObjectSLO() const { return contains("X-Static-Large-Object"); }
bool Headers::IsLargeObject() const { return IsLargeObjectDLO() || IsLargeObjectSLO(); }

// The way back from Headers::Metadata. Prefix and key are joined before the case is fixed, so
// "mtime" under "x-foo-" becomes "X-Foo-Mtime". Keys that differ only in case end up as one
// header.
api::Headers Metadata::Headers(std::string_view prefix) const {
  api::Headers h;
  for (const auto& [k, v] : *this) h[http::CanonicalHeaderKey(std::string(prefix) + k)] = v;
  return h;
}
api::Headers Metadata::AccountHeaders() const { return Headers(kAccountMetaPrefix); }
api::Headers Metadata::ContainerHeaders() const { return Headers(kContainerMetaPrefix); }
api::Headers Metadata::ObjectHeaders() const { return Headers(kObjectMetaPrefix); }

// A missing "mtime" is handed on as empty text, so FloatStringToTime decides what the caller gets
// for an object without one.
Result<Time> Metadata::GetModTime() const {
  auto it = find("mtime");
  return FloatStringToTime(it == end() ? std::string_view() : std::string_view(it->second));
}

void Metadata::SetModTime(const Time& t) { (*this)["mtime"] = TimeToFloatString(t); }

// ---------------------------------------------------------------------------------------------
// Options

namespace {

// Encodes one code point as one to four UTF-8 bytes. The lead byte carries the length mark and the
// top bits, and each following byte carries six bits under 0x80. U+20AC takes the three-byte
// branch and gives E2 82 AC.
std::string Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out = "\xEF\xBF\xBD";  // not a code point: the replacement character
  }
  return out;
}

}  // namespace

// Fields left at their zero value are not sent, so the server's own defaults apply to them. A
// negative Limit is dropped in the same way.
std::pair<Values, api::Headers> ContainersOpts::parse() const {
  Values v;
  if (Limit > 0) v["limit"] = {std::to_string(Limit)};
  if (!Prefix.empty()) v["prefix"] = {Prefix};
  if (!Marker.empty()) v["marker"] = {Marker};
  if (!EndMarker.empty()) v["end_marker"] = {EndMarker};
  return {std::move(v), Headers};
}

std::pair<Values, api::Headers> ObjectsOpts::parse() const {
  Values v;
  if (Limit > 0) v["limit"] = {std::to_string(Limit)};
  if (!Marker.empty()) v["marker"] = {Marker};
  if (!EndMarker.empty()) v["end_marker"] = {EndMarker};
  if (!Prefix.empty()) v["prefix"] = {Prefix};
  if (!Path.empty()) v["path"] = {Path};
  // The delimiter is one code point but may be several bytes, so it is encoded as UTF-8 before it
  // becomes a parameter value.
  if (Delimiter != 0) v["delimiter"] = {Utf8(Delimiter)};
  return {std::move(v), Headers};
}

// ---------------------------------------------------------------------------------------------
// Decoding listing records

namespace internal {

namespace {

// A decoding problem of one field; decoding goes on and the first problem is reported.
void Note(zorvex::Error& err, std::string_view field, const Json& v, std::string_view want) {
  // An error already held in err is kept, so the report names the first bad field even when later
  // ones are bad too.
  if (!err) err = errors::Errorf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), field, want);
}

// A missing key and a JSON null both leave out as it was, which in a fresh record is its default.
// A value of the wrong type leaves it alone too, but is noted in err.
void TextField(const Json& obj, std::string_view key, std::string& out, zorvex::Error& err) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) return Note(err, key, *it, "string");
  out = it->get<std::string>();
}

void IntField(const Json& obj, std::string_view key, int64_t& out, zorvex::Error& err) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return;
  // A number above 9223372036854775807 would not survive the conversion to int64_t. It is
  // therefore noted as an error like a value of the wrong type, and out keeps its old value.
  const bool too_big = it->is_number_unsigned() &&
                       it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!it->is_number_integer() || too_big) return Note(err, key, *it, "int64");
  out = it->get<int64_t>();
}

}  // namespace

// Walks text along the table of elements, cutting off what has matched, then checks the ranges and
// converts to Unix seconds. Neither a fraction nor a zone suffix is accepted: Objects cuts the
// fraction off first, and parseHTTPDate builds its text in exactly this layout.
Result<Time> parseListingTime(std::string_view text) {
  // year-month-day "T" hour:minute:second, digits exactly, in UTC.
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05";
  struct Elem {
    std::string_view layout;
    int digits;  // 0: the literal layout text
  };
  // The six entries with digits fill values[] in order: year, month, day, hour, minute, second. A
  // change in the order here has to be followed where values[] is unpacked.
  static constexpr Elem kElems[] = {{"2006", 4}, {"-", 0}, {"01", 2}, {"-", 0}, {"02", 2}, {"T", 0},
                                    {"15", 2},   {":", 0}, {"04", 2}, {":", 0}, {"05", 2}};
  int values[6] = {};
  int vi = 0;
  std::string_view rest = text;
  for (const Elem& e : kElems) {
    if (e.digits == 0) {
      if (!rest.starts_with(e.layout)) {
        return errors::Errorf("parsing time %q as %q: cannot parse %q as %q", text, kLayout, rest, e.layout);
      }
      rest.remove_prefix(e.layout.size());
      continue;
    }
    int v = 0;
    for (int i = 0; i < e.digits; ++i) {
      // The length test comes first, so text that ends too early fails here instead of being read
      // past its end.
      if (static_cast<size_t>(i) >= rest.size() || rest[i] < '0' || rest[i] > '9') {
        return errors::Errorf("parsing time %q as %q: cannot parse %q as %q", text, kLayout, rest, e.layout);
      }
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(e.digits);
    values[vi++] = v;
  }
  if (!rest.empty()) return errors::Errorf("parsing time %q: extra text: %q", text, rest);
  const int year = values[0], month = values[1], day = values[2];
  const int hour = values[3], minute = values[4], second = values[5];
  // This test has to stay ahead of the kDays lookup, which uses month - 1 as its index.
  if (month < 1 || month > 12) return errors::Errorf("parsing time %q: month out of range", text);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By this rule 2000 and 2024 are leap years and 1900 is not, so only the first two accept
  // February 29.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int mdays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > mdays) return errors::Errorf("parsing time %q: day out of range", text);
  // The fields were read from digits alone and cannot be negative, so the upper bound is enough
  // for hour, minute and second. A leap second written as 60 is refused.
  if (hour > 23) return errors::Errorf("parsing time %q: hour out of range", text);
  if (minute > 59) return errors::Errorf("parsing time %q: minute out of range", text);
  if (second > 59) return errors::Errorf("parsing time %q: second out of range", text);
  // Days from the civil date (proleptic Gregorian).
  const int y = month <= 2 ? year - 1 : year;
  // y is a year that starts in March, which puts the leap day at its end. Subtracting 399 rounds
  // the division down for a negative y: January of year 0 gives y = -1 and era -1, which keeps yoe
  // within 0 to 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  // mp counts months from March = 0 to February = 11, and (153 * mp + 2) / 5 is the number of days
  // before that month. For April mp is 1 and the result is 31, the length of March.
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 in this count.
  // For 2024-02-29, era is 5, yoe 23, doy 365 and doe 8765, so days is 730485 + 8765 - 719468 =
  // 19782.
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return Time::Unix(days * 86400 + hour * 3600 + minute * 60 + second);
}

// A bad field does not stop the decoding: the record is kept with that field at its default, and
// the first problem goes into err beside the items. Only a document that is not an array gives no
// items at all.
Listing<Object> decodeObjects(const Json& doc) {
  Listing<Object> out;
  if (!doc.is_array()) {
    out.err = errors::Errorf("json: cannot unmarshal %s into a list of objects", doc.type_name());
    return out;
  }
  for (const Json& e : doc) {
    Object o;
    if (!e.is_object()) {
      if (!e.is_null()) Note(out.err, "object", e, "Object");
      // An element that is not an object still adds an empty record, so the number of items equals
      // the number of elements. ObjectsWalk compares that number with Limit to find the last page.
      // A null element adds one without an error.
      out.items.push_back(std::move(o));
      continue;
    }
    TextField(e, "name", o.Name, out.err);
    TextField(e, "content_type", o.ContentType, out.err);
    IntField(e, "bytes", o.Bytes, out.err);
    TextField(e, "last_modified", o.ServerLastModified, out.err);
    TextField(e, "hash", o.Hash, out.err);
    TextField(e, "slo_etag", o.SLOHash, out.err);
    TextField(e, "subdir", o.SubDir, out.err);
    out.items.push_back(std::move(o));
  }
  return out;
}

// Follows the same rules as decodeObjects, with one item for each element and the first problem in
// err. Containers gives up the items when err is set, whereas Objects passes both on.
Listing<Container> decodeContainers(const Json& doc) {
  Listing<Container> out;
  if (!doc.is_array()) {
    out.err = errors::Errorf("json: cannot unmarshal %s into a list of containers", doc.type_name());
    return out;
  }
  for (const Json& e : doc) {
    Container c;
    if (e.is_object()) {
      TextField(e, "name", c.Name, out.err);
      IntField(e, "count", c.Count, out.err);
      IntField(e, "bytes", c.Bytes, out.err);
    } else if (!e.is_null()) {
      Note(out.err, "container", e, "Container");
    }
    out.items.push_back(std::move(c));
  }
  return out;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Listings

namespace {

// Builds the GET shared by the listings. An empty container name asks for the account's
// containers, and a given one for its objects. With json set, the server is asked for records,
// otherwise the caller reads plain lines. NoResponse is left alone because the callers read the
// body.
RequestOpts ListingRequest(std::string_view container, std::pair<Values, api::Headers> parsed, bool json) {
  RequestOpts p;
  p.Container = std::string(container);
  p.Operation = "GET";
  if (json) parsed.first["format"] = {"json"};
  p.Parameters = std::move(parsed.first);
  p.Headers = std::move(parsed.second);
  p.ErrorMap = &containerErrors();
  return p;
}

// Null options are allowed and mean no parameters and no extra headers.
template <class Opts>
std::pair<Values, api::Headers> Parse(const Opts* opts) {
  return opts != nullptr ? opts->parse() : std::pair<Values, api::Headers>{};
}

}  // namespace

// An error while the lines are read gives up the names read so far. ObjectNames, by contrast,
// returns the partial list together with the error.
Result<std::vector<std::string>> Connection::ContainerNames(const Context& ctx, const ContainersOpts* opts) {
  CallResult r = storage(ctx, ListingRequest("", Parse(opts), false));
  if (r.err) return r.err;
  Listing<std::string> lines = internal::readLines(r.resp);
  if (lines.err) return lines.err;
  return std::move(lines.items);
}

Result<std::vector<api::Container>> Connection::Containers(const Context& ctx, const ContainersOpts* opts) {
  CallResult r = storage(ctx, ListingRequest("", Parse(opts), true));
  if (r.err) return r.err;
  Json doc;
  ZX_RETURN_IF_ERROR(internal::readJson(r.resp, doc));
  Listing<api::Container> l = internal::decodeContainers(doc);
  if (l.err) return l.err;
  return std::move(l.items);
}

namespace {

// Every page of a container listing, following the marker.
template <class T, class Fetch, class NameOf>
Result<std::vector<T>> AllContainerPages(const ContainersOpts* opts, Fetch fetch, NameOf name_of) {
  ContainersOpts o = opts != nullptr ? *opts : ContainersOpts{};
  // The loop needs a definite page size to recognise a short page, so an unset Limit gets a value
  // here instead of being left to the server. The change is made in a copy, and the caller's
  // options stay as they are.
  if (o.Limit == 0) o.Limit = 10000;
  // The listing starts from the beginning whatever Marker the caller had set. Prefix, EndMarker
  // and the headers still apply to each page.
  o.Marker.clear();
  std::vector<T> all;
  for (;;) {
    Result<std::vector<T>> page = fetch(o);
    if (!page.ok()) return page.error();
    const size_t n = page->size();
    if (n == 0) break;
    // The name has to be copied before the insert below, which moves the items out of the page.
    std::string last = name_of(page->back());
    all.insert(all.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
    // A page shorter than the limit is the last one. With a limit of 10000, 25000 containers take
    // three requests; exactly 20000 take three as well, because the second page is full and only
    // an empty third one shows the end.
    if (static_cast<int64_t>(n) < o.Limit) break;
    o.Marker = std::move(last);
  }
  return all;
}

}  // namespace

Result<std::vector<api::Container>> Connection::ContainersAll(const Context& ctx, const ContainersOpts* opts) {
  return AllContainerPages<api::Container>(
      opts, [&](const ContainersOpts& o) { return Containers(ctx, &o); },
      [](const api::Container& c) { return c.Name; });
}

Result<std::vector<std::string>> Connection::ContainerNamesAll(const Context& ctx, const ContainersOpts* opts) {
  return AllContainerPages<std::string>(
      opts, [&](const ContainersOpts& o) { return ContainerNames(ctx, &o); }, [](const std::string& s) { return s; });
}

// A failure while the lines are read comes back in the listing beside the names already read, so
// callers should look at err before they use the items.
Listing<std::string> Connection::ObjectNames(const Context& ctx, std::string_view container, const ObjectsOpts* opts) {
  CallResult r = storage(ctx, ListingRequest(container, Parse(opts), false));
  if (r.err) return {{}, r.err};
  return internal::readLines(r.resp);
}

Listing<api::Object> Connection::Objects(const Context& ctx, std::string_view container, const ObjectsOpts* opts) {
  CallResult r = storage(ctx, ListingRequest(container, Parse(opts), true));
  if (r.err) return {{}, r.err};
  Json doc;
  if (zorvex::Error err = internal::readJson(r.resp, doc)) return {{}, err};
  Listing<api::Object> l = internal::decodeObjects(doc);
  for (api::Object& o : l.items) {
    if (!o.SubDir.empty()) {
      // A pseudo-directory record carries its path in SubDir. Copying it to Name matters for
      // paging too, since ObjectsWalk takes the Name of the last item as the next marker.
      o.Name = o.SubDir;
      o.PseudoDirectory = true;
      o.ContentType = "application/directory";
    }
    if (!o.ServerLastModified.empty()) {
      // The fraction of a second is dropped.
      std::string_view t = o.ServerLastModified;
      // Without a dot, find gives npos and substr keeps the whole text.
      // "2024-01-02T03:04:05.678900" becomes "2024-01-02T03:04:05", the form parseListingTime
      // accepts.
      t = t.substr(0, t.find('.'));
      Result<Time> lm = internal::parseListingTime(t);
      // One time that cannot be parsed gives up the whole page, while a decoding error found
      // earlier is returned together with the items.
      if (!lm.ok()) return {{}, lm.error()};
      o.LastModified = *lm;
    }
    if (!o.SLOHash.empty()) o.ObjectType = ObjectTypeStatic;
  }
  return l;
}

zorvex::Error Connection::ObjectsWalk(const Context& ctx, std::string_view container, const ObjectsOpts* opts,
                                      const ObjectsWalkFn& fn) {
  (void)ctx;
  (void)container;
  // fn does the fetching and must use the options it is handed, because the walk advances only by
  // changing Marker in this copy. The caller's own Marker is dropped and its other options are
  // kept.
  ObjectsOpts o = opts != nullptr ? *opts : ObjectsOpts{};
  if (o.Limit == 0) o.Limit = 1000;
  o.Marker.clear();
  for (;;) {
    // An error from fn ends the walk at once, and the page that came with it is ignored.
    auto [page, err] = fn(o);
    if (err) return err;
    size_t n = 0;
    std::string last;
    if (auto* names = std::get_if<std::vector<std::string>>(&page)) {
      n = names->size();
      if (n > 0) last = names->back();
    } else if (auto* objects = std::get_if<std::vector<api::Object>>(&page)) {
      n = objects->size();
      if (n > 0) last = objects->back().Name;
    } else {
      return errors::New("Unknown type returned to ObjectsWalk");
    }
    // An empty or short page ends the walk without another request. A full page leads to one more,
    // so 2000 objects at a limit of 1000 take three calls of fn.
    if (n == 0 || static_cast<int64_t>(n) < o.Limit) return zorvex::Error();
    o.Marker = std::move(last);
  }
}

// When a page fails, err is set and the items of the pages before it stay in the result. The
// failing page's own items are not added.
Listing<api::Object> Connection::ObjectsAll(const Context& ctx, std::string_view container, const ObjectsOpts* opts) {
  Listing<api::Object> all;
  all.err = ObjectsWalk(ctx, container, opts, [&](const ObjectsOpts& o) -> std::pair<ObjectsWalkPage, zorvex::Error> {
    Listing<api::Object> page = Objects(ctx, container, &o);
    if (page.err) return {std::move(page.items), page.err};
    // The items are copied, not moved, because ObjectsWalk still needs the page's size and the
    // name of its last item.
    all.items.insert(all.items.end(), page.items.begin(), page.items.end());
    return {std::move(page.items), zorvex::Error()};
  });
  return all;
}

// Works like ObjectsAll but through ObjectNames, so the pages hold strings and the last string is
// the next marker.
Listing<std::string> Connection::ObjectNamesAll(const Context& ctx, std::string_view container,
                                                const ObjectsOpts* opts) {
  Listing<std::string> all;
  all.err = ObjectsWalk(ctx, container, opts, [&](const ObjectsOpts& o) -> std::pair<ObjectsWalkPage, zorvex::Error> {
    Listing<std::string> page = ObjectNames(ctx, container, &o);
    if (page.err) return {std::move(page.items), page.err};
    all.items.insert(all.items.end(), page.items.begin(), page.items.end());
    return {std::move(page.items), zorvex::Error()};
  });
  return all;
}

}  // namespace zorvex::backend::swift::api
