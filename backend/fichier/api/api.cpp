/*
 * Turns the fichier service's JSON replies into plain records and request records into JSON, and
 * converts the service's date text to and from Time. The to_json overloads build request bodies
 * and the from_json overloads fill reply records, with members read through the local get helper.
 * Nested lists such as items and sub_folders reach their element overloads through the JSON
 * library. No state is kept between calls.
 */
#include "backend/fichier/api/api.h"

#include <stdexcept>

#include "fs/rest/jsonrec.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::backend::fichier::api {
namespace {

using rest::json::Digits;

// The object check runs before the key is read, so it also covers elements of a nested array, such
// as the entries of "links", that are not objects.
template <class T>
void get(const jsonw::Json& j, const char* key, T& out) {
  rest::json::RequireObject(j, "a record");
  rest::json::Get(j, key, out);
}

}  // namespace

std::string FormatDate(Time t) { return t.Format("%Y-%m-%d %H:%M:%S"); }

// Checks length and separators first, so the digit reads below stay within the 19 characters.
std::optional<Time> ParseDate(std::string_view s) {
  // "2019-11-21 10:15:30"
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hh = 0, mm = 0, ss = 0;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) || !Digits(s, 11, 2, hh) ||
      !Digits(s, 14, 2, mm) || !Digits(s, 17, 2, ss)) {
    return std::nullopt;
  }
  // February is entered with 29 days; the leap test below takes the last one away in common years.
  // For 2100, the division by 100 rules it out and 2100 % 400 is 100, so 2100-02-29 is refused.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month range must be tested before the day, because month - 1 indexes the table.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  return Time::Unix(DaysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss);
}

void to_json(jsonw::Json& j, const ListFilesRequest& v) { j = jsonw::Json{{"folder_id", v.FolderID}}; }
void to_json(jsonw::Json& j, const ListFolderRequest& v) { j = jsonw::Json{{"folder_id", v.FolderID}}; }
void to_json(jsonw::Json& j, const MakeFolderRequest& v) {
  j = jsonw::Json{{"name", v.Name}, {"folder_id", v.FolderID}};
}
void to_json(jsonw::Json& j, const RemoveFolderRequest& v) { j = jsonw::Json{{"folder_id", v.FolderID}}; }
void to_json(jsonw::Json& j, const RemoveFileRequest& v) {
  // Starting from an explicit array makes an empty list go out as [] and not as null.
  jsonw::Json files = jsonw::Json::array();
  for (const RmFile& f : v.Files) files.push_back(jsonw::Json{{"url", f.URL}});
  j = jsonw::Json{{"files", files}};
}
void to_json(jsonw::Json& j, const DownloadRequest& v) { j = jsonw::Json{{"url", v.URL}, {"single", v.Single}}; }

void from_json(const jsonw::Json& j, File& v) {
  get(j, "acl", v.ACL);
  get(j, "cdn", v.CDN);
  get(j, "checksum", v.Checksum);
  get(j, "content-type", v.ContentType);
  get(j, "date", v.Date);
  get(j, "filename", v.Filename);
  get(j, "pass", v.Pass);
  get(j, "size", v.Size);
  get(j, "url", v.URL);
}

void from_json(const jsonw::Json& j, FilesList& v) {
  get(j, "items", v.Items);
  get(j, "Status", v.Status);
}

void from_json(const jsonw::Json& j, Folder& v) {
  get(j, "create_date", v.CreateDate);
  get(j, "id", v.ID);
  get(j, "name", v.Name);
  get(j, "pass", v.Pass);
}

void from_json(const jsonw::Json& j, FoldersList& v) {
  get(j, "folder_id", v.FolderID);
  get(j, "name", v.Name);
  get(j, "Status", v.Status);
  get(j, "sub_folders", v.SubFolders);
}

void from_json(const jsonw::Json& j, MakeFolderResponse& v) {
  get(j, "name", v.Name);
  get(j, "folder_id", v.FolderID);
}

void from_json(const jsonw::Json& j, GenericOKResponse& v) {
  get(j, "status", v.Status);
  get(j, "message", v.Message);
}

void from_json(const jsonw::Json& j, GetTokenResponse& v) {
  get(j, "url", v.URL);
  get(j, "Status", v.Status);
  get(j, "Message", v.Message);
}

void from_json(const jsonw::Json& j, GetUploadNodeResponse& v) {
  get(j, "id", v.ID);
  get(j, "url", v.URL);
}

void from_json(const jsonw::Json& j, EndFileUploadResponse& v) {
  get(j, "incoming", v.Incoming);
  // Clearing first keeps a reused record from adding to its old links; a missing or null "links"
  // then leaves the list empty.
  v.Links.clear();
  if (j.is_object()) {
    auto it = j.find("links");
    if (it != j.end() && !it->is_null()) {
      for (const jsonw::Json& l : *it) {
        UploadedLink u;
        get(l, "download", u.Download);
        get(l, "filename", u.Filename);
        get(l, "remove", u.Remove);
        get(l, "size", u.Size);
        get(l, "whirlpool", u.Whirlpool);
        v.Links.push_back(std::move(u));
      }
    }
  }
}

void from_json(const jsonw::Json& j, SharedFile& v) {
  get(j, "filename", v.Filename);
  get(j, "link", v.Link);
  get(j, "size", v.Size);
}

}  // namespace zorvex::backend::fichier::api
