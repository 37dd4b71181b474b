#pragma once
// The `rcd` command: runs the program as a remote-control server and nothing else, optionally
// serving a local directory (its argument) or the browser GUI (--rc-web-gui).
//
// With --rc-web-gui it first makes sure a release of the browser GUI is unpacked under
// rcserver::WebGUIDir() ("current", holding "build"), downloading the latest one from
// --rc-web-fetch-url when there is none or when --rc-web-gui-update asks for it, and it forces
// authentication: --rc-no-auth is cleared, the user defaults to "gui" and the password to a fresh
// random one (never logged), which the browser opened at the server's URL receives as its login.
//
// The command runs until the process is stopped; SIGINT and SIGTERM end it with status 0.
//
// Thread-safety: everything here runs on the main thread before the server starts.
#include <cstdint>
#include <string>

#include "lib/command/command.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::rcd {

// The command "rcd <path to files to serve>*"; made on first use, never destroyed.
command::Command& RcdCommand();
// Adds RcdCommand() to the root command.
void Register();

// Makes sure an unpacked release is present: with "current" present and force not set, NOTICE
// "Required files exist. Skipping download" and nothing else; otherwise the latest release is
// looked up, the GUI directory made (0755, with its parents), the archive downloaded to
// "<tag>.zip" in it, "current" removed and the archive unpacked into "current". Returns the first
// error (files already written stay).
Error checkRelease(bool force);

// The latest release as the release listing at --rc-web-fetch-url describes it (a GET with a plain
// HTTP client, not the program's transport settings; the reply is read whatever its status).
struct Release {
  std::string downloadURL;  // "browser_download_url" of the first asset
  std::string tag;          // "tag_name"
  int64_t size = 0;         // "size" of the first asset, in bytes
};
// Errors: "Error getting latest release of the web GUI" when the request fails (its cause is not
// shown), "Could not decode results from http request" for a reply that is not a release record,
// "no assets in the latest release of the web GUI" when it lists none, and "invalid release tag
// name %q" for a tag that is not a plain file name (it names the archive file).
Result<Release> getLatestReleaseURL();

// Downloads url (plain HTTP client, status not looked at) into path, created or truncated with
// permission bits 0666 before the umask. Returns the request's, the copy's or a close error.
Error downloadFile(const std::string& path, const std::string& url);

// Unpacks the zip archive into dest (made with its parents, 0755), entry by entry in archive
// order: directories (0755, with parents) and files (0644, parents 0755). An entry whose cleaned
// target does not lie inside dest stops the extraction with "%s: illegal file path" (the target).
// Returns the first error.
Error unzip(const std::string& archive, const std::string& dest);

// False only when the path's status says that it does not exist.
bool exists(const std::string& path);

}  // namespace zorvex::cmd::rcd
