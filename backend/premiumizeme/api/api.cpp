/*
 * Turns the service's JSON replies into records in two ways. The from_json overloads read a parsed
 * tree, with the derived replies filling their Response part first so that AsErr can judge the
 * status. DecodeFolderList instead runs ListSax over the text and fills the listing as it is read,
 * without building a tree. Both paths know the listing's keys separately, so a member added to a
 * listing, item or breadcrumb has to be added to its from_json and to the tables in ListSax.
 */
#include "backend/premiumizeme/api/api.h"

#include <stdexcept>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::premiumizeme::api {
namespace {

using rest::json::Get;

// A whole number; the service writes some sizes and times as floating point ("12.0").
void getInt(const jsonw::Json& j, const char* key, int64_t& out) {
  const jsonw::Json* v = rest::json::Field(j, key);
  // An absent key leaves out as it was, so the record keeps its default.
  if (v == nullptr) return;
  if (!v->is_number()) throw std::runtime_error(std::string("cannot unmarshal ") + v->type_name() + " into " + key);
  if (v->is_number_float()) {
    // The cast drops any fraction: 12.0 and 12.7 both become 12.
    out = static_cast<int64_t>(v->get<double>());
    return;
  }
  v->get_to(out);
}

void requireObject(const jsonw::Json& j) { rest::json::RequireObject(j, "a reply"); }

}  // namespace

std::string Response::Error() const { return gofmt::Sprintf("%s: %s", Status, Message); }

::zorvex::Error Response::AsErr() const {
  // Only this exact text counts as success, so a reply whose Status is empty becomes an error too.
  if (Status == "success") return ::zorvex::Error();
  return NewServiceError(*this);
}

::zorvex::Error NewServiceError(Response r) { return rest::json::NewRecordError<ServiceError>(std::move(r)); }

void from_json(const jsonw::Json& j, Response& v) {
  requireObject(j);
  Get(j, "message", v.Message);
  Get(j, "status", v.Status);
}

void from_json(const jsonw::Json& j, FolderCreateResponse& v) {
  // The cast selects the overload for Response. Passing v as it is would pick this same function
  // again and recurse without end.
  from_json(j, static_cast<Response&>(v));
  Get(j, "id", v.ID);
}

void from_json(const jsonw::Json& j, Breadcrumb& v) {
  requireObject(j);
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "parent_id", v.ParentID);
}

void from_json(const jsonw::Json& j, Item& v) {
  requireObject(j);
  Get(j, "breadcrumbs", v.Breadcrumbs);
  // Times and sizes go through getInt, since they may arrive as floating point.
  getInt(j, "created_at", v.CreatedAt);
  Get(j, "id", v.ID);
  Get(j, "link", v.Link);
  Get(j, "name", v.Name);
  getInt(j, "size", v.Size);
  Get(j, "stream_link", v.StreamLink);
  Get(j, "type", v.Type);
  Get(j, "transcode_status", v.TranscodeStatus);
  Get(j, "ip", v.IP);
  Get(j, "mime_type", v.MimeType);
}

void from_json(const jsonw::Json& j, FolderListResponse& v) {
  from_json(j, static_cast<Response&>(v));
  Get(j, "content", v.Content);
  Get(j, "name", v.Name);
  Get(j, "parent_id", v.ParentID);
}

void from_json(const jsonw::Json& j, FolderUploadinfoResponse& v) {
  from_json(j, static_cast<Response&>(v));
  Get(j, "token", v.Token);
  Get(j, "url", v.URL);
}

void from_json(const jsonw::Json& j, AccountInfoResponse& v) {
  from_json(j, static_cast<Response&>(v));
  Get(j, "customer_id", v.CustomerID);
  Get(j, "limit_used", v.LimitUsed);
  getInt(j, "premium_until", v.PremiumUntil);
  Get(j, "space_used", v.SpaceUsed);
}

namespace {

// What the reader is currently inside, kept as a stack in frames_. kContent and kCrumbs are lists,
// the others are objects. For a breadcrumb the stack is kTop, kContent, kItem, kCrumbs, kCrumb.
enum class Frame { kTop, kContent, kItem, kCrumbs, kCrumb };

// The SAX reader of DecodeFolderList.
class ListSax : public rest::json::SaxDecoder<Frame> {
 public:
  explicit ListSax(FolderListResponse& out) : out_(out) {}

  // A null is accepted for any member, known or not, and leaves the field at its default.
  bool null() { return enter() >= 0; }
  bool boolean(bool) {
    const int at = enter();
    // Shared by the scalar handlers: 0 means the value is inside something skipped, so reading
    // goes on, and -1 returns false because enter has already set the error.
    if (at <= 0) return at == 0;
    // A known member of the wrong type fails the decode, while an unknown member is ignored, so
    // new keys in the reply do no harm.
    return known() ? wrong("boolean") : true;
  }
  bool number_integer(int64_t v) { return number(v, "number"); }
  bool number_unsigned(uint64_t v) { return number(static_cast<int64_t>(v), "number"); }
  // Drops the fraction as getInt does, so both decoders give the same number for "12.0".
  bool number_float(double v, const std::string&) { return number(static_cast<int64_t>(v), "number"); }
  bool string(std::string& v) {
    const int at = enter();
    if (at <= 0) return at == 0;
    if (std::string* f = stringField()) {
      *f = std::move(v);
      return true;
    }
    return known() ? wrong("string") : true;
  }
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool start_object(std::size_t) {
    // Inside a skipped value no frame may be pushed, or its members would be taken for those of a
    // record.
    if (Nested()) return true;
    if (frames_.empty()) {
      frames_.push_back(Frame::kTop);
      return true;
    }
    switch (frames_.back()) {
      case Frame::kContent:
        // The empty record is added first and its members are then written into it through back(),
        // in whatever order they come.
        out_.Content.emplace_back();
        frames_.push_back(Frame::kItem);
        return true;
      case Frame::kCrumbs:
        out_.Content.back().Breadcrumbs.emplace_back();
        frames_.push_back(Frame::kCrumb);
        return true;
      default:
        if (known()) return wrong("object");
        // In {"id":"a","extra":{"id":"b"}} the object under "extra" is skipped whole, so its "id"
        // cannot overwrite "a".
        return Skip();
    }
  }
  bool start_array(std::size_t) {
    if (Nested()) return true;
    // Neither the reply itself nor an entry of a list may be an array. This comes before the tests
    // on key_, which say nothing about a value that sits directly in a list.
    if (frames_.empty() || isList(frames_.back())) return wrong("array");
    if (frames_.back() == Frame::kTop && key_ == "content") {
      frames_.push_back(Frame::kContent);
      return true;
    }
    if (frames_.back() == Frame::kItem && key_ == "breadcrumbs") {
      frames_.push_back(Frame::kCrumbs);
      return true;
    }
    if (known()) return wrong("array");
    return Skip();
  }

 private:
  static bool isList(Frame f) { return f == Frame::kContent || f == Frame::kCrumbs; }
  // Where a scalar lands: 0 inside a skipped value, 1 in an object, -1 (the error set) at the top
  // of the text or directly in a list of records.
  int enter() { return Enter(isList, "json: cannot unmarshal a scalar into a reply or an item"); }
  bool wrong(const char* what) { return Fail(gofmt::Sprintf("json: cannot unmarshal %s into field %q", what, key_)); }
  std::string* stringField() {
    using rest::json::MemberNamed;
    // Each table pairs a JSON key with the member it fills. The same key can mean different
    // members by frame: "name" belongs to the listing, an item or a breadcrumb.
    static constexpr std::pair<std::string_view, std::string FolderListResponse::*> kTop[] = {
        {"status", &FolderListResponse::Status},
        {"message", &FolderListResponse::Message},
        {"name", &FolderListResponse::Name},
        {"parent_id", &FolderListResponse::ParentID}};
    static constexpr std::pair<std::string_view, std::string Item::*> kItem[] = {
        {"id", &Item::ID},     {"name", &Item::Name},       {"type", &Item::Type},
        {"link", &Item::Link}, {"mime_type", &Item::MimeType}, {"stream_link", &Item::StreamLink},
        {"transcode_status", &Item::TranscodeStatus}, {"ip", &Item::IP}};
    static constexpr std::pair<std::string_view, std::string Breadcrumb::*> kCrumb[] = {
        {"id", &Breadcrumb::ID}, {"name", &Breadcrumb::Name}, {"parent_id", &Breadcrumb::ParentID}};
    switch (frames_.back()) {
      case Frame::kTop:
        return MemberNamed(key_, out_, kTop);
      case Frame::kItem:
        // Looked up afresh for each value, because adding an entry to Content can move the earlier
        // ones in memory and leave a kept pointer dangling.
        return MemberNamed(key_, out_.Content.back(), kItem);
      case Frame::kCrumb:
        return MemberNamed(key_, out_.Content.back().Breadcrumbs.back(), kCrumb);
      default:
        return nullptr;
    }
  }
  int64_t* intField() {
    static constexpr std::pair<std::string_view, int64_t Item::*> kItem[] = {{"size", &Item::Size},
                                                                             {"created_at", &Item::CreatedAt}};
    // Items are the only records here with whole-number members.
    if (frames_.back() != Frame::kItem) return nullptr;
    return rest::json::MemberNamed(key_, out_.Content.back(), kItem);
  }
  // Whether the key names a member of the record being read (of any kind).
  bool known() {
    if (frames_.empty()) return false;
    // The two list members are in neither table, so they are named here. Without this, a string or
    // an object under "content" would be ignored instead of refused.
    if (frames_.back() == Frame::kTop && key_ == "content") return true;
    if (frames_.back() == Frame::kItem && key_ == "breadcrumbs") return true;
    return stringField() != nullptr || intField() != nullptr;
  }
  bool number(int64_t v, const char* what) {
    const int at = enter();
    if (at <= 0) return at == 0;
    if (int64_t* f = intField()) {
      *f = v;
      return true;
    }
    return known() ? wrong(what) : true;
  }

  // Written to directly while the text is still being read, so a listing that fails midway leaves
  // the entries read so far in this record.
  FolderListResponse& out_;
};

}  // namespace

::zorvex::Error DecodeFolderList(std::string_view text, FolderListResponse& out) {
  return rest::json::DecodeStreamed<ListSax>(text, out, "json: malformed listing");
}

}  // namespace zorvex::backend::premiumizeme::api
