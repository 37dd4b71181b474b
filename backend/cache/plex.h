#pragma once
// The connector to a media server that a cache remote can follow: while it is connected, a read
// handle starts with one download worker and takes the full count only once the server reports
// the file being read as playing.
//
// This header is the seam the read handles use; an unconfigured connector (no server named)
// answers isConfigured() false and nothing else is asked of it.
//
// Thread-safety: every operation may be called from several tasks at once.
#include <memory>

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

}  // namespace zorvex::backend::cache
