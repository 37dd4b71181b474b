/*
 * Converts between the service's JSON and plain records, in both directions. Small answers go
 * through a parsed document, with from_json overloads that call one another for nested records; a
 * folder page can instead go through DecodeFolderItems, where a SAX reader writes straight into
 * the output record. Both ways read times with ParseTime, and request bodies write theirs with
 * FormatTime, so these two must keep to one form. The two decoders of Item and FolderItems share
 * no field table: a field added to one has to be added to the other.
 */
#include "backend/box/api/api.h"

#include <cmath>
#include <stdexcept>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::backend::box::api {
namespace {

using rest::json::Field;
using rest::json::Get;
using rest::json::Digits;

// A time field: absent keeps the zero time; anything but a time text fails the whole answer.
void getTime(const jsonw::Json& j, const char* key, Time& out) {
  // find reports a member that is null as present, so an explicit null goes on to the parse below
  // and throws.
  auto it = j.find(key);
  if (it == j.end()) return;
  // A value that is no string is dumped as JSON so that the error can show it: a null appears as
  // null, the number 5 as 5.
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  std::optional<Time> t = it->is_string() ? ParseTime(text) : std::nullopt;
  if (!t) throw std::runtime_error(gofmt::Sprintf("parsing time %q: not a time of the form %q", text,
                                                  "2006-01-02T15:04:05-07:00"));
  out = *t;
}

void object(const jsonw::Json& j, const char* what) { rest::json::RequireObject(j, what); }

jsonw::OrderedJson parentJSON(const Parent& p) { return jsonw::OrderedJson{{"id", p.ID}}; }

}  // namespace

// Builds the text from the civil fields in the time's own zone. An offset of 19800 seconds gives
// 19800 / 3600 = 5 and (19800 / 60) % 60 = 30, written "+05:30"; -12600 is written "-03:30". The
// sign is taken off first, since dividing a negative offset would carry it into both hour and
// minute.
std::string FormatTime(Time t) {
  const Time::Civil c = t.Fields();
  const int32_t off = t.Offset();
  std::string s = gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (off == 0) return s + "Z";
  const int32_t a = off < 0 ? -off : off;
  return s + gofmt::Sprintf("%s%02d:%02d", off < 0 ? "-" : "+", a / 3600, (a / 60) % 60);
}

// Tests the length before indexing, since position 19 and, in the long form, 22 must exist.
// "2024-03-01T12:00:00+02:00" has the offset 7200 and becomes the instant 10:00 UTC, kept in a
// zone two hours ahead so that FormatTime gives the same text back.
std::optional<Time> ParseTime(std::string_view s) {
  // "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05-07:00"
  if (s.size() != 20 && s.size() != 25) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int year = 0, month = 0, day = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) || !Digits(s, 11, 2, hh) ||
      !Digits(s, 14, 2, mm) || !Digits(s, 17, 2, ss)) {
    return std::nullopt;
  }
  int32_t offset = 0;
  if (s.size() == 20) {
    if (s[19] != 'Z') return std::nullopt;
  } else {
    // Digits fills zh and zm within this condition, so the range tests have to stay behind the two
    // reads.
    if ((s[19] != '+' && s[19] != '-') || s[22] != ':' || !Digits(s, 20, 2, zh) || !Digits(s, 23, 2, zm) || zh > 23 ||
        zm > 59) {
      return std::nullopt;
    }
    offset = (s[19] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  }
  // The month is tested before DaysInMonth is asked about it. A second of 60 is refused, so a leap
  // second is no time here.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  // Counts the wall clock as if it were UTC, then takes the offset off: 01:00 on 1 January 1970 at
  // +02:00 is 3600 - 7200 = -3600, which is 23:00 UTC on the day before.
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
  return Time::Unix(local - offset).In(offset);
}

// With the code not_found, status 404, message "gone" and context {} the text is: Error
// "not_found" (404): gone ([123 125]). Reading the context as unsigned char keeps bytes above 127
// positive.
std::string Error::Message() const {
  std::string s = gofmt::Sprintf("Error %q (%d)", Code, Status);
  if (!Message_.empty()) s += ": " + Message_;
  if (ContextInfo) {
    std::string bytes;
    for (unsigned char ch : *ContextInfo) bytes += (bytes.empty() ? "" : " ") + std::to_string(ch);
    s += " ([" + bytes + "])";
  }
  return s;
}

void from_json(const jsonw::Json& j, Parent& v) {
  object(j, "a parent");
  Get(j, "id", v.ID);
}

void from_json(const jsonw::Json& j, SharedLink& v) {
  object(j, "a shared link");
  Get(j, "url", v.URL);
  Get(j, "access", v.Access);
}

void from_json(const jsonw::Json& j, Item& v) {
  object(j, "an item");
  Get(j, "type", v.Type);
  Get(j, "id", v.ID);
  Get(j, "sequence_id", v.SequenceID);
  Get(j, "etag", v.Etag);
  Get(j, "sha1", v.SHA1);
  Get(j, "name", v.Name);
  // Read by hand to keep a fraction in the double until Item::Bytes cuts it off. A size sent as
  // the text "1234" is no number and throws.
  if (const jsonw::Json* s = Field(j, "size")) {
    if (!s->is_number()) throw std::runtime_error("cannot unmarshal " + std::string(s->type_name()) + " into a size");
    v.Size = s->get<double>();
  }
  getTime(j, "created_at", v.CreatedAt);
  getTime(j, "modified_at", v.ModifiedAt);
  getTime(j, "content_created_at", v.ContentCreatedAt);
  // When this time is absent it stays zero, and Item::ModTime then falls back to modified_at.
  getTime(j, "content_modified_at", v.ContentModifiedAt);
  Get(j, "item_status", v.ItemStatus);
  Get(j, "shared_link", v.Link);
}

void from_json(const jsonw::Json& j, Order& v) {
  object(j, "an order");
  Get(j, "by", v.By);
  Get(j, "direction", v.Direction);
}

void from_json(const jsonw::Json& j, FolderItems& v) {
  object(j, "a folder listing");
  Get(j, "total_count", v.TotalCount);
  Get(j, "entries", v.Entries);
  Get(j, "offset", v.Offset);
  Get(j, "limit", v.Limit);
  Get(j, "order", v.Orders);
  // A marker that is null or no text is passed over instead of failing the page. NextMarker then
  // stays empty, which a caller paging by marker takes as the last page.
  if (auto it = j.find("next_marker"); it != j.end() && it->is_string()) v.NextMarker = it->get<std::string>();
}

void from_json(const jsonw::Json& j, Error& v) {
  object(j, "an error");
  Get(j, "type", v.Type);
  Get(j, "status", v.Status);
  Get(j, "code", v.Code);
  // A value of any kind is kept as its JSON text. An explicit null counts as present and is stored
  // as the four letters null, so Message adds its bytes.
  if (auto it = j.find("ContextInfo"); it != j.end()) v.ContextInfo = it->dump();
  Get(j, "help_url", v.HelpURL);
  Get(j, "message", v.Message_);
  Get(j, "request_id", v.RequestID);
}

void from_json(const jsonw::Json& j, SessionEndpoints& v) {
  object(j, "session endpoints");
  Get(j, "list_parts", v.ListParts);
  Get(j, "commit", v.Commit);
  Get(j, "upload_part", v.UploadPart);
  Get(j, "status", v.Status);
  Get(j, "abort", v.Abort);
}

void from_json(const jsonw::Json& j, UploadSessionResponse& v) {
  object(j, "an upload session");
  Get(j, "total_parts", v.TotalParts);
  Get(j, "part_size", v.PartSize);
  Get(j, "session_endpoints", v.Endpoints);
  getTime(j, "session_expires_at", v.SessionExpiresAt);
  Get(j, "id", v.ID);
  Get(j, "type", v.Type);
  Get(j, "num_parts_processed", v.NumPartsProcessed);
}

void from_json(const jsonw::Json& j, Part& v) {
  object(j, "a part");
  Get(j, "part_id", v.PartID);
  Get(j, "offset", v.Offset);
  Get(j, "size", v.Size);
  Get(j, "sha1", v.Sha1);
}

void from_json(const jsonw::Json& j, UploadPartResponse& v) {
  object(j, "a part answer");
  Get(j, "part", v.Part_);
}

namespace {

using namespace std::string_view_literals;

// Where the reader stands: kTop is the page object, kEntries and kOrders are its two arrays, kItem
// and kOrder one element of them, and kLink the shared_link object of an item. The handlers judge
// a value by the innermost frame and the last key.
enum class Frame { kTop, kEntries, kItem, kLink, kOrders, kOrder };

// The SAX reader behind DecodeFolderItems: the frames it is in, the record each fills.
class FolderItemsSax : public rest::json::SaxDecoder<Frame> {
 public:
  // The record is filled while the text is read, so a failure midway leaves in it what came
  // before.
  explicit FolderItemsSax(FolderItems& out) : out_(out) {}

  bool null() {
    if (Skipping()) return true;
    if (frames_.empty()) return wrong("null");
    // A null keeps a field's default, except a time.
    if (frames_.back() == Frame::kItem && timeField(*item_)) return badTime("null");
    // In these two arrays a null stands for an element, not for a field, so there is no default to
    // keep. A null for the whole array arrives while kTop is the innermost frame and is accepted.
    if (frames_.back() == Frame::kEntries || frames_.back() == Frame::kOrders) return wrong("null");
    return true;
  }
  bool boolean(bool) { return scalar("bool"); }
  // A number is handed on in two forms: the double serves size, which may carry a fraction, and
  // the integer serves total_count, offset and limit. A limit of 100.0 arrives as a float and is
  // stored as 100.
  bool number_integer(int64_t v) { return number(static_cast<double>(v), v); }
  bool number_unsigned(uint64_t v) { return number(static_cast<double>(v), static_cast<int64_t>(v)); }
  bool number_float(double v, const std::string&) { return number(v, static_cast<int64_t>(v)); }
  // Known text fields take v by move, so v must not be read after such an assignment. A known
  // field of another kind fails the page, while text under an unknown key is dropped.
  bool string(std::string& v) {
    if (Skipping()) return true;
    if (frames_.empty()) return wrong("string");
    switch (frames_.back()) {
      case Frame::kItem:
        if (std::string* f = stringField(*item_)) {
          *f = std::move(v);
          return true;
        }
        if (Time* t = timeField(*item_)) {
          std::optional<Time> parsed = ParseTime(v);
          if (!parsed) return badTime("\"" + v + "\"", v);
          *t = *parsed;
          return true;
        }
        return key_ == "size"sv || key_ == "shared_link"sv ? wrong("string") : true;
      case Frame::kLink:
        // key_ can match just one of the two names, so v is moved at most once.
        if (key_ == "url"sv) link_->URL = std::move(v);
        if (key_ == "access"sv) link_->Access = std::move(v);
        return true;
      case Frame::kOrder:
        if (key_ == "by"sv) order_->By = std::move(v);
        if (key_ == "direction"sv) order_->Direction = std::move(v);
        return true;
      case Frame::kTop:
        if (key_ == "next_marker"sv) {
          out_.NextMarker = std::move(v);
          return true;
        }
        return key_ == "total_count"sv || key_ == "offset"sv || key_ == "limit"sv || key_ == "entries"sv || key_ == "order"sv
                   ? wrong("string")
                   : true;
      default:
        return wrong("string");
    }
  }
  bool binary(std::vector<std::uint8_t>&) { return scalar("binary"); }
  // Pushes a frame for an object whose members are wanted and points item_, order_ or link_ at the
  // record they fill. An object under an unknown key leaves the switch and is skipped whole.
  bool start_object(std::size_t) {
    if (Nested()) return true;
    if (frames_.empty()) {
      frames_.push_back(Frame::kTop);
      return true;
    }
    switch (frames_.back()) {
      case Frame::kEntries:
        // Adding an entry may move the vector's storage, so pointers into earlier items, link_
        // included, must not be used after this line.
        item_ = &out_.Entries.emplace_back();
        frames_.push_back(Frame::kItem);
        return true;
      case Frame::kOrders:
        order_ = &out_.Orders.emplace_back();
        frames_.push_back(Frame::kOrder);
        return true;
      case Frame::kItem:
        if (key_ == "shared_link"sv) {
          link_ = &item_->Link;
          frames_.push_back(Frame::kLink);
          return true;
        }
        if (stringField(*item_) || timeField(*item_) || key_ == "size"sv) return wrongOrTime("object");
        break;
      case Frame::kTop:
        if (isTopKey()) return wrong("object");
        break;
      case Frame::kLink:
      case Frame::kOrder:
        if (knownLinkOrOrderKey()) return wrong("object");
        break;
    }
    return Skip();
  }
  bool start_array(std::size_t) {
    if (Nested()) return true;
    if (frames_.empty()) return wrong("array");
    switch (frames_.back()) {
      case Frame::kTop:
        if (key_ == "entries"sv) {
          // An item asked for with the listing's fields takes well over 160 bytes of text.
          ReserveFor(out_.Entries, 160);
          frames_.push_back(Frame::kEntries);
          return true;
        }
        if (key_ == "order"sv) {
          frames_.push_back(Frame::kOrders);
          return true;
        }
        if (isTopKey()) return wrong("array");
        break;
      case Frame::kItem:
        if (stringField(*item_) || timeField(*item_) || key_ == "size"sv || key_ == "shared_link"sv) {
          return wrongOrTime("array");
        }
        break;
      case Frame::kLink:
      case Frame::kOrder:
        if (knownLinkOrOrderKey()) return wrong("array");
        break;
      default:
        // Reached for an array that is itself an element of entries or order, where only objects
        // are taken.
        return wrong("array");
    }
    return Skip();
  }

 private:
  bool wrong(const std::string& what) { return Fail("json: cannot unmarshal " + what + " into field \"" + key_ + "\""); }
  // An empty time string has no text to show, so its pair of quotes, passed as shown, is printed
  // instead.
  bool badTime(const std::string& shown, const std::string& text = {}) {
    return Fail("json: " + gofmt::Sprintf("parsing time %q: not a time of the form %q", text.empty() ? shown : text,
                                          "2006-01-02T15:04:05-07:00"));
  }
  // Reads item_, so it may be called only in the kItem frame.
  bool wrongOrTime(const std::string& what) { return timeField(*item_) ? badTime(what) : wrong(what); }
  // next_marker is not among these keys, which is why a value of the wrong kind under it is
  // ignored, as in from_json.
  bool isTopKey() const {
    return key_ == "total_count"sv || key_ == "entries"sv || key_ == "offset"sv || key_ == "limit"sv || key_ == "order"sv;
  }
  bool knownLinkOrOrderKey() const {
    return frames_.back() == Frame::kLink ? key_ == "url"sv || key_ == "access"sv : key_ == "by"sv || key_ == "direction"sv;
  }
  // Gives the member that key_ names, or null when key_ is no text field; callers use it both as a
  // test and as the place to write.
  std::string* stringField(Item& it) const {
    static constexpr std::pair<std::string_view, std::string Item::*> kText[] = {
        {"name", &Item::Name},
        {"id", &Item::ID},
        {"type", &Item::Type},
        {"sha1", &Item::SHA1},
        {"item_status", &Item::ItemStatus},
        {"sequence_id", &Item::SequenceID},
        {"etag", &Item::Etag}};
    return rest::json::MemberNamed(key_, it, kText);
  }
  Time* timeField(Item& it) const {
    static constexpr std::pair<std::string_view, Time Item::*> kTimes[] = {
        {"modified_at", &Item::ModifiedAt},
        {"content_modified_at", &Item::ContentModifiedAt},
        {"created_at", &Item::CreatedAt},
        {"content_created_at", &Item::ContentCreatedAt}};
    return rest::json::MemberNamed(key_, it, kTimes);
  }
  // The verdict on a value that no field takes in this form: a known key fails the page and an
  // unknown one is ignored. number falls back on it once its own fields are ruled out.
  bool scalar(const char* what) {
    if (Skipping()) return true;
    if (frames_.empty()) return wrong(what);
    switch (frames_.back()) {
      case Frame::kItem:
        if (timeField(*item_)) return badTime(what);
        return stringField(*item_) || key_ == "size"sv || key_ == "shared_link"sv ? wrong(what) : true;
      case Frame::kTop:
        return isTopKey() ? wrong(what) : true;
      case Frame::kLink:
      case Frame::kOrder:
        return knownLinkOrOrderKey() ? wrong(what) : true;
      default:
        return wrong(what);
    }
  }
  bool number(double d, int64_t i) {
    if (Skipping()) return true;
    if (frames_.empty()) return wrong("number");
    switch (frames_.back()) {
      case Frame::kItem:
        if (key_ == "size"sv) {
          item_->Size = d;
          return true;
        }
        return scalar("number");
      case Frame::kTop:
        if (key_ == "total_count"sv) out_.TotalCount = i;
        else if (key_ == "offset"sv) out_.Offset = i;
        else if (key_ == "limit"sv) out_.Limit = i;
        else return scalar("number");
        return true;
      default:
        return scalar("number");
    }
  }

  FolderItems& out_;
  // These three point into out_ and are set when the matching frame is pushed; they hold only
  // while that frame is open.
  Item* item_ = nullptr;
  SharedLink* link_ = nullptr;
  Order* order_ = nullptr;
};

}  // namespace

::zorvex::Error DecodeFolderItems(std::string_view text, FolderItems& out) {
  return rest::json::DecodeStreamed<FolderItemsSax>(text, out, "json: malformed listing");
}

// CopyFile and UpdateFileMove are aliases of CreateFolder, so a key added here also goes out with
// copies and moves.
jsonw::OrderedJson ToJSON(const CreateFolder& v) {
  return jsonw::OrderedJson{{"name", v.Name}, {"parent", parentJSON(v.Parent_)}};
}

jsonw::OrderedJson ToJSON(const UpdateFileModTime& v) {
  return jsonw::OrderedJson{{"content_modified_at", FormatTime(v.ContentModifiedAt)}};
}

jsonw::OrderedJson ToJSON(const CreateSharedLink& v) {
  // Starts as an object because a default-made JSON value is null, and an empty link has to be
  // written as {}.
  jsonw::OrderedJson link = jsonw::OrderedJson::object();
  if (!v.Link.URL.empty()) link["url"] = v.Link.URL;
  if (!v.Link.Access.empty()) link["access"] = v.Link.Access;
  return jsonw::OrderedJson{{"shared_link", link}};
}

jsonw::OrderedJson ToJSON(const UploadFile& v) {
  return jsonw::OrderedJson{{"name", v.Name},
                            {"parent", parentJSON(v.Parent_)},
                            {"content_created_at", FormatTime(v.ContentCreatedAt)},
                            {"content_modified_at", FormatTime(v.ContentModifiedAt)}};
}

jsonw::OrderedJson ToJSON(const UploadSessionRequest& v) {
  // file_size is written even when it is 0, unlike the two texts around it.
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  if (!v.FolderID.empty()) j["folder_id"] = v.FolderID;
  j["file_size"] = v.FileSize;
  if (!v.FileName.empty()) j["file_name"] = v.FileName;
  return j;
}

jsonw::OrderedJson ToJSON(const Part& v) {
  return jsonw::OrderedJson{{"part_id", v.PartID}, {"offset", v.Offset}, {"size", v.Size}, {"sha1", v.Sha1}};
}

jsonw::OrderedJson ToJSON(const CommitUpload& v) {
  // Starts as an array so that an empty list is written as [] and not as null. The parts keep the
  // order of the vector.
  jsonw::OrderedJson parts = jsonw::OrderedJson::array();
  for (const Part& p : v.Parts) parts.push_back(ToJSON(p));
  return jsonw::OrderedJson{{"parts", parts},
                            {"attributes",
                             {{"content_created_at", FormatTime(v.Attributes.ContentCreatedAt)},
                              {"content_modified_at", FormatTime(v.Attributes.ContentModifiedAt)}}}};
}

}  // namespace zorvex::backend::box::api
