#include <algorithm>
#include <vector>

#include "backend/s3/api/sign.h"
#include "backend/s3/s3_internal.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::s3::internal {

const std::set<std::string, std::less<>>& SignedSubResources() {
  static const std::set<std::string, std::less<>> keys = {
      "acl",
      "location",
      "logging",
      "notification",
      "partNumber",
      "policy",
      "requestPayment",
      "torrent",
      "uploadId",
      "uploads",
      "versionId",
      "versioning",
      "versions",
      "response-content-type",
      "response-content-language",
      "response-expires",
      "response-cache-control",
      "response-content-disposition",
      "response-content-encoding",
  };
  return keys;
}

std::string SignV2At(const std::string& access_key_id, const std::string& secret_access_key,
                     httpclient::Request& req, const std::string& date) {
  req.header.Set("Date", date);
  api::URLParts u = api::SplitURL(req.url);
  std::string resource = u.path;

  std::string md5, content_type;
  std::vector<std::string> amz;
  for (const auto& [name, values] : req.header) {
    std::string l = strings::ToLowerASCII(name);
    if (l == "content-md5") {
      if (!values.empty()) md5 = values[0];
    } else if (l == "content-type") {
      if (!values.empty()) content_type = values[0];
    } else if (l.starts_with("x-amz-")) {
      std::string line = l + ":";
      for (size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + values[i];
      amz.push_back(std::move(line));
    }
  }
  std::string amz_part;
  if (!amz.empty()) {
    std::sort(amz.begin(), amz.end());
    for (const auto& l : amz) amz_part += l + "\n";
  }

  std::vector<std::string> items;
  std::string_view q = u.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = api::URIDecode(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : api::URIDecode(item.substr(eq + 1));
    if (!SignedSubResources().contains(key)) continue;
    items.push_back(value.empty() ? key : key + "=" + value);
  }
  std::sort(items.begin(), items.end());
  if (resource.empty()) resource = "/";
  if (!items.empty()) {
    resource += "?";
    for (size_t i = 0; i < items.size(); ++i) resource += (i ? "&" : "") + items[i];
  }
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string to_sign = method + "\n" + md5 + "\n" + content_type + "\n" + date + "\n" + amz_part + resource;
  std::string sig = api::Base64(api::HMACSHA1(secret_access_key, to_sign));
  req.header.Set("Authorization", "AWS " + access_key_id + ":" + sig);
  return to_sign;
}

void SignV2(const std::string& access_key_id, const std::string& secret_access_key, httpclient::Request& req) {
  SignV2At(access_key_id, secret_access_key, req, Time::Now().UTC().Format("%a, %d %b %Y %H:%M:%S UTC"));
}

}  // namespace zorvex::backend::s3::internal
