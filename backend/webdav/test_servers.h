#pragma once
// Real WebDAV servers for the webdav backend's tests: each serves one directory on 127.0.0.1 and a free
// port, started as a child process and stopped by its pid.
#include "fs/fstest/peer/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvex::backend::webdav::testing {

using fstest::peer::FreePort;
using fstest::peer::PortOpen;
using fstest::peer::Server;
using fstest::peer::WriteFile;
// A temporary directory named for these tests.
class TempDir : public fstest::peer::TempDir {
 public:
  TempDir() : fstest::peer::TempDir("webdav") {}
};

// The WebDAV servers the tests run against.
enum class Peer { kNginx, kApache, kLighttpd };
inline const char* PeerName(Peer p) {
  switch (p) {
    case Peer::kNginx: return "nginx";
    case Peer::kApache: return "apache2";
    case Peer::kLighttpd: return "lighttpd";
  }
  return "?";
}

// nginx's DAV module with the PROPFIND of the dav-ext module over root.
inline bool StartNginx(Server& s, const std::string& root, const std::string& work) {
  int port = FreePort();
  std::string conf = work + "/nginx.conf";
  WriteFile(conf, "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
                  "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\npid " + work +
                      "/nginx.pid;\nerror_log " + work + "/nginx-error.log;\nevents { worker_connections 256; }\n"
                      "http {\n  access_log off;\n  client_body_temp_path " + work + "/nginx-body;\n"
                      "  proxy_temp_path " + work + "/nginx-proxy;\n  fastcgi_temp_path " + work + "/nginx-fcgi;\n"
                      "  uwsgi_temp_path " + work + "/nginx-uwsgi;\n  scgi_temp_path " + work + "/nginx-scgi;\n"
                      "  client_max_body_size 0;\n  default_type application/octet-stream;\n"
                      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n"
                      "    location / {\n      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
                      "      dav_ext_methods PROPFIND OPTIONS;\n      dav_access user:rw group:rw all:r;\n    }\n  }\n}\n");
  return s.Start({"/usr/sbin/nginx", "-p", work, "-c", conf}, port);
}

// lighttpd's mod_webdav over root, writable.
inline bool StartLighttpd(Server& s, const std::string& root, const std::string& work) {
  int port = FreePort();
  std::string conf = work + "/lighttpd.conf";
  WriteFile(conf, "server.modules = (\"mod_webdav\")\nserver.document-root = \"" + root +
                      "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) +
                      "\nserver.errorlog = \"" + work + "/lighttpd-error.log\"\n"
                      "server.upload-dirs = (\"" + work + "\")\n"
                      "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
                      // Its stat cache answers a GET right after a PUT in the same second with the
                      // old length; a test writes and reads within one second all the time.
                      "server.stat-cache-engine = \"disable\"\n");
  return s.Start({"/usr/sbin/lighttpd", "-D", "-f", conf}, port);
}

// apache2 with mod_dav_fs over root, one process in the foreground. It serves as www-data, so the
// tree is handed to that user.
inline bool StartApache(Server& s, const std::string& root, const std::string& work) {
  int port = FreePort();
  std::string conf = work + "/apache2.conf";
  const std::string m = "/usr/lib/apache2/modules/";
  WriteFile(conf, "ServerRoot " + work + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                      "\nPidFile " + work + "/apache2.pid\nErrorLog " + work + "/apache2-error.log\n"
                      "LoadModule mpm_prefork_module " + m + "mod_mpm_prefork.so\n"
                      "LoadModule authz_core_module " + m + "mod_authz_core.so\n"
                      "LoadModule dav_module " + m + "mod_dav.so\n"
                      "LoadModule dav_fs_module " + m + "mod_dav_fs.so\n"
                      "User www-data\nGroup www-data\nMutex file:" + work + "\n"
                      "DavLockDB " + work + "/davlock\nLimitRequestBody 0\n"
                      "DocumentRoot " + root + "\n<Directory " + root +
                      ">\n  Dav On\n  Require all granted\n</Directory>\n");
  ::chown(work.c_str(), 33, 33);
  ::chown(root.c_str(), 33, 33);
  return s.Start({"/usr/sbin/apache2", "-X", "-f", conf}, port);
}

inline bool StartPeer(Peer p, Server& s, const std::string& root, const std::string& work) {
  switch (p) {
    case Peer::kNginx: return StartNginx(s, root, work);
    case Peer::kApache: return StartApache(s, root, work);
    case Peer::kLighttpd: return StartLighttpd(s, root, work);
  }
  return false;
}

}  // namespace zorvex::backend::webdav::testing
