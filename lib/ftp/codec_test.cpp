/*
 * Runs the FTP codec on literal server lines and checks both what it reads and what it refuses.
 * Refusals are seen as failed results, and lines that name no entry as successful results without
 * a value. Listing lines are read against the fixed kNow, since the year of an "HH:MM" time
 * depends on now. Replies and entries also go through the formatters and back through the parsers.
 * The constant kNow is all that the tests share.
 */
#include "lib/ftp/codec.h"

#include <gtest/gtest.h>

namespace zorvex::ftp {
namespace {

// 2026-12-27 12:00:00 UTC.
const Time kNow = Time::Unix(1798372800);

// One parser takes two replies in a row, so a completed reply must leave it ready for a new first
// line.
TEST(ReplyParser, SingleAndMultiLine) {
  ReplyParser p;
  auto r = p.Feed("220 ready");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->code, 220);
  EXPECT_EQ((*r)->message, "ready");

  // Inner lines may start with other codes or with the same code and "-"; only "211 " ends it.
  for (const char* l : {"211-Features:", " EPSV", "200 not the end", "211-still not"}) {
    auto m = p.Feed(l);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->has_value()) << l;
  }
  auto end = p.Feed("211 End");
  ASSERT_TRUE(end.ok() && end->has_value());
  EXPECT_EQ((*end)->code, 211);
  // Only the first and last lines lose their code. The blank before "EPSV" has to survive, because
  // ParseFeatures recognises a feature line by it.
  EXPECT_EQ((*end)->message, "Features:\n EPSV\n200 not the end\n211-still not\nEnd");

  // In order: no text, two digits, no digits, a fourth digit where the separator belongs, and code
  // 000, refused although it has three digits. A fresh parser for each makes every line a first
  // line.
  for (const char* bad : {"", "22 short", "abc text", "2200 text", "000 zero"}) {
    ReplyParser q;
    EXPECT_FALSE(q.Feed(bad).ok()) << bad;
  }
}

// The inner line "226 inner line" looks like the end of a 226 reply, so FormatReply must write it
// in a form that does not stop the parser early. The check on got before each assignment catches
// that.
TEST(ReplyParser, FormatReadsBack) {
  for (std::string text : {"ok", "first\n226 inner line\nlast"}) {
    std::string wire = FormatReply(226, text);
    ReplyParser p;
    std::optional<Reply> got;
    size_t start = 0;
    // Only text closed by CR LF is fed, so a missing final CR LF would leave got empty and fail
    // the test below.
    for (size_t nl; (nl = wire.find("\r\n", start)) != std::string::npos; start = nl + 2) {
      auto r = p.Feed(std::string_view(wire).substr(start, nl - start));
      ASSERT_TRUE(r.ok()) << wire;
      EXPECT_FALSE(got.has_value()) << "ended early: " << wire;
      got = *r;
    }
    ASSERT_TRUE(got.has_value()) << wire;
    EXPECT_EQ(got->code, 226);
  }
}

TEST(ReplyError, CarriesCode) {
  Error err = errors::Wrap(NewReplyError({550, "Failed to open file."}), "open");
  EXPECT_EQ(err.Message(), "open: 550 Failed to open file.");
  EXPECT_TRUE(IsReplyCode(err, 550));
  EXPECT_FALSE(IsReplyCode(err, 450));
  EXPECT_EQ(AsReplyError(errors::New("network")), nullptr);
}

TEST(ParseListLine, UnixAndDOSLines) {
  struct Case {
    std::string line;
    std::string name;
    EntryType type;
    uint64_t size;
    std::string time;  // RFC 3339, UTC
    std::string target;
  };
  const Case cases[] = {
      // vsftpd
      {"-rw-------    1 1000     1000         1234 Dec 27 11:05 file.txt", "file.txt", EntryType::File, 1234,
       "2026-12-27T11:05:00Z", ""},
      {"drwxr-xr-x    2 0        0            4096 Mar 03  2021 sub dir", "sub dir", EntryType::Folder, 4096,
       "2021-03-03T00:00:00Z", ""},
      {"lrwxrwxrwx    1 0        0               7 Jan 01 00:00 link -> target", "link", EntryType::Link, 7,
       "2026-01-01T00:00:00Z", "target"},
      // A time later than now (a day of slack) is last year's.
      {"-rw-r--r--    1 ftp      ftp             0 Dec 30 10:00 future", "future", EntryType::File, 0,
       "2025-12-30T10:00:00Z", ""},
      // Without group, blanks kept in and around the name, a month name as owner.
      {"-rw-r--r-- 1 dec 18446744073709551615 Feb 28 23:59  two  blanks ", " two  blanks ", EntryType::File,
       18446744073709551615ULL, "2026-02-28T23:59:00Z", ""},
      // ACL mark after the permissions, names that look like dates.
      {"-rw-r--r--+ 1 u g 5 Jun 15 2020 Jun 15 2020", "Jun 15 2020", EntryType::File, 5, "2020-06-15T00:00:00Z", ""},
      // DOS style.
      {"12-27-26  01:02PM       <DIR>          My Dir", "My Dir", EntryType::Folder, 0, "2026-12-27T13:02:00Z", ""},
      {"01-02-1999  12:30AM              42 a.txt", "a.txt", EntryType::File, 42, "1999-01-02T00:30:00Z", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseListLine(c.line, kNow);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().Message();
    ASSERT_TRUE(r->has_value()) << c.line;
    const Entry& e = **r;
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.type, c.type) << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    EXPECT_EQ(e.time.Format("%Y-%m-%dT%H:%M:%SZ"), c.time) << c.line;
    EXPECT_EQ(e.target, c.target) << c.line;
  }
  for (const char* skip : {"total 12", "", "   "}) {
    auto r = ParseListLine(skip, kNow);
    ASSERT_TRUE(r.ok()) << skip;
    EXPECT_FALSE(r->has_value()) << skip;
  }
  // A line that cannot be read is an error naming it, never a dropped entry.
  for (const char* bad : {"garbage line here with many words", "-rw-r--r-- 1 u g notasize Dec 27 11:05 x",
                          "-rw-r--r-- 1 u g 12 Dec 27 11:05", "drwxr-xr-x 2 u g 4096 Foo 27 11:05 x",
                          "12-27-26  13:02PM  <DIR>  x"}) {
    auto r = ParseListLine(bad, kNow);
    ASSERT_FALSE(r.ok()) << bad;
    // Searching for the raw line works because none of these lines holds a character that %q would
    // escape.
    EXPECT_NE(r.error().Message().find(bad), std::string::npos) << r.error().Message();
  }
}

// The first blank ends the facts, so the name may hold ";", "=" and a trailing blank. The fraction
// .250 becomes 250000000 ns, and the perm fact has no effect on the checked fields.
TEST(ParseMLSDLine, Facts) {
  auto f = ParseMLSDLine("type=file;size=12;modify=20261227120000.250;perm=r; name with ; and = ");
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->name, "name with ; and = ");
  EXPECT_EQ((*f)->type, EntryType::File);
  EXPECT_EQ((*f)->size, 12u);
  EXPECT_EQ((*f)->time.UnixSec(), kNow.UnixSec());
  EXPECT_EQ((*f)->time.UnixNanos() % 1000000000, 250000000);

  auto d = ParseMLSDLine("Type=dir;Modify=20200101000000; sub");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->type, EntryType::Folder);
  // The fact's value holds a "=" of its own, so only the first one separates name from value.
  auto l = ParseMLSDLine("type=OS.unix=slink:/etc;size=4; ln");
  ASSERT_TRUE(l.ok() && l->has_value());
  EXPECT_EQ((*l)->type, EntryType::Link);
  EXPECT_EQ((*l)->target, "/etc");

  for (const char* skip : {"type=cdir; .", "type=pdir; .."}) {
    auto r = ParseMLSDLine(skip);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  for (const char* bad : {"noblank", "size=1; untyped", "type=file;size=x; n", "type=file;modify=2020; n"}) {
    EXPECT_FALSE(ParseMLSDLine(bad).ok()) << bad;
  }
}

TEST(FormatLines, ReadBack) {
  const Entry entries[] = {
      {"recent file", "", EntryType::File, 99, Time::Unix(kNow.UnixSec() - 3600)},
      {"old dir", "", EntryType::Folder, 4096, Time::Unix(1000000000 - 40)},
  };
  // The LIST time is not compared, because an old entry's line carries only its year. The MLSD
  // line must keep it to the second.
  for (const Entry& e : entries) {
    auto l = ParseListLine(FormatListLine(e, kNow), kNow);
    ASSERT_TRUE(l.ok() && l->has_value()) << FormatListLine(e, kNow);
    EXPECT_EQ((*l)->name, e.name);
    EXPECT_EQ((*l)->type, e.type);
    EXPECT_EQ((*l)->size, e.size);
    auto m = ParseMLSDLine(FormatMLSDLine(e));
    ASSERT_TRUE(m.ok() && m->has_value()) << FormatMLSDLine(e);
    EXPECT_EQ((*m)->name, e.name);
    EXPECT_EQ((*m)->time.UnixSec(), e.time.UnixSec());
  }
}

TEST(PassiveReplies, ParseAndReject) {
  auto p = ParsePASV("Entering Passive Mode (127,0,0,1,195,80).");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->host, "127.0.0.1");
  // The port is sent as two bytes, high one first: 195 * 256 + 80 = 50000.
  EXPECT_EQ(p->port, 195 * 256 + 80);
  EXPECT_TRUE(ParsePASV("Entering Passive Mode 10,1,2,3,4,5").ok());
  // Five numbers instead of six, a host byte above 255, no numbers, and port 0.
  for (const char* bad : {"Entering Passive Mode (127,0,0,1,195)", "(256,0,0,1,1,1)", "no numbers", "(1,2,3,4,0,0)"}) {
    EXPECT_FALSE(ParsePASV(bad).ok()) << bad;
  }
  auto e = ParseEPSV("Entering Extended Passive Mode (|||50000|)");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, 50000);
  for (const char* bad : {"(|||0|)", "(|||70000|)", "(||50000|)", "(|||x|)", "none"}) {
    EXPECT_FALSE(ParseEPSV(bad).ok()) << bad;
  }
}

TEST(ParseFeatures, OnePerIndentedLine) {
  // "Features:" and "End" have no leading blank and are left out, which leaves five entries.
  auto f = ParseFeatures("Features:\n EPRT\n EPSV\n mdtm\n REST STREAM\n UTF8\nEnd");
  EXPECT_EQ(f.size(), 5u);
  EXPECT_EQ(f["REST"], "STREAM");
  EXPECT_TRUE(f.contains("MDTM"));
  EXPECT_FALSE(f.contains("MLSD"));
}

}  // namespace
}  // namespace zorvex::ftp
