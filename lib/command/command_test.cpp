/*
 * Drives a small command tree through parsing, argument checks, hooks, flag inheritance, help and
 * usage templates. The tests build a Tree, feed it words with Exec, then compare the returned
 * error, what the run functions recorded and the text caught by the two string writers. A Tree's
 * own flags write into its members, so a new Tree starts from the defaults. Global flags and
 * initializers live for the whole process instead, so the tests that touch them reset the value,
 * hide the flag or guard the registration.
 */
#include "lib/command/command.h"

#include <gtest/gtest.h>

namespace zorvex::command {
namespace {

using Strings = std::vector<std::string>;

// One flag in the process-wide set, as the program's global flags are.
int& GlobalTransfers() {
  // The static initializer registers the flag once per process, however many Trees are built. The
  // int is never freed because the flag set goes on writing through its address.
  static int* t = [] {
    auto* v = new int(0);
    flags::CommandLine().IntVarP(v, "transfers", "", 4, "Number of file transfers to run in parallel.");
    return v;
  }();
  return *t;
}

// prog
//   copy (alias cp) source dest     local --dry-run/-n, --name shadowing the root's --name
//   config                           persistent --section; not runnable
//     show [name]                    local --all
//   secret                           hidden
//   topics                           a help topic (no run function)
struct Tree {
  // The commands are members because AddCommand links them by address, so they have to live as
  // long as the root that reaches them.
  Command root{{.Use = "prog", .Short = "The program.", .Long = "The program does things."}};
  Command copy{{.Use = "copy source dest",
                .Aliases = {"cp"},
                .Short = "Copy files",
                .Example = "  prog copy a b",
                .Args = ExactArgs(2)}};
  Command config{{.Use = "config", .Short = "Manage the config"}};
  Command show{{.Use = "show [name]", .Short = "Show a section", .Args = MaximumNArgs(1)}};
  Command secret{{.Use = "secret", .Short = "Hidden", .Hidden = true}};
  Command topics{{.Use = "topics", .Short = "More about things"}};

  // Targets of the flags bound in the constructor. section is bound on config but is also set when
  // show runs, and root_name and copy_name tell apart the two flags called name.
  std::string config_path, section, root_name, copy_name;
  int verbose = 0;
  bool dry_run = false, all = false;
  // Filled in by the run functions. An empty ran after Exec means that no run function set by the
  // constructor was reached.
  std::string ran;
  Strings got_args;
  std::vector<std::string> hooks;
  io::StringWriter out, err;

  // Flags and run functions keep the addresses of this object's members, so a Tree must stay where
  // it was built and must not be copied or moved.
  Tree() {
    // Puts the global flag in place even when a test never reads its value, since the expected
    // flag lists and help texts contain it.
    GlobalTransfers();
    root.PersistentFlags()->StringVarP(&config_path, "config", "", "/etc/prog.conf", "Config file.");
    root.PersistentFlags()->CountVarP(&verbose, "verbose", "v", "Print more (repeat for more)");
    root.PersistentFlags()->StringVarP(&root_name, "name", "", "", "A root name.");
    copy.Flags()->BoolVarP(&dry_run, "dry-run", "n", false, "Do a trial run");
    copy.Flags()->StringVarP(&copy_name, "name", "", "", "The copy's own name.");
    config.PersistentFlags()->StringVarP(&section, "section", "s", "", "Section to use");
    show.Flags()->BoolVarP(&all, "all", "a", false, "Show everything");
    // config and topics are left out on purpose: without a run function config prints its help,
    // and topics, which has no children either, is listed as a help topic.
    for (Command* c : {&root, &copy, &show, &secret}) {
      c->Run = [this](Command& cmd, const Strings& args) {
        // The path is made of real names while CalledAs gives the word typed, so "cp a b" records
        // "prog copy as cp".
        ran = cmd.CommandPath() + " as " + cmd.CalledAs();
        got_args = args;
      };
    }
    root.AddCommand({&copy, &config, &secret, &topics});
    config.AddCommand(&show);
    // Set on the root only, yet the tests read the output of subcommands here too, so children
    // have to fall back to the root's writers.
    root.SetOut(&out);
    root.SetErr(&err);
  }

  // Resets nothing itself: ran, hooks and both writers keep what an earlier run on the same Tree
  // left in them, so a test that calls it twice clears what it compares or accounts for the old
  // contents.
  Error Exec(Strings args) {
    root.SetArgs(std::move(args));
    return root.Execute();
  }
};

TEST(CommandExecute, FindsCommandAndParsesFlagsAnywhere) {
  struct Case {
    Strings args;
    std::string ran;
    Strings got;
    // Extra checks on the bound variables; nullptr where the command and its arguments say enough.
    std::function<void(const Tree&)> check;
  };
  // The cases mix flags before, between and after command names. In "--config x.conf copy" the
  // search for the command has to know that --config takes a value, or x.conf would pass for a
  // command. "-as remote" sets the boolean a, then gives s the next word, so all is true and
  // section is "remote". After "--" the words "-n" and "config" are plain arguments, so dry_run
  // stays false.
  const std::vector<Case> cases = {
      {{}, "prog as prog", {}, nullptr},
      {{"copy", "a", "b"}, "prog copy as copy", {"a", "b"}, nullptr},
      {{"cp", "-n", "a", "b"}, "prog copy as cp", {"a", "b"}, [](const Tree& t) { EXPECT_TRUE(t.dry_run); }},
      {{"-vv", "--config", "x.conf", "copy", "a", "-n", "b"},
       "prog copy as copy",
       {"a", "b"},
       [](const Tree& t) {
         EXPECT_EQ(t.verbose, 2);
         EXPECT_EQ(t.config_path, "x.conf");
         EXPECT_TRUE(t.dry_run);
       }},
      {{"--config=copy", "copy", "a", "b"}, "prog copy as copy", {"a", "b"},
       [](const Tree& t) { EXPECT_EQ(t.config_path, "copy"); }},
      {{"--transfers", "8", "config", "-s", "remote", "show", "--all", "x"},
       "prog config show as show",
       {"x"},
       [](const Tree& t) {
         // The global value is read through its function, as it belongs to no Tree.
         EXPECT_EQ(GlobalTransfers(), 8);
         EXPECT_EQ(t.section, "remote");
         EXPECT_TRUE(t.all);
       }},
      {{"config", "show", "-as", "remote"}, "prog config show as show", {},
       [](const Tree& t) { EXPECT_TRUE(t.all); EXPECT_EQ(t.section, "remote"); }},
      {{"copy", "--name", "c", "a", "b"}, "prog copy as copy", {"a", "b"},
       [](const Tree& t) { EXPECT_EQ(t.copy_name, "c"); EXPECT_EQ(t.root_name, ""); }},
      {{"--name", "r", "config", "show"}, "prog config show as show", {},
       [](const Tree& t) { EXPECT_EQ(t.root_name, "r"); }},
      {{"copy", "--", "-n", "config"}, "prog copy as copy", {"-n", "config"},
       [](const Tree& t) { EXPECT_FALSE(t.dry_run); }},
      {{"secret"}, "prog secret as secret", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new Tree does not restore the global flag, and the case with "--transfers 8" would leave 8
    // behind for the cases after it.
    GlobalTransfers() = 4;
    Tree t;
    Error e = t.Exec(c.args);
    // An Error converts to true when it holds a failure, so this stops the test at the first case
    // that is refused.
    ASSERT_FALSE(e) << e.Message() << t.err.str();
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.got_args, c.got);
    if (c.check) c.check(t);
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(CommandExecute, Errors) {
  // --all belongs to show alone, so both copy and its own parent config refuse it. "--transfers
  // many copy" also lacks copy's two arguments, but the expected message is about the flag, which
  // fixes the order: flags are parsed before arguments are counted.
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"copy", "--all", "a", "b"}, "unknown flag: --all"},
      {{"config", "--all"}, "unknown flag: --all"},
      {{"copy", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"config", "show", "--section"}, "flag needs an argument: --section"},
      {{"--transfers", "many", "copy"},
       "invalid argument \"many\" for \"--transfers\" flag: strconv.ParseInt: parsing \"many\": invalid syntax"},
      {{"copy", "a"}, "accepts 2 arg(s), received 1"},
      {{"config", "show", "a", "b"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree t;
    Error e = t.Exec(args);
    EXPECT_EQ(e.Message(), want);
    EXPECT_EQ(t.ran, "") << "nothing runs after a refusal";
    // The two streams are kept apart: the message goes to the error writer and the usage text to
    // the output writer.
    EXPECT_TRUE(t.err.str().starts_with("Error: " + want + "\n")) << t.err.str();
    EXPECT_TRUE(t.out.str().starts_with("Usage:\n")) << t.out.str();
  }
}

TEST(CommandExecute, UnknownCommandSuggests) {
  Tree t;
  Error e = t.Exec({"-v", "cpy", "a"});
  // "cpy" is one letter short of "copy". The message itself ends in a newline after the
  // suggestion, so the error output has a blank line before the "Run" hint.
  EXPECT_EQ(e.Message(), "unknown command \"cpy\" for \"prog\"\n\nDid you mean this?\n\tcopy\n");
  EXPECT_EQ(t.err.str(), "Error: " + e.Message() + "\nRun 'prog --help' for usage.\n");
  EXPECT_EQ(t.ran, "");

  // Hidden commands are never suggested; prefixes are; SuggestFor words are.
  t.copy.SuggestFor = {"duplicate"};
  // "secrt" is one letter away from "secret", so only the Hidden mark keeps it out.
  EXPECT_EQ(t.root.SuggestionsFor("secrt"), Strings{});
  // Matching ignores case.
  EXPECT_EQ(t.root.SuggestionsFor("CONFI"), Strings{"config"});
  // "con" is a prefix of config, and two edits turn it into copy: n becomes p and y is added.
  EXPECT_EQ(t.root.SuggestionsFor("con"), (Strings{"config", "copy"}));
  EXPECT_EQ(t.root.SuggestionsFor("duplicate"), Strings{"copy"});
  t.root.DisableSuggestions = true;
  // With suggestions off the message loses the whole "Did you mean this?" part, including its
  // trailing newline.
  EXPECT_EQ(t.Exec({"cpy"}).Message(), "unknown command \"cpy\" for \"prog\"");

  // With an argument check of its own the root takes stray words itself.
  Tree u;
  u.root.Args = ArbitraryArgs();
  EXPECT_FALSE(u.Exec({"stray"}));
  EXPECT_EQ(u.got_args, Strings{"stray"});
}

TEST(CommandExecute, HooksAndInitializers) {
  Tree t;
  // Initializers are registered for the process, so the counter and the guard are static. If the
  // test is repeated in one process, a second registration would add 2 per run and break the check
  // against before + 1.
  static int initialized = 0;
  static bool registered = false;
  if (!registered) {
    OnInitialize([] { initialized++; });
    registered = true;
  }
  // The returned hook copies what but refers to t, and it notes the command being run, not the one
  // that owns the hook. That is why config's hook shows up as "config-pre:show".
  auto note = [&t](std::string what) {
    return [&t, what](Command& c, const Strings&) { t.hooks.push_back(what + ":" + c.Name()); };
  };
  t.root.PersistentPreRun = note("root-pre");
  t.config.PersistentPreRun = note("config-pre");
  t.root.PersistentPostRun = note("root-post");
  t.show.PreRun = note("pre");
  t.show.PostRun = note("post");
  int before = initialized;
  ASSERT_FALSE(t.Exec({"config", "show"}));
  EXPECT_EQ(initialized, before + 1);
  // For each persistent hook only the nearest one up the tree runs: config's pre-run hides the
  // root's, while the root's post-run still applies because config sets none.
  EXPECT_EQ(t.hooks, (Strings{"config-pre:show", "pre:show", "post:show", "root-post:show"}));

  t.hooks.clear();
  // copy still has the Run given by the Tree constructor; RunE takes precedence over it, and its
  // error becomes the result of Exec.
  t.copy.RunE = [](Command&, const Strings&) { return errors::New("copy failed"); };
  // Silences only the usage text. The "Error:" line is still written, as the two checks on the
  // writers show.
  t.copy.SilenceUsage = true;
  EXPECT_EQ(t.Exec({"copy", "a", "b"}).Message(), "copy failed");
  EXPECT_EQ(t.hooks, Strings{"root-pre:copy"}) << "no post-run hooks after a failed run";
  EXPECT_EQ(t.err.str(), "Error: copy failed\n");
  EXPECT_EQ(t.out.str(), "");
}

TEST(CommandFlags, LocalPersistentAndInherited) {
  Tree t;
  // VisitAll goes through the flags sorted by name, so the expected lists are alphabetical, not in
  // order of registration.
  auto names = [](const flags::FlagSet& fs) {
    Strings v;
    fs.VisitAll([&](flags::Flag& f) { v.push_back(f.Name); });
    return v;
  };
  // The root counts the global set among its local flags; for its descendants the same flags are
  // inherited.
  EXPECT_EQ(names(t.root.LocalFlags()), (Strings{"config", "name", "transfers", "verbose"}));
  EXPECT_EQ(names(t.root.InheritedFlags()), Strings{});
  EXPECT_EQ(names(t.copy.LocalFlags()), (Strings{"dry-run", "name"}));
  // The root's name is missing here because copy defines a flag of that name itself. show does
  // not, so it inherits the root's.
  EXPECT_EQ(names(t.copy.InheritedFlags()), (Strings{"config", "transfers", "verbose"}));
  EXPECT_EQ(names(t.show.LocalFlags()), Strings{"all"});
  EXPECT_EQ(names(t.show.InheritedFlags()), (Strings{"config", "name", "section", "transfers", "verbose"}));
  // Compares addresses, to prove that the lookup finds copy's own flag and not the root's flag of
  // the same name.
  EXPECT_EQ(t.copy.AllFlags().Lookup("name"), t.copy.Flags()->Lookup("name"));
  // A flag registered in the global set later is accepted at once.
  static bool* late = flags::CommandLine().BoolP("late-backend-flag", "", false, "added after the tree");
  // The Tree was built before this flag existed, so inherited flags have to be worked out from the
  // global set on request, not fixed when commands are added.
  EXPECT_NE(t.show.InheritedFlags().Lookup("late-backend-flag"), nullptr);
  ASSERT_FALSE(t.Exec({"config", "show", "--late-backend-flag"}));
  EXPECT_TRUE(*late);
  *late = false;
  // The flag cannot be taken back out of the process-wide set. Hiding it keeps it out of the help
  // texts that other tests compare word for word.
  flags::CommandLine().Lookup("late-backend-flag")->Hidden = true;
}

TEST(CommandHelp, DefaultTemplates) {
  Tree t;
  // Asking for help counts as success and skips both the run function and the check for two
  // arguments.
  ASSERT_FALSE(t.Exec({"copy", "--help"}));
  EXPECT_EQ(t.ran, "");
  // copy has no long text, so its short one heads the help. The root's name flag is absent from
  // "Global Flags" because copy's own shadows it.
  EXPECT_EQ(t.out.str(),
            "Copy files\n"
            "\n"
            "Usage:\n"
            "  prog copy source dest [flags]\n"
            "\n"
            "Aliases:\n"
            "  copy, cp\n"
            "\n"
            "Examples:\n"
            "  prog copy a b\n"
            "\n"
            "Flags:\n"
            "  -n, --dry-run       Do a trial run\n"
            "  -h, --help          help for copy\n"
            "      --name string   The copy's own name.\n"
            "\n"
            "Global Flags:\n"
            "      --config string   Config file. (default \"/etc/prog.conf\")\n"
            "      --transfers int   Number of file transfers to run in parallel. (default 4)\n"
            "  -v, --verbose count   Print more (repeat for more)\n");

  // A command without a run function prints its help; the root lists what is available.
  Tree u;
  ASSERT_FALSE(u.Exec({"config"}));
  EXPECT_TRUE(u.out.str().starts_with("Manage the config\n\nUsage:\n  prog config [command]\n\nAvailable Commands:\n"
                                      "  show Show a section\n"))
      << u.out.str();

  // The word "help" alone gives the root's help. secret is hidden and appears nowhere, while
  // topics, with neither a run function nor children, moves to the section at the end.
  Tree v;
  ASSERT_FALSE(v.Exec({"help"}));
  EXPECT_EQ(v.out.str(),
            "The program does things.\n"
            "\n"
            "Usage:\n"
            "  prog [flags]\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  config Manage the config\n"
            "  copy   Copy files\n"
            "  help   Help about any command\n"
            "\n"
            "Flags:\n"
            "      --config string   Config file. (default \"/etc/prog.conf\")\n"
            "  -h, --help            help for prog\n"
            "      --name string     A root name.\n"
            "      --transfers int   Number of file transfers to run in parallel. (default 4)\n"
            "  -v, --verbose count   Print more (repeat for more)\n"
            "\n"
            "Additional help topics:\n"
            "  prog topics More about things\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");

  Tree w;
  ASSERT_FALSE(w.Exec({"help", "config", "show"}));
  EXPECT_TRUE(w.out.str().starts_with("Show a section\n\nUsage:\n  prog config show [name] [flags]\n")) << w.out.str();
  Tree x;
  // An unknown topic is not an error: the notice and the usage go to the output writer and Exec
  // succeeds.
  ASSERT_FALSE(x.Exec({"help", "nothing"}));
  EXPECT_TRUE(x.out.str().starts_with("Unknown help topic \"nothing\"\nUsage:")) << x.out.str();
}

// A usage layout in the style of the program's own: sections chosen by functions of the command.
TEST(CommandHelp, CustomTemplateAndFunctions) {
  // The functions are registered by name without reference to a command, and have to be known
  // before the layout that calls them is rendered. In the layout the argument "." is the command
  // whose usage is printed.
  AddTemplateFunc("showGlobalFlags", [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    return TemplateValue::Bool(AsCommand(a[0])->CalledAs() == "flags");
  });
  AddTemplateFunc("showCommands", [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    return TemplateValue::Bool(AsCommand(a[0])->CalledAs() != "flags");
  });
  AddTemplateFunc("showLocalFlags", [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    const std::string& name = AsCommand(a[0])->CalledAs();
    // CalledAs may be empty for a command that was not itself the one called, so an empty name is
    // treated like the root's and shows no local flags.
    return TemplateValue::Bool(!name.empty() && name != "prog");
  });
  // The inherited flags whose name starts with "c" (wantC true) or not.
  AddTemplateFunc("cFlags", [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    // Held by a shared pointer because the template goes on using the set, for FlagUsages, after
    // this function has returned.
    auto set = std::make_shared<flags::FlagSet>("C Flags");
    bool want = a[1].bool_value();
    AsCommand(a[0])->InheritedFlags().VisitAll([&](flags::Flag& f) {
      // The test is an equality, so one function yields both halves: true keeps config, false
      // keeps name, transfers and verbose.
      if (f.Name.starts_with("c") == want) set->Share(&f);
    });
    return FlagSetValue(std::move(set));
  });
  // Newlines inside the raw string are part of the output, so each conditional starts at the end
  // of the line before it; otherwise a skipped section would leave blank lines behind.
  const std::string layout = R"(Usage:{{if .Runnable}}
  {{.UseLine}}{{end}}{{if .HasAvailableSubCommands}}
  {{ .CommandPath}} [command]{{end}}{{if (showCommands .) }}{{if .HasAvailableSubCommands}}

Available Commands:{{range .Commands}}{{if (or .IsAvailableCommand (eq .Name "help"))}}
  {{rpad .Name .NamePadding }} {{.Short}}{{end}}{{end}}{{end}}{{end}}{{if (showLocalFlags .) }}{{if .HasAvailableLocalFlags}}

Flags:
{{.LocalFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{end}}{{if (showGlobalFlags .) }}{{if .HasAvailableInheritedFlags}}

Global Flags:
{{(cFlags . false).FlagUsages | trimTrailingWhitespaces}}

C Flags:
{{(cFlags . true).FlagUsages | trimTrailingWhitespaces}}{{end}}{{end}}

Use "prog [command] --help" for more information about a command.
)";
  Tree t;
  Command help{{.Use = "help", .Short = "Show help"}};
  Command flags_cmd{{.Use = "flags [<regexp to match>]", .Short = "Show the global flags"}};
  // Prints the usage of the root, not of help, so the first expected text describes "prog".
  // flags_cmd prints its own, which makes CalledAs return "flags" and switches the layout to the
  // flag sections.
  help.Run = [&](Command&, const Strings&) { t.root.Usage().Ignore(); };
  flags_cmd.Run = [&](Command& c, const Strings&) { c.Usage().Ignore(); };
  help.AddCommand(&flags_cmd);
  t.root.SetUsageTemplate(layout);
  // Takes the place of the built-in help command, hence "Show help" in the list below. help and
  // flags_cmd are linked by address and must outlive the calls to Exec.
  t.root.SetHelpCommand(&help);

  ASSERT_FALSE(t.Exec({"help"}));
  EXPECT_EQ(t.out.str(),
            "Usage:\n"
            "  prog [flags]\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  config Manage the config\n"
            "  copy   Copy files\n"
            "  help   Show help\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");

  // The second run writes to the same buffer, and its text is compared from the start.
  t.out.str().clear();
  ASSERT_FALSE(t.Exec({"help", "flags"}));
  EXPECT_EQ(t.out.str(),
            "Usage:\n"
            "  prog help flags [<regexp to match>] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for flags\n"
            "\n"
            "Global Flags:\n"
            "      --name string     A root name.\n"
            "      --transfers int   Number of file transfers to run in parallel. (default 4)\n"
            "  -v, --verbose count   Print more (repeat for more)\n"
            "\n"
            "C Flags:\n"
            "      --config string   Config file. (default \"/etc/prog.conf\")\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");

  Tree u;
  u.root.SetUsageTemplate("{{.Nope}}");
  // A template that fails does not throw or end the program: the error text, with template name
  // and line, is returned in place of the usage.
  EXPECT_EQ(u.root.UsageString(), "template: prog:1: can't evaluate field Nope in type *Command");
}

}  // namespace
}  // namespace zorvex::command
