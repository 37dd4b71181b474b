/*
 * Checks the password hashing, the htpasswd parser and the reading of the Authorization header
 * against fixed texts. The expected hashes come from outside the code under test, so an error made
 * the same way in hashing and checking would still show. Most cases sit in tables, and a failing
 * row prints its hash or header.
 */
#include "cmd/serve/httplib/auth.h"

#include <gtest/gtest.h>

namespace zorvex::httplib {
namespace {

using httplib_internal::CheckPassword;
using httplib_internal::MD5Crypt;
using httplib_internal::ParseHtpasswd;

// Hashes made by `openssl passwd` (and the published bcrypt test vector), not by our code.
constexpr char kPass[] = "pa ss:w\xC3\xB6rd";

TEST(Auth, MD5CryptMatchesTheReference) {
  EXPECT_EQ(MD5Crypt(kPass, "saltsalt", "$1$"), "$1$saltsalt$RNM9uT.8ilRHUGqh9bw9t1");
  EXPECT_EQ(MD5Crypt(kPass, "saltsalt", "$apr1$"), "$apr1$saltsalt$88kC.5t3NwQD4ZvSPOK/Z/");
  // An empty password runs neither of the two loops over the password length, and the salt is
  // shorter than eight bytes.
  EXPECT_EQ(MD5Crypt("", "ab", "$1$"), "$1$ab$rn6aQS/o7141mj179E/zA.");
  // Only eight bytes of salt count.
  EXPECT_EQ(MD5Crypt(kPass, "saltsaltEXTRA", "$1$"), "$1$saltsalt$RNM9uT.8ilRHUGqh9bw9t1");
}

TEST(Auth, CheckPasswordForEveryStoredForm) {
  struct Case {
    const char* hash;
    const char* good;
  } cases[] = {
      {"{SHA}kniYfDOveJALlwGbJH1veyGzBwU=", kPass},
      {"$1$saltsalt$RNM9uT.8ilRHUGqh9bw9t1", kPass},
      {"$apr1$saltsalt$88kC.5t3NwQD4ZvSPOK/Z/", kPass},
      {"$apr1$x$12YdXEY0/hH4rDNkmZupO0", "secret"},
      {"$5$saltsalt$YmMTh/oF3vTXU3KW1W2EcIEj3TEaysCAd0OMaKKYFpC", kPass},
      {"$6$saltsalt$gER3pXfriHQvEHjjIlDUl8LkovRnMQ/1MCiShHAap/WwdJ9r7jtswquRuG9eejykFx.SIW01TW5fRYgDTG/6s.", kPass},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
  };
  for (const auto& c : cases) {
    // Each form must accept its password and refuse both a longer one and an empty one, which
    // shows that the end of the password counts.
    EXPECT_TRUE(CheckPassword(c.hash, c.good)) << c.hash;
    EXPECT_FALSE(CheckPassword(c.hash, std::string(c.good) + "x")) << c.hash;
    EXPECT_FALSE(CheckPassword(c.hash, "")) << c.hash;
  }
  // Plain text, truncated and malformed entries never match, whatever is offered.
  for (const char* hash : {"secret", "", "$", "$1$", "$1$saltsalt", "{SHA}", "$2a$05$short", "$apr1$x$"}) {
    // Offering the stored text itself as the password would succeed if entries were ever compared
    // as plain text.
    EXPECT_FALSE(CheckPassword(hash, hash)) << hash;
    EXPECT_FALSE(CheckPassword(hash, "")) << hash;
  }
}

TEST(Auth, ParseHtpasswd) {
  // Covers a CRLF ending, an empty line, blanks before both fields, a third field and an entry
  // turned into a comment.
  auto e = ParseHtpasswd(
      "# a comment\n"
      "alice:$apr1$x$12YdXEY0/hH4rDNkmZupO0\r\n"
      "\n"
      "  bob:  {SHA}abc\n"
      "carol:$1$s$h:extra field\n"
      "#dave:$1$s$h\n");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(*e, (std::map<std::string, std::string>{
                    {"alice", "$apr1$x$12YdXEY0/hH4rDNkmZupO0"}, {"bob", "{SHA}abc"}, {"carol", "$1$s$h"}}));
  // One bad line fails the whole text: the valid entry for alice is not returned, and the number
  // in the message counts from 1.
  auto bad = ParseHtpasswd("alice:x\nno colon here\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "line 2: no ':' in entry");
}

TEST(Auth, ParseAuthorization) {
  struct Case {
    const char* header;  // nullptr: none
    bool ok;
    const char* user;
    const char* pass;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},                // user:pass
      {"Basic dTpwOnE=", true, "u", "p:q"},                        // u:p:q, split at the first ":"
      {"Basic OnBhc3M=", true, "", "pass"},                        // :pass
      {"basic dXNlcjpwYXNz", false, "", ""},                       // the scheme's case counts
      {"Basic  dXNlcjpwYXNz", false, "", ""},                      // two blanks
      {"Basic dXNlcnBhc3M=", false, "", ""},                       // userpass: no ":"
      {"Basic dXNlcjpwYXNz=", false, "", ""},                      // bad padding
      {"Basic dXNlcjpwYX*z", false, "", ""},                       // outside the alphabet
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {nullptr, false, "", ""},
  };
  for (const auto& c : cases) {
    // A null header leaves the request without the field, which must give the same result as a
    // malformed one.
    auto r = httpserver::Request::New("GET", "/").value();
    if (c.header) r.header().Set("Authorization", c.header);
    BasicCredentials got = parseAuthorization(r);
    EXPECT_EQ(got.ok, c.ok) << (c.header ? c.header : "(none)");
    // User and password are compared only on success; in the failing rows the empty texts are just
    // fillers.
    if (c.ok) {
      EXPECT_EQ(got.user, c.user);
      EXPECT_EQ(got.password, c.pass);
    }
  }
}

}  // namespace
}  // namespace zorvex::httplib
