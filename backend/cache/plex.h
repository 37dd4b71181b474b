#pragma once
// The connector to a media server that a cache remote can follow: while it is connected, a read
// handle starts with one download worker and takes the full count only once the server reports
// the file being read as playing.
//
// This header is the seam the read handles use; an unconfigured connector (no server named)
// answers isConfigured() false and nothing else is asked of it.
//
// Thread-safety: every operation may be called from several tasks at once.
#include <functional>
#include <memory>
#include <string>

#include "fs/types.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::cache {

class Object;

class plexConnector {
 public:
  virtual ~plexConnector() = default;

  // Whether a server is named.
  virtual bool isConfigured() const = 0;
  // Whether the notification connection is believed open.
  virtual bool isConnected() = 0;
  // Signs in (when no token is known) and connects to the notification feed.
  virtual Error authenticate() = 0;
  // Whether the server reports o's file as playing; reconnects first when not connected.
  virtual bool isPlaying(const Object& o) = 0;
  // Marks the notification connection closed; its listening task stops after its next message.
  virtual void closeWebsocket() = 0;
};

using PlexConnectorPtr = std::shared_ptr<plexConnector>;

// Saves a token the server's account service handed out (the cache remote stores it as its
// `plex_token` setting).
using PlexSaveTokenFn = std::function<void(const std::string& token)>;

// A connector to the server at plex_url (trailing "/" removed) that signs in with username and
// password at its first authenticate(); it does not connect before. f is the cache remote it
// belongs to (its name and text form go into the request headers; a wrapping remote that
// decrypts names is asked for the plain names); the connector keeps only a weak reference.
// insecure skips the certificate checks of the notification connection only: sign-in and
// metadata requests are always checked. saveToken may be empty.
// Errors: a plex_url that is no absolute request URI gives the parser's error, "parse \"URL\":
// invalid URI for request" and the like.
Result<PlexConnectorPtr> newPlexConnector(const fs::FsPtr& f, const std::string& plex_url, const std::string& username,
                                          const std::string& password, bool insecure, PlexSaveTokenFn saveToken);
// A connector with a known token that connects to the notification feed at once; a failed
// connection is logged (and retried by later calls), not returned. Errors: those of the URL, as
// newPlexConnector.
Result<PlexConnectorPtr> newPlexConnectorWithToken(const fs::FsPtr& f, const std::string& plex_url,
                                                   const std::string& token, bool insecure);

}  // namespace zorvex::backend::cache
