#include "lib/lookalike/lookalike.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::lookalike {
namespace {

// UTF-8 forms of the look-alikes.
const std::string SP = "\xE2\x90\xA0";    // U+2420
const std::string BS = "\xEF\xBC\xBC";    // U+FF3C
const std::string DQ = "\xEF\xBC\x82";    // U+FF02
const std::string LT = "\xEF\xBC\x9C";    // U+FF1C
const std::string GT = "\xEF\xBC\x9E";    // U+FF1E
const std::string AP = "\xEF\xBC\x87";    // U+FF07
const std::string DL = "\xEF\xBC\x84";    // U+FF04
const std::string GR = "\xEF\xBD\x80";    // U+FF40
const std::string AS = "\xEF\xBC\x8A";    // U+FF0A
const std::string QM = "\xEF\xBC\x9F";    // U+FF1F
const std::string CO = "\xEF\xBC\x9A";    // U+FF1A
const std::string SC = "\xEF\xBC\x9B";    // U+FF1B
const std::string VB = "\xEF\xBD\x9C";    // U+FF5C
const std::string FFFD = "\xEF\xBF\xBD";  // U+FFFD

struct Member {
  const char* name;
  const Substitution& s;
};

struct Case {
  const char* member;
  std::string local;
  std::string service;
  bool round_trip = true;  // Restore(service) == local
};

TEST(Lookalike, ReplaceAndRestoreByMember) {
  const std::vector<Member> members = {{"fichier", Fichier()},
                                       {"jottacloud", Jottacloud()},
                                       {"opendrive", OpenDrive()},
                                       {"pcloud", PCloud()},
                                       {"premiumizeme", Premiumizeme()}};
  const std::vector<Case> cases = {
      // Each member's reserved characters, and what it leaves alone.
      {"fichier", "\\\"<>'$`", BS + DQ + LT + GT + AP + DL + GR},
      {"fichier", "*?:;|", "*?:;|"},
      {"jottacloud", "\\\"<>*?:;|", BS + DQ + LT + GT + AS + QM + CO + SC + VB},
      {"jottacloud", "'$`", "'$`"},
      {"opendrive", "\\\"<>*?:|", BS + DQ + LT + GT + AS + QM + CO + VB},
      {"opendrive", ";'$`", ";'$`"},
      {"pcloud", "a\\b.txt", "a" + BS + "b.txt"},
      {"pcloud", "say \"hi\" <now>", "say \"hi\" <now>"},
      {"premiumizeme", "a\\\"b", "a" + BS + DQ + "b"},
      {"premiumizeme", "<>*?:|' x ", "<>*?:|' x "},
      // Spaces at the edges: fichier only leads, the other two both ends.
      {"fichier", " a ", SP + "a "},
      {"jottacloud", " a ", SP + "a" + SP},
      {"opendrive", " a ", SP + "a" + SP},
      {"pcloud", " a ", " a "},
      {"premiumizeme", " a ", " a "},
      // Runs of spaces: only the first leading and the last trailing one.
      {"fichier", "  a", SP + " a"},
      {"jottacloud", "  a", SP + " a"},
      {"opendrive", "a  ", "a " + SP},
      {"jottacloud", "a  ", "a " + SP},
      {"fichier", "a  ", "a  "},
      // A single space.
      {"fichier", " ", SP},
      {"jottacloud", " ", SP},
      {"opendrive", " ", SP},
      // Whole paths: the rules act on every component.
      {"jottacloud", " a / b ", SP + "a" + SP + "/" + SP + "b" + SP},
      {"fichier", " a / b ", SP + "a /" + SP + "b "},
      // A space between words stays with every member.
      {"fichier", "a b", "a b"},
      {"jottacloud", "a b", "a b"},
      {"opendrive", "a b", "a b"},
      {"pcloud", "a b", "a b"},
      {"premiumizeme", "a b", "a b"},
      // Other text passes: non-ASCII, other full-width forms.
      {"jottacloud", "caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
      // Invalid UTF-8: the table form writes U+FFFD, the literal form keeps the byte.
      {"opendrive", "a\xFF", "a" + FFFD, false},
      {"pcloud", "a\xFF\\", "a\xFF" + BS},
      {"premiumizeme", "\xC3", "\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + ": \"" + c.local + "\"");
    const Substitution* s = nullptr;
    for (const Member& m : members) {
      if (std::string(m.name) == c.member) s = &m.s;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Replace(c.local), c.service);
    if (c.round_trip) {
      EXPECT_EQ(s->Restore(c.service), c.local);
    }
  }
}

// Restoring is not an exact inverse: look-alikes another client wrote come back as ASCII, and a
// U+2420 anywhere becomes a space; look-alikes outside a member's set stay.
TEST(Lookalike, RestoreTurnsEveryLookAlikeOfTheSetBack) {
  struct R {
    const Substitution& s;
    std::string service;
    std::string local;
  };
  const R cases[] = {
      {Jottacloud(), "a" + SP + "b" + CO, "a b:"},
      {Fichier(), SP + SP + "x" + GR, "  x`"},
      {Fichier(), CO, CO},  // not in fichier's set
      {PCloud(), BS + BS + DQ + SP, "\\\\" + DQ + SP},
      {Premiumizeme(), DQ + BS + LT, "\"\\" + LT},
      {OpenDrive(), SC + VB, SC + "|"},
  };
  for (const R& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(c.s.Restore(c.service), c.local);
  }
}

}  // namespace
}  // namespace zorvex::lookalike
