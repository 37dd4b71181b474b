/*
 * Checks flag registration, parsing, error texts, sharing and help layout by running small flag
 * sets and comparing exact results. Commands are modelled by a fixture that binds one flag of each
 * kind to its own plain members, so a parse is judged by what those members hold afterwards. The
 * table-driven tests build a new fixture for each row, because parsing changes both the bound
 * variables and the flags. Other tests build their own sets to look at one rule in isolation, and
 * the last one calls the number parsers directly. Expected messages and help are compared
 * character by character, so a change of wording or spacing breaks them.
 */
#include "lib/flags/flag_set.h"

#include <gtest/gtest.h>

#include "lib/io/io.h"

namespace zorvex::flags {
namespace {

using namespace std::chrono_literals;

// A set with one flag of each kind, the way commands declare them.
struct Fixture {
  // The flags registered below keep pointers to the members that follow, so a Fixture has to stay
  // at its address: after a move, parsing would still write to the old object.
  FlagSet fs{"test"};
  std::string str;
  bool dry = false, other = false;
  int transfers = 0, verbose = 0;
  int64_t max_delete = 0;
  uint32_t mode = 0;
  double tps = 0;
  std::chrono::nanoseconds timeout{0};
  std::vector<std::string> filters;

  Fixture() {
    // Registering stores the default in the variable, replacing the member's initializer:
    // transfers goes from 0 to 4, max_delete to -1 and timeout to 5 minutes before anything is
    // parsed.
    fs.StringVarP(&str, "name", "s", "def", "a text");
    fs.BoolVarP(&dry, "dry-run", "n", false, "do nothing");
    fs.BoolVarP(&other, "other", "o", false, "another switch");
    fs.IntVarP(&transfers, "transfers", "t", 4, "how many");
    fs.CountVarP(&verbose, "verbose", "v", "more output");
    fs.Int64VarP(&max_delete, "max-delete", "", -1, "limit");
    fs.Uint32VarP(&mode, "mode", "", 0, "permission bits");
    fs.Float64VarP(&tps, "tpslimit", "", 0, "per second");
    fs.DurationVarP(&timeout, "timeout", "", 5min, "idle timeout");
    fs.StringArrayVarP(&filters, "filter", "f", {}, "a rule");
  }
};

TEST(FlagSetParse, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Fixture&)> check;
    std::vector<std::string> rest;
  };
  // A flag with a NoOptDefVal takes a value only through "=", so in "-v x --verbose" the x stays
  // an argument and the count reaches 2. Other flags take the next argument even when it starts
  // with a dash, as "--name --dry-run" shows. In "-nt8", n needs no value and parsing moves on to
  // t, which takes the rest, "8". For "--verbose=5 -v" the count is set to 5 and then raised by
  // one to 6.
  const std::vector<Case> cases = {
      {{"--name=x"}, [](const Fixture& f) { EXPECT_EQ(f.str, "x"); }, {}},
      {{"--name", "x", "arg"}, [](const Fixture& f) { EXPECT_EQ(f.str, "x"); }, {"arg"}},
      {{"--name="}, [](const Fixture& f) { EXPECT_EQ(f.str, ""); }, {}},
      {{"-s", "x"}, [](const Fixture& f) { EXPECT_EQ(f.str, "x"); }, {}},
      {{"-sx"}, [](const Fixture& f) { EXPECT_EQ(f.str, "x"); }, {}},
      {{"-s=x"}, [](const Fixture& f) { EXPECT_EQ(f.str, "x"); }, {}},
      {{"--name", "--dry-run"}, [](const Fixture& f) { EXPECT_EQ(f.str, "--dry-run"); EXPECT_FALSE(f.dry); }, {}},
      {{"--dry-run", "a"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); }, {"a"}},
      {{"--dry-run=false"}, [](const Fixture& f) { EXPECT_FALSE(f.dry); }, {}},
      {{"-no"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); EXPECT_TRUE(f.other); }, {}},
      {{"-n", "-n=false", "-o=true"}, [](const Fixture& f) { EXPECT_FALSE(f.dry); EXPECT_TRUE(f.other); }, {}},
      {{"-nt", "8"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); EXPECT_EQ(f.transfers, 8); }, {}},
      {{"-nt8"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); EXPECT_EQ(f.transfers, 8); }, {}},
      {{"-nsabc"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); EXPECT_EQ(f.str, "abc"); }, {}},
      {{"-v"}, [](const Fixture& f) { EXPECT_EQ(f.verbose, 1); }, {}},
      {{"-vv"}, [](const Fixture& f) { EXPECT_EQ(f.verbose, 2); }, {}},
      {{"-v", "x", "--verbose"}, [](const Fixture& f) { EXPECT_EQ(f.verbose, 2); }, {"x"}},
      {{"--verbose=5", "-v"}, [](const Fixture& f) { EXPECT_EQ(f.verbose, 6); }, {}},
      {{"--max-delete", "-5"}, [](const Fixture& f) { EXPECT_EQ(f.max_delete, -5); }, {}},
      {{"--transfers", "0x10"}, [](const Fixture& f) { EXPECT_EQ(f.transfers, 16); }, {}},
      {{"--mode", "0755"}, [](const Fixture& f) { EXPECT_EQ(f.mode, 0755u); }, {}},
      {{"--tpslimit", "2.5"}, [](const Fixture& f) { EXPECT_EQ(f.tps, 2.5); }, {}},
      {{"--timeout", "1h30m"}, [](const Fixture& f) { EXPECT_EQ(f.timeout, 90min); }, {}},
      {{"-f", "a,b", "--filter=c"},
       [](const Fixture& f) { EXPECT_EQ(f.filters, (std::vector<std::string>{"a,b", "c"})); }, {}},
      {{"a", "-n", "b"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); }, {"a", "b"}},
      {{"-", "-n"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); }, {"-"}},
      {{"", "-n"}, [](const Fixture& f) { EXPECT_TRUE(f.dry); }, {""}},
      {{"-n", "--", "-o", "--name=x"}, [](const Fixture& f) { EXPECT_FALSE(f.other); EXPECT_EQ(f.str, "def"); },
       {"-o", "--name=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built anew for each row: counts add up and filters append, so a reused set would carry the
    // results of earlier rows along.
    Fixture f;
    Error err = f.fs.Parse(c.args);
    // An Error converts to true when it holds a failure. ASSERT leaves the whole test at the first
    // row that fails to parse, so later rows are then not run.
    ASSERT_FALSE(err) << err.Message();
    c.check(f);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSetParse, Errors) {
  // A shorthand error quotes the cluster from the failing letter on: in "-nxo" the n is already
  // consumed, which leaves "-xo". The flag label includes the shorthand only when there is one, so
  // "--mode" stands alone. 3000000000 is well formed but above the int limit of 2147483647, hence
  // a range error and not a syntax error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-nxo"}, "unknown shorthand flag: 'x' in -xo"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-s"}, "flag needs an argument: 's' in -s"},
      {{"-ns"}, "flag needs an argument: 's' in -s"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--transfers", "x"},
       "invalid argument \"x\" for \"-t, --transfers\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"--transfers=3000000000"},
       "invalid argument \"3000000000\" for \"-t, --transfers\" flag: strconv.ParseInt: parsing \"3000000000\": "
       "value out of range"},
      {{"--mode", "-1"}, "invalid argument \"-1\" for \"--mode\" flag: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {{"--dry-run="}, "invalid argument \"\" for \"-n, --dry-run\" flag: strconv.ParseBool: parsing \"\": invalid syntax"},
      {{"--tpslimit", " 1"}, "invalid argument \" 1\" for \"--tpslimit\" flag: strconv.ParseFloat: parsing \" 1\": "
                            "invalid syntax"},
      {{"--timeout", "5"}, "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Fixture f;
    EXPECT_EQ(f.fs.Parse(args).Message(), want);
  }
  // The fixture defines neither "help" nor the shorthand h, which is the condition for getting
  // ErrHelp and not an unknown-flag error.
  Fixture f;
  EXPECT_EQ(f.fs.Parse({"--help"}), ErrHelp());
  EXPECT_EQ(f.fs.Parse({"-h"}), ErrHelp());
}

TEST(FlagSetParse, NotInterspersed) {
  Fixture f;
  // Parsing now ends at "cmd", so the "-o" behind it is left in Args() for someone else to parse
  // and other stays false.
  f.fs.SetInterspersed(false);
  ASSERT_FALSE(f.fs.Parse({"-n", "cmd", "-o"}));
  EXPECT_TRUE(f.dry);
  EXPECT_FALSE(f.other);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"cmd", "-o"}));
}

TEST(FlagSet, ChangedSetAndDefaults) {
  Fixture f;
  EXPECT_EQ(f.transfers, 4);
  EXPECT_EQ(f.fs.Lookup("transfers")->DefValue, "4");
  // DefValue is the text the value itself prints, so 5min becomes "5m0s".
  EXPECT_EQ(f.fs.Lookup("timeout")->DefValue, "5m0s");
  ASSERT_FALSE(f.fs.Parse({"-t", "2"}));
  EXPECT_TRUE(f.fs.Changed("transfers"));
  EXPECT_FALSE(f.fs.Changed("name"));
  EXPECT_FALSE(f.fs.Changed("nothing"));
  // DefValue is taken once at registration; parsing changes only the value, so help keeps showing
  // 4 while the value prints 2.
  EXPECT_EQ(f.fs.Lookup("transfers")->DefValue, "4");
  EXPECT_EQ(f.fs.Lookup("transfers")->Value->String(), "2");
  EXPECT_EQ(f.fs.Set("nothing", "1").Message(), "no such flag -nothing");
  ASSERT_FALSE(f.fs.Set("name", "y"));
  EXPECT_TRUE(f.fs.Changed("name"));
}

TEST(FlagSet, RefusesDuplicates) {
  Fixture f;
  // 7 differs from the offered default of 1, so a write made before the refusal would be noticed.
  int x = 7;
  EXPECT_EQ(f.fs.CheckAdd("transfers", "").Message(), "test flag redefined: transfers");
  EXPECT_EQ(f.fs.CheckAdd("new", "t").Message(),
            "unable to redefine 't' shorthand in \"test\" flagset: it's already used for \"transfers\" flag");
  EXPECT_EQ(f.fs.CheckAdd("new", "ab").Message(), "\"ab\" shorthand is more than one ASCII character");
  EXPECT_EQ(f.fs.IntVarP(&x, "transfers", "", 1, ""), nullptr);
  EXPECT_EQ(x, 7) << "a refused flag leaves its variable alone";
  EXPECT_EQ(f.transfers, 4);
}

TEST(FlagSet, StringArrayDefaultReplacedOnce) {
  FlagSet fs;
  std::vector<std::string> v;
  // The first value given on the command line replaces the default list and later ones append, so
  // "*.bak" is gone after two uses.
  fs.StringArrayVarP(&v, "exclude", "", {"*.bak"}, "");
  EXPECT_EQ(fs.Lookup("exclude")->DefValue, "[*.bak]");
  ASSERT_FALSE(fs.Parse({"--exclude", "a", "--exclude", "b,\"c\""}));
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b,\"c\""}));
  // Commas in a value do not split it, but the printed list has to keep elements apart: b,"c" is
  // wrapped in quotes and its inner quotes are doubled, as in CSV.
  EXPECT_EQ(fs.Lookup("exclude")->Value->String(), "[a,\"b,\"\"c\"\"\"]");
}

TEST(FlagSet, DeprecatedNotices) {
  FlagSet fs;
  // The set only borrows this writer, so it has to stay alive while the set may print notices.
  io::StringWriter out;
  fs.SetOutput(&out);
  bool a = false, b = false;
  fs.BoolVarP(&a, "old", "", false, "");
  fs.BoolVarP(&b, "short", "s", false, "");
  ASSERT_FALSE(fs.MarkDeprecated("old", "use --new"));
  ASSERT_FALSE(fs.MarkShorthandDeprecated("short", "use --short"));
  EXPECT_EQ(fs.MarkHidden("none").Message(), "flag \"none\" does not exist");
  ASSERT_FALSE(fs.Parse({"--old", "-s", "--short"}));
  EXPECT_TRUE(a && b);
  // Two lines for three flags: a deprecated shorthand gives a notice only when the short form is
  // used, so "--short" prints nothing.
  EXPECT_EQ(out.str(), "Flag --old has been deprecated, use --new\nFlag shorthand -s has been deprecated, use --short\n");
  EXPECT_TRUE(fs.Lookup("old")->Hidden);
}

// A value type that is not a flags::Value, bound through the adapter.
struct Level {
  int n = 5;
  std::string String() const { return n == 5 ? "NOTICE" : "DEBUG"; }
  // An unknown name leaves n as it was and returns an error, which the set wraps in its own
  // "invalid argument" text.
  Error Set(std::string_view s) {
    if (s == "DEBUG") { n = 7; return Error(); }
    if (s == "NOTICE") { n = 5; return Error(); }
    return Errorf("unknown log level %q", s);
  }
  std::string Type() const { return "LogLevel"; }
};

TEST(FlagSet, AdaptedValue) {
  FlagSet fs;
  Level level;
  // Binds through the template overload, which needs only String, Set and Type; the value is
  // referenced, not copied, so parsing changes level itself.
  Flag* f = fs.VarPF(&level, "log-level", "", "Log level DEBUG|INFO|NOTICE|ERROR");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DefValue, "NOTICE");
  ASSERT_FALSE(fs.Parse({"--log-level", "DEBUG"}));
  EXPECT_EQ(level.n, 7);
  EXPECT_EQ(fs.Parse({"--log-level=x"}).Message(),
            "invalid argument \"x\" for \"--log-level\" flag: unknown log level \"x\"");
}

TEST(FlagSet, SharedFlagsKeepOwnerFirst) {
  // The owner is declared first and therefore destroyed last, as a set that shares its flags
  // requires.
  FlagSet owner("owner"), view("view");
  int a = 0, b = 0;
  view.IntVarP(&a, "local", "l", 1, "");
  owner.IntVarP(&b, "local", "", 2, "");
  owner.IntVarP(&b, "other", "l", 3, "");
  // "local" is skipped because the view has that name already. "other" is shared, but its
  // shorthand l is taken, so it can be reached only as --other. Parsing then sets a to 9 and,
  // through -l, to 7, while b gets 8.
  view.AddFlagSet(owner);
  ASSERT_FALSE(view.Parse({"--local=9", "--other=8", "-l", "7"}));
  EXPECT_EQ(a, 7) << "-l stays the view's own flag";
  EXPECT_EQ(b, 8);
  EXPECT_TRUE(owner.Changed("other")) << "the shared flag is the owner's";
}

TEST(FlagUsages, Layout) {
  Fixture f;
  bool hidden = false;
  std::string path = "/home/u/.config";
  f.fs.BoolVarP(&hidden, "secret", "", false, "not shown");
  f.fs.MarkHidden("secret").Ignore();
  f.fs.StringVarP(&path, "config", "", path, "Config `file`.");
  // Binding path a second time resets it to "", yet --config still shows its old default, since
  // help uses the text stored at registration.
  f.fs.StringVarP(&path, "empty", "", "", "Nothing by default\nsecond line");
  f.fs.BoolVarP(&hidden, "ask-password", "", true, "Allow prompt.");
  // The longest left part, "  -f, --filter stringArray", is 26 characters, so usage texts and the
  // continuation line start after 29. Zero defaults such as 0 and false are left out, while true
  // and -1 are shown. The back-quoted word "file" replaces "string" as the type word.
  const std::string want =
      "      --ask-password         Allow prompt. (default true)\n"
      "      --config file          Config file. (default \"/home/u/.config\")\n"
      "  -n, --dry-run              do nothing\n"
      "      --empty string         Nothing by default\n"
      "                             second line\n"
      "  -f, --filter stringArray   a rule\n"
      "      --max-delete int       limit (default -1)\n"
      "      --mode uint32          permission bits\n"
      "  -s, --name string          a text (default \"def\")\n"
      "  -o, --other                another switch\n"
      "      --timeout duration     idle timeout (default 5m0s)\n"
      "      --tpslimit float       per second\n"
      "  -t, --transfers int        how many (default 4)\n"
      "  -v, --verbose count        more output\n";
  EXPECT_EQ(f.fs.FlagUsages(), want);
}

TEST(FlagUsages, RegistrationOrderAndOptionalValues) {
  FlagSet fs;
  // Without this, alpha would be listed before zeta.
  fs.SetSortFlags(false);
  std::string s;
  int n = 0;
  // NoOptDefVal is set through the returned flag after registration. Help quotes it for a string
  // but not for an int, and the bracketed part counts towards the column width.
  fs.StringVarP(&s, "zeta", "", "", "z")->NoOptDefVal = "auto";
  fs.IntVarP(&n, "alpha", "a", 0, "a")->NoOptDefVal = "3";
  EXPECT_EQ(fs.FlagUsages(),
            "      --zeta string[=\"auto\"]   z\n"
            "  -a, --alpha int[=3]          a\n");
}

TEST(ParseNumbers, Bounds) {
  // The second argument is the bit size. The limits are asymmetric: with 32 bits, -2147483648 fits
  // but 2147483648 does not.
  EXPECT_EQ(ParseInt("-9223372036854775808", 64).value(), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808", 64).ok());
  EXPECT_EQ(ParseInt("-2147483648", 32).value(), -2147483648LL);
  EXPECT_FALSE(ParseInt("2147483648", 32).ok());
  EXPECT_EQ(ParseInt("1_000", 64).value(), 1000);
  EXPECT_EQ(ParseInt("0b101", 64).value(), 5);
  EXPECT_EQ(ParseInt("0o17", 64).value(), 15);
  // An underscore may follow a base prefix or stand between digits; 1F is 16 + 15 = 31.
  EXPECT_EQ(ParseInt("0x_1F", 64).value(), 31);
  // Underscores may not lead, trail or be doubled. A leading 0 means octal, so "08" has an invalid
  // digit, and "0x" has no digits at all.
  for (std::string_view bad : {"", "+", "1__0", "_1", "1_", "08", "0x", "1.0", "1e3"}) {
    EXPECT_FALSE(ParseInt(bad, 64).ok()) << bad;
  }
  EXPECT_EQ(ParseUint("4294967295", 32).value(), 4294967295u);
  EXPECT_EQ(ParseUint("4294967296", 32).error().Message(), "strconv.ParseUint: parsing \"4294967296\": value out of range");
  EXPECT_EQ(FormatFloat(2.5), "2.5");
  EXPECT_EQ(FormatFloat(0), "0");
}

}  // namespace
}  // namespace zorvex::flags
