#pragma once
// A stand-in box service for the box backend's tests and benchmarks, on the stand-in kit (HTTPS
// on 127.0.0.1 and a free port, its OAuth endpoint for tokens, its store for the items). Its
// records are its own, written from the service's description, so a key the backend gets wrong
// fails against it.
//
// The API lives under URL()+"/api/2.0", uploads under URL()+"/upload/api/2.0". Routes (names for
// Count, Log and AddFault):
//   "folders.items"  GET    /folders/{id}/items      (fields, limit <= 1000, offset)
//   "folders.create" POST   /folders                  {"name","parent":{"id"}}
//   "folders.update" PUT    /folders/{id}             {"name","parent"} or {"shared_link":{}}
//   "folders.delete" DELETE /folders/{id}             (recursive=true|false)
//   "files.copy"     POST   /files/{id}/copy          {"name","parent"}
//   "files.update"   PUT    /files/{id}               {"name","parent"}, {"content_modified_at"} or
//                                                     {"shared_link":{}}
//   "files.delete"   DELETE /files/{id}
//   "files.content"  GET    /files/{id}/content       (Range)
//   "upload.new"     POST   /files/content            multipart form: "attributes" then "contents"
//   "upload.version" POST   /files/{id}/content       the same, new content for the file
//   "sessions.create" POST  /files/upload_sessions    {"folder_id","file_size","file_name"}
//   "sessions.create.version" POST /files/{id}/upload_sessions {"file_size"}
//   "sessions.part"  PUT    /files/upload_sessions/{sid}  (Content-Range, Digest "sha=<base64>")
//   "sessions.commit" POST  /files/upload_sessions/{sid}/commit {"parts","attributes"} (Digest)
//   "sessions.abort" DELETE /files/upload_sessions/{sid}
// and the kit's "oauth.token".
//
// Like the service it answers errors as {"type":"error","status","code","message",…}; refuses
// query parameters and body keys a call does not take (400 "bad_request"), a missing or
// malformed one, a time with a fraction of a second or of another form; answers only the
// "fields" asked for; names are unique in a folder without regard to letter case (409
// "item_name_in_use" for a folder, copy, move or new file onto a taken name); a name holding "\"
// or "/" is refused (400 "item_name_invalid"); unknown IDs and trashed items are 404
// ("not_found", "trashed"); a folder that is not empty is removed only recursively (400
// "folder_not_empty"); listings page by offset with the limit it applied; times are kept to the
// second and written in the zone -08:00. Upload sessions hand out the part size of
// Options::part_size and check every part's range (416 "range_not_satisfiable" for a range that
// is not a whole part of the file or does not match the body) and SHA-1 (412 "sha1_mismatch"),
// and the commit's parts (409 "parts_mismatch" when they are not the parts received, in order)
// and whole-file SHA-1. A request without a live token is answered 401 with an empty body: its
// "Www-Authenticate" says "expired_token" for a token it had taken before, "invalid_token"
// otherwise.
//
// Its own schedule: access tokens live Options::token_lifetime; with Options::requests_per_second
// above 0 a request beyond that many in the last second is answered 429 with "Retry-After: 1";
// each session's commit is answered 202 (with "Retry-After") Options::commit_not_ready times and
// 409 "parts_mismatch" Options::commit_mismatches times before it is taken; with
// Options::part_delay every part but the last waits for the session's last part to arrive (for
// at most a minute) and is then answered that much later, so the parts end out of order.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <condition_variable>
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

namespace zorvex::boxstandin {

struct Options {
  std::chrono::seconds token_lifetime{3600};
  int requests_per_second = 0;  // 0: no limit
  int64_t part_size = 8LL << 20;
  // Added to the total_parts the session answer states (a session that does not fit the file).
  int64_t total_parts_delta = 0;
  int64_t min_session_size = 20000000;
  int commit_not_ready = 0;
  std::string commit_retry_after = "1";  // empty: no header
  int commit_mismatches = 0;
  int64_t max_body_bytes = 80LL << 20;
  // Every part but the file's last is answered this much later (parts then finish out of order).
  std::chrono::milliseconds part_delay{0};
};

class FakeBox {
 public:
  static Result<std::unique_ptr<FakeBox>> Start(Options o = {});
  // The service's routes on a kit of the caller's (the conformance suite's), which must be stopped
  // before this is destroyed.
  static Result<std::unique_ptr<FakeBox>> On(standin::Standin& kit, Options o = {});
  ~FakeBox();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string APIURL() const { return kit_->URL() + "/api/2.0"; }
  std::string UploadURL() const { return kit_->URL() + "/upload/api/2.0"; }
  // A stored token for the remote's "token" setting (refreshable at the kit's OAuth endpoint).
  std::string TokenJSON() { return oauth_->TokenJSON(); }

  // The store item at a path of stored names from the top folder ("" is the top).
  Result<standin::Item> At(const std::string& path) const { return store_.Resolve(path); }
  std::string Content(const std::string& path) const;
  // Items below a parent (a store ID; "root" is the top folder).
  std::string AddFolder(const std::string& parent, const std::string& name);
  std::string AddFile(const std::string& parent, const std::string& name, const std::string& content,
                      Time modified = Time());
  // An item of another kind ("web_link") the listing shows.
  std::string AddOther(const std::string& parent, const std::string& name, const std::string& type);
  // Sets an item's "item_status" ("trashed", "deleted").
  void SetStatus(const std::string& id, const std::string& status);
  // The file's content_modified_at as stored.
  Time ContentModified(const std::string& id) const;
  // Upload sessions open now.
  int OpenSessions();

 private:
  struct Session {
    std::string file_id;  // a new version of this file, or empty
    std::string folder, name;
    int64_t size = 0;
    int64_t part_size = 0;
    std::map<int64_t, std::string> data;                 // offset → bytes
    std::map<int64_t, std::pair<std::string, std::string>> parts;  // offset → (part_id, sha1 hex)
    int commits = 0;
  };
  FakeBox() = default;
  void addRoutes();
  bool admit(standin::Call& c, std::initializer_list<const char*> query_keys);
  bool throttled(standin::Call& c);
  void fail(standin::Call& c, int status, const std::string& code, const std::string& message);
  jsonw::Json itemJSON(const standin::Item& it) const;
  void replyItem(standin::Call& c, int status, const standin::Item& it);
  Result<standin::Item> live(const std::string& wire_id, bool folder);
  bool nameTaken(const std::string& folder, const std::string& name, const std::string& except) const;
  void finishUpload(standin::Call& c, const std::string& file_id, const std::string& folder, const std::string& name,
                    std::string content, Time created, Time modified);

  Options o_;
  std::unique_ptr<standin::Standin> own_kit_;
  standin::Standin* kit_ = nullptr;
  std::unique_ptr<standin::OAuthServer> oauth_;
  standin::Store store_;
  // Sessions whose last part has arrived, for Options::part_delay.
  std::mutex last_mu_;
  std::condition_variable last_cv_;
  std::set<std::string> last_arrived_;
  mutable std::mutex mu_;  // one change of the tree at a time; the fields below
  std::set<std::string> seen_tokens_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::map<std::string, Session> sessions_;
  uint64_t next_ = 1;
};

}  // namespace zorvex::boxstandin
