/*
 * Answers a cloud storage HTTP API (folders, files, one-request uploads and chunked upload
 * sessions) from a single item store. Start creates a server kit and keeps it, while On attaches
 * to a kit the caller holds; both lead to addRoutes, which registers the handlers. A handler takes
 * mu_, passes admit, resolves wire ids through live, checks the body, changes store_ and answers
 * with an item or through fail. The part route differs: it hashes the body and may wait before it
 * takes mu_. An upload session is created, filled with parts in whatever order they come, and
 * leaves sessions_ on a successful commit or an abort.
 */
#include "backend/box/standin/standin.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/calendar.h"
#include "fs/fstest/standin/multipart.h"
#include "lib/strings/strings.h"

namespace zorvex::boxstandin {
namespace {

using standin::Call;
using standin::Item;

// A fixed offset with no daylight saving. wireTime also spells it out as the literal "-08:00", so
// the two must change together.
constexpr int32_t kZone = -8 * 3600;  // the service writes its times in this zone

// The cast through unsigned char matters: std::tolower is undefined for negative values, which
// plain char can give for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "2019-11-21T02:15:30-08:00": the service's time form, to the second.
std::string wireTime(Time t) {
  // Rebuilding the time from whole seconds drops the fraction. Unix second 0 comes out as
  // 1969-12-31T16:00:00-08:00.
  const Time::Civil c = Time::Unix(t.UnixSec()).In(kZone).Fields();
  return gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d-08:00", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Reads exactly n decimal digits at pos. A non-digit or the end of the string gives -1, which
// cannot be a real value here, so callers detect failure with a range check. Callers ask for at
// most four digits, so v cannot overflow.
int num(const std::string& s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The forms the service takes: "2006-01-02T15:04:05Z" and "2006-01-02T15:04:05+07:00".
std::optional<Time> parseTime(const std::string& s) {
  // The length test must come first: it is what makes the fixed indexes into s valid. 20
  // characters is the form ending in Z, 25 the form with a numeric offset.
  if ((s.size() != 20 && s.size() != 25) || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  const int y = num(s, 0, 4), mo = num(s, 5, 2), d = num(s, 8, 2), h = num(s, 11, 2), mi = num(s, 14, 2),
            se = num(s, 17, 2);
  // The month is checked before DaysInMonth is called, so that function sees only 1 to 12. The
  // same tests catch the -1 that num gives for non-digits.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      se < 0 || se > 59) {
    return std::nullopt;
  }
  int32_t off = 0;
  if (s.size() == 20) {
    if (s[19] != 'Z') return std::nullopt;
  } else {
    const int zh = num(s, 20, 2), zm = num(s, 23, 2);
    if ((s[19] != '+' && s[19] != '-') || s[22] != ':' || zh < 0 || zm < 0 || zm > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below. For
    // "2019-11-21T02:15:30-08:00" off is -28800, and taking it away moves the time to 10:15:30
    // UTC.
    off = (s[19] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  }
  return Time::Unix(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off);
}

// Maps an id from a request to a store id: "0" becomes "root" and "12" becomes "id12". Anything
// that is not 1 to 18 digits gives an empty string, which live treats as not found without asking
// the store.
std::string storeID(const std::string& wire) {
  if (wire == "0") return "root";
  if (wire.empty() || wire.size() > 18 || !std::all_of(wire.begin(), wire.end(), ::isdigit)) return std::string();
  return "id" + wire;
}

// The reverse of storeID. It cuts off two characters unseen, so each store id other than "root"
// must carry the two-letter "id" prefix.
std::string wireID(const std::string& store_id) { return store_id == "root" ? "0" : store_id.substr(2); }

bool badName(const std::string& n) {
  return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos;
}

// Keys a body may hold; the first key it holds beyond them, or "" when none.
std::string unknownKey(const jsonw::Json& j, std::initializer_list<const char*> keys) {
  // A value that is not an object also yields a non-empty answer, so a caller that only tests for
  // an empty result rejects strings, arrays and null as well. The checks on parent and on the
  // commit attributes rely on this or repeat it.
  if (!j.is_object()) return "(body)";
  for (const auto& [k, v] : j.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* a) { return k == a; })) return k;
  }
  return std::string();
}

// Gives the 20 raw digest bytes, not text. Callers encode them as they need: base64 for the Digest
// header, hex for the part records.
std::string sha1Raw(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), n);
}

std::string base64(const std::string& raw) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, and returns the length
  // without it. For a 20-byte SHA-1 this reserves 4 * 7 + 1 = 29 bytes, and the resize leaves 28.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct FormPart {
  std::string name, file_name, content;
  // Tells a part with no filename from one whose filename is empty; file_name is empty in both
  // cases.
  bool file = false;
};

// The parts of a multipart/form-data body in their order; nothing when it is malformed.
std::optional<std::vector<FormPart>> parseForm(const std::string& content_type, const std::string& body) {
  auto parsed = standin::ParseMultipart(content_type, body, "form-data");
  if (!parsed.ok()) return std::nullopt;
  std::vector<FormPart> parts;
  for (standin::MultipartPart& part : *parsed) {
    parts.push_back(FormPart{.name = part.name,
                             .file_name = part.filename.value_or(""),
                             .content = std::move(part.body),
                             .file = part.filename.has_value()});
  }
  return parts;
}

}  // namespace

// The kit is handed over only after On succeeds; if On fails, the local pointer destroys it.
// Moving the pointer leaves the kit at the same address, so the kit_ pointer and the OAuth server
// set up in On stay valid.
Result<std::unique_ptr<FakeBox>> FakeBox::Start(Options o) {
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<standin::Standin> kit,
                      standin::Standin::Start({.max_body_bytes = o.max_body_bytes}));
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<FakeBox> f, On(*kit, o));
  f->own_kit_ = std::move(kit);
  return f;
}

Result<std::unique_ptr<FakeBox>> FakeBox::On(standin::Standin& kit, Options o) {
  std::unique_ptr<FakeBox> f(new FakeBox());
  f->o_ = o;
  f->kit_ = &kit;
  // The OAuth server must exist before the routes are added, because admit uses oauth_ without a
  // null check.
  f->oauth_ = std::make_unique<standin::OAuthServer>(kit, standin::OAuthServer::Options{.lifetime = o.token_lifetime});
  f->addRoutes();
  return f;
}

// Only a kit made by Start is stopped here; after On, own_kit_ is null and the reset does nothing.
// The handlers hold a bare this, so a caller who supplied the kit must make sure it no longer
// serves these routes before this object goes away.
FakeBox::~FakeBox() {
  // Requests in flight reach the OAuth endpoint and this object: stop serving first.
  own_kit_.reset();
}

// A path that does not resolve and an item without content, such as a folder, both give
// "<missing>".
std::string FakeBox::Content(const std::string& path) const {
  auto it = store_.Resolve(path);
  return it.ok() && it->content ? *it->content : std::string("<missing>");
}

// parent is a store id, such as "root", not the wire id "0". The result is used unchecked, so the
// parent must exist and be able to take the name.
std::string FakeBox::AddFolder(const std::string& parent, const std::string& name) {
  return store_.MakeFolder(parent, name).value().id;
}

// Creates a file and records its content times as text, both set to the same moment. A zero
// modified means now. Since the times pass through wireTime, fractions of a second are lost, and
// ContentModified gives back whole seconds.
std::string FakeBox::AddFile(const std::string& parent, const std::string& name, const std::string& content,
                             Time modified) {
  Item it = store_.PutFile(parent, name, content, Time(), false).value();
  const Time t = modified.IsZero() ? Time::Now() : modified;
  (void)store_.SetExtra(it.id, "content_modified_at", wireTime(t));
  (void)store_.SetExtra(it.id, "content_created_at", wireTime(t));
  return it.id;
}

// Stores an empty file item marked with a "type" extra. itemJSON reports that type in listings,
// but live refuses marked items, so the routes that take an item id answer 404 for it.
std::string FakeBox::AddOther(const std::string& parent, const std::string& name, const std::string& type) {
  std::string id = store_.PutFile(parent, name, "", Time(), false).value().id;
  (void)store_.SetExtra(id, "type", type);
  return id;
}

void FakeBox::SetStatus(const std::string& id, const std::string& status) {
  (void)store_.SetExtra(id, "item_status", status);
}

// Gives a zero time when the id is unknown, when no content time was recorded, or when the
// recorded text does not parse.
Time FakeBox::ContentModified(const std::string& id) const {
  auto it = store_.Get(id);
  if (!it.ok() || !it->extra.count("content_modified_at")) return Time();
  return parseTime(it->extra.at("content_modified_at")).value_or(Time());
}

int FakeBox::OpenSessions() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(sessions_.size());
}

// ---- the service's view of the store ----

void FakeBox::fail(Call& c, int status, const std::string& code, const std::string& message) {
  // The status goes into both the HTTP reply and the body. The request_id comes from the call's
  // number, so call 7 reports "req7".
  c.reply.JSON(status, jsonw::Json{{"type", "error"},
                                   {"status", status},
                                   {"code", code},
                                   {"help_url", "https://developer.example/docs#errors"},
                                   {"message", message},
                                   {"request_id", gofmt::Sprintf("req%d", c.number)}});
}

// Builds the wire form of an item. Ids are translated by wireID, and the root is shown as "All
// Files" with no parent key. Values kept as extras override the defaults: a file without recorded
// content times shows the store's own times, and an item without a recorded status is "active".
jsonw::Json FakeBox::itemJSON(const Item& it) const {
  auto extra = [&](const char* key, const std::string& def) {
    auto e = it.extra.find(key);
    return e == it.extra.end() ? def : e->second;
  };
  const std::string type = it.folder ? "folder" : extra("type", "file");
  jsonw::Json j = {{"type", type},
                   {"id", wireID(it.id)},
                   {"sequence_id", "0"},
                   {"etag", "0"},
                   {"name", it.id == "root" ? std::string("All Files") : it.name},
                   {"size", it.folder ? 0 : it.size},
                   {"created_at", wireTime(it.created)},
                   {"modified_at", wireTime(it.modified)},
                   {"item_status", extra("item_status", "active")}};
  if (it.folder) {
    j["content_created_at"] = wireTime(it.created);
    j["content_modified_at"] = wireTime(it.modified);
  } else {
    j["sha1"] = it.sha1;
    j["content_created_at"] = extra("content_created_at", wireTime(it.created));
    j["content_modified_at"] = extra("content_modified_at", wireTime(it.modified));
  }
  if (auto l = it.extra.find("shared_link"); l != it.extra.end()) {
    j["shared_link"] = {{"url", l->second}, {"access", "open"}};
  } else {
    j["shared_link"] = nullptr;
  }
  if (it.id != "root") j["parent"] = {{"type", "folder"}, {"id", wireID(it.parent)}};
  return j;
}

void FakeBox::replyItem(Call& c, int status, const Item& it) {
  jsonw::Json j = itemJSON(it);
  // Only the fields asked for.
  const std::string fields = c.Query("fields");
  // Splits the comma-separated list and copies just the named keys. For "id,name" the first comma
  // is at 2, so the first key is "id", i becomes 3, and the last key runs to the end. Names the
  // item does not have are skipped without an error. An empty string here means the parameter is
  // absent, as admit refuses an empty one.
  if (!fields.empty()) {
    jsonw::Json out = jsonw::Json::object();
    size_t i = 0;
    for (;;) {
      const size_t k = fields.find(',', i);
      const std::string key = fields.substr(i, k == std::string::npos ? std::string::npos : k - i);
      if (j.contains(key)) out[key] = j[key];
      if (k == std::string::npos) break;
      i = k + 1;
    }
    j = std::move(out);
  }
  c.reply.JSON(status, j);
}

// A sliding window of one second over recent_. With a limit of 2 and calls at 0.0 s and 0.4 s, a
// call at 0.7 s gets 429, and one at 1.0 s passes because the first has dropped out. Refused calls
// are not recorded, so retrying early does not lengthen the wait. A limit of zero or less turns
// this off.
bool FakeBox::throttled(Call& c) {
  if (o_.requests_per_second <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
  if (static_cast<int>(recent_.size()) >= o_.requests_per_second) {
    fail(c, 429, "rate_limit_exceeded", "Request rate limit exceeded, please try again later");
    c.reply.header.Set("Retry-After", "1");
    return true;
  }
  recent_.push_back(now);
  return false;
}

// The checks every call passes first, in the service's order: the rate, the token, the query.
bool FakeBox::admit(Call& c, std::initializer_list<const char*> query_keys) {
  // This reads and changes recent_ and seen_tokens_ without locking, so the caller must already
  // hold mu_. The helpers must not lock it themselves either, since std::mutex is not recursive.
  // On false the reply is already filled in, and the handler just returns.
  if (throttled(c)) return false;
  const std::string auth = c.Header("Authorization");
  const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  if (!oauth_->Authorize(c, "")) {
    c.reply.body.clear();
    // Only tokens that once passed are in seen_tokens_. One that worked before and is refused now
    // is reported as expired; one never accepted is reported as invalid.
    c.reply.header.Set("Www-Authenticate", seen_tokens_.count(token)
                                               ? R"(Bearer realm="Service", error="expired_token")"
                                               : R"(Bearer realm="Service", error="invalid_token")");
    return false;
  }
  seen_tokens_.insert(token);
  for (const auto& [k, v] : c.req->query()) {
    if (std::none_of(query_keys.begin(), query_keys.end(), [&](const char* a) { return k == a; })) {
      fail(c, 400, "bad_request", "Unknown query parameter: " + k);
      return false;
    }
  }
  // c.Query gives an empty string for an absent key too, so the count is what singles out
  // "fields=" with no value.
  if (const std::string f = c.Query("fields"); c.req->query().count("fields") && f.empty()) {
    fail(c, 400, "bad_request", "Invalid value for fields");
    return false;
  }
  return true;
}

// Resolves a wire id to an item a route may act on. An unknown id, a file where a folder is wanted
// (or the reverse) and an item marked by AddOther all count as not found. Any recorded status
// other than "active" gives the error "trashed", whose text the notFound helper compares, so the
// two strings must stay the same.
Result<Item> FakeBox::live(const std::string& wire_id, bool folder) {
  const std::string id = storeID(wire_id);
  Result<Item> it = id.empty() ? Result<Item>(standin::ErrNotFound()) : store_.Get(id);
  if (!it.ok() || it->folder != folder || it->extra.count("type")) return standin::ErrNotFound();
  if (auto s = it->extra.find("item_status"); s != it->extra.end() && s->second != "active") {
    return errors::New("trashed");
  }
  return it;
}

// Compares names without regard to case, so "A.txt" collides with "a.txt". The id in except is
// passed over, which lets an item keep its own name or change only its case; "" excludes nothing.
// Status is not looked at, so a trashed item still holds its name. Callers keep mu_ from this
// check through the write, so no other handler can take the name in between.
bool FakeBox::nameTaken(const std::string& folder, const std::string& name, const std::string& except) const {
  auto kids = store_.Children(folder);
  if (!kids.ok()) return false;
  for (const Item& k : *kids) {
    if (k.id != except && lower(k.name) == lower(name)) return true;
  }
  return false;
}

// Last step of both upload kinds. A non-empty file_id means a new version: parent and name are
// read from the store, and the folder and name arguments are ignored. Otherwise a new file is made
// in folder, and the caller must have checked the name already. The content times are written
// after the store call, so the item is fetched again for the reply.
void FakeBox::finishUpload(Call& c, const std::string& file_id, const std::string& folder, const std::string& name,
                           std::string content, Time created, Time modified) {
  Result<Item> stored = Result<Item>(standin::ErrNotFound());
  if (!file_id.empty()) {
    // The file is looked up anew because an upload session may be committed long after it was
    // created, and the file can be deleted in the meantime.
    Result<Item> old = store_.Get(file_id);
    if (!old.ok()) return fail(c, 404, "not_found", "Not Found");
    stored = store_.PutFile(old->parent, old->name, std::move(content), Time(), true);
  } else {
    stored = store_.PutFile(folder, name, std::move(content), Time(), false);
  }
  if (!stored.ok()) return fail(c, 500, "internal_server_error", stored.error().Message());
  (void)store_.SetExtra(stored->id, "content_created_at", wireTime(created));
  (void)store_.SetExtra(stored->id, "content_modified_at", wireTime(modified));
  c.reply.JSON(201, jsonw::Json{{"total_count", 1}, {"entries", {itemJSON(store_.Get(stored->id).value())}}});
}

// ---- the routes ----

void FakeBox::addRoutes() {
  // The handlers run after this function has returned, so they take the strings and helper lambdas
  // below by copy. Capturing these locals by reference would leave them dangling.
  standin::Standin& s = *kit_;
  const std::string api = "/api/2.0";
  const std::string up = "/upload/api/2.0";

  // A {"id":…} parent that names a live folder; fills folder, else answers and gives false.
  auto parentArg = [this](Call& c, const jsonw::Json& j, std::string* folder) -> bool {
    auto p = j.find("parent");
    if (p == j.end() || !p->is_object() || !unknownKey(*p, {"id"}).empty() || !p->contains("id") ||
        !(*p)["id"].is_string()) {
      fail(c, 400, "bad_request", "Invalid value for parent");
      return false;
    }
    // The folder comes back as a store id, not the wire id sent. A trashed parent is answered as
    // plain not_found here, unlike a trashed item named in the URL.
    Result<Item> it = live((*p)["id"].get<std::string>(), true);
    if (!it.ok()) {
      fail(c, 404, "not_found", "Not Found");
      return false;
    }
    *folder = it->id;
    return true;
  };
  auto nameArg = [this](Call& c, const jsonw::Json& j, const char* key, std::string* name) -> bool {
    auto n = j.find(key);
    if (n == j.end() || !n->is_string()) {
      fail(c, 400, "bad_request", gofmt::Sprintf("Invalid value for %s", key));
      return false;
    }
    *name = n->get<std::string>();
    if (badName(*name)) {
      fail(c, 400, "item_name_invalid", "Item name invalid");
      return false;
    }
    return true;
  };
  auto timeArg = [this](Call& c, const jsonw::Json& j, const char* key, Time* out) -> bool {
    auto t = j.find(key);
    // An absent key succeeds and leaves *out as it was, so the caller's starting value, usually
    // the current time, serves as the default.
    if (t == j.end()) return true;
    std::optional<Time> parsed = t->is_string() ? parseTime(t->get<std::string>()) : std::nullopt;
    if (!parsed) {
      fail(c, 400, "bad_request", gofmt::Sprintf("Invalid value for %s", key));
      return false;
    }
    *out = *parsed;
    return true;
  };
  auto notFound = [this](Call& c, const Error& err) {
    if (err.Message() == "trashed") return fail(c, 404, "trashed", "Item is trashed");
    fail(c, 404, "not_found", "Not Found");
  };
  auto body = [this](Call& c, jsonw::Json* j) -> bool {
    *j = c.BodyJSON();
    if (!j->is_object()) {
      fail(c, 400, "bad_request", "Could not parse JSON");
      return false;
    }
    return true;
  };

  s.AddRoute("folders.items", "GET", api + "/folders/{id}/items").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"fields", "limit", "offset", "usemarker", "marker"})) return;
    const std::string ls = c.Query("limit"), os = c.Query("offset");
    const long long limit = ls.empty() ? 100 : std::strtoll(ls.c_str(), nullptr, 10);
    long long offset = os.empty() ? 0 : std::strtoll(os.c_str(), nullptr, 10);
    // The digit checks carry the real validation: strtoll reads "abc" as 0 and "12x" as 12, which
    // the range tests alone could let through. A limit of 0 is refused, and 1000 is the largest
    // accepted.
    if ((!ls.empty() && !std::all_of(ls.begin(), ls.end(), ::isdigit)) ||
        (!os.empty() && !std::all_of(os.begin(), os.end(), ::isdigit)) || limit < 1 || limit > 1000) {
      return fail(c, 400, "bad_request", "Invalid value for limit or offset");
    }
    // Marker paging ("usemarker=true", then each page's "next_marker"); offset paging stops at
    // 10,000, as the service's does.
    const bool by_marker = c.Query("usemarker") == "true";
    // A marker is the letter "m" followed by an offset: "m100" resumes at item 100. The first page
    // is asked for without a marker and starts at 0. Sending an offset is refused in this mode,
    // even "0".
    if (by_marker) {
      const std::string mk = c.Query("marker");
      if (!os.empty()) return fail(c, 400, "bad_request", "Offset is not allowed with marker paging");
      if (!mk.empty()) {
        if (mk.size() < 2 || mk[0] != 'm' || !std::all_of(mk.begin() + 1, mk.end(), ::isdigit)) {
          return fail(c, 400, "bad_request", "Invalid marker");
        }
        offset = std::strtoll(mk.c_str() + 1, nullptr, 10);
      }
    } else if (offset > 10000) {
      return fail(c, 400, "bad_request", "The offset may not exceed 10000");
    }
    Result<Item> folder = live(c.Var("id"), true);
    if (!folder.ok()) return notFound(c, folder.error());
    standin::Page page = store_.ListOffset(folder->id, static_cast<int>(limit), offset).value();
    // The folder's size without copying its items: the first offset whose page is empty.
    int64_t total = offset + static_cast<int64_t>(page.items.size());
    if (page.next_offset >= 0) {
      // Doubles hi until it passes the end, then halves the gap, keeping an item at lo and none at
      // hi. With 5 items and a limit of 2, lo starts at 2 and hi at 3; item 3 exists, so lo is 3
      // and hi is 6, which is empty. The halving tries 4 (found) and 5 (empty), and the total is
      // 5.
      int64_t lo = page.next_offset, hi = lo + 1;  // lo holds an item; find an empty hi
      while (!store_.ListOffset(folder->id, 1, hi).value().items.empty()) {
        lo = hi;
        hi *= 2;
      }
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (store_.ListOffset(folder->id, 1, mid).value().items.empty() ? hi : lo) = mid;
      }
      total = hi;
    }
    jsonw::Json entries = jsonw::Json::array();
    for (const Item& kid : page.items) {
      jsonw::Json j = itemJSON(kid);
      // Each entry is cut down to the requested keys by the same rule replyItem uses for a single
      // item.
      if (const std::string fields = c.Query("fields"); !fields.empty()) {
        jsonw::Json out = jsonw::Json::object();
        size_t a = 0;
        for (;;) {
          const size_t k = fields.find(',', a);
          const std::string key = fields.substr(a, k == std::string::npos ? std::string::npos : k - a);
          if (j.contains(key)) out[key] = j[key];
          if (k == std::string::npos) break;
          a = k + 1;
        }
        j = std::move(out);
      }
      entries.push_back(std::move(j));
    }
    // Marker replies carry no total_count or offset. A missing next_marker is how the client
    // learns that this was the last page.
    if (by_marker) {
      jsonw::Json reply{{"entries", entries}, {"limit", limit}};
      if (page.next_offset >= 0) reply["next_marker"] = "m" + std::to_string(page.next_offset);
      c.reply.JSON(200, reply);
      return;
    }
    c.reply.JSON(200, jsonw::Json{{"total_count", total},
                                  {"entries", entries},
                                  {"offset", offset},
                                  {"limit", limit},
                                  {"order", {{{"by", "type"}, {"direction", "ASC"}}}}});
  });

  s.AddRoute("folders.create", "POST", api + "/folders").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"fields"})) return;
    jsonw::Json j;
    std::string name, folder;
    if (!body(c, &j)) return;
    if (std::string k = unknownKey(j, {"name", "parent"}); !k.empty()) {
      return fail(c, 400, "bad_request", "Unknown key: " + k);
    }
    if (!nameArg(c, j, "name", &name) || !parentArg(c, j, &folder)) return;
    // The check and the creation happen under one hold of mu_, so two parallel requests for the
    // same name cannot both succeed.
    if (nameTaken(folder, name, "")) return fail(c, 409, "item_name_in_use", "Item with the same name already exists");
    replyItem(c, 201, store_.MakeFolder(folder, name).value());
  });

  // Moves and renames (files and folders), shared links and modification times.
  auto update = [=, this](Call& c, bool folder) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"fields"})) return;
    Result<Item> it = live(c.Var("id"), folder);
    if (!it.ok()) return notFound(c, it.error());
    jsonw::Json j;
    if (!body(c, &j)) return;
    // Only files may have their content time set; for a folder that key is refused as unknown.
    const std::string k = folder ? unknownKey(j, {"name", "parent", "shared_link"})
                                 : unknownKey(j, {"name", "parent", "shared_link", "content_modified_at"});
    if (!k.empty()) return fail(c, 400, "bad_request", "Unknown key: " + k);
    if (j.contains("shared_link")) {
      if (!j["shared_link"].is_object() || !unknownKey(j["shared_link"], {"access"}).empty()) {
        return fail(c, 400, "bad_request", "Invalid value for shared_link");
      }
      // An existing link is kept, so asking again returns the same URL. The counter next_ is
      // shared with session ids and part ids, so link numbers may have gaps.
      if (!it->extra.count("shared_link")) {
        (void)store_.SetExtra(it->id, "shared_link", URL() + "/s/" + gofmt::Sprintf("link%d", next_++));
      }
    }
    if (j.contains("content_modified_at")) {
      Time t;
      if (!timeArg(c, j, "content_modified_at", &t)) return;
      (void)store_.SetExtra(it->id, "content_modified_at", wireTime(t));
    }
    if (j.contains("name") || j.contains("parent")) {
      // Starting from the current name and parent lets one path serve a rename, a move or both:
      // whichever key is absent keeps its value.
      std::string name = it->name, dest = it->parent;
      if (j.contains("name") && !nameArg(c, j, "name", &name)) return;
      if (j.contains("parent") && !parentArg(c, j, &dest)) return;
      if (folder) {
        // Never into itself or below it.
        for (std::string cur = dest; !cur.empty();) {
          if (cur == it->id) return fail(c, 400, "bad_request", "Cannot move a folder into itself");
          cur = store_.Get(cur).value().parent;
        }
      }
      if (nameTaken(dest, name, it->id)) {
        return fail(c, 409, "item_name_in_use", "Item with the same name already exists");
      }
      Result<Item> moved = store_.Move(it->id, dest, name);
      if (!moved.ok()) return fail(c, 500, "internal_server_error", moved.error().Message());
    }
    replyItem(c, 200, store_.Get(it->id).value());
  };
  s.AddRoute("folders.update", "PUT", api + "/folders/{id}").Handle([update](Call& c) { update(c, true); });
  s.AddRoute("files.update", "PUT", api + "/files/{id}").Handle([update](Call& c) { update(c, false); });

  s.AddRoute("folders.delete", "DELETE", api + "/folders/{id}").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"recursive"})) return;
    const std::string r = c.Query("recursive");
    if (!r.empty() && r != "true" && r != "false") return fail(c, 400, "bad_request", "Invalid value for recursive");
    Result<Item> it = live(c.Var("id"), true);
    if (!it.ok()) return notFound(c, it.error());
    if (it->id == "root") return fail(c, 403, "access_denied_insufficient_permissions", "Access denied");
    // An absent recursive counts as "false", so a folder that still has children is deleted only
    // on an explicit "true".
    if (r != "true" && !store_.Children(it->id).value().empty()) {
      return fail(c, 400, "folder_not_empty", "Cannot delete - folder not empty");
    }
    (void)store_.Remove(it->id, true);
    c.reply.status = 204;
  });

  s.AddRoute("files.copy", "POST", api + "/files/{id}/copy").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"fields"})) return;
    Result<Item> it = live(c.Var("id"), false);
    if (!it.ok()) return notFound(c, it.error());
    jsonw::Json j;
    std::string name, folder;
    if (!body(c, &j)) return;
    if (std::string k = unknownKey(j, {"name", "parent"}); !k.empty()) {
      return fail(c, 400, "bad_request", "Unknown key: " + k);
    }
    if (!parentArg(c, j, &folder)) return;
    // The copy keeps the source's name unless the body gives one. Copying into the source's own
    // folder therefore needs a new name, or the name check answers 409.
    name = it->name;
    if (j.contains("name") && !nameArg(c, j, "name", &name)) return;
    if (nameTaken(folder, name, "")) return fail(c, 409, "item_name_in_use", "Item with the same name already exists");
    Item copy = store_.Copy(it->id, folder, name).value();
    // Carries the recorded content times over to the copy. They are read from the source item
    // fetched earlier, and the copy is fetched again afterwards so that the reply shows them.
    for (const char* key : {"content_created_at", "content_modified_at"}) {
      if (auto e = it->extra.find(key); e != it->extra.end()) (void)store_.SetExtra(copy.id, key, e->second);
    }
    replyItem(c, 201, store_.Get(copy.id).value());
  });

  s.AddRoute("files.delete", "DELETE", api + "/files/{id}").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    Result<Item> it = live(c.Var("id"), false);
    if (!it.ok()) return notFound(c, it.error());
    (void)store_.Remove(it->id);
    c.reply.status = 204;
  });

  s.AddRoute("files.content", "GET", api + "/files/{id}/content").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    Result<Item> it = live(c.Var("id"), false);
    if (!it.ok()) return notFound(c, it.error());
    // The Range header is passed on as it came, so partial reads are left to Blob.
    c.reply.Blob(it->content, c.Header("Range"));
  });

  // The single-request upload: a form whose first part is "attributes" and whose file part is
  // "contents", named as the attributes name it.
  auto upload = [=, this](Call& c, bool version) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"fields"})) return;
    std::optional<std::vector<FormPart>> form = parseForm(c.Header("Content-Type"), c.body);
    // Both the order and the kind count: exactly two parts, "attributes" without a filename, then
    // "contents" with one.
    if (!form || form->size() != 2 || (*form)[0].name != "attributes" || (*form)[0].file ||
        (*form)[1].name != "contents" || !(*form)[1].file) {
      return fail(c, 400, "bad_request", "Expected a form of attributes then contents");
    }
    // With exceptions turned off, malformed JSON gives a value that is not an object, so the next
    // line handles bad syntax and a wrong type alike.
    jsonw::Json attrs = jsonw::Json::parse((*form)[0].content, nullptr, false);
    if (!attrs.is_object()) return fail(c, 400, "bad_request", "Could not parse attributes");
    if (std::string k = unknownKey(attrs, {"name", "parent", "content_created_at", "content_modified_at"});
        !k.empty()) {
      return fail(c, 400, "bad_request", "Unknown attribute: " + k);
    }
    Time created = Time::Now(), modified = Time::Now();
    if (!timeArg(c, attrs, "content_created_at", &created) || !timeArg(c, attrs, "content_modified_at", &modified)) {
      return;
    }
    std::string name, folder, file_id;
    // A new version takes its target from the URL and may repeat the name but not change it. A new
    // file must give name and parent, and the name must be free. file_id stays empty for a new
    // file, which is how finishUpload tells the two apart.
    if (version) {
      Result<Item> it = live(c.Var("id"), false);
      if (!it.ok()) return notFound(c, it.error());
      file_id = it->id;
      name = it->name;
      if (attrs.contains("name") && !nameArg(c, attrs, "name", &name)) return;
      if (name != it->name) return fail(c, 400, "bad_request", "A new version keeps the file's name");
    } else {
      if (!nameArg(c, attrs, "name", &name) || !parentArg(c, attrs, &folder)) return;
      if (nameTaken(folder, name, "")) {
        return fail(c, 409, "item_name_in_use", "Item with the same name already exists");
      }
    }
    if ((*form)[1].file_name != name) return fail(c, 400, "bad_request", "The file part's name is not the item's");
    finishUpload(c, file_id, folder, name, std::move((*form)[1].content), created, modified);
  };
  s.AddRoute("upload.new", "POST", up + "/files/content").Handle([upload](Call& c) { upload(c, false); });

  auto createSession = [=, this](Call& c, bool version) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    jsonw::Json j;
    if (!body(c, &j)) return;
    Session sess;
    // The two kinds of session record different things: a version keeps only file_id, a new file
    // keeps folder and name. Commit and finishUpload decide by whether file_id is empty.
    if (version) {
      if (std::string k = unknownKey(j, {"file_size", "file_name"}); !k.empty()) {
        return fail(c, 400, "bad_request", "Unknown key: " + k);
      }
      Result<Item> it = live(c.Var("id"), false);
      if (!it.ok()) return notFound(c, it.error());
      sess.file_id = it->id;
    } else {
      if (std::string k = unknownKey(j, {"folder_id", "file_size", "file_name"}); !k.empty()) {
        return fail(c, 400, "bad_request", "Unknown key: " + k);
      }
      if (!j.contains("folder_id") || !j["folder_id"].is_string()) {
        return fail(c, 400, "bad_request", "Invalid value for folder_id");
      }
      Result<Item> folder = live(j["folder_id"].get<std::string>(), true);
      if (!folder.ok()) return notFound(c, folder.error());
      if (!nameArg(c, j, "file_name", &sess.name)) return;
      if (nameTaken(folder->id, sess.name, "")) {
        return fail(c, 409, "item_name_in_use", "Item with the same name already exists");
      }
      sess.folder = folder->id;
    }
    if (!j.contains("file_size") || !j["file_size"].is_number_integer() || j["file_size"].get<int64_t>() < 0) {
      return fail(c, 400, "bad_request", "Invalid value for file_size");
    }
    sess.size = j["file_size"].get<int64_t>();
    // Smaller files are turned away here, so a client has to send them through the single-request
    // upload.
    if (sess.size < o_.min_session_size) return fail(c, 400, "file_size_too_small", "File size is too small");
    sess.part_size = o_.part_size;
    // Division rounded up: 20 bytes in parts of 8 give (20 + 7) / 8 = 3. total_parts_delta shifts
    // only the number reported, not what commit accepts. part_size must be above zero, or this
    // divides by zero.
    const int64_t parts = (sess.size + sess.part_size - 1) / sess.part_size + o_.total_parts_delta;
    // "F" and 31 zero-padded digits make a 32-character id, unique within this object because
    // next_ only goes up.
    const std::string id = gofmt::Sprintf("F%031d", next_++);
    const std::string base = UploadURL() + "/files/upload_sessions/" + id;
    // sess is moved from here on, so the reply below uses o_.part_size and the values worked out
    // above.
    sessions_[id] = std::move(sess);
    c.reply.JSON(201, jsonw::Json{{"total_parts", parts},
                                  {"part_size", o_.part_size},
                                  {"session_endpoints",
                                   {{"list_parts", base + "/parts"},
                                    {"commit", base + "/commit"},
                                    {"upload_part", base},
                                    {"status", base},
                                    {"abort", base}}},
                                  {"session_expires_at", wireTime(Time::Now().Add(std::chrono::hours(24)))},
                                  {"id", id},
                                  {"type", "upload_session"},
                                  {"num_parts_processed", 0}});
  };
  s.AddRoute("sessions.create", "POST", up + "/files/upload_sessions").Handle([createSession](Call& c) {
    createSession(c, false);
  });
  s.AddRoute("sessions.commit", "POST", up + "/files/upload_sessions/{sid}/commit").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    auto it = sessions_.find(c.Var("sid"));
    if (it == sessions_.end()) return fail(c, 404, "not_found", "Upload session not found");
    Session& sess = it->second;
    jsonw::Json j;
    if (!body(c, &j)) return;
    if (std::string k = unknownKey(j, {"parts", "attributes"}); !k.empty()) {
      return fail(c, 400, "bad_request", "Unknown key: " + k);
    }
    Time created = Time::Now(), modified = Time::Now();
    if (j.contains("attributes")) {
      const jsonw::Json& a = j["attributes"];
      if (!unknownKey(a, {"content_created_at", "content_modified_at"}).empty()) {
        return fail(c, 400, "bad_request", "Invalid value for attributes");
      }
      if (!timeArg(c, a, "content_created_at", &created) || !timeArg(c, a, "content_modified_at", &modified)) return;
    }
    // The first commit_not_ready commits get 202 before the parts are looked at at all. The
    // session stays, so the client is expected to send the same commit again.
    if (sess.commits < o_.commit_not_ready) {
      sess.commits++;
      c.reply.status = 202;
      if (!o_.commit_retry_after.empty()) c.reply.header.Set("Retry-After", o_.commit_retry_after);
      return;
    }
    // The parts must be those received, in order, and cover the file.
    bool match = j.contains("parts") && j["parts"].is_array() && j["parts"].size() == sess.parts.size();
    // The sizes were found equal above, so p moves in step with the list and cannot run past the
    // end. The list must be in ascending offset order, however the parts arrived, and each entry
    // must repeat the id, offset, size and hex SHA-1 given in the part's reply.
    if (match) {
      auto p = sess.parts.begin();
      for (const jsonw::Json& part : j["parts"]) {
        match = match && part.is_object() && unknownKey(part, {"part_id", "offset", "size", "sha1"}).empty() &&
                part.value("part_id", "") == p->second.first && part.value("offset", int64_t{-1}) == p->first &&
                part.value("size", int64_t{-1}) == static_cast<int64_t>(sess.data[p->first].size()) &&
                part.value("sha1", "") == p->second.second;
        ++p;
      }
    }
    int64_t covered = 0;
    // Adds up the sizes as long as each part starts where the last one ended. Offsets 0, 8 and 16
    // with sizes 8, 8 and 4 give 20. If the part at 8 is missing, 16 does not equal 8 and covered
    // becomes -1, which no offset matches, so it stays -1 and cannot equal the file size.
    for (const auto& [off, data] : sess.data) covered = off == covered ? covered + static_cast<int64_t>(data.size()) : -1;
    // The last condition forces refusals even when the parts are right. With commit_not_ready 2
    // and commit_mismatches 1, commits one and two get 202, the third gets 409, and the fourth is
    // judged on its parts. The session is kept, so the client can try again.
    if (!match || covered != sess.size || sess.commits < o_.commit_not_ready + o_.commit_mismatches) {
      sess.commits++;
      return fail(c, 409, "parts_mismatch", "Parts do not match the parts uploaded");
    }
    std::string content;
    content.reserve(static_cast<size_t>(sess.size));
    for (const auto& [off, data] : sess.data) content += data;
    // The Digest of a commit covers the whole file, unlike that of a part request. A mismatch
    // leaves the session and its parts in place.
    if (c.Header("Digest") != "sha=" + base64(sha1Raw(content))) {
      return fail(c, 412, "sha1_mismatch", "The file's SHA-1 does not match its Digest");
    }
    // The name was free when the session was created, but another request may have taken it since.
    // A version writes over its own file, so it needs no such check.
    if (sess.file_id.empty() && nameTaken(sess.folder, sess.name, "")) {
      return fail(c, 409, "item_name_in_use", "Item with the same name already exists");
    }
    // The session is moved out before the erase because sess refers into the map and is dangling
    // once the entry is gone.
    const Session done = std::move(sess);
    sessions_.erase(it);
    finishUpload(c, done.file_id, done.folder, done.name, std::move(content), created, modified);
  });
  s.AddRoute("sessions.part", "PUT", up + "/files/upload_sessions/{sid}").Handle([=, this](Call& c) {
    // The body's SHA-1 outside the lock: parts arrive in parallel.
    const std::string raw = sha1Raw(c.body);
    const std::string range = c.Header("Content-Range");
    long long a = -1, b = -1, total = -1;
    const int n = std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total);
    if (o_.part_delay.count() > 0 && n == 3) {
      // When part_delay is set, every part but the one that ends the file waits until that last
      // one has arrived, then sleeps, so the last part can finish first. last_mu_ is separate from
      // mu_, so other requests are served meanwhile. The session id stays in last_arrived_, so
      // later parts skip the wait and only sleep. The wait ends after a minute if the last part
      // does not come.
      std::unique_lock<std::mutex> l(last_mu_);
      if (b + 1 == total) {
        last_arrived_.insert(c.Var("sid"));
        last_cv_.notify_all();
      } else {
        last_cv_.wait_for(l, std::chrono::minutes(1), [&] { return last_arrived_.contains(c.Var("sid")); });
        // Unlocked before the sleep so that held parts sleep side by side and not one after
        // another.
        l.unlock();
        (void)c.req->context().SleepFor(o_.part_delay);
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    // Looked up only after the wait above, since the session may have been committed or aborted
    // during it.
    auto it = sessions_.find(c.Var("sid"));
    if (it == sessions_.end()) return fail(c, 404, "not_found", "Upload session not found");
    Session& sess = it->second;
    const int64_t len = static_cast<int64_t>(c.body.size());
    // A part starts on a multiple of part_size and is full, or shorter if it ends the file. With
    // 20 bytes in parts of 8, "bytes 16-19/20" passes, while 4 bytes at offset 8 do not. The final
    // length test stops 12 bytes at offset 8, which would end the file but exceed a part. Testing
    // a >= 0 first rejects the -1 left by an unreadable header.
    const bool whole_part = a >= 0 && a % sess.part_size == 0 &&
                            (len == sess.part_size || a + len == sess.size) && len <= sess.part_size;
    // b must agree with the body's real length, not just with the header. The last test refuses a
    // full-length part that would run past the end, such as 8 bytes at offset 16 of 20.
    if (n != 3 || total != sess.size || b != a + len - 1 || len == 0 || !whole_part || b >= sess.size) {
      return fail(c, 416, "range_not_satisfiable", "Content-Range does not name a part of this file: " + range);
    }
    if (c.Header("Content-Type") != "application/octet-stream") {
      return fail(c, 400, "bad_request", "Invalid Content-Type");
    }
    if (c.Header("Digest") != "sha=" + base64(raw)) {
      return fail(c, 412, "sha1_mismatch", "The part's SHA-1 does not match its Digest");
    }
    const std::string part_id = gofmt::Sprintf("%08X", static_cast<unsigned>(next_++));
    // data and parts are written together under the same offset, and commit relies on them having
    // the same keys. Sending a part again replaces both and gives it a new part_id, so a commit
    // must name the latest id.
    sess.data[a] = c.body;
    sess.parts[a] = {part_id, strings::EncodeHex(raw)};
    c.reply.JSON(200, jsonw::Json{{"part", {{"part_id", part_id}, {"offset", a}, {"size", len}, {"sha1", strings::EncodeHex(raw)}}}});
  });
  s.AddRoute("sessions.abort", "DELETE", up + "/files/upload_sessions/{sid}").Handle([=, this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    // erase reports how many entries it removed, so an unknown session and one already committed
    // or aborted both answer 404. The parts received so far go with the entry.
    if (sessions_.erase(c.Var("sid")) == 0) return fail(c, 404, "not_found", "Upload session not found");
    c.reply.status = 204;
  });
  s.AddRoute("sessions.create.version", "POST", up + "/files/{id}/upload_sessions").Handle([createSession](Call& c) {
    createSession(c, true);
  });
  s.AddRoute("upload.version", "POST", up + "/files/{id}/content").Handle([upload](Call& c) { upload(c, true); });
}

}  // namespace zorvex::boxstandin
