#pragma once
// A stand-in drive service for the onedrive backend's tests and benchmarks, on the stand-in kit
// (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens). Its records are its own,
// written from the service's documented JSON, so a key the backend gets wrong fails.
//
// The item API lives under URL()+"/v1.0". Several drives share one store: "d1" (personal), "b!biz"
// (business) and "site1lib" (a document library of the site "site1"). Items are addressed by ID
// (/drives/D/items/ID…), by path below a drive's root (/drives/D/root:/a/b:…) or by path below an
// item (/drives/D/items/ID:/a/b:…); names match without regard to letter case, as on the service.
// A path never crosses into another drive: an entry that stands for a folder of another drive
// (AddShared) is only reached by that folder's own drive and ID.
//
// Like the service it answers 401 without a live token (WWW-Authenticate names "expired_token" for
// a token it had taken before), 400 "invalidRequest" for query parameters and body fields it does
// not know, honours $select and $top, writes times with seven fraction digits, answers errors as
// {"error":{"code","message"}} (and some bare: a 503 of the rate limit has a plain body), pages
// children with "@odata.nextLink", keeps upload sessions whose fragments must follow each other
// exactly (a gap or an overlap is refused with 416), runs copies as jobs behind a monitor URL that
// refuses a bearer token, and creates links and reports quota. An upload session's URL
// authorises by its "tempauth" query value alone.
//
// Route names for Count/Log/AddFault: "drive.get", "get.root", "get.path", "get.rel", "get.item",
// "update.path", "update.rel", "update.item", "delete.item", "children.list", "children.create",
// "content.get", "content.put.path", "content.put.rel", "upload.create.path", "upload.create.rel",
// "upload.fragment", "upload.cancel", "copy", "copy.monitor", "createLink", "me.drives",
// "sites.root.drives", "sites.search", "site.drives", and the kit's "oauth.token".
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::onedrivestandin {

inline constexpr const char* kPersonal = "d1";
inline constexpr const char* kBusiness = "b!biz";
inline constexpr const char* kLibrary = "site1lib";

struct Options {
  // Lifetime of the access tokens the OAuth endpoint issues.
  std::chrono::seconds token_lifetime{3600};
  // More API requests than this within one second are answered 429 (upload fragments 503), with
  // "Retry-After: 1"; 0: no limit.
  int max_requests_per_second = 0;
  int64_t max_body_bytes = 80LL << 20;
};

class FakeOneDrive {
 public:
  static Result<std::unique_ptr<FakeOneDrive>> Start(Options o = {});
  // The service's routes on a kit of the caller's (the conformance suite's), which must be stopped
  // before this is destroyed.
  static Result<std::unique_ptr<FakeOneDrive>> On(standin::Standin& kit, Options o = {});
  ~FakeOneDrive();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  const std::string& URL() const { return kit_->URL(); }
  // A stored token for the remote's "token" setting.
  std::string TokenJSON();

  // The store ID of a drive's root folder.
  std::string RootID(const std::string& drive);
  // Items below a parent (a store ID); modified: the file-system time (zero: now).
  std::string AddFolder(const std::string& parent, const std::string& name);
  std::string AddFile(const std::string& parent, const std::string& name, const std::string& content,
                      Time modified = Time());
  // A notebook package (holds nothing the tests read).
  std::string AddNotebook(const std::string& parent, const std::string& name);
  // An entry in parent standing for the folder target of another drive.
  std::string AddShared(const std::string& parent, const std::string& name, const std::string& target);
  // A file the service reports as deleted (listed with the "deleted" facet).
  std::string AddDeleted(const std::string& parent, const std::string& name);
  // New content for a file, its ID kept.
  void Rewrite(const std::string& id, const std::string& content);
  // Overrides the text of a file's "quickXorHash".
  void SetQuickXorText(const std::string& id, const std::string& text);
  // Sets the file's own (service) last-modified time apart from its file-system time.
  void SetServiceModified(const std::string& id, Time t);
  void SetQuota(int64_t total, int64_t used, int64_t remaining, int64_t deleted);
  // The statuses the monitor of the next copy job reports, one per poll; "completed" finishes the
  // copy, a text starting with "!" is sent as the raw body. Default: {"completed"}.
  void ScriptNextCopy(std::vector<std::string> polls);
  // Sites the search finds (id, display name).
  void AddSite(const std::string& id, const std::string& name);

  Result<standin::Item> Get(const std::string& id) const { return store_.Get(id); }
  std::string Content(const std::string& id) const;
  // The item at a path below a drive's root, or ErrNotFound.
  Result<standin::Item> Resolve(const std::string& drive, const std::string& path);
  std::vector<standin::Item> Children(const std::string& id) const;
  // Upload sessions open now.
  int OpenSessions();
  // The file-system times of a file (zero when never set).
  Time FileSystemModified(const std::string& id);
  Time FileSystemCreated(const std::string& id);

 private:
  struct Session {
    std::string drive, parent, name;
    Time created, modified;
    int64_t total = -1;
    std::string data;
  };
  struct Job {
    std::deque<std::string> polls;
    std::string source, drive, parent, name;
  };
  FakeOneDrive() = default;
  void addRoutes();
  bool authorized(standin::Call& c);
  bool throttled(standin::Call& c, bool upload);
  std::string driveOf(const std::string& id) const;
  std::string driveTypeOf(const std::string& drive) const;
  jsonw::Json itemJSON(const standin::Item& it) const;
  Result<standin::Item> childNamed(const std::string& parent, const std::string& name) const;
  Result<standin::Item> walk(const std::string& start, const std::string& path) const;
  void reply(standin::Call& c, int status, jsonw::Json j);
  // The suffix after the path in path-addressed forms ("", "content", "createUploadSession"), and
  // the path itself; false when the form is malformed.
  static bool splitPathForm(const std::string& rest, std::string& path, std::string& suffix);
  void pathCall(standin::Call& c, const std::string& drive, const std::string& base, const std::string& path,
                const std::string& suffix);
  void putContent(standin::Call& c, const std::string& drive, const std::string& parent, const std::string& name);
  void createSession(standin::Call& c, const std::string& drive, const std::string& parent, const std::string& name);
  void patchItem(standin::Call& c, const standin::Item& it);
  Result<standin::Item> itemIn(const std::string& drive, std::string id);
  std::string fsTime(const standin::Item& it, const char* key) const;
  // The Base64 quickXorHash of a file's content, worked out once per content blob.
  std::string quickXorOf(const standin::Item& it) const;

  Options o_;
  std::unique_ptr<standin::Standin> own_kit_;
  standin::Standin* kit_ = nullptr;
  std::unique_ptr<standin::OAuthServer> oauth_;
  standin::Store store_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> drive_roots_;  // drive → store ID of its root
  std::map<std::string, std::string> drive_types_;
  std::set<std::string> seen_tokens_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Job> jobs_;
  std::vector<std::string> next_copy_;
  std::vector<std::pair<std::string, std::string>> sites_;
  int64_t quota_[4] = {1LL << 40, 0, 1LL << 40, 0};
  uint64_t next_ = 1;
  std::chrono::steady_clock::time_point window_start_;
  int window_count_ = 0;
  // Item ID → its content blob and that blob's hash. The blob is immutable, so while the item
  // still holds the same one the hash holds too.
  struct HashedContent {
    std::weak_ptr<const std::string> content;
    std::string quick_xor;
  };
  mutable std::map<std::string, HashedContent> hashes_;
};

}  // namespace zorvex::onedrivestandin
