#include "backend/webdav/standin/test_standin.h"

#include <openssl/evp.h>

#include "lib/gofmt/gofmt.h"
#include "fs/rest/url.h"

namespace zorvex::backend::webdav::standin {
namespace {

using zorvex::standin::Call;

// Writes two upper-case digits per byte, high half first, so 0x3F becomes "3F". n is the digest
// length EVP_Digest reports: 20 bytes for SHA-1, 16 for MD5.
std::string HexDigest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += kHex[out[i] >> 4];
    s += kHex[out[i] & 15];
  }
  return s;
}

// The tree path of a request: the decoded path after "/dav/", without a trailing slash.
std::string TreePath(const std::string& path) {
  // "/dav/" has five characters. The minimum keeps substr from throwing on the shorter "/dav",
  // which then means the root like "/dav/" does; "/dav/a/b/" gives "a/b".
  std::string p = path.substr(std::min<size_t>(path.size(), 5));
  while (p.ends_with("/")) p.pop_back();
  return p;
}

// "a/b/c" gives "a/b" and "a" gives the empty root path. As the root is in dirs_, the parent
// checks of MKCOL and PUT pass for top-level names.
std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// The tree path a Destination header names.
std::string DestPath(const std::string& dest) {
  // The header may hold a full URL, so everything before "/dav/" is skipped. A header without it
  // gives the empty path.
  size_t at = dest.find("/dav/");
  if (at == std::string::npos) return std::string();
  std::string raw = dest.substr(at);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Decodes only when two characters follow the percent sign; a cut-off escape at the end is
    // copied as it is. In "/dav/a%20b" the digits "20" become a space, i skips them, and the
    // result is "a b". std::stoi throws if the first character is no hex digit.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return TreePath(out);
}

}  // namespace

Result<std::unique_ptr<DavStandin>> DavStandin::Start(Options o) {
  std::unique_ptr<DavStandin> d(new DavStandin(std::move(o)));
  // The root must exist before requests come in, and kit_ must be set before Routes, which
  // registers on it. The handlers capture this, so the object has to outlive their use.
  d->dirs_.insert("");
  ZX_ASSIGN_OR_RETURN(d->kit_, zorvex::standin::Standin::Start({}));
  d->Routes();
  return d;
}

// Returns a copy taken under the lock; a path without a PUT gives a default Upload.
Upload DavStandin::LastUpload(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(path);
  return it == uploads_.end() ? Upload{} : it->second;
}

std::vector<std::string> DavStandin::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

// Replaces an existing file. The parent is neither created nor checked, and a PROPFIND of a
// directory missing from dirs_ answers 404.
void DavStandin::AddFile(const std::string& path, std::string content, int64_t mtime) {
  std::lock_guard lock(mu_);
  files_[path] = {std::move(content), mtime};
}

void DavStandin::Routes() {
  // Writes the 401 itself, so a handler must return at once when this yields false. Without an
  // authorize option every request passes. The token and sign-in routes do not use it, as a client
  // has no cookies yet when it calls them.
  auto gate = [this](Call& c) {
    if (opt_.authorize && !opt_.authorize(c)) {
      c.reply.Text(401, "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                        "<s:exception>NotAuthenticated</s:exception><s:message>No valid token</s:message></d:error>",
                   "application/xml");
      return false;
    }
    return true;
  };
  kit_->AddRoute("PROPFIND", "PROPFIND", "/dav/*").Handle([this, gate](Call& c) {
    if (!gate(c)) return;
    std::string p = TreePath(c.req->path());
    // A quota query is recognised by the property name in its body and answered without consulting
    // the tree. An unset option leaves its property out, which lets a test imitate a server that
    // reports only part of the quota.
    if (c.body.find("quota-available-bytes") != std::string::npos) {
      std::string props;
      if (opt_.quota_available) props += "<d:quota-available-bytes>" + *opt_.quota_available + "</d:quota-available-bytes>";
      if (opt_.quota_used) props += "<d:quota-used-bytes>" + *opt_.quota_used + "</d:quota-used-bytes>";
      c.reply.Text(207, "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/</d:href><d:propstat><d:prop>" + props +
                            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>",
                   "application/xml");
      return;
    }
    if (opt_.depth1_not_found && c.Header("Depth") == "1") return c.reply.Text(404, "not found");
    std::lock_guard lock(mu_);
    bool is_dir = dirs_.contains(p);
    if (!is_dir && !files_.contains(p)) {
      c.reply.Text(404, "not found");
      return;
    }
    // Runs with mu_ held by the handler. A path passed with dir false must be in files_, or at()
    // throws. Directories get a trailing slash, except the root, whose "/dav/" already ends in
    // one.
    auto entry = [&](const std::string& path, bool dir) {
      std::string href = "/dav/" + rest::URLPathEscape(path) + (dir && !path.empty() ? "/" : "");
      std::string props;
      if (dir) {
        props = "<d:resourcetype><d:collection/></d:resourcetype>";
      } else {
        const File& f = files_.at(path);
        props = gofmt::Sprintf("<d:resourcetype/><d:getcontentlength>%d</d:getcontentlength>"
                               "<d:getlastmodified>%s</d:getlastmodified>",
                               f.content.size(), Time::Unix(f.mtime).UTC().Format("%a, %d %b %Y %H:%M:%S GMT"));
        if (opt_.checksums) {
          props += "<oc:checksums><oc:checksum>SHA1:" + HexDigest(EVP_sha1(), f.content) + " MD5:" +
                   HexDigest(EVP_md5(), f.content) + " ADLER32:00000000</oc:checksum></oc:checksums>";
        }
      }
      return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
             "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\">";
    body += entry(p, is_dir);
    // Any depth but "0", including a missing header, lists one level: "infinity" does not descend
    // further.
    if (is_dir && c.Header("Depth") != "0") {
      // A direct child has the prefix and no slash after it: for "a" the prefix is "a/", so "a/b"
      // is listed and "a/b/c" is not. For the root the prefix is empty, and the test for an empty
      // name keeps the root from listing itself.
      std::string prefix = p.empty() ? "" : p + "/";
      for (const std::string& d : dirs_) {
        if (!d.empty() && d.starts_with(prefix) && d != p && d.find('/', prefix.size()) == std::string::npos) body += entry(d, true);
      }
      for (const auto& [f, _] : files_) {
        if (f.starts_with(prefix) && f.find('/', prefix.size()) == std::string::npos) body += entry(f, false);
      }
    }
    body += "</d:multistatus>";
    c.reply.Text(207, body, "application/xml; charset=utf-8");
  });
  kit_->AddRoute("MKCOL", "MKCOL", "/dav/*").Handle([this, gate](Call& c) {
    if (!gate(c)) return;
    std::string p = TreePath(c.req->path());
    std::lock_guard lock(mu_);
    // Existence is tested before the parent, so a MKCOL of the root answers 405 and not 201.
    if (dirs_.contains(p) || files_.contains(p)) return c.reply.Text(405, "exists");
    if (!dirs_.contains(Parent(p))) return c.reply.Text(409, "no parent");
    dirs_.insert(p);
    c.reply.status = 201;
  });
  kit_->AddRoute("PUT", "PUT", "/dav/*").Handle([this, gate](Call& c) {
    if (!gate(c)) return;
    std::string p = TreePath(c.req->path());
    std::lock_guard lock(mu_);
    if (!dirs_.contains(Parent(p))) return c.reply.Text(409, "no parent");
    Upload u{c.Header("X-OC-Mtime"), c.Header("OC-Checksum"), c.Header("Transfer-Encoding") == "chunked"};
    uploads_[p] = u;
    // Clients may send fractional seconds; the cast cuts them off, so "1700000000.5" is stored as
    // 1700000000. Without the header the time is 0, the start of 1970.
    int64_t mtime = u.mtime.empty() ? 0 : static_cast<int64_t>(std::stod(u.mtime));
    files_[p] = {c.body, mtime};
    c.reply.status = 201;
  });
  kit_->AddRoute("GET", "GET", "/dav/*").Handle([this, gate](Call& c) {
    if (!gate(c)) return;
    std::lock_guard lock(mu_);
    auto it = files_.find(TreePath(c.req->path()));
    if (it == files_.end()) return c.reply.Text(404, "not found");
    // The reply gets its own copy of the content, so a later PUT or DELETE cannot change it after
    // the lock is released.
    c.reply.Blob(std::make_shared<const std::string>(it->second.content), c.Header("Range"));
  });
  kit_->AddRoute("DELETE", "DELETE", "/dav/*").Handle([this, gate](Call& c) {
    if (!gate(c)) return;
    std::string p = TreePath(c.req->path());
    std::lock_guard lock(mu_);
    if (files_.erase(p) > 0) return void(c.reply.status = 204);
    if (!dirs_.contains(p)) return c.reply.Text(404, "not found");
    // The slash confines the removal to the subtree: deleting "a" removes "a/b" but spares "ab".
    // For the root the prefix is empty and matches everything, which is why the root is inserted
    // again below.
    std::string prefix = p.empty() ? "" : p + "/";
    std::erase_if(files_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
    std::erase_if(dirs_, [&](const std::string& d) { return d == p || d.starts_with(prefix); });
    dirs_.insert("");
    c.reply.status = 204;
  });
  for (const char* method : {"COPY", "MOVE"}) {
    // move is captured by value, giving each of the two routes its own setting. The source is
    // looked up in files_ only, so copying or moving a directory answers 404.
    kit_->AddRoute(method, method, "/dav/*").Handle([this, gate, move = std::string(method) == "MOVE"](Call& c) {
      if (!gate(c)) return;
      std::string from = TreePath(c.req->path());
      std::string to = DestPath(c.Header("Destination"));
      std::lock_guard lock(mu_);
      auto it = files_.find(from);
      if (it == files_.end()) return c.reply.Text(404, "not found");
      if (files_.contains(to) && c.Header("Overwrite") == "F") return c.reply.Text(412, "exists");
      // Working on a copy lets X-OC-Mtime change the target's time while the source of a COPY
      // keeps its own.
      File f = it->second;
      if (!c.Header("X-OC-Mtime").empty()) f.mtime = static_cast<int64_t>(std::stod(c.Header("X-OC-Mtime")));
      files_[to] = f;
      if (move) files_.erase(from);
      c.reply.status = 201;
    });
  }
  kit_->AddRoute("token", "POST", "/extSTS.srf").Handle([this](Call& c) {
    std::string answer;
    {
      std::lock_guard lock(mu_);
      token_requests_.push_back(c.body);
      answer = opt_.token_answer;
    }
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><S:Envelope xmlns:S=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wst=\"http://schemas.xmlsoap.org/ws/2005/02/trust\" "
        "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
        "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" "
        "xmlns:psf=\"urn:standin:fault\"><S:Body>";
    // "fault" gives a SOAP fault with status 500, "notenvelope" a well-formed page with the wrong
    // root, and every other value a token.
    if (answer == "fault") {
      c.reply.Text(500, head + "<S:Fault><S:Code><S:Value>S:Sender</S:Value></S:Code><S:Reason><S:Text xml:lang=\"en-US\">"
                               "Authentication Failure</S:Text></S:Reason><S:Detail><psf:error><psf:value>0x80048821</psf:value>"
                               "<psf:internalerror><psf:text>bad password</psf:text></psf:internalerror></psf:error>"
                               "</S:Detail></S:Fault></S:Body></S:Envelope>",
                   "application/soap+xml");
    } else if (answer == "notenvelope") {
      c.reply.Text(200, "<html><body>maintenance</body></html>", "text/html");
    } else {
      // The ampersand in the token is escaped here and plain in the sign-in route's comparison, so
      // the client must decode the XML text before it posts the token.
      c.reply.Text(200, head + "<wst:RequestSecurityTokenResponse><wst:TokenType>urn:passport:compact</wst:TokenType>"
                               "<wst:Lifetime><wsu:Created>2026-01-02T03:04:05Z</wsu:Created><wsu:Expires>2026-01-03T03:04:05Z</wsu:Expires></wst:Lifetime>"
                               "<wst:RequestedSecurityToken><wsse:BinarySecurityToken Id=\"Compact0\">t=SECRET-TOKEN&amp;p=</wsse:BinarySecurityToken>"
                               "</wst:RequestedSecurityToken></wst:RequestSecurityTokenResponse></S:Body></S:Envelope>",
                   "application/soap+xml");
    }
  });
  // rtFa comes with the redirect itself and the usable FedAuth only from the page it leads to, so
  // a client has to collect cookies from both answers. The FedAuth set here is a decoy: its path
  // "/elsewhere" does not cover the sign-in page, so it must not be picked.
  kit_->AddRoute("signin", "POST", "/_forms/default.aspx").Handle([this](Call& c) {
    if (c.body != "t=SECRET-TOKEN&p=") return c.reply.Text(403, "bad token");
    std::lock_guard lock(mu_);
    c.reply.status = 302;
    c.reply.header.Set("Location", "/_forms/done");
    c.reply.header.Add("Set-Cookie", "rtFa=" + rtfa_ + "; path=/; secure; HttpOnly");
    c.reply.header.Add("Set-Cookie", "other=x; path=/");
    c.reply.header.Add("Set-Cookie", "FedAuth=WRONG-PATH; path=/elsewhere");
  });
  kit_->AddRoute("signin-done", "GET", "/_forms/done").Handle([this](Call& c) {
    std::lock_guard lock(mu_);
    c.reply.header.Add("Set-Cookie", "FedAuth=" + fedauth_ + "; path=/; secure; HttpOnly");
    c.reply.Text(200, "signed in");
  });
}

}  // namespace zorvex::backend::webdav::standin
