/*
 * Answers the Photos Library calls from memory, so that a client can list, search, upload, create
 * and download over real HTTP. The handlers installed by addRoutes check the token where one is
 * needed, then the query or JSON body, and take mu_ just before they touch the stored items,
 * albums and upload tokens. An upload becomes an item in two steps: the uploads route stores the
 * bytes under a token, and batchCreate trades that token for a library item. The public methods
 * let a test seed and inspect the same state under the same lock.
 */
#include "backend/googlephotos/standin/standin.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "lib/gofmt/gofmt.h"

namespace zorvex::photosstandin {
namespace {

// Turns a page token into the index of the page's first entry: an empty token gives 0 and "p40"
// gives 40. Nothing is returned for a lone "p" or another first letter, which the callers answer
// with a 400.
std::optional<int> pageOffset(const std::string& token) {
  if (token.empty()) return 0;
  if (token.size() < 2 || token[0] != 'p') return std::nullopt;
  try {
    return std::stoi(token.substr(1));
  } catch (...) {
    // stoi throws both for text that is not a number and for one too large for an int; either
    // makes the token invalid.
    return std::nullopt;
  }
}

// The value of a field of a multipart form body.
std::string formField(const std::string& body, const std::string& name) {
  // The closing quote is part of the key, so a search for token does not stop at token_type_hint.
  const std::string key = "name=\"" + name + "\"";
  size_t i = body.find(key);
  if (i == std::string::npos) return "";
  // A blank line ends the headers of a part, and the value starts right after its four characters.
  i = body.find("\r\n\r\n", i);
  if (i == std::string::npos) return "";
  i += 4;
  // The value ends before the line break that leads into the next boundary. Without a boundary the
  // rest of the body is taken.
  size_t j = body.find("\r\n--", i);
  return body.substr(i, j == std::string::npos ? std::string::npos : j - i);
}

// ---- request bodies, read in the service's own keys ----

// The keys a record takes; a key with a record of its own names it.
struct Shape {
  // An empty {} in a shape table is kAny, so the value under that key passes whatever it holds.
  // shareInfo and albumPosition use this.
  enum Kind { kText, kNumber, kBool, kRecord, kTextList, kRecordList, kAny } kind = kAny;
  std::map<std::string, Shape> keys;  // kRecord, kRecordList
};

Shape text() { return {Shape::kText, {}}; }
Shape number() { return {Shape::kNumber, {}}; }
Shape boolean() { return {Shape::kBool, {}}; }
Shape texts() { return {Shape::kTextList, {}}; }
Shape record(std::map<std::string, Shape> keys) { return {Shape::kRecord, std::move(keys)}; }
Shape records(std::map<std::string, Shape> keys) { return {Shape::kRecordList, std::move(keys)}; }

// The first key of v (at path) that shape does not take, or a value of the wrong kind: the
// service's complaint; nothing when v fits.
std::optional<std::string> misfit(const jsonw::Json& v, const Shape& shape, const std::string& path) {
  // Captures path by reference and is called just on failure, so a fitting value costs no message.
  auto wrong = [&] { return "Invalid value at '" + path + "'"; };
  switch (shape.kind) {
    case Shape::kAny: return std::nullopt;
    case Shape::kText: return v.is_string() ? std::nullopt : std::optional(wrong());
    // Only integers fit: 25 passes, while 25.5 and the text "25" are refused.
    case Shape::kNumber: return v.is_number_integer() ? std::nullopt : std::optional(wrong());
    case Shape::kBool: return v.is_boolean() ? std::nullopt : std::optional(wrong());
    case Shape::kTextList:
      if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const jsonw::Json& x) { return x.is_string(); })) {
        return wrong();
      }
      return std::nullopt;
    case Shape::kRecordList:
      if (!v.is_array()) return wrong();
      for (size_t i = 0; i < v.size(); i++) {
        // Each element is checked as a record of the list's keys, with its index in the path, as
        // in "filters.dateFilter.dates[0]". The first misfit ends the check.
        if (auto m = misfit(v[i], record(shape.keys), path + "[" + std::to_string(i) + "]")) return m;
      }
      return std::nullopt;
    case Shape::kRecord:
      if (!v.is_object()) return wrong();
      // The loop runs over the keys present in v, so a missing key is no misfit. Handlers have to
      // supply defaults or refuse the request themselves.
      for (const auto& [k, x] : v.items()) {
        auto it = shape.keys.find(k);
        // At the top level path is empty and the key stands alone, which keeps a leading dot out
        // of the message.
        const std::string at = path.empty() ? k : path + "." + k;
        // An unknown key is reported at the path of the record that holds it, whereas a wrong
        // value is reported at its own path. A stray "foo" inside filters gives: Unknown name
        // "foo" at 'filters'.
        if (it == shape.keys.end()) return "Unknown name \"" + k + "\" at '" + path + "': Cannot find field.";
        if (auto m = misfit(x, it->second, at)) return m;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Built on first use and shared by later requests, like the other shape tables. mediaItemsCount is
// text because albumJSON writes the count as a decimal text.
const Shape& albumShape() {
  static const Shape s = record({{"id", text()}, {"title", text()}, {"productUrl", text()}, {"isWriteable", boolean()},
                                 {"mediaItemsCount", text()}, {"coverPhotoBaseUrl", text()},
                                 {"coverPhotoMediaItemId", text()}, {"shareInfo", {}}});
  return s;
}

// The date record serves twice: its keys describe the elements of dates, and the record itself
// describes startDate and endDate.
const Shape& searchShape() {
  static const Shape date = record({{"year", number()}, {"month", number()}, {"day", number()}});
  static const Shape s = record(
      {{"albumId", text()},
       {"pageSize", number()},
       {"pageToken", text()},
       {"orderBy", text()},
       {"filters", record({{"dateFilter", record({{"dates", records(date.keys)},
                                                   {"ranges", records({{"startDate", date}, {"endDate", date}})}})},
                           {"contentFilter", record({{"includedContentCategories", texts()},
                                                     {"excludedContentCategories", texts()}})},
                           {"mediaTypeFilter", record({{"mediaTypes", texts()}})},
                           {"featureFilter", record({{"includedFeatures", texts()}})},
                           {"includeArchivedMedia", boolean()},
                           {"excludeNonAppCreatedData", boolean()}})}});
  return s;
}

// Describes the second step of an upload, where each new item names the token that the uploads
// route handed out.
const Shape& batchCreateShape() {
  static const Shape s = record(
      {{"albumId", text()},
       {"newMediaItems",
        records({{"description", text()}, {"simpleMediaItem", record({{"uploadToken", text()}, {"fileName", text()}})}})},
       {"albumPosition", {}}});
  return s;
}

// The album is named in the URL and not in the body, so mediaItemIds is the one key taken.
const Shape& batchRemoveShape() {
  static const Shape s = record({{"mediaItemIds", texts()}});
  return s;
}

// The request's JSON body when it fits shape; otherwise the service's 400 is answered and nothing
// is returned.
std::optional<jsonw::Json> readBody(standin::Call& c, const Shape& shape) {
  jsonw::Json body = c.BodyJSON();
  // A body that is not an object has no key to blame, so it gets an empty detail and the 400
  // carries just the general sentence. The empty starting path stands for the top level.
  std::optional<std::string> bad = body.is_object() ? misfit(body, shape, "") : std::optional<std::string>("");
  if (!bad) return body;
  c.reply.JSON(400, {{"error",
                      {{"code", 400},
                       {"message", "Invalid JSON payload received. " + *bad},
                       {"status", "INVALID_ARGUMENT"}}}});
  return std::nullopt;
}

}  // namespace

// The order matters: the OAuth server is built on the running kit, and addRoutes uses kit_ while
// its handlers use oauth_. If the kit fails to start, its error is returned and the half-built
// object is freed.
Result<std::unique_ptr<FakePhotos>> FakePhotos::Start(int64_t max_body_bytes, bool keep_uploads) {
  std::unique_ptr<FakePhotos> f(new FakePhotos());
  f->keep_uploads_ = keep_uploads;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = max_body_bytes}));
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, standin::OAuthServer::Options{});
  f->addRoutes();
  return f;
}

// Handlers hold this and use mu_ and the maps. Members are destroyed in reverse order of
// declaration, which would leave kit_ until after those, so it is dropped first.
FakePhotos::~FakePhotos() { kit_.reset(); }

std::string FakePhotos::TokenJSON() { return oauth_->TokenJSON(); }

// The caller must hold mu_, as next_ is shared with album ids and upload tokens. One counter for
// the three keeps generated numbers from repeating.
std::string FakePhotos::newItemID() {
  // The service's ids are long; the backend finds an id in braces only from 55 characters on.
  std::string n = std::to_string(next_++);
  // Six fixed characters plus 54 make 60. For n = "7" there are 53 fillers and one digit; a 64-bit
  // counter has at most 20 digits, so the subtraction cannot wrap.
  return "AF1Qip" + std::string(54 - n.size(), 'x') + n;
}

std::string FakePhotos::AddItem(const std::string& filename, const std::string& content, const std::string& creation,
                                const std::string& mime_type) {
  std::lock_guard<std::mutex> l(mu_);
  Item it;
  it.m.ID = newItemID();
  it.m.Filename = filename;
  it.m.MimeType = mime_type;
  // A creation text that does not parse gives the Unix epoch instead of an error.
  it.m.CreationTime = Time::ParseRFC3339(creation).value_or(Time::Unix(0));
  it.content = std::make_shared<const std::string>(content);
  order_.push_back(it.m.ID);
  // The id is copied before it is moved into the map, since it is needed both as the key and as
  // the result.
  std::string id = it.m.ID;
  items_[id] = std::move(it);
  return id;
}

std::string FakePhotos::AddAlbum(const std::string& title, bool shared, bool writable, std::string id) {
  std::lock_guard<std::mutex> l(mu_);
  AlbumRec a;
  // The counter advances only when no id is given. A given id is used as it stands, without a
  // check against existing albums.
  a.a.ID = id.empty() ? "album" + std::to_string(next_++) : std::move(id);
  a.a.Title = title;
  a.a.IsWriteable = writable;
  a.shared = shared;
  albums_.push_back(a);
  return a.a.ID;
}

// Stores the id alone, at the end of the album. An unknown album id changes nothing and is not
// reported.
void FakePhotos::AddToAlbum(const std::string& album_id, const std::string& item_id) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& a : albums_) {
    if (a.a.ID == album_id) a.items.push_back(item_id);
  }
}

jsonw::Json FakePhotos::itemJSON(const MediaItem& m) const {
  jsonw::Json meta = {{"creationTime", m.CreationTime.RFC3339Nano()}, {"width", m.Width}, {"height", m.Height}};
  // A type that does not start with "video/" is described as a photo. The download handler makes
  // the same split, so both have to agree on which option fits an item.
  if (m.MimeType.starts_with("video/")) {
    meta["video"] = {{"status", "READY"}};
  } else {
    meta["photo"] = jsonw::Json::object();
  }
  return {{"id", m.ID},
          {"productUrl", kit_->URL() + "/photo/" + m.ID},
          {"baseUrl", kit_->URL() + "/media/" + m.ID},
          {"mimeType", m.MimeType},
          {"mediaMetadata", meta},
          {"filename", m.Filename}};
}

jsonw::Json FakePhotos::albumJSON(const AlbumRec& a) const {
  jsonw::Json j = {{"id", a.a.ID}, {"title", a.a.Title}, {"productUrl", kit_->URL() + "/album/" + a.a.ID}};
  if (!a.items.empty()) j["mediaItemsCount"] = std::to_string(a.items.size());
  if (a.a.IsWriteable) j["isWriteable"] = true;
  return j;
}

std::vector<MediaItem> FakePhotos::Items() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<MediaItem> out;
  // order_ supplies the library order, which the map cannot: its keys sort as text, so item 10
  // would come before item 9 because '1' sorts before the filler 'x'.
  for (const auto& id : order_) out.push_back(items_[id].m);
  return out;
}

std::vector<std::string> FakePhotos::AlbumItems(const std::string& album_id) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& a : albums_) {
    if (a.a.ID == album_id) return a.items;
  }
  return {};
}

std::vector<Album> FakePhotos::Albums() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Album> out;
  for (const auto& a : albums_) out.push_back(a.a);
  return out;
}

// An empty result can mean an unknown id, an item without bytes, or an upload whose bytes were not
// kept.
std::string FakePhotos::Content(const std::string& item_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(item_id);
  return it == items_.end() ? std::string() : *it->second.content;
}

std::vector<std::string> FakePhotos::UploadNames() {
  std::lock_guard<std::mutex> l(mu_);
  return upload_names_;
}

void FakePhotos::SetRepeatBoundary(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  repeat_boundary_ = on;
}

void FakePhotos::SetDiscovery(jsonw::Json doc) {
  std::lock_guard<std::mutex> l(mu_);
  discovery_ = std::move(doc);
}

std::vector<std::string> FakePhotos::Revoked() {
  std::lock_guard<std::mutex> l(mu_);
  return revoked_;
}

// Returns nothing, which lets a handler write the error and leave in one statement.
void FakePhotos::fail(standin::Call& c, int code, const std::string& message, const std::string& status) {
  c.reply.JSON(code, {{"error", {{"code", code}, {"message", message}, {"status", status}}}});
}

// Hands the service's 401 record to the OAuth server's check. On false the handlers return at once
// and write no answer of their own, so the answer is left to that check.
bool FakePhotos::authorized(standin::Call& c) {
  const jsonw::Json error = {{"error",
                              {{"code", 401},
                               {"message", "Request had invalid authentication credentials."},
                               {"status", "UNAUTHENTICATED"}}}};
  const std::string body = jsonw::Marshal(error).value();
  return oauth_->Authorize(c, body);
}

// Must run once the kit and the OAuth server exist. Handlers call itemJSON, albumJSON and
// newItemID with mu_ already held; those helpers must not lock it themselves, because std::mutex
// is not recursive.
void FakePhotos::addRoutes() {
  standin::Standin& s = *kit_;

  s.AddRoute("discovery", "GET", "/.well-known/openid-configuration").Handle([this](standin::Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    // A document set by SetDiscovery replaces the default one whole; nothing is merged.
    if (discovery_) {
      c.reply.JSON(200, *discovery_);
      return;
    }
    c.reply.JSON(200, {{"issuer", kit_->URL()},
                       {"authorization_endpoint", kit_->URL() + "/oauth/authorize"},
                       {"token_endpoint", kit_->URL() + "/oauth/token"},
                       {"userinfo_endpoint", kit_->URL() + "/userinfo"},
                       {"revocation_endpoint", kit_->URL() + "/revoke"}});
  });

  s.AddRoute("userinfo", "GET", "/userinfo").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    c.reply.JSON(200, {{"sub", "1234567890"}, {"name", "Standin User"}, {"given_name", "Standin"},
                       {"picture", kit_->URL() + "/picture"}, {"locale", "en"}});
  });

  s.AddRoute("revoke", "POST", "/revoke").Handle([this](standin::Call& c) {
    // The token to revoke arrives as a multipart form field, and this route does not ask for an
    // authorised request.
    const std::string token = formField(c.body, "token");
    if (token.empty() || formField(c.body, "token_type_hint") != "access_token") {
      c.reply.JSON(400, {{"error", "invalid_request"}, {"error_description", "Bad Request"}});
      return;
    }
    // The OAuth server is told before mu_ is taken, so its work is not done under this lock. Only
    // well-formed requests get as far as the revoked_ list.
    oauth_->Revoke(token);
    std::lock_guard<std::mutex> l(mu_);
    revoked_.push_back(token);
    c.reply.JSON(200, jsonw::Json::object());
  });

  // Makes the handler for own or shared albums. The flag is captured by value because the handler
  // outlives this call.
  auto listAlbums = [this](bool shared) {
    return [this, shared](standin::Call& c) {
      if (!authorized(c)) return;
      int size = 20;
      // atoi gives 0 for text that is not a number, and the range check below then refuses it.
      if (!c.Query("pageSize").empty()) size = std::atoi(c.Query("pageSize").c_str());
      if (size < 1 || size > 50) return fail(c, 400, "Invalid page size", "INVALID_ARGUMENT");
      std::optional<int> off = pageOffset(c.Query("pageToken"));
      if (!off) return fail(c, 400, "Invalid page token", "INVALID_ARGUMENT");
      std::lock_guard<std::mutex> l(mu_);
      // Albums are filtered before paging, so a token counts within one kind. The pointers into
      // albums_ hold because mu_ stays locked until the reply is built.
      std::vector<const AlbumRec*> kind;
      for (const auto& a : albums_) {
        if (a.shared == shared) kind.push_back(&a);
      }
      int from = *off;
      // Stepping back one repeats the last entry of the previous page. The end of the page does
      // not move: offset 20 with size 20 sends indexes 19 to 39, which is 21 entries.
      if (repeat_boundary_ && from > 0) from--;
      jsonw::Json out = jsonw::Json::array();
      for (int i = from; i < static_cast<int>(kind.size()) && i < *off + size; i++) out.push_back(albumJSON(*kind[i]));
      jsonw::Json page = jsonw::Json::object();
      if (!out.empty()) page[shared ? "sharedAlbums" : "albums"] = out;  // an empty list is left out
      // With 45 albums and size 20 the tokens are p20 and p40. The third page holds five, and as
      // 40 + 20 is past the end it carries no token.
      if (*off + size < static_cast<int>(kind.size())) page["nextPageToken"] = "p" + std::to_string(*off + size);
      c.reply.JSON(200, page);
    };
  };
  s.AddRoute("albums.list", "GET", "/v1/albums").Handle(listAlbums(false));
  s.AddRoute("sharedAlbums.list", "GET", "/v1/sharedAlbums").Handle(listAlbums(true));

  s.AddRoute("albums.create", "POST", "/v1/albums").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::optional<jsonw::Json> body = readBody(c, record({{"album", albumShape()}}));
    if (!body) return;
    const jsonw::Json album = body->value("album", jsonw::Json::object());
    // A missing album reads as an empty object and fails here for want of a title. An id in the
    // request is refused because ids are assigned below.
    if (album.value("title", "").empty() || !album.value("id", "").empty()) {
      return fail(c, 400, "Invalid album", "INVALID_ARGUMENT");
    }
    std::lock_guard<std::mutex> l(mu_);
    AlbumRec a;
    a.a.ID = "album" + std::to_string(next_++);
    a.a.Title = album.value("title", "");
    a.a.IsWriteable = true;
    albums_.push_back(a);
    c.reply.JSON(200, albumJSON(a));
  });

  s.AddRoute("mediaItems.search", "POST", "/v1/mediaItems:search").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::optional<jsonw::Json> body = readBody(c, searchShape());
    if (!body) return;
    const int64_t page_size = body->value("pageSize", int64_t{0});
    const std::string album_id = body->value("albumId", "");
    // A missing or zero size means 25. Clamping comes before the cast to int so that 4294967346
    // does not wrap round to 50; the bounds -1 and 1000 still lie outside 1 to 100 and are
    // refused.
    int size = page_size == 0 ? 25 : static_cast<int>(std::clamp<int64_t>(page_size, -1, 1000));
    if (size < 1 || size > 100) return fail(c, 400, "Invalid page size", "INVALID_ARGUMENT");
    // The presence of the key counts, so even an empty filters record is refused beside an album
    // id.
    if (!album_id.empty() && body->contains("filters")) {
      return fail(c, 400, "Album id and filters cannot be set together", "INVALID_ARGUMENT");
    }
    // The dates of the date filter: year, month, day (0: any).
    std::vector<std::array<int64_t, 3>> dates;
    // Without filters, or with no dates in them, the list stays empty and the whole library is
    // selected below.
    if (auto fl = body->find("filters"); fl != body->end()) {
      if (auto df = fl->find("dateFilter"); df != fl->end()) {
        for (const auto& d : df->value("dates", jsonw::Json::array())) {
          dates.push_back({d.value("year", int64_t{0}), d.value("month", int64_t{0}), d.value("day", int64_t{0})});
        }
      }
    }
    std::optional<int> off = pageOffset(body->value("pageToken", ""));
    if (!off) return fail(c, 400, "Invalid page token", "INVALID_ARGUMENT");
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> ids;
    if (!album_id.empty()) {
      auto a = std::find_if(albums_.begin(), albums_.end(), [&](const AlbumRec& r) { return r.a.ID == album_id; });
      if (a == albums_.end()) return fail(c, 400, "Invalid album ID", "INVALID_ARGUMENT");
      // An album's items come in the order they were added to it, which may differ from library
      // order.
      ids = a->items;
    } else {
      for (const auto& id : order_) {
        bool ok = true;
        if (!dates.empty()) {
          ok = false;
          const Time::Civil t = items_[id].m.CreationTime.UTC().Fields();
          for (const auto& [year, month, day] : dates) {
            // One matching date is enough. An item made at 2019-05-04T03:02:01Z is found by
            // 2019/5/0 and by 2019/0/4, but not by 2019/6/0; the year has to be equal.
            if (year == t.year && (month == 0 || month == t.month) && (day == 0 || day == t.day)) ok = true;
          }
        }
        if (ok) ids.push_back(id);
      }
    }
    int from = *off;
    // Pages are cut as for albums, with the repeated entry put in front and the end left where it
    // was.
    if (repeat_boundary_ && from > 0) from--;
    jsonw::Json found = jsonw::Json::array();
    for (int i = from; i < static_cast<int>(ids.size()) && i < *off + size; i++) found.push_back(itemJSON(items_[ids[i]].m));
    jsonw::Json j = jsonw::Json::object();
    if (!found.empty()) j["mediaItems"] = found;  // the service leaves an empty list out
    if (*off + size < static_cast<int>(ids.size())) j["nextPageToken"] = "p" + std::to_string(*off + size);
    c.reply.JSON(200, j);
  });

  s.AddRoute("mediaItems.get", "GET", "/v1/mediaItems/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(c.Var("id"));
    if (it == items_.end()) return fail(c, 404, "Requested entity was not found.", "NOT_FOUND");
    c.reply.JSON(200, itemJSON(it->second.m));
  });

  s.AddRoute("uploads", "POST", "/v1/uploads").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    const std::string name = c.Header("X-Goog-Upload-File-Name");
    if (c.Header("X-Goog-Upload-Protocol") != "raw" || name.empty()) {
      return fail(c, 400, "Missing X-Goog-Upload- headers", "INVALID_ARGUMENT");
    }
    std::lock_guard<std::mutex> l(mu_);
    std::string token = "CAIS" + std::to_string(next_++) + "uploadtoken";
    // Without keep_uploads an empty text is stored in place of the body, so the token still works
    // in batchCreate.
    uploads_[token] = {name, std::make_shared<const std::string>(keep_uploads_ ? c.body : std::string())};
    upload_names_.push_back(name);
    // The newline is not part of the key in uploads_, so a client has to strip it before sending
    // the token back.
    c.reply.Text(200, token + "\n", "text/plain");
  });

  s.AddRoute("mediaItems.batchCreate", "POST", "/v1/mediaItems:batchCreate").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::optional<jsonw::Json> body = readBody(c, batchCreateShape());
    if (!body) return;
    const jsonw::Json news = body->value("newMediaItems", jsonw::Json::array());
    const std::string album_id = body->value("albumId", "");
    if (news.empty()) return fail(c, 400, "Request must contain new media items", "INVALID_ARGUMENT");
    std::lock_guard<std::mutex> l(mu_);
    // The album is found and checked before a token is used up, so a refused request leaves its
    // tokens good for another try. The pointer stays valid because the loop below does not change
    // albums_.
    AlbumRec* album = nullptr;
    if (!album_id.empty()) {
      for (auto& a : albums_) {
        if (a.a.ID == album_id) album = &a;
      }
      if (album == nullptr) return fail(c, 400, "Invalid album ID", "INVALID_ARGUMENT");
      if (album->shared || !album->a.IsWriteable) {
        return fail(c, 400, "No permission to add media items to this album.", "INVALID_ARGUMENT");
      }
    }
    jsonw::Json results = jsonw::Json::array();
    for (const jsonw::Json& n : news) {
      const std::string token = n.value("simpleMediaItem", jsonw::Json::object()).value("uploadToken", "");
      jsonw::Json r = {{"uploadToken", token}};
      auto up = uploads_.find(token);
      // A bad token fails its own entry only; the others go on and the answer is still 200, so a
      // client must read each status.
      if (up == uploads_.end()) {
        r["status"] = {{"code", 3}, {"message", "Failed: There was an error while trying to create this media item."}};
        results.push_back(r);
        continue;
      }
      Item it;
      it.m.ID = newItemID();
      it.m.Filename = up->second.first;
      const std::string& fn = it.m.Filename;
      // The type follows from the end of the file name, with case counting: "a.mov" becomes
      // video/mp4 and "a.MOV" image/jpeg.
      it.m.MimeType = fn.ends_with(".mp4") || fn.ends_with(".mov") ? "video/mp4" : "image/jpeg";
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      // Keeps milliseconds: 1234567 ms becomes 1234 seconds and 567000000 nanoseconds.
      it.m.CreationTime = Time::Unix(ms.count() / 1000, (ms.count() % 1000) * 1000000).UTC();
      it.content = up->second.second;
      // The name and bytes have been taken by now, and up is invalid afterwards. Erasing here
      // makes a token that is listed twice in one request fail the second time.
      uploads_.erase(up);
      order_.push_back(it.m.ID);
      if (album) album->items.push_back(it.m.ID);
      r["status"] = {{"message", "Success"}};
      // The record is written before the item is moved into the map on the next line, which would
      // leave its texts unspecified.
      r["mediaItem"] = itemJSON(it.m);
      items_[it.m.ID] = std::move(it);
      results.push_back(r);
    }
    c.reply.JSON(200, {{"newMediaItemResults", results}});
  });

  s.AddRoute("albums.batchRemoveMediaItems", "POST", "/v1/albums/{op}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    // The route variable takes the whole last segment, such as "album7:batchRemoveMediaItems".
    // Cutting the suffix leaves "album7", and a segment without it is answered with 404.
    const std::string op = c.Var("op");
    const std::string suffix = ":batchRemoveMediaItems";
    if (!op.ends_with(suffix)) return fail(c, 404, "Not found", "NOT_FOUND");
    const std::string id = op.substr(0, op.size() - suffix.size());
    std::optional<jsonw::Json> body = readBody(c, batchRemoveShape());
    if (!body) return;
    const std::vector<std::string> remove = body->value("mediaItemIds", std::vector<std::string>{});
    std::lock_guard<std::mutex> l(mu_);
    auto a = std::find_if(albums_.begin(), albums_.end(), [&](const AlbumRec& r) { return r.a.ID == id; });
    if (a == albums_.end()) return fail(c, 400, "Invalid album ID", "INVALID_ARGUMENT");
    if (a->shared || !a->a.IsWriteable) return fail(c, 400, "No permission to remove media items", "INVALID_ARGUMENT");
    for (const auto& mid : remove) {
      // Takes one occurrence out of the album for each id listed. The item itself stays in the
      // library and in other albums.
      auto k = std::find(a->items.begin(), a->items.end(), mid);
      if (k == a->items.end()) return fail(c, 400, "Media item not in album", "INVALID_ARGUMENT");
      a->items.erase(k);
    }
    c.reply.JSON(200, jsonw::Json::object());
  });

  auto serve = [this](standin::Call& c) {
    const std::string name = c.Var("name");
    // The segment is the item id with a download option after the first "=". Without one, eq is
    // npos: substr then takes the whole name as the id, and the empty option is refused below with
    // a 400.
    const size_t eq = name.find('=');
    const std::string id = name.substr(0, eq);
    const std::string opt = eq == std::string::npos ? "" : name.substr(eq + 1);
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return c.reply.Text(404, "Not Found");
    const bool video = it->second.m.MimeType.starts_with("video/");
    // A video is fetched with "dv" and other items with "d"; the wrong one is refused rather than
    // served.
    if (opt != (video ? "dv" : "d")) return c.reply.Text(400, "Bad download option");
    // The stored bytes are passed as a shared pointer along with the request's Range header, so
    // picking the part to send is left to Blob.
    c.reply.Blob(it->second.content, c.Header("Range"));
    c.reply.header.Set("Content-Type", it->second.m.MimeType);
  };
  s.AddRoute("download", "GET", "/media/{name}").Handle(serve);
  // HEAD runs the same checks as GET but has its own route name, so the two can be counted apart.
  s.AddRoute("download.head", "HEAD", "/media/{name}").Handle(serve);
}

}  // namespace zorvex::photosstandin
