/*
 * Describes the FTP backend to the fs registry: its name, its NewFs factory and its option table,
 * where only host and pass are marked required. Registration happens on the first call to the
 * function, not at program load.
 */
#include <cstdlib>

#include "backend/ftp/ftp.h"

namespace zorvex::backend::ftp {

fs::RegInfo* Register() {
  // The static's initialiser runs once, even with concurrent first callers, so repeated calls
  // return the same pointer and don't register "ftp" twice.
  static fs::RegInfo* info = [] {
    // May be null when USER is unset, hence the check before it is appended to the help text. It
    // is shown there only and sets no default for the option.
    const char* user = std::getenv("USER");
    return fs::Register({
        .Name = "ftp",
        .Description = "FTP Connection",
        .NewFs = NewFs,
        .Options =
            {
                {.Name = "host",
                 .Help = "FTP host to connect to",
                 .Examples = {{.Value = "ftp.example.com", .Help = "Connect to ftp.example.com"}},
                 .Required = true},
                {.Name = "user",
                 .Help = std::string("FTP username, leave blank for current username, ") + (user == nullptr ? "" : user)},
                {.Name = "port", .Help = "FTP port, leave blank to use default (21)"},
                {.Name = "pass", .Help = "FTP password", .Required = true, .IsPassword = true},
                {.Name = "tls", .Help = "Use FTP over TLS (Implicit)", .Default = false},
                {.Name = "concurrency",
                 .Help = "Maximum number of FTP simultaneous connections, 0 for unlimited",
                 .Default = 0,
                 .Advanced = true},
                {.Name = "no_check_certificate",
                 .Help = "Do not verify the TLS certificate of the server",
                 .Default = false,
                 .Advanced = true},
            },
    });
  }();
  return info;
}

}  // namespace zorvex::backend::ftp
