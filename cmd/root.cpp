// The program's entry, the root command and the start-up step after parsing.
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/cmd_internal.h"
#include "cmd/rcserver/rcserver.h"
#include "fs/accounting/stats.h"
#include "fs/config/config.h"
#include "fs/config/configflags/configflags.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/filter/filterflags/filterflags.h"
#include "fs/log.h"
#include "fs/log/logsetup/logsetup.h"
#include "fs/operations/rc.h"
#include "fs/registry.h"
#include "fs/rc/builtin_calls.h"
#include "fs/rc/jobs/jobs.h"
#include "fs/rc/rcflags/rcflags.h"
#include "fs/sync/rc.h"
#include "fs/version_text.h"
#include "fs/atexit/atexit.h"
#include "lib/flags/flag_set.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd {
namespace {

constexpr const char* kHomePage = "https://zorvex.org/";

// Changes only A to Z, whatever the locale; bytes of multi-byte characters stay as they are.
std::string toLowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The process arguments, program name first, for the start and finish lines.
std::vector<std::string>& ProcessArgs() {
  // Filled by Main before anything else and never destroyed, so it can still be read while the
  // process shuts down.
  static auto* args = new std::vector<std::string>();
  return *args;
}

// The shell function the generated bash completion calls when it found no candidate: remote
// names from `listremotes`, and the entries of a remote's directory from `lsf`. A --config given
// on the command line is passed on to both. What the user typed is only compared and passed on as
// single arguments (after "--" where it names a remote), never evaluated.
const char* const kBashCompletionFunction = R"(__zorvex_custom_func() {
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        local cur cword prev words
        if declare -F _init_completion > /dev/null; then
            _init_completion -n : || return
        else
            __zorvex_init_completion -n : || return
        fi
        local -a config=()
        local i value
        for (( i = 1; i < cword; i++ )); do
            value=
            case ${words[i]} in
                --config)
                    value=${words[i+1]}
                    [[ $value != = ]] || value=${words[i+2]}
                    ;;
                --config=*)
                    value=${words[i]#--config=}
                    ;;
            esac
            if [[ -n $value ]]; then
                [[ $value != "~/"* ]] || value=$HOME/${value#"~/"}
                config=("--config=$value")
            fi
        done
        # The word as the program will receive it: backslash escapes and quotes taken away, nothing
        # expanded.
        local word= quote= ch
        for (( i = 0; i < ${#cur}; i++ )); do
            ch=${cur:i:1}
            if [[ $ch == "\\" && $quote != "'" ]]; then
                (( i++ ))
                word+=${cur:i:1}
            elif [[ -z $quote && ( $ch == "'" || $ch == '"' ) ]]; then
                quote=$ch
            elif [[ -n $quote && $ch == "$quote" ]]; then
                quote=
            else
                word+=$ch
            fi
        done
        if [[ $word != *:* ]]; then
            local remote
            while IFS= read -r remote; do
                [[ $remote != "$word"* ]] || COMPREPLY+=("$remote")
            done < <(command zorvex listremotes "${config[@]}" 2>/dev/null)
            if [[ ${#COMPREPLY[@]} -gt 0 ]]; then
                local -a paths=()
                mapfile -t paths < <(compgen -f -- "$word")
                if [[ ${#paths[@]} -gt 0 && -f ${paths[0]} ]]; then
                    COMPREPLY+=("${paths[@]}")
                fi
            fi
        else
            local remote=${word%%:*} path=${word#*:} prefix=
            if [[ $path == */* ]]; then
                prefix=${path%/*}
            fi
            local line reply
            while IFS= read -r line; do
                reply=${prefix:+$prefix/}$line
                [[ $reply != "$path"* ]] || COMPREPLY+=("$remote:$reply")
            done < <(command zorvex lsf "${config[@]}" -- "$remote:$prefix" 2>/dev/null)
            if [[ ${#COMPREPLY[@]} -gt 0 ]]; then
                compopt -o filenames 2>/dev/null
                # The shell replaces only the text after the last word break.
                if [[ $COMP_WORDBREAKS == *:* ]]; then
                    local typed=${word%"${word##*:}"}
                    for i in "${!COMPREPLY[@]}"; do
                        COMPREPLY[i]=${COMPREPLY[i]#"$typed"}
                    done
                fi
            fi
        fi
        [[ ${#COMPREPLY[@]} -eq 0 ]] || compopt -o nospace 2>/dev/null
    fi
    return 0
}
)";

// Creates (or truncates) a profile file with the usual permission bits.
Error CreateProfileFile(const std::string& path) {
  // The umask of the process narrows 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::NewPathError("open", path, errors::Errno(errno));
  ::close(fd);
  // The file is left empty; the profile writers open it again by name. Creating it first turns a
  // bad path into an error that names the path.
  return Error();
}

[[noreturn]] void FatalCounted(const Error& err) {
  fs::CountError(err);
  stdlog::FatalLine(err.Message());
}

// Profiling runs from here until the exit callbacks, where ProfilerStop writes out what is still
// buffered. ProfilerStart returns 0 on failure.
void StartCPUProfile(const std::string& path) {
  fs::Infof(nullptr, "Creating CPU profile %q\n", path);
  if (Error err = CreateProfileFile(path)) FatalCounted(err);
  if (ProfilerStart(path.c_str()) == 0) FatalCounted(Errorf("failed to start CPU profiling to %q", path));
  atexit::Register([] { ProfilerStop(); });
}

// The memory profile: the allocator's and the kernel's counters of the process, as text.
void SaveMemProfile(const std::string& path) {
  fs::Infof(nullptr, "Saving Memory profile %q\n", path);
  if (Error err = CreateProfileFile(path)) FatalCounted(err);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) FatalCounted(errors::NewPathError("open", path, errors::Errno(errno)));
  const rc::MemStats m = rc::ReadMemStats();
  std::fprintf(f,
               "# zorvex memory profile\n# Alloc = %llu\n# TotalAlloc = %llu\n# Sys = %llu\n# HeapAlloc = %llu\n"
               "# HeapSys = %llu\n# HeapIdle = %llu\n# HeapInuse = %llu\n# StackInuse = %llu\n# StackSys = %llu\n"
               "# OtherSys = %llu\n",
               static_cast<unsigned long long>(m.Alloc), static_cast<unsigned long long>(m.TotalAlloc),
               static_cast<unsigned long long>(m.Sys), static_cast<unsigned long long>(m.HeapAlloc),
               static_cast<unsigned long long>(m.HeapSys), static_cast<unsigned long long>(m.HeapIdle),
               static_cast<unsigned long long>(m.HeapInuse), static_cast<unsigned long long>(m.StackInuse),
               static_cast<unsigned long long>(m.StackSys), static_cast<unsigned long long>(m.OtherSys));
  // The stream's state must be read before fclose, which ends its life, and errno saved because
  // fclose may change it.
  const bool write_failed = std::ferror(f) != 0;
  const int saved_errno = errno;
  // Buffered text may reach the file only at the close, so a full disk can show up here first. An
  // earlier write error takes precedence, with its saved errno.
  if (std::fclose(f) != 0 || write_failed) {
    FatalCounted(errors::NewPathError("write", path, errors::Errno(write_failed ? saved_errno : errno)));
  }
}

// The command the parser found: the deepest one on the invoked path.
command::Command& InvokedCommand() {
  // Goes down one level for each child that was called: for "zorvex config create" from the root
  // to config to create. The search starts over after each step because c now has other children.
  // If no child was called, the root is the answer.
  command::Command* c = &RootCommand();
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (command::Command* sub : c->Commands()) {
      if (!sub->CalledAs().empty()) {
        c = sub;
        deeper = true;
        break;
      }
    }
  }
  return *c;
}

// For commands annotated as long-running, being stopped by a signal is the normal end, so the exit
// status is then 0.
void RootPersistentPreRun(command::Command& cmd, const std::vector<std::string>&) {
  if (cmd.Annotations.contains(kLongRunningAnnotation)) atexit::SetSignalExitStatusZero(true);
}

void RootPersistentPostRun(command::Command&, const std::vector<std::string>&) {
  // Logged before the exit callbacks, which may stop the CPU profile and save the memory profile.
  fs::Debugf("zorvex", "Version %q finishing with parameters %s", fs::kVersion, quotedList(loggedArgs()));
  atexit::Run();
}

}  // namespace

// The first call registers the flags as a side effect, so it has to come before parsing;
// setupRootCommand sees to that. The struct is fixed from then on, but its pointers lead to values
// the parser fills in later, so reading them earlier gives the defaults.
const FrameFlags& frameFlags() {
  static const FrameFlags* f = [] {
    auto* ff = new FrameFlags();
    ff->cpuprofile = envflags::StringP("cpuprofile", "", "", "Write cpu profile to file");
    ff->memprofile = envflags::StringP("memprofile", "", "", "Write memory profile to file");
    ff->stats = envflags::DurationP("stats", "", std::chrono::minutes(1),
                                    "Interval between printing stats, e.g 500ms, 60s, 5m. (0 to disable)");
    ff->stats_unit = envflags::StringP("stats-unit", "", "bytes", "Show data rate in stats as either 'bits' or 'bytes'/s");
    ff->retries = envflags::IntP("retries", "", 3, "Retry operations this many times if they fail");
    ff->retries_sleep = envflags::DurationP(
        "retries-sleep", "", std::chrono::nanoseconds(0),
        "Interval between retrying operations if they fail, e.g 500ms, 60s, 5m. (0 to disable)");
    return ff;
  }();
  return *f;
}

// Made without a Run function, which setupRootCommand adds along with the root's own flags.
// Subcommands can be attached before that, since the first caller creates the object.
command::Command& RootCommand() {
  static command::Command* root = new command::Command(command::CommandInfo{
      .Use = "zorvex",
      .Short = "Show help for zorvex commands, flags and backends.",
      .Long = std::string("\nZorvex syncs files to and from cloud storage providers as well as\n"
                          "mounting them, listing them in lots of different ways.\n\n"
                          "See the home page (") +
              kHomePage +
              ") for installation, usage,\n"
              "documentation, changelog and configuration walkthroughs.\n\n",
      .BashCompletionFunction = kBashCompletionFunction,
      .PersistentPreRun = RootPersistentPreRun,
      .PersistentPostRun = RootPersistentPostRun,
      .DisableAutoGenTag = true,
  });
  return *root;
}

void ShowVersion() {
  std::printf("zorvex %s\n", std::string(fs::kVersion).c_str());
  std::printf("- os/arch: %s/%s\n", "linux", "amd64");
  std::printf("- compiler: g++ %s\n", __VERSION__);
  // The text must be out before runRoot goes on to resolveExitCode.
  std::fflush(stdout);
}

// Runs when no subcommand was chosen. The version branch has no return: it relies on
// resolveExitCode ending the process. Without --version the usage is shown and the exit code is
// that of an unknown command, even when no words were given; the extra message appears only when
// there were some.
void runRoot(command::Command& cmd, const std::vector<std::string>& args) {
  const flags::Flag* version = cmd.Flags()->Lookup("version");
  if (version != nullptr && version->Value->String() == "true") {
    ShowVersion();
    resolveExitCode(Error());
  }
  cmd.Usage().Ignore();
  if (!args.empty()) cmd.PrintErr("Command not found.\n");
  resolveExitCode(errorCommandNotFound());
}

// Registered by setupRootCommand to run once the flags are parsed, since each step reads flag
// values. The filter is in place before the remote-control server starts, and a failure of either
// is fatal, so no command runs with half of its set-up.
void initConfig() {
  // Logging first, so that everything below logs to its final place.
  logsetup::InitLogging();
  configflags::SetFlags();

  auto filter = filter::NewFilter(filterflags::FilterFlagsOpt());
  if (!filter.ok()) stdlog::Fatalf("Failed to load filters: %v", filter.error());
  filter::SetActiveFilter(*filter);

  fs::Debugf("zorvex", "Version %q starting with parameters %s", fs::kVersion, quotedList(loggedArgs()));

  if (auto started = rcserver::Start(rcflags::RCFlagsOpt()); !started.ok()) {
    stdlog::Fatalf("Failed to start remote control: %v", started.error());
  }

  const FrameFlags& ff = frameFlags();
  if (!ff.cpuprofile->empty()) StartCPUProfile(*ff.cpuprofile);
  if (!ff.memprofile->empty()) {
    std::string path = *ff.memprofile;
    // The path is copied into the callback, which runs at exit, long after this block has ended.
    atexit::Register([path] { SaveMemProfile(path); });
  }
  // A wrong unit is only logged; the run goes on with bytes.
  if (*ff.stats_unit == "bits" || *ff.stats_unit == "bytes") {
    fs::EditConfig()->DataRateUnit = *ff.stats_unit;
  } else {
    fs::Errorf(nullptr, "Invalid unit passed to --stats-unit. Defaulting to bytes.");
    fs::EditConfig()->DataRateUnit = "bytes";
  }
}

// Works on a copy of the process arguments and masks secret values in place, leaving the number
// and order of words unchanged. It repeats the parser's reading of the line, because whether a
// word is a flag, a value or an argument depends on the flags before it. For "zorvex reveal abc"
// the result is "zorvex reveal ***".
std::vector<std::string> loggedArgs() {
  std::vector<std::string> args = ProcessArgs();
  command::Command& invoked = InvokedCommand();
  // With this annotation on the command, flag values are masked too, not just the plain arguments.
  const bool hide_words = invoked.Annotations.contains(kSecretArgsAnnotation);
  const flags::FlagSet& known = invoked.AllFlags();
  // The command's own flags come before the global ones. The result is null when neither set knows
  // the name.
  const auto lookup = [&](std::string_view name) -> const flags::Flag* {
    if (const flags::Flag* f = known.Lookup(name)) return f;
    return flags::CommandLine().Lookup(name);
  };
  const auto shorthand = [&](char c) -> const flags::Flag* {
    const std::string s(1, c);
    if (const flags::Flag* f = known.ShorthandLookup(s)) return f;
    return flags::CommandLine().ShorthandLookup(s);
  };
  constexpr const char* kMask = "***";
  // The command's words from the top, in the order they must appear.
  std::vector<std::string> words;
  // Climbs from the invoked command and inserts at the front, so the topmost word ends up first.
  // The root has no parent and is left out, just as the loop over args skips the program name.
  for (command::Command* c = &invoked; c != nullptr && c->HasParent(); c = c->Parent()) {
    words.insert(words.begin(), c->CalledAs());
  }
  size_t next_word = 0;
  bool only_args = false;  // after "--"
  for (size_t i = 1; i < args.size(); i++) {
    std::string& a = args[i];
    // From here on each word is a plain argument, even one that starts with a dash.
    if (!only_args && a == "--") {
      only_args = true;
      continue;
    }
    if (!only_args && a.starts_with("--") && a.size() > 2) {
      const size_t eq = a.find('=');
      // The name lies between the two dashes and the "=": in "--stats=5m" the "=" is at 7, so the
      // name has 7 - 2 = 5 letters.
      const flags::Flag* f = lookup(std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
      const bool secret = hide_words || (f != nullptr && f->Secret);
      if (eq != std::string::npos) {
        // The name stays readable: a secret "--name=value" is logged as "--name=***".
        if (secret) a.replace(eq + 1, std::string::npos, kMask);
      } else if (f != nullptr && f->NoOptDefVal.empty() && i + 1 < args.size()) {
        // "--name value": the next word is the value, whatever it looks like.
        if (secret) args[i + 1] = kMask;
        // The value is used up here; looked at again, it could be taken for a flag or a command
        // word.
        i++;
      }
      continue;
    }
    if (!only_args && a.starts_with("-") && a.size() > 1) {
      // One-letter flags, possibly several in one word; the first that takes a value ends the
      // word, its value being the rest of the word (after an optional "=") or the next word.
      for (size_t j = 1; j < a.size(); j++) {
        const flags::Flag* f = shorthand(a[j]);
        // Without knowing the flag there is no telling whether the following letters are flags or
        // a value.
        if (f == nullptr) break;
        const bool secret = hide_words || f->Secret;
        // Here j + 1 is the "=", so the value starts at j + 2.
        if (j + 1 < a.size() && a[j + 1] == '=') {
          if (secret) a.replace(j + 2, std::string::npos, kMask);
          break;
        }
        // A flag with a default for the bare form, such as a switch, takes no value from the
        // letters after it. In "-ab5", if a is a switch and b takes a value, the scan moves on to
        // b and "5" is its value.
        if (!f->NoOptDefVal.empty()) continue;
        if (j + 1 < a.size()) {
          if (secret) a.replace(j + 1, std::string::npos, kMask);
        } else if (i + 1 < args.size()) {
          if (secret) args[i + 1] = kMask;
          // As with long flags, the word holding the value is skipped.
          i++;
        }
        break;
      }
      continue;
    }
    if (hide_words) {
      // Only the command's own words stay readable, each once and in order. After "reveal" has
      // matched, next_word is 1, so a second "reveal" is an argument and gets masked.
      if (next_word < words.size() && a == words[next_word]) {
        next_word++;
        continue;
      }
      a = kMask;
      continue;
    }
    // A "key=value" argument (parameters of a remote-control call, a remote's settings for
    // "config create") whose key names a secret or is a backend's secret option ("key", "sas_url").
    if (const size_t eq = a.find('='); eq != std::string::npos && eq > 0 &&
                                       (envflags::IsSecretFlagName(toLowerASCII(a.substr(0, eq))) ||
                                        fs::IsSecretOptionName(a.substr(0, eq)))) {
      // "key=abc" becomes "key=***". The eq > 0 test above leaves a word that starts with "="
      // alone, since it has no key to judge by.
      a.replace(eq + 1, std::string::npos, kMask);
    }
  }
  return args;
}

// Everything the parser must know about the root goes in here, before Execute. The call to
// frameFlags is made only for its registering effect. The version flag belongs to the root's own
// set, where runRoot looks it up.
void setupRootCommand(command::Command& root) {
  frameFlags();
  logsetup::AddFlags(&flags::CommandLine());
  configflags::AddFlags(&flags::CommandLine());
  filterflags::AddFlags(&flags::CommandLine());
  rcflags::AddFlags(&flags::CommandLine());

  root.Run = runRoot;
  root.Flags()->BoolP("version", "V", false, "Print the version number");

  addHelpCommands(root);
  command::OnInitialize(initConfig);
}

void Main(int argc, char** argv) {
  std::vector<std::string>& args = ProcessArgs();
  // Stored first, because config::Init reads the list and the start and finish log lines are built
  // from it.
  args.assign(argv, argv + argc);
  // Where the configuration file and the cache live, before the flags that default to them.
  config::Init(args);
  accounting::Init();
  // The remote-control calls are registered before Execute, as initConfig may start the server
  // that offers them.
  rc::AddBuiltinCalls();
  jobs::AddCalls();
  zorvex::operations::AddCalls();
  zorvex::sync::AddCalls();

  command::Command& root = RootCommand();
  setupRootCommand(root);
  // Backend flags must exist before Execute parses the line, or they would be unknown.
  AddBackendFlags();
  // The parser gets the arguments without the program name; the test covers an empty argv, where
  // stepping past the first element would be invalid.
  root.SetArgs(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (Error err = root.Execute()) stdlog::Fatalf("Fatal error: %v", err);
}

}  // namespace zorvex::cmd
