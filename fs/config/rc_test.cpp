/*
 * Exercises the configuration operations both directly and through the remote-control calls, using
 * the test backends "edtest" and "plain". Each test starts from a file it writes or from none,
 * runs an operation with its output captured, and then compares the saved file, the in-memory
 * document or the returned JSON. Obscured values differ on every run, so they are checked by
 * revealing them, or by comparing with the text stored earlier.
 */
#include "fs/config/rc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/config/editor_test_util.h"
#include "fs/config/obscure/obscure.h"
#include "lib/ini/ini.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EditorTest;

// Gives each test its own registry filled by AddConfigCalls, so that lookups and the list of
// registrations see these calls alone and not the process-wide registry.
class CallsTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    registry_ = rc::NewRegistry();
    AddConfigCalls(*registry_);
  }

  // Runs one call as a client would: finds it by path, parses the JSON input and invokes its
  // function. The handler's own error comes back as the result, so error tests can inspect it,
  // while an unknown path or unparsable input fails the test here.
  Result<rc::Params> Call(std::string_view path, std::string_view input) {
    std::shared_ptr<const rc::Call> call = registry_->Get(path);
    EXPECT_NE(call, nullptr) << path;
    if (call == nullptr) return errors::New("no such call");
    Result<rc::Params> in = rc::ParseParams(input);
    EXPECT_TRUE(in.ok()) << input;
    // Holds an error until the lambda assigns the real result, so a lambda that never ran cannot
    // look like success.
    Result<rc::Params> out = errors::New("not called");
    Output([&] { out = call->Fn(Context(), *in); });
    return out;
  }
  static std::string JSON(const rc::Params& p) {
    io::StringWriter w;
    EXPECT_FALSE(rc::WriteJSON(w, p));
    return w.str();
  }
  // Parses the file afresh instead of asking the loaded document, so a change that was never saved
  // is noticed.
  std::string Saved(const std::string& section, const std::string& key) {
    Result<ini::File> f = ini::File::Parse(ReadFile(path_));
    EXPECT_TRUE(f.ok());
    return f.ok() ? f->Value(section, key) : "";
  }
  // Returns a marker text when the value does not reveal, so a password stored in plain form shows
  // up as a mismatch.
  static std::string Revealed(const std::string& s) {
    Result<std::string> r = obscure::Reveal(s);
    return r.ok() ? *r : "(does not reveal)";
  }

  std::unique_ptr<rc::Registry> registry_;
};

TEST_F(CallsTest, CreateReplacesTheWholeSectionAndRunsTheStepUnattended) {
  // Section [r] comes first and holds the key "old"; afterwards it must be last and the key gone.
  WriteFile(path_, "[r]\ntype = plain\nold = 1\n\n[s]\ntype = plain\n");
  Result<rc::Params> in = rc::ParseParams(R"({"user": "u", "chunks": 5, "fast": true})");
  ASSERT_TRUE(in.ok());
  Error err;
  Output([&] { err = CreateRemote(Context(), "r", "edtest", *in); });
  EXPECT_FALSE(err) << err.Message();
  // The section's content is replaced, and it moves to the end of the file.
  EXPECT_EQ(ReadFile(path_), "[s]\ntype = plain\n\n[r]\ntype = edtest\nchunks = 5\nfast = true\nuser = u\n\n");
  std::vector<testing::ConfigStepCall> steps = Steps();
  // The step must run once, see the new user and find auto-confirm on, and the setting must be off
  // again after the call.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].user, "u");
  EXPECT_TRUE(steps[0].auto_confirm);
  EXPECT_FALSE(fs::GetConfig()->AutoConfirm);

  // Made one after the other, the first made again goes last; its old keys go with the old section.
  Output([&] {
    // The order is a, b, a: the second "a" replaces the first and moves behind "b". Its "chunks"
    // was given only the first time, so it must not survive.
    ASSERT_FALSE(CreateRemote(Context(), "a", "edtest", {{"user", "first"}, {"chunks", 1}}));
    ASSERT_FALSE(CreateRemote(Context(), "b", "edtest", {}));
    ASSERT_FALSE(CreateRemote(Context(), "a", "edtest", {{"user", "second"}}));
  });
  Result<ini::File> f = ini::File::Parse(ReadFile(path_));
  ASSERT_TRUE(f.ok());
  EXPECT_THAT(f->Sections(), ElementsAre("s", "r", "b", "a"));
  EXPECT_THAT(f->Keys("a"), ElementsAre("type", "user"));
  EXPECT_EQ(f->Value("a", "user"), "second");
}

TEST_F(CallsTest, PasswordOptionsAreObscuredUnlessTheCallerSaysOtherwise) {
  WriteFile(path_, "[r]\ntype = edtest\n");
  // A plain password made only of the obscured form's characters: it reveals (into garbage).
  const std::string lookalike = "abcdefghijklmnopqrstuvwxyz0123456789";
  ASSERT_TRUE(obscure::Reveal(lookalike).ok());
  const std::string obscured = obscure::MustObscure("real secret");

  struct Case {
    PasswordValues how;
    std::string given;
    std::string want_revealed;  // what the stored value reveals to
  } cases[] = {
      {PasswordValues::kPlain, lookalike, lookalike},
      {PasswordValues::kPlain, "secret", "secret"},
      {PasswordValues::kObscured, obscured, "real secret"},
      {PasswordValues::kGuess, obscured, "real secret"},
      {PasswordValues::kGuess, "secret", "secret"},
  };
  for (const Case& c : cases) {
    // The same text goes to a password option and to an ordinary one, which shows that only the
    // former is ever transformed.
    rc::Params in{{"pass", c.given}, {"user", c.given}};
    Error err;
    Output([&] { err = UpdateRemote(Context(), "r", in, c.how); });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Revealed(Saved("r", "pass")), c.want_revealed) << c.given;
    EXPECT_EQ(Saved("r", "user"), c.given);  // not a password option
  }
  // Guessing keeps the look-alike as it is: why only the remote-control calls guess.
  Output([&] { ASSERT_FALSE(UpdateRemote(Context(), "r", {{"pass", lookalike}}, PasswordValues::kGuess)); });
  // Stored as given, so it would later reveal to garbage and not to the password meant.
  EXPECT_EQ(Saved("r", "pass"), lookalike);
}

TEST_F(CallsTest, PasswordRemoteObscuresEveryValue) {
  WriteFile(path_, "[r]\ntype = edtest\n");
  // Neither "user" nor "n" is a password option, yet both must be obscured; the number goes
  // through its text form first, so 5 reveals to "5".
  Output([&] { ASSERT_FALSE(PasswordRemote(Context(), "r", {{"user", "u"}, {"pass", "p"}, {"n", 5}})); });
  EXPECT_EQ(Revealed(Saved("r", "user")), "u");
  EXPECT_EQ(Revealed(Saved("r", "pass")), "p");
  EXPECT_EQ(Revealed(Saved("r", "n")), "5");
}

TEST_F(CallsTest, UpdateWithoutABackendChangesNothing) {
  WriteFile(path_, "[bad]\ntype = gone\n");
  // The cases cover no type at all, an unknown type taken from the section, and an unknown type
  // given with the values.
  struct Case {
    std::string name;
    rc::Params in;
    std::string want;
  } cases[] = {
      {"nosuch", {{"user", "u"}}, "Couldn't find type of fs for \"nosuch\""},
      {"bad", {{"user", "u"}}, "Failed to find remote: didn't find backend called \"gone\""},
      {"nosuch", {{"type", "gone"}}, "Failed to find remote: didn't find backend called \"gone\""},
  };
  for (const Case& c : cases) {
    Error err;
    Output([&] { err = UpdateRemote(Context(), c.name, c.in); });
    EXPECT_EQ(err.Message(), c.want);
  }
  // Creating over an existing section with an unknown backend must leave it alone: the check comes
  // before the deletion, so [bad] still has its "type" key.
  Error err = CreateRemote(Context(), "bad", "gone", {});
  EXPECT_EQ(err.Message(), "Failed to find remote: didn't find backend called \"gone\"");
  EXPECT_EQ(getConfigData()->Sections(), std::vector<std::string>{"bad"});
  EXPECT_EQ(getConfigData()->Keys("bad"), std::vector<std::string>{"type"});
  // Only the first case lacks a type. The others, and the failed create, have "gone" and fail at
  // the later backend lookup, which logs a different message.
  EXPECT_EQ(CountLogs("DEBUG: UpdateRemote: Couldn't find fs type"), 1);

  // A type given with the values names the backend.
  Output([&] { ASSERT_FALSE(UpdateRemote(Context(), "fresh", {{"type", "edtest"}, {"pass", "p"}})); });
  EXPECT_EQ(Revealed(Saved("fresh", "pass")), "p");
}

TEST_F(CallsTest, CallsRoundTrip) {
  // Defines a remote through the environment alone. The listings below must leave it out, since
  // they show only the sections of the file.
  SetEnv("ZORVEX_CONFIG_ENVONLY_TYPE", "plain");
  Result<rc::Params> out = Call("config/listremotes", "{}");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(JSON(*out), "{\n\t\"remotes\": []\n}\n");

  out = Call("config/create",
             R"({"name": "r", "type": "edtest", "parameters": {"user": "u", "chunks": 5, "fast": true, "pass": "pw"}})");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(Saved("r", "chunks"), "5");
  EXPECT_EQ(Saved("r", "fast"), "true");
  // The call was given plain "pw". Guessing found that it does not reveal, so it was obscured
  // before being stored.
  EXPECT_EQ(Revealed(Saved("r", "pass")), "pw");

  // What config/get gives can be sent back unchanged: the obscured password stays as it is.
  out = Call("config/get", R"({"name": "r"})");
  ASSERT_TRUE(out.ok());
  // Kept as the exact stored text: obscuring again would use a fresh vector, so an equal text
  // after the update proves the value was left alone.
  const std::string stored_pass = Saved("r", "pass");
  EXPECT_EQ(JSON(*out), "{\n\t\"chunks\": \"5\",\n\t\"fast\": \"true\",\n\t\"pass\": \"" + stored_pass +
                            "\",\n\t\"type\": \"edtest\",\n\t\"user\": \"u\"\n}\n");
  // The whole reply serves as the parameters, "type" included, which is how a client edits a
  // remote by sending back what it read.
  ASSERT_TRUE(Call("config/update", R"({"name": "r", "parameters": )" + JSON(*out) + "}").ok());
  EXPECT_EQ(Saved("r", "pass"), stored_pass);

  // "user" is not a password option, but this call obscures every value it is given.
  ASSERT_TRUE(Call("config/password", R"({"name": "r", "parameters": {"user": "x"}})").ok());
  EXPECT_EQ(Revealed(Saved("r", "user")), "x");

  out = Call("config/listremotes", "{}");
  EXPECT_EQ(JSON(*out), "{\n\t\"remotes\": [\n\t\t\"r\"\n\t]\n}\n");
  out = Call("config/dump", "{}");
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(JSON(*out), ::testing::StartsWith("{\n\t\"r\": {\n\t\t\"chunks\": \"5\",\n"));
  out = Call("config/providers", "{}");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)["providers"][0]["Name"], "edtest");

  // An unknown name is no error here and gives an empty object.
  out = Call("config/get", R"({"name": "nosuch"})");
  EXPECT_EQ(JSON(*out), "{}\n");
  ASSERT_TRUE(Call("config/delete", R"({"name": "r"})").ok());
  // Deleting the last remaining section leaves an empty file.
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(CallsTest, ParameterErrors) {
  // A parameter error is either "not found" or "invalid", so one flag gives the expected answer of
  // both predicates. An empty message means the wording is not compared.
  struct Case {
    std::string path, input;
    bool not_found;
    std::string message;
  } cases[] = {
      {"config/get", "{}", true, "Didn't find key \"name\" in input"},
      {"config/delete", R"({"name": 3})", false, "expecting string value for key \"name\" (was float64)"},
      {"config/update", R"({"name": "r"})", true, "Didn't find key \"parameters\" in input"},
      {"config/update", R"({"name": "r", "parameters": "x"})", false, ""},
      {"config/create", R"({"name": "r", "parameters": {}})", true, "Didn't find key \"type\" in input"},
  };
  for (const Case& c : cases) {
    Result<rc::Params> out = Call(c.path, c.input);
    ASSERT_FALSE(out.ok()) << c.path << " " << c.input;
    EXPECT_EQ(rc::IsErrParamNotFound(out.error()), c.not_found) << c.input;
    EXPECT_EQ(rc::IsErrParamInvalid(out.error()), !c.not_found) << c.input;
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().Message(), c.message);
    }
  }
}

TEST_F(CallsTest, Registrations) {
  std::vector<std::string> paths;
  for (const auto& call : registry_->List()) {
    paths.push_back(call->Path);
    EXPECT_TRUE(call->AuthRequired) << call->Path;
  }
  // The calls were registered in another order, config/dump first, so this also pins that List
  // returns them sorted by path.
  EXPECT_THAT(paths, ElementsAre("config/create", "config/delete", "config/dump", "config/get", "config/listremotes",
                                 "config/password", "config/providers", "config/update"));
  auto create = registry_->Get("config/create");
  EXPECT_EQ(create->Title, "create the config for a remote.");
  // Pins the create variant of the help, the only one with a line for the type, down to its blank
  // lines and the lack of a final line feed.
  EXPECT_EQ(create->Help,
            "This takes the following parameters\n\n- name - name of remote\n- parameters - a map of \\{ \"key\": "
            "\"value\" \\} pairs\n- type - type of the new remote\n\n\nSee the [config create "
            "command](/commands/zorvex_config_create/) command for more information on the above.");
}

TEST_F(CallsTest, DumpAndProvidersPrintIndentedJSON) {
  // Sections and keys are deliberately out of alphabetical order: the file has b before a and z
  // before a, and the dump must sort both levels.
  WriteFile(path_, "[b]\nz = 1\na = 2\n\n[a]\ntype = plain\n");
  Error err;
  std::string out = Output([&] { err = Dump(); });
  EXPECT_FALSE(err);
  EXPECT_EQ(out,
            "{\n    \"a\": {\n        \"type\": \"plain\"\n    },\n    \"b\": {\n        \"a\": \"2\",\n"
            "        \"z\": \"1\"\n    }\n}");

  out = Output([&] { err = JSONListProviders(); });
  EXPECT_FALSE(err);
  EXPECT_THAT(out, ::testing::StartsWith("[\n    {\n        \"Name\": \"edtest\",\n"));
  // The output ends with the closing bracket, without a line feed.
  EXPECT_NE(out.back(), '\n');
  Result<jsonw::Json> parsed = jsonw::Parse(out);
  ASSERT_TRUE(parsed.ok());
  // The two test backends must appear in registry order, "edtest" and then "plain".
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1]["Name"], "plain");
}

}  // namespace
}  // namespace zorvex::config
