#pragma once
// A stand-in Drive service for the drive backend's tests and benchmarks, on the stand-in kit
// (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens).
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
#include <string>
#include <vector>

#include "backend/drive/api/api.h"
#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"

namespace zorvex::drivestandin {

namespace api = backend::drive::api;

inline constexpr const char* kRootID = "0AtopFolder";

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
  void SetQuota(const api::StorageQuota& q);
  // The permissions made on a file, as "role/type".
  std::vector<std::string> Permissions(const std::string& id);
  // Every node, trashed ones too, of a folder.
  std::vector<api::File> AllChildren(const std::string& parent);
  void AddParent(const std::string& id, const std::string& parent);
  void SetField(const std::string& id, const std::function<void(api::File&)>& fn);
  void MarkAbusive(const std::string& id);
  void AddTeamDrive(const std::string& id, const std::string& name);
  std::optional<api::File> Get(const std::string& id);
  std::string Content(const std::string& id);
  // The live (untrashed) children of a folder.
  std::vector<api::File> Children(const std::string& parent);
  // Sessions opened and not finished.
  int OpenSessions();

 private:
  struct Node {
    api::File f;
    bool document = false;
    std::shared_ptr<const std::string> content;
    bool abusive = false;
  };
  struct Session {
    std::string file_id;  // empty: create
    api::File meta;
    std::string media_type;
    int64_t total = -1;
    std::string data;
  };

  FakeDrive() = default;
  void addRoutes();
  bool authorized(standin::Call& c);
  std::string newID();
  std::string realID(const std::string& id) const { return id == "root" ? kRootID : id; }
  api::File createLocked(api::File meta, std::string content, const std::string& media_type);
  api::File updateLocked(const std::string& id, const api::File& meta, const std::string* content);
  void changeLocked(const std::string& id);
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
  std::vector<api::TeamDrive> team_drives_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, bool> sa_tokens_;
  std::string sa_key_pem_, sa_pub_pem_;
  std::string last_subject_;
  api::StorageQuota quota_;
  std::map<std::string, std::vector<std::string>> permissions_;
  std::vector<api::Change> changes_;
};

}  // namespace zorvex::drivestandin
