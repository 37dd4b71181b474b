#pragma once
// A WebDAV stand-in for the webdav backend's tests: the extensions of the cloud vendors' servers
// (the "X-OC-Mtime" and "OC-Checksum" upload headers, recorded per path, and the checksums
// property) and the cookie sign-in of document sites (a token service and a sign-in page), over
// HTTPS with the kit's test CA on 127.0.0.1.
//
// Routes (names for Count/Log): "PROPFIND", "MKCOL", "PUT", "GET", "DELETE", "COPY", "MOVE" under
// "/dav/"; "token" (POST /extSTS.srf) and "signin" (POST /_forms/default.aspx, which redirects to
// "signin-done", GET /_forms/done, where FedAuth is set).
//
// Thread-safety: as standin::Standin; the recorded headers and the tree are guarded by one mutex.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fs/fstest/standin/standin.h"

namespace zorvex::backend::webdav::standin {

struct Options {
  // Answer the checksums property (SHA1 and MD5 of the content, written in capitals).
  bool checksums = false;
  // Decides whether a DAV request may proceed; false answers 401. None: every request may.
  std::function<bool(const zorvex::standin::Call&)> authorize;
  // What the token service answers: "token" (a security token), "fault" (a SOAP fault with the
  // reason "Authentication Failure" and the detail "bad password"), "notenvelope".
  std::string token_answer = "token";
  // The quota properties a PROPFIND asking for them gets, as texts; absent when nothing.
  std::optional<std::string> quota_available, quota_used;
  // Answer every Depth 1 PROPFIND 404, as some document sites do.
  bool depth1_not_found = false;
};

// What one PUT carried.
struct Upload {
  std::string mtime;     // X-OC-Mtime, empty when absent
  std::string checksum;  // OC-Checksum, empty when absent
  bool chunked = false;  // sent with chunked transfer encoding
};

class DavStandin {
 public:
  static Result<std::unique_ptr<DavStandin>> Start(Options o);

  // "https://127.0.0.1:PORT/dav/".
  std::string URL() const { return kit_->URL() + "/dav/"; }
  // "127.0.0.1:PORT": the token service host setting.
  std::string Host() const { return "127.0.0.1:" + std::to_string(kit_->Port()); }
  zorvex::standin::Standin& kit() { return *kit_; }

  // The last upload to a path ("a/b.txt", decoded); empty when none.
  Upload LastUpload(const std::string& path) const;
  // The token request documents received, oldest first.
  std::vector<std::string> TokenRequests() const;
  // Changes what the token service answers (see Options::token_answer).
  void SetTokenAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    opt_.token_answer = std::move(answer);
  }
  // Changes the cookie values the sign-in page sets (FedAuth, rtFa).
  void SetCookieValues(std::string fedauth, std::string rtfa) {
    std::lock_guard lock(mu_);
    fedauth_ = std::move(fedauth);
    rtfa_ = std::move(rtfa);
  }
  // Puts a file into the tree directly.
  void AddFile(const std::string& path, std::string content, int64_t mtime);

 private:
  explicit DavStandin(Options o) : opt_(std::move(o)) {}
  void Routes();

  Options opt_;
  std::unique_ptr<zorvex::standin::Standin> kit_;
  mutable std::mutex mu_;
  struct File {
    std::string content;
    int64_t mtime = 0;
  };
  std::map<std::string, File> files_;
  std::set<std::string> dirs_;  // "" is the top
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> token_requests_;
  std::string fedauth_ = "FEDAUTH-VALUE", rtfa_ = "RTFA-VALUE";
};

}  // namespace zorvex::backend::webdav::standin
