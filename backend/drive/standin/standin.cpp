#include "backend/drive/standin/standin.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/gofmt/gofmt.h"

namespace zorvex::drivestandin {

namespace {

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

std::string nowText() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Time::Unix(ms.count() / 1000, (ms.count() % 1000) * 1000000).UTC().RFC3339Nano();
}

void fail(standin::Call& c, int status, const std::string& message, const std::string& reason) {
  c.reply.JSON(status, api::ErrorReply(status, message, reason));
}

// ---- the query grammar ----

struct Cond {
  enum Kind { kTrashed, kShared, kInParents, kName, kMime, kNotMime, kAnd, kOr } kind;
  bool b = false;
  std::string s;
  std::vector<Cond> kids;
};

class Parser {
 public:
  explicit Parser(std::string_view q) : q_(q) {}
  bool Parse(Cond& out) {
    if (!expr(out)) return false;
    return i_ == q_.size();
  }

 private:
  bool lit(std::string_view t) {
    if (q_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  bool quoted(std::string& out) {
    if (!lit("'")) return false;
    while (i_ < q_.size()) {
      char c = q_[i_++];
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
    if (lit("(")) return expr(out) && lit(")");
    if (lit("trashed=true")) return out = Cond{Cond::kTrashed, true}, true;
    if (lit("trashed=false")) return out = Cond{Cond::kTrashed, false}, true;
    if (lit("sharedWithMe=true")) return out = Cond{Cond::kShared}, true;
    if (lit("name=")) return out = Cond{Cond::kName}, quoted(out.s);
    if (lit("mimeType!=")) return out = Cond{Cond::kNotMime}, quoted(out.s);
    if (lit("mimeType=")) return out = Cond{Cond::kMime}, quoted(out.s);
    if (q_.substr(i_, 1) == "'") {
      out = Cond{Cond::kInParents};
      return quoted(out.s) && lit(" in parents");
    }
    return false;
  }
  std::string_view q_;
  size_t i_ = 0;
};

bool eval(const Cond& c, const api::File& f, bool shared) {
  switch (c.kind) {
    case Cond::kTrashed: return f.Trashed == c.b;
    case Cond::kShared: return shared;
    case Cond::kInParents:
      return std::find(f.Parents.begin(), f.Parents.end(), c.s == "root" ? kRootID : c.s) != f.Parents.end();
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
  if (c.kind == Cond::kInParents) out.push_back(c.s == "root" ? kRootID : c.s);
  for (const auto& k : c.kids) parentsOf(k, out);
}

bool hasShared(const Cond& c) {
  if (c.kind == Cond::kShared) return true;
  return std::any_of(c.kids.begin(), c.kids.end(), hasShared);
}

std::string b64url(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(k);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> unb64url(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; i--) pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Multipart/related: the parts' bodies in order.
std::vector<std::string> splitMultipart(const std::string& body, const std::string& boundary) {
  std::vector<std::string> parts;
  const std::string delim = "--" + boundary;
  size_t i = body.find(delim);
  while (i != std::string::npos) {
    i += delim.size();
    if (body.compare(i, 2, "--") == 0) break;
    size_t head_end = body.find("\r\n\r\n", i);
    if (head_end == std::string::npos) break;
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    parts.push_back(body.substr(head_end + 4, next - head_end - 4));
    i = next + 2;
  }
  return parts;
}

}  // namespace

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
  f->sa_key_pem_.assign(data, n);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, key);
  n = BIO_get_mem_data(b, &data);
  f->sa_pub_pem_.assign(data, n);
  BIO_free(b);
  EVP_PKEY_free(key);
  Node root;
  root.f = api::File{.Id = kRootID, .Name = "My Drive", .ModifiedTime = nowText(), .MimeType = api::kFolderMimeType};
  f->nodes_[kRootID] = root;
  f->addRoutes();
  return f;
}

FakeDrive::~FakeDrive() { kit_.reset(); }

std::string FakeDrive::TokenJSON() { return oauth_->TokenJSON(); }

std::string FakeDrive::ServiceAccountKey() const {
  jsonw::Json j = {{"type", "service_account"},
                   {"client_email", "robot@standin.example"},
                   {"private_key_id", "k1"},
                   {"private_key", sa_key_pem_},
                   {"token_uri", kit_->URL() + "/sa/token"}};
  return jsonw::Marshal(j).value();
}

std::string FakeDrive::LastSubject() {
  std::lock_guard<std::mutex> l(mu_);
  return last_subject_;
}

std::string FakeDrive::newID() { return gofmt::Sprintf("id%04d", next_++); }

std::string FakeDrive::AddFolder(const std::string& parent, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  api::File m{.Name = name, .MimeType = api::kFolderMimeType, .Parents = {realID(parent)}};
  return createLocked(m, "", "").Id;
}

std::string FakeDrive::AddFile(const std::string& parent, const std::string& name, const std::string& content,
                               const std::string& mime_type, const std::string& modified) {
  std::lock_guard<std::mutex> l(mu_);
  api::File m{.Name = name, .ModifiedTime = modified, .MimeType = mime_type, .Parents = {realID(parent)}};
  return createLocked(m, content, mime_type).Id;
}

std::string FakeDrive::AddDocument(const std::string& parent, const std::string& name, const std::string& mime_type,
                                   std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  api::File m{.Name = name, .MimeType = mime_type, .Parents = {realID(parent)}};
  return createLocked(m, std::move(content), mime_type).Id;
}

namespace {
constexpr const char* kDoc = "application/vnd.google-apps.document";
constexpr const char* kSheet = "application/vnd.google-apps.spreadsheet";
}  // namespace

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

void FakeDrive::SetQuota(const api::StorageQuota& q) {
  std::lock_guard<std::mutex> l(mu_);
  quota_ = q;
}

std::vector<std::string> FakeDrive::Permissions(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  return permissions_[id];
}

std::vector<api::File> FakeDrive::AllChildren(const std::string& parent) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<api::File> out;
  for (const auto& id : order_) {
    const api::File& f = nodes_[id].f;
    if (std::find(f.Parents.begin(), f.Parents.end(), realID(parent)) != f.Parents.end()) out.push_back(f);
  }
  return out;
}

void FakeDrive::changeLocked(const std::string& id) {
  api::Change ch{.FileId = id};
  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    const api::File& f = it->second.f;
    ch.Item = api::File{.Name = f.Name, .MimeType = f.MimeType, .Parents = f.Parents};
  }
  changes_.push_back(std::move(ch));
}

void FakeDrive::AddParent(const std::string& id, const std::string& parent) {
  std::lock_guard<std::mutex> l(mu_);
  nodes_[id].f.Parents.push_back(realID(parent));
  children_[realID(parent)].push_back(id);
}

void FakeDrive::SetField(const std::string& id, const std::function<void(api::File&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  api::File& f = nodes_[id].f;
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

void FakeDrive::AddTeamDrive(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  team_drives_.push_back({id, name});
  Node n;
  n.f = api::File{.Id = id, .Name = name, .ModifiedTime = nowText(), .MimeType = api::kFolderMimeType};
  nodes_[id] = n;
}

std::optional<api::File> FakeDrive::Get(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(realID(id));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.f;
}

std::string FakeDrive::Content(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() || !it->second.content ? std::string() : *it->second.content;
}

std::vector<api::File> FakeDrive::Children(const std::string& parent) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<api::File> out;
  for (const auto& id : order_) {
    const api::File& f = nodes_[id].f;
    if (!f.Trashed && std::find(f.Parents.begin(), f.Parents.end(), realID(parent)) != f.Parents.end()) {
      out.push_back(f);
    }
  }
  return out;
}

int FakeDrive::OpenSessions() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(sessions_.size());
}

api::File FakeDrive::createLocked(api::File meta, std::string content, const std::string& media_type) {
  Node n;
  n.f = meta;
  n.f.Id = newID();
  if (n.f.ModifiedTime.empty()) n.f.ModifiedTime = nowText();
  n.f.CreatedTime = nowText();
  if (n.f.Parents.empty()) n.f.Parents = {kRootID};
  for (auto& p : n.f.Parents) p = realID(p);
  if (n.f.MimeType.empty()) n.f.MimeType = media_type.empty() ? "application/octet-stream" : media_type;
  n.f.Owners = {api::User{.Me = true, .EmailAddress = "me@standin.example"}};
  n.f.Spaces = {"drive"};
  if (n.f.MimeType.starts_with("application/vnd.google-apps.") && n.f.MimeType != api::kFolderMimeType) {
    n.document = true;
    n.f.Size = 0;
    n.f.Md5Checksum.clear();
    n.content = std::make_shared<const std::string>(std::move(content));
  } else if (n.f.MimeType != api::kFolderMimeType) {
    n.f.Size = static_cast<int64_t>(content.size());
    n.f.QuotaBytesUsed = n.f.Size;
    n.f.Md5Checksum = md5Hex(content);
    n.content = std::make_shared<const std::string>(std::move(content));
  }
  n.f.WebViewLink = kit_->URL() + "/view/" + n.f.Id;
  nodes_[n.f.Id] = n;
  order_.push_back(n.f.Id);
  seq_[n.f.Id] = next_;  // newID advanced it: monotonic
  for (const auto& p : n.f.Parents) children_[p].push_back(n.f.Id);
  changeLocked(n.f.Id);
  return n.f;
}

api::File FakeDrive::updateLocked(const std::string& id, const api::File& meta, const std::string* content) {
  Node& n = nodes_[id];
  if (!meta.Name.empty()) n.f.Name = meta.Name;
  if (!meta.MimeType.empty()) n.f.MimeType = meta.MimeType;
  if (meta.TrashedSet) n.f.Trashed = meta.Trashed;
  if (!meta.ModifiedTime.empty()) n.f.ModifiedTime = meta.ModifiedTime;
  n.document = n.f.MimeType.starts_with("application/vnd.google-apps.") && n.f.MimeType != api::kFolderMimeType;
  if (content) {
    n.f.Size = n.document ? 0 : static_cast<int64_t>(content->size());
    n.f.QuotaBytesUsed = n.f.Size;
    n.f.Md5Checksum = n.document ? std::string() : md5Hex(*content);
    n.content = std::make_shared<const std::string>(*content);
    if (meta.ModifiedTime.empty()) n.f.ModifiedTime = nowText();
  }
  changeLocked(id);
  return n.f;
}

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

bool FakeDrive::authorized(standin::Call& c) {
  std::string auth = c.Header("Authorization");
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auth.starts_with("Bearer ") && sa_tokens_.count(auth.substr(7))) return true;
  }
  if (oauth_->Authorize(c, jsonw::Marshal(api::ErrorReply(401, "Invalid Credentials", "authError")).value())) {
    return true;
  }
  return false;
}

void FakeDrive::saToken(standin::Call& c) {
  auto form = c.BodyForm();
  if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    c.reply.JSON(400, {{"error", "unsupported_grant_type"}});
    return;
  }
  const std::string& a = form["assertion"];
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
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(a.data()), d2) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(pub);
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
    for (int i = 0; i < 16; i++) rnd[i] = static_cast<unsigned char>(next_ * 31 + i * 7);
    tok = "sa-" + b64url(rnd, sizeof(rnd)) + std::to_string(next_++);
    sa_tokens_[tok] = true;
  }
  c.reply.JSON(200, {{"access_token", tok}, {"token_type", "Bearer"}, {"expires_in", 3600}});
}

void FakeDrive::addRoutes() {
  standin::Standin& s = *kit_;
  s.AddRoute("sa.token", "POST", "/sa/token").Handle([this](standin::Call& c) { saToken(c); });

  s.AddRoute("about.get", "GET", "/api/drive/v3/about").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::About a{.ExportFormats = ExportFormats(), .ImportFormats = ImportFormats()};
    {
      std::lock_guard<std::mutex> l(mu_);
      a.Quota = quota_;
    }
    c.reply.JSON(200, a);
  });

  s.AddRoute("files.export", "GET", "/api/drive/v3/files/{id}/export").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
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
    if (!authorized(c)) return;
    api::File meta = c.BodyJSON().get<api::File>();
    std::lock_guard<std::mutex> l(mu_);
    auto it = nodes_.find(c.Var("id"));
    if (it == nodes_.end() || it->second.f.MimeType == api::kFolderMimeType) {
      fail(c, 404, "File not found: " + c.Var("id") + ".", "notFound");
      return;
    }
    for (const auto& p : meta.Parents) {
      if (!nodes_.count(realID(p))) {
        fail(c, 404, "File not found: " + p + ".", "notFound");
        return;
      }
    }
    const Node src = it->second;
    api::File m = src.f;
    m.Trashed = false;
    if (!meta.Name.empty()) m.Name = meta.Name;
    if (!meta.Description.empty()) m.Description = meta.Description;
    if (!meta.Parents.empty()) m.Parents = meta.Parents;
    if (!meta.ModifiedTime.empty()) m.ModifiedTime = meta.ModifiedTime;
    api::File f = createLocked(m, src.content ? *src.content : std::string(), src.f.MimeType);
    c.reply.JSON(200, f);
  });

  s.AddRoute("permissions.create", "POST", "/api/drive/v3/files/{id}/permissions").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    jsonw::Json body = c.BodyJSON();
    std::lock_guard<std::mutex> l(mu_);
    if (!nodes_.count(c.Var("id"))) {
      fail(c, 404, "File not found: " + c.Var("id") + ".", "notFound");
      return;
    }
    permissions_[c.Var("id")].push_back(body.value("role", "") + "/" + body.value("type", ""));
    c.reply.JSON(200, {{"id", "anyoneWithLink"}});
  });

  s.AddRoute("files.emptyTrash", "DELETE", "/api/drive/v3/files/trash").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->second.f.Trashed) {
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
        if (!authorized(c)) return;
        std::lock_guard<std::mutex> l(mu_);
        c.reply.JSON(200, {{"startPageToken", std::to_string(changes_.size() + 1)}});
      });

  s.AddRoute("changes.list", "GET", "/api/drive/v3/changes").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    const std::string tok = c.Query("pageToken");
    if (tok.empty() || !std::all_of(tok.begin(), tok.end(), ::isdigit)) {
      fail(c, 400, "Invalid Value", "invalid");
      return;
    }
    int size = 100;
    if (!c.Query("pageSize").empty()) size = std::clamp(std::atoi(c.Query("pageSize").c_str()), 1, 1000);
    std::lock_guard<std::mutex> l(mu_);
    size_t start = std::stoul(tok) - 1;
    api::ChangeList out;
    size_t i = std::min(start, changes_.size());
    for (; i < changes_.size() && out.Changes.size() < static_cast<size_t>(size); i++) out.Changes.push_back(changes_[i]);
    if (i < changes_.size()) {
      out.NextPageToken = std::to_string(i + 1);
    } else {
      out.NewStartPageToken = std::to_string(changes_.size() + 1);
    }
    c.reply.JSON(200, out);
  });

  s.AddRoute("files.list", "GET", "/api/drive/v3/files").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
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
    // A search by parents looks only at their children (the query ANDs the parents part).
    // Matches are found first and put in creation order afterwards: a name lookup in a large
    // folder sorts one or two items, not the folder.
    std::vector<std::pair<uint64_t, const api::File*>> found;
    auto consider = [&](const std::string& id) {
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return;
      const api::File& f = it->second.f;
      if (eval(q, f, shared && f.Owners.size() == 1 && !f.Owners[0].Me)) found.emplace_back(seq_[id], &f);
    };
    if (!parents.empty() && !shared) {
      for (const auto& p : parents) {
        auto it = children_.find(p);
        if (it == children_.end()) continue;
        for (const auto& id : it->second) consider(id);
      }
      std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  found.end());
    } else {
      for (const auto& id : order_) consider(id);
    }
    std::vector<const api::File*> matches;
    matches.reserve(found.size());
    for (const auto& [seq, f] : found) matches.push_back(f);
    api::FileList page;
    for (size_t i = start; i < matches.size() && page.Files.size() < static_cast<size_t>(size); i++) {
      page.Files.push_back(*matches[i]);
    }
    if (start + page.Files.size() < matches.size()) page.NextPageToken = gofmt::Sprintf("page-%d", start + page.Files.size());
    c.reply.JSON(200, page);
  });

  s.AddRoute("download", "GET", "/api/drive/v3/files/{id}").Query("alt", "media").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = nodes_.find(c.Var("id"));
    if (it == nodes_.end() || !it->second.content) {
      fail(c, 404, "File not found: " + c.Var("id") + ".", "notFound");
      return;
    }
    if (it->second.document) {
      fail(c, 403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
           "fileNotDownloadable");
      return;
    }
    if (it->second.abusive && c.Query("acknowledgeAbuse") != "true") {
      fail(c, 403, "This file has been identified as malware or spam and cannot be downloaded.",
           "cannotDownloadAbusiveFile");
      return;
    }
    c.reply.Blob(it->second.content, c.Header("Range"));
  });

  s.AddRoute("files.get", "GET", "/api/drive/v3/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = nodes_.find(realID(c.Var("id")));
    if (it == nodes_.end()) {
      fail(c, 404, "File not found: " + c.Var("id") + ".", "notFound");
      return;
    }
    c.reply.JSON(200, it->second.f);
  });

  s.AddRoute("v2.files.get", "GET", "/api/drive/v2/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (!nodes_.count(c.Var("id"))) {
      fail(c, 404, "File not found", "notFound");
      return;
    }
    c.reply.JSON(200, {{"downloadUrl", kit_->URL() + "/download/" + c.Var("id") + "?e=download"}});
  });

  s.AddRoute("v2.download", "GET", "/download/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = nodes_.find(c.Var("id"));
    if (it == nodes_.end() || !it->second.content) {
      fail(c, 404, "File not found", "notFound");
      return;
    }
    c.reply.Blob(it->second.content, c.Header("Range"));
  });

  s.AddRoute("files.create", "POST", "/api/drive/v3/files").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::File meta = c.BodyJSON().get<api::File>();
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& p : meta.Parents) {
      if (!nodes_.count(realID(p))) {
        fail(c, 404, "File not found: " + p + ".", "notFound");
        return;
      }
    }
    c.reply.JSON(200, createLocked(meta, "", ""));
  });

  s.AddRoute("files.update", "PATCH", "/api/drive/v3/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::File meta = c.BodyJSON().get<api::File>();
    std::lock_guard<std::mutex> l(mu_);
    if (!nodes_.count(c.Var("id"))) {
      fail(c, 404, "File not found: " + c.Var("id") + ".", "notFound");
      return;
    }
    const std::string id = c.Var("id");
    auto split = [](const std::string& v) {
      std::vector<std::string> out;
      size_t i = 0;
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
      if (!nodes_.count(realID(p))) {
        fail(c, 404, "File not found: " + p + ".", "notFound");
        return;
      }
    }
    std::vector<std::string>& parents = nodes_[id].f.Parents;
    for (const auto& p : remove) parents.erase(std::remove(parents.begin(), parents.end(), realID(p)), parents.end());
    for (const auto& p : add) {
      if (std::find(parents.begin(), parents.end(), realID(p)) == parents.end()) {
        parents.push_back(realID(p));
        children_[realID(p)].push_back(id);
      }
    }
    c.reply.JSON(200, updateLocked(id, meta, nullptr));
  });

  s.AddRoute("files.delete", "DELETE", "/api/drive/v3/files/{id}").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (!nodes_.erase(c.Var("id"))) {
      fail(c, 404, "File not found: " + c.Var("id") + ".", "notFound");
      return;
    }
    order_.erase(std::remove(order_.begin(), order_.end(), c.Var("id")), order_.end());
    changeLocked(c.Var("id"));
    c.reply.status = 204;
  });

  s.AddRoute("teamdrives.list", "GET", "/api/drive/v3/teamdrives").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    std::lock_guard<std::mutex> l(mu_);
    int size = std::max(1, std::atoi(c.Query("pageSize").c_str()));
    size_t start = c.Query("pageToken").empty() ? 0 : std::stoul(c.Query("pageToken"));
    api::TeamDriveList out;
    for (size_t i = start; i < team_drives_.size() && out.TeamDrives.size() < static_cast<size_t>(size); i++) {
      out.TeamDrives.push_back(team_drives_[i]);
    }
    if (start + out.TeamDrives.size() < team_drives_.size()) {
      out.NextPageToken = std::to_string(start + out.TeamDrives.size());
    }
    c.reply.JSON(200, out);
  });

  auto media = [this](standin::Call& c, const std::string& id) {
    if (!authorized(c)) return;
    const std::string ct = c.Header("Content-Type");
    size_t bp = ct.find("boundary=");
    if (!ct.starts_with("multipart/related") || bp == std::string::npos) {
      fail(c, 400, "Bad multipart request", "badContent");
      return;
    }
    auto parts = splitMultipart(c.body, ct.substr(bp + 9));
    if (parts.size() != 2) {
      fail(c, 400, "Bad multipart request", "badContent");
      return;
    }
    api::File meta = jsonw::Json::parse(parts[0], nullptr, false).get<api::File>();
    std::lock_guard<std::mutex> l(mu_);
    if (!id.empty()) {
      if (!nodes_.count(id)) {
        fail(c, 404, "File not found: " + id + ".", "notFound");
        return;
      }
      c.reply.JSON(200, updateLocked(id, meta, &parts[1]));
      return;
    }
    c.reply.JSON(200, createLocked(meta, parts[1], ""));
  };
  auto start = [this](standin::Call& c, const std::string& id) {
    if (!authorized(c)) return;
    Session sess;
    sess.file_id = id;
    sess.meta = c.BodyJSON().get<api::File>();
    sess.media_type = c.Header("X-Upload-Content-Type");
    if (!c.Header("X-Upload-Content-Length").empty()) sess.total = std::stoll(c.Header("X-Upload-Content-Length"));
    std::lock_guard<std::mutex> l(mu_);
    if (!id.empty() && !nodes_.count(id)) {
      fail(c, 404, "File not found: " + id + ".", "notFound");
      return;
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
      api::File f = sess.file_id.empty() ? createLocked(sess.meta, sess.data, sess.media_type)
                                         : updateLocked(sess.file_id, sess.meta, &sess.data);
      sessions_.erase(it);
      c.reply.JSON(200, f);
      return;
    }
    c.reply.status = 308;
    if (!sess.data.empty()) c.reply.header.Set("Range", gofmt::Sprintf("bytes=0-%d", sess.data.size() - 1));
  });
}

}  // namespace zorvex::drivestandin
