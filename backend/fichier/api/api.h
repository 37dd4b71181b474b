#pragma once
// The wire records of the fichier service's JSON API. Keys are spelled as the service spells them:
// listings carry "Status" with a capital letter, the generic answer "status" without. Dates are
// "YYYY-MM-DD hh:mm:ss" without a zone, read as UTC. Members a reply leaves out (or sends as null)
// keep their defaults; members this side does not know are skipped.
//
// Thread-safety: plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::fichier::api {

// The service's date form; ParseDate gives nothing for any other text (an empty one included).
std::string FormatDate(Time t);
std::optional<Time> ParseDate(std::string_view s);

struct ListFilesRequest {
  int64_t FolderID = 0;  // "folder_id"
};
void to_json(jsonw::Json& j, const ListFilesRequest& v);

struct File {
  int64_t ACL = 0;           // "acl"
  int64_t CDN = 0;           // "cdn"
  std::string Checksum;      // "checksum": the Whirlpool hash
  std::string ContentType;   // "content-type"
  std::string Date;          // "date"
  std::string Filename;      // "filename" (service form)
  int64_t Pass = 0;          // "pass"
  int64_t Size = 0;          // "size"
  std::string URL;           // "url": the file's identity and download URL
};
void from_json(const jsonw::Json& j, File& v);

struct FilesList {
  std::vector<File> Items;  // "items"
  std::string Status;       // "Status"
};
void from_json(const jsonw::Json& j, FilesList& v);

struct ListFolderRequest {
  int64_t FolderID = 0;  // "folder_id"
};
void to_json(jsonw::Json& j, const ListFolderRequest& v);

struct Folder {
  std::string CreateDate;  // "create_date"
  int64_t ID = 0;          // "id"
  std::string Name;        // "name" (service form)
  int64_t Pass = 0;        // "pass"
};
void from_json(const jsonw::Json& j, Folder& v);

struct FoldersList {
  int64_t FolderID = 0;             // "folder_id"
  std::string Name;                 // "name"
  std::string Status;               // "Status"
  std::vector<Folder> SubFolders;   // "sub_folders"
};
void from_json(const jsonw::Json& j, FoldersList& v);

struct MakeFolderRequest {
  std::string Name;      // "name"
  int64_t FolderID = 0;  // "folder_id": the parent
};
void to_json(jsonw::Json& j, const MakeFolderRequest& v);

struct MakeFolderResponse {
  std::string Name;      // "name"
  int64_t FolderID = 0;  // "folder_id": the new folder
};
void from_json(const jsonw::Json& j, MakeFolderResponse& v);

struct RemoveFolderRequest {
  int64_t FolderID = 0;  // "folder_id"
};
void to_json(jsonw::Json& j, const RemoveFolderRequest& v);

struct RmFile {
  std::string URL;  // "url"
};
struct RemoveFileRequest {
  std::vector<RmFile> Files;  // "files"
};
void to_json(jsonw::Json& j, const RemoveFileRequest& v);

struct GenericOKResponse {
  std::string Status;   // "status"
  std::string Message;  // "message"
};
void from_json(const jsonw::Json& j, GenericOKResponse& v);

struct DownloadRequest {
  std::string URL;     // "url"
  int64_t Single = 1;  // "single"
};
void to_json(jsonw::Json& j, const DownloadRequest& v);

struct GetTokenResponse {
  std::string URL;      // "url": the one-time download address
  std::string Status;   // "Status"
  std::string Message;  // "Message"
};
void from_json(const jsonw::Json& j, GetTokenResponse& v);

struct GetUploadNodeResponse {
  std::string ID;   // "id": the upload ID
  std::string URL;  // "url": the upload server's host name
};
void from_json(const jsonw::Json& j, GetUploadNodeResponse& v);

struct UploadedLink {
  std::string Download;   // "download"
  std::string Filename;   // "filename"
  std::string Remove;     // "remove"
  std::string Size;       // "size": decimal digits
  std::string Whirlpool;  // "whirlpool"
};
struct EndFileUploadResponse {
  int64_t Incoming = 0;             // "incoming"
  std::vector<UploadedLink> Links;  // "links"
};
void from_json(const jsonw::Json& j, EndFileUploadResponse& v);

struct SharedFile {
  std::string Filename;  // "filename"
  std::string Link;      // "link": the download URL
  int64_t Size = 0;      // "size"
};
void from_json(const jsonw::Json& j, SharedFile& v);
// A shared folder's answer is a JSON array of SharedFile.
using SharedFolderResponse = std::vector<SharedFile>;

}  // namespace zorvex::backend::fichier::api
