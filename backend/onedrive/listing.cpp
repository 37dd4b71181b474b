// The decoder of a page of children, straight from the text into the records: pages are large
// (1000 items), and building a document tree of each page only to copy it into the records cost
// as much as the rest of the listing. It reads what the records' own decoding reads, with the
// same rules (a missing or null member keeps its default, a member of the wrong kind fails the
// page, unknown members are ignored, a repeated member replaces the earlier one), and drops the
// parts of an item no listing uses (who made or changed it, the tags, the description, the web
// address) unread.
#include <string>
#include <vector>

#include "backend/onedrive/api/api.h"
#include "backend/onedrive/onedrive_internal.h"
#include "fs/rest/jsonrec.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::onedrive::internal {
namespace {

class ListingSax {
 public:
  explicit ListingSax(api::ListChildrenResponse& out) : out_(out) {}
  const std::string& error() const { return err_; }

  bool null() {
    if (skip_ > 0) return true;
    if (frames_.empty() || top().kind == Kind::kValue) return wrong("null");
    return true;  // a null member keeps its default
  }
  bool boolean(bool) {
    if (skip_ > 0) return true;
    if (frames_.empty() || top().kind == Kind::kValue) return wrong("bool");
    return known() ? wrong("bool") : true;  // no member read here is a flag
  }
  bool number_integer(int64_t v) { return number(v, "number"); }
  bool number_unsigned(uint64_t v) { return number(static_cast<int64_t>(v), "number"); }
  bool number_float(double v, const std::string&) { return number(static_cast<int64_t>(v), "number"); }
  bool string(std::string& v) {
    if (skip_ > 0) return true;
    if (frames_.empty() || top().kind == Kind::kValue) return wrong("string");
    if (std::string* f = textField()) {
      *f = std::move(v);
      return true;
    }
    if (api::Timestamp* t = timeField()) {
      std::optional<Time> parsed = Time::ParseRFC3339(v);
      if (!parsed) return fail("parsing time \"" + v + "\" as RFC 3339");
      t->t = *parsed;
      return true;
    }
    return known() ? wrong("string") : true;
  }
  bool binary(std::vector<std::uint8_t>&) { return skip_ > 0 || !known() ? true : wrong("binary"); }
  bool key(std::string& k) {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty()) return push(Kind::kTop, &out_);
    Frame& f = top();
    switch (f.kind) {
      case Kind::kValue: {
        auto* items = static_cast<std::vector<api::Item>*>(f.rec);
        items->emplace_back();
        return push(Kind::kItem, &items->back());
      }
      case Kind::kItem: {
        auto* it = static_cast<api::Item*>(f.rec);
        if (key_ == "remoteItem") return push(Kind::kRemote, &it->RemoteItem.emplace());
        if (key_ == "deleted") return push(Kind::kSkip, &it->Deleted.emplace());
        if (Frame facet = facetOf(*it); facet.rec) return push(facet.kind, facet.rec);
        break;
      }
      case Kind::kRemote:
        if (Frame facet = facetOf(*static_cast<api::RemoteItemFacet*>(f.rec)); facet.rec) {
          return push(facet.kind, facet.rec);
        }
        break;
      case Kind::kFile:
        if (key_ == "hashes") {
          auto* file = static_cast<api::FileFacet*>(f.rec);
          file->Hashes = {};
          return push(Kind::kHashes, &file->Hashes);
        }
        break;
      default:
        break;
    }
    if (known()) return wrong("object");
    skip_ = 1;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty()) return wrong("array");
    if (top().kind == Kind::kTop && key_ == "value") {
      out_.Value.clear();
      return push(Kind::kValue, &out_.Value);
    }
    if (top().kind == Kind::kValue || known() || isFacet()) return wrong("array");
    skip_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    err_ = "json: invalid listing page";
    return false;
  }

 private:
  // kSkip: an object whose members are all ignored (the deleted facet).
  enum class Kind { kTop, kValue, kItem, kRemote, kParent, kFolder, kFile, kHashes, kFileSystem, kPackage, kSkip };
  struct Frame {
    Kind kind;
    void* rec;
  };

  Frame& top() { return frames_.back(); }
  bool push(Kind kind, void* rec) {
    frames_.push_back(Frame{kind, rec});
    return true;
  }
  bool fail(std::string message) {
    err_ = "json: " + std::move(message);
    return false;
  }
  bool wrong(const char* what) { return fail(std::string("cannot unmarshal ") + what + " into \"" + key_ + "\""); }

  // Members no listing reads, on an item and on a remote item: skipped whatever their kind.
  bool dropped() const {
    return key_ == "createdBy" || key_ == "lastModifiedBy" || key_ == "eTag" || key_ == "cTag" ||
           key_ == "description" || key_ == "webUrl";
  }

  // The facet the current key starts on an item or a remote item, made afresh (a repeated member
  // replaces the earlier one); none for other keys.
  template <class R>
  Frame facetOf(R& r) {
    if (key_ == "parentReference") return {Kind::kParent, &r.ParentReference.emplace()};
    if (key_ == "folder") return {Kind::kFolder, &r.Folder.emplace()};
    if (key_ == "file") return {Kind::kFile, &r.File.emplace()};
    if (key_ == "fileSystemInfo") return {Kind::kFileSystem, &r.FileSystemInfo.emplace()};
    if (key_ == "package") return {Kind::kPackage, &r.Package.emplace()};
    return {Kind::kSkip, nullptr};
  }
  // Whether the current key names an object member of the current record.
  bool isFacet() const {
    switch (frames_.back().kind) {
      case Kind::kItem:
        return key_ == "remoteItem" || key_ == "deleted" || key_ == "parentReference" || key_ == "folder" ||
               key_ == "file" || key_ == "fileSystemInfo" || key_ == "package";
      case Kind::kRemote:
        return key_ == "parentReference" || key_ == "folder" || key_ == "file" || key_ == "fileSystemInfo" ||
               key_ == "package";
      case Kind::kFile:
        return key_ == "hashes";
      default:
        return false;
    }
  }

  std::string* textField() {
    Frame& f = top();
    switch (f.kind) {
      case Kind::kTop:
        return key_ == "@odata.nextLink" ? &out_.NextLink : nullptr;
      case Kind::kItem: {
        auto* it = static_cast<api::Item*>(f.rec);
        if (key_ == "id") return &it->ID;
        if (key_ == "name") return &it->Name;
        return nullptr;
      }
      case Kind::kRemote: {
        auto* r = static_cast<api::RemoteItemFacet*>(f.rec);
        if (key_ == "id") return &r->ID;
        if (key_ == "name") return &r->Name;
        return nullptr;
      }
      case Kind::kParent: {
        auto* p = static_cast<api::ItemReference*>(f.rec);
        if (key_ == "driveId") return &p->DriveID;
        if (key_ == "id") return &p->ID;
        if (key_ == "path") return &p->Path;
        if (key_ == "driveType") return &p->DriveType;
        return nullptr;
      }
      case Kind::kFile:
        return key_ == "mimeType" ? &static_cast<api::FileFacet*>(f.rec)->MimeType : nullptr;
      case Kind::kHashes: {
        auto* h = static_cast<api::HashesType*>(f.rec);
        if (key_ == "sha1Hash") return &h->Sha1Hash;
        if (key_ == "crc32Hash") return &h->Crc32Hash;
        if (key_ == "quickXorHash") return &h->QuickXorHash;
        return nullptr;
      }
      case Kind::kPackage:
        return key_ == "type" ? &static_cast<api::PackageFacet*>(f.rec)->Type : nullptr;
      default:
        return nullptr;
    }
  }
  api::Timestamp* timeField() {
    Frame& f = top();
    auto pick = [&](api::Timestamp& created, api::Timestamp& modified) -> api::Timestamp* {
      if (key_ == "createdDateTime") return &created;
      if (key_ == "lastModifiedDateTime") return &modified;
      return nullptr;
    };
    switch (f.kind) {
      case Kind::kItem: {
        auto* it = static_cast<api::Item*>(f.rec);
        return pick(it->CreatedDateTime, it->LastModifiedDateTime);
      }
      case Kind::kRemote: {
        auto* r = static_cast<api::RemoteItemFacet*>(f.rec);
        return pick(r->CreatedDateTime, r->LastModifiedDateTime);
      }
      case Kind::kFileSystem: {
        auto* fsi = static_cast<api::FileSystemInfoFacet*>(f.rec);
        return pick(fsi->CreatedDateTime, fsi->LastModifiedDateTime);
      }
      default:
        return nullptr;
    }
  }
  int64_t* intField() {
    Frame& f = top();
    switch (f.kind) {
      case Kind::kItem:
        return key_ == "size" ? &static_cast<api::Item*>(f.rec)->Size : nullptr;
      case Kind::kRemote:
        return key_ == "size" ? &static_cast<api::RemoteItemFacet*>(f.rec)->Size : nullptr;
      case Kind::kFolder:
        return key_ == "childCount" ? &static_cast<api::FolderFacet*>(f.rec)->ChildCount : nullptr;
      default:
        return nullptr;
    }
  }
  // Whether the current key is a member of the current record that must be read (so a value of
  // the wrong kind fails), rather than one ignored.
  bool known() {
    if (frames_.empty()) return false;
    const Kind k = top().kind;
    if ((k == Kind::kItem || k == Kind::kRemote) && dropped()) return false;
    if (k == Kind::kTop && key_ == "value") return true;
    return textField() != nullptr || timeField() != nullptr || intField() != nullptr || isFacet();
  }
  bool number(int64_t v, const char* what) {
    if (skip_ > 0) return true;
    if (frames_.empty() || top().kind == Kind::kValue) return wrong(what);
    if (int64_t* f = intField()) {
      *f = v;
      return true;
    }
    return known() ? wrong(what) : true;
  }

  api::ListChildrenResponse& out_;
  std::vector<Frame> frames_;
  std::string key_;
  int skip_ = 0;
  std::string err_;
};

}  // namespace

Error decodeListing(std::string_view body, api::ListChildrenResponse& page) {
  return rest::json::DecodeStreamed<ListingSax>(body, page, "json: invalid listing page");
}

}  // namespace zorvex::backend::onedrive::internal
