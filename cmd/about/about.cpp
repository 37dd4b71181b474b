/*
 * Fetches a remote's usage record and prints it as aligned text lines or as JSON. The run function
 * resolves the remote, GetUsage makes the backend call, and Format turns the record into one
 * string that is written only once it is complete. Two file-level booleans, set by flag parsing,
 * carry the output choice to the run function; GetUsage and Format take everything they need as
 * arguments.
 */
#include "cmd/about/about.h"

#include <optional>
#include <utility>
#include <vector>

#include "cmd/cmd.h"
#include "fs/features.h"
#include "fs/sizesuffix.h"
#include "fs/usage_json.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::cmd::about {
namespace {

bool jsonOutput = false;
bool fullOutput = false;

constexpr const char* kLong = R"(
Shows the quota and usage of the remote: how much is used and how much is free, with these
fields:

  * Total: the quota of the remote in bytes
  * Used: the bytes in use
  * Free: the bytes that can still be stored
  * Trashed: the bytes held in the trash
  * Other: the bytes used by other things than files (mail, photos …)
  * Objects: the number of objects stored

Most remotes report only some of these, and leave out a figure that is unlimited.

For example

    $ zorvex about remote:
    Total:   17G
    Used:    7.444G
    Free:    1.315G
    Trashed: 100.000M
    Other:   8.241G

With --full the numbers are written out in full

    $ zorvex about --full remote:
    Total:   18253611008
    Used:    7993453766
    Free:    1411001220
    Trashed: 104857602
    Other:   8849156022

With --json the figures are written as JSON, for programs (in bytes)

    $ zorvex about --json remote:
    {
    	"total": 18253611008,
    	"used": 7993453766,
    	"trashed": 104857602,
    	"other": 8849156022,
    	"free": 1411001220
    }
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    ZX_ASSIGN_OR_RETURN(fs::Usage u, GetUsage(Context::Background(), f));
    ZX_ASSIGN_OR_RETURN(std::string text, Format(u, fullOutput, jsonOutput));
    if (Error err = io::WriteString(c.OutOrStdout(), text)) return errors::Wrap(err, "failed to write to output");
    return Error();
  });
}

}  // namespace

Result<fs::Usage> GetUsage(const Context& ctx, const fs::FsPtr& f) {
  fs::Features* features = f->Features();
  // Both tests must precede the call: a missing feature table or an unset About ends here as an
  // error instead of a call through nothing.
  if (features == nullptr || !features->About) return Errorf("%v doesn't support about", f);
  Result<fs::Usage> u = features->About(ctx);
  if (!u.ok()) return errors::Wrap(u.error(), "About call failed");
  return u;
}

Result<std::string> Format(const fs::Usage& u, bool full, bool json) {
  // Tested first, so JSON wins when --json and --full are both given.
  if (json) {
    jsonw::OrderedJson j;
    fs::to_json(j, u);
    ZX_ASSIGN_OR_RETURN(std::string text, jsonw::MarshalIndent(j));
    return text + "\n";
  }
  const std::pair<const char*, const std::optional<int64_t>*> fields[] = {
      {"Total:", &u.Total},     {"Used:", &u.Used},   {"Free:", &u.Free},
      {"Trashed:", &u.Trashed}, {"Other:", &u.Other}, {"Objects:", &u.Objects},
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // Absent is not zero: a figure of 0 still gets its line, while a record without figures gives
    // an empty text.
    if (!value->has_value()) continue;
    if (full) {
      // Width 9 is one more than "Objects:", the longest label, so the values line up: "Total:"
      // gets three blanks.
      out += gofmt::Sprintf("%-9s%d\n", name, **value);
    } else {
      out += gofmt::Sprintf("%-9s%v\n", name, fs::SizeSuffix(**value).String());
    }
  }
  return out;
}

command::Command& AboutCommand() {
  // The initialiser runs once, so the flags are bound a single time however often this is called.
  // They point at the file-level booleans, which live as long as the command.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "about remote:",
        .Short = "Get quota information from the remote.",
        .Long = kLong,
        .Run = RunCommand,
    });
    cmd->Flags()->BoolVarP(&jsonOutput, "json", "", false, "Format output as JSON");
    cmd->Flags()->BoolVarP(&fullOutput, "full", "", false, "Full numbers instead of SI units");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&AboutCommand()); }

}  // namespace zorvex::cmd::about
