#include "backend/http/http_internal.h"

#include <gumbo.h>

#include <cctype>
#include <ctime>
#include <unordered_set>

#include "lib/gofmt/gofmt.h"
#include "fs/rest/url.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::http::internal {
namespace {


Result<std::string> Unescape(std::string_view s, std::string_view whole) {
  std::string_view bad;
  auto out = strings::PercentDecode(s, /*plus_is_space=*/false, &bad);
  if (!out) return errors::Errorf("parse %q: invalid URL escape %q", whole, bad);
  return std::move(*out);
}

void Walk(const GumboNode* node, std::string_view dir_url, std::unordered_set<std::string>& seen,
          std::vector<std::string>& names) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& el = node->v.element;
  if (el.tag == GUMBO_TAG_A) {
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      if (std::string_view(attr->name) != "href") continue;
      Result<std::string> name = ParseName(dir_url, attr->value);
      if (name.ok() && seen.insert(*name).second) names.push_back(*name);
      break;
    }
  }
  for (unsigned i = 0; i < el.children.length; ++i) {
    Walk(static_cast<const GumboNode*>(el.children.data[i]), dir_url, seen, names);
  }
}

}  // namespace

#define ZX_HTTP_FIXED_ERROR(fn, text)         \
  Error fn() {                                \
    static const Error err = errors::New(text); \
    return err;                               \
  }
ZX_HTTP_FIXED_ERROR(ErrURLJoinFailed, "URLJoin failed")
ZX_HTTP_FIXED_ERROR(ErrFoundQuery, "found ? in URL")
ZX_HTTP_FIXED_ERROR(ErrHostMismatch, "host mismatch")
ZX_HTTP_FIXED_ERROR(ErrSchemeMismatch, "scheme mismatch")
ZX_HTTP_FIXED_ERROR(ErrNotUnderRoot, "not under root")
ZX_HTTP_FIXED_ERROR(ErrNameEmpty, "name is empty")
ZX_HTTP_FIXED_ERROR(ErrNameHasSlash, "name contains /")
#undef ZX_HTTP_FIXED_ERROR

Result<URLParts> SplitURL(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return errors::Errorf("parse %q: not an absolute URL", url);
  }
  URLParts p;
  for (char c : url.substr(0, colon)) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  p.host = std::string(authority);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  ZX_ASSIGN_OR_RETURN(p.path, Unescape(path, url));
  return p;
}

Result<std::string> ParseName(std::string_view dir_url, std::string_view link) {
  Result<std::string> joined = rest::URLJoin(dir_url, link);
  if (!joined.ok()) return ErrURLJoinFailed();
  // A fragment is not part of what is fetched.
  std::string_view u = *joined;
  u = u.substr(0, u.find('#'));
  if (u.find('?') != std::string_view::npos) return ErrFoundQuery();
  Result<URLParts> got = SplitURL(u);
  // The resolved link has its dot segments removed ("/./a:/" reads "/a:/"): the directory's own URL
  // is compared after the same clean-up.
  Result<std::string> clean_dir = rest::URLJoin(dir_url, "./");
  if (!clean_dir.ok()) return ErrURLJoinFailed();
  Result<URLParts> base = SplitURL(*clean_dir);
  if (!got.ok() || !base.ok()) return ErrURLJoinFailed();
  if (got->host != base->host) return ErrHostMismatch();
  if (got->scheme != base->scheme) return ErrSchemeMismatch();
  if (!got->path.starts_with(base->path)) return ErrNotUnderRoot();
  std::string name = got->path.substr(base->path.size());
  if (name.empty()) return ErrNameEmpty();
  if (size_t slash = name.find('/'); slash != std::string::npos && slash != name.size() - 1) {
    return ErrNameHasSlash();
  }
  return name;
}

std::vector<std::string> ParseLinks(std::string_view dir_url, std::string_view page) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
  if (out == nullptr) return names;
  Walk(out->root, dir_url, seen, names);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return names;
}

std::optional<Time> ParseHTTPDate(std::string_view text) {
  static constexpr const char* kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string s(text);
  for (const char* format : kFormats) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    return Time::Unix(timegm(&tm));
  }
  return std::nullopt;
}

std::string MaskPassword(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace zorvex::backend::http::internal
