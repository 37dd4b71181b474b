#pragma once
// Real peers for tests (tests only): the helpers of lib/testutil under the names the remote
// tests use (a free port on 127.0.0.1, whether a port accepts connections, temporary directories
// removed with their content, one server process started by the test and stopped by its pid).
//
//   peer::TempDir dir("webdav");
//   peer::Server s;
//   if (!s.Start({"/usr/sbin/nginx", "-c", conf}, port)) GTEST_SKIP() << "nginx is not installed";
//
// Thread-safety: a Server or TempDir belongs to one test.
#include <sys/types.h>

#include <string>

#include "lib/testutil/peer.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::fstest::peer {

using testutil::FreePort;
using testutil::PortOpen;
using testutil::Server;
using testutil::WriteFile;

// A temporary directory readable by all, so that servers that drop root's privileges can serve
// it (mode 0777 for servers that must also write into it).
class TempDir : public testutil::TempDir {
 public:
  explicit TempDir(const std::string& name = "peer", mode_t mode = 0755) : testutil::TempDir(name, mode) {}
};

}  // namespace zorvex::fstest::peer
