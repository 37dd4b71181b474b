#pragma once
// The two services behind /ctl: ContentDirectory (Browse and a few fixed answers) and
// ConnectionManager (GetProtocolInfo), and the media MIME types added at start-up.
//
// ContentDirectory actions: Browse (BrowseMetadata, BrowseDirectChildren with paging;
// 701 for a bad or missing object, 600 for an unknown flag or a negative StartingIndex or
// RequestedCount), GetSearchCapabilities, GetSortCapabilities, GetSystemUpdateID,
// X_GetFeatureList, X_SetBookmark; every other action 401 "Invalid Action".
// ConnectionManager: GetProtocolInfo (17 source formats, empty sink); others 401.
//
// Thread-safety: stateless apart from the server's VFS, which locks itself.
#include <optional>
#include <string>

#include "cmd/serve/dlna/dlna.h"
#include "vfs/node.h"

namespace zorvex::cmd::serve::dlna {

// Registers the media MIME types in the process-wide table (once; later calls do nothing).
void addMimeTypes();

// A node of the served VFS by its absolute path ("/" for the root).
struct object {
  std::string Path;
  std::string ID() const;
  std::string ParentID() const;
  bool IsRoot() const { return Path == "/"; }
  // The VFS path ("" for the root).
  std::string VFSPath() const { return Path.substr(1); }
};

// The object an id names: query-unescaped, "0" for "/", cleaned; "bad ObjectID %v" when not
// absolute; the unescape error for a bad escape.
Result<object> objectFromID(const std::string& id);

// The media kind of a MIME type ("video", "audio", "image"), nullopt for other types.
std::optional<std::string> mediaKind(const std::string& mime);
// The MIME type of a file node as Browse sees it.
std::string nodeMimeType(const Context& ctx, const vfs::Node& node);

class contentDirectoryService final : public UPnPService {
 public:
  explicit contentDirectoryService(server* s) : s_(s) {}
  Result<Args> Handle(const std::string& action, const std::string& body, httpserver::Request& r) override;

 private:
  struct Child {
    object obj;
    vfs::NodePtr node;
  };
  // Whether Browse lists a node: a directory, or a regular file of a media type.
  static bool listed(const Context& ctx, const vfs::Node& node);
  // The children of o that Browse lists, sorted by path. Errors: Stat's, "not a directory",
  // "failed to list directory".
  Result<std::vector<Child>> readContainer(const Context& ctx, const object& o);
  std::optional<std::string> cdsObjectToUpnpavObject(const Context& ctx, const object& o, const vfs::Node& node,
                                                     const std::string& host);
  server* s_;
};

class connectionManagerService final : public UPnPService {
 public:
  explicit connectionManagerService(server* s) : s_(s) {}
  Result<Args> Handle(const std::string& action, const std::string& body, httpserver::Request& r) override;

 private:
  server* s_;
};

// The process id in decimal: the system update id and every container's update id.
std::string updateIDString();
// "DLNA.ORG_OP=01;DLNA.ORG_CI=0".
std::string contentFeatures();
// Query-component unescaping as URLs use it ("+" for a blank); strings::QueryEscape escapes.
Result<std::string> queryUnescape(std::string_view s);

}  // namespace zorvex::cmd::serve::dlna
