// The backend help pages: the list of backends and one backend's option reference (Markdown).
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cmd/cmd_internal.h"
#include "fs/env.h"
#include "fs/registry.h"
#include "lib/gofmt/gofmt.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd {
namespace {

void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// A text value in double quotes with escapes; any other value in its own text form.
std::string quoteString(const fs::OptionValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return gofmt::Quote(*s);
  return fs::OptionValueString(v);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

void OptionGroup(const fs::RegInfo& info, const std::vector<const fs::Option*>& opts, const std::string& word) {
  if (opts.empty()) return;
  std::string title = word;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  Out(gofmt::Sprintf("### %s Options\n\n", title));
  Out(gofmt::Sprintf("Here are the %s options specific to %s (%s).\n\n", word, info.Name, info.Description));
  for (const fs::Option* opt : opts) {
    Out(gofmt::Sprintf("#### --%s\n\n", opt->FlagName(info.Prefix)));
    Out(opt->Help + "\n\n");
    Out(gofmt::Sprintf("- Config:      %s\n", opt->Name));
    Out(gofmt::Sprintf("- Env Var:     %s\n", fs::OptionToEnv(info.Prefix + "-" + opt->Name)));
    Out(gofmt::Sprintf("- Type:        %s\n", opt->Type()));
    Out(gofmt::Sprintf("- Default:     %s\n", quoteString(opt->GetValue())));
    if (!opt->Examples.empty()) {
      Out("- Examples:\n");
      for (const fs::OptionExample& ex : opt->Examples) {
        Out(gofmt::Sprintf("    - %s\n", gofmt::Quote(ex.Value)));
        for (const std::string& line : Lines(ex.Help)) Out(gofmt::Sprintf("        - %s\n", line));
      }
    }
    Out("\n");
  }
}

}  // namespace

void showBackends() {
  Out("All zorvex backends:\n\n");
  for (const fs::RegInfo* info : fs::BackendRegistry()) {
    Out(gofmt::Sprintf("  %-12s %s\n", info->Prefix, info->Description));
  }
  Out("\nTo see more info about a particular backend use:\n");
  Out("  zorvex help backend <name>\n");
  std::fflush(stdout);
}

void showBackend(const std::string& name) {
  auto found = fs::Find(name);
  if (!found.ok()) stdlog::FatalLine(found.error().Message());
  const fs::RegInfo& info = **found;
  std::vector<const fs::Option*> standard, advanced;
  std::set<std::string> done;
  for (const fs::Option& opt : info.Options) {
    if (!done.insert(opt.Name).second) continue;
    (opt.Advanced ? advanced : standard).push_back(&opt);
  }
  OptionGroup(info, standard, "standard");
  OptionGroup(info, advanced, "advanced");
  std::fflush(stdout);
}

}  // namespace zorvex::cmd
