#pragma once
// A stand-in premiumize.me service for the premiumizeme backend's tests and benchmarks, on the
// stand-in kit (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens, its store for
// the items).
//
// It answers the API below APIURL() (URL()+"/api"), each call a route of that name (for Count,
// Log and AddFault): "folder/list" (GET, query "id", "includebreadcrumbs"), "folder/create"
// ("name", "parent_id"), "folder/delete" ("id", with the whole content), "folder/paste" ("id",
// "files[]", "folders[]"), "folder/rename" and "item/rename" ("id", "name"), "item/delete" ("id"),
// "folder/uploadinfo" ("id"), "account/info"; the POST arguments come as form fields (multipart
// or URL-encoded). An upload ticket's "url" names another route, "upload" (POST
// URL()+"/upload/NODE", multipart with "token" and the file part "file"), good once; files are
// served by "download" (their "link", URL()+"/dl/ID/NAME", ranges honoured).
//
// Its records are its own, written from the service's description: every reply is a JSON object
// with "status" ("success" or "error") and "message"; items carry "id", "name", "type" ("folder"
// or "file"), "created_at" (Unix seconds), and for files "size", "mime_type", "link",
// "stream_link", "transcode_status". The top folder is "0"; other IDs are opaque texts.
//
// Like the service it ignores letter case in names (a second item whose name differs only in
// case from one in the same folder is refused) and refuses, with "status": "error" under 200: a
// query key or form field the call does not take ("unknown parameter KEY"), a missing one, a name
// holding a backslash or a double quote ("invalid name"), an ID it does not know, a taken name,
// a folder pasted into itself, and a ticket token it did not issue. A call without credentials,
// a wrong "apikey", or a bearer token that is not (or no longer) good is answered 401.
//
// Its own schedule: with Options::calls_per_second above 0, an API call beyond that many in the
// last second is answered 429 with "Retry-After: 1"; with Options::unavailable_every above 0, every
// that many-th API call is answered 503; access tokens live Options::token_lifetime.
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

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::premiumizemestandin {

class FakePremiumize {
 public:
  struct Options {
    std::string api_key;       // the account's API key; empty: only OAuth tokens are taken
    int calls_per_second = 0;  // 0: no rate limit
    int unavailable_every = 0;  // 0: never unavailable
    std::chrono::seconds token_lifetime{3600};
    int64_t max_body_bytes = 80LL << 20;
  };
  static Result<std::unique_ptr<FakePremiumize>> Start(Options o);
  static Result<std::unique_ptr<FakePremiumize>> Start() { return Start(Options{}); }
  ~FakePremiumize();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  standin::Store& store() { return store_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string APIURL() const { return kit_->URL() + "/api"; }
  // A stored token for the remote's "token" setting (refreshable at the kit's OAuth endpoint).
  std::string TokenJSON() { return oauth_->TokenJSON(); }

  // The store item at a path from the top ("" is the top folder); names exact.
  Result<standin::Item> At(const std::string& path) { return store_.Resolve(path); }
  // The names in a folder (by path), in creation order.
  std::vector<std::string> Names(const std::string& path);
  // An item of another kind than file or folder (the service lists such things), under a folder.
  Error AddOddItem(const std::string& folder_path, const std::string& name, const std::string& type);
  // The next tickets' "url" (default: the upload route); empty restores the default.
  void SetTicketURL(std::string url);
  // With keep set, uploads store what arrived and then answer 500, as a service that keeps the
  // part of an upload it got before a failure.
  void SetKeepFailedUploads(bool keep);
  // What account/info reports as "space_used" (default: the sum of the file sizes).
  void SetSpaceUsed(std::optional<double> v);

 private:
  FakePremiumize() = default;
  void addRoutes();

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<standin::OAuthServer> oauth_;
  standin::Store store_;
  std::mutex mu_;  // one change of the tree at a time; the fields below
  std::deque<std::chrono::steady_clock::time_point> recent_;
  int64_t calls_ = 0;
  std::map<std::string, std::string> tickets_;  // token → folder store ID
  uint64_t next_ticket_ = 1;
  std::string ticket_url_;
  std::optional<double> space_used_;
  bool keep_failed_uploads_ = false;
};

}  // namespace zorvex::premiumizemestandin
