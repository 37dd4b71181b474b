#pragma once
// A stand-in fichier service for the fichier backend's tests, on the stand-in kit: two HTTPS
// servers on 127.0.0.1 and free ports, the API and web host on one ("/v1/…" for the API, "/dir/ID"
// for shared folders, "/get/TOKEN" for one-time download addresses, "/file/ID" as the files' URLs)
// and the upload node on the other, whose "host:port" the API hands out as the upload server.
// Its records are its own: file {"acl","cdn","checksum" (Whirlpool),"content-type","date",
// "filename","pass","size","url"}, folder {"create_date","id","name","pass"}, listings with
// "Status", the generic answer with "status" and "message", dates "YYYY-MM-DD hh:mm:ss" in UTC
// without a zone.
//
// Routes (names for Count, Log and AddFault): on kit(): "files.ls", "folders.ls", "folders.mkdir",
// "folders.rm", "files.rm", "token", "upload.server", "shared", "download"; on node(): "upload",
// "end". Every request needs "Authorization: Bearer KEY" of the configured key (else 401). A body
// member or a query key a call does not take, or one of the wrong type, is refused with 400; so is
// a name holding \ " < > ' $ ` or beginning with a blank, and a second folder of one name.
// A non-empty folder is not removed: 200 with {"status":"KO"}. Uploads: the content sent to the
// node is kept under its upload ID (one use) until "end.pl" stores it as a new file (several
// files may share a name); an upload cut midway stores nothing. With Options::rate_limit a call
// beyond that many within Options::rate_window is answered 429.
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

namespace zorvex::fichierstandin {

class FakeFichier {
 public:
  struct Options {
    std::string api_key = "standin-api-key";
    // Above 0: API calls beyond this many within rate_window get 429.
    int rate_limit = 0;
    std::chrono::milliseconds rate_window{1000};
    int64_t max_body_bytes = 80LL << 20;
  };
  static Result<std::unique_ptr<FakeFichier>> Start(Options o);
  static Result<std::unique_ptr<FakeFichier>> Start() { return Start(Options{}); }
  ~FakeFichier();

  standin::Standin& kit() { return *kit_; }
  standin::Standin& node() { return *node_; }
  std::string APIRoot() const { return kit_->URL() + "/v1"; }
  std::string WebRoot() const { return kit_->URL(); }
  // Files and folders, names in the service's form; folder "root" is the account's top (ID 0).
  standin::Store& store() { return store_; }
  // Shares the folder at path (service form) under the shared-folder id.
  Error Share(const std::string& id, const std::string& path);
  // Makes a folder's "create_date" read text (a date that does not parse, for instance).
  Error SetFolderDate(const std::string& path, const std::string& text);

 private:
  FakeFichier() = default;
  void addRoutes();
  bool admit(standin::Call& c, std::initializer_list<const char*> query_keys);
  jsonw::Json fileJSON(const standin::Item& it) const;

  Options o_;
  std::unique_ptr<standin::Standin> kit_, node_;
  standin::Store store_;
  std::mutex mu_;  // one change at a time
  struct Pending {
    std::string folder, name, content;
    bool sent = false;
  };
  std::map<std::string, Pending> uploads_;        // upload ID → what was sent
  std::map<std::string, std::string> tokens_;     // download token → file ID
  std::map<std::string, std::string> shares_;     // shared-folder ID → folder ID
  std::map<std::string, std::string> dates_;      // folder ID → create_date text
  uint64_t serial_ = 0;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

}  // namespace zorvex::fichierstandin
