#pragma once
// The wire records of the opendrive service's JSON API. Keys are spelled as the service spells
// them: their letter case differs from record to record ("FileId" in listings, "FileID" in
// replies of uploads and copies). Times are whole seconds since 1970-01-01 UTC. Some integers
// travel as JSON strings of decimal digits (a file's "Size" and "DateModified"); the readers take
// an integer in either form and fail on any other value. Members a reply leaves out (or sends as
// null) keep their defaults; members this side does not know are skipped.
//
// Thread-safety: plain values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::opendrive::api {

// The body of the login request.
struct Account {
  std::string Username;  // "username"
  std::string Password;  // "passwd"
};
void to_json(jsonw::Json& j, const Account& v);

// The reply of the login; only SessionID is used afterwards.
struct UserSessionInfo {
  std::string Username;            // "username"
  std::string Password;            // "passwd"
  std::string SessionID;           // "SessionID"
  std::string UserName;            // "UserName"
  std::string UserFirstName;       // "UserFirstName"
  std::string UserLastName;        // "UserLastName"
  std::string AccType;             // "AccType"
  std::string UserLang;            // "UserLang"
  std::string UserID;              // "UserID"
  jsonw::Json IsAccountUser;       // "IsAccountUser", kept as it came
  std::string DriveName;           // "DriveName"
  std::string UserLevel;           // "UserLevel"
  std::string UserPlan;            // "UserPlan"
  std::string FVersioning;         // "FVersioning"
  std::string UserDomain;          // "UserDomain"
  std::string PartnerUsersDomain;  // "PartnerUsersDomain"
};
void from_json(const jsonw::Json& j, UserSessionInfo& v);

// The body of an error reply: {"error":{"code":…,"message":…}}; found in a chain with
// errors::As<Error>. Its text is "%s (Error %d)" with the message and the code.
class Error final : public ErrorNode {
 public:
  Error(int64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  int64_t Code() const { return code_; }
  const std::string& Text() const { return message_; }

 private:
  int64_t code_;
  std::string message_;
};
// An Error as an error value.
::zorvex::Error NewError(int64_t code, std::string message);
struct ErrorRecord {
  int64_t Code = 0;     // "error" → "code"
  std::string Message;  // "error" → "message"
};
void from_json(const jsonw::Json& j, ErrorRecord& v);

struct Folder {
  std::string FolderID;       // "FolderID"
  std::string Name;           // "Name", service form
  int64_t DateCreated = 0;    // "DateCreated"
  int64_t DirUpdateTime = 0;  // "DirUpdateTime"
  int64_t Access = 0;         // "Access"
  int64_t DateModified = 0;   // "DateModified", seconds
  std::string Shared;         // "Shared"
  int64_t ChildFolders = 0;   // "ChildFolders": the number of sub-folders
  std::string Link;           // "Link"
  std::string Encrypted;      // "Encrypted"
};
void from_json(const jsonw::Json& j, Folder& v);

struct File {
  std::string FileID;             // "FileId"
  std::string FileHash;           // "FileHash": MD5 of the content, hexadecimal
  std::string Name;               // "Name", service form
  int64_t GroupID = 0;            // "GroupID"
  std::string Extension;          // "Extension"
  int64_t Size = 0;               // "Size", a string of digits on the wire
  std::string Views;              // "Views"
  std::string Version;            // "Version"
  std::string Downloads;          // "Downloads"
  int64_t DateModified = 0;       // "DateModified", seconds, a string of digits on the wire
  std::string Access;             // "Access"
  std::string Link;               // "Link"
  std::string DownloadLink;       // "DownloadLink"
  std::string StreamingLink;      // "StreamingLink"
  std::string TempStreamingLink;  // "TempStreamingLink"
  std::string EditLink;           // "EditLink"
  std::string ThumbLink;          // "ThumbLink"
  std::string Password;           // "Password"
  int64_t EditOnline = 0;         // "EditOnline"
};
void from_json(const jsonw::Json& j, File& v);

// The reply of a folder listing and of a look-up by name.
struct FolderList {
  std::string Name;              // "Name"
  std::string ParentFolderID;    // "ParentFolderID"
  std::string DirectFolderLink;  // "DirectFolderLink"
  int64_t ResponseType = 0;      // "ResponseType"
  std::vector<Folder> Folders;   // "Folders"
  std::vector<File> Files;       // "Files"
};
void from_json(const jsonw::Json& j, FolderList& v);

// Decodes a FolderList straight from the text, without a document tree (listings can be long):
// the same result as the JSON decoding above and a failure wherever that fails ("json: …" for
// malformed text or a value of the wrong kind). Keys it does not know are skipped.
::zorvex::Error DecodeFolderList(std::string_view text, FolderList& out);

// ---- folders, copies and moves ----

struct CreateFolder {
  std::string SessionID;            // "session_id"
  std::string FolderName;           // "folder_name", service form
  std::string FolderSubParent;      // "folder_sub_parent"
  int64_t FolderIsPublic = 0;       // "folder_is_public"
  int64_t FolderPublicUpl = 0;      // "folder_public_upl"
  int64_t FolderPublicDisplay = 0;  // "folder_public_display"
  int64_t FolderPublicDnl = 0;      // "folder_public_dnl"
};
void to_json(jsonw::Json& j, const CreateFolder& v);

struct CreateFolderResponse {
  std::string FolderID;  // "FolderID", the only member used
  std::string Name;      // "Name"
  int64_t DateCreated = 0, DirUpdateTime = 0, Access = 0, DateModified = 0;
  std::string Shared, Description, Link;
};
void from_json(const jsonw::Json& j, CreateFolderResponse& v);

struct RemoveFolder {
  std::string SessionID;  // "session_id"
  std::string FolderID;   // "folder_id"
};
void to_json(jsonw::Json& j, const RemoveFolder& v);

struct MoveCopyFile {
  std::string SessionID;          // "session_id"
  std::string SrcFileID;          // "src_file_id"
  std::string DstFolderID;        // "dst_folder_id"
  std::string Move;               // "move": "true" / "false"
  std::string OverwriteIfExists;  // "overwrite_if_exists"
  std::string NewFileName;        // "new_file_name"
};
void to_json(jsonw::Json& j, const MoveCopyFile& v);

struct MoveCopyFileResponse {
  std::string FileID;  // "FileID"
  std::string Size;    // "Size", decimal digits
};
void from_json(const jsonw::Json& j, MoveCopyFileResponse& v);

struct MoveCopyFolder {
  std::string SessionID;      // "session_id"
  std::string FolderID;       // "folder_id"
  std::string DstFolderID;    // "dst_folder_id"
  std::string Move;           // "move"
  std::string NewFolderName;  // "new_folder_name"
};
void to_json(jsonw::Json& j, const MoveCopyFolder& v);

struct MoveCopyFolderResponse {
  std::string FolderID;  // "FolderID"
};
void from_json(const jsonw::Json& j, MoveCopyFolderResponse& v);

// ---- files and uploads ----

struct CreateFile {
  std::string SessionID;  // "session_id"
  std::string FolderID;   // "folder_id"
  std::string FileName;   // "file_name", service form
};
void to_json(jsonw::Json& j, const CreateFile& v);

struct CreateFileResponse {
  std::string FileID;  // "FileId", the only member used
  std::string Name, Extension, Size, Views, Downloads, DateModified, Access, Link, DownloadLink, StreamingLink,
      TempStreamingLink, TempLocation;
  int64_t GroupID = 0, DirUpdateTime = 0, SpeedLimit = 0, RequireCompression = 0, RequireHash = 0,
          RequireHashOnly = 0;
};
void from_json(const jsonw::Json& j, CreateFileResponse& v);

struct OpenUpload {
  std::string SessionID;  // "session_id"
  std::string FileID;     // "file_id"
  int64_t Size = 0;       // "file_size"
};
void to_json(jsonw::Json& j, const OpenUpload& v);

struct OpenUploadResponse {
  std::string TempLocation;         // "TempLocation", the only member used
  bool RequireCompression = false;  // "RequireCompression"
  bool RequireHash = false;         // "RequireHash"
  bool RequireHashOnly = false;     // "RequireHashOnly"
  int64_t SpeedLimit = 0;           // "SpeedLimit"
};
void from_json(const jsonw::Json& j, OpenUploadResponse& v);

struct UploadFileChunkReply {
  int64_t TotalWritten = 0;  // "TotalWritten"
};
void from_json(const jsonw::Json& j, UploadFileChunkReply& v);

struct CloseUpload {
  std::string SessionID;     // "session_id"
  std::string FileID;        // "file_id"
  int64_t Size = 0;          // "file_size"
  std::string TempLocation;  // "temp_location"
};
void to_json(jsonw::Json& j, const CloseUpload& v);

struct CloseUploadResponse {
  std::string FileID;    // "FileID"
  std::string FileHash;  // "FileHash"
  int64_t Size = 0;      // "Size"
};
void from_json(const jsonw::Json& j, CloseUploadResponse& v);

struct ModTimeFile {
  std::string SessionID;             // "session_id"
  std::string FileID;                // "file_id"
  std::string FileModificationTime;  // "file_modification_time": decimal seconds
};
void to_json(jsonw::Json& j, const ModTimeFile& v);

struct Permissions {
  std::string SessionID;     // "session_id"
  std::string FileID;        // "file_id"
  int64_t FileIsPublic = 0;  // "file_ispublic"
};
void to_json(jsonw::Json& j, const Permissions& v);

}  // namespace zorvex::backend::opendrive::api
