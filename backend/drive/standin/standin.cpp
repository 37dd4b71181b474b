/*
 * Answers the Drive HTTP API from memory, so that a client can list, upload, copy, export and
 * delete without the real service. addRoutes binds URLs to handlers; the usual path is authorized,
 * knownParameters, body parsing, the lock on mu_, reachLocked, a change through createLocked or
 * updateLocked, and partial to cut the answer down to the wanted fields. Items live in nodes_,
 * with order_, seq_ and children_ as indexes and changes_ as the log of edits. mu_ is not
 * recursive: methods ending in Locked expect it held, and those that take it must be called
 * without it.
 */
#include "backend/drive/standin/standin.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "lib/gofmt/gofmt.h"
#include "fs/fstest/standin/multipart.h"

namespace zorvex::drivestandin {

namespace {

// Each byte gives two lowercase digits, high half first: 0x4f becomes "4f". An MD5 digest is 16
// bytes, so the result has 32 characters, also for empty content.
std::string md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// A time as the service keeps it: UTC, milliseconds, "Z".
std::string serviceText(Time t) {
  // The shift to UTC has to come before Fields, or the civil parts would be local ones with a "Z"
  // behind them. Nanoseconds are cut, not rounded: 999,600,000 / 1,000,000 gives 999, so a time
  // never moves into the next second.
  t = t.UTC();
  const Time::Civil c = t.Fields();
  return gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute, c.second,
                        t.Nanosecond() / 1000000);
}

// A time sent in RFC 3339 (any zone, any precision) as the service keeps it; nothing when it is not
// such a time.
std::optional<std::string> serviceTime(std::string_view text) {
  // "2024-01-02T03:04:05+01:00" comes back as "2024-01-02T02:04:05.000Z". With one form for all
  // stored times, two spellings of the same instant compare equal as text.
  std::optional<Time> t = Time::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return serviceText(*t);
}

std::string nowText() { return serviceText(Time::Now()); }

// The service's error record.
jsonw::Json errorJSON(int status, const std::string& message, const std::string& reason) {
  // The message stands twice, at the top and inside the errors array, while reason is found only
  // in the array. Clients that tell apart errors with the same status, such as the several 403
  // answers below, need the reason.
  return {{"error",
           {{"code", status},
            {"message", message},
            {"errors", jsonw::Json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}};
}

// Only fills in the reply and does not end the handler; every caller has to return right after it,
// or later code would write over the error.
void fail(standin::Call& c, int status, const std::string& message, const std::string& reason) {
  c.reply.JSON(status, errorJSON(status, message, reason));
}

// ---- query parameters ----

// The parameters every call takes.
const std::set<std::string>& standardParameters() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are being destroyed at exit.
  static const auto* p = new std::set<std::string>{"$.xgafv",  "access_token", "alt",        "callback",
                                                   "fields",   "key",          "oauth_token", "prettyPrint",
                                                   "quotaUser", "upload_protocol", "uploadType", "userIp"};
  return *p;
}

// A parameter outside the standard ones and the call's own is answered 400; false then.
bool knownParameters(standin::Call& c, std::initializer_list<const char*> own) {
  // Stops at the first name that is neither standard nor listed in own. The error reply is already
  // written when this returns false, so handlers chain it after authorized with || and simply
  // return; that order also makes a bad token win over a bad parameter.
  for (const auto& [k, vs] : c.req->query()) {
    if (standardParameters().contains(k)) continue;
    if (std::any_of(own.begin(), own.end(), [&](const char* o) { return k == o; })) continue;
    fail(c, 400, "Invalid parameter: " + k, "invalidParameter");
    return false;
  }
  return true;
}

// Only the exact text "true" counts; an absent parameter, "1" or "True" is false.
bool flag(const standin::Call& c, const char* name) { return c.Query(name) == "true"; }

// ---- partial answers: the fields parameter ----

// The fields of a resource: each name, with the fields of its own when it is a record.
struct Schema {
  // A null pointer marks a field that can only be taken whole: "owners(me)" parses because owners
  // points to userSchema, while "id(x)" is refused. The pointers are not owned and lead to schemas
  // with static storage.
  std::map<std::string, const Schema*> fields;
};

const Schema& userSchema() {
  static const Schema s{{{"kind", nullptr}, {"displayName", nullptr}, {"me", nullptr}, {"emailAddress", nullptr},
                         {"permissionId", nullptr}, {"photoLink", nullptr}}};
  return s;
}

const Schema& fileSchema() {
  // The lambda runs once, on the first call. The object it makes is never freed, which lets other
  // schemas keep its address without caring about destruction order.
  static const Schema* s = [] {
    auto* f = new Schema;
    // This list has two uses: the names a fields parameter may select, and the names readMetaJSON
    // recognises in a request body. A name added here is therefore also no longer "unknown" in
    // bodies, but is still refused there until kWritable has it too.
    for (const char* k : {"kind", "id", "name", "mimeType", "description", "starred", "trashed", "explicitlyTrashed",
                          "parents", "properties", "appProperties", "spaces", "version", "webContentLink",
                          "webViewLink", "iconLink", "hasThumbnail", "thumbnailLink", "viewedByMe", "viewedByMeTime",
                          "createdTime", "modifiedTime", "modifiedByMeTime", "modifiedByMe", "driveId", "teamDriveId",
                          "shared", "ownedByMe", "capabilities", "permissions", "permissionIds", "originalFilename",
                          "fullFileExtension", "fileExtension", "md5Checksum", "sha1Checksum", "sha256Checksum",
                          "size", "quotaBytesUsed", "headRevisionId", "exportLinks", "shortcutDetails", "resourceKey",
                          "copyRequiresWriterPermission", "writersCanShare", "folderColorRgb", "contentHints",
                          "imageMediaMetadata", "videoMediaMetadata", "isAppAuthorized", "labelInfo"}) {
      f->fields[k] = nullptr;
    }
    // These four hold user records, so they accept a nested selection such as
    // "owners(emailAddress,me)".
    for (const char* k : {"owners", "lastModifyingUser", "sharingUser", "trashingUser"}) f->fields[k] = &userSchema();
    return f;
  }();
  return *s;
}

const Schema& fileListSchema() {
  static const Schema s{
      {{"kind", nullptr}, {"nextPageToken", nullptr}, {"incompleteSearch", nullptr}, {"files", &fileSchema()}}};
  return s;
}

// The file inside a change uses fileSchema again, so "changes(file(id,parents))" is checked by the
// same rules as a selection on files.get.
const Schema& changeListSchema() {
  static const Schema change{{{"kind", nullptr}, {"type", nullptr}, {"changeType", nullptr}, {"time", nullptr},
                              {"removed", nullptr}, {"fileId", nullptr}, {"file", &fileSchema()}, {"driveId", nullptr},
                              {"drive", nullptr}, {"teamDriveId", nullptr}, {"teamDrive", nullptr}}};
  static const Schema s{{{"kind", nullptr}, {"nextPageToken", nullptr}, {"newStartPageToken", nullptr},
                         {"changes", &change}}};
  return s;
}

const Schema& aboutSchema() {
  static const Schema quota{
      {{"limit", nullptr}, {"usage", nullptr}, {"usageInDrive", nullptr}, {"usageInDriveTrash", nullptr}}};
  static const Schema s{{{"kind", nullptr}, {"user", &userSchema()}, {"storageQuota", &quota},
                         {"importFormats", nullptr}, {"exportFormats", nullptr}, {"maxImportSizes", nullptr},
                         {"maxUploadSize", nullptr}, {"appInstalled", nullptr}, {"folderColorPalette", nullptr},
                         {"driveThemes", nullptr}, {"canCreateDrives", nullptr}, {"canCreateTeamDrives", nullptr},
                         {"teamDriveThemes", nullptr}}};
  return s;
}

const Schema& teamDriveListSchema() {
  static const Schema drive{{{"kind", nullptr}, {"id", nullptr}, {"name", nullptr}, {"colorRgb", nullptr},
                             {"createdTime", nullptr}, {"capabilities", nullptr}, {"restrictions", nullptr}}};
  static const Schema s{{{"kind", nullptr}, {"nextPageToken", nullptr}, {"teamDrives", &drive}}};
  return s;
}

const Schema& startTokenSchema() {
  static const Schema s{{{"kind", nullptr}, {"startPageToken", nullptr}}};
  return s;
}

const Schema& permissionSchema() {
  static const Schema s{{{"kind", nullptr}, {"id", nullptr}, {"type", nullptr}, {"role", nullptr},
                         {"emailAddress", nullptr}, {"domain", nullptr}, {"allowFileDiscovery", nullptr},
                         {"displayName", nullptr}, {"expirationTime", nullptr}, {"deleted", nullptr}}};
  return s;
}

// Version 2's file resource: only what the backend asks of it, and its identity.
const Schema& v2FileSchema() {
  // Version 2 has its own names for things, with title where version 3 says name and fileSize for
  // size, so "fields=name" on the v2 route is an error.
  static const Schema s{{{"kind", nullptr}, {"id", nullptr}, {"title", nullptr}, {"downloadUrl", nullptr},
                         {"mimeType", nullptr}, {"fileSize", nullptr}}};
  return s;
}

// A selection: the names chosen, each with its own selection ("files(id,name)"); a name without
// one takes the whole value.
struct Selection {
  // An empty map means "everything below here", not "nothing"; select relies on this to copy the
  // value of a plain name whole.
  std::map<std::string, Selection> sub;
};

// Parses "a,b(c,d(e)),f" against schema; on a name the resource lacks or bad syntax, the error's
// message ("Invalid field selection NAME").
class FieldsParser {
 public:
  // Keeps a view and no copy, so the text must outlive the parser.
  explicit FieldsParser(std::string_view text) : t_(text) {}
  std::optional<std::string> Parse(const Schema& schema, Selection& out) {
    if (auto err = list(schema, out)) return err;
    // list stops quietly at a character it can't use, and this check turns such a rest into an
    // error: "id)" leaves i_ at 2 of 3 and gives "Invalid field selection )".
    if (i_ != t_.size()) return "Invalid field selection " + std::string(t_.substr(i_));
    return std::nullopt;
  }

 private:
  // Reads names separated by commas and calls itself for each bracket, with the schema and the
  // selection of the field it belongs to. For "files(id),kind" the outer call reads files, the
  // inner one reads id and stops at ")", and the outer one steps over the bracket and the comma to
  // read kind.
  std::optional<std::string> list(const Schema& schema, Selection& out) {
    while (true) {
      size_t start = i_;
      while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_')) i_++;
      const std::string name(t_.substr(start, i_ - start));
      // Also catches an empty list and a trailing comma: "id," comes back here after the comma
      // with nothing left to read. A "*" inside a list ends here as well, since it is not a name
      // character.
      if (name.empty()) return "Invalid field selection " + std::string(t_.substr(start));
      auto it = schema.fields.find(name);
      if (it == schema.fields.end()) return "Invalid field selection " + name;
      // Repeated names share one entry, so "files(id),files(name)" selects both. The reference
      // survives later insertions because std::map does not move its elements.
      Selection& sel = out.sub[name];
      if (i_ < t_.size() && t_[i_] == '(') {
        // A bracket after a field without a schema of its own is refused before the recursive
        // call, which could not follow the null pointer.
        if (it->second == nullptr) return "Invalid field selection " + name;
        i_++;
        if (auto err = list(*it->second, sel)) return err;
        if (i_ >= t_.size() || t_[i_] != ')') return "Invalid field selection " + name;
        i_++;
      }
      if (i_ < t_.size() && t_[i_] == ',') {
        i_++;
        continue;
      }
      return std::nullopt;
    }
  }
  std::string_view t_;
  size_t i_ = 0;
};

// Walks value and selection together. An array passes its selection on to each element, so
// "files(id)" on {"files":[{"id":"id0007","size":"3"}]} gives {"files":[{"id":"id0007"}]}. A
// chosen field that the value lacks is left out without an error; whether the name is legal was
// settled by FieldsParser.
jsonw::Json select(const jsonw::Json& v, const Selection& s) {
  if (s.sub.empty()) return v;
  if (v.is_array()) {
    jsonw::Json out = jsonw::Json::array();
    for (const auto& x : v) out.push_back(select(x, s));
    return out;
  }
  if (!v.is_object()) return v;
  jsonw::Json out = jsonw::Json::object();
  for (const auto& [k, sub] : s.sub) {
    if (auto it = v.find(k); it != v.end()) out[k] = select(*it, sub);
  }
  return out;
}

// Answers 200 with the part of full that the call's fields parameter (or asked) asks for, or the
// service's default selection when it is absent or empty (none: fields is required); 400 on a bad
// selection.
void partial(standin::Call& c, const jsonw::Json& full, const Schema& schema, const char* default_fields,
             const std::string* asked = nullptr) {
  // The asked pointer serves the end of a resumable upload, where the current request is a chunk
  // and the fields were named when the session began.
  std::string fields = asked ? *asked : c.Query("fields");
  if (fields.empty()) {
    if (default_fields == nullptr) {
      fail(c, 400, "The 'fields' parameter is required for this operation.", "required");
      return;
    }
    fields = default_fields;
  }
  Selection sel;
  // Handled ahead of the parser, which has no syntax for it. It works only as the entire
  // parameter; "files(*)" is refused with 400.
  if (fields == "*") {
    c.reply.JSON(200, full);
    return;
  }
  // A default selection goes through the same parser, so a default that names a field missing from
  // its schema would make every plain call answer 400.
  if (auto err = FieldsParser(fields).Parse(schema, sel)) {
    fail(c, 400, *err, "invalidParameter");
    return;
  }
  c.reply.JSON(200, select(full, sel));
}

constexpr const char* kFileDefault = "kind,id,name,mimeType";

// ---- the query grammar ----

struct Cond {
  // One node of the query tree. kTrashed compares with b; the name, type and parent kinds use s;
  // kAnd and kOr use only kids. With no kids, kAnd is true and kOr is false, as the loops in eval
  // show.
  enum Kind { kTrashed, kShared, kInParents, kName, kMime, kNotMime, kAnd, kOr } kind;
  bool b = false;
  std::string s;
  std::vector<Cond> kids;
};

// Recursive descent without backtracking: expr joins conj terms with " or ", and conj joins atom
// terms with " and ", so "and" binds tighter. "name='a' or name='b' and trashed=false" becomes
// kOr(name a, kAnd(name b, not trashed)). Spacing is strict, with one space on each side of a
// joining word and none around "=". After a failure i_ and the output may be half-way through a
// term, so the result of a failed Parse must not be used.
class Parser {
 public:
  explicit Parser(std::string_view q) : q_(q) {}
  bool Parse(Cond& out) {
    if (!expr(out)) return false;
    // Unread text makes the query invalid, so a term outside the grammar is answered with an error
    // rather than silently ignored.
    return i_ == q_.size();
  }

 private:
  bool lit(std::string_view t) {
    // Moves forward only on a full match, so a caller can try one literal after another from the
    // same place.
    if (q_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  bool quoted(std::string& out) {
    if (!lit("'")) return false;
    while (i_ < q_.size()) {
      char c = q_[i_++];
      // A backslash takes the next character literally, whatever it is: 'it\'s' yields it's, and a
      // doubled backslash yields one. A text that ends before the closing quote fails.
      if (c == '\\') {
        if (i_ >= q_.size()) return false;
        out.push_back(q_[i_++]);
      } else if (c == '\'') {
        return true;
      } else {
        out.push_back(c);
      }
    }
    return false;
  }
  bool expr(Cond& out) {
    Cond first;
    if (!conj(first)) return false;
    // A single term is passed up as it is; a kOr node is made only when there is something to
    // join. conj does the same for kAnd.
    if (q_.substr(i_, 4) != " or ") {
      out = std::move(first);
      return true;
    }
    out = Cond{Cond::kOr};
    out.kids.push_back(std::move(first));
    while (lit(" or ")) {
      Cond next;
      if (!conj(next)) return false;
      out.kids.push_back(std::move(next));
    }
    return true;
  }
  bool conj(Cond& out) {
    Cond first;
    if (!atom(first)) return false;
    if (q_.substr(i_, 5) != " and ") {
      out = std::move(first);
      return true;
    }
    out = Cond{Cond::kAnd};
    out.kids.push_back(std::move(first));
    while (lit(" and ")) {
      Cond next;
      if (!atom(next)) return false;
      out.kids.push_back(std::move(next));
    }
    return true;
  }
  bool atom(Cond& out) {
    // The bracket starts again at expr, so brackets can nest and can hold an "or" inside an "and",
    // as in "trashed=false and (name='a' or name='b')".
    if (lit("(")) return expr(out) && lit(")");
    if (lit("trashed=true")) return out = Cond{Cond::kTrashed, true}, true;
    if (lit("trashed=false")) return out = Cond{Cond::kTrashed, false}, true;
    if (lit("sharedWithMe=true")) return out = Cond{Cond::kShared}, true;
    if (lit("name=")) return out = Cond{Cond::kName}, quoted(out.s);
    if (lit("mimeType!=")) return out = Cond{Cond::kNotMime}, quoted(out.s);
    if (lit("mimeType=")) return out = Cond{Cond::kMime}, quoted(out.s);
    // Peeks without consuming, because quoted wants to read the opening quote itself.
    if (q_.substr(i_, 1) == "'") {
      out = Cond{Cond::kInParents};
      return quoted(out.s) && lit(" in parents");
    }
    return false;
  }
  std::string_view q_;
  size_t i_ = 0;
};

// The real ID of a folder named by its alias ("root", "appDataFolder") or its ID.
std::string aliasOf(const std::string& id) { return id == "root" ? kRootID : id == "appDataFolder" ? kAppDataID : id; }

// The shared argument is worked out by the caller, since a File has no such field here. And and or
// stop at the first kid that decides the result.
bool eval(const Cond& c, const File& f, bool shared) {
  switch (c.kind) {
    case Cond::kTrashed: return f.Trashed == c.b;
    case Cond::kShared: return shared;
    case Cond::kInParents:
      return std::find(f.Parents.begin(), f.Parents.end(), aliasOf(c.s)) != f.Parents.end();
    case Cond::kName: return f.Name == c.s;
    case Cond::kMime: return f.MimeType == c.s;
    case Cond::kNotMime: return f.MimeType != c.s;
    case Cond::kAnd:
      for (const auto& k : c.kids) {
        if (!eval(k, f, shared)) return false;
      }
      return true;
    case Cond::kOr:
      for (const auto& k : c.kids) {
        if (eval(k, f, shared)) return true;
      }
      return false;
  }
  return false;
}

// The parent IDs a query can match: the "in parents" terms anywhere in it.
void parentsOf(const Cond& c, std::vector<std::string>& out) {
  if (c.kind == Cond::kInParents) out.push_back(aliasOf(c.s));
  for (const auto& k : c.kids) parentsOf(k, out);
}

bool hasShared(const Cond& c) {
  if (c.kind == Cond::kShared) return true;
  return std::any_of(c.kids.begin(), c.kids.end(), hasShared);
}

std::string b64url(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock writes 4 characters for each 3 bytes begun, plus a closing NUL, which the
  // extra 1 makes room for. For 16 bytes that is 24 + 1; resize then drops the NUL, and removing
  // the two "=" leaves 22 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(k);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> unb64url(std::string s) {
  // Undoes both changes of the URL form, the two swapped characters and the missing padding, since
  // EVP_DecodeBlock reads only the standard alphabet in groups of four.
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ" is padded to "QQ==", n is 3, pad is
  // 2, and the result is the single byte "A". Without this step a signature would carry extra
  // bytes and fail to verify.
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; i--) pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Multipart/related: the parts' bodies in order (none when malformed).
std::vector<std::string> splitMultipart(const std::string& content_type, const std::string& body) {
  std::vector<std::string> bodies;
  // Anything ParseMultipart refuses gives an empty list, which the caller's test for exactly two
  // parts turns into a 400.
  auto parts = standin::ParseMultipart(content_type, body, "related");
  if (!parts.ok()) return bodies;
  for (standin::MultipartPart& p : *parts) bodies.push_back(std::move(p.body));
  return bodies;
}

}  // namespace

// The order matters: the OAuth server is built on the running kit_, and both root folders are in
// nodes_ before addRoutes, so a handler can count on finding them. An error on the way returns
// early and the unique_ptr frees what was made so far.
Result<std::unique_ptr<FakeDrive>> FakeDrive::Start(int64_t max_body_bytes) {
  std::unique_ptr<FakeDrive> f(new FakeDrive());
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = max_body_bytes}));
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, standin::OAuthServer::Options{});
  // A key for service accounts.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return errors::New("drive standin: can't make an RSA key");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text has to be copied before BIO_free. The
  // private half goes out through ServiceAccountKey; the public half stays here for saToken to
  // check signatures with.
  f->sa_key_pem_.assign(data, n);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  n = BIO_get_mem_data(b, &data);
  f->sa_pub_pem_.assign(data, n);
  BIO_free(b);
  EVP_PKEY_free(key);
  Node root;
  root.f = File{.Id = kRootID, .Name = "My Drive", .ModifiedTime = nowText(), .MimeType = kFolderMimeType,
                .Spaces = {"drive"}};
  // The two roots go into nodes_ but not into order_ or children_. They can be fetched and used as
  // parents, yet never turn up in a listing.
  f->nodes_[kRootID] = root;
  Node app;
  app.f = File{.Id = kAppDataID, .Name = "Application Data", .ModifiedTime = nowText(), .MimeType = kFolderMimeType,
               .Spaces = {"appDataFolder"}};
  f->nodes_[kAppDataID] = app;
  f->addRoutes();
  return f;
}

// The handlers hold this, so the server goes first, while mu_, nodes_ and the other members still
// exist. Left to the language, members would be destroyed in the reverse order of their
// declaration.
FakeDrive::~FakeDrive() { kit_.reset(); }

std::string FakeDrive::TokenJSON() { return oauth_->TokenJSON(); }

// A key file in the usual service account form. client_email and token_uri are the values saToken
// compares with the iss and aud claims, so a change to either here needs the same change there.
std::string FakeDrive::ServiceAccountKey() const {
  jsonw::Json j = {{"type", "service_account"},
                   {"client_email", "robot@standin.example"},
                   {"private_key_id", "k1"},
                   {"private_key", sa_key_pem_},
                   {"token_uri", kit_->URL() + "/sa/token"}};
  return jsonw::Marshal(j).value();
}

// The sub claim of the last accepted assertion, that is, the user being impersonated; it is empty
// when that assertion named nobody.
std::string FakeDrive::LastSubject() {
  std::lock_guard<std::mutex> l(mu_);
  return last_subject_;
}

// next_ also numbers upload sessions and service account tokens, so IDs rise but can have gaps.
// %04d is a minimum width: 7 gives "id0007" and 12345 gives "id12345". The caller must hold mu_.
std::string FakeDrive::newID() { return gofmt::Sprintf("id%04d", next_++); }

std::string FakeDrive::AddFolder(const std::string& parent, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  Meta m{.name = name, .mime_type = kFolderMimeType, .parents = {realID(parent)}};
  return createLocked(m, "", "").Id;
}

std::string FakeDrive::AddFile(const std::string& parent, const std::string& name, const std::string& content,
                               const std::string& mime_type, const std::string& modified) {
  std::lock_guard<std::mutex> l(mu_);
  // A time that is not RFC 3339 is stored exactly as given, whereas a request with the same text
  // is refused by readMetaJSON.
  Meta m{.name = name, .mime_type = mime_type, .modified_time = serviceTime(modified).value_or(modified),
         .parents = {realID(parent)}};
  return createLocked(m, content, mime_type).Id;
}

// The content is what exportRoute will return, byte for byte and whichever format is asked for;
// nothing is converted.
std::string FakeDrive::AddDocument(const std::string& parent, const std::string& name, const std::string& mime_type,
                                   std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  Meta m{.name = name, .mime_type = mime_type, .parents = {realID(parent)}};
  return createLocked(m, std::move(content), mime_type).Id;
}

namespace {
constexpr const char* kDoc = "application/vnd.google-apps.document";
constexpr const char* kSheet = "application/vnd.google-apps.spreadsheet";
}  // namespace

// Decides two things at once: what about.get announces, and which formats exportRoute accepts for
// a document type. Keeping them in one table means a client is never offered a format that is then
// refused.
const std::map<std::string, std::vector<std::string>>& FakeDrive::ExportFormats() {
  static const auto* m = new std::map<std::string, std::vector<std::string>>{
      {kDoc,
       {"application/rtf", "application/vnd.oasis.opendocument.text", "text/html", "application/pdf",
        "application/epub+zip", "application/zip",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "text/plain"}},
      {kSheet,
       {"application/x-vnd.oasis.opendocument.spreadsheet", "text/tab-separated-values", "application/pdf",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "text/csv", "application/zip",
        "application/vnd.oasis.opendocument.spreadsheet"}},
      {"application/vnd.google-apps.presentation",
       {"application/vnd.oasis.opendocument.presentation", "application/pdf",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation", "text/plain"}},
      {"application/vnd.google-apps.drawing", {"image/svg+xml", "image/png", "application/pdf", "image/jpeg"}},
      {"application/vnd.google-apps.script", {"application/vnd.google-apps.script+json"}},
      {"application/vnd.google-apps.form", {"application/zip"}},
  };
  return *m;
}

// Announced by about.get. Uploads do not consult it: an item becomes a document because its
// metadata names a document type, whatever the type of the content sent.
const std::map<std::string, std::vector<std::string>>& FakeDrive::ImportFormats() {
  static const auto* m = new std::map<std::string, std::vector<std::string>>{
      {"application/rtf", {kDoc}},
      {"text/plain", {kDoc}},
      {"text/html", {kDoc}},
      {"application/msword", {kDoc}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {kDoc}},
      {"application/vnd.oasis.opendocument.text", {kDoc}},
      {"text/csv", {kSheet}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {kSheet}},
  };
  return *m;
}

void FakeDrive::SetQuota(const StorageQuota& q) {
  std::lock_guard<std::mutex> l(mu_);
  quota_ = q;
}

// One "role/type" text for each permission created, in order, for example "reader/anyone". An ID
// without permissions gives an empty list.
std::vector<std::string> FakeDrive::Permissions(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  return permissions_[id];
}

// Trashed items are included, in the order they were created. Indexing nodes_ directly relies on
// every ID in order_ having a node, so the places that erase a node drop its ID from order_ under
// the same lock.
std::vector<File> FakeDrive::AllChildren(const std::string& parent) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<File> out;
  for (const auto& id : order_) {
    const File& f = nodes_[id].f;
    if (std::find(f.Parents.begin(), f.Parents.end(), realID(parent)) != f.Parents.end()) out.push_back(f);
  }
  return out;
}

// Stores a copy of the item as it is now, so it has to run after the edit to nodes_. After an
// erase the lookup fails, file stays empty, and changes.list reports the entry as removed.
void FakeDrive::changeLocked(const std::string& id) {
  Change ch{.file_id = id};
  auto it = nodes_.find(id);
  if (it != nodes_.end()) ch.file = it->second.f;
  changes_.push_back(std::move(ch));
}

// Keeps the item's own parent list and the children_ index in step, since searches by parent look
// in the index first. Unlike SetField it adds nothing to the change log. The ID must exist, as
// nodes_[id] would otherwise create a blank item.
void FakeDrive::AddParent(const std::string& id, const std::string& parent) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[id].f.Parents.push_back(realID(parent));
  children_[realID(parent)].push_back(id);
}

// fn runs with mu_ held, so calling back into a method that locks would deadlock. Parents it adds
// are put into children_ as written, without alias lookup, so they must be real IDs. Parents it
// removes may stay in the index, because a search tests the item's own list again.
void FakeDrive::SetField(const std::string& id, const std::function<void(File&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  File& f = nodes_[id].f;
  const std::vector<std::string> before = f.Parents;
  fn(f);
  for (const auto& p : f.Parents) {
    if (std::find(before.begin(), before.end(), p) == before.end()) children_[p].push_back(id);
  }
  changeLocked(id);
}

void FakeDrive::MarkAbusive(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[id].abusive = true;
}

// The drive is represented by a folder node whose DriveId is its own ID. createLocked copies
// DriveId from the first parent, so everything made below it belongs to the drive and is hidden by
// reachLocked unless the call passes supportsAllDrives.
void FakeDrive::AddTeamDrive(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  team_drives_.push_back({id, name});
  Node n;
  n.f = File{.Id = id, .Name = name, .ModifiedTime = nowText(), .MimeType = kFolderMimeType, .Spaces = {"drive"},
             .DriveId = id};
  nodes_[id] = n;
}

std::optional<File> FakeDrive::Get(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(realID(id));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.f;
}

std::string FakeDrive::Content(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(id);
  // Folders have no content pointer and unknown IDs have no node; both give an empty string, the
  // same as an empty file.
  return it == nodes_.end() || !it->second.content ? std::string() : *it->second.content;
}

std::vector<File> FakeDrive::Children(const std::string& parent) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<File> out;
  for (const auto& id : order_) {
    const File& f = nodes_[id].f;
    if (!f.Trashed && std::find(f.Parents.begin(), f.Parents.end(), realID(parent)) != f.Parents.end()) {
      out.push_back(f);
    }
  }
  return out;
}

// A session leaves the map only when its upload is complete, so one that was started and abandoned
// keeps counting.
int FakeDrive::OpenSessions() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(sessions_.size());
}

// Fills in the defaults, stores the item, indexes it and logs the change. Checking belongs to the
// callers: an unknown parent is accepted here, and the item then falls back to the "drive" space.
File FakeDrive::createLocked(const Meta& meta, std::string content, const std::string& media_type) {
  Node n;
  n.f.Id = newID();
  n.f.Name = meta.name.value_or("Untitled");
  n.f.Description = meta.description.value_or("");
  n.f.Trashed = meta.trashed.value_or(false);
  n.f.ModifiedTime = meta.modified_time.value_or(nowText());
  n.f.CreatedTime = nowText();
  n.f.Parents = meta.parents;
  // No parents means the root folder. Aliases are resolved before anything is stored, so nodes_
  // and children_ hold real IDs.
  if (n.f.Parents.empty()) n.f.Parents = {kRootID};
  for (auto& p : n.f.Parents) p = realID(p);
  // The type in the metadata wins over the type of the upload, and only when both are missing does
  // the generic one apply. The next line covers metadata that names an empty type.
  n.f.MimeType = meta.mime_type.value_or(media_type.empty() ? "application/octet-stream" : media_type);
  if (n.f.MimeType.empty()) n.f.MimeType = "application/octet-stream";
  n.f.Owners = {User{.Me = true, .EmailAddress = "me@standin.example"}};
  // The item lives where its first parent lives: the same space, the same shared drive.
  if (auto p = nodes_.find(n.f.Parents.front()); p != nodes_.end()) {
    n.f.Spaces = p->second.f.Spaces;
    n.f.DriveId = p->second.f.DriveId;
  }
  if (n.f.Spaces.empty()) n.f.Spaces = {"drive"};
  // Three outcomes by type. A document keeps its content for export but gets no size or checksum,
  // a folder gets none of the three, and any other type is a plain file with size, quota and MD5
  // taken from the bytes.
  if (n.f.MimeType.starts_with("application/vnd.google-apps.") && n.f.MimeType != kFolderMimeType) {
    n.document = true;
    n.content = std::make_shared<const std::string>(std::move(content));
  } else if (n.f.MimeType != kFolderMimeType) {
    n.f.Size = static_cast<int64_t>(content.size());
    n.f.QuotaBytesUsed = n.f.Size;
    n.f.Md5Checksum = md5Hex(content);
    n.content = std::make_shared<const std::string>(std::move(content));
  }
  n.f.WebViewLink = kit_->URL() + "/view/" + n.f.Id;
  nodes_[n.f.Id] = n;
  order_.push_back(n.f.Id);
  // With next_ at 7 the ID is "id0007" and the number stored is 8. It only has to rise from item
  // to item, so that files.list can put a few matches into creation order without walking order_.
  seq_[n.f.Id] = next_;  // newID advanced it: monotonic
  for (const auto& p : n.f.Parents) children_[p].push_back(n.f.Id);
  changeLocked(n.f.Id);
  return n.f;
}

// Only fields present in meta change. Parents are not among them: files.update edits those itself
// before calling here, so that one change record shows the moved and renamed item together.
File FakeDrive::updateLocked(const std::string& id, const Meta& meta, const std::string* content) {
  Node& n = nodes_[id];
  if (meta.name) n.f.Name = *meta.name;
  if (meta.description) n.f.Description = *meta.description;
  if (meta.mime_type) n.f.MimeType = *meta.mime_type;
  if (meta.trashed) n.f.Trashed = *meta.trashed;
  if (meta.modified_time) n.f.ModifiedTime = *meta.modified_time;
  // Worked out again on every update, because a new MIME type can turn a file into a document or
  // back, and the size and checksum below depend on it.
  n.document = n.f.MimeType.starts_with("application/vnd.google-apps.") && n.f.MimeType != kFolderMimeType;
  if (content) {
    n.f.Size = n.document ? 0 : static_cast<int64_t>(content->size());
    n.f.QuotaBytesUsed = n.f.Size;
    n.f.Md5Checksum = n.document ? std::string() : md5Hex(*content);
    n.content = std::make_shared<const std::string>(*content);
    // New content without a time of its own counts as modified now. An edit to the metadata alone
    // leaves the time as it was.
    if (!meta.modified_time) n.f.ModifiedTime = nowText();
  }
  changeLocked(id);
  return n.f;
}

// Fields without a value are left out instead of being sent empty, so a client has to cope with a
// missing description, driveId, size or md5Checksum. Folders have neither size nor quota.
jsonw::Json FakeDrive::fileJSON(const Node& n) const {
  const File& f = n.f;
  jsonw::Json owners = jsonw::Json::array();
  for (const User& u : f.Owners) {
    owners.push_back({{"kind", "drive#user"}, {"me", u.Me}, {"emailAddress", u.EmailAddress},
                      {"displayName", u.EmailAddress.substr(0, u.EmailAddress.find('@'))}});
  }
  jsonw::Json j = {{"kind", "drive#file"},
                   {"id", f.Id},
                   {"name", f.Name},
                   {"mimeType", f.MimeType},
                   {"trashed", f.Trashed},
                   {"parents", f.Parents},
                   {"spaces", f.Spaces},
                   {"modifiedTime", f.ModifiedTime},
                   {"createdTime", f.CreatedTime},
                   {"webViewLink", f.WebViewLink},
                   {"owners", owners}};
  if (!f.Description.empty()) j["description"] = f.Description;
  if (!f.DriveId.empty()) j["driveId"] = f.DriveId;
  if (f.MimeType != kFolderMimeType) {
    // Sizes are decimal texts; documents have none of their own, only the quota they use.
    if (!n.document || f.Size != 0) j["size"] = std::to_string(f.Size);
    j["quotaBytesUsed"] = std::to_string(f.QuotaBytesUsed);
  }
  if (!f.Md5Checksum.empty()) j["md5Checksum"] = f.Md5Checksum;
  return j;
}

// The lookup that handlers use for IDs sent by a client. An item in a shared drive gets the same
// 404 as a missing one unless supportsAllDrives=true is sent. The error is already written when
// null comes back. The pointer leads into nodes_, so it is good only while mu_ is held and the
// node is not erased.
FakeDrive::Node* FakeDrive::reachLocked(standin::Call& c, const std::string& id) {
  auto it = nodes_.find(realID(id));
  if (it == nodes_.end() || (!it->second.f.DriveId.empty() && !flag(c, "supportsAllDrives"))) {
    fail(c, 404, "File not found: " + id + ".", "notFound");
    return nullptr;
  }
  return &it->second;
}

// Takes mu_ itself, so callers must not hold it. An ID that exists but is not a document gets 404,
// and a format outside the document's own list gets 400.
void FakeDrive::exportRoute(standin::Call& c, const std::string& id, const std::string& mime_type) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || !it->second.document) {
    fail(c, 404, "File not found: " + id + ".", "notFound");
    return;
  }
  auto f = ExportFormats().find(it->second.f.MimeType);
  if (f == ExportFormats().end() ||
      std::find(f->second.begin(), f->second.end(), mime_type) == f->second.end()) {
    fail(c, 400, "Export only supports Docs Editors files.", "badRequest");
    return;
  }
  c.reply.Blob(it->second.content, c.Header("Range"));
  c.reply.header.Set("Content-Type", mime_type);
}

// Accepts a token issued by saToken, or else whatever the OAuth server accepts. The lock covers
// only the token lookup and is gone before oauth_ is called. Handlers must call this before they
// lock mu_ themselves.
bool FakeDrive::authorized(standin::Call& c) {
  std::string auth = c.Header("Authorization");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auth.starts_with("Bearer ") && sa_tokens_.count(auth.substr(7))) return true;
  }
  if (oauth_->Authorize(c, jsonw::Marshal(errorJSON(401, "Invalid Credentials", "authError")).value())) {
    return true;
  }
  return false;
}

// Trades a signed JWT for an access token, as the service account login does. The assertion is
// "header.claims.signature": the signature is checked first, then the claims, and only then is a
// token made and remembered for authorized.
void FakeDrive::saToken(standin::Call& c) {
  auto form = c.BodyForm();
  if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    c.reply.JSON(400, {{"error", "unsupported_grant_type"}});
    return;
  }
  const std::string& a = form["assertion"];
  // The first and last dots bound the claims. If they are the same position there is only one dot,
  // so a part is missing.
  size_t d1 = a.find('.'), d2 = a.rfind('.');
  if (d1 == std::string::npos || d1 == d2) {
    c.reply.JSON(400, {{"error", "invalid_grant"}});
    return;
  }
  auto sig = unb64url(a.substr(d2 + 1));
  auto claims_text = unb64url(a.substr(d1 + 1, d2 - d1 - 1));
  BIO* b = BIO_new_mem_buf(sa_pub_pem_.data(), static_cast<int>(sa_pub_pem_.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  bool ok = false;
  if (pub && sig && claims_text) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // What was signed is the encoded text before the last dot, hence the length d2 on the raw
    // assertion and not on the decoded claims.
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(a.data()), d2) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(pub);
  // Claims are parsed only once the signature holds, and without exceptions. Bad JSON or a failed
  // signature gives a value that is not an object, which the next test rejects before any claim is
  // read.
  jsonw::Json claims = ok ? jsonw::Json::parse(*claims_text, nullptr, false) : jsonw::Json();
  if (!ok || !claims.is_object() || claims.value("iss", "") != "robot@standin.example" ||
      claims.value("aud", "") != kit_->URL() + "/sa/token" || claims.value("scope", "").empty()) {
    c.reply.JSON(400, {{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}});
    return;
  }
  unsigned char rnd[16];
  std::string tok;
  {
    std::lock_guard<std::mutex> l(mu_);
    last_subject_ = claims.value("sub", "");
    // The bytes follow from the counter: with next_ at 5 they start 155, 162, 169. What makes each
    // token different is the counter added at the end of the text, which then moves on.
    for (int i = 0; i < 16; i++) rnd[i] = static_cast<unsigned char>(next_ * 31 + i * 7);
    tok = "sa-" + b64url(rnd, sizeof(rnd)) + std::to_string(next_++);
    sa_tokens_[tok] = true;
  }
  c.reply.JSON(200, {{"access_token", tok}, {"token_type", "Bearer"}, {"expires_in", 3600}});
}

bool FakeDrive::readMeta(standin::Call& c, bool update, Meta& out) {
  // An empty body counts as an empty object, because copying a file or starting an upload needs no
  // metadata.
  jsonw::Json body = c.body.empty() ? jsonw::Json::object() : c.BodyJSON();
  if (!body.is_object()) {
    fail(c, 400, "Parse Error", "parseError");
    return false;
  }
  return readMetaJSON(c, body, update, out);
}

// Checks every key before storing anything, in this order: unknown name 400, known but not
// writable 403, wrong type 400. out is filled only after the whole body has passed.
bool FakeDrive::readMetaJSON(standin::Call& c, const jsonw::Json& body, bool update, Meta& out) {
  // Being accepted is not the same as being kept: only name, description, mimeType, trashed,
  // parents and modifiedTime reach out. The others, such as starred or properties, pass the check
  // and have no effect; an id sent on create does not replace the one newID makes.
  static const std::set<std::string> kWritable = {
      "name", "description", "mimeType", "parents", "modifiedTime", "trashed", "createdTime", "starred",
      "properties", "appProperties", "originalFilename", "contentHints", "viewedByMeTime", "folderColorRgb",
      "writersCanShare", "copyRequiresWriterPermission", "id"};
  // Needed although readMeta has tested this already, since multipart uploads come here directly
  // with a part that may not have parsed.
  if (!body.is_object()) {
    fail(c, 400, "Parse Error", "parseError");
    return false;
  }
  for (const auto& [k, v] : body.items()) {
    if (!fileSchema().fields.contains(k)) {
      fail(c, 400, "Invalid JSON payload received. Unknown name \"" + k + "\"", "invalid");
      return false;
    }
    if (!kWritable.contains(k) || (update && (k == "id" || k == "createdTime"))) {
      fail(c, 403, "The resource body includes fields which are not directly writable.", "fieldNotWritable");
      return false;
    }
    if (update && k == "parents") {
      fail(c, 403,
           "The parents field is not directly writable in update requests. Use the addParents and removeParents "
           "parameters instead.",
           "fieldNotWritable");
      return false;
    }
    const bool text_key = k == "name" || k == "description" || k == "mimeType" || k == "modifiedTime";
    const bool ok = text_key ? v.is_string()
                    : k == "trashed" ? v.is_boolean()
                    : k == "parents" ? v.is_array() && std::all_of(v.begin(), v.end(), [](const jsonw::Json& p) {
                                         return p.is_string();
                                       })
                                     : true;
    if (!ok) {
      fail(c, 400, "Invalid value for: " + k, "invalid");
      return false;
    }
  }
  if (body.contains("name")) out.name = body["name"].get<std::string>();
  if (body.contains("description")) out.description = body["description"].get<std::string>();
  if (body.contains("mimeType")) out.mime_type = body["mimeType"].get<std::string>();
  if (body.contains("trashed")) out.trashed = body["trashed"].get<bool>();
  if (body.contains("parents")) out.parents = body["parents"].get<std::vector<std::string>>();
  if (body.contains("modifiedTime")) {
    out.modified_time = serviceTime(body["modifiedTime"].get<std::string>());
    if (!out.modified_time) {
      fail(c, 400, "Invalid value for: modifiedTime", "invalid");
      return false;
    }
  }
  return true;
}

// Registers the handlers, which share one shape: refuse the caller or the query, read the body
// without the lock, then take mu_ and check every ID before changing anything. A refused request
// therefore leaves the stored items untouched.
void FakeDrive::addRoutes() {
  standin::Standin& s = *kit_;
  s.AddRoute("sa.token", "POST", "/sa/token").Handle([this](standin::Call& c) { saToken(c); });

  s.AddRoute("about.get", "GET", "/api/drive/v3/about").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {})) return;
    jsonw::Json quota = jsonw::Json::object();
    {
      std::lock_guard<std::mutex> l(mu_);
      // A limit of zero or less is left out of the answer, so the client sees usage without any
      // limit.
      if (quota_.Limit > 0) quota["limit"] = std::to_string(quota_.Limit);
      quota["usage"] = std::to_string(quota_.Usage);
      quota["usageInDrive"] = std::to_string(quota_.UsageInDrive);
      quota["usageInDriveTrash"] = std::to_string(quota_.UsageInDriveTrash);
    }
    jsonw::Json full = {{"kind", "drive#about"},
                        {"exportFormats", ExportFormats()},
                        {"importFormats", ImportFormats()},
                        {"storageQuota", quota}};
    // The null default makes fields compulsory on this call: without it the answer is 400 with
    // reason "required".
    partial(c, full, aboutSchema(), nullptr);
  });

  s.AddRoute("files.export", "GET", "/api/drive/v3/files/{id}/export").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {"mimeType"})) return;
    exportRoute(c, c.Var("id"), c.Query("mimeType"));
  });
  // The Docs-host links: the format is an extension.
  static const std::map<std::string, std::string> kExtType = {
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
  };
  auto docs = [this](standin::Call& c, const std::string& ext) {
    if (!authorized(c)) return;
    auto it = kExtType.find(ext);
    // An extension missing from the table becomes an empty type, which no document offers, so
    // exportRoute answers 400.
    exportRoute(c, c.Var("id"), it == kExtType.end() ? "" : it->second);
  };
  s.AddRoute("docs.export", "GET", "/docs/document/d/{id}/export").Handle([docs](standin::Call& c) {
    docs(c, c.Query("format"));
  });
  s.AddRoute("docs.export.spreadsheets", "GET", "/docs/spreadsheets/d/{id}/export").Handle([docs](standin::Call& c) {
    docs(c, c.Query("format"));
  });
  s.AddRoute("docs.export.presentation", "GET", "/docs/presentation/d/{id}/export/{fmt}").Handle(
      [docs](standin::Call& c) { docs(c, c.Var("fmt")); });
  s.AddRoute("docs.export.drawings", "GET", "/docs/drawings/d/{id}/export/{fmt}").Handle([docs](standin::Call& c) {
    docs(c, c.Var("fmt"));
  });

  s.AddRoute("files.copy", "POST", "/api/drive/v3/files/{id}/copy").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {"enforceSingleParent", "ignoreDefaultVisibility",
                                               "keepRevisionForever", "ocrLanguage", "supportsAllDrives",
                                               "supportsTeamDrives", "includePermissionsForView", "includeLabels"})) {
      return;
    }
    Meta meta;
    if (!readMeta(c, false, meta)) return;
    std::lock_guard<std::mutex> l(mu_);
    Node* src = reachLocked(c, c.Var("id"));
    if (src == nullptr) return;
    if (src->f.MimeType == kFolderMimeType) {
      fail(c, 403, "This file cannot be copied by the user.", "cannotCopyFile");
      return;
    }
    // Every target is checked before the copy is made, so a bad parent can't leave a stray item
    // behind.
    for (const auto& p : meta.parents) {
      if (!reachLocked(c, p)) return;
    }
    Meta m = meta;
    // What the body does not set comes from the source, including its parents and modified time.
    // Copying with only {"name":"b"} gives a file beside the original with the same date. The copy
    // is never in the trash, even when the source is.
    if (!m.name) m.name = src->f.Name;
    if (!m.description && !src->f.Description.empty()) m.description = src->f.Description;
    if (m.parents.empty()) m.parents = src->f.Parents;
    if (!m.modified_time) m.modified_time = src->f.ModifiedTime;
    if (!m.mime_type) m.mime_type = src->f.MimeType;
    m.trashed = false;
    // createLocked adds to nodes_ while it still holds a reference to the media type passed in, so
    // that argument comes from a local copy and not from the stored source.
    const Node copy = *src;
    File f = createLocked(m, copy.content ? *copy.content : std::string(), copy.f.MimeType);
    partial(c, fileJSON(nodes_[f.Id]), fileSchema(), kFileDefault);
  });

  s.AddRoute("permissions.create", "POST", "/api/drive/v3/files/{id}/permissions").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {"emailMessage", "enforceSingleParent", "moveToNewOwnersRoot",
                                               "sendNotificationEmail", "supportsAllDrives", "supportsTeamDrives",
                                               "transferOwnership", "useDomainAdminAccess"})) {
      return;
    }
    jsonw::Json body = c.BodyJSON();
    if (!body.is_object() || !body.contains("role") || !body.contains("type")) {
      fail(c, 400, "The permission role and type are required.", "required");
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (!reachLocked(c, c.Var("id"))) return;
    // Filed under the ID as the path spells it, which is also the key Permissions looks up.
    permissions_[c.Var("id")].push_back(body.value("role", "") + "/" + body.value("type", ""));
    jsonw::Json full = {{"kind", "drive#permission"}, {"id", "anyoneWithLink"}, {"type", body.value("type", "")},
                        {"role", body.value("role", "")}};
    partial(c, full, permissionSchema(), "kind,id,type,role");
  });

  s.AddRoute("files.emptyTrash", "DELETE", "/api/drive/v3/files/trash").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {"enforceSingleParent", "driveId"})) return;
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->second.f.Trashed) {
        // Copied before the erase, which destroys the key that it->first refers to; the ID is
        // still needed for the change record. Erasing returns the next position, so the loop must
        // not step forward as well.
        const std::string id = it->first;
        order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
        it = nodes_.erase(it);
        changeLocked(id);
      } else {
        ++it;
      }
    }
    c.reply.status = 204;
  });

  s.AddRoute("changes.getStartPageToken", "GET", "/api/drive/v3/changes/startPageToken")
      .Handle([this](standin::Call& c) {
        if (!authorized(c) ||
            !knownParameters(c, {"driveId", "supportsAllDrives", "supportsTeamDrives", "teamDriveId"})) {
          return;
        }
        std::lock_guard<std::mutex> l(mu_);
        // Tokens count changes from 1, and this one points just past the end. With 3 changes
        // logged it is "4", so a later changes.list from there returns only what happened
        // afterwards.
        partial(c, {{"kind", "drive#startPageToken"}, {"startPageToken", std::to_string(changes_.size() + 1)}},
                startTokenSchema(), "kind,startPageToken");
      });

  s.AddRoute("changes.list", "GET", "/api/drive/v3/changes").Handle([this](standin::Call& c) {
    if (!authorized(c) ||
        !knownParameters(c, {"pageToken", "driveId", "includeCorpusRemovals", "includeItemsFromAllDrives",
                             "includeRemoved", "includeTeamDriveItems", "pageSize", "restrictToMyDrive", "spaces",
                             "supportsAllDrives", "supportsTeamDrives", "teamDriveId", "includePermissionsForView",
                             "includeLabels"})) {
      return;
    }
    const std::string tok = c.Query("pageToken");
    if (tok.empty() || !std::all_of(tok.begin(), tok.end(), ::isdigit)) {
      fail(c, 400, "Invalid Value", "invalid");
      return;
    }
    int size = 100;
    // Kept between 1 and 1000: "5000" becomes 1000, and "0" or text that is not a number becomes
    // 1, so a page always has room to move forward.
    if (!c.Query("pageSize").empty()) size = std::clamp(std::atoi(c.Query("pageSize").c_str()), 1, 1000);
    std::lock_guard<std::mutex> l(mu_);
    // Turns the token into an index. With 250 changes and the default size of 100, token "1"
    // returns indexes 0 to 99 and nextPageToken "101", then comes "201", and the last page ends at
    // 250 and answers newStartPageToken "251". The std::min below keeps a token beyond the log
    // from indexing outside it.
    size_t start = std::stoul(tok) - 1;
    jsonw::Json changes = jsonw::Json::array();
    size_t i = std::min(start, changes_.size());
    for (; i < changes_.size() && changes.size() < static_cast<size_t>(size); i++) {
      const Change& ch = changes_[i];
      jsonw::Json j = {{"kind", "drive#change"}, {"changeType", "file"}, {"fileId", ch.file_id},
                       {"removed", !ch.file.has_value()}};
      if (ch.file) j["file"] = fileJSON(Node{.f = *ch.file});
      changes.push_back(std::move(j));
    }
    jsonw::Json out = {{"kind", "drive#changeList"}, {"changes", changes}};
    if (i < changes_.size()) {
      out["nextPageToken"] = std::to_string(i + 1);
    } else {
      out["newStartPageToken"] = std::to_string(changes_.size() + 1);
    }
    partial(c, out, changeListSchema(),
            "kind,nextPageToken,newStartPageToken,changes(kind,changeType,removed,fileId,file(kind,id,name,mimeType))");
  });

  s.AddRoute("files.list", "GET", "/api/drive/v3/files").Handle([this](standin::Call& c) {
    if (!authorized(c) ||
        !knownParameters(c, {"corpora", "corpus", "driveId", "includeItemsFromAllDrives", "includeTeamDriveItems",
                             "orderBy", "pageSize", "pageToken", "q", "spaces", "supportsAllDrives",
                             "supportsTeamDrives", "teamDriveId", "includePermissionsForView", "includeLabels"})) {
      return;
    }
    // Which drives: a shared drive is named with driveId and corpora=drive together.
    const std::string drive_id = c.Query("driveId"), corpora = c.Query("corpora");
    if (!corpora.empty() && corpora != "user" && corpora != "drive" && corpora != "allDrives" &&
        corpora != "domain") {
      fail(c, 400, "Invalid Value", "invalid");
      return;
    }
    // True when exactly one of the two is given. driveId with corpora=user gives false != true,
    // and corpora=drive without a driveId gives true != false; both are refused.
    if (drive_id.empty() != (corpora != "drive")) {
      fail(c, 400, "The driveId parameter must be specified if and only if corpora is set to drive.", "invalid");
      return;
    }
    const bool all_drives = flag(c, "includeItemsFromAllDrives");
    if (all_drives && !flag(c, "supportsAllDrives")) {
      fail(c, 403, "The includeItemsFromAllDrives parameter can only be set to true when supportsAllDrives is also set.",
           "teamDrivesParameterNotSupported");
      return;
    }
    if (!drive_id.empty() && !all_drives) {
      fail(c, 403, "The includeItemsFromAllDrives parameter must be set to true when driveId is set.",
           "teamDrivesParameterNotSupported");
      return;
    }
    // Which spaces: "drive" unless asked.
    std::set<std::string> spaces;
    {
      const std::string sp = c.Query("spaces").empty() ? "drive" : c.Query("spaces");
      size_t i = 0;
      // The <= lets an empty last piece be seen: "drive," yields "drive" and then "", which is
      // refused. For the last piece j is the length of the text, so i ends one past it and the
      // loop stops.
      while (i <= sp.size()) {
        size_t j = std::min(sp.find(',', i), sp.size());
        const std::string one = sp.substr(i, j - i);
        if (one != "drive" && one != "appDataFolder" && one != "photos") {
          fail(c, 400, "Invalid Value", "invalid");
          return;
        }
        spaces.insert(one);
        i = j + 1;
      }
    }
    // An empty kAnd matches every item, so a call without q needs no special case. Parse replaces
    // it when there is a query.
    Cond q{Cond::kAnd};
    const std::string qs = c.Query("q");
    if (!qs.empty() && !Parser(qs).Parse(q)) {
      fail(c, 400, "Invalid Value", "invalid");
      return;
    }
    int size = 100;
    if (!c.Query("pageSize").empty()) size = std::clamp(std::atoi(c.Query("pageSize").c_str()), 1, 1000);
    size_t start = 0;
    const std::string tok = c.Query("pageToken");
    if (!tok.empty()) {
      if (!tok.starts_with("page-")) {
        fail(c, 400, "Invalid Value", "invalid");
        return;
      }
      start = std::stoul(tok.substr(5));
    }
    std::vector<std::string> parents;
    parentsOf(q, parents);
    const bool shared = hasShared(q);
    std::lock_guard<std::mutex> l(mu_);
    if (!drive_id.empty() && std::none_of(team_drives_.begin(), team_drives_.end(),
                                          [&](const TeamDrive& d) { return d.id == drive_id; })) {
      fail(c, 404, "Shared drive not found: " + drive_id, "notFound");
      return;
    }
    // A search by parents looks only at their children (the query ANDs the parents part).
    // Matches are found first and put in creation order afterwards: a name lookup in a large
    // folder sorts one or two items, not the folder.
    std::vector<std::pair<uint64_t, const Node*>> found;
    // Tests one ID against drive, space and query. IDs without a node are skipped, because
    // children_ is not trimmed when an item is deleted.
    auto consider = [&](const std::string& id) {
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return;
      const File& f = it->second.f;
      // Without a driveId, shared drive items pass only when all drives are included; with one,
      // only items of that very drive pass.
      if (drive_id.empty() ? (!f.DriveId.empty() && !all_drives) : f.DriveId != drive_id) return;
      if (std::none_of(f.Spaces.begin(), f.Spaces.end(), [&](const std::string& sp) { return spaces.contains(sp); })) {
        return;
      }
      // An item counts as shared with the caller when its single owner is somebody else. The whole
      // query is evaluated, parents included, so an old children_ entry for a folder the item has
      // left does not match.
      if (eval(q, f, shared && f.Owners.size() == 1 && !f.Owners[0].Me)) found.emplace_back(seq_[id], &it->second);
    };
    // sharedWithMe queries go through every item in order_ instead of the index.
    if (!parents.empty() && !shared) {
      for (const auto& p : parents) {
        auto it = children_.find(p);
        if (it == children_.end()) continue;
        for (const auto& id : it->second) consider(id);
      }
      std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // An item can be found twice, under two of the queried parents or through a repeated index
      // entry. The sort has put equal sequence numbers side by side, which std::unique needs. The
      // scan of order_ is already in order and needs neither step.
      found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  found.end());
    } else {
      for (const auto& id : order_) consider(id);
    }
    jsonw::Json files = jsonw::Json::array();
    for (size_t i = start; i < found.size() && files.size() < static_cast<size_t>(size); i++) {
      files.push_back(fileJSON(*found[i].second));
    }
    jsonw::Json page = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
    // The token is the offset of the next match. With 250 matches and a size of 100, the pages
    // hand out "page-100" and "page-200", and the third has none since 200 + 50 is the total. Each
    // call searches afresh, so items added or removed between pages shift the offsets.
    if (start + files.size() < found.size()) page["nextPageToken"] = gofmt::Sprintf("page-%d", start + files.size());
    partial(c, page, fileListSchema(), "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType)");
  });

  static constexpr std::initializer_list<const char*> kGetParameters = {
      "acknowledgeAbuse", "supportsAllDrives", "supportsTeamDrives", "includePermissionsForView", "includeLabels"};
  s.AddRoute("download", "GET", "/api/drive/v3/files/{id}").Query("alt", "media").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, kGetParameters)) return;
    std::lock_guard<std::mutex> l(mu_);
    Node* n = reachLocked(c, c.Var("id"));
    if (n == nullptr) return;
    // Folders stop here, as they have no content pointer. Documents do have one and need the
    // separate test that follows.
    if (!n->content) {
      fail(c, 403, "Only files with binary content can be downloaded.", "fileNotDownloadable");
      return;
    }
    if (n->document) {
      fail(c, 403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
           "fileNotDownloadable");
      return;
    }
    if (n->abusive && c.Query("acknowledgeAbuse") != "true") {
      fail(c, 403, "This file has been identified as malware or spam and cannot be downloaded.",
           "cannotDownloadAbusiveFile");
      return;
    }
    c.reply.Blob(n->content, c.Header("Range"));
  });

  s.AddRoute("files.get", "GET", "/api/drive/v3/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, kGetParameters)) return;
    std::lock_guard<std::mutex> l(mu_);
    Node* n = reachLocked(c, c.Var("id"));
    if (n == nullptr) return;
    partial(c, fileJSON(*n), fileSchema(), kFileDefault);
  });

  s.AddRoute("v2.files.get", "GET", "/api/drive/v2/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {"acknowledgeAbuse", "projection", "revisionId", "supportsAllDrives",
                                               "supportsTeamDrives", "updateViewedDate", "includePermissionsForView",
                                               "includeLabels"})) {
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    Node* n = reachLocked(c, c.Var("id"));
    if (n == nullptr) return;
    jsonw::Json full = {{"kind", "drive#file"}, {"id", n->f.Id}, {"title", n->f.Name}, {"mimeType", n->f.MimeType},
                        {"downloadUrl", kit_->URL() + "/download/" + n->f.Id + "?e=download"}};
    if (n->f.MimeType != kFolderMimeType) full["fileSize"] = std::to_string(n->f.Size);
    // Version 2 answers the whole resource unless asked for less.
    if (c.Query("fields").empty()) {
      c.reply.JSON(200, full);
    } else {
      partial(c, full, v2FileSchema(), nullptr);
    }
  });

  s.AddRoute("v2.download", "GET", "/download/{id}").Handle([this](standin::Call& c) {
    // The link handed out by v2.files.get carries e=download, a name knownParameters would refuse,
    // so the query is not checked here.
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = nodes_.find(c.Var("id"));
    if (it == nodes_.end() || !it->second.content) {
      fail(c, 404, "File not found", "notFound");
      return;
    }
    c.reply.Blob(it->second.content, c.Header("Range"));
  });

  static constexpr std::initializer_list<const char*> kCreateParameters = {
      "enforceSingleParent", "ignoreDefaultVisibility", "keepRevisionForever", "ocrLanguage",
      "supportsAllDrives",   "supportsTeamDrives",      "useContentAsIndexableText",
      "includePermissionsForView", "includeLabels"};
  s.AddRoute("files.create", "POST", "/api/drive/v3/files").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, kCreateParameters)) return;
    Meta meta;
    if (!readMeta(c, false, meta)) return;
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& p : meta.parents) {
      if (!reachLocked(c, p)) return;
    }
    // Metadata only, with no bytes and no media type: a body that names no mimeType makes an empty
    // application/octet-stream file.
    File f = createLocked(meta, "", "");
    partial(c, fileJSON(nodes_[f.Id]), fileSchema(), kFileDefault);
  });

  static constexpr std::initializer_list<const char*> kUpdateParameters = {
      "addParents",         "removeParents",      "enforceSingleParent",       "keepRevisionForever",
      "ocrLanguage",        "supportsAllDrives",  "supportsTeamDrives",        "useContentAsIndexableText",
      "includePermissionsForView", "includeLabels"};
  s.AddRoute("files.update", "PATCH", "/api/drive/v3/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, kUpdateParameters)) return;
    Meta meta;
    if (!readMeta(c, true, meta)) return;
    std::lock_guard<std::mutex> l(mu_);
    Node* n = reachLocked(c, c.Var("id"));
    if (n == nullptr) return;
    // The path may hold an alias such as "root", so from here on the item's stored ID is used.
    const std::string id = n->f.Id;
    auto split = [](const std::string& v) {
      std::vector<std::string> out;
      size_t i = 0;
      // "a,b" gives two pieces, while an empty text never enters the loop and gives none, so a
      // missing parameter changes nothing.
      while (!v.empty()) {
        size_t j = v.find(',', i);
        out.push_back(v.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
      }
      return out;
    };
    const std::vector<std::string> add = split(c.Query("addParents")), remove = split(c.Query("removeParents"));
    for (const auto& p : add) {
      if (!reachLocked(c, p)) return;
    }
    std::vector<std::string>& parents = nodes_[id].f.Parents;
    // Removal comes before adding, so a parent named in both lists ends up present. children_
    // keeps the old entry, and adding the same parent again puts the ID there twice; files.list
    // copes with both.
    for (const auto& p : remove) parents.erase(std::remove(parents.begin(), parents.end(), realID(p)), parents.end());
    for (const auto& p : add) {
      if (std::find(parents.begin(), parents.end(), realID(p)) == parents.end()) {
        parents.push_back(realID(p));
        children_[realID(p)].push_back(id);
      }
    }
    // Comes last so that the change record it writes already holds the new parents.
    updateLocked(id, meta, nullptr);
    partial(c, fileJSON(nodes_[id]), fileSchema(), kFileDefault);
  });

  s.AddRoute("files.delete", "DELETE", "/api/drive/v3/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {"enforceSingleParent", "supportsAllDrives", "supportsTeamDrives"})) {
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    Node* n = reachLocked(c, c.Var("id"));
    if (n == nullptr) return;
    const std::string id = n->f.Id;
    // The node goes before changeLocked runs, which is what marks the change as a removal. order_
    // is cleaned too, because Children and AllChildren index nodes_ by it and would bring a blank
    // item back.
    nodes_.erase(id);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    changeLocked(id);
    c.reply.status = 204;
  });

  s.AddRoute("teamdrives.list", "GET", "/api/drive/v3/teamdrives").Handle([this](standin::Call& c) {
    if (!authorized(c) || !knownParameters(c, {"pageSize", "pageToken", "q", "useDomainAdminAccess"})) return;
    std::lock_guard<std::mutex> l(mu_);
    // A missing pageSize reads as 0 and is raised to 1, so such a call gets one drive at a time:
    // with three drives the tokens are "1", then "2", then none.
    int size = std::max(1, std::atoi(c.Query("pageSize").c_str()));
    size_t start = c.Query("pageToken").empty() ? 0 : std::stoul(c.Query("pageToken"));
    jsonw::Json drives = jsonw::Json::array();
    for (size_t i = start; i < team_drives_.size() && drives.size() < static_cast<size_t>(size); i++) {
      drives.push_back({{"kind", "drive#teamDrive"}, {"id", team_drives_[i].id}, {"name", team_drives_[i].name}});
    }
    jsonw::Json out = {{"kind", "drive#teamDriveList"}, {"teamDrives", drives}};
    if (start + drives.size() < team_drives_.size()) out["nextPageToken"] = std::to_string(start + drives.size());
    partial(c, out, teamDriveListSchema(), "kind,nextPageToken,teamDrives(kind,id,name)");
  });

  // Uploads: the upload service also takes setModifiedDate.
  auto media = [this](standin::Call& c, const std::string& id) {
    // An empty id means a new file and any other an update; this picks the parameter list here and
    // the metadata rules further down.
    if (!authorized(c) || !knownParameters(c, id.empty() ? kCreateParameters : kUpdateParameters)) return;
    const std::string ct = c.Header("Content-Type");
    size_t bp = ct.find("boundary=");
    if (!ct.starts_with("multipart/related") || bp == std::string::npos) {
      fail(c, 400, "Bad multipart request", "badContent");
      return;
    }
    auto parts = splitMultipart(ct, c.body);
    // Exactly two parts, in a fixed order: the metadata as JSON, then the content.
    if (parts.size() != 2) {
      fail(c, 400, "Bad multipart request", "badContent");
      return;
    }
    Meta meta;
    if (!readMetaJSON(c, jsonw::Json::parse(parts[0], nullptr, false), !id.empty(), meta)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (!id.empty()) {
      if (!reachLocked(c, id)) return;
      updateLocked(id, meta, &parts[1]);
      partial(c, fileJSON(nodes_[id]), fileSchema(), kFileDefault);
      return;
    }
    for (const auto& p : meta.parents) {
      if (!reachLocked(c, p)) return;
    }
    // The content part's own type is not passed on, so without a mimeType in the metadata the file
    // becomes application/octet-stream.
    File f = createLocked(meta, parts[1], "");
    partial(c, fileJSON(nodes_[f.Id]), fileSchema(), kFileDefault);
  };
  // Opens a resumable upload. The metadata, target and wanted fields are checked and put aside in
  // a Session; no item is created or changed until upload.chunk has all the bytes. The Location
  // header tells the client where to send them.
  auto start = [this](standin::Call& c, const std::string& id) {
    if (!authorized(c)) return;
    std::vector<const char*> known(id.empty() ? kCreateParameters : kUpdateParameters);
    known.push_back("setModifiedDate");
    // Repeats the test of knownParameters, which takes an initializer_list and so can't be given a
    // list extended at run time.
    for (const auto& [k, vs] : c.req->query()) {
      if (!standardParameters().contains(k) &&
          std::none_of(known.begin(), known.end(), [&](const char* o) { return k == o; })) {
        fail(c, 400, "Invalid parameter: " + k, "invalidParameter");
        return;
      }
    }
    Session sess;
    sess.file_id = id;
    if (!readMeta(c, !id.empty(), sess.meta)) return;
    sess.media_type = c.Header("X-Upload-Content-Type");
    sess.fields = c.Query("fields");
    if (!c.Header("X-Upload-Content-Length").empty()) sess.total = std::stoll(c.Header("X-Upload-Content-Length"));
    std::lock_guard<std::mutex> l(mu_);
    if (!id.empty() && !reachLocked(c, id)) return;
    for (const auto& p : sess.meta.parents) {
      if (!reachLocked(c, p)) return;
    }
    std::string sid = "s" + std::to_string(next_++);
    sessions_[sid] = sess;
    c.reply.status = 200;
    c.reply.header.Set("Location", kit_->URL() + "/upload/session/" + sid);
  };
  s.AddRoute("upload.multipart", "POST", "/upload/drive/v3/files")
      .Query("uploadType", "multipart")
      .Handle([media](standin::Call& c) { media(c, ""); });
  s.AddRoute("upload.multipart.update", "PATCH", "/upload/drive/v3/files/{id}")
      .Query("uploadType", "multipart")
      .Handle([media](standin::Call& c) { media(c, c.Var("id")); });
  s.AddRoute("upload.start", "POST", "/upload/drive/v3/files")
      .Query("uploadType", "resumable")
      .Handle([start](standin::Call& c) { start(c, ""); });
  s.AddRoute("upload.start.update", "PATCH", "/upload/drive/v3/files/{id}")
      .Query("uploadType", "resumable")
      .Handle([start](standin::Call& c) { start(c, c.Var("id")); });

  // Collects the bytes of one session and finishes it once the total is reached. There is no call
  // to authorized: the session ID in the URL is what admits the request.
  s.AddRoute("upload.chunk", "*", "/upload/session/{sid}").Handle([this](standin::Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = sessions_.find(c.Var("sid"));
    if (it == sessions_.end()) {
      fail(c, 404, "No such upload session", "notFound");
      return;
    }
    Session& sess = it->second;
    // "bytes A-B/T", "bytes A-B/*" or "bytes */T".
    const std::string cr = c.Header("Content-Range");
    // -1 stands for "not given". A total of "*" leaves it so, which lets a client send chunks
    // before it knows the length.
    int64_t a = -1, b = -1, total = -1;
    std::string content_range = cr.starts_with("bytes ") ? cr.substr(6) : "";
    size_t slash = content_range.find('/');
    if (slash == std::string::npos) {
      fail(c, 400, "Bad Content-Range", "badRequest");
      return;
    }
    std::string range = content_range.substr(0, slash), tot = content_range.substr(slash + 1);
    if (tot != "*") total = std::stoll(tot);
    if (range != "*") {
      size_t dash = range.find('-');
      a = std::stoll(range.substr(0, dash));
      b = std::stoll(range.substr(dash + 1));
      // A chunk must begin where the data so far ends and be as long as it says. "bytes
      // 262144-524287/600000" needs 262,144 bytes already held and a body of 524287 - 262144 + 1 =
      // 262,144. A repeated or skipped chunk is refused without touching the data.
      if (a != static_cast<int64_t>(sess.data.size()) || b - a + 1 != static_cast<int64_t>(c.body.size())) {
        fail(c, 400, "Content-Range does not follow the data received", "badRequest");
        return;
      }
      sess.data += c.body;
    }
    if (total >= 0 && sess.total >= 0 && total != sess.total) {
      fail(c, 400, "Content-Range total differs from the session's length", "badRequest");
      return;
    }
    if (total >= 0 && static_cast<int64_t>(sess.data.size()) == total) {
      File f = sess.file_id.empty() ? createLocked(sess.meta, sess.data, sess.media_type)
                                    : updateLocked(sess.file_id, sess.meta, &sess.data);
      // The session answers with the fields its start asked for.
      const std::string fields = sess.fields;
      sessions_.erase(it);
      partial(c, fileJSON(nodes_[f.Id]), fileSchema(), kFileDefault, &fields);
      return;
    }
    // 308 tells the client to go on sending. Range names the last byte held, so 262,144 bytes give
    // "bytes=0-262143". With nothing received the header is left out, since there is no last byte
    // to name and size() - 1 would wrap around.
    c.reply.status = 308;
    if (!sess.data.empty()) c.reply.header.Set("Range", gofmt::Sprintf("bytes=0-%d", sess.data.size() - 1));
  });
}

}  // namespace zorvex::drivestandin
