// The configuration commands as a user meets them: config and its subcommands, authorize, obscure
// and reveal, each run against a configuration file of its own (--config).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>

#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Printed before and after a section. This and the next constant are char pointers, which cannot
// be added to each other, so the expectations wrap the first operand in std::string.
constexpr const char* kDashes = "--------------------\n";
// What the backend's configuration step prints when it runs.
constexpr const char* kRemoteConfig = "Remote config\n";

// A configuration file in a fresh directory (not yet existing) and the commands run against it.
class ConfigFile {
 public:
  // Only the directory is made. A test therefore starts without a configuration file unless it
  // calls Write or runs a command that saves one.
  ConfigFile() : path_(TempDir() + "/zorvex.conf") {}
  const std::string& path() const { return path_; }
  // Reads the file anew at each call, so the result shows what the latest command left behind;
  // keep a copy to compare before and after.
  std::string Text() const { return ReadFile(path_); }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on disk before the next command starts.
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

  // Puts --config in front of the command, which keeps each run away from the user's own
  // configuration. The arguments are a copy, so the caller's list stays as it was.
  Outcome Run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) const {
    args.insert(args.begin(), {"--config", path_});
    return Zorvex(args, env);
  }
  // The same as Run, but the program reads input as its standard input, which is how the tests
  // answer the editor's questions.
  Outcome RunWithInput(std::vector<std::string> args, const std::string& input,
                       const std::map<std::string, std::string>& env = {}) const {
    args.insert(args.begin(), {"--config", path_});
    return ZorvexWithInput(args, input, env);
  }

 private:
  std::string path_;
};

// The value of key in the file's text (the first "key = value" line).
std::string StoredValue(const std::string& text, const std::string& key) {
  // The key must start a line and be followed directly by " = ", so "password" does not pick up
  // the value of password2. Sections are ignored: with several remotes the first match in the file
  // wins. A missing key gives an empty string, just like an empty value, and the key goes into the
  // expression unescaped.
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(^|\n)" + key + " = ([^\n]*)"))) return "";
  return m[2];
}

TEST(ConfigCommand, CreateShowDumpAndDelete) {
  ConfigFile cf;
  // A configuration file that does not exist is no error: show treats it like an empty one.
  Outcome o = cf.Run({"config", "show"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "; empty config\n");

  o = cf.Run({"config", "file"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Configuration file doesn't exist, but zorvex will use this path:\n" + cf.path() + "\n");

  // Only a name and a type: a section with no options, shown as it is stored.
  o = cf.Run({"config", "create", "disk", "local"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kRemoteConfig) + kDashes + "[disk]\ntype = local\n" + kDashes);
  // The file holds the same lines as the printed section without the dashes, and a blank line
  // closes each section.
  EXPECT_EQ(cf.Text(), "[disk]\ntype = local\n\n");

  o = cf.Run({"config", "file"});
  EXPECT_EQ(o.out, "Configuration file is stored at:\n" + cf.path() + "\n");

  // The options are set in the order of their keys.
  o = cf.Run({"config", "create", "other", "local", "nounc", "true", "copy_links", "false"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kRemoteConfig) + kDashes + "[other]\ntype = local\ncopy_links = false\nnounc = true\n" +
                       kDashes);

  o = cf.Run({"config", "show", "other"});
  EXPECT_EQ(o.status, 0) << o.err;
  // A single remote is shown between dashes, whereas show without a name gives the text of the
  // file unchanged.
  EXPECT_EQ(o.out, std::string(kDashes) + "[other]\ntype = local\ncopy_links = false\nnounc = true\n" + kDashes);

  o = cf.Run({"config", "show"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, cf.Text());

  o = cf.Run({"config", "dump"});
  EXPECT_EQ(o.status, 0) << o.err;
  // In the dump type is sorted among the other keys, while the file keeps it first. Values such as
  // "false" stay strings, and no newline follows the last brace.
  EXPECT_EQ(o.out,
            "{\n"
            "    \"disk\": {\n"
            "        \"type\": \"local\"\n"
            "    },\n"
            "    \"other\": {\n"
            "        \"copy_links\": \"false\",\n"
            "        \"nounc\": \"true\",\n"
            "        \"type\": \"local\"\n"
            "    }\n"
            "}");

  // Creating again under the same name replaces the whole section.
  o = cf.Run({"config", "create", "other", "local", "case_sensitive", "true"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kRemoteConfig) + kDashes + "[other]\ntype = local\ncase_sensitive = true\n" + kDashes);
  // nounc was set by the earlier create, so its absence shows that the old section was dropped and
  // not merged with the new one.
  EXPECT_THAT(cf.Text(), Not(HasSubstr("nounc")));

  o = cf.Run({"config", "update", "other", "case_sensitive", "false", "nounc", "true"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Unlike create, update keeps what is there: case_sensitive changes in its place and nounc is
  // added after it.
  EXPECT_EQ(o.out, std::string(kRemoteConfig) + kDashes +
                       "[other]\ntype = local\ncase_sensitive = false\nnounc = true\n" + kDashes);

  o = cf.Run({"config", "delete", "other"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // Deleting a remote that is not there is not an error.
  o = cf.Run({"config", "delete", "other"});
  EXPECT_EQ(o.status, 0) << o.err;
  o = cf.Run({"config", "delete", "disk"});
  EXPECT_EQ(o.status, 0) << o.err;
  o = cf.Run({"config", "show"});
  // With the last section gone, show answers as it did before there was a file.
  EXPECT_EQ(o.out, "; empty config\n");
}

TEST(ConfigCommand, PasswordsAreStoredObscuredAndNeverPrinted) {
  ConfigFile cf;
  const std::string secret = "correct horse battery staple";
  // Run with -vv so that the debug lines, which include the command line, are written: they are
  // where the plain password could slip out.
  Outcome o = cf.Run({"-vv", "config", "create", "vault", "crypt", "remote", "/tmp/vault", "password", secret});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kRemoteConfig) + kDashes +
                       "[vault]\ntype = crypt\npassword = *** ENCRYPTED ***\nremote = /tmp/vault\n" + kDashes);
  EXPECT_THAT(o.err, Not(HasSubstr(secret)));
  std::string stored = StoredValue(cf.Text(), "password");
  // StoredValue gives an empty string when nothing was stored, and then the reveal below would
  // prove nothing.
  ASSERT_NE(stored, "");
  EXPECT_THAT(cf.Text(), Not(HasSubstr(secret)));
  // An obscured text may begin with "-", which is in its alphabet. Without "--" it would then be
  // read as a flag.
  o = cf.Run({"reveal", "--", stored});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, secret + "\n");

  // A plain password that looks like an obscured text is still taken as plain.
  const std::string lookalike = "abcdefghijklmnopqrstuvwxyz012345";
  o = cf.Run({"-vv", "config", "update", "vault", "password2", lookalike});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\npassword2 = *** ENCRYPTED ***\n"));
  EXPECT_THAT(o.err, Not(HasSubstr(lookalike)));
  stored = StoredValue(cf.Text(), "password2");
  // Had the value been taken for one already obscured, it would have been stored unchanged and the
  // two would be equal.
  ASSERT_NE(stored, lookalike);
  o = cf.Run({"reveal", "--", stored});
  EXPECT_EQ(o.out, lookalike + "\n");

  // dump and show give what is stored: the obscured form.
  o = cf.Run({"config", "dump"});
  EXPECT_EQ(o.status, 0) << o.err;
  nlohmann::json dump = nlohmann::json::parse(o.out);
  // dump does not mask: it gives the stored text, where create and update print *** ENCRYPTED ***.
  EXPECT_EQ(dump["vault"]["password2"], stored);
  EXPECT_THAT(o.out, Not(HasSubstr(secret)));
  o = cf.Run({"config", "show"});
  EXPECT_EQ(o.out, cf.Text());

  // password obscures every value it is given, whatever the key.
  o = cf.Run({"config", "password", "vault", "password", "new one", "remote", "hidden"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Keys that exist keep their place, so password2, added by the update, comes last. remote is not
  // a password option and is printed as stored; its obscured text differs from run to run, so the
  // expected value is read back from the file.
  EXPECT_EQ(o.out, std::string(kRemoteConfig) + kDashes +
                       "[vault]\ntype = crypt\npassword = *** ENCRYPTED ***\nremote = " +
                       StoredValue(cf.Text(), "remote") + "\npassword2 = *** ENCRYPTED ***\n" + kDashes);
  EXPECT_EQ(cf.Run({"reveal", "--", StoredValue(cf.Text(), "password")}).out, "new one\n");
  EXPECT_EQ(cf.Run({"reveal", "--", StoredValue(cf.Text(), "remote")}).out, "hidden\n");
}

TEST(ConfigCommand, BadInput) {
  ConfigFile cf;
  // One complete section and one without a type, which the "typeless" case needs. All the cases
  // share this file, which works because none of them may change it.
  cf.Write("[disk]\ntype = local\n\n[typeless]\nkey = value\n\n");
  const std::string before = cf.Text();
  struct Case {
    std::vector<std::string> args;
    std::string message;  // on standard error
  };
  // A message is a piece of standard error and need not be all of it. In the cases with "a", "1",
  // "b" the first two words make a pair and the third is a key left without a value. The byte
  // position in the reveal case counts from zero: in "not obscured!" the blank is byte 3.
  const Case cases[] = {
      {{"config", "create", "x", "local", "key"}, "Fatal error: found key without value\n"},
      {{"config", "create", "disk", "local", "a", "1", "b"}, "Fatal error: found key without value\n"},
      {{"config", "update", "disk", "a", "1", "b"}, "Fatal error: found key without value\n"},
      {{"config", "password", "disk", "a", "1", "b"}, "Fatal error: found key without value\n"},
      {{"config", "create", "my.remote", "local"},
       "Fatal error: Can't use \"my.remote\" as a remote name: only ASCII letters, digits, \"_\", \"-\" and blanks "
       "are allowed\n"},
      {{"config", "create", "", "local"}, "Fatal error: Can't use \"\" as a remote name"},
      {{"config", "create", "a\nb", "local"}, "Fatal error: Can't use \"a\\nb\" as a remote name"},
      {{"config", "create", ":local", "local"}, "Fatal error: Can't use \":local\" as a remote name"},
      {{"config", "create", "x", "nosuchbackend"},
       "Fatal error: Failed to find remote: didn't find backend called \"nosuchbackend\"\n"},
      {{"config", "create", "x"},
       "Command create needs 2 arguments minimum: you provided 1 non flag arguments: [\"x\"]\n"},
      {{"config", "update", "disk", "nounc"},
       "Command update needs 3 arguments minimum: you provided 2 non flag arguments: [\"disk\" \"nounc\"]\n"},
      {{"config", "password", "disk"},
       "Command password needs 3 arguments minimum: you provided 1 non flag arguments: [\"disk\"]\n"},
      {{"config", "update", "nosuch", "a", "b"}, "Fatal error: Couldn't find type of fs for \"nosuch\"\n"},
      {{"config", "show", "nosuch"}, "Couldn't find type of fs for \"nosuch\"\n"},
      {{"config", "show", "typeless"}, "Couldn't find type of fs for \"typeless\"\n"},
      {{"config", "show", "a", "b"},
       "Command show needs 1 arguments maximum: you provided 2 non flag arguments: [\"a\" \"b\"]\n"},
      {{"config", "delete"}, "Command delete needs 1 arguments minimum: you provided 0 non flag arguments: []\n"},
      {{"config", "file", "x"}, "Command file needs 0 arguments maximum: you provided 1 non flag arguments: [\"x\"]\n"},
      {{"config", "nosuchsub"},
       "Command config needs 0 arguments maximum: you provided 1 non flag arguments: [\"nosuchsub\"]\n"},
      {{"config", "reconnect", "disk:"}, "Fatal error: disk: doesn't support Reconnect\n"},
      {{"config", "reconnect", "nosuch:"}, "Fatal error: didn't find section in config file\n"},
      {{"config", "disconnect", "disk:"}, " doesn't support Disconnect\n"},
      {{"config", "userinfo", "disk:"}, " doesn't support UserInfo\n"},
      {{"config", "userinfo", "--json", "nosuch:"}, "Failed to create file system for \"nosuch:\""},
      {{"authorize", "local", "id"}, "Invalid number of arguments: 2\n"},
      {{"authorize", "local"}, "Can't authorize fs \"local\"\n"},
      {{"authorize", "nosuchbackend"}, "Failed to find remote: didn't find backend called \"nosuchbackend\"\n"},
      {{"authorize"}, "Command authorize needs 1 arguments minimum: you provided 0 non flag arguments: []\n"},
      {{"authorize", "a", "b", "c", "d"},
       "Command authorize needs 3 arguments maximum: you provided 4 non flag arguments: [\"a\" \"b\" \"c\" \"d\"]\n"},
      {{"obscure"}, "Command obscure needs 1 arguments minimum: you provided 0 non flag arguments: []\n"},
      {{"reveal", "--", "not obscured!"},
       "Failed to reveal: base64 decode failed when revealing password - is it obscured?: illegal base64 data at "
       "input byte 3\n"},
      {{"reveal", "--", "c2hvcnQ"}, "Failed to reveal: input too short when revealing password - is it obscured?\n"},
  };
  for (const Case& c : cases) {
    // Joins the arguments so that a failure names the case it belongs to.
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    Outcome o = cf.Run(c.args);
    EXPECT_EQ(o.status, 1) << what << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.message)) << what;
    // A refused command must not print the section either, as it would after a successful change.
    EXPECT_EQ(o.out.find("[disk]"), std::string::npos) << what << o.out;
    // Checked after every case, so a command that saves first and complains later is caught at the
    // case that did it.
    EXPECT_EQ(cf.Text(), before) << what << "must leave the file as it was";
  }
}

TEST(ConfigCommand, ObscureAndReveal) {
  ConfigFile cf;
  // Contains a blank and a character of two bytes in UTF-8, so the round trip below also shows
  // that bytes beyond ASCII survive.
  const std::string secret = "pa55 w0rd \xc3\xa9";
  Outcome first = cf.Run({"obscure", secret});
  Outcome second = cf.Run({"obscure", secret});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(first.out, MatchesRegex("[A-Za-z0-9_-]+\n"));
  // Obscuring the same text twice gives different results, so a test cannot compare obscured texts
  // and has to go through reveal, as the loop below does.
  EXPECT_NE(first.out, second.out);
  for (const Outcome& o : {first, second}) {
    // Cuts off the newline that obscure prints, which is not part of the obscured text.
    Outcome r = cf.Run({"reveal", "--", o.out.substr(0, o.out.size() - 1)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, secret + "\n");
  }
  // Nothing else on the output, and no statistics.
  EXPECT_EQ(first.err, "");

  // The debug lines that show the command line hide the secrets, also after "--" and in "=" values.
  const std::string obscured = first.out.substr(0, first.out.size() - 1);
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"-vv", "obscure", secret},
           std::vector<std::string>{"-vv", "reveal", "--", obscured},
           std::vector<std::string>{"-vv", "--config=" + cf.path(), "config", "update", "x", "password", secret},
           std::vector<std::string>{"-vv", "authorize", "local", "client", secret},
       }) {
    Outcome o = cf.Run(args);
    // The status is left unchecked because some of these commands fail, such as the update of a
    // remote that does not exist. Only the logged command line matters here. The last condition
    // covers a value attached with "=": the path after --config= must not show.
    EXPECT_THAT(o.err, AllOf(HasSubstr("starting with parameters ["), Not(HasSubstr(secret)), Not(HasSubstr(obscured)),
                             Not(HasSubstr("\"--config=/"))))
        << args[1];
  }
  // Other commands show their command line as it is.
  Outcome listing = cf.Run({"-vv", "listremotes", "--long"});
  EXPECT_THAT(listing.err, HasSubstr("\"-vv\" \"listremotes\" \"--long\"]"));
  // reveal works but is left out of the listings; obscure is listed.
  Outcome help = cf.Run({"help"});
  // The newline and the two blanks tie each name to the start of a line in the command list, so a
  // mention in some other text does not count.
  EXPECT_THAT(help.out, AllOf(HasSubstr("\n  obscure "), Not(HasSubstr("\n  reveal ")), HasSubstr("\n  config "),
                              HasSubstr("\n  authorize ")));
}

TEST(ConfigCommand, HelpListsTheSubcommands) {
  ConfigFile cf;
  Outcome o = cf.Run({"config", "--help"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("\nEnter an interactive configuration session where you can set up new\n"));
  for (const char* line :
       {"  create     Create a new remote with name, type and options.\n",
        "  delete     Delete an existing remote <name>.\n", "  disconnect Disconnects user from remote\n",
        "  dump       Dump the config file as JSON.\n", "  edit       Enter an interactive configuration session.\n",
        "  file       Show path of configuration file in use.\n",
        "  password   Update password in an existing remote.\n",
        "  providers  List in JSON format all the providers and options.\n",
        "  reconnect  Re-authenticates user with remote.\n",
        "  show       Print (decrypted) config file, or the config for a single remote.\n",
        "  update     Update options in an existing remote.\n",
        "  userinfo   Prints info about logged in user of remote.\n"}) {
    // The padding is part of the match. It follows the longest name: "disconnect" has 10 letters
    // and one blank after it, so "create" with 6 gets five. A longer subcommand would shift the
    // column and break all of these lines.
    EXPECT_THAT(o.out, HasSubstr(line));
  }
  o = cf.Run({"config", "create", "--help"});
  EXPECT_THAT(o.out, HasSubstr("Usage:\n  zorvex config create <name> <type> [<key> <value>]* [flags]\n"));
  o = cf.Run({"config", "userinfo", "--help"});
  EXPECT_THAT(o.out, AllOf(HasSubstr("Usage:\n  zorvex config userinfo remote: [flags]\n"),
                           HasSubstr("      --json   Format output as JSON\n")));
  o = cf.Run({"config", "edit", "--help"});
  EXPECT_THAT(o.out, AllOf(StartsWith("\nEnter an interactive configuration session where you can set up new\n"),
                           HasSubstr("Usage:\n  zorvex config edit [flags]\n")));
}

TEST(ConfigCommand, Providers) {
  ConfigFile cf;
  Outcome o = cf.Run({"config", "providers"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Pins the outer layout: a list, an indent of four blanks, and Name as the first key of an
  // entry.
  EXPECT_THAT(o.out, AllOf(StartsWith("[\n    {\n        \"Name\": "), EndsWith("]")));
  nlohmann::json providers = nlohmann::json::parse(o.out);
  std::vector<std::string> names;
  for (const auto& p : providers) names.push_back(p["Name"]);
  // Asks only that these backends are among the names, so adding another one does not break the
  // test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"alias", "crypt", "local", "union"}));
}

// The answers that make an encrypted remote through the editor's menu.
constexpr const char* kNewCryptRemote =
    "n\n"           // New remote
    "vault\n"       // its name
    "crypt\n"       // its backend, typed out
    "/tmp/plain\n"  // remote
    "\n"            // filename_encryption: the default
    "\n"            // directory_name_encryption: the default
    "y\n"           // password: type in my own
    "my secret\n"
    "my secret\n"
    "n\n"   // password2: leave it blank
    "y\n"   // the remote is OK
    "q\n";  // quit

TEST(ConfigCommand, EditorMakesARemoteFromAnswers) {
  ConfigFile cf;
  Outcome o = cf.RunWithInput({"config"}, kNewCryptRemote);
  // The output is shown on failure because the answers are matched to the questions by order
  // alone: one question more or less shifts all that follow, and the dialogue shows where.
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  // With no remotes the menu offers just n, s and q. The section lists remote before password, in
  // the order of the questions, where create sorts the options by key.
  EXPECT_THAT(o.out, AllOf(StartsWith("No remotes found - make a new one\nn) New remote\ns) Set configuration "
                                      "password\nq) Quit config\nn/s/q> "),
                           HasSubstr(std::string(kDashes) + "[vault]\ntype = crypt\nremote = /tmp/plain\n"),
                           HasSubstr("password = *** ENCRYPTED ***\n"), HasSubstr("Current remotes:\n\n"),
                           HasSubstr("vault                crypt\n"), Not(HasSubstr("my secret"))));
  EXPECT_THAT(o.err, Not(HasSubstr("my secret")));
  const std::string text = cf.Text();
  EXPECT_THAT(text, AllOf(StartsWith("[vault]\ntype = crypt\nremote = /tmp/plain\n"), Not(HasSubstr("my secret"))));
  Outcome r = cf.Run({"reveal", "--", StoredValue(text, "password")});
  EXPECT_EQ(r.out, "my secret\n");

  // "config edit" is the same dialogue.
  ConfigFile other;
  Outcome e = other.RunWithInput({"config", "edit"}, kNewCryptRemote);
  ASSERT_EQ(e.status, 0) << e.err;
  // The two dialogues can be compared as a whole because the password is masked in what they
  // print.
  EXPECT_EQ(e.out, o.out);
  // The stored passwords differ although the same one was typed, since obscuring never repeats
  // itself here, so their values are blanked on both sides before comparing.
  EXPECT_EQ(std::regex_replace(other.Text(), std::regex("password = [^\n]*"), ""),
            std::regex_replace(text, std::regex("password = [^\n]*"), ""));

  // The same remote edited again: only the answers given change it.
  o = cf.RunWithInput({"config"},
                      "e\n"  // Edit existing remote
                      "1\n"  // the first one
                      "y\n"  // edit remote
                      "/tmp/other\n"
                      "n\nn\nn\nn\n"  // leave the other options
                      "y\n"           // OK
                      "q\n");
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_EQ(StoredValue(cf.Text(), "remote"), "/tmp/other");
  // The four "n" answers passed over both encryption options and both passwords, so the password
  // typed in the first session must still be the one stored.
  EXPECT_EQ(cf.Run({"reveal", "--", StoredValue(cf.Text(), "password")}).out, "my secret\n");
}

TEST(ConfigCommand, EditorSetsAConfigurationPassword) {
  ConfigFile cf;
  ASSERT_EQ(cf.Run({"config", "create", "disk", "local"}).status, 0);
  // The answers open the password menu, choose to add one and type it twice. The first "q" leaves
  // that menu and the second leaves the editor.
  Outcome o = cf.RunWithInput({"config"}, "s\na\nfile password\nfile password\nq\nq\n");
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_THAT(o.out, HasSubstr("Password set\n"));
  // The header stays readable, while everything after it is encrypted, the names of the remotes
  // included.
  EXPECT_THAT(cf.Text(), AllOf(StartsWith("# Encrypted zorvex configuration File\n\nZORVEX_ENCRYPT_V0:\n"),
                               Not(HasSubstr("disk"))));
  // The variable supplies the password, so the command can read the file without asking. What it
  // shows is the text the file held before it was encrypted.
  o = cf.Run({"config", "show"}, {{"ZORVEX_CONFIG_PASS", "file password"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "[disk]\ntype = local\n\n");
  // Changes keep the file encrypted.
  o = cf.Run({"config", "update", "disk", "nounc", "true"}, {{"ZORVEX_CONFIG_PASS", "file password"}});
  EXPECT_EQ(o.status, 0) << o.err;
  // The new option must not be readable in the file, which shows that update encrypted it again
  // when saving. The dump below proves that the change did arrive.
  EXPECT_THAT(cf.Text(), AllOf(StartsWith("# Encrypted zorvex configuration File\n"), Not(HasSubstr("nounc"))));
  o = cf.Run({"config", "dump"}, {{"ZORVEX_CONFIG_PASS", "file password"}});
  EXPECT_EQ(o.out, "{\n    \"disk\": {\n        \"nounc\": \"true\",\n        \"type\": \"local\"\n    }\n}");
}

TEST(ConfigCommand, EditorStopsAtTheEndOfItsInput) {
  ConfigFile cf;
  Outcome o = cf.Run({"config"});
  EXPECT_EQ(o.status, 1);
  // When there is no line to read the editor ends with an error; going back to the menu would ask
  // the same question for ever.
  EXPECT_THAT(o.err, HasSubstr("Failed to read line: "));
  // Half a new remote: nothing is saved.
  o = cf.RunWithInput({"config"}, "n\nhalf\ncrypt\n");
  EXPECT_EQ(o.status, 1);
  // The input ends after the backend is chosen, before the options are answered. An empty text
  // here means that no section was written, not even one with only a type.
  EXPECT_EQ(cf.Text(), "");
}

}  // namespace
}  // namespace zorvex::e2e
