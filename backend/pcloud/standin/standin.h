#pragma once
// A stand-in pcloud service for the pcloud backend's tests and benchmarks, on the stand-in kit
// (HTTPS on 127.0.0.1 and a free port, its OAuth endpoint for tokens, its store for the items).
//
// It answers the API calls below under URL()+"/api", each a route of that name (for Count, Log
// and AddFault): "listfolder", "createfolder", "deletefolder", "deletefolderrecursive",
// "deletefile", "copyfile", "renamefile", "renamefolder", "checksumfile", "getfilelink",
// "uploadfile" (PUT with the query; POST with a multipart form), "trash_clear", "userinfo", and
// "download" (the file links, under "/dl"). Its records are its own, written from the service's
// description: replies are JSON objects with "result" (0 on success) and "error", items carry
// "id" ("d…" for folders, "f…" for files, the top folder "d0"), "name", "isfolder", "created" and
// "modified" (RFC 1123 with a numeric zone, to the second), "size", "parentfolderid"; listings
// put the children under "metadata" → "contents". Token answers to a code exchange carry the
// account's API host under "hostname" (Options::hostname).
//
// Like the service it refuses, with a "result" code under status 200: a query key the call does
// not take (1999 "Unknown parameter: KEY"), a missing one (1001), a backslash in a name (2001
// "Invalid file/folder name."), a folder that does not exist (2005 "Directory does not exist."),
// a file that does not exist (2009 "File not found."), a taken name for a new folder or a folder
// move (2004 "File or folder alredy exists."), removing a folder that is not empty (2006 "Folder
// is not empty."), and a request without "Authorization" (1000 "Log in required."). A bearer
// token that is no longer good is answered 401 with "Www-Authenticate" holding "expired_token"
// (a token this stand-in had taken before) or "invalid_token". A copy or file move onto a taken
// file name replaces that file; an upload onto one replaces its content and keeps its ID. An
// upload with "nopartial" keeps nothing of a body that did not arrive whole.
//
// Its own schedule: with Options::calls_per_second above 0, a call beyond that many in the last
// second is answered 429 with "Retry-After: 1" (result 4000); access tokens live
// Options::token_lifetime; links live Options::link_lifetime.
//
// Thread-safety: every method may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/store.h"
#include "lib/errors/errors.h"

namespace zorvex::pcloudstandin {

class FakePcloud {
 public:
  struct Options {
    int calls_per_second = 0;  // 0: no rate limit
    std::chrono::seconds token_lifetime{3600};
    std::chrono::seconds link_lifetime{3600};
    int64_t max_body_bytes = 80LL << 20;
    // The "hostname" of code-exchange answers, the host the account's API calls go to; unset:
    // this stand-in's own "127.0.0.1:PORT"; empty: none.
    std::optional<std::string> hostname;
  };
  static Result<std::unique_ptr<FakePcloud>> Start(Options o);
  static Result<std::unique_ptr<FakePcloud>> Start() { return Start(Options{}); }
  ~FakePcloud();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  standin::Store& store() { return store_; }
  const std::string& URL() const { return kit_->URL(); }
  // The API root the backend's hosts point at.
  std::string APIURL() const { return kit_->URL() + "/api"; }
  // A stored token for the remote's "token" setting (refreshable at the kit's OAuth endpoint).
  std::string TokenJSON() { return oauth_->TokenJSON(); }

  // The wire ID of a store item ("d0", "d12", "f13") and back.
  static std::string WireID(const standin::Item& item);
  // The store item at a path from the top ("" is the top folder).
  Result<standin::Item> At(const std::string& path) { return store_.Resolve(path); }
  void SetQuota(int64_t quota);
  void SetLinkLifetime(std::chrono::seconds s);

 private:
  FakePcloud() = default;
  void addRoutes();
  bool admit(standin::Call& c, std::initializer_list<const char*> keys);
  jsonw::Json item(const standin::Item& it, bool with_contents);
  void fail(standin::Call& c, int result, const std::string& text);
  // The store ID of a wire folder or file number; empty when the number does not parse.
  std::string folderID(const std::string& number) const;
  std::string fileID(const std::string& number) const;

  Options o_;
  std::unique_ptr<standin::Standin> kit_;
  std::unique_ptr<standin::OAuthServer> oauth_;
  standin::Store store_;
  std::mutex mu_;  // one change of the tree at a time; the fields below
  std::set<std::string> seen_tokens_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  int64_t quota_ = 10LL << 30;
  struct Link {
    std::string id;
    std::chrono::system_clock::time_point expires;
  };
  std::map<std::string, Link> links_;
  uint64_t next_tag_ = 1;
};

}  // namespace zorvex::pcloudstandin
