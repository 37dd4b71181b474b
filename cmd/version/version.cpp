/*
 * Works in two modes picked by one flag: printing the local version details, or asking two sites
 * over HTTP what they offer. Cmd builds the command once and binds its flags to the fields behind
 * Opt, which Run reads when the command is executed. Run hands those values to CheckVersion, which
 * calls GetVersion for each site in turn and compares the result with the running version.
 * GetVersion returns its failures as errors, and CheckVersion logs them.
 */
#include "cmd/version/version.h"

#include <ctime>
#include <memory>

#include "cmd/cmd.h"
#include "fs/config/flags/flags.h"
#include "fs/log.h"
#include "fs/version_text.h"
#include "lib/gofmt/gofmt.h"
#include "lib/httpclient/client.h"

namespace zorvex::cmd::version {

namespace {

struct Flags {
  bool check = false;                        // --check
  std::string release_url{kReleaseURL};      // --release-url (hidden)
  std::string beta_url{kBetaURL};            // --beta-url (hidden)
};
// The flag code is given pointers to these fields, so the object is made once and never destroyed;
// its address stays valid to the end of the process.
Flags& Opt() {
  static Flags* f = new Flags();
  return *f;
}

// A date in one of the three forms HTTP allows, always in GMT: "Mon, 02 Jan 2006 15:04:05 GMT",
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006".
Result<Time> ParseHTTPTime(const std::string& text) {
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  for (const char* format : kFormats) {
    // A fresh tm for each format keeps fields filled by a failed attempt from leaking into the
    // next.
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    // Only a match that uses up the whole text counts, so trailing characters are an error. timegm
    // reads the fields as UTC, whatever the local zone.
    if (end != nullptr && *end == '\0') return Time::Unix(timegm(&tm));
  }
  return errors::Errorf("parsing time %q: not a date in an HTTP date format", text);
}

Error WriteText(io::Writer& out, const std::string& text) { return io::WriteString(out, text); }

}  // namespace

Result<SiteVersion> GetVersion(const Context& ctx, const std::string& url) {
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::Client> client, httpclient::Client::New(httpclient::Options{}));
  httpclient::Request req;
  req.url = url + "version.txt";
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, client->Do(ctx, std::move(req)));
  // Holds either the text or the failure, so that both paths reach the Close below before
  // returning.
  Result<std::string> body = std::string();
  if (resp.status_code != 200) {
    body = errors::New(resp.status);
  } else {
    body = io::ReadAll(*resp.body);
  }
  Error close_err = resp.body->Close();
  // A bad status or a failed read is reported ahead of a close error.
  if (!body.ok()) return body.error();
  if (close_err) return close_err;

  // A view into body, trimmed without copying. Whitespace goes first, or a final newline would
  // hide the suffix: "zorvex v1.50.0-5-gabc123β\n" loses the newline, then 7 bytes of prefix, then
  // the β, leaving "v1.50.0-5-gabc123".
  std::string_view text = *body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.starts_with("zorvex ")) text.remove_prefix(7);
  while (text.ends_with("β")) text.remove_suffix(std::string_view("β").size());

  SiteVersion site;
  site.text = std::string(text);
  ZX_ASSIGN_OR_RETURN(site.date, ParseHTTPTime(resp.header.Get("Last-Modified")));
  ZX_ASSIGN_OR_RETURN(site.version, ::zorvex::version::New(site.text));
  return site;
}

void CheckVersion(const Context& ctx, io::Writer& out, std::string_view current_text, const std::string& release_url,
                  const std::string& beta_url) {
  ::zorvex::version::Version current;
  // On a parse failure current stays default-constructed and the check goes on with it.
  if (Result<::zorvex::version::Version> parsed = ::zorvex::version::New(current_text); parsed.ok()) {
    current = *parsed;
  } else {
    fs::Errorf(nullptr, "Failed to get parse version: %v", parsed.error());
  }
  WriteText(out, gofmt::Sprintf("yours:  %-13s\n", current)).Ignore();

  struct Site {
    const char* name;
    const std::string& url;
  };
  for (const Site& site : {Site{"latest", release_url}, Site{"beta", beta_url}}) {
    Result<SiteVersion> got = GetVersion(ctx, site.url);
    if (!got.ok()) {
      fs::Errorf(nullptr, "Failed to get zorvex %s version: %v", site.name, got.error());
      continue;
    }
    // The name with its colon is padded to 8 columns, lining up with "yours:  " above. The date is
    // taken in UTC, so the output does not vary with the local zone.
    WriteText(out, gofmt::Sprintf("%-8s%-13v %20s\n", std::string(site.name) + ":", got->version,
                                  "(released " + got->date.UTC().Format("%Y-%m-%d") + ")"))
        .Ignore();
    // Strictly newer: an equal version prints no upgrade line.
    if (got->version.Cmp(current) > 0) {
      // The address needs the text as served, not the printed form: v1.50.0-5-gabc123 prints as
      // 1.50.0.5.
      WriteText(out, gofmt::Sprintf("  upgrade: %s\n", site.url + got->text)).Ignore();
    }
  }
  if (current.IsGit()) WriteText(out, "Your version is compiled from git so comparisons may be wrong.\n").Ignore();
}

command::Command& Cmd() {
  static command::Command* c = [] {
    auto* c = new command::Command(command::CommandInfo{
        .Use = "version",
        .Short = "Show the version number.",
        .Long = R"(Show the version number, the version of the compiler it was built with and
the architecture it runs on, for example

    $ zorvex version
    zorvex v1.49.4
    - os/arch: linux/amd64
    - compiler: g++ 12.2.0

With --check it also checks online for the latest release and the latest
beta and shows their versions and release dates:

    $ zorvex version --check
    yours:  1.49.4
    latest: 1.49.4        (released 2019-10-26)
    beta:   1.49.4.23     (released 2019-11-02)
      upgrade: https://beta.zorvex.org/v1.49.4-23-g1a2b3c4

A newer version comes with the address to download it from:

    $ zorvex version --check
    yours:  1.48.0
    latest: 1.49.4        (released 2019-10-26)
      upgrade: https://downloads.zorvex.org/v1.49.4
    beta:   1.49.4.23     (released 2019-11-02)
      upgrade: https://beta.zorvex.org/v1.49.4-23-g1a2b3c4
)",
        .Run =
            [](command::Command& self, const std::vector<std::string>& args) {
              CheckArgs(0, 0, self, args);
              if (Opt().check) {
                CheckVersion(Context(), command::Stdout(), fs::kVersion, Opt().release_url, Opt().beta_url);
              } else {
                ShowVersion();
              }
            },
    });
    envflags::BoolVarP(c->Flags(), &Opt().check, "check", "", false, "Check for new version.");
    // The field's present value is passed as the default, so the constants in Flags apply when
    // nothing overrides them.
    envflags::StringVarP(c->Flags(), &Opt().release_url, "release-url", "", Opt().release_url,
                         "Base URL of the release site.");
    envflags::StringVarP(c->Flags(), &Opt().beta_url, "beta-url", "", Opt().beta_url, "Base URL of the beta site.");
    c->Flags()->MarkHidden("release-url").Ignore();
    c->Flags()->MarkHidden("beta-url").Ignore();
    return c;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::version
