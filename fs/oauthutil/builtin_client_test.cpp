/*
 * Pins down which mixes of built-in and remote credentials CheckClient accepts, and the exact
 * option texts and order that configuration shows. Two of the tests walk a table of cases, so a
 * new rule needs only a new row, and the third replaces every default help text. Nothing here
 * touches the network: the remote is an in-memory map and the client a plain OAuthConfig.
 */
#include "fs/oauthutil/builtin_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorvex::oauthutil {
namespace {

// The mixed row shows why each side is judged alone: with built_id "bid", no built secret and only
// client_secret "s" in the remote, the built-in side lacks its secret and the remote side lacks
// its ID, so the result is an error although both halves exist somewhere.
TEST(CheckClient, BuiltInOrTheRemotesOwnEachWhole) {
  struct Case {
    // Added to each failure message, since the loop would otherwise not tell which row failed.
    const char* name;
    std::string built_id, built_secret;
    std::map<std::string, std::string> remote;
    bool need_secret;
    bool ok;
  } cases[] = {
      {"no client anywhere", "", "", {}, true, false},
      {"built in", "bid", "bsecret", {}, true, true},
      {"built-in id without its secret", "bid", "", {}, true, false},
      {"remote's own", "", "", {{"client_id", "id"}, {"client_secret", "s"}}, true, true},
      {"remote's id alone", "", "", {{"client_id", "id"}}, true, false},
      {"remote's secret alone", "", "", {{"client_secret", "s"}}, true, false},
      {"remote's keys present but empty", "", "", {{"client_id", ""}, {"client_secret", ""}}, true, false},
      {"halves from both do not make a client", "bid", "", {{"client_secret", "s"}}, true, false},
      {"empty remote keys leave the built-in client", "bid", "bsecret", {{"client_id", ""}}, true, true},
      {"secret optional: built-in id", "bid", "", {}, false, true},
      {"secret optional: remote's id", "", "", {{"client_id", "id"}}, false, true},
      {"secret optional: a secret is not a client", "", "bsecret", {{"client_secret", "s"}}, false, false},
  };
  for (const Case& c : cases) {
    OAuthConfig config;
    config.ClientID = c.built_id;
    config.ClientSecret = c.built_secret;
    configmap::Simple m(c.remote);
    Error err = CheckClient(config, m, c.need_secret);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // A missing error stops the whole test here, because the message check after it needs an
      // error to read; the EXPECT checks let later rows run.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), "client_id and client_secret are required") << c.name;
    }
  }
}

// Only id and secret are set, so the defaults in ClientHelp are what gets compared: rewording one
// in the header fails this test.
TEST(ClientOptions, HelpSaysWhetherTheBuildCarriesAClient) {
  const ClientHelp help{.id = "Pcloud App Client Id", .secret = "Pcloud App Client Secret"};
  struct Case {
    bool builtin;
    const char* id_help;
    const char* secret_help;
  } cases[] = {
      {true, "Pcloud App Client Id\nLeave blank normally.", "Pcloud App Client Secret\nLeave blank normally."},
      {false,
       "Pcloud App Client Id\nRequired: this build has no built-in client, so register an application\n"
       "with the service and enter its client ID here.",
       "Pcloud App Client Secret\nRequired: the client secret of the application whose ID is client_id."},
  };
  for (const Case& c : cases) {
    fs::Options o = ClientOptions(help, c.builtin);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].Name, "client_id");
    EXPECT_EQ(o[0].Help, c.id_help);
    EXPECT_FALSE(o[0].IsSecret);
    EXPECT_EQ(o[1].Name, "client_secret");
    EXPECT_EQ(o[1].Help, c.secret_help);
    EXPECT_TRUE(o[1].IsSecret);
    // Neither option is flagged Required even when the build has no client; the help text says so
    // and CheckClient enforces it.
    EXPECT_FALSE(o[0].Advanced || o[1].Advanced || o[0].Required || o[1].Required);
  }
}

TEST(ClientOptions, BackendTextsReplaceTheCommonOnesAndTheRestFollows) {
  const ClientHelp help{.id = "Id",
                        .secret = "Secret",
                        .id_builtin = "own id builtin",
                        .secret_builtin = "own secret builtin",
                        .id_none = "own id none",
                        .secret_none = "own secret none"};
  // The two extra options must come after the pair and keep their own order, giving four in all.
  fs::Options with = WithClientOptions(help, false, {{.Name = "chunk_size"}, {.Name = "root_id"}});
  ASSERT_EQ(with.size(), 4u);
  EXPECT_EQ(with[0].Help, "Id\nown id none");
  EXPECT_EQ(with[1].Help, "Secret\nown secret none");
  EXPECT_EQ(with[2].Name, "chunk_size");
  EXPECT_EQ(with[3].Name, "root_id");
  // The same help value is used again with builtin true, which shows that the flag alone picks the
  // text.
  fs::Options built = ClientOptions(help, true);
  EXPECT_EQ(built[0].Help, "Id\nown id builtin");
  EXPECT_EQ(built[1].Help, "Secret\nown secret builtin");
}

}  // namespace
}  // namespace zorvex::oauthutil
