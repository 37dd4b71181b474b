#include "backend/googlephotos/standin/standin.h"

#include <algorithm>
#include <chrono>

#include "lib/gofmt/gofmt.h"

namespace zorvex::photosstandin {
namespace {

std::optional<int> pageOffset(const std::string& token) {
  if (token.empty()) return 0;
  if (token.size() < 2 || token[0] != 'p') return std::nullopt;
  try {
    return std::stoi(token.substr(1));
  } catch (...) {
    return std::nullopt;
  }
}

// The value of a field of a multipart form body.
std::string formField(const std::string& body, const std::string& name) {
  const std::string key = "name=\"" + name + "\"";
  size_t i = body.find(key);
  if (i == std::string::npos) return "";
  i = body.find("\r\n\r\n", i);
  if (i == std::string::npos) return "";
  i += 4;
  size_t j = body.find("\r\n--", i);
  return body.substr(i, j == std::string::npos ? std::string::npos : j - i);
}

}  // namespace

Result<std::unique_ptr<FakePhotos>> FakePhotos::Start(int64_t max_body_bytes, bool keep_uploads) {
  std::unique_ptr<FakePhotos> f(new FakePhotos());
  f->keep_uploads_ = keep_uploads;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = max_body_bytes}));
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, standin::OAuthServer::Options{});
  f->addRoutes();
  return f;
}

FakePhotos::~FakePhotos() { kit_.reset(); }

std::string FakePhotos::TokenJSON() { return oauth_->TokenJSON(); }

std::string FakePhotos::newItemID() {
  // The service's ids are long; the backend finds an id in braces only from 55 characters on.
  std::string n = std::to_string(next_++);
  return "AF1Qip" + std::string(54 - n.size(), 'x') + n;
}

std::string FakePhotos::AddItem(const std::string& filename, const std::string& content, const std::string& creation,
                                const std::string& mime_type) {
  std::lock_guard<std::mutex> l(mu_);
  Item it;
  it.m.ID = newItemID();
  it.m.Filename = filename;
  it.m.MimeType = mime_type;
  it.m.Metadata.CreationTime = Time::ParseRFC3339(creation).value_or(Time::Unix(0));
  it.m.Metadata.Width = "640";
  it.m.Metadata.Height = "480";
  it.content = std::make_shared<const std::string>(content);
  order_.push_back(it.m.ID);
  std::string id = it.m.ID;
  items_[id] = std::move(it);
  return id;
}

std::string FakePhotos::AddAlbum(const std::string& title, bool shared, bool writable, std::string id) {
  std::lock_guard<std::mutex> l(mu_);
  AlbumRec a;
  a.a.ID = id.empty() ? "album" + std::to_string(next_++) : std::move(id);
  a.a.Title = title;
  a.a.IsWriteable = writable;
  a.shared = shared;
  albums_.push_back(a);
  return a.a.ID;
}

void FakePhotos::AddToAlbum(const std::string& album_id, const std::string& item_id) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& a : albums_) {
    if (a.a.ID == album_id) a.items.push_back(item_id);
  }
}

api::MediaItem FakePhotos::recordLocked(const Item& it) const {
  api::MediaItem m = it.m;
  m.BaseURL = kit_->URL() + "/media/" + m.ID;
  m.ProductURL = kit_->URL() + "/photo/" + m.ID;
  return m;
}

api::Album FakePhotos::albumRecordLocked(const AlbumRec& a) const {
  api::Album r = a.a;
  r.ProductURL = kit_->URL() + "/album/" + r.ID;
  if (!a.items.empty()) r.MediaItemsCount = std::to_string(a.items.size());
  return r;
}

std::vector<api::MediaItem> FakePhotos::Items() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<api::MediaItem> out;
  for (const auto& id : order_) out.push_back(recordLocked(items_[id]));
  return out;
}

std::vector<std::string> FakePhotos::AlbumItems(const std::string& album_id) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& a : albums_) {
    if (a.a.ID == album_id) return a.items;
  }
  return {};
}

std::vector<api::Album> FakePhotos::Albums() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<api::Album> out;
  for (const auto& a : albums_) out.push_back(albumRecordLocked(a));
  return out;
}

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

void FakePhotos::fail(standin::Call& c, int code, const std::string& message, const std::string& status) {
  c.reply.JSON(code, jsonw::Json(api::ErrorDetails{.Code = code, .Message = message, .Status = status}));
}

bool FakePhotos::authorized(standin::Call& c) {
  const std::string body =
      jsonw::Marshal(jsonw::Json(api::ErrorDetails{
                         .Code = 401,
                         .Message = "Request had invalid authentication credentials.",
                         .Status = "UNAUTHENTICATED"}))
          .value();
  return oauth_->Authorize(c, body);
}

void FakePhotos::addRoutes() {
  standin::Standin& s = *kit_;

  s.AddRoute("discovery", "GET", "/.well-known/openid-configuration").Handle([this](standin::Call& c) {
    std::lock_guard<std::mutex> l(mu_);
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
    const std::string token = formField(c.body, "token");
    if (token.empty() || formField(c.body, "token_type_hint") != "access_token") {
      c.reply.JSON(400, {{"error", "invalid_request"}, {"error_description", "Bad Request"}});
      return;
    }
    oauth_->Revoke(token);
    std::lock_guard<std::mutex> l(mu_);
    revoked_.push_back(token);
    c.reply.JSON(200, jsonw::Json::object());
  });

  auto listAlbums = [this](bool shared) {
    return [this, shared](standin::Call& c) {
      if (!authorized(c)) return;
      int size = 20;
      if (!c.Query("pageSize").empty()) size = std::atoi(c.Query("pageSize").c_str());
      if (size < 1 || size > 50) return fail(c, 400, "Invalid page size", "INVALID_ARGUMENT");
      std::optional<int> off = pageOffset(c.Query("pageToken"));
      if (!off) return fail(c, 400, "Invalid page token", "INVALID_ARGUMENT");
      std::lock_guard<std::mutex> l(mu_);
      std::vector<const AlbumRec*> kind;
      for (const auto& a : albums_) {
        if (a.shared == shared) kind.push_back(&a);
      }
      int from = *off;
      if (repeat_boundary_ && from > 0) from--;
      api::ListAlbums page;
      std::vector<api::Album>& out = shared ? page.SharedAlbums : page.Albums;
      for (int i = from; i < static_cast<int>(kind.size()) && i < *off + size; i++) out.push_back(albumRecordLocked(*kind[i]));
      if (*off + size < static_cast<int>(kind.size())) page.NextPageToken = "p" + std::to_string(*off + size);
      c.reply.JSON(200, jsonw::Json(page));
    };
  };
  s.AddRoute("albums.list", "GET", "/v1/albums").Handle(listAlbums(false));
  s.AddRoute("sharedAlbums.list", "GET", "/v1/sharedAlbums").Handle(listAlbums(true));

  s.AddRoute("albums.create", "POST", "/v1/albums").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::CreateAlbum req = c.BodyJSON().get<api::CreateAlbum>();
    if (req.Album_.Title.empty() || !req.Album_.ID.empty()) return fail(c, 400, "Invalid album", "INVALID_ARGUMENT");
    std::lock_guard<std::mutex> l(mu_);
    AlbumRec a;
    a.a.ID = "album" + std::to_string(next_++);
    a.a.Title = req.Album_.Title;
    a.a.IsWriteable = true;
    albums_.push_back(a);
    c.reply.JSON(200, jsonw::Json(albumRecordLocked(a)));
  });

  s.AddRoute("mediaItems.search", "POST", "/v1/mediaItems:search").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    jsonw::Json body = c.BodyJSON();
    if (!body.is_object()) return fail(c, 400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
    api::SearchFilter f = body.get<api::SearchFilter>();
    int size = f.PageSize == 0 ? 25 : f.PageSize;
    if (size < 1 || size > 100) return fail(c, 400, "Invalid page size", "INVALID_ARGUMENT");
    if (!f.AlbumID.empty() && f.Filters) {
      return fail(c, 400, "Album id and filters cannot be set together", "INVALID_ARGUMENT");
    }
    std::optional<int> off = pageOffset(f.PageToken);
    if (!off) return fail(c, 400, "Invalid page token", "INVALID_ARGUMENT");
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> ids;
    if (!f.AlbumID.empty()) {
      auto a = std::find_if(albums_.begin(), albums_.end(), [&](const AlbumRec& r) { return r.a.ID == f.AlbumID; });
      if (a == albums_.end()) return fail(c, 400, "Invalid album ID", "INVALID_ARGUMENT");
      ids = a->items;
    } else {
      for (const auto& id : order_) {
        bool ok = true;
        if (f.Filters && f.Filters->DateFilter && !f.Filters->DateFilter->Dates.empty()) {
          ok = false;
          const Time::Civil t = items_[id].m.Metadata.CreationTime.UTC().Fields();
          for (const api::Date& d : f.Filters->DateFilter->Dates) {
            if (d.Year == t.year && (d.Month == 0 || d.Month == t.month) && (d.Day == 0 || d.Day == t.day)) ok = true;
          }
        }
        if (ok) ids.push_back(id);
      }
    }
    int from = *off;
    if (repeat_boundary_ && from > 0) from--;
    api::MediaItems page;
    for (int i = from; i < static_cast<int>(ids.size()) && i < *off + size; i++) page.Items.push_back(recordLocked(items_[ids[i]]));
    if (*off + size < static_cast<int>(ids.size())) page.NextPageToken = "p" + std::to_string(*off + size);
    jsonw::Json j = page;
    if (page.Items.empty()) j.erase("mediaItems");  // the service leaves an empty list out
    c.reply.JSON(200, j);
  });

  s.AddRoute("mediaItems.get", "GET", "/v1/mediaItems/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(c.Var("id"));
    if (it == items_.end()) return fail(c, 404, "Requested entity was not found.", "NOT_FOUND");
    c.reply.JSON(200, jsonw::Json(recordLocked(it->second)));
  });

  s.AddRoute("uploads", "POST", "/v1/uploads").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    const std::string name = c.Header("X-Goog-Upload-File-Name");
    if (c.Header("X-Goog-Upload-Protocol") != "raw" || name.empty()) {
      return fail(c, 400, "Missing X-Goog-Upload- headers", "INVALID_ARGUMENT");
    }
    std::lock_guard<std::mutex> l(mu_);
    std::string token = "CAIS" + std::to_string(next_++) + "uploadtoken";
    uploads_[token] = {name, std::make_shared<const std::string>(keep_uploads_ ? c.body : std::string())};
    upload_names_.push_back(name);
    c.reply.Text(200, token + "\n", "text/plain");
  });

  s.AddRoute("mediaItems.batchCreate", "POST", "/v1/mediaItems:batchCreate").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    jsonw::Json body = c.BodyJSON();
    if (!body.is_object()) return fail(c, 400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
    api::BatchCreateRequest req = body.get<api::BatchCreateRequest>();
    if (req.NewMediaItems.empty()) return fail(c, 400, "Request must contain new media items", "INVALID_ARGUMENT");
    std::lock_guard<std::mutex> l(mu_);
    AlbumRec* album = nullptr;
    if (!req.AlbumID.empty()) {
      for (auto& a : albums_) {
        if (a.a.ID == req.AlbumID) album = &a;
      }
      if (album == nullptr) return fail(c, 400, "Invalid album ID", "INVALID_ARGUMENT");
      if (album->shared || !album->a.IsWriteable) {
        return fail(c, 400, "No permission to add media items to this album.", "INVALID_ARGUMENT");
      }
    }
    api::BatchCreateResponse res;
    for (const api::NewMediaItem& n : req.NewMediaItems) {
      api::NewMediaItemResult r;
      r.UploadToken = n.UploadToken;
      auto up = uploads_.find(n.UploadToken);
      if (up == uploads_.end()) {
        r.StatusCode = 3;
        r.StatusMessage = "Failed: There was an error while trying to create this media item.";
        res.Results.push_back(r);
        continue;
      }
      Item it;
      it.m.ID = newItemID();
      it.m.Filename = up->second.first;
      const std::string& fn = it.m.Filename;
      it.m.MimeType = fn.ends_with(".mp4") || fn.ends_with(".mov") ? "video/mp4" : "image/jpeg";
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      it.m.Metadata.CreationTime = Time::Unix(ms.count() / 1000, (ms.count() % 1000) * 1000000).UTC();
      it.content = up->second.second;
      uploads_.erase(up);
      order_.push_back(it.m.ID);
      if (album) album->items.push_back(it.m.ID);
      r.StatusMessage = "Success";
      r.Item = recordLocked(it);
      items_[it.m.ID] = std::move(it);
      res.Results.push_back(r);
    }
    c.reply.JSON(200, jsonw::Json(res));
  });

  s.AddRoute("albums.batchRemoveMediaItems", "POST", "/v1/albums/{op}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    const std::string op = c.Var("op");
    const std::string suffix = ":batchRemoveMediaItems";
    if (!op.ends_with(suffix)) return fail(c, 404, "Not found", "NOT_FOUND");
    const std::string id = op.substr(0, op.size() - suffix.size());
    api::BatchRemoveItems req = c.BodyJSON().get<api::BatchRemoveItems>();
    std::lock_guard<std::mutex> l(mu_);
    auto a = std::find_if(albums_.begin(), albums_.end(), [&](const AlbumRec& r) { return r.a.ID == id; });
    if (a == albums_.end()) return fail(c, 400, "Invalid album ID", "INVALID_ARGUMENT");
    if (a->shared || !a->a.IsWriteable) return fail(c, 400, "No permission to remove media items", "INVALID_ARGUMENT");
    for (const auto& mid : req.MediaItemIDs) {
      auto k = std::find(a->items.begin(), a->items.end(), mid);
      if (k == a->items.end()) return fail(c, 400, "Media item not in album", "INVALID_ARGUMENT");
      a->items.erase(k);
    }
    c.reply.JSON(200, jsonw::Json::object());
  });

  auto serve = [this](standin::Call& c) {
    const std::string name = c.Var("name");
    const size_t eq = name.find('=');
    const std::string id = name.substr(0, eq);
    const std::string opt = eq == std::string::npos ? "" : name.substr(eq + 1);
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return c.reply.Text(404, "Not Found");
    const bool video = it->second.m.MimeType.starts_with("video/");
    if (opt != (video ? "dv" : "d")) return c.reply.Text(400, "Bad download option");
    c.reply.Blob(it->second.content, c.Header("Range"));
    c.reply.header.Set("Content-Type", it->second.m.MimeType);
  };
  s.AddRoute("download", "GET", "/media/{name}").Handle(serve);
  s.AddRoute("download.head", "HEAD", "/media/{name}").Handle(serve);
}

}  // namespace zorvex::photosstandin
