#pragma once
// The `version` command: prints the program's version and, with --check, compares it with the
// newest release and the newest beta, whose version files it fetches over HTTP.
//
// Each site is a base URL ending in "/": under it, "version.txt" holds the version text of the
// newest build of that kind, and the base URL followed by a version text is where that build
// can be downloaded. The two base URLs are the hidden flags --release-url and --beta-url (and so
// the variables ZORVEX_RELEASE_URL and ZORVEX_BETA_URL), for mirrors and tests.
#include <string>
#include <string_view>

#include "fs/version/version.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::cmd::version {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// The base URLs of the two sites.
inline constexpr std::string_view kReleaseURL = "https://downloads.zorvex.org/";
inline constexpr std::string_view kBetaURL = "https://beta.zorvex.org/";

// The newest version a site offers.
struct SiteVersion {
  ::zorvex::version::Version version;
  std::string text;  // the version text as read, with any "zorvex " prefix and trailing "β" removed
  Time date;         // the file's Last-Modified time
};

// Fetches url + "version.txt" with a plain HTTP client (not the program's configured transport).
// Errors: the request's; the status line ("404 Not Found") for a status other than 200; reading
// or closing the body; a Last-Modified header that is not an HTTP date; a text that is not a
// version.
Result<SiteVersion> GetVersion(const Context& ctx, const std::string& url);

// The version check of --check: writes to out the line of the version current_text, then one
// line for each site ("latest", then "beta") with its version and release date, followed by an
// upgrade line when that version is newer, and last a warning when current_text is a
// development build. A site that fails is logged at ERROR ("Failed to get zorvex %s version:
// %v") and skipped; nothing here fails.
void CheckVersion(const Context& ctx, io::Writer& out, std::string_view current_text, const std::string& release_url,
                  const std::string& beta_url);

}  // namespace zorvex::cmd::version
