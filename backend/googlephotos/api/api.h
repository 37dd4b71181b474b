#pragma once
// The wire records of the Photos Library API as the google photos backend and its stand-in use
// them, with their JSON forms (nlohmann to_json/from_json), and the service's error value.
//
// Decoding is lenient: a missing or mistyped field keeps its default, so a record decodes from
// any JSON object. Fields marked "omitted when empty" are left out of the JSON text when empty,
// zero, false or absent. Times keep the zone the service sent.
//
// Thread-safety: plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::googlephotos::api {

// The service's error answer {"error":{"code","message","status"}}; also the error value of a
// failed call, whose text is "%s (%d %s)" of the message, the code and the status.
struct ErrorDetails {
  int Code = 0;
  std::string Message;
  std::string Status;
};
class Error final : public ErrorNode {
 public:
  explicit Error(ErrorDetails d) : d_(std::move(d)) {}
  std::string Message() const override;
  const ErrorDetails& details() const { return d_; }

 private:
  ErrorDetails d_;
};
zorvex::Error NewError(ErrorDetails d);
void to_json(jsonw::Json& j, const ErrorDetails& e);  // wrapped in {"error": …}
// Replaces the fields present in j's "error" object; anything else leaves d as it is.
void mergeErrorJSON(const jsonw::Json& j, ErrorDetails& d);

struct MediaMetadata {
  Time CreationTime;
  std::string Width;
  std::string Height;
};
struct MediaItem {
  std::string ID;
  std::string ProductURL;
  std::string BaseURL;
  std::string MimeType;
  MediaMetadata Metadata;
  std::string Filename;
};
void to_json(jsonw::Json& j, const MediaItem& m);
void from_json(const jsonw::Json& j, MediaItem& m);

struct MediaItems {
  std::vector<MediaItem> Items;
  std::string NextPageToken;
};
void to_json(jsonw::Json& j, const MediaItems& m);
void from_json(const jsonw::Json& j, MediaItems& m);

struct Album {
  std::string ID;                     // omitted when empty
  std::string Title;
  std::string ProductURL;             // omitted when empty
  std::string MediaItemsCount;        // a decimal number; omitted when empty
  std::string CoverPhotoBaseURL;      // omitted when empty
  std::string CoverPhotoMediaItemID;  // omitted when empty
  bool IsWriteable = false;           // omitted when false
};
void to_json(jsonw::Json& j, const Album& a);
void from_json(const jsonw::Json& j, Album& a);

struct ListAlbums {
  std::vector<Album> Albums;
  std::vector<Album> SharedAlbums;
  std::string NextPageToken;
};
void to_json(jsonw::Json& j, const ListAlbums& l);
void from_json(const jsonw::Json& j, ListAlbums& l);

struct CreateAlbum {
  Album Album_;
};
void to_json(jsonw::Json& j, const CreateAlbum& c);
void from_json(const jsonw::Json& j, CreateAlbum& c);

struct Date {
  int Year = 0, Month = 0, Day = 0;  // each omitted when 0
};
struct DateRange {
  std::optional<Date> StartDate, EndDate;
};
struct DateFilter {
  std::vector<Date> Dates;
  std::vector<DateRange> Ranges;
};
struct ContentFilter {
  std::vector<std::string> IncludedContentCategories, ExcludedContentCategories;
};
struct MediaTypeFilter {
  std::vector<std::string> MediaTypes;
};
struct FeatureFilter {
  std::vector<std::string> IncludedFeatures;
};
struct Filters {
  std::optional<api::DateFilter> DateFilter;
  std::optional<api::ContentFilter> ContentFilter;
  std::optional<api::MediaTypeFilter> MediaTypeFilter;
  std::optional<api::FeatureFilter> FeatureFilter;
  std::optional<bool> IncludeArchivedMedia;
  std::optional<bool> ExcludeNonAppCreatedData;
};
struct SearchFilter {
  std::string AlbumID;  // omitted when empty
  int PageSize = 0;     // always sent
  std::string PageToken;  // omitted when empty
  std::optional<api::Filters> Filters;
};
void to_json(jsonw::Json& j, const SearchFilter& s);
void from_json(const jsonw::Json& j, SearchFilter& s);

struct NewMediaItem {
  std::string Description;  // always sent
  std::string UploadToken;  // in "simpleMediaItem"
};
struct BatchCreateRequest {
  std::string AlbumID;  // omitted when empty
  std::vector<NewMediaItem> NewMediaItems;
};
void to_json(jsonw::Json& j, const BatchCreateRequest& b);
void from_json(const jsonw::Json& j, BatchCreateRequest& b);

struct NewMediaItemResult {
  std::string UploadToken;
  std::string StatusMessage;
  int StatusCode = 0;
  MediaItem Item;
};
struct BatchCreateResponse {
  std::vector<NewMediaItemResult> Results;
};
void to_json(jsonw::Json& j, const BatchCreateResponse& b);
void from_json(const jsonw::Json& j, BatchCreateResponse& b);

struct BatchRemoveItems {
  std::vector<std::string> MediaItemIDs;
};
void to_json(jsonw::Json& j, const BatchRemoveItems& b);
void from_json(const jsonw::Json& j, BatchRemoveItems& b);

}  // namespace zorvex::backend::googlephotos::api
