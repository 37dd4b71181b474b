/*
 * Signs requests with AWS Signature Version 4, either in the Authorization header (Sign) or in the
 * URL's query (Presign), and supplies the hashing, encoding and URL helpers for it. Both paths
 * split the URL, bring path, query and headers into canonical form, hash that text into a string
 * to sign, and HMAC it with a key derived from secret, day, region and service. The server repeats
 * the calculation, so a single differing byte in the canonical form makes it refuse the request.
 * Derived keys are cached in the signer under its lock; the intermediate texts stay in a
 * per-thread trace.
 */
#include "backend/s3/api/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/strings/strings.h"

namespace zorvex::backend::s3::api {
namespace {

std::string Hex(std::string_view raw) { return strings::EncodeHex(raw); }

// Headers never signed: the transport may change them after signing.
bool Unsigned(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "x-amzn-trace-id" ||
         lower == "content-length" || lower == "transfer-encoding" || lower == "expect" || lower == "accept-encoding";
}

// Trims each value, shrinks inner runs of blanks to one space and joins the values with commas: "
// a  b " and "c" become "a b,c". A blank is written only once a further character follows it.
std::string CanonicalValue(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    std::string_view v = values[i];
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    bool blank = false;
    for (char c : v) {
      if (c == ' ' || c == '\t') {
        blank = true;
        continue;
      }
      if (blank) out += ' ';
      blank = false;
      out += c;
    }
  }
  return out;
}

// key=value pairs of a query, both decoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    // Splits at the first "=" only, so "k=a=b" has the value "a=b"; "a&&b=1" gives a with an empty
    // value and b with 1. Decoding here lets CanonicalQuery encode exactly once, so an existing
    // "%20" does not turn into "%2520".
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(URIDecode(item), "");
    } else {
      out.emplace_back(URIDecode(item.substr(0, eq)), URIDecode(item.substr(eq + 1)));
    }
  }
  return out;
}

std::string CanonicalQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& [k, v] : pairs) {
    k = URIEncode(k, false);
    v = URIEncode(v, false);
  }
  // The order must be that of the encoded text, so sorting follows encoding: "a/" becomes "a%2F",
  // which sorts before "a-", while the raw forms sort the other way round. Equal keys are ordered
  // by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    out += pairs[i].first;
    out += '=';
    out += pairs[i].second;
  }
  return out;
}

// The two fields are built in the same loop, so they list the same headers in the same order, as
// the signature requires.
struct SignedParts {
  std::string signed_headers;
  std::string canonical_headers;
};

SignedParts CanonicalHeaders(const http::Header& header, const std::string& host) {
  // The map sorts by lower-case name and merges names that differ only in case. A request with
  // Content-Type and X-Amz-Date gives the signed list "content-type;host;x-amz-date".
  std::map<std::string, std::vector<std::string>> lower;
  lower["host"].push_back(host);
  for (const auto& [name, values] : header) {
    std::string l = strings::ToLowerASCII(name);
    // The host comes from the URL alone; a Host entry in header is skipped so that it is not
    // joined on as a second value.
    if (Unsigned(l) || l == "host") continue;
    auto& dst = lower[l];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  SignedParts p;
  for (const auto& [name, values] : lower) {
    if (!p.signed_headers.empty()) p.signed_headers += ';';
    p.signed_headers += name;
    p.canonical_headers += name;
    p.canonical_headers += ':';
    p.canonical_headers += CanonicalValue(values);
    p.canonical_headers += '\n';
  }
  return p;
}

// One per thread, so that const signing calls on a shared signer do not overwrite each other's
// texts.
thread_local V4Signer::Trace tls_trace;

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Returns the 32 raw bytes, not hex, because signingKey feeds each result in as the next key. The
// length is passed on explicitly, since the bytes may include zeros.
std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string HMACSHA1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Base64(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1 = 9. The resize then drops that zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

std::string URIEncode(std::string_view s, bool keep_slash) { return strings::PercentEncode(s, keep_slash ? "/" : ""); }

std::string URIDecode(std::string_view s) { return strings::PercentDecodeLenient(s, /*plus_is_space=*/false); }

URLParts SplitURL(std::string_view url) {
  URLParts u;
  size_t colon = url.find("://");
  if (colon != std::string_view::npos) {
    u.scheme = strings::ToLowerASCII(url.substr(0, colon));
    url.remove_prefix(colon + 3);
  }
  size_t slash = url.find_first_of("/?#");
  u.host = std::string(url.substr(0, slash));
  if (size_t at = u.host.rfind('@'); at != std::string::npos) u.host.erase(0, at + 1);
  if (slash == std::string_view::npos) return u;
  url.remove_prefix(slash);
  // The fragment goes before the search for "?", so a question mark inside it is not taken for the
  // start of a query.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  size_t q = url.find('?');
  u.path = std::string(url.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(url.substr(q + 1));
  return u;
}

std::string SignedHost(const URLParts& u) {
  std::string h = strings::ToLowerASCII(u.host);
  // A default port is removed so that the signed name matches a Host header sent without it:
  // "h:443" becomes "h" under https but stays as it is under http.
  if ((u.scheme == "https" && h.ends_with(":443")) || (u.scheme == "http" && h.ends_with(":80"))) {
    h.erase(h.rfind(':'));
  }
  return h;
}

std::string V4Signer::signingKey(const std::string& secret, const std::string& day, std::string_view region,
                                 std::string_view service) const {
  // The newlines keep the parts of the cache key from running into each other.
  std::string id = secret;
  id += '\n';
  id += day;
  id += '\n';
  id += region;
  id += '\n';
  id += service;
  {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  }
  std::string k = HMACSHA256("AWS4" + secret, day);
  k = HMACSHA256(k, region);
  k = HMACSHA256(k, service);
  k = HMACSHA256(k, "aws4_request");
  // The lock is not held while the HMACs run, so two threads may derive the same key; both get
  // equal bytes and emplace keeps the first. Keys are returned by value, so clearing the map does
  // not affect a caller.
  std::lock_guard lock(mu_);
  // Keys of past days are of no further use; a small bound keeps the map from growing.
  if (keys_.size() >= 64) keys_.clear();
  keys_.emplace(std::move(id), k);
  return k;
}

// Call it once URL, method and headers are final, since a later change to a signed part
// invalidates the signature. Signing again replaces the earlier date and Authorization. Anonymous
// credentials leave the request untouched.
void V4Signer::Sign(httpclient::Request& req, const Credentials& creds, std::string_view region,
                    std::string_view service, const Time& now, std::string_view payload_hash) const {
  if (creds.Anonymous()) return;
  const std::string amz_date = now.UTC().Format("%Y%m%dT%H%M%SZ");
  // Cut from amz_date rather than formatted separately, so the day in the scope cannot differ from
  // the one in X-Amz-Date.
  const std::string day = amz_date.substr(0, 8);
  req.header.Del("Authorization");
  req.header.Set("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty()) req.header.Set("X-Amz-Security-Token", creds.SessionToken);
  // A value set by the caller is kept, yet the canonical request still ends with payload_hash, so
  // the two have to agree. The header must be in place before CanonicalHeaders runs, or it would
  // go unsigned.
  if (service == "s3" && !req.header.Has("X-Amz-Content-Sha256")) {
    req.header.Set("X-Amz-Content-Sha256", std::string(payload_hash));
  }
  URLParts u = SplitURL(req.url);
  SignedParts sp = CanonicalHeaders(req.header, SignedHost(u));
  // Decoding first makes "/a b" and "/a%20b" both come out as "/a%20b"; encoding the escaped form
  // directly would turn its "%" into "%25".
  std::string path = u.path.empty() ? "/" : URIEncode(URIDecode(u.path), true);
  std::string method = req.method.empty() ? "GET" : req.method;

  Trace& t = tls_trace;
  t.canonical_request.clear();
  t.canonical_request.reserve(256 + sp.canonical_headers.size());
  t.canonical_request += method;
  t.canonical_request += '\n';
  t.canonical_request += path;
  t.canonical_request += '\n';
  t.canonical_request += CanonicalQuery(ParseQuery(u.query));
  t.canonical_request += '\n';
  t.canonical_request += sp.canonical_headers;
  // canonical_headers already ends with a newline, so this one produces the empty line that the
  // format has between the headers and their names.
  t.canonical_request += '\n';
  t.canonical_request += sp.signed_headers;
  t.canonical_request += '\n';
  t.canonical_request += payload_hash;

  std::string scope = day;
  scope += '/';
  scope += region;
  scope += '/';
  scope += service;
  scope += "/aws4_request";
  t.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + SHA256Hex(t.canonical_request);
  std::string sig = Hex(HMACSHA256(signingKey(creds.SecretAccessKey, day, region, service), t.string_to_sign));
  req.header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" + scope +
                                      ", SignedHeaders=" + sp.signed_headers + ", Signature=" + sig);
}

// The URL carries the whole proof, so whoever uses it must send the headers passed in here with
// the same values. The body is not covered: the canonical request ends with the unsigned-payload
// marker.
std::string V4Signer::Presign(std::string_view method, std::string_view url, const http::Header& header,
                              const Credentials& creds, std::string_view region, std::string_view service,
                              const Time& now, int64_t expires_seconds) const {
  if (creds.Anonymous()) return std::string(url);
  const std::string amz_date = now.UTC().Format("%Y%m%dT%H%M%SZ");
  const std::string day = amz_date.substr(0, 8);
  URLParts u = SplitURL(url);
  SignedParts sp = CanonicalHeaders(header, SignedHost(u));
  std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";

  auto pairs = ParseQuery(u.query);
  std::vector<std::pair<std::string, std::string>> added = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", creds.AccessKeyID + "/" + scope},
      {"X-Amz-Date", amz_date},
      {"X-Amz-Expires", std::to_string(expires_seconds)},
  };
  if (!creds.SessionToken.empty()) added.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  added.emplace_back("X-Amz-SignedHeaders", sp.signed_headers);
  // The signing parameters, session token included, join the URL's own query before it is sorted,
  // so the signature covers them all.
  pairs.insert(pairs.end(), added.begin(), added.end());
  std::string query = CanonicalQuery(pairs);
  std::string path = u.path.empty() ? "/" : URIEncode(URIDecode(u.path), true);

  Trace& t = tls_trace;
  t.canonical_request = std::string(method) + "\n" + path + "\n" + query + "\n" + sp.canonical_headers + "\n" +
                        sp.signed_headers + "\n" + std::string(kUnsignedPayload);
  t.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + SHA256Hex(t.canonical_request);
  std::string sig = Hex(HMACSHA256(signingKey(creds.SecretAccessKey, day, region, service), t.string_to_sign));
  // The signature is appended last because it cannot be part of the text it signs. Path and query
  // are the canonical forms, so the URL sent is the one that was signed.
  return u.scheme + "://" + u.host + path + "?" + query + "&X-Amz-Signature=" + sig;
}

// The reference belongs to the calling thread and its contents change with that thread's next
// signature. A call with anonymous credentials leaves the previous texts in place.
const V4Signer::Trace& V4Signer::LastTrace() { return tls_trace; }

}  // namespace zorvex::backend::s3::api
