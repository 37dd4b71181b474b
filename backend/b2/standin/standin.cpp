#include "backend/b2/standin/standin.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "lib/gofmt/gofmt.h"

namespace zorvex::b2standin {
namespace {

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

std::string base64Decode(std::string_view in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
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
    if (i + 2 >= in.size()) return std::nullopt;
    int a = hex(in[i + 1]), b = hex(in[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return out;
}

jsonw::Json toJSON(const api::File& f) { return f; }

}  // namespace

Result<std::unique_ptr<FakeB2>> FakeB2::Start(Options opt) {
  std::unique_ptr<FakeB2> f(new FakeB2(std::move(opt)));
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = f->opt_.max_body_bytes}));
  f->addRoutes();
  if (!f->opt_.restrict_bucket.empty()) f->MakeBucket(f->opt_.restrict_bucket);
  return f;
}

FakeB2::~FakeB2() { kit_.reset(); }

void FakeB2::SetNow(int64_t ms) {
  std::lock_guard<std::mutex> l(mu_);
  now_ms_ = ms;
}

void FakeB2::ExpireTokens() {
  std::lock_guard<std::mutex> l(mu_);
  tokens_.clear();
}

int64_t FakeB2::nowMs() {
  if (now_ms_ != 0) return now_ms_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t FakeB2::uploadTime(Bucket& b, const std::string& name) {
  int64_t t = nowMs();
  for (const auto& v : b.versions) {
    if (v.f.Name == name) t = std::max(t, v.f.UploadTimestamp.Millis() + 1);
  }
  return t;
}

std::string FakeB2::MakeBucket(const std::string& name, const std::string& type) {
  std::lock_guard<std::mutex> l(mu_);
  if (Bucket* b = bucketByName(name)) return b->b.ID;
  std::string id = "bucket" + std::to_string(next_id_++);
  buckets_[id] = Bucket{.b = {.ID = id, .AccountID = opt_.account, .Name = name, .Type = type}};
  return id;
}

api::File FakeB2::AddVersion(const std::string& bucket, const std::string& name, const std::string& content,
                             const std::string& action, int64_t upload_ms, api::Info info) {
  std::string bid = MakeBucket(bucket);
  std::lock_guard<std::mutex> l(mu_);
  Bucket& b = buckets_[bid];
  Version v;
  v.bucket_id = bid;
  v.content = std::make_shared<const std::string>(action == "upload" ? content : std::string());
  v.f.ID = "file" + std::to_string(next_id_++);
  v.f.Name = name;
  v.f.Action = action;
  v.f.Size = static_cast<int64_t>(v.content->size());
  v.f.UploadTimestamp = api::Timestamp::FromMillis(upload_ms != 0 ? upload_ms : uploadTime(b, name));
  v.f.SHA1 = action == "upload" ? sha1Hex(*v.content) : "none";
  v.f.ContentType = action == "hide" ? "" : "application/octet-stream";
  v.f.Info_ = std::move(info);
  b.versions.push_back(v);
  return v.f;
}

std::vector<api::File> FakeB2::Versions(const std::string& bucket) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<api::File> out;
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

void FakeB2::Corrupt(const std::string& file_id, std::string content) {
  std::lock_guard<std::mutex> l(mu_);
  if (Version* v = versionByID(file_id)) v->content = std::make_shared<const std::string>(std::move(content));
}

int FakeB2::UploadURLsIssued() {
  std::lock_guard<std::mutex> l(mu_);
  return upload_urls_;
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

std::vector<const FakeB2::Version*> FakeB2::sorted(const Bucket& b) const {
  std::vector<const Version*> vs;
  vs.reserve(b.versions.size());
  for (const auto& v : b.versions) vs.push_back(&v);
  std::stable_sort(vs.begin(), vs.end(), [](const Version* x, const Version* y) {
    if (x->f.Name != y->f.Name) return x->f.Name < y->f.Name;
    return x->f.UploadTimestamp.Millis() > y->f.UploadTimestamp.Millis();
  });
  return vs;
}

void FakeB2::fail(standin::Call& c, int status, const std::string& code, const std::string& message) {
  c.reply.JSON(status, {{"status", status}, {"code", code}, {"message", message}});
}

bool FakeB2::authorized(standin::Call& c) {
  std::string tok = c.Header("Authorization");
  std::lock_guard<std::mutex> l(mu_);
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
  const std::string api_root = "/api/b2api/v1/";

  s.AddRoute("b2_authorize_account", "GET", "/b2api/v1/b2_authorize_account").Handle([this](standin::Call& c) {
    std::string auth = c.Header("Authorization");
    std::string creds = auth.starts_with("Basic ") ? base64Decode(auth.substr(6)) : std::string();
    if (creds != opt_.account + ":" + opt_.key) return fail(c, 401, "unauthorized", "invalid authorization");
    std::lock_guard<std::mutex> l(mu_);
    std::string tok = "tok" + std::to_string(next_id_++);
    tokens_.insert(tok);
    api::AuthorizeAccountResponse r;
    r.AccountID = opt_.account;
    r.APIURL = kit_->URL() + "/api";
    r.DownloadURL = kit_->URL() + "/download";
    r.AuthorizationToken = tok;
    r.MinimumPartSize = 5000000;
    r.RecommendedPartSize = 100000000;
    r.AbsoluteMinimumPartSize = 5000000;
    r.Allowed_.Capabilities = opt_.capabilities;
    if (!opt_.restrict_bucket.empty()) {
      if (Bucket* b = bucketByName(opt_.restrict_bucket)) {
        r.Allowed_.BucketID = b->b.ID;
        r.Allowed_.BucketName = b->b.Name;
      } else {
        r.Allowed_.BucketID = "gone";
      }
    }
    c.reply.JSON(200, r);
  });

  s.AddRoute("b2_list_buckets", "POST", api_root + "b2_list_buckets").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::ListBucketsRequest req = c.BodyJSON().get<api::ListBucketsRequest>();
    std::lock_guard<std::mutex> l(mu_);
    api::ListBucketsResponse r;
    for (const auto& [id, b] : buckets_) {
      if (!req.BucketID.empty() && req.BucketID != id) continue;
      r.Buckets.push_back(b.b);
    }
    c.reply.JSON(200, r);
  });

  s.AddRoute("b2_create_bucket", "POST", api_root + "b2_create_bucket").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::CreateBucketRequest req = c.BodyJSON().get<api::CreateBucketRequest>();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (opt_.foreign_buckets.contains(req.Name) || bucketByName(req.Name)) {
        return fail(c, 400, "duplicate_bucket_name", "Bucket name is already in use.");
      }
    }
    std::string id = MakeBucket(req.Name, req.Type);
    std::lock_guard<std::mutex> l(mu_);
    c.reply.JSON(200, buckets_[id].b);
  });

  s.AddRoute("b2_delete_bucket", "POST", api_root + "b2_delete_bucket").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::DeleteBucketRequest req = c.BodyJSON().get<api::DeleteBucketRequest>();
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketByID(req.ID);
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + req.ID);
    if (!b->versions.empty()) return fail(c, 400, "cannot_delete_non_empty_bucket", "Cannot delete non-empty bucket");
    api::Bucket out = b->b;
    buckets_.erase(req.ID);
    c.reply.JSON(200, out);
  });

  auto listing = [this](standin::Call& c, bool versions) {
    if (!authorized(c)) return;
    api::ListFileNamesRequest req = c.BodyJSON().get<api::ListFileNamesRequest>();
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketByID(req.BucketID);
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + req.BucketID);
    if (req.MaxFileCount < 0 || req.MaxFileCount > 10000) {
      return fail(c, 400, "bad_request", "maxFileCount out of range: " + std::to_string(req.MaxFileCount));
    }
    // The whole listing, folded at the delimiter, then paged.
    std::vector<api::File> all;
    std::string last_name;
    std::string last_folder;
    for (const Version* vp : sorted(*b)) {
      const Version& v = *vp;
      if (!v.f.Name.starts_with(req.Prefix)) continue;
      if (!versions) {
        if (v.f.Name == last_name) continue;  // only the newest of each name
        last_name = v.f.Name;
        if (v.f.Action != "upload") continue;
      }
      std::string rest = v.f.Name.substr(req.Prefix.size());
      if (!req.Delimiter.empty()) {
        size_t d = rest.find(req.Delimiter);
        if (d != std::string::npos) {
          std::string folder = req.Prefix + rest.substr(0, d + req.Delimiter.size());
          if (folder != last_folder) {
            last_folder = folder;
            api::File f;
            f.Name = folder;
            f.Action = "folder";
            all.push_back(f);
          }
          continue;
        }
      }
      all.push_back(v.f);
    }
    size_t pos = 0;
    while (pos < all.size() && all[pos].Name < req.StartFileName) pos++;
    if (versions && !req.StartFileID.empty()) {
      size_t p = pos;
      while (p < all.size() && all[p].Name == req.StartFileName && all[p].ID != req.StartFileID) p++;
      if (p < all.size() && all[p].ID == req.StartFileID) pos = p;
    }
    const size_t limit = req.MaxFileCount > 0 ? static_cast<size_t>(req.MaxFileCount) : 100;
    jsonw::Json files = jsonw::Json::array();
    size_t end = std::min(all.size(), pos + limit);
    for (size_t i = pos; i < end; i++) files.push_back(toJSON(all[i]));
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
    api::GetUploadURLRequest req = c.BodyJSON().get<api::GetUploadURLRequest>();
    std::lock_guard<std::mutex> l(mu_);
    if (!bucketByID(req.BucketID)) return fail(c, 400, "bad_bucket_id", "Bucket does not exist: " + req.BucketID);
    int n = ++upload_urls_;
    std::string url = kit_->URL() + "/upload/" + req.BucketID + "/" + std::to_string(n);
    std::string tok = "up" + std::to_string(n);
    upload_tokens_[url] = tok;
    c.reply.JSON(200, api::GetUploadURLResponse{.BucketID = req.BucketID, .UploadURL = url, .AuthorizationToken = tok});
  });

  s.AddRoute("b2_upload_file", "POST", "/upload/{bucket}/{n}").Handle([this](standin::Call& c) {
    std::string url = kit_->URL() + "/upload/" + c.Var("bucket") + "/" + c.Var("n");
    std::lock_guard<std::mutex> l(mu_);
    auto tok = upload_tokens_.find(url);
    if (tok == upload_tokens_.end() || tok->second != c.Header("Authorization")) {
      return fail(c, 401, "bad_auth_token", "Invalid upload authorization token");
    }
    Bucket* b = bucketByID(c.Var("bucket"));
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
    std::optional<std::string> name = percentDecode(c.Header(std::string(api::kFileNameHeader)));
    if (!name || name->empty()) return fail(c, 400, "bad_request", "Bad file name");
    std::string body = c.body;
    std::string cl = c.Header("Content-Length");
    if (cl.empty() || cl != std::to_string(body.size())) {
      return fail(c, 400, "bad_request", "Content-Length does not match the body");
    }
    std::string sha = c.Header(std::string(api::kSHA1Header));
    if (sha == api::kSHA1AtEnd) {
      if (body.size() < 40) return fail(c, 400, "bad_request", "Body too short for the trailing SHA1");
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
    v.f.UploadTimestamp = api::Timestamp::FromMillis(uploadTime(*b, *name));
    v.f.SHA1 = sha;
    v.f.ContentType = c.Header("Content-Type");
    for (const auto& [k, val] : c.req->header()) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (lk.starts_with(api::kHeaderPrefix) && !val.empty()) v.f.Info_[lk.substr(api::kHeaderPrefix.size())] = val.front();
    }
    b->versions.push_back(v);
    api::FileInfo fi{.ID = v.f.ID, .Name = v.f.Name, .Action = "upload", .AccountID = opt_.account,
                     .BucketID = b->b.ID, .Size = v.f.Size, .UploadTimestamp = v.f.UploadTimestamp,
                     .SHA1 = v.f.SHA1, .ContentType = v.f.ContentType, .Info_ = v.f.Info_};
    c.reply.JSON(200, fi);
  });

  s.AddRoute("b2_hide_file", "POST", api_root + "b2_hide_file").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::HideFileRequest req = c.BodyJSON().get<api::HideFileRequest>();
    std::unique_lock<std::mutex> l(mu_);
    Bucket* b = bucketByID(req.BucketID);
    if (!b) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
    std::optional<std::string> newest;
    for (const Version* v : sorted(*b)) {
      if (v->f.Name == req.Name) {
        newest = v->f.Action;
        break;
      }
    }
    if (!newest) return fail(c, 404, "no_such_file", "File not present: " + req.Name);
    if (*newest == "hide") return fail(c, 400, "already_hidden", "File already hidden: " + req.Name);
    std::string name = b->b.Name;
    l.unlock();
    api::File f = AddVersion(name, req.Name, "", "hide");
    c.reply.JSON(200, f);
  });

  s.AddRoute("b2_delete_file_version", "POST", api_root + "b2_delete_file_version").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::DeleteFileRequest req = c.BodyJSON().get<api::DeleteFileRequest>();
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = nullptr;
    Version* v = versionByID(req.ID, &b);
    if (!v || v->f.Name != req.Name) return fail(c, 400, "file_not_present", "File not present: " + req.Name);
    api::File out = v->f;
    std::erase_if(b->versions, [&](const Version& x) { return x.f.ID == req.ID; });
    c.reply.JSON(200, {{"fileId", out.ID}, {"fileName", out.Name}});
  });

  s.AddRoute("b2_copy_file", "POST", api_root + "b2_copy_file").Handle([this](standin::Call& c) {
    if (!authorized(c)) return;
    api::CopyFileRequest req = c.BodyJSON().get<api::CopyFileRequest>();
    std::lock_guard<std::mutex> l(mu_);
    Bucket* src_bucket = nullptr;
    Version* src = versionByID(req.SourceID, &src_bucket);
    if (!src || src->f.Action != "upload") return fail(c, 400, "bad_request", "source file not found");
    Bucket* dst = req.DestBucketID.empty() ? src_bucket : bucketByID(req.DestBucketID);
    if (!dst) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
    Version v = *src;
    v.bucket_id = dst->b.ID;
    v.f.ID = "file" + std::to_string(next_id_++);
    v.f.Name = req.Name;
    v.f.UploadTimestamp = api::Timestamp::FromMillis(uploadTime(*dst, req.Name));
    if (req.MetadataDirective == "REPLACE") {
      v.f.ContentType = req.ContentType;
      v.f.Info_ = req.Info_;
    }
    dst->versions.push_back(v);
    api::FileInfo fi{.ID = v.f.ID, .Name = v.f.Name, .Action = "copy", .AccountID = opt_.account,
                     .BucketID = dst->b.ID, .Size = v.f.Size, .UploadTimestamp = v.f.UploadTimestamp,
                     .SHA1 = v.f.SHA1, .ContentType = v.f.ContentType, .Info_ = v.f.Info_};
    c.reply.JSON(200, fi);
  });

  s.AddRoute("b2_get_download_authorization", "POST", api_root + "b2_get_download_authorization")
      .Handle([this](standin::Call& c) {
        if (!authorized(c)) return;
        api::GetDownloadAuthorizationRequest req = c.BodyJSON().get<api::GetDownloadAuthorizationRequest>();
        std::lock_guard<std::mutex> l(mu_);
        if (!bucketByID(req.BucketID)) return fail(c, 400, "bad_bucket_id", "Bucket does not exist");
        if (req.ValidDurationInSeconds < 1 || req.ValidDurationInSeconds > 604800) {
          return fail(c, 400, "bad_request", "validDurationInSeconds out of range");
        }
        std::string tok = "dl" + std::to_string(next_id_++);
        download_tokens_[tok] = {req.BucketID, req.FileNamePrefix};
        c.reply.JSON(200, api::GetDownloadAuthorizationResponse{
                              .BucketID = req.BucketID, .FileNamePrefix = req.FileNamePrefix, .AuthorizationToken = tok});
      });

  auto serve = [this](standin::Call& c, Version* v, Bucket* b) {
    // Private buckets need the account token or a download token covering the name.
    if (b->b.Type != "allPublic") {
      std::string tok = c.Header("Authorization");
      if (tok.empty()) tok = c.Query("Authorization");
      bool ok = tokens_.contains(tok);
      if (auto it = download_tokens_.find(tok); it != download_tokens_.end()) {
        ok = it->second.first == b->b.ID && v->f.Name.starts_with(it->second.second);
      }
      if (!ok) return fail(c, 401, "bad_auth_token", "Invalid authorization token");
    }
    c.reply.Blob(v->content, c.Header("Range"));
    if (c.reply.status == 416) return;
    c.reply.header.Set("Content-Type", v->f.ContentType);
    c.reply.header.Set("X-Bz-File-Id", v->f.ID);
    c.reply.header.Set("X-Bz-File-Name", v->f.Name);
    c.reply.header.Set(std::string(api::kSHA1Header), v->f.SHA1);
    for (const auto& [k, val] : v->f.Info_) c.reply.header.Set(std::string(api::kHeaderPrefix) + k, val);
  };
  s.AddRoute("b2_download_file_by_id", "GET", "/download/b2api/v1/b2_download_file_by_id")
      .Handle([this, serve](standin::Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        Bucket* b = nullptr;
        Version* v = versionByID(c.Query("fileId"), &b);
        if (!v || v->f.Action != "upload") return fail(c, 404, "not_found", "file not found");
        serve(c, v, b);
      });
  s.AddRoute("b2_download_file_by_name", "GET", "/download/file/{bucket}/*").Handle([this, serve](standin::Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketByName(c.Var("bucket"));
    if (!b) return fail(c, 404, "not_found", "bucket not found");
    std::string name = c.Var("*");
    for (const Version* sv : sorted(*b)) {
      if (sv->f.Name != name) continue;
      if (sv->f.Action != "upload") break;
      return serve(c, const_cast<Version*>(sv), b);
    }
    fail(c, 404, "not_found", "file not found: " + name);
  });
}

}  // namespace zorvex::b2standin
