#pragma once
// CSV records (RFC 4180 with a configurable one-byte separator).
//
// Reading: fields are split at the separator; a field that starts with a double quote runs to the
// matching closing quote, may hold separators and line breaks, and writes a quote as two quotes.
// Blanks around fields stay part of the field (unless trim_leading_space). Empty lines are skipped.
// "\r\n" line ends read as "\n". Records may have different numbers of fields.
// Writing: a field is quoted when it holds the separator, a quote, "\r" or "\n", when it begins
// with white space, or when it is exactly `\.`; the empty field is written bare.
//
// Thread-safety: a Reader or Writer is used by one thread at a time.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::csv {

// `bare " in non-quoted-field`: a quote inside a field that does not start with one.
Error ErrBareQuote();
// `extraneous or missing " in quoted-field`: text after a closing quote, or no closing quote.
Error ErrQuote();
// "csv: invalid field or comment delimiter".
Error ErrInvalidDelim();

// Where reading failed: "parse error on line L, column C: <cause>", with "record on line S; "
// before it when the record began on an earlier line. Lines and columns (bytes) count from 1.
// The cause (ErrBareQuote, ErrQuote) is reachable through the chain and through err().
class ParseError : public ErrorNode {
 public:
  ParseError(int start_line, int line, int column, Error err)
      : start_line_(start_line), line_(line), column_(column), err_(std::move(err)) {}
  std::string Message() const override;
  Error Next() const override { return err_; }
  int start_line() const { return start_line_; }
  int line() const { return line_; }
  int column() const { return column_; }
  const Error& err() const { return err_; }

 private:
  int start_line_, line_, column_;
  Error err_;
};

class Reader {
 public:
  // Reads from in, which must outlive the reader.
  explicit Reader(io::Reader& in);
  // Reads from its own copy of text.
  explicit Reader(std::string text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The field separator; must not be '"', '\r', '\n' or 0.
  char comma = ',';
  // When not 0, lines starting with this byte are skipped.
  char comment = 0;
  // Accept quotes inside unquoted fields and stray quotes inside quoted ones.
  bool lazy_quotes = false;
  // Skip leading white space of each field.
  bool trim_leading_space = false;

  // The next record; io::ErrEOF() when there is none, a ParseError for bad input, or the
  // stream's own error.
  Result<std::vector<std::string>> Read();
  // Every remaining record (stopping at the first error).
  Result<std::vector<std::vector<std::string>>> ReadAll();

 private:
  // The next line with its "\n" (normalised from "\r\n"), or the last line without one.
  Result<std::string> ReadLine();

  std::unique_ptr<io::Reader> owned_;
  io::Reader* in_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  int num_line_ = 0;
};

// Whether a field must be quoted when written with separator comma.
bool FieldNeedsQuotes(std::string_view field, char comma);

// One record as text, ending with "\n" ("\r\n" with use_crlf, which also writes line feeds inside
// fields as "\r\n" and drops bare carriage returns there).
std::string FormatRecord(std::span<const std::string> record, char comma = ',', bool use_crlf = false);

class Writer {
 public:
  // Writes to out, which must outlive the writer.
  explicit Writer(io::Writer& out) : out_(&out) {}

  char comma = ',';
  bool use_crlf = false;

  // Writes one record; ErrInvalidDelim for a bad separator, else the stream's error.
  Error Write(std::span<const std::string> record);

 private:
  io::Writer* out_;
};

}  // namespace zorvex::csv
