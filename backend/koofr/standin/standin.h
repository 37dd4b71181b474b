#pragma once
// A stand-in koofr service for the koofr backend's tests, on the stand-in kit (HTTPS on
// 127.0.0.1 and a free port). Two mounts: kPrimary (the primary one) and kOther, each a tree of
// its own in a kit store. Paths are absolute inside a mount and names are matched without
// letter case, as the service does. Its records are its own, written from the service's published
// API: file information {"name","type" ("dir"/"file"),"modified" (milliseconds),"size",
// "contentType","hash" (MD5)}, {"mounts":[…]} with "isPrimary", "spaceTotal" and "spaceUsed" in
// MiB, {"files":[…]}, the link record with "shortUrl".
//
// Routes (names for Count, Log and AddFault): "mounts", "mount", "files.info", "files.list",
// "files.folder", "files.copy", "files.move", "files.remove", "files.get", "files.put", "links".
// Every call needs "Authorization: Basic" of the configured user and password (else 401); a query
// key or a body field the call does not take is refused with 400, a missing item with 404, a
// folder whose name is taken with 400, a folder move onto a taken name with 409. A copy or move
// of a file onto a taken file name replaces it, as an upload with "overwrite" does; removing the
// top of a mount is refused with 400. With Options::rate_limit a call beyond that many within
// Options::rate_window is answered 429 with "Retry-After: 1".
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::koofrstandin {

inline constexpr const char* kPrimary = "mount-primary";
inline constexpr const char* kOther = "mount-other";

class FakeKoofr {
 public:
  struct Options {
    std::string user = "user@standin.example";
    std::string password = "app-password";
    // Above 0: calls beyond this many within rate_window get 429.
    int rate_limit = 0;
    std::chrono::milliseconds rate_window{1000};
    int64_t max_body_bytes = 80LL << 20;
  };
  static Result<std::unique_ptr<FakeKoofr>> Start(Options o);
  static Result<std::unique_ptr<FakeKoofr>> Start() { return Start(Options{}); }
  ~FakeKoofr();

  standin::Standin& kit() { return *kit_; }
  const std::string& URL() const { return kit_->URL(); }
  standin::Store& store(const std::string& mount) { return *stores_.at(mount); }
  // The item at an absolute path of a mount ("/" is its top), names matched without letter case.
  Result<standin::Item> At(const std::string& mount, const std::string& path);
  // The space reported for a mount, in MiB.
  void SetSpace(const std::string& mount, int64_t total, int64_t used);

 private:
  FakeKoofr() = default;
  void addRoutes();
  bool admit(standin::Call& c, std::initializer_list<const char*> keys);
  Result<standin::Item> resolveLocked(standin::Store& st, const std::string& path);
  void fail(standin::Call& c, int status, const std::string& code, const std::string& message);

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  std::map<std::string, std::unique_ptr<standin::Store>> stores_;
  std::map<std::string, std::pair<int64_t, int64_t>> space_;
  std::mutex mu_;  // one change at a time
  uint64_t links_ = 0;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

}  // namespace zorvex::koofrstandin
