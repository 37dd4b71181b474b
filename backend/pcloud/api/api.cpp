#include "backend/pcloud/api/api.h"

#include <array>
#include <stdexcept>

#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::backend::pcloud::api {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The value of key when present and not null.
const jsonw::Json* field(const jsonw::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void get(const jsonw::Json& j, const char* key, T& out) {
  if (const jsonw::Json* v = field(j, key)) v->get_to(out);
}

void getTime(const jsonw::Json& j, const char* key, Time& out) {
  if (const jsonw::Json* v = field(j, key)) {
    Result<Time> t = TimeFromJSON(*v);
    if (!t.ok()) throw std::runtime_error(t.error().Message());
    out = *t;
  }
}

}  // namespace

std::string ErrorRecord::Message() const { return gofmt::Sprintf("pcloud error: %s (%d)", ErrorString, Result); }

::zorvex::Error ErrorRecord::Update(::zorvex::Error err) const {
  if (err) return err;
  if (Result != 0) return NewServiceError(*this);
  return ::zorvex::Error();
}

::zorvex::Error NewServiceError(ErrorRecord r) { return ::zorvex::Error(std::make_shared<ServiceError>(std::move(r))); }

void from_json(const jsonw::Json& j, ErrorRecord& v) {
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into a reply");
  get(j, "result", v.Result);
  get(j, "error", v.ErrorString);
}

std::string FormatTime(Time t) {
  const Time::Civil c = t.Fields();
  const int32_t off = t.Offset();
  const int32_t a = off < 0 ? -off : off;
  return gofmt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d %s%02d%02d", kDays[c.weekday], c.day, kMonths[c.month - 1],
                        c.year, c.hour, c.minute, c.second, off < 0 ? "-" : "+", a / 3600, (a / 60) % 60);
}

std::optional<Time> ParseTime(std::string_view s) {
  // "Thu, 21 Nov 2019 10:15:30 +0000"
  if (s.size() != 31 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || (s[26] != '+' && s[26] != '-')) {
    return std::nullopt;
  }
  bool day_ok = false;
  for (const char* d : kDays) day_ok = day_ok || s.substr(0, 3) == d;
  if (!day_ok) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; i++) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (month == 0 || !digits(s, 5, 2, day) || !digits(s, 12, 4, year) || !digits(s, 17, 2, hh) ||
      !digits(s, 20, 2, mm) || !digits(s, 23, 2, ss) || !digits(s, 27, 2, zh) || !digits(s, 29, 2, zm)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[month - 1] || (month == 2 && day == 29 && !leap) || hh > 23 || mm > 59 ||
      ss > 59 || zm > 59) {
    return std::nullopt;
  }
  const int32_t offset = (s[26] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
  return Time::Unix(local - offset).In(offset);
}

Result<Time> TimeFromJSON(const jsonw::Json& j) {
  std::string text = j.is_string() ? j.get<std::string>() : j.dump();
  if (j.is_string()) {
    if (std::optional<Time> t = ParseTime(text)) return *t;
  }
  return errors::Errorf("parsing time %q: not an RFC 1123 time with a numeric zone", text);
}

jsonw::Json TimeToJSON(Time t) { return FormatTime(t); }

void from_json(const jsonw::Json& j, Hashes& v) {
  get(j, "sha1", v.SHA1);
  get(j, "md5", v.MD5);
}

void from_json(const jsonw::Json& j, Item& v) {
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into an item");
  get(j, "path", v.Path);
  get(j, "name", v.Name);
  getTime(j, "created", v.Created);
  get(j, "ismine", v.IsMine);
  get(j, "thumb", v.Thumb);
  getTime(j, "modified", v.Modified);
  get(j, "comments", v.Comments);
  get(j, "id", v.ID);
  get(j, "isshared", v.IsShared);
  get(j, "isdeleted", v.IsDeleted);
  get(j, "icon", v.Icon);
  get(j, "isfolder", v.IsFolder);
  get(j, "parentfolderid", v.ParentFolderID);
  get(j, "folderid", v.FolderID);
  get(j, "height", v.Height);
  get(j, "fileid", v.FileID);
  get(j, "width", v.Width);
  get(j, "hash", v.Hash);
  get(j, "category", v.Category);
  get(j, "size", v.Size);
  get(j, "contenttype", v.ContentType);
  get(j, "contents", v.Contents);
}

void from_json(const jsonw::Json& j, ItemResult& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  get(j, "metadata", v.Metadata);
}

void from_json(const jsonw::Json& j, ChecksumFileResult& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  from_json(j, v.hashes);
  get(j, "metadata", v.Metadata);
}

void from_json(const jsonw::Json& j, UploadFileResponse& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  get(j, "metadata", v.Items);
  get(j, "checksums", v.Checksums);
  get(j, "fileids", v.Fileids);
}

void from_json(const jsonw::Json& j, GetFileLinkResult& v) {
  from_json(j, static_cast<ErrorRecord&>(v));
  get(j, "dwltag", v.Dwltag);
  get(j, "hash", v.Hash);
  get(j, "size", v.Size);
  getTime(j, "expires", v.Expires);
  get(j, "path", v.Path);
  get(j, "hosts", v.Hosts);
}

bool GetFileLinkResult::IsValid(Time now) const {
  if (Hosts.empty()) return false;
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
  get(j, "cryptosetup", v.Cryptosetup);
  get(j, "plan", v.Plan);
  get(j, "cryptosubscription", v.CryptoSubscription);
  get(j, "publiclinkquota", v.PublicLinkQuota);
  get(j, "email", v.Email);
  get(j, "userid", v.UserID);
  get(j, "quota", v.Quota);
  get(j, "trashrevretentiondays", v.TrashRevretentionDays);
  get(j, "premium", v.Premium);
  get(j, "premiumlifetime", v.PremiumLifetime);
  get(j, "emailverified", v.EmailVerified);
  get(j, "usedquota", v.UsedQuota);
  get(j, "language", v.Language);
  get(j, "business", v.Business);
  get(j, "cryptolifetime", v.CryptoLifetime);
  get(j, "registered", v.Registered);
  if (const jsonw::Json* jr = field(j, "journey")) {
    get(*jr, "claimed", v.journey.Claimed);
    if (const jsonw::Json* st = field(*jr, "steps")) {
      get(*st, "verifymail", v.journey.steps.VerifyMail);
      get(*st, "uploadfile", v.journey.steps.UploadFile);
      get(*st, "autoupload", v.journey.steps.AutoUpload);
      get(*st, "downloadapp", v.journey.steps.DownloadApp);
      get(*st, "downloaddrive", v.journey.steps.DownloadDrive);
    }
  }
}

}  // namespace zorvex::backend::pcloud::api

namespace zorvex::backend::pcloud::api {
namespace {

// The listing's records filled from parser events: the top object, the items ("metadata" and
// each entry of "contents", nested), and values of unknown keys skipped whole.
class ItemSax {
 public:
  explicit ItemSax(ItemResult& out) : out_(out) {}
  const std::string& error() const { return err_; }

  bool null() {
    const int at = enter();
    return at >= 0;
  }
  bool boolean(bool v) {
    const int at = enter();
    if (at <= 0) return at == 0;
    if (frames_.back() == Frame::kTop) return key_ == "result" || key_ == "error" ? wrong("boolean") : true;
    Item& it = *items_.back();
    if (bool* f = boolField(it)) {
      *f = v;
      return true;
    }
    if (intField(it) || uintField(it) || stringField(it) || timeKey()) return wrong("boolean");
    return true;
  }
  bool number_integer(int64_t v) { return number(v, v >= 0 ? static_cast<uint64_t>(v) : 0, v < 0); }
  bool number_unsigned(uint64_t v) { return number(static_cast<int64_t>(v), v, false); }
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
      if (!t) {
        err_ = gofmt::Sprintf("parsing time %q: not an RFC 1123 time with a numeric zone", v);
        return false;
      }
      (key_ == "created" ? it.Created : it.Modified) = *t;
      return true;
    }
    if (intField(it) || uintField(it) || boolField(it)) return wrong("string");
    return true;
  }
  bool binary(std::vector<std::uint8_t>&) { return ok(); }
  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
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
      parent->Contents.emplace_back();
      items_.push_back(&parent->Contents.back());
      frames_.push_back(Frame::kItem);
      return true;
    }
    if (frames_.back() == Frame::kItem && (key_ == "contents" || knownScalar())) return wrong("object");
    skip_ = 1;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    if (frames_.back() == Frame::kItem) items_.pop_back();
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty()) return wrong("array");
    if (frames_.back() == Frame::kItem && key_ == "contents") {
      frames_.push_back(Frame::kContents);
      return true;
    }
    if (frames_.back() == Frame::kContents || (frames_.back() == Frame::kItem && knownScalar()) ||
        (frames_.back() == Frame::kTop && (key_ == "metadata" || key_ == "result" || key_ == "error"))) {
      return wrong("array");
    }
    skip_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    if (skip_ == 0) key_ = k;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) {
    err_ = std::string("json: ") + e.what();
    (void)pos;
    return false;
  }

 private:
  enum class Frame { kTop, kItem, kContents };

  bool ok() const { return true; }
  // Where a scalar value lands: 0 inside a skipped value, 1 in the top object or an item, -1 (the
  // error set) at the top of the text or directly in "contents", where only objects belong.
  int enter() {
    if (skip_ > 0) return 0;
    if (frames_.empty() || frames_.back() == Frame::kContents) {
      err_ = "json: cannot unmarshal a scalar into a reply or an item";
      return -1;
    }
    return 1;
  }
  bool wrong(const char* what) {
    err_ = gofmt::Sprintf("json: cannot unmarshal %s into field %q", what, key_);
    return false;
  }
  bool timeKey() const { return key_ == "created" || key_ == "modified"; }
  bool knownScalar() {
    Item probe;
    return timeKey() || boolField(probe) || intField(probe) || uintField(probe) || stringField(probe);
  }
  bool* boolField(Item& it) const {
    if (key_ == "isfolder") return &it.IsFolder;
    if (key_ == "ismine") return &it.IsMine;
    if (key_ == "thumb") return &it.Thumb;
    if (key_ == "isshared") return &it.IsShared;
    if (key_ == "isdeleted") return &it.IsDeleted;
    return nullptr;
  }
  int64_t* intField(Item& it) const {
    if (key_ == "size") return &it.Size;
    if (key_ == "parentfolderid") return &it.ParentFolderID;
    if (key_ == "folderid") return &it.FolderID;
    if (key_ == "fileid") return &it.FileID;
    if (key_ == "comments") return &it.Comments;
    if (key_ == "category") return &it.Category;
    if (key_ == "height") return &it.Height;
    if (key_ == "width") return &it.Width;
    return nullptr;
  }
  uint64_t* uintField(Item& it) const { return key_ == "hash" ? &it.Hash : nullptr; }
  std::string* stringField(Item& it) const {
    if (key_ == "name") return &it.Name;
    if (key_ == "id") return &it.ID;
    if (key_ == "path") return &it.Path;
    if (key_ == "icon") return &it.Icon;
    if (key_ == "contenttype") return &it.ContentType;
    return nullptr;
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
      if (negative) return wrong("negative number");
      *f = u;
      return true;
    }
    if (boolField(it) || stringField(it) || timeKey()) return wrong("number");
    return true;
  }

  ItemResult& out_;
  std::vector<Frame> frames_;
  std::vector<Item*> items_;
  std::string key_;
  int skip_ = 0;
  std::string err_;
};

}  // namespace

::zorvex::Error DecodeItemResult(std::string_view text, ItemResult& out) {
  out = ItemResult{};
  ItemSax sax(out);
  const bool ok = jsonw::Json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) {
    out = ItemResult{};
    return errors::New(sax.error().empty() ? std::string("json: malformed listing") : sax.error());
  }
  return ::zorvex::Error();
}

}  // namespace zorvex::backend::pcloud::api
