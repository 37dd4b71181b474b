#pragma once
// Real web servers for the http backend's tests: each serves one directory on 127.0.0.1 and a free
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

namespace zorvex::backend::http::testing {

using fstest::peer::FreePort;
using fstest::peer::PortOpen;
using fstest::peer::Server;
using fstest::peer::WriteFile;
// A temporary directory named for these tests.
class TempDir : public fstest::peer::TempDir {
 public:
  TempDir() : fstest::peer::TempDir("http") {}
};

// nginx with autoindex over root; conf and temporary files in work.
inline bool StartNginx(Server& s, const std::string& root, const std::string& work) {
  int port = FreePort();
  std::string conf = work + "/nginx.conf";
  WriteFile(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\npid " + work +
                      "/nginx.pid;\nerror_log " + work + "/nginx-error.log;\nevents { worker_connections 64; }\n"
                      "http {\n  access_log off;\n  client_body_temp_path " + work + "/nginx-body;\n"
                      "  proxy_temp_path " + work + "/nginx-proxy;\n  fastcgi_temp_path " + work + "/nginx-fcgi;\n"
                      "  uwsgi_temp_path " + work + "/nginx-uwsgi;\n  scgi_temp_path " + work + "/nginx-scgi;\n"
                      "  types { text/plain txt; }\n  default_type application/octet-stream;\n"
                      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root +
                      ";\n    autoindex on;\n    charset utf-8;\n  }\n}\n");
  return s.Start({"/usr/sbin/nginx", "-p", work, "-c", conf}, port);
}

// python3 -m http.server over root (it ignores Range and answers 200 with the whole file).
inline bool StartPython(Server& s, const std::string& root) {
  int port = FreePort();
  return s.Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root,
                  std::to_string(port)},
                 port);
}

// lighttpd's directory listing over root.
inline bool StartLighttpd(Server& s, const std::string& root, const std::string& work) {
  int port = FreePort();
  std::string conf = work + "/lighttpd.conf";
  WriteFile(conf, "server.modules = (\"mod_dirlisting\")\nserver.document-root = \"" + root +
                      "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) +
                      "\nserver.errorlog = \"" + work + "/lighttpd-error.log\"\n"
                      "dir-listing.activate = \"enable\"\ndir-listing.encoding = \"utf-8\"\n"
                      "mimetype.assign = (\".txt\" => \"text/plain\")\n");
  return s.Start({"/usr/sbin/lighttpd", "-D", "-f", conf}, port);
}

// apache2 with mod_autoindex over root, one process in the foreground.
inline bool StartApache(Server& s, const std::string& root, const std::string& work) {
  int port = FreePort();
  std::string conf = work + "/apache2.conf";
  const std::string m = "/usr/lib/apache2/modules/";
  WriteFile(conf, "ServerRoot " + work + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                      "\nPidFile " + work + "/apache2.pid\nErrorLog " + work + "/apache2-error.log\n"
                      "LoadModule mpm_prefork_module " + m + "mod_mpm_prefork.so\n"
                      "LoadModule authz_core_module " + m + "mod_authz_core.so\n"
                      "LoadModule dir_module " + m + "mod_dir.so\n"
                      "LoadModule mime_module " + m + "mod_mime.so\n"
                      "LoadModule autoindex_module " + m + "mod_autoindex.so\n"
                      "User www-data\nGroup www-data\nMutex file:" + work + "\n"
                      "TypesConfig /dev/null\nAddType text/plain .txt\nAddDefaultCharset utf-8\nIndexOptions Charset=UTF-8\n"
                      "DocumentRoot " + root + "\n<Directory " + root +
                      ">\n  Options +Indexes\n  Require all granted\n</Directory>\n");
  return s.Start({"/usr/sbin/apache2", "-X", "-f", conf}, port);
}

}  // namespace zorvex::backend::http::testing
