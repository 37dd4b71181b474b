#pragma once
// A stand-in put.io service for the putio backend's tests and benchmarks: the API on the stand-in
// kit (HTTPS on 127.0.0.1, its OAuth endpoint, its store), and as the upload host a real tus 1.0.0
// server (@tus/server 1.10.2 with @tus/file-store 1.5.1 from npm, run by node through the peer
// harness, tus_server.js) behind a fault proxy of the kit, so that uploads can be dropped or
// answered 503.
//
// API calls, each a route of that name: "files.list" (GET /v2/files/list: parent_id, per_page;
// pages go on by "cursor" through "files.continue", POST /v2/files/list/continue), "files.get"
// (GET /v2/files/{id}), "files.child" (GET /v2/files/{id}/child?name=), "files.create-folder",
// "files.delete" (file_ids), "files.copy" and "files.move" (file_id, name, parent_id), "files.url"
// (GET /v2/files/{id}/url), "files.touch" (POST /v2/files/touch?file_id=&updated_at=),
// "trash.empty", "account.info"; the URLs it hands out are "download" (GET /download/{token},
// ranges honoured, refused when an "Authorization" header comes along). The upload host's routes
// on the proxy: "upload.create" (POST /files/), "upload.patch" (PATCH /files/{id}), and "forward".
//
// Its records are its own, written from the service's description: a file is {"id", "name",
// "size", "content_type" ("application/x-directory" for folders), "created_at", "updated_at"
// (UTC without a zone, to the second), "first_accessed_at", "parent_id", "screenshot",
// "opensubtitles_hash", "is_mp4_available", "icon", "crc32" (8 hex digits), "is_shared",
// "file_type"}; errors are {"error_type", "error_message", "status_code", "status": "ERROR"}: 400
// "BadRequest" for a query or form key the call does not take or a value of the wrong kind, 401
// without a live token, 404 "NotFound". Names need not be unique in a folder (the child lookup
// gives the oldest). Deletes go to the trash.
//
// Its own schedule: with Options::calls_per_second above 0, an API call beyond that many in the
// last second is answered 429 with "Retry-After: 1"; access tokens live Options::token_lifetime.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fs/fstest/peer/peer.h"
#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::putiostandin {

class FakePutio {
 public:
  struct Options {
    int calls_per_second = 0;  // 0: no rate limit
    std::chrono::seconds token_lifetime{3600};
  };
  static Result<std::unique_ptr<FakePutio>> Start(Options o);
  static Result<std::unique_ptr<FakePutio>> Start() { return Start(Options{}); }
  ~FakePutio();

  // Starts the upload host: empty when it serves, else why not. Missing packages (node, or the
  // npm packages in $ZORVEX_NPM_DIR, default ~/.cache/zorvex-npm, from scripts/deps.sh --test)
  // start with "not installed", for the tests to skip on.
  std::string StartUploads();
  // Why the upload host cannot run here (node or the npm packages missing); empty when it can.
  static std::string UploadsMissing();

  standin::Standin& kit() { return *kit_; }
  // The fault proxy in front of the upload host (after StartUploads).
  standin::Standin& uploads() { return *proxy_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  standin::Store& store() { return store_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string UploadURL() const { return proxy_ ? proxy_->URL() : std::string(); }
  // The tus server itself, without the proxy (benchmarks).
  std::string DirectUploadURL() const { return "http://127.0.0.1:" + std::to_string(tus_port_); }
  // A stored token for the remote's "token" setting.
  std::string TokenJSON() { return oauth_->TokenJSON(); }
  // The store item at a path from the top ("" is the top folder); duplicates: the oldest.
  Result<standin::Item> At(const std::string& path) { return store_.Resolve(path); }
  // The numbers of a store item and back ("root" is 0).
  static int64_t WireID(const std::string& store_id);
  static std::string StoreID(int64_t wire);
  void SetQuota(int64_t size, int64_t avail);

 private:
  FakePutio() = default;
  void addRoutes();
  bool admit(standin::Call& c, std::initializer_list<const char*> keys, bool form = false);
  void fail(standin::Call& c, int status, const std::string& type, const std::string& message);
  jsonw::Json record(const standin::Item& it);
  // The folder a wire ID names; false (and the reply filled) when it is not one.
  bool folderArg(standin::Call& c, const std::string& text, standin::Item* out);
  bool fileArg(standin::Call& c, const std::string& text, standin::Item* out);
  void listPage(standin::Call& c, const std::string& folder, int64_t offset, int64_t per_page);

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<standin::OAuthServer> oauth_;
  standin::Store store_;
  std::mutex mu_;  // one change of the tree at a time; the fields below
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::map<std::string, std::string> downloads_;  // token → store id
  std::map<std::string, std::string> finished_;   // tus upload id → store id
  int64_t quota_size_ = 10LL << 30, quota_avail_ = -1;
  uint64_t next_ = 1;
  // The upload host.
  std::optional<fstest::peer::TempDir> tus_dir_;
  fstest::peer::Server tus_;
  int tus_port_ = 0;
  std::unique_ptr<standin::Standin> proxy_;
};

}  // namespace zorvex::putiostandin
