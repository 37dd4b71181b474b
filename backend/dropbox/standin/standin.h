#pragma once
// A stand-in of the storage service for the dropbox backend's tests and benchmarks, on the
// stand-in kit (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens, its store for
// files and folders).
//
// RPC calls answer under APIURL() ("/api/2/<endpoint>"), content calls under ContentURL()
// ("/content/2/<endpoint>"); each is a route named after its endpoint ("files/list_folder",
// "files/upload_session/append_v2" …) for Count, Log and AddFault. The records are its own,
// written from the service's description: entries with ".tag" "file" or "folder", "name", "id",
// "path_lower", "path_display", and for files "size", "client_modified", "server_modified",
// "rev" and "content_hash" (the block-wise SHA-256 of lib/dbhash).
//
// Like the service it refuses with 400 and a plain-text body: an argument field the endpoint does
// not take, one of the wrong kind, a missing required one, malformed JSON, raw non-ASCII bytes
// in "Dropbox-API-Arg", a "client_modified" that is not whole seconds in UTC, a
// "Dropbox-API-Select-User" that names no member (or on a team call), a path-root header naming
// no namespace of the account, and a missing "Authorization". A bearer token it issued but no
// longer takes is answered 401 "expired_access_token", any other "invalid_access_token".
// Endpoint errors are 409 with "error_summary" and the "error" union (path/not_found,
// path/conflict/…, to/conflict/…, from_lookup/not_found, path_lookup/not_found,
// path/restricted_content, path/disallowed_name, incorrect_offset with "correct_offset",
// shared_link_already_exists). Names are matched without regard to letter case; folders on the
// way to an upload, a new folder or a copy are made as the service makes them.
//
// Its own schedule: with Options::calls_per_second above 0 a call beyond that many within a
// second gets 429 with "Retry-After: 1" and "retry_after": 1; with Options::token_calls above 0 an
// access token is refused as expired after that many calls (the client's own idea of its expiry
// notwithstanding); listings come in pages of Options::page_size (or the "limit" asked for).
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
#include "lib/jsonw/jsonw.h"

namespace zorvex::dropboxstandin {

class FakeDropbox {
 public:
  struct Options {
    int page_size = 1000;
    int calls_per_second = 0;  // 0: no rate limit
    int token_calls = 0;       // 0: tokens live their OAuth lifetime
    std::chrono::seconds token_lifetime{3600};
    // A team account: the member's home is the folder "Home" of the team's root namespace.
    bool team = false;
    int64_t max_body_bytes = 200LL << 20;
  };
  static Result<std::unique_ptr<FakeDropbox>> Start(Options o);
  static Result<std::unique_ptr<FakeDropbox>> Start() { return Start(Options{}); }
  ~FakeDropbox();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  standin::Store& store() { return store_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string APIURL() const { return kit_->URL() + "/api"; }
  std::string ContentURL() const { return kit_->URL() + "/content"; }
  // A stored token for the remote's "token" setting (refreshable at the kit's OAuth endpoint).
  std::string TokenJSON() { return oauth_->TokenJSON(); }

  // The namespace ids: the root namespace, and the home namespace of the (only) user.
  static constexpr const char* kRootNamespace = "1000";
  static constexpr const char* kHomeNamespace = "2000";

  // A member of the team, found by team/members/get_info; its id is what Select-User carries.
  void AddMember(const std::string& email, const std::string& member_id);
  // The item at a path from the home namespace ("" is the home), letters compared without case.
  Result<standin::Item> At(const std::string& path);
  // The item at a path from the root namespace.
  Result<standin::Item> AtRoot(const std::string& path);
  // Downloads of the file at path (from the home) are refused as restricted content.
  void Restrict(const std::string& path);
  // The allocation users/get_space_usage reports, and its "used" (-1: the bytes stored).
  void SetSpace(std::string allocation_tag, int64_t allocated, int64_t used = -1);
  // The JSON arguments each call of an endpoint carried (RPC bodies, "Dropbox-API-Arg" headers),
  // in order, for the calls whose argument passed the field checks.
  std::vector<jsonw::Json> Args(const std::string& endpoint);
  // Upload sessions started and not finished.
  int OpenSessions();

 private:
  struct Session {
    std::string data;
  };
  FakeDropbox() = default;
  void addRoutes();
  bool admit(standin::Call& c, bool team_call);
  bool args(standin::Call& c, const jsonw::Json& j, const std::map<std::string, std::string>& fields,
            const std::set<std::string>& required);
  std::optional<jsonw::Json> rpcArg(standin::Call& c);
  std::optional<jsonw::Json> contentArg(standin::Call& c);
  void conflict(standin::Call& c, const std::string& summary, jsonw::Json error);
  void badRequest(standin::Call& c, const std::string& text);
  // The base folder a request's paths count from, by its path-root header; empty when refused.
  std::string base(standin::Call& c);
  // Resolves a wire path ("" the base, "/a/b"); malformed paths give nothing with *malformed set.
  Result<standin::Item> resolve(const std::string& base_id, const std::string& path, bool* malformed = nullptr);
  // The display path of an item from the base.
  std::string display(const std::string& base_id, const standin::Item& it);
  jsonw::Json entry(const std::string& base_id, const standin::Item& it);
  // Makes the folders of path's parent; the parent's ID, or an error summary in *why.
  std::string makeParents(const std::string& base_id, const std::string& path, std::string* leaf,
                          std::string* why);
  Result<standin::Item> putFile(const std::string& base_id, const std::string& path, const std::string& data,
                                Time modified, const std::string& mode, std::string* why);

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<standin::OAuthServer> oauth_;
  standin::Store store_;
  std::string home_id_ = "root";
  std::mutex mu_;  // one change of the tree at a time; the fields below
  std::set<std::string> seen_tokens_;
  std::map<std::string, int> token_uses_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::map<std::string, std::string> members_;  // email → member id
  std::set<std::string> restricted_;            // item ids
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::pair<std::string, size_t>> cursors_;  // cursor → folder id, position
  std::map<std::string, std::string> links_;                       // item id → url
  std::string allocation_tag_ = "individual";
  int64_t allocated_ = 10LL << 30;
  int64_t used_ = -1;
  std::map<std::string, std::vector<jsonw::Json>> args_;
  uint64_t next_ = 1;
};

}  // namespace zorvex::dropboxstandin
