/*
 * Answers the Google Cloud Storage JSON API from memory: buckets, objects, listings, copies,
 * downloads and resumable uploads, plus token endpoints. On() sets up an OAuth server and an RSA
 * key pair and then registers the routes; Start() does the same on a kit of its own. Each storage
 * handler checks its query parameters, then the bearer token, then the simulated overload, and
 * only then looks at the stored data. Buckets, sessions, issued tokens and the counters are
 * guarded by mu_. An upload lives as a session until its last chunk turns it into an object.
 */
#include "backend/googlecloudstorage/standin/standin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <set>
#include <vector>

#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::gcsstandin {

namespace {

// 262144 bytes. The length of a chunk that does not finish an upload must be a multiple of this,
// and keep_short holds back exactly this much.
constexpr int64_t kChunkGranularity = 256 << 10;
// Serves both as the page size when maxResults is absent and as the ceiling when a larger one is
// asked for.
constexpr int kMaxResults = 1000;

// The service's error answer.
void fail(standin::Call& c, int status, const std::string& message, const std::string& reason) {
  // The message appears twice in the body, once at the top level and once in the single entry of
  // "errors"; the reason appears only in that entry. Handlers must return after calling this,
  // since it only fills in the reply.
  jsonw::Json items = jsonw::Json::array();
  items.push_back({{"domain", "global"}, {"reason", reason}, {"message", message}});
  c.reply.JSON(status, {{"error", {{"code", status}, {"message", message}, {"errors", items}}}});
}

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, and then a terminating
// NUL, which is what the extra byte is for. A 16-byte digest needs 4 * ((16 + 2) / 3) = 24
// characters, so 25 are reserved and the resize drops the NUL again.
std::string b64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(k));
  return out;
}

// Produces text that can stand in a URL query unescaped: the padding goes, and "+" and "/" become
// "-" and "_". The callers that pass 12 or 9 bytes get exactly 16 or 12 characters, as multiples
// of 3 need no padding.
std::string b64url(std::string_view in) {
  std::string out = b64(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Undoes b64url. The "=" signs are put back first because EVP_DecodeBlock takes whole groups of
// four characters.
std::optional<std::string> unb64url(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  // Three bytes for each group of four characters, with three to spare.
  std::string out(s.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its length is too long by one for each "=".
  // Four bytes such as "k:ab" travel as 6 characters, are padded to 8 and decode to 6 bytes;
  // taking off the 2 padding signs leaves the 4.
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; i--) pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Encodes the 16 raw digest bytes, not their hex form, because that is how the md5Hash field of an
// object record carries them.
std::string md5B64(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return b64(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The seconds and the milliseconds are formatted separately, as the date pattern stops at whole
// seconds. 1500 gives second 1 and remainder 500, hence "1970-01-01T00:00:01.500Z".
std::string msText(int64_t ms) {
  return Time::Unix(ms / 1000, (ms % 1000) * 1000000).UTC().Format("%Y-%m-%dT%H:%M:%S") +
         gofmt::Sprintf(".%03dZ", ms % 1000);
}


// A "+" stays a plus sign here, since it stands for a space only in query strings and forms, not
// in a path.
std::optional<std::string> unescape(std::string_view s) { return strings::PercentDecode(s, /*plus_is_space=*/false); }

// The raw path's segments, each percent-decoded (empty segments kept).
std::optional<std::vector<std::string>> segments(std::string_view raw) {
  std::vector<std::string> out;
  if (!raw.starts_with("/")) return std::nullopt;
  raw.remove_prefix(1);
  size_t i = 0;
  for (;;) {
    size_t j = raw.find('/', i);
    std::string_view seg = raw.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // Decoding comes after the split, so an escaped slash stays inside its segment: "/b/x%2Fy"
    // gives "b" and "x/y". Decoding first would cut that object name in two. One segment that does
    // not decode makes the whole path fail.
    auto d = unescape(seg);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// ---- partial answers ("fields") ----

struct FieldTree {
  // "items(name,size),nextPageToken" becomes two kids: items, with the kids name and size, and
  // nextPageToken, with none.
  std::map<std::string, FieldTree> kids;  // empty: the whole value
};

// Reads one comma-separated list by recursive descent and moves i along. A nested call stops on
// its closing bracket and leaves it for the caller to consume; the top call, at depth 0, succeeds
// only when the text is used up.
bool parseFields(std::string_view s, size_t& i, FieldTree& out, int depth) {
  for (;;) {
    size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != '(' && s[j] != ')') j++;
    std::string name(s.substr(i, j - i));
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Spaces around a name are dropped, but an empty name fails the parse, so "a,,b", "a," and
    // "a()" are all refused.
    if (name.empty()) return false;
    // Looking the name up with [] merges repeats: "a(b),a(c)" selects both b and c below a.
    FieldTree& node = out.kids[name];
    i = j;
    if (i < s.size() && s[i] == '(') {
      i++;
      if (!parseFields(s, i, node, depth + 1)) return false;
      if (i >= s.size() || s[i] != ')') return false;
      i++;
    }
    // Running out of text is right only at the top level, so "a(b" fails here. The next line is
    // the mirror case: a closing bracket ends a nested list, but "a)" is an error.
    if (i >= s.size()) return depth == 0;
    if (s[i] == ')') return depth > 0;
    if (s[i] != ',') return false;
    i++;
  }
}

// Walks the value and the selector tree together and builds a reduced copy. A node without kids
// keeps its value whole.
jsonw::Json applyFields(const jsonw::Json& j, const FieldTree& t) {
  if (t.kids.empty()) return j;
  // An array does not use up a selector level; the same node applies to each element. With
  // "items(name)", a list of full records becomes a list of objects holding only name.
  if (j.is_array()) {
    jsonw::Json out = jsonw::Json::array();
    for (const auto& e : j) out.push_back(applyFields(e, t));
    return out;
  }
  // A plain value cannot be narrowed further, so it is kept even if the selector names something
  // below it.
  if (!j.is_object()) return j;
  jsonw::Json out = jsonw::Json::object();
  for (const auto& [k, sub] : t.kids) {
    // Selected members that the value lacks are left out without an error, for example
    // nextPageToken on a last page.
    if (auto it = j.find(k); it != j.end()) out[k] = applyFields(*it, sub);
  }
  return out;
}

// Answers j, cut down to the call's "fields"; a selector that does not parse is a 400.
void answer(standin::Call& c, int status, const jsonw::Json& j) {
  const std::string fields = c.Query("fields");
  if (fields.empty()) {
    c.reply.JSON(status, j);
    return;
  }
  FieldTree t;
  size_t i = 0;
  if (!parseFields(fields, i, t, 0)) {
    fail(c, 400, "Invalid field selection " + fields, "invalidParameter");
    return;
  }
  c.reply.JSON(status, applyFields(j, t));
}

}  // namespace

Result<std::unique_ptr<FakeGCS>> FakeGCS::Start(Options opt) {
  // The body limit is read from opt here, before the next line moves opt away.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<standin::Standin> kit, standin::Standin::Start({.max_body_bytes = opt.max_body_bytes}));
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<FakeGCS> f, On(*kit, std::move(opt)));
  // Ownership is handed over only after On() has succeeded. If On() fails, the local pointer
  // destroys the kit on the way out.
  f->owned_kit_ = std::move(kit);
  return f;
}

// Works on a kit the caller keeps. The routes capture the new object's address and the object
// keeps a pointer to the kit, so the kit must not pass requests to these routes once the object is
// gone.
Result<std::unique_ptr<FakeGCS>> FakeGCS::On(standin::Standin& kit, Options opt) {
  std::unique_ptr<FakeGCS> f(new FakeGCS(std::move(opt)));
  f->kit_ = &kit;
  f->oauth_ = std::make_unique<standin::OAuthServer>(
      *f->kit_, standin::OAuthServer::Options{.lifetime = f->opt_.token_lifetime});
  // Each instance makes its own key pair: ServiceAccountKey() gives out the private half and
  // saToken() verifies with the public half. A key file taken from one instance is therefore
  // refused by another.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return errors::New("gcs standin: can't make an RSA key");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // BIO_get_mem_data only points into the BIO's own buffer, so the text has to be copied out
  // before BIO_free releases it.
  f->sa_key_pem_.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  n = BIO_get_mem_data(b, &data);
  f->sa_pub_pem_.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(key);
  // Comes last so that the handlers find the OAuth server and both PEM texts in place.
  f->addRoutes();
  return f;
}

// The owned kit goes first, while the maps and the mutex its handlers use still exist. Left to
// member destruction, the order would depend on how the class declares its fields. With a borrowed
// kit the pointer is empty and this does nothing.
FakeGCS::~FakeGCS() { owned_kit_.reset(); }

std::string FakeGCS::TokenJSON() { return oauth_->TokenJSON(); }

// Builds a service account file as a client would load it. client_email and token_uri must stay
// equal to the "iss" and "aud" values that saToken() demands, or assertions made with this key are
// turned down.
std::string FakeGCS::ServiceAccountKey() const {
  jsonw::Json j = {{"type", "service_account"},
                   {"project_id", "standin-project"},
                   {"client_email", "robot@standin-project.example"},
                   {"private_key_id", "k1"},
                   {"private_key", sa_key_pem_},
                   {"token_uri", kit_->URL() + "/sa/token"}};
  return jsonw::Marshal(j).value();
}

// Gives strictly rising times, so two changes never carry the same stamp. If the clock shows 5000
// twice, the calls return 5000 and 5001; a clock that steps back is treated the same way. Callers
// hold mu_, which guards last_ms_.
int64_t FakeGCS::nowMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms <= last_ms_) ms = last_ms_ + 1;
  last_ms_ = ms;
  return ms;
}

void FakeGCS::MakeBucket(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  // For a name that already exists, [] returns the old bucket: its objects and settings stay and
  // only the creation time changes.
  Bucket& b = buckets_[name];
  b.created_ms = nowMs();
}

bool FakeGCS::HasBucket(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return buckets_.contains(name);
}

// Stores an object directly, without the HTTP checks, and creates the bucket when needed. A time
// of 0 means unset, both for the bucket and for the object, so a caller can fix the object's time
// by passing its own updated_ms.
void FakeGCS::PutObject(const std::string& bucket, const std::string& name, StoredObject o) {
  std::lock_guard<std::mutex> l(mu_);
  Bucket& b = buckets_[bucket];
  if (b.created_ms == 0) b.created_ms = nowMs();
  Object& obj = b.objects[name];
  if (o.updated_ms == 0) o.updated_ms = nowMs();
  // Overwrites whatever generation the caller put in. next_ also numbers tokens and upload
  // sessions, so generations rise but are not consecutive.
  o.generation = static_cast<int64_t>(next_++);
  obj.o = std::move(o);
  keepContent(obj);
  obj.created_ms = obj.o.updated_ms;
}

// Moves the bytes into a shared read-only string, so that a reply or a copied object can hold them
// without duplicating them, and an overwrite leaves earlier holders with the old content. The
// digest must be taken before the move empties the source. From then on the size and content come
// from data, not from o.content.
void FakeGCS::keepContent(Object& obj) {
  obj.md5 = md5B64(obj.o.content);
  obj.data = std::make_shared<const std::string>(std::move(obj.o.content));
  obj.o.content.clear();
}

std::optional<StoredObject> FakeGCS::GetObject(const std::string& bucket, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.objects.find(name);
  if (o == b->second.objects.end()) return std::nullopt;
  // The stored record has an empty content field after keepContent(), so the bytes are copied back
  // in from the shared string.
  StoredObject out = o->second.o;
  if (o->second.data) out.content = *o->second.data;
  return out;
}

std::map<std::string, std::string> FakeGCS::BucketSettings(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto b = buckets_.find(name);
  // An unknown bucket and a bucket made by MakeBucket(), which records no settings, both give an
  // empty map; HasBucket() tells them apart.
  return b == buckets_.end() ? std::map<std::string, std::string>{} : b->second.settings;
}

// An empty result can mean no such bucket, no such object, or an object stored without an ACL.
std::string FakeGCS::ObjectACL(const std::string& bucket, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return {};
  auto o = b->second.objects.find(name);
  return o == b->second.objects.end() ? std::string() : o->second.acl;
}

void FakeGCS::ExpireTokens() {
  // Tokens live in two places, those of the OAuth server and those from issueLocked(), and both
  // have to be expired. The entries in tokens_ stay in the map with an expiry one second in the
  // past, which authorized() then rejects.
  oauth_->ExpireAll();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [tok, exp] : tokens_) exp = std::chrono::steady_clock::now() - std::chrono::seconds(1);
}

int FakeGCS::OpenSessions() {
  std::lock_guard<std::mutex> l(mu_);
  // A session counts until its final chunk arrives, or until that chunk finds the bucket gone.
  // Abandoned uploads stay in the number.
  return static_cast<int>(sessions_.size());
}

void FakeGCS::SetBusyEvery(int n) {
  std::lock_guard<std::mutex> l(mu_);
  // Zero or less turns the simulated overload off. The call counter is not reset, so a new
  // interval applies to the running count.
  opt_.busy_every = n;
}

// The caller must hold mu_, because this changes next_ and tokens_. The 12 bytes follow from next_
// and repeat after 256 values; the number appended at the end is what makes each token different.
std::string FakeGCS::issueLocked(const char* prefix) {
  unsigned char rnd[12];
  for (int i = 0; i < 12; i++) rnd[i] = static_cast<unsigned char>(next_ * 131 + i * 17);
  std::string tok = prefix + b64url(std::string_view(reinterpret_cast<const char*>(rnd), sizeof(rnd))) +
                    std::to_string(next_++);
  tokens_[tok] = std::chrono::steady_clock::now() + opt_.token_lifetime;
  return tok;
}

// Accepts tokens from either source. Service account and metadata tokens are found in tokens_;
// everything else, an expired entry included, goes to the OAuth server with a 401 body in the
// service's own format. The lock is released before that call.
bool FakeGCS::authorized(standin::Call& c) {
  const std::string auth = c.Header("Authorization");
  if (auth.starts_with("Bearer ")) {
    std::lock_guard<std::mutex> l(mu_);
    // Position 7 is the first character after "Bearer ".
    auto it = tokens_.find(auth.substr(7));
    if (it != tokens_.end() && std::chrono::steady_clock::now() < it->second) return true;
  }
  jsonw::Json items = jsonw::Json::array();
  items.push_back({{"domain", "global"},
                   {"reason", "authError"},
                   {"message", "Invalid Credentials"},
                   {"locationType", "header"},
                   {"location", "Authorization"}});
  const std::string body =
      jsonw::Marshal(jsonw::Json{{"error", {{"code", 401}, {"message", "Invalid Credentials"}, {"errors", items}}}}).value();
  return oauth_->Authorize(c, body);
}

// Turns every busy_every-th call away and alternates the error. With busy_every at 3, calls 3 and
// 9 get 429 (3 / 3 = 1 and 9 / 3 = 3 are odd) and call 6 gets 503. Calls are counted only while
// the feature is on, and only after they have passed the parameter and token checks.
bool FakeGCS::busy(standin::Call& c) {
  int n;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (opt_.busy_every <= 0) return false;
    n = ++calls_;
    if (n % opt_.busy_every != 0) return false;
  }
  if ((n / opt_.busy_every) % 2 == 1) {
    fail(c, 429, "The rate of change requests to the object is too high.", "rateLimitExceeded");
  } else {
    fail(c, 503, "Backend Error", "backendError");
  }
  // Set after fail(), so both kinds of refusal tell the client to wait one second.
  c.reply.header.Set("Retry-After", "1");
  return true;
}

// Refuses a query parameter the handler did not list, so a misspelt one shows up as a 400 instead
// of being ignored. Like authorized() and busy(), it has already written the reply when it stops
// the call, and the handler just returns. A new parameter has to be added to its handler's list.
bool FakeGCS::knownParams(standin::Call& c, std::initializer_list<const char*> allowed) {
  static const std::set<std::string> kEverywhere = {"alt", "fields", "prettyPrint", "quotaUser", "userProject"};
  for (const auto& [k, vs] : c.req->query()) {
    if (kEverywhere.contains(k)) continue;
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return k == a; }) != allowed.end()) continue;
    fail(c, 400, gofmt::Sprintf("Invalid argument: unknown parameter %q.", k), "invalidParameter");
    return false;
  }
  if (std::string alt = c.Query("alt"); !alt.empty() && alt != "json" && alt != "media") {
    fail(c, 400, gofmt::Sprintf("Invalid value for alt: %s", alt), "invalidParameter");
    return false;
  }
  return true;
}

// Builds the JSON for one object. The caller holds mu_ when the object belongs to the stored maps.
// Generation and size are written as strings, as this API does with 64-bit numbers.
jsonw::Json FakeGCS::objectRecord(const std::string& bucket, const std::string& name, const Object& o) const {
  const std::string gen = std::to_string(o.o.generation);
  std::string escaped;
  // Only the links use the escaped name; "name" and "id" keep it as it is. "a/b c" becomes
  // "a%2Fb%20c", so the name stays one path segment when the link is requested. The unsigned type
  // keeps bytes above 127 valid for isalnum and two hex digits long.
  for (unsigned char ch : name) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      escaped.push_back(static_cast<char>(ch));
    } else {
      escaped += gofmt::Sprintf("%%%02X", static_cast<int>(ch));
    }
  }
  jsonw::Json j = {{"kind", "storage#object"},
                   {"id", bucket + "/" + name + "/" + gen},
                   {"selfLink", kit_->URL() + "/storage/v1/b/" + bucket + "/o/" + escaped},
                   {"mediaLink", kit_->URL() + "/download/storage/v1/b/" + bucket + "/o/" + escaped +
                                     "?generation=" + gen + "&alt=media"},
                   {"name", name},
                   {"bucket", bucket},
                   {"generation", gen},
                   {"metageneration", "1"},
                   {"contentType", o.o.content_type.empty() ? "application/octet-stream" : o.o.content_type},
                   {"storageClass", "STANDARD"},
                   {"size", std::to_string(o.data ? o.data->size() : 0)},
                   {"timeCreated", msText(o.created_ms)},
                   {"updated", msText(o.o.updated_ms)},
                   {"etag", "C" + gen}};
  // The digest is always computed, but the object's md5 flag decides whether clients see it, so an
  // object without a hash can be imitated.
  if (o.o.md5) j["md5Hash"] = o.md5;
  if (!o.o.metadata.empty()) j["metadata"] = o.o.metadata;
  return j;
}

// Exchanges a signed JWT for an access token. The signature is checked against this instance's
// public key first, and the claims are parsed only if it holds.
void FakeGCS::saToken(standin::Call& c) {
  auto form = c.BodyForm();
  if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    c.reply.JSON(400, {{"error", "unsupported_grant_type"}});
    return;
  }
  const std::string& a = form["assertion"];
  // The assertion has the form header.claims.signature. For "aa.bb.cc" the dots are at 2 and 5:
  // the claims are the 2 characters from 3, the signature starts at 6, and the signed text is the
  // first 5 characters, "aa.bb". Equal positions mean there was only one dot.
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
    // The digest is fixed to SHA-256 with the RSA key, and the algorithm named in the JWT header
    // is not consulted. What is verified is the encoded text as received, not the decoded claims.
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(a.data()), d2) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(pub);
  // With exceptions switched off, bad JSON yields a value that is not an object, and the test
  // below turns it into the same invalid_grant answer.
  jsonw::Json claims = ok ? jsonw::Json::parse(*claims_text, nullptr, false) : jsonw::Json();
  const int64_t now = Time::Now().UnixSec();
  // The issuer and audience must match what ServiceAccountKey() hands out. An absent "exp" counts
  // as 0 and so as expired.
  if (!ok || !claims.is_object() || claims.value("iss", "") != "robot@standin-project.example" ||
      claims.value("aud", "") != kit_->URL() + "/sa/token" ||
      claims.value("scope", "").find("devstorage.") == std::string::npos || claims.value("exp", int64_t(0)) < now) {
    c.reply.JSON(400, {{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}});
    return;
  }
  std::string tok;
  {
    std::lock_guard<std::mutex> l(mu_);
    tok = issueLocked("sa-");
  }
  c.reply.JSON(200, {{"access_token", tok}, {"token_type", "Bearer"}, {"expires_in", opt_.token_lifetime.count()}});
}

// Registers the endpoints once per instance. Routes ending in "*" take object names, whose slashes
// arrive escaped, so their handlers split the raw path themselves.
void FakeGCS::addRoutes() {
  standin::Standin& s = *kit_;
  s.AddRoute("sa.token", "POST", "/sa/token").Handle([this](standin::Call& c) { saToken(c); });

  s.AddRoute("metadata.token", "GET", "/computeMetadata/v1/instance/service-accounts/default/token")
      .Handle([this](standin::Call& c) {
        // As on the real metadata server, this header is required, so a client that forgets it
        // fails here too. No other credentials are asked for.
        if (c.Header("Metadata-Flavor") != "Google") {
          c.reply.Text(403, "Missing Metadata-Flavor:Google header.");
          return;
        }
        std::string tok;
        {
          std::lock_guard<std::mutex> l(mu_);
          tok = issueLocked("md-");
        }
        c.reply.JSON(200, {{"access_token", tok}, {"expires_in", opt_.token_lifetime.count()}, {"token_type", "Bearer"}});
      });

  // ---- buckets ----
  s.AddRoute("buckets.list", "GET", "/storage/v1/b").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"project", "maxResults", "pageToken", "prefix", "projection"}) || !authorized(c) || busy(c)) return;
    if (c.Query("project") != opt_.project) {
      // An absent project gives 400 and a wrong one 403, with the same text.
      fail(c, c.Query("project").empty() ? 400 : 403, "Required parameter: project", "required");
      return;
    }
    int max = kMaxResults;
    if (std::string m = c.Query("maxResults"); !m.empty()) {
      Result<int64_t> v = strconv::ParseInt(m);
      if (!v.ok() || *v < 1) {
        fail(c, 400, "Invalid value for maxResults: " + m, "invalid");
        return;
      }
      // The comparison is made in 64 bits before the cast, so a huge value becomes 1000 and does
      // not overflow an int. Zero and negative values have already been refused.
      max = static_cast<int>(std::min<int64_t>(*v, kMaxResults));
    }
    // The token is the last bucket name of the previous page, and the search resumes strictly
    // after it. With buckets a, b and c and a maximum of 2, the first page lists a and b and
    // returns "b"; the second starts at c.
    const std::string after = c.Query("pageToken");
    jsonw::Json items = jsonw::Json::array();
    std::string next;
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = buckets_.upper_bound(after); it != buckets_.end(); ++it) {
      // Tested before adding, so a token is given only when another bucket really follows. A page
      // that exactly fits the remaining buckets has none.
      if (static_cast<int>(items.size()) == max) {
        next = std::prev(it)->first;
        break;
      }
      items.push_back({{"kind", "storage#bucket"},
                       {"id", it->first},
                       {"name", it->first},
                       {"timeCreated", msText(it->second.created_ms)},
                       {"location", "US"}});
    }
    jsonw::Json j = {{"kind", "storage#buckets"}, {"items", items}};
    if (!next.empty()) j["nextPageToken"] = next;
    answer(c, 200, j);
  });

  s.AddRoute("buckets.insert", "POST", "/storage/v1/b").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"project", "predefinedAcl", "predefinedDefaultObjectAcl", "projection"}) || !authorized(c) ||
        busy(c))
      return;
    if (c.Query("project") != opt_.project) {
      fail(c, 400, "Required parameter: project", "required");
      return;
    }
    jsonw::Json body = c.BodyJSON();
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      fail(c, 400, "Required", "required");
      return;
    }
    const std::string name = body["name"].get<std::string>();
    // Members outside this set are refused with a 400, so a client that sends an unexpected field
    // notices it.
    static const std::set<std::string> kKnown = {"name", "location", "storageClass", "iamConfiguration"};
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!kKnown.contains(it.key())) {
        fail(c, 400, "Invalid JSON payload received. Unknown name \"" + it.key() + "\"", "invalid");
        return;
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    // The check and the insertion happen under one lock, so of two requests for the same name only
    // one can succeed.
    if (buckets_.contains(name)) {
      fail(c, 409, "You already own this bucket. Please select another name.", "conflict");
      return;
    }
    Bucket& b = buckets_[name];
    b.created_ms = nowMs();
    // The settings are recorded for BucketSettings(); fields left out of the request are kept as
    // empty text.
    b.settings["location"] = body.value("location", "");
    b.settings["storageClass"] = body.value("storageClass", "");
    // Each level is checked before going deeper.
    // {"iamConfiguration":{"bucketPolicyOnly":{"enabled":true}}} gives "true", and leaving out any
    // level gives "false".
    bool policy = false;
    if (auto ic = body.find("iamConfiguration"); ic != body.end() && ic->is_object()) {
      if (auto bp = ic->find("bucketPolicyOnly"); bp != ic->end() && bp->is_object()) {
        policy = bp->value("enabled", false);
      }
    }
    b.settings["bucketPolicyOnly"] = policy ? "true" : "false";
    b.settings["predefinedAcl"] = c.Query("predefinedAcl");
    answer(c, 200, {{"kind", "storage#bucket"}, {"id", name}, {"name", name}, {"timeCreated", msText(b.created_ms)}});
  });

  s.AddRoute("buckets.delete", "DELETE", "/storage/v1/b/{bucket}").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"ifMetagenerationMatch"}) || !authorized(c) || busy(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = buckets_.find(c.Var("bucket"));
    if (it == buckets_.end()) {
      fail(c, 404, "Not Found", "notFound");
      return;
    }
    // Only finished objects keep a bucket alive. Open upload sessions do not, which is why
    // upload.chunk looks the bucket up again at the end.
    if (!it->second.objects.empty()) {
      fail(c, 409, "The bucket you tried to delete is not empty.", "conflict");
      return;
    }
    buckets_.erase(it);
    c.reply.status = 204;
  });

  // ---- objects ----
  s.AddRoute("objects.list", "GET", "/storage/v1/b/{bucket}/o").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"prefix", "delimiter", "maxResults", "pageToken", "projection", "versions"}) ||
        !authorized(c) || busy(c))
      return;
    int max = kMaxResults;
    if (std::string m = c.Query("maxResults"); !m.empty()) {
      Result<int64_t> v = strconv::ParseInt(m);
      if (!v.ok() || *v < 1) {
        fail(c, 400, "Invalid value for maxResults: " + m, "invalid");
        return;
      }
      max = static_cast<int>(std::min<int64_t>(*v, kMaxResults));
    }
    const std::string prefix = c.Query("prefix"), delim = c.Query("delimiter");
    std::string after;
    if (std::string t = c.Query("pageToken"); !t.empty()) {
      // The token is base64url text of "k:" followed by the last key returned. The marker lets
      // text that merely happens to decode be refused.
      auto d = unb64url(t);
      if (!d || !d->starts_with("k:")) {
        fail(c, 400, "Invalid page token", "invalid");
        return;
      }
      after = d->substr(2);
    }
    std::lock_guard<std::mutex> l(mu_);
    auto b = buckets_.find(c.Var("bucket"));
    if (b == buckets_.end()) {
      fail(c, 404, "The specified bucket does not exist.", "notFound");
      return;
    }
    jsonw::Json items = jsonw::Json::array(), prefixes = jsonw::Json::array();
    std::string last, next;
    int n = 0;
    const auto& objs = b->second.objects;
    // Names are sorted, so those sharing the prefix lie together. The first page starts at the
    // prefix; later pages start strictly after the last key returned.
    for (auto it = after.empty() ? objs.lower_bound(prefix) : objs.upper_bound(after); it != objs.end(); ++it) {
      const std::string& name = it->first;
      if (!name.starts_with(prefix)) {
        // A name beyond the prefix that does not start with it ends the run. A smaller one can
        // occur only when the page token lies before the prefix, and is passed over.
        if (name > prefix) break;
        continue;
      }
      // After a collapsed prefix, its names are skipped.
      if (!after.empty() && !delim.empty() && after.ends_with(delim) && name.starts_with(after)) continue;
      std::string key = name;
      bool is_prefix = false;
      if (!delim.empty()) {
        // The search starts behind the prefix, so only deeper delimiters collapse a name. With
        // prefix "a/" and delimiter "/", "a/b/c" is reported as the prefix "a/b/" while "a/x" is
        // listed as an item.
        size_t d = name.find(delim, prefix.size());
        if (d != std::string::npos) {
          key = name.substr(0, d + delim.size());
          is_prefix = true;
        }
      }
      if (is_prefix && key == last) continue;
      // Items and prefixes count together. Take "a/1", "a/2" and "b" with delimiter "/" and a
      // maximum of 1: "a/1" yields the prefix "a/", "a/2" is skipped, and "b" finds the page full,
      // so the token holds "a/". The next page starts at "a/1", skips both names below "a/" and
      // lists "b".
      if (n == max) {
        next = last;
        break;
      }
      if (is_prefix) {
        prefixes.push_back(key);
      } else {
        items.push_back(objectRecord(b->first, name, it->second));
      }
      last = key;
      // Only a collapsed prefix may cause later names to be skipped, so after an ordinary item
      // this is cleared.
      after = is_prefix ? key : std::string();
      n++;
    }
    jsonw::Json j = {{"kind", "storage#objects"}};
    if (!items.empty()) j["items"] = items;
    if (!prefixes.empty()) j["prefixes"] = prefixes;
    if (!next.empty()) j["nextPageToken"] = b64url("k:" + next);
    answer(c, 200, j);
  });

  // Object names hold "/" (sent as %2F): the raw path is split here.
  auto objectOf = [](standin::Call& c, size_t at, std::string& bucket, std::string& name) -> bool {
    auto segs = segments(c.req->raw_path());
    // "at" is the index of the "b" segment. For /storage/v1/b/B/o/N it is 2, so there must be 6
    // segments, with the bucket at 3 and the name at 5. An unescaped slash in the name adds a
    // segment and ends in a 404.
    if (!segs || segs->size() != at + 4 || (*segs)[at] != "b" || (*segs)[at + 2] != "o" || (*segs)[at + 3].empty()) {
      fail(c, 404, "Not Found", "notFound");
      return false;
    }
    bucket = (*segs)[at + 1];
    name = (*segs)[at + 3];
    return true;
  };

  s.AddRoute("objects.get", "GET", "/storage/v1/b/{bucket}/o/*").Handle([this, objectOf](standin::Call& c) {
    if (!knownParams(c, {"generation", "projection", "ifGenerationMatch"}) || !authorized(c) || busy(c)) return;
    std::string bucket, name;
    if (!objectOf(c, 2, bucket, name)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) {
      fail(c, 404, "The specified bucket does not exist.", "notFound");
      return;
    }
    auto o = b->second.objects.find(name);
    if (o == b->second.objects.end()) {
      fail(c, 404, "No such object: " + bucket + "/" + name, "notFound");
      return;
    }
    // The same address serves the content with alt=media and the JSON record otherwise. "fields"
    // applies only to the record.
    if (c.Query("alt") == "media") {
      c.reply.Blob(o->second.data, c.Header("Range"));
      return;
    }
    answer(c, 200, objectRecord(bucket, name, o->second));
  });

  s.AddRoute("objects.download", "GET", "/download/storage/v1/b/{bucket}/o/*").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"generation"}) || !authorized(c) || busy(c)) return;
    auto segs = segments(c.req->raw_path());
    // The leading "download" segment makes 7 in all, with the bucket at 4 and the name at 6. This
    // is the address that mediaLink in the object record points to.
    if (!segs || segs->size() != 7 || c.Query("alt") != "media") {
      fail(c, 404, "Not Found", "notFound");
      return;
    }
    const std::string bucket = (*segs)[4], name = (*segs)[6];
    // Holding the shared pointer lets the reply be built after the lock is released, even if the
    // object is overwritten or deleted in the meantime.
    std::shared_ptr<const std::string> blob;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto b = buckets_.find(bucket);
      // Without a bucket there is no map to search, so a default iterator takes its place. The
      // next line tests the bucket first and then never looks at it.
      auto o = b == buckets_.end() ? decltype(b->second.objects.end())() : b->second.objects.find(name);
      if (b == buckets_.end() || o == b->second.objects.end()) {
        fail(c, 404, "No such object: " + bucket + "/" + name, "notFound");
        return;
      }
      // One version is kept per name, so a link carrying the generation of a replaced object gives
      // 404 and not the new content.
      if (std::string g = c.Query("generation"); !g.empty() && g != std::to_string(o->second.o.generation)) {
        fail(c, 404, "No such object: " + bucket + "/" + name, "notFound");
        return;
      }
      blob = o->second.data;
    }
    c.reply.Blob(blob, c.Header("Range"));
  });

  s.AddRoute("objects.copy", "POST", "/storage/v1/b/{bucket}/o/*").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"destinationPredefinedAcl", "sourceGeneration", "projection", "ifGenerationMatch"}) ||
        !authorized(c) || busy(c))
      return;
    auto segs = segments(c.req->raw_path());
    // storage v1 b SB o SO copyTo b DB o DO
    if (!segs || segs->size() != 11 || (*segs)[6] != "copyTo" || (*segs)[7] != "b" || (*segs)[9] != "o" ||
        (*segs)[5].empty() || (*segs)[10].empty()) {
      fail(c, 404, "Not Found", "notFound");
      return;
    }
    const std::string sb = (*segs)[3], so = (*segs)[5], db = (*segs)[8], dob = (*segs)[10];
    // Stays null when the request has no body, and the copy then keeps the source's content type
    // and metadata.
    jsonw::Json body;
    if (!c.body.empty()) {
      body = c.BodyJSON();
      if (!body.is_object()) {
        fail(c, 400, "Parse Error", "parseError");
        return;
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    auto sbi = buckets_.find(sb);
    auto dbi = buckets_.find(db);
    if (sbi == buckets_.end() || dbi == buckets_.end()) {
      fail(c, 404, "The specified bucket does not exist.", "notFound");
      return;
    }
    auto src = sbi->second.objects.find(so);
    if (src == sbi->second.objects.end()) {
      fail(c, 404, "No such object: " + sb + "/" + so, "notFound");
      return;
    }
    // Copies the record but shares the content string. As this is a separate value, copying an
    // object onto itself works too.
    Object copy = src->second;
    if (body.is_object()) {
      if (auto it = body.find("contentType"); it != body.end() && it->is_string()) copy.o.content_type = it->get<std::string>();
      // A metadata member replaces the whole set and does not merge: {"metadata":{"k":"v"}} leaves
      // only k, and null clears it. Values that are not strings are dropped.
      if (auto it = body.find("metadata"); it != body.end()) {
        copy.o.metadata.clear();
        if (it->is_object()) {
          for (auto m = it->begin(); m != it->end(); ++m) {
            if (m.value().is_string()) copy.o.metadata[m.key()] = m.value().get<std::string>();
          }
        }
      }
    }
    copy.o.updated_ms = nowMs();
    copy.o.generation = static_cast<int64_t>(next_++);
    copy.created_ms = copy.o.updated_ms;
    // The source's ACL is not carried over; without the parameter the copy has an empty one.
    copy.acl = c.Query("destinationPredefinedAcl");
    Object& dst = dbi->second.objects[dob];
    dst = std::move(copy);
    answer(c, 200, objectRecord(db, dob, dst));
  });

  s.AddRoute("objects.delete", "DELETE", "/storage/v1/b/{bucket}/o/*").Handle([this, objectOf](standin::Call& c) {
    if (!knownParams(c, {"generation", "ifGenerationMatch"}) || !authorized(c) || busy(c)) return;
    std::string bucket, name;
    if (!objectOf(c, 2, bucket, name)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto b = buckets_.find(bucket);
    // erase() returns the number of names removed, so 0 means the object did not exist. Both cases
    // share one 404.
    if (b == buckets_.end() || !b->second.objects.erase(name)) {
      fail(c, 404, "No such object: " + bucket + "/" + name, "notFound");
      return;
    }
    c.reply.status = 204;
  });

  // ---- media: resumable sessions ----
  s.AddRoute("upload.start", "POST", "/upload/storage/v1/b/{bucket}/o").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"uploadType", "name", "predefinedAcl", "projection", "ifGenerationMatch"}) ||
        !authorized(c) || busy(c))
      return;
    if (c.Query("uploadType") != "resumable") {
      fail(c, 400, "Upload requests must include an uploadType URL parameter and a URL path beginning with /upload/",
           "wrongUrlForUpload");
      return;
    }
    // The body is optional, since the name may come from the query instead. If both give a name,
    // they must agree.
    jsonw::Json body = c.body.empty() ? jsonw::Json::object() : c.BodyJSON();
    if (!body.is_object()) {
      fail(c, 400, "Parse Error", "parseError");
      return;
    }
    Session sess;
    sess.bucket = c.Var("bucket");
    sess.name = c.Query("name");
    if (auto it = body.find("name"); it != body.end() && it->is_string()) {
      if (!sess.name.empty() && sess.name != it->get<std::string>()) {
        fail(c, 400, "The name in the body does not match the name parameter", "invalid");
        return;
      }
      sess.name = it->get<std::string>();
    }
    if (auto it = body.find("bucket"); it != body.end() && it->is_string() && it->get<std::string>() != sess.bucket) {
      fail(c, 400, "The bucket in the body does not match the path", "invalid");
      return;
    }
    if (sess.name.empty()) {
      fail(c, 400, "Required", "required");
      return;
    }
    sess.content_type = body.value("contentType", "");
    if (auto it = body.find("metadata"); it != body.end() && it->is_object()) {
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (m.value().is_string()) sess.metadata[m.key()] = m.value().get<std::string>();
      }
    }
    sess.acl = c.Query("predefinedAcl");
    std::string id;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Checked now so that the client learns of a wrong bucket before it sends any data.
      if (!buckets_.contains(sess.bucket)) {
        fail(c, 404, "The specified bucket does not exist.", "notFound");
        return;
      }
      unsigned char rnd[9];
      for (int i = 0; i < 9; i++) rnd[i] = static_cast<unsigned char>(next_ * 7 + i * 29);
      // As with tokens, the appended number keeps each id unique. The id is the key in sessions_
      // and comes back as upload_id with every chunk.
      id = "AU" + b64url(std::string_view(reinterpret_cast<const char*>(rnd), sizeof(rnd))) + std::to_string(next_++);
      sessions_[id] = std::move(sess);
    }
    c.reply.status = 200;
    // The bucket is read from the call again because sess has been moved into the map.
    c.reply.header.Set("Location", kit_->URL() + "/upload/storage/v1/b/" + c.Var("bucket") +
                                       "/o?uploadType=resumable&upload_id=" + id);
  });

  s.AddRoute("upload.chunk", "PUT", "/upload/storage/v1/b/{bucket}/o").Handle([this](standin::Call& c) {
    if (!knownParams(c, {"uploadType", "upload_id"}) || !authorized(c) || busy(c)) return;
    const std::string id = c.Query("upload_id");
    const std::string range = c.Header("Content-Range");
    // "bytes a-b/T", "bytes a-b/*" or "bytes */T".
    int64_t first = -1, last_byte = -1, total = -1;
    bool ok = range.starts_with("bytes ");
    if (ok) {
      std::string r = range.substr(6);
      size_t slash = r.find('/');
      ok = slash != std::string::npos;
      if (ok) {
        std::string span = r.substr(0, slash), tot = r.substr(slash + 1);
        if (tot != "*") {
          Result<int64_t> t = strconv::ParseInt(tot);
          ok = t.ok() && *t >= 0;
          if (ok) total = *t;
        }
        if (ok && span != "*") {
          size_t dash = span.find('-');
          ok = dash != std::string::npos;
          if (ok) {
            Result<int64_t> a = strconv::ParseInt(span.substr(0, dash)), b = strconv::ParseInt(span.substr(dash + 1));
            ok = a.ok() && b.ok() && *a >= 0 && *b >= *a;
            if (ok) {
              first = *a;
              last_byte = *b;
            }
          }
        }
        if (ok && span == "*" && total < 0) ok = false;
      }
    }
    const int64_t len = static_cast<int64_t>(c.body.size());
    // Both ends of the span are inclusive, so "bytes 0-9/10" must come with exactly 10 bytes. A
    // request without a span must have an empty body.
    if (!ok || (first >= 0 && last_byte - first + 1 != len) || (first < 0 && len != 0)) {
      fail(c, 400, "Failed to parse Content-Range header.", "invalid");
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      fail(c, 404, "No such upload session", "notFound");
      return;
    }
    Session& sess = it->second;
    const int64_t have = static_cast<int64_t>(sess.data.size());
    // A chunk may overlap what is already stored but may not leave a gap after it.
    if (first > have) {
      fail(c, 400, gofmt::Sprintf("Invalid request. There were %d byte(s) in the session, the chunk starts at %d.", have,
                                  first),
           "invalid");
      return;
    }
    const bool final = total >= 0 && (first < 0 ? have == total : last_byte + 1 == total);
    if (total >= 0 && !final) {
      fail(c, 400, "Invalid request. The total does not match the data sent.", "invalid");
      return;
    }
    if (!final && len % kChunkGranularity != 0) {
      fail(c, 400,
           gofmt::Sprintf("Invalid request. The number of bytes uploaded is required to be equal or greater than %d, "
                          "except for the final request (it's recommended to be the exact multiple of %d). The "
                          "received request contained %d bytes, which does not meet this requirement.",
                          kChunkGranularity, kChunkGranularity, len),
           "invalid");
      return;
    }
    // A resent chunk adds only its new part. With 262144 bytes stored and a chunk 0-524287, the
    // append starts at offset 262144 of the body and takes 262144 bytes.
    if (first >= 0 && last_byte + 1 > have) {
      int64_t keep_to = last_byte + 1;
      // Imitates a server that stores less than it was sent, on every second chunk that qualifies.
      // A first chunk of 524288 bytes is kept only up to 262144, and the client must see this from
      // the Range reply and resend the rest. Final chunks are stored in full.
      if (!final && opt_.keep_short && len >= kChunkGranularity) {
        if (!sess.kept_short) keep_to -= kChunkGranularity;
        sess.kept_short = !sess.kept_short;
      }
      if (keep_to > have) sess.data.append(c.body, static_cast<size_t>(have - first), static_cast<size_t>(keep_to - have));
    }
    if (!final) {
      // 308 tells the client to go on. Range names the last stored byte, so 262144 bytes read
      // "bytes=0-262143"; when nothing is stored the header is left out.
      c.reply.status = 308;
      if (!sess.data.empty()) c.reply.header.Set("Range", gofmt::Sprintf("bytes=0-%d", sess.data.size() - 1));
      return;
    }
    // The bucket may have been deleted since the session began. The session is then useless and is
    // removed as well.
    auto b = buckets_.find(sess.bucket);
    if (b == buckets_.end()) {
      sessions_.erase(it);
      fail(c, 404, "The specified bucket does not exist.", "notFound");
      return;
    }
    // The object becomes visible only here, so an unfinished upload never shows up in a listing or
    // replaces an older object.
    Object& obj = b->second.objects[sess.name];
    obj.o = StoredObject{.content = std::move(sess.data), .content_type = sess.content_type, .metadata = sess.metadata};
    keepContent(obj);
    obj.o.updated_ms = nowMs();
    obj.o.generation = static_cast<int64_t>(next_++);
    obj.created_ms = obj.o.updated_ms;
    obj.acl = sess.acl;
    // Copied out because erasing the session destroys the strings that sess refers to. obj belongs
    // to the bucket's map and stays valid under the lock.
    const std::string bucket = sess.bucket, name = sess.name;
    sessions_.erase(it);
    answer(c, 200, objectRecord(bucket, name, obj));
  });
}

}  // namespace zorvex::gcsstandin
