// The backend help pages: the list of backends and one backend's option reference (Markdown, also
// used by the documentation generator, so the layout is fixed).
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd_internal.h"
#include "fs/env.h"
#include "fs/registry.h"
#include "lib/gofmt/gofmt.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd {
namespace {

void Out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The lines of a text; a final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

void OptionGroup(std::string& out, const fs::RegInfo& info, const std::vector<const fs::Option*>& opts,
                 std::string word) {
  if (opts.empty()) return;
  std::string title = word;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  out += gofmt::Sprintf("### %s Options\n\n", title);
  out += gofmt::Sprintf("Here are the %s options specific to %s (%s).\n\n", word, info.Name, info.Description);
  for (const fs::Option* opt : opts) {
    out += gofmt::Sprintf("#### --%s\n\n", opt->FlagName(info.Prefix));
    out += opt->Help;
    out += "\n\n";
    out += gofmt::Sprintf("- Config:      %s\n", opt->Name);
    // The environment variable keeps the prefix even for options whose flag has none.
    out += gofmt::Sprintf("- Env Var:     %s\n", fs::OptionToEnv(info.Prefix + "-" + opt->Name));
    out += gofmt::Sprintf("- Type:        %s\n", opt->Type());
    out += gofmt::Sprintf("- Default:     %s\n", quoteString(opt->GetValue()));
    if (!opt->Examples.empty()) {
      out += "- Examples:\n";
      for (const fs::OptionExample& ex : opt->Examples) {
        out += gofmt::Sprintf("    - %s\n", quoteString(ex.Value));
        for (std::string_view line : Lines(ex.Help)) out += gofmt::Sprintf("        - %s\n", line);
      }
    }
    out += "\n";
  }
}

}  // namespace

std::string quoteString(const fs::OptionValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return gofmt::Quote(*s);
  return fs::OptionValueString(v);
}

std::string backendsHelp(const std::vector<fs::RegInfo*>& backends) {
  std::string out = "All zorvex backends:\n\n";
  for (const fs::RegInfo* info : backends) out += gofmt::Sprintf("  %-12s %s\n", info->Prefix, info->Description);
  out += "\nTo see more info about a particular backend use:\n";
  out += "  zorvex help backend <name>\n";
  return out;
}

std::string backendHelp(const fs::RegInfo& info) {
  std::vector<const fs::Option*> standard, advanced;
  // Each name once, the first option of a name winning, as when the flags are made.
  std::set<std::string> seen;
  for (const fs::Option& opt : info.Options) {
    if (!seen.insert(opt.Name).second) continue;
    // Options hidden from the command line have no flag to document, as in `help flags`.
    if ((opt.Hide & fs::OptionHideCommandLine) != 0) continue;
    (opt.Advanced ? advanced : standard).push_back(&opt);
  }
  std::string out;
  OptionGroup(out, info, standard, "standard");
  OptionGroup(out, info, advanced, "advanced");
  return out;
}

void showBackends() { Out(backendsHelp(fs::BackendRegistry())); }

void showBackend(const std::string& name) {
  auto found = fs::Find(name);
  if (!found.ok()) stdlog::FatalLine(found.error().Message());
  Out(backendHelp(**found));
}

}  // namespace zorvex::cmd
