#pragma once
// A small client of the Drive API version 3 (and version 2 for files.get only): the file, list and
// shared-drive records, the service's error record, and the calls the drive backend makes. Every
// call is one exchange (no retries: the backend runs each inside its pacer with its own retry
// decision); the media upload sends content below 8 MiB with its metadata as one
// multipart/related request and larger content as a resumable session of 8 MiB pieces.
//
//   api::Service svc(client, {.api = "https://HOST/drive/v3/", .v2 = ..., .upload = "https://HOST"});
//   api::FileList page;
//   Error err = svc.FilesList(ctx, params, &page);
//
// Errors: a reply outside 200-299 becomes a GoogleError (status, message, error items with a
// reason), decoded from the JSON error reply {"error":{"code","message","errors":[{"reason"}]}};
// a reply that is not such a record keeps its status and the body as message. Transport errors are
// returned unchanged.
//
// Thread-safety: records are plain values; a Service may be used by many threads at once.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "fs/rest/rest.h"

namespace zorvex::backend::drive::api {

inline constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";
// The piece size of the client's own resumable media upload, and the largest content it sends in
// one multipart request (less than this).
inline constexpr int64_t kMediaChunkSize = 8 << 20;

struct User {
  bool Me = false;
  std::string EmailAddress;
};

// A Drive file resource. Only the fields the backend reads or sets; empty fields are not sent.
struct File {
  std::string Id;
  std::string Name;
  std::string Description;
  int64_t Size = 0;  // the wire form is a decimal text
  std::string Md5Checksum;
  bool Trashed = false;
  bool TrashedSet = false;  // Trashed is sent only when set
  std::string ModifiedTime;
  std::string CreatedTime;
  std::string MimeType;
  std::vector<std::string> Parents;
  std::string WebViewLink;
  std::vector<User> Owners;
  std::vector<std::string> Spaces;
  int64_t QuotaBytesUsed = 0;
  std::string DownloadUrl;  // version 2 only
};
void to_json(jsonw::Json& j, const File& f);
void from_json(const jsonw::Json& j, File& f);

struct FileList {
  std::vector<File> Files;
  std::string NextPageToken;
};
void to_json(jsonw::Json& j, const FileList& l);
void from_json(const jsonw::Json& j, FileList& l);

struct TeamDrive {
  std::string Id;
  std::string Name;
};
struct TeamDriveList {
  std::vector<TeamDrive> TeamDrives;
  std::string NextPageToken;
};
void to_json(jsonw::Json& j, const TeamDriveList& l);
void from_json(const jsonw::Json& j, TeamDriveList& l);

// about.get: the formats (document type → export types; file type → document types) and the
// storage quota (byte counts; the wire form is decimal text, absent fields are 0).
struct StorageQuota {
  int64_t Limit = 0;
  int64_t Usage = 0;
  int64_t UsageInDrive = 0;
  int64_t UsageInDriveTrash = 0;
};
struct About {
  std::map<std::string, std::vector<std::string>> ExportFormats;
  std::map<std::string, std::vector<std::string>> ImportFormats;
  StorageQuota Quota;
};
void to_json(jsonw::Json& j, const About& a);
void from_json(const jsonw::Json& j, About& a);

// permissions.create.
struct Permission {
  std::string Role;
  std::string Type;
};

// One changes.list entry: the file ID and, when the service sent it, the file.
struct Change {
  std::string FileId;
  std::optional<File> Item;
};
struct ChangeList {
  std::vector<Change> Changes;
  std::string NextPageToken;
  std::string NewStartPageToken;
};
void to_json(jsonw::Json& j, const ChangeList& l);
void from_json(const jsonw::Json& j, ChangeList& l);

// One item of an error reply.
struct ErrorItem {
  std::string Domain;
  std::string Reason;
  std::string Message;
};

// The service's error: "Error %d: %s" with the status and message, then ", %s" with the first
// reason when there is one.
class GoogleError final : public ErrorNode {
 public:
  GoogleError(int code, std::string message, std::vector<ErrorItem> items)
      : code_(code), message_(std::move(message)), items_(std::move(items)) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::vector<ErrorItem>& items() const { return items_; }

 private:
  int code_;
  std::string message_;
  std::vector<ErrorItem> items_;
};
Error NewGoogleError(int code, std::string message, std::vector<ErrorItem> items = {});
// The error of a reply: its body decoded as the error record (status and body text otherwise).
Error ErrorFromReply(int status, const std::string& body);
// The JSON error reply a server sends for an error.
jsonw::Json ErrorReply(int code, const std::string& message, const std::string& reason);

// Where the service answers.
struct Endpoints {
  std::string api;     // version 3 base, ending in "/drive/v3/"
  std::string v2;      // version 2 base, ending in "/drive/v2/"
  std::string upload;  // host of "/upload/drive/v3/files"
};

class Service {
 public:
  Service(std::shared_ptr<const fshttp::Doer> client, Endpoints ep);

  const Endpoints& endpoints() const { return ep_; }
  const std::shared_ptr<const fshttp::Doer>& client() const { return client_; }
  rest::Client& rest() const { return *srv_; }

  // files.list with the given query parameters.
  Error FilesList(const Context& ctx, const rest::Values& params, FileList* out) const;
  // files.get (metadata).
  Error FilesGet(const Context& ctx, const std::string& id, const rest::Values& params, File* out) const;
  // Version 2 files.get (metadata).
  Error V2FilesGet(const Context& ctx, const std::string& id, const rest::Values& params, File* out) const;
  // files.create without content (folders).
  Error FilesCreate(const Context& ctx, const File& meta, const rest::Values& params, File* out) const;
  // files.update of metadata only.
  Error FilesUpdate(const Context& ctx, const std::string& id, const File& meta, const rest::Values& params,
                    File* out) const;
  // files.delete.
  Error FilesDelete(const Context& ctx, const std::string& id, const rest::Values& params) const;
  // files.copy of id with the new file's metadata.
  Error FilesCopy(const Context& ctx, const std::string& id, const File& meta, const rest::Values& params,
                  File* out) const;
  // files.emptyTrash.
  Error FilesEmptyTrash(const Context& ctx) const;
  // about.get.
  Error AboutGet(const Context& ctx, const rest::Values& params, About* out) const;
  // permissions.create on a file or folder.
  Error PermissionsCreate(const Context& ctx, const std::string& id, const Permission& perm,
                          const rest::Values& params) const;
  // changes.getStartPageToken.
  Error ChangesGetStartPageToken(const Context& ctx, const rest::Values& params, std::string* token) const;
  // changes.list.
  Error ChangesList(const Context& ctx, const rest::Values& params, ChangeList* out) const;
  // teamdrives.list.
  Error TeamDrivesList(const Context& ctx, const rest::Values& params, TeamDriveList* out) const;
  // files.create (empty id) or files.update (id) with content: below 8 MiB one multipart/related
  // request, else a resumable session in 8 MiB pieces. media is read once; size may be unknown.
  Error MediaUpload(const Context& ctx, const std::string& id, const File& meta, const rest::Values& params,
                    io::Reader& media, const std::string& media_type, File* out) const;

 private:
  Error call(const Context& ctx, const std::string& method, const std::string& root, const std::string& path,
             const rest::Values& params, const File* body, jsonw::Json* out) const;
  Error callJSON(const Context& ctx, const std::string& method, const std::string& path, const rest::Values& params,
                 const jsonw::Json* body, jsonw::Json* out) const;

  std::shared_ptr<const fshttp::Doer> client_;
  Endpoints ep_;
  std::shared_ptr<rest::Client> srv_;
};

// The query text of a query-parameter path escape: every byte but letters, digits and "-_.~"
// as "%XX".
std::string PathEscape(std::string_view s);

}  // namespace zorvex::backend::drive::api
