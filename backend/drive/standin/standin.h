#pragma once
// A stand-in Drive service for the drive backend's tests and benchmarks, on the stand-in kit
// (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens).
//
// Its records are its own, written from the service's description (never the backend's api/
// records), and it keeps to the service's rules, so that what the backend gets wrong fails here:
//  - a query parameter the call does not take is answered 400, reason "invalidParameter";
//  - `fields` is honoured: an answer holds only the fields asked for (without `fields`, or with it
//    empty, the service's defaults: "kind,id,name,mimeType" for a file); a field the resource does
//    not have is answered 400 "Invalid field selection NAME"; about.get requires `fields`;
//  - a request body holding a key a file resource does not have is answered 400; `parents` in an
//    update is answered 403 "fieldNotWritable" (addParents/removeParents move files);
//  - items on a shared drive are reached only with supportsAllDrives=true (else 404), listed only
//    with includeItemsFromAllDrives=true, and a listing names its shared drive with driveId and
//    corpora=drive together (either alone is answered 400);
//  - `spaces` chooses between the drive and the application data folder ("appDataFolder", also an
//    alias of that folder); items of the one are never listed in the other;
//  - `modifiedTime` is kept as the service keeps it: in UTC with milliseconds and "Z"
//    ("2020-01-02T03:04:05.000Z"), whatever precision and zone were sent.
//
// It evaluates the files.list query grammar the backend builds (terms trashed=…, sharedWithMe=true,
// 'ID' in parents, name='…', mimeType='…' and mimeType!='…' joined by "and"/"or" with
// parentheses; anything else is answered 400 "Invalid Value", reason "invalid"), pages by
// pageToken (pageSize, default 100), serves files.get/create/update/delete, downloads with ranges
// (alt=media, acknowledgeAbuse for files marked abusive), the version 2 files.get with a
// downloadUrl, teamdrives.list, multipart/related uploads, resumable sessions (Location,
// Content-Range, 308 then 200; a chunk that does not start where the last one ended is refused),
// and the service-account token call (a signed assertion checked against the key it issued).
//
// Google documents: about.get publishes export and import formats (Formats()) and the storage
// quota (SetQuota); a document's content is what every export of it serves, through files.export
// (the mimeType must be one of its type's export formats, else 400) or the Docs-host links under
// "/docs" (document, spreadsheets, presentation, drawings). An upload whose mimeType is a Google
// type (not a folder) makes a document: the uploaded bytes become its export content.
//
// Server-side calls: files.copy, files.update with addParents/removeParents and trashed,
// files.emptyTrash (trashed items are deleted), permissions.create (Permissions). Every create,
// update, copy, delete and SetField is a change: changes.getStartPageToken hands out the position
// in the change log, changes.list pages from a position (pageSize, default 100) with the file's
// name, parents and mimeType (none for a deleted file), ending with newStartPageToken.
//
// Route names for Count/Log/AddFault: "files.list", "files.get", "files.create", "files.update",
// "files.delete", "files.copy", "files.export", "files.emptyTrash", "about.get", "permissions.create",
// "changes.getStartPageToken", "changes.list", "docs.export", "download", "v2.files.get", "v2.download",
// "teamdrives.list", "upload.multipart", "upload.start", "upload.chunk", "sa.token", and the kit's
// "oauth.token".
//
// The top folder has the alias "root" and the real ID kRootID; items report parents by real ID.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"

namespace zorvex::drivestandin {

inline constexpr const char* kRootID = "0AtopFolder";
// The application data folder's real ID; its alias is "appDataFolder".
inline constexpr const char* kAppDataID = "0AappData";
inline constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";

// A file's owner ("owners": "me", "emailAddress").
struct User {
  bool Me = false;
  std::string EmailAddress;
};

// A file resource as the service keeps it. On the wire: "id", "name", "description", "size" and
// "quotaBytesUsed" (decimal texts, only for items other than folders), "md5Checksum" (files with
// content), "trashed", "modifiedTime", "createdTime", "mimeType", "parents", "webViewLink",
// "owners", "spaces", "driveId" (items of a shared drive).
struct File {
  std::string Id;
  std::string Name;
  std::string Description;
  int64_t Size = 0;
  std::string Md5Checksum;
  bool Trashed = false;
  std::string ModifiedTime;  // "2020-01-02T03:04:05.000Z"
  std::string CreatedTime;
  std::string MimeType;
  std::vector<std::string> Parents;
  std::string WebViewLink;
  std::vector<User> Owners;
  std::vector<std::string> Spaces;
  int64_t QuotaBytesUsed = 0;
  std::string DriveId;
};

// about.get's "storageQuota" ("limit", "usage", "usageInDrive", "usageInDriveTrash", decimal texts).
struct StorageQuota {
  int64_t Limit = 0;
  int64_t Usage = 0;
  int64_t UsageInDrive = 0;
  int64_t UsageInDriveTrash = 0;
};

class FakeDrive {
 public:
  // Request bodies above max_body_bytes are refused (413).
  static Result<std::unique_ptr<FakeDrive>> Start(int64_t max_body_bytes = 80LL << 20);
  ~FakeDrive();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  const std::string& URL() const { return kit_->URL(); }
  // A stored token for the remote's "token" setting (refreshable at the kit's OAuth endpoint).
  std::string TokenJSON();
  // A service-account key (JSON) whose token_uri is this stand-in.
  std::string ServiceAccountKey() const;
  // The subject ("sub") of the last service-account assertion, empty when none had one.
  std::string LastSubject();

  std::string AddFolder(const std::string& parent, const std::string& name);
  std::string AddFile(const std::string& parent, const std::string& name, const std::string& content,
                      const std::string& mime_type = "application/octet-stream",
                      const std::string& modified = "2020-01-02T03:04:05.000Z");
  // A Google document (no checksum, size 0) whose exports serve content.
  std::string AddDocument(const std::string& parent, const std::string& name, const std::string& mime_type,
                          std::string content = "");
  // The formats about.get publishes: document type → export types, file type → document types.
  static const std::map<std::string, std::vector<std::string>>& ExportFormats();
  static const std::map<std::string, std::vector<std::string>>& ImportFormats();
  // The storage quota about.get reports (limit 0: none is sent).
  void SetQuota(const StorageQuota& q);
  // The permissions made on a file, as "role/type".
  std::vector<std::string> Permissions(const std::string& id);
  // Every node, trashed ones too, of a folder.
  std::vector<File> AllChildren(const std::string& parent);
  void AddParent(const std::string& id, const std::string& parent);
  void SetField(const std::string& id, const std::function<void(File&)>& fn);
  void MarkAbusive(const std::string& id);
  void AddTeamDrive(const std::string& id, const std::string& name);
  std::optional<File> Get(const std::string& id);
  std::string Content(const std::string& id);
  // The live (untrashed) children of a folder.
  std::vector<File> Children(const std::string& parent);
  // Sessions opened and not finished.
  int OpenSessions();

 private:
  struct Node {
    File f;
    bool document = false;
    std::shared_ptr<const std::string> content;
    bool abusive = false;
  };
  // What a request body sets of a file: only the keys present.
  struct Meta {
    std::optional<std::string> name, description, mime_type, modified_time;
    std::optional<bool> trashed;
    std::vector<std::string> parents;
  };
  struct TeamDrive {
    std::string id, name;
  };
  struct Change {
    std::string file_id;
    std::optional<File> file;  // absent when the file is gone
  };
  struct Session {
    std::string file_id;  // empty: create
    Meta meta;
    std::string media_type;
    std::string fields;  // what the start asked for
    int64_t total = -1;
    std::string data;
  };

  FakeDrive() = default;
  void addRoutes();
  bool authorized(standin::Call& c);
  std::string newID();
  std::string realID(const std::string& id) const {
    return id == "root" ? kRootID : id == "appDataFolder" ? kAppDataID : id;
  }
  File createLocked(const Meta& meta, std::string content, const std::string& media_type);
  File updateLocked(const std::string& id, const Meta& meta, const std::string* content);
  // The file resource's JSON, every field the stand-in keeps.
  jsonw::Json fileJSON(const Node& n) const;
  // A node the call may reach: absent, or on a shared drive without supportsAllDrives=true, is a
  // 404 answered here (nullptr).
  Node* reachLocked(standin::Call& c, const std::string& id);
  void changeLocked(const std::string& id);
  // The file metadata of a request body (or of a multipart upload's first part); false when the
  // body is refused (answered here).
  bool readMeta(standin::Call& c, bool update, Meta& out);
  bool readMetaJSON(standin::Call& c, const jsonw::Json& body, bool update, Meta& out);
  void exportRoute(standin::Call& c, const std::string& id, const std::string& mime_type);
  void saToken(standin::Call& c);

  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<standin::OAuthServer> oauth_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<std::string, Node> nodes_;
  std::vector<std::string> order_;  // creation order
  std::map<std::string, uint64_t> seq_;                         // id → creation number
  std::map<std::string, std::vector<std::string>> children_;  // parent id → ids (may hold stale ones)
  std::vector<TeamDrive> team_drives_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, bool> sa_tokens_;
  std::string sa_key_pem_, sa_pub_pem_;
  std::string last_subject_;
  StorageQuota quota_;
  std::map<std::string, std::vector<std::string>> permissions_;
  std::vector<Change> changes_;
};

}  // namespace zorvex::drivestandin
