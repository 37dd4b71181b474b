/*
 * Builds, signs and sends Blob service requests, then turns the answers into plain structs or
 * errors. Each client operation picks the method, query parameters and headers, and passes them to
 * send, which merges in the handle's own query, signs when an account is set, and converts a
 * status outside 200–299 into a StorageError. The open answer then goes to closeBody when only
 * success matters, to readXML for listings, or on to the caller for a download. Signing must come
 * last, because StringToSign reads the finished URL, headers and body length. The client keeps no
 * state between calls, so paging markers and block lists are the caller's to carry.
 */
#include "backend/azureblob/api/api.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <pugixml.hpp>

#include "fs/fshttp/ranged.h"
#include "lib/gofmt/gofmt.h"
#include "fs/rest/url.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::azureblob::api {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  // A value of nothing but blanks and tabs becomes empty; without this return, the substr below
  // would get npos as its start.
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}


// The conversion to UTC must come before formatting, since "GMT" is literal text in the pattern
// and would otherwise label a local time.
std::string httpDate(Time t) { return t.UTC().Format("%a, %d %b %Y %H:%M:%S GMT"); }

// Gives nothing for a missing or malformed date, which the callers here turn into a default Time,
// so a bad date does not fail a whole listing.
std::optional<Time> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return std::nullopt;
  // timegm reads the broken-down time as UTC; mktime would shift it by the local time zone.
  return Time::Unix(timegm(&tm));
}

// Percent-encoding of one path element or a blob name (its "/" kept).
std::string escapePath(std::string_view s) { return strings::PercentEncode(s, "/"); }

// The decoded form of a query element ("+" is a blank).
std::string queryUnescape(std::string_view in) { return strings::PercentDecodeLenient(in, /*plus_is_space=*/true); }

// The XML text of a child element, or empty.
std::string text(const pugi::xml_node& n, const char* child) { return n.child(child).text().as_string(); }

}  // namespace

std::string Base64(std::string_view in) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes give 4 * (6 / 3) + 1 = 9. The resize below drops the NUL again, leaving 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads like "404 BlobNotFound: text"; without a code it is "404 unknown", and without a message
// the colon part is left out.
std::string StorageError::Message() const {
  std::string m = gofmt::Sprintf("%d %s", status_, code_.empty() ? std::string("unknown") : code_);
  if (!message_.empty()) m += ": " + message_;
  return m;
}

const StorageError* AsStorageError(const Error& err) { return errors::As<StorageError>(err); }

// Splits at the first "?" and brings the base into a form without trailing slashes, which Child
// and the path signing build on. The scheme is compared as written, so only lower-case "http" and
// "https" pass.
Result<Handle> Handle::Parse(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || (url.substr(0, scheme) != "http" && url.substr(0, scheme) != "https")) {
    return errors::Errorf("parse %q: not an absolute http or https URL", std::string(url));
  }
  Handle h;
  size_t q = url.find('?');
  h.base = std::string(url.substr(0, q));
  if (q != std::string_view::npos) h.query = std::string(url.substr(q + 1));
  size_t host_start = scheme + 3;
  if (h.base.size() <= host_start || h.base[host_start] == '/') {
    return errors::Errorf("parse %q: no host", std::string(url));
  }
  while (h.base.ends_with("/") && h.base.size() > host_start + 1 && h.base.find('/', host_start) != h.base.size() - 1) {
    h.base.pop_back();
  }
  if (h.base.ends_with("/") && h.base.find('/', host_start) == h.base.size() - 1) h.base.pop_back();
  return h;
}

// Parse leaves no trailing slash, so adding "/" gives exactly one separator. The shared access
// query is copied along and so keeps authorising requests for the child.
Handle Handle::Child(std::string_view name) const {
  Handle h = *this;
  h.base += "/" + escapePath(name);
  return h;
}

std::string Handle::Redacted() const {
  if (query.empty()) return base;
  std::string out;
  size_t i = 0;
  // The bound includes query.size() so that an empty last element, after a trailing "&", is kept.
  // After the last element i becomes size + 1 and the loop ends.
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string part = query.substr(i, j - i);
    if (part.starts_with("sig=")) part = "sig=XXXX";
    if (!out.empty()) out += "&";
    out += part;
    i = j + 1;
  }
  return base + "?" + out;
}

std::string Handle::ContainerName(bool emulator_layout) const {
  size_t scheme = base.find("://");
  size_t slash = base.find('/', scheme + 3);
  if (slash == std::string::npos) return {};
  std::string path = base.substr(slash + 1);
  if (emulator_layout) {
    size_t s = path.find('/');
    if (s == std::string::npos) return {};
    path = path.substr(s + 1);
  }
  return path.substr(0, path.find('/'));
}

// The service rebuilds this same text from the request it receives, so the order of the lines, the
// empty ones included, is fixed and any difference makes the signature fail.
std::string StringToSign(const httpclient::Request& req, std::string_view account) {
  auto get = [&](const char* name) { return req.header.Get(name); };
  // A zero length is signed as an empty line, not as "0", which is the service's rule for this
  // signing scheme.
  std::string length = req.body && req.content_length > 0 ? std::to_string(req.content_length) : std::string();
  // The lone newline after Content-Type is the Date slot, left empty because send puts the time in
  // x-ms-date, signed further down. The Range slot likewise stays empty for GetBlob, which uses
  // x-ms-range.
  std::string s = req.method + "\n" + get("Content-Encoding") + "\n" + get("Content-Language") + "\n" + length + "\n" +
                  get("Content-MD5") + "\n" + get("Content-Type") + "\n" + "\n" + get("If-Modified-Since") + "\n" +
                  get("If-Match") + "\n" + get("If-None-Match") + "\n" + get("If-Unmodified-Since") + "\n" +
                  get("Range") + "\n";
  // The map supplies the required sorting by lower-case name.
  std::map<std::string, std::string> ms;
  for (const auto& [k, vals] : req.header) {
    std::string lk = lower(k);
    if (lk.starts_with("x-ms-") && !vals.empty()) ms[lk] = trim(vals.front());
  }
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  // The resource: "/account" and the escaped path, then the query parameters, names in lower case
  // and sorted, values decoded.
  size_t scheme = req.url.find("://");
  size_t slash = req.url.find('/', scheme + 3);
  size_t q = req.url.find('?');
  std::string path = slash == std::string::npos || (q != std::string::npos && slash > q)
                         ? "/"
                         : req.url.substr(slash, q == std::string::npos ? std::string::npos : q - slash);
  // The path is signed in its escaped form, as sent. In the emulator's layout the account
  // therefore appears twice, as in "/acct/acct/data".
  s += "/" + std::string(account) + path;
  if (q != std::string::npos) {
    // For "/data?restype=container&comp=list" and account "acct" the resource ends up as
    // "/acct/data", then "comp:list", then "restype:container", each on its own line with no
    // newline at the end. Repeated names share one line.
    std::map<std::string, std::vector<std::string>> params;
    std::string query = req.url.substr(q + 1);
    size_t i = 0;
    while (i < query.size()) {
      size_t j = query.find('&', i);
      if (j == std::string::npos) j = query.size();
      std::string kv = query.substr(i, j - i);
      size_t eq = kv.find('=');
      std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
      params[lower(queryUnescape(k))].push_back(queryUnescape(v));
      i = j + 1;
    }
    for (auto& [k, vs] : params) {
      std::sort(vs.begin(), vs.end());
      std::string joined;
      for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
      s += "\n" + k + ":" + joined;
    }
  }
  return s;
}

// The key is the decoded account key, not its Base64 text. The 32 bytes of the SHA-256 HMAC become
// 44 Base64 characters.
std::string Sign(std::string_view key, std::string_view sts) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(sts.data()),
       sts.size(), md, &len);
  return Base64(std::string_view(reinterpret_cast<const char*>(md), len));
}

// On success the answer comes back with its body unread and open, so the calling operation has to
// close it or hand it on. On failure the body is consumed and closed here.
Result<httpclient::Response> Client::send(const Context& ctx, const std::string& method, const Handle& h,
                                          const std::vector<std::pair<std::string, std::string>>& params,
                                          http::Header headers, std::unique_ptr<io::Reader> body, int64_t n) const {
  httpclient::Request req;
  req.method = method;
  std::string query = h.query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += "&";
    // Values need escaping because, for example, a Base64 block ID may hold "+", which would be
    // read as a blank. StringToSign decodes them again, so the signature covers the plain values.
    query += rest::QueryEscape(k) + "=" + rest::QueryEscape(v);
  }
  req.url = query.empty() ? h.base : h.base + "?" + query;
  req.header = std::move(headers);
  req.header.Set("x-ms-version", std::string(kVersion));
  req.header.Set("x-ms-date", httpDate(Time::Now()));
  if (body) {
    req.body = std::move(body);
    req.content_length = n;
  }
  if (!cred_.account.empty()) {
    // Has to follow all other changes to the request: the version, date and body length set above
    // are part of the signed text. With no account set, the handle's query alone carries any
    // authorisation.
    req.header.Set("Authorization", "SharedKey " + cred_.account + ":" + Sign(cred_.key, StringToSign(req, cred_.account)));
  }
  Result<httpclient::Response> res = doer_->Do(ctx, std::move(req));
  if (!res.ok()) return errors::Wrap(res.error(), "HTTP request failed");
  if (res->status_code >= 200 && res->status_code <= 299) return res;
  std::string code = res->header.Get("x-ms-error-code");
  std::string message;
  // An answer to HEAD has no body, so there the code can come only from the header and the message
  // stays empty. A body that cannot be read or parsed is passed over, and the error still carries
  // the status.
  if (method != "HEAD" && res->body) {
    Result<std::string> b = io::ReadAll(*res->body);
    if (b.ok() && !b->empty()) {
      pugi::xml_document doc;
      if (doc.load_buffer(b->data(), b->size())) {
        pugi::xml_node e = doc.child("Error");
        if (code.empty()) code = text(e, "Code");
        message = text(e, "Message");
        // Keeps the first line only, as the service appends the request ID and time on further
        // lines.
        message = message.substr(0, message.find('\n'));
      }
    }
  }
  if (res->body) res->body->Close().Ignore();
  return Error(std::make_shared<StorageError>(res->status_code, code, message));
}

namespace {

// Passes on a failure from send unchanged, so operations can hand over their result unchecked. The
// body is read to its end before closing; a read error is dropped, since the status has already
// decided success, but a close error is returned.
Error closeBody(Result<httpclient::Response>& r) {
  if (!r.ok()) return r.error();
  if (r->body) {
    io::DiscardWriter d;
    io::Copy(d, *r->body).error().Ignore();
    return r->body->Close();
  }
  return Error();
}

// Also passes a failure from send through. The body is closed before the read result is checked,
// so it is released on both paths.
Result<pugi::xml_document> readXML(Result<httpclient::Response>& r, const char* call) {
  if (!r.ok()) return r.error();
  Result<std::string> b = io::ReadAll(*r->body);
  r->body->Close().Ignore();
  if (!b.ok()) return b.error();
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(b->data(), b->size());
  if (!pr) return errors::Errorf("%s: XML syntax error: %s at offset %d", call, pr.description(), pr.offset);
  return doc;
}

void metaHeaders(http::Header& h, const std::map<std::string, std::string>& meta) {
  for (const auto& [k, v] : meta) h.Set("x-ms-meta-" + k, v);
}

// Serves the answer to a HEAD request, where Content-Length is the size of the blob although no
// body follows.
BlobProperties propsFromHeaders(const http::Header& h) {
  BlobProperties p;
  std::string cl = h.Get("Content-Length");
  p.content_length = cl.empty() ? 0 : std::strtoll(cl.c_str(), nullptr, 10);
  p.content_type = h.Get("Content-Type");
  p.content_md5 = h.Get("Content-MD5");
  p.last_modified = parseHTTPDate(h.Get("Last-Modified")).value_or(Time());
  p.access_tier = h.Get("x-ms-access-tier");
  p.copy_status = h.Get("x-ms-copy-status");
  p.copy_status_description = h.Get("x-ms-copy-status-description");
  for (const auto& [k, vals] : h) {
    std::string lk = lower(k);
    // The prefix is 10 characters long, so "X-Ms-Meta-Mtime" is stored under "mtime". ListBlobs
    // lower-cases its names too, so both sources give the same keys.
    if (lk.starts_with("x-ms-meta-") && !vals.empty()) p.metadata[lk.substr(10)] = vals.front();
  }
  return p;
}

}  // namespace

// An empty marker asks for the first page. The caller passes next_marker back until it comes out
// empty, which marks the last page.
Result<ContainerPage> Client::ListContainers(const Context& ctx, const Handle& account, const std::string& marker,
                                             int max_results) const {
  std::vector<std::pair<std::string, std::string>> params = {{"comp", "list"},
                                                             {"maxresults", std::to_string(max_results)}};
  if (!marker.empty()) params.push_back({"marker", marker});
  Result<httpclient::Response> r = send(ctx, "GET", account, params, {}, nullptr, 0);
  ZX_ASSIGN_OR_RETURN(pugi::xml_document doc, readXML(r, "List Containers"));
  ContainerPage page;
  pugi::xml_node root = doc.child("EnumerationResults");
  for (pugi::xml_node c : root.child("Containers").children("Container")) {
    page.containers.push_back({text(c, "Name"), parseHTTPDate(text(c.child("Properties"), "Last-Modified")).value_or(Time())});
  }
  page.next_marker = text(root, "NextMarker");
  return page;
}

Error Client::CreateContainer(const Context& ctx, const Handle& container) const {
  // The restype parameter makes this address the container itself; the same parameter is on the
  // other container operations.
  Result<httpclient::Response> r = send(ctx, "PUT", container, {{"restype", "container"}}, {}, nullptr, 0);
  return closeBody(r);
}

// Tells only whether the container can be reached; the answer's headers are dropped. A failure has
// no message text, because the request is a HEAD.
Error Client::GetContainerProperties(const Context& ctx, const Handle& container) const {
  Result<httpclient::Response> r = send(ctx, "HEAD", container, {{"restype", "container"}}, {}, nullptr, 0);
  return closeBody(r);
}

Error Client::DeleteContainer(const Context& ctx, const Handle& container) const {
  Result<httpclient::Response> r = send(ctx, "DELETE", container, {{"restype", "container"}}, {}, nullptr, 0);
  return closeBody(r);
}

// With a delimiter, names that share a part up to it come back once in prefixes instead of as
// blobs. A page may hold few or no entries and still have a next_marker, so the marker, not the
// count, tells when to stop.
Result<BlobPage> Client::ListBlobs(const Context& ctx, const Handle& container, const ListBlobsOptions& o) const {
  std::vector<std::pair<std::string, std::string>> params = {{"restype", "container"},
                                                             {"comp", "list"},
                                                             {"include", "metadata"},
                                                             {"maxresults", std::to_string(o.max_results)}};
  if (!o.prefix.empty()) params.push_back({"prefix", o.prefix});
  if (!o.delimiter.empty()) params.push_back({"delimiter", o.delimiter});
  if (!o.marker.empty()) params.push_back({"marker", o.marker});
  Result<httpclient::Response> r = send(ctx, "GET", container, params, {}, nullptr, 0);
  ZX_ASSIGN_OR_RETURN(pugi::xml_document doc, readXML(r, "List Blobs"));
  BlobPage page;
  pugi::xml_node root = doc.child("EnumerationResults");
  pugi::xml_node blobs = root.child("Blobs");
  for (pugi::xml_node b : blobs.children()) {
    if (std::string_view(b.name()) == "Blob") {
      BlobItem item;
      item.name = text(b, "Name");
      pugi::xml_node p = b.child("Properties");
      std::string cl = text(p, "Content-Length");
      // The listing does not fill the copy status fields; GetBlobProperties does.
      item.properties.content_length = cl.empty() ? 0 : std::strtoll(cl.c_str(), nullptr, 10);
      item.properties.content_type = text(p, "Content-Type");
      item.properties.content_md5 = text(p, "Content-MD5");
      item.properties.last_modified = parseHTTPDate(text(p, "Last-Modified")).value_or(Time());
      item.properties.access_tier = text(p, "AccessTier");
      for (pugi::xml_node m : b.child("Metadata").children()) item.properties.metadata[lower(m.name())] = m.text().as_string();
      page.blobs.push_back(std::move(item));
    } else if (std::string_view(b.name()) == "BlobPrefix") {
      page.prefixes.push_back(text(b, "Name"));
    }
  }
  page.next_marker = text(root, "NextMarker");
  return page;
}

Result<BlobProperties> Client::GetBlobProperties(const Context& ctx, const Handle& blob) const {
  Result<httpclient::Response> r = send(ctx, "HEAD", blob, {}, {}, nullptr, 0);
  if (!r.ok()) return r.error();
  BlobProperties p = propsFromHeaders(r->header);
  ZX_RETURN_IF_ERROR(closeBody(r));
  return p;
}

// Replaces the blob's whole metadata set, so entries to be kept must be in meta, and an empty map
// clears them all.
Error Client::SetBlobMetadata(const Context& ctx, const Handle& blob, const std::map<std::string, std::string>& meta) const {
  http::Header h;
  metaHeaders(h, meta);
  Result<httpclient::Response> r = send(ctx, "PUT", blob, {{"comp", "metadata"}}, std::move(h), nullptr, 0);
  return closeBody(r);
}

Result<std::unique_ptr<io::ReadCloser>> Client::GetBlob(const Context& ctx, const Handle& blob, int64_t offset,
                                                        int64_t count) const {
  http::Header h;
  std::string range;
  if (offset > 0 || count > 0) {
    // The end of a range is inclusive, hence the -1: offset 100 with count 50 asks for
    // "bytes=100-149". A count of 0 with an offset leaves the end open, and with both 0 no range
    // is sent.
    range = count > 0 ? gofmt::Sprintf("bytes=%d-%d", offset, offset + count - 1) : gofmt::Sprintf("bytes=%d-", offset);
    h.Set("x-ms-range", range);
  }
  Result<httpclient::Response> r = send(ctx, "GET", blob, {}, std::move(h), nullptr, 0);
  if (!r.ok()) return r.error();
  // The asked bytes only, whatever a server in between did with the range.
  if (Error err = fshttp::FitToRange(*r, range)) return err;
  // The caller now owns the open body and has to close it.
  return std::move(r->body);
}

// The block stays uncommitted, and the blob's content unchanged, until PutBlockList names its ID.
Error Client::PutBlock(const Context& ctx, const Handle& blob, const std::string& block_id,
                       std::unique_ptr<io::Reader> body, int64_t n, const std::string& md5) const {
  http::Header h;
  if (!md5.empty()) h.Set("Content-MD5", md5);
  Result<httpclient::Response> r =
      send(ctx, "PUT", blob, {{"comp", "block"}, {"blockid", block_id}}, std::move(h), std::move(body), n);
  return closeBody(r);
}

Error Client::PutBlockList(const Context& ctx, const Handle& blob, const std::vector<std::string>& ids,
                           const BlobHTTPHeaders& hh, const std::map<std::string, std::string>& meta) const {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The order of ids is the order of the content. "Latest" takes the uncommitted block of that ID
  // first, then the committed one. The IDs go in unescaped, which suits Base64, as its alphabet
  // has no XML markup characters.
  for (const auto& id : ids) xml += "<Latest>" + id + "</Latest>";
  xml += "</BlockList>";
  http::Header h;
  // The blob's own type needs the x-ms-blob- header here, since the plain Content-Type describes
  // the XML being sent. PutBlob sends the content itself and so uses the plain headers.
  if (!hh.content_type.empty()) h.Set("x-ms-blob-content-type", hh.content_type);
  if (!hh.content_md5.empty()) h.Set("x-ms-blob-content-md5", hh.content_md5);
  h.Set("Content-Type", "application/xml");
  metaHeaders(h, meta);
  // Taken before xml is moved into the reader; arguments are evaluated in no fixed order, so the
  // size could otherwise be read from a moved-from string.
  const int64_t n = static_cast<int64_t>(xml.size());
  Result<httpclient::Response> r = send(ctx, "PUT", blob, {{"comp", "blocklist"}}, std::move(h),
                                        std::make_unique<io::StringReader>(std::move(xml)), n);
  return closeBody(r);
}

Error Client::PutBlob(const Context& ctx, const Handle& blob, std::unique_ptr<io::Reader> body, int64_t n,
                      const BlobHTTPHeaders& hh, const std::map<std::string, std::string>& meta) const {
  http::Header h;
  h.Set("x-ms-blob-type", "BlockBlob");
  if (!hh.content_type.empty()) h.Set("Content-Type", hh.content_type);
  if (!hh.content_md5.empty()) h.Set("Content-MD5", hh.content_md5);
  metaHeaders(h, meta);
  // An empty reader stands for a null body because send sets the content length only when there is
  // a body. The caller passes n as 0 in that case.
  if (!body) body = std::make_unique<io::StringReader>("");
  Result<httpclient::Response> r = send(ctx, "PUT", blob, {}, std::move(h), std::move(body), n);
  return closeBody(r);
}

Result<std::string> Client::CopyBlob(const Context& ctx, const Handle& dst, const std::string& source_url) const {
  http::Header h;
  h.Set("x-ms-copy-source", source_url);
  Result<httpclient::Response> r = send(ctx, "PUT", dst, {}, std::move(h), nullptr, 0);
  if (!r.ok()) return r.error();
  // "pending" means that the copy goes on after this call; its progress shows in the copy_status
  // of GetBlobProperties.
  std::string status = r->header.Get("x-ms-copy-status");
  ZX_RETURN_IF_ERROR(closeBody(r));
  return status;
}

Error Client::DeleteBlob(const Context& ctx, const Handle& blob) const {
  Result<httpclient::Response> r = send(ctx, "DELETE", blob, {}, {}, nullptr, 0);
  return closeBody(r);
}

// The tier name goes out as given, so an unknown one comes back as a StorageError from the
// service.
Error Client::SetBlobTier(const Context& ctx, const Handle& blob, const std::string& tier) const {
  http::Header h;
  h.Set("x-ms-access-tier", tier);
  Result<httpclient::Response> r = send(ctx, "PUT", blob, {{"comp", "tier"}}, std::move(h), nullptr, 0);
  return closeBody(r);
}

}  // namespace zorvex::backend::azureblob::api
