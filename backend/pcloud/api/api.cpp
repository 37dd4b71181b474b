/*
 * Turns pcloud's JSON replies into records, and times into text and back. The from_json functions
 * read a parsed document: a reply's own function fills the shared error fields first, then its
 * operation's fields, and a time that does not parse leaves as an exception. A listing can also go
 * through DecodeItemResult, where ItemSax fills the same ItemResult from parser events and reports
 * failures through Fail. Both ways rest on ParseTime and must agree on keys, value types and error
 * texts, so a change to an item's fields belongs in both.
 */
#include "backend/pcloud/api/api.h"

#include <array>
#include <stdexcept>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::backend::pcloud::api {
namespace {

using rest::json::Field;
using rest::json::Get;
using rest::json::Digits;

// Indexed by the weekday number, so Sunday must stay first; kMonths is indexed by month - 1.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A from_json function has no return value, so the parse error is thrown to stop the whole
// decoding. When Field finds nothing, out keeps its value.
void getTime(const jsonw::Json& j, const char* key, Time& out) {
  if (const jsonw::Json* v = Field(j, key)) {
    Result<Time> t = TimeFromJSON(*v);
    if (!t.ok()) throw std::runtime_error(t.error().Message());
    out = *t;
  }
}

}  // namespace

std::string ErrorRecord::Message() const { return gofmt::Sprintf("pcloud error: %s (%d)", ErrorString, Result); }

::zorvex::Error ErrorRecord::Update(::zorvex::Error err) const {
  // An error the caller already holds wins over the reply's own, so the first cause is not
  // replaced.
  if (err) return err;
  if (Result != 0) return NewServiceError(*this);
  return ::zorvex::Error();
}

::zorvex::Error NewServiceError(ErrorRecord r) { return rest::json::NewRecordError<ServiceError>(std::move(r)); }

void from_json(const jsonw::Json& j, ErrorRecord& v) {
  rest::json::RequireObject(j, "a reply");
  Get(j, "result", v.Result);
  Get(j, "error", v.ErrorString);
}

// The sign is taken off the offset before dividing, so hours and minutes both come out positive:
// -19800 gives a = 19800, then 5 and 330 % 60 = 30, printed as "-0530".
std::string FormatTime(Time t) {
  const Time::Civil c = t.Fields();
  const int32_t off = t.Offset();
  const int32_t a = off < 0 ? -off : off;
  return gofmt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d %s%02d%02d", kDays[c.weekday], c.day, kMonths[c.month - 1],
                        c.year, c.hour, c.minute, c.second, off < 0 ? "-" : "+", a / 3600, (a / 60) % 60);
}

// Works on fixed columns. The length test comes first, so that every index and substr after it
// lies inside the text.
std::optional<Time> ParseTime(std::string_view s) {
  // "Thu, 21 Nov 2019 10:15:30 +0000"
  if (s.size() != 31 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || (s[26] != '+' && s[26] != '-')) {
    return std::nullopt;
  }
  // The day name only has to be one of the seven; it is not compared with the date.
  bool day_ok = false;
  for (const char* d : kDays) day_ok = day_ok || s.substr(0, 3) == d;
  if (!day_ok) return std::nullopt;
  // Stays 0 when no name matches, which the next check refuses. Matching is by exact letter case.
  int month = 0;
  for (int i = 0; i < 12; i++) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (month == 0 || !Digits(s, 5, 2, day) || !Digits(s, 12, 4, year) || !Digits(s, 17, 2, hh) ||
      !Digits(s, 20, 2, mm) || !Digits(s, 23, 2, ss) || !Digits(s, 27, 2, zh) || !Digits(s, 29, 2, zm)) {
    return std::nullopt;
  }
  // February is given 29 days here, and the leap test below refuses the 29th in other years: 2000
  // is a leap year (divisible by 400), 1900 is not.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap) || hh > 23 || mm > 59 ||
      ss > 59 || zm > 59) {
    return std::nullopt;
  }
  // The sign covers hours and minutes together: "-0530" is -(18000 + 1800) = -19800 seconds.
  const int32_t offset = (s[26] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  // Seconds on the wall clock of the text's zone. Subtracting the offset gives UTC: 10:15:30 +0200
  // is 36930 - 7200 = 29730 seconds into the day, 08:15:30. In(offset) then keeps the zone, so
  // FormatTime writes the same clock time again.
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
  return Time::Unix(local - offset).In(offset);
}

Result<Time> TimeFromJSON(const jsonw::Json& j) {
  // A value that is no string is kept as its JSON text, only to be quoted in the error.
  std::string text = j.is_string() ? j.get<std::string>() : j.dump();
  if (j.is_string()) {
    if (std::optional<Time> t = ParseTime(text)) return *t;
  }
  return errors::Errorf("parsing time %q: not an RFC 1123 time with a numeric zone", text);
}

jsonw::Json TimeToJSON(Time t) { return FormatTime(t); }

// Reads from whatever object it is handed: an entry of "checksums", or a whole checksum reply,
// whose hashes lie at the top level.
void from_json(const jsonw::Json& j, Hashes& v) {
  Get(j, "sha1", v.SHA1);
  Get(j, "md5", v.MD5);
}

// Folders nest through "contents", whose entries are items again. A key added here also needs an
// entry in ItemSax's tables, or the streamed decoding will skip it.
void from_json(const jsonw::Json& j, Item& v) {
  rest::json::RequireObject(j, "an item");
  Get(j, "path", v.Path);
  Get(j, "name", v.Name);
  getTime(j, "created", v.Created);
  Get(j, "ismine", v.IsMine);
  Get(j, "thumb", v.Thumb);
  getTime(j, "modified", v.Modified);
  Get(j, "comments", v.Comments);
  Get(j, "id", v.ID);
  Get(j, "isshared", v.IsShared);
  Get(j, "isdeleted", v.IsDeleted);
  Get(j, "icon", v.Icon);
  Get(j, "isfolder", v.IsFolder);
  Get(j, "parentfolderid", v.ParentFolderID);
  Get(j, "folderid", v.FolderID);
  Get(j, "height", v.Height);
  Get(j, "fileid", v.FileID);
  Get(j, "width", v.Width);
  Get(j, "hash", v.Hash);
  Get(j, "category", v.Category);
  Get(j, "size", v.Size);
  Get(j, "contenttype", v.ContentType);
  Get(j, "contents", v.Contents);
}

void from_json(const jsonw::Json& j, ItemResult& v) {
  // The cast picks the ErrorRecord overload; without it this function would call itself without
  // end.
  from_json(j, static_cast<ErrorRecord&>(v));
  Get(j, "metadata", v.Metadata);
}

void from_json(const jsonw::Json& j, ChecksumFileResult& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  from_json(j, v.hashes);
  Get(j, "metadata", v.Metadata);
}

void from_json(const jsonw::Json& j, UploadFileResponse& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  // Here "metadata" is a list of items, unlike the single item of the other replies.
  Get(j, "metadata", v.Items);
  Get(j, "checksums", v.Checksums);
  Get(j, "fileids", v.Fileids);
}

void from_json(const jsonw::Json& j, GetFileLinkResult& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  Get(j, "dwltag", v.Dwltag);
  Get(j, "hash", v.Hash);
  Get(j, "size", v.Size);
  getTime(j, "expires", v.Expires);
  Get(j, "path", v.Path);
  Get(j, "hosts", v.Hosts);
}

bool GetFileLinkResult::IsValid(Time now) const {
  if (Hosts.empty()) return false;
  // Exactly 30 seconds left is already too few.
  return Expires.Sub(now) > std::chrono::seconds(30);
}

std::string GetFileLinkResult::URL() const { return "https://" + (Hosts.empty() ? std::string() : Hosts[0]) + Path; }

std::string GetFileLinkResult::String() const {
  std::string hosts;
  for (const std::string& h : Hosts) hosts += (hosts.empty() ? "" : " ") + h;
  return gofmt::Sprintf("{Result:%d ErrorString:%s Dwltag:%s Hash:%d Size:%d Expires:%s Path:%s Hosts:[%s]}", Result,
                        ErrorString, Dwltag, Hash, Size, FormatTime(Expires), Path, hosts);
}

void from_json(const jsonw::Json& j, UserInfo& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  Get(j, "cryptosetup", v.Cryptosetup);
  Get(j, "plan", v.Plan);
  Get(j, "cryptosubscription", v.CryptoSubscription);
  Get(j, "publiclinkquota", v.PublicLinkQuota);
  Get(j, "email", v.Email);
  Get(j, "userid", v.UserID);
  Get(j, "quota", v.Quota);
  Get(j, "trashrevretentiondays", v.TrashRevretentionDays);
  Get(j, "premium", v.Premium);
  Get(j, "premiumlifetime", v.PremiumLifetime);
  Get(j, "emailverified", v.EmailVerified);
  Get(j, "usedquota", v.UsedQuota);
  Get(j, "language", v.Language);
  Get(j, "business", v.Business);
  Get(j, "cryptolifetime", v.CryptoLifetime);
  Get(j, "registered", v.Registered);
  // Nested objects are entered only when found, so a reply without "journey" or "steps" leaves
  // those flags false.
  if (const jsonw::Json* jr = Field(j, "journey")) {
    Get(*jr, "claimed", v.journey.Claimed);
    if (const jsonw::Json* st = Field(*jr, "steps")) {
      Get(*st, "verifymail", v.journey.steps.VerifyMail);
      Get(*st, "uploadfile", v.journey.steps.UploadFile);
      Get(*st, "autoupload", v.journey.steps.AutoUpload);
      Get(*st, "downloadapp", v.journey.steps.DownloadApp);
      Get(*st, "downloaddrive", v.journey.steps.DownloadDrive);
    }
  }
}

}  // namespace zorvex::backend::pcloud::api

namespace zorvex::backend::pcloud::api {
namespace {

// The listing's records filled from parser events: the top object, the items ("metadata" and
// each entry of "contents", nested), and values of unknown keys skipped whole.
enum class Frame { kTop, kItem, kContents };

// frames_ tells which kind of container is open, and items_ holds one pointer for each open kItem
// frame, the innermost last. Inside the entry of {"metadata":{"contents":[{"name":"a"}]}} the
// frames are kTop, kItem, kContents, kItem, and items_ points to Metadata and
// Metadata.Contents[0].
class ItemSax : public rest::json::SaxDecoder<Frame> {
 public:
  explicit ItemSax(ItemResult& out) : out_(out) {}

  // A null is accepted for any key and leaves the field as it was; only a misplaced one fails.
  bool null() {
    const int at = enter();
    return at >= 0;
  }
  bool boolean(bool v) {
    const int at = enter();
    // 0 means the value belongs to something skipped, so parsing goes on; -1 returns false, which
    // stops it with the error already set.
    if (at <= 0) return at == 0;
    if (frames_.back() == Frame::kTop) return key_ == "result" || key_ == "error" ? wrong("boolean") : true;
    Item& it = *items_.back();
    if (bool* f = boolField(it)) {
      *f = v;
      return true;
    }
    // A known key with the wrong type is an error, while an unknown key is ignored.
    if (intField(it) || uintField(it) || stringField(it) || timeKey()) return wrong("boolean");
    return true;
  }
  // Passes the value in signed and unsigned form with its sign, because the type of the field is
  // known only in number(): -1 arrives as v = -1, u = 0, negative.
  bool number_integer(int64_t v) { return number(v, v >= 0 ? static_cast<uint64_t>(v) : 0, v < 0); }
  bool number_unsigned(uint64_t v) { return number(static_cast<int64_t>(v), v, false); }
  // The cast cuts the fraction off, so 12.9 for "size" stores 12.
  bool number_float(double v, const std::string&) {
    return number(static_cast<int64_t>(v), v < 0 ? 0 : static_cast<uint64_t>(v), v < 0);
  }
  bool string(std::string& v) {
    const int at = enter();
    if (at <= 0) return at == 0;
    if (frames_.back() == Frame::kTop) {
      if (key_ == "error") out_.ErrorString = std::move(v);
      else if (key_ == "result") return wrong("string");
      return true;
    }
    Item& it = *items_.back();
    if (std::string* f = stringField(it)) {
      *f = std::move(v);
      return true;
    }
    if (timeKey()) {
      std::optional<Time> t = ParseTime(v);
      // Uses the same text as TimeFromJSON, so both decodings report a bad time alike.
      if (!t) return Fail(gofmt::Sprintf("parsing time %q: not an RFC 1123 time with a numeric zone", v));
      (key_ == "created" ? it.Created : it.Modified) = *t;
      return true;
    }
    if (intField(it) || uintField(it) || boolField(it)) return wrong("string");
    return true;
  }
  bool binary(std::vector<std::uint8_t>&) { return ok(); }
  bool start_object(std::size_t) {
    // Must come first: inside a skipped value, frames_ and key_ do not describe the object being
    // opened.
    if (Nested()) return true;
    if (frames_.empty()) {
      frames_.push_back(Frame::kTop);
      return true;
    }
    if (frames_.back() == Frame::kTop && key_ == "metadata") {
      items_.push_back(&out_.Metadata);
      frames_.push_back(Frame::kItem);
      return true;
    }
    if (frames_.back() == Frame::kContents) {
      Item* parent = items_.back();
      // Growing Contents may move the earlier entries, but those are closed and no longer in
      // items_. Pointers to the enclosing items stay good, as those live in other vectors. The new
      // entry's address is taken only after the growth.
      parent->Contents.emplace_back();
      items_.push_back(&parent->Contents.back());
      frames_.push_back(Frame::kItem);
      return true;
    }
    if (frames_.back() == Frame::kItem && (key_ == "contents" || knownScalar())) return wrong("object");
    return Skip();
  }
  bool end_object() {
    // The end of a skipped object must not pop: the top frame is then still the item around it,
    // which stays open. The test has to run before Close changes that state.
    if (!Skipping() && frames_.back() == Frame::kItem) items_.pop_back();
    return Close();
  }
  bool start_array(std::size_t) {
    if (Nested()) return true;
    if (frames_.empty()) return wrong("array");
    if (frames_.back() == Frame::kItem && key_ == "contents") {
      frames_.push_back(Frame::kContents);
      return true;
    }
    if (frames_.back() == Frame::kContents || (frames_.back() == Frame::kItem && knownScalar()) ||
        (frames_.back() == Frame::kTop && (key_ == "metadata" || key_ == "result" || key_ == "error"))) {
      return wrong("array");
    }
    return Skip();
  }

 private:
  bool ok() const { return true; }
  // Where a scalar value lands: 0 inside a skipped value, 1 in the top object or an item, -1 (the
  // error set) at the top of the text or directly in "contents", where only objects belong.
  int enter() {
    return Enter([](Frame f) { return f == Frame::kContents; }, "json: cannot unmarshal a scalar into a reply or an item");
  }
  bool wrong(const char* what) { return Fail(gofmt::Sprintf("json: cannot unmarshal %s into field %q", what, key_)); }
  bool timeKey() const { return key_ == "created" || key_ == "modified"; }
  bool knownScalar() {
    // The finders return addresses inside an item, so a throwaway one serves to ask whether the
    // key is known at all.
    Item probe;
    return timeKey() || boolField(probe) || intField(probe) || uintField(probe) || stringField(probe);
  }
  // No key appears in more than one finder, so handlers may try them in any order.
  bool* boolField(Item& it) const {
    static constexpr std::pair<std::string_view, bool Item::*> kFlags[] = {
        {"isfolder", &Item::IsFolder}, {"ismine", &Item::IsMine},       {"thumb", &Item::Thumb},
        {"isshared", &Item::IsShared}, {"isdeleted", &Item::IsDeleted}};
    return rest::json::MemberNamed(key_, it, kFlags);
  }
  int64_t* intField(Item& it) const {
    static constexpr std::pair<std::string_view, int64_t Item::*> kNumbers[] = {
        {"size", &Item::Size},         {"parentfolderid", &Item::ParentFolderID},
        {"folderid", &Item::FolderID}, {"fileid", &Item::FileID},
        {"comments", &Item::Comments}, {"category", &Item::Category},
        {"height", &Item::Height},     {"width", &Item::Width}};
    return rest::json::MemberNamed(key_, it, kNumbers);
  }
  // Kept apart from the signed fields because a hash may use all 64 bits, beyond what int64_t
  // holds.
  uint64_t* uintField(Item& it) const { return key_ == "hash" ? &it.Hash : nullptr; }
  std::string* stringField(Item& it) const {
    static constexpr std::pair<std::string_view, std::string Item::*> kText[] = {
        {"name", &Item::Name}, {"id", &Item::ID},     {"path", &Item::Path},
        {"icon", &Item::Icon}, {"contenttype", &Item::ContentType}};
    return rest::json::MemberNamed(key_, it, kText);
  }
  bool number(int64_t v, uint64_t u, bool negative) {
    const int at = enter();
    if (at <= 0) return at == 0;
    if (frames_.back() == Frame::kTop) {
      if (key_ == "result") out_.Result = v;
      else if (key_ == "error") return wrong("number");
      return true;
    }
    Item& it = *items_.back();
    if (int64_t* f = intField(it)) {
      *f = v;
      return true;
    }
    if (uint64_t* f = uintField(it)) {
      // Refused, as an unsigned field cannot hold it.
      if (negative) return wrong("negative number");
      *f = u;
      return true;
    }
    if (boolField(it) || stringField(it) || timeKey()) return wrong("number");
    return true;
  }

  // Handlers write straight into this object, so a failure leaves the fields set before it. It
  // must stay in place during parsing, since items_ points into it.
  ItemResult& out_;
  std::vector<Item*> items_;
};

}  // namespace

::zorvex::Error DecodeItemResult(std::string_view text, ItemResult& out) {
  // A reply carrying a service error still decodes without error here; the caller learns of it
  // from Result, for instance through Update.
  return rest::json::DecodeStreamed<ItemSax>(text, out, "json: malformed listing");
}

}  // namespace zorvex::backend::pcloud::api
