#pragma once
// The s3 backend's test peer: s3rver (npm, pinned 3.7.1) on 127.0.0.1 and a free port, over a
// temporary directory, started through the peer harness and stopped by its pid. It is looked for in
// $ZORVEX_NPM_DIR (default ~/.cache/zorvex-npm, where scripts/deps.sh --test installs it).
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/s3/api/credentials.h"
#include "fs/fstest/peer/peer.h"
#include "backend/s3/s3.h"
#include "fs/config/configmap/configmap.h"
#include "lib/context/context.h"

namespace zorvex::backend::s3::testing {

using fstest::peer::FreePort;
using fstest::peer::PortOpen;

inline std::string S3rverPath() {
  const char* dir = std::getenv("ZORVEX_NPM_DIR");
  std::string base = dir && *dir ? dir : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/zorvex-npm";
  return base + "/node_modules/.bin/s3rver";
}

// The metadata services are never asked from a test: both providers are turned off.
inline void NoMetadataServices() {
  api::SetInstanceMetadataEndpoint("");
  api::SetContainerEndpoint("");
}

class S3rver {
 public:
  S3rver() = default;
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;
  ~S3rver() { Stop(); }

  // Empty when it started; otherwise why not (the test then skips).
  std::string Start(const std::vector<std::string>& extra = {}) {
    const std::string bin = S3rverPath();
    if (::access(bin.c_str(), X_OK) != 0) return "s3rver is not installed at " + bin + " (run scripts/deps.sh --test)";
    dir_.emplace("s3rver");
    port_ = FreePort();
    std::vector<std::string> argv = {bin, "-d", dir_->path(), "-a", "127.0.0.1", "-p", std::to_string(port_), "--silent"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (server_.Start(argv, port_)) return "";
    const std::string why = "s3rver did not start listening: " + server_.LogText();
    Stop();
    return why;
  }
  void Stop() {
    server_.Stop();
    dir_.reset();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_->path(); }

  // The settings of a remote on this server, with more settings added.
  std::shared_ptr<configmap::Simple> Settings(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> m = {{"provider", "Other"},
                                            {"access_key_id", "S3RVER"},
                                            {"secret_access_key", "S3RVER"},
                                            {"endpoint", Endpoint()}};
    for (auto& [k, v] : more) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }

 private:
  fstest::peer::Server server_;
  std::optional<fstest::peer::TempDir> dir_;
  int port_ = 0;
};

}  // namespace zorvex::backend::s3::testing
