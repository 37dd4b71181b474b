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
// looked up, the GUI directory made (0755, with its parents) and the archive downloaded to
// "<tag>.zip" in it; its size must be the one the release gives ("downloaded archive %q has %d
// bytes but the release says %d", and the archive is removed). The archive is unpacked into a
// fresh directory beside "current", which must then hold "build"; only then does it replace
// "current". Returns the first error; a failed update leaves "current" as it was.
Error checkRelease(bool force);

// The latest release as the release listing at --rc-web-fetch-url describes it (a GET with a plain
// HTTP client, not the program's transport settings; the reply must be "200 OK").
struct Release {
  std::string downloadURL;  // "browser_download_url" of the first asset
  std::string tag;          // "tag_name"
  int64_t size = 0;         // "size" of the first asset, in bytes
};
// Errors: "Error getting latest release of the web GUI" when the request fails (its cause is not
// shown) and "Error getting latest release of the web GUI: <status>" for another reply status, "Could not decode results from http request" for a reply that is not a release record,
// "no assets in the latest release of the web GUI" when it lists none, and "invalid release tag
// name %q" for a tag that is not a plain file name (it names the archive file), and those of
// checkDownloadURL for the archive's address.
Result<Release> getLatestReleaseURL();

// Downloads url (plain HTTP client) into path, created or truncated with permission bits 0666
// before the umask. The address must pass checkDownloadURL (redirects too) and the reply must be
// "200 OK" ("failed to download %q: <status>", nothing written). Returns the request's, the copy's
// or a close error.
Error downloadFile(const std::string& path, const std::string& url);

// The GUI is code that runs in the user's browser, so it is only fetched from an https address;
// plain http is accepted only when the release source (--rc-web-fetch-url) is on this machine
// (localhost, 127.0.0.1 or [::1]). Errors: "refusing to download the web GUI over plain HTTP from
// %q" and "refusing to download the web GUI from %q: not an https address".
Error checkDownloadURL(const std::string& url);

// Unpacks the zip archive into dest (made with its parents, 0755), entry by entry in archive
// order: directories (0755, with parents) and files (0644, parents 0755). An entry whose cleaned
// target does not lie inside dest stops the extraction with "%s: illegal file path" (the target).
// Returns the first error.
Error unzip(const std::string& archive, const std::string& dest);

// False only when the path's status says that it does not exist.
bool exists(const std::string& path);

}  // namespace zorvex::cmd::rcd
