#pragma once
// A stand-in Yandex Disk service for the yandex backend's tests and benchmarks, on the stand-in
// kit (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens, its store for the items).
//
// The REST API answers under APIURL() (URL()+"/v1/disk"), each call a route of that name (for
// Count, Log and AddFault): "resources.get" (GET /resources), "resources.mkdir" (PUT),
// "resources.delete" (DELETE), "resources.patch" (PATCH), "resources.copy", "resources.move",
// "resources.publish", "resources.unpublish", "resources.download", "resources.upload",
// "operations.get", "trash.delete", "disk.get" (GET /); the links it hands out are "download"
// (GET /download/{token}, ranges honoured) and "upload" (PUT /upload/{token}).
//
// Its records are its own, written from the service's description: a resource carries "name",
// "path" ("disk:/a/b"), "type" ("dir"/"file"), "created" and "modified" (RFC 3339 to the second,
// "+00:00"), "custom_properties" once set, "public_key"/"public_url" when published, and for files
// "size", "md5", "sha256" and "mime_type"; a directory's listing is "_embedded" with "items",
// "limit", "offset", "total", "path" and "sort" (pages by limit, default 20, and offset). "fields"
// selects members by dotted paths ("_embedded.items.name"). Errors are {"message", "description",
// "error"}: 400 "FieldValidationError" for a query key the call does not take, a bad number or a
// path that does not start with "/" (after an optional "disk:"); 401 "UnauthorizedError" without a
// live token (the schemes "OAuth" and "Bearer" are taken); 404 "DiskNotFoundError"; 409
// "DiskPathPointsToExistentDirectoryError" (making a directory that exists),
// "DiskPathDoesntExistsError" (a parent that does not exist: the service makes one level at a
// time) and "DiskResourceAlreadyExistsError" (a copy, move or upload onto a taken name without
// overwrite).
//
// Deletes, copies and moves of directories (of everything with Options::async_files) are answered
// 202 with a link to an operation, "in-progress" for Options::in_progress_polls polls, then
// "success" (the change is made then) or, with SetFailOperations, "failure" (nothing changes).
// Deletes go to the trash (its size reported by GET /); DELETE /trash/resources empties it.
//
// Its own schedule: with Options::calls_per_second above 0, an API call beyond that many in the
// last second is answered 429 "TooManyRequestsError" with "Retry-After: 1"; access tokens live
// Options::token_lifetime.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::yandexstandin {

class FakeYandex {
 public:
  struct Options {
    int calls_per_second = 0;  // 0: no rate limit
    std::chrono::seconds token_lifetime{3600};
    int in_progress_polls = 0;
    bool async_files = false;
    int64_t max_body_bytes = 80LL << 20;
    int64_t total_space = 10LL << 30;
  };
  static Result<std::unique_ptr<FakeYandex>> Start(Options o);
  static Result<std::unique_ptr<FakeYandex>> Start() { return Start(Options{}); }
  ~FakeYandex();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  standin::Store& store() { return store_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string APIURL() const { return kit_->URL() + "/v1/disk"; }
  // A stored token for the remote's "token" setting (type "Bearer", refreshable here).
  std::string TokenJSON() { return oauth_->TokenJSON(); }
  // The store item at a path from the top ("" is the top).
  Result<standin::Item> At(const std::string& path) { return store_.Resolve(path); }
  // The custom properties of an item, as JSON text ("{}" when none).
  std::string CustomProperties(const std::string& path);
  void SetInProgressPolls(int n);
  void SetAsyncFiles(bool on);
  // Operations that end from now on end in "failure" (and change nothing).
  void SetFailOperations(bool fail);
  int64_t TrashSize();
  // The "Authorization" schemes API calls came with so far ("OAuth", "Bearer" …).
  std::set<std::string> Schemes();

 private:
  struct Operation {
    int polls_left = 0;
    bool fail = false;
    std::function<void()> effect;
    std::string status;  // "" until it has ended
  };
  FakeYandex() = default;
  void addRoutes();
  bool admit(standin::Call& c, std::initializer_list<const char*> keys);
  void fail(standin::Call& c, int status, const std::string& error, const std::string& description);
  // The store path of a service path ("disk:/a/b/" → "a/b"); false (and the reply filled) when it
  // is malformed.
  bool storePath(standin::Call& c, const std::string& key, std::string* out);
  jsonw::Json resource(const standin::Item& it, const std::string& path);
  void answer(standin::Call& c, int status, jsonw::Json j);
  // Answers 201/204 after running effect, or 202 with an operation that runs it when it ends.
  void operation(standin::Call& c, bool async, int sync_status, std::function<void()> effect);
  void copyTree(const standin::Item& src, const std::string& parent, const std::string& name);

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<standin::OAuthServer> oauth_;
  standin::Store store_;
  std::mutex mu_;  // one change of the tree at a time; the fields below
  std::deque<std::chrono::steady_clock::time_point> recent_;
  std::map<std::string, Operation> ops_;
  std::map<std::string, std::string> downloads_;  // token → item id
  struct Upload {
    std::string parent, name;
  };
  std::map<std::string, Upload> uploads_;
  bool fail_ops_ = false;
  std::set<std::string> schemes_;
  int64_t trash_size_ = 0;
  uint64_t next_ = 1;
};

}  // namespace zorvex::yandexstandin
