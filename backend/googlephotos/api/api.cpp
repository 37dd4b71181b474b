/*
 * Converts the Google Photos request and reply types to and from JSON, and turns the service's
 * error body into an error value. The from_json functions reset their target first and leave it at
 * its defaults when the input is not an object, so a reused variable keeps nothing from an earlier
 * reply. They read through small typed getters that treat a missing key and a value of the wrong
 * type alike, so a malformed field becomes a blank one and not a failure. mergeErrorJSON works the
 * other way: it overwrites only the fields it finds. Nested types go through the same functions,
 * from a list down to its items.
 */
#include "backend/googlephotos/api/api.h"

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::googlephotos::api {
namespace {

// Tests the type before get, which would throw on a mismatch: a number or null under the key gives
// "", the same as no key at all.
std::string str(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Accepts fractions too and cuts them to whole numbers (12.7 gives 12); a number sent as text,
// such as "12", gives 0.
int64_t num(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
bool boolean(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// The pointer leads into j and is valid only while j lives unchanged; null covers both a missing
// key and a value that is not an object.
const jsonw::Json* obj(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}
// The two kinds of element treat bad input differently. Strings drop entries of another type, so
// ["a", 1, "b"] gives two. Structs keep the position: from_json leaves a default element for a
// non-object, so [{...}, 7] gives two items, the second blank.
template <class T>
std::vector<T> list(const jsonw::Json& j, const char* key) {
  std::vector<T> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& x : *it) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (x.is_string()) out.push_back(x.get<std::string>());
    } else {
      T v;
      from_json(x, v);
      out.push_back(std::move(v));
    }
  }
  return out;
}
// Leaves the key out for an empty value, so the receiver sees "not given" and not an empty string;
// str reads both back as "".
void putIf(jsonw::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putList(jsonw::Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// A zero part means "not set" and is left out: year 0, month 12, day 25 becomes {"month": 12,
// "day": 25}, and dateFrom restores the missing year as 0.
jsonw::Json dateJSON(const Date& d) {
  jsonw::Json j = jsonw::Json::object();
  if (d.Year) j["year"] = d.Year;
  if (d.Month) j["month"] = d.Month;
  if (d.Day) j["day"] = d.Day;
  return j;
}
Date dateFrom(const jsonw::Json& j) {
  return {static_cast<int>(num(j, "year")), static_cast<int>(num(j, "month")), static_cast<int>(num(j, "day"))};
}

}  // namespace

// Message first, then code and status in brackets, for example "Not found (404 NOT_FOUND)".
std::string Error::Message() const { return gofmt::Sprintf("%s (%d %s)", d_.Message, d_.Code, d_.Status); }

zorvex::Error NewError(ErrorDetails d) { return zorvex::Error(std::make_shared<Error>(std::move(d))); }

void to_json(jsonw::Json& j, const ErrorDetails& e) {
  j = {{"error", {{"code", e.Code}, {"message", e.Message}, {"status", e.Status}}}};
}

// Does not reset d, so a caller can fill in fallbacks first: with Code preset to 502 and a body
// holding only a message, Code stays 502 and Message is replaced. A body without an "error" object
// changes nothing.
void mergeErrorJSON(const jsonw::Json& j, ErrorDetails& d) {
  if (!j.is_object()) return;
  const jsonw::Json* e = obj(j, "error");
  if (e == nullptr) return;
  if (auto it = e->find("code"); it != e->end() && it->is_number_integer()) d.Code = it->get<int>();
  if (auto it = e->find("message"); it != e->end() && it->is_string()) d.Message = it->get<std::string>();
  if (auto it = e->find("status"); it != e->end() && it->is_string()) d.Status = it->get<std::string>();
}

void to_json(jsonw::Json& j, const MediaItem& m) {
  jsonw::Json meta = {{"width", m.Metadata.Width}, {"height", m.Metadata.Height}, {"photo", jsonw::Json::object()}};
  // A zero time is left out, and from_json turns a missing or unparsable time back into the zero
  // time.
  if (!m.Metadata.CreationTime.IsZero()) meta["creationTime"] = m.Metadata.CreationTime.RFC3339Nano();
  j = {{"id", m.ID},           {"productUrl", m.ProductURL}, {"baseUrl", m.BaseURL},
       {"mimeType", m.MimeType}, {"mediaMetadata", meta},      {"filename", m.Filename}};
}

void from_json(const jsonw::Json& j, MediaItem& m) {
  m = MediaItem{};
  if (!j.is_object()) return;
  m.ID = str(j, "id");
  m.ProductURL = str(j, "productUrl");
  m.BaseURL = str(j, "baseUrl");
  m.MimeType = str(j, "mimeType");
  m.Filename = str(j, "filename");
  if (const jsonw::Json* meta = obj(j, "mediaMetadata")) {
    m.Metadata.CreationTime = Time::ParseRFC3339(str(*meta, "creationTime")).value_or(Time());
    // Width and height are text on both sides; a bare JSON number here would read as "".
    m.Metadata.Width = str(*meta, "width");
    m.Metadata.Height = str(*meta, "height");
  }
}

void to_json(jsonw::Json& j, const MediaItems& m) {
  j = {{"mediaItems", m.Items}, {"nextPageToken", m.NextPageToken}};
}
void from_json(const jsonw::Json& j, MediaItems& m) {
  m = MediaItems{};
  if (!j.is_object()) return;
  m.Items = list<MediaItem>(j, "mediaItems");
  m.NextPageToken = str(j, "nextPageToken");
}

// The title is written even when empty; the other fields appear only when set, and a missing
// isWriteable reads back as false.
void to_json(jsonw::Json& j, const Album& a) {
  j = {{"title", a.Title}};
  putIf(j, "id", a.ID);
  putIf(j, "productUrl", a.ProductURL);
  putIf(j, "mediaItemsCount", a.MediaItemsCount);
  putIf(j, "coverPhotoBaseUrl", a.CoverPhotoBaseURL);
  putIf(j, "coverPhotoMediaItemId", a.CoverPhotoMediaItemID);
  if (a.IsWriteable) j["isWriteable"] = true;
}
void from_json(const jsonw::Json& j, Album& a) {
  a = Album{};
  if (!j.is_object()) return;
  a.ID = str(j, "id");
  a.Title = str(j, "title");
  a.ProductURL = str(j, "productUrl");
  a.MediaItemsCount = str(j, "mediaItemsCount");
  a.CoverPhotoBaseURL = str(j, "coverPhotoBaseUrl");
  a.CoverPhotoMediaItemID = str(j, "coverPhotoMediaItemId");
  a.IsWriteable = boolean(j, "isWriteable");
}

void to_json(jsonw::Json& j, const ListAlbums& l) {
  j = {{"albums", l.Albums}, {"sharedAlbums", l.SharedAlbums}, {"nextPageToken", l.NextPageToken}};
}
void from_json(const jsonw::Json& j, ListAlbums& l) {
  l = ListAlbums{};
  if (!j.is_object()) return;
  l.Albums = list<Album>(j, "albums");
  l.SharedAlbums = list<Album>(j, "sharedAlbums");
  l.NextPageToken = str(j, "nextPageToken");
}

void to_json(jsonw::Json& j, const CreateAlbum& c) { j = {{"album", c.Album_}}; }
void from_json(const jsonw::Json& j, CreateAlbum& c) {
  c = CreateAlbum{};
  if (!j.is_object()) return;
  if (const jsonw::Json* a = obj(j, "album")) from_json(*a, c.Album_);
}

void to_json(jsonw::Json& j, const SearchFilter& s) {
  j = {{"pageSize", s.PageSize}};
  putIf(j, "albumId", s.AlbumID);
  putIf(j, "pageToken", s.PageToken);
  // Without Filters the "filters" key is absent, while a Filters with nothing set still writes an
  // empty object. from_json keeps the same distinction.
  if (!s.Filters) return;
  const Filters& f = *s.Filters;
  jsonw::Json fj = jsonw::Json::object();
  if (f.DateFilter) {
    jsonw::Json d = jsonw::Json::object();
    if (!f.DateFilter->Dates.empty()) {
      d["dates"] = jsonw::Json::array();
      for (const Date& x : f.DateFilter->Dates) d["dates"].push_back(dateJSON(x));
    }
    if (!f.DateFilter->Ranges.empty()) {
      d["ranges"] = jsonw::Json::array();
      for (const DateRange& r : f.DateFilter->Ranges) {
        jsonw::Json rj = jsonw::Json::object();
        // An open end of a range is left out, not sent as an empty date, and stays unset when read
        // back.
        if (r.StartDate) rj["startDate"] = dateJSON(*r.StartDate);
        if (r.EndDate) rj["endDate"] = dateJSON(*r.EndDate);
        d["ranges"].push_back(rj);
      }
    }
    fj["dateFilter"] = d;
  }
  if (f.ContentFilter) {
    jsonw::Json c = jsonw::Json::object();
    putList(c, "includedContentCategories", f.ContentFilter->IncludedContentCategories);
    putList(c, "excludedContentCategories", f.ContentFilter->ExcludedContentCategories);
    fj["contentFilter"] = c;
  }
  if (f.MediaTypeFilter) {
    jsonw::Json m = jsonw::Json::object();
    putList(m, "mediaTypes", f.MediaTypeFilter->MediaTypes);
    fj["mediaTypeFilter"] = m;
  }
  if (f.FeatureFilter) {
    jsonw::Json m = jsonw::Json::object();
    putList(m, "includedFeatures", f.FeatureFilter->IncludedFeatures);
    fj["featureFilter"] = m;
  }
  // Tests whether a value is present, not whether it is true: an explicit false is sent, an unset
  // one is not.
  if (f.IncludeArchivedMedia) fj["includeArchivedMedia"] = *f.IncludeArchivedMedia;
  if (f.ExcludeNonAppCreatedData) fj["excludeNonAppCreatedData"] = *f.ExcludeNonAppCreatedData;
  j["filters"] = fj;
}

void from_json(const jsonw::Json& j, SearchFilter& s) {
  s = SearchFilter{};
  if (!j.is_object()) return;
  s.AlbumID = str(j, "albumId");
  s.PageSize = static_cast<int>(num(j, "pageSize"));
  s.PageToken = str(j, "pageToken");
  const jsonw::Json* fj = obj(j, "filters");
  if (fj == nullptr) return;
  Filters f;
  if (const jsonw::Json* d = obj(*fj, "dateFilter")) {
    DateFilter df;
    if (auto it = d->find("dates"); it != d->end() && it->is_array()) {
      for (const auto& x : *it) df.Dates.push_back(dateFrom(x));
    }
    if (auto it = d->find("ranges"); it != d->end() && it->is_array()) {
      for (const auto& x : *it) {
        DateRange r;
        if (const jsonw::Json* a = obj(x, "startDate")) r.StartDate = dateFrom(*a);
        if (const jsonw::Json* b = obj(x, "endDate")) r.EndDate = dateFrom(*b);
        df.Ranges.push_back(r);
      }
    }
    f.DateFilter = df;
  }
  if (const jsonw::Json* c = obj(*fj, "contentFilter")) {
    // Filled by position: the included categories must come before the excluded ones, as in the
    // struct.
    f.ContentFilter = ContentFilter{list<std::string>(*c, "includedContentCategories"),
                                    list<std::string>(*c, "excludedContentCategories")};
  }
  if (const jsonw::Json* m = obj(*fj, "mediaTypeFilter")) f.MediaTypeFilter = MediaTypeFilter{list<std::string>(*m, "mediaTypes")};
  if (const jsonw::Json* m = obj(*fj, "featureFilter")) f.FeatureFilter = FeatureFilter{list<std::string>(*m, "includedFeatures")};
  if (auto it = fj->find("includeArchivedMedia"); it != fj->end() && it->is_boolean()) f.IncludeArchivedMedia = it->get<bool>();
  if (auto it = fj->find("excludeNonAppCreatedData"); it != fj->end() && it->is_boolean()) {
    f.ExcludeNonAppCreatedData = it->get<bool>();
  }
  s.Filters = f;
}

void to_json(jsonw::Json& j, const BatchCreateRequest& b) {
  // Starts as an array so that an empty request gives [] and not null.
  jsonw::Json items = jsonw::Json::array();
  for (const NewMediaItem& n : b.NewMediaItems) {
    items.push_back({{"description", n.Description}, {"simpleMediaItem", {{"uploadToken", n.UploadToken}}}});
  }
  j = {{"newMediaItems", items}};
  putIf(j, "albumId", b.AlbumID);
}
void from_json(const jsonw::Json& j, BatchCreateRequest& b) {
  b = BatchCreateRequest{};
  if (!j.is_object()) return;
  b.AlbumID = str(j, "albumId");
  if (auto it = j.find("newMediaItems"); it != j.end() && it->is_array()) {
    for (const auto& x : *it) {
      NewMediaItem n;
      n.Description = str(x, "description");
      if (const jsonw::Json* s = obj(x, "simpleMediaItem")) n.UploadToken = str(*s, "uploadToken");
      b.NewMediaItems.push_back(n);
    }
  }
}

void to_json(jsonw::Json& j, const BatchCreateResponse& b) {
  jsonw::Json items = jsonw::Json::array();
  for (const NewMediaItemResult& r : b.Results) {
    items.push_back({{"uploadToken", r.UploadToken},
                     {"status", {{"message", r.StatusMessage}, {"code", r.StatusCode}}},
                     {"mediaItem", r.Item}});
  }
  j = {{"newMediaItemResults", items}};
}
void from_json(const jsonw::Json& j, BatchCreateResponse& b) {
  b = BatchCreateResponse{};
  if (!j.is_object()) return;
  if (auto it = j.find("newMediaItemResults"); it != j.end() && it->is_array()) {
    // Adds one result for each entry, even one lacking status or mediaItem, so results keep the
    // order and count of the reply and can be matched by position or uploadToken.
    for (const auto& x : *it) {
      NewMediaItemResult r;
      r.UploadToken = str(x, "uploadToken");
      if (const jsonw::Json* s = obj(x, "status")) {
        r.StatusMessage = str(*s, "message");
        r.StatusCode = static_cast<int>(num(*s, "code"));
      }
      if (const jsonw::Json* m = obj(x, "mediaItem")) from_json(*m, r.Item);
      b.Results.push_back(r);
    }
  }
}

void to_json(jsonw::Json& j, const BatchRemoveItems& b) { j = {{"mediaItemIds", b.MediaItemIDs}}; }
// IDs that are not strings are skipped, so the list can be shorter than the array received.
void from_json(const jsonw::Json& j, BatchRemoveItems& b) {
  b = BatchRemoveItems{};
  if (j.is_object()) b.MediaItemIDs = list<std::string>(j, "mediaItemIds");
}

}  // namespace zorvex::backend::googlephotos::api
