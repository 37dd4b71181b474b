/*
 * Checks the configuration dialogs end to end: scripted answers go in, and the printed text, the
 * returned value, the saved file and the recorded configuration steps are compared with what a
 * user should see. Single questions come first, then option prompts, then whole dialogs run
 * through the main menu, and last a real pseudo-terminal. Answers are taken strictly in order, so
 * one extra or missing question shifts every later answer. The fixture replaces standard input and
 * restores it, since that descriptor, like the global settings and the password generator, is
 * shared by the whole process.
 */
#include "fs/config/ui.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "fs/config/editor_test_util.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/ui_internal.h"
#include "lib/ini/ini.h"

namespace zorvex::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::EditorTest;

// The test's standard input is /dev/null, so that password questions take the ReadLine path (and
// a stray read cannot hang on a terminal).
class UITest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    // dup2 below replaces descriptor 0 for the whole process, so a duplicate keeps the original
    // input open until TearDown puts it back.
    saved_stdin_ = ::dup(0);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(null);
  }
  void TearDown() override {
    ::dup2(saved_stdin_, 0);
    ::close(saved_stdin_);
    // PasswordOptions installs a predictable generator in process-wide state; clearing it here
    // keeps it from reaching the next test.
    SetPasswordGenerator(nullptr);
    EditorTest::TearDown();
  }

  // The value of key in section of the file on disk.
  std::string Saved(const std::string& section, const std::string& key) {
    Result<ini::File> f = ini::File::Parse(ReadFile(path_));
    EXPECT_TRUE(f.ok());
    return f.ok() ? f->Value(section, key) : "";
  }

 private:
  // Duplicate of the original standard input, owned by the fixture from SetUp to TearDown; -1
  // before that.
  int saved_stdin_ = -1;
};

// ---- Questions ----

TEST_F(UITest, CommandTakesExactlyOneListedLetterInEitherCase) {
  // In each choice the first character is the letter to type and the rest is the label. "yes" is
  // too long, "" is empty and "x" is not listed, so each repeats the short prompt without the
  // menu: four prompts in all. "Y" is then accepted and comes back as the listed 'y'.
  Answers({"yes", "", "x", "Y"});
  char got = 0;
  std::string out = Output([&] { got = Command({"yYes", "nNo"}); });
  EXPECT_EQ(got, 'y');
  EXPECT_EQ(out, "y) Yes\nn) No\ny/n> y/n> y/n> y/n> ");
}

TEST_F(UITest, ChooseByNumberOrText) {
  // With two choices the valid numbers are 1 and 2. "3", "0" and "-1" are refused as numbers even
  // where new values are allowed, while "+1" parses as 1 and picks "a". Unlisted text such as "c"
  // is refused or returned as typed, depending on new_ok.
  struct Case {
    bool new_ok;
    std::vector<std::string> answers;
    std::string want;
  } cases[] = {
      {false, {"2"}, "b"},
      {false, {"3", "0", "c", "b"}, "b"},  // out of range, unknown text, then a value typed out
      {true, {"3", "-1", "c"}, "c"},       // a number is never a new value
      {true, {"+1"}, "a"},
  };
  for (const Case& c : cases) {
    Answers(c.answers);
    std::string got;
    // The empty help list selects the compact one-line form, " 1 > a", rather than the bracketed
    // form of the next test.
    std::string out = Output([&] { got = Choose("thing", {"a", "b"}, {}, c.new_ok); });
    EXPECT_EQ(got, c.want) << c.answers[0];
    EXPECT_THAT(out, HasSubstr(c.new_ok ? "type in your own value\n" : "type in an existing value\n"));
    EXPECT_THAT(out, HasSubstr(" 1 > a\n 2 > b\n"));
  }
}

TEST_F(UITest, ChooseShowsHelpAroundTheQuotedValue) {
  Answers({"1"});
  std::string out = Output([&] { Choose("x", {"one", "t\"wo"}, {"First line\nSecond line", "Only line"}, false); });
  // The number stands on the only help line when there is one, and on the second when there are
  // two. Values are printed quoted, so the inner quote of t"wo appears escaped.
  EXPECT_EQ(out,
            "Choose a number from below, or type in an existing value\n"
            "   / First line\n"
            " 1 | Second line\n"
            "   \\ \"one\"\n"
            " 2 / Only line\n"
            "   \\ \"t\\\"wo\"\n"
            "x> ");
}

TEST_F(UITest, ChooseNumberAsksUntilInRange) {
  // "x" fails to parse, 1025 is above the range and 63 below it; 64 passes because both bounds are
  // inclusive. The two kinds of failure have different messages, and each is followed by the
  // prompt again.
  Answers({"x", "1025", "63", "64"});
  int got = 0;
  std::string out = Output([&] { got = ChooseNumber("Bits", 64, 1024); });
  EXPECT_EQ(got, 64);
  EXPECT_EQ(out,
            "Bits> Bad number: strconv.Atoi: parsing \"x\": invalid syntax\n"
            "Bits> Out of range - 64 to 1024 inclusive\n"
            "Bits> Out of range - 64 to 1024 inclusive\n"
            "Bits> ");
}

TEST_F(UITest, ConfirmWithConfigUnderAutoConfirm) {
  // The temporary edit publishes at the end of this statement and releases the writers' lock.
  // Keeping it in a variable would leave the old setting visible to the code under test, and a
  // second edit on this thread would abort.
  fs::EditConfig()->AutoConfirm = true;
  struct Case {
    // Nothing means the key is absent from the map, which is different from a value that does not
    // parse.
    std::optional<std::string> value;
    bool def, want;
    // The hint names the opposite of the answer given, since that is the setting that would change
    // it: answering No suggests k=true.
    std::string line;
  } cases[] = {
      {"false", true, false, "Auto confirm is set: answering No, override by setting config parameter k=true\n"},
      {"T", false, true, "Auto confirm is set: answering Yes, override by setting config parameter k=false\n"},
      {std::nullopt, false, false, "Auto confirm is set: answering No, override by setting config parameter k=true\n"},
      {"maybe", true, true, "Auto confirm is set: answering Yes, override by setting config parameter k=false\n"},
  };
  for (const Case& c : cases) {
    configmap::Simple m;
    if (c.value) m.Set("k", *c.value);
    // Starting from the opposite of the expected answer makes the case fail if the call never
    // assigns a result.
    bool got = !c.want;
    std::string out = Output([&] { got = ConfirmWithConfig(m, "k", c.def); });
    EXPECT_EQ(got, c.want) << c.value.value_or("(none)");
    EXPECT_EQ(out, c.line);
  }
  // One log line over all four cases: "maybe" falls back to the default with an error, while the
  // absent key uses its default silently.
  EXPECT_EQ(CountLogs("ERROR: Failed to parse config parameter k=\"maybe\" as boolean - using default true: "
                      "strconv.ParseBool: parsing \"maybe\": invalid syntax"),
            1);

  // Without --auto-confirm the question is asked.
  fs::EditConfig()->AutoConfirm = false;
  // Both the stored value and the default say yes, yet "n" wins: without auto-confirm neither of
  // them answers for the user.
  Answers({"n"});
  configmap::Simple m{{"k", "true"}};
  bool got = true;
  std::string out = Output([&] { got = ConfirmWithConfig(m, "k", true); });
  EXPECT_FALSE(got);
  EXPECT_EQ(out, "y) Yes\nn) No\ny/n> ");
}

TEST(MatchProviderTest, Filters) {
  // "ab" does not admit "a", so whole names are compared, not prefixes. A leading "!" negates the
  // entire list, which is why "!a,b" admits "c", and a bare "!" excludes nothing.
  struct Case {
    std::string_view filter, provider;
    bool want;
  } cases[] = {
      {"", "aws", true},      {"a,b", "", true},      {"a,b", "b", true},  {"a,b", "c", false},
      {"!a,b", "c", true},    {"!a,b", "a", false},   {"ab", "a", false},  {"!", "x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matchProvider(c.filter, c.provider), c.want) << c.filter << " " << c.provider;
}

// ---- Options ----

TEST_F(UITest, ChooseOptionShowsTheKindAndParsesTheAnswer) {
  // An empty result stands for the default, so pressing Enter yields "" and not the default's
  // text. Other answers come back in printed form: "yes please" fails to parse and is asked again,
  // then "TRUE" is returned as "true".
  struct Case {
    fs::OptionValue def;
    std::vector<std::string> answers;
    std::string kind_line, want;
  } cases[] = {
      {std::string("x"), {""}, "Enter a string value. Press Enter for the default (\"x\").\n", ""},
      {false, {"yes please", "TRUE"}, "Enter a boolean value (true or false). Press Enter for the default (\"false\").\n",
       "true"},
      {5, {"7"}, "Enter a signed integer. Press Enter for the default (\"5\").\n", "7"},
      {int64_t{-1}, {"-3"}, "Enter a signed integer. Press Enter for the default (\"-1\").\n", "-3"},
      {3u, {""}, "Enter a unsigned integer. Press Enter for the default (\"3\").\n", ""},
      {fs::SizeSuffix(1024), {""}, "Enter a size with suffix k,M,G,T. Press Enter for the default (\"1k\").\n", ""},
      {fs::CommaSepList{}, {"a,b"}, "Enter a fs.CommaSepList value. Press Enter for the default (\"\").\n", "a,b"},
  };
  for (const Case& c : cases) {
    Answers(c.answers);
    fs::Option opt{.Name = "opt", .Help = "Some help.", .Default = c.def};
    std::string got;
    std::string out = Output([&] { got = ChooseOption(opt, "r"); });
    EXPECT_EQ(got, c.want) << c.kind_line;
    // Only the start is compared, because a refused answer adds an error and a further prompt
    // after it.
    EXPECT_THAT(out, ::testing::StartsWith("Some help.\n" + c.kind_line + "opt> ")) << c.kind_line;
    // The boolean case is the only one with two answers, so this selects the one where a parse
    // failure is expected.
    if (c.answers.size() > 1) {
      EXPECT_THAT(out, HasSubstr("Failed to parse \"yes please\": parsing \"yes please\" as bool failed"));
    }
  }
}

// Elsewhere an empty answer means "use the default"; with a required option and no default there
// is nothing for it to stand for, so the question is repeated.
TEST_F(UITest, RequiredOptionWithoutDefaultRefusesEmpty) {
  Answers({"", "bob"});
  fs::Option opt{.Name = "user", .Help = "User.", .Required = true};
  std::string got;
  std::string out = Output([&] { got = ChooseOption(opt, "r"); });
  EXPECT_EQ(got, "bob");
  EXPECT_THAT(out, HasSubstr("user> This value is required and it has no default.\n"));
}

TEST_F(UITest, PasswordOptions) {
  // Putting the bit count into the password makes the result predictable and shows which request
  // produced it.
  SetPasswordGenerator([](int bits) -> Result<std::string> { return "gen-" + std::to_string(bits); });
  struct Case {
    bool required;
    std::vector<std::string> answers;
    std::string menu_prompt;
    // In the third case a generated password is declined with "n" and the one for 128 bits is
    // accepted, so the result is gen-128. In the last, "n" is not on the required menu and is
    // refused before "g" is taken.
    std::optional<std::string> want;  // revealed; nothing for an empty answer
  } cases[] = {
      {false, {"n"}, "y/g/n> ", std::nullopt},
      {false, {"y", "typed pw", "typed pw"}, "y/g/n> ", "typed pw"},
      {false, {"g", "32", "64", "n", "128", "y"}, "y/g/n> ", "gen-128"},
      {true, {"n", "g", "64", "y"}, "y/g> ", "gen-64"},  // a required password cannot be left blank
  };
  for (const Case& c : cases) {
    Answers(c.answers);
    fs::Option opt{.Name = "pass", .Help = "Password.", .Required = c.required, .IsPassword = true};
    std::string got;
    std::string out = Output([&] { got = ChooseOption(opt, "r"); });
    EXPECT_THAT(out, HasSubstr(c.menu_prompt)) << c.answers[0];
    // A blank password is returned as a plain "", not as an obscured empty string, so it must not
    // go through Reveal.
    if (!c.want) {
      EXPECT_EQ(got, "");
      continue;
    }
    // ChooseOption returns the obscured form, so the typed or generated text can be compared only
    // after revealing it.
    Result<std::string> revealed = obscure::Reveal(got);
    ASSERT_TRUE(revealed.ok()) << got;
    EXPECT_EQ(*revealed, *c.want);
    // The typed password never reaches standard output; a generated one is shown to be noted down.
    if (c.answers[0] == "y") {
      EXPECT_THAT(out, Not(HasSubstr("typed pw")));
    }
    if (c.answers[0] == "g") {
      EXPECT_THAT(out, HasSubstr("Your password is: gen-128\nUse this password? Please note"));
    }
  }
}

// ---- Dialogs ----

TEST_F(UITest, NewRemoteFromTheMainMenu) {
  // The storage list is sorted by description: "A backend without options" is 1 and "Editor test
  // backend" is 2. Region numbers count only the entries left after filtering by provider, so "2"
  // means "us" for aws.
  Answers({
      "n",                                 // main menu: new remote
      "", "bad/name", "myremote",          // name
      "nosuch", "2",                       // storage: unknown, then the second (by description)
      "1",                                 // provider: aws
      "", "bob",                           // user: required
      "y", "hunter2-secret", "hunter2-secret",  // pass
      "2",                                 // region: the second of those for aws
      "maybe", "true",                     // fast
      "x",                                 // aws_only
      "y", "7",                            // advanced: chunks
      "y",                                 // this is OK
      "q",
  });
  std::string out = Output([&] { EditConfig(Context()); });

  EXPECT_THAT(out, HasSubstr("No remotes found - make a new one\nn) New remote\n"));
  EXPECT_THAT(out, HasSubstr("name> Can't use empty name.\n"));
  EXPECT_THAT(out, HasSubstr("name> Can't use \"bad/name\" as it has invalid characters in it.\n"));
  EXPECT_THAT(out, HasSubstr(" 1 / A backend without options\n   \\ \"plain\"\n 2 / Editor test backend\n"));
  EXPECT_THAT(out, HasSubstr("Bad remote \"nosuch\": didn't find backend called \"nosuch\"\n"));
  EXPECT_THAT(out, HasSubstr("** See help for edtest backend at: https://zorvex.org/edtest/ **\n\n"));
  // Only the regions for the chosen provider are offered.
  EXPECT_THAT(out, HasSubstr(" 1 / Europe\n   \\ \"eu\"\n   / America\n 2 | East coast\n   \\ \"us\"\nregion> "));
  EXPECT_THAT(out, Not(HasSubstr("\"ap\"")));
  EXPECT_THAT(out, Not(HasSubstr("Never asked.")));
  EXPECT_THAT(out, HasSubstr("Edit advanced config? (y/n)\n"));
  EXPECT_THAT(out, HasSubstr("Remote config\n"));
  EXPECT_THAT(out, HasSubstr("pass = *** ENCRYPTED ***\n"));
  // Checking for the first part of the password alone also catches a partial leak, in the prompts
  // as well as in the summary.
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(out, HasSubstr("Current remotes:\n\nName                 Type\n====                 ====\n"
                             "myremote             edtest\n\n"));

  Result<ini::File> saved = ini::File::Parse(ReadFile(path_));
  ASSERT_TRUE(saved.ok());
  // Keys are saved in the order the questions were answered, with the type first and the advanced
  // option last.
  EXPECT_EQ(saved->Keys("myremote"),
            (std::vector<std::string>{"type", "provider", "user", "pass", "region", "fast", "aws_only", "chunks"}));
  EXPECT_EQ(saved->Value("myremote", "region"), "us");
  EXPECT_EQ(saved->Value("myremote", "fast"), "true");
  EXPECT_EQ(saved->Value("myremote", "chunks"), "7");
  EXPECT_EQ(*obscure::Reveal(saved->Value("myremote", "pass")), "hunter2-secret");

  // The backend's configuration step runs once per new remote and already sees the answers given.
  // Auto-confirm stays off here, unlike in Authorize, because a user is present.
  std::vector<testing::ConfigStepCall> steps = Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "myremote");
  EXPECT_EQ(steps[0].user, "bob");
  EXPECT_FALSE(steps[0].auto_confirm);
}

TEST_F(UITest, EditRemoteChangesOnlyWhatIsChosen) {
  WriteFile(path_, "[r]\ntype = edtest\nuser = old\nchunks = 9\n");
  // "1" picks the only remote. No provider is stored, and an empty provider passes every filter,
  // so aws_only is offered too. Each "n" leaves its option as it was.
  Answers({"e", "1",
           "n",             // provider
           "y", "alice",    // user
           "n", "n", "n", "n",  // pass, region, fast, aws_only
           "n",             // no advanced options
           "y", "q"});
  std::string out = Output([&] { EditConfig(Context()); });
  EXPECT_THAT(out, HasSubstr("Edit remote\n"));
  EXPECT_THAT(out, HasSubstr("Value \"user\" = \"old\"\nEdit? (y/n)>\n"));
  // Options that were declined while unset add no key, and chunks keeps 9 because the advanced
  // options were not opened. Saving ends the section with a blank line, which the input lacked.
  EXPECT_EQ(ReadFile(path_), "[r]\ntype = edtest\nuser = alice\nchunks = 9\n\n");
  std::vector<testing::ConfigStepCall> steps = Steps();
  ASSERT_EQ(steps.size(), 1u);
  // Seeing "alice" shows that the step runs after the new value is in place, not on the old one.
  EXPECT_EQ(steps[0].user, "alice");
}

TEST_F(UITest, DeletingWhileEditingEndsTheEdit) {
  WriteFile(path_, "[r]\ntype = edtest\nuser = old\n\n[keep]\ntype = plain\n");
  // Remotes are numbered by name, not by file order: keep is 1 and r is 2. Seven "n" answers pass
  // six options and the advanced question, so "d" reaches the final confirmation and deletes r.
  Answers({"e", "2", "n", "n", "n", "n", "n", "n", "n", "d", "q"});
  Output([&] { EditConfig(Context()); });
  // Saved without the remote, and its configuration step is not run for a remote that is gone.
  EXPECT_EQ(ReadFile(path_), "[keep]\ntype = plain\n\n");
  EXPECT_TRUE(Steps().empty());
}

TEST_F(UITest, RenameCopyAndDelete) {
  WriteFile(path_, "[a]\ntype = plain\n# why\nk = 1\n\n[b]\ntype = plain\n");
  // Numbers follow the sorted names at that moment: after the rename the list is b, c, so "1"
  // copies b; after the copy it is b, c, d, so "3" deletes d. A remote can be picked by name as
  // well.
  Answers({
      "r", "a", "b", "c",  // rename a: b is taken, c is not
      "c", "1", "d",       // copy b to d
      "r", "d", "d",       // rename d to itself: nothing happens
      "d", "3",            // delete d
      "q",
  });
  std::string out = Output([&] { EditConfig(Context()); });
  EXPECT_THAT(out, HasSubstr("Enter new name for \"a\" remote.\nname> Remote \"b\" already exists.\nname> "));
  EXPECT_THAT(out, HasSubstr("Enter name for copy of \"b\" remote.\n"));
  // The renamed remote moves to the end, with its comment.
  EXPECT_EQ(ReadFile(path_), "[b]\ntype = plain\n\n[c]\ntype = plain\n# why\nk = 1\n\n");
}

TEST_F(UITest, ShowingRemotesAndTheFile) {
  std::string out = Output([] {
    ShowConfig();
    ShowConfigLocation();
  });
  EXPECT_EQ(out, "; empty config\nConfiguration file doesn't exist, but zorvex will use this path:\n" + path_ + "\n");

  WriteFile(path_, "[zz]\ntype = edtest\npass = secretvalue\nuser = u\n\n[aa]\ntype = plain\n");
  // The file was just written behind the editor's back, after the configuration had already been
  // used, so the state is reset before it is shown again.
  resetForTest();
  out = Output([] {
    ShowRemotes();
    ShowRemote("zz");
    ShowConfigLocation();
  });
  // The table of remotes is sorted by name, so aa precedes zz, and the single-remote view masks
  // the password.
  EXPECT_EQ(out,
            "Name                 Type\n====                 ====\naa                   plain\nzz                   edtest\n"
            "--------------------\n[zz]\ntype = edtest\npass = *** ENCRYPTED ***\nuser = u\n--------------------\n"
            "Configuration file is stored at:\n" +
                path_ + "\n");
  // The whole-file view does neither: sections keep their file order and pass is printed as
  // stored.
  EXPECT_EQ(Output([] { ShowConfig(); }), "[zz]\ntype = edtest\npass = secretvalue\nuser = u\n\n[aa]\ntype = plain\n\n");
}

TEST_F(UITest, SetAddChangeAndRemoveThePassword) {
  WriteFile(path_, "[r]\ntype = plain\n");
  constexpr std::string_view kEncrypted = "# Encrypted zorvex configuration File\n\nZORVEX_ENCRYPT_V0:\n";

  // The menu comes back after each action and depends on the current state: once a password is set
  // it offers change and unencrypt instead of add. The final "q" is therefore needed to leave it.
  Answers({"a", "pw one", "pw one", "q"});
  std::string out = Output([] { SetPassword(); });
  EXPECT_EQ(out,
            "Your configuration is not encrypted.\n"
            "If you add a password, you will protect your login information to cloud services.\n"
            "a) Add Password\nq) Quit to main menu\na/q> Password set\n"
            "Your configuration is encrypted.\n"
            "c) Change Password\nu) Unencrypt configuration\nq) Quit to main menu\nc/u/q> ");
  EXPECT_THAT(ReadFile(path_), ::testing::StartsWith(kEncrypted));

  Answers({"c", "pw two", "pw two", "q"});
  EXPECT_THAT(Output([] { SetPassword(); }), HasSubstr("Password changed\n"));
  // The file now opens with the new password only.
  clearConfigKey();
  // With the remembered key cleared, decryption depends on this password alone. The call returns
  // an error value, so false means success.
  ASSERT_FALSE(setConfigPassword("pw two"));
  Result<ini::File> reread = loadConfigFile();
  ASSERT_TRUE(reread.ok()) << reread.error().Message();
  EXPECT_EQ(reread->Value("r", "type"), "plain");

  // After unencrypting, the file is plain text again with its contents intact; "q" then leaves the
  // menu, which is still open.
  Answers({"u", "q"});
  Output([] { SetPassword(); });
  EXPECT_EQ(ReadFile(path_), "[r]\ntype = plain\n\n");
}

TEST_F(UITest, AuthorizeRunsTheStepOnAThrowAwaySection) {
  WriteFile(path_, "[r]\ntype = plain\n");
  // The arguments are the backend, the client id and the client secret. They reach the step
  // through a temporary section, along with a flag telling it that it runs for an authorization.
  Output([] { Authorize(Context(), {"edtest", "my-id", "my-secret"}); });
  std::vector<testing::ConfigStepCall> steps = Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "**temp-fs**");
  EXPECT_TRUE(steps[0].auto_confirm);
  EXPECT_EQ(steps[0].authorize, "true");
  EXPECT_EQ(steps[0].client_id, "my-id");
  // Auto-confirm was on only while the step ran; the setting from before must be back afterwards.
  EXPECT_FALSE(fs::GetConfig()->AutoConfirm);
  // The added blank line shows that the file was rewritten, and the temporary section is not in
  // it.
  EXPECT_EQ(ReadFile(path_), "[r]\ntype = plain\n\n");
}

TEST_F(UITest, FatalMisuses) {
  // In this style each death test runs in a freshly started process that repeats the test up to
  // that statement, so it does not depend on the threads or locks of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteFile(path_, "[notype]\nuser = u\n\n[unknown]\ntype = nosuch\n");
  // Each case must exit with code 1 and print the given message on standard error. Two arguments
  // are refused by count, whereas a single one gets as far as the backend check below.
  EXPECT_EXIT(Authorize(Context(), {"edtest", "id"}), ::testing::ExitedWithCode(1), "Invalid number of arguments: 2");
  EXPECT_EXIT(Authorize(Context(), {"plain"}), ::testing::ExitedWithCode(1), "Can't authorize fs \"plain\"");
  EXPECT_EXIT(ShowRemote("notype"), ::testing::ExitedWithCode(1), "Couldn't find type of fs for \"notype\"");
  EXPECT_EXIT(ShowRemote("unknown"), ::testing::ExitedWithCode(1),
              "Failed to find remote: didn't find backend called \"nosuch\"");
}

// ---- Passwords typed at a terminal ----

// Reads what the child wrote to the terminal until `want` has appeared `count` times in all.
bool WaitFor(int master, std::string& transcript, std::string_view want, int count) {
  // A steady clock keeps the ten-second limit independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int seen = 0;
    // The whole transcript is searched again on each pass, since one read may end in the middle of
    // the wanted text. The count is a total, not the number since the last call.
    for (size_t at = transcript.find(want); at != std::string::npos; at = transcript.find(want, at + 1)) seen++;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct pollfd p{master, POLLIN, 0};
    // The 100 ms timeout returns control to the deadline check even when the child stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof(buf));
    // End of output, or the error a terminal's master side reports once the child has closed its
    // side, means nothing more can arrive.
    if (n <= 0) return false;
    transcript.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the terminal no longer echoes, so that what is typed next is not shown.
bool WaitForNoEcho(int master) {
  // 1000 tries of 10 ms each give roughly ten seconds, in line with WaitFor.
  for (int i = 0; i < 1000; i++) {
    struct termios t;
    // The master side reports the settings of the shared terminal, so the parent can see when the
    // child has switched echo off.
    if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

TEST_F(UITest, PasswordAtATerminalIsNotEchoed) {
  fs::Option opt{.Name = "pass", .Help = "Password.", .IsPassword = true};
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, which replaces the
  // /dev/null set up by the fixture.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: the editor reads the terminal itself.
    SetReadLine(nullptr);
    std::string got = ChooseOption(opt, "r");
    Result<std::string> revealed = obscure::Reveal(got);
    // _exit skips the flushing of standard streams, so buffered output would be lost without this.
    // It also keeps the child out of the rest of the test run; exit code 3 marks a wrong password.
    std::fflush(stdout);
    ::_exit(revealed.ok() && *revealed == "Tr0ub4dor&3" ? 0 : 3);
  }
  std::string transcript;
  ASSERT_TRUE(WaitFor(master, transcript, "y/g/n> ", 1)) << transcript;
  ASSERT_EQ(::write(master, "y\n", 2), 2);
  for (int i = 1; i <= 2; i++) {
    // Both prompts end in "password:", so the second round waits for two occurrences in all, the
    // first being already in the transcript.
    ASSERT_TRUE(WaitFor(master, transcript, "password:", i)) << transcript;
    // The prompt may appear before echo is off; typing too early would put the password in the
    // transcript and fail the last check.
    ASSERT_TRUE(WaitForNoEcho(master));
    // 12 bytes: the eleven characters of the password and the newline that completes the line.
    ASSERT_EQ(::write(master, "Tr0ub4dor&3\n", 12), 12);
  }
  // Read to the end of the child's output.
  WaitFor(master, transcript, "\x01never", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  // A child killed by a signal has no exit code, so a normal exit is required before the code is
  // compared.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << transcript;
  EXPECT_THAT(transcript, HasSubstr("Enter the password:"));
  EXPECT_THAT(transcript, HasSubstr("Confirm the password:"));
  EXPECT_THAT(transcript, HasSubstr("y/g/n> y"));  // ordinary answers are echoed
  EXPECT_THAT(transcript, Not(HasSubstr("Tr0ub4dor")));
}

}  // namespace
}  // namespace zorvex::config
