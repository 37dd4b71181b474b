/*
 * Turns CSV text into records and records back into text. Reading works in two layers: ReadLine
 * cuts normalised lines out of a buffer filled from the stream, and Read splits a line into
 * fields, asking for further lines while a quoted field is open. Position, line count and end of
 * input stay in the Reader, so each Read goes on where the last one stopped. Writing builds the
 * whole record as a string before it reaches the stream, and shares the separator and white-space
 * checks with reading.
 */
#include "lib/csv/csv.h"

#include <fmt/format.h>

namespace zorvex::csv {
namespace {

constexpr size_t kReadChunk = 4096;

bool ValidDelim(char c) { return c != 0 && c != '"' && c != '\r' && c != '\n'; }

// Looks for "\n" alone because ReadLine has already turned "\r\n" into it. A text whose size
// equals this length holds nothing but its line end, or nothing at all.
size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

// The byte length of the white-space character s starts with (Unicode White_Space), 0 if none.
size_t LeadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) ? 1 : 0;
  char32_t r = 0;
  size_t n = 0;
  if ((c0 & 0xE0) == 0xC0) { r = c0 & 0x1F; n = 2; }
  else if ((c0 & 0xF0) == 0xE0) { r = c0 & 0x0F; n = 3; }
  else return 0;  // no four-byte character is white space
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A malformed or cut-off sequence counts as no white space, so its bytes stay in the field.
    if ((c & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: for C2 A0, r starts as 2 and becomes (2 << 6) | 0x20 =
    // 0xA0, a no-break space of length 2.
    r = (r << 6) | (c & 0x3F);
  }
  bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
               r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? n : 0;
}

}  // namespace

Error ErrBareQuote() {
  static const Error* e = new Error(errors::New("bare \" in non-quoted-field"));
  return *e;
}

Error ErrQuote() {
  static const Error* e = new Error(errors::New("extraneous or missing \" in quoted-field"));
  return *e;
}

Error ErrInvalidDelim() {
  static const Error* e = new Error(errors::New("csv: invalid field or comment delimiter"));
  return *e;
}

std::string ParseError::Message() const {
  if (start_line_ != line_) {
    return fmt::format("record on line {}; parse error on line {}, column {}: {}", start_line_, line_, column_,
                       err_.Message());
  }
  return fmt::format("parse error on line {}, column {}: {}", line_, column_, err_.Message());
}

Reader::Reader(io::Reader& in) : in_(&in) {}

// owned_ is declared before in_ and so is initialised first, which lets in_ point at it.
Reader::Reader(std::string text)
    : owned_(std::make_unique<io::StringReader>(std::move(text))), in_(owned_.get()) {}

Result<std::string> Reader::ReadLine() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos || eof_) {
      std::string line;
      if (nl != std::string::npos) {
        line = buf_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
      } else {
        line = buf_.substr(pos_);
        pos_ = buf_.size();
        // Once eof_ is set and the buffer is used up, every further call ends here without
        // touching the stream.
        if (line.empty()) return io::ErrEOF();
        if (line.back() == '\r') line.pop_back();  // a lone carriage return before the end
      }
      num_line_++;
      size_t n = line.size();
      if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
        line.erase(n - 2, 1);
      }
      return line;
    }
    // Drops the lines already handed out before growing, so the buffer holds just the unfinished
    // line and the new chunk.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    io::IoResult r = in_->Read(std::as_writable_bytes(std::span<char>(buf_.data() + old, kReadChunk)));
    buf_.resize(old + r.n);
    // Bytes that arrive together with the end of input are kept; the next turn of the loop hands
    // them out.
    if (r.err == io::ErrEOF()) {
      eof_ = true;
    } else if (r.err) {
      return r.err;
    }
  }
}

Result<std::vector<std::string>> Reader::Read() {
  // Checked on every call because the options are public and may change between records.
  if (comma == comment || !ValidDelim(comma) || (comment != 0 && !ValidDelim(comment))) {
    return ErrInvalidDelim();
  }
  std::string line;
  for (;;) {
    ZX_ASSIGN_OR_RETURN(line, ReadLine());
    // Tested before any trimming, so a comment byte after blanks does not make a comment line.
    if (comment != 0 && !line.empty() && line[0] == comment) continue;
    if (line.size() == LengthNL(line)) continue;  // empty line
    break;
  }

  std::vector<std::string> record;
  const int rec_line = num_line_;
  int line_no = num_line_;
  int col = 1;
  std::string_view rest = line;
  auto fail = [&](int l, int c, Error cause) -> Error {
    return Error(std::make_shared<ParseError>(rec_line, l, c, std::move(cause)));
  };
  for (;;) {
    if (trim_leading_space) {
      // A line feed counts as white space too, so trimming a blank tail also takes the line end:
      // "a,  \n" gives "a" and an empty field.
      size_t i = 0;
      while (size_t n = LeadingSpaceLen(rest.substr(i))) i += n;
      if (i == rest.size()) col -= static_cast<int>(LengthNL(rest));
      rest.remove_prefix(i);
      col += static_cast<int>(i);
    }
    if (rest.empty() || rest[0] != '"') {
      size_t i = rest.find(comma);
      std::string_view field = i != std::string_view::npos ? rest.substr(0, i) : rest.substr(0, rest.size() - LengthNL(rest));
      if (!lazy_quotes) {
        if (size_t j = field.find('"'); j != std::string_view::npos) {
          // col is where the field starts and j the offset in it: for a"b that is 1 + 1 = column
          // 2.
          return fail(num_line_, col + static_cast<int>(j), ErrBareQuote());
        }
      }
      record.emplace_back(field);
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
      col += static_cast<int>(i + 1);
      continue;
    }
    // A quoted field, possibly over several lines.
    std::string field;
    rest.remove_prefix(1);
    col += 1;
    bool next_field = false;
    for (;;) {
      size_t i = rest.find('"');
      if (i != std::string_view::npos) {
        field.append(rest.substr(0, i));
        rest.remove_prefix(i + 1);
        col += static_cast<int>(i + 1);
        // What follows a quote decides its meaning: another quote is a literal one, the separator
        // or the line end closes the field, and anything else is an error unless lazy_quotes keeps
        // the quote as text.
        if (!rest.empty() && rest[0] == '"') {
          field += '"';
          rest.remove_prefix(1);
          col += 1;
        } else if (!rest.empty() && rest[0] == comma) {
          rest.remove_prefix(1);
          col += 1;
          next_field = true;
          break;
        } else if (LengthNL(rest) == rest.size()) {
          break;  // the record ends after this field
        } else if (lazy_quotes) {
          field += '"';
        } else {
          // col is already past the quote, so col - 1 points at it: in "a"b it is 4 - 1 = column
          // 3.
          return fail(num_line_, col - 1, ErrQuote());
        }
      } else if (!rest.empty()) {
        // The rest of the line goes in with its "\n", which becomes part of the field.
        field.append(rest);
        col += static_cast<int>(rest.size());
        Result<std::string> more = ReadLine();
        if (more.ok()) {
          line = std::move(more).value();
          line_no++;
          col = 1;
        } else if (more.error() == io::ErrEOF()) {
          line.clear();
        } else {
          return more.error();
        }
        // rest viewed the old text of line, so it must be set again before it is used. After the
        // end of input it is empty, which leads to the branch below.
        rest = line;
      } else {
        // The input ended inside the quotes.
        if (!lazy_quotes) return fail(line_no, col, ErrQuote());
        break;
      }
    }
    record.push_back(std::move(field));
    // After a separator the loop runs once more even with nothing left, so "a", at the end of a
    // line yields a second, empty field.
    if (!next_field) break;
  }
  return record;
}

Result<std::vector<std::vector<std::string>>> Reader::ReadAll() {
  std::vector<std::vector<std::string>> out;
  for (;;) {
    Result<std::vector<std::string>> rec = Read();
    if (!rec.ok()) {
      // The end of input is the normal way out; any other error discards the records collected so
      // far.
      if (rec.error() == io::ErrEOF()) return out;
      return rec.error();
    }
    out.push_back(std::move(rec).value());
  }
}

bool FieldNeedsQuotes(std::string_view field, char comma) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == '\n' || c == '\r' || c == '"' || c == comma) return true;
  }
  // Quoting keeps leading white space intact even for a Reader with trim_leading_space, which
  // trims only before the opening quote.
  return LeadingSpaceLen(field) > 0;
}

std::string FormatRecord(std::span<const std::string> record, char comma, bool use_crlf) {
  std::string out;
  for (size_t n = 0; n < record.size(); n++) {
    if (n > 0) out += comma;
    const std::string& field = record[n];
    if (!FieldNeedsQuotes(field, comma)) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      switch (c) {
        case '"': out += "\"\""; break;
        // Dropping "\r" here keeps a "\r\n" inside a field from becoming "\r\r\n" when its "\n" is
        // expanded.
        case '\r': if (!use_crlf) out += '\r'; break;
        case '\n': out += use_crlf ? "\r\n" : "\n"; break;
        default: out += c;
      }
    }
    out += '"';
  }
  out += use_crlf ? "\r\n" : "\n";
  return out;
}

Error Writer::Write(std::span<const std::string> record) {
  // A bad separator is refused before anything reaches the stream.
  if (!ValidDelim(comma)) return ErrInvalidDelim();
  return io::WriteString(*out_, FormatRecord(record, comma, use_crlf));
}

}  // namespace zorvex::csv
