#pragma once
// Pieces of the google photos backend below the remote, so that tests reach them directly: the
// service's hosts (implementation settings), the virtual tree's layout, the album cache and the
// naming helpers.
//
// Thread-safety: the layout is read-only after start-up; an Albums cache has its own lock;
// SetHosts is called by tests before remotes are made.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/googlephotos/api/api.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "fs/oauthutil/oauth2.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::googlephotos::internal {

// Where the service answers. api: the API base ending in "/v1"; discovery: the OpenID
// configuration document; auth_url and token_url: the OAuth endpoints; scope_prefix: what the
// scope names "photoslibrary" and "photoslibrary.readonly" are appended to.
struct Hosts {
  std::string api = "https://photoslibrary.googleapis.com/v1";
  std::string discovery = "https://accounts.google.com/.well-known/openid-configuration";
  std::string auth_url = "https://accounts.google.com/o/oauth2/auth";
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string scope_prefix = "https://www.googleapis.com/auth/";
};
// The hosts start as above, with api and discovery taken from the environment variables
// ZORVEX_TEST_GPHOTOS_API and ZORVEX_TEST_GPHOTOS_DISCOVERY when they are set (the end-to-end
// tests point the program at the stand-in that way; certificates are checked all the same).
Hosts GetHosts();
void SetHosts(Hosts h);

// The pacer's least time between call starts of one remote (10 ms: at most 100 calls a second).
// Benchmarks lift it to measure the backend's own cost; remotes made afterwards use the new value.
Nanoseconds PacerMinSleep();
void SetPacerMinSleep(Nanoseconds d);

// The OAuth client configuration: the built-in client (empty unless the build sets one), the
// endpoints of GetHosts and the scopes "openid", "profile" and the full-access or read-only photo
// library scope.
oauthutil::OAuthConfig OAuthConfig(bool read_only);

// ---- albums ----

using AlbumPtr = std::shared_ptr<api::Album>;

// The albums of one kind (own or shared) as folders: titles cleaned as slash paths, duplicates
// renamed "Title {id}", empty titles "{id}". Thread-safe (one mutex).
class Albums {
 public:
  // Cleans the title and registers the album, writing its final title into it.
  void add(AlbumPtr album);
  // The album with that final title.
  AlbumPtr get(const std::string& title) const;
  AlbumPtr byID(const std::string& id) const;
  // The child names of a directory of the title hierarchy ("" is the top), in first-seen order,
  // and whether it has any.
  std::pair<std::vector<std::string>, bool> getDirs(const std::string& path) const;

 private:
  void addLocked(const AlbumPtr& album);
  void delLocked(const AlbumPtr& album);
  void link(const AlbumPtr& album);  // byID, byTitle and the title hierarchy

  mutable std::mutex mu_;
  std::map<std::string, std::vector<AlbumPtr>> dupes_;
  std::map<std::string, AlbumPtr> by_id_;
  std::map<std::string, AlbumPtr> by_title_;
  std::map<std::string, std::vector<std::string>> path_;
};

// ---- the layout ----

// What the listing functions need of a remote.
class Lister {
 public:
  virtual ~Lister() = default;
  virtual Time dirTime() const = 0;
  virtual Result<std::shared_ptr<Albums>> listAlbums(const Context& ctx, bool shared) = 0;
  virtual Result<fs::DirEntries> listDir(const Context& ctx, const std::string& prefix,
                                         const api::SearchFilter& filter) = 0;
  // dir is the path from the top of the tree; prefix is what entry names start with.
  virtual Result<fs::DirEntries> listUploads(const Context& ctx, const std::string& dir,
                                             const std::string& prefix) = 0;
};

using Groups = std::vector<std::string>;  // [0] is the whole match
using ToEntries =
    std::function<Result<fs::DirEntries>(const Context& ctx, Lister& l, const std::string& prefix, const Groups& g)>;

struct DirPattern {
  int row = 0;
  std::string re;
  bool canUpload = false, canMkdir = false, isFile = false, isUpload = false;
  ToEntries toEntries;  // none on file rows
};

struct Match {
  Groups groups;
  std::string prefix;  // the directory's path relative to the root, "" or ending in "/"
  std::string full;    // the cleaned path from the top of the tree
  const DirPattern* pattern = nullptr;
};

// Classifies root + item as a file (is_file) or a directory by the first matching row.
Match match(const std::string& root, const std::string& item, bool is_file);

// The date filter of a year, month or day folder's groups. Errors "bad year %q", "bad month %q",
// "bad day %q".
Result<api::SearchFilter> yearMonthDayFilter(const Groups& g);

// name with " {id}" before its extension ("{id}" alone when the base is empty).
std::string addFileID(const std::string& name, const std::string& id);

// The media item id in braces in a leaf name (55 or more of [A-Za-z0-9_-]), or nothing.
std::optional<std::string> findFileID(const std::string& leaf);

// The download address of an item: baseUrl + "=d", "=dv" for a video.
std::string downloadURL(const std::string& base_url, const std::string& mime_type);

// Whether a call should be tried again: a retryable transport error or one of the statuses 429,
// 500, 502, 503, 504, 509.
bool shouldRetry(std::optional<int> status, const Error& err);

// The error of a failed response: code and status line from the response, message the body,
// then the JSON error record's fields where the body is one.
Error errorFromResponse(int status_code, const std::string& status_line, std::optional<std::string> body);

}  // namespace zorvex::backend::googlephotos::internal
