#pragma once
// A stand-in OpenDrive service for the opendrive backend's tests and benchmarks, on the stand-in
// kit (HTTPS on 127.0.0.1 and a free port, its store for the items).
//
// It answers the API under APIURL() (URL()+"/api/v1"), each call a route of that name (for
// Count, Log and AddFault): "login", "list", "itembyname", "folder" (create), "folder.remove",
// "folder.move_copy", "file.move_copy", "create_file", "open_file_upload", "upload_file_chunk",
// "close_file_upload", "filesettings", "access", "download", "file.delete". Its records are its
// own, written from the service's description: listings carry "Folders" ("FolderID", "Name",
// "DateModified" …, integers as JSON numbers) and "Files" ("FileId", "FileHash", "Name", and
// "Size" and "DateModified" as JSON strings of digits); times are whole seconds since 1970.
//
// Like the service it takes the session ID only where each call takes it (the path of listings,
// look-ups and deletions, the query of downloads, the form of chunks, the JSON body of the rest)
// and refuses it anywhere else; it refuses request keys a call does not take, missing keys and
// values of the wrong kind (400), names holding \ " < > * ? : | / or a space at either end (400),
// a session it did not hand out (401 "Invalid session ID") or one past its lifetime (401 "Session
// expired"), and a wrong user name or password (401). Errors are {"error":{"code":…,"message":…}}
// under the same HTTP status, except the rate limit's and the busy answer's, which are HTML.
// Names are compared without letter case; a new folder or file of a taken name is refused (409).
// An upload keeps the old content until its close; a chunk must come at the offset reached.
//
// Its own schedule: with Options::calls_per_second above 0, a call beyond that many in the last
// second is answered 429 with "Retry-After: 1"; with Options::busy_every above 0, every such
// call is answered 503 "Service Unavailable"; sessions live Options::session_lifetime.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::opendrivestandin {

class FakeOpenDrive {
 public:
  struct Options {
    std::string username = "standin-user";
    std::string password = "standin-password";
    int calls_per_second = 0;  // 0: no rate limit
    int busy_every = 0;        // 0: never busy
    std::chrono::seconds session_lifetime{3600};
    int64_t max_body_bytes = 80LL << 20;
  };
  static Result<std::unique_ptr<FakeOpenDrive>> Start(Options o);
  static Result<std::unique_ptr<FakeOpenDrive>> Start() { return Start(Options{}); }
  ~FakeOpenDrive();

  standin::Standin& kit() { return *kit_; }
  standin::Store& store() { return store_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string APIURL() const { return kit_->URL() + "/api/v1"; }

  // The item at a path from the top ("" is the top folder), names compared without letter case.
  Result<standin::Item> At(const std::string& path);
  // The wire ID of a store item ("0" for the top folder).
  static std::string WireID(const standin::Item& item);
  // The session IDs handed out so far: "sess" and 28 lower-case letters or digits.
  std::vector<std::string> Sessions();
  // Every session handed out so far is past its lifetime from now on.
  void ExpireSessions();

 private:
  FakeOpenDrive() = default;
  void addRoutes();
  bool admit(standin::Call& c);
  bool session(standin::Call& c, const std::string& id);
  jsonw::Json folderRecord(const standin::Item& it);
  jsonw::Json fileRecord(const standin::Item& it);
  jsonw::Json listing(const standin::Item& dir, const std::string& only_name, bool has_only);
  std::optional<standin::Item> child(const std::string& parent, const std::string& name);

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  standin::Store store_;
  std::mutex mu_;  // one call at a time; the fields below
  std::map<std::string, std::chrono::steady_clock::time_point> sessions_;  // ID → expiry
  std::deque<std::chrono::steady_clock::time_point> recent_;
  int64_t calls_ = 0;
  struct Upload {
    std::string file;  // store ID
    int64_t size = 0;
    std::string data;
  };
  std::map<std::string, Upload> uploads_;  // temp location → upload
  uint64_t next_temp_ = 1;
};

}  // namespace zorvex::opendrivestandin
