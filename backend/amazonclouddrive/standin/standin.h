#pragma once
// A stand-in Amazon Drive service for the tests of the client library and the backend, on the
// stand-in kit (HTTPS on 127.0.0.1 and a free port). It serves both endpoints: the metadata API
// under "/drive/v1/" and the content API under "/cdproxy/", plus temporary links under "/templink/".
//
// Its wire records are its own. Like the service it:
// - asks for "Authorization: Bearer TOKEN" with the token it issued (401 otherwise; 401
//   {"message":"Token has expired"} once the token's life, counted in requests, is over);
// - refuses unknown query parameters and unknown or mistyped JSON fields with 400
//   {"logref":..., "message":...};
// - evaluates the node filters "kind:K", "isRoot:true", "parents:ID", "name:N" (values quoted or
//   not, backslash escapes) joined by " AND ", pages by "limit" (default 200) and "startToken";
//   listings hold nodes of every status but "TRASH";
// - keeps nodes with several parents, a trash, millisecond "modifiedDate"/"createdDate" texts;
// - accepts multipart/form-data uploads (a "metadata" part with exactly name, kind, parents for a
//   new file; a "content" part with a file name) and refuses a form without its closing boundary;
// - answers "changes" as a stream of change sets of at most SetChangeSetSize nodes, each with its
//   checkpoint, the last one {"end":true};
// - gives 429 or 503 with Retry-After on its own schedule (SetSchedule) and 429 by its own rate
//   rule (SetRateLimit), not only when scripted;
// - with EnableOAuth, takes the access tokens of its OAuth server (short lifetimes, refreshes,
//   ExpireAll) in place of its own;
// - with SetPresignedDownloads, answers a content download with a redirect to a pre-signed storage
//   address ("X-Amz-Algorithm", "X-Amz-Signature" in its query) that refuses any request carrying
//   an "Authorization" header (400), as the storage does;
// - gives temporary links that expire (SetTempLinkLife; 403 afterwards), folder states other than
//   "AVAILABLE" (SetStatus), and refuses to place a node where its name is taken (409) when
//   renaming, changing or adding a parent, or restoring from the trash.
//
// Route names for Count/Log/AddFault: "account.endpoint", "account.info", "account.quota",
// "account.usage", "nodes.list", "children.list", "nodes.get", "nodes.patch", "nodes.create", "trash.put",
// "trash.restore", "children.replace", "children.add", "children.remove", "content.get",
// "content.upload", "content.overwrite", "changes", "templink", "presigned", and "oauth.token" of
// the OAuth server.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"

namespace zorvex::clouddrivestandin {

inline constexpr const char* kRootID = "rootFolderId";

class FakeCloudDrive {
 public:
  // Request bodies above max_body_bytes are refused (413); with keep_bodies false, Bodies stays
  // empty (for benchmarks that send large bodies).
  static Result<std::unique_ptr<FakeCloudDrive>> Start(int64_t max_body_bytes = 64 << 20, bool keep_bodies = true);
  ~FakeCloudDrive();

  standin::Standin& kit() { return *kit_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string MetadataURL() const { return URL() + "/drive/v1/"; }
  std::string ContentURL() const { return URL() + "/cdproxy/"; }

  // From now on the service takes the access tokens of an OAuth server on the kit (routes of
  // standin::OAuthServer) whose tokens live `lifetime`; a stale one gets 401
  // {"message":"Token has expired"}. Call before any request.
  standin::OAuthServer& EnableOAuth(std::chrono::seconds lifetime = std::chrono::seconds(3600));
  // A remote's "token" setting issued by that server (EnableOAuth first).
  std::string TokenJSON();
  standin::OAuthServer& oauth() { return *oauth_; }

  // Content downloads answer 307 to a pre-signed address of their own (see above).
  void SetPresignedDownloads(bool on);
  // Temporary links stop working this long after they were handed out (0: never).
  void SetTempLinkLife(std::chrono::milliseconds life);
  // Every temporary link handed out so far stops working (403).
  void ExpireTempLinks();
  // More than max authorised requests within window get 429 with "Retry-After: 1" (0: no rule).
  void SetRateLimit(int max, std::chrono::milliseconds window);
  // Sets a node's status ("AVAILABLE", "TRASH", "PENDING", ...).
  void SetStatus(const std::string& id, const std::string& status);
  // The IDs of the AVAILABLE nodes of that name in a parent, oldest first.
  std::vector<std::string> Children(const std::string& parent, const std::string& name);

  // The bearer token the service accepts now.
  std::string Token();
  // The token expires after this many more authorised requests (0: never).
  void SetTokenLife(int requests);
  // A fresh token (the old one stops working).
  std::string RenewToken();

  // Every nth authorised request (counted over all routes) gets 429 with "Retry-After: 1", every
  // mth a 503 with "Retry-After: 1", counted from this call; 0 turns either off.
  void SetSchedule(int every_429, int every_503);
  // What account/endpoint answers; by default the stand-in's own two bases.
  void SetEndpoints(std::string metadata_url, std::string content_url);
  // The most nodes in one change set of the changes answer.
  void SetChangeSetSize(int n);
  // Makes the changes answer this text instead of the change sets.
  void SetChangesBody(std::string body);

  std::string AddFolder(const std::string& parent, const std::string& name);
  std::string AddFile(const std::string& parent, const std::string& name, const std::string& content);
  // Another kind of node ("ASSET").
  std::string AddNode(const std::string& parent, const std::string& name, const std::string& kind);
  // Links an existing node into a further parent.
  void AddParentLink(const std::string& id, const std::string& parent);

  struct NodeView {
    std::string id, name, kind, status;
    std::vector<std::string> parents;
    std::string content;
  };
  // Nothing when there is no such node.
  std::optional<NodeView> Get(const std::string& id);
  // The temporary link of a node (served without authorisation).
  std::string TempLink(const std::string& id);

  // The raw request bodies and their declared lengths (-1: chunked) of a route, oldest first.
  struct Received {
    std::string body;
    int64_t content_length = 0;
    std::string content_type;
    std::string raw_query;
  };
  std::vector<Received> Bodies(const std::string& route);

 private:
  struct State;
  FakeCloudDrive() = default;
  void routes();
  std::unique_ptr<standin::OAuthServer> oauth_;  // destroyed after the kit has stopped
  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<State> st_;
};

}  // namespace zorvex::clouddrivestandin
