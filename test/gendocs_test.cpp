// The documentation and completion generators as a user runs them: `zorvex gendocs DIR` and
// `zorvex genautocomplete bash|zsh FILE`, with the bash script sourced in a real bash and driven
// the way the shell drives a completion function.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

TEST(Gendocs, WritesPagesWithFrontMatterLinksAndTheFlagsPage) {
  // Several missing levels, so the command has to create the parents as well.
  const std::string dir = TempDir() + "/not/yet/there";
  Outcome o = Zorvex({"gendocs", dir});
  ASSERT_EQ(o.status, 0) << o.err;

  const std::string flags_page = ReadFile(dir + "/flags.md");
  EXPECT_THAT(flags_page, StartsWith("---\ntitle: \"Global Flags\"\n"));
  EXPECT_THAT(flags_page, Not(HasSubstr("YYYY-MM-DD")));
  // The raw string needs the delimiter "re" because the pattern itself contains )" and would
  // otherwise end there. Group 1 is the whole stamp; group 2, the zone, is either Z or an offset
  // such as +02:00.
  const std::regex stamp_re(R"re(date: "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")re");
  std::smatch m;
  // Fatal, since the stamp is read from the match next. The match refers into flags_page, which
  // therefore has to stay alive until the text is copied out.
  ASSERT_TRUE(std::regex_search(flags_page, m, stamp_re)) << flags_page.substr(0, 200);
  const std::string stamp = m[1];
  EXPECT_THAT(flags_page, HasSubstr("      --transfers int "));

  const std::string bash = ReadFile(dir + "/commands/zorvex_genautocomplete_bash.md");
  // The stamp comes from the flags page, so this also requires one run to give both pages the same
  // time.
  EXPECT_THAT(bash, StartsWith("---\ndate: " + stamp +
                               "\ntitle: \"zorvex genautocomplete bash\"\nslug: zorvex_genautocomplete_bash\n"
                               "url: /commands/zorvex_genautocomplete_bash/\n---\n"
                               "## zorvex genautocomplete bash\n\nOutput bash completion script for zorvex.\n\n"
                               "### Synopsis\n\n\nGenerates a bash shell autocompletion script for zorvex.\n"));
  EXPECT_THAT(bash, EndsWith("there. Use \"-\" to write it to standard output.\n\n"
                             "```\nzorvex genautocomplete bash [output_file] [flags]\n```\n\n"
                             "### Options\n\n```\n  -h, --help   help for bash\n```\n\n"
                             "See the [global flags page](/flags/) for global options not listed here.\n\n"
                             "### SEE ALSO\n\n"
                             "* [zorvex genautocomplete](/commands/zorvex_genautocomplete/)\t - "
                             "Output completion script for a given shell.\n\n"));

  // The parent lists its children in name order; it is not runnable, so it has no usage block.
  const std::string parent = ReadFile(dir + "/commands/zorvex_genautocomplete.md");
  // The link to the page's own parent comes before the children, and the blank line at the end of
  // the expected text makes zsh the last entry.
  EXPECT_THAT(parent, HasSubstr("* [zorvex](/commands/zorvex/)\t - Show help for zorvex commands, flags and backends.\n"
                                "* [zorvex genautocomplete bash](/commands/zorvex_genautocomplete_bash/)\t - Output "
                                "bash completion script for zorvex.\n"
                                "* [zorvex genautocomplete zsh](/commands/zorvex_genautocomplete_zsh/)\t - Output "
                                "zsh completion script for zorvex.\n\n"));
  EXPECT_THAT(parent, Not(HasSubstr("```\nzorvex genautocomplete [shell]")));

  // Every page: the sentence once, before its SEE ALSO; global flags only on the flags page.
  int pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/commands")) {
    const std::string page = ReadFile(entry.path());
    pages++;
    // Equal counts here and exactly one SEE ALSO below together mean exactly one sentence on each
    // page.
    EXPECT_EQ(Count(page, "See the [global flags page](/flags/)"), Count(page, "### SEE ALSO")) << entry.path();
    EXPECT_EQ(Count(page, "### SEE ALSO"), 1u) << entry.path();
    // --transfers serves as the sample global flag; it was found on the flags page above.
    EXPECT_THAT(page, Not(HasSubstr("--transfers"))) << entry.path();
    EXPECT_THAT(page, Not(HasSubstr("Auto generated"))) << entry.path();
  }
  // Keeps the loop from passing with hardly any pages to look at.
  EXPECT_GT(pages, 20);
  EXPECT_TRUE(std::filesystem::exists(dir + "/commands/zorvex_copy.md"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/commands/zorvex.md"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/commands/zorvex_memtest.md")) << "hidden commands get no page";
  EXPECT_FALSE(std::filesystem::exists(dir + "/commands/zorvex_help.md"));
}

TEST(Gendocs, ArgumentsAndErrors) {
  Outcome none = Zorvex({"gendocs"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("Command gendocs needs 1 arguments minimum: you provided 0 non flag arguments"));

  const std::string dir = TempDir();
  // A regular file stands where a directory is needed, so mkdir fails whatever the user's
  // permissions, even for root.
  std::ofstream(dir + "/file") << "x";
  Outcome blocked = Zorvex({"gendocs", dir + "/file"});
  EXPECT_EQ(blocked.status, 1);
  // The system's own reason follows the last colon and is left out of the comparison.
  EXPECT_THAT(blocked.err, HasSubstr("Fatal error: mkdir " + dir + "/file/commands: "));

  // Without a shell name the command prints its help and succeeds, unlike gendocs without its
  // argument.
  Outcome help = Zorvex({"genautocomplete"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Generate the autocompletion script for the shell zorvex is running on."));
  // The names are padded to one column: one blank after bash, two after zsh.
  EXPECT_THAT(help.out, HasSubstr("\n  bash Output bash completion script for zorvex.\n"));
  EXPECT_THAT(help.out, HasSubstr("\n  zsh  Output zsh completion script for zorvex.\n"));

  for (const char* shell : {"bash", "zsh"}) {
    // Missing directories are not created for the script, while gendocs does create those on its
    // way.
    Outcome failed = Zorvex({"genautocomplete", shell, dir + "/no/such/dir/script"});
    EXPECT_EQ(failed.status, 1) << shell;
    EXPECT_THAT(failed.err, HasSubstr("open " + dir + "/no/such/dir/script: no such file or directory")) << shell;
    // One output file at most; a second argument is refused.
    Outcome two = Zorvex({"genautocomplete", shell, "a", "b"});
    EXPECT_EQ(two.status, 1) << shell;
  }
  Outcome out = Zorvex({"genautocomplete", "zsh", "-"});
  EXPECT_EQ(out.status, 0);
  EXPECT_THAT(out.out, StartsWith("#compdef zorvex\n"));
  EXPECT_THAT(out.out, HasSubstr("compdef _zorvex zorvex"));
}

// A word for bash in single quotes.
std::string Sh(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting opened again: it's becomes 'it'\''s'. Everything else, tabs,
  // newlines and $ included, is literal to bash as it stands.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One press of Tab at the end of a line. The name is the key of the result and one field of
// tab-separated output, so it has to be unique within a call and free of tabs and newlines.
struct Case {
  std::string name;
  std::vector<std::string> words;  // COMP_WORDS as the shell splits the line; the last is the current word
  // Has ':' and '=' in it, so bash splits mine:sub into three words, and cases using this value
  // must list them that way.
  std::string wordbreaks = " \t\n\"'><=;|&(:";
};

// Completes without a terminal: SetUp generates the script and a small set of remotes and files,
// and Complete plays the part of the shell by setting the COMP_ variables, calling the completion
// function and reading COMPREPLY back. The tests differ only in the lines they type and what they
// expect.
class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    script_ = dir_ + "/zorvex.bash";
    Outcome gen = Zorvex({"genautocomplete", "bash", script_});
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The driver changes into work, so local paths are completed there, apart from the files the
    // remotes show.
    std::filesystem::create_directories(dir_ + "/work");
    std::filesystem::create_directories(dir_ + "/files/sub dir");
    std::ofstream(dir_ + "/files/file one.txt") << "1";
    std::ofstream(dir_ + "/files/sub dir/deep.txt") << "2";
    std::ofstream(dir_ + "/work/localfile.txt") << "x";
    // The two names share "mi" so that one prefix has two answers, and both point at the same
    // files.
    std::ofstream(dir_ + "/zorvex.conf") << "[mine]\ntype = alias\nremote = " << dir_ << "/files\n\n"
                                          << "[mirror]\ntype = alias\nremote = " << dir_ << "/files\n";
    // Its remote is in no other file, so a completion that finds "elsewhere" must have followed
    // --config.
    std::ofstream(dir_ + "/other.conf") << "[elsewhere]\ntype = alias\nremote = " << dir_ << "/files\n";
  }

  // Runs every case in one bash and returns each one's replies.
  std::map<std::string, std::vector<std::string>> Complete(const std::vector<Case>& cases,
                                                           std::map<std::string, std::string> env = {}) {
    // Status 9 marks a driver that could not set itself up; the status check below reports it.
    std::string driver = "source " + Sh(script_) + " || exit 9\ncd " + Sh(dir_ + "/work") + " || exit 9\n";
    // After the shift only the words are left, so the current word is the last one and the cursor
    // is at the end of the line. COMPREPLY is cleared each time, or a case without matches would
    // show the replies of the one before. Each case prints one line: its name, then every reply
    // after a tab.
    driver += R"(drive() {
    local name=$1
    COMP_WORDBREAKS=$2
    COMP_LINE=$3
    shift 3
    COMP_WORDS=("$@")
    COMP_CWORD=$(( $# - 1 ))
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    __start_zorvex
    printf '%s' "$name"
    printf '\t%s' "${COMPREPLY[@]}"
    printf '\n'
}
)";
    for (const Case& c : cases) {
      // The line as typed: word breaks stand against their neighbours.
      std::string line;
      for (size_t i = 0; i < c.words.size(); i++) {
        // The words mine, : and sub give "mine:sub", and --config, =, FILE and else give
        // "--config=FILE else". COMP_LINE has to agree with COMP_WORDS as it would in a real
        // shell.
        const bool joined = i > 0 && (c.words[i] == ":" || c.words[i] == "=" || c.words[i - 1] == ":" ||
                                      c.words[i - 1] == "=");
        line += (i == 0 || joined ? "" : " ") + c.words[i];
      }
      // The order matches the parameters of drive: name, word breaks, line, then the words. All go
      // through Sh, so the driver itself expands nothing in them.
      driver += "drive " + Sh(c.name) + " " + Sh(c.wordbreaks) + " " + Sh(line);
      for (const std::string& w : c.words) driver += " " + Sh(w);
      driver += "\n";
    }
    const std::string path = dir_ + "/driver.sh";
    std::ofstream(path) << driver;
    const std::string bin = std::filesystem::path(ZORVEX_BINARY).parent_path().string();
    // The program's directory comes first, so the name zorvex resolves to the binary under test.
    // PATH and HOME replace whatever the caller passed for them.
    env["PATH"] = bin + ":/usr/bin:/bin";
    env["HOME"] = dir_;
    // Without startup files, so the machine's own completion settings cannot change the replies.
    Outcome o = Program({"bash", "--norc", "--noprofile", path}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    // In a real shell such output would land in the middle of the line being typed.
    EXPECT_EQ(o.err, "") << "nothing on standard error";
    std::map<std::string, std::vector<std::string>> replies;
    std::istringstream lines(o.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      // With no replies printf still writes its tab once, giving "name\t". Nothing follows that
      // tab, so getline yields the name alone and the list of replies stays empty.
      std::string field;
      while (std::getline(f, field, '\t')) fields.push_back(field);
      if (fields.empty()) continue;
      const std::string name = fields[0];
      fields.erase(fields.begin());
      // Replies are kept in the order the script gave them; a repeated name would replace the
      // earlier entry.
      replies[name] = fields;
    }
    return replies;
  }

  std::string dir_, script_;
};

TEST_F(BashCompletion, CommandsFlagsRemotesAndPaths) {
  // The default set without ':', so bash passes mine:fi as one word.
  const std::string no_colon = " \t\n\"'><=;|&(";
  auto r = Complete(
      {
          {"command", {"zorvex", "gen"}},
          {"subcommand", {"zorvex", "genautocomplete", ""}},
          {"after a global flag and its value", {"zorvex", "--transfers", "3", "genautocomplete", "b"}},
          {"own flag", {"zorvex", "copy", "--create-empty"}},
          {"global flag", {"zorvex", "copy", "--transf"}},
          {"short flags", {"zorvex", "genautocomplete", "bash", "-"}},
          {"remote name", {"zorvex", "lsf", "mi"}},
          {"remote name by --config", {"zorvex", "lsf", "--config", dir_ + "/other.conf", "else"}},
          {"remote name by --config=", {"zorvex", "lsf", "--config", "=", dir_ + "/other.conf", "else"}},
          {"remote root", {"zorvex", "lsf", "mine", ":"}},
          {"remote path", {"zorvex", "lsf", "mine", ":", "sub"}},
          {"remote path deeper", {"zorvex", "lsf", "mine", ":", "sub\\ dir/d"}},
          {"remote path, colon not a word break", {"zorvex", "lsf", "mine:fi"}, no_colon},
          {"local path", {"zorvex", "copy", "loc"}},
          {"flag value is a local path", {"zorvex", "copy", "--config", "loc"}},
          {"nothing matches", {"zorvex", "copy", "zzz"}},
      },
      {{"ZORVEX_CONFIG", dir_ + "/zorvex.conf"}});
  EXPECT_THAT(r["command"], ElementsAre("genautocomplete", "gendocs"));
  EXPECT_THAT(r["subcommand"], ElementsAre("bash", "zsh"));
  // The 3 belongs to --transfers and must not be taken for the command.
  EXPECT_THAT(r["after a global flag and its value"], ElementsAre("bash"));
  EXPECT_THAT(r["own flag"], ElementsAre("--create-empty-src-dirs"));
  EXPECT_THAT(r["global flag"], ElementsAre("--transfers"));
  EXPECT_THAT(r["short flags"], ::testing::IsSupersetOf({"-h", "--help", "--transfers", "-v"}));
  EXPECT_THAT(r["remote name"], ElementsAre("mine:", "mirror:"));
  EXPECT_THAT(r["remote name by --config"], ElementsAre("elsewhere:"));
  EXPECT_THAT(r["remote name by --config="], ElementsAre("elsewhere:"));
  // The order of a remote's listing is not part of what is tested here.
  EXPECT_THAT(r["remote root"], UnorderedElementsAre("file one.txt", "sub dir/"));
  // The colon ended the previous word, so the reply holds only the path after it; repeating
  // "mine:" would put it on the line twice.
  EXPECT_THAT(r["remote path"], ElementsAre("sub dir/"));
  // The typed word carries the shell's backslash, but the reply comes back plain.
  EXPECT_THAT(r["remote path deeper"], ElementsAre("sub dir/deep.txt"));
  // Here the remote's name is part of the current word, which the reply replaces as a whole, so
  // the prefix has to be there.
  EXPECT_THAT(r["remote path, colon not a word break"], ElementsAre("mine:file one.txt"));
  EXPECT_THAT(r["local path"], ElementsAre("localfile.txt"));
  EXPECT_THAT(r["flag value is a local path"], ElementsAre("localfile.txt"));
  EXPECT_THAT(r["nothing matches"], IsEmpty());
}

TEST_F(BashCompletion, TypedWordsAreNeverEvaluated) {
  // An absolute path, so the marker file would appear here whatever directory the command ran in.
  const std::string pwned = dir_ + "/pwned";
  std::vector<Case> cases;
  int i = 0;
  // Both forms of command substitution. ${IFS} supplies the blank between touch and its argument
  // only on evaluation, so each payload stays one word until then.
  for (const std::string& payload :
       std::vector<std::string>{"$(touch${IFS}" + pwned + "1)", "`touch${IFS}" + pwned + "2`"}) {
    // The payload stands in turn as a remote name, on both sides of a colon, as a remote path, as
    // the value of --config, as the command and inside a flag.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"zorvex", "lsf", payload},
             {"zorvex", "lsf", payload, ":", payload},
             {"zorvex", "lsf", "mine", ":", payload},
             {"zorvex", "lsf", "--config", payload, "x"},
             {"zorvex", payload, "-"},
             {"zorvex", "lsf", "-" + payload},
         }) {
      cases.push_back({"case" + std::to_string(i++), words});
    }
  }
  // The replies do not matter, but Complete still checks that bash exits with 0 and prints no
  // error.
  Complete(cases, {{"ZORVEX_CONFIG", dir_ + "/zorvex.conf"}});
  // Two payloads in six positions each.
  EXPECT_EQ(i, 12);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("pwned")));
  }
}


// A real interactive shell in a tmux session of its own, started in DIR/work with only the
// program's directory and the system's on PATH.
class ShellInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    std::filesystem::create_directories(dir_ + "/work");
    std::ofstream(dir_ + "/work/localfile.txt") << "x";
    // A socket of its own means a tmux server of its own, apart from any session the user has
    // open.
    sock_ = dir_ + "/tmux.sock";
  }
  void TearDown() override {
    // Still -1 when Start did not get as far as reading the pid. Passed to kill, -1 would signal
    // every process the user may signal, and 0 the test's own process group.
    if (server_pid_ <= 0) return;
    ::kill(server_pid_, SIGTERM);
    // Not our child: gone when signals no longer reach it. Its directory is removed at exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Signal 0 delivers nothing and only tells whether the process exists. The wait ends after 60
    // seconds at the latest.
    while (::kill(server_pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Starts the shell with the environment given ("NAME=value" words), then runs the setup line.
  void Start(const std::string& shell, const std::string& env, const std::string& setup) {
    const std::string bin = std::filesystem::path(ZORVEX_BINARY).parent_path().string();
    // Detached, because the test has no terminal to attach, and 200 columns wide to leave room for
    // long lines. env -i drops the caller's environment. The command is one string that a shell
    // splits, so the paths and values in it cannot contain blanks.
    Outcome started = Tmux({"new-session", "-d", "-x", "200", "-y", "50",
                            "env -i HOME=" + dir_ + " HISTFILE=/dev/null TERM=xterm PATH=" + bin + ":/usr/bin:/bin " + env + " " + shell});
    ASSERT_EQ(started.status, 0) << started.err;
    Outcome pid = Tmux({"display-message", "-p", "#{pid}"});
    ASSERT_EQ(pid.status, 0) << pid.err;
    // Kept for TearDown; stoi stops at the newline after the number.
    server_pid_ = std::stoi(pid.out);
    // The terminal also shows the command as typed. The two quotes inside the word keep that echo
    // from matching, and the shell removes them, so only the output reads READY.
    Keys({setup + "; cd " + dir_ + "/work; echo RE''ADY", "Enter"});
    ASSERT_TRUE(WaitFor("\nREADY")) << Screen();
  }

  Outcome Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock_});
    return Program(args);
  }
  // Names such as Tab, Enter and C-u are sent as keys, other strings as text. The -- ends tmux's
  // options, without which text like --he would be read as one.
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "--"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  std::string Screen() { return Tmux({"capture-pane", "-p"}).out; }
  // Looks at the whole visible screen every 100 ms for up to 60 seconds. Older lines count as
  // well, so the text waited for must be one that only the latest keys can produce.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string dir_, sock_;
  int server_pid_ = -1;
};

// Readline's own splitting of the line: a remote path with a blank in it, escaped as the shell
// needs it. With the system's bash-completion loaded too, its initialiser is the one used.
class BashInTmux : public ShellInTmux, public ::testing::WithParamInterface<bool> {};

// Each step waits for the screen before typing on: keys sent while a completion is still running
// would not meet the line they were meant for.
TEST_P(BashInTmux, CompletesRemotePathsInARealTerminal) {
  ASSERT_EQ(Zorvex({"genautocomplete", "bash", dir_ + "/zorvex.bash"}).status, 0);
  std::filesystem::create_directories(dir_ + "/files/sub dir");
  std::ofstream(dir_ + "/files/sub dir/deep.txt") << "2";
  // Only one remote here, so "mi" has a single match and one Tab completes it.
  std::ofstream(dir_ + "/zorvex.conf") << "[mine]\ntype = alias\nremote = " << dir_ << "/files\n";
  std::string setup = "source " + dir_ + "/zorvex.bash";
  if (GetParam()) {
    const std::string system = "/usr/share/bash-completion/bash_completion";
    ASSERT_TRUE(std::filesystem::exists(system)) << "bash-completion is in the test packages";
    // declare -F prints the function's name if it is defined. That line is checked after the
    // start, so the test cannot pass without the initialiser it is meant to cover.
    setup = "source " + system + "; " + setup + "; declare -F _init_completion";
  }
  Start("bash --norc --noprofile -i", "ZORVEX_CONFIG=" + dir_ + "/zorvex.conf", setup);
  if (GetParam()) {
    ASSERT_THAT(Screen(), HasSubstr("\n_init_completion\n"));
  }
  Keys({"zorvex lsf mi", "Tab"});
  ASSERT_TRUE(WaitFor("zorvex lsf mine:")) << Screen();
  Keys({"su", "Tab"});
  // The C++ literal holds one backslash: the blank is escaped on the line, although the script's
  // reply to Complete had none.
  ASSERT_TRUE(WaitFor("zorvex lsf mine:sub\\ dir/")) << Screen();
  // The directory holds a single file, so Tab completes it with nothing typed.
  Keys({"Tab"});
  EXPECT_TRUE(WaitFor("zorvex lsf mine:sub\\ dir/deep.txt")) << Screen();
  // C-u clears the line up to the cursor, leaving an empty prompt for the next command.
  Keys({"C-u", "zorvex copy loc", "Tab"});
  EXPECT_TRUE(WaitFor("zorvex copy localfile.txt")) << Screen();
}

// false runs the script alone, true with the system's bash-completion loaded first.
INSTANTIATE_TEST_SUITE_P(Initialisers, BashInTmux, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithBashCompletion" : "Alone"; });

// The screen shows no trailing blanks: a completed word's space shows in the next step's text.
TEST_F(ShellInTmux, ZshCompletesCommandsFlagsAndPaths) {
  // compinit picks up files on fpath whose names start with an underscore and whose first line is
  // #compdef.
  ASSERT_EQ(Zorvex({"genautocomplete", "zsh", dir_ + "/_zorvex"}).status, 0);
  // fpath has to be set before compinit searches it. -f skips zsh's startup files, and -u keeps
  // compinit from stopping at a question about who owns the directories.
  Start("zsh -f -i", "", "fpath=(" + dir_ + " $fpath); autoload -U compinit && compinit -u");
  Keys({"zorvex genau", "Tab"});
  ASSERT_TRUE(WaitFor("zorvex genautocomplete")) << Screen();
  Keys({"b", "Tab"});
  ASSERT_TRUE(WaitFor("zorvex genautocomplete bash")) << Screen();
  Keys({"--he", "Tab"});
  EXPECT_TRUE(WaitFor("zorvex genautocomplete bash --help")) << Screen();
  Keys({"C-u", "zorvex copy --transf", "Tab"});
  EXPECT_TRUE(WaitFor("zorvex copy --transfers")) << Screen();
  // The 3 is the value of --transfers, so the next word is completed as a path.
  Keys({"C-u", "zorvex copy --transfers 3 loc", "Tab"});
  EXPECT_TRUE(WaitFor("zorvex copy --transfers 3 localfile.txt")) << Screen();
}

}  // namespace
}  // namespace zorvex::e2e
