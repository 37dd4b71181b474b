/*
 * Checks the CSV reader and writer against tables of small inputs, then against each other. The
 * reader tests cover splitting, error positions, the options and input longer than one buffer
 * fill; the writer tests cover when a field is quoted and how line ends come out. A last test
 * feeds written text back through a Reader and expects the same record.
 */
#include "lib/csv/csv.h"

#include <gtest/gtest.h>

namespace zorvex::csv {
namespace {

using Record = std::vector<std::string>;
using Records = std::vector<Record>;

TEST(Reader, Records) {
  struct Case {
    const char* name;
    std::string in;
    char comma;
    Records want;
  } cases[] = {
      {"simple", "a,b,c\n", ',', {{"a", "b", "c"}}},
      {"no final newline", "a,b", ',', {{"a", "b"}}},
      {"blanks kept", " a , b ", ',', {{" a ", " b "}}},
      {"empty fields", ",,\n", ',', {{"", "", ""}}},
      {"quoted separator", "a,\"b,c\"\n", ',', {{"a", "b,c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\"", ',', {{"say \"hi\""}}},
      {"empty quoted", "\"\",x", ',', {{"", "x"}}},
      {"line break in quotes", "\"a\nb\",c\nd\n", ',', {{"a\nb", "c"}, {"d"}}},
      {"crlf", "a,b\r\nc\r\n", ',', {{"a", "b"}, {"c"}}},
      {"crlf inside quotes", "\"a\r\nb\"\r\n", ',', {{"a\nb"}}},
      {"lone cr at end", "a\r", ',', {{"a"}}},
      {"cr inside field", "a\rb\n", ',', {{"a\rb"}}},
      {"empty lines skipped", "\n\r\n\na\n\nb", ',', {{"a"}, {"b"}}},
      {"space separator", "a  \"b c\"", ' ', {{"a", "", "b c"}}},
      {"only newlines", "\n\n", ',', {}},
  };
  for (const Case& c : cases) {
    // A fresh Reader per case, since position, line count and end of input persist in it.
    Reader r(c.in);
    r.comma = c.comma;
    Result<Records> got = r.ReadAll();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Reader, Errors) {
  struct Case {
    std::string in;
    std::string msg;
    // Compared both directly through err() and through the error chain, which ParseError continues
    // with Next().
    Error cause;
  } cases[] = {
      {"a\"b\n", "parse error on line 1, column 2: bare \" in non-quoted-field", ErrBareQuote()},
      {"x\na, \"b\"\n", "parse error on line 2, column 4: bare \" in non-quoted-field", ErrBareQuote()},
      {"\"a\"b,c\n", "parse error on line 1, column 3: extraneous or missing \" in quoted-field", ErrQuote()},
      {"\"abc", "parse error on line 1, column 5: extraneous or missing \" in quoted-field", ErrQuote()},
      {"\"a\nb", "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field",
       ErrQuote()},
  };
  for (const Case& c : cases) {
    Reader r(c.in);
    Result<Records> got = r.ReadAll();
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.msg) << c.in;
    const ParseError* pe = got.error().As<ParseError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->err(), c.cause);
    EXPECT_TRUE(errors::Is(got.error(), c.cause));
  }
  Reader bad("a");
  bad.comma = '"';
  EXPECT_EQ(bad.Read().error(), ErrInvalidDelim());
}

TEST(Reader, OptionsAndEnd) {
  Reader r(std::string("# note\n  a,b\"c\n"));
  // Each option is needed for this input: the first line is skipped as a comment, the two blanks
  // before a are trimmed, and the quote inside b"c is accepted.
  r.comment = '#';
  r.trim_leading_space = true;
  r.lazy_quotes = true;
  Result<Record> rec = r.Read();
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ(*rec, (Record{"a", "b\"c"}));
  EXPECT_EQ(r.Read().error(), io::ErrEOF());
  // Asking again after the end must give the same answer.
  EXPECT_EQ(r.Read().error(), io::ErrEOF());
}

// Records longer than one read of the underlying stream.
TEST(Reader, LongInputFromStream) {
  // The input comes to 30,005 bytes against chunks of 4096, so every run of x spans several reads,
  // and the quoted field also continues on a second line.
  std::string big(10000, 'x');
  io::StringReader in("\"" + big + "\n" + big + "\"," + big + "\n");
  Reader r(in);
  Result<Record> rec = r.Read();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(*rec, (Record{big + "\n" + big, big}));
}

TEST(Writer, Quoting) {
  struct Case {
    Record in;
    char comma;
    std::string want;
  } cases[] = {
      {{"a", "b c"}, ',', "a,b c\n"},
      {{"a", "b c"}, ' ', "a \"b c\"\n"},
      {{"a", "b,c"}, ',', "a,\"b,c\"\n"},
      {{"say \"hi\""}, ',', "\"say \"\"hi\"\"\"\n"},
      {{"a\nb", "c\rd"}, ',', "\"a\nb\",\"c\rd\"\n"},
      {{" lead", "\tx", "trail "}, ',', "\" lead\",\"\tx\",trail \n"},
      {{"\u00a0nbsp", "\\.", "\\.x"}, ',', "\"\u00a0nbsp\",\"\\.\",\\.x\n"},
      {{"", ""}, ',', ",\n"},
      {{}, ',', "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRecord(c.in, c.comma), c.want);
  }
  // With use_crlf the line feed inside the field grows to "\r\n", while the lone "\r" before c
  // disappears.
  EXPECT_EQ(FormatRecord(Record{"a\nb\rc", "d"}, ',', true), "\"a\r\nbc\",d\r\n");

  io::StringWriter out;
  Writer w(out);
  w.comma = ';';
  ASSERT_FALSE(w.Write(Record{"a;b", "c"}));
  Record back_in{"x", "y"};
  ASSERT_FALSE(w.Write(back_in));
  EXPECT_EQ(out.str(), "\"a;b\";c\nx;y\n");
  w.comma = '\n';
  // The separator is checked on each Write, so a Writer that has worked before still refuses a bad
  // one.
  EXPECT_EQ(w.Write(back_in), ErrInvalidDelim());
}

// What the writer writes, the reader reads back.
TEST(Writer, RoundTrip) {
  // The line break spreads this record over two lines, yet a single Read must return it. No field
  // holds "\r\n", which would come back as "\n".
  Record rec{"plain", "", "with,comma", "with \"quote\"", "multi\nline", " lead", "\\."};
  Reader r(FormatRecord(rec, ','));
  Result<Record> back = r.Read();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, rec);
}

}  // namespace
}  // namespace zorvex::csv
