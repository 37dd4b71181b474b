/*
 * Converts the drive service's records to and from JSON, builds and searches its error values, and
 * answers questions about an item that may stand for one on another drive. The JSON library finds
 * the to_json and from_json overloads by argument type, so a nested record is handled by its own
 * pair and a listing page reaches down through items to facets and timestamps. Decoding stores an
 * item's own fields and its remote record side by side without merging them. The Item accessors
 * choose between the two at call time, each for its own field alone, so one item can answer with a
 * remote name and a local size.
 */
#include "backend/onedrive/api/api.h"

#include <stdexcept>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::onedrive::api {

namespace {

using rest::json::Get;
using rest::json::GetOpt;

// Turns an empty optional into an explicit JSON null, so the key stays in the object. Writers that
// must drop the key instead, such as the one for MoveItemRequest, test the field themselves and
// don't come through here.
template <class T>
jsonw::Json optJSON(const std::optional<T>& v) {
  if (!v) return nullptr;
  return jsonw::Json(*v);
}
// Called first by the record readers, so a value of the wrong JSON type throws before any field of
// the target has been touched. The name passed in serves only the error text.
void requireObject(const jsonw::Json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string("cannot unmarshal into ") + what);
}

}  // namespace

std::string FormatTimestamp(Time t) {
  // Rebuilding the time from whole seconds with a zero second argument drops the fraction, and
  // UTC() then normalises the zone: 03:05:06.789+01:00 comes out as 02:05:06Z.
  std::string s = Time::Unix(t.UnixSec(), 0).UTC().RFC3339();
  return s;
}

// An unset time is written as text too, never as null, because this overload has no zero check.
void to_json(jsonw::Json& j, const Timestamp& v) { j = FormatTimestamp(v.t); }

void from_json(const jsonw::Json& j, Timestamp& v) {
  if (!j.is_string()) throw std::invalid_argument("timestamp is not a string");
  // Binds to the string held inside j, without a copy; the type check above must come first, since
  // get_ref throws the library's own exception on a mismatch.
  const std::string& s = j.get_ref<const std::string&>();
  auto t = Time::ParseRFC3339(s);
  if (!t) throw std::invalid_argument("parsing time \"" + s + "\" as RFC 3339");
  // Assigned only after a successful parse, so a bad text leaves the earlier time in place.
  v.t = *t;
}

// One non-empty string among the six is enough to count as filled: a set with nothing but a device
// ID is not empty. GetCreatedBy and GetLastModifiedBy rely on this to decide whether the remote
// item's set replaces the local one.
bool IdentitySet::Empty() const {
  return User.DisplayName.empty() && User.ID.empty() && Application.DisplayName.empty() && Application.ID.empty() &&
         Device.DisplayName.empty() && Device.ID.empty();
}

void to_json(jsonw::Json& j, const ItemReference& v) {
  j = jsonw::Json::object({{"driveId", v.DriveID}, {"id", v.ID}, {"path", v.Path}, {"driveType", v.DriveType}});
}
void from_json(const jsonw::Json& j, ItemReference& v) {
  requireObject(j, "ItemReference");
  Get(j, "driveId", v.DriveID);
  Get(j, "id", v.ID);
  Get(j, "path", v.Path);
  Get(j, "driveType", v.DriveType);
}
void to_json(jsonw::Json& j, const FolderFacet& v) { j = jsonw::Json::object({{"childCount", v.ChildCount}}); }
void from_json(const jsonw::Json& j, FolderFacet& v) {
  requireObject(j, "FolderFacet");
  Get(j, "childCount", v.ChildCount);
}
void to_json(jsonw::Json& j, const HashesType& v) {
  j = jsonw::Json::object({{"sha1Hash", v.Sha1Hash}, {"crc32Hash", v.Crc32Hash}, {"quickXorHash", v.QuickXorHash}});
}
void from_json(const jsonw::Json& j, HashesType& v) {
  requireObject(j, "HashesType");
  Get(j, "sha1Hash", v.Sha1Hash);
  Get(j, "crc32Hash", v.Crc32Hash);
  Get(j, "quickXorHash", v.QuickXorHash);
}
// Hashes is a plain member, not an optional, so the "hashes" object is written even when its
// strings are blank.
void to_json(jsonw::Json& j, const FileFacet& v) { j = jsonw::Json::object({{"mimeType", v.MimeType}, {"hashes", v.Hashes}}); }
void from_json(const jsonw::Json& j, FileFacet& v) {
  requireObject(j, "FileFacet");
  Get(j, "mimeType", v.MimeType);
  Get(j, "hashes", v.Hashes);
}
void to_json(jsonw::Json& j, const PackageFacet& v) { j = jsonw::Json::object({{"type", v.Type}}); }
void from_json(const jsonw::Json& j, PackageFacet& v) {
  requireObject(j, "PackageFacet");
  Get(j, "type", v.Type);
}
// The facet has no members; its presence is the whole message. Inside an Item, a set facet becomes
// {} and an unset one becomes null, and that difference is what marks a deleted item.
void to_json(jsonw::Json& j, const DeletedFacet&) { j = jsonw::Json::object(); }
void from_json(const jsonw::Json& j, DeletedFacet&) { requireObject(j, "DeletedFacet"); }
void to_json(jsonw::Json& j, const FileSystemInfoFacet& v) {
  j = jsonw::Json::object({{"createdDateTime", v.CreatedDateTime}, {"lastModifiedDateTime", v.LastModifiedDateTime}});
}
void from_json(const jsonw::Json& j, FileSystemInfoFacet& v) {
  requireObject(j, "FileSystemInfoFacet");
  Get(j, "createdDateTime", v.CreatedDateTime);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
}
void to_json(jsonw::Json& j, const Identity& v) { j = jsonw::Json::object({{"displayName", v.DisplayName}, {"id", v.ID}}); }
void from_json(const jsonw::Json& j, Identity& v) {
  requireObject(j, "Identity");
  Get(j, "displayName", v.DisplayName);
  Get(j, "id", v.ID);
}
void to_json(jsonw::Json& j, const IdentitySet& v) {
  j = jsonw::Json::object({{"user", v.User}, {"application", v.Application}, {"device", v.Device}});
}
void from_json(const jsonw::Json& j, IdentitySet& v) {
  requireObject(j, "IdentitySet");
  Get(j, "user", v.User);
  Get(j, "application", v.Application);
  Get(j, "device", v.Device);
}

// The optional facets go through optJSON and may become null, while the identity sets and times
// are plain members and are written in full even when blank.
void to_json(jsonw::Json& j, const RemoteItemFacet& v) {
  j = jsonw::Json::object({{"id", v.ID},
                           {"name", v.Name},
                           {"createdBy", v.CreatedBy},
                           {"lastModifiedBy", v.LastModifiedBy},
                           {"createdDateTime", v.CreatedDateTime},
                           {"lastModifiedDateTime", v.LastModifiedDateTime},
                           {"folder", optJSON(v.Folder)},
                           {"file", optJSON(v.File)},
                           {"package", optJSON(v.Package)},
                           {"fileSystemInfo", optJSON(v.FileSystemInfo)},
                           {"parentReference", optJSON(v.ParentReference)},
                           {"size", v.Size},
                           {"webUrl", v.WebURL}});
}
void from_json(const jsonw::Json& j, RemoteItemFacet& v) {
  requireObject(j, "RemoteItemFacet");
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "createdBy", v.CreatedBy);
  Get(j, "lastModifiedBy", v.LastModifiedBy);
  Get(j, "createdDateTime", v.CreatedDateTime);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  // GetOpt goes with the optional fields, where being present carries meaning of its own: an
  // engaged Folder or File is what tells the two kinds of item apart, even if the facet's contents
  // are all defaults.
  GetOpt(j, "folder", v.Folder);
  GetOpt(j, "file", v.File);
  GetOpt(j, "package", v.Package);
  GetOpt(j, "fileSystemInfo", v.FileSystemInfo);
  GetOpt(j, "parentReference", v.ParentReference);
  Get(j, "size", v.Size);
  Get(j, "webUrl", v.WebURL);
}

void to_json(jsonw::Json& j, const Item& v) {
  j = jsonw::Json::object({{"id", v.ID},
                           {"name", v.Name},
                           {"eTag", v.ETag},
                           {"cTag", v.CTag},
                           {"createdBy", v.CreatedBy},
                           {"lastModifiedBy", v.LastModifiedBy},
                           {"createdDateTime", v.CreatedDateTime},
                           {"lastModifiedDateTime", v.LastModifiedDateTime},
                           {"size", v.Size},
                           {"parentReference", optJSON(v.ParentReference)},
                           {"webUrl", v.WebURL},
                           {"description", v.Description},
                           {"folder", optJSON(v.Folder)},
                           {"file", optJSON(v.File)},
                           {"remoteItem", optJSON(v.RemoteItem)},
                           {"fileSystemInfo", optJSON(v.FileSystemInfo)},
                           {"package", optJSON(v.Package)},
                           {"deleted", optJSON(v.Deleted)}});
}
// ListingSax in listing.cpp fills the same Item fields with key tests of its own and skips some of
// the keys read here. A key added or renamed here therefore needs a matching change there if
// listings are to see it.
void from_json(const jsonw::Json& j, Item& v) {
  requireObject(j, "Item");
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "eTag", v.ETag);
  Get(j, "cTag", v.CTag);
  Get(j, "createdBy", v.CreatedBy);
  Get(j, "lastModifiedBy", v.LastModifiedBy);
  Get(j, "createdDateTime", v.CreatedDateTime);
  Get(j, "lastModifiedDateTime", v.LastModifiedDateTime);
  Get(j, "size", v.Size);
  GetOpt(j, "parentReference", v.ParentReference);
  Get(j, "webUrl", v.WebURL);
  Get(j, "description", v.Description);
  GetOpt(j, "folder", v.Folder);
  GetOpt(j, "file", v.File);
  GetOpt(j, "remoteItem", v.RemoteItem);
  GetOpt(j, "fileSystemInfo", v.FileSystemInfo);
  GetOpt(j, "package", v.Package);
  GetOpt(j, "deleted", v.Deleted);
}

// Counts of zero are written like any other number; zero is also the field default, so a reader of
// the record can't tell a reported 0 from a missing count.
void to_json(jsonw::Json& j, const Quota& v) {
  j = jsonw::Json::object(
      {{"total", v.Total}, {"used", v.Used}, {"remaining", v.Remaining}, {"deleted", v.Deleted}, {"state", v.State}});
}
void from_json(const jsonw::Json& j, Quota& v) {
  requireObject(j, "Quota");
  Get(j, "total", v.Total);
  Get(j, "used", v.Used);
  Get(j, "remaining", v.Remaining);
  Get(j, "deleted", v.Deleted);
  Get(j, "state", v.State);
}
void to_json(jsonw::Json& j, const Drive& v) {
  j = jsonw::Json::object({{"id", v.ID}, {"driveType", v.DriveType}, {"owner", v.Owner}, {"quota", v.Quota}});
}
void from_json(const jsonw::Json& j, Drive& v) {
  requireObject(j, "Drive");
  Get(j, "id", v.ID);
  Get(j, "driveType", v.DriveType);
  Get(j, "owner", v.Owner);
  Get(j, "quota", v.Quota);
}
void to_json(jsonw::Json& j, const ListChildrenResponse& v) {
  j = jsonw::Json::object({{"value", v.Value}, {"@odata.nextLink", v.NextLink}});
}
// Takes an already parsed document and decodes each element of "value" as an Item. decodeListing
// fills the same record directly from the text.
void from_json(const jsonw::Json& j, ListChildrenResponse& v) {
  requireObject(j, "ListChildrenResponse");
  Get(j, "value", v.Value);
  Get(j, "@odata.nextLink", v.NextLink);
}
void to_json(jsonw::Json& j, const CreateItemRequest& v) {
  // "folder" is written even for a default FolderFacet, giving {"childCount":0}, and an empty
  // conflict behaviour is written as an empty string.
  j = jsonw::Json::object({{"name", v.Name}, {"folder", v.Folder}, {"@name.conflictBehavior", v.ConflictBehavior}});
}
void from_json(const jsonw::Json& j, CreateItemRequest& v) {
  requireObject(j, "CreateItemRequest");
  Get(j, "name", v.Name);
  Get(j, "folder", v.Folder);
  Get(j, "@name.conflictBehavior", v.ConflictBehavior);
}
void to_json(jsonw::Json& j, const CreateShareLinkRequest& v) {
  j = jsonw::Json::object({{"type", v.Type}});
  // An empty scope is left out altogether, so the request holds "type" alone; the object must
  // already exist at this point for the key to be added to it.
  if (!v.Scope.empty()) j["scope"] = v.Scope;
}
void from_json(const jsonw::Json& j, CreateShareLinkRequest& v) {
  requireObject(j, "CreateShareLinkRequest");
  Get(j, "type", v.Type);
  Get(j, "scope", v.Scope);
}
void to_json(jsonw::Json& j, const CreateShareLinkResponse& v) {
  // Link and its Application are nested structs without converters of their own, so both levels
  // are spelled out by hand here and in the reader below. A new field in either must be added in
  // both places.
  j = jsonw::Json::object(
      {{"id", v.ID},
       {"roles", v.Roles},
       {"link", jsonw::Json::object({{"type", v.Link.Type},
                                     {"scope", v.Link.Scope},
                                     {"webUrl", v.Link.WebURL},
                                     {"application", jsonw::Json::object({{"id", v.Link.Application.ID},
                                                                          {"displayName",
                                                                           v.Link.Application.DisplayName}})}})}});
}
void from_json(const jsonw::Json& j, CreateShareLinkResponse& v) {
  requireObject(j, "CreateShareLinkResponse");
  Get(j, "id", v.ID);
  Get(j, "roles", v.Roles);
  // More lenient than the top level: a "link" that is absent or not an object is passed over
  // without an exception, and v.Link keeps what it held. The "application" object inside it is
  // treated the same way.
  if (auto it = j.find("link"); it != j.end() && it->is_object()) {
    Get(*it, "type", v.Link.Type);
    Get(*it, "scope", v.Link.Scope);
    Get(*it, "webUrl", v.Link.WebURL);
    if (auto a = it->find("application"); a != it->end() && a->is_object()) {
      Get(*a, "id", v.Link.Application.ID);
      Get(*a, "displayName", v.Link.Application.DisplayName);
    }
  }
}
void to_json(jsonw::Json& j, const CopyItemRequest& v) {
  // An absent name becomes null, whereas a name that is present but empty is written as "".
  // MoveItemRequest can't make that distinction, as its name is a plain string.
  j = jsonw::Json::object({{"parentReference", v.ParentReference}, {"name", optJSON(v.Name)}});
}
void from_json(const jsonw::Json& j, CopyItemRequest& v) {
  requireObject(j, "CopyItemRequest");
  Get(j, "parentReference", v.ParentReference);
  GetOpt(j, "name", v.Name);
}
void to_json(jsonw::Json& j, const MoveItemRequest& v) {
  // Starting from an explicit empty object means a request with nothing set is written as {}. Each
  // field is then added only when it holds something, so only the properties to be changed appear.
  j = jsonw::Json::object();
  if (v.ParentReference) j["parentReference"] = *v.ParentReference;
  if (!v.Name.empty()) j["name"] = v.Name;
  if (v.FileSystemInfo) j["fileSystemInfo"] = *v.FileSystemInfo;
}
void from_json(const jsonw::Json& j, MoveItemRequest& v) {
  requireObject(j, "MoveItemRequest");
  GetOpt(j, "parentReference", v.ParentReference);
  Get(j, "name", v.Name);
  GetOpt(j, "fileSystemInfo", v.FileSystemInfo);
}
void to_json(jsonw::Json& j, const SetFileSystemInfo& v) { j = jsonw::Json::object({{"fileSystemInfo", v.FileSystemInfo}}); }
void from_json(const jsonw::Json& j, SetFileSystemInfo& v) {
  requireObject(j, "SetFileSystemInfo");
  Get(j, "fileSystemInfo", v.FileSystemInfo);
}
// Item is itself a SetFileSystemInfo, so the times end up two levels down:
// {"item":{"fileSystemInfo":{...}}}.
void to_json(jsonw::Json& j, const CreateUploadRequest& v) { j = jsonw::Json::object({{"item", v.Item}}); }
void from_json(const jsonw::Json& j, CreateUploadRequest& v) {
  requireObject(j, "CreateUploadRequest");
  Get(j, "item", v.Item);
}
void to_json(jsonw::Json& j, const CreateUploadResponse& v) {
  j = jsonw::Json::object({{"uploadUrl", v.UploadURL},
                           {"expirationDateTime", v.ExpirationDateTime},
                           {"nextExpectedRanges", v.NextExpectedRanges}});
}
void from_json(const jsonw::Json& j, CreateUploadResponse& v) {
  requireObject(j, "CreateUploadResponse");
  Get(j, "uploadUrl", v.UploadURL);
  Get(j, "expirationDateTime", v.ExpirationDateTime);
  Get(j, "nextExpectedRanges", v.NextExpectedRanges);
}
void to_json(jsonw::Json& j, const AsyncOperationStatus& v) {
  j = jsonw::Json::object({{"percentageComplete", v.PercentageComplete}, {"status", v.Status}});
}
void from_json(const jsonw::Json& j, AsyncOperationStatus& v) {
  requireObject(j, "AsyncOperationStatus");
  Get(j, "percentageComplete", v.PercentageComplete);
  Get(j, "status", v.Status);
}

// Only the reading direction exists for this record. A body that isn't an object throws, but an
// object without a usable "error" member returns quietly with the record untouched, so a caller
// may be left with blank codes and message.
void from_json(const jsonw::Json& j, ErrorRecord& v) {
  requireObject(j, "Error");
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return;
  Get(*e, "code", v.Code);
  Get(*e, "message", v.Message);
  // Only the first level of "innererror" is read; an inner error nested deeper has no effect on
  // InnerCode.
  if (auto in = e->find("innererror"); in != e->end() && in->is_object()) Get(*in, "code", v.InnerCode);
}

std::string Error::Message() const {
  std::string s = r_.Code;
  // The inner code gets a separator only when there is one: code "a", inner code "b" and message
  // "c" give "a: b: c", and without the inner code "a: c".
  if (!r_.InnerCode.empty()) s += ": " + r_.InnerCode;
  return s + ": " + r_.Message;
}

::zorvex::Error NewError(std::string code, std::string message, std::string inner_code, int status) {
  return ::zorvex::Error(
      std::make_shared<Error>(ErrorRecord{std::move(code), std::move(message), std::move(inner_code)}, status));
}

// An empty code accepts whichever service error As finds. The pointer is borrowed from err's
// chain, so it must not be used after that error is gone.
const Error* FindError(const ::zorvex::Error& err, std::string_view code) {
  const Error* e = errors::As<Error>(err);
  // The null test comes first because As yields null when there is no service error, and that null
  // is then returned below. Only the error As found is compared; no second lookup follows a
  // mismatch.
  if (e && !code.empty() && e->code() != code) return nullptr;
  return e;
}

// ---- the accessors ----

std::string Item::GetID() const {
  // A remote ID wins over the local one and is joined to the remote parent's drive: drive "d2" and
  // ID "9" give "d2#9". Without a remote parent the drive part is empty, giving "#9".
  if (RemoteItem && !RemoteItem->ID.empty()) {
    std::string drive = RemoteItem->ParentReference ? RemoteItem->ParentReference->DriveID : std::string();
    return drive + "#" + RemoteItem->ID;
  }
  // The '#' test keeps an ID that already carries a drive from being prefixed twice: with parent
  // drive "d1", "7" becomes "d1#7" but "d1#7" stays as it is. An item without a parent reference
  // returns its bare ID.
  if (ParentReference && ID.find('#') == std::string::npos) return ParentReference->DriveID + "#" + ID;
  return ID;
}
std::string Item::GetName() const {
  if (RemoteItem && !RemoteItem->Name.empty()) return RemoteItem->Name;
  return Name;
}
// Returns a reference into this item, so it is valid only while the item lives and its facets
// aren't replaced. The outer optional is tested before the inner one because reading through an
// empty RemoteItem is undefined behaviour.
const std::optional<FolderFacet>& Item::GetFolder() const {
  if (RemoteItem && RemoteItem->Folder) return RemoteItem->Folder;
  return Folder;
}
const std::optional<PackageFacet>& Item::GetPackage() const {
  if (RemoteItem && RemoteItem->Package) return RemoteItem->Package;
  return Package;
}
std::string Item::GetPackageType() const {
  const auto& p = GetPackage();
  return p ? p->Type : std::string();
}
const std::optional<FileFacet>& Item::GetFile() const {
  if (RemoteItem && RemoteItem->File) return RemoteItem->File;
  return File;
}
const std::optional<FileSystemInfoFacet>& Item::GetFileSystemInfo() const {
  if (RemoteItem && RemoteItem->FileSystemInfo) return RemoteItem->FileSystemInfo;
  return FileSystemInfo;
}
int64_t Item::GetSize() const {
  // Zero counts as not given: a remote size of 0 with a local size of 42 returns 42.
  if (RemoteItem && RemoteItem->Size != 0) return RemoteItem->Size;
  return Size;
}
std::string Item::GetWebURL() const {
  if (RemoteItem && !RemoteItem->WebURL.empty()) return RemoteItem->WebURL;
  return WebURL;
}
const IdentitySet& Item::GetCreatedBy() const {
  if (RemoteItem && !RemoteItem->CreatedBy.Empty()) return RemoteItem->CreatedBy;
  return CreatedBy;
}
const IdentitySet& Item::GetLastModifiedBy() const {
  if (RemoteItem && !RemoteItem->LastModifiedBy.Empty()) return RemoteItem->LastModifiedBy;
  return LastModifiedBy;
}
Timestamp Item::GetCreatedDateTime() const {
  // The zero time plays the part of "not given" here, since the field isn't an optional.
  if (RemoteItem && !RemoteItem->CreatedDateTime.IsZero()) return RemoteItem->CreatedDateTime;
  return CreatedDateTime;
}
Timestamp Item::GetLastModifiedDateTime() const {
  if (RemoteItem && !RemoteItem->LastModifiedDateTime.IsZero()) return RemoteItem->LastModifiedDateTime;
  return LastModifiedDateTime;
}
const std::optional<ItemReference>& Item::GetParentReference() const {
  // The order is reversed from the other accessors: the item's own parent wins, which keeps its
  // place in the drive where it was listed, and the remote parent is used only when there is none.
  // The result may still be empty.
  if (!ParentReference && RemoteItem) return RemoteItem->ParentReference;
  return ParentReference;
}
std::string Item::GetDriveID() const {
  // Follows the item's own parent first, so for a remote item with both parents this can differ
  // from the drive in GetID: local parent "d1" and remote parent "d2" give "d1" here but a "d2#"
  // prefix there.
  const auto& p = GetParentReference();
  return p ? p->DriveID : std::string();
}

}  // namespace zorvex::backend::onedrive::api
