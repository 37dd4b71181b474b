#pragma once
// A stand-in Photos Library service for the google photos backend's tests and benchmarks, on the
// stand-in kit (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens), answering in
// wire records of its own written from the service's description (never the backend's api/
// records). As the service does, it answers 400 INVALID_ARGUMENT "Invalid JSON payload received.
// Unknown name ..." to a request body holding a key its record does not have, and to a value of
// the wrong type.
//
// It holds media items (id, file name, MIME type, creation time, bytes) in creation order and
// albums (own or shared, writable or not) holding items. Item ids are 60 characters long, as the
// service's are. It serves the OpenID discovery document (its userinfo and revocation endpoints),
// userinfo, revocation, album pages (pageSize, at most 50), mediaItems:search (pageSize, at most
// 100; albumId or a date filter, not both; dates match the items' creation dates in UTC, a zero
// month or day matching any), mediaItems/{id}, raw uploads (both X-Goog-Upload- headers checked;
// the answer is an upload token), batchCreate (each token good once; into the library or an own
// writable album), albums/{id}:batchRemoveMediaItems and the item bytes at baseUrl=d / =dv (GET
// with ranges, HEAD). Errors are the service's JSON record {"error":{code,message,status}}.
//
// Route names for Count/Log/AddFault: "discovery", "userinfo", "revoke", "albums.list",
// "sharedAlbums.list", "albums.create", "mediaItems.search", "mediaItems.get", "uploads",
// "mediaItems.batchCreate", "albums.batchRemoveMediaItems", "download", "download.head", and the
// kit's "oauth.token".
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::photosstandin {

// A media item as the service keeps it. On the wire: "id", "filename", "mimeType", "productUrl",
// "baseUrl" and "mediaMetadata" ("creationTime", "width", "height" and "photo" or "video").
struct MediaItem {
  std::string ID;
  std::string Filename;
  std::string MimeType;
  Time CreationTime;
  std::string Width = "640", Height = "480";  // decimal texts on the wire
};

// An album: "id", "title", "productUrl", "mediaItemsCount" (a decimal text, left out when there are
// none), "isWriteable" (left out when false).
struct Album {
  std::string ID;
  std::string Title;
  bool IsWriteable = false;
};

class FakePhotos {
 public:
  // Request bodies above max_body_bytes are refused (413). Without keep_uploads the bytes of uploads
  // are counted and dropped (benchmarks): their items read back empty.
  static Result<std::unique_ptr<FakePhotos>> Start(int64_t max_body_bytes = 64LL << 20, bool keep_uploads = true);
  ~FakePhotos();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string APIURL() const { return URL() + "/v1"; }
  std::string DiscoveryURL() const { return URL() + "/.well-known/openid-configuration"; }
  // A stored token for the remote's "token" setting (refreshable at the kit's OAuth endpoint).
  std::string TokenJSON();

  // An item in the library; creation is RFC 3339. Returns its id.
  std::string AddItem(const std::string& filename, const std::string& content,
                      const std::string& creation = "2019-05-04T03:02:01Z", const std::string& mime_type = "image/jpeg");
  // An album; writable ones count as made by the app. Returns its id (id may be given).
  std::string AddAlbum(const std::string& title, bool shared = false, bool writable = true, std::string id = "");
  void AddToAlbum(const std::string& album_id, const std::string& item_id);
  // Every item, in library order; the items of an album.
  std::vector<MediaItem> Items();
  std::vector<std::string> AlbumItems(const std::string& album_id);
  std::vector<Album> Albums();
  std::string Content(const std::string& item_id);
  // The file names of the uploads received, in order.
  std::vector<std::string> UploadNames();
  // Each page after the first starts with the last item of the page before (as the service may).
  void SetRepeatBoundary(bool on);
  // Replaces the discovery document.
  void SetDiscovery(jsonw::Json doc);
  // The access tokens revoked so far.
  std::vector<std::string> Revoked();

 private:
  struct Item {
    MediaItem m;
    std::shared_ptr<const std::string> content;
  };
  struct AlbumRec {
    Album a;
    bool shared = false;
    std::vector<std::string> items;
  };

  FakePhotos() = default;
  void addRoutes();
  bool authorized(standin::Call& c);
  static void fail(standin::Call& c, int code, const std::string& message, const std::string& status);
  std::string newItemID();
  // The wire records.
  jsonw::Json itemJSON(const MediaItem& m) const;
  jsonw::Json albumJSON(const AlbumRec& a) const;

  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<standin::OAuthServer> oauth_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<std::string> order_;
  std::map<std::string, Item> items_;
  std::vector<AlbumRec> albums_;
  std::map<std::string, std::pair<std::string, std::shared_ptr<const std::string>>> uploads_;  // token → name, bytes
  std::vector<std::string> upload_names_;
  bool repeat_boundary_ = false;
  bool keep_uploads_ = true;
  std::optional<jsonw::Json> discovery_;
  std::vector<std::string> revoked_;
};

}  // namespace zorvex::photosstandin
