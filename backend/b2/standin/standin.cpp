/*
 * Runs an in-memory imitation of the B2 HTTP service, so that a client can be exercised against
 * buckets, file versions and large-file uploads without a network account. Start brings up the
 * HTTP kit and installs the routes; a client authorizes, receives a token and base URLs, and then
 * calls the other routes with them. Handlers check the token, validate the JSON body, then lock
 * mu_ and work on the shared bucket, large-file and token maps. Test code can reach the same state
 * directly through the public methods, which take the same non-recursive lock, so a caller must
 * not already hold it.
 */
#include "backend/b2/standin/standin.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "lib/gofmt/gofmt.h"

namespace zorvex::b2standin {
namespace {

// Each byte gives two lowercase digits, high half first, so 0xAF becomes "af" and the 20-byte
// digest becomes 40 characters. Uploads compare this text exactly, so a client that sends
// uppercase digits is refused.
std::string sha1Hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Invalid input yields an empty string, which the caller cannot tell from a valid empty one; the
// credential check is unaffected because what it expects contains at least a colon.
std::string base64Decode(std::string_view in) {
  std::string out(in.size(), '\0');
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
  // so the output buffer, as long as the input, is big enough.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  // Padding has to be taken off the returned length. For "YTpi" nothing is removed and 3 bytes
  // remain; for "YTo=" the call reports 3 and one is dropped, leaving "a:".
  size_t pad = 0;
  if (in.ends_with("==")) pad = 2;
  else if (in.ends_with("=")) pad = 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Percent-decoding of the name header; nothing for a bad escape.
std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie inside the string. In "a%4" the escape starts at index 1 and 1 + 2
    // equals the size 3, so it is refused; in "%41" 0 + 2 is below 3 and it decodes to "A".
    if (i + 2 >= in.size()) return std::nullopt;
    int a = hex(in[i + 1]), b = hex(in[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
    // Skips the two digits; the loop's own increment then steps past the percent sign's position.
    i += 2;
  }
  return out;
}

// ---- the service's records, as the stand-in writes and reads them ----

constexpr std::string_view kInfoHeaderPrefix = "x-bz-info-";

// Starting from an explicit object makes an empty map come out as {} and not as null.
jsonw::Json infoJSON(const Info& info) {
  jsonw::Json j = jsonw::Json::object();
  for (const auto& [k, v] : info) j[k] = v;
  return j;
}

// A listing entry (list file names and versions, hide, delete): the "File" record.
jsonw::Json fileJSON(const FileVersion& f) {
  // A folder entry is made up by the listing and stands for no stored version, so it has no ID,
  // checksum or content type; those three go out as null.
  const bool folder = f.Action == "folder";
  return {{"fileId", folder ? jsonw::Json(nullptr) : jsonw::Json(f.ID)},
          {"fileName", f.Name},
          {"action", f.Action},
          {"size", f.Size},
          {"uploadTimestamp", f.UploadMillis},
          {"contentSha1", folder ? jsonw::Json(nullptr) : jsonw::Json(f.SHA1)},
          {"contentType", folder ? jsonw::Json(nullptr) : jsonw::Json(f.ContentType)},
          {"fileInfo", infoJSON(f.FileInfo)}};
}

// The full description of a version (upload, copy): the "FileInfo" record; its length is
// "contentLength".
jsonw::Json fileInfoJSON(const FileVersion& f, const std::string& action, const std::string& account,
                         const std::string& bucket_id) {
  // The action comes from the caller and not from the stored version, because the two can differ:
  // a copied file is stored as "upload" but its reply says "copy".
  return {{"accountId", account},
          {"action", action},
          {"bucketId", bucket_id},
          {"contentLength", f.Size},
          {"contentSha1", f.SHA1},
          {"contentType", f.ContentType},
          {"fileId", f.ID},
          {"fileInfo", infoJSON(f.FileInfo)},
          {"fileName", f.Name},
          {"uploadTimestamp", f.UploadMillis}};
}

// What a request body may hold: each key the call takes, its kind and whether it must be there.
enum class Kind { kText, kNumber, kTextMap, kTextList };
struct Key {
  const char* name;
  Kind kind;
  bool required;
};

bool fits(const jsonw::Json& v, Kind kind) {
  switch (kind) {
    case Kind::kText: return v.is_string();
    case Kind::kNumber: return v.is_number_integer();
    case Kind::kTextMap:
      if (v.is_null()) return true;  // an absent map is written as null
      if (!v.is_object()) return false;
      return std::all_of(v.begin(), v.end(), [](const jsonw::Json& x) { return x.is_string(); });
    case Kind::kTextList:
      if (v.is_null()) return true;
      if (!v.is_array()) return false;
      return std::all_of(v.begin(), v.end(), [](const jsonw::Json& x) { return x.is_string(); });
  }
  return false;
}

// The request's JSON object, checked against the call's keys; otherwise the answer is 400
// bad_request naming what is wrong, and nothing is returned.
std::optional<jsonw::Json> requestBody(standin::Call& c, std::initializer_list<Key> keys) {
  // Writes the 400 reply and gives back the empty result, so a handler that sees no body must
  // return at once without replying again.
  auto bad = [&](const std::string& message) {
    c.reply.JSON(400, {{"status", 400}, {"code", "bad_request"}, {"message", message}});
    return std::nullopt;
  };
  jsonw::Json body = c.BodyJSON();
  if (!body.is_object()) return bad("request body is not a JSON object");
  // Unknown keys are errors here, so a misspelt or extra field in a client's request shows up at
  // once. A handler that starts to use a new field must add it to its key list first.
  for (const auto& [k, v] : body.items()) {
    const Key* key = nullptr;
    for (const Key& want : keys) {
      if (k == want.name) key = &want;
    }
    if (key == nullptr) return bad("unknown field in request: " + k);
    if (!fits(v, key->kind)) return bad("wrong type for field: " + k);
  }
  // Only presence is tested in this pass, since the types were checked above. An empty string
  // counts as present, so a handler that needs a non-empty value has to test for that itself.
  for (const Key& want : keys) {
    if (want.required && !body.contains(want.name)) return bad("required field " + std::string(want.name) + " is missing");
  }
  return body;
}

// An absent key and an empty string give the same result, so callers treat both as not given.
// Where the difference matters, as with the copy call's metadata fields, the handler asks the body
// with contains.
std::string text(const jsonw::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero stands for an absent key, and the paging calls read it as a request for their default page
// size.
int64_t number(const jsonw::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Takes each value as a string without testing it, relying on requestBody having checked the field
// as a text map. A null or absent map gives an empty one.
Info textMap(const jsonw::Json& body, const char* key) {
  Info out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) out[k] = v.get<std::string>();
  return out;
}

}  // namespace

// The order matters: addRoutes uses the kit, so the kit must exist first. The restricted bucket is
// created here so that the authorize call can look up its ID by name.
Result<std::unique_ptr<FakeB2>> FakeB2::Start(Options opt) {
  std::unique_ptr<FakeB2> f(new FakeB2(std::move(opt)));
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = f->opt_.max_body_bytes}));
  f->addRoutes();
  if (!f->opt_.restrict_bucket.empty()) f->MakeBucket(f->opt_.restrict_bucket);
  return f;
}

// The kit goes first, while the mutex and maps are still alive, because the route handlers it
// holds capture this object.
FakeB2::~FakeB2() { kit_.reset(); }

// Fixes the clock at the given time in milliseconds; zero hands it back to the system clock.
void FakeB2::SetNow(int64_t ms) {
  std::lock_guard<std::mutex> l(mu_);
  now_ms_ = ms;
}

// Drops the account tokens only; upload, part and download tokens keep working. A dropped token
// still begins with "tok", so authorized reports it as expired and not as invalid, which tells a
// client to authorize again.
void FakeB2::ExpireTokens() {
  std::lock_guard<std::mutex> l(mu_);
  tokens_.clear();
}

// The caller must hold mu_, since the fixed time is read without locking here.
int64_t FakeB2::nowMs() {
  if (now_ms_ != 0) return now_ms_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives a new version a time later than every existing version of the same name, so it sorts as
// the newest even when the clock stands still. With the clock fixed at 1000 and versions at 1000
// and 1001, the result is 1002. The caller must hold mu_.
int64_t FakeB2::uploadTime(Bucket& b, const std::string& name) {
  int64_t t = nowMs();
  for (const auto& v : b.versions) {
    if (v.f.Name == name) t = std::max(t, v.f.UploadMillis + 1);
  }
  return t;
}

// A name that already exists returns its present ID and keeps its present type, so the type
// argument matters only for a new bucket. IDs come from next_id_, which buckets, files, account
// tokens and download tokens share, so numbers of one sort need not be consecutive.
std::string FakeB2::MakeBucket(const std::string& name, const std::string& type) {
  std::lock_guard<std::mutex> l(mu_);
  if (Bucket* b = bucketByName(name)) return b->b.ID;
  std::string id = "bucket" + std::to_string(next_id_++);
  buckets_[id] = Bucket{.b = {.ID = id, .AccountID = opt_.account, .Name = name, .Type = type}};
  return id;
}

// Puts a version straight into a bucket, creating the bucket if needed. The hide and
// start-large-file handlers use it too. It locks mu_ twice, once inside MakeBucket and once
// itself, so a handler must release its lock before calling.
FileVersion FakeB2::AddVersion(const std::string& bucket, const std::string& name, const std::string& content,
                               const std::string& action, int64_t upload_ms, Info info) {
  std::string bid = MakeBucket(bucket);
  std::lock_guard<std::mutex> l(mu_);
  Bucket& b = buckets_[bid];
  Version v;
  v.bucket_id = bid;
  // Only an "upload" keeps content; for other actions the argument is dropped, the size is 0 and
  // the checksum is "none".
  v.content = std::make_shared<const std::string>(action == "upload" ? content : std::string());
  v.f.ID = "file" + std::to_string(next_id_++);
  v.f.Name = name;
  v.f.Action = action;
  v.f.Size = static_cast<int64_t>(v.content->size());
  // A time given by the caller is stored as it is, even when older than existing versions, which
  // allows a history to be built in any order. Only zero asks for a time after the newest.
  v.f.UploadMillis = upload_ms != 0 ? upload_ms : uploadTime(b, name);
  v.f.SHA1 = action == "upload" ? sha1Hex(*v.content) : "none";
  v.f.ContentType = action == "hide" ? "" : "application/octet-stream";
  v.f.FileInfo = std::move(info);
  b.versions.push_back(v);
  // A "start" version needs its entry in large_, because the part, finish and cancel calls
  // recognise an open upload by that entry and not by the action alone.
  if (action == "start") large_[v.f.ID] = {};
  return v.f;
}

// Returns copies in listing order, by name and then newest first, including hide markers and
// unfinished uploads. An unknown bucket gives an empty list.
std::vector<FileVersion> FakeB2::Versions(const std::string& bucket) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<FileVersion> out;
  if (Bucket* b = bucketByName(bucket)) {
    for (const Version* v : sorted(*b)) out.push_back(v->f);
  }
  return out;
}

std::string FakeB2::Content(const std::string& file_id) {
  std::lock_guard<std::mutex> l(mu_);
  Version* v = versionByID(file_id);
  return v ? *v->content : std::string();
}

// Replaces the bytes but leaves the recorded size and SHA1 alone, so a client that verifies its
// download sees a mismatch. A new string is made instead of changing the old one, so copies of the
// version that share the old content keep it.
void FakeB2::Corrupt(const std::string& file_id, std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  if (Version* v = versionByID(file_id)) v->content = std::make_shared<const std::string>(std::move(content));
}

int FakeB2::UploadURLsIssued() {
  std::lock_guard<std::mutex> l(mu_);
  return upload_urls_;
}

// Reports the open uploads of all buckets together, by file ID.
std::vector<std::string> FakeB2::UnfinishedLargeFiles() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [id, lf] : large_) out.push_back(id);
  return out;
}

int FakeB2::PartURLsIssued() {
  std::lock_guard<std::mutex> l(mu_);
  return part_urls_;
}

FakeB2::Bucket* FakeB2::bucketByID(const std::string& id) {
  auto it = buckets_.find(id);
  return it == buckets_.end() ? nullptr : &it->second;
}

FakeB2::Bucket* FakeB2::bucketByName(const std::string& name) {
  for (auto& [id, b] : buckets_) {
    if (b.b.Name == name) return &b;
  }
  return nullptr;
}

// Searches every bucket, as file IDs are unique across them. The bucket pointer is written only
// when the version is found. The result points into the bucket's vector, so adding or erasing
// versions there can leave it dangling; copy what is needed first. The caller must hold mu_.
FakeB2::Version* FakeB2::versionByID(const std::string& id, Bucket** in) {
  for (auto& [bid, b] : buckets_) {
    for (auto& v : b.versions) {
      if (v.f.ID == id) {
        if (in) *in = &b;
        return &v;
      }
    }
  }
  return nullptr;
}

// Orders by name and, within a name, newest first, so the first entry met for a name is its
// current state. Versions with equal times keep the order they were added in. The pointers refer
// to the bucket's own vector and last only until it changes.
std::vector<const FakeB2::Version*> FakeB2::sorted(const Bucket& b) const {
  std::vector<const Version*> vs;
  vs.reserve(b.versions.size());
  for (const auto& v : b.versions) vs.push_back(&v);
  std::stable_sort(vs.begin(), vs.end(), [](const Version* x, const Version* y) {
    if (x->f.Name != y->f.Name) return x->f.Name < y->f.Name;
    return x->f.UploadMillis > y->f.UploadMillis;
  });
  return vs;
}

void FakeB2::fail(standin::Call& c, int status, const std::string& code, const std::string& message) {
  c.reply.JSON(status, {{"status", status}, {"code", code}, {"message", message}});
}

// Checks the account token and, on failure, has already written the 401 reply, so the handler just
// returns. It takes mu_ for its own duration, which is why handlers call it before locking.
bool FakeB2::authorized(standin::Call& c) {
  std::string tok = c.Header("Authorization");
  std::lock_guard<std::mutex> l(mu_);
  // Counts uses only when a limit is set and only while the token is alive. With token_uses at 2,
  // the first two calls pass; the third raises the count to 3, which removes the token and gets
  // the expired answer.
  if (tokens_.contains(tok) && opt_.token_uses > 0 && ++token_calls_[tok] > opt_.token_uses) tokens_.erase(tok);
  if (tokens_.contains(tok)) return true;
  if (tok.starts_with("tok")) {
    fail(c, 401, "expired_auth_token", "Authorization token has expired");
  } else {
    fail(c, 401, "bad_auth_token", "Invalid authorization token");
  }
  return false;
}

void FakeB2::addRoutes() {
  standin::Standin& s = *kit_;
  // The authorize reply hands out the server URL plus "/api" as apiUrl, so the later calls live
  // under this prefix while authorize itself does not. A client that ignores the returned apiUrl
  // finds no route.
  const std::string api_root = "/api/b2api/v1/";
  auto bucketJSON = [](const BucketRecord& b) {
    return jsonw::Json{{"accountId", b.AccountID}, {"bucketId", b.ID}, {"bucketName", b.Name}, {"bucketType", b.Type}};
  };

  s.AddRoute("b2_authorize_account", "GET", "/b2api/v1/b2_authorize_account").Handle([this](standin::Call& c) {
    std::string auth = c.Header("Authorization");
    // The 6 skips "Basic ". A missing or differently spelt scheme gives empty credentials, which
    // cannot equal the expected text with its colon.
    std::string creds = auth.starts_with("Basic ") ? base64Decode(auth.substr(6)) : std::string();
    if (creds != opt_.account + ":" + opt_.key) return fail(c, 401, "unauthorized", "invalid authorization");
    std::lock_guard<std::mutex> l(mu_);
    std::string tok = "tok" + std::to_string(next_id_++);
    tokens_.insert(tok);
    // Null bucket fields mean a key that is not tied to one bucket; they are filled in below when
    // a restriction is configured.
    jsonw::Json allowed = {{"bucketId", nullptr}, {"bucketName", nullptr}, {"capabilities", opt_.capabilities},
                           {"namePrefix", nullptr}};
    if (!opt_.restrict_bucket.empty()) {
      if (Bucket* b = bucketByName(opt_.restrict_bucket)) {
        allowed["bucketId"] = b->b.ID;
        allowed["bucketName"] = b->b.Name;
      } else {
        // The restricted bucket can have been deleted since start. The reply then carries an ID
        // that matches no bucket and leaves the name null, so a client can meet a key whose bucket
        // no longer exists.
        allowed["bucketId"] = "gone";
      }
    }
    c.reply.JSON(200, {{"absoluteMinimumPartSize", 5000000},
                       {"accountId", opt_.account},
                       {"allowed", allowed},
                       {"apiUrl", kit_->URL() + "/api"},
                       {"authorizationToken", tok},
                       {"downloadUrl", kit_->URL() + "/download"},
                       {"minimumPartSize", 5000000},
                       {"recommendedPartSize", 100000000}});
  });

  s.AddRoute("b2_list_buckets", "POST", api_root + "b2_list_buckets").Handle([this, bucketJSON](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"accountId", Kind::kText, true},
                               {"bucketId", Kind::kText, false},
                               {"bucketName", Kind::kText, false},
                               {"bucketTypes", Kind::kTextList, false}});
    if (!req) return;
    if (text(*req, "accountId") != opt_.account) return fail(c, 401, "unauthorized", "accountId does not match the token");
    const std::string want = text(*req, "bucketId");
    std::lock_guard<std::mutex> l(mu_);
    jsonw::Json buckets = jsonw::Json::array();
    for (const auto& [id, b] : buckets_) {
      // An empty ID means no filter. An ID that matches nothing gives an empty list with status
      // 200, not an error.
      if (!want.empty() && want != id) continue;
      buckets.push_back(bucketJSON(b.b));
    }
    c.reply.JSON(200, {{"buckets", buckets}});
  });

  s.AddRoute("b2_create_bucket", "POST", api_root + "b2_create_bucket").Handle([this, bucketJSON](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"accountId", Kind::kText, true},
                               {"bucketName", Kind::kText, true},
                               {"bucketType", Kind::kText, true}});
    if (!req) return;
    const std::string name = text(*req, "bucketName"), type = text(*req, "bucketType");
    if (type != "allPrivate" && type != "allPublic") return fail(c, 400, "bad_request", "bad bucketType: " + type);
    {
      // The lock lives only in this block, because MakeBucket takes it again. A name already in
      // use must be refused here: MakeBucket would quietly return the existing bucket. Names in
      // foreign_buckets are refused as well, although no such bucket is stored.
      std::lock_guard<std::mutex> l(mu_);
      if (opt_.foreign_buckets.contains(name) || bucketByName(name)) {
        return fail(c, 400, "duplicate_bucket_name", "Bucket name is already in use.");
      }
    }
    std::string id = MakeBucket(name, type);
    std::lock_guard<std::mutex> l(mu_);
    c.reply.JSON(200, bucketJSON(buckets_[id].b));
  });

  s.AddRoute("b2_delete_bucket", "POST", api_root + "b2_delete_bucket").Handle([this, bucketJSON](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"accountId", Kind::kText, true}, {"bucketId", Kind::kText, true}});
    if (!req) return;
    const std::string id = text(*req, "bucketId");
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketByID(id);
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + id);
    // Hide markers and unfinished large files are versions too, so a bucket whose name listing is
    // empty can still be refused.
    if (!b->versions.empty()) return fail(c, 400, "cannot_delete_non_empty_bucket", "Cannot delete non-empty bucket");
    // The reply is built before the erase, since b points into the map entry that goes away.
    jsonw::Json out = bucketJSON(b->b);
    buckets_.erase(id);
    c.reply.JSON(200, out);
  });

  // Serves both list calls; the flag chooses between the current files and every version. Each
  // request rebuilds the full folded list and then cuts out a page, so no paging state is kept
  // between calls and changes made between pages show up in the next one.
  auto listing = [this](standin::Call& c, bool versions) {
    if (!authorized(c)) return;
    auto body = requestBody(c, {{"bucketId", Kind::kText, true},
                                {"startFileName", Kind::kText, false},
                                {"maxFileCount", Kind::kNumber, false},
                                {"startFileId", Kind::kText, false},
                                {"prefix", Kind::kText, false},
                                {"delimiter", Kind::kText, false}});
    if (!body) return;
    const std::string bucket_id = text(*body, "bucketId"), start_name = text(*body, "startFileName");
    const std::string start_id = text(*body, "startFileId"), prefix = text(*body, "prefix");
    const std::string delimiter = text(*body, "delimiter");
    const int64_t max_count = number(*body, "maxFileCount");
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketByID(bucket_id);
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + bucket_id);
    if (max_count < 0 || max_count > 10000) {
      return fail(c, 400, "bad_request", "maxFileCount out of range: " + std::to_string(max_count));
    }
    // The whole listing, folded at the delimiter, then paged.
    std::vector<FileVersion> all;
    std::string last_name;
    std::string last_folder;
    // The sorted order is what the skipping and folding below depend on: versions of one name are
    // adjacent with the newest first, and names sharing a folder are adjacent too, so remembering
    // just the last name and last folder is enough to avoid duplicates.
    for (const Version* vp : sorted(*b)) {
      const Version& v = *vp;
      if (!v.f.Name.starts_with(prefix)) continue;
      if (!versions) {
        if (v.f.Action == "start") continue;  // an unfinished large file is no version yet
        if (v.f.Name == last_name) continue;  // only the newest of each name
        // The name is remembered before the action is looked at, so a hide marker also suppresses
        // the older uploads behind it. With an upload at time 10 and a hide at 20, the file is
        // left out. An unfinished upload was skipped earlier and so does not mask an older
        // finished version.
        last_name = v.f.Name;
        if (v.f.Action != "upload") continue;
      }
      std::string rest = v.f.Name.substr(prefix.size());
      if (!delimiter.empty()) {
        size_t d = rest.find(delimiter);
        if (d != std::string::npos) {
          // The folder name keeps the prefix and the delimiter. For prefix "p/", delimiter "/" and
          // file "p/x/y", the rest is "x/y" and the entry is "p/x/". Further names under it add
          // nothing.
          std::string folder = prefix + rest.substr(0, d + delimiter.size());
          if (folder != last_folder) {
            last_folder = folder;
            all.push_back(FileVersion{.Name = folder, .Action = "folder"});
          }
          continue;
        }
      }
      all.push_back(v.f);
    }
    // The start name is inclusive: the page begins at the first entry not less than it, which need
    // not be an exact match. An empty start name begins at the top.
    size_t pos = 0;
    while (pos < all.size() && all[pos].Name < start_name) pos++;
    if (versions && !start_id.empty()) {
      // One name can have many versions, so the ID picks the place inside that name's run. If the
      // ID is not found there, the page starts at the first entry of the name.
      size_t p = pos;
      while (p < all.size() && all[p].Name == start_name && all[p].ID != start_id) p++;
      if (p < all.size() && all[p].ID == start_id) pos = p;
    }
    const size_t limit = max_count > 0 ? static_cast<size_t>(max_count) : 100;
    jsonw::Json files = jsonw::Json::array();
    // With 5 entries, a start at 0 and a limit of 2, entries 0 and 1 are sent and entry 2 becomes
    // the next start. When the end is reached the next fields stay null, which ends a client's
    // loop.
    size_t end = std::min(all.size(), pos + limit);
    for (size_t i = pos; i < end; i++) files.push_back(fileJSON(all[i]));
    jsonw::Json out = {{"files", files}, {"nextFileName", nullptr}};
    if (versions) out["nextFileId"] = nullptr;
    if (end < all.size()) {
      out["nextFileName"] = all[end].Name;
      if (versions) out["nextFileId"] = all[end].ID;
    }
    c.reply.JSON(200, out);
  };
  s.AddRoute("b2_list_file_names", "POST", api_root + "b2_list_file_names").Handle([listing](standin::Call& c) {
    listing(c, false);
  });
  s.AddRoute("b2_list_file_versions", "POST", api_root + "b2_list_file_versions").Handle([listing](standin::Call& c) {
    listing(c, true);
  });

  s.AddRoute("b2_get_upload_url", "POST", api_root + "b2_get_upload_url").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"bucketId", Kind::kText, true}});
    if (!req) return;
    const std::string bucket_id = text(*req, "bucketId");
    std::lock_guard<std::mutex> l(mu_);
    if (!bucketByID(bucket_id)) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + bucket_id);
    // Every call issues a fresh URL and token pair, stored under the full URL. Uploading does not
    // remove the pair, so a client may reuse it for several files.
    int n = ++upload_urls_;
    std::string url = kit_->URL() + "/upload/" + bucket_id + "/" + std::to_string(n);
    std::string tok = "up" + std::to_string(n);
    upload_tokens_[url] = tok;
    c.reply.JSON(200, {{"authorizationToken", tok}, {"bucketId", bucket_id}, {"uploadUrl", url}});
  });

  s.AddRoute("b2_upload_file", "POST", "/upload/{bucket}/{n}").Handle([this](standin::Call& c) {
    // Rebuilds the URL exactly as it was issued, because that text is the key in upload_tokens_.
    // The two places must change together. This route takes the upload token, not the account
    // token, so authorized is not called.
    std::string url = kit_->URL() + "/upload/" + c.Var("bucket") + "/" + c.Var("n");
    std::lock_guard<std::mutex> l(mu_);
    auto tok = upload_tokens_.find(url);
    if (tok == upload_tokens_.end() || tok->second != c.Header("Authorization")) {
      return fail(c, 401, "bad_auth_token", "Invalid upload authorization token");
    }
    Bucket* b = bucketByID(c.Var("bucket"));
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
    std::optional<std::string> name = percentDecode(c.Header("X-Bz-File-Name"));
    if (!name || name->empty()) return fail(c, 400, "bad_request", "Bad file name");
    std::string body = c.body;
    std::string cl = c.Header("Content-Length");
    // The length is compared while the body is still whole, so a trailing checksum counts: a
    // 100-byte file with its 40 digits at the end must declare 140.
    if (cl.empty() || cl != std::to_string(body.size())) {
      return fail(c, 400, "bad_request", "Content-Length does not match the body");
    }
    if (c.Header("Content-Type").empty()) return fail(c, 400, "bad_request", "Content-Type is missing");
    std::string sha = c.Header("X-Bz-Content-Sha1");
    if (sha == "hex_digits_at_end") {
      if (body.size() < 40) return fail(c, 400, "bad_request", "Body too short for the trailing SHA1");
      // The last 40 bytes are the checksum and not file data. They are cut off before hashing and
      // storing, and are then checked just like a checksum sent in the header.
      std::string tail = body.substr(body.size() - 40);
      body.resize(body.size() - 40);
      sha = tail;
    }
    if (sha != sha1Hex(body)) return fail(c, 400, "bad_request", "Sha1 did not match data received");
    Version v;
    v.bucket_id = b->b.ID;
    v.content = std::make_shared<const std::string>(std::move(body));
    v.f.ID = "file" + std::to_string(next_id_++);
    v.f.Name = *name;
    v.f.Action = "upload";
    v.f.Size = static_cast<int64_t>(v.content->size());
    // Taken before the version is added and under the same lock, so the new upload becomes the
    // newest of its name, even over a hide marker.
    v.f.UploadMillis = uploadTime(*b, *name);
    v.f.SHA1 = sha;
    v.f.ContentType = c.Header("Content-Type");
    for (const auto& [k, val] : c.req->header()) {
      std::string lk = k;
      // Header names are matched without regard to case, so the metadata keys are stored in
      // lowercase. Of a repeated header only the first value is kept.
      std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (lk.starts_with(kInfoHeaderPrefix) && !val.empty()) v.f.FileInfo[lk.substr(kInfoHeaderPrefix.size())] = val.front();
    }
    b->versions.push_back(v);
    c.reply.JSON(200, fileInfoJSON(v.f, "upload", opt_.account, b->b.ID));
  });

  // ---- large files ----

  auto partJSON = [](const std::string& file_id, const PartRecord& p) {
    return jsonw::Json{{"fileId", file_id},
                       {"partNumber", p.PartNumber},
                       {"contentLength", p.Size},
                       {"contentSha1", p.SHA1},
                       {"uploadTimestamp", p.UploadMillis}};
  };

  s.AddRoute("b2_start_large_file", "POST", api_root + "b2_start_large_file").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"bucketId", Kind::kText, true},
                               {"fileName", Kind::kText, true},
                               {"contentType", Kind::kText, true},
                               {"fileInfo", Kind::kTextMap, false}});
    if (!req) return;
    const std::string bucket_id = text(*req, "bucketId"), name = text(*req, "fileName");
    const std::string type = text(*req, "contentType");
    if (name.empty()) return fail(c, 400, "bad_request", "fileName is empty");
    if (type.empty()) return fail(c, 400, "bad_request", "contentType is empty");
    std::unique_lock<std::mutex> l(mu_);
    Bucket* b = bucketByID(bucket_id);
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + bucket_id);
    std::string bucket_name = b->b.Name;
    // AddVersion locks mu_ itself and would deadlock if the lock were still held. The bucket name
    // is copied out beforehand because b must not be used once the lock is released.
    l.unlock();
    FileVersion v = AddVersion(bucket_name, name, "", "start", 0, textMap(*req, "fileInfo"));
    l.lock();
    // AddVersion gives every such version a generic content type, so the requested one is set
    // afterwards, both in the stored version and in the copy used for the reply. The version is
    // looked up again by ID since it may have moved or gone while the lock was open.
    if (Version* sv = versionByID(v.ID)) sv->f.ContentType = v.ContentType = type;
    large_[v.ID] = {};
    c.reply.JSON(200, {{"fileId", v.ID},
                       {"fileName", v.Name},
                       {"accountId", opt_.account},
                       {"bucketId", bucket_id},
                       {"contentType", v.ContentType},
                       {"fileInfo", infoJSON(v.FileInfo)},
                       {"uploadTimestamp", v.UploadMillis}});
  });

  s.AddRoute("b2_get_upload_part_url", "POST", api_root + "b2_get_upload_part_url").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"fileId", Kind::kText, true}});
    if (!req) return;
    const std::string id = text(*req, "fileId");
    std::lock_guard<std::mutex> l(mu_);
    if (!large_.contains(id)) return fail(c, 400, "bad_request", "No active upload for: " + id);
    int n = ++part_urls_;
    std::string url = kit_->URL() + "/upload_part/" + id + "/" + std::to_string(n);
    std::string tok = "part" + std::to_string(n);
    // The file ID is kept beside the token so that finishing, cancelling or deleting a file can
    // remove all of its part URLs.
    part_tokens_[url] = {id, tok};
    c.reply.JSON(200, {{"authorizationToken", tok}, {"fileId", id}, {"uploadUrl", url}});
  });

  s.AddRoute("b2_upload_part", "POST", "/upload_part/{file}/{n}").Handle([this](standin::Call& c) {
    std::string url = kit_->URL() + "/upload_part/" + c.Var("file") + "/" + c.Var("n");
    std::lock_guard<std::mutex> l(mu_);
    auto tok = part_tokens_.find(url);
    if (tok == part_tokens_.end() || tok->second.second != c.Header("Authorization")) {
      return fail(c, 401, "bad_auth_token", "Invalid upload authorization token");
    }
    auto lf = large_.find(tok->second.first);
    if (lf == large_.end()) return fail(c, 400, "bad_request", "No active upload for: " + tok->second.first);
    const std::string pn = c.Header("X-Bz-Part-Number");
    int64_t part = 0;
    // The checks run from left to right: at most five characters, all digits, so the conversion
    // cannot throw or overflow; only then is the range 1 to 10000 tested. "10001" passes the first
    // tests and fails the last.
    if (pn.empty() || pn.size() > 5 || !std::all_of(pn.begin(), pn.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        (part = std::stoll(pn)) < 1 || part > 10000) {
      return fail(c, 400, "bad_request", "Bad part number: " + pn);
    }
    // Simulates a busy server once per file and part. With part_busy_every at 3, parts 3 and 6 get
    // a 503 on their first try; the insert then reports the key as already there and the retry
    // goes through. This happens before the body is examined, so nothing is stored on the failed
    // try.
    if (opt_.part_busy_every > 0 && part % opt_.part_busy_every == 0 &&
        busy_parts_.insert(lf->first + "/" + std::to_string(part)).second) {
      c.reply.header.Set("Retry-After", "0");
      return fail(c, 503, "service_unavailable", "c001_v0001000_t0000 is too busy");
    }
    std::string body = c.body;
    std::string cl = c.Header("Content-Length");
    if (cl.empty() || cl != std::to_string(body.size())) {
      return fail(c, 400, "bad_request", "Content-Length does not match the body");
    }
    std::string sha = c.Header("X-Bz-Content-Sha1");
    if (sha == "hex_digits_at_end") {
      if (body.size() < 40) return fail(c, 400, "bad_request", "Body too short for the trailing SHA1");
      sha = body.substr(body.size() - 40);
      body.resize(body.size() - 40);
    }
    if (sha != sha1Hex(body)) return fail(c, 400, "bad_request", "Sha1 did not match data received");
    PartRecord p{.PartNumber = part, .Size = static_cast<int64_t>(body.size()), .SHA1 = sha, .UploadMillis = nowMs()};
    // Sending a part number again replaces the earlier part, so the last one wins. The record and
    // the data are always written together, and finishing relies on both having the same keys.
    lf->second.parts[part] = p;
    lf->second.data[part] = std::make_shared<const std::string>(std::move(body));
    c.reply.JSON(200, {{"fileId", lf->first},
                       {"partNumber", p.PartNumber},
                       {"contentLength", p.Size},
                       {"contentSha1", p.SHA1},
                       {"contentMd5", nullptr},
                       {"uploadTimestamp", p.UploadMillis}});
  });

  s.AddRoute("b2_finish_large_file", "POST", api_root + "b2_finish_large_file").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"fileId", Kind::kText, true}, {"partSha1Array", Kind::kTextList, true}});
    if (!req) return;
    const std::string id = text(*req, "fileId");
    std::vector<std::string> sums;
    // A null list passes the body check even though the field is required. It leaves sums empty
    // and is answered below as having no parts.
    if (req->at("partSha1Array").is_array()) sums = req->at("partSha1Array").get<std::vector<std::string>>();
    std::lock_guard<std::mutex> l(mu_);
    auto lf = large_.find(id);
    Bucket* b = nullptr;
    Version* v = versionByID(id, &b);
    if (lf == large_.end() || !v) return fail(c, 400, "bad_request", "No active upload for: " + id);
    const auto& parts = lf->second.parts;
    if (sums.empty()) return fail(c, 400, "bad_request", "No parts to finish");
    // Equal counts, together with the lookup of each number from 1 up, prove that the parts are
    // exactly 1 to n with no gap or extra. Parts 1 and 3 with two checksums pass here but fail on
    // the missing part 2.
    if (sums.size() != parts.size()) return fail(c, 400, "bad_request", "Part counts do not match");
    std::string content;
    for (size_t i = 0; i < sums.size(); i++) {
      auto p = parts.find(static_cast<int64_t>(i + 1));
      if (p == parts.end()) return fail(c, 400, "bad_request", "Part number " + std::to_string(i + 1) + " is missing");
      if (p->second.SHA1 != sums[i]) {
        return fail(c, 400, "bad_request", "Sha1 of part " + std::to_string(i + 1) + " does not match");
      }
      // The last part may be of any size; every earlier one must reach min_part_bytes. A file of a
      // single part is therefore never refused for its size.
      if (i + 1 < sums.size() && p->second.Size < opt_.min_part_bytes) {
        return fail(c, 400, "bad_request", "Part number " + std::to_string(i + 1) + " is smaller than the minimum part size");
      }
      content += *lf->second.data.at(p->first);
    }
    // The version created at the start is turned into a finished upload in place, so it keeps its
    // ID and its original upload time. No checksum of the whole is recorded, only "none". All
    // checks come before this point, so a refused finish leaves the upload open and can be
    // retried.
    v->content = std::make_shared<const std::string>(std::move(content));
    v->f.Action = "upload";
    v->f.Size = static_cast<int64_t>(v->content->size());
    v->f.SHA1 = "none";
    large_.erase(lf);
    // Removing the part URLs makes a late part upload fail with a 401, the same as for a URL that
    // was never issued.
    std::erase_if(part_tokens_, [&](const auto& kv) { return kv.second.first == id; });
    c.reply.JSON(200, fileInfoJSON(v->f, "upload", opt_.account, b->b.ID));
  });

  s.AddRoute("b2_cancel_large_file", "POST", api_root + "b2_cancel_large_file").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"fileId", Kind::kText, true}});
    if (!req) return;
    const std::string id = text(*req, "fileId");
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = nullptr;
    Version* v = versionByID(id, &b);
    if (!large_.contains(id) || !v) return fail(c, 400, "bad_request", "No active upload for: " + id);
    // Built before the erase, because it reads the name through v, which points into the vector
    // about to change.
    jsonw::Json out = {{"fileId", id}, {"fileName", v->f.Name}, {"accountId", opt_.account}, {"bucketId", b->b.ID}};
    std::erase_if(b->versions, [&](const Version& x) { return x.f.ID == id; });
    large_.erase(id);
    std::erase_if(part_tokens_, [&](const auto& kv) { return kv.second.first == id; });
    c.reply.JSON(200, out);
  });

  s.AddRoute("b2_list_parts", "POST", api_root + "b2_list_parts").Handle([this, partJSON](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"fileId", Kind::kText, true},
                               {"startPartNumber", Kind::kNumber, false},
                               {"maxPartCount", Kind::kNumber, false}});
    if (!req) return;
    const std::string id = text(*req, "fileId");
    const int64_t start = number(*req, "startPartNumber"), max = number(*req, "maxPartCount");
    if (max < 0 || max > 1000) return fail(c, 400, "bad_request", "maxPartCount out of range");
    std::lock_guard<std::mutex> l(mu_);
    auto lf = large_.find(id);
    if (lf == large_.end()) return fail(c, 400, "bad_request", "No active upload for: " + id);
    const size_t limit = max > 0 ? static_cast<size_t>(max) : 100;
    jsonw::Json parts = jsonw::Json::array();
    jsonw::Json next = nullptr;
    // Part numbers start at 1, so a missing start of 0 is raised to 1. The start need not exist:
    // with parts 1, 2 and 5, a start of 3 begins at 5.
    for (auto it = lf->second.parts.lower_bound(std::max<int64_t>(start, 1)); it != lf->second.parts.end(); ++it) {
      // A further part beyond a full page becomes the next start. With parts 1 to 5 and a limit of
      // 2, the reply holds 1 and 2 and names 3; if the parts end exactly with the page, next stays
      // null.
      if (parts.size() == limit) {
        next = it->first;
        break;
      }
      parts.push_back(partJSON(id, it->second));
    }
    c.reply.JSON(200, {{"parts", parts}, {"nextPartNumber", next}});
  });

  s.AddRoute("b2_list_unfinished_large_files", "POST", api_root + "b2_list_unfinished_large_files")
      .Handle([this](standin::Call& c) {
        if (!authorized(c)) return;
        auto req = requestBody(c, {{"bucketId", Kind::kText, true},
                                   {"namePrefix", Kind::kText, false},
                                   {"startFileId", Kind::kText, false},
                                   {"maxFileCount", Kind::kNumber, false}});
        if (!req) return;
        const std::string bucket_id = text(*req, "bucketId"), prefix = text(*req, "namePrefix");
        const std::string start_id = text(*req, "startFileId");
        const int64_t max = number(*req, "maxFileCount");
        if (max < 0 || max > 100) return fail(c, 400, "bad_request", "maxFileCount out of range");
        std::lock_guard<std::mutex> l(mu_);
        Bucket* b = bucketByID(bucket_id);
        if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + bucket_id);
        std::vector<const Version*> open;
        for (const Version* v : sorted(*b)) {
          // An entry in large_ is what marks a version as unfinished, so finished and cancelled
          // uploads drop out of this list by themselves.
          if (large_.contains(v->f.ID) && v->f.Name.starts_with(prefix)) open.push_back(v);
        }
        size_t pos = 0;
        // Paging goes by file ID alone. If the start file has been finished or cancelled in the
        // meantime, the search runs off the end and the page is empty, with no next ID.
        if (!start_id.empty()) {
          while (pos < open.size() && open[pos]->f.ID != start_id) pos++;
        }
        const size_t limit = max > 0 ? static_cast<size_t>(max) : 100;
        jsonw::Json files = jsonw::Json::array();
        jsonw::Json next = nullptr;
        for (size_t i = pos; i < open.size(); i++) {
          if (files.size() == limit) {
            next = open[i]->f.ID;
            break;
          }
          files.push_back(fileInfoJSON(open[i]->f, "start", opt_.account, b->b.ID));
        }
        c.reply.JSON(200, {{"files", files}, {"nextFileId", next}});
      });

  s.AddRoute("b2_hide_file", "POST", api_root + "b2_hide_file").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"bucketId", Kind::kText, true}, {"fileName", Kind::kText, true}});
    if (!req) return;
    const std::string bucket_id = text(*req, "bucketId"), file_name = text(*req, "fileName");
    std::unique_lock<std::mutex> l(mu_);
    Bucket* b = bucketByID(bucket_id);
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
    std::optional<std::string> newest;
    // Looks for the newest real state of the name. An unfinished upload is passed over, so a name
    // that has only such an upload counts as not present.
    for (const Version* v : sorted(*b)) {
      if (v->f.Name == file_name && v->f.Action != "start") {
        newest = v->f.Action;
        break;
      }
    }
    if (!newest) return fail(c, 404, "no_such_file", "File not present: " + file_name);
    if (*newest == "hide") return fail(c, 400, "already_hidden", "File already hidden: " + file_name);
    std::string name = b->b.Name;
    // Released because AddVersion locks again. The marker it adds gets a time later than every
    // version of the name, so it sorts first and hides them.
    l.unlock();
    c.reply.JSON(200, fileJSON(AddVersion(name, file_name, "", "hide")));
  });

  s.AddRoute("b2_delete_file_version", "POST", api_root + "b2_delete_file_version").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"fileId", Kind::kText, true}, {"fileName", Kind::kText, true}});
    if (!req) return;
    const std::string id = text(*req, "fileId"), file_name = text(*req, "fileName");
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = nullptr;
    Version* v = versionByID(id, &b);
    // The name must match as well as the ID, so a request that pairs an ID with the wrong name
    // deletes nothing.
    if (!v || v->f.Name != file_name) return fail(c, 400, "file_not_present", "File not present: " + file_name);
    // Only the one version goes. Deleting a hide marker therefore brings the upload behind it back
    // into the name listing. From here on v is unusable, and the reply is made from the request's
    // own strings.
    std::erase_if(b->versions, [&](const Version& x) { return x.f.ID == id; });
    // Deleting an unfinished large file cancels it.
    large_.erase(id);
    std::erase_if(part_tokens_, [&](const auto& kv) { return kv.second.first == id; });
    c.reply.JSON(200, {{"fileId", id}, {"fileName", file_name}});
  });

  s.AddRoute("b2_copy_file", "POST", api_root + "b2_copy_file").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    auto req = requestBody(c, {{"sourceFileId", Kind::kText, true},
                               {"fileName", Kind::kText, true},
                               {"range", Kind::kText, false},
                               {"metadataDirective", Kind::kText, false},
                               {"contentType", Kind::kText, false},
                               {"fileInfo", Kind::kTextMap, false},
                               {"destinationBucketId", Kind::kText, false}});
    if (!req) return;
    const std::string directive = text(*req, "metadataDirective");
    if (!directive.empty() && directive != "COPY" && directive != "REPLACE") {
      return fail(c, 400, "bad_request", "bad metadataDirective: " + directive);
    }
    // Presence is tested, not content, so even an empty or null field is refused. An absent
    // directive behaves like "COPY".
    if (directive != "REPLACE" && (req->contains("contentType") || req->contains("fileInfo"))) {
      return fail(c, 400, "bad_request", "contentType and fileInfo go only with the REPLACE directive");
    }
    const std::string file_name = text(*req, "fileName"), dest_bucket = text(*req, "destinationBucketId");
    std::lock_guard<std::mutex> l(mu_);
    Bucket* src_bucket = nullptr;
    Version* src = versionByID(text(*req, "sourceFileId"), &src_bucket);
    // Hide markers and unfinished uploads cannot be copied, as they hold no finished content.
    if (!src || src->f.Action != "upload") return fail(c, 400, "bad_request", "source file not found");
    Bucket* dst = dest_bucket.empty() ? src_bucket : bucketByID(dest_bucket);
    if (!dst) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
    // Works on a copy, since adding to the vector may move its elements when source and
    // destination are the same bucket, and src would dangle. The content is shared with the source
    // and not duplicated.
    Version v = *src;
    v.bucket_id = dst->b.ID;
    v.f.ID = "file" + std::to_string(next_id_++);
    v.f.Name = file_name;
    v.f.UploadMillis = uploadTime(*dst, file_name);
    // With REPLACE the old metadata is dropped completely: a request without fileInfo leaves the
    // new version with none. Otherwise the content type and metadata come along with the copied
    // version.
    if (directive == "REPLACE") {
      v.f.ContentType = text(*req, "contentType");
      if (v.f.ContentType.empty()) return fail(c, 400, "bad_request", "contentType is required with REPLACE");
      v.f.FileInfo = textMap(*req, "fileInfo");
    }
    dst->versions.push_back(v);
    c.reply.JSON(200, fileInfoJSON(v.f, "copy", opt_.account, dst->b.ID));
  });

  s.AddRoute("b2_get_download_authorization", "POST", api_root + "b2_get_download_authorization")
      .Handle([this](standin::Call& c) {
        if (!authorized(c)) return;
        auto req = requestBody(c, {{"bucketId", Kind::kText, true},
                                   {"fileNamePrefix", Kind::kText, true},
                                   {"validDurationInSeconds", Kind::kNumber, true},
                                   {"b2ContentDisposition", Kind::kText, false}});
        if (!req) return;
        const std::string bucket_id = text(*req, "bucketId"), prefix = text(*req, "fileNamePrefix");
        const int64_t valid = number(*req, "validDurationInSeconds");
        std::lock_guard<std::mutex> l(mu_);
        if (!bucketByID(bucket_id)) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
        if (valid < 1 || valid > 604800) return fail(c, 400, "bad_request", "validDurationInSeconds out of range");
        std::string tok = "dl" + std::to_string(next_id_++);
        // The token is tied to one bucket and one name prefix, and serve checks both. An empty
        // prefix covers every name in the bucket.
        download_tokens_[tok] = {bucket_id, prefix};
        c.reply.JSON(200, {{"authorizationToken", tok}, {"bucketId", bucket_id}, {"fileNamePrefix", prefix}});
      });

  // Sends one version's content to both download routes. It reads the token maps and the version
  // without locking, so the route must hold mu_ and must not let it go before the call returns.
  auto serve = [this](standin::Call& c, Version* v, Bucket* b) {
    // Private buckets need the account token or a download token covering the name.
    if (b->b.Type != "allPublic") {
      // The header wins; the query parameter is read only when the header is empty, which lets a
      // plain link carry its token.
      std::string tok = c.Header("Authorization");
      if (tok.empty()) tok = c.Query("Authorization");
      bool ok = tokens_.contains(tok);
      if (auto it = download_tokens_.find(tok); it != download_tokens_.end()) {
        // A token for prefix "pub/" opens "pub/a" but not "private/a", and nothing in another
        // bucket.
        ok = it->second.first == b->b.ID && v->f.Name.starts_with(it->second.second);
      }
      if (!ok) return fail(c, 401, "bad_auth_token", "Invalid authorization token");
    }
    c.reply.Blob(v->content, c.Header("Range"));
    // A range that cannot be met has its reply already, so the file's own headers are left off.
    if (c.reply.status == 416) return;
    c.reply.header.Set("Content-Type", v->f.ContentType);
    c.reply.header.Set("X-Bz-File-Id", v->f.ID);
    c.reply.header.Set("X-Bz-File-Name", v->f.Name);
    c.reply.header.Set("X-Bz-Content-Sha1", v->f.SHA1);
    for (const auto& [k, val] : v->f.FileInfo) c.reply.header.Set(std::string(kInfoHeaderPrefix) + k, val);
  };
  s.AddRoute("b2_download_file_by_id", "GET", "/download/b2api/v1/b2_download_file_by_id")
      .Handle([this, serve](standin::Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        Bucket* b = nullptr;
        Version* v = versionByID(c.Query("fileId"), &b);
        // Any finished version can be fetched by ID, including an old one or one behind a hide
        // marker; the marker itself cannot.
        if (!v || v->f.Action != "upload") return fail(c, 404, "not_found", "file not found");
        serve(c, v, b);
      });
  s.AddRoute("b2_download_file_by_name", "GET", "/download/file/{bucket}/*").Handle([this, serve](standin::Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketByName(c.Var("bucket"));
    if (!b) return fail(c, 404, "not_found", "bucket not found");
    std::string name = c.Var("*");
    for (const Version* sv : sorted(*b)) {
      // Walks the versions of the name from newest to oldest. An unfinished upload is skipped, so
      // the finished file behind it is still served, while a hide marker stops the search and the
      // answer is 404.
      if (sv->f.Name != name || sv->f.Action == "start") continue;
      if (sv->f.Action != "upload") break;
      // The cast only fits the const pointer from sorted to the parameter type; serve does not
      // change the version.
      return serve(c, const_cast<Version*>(sv), b);
    }
    fail(c, 404, "not_found", "file not found: " + name);
  });
}

}  // namespace zorvex::b2standin
