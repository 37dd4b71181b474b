#pragma once
// The drive service's records (version 1.0 of its item API), their JSON forms, the JSON form of its
// timestamps and its error record.
//
// Reading: keys not listed here are ignored; a key that is absent (or null) leaves the field's
// default (an optional record stays empty). A record of the wrong JSON type, or a timestamp that is
// not RFC 3339 text, fails the decoding of the whole answer ("json: …").
//
// Writing: fields in the order declared; optional records are written as null when empty unless a
// record's comment says they are left out.
//
// Thread-safety: plain values.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::onedrive::api {

// A point in time. Written as UTC with whole seconds ("2020-03-01T02:05:06Z", the fraction
// dropped); read from RFC 3339 text with an optional fraction and "Z" or "±hh:mm", keeping the zone.
// Never set: the zero time.
struct Timestamp {
  Time t;
  bool IsZero() const { return t.IsZero(); }
};
void to_json(jsonw::Json& j, const Timestamp& v);
void from_json(const jsonw::Json& j, Timestamp& v);
// The text written for t.
std::string FormatTimestamp(Time t);

struct ItemReference {
  std::string DriveID;    // "driveId"
  std::string ID;         // "id"
  std::string Path;       // "path"
  std::string DriveType;  // "driveType"
};
struct FolderFacet {
  int64_t ChildCount = 0;  // "childCount"
};
struct HashesType {
  std::string Sha1Hash;      // "sha1Hash", hexadecimal
  std::string Crc32Hash;     // "crc32Hash"
  std::string QuickXorHash;  // "quickXorHash", standard Base64
};
struct FileFacet {
  std::string MimeType;  // "mimeType"
  HashesType Hashes;     // "hashes"
};
struct PackageFacet {
  std::string Type;  // "type"; "oneNote" for a notebook
};
struct DeletedFacet {};
struct FileSystemInfoFacet {
  Timestamp CreatedDateTime;       // "createdDateTime"
  Timestamp LastModifiedDateTime;  // "lastModifiedDateTime"
};
struct Identity {
  std::string DisplayName;  // "displayName"
  std::string ID;           // "id"
};
struct IdentitySet {
  Identity User, Application, Device;  // "user", "application", "device"
  bool Empty() const;
};

struct RemoteItemFacet {
  std::string ID;
  std::string Name;
  IdentitySet CreatedBy, LastModifiedBy;
  Timestamp CreatedDateTime, LastModifiedDateTime;
  std::optional<FolderFacet> Folder;
  std::optional<FileFacet> File;
  std::optional<PackageFacet> Package;
  std::optional<FileSystemInfoFacet> FileSystemInfo;
  std::optional<ItemReference> ParentReference;
  int64_t Size = 0;
  std::string WebURL;  // "webUrl"
};

// A file, a folder, a notebook package, or an entry standing for an item of another drive.
struct Item {
  std::string ID;     // "id"
  std::string Name;   // "name"
  std::string ETag;   // "eTag"
  std::string CTag;   // "cTag"
  IdentitySet CreatedBy, LastModifiedBy;
  Timestamp CreatedDateTime, LastModifiedDateTime;
  int64_t Size = 0;
  std::optional<ItemReference> ParentReference;
  std::string WebURL;
  std::string Description;
  std::optional<FolderFacet> Folder;
  std::optional<FileFacet> File;
  std::optional<RemoteItemFacet> RemoteItem;
  std::optional<FileSystemInfoFacet> FileSystemInfo;
  std::optional<PackageFacet> Package;
  std::optional<DeletedFacet> Deleted;

  // Each looks at the remote item first (GetParentReference the other way round).
  // "driveID#itemID" (see GetID in the implementation notes of the header's users).
  std::string GetID() const;
  std::string GetName() const;
  const std::optional<FolderFacet>& GetFolder() const;
  const std::optional<PackageFacet>& GetPackage() const;
  std::string GetPackageType() const;
  const std::optional<FileFacet>& GetFile() const;
  const std::optional<FileSystemInfoFacet>& GetFileSystemInfo() const;
  int64_t GetSize() const;
  std::string GetWebURL() const;
  const IdentitySet& GetCreatedBy() const;
  const IdentitySet& GetLastModifiedBy() const;
  Timestamp GetCreatedDateTime() const;
  Timestamp GetLastModifiedDateTime() const;
  const std::optional<ItemReference>& GetParentReference() const;
  std::string GetDriveID() const;
  bool IsRemote() const { return RemoteItem.has_value(); }
};

struct Quota {
  int64_t Total = 0, Used = 0, Remaining = 0, Deleted = 0;
  std::string State;
};
struct Drive {
  std::string ID;         // "id"
  std::string DriveType;  // "driveType"
  IdentitySet Owner;      // "owner"
  api::Quota Quota;       // "quota"
};
struct ListChildrenResponse {
  std::vector<Item> Value;  // "value"
  std::string NextLink;     // "@odata.nextLink"; empty on the last page
};
struct CreateItemRequest {
  std::string Name;
  FolderFacet Folder;            // always written
  std::string ConflictBehavior;  // "@name.conflictBehavior"
};
struct CreateShareLinkRequest {
  std::string Type;
  std::string Scope;  // left out when empty
};
struct CreateShareLinkResponse {
  std::string ID;
  std::vector<std::string> Roles;
  struct Link {
    std::string Type, Scope, WebURL;
    struct Application {
      std::string ID, DisplayName;
    } Application;
  } Link;
};
struct CopyItemRequest {
  ItemReference ParentReference;    // always written
  std::optional<std::string> Name;  // null when absent
};
struct MoveItemRequest {
  std::optional<ItemReference> ParentReference;       // left out when absent
  std::string Name;                                   // left out when empty
  std::optional<FileSystemInfoFacet> FileSystemInfo;  // left out when absent
};
struct SetFileSystemInfo {
  FileSystemInfoFacet FileSystemInfo;
};
struct CreateUploadRequest {
  SetFileSystemInfo Item;  // "item"
};
struct CreateUploadResponse {
  std::string UploadURL;                        // "uploadUrl"
  Timestamp ExpirationDateTime;                 // "expirationDateTime"
  std::vector<std::string> NextExpectedRanges;  // "nextExpectedRanges"
};
struct AsyncOperationStatus {
  double PercentageComplete = 0;  // "percentageComplete"
  std::string Status;             // "status"
};

// The service's error record {"error":{"code","message","innererror":{"code"}}}, and the error value
// of every failed request. Its text: code, then ": " and the inner code when there is one, then
// ": " and the message ("itemNotFound: Item not found").
struct ErrorRecord {
  std::string Code, Message, InnerCode;
};
void from_json(const jsonw::Json& j, ErrorRecord& v);

class Error final : public ErrorNode {
 public:
  Error(ErrorRecord r, int status) : r_(std::move(r)), status_(status) {}
  std::string Message() const override;
  const std::string& code() const { return r_.Code; }
  const std::string& inner_code() const { return r_.InnerCode; }
  // The HTTP status the error came with (0 when made otherwise).
  int status() const { return status_; }

 private:
  ErrorRecord r_;
  int status_;
};
::zorvex::Error NewError(std::string code, std::string message, std::string inner_code = {}, int status = 0);
// The service error in err's chain with that code, or null.
const Error* FindError(const ::zorvex::Error& err, std::string_view code = {});

#define ZX_ONEDRIVE_JSON(T)                      \
  void to_json(jsonw::Json& j, const T& v);      \
  void from_json(const jsonw::Json& j, T& v);
ZX_ONEDRIVE_JSON(ItemReference)
ZX_ONEDRIVE_JSON(FolderFacet)
ZX_ONEDRIVE_JSON(HashesType)
ZX_ONEDRIVE_JSON(FileFacet)
ZX_ONEDRIVE_JSON(PackageFacet)
ZX_ONEDRIVE_JSON(DeletedFacet)
ZX_ONEDRIVE_JSON(FileSystemInfoFacet)
ZX_ONEDRIVE_JSON(Identity)
ZX_ONEDRIVE_JSON(IdentitySet)
ZX_ONEDRIVE_JSON(RemoteItemFacet)
ZX_ONEDRIVE_JSON(Item)
ZX_ONEDRIVE_JSON(Quota)
ZX_ONEDRIVE_JSON(Drive)
ZX_ONEDRIVE_JSON(ListChildrenResponse)
ZX_ONEDRIVE_JSON(CreateItemRequest)
ZX_ONEDRIVE_JSON(CreateShareLinkRequest)
ZX_ONEDRIVE_JSON(CreateShareLinkResponse)
ZX_ONEDRIVE_JSON(CopyItemRequest)
ZX_ONEDRIVE_JSON(MoveItemRequest)
ZX_ONEDRIVE_JSON(SetFileSystemInfo)
ZX_ONEDRIVE_JSON(CreateUploadRequest)
ZX_ONEDRIVE_JSON(CreateUploadResponse)
ZX_ONEDRIVE_JSON(AsyncOperationStatus)
#undef ZX_ONEDRIVE_JSON

}  // namespace zorvex::backend::onedrive::api
