#pragma once
// A stand-in Jottacloud service for the jottacloud backend's tests and benchmarks, on the
// stand-in kit (HTTPS on 127.0.0.1 and a free port, its store for folders and files).
//
// Two interfaces, as the service has them:
//   - the file service below WebURL()+"/jfs/": GET and POST on the path of the account
//     ("/jfs/USER"), a device ("/jfs/USER/DEVICE"), a mountpoint or anything below it, answered with
//     XML documents (user, device, mountPoint, folder, file, error). Routes by what the request
//     asks: "list" (GET mode=list: the folder and every folder below it as one flat list, each
//     with its parent's path and its own files), "bin" (GET mode=bin, ranged), "share" / "unshare"
//     (GET mode=enableShare / disableShare), "get" (GET, no parameters), "mkDir", "dl", "rm",
//     "dlDir", "rmDir" (POST with the key = "true"), "cp", "mv", "mvDir" (POST with the key = the
//     destination's absolute service path). A path segment is decoded with "+" read as a blank, as
//     the service does, so a client must send "+" as "%2B".
//   - the JSON API below APIURL(): "token" (POST auth/v1/token, a form with grant_type "PASSWORD"
//     — username, password, client_id, client_secret — or "REFRESH_TOKEN" — refresh_token,
//     client_id, client_secret; any other grant type, lower-case ones included, is 400
//     "unsupported_grant_type"), "register" (POST auth/v1/register?device_id=…, authorised by the
//     registration token), "customer" (GET account/v1/customer), "allocate" (POST
//     files/v1/allocate with the JSON keys bytes, created, md5, modified, path and no others) and
//     "upload" (POST of the content to the allocation's upload_url, with "Range: bytes=R-END" when
//     resuming at R).
//
// Its records are its own, written from the service's description: times in the service's form
// ("2019-08-20-T13:34:56+0100", written in the zone +0100), the deleted="true" attribute on items
// in the trash (dl, dlDir: the folder and everything below it), revision states ("COMPLETED", or
// "INCOMPLETE" for a file whose first upload has not ended), error documents <error><code>
// <message><reason><cause>, and for the JSON API {"code","message"} objects.
//
// Like the service it refuses: a query key the call does not take (400), a request without a
// live bearer token (401; an access token lives Options::token_lifetime on this stand-in's own
// clock), names holding \ " < > * ? : ; | or a leading or trailing blank (400: the client
// substitutes them), an allocation without an MD5 or with a negative size, an upload whose Range
// does not start where the service's content ends, content whose MD5 is not the allocated one.
// Password grants against Options::otp (when set) without the header X-Jottacloud-Otp are
// answered 401 with "X-JottaCloud-OTP: required; SMS". Names compare without regard to ASCII
// letter case. Its own schedule: with Options::calls_per_second above 0, a call beyond that many
// in the last second is answered 429 with "Retry-After: 1".
//
// An allocation for a path whose file already has that MD5 and size answers "COMPLETED". An
// upload that stopped short (CutNextUpload) keeps the bytes that arrived; the next allocation of
// the same content answers resume_pos at their end. A file's old content stays current until a
// new upload of it completes.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::jottastandin {

class FakeJotta {
 public:
  struct Options {
    std::string user = "standin-user";
    std::string password = "standin-password";
    std::string client_id = "standin-client";
    std::string client_secret = "standin-secret";
    std::string registration_token = "c3RhbmRpbi1yZWdpc3RyYXRpb24tdG9rZW4tZm9yLWRldmljZS1rZXlzLW9ubHlfX18";
    std::string otp;  // empty: no second factor
    std::chrono::seconds token_lifetime{3600};
    int calls_per_second = 0;  // 0: no rate limit
    int64_t capacity = 5LL << 40;
    int64_t max_body_bytes = 80LL << 20;
  };
  static Result<std::unique_ptr<FakeJotta>> Start(Options o);
  static Result<std::unique_ptr<FakeJotta>> Start() { return Start(Options{}); }
  ~FakeJotta();

  standin::Standin& kit() { return *kit_; }
  standin::Store& store() { return store_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string WebURL() const { return kit_->URL() + "/web"; }
  std::string APIURL() const { return kit_->URL() + "/api"; }
  const Options& options() const { return o_; }

  // A remote's "token" setting as the configuration dialog stores it, for a token this stand-in
  // issued (expired: its access token is already dead and its stored expiry in the past).
  std::string TokenJSON(bool expired = false);
  // A device with the given mountpoints (none: a device without any).
  void AddDevice(const std::string& name, const std::vector<std::string>& mountpoints);
  // The item at a path below the account ("Jotta/Archive/a/b").
  Result<standin::Item> At(const std::string& path) const;
  // Whether the item at path is in the trash.
  bool Deleted(const std::string& path) const;
  // Puts a file straight into the store (completed, not deleted).
  Result<standin::Item> Seed(const std::string& path, std::string content, Time modified);
  // The next upload keeps only its first n bytes, then is answered with a bare 500.
  void CutNextUpload(int64_t n);
  // Client ids issued by "register".
  std::vector<std::string> RegisteredClients() const;
  // The grant types the token route received, in order.
  std::vector<std::string> Grants() const;

 private:
  FakeJotta() = default;
  void addRoutes();
  struct Session;
  // Rate limit and bearer token; fills the reply and returns false when the call is refused.
  bool admitLocked(standin::Call& c, bool xml);
  bool queryOnly(standin::Call& c, std::initializer_list<const char*> keys, bool xml);
  void xmlError(standin::Call& c, int code, const std::string& message, const std::string& reason);
  void jsonError(standin::Call& c, int code, const std::string& message);
  std::string issueLocked(const std::string& refresh);

  // File-service paths: the decoded segments after "/jfs/"; nothing when a segment is undecodable.
  std::optional<std::vector<std::string>> segments(standin::Call& c) const;
  // The store item of segments below the account (device, mountpoint, …), case-insensitively.
  Result<standin::Item> findLocked(const std::vector<std::string>& below_user) const;
  Result<standin::Item> childLocked(const std::string& parent, const std::string& name) const;
  // Makes (or revives) every folder of below_user from the mountpoint down; the last one's item.
  Result<standin::Item> ensureFoldersLocked(const std::vector<std::string>& below_user);
  void setDeletedLocked(const std::string& id, bool deleted, bool recursive);
  std::string servicePathLocked(const standin::Item& item) const;
  int depthLocked(const standin::Item& item) const;

  void handleFile(standin::Call& c, const std::string& op);

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  standin::Store store_;
  mutable std::mutex mu_;  // one change at a time; the fields below
  std::map<std::string, std::chrono::steady_clock::time_point> access_;
  std::set<std::string> refresh_;
  std::map<std::string, std::string> clients_;  // client id → secret
  std::vector<std::string> registered_;
  std::vector<std::string> grants_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // upload id → session
  std::map<std::string, std::string> shares_;                 // item id → share path
  int64_t cut_next_ = -1;
  uint64_t next_ = 1;
};

}  // namespace zorvex::jottastandin
