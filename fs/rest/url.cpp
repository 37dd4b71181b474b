/*
 * Splits URL references into parts, resolves one against an absolute base and writes the result
 * back as text. URLJoin parses base and reference, picks the parts from one or the other, and
 * hands the choice to Compose. Parts hold the text as written, escapes included; decoding serves
 * only to find bad escapes. Because CheckURL runs the same Parse, it gives the same reasons as a
 * join. Form encoding and path escaping stand apart from this path.
 */
#include "fs/rest/url.h"

#include <cctype>
#include <optional>

#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"

namespace zorvex::rest {
namespace {

// A URL reference split by RFC 3986 appendix B, with the flags that tell an empty part from an
// absent one.
struct Parts {
  std::string scheme;  // empty: none
  bool has_authority = false;
  std::string authority;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

Error ParseError(std::string_view text, std::string_view reason) {
  return errors::New("parse " + gofmt::Quote(text) + ": " + std::string(reason));
}

// The first bad escape of s, as the three bytes from its "%", or nothing.
std::optional<std::string> BadEscape(std::string_view s) {
  std::string_view bad;
  // The decoded text is dropped; only whether decoding works matters. A cut-off escape gives fewer
  // bytes: "x%4" yields "%4".
  if (strings::PercentDecode(s, /*plus_is_space=*/false, &bad)) return std::nullopt;
  return std::string(bad);
}

Result<Parts> Parse(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  Parts p;
  std::string_view rest = text;
  // The fragment goes first, so a "?" or ":" after the "#" stays in it: "#a?b" has no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.has_fragment = true;
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = BadEscape(p.fragment)) return ParseError(text, "invalid URL escape " + gofmt::Quote(*bad));
  }
  // A scheme is letters, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    // A digit in first place ends the scan without a scheme, so "1:2" goes on to the colon check
    // on the first segment.
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      p.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.has_query = true;
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    p.has_authority = true;
    p.authority = std::string(rest.substr(0, slash));
    // The npos case needs its own branch, as substr would throw on it; "//g" leaves an empty path.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = p.authority;
    // Only the checked view loses the user information, so the colon in "u:p@h" is not taken for a
    // port; p.authority keeps it.
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    size_t bracket = host.rfind(']');
    if (host.starts_with("[")) {
      if (bracket == std::string_view::npos) return ParseError(text, "missing ']' in host");
      std::string_view after = host.substr(bracket + 1);
      if (!after.empty() && after[0] != ':')
        return ParseError(text, "invalid port " + gofmt::Quote(after) + " after host");
    }
    size_t colon = host.rfind(':');
    // A colon inside brackets belongs to the address: in "[::1]" the last colon is at 2 and the
    // bracket at 4, so there is no port; in "[::1]:80" the colon at 5 counts.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      std::string_view port = host.substr(colon + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
          return ParseError(text, "invalid port " + gofmt::Quote(host.substr(colon)) + " after host");
      }
    }
    if (auto bad = BadEscape(p.authority)) return ParseError(text, "invalid URL escape " + gofmt::Quote(*bad));
  } else if (p.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return ParseError(text, "first path segment in URL cannot contain colon");
  }
  p.path = std::string(rest);
  if (auto bad = BadEscape(p.path)) return ParseError(text, "invalid URL escape " + gofmt::Quote(*bad));
  return p;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string in) {
  std::string out;
  auto drop_last = [&out] {
    // With no slash left this empties out, so surplus ".." segments stop at the root.
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  // Moves segments from in to out. "/b/c/../g" first gives out "/b/c" and in "/../g"; that becomes
  // "/g" while "/c" is dropped, and the result is "/b/g".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Searching from 1 skips the segment's own leading slash. With no further slash, npos moves
      // all the rest and ends the loop.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// Keeps what a URL path may hold (RFC 3986 pchar, "/" and escapes) and escapes the rest.
std::string NormalisePath(std::string_view path) { return strings::PercentEncode(path, "!$&'()*+,;=:@/%"); }

std::string Compose(const Parts& p) {
  std::string out = p.scheme + ":";
  if (p.has_authority) out += "//" + p.authority;
  // Escapes in the path are not escaped twice, since "%" is among the kept characters; Parse has
  // already refused a stray "%".
  out += NormalisePath(p.path);
  // The flag decides, not the text, so an empty query keeps its "?".
  if (p.has_query) out += "?" + p.query;
  if (p.has_fragment) out += "#" + p.fragment;
  return out;
}

}  // namespace

std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, vals] : values) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : vals) {
      // A written pair holds at least "=", so out is empty only before the first one.
      if (!out.empty()) out += '&';
      out += k + "=" + QueryEscape(v);
    }
  }
  return out;
}

Result<std::string> URLJoin(std::string_view base, std::string_view ref) {
  Result<Parts> b = Parse(base);
  if (!b.ok()) return errors::Wrap(b.error(), "Error parsing " + gofmt::Quote(base) + " as URL");
  if (b->scheme.empty()) return errors::New("Error parsing " + gofmt::Quote(base) + " as URL: not an absolute URL");
  Result<Parts> r = Parse(ref);
  if (!r.ok()) return errors::Wrap(r.error(), "Error parsing " + gofmt::Quote(ref) + " as URL");

  // RFC 3986 section 5.2.2.
  Parts t;
  if (!r->scheme.empty()) {
    t = *r;
    t.path = RemoveDotSegments(r->path);
  } else {
    if (r->has_authority) {
      t.has_authority = true;
      t.authority = r->authority;
      t.path = RemoveDotSegments(r->path);
      t.has_query = r->has_query;
      t.query = r->query;
    } else {
      // An empty path keeps the base path as it stands, and the base query too unless the
      // reference brings its own: "#s" keeps "?q", "?y" replaces it.
      if (r->path.empty()) {
        t.path = b->path;
        t.has_query = r->has_query || b->has_query;
        t.query = r->has_query ? r->query : b->query;
      } else {
        if (r->path.front() == '/') {
          t.path = RemoveDotSegments(r->path);
        } else if (b->has_authority && b->path.empty()) {
          t.path = RemoveDotSegments("/" + r->path);
        } else {
          // The reference replaces what follows the last slash of the base path: "/b/c/d;p" with
          // "../g" merges to "/b/c/../g", then "/b/g".
          size_t slash = b->path.rfind('/');
          std::string merged = slash == std::string::npos ? r->path : b->path.substr(0, slash + 1) + r->path;
          t.path = RemoveDotSegments(merged);
        }
        t.has_query = r->has_query;
        t.query = r->query;
      }
      t.has_authority = b->has_authority;
      t.authority = b->authority;
    }
    t.scheme = b->scheme;
  }
  // The fragment comes from the reference alone; one on the base is dropped.
  t.has_fragment = r->has_fragment;
  t.fragment = r->fragment;
  return Compose(t);
}

std::string URLPathEscape(std::string_view path) {
  // "%" is not kept here, unlike in NormalisePath: the input is a plain path, so "e%f" becomes
  // "e%25f".
  std::string out = strings::PercentEncode(path, "$&+,/:;=@");
  size_t colon = path.find(':');
  // Without a slash find gives npos, the largest size_t, so "a:b" gets the prefix as well.
  if (colon != std::string_view::npos && colon < path.find('/')) out.insert(0, "./");
  return out;
}

Error internal::CheckURL(std::string_view text) { return Parse(text).error(); }

}  // namespace zorvex::rest
